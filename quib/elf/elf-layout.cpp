// Where every piece of an ELF output goes: the ELF header, the program header
// table, section contents with file offsets congruent to their addresses in
// loaded segments, the symbol and string tables, and, once relocations are
// sized, the relocation sections, the section-name table and the header table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"
#include "support/alloc.h"

namespace {

// Marks a header whose name has not been added to the section-name table yet. placed_late holds
// such sections back during a final link, and elf_assign_positions_after_relocs names them once
// their contents are final.
constexpr uint32_t NO_NAME = ~uint32_t{0};

// Points into the section's own ELF data, so any offset, type or size written through it changes
// the header that is later written out.
elf_ishdr* own_hdr(quib_section* section) { return &elf_section_data(section)->own_hdr; }

// Two's-complement trick that keeps only the lowest set bit. For example, 24 (binary 11000) gives
// 8, and 0 gives 0. It turns any sh_addralign into a power-of-two alignment.
uint64_t lowest_set_bit(uint64_t value) { return value & -value; }

bool is_ctf_name(const char* name) {
  // Matches ".ctf" exactly or ".ctf." followed by anything, so ".ctf.foo" matches but ".ctfx" does
  // not. A null name never matches.
  return name && strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

// The fixed tables left for the end of the file.
bool is_late_table(const elf_file_data* d, uint32_t index) {
  // Each index is compared only when it is nonzero, because index 0 is the null section header and
  // an unset table index would otherwise match it.
  const elf_output_data* out = d->output;
  if (index == d->symtab_index && d->symtab_index != 0) return true;
  if (d->shndx_tables && index == d->shndx_tables->index) return true;
  return out &&
         ((index == out->strtab_index && out->strtab_index) || (index == out->shstrtab_index && out->shstrtab_index));
}

// Headers whose place waits for the relocations or for compression.
bool placed_late(quib* output, const elf_file_data* d, uint32_t index) {
  // A relocation header with no section of its own is sized only after the relocations are
  // counted. During a final link, unnamed sections waiting for compression and CTF sections also
  // wait.
  const elf_ishdr* hdr = d->shdrs[index];
  if ((hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) && !hdr->section) return true;
  if (output->linker_output && hdr->section && (hdr->sh_name == NO_NAME || is_ctf_name(hdr->section->name)))
    return true;
  return is_late_table(d, index);
}

// Compresses a debugging section the writer held back, when the output asks
// for compression and the compressed form is smaller.  Its contents are in the
// output's pool; the compressor works on a heap copy and leaves its result in
// the pool again.
bool compress_late_section(quib* output, quib_section* sec) {
  // An uncompressed output, an empty section or one without contents is left unchanged and counts
  // as success. A failed heap allocation returns false to the caller.
  if (!(output->flags & QUIB_F_COMPRESS) || sec->size == 0 || !sec->contents) return true;
  auto* heap = static_cast<uint8_t*>(quib_heap_alloc(sec->size));
  if (!heap) return false;
  memcpy(heap, sec->contents, sec->size);
  // The pool pointer is dropped before the call, so the heap copy handed to the compressor is the
  // only source for the section's new contents.
  sec->contents = nullptr;
  return quib_section_compress_for_write(output, sec, heap);
}

// The name a held-back section is written under: ".zdebug_*" for the legacy
// compressed form, else its own.  Null when the name cannot be stored.
const char* late_section_name(quib* output, quib_section* sec) {
  const char* name = sec->name;
  // Renaming applies only to a section that was compressed while the gABI compression flag is off.
  bool legacy = !(output->flags & QUIB_F_COMPRESS_GABI) && sec->compress_status == QUIB_CS_COMPRESSED;
  // Only names whose second character is 'd', such as ".debug_info", are renamed. The empty name
  // and all other names are returned unchanged.
  if (!legacy || name[0] == '\0' || name[1] != 'd') return name;
  size_t length = strlen(name);
  // The new name is one character longer than the old one and needs its terminator. For
  // ".debug_info" (11 characters), 13 bytes are allocated: ".z" followed by the 11 bytes
  // "debug_info\0" copied from name + 1, giving ".zdebug_info".
  auto* renamed = static_cast<char*>(quib_pool_alloc(output, length + 2));
  if (!renamed) return nullptr;
  renamed[0] = '.';
  renamed[1] = 'z';
  memcpy(renamed + 2, name + 1, length);  // with the terminator
  return renamed;
}

uint64_t page_size_for(quib* output, quib_link_context* link) {
  // A maximum page size set in the link context overrides the backend's. A zero result becomes 1
  // so that callers can take remainders by it without dividing by zero.
  uint64_t page = link && link->max_page_size ? link->max_page_size : elf_backend_of(output)->max_page_size;
  return page ? page : 1;
}

// The type name of a segment map line.
void print_segment_map(const elf_segment_plan* m) {
  // The buffer has room for the longest form, "LOPROC+" followed by up to eight hex digits and the
  // terminator.
  char buffer[32];
  const char* name = elf_segment_type_name(m->p_type);
  if (!name) {
    // A type without a known name prints as an offset from the base of its range. For example,
    // 0x60000005 prints "LOOS+0000005", and any value below 0x60000000 prints as eight plain hex
    // digits.
    if (m->p_type > 0x6fffffff)
      snprintf(buffer, sizeof buffer, "LOPROC+%7.7x", m->p_type - 0x70000000);
    else if (m->p_type >= 0x60000000)
      snprintf(buffer, sizeof buffer, "LOOS+%7.7x", m->p_type - 0x60000000);
    else
      snprintf(buffer, sizeof buffer, "%8.8x", m->p_type);
    name = buffer;
  }
  flush_standard_output();
  fprintf(stderr, "%s:", name);
  // Names appear in the record's section order, which assign_load_positions may already have
  // sorted.
  for (uint32_t i = 0; i < m->count; i++) fprintf(stderr, " %s", m->sections[i]->name);
  fputc('\n', stderr);
  fflush(stderr);
}

// Defines __ehdr_start as the address where the ELF header is mapped. It does this only when the
// symbol is new, undefined, weak undefined or common, so a definition supplied elsewhere is kept.
void define_ehdr_start(quib* output, quib_link_context* link, const std::vector<elf_segment_plan*>& sorted,
                       const elf_segment_plan* headers_load) {
  if (!link->link_table) return;
  quib_link_sym* h = quib_link_table_lookup(link->link_table, "__ehdr_start", false, false, true);
  if (!h || !(h->state == QUIB_LINK_NEW || h->state == QUIB_LINK_UNDEFINED || h->state == QUIB_LINK_UNDEFWEAK ||
              h->state == QUIB_LINK_COMMON))
    return;
  // By this point assign_load_positions has lowered this segment's p_vaddr to the file start, so
  // p_vaddr is the ELF header's address.
  const elf_iphdr* p = &elf_data(output)->phdrs[headers_load->idx];
  // The symbol is made relative to the header segment's first section, or else to the first
  // section of any non-empty PT_LOAD. Only when no such section exists does it become absolute.
  quib_section* base = headers_load->count ? headers_load->sections[0] : nullptr;
  if (!base)
    for (const elf_segment_plan* m = elf_data(output)->output->segment_plan; m && !base; m = m->next)
      if (m->p_type == PT_LOAD && m->count) base = m->sections[0];
  (void)sorted;
  uint32_t opb = quib_file_octets_per_byte(output, base);
  // p_vaddr is in octets, so dividing by octets per byte gives the address in section units. With
  // p_vaddr 0x400000, a base vma of 0x401000 and opb 1, the value is 0x400000 - 0x401000, placing
  // the symbol 0x1000 before its section.
  uint64_t address = p->p_vaddr / opb;
  h->state = QUIB_LINK_DEFINED;
  elf_link_mark_regular_definition(link, h);
  if (base) {
    h->section = base;
    h->value = address - base->vma;
  } else {
    h->section = quib_abs_section;
    h->value = address;
  }
}

// The per-section rule of the load step for one section of record m with program header p.
void place_in_segment(quib* output, const elf_segment_plan* m, uint32_t i, elf_iphdr* p, uint64_t& off,
                      uint64_t& off_adjust) {
  // off is the running file offset shared with assign_load_positions. off_adjust is padding
  // already added to off that the caller subtracts after the last section, so a segment with only
  // bss takes no file space.
  bool paged = output->flags & QUIB_F_PAGED;
  bool core = output->format == QUIB_FORMAT_CORE;
  quib_section* sec = m->sections[i];
  elf_ishdr* h = own_hdr(sec);
  uint32_t opb = quib_file_octets_per_byte(output, sec);

  // A section with contents, or an allocated NOBITS section that is not TLS bss outside a PT_TLS,
  // must sit at its load address. The gap between the segment's current end (p_paddr + p_memsz)
  // and the section's lma is therefore added to the segment.
  if (p->p_type == PT_LOAD || p->p_type == PT_TLS) {
    if (h->sh_type != SHT_NOBITS || ((h->sh_flags & SHF_ALLOC) && (!(h->sh_flags & SHF_TLS) || p->p_type == PT_TLS))) {
      uint64_t s_start = sec->lma * opb;
      uint64_t p_end = p->p_paddr + p->p_memsz;
      // The gap in octets. For example, a segment with paddr 0x1000 and memsz 0x200 followed by a
      // section with lma 0x1300 gives an adjust of 0x100.
      uint64_t adjust = s_start - p_end;
      // A section starting before the segment's end, or an end that wrapped past zero, cannot be
      // reached by padding. Its lma is reported and moved to the segment's end, with no gap added.
      if (adjust != 0 && (s_start < p_end || p_end < p->p_paddr)) {
        _quib_report("%pB: section %pA lma %#llx adjusted to %#llx", output, sec, s_start / opb, p_end / opb);
        adjust = 0;
        sec->lma = p_end / opb;
      }
      p->p_memsz += adjust;
      if (p->p_type == PT_LOAD) {
        if (h->sh_type != SHT_NOBITS) {
          // A section with contents gives the segment file bytes, so padding kept so far stays in
          // the file instead of being taken back by the caller.
          off_adjust = 0;
          // Contents after bss-like sections: those get file space (zeros through the gap).
          if (p->p_filesz + adjust < p->p_memsz) adjust = p->p_memsz - p->p_filesz;
        }
        // The file offset moves by the gap for sections with contents, and also for a NOBITS
        // section that opens the segment. In that last case the gap is also recorded in
        // off_adjust, so it is undone if nothing with contents follows.
        if (h->sh_type != SHT_NOBITS || i == 0) {
          off += adjust;
          if (h->sh_type == SHT_NOBITS) off_adjust += adjust;
        }
      }
      // Only sections present in the file grow p_filesz by the gap, so trailing bss adds to memory
      // size only.
      if (h->sh_type != SHT_NOBITS) p->p_filesz += adjust;
    }
  }

  // In a core file, only the first section of a PT_NOTE record receives file space, and the note
  // segment has no memory image. Any further sections lose their size, flags and file position.
  if (p->p_type == PT_NOTE && core) {
    if (i == 0) {
      h->sh_offset = off;
      sec->filepos = static_cast<int64_t>(off);
      off += h->sh_size;
      p->p_filesz = h->sh_size;
      p->p_memsz = 0;
      p->p_align = 1;
    } else {
      sec->filepos = 0;
      h->sh_size = 0;
      h->sh_flags = 0;
    }
    return;
  }
  // Every section in a load segment takes the running offset, but NOBITS sections do not advance
  // it, so they share an offset with whatever follows.
  if (p->p_type == PT_LOAD) {
    h->sh_offset = off;
    sec->filepos = static_cast<int64_t>(off);
    if (h->sh_type != SHT_NOBITS) off += h->sh_size;
  } else if (h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) && h->sh_offset == 0) {
    // A .tbss outside any PT_LOAD: a notional place congruent to its address.
    uint64_t align = h->sh_addralign ? h->sh_addralign : 1;
    // The offset is congruent to the address without advancing off. For example, with off 0x2010,
    // sh_addr 0x3008 and align 0x10, (0x3008 - 0x2010) % 0x10 = 8 gives an offset of 0x2018, and
    // 0x2018 and 0x3008 both leave 8 modulo 16.
    h->sh_offset = off + (h->sh_addr - off) % align;
    sec->filepos = static_cast<int64_t>(h->sh_offset);
  }

  // TLS bss adds memory only to a PT_TLS segment, so the PT_LOAD holding the TLS template does not
  // grow by it.
  if (h->sh_type != SHT_NOBITS) {
    p->p_filesz += h->sh_size;
    if (h->sh_flags & SHF_ALLOC) p->p_memsz += h->sh_size;
  } else if (h->sh_flags & SHF_ALLOC) {
    if (p->p_type == PT_TLS || !(h->sh_flags & SHF_TLS)) p->p_memsz += h->sh_size;
  }

  // p_align rises to the largest section alignment, unless the record fixed it or the segment is a
  // paged PT_LOAD whose alignment is the page size set by the caller.
  uint64_t align = uint64_t{1} << sec->align_power;
  if (align > p->p_align && !m->p_align_valid && (p->p_type != PT_LOAD || !paged)) p->p_align = align;
  // Flags come from the sections only when the record did not give them: the segment is readable,
  // plus X and W if any of its sections needs them.
  if (!m->p_flags_valid) {
    p->p_flags |= PF_R;
    if (h->sh_flags & SHF_EXECINSTR) p->p_flags |= PF_X;
    if (h->sh_flags & SHF_WRITE) p->p_flags |= PF_W;
  }
}

// Lays out the loaded part of the file. It numbers the segment records, allocates the program
// headers, sorts the records and their sections, then walks the records with a single running
// offset. Each section's file offset is kept congruent to its address modulo its segment's
// alignment. On success, next_file_pos marks where non-load sections start.
bool assign_load_positions(quib* output, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(output);
  elf_output_data* out = d->output;
  elf_iehdr* ehdr = &d->ehdr;
  const uint64_t ehdr_size = bed->class_table->header_size;
  const uint64_t phdr_entry = bed->class_table->phdr_size;
  bool paged = output->flags & QUIB_F_PAGED;
  bool core = output->format == QUIB_FORMAT_CORE;

  // Without a link context the segment plan is built here; with one, it must already exist.
  if (!link && !elf_plan_segments(output, nullptr, nullptr)) return false;

  uint32_t plan_count = 0;
  // idx is a record's position in the plan list and also its slot in phdrs. It stays valid after
  // the sort below, so headers keep plan order.
  for (elf_segment_plan* m = out->segment_plan; m; m = m->next) m->idx = plan_count++;
  ehdr->e_phoff = plan_count ? ehdr_size : 0;
  ehdr->e_phentsize = plan_count ? static_cast<uint32_t>(phdr_entry) : 0;
  ehdr->e_phnum = plan_count;

  uint64_t actual;
  // A value of -1 means no space was reserved, so there is one header per record. Otherwise the
  // reserved bytes decide the slot count, for example 0x1c0 bytes with 56-byte entries gives 8
  // slots, and the spare slots stay zeroed.
  if (out->phdr_size == -1) {
    actual = plan_count;
    out->phdr_size = static_cast<int64_t>(actual * phdr_entry);
  } else {
    actual = static_cast<uint64_t>(out->phdr_size) / phdr_entry;
    quib_assert(static_cast<uint64_t>(out->phdr_size) == actual * phdr_entry);
    quib_assert(actual >= plan_count);
    // Never fewer headers than records, whatever was recorded.
    if (actual < plan_count) actual = plan_count;
  }
  // With no segments, the section contents start right after the ELF header.
  if (plan_count == 0) {
    out->next_file_pos = ehdr_size;
    return true;
  }

  // Zeroed allocation, so reserved header slots without a record stay all zero.
  auto* phdrs = static_cast<elf_iphdr*>(quib_pool_zalloc(output, actual * sizeof(elf_iphdr)));
  if (!phdrs) return false;
  d->phdrs = phdrs;

  std::vector<elf_segment_plan*> sorted;
  sorted.reserve(plan_count);
  for (elf_segment_plan* m = out->segment_plan; m; m = m->next) {
    sorted.push_back(m);
    // Before sorting, each section's planned position is stored in target_index. Core-file note
    // records are left unsorted so their notes keep their order.
    if (m->count > 1 && !(core && m->p_type == PT_NOTE)) {
      for (uint32_t i = 0; i < m->count; i++) m->sections[i]->target_index = static_cast<int32_t>(i);
      elf_sort_sections({m->sections, m->count});
    }
  }
  // Records are processed in elf_segment_order_compare order, but each one writes to phdrs at its
  // own idx.
  if (sorted.size() > 1) qsort(sorted.data(), sorted.size(), sizeof(elf_segment_plan*), elf_segment_order_compare);

  // Unpaged output packs segments at any offset, so a page size of 1 turns the page rounding below
  // into a no-op.
  uint64_t maxpagesize = paged ? page_size_for(output, link) : 1;
  uint64_t off = ehdr_size;
  const uint64_t phdrs_bytes = actual * phdr_entry;
  elf_segment_plan* headers_load = nullptr;
  // Only a PT_LOAD among the leading load records can carry the program headers; the search stops
  // at the first non-load record. If none carries them, the headers follow the ELF header directly
  // and off skips over them.
  for (elf_segment_plan* m : sorted) {
    if (m->p_type != PT_LOAD) break;
    if (m->includes_phdrs) {
      headers_load = m;
      break;
    }
  }
  if (!headers_load) off += phdrs_bytes;

  for (uint32_t j = 0; j < sorted.size(); j++) {
    elf_segment_plan* m = sorted[j];
    elf_iphdr* p = &phdrs[m->idx];
    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    // When the backend has a load alignment and the link gave no page size, a paged load segment's
    // final p_align may be replaced at the end of this iteration. The replacement is either that
    // backend value or a larger section alignment.
    uint64_t align_candidate = bed->load_align;
    bool use_candidate = false;
    quib_section* first = m->count ? m->sections[0] : nullptr;
    uint32_t opb = quib_file_octets_per_byte(output, first);

    // p_vaddr_offset moves the segment start below its first section. Addresses are scaled to
    // octets.
    p->p_vaddr = ((first ? first->vma : 0) + m->p_vaddr_offset) * opb;
    if (m->p_paddr_valid)
      p->p_paddr = m->p_paddr;
    else if (!first)
      p->p_paddr = 0;
    else
      p->p_paddr = (first->lma + m->p_vaddr_offset) * opb;

    // A paged load segment is aligned to the page size. A p_align given by the record also becomes
    // the page size for this record and every later one.
    if (p->p_type == PT_LOAD && paged) {
      if (m->p_align_valid)
        maxpagesize = m->p_align;
      else if (bed->load_align && !(link && link->max_page_size_given))
        use_candidate = true;
      p->p_align = maxpagesize;
    } else if (m->p_align_valid) {
      p->p_align = m->p_align;
    } else if (!first) {
      p->p_align = uint64_t{1} << bed->class_table->file_align_log2;
    }

    // The segment carrying the headers reserves room for them. If it does not also hold the ELF
    // header, it starts where the program headers start.
    if (m == headers_load) {
      if (!m->includes_filehdr) p->p_offset = off;
      off += phdrs_bytes;
    }

    bool no_contents = false;
    uint64_t off_adjust = 0;
    if (p->p_type == PT_LOAD && first) {
      uint64_t align;
      if (m->p_align_valid) {
        align = p->p_align;
      } else {
        // Uses the largest section alignment, capped at 2^63 so the shift stays defined.
        uint32_t power = 0;
        for (uint32_t i = 0; i < m->count; i++)
          if (m->sections[i]->align_power > power) power = m->sections[i]->align_power;
        align = uint64_t{1} << (power > 63 ? 63 : power);
        // Below a page, the page size wins, and the backend candidate is dropped if the sections
        // need more than it. At or above a page, the section alignment itself becomes the
        // candidate.
        if (align < maxpagesize) {
          if (align > align_candidate) use_candidate = false;
          align = maxpagesize;
        } else {
          align_candidate = align;
          use_candidate = true;
        }
      }
      no_contents = true;
      for (uint32_t i = 0; i < m->count; i++) {
        quib_section* s = m->sections[i];
        // Sections that are neither loaded nor have contents become NOBITS here, so no file space
        // is given to them below.
        if (!(s->flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS))) own_hdr(s)->sh_type = SHT_NOBITS;
        if (own_hdr(s)->sh_type != SHT_NOBITS) no_contents = false;
      }
      uint64_t modulus = align * opb;
      // Moves off forward until it is congruent to p_vaddr. For example, with p_vaddr 0x401234,
      // off 0x1000 and a modulus of 0x1000, (0x401234 - 0x1000) % 0x1000 = 0x234, so off becomes
      // 0x1234.
      off_adjust = modulus ? (p->p_vaddr - off) % modulus : 0;
      // On backends with no_page_alias, a later segment that would start in the same page where
      // the previous data ends gets one more page, so no file page is mapped by two segments.
      if (j > 0 && paged && bed->flags.no_page_alias && (off & (maxpagesize - 1)) != 0 &&
          ((off ^ (off + off_adjust)) & -maxpagesize) == 0)
        off_adjust += maxpagesize;
      off += off_adjust;
      // Only a segment without file contents keeps its offset adjustment apart.
      if (!no_contents) off_adjust = 0;
    }

    // For a segment holding the ELF header, p_vaddr and p_paddr are lowered by off so the segment
    // starts at file offset 0 while its first section keeps its address. If the address is smaller
    // than the bytes before it, layout fails.
    if (m->includes_filehdr) {
      if (!m->p_flags_valid) p->p_flags |= PF_R;
      p->p_filesz = ehdr_size;
      p->p_memsz = ehdr_size;
      if (p->p_type == PT_LOAD) {
        if (first) {
          if (p->p_vaddr < off || (!m->p_paddr_valid && p->p_paddr < off))
            return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: not enough room for program headers, try linking with -N",
                              output);
          p->p_vaddr -= off;
          if (!m->p_paddr_valid) p->p_paddr -= off;
        }
      } else if (sorted[0]->includes_filehdr) {
        const elf_iphdr* filehdr = &phdrs[sorted[0]->idx];
        p->p_vaddr = filehdr->p_vaddr;
        if (!m->p_paddr_valid) p->p_paddr = filehdr->p_paddr;
      }
    }

