// Symbol resolution: every input format adds its global symbols through
// _quib_generic_link_add_one_symbol, which classifies the incoming symbol
// (the row), takes the entry's state (the column) and runs the action the
// table gives.  Clashes leave through the link context's client operations.
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"

// clang-format off
const uint32_t quib_link_action_table[8][8] = {
    // NEW                     UNDEFINED               UNDEFWEAK               DEFINED                  DEFWEAK                 COMMON                      INDIRECT                 WARNING
    {ADD_SYM_MAKE_UNDEF,     ADD_SYM_NOTHING,        ADD_SYM_MAKE_UNDEF,     ADD_SYM_NOTE_REF,        ADD_SYM_NOTE_REF,       ADD_SYM_NOTHING,            ADD_SYM_REF_FOLLOW_LINK, ADD_SYM_WARN_FOLLOW_LINK},
    {ADD_SYM_MAKE_UNDEFWEAK, ADD_SYM_NOTHING,        ADD_SYM_NOTHING,        ADD_SYM_NOTE_REF,        ADD_SYM_NOTE_REF,       ADD_SYM_NOTHING,            ADD_SYM_REF_FOLLOW_LINK, ADD_SYM_WARN_FOLLOW_LINK},
    {ADD_SYM_DEFINE,         ADD_SYM_DEFINE,         ADD_SYM_DEFINE,         ADD_SYM_MULTIPLE_DEF,    ADD_SYM_DEFINE,         ADD_SYM_DEF_OVER_COMMON,    ADD_SYM_INDIRECT_CLASH,  ADD_SYM_FOLLOW_LINK},
    {ADD_SYM_DEFINE_WEAK,    ADD_SYM_DEFINE_WEAK,    ADD_SYM_DEFINE_WEAK,    ADD_SYM_NOTHING,         ADD_SYM_NOTHING,        ADD_SYM_NOTHING,            ADD_SYM_NOTHING,         ADD_SYM_FOLLOW_LINK},
    {ADD_SYM_MAKE_COMMON,    ADD_SYM_MAKE_COMMON,    ADD_SYM_MAKE_COMMON,    ADD_SYM_COMMON_VS_DEF,   ADD_SYM_MAKE_COMMON,    ADD_SYM_GROW_COMMON,        ADD_SYM_REF_FOLLOW_LINK, ADD_SYM_WARN_FOLLOW_LINK},
    {ADD_SYM_MAKE_INDIRECT,  ADD_SYM_MAKE_INDIRECT,  ADD_SYM_MAKE_INDIRECT,  ADD_SYM_MULTIPLE_DEF,    ADD_SYM_MAKE_INDIRECT,  ADD_SYM_COMMON_TO_INDIRECT, ADD_SYM_INDIRECT_CLASH,  ADD_SYM_FOLLOW_LINK},
    {ADD_SYM_MAKE_WARNING,   ADD_SYM_WARN_NOW,       ADD_SYM_WARN_NOW,       ADD_SYM_WARN_NOW,        ADD_SYM_WARN_NOW,       ADD_SYM_WARN_NOW,           ADD_SYM_WARN_NOW,        ADD_SYM_NOTHING},
    {ADD_SYM_ADD_TO_SET,     ADD_SYM_ADD_TO_SET,     ADD_SYM_ADD_TO_SET,     ADD_SYM_ADD_TO_SET,      ADD_SYM_ADD_TO_SET,     ADD_SYM_ADD_TO_SET,         ADD_SYM_FOLLOW_LINK,     ADD_SYM_FOLLOW_LINK},
};
// clang-format on

namespace {

// Cap on the power of two chosen for a common symbol's alignment, so no common is aligned past 16
// bytes.
constexpr uint32_t max_common_alignment_power = 4;

}  // namespace

// Smallest power whose two-to-that-power reaches size, capped: size 3 gives 2 (1<3, 2<3, 4≥3),
// sizes 0 and 1 give 0, and size 100 stops at the cap of 4.
uint32_t _quib_link_common_alignment_power(uint64_t size) {
  uint32_t power = 0;
  while (power < max_common_alignment_power && (uint64_t{1} << power) < size) power++;
  return power;
}

// A section the input owns that is not a standard section is used as it is; otherwise the input
// gets a section named "COMMON" for the common section, or the section's own name, marked
// allocated. Null when that section cannot be made.
quib_section* _quib_link_common_section(quib* input, quib_section* section) {
  if (section->owner == input && !quib_is_std_section(section)) return section;
  quib_section* s = quib_section_make_or_find(input, quib_is_com_section(section) ? "COMMON" : section->name);
  if (s) s->flags |= QUIB_SEC_ALLOC;
  return s;
}

