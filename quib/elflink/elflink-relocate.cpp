// Relocating input sections in the ELF final link: one pass per input file that
// writes its local symbols, reads each linked section's relocations once,
// diagnoses references into discarded sections, lets the back end apply the
// relocations, re-targets them for relocatable output and writes the contents;
// relocations asked for by the script; and the final re-indexing and sorting
// of output relocations once every symbol has its index.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elf-sframe.h"
#include "quib/elflink/elflink-complex-relocs.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/merge.h"
#include "quib/link/stabs.h"
#include "support/filenames.h"

namespace {

// Relocatable output keeps addresses relative to each output section, so every step below that
// adds an output section's vma is skipped when this holds.
bool relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }
// Output relocations are written for relocatable output, or in a final link that asks to emit
// them; retarget_relocs runs only when this holds.
bool emitting(const quib_link_context* link) { return relocatable(link) || link->emit_relocs; }

// Walks indirect and warning entries to the entry they forward to and stops at the first entry in
// any other state; a null start gives null.
elf_link_sym* follow(elf_link_sym* e) {
  while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING))
    e = static_cast<elf_link_sym*>(e->link_target);
  return e;
}

// r_info keeps the symbol index above the type: bit 32 up in ELFCLASS64, bit 8 up otherwise. A
// 32-bit r_info of 0x00000503 gives index 5 and type 3.
uint32_t r_shift(const elf_class_table* ct) { return ct->elf_class == ELFCLASS64 ? 32 : 8; }
// The mask keeps the type bits under the shift r_shift gives: the low 32 bits in ELFCLASS64, the
// low 8 bits otherwise.
uint64_t r_type_mask(const elf_class_table* ct) { return ct->elf_class == ELFCLASS64 ? 0xffffffffu : 0xffu; }

// What the per-input pass knows of the current input.
struct input_view {
  // The input whose symbols and sections the pass is handling.
  quib* input;
  elf_file_data* d;
  // The input's symbol table header; its sh_link names the string table that symbol names are read
  // from.
  const elf_ishdr* symtab;
  uint64_t locals;  // symbols before the first global
  // The input's global entries in symbol-table order, at index minus locals. The array may be
  // null, and single slots may be null.
  elf_link_sym** globals;
  // Symbols after the locals: the table's entry count less locals. It is zero when sh_info was
  // clamped to the count.
  uint64_t global_count;
};

// The relocations reach the input's global entries in no order, each one's
// first use a cache miss: asked for together, the misses overlap (and with
// the local symbols' work), and the sections they are defined in next.
[[gnu::always_inline]] inline void prefetch_globals(const input_view& v) {
  if (v.globals)
    for (uint64_t i = 0; i < v.global_count; i++) __builtin_prefetch(v.globals[i]);
}
// Called after the local symbols are written and the discard check is chosen, so that e->section,
// which check_discarded reads, is on its way before the relocation loop.
[[gnu::always_inline]] inline void prefetch_global_sections(const input_view& v) {
  if (v.globals)
    for (uint64_t i = 0; i < v.global_count; i++)
      if (const elf_link_sym* e = v.globals[i]) __builtin_prefetch(e->section);
}

// The global entry a symbol index names, or null.
elf_link_sym* global_of(const input_view& v, uint64_t index) {
  // The subtraction is unsigned, so a local index wraps to a huge value and fails the range check.
  // With 10 locals, index 3 gives 2^64-7 and so null.
  uint64_t at = index - v.locals;
  if (!v.globals || at >= v.global_count) return nullptr;
  return v.globals[at];
}

// The output form of a local symbol defined in section: header index of its
// output section, value moved by the output offset (and address in a final link).
bool local_output_fields(elf_final_link_state* state, quib_section* section, elf_isym* sym) {
  quib* output = state->output;
  elf_link_table* table = elf_link_table_of(state->link);
  // A standard section stands for itself in the output; any other section is replaced by its
  // output section.
  quib_section* out = quib_is_std_section(section) ? section : section->output_section;
  sym->st_shndx = elf_shndx_of_section(output, out);
  // SHN_BAD means the output has no header index for that section, and the caller treats it as a
  // failure.
  if (sym->st_shndx == SHN_BAD) return false;
  // Values of symbols in standard sections are written as they are; only symbols in ordinary
  // sections move.
  if (!quib_is_std_section(section)) {
    sym->st_value += section->output_offset;
    if (!relocatable(state->link)) {
      sym->st_value += out->vma;
      // In a final link a TLS symbol holds an offset from the TLS section. A value of 0x2010 with
      // a TLS section at 0x2000 becomes 0x10. With no TLS section the type drops to STT_NOTYPE and
      // the binding stays.
      if (elf_st_type(sym->st_info) == STT_TLS) {
        if (table && table->tls_section)
          sym->st_value -= table->tls_section->vma;
        else
          sym->st_info = elf_st_info(elf_st_bind(sym->st_info), STT_NOTYPE);
      }
    }
  }
  return true;
}

