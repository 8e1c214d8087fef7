// ELF notes: the parser that walks a note area and hands each note to its
// owner's handler, the "GNU" notes of objects (build ids), reading a note area
// at a file offset, the pseudo sections of program headers, and the reader
// that builds an ELF file from an image in a process's memory.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"

namespace {

constexpr uint32_t NT_GNU_BUILD_ID = 3;
constexpr uint32_t NT_GNU_PROPERTY_TYPE_0 = 5;
constexpr uint32_t NT_STAPSDT = 3;

// Rounds v up to a multiple of align, which must be a power of two; for example round_up(13, 4)
// gives 16, and an align of 0 or 1 leaves v as it is.
uint64_t round_up(uint64_t v, uint64_t align) { return (v + align - 1) & ~(align - 1); }

// Matches the name stored in the note, whose size counts its terminating NUL, so "stapsdt" is
// compared with a size of 8.
bool name_is(const elf_note& note, const char* text, uint32_t size) {
  return note.namesz == size && memcmp(note.name, text, size) == 0;
}

// Copies the descriptor into file-owned pool memory, since the note area it points into is freed
// after parsing, and pushes the copy onto the front of the file's sdt_notes list, so the list ends
// up in reverse order of the area.
bool keep_stapsdt(quib* file, const elf_note& note) {
  auto* entry = static_cast<elf_sdt_note*>(quib_pool_alloc(file, sizeof(elf_sdt_note) + note.descsz));
  if (!entry) return false;
  entry->size = note.descsz;
  if (note.descsz) memcpy(entry->data, note.desc, note.descsz);
  entry->next = elf_data(file)->sdt_notes;
  elf_data(file)->sdt_notes = entry;
  return true;
}

// Gives the smallest power with 2^power >= v, capped at 63; for example 0x1000 gives 12, 0x1001
// gives 13, and both 0 and 1 give 0.
uint32_t ceil_log2(uint64_t v) {
  uint32_t power = 0;
  while (power < 63 && (uint64_t{1} << power) < v) power++;
  return power;
}

}  // namespace

// Handles one note owned by "GNU": a build id is copied into the pool and replaces any earlier
// file->build_id, property notes go to the property reader, and any other type is accepted and
// ignored. Returning false makes the whole note walk fail.
bool elf_handle_build_note(quib* file, elf_note* note) {
  switch (note->type) {
    case NT_GNU_BUILD_ID: {
      // An empty build id is refused, which fails the parse of the area it came from.
      if (note->descsz == 0) return false;
      auto* id = static_cast<quib_build_id*>(quib_pool_alloc(file, sizeof(quib_build_id) + note->descsz));
      if (!id) return false;
      id->size = note->descsz;
      memcpy(id->data, note->desc, note->descsz);
      file->build_id = id;
      return true;
    }
    case NT_GNU_PROPERTY_TYPE_0:
      return _quib_elf_read_property_note(file, note);
    default:
      return true;
  }
}

// Walks a note area of size bytes that starts at file offset offset and gives each note to the
// handler for the file's format. Each note is a 12-byte header (namesz, descsz, type) read in the
// target's byte order, then the name and the descriptor, each padded to the effective alignment.
bool elf_parse_notes(quib* file, const uint8_t* area, uint64_t size, uint64_t offset, uint64_t align) {
  // Only alignments 0 to 4 and 8 are accepted; anything below 4 is treated as 4.
  if (align > 4 && align != 8) return false;
  if (size == 0) return true;
  // A non-empty area shorter than one note header is malformed.
  if (size < 12) return false;
  uint64_t effective = align < 4 ? 4 : align;
  uint64_t at = 0;
  while (size - at >= 12) {
    const uint8_t* p = area + at;
    elf_note note;
    note.namesz = static_cast<uint32_t>(file->target->header_get_u32(p));
    note.descsz = static_cast<uint32_t>(file->target->header_get_u32(p + 4));
    note.type = static_cast<uint32_t>(file->target->header_get_u32(p + 8));
    uint64_t left = size - at - 12;
    // The name must fit in what follows the header.
    if (note.namesz > left) return false;
    note.name = reinterpret_cast<const char*>(p + 12);
    // Worked example with align 4, namesz 4 and descsz 20: the descriptor starts at round_up(16,
    // 4) = 16 and the note ends at round_up(36, 4) = 36.
    uint64_t desc_at = round_up(12 + uint64_t{note.namesz}, effective);
    // The bound check is skipped when descsz is 0, so an empty descriptor may sit exactly at the
    // end of the area.
    if (note.descsz != 0 && (desc_at > size - at || note.descsz > size - at - desc_at)) return false;
    note.desc = p + desc_at;
    // The descriptor's position in the file, so handlers can refer back to it.
    note.desc_offset = offset + at + desc_at;
    // Object files handle only the "GNU" and "stapsdt" owners and skip every other note; core
    // files send every note to the core dispatcher.
    if (file->format == QUIB_FORMAT_OBJECT) {
      if (note.namesz == 4 && memcmp(note.name, "GNU", 4) == 0) {
        if (!elf_handle_build_note(file, &note)) return false;
      } else if (name_is(note, "stapsdt", 8) && note.type == NT_STAPSDT) {
        if (!keep_stapsdt(file, note)) return false;
      }
    } else if (file->format == QUIB_FORMAT_CORE) {
      if (!elf_core_dispatch_note(file, &note)) return false;
    } else {
      // Any other format stops at the first note and reports success without looking at the rest
      // of the area.
      return true;
    }
    uint64_t next = round_up(desc_at + note.descsz, effective);
    // The last note may end inside its own padding, so reaching or passing the end of the area is
    // a success.
    if (next >= size - at) return true;
    at += next;
  }
  // The loop stops here only when between 1 and 11 bytes are left after the last note, so this is
  // false and such trailing bytes make the area malformed.
  return size == at;
}