namespace {

// With three leading underscores one is skipped, so both "__gnu_lto_slim" and the same name behind
// one extra leading character match.
bool is_lto_slim_marker(const char* name) {
  if (name[0] == '_' && name[1] == '_' && name[2] == '_') name++;
  return strcmp(name, "__gnu_lto_slim") == 0;
}

// "_" then any underscores, "GLOBAL_", any c, "I" or "D", c again.
bool constructor_kind(const char* name, bool* is_constructor) {
  if (*name != '_') return false;
  while (*name == '_') name++;
  if (strncmp(name, "GLOBAL_", 7) != 0) return false;
  name += 7;
  char c = name[0];
  if (c == '\0' || (name[1] != 'I' && name[1] != 'D') || name[2] != c) return false;
  *is_constructor = name[1] == 'I';
  return true;
}

// Everything one call works with.
struct add_state {
  quib_link_context* link;
  quib_link_table* table;
  const quib_link_client_ops* ops;
  quib* input;
  const char* name;
  uint32_t flags;
  quib_section* section;
  uint64_t value;
  const char* string;
  bool copy;
  bool collect;
  // When non-null and already filled, find_entry uses this entry instead of any lookup; the caller
  // receives the final entry through it.
  quib_link_sym** slot;
  quib_link_sym* target;  // the indirect symbol's target entry
};

// A self link marks the entry as referenced without putting it on the undefined list. An entry
// already listed, with a non-null link or as the list's tail, is left untouched.
void mark_referenced(quib_link_table* table, quib_link_sym* entry) {
  if (entry->undefined_next == nullptr && entry != table->undefined_tail) entry->undefined_next = entry;
}

// Both linker and script marks are cleared, so the entry's own state decides later resolution.
// With collect set, a constructor name is reported to the client unless an earlier weak definition
// has already reported it.
void define(add_state& s, quib_link_sym* entry, bool weak) {
  // A constructor already recorded by a weak definition is not recorded again.
  bool recorded = entry->state == QUIB_LINK_DEFWEAK;
  entry->linker_defined = 0;
  entry->script_defined = 0;
  entry->state = weak ? QUIB_LINK_DEFWEAK : QUIB_LINK_DEFINED;
  entry->section = s.section;
  entry->value = s.value;
  bool is_constructor;
  if (s.collect && !recorded && constructor_kind(entry->string, &is_constructor))
    s.ops->constructor_entry(s.link, is_constructor, entry->string, s.input, s.section, s.value);
}

// The common size arrives as value. Its record is allocated from the table's hash memory, so no
// separate free is needed. A NEW entry also goes on the undefined list.
bool make_common(add_state& s, quib_link_sym* entry) {
  auto* info =
      static_cast<quib_link_common_info*>(quib_hash_table_alloc(&s.table->table, sizeof(quib_link_common_info)));
  if (!info) return false;
  info->section = _quib_link_common_section(s.input, s.section);
  if (!info->section) return false;
  info->alignment_power = _quib_link_common_alignment_power(s.value);
  if (entry->state == QUIB_LINK_NEW) quib_link_add_undef(s.table, entry);
  entry->state = QUIB_LINK_COMMON;
  entry->common_info = info;
  entry->size = s.value;
  s.table->commons_made++;
  entry->linker_defined = 0;
  entry->script_defined = 0;
  return true;
}

// The clash is reported first; afterwards only an entry still common and strictly smaller grows.
// Example: existing size 4, incoming 8 gives size 8, power 3 and the incoming file's section.
bool grow_common(add_state& s, quib_link_sym* entry) {
  quib_assert(entry->state == QUIB_LINK_COMMON);
  quib_link_common_conflict(s.link, entry, s.input, QUIB_LINK_COMMON, s.value);
  if (entry->state != QUIB_LINK_COMMON || s.value <= entry->size) return true;
  quib_section* section = _quib_link_common_section(s.input, s.section);
  if (!section) return false;
  entry->size = s.value;
  entry->common_info->alignment_power = _quib_link_common_alignment_power(s.value);
  entry->common_info->section = section;
  return true;
}

// Whether following t's chain of aliases comes back to entry.
bool alias_loop(quib_link_sym* entry, quib_link_sym* t) {
  for (quib_link_sym* c = t; c; c = c->link_target) {
    if (c == entry) return true;
    if (c->state != QUIB_LINK_INDIRECT && c->state != QUIB_LINK_WARNING) break;
  }
  return false;
}

// MAKE_INDIRECT; *again tells the caller to go on with the undefined row.
bool make_indirect(add_state& s, quib_link_sym* entry, bool* again) {
  quib_link_sym* t = s.target;
  // Longer chains and the alias of a name to itself are loops as well; left
  // in place, lookups that follow aliases would never end.
  if (alias_loop(entry, t))
    return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB: indirect symbol `%s' to `%s' is a loop", s.input, s.name,
                      s.string);
  if (t->state == QUIB_LINK_NEW) {
    t->state = QUIB_LINK_UNDEFINED;
    t->ref_file = s.input;
    quib_link_add_undef(s.table, t);
  }
  bool was_new = entry->state == QUIB_LINK_NEW;
  entry->link_target = t;
  entry->state = QUIB_LINK_INDIRECT;
  *again = !was_new;
  return true;
}

