// Fuzzes format recognition over the real registry: arbitrary bytes in a
// memory file, asked as object, archive and core, with the default vector or
// one named by the first byte.  A failed recognition must leave the file as
// it found it; an ambiguity list must be a null-terminated list of names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quib/core/quib.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

void check(quib* f, quib_format format, const quib_target* target) {
  const char** names = nullptr;
  bool ok = quib_format_check_all(f, format, &names);
  if (ok) {
    if (f->format != format || names) __builtin_trap();
    return;
  }
  if (f->format != QUIB_FORMAT_UNKNOWN || f->target != target) __builtin_trap();
  if (names) {
    size_t n = 0;
    while (names[n]) {
      if (!names[n][0] || ++n > QUIB_TARGET_REGISTRY_LENGTH + 1) __builtin_trap();
    }
    free(names);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  const char* name = nullptr;
  if (size > 0 && data[0] < QUIB_TARGET_REGISTRY_LENGTH) name = quib_target_registry[data[0]]->name;
  quib* f = quib_open_memory("fuzz-input", name, data, size);
  if (f) {
    const quib_target* target = f->target;
    for (quib_format format : {QUIB_FORMAT_OBJECT, QUIB_FORMAT_ARCHIVE, QUIB_FORMAT_CORE}) {
      if (f->format != QUIB_FORMAT_UNKNOWN) break;
      check(f, format, target);
    }
  }
  if (f) quib_close_without_writing(f);
  return 0;
}
