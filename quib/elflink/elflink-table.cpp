// The ELF link hash table: making and freeing it, its entries, hiding symbols,
// one entry taking over another's dynamic data, symbols that script
// assignments define, and the accessors the front end uses.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/merge.h"
#include "quib/link/stabs.h"
#include "support/alloc.h"

namespace {

// The table whose hash table this is (the hash table is the link table's first member).
elf_link_table* table_of(quib_hash_table* hash) {
  // The static_assert pins the hash table at offset 0, so stepping back by that offset from the
  // hash table pointer yields the enclosing link table.
  static_assert(offsetof(quib_link_table, table) == 0);
  auto* link_table =
      reinterpret_cast<quib_link_table*>(reinterpret_cast<char*>(hash) - offsetof(quib_link_table, table));
  return static_cast<elf_link_table*>(link_table);
}

// Null when there is no link or no output, so the callers fall back to the generic behaviour.
const elf_backend_hooks* output_backend(quib_link_context* link) {
  return link && link->output ? elf_backend_of(link->output) : nullptr;
}

// True only for an ELF object-format file with ELF data attached. The accessors below rely on it:
// for other files, reads give null or 0 and writes are ignored.
bool is_elf_object(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format == QUIB_FORMAT_OBJECT &&
         elf_data(file);
}

// Follows indirect and warning links until an entry in another state is reached, or null.
quib_link_sym* followed(quib_link_sym* entry) {
  while (entry && (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING)) entry = entry->link_target;
  return entry;
}

// Releases the entry's reference on its name in .dynstr. Only entries with a dynamic symbol index
// hold such a reference.
void drop_dynstr_ref(elf_link_table* table, elf_link_sym* entry) {
  if (table->dynstr && entry->dynsym_index != -1) elf_strtab_delref(table->dynstr, elf_link_extra(entry).dynstr_offset);
}

}  // namespace

// Uses the back end's hide hook when there is one, and the generic hide below otherwise.
void elf_backend_hide_symbol(quib_link_context* link, elf_link_sym* entry, bool force_local) {
  const elf_backend_hooks* bed = output_backend(link);
  if (bed && bed->hide_symbol)
    bed->hide_symbol(link, entry, force_local);
  else
    elf_link_hide_symbol(link, entry, force_local);
}

void elf_backend_copy_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect) {
  const elf_backend_hooks* bed = output_backend(link);
  if (bed && bed->copy_indirect_symbol)
    bed->copy_indirect_symbol(link, target, indirect);
  else
    elf_link_copy_indirect_symbol(link, target, indirect);
}

// ---- table life ----

quib_hash_entry* elf_link_new_sym(quib_hash_entry* entry, quib_hash_table* hash, const char* name) {
  // The hash table may pass in storage that is already allocated. Otherwise room for a whole
  // elf_link_sym is taken, not just the base part.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(hash, sizeof(elf_link_sym)));
  if (!entry) return nullptr;
  entry = _quib_link_sym_init(entry, hash, name);
  if (!entry) return nullptr;
  auto* sym = static_cast<elf_link_sym*>(entry);
  elf_link_table* table = table_of(hash);
  // The base part filled in by the generic init is saved, the whole entry is reset to its ELF
  // defaults, and the base part is put back. Every ELF-only field therefore starts from its
  // default.
  quib_link_sym base = *sym;
  *sym = elf_link_sym{};
  static_cast<quib_link_sym&>(*sym) = base;
  // These fields start non-zero: no symtab index and no dynsym index yet, and GOT/PLT counts
  // seeded from the table.
  sym->symtab_index = ELF_SYMTAB_UNASSIGNED;
  sym->dynsym_index = -1;
  sym->got.refcount = table->got_init;
  sym->plt.refcount = table->plt_init;
  // not_elf stays set until the entry is treated as an ELF symbol, for example by a script
  // assignment.
  sym->not_elf = 1;
  return entry;
}