// The text is copied into table memory when copy is set. A new entry copied from the old one takes
// its place in the hash table as a warning that links to the old entry, so later lookups meet the
// warning first. The caller's slot is updated to it.
bool make_warning(add_state& s, quib_link_sym* entry) {
  const char* text = s.string;
  if (s.copy && text) {
    size_t n = strlen(text) + 1;
    char* stored = static_cast<char*>(quib_hash_table_alloc(&s.table->table, n));
    if (!stored) return false;
    memcpy(stored, text, n);
    text = stored;
  }
  quib_hash_table* hash = &s.table->table;
  auto* fresh = static_cast<quib_link_sym*>(hash->constructor(nullptr, hash, entry->string));
  if (!fresh) return false;
  // The hash-entry part, state, flags and list link; the unions are set below.
  *fresh = *entry;
  fresh->state = QUIB_LINK_WARNING;
  fresh->link_target = entry;
  fresh->warning_text = text;
  quib_hash_replace(hash, entry, fresh);
  if (s.slot) *s.slot = fresh;
  return true;
}

// An entry nobody has referenced yet is wrapped so that the warning fires on its first reference.
// Otherwise the warning is issued at once, with a note when sections are garbage collected.
bool warn_now(add_state& s, quib_link_sym* entry) {
  bool referenced = _quib_link_sym_referenced(s.table, entry);
  if (!referenced && !entry->ref_by_regular && !entry->ref_by_dynamic) return make_warning(s, entry);
  quib* owner = quib_link_sym_owner_file(entry);
  quib_link_linker_warning(s.link, s.string, entry->string, owner, nullptr, 0);
  if (s.link->gc_sections)
    quib_link_info_message(
        s.link, "%P: %pB: note: the message above does not take linker garbage collection into account\n", owner);
  return true;
}

// The entry (and the indirect target) the symbol goes to.
quib_link_sym* find_entry(add_state& s, uint32_t row) {
  if (row == QUIB_ROW_INDIRECT) {
    s.target = quib_wrapped_link_table_lookup(s.input, s.link, s.string, true, s.copy, false);
    if (!s.target) return nullptr;
  }
  if (row == QUIB_ROW_COMMON && s.link->output_kind != QUIB_OUTPUT_RELOCATABLE && is_lto_slim_marker(s.name))
    _quib_report("%pB: plugin needed to handle lto object", s.input);
  if (s.slot && *s.slot) return *s.slot;
  if (row == QUIB_ROW_UNDEFINED || row == QUIB_ROW_WEAK_UNDEFINED)
    return quib_wrapped_link_table_lookup(s.input, s.link, s.name, true, s.copy, false);
  return quib_link_table_lookup(s.table, s.name, true, s.copy, false);
}

}  // namespace

// The tests run in order, so indirect wins over warning and constructor, and weak over common.
// Example: a weak symbol in the undefined section gives the weak-undefined row, and one in a
// common section gives the weak-defined row.
uint32_t _quib_link_symbol_row(uint32_t flags, const quib_section* section) {
  if (quib_is_ind_section(section) || (flags & QUIB_SYM_INDIRECT)) return QUIB_ROW_INDIRECT;
  if (flags & QUIB_SYM_WARNING) return QUIB_ROW_WARNING;
  if (flags & QUIB_SYM_CONSTRUCTOR) return QUIB_ROW_SET_ELEMENT;
  if (quib_is_und_section(section)) return (flags & QUIB_SYM_WEAK) ? QUIB_ROW_WEAK_UNDEFINED : QUIB_ROW_UNDEFINED;
  if (flags & QUIB_SYM_WEAK) return QUIB_ROW_WEAK_DEFINED;
  if (section->flags & QUIB_SEC_COMMON) return QUIB_ROW_COMMON;
  return QUIB_ROW_DEFINED;
}

