// Fuzzes wildcard matching.  Input: one byte of flags, then the pattern up to
// the first NUL byte, then the string (any later NUL ends it).  Short inputs
// are also checked against the plain recursive matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/wildcard.h"
#include "tests/fuzz/fuzz_kit.h"
#include "tests/support/wildcard_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const unsigned flags = data[0] & 0x1f;
  std::vector<std::string> pieces = fuzztest::pieces_between_nuls(data + 1, size - 1);
  pieces.resize(2);
  const std::string& pattern = pieces[0];
  const std::string& string = pieces[1];
  const int r = wildcard_match(pattern.c_str(), string.c_str(), flags);
  if (r != 0 && r != 1) __builtin_trap();
  // The reference search is exponential in the number of stars: keep it small.
  if (pattern.size() <= 12 && string.size() <= 12 &&
      r != wildref::wildcard_reference(pattern.c_str(), string.c_str(), flags))
    __builtin_trap();
  return 0;
}
