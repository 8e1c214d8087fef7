// Feeding, padding and stream reading shared by the MD5 and SHA-1 contexts.  Both
// keep the same fields (chaining words, a byte count in two 32-bit halves, the
// waiting length, a 128-byte buffer) and differ only in their block transform, in
// when a full block is taken straight from the caller, and in the order of the
// bit count's bytes.  Included by md5.cpp and sha1.cpp only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace digest_impl {

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t rotl32(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The count wraps at 2^64 bytes like the two halves it is kept in.
inline void add_count(uint32_t total[2], uint64_t length) {
  uint64_t t = ((uint64_t(total[1]) << 32) | total[0]) + length;
  total[0] = uint32_t(t);
  total[1] = uint32_t(t >> 32);
}

template <typename Ctx>
using block_fn = void (*)(const void* data, size_t length, Ctx* ctx);

// direct_min is the smallest remainder that is processed before buffering: 65 for
// MD5 (an exact block stays waiting), 64 for SHA-1.  Either way at most 64 bytes
// stay waiting, so the 128-byte buffer always has room for step one.
template <typename Ctx>
void feed(Ctx* ctx, const void* data, size_t length, block_fn<Ctx> block, size_t direct_min) {
  if (length == 0) return;  // data may then be null
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (ctx->buflen != 0) {
    size_t waiting = ctx->buflen;
    size_t add = std::min(length, 128 - waiting);
    memcpy(ctx->buffer + waiting, p, add);
    waiting += add;
    if (waiting > 64) {
      size_t whole = waiting & ~size_t(63);
      block(ctx->buffer, whole, ctx);
      waiting &= 63;
      memcpy(ctx->buffer, ctx->buffer + whole, waiting);
    }
    ctx->buflen = uint32_t(waiting);
    p += add;
    length -= add;
  }
  // Data is only left here when the buffer was emptied above (or was empty).
  if (length >= direct_min) {
    if (reinterpret_cast<uintptr_t>(p) % 4 == 0) {
      size_t whole = length & ~size_t(63);
      block(p, whole, ctx);
      p += whole;
      length -= whole;
    } else {
      while (length >= direct_min) {
        memcpy(ctx->buffer, p, 64);
        block(ctx->buffer, 64, ctx);
        p += 64;
        length -= 64;
      }
    }
  }
  if (length > 0) {
    memcpy(ctx->buffer, p, length);
    ctx->buflen = uint32_t(length);
  }
}

// Appends 0x80, zeros and the 64-bit bit count, then runs the last one or two blocks.
template <typename Ctx>
void pad_and_process(Ctx* ctx, block_fn<Ctx> block, bool big_endian_count) {
  uint32_t waiting = ctx->buflen;
  add_count(ctx->total, waiting);
  size_t size = waiting < 56 ? 64 : 128;
  ctx->buffer[waiting] = 0x80;
  memset(ctx->buffer + waiting + 1, 0, size - 8 - waiting - 1);
  uint32_t lo = ctx->total[0] << 3;
  uint32_t hi = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
  uint8_t* tail = ctx->buffer + size - 8;
  if (big_endian_count) {
    store_be32(tail, hi);
    store_be32(tail + 4, lo);
  } else {
    store_le32(tail, lo);
    store_le32(tail + 4, hi);
  }
  block(ctx->buffer, size, ctx);
}

constexpr size_t stream_chunk = 4096;

// Reads the stream in full 4096-byte chunks; the short last chunk goes through the
// feeding function.  Returns 1 when the stream reports a read error.
template <typename Ctx>
int feed_stream(Ctx* ctx, FILE* stream, block_fn<Ctx> block, void (*update)(const void*, size_t, void*)) {
  alignas(4) uint8_t chunk[stream_chunk];
  for (;;) {
    size_t sum = 0;
    for (;;) {
      size_t n = fread(chunk + sum, 1, stream_chunk - sum, stream);
      sum += n;
      if (sum == stream_chunk) break;
      if (n == 0 || feof(stream)) {
        if (ferror(stream)) return 1;
        if (sum > 0) update(chunk, sum, ctx);
        return 0;
      }
    }
    block(chunk, stream_chunk, ctx);
  }
}

}  // namespace digest_impl