// Allocates the extra data from the table's hash memory on first use and returns the same block on
// later calls.
elf_link_sym_extra* elf_link_extra_for(quib_link_table* table, elf_link_sym* entry) {
  if (entry->extra) return entry->extra;
  auto* extra = static_cast<elf_link_sym_extra*>(quib_hash_table_alloc(&table->table, sizeof(elf_link_sym_extra)));
  if (!extra) report_alloc_failure(sizeof(elf_link_sym_extra));
  *extra = elf_link_sym_extra{};
  entry->extra = extra;
  return extra;
}

bool elf_link_table_init(elf_link_table* table, quib* output, quib_hash_constructor constructor, uint32_t entry_size,
                         uint32_t table_id) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  // With reference counting, the GOT and PLT counts start at 0 and are increased. Without it, they
  // start at -1.
  int64_t initial = bed && bed->flags.refcounts_supported ? 0 : -1;
  table->got_init = initial;
  table->plt_init = initial;
  table->got_offset_init = -1;
  table->plt_offset_init = -1;
  // Counting starts at 1 because dynamic symbol index 0 is the reserved null symbol.
  table->dynsym_count = 1;
  // The seeds above are set first; the remaining ELF fields are set only after the generic init
  // succeeds.
  if (!_quib_link_table_init(table, output, constructor, entry_size)) return false;
  table->table_kind = QUIB_LINK_TABLE_ELF;
  table->release_fn = elf_link_table_free;
  table->table_id = table_id;
  table->target_os = bed ? bed->target_os : 0;
  std::span<const elf_section_family* const> families = elf_link_default_families();
  table->families = families.data();
  table->family_count = static_cast<uint32_t>(families.size());
  return true;
}

// Remembers the first output section named .eh_frame, .sframe, .rela.dyn or .rel.dyn in an ELF
// link. A later section of the same name does not replace it.
void elf_link_note_output_section(quib* output, quib_section* section) {
  quib_link_table* base = output->linker_output ? output->link_table : nullptr;
  if (!base || base->table_kind != QUIB_LINK_TABLE_ELF || !section->name) return;
  elf_output_sections& made = static_cast<elf_link_table*>(base)->output_sections;
  const std::string_view name = section->name;
  quib_section** slot = name == ".eh_frame"   ? &made.eh_frame
                        : name == ".sframe"   ? &made.sframe
                        : name == ".rela.dyn" ? &made.rela_dyn
                        : name == ".rel.dyn"  ? &made.rel_dyn
                                              : nullptr;
  if (slot && !*slot) *slot = section;
}

quib_link_table* elf_link_table_create(quib* output) {
  // Zeroed heap memory is value-initialised as well, so every field starts at its default. The
  // memory is freed with free if the table init fails.
  auto* table = static_cast<elf_link_table*>(quib_heap_zalloc(sizeof(elf_link_table)));
  if (!table) return nullptr;
  *table = elf_link_table{};
  if (!elf_link_table_init(table, output, elf_link_new_sym, sizeof(elf_link_sym), ELF_TABLE_ID_GENERIC)) {
    free(table);
    return nullptr;
  }
  return table;
}

// Releases the ELF-only parts before the generic table is freed: dynamic strings, merge groups,
// eh_frame header data, stabs, relocation scratch and dynamic symbol state. Each owned pointer is
// nulled after release.
void elf_link_table_free(quib* output) {
  quib_link_table* base = output->linker_output ? output->link_table : nullptr;
  if (base && base->table_kind == QUIB_LINK_TABLE_ELF) {
    auto* table = static_cast<elf_link_table*>(base);
    if (table->dynstr) elf_strtab_free(table->dynstr);
    table->dynstr = nullptr;
    _quib_merge_sections_free(table->merge_groups);
    table->merge_groups = nullptr;
    elf_eh_frame_hdr_info_free(table);
    if (table->stab_info) _quib_stabs_info_free(table->stab_info);
    table->stab_info = nullptr;
    elf_reloc_scratch_free(&table->reloc_scratch);
    elf_link_dynsym_state_free(table);
  }
  _quib_generic_link_table_free(output);
}

// ---- hiding and indirect entries ----

