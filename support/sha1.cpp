// Portable SHA-1 block transform and the context operations, built on the feeding,
// padding and stream code shared with MD5.  The SHA-instruction transform and the
// processor check live in sha1-x86.cpp.
#include "support/sha1.h"

#include "support/digest-impl.h"

using namespace digest_impl;

// Must run before any update, finish or read. It loads the standard initial chaining words and
// sets the byte count and the buffer to empty.
void sha1_start(sha1_context* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->e = 0xc3d2e1f0;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

// Counts all of length but compresses only its whole 64-byte blocks. Length 130 adds 130 to the
// count, runs two blocks and never reads the last 2 bytes.
void sha1_process_block(const void* data, size_t length, sha1_context* ctx) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* end = p + (length & ~size_t(63));
  add_count(ctx->total, length);
  uint32_t w[16];
  for (; p < end; p += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d, e = ctx->e;
    // The schedule is kept as a ring of the last sixteen words.
    auto round = [&](int t, uint32_t f, uint32_t k) {
      uint32_t x;
      if (t < 16) {
        x = w[t];
      } else {
        // Slot t & 15 still holds w[t-16] here, so it is read before it is overwritten. At t = 16
        // the words in slots 13, 8, 2 and 0 go into slot 0.
        x = rotl32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        w[t & 15] = x;
      }
      uint32_t n = rotl32(a, 5) + f + e + k + x;
      e = d;
      d = c;
      c = rotl32(b, 30);
      b = a;
      a = n;
    };
    // f is worked out from b, c and d before round runs, so each round sees the values the
    // previous round left.
    for (int t = 0; t < 20; ++t) round(t, d ^ (b & (c ^ d)), 0x5a827999);
    for (int t = 20; t < 40; ++t) round(t, b ^ c ^ d, 0x6ed9eba1);
    for (int t = 40; t < 60; ++t) round(t, (b & c) | (d & (b | c)), 0x8f1bbcdc);
    for (int t = 60; t < 80; ++t) round(t, b ^ c ^ d, 0xca62c1d6);
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
    ctx->e += e;
  }
}

void sha1_update(const void* data, size_t length, void* ctx) {
  feed(static_cast<sha1_context*>(ctx), data, length, sha1_process_block, 64);
}

void sha1_update_hw(const void* data, size_t length, void* ctx) {
  feed(static_cast<sha1_context*>(ctx), data, length, sha1_process_block_hw, 64);
}

void* sha1_read(const sha1_context* ctx, void* out) {
  uint8_t* o = static_cast<uint8_t*>(out);
  store_be32(o, ctx->a);
  store_be32(o + 4, ctx->b);
  store_be32(o + 8, ctx->c);
  store_be32(o + 12, ctx->d);
  store_be32(o + 16, ctx->e);
  return out;
}

void* sha1_finish(sha1_context* ctx, void* out) {
  // Padding always goes through the portable transform. It gives the same chaining words as the
  // hardware one, so a context fed by sha1_update_hw finishes here too.
  pad_and_process(ctx, sha1_process_block, true);
  return sha1_read(ctx, out);
}

void* sha1_buffer(const void* data, size_t length, void* out) {
  sha1_context ctx;
  sha1_start(&ctx);
  sha1_update(data, length, &ctx);
  return sha1_finish(&ctx, out);
}

int sha1_stream(FILE* stream, void* out) {
  sha1_context ctx;
  sha1_start(&ctx);
  if (feed_stream(&ctx, stream, sha1_process_block, sha1_update) != 0) return 1;
  sha1_finish(&ctx, out);
  return 0;
}

// Bit 29 of leaf 7 EBX marks SHA and bit 19 of leaf 1 ECX marks SSE4.1. The leaf 7 bit counts only
// when max_leaf shows that leaf exists.
digest_feed_fn sha1_choose_update(uint32_t max_leaf, uint32_t leaf7_ebx, uint32_t leaf1_ecx) {
  bool sha = max_leaf > 6 && (leaf7_ebx & (uint32_t(1) << 29)) != 0;
  bool sse41 = (leaf1_ecx & (uint32_t(1) << 19)) != 0;
  return sha && sse41 ? sha1_update_hw : sha1_update;
}