// Writes local symbol index of the input now (a relocation needs it); its index, or -1.
int64_t write_needed_local(elf_final_link_state* state, const input_view& v, uint64_t index) {
  // With every symbol stripped, a relocation's local cannot get an index, so the link fails here.
  if (state->link->strip == QUIB_STRIP_ALL) {
    // Relocatable output needs the symbols its relocations name.
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  // Works on copies, so internal_syms keeps the input's value and section for later relocations.
  elf_isym sym = state->internal_syms[index];
  quib_section* sec = state->sections[index];
  const char* name = elf_section_string(v.input, v.symtab->sh_link, sym.st_name);
  // A missing name or section, or an output section with no header index, gives -1, and
  // retarget_relocs fails on it.
  if (!name || !sec || !local_output_fields(state, sec, &sym)) return -1;
  // The relocation cannot be written without this symbol, so any result other than written aborts
  // the link.
  if (elf_link_output_symbol(state, name, &sym, sec, nullptr) != ELF_OUTSYM_WRITTEN) quib_abort("elf_link_input_quib");
  // The symbol just written is the output's last, so its index is symbol_count - 1. Storing it in
  // indices means later relocations against this local reuse it rather than writing it again.
  state->indices[index] = state->output->symbol_count - 1;
  return state->indices[index];
}

// The input pass: the input's local symbols.
bool output_local_symbols(elf_final_link_state* state, const input_view& v) {
  quib_link_context* link = state->link;
  quib* output = state->output;
  quib* input = v.input;
  // An input with no locals has nothing to write; indices and sections are then not filled for it.
  if (v.locals == 0) return true;
  // Reads every local into internal_syms, using the external and section-index buffers as scratch;
  // the relocation steps later read the same array.
  elf_isym* syms = quib_elf_get_elf_syms(input, v.symtab, v.locals, 0, state->internal_syms.data(),
                                         state->external_syms.data(), state->locsym_shndx.data());
  if (!syms) return false;
  bool file_symbol_seen = false;
  for (uint64_t i = 0; i < v.locals; i++) {
    elf_isym* isym = &syms[i];
    // -1 marks a local that has not been written. retarget_relocs and group_symbol write such a
    // local on demand when a relocation or group needs it.
    state->indices[i] = -1;
    uint32_t shndx = isym->st_shndx;
    quib_section* sec = elf_symbol_index_section(input, shndx);
    // A symbol whose index names no section is recorded as undefined and is not written.
    if (!sec) {
      state->sections[i] = quib_und_section;
      continue;
    }
    // A symbol in a merged section gets its value in the merged output, and sec may change to the
    // section that now holds the data. Section symbols keep their value.
    if (sec->sec_info_type == QUIB_SEC_INFO_MERGE && elf_st_type(isym->st_info) != STT_SECTION)
      isym->st_value = elf_merged_sym_value(output, isym, &sec, 0);
    state->sections[i] = sec;
    // Index 0 is the null symbol: its section is recorded, but it is never written.
    if (i == 0) continue;
    uint8_t type = elf_st_type(isym->st_info);
    // Undefined locals and section symbols are not written here; section symbols are named by the
    // output section's index instead.
    if (quib_is_und_section(sec) || type == STT_SECTION) continue;
    if (link->strip == QUIB_STRIP_ALL || link->discard == QUIB_DISCARD_ALL) continue;
    // A symbol with an ordinary section index is dropped when its section has no output section,
    // goes to an excluded one, or goes to a section of another output.
    if (shndx < SHN_LORESERVE && (!sec->output_section || (sec->output_section->flags & QUIB_SEC_EXCLUDE) ||
                                  sec->output_section->owner != output))
      continue;
    if (!quib_is_std_section(sec) && !sec->output_section) continue;
    const char* name = elf_section_string(input, v.symtab->sh_link, isym->st_name);
    if (!name) return false;
    // With partial stripping, only names found in the keep table are written.
    if (link->strip == QUIB_STRIP_SOME &&
        !(link->keep_table && quib_hash_table_lookup(link->keep_table, name, false, false)))
      continue;
    // A local label is dropped under DISCARD_LOCAL_LABELS, or under DISCARD_SEC_MERGE when it lies
    // in a merge section and the link is final.
    bool label = input->target->is_local_label_name && input->target->is_local_label_name(input, name);
    if (label && (link->discard == QUIB_DISCARD_LOCAL_LABELS ||
                  (link->discard == QUIB_DISCARD_SEC_MERGE && (sec->flags & QUIB_SEC_MERGE) && !relocatable(link))))
      continue;
    bool plugin_made = input->flags & QUIB_F_PLUGIN_DUMMY;
    // An input's own STT_FILE symbols are written and counted, except in plugin dummy inputs.
    // Otherwise a synthetic STT_FILE symbol, named by the input's base name (no name for plugin
    // dummies), is written once, before the first other local that is written.
    if (type == STT_FILE) {
      if (plugin_made) continue;
      file_symbol_seen = true;
      state->filesym_count++;
    } else if (!file_symbol_seen) {
      elf_isym file_sym{};
      file_sym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
      file_sym.st_shndx = SHN_ABS;
      const char* file_name = plugin_made ? nullptr : path_basename(input->name);
      if (elf_link_output_symbol(state, file_name, &file_sym, quib_abs_section, nullptr) == ELF_OUTSYM_FAILED)
        return false;
      file_symbol_seen = true;
      state->filesym_count++;
    }
    // The copy gets output fields, so the input's value in internal_syms stays as it was for the
    // relocation code.
    elf_isym out = *isym;
    if (!local_output_fields(state, sec, &out)) return false;
    int r = elf_link_output_symbol(state, name, &out, sec, nullptr);
    if (r == ELF_OUTSYM_FAILED) return false;
    // Only a written symbol gets an index; a symbol that was skipped keeps -1 and may be written
    // later on demand.
    if (r == ELF_OUTSYM_WRITTEN) state->indices[i] = output->symbol_count - 1;
  }
  return true;
}

// The identifying symbol of a section group in relocatable output.
bool group_symbol(elf_final_link_state* state, const input_view& v, quib_section* group) {
  quib_assert(relocatable(state->link));
  elf_ishdr* hdr = &elf_section_data(group)->own_hdr;
  quib_section* out = group->output_section;
  // A group with no output section, or one sent to the absolute section, needs no identifying
  // symbol.
  if (!out || quib_is_abs_section(out)) return true;
  elf_ishdr* out_hdr = &elf_section_data(out)->own_hdr;
  // A group header's sh_info is the index of its signature symbol in the input.
  uint64_t index = hdr->sh_info;
  // For a global signature the entry is marked as needing a symbol-table slot, and the output
  // header's sh_info is set to -2, since the global's final index is not known at this point.
  if (index >= v.locals) {
    elf_link_sym* e = follow(global_of(v, index));
    if (!e) return true;
    e->symtab_index = ELF_SYMTAB_NEEDED;
    out_hdr->sh_info = static_cast<uint32_t>(-2);
    return true;
  }
  elf_isym* sym = &state->internal_syms[index];
  // A section symbol as signature is named by the output section's own index.
  if (elf_st_type(sym->st_info) == STT_SECTION) {
    out_hdr->sh_info = static_cast<uint32_t>(out->target_index);
    return true;
  }
  // A local signature that was not written yet is written now, its value moved by the group's
  // output offset. No vma is added, because this runs only for relocatable output.
  if (state->indices[index] == -1) {
    elf_isym copy = *sym;
    const char* name = elf_section_string(v.input, v.symtab->sh_link, copy.st_name);
    if (!name) return false;
    copy.st_shndx = elf_shndx_of_section(state->output, out);
    copy.st_value += group->output_offset;
    if (elf_link_output_symbol(state, name, &copy, group, nullptr) != ELF_OUTSYM_WRITTEN)
      quib_abort("elf_link_input_quib");
    state->indices[index] = state->output->symbol_count - 1;
  }
  // indices holds either the index just written or the one output_local_symbols gave earlier.
  out_hdr->sh_info = static_cast<uint32_t>(state->indices[index]);
  return true;
}

// UINT32_MAX means check_discarded makes no discard checks. It is returned for stabs, .eh_frame,
// .eh_frame entry and SFrame kinds and for sections the back end says to ignore. Other sections
// get the back end's action, or the default.
uint32_t discard_action(quib* output, quib_section* section) {
  switch (section->sec_info_type) {
    case QUIB_SEC_INFO_STABS:
    case QUIB_SEC_INFO_EH_FRAME:
    case QUIB_SEC_INFO_EH_FRAME_ENTRY:
    case QUIB_SEC_INFO_SFRAME:
      return UINT32_MAX;
    default:
      break;
  }
  const elf_backend_hooks* bed = elf_backend_of(output);
  if (elf_backend_ignore_discarded_relocs(bed, section)) return UINT32_MAX;
  return bed->action_discarded ? bed->action_discarded(section) : elf_link_discarded_reloc_action_default(section);
}

// Relocations against discarded sections.
bool check_discarded(elf_final_link_state* state, const input_view& v, quib_section* o, elf_irela* relocs,
                     uint64_t count, uint32_t action) {
  quib_link_context* link = state->link;
  const elf_class_table* ct = elf_backend_of(v.input)->class_table;
  uint32_t shift = r_shift(ct);
  // A symbol is reported once for the section, however many of its
  // relocations name it (a %hi and %lo pair, say).
  std::unordered_set<const void*> reported;
  for (uint64_t i = 0; i < count; i++) {
    // The symbol index is the part of r_info above the type, as r_shift sets.
    uint64_t index = relocs[i].r_info >> shift;
    // Index 0 names no symbol, so there is nothing to check.
    if (index == 0) continue;
    quib_section* sec = nullptr;
    const char* name = nullptr;
    elf_link_sym* e = nullptr;
    elf_isym* sym = nullptr;
    uint8_t type;
    if (index >= v.locals) {
      e = global_of(v, index);
      // A global index inside the table whose entry is missing is reported as a malformed input,
      // and the pass stops.
      if (!e)
        return _quib_fail(QUIB_ERR_BAD_VALUE,
                          "error: %pB contains a reloc (%#llx) for section %pA that references a non-existent global "
                          "symbol",
                          v.input, static_cast<unsigned long long>(relocs[i].r_info), o);
      e = follow(e);
      // Only a defined or weakly defined entry has a section that could be discarded; the others
      // keep sec null and pass the check below.
      if (e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK) sec = e->section;
      name = e->string;
      type = e->elf_type;
    } else {
      sec = state->sections[index];
      sym = &state->internal_syms[index];
      type = elf_st_type(sym->st_info);
    }
    // A local's name is looked up only for the relocations that use it.
    auto symbol_name = [&] { return sym ? elf_name_of_symbol(v.input, v.symtab, sym, sec) : name; };
    // In a final link an expression symbol is evaluated where the relocation sits. With r_offset
    // 0x10, output_offset 0x100 and output vma 0x4000, dot is 0x4110.
    if ((type == STT_RELC || type == STT_SRELC) && !relocatable(link)) {
      name = symbol_name();
      // An expression symbol becomes an absolute one with the expression's value.
      uint64_t dot = relocs[i].r_offset + o->output_offset + o->output_section->vma;
      const char* text = name ? name : "";
      uint64_t value = 0;
      if (!elf_link_eval_complex_reloc(&value, &text, v.input, state, dot, state->internal_syms.data(), v.locals,
                                       type == STT_SRELC))
        return false;
      // The result replaces the symbol, global or local, with an absolute one, so the back end's
      // relocation step sees a plain absolute value.
      if (e) {
        e->state = QUIB_LINK_DEFINED;
        e->section = quib_abs_section;
        e->value = value;
      } else {
        state->internal_syms[index].st_shndx = SHN_ABS;
        state->internal_syms[index].st_value = value;
        state->sections[index] = quib_abs_section;
      }
      continue;
    }
    // Goes on only when there is an action, a section, and that section was discarded.
    if (action == UINT32_MAX || !sec || !elf_link_section_discarded(sec)) continue;
    // The set insert succeeds only the first time, so each symbol is reported once per section.
    // Its key is the global entry, or the local's internal_syms slot.
    if ((action & ELF_DISCARD_COMPLAIN) && reported.insert(e ? static_cast<const void*>(e) : sym).second) {
      name = symbol_name();
      quib_link_error_message(link,
                              "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n",
                              name ? name : "", o, v.input, sec, sec->owner);
    }
    // PRETEND moves the symbol to the kept copy of the discarded section, when there is one, so
    // the relocation resolves against that copy.
    if (action & ELF_DISCARD_PRETEND) {
      if (quib_section* kept = elf_link_find_kept_section(sec, link)) {
        if (e)
          e->section = kept;
        else
          state->sections[index] = kept;
      }
    }
  }
  return true;
}

// Whether check_discarded may act on a relocation of the input: when a global
// entry may need it, when a global index of the input names no entry, or when
// a local is an expression symbol or defined in a discarded section.
bool needs_discard_checks(const elf_final_link_state* state, const input_view& v) {
  // A false globals_plain, or globals missing while the input has global symbols, means the checks
  // must run.
  if (!state->globals_plain || (v.global_count && !v.globals)) return true;
  // A null slot makes check_discarded report the relocation as naming a missing global.
  for (uint64_t i = 0; i < v.global_count; i++)
    if (!v.globals[i]) return true;
  // Starts at 1 to skip the null symbol.
  for (uint64_t i = 1; i < v.locals; i++) {
    uint8_t type = elf_st_type(state->internal_syms[i].st_info);
    quib_section* sec = state->sections[i];
    if (type == STT_RELC || type == STT_SRELC || (sec && elf_link_section_discarded(sec))) return true;
  }
  return false;
}

// Relocations of relocatable or emit-relocs output get output offsets
// and symbol indexes.
bool retarget_relocs(elf_final_link_state* state, const input_view& v, quib_section* o, elf_irela* relocs) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  uint32_t per = ct->relocs_per_entry;
  uint32_t shift = r_shift(ct);
  uint64_t type_mask = r_type_mask(ct);
  elf_section_info* info = elf_section_data(o);
  elf_section_info* out_info = elf_section_data(o->output_section);
  // An input section can have REL and RELA parts; the sizes of their headers give how many entries
  // each part holds.
  uint64_t rel_entries =
      info->rel.hdr && info->rel.hdr->sh_entsize ? info->rel.hdr->sh_size / info->rel.hdr->sh_entsize : 0;
  uint64_t rela_entries =
      info->rela.hdr && info->rela.hdr->sh_entsize ? info->rela.hdr->sh_size / info->rela.hdr->sh_entsize : 0;
  bool final = !relocatable(link);
  uint64_t base = o->output_offset + (final ? o->output_section->vma : 0);
  // A removed relocation is rewritten as type 0 with symbol 0 at the offset of the last kept one,
  // or at the section's base if none came before.
  uint64_t previous = base;

  // Part 0 is REL and part 1 is RELA. The relocs array holds every REL entry, then every RELA
  // entry, each with per records.
  for (int part = 0; part < 2; part++) {
    uint64_t entries = part == 0 ? rel_entries : rela_entries;
    if (entries == 0) continue;
    elf_reloc_data* out = part == 0 ? &out_info->rel : &out_info->rela;
    if (!out->hdr)
      return _quib_fail(QUIB_ERR_WRONG_FORMAT, "%pB: relocation size mismatch in %pB section %pA", output, v.input, o);
    uint64_t out_capacity = out->hdr->sh_entsize ? out->hdr->sh_size / out->hdr->sh_entsize : 0;
    // The output section's relocation header was sized for all inputs; going past its capacity, or
    // lacking the symbol-slot array, breaks that sizing.
    if (uint64_t{out->count} + entries > out_capacity || !out->link_symbols) {
      return quib_invariant_failed();
    }
    // slots parallels the output relocations from out->count on. A global's entry goes here so
    // elf_link_adjust_relocs can set its final index later.
    elf_link_sym** slots = out->link_symbols + out->count;
    // Only RELA relocations adjust the addend, and only when the back end sets
    // rela_addends_adjusted.
    bool rela_normal = part == 1 && bed->flags.rela_addends_adjusted;
    elf_irela* first = relocs + (part == 0 ? 0 : rel_entries * per);
    for (uint64_t k = 0; k < entries; k++, slots++) {
      elf_irela* r = first + k * per;
      // -1 and -2 from the offset mapping mean the relocated bytes are not in the output, so the
      // relocation is neutralised.
      uint64_t mapped = elf_section_output_offset(output, link, o, r->r_offset);
      if (mapped == static_cast<uint64_t>(-1) || mapped == static_cast<uint64_t>(-2)) {
        for (uint32_t j = 0; j < per; j++) r[j] = {previous, 0, 0};
        *slots = nullptr;
        continue;
      }
      // In a final link the offset is an address: mapped 0x8, output_offset 0x40 and vma 0x1000
      // give 0x1048.
      uint64_t offset = mapped + base;
      previous = offset;
      for (uint32_t j = 0; j < per; j++) r[j].r_offset = offset;
      uint64_t index = r->r_info >> shift;
      uint64_t type = r->r_info & type_mask;
      *slots = nullptr;
      if (index == 0) continue;
      uint64_t new_index;
      // For a global the index stays 0 for now; the entry is marked as needed and placed in the
      // slot for elf_link_adjust_relocs.
      if (index >= v.locals) {
        elf_link_sym* e = follow(global_of(v, index));
        if (!e) {
          quib_set_error(QUIB_ERR_BAD_VALUE);
          return false;
        }
        quib_assert(e->symtab_index < 0);
        e->symtab_index = ELF_SYMTAB_NEEDED;
        *slots = e;
        new_index = 0;
      } else {
        elf_isym* sym = &state->internal_syms[index];
        quib_section* sec = state->sections[index];
        // Relocations against a section symbol are re-targeted to the output section's own symbol
        // index.
        if (elf_st_type(sym->st_info) == STT_SECTION) {
          if (sec && quib_is_abs_section(sec)) {
            new_index = 0;
          } else {
            if (!sec || !sec->owner) {
              quib_set_error(QUIB_ERR_BAD_VALUE);
              return false;
            }
            quib_section* osec = sec->output_section;
            // A discarded group member with a kept copy is sent to the kept copy's output section,
            // and that section's vma is subtracted from the addend.
            if (osec && quib_is_abs_section(osec) && quib_section_extra_of(sec).kept_section) {
              quib_section* kept = elf_link_find_kept_section(sec, link);
              if (kept && kept->output_section) {
                osec = kept->output_section;
                r->r_addend -= static_cast<int64_t>(osec->vma);
              }
            }
            new_index = 0;
            if (osec && !quib_is_abs_section(osec)) {
              new_index = static_cast<uint64_t>(osec->target_index);
              // An output section with no symbol index has its vma moved into the addend, which is
              // then re-based on a nearby kept section. With vma 0x2000 and a near section at
              // 0x1000, the addend grows by 0x1000.
              if (new_index == 0) {
                r->r_addend += static_cast<int64_t>(osec->vma);
                quib_section* near = _quib_pick_kept_section_near(output, osec, osec->vma);
                if (near) {
                  r->r_addend -= static_cast<int64_t>(near->vma);
                  new_index = static_cast<uint64_t>(near->target_index);
                }
              }
            }
            // With rela_normal the addend also takes the input section's offset inside its output
            // section.
            if (rela_normal) r->r_addend += static_cast<int64_t>(sec->output_offset);
          }
        } else {
          // A local that is not a section symbol uses its index in the output, and is written now
          // if it was skipped.
          int64_t at = state->indices[index];
          if (at == -1) at = write_needed_local(state, v, index);
          if (at < 0) return false;
          new_index = static_cast<uint64_t>(at);
        }
      }
      // Rebuilds r_info with the new index and the old type; for globals the index is 0 until
      // adjust time.
      r->r_info = new_index << shift | type;
    }
  }

  // The back end writes each part from the adjusted records, with slots from the count before this
  // section's entries.
  if (rel_entries &&
      !elf_backend_emit_relocs(bed, output, o, info->rel.hdr, relocs, out_info->rel.link_symbols + out_info->rel.count))
    return false;
  if (rela_entries && !elf_backend_emit_relocs(bed, output, o, info->rela.hdr, relocs + rel_entries * per,
                                               out_info->rela.link_symbols + out_info->rela.count))
    return false;
  return true;
}

