// Recognising an ELF32 object for one ELF vector: the identification, the
// ELF header and its escapes, the section header table (proved to lie inside
// the file before anything is allocated for it), the program headers, then
// the sections and groups, or the dynamic symbols of a file without section
// headers, and the back end's own check.
#include <cstdlib>
#include <cstring>

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"

namespace {

// Returns null with QUIB_ERR_WRONG_FORMAT, which marks the file as simply not this vector's
// format. The bare nullptr returns elsewhere keep whatever error a failed read, seek or allocation
// has already set.
quib_cleanup reject() {
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  return nullptr;
}

// The ELF machines whose section headers may use SHN_BEFORE and SHN_AFTER in sh_link.
bool allows_ordering_links(uint32_t machine) { return machine < 64 && ((uint64_t{0x400008000004084c} >> machine) & 1); }

// One flag per file covers both warnings below (corrupt string index and bad program-header
// alignment), so a file reports only the first of them.
void warn_once(quib* file, const char* message) {
  if (!file->size_warning_given) _quib_report(message, file);
  file->size_warning_given = 1;
}

}  // namespace

// A negative result (I/O error) and a short read both give false, so callers cannot tell them
// apart here; recognition separates them through quib_error_code.
bool elf_read_exact(quib* file, void* buffer, uint64_t count) {
  int64_t got = quib_io_read(buffer, count, file);
  return got >= 0 && static_cast<uint64_t>(got) == count;
}

namespace {

// The magic bytes, the version when asked for, the 32-bit class, and a data encoding that agrees
// with the vector's header byte order. An ELFDATA2MSB file therefore fails for a little-endian
// vector, and the reverse.
bool ident_matches_order(uint32_t order, const uint8_t* ident, bool check_version) {
  return ident[0] == 0x7f && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F' &&
         (!check_version || ident[EI_VERSION] == EV_CURRENT) && ident[EI_CLASS] == ELFCLASS32 &&
         ((ident[EI_DATA] == ELFDATA2LSB && order == QUIB_ENDIAN_LITTLE) ||
          (ident[EI_DATA] == ELFDATA2MSB && order == QUIB_ENDIAN_BIG));
}

// An alternative code of zero is skipped, so e_machine 0 matches only a record whose machine_code
// is 0.
bool is_own_machine(const elf_backend_hooks* bed, uint32_t machine) {
  return machine == bed->machine_code || (bed->alt_machine_1 && machine == bed->alt_machine_1) ||
         (bed->alt_machine_2 && machine == bed->alt_machine_2);
}

// What the recognisers find in the file header before reading anything else:
// false when they refuse the file on it.  Both refuse a file shorter than a
// header, a foreign identification, a vector without a back-end record and
// another machine than the record's (unless it takes any).
bool header_may_match(const quib_target* target, std::span<const uint8_t> head, bool check_version) {
  // Offsets 16 (e_type) and 18 (e_machine) are read in the vector's header byte order from the
  // leading bytes alone, before the file is read further.
  if (head.size() < ELF32_EHDR_SIZE || !ident_matches_order(target->header_order, head.data(), check_version))
    return false;
  const elf_backend_hooks* bed = target->elf_backend;
  if (!bed) return false;
  // A machine_code of 0 marks a vector that takes any machine.
  return bed->machine_code == 0 || is_own_machine(bed, static_cast<uint32_t>(target->header_get_u16(&head[18])));
}

}  // namespace

bool elf32_ident_matches(const quib* file, const uint8_t* ident, bool check_version) {
  return ident_matches_order(file->target->header_order, ident, check_version);
}

bool elf32_object_may_accept(const quib_target* target, std::span<const uint8_t> head) {
  // Objects must carry version EV_CURRENT; cores are tested without the version byte.
  return header_may_match(target, head, true) && target->header_get_u16(&head[16]) != ET_CORE;
}

bool elf32_core_may_accept(const quib_target* target, std::span<const uint8_t> head) {
  return header_may_match(target, head, false) && target->header_get_u16(&head[16]) == ET_CORE;
}

