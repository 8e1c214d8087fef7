// Link sets: recording the elements the object library reports, ordering them
// by the priority their names encode, and emitting each set as an aligned,
// counted, zero-terminated table of data (or reloc) statements.
#include "ek/layout/eklang-ctor.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

// Replaces the whole record with a default one; the sets and elements themselves are left in the
// pool they were allocated from.
void set_table_reset() { set_table() = {}; }

static const char* set_name(const link_set* set) { return set->entry->string; }

void set_table_add_entry(quib_link_sym* entry, quib_reloc_code reloc, const char* name, quib_section* section,
                         uint64_t value) {
  // The map slot is taken by reference, so a new set stored into it below is found by later calls
  // for the same entry without a second lookup.
  link_set*& set = set_table().set_by_entry[entry];
  if (!set) {
    // A new set is pushed on the front of the list, so the list runs newest set first, and it
    // starts with an empty element chain whose tail points at its own head.
    set = static_cast<link_set*>(lang_pool_alloc(sizeof(link_set)));
    set->next = set_table().link_set_list;
    set->entry = entry;
    set->reloc = reloc;
    set->count = 0;
    set->elements = nullptr;
    set->elements_tail = &set->elements;
    set_table().link_set_list = set;
  } else if (set->reloc != reloc) {
    ek_msg("%X%P: different relocs used in set %s\n", set_name(set));
    return;
  }
  // Only the first element's file is compared, and only when both sections have an owner; elements
  // without a section pass the check.
  if (set->elements) {
    quib* first = set->elements->section ? set->elements->section->owner : nullptr;
    quib* next = section ? section->owner : nullptr;
    if (first && next && strcmp(quib_file_target_name(first), quib_file_target_name(next)) != 0) {
      ek_msg("%X%P: different object file formats composing set %s\n", set_name(set));
      return;
    }
  }
  auto* e = static_cast<link_set_element*>(lang_pool_alloc(sizeof(link_set_element)));
  e->next = nullptr;
  e->name = name;
  e->section = section;
  e->value = value;
  *set->elements_tail = e;
  set->elements_tail = &e->next;
  ++set->count;
}

// Example: "__GLOBAL_$I$00100x" skips both underscores, matches "GLOBAL_", takes '$' as the joiner
// with 'I' between, and reads the digits "00100" as 100. Any other shape, or no digit after the
// second joiner, gives -1.
int64_t set_entry_priority(const char* name) {
  if (!name) return -1;
  const char* p = name;
  while (*p == '_') ++p;
  if (strncmp(p, "GLOBAL_", 7) != 0) return -1;
  p += 7;
  char joiner = p[0];
  if (joiner == '\0' || (p[1] != 'I' && p[1] != 'D') || p[2] != joiner) return -1;
  p += 3;
  if (*p < '0' || *p > '9') return -1;
  int64_t priority = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    priority = priority * 10 + (*p - '0');
    if (priority > INT32_MAX) priority = INT32_MAX;  // no wider than the priorities compilers emit
  }
  return priority;
}

// A null name counts as "", which has priority -1, so unnamed elements sort after every element
// with a priority. Example: priorities 100 and 200 put 200 first.
int32_t set_entry_compare(const link_set_element* a, const link_set_element* b) {
  int64_t pa = set_entry_priority(a->name ? a->name : "");
  int64_t pb = set_entry_priority(b->name ? b->name : "");
  if (pa != pb) return pa > pb ? -1 : 1;
  return 0;
}

// The elements are copied out, sorted stably and relinked, which rebuilds the tail pointer so
// later additions would still append.
static void sort_elements(link_set* set) {
  std::vector<link_set_element*> elements;
  elements.reserve(set->count);
  for (link_set_element* e = set->elements; e; e = e->next) elements.push_back(e);
  std::stable_sort(elements.begin(), elements.end(),
                   [](const link_set_element* a, const link_set_element* b) { return set_entry_compare(a, b) < 0; });
  set->elements = nullptr;
  set->elements_tail = &set->elements;
  for (link_set_element* e : elements) {
    e->next = nullptr;
    *set->elements_tail = e;
    set->elements_tail = &e->next;
  }
}

