// Fuzzes the Ada demangler, which must answer every name with a string: either
// the decoded name or the name between '<' and '>'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/demangle.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string name = fuzztest::text_before_nul(data, size);
  char* r = demangle_ada(name.c_str(), 0);
  if (!r) abort();
  free(r);
  free(demangle_symbol(name.c_str(), DEMANGLE_ADA));
  return 0;
}
