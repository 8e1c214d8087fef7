// Symbols: local labels, installing a symbol table on an output, the class
// letters and flag column of symbol listings, the generic symbol slots (new
// symbols from the file's pool, minisymbols as symbol pointers) and the
// defaults of formats that carry no symbols or debugging data.
#include "quib/core/symbol.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace {

// A target without its own hook, or a file with no target, falls back to the generic
// leading-character rule.
bool run_is_local_label_name(quib* file, const char* name) {
  const quib_target* t = file->target;
  return t && t->is_local_label_name ? t->is_local_label_name(file, name) : _quib_generic_is_local_label(file, name);
}

// A reserved section-name prefix counts only when the name ends there or goes
// on with '.', '$' or a digit.
bool has_reserved_prefix(const char* name, const char* prefix) {
  // Example: ".idata$2" and ".idata" match the prefix ".idata", while ".idatax" does not.
  size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0) return false;
  char c = name[n];
  return c == '\0' || c == '.' || c == '$' || (c >= '0' && c <= '9');
}

struct section_name_class {
  const char* prefix;
  char letter;
};
// The table is scanned in order, and the first matching prefix decides the letter.
constexpr section_name_class section_name_classes[] = {
    {".drectve", 'i'},
    {".idata", 'i'},
    {".edata", 'e'},
    {".pdata", 'p'},
};

// Name classes win over flags. After them come code; then data, read-only or small or plain; then
// no contents, small or not; then debugging; then read-only. A null name is treated as empty.
char section_letter(const quib_section* section) {
  for (const section_name_class& c : section_name_classes)
    if (has_reserved_prefix(section->name ? section->name : "", c.prefix)) return c.letter;
  uint32_t f = section->flags;
  if (f & QUIB_SEC_CODE) return 't';
  if (f & QUIB_SEC_DATA) {
    if (f & QUIB_SEC_READONLY) return 'r';
    if (f & QUIB_SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  if (!(f & QUIB_SEC_HAS_CONTENTS)) return f & QUIB_SEC_SMALL_DATA ? 's' : 'b';
  if (f & QUIB_SEC_DEBUGGING) return 'N';
  if (f & QUIB_SEC_READONLY) return 'n';
  return '?';
}

// One flag-column character: the letter of the first flag the symbol has.
struct flag_letter {
  uint32_t flag;
  char letter;
};
// The order of choices sets the priority. A space fills the column when the symbol has none of the
// flags.
char first_flag_letter(uint32_t flags, std::initializer_list<flag_letter> choices) {
  for (const flag_letter& c : choices)
    if (flags & c.flag) return c.letter;
  return ' ';
}

// Callers here pass null, so only the error code and the -1 matter.
int64_t fail_no_symbols(void* buffer) {
  free(buffer);
  quib_set_error(QUIB_ERR_NO_SYMBOLS);
  return -1;
}

}  // namespace

bool quib_symbol_is_local_label(quib* file, const quib_symbol* symbol) {
  // Global, weak, section and file symbols, and symbols with no name, are never local labels,
  // whatever the name rule says.
  if (symbol->flags & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_SECTION_SYM | QUIB_SYM_FILE)) return false;
  if (!symbol->name || !symbol->name[0]) return false;
  return run_is_local_label_name(file, symbol->name);
}

bool quib_file_set_symbols(quib* file, quib_symbol** symbols, uint32_t count) {
  // Only object files opened for writing alone are accepted. A file open for reading, or for both,
  // is refused.
  if (file->format != QUIB_FORMAT_OBJECT || file->direction == QUIB_DIR_READ || file->direction == QUIB_DIR_BOTH) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  // The pointer to the caller's array is kept, not a copy.
  file->symbols = symbols;
  file->symbol_count = count;
  return true;
}

void quib_symbol_print_value_flags(quib* file, FILE* stream, const quib_symbol* symbol) {
  // The printed value is absolute: the section's vma plus the symbol value.
  uint64_t value = symbol->value + (symbol->section ? symbol->section->vma : 0);
  quib_print_vma(file, stream, value);
  uint32_t f = symbol->flags;
  // The scope column is 'l' for local, '!' for local and global together, 'g' for global, 'u' for
  // unique, and blank otherwise. Example: LOCAL|FUNCTION prints "l     F".
  char scope = (f & QUIB_SYM_LOCAL) ? ((f & QUIB_SYM_GLOBAL) ? '!' : 'l')
                                    : first_flag_letter(f, {{QUIB_SYM_GLOBAL, 'g'}, {QUIB_SYM_UNIQUE, 'u'}});
  fprintf(stream, " %c%c%c%c%c%c%c", scope, first_flag_letter(f, {{QUIB_SYM_WEAK, 'w'}}),
          first_flag_letter(f, {{QUIB_SYM_CONSTRUCTOR, 'C'}}), first_flag_letter(f, {{QUIB_SYM_WARNING, 'W'}}),
          first_flag_letter(f, {{QUIB_SYM_INDIRECT, 'I'}, {QUIB_SYM_IFUNC, 'i'}}),
          first_flag_letter(f, {{QUIB_SYM_DEBUGGING, 'd'}, {QUIB_SYM_DYNAMIC, 'D'}}),
          first_flag_letter(f, {{QUIB_SYM_FUNCTION, 'F'}, {QUIB_SYM_FILE, 'f'}, {QUIB_SYM_OBJECT, 'O'}}));
}

