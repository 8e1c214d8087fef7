// The format-independent symbol: owner, name, section-relative value, flag bits
// and a user word; the one-letter classes of symbol listings, the printed flag
// column, and the generic symbol slots and the defaults of formats without
// symbols.  Formats make larger records that begin with a quib_symbol.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib;
struct quib_section;
struct quib_line_record;

enum : uint32_t {
  QUIB_SYM_LOCAL = 0x1,
  QUIB_SYM_GLOBAL = 0x2,
  QUIB_SYM_DEBUGGING = 0x4,
  QUIB_SYM_FUNCTION = 0x8,
  QUIB_SYM_KEEP = 0x20,
  QUIB_SYM_ELF_COMMON = 0x40,
  QUIB_SYM_WEAK = 0x80,
  QUIB_SYM_SECTION_SYM = 0x100,
  QUIB_SYM_WAS_COMMON = 0x200,
  QUIB_SYM_OUTPUT_IN_PLACE = 0x400,
  QUIB_SYM_CONSTRUCTOR = 0x800,
  QUIB_SYM_WARNING = 0x1000,
  QUIB_SYM_INDIRECT = 0x2000,
  QUIB_SYM_FILE = 0x4000,
  QUIB_SYM_DYNAMIC = 0x8000,
  QUIB_SYM_OBJECT = 0x10000,
  QUIB_SYM_THREAD_LOCAL = 0x40000,
  QUIB_SYM_RELC = 0x80000,
  QUIB_SYM_SRELC = 0x100000,
  QUIB_SYM_SYNTHETIC = 0x200000,
  QUIB_SYM_IFUNC = 0x400000,
  QUIB_SYM_UNIQUE = 0x800000,
  QUIB_SYM_SECTION_SYM_USED = 0x1000000,
};

struct quib_symbol {
  quib* owner;
  const char* name;
  uint64_t value;
  uint32_t flags;
  quib_section* section;
  union {
    void* p;
    uint64_t i;
  } udata;
};

// How much of a symbol quib_target.print_symbol writes.
enum : int {
  QUIB_PRINT_SYMBOL_NAME = 0,
  QUIB_PRINT_SYMBOL_MORE = 1,
  QUIB_PRINT_SYMBOL_ALL = 2,
};

struct quib_symbol_info {
  uint64_t value;
  char type;
  const char* name;
};

bool quib_symbol_is_local_label(quib* file, const quib_symbol* symbol);
// Reads a file's symbol table (or its dynamic one) through its vector into a
// heap array of count + 1 slots, null-terminated, for the caller to free.  The
// count, or -1 with the error code set (*array is then null).
int64_t quib_read_symbol_table(quib* file, bool dynamic, quib_symbol*** array);
// Reads the file's symbol table once and keeps it with the file (symbols and
// symbol_count); later calls find it there.
bool quib_load_symbols(quib* file);
// The source position of an offset in a section, through the file's vector;
// false when it has none (or no way to find one).
bool quib_file_has_line_lookup(const quib* file);
bool quib_find_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                            const char** file_name, const char** function, uint32_t* line, uint32_t* discriminator);
bool quib_file_set_symbols(quib* file, quib_symbol** symbols, uint32_t count);
void quib_symbol_print_value_flags(quib* file, FILE* stream, const quib_symbol* symbol);
char quib_symbol_class_letter(const quib_symbol* symbol);
bool quib_symbol_class_is_undefined(char letter);
void quib_symbol_info_fill(const quib_symbol* symbol, quib_symbol_info* info);

// ---- slot fillers ----
quib_symbol* _quib_generic_new_symbol(quib* file);
int64_t _quib_generic_read_minisymbols(quib* file, bool dynamic, void** array, uint32_t* element_size);
quib_symbol* _quib_generic_minisymbol_symbol(quib* file, bool dynamic, const void* entry, quib_symbol* scratch);
bool _quib_generic_is_local_label(quib* file, const char* name);
// The class letter, value and name of quib_symbol_info_fill, in the slot's shape.
void _quib_generic_symbol_info(quib* file, quib_symbol* symbol, quib_symbol_info* info);
// Room for the file's symbol pointers and the terminating null.
int64_t _quib_generic_symtab_upper_bound(quib* file);

