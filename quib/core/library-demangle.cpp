// Symbol-name demangling with the library's conventions: a format's leading
// character is dropped, a '.'/'$' prefix and a symbol-version suffix are kept
// around the demangled text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "support/demangle.h"

char* quib_demangle_name(const quib* file, const char* name, uint32_t options) {
  const char* rest = name;
  bool dropped = false;
  // Only the leading character needs the file's vector; the prefix is set aside either way.
  if (file && *name && file->target && file->target->leading_char &&
      *rest == static_cast<char>(file->target->leading_char)) {
    rest++;
    dropped = true;
  }
  const char* prefix_start = rest;
  while (*rest == '.' || *rest == '$') rest++;
  size_t prefix_len = static_cast<size_t>(rest - prefix_start);
  const char* at = strchr(rest, '@');
  char* demangled;
  if (at) {
    std::string base(rest, static_cast<size_t>(at - rest));
    demangled = demangle_symbol(base.c_str(), options);
  } else {
    demangled = demangle_symbol(rest, options);
  }
  if (!demangled) {
    if (!dropped) return nullptr;
    size_t len = strlen(name + 1);
    char* copy = static_cast<char*>(quib_heap_alloc(len + 1));
    if (copy) memcpy(copy, name + 1, len + 1);
    return copy;
  }
  if (prefix_len == 0 && !at) return demangled;
  size_t dlen = strlen(demangled);
  size_t slen = at ? strlen(at) : 0;
  char* result = static_cast<char*>(quib_heap_alloc(prefix_len + dlen + slen + 1));
  if (result) {
    memcpy(result, prefix_start, prefix_len);
    memcpy(result + prefix_len, demangled, dlen);
    if (at) memcpy(result + prefix_len + dlen, at, slen);
    result[prefix_len + dlen + slen] = 0;
  }
  free(demangled);
  return result;
}
