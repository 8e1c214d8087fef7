// The .symtab and .strtab of an ELF file written without a link: the order of
// the output symbols (locals, then globals, one section symbol per section),
// their conversion into ELF symbols, and the tests the relocation writers and
// the ELF final link share with it.
#include <cstdlib>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/link/linker.h"

namespace {

// A null section counts as not common, so callers may pass a symbol's section without checking it
// first.
bool is_common(const quib_section* section) { return section && (section->flags & QUIB_SEC_COMMON); }

// Alignment for a common symbol whose ELF record gives none: the smallest power of two at or above
// the size, capped at 16. Sizes 0 and 1 give 1, size 5 gives 8, and size 40 gives 16.
uint64_t common_alignment(uint64_t size) {
  if (size >= 16) return 16;
  uint64_t a = 1;
  while (a < size) a <<= 1;
  return a;
}

bool ignored(quib* output, quib_symbol* symbol) { return elf_ignore_section_symbol(output, symbol); }

// Orders the output symbols in place; the local count goes to *locals.
bool order_symbols(quib* output, uint32_t* locals_out, uint32_t* total_out) {
  elf_output_data* out = elf_data(output)->output;
  // Slots cover the largest section index plus one, so sections numbered up to 4 give 5 slots; a
  // section with a negative index adds none.
  uint32_t slots = 0;
  for (quib_section* s = output->first_section; s; s = s->next)
    if (s->index >= 0 && static_cast<uint32_t>(s->index) + 1 > slots) slots = static_cast<uint32_t>(s->index) + 1;
  // One zeroed entry past the slots is added. A slot that is still null means no section symbol
  // has been chosen for that section yet.
  out->section_symbols =
      static_cast<quib_symbol**>(quib_pool_zalloc(output, (uint64_t{slots} + 1) * sizeof(quib_symbol*)));
  if (!out->section_symbols) return false;
  out->section_symbol_count = slots;
  quib_symbol** slot = out->section_symbols;

  quib_symbol** syms = output->symbols;
  uint32_t count = syms ? output->symbol_count : 0;
  // First pass: for each output section, pick an existing section symbol at value 0 that is kept
  // and not absolute. An input section's symbol is mapped to its output section, and a later match
  // for the same slot replaces an earlier one.
  for (uint32_t i = 0; i < count; i++) {
    quib_symbol* sym = syms[i];
    if (!(sym->flags & QUIB_SYM_SECTION_SYM) || sym->value != 0 || ignored(output, sym) ||
        quib_is_abs_section(sym->section))
      continue;
    quib_section* sec = sym->section;
    if (sec->owner != output) sec = sec->output_section;
    if (sec && sec->index >= 0 && static_cast<uint32_t>(sec->index) < slots) slot[sec->index] = sym;
  }

  // Counting runs before placing so that the first global index (the local count) is known. The
  // tests run in the same order as in the placing loop, so a symbol the back end calls global
  // counts as global before the ignore test is asked.
  uint32_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (elf_symbol_is_global_default(output, syms[i]))
      globals++;
    else if (!ignored(output, syms[i]))
      locals++;
  }
  // A section whose slot stayed empty adds its own section symbol, if it has one that is not
  // ignored.
  for (quib_section* s = output->first_section; s; s = s->next) {
    quib_symbol* sym = s->symbol;
    if (!sym || ignored(output, sym) || slot[s->index]) continue;
    if (elf_symbol_is_global_default(output, sym))
      globals++;
    else
      locals++;
  }

  uint32_t total = locals + globals;
  // Holds total plus one entries; the last one stays null.
  auto** ordered = static_cast<quib_symbol**>(quib_pool_zalloc(output, (uint64_t{total} + 1) * sizeof(quib_symbol*)));
  if (!ordered) return false;
  uint32_t next_local = 0, next_global = 0;
  // Locals fill from 0 and globals from the local count. udata.i gets the position plus one, which
  // is the .symtab index once the null entry 0 is counted. With 3 locals, the second global lands
  // at 4 and gets udata.i 5.
  auto place = [&](quib_symbol* sym, bool global) {
    uint32_t at = global ? locals + next_global++ : next_local++;
    ordered[at] = sym;
    sym->udata.i = at + 1;
  };
  for (uint32_t i = 0; i < count; i++) {
    quib_symbol* sym = syms[i];
    if (elf_symbol_is_global_default(output, sym))
      place(sym, true);
    else if (!ignored(output, sym))
      place(sym, false);
  }
  for (quib_section* s = output->first_section; s; s = s->next) {
    quib_symbol* sym = s->symbol;
    if (!sym || ignored(output, sym) || slot[s->index]) continue;
    // The section's own symbol is recorded in section_symbols so that later lookups by section
    // index find it.
    slot[s->index] = sym;
    place(sym, elf_symbol_is_global_default(output, sym));
  }
  // The ordered array replaces the output's symbol list, so callers must read the order from
  // output->symbols after this.
  output->symbols = ordered;
  output->symbol_count = total;
  *locals_out = locals;
  *total_out = total;
  return true;
}

