// The reading operations every ELF vector puts in its slots: the size bounds
// and fillers of the symbol, dynamic-symbol, relocation and dynamic-relocation
// pointer arrays, the private-data printer, new symbols, symbol information,
// the local-label test, the architecture setter and the release of cached data.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"

namespace {

// Cap on how many pointers a size bound accepts; eight times it is 2^31 - 8, so every bound
// computed from it fits easily in the int64_t result.
constexpr uint64_t max_pointers = 0xfffffff;

// The check of a byte count against the file's size bound (files being read only).
bool fits_file(quib* file, uint64_t bytes) {
  // Files being written have no size limit to respect, so only files opened for reading consult
  // the I/O size limit.
  if (file->direction == QUIB_DIR_WRITE || file->direction == QUIB_DIR_BOTH) return true;
  uint64_t bound = quib_io_size_limit(file);
  // A bound of 0 means no limit is known and anything passes; only a known bound smaller than
  // bytes fails, with a truncation error.
  if (bound && bytes > bound) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  return true;
}

// Bytes for the symbol pointer array: 8 per symbol record in the section. With sh_size 240 and
// 24-byte records n is 10 and the bound 80; an empty section still gets 8 bytes, room for one
// pointer.
int64_t symbol_bound_of(quib* file, const elf_ishdr& hdr) {
  uint64_t n = hdr.sh_size / elf_backend_of(file)->class_table->sym_size;
  if (n > max_pointers) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return -1;
  }
  if (n == 0) return 8;
  // The section's byte size, not the pointer bytes, is what must fit within the file.
  if (!fits_file(file, hdr.sh_size)) return -1;
  return static_cast<int64_t>(8 * n);
}

// The dynamic relocation sections: REL or RELA sections linked to .dynsym.
bool is_dynamic_reloc_section(const elf_file_data* d, const quib_section* s) {
  // The link and the dynamic symbol index are both compared as signed 32-bit values; compressed
  // sections are excluded even when linked.
  const elf_ishdr& h = elf_section_data(s)->own_hdr;
  return static_cast<int32_t>(h.sh_link) == static_cast<int32_t>(d->dynsym_index) &&
         (h.sh_type == SHT_REL || h.sh_type == SHT_RELA) && !(h.sh_flags & SHF_COMPRESSED);
}

}  // namespace

int64_t elf_symtab_size_bound(quib* file) { return symbol_bound_of(file, elf_data(file)->symtab_hdr); }

// Prefers the .dynsym section header; a file without one falls back to the symbol count taken from
// the dynamic tags, and with neither the operation is invalid.
int64_t elf_dynsym_size_bound(quib* file) {
  elf_file_data* d = elf_data(file);
  if (d->dynsym_index) return symbol_bound_of(file, d->dynsym_hdr);
  if (d->dt_symbol_count) {
    if (d->dt_symbol_count > max_pointers) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return -1;
    }
    // The count is already capped at max_pointers, so the product cannot overflow; 8 bytes per
    // symbol stands in for the table's size in the file.
    if (!fits_file(file, d->dt_symbol_count * 8)) return -1;
    return static_cast<int64_t>(8 * d->dt_symbol_count);
  }
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}

// read_symbols with false reads the regular table; the count is stored on the file only on
// success, and a negative result passes through unchanged.
int64_t elf_list_symbols(quib* file, quib_symbol** array) {
  int64_t n = elf_backend_of(file)->class_table->read_symbols(file, array, false);
  if (n >= 0) file->symbol_count = static_cast<uint32_t>(n);
  return n;
}

int64_t elf_list_dynamic_symbols(quib* file, quib_symbol** array) {
  int64_t n = elf_backend_of(file)->class_table->read_symbols(file, array, true);
  if (n >= 0) file->dynamic_symbol_count = static_cast<uint32_t>(n);
  return n;
}

