// Small operations of the ELF linker that other steps call: the default
// back-end hooks for commons and GOT entry sizes, link-table walks used while
// the dynamic sections are sized, the order of dynamic relocations, the
// per-section dynamic relocation sections, start/stop symbols, copying a
// symbol's ELF type to an alias, and appending one relocation to a section.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

// The dynamic-library class bit of a library loaded with --as-needed.
constexpr uint32_t dyn_as_needed = 1;

// True only for a section that exists and has a nonzero size, so a missing PLT or relocation
// section counts as empty.
bool nonempty(const quib_section* s) { return s && s->size != 0; }

// Writes one relocation into the next free slot of a section whose contents were sized beforehand.
// The slot index is the section's running reloc_count, so entries land in the order they are
// appended.
void append_reloc(quib* output, quib_section* section, const elf_irela* reloc, bool rela) {
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  uint64_t entsize = rela ? ct->rela_size : ct->rel_size;
  // Byte offset of the next slot, computed in 64 bits so that the count times the entry size
  // cannot wrap. For example, with 24-byte RELA entries and 3 relocations already written, the new
  // one goes at offset 72.
  uint64_t at = uint64_t{section->reloc_count} * entsize;
  // The offset is compared with size before size - at is taken, so the subtraction cannot go below
  // zero; the remaining room must then hold a whole entry. A section without contents also fails.
  bool fits = section->contents && at <= section->size && entsize <= section->size - at;
  quib_assert(fits);
  // If the check fails, nothing is written and reloc_count is not advanced.
  if (!fits) return;
  (rela ? ct->rela_out : ct->rel_out)(output, reloc, section->contents + at);
  // Advanced only after a write, so reloc_count equals the number of entries stored.
  section->reloc_count++;
}

}  // namespace

// ---- default hooks ----

bool elf_link_is_common_default(elf_isym* symbol) { return symbol->st_shndx == SHN_COMMON; }

// The section argument is ignored: every common symbol gets the index SHN_COMMON.
uint32_t elf_link_common_index_default(quib_section*) { return SHN_COMMON; }

// Maps any input section to the single shared common section.
quib_section* elf_link_common_section_default(quib_section*) { return quib_com_section; }

// The default GOT entry is one target word. arch_size is in bits, so a 64-bit class gives 8 bytes
// and a 32-bit class gives 4. The symbol, the input file and the addend play no part.
uint64_t elf_link_got_elt_size_default(quib* output, quib_link_context*, elf_link_sym*, quib*, uint64_t) {
  return elf_backend_of(output)->class_table->arch_size / 8u;
}

// Expects a section that the merge step marked, and turns it back into an ordinary section.
void elf_link_clear_merge_marking(quib*, quib_section* section) {
  quib_assert(section->sec_info_type == QUIB_SEC_INFO_MERGE);
  section->sec_info_type = QUIB_SEC_INFO_NONE;
}

// ---- walks while sizing the dynamic sections ----

bool elf_link_needed_by_chain(const char* name, elf_needed_entry* start, elf_needed_entry* stop) {
  // Walks the half-open range from start up to, but not including, stop, following the next links.
  for (elf_needed_entry* look = start; look != stop; look = look->next) {
    if (strcmp(name, look->name) != 0) continue;
    // A match owned by a library that was not loaded as-needed proves that the name really is
    // needed.
    if (!(elf_link_get_dyn_lib_class(look->owner) & dyn_as_needed)) return true;
    // Needed by an as-needed library: that library must itself be needed,
    // earlier on the list (the area shrinks on every step).
    const char* soname = elf_link_get_needed_name(look->owner);
    // The recursion searches only the entries before look, so each level's range is shorter. For a
    // list A, B, C where C's name is needed by as-needed B, the call searches only A for B's
    // soname.
    if (soname && elf_link_needed_by_chain(soname, start, look)) return true;
  }
  return false;
}