    // If the program headers lie in a PT_LOAD without the file header, e_phoff follows that
    // segment. A non-load record, such as PT_PHDR, copies its position from the header-carrying
    // load segment, past the ELF header when that segment holds it too.
    if (m->includes_phdrs) {
      if (!m->p_flags_valid) p->p_flags |= PF_R;
      p->p_filesz += phdrs_bytes;
      p->p_memsz += phdrs_bytes;
      if (!m->includes_filehdr) {
        if (p->p_type == PT_LOAD) {
          ehdr->e_phoff = p->p_offset;
          if (first) {
            // off - p_offset covers the program header bytes plus any alignment padding added
            // after them, so the segment's address drops by the same distance.
            p->p_vaddr -= off - p->p_offset;
            if (!m->p_paddr_valid) p->p_paddr -= off - p->p_offset;
          }
        } else if (headers_load) {
          const elf_iphdr* hp = &phdrs[headers_load->idx];
          uint64_t extra = headers_load->includes_filehdr ? ehdr_size : 0;
          p->p_vaddr = hp->p_vaddr + extra;
          if (!m->p_paddr_valid) p->p_paddr = hp->p_paddr + extra;
          p->p_offset = hp->p_offset + extra;
        } else {
          p->p_offset = ehdr_size;
        }
      }
    }

