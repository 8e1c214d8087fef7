// Link sets (constructor tables and a.out-style sets): the elements the object
// library reports through the client operations, and their emission as data
// statements in the constructors list that a CONSTRUCTORS statement places.
#pragma once
#include <cstdint>
#include <unordered_map>
#include "ek/base/ek.h"

#include "quib/core/reloc.h"

struct quib_section;
struct quib_link_sym;

struct link_set_element {
  link_set_element* next;
  const char* name;  // the element's symbol, or none
  quib_section* section;
  uint64_t value;  // offset in the section
};

struct link_set {
  link_set* next;
  quib_link_sym* entry;  // its name is the set's name
  quib_reloc_code reloc;
  uint32_t count;
  link_set_element* elements;  // in order of addition
  link_set_element** elements_tail;
};

// The sets of one link; set_table_reset gives a fresh record.
struct set_table_state {
  link_set* link_set_list = nullptr;  // newest set first
  bool sets_emitted = false;
  bool map_header_printed = false;
  // The set of each link-table entry, for elements arriving by the thousand.
  std::unordered_map<const quib_link_sym*, link_set*> set_by_entry;
};
inline set_table_state& set_table() { return *ek_current_run->set_table; }

void set_table_add_entry(quib_link_sym* entry, quib_reloc_code reloc, const char* name, quib_section* section,
                         uint64_t value);
// The initialisation priority a name encodes ("_GLOBAL_$I$00100..."), or -1.
int64_t set_entry_priority(const char* name);
// Orders two elements: the higher priority first.  Equal priorities compare equal
// (the sort is stable, so they keep their order of addition).
int32_t set_entry_compare(const link_set_element* a, const link_set_element* b);
// Emits every set into the constructors list; once per link.
void set_table_emit();
// Forgets every set (start of a link; the records live in the statement pool).
void set_table_reset();