// Checks run in priority order: common, undefined, indirect, ifunc, weak, unique, then the section
// letter. Example: a global symbol in a code section gives 't', raised to 'T'. A symbol that is
// neither local nor global gets '?'.
char quib_symbol_class_letter(const quib_symbol* symbol) {
  if (!symbol || !symbol->section) return '?';
  const quib_section* sec = symbol->section;
  uint32_t f = symbol->flags;
  if (sec->flags & QUIB_SEC_COMMON) return sec->flags & QUIB_SEC_SMALL_DATA ? 'c' : 'C';
  // An undefined symbol is 'U', or, when weak, 'v' for an object and 'w' otherwise.
  if (quib_is_und_section(sec)) {
    if (!(f & QUIB_SYM_WEAK)) return 'U';
    return f & QUIB_SYM_OBJECT ? 'v' : 'w';
  }
  if (quib_is_ind_section(sec)) return 'I';
  if (f & QUIB_SYM_IFUNC) return 'i';
  if (f & QUIB_SYM_WEAK) return f & QUIB_SYM_OBJECT ? 'V' : 'W';
  if (f & QUIB_SYM_UNIQUE) return 'u';
  if (!(f & (QUIB_SYM_LOCAL | QUIB_SYM_GLOBAL))) return '?';
  char c = quib_is_abs_section(sec) ? 'a' : section_letter(sec);
  return f & QUIB_SYM_GLOBAL ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
}

// These are exactly the undefined letters that quib_symbol_class_letter produces.
bool quib_symbol_class_is_undefined(char letter) { return letter == 'U' || letter == 'w' || letter == 'v'; }

void quib_symbol_info_fill(const quib_symbol* symbol, quib_symbol_info* info) {
  info->type = quib_symbol_class_letter(symbol);
  // Undefined symbols report a value of 0 rather than a section-relative one.
  info->value =
      quib_symbol_class_is_undefined(info->type) ? 0 : symbol->value + (symbol->section ? symbol->section->vma : 0);
  info->name = symbol->name;
}

// ---- slot fillers ----

quib_symbol* _quib_generic_new_symbol(quib* file) {
  // The symbol is zeroed and comes from the file's pool, so it lives as long as the file.
  auto* symbol = static_cast<quib_symbol*>(quib_pool_zalloc(file, sizeof(quib_symbol)));
  if (!symbol) return nullptr;
  symbol->owner = file;
  return symbol;
}

int64_t quib_read_symbol_table(quib* file, bool dynamic, quib_symbol*** array) {
  *array = nullptr;
  const quib_target* t = file->target;
  // A missing target or a missing hook of the chosen kind yields the no-symbols error.
  int64_t (*bound)(quib*) = t ? (dynamic ? t->dynamic_symtab_upper_bound : t->symtab_upper_bound) : nullptr;
  int64_t (*read)(quib*, quib_symbol**) = t ? (dynamic ? t->read_dynamic_symtab : t->read_symtab) : nullptr;
  if (!bound || !read) return fail_no_symbols(nullptr);
  int64_t size = bound(file);
  if (size < 0) return -1;
  // The bound counts the terminating slot; one more keeps a zero bound safe.
  uint64_t slots = static_cast<uint64_t>(size) / sizeof(quib_symbol*) + 1;
  auto* symbols = static_cast<quib_symbol**>(quib_heap_zalloc(slots * sizeof(quib_symbol*)));
  if (!symbols) return -1;
  int64_t count = read(file, symbols);
  if (count < 0 || static_cast<uint64_t>(count) >= slots) {
    free(symbols);
    // A count that would leave no room for the terminator is a bad value. A negative count returns
    // without setting a new error.
    if (count >= 0) quib_set_error(QUIB_ERR_BAD_VALUE);
    return -1;
  }
  symbols[count] = nullptr;
  *array = symbols;
  return count;
}