    // Records that do not start with headers begin at the current offset. Records that do start
    // with headers are stretched to reach it, covering the padding between the headers and the
    // first section.
    if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && core)) {
      if (!m->includes_filehdr && !m->includes_phdrs) {
        p->p_offset = off;
        if (no_contents) {
          // A harmless offset inside the first page rather than past the end of the file.
          uint64_t a = maxpagesize;
          if (a < p->p_align) a = p->p_align;
          if (a < 1) a = 1;
          p->p_offset = off % a;
        }
      } else {
        // For example, a segment at offset 0 with a filesz of 0x238 (headers only) and off at
        // 0x1000 after alignment gets 0xdc8 more bytes. p_filesz grows only if the segment has
        // file contents.
        uint64_t adjust = off - (p->p_offset + p->p_filesz);
        if (!no_contents) p->p_filesz += adjust;
        p->p_memsz += adjust;
      }
    }

    // Once every section is placed, off_adjust is taken back, so padding used only by a segment
    // without contents never reaches the file.
    for (uint32_t i = 0; i < m->count; i++) place_in_segment(output, m, i, p, off, off_adjust);
    off -= off_adjust;

    // A PT_PHDR segment needs the program headers to be loaded. Unless the backend allows
    // otherwise, this is an error. Without a link context, layout stops; during a link, the
    // problem is passed to the link's message call and layout continues.
    if (p->p_type == PT_PHDR && !headers_load &&
        !(bed->allow_uncovered_phdr && bed->allow_uncovered_phdr(output, out->segment_plan, plan_count))) {
      _quib_report("%pB: error: PHDR segment not covered by LOAD segment", output);
      if (!link) {
        quib_set_error(QUIB_ERR_BAD_VALUE);
        return false;
      }
      quib_link_info_message(link, "%X");
    }

    // Two adjacent sections with the same vma and nonzero sizes are treated as overlays, and
    // address checks are switched off for the whole segment. Offsets are still checked.
    if (p->p_type == PT_LOAD && !core) {
      bool check_addresses = true;
      for (uint32_t i = 1; i < m->count; i++) {
        const elf_ishdr* a = own_hdr(m->sections[i - 1]);
        const elf_ishdr* b = own_hdr(m->sections[i]);
        bool a_sized = !elf_tbss_special(a, p) && a->sh_size != 0;
        bool b_sized = !elf_tbss_special(b, p) && b->sh_size != 0;
        if (m->sections[i]->vma == m->sections[i - 1]->vma && a_sized && b_sized) {
          check_addresses = false;  // overlays
          break;
        }
      }
      for (uint32_t i = 0; i < m->count; i++) {
        const elf_ishdr* h = own_hdr(m->sections[i]);
        if (!elf_section_in_segment(h, p, check_addresses, false) && !elf_tbss_special(h, p)) {
          _quib_report("%pB: section `%pA' can't be allocated in segment %d", output, m->sections[i],
                       static_cast<int32_t>(j));
          print_segment_map(m);
        }
      }
      // The replacement chosen during alignment is applied only after the section checks.
      if (use_candidate) p->p_align = align_candidate;
    }
  }

  // This is where non-load sections start being placed.
  out->next_file_pos = off;
  if (link && headers_load && headers_load->includes_filehdr) define_ehdr_start(output, link, sorted, headers_load);
  return true;
}