bool elf_read_note_area(quib* file, uint64_t offset, uint64_t size, uint64_t align) {
  // A size of 0, or a size that is all ones in 64 or 32 bits, is taken as no notes and succeeds
  // without reading anything.
  if (size == 0 || size == UINT64_MAX || size == UINT32_MAX) return true;
  uint8_t* area = elf_read_heap(file, offset, size);
  if (!area) return false;
  bool ok = elf_parse_notes(file, area, size, offset, align);
  // The buffer is freed after parsing, so any handler that keeps a note's name or descriptor must
  // copy it, as the build-id and stapsdt handlers do.
  free(area);
  return ok;
}

// Makes pseudo sections named type_name plus index for one program header. The file-backed part
// and the memory-only tail become separate sections. For example, load 3 with vaddr 0x1000, filesz
// 0x200 and memsz 0x800 yields "load3a" (0x200 bytes with contents at p_offset) and "load3b"
// (0x600 bytes at 0x1200, alloc only).
bool elf_make_section_for_phdr(quib* file, elf_iphdr* phdr, uint32_t index, const char* type_name) {
  if (phdr->p_memsz == 0 && phdr->p_filesz == 0) return true;
  uint32_t opb = quib_file_octets_per_byte(file, nullptr);
  // An octets-per-byte value of 0 is treated as 1, so the divisions below never divide by zero.
  if (opb == 0) opb = 1;
  bool load = phdr->p_type == PT_LOAD;
  auto make = [&](const char* suffix, uint64_t vma, uint64_t lma, uint64_t size, uint64_t filepos, uint32_t flags,
                  uint32_t power) {
    std::string name = std::string(type_name) + std::to_string(index) + suffix;
    // The name is copied into the file's pool because the std::string is destroyed when the lambda
    // returns, while the section keeps the pointer.
    char* copy = static_cast<char*>(quib_pool_alloc(file, name.size() + 1));
    if (!copy) return false;
    memcpy(copy, name.c_str(), name.size() + 1);
    quib_section* s = quib_section_create(file, copy);
    if (!s) return false;
    s->vma = vma / opb;
    s->lma = lma / opb;
    s->size = size;
    s->filepos = static_cast<int64_t>(filepos);
    s->flags = flags;
    s->align_power = power;
    return true;
  };
  // Only loadable segments can be code; a segment without PF_W is read-only whatever its type.
  uint32_t code = (load && (phdr->p_flags & PF_X)) ? uint32_t{QUIB_SEC_CODE} : 0u;
  uint32_t readonly = (phdr->p_flags & PF_W) ? 0u : uint32_t{QUIB_SEC_READONLY};
  if (phdr->p_filesz != 0) {
    uint32_t flags = QUIB_SEC_HAS_CONTENTS | (load ? uint32_t{QUIB_SEC_ALLOC | QUIB_SEC_LOAD} : 0u) | code | readonly;
    if (!make(phdr->p_filesz < phdr->p_memsz ? "a" : "", phdr->p_vaddr, phdr->p_paddr, phdr->p_filesz, phdr->p_offset,
              flags, ceil_log2(phdr->p_align)))
      return false;
    // When the file part covers the whole memory size there is no tail, and the single section
    // carries no suffix.
    if (phdr->p_filesz >= phdr->p_memsz) return true;
  }
  uint64_t vma = phdr->p_vaddr + phdr->p_filesz;
  // The lowest set bit of the tail's start address; with 0x1200 it is 0x200, so a p_align of
  // 0x1000 is lowered to 0x200 (power 9), because the tail is only aligned that far.
  uint64_t lowest = vma & (~vma + 1);
  uint64_t align = phdr->p_align;
  if (lowest != 0 && lowest < align) align = lowest;
  uint32_t flags = (load ? uint32_t{QUIB_SEC_ALLOC} : 0u) | code | readonly;
  return make(phdr->p_filesz ? "b" : "", vma, phdr->p_paddr + phdr->p_filesz, phdr->p_memsz - phdr->p_filesz,
              phdr->p_offset + phdr->p_filesz, flags, ceil_log2(align));
}

