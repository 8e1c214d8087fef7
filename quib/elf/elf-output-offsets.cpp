// Small ELF operations of relocating and writing: values of relocations against
// local symbols, output offsets in rewritten sections, synthetic "@plt"
// symbols, the final-write check of the OS/ABI byte, access to a file's
// program headers, and the generic defaults of four back-end hooks.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"
#include "quib/link/stabs.h"

namespace {

// The program-header accessors accept only ELF files that already have format data.
bool is_elf(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format_data;
}

// The output address of a section's start; a section with no output section contributes only its
// output_offset.
uint64_t output_base(const quib_section* section) {
  const quib_section* os = section->output_section;
  return (os ? os->vma : 0) + section->output_offset;
}

// The features only a GNU or FreeBSD OS/ABI can express, in the order the
// final-write check names them.
struct osabi_feature {
  uint32_t use;
  const char* message;
};
// The final-write check reports the first entry whose bit is set, so the order here decides which
// message a file that uses several features gets.
constexpr osabi_feature osabi_features[] = {
    {ELF_OSABI_USES_MBIND, "GNU_MBIND section is supported only by GNU and FreeBSD targets"},
    {ELF_OSABI_USES_IFUNC, "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets"},
    {ELF_OSABI_USES_UNIQUE, "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets"},
    {ELF_OSABI_USES_RETAIN, "GNU_RETAIN section is supported only by GNU and FreeBSD targets"},
};

}  // namespace

// Returns the output address of a local symbol: its section's output base plus st_value. For a
// section symbol in a merged section, the addend is rewritten instead, so that value + addend
// lands on the entry's new place.
uint64_t elf_local_sym_reloc_value(quib* output, const elf_isym* symbol, quib_section** section, elf_irela* rela) {
  quib_section* sec = *section;
  uint64_t value = output_base(sec) + symbol->st_value;
  quib_merge_section_info* record = _quib_merge_record_of(sec);
  if (record && (sec->flags & QUIB_SEC_MERGE) && elf_st_type(symbol->st_info) == STT_SECTION) {
    // The addend picks the merged entry; it becomes relative to where that entry went.
    uint64_t merged = _quib_merged_section_offset(output, section, record, symbol->st_value + rela->r_addend);
    quib_section* now = *section;
    // When the entry now lives in another section and the original is excluded, the kept section
    // is recorded on the original.
    if (now != sec && (sec->flags & QUIB_SEC_EXCLUDE))
      quib_section_set_extra(sec, &quib_section_extra::kept_section, now);
    // Worked example: base 0x1000, st_value 0 and addend 0x10 give value 0x1000. If the entry now
    // sits at offset 4 of a section based at 0x2000, the addend becomes 0x2004 - 0x1000 = 0x1004.
    rela->r_addend = static_cast<int64_t>(merged - value + output_base(now));
  }
  return value;
}

// Gives an offset within *section rather than an address. *section may be changed to the section
// that now holds the merged entry.
uint64_t elf_merged_sym_value(quib* output, const elf_isym* symbol, quib_section** section, uint64_t addend) {
  quib_merge_section_info* record = _quib_merge_record_of(*section);
  if (!record) return symbol->st_value + addend;
  return _quib_merged_section_offset(output, section, record, symbol->st_value + addend);
}

// True when output offsets equal input offsets. Stabs, eh_frame, sframe and reverse-copied
// sections are translated by elf_section_output_offset.
bool elf_section_offsets_kept(const quib_section* section) {
  switch (section->sec_info_type) {
    case QUIB_SEC_INFO_STABS:
    case QUIB_SEC_INFO_EH_FRAME:
    case QUIB_SEC_INFO_SFRAME:
      return false;
    default:
      return !(section->flags & QUIB_SEC_ELF_REVERSE_COPY);
  }
}

