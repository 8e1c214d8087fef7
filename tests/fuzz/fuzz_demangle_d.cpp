// Fuzzes the D demangler: the input, with "_D" put in front unless it already
// starts so, is demangled through the D entry and through demangle_symbol.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/demangle.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string name = fuzztest::text_before_nul(data, size);
  if (name.compare(0, 2, "_D") != 0) name.insert(0, "_D");
  if (char* r = demangle_dlang(name.c_str(), 0)) {
    if (strlen(r) == 0) abort();  // an empty text is never a result
    free(r);
  }
  free(demangle_symbol(name.c_str(), DEMANGLE_DLANG));
  return 0;
}