// The PT_GNU_RELRO program header from the relro range, or zeros.
void place_relro(quib* output, quib_link_context* link, const elf_segment_plan* m, elf_iphdr* p) {
  elf_file_data* d = elf_data(output);
  // The relro range comes from the link, or else from the record's first section and its given
  // size. A record without sections leaves the range empty.
  uint64_t start = 0, end = 0;
  if (link) {
    start = link->relro_start;
    end = link->relro_end;
  } else if (m->count) {
    if (!m->p_size_valid) quib_abort(__func__);
    start = m->sections[0]->vma;
    end = start + m->p_size / quib_file_octets_per_byte(output, m->sections[0]);
  }
  if (start < end) {
    // Finds the first PT_LOAD whose span overlaps [start, end). A TLS bss last section counts as
    // zero length, because it takes no address space in that segment.
    for (const elf_segment_plan* lm = d->output->segment_plan; lm; lm = lm->next) {
      if (lm->p_type != PT_LOAD || lm->count == 0) continue;
      const quib_section* last = lm->sections[lm->count - 1];
      bool tbss = (last->flags & (QUIB_SEC_THREAD_LOCAL | QUIB_SEC_LOAD)) == QUIB_SEC_THREAD_LOCAL;
      uint64_t last_end = last->vma + (tbss ? 0 : last->size / quib_file_octets_per_byte(output, last));
      if (!(last_end > start && lm->sections[0]->vma < end)) continue;
      const elf_iphdr* lp = &d->phdrs[lm->idx];
      for (uint32_t i = 0; i < lm->count; i++) {
        const quib_section* s = lm->sections[i];
        // The first non-empty section starting inside the range opens the relro header.
        if (s->vma < start || s->vma >= end || s->size == 0) continue;
        uint32_t opb = quib_file_octets_per_byte(output, s);
        p->p_vaddr = s->vma * opb;
        p->p_paddr = s->lma * opb;
        p->p_offset = static_cast<uint64_t>(s->filepos);
        // memsz runs to the range end, but filesz is capped at the load segment's file bytes. For
        // example, with vaddr 0x3000, end 0x4000, load vaddr 0x2000 and filesz 0x1800, memsz is
        // 0x1000 and filesz is 0x800.
        p->p_memsz = end * opb - p->p_vaddr;
        uint64_t in_file = lp->p_vaddr + lp->p_filesz - p->p_vaddr;
        p->p_filesz = p->p_memsz < in_file ? p->p_memsz : in_file;
        if (!m->p_align_valid) p->p_align = 1;
        if (!m->p_flags_valid) p->p_flags = PF_R;
        return;
      }
      // Only the first overlapping load segment is searched; if none of its sections qualifies,
      // the header is cleared.
      break;
    }
  }
  if (link) _quib_report("%pB: warning: unable to allocate any sections to PT_GNU_RELRO segment", output);
  *p = elf_iphdr{};
}

