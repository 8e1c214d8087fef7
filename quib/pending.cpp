// Minimal forms of services whose own modules are not in the library yet: the
// section table's entry constructor and list, the section identifier counter,
// and the section and symbol slot fillers the vectors name.  Each moves to its
// module; delete it here when that module arrives.
#include <cstring>

#include "quib/quib.h"
#include "quib/section.h"

quib_hash_entry* _quib_section_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_section_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (entry) memset(static_cast<void*>(&reinterpret_cast<quib_section_entry*>(entry)->section), 0, sizeof(quib_section));
  return entry;
}

int32_t _quib_section_id = 16;

void quib_section_list_clear(quib* file) {
  quib_hash_table& t = file->section_table;
  if (t.buckets) memset(static_cast<void*>(t.buckets), 0, uint64_t{t.size} * sizeof(quib_hash_entry*));
  t.count = 0;
  file->first_section = nullptr;
  file->last_section = nullptr;
  file->section_count = 0;
}

// Sections get no section symbol until the symbol module exists.
bool _quib_generic_new_section(quib*, quib_section*) { return true; }
bool _quib_generic_is_group_section(quib*, const quib_section*) { return false; }
const char* _quib_generic_group_name(quib*, const quib_section*) { return nullptr; }
bool _quib_generic_discard_group(quib*, quib_section*) { return true; }

quib_symbol* _quib_generic_new_symbol(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
int64_t _quib_generic_read_minisymbols(quib*, bool, void**, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
quib_symbol* _quib_generic_minisymbol_symbol(quib*, bool, const void* entry, quib_symbol*) {
  return static_cast<quib_symbol*>(const_cast<void*>(entry));
}
bool _quib_generic_is_local_label(quib*, const char*) { return false; }
int64_t _quib_nosymbols_read_symtab(quib*, quib_symbol** array) {
  if (array) *array = nullptr;
  return 0;
}
void _quib_nosymbols_print_symbol(quib*, FILE*, quib_symbol*, int) {}
void _quib_nosymbols_symbol_info(quib*, quib_symbol*, quib_symbol_info*) {}
const char* _quib_nosymbols_version_string(quib*, quib_symbol*, bool, bool*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
quib_line_record* _quib_nosymbols_line_number(quib*, quib_symbol*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
quib_symbol* _quib_nosymbols_minisymbol_symbol(quib*, bool, const void*, quib_symbol*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
quib_symbol* _quib_nosymbols_debug_symbol(quib*, void*, uint64_t) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
bool _quib_nosymbols_nearest_line(quib*, quib_symbol**, quib_section*, uint64_t, const char**, const char**,
                                  uint32_t*, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool _quib_nosymbols_nearest_line_alt(quib*, const char*, quib_symbol**, quib_section*, uint64_t, const char**,
                                      const char**, uint32_t*, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool _quib_nosymbols_find_line(quib*, quib_symbol**, quib_symbol*, const char**, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool _quib_nosymbols_inliner_info(quib*, const char**, const char**, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
int64_t _quib_nosymbols_minisymbols(quib*, bool, void**, uint32_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
int64_t _quib_nosymbols_synthetic_symtab(quib*, int64_t, quib_symbol**, int64_t, quib_symbol**, quib_symbol**) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