// qsort-style comparator. Relative relocations sort first, then relocations sort by symbol index,
// then by offset. Equal keys return 0.
int elf_link_dynreloc_compare(const void* a, const void* b) {
  const auto* x = static_cast<const elf_dynreloc_sort*>(a);
  const auto* y = static_cast<const elf_dynreloc_sort*>(b);
  bool rx = x->reloc_class == ELF_RELOC_CLASS_RELATIVE;
  bool ry = y->reloc_class == ELF_RELOC_CLASS_RELATIVE;
  if (rx != ry) return rx ? -1 : 1;
  // symbol_mask keeps the symbol part of r_info, so relocations against the same symbol end up
  // next to each other.
  uint64_t sx = x->reloc->r_info & x->symbol_mask;
  uint64_t sy = y->reloc->r_info & y->symbol_mask;
  if (sx != sy) return sx < sy ? -1 : 1;
  if (x->reloc->r_offset != y->reloc->r_offset) return x->reloc->r_offset < y->reloc->r_offset ? -1 : 1;
  return 0;
}

// ---- dynamic relocation sections of input sections ----

quib_section* elf_link_find_dynreloc_section(quib* file, quib_section* section, bool rela) {
  // The dynamic relocation section is cached in the input section's extra data. A repeated call
  // returns the cached section without building the name again.
  if (quib_section* known = elf_section_extra(section).dynamic_reloc_section) return known;
  // The name is derived from the input section's name and from whether RELA or REL is wanted.
  // Without a name there is nothing to find.
  const char* name = elf_link_reloc_section_name(file, section->name, rela);
  if (!name) return nullptr;
  // Stores whatever the lookup in file returned, then reads it back from the extra data.
  elf_section_set_extra(section, &elf_section_info_extra::dynamic_reloc_section,
                        quib_section_linker_created(file, name));
  return elf_section_extra(section).dynamic_reloc_section;
}

// Like the finder above, but creates the section in holder when no linker-created section of that
// name exists yet. The result is then recorded on the input section.
quib_section* elf_link_create_dynreloc_section(quib_section* section, quib* holder, uint32_t align_power, quib* input,
                                               bool rela) {
  if (quib_section* known = elf_section_extra(section).dynamic_reloc_section) return known;
  const char* name = elf_link_reloc_section_name(input, section->name, rela);
  if (!name) return nullptr;
  quib_section* reloc_section = quib_section_linker_created(holder, name);
  if (!reloc_section) {
    uint32_t flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED;
    // Relocations for an allocated section are allocated and loaded as well. Those for a
    // non-allocated section remain contents only.
    if (section->flags & QUIB_SEC_ALLOC) flags |= QUIB_SEC_ALLOC | QUIB_SEC_LOAD;
    reloc_section = quib_section_create_with_flags(holder, name, flags);
    if (reloc_section) {
      // The type is chosen here: a name like ".rela.foo" must not decide it.
      elf_section_data(reloc_section)->own_hdr.sh_type = rela ? SHT_RELA : SHT_REL;
      // An alignment power above 62 is rejected, and the result becomes null.
      if (align_power > 62)
        reloc_section = nullptr;
      else
        reloc_section->align_power = align_power;
    }
  }
  // Recorded on the input section so that the finder and later calls reuse it.
  elf_section_set_extra(section, &elf_section_info_extra::dynamic_reloc_section, reloc_section);
  return reloc_section;
}

// ---- symbols ----

void elf_link_copy_symbol_type(quib* output, quib_link_sym* to, quib_link_sym* from) {
  // Both symbols are treated as ELF entries, so the caller must pass entries of an ELF link table.
  auto* dst = static_cast<elf_link_sym*>(to);
  auto* src = static_cast<elf_link_sym*>(from);
  dst->elf_type = src->elf_type;
  dst->target_byte = src->target_byte;
  const elf_backend_hooks* bed = elf_backend_of(output);
  // The back end merges its own st_other bits first, before the visibility rule below runs.
  if (bed && bed->merge_symbol_other) bed->merge_symbol_other(dst, src->st_other, true, false);
  // The more constraining visibility wins: internal, hidden, protected, default.
  uint8_t from_vis = elf_visibility(src->st_other);
  uint8_t to_vis = elf_visibility(dst->st_other);
  // Visibility values order internal (1), hidden (2), protected (3), with default as 0. A
  // non-default source replaces the destination when the destination is default or less
  // constraining. For example, a hidden source over a protected destination gives hidden; a
  // default source changes nothing.
  if (from_vis != ELF_VISIBILITY_DEFAULT && (to_vis == ELF_VISIBILITY_DEFAULT || to_vis > from_vis))
    dst->st_other = static_cast<uint8_t>((dst->st_other & ~3u) | from_vis);
}