uint64_t elf_section_output_offset(quib* output, quib_link_context* link, quib_section* section, uint64_t offset) {
  if (elf_section_offsets_kept(section)) return offset;
  switch (section->sec_info_type) {
    case QUIB_SEC_INFO_STABS:
      return _quib_stabs_adjust_offset(
          section, section->format_data ? quib_section_extra_of(section).merge_info.stab : nullptr, offset);
    case QUIB_SEC_INFO_EH_FRAME:
      return static_cast<uint64_t>(elf_eh_frame_output_offset(output, link, section, offset));
    case QUIB_SEC_INFO_SFRAME:
      return static_cast<uint64_t>(elf_sframe_output_offset(output, link, section, offset));
    default:
      break;
  }
  // A reversed copy.
  uint64_t address_bytes = static_cast<uint64_t>(quib_file_bits_per_address(output)) / 8;
  uint32_t opb = quib_file_octets_per_byte(output, section);
  return (section->size - address_bytes) / opb - offset;
}

// Makes one synthetic "name@plt" symbol for each PLT relocation the back end can place, with its
// value relative to .plt. It returns the count, 0 when nothing applies, or -1 on failure. The
// symbols and their names share the single block returned in *result.
int64_t elf_make_plt_symbols(quib* file, int64_t, quib_symbol**, int64_t dynamic_count, quib_symbol** dynamic_symbols,
                             quib_symbol** result) {
  *result = nullptr;
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (!(file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) || dynamic_count <= 0 || !bed || !bed->plt_symbol_value) return 0;
  const char* rel_name = bed->plt_reloc_section_name  ? bed->plt_reloc_section_name
                         : bed->flags.plt_relocs_rela ? ".rela.plt"
                                                      : ".rel.plt";
  quib_section* relplt = quib_section_by_name(file, rel_name);
  quib_section* plt = quib_section_by_name(file, ".plt");
  if (!relplt || !plt || !elf_section_data(relplt)) return 0;
  const elf_ishdr* hdr = &elf_section_data(relplt)->own_hdr;
  elf_file_data* d = elf_data(file);
  // The relocation section must be linked to the dynamic symbol table and hold REL or RELA entries
  // of a nonzero size.
  if (hdr->sh_link != d->dynsym_index || (hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA) || hdr->sh_entsize == 0)
    return 0;
  const elf_class_table* ct = bed->class_table;
  if (!ct->read_relocs || !ct->read_relocs(file, relplt, dynamic_symbols, true)) return -1;

  uint64_t count = hdr->sh_size / hdr->sh_entsize;
  uint64_t step = ct->relocs_per_entry ? ct->relocs_per_entry : 1;
  // First pass: room for count symbols, then each name plus "@plt" and its NUL. An addend adds
  // "+0x" and at most 8 hex digits, because it is printed masked to 32 bits.
  uint64_t size = count * sizeof(quib_symbol);
  for (uint64_t i = 0; i < count; i += step) {
    const quib_reloc* r = &relplt->relocs[i];
    const quib_symbol* s = r->symbol_slot ? *r->symbol_slot : nullptr;
    size += (s && s->name ? strlen(s->name) : 0) + sizeof "@plt";
    if (r->addend != 0) size += sizeof "+0x" - 1 + 8;
  }
  auto* block = static_cast<uint8_t*>(quib_heap_alloc(size ? size : 1));
  if (!block) return -1;
  auto* made = reinterpret_cast<quib_symbol*>(block);
  char* names = reinterpret_cast<char*>(block + count * sizeof(quib_symbol));
  char* names_end = reinterpret_cast<char*>(block + size);

  int64_t n = 0;
  for (uint64_t i = 0; i < count; i += step) {
    const quib_reloc* r = &relplt->relocs[i];
    uint64_t address = bed->plt_symbol_value(i, plt, r);
    // An all-ones address from the back end means the entry has no PLT slot, and no symbol is made
    // for it.
    if (address == ~uint64_t{0}) continue;
    const quib_symbol* s = r->symbol_slot ? *r->symbol_slot : nullptr;
    quib_symbol* sym = &made[n++];
    if (s)
      *sym = *s;
    else
      *sym = quib_symbol{};
    // The copied symbol keeps its local flag if it has one; otherwise it becomes global. In either
    // case it is marked synthetic and moved into .plt.
    if (!(sym->flags & QUIB_SYM_LOCAL)) sym->flags |= QUIB_SYM_GLOBAL;
    sym->flags |= QUIB_SYM_SYNTHETIC;
    sym->section = plt;
    sym->value = address - plt->vma;
    sym->udata.p = nullptr;
    sym->name = names;
    int written = r->addend != 0
                      ? snprintf(names, static_cast<size_t>(names_end - names), "%s+0x%" PRIx64 "@plt",
                                 s && s->name ? s->name : "", static_cast<uint64_t>(r->addend) & 0xffffffffu)
                      : snprintf(names, static_cast<size_t>(names_end - names), "%s@plt", s && s->name ? s->name : "");
    if (written < 0) written = 0;
    // Moves past the name and its NUL; the snprintf bound keeps the names within the block.
    names += written + 1;
  }
  *result = made;
  return n;
}