bool quib_load_symbols(quib* file) {
  if (file->symbols) return true;
  // From the file's pool, so the table dies with the file.
  int64_t bound = file->target->symtab_upper_bound(file);
  if (bound < 0) return false;
  quib_symbol** symbols = nullptr;
  if (bound > 0) {
    symbols = static_cast<quib_symbol**>(quib_pool_alloc(file, static_cast<uint64_t>(bound)));
    if (!symbols) return false;
  }
  int64_t count = symbols ? file->target->read_symtab(file, symbols) : 0;
  if (count < 0) return false;
  file->symbols = symbols;
  // The count is narrowed to 32 bits when stored.
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

bool quib_file_has_line_lookup(const quib* file) { return file->target && file->target->nearest_line; }

bool quib_find_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                            const char** file_name, const char** function, uint32_t* line, uint32_t* discriminator) {
  // Without a target or a line hook the lookup is not attempted.
  if (!file->target || !file->target->nearest_line) return false;
  return file->target->nearest_line(file, symbols, section, offset, file_name, function, line, discriminator);
}

int64_t _quib_generic_read_minisymbols(quib* file, bool dynamic, void** array, uint32_t* element_size) {
  quib_symbol** symbols;
  int64_t count = quib_read_symbol_table(file, dynamic, &symbols);
  // Any read failure is reported as the no-symbols error, replacing the code set by the reader.
  if (count < 0) return fail_no_symbols(nullptr);
  // An empty table is freed and *array is left untouched.
  if (count == 0) {
    free(symbols);
    return 0;
  }
  *array = symbols;
  *element_size = sizeof(quib_symbol*);
  return count;
}

// A compact entry is the symbol pointer itself.
quib_symbol* _quib_generic_minisymbol_symbol(quib*, bool, const void* entry, quib_symbol*) {
  // The dynamic flag and the scratch symbol are not used.
  return static_cast<quib_symbol*>(const_cast<void*>(entry));
}

void _quib_generic_symbol_info(quib*, quib_symbol* symbol, quib_symbol_info* info) {
  quib_symbol_info_fill(symbol, info);
}

int64_t _quib_generic_symtab_upper_bound(quib* file) {
  // Example: 3 symbols with 8-byte pointers give (3 + 1) * 8 = 32 bytes.
  return static_cast<int64_t>((uint64_t{file->symbol_count} + 1) * sizeof(quib_symbol*));
}

bool _quib_generic_is_local_label(quib* file, const char* name) {
  // The local-label lead is 'L' when the target's leading_char is '_', and '.' otherwise. Example:
  // under the '.' rule, ".L5" is local. An empty name never matches.
  char lead = file->target && file->target->leading_char == '_' ? 'L' : '.';
  return name[0] == lead;
}

// ---- defaults of formats without symbols ----

int64_t _quib_nosymbols_read_symtab(quib*, quib_symbol**) { return 0; }
// Defaults that do nothing for formats without symbols.
void _quib_nosymbols_print_symbol(quib*, FILE*, quib_symbol*, int) {}
void _quib_nosymbols_symbol_info(quib*, quib_symbol*, quib_symbol_info*) {}
bool _quib_nosymbols_is_local_label(quib*, const char*) { return false; }

const char* _quib_nosymbols_version_string(quib*, quib_symbol*, bool, bool*) {
  // Each of these forwards to _quib_nolink_invalid_operation_fn, instantiated with the slot's
  // return type.
  return _quib_nolink_invalid_operation_fn<const char*>();
}
quib_line_record* _quib_nosymbols_line_number(quib*, quib_symbol*) {
  return _quib_nolink_invalid_operation_fn<quib_line_record*>();
}
quib_symbol* _quib_nosymbols_minisymbol_symbol(quib*, bool, const void*, quib_symbol*) {
  return _quib_nolink_invalid_operation_fn<quib_symbol*>();
}
quib_symbol* _quib_nosymbols_debug_symbol(quib*, void*, uint64_t) {
  return _quib_nolink_invalid_operation_fn<quib_symbol*>();
}
bool _quib_nosymbols_nearest_line(quib*, quib_symbol**, quib_section*, uint64_t, const char**, const char**, uint32_t*,
                                  uint32_t*) {
  return _quib_nolink_invalid_operation_fn<bool>();
}
bool _quib_nosymbols_nearest_line_alt(quib*, const char*, quib_symbol**, quib_section*, uint64_t, const char**,
                                      const char**, uint32_t*, uint32_t*) {
  return _quib_nolink_invalid_operation_fn<bool>();
}
bool _quib_nosymbols_find_line(quib*, quib_symbol**, quib_symbol*, const char**, uint32_t*) {
  return _quib_nolink_invalid_operation_fn<bool>();
}
bool _quib_nosymbols_inliner_info(quib*, const char**, const char**, uint32_t*) {
  return _quib_nolink_invalid_operation_fn<bool>();
}
int64_t _quib_nosymbols_minisymbols(quib*, bool, void**, uint32_t*) {
  // These two set the invalid-operation error themselves and return -1.
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
int64_t _quib_nosymbols_synthetic_symtab(quib*, int64_t, quib_symbol**, int64_t, quib_symbol**, quib_symbol**) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
