// Fuzzes the object library's lowest readers of outside bytes: LEB128 decoding
// bounded by its buffer, and an in-memory file driven by seeks and reads whose
// offsets come from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quib/core/quib.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  const uint8_t* cur = data;
  const uint8_t* end = data + size;
  for (int i = 0; i < 64 && cur < end; i++) {
    const uint8_t* before = cur;
    quib_leb128_read(nullptr, &cur, (i & 1) != 0, end);
    if (cur <= before || cur > end) __builtin_trap();
  }
  uint8_t out[16];
  if (size >= 8 && !quib_leb128_write(out, out + sizeof out - 1, quib_get_le64(data))) __builtin_trap();

  quib* f = quib_open_memory("fuzz-input", nullptr, data, size);
  if (f) {
    uint8_t buf[256];
    for (size_t i = 0; i + 3 <= size && i < 3 * 64; i += 3) {
      int64_t offset = static_cast<int16_t>(quib_get_le16(data + i));
      int whence = data[i + 2] & 1;
      quib_io_seek(f, offset, whence);
      int64_t n = quib_io_read(buf, data[i + 2], f);
      if (n < 0 || n > data[i + 2]) __builtin_trap();
      if (quib_io_tell(f) > size) __builtin_trap();
    }
    quib_close_without_writing(f);
  }
  return 0;
}