// The section index of a symbol in the absolute section that carries an ELF index.
uint32_t absolute_symbol_index(quib* output, quib_symbol* sym, const elf_isym* isym) {
  elf_file_data* d = elf_data(output);
  // Placeholder indexes become the header indexes of the tables this output writes. The
  // extended-index placeholder passes through unchanged when there is no such table.
  uint32_t shndx = isym->st_shndx;
  switch (shndx) {
    case SHN_PLACEHOLDER_SYMTAB:
      return d->symtab_index;
    case SHN_PLACEHOLDER_DYNSYM:
      return d->dynsym_index;
    case SHN_PLACEHOLDER_STRTAB:
      return d->output->strtab_index;
    case SHN_PLACEHOLDER_SHSTRTAB:
      return d->output->shstrtab_index;
    case SHN_PLACEHOLDER_SYMTAB_SHNDX:
      return d->shndx_tables ? d->shndx_tables->index : shndx;
    default:
      break;
  }
  // Processor and OS range values go to the back end's hook when it has one; otherwise they pass
  // through unchanged.
  if (shndx >= SHN_LOPROC && shndx <= SHN_HIOS) {
    const elf_backend_hooks* bed = elf_backend_of(output);
    return bed->special_shndx_of_symbol ? bed->special_shndx_of_symbol(output, sym) : shndx;
  }
  // Any other reserved value besides ABS and COMMON draws a report. Every remaining case,
  // SHN_COMMON included, yields SHN_ABS.
  if (shndx > SHN_HIOS && shndx < SHN_HIRESERVE && shndx != SHN_ABS && shndx != SHN_COMMON)
    _quib_report("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.", output, shndx);
  return SHN_ABS;
}

}  // namespace

const elf_isym* elf_symbol_fields(const quib_symbol* symbol) {
  // The cast to elf_symbol depends on the owner being an ELF file with format data. A synthetic
  // symbol has no ELF record behind it.
  if (!symbol || (symbol->flags & QUIB_SYM_SYNTHETIC)) return nullptr;
  const quib* owner = symbol->owner;
  if (!owner || !owner->target || owner->target->flavour != QUIB_FLAVOUR_ELF || !owner->format_data) return nullptr;
  return &static_cast<const elf_symbol*>(symbol)->internal;
}

bool elf_symbol_is_global_default(quib* output, quib_symbol* symbol) {
  // A back-end hook decides alone when present. Otherwise a global, weak or unique flag, or an
  // undefined or common section, makes the symbol global.
  const elf_backend_hooks* bed = elf_backend_of(output);
  if (bed && bed->symbol_is_global) return bed->symbol_is_global(output, symbol);
  return (symbol->flags & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_UNIQUE)) ||
         (symbol->section && (quib_is_und_section(symbol->section) || is_common(symbol->section)));
}

bool elf_ignore_section_symbol(quib* output, quib_symbol* symbol) {
  // Only section symbols are ever ignored. An unused one, or one without a section, is ignored. So
  // is an absolute one with a nonzero ELF index. The rest are kept if their section belongs to the
  // output, starts its output section, or is absolute.
  if (!symbol || !(symbol->flags & QUIB_SYM_SECTION_SYM)) return false;
  if (!(symbol->flags & QUIB_SYM_SECTION_SYM_USED) || !symbol->section) return true;
  quib_section* sec = symbol->section;
  const elf_isym* isym = elf_symbol_fields(symbol);
  if (isym && isym->st_shndx != 0 && quib_is_abs_section(sec)) return true;
  return !(sec->owner == output ||
           (sec->output_section && sec->output_section->owner == output && sec->output_offset == 0) ||
           quib_is_abs_section(sec));
}

