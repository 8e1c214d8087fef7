// Fuzzes wildcard matching.  Input: one byte of flags, then the pattern up to
// the first NUL byte, then the string (any later NUL ends it).  Short inputs
// are also checked against the plain recursive matcher.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/wildcard.h"
#include "tests/support/wildcard_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const unsigned flags = data[0] & 0x1f;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t rest_len = size - 1;
  size_t split = 0;
  while (split < rest_len && rest[split] != 0) ++split;
  const std::string pattern(rest, split);
  const std::string string =
      split < rest_len ? std::string(rest + split + 1, rest_len - split - 1).c_str() : std::string();
  const int r = wildcard_match(pattern.c_str(), string.c_str(), flags);
  if (r != 0 && r != 1) __builtin_trap();
  // The reference search is exponential in the number of stars: keep it small.
  if (pattern.size() <= 12 && string.size() <= 12 &&
      r != wildref::wildcard_reference(pattern.c_str(), string.c_str(), flags))
    __builtin_trap();
  return 0;
}