// The RWX findings over the program headers; false when they are errors.
bool check_segment_permissions(quib* output, quib_link_context* link) {
  // Bit 0 of the warning setting silences these findings.
  if (!link || (link->rwx_warnings & 1)) return true;
  elf_file_data* d = elf_data(output);
  bool tls_done = false, load_done = false;
  // Each kind of finding is reported at most once, and the scan ends as soon as both kinds have
  // been seen.
  for (uint32_t i = 0; i < d->ehdr.e_phnum && !(tls_done && load_done); i++) {
    const elf_iphdr* p = &d->phdrs[i];
    // A segment occupying no memory is never reported.
    if (p->p_memsz == 0) continue;
    if (!tls_done && p->p_type == PT_TLS && (p->p_flags & PF_X)) {
      tls_done = true;
      if (link->rwx_errors) {
        _quib_report("error: %pB has a TLS segment with execute permission", output);
        return false;
      }
      _quib_report("warning: %pB has a TLS segment with execute permission", output);
    } else if (!load_done && p->p_type == PT_LOAD && (p->p_flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X)) {
      load_done = true;
      if (link->rwx_errors) {
        _quib_report("error: %pB has a LOAD segment with RWX permissions", output);
        return false;
      }
      _quib_report("warning: %pB has a LOAD segment with RWX permissions", output);
    }
  }
  return true;
}

// Every placed section must end within what the file's offset fields hold
// (4 GiB for ELF32), checked before the contents are written: an offset past
// that would wrap in the headers.  Sections not placed yet are skipped.
bool section_fits(quib* output, const elf_ishdr* hdr, const char* name) {
  if (hdr->sh_offset == ELF_NO_OFFSET) return true;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  // ELF32 offsets are limited to 32 bits. ELF64 offsets are limited to INT64_MAX because file
  // positions are also kept as int64_t.
  uint64_t limit = ct->elf_class == ELFCLASS32 ? uint64_t{UINT32_MAX} : uint64_t{INT64_MAX};
  uint64_t size = hdr->sh_type == SHT_NOBITS ? 0 : hdr->sh_size;
  // Comparing against limit - offset avoids overflow. For example, offset 0xfffff000 with size
  // 0x2000 fails in ELF32 because only 0xfff bytes remain.
  if (hdr->sh_offset <= limit && size <= limit - hdr->sh_offset) return true;
  return _quib_fail(QUIB_ERR_FILE_TOO_BIG,
                    "%pB: section `%s' at file offset %#llx with size %#llx does not fit in a %d-bit ELF file", output,
                    name, static_cast<unsigned long long>(hdr->sh_offset), static_cast<unsigned long long>(size),
                    static_cast<int32_t>(ct->arch_size));
}