// ---- defaults of formats without symbols or debugging data ----
int64_t _quib_nosymbols_read_symtab(quib* file, quib_symbol** array);
void _quib_nosymbols_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail);
void _quib_nosymbols_symbol_info(quib* file, quib_symbol* symbol, quib_symbol_info* info);
bool _quib_nosymbols_is_local_label(quib* file, const char* name);
const char* _quib_nosymbols_version_string(quib* file, quib_symbol* symbol, bool base_only, bool* hidden);
quib_line_record* _quib_nosymbols_line_number(quib* file, quib_symbol* symbol);
quib_symbol* _quib_nosymbols_minisymbol_symbol(quib* file, bool dynamic, const void* entry, quib_symbol* scratch);
quib_symbol* _quib_nosymbols_debug_symbol(quib* file, void* data, uint64_t size);
bool _quib_nosymbols_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                                  const char** file_name, const char** function, uint32_t* line,
                                  uint32_t* discriminator);
bool _quib_nosymbols_nearest_line_alt(quib* file, const char* alt_name, quib_symbol** symbols, quib_section* section,
                                      uint64_t offset, const char** file_name, const char** function, uint32_t* line,
                                      uint32_t* discriminator);
bool _quib_nosymbols_find_line(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name,
                               uint32_t* line);
bool _quib_nosymbols_inliner_info(quib* file, const char** file_name, const char** function, uint32_t* line);
int64_t _quib_nosymbols_minisymbols(quib* file, bool dynamic, void** array, uint32_t* element_size);
int64_t _quib_nosymbols_synthetic_symtab(quib* file, int64_t count, quib_symbol** symbols, int64_t dynamic_count,
                                         quib_symbol** dynamic_symbols, quib_symbol** result);

// ---- source positions from .stab debugging sections ----
struct quib_stab_index_entry {
  uint64_t address;  // all ones in the sentinel
  const uint8_t* stab;
  const char* strings;  // the string-table part in force for this entry
  const char* directory;
  const char* file_name;
  char* function;  // null for a source-file entry
  int32_t sequence;
};

struct quib_stab_info {
  quib_section* stab_section;
  quib_section* string_section;
  uint8_t* stabs;
  uint64_t stab_size;
  char* strings;
  uint64_t string_size;
  quib_stab_index_entry* index;
  int32_t index_count;  // without the sentinel
  // The last answer: its entry, where its line range starts, the line stab it
  // stopped at and the file name then in force.
  quib_stab_index_entry* cached_entry;
  uint64_t cached_address;
  const uint8_t* cached_stab;
  const char* cached_file_name;
  char* last_path;  // the last directory + file composition, in the file's pool
};

// true with *found clear when the file has no stabs or nothing covers the
// address; false when the stabs cannot be read.  *info is built on the first
// call for the file and reused.
bool quib_stabs_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset, bool* found,
                             const char** file_name, const char** function, uint32_t* line, quib_stab_info** info);
void quib_stabs_info_free(quib* file, quib_stab_info** info);
// qsort order of index entries: by address, then by sequence number.
int _quib_stab_index_compare(const void* a, const void* b);

// ---- raw symbol tables ----
// The raw entries of an ELF file's symbol table (dynamic: its dynamic symbol
// table) and the string table it links to, for readers that index a file's
// symbols themselves, as the CTF library does.  Without such a table, or for a
// file of another format, found stays false.  The entries lie in place in the
// file's mapping, or in owned, a heap copy the caller frees; the strings stay
// readable while the descriptor lives.
struct quib_raw_symbols {
  bool found;
  const uint8_t* entries;
  uint8_t* owned;
  uint64_t size;
  uint64_t entry_size;
  const uint8_t* strings;  // null when the table links to no section
  uint64_t strings_size;
};
// False with the library's error set and *failure naming the step that failed
// ("cannot malloc symbol table", "cannot read symbol table", "cannot read
// string table"); nothing is left to free then.
bool quib_raw_symbol_table(quib* file, bool dynamic, quib_raw_symbols* out, const char** failure);
