// Fuzzes the Intel Hex reader: arbitrary bytes in a memory file are recognised
// and every section read; a file that reads is written back as Intel Hex and
// read again, which must give the same bytes and start address.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

quib* input_of(const uint8_t* data, size_t size) {
  quib* f = quib_open_memory("fuzz-input", nullptr, data, size);
  if (!f) return nullptr;
  return f;
}

struct image {
  uint64_t bytes = 0;
  uint32_t sum = 0;
  uint64_t start = 0;
};

// Reads every section; false when the file is not Intel Hex or a section fails.
bool read_all(quib* f, image* result, std::vector<std::vector<uint8_t>>* contents) {
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT)) return false;
  // Other text formats may claim the input now that they are registered too.
  if (f->target != &quib_ihex_vec) return false;
  result->start = f->start_address & 0xffffffffu;
  for (quib_section* s = f->first_section; s; s = s->next) {
    if (s->size == 0) __builtin_trap();
    std::vector<uint8_t> bytes(s->size);
    if (!quib_section_get_contents(f, s, bytes.data(), 0, s->size)) return false;
    result->bytes += s->size;
    for (uint8_t b : bytes) result->sum += b;
    if (contents) contents->push_back(bytes);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  image first;
  std::vector<std::vector<uint8_t>> contents;
  quib* in = input_of(data, size);
  quib* out = nullptr;
  quib* again = nullptr;
  if (in && read_all(in, &first, &contents)) {
    out = fuzztest::memory_file("ihex", "fuzz-input");
    bool written = out && quib_format_set(out, QUIB_FORMAT_OBJECT);
    size_t i = 0;
    for (quib_section* s = in->first_section; written && s; s = s->next, i++) {
      quib_section* o = quib_section_create_with_flags(out, s->name, s->flags);
      written = o != nullptr;
      if (!written) break;
      o->vma = s->vma;
      o->lma = s->lma;
      written = quib_section_set_size(o, s->size);
    }
    i = 0;
    for (quib_section* o = written ? out->first_section : nullptr; o; o = o->next, i++)
      written = written && quib_section_set_contents(out, o, contents[i].data(), 0, contents[i].size());
    if (written) out->start_address = in->start_address;
    // Addresses beyond 32 bits are refused by the writer; nothing to compare then.
    if (written && out->target->write_contents_object(out)) {
      uint64_t written = 0;
      const uint8_t* bytes = quib_memory_bytes(out, &written);
      image second;
      again = input_of(bytes, written);
      if (!again || !read_all(again, &second, nullptr)) __builtin_trap();
      if (second.bytes != first.bytes || second.sum != first.sum || second.start != first.start) __builtin_trap();
    }
  }
  for (quib* f : {in, out, again})
    if (f) quib_close_without_writing(f);
  return 0;
}
