// Fuzzes the .stab reader: the input's first two bytes say how many of the
// following bytes are stabs, the rest are the strings; the next bytes after
// the stabs also serve as lookup addresses.  Every answer must come back
// without reading outside the two sections.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quib_target target = fuzztest::big_endian_target("fuzz-stabs");
  if (size < 2 || size > 1 << 16) return 0;
  size_t stab_size = quib_get_be16(data);
  if (stab_size > size - 2) stab_size = size - 2;
  // Exact-size copies, so any read past a section's end is caught.
  std::vector<uint8_t> stabs(data + 2, data + 2 + stab_size);
  std::vector<uint8_t> strings(data + 2 + stab_size, data + size);

  fuzztest::quiet_session quiet;
  quib* f = fuzztest::bare_object(&target, QUIB_DIR_READ);
  if (!f) return 0;
  quib_section* text = quib_section_create(f, ".text");
  quib_section* stab = quib_section_create_with_flags(f, ".stab", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
  quib_section* str = quib_section_create_with_flags(f, ".stabstr", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
  if (text && stab && str) {
    stab->contents = stabs.data();
    stab->size = stabs.size();
    str->contents = strings.data();
    str->size = strings.size();
    quib_stab_info* info = nullptr;
    for (size_t i = 0; i < 16; i++) {
      uint64_t offset = 0;
      for (size_t k = 0; k < 4; k++) {
        size_t at = 2 + (i * 4 + k) % (size - 2 ? size - 2 : 1);
        offset = offset << 8 | (at < size ? data[at] : 0);
      }
      bool found = false;
      const char* file_name = nullptr;
      const char* function = nullptr;
      uint32_t line = 0;
      if (!quib_stabs_nearest_line(f, nullptr, text, offset, &found, &file_name, &function, &line, &info)) break;
      if (file_name) (void)strlen(file_name);
      if (function) (void)strlen(function);
    }
    quib_stabs_info_free(f, &info);
  }
  quib_close_without_writing(f);
  return 0;
}