bool sections_fit(quib* output) {
  elf_file_data* d = elf_data(output);
  // Index 0 is the null header. Headers without a section, such as the symbol and string tables,
  // are checked by their callers.
  for (uint32_t i = 1; i < d->shdr_count; i++) {
    const elf_ishdr* hdr = d->shdrs[i];
    if (hdr->section && !section_fits(output, hdr, hdr->section->name)) return false;
  }
  return true;
}

bool write_table_at(quib* output, uint64_t offset, elf_strtab* table) {
  // Seeks to the table's offset, then emits the string table contents there.
  return quib_io_seek(output, static_cast<int64_t>(offset), SEEK_SET) == 0 && elf_strtab_emit(output, table);
}

}  // namespace

// Places a header at an offset, rounded up to its alignment when asked, and records that offset in
// both the header and its section. It returns the end offset, which equals the start for NOBITS,
// or -1 on overflow.
int64_t elf_set_section_file_offset(elf_ishdr* hdr, int64_t offset, bool align) {
  uint64_t off = static_cast<uint64_t>(offset);
  if (align && hdr->sh_addralign > 1) {
    // The lowest set bit is used as the alignment, so an sh_addralign of 12 aligns to 4.
    uint64_t a = lowest_set_bit(hdr->sh_addralign);
    if (off + (a - 1) < off) return -1;
    // For example, off 0x105 with a of 8 becomes 0x108.
    off = (off + a - 1) & -a;
  }
  hdr->sh_offset = off;
  if (hdr->section) hdr->section->filepos = static_cast<int64_t>(off);
  if (hdr->sh_type == SHT_NOBITS) return static_cast<int64_t>(off);
  if (off + hdr->sh_size < off || off + hdr->sh_size > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(off + hdr->sh_size);
}

bool assign_file_positions_for_non_load_sections(quib* output, quib_link_context* link) {
  elf_file_data* d = elf_data(output);
  const elf_backend_hooks* bed = elf_backend_of(output);
  uint64_t page = page_size_for(output, link);
  bool debuginfo = elf_is_debuginfo_file(output);
  // Continues from where the load segments ended. Once off goes negative, the loop stops and the
  // error is reported below.
  int64_t off = static_cast<int64_t>(d->output->next_file_pos);

  for (uint32_t i = 1; i < d->shdr_count && off >= 0; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    quib_section* sec = hdr->section;
    // Sections already placed inside segments, including bss without contents, must keep the
    // offsets they were given there.
    if (sec && (sec->filepos != 0 || (hdr->sh_type == SHT_NOBITS && !hdr->contents))) {
      quib_assert(hdr->sh_offset == static_cast<uint64_t>(sec->filepos));
    } else if (hdr->sh_flags & SHF_ALLOC) {
      if (hdr->sh_size != 0 && !debuginfo)
        _quib_report("%pB: warning: allocated section `%s' not in segment", output, sec ? sec->name : "*unknown*");
      // An allocated section outside every segment is still placed congruent to its address. On
      // paged output, and when it is not empty, this is modulo the page size; otherwise it is
      // modulo its own alignment.
      uint64_t align = (output->flags & QUIB_F_PAGED) && hdr->sh_size != 0 ? page : lowest_set_bit(hdr->sh_addralign);
      if (align == 0) align = 1;
      off += static_cast<int64_t>((hdr->sh_addr - static_cast<uint64_t>(off)) % align);
      off = elf_set_section_file_offset(hdr, off, false);
    } else if (placed_late(output, d, i)) {
      // Marked unplaced, to be positioned by elf_compute_file_layout or
      // elf_assign_positions_after_relocs.
      hdr->sh_offset = ELF_NO_OFFSET;
    } else {
      off = elf_set_section_file_offset(hdr, off, true);
    }
  }
  if (off < 0) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  d->output->next_file_pos = static_cast<uint64_t>(off);

  uint32_t index = 0;
  // Second pass: now that every section has an offset, the non-load program headers take their
  // file ranges.
  for (elf_segment_plan* m = d->output->segment_plan; m; m = m->next, index++) {
    elf_iphdr* p = &d->phdrs[m->idx];
    if (p->p_type == PT_GNU_RELRO) {
      place_relro(output, link, m, p);
    } else if (p->p_type == PT_GNU_STACK) {
      if (m->p_size_valid) p->p_memsz = m->p_size;
    } else if (m->count != 0 && p->p_type != PT_LOAD && !(p->p_type == PT_NOTE && output->format == QUIB_FORMAT_CORE)) {
      if (p->p_type == PT_PHDR) {
        // The sections of a PT_PHDR record are dropped, since the segment describes only the
        // header table.
        m->count = 0;
      } else if (m->includes_filehdr || m->includes_phdrs) {
        return _quib_fail(QUIB_ERR_BAD_VALUE,
                          "%pB: error: non-load segment %d includes file header and/or program header", output,
                          static_cast<int32_t>(m->idx));
      } else {
        // The segment starts at its first section. Its filesz runs to the end of the last section
        // that has contents, searching from the back, so trailing bss is left out.
        p->p_offset = static_cast<uint64_t>(m->sections[0]->filepos);
        p->p_filesz = 0;
        for (uint32_t i = m->count; i-- > 0;) {
          const quib_section* s = m->sections[i];
          const elf_ishdr* h = &elf_section_data(s)->own_hdr;
          if (h->sh_type != SHT_NOBITS) {
            p->p_filesz = static_cast<uint64_t>(s->filepos) - p->p_offset + h->sh_size;
            break;
          }
        }
        // An allocated note occupies as much memory as file space.
        if (p->p_type == PT_NOTE && (m->sections[0]->flags & QUIB_SEC_ALLOC)) p->p_memsz = p->p_filesz;
      }
    }
  }
  (void)bed;
  (void)index;
  return true;
}

bool elf_assign_positions_except_relocs(quib* output, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(output);
  elf_iehdr* ehdr = &d->ehdr;

  // Relocatable output gets no segments. Sections are packed right after the ELF header and
  // phdr_size is set to 0.
  if (!(output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) && output->format != QUIB_FORMAT_CORE) {
    int64_t off = ehdr->e_ehsize;
    for (uint32_t i = 1; i < d->shdr_count && off >= 0; i++) {
      elf_ishdr* hdr = d->shdrs[i];
      if (placed_late(output, d, i))
        hdr->sh_offset = ELF_NO_OFFSET;
      else
        off = elf_set_section_file_offset(hdr, off, true);
    }
    if (off < 0) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return false;
    }
    d->output->next_file_pos = static_cast<uint64_t>(off);
    d->output->phdr_size = 0;
  } else {
    if (!assign_load_positions(output, link) || !assign_file_positions_for_non_load_sections(output, link))
      return false;
  }

  // The bounds are checked after placement but before the backend hook and the header write.
  if (!sections_fit(output)) return false;
  if (!elf_backend_modify_headers(bed, output, link)) return false;
  if (ehdr->e_phnum) {
    if (!check_segment_permissions(output, link)) return false;
    // Program headers are written at e_phoff only after the backend hook and the permission check
    // have run.
    if (quib_io_seek(output, static_cast<int64_t>(ehdr->e_phoff), SEEK_SET) != 0 ||
        bed->class_table->write_phdrs(output, d->phdrs, ehdr->e_phnum) != 0)
      return false;
  }
  return true;
}