// The contents, by the section's kind.
bool write_contents(elf_final_link_state* state, quib_section* o, uint8_t* contents) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  const elf_backend_hooks* bed = elf_backend_of(output);
  // A back end writer returning true has written the section; on false the generic paths below
  // run.
  if (bed->write_section_contents && bed->write_section_contents(output, link, o, contents)) return true;
  // Merged, .eh_frame and SFrame sections are written by their own writers, which go by the
  // section's info, not by contents.
  if (o->sec_info_type == QUIB_SEC_INFO_MERGE)
    return _quib_write_merged_section(output, o, quib_section_extra_of(o).merge_info.merge);
  if (o->sec_info_type == QUIB_SEC_INFO_EH_FRAME) return elf_eh_frame_write(output, link, o, contents);
  if (o->sec_info_type == QUIB_SEC_INFO_SFRAME) return elf_sframe_merge(output, link, o, contents);
  // Excluded sections are not written.
  if (o->flags & QUIB_SEC_EXCLUDE) return true;
  if (o->sec_info_type == QUIB_SEC_INFO_STABS) {
    // Entries are compacted and their string indexes rewritten into the shared table.
    elf_link_table* table = elf_link_table_of(link);
    auto* info = quib_section_extra_of(o).merge_info.stab;
    // Stabs need the link's shared stab info and loaded contents; without them the write fails.
    if (!table || !table->stab_info || !contents) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    return _quib_stabs_write_section(output, table->stab_info, o, &info, contents);
  }
  // Null contents here mean there is nothing left to copy.
  if (!contents) return true;
  quib_section* out = o->output_section;
  // A section with no output section, or one sent to the absolute section, has no place in the
  // output.
  if (!out || quib_is_abs_section(out)) return true;
  // Offsets are in octets: output_offset times octets per byte.
  uint32_t opb = quib_file_octets_per_byte(output, o);
  uint64_t address_bytes = bed->class_table->arch_size / 8;
  // Reverse copy writes address-sized words in reverse order. With 24 bytes and 8-byte addresses,
  // bytes 16..23 go to offset+0, 8..15 to +8 and 0..7 to +16. A single word is copied as is.
  if ((o->flags & QUIB_SEC_ELF_REVERSE_COPY) && o->size > address_bytes) {
    uint64_t per = bed->class_table->relocs_per_entry;
    // The size must be whole words, and with relocations, reloc_count must equal the word count
    // times relocs_per_entry.
    if (o->size % address_bytes != 0 ||
        ((o->flags & QUIB_SEC_RELOC) && o->size * per != uint64_t{o->reloc_count} * address_bytes))
      return _quib_fail(QUIB_ERR_BAD_VALUE, "error: %pB: size of section %pA is not multiple of address size", o->owner,
                        o);
    uint64_t offset = o->output_offset * opb;
    for (uint64_t from = o->size; from > 0; from -= address_bytes, offset += address_bytes)
      if (!quib_section_set_contents(output, out, contents + from - address_bytes, offset, address_bytes)) return false;
    return true;
  }
  return quib_section_set_contents(output, out, contents, o->output_offset * opb, o->size);
}

}  // namespace