// Names the pseudo sections after the segment type and, for a note segment, also parses its notes.
bool elf_section_for_phdr_type(quib* file, elf_iphdr* phdr, uint32_t index) {
  const char* name = nullptr;
  switch (phdr->p_type) {
    case PT_NULL:
      name = "null";
      break;
    case PT_LOAD:
      name = "load";
      break;
    case PT_DYNAMIC:
      name = "dynamic";
      break;
    case PT_INTERP:
      name = "interp";
      break;
    case PT_NOTE:
      name = "note";
      break;
    case PT_SHLIB:
      name = "shlib";
      break;
    case PT_PHDR:
      name = "phdr";
      break;
    case PT_GNU_EH_FRAME:
      name = "eh_frame_hdr";
      break;
    case PT_GNU_STACK:
      name = "stack";
      break;
    case PT_GNU_RELRO:
      name = "relro";
      break;
    case PT_GNU_SFRAME:
      name = "sframe";
      break;
    // Types not listed are left entirely to the back end under "proc"; none of the build-id or
    // note steps below run for them.
    default: {
      const elf_backend_hooks* bed = elf_backend_of(file);
      return bed->section_from_phdr(file, phdr, index, "proc");
    }
  }
  if (!elf_make_section_for_phdr(file, phdr, index, name)) return false;
  const elf_backend_hooks* bed = elf_backend_of(file);
  // In a core file, each loadable segment may be searched by the back end for the image's build
  // id. This happens only while no build id is known, and only when elf_core_first_search_of_image
  // allows it for that offset.
  if (phdr->p_type == PT_LOAD && file->format == QUIB_FORMAT_CORE && !file->build_id && bed &&
      bed->core_find_build_id && elf_core_first_search_of_image(file, phdr->p_offset))
    bed->core_find_build_id(file, phdr->p_offset);
  // The notes are read from the file bytes of the segment (p_filesz), not from its memory size.
  if (phdr->p_type == PT_NOTE) return elf_read_note_area(file, phdr->p_offset, phdr->p_filesz, phdr->p_align);
  return true;
}

// ---- an ELF image in memory ----