// Fills in the OS/ABI byte before writing. A zero byte takes the back end's value. If GNU-only
// features are used and the byte is still zero, it becomes GNU. GNU (3) and FreeBSD (9) pass, and
// any other value fails.
bool elf_final_write_checks(quib* output) {
  elf_file_data* d = elf_data(output);
  const elf_backend_hooks* bed = elf_backend_of(output);
  uint8_t& osabi = d->ehdr.e_ident[EI_OSABI];
  if (osabi == 0) osabi = bed->osabi;
  uint32_t uses = d->osabi_feature_uses;
  if (!uses) return true;
  if (osabi == 0) {
    osabi = 3;  // ELFOSABI_GNU
    return true;
  }
  if (osabi == 3 || osabi == 9) return true;
  // One failure, one message: it names the first feature used, since the
  // remedy (a GNU or FreeBSD OS/ABI) is the same for every one of them.
  for (const osabi_feature& f : osabi_features)
    if (uses & f.use) return _quib_fail(QUIB_ERR_SORRY, f.message);
  return true;
}

// The number of bytes a buffer must have to receive elf_get_phdrs.
int64_t elf_phdr_array_bound(quib* file) {
  if (!is_elf(file)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return -1;
  }
  return static_cast<int64_t>(uint64_t{elf_data(file)->ehdr.e_phnum} * sizeof(elf_iphdr));
}

int64_t elf_get_phdrs(quib* file, void* buffer) {
  if (!is_elf(file)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return -1;
  }
  elf_file_data* d = elf_data(file);
  uint32_t n = d->ehdr.e_phnum;
  // Copies only when the headers are loaded, but returns e_phnum either way.
  if (n && d->phdrs) memcpy(buffer, d->phdrs, uint64_t{n} * sizeof(elf_iphdr));
  return n;
}

// The default class of every relocation is 0.
uint32_t elf_reloc_class_normal(quib_link_context*, quib_section*, const elf_irela*) { return 0; }

bool elf_type_is_function(uint32_t type) { return type == STT_FUNC || type == STT_GNU_IFUNC; }

// Returns the size of a function symbol in section, or 1 when its size is unknown, and writes its
// offset to *code_offset. It returns 0, leaving *code_offset untouched, for symbols that are not
// code or that belong to another section.
uint64_t elf_probe_function_symbol(quib_symbol* symbol, quib_section* section, uint64_t* code_offset) {
  constexpr uint32_t not_code =
      QUIB_SYM_SECTION_SYM | QUIB_SYM_FILE | QUIB_SYM_OBJECT | QUIB_SYM_THREAD_LOCAL | QUIB_SYM_RELC | QUIB_SYM_SRELC;
  if ((symbol->flags & not_code) || symbol->section != section) return 0;
  bool synthetic = symbol->flags & QUIB_SYM_SYNTHETIC;
  const elf_isym* isym = elf_symbol_fields(symbol);
  uint64_t size = synthetic || !isym ? 0 : isym->st_size;
  // A hidden local label of no type marks a position, not a function.
  if (size == 0 && isym && !synthetic && (symbol->flags & QUIB_SYM_LOCAL) && elf_st_type(isym->st_info) == STT_NOTYPE &&
      elf_st_visibility(isym->st_other) == STV_HIDDEN)
    return 0;
  *code_offset = symbol->value;
  return size ? size : 1;
}