uint32_t elf_link_discarded_reloc_action_default(quib_section* section) {
  // Debugging sections are moved to the kept copy without a complaint.
  if (section->flags & QUIB_SEC_DEBUGGING) return ELF_DISCARD_PRETEND;
  const char* name = section->name;
  const elf_backend_hooks* bed = section->owner ? elf_backend_of(section->owner) : nullptr;
  // Unwind and exception table sections get no action. A suffixed .eh_frame name (10 is the length
  // of ".eh_frame.") counts only when the back end sets eh_frame_suffixed_ok.
  if (strcmp(name, ".eh_frame") == 0 || (bed && bed->eh_frame_suffixed_ok && strncmp(name, ".eh_frame.", 10) == 0) ||
      strcmp(name, ".sframe") == 0 || strcmp(name, ".gcc_except_table") == 0)
    return 0;
  // Every other section both complains and is moved to the kept copy.
  return ELF_DISCARD_COMPLAIN | ELF_DISCARD_PRETEND;
}

namespace {

// Swaps in count entries of entsize bytes from src with swap_in (one entry at
// a time, relocs_per_entry records each) and checks each symbol index against
// the input's symbol table.
template <class SwapIn>
bool swap_in_checked(quib* input, quib_section* section, const uint8_t* src, uint64_t count, uint64_t entsize,
                     uint32_t per, uint32_t shift, uint64_t symbols, elf_irela* internal, SwapIn swap_in) {
  // internal moves by per records each step, matching one entry of entsize bytes in src.
  for (uint64_t i = 0; i < count; i++, src += entsize, internal += per) {
    swap_in(src, internal);
    uint64_t index = internal->r_info >> shift;
    // With no symbol table any nonzero index is refused; otherwise the index must be below the
    // symbol count.
    if (symbols == 0 ? index != 0 : index >= symbols) {
      // relocs_refused is set on the section before the error returns, whichever message follows.
      elf_section_extra_for(section)->relocs_refused = 1;
      if (symbols)
        return _quib_fail(QUIB_ERR_BAD_VALUE,
                          "%pB: bad reloc symbol index (%#llx >= %#lx) for offset %#llx in section `%pA'", input,
                          static_cast<unsigned long long>(index), static_cast<unsigned long long>(symbols),
                          static_cast<unsigned long long>(internal->r_offset), section);
      return _quib_fail(QUIB_ERR_BAD_VALUE,
                        "%pB: non-zero symbol index (%#llx) for offset %#llx in section `%pA' when the object file "
                        "has no symbol table",
                        input, static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(internal->r_offset), section);
    }
  }
  return true;
}

// The 32-bit forms in one byte order, read inline: what elf32_swap_in_rel and
// elf32_swap_in_rela make through the target's accessors.
template <uint64_t (*Get)(const void*), bool Addend>
bool swap_in32(quib* input, quib_section* section, const uint8_t* src, uint64_t count, uint64_t entsize,
               uint64_t symbols, elf_irela* internal) {
  // One record per entry and an 8-bit shift, as in 32-bit ELF.
  return swap_in_checked(input, section, src, count, entsize, 1, 8, symbols, internal,
                         [](const uint8_t* p, elf_irela* r) {
                           // r_offset is at byte 0 and r_info at byte 4; a RELA addend at byte 8
                           // is sign-extended from 32 bits, so 0xfffffffc reads as -4.
                           r->r_offset = Get(p);
                           r->r_info = Get(p + 4);
                           r->r_addend = Addend ? static_cast<int32_t>(Get(p + 8)) : 0;
                         });
}

}  // namespace