quib* elf32_read_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                              elf_target_memory_fn read) {
  // Holds the raw ELF header as read from memory, and is later reused for the rewritten header
  // copied into the image.
  uint8_t raw[ELF32_EHDR_SIZE];
  // The read callback returns an errno value, with 0 meaning success; a nonzero value is stored in
  // errno and reported as a system-call error.
  auto system_error = [](int err) -> quib* {
    errno = err;
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return nullptr;
  };
  if (int err = read(ehdr_address, raw, sizeof raw)) return system_error(err);
  if (!elf32_ident_matches(templ, raw, true)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  elf_iehdr eh;
  elf32_swap_in_ehdr(templ, raw, &eh);
  if (eh.e_phentsize != ELF32_PHDR_SIZE || eh.e_phnum == 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The program-header table is read at ehdr_address + e_phoff, which relies on the table being
  // mapped at the same distance from the header as it has in the file.
  std::string phbytes(uint64_t{eh.e_phnum} * ELF32_PHDR_SIZE, '\0');
  if (int err = read(ehdr_address + eh.e_phoff, reinterpret_cast<uint8_t*>(phbytes.data()), phbytes.size()))
    return system_error(err);
  // The program headers are decoded into host form in storage that lives until the function
  // returns.
  std::string phstore(uint64_t{eh.e_phnum} * sizeof(elf_iphdr), '\0');
  auto* phdrs = static_cast<elf_iphdr*>(static_cast<void*>(phstore.data()));
  for (uint32_t i = 0; i < eh.e_phnum; i++)
    elf32_swap_in_phdr(templ, reinterpret_cast<const uint8_t*>(phbytes.data()) + i * ELF32_PHDR_SIZE, &phdrs[i]);
  uint32_t opb = quib_file_octets_per_byte(templ, nullptr);
  if (opb == 0) opb = 1;
  uint64_t contents_size = 0;
  int32_t last = -1, header_segment = -1;
  uint64_t base = 0;
  // contents_size becomes the furthest file end of any PT_LOAD segment, and last names that
  // segment. header_segment is the first PT_LOAD whose offset rounds down to 0, so it maps the
  // file's start. Worked example: with p_vaddr 0x8000, p_offset 0, p_align 0x1000 and the header
  // at 0x40008000, the load base is 0x40000000.
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    const elf_iphdr& p = phdrs[i];
    if (p.p_type != PT_LOAD) continue;
    if (p.p_offset + p.p_filesz > contents_size) {
      contents_size = p.p_offset + p.p_filesz;
      last = static_cast<int32_t>(i);
    }
    // An alignment below 2 masks nothing off.
    uint64_t mask = p.p_align >= 2 ? ~(p.p_align - 1) : ~uint64_t{0};
    if (header_segment < 0 && (p.p_offset & mask) == 0) {
      header_segment = static_cast<int32_t>(i);
      base = (ehdr_address - (p.p_vaddr & mask)) / opb;
    }
  }
  if (last < 0 || contents_size == 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The end of the section-header table in the file, or 0 when the header names no table.
  uint64_t table_end =
      eh.e_shoff && eh.e_shnum && eh.e_shentsize ? eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize : 0;
  const elf_iphdr& lp = phdrs[last];
  // The section table can be kept only when the last segment has no memory-only tail. It is kept
  // if size_hint covers the table, or if the table ends within the page that holds the segment's
  // file end, since the rest of that page is mapped too.
  if (table_end && lp.p_filesz == lp.p_memsz) {
    uint64_t page = elf_backend_of(templ) ? elf_backend_of(templ)->min_page_size : 1;
    uint64_t file_end = lp.p_offset + lp.p_filesz;
    if (size_hint >= table_end)
      contents_size = size_hint;
    else if (file_end < table_end && page > 1 && round_up(file_end, page) >= table_end)
      contents_size = table_end;
  }
  // An image cannot be larger than its address space.
  if (contents_size > (uint64_t{1} << 32)) {
    // A 32-bit image is limited to 4 GiB; a larger result is rejected as a bad format.
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  auto* mb = static_cast<quib_memory_buffer*>(quib_heap_zalloc(sizeof(quib_memory_buffer)));
  if (!mb) return nullptr;
  // The buffer is zero-filled and rounded up to a multiple of 128 bytes, so gaps between segments
  // read as zeros.
  uint64_t capacity = (contents_size + 127) / 128 * 128;
  mb->data = static_cast<uint8_t*>(quib_heap_zalloc(capacity ? capacity : 128));
  if (!mb->data) {
    free(mb);
    return nullptr;
  }
  mb->size = contents_size;
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    const elf_iphdr& p = phdrs[i];
    if (p.p_type != PT_LOAD) continue;
    // The header segment is copied from file offset 0, so bytes before its p_offset, such as the
    // headers, are included. The last segment is extended to contents_size, which can reach the
    // section table.
    uint64_t start = static_cast<int32_t>(i) == header_segment ? 0 : p.p_offset;
    uint64_t end = static_cast<int32_t>(i) == last ? contents_size : p.p_offset + p.p_filesz;
    if (end > contents_size) end = contents_size;
    if (end <= start) continue;
    // The memory address of the file byte at start: base + p_vaddr, moved back by however far
    // start lies before p_offset.
    uint64_t address = base + p.p_vaddr - (p.p_offset - start);
    if (int err = read(address, mb->data + start, end - start)) {
      free(mb->data);
      free(mb);
      return system_error(err);
    }
  }
  // If the section table was not captured, the header stops naming it, so no reader looks past the
  // buffer.
  if (contents_size < table_end) {
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
  }
  elf32_swap_out_ehdr(templ, &eh, raw);
  // The rewritten header overwrites the bytes copied from memory at the start of the image.
  memcpy(mb->data, raw, contents_size < sizeof raw ? contents_size : sizeof raw);
  quib* file = _quib_new_object();
  if (!file) {
    free(mb->data);
    free(mb);
    return nullptr;
  }
  quib_file_name_set(file, "<in-memory>");
  file->target = templ->target;
  file->stream = mb;
  file->io_ops = &quib_memory_io_ops;
  // The new file reads through memory I/O from the buffer; its mtime is the current time and
  // *load_base is written only on success.
  file->flags = QUIB_F_IN_MEMORY;
  file->direction = QUIB_DIR_READ;
  file->mtime = static_cast<int32_t>(_quib_timestamp_now(0));
  file->mtime_set = 1;
  *load_base = base;
  return file;
}

quib* _quib_elf_read_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                                  quib_memory_read_fn read) {
  // Dispatches to the class-specific reader of the template's back end.
  return elf_backend_of(templ)->read_memory_image(templ, ehdr_address, size_hint, load_base, read);
}