bool elf_compute_file_layout(quib* output, quib_link_context* link) {
  // Runs at most once: output_begun is set on success, and elf_store_section_contents calls this
  // lazily.
  if (output->output_begun) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(output);
  if (bed->begin_layout) bed->begin_layout(output, link);
  if (!elf_backend_init_file_header(bed, output, link)) return false;

  // Section headers are built from the sections first, then numbered, before any offsets are given
  // out.
  elf_shdr_state state{link, false};
  quib_map_over_sections(output, elf_section_to_shdr, &state);
  if (state.failed) return false;
  if (!elf_number_sections(output, link)) return false;

  elf_strtab* strtab = nullptr;
  // Without a link context, the symbol and string tables are built here. During a link they are
  // built elsewhere.
  if (!link && d->symtab_index != 0) {
    bool relocatable = !(output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC));
    if (!elf_build_symtab(output, &strtab, relocatable)) return false;
  }
  if (!link) {
    bool failed = false;
    quib_map_over_sections(output, elf_write_group_contents, &failed);
    if (failed) {
      elf_strtab_free(strtab);
      return false;
    }
  }

  // The section-name table's size and offset are set only in elf_assign_positions_after_relocs,
  // after every name has been added.
  elf_ishdr* shstrtab = &d->shstrtab_hdr;
  shstrtab->sh_type = SHT_STRTAB;
  shstrtab->sh_flags = bed->strtab_flags;
  shstrtab->sh_addr = 0;
  shstrtab->sh_entsize = 0;
  shstrtab->sh_link = 0;
  shstrtab->sh_info = 0;
  shstrtab->sh_addralign = 1;

  if (!elf_assign_positions_except_relocs(output, link)) {
    elf_strtab_free(strtab);
    return false;
  }

  // The symbol table, its extended index table (when not empty) and the string table follow
  // everything else placed so far. The string table bytes are written right away.
  if (strtab) {
    int64_t off = static_cast<int64_t>(d->output->next_file_pos);
    off = elf_set_section_file_offset(&d->symtab_hdr, off, true);
    if (off >= 0 && d->shndx_tables && d->shndx_tables->hdr.sh_size != 0)
      off = elf_set_section_file_offset(&d->shndx_tables->hdr, off, true);
    if (off >= 0) off = elf_set_section_file_offset(&d->strtab_hdr, off, true);
    bool ok = off >= 0 && section_fits(output, &d->symtab_hdr, ".symtab") &&
              section_fits(output, &d->strtab_hdr, ".strtab") &&
              write_table_at(output, d->strtab_hdr.sh_offset, strtab);
    // The string table builder is freed whether or not the writes succeeded.
    elf_strtab_free(strtab);
    if (!ok) {
      if (off < 0) quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return false;
    }
    d->output->next_file_pos = static_cast<uint64_t>(off);
  }
  output->output_begun = 1;
  return true;
}

bool elf_assign_positions_after_relocs(quib* output) {
  // Output without section headers needs no late tables.
  if (output->flags & QUIB_F_NO_SECTION_HEADERS) return true;
  elf_file_data* d = elf_data(output);
  elf_output_data* out = d->output;
  int64_t off = static_cast<int64_t>(out->next_file_pos);
  for (uint32_t i = 1; i < d->shdr_count && off >= 0; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    // Only headers left unplaced earlier are handled here, in index order, after next_file_pos.
    if (hdr->sh_offset != ELF_NO_OFFSET) continue;
    quib_section* sec = hdr->section;
    if (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA || !sec) {
      // placed as it is
    } else if (is_ctf_name(sec->name)) {
      // CTF contents are final at this point, so the header takes the section's size and buffer.
      hdr->sh_size = sec->size;
      hdr->contents = sec->contents;
    } else if (hdr->sh_name == NO_NAME) {
      // A debugging section waiting for compression: its contents are final
      // now, and its name goes in after (the legacy form renames it .zdebug_*).
      if (!compress_late_section(output, sec)) return false;
      const char* section_name = late_section_name(output, sec);
      if (!section_name) return false;
      // The name goes into the section-name table only now, because compression may have renamed
      // the section.
      int64_t name = elf_strtab_add(out->shstrtab_builder, section_name, false);
      if (name == -1) return false;
      hdr->sh_name = static_cast<uint32_t>(name);
      elf_section_info* info = elf_section_data(sec);
      // The section's relocation headers are renamed to match its final name.
      if (info->rel.hdr && !elf_name_reloc_section(output, info->rel.hdr, section_name, false)) return false;
      if (info->rela.hdr && !elf_name_reloc_section(output, info->rela.hdr, section_name, true)) return false;
      hdr->sh_size = sec->size;
      hdr->contents = sec->contents;
      // The header now holds the contents buffer and the section lets go of it.
      sec->contents = nullptr;
    }
    off = elf_set_section_file_offset(hdr, off, true);
  }
  if (off < 0) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  // The section-name table is finalized only after every late name has been added, so its size is
  // exact.
  elf_strtab_finalize(out->shstrtab_builder);
  d->shstrtab_hdr.sh_size = elf_strtab_size(out->shstrtab_builder);
  off = elf_set_section_file_offset(&d->shstrtab_hdr, off, true);
  if (off < 0) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  if (!sections_fit(output) || !section_fits(output, &d->shstrtab_hdr, ".shstrtab")) return false;
  uint64_t align = uint64_t{1} << elf_backend_of(output)->class_table->file_align_log2;
  // The header table is rounded up to the class's file alignment. For example, off 0x1235 with
  // 8-byte alignment gives 0x1238.
  d->ehdr.e_shoff = (static_cast<uint64_t>(off) + align - 1) & -align;
  // The file ends with the section header table, so next_file_pos becomes the end of that table.
  out->next_file_pos = d->ehdr.e_shoff + uint64_t{d->ehdr.e_shnum} * d->ehdr.e_shentsize;
  // The section header table itself, as the last piece of the file.
  elf_ishdr table{};
  table.sh_offset = d->ehdr.e_shoff;
  table.sh_size = out->next_file_pos - d->ehdr.e_shoff;
  return section_fits(output, &table, "section headers");
}

