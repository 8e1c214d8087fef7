// Stand-ins for object-library services still to be written (see
// ekquib-pending.h): reading a file's symbol table for the link.
#include "ek/ekquib-pending.h"

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/target.h"
#include "support/alloc.h"
#include "support/demangle.h"

#include <cstdlib>
#include <cstring>
#include <string>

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
