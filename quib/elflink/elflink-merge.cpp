// The ELF merge rules: before the generic add sees a global symbol of an ELF
// input, decide between it and the entry it meets (versions, type and TLS
// clashes, then the ordered rules: objects over shared objects, strong over
// weak, commons), merge visibilities, and make name@@VER definitions stand for
// name and name@VER.
#include <cstring>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"

namespace {

bool is_undefined(const quib_link_sym* e) { return e->state == QUIB_LINK_UNDEFINED || e->state == QUIB_LINK_UNDEFWEAK; }
bool is_common_section(const quib_section* s) { return s && (s->flags & QUIB_SEC_COMMON); }
bool hidden_or_internal(const elf_link_sym* e) {
  uint8_t v = elf_visibility(e->st_other);
  return v == ELF_VISIBILITY_INTERNAL || v == ELF_VISIBILITY_HIDDEN;
}

// The text after the last '@' of a name, or null when there is none or it is empty.
const char* version_of(const char* name) {
  const char* at = strrchr(name, '@');
  return at && at[1] ? at + 1 : nullptr;
}

// The state (and the state's data) of one entry copied onto another.
void take_state(quib_link_sym* to, const quib_link_sym* from) {
  to->state = from->state;
  to->link_target = from->link_target;  // every pointer of the first union
  to->value = from->value;              // and of the second
}

// An entry that lost its definition: undefined, referencing the input, when
// something references it, else new.
void undefine_or_renew(quib_link_table* table, elf_link_sym* e, quib* input) {
  if (_quib_link_sym_referenced(table, e)) {
    bool listed = e->undefined_next != e;
    e->state = QUIB_LINK_UNDEFINED;
    e->ref_file = input;
    if (!listed) {
      e->undefined_next = nullptr;
      quib_link_add_undef(table, e);
    }
  } else {
    e->state = QUIB_LINK_NEW;
  }
}

// A file that is not ELF has no back end: its commons go where the default puts them.
quib_section* backend_common_section(const elf_backend_hooks* bed, quib_section* section) {
  return bed ? elf_backend_common_section(bed, section) : elf_link_common_section_default(section);
}

// The TLS clash message: the TLS side first.
void report_tls_clash(const char* name, quib* t_input, quib_section* t_section, bool t_def, quib* n_input,
                      quib_section* n_section, bool n_def) {
  if (t_def && n_def)
    _quib_report("%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA", name,
                 t_input, t_section, n_input, n_section);
  else if (t_def)
    _quib_report("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB", name, t_input, t_section,
                 n_input);
  else if (n_def)
    _quib_report("%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA", name, t_input, n_input,
                 n_section);
  else
    _quib_report("%s: TLS reference in %pB mismatches non-TLS reference in %pB", name, t_input, n_input);
}

// A copy of a name's first length bytes in the table's pool.
char* table_copy(quib_link_table* table, const char* name, size_t length) {
  auto* copy = static_cast<char*>(quib_hash_table_alloc(&table->table, length + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

// The facts an indirect entry hands to its target when one name starts to
// stand for another (the default-version steps).
void hand_over(quib* input, quib_link_context* link, elf_link_sym* indirect, elf_link_sym* target,
               quib_section* section, bool dynamic, bool def_rule, bool* dynsym) {
  elf_backend_copy_indirect_symbol(link, target, indirect);
  elf_link_merge_symbol_visibility(input, target, indirect->st_other, section, true, dynamic);
  target->dyn_ref_strong |= indirect->dyn_ref_strong;
  indirect->defined_in_dynamic |= target->defined_in_dynamic;
  if (*dynsym) return;
  if (!dynamic)
    *dynsym = !quib_link_executable(link) || (def_rule && indirect->dyn_def) || indirect->dyn_ref;
  else
    *dynsym = indirect->obj_ref;
}

// ---- the rules between an entry's old definition and a new symbol ----

// What the rules read and change.
struct merge_facts {
  quib_link_context* link;
  quib* input;
  const elf_merge_input& in;
  elf_merge_outcome* out;
  elf_link_sym* hi;  // the entry the name found
  elf_link_sym* h;   // the entry it stands for
  elf_isym* sym;
  quib_section* sec;
  const elf_backend_hooks* bed;
  quib* oldbfd;
  quib_section* oldsec;
  bool newdef = false, olddef = false, newweak = false, oldweak = false, newdyn = false, olddyn = false;
  bool newfunc = false, oldfunc = false, new_lto = false, old_lto = false;
  bool newdyncommon = false, olddyncommon = false;
  elf_link_sym* flip = nullptr;  // an indirect entry that takes the old definition's place
};

// A shared object's definition gives way: the entry becomes a reference from
// the shared object, and an indirect entry that found it takes its place.
void old_definition_leaves(merge_facts& f, quib* owner) {
  f.h->state = QUIB_LINK_UNDEFINED;
  f.h->ref_file = owner;
  f.out->size_change_ok = true;
  if (f.hi->state == QUIB_LINK_INDIRECT)
    f.flip = f.hi;
  else if (f.h->extra) {
    f.h->extra->version_node = nullptr;
    f.h->extra->verdef = nullptr;
  }
}

// Two strong definitions of regular objects: the second is reported and dropped.
bool multiple_definition(merge_facts& f) {
  elf_link_sym* h = f.h;
  if (!(f.olddef && !f.oldweak && !f.olddyn && f.newdef && !f.newweak && !f.newdyn && !f.in.default_version &&
        h->obj_def && !(f.old_lto && !f.new_lto)))
    return false;
  quib_link_multiple_definition(f.link, h, f.input, f.sec, f.out->value);
  f.out->skip = true;
  return true;
}

// Two shared objects' commons of different sizes: the larger size is kept.
void dynamic_common_sizes(merge_facts& f) {
  elf_link_sym* h = f.h;
  if (!(f.olddyncommon && f.newdyncommon && f.sym->st_size != h->sym_size)) return;
  quib_link_common_conflict(f.link, h, f.input, QUIB_LINK_COMMON, f.sym->st_size);
  if (f.sym->st_size > h->sym_size) h->sym_size = f.sym->st_size;
  f.out->size_change_ok = true;
}

// A shared object's definition yields to what the entry holds: the generic
// add sees a reference from the shared object.
void dynamic_yields(merge_facts& f) {
  elf_link_sym* h = f.h;
  if (!(f.newdyn && f.newdef && (f.olddef || (h->state == QUIB_LINK_COMMON && (f.newweak || f.newfunc))))) return;
  f.out->override = f.input;
  f.newdef = false;
  f.newdyncommon = false;
  f.out->section = f.sec = quib_und_section;
  f.out->size_change_ok = true;
  if (h->state == QUIB_LINK_COMMON) f.out->type_change_ok = true;
}

// A shared object's common-like definition joins a common: the larger size wins.
void dynamic_common_joins_common(merge_facts& f) {
  if (!(f.newdyncommon && f.h->state == QUIB_LINK_COMMON)) return;
  f.out->override = f.oldbfd;
  f.out->value = f.sym->st_size;
  f.out->section = f.sec = backend_common_section(f.bed, f.oldsec);
  f.out->size_change_ok = true;
  f.newdef = false;
}

// A weak definition after a definition is dropped; its visibility still counts.
void weak_yields(merge_facts& f) {
  elf_link_sym* h = f.h;
  if (!(f.newdef && f.olddef && f.newweak)) return;
  if (!(f.old_lto && !f.new_lto)) {
    f.newdef = false;
    f.out->skip = true;
  }
  elf_link_merge_symbol_visibility(f.input, h, f.sym->st_other, f.sec, f.newdef, f.newdyn);
  if (h->dynsym_index != -1 && hidden_or_internal(h)) elf_backend_hide_symbol(f.link, h, true);
}

// A regular object's definition (or common over a weak or function one)
// takes over from a shared object's definition.
void regular_overrides_dynamic(merge_facts& f) {
  elf_link_sym* h = f.h;
  bool new_common = is_common_section(f.sec);
  if (!(!f.newdyn && (f.newdef || (new_common && (f.oldweak || f.oldfunc))) && f.olddyn && f.olddef && h->dyn_def))
    return;
  old_definition_leaves(f, h->section ? h->section->owner : f.oldbfd);
  f.olddef = false;
  f.olddyncommon = false;
  if (new_common) {
    if (f.oldfunc) {
      h->dyn_def = 0;
      h->elf_type = 0;
    }
    f.out->type_change_ok = true;
  }
}

// A regular object's common meets a shared object's common-like definition:
// the common takes the larger size and the old alignment.
void common_over_dynamic_common(merge_facts& f) {
  elf_link_sym* h = f.h;
  if (!(f.olddyncommon && !f.newdyn && is_common_section(f.sec))) return;
  quib_link_common_conflict(f.link, h, f.input, QUIB_LINK_COMMON, f.out->value);
  if (h->sym_size > f.out->value) f.out->value = h->sym_size;
  quib_section* old_section = h->section;
  // Only the first spelling of a default-version name meets a dynamic common here.
  quib_assert(!f.in.default_version);
  f.out->old_alignment = old_section->align_power;
  old_definition_leaves(f, old_section->owner);
  f.out->type_change_ok = true;
}

// The rules in the order they apply, each testing its whole condition on the
// facts as the rules before it left them: a rule clears what the next ones read
// (the new or old definition, the section), so none is chosen in advance.
// True: a rule ended the merge (the symbol is done).
bool apply_merge_rules(merge_facts& f) {
  if (multiple_definition(f)) return true;
  dynamic_common_sizes(f);
  dynamic_yields(f);
  dynamic_common_joins_common(f);
  weak_yields(f);
  regular_overrides_dynamic(f);
  common_over_dynamic_common(f);
  return false;
}

}  // namespace

namespace {

// The merge of another spelling of a default-version definition: no
// multiple-definition check; only the entry, skip and override are used.
bool merge_spelling(quib* input, quib_link_context* link, const char* name, elf_isym* sym, quib_section* sec,
                    uint64_t value, elf_link_sym** entry, bool* skip, quib** override) {
  elf_merge_outcome out{};
  bool ok = elf_link_merge_symbol(link, {input, name, sym, sec, value, true}, &out);
  *entry = out.entry;
  *skip = out.skip;
  *override = out.override;
  return ok;
}

}  // namespace

bool elf_link_merge_symbol(quib_link_context* link, const elf_merge_input& in, elf_merge_outcome* out) {
  quib* input = in.input;
  const char* name = in.name;
  elf_isym* sym = in.symbol;
  out->skip = false;
  out->override = nullptr;
  out->section = in.section;
  out->value = in.value;
  out->matched = in.default_version;
  quib_link_table* table = link->link_table;
  elf_link_table* etable = elf_link_table_of(link);
  const elf_backend_hooks* bed = elf_backend_of(input);
  quib_section* sec = in.section;

  // A reference may be looked up under a wrapped name, not the one hashed.
  bool wrapped = quib_is_und_section(sec) && link->wrap_table;
  quib_link_sym* found = wrapped  ? quib_wrapped_link_table_lookup(input, link, name, true, false, false)
                         : in.key ? quib_link_table_lookup_keyed(table, name, *in.key, true, false, false)
                                  : quib_link_table_lookup(table, name, true, false, false);
  if (!found) return false;
  auto* hi = static_cast<elf_link_sym*>(found);
  out->entry = hi;

  const char* new_version = nullptr;
  if (hi->version_state != ELF_VERSION_NONE) {
    const char* at = strrchr(name, '@');
    if (at) {
      if (hi->version_state == ELF_VERSION_UNKNOWN)
        hi->version_state = (at > name && at[-1] != '@') ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
      new_version = at[1] ? at + 1 : nullptr;
    } else {
      hi->version_state = ELF_VERSION_NONE;
    }
  }

  elf_link_sym* h = elf_link_followed(hi);
  if (!h) return false;

  if (!out->matched) {
    if (hi == h || h->state == QUIB_LINK_NEW ||
        (h->version_state != ELF_VERSION_HIDDEN && hi->version_state != ELF_VERSION_HIDDEN)) {
      out->matched = true;
    } else {
      const char* old_version = (h->version_state == ELF_VERSION_VERSIONED || h->version_state == ELF_VERSION_HIDDEN)
                                    ? version_of(h->string)
                                    : nullptr;
      out->matched =
          (!old_version && !new_version) || (old_version && new_version && strcmp(old_version, new_version) == 0);
    }
  }

  quib* oldbfd = nullptr;
  quib_section* oldsec = nullptr;
  switch (h->state) {
    case QUIB_LINK_UNDEFINED:
    case QUIB_LINK_UNDEFWEAK:
      oldbfd = h->ref_file;
      break;
    case QUIB_LINK_DEFINED:
    case QUIB_LINK_DEFWEAK:
      oldsec = h->section;
      oldbfd = oldsec ? oldsec->owner : nullptr;
      break;
    case QUIB_LINK_COMMON:
      if (h->common_info) {
        oldsec = h->common_info->section;
        oldbfd = oldsec ? oldsec->owner : nullptr;
        out->old_alignment = h->common_info->alignment_power;
      }
      break;
    default:
      break;
  }
  out->old_input = oldbfd;

  uint8_t bind = elf_st_bind(sym->st_info);
  uint8_t newtype = elf_st_type(sym->st_info);
  bool newweak = bind == STB_WEAK;
  bool oldweak = h->state == QUIB_LINK_DEFWEAK || h->state == QUIB_LINK_UNDEFWEAK;
  out->old_weak = oldweak;

  elf_link_mark_dynamic_export(link, h, sym);

  bool newdyn = elf_link_input_is_dynamic(input);
  if (newdyn) {
    if (quib_is_und_section(sec)) {
      if (!newweak) h->dyn_ref_strong = hi->dyn_ref_strong = 1;
    } else {
      hi->defined_in_dynamic = 1;
      if (out->matched) h->defined_in_dynamic = 1;
    }
  }

  if (h->state == QUIB_LINK_NEW) {
    h->not_elf = 0;
    return true;
  }

  if (oldbfd == input && (newweak || oldweak) && (!newdyn || !h->obj_def)) return true;

  bool olddyn = oldbfd ? elf_link_input_is_dynamic(oldbfd)
                       : (oldsec && oldsec->symbol && (oldsec->symbol->flags & QUIB_SYM_DYNAMIC));

  bool new_lto = elf_link_input_is_lto(input);
  bool old_lto = elf_link_input_is_lto(oldbfd);
  if (!(etable && etable->loading_needed_libraries) && oldbfd && new_lto != old_lto) {
    if (newdyn != olddyn) {
      h->ref_by_dynamic = 1;  // dynamic_nonir_ref
      hi->ref_by_dynamic = 1;
    } else if (old_lto && hi->state == QUIB_LINK_INDIRECT) {
      hi->state = QUIB_LINK_UNDEFINED;
      hi->ref_file = oldbfd;
    }
  }

  bool new_common = is_common_section(sec);
  bool newdef = !quib_is_und_section(sec) && !new_common;
  bool olddef = !is_undefined(h) && h->state != QUIB_LINK_COMMON;
  bool newfunc = newtype != STT_NOTYPE && elf_link_is_function_type(bed, newtype);
  bool oldfunc = h->elf_type != STT_NOTYPE && elf_link_is_function_type(bed, h->elf_type);

  // Type clash between two definitions (commons count as definitions here).
  if (!(newfunc && oldfunc) && newtype != h->elf_type && newtype != STT_NOTYPE && h->elf_type != STT_NOTYPE &&
      (newdef || new_common) && (olddef || h->state == QUIB_LINK_COMMON)) {
    if (newdyn && !olddyn) {
      out->skip = true;
      return true;
    }
    if (!newdyn && olddyn && hi != h && h->dyn_def) {
      h = hi;
      elf_backend_hide_symbol(link, h, true);
      h->forced_local = 0;
      h->dyn_ref = 0;
      h->dyn_def = 0;
      h->defined_in_dynamic = 0;
      undefine_or_renew(table, h, input);
      return true;
    }
  }

  if (oldbfd && !old_lto && !new_lto && newtype != h->elf_type && (newtype == STT_TLS || h->elf_type == STT_TLS)) {
    bool new_def_here = newdef || new_common;
    bool old_def_here = olddef || h->state == QUIB_LINK_COMMON;
    if (newtype == STT_TLS)
      report_tls_clash(name, input, sec, new_def_here, oldbfd, oldsec, old_def_here);
    else
      report_tls_clash(name, oldbfd, oldsec, old_def_here, input, sec, new_def_here);
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }

  // Visibility against dynamic definitions.
  if (newdyn && !quib_is_und_section(sec) && elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT) {
    out->skip = true;
    h->dyn_ref = 1;
    hi->dyn_ref = 1;
    if (elf_visibility(h->st_other) == ELF_VISIBILITY_PROTECTED) return elf_link_record_dynamic_symbol(link, h);
    return true;
  }
  if (!newdyn && elf_visibility(sym->st_other) != ELF_VISIBILITY_DEFAULT && h->dyn_def) {
    bool protected_vis = elf_visibility(sym->st_other) == ELF_VISIBILITY_PROTECTED;
    auto reset = [&](elf_link_sym* e) {
      if (!protected_vis) {
        elf_backend_hide_symbol(link, e, true);
        e->forced_local = 0;
        e->dyn_ref = 0;
      } else {
        e->dyn_ref = 1;
      }
      e->dyn_def = 0;
      e->sym_size = 0;
      e->elf_type = 0;
    };
    if (hi->state == QUIB_LINK_INDIRECT) {
      if (h->obj_ref) {
        take_state(hi, h);
        h->state = QUIB_LINK_INDIRECT;
        h->link_target = hi;
        elf_backend_copy_indirect_symbol(link, hi, h);
        reset(h);
      }
      h = hi;
    }
    undefine_or_renew(table, h, input);
    reset(h);
    return true;
  }

  if (newdef && !newdyn && (olddyn || h->script_defined)) newweak = false;
  if (olddef && newdyn) oldweak = false;

  if ((newfunc && oldfunc) || newweak || oldweak || (newdef && is_undefined(h))) out->type_change_ok = true;
  if (out->type_change_ok || is_undefined(h)) out->size_change_ok = true;

  merge_facts f{link, input, in, out, hi, h, sym, sec, bed, oldbfd, oldsec};
  f.newdef = newdef;
  f.olddef = olddef;
  f.newweak = newweak;
  f.oldweak = oldweak;
  f.newdyn = newdyn;
  f.olddyn = olddyn;
  f.newfunc = newfunc;
  f.oldfunc = oldfunc;
  f.new_lto = new_lto;
  f.old_lto = old_lto;
  f.newdyncommon = newdyn && !newweak && !newfunc && newdef && (sec->flags & QUIB_SEC_ALLOC) &&
                   !(sec->flags & QUIB_SEC_HAS_CONTENTS) && sym->st_size != 0;
  f.olddyncommon = h->state == QUIB_LINK_DEFINED && h->dyn_def && h->section && (h->section->flags & QUIB_SEC_ALLOC) &&
                   !(h->section->flags & QUIB_SEC_HAS_CONTENTS) && h->sym_size != 0 && !oldfunc;

  if (bed && bed->merge_symbol) {
    if (!bed->merge_symbol(h, sym, &out->section, newdef, olddef, oldbfd, oldsec)) return false;
    f.sec = out->section;
  }

  if (apply_merge_rules(f)) return true;

  if (elf_link_sym* flip = f.flip) {
    take_state(flip, h);
    h->state = QUIB_LINK_INDIRECT;
    h->link_target = flip;
    elf_backend_copy_indirect_symbol(link, flip, h);
    if (h->dyn_def) {
      h->dyn_def = 0;
      flip->dyn_ref = 1;
    }
  }
  return true;
}

void elf_link_merge_symbol_visibility(quib* input, elf_link_sym* entry, uint8_t st_other, quib_section* section,
                                      bool definition, bool dynamic) {
  const elf_backend_hooks* bed = elf_backend_of(input);
  if (bed && bed->merge_symbol_other) bed->merge_symbol_other(entry, st_other, definition, dynamic);
  uint8_t vis = elf_visibility(st_other);
  if (!dynamic) {
    uint8_t old = elf_visibility(entry->st_other);
    // Internal (1) is stricter than hidden (2), hidden than protected (3); default never wins.
    if (vis != ELF_VISIBILITY_DEFAULT && (old == ELF_VISIBILITY_DEFAULT || vis < old))
      entry->st_other = static_cast<uint8_t>((entry->st_other & ~3u) | vis);
  } else if (definition && vis != ELF_VISIBILITY_DEFAULT && section && !(section->flags & QUIB_SEC_READONLY)) {
    entry->protected_def = 1;
  }
}

bool elf_link_add_default_version(quib* input, quib_link_context* link, elf_link_sym* h, const char* name,
                                  elf_isym* sym, quib_section* sec, uint64_t value, bool* dynsym) {
  const char* at = strchr(name, '@');
  switch (h->version_state) {
    case ELF_VERSION_NONE:
    case ELF_VERSION_HIDDEN:
      return true;
    case ELF_VERSION_UNKNOWN:
      if (!at) {
        h->version_state = ELF_VERSION_NONE;
        return true;
      }
      if (at[1] != '@') {
        h->version_state = ELF_VERSION_HIDDEN;
        return true;
      }
      h->version_state = ELF_VERSION_VERSIONED;
      break;
    default:
      if (!at || at[1] != '@') return true;
      break;
  }

  quib_link_table* table = link->link_table;
  bool dynamic = elf_link_input_is_dynamic(input);
  const elf_backend_hooks* bed = elf_backend_of(input);
  bool collect = bed && bed->flags.collects_constructors;
  const char* version = at + 2;
  size_t base_length = static_cast<size_t>(at - name);

  // The plain name.
  char* shortname = table_copy(table, name, base_length);
  if (!shortname) return false;
  {
    elf_link_sym* hs = nullptr;
    bool skip = false;
    quib* override = nullptr;
    if (!merge_spelling(input, link, shortname, sym, sec, value, &hs, &skip, &override)) return false;
    bool go_on = !skip;
    if (go_on && (hs->obj_def || (quib_link_sym_defined(hs) && !hs->obj_def && !hs->dyn_def))) {
      auto* tree = link->version_info;
      if (!elf_link_extra(hs).version_node && tree) {
        bool hide = false;
        quib_version_node* found = quib_version_for_symbol(tree, shortname, &hide);
        elf_link_set_extra(link->link_table, hs, &elf_link_sym_extra::version_node, found);
        if (found && hide) {
          elf_backend_hide_symbol(link, hs, true);
          go_on = false;
        }
      }
      quib_version_node* node = elf_link_extra(hs).version_node;
      if (go_on && node && node->name && strcmp(node->name, version) != 0) go_on = false;
    }
    if (go_on) {
      if (!override) {
        if (link->output_kind != QUIB_OUTPUT_RELOCATABLE && quib_link_sym_defined(hs) && hs->section &&
            elf_link_input_is_lto(hs->section->owner)) {
          quib* owner = hs->section->owner;
          hs->state = QUIB_LINK_UNDEFINED;
          hs->ref_file = owner;
        }
        quib_link_sym* slot = hs;
        if (!_quib_generic_link_add_one_symbol(link, input, shortname, QUIB_SYM_INDIRECT, quib_ind_section, 0, name,
                                               false, collect, &slot))
          return false;
        hs = static_cast<elf_link_sym*>(slot);
      } else {
        elf_link_sym* target = elf_link_followed(hs);
        h->state = QUIB_LINK_INDIRECT;
        h->link_target = target;
        if (h->dyn_def) {
          h->dyn_def = 0;
          hs->dyn_ref = 1;
          if ((hs->obj_ref || hs->obj_def) && !elf_link_record_dynamic_symbol(link, hs)) return false;
        }
      }
      elf_link_sym* indirect = override ? h : hs;
      if (indirect->state == QUIB_LINK_WARNING) indirect = static_cast<elf_link_sym*>(indirect->link_target);
      if (indirect->state == QUIB_LINK_INDIRECT) {
        auto* target = static_cast<elf_link_sym*>(indirect->link_target);
        hand_over(input, link, indirect, target, sec, dynamic, true, dynsym);
      }
    }
  }

  // The name@VER spelling.
  char* hidden_name = table_copy(table, name, strlen(name));
  if (!hidden_name) return false;
  memmove(hidden_name + base_length + 1, hidden_name + base_length + 2, strlen(version) + 1);
  elf_link_sym* hv = nullptr;
  bool skip = false;
  quib* override = nullptr;
  if (!merge_spelling(input, link, hidden_name, sym, sec, value, &hv, &skip, &override)) return false;
  if (skip) {
    if (dynamic || h->state != QUIB_LINK_DEFWEAK || !quib_link_sym_defined(hv)) return true;
    // A weak name@@VER next to a strong name@VER of the same object: the
    // strong definition moves to the default name.
    h->state = QUIB_LINK_DEFINED;
    h->section = hv->section;
    h->value = hv->value;
    hv->state = QUIB_LINK_INDIRECT;
    hv->link_target = h;
  } else if (override) {
    if (!quib_link_sym_defined(hv)) {
      _quib_report("%pB: unexpected redefinition of indirect versioned symbol `%s'", input, hidden_name);
    }
    return true;
  } else {
    quib_link_sym* slot = hv;
    if (!_quib_generic_link_add_one_symbol(link, input, hidden_name, QUIB_SYM_INDIRECT, quib_ind_section, 0, name,
                                           false, collect, &slot))
      return false;
    hv = static_cast<elf_link_sym*>(slot);
  }
  if (hv->state == QUIB_LINK_INDIRECT) hand_over(input, link, hv, h, sec, dynamic, false, dynsym);
  return true;
}