// For read files with a known limit, the REL and RELA section sizes are summed; the a + b < a test
// catches the sum wrapping before it is checked against the file.
int64_t elf_reloc_size_bound(quib* file, quib_section* section) {
  elf_section_info* info = elf_section_data(section);
  if ((section->flags & QUIB_SEC_RELOC) && file->direction == QUIB_DIR_READ && quib_io_size_limit(file)) {
    uint64_t a = info->rel.hdr ? info->rel.hdr->sh_size : 0;
    uint64_t b = info->rela.hdr ? info->rela.hdr->sh_size : 0;
    if (a + b < a || !fits_file(file, a + b)) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return -1;
    }
  }
  // The cap keeps reloc_count + 1 within max_pointers. The result has one slot more than the count
  // for the null terminator: 3 relocs give 32 bytes.
  if (section->reloc_count > 0xffffffe) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return -1;
  }
  return 8 * (static_cast<int64_t>(section->reloc_count) + 1);
}

// read_relocs fills section->relocs; the array gets one pointer per reloc and a null terminator.
// It therefore needs elf_reloc_size_bound bytes. A section left without relocs yields just the
// terminator and 0.
int64_t elf_list_relocs(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols) {
  if (!elf_backend_of(file)->class_table->read_relocs(file, section, symbols, false)) return -1;
  uint32_t n = section->relocs ? section->reloc_count : 0;
  for (uint32_t i = 0; i < n; i++) array[i] = &section->relocs[i];
  array[n] = nullptr;
  return n;
}

// count starts at 1 for the terminator and adds sh_size / sh_entsize per dynamic reloc section. A
// section with entsize 0 adds bytes but no entries. The file check runs only when some entry was
// counted.
int64_t elf_dynreloc_size_bound(quib* file) {
  elf_file_data* d = elf_data(file);
  if (!d->dynsym_index) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  uint64_t count = 1, total = 0;
  for (quib_section* s = file->first_section; s; s = s->next) {
    if (!is_dynamic_reloc_section(d, s)) continue;
    const elf_ishdr& h = elf_section_data(s)->own_hdr;
    // Catches the running byte total wrapping before it is added to.
    if (total + h.sh_size < total) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return -1;
    }
    total += h.sh_size;
    if (h.sh_entsize) count += h.sh_size / h.sh_entsize;
    if (count > max_pointers) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return -1;
    }
  }
  if (count > 1 && !fits_file(file, total)) return -1;
  return static_cast<int64_t>(8 * count);
}

// Concatenates the relocs of every dynamic reloc section into one null-terminated array. The
// per-section count uses the same sh_size / sh_entsize as elf_dynreloc_size_bound, so the bound
// covers it.
int64_t elf_list_dynamic_relocs(quib* file, quib_reloc** array, quib_symbol** symbols) {
  elf_file_data* d = elf_data(file);
  if (!d->dynsym_index) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  const elf_class_table* ct = elf_backend_of(file)->class_table;
  int64_t total = 0;
  for (quib_section* s = file->first_section; s; s = s->next) {
    if (!is_dynamic_reloc_section(d, s)) continue;
    // true asks read_relocs for the dynamic form, resolved against the dynamic symbols.
    if (!ct->read_relocs(file, s, symbols, true)) return -1;
    const elf_ishdr& h = elf_section_data(s)->own_hdr;
    if (!h.sh_entsize || !s->relocs) continue;
    uint64_t n = h.sh_size / h.sh_entsize;
    for (uint64_t i = 0; i < n; i++) array[total++] = &s->relocs[i];
  }
  array[total] = nullptr;
  return total;
}

