// Loads and stores of 16-, 24-, 32- and 64-bit integers in either byte order at
// unaligned byte pointers, whole-byte bit fields, LEB128 and log2.  Every file
// field in the object library is read and written through these.
#pragma once
#include <cstdint>

struct quib;

inline uint64_t quib_get_be16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[0]) << 8 | b[1];
}
inline uint64_t quib_get_le16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[1]) << 8 | b[0];
}
inline int64_t quib_get_be16_signed(const void* p) { return static_cast<int16_t>(quib_get_be16(p)); }
inline int64_t quib_get_le16_signed(const void* p) { return static_cast<int16_t>(quib_get_le16(p)); }
inline void quib_put_be16(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void quib_put_le16(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline uint64_t quib_get_be24(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[0]) << 16 | static_cast<uint64_t>(b[1]) << 8 | b[2];
}
inline uint64_t quib_get_le24(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[1]) << 8 | b[0];
}
inline void quib_put_be24(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 16);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v);
}
inline void quib_put_le24(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
}

inline uint64_t quib_get_be32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[0]) << 24 | static_cast<uint64_t>(b[1]) << 16 | static_cast<uint64_t>(b[2]) << 8 |
         b[3];
}
inline uint64_t quib_get_le32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(b[3]) << 24 | static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[1]) << 8 |
         b[0];
}
inline int64_t quib_get_be32_signed(const void* p) { return static_cast<int32_t>(quib_get_be32(p)); }
inline int64_t quib_get_le32_signed(const void* p) { return static_cast<int32_t>(quib_get_le32(p)); }
inline void quib_put_be32(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void quib_put_le32(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t quib_get_be64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}
inline uint64_t quib_get_le64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
  return v;
}
inline int64_t quib_get_be64_signed(const void* p) { return static_cast<int64_t>(quib_get_be64(p)); }
inline int64_t quib_get_le64_signed(const void* p) { return static_cast<int64_t>(quib_get_le64(p)); }
inline void quib_put_be64(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline void quib_put_le64(uint64_t v, void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Whole-byte fields of 8 to 64 bits; any other bit count is an internal error.
void quib_put_bits(uint64_t value, void* buffer, int bits, bool big_endian);
uint64_t quib_get_bits(const void* buffer, int bits, bool big_endian);

// Four big-endian bytes written through the file's I/O layer.
bool _quib_write_be32(quib* file, uint64_t value);

// Unbounded LEB128 readers: the caller knows the encoding ends in its buffer.
uint64_t quib_read_uleb128(quib* file, const uint8_t* data, uint32_t* bytes_read);
int64_t quib_read_sleb128(quib* file, const uint8_t* data, uint32_t* bytes_read);
// Reads no byte at or beyond end; *cursor moves past the bytes taken.
uint64_t quib_leb128_read(quib* file, const uint8_t** cursor, bool is_signed, const uint8_t* end);
// end is the last usable byte; null when the encoding does not fit.
uint8_t* quib_leb128_write(uint8_t* buffer, uint8_t* end, uint64_t value);

// Smallest n with 2^n >= x for x >= 2; 0 below 2.
uint32_t quib_log2_ceiling(uint64_t x);