// Defines name at offset 0 of section and returns the entry. Returns null when the name is absent,
// defined by the script, or already defined by a regular object, so nothing is done.
quib_link_sym* elf_link_define_start_stop(quib_link_context* link, const char* name, quib_section* section) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), nullptr;
  // The lookup does not create the entry, so an unreferenced name yields null.
  auto* entry = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, false, false, true));
  if (!entry || entry->script_defined) return nullptr;
  bool undefined = entry->state == QUIB_LINK_UNDEFINED || entry->state == QUIB_LINK_UNDEFWEAK;
  // A non-undefined entry still qualifies if an object references it or a shared library defines
  // it, provided no regular object defines it and it is not a common.
  bool wanted = (entry->obj_ref || entry->dyn_def) && !entry->obj_def && entry->state != QUIB_LINK_COMMON;
  if (!undefined && !wanted) return nullptr;
  // Taken before dyn_def is cleared below, so a symbol that dynamic objects see is still recorded
  // as a dynamic symbol.
  bool was_dynamic = entry->dyn_ref || entry->dyn_def;
  if (entry->extra) {
    // Version data taken from a shared library's definition does not apply to the linker's own
    // definition.
    entry->extra->version_node = nullptr;
    entry->extra->verdef = nullptr;
  }
  entry->state = QUIB_LINK_DEFINED;
  entry->section = section;
  entry->value = 0;
  entry->obj_def = 1;
  entry->dyn_def = 0;
  entry->start_stop = 1;
  // The section is also kept in the entry's extra data, which is allocated here if the entry has
  // none.
  elf_link_extra_for(link->link_table, entry)->vtable_or_section = section;
  if (name[0] == '.') {
    // .startof. and .sizeof. symbols stay local.
    elf_backend_hide_symbol(link, entry, true);
  } else {
    // Only a default visibility is narrowed to the link's configured start/stop visibility. An
    // explicit visibility from an object is kept.
    if (elf_visibility(entry->st_other) == ELF_VISIBILITY_DEFAULT)
      entry->st_other = static_cast<uint8_t>((entry->st_other & ~3u) | (link->start_stop_visibility & 3));
    if (was_dynamic) elf_link_record_dynamic_symbol(link, entry);
  }
  return entry;
}

// ---- relocations made by the linker ----

void elf_link_append_rela(quib* output, quib_section* section, const elf_irela* reloc) {
  // The RELA form uses the class table's RELA entry size and writer; the REL form below uses the
  // REL ones.
  append_reloc(output, section, reloc, true);
}

void elf_link_append_rel(quib* output, quib_section* section, const elf_irela* reloc) {
  append_reloc(output, section, reloc, false);
}

// ---- the standard .dynamic entries ----

bool elf_link_add_dynamic_tags(quib* output, quib_link_context* link, bool need_dynamic_relocs) {
  // Adds nothing and succeeds when there is no ELF link table or its dynamic sections were never
  // created.
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !table->dynamic_sections_created) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  // Values default to 0. Here only DT_PLTREL and the two entry-size tags are given a value.
  auto add = [link](uint64_t tag, uint64_t value = 0) { return elf_link_add_dynamic_entry(link, tag, value); };
  bool executable = quib_link_executable(link);
  // DT_DEBUG is added only for executables.
  if (executable && !add(DT_DEBUG)) return false;
  if ((table->pltgot_required || nonempty(table->sections.plt)) && !add(DT_PLTGOT)) return false;
  if (table->jmprel_required || nonempty(table->sections.rel_plt)) {
    // DT_PLTREL names the format of the PLT relocations, taken from the back end's plt_relocs_rela
    // flag.
    if (!add(DT_PLTRELSZ) || !add(DT_PLTREL, bed->flags.plt_relocs_rela ? DT_RELA : DT_REL) || !add(DT_JMPREL))
      return false;
  }
  if (table->tlsdesc_state && (!add(DT_TLSDESC_PLT) || !add(DT_TLSDESC_GOT))) return false;
  // Without dynamic relocations, the REL/RELA tags and DT_TEXTREL are all skipped.
  if (!need_dynamic_relocs) return true;
  if (bed->flags.plt_relocs_rela) {
    if (!add(DT_RELA) || !add(DT_RELASZ) || !add(DT_RELAENT, ct->rela_size)) return false;
  } else {
    if (!add(DT_REL) || !add(DT_RELSZ) || !add(DT_RELENT, ct->rel_size)) return false;
  }
  // dt_flags is read again after the walk, so the second test sees whatever the walk, which is
  // given the link context, has left in it.
  if (!(link->dt_flags & ELF_DF_TEXTREL)) quib_link_table_walk(table, elf_link_check_readonly_dynrelocs, link);
  if (!(link->dt_flags & ELF_DF_TEXTREL)) return true;
  // When indirect functions are present, a warning is printed. It suggests -fPIC for a shared
  // output and -fPIE otherwise.
  if (table->ifunc_present)
    quib_link_error_message(link,
                            "%P: warning: Vethra indirect functions with DT_TEXTREL may result in a segfault at "
                            "runtime; recompile with %s\n",
                            link->output_kind == QUIB_OUTPUT_SHARED ? "-fPIC" : "-fPIE");
  return add(DT_TEXTREL);
}

