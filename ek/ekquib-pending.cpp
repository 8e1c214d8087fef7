// Stand-ins for the object library's target vectors and registry (see
// ekquib-pending.h): one target, "elf32-sparc", and the interface version 280.
#include "ek/ekquib-pending.h"

#include "quib/messages.h"
#include "quib/quib.h"
#include "quib/target.h"
#include "support/alloc.h"
#include "support/demangle.h"

#include <cstdlib>
#include <cstring>
#include <string>

uint32_t quib_library_init() {
  _quib_error_state_reset();
  _quib_messages_reset();
  return 280;
}
bool quib_target_default_set(const char*) { return true; }
const char** quib_target_names() {
  auto** names = static_cast<const char**>(checked_malloc(2 * sizeof(char*)));
  names[0] = "elf32-sparc";
  names[1] = nullptr;
  return names;
}
uint64_t quib_target_max_page_size(const char*) { return 0x10000; }
uint64_t quib_target_common_page_size(const char*) { return 0x2000; }


bool _quib_generic_link_read_symbols(quib* file) {
  if (file->symbols) return true;
  if (!file->target || !file->target->symtab_upper_bound || !file->target->read_symtab) return false;
  int64_t bound = file->target->symtab_upper_bound(file);
  if (bound < 0) return false;
  auto** symbols = static_cast<quib_symbol**>(checked_malloc(static_cast<size_t>(bound) + sizeof(quib_symbol*)));
  int64_t count = file->target->read_symtab(file, symbols);
  if (count < 0) {
    free(symbols);
    return false;
  }
  file->symbols = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

char* quib_demangle_name(const quib* file, const char* name, uint32_t options) {
  uint8_t leading = file && file->target ? file->target->leading_char : 0;
  if (leading && *name == static_cast<char>(leading)) ++name;
  const char* start = name;
  while (*start == '.' || *start == '$') ++start;
  const char* at = strchr(start, '@');
  std::string base = at ? std::string(start, static_cast<size_t>(at - start)) : std::string(start);
  char* plain = demangle_symbol(base.c_str(), options);
  if (!plain) return nullptr;
  std::string whole = std::string(name, static_cast<size_t>(start - name)) + plain + (at ? at : "");
  free(plain);
  return checked_strdup(whole.c_str());
}