void elf_link_hide_symbol(quib_link_context* link, elf_link_sym* entry, bool force_local) {
  elf_link_table* table = elf_link_table_of(link);
  // A GNU indirect function keeps its PLT state. Any other symbol loses its PLT use.
  if (entry->elf_type != ELF_STT_GNU_IFUNC) {
    // Reset to the table's plt_offset_init, or to -1 when there is no table.
    entry->plt.refcount = table ? table->plt_offset_init : -1;
    entry->needs_plt = 0;
  }
  // Without force_local, only the PLT state changes.
  if (!force_local) return;
  entry->forced_local = 1;
  // A forced-local symbol leaves the dynamic symbol table: its .dynstr reference is dropped, and
  // its index and string offset are cleared.
  if (entry->dynsym_index != -1) {
    if (table) drop_dynstr_ref(table, entry);
    entry->dynsym_index = -1;
    if (entry->extra) entry->extra->dynstr_offset = 0;
  }
}

// Hides a symbol completely and also clears its dynamic reference and definition flags. Does
// nothing outside an ELF link.
void elf_link_target_hide_symbol(quib*, quib_link_context* link, quib_link_sym* entry) {
  if (!elf_link_table_of(link)) return;
  auto* e = static_cast<elf_link_sym*>(entry);
  elf_backend_hide_symbol(link, e, true);
  e->dyn_ref = 0;
  e->dyn_def = 0;
  e->defined_in_dynamic = 0;
}

// Moves what the indirect entry has collected onto its target, so that later sizing sees one
// combined symbol.
void elf_link_copy_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect) {
  // Dynamic relocations: counts of one section add up, the rest go in front.
  if (elf_dyn_reloc_count* records = elf_link_extra(indirect).dyn_relocs) {
    elf_link_sym_extra* into = elf_link_extra_for(link->link_table, target);
    elf_dyn_reloc_count* moved = nullptr;
    // A record for a section the target already lists is added into that record. The other records
    // are pushed onto moved, which reverses their order.
    for (elf_dyn_reloc_count* p = records; p;) {
      elf_dyn_reloc_count* next = p->next;
      elf_dyn_reloc_count* same = nullptr;
      for (elf_dyn_reloc_count* q = into->dyn_relocs; q && !same; q = q->next)
        if (q->section == p->section) same = q;
      if (same) {
        same->count += p->count;
        same->pc_count += p->pc_count;
      } else {
        p->next = moved;
        moved = p;
      }
      p = next;
    }
    // Keep the moved records in their order, in front of the target's list.
    elf_dyn_reloc_count* list = into->dyn_relocs;
    // Pushing again undoes the reversal, so the moved records keep their order at the front. For
    // example, indirect records S1, S2 and a target list T give S1, S2, T.
    while (moved) {
      elf_dyn_reloc_count* next = moved->next;
      moved->next = list;
      list = moved;
      moved = next;
    }
    into->dyn_relocs = list;
    // The indirect entry's list is emptied, since each of its records has been merged or now
    // belongs to the target.
    indirect->extra->dyn_relocs = nullptr;
  }

  // A target with a hidden version does not inherit dynamic references.
  if (target->version_state != ELF_VERSION_HIDDEN) target->dyn_ref |= indirect->dyn_ref;
  target->obj_ref |= indirect->obj_ref;
  target->obj_ref_strong |= indirect->obj_ref_strong;
  target->non_got_ref |= indirect->non_got_ref;
  target->needs_plt |= indirect->needs_plt;
  target->address_taken |= indirect->address_taken;

  // GOT/PLT counts and the dynamic symbol move only from a true indirect entry. For other states,
  // only the flags above are merged.
  if (indirect->state != QUIB_LINK_INDIRECT) return;
  elf_link_table* table = elf_link_table_of(link);
  int64_t got_init = table ? table->got_init : -1;
  int64_t plt_init = table ? table->plt_init : -1;
  // A count above the initial value means real uses. A negative target count is first raised to 0,
  // so target -1 plus indirect 2 gives 2. The indirect count then returns to its initial value.
  if (indirect->got.refcount > got_init) {
    if (target->got.refcount < 0) target->got.refcount = 0;
    target->got.refcount += indirect->got.refcount;
    indirect->got.refcount = got_init;
  }
  if (indirect->plt.refcount > plt_init) {
    if (target->plt.refcount < 0) target->plt.refcount = 0;
    target->plt.refcount += indirect->plt.refcount;
    indirect->plt.refcount = plt_init;
  }
  // The target takes over the indirect entry's dynamic index and string offset, after dropping the
  // string reference of any index it already had.
  if (indirect->dynsym_index != -1) {
    if (target->dynsym_index != -1 && table) drop_dynstr_ref(table, target);
    target->dynsym_index = indirect->dynsym_index;
    elf_link_set_extra(link->link_table, target, &elf_link_sym_extra::dynstr_offset,
                       elf_link_extra(indirect).dynstr_offset);
    indirect->dynsym_index = -1;
    if (indirect->extra) indirect->extra->dynstr_offset = 0;
  }
}