// ---- the generic operations that depend on the link table's kind ----

namespace {
// Returns the entry as an ELF entry only when the link table is an ELF one; otherwise returns
// null. This lets the generic operations below touch only the base fields of other tables.
elf_link_sym* elf_entry_of(quib_link_context* link, quib_link_sym* entry) {
  return link->link_table && link->link_table->table_kind == QUIB_LINK_TABLE_ELF ? static_cast<elf_link_sym*>(entry)
                                                                                 : nullptr;
}

// The output's own hiding hook, when it has one.
void output_hide(quib_link_context* link, elf_link_sym* entry) {
  if (const elf_backend_hooks* bed = elf_backend_of(link->output); bed && bed->hide_symbol)
    bed->hide_symbol(link, entry, true);
}
}  // namespace

// Makes the symbol undefined again. For ELF entries, the hide hook is called, and a symbol without
// a strong regular reference becomes undefined-weak.
void quib_link_undefine_symbol(quib_link_context* link, quib_link_sym* entry) {
  entry->state = QUIB_LINK_UNDEFINED;
  entry->ref_file = nullptr;
  elf_link_sym* eh = elf_entry_of(link, entry);
  if (!eh) return;
  // Hiding with force set can turn on forced_local, so the old value is saved and restored
  // afterwards; undefining alone does not make a symbol local.
  bool was_forced = eh->forced_local;
  output_hide(link, eh);
  if (!eh->obj_ref_strong) entry->state = QUIB_LINK_UNDEFWEAK;
  eh->obj_def = 0;
  eh->forced_local = was_forced;
}

// Marks a symbol as linker-defined. An ELF entry is also hidden, keeps internal visibility if it
// already has it and otherwise becomes hidden, and counts as defined by a regular object.
void quib_link_define_hidden(quib_link_context* link, quib_link_sym* entry) {
  if (elf_link_sym* eh = elf_entry_of(link, entry)) {
    output_hide(link, eh);
    constexpr uint8_t visibility_mask = 3, internal = 1, hidden = 2;
    if ((eh->st_other & visibility_mask) != internal)
      eh->st_other = static_cast<uint8_t>((eh->st_other & ~visibility_mask) | hidden);
    eh->obj_def = 1;
  }
  entry->linker_defined = 1;
  entry->rel_from_abs = 1;
}

// Only ELF entries carry the gc mark; entries of other tables are left unchanged.
void quib_link_mark_gc_root(quib_link_context* link, quib_link_sym* entry) {
  if (elf_link_sym* eh = elf_entry_of(link, entry)) eh->gc_mark = 1;
}

// True for a dynamic ELF input whose library class has the as-needed bit set.
bool quib_file_linked_as_needed(quib* file) {
  return (file->flags & QUIB_F_DYNAMIC) && quib_file_flavour(file) == QUIB_FLAVOUR_ELF &&
         (elf_link_get_dyn_lib_class(file) & ELF_DYN_LIB_AS_NEEDED);
}
