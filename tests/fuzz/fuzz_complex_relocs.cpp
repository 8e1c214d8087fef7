// Fuzzes the reader and evaluator of complex-relocation expressions: the
// bytes up to the first NUL are an expression, evaluated unsigned and signed
// with names that resolve when their length is even.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "quib/core/messages.h"
#include "quib/elflink/elflink-complex-relocs.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

bool even_name(void*, const char* name, uint64_t* value) {
  size_t n = strlen(name);
  *value = n * 0x1000;
  return n % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  std::string text = fuzztest::text_before_nul(data, size);
  elf_complex_names names{even_name, even_name, nullptr};
  for (bool is_signed : {false, true}) {
    const char* p = text.c_str();
    uint64_t value = 0;
    if (elf_link_eval_expression(&value, &p, names, 0x1234, is_signed) &&
        (p < text.c_str() || p > text.c_str() + text.size()))
      __builtin_trap();
  }
  return 0;
}