bool elf_link_read_reloc_section(quib* input, quib_section* section, const elf_ishdr* hdr, void* external,
                                 elf_irela* internal) {
  // Swapped in from the input's mapping where there is one, else read into external first.
  const uint8_t* src = quib_io_view(input, hdr->sh_offset, hdr->sh_size);
  if (!src) {
    if (!elf_read_at(input, hdr->sh_offset, external, hdr->sh_size)) return false;
    src = static_cast<const uint8_t*>(external);
  }
  elf_file_data* d = elf_data(input);
  const elf_class_table* ct = elf_backend_of(input)->class_table;
  // The symbol count bounds every relocation's index; an sh_entsize of zero counts as no symbol
  // table.
  uint64_t symbols = d->symtab_hdr.sh_entsize ? d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize : 0;
  void (*swap_in)(quib*, const uint8_t*, elf_irela*);
  // The entry size picks REL or RELA; any other size means a malformed header.
  if (hdr->sh_entsize == ct->rel_size)
    swap_in = ct->rel_in;
  else if (hdr->sh_entsize == ct->rela_size)
    swap_in = ct->rela_in;
  else {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  uint64_t count = hdr->sh_size / hdr->sh_entsize;
  // The generic 32-bit swappers are replaced by inline reads that do the same work.
  if (swap_in == elf32_swap_in_rel || swap_in == elf32_swap_in_rela) {
    bool addend = swap_in == elf32_swap_in_rela;
    // The accessors the target's header order gives (an unknown order reads as big-endian).
    if (input->target->header_order == QUIB_ENDIAN_LITTLE)
      return addend ? swap_in32<quib_get_le32, true>(input, section, src, count, hdr->sh_entsize, symbols, internal)
                    : swap_in32<quib_get_le32, false>(input, section, src, count, hdr->sh_entsize, symbols, internal);
    return addend ? swap_in32<quib_get_be32, true>(input, section, src, count, hdr->sh_entsize, symbols, internal)
                  : swap_in32<quib_get_be32, false>(input, section, src, count, hdr->sh_entsize, symbols, internal);
  }
  // The generic path calls the class's swapper for each entry.
  return swap_in_checked(input, section, src, count, hdr->sh_entsize, ct->relocs_per_entry, r_shift(ct), symbols,
                         internal, [input, swap_in](const uint8_t* p, elf_irela* r) { swap_in(input, p, r); });
}

bool elf_link_input_quib(elf_final_link_state* state, quib* input) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  // Dynamic inputs supply no sections or local symbols to this pass.
  if (input->flags & QUIB_F_DYNAMIC) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(input);

  input_view v{input, d, &d->symtab_hdr, 0, d->link_symbols, 0};
  uint64_t total = d->symtab_hdr.sh_entsize ? d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize : 0;
  // sh_info is clamped to the symbol count, so global_count cannot wrap. An sh_info of 50 with 40
  // symbols gives 40 locals and 0 globals.
  v.locals = std::min<uint64_t>(d->symtab_hdr.sh_info, total);
  v.global_count = total - v.locals;

  // For the three OS/ABI values listed, the input's feature bits are added to the output's; the
  // retain bit is kept only in relocatable output.
  if (bed->osabi == 0 || bed->osabi == 3 || bed->osabi == 9) {
    uint32_t bits = d->osabi_feature_uses;
    if (!relocatable(link)) bits &= ~ELF_OSABI_USES_RETAIN;
    elf_data(output)->osabi_feature_uses |= bits;
  }

  // The globals are prefetched before the local symbols are written, and their sections after, so
  // both loads overlap that work.
  prefetch_globals(v);
  if (!output_local_symbols(state, v)) return false;
  // Computed after the locals are written, because it reads the sections and types
  // output_local_symbols recorded.
  bool discard_checks = needs_discard_checks(state, v);
  prefetch_global_sections(v);

  for (quib_section* o = input->first_section; o; o = o->next) {
    // Only sections marked for this link are handled.
    if (!o->linker_mark) continue;
    elf_section_info* info = elf_section_data(o);
    // Unless groups are being resolved, each input group gets its identifying symbol before its
    // size is tested.
    if (!link->resolve_section_groups && info->own_hdr.sh_type == SHT_GROUP && !(o->flags & QUIB_SEC_LINKER_CREATED) &&
        !group_symbol(state, v, o))
      return false;
    // A section with no contents is skipped, and so is an empty one unless it has relocations.
    if (!(o->flags & QUIB_SEC_HAS_CONTENTS) || (o->size == 0 && !(o->flags & QUIB_SEC_RELOC))) continue;
    if (o->flags & QUIB_SEC_LINKER_CREATED) continue;

    uint8_t* contents = nullptr;
    if (o->contents) {
      contents = o->contents;
      // When the cached raw size is smaller than the section, the cached bytes are copied into the
      // scratch buffer, so relocation writes go there.
      if (bed->flags.rawsize_cached && o->raw_size && o->raw_size < o->size) {
        memcpy(state->contents.data(), o->contents, o->raw_size);
        contents = state->contents.data();
      }
    } else if (!(o->sec_info_type == QUIB_SEC_INFO_MERGE && !(o->flags & QUIB_SEC_RELOC) &&
                 !bed->write_section_contents)) {
      contents = state->contents.data();
      if (!quib_section_full_contents(input, o, &contents)) return false;
    }

    // The relocations are read once into internal_relocs; discard checks, the back end and
    // retarget_relocs all work on that array.
    if ((o->flags & QUIB_SEC_RELOC) && o->reloc_count) {
      elf_irela* relocs =
          elf_link_read_relocs(input, link, o, state->external_relocs.data(), state->internal_relocs.data(), false);
      if (!relocs) return false;
      uint64_t count = uint64_t{o->reloc_count};
      if (discard_checks && !check_discarded(state, v, o, relocs, count, discard_action(output, o))) return false;
      // Without a back end relocate step, relocatable output passes the relocations through
      // unapplied.
      if (bed->relocate_section) {
        if (!bed->relocate_section(output, link, input, o, contents, relocs, state->internal_syms.data(),
                                   state->sections.data()))
          return false;
      } else if (!relocatable(link)) {
        // Applying relocations in a final link is the back end's work.
        quib_set_error(QUIB_ERR_INVALID_OPERATION);
        return false;
      }
      // The retargeting runs after the back end, so it reads offsets and symbols the back end has
      // already used.
      if (emitting(link) && !retarget_relocs(state, v, o, relocs)) return false;
    }
    if (!write_contents(state, o, contents)) return false;
  }
  // Marks the input as begun.
  input->output_begun = 1;
  return true;
}

