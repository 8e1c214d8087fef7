// Fuzzes the Rust demangler: the first byte chooses the prefix ("_R", "_ZN" or
// none) and the verbose and no-recursion-limit options; the rest is the name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/demangle.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {
void count_text(const char*, size_t len, void* opaque) { *static_cast<size_t*>(opaque) += len; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  uint8_t mode = data[0];
  std::string name = fuzztest::text_before_nul(data + 1, size - 1);
  static const char* const prefixes[] = {"_R", "_ZN", "", "_R"};
  name.insert(0, prefixes[mode & 3]);
  uint32_t options = 0;
  if (mode & 4) options |= DEMANGLE_VERBOSE;
  if (mode & 8) options |= DEMANGLE_NO_RECURSE_LIMIT;

  char* r = demangle_rust(name.c_str(), options);
  size_t printed = 0;
  int ok = demangle_rust_callback(name.c_str(), options, count_text, &printed);
  // Both interfaces agree on the answer and on the text's length.
  if ((r != nullptr) != (ok == 1)) abort();
  if (r && strlen(r) != printed) abort();
  free(r);
  return 0;
}
