// Sections: the four standard sections, creation and lookup by name through the
// file's section table, unique names, iteration over the creation-order list,
// the generic reading and writing of contents and the size sanity check.
// Formats reach their own per-section data through quib_target.new_section.
#include "quib/core/section.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/core/library.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/symbol.h"
#include "support/alloc.h"
#include "support/chars.h"

// Identifiers below this belong to the standard sections.
constexpr int32_t first_section_id = 16;
int32_t _quib_section_id = first_section_id;

// Section identifiers only order the sections of the files open together, so
// numbering may start again once none is open.
void _quib_section_ids_reset() { _quib_section_id = first_section_id; }

namespace {

extern quib_symbol std_symbol[4];

constexpr quib_section std_section(int i, const char* name, uint32_t flags) {
  quib_section s{};
  s.name = name;
  s.id = i;
  s.flags = flags;
  s.gc_mark = 1;
  s.output_section = &_quib_std_section[i];
  s.symbol = &std_symbol[i];
  s.symbol_slot = &_quib_std_section[i].symbol;
  return s;
}

constexpr quib_symbol std_section_symbol(int i, const char* name) {
  quib_symbol s{};
  s.name = name;
  s.flags = QUIB_SYM_SECTION_SYM;
  s.section = &_quib_std_section[i];
  return s;
}

constinit quib_symbol std_symbol[4] = {
    std_section_symbol(0, "*COM*"),
    std_section_symbol(1, "*UND*"),
    std_section_symbol(2, "*ABS*"),
    std_section_symbol(3, "*IND*"),
};

// The standard section a reserved name stands for, or null.
quib_section* standard_section_named(const char* name) {
  for (quib_section& s : _quib_std_section)
    if (strcmp(name, s.name) == 0) return &s;
  return nullptr;
}

// Only sections made through a file's table (never the standard ones) have an entry.
quib_section_entry* entry_of(quib_section* section) { return static_cast<quib_section_entry*>(section); }

quib_section* section_of(quib_hash_entry* entry) { return static_cast<quib_section_entry*>(entry); }

// The next entry after this one in its chain with the same key.  Names of one
// pattern (.d0, .d1, ...) share hashes in long runs: the check tells most of
// them apart without comparing the strings.
quib_section* next_in_chain(quib_section* section) {
  quib_hash_entry* root = entry_of(section);
  for (quib_hash_entry* e = root->next; e; e = e->next)
    if (e->hash == root->hash && e->check == root->check && strcmp(e->string, root->string) == 0) return section_of(e);
  return nullptr;
}

// Slot dispatchers: a vector that leaves a slot empty gets the library's filler.
bool run_new_section(quib* file, quib_section* section) {
  const quib_target* t = file->target;
  return t && t->new_section ? t->new_section(file, section) : _quib_generic_new_section(file, section);
}

quib_symbol* run_new_symbol(quib* file) {
  const quib_target* t = file->target;
  return t && t->new_symbol ? t->new_symbol(file) : _quib_generic_new_symbol(file);
}

bool run_read_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count) {
  const quib_target* t = file->target;
  return t && t->read_section_contents ? t->read_section_contents(file, section, buffer, offset, count)
                                       : _quib_generic_read_section_contents(file, section, buffer, offset, count);
}

bool run_write_contents(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count) {
  const quib_target* t = file->target;
  return t && t->write_section_contents ? t->write_section_contents(file, section, data, offset, count)
                                        : _quib_generic_write_section_contents(file, section, data, offset, count);
}

bool open_for_writing(const quib* file) {
  return file->direction == QUIB_DIR_WRITE || file->direction == QUIB_DIR_BOTH;
}

quib_section* invalid_operation() {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

}  // namespace

constinit quib_section _quib_std_section[4] = {
    std_section(0, "*COM*", QUIB_SEC_COMMON),
    std_section(1, "*UND*", 0),
    std_section(2, "*ABS*", 0),
    std_section(3, "*IND*", 0),
};

