// Turning the section headers of an ELF input into sections and per-file
// records: string tables and section names, the per-type conversion with its
// on-demand dependencies, the special-section table, and section groups with
// their signatures and consistency check.
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-read.h"
#include "support/chars.h"

namespace {

// Short names for the ELF section flags, used only to spell the flag column of the tables below.
constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR, T = SHF_TLS, E = SHF_EXCLUDE;

// Each row gives a name prefix, its length, a suffix rule, the expected section type and the
// expected flags; a null prefix ends the run. The rule, as elf_match_special_section reads it: 0
// needs the whole name to equal the prefix, -2 also accepts the prefix followed by '.', -1 accepts
// any name that starts with the prefix, and a positive value is the length of a suffix stored
// right after the prefix in the same string.
constexpr elf_special_section special_b[] = {{".bss", 4, -2, SHT_NOBITS, A | W}, {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_c[] = {
    {".comment", 8, 0, SHT_PROGBITS, 0}, {".ctf", 4, 0, SHT_PROGBITS, 0}, {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_d[] = {{".data", 5, -2, SHT_PROGBITS, A | W},
                                             {".data1", 6, 0, SHT_PROGBITS, A | W},
                                             {".debug", 6, 0, SHT_PROGBITS, 0},
                                             {".debug_line", 11, 0, SHT_PROGBITS, 0},
                                             {".debug_info", 11, 0, SHT_PROGBITS, 0},
                                             {".debug_abbrev", 13, 0, SHT_PROGBITS, 0},
                                             {".debug_aranges", 14, 0, SHT_PROGBITS, 0},
                                             {".dynamic", 8, 0, SHT_DYNAMIC, A},
                                             {".dynstr", 7, 0, SHT_STRTAB, A},
                                             {".dynsym", 7, 0, SHT_DYNSYM, A},
                                             {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_f[] = {
    {".fini", 5, 0, SHT_PROGBITS, A | X}, {".fini_array", 11, -2, SHT_FINI_ARRAY, A | W}, {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_g[] = {{".gnu.linkonce.b", 15, -2, SHT_NOBITS, A | W},
                                             {".gnu.linkonce.n", 15, -2, SHT_NOBITS, A | W},
                                             {".gnu.linkonce.p", 15, -2, SHT_PROGBITS, A | W},
                                             {".gnu.lto_", 9, -1, SHT_PROGBITS, E},
                                             {".got", 4, 0, SHT_PROGBITS, A | W},
                                             {".gnu.version", 12, 0, SHT_GNU_VERSYM, 0},
                                             {".gnu.version_d", 14, 0, SHT_GNU_VERDEF, 0},
                                             {".gnu.version_r", 14, 0, SHT_GNU_VERNEED, 0},
                                             {".gnu.liblist", 12, 0, SHT_GNU_LIBLIST, A},
                                             {".gnu.conflict", 13, 0, SHT_RELA, A},
                                             {".gnu.hash", 9, 0, SHT_GNU_HASH, A},
                                             {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_h[] = {{".hash", 5, 0, SHT_HASH, A}, {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_i[] = {{".init", 5, 0, SHT_PROGBITS, A | X},
                                             {".init_array", 11, -2, SHT_INIT_ARRAY, A | W},
                                             {".interp", 7, 0, SHT_PROGBITS, 0},
                                             {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_l[] = {{".line", 5, 0, SHT_PROGBITS, 0}, {nullptr, 0, 0, 0, 0}};
// ".note.GNU-stack" must come before ".note": the -1 rule of ".note" would otherwise claim it
// first.
constexpr elf_special_section special_n[] = {{".noinit", 7, -2, SHT_NOBITS, A | W},
                                             {".note.GNU-stack", 15, 0, SHT_PROGBITS, 0},
                                             {".note", 5, -1, SHT_NOTE, 0},
                                             {nullptr, 0, 0, 0, 0}};
// ".persistent.bss" must come before ".persistent", whose -2 rule also matches ".persistent.bss"
// through the following '.'.
constexpr elf_special_section special_p[] = {{".persistent.bss", 15, 0, SHT_NOBITS, A | W},
                                             {".persistent", 11, -2, SHT_PROGBITS, A | W},
                                             {".preinit_array", 14, -2, SHT_PREINIT_ARRAY, A | W},
                                             {".plt", 4, 0, SHT_PROGBITS, A | X},
                                             {nullptr, 0, 0, 0, 0}};
// ".rela" must come before ".rel": with rule -1, ".rel" matches any name starting ".rel", so
// ".rela.text" in a file that does not use RELA would otherwise take the SHT_REL row.
constexpr elf_special_section special_r[] = {{".rodata", 7, -2, SHT_PROGBITS, A}, {".rodata1", 8, 0, SHT_PROGBITS, A},
                                             {".relr.dyn", 9, 0, SHT_RELR, A},    {".rela", 5, -1, SHT_RELA, 0},
                                             {".rel", 4, -1, SHT_REL, 0},         {nullptr, 0, 0, 0, 0}};
// The ".stabstr" row uses a positive rule: the name must start with ".stab" and end with the 3
// bytes "str" that follow the 5-byte prefix, so both ".stabstr" and ".stab.indexstr" match it.
constexpr elf_special_section special_s[] = {{".shstrtab", 9, 0, SHT_STRTAB, 0},
                                             {".strtab", 7, 0, SHT_STRTAB, 0},
                                             {".symtab", 7, 0, SHT_SYMTAB, 0},
                                             {".stabstr", 5, 3, SHT_STRTAB, 0},
                                             {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_t[] = {{".text", 5, -2, SHT_PROGBITS, A | X},
                                             {".tbss", 5, -2, SHT_NOBITS, A | W | T},
                                             {".tdata", 6, -2, SHT_PROGBITS, A | W | T},
                                             {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_z[] = {{".zdebug_line", 12, 0, SHT_PROGBITS, 0},
                                             {".zdebug_info", 12, 0, SHT_PROGBITS, 0},
                                             {".zdebug_abbrev", 14, 0, SHT_PROGBITS, 0},
                                             {".zdebug_aranges", 15, 0, SHT_PROGBITS, 0},
                                             {nullptr, 0, 0, 0, 0}};

// By the second character of the name, 'b' to 'z'.
constexpr const elf_special_section* special_by_letter[25] = {
    special_b, special_c, special_d, nullptr,   special_f, special_g, special_h, special_i, nullptr,
    nullptr,   special_l, nullptr,   special_n, nullptr,   special_p, nullptr,   special_r, special_s,
    special_t, nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   special_z};

// True for executables and dynamic objects. convert_reloc_section uses it to keep their allocated
// relocation sections as plain sections.
bool is_shared_or_exec(const quib* file) { return (file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) != 0; }

// Copies a header into a per-file slot and points the index's entry at it.
void record_header(elf_file_data* d, uint32_t index, elf_ishdr* slot) {
  *slot = *d->shdrs[index];
  // From now on, every lookup through shdrs[index] reaches the per-file slot. The slot therefore
  // holds the only live copy of this header, and later edits must go through it.
  d->shdrs[index] = slot;
}

// Clears the loop marker of a header on every exit of its conversion.
struct being_read_guard {
  // Points into the file's section_being_read array, at the entry of the header being converted.
  uint8_t* marker;
  // Runs on every return path of elf_make_section_for_shdr, including early failures, so a failed
  // conversion can be retried later and is not reported as a loop.
  ~being_read_guard() { *marker = 0; }
};

// Makes a generic section from whatever shdrs[index] points at now. After record_header that is
// the per-file slot, not the original header.
bool make_plain(quib* file, uint32_t index, const char* name) {
  return elf_make_section_from_header(file, elf_data(file)->shdrs[index], name, index);
}

// Registers a symbol table or dynamic symbol table in the file record and sets the has-symbols
// flag. The dynamic table always gets a section. The static one gets a section only when it is
// allocated in a dynamic file. Its extended-index table is converted when one links to it.
bool convert_symbol_table(quib* file, elf_file_data* d, uint32_t index, const char* name, bool dynamic) {
  elf_ishdr* hdr = d->shdrs[index];
  uint32_t& recorded = dynamic ? d->dynsym_index : d->symtab_index;
  // The table was already registered by an earlier request, for example one made on behalf of a
  // relocation section, so there is nothing more to do.
  if (recorded == index) return true;
  const elf_class_table* ct = elf_backend_of(file)->class_table;
  // Entries must have the symbol size of the file's class. A different size fails the conversion.
  if (hdr->sh_entsize != ct->sym_size) return false;
  // sh_info is the count of local symbols. An empty table is accepted and its count reset: size 0
  // with entsize 24 gives 0 entries, which is less than an sh_info of 3, so sh_info becomes 0. A
  // non-empty table with too few entries fails.
  if (hdr->sh_size / hdr->sh_entsize < hdr->sh_info) {
    // More locals than entries.
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
    return true;
  }
  // A second table of the same kind is reported and left out, but the conversion still succeeds.
  if (recorded != 0) {
    if (dynamic)
      _quib_report("%pB: warning: multiple dynamic symbol tables detected - ignoring the table in section %u", file,
                   index);
    else
      _quib_report("%pB: warning: multiple symbol tables detected - ignoring the table in section %u", file, index);
    return true;
  }
  recorded = index;
  record_header(d, index, dynamic ? &d->dynsym_hdr : &d->symtab_hdr);
  file->flags |= QUIB_F_HAS_SYMS;
  if (dynamic) return elf_make_section_from_header(file, d->shdrs[index], name, index);
  // A failed section build fails the conversion only when one is attempted, that is, for an
  // allocated table in a dynamic file.
  if ((d->symtab_hdr.sh_flags & SHF_ALLOC) && (file->flags & QUIB_F_DYNAMIC) &&
      !elf_make_section_from_header(file, d->shdrs[index], name, index))
    return false;
  // The table's extended section indexes.
  if (!d->shndx_headers) return true;
  // A table already converted and linked to this index satisfies the dependency.
  for (elf_shndx_table* t = d->shndx_tables; t; t = t->next)
    if (t->hdr.sh_link == index) return true;
  // The search runs first over the headers after this one, then over those before it. The first
  // SHT_SYMTAB_SHNDX linked here is converted and its result returned.
  for (uint32_t i = index + 1; i < d->shdr_count; i++)
    if (d->shdrs[i]->sh_type == SHT_SYMTAB_SHNDX && d->shdrs[i]->sh_link == index)
      return elf_make_section_for_shdr(file, i);
  for (uint32_t i = 1; i < index; i++)
    if (d->shdrs[i]->sh_type == SHT_SYMTAB_SHNDX && d->shdrs[i]->sh_link == index)
      return elf_make_section_for_shdr(file, i);
  return true;
}

// Decides what a string table is by its users: the section-name table, the string table of the
// static or dynamic symbol table, or a plain section when nothing claims it.
bool convert_string_table(quib* file, elf_file_data* d, uint32_t index, const char* name) {
  elf_ishdr* hdr = d->shdrs[index];
  if (hdr->section) return true;
  // The section-name table is only recorded and never gets a section of its own.
  if (index == d->ehdr.e_shstrndx) {
    record_header(d, index, &d->shstrtab_hdr);
    return true;
  }
  // A static string table is only recorded. A dynamic one is recorded and also gets a section.
  auto as_string_table_of = [&](bool dynamic) {
    if (!dynamic) {
      record_header(d, index, &d->strtab_hdr);
      return true;
    }
    record_header(d, index, &d->dynstr_hdr);
    return elf_make_section_from_header(file, d->shdrs[index], name, index);
  };
  if (d->symtab_index && d->symtab_hdr.sh_link == index) return as_string_table_of(false);
  if (d->dynsym_index && d->dynsym_hdr.sh_link == index) return as_string_table_of(true);
  // When both symbol tables are already known, or the file has no other headers, nothing else can
  // claim the table, so it becomes plain without a scan.
  if ((d->symtab_index && d->dynsym_index) || d->shdr_count <= 1) return make_plain(file, index, name);
  // Each header that links to this one is converted first, since it may be a symbol table not
  // registered yet. After each conversion the recorded indexes are checked again. A self-link
  // fails, and so does a chain that leads back here, because this index is still marked as being
  // read.
  for (uint32_t i = 1; i < d->shdr_count; i++) {
    if (d->shdrs[i]->sh_link != index) continue;
    if (i == index) return false;
    if (!elf_make_section_for_shdr(file, i)) return false;
    if (d->symtab_index == i) return as_string_table_of(false);
    if (d->dynsym_index == i) return as_string_table_of(true);
  }
  return make_plain(file, index, name);
}

// Whether converting the symbol table at index again would only find it
// recorded: every relocation section of a file names the same table.
bool symbol_table_converted(const elf_file_data* d, uint32_t index, uint32_t type) {
  uint32_t recorded = type == SHT_DYNSYM ? d->dynsym_index : d->symtab_index;
  // A table whose conversion is still running does not count as converted. The caller then asks
  // for it again, which trips the loop check and fails.
  return recorded != 0 && recorded == index && !d->section_being_read[index];
}

// Attaches ordinary relocations to their target section's record and counts them there. Relocation
// sections that do not qualify become plain sections.
bool convert_reloc_section(quib* file, elf_file_data* d, uint32_t index, const char* name) {
  elf_ishdr* hdr = d->shdrs[index];
  const elf_backend_hooks* bed = elf_backend_of(file);
  const elf_class_table* ct = bed->class_table;
  // The expected entry size depends on the type: the class's REL or RELA entry size, or one
  // address word for RELR (8 bytes when arch_size is 64).
  uint64_t want = hdr->sh_type == SHT_REL    ? ct->rel_size
                  : hdr->sh_type == SHT_RELA ? ct->rela_size
                                             : ct->arch_size / 8u;
  if (hdr->sh_entsize != want) return false;
  // An out-of-range link is reported but not fatal. The section is kept as plain data.
  if (hdr->sh_link >= d->shdr_count) {
    _quib_report("%pB: invalid link %u for reloc section %s (index %u)", file, hdr->sh_link, name, index);
    return make_plain(file, index, name);
  }
  uint32_t linked_type = d->shdrs[hdr->sh_link]->sh_type;
  // The linked symbol table is converted first, so the checks below can compare against a
  // registered symtab_index.
  if ((linked_type == SHT_SYMTAB || linked_type == SHT_DYNSYM) &&
      !symbol_table_converted(d, hdr->sh_link, linked_type) && !elf_make_section_for_shdr(file, hdr->sh_link))
    return false;
  // Ordinary relocations are not allocated in an executable or dynamic object, are not compressed,
  // are not RELR, link to the file's registered static symbol table, and name in sh_info an
  // in-range section other than 0 that is not itself a REL or RELA section.
  bool ordinary = !(is_shared_or_exec(file) && (hdr->sh_flags & SHF_ALLOC)) && !(hdr->sh_flags & SHF_COMPRESSED) &&
                  hdr->sh_type != SHT_RELR && hdr->sh_link != 0 && hdr->sh_link == d->symtab_index &&
                  hdr->sh_info != 0 && hdr->sh_info < d->shdr_count && d->shdrs[hdr->sh_info]->sh_type != SHT_REL &&
                  d->shdrs[hdr->sh_info]->sh_type != SHT_RELA;
  if (!ordinary) return make_plain(file, index, name);
  uint32_t target_index = hdr->sh_info;
  if (!elf_make_section_for_shdr(file, target_index)) return false;
  quib_section* target = d->shdrs[target_index]->section;
  // A target that converts without gaining a section, such as an SHT_NULL header, leaves nothing
  // to attach relocations to.
  if (!target) return false;
  elf_section_info* info = elf_section_data(target);
  elf_reloc_data& slot = hdr->sh_type == SHT_RELA ? info->rela : info->rel;
  // The target already holds relocations of this kind. The extra set goes to the backend's
  // secondary-relocation hook, and if the hook declines it is reported and dropped. Either way
  // this header gets no section.
  if (slot.hdr) {
    if (bed->secondary_relocs_init(file, hdr, name, index))
      elf_section_extra_for(target)->secondary_relocs_present = 1;
    else
      _quib_report("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", file, name,
                   target);
    return true;
  }
  // The header's record lives as long as the file: the target refers to it, not to a copy.
  slot.hdr = hdr;
  // The count accumulates over REL and RELA. For example, sh_size 48 and entsize 24 with 1
  // relocation per entry adds 2.
  target->reloc_count += static_cast<uint32_t>(hdr->sh_size / hdr->sh_entsize * ct->relocs_per_entry);
  target->flags |= QUIB_SEC_RELOC;
  // Only the file position is kept here. The relocation entries are read later from rel_filepos.
  target->relocs = nullptr;
  target->rel_filepos = static_cast<int64_t>(hdr->sh_offset);
  // An empty RELA section does not switch the target to RELA.
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) target->uses_rela = 1;
  file->flags |= QUIB_F_HAS_RELOCS;
  return true;
}

// A section of type SHT_SECONDARY_RELOC: extra RELA entries for the section
// named by sh_info, read beside its ordinary relocations.
bool convert_secondary_relocs(quib* file, elf_file_data* d, uint32_t index, const char* name) {
  elf_ishdr* hdr = d->shdrs[index];
  // Entry sizes must match 32-bit REL or RELA entries, and sh_info must name another in-range
  // header. Anything else is kept as plain data.
  if ((hdr->sh_entsize != ELF32_REL_SIZE && hdr->sh_entsize != ELF32_RELA_SIZE) || hdr->sh_info == 0 ||
      hdr->sh_info >= d->shdr_count || hdr->sh_info == index)
    return make_plain(file, index, name);
  if (!elf_make_section_for_shdr(file, hdr->sh_info)) return false;
  quib_section* target = d->shdrs[hdr->sh_info]->section;
  // When the target converts without gaining a section, this header is kept as plain data instead.
  if (!target) return make_plain(file, index, name);
  if (elf_backend_of(file)->secondary_relocs_init(file, hdr, name, index)) {
    elf_section_extra_for(target)->secondary_relocs_present = 1;
    return true;
  }
  _quib_report("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", file, name, target);
  return make_plain(file, index, name);
}

// Handles section types this file does not know. The backend's hook gets the first chance.
// Otherwise the type's range decides between a plain section and failure.
bool convert_other(quib* file, elf_file_data* d, uint32_t index, const char* name) {
  elf_ishdr* hdr = d->shdrs[index];
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (bed->section_from_shdr(file, hdr, name, index)) return true;
  uint32_t type = hdr->sh_type;
  bool refuse;
  // User-range types are refused only when allocated. OS-range types are refused only when marked
  // OS-nonconforming. Processor-range types, and every other type that reaches here, are refused.
  if (type >= SHT_LOUSER)
    refuse = (hdr->sh_flags & SHF_ALLOC) != 0;
  else if (type >= SHT_LOOS && type < SHT_LOPROC)
    refuse = (hdr->sh_flags & SHF_OS_NONCONFORMING) != 0;
  else
    refuse = true;
  if (refuse) {
    _quib_report("%pB: unknown type [%#x] section `%s'", file, type, name);
    return false;
  }
  return make_plain(file, index, name);
}

}  // namespace

// ---- shared reading helpers ----

bool elf_read_at(quib* file, uint64_t offset, void* buffer, uint64_t count) {
  // Offsets above INT64_MAX cannot be handed to the signed seek, so they fail at once.
  if (offset > INT64_MAX || quib_io_seek(file, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
  // A zero-byte read still performs the seek, and that seek's result decides success.
  if (count == 0) return true;
  int64_t got = quib_io_read(buffer, count, file);
  if (got < 0 || static_cast<uint64_t>(got) != count) {
    // A short read becomes a truncation error unless the failure was a system-call error, which
    // keeps its own code.
    if (quib_error_code() != QUIB_ERR_SYSTEM_CALL) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  return true;
}

bool elf_bytes_past_end(quib* file, uint64_t offset, uint64_t count) {
  return elf_bytes_past_bound(quib_io_size_limit(file), offset, count);
}

// Reads count bytes at offset into a new buffer with an extra NUL after them. The caller owns the
// buffer and releases it with free, as read_group_members does.
uint8_t* elf_read_heap(quib* file, uint64_t offset, uint64_t count) {
  // Reads past the file's size limit are refused. So are counts of UINT64_MAX/2 or more, which
  // keeps count + 1 from wrapping.
  if (elf_bytes_past_end(file, offset, count) || count >= UINT64_MAX / 2) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  uint8_t* buffer = static_cast<uint8_t*>(quib_heap_alloc(count + 1));
  if (!buffer) return nullptr;
  if (!elf_read_at(file, offset, buffer, count)) {
    free(buffer);
    return nullptr;
  }
  buffer[count] = 0;
  return buffer;
}

// ---- string tables ----

uint8_t* elf_load_string_section(quib* file, uint32_t index) {
  elf_file_data* d = elf_data(file);
  // A missing record, table or index returns null without setting an error code.
  if (!d || !d->shdrs || index >= d->shdr_count) return nullptr;
  elf_ishdr* hdr = d->shdrs[index];
  // Loaded contents are cached on the header and returned on every later call.
  if (hdr->contents) return hdr->contents;
  uint64_t size = hdr->sh_size;
  uint8_t* buffer = nullptr;
  bool ok = false;
  // Sizes of 0, UINT64_MAX and UINT32_MAX are refused before any read. For UINT64_MAX, size + 1
  // would wrap.
  if (size != 0 && size != UINT64_MAX && size != UINT32_MAX) {
    uint64_t bound = quib_io_size_limit(file);
    // A limit of 0 skips the check. The test is written as offset > bound - size, so offset + size
    // cannot overflow.
    if (bound && (bound < size || hdr->sh_offset > bound - size)) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    } else {
      // The extra byte holds a NUL, so the last string ends even when the file's table does not.
      buffer = static_cast<uint8_t*>(quib_pool_alloc(file, size + 1));
      if (buffer && elf_read_at(file, hdr->sh_offset, buffer, size)) {
        buffer[size] = 0;
        ok = true;
      }
    }
  }
  if (!ok) {
    if (buffer) quib_pool_release(file, buffer);
    // On failure sh_size becomes 0, so later lookups fail at the size check without reading the
    // file again.
    hdr->sh_size = 0;
    hdr->contents = nullptr;
    return nullptr;
  }
  hdr->contents = buffer;
  return buffer;
}

// A string that cannot be had fails with a code of its own, so that the
// reader giving up on it says why (a table that would not load keeps its code).
static const char* no_string() {
  quib_set_error(QUIB_ERR_BAD_VALUE);
  return nullptr;
}

const char* elf_string_from_section(quib* file, uint32_t index, uint32_t offset) {
  elf_file_data* d = elf_data(file);
  if (!d || !d->shdrs || index >= d->shdr_count) return no_string();
  elf_ishdr* hdr = d->shdrs[index];
  // Loaded contents must end in a NUL, so any offset inside them gives a terminated string. A size
  // of 0 is refused for the same reason.
  if (hdr->contents) {
    if (hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != 0) return no_string();
  } else {
    // Only SHT_STRTAB and types at or above SHT_LOOS are loaded as strings. Other types are
    // reported.
    if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
      _quib_report("%pB: attempt to load strings from a non-string section (number %d)", file,
                   static_cast<int32_t>(index));
      return no_string();
    }
    // A failed load returns null and keeps the error code set during the load.
    if (!elf_load_string_section(file, index)) return nullptr;
  }
  // hdr->contents is valid here in both branches, because elf_load_string_section stores its
  // buffer on this same header.
  if (offset < hdr->sh_size) return reinterpret_cast<const char*>(hdr->contents) + offset;
  const char* name = "";
  // The name table's own name is given directly. Without this, a bad offset in the name table
  // would recurse into the same failing lookup to name it.
  if (index == d->ehdr.e_shstrndx && offset == hdr->sh_name) {
    name = ".shstrtab";
  } else if (hdr->sh_name != 0) {
    const char* own = elf_string_from_section(file, d->ehdr.e_shstrndx, hdr->sh_name);
    if (own) name = own;
  }
  _quib_report("%pB: invalid string offset %u >= %llu for section `%s'", file, offset,
               static_cast<unsigned long long>(hdr->sh_size), name);
  return no_string();
}

const char* elf_section_string(quib* file, uint32_t index, uint32_t offset) {
  // Offset 0 gives an empty name without touching the table, so unnamed headers work even when the
  // name table cannot be loaded.
  if (offset == 0) return "";
  return elf_string_from_section(file, index, offset);
}

// ---- special sections ----

const elf_special_section* elf_match_special_section(const char* name, const elf_special_section* run, bool uses_rela) {
  // Returns the first row of run that matches name, by the row rules given above the tables.
  // Examples: ".text" and ".text.hot" match ".text" (-2), ".rodata1" does not match ".rodata" (-2)
  // but matches its own row, and ".note.abi" matches ".note" (-1).
  size_t length = strlen(name);
  for (const elf_special_section* s = run; s->prefix; s++) {
    size_t prefix_length = static_cast<size_t>(s->prefix_length);
    if (length < prefix_length || strncmp(name, s->prefix, prefix_length) != 0) continue;
    if (s->suffix_length > 0) {
      size_t suffix_length = static_cast<size_t>(s->suffix_length);
      if (length >= prefix_length + suffix_length &&
          memcmp(name + length - suffix_length, s->prefix + prefix_length, suffix_length) == 0)
        return s;
      continue;
    }
    char next = name[prefix_length];
    // An exact match counts for every rule except a positive one, which is handled above.
    if (next == 0) return s;
    if (next == '.' && s->suffix_length < 0) return s;
    // Under rule -1 any following character is accepted. The exception is an SHT_REL row for a
    // section that uses RELA, so ".relx" skips ".rel" then, while ".rel.x" was already accepted by
    // the '.' test.
    if (s->suffix_length == -1 && !(uses_rela && s->sh_type == SHT_REL)) return s;
  }
  return nullptr;
}

const elf_special_section* elf_find_special_section(quib* file, quib_section* section) {
  const char* name = section->name;
  if (!name) return nullptr;
  const elf_backend_hooks* bed = elf_backend_of(file);
  // The backend's own table is searched first and wins over the built-in tables.
  if (bed && bed->special_sections) {
    if (const elf_special_section* s = elf_match_special_section(name, bed->special_sections, section->uses_rela))
      return s;
  }
  // Only names of the form ".b" through ".z" have a built-in run. ".text" picks entry 't' - 'b' =
  // 18, which is special_t. Letters without a run give null.
  if (name[0] != '.' || name[1] < 'b' || name[1] > 'z') return nullptr;
  const elf_special_section* run = special_by_letter[name[1] - 'b'];
  return run ? elf_match_special_section(name, run, section->uses_rela) : nullptr;
}

// ---- groups ----

namespace {

// A collectable group needs the flag word plus at least one member (8 bytes) and whole 4-byte
// entries. The SHT_GROUP case in elf_make_section_for_shdr accepts 4 bytes, so a flags-only group
// still gets a section but is never collected.
bool group_header_usable(const elf_ishdr* hdr) {
  return hdr->sh_type == SHT_GROUP && hdr->sh_size >= 8 && hdr->sh_entsize == 4 && hdr->sh_size % 4 == 0;
}

// Reads one group's member list into its header's contents.
bool read_group_members(quib* file, elf_file_data* d, uint32_t group_index) {
  elf_ishdr* hdr = d->shdrs[group_index];
  // One entry per 32-bit word. Here count is at least 2, because only headers passing
  // group_header_usable are read.
  uint64_t count = hdr->sh_size / 4;
  uint64_t bound = quib_io_size_limit(file);
  if (bound && (hdr->sh_size > bound || hdr->sh_offset > bound - hdr->sh_size)) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  uint8_t* raw = elf_read_heap(file, hdr->sh_offset, hdr->sh_size);
  if (!raw) return false;
  // Entry 0 holds the group's flag word and every later entry holds a member header, so the array
  // stands in for the raw words.
  auto* entries = static_cast<elf_group_entry*>(quib_pool_alloc(file, count * sizeof(elf_group_entry)));
  if (!entries) {
    free(raw);
    return false;
  }
  // The loop runs from the last word down to word 1. Words are read in the target's byte order.
  for (uint64_t i = count - 1; i >= 1; i--) {
    uint64_t word = file->target->header_get_u32(raw + i * 4);
    entries[i].member = nullptr;
    if (word < d->shdr_count) {
      elf_ishdr* member = d->shdrs[word];
      // Every in-range member header gets SHF_GROUP set, so converting it later routes it through
      // join_group. A member that is itself a group is still flagged, but is reported and left as
      // null.
      member->sh_flags |= SHF_GROUP;
      if (member->sh_type != SHT_GROUP) {
        entries[i].member = member;
        continue;
      }
    }
    _quib_report("%pB: invalid entry in SHT_GROUP section [%u]", file, group_index);
  }
  entries[0].flags = file->target->header_get_u32(raw);
  free(raw);
  // From here on, contents holds the entry array rather than file bytes. elf_group_entries reads
  // it back in that form.
  hdr->contents = static_cast<uint8_t*>(static_cast<void*>(entries));
  // For a COMDAT group, its section, made just before by collect_groups, becomes link-once.
  if ((entries[0].flags & GRP_COMDAT) && hdr->section) hdr->section->flags |= QUIB_SEC_LINK_ONCE;
  return true;
}

// Collects the file's groups on its first grouped section.
bool collect_groups(quib* file, elf_file_data* d) {
  // The first pass only counts usable headers, to size the pointer array.
  uint32_t count = 0;
  for (uint32_t i = 1; i < d->shdr_count; i++)
    if (group_header_usable(d->shdrs[i])) count++;
  if (count == 0) {
    // A group_count of -1 means the collection was done and found nothing. join_group only
    // collects when the count is 0.
    d->group_count = -1;
    return true;
  }
  d->group_headers = static_cast<elf_ishdr**>(quib_pool_zalloc(file, uint64_t{count} * sizeof(elf_ishdr*)));
  if (!d->group_headers) return false;
  // Marks the collection as under way, so that converting a group does not start it again.
  d->group_count = -1;
  uint32_t kept = 0;
  for (uint32_t i = 1; i < d->shdr_count; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    if (!group_header_usable(hdr)) continue;
    // Each group header is converted before its members are read, so read_group_members finds its
    // section when it applies the COMDAT flag.
    if (!elf_make_section_for_shdr(file, i)) return false;
    // A group whose members cannot be read is reported and skipped, but the other groups are still
    // collected.
    if (!read_group_members(file, d, i)) {
      _quib_report("%pB: invalid size field in group section header: %#llx", file,
                   static_cast<unsigned long long>(hdr->sh_size));
      quib_set_error(QUIB_ERR_BAD_VALUE);
      continue;
    }
    d->group_headers[kept++] = hdr;
  }
  if (kept == 0) {
    _quib_report("%pB: no valid group sections found", file);
    quib_set_error(QUIB_ERR_BAD_VALUE);
    d->group_count = -1;
    return true;
  }
  d->group_count = static_cast<int32_t>(kept);
  return true;
}

// Adds a section to the member ring of the group that lists its header. The ring is circular
// through group_next. The first member found in a group points at itself and takes the group's
// signature as its name. Later members are spliced in after an existing one and copy its name.
bool join_group(quib* file, elf_file_data* d, elf_ishdr* hdr, quib_section* section) {
  // Groups are collected on the first call. Later calls reuse the array, or skip it when the count
  // is -1.
  if (d->group_count == 0 && !collect_groups(file, d)) return false;
  if (d->group_count > 0) {
    uint32_t groups = static_cast<uint32_t>(d->group_count);
    // The search starts at the group that matched last time and wraps around. With 3 groups and a
    // start of 2, the order is 2, 0, 1.
    uint32_t start = d->group_search_start < groups ? d->group_search_start : 0;
    for (uint32_t step = 0; step < groups; step++) {
      uint32_t g = (start + step) % groups;
      elf_ishdr* group = d->group_headers[g];
      if (!group->contents) {
        _quib_report("%pB: group section '%pA' has no contents", file, group->section);
        // A group without contents is dropped from the array by shifting the later entries down,
        // and the call fails.
        for (uint32_t k = g; k + 1 < groups; k++) d->group_headers[k] = d->group_headers[k + 1];
        d->group_count--;
        quib_set_error(QUIB_ERR_BAD_VALUE);
        return false;
      }
      elf_group_entry* entries = elf_group_entries(group);
      uint64_t n = group->sh_size / 4;
      bool member = false;
      for (uint64_t j = 1; j < n && !member; j++) member = entries[j].member == hdr;
      if (!member) continue;
      quib_section* ring = nullptr;
      // A ring exists once any other member of this group has a section with group_next set.
      for (uint64_t j = 1; j < n && !ring; j++) {
        elf_ishdr* other = entries[j].member;
        if (other && other != hdr && other->section && elf_section_extra(other->section).group_next)
          ring = other->section;
      }
      if (ring) {
        elf_section_info_extra* ring_extra = elf_section_extra_for(ring);
        elf_section_info_extra* extra = elf_section_extra_for(section);
        extra->group_name.name = ring_extra->group_name.name;
        extra->group_next = ring_extra->group_next;
        // The new section is spliced in after ring's section, so the circle stays closed: ring →
        // section → ring's old next.
        ring_extra->group_next = section;
      } else {
        uint32_t link = group->sh_link;
        // The signature needs the group's link to be an in-range SHT_SYMTAB. sh_info is the index
        // of the signature symbol in the file's registered static symbol table.
        if (link >= d->shdr_count || d->shdrs[link]->sh_type != SHT_SYMTAB) return false;
        if (!elf_make_section_for_shdr(file, link)) return false;
        elf_isym signature;
        if (!d->symtab_index ||
            !quib_elf_get_elf_syms(file, &d->symtab_hdr, 1, group->sh_info, &signature, nullptr, nullptr))
          return false;
        elf_section_info_extra* extra = elf_section_extra_for(section);
        extra->group_name.name = elf_name_of_symbol(file, &d->symtab_hdr, &signature, nullptr);
        extra->group_next = section;
      }
      // The group's own section points at the newest member. elf_check_section_groups relies on
      // this to know that the group has members.
      if (group->section) elf_section_extra_for(group->section)->group_next = section;
      d->group_search_start = g;
      return true;
    }
  }
  // A section flagged as grouped but found in no group is reported, yet the call still succeeds.
  _quib_report("%pB: no group info for section '%pA'", file, section);
  return true;
}

}  // namespace

bool elf_section_in_group(quib*, const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  // A section belongs to a group when it is on a member ring.
  return info && elf_section_extra(info).group_next != nullptr;
}

const char* elf_section_group_name(quib*, const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  // The name is returned only after elf_check_section_groups has set group_section. Before that,
  // the result is null even for a ring member.
  return info && elf_section_extra(info).group_section ? elf_section_extra(info).group_name.name : nullptr;
}

// Run after all sections exist. It resolves link-order targets and ties each group member to its
// group's section, and it reports every inconsistency it finds rather than stopping at the first.
bool elf_check_section_groups(quib* file) {
  elf_file_data* d = elf_data(file);
  bool ok = true;
  for (quib_section* s = file->first_section; s; s = s->next) {
    elf_section_info* info = elf_section_data(s);
    const elf_ishdr& hdr = info->own_hdr;
    if ((hdr.sh_flags & SHF_LINK_ORDER) && hdr.sh_link != 0) {
      // A link-order section with an unresolvable link is reported. Its target is still stored, as
      // null.
      quib_section* target = hdr.sh_link < d->shdr_count ? elf_section_from_index(file, hdr.sh_link) : nullptr;
      if (!target) {
        _quib_report("%pB: sh_link [%d] in section `%pA' is incorrect", s->owner, static_cast<int32_t>(hdr.sh_link), s);
        ok = false;
      }
      elf_section_extra_for(s)->link_order_target = target;
      if (target) d->link_order_sections = 1;
    }
    // A group section that no member joined is reported.
    if (hdr.sh_type == SHT_GROUP && !elf_section_extra(info).group_next) {
      _quib_report("%pB: SHT_GROUP section [index %d] has no SHF_GROUP sections", file, info->own_index);
      ok = false;
    }
  }
  if (d->group_count > 0) {
    for (uint32_t g = 0; g < static_cast<uint32_t>(d->group_count); g++) {
      elf_ishdr* group = d->group_headers[g];
      if (!group || !group->section || !group->contents) {
        _quib_report("%pB: section group entry number %u is corrupt", file, g);
        ok = false;
        continue;
      }
      elf_group_entry* entries = elf_group_entries(group);
      uint64_t n = group->sh_size / 4;
      for (uint64_t j = 1; j < n; j++) {
        elf_ishdr* member = entries[j].member;
        if (!member) continue;
        // Members that have a section learn their group here. Members without one are accepted
        // only when they are REL or RELA, because relocations merged into their target never get a
        // section.
        if (member->section) {
          elf_section_extra_for(member->section)->group_section = group->section;
        } else if (member->sh_type != SHT_REL && member->sh_type != SHT_RELA) {
          const char* name = elf_string_from_section(file, d->ehdr.e_shstrndx, member->sh_name);
          _quib_report("%pB: unknown type [%#x] section `%s' in group [%pA]", file, member->sh_type, name ? name : "",
                       group->section);
          ok = false;
        }
      }
    }
  }
  return ok;
}

// ---- making sections ----

bool elf_make_section_from_header(quib* file, elf_ishdr* hdr, const char* name, uint32_t index) {
  // A header that already has a section is left as it is, so repeated requests are harmless.
  if (hdr->section) return true;
  quib_section* s = quib_section_add(file, name);
  if (!s) return false;
  elf_file_data* d = elf_data(file);
  const elf_backend_hooks* bed = elf_backend_of(file);
  // The header is tied to its section before anything else, so a second request made during the
  // steps below returns at once.
  hdr->section = s;
  elf_section_info* info = elf_section_data(s);
  // The section keeps its own copy of the header as it is at this moment. Later edits to the
  // file's header entry do not reach it.
  info->own_hdr = *hdr;
  info->own_index = static_cast<int32_t>(index);
  s->filepos = static_cast<int64_t>(hdr->sh_offset);

  uint32_t flags = 0;
  uint64_t shf = hdr->sh_flags;
  // NOBITS sections have no file contents. An allocated one is allocated but not loaded.
  if (hdr->sh_type == SHT_NOBITS) {
    if (shf & SHF_ALLOC) flags |= QUIB_SEC_ALLOC;
  } else {
    flags |= QUIB_SEC_HAS_CONTENTS;
    if (shf & SHF_ALLOC) flags |= QUIB_SEC_ALLOC | QUIB_SEC_LOAD;
  }
  if (hdr->sh_type == SHT_GROUP) flags |= QUIB_SEC_GROUP;
  if (!(shf & SHF_WRITE)) flags |= QUIB_SEC_READONLY;
  // Code takes priority over data, and a section is marked as data only when it is loaded.
  if (shf & SHF_EXECINSTR)
    flags |= QUIB_SEC_CODE;
  else if (flags & QUIB_SEC_LOAD)
    flags |= QUIB_SEC_DATA;
  if (shf & SHF_MERGE) {
    flags |= QUIB_SEC_MERGE;
    s->entry_size = static_cast<uint32_t>(hdr->sh_entsize);
  }
  if (shf & SHF_STRINGS) flags |= QUIB_SEC_STRINGS;
  if (shf & SHF_TLS) flags |= QUIB_SEC_THREAD_LOCAL;
  if (shf & SHF_EXCLUDE) flags |= QUIB_SEC_EXCLUDE;
  s->flags = flags;
  // Joining a group comes after the flags are stored. They are re-read afterwards so any flag set
  // on the section while joining is kept.
  if ((shf & SHF_GROUP) && !join_group(file, d, hdr, s)) return false;
  flags = s->flags;

  uint8_t osabi = d->ehdr.e_ident[EI_OSABI];
  // For the listed OS ABI values, uses of the retain and mbind flags are noted in the file record.
  if ((osabi == 3 || osabi == 9) && (shf & SHF_GNU_RETAIN)) d->osabi_feature_uses |= ELF_OSABI_USES_RETAIN;
  if ((osabi == 3 || osabi == 9 || osabi == 0) && (shf & SHF_GNU_MBIND)) d->osabi_feature_uses |= ELF_OSABI_USES_MBIND;

  bool octets = false;
  // Only non-allocated sections with dot names are classed by name. Debug names are treated as
  // octet-addressed debugging data, note-like names as octet-addressed only, and the older debug
  // formats as debugging only.
  if (!(flags & QUIB_SEC_ALLOC) && name[0] == '.') {
    if (str_starts_with(name, ".debug") || str_starts_with(name, ".gnu.debuglto_.debug_") ||
        str_starts_with(name, ".gnu.linkonce.wi.") || str_starts_with(name, ".zdebug")) {
      flags |= QUIB_SEC_DEBUGGING | QUIB_SEC_ELF_OCTETS;
      octets = true;
    } else if (str_starts_with(name, ".gnu.build.attributes") || str_starts_with(name, ".note.gnu")) {
      flags |= QUIB_SEC_ELF_OCTETS;
      octets = true;
    } else if (str_starts_with(name, ".line") || str_starts_with(name, ".stab") || strcmp(name, ".gdb_index") == 0) {
      flags |= QUIB_SEC_DEBUGGING;
    }
  }
  s->flags = flags;
  s->user_set_vma = 1;
  // Octet sections count addresses in single bytes. A result of 0 is taken as 1 so the division
  // cannot fail. For example, with 2 octets per byte, sh_addr 0x100 gives a vma of 0x80.
  uint32_t opb = octets ? 1 : quib_file_octets_per_byte(file, s);
  if (opb == 0) opb = 1;
  s->vma = s->lma = hdr->sh_addr / opb;
  if (!quib_section_set_size(s, hdr->sh_size)) return false;
  // x & -x keeps only the lowest set bit of the alignment. For 24 that gives 8, so the power is 3.
  // An alignment of 0 gives power 0.
  uint64_t align = hdr->sh_addralign & (~hdr->sh_addralign + 1);
  uint32_t power = 0;
  while (align > 1) {
    align >>= 1;
    power++;
  }
  // Powers above 62 are refused.
  if (power > 62) return false;
  s->align_power = power;
  // ".gnu.linkonce" names become link-once only when the section is not on a group ring.
  if (str_starts_with(name, ".gnu.linkonce") && !elf_section_extra(info).group_next) flags |= QUIB_SEC_LINK_ONCE;
  if (!quib_section_set_flags(s, flags)) return false;
  // The backend hook may refuse the section's flags, which fails the conversion.
  if (bed->section_flags_from_shdr && !bed->section_flags_from_shdr(hdr)) return false;
  d->merge_sections_listed = 1;
  // Merge sections are appended at the tail, so the list keeps header order.
  if (flags & QUIB_SEC_MERGE) {
    auto* link = static_cast<elf_section_link*>(quib_pool_alloc(file, sizeof(elf_section_link)));
    if (!link) return false;
    link->next = nullptr;
    link->section = s;
    if (d->last_merge_section)
      d->last_merge_section->next = link;
    else
      d->merge_sections = link;
    d->last_merge_section = link;
  }

  // Notes are parsed from a temporary copy of the contents, which is freed straight away.
  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    uint8_t* contents = nullptr;
    if (!quib_section_malloc_contents(file, s, &contents)) return false;
    elf_parse_notes(file, contents, hdr->sh_size, hdr->sh_offset, hdr->sh_addralign);
    free(contents);
  }

  if ((shf & SHF_ALLOC) && d->phdrs && d->ehdr.e_phnum) {
    uint32_t phnum = d->ehdr.e_phnum;
    bool all_paddr_zero = true;
    uint32_t loads = 0;
    for (uint32_t i = 0; i < phnum; i++) {
      if (d->phdrs[i].p_paddr != 0) all_paddr_zero = false;
      if (d->phdrs[i].p_type == PT_LOAD && d->phdrs[i].p_memsz != 0) loads++;
    }
    // When every physical address is zero and there is more than one non-empty LOAD segment, the
    // lma stays equal to the vma.
    if (!(all_paddr_zero && loads > 1)) {
      bool tls = (shf & SHF_TLS) != 0;
      for (uint32_t i = 0; i < phnum; i++) {
        const elf_iphdr& p = d->phdrs[i];
        if (p.p_type != (tls ? PT_TLS : PT_LOAD)) continue;
        // A section with contents must lie inside the segment's file image. The tests use
        // differences, so the sums cannot overflow. An empty section must start strictly inside
        // filesz.
        if (hdr->sh_type != SHT_NOBITS && !(hdr->sh_offset >= p.p_offset && hdr->sh_offset - p.p_offset <= p.p_filesz &&
                                            hdr->sh_size <= p.p_filesz - (hdr->sh_offset - p.p_offset) &&
                                            (hdr->sh_size != 0 || hdr->sh_offset - p.p_offset < p.p_filesz)))
          continue;
        if (!(hdr->sh_addr >= p.p_vaddr && hdr->sh_addr - p.p_vaddr <= p.p_memsz &&
              hdr->sh_size <= p.p_memsz - (hdr->sh_addr - p.p_vaddr)))
          continue;
        // Loaded sections are placed by file offset within the segment, others by address. For
        // example, with p_paddr 0x1000, p_offset 0x200 and sh_offset 0x280, the lma is 0x1080. The
        // first segment that fits wins.
        uint64_t lma =
            (flags & QUIB_SEC_LOAD) ? p.p_paddr + hdr->sh_offset - p.p_offset : p.p_paddr + hdr->sh_addr - p.p_vaddr;
        s->lma = lma / opb;
        break;
      }
    }
  }

  // Only sections that have contents and are both debugging and octet-addressed are considered,
  // which is exactly the debug-named group above.
  if ((flags & (QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING | QUIB_SEC_ELF_OCTETS)) ==
      (QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING | QUIB_SEC_ELF_OCTETS)) {
    int32_t header_size = 0;
    uint32_t align_power = 0, type = 0;
    uint64_t uncompressed = 0;
    bool compressed = quib_is_section_compressed_info(file, s, &header_size, &uncompressed, &align_power, &type);
    // In decompress mode a zstd-compressed section is always refused here, with its compress
    // status reset.
    if ((file->flags & QUIB_F_DECOMPRESS) && compressed) {
      if (type == QUIB_CMP_ZSTD) {
        _quib_report("%pB: section %s is compressed with zstd, but QUIB is not built with zstd support", file, name);
        s->compress_status = QUIB_CS_NONE;
        return false;
      }
      if (!quib_init_section_decompress_status(file, s)) {
        _quib_report("%pB: unable to decompress section %s", file, name);
        return false;
      }
      // For linker input, a ".z" name loses its 'z'. ".zdebug_info" (12 bytes) becomes
      // ".debug_info": the 12-byte buffer receives '.' plus the 11 bytes from "debug_info" through
      // its NUL.
      if (file->linker_input && name[1] == 'z') {
        size_t length = strlen(name);
        char* renamed = static_cast<char*>(quib_pool_alloc(file, length));
        if (!renamed) return false;
        renamed[0] = '.';
        memcpy(renamed + 1, name + 2, length - 1);
        quib_section_rename(s, renamed);
      }
    } else if ((file->flags & QUIB_F_COMPRESS) && s->size != 0 && header_size != -1 && uncompressed != 0) {
      uint32_t wanted = !(file->flags & QUIB_F_COMPRESS_GABI)  ? QUIB_CMP_ZLIB_ZDEBUG
                        : (file->flags & QUIB_F_COMPRESS_ZSTD) ? QUIB_CMP_ZSTD
                                                               : QUIB_CMP_ZLIB;
      if ((!compressed || type != wanted) && !quib_section_compress_for_read(file, s)) {
        _quib_report("%pB: unable to compress section %s", file, name);
        return false;
      }
    }
  }

  if (str_starts_with(name, ".gnu.lto_.lto.")) {
    uint8_t head[8];
    // Bit 0 of the fifth content byte sets the file's slim-LTO flag. If the contents cannot be
    // read, the flag is left unchanged.
    if (quib_section_get_contents(file, s, head, 0, 8)) file->lto_slim = head[4] & 1;
  }
  return true;
}

// Converts one header, by type, into the file's records and usually a section. Headers it depends
// on are converted on demand through recursive calls, and section_being_read stops cycles.
bool elf_make_section_for_shdr(quib* file, uint32_t index) {
  elf_file_data* d = elf_data(file);
  if (index >= d->shdr_count) return false;
  // Meeting a header that is still being converted means a dependency cycle. The cycle is reported
  // and this request fails.
  if (d->section_being_read[index]) {
    _quib_report("%pB: warning: loop in section dependencies detected", file);
    return false;
  }
  d->section_being_read[index] = 1;
  being_read_guard guard{&d->section_being_read[index]};

  elf_ishdr* hdr = d->shdrs[index];
  const char* name = elf_section_string(file, d->ehdr.e_shstrndx, hdr->sh_name);
  // A name that cannot be read fails the conversion, with the error code from the string lookup.
  if (!name) return false;
  const elf_backend_hooks* bed = elf_backend_of(file);

  switch (hdr->sh_type) {
    case SHT_NULL:
    case SHT_SHLIB:
      // These types produce no section, and the conversion succeeds.
      return true;
    case SHT_SYMTAB:
      return convert_symbol_table(file, d, index, name, false);
    case SHT_DYNSYM:
      return convert_symbol_table(file, d, index, name, true);
    case SHT_STRTAB:
      return convert_string_table(file, d, index, name);
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
      return convert_reloc_section(file, d, index, name);
    case SHT_DYNAMIC: {
      if (!make_plain(file, index, name)) return false;
      // The header is fetched again, because make_plain may have moved the entry.
      hdr = d->shdrs[index];
      if (hdr->sh_link < d->shdr_count) {
        elf_ishdr* linked = d->shdrs[hdr->sh_link];
        if (!linked) return false;
        // When the link does not name a string table, the dynamic symbol table's link is used
        // instead: the registered one, or else the first SHT_DYNSYM in the file. The section's own
        // header copy, taken in make_plain, keeps the original link.
        if (linked->sh_type != SHT_STRTAB) {
          if (d->dynsym_index) {
            hdr->sh_link = d->dynsym_hdr.sh_link;
          } else {
            for (uint32_t i = 1; i < d->shdr_count; i++)
              if (d->shdrs[i]->sh_type == SHT_DYNSYM) {
                hdr->sh_link = d->shdrs[i]->sh_link;
                break;
              }
          }
        }
        return true;
      }
      // An out-of-range link is accepted only for SPARC and only for these two values. Otherwise
      // the conversion fails after the section was made.
      return bed->machine_code == EM_SPARC && (hdr->sh_link == 0xff00 || hdr->sh_link == 0xff01);
    }
    case SHT_GROUP:
      if (hdr->sh_size < 4 || hdr->sh_entsize != 4 || hdr->sh_size % 4 != 0) return false;
      return make_plain(file, index, name);
    case SHT_SYMTAB_SHNDX: {
      // Each index gets at most one node. The node's copy becomes the header that shdrs points at,
      // and convert_symbol_table matches the node's copied link against the symbol table's index.
      for (elf_shndx_table* t = d->shndx_tables; t; t = t->next)
        if (t->index == index) return true;
      auto* node = static_cast<elf_shndx_table*>(quib_pool_alloc(file, sizeof(elf_shndx_table)));
      if (!node) return false;
      node->hdr = *hdr;
      node->index = index;
      node->next = d->shndx_tables;
      d->shndx_tables = node;
      d->shdrs[index] = &node->hdr;
      return true;
    }
    case SHT_GNU_VERDEF:
      // The header is always copied, but the index is recorded only when sh_info is non-zero.
      if (hdr->sh_info != 0) d->verdef_index = index;
      d->verdef_hdr = *hdr;
      return make_plain(file, index, name);
    case SHT_GNU_VERNEED:
      if (hdr->sh_info != 0) d->verneed_index = index;
      d->verneed_hdr = *hdr;
      return make_plain(file, index, name);
    case SHT_GNU_VERSYM:
      // Version-symbol tables must have 2-byte entries.
      if (hdr->sh_entsize != 2) return false;
      d->versym_index = index;
      d->versym_hdr = *hdr;
      return make_plain(file, index, name);
    case SHT_SECONDARY_RELOC:
      return convert_secondary_relocs(file, d, index, name);
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      return make_plain(file, index, name);
    default:
      // The generic attributes type, or the backend's own type, gets a section and then has its
      // attributes parsed.
      if (hdr->sh_type == SHT_GNU_ATTRIBUTES || hdr->sh_type == bed->attributes_section_type) {
        if (!make_plain(file, index, name)) return false;
        _quib_elf_parse_attributes(file, hdr);
        return true;
      }
      return convert_other(file, d, index, name);
  }
}
