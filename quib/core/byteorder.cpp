// Whole-byte bit fields, LEB128 reading and writing, the big-endian word that
// archive index writers emit, and log2 rounded up.
#include "quib/core/byteorder.h"

#include "quib/core/quib.h"

// Stores the low bits/8 bytes of value and drops any higher bits. Example: 0x1234 with 16 bits is
// stored big-endian as 12 34 and little-endian as 34 12.
void quib_put_bits(uint64_t value, void* buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits <= 0 || bits > 64) quib_abort("quib_put_bits");
  uint8_t* b = static_cast<uint8_t*>(buffer);
  int n = bits / 8;
  for (int i = 0; i < n; i++) {
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (big_endian)
      b[n - 1 - i] = byte;
    else
      b[i] = byte;
  }
}

uint64_t quib_get_bits(const void* buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits <= 0 || bits > 64) quib_abort("quib_get_bits");
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  int n = bits / 8;
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | (big_endian ? b[i] : b[n - 1 - i]);
  return v;
}

// quib_put_be32 keeps only the low 32 bits. Success requires all four bytes to be written.
bool _quib_write_be32(quib* file, uint64_t value) {
  uint8_t buf[4];
  quib_put_be32(value, buf);
  return quib_io_write(buf, 4, file) == 4;
}

namespace {

// One LEB128 decoding; stops at end when end is given.
uint64_t leb128_decode(const uint8_t* data, const uint8_t* end, bool is_signed, uint32_t* taken) {
  uint64_t result = 0;
  uint32_t shift = 0;
  uint32_t n = 0;
  uint8_t byte = 0;
  // With no end, reading stops only at a byte whose high bit is clear. With an end, a value cut
  // off there is returned as far as it was read.
  while (!end || data + n < end) {
    byte = data[n++];
    // Bits beyond the 64th are dropped; the guard keeps the shift count below the word width.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  // Sign-extends from the last byte's bit 6. Example: 0x7f gives 127 unsigned but -1 signed,
  // because shift is 7 and ~0 << 7 fills the upper bits.
  if (is_signed && n && shift < 64 && (byte & 0x40)) result |= ~uint64_t{0} << shift;
  *taken = n;
  return result;
}

}  // namespace

uint64_t quib_read_uleb128(quib*, const uint8_t* data, uint32_t* bytes_read) {
  uint32_t n;
  uint64_t v = leb128_decode(data, nullptr, false, &n);
  if (bytes_read) *bytes_read = n;
  return v;
}

int64_t quib_read_sleb128(quib*, const uint8_t* data, uint32_t* bytes_read) {
  uint32_t n;
  uint64_t v = leb128_decode(data, nullptr, true, &n);
  if (bytes_read) *bytes_read = n;
  return static_cast<int64_t>(v);
}

// The cursor moves past the bytes taken, even when an encoding is cut off at end.
uint64_t quib_leb128_read(quib*, const uint8_t** cursor, bool is_signed, const uint8_t* end) {
  uint32_t n;
  uint64_t v = leb128_decode(*cursor, end, is_signed, &n);
  *cursor += n;
  return v;
}

// end is inclusive. Example: 300 becomes 0xAC then 0x02. When the bytes do not fit, those already
// written stay and the result is null.
uint8_t* quib_leb128_write(uint8_t* buffer, uint8_t* end, uint64_t value) {
  uint8_t* p = buffer;
  while (p <= end) {
    if (value < 128) {
      *p++ = static_cast<uint8_t>(value);
      return p;
    }
    *p++ = static_cast<uint8_t>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  return nullptr;
}

// Counts the bits of x - 1. Example: 5 gives 3 (since 2^3 = 8 ≥ 5), and 8 also gives 3.
uint32_t quib_log2_ceiling(uint64_t x) {
  if (x < 2) return 0;
  uint32_t n = 0;
  uint64_t v = x - 1;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}
