// The table that finds output section statements by name, and their creation.
// Statements of one name (other constraints, duplicates) follow the first in
// the table's chain and share its name pointer.
#include <cstring>

#include "ek/eklang.h"
#include "ek/ekmisc.h"
#include "quib/core/quib.h"

quib_hash_table output_section_table;
// Guards the release, so freeing before the first init, or freeing twice, does nothing.
static bool output_section_table_made = false;

// A new entry's statement joins current_list and output_section_list at once.
static quib_hash_entry* output_section_entry_init(quib_hash_entry* entry, quib_hash_table* table,
                                                  const char* string) {
  // When the table hands over no storage, the entry is allocated at the full size of a statement
  // entry, not only the base hash entry.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(lang_output_section_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (!entry) return nullptr;
  lang_output_section_statement* os = static_cast<lang_output_section_entry*>(entry);
  memset(static_cast<void*>(os), 0, sizeof *os);
  os->kind = stmt_output_section;
  lang_list_init(&os->children);
  os->block_value = 1;
  os->name = string;
  lang_list_append(current_list, lang_node(os));
  // The statement goes on the tail of the doubly linked output_section_list; while that list is
  // empty, it also becomes the head.
  os->prev = output_section_list.last;
  if (output_section_list.last) output_section_list.last->next = os;
  else output_section_list.head = os;
  output_section_list.last = os;
  return entry;
}

void lang_output_section_table_init() {
  // Any table from an earlier init is dropped first, together with its statements. A failed create
  // ends the link through the %F fatal message.
  lang_output_section_table_free();
  if (!quib_hash_table_init_sized(&output_section_table, output_section_entry_init, sizeof(lang_output_section_entry),
                                  61))
    ek_msg("%F%P: can not create hash table: %E\n");
  output_section_table_made = true;
}

void lang_output_section_table_free() {
  if (!output_section_table_made) return;
  quib_hash_table_release(&output_section_table);
  output_section_table_made = false;
}

static lang_output_section_statement* statement_of(quib_hash_entry* e) {
  return static_cast<lang_output_section_entry*>(e);
}

static bool constraint_matches(int32_t have, int32_t want) {
  // A negative constraint matches only itself. Wanting constraint_none accepts any statement whose
  // constraint is zero or more.
  return have == want || (want == constraint_none && have >= 0);
}

lang_output_section_statement* lang_find_or_make_output_section(const char* name, int32_t constraint, int32_t mode) {
  quib_hash_entry* first = quib_hash_table_lookup(&output_section_table, name, false, false);
  quib_hash_entry* last = nullptr;
  if (first) {
    // With lang_find_only any statement may match. With lang_find_or_create a special constraint
    // never matches. Every other mode always falls through to creating a new statement.
    bool may_find = mode == lang_find_only || (mode == lang_find_or_create && constraint != constraint_special);
    // Statements of one name sit next to each other in the chain and share the name pointer, so
    // the walk stops at the first different pointer; last ends on the final statement of that
    // name.
    for (quib_hash_entry* e = first; e && e->string == first->string; e = e->next) {
      if (may_find && constraint_matches(statement_of(e)->constraint, constraint)) return statement_of(e);
      last = e;
    }
  }
  if (mode == lang_find_only) return nullptr;

  quib_hash_entry* entry = nullptr;
  if (!first) {
    // The first statement of this name: a creating lookup runs output_section_entry_init.
    entry = quib_hash_table_lookup(&output_section_table, name, true, false);
  } else {
    // Placed after the last statement of the name, so later walks still find it in the same run.
    entry = quib_hash_insert_after(&output_section_table, last);
  }
  if (!entry) ek_msg("%F%P: failed creating section `%s': %E\n", name);
  lang_output_section_statement* os = statement_of(entry);
  os->constraint = constraint;
  if (mode == lang_create_duplicate || constraint == constraint_special) os->duplicate = 1;
  return os;
}