// Returns _quib_no_cleanup on success, or null with an error set. Headers are all converted and
// bounds-checked before any section is made, and the back end's object_recognised hook runs last.
quib_cleanup elf32_recognise_object(quib* file) {
  uint8_t raw[ELF32_EHDR_SIZE];
  int64_t got = quib_io_read(raw, sizeof raw, file);
  if (got < 0 || static_cast<uint64_t>(got) != sizeof raw) {
    // A failed system call keeps its error; a file too short for an ELF header is just the wrong
    // format.
    if (quib_error_code() == QUIB_ERR_SYSTEM_CALL) return nullptr;
    return reject();
  }
  if (!elf32_ident_matches(file, raw, true)) return reject();
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (!bed) return reject();
  if (!file->target->set_format_object(file)) return nullptr;
  elf_file_data* d = elf_data(file);
  elf_iehdr& eh = d->ehdr;
  elf32_swap_in_ehdr(file, raw, &eh);
  if (eh.e_type == ET_CORE) return reject();

  // An e_shoff inside the ELF header counts as no section header table. A relocatable file needs
  // one, and a file without one must not claim any sections.
  bool have_table = eh.e_shoff >= ELF32_EHDR_SIZE;
  if (have_table) {
    // With e_shnum 0 the count lives in header 0's sh_size, so e_shentsize is not checked in that
    // case.
    if (eh.e_shentsize != ELF32_SHDR_SIZE && eh.e_shnum != 0) return reject();
  } else if (eh.e_type == ET_REL || eh.e_shnum != 0) {
    return reject();
  }
  if (bed->class_table->arch_size != 32) return reject();
  if (!(is_own_machine(bed, eh.e_machine) || bed->machine_code == 0)) return reject();
  if (eh.e_type == ET_EXEC) file->flags |= QUIB_F_EXEC;
  if (eh.e_type == ET_DYN) file->flags |= QUIB_F_DYNAMIC;
  if (eh.e_phnum != 0) file->flags |= QUIB_F_PAGED;
  // The OSABI check applies only to machine-specific back ends that name an OSABI. If setting the
  // architecture fails, such back ends return null, while the generic one goes on.
  if (quib_arch_set_by_number(file, static_cast<int32_t>(bed->arch), 0)) {
    if (bed->machine_code != 0 && bed->osabi != 0 && bed->osabi != eh.e_ident[EI_OSABI]) return reject();
  } else if (bed->machine_code != 0) {
    return nullptr;
  }

  // A bound of 0 means the file's size is unknown, and then the size checks below pass.
  uint64_t bound = quib_io_size_limit(file);
  elf_ishdr first{};
  if (have_table) {
    uint8_t buffer[ELF32_SHDR_SIZE];
    if (quib_io_seek(file, static_cast<int64_t>(eh.e_shoff), SEEK_SET) != 0 ||
        !elf_read_exact(file, buffer, sizeof buffer))
      return nullptr;
    elf32_swap_in_shdr(file, buffer, &first);
    // Extended numbering: the real section count is header 0's sh_size. Zero, values over 32 bits,
    // and values at or above 0xffffff00 are refused.
    if (eh.e_shnum == 0) {
      uint64_t n = first.sh_size;
      if (n == 0 || n > UINT32_MAX || static_cast<uint32_t>(n) >= 0xffffff00u) return reject();
      eh.e_shnum = static_cast<uint32_t>(n);
    }
    // The SHN_XINDEX and PN_XNUM escapes take the real string-table index from header 0's sh_link
    // and the program-header count from its sh_info.
    if (eh.e_shstrndx == ELF_FILE_SHN_XINDEX) eh.e_shstrndx = first.sh_link;
    if (eh.e_phnum == PN_XNUM && first.sh_info != 0) eh.e_phnum = first.sh_info;
    if (eh.e_shnum != 1) {
      // Capping the count keeps count times header size, and so the seek offset below, well inside
      // 64 bits.
      if (eh.e_shnum > 0x3333333u) return reject();
      uint64_t last = eh.e_shoff + uint64_t{eh.e_shnum - 1} * ELF32_SHDR_SIZE;
      // Guards against e_shoff plus the table length wrapping around.
      if (last <= eh.e_shoff) return reject();
      // Reading the last header proves the table is inside the file before anything is allocated for it.
      if (quib_io_seek(file, static_cast<int64_t>(last), SEEK_SET) != 0 ||
          !elf_read_exact(file, buffer, sizeof buffer) ||
          quib_io_seek(file, static_cast<int64_t>(eh.e_shoff + ELF32_SHDR_SIZE), SEEK_SET) != 0)
        return nullptr;
    }
  }

  // A file with no table or no sections cannot name a section-name string table.
  if (!have_table || eh.e_shnum == 0) {
    if (eh.e_shstrndx != 0) return reject();
    eh.e_shnum = 0;
  } else {
    uint32_t n = eh.e_shnum;
    // Header records live in the file's pool. shdrs points at each record in turn, and
    // section_being_read holds one zeroed byte per header.
    auto* records = static_cast<elf_ishdr*>(quib_pool_zalloc(file, uint64_t{n} * sizeof(elf_ishdr)));
    if (!records) return nullptr;
    d->shdr_count = n;
    d->shdrs = static_cast<elf_ishdr**>(quib_pool_alloc(file, uint64_t{n} * sizeof(elf_ishdr*)));
    d->section_being_read = static_cast<uint8_t*>(quib_pool_zalloc(file, n));
    if (!d->shdrs || !d->section_being_read) return nullptr;
    records[0] = first;
    for (uint32_t i = 0; i < n; i++) d->shdrs[i] = &records[i];
    // One read for the rest of the table.
    uint64_t rest = uint64_t{n - 1} * ELF32_SHDR_SIZE;
    uint8_t* table = nullptr;
    if (rest) {
      table = static_cast<uint8_t*>(quib_heap_alloc(rest));
      if (!table) return nullptr;
      if (!elf_read_exact(file, table, rest)) {
        free(table);
        return nullptr;
      }
    }
    for (uint32_t i = 1; i < n; i++) {
      elf_ishdr& h = records[i];
      // Header i lies at (i - 1) headers into the buffer because header 0 is not in it.
      elf32_swap_in_shdr(file, table + uint64_t{i - 1} * ELF32_SHDR_SIZE, &h);
      if (h.sh_type == SHT_SYMTAB_SHNDX) d->shndx_headers = 1;
      // sh_link must name an existing header. The only exceptions are SHN_BEFORE (0xff00) and
      // SHN_AFTER (0xff01), on machines that allow them.
      if (h.sh_link >= n &&
          !(allows_ordering_links(bed->machine_code) && (h.sh_link == 0xff00 || h.sh_link == 0xff01))) {
        free(table);
        return reject();
      }
      // Wherever sh_info names a section (SHF_INFO_LINK, REL, RELA), it must be in range.
      if (((h.sh_flags & SHF_INFO_LINK) || h.sh_type == SHT_REL || h.sh_type == SHT_RELA) && h.sh_info >= n) {
        free(table);
        return reject();
      }
      // An allocated section with contents whose address and file offset differ by other than a
      // whole number of minimum pages clears QUIB_F_PAGED. For example, address 0x8000 at offset
      // 0x100 with 0x1000 pages leaves 0x7f00, so the file is not paged.
      if (h.sh_size != 0 && (h.sh_flags & SHF_ALLOC) && h.sh_type != SHT_NOBITS && bed->min_page_size &&
          (h.sh_addr - h.sh_offset) % bed->min_page_size != 0)
        file->flags &= ~QUIB_F_PAGED;
    }
    free(table);
    // A bad index only warns: it is zeroed, and the section-making step below is then skipped.
    if (eh.e_shstrndx >= n || records[eh.e_shstrndx].sh_type != SHT_STRTAB) {
      warn_once(file, "warning: %pB has a corrupt string table index");
      eh.e_shstrndx = 0;
    }
  }

  bool phdr_past_end = false;
  if (eh.e_phnum != 0) {
    // Refuses more program headers than the file could hold before allocating space for them.
    if (bound && bound / ELF32_PHDR_SIZE < eh.e_phnum) return reject();
    d->phdrs = static_cast<elf_iphdr*>(quib_pool_alloc(file, uint64_t{eh.e_phnum} * sizeof(elf_iphdr)));
    if (!d->phdrs) return nullptr;
    if (quib_io_seek(file, static_cast<int64_t>(eh.e_phoff), SEEK_SET) != 0) return nullptr;
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
      uint8_t buffer[ELF32_PHDR_SIZE];
      if (!elf_read_exact(file, buffer, sizeof buffer)) return nullptr;
      elf_iphdr& p = d->phdrs[i];
      elf32_swap_in_phdr(file, buffer, &p);
      // Keeps only the lowest set bit, so every alignment becomes 0 or a power of two. For
      // example, 0x1800 becomes 0x800.
      uint64_t lowest = p.p_align & (~p.p_align + 1);
      if (p.p_align != lowest) {
        p.p_align = lowest;
        warn_once(file, "warning: %pB has a program header with invalid alignment");
      }
      // A segment is counted as past the end when its contents exceed the bound, and also when the
      // bound is unknown.
      if (p.p_filesz != 0 && (!bound || p.p_offset > bound || bound - p.p_offset < p.p_filesz)) phdr_past_end = true;
    }
  }

  // Dynamic symbols are read from the first PT_DYNAMIC segment only. This happens when there are
  // no section headers or string index, and only if every segment was shown to lie inside the
  // file.
  if (!phdr_past_end && eh.e_shoff == 0 && eh.e_shstrndx == 0) {
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
      if (d->phdrs[i].p_type != PT_DYNAMIC) continue;
      if (d->phdrs[i].p_filesz != 0 &&
          !elf_read_dynamic_without_sections(file, &d->phdrs[i], d->phdrs, eh.e_phnum, bound))
        return nullptr;
      break;
    }
  }

  // Sections are made only with a usable string-table index. Groups are checked after all sections
  // exist, and a bad group makes the file the wrong format.
  if (eh.e_shstrndx != 0 && have_table) {
    for (uint32_t i = 1; i < d->shdr_count; i++)
      if (!elf_make_section_for_shdr(file, i)) return nullptr;
    if (!elf_check_section_groups(file)) return reject();
  }
  if (bed->object_recognised && !bed->object_recognised(file)) return reject();
  quib_file_set_start(file, eh.e_entry);
  // Runs after all sections exist: a REL or RELA section whose target section is a debugging
  // section is itself marked as debugging.
  for (quib_section* s = file->first_section; s; s = s->next) {
    const elf_ishdr& h = elf_section_data(s)->own_hdr;
    if ((h.sh_type == SHT_REL || h.sh_type == SHT_RELA) && h.sh_info != 0) {
      quib_section* target = elf_section_from_index(file, h.sh_info);
      if (target && (target->flags & QUIB_SEC_DEBUGGING)) s->flags |= QUIB_SEC_DEBUGGING;
    }
  }
  return _quib_no_cleanup;
}