// Maps an address range to a file offset through the first PT_LOAD whose file bytes cover all of
// it. It sets *max_size to the number of bytes left in that segment from the address, or 0 on
// failure.
int64_t elf_offset_from_address(const elf_iphdr* phdrs, uint32_t count, uint64_t address, uint64_t size,
                                uint64_t* max_size) {
  for (uint32_t i = 0; i < count; i++) {
    const elf_iphdr* p = &phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    uint64_t align = p->p_align ? p->p_align : 1;
    // Only power-of-two alignments align down; anything else counts as none.
    uint64_t start = (align & (align - 1)) == 0 ? p->p_vaddr & -align : p->p_vaddr;
    if (start > address) continue;
    uint64_t end;
    if (__builtin_add_overflow(p->p_vaddr, p->p_filesz, &end)) continue;
    uint64_t want;
    if (__builtin_add_overflow(address, size, &want) || end < want) continue;
    // An address below p_vaddr (inside the alignment slack) has no file bytes of this segment.
    if (address < p->p_vaddr) continue;
    uint64_t offset;
    // For example, with p_vaddr 0x401000, p_offset 0x1000, filesz 0x500, address 0x401200 and size
    // 0x10, the offset is 0x1200 and max_size is 0x300.
    if (__builtin_add_overflow(address - p->p_vaddr, p->p_offset, &offset) || offset > static_cast<uint64_t>(INT64_MAX))
      continue;
    if (max_size) *max_size = end - address;
    return static_cast<int64_t>(offset);
  }
  if (max_size) *max_size = 0;
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}

void* elf_alloc_and_read(quib* file, uint64_t alloc_size, uint64_t read_size) {
  // A size limit of 0 means the file size is unknown, so the truncation check is skipped.
  uint64_t file_size = quib_io_size_limit(file);
  if (file_size != 0 && file_size < read_size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  if (alloc_size < read_size) alloc_size = read_size;
  // The buffer is at least read_size bytes, and at least one byte, so a zero-size request still
  // returns a non-null buffer.
  void* buffer = quib_pool_alloc(file, alloc_size ? alloc_size : 1);
  if (!buffer) return nullptr;
  if (quib_io_read(buffer, read_size, file) != static_cast<int64_t>(read_size)) {
    // A short read releases the buffer and returns null.
    quib_pool_release(file, buffer);
    return nullptr;
  }
  return buffer;
}

elf_iphdr* elf_segment_of_section(quib* file, const quib_section* section) {
  elf_file_data* d = elf_data(file);
  if (!d || !d->output || !d->phdrs) return nullptr;
  uint32_t i = 0;
  // Plan records and phdrs share order, because idx was assigned sequentially, so the i-th
  // record's header is phdrs[i]. The count is also bounded by e_phnum.
  for (const elf_segment_plan* m = d->output->segment_plan; m && i < d->ehdr.e_phnum; m = m->next, i++)
    for (uint32_t k = m->count; k-- > 0;)
      if (m->sections[k] == section) return &d->phdrs[i];
  return nullptr;
}

bool elf_is_debuginfo_file(quib* file) {
  if (!file || !file->target || file->target->flavour != QUIB_FLAVOUR_ELF || !elf_data(file)) return false;
  elf_file_data* d = elf_data(file);
  for (uint32_t i = 0; i < d->shdr_count; i++) {
    const elf_ishdr* h = d->shdrs[i];
    // Any allocated section with file contents other than a note means the file is not debug-only.
    // A file with no such section, including an empty one, counts as debug info.
    if (h && (h->sh_flags & SHF_ALLOC) && h->sh_type != SHT_NOTE && h->sh_type != SHT_NOBITS) return false;
  }
  return true;
}

// ---- the vector's header-size and section-write slots ----

int32_t elf_header_size(quib* file, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  int64_t size = bed->class_table->header_size;
  // A relocatable output has no program headers, so only the ELF header is counted.
  if (link && link->output_kind == QUIB_OUTPUT_RELOCATABLE) return static_cast<int32_t>(size);
  elf_output_data* out = elf_data(file)->output;
  if (!out) return static_cast<int32_t>(size);
  // The reserved size is stored in phdr_size, so assign_load_positions later allocates the same
  // number of header slots.
  if (out->phdr_size == -1) {
    uint64_t planned = 0;
    for (elf_segment_plan* m = out->segment_plan; m; m = m->next) ++planned;
    out->phdr_size = planned ? static_cast<int64_t>(planned * bed->class_table->phdr_size)
                             : static_cast<int64_t>(get_program_header_size(file, link));
  }
  return static_cast<int32_t>(size + out->phdr_size);
}

bool elf_store_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count) {
  // Writing the first contents triggers the layout, so offsets exist before any bytes go out.
  if (!file->output_begun && !elf_compute_file_layout(file, nullptr)) return false;
  if (count == 0) return true;
  elf_ishdr* hdr = &elf_section_data(section)->own_hdr;
  // A section with a file offset is written straight to the file.
  if (hdr->sh_offset != ELF_NO_OFFSET) return _quib_generic_write_section_contents(file, section, data, offset, count);
  // Built in memory: the bytes go into the section's buffer, which the final
  // link allocated and the writer takes over once the section is complete.
  const char* name = section->name;
  // CTF writes are ignored because its contents are taken from the section later.
  if (strcmp(name, ".ctf") == 0 || (strncmp(name, ".ctf.", 5) == 0)) return true;  // its contents come later
  // Checked without overflow: an offset of 0x10 with a count of 0x20 fails on a 0x28-byte section,
  // since only 0x18 bytes remain.
  if (offset > hdr->sh_size || count > hdr->sh_size - offset)
    return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB:%pA: error: attempting to write over the end of the section",
                      file, section);
  if (!section->contents)
    return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB:%pA: error: attempting to write section into an empty buffer",
                      file, section);
  memcpy(section->contents + offset, data, count);
  return true;
}
