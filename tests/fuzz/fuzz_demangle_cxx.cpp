// Fuzzing of the Itanium C++ demangler: the first byte picks the options, the rest
// is the name.  The string and callback forms must agree, and the constructor and
// destructor queries must not fail on any name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/demangle-cxx.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

void gather(const char* text, size_t len, void* data) {
  if (text[len] != '\0') abort();
  static_cast<std::string*>(data)->append(text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t pick = data[0];
  uint32_t options = 0;
  if (pick & 0x01) options |= DEMANGLE_PARAMS;
  if (pick & 0x02) options |= DEMANGLE_JAVA;
  if (pick & 0x04) options |= DEMANGLE_VERBOSE;
  if (pick & 0x08) options |= DEMANGLE_TYPES;
  if (pick & 0x10) options |= DEMANGLE_RET_POSTFIX;
  if (pick & 0x20) options |= DEMANGLE_RET_DROP;
  // Without limits only short names, so that each input stays cheap.
  if ((pick & 0x40) && size <= 1500) options |= DEMANGLE_NO_RECURSE_LIMIT;
  std::string name = fuzztest::text_before_nul(data + 1, size - 1);

  char* text = demangle_itanium(name.c_str(), options);
  std::string pieces;
  int ok = itanium_demangle_callback(name.c_str(), options, gather, &pieces);
  if ((text != nullptr) != (ok == 1)) abort();
  if (text && pieces != text) abort();
  free(text);

  if (pick & 0x80) {
    (void)itanium_ctor_kind(name.c_str());
    (void)itanium_dtor_kind(name.c_str());
    char* j = demangle_java(name.c_str());
    free(j);
  }
  return 0;
}