bool elf_reloc_link_order(quib* output, quib_link_context* link, quib_section* section, quib_link_order* order) {
  // A code with no howto is refused before anything is written.
  const reloc_howto* howto = quib_howto_for_code(output, order->reloc_request->reloc_code);
  if (!howto) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_section_info* info = elf_section_data(section);
  // REL is used when the section has it; otherwise RELA.
  elf_reloc_data* data = info->rel.hdr ? &info->rel : &info->rela;
  if (!data->hdr || !data->hdr->contents) {
    return quib_invariant_failed();
  }
  int64_t addend = order->reloc_request->addend;
  uint64_t index = 0;
  elf_link_sym* slot = nullptr;
  // A section relocation names the target's output index, which must be nonzero.
  if (order->kind == QUIB_LINK_ORDER_SECTION_RELOC) {
    quib_section* target = order->reloc_request->target_section;
    index = target ? static_cast<uint64_t>(target->target_index) : 0;
    quib_assert(index != 0);
  } else {
    const char* name = order->reloc_request->target_name;
    quib_link_sym* found = quib_wrapped_link_table_lookup(output, link, name, false, false, true);
    auto* e = static_cast<elf_link_sym*>(found);
    // A defined target becomes section-relative: the index is its output section's, and the addend
    // gains that section's vma plus the input offset.
    if (e && (e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK)) {
      quib_section* s = e->section;
      quib_section* out = quib_is_std_section(s) ? s : s->output_section;
      index = out ? static_cast<uint64_t>(out->target_index) : 0;
      if (!quib_is_std_section(s) && out) addend += static_cast<int64_t>(out->vma + s->output_offset);
    } else if (e) {
      e->symtab_index = ELF_SYMTAB_NEEDED;
      slot = e;
    } else {
      // A name with no entry is reported.
      quib_link_reloc_to_omitted_symbol(link, name, nullptr, nullptr, 0);
    }
  }

  // When the addend lives in the contents, it is placed into a field-sized buffer and written at
  // the order's offset.
  if (howto->addend_in_contents && addend != 0) {
    // A 3-byte field uses a 4-byte buffer; a field size of zero still gets one byte.
    uint32_t bytes = howto->field_bytes == 3 ? 4 : howto->field_bytes;
    std::vector<uint8_t> buffer(bytes ? bytes : 1, 0);
    quib_reloc_status status = _quib_relocate_contents(howto, output, static_cast<uint64_t>(addend), buffer.data());
    if (status == QUIB_RS_OVERFLOW) {
      const char* what = order->kind == QUIB_LINK_ORDER_SECTION_RELOC ? order->reloc_request->target_section->name
                                                                      : order->reloc_request->target_name;
      quib_link_reloc_overflow(link, nullptr, what, howto->name, addend, nullptr, nullptr, 0);
    } else if (status != QUIB_RS_OK) {
      quib_abort("elf_reloc_link_order");
    }
    uint32_t opb = quib_file_octets_per_byte(output, section);
    if (!quib_section_set_contents(output, section, buffer.data(), order->offset * opb, bytes)) return false;
  }

  // A final link turns the offset into an address by adding the section's vma.
  uint64_t offset = order->offset + (relocatable(link) ? 0 : section->vma);
  uint32_t per = ct->relocs_per_entry;
  elf_irela records[3];
  if (per > 3) quib_abort("elf_reloc_link_order");
  for (uint32_t j = 0; j < per; j++) records[j] = {offset, 0, 0};
  // Only the first record carries the index and type; the rest stay zero.
  records[0].r_info = index << r_shift(ct) | howto->type;
  uint64_t capacity = data->hdr->sh_entsize ? data->hdr->sh_size / data->hdr->sh_entsize : 0;
  // The header was sized for every relocation order; the count reaching its capacity breaks that.
  if (data->count >= capacity) {
    return quib_invariant_failed();
  }
  uint8_t* place = data->hdr->contents + uint64_t{data->count} * data->hdr->sh_entsize;
  if (data->hdr->sh_type == SHT_REL) {
    ct->rel_out(output, records, place);
  } else {
    // Only RELA carries the addend in the record; REL has it in the contents above.
    records[0].r_addend = addend;
    ct->rela_out(output, records, place);
  }
  // The slot is null for a section or defined symbol; elf_link_adjust_relocs skips null slots.
  if (data->link_symbols) data->link_symbols[data->count] = slot;
  data->count++;
  return true;
}