elf_link_sym* elf_link_real_definition(elf_link_sym* entry) {
  elf_link_sym* p = entry;
  // Follows the weak-alias chain to the first entry that is not itself a weak alias. The walk
  // stops after 2^24 steps or on returning to the start; in those cases the entry itself is
  // returned.
  for (uint32_t guard = 0; p && p->weak_alias && guard < (1u << 24); guard++) {
    p = elf_link_extra(p).alias;
    if (p == entry) break;
  }
  return p && !p->weak_alias ? p : entry;
}

// Records that a script assignment defines name. Returns false only when recording a dynamic
// symbol fails; with provide, a name that cannot be found still counts as success.
bool elf_link_record_script_assignment(quib* output, quib_link_context* link, const char* name, bool provide,
                                       bool hidden) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return true;
  // The entry is created only when provide is false.
  auto* entry = static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, !provide, true, false));
  if (!entry) return provide;
  // Resolves a warning entry to the symbol behind it, starting from its link target.
  if (entry->state == QUIB_LINK_WARNING) entry = static_cast<elf_link_sym*>(followed(entry->link_target));
  if (!entry) return provide;

  // Decided only once. A name containing "@@" is marked as versioned; a single '@' is marked as
  // hidden.
  if (entry->version_state == ELF_VERSION_UNKNOWN) {
    if (const char* at = strrchr(name, '@'))
      entry->version_state = (at > name && at[-1] == '@') ? ELF_VERSION_VERSIONED : ELF_VERSION_HIDDEN;
  }
  // The first time the entry is handled as ELF, it may be marked for dynamic export, and not_elf
  // is cleared.
  if (entry->not_elf) {
    elf_link_mark_dynamic_export(link, entry, nullptr);
    entry->not_elf = 0;
  }

  switch (entry->state) {
    case QUIB_LINK_UNDEFINED:
    case QUIB_LINK_UNDEFWEAK: {
      // Tested before the state changes, because an entry that sits on the undefined list then
      // makes the list need repair.
      bool listed = _quib_link_sym_referenced(table, entry) && entry->undefined_next != entry;
      entry->state = QUIB_LINK_NEW;
      if (listed) quib_link_repair_undef_list(table);
      break;
    }
    case QUIB_LINK_INDIRECT: {
      // The entry this one pointed at becomes the indirect one, pointing back here, and its
      // collected data is copied onto this entry, which the script now defines.
      auto* former = static_cast<elf_link_sym*>(followed(entry->link_target));
      entry->state = QUIB_LINK_UNDEFINED;
      entry->ref_file = nullptr;
      if (former && former != entry) {
        former->state = QUIB_LINK_INDIRECT;
        former->link_target = entry;
        elf_backend_copy_indirect_symbol(link, entry, former);
      }
      break;
    }
    case QUIB_LINK_WARNING:
      // A warning entry was resolved above, so reaching this state is treated as an invariant
      // failure.
      return quib_invariant_failed();
    default:
      break;
  }

  // A symbol defined only by a shared library loses that library's version data. With provide, it
  // is also reset to undefined.
  if (entry->dyn_def && !entry->obj_def) {
    if (provide) entry->state = QUIB_LINK_UNDEFINED;
    if (entry->extra) {
      entry->extra->version_node = nullptr;
      entry->extra->verdef = nullptr;
    }
  }
  entry->gc_mark = 1;
  entry->obj_def = 1;

  // A hidden assignment makes the symbol hidden, unless it is internal, and forces it local.
  if (hidden) {
    if (elf_visibility(entry->st_other) != ELF_VISIBILITY_INTERNAL)
      entry->st_other = static_cast<uint8_t>((entry->st_other & ~3) | ELF_VISIBILITY_HIDDEN);
    elf_backend_hide_symbol(link, entry, true);
  }
  uint8_t vis = elf_visibility(entry->st_other);
  // In a non-relocatable output, a hidden or internal symbol that already has a dynamic index is
  // forced local.
  if (link->output_kind != QUIB_OUTPUT_RELOCATABLE && entry->dynsym_index != -1 &&
      (vis == ELF_VISIBILITY_INTERNAL || vis == ELF_VISIBILITY_HIDDEN))
    entry->forced_local = 1;

  // The symbol becomes dynamic when the output is shared or dynamic objects reference or define
  // it, unless it is forced local or already has an index. When it is a weak alias, its real
  // definition is added too.
  if ((link->output_kind == QUIB_OUTPUT_SHARED || entry->dyn_ref || entry->dyn_def) && !entry->forced_local &&
      entry->dynsym_index == -1) {
    if (!elf_link_record_dynamic_symbol(link, entry)) return false;
    if (entry->weak_alias) {
      elf_link_sym* real = elf_link_real_definition(entry);
      if (real != entry && real->dynsym_index == -1 && !elf_link_record_dynamic_symbol(link, real)) return false;
    }
  }
  (void)output;
  return true;
}