bool elf_build_symtab(quib* output, elf_strtab** strtab_out, bool relocatable) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  elf_file_data* d = elf_data(output);
  *strtab_out = nullptr;

  uint32_t locals, count;
  // Ordering must come first. It rewrites output->symbols and sets the udata indexes that the
  // relocation writers read.
  if (!order_symbols(output, &locals, &count)) return false;

  elf_strtab* strtab = elf_strtab_create();
  if (!strtab) return false;
  // Entry 0 is the null symbol; both vectors start zeroed and the loop fills from index 1.
  uint64_t entries = uint64_t{count} + 1;
  std::vector<elf_isym> syms(entries);
  std::vector<int64_t> names(entries, 0);
  bool named_sections = elf_backend_section_symbols_named(bed, output);

  for (uint32_t i = 0; i < count; i++) {
    quib_symbol* sym = output->symbols[i];
    elf_isym& e = syms[i + 1];
    const elf_isym* isym = elf_symbol_fields(sym);
    // A local section symbol is named only when the back end asks for it. Symbols with empty names
    // get no string.
    bool local_section_symbol = (sym->flags & (QUIB_SYM_SECTION_SYM | QUIB_SYM_GLOBAL)) == QUIB_SYM_SECTION_SYM;
    if ((!local_section_symbol || named_sections) && sym->name && *sym->name) {
      names[i + 1] = elf_strtab_add(strtab, sym->name, false);
      // A result of -1 from the string table means failure; the table is freed before returning.
      if (names[i + 1] == -1) {
        elf_strtab_free(strtab);
        return false;
      }
    }

    quib_section* sec = sym->section;
    // For a common symbol that is not a section symbol, value holds its size and st_value holds
    // its alignment. The alignment comes from the ELF record when nonzero, else it is derived: a
    // 12-byte common gets 16.
    if (!(sym->flags & QUIB_SYM_SECTION_SYM) && is_common(sec)) {
      e.st_size = sym->value;
      e.st_value = isym && isym->st_value ? isym->st_value : common_alignment(sym->value);
      e.st_shndx = elf_shndx_of_section(output, sec);
    } else {
      // Otherwise the value is moved into the output section. A symbol at 8 in a section placed at
      // 0x20 of an output section with vma 0x1000 gets 0x1028, or 0x28 when the output is
      // relocatable.
      uint64_t value = sym->value;
      if (sec && sec->output_section) {
        value += sec->output_offset;
        sec = sec->output_section;
      }
      if (!relocatable && sec) value += sec->vma;
      e.st_value = value;
      e.st_size = isym ? isym->st_size : 0;
      // An absolute symbol with an ELF index keeps a reserved or placeholder index, resolved by
      // absolute_symbol_index.
      if (sec && quib_is_abs_section(sec) && isym && isym->st_shndx != 0) {
        e.st_shndx = absolute_symbol_index(output, sym, isym);
      } else {
        uint32_t shndx = sec ? elf_shndx_of_section(output, sec) : SHN_BAD;
        // When the section has no index, a section of the same name in the output is tried before
        // failing.
        if (shndx == SHN_BAD && sec) {
          if (quib_section* same = quib_section_by_name(output, sec->name)) shndx = elf_shndx_of_section(output, same);
        }
        if (shndx == SHN_BAD) {
          elf_strtab_free(strtab);
          return _quib_fail(QUIB_ERR_INVALID_OPERATION,
                            "unable to find equivalent output section for symbol '%s' from section '%s'",
                            sym->name ? sym->name : "<Local sym>", sec ? sec->name : "(null)");
        }
        e.st_shndx = shndx;
      }
    }

    uint32_t flags = sym->flags;
    uint8_t type;
    // The first matching flag wins, in this order. A thread-local section then forces STT_TLS. The
    // back-end hook gets a copy of the ELF record, so it cannot alter the symbol's own record.
    if (flags & QUIB_SYM_THREAD_LOCAL)
      type = STT_TLS;
    else if (flags & QUIB_SYM_IFUNC)
      type = STT_GNU_IFUNC;
    else if (flags & QUIB_SYM_FUNCTION)
      type = STT_FUNC;
    else if (flags & QUIB_SYM_OBJECT)
      type = STT_OBJECT;
    else if (flags & QUIB_SYM_RELC)
      type = STT_RELC;
    else if (flags & QUIB_SYM_SRELC)
      type = STT_SRELC;
    else
      type = STT_NOTYPE;
    if (sym->section && (sym->section->flags & QUIB_SEC_THREAD_LOCAL)) type = STT_TLS;
    if (isym) {
      elf_isym copy = *isym;
      type = static_cast<uint8_t>(elf_backend_symbol_output_type(bed, &copy, type));
    }

    // Section symbols keep their own binding. Common symbols are global, typed STT_COMMON or
    // STT_OBJECT by the output's conversion flags or else the symbol's own flag, unless TLS.
    // Undefined symbols are weak or global, and file symbols are local.
    if (flags & QUIB_SYM_SECTION_SYM) {
      e.st_info = elf_st_info(flags & QUIB_SYM_GLOBAL ? STB_GLOBAL : STB_LOCAL, STT_SECTION);
    } else if (is_common(sym->section)) {
      if (type != STT_TLS) {
        if (output->flags & QUIB_F_CONVERT_COMMON)
          type = output->flags & QUIB_F_STT_COMMON ? STT_COMMON : STT_OBJECT;
        else
          type = flags & QUIB_SYM_ELF_COMMON ? STT_COMMON : STT_OBJECT;
      }
      e.st_info = elf_st_info(STB_GLOBAL, type);
    } else if (sym->section && quib_is_und_section(sym->section)) {
      e.st_info = elf_st_info(flags & QUIB_SYM_WEAK ? STB_WEAK : STB_GLOBAL, type);
    } else if (flags & QUIB_SYM_FILE) {
      e.st_info = elf_st_info(STB_LOCAL, STT_FILE);
    } else {
      uint8_t bind;
      // LOCAL outranks UNIQUE, WEAK and GLOBAL; with no binding flag at all the symbol is local.
      if (flags & QUIB_SYM_LOCAL)
        bind = STB_LOCAL;
      else if (flags & QUIB_SYM_UNIQUE)
        bind = STB_GNU_UNIQUE;
      else if (flags & QUIB_SYM_WEAK)
        bind = STB_WEAK;
      else if (flags & QUIB_SYM_GLOBAL)
        bind = STB_GLOBAL;
      else
        bind = STB_LOCAL;
      e.st_info = elf_st_info(bind, type);
    }
    // st_other and the target mark come only from an ELF record; other symbols keep zero.
    if (isym) {
      e.st_other = isym->st_other;
      e.target_mark = isym->target_mark;
    }
  }

  uint64_t size = entries * ct->sym_size;
  uint8_t* contents = static_cast<uint8_t*>(quib_pool_zalloc(output, size));
  uint8_t* shndx_contents = nullptr;
  elf_shndx_table* shndx = d->shndx_tables;
  // The extended-index buffer is made only when that table's header already has a name. If that
  // buffer fails, the whole step takes the no-memory path.
  if (contents && shndx && shndx->hdr.sh_name != 0) {
    shndx_contents = static_cast<uint8_t*>(quib_pool_zalloc(output, entries * 4));
    if (!shndx_contents) contents = nullptr;
  }
  if (!contents) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    elf_strtab_free(strtab);
    return false;
  }

  // String offsets are fixed only after finalizing, so names are resolved here. A name slot of 0
  // means no string and gives st_name 0.
  elf_strtab_finalize(strtab);
  for (uint64_t i = 0; i < entries; i++) {
    elf_isym& e = syms[i];
    e.st_name = names[i] > 0 ? static_cast<uint32_t>(elf_strtab_offset(strtab, names[i])) : 0;
    // The class table's writer packs each entry, and its extended index when a buffer exists, into
    // the pool buffers.
    ct->symbol_out(output, &e, contents + i * ct->sym_size, shndx_contents ? shndx_contents + i * 4 : nullptr);
  }

  elf_ishdr* symtab = &d->symtab_hdr;
  symtab->sh_type = SHT_SYMTAB;
  symtab->sh_entsize = ct->sym_size;
  symtab->sh_size = size;
  // One past the last local, counting the null entry: 3 locals give sh_info 4.
  symtab->sh_info = locals + 1;
  // Comes from the class's file alignment: a log2 of 3 gives 8.
  symtab->sh_addralign = uint64_t{1} << ct->file_align_log2;
  symtab->contents = contents;

  elf_ishdr* strhdr = &d->strtab_hdr;
  strhdr->sh_type = SHT_STRTAB;
  strhdr->sh_size = elf_strtab_size(strtab);
  strhdr->sh_flags = bed->strtab_flags;
  strhdr->sh_addr = 0;
  strhdr->sh_entsize = 0;
  strhdr->sh_link = 0;
  strhdr->sh_info = 0;
  strhdr->sh_addralign = 1;

  if (shndx_contents) {
    shndx->hdr.contents = shndx_contents;
    shndx->hdr.sh_type = SHT_SYMTAB_SHNDX;
    shndx->hdr.sh_size = entries * 4;
    shndx->hdr.sh_addralign = 4;
    shndx->hdr.sh_entsize = 4;
  }
  *strtab_out = strtab;
  return true;
}

// Compacts the array in place. It keeps global symbols that the link table has as defined or
// weakly defined, and not defined by the linker or a script. A null is written after the kept
// ones, so the array needs room at index count. Without a link table nothing is kept.
int64_t elf_keep_import_library_symbols(quib* output, quib_link_context* link, quib_symbol** symbols, int64_t count) {
  int64_t kept = 0;
  for (int64_t i = 0; i < count; i++) {
    quib_symbol* sym = symbols[i];
    if (!elf_symbol_is_global_default(output, sym) || !link->link_table) continue;
    quib_link_sym* h = quib_link_table_lookup(link->link_table, sym->name, false, false, false);
    if (!h || (h->state != QUIB_LINK_DEFINED && h->state != QUIB_LINK_DEFWEAK) || h->linker_defined ||
        h->script_defined)
      continue;
    symbols[kept++] = sym;
  }
  symbols[kept] = nullptr;
  return kept;
}