quib_section_extra* quib_section_extra_for(quib_section* section) {
  if (section->extra) return section->extra;
  // The standard sections belong to no file: theirs are shared like them.
  static quib_section_extra std_extra[4];
  void* extra = quib_is_std_section(section) ? &std_extra[section - _quib_std_section]
                                             : quib_pool_zalloc(section->owner, sizeof(quib_section_extra));
  if (!extra) report_alloc_failure(sizeof(quib_section_extra));
  section->extra = static_cast<quib_section_extra*>(extra);
  return section->extra;
}

uint64_t quib_section_limit(const quib* file, const quib_section* section) {
  return file->direction == QUIB_DIR_WRITE || section->raw_size == 0 ? section->size : section->raw_size;
}

// ---- finishing sections ----

quib_hash_entry* _quib_section_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_section_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (entry) memset(static_cast<void*>(section_of(entry)), 0, sizeof(quib_section));
  return entry;
}

bool quib_section_name_is_c_identifier(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (!(*p == '_' || (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  return true;
}

namespace {

// Records the kind of name a section of the file has (see quib.identifier_sections).
void note_name_kind(quib* file, const char* name) {
  if (!name) return;
  if (name[0] == '.') {
    if (str_starts_with(name, ".eh_frame")) file->eh_frame_sections = 1;
  } else if (quib_section_name_is_c_identifier(name)) {
    file->identifier_sections = 1;
  }
}

}  // namespace

quib_section* _quib_section_init(quib* file, quib_section* section) {
  note_name_kind(file, section->name);
  section->id = _quib_section_id;
  section->owner = file;
  section->index = static_cast<int32_t>(file->section_count);
  if (!run_new_section(file, section)) return nullptr;
  file->section_count++;
  _quib_section_id++;
  section->next = nullptr;
  section->prev = file->last_section;
  if (file->last_section)
    file->last_section->next = section;
  else
    file->first_section = section;
  file->last_section = section;
  return section;
}

bool _quib_generic_new_section(quib* file, quib_section* section) {
  quib_symbol* symbol = run_new_symbol(file);
  if (!symbol) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = QUIB_SYM_SECTION_SYM;
  symbol->section = section;
  section->symbol = symbol;
  section->symbol_slot = &section->symbol;
  return true;
}

// ---- lookup ----

quib_section* quib_section_by_name(quib* file, const char* name) {
  if (!name) return nullptr;
  quib_hash_entry* e = quib_hash_table_lookup(&file->section_table, name, false, false);
  return e ? section_of(e) : nullptr;
}

quib_section* quib_section_next_same_name(quib* file, quib_section* section) {
  if (quib_is_std_section(section)) return nullptr;
  if (quib_section* s = next_in_chain(section)) return s;
  if (!file) return nullptr;
  for (quib* f = file->next_input; f; f = f->next_input)
    if (quib_section* s = quib_section_by_name(f, section->name)) return s;
  return nullptr;
}

quib_section* quib_section_by_name_where(quib* file, const char* name, quib_section_predicate predicate, void* data) {
  for (quib_section* s = quib_section_by_name(file, name); s; s = next_in_chain(s))
    if (predicate(file, s, data)) return s;
  return nullptr;
}

quib_section* quib_section_namesake_where(quib_section* section, quib_section_predicate predicate, void* data) {
  quib* file = section->owner;
  if (!file || !file->namesake_sections || quib_is_std_section(section)) return nullptr;
  for (quib_section* s = quib_section_by_name(file, section->name); s; s = next_in_chain(s))
    if (s != section && predicate(file, s, data)) return s;
  return nullptr;
}

quib_section* quib_section_linker_created(quib* file, const char* name) {
  for (quib_section* s = quib_section_by_name(file, name); s; s = next_in_chain(s))
    if (s->flags & QUIB_SEC_LINKER_CREATED) return s;
  return nullptr;
}

quib_section* quib_section_find_if(quib* file, quib_section_predicate predicate, void* data) {
  for (quib_section* s = file->first_section; s; s = s->next)
    if (predicate(file, s, data)) return s;
  return nullptr;
}

void quib_map_over_sections(quib* file, void (*function)(quib* file, quib_section* section, void* data), void* data) {
  uint32_t count = 0;
  for (quib_section* s = file->first_section; s; s = s->next, count++) function(file, s, data);
  if (count != file->section_count) quib_abort("quib_map_over_sections");
}

char* quib_get_unique_section_name(quib* file, const char* name, int32_t* counter) {
  size_t len = strlen(name);
  // Room for "." and any 32-bit counter, so a negative start cannot overrun.
  size_t room = len + 13;
  char* text = static_cast<char*>(quib_heap_alloc(room));
  if (!text) return nullptr;
  memcpy(text, name, len);
  int32_t number = counter ? *counter : 1;
  do {
    if (number > 999999) quib_abort("quib_get_unique_section_name");
    snprintf(text + len, room - len, ".%d", number++);
  } while (quib_section_by_name(file, text));
  if (counter) *counter = number;
  return text;
}

// ---- creation ----

quib_section* quib_section_make_or_find(quib* file, const char* name) {
  if (!name || file->output_begun) return invalid_operation();
  // The shared standard sections outlive every file, so no per-file hook may
  // hang file data off them.
  if (quib_section* s = standard_section_named(name)) return s;
  quib_hash_entry* e = quib_hash_table_lookup(&file->section_table, name, true, false);
  if (!e) return nullptr;
  quib_section* s = section_of(e);
  if (s->name) return s;
  s->name = name;
  return _quib_section_init(file, s);
}

quib_section* quib_section_add_with_flags(quib* file, const char* name, uint32_t flags) {
  if (!name || file->output_begun) return invalid_operation();
  quib_hash_table* table = &file->section_table;
  quib_hash_entry* e = quib_hash_table_lookup(table, name, true, false);
  if (!e) return nullptr;
  quib_section* s = section_of(e);
  if (s->name) {
    // Same key, linked right behind the older entry: lookups keep finding the
    // older section and the chain walk reaches this one.
    quib_hash_entry* added = table->constructor(nullptr, table, name);
    if (!added) return nullptr;
    file->namesake_sections = 1;
    added->next = e->next;
    added->string = e->string;
    added->hash = e->hash;
    added->check = e->check;
    e->next = added;
    s = section_of(added);
  }
  s->flags = flags;
  s->name = name;
  return _quib_section_init(file, s);
}

quib_section* quib_section_add(quib* file, const char* name) { return quib_section_add_with_flags(file, name, 0); }

quib_section* quib_section_create_with_flags(quib* file, const char* name, uint32_t flags) {
  if (!file || !name || file->output_begun) return invalid_operation();
  if (standard_section_named(name)) return nullptr;
  quib_hash_entry* e = quib_hash_table_lookup(&file->section_table, name, true, false);
  if (!e) return nullptr;
  quib_section* s = section_of(e);
  if (s->name) return nullptr;
  s->name = name;
  s->flags = flags;
  return _quib_section_init(file, s);
}

quib_section* quib_section_create(quib* file, const char* name) {
  return quib_section_create_with_flags(file, name, 0);
}

bool quib_section_set_flags(quib_section* section, uint32_t flags) {
  section->flags = flags;
  return true;
}

void quib_section_rename(quib_section* section, const char* name) {
  // The standard sections are in no table; their names are fixed.
  if (!section->owner || quib_is_std_section(section)) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return;
  }
  if (quib_section_by_name(section->owner, name)) section->owner->namesake_sections = 1;
  section->name = name;
  note_name_kind(section->owner, name);
  quib_hash_rename(&section->owner->section_table, name, entry_of(section));
}

void quib_section_list_clear(quib* file) {
  quib_hash_table& t = file->section_table;
  if (t.buckets) memset(static_cast<void*>(t.buckets), 0, uint64_t{t.size} * sizeof(quib_hash_entry*));
  t.count = 0;
  file->first_section = nullptr;
  file->last_section = nullptr;
  file->section_count = 0;
}

// ---- sizes and contents ----

bool quib_section_set_size(quib_section* section, uint64_t size) {
  if (!section->owner || section->owner->output_begun) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  section->size = size;
  return true;
}

bool quib_section_set_contents(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count) {
  if (!(section->flags & QUIB_SEC_HAS_CONTENTS)) {
    // The error's own text names no section: say which one.
    return _quib_fail(QUIB_ERR_NO_CONTENTS, "%pB: cannot write section `%pA': it has no contents", file, section);
  }
  if (offset > section->size || count > section->size - offset) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  if (!open_for_writing(file)) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (section->contents && data != section->contents + offset && count)
    memmove(section->contents + offset, data, count);
  if (!run_write_contents(file, section, data, offset, count)) return false;
  file->output_begun = 1;
  return true;
}

bool quib_section_get_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count) {
  if (section->flags & QUIB_SEC_CONSTRUCTOR) {
    if (count) memset(buffer, 0, count);
    return true;
  }
  uint64_t limit = quib_section_limit(file, section);
  if (offset > limit || count > limit - offset) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  if (count == 0) return true;
  if (!(section->flags & QUIB_SEC_HAS_CONTENTS)) {
    memset(buffer, 0, count);
    return true;
  }
  if (!(section->flags & QUIB_SEC_IN_MEMORY)) return run_read_contents(file, section, buffer, offset, count);
  if (section->contents) {
    memmove(buffer, section->contents + offset, count);
    return true;
  }
  section->flags &= ~QUIB_SEC_IN_MEMORY;
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

bool quib_section_malloc_contents(quib* file, quib_section* section, uint8_t** buffer) {
  *buffer = nullptr;
  return quib_section_full_contents(file, section, buffer);
}

namespace {

// Whether the section's size is checked against its file's: the check guards
// against inputs that claim more than they hold.  A file being written holds
// what this process wrote, and its size on disk lags behind the writes still
// buffered.
bool size_checked(const quib* file, const quib_section* section, uint64_t size) {
  if (size == 0 || file->direction == QUIB_DIR_WRITE) return false;
  if (section->flags & (QUIB_SEC_LINKER_CREATED | QUIB_SEC_IN_MEMORY)) return false;
  if (!(section->flags & QUIB_SEC_HAS_CONTENTS)) return false;
  return !(file->target && file->target->flavour == QUIB_FLAVOUR_MMO);
}

// Whether size bytes of the section lie past the file's size limit, when known.
bool size_past_bound(quib_section* section, uint64_t size, uint64_t bound) {
  if (bound == 0) return false;
  if (section->compress_status == QUIB_CS_DECOMPRESS_ZLIB || section->compress_status == QUIB_CS_DECOMPRESS_ZSTD) {
    // No real compressor gains more than tenfold on section data.
    if (bound < size / 10 || (bound == size / 10 && size % 10 != 0)) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return true;
    }
    size = quib_section_extra_of(section).compressed_size;
  }
  uint64_t pos = static_cast<uint64_t>(section->filepos);
  if (section->filepos < 0 || pos > bound || bound - pos < size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return true;
  }
  return false;
}

}  // namespace

bool _quib_section_size_insane(quib* file, quib_section* section) {
  uint64_t size = quib_section_limit(file, section);
  return size_checked(file, section, size) && size_past_bound(section, size, quib_io_size_limit(file));
}

bool _quib_section_size_insane(quib* file, quib_section* section, uint64_t bound) {
  uint64_t size = quib_section_limit(file, section);
  return size_checked(file, section, size) && size_past_bound(section, size, bound);
}

// ---- group defaults of the non-ELF vectors ----

bool _quib_generic_is_group_section(quib*, const quib_section*) { return false; }
const char* _quib_generic_group_name(quib*, const quib_section*) { return nullptr; }
const char* quib_section_group_name(quib* file, const quib_section* section) {
  return file && file->target && file->target->group_name ? file->target->group_name(file, section) : nullptr;
}
bool _quib_generic_discard_group(quib*, quib_section*) { return true; }
quib_section* _quib_section_stub_invalid(quib*) { return invalid_operation(); }
