// Fuzzes the raw binary reader: arbitrary bytes in a memory file read with the
// target named give one ".data" section with the bytes and three symbols; the
// section written back as raw binary and read again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// The file's one section's bytes; traps when the reader's answer is inconsistent.
std::vector<uint8_t> read_back(const uint8_t* data, size_t size) {
  quib* f = quib_open_memory("fuzz/in.bin", "binary", data, size);
  std::vector<uint8_t> bytes;
  if (!f) return bytes;
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT) || f->section_count != 1) __builtin_trap();
  quib_section* s = f->first_section;
  if (s->size != size) __builtin_trap();
  bytes.resize(size);
  if (!quib_section_get_contents(f, s, bytes.data(), 0, size)) __builtin_trap();
  quib_symbol* symbols[4];
  if (f->target->read_symtab(f, symbols) != 3 || symbols[2]->value != size) __builtin_trap();
  quib_close_without_writing(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  std::vector<uint8_t> first = read_back(data, size);
  if (first.size() != size || (size && memcmp(first.data(), data, size) != 0)) __builtin_trap();
  quib* out = fuzztest::memory_file("binary", "fuzz/in.bin");
  if (out && quib_format_set(out, QUIB_FORMAT_OBJECT)) {
    quib_section* s =
        quib_section_create_with_flags(out, ".data", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
    // Somewhere above 0, which the image must not keep as a gap.
    uint64_t address = size ? data[0] * uint64_t{0x1000} : 0;
    if (!s || !quib_section_set_size(s, size)) __builtin_trap();
    s->vma = s->lma = address;
    if (!quib_section_set_contents(out, s, first.data(), 0, size) || !out->target->write_contents_object(out))
      __builtin_trap();
    uint64_t written = 0;
    const uint8_t* image = quib_memory_bytes(out, &written);
    std::vector<uint8_t> second = read_back(image ? image : first.data(), written);
    if (second != first) __builtin_trap();
  }
  if (out) quib_close_without_writing(out);
  return 0;
}
