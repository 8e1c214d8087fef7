// The dynamic holder and the decisions about single dynamic symbols: choosing
// the holder input and its .dynstr, adding holder sections (each section
// family makes its own, elflink-families.cpp), the linkage symbols on them,
// entering symbols in .dynsym, the flag fixing, adjustment and export walks run
// before sizing, copy-relocation placement and the predicates that say whether
// a reference binds inside the output.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

constexpr uint32_t max_align_power = 62;

bool undefined(const quib_link_sym* e) { return e->state == QUIB_LINK_UNDEFINED || e->state == QUIB_LINK_UNDEFWEAK; }

bool is_elf_file(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format_data;
}

const elf_backend_hooks* output_backend(const quib_link_context* link) {
  return link && link->output ? elf_backend_of(link->output) : nullptr;
}

// The record of the holder's vector: its hooks decide the target's part.
const elf_backend_hooks* holder_backend(const elf_link_table* table, const quib_link_context* link) {
  if (table->dynobj && elf_backend_of(table->dynobj)) return elf_backend_of(table->dynobj);
  return output_backend(link);
}

// Defined in a relocatable object, neither by one nor by a shared object: a common definition.

uint8_t visibility_of(const elf_link_sym* e) { return elf_visibility(e->st_other); }
bool hidden_or_internal(const elf_link_sym* e) {
  uint8_t v = visibility_of(e);
  return v == ELF_VISIBILITY_INTERNAL || v == ELF_VISIBILITY_HIDDEN;
}

// References to the entry bind to its definition in the output.
bool symbolic_binding(const elf_link_sym* e, const quib_link_context* link) {
  return !e->unique_global && (link->symbolic || e->start_stop || (link->dynamic && !e->make_dynamic));
}

// Protected data counts as bound locally unless the back end lets shared
// objects refer to it from outside.
bool protected_data_binds_locally(const quib_link_context* link) {
  const elf_backend_hooks* bed = output_backend(link);
  return link->protected_data_policy == 0 ||
         (link->protected_data_policy < 0 && !(bed && bed->flags.protected_data_external));
}

bool version_script_hides(const quib_link_context* link, const elf_link_sym* e) {
  return quib_version_script_hides_symbol(link->version_info, e->string);
}

elf_link_sym* follow_indirect(elf_link_sym* e) {
  while (e && e->state == QUIB_LINK_INDIRECT) e = static_cast<elf_link_sym*>(e->link_target);
  return e;
}

bool set_alignment(quib_section* s, uint32_t power) {
  if (power > max_align_power) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  s->align_power = power;
  return true;
}

// The input that holds the dynamic sections when the first one is needed:
// a relocatable ELF input of the table's back end, preferably the one given.
quib* choose_holder(quib* input, const elf_link_table* table, const quib_link_context* link) {
  auto unsuitable = [](const quib* f) { return (f->flags & QUIB_F_DYNAMIC) || f->plugin_state != 0; };
  if (!unsuitable(input)) return input;
  for (quib* f = link->first_input; f; f = f->next_input) {
    if (unsuitable(f) || (f->flags & QUIB_F_LINKER_CREATED) || !is_elf_file(f)) continue;
    if (elf_data(f)->target_id != table->table_id) continue;
    if (f->first_section && f->first_section->sec_info_type == QUIB_SEC_INFO_JUST_SYMS) continue;
    return f;
  }
  return input;
}

// Adds the name without its version to .dynstr; the string-table index or -1.
int64_t add_unversioned_name(elf_strtab* dynstr, const char* name) {
  const char* at = strchr(name, '@');
  if (!at) return elf_strtab_add(dynstr, name, false);
  size_t n = static_cast<size_t>(at - name);
  char* copy = static_cast<char*>(quib_heap_alloc(n + 1));
  if (!copy) return -1;
  memcpy(copy, name, n);
  copy[n] = '\0';
  int64_t index = elf_strtab_add(dynstr, copy, true);
  free(copy);
  return index;
}