bool _quib_generic_link_add_one_symbol(quib_link_context* link, quib* input, const char* name, uint32_t flags,
                                       quib_section* section, uint64_t value, const char* string, bool copy,
                                       bool collect, quib_link_sym** entry_slot) {
  // A missing section asserts and is then handled as undefined.
  if (!section) {
    quib_assert(false);
    section = quib_und_section;
  }
  add_state s{link, link->link_table, link->client_ops, input,  name, flags, section, value, string,
              copy, collect,          entry_slot,       nullptr};
  uint32_t row = _quib_link_symbol_row(flags, section);

  // Without a table or a name, or when lookup fails, the slot is cleared and false returned.
  quib_link_sym* entry = s.table && name ? find_entry(s, row) : nullptr;
  if (!entry) {
    if (entry_slot) *entry_slot = nullptr;
    return false;
  }

  // The client's notice callback can stop the addition by returning false.
  if (link->notice_all || (link->notice_table && quib_hash_table_lookup(link->notice_table, name, false, false))) {
    if (!quib_link_symbol_notice(link, entry, s.target, input, section, value, flags)) return false;
  }
  // Set before any action; a warning made below replaces it with the new entry.
  if (entry_slot) *entry_slot = entry;

  for (;;) {
    // A script-defined entry is classed as undefined, so input definitions override it: the
    // defined row then gives DEFINE, not MULTIPLE_DEF. Masking with 7 keeps the index inside the
    // eight columns.
    uint32_t column = entry->script_defined ? uint32_t{QUIB_LINK_UNDEFINED} : uint32_t{entry->state};
    switch (quib_link_action_table[row][column & 7]) {
      case ADD_SYM_MAKE_UNDEF:
        entry->state = QUIB_LINK_UNDEFINED;
        entry->ref_file = input;
        quib_link_add_undef(s.table, entry);
        return true;
      case ADD_SYM_MAKE_UNDEFWEAK:
        entry->state = QUIB_LINK_UNDEFWEAK;
        entry->ref_file = input;
        return true;
      case ADD_SYM_DEFINE:
        define(s, entry, false);
        return true;
      case ADD_SYM_DEFINE_WEAK:
        define(s, entry, true);
        return true;
      case ADD_SYM_MAKE_COMMON:
        return make_common(s, entry);
      case ADD_SYM_NOTE_REF:
        mark_referenced(s.table, entry);
        return true;
      case ADD_SYM_COMMON_VS_DEF:
        quib_link_common_conflict(link, entry, input, QUIB_LINK_COMMON, value);
        return true;
      case ADD_SYM_DEF_OVER_COMMON:
        quib_assert(entry->state == QUIB_LINK_COMMON);
        quib_link_common_conflict(link, entry, input, QUIB_LINK_DEFINED, 0);
        define(s, entry, false);
        return true;
      case ADD_SYM_NOTHING:
        return true;
      case ADD_SYM_GROW_COMMON:
        return grow_common(s, entry);
      case ADD_SYM_MULTIPLE_DEF:
        quib_link_multiple_definition(link, entry, input, section, value);
        return true;
      // An alias whose target is a weak definition is retried on that target, so the incoming
      // symbol can override it. An indirect with the same target name passes silently; anything
      // else is a multiple definition.
      case ADD_SYM_INDIRECT_CLASH: {
        quib_link_sym* t = entry->link_target;
        if (t->state == QUIB_LINK_DEFWEAK) {
          entry = t;
          continue;
        }
        if (!(string && strcmp(string, t->string) == 0))
          quib_link_multiple_definition(link, entry, input, section, value);
        return true;
      }
      case ADD_SYM_COMMON_TO_INDIRECT:
        quib_assert(entry->state == QUIB_LINK_COMMON);
        quib_link_common_conflict(link, entry, input, QUIB_LINK_INDIRECT, 0);
        // After the conflict is reported, the common entry becomes an alias like any other.
        [[fallthrough]];
      case ADD_SYM_MAKE_INDIRECT: {
        bool again = false;
        if (!make_indirect(s, entry, &again)) return false;
        if (!again) return true;
        // Retried with the undefined row, this time against the entry's new indirect column.
        row = QUIB_ROW_UNDEFINED;
        continue;
      }
      case ADD_SYM_ADD_TO_SET:
        s.ops->set_element(link, entry, QUIB_RELOC_CTOR, input, section, value);
        return true;
      case ADD_SYM_MAKE_WARNING:
        return make_warning(s, entry);
      case ADD_SYM_WARN_NOW:
        return warn_now(s, entry);
      // The alias or warning itself takes no action; the same row runs again on the entry it links
      // to.
      case ADD_SYM_FOLLOW_LINK:
        entry = entry->link_target;
        continue;
      case ADD_SYM_REF_FOLLOW_LINK:
        mark_referenced(s.table, entry);
        entry = entry->link_target;
        continue;
      // The stored warning fires once, then is cleared. Plugin dummy inputs neither fire nor clear
      // it, but still follow the link.
      case ADD_SYM_WARN_FOLLOW_LINK:
        if (entry->warning_text && !(input->flags & QUIB_F_PLUGIN_DUMMY)) {
          quib_link_linker_warning(link, entry->warning_text, entry->string, input, nullptr, 0);
          entry->warning_text = nullptr;
        }
        entry = entry->link_target;
        continue;
      // Any action value the table does not name aborts.
      default:
        quib_abort("_quib_generic_link_add_one_symbol");
    }
  }
}
