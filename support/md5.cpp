// MD5 block transform and the context operations built on the feeding, padding and
// stream code shared with SHA-1.
#include "support/md5.h"

#include "support/digest-impl.h"

using namespace digest_impl;

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, one row per round; step i of a round uses entry i & 3, so each round cycles
// through its four shifts four times.
constexpr unsigned md5_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One step: a = b + rotl(a + f + x + t, s), then the words turn one place.
inline void md5_step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t f, uint32_t x, uint32_t t,
                     unsigned s) {
  // Unsigned arithmetic wraps modulo 2^32. Renaming the words after each step means four steps
  // return every word to its starting slot, so the caller never permutes the arguments.
  uint32_t n = b + rotl32(a + f + x + t, s);
  a = d;
  d = c;
  c = b;
  b = n;
}

}  // namespace

// Zeroing the count and the buffered length as well as the chaining words lets a used context be
// started again.
void md5_start(md5_context* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

void md5_process_block(const void* data, size_t length, md5_context* ctx) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Only whole 64-byte blocks are compressed, but add_count still adds the full length; a 130-byte
  // call compresses two blocks and counts 130.
  const uint8_t* end = p + (length & ~size_t(63));
  add_count(ctx->total, length);
  uint32_t x[16];
  for (; p < end; p += 64) {
    for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    // Each round reads the sixteen words in its own order. Round two takes (1 + 5i) mod 16, so i =
    // 1 reads x[6]; round three takes (5 + 3i), so i = 0 reads x[5]; round four takes 7i, so i = 2
    // reads x[14].
    for (int i = 0; i < 16; ++i) md5_step(a, b, c, d, d ^ (b & (c ^ d)), x[i], md5_sines[i], md5_shifts[0][i & 3]);
    for (int i = 0; i < 16; ++i)
      md5_step(a, b, c, d, c ^ (d & (b ^ c)), x[(1 + 5 * i) & 15], md5_sines[16 + i], md5_shifts[1][i & 3]);
    for (int i = 0; i < 16; ++i)
      md5_step(a, b, c, d, b ^ c ^ d, x[(5 + 3 * i) & 15], md5_sines[32 + i], md5_shifts[2][i & 3]);
    for (int i = 0; i < 16; ++i)
      md5_step(a, b, c, d, c ^ (b | ~d), x[(7 * i) & 15], md5_sines[48 + i], md5_shifts[3][i & 3]);
    // The block's result is added onto the incoming chaining words (wrapping), not stored in their
    // place.
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
  }
}

void md5_update(const void* data, size_t length, void* ctx) {
  feed(static_cast<md5_context*>(ctx), data, length, md5_process_block, 65);
}

void* md5_read(const md5_context* ctx, void* out) {
  uint8_t* o = static_cast<uint8_t*>(out);
  store_le32(o, ctx->a);
  store_le32(o + 4, ctx->b);
  store_le32(o + 8, ctx->c);
  store_le32(o + 12, ctx->d);
  return out;
}

void* md5_finish(md5_context* ctx, void* out) {
  // Padding must run before reading; md5_read alone gives the chaining words of an unpadded
  // message.
  pad_and_process(ctx, md5_process_block, false);
  return md5_read(ctx, out);
}

void* md5_buffer(const void* data, size_t length, void* out) {
  md5_context ctx;
  md5_start(&ctx);
  md5_update(data, length, &ctx);
  return md5_finish(&ctx, out);
}

int md5_stream(FILE* stream, void* out) {
  md5_context ctx;
  md5_start(&ctx);
  // On a read error this returns before md5_finish, so out is never written.
  if (feed_stream(&ctx, stream, md5_process_block, md5_update) != 0) return 1;
  md5_finish(&ctx, out);
  return 0;
}