bool fail_walk(elf_link_failed_state* state) {
  state->failed = true;
  return false;
}

}  // namespace

// ---- the holder and its sections ----

bool elf_link_create_dynstr(quib* input, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  if (!table->dynobj) table->dynobj = choose_holder(input, table, link);
  if (!table->dynstr) {
    table->dynstr = elf_strtab_create();
    if (!table->dynstr) return false;
  }
  return true;
}

quib_section* elf_link_add_holder_section(quib* holder, const char* name, uint32_t flags, uint32_t align_power,
                                          uint32_t type) {
  // Always a new section, even when the holder has one of the name already.
  quib_section* s = quib_section_add_with_flags(holder, name, flags);
  if (!s || !set_alignment(s, align_power)) return nullptr;
  if (type && s->format_data) elf_section_data(s)->own_hdr.sh_type = type;
  return s;
}

elf_holder_style elf_link_holder_style(quib* holder, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(holder);
  if (!bed) bed = output_backend(link);
  uint32_t flags = bed->dynamic_section_flags;
  return {bed, flags, flags | QUIB_SEC_READONLY, bed->class_table->file_align_log2};
}

bool elf_link_create_dynamic_sections(quib* input, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  if (table->dynamic_sections_created) return true;
  if (!elf_link_create_dynstr(input, link)) return false;
  if (!elf_link_create_family_sections(table->dynobj, link, table)) return false;
  // Then the target's own, beside the families'.
  const elf_backend_hooks* bed = elf_link_holder_style(table->dynobj, link).bed;
  if (bed->create_dynamic_sections && !bed->create_dynamic_sections(table->dynobj, link)) return false;
  table->dynamic_sections_created = true;
  return true;
}

elf_link_sym* elf_link_define_linkage_symbol(quib* holder, quib_link_context* link, quib_section* section,
                                             const char* name) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), nullptr;
  // The link's own definition replaces whatever the inputs said of the name.
  if (quib_link_sym* old = quib_link_table_lookup(table, name, false, false, false)) old->state = QUIB_LINK_NEW;
  const elf_backend_hooks* bed = output_backend(link);
  quib_link_sym* added = nullptr;
  if (!_quib_generic_link_add_one_symbol(link, holder, name, QUIB_SYM_GLOBAL, section, 0, nullptr, false,
                                         bed && bed->flags.collects_constructors, &added))
    return nullptr;
  quib_assert(added != nullptr);
  if (!added) return nullptr;
  auto* entry = static_cast<elf_link_sym*>(added);
  entry->obj_def = 1;
  entry->not_elf = 0;
  entry->linker_defined = 1;
  entry->elf_type = STT_OBJECT;
  if (visibility_of(entry) != ELF_VISIBILITY_INTERNAL)
    entry->st_other = static_cast<uint8_t>((entry->st_other & ~3u) | ELF_VISIBILITY_HIDDEN);
  elf_backend_hide_symbol(link, entry, true);
  return entry;
}

// ---- .dynsym and .dynamic entries ----

bool elf_link_record_dynamic_symbol(quib_link_context* link, elf_link_sym* entry) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  if (entry->dynsym_index != -1) return true;
  // A definition a plugin will replace is recorded when the replacement comes.
  if (quib_link_sym_defined(entry) && entry->section && entry->section->owner &&
      entry->section->owner->plugin_state != 0)
    return true;
  if (hidden_or_internal(entry) && !undefined(entry)) {
    entry->forced_local = 1;
    return true;
  }
  entry->dynsym_index = static_cast<int32_t>(table->dynsym_count++);
  if (!table->dynstr) {
    table->dynstr = elf_strtab_create();
    if (!table->dynstr) return false;
  }
  int64_t index = add_unversioned_name(table->dynstr, entry->string);
  if (index < 0) return false;
  elf_link_extra_for(table, entry)->dynstr_offset = static_cast<uint32_t>(index);
  return true;
}

// ---- local symbols in .dynsym ----