namespace {

struct dynamic_tag {
  uint64_t tag;
  const char* name;
  bool string;  // the value is an offset into the dynamic string table
};

// The generic tags printed by name; 31 and 34 have none here.
constexpr dynamic_tag dynamic_tags[] = {
    {1, "NEEDED", true},
    {2, "PLTRELSZ", false},
    {3, "PLTGOT", false},
    {4, "HASH", false},
    {5, "STRTAB", false},
    {6, "SYMTAB", false},
    {7, "RELA", false},
    {8, "RELASZ", false},
    {9, "RELAENT", false},
    {10, "STRSZ", false},
    {11, "SYMENT", false},
    {12, "INIT", false},
    {13, "FINI", false},
    {14, "SONAME", true},
    {15, "RPATH", true},
    {16, "SYMBOLIC", false},
    {17, "REL", false},
    {18, "RELSZ", false},
    {19, "RELENT", false},
    {20, "PLTREL", false},
    {21, "DEBUG", false},
    {22, "TEXTREL", false},
    {23, "JMPREL", false},
    {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},
    {26, "FINI_ARRAY", false},
    {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},
    {29, "RUNPATH", true},
    {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false},
    {33, "PREINIT_ARRAYSZ", false},
    {35, "RELRSZ", false},
    {36, "RELR", false},
    {37, "RELRENT", false},
    {0x6ffffdf8, "CHECKSUM", false},
    {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},
    {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},
    {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},
    {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "GNU_HASH", false},
    {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},
    {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},
    {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},
    {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false},
    {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},
    {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false},
    {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false},
    {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},
    {0x7fffffff, "FILTER", true},
};

// Linear search of the table; an unlisted tag gives nullptr.
const dynamic_tag* find_dynamic_tag(uint64_t tag) {
  for (const dynamic_tag& t : dynamic_tags)
    if (t.tag == tag) return &t;
  return nullptr;
}

void print_program_headers(quib* file, FILE* stream, const elf_file_data* d) {
  fprintf(stream, "\nProgram Header:\n");
  for (uint32_t i = 0; i < d->ehdr.e_phnum; i++) {
    const elf_iphdr& p = d->phdrs[i];
    const char* name = elf_segment_type_name(p.p_type);
    char buffer[20];
    if (!name) {
      // A type with no name is printed as its hexadecimal value instead.
      snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(p.p_type));
      name = buffer;
    }
    fprintf(stream, "%8s off    0x", name);
    quib_print_vma(file, stream, p.p_offset);
    fprintf(stream, " vaddr 0x");
    quib_print_vma(file, stream, p.p_vaddr);
    fprintf(stream, " paddr 0x");
    quib_print_vma(file, stream, p.p_paddr);
    uint32_t power = 0;
    while (power < 63 && (uint64_t{1} << power) < p.p_align) power++;
    fprintf(stream, " align 2**%u\n", power);
    fprintf(stream, "         filesz 0x");
    quib_print_vma(file, stream, p.p_filesz);
    fprintf(stream, " memsz 0x");
    quib_print_vma(file, stream, p.p_memsz);
    fprintf(stream, " flags %c%c%c", (p.p_flags & PF_R) ? 'r' : '-', (p.p_flags & PF_W) ? 'w' : '-',
            (p.p_flags & PF_X) ? 'x' : '-');
    // Flag bits above read, write and execute are printed as a hex remainder: p_flags 0x15 prints
    // r-x then 10.
    if (p.p_flags > 7) fprintf(stream, " %lx", static_cast<unsigned long>(p.p_flags & ~7u));
    fprintf(stream, "\n");
  }
}