bool elf_link_adjust_relocs(quib* output, quib_section* section, elf_reloc_data* reldata, bool sort,
                            quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  elf_ishdr* hdr = reldata->hdr;
  void (*swap_in)(quib*, const uint8_t*, elf_irela*);
  void (*swap_out)(quib*, const elf_irela*, uint8_t*);
  // The entry size picks the swappers; any other size aborts.
  if (hdr->sh_entsize == ct->rel_size) {
    swap_in = ct->rel_in;
    swap_out = ct->rel_out;
  } else if (hdr->sh_entsize == ct->rela_size) {
    swap_in = ct->rela_in;
    swap_out = ct->rela_out;
  } else {
    quib_abort("elf_link_adjust_relocs");
  }
  // With no relocations the back end hook still runs, and link_symbols is not freed.
  if (reldata->count == 0) {
    if (bed->relocs_reindexed) bed->relocs_reindexed(section, reldata);
    return true;
  }
  uint32_t shift = r_shift(ct);
  uint64_t type_mask = r_type_mask(ct);
  uint8_t* base = hdr->contents;
  for (uint32_t i = 0; i < reldata->count; i++) {
    // A null slot is either not a global, or a relocation that was removed.
    elf_link_sym* e = reldata->link_symbols ? reldata->link_symbols[i] : nullptr;
    if (!e) continue;
    // An entry still marked as needed after garbage collection was removed, so the link fails with
    // a hint.
    if (e->symtab_index == ELF_SYMTAB_NEEDED && link->gc_sections && !link->gc_keep_exported) {
      quib* owner = section->owner;
      _quib_report("%pB:%pA: error: relocation references symbol %s which was removed by garbage collection", owner,
                   section, e->string);
      return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB:%pA: error: try relinking with --gc-keep-exported enabled",
                        owner, section);
    }
    // A negative index here means the entry was never given a slot.
    if (e->symtab_index < 0) {
      return quib_invariant_failed();
    }
    elf_irela records[3];
    uint8_t* place = base + uint64_t{i} * hdr->sh_entsize;
    swap_in(output, place, records);
    // Every record of the entry, at most three, gets the new index and keeps its type.
    for (uint32_t j = 0; j < ct->relocs_per_entry && j < 3; j++)
      records[j].r_info = static_cast<uint64_t>(e->symtab_index) << shift | (records[j].r_info & type_mask);
    swap_out(output, records, place);
  }
  if (bed->relocs_reindexed) bed->relocs_reindexed(section, reldata);

  // Only entries of 24 bytes or less are sorted, using keys for the output's class and byte order.
  if (sort && hdr->sh_entsize <= 24) {
    uint64_t (*key)(const void*);
    bool little = output->target->header_order == QUIB_ENDIAN_LITTLE;
    if (!little && output->target->header_order != QUIB_ENDIAN_BIG) quib_abort("elf_link_adjust_relocs");
    if (ct->elf_class == ELFCLASS64)
      key = little ? elf_link_reloc_key64_le : elf_link_reloc_key64_be;
    else
      key = little ? elf_link_reloc_key32_le : elf_link_reloc_key32_be;
    uint64_t size = hdr->sh_entsize;
    uint32_t n = reldata->count;
    bool sorted = true;
    // A pass over the keys first, so output already in order is not touched.
    for (uint32_t i = 1; i < n && sorted; i++) sorted = key(base + (i - 1) * size) <= key(base + i * size);
    if (!sorted) {
      // A stable sort by r_offset through an index array; the entries are
      // copied into their new order once.
      std::vector<uint32_t> order(n);
      for (uint32_t i = 0; i < n; i++) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return key(base + a * size) < key(base + b * size); });
      std::vector<uint8_t> copy(base, base + uint64_t{n} * size);
      for (uint32_t i = 0; i < n; i++) memcpy(base + uint64_t{i} * size, copy.data() + uint64_t{order[i]} * size, size);
    }
  }
  // Frees the slot array, so an output relocation section is adjusted once; a second call finds
  // null slots.
  free(reldata->link_symbols);
  reldata->link_symbols = nullptr;
  return true;
}