namespace {

// The record of (input, index); the list is short and only back ends that ask
// for local dynamic symbols fill it.
elf_local_dynsym* find_local_dynsym(elf_link_table* table, const quib* input, uint64_t index) {
  for (elf_local_dynsym* p = table->local_dynsyms; p; p = p->next)
    if (p->input == input && p->input_index == index) return p;
  return nullptr;
}

}  // namespace

int elf_link_record_local_dynamic_symbol(quib_link_context* link, quib* input, uint64_t symbol_index) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), 0;
  if (find_local_dynsym(table, input, symbol_index)) return 1;
  if (!is_elf_file(input)) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return 0;
  }
  elf_file_data* d = elf_data(input);
  const elf_ishdr& symtab = d->symtab_hdr;
  uint64_t count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  if (symbol_index >= count) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return 0;
  }
  auto* record = static_cast<elf_local_dynsym*>(quib_pool_zalloc(input, sizeof(elf_local_dynsym)));
  if (!record) return 0;
  auto* symbol = static_cast<elf_isym*>(quib_pool_zalloc(input, sizeof(elf_isym)));
  if (!symbol) {
    quib_pool_release(input, record);
    return 0;
  }
  auto release = [&](int result) {
    quib_pool_release(input, symbol);
    quib_pool_release(input, record);
    return result;
  };
  uint8_t raw[64];
  uint8_t ext[4];
  if (!quib_elf_get_elf_syms(input, &symtab, 1, symbol_index, symbol, raw, ext)) return release(0);
  if (symbol->st_shndx != SHN_UNDEF && symbol->st_shndx < SHN_LORESERVE) {
    quib_section* s = elf_section_from_index(input, symbol->st_shndx);
    if (!s || quib_is_abs_section(s->output_section)) return release(2);  // in a discarded section
  }
  if (!table->dynstr) {
    table->dynstr = elf_strtab_create();
    if (!table->dynstr) return release(0);
  }
  const char* name = elf_string_from_section(input, symtab.sh_link, symbol->st_name);
  int64_t index = name ? elf_strtab_add(table->dynstr, name, false) : -1;
  if (index < 0) return release(0);
  symbol->st_name = static_cast<uint32_t>(index);
  symbol->st_info = static_cast<uint8_t>((STB_LOCAL << 4) | (symbol->st_info & 0xf));
  record->input = input;
  record->input_index = symbol_index;
  record->dynamic_index = -1;
  record->symbol = symbol;
  record->next = table->local_dynsyms;
  table->local_dynsyms = record;
  table->dynsym_count++;
  return 1;
}

int64_t elf_link_local_dynindx(quib_link_context* link, quib* input, uint64_t symbol_index) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return -1;
  elf_local_dynsym* record = find_local_dynsym(table, input, symbol_index);
  return record ? record->dynamic_index : -1;
}

bool elf_link_record_undefweak_dynamic(quib_link_context* link, elf_link_sym* entry) {
  if (link->output_kind == QUIB_OUTPUT_PIE && entry->state == QUIB_LINK_UNDEFWEAK && entry->dynsym_index == -1)
    return elf_link_record_dynamic_symbol(link, entry);
  return true;
}

// ---- before the dynamic sections are sized ----