// Reads the whole .dynamic contents into an allocated buffer, freed on every path. sh_link must
// name an existing section, the string table for string-valued tags.
bool print_dynamic_section(quib* file, FILE* stream, quib_section* dynamic) {
  fprintf(stream, "\nDynamic Section:\n");
  const elf_section_info* info = elf_section_data(dynamic);
  const elf_backend_hooks* bed = elf_backend_of(file);
  uint8_t* contents = nullptr;
  if (!info || !bed || !bed->class_table || !quib_section_full_contents(file, dynamic, &contents)) return false;
  uint32_t link = info->own_hdr.sh_link;
  if (link == 0 || link >= elf_data(file)->shdr_count) {
    free(contents);
    return false;
  }
  uint64_t entry_size = bed->class_table->dyn_size;
  // at advances only while a full entry remains, so size - at never underflows; a DT_NULL entry
  // (tag 0) ends the listing early.
  for (uint64_t at = 0; dynamic->size - at >= entry_size && contents; at += entry_size) {
    elf_idyn dyn;
    bed->class_table->dyn_in(file, contents + at, &dyn);
    if (dyn.d_tag == 0) break;
    const dynamic_tag* known = find_dynamic_tag(dyn.d_tag);
    const char* name = known ? known->name : nullptr;
    char buffer[24];
    // Names come from the generic table first, then the backend's hook, and otherwise the tag is
    // printed in hex.
    if (!name && bed->dynamic_tag_name) name = bed->dynamic_tag_name(dyn.d_tag);
    if (!name || !*name) {
      snprintf(buffer, sizeof buffer, "%#llx", static_cast<unsigned long long>(dyn.d_tag));
      name = buffer;
    }
    fprintf(stream, "  %-20s ", name);
    // String tags print text. A value of 0 prints an empty string. A value beyond 32 bits, or an
    // offset the string section cannot resolve, aborts the listing with false.
    if (known && known->string) {
      const char* string = dyn.d_val == 0 ? ""
                           : dyn.d_val > UINT32_MAX
                               ? nullptr
                               : elf_string_from_section(file, link, static_cast<uint32_t>(dyn.d_val));
      if (!string) {
        free(contents);
        return false;
      }
      fprintf(stream, "%s", string);
    } else {
      fprintf(stream, "0x");
      quib_print_vma(file, stream, dyn.d_val);
    }
    fprintf(stream, "\n");
  }
  free(contents);
  return true;
}

const char* or_corrupt(const char* name) { return name ? name : "<corrupt>"; }

bool print_versions(quib* file, FILE* stream, elf_file_data* d) {
  bool has_defs = d->verdef_index != 0, has_refs = d->verneed_index != 0;
  if (!has_defs && !has_refs) return true;
  // Version tables are loaded lazily here, without a base version, only when an index exists but
  // its list is still empty.
  if (((has_defs && !d->verdefs) || (has_refs && !d->verrefs)) && !elf_load_version_info(file, false)) return false;
  if (has_defs) {
    fprintf(stream, "\nVersion definitions:\n");
    for (const elf_iverdef* t = d->verdefs; t; t = t->next) {
      fprintf(stream, "%d 0x%2.2x 0x%8.8lx %s\n", t->vd_ndx, t->vd_flags, static_cast<unsigned long>(t->vd_hash),
              or_corrupt(t->node_name));
      // The first aux entry is the definition's own name, already printed as node_name; only the
      // rest are listed on a tab-indented line.
      if (t->aux && t->aux->next) {
        fprintf(stream, "\t");
        for (const elf_iverdaux* a = t->aux->next; a; a = a->next) fprintf(stream, "%s ", or_corrupt(a->name));
        fprintf(stream, "\n");
      }
    }
  }
  if (has_refs) {
    fprintf(stream, "\nVersion References:\n");
    for (const elf_iverneed* t = d->verrefs; t; t = t->next) {
      fprintf(stream, "  required from %s:\n", or_corrupt(t->file_name));
      for (const elf_ivernaux* a = t->aux; a; a = a->next)
        fprintf(stream, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash), a->vna_flags,
                a->vna_other, or_corrupt(a->name));
    }
  }
  return true;
}

}  // namespace

// Prints program headers, then .dynamic when it has contents, then versions; a failing part stops
// the output and returns false.
bool elf_print_headers_private(quib* file, FILE* stream) {
  elf_file_data* d = elf_data(file);
  if (!d) return false;
  if (d->phdrs && d->ehdr.e_phnum) print_program_headers(file, stream, d);
  quib_section* dynamic = quib_section_by_name(file, ".dynamic");
  if (dynamic && (dynamic->flags & QUIB_SEC_HAS_CONTENTS) && !print_dynamic_section(file, stream, dynamic))
    return false;
  return print_versions(file, stream, d);
}

quib_symbol* elf_new_symbol(quib* file) {
  // Zeroed allocation from the file's pool, so every field other than owner starts at zero.
  auto* symbol = static_cast<elf_symbol*>(quib_pool_zalloc(file, sizeof(elf_symbol)));
  if (!symbol) return nullptr;
  symbol->owner = file;
  return symbol;
}