// Always succeeds, for use where a hook with nothing to do is needed.
bool elf_link_always_true() { return true; }

// ---- dynamic symbols ----

void elf_link_mark_dynamic_export(quib_link_context* link, elf_link_sym* entry, const elf_isym* symbol) {
  // Entries that are already marked dynamic, and any relocatable output, are left alone.
  if (entry->make_dynamic || link->output_kind == QUIB_OUTPUT_RELOCATABLE) return;
  constexpr uint8_t stt_object = 1, stt_common = 5;
  auto data_type = [](uint8_t type) { return type == stt_object || type == stt_common; };
  // With dynamic_data set, data symbols are exported: object or common type, taken from the entry
  // or from the low four st_info bits of the input symbol. Otherwise only names matched by the
  // dynamic list are exported, and only while not_elf is set.
  bool data = link->dynamic_data &&
              (data_type(entry->elf_type) || (symbol && data_type(static_cast<uint8_t>(symbol->st_info & 0xf))));
  auto* list = static_cast<const quib_dynamic_list*>(link->dynamic_list);
  bool listed = entry->not_elf && quib_dynamic_list_matches(list, entry->string);
  if (data || listed) {
    entry->make_dynamic = 1;
    entry->ref_by_dynamic = 1;
  }
}

// ---- front-end accessors ----

void elf_link_set_needed_name(quib* file, const char* name) {
  if (is_elf_object(file)) elf_data(file)->recorded_name = name;
}

const char* elf_link_get_needed_name(quib* file) {
  return is_elf_object(file) ? elf_data(file)->recorded_name : nullptr;
}

uint32_t elf_link_get_dyn_lib_class(quib* file) { return is_elf_object(file) ? elf_data(file)->dynamic_link_class : 0; }

void elf_link_set_dyn_lib_class(quib* file, uint32_t bits) {
  // Only the low four class bits are stored.
  if (is_elf_object(file)) elf_data(file)->dynamic_link_class = bits & 0xf;
}

elf_needed_entry* elf_link_needed_list(quib*, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  return table ? table->needed : nullptr;
}

elf_needed_entry* elf_link_runpath_list(quib*, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  return table ? table->runpath : nullptr;
}

// A missing section or a non-ELF file counts as the same type. Otherwise the ELF sh_type values
// are compared.
bool elf_link_same_section_type(quib* file1, quib_section* section1, quib* file2, quib_section* section2) {
  if (!section1 || !section2 || !is_elf_object(file1) || !is_elf_object(file2)) return true;
  return elf_section_data(section1)->own_hdr.sh_type == elf_section_data(section2)->own_hdr.sh_type;
}