bool elf_link_fix_symbol_flags(elf_link_sym* entry, elf_link_failed_state* state) {
  quib_link_context* link = state->link;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), fail_walk(state);
  if (entry->not_elf) {
    // First seen in an input that is not ELF: what its ELF side says is unknown.
    entry = follow_indirect(entry);
    if (!quib_link_sym_defined(entry) || is_elf_file(entry->section->owner)) {
      entry->obj_ref = 1;
      entry->obj_ref_strong = 1;
    } else {
      entry->obj_def = 1;
    }
    if (entry->dynsym_index == -1 && (entry->dyn_def || entry->dyn_ref) && !elf_link_record_dynamic_symbol(link, entry))
      return fail_walk(state);
  } else if (quib_link_sym_defined(entry) && !entry->obj_def) {
    // Defined by the linker or a non-ELF input: the output defines it.
    quib* owner = entry->section->owner;
    if (owner ? !is_elf_file(owner) : (quib_is_abs_section(entry->section) && !entry->dyn_def)) entry->obj_def = 1;
  }

  const elf_backend_hooks* bed = holder_backend(table, link);
  if (bed && bed->fixup_symbol && !bed->fixup_symbol(link, entry)) return fail_walk(state);

  if (entry->state == QUIB_LINK_DEFINED && !entry->obj_def && entry->obj_ref && !entry->dyn_def) {
    quib* owner = entry->section ? entry->section->owner : nullptr;
    if (!elf_link_input_is_dynamic(owner) && !elf_link_input_is_lto(owner)) entry->obj_def = 1;
  }

  uint8_t vis = visibility_of(entry);
  if (entry->state == QUIB_LINK_UNDEFINED && entry->symtab_index == ELF_SYMTAB_DISCARDED) {
    elf_backend_hide_symbol(link, entry, true);
  } else if (entry->state == QUIB_LINK_UNDEFWEAK && vis != ELF_VISIBILITY_DEFAULT) {
    elf_backend_hide_symbol(link, entry, true);
  } else if (quib_link_executable(link) && entry->version_state == ELF_VERSION_HIDDEN && !link->export_dynamic &&
             !entry->make_dynamic && !entry->dyn_ref && entry->obj_def) {
    // A hidden version defined here that no shared object asks for stays local.
    elf_backend_hide_symbol(link, entry, true);
  } else if (entry->needs_plt && quib_link_pic(link) &&
             (symbolic_binding(entry, link) || vis != ELF_VISIBILITY_DEFAULT) && entry->obj_def) {
    // Calls bind to the definition here: no PLT entry is needed.
    elf_backend_hide_symbol(link, entry, hidden_or_internal(entry));
  }

  if (entry->weak_alias) {
    elf_link_sym* real = elf_link_real_definition(entry);
    if (real->obj_def || !quib_link_sym_defined(real)) {
      // The definition is ours, or gone: the ring no longer stands for one value.
      elf_link_sym* p = entry;
      for (uint32_t guard = 0; p && guard < (1u << 24); guard++) {
        p->weak_alias = 0;
        p = elf_link_extra(p).alias;
        if (p == entry) break;
      }
    } else if (real != entry) {
      elf_link_sym* alias = follow_indirect(entry);
      quib_assert(quib_link_sym_defined(alias));
      quib_assert(real->dyn_def);
      elf_backend_copy_indirect_symbol(link, real, alias);
    }
  }
  return true;
}

bool elf_link_adjust_dynamic_symbol(quib_link_sym* link_entry, void* walk_state) {
  auto* state = static_cast<elf_link_failed_state*>(walk_state);
  quib_link_context* link = state->link;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing(), fail_walk(state);
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  if (entry->state == QUIB_LINK_INDIRECT) return true;
  if (!elf_link_fix_symbol_flags(entry, state)) return false;

  if (entry->state == QUIB_LINK_UNDEFWEAK) {
    if (link->dynamic_undefined_weak == 0) {
      elf_backend_hide_symbol(link, entry, true);
    } else if (link->dynamic_undefined_weak > 0 && entry->obj_ref && visibility_of(entry) == ELF_VISIBILITY_DEFAULT &&
               !version_script_hides(link, entry) && !elf_link_record_dynamic_symbol(link, entry)) {
      return fail_walk(state);
    }
  }

  // Nothing for the dynamic linker to do: no PLT, and not a shared object's
  // symbol that a regular object uses.
  if (!entry->needs_plt && entry->elf_type != ELF_STT_GNU_IFUNC &&
      (entry->obj_def || !entry->dyn_def ||
       (!entry->obj_ref && !(entry->weak_alias && elf_link_real_definition(entry)->dynsym_index != -1)))) {
    entry->plt.refcount = table->plt_offset_init;
    return true;
  }
  if (entry->dyn_adjusted) return true;
  entry->dyn_adjusted = 1;

  if (entry->weak_alias) {
    // The alias takes its definition's place, so the definition goes first.
    elf_link_sym* real = elf_link_real_definition(entry);
    if (real != entry) {
      real->obj_ref = 1;
      if (!elf_link_adjust_dynamic_symbol(real, state)) return false;
    }
  }
  if (entry->sym_size == 0 && entry->elf_type == STT_NOTYPE && !entry->needs_plt)
    _quib_report("warning: type and size of dynamic symbol `%s' are not defined", entry->string);

  const elf_backend_hooks* bed = holder_backend(table, link);
  if (!bed || !bed->adjust_dynamic_symbol) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return fail_walk(state);
  }
  if (!bed->adjust_dynamic_symbol(link, entry)) return fail_walk(state);
  return true;
}