void elf_symbol_info(quib* file, quib_symbol* symbol, quib_symbol_info* info) {
  _quib_generic_symbol_info(file, symbol, info);
}

// Local labels: names starting .L, .., or _.L_. Also an L plus a digit when the next byte is 1: L5
// followed by byte 1 is local, but L12 or L5 alone are not. The && chains stop at the terminating
// NUL, so short names are never read past their end.
bool elf_local_label_p(quib*, const char* name) {
  if (name[0] == '.' && name[1] == 'L') return true;
  if (name[0] == '.' && name[1] == '.') return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_') return true;
  if (name[0] == 'L' && name[1] >= '0' && name[1] <= '9') {
    for (const char* p = name + 2; *p; p++) {
      if (*p == 1 && p == name + 2) return true;
      if (*p < '0' || *p > '9') return false;
    }
    return false;
  }
  return false;
}

quib_line_record* _quib_elf_get_lineno(quib*, quib_symbol*) { quib_abort(__func__); }

bool _quib_elf_no_info_to_howto(quib*, quib_reloc*, elf_irela*) { quib_abort(__func__); }

// A backend fixed to one architecture rejects any other known one; an unknown architecture on
// either side passes through to the generic setter.
bool elf_set_machine(quib* file, int32_t arch, uint32_t machine) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (bed && bed->arch != QUIB_ARCH_UNKNOWN && arch != QUIB_ARCH_UNKNOWN && static_cast<int32_t>(bed->arch) != arch)
    return false;
  return quib_arch_set_by_number(file, arch, machine);
}

bool elf_release_cached_info(quib* file) {
  if ((file->format == QUIB_FORMAT_OBJECT || file->format == QUIB_FORMAT_CORE) && file->format_data) {
    elf_file_data* d = elf_data(file);
    elf_release_line_info(file);
    // The builder pointer is reset after freeing, so a second release does not free it again.
    if (d->output && d->output->shstrtab_builder) {
      elf_strtab_free(d->output->shstrtab_builder);
      d->output->shstrtab_builder = nullptr;
    }
  }
  return _quib_release_cached_info(file);
}

// Accepts every reloc without touching contents.
quib_reloc_status elf_vtable_reloc_noop(quib*, quib_reloc*, quib_symbol*, void*, quib_section*, quib*, char**) {
  return QUIB_RS_OK;
}

// ---- the generic ELF32 flavour ----

constinit const reloc_howto elf32_generic_howto = {
    .type = 0,
    .field_bytes = 0,
    .value_bits = 0,
    .right_shift = 0,
    .bit_position = 0,
    .overflow_kind = QUIB_OVF_NONE,
    .negated = 0,
    .pc_rel = 0,
    .addend_in_contents = 0,
    .subtract_offset = 0,
    .store_addend = 0,
    .addend_mask = 0,
    .field_mask = 0,
    .special_fn = nullptr,
    .name = "UNKNOWN",
};

// Every reloc gets the one howto named UNKNOWN, whose fields are all zero.
bool elf32_gen_set_howto(quib*, quib_reloc* reloc, elf_irela*) {
  reloc->howto = &elf32_generic_howto;
  return true;
}

bool elf32_gen_set_rel_howto(quib* file, quib_reloc* reloc, elf_irela* rela) {
  return elf32_gen_set_howto(file, reloc, rela);
}

namespace {

// Built as a constant expression so that elf32_generic_backend can be constinit;
// init_index_section is given the no-op link hook.
constexpr elf_backend_hooks generic_record() {
  elf_backend_hooks b = elf_backend_defaults();
  b.rela_to_howto = elf32_gen_set_howto;
  b.rel_to_howto = elf32_gen_set_rel_howto;
  elf_backend_reading_defaults(b);
  elf_backend_writing_defaults(b);
  b.init_index_section = _quib_noop_link_hook;
  return b;
}

}  // namespace

constinit const elf_backend_hooks elf32_generic_backend = generic_record();