static void print_map_line(const link_set* set, const link_set_element* e) {
  if (!ek_config().map_file) return;
  if (!set_table().map_header_printed) {
    ek_msg_map("\nSet                 Symbol\n\n");
    set_table().map_header_printed = true;
  }
  const char* name = set_name(set);
  size_t length = strlen(name);
  ek_msg_map("%s", name);
  // Set names are padded to column 20. Example: a 10-character name gets 10 spaces, while a
  // 19-character name breaks the line and starts the symbol 20 spaces in.
  if (length > 18) {
    ek_print_newline();
    ek_print_spaces(20);
  } else {
    ek_print_spaces(static_cast<int32_t>(20 - length));
  }
  if (e->name)
    ek_msg_map("%pT\n", e->name);
  else
    ek_msg_map("%G\n", e->section ? e->section->owner : nullptr, e->section, e->value);
}

// The descriptor the set's elements are stored with, or none after reporting why.
static const reloc_howto* set_howto(const link_set* set) {
  // The output file's descriptor is tried first. A relocatable output must supply it itself, but
  // other outputs fall back to the descriptor of the file that owns the first element's section.
  quib* output = ek_link_context().output;
  const char* code = quib_reloc_code_text(set->reloc);
  if (!code) code = "(unknown)";
  const reloc_howto* howto = output ? quib_howto_for_code(output, set->reloc) : nullptr;
  if (howto) return howto;
  if (ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE) {
    ek_msg("%X%P: %s does not support reloc %s for set %s\n", quib_file_target_name(output), code, set_name(set));
    return nullptr;
  }
  quib_section* first = set->elements ? set->elements->section : nullptr;
  quib* file = first ? first->owner : nullptr;
  if (!file) {
    ek_msg("%X%P: special section %s does not support reloc %s for set %s\n", first ? first->name : "(none)", code,
           set_name(set));
    return nullptr;
  }
  howto = quib_howto_for_code(file, set->reloc);
  if (!howto)
    ek_msg("%X%P: %s does not support reloc %s for set %s\n", quib_file_target_name(file), code, set_name(set));
  return howto;
}

static void emit_set(link_set* set) {
  // A set whose symbol is already defined or weakly defined is not emitted.
  if (set->entry->state == QUIB_LINK_DEFINED || set->entry->state == QUIB_LINK_DEFWEAK) return;
  const reloc_howto* howto = set_howto(set);
  if (!howto) return;
  // An unsupported width is reported, and the table is then laid out as 4-byte LONG entries.
  uint32_t size = howto->field_bytes;
  int32_t kind = LONG;
  switch (size) {
    case 1:
      kind = BYTE;
      break;
    case 2:
      kind = SHORT;
      break;
    case 4:
      kind = LONG;
      break;
    case 8:
      kind = howto->overflow_kind == QUIB_OVF_SIGNED ? SQUAD : QUAD;
      break;
    default:
      ek_msg("%X%P: unsupported size %d for set %s\n", static_cast<int32_t>(size), set_name(set));
      size = 4;
      break;
  }
  // Layout: align to the entry width, define the set symbol at that address, then the count, one
  // entry per element and a zero. Example: 3 elements of 4 bytes take 20 bytes.
  lang_new_assignment_statement(exp_make_assignment(".", exp_make_unary(ALIGN_K, exp_make_int(size)), false));
  lang_new_assignment_statement(exp_make_assignment(set_name(set), exp_make_name(NAME, "."), false));
  lang_new_data_statement(kind, exp_make_int(set->count));
  bool relocatable = ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE;
  for (link_set_element* e = set->elements; e; e = e->next) {
    print_map_line(set, e);
    // Each section that holds an element, other than the absolute section, gets the keep flag.
    if (e->section && e->section != quib_abs_section) e->section->flags |= QUIB_SEC_KEEP;
    if (relocatable)
      lang_new_reloc_statement(set->reloc, howto, e->section, e->name, exp_make_int(e->value));
    else
      lang_new_data_statement(kind, exp_make_section_value(e->section, e->value));
  }
  lang_new_data_statement(kind, exp_make_int(0));
}

void set_table_emit() {
  // The flag is set before any work, so a second call does nothing even if the first one reported
  // errors.
  if (set_table().sets_emitted) return;
  set_table().sets_emitted = true;
  if (lang_layout().constructors_sorted)
    for (link_set* set = set_table().link_set_list; set; set = set->next) sort_elements(set);
  lang_list_init(&lang_layout().constructors_list);
  // While the constructors list is pushed, every statement created by emit_set lands in that list;
  // the pop restores the previous target.
  push_stat_ptr(&lang_layout().constructors_list);
  for (link_set* set = set_table().link_set_list; set; set = set->next) emit_set(set);
  pop_stat_ptr();
}