bool elf_link_export_dynamic_symbol(quib_link_sym* link_entry, void* walk_state) {
  auto* state = static_cast<elf_link_failed_state*>(walk_state);
  quib_link_context* link = state->link;
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  if (entry->state == QUIB_LINK_INDIRECT) return true;
  if (!link->export_dynamic && !entry->make_dynamic) return true;
  if (entry->dynsym_index == -1 && (entry->obj_def || entry->obj_ref) && !version_script_hides(link, entry) &&
      !elf_link_record_dynamic_symbol(link, entry))
    return fail_walk(state);
  return true;
}

// ---- copy relocations ----

bool elf_link_adjust_copy_reloc_symbol(quib_link_context* link, elf_link_sym* entry, quib_section* dynbss) {
  // The copy keeps the alignment its address shows, at most its section's.
  uint32_t power = entry->section ? entry->section->align_power : 0;
  if (power > 63) power = 63;
  while (power > 0 && (entry->value & ((uint64_t{1} << power) - 1)) != 0) power--;
  if (power > dynbss->align_power && !set_alignment(dynbss, power)) return false;
  uint64_t mask = (uint64_t{1} << power) - 1;
  uint64_t offset = dynbss->size > UINT64_MAX - mask ? UINT64_MAX : (dynbss->size + mask) & ~mask;
  entry->section = dynbss;
  entry->value = offset;
  dynbss->size = offset > UINT64_MAX - entry->sym_size ? UINT64_MAX : offset + entry->sym_size;
  if (entry->protected_def && protected_data_binds_locally(link))
    quib_link_error_message(link, "%P: copy reloc against protected `%pT' is dangerous\n", entry->string);
  return true;
}

// ---- where references bind ----

bool elf_link_symbol_references_local(elf_link_sym* entry, quib_link_context* link, bool local_protected) {
  if (!entry || hidden_or_internal(entry) || entry->forced_local) return true;
  if (!entry->obj_def && !elf_link_common_definition(entry)) return false;
  if (entry->dynsym_index == -1) return true;
  if (quib_link_executable(link) || symbolic_binding(entry, link)) return true;
  if (visibility_of(entry) == ELF_VISIBILITY_DEFAULT) return false;
  // Protected from here on.
  if (!elf_link_table_of(link)) return true;
  if (link->indirect_extern_access > 0) return true;
  if (protected_data_binds_locally(link) && !elf_link_is_function_type(output_backend(link), entry->elf_type))
    return true;
  return local_protected;
}

bool elf_link_symbol_is_dynamic(elf_link_sym* entry, quib_link_context* link, bool not_local_protected) {
  if (!entry) return false;
  entry = elf_link_followed(entry);
  if (!entry || entry->dynsym_index == -1 || entry->forced_local) return false;
  bool stays_local = quib_link_executable(link) || symbolic_binding(entry, link);
  if (hidden_or_internal(entry)) return false;
  if (visibility_of(entry) == ELF_VISIBILITY_PROTECTED) {
    if (!elf_link_table_of(link)) return false;
    if (!not_local_protected || !elf_link_is_function_type(output_backend(link), entry->elf_type)) stays_local = true;
  }
  if (!entry->obj_def && !elf_link_common_definition(entry)) return true;
  return !stays_local;
}
