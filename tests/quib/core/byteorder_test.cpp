// Byte-order loads and stores, whole-byte bit fields, LEB128, log2, the heap
// wrappers and the counted pool allocators.
#include <gtest/gtest.h>

#include <cstring>

#include "quib/core/quib.h"
#include "tests/quib/quib_fakes.h"

namespace {

// The signed loads sign-extend from the top bit of the assembled value: big-endian 0x81,0x02 gives
// 0x8102 = 33026, and 33026 - 65536 = -32510, while little-endian reads 0x0281, whose top bit is
// clear.
TEST(QuibByteOrder, LoadsAndStores) {
  const uint8_t b[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(quib_get_be16(b), 0x8102u);
  EXPECT_EQ(quib_get_le16(b), 0x0281u);
  EXPECT_EQ(quib_get_be16_signed(b), -32510);
  EXPECT_EQ(quib_get_le16_signed(b), 0x0281);
  EXPECT_EQ(quib_get_be24(b), 0x810203u);
  EXPECT_EQ(quib_get_le24(b), 0x030281u);
  EXPECT_EQ(quib_get_be32(b), 0x81020304u);
  EXPECT_EQ(quib_get_le32(b), 0x04030281u);
  EXPECT_EQ(quib_get_be32_signed(b), static_cast<int32_t>(0x81020304u));
  // Starting at b + 4 the bytes are 05 06 07 88, so the little-endian word 0x88070605 has its sign
  // bit set and comes back negative.
  EXPECT_EQ(quib_get_le32_signed(b + 4), static_cast<int32_t>(0x88070605u));
  EXPECT_EQ(quib_get_be64(b), 0x8102030405060788ull);
  EXPECT_EQ(quib_get_le64(b), 0x8807060504030281ull);
  EXPECT_EQ(quib_get_be64_signed(b), static_cast<int64_t>(0x8102030405060788ull));
  EXPECT_EQ(quib_get_le64_signed(b), static_cast<int64_t>(0x8807060504030281ull));

  const uint8_t no_sign[3] = {0xff, 0x00, 0x01};
  // There is no signed 24-bit load; 0xff in the top byte stays a plain bit, with no sign
  // extension.
  EXPECT_EQ(quib_get_be24(no_sign), 0xff0001u);

  // Each row pairs a store with the load of the same width and order, so each store is also
  // checked by reading it back.
  struct {
    void (*put)(uint64_t, void*);
    uint64_t (*get)(const void*);
    int width;
    uint64_t value;
    uint8_t expect[8];
  } stores[] = {
      {quib_put_be16, quib_get_be16, 2, 0x1234, {0x12, 0x34}},
      {quib_put_le16, quib_get_le16, 2, 0x1234, {0x34, 0x12}},
      {quib_put_be24, quib_get_be24, 3, 0xaa123456, {0x12, 0x34, 0x56}},
      {quib_put_le24, quib_get_le24, 3, 0xaa123456, {0x56, 0x34, 0x12}},
      {quib_put_be32, quib_get_be32, 4, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {quib_put_le32, quib_get_le32, 4, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {quib_put_be64, quib_get_be64, 8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {quib_put_le64, quib_get_le64, 8, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& s : stores) {
    uint8_t buf[10];
    // Guard bytes of 0xee on both sides catch any store that writes outside its width.
    memset(buf, 0xee, sizeof buf);
    s.put(s.value, buf + 1);  // unaligned on purpose
    EXPECT_EQ(memcmp(buf + 1, s.expect, s.width), 0) << s.width;
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(buf[1 + s.width], 0xee);
    // The mask keeps only the stored width: for width 3, (1 << 24) - 1 turns 0xaa123456 into
    // 0x123456. Width 8 takes ~0 because shifting by 64 is undefined.
    uint64_t mask = s.width == 8 ? ~0ull : (1ull << (8 * s.width)) - 1;
    EXPECT_EQ(s.get(buf + 1), s.value & mask);
  }
}

TEST(QuibByteOrder, BitFields) {
  uint8_t buf[8] = {};
  // Only the low 24 bits are stored, 0x223344, highest byte first when the last argument is true.
  quib_put_bits(0x11223344, buf, 24, true);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[1], 0x33);
  EXPECT_EQ(buf[2], 0x44);
  EXPECT_EQ(quib_get_bits(buf, 24, true), 0x223344u);
  // With false the order flips: 0x44 lands in buf[0] and 0x22 in buf[2].
  quib_put_bits(0x11223344, buf, 24, false);
  EXPECT_EQ(buf[0], 0x44);
  EXPECT_EQ(buf[2], 0x22);
  EXPECT_EQ(quib_get_bits(buf, 24, false), 0x223344u);
  quib_put_bits(0x0102030405060708ull, buf, 64, true);
  EXPECT_EQ(quib_get_bits(buf, 64, true), 0x0102030405060708ull);
  // After the 64-bit big-endian store, buf[0] holds 0x01, and an 8-bit read gives 1 in either
  // order.
  EXPECT_EQ(quib_get_bits(buf, 8, false), 1u);
}

TEST(QuibByteOrderDeath, BitCountsMustBeWholeBytes) {
  uint8_t buf[8] = {};
  // A count that is not a multiple of 8 ends the process with status 1 and a message naming the
  // function.
  EXPECT_EXIT(quib_put_bits(1, buf, 12, true), testing::ExitedWithCode(1), "aborting at .* in quib_put_bits");
  EXPECT_EXIT(quib_get_bits(buf, 12, true), testing::ExitedWithCode(1), "aborting at .* in quib_get_bits");
}

TEST(QuibLeb128, Reading) {
  struct {
    std::vector<uint8_t> bytes;
    bool is_signed;
    uint64_t value;
    size_t taken;
  } cases[] = {
      {{0x7f}, true, ~0ull, 1},
      {{0x7f}, false, 0x7f, 1},
      {{0x80, 0x01}, false, 128, 2},
      {{0xe5, 0x8e, 0x26}, false, 624485, 3},
      {{0xc0, 0xbb, 0x78}, true, static_cast<uint64_t>(-123456), 3},
      {{0x80}, false, 0, 1},  // ends at the buffer's end without a last byte
      {{0x80, 0x80}, true, 0, 2},
      // More than 64 bits of groups: the excess is ignored.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false, ~0ull, 11},
  };
  for (const auto& c : cases) {
    const uint8_t* cur = c.bytes.data();
    // cur advances past every byte consumed and never past the end pointer. For 0xe5 0x8e 0x26:
    // 0x65 + 0x0e·128 + 0x26·16384 = 101 + 1792 + 622592 = 624485.
    uint64_t v = quib_leb128_read(nullptr, &cur, c.is_signed, c.bytes.data() + c.bytes.size());
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(static_cast<size_t>(cur - c.bytes.data()), c.taken);
  }
  const uint8_t enc[] = {0xe5, 0x8e, 0x26, 0xff};
  uint32_t n = 0;
  // With no end bound, reading stops at 0x26, whose high bit is clear, so n is 3 and the trailing
  // 0xff is left unread.
  EXPECT_EQ(quib_read_uleb128(nullptr, enc, &n), 624485u);
  EXPECT_EQ(n, 3u);
  const uint8_t neg[] = {0x7f};
  EXPECT_EQ(quib_read_sleb128(nullptr, neg, &n), -1);
  EXPECT_EQ(n, 1u);
  // An empty range reads nothing.
  const uint8_t* cur = enc;
  // When the end equals the start, the result is 0 and cur does not move.
  EXPECT_EQ(quib_leb128_read(nullptr, &cur, false, enc), 0u);
  EXPECT_EQ(cur, enc);
}

TEST(QuibLeb128, Writing) {
  uint8_t buf[4] = {};
  // The second pointer is the last byte that may be written. 300 needs two groups, 0x2c with the
  // continue bit (0xac) and then 300 >> 7 = 2, so it fits exactly.
  EXPECT_EQ(quib_leb128_write(buf, buf + 1, 300), buf + 2);
  EXPECT_EQ(buf[0], 0xac);
  EXPECT_EQ(buf[1], 0x02);
  // One byte cannot hold 300, so the write reports null.
  EXPECT_EQ(quib_leb128_write(buf, buf, 300), nullptr);
  EXPECT_EQ(quib_leb128_write(buf, buf, 5), buf + 1);
  EXPECT_EQ(buf[0], 5);
  // Round trip through the reader.
  uint8_t big[12];
  // A 64-bit value needs ceil(64/7) = 10 groups, within the 12 bytes allowed.
  uint8_t* end = quib_leb128_write(big, big + sizeof big - 1, 0xfedcba9876543210ull);
  ASSERT_NE(end, nullptr);
  const uint8_t* cur = big;
  EXPECT_EQ(quib_leb128_read(nullptr, &cur, false, end), 0xfedcba9876543210ull);
  EXPECT_EQ(cur, end);
}

TEST(QuibLog2, Ceiling) {
  const uint64_t in[] = {0, 1, 2, 3, 4, 5, 1ull << 40, (1ull << 40) + 1, ~0ull};
  const uint32_t out[] = {0, 0, 1, 2, 2, 3, 40, 41, 64};
  // The result is the smallest k with 2^k >= n, and 0 maps to 0: 5 gives 3 and 2^40 + 1 gives 41.
  for (size_t i = 0; i < sizeof in / sizeof in[0]; i++) EXPECT_EQ(quib_log2_ceiling(in[i]), out[i]) << in[i];
}

TEST(QuibMemory, HeapWrappers) {
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_heap_alloc(~0ull), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MEMORY);
  quib_set_error(QUIB_ERR_NONE);
  void* p = quib_heap_alloc(0);
  ASSERT_NE(p, nullptr);
  p = quib_heap_realloc(p, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(quib_heap_realloc(p, 1ull << 63), nullptr);  // the old block survives
  // The error code is not reset between the two failing calls, so the check below holds if either
  // one set it.
  EXPECT_EQ(quib_heap_realloc_or_free(p, 0), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MEMORY);
  quib_set_error(QUIB_ERR_NONE);
  auto* z = static_cast<uint8_t*>(quib_heap_zalloc(32));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; i++) EXPECT_EQ(z[i], 0);
  // Blocks from the heap wrappers are released with plain free.
  free(z);
}

TEST(QuibMemory, PoolAllocationIsCounted) {
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  uint64_t before = f->pool_total;
  void* zero = quib_pool_alloc(f, 0);
  EXPECT_NE(zero, nullptr);
  // A zero-byte request still returns a pointer but adds nothing to pool_total.
  EXPECT_EQ(f->pool_total, before);
  void* a = quib_pool_alloc(f, 5);
  void* b = quib_pool_alloc(f, 3);
  // pool_total counts the bytes requested, 5 + 3, not the rounded sizes.
  EXPECT_EQ(f->pool_total, before + 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // The 5-byte block is rounded up to 8, so the next block starts 8 bytes later.
  EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 8);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_pool_alloc(f, 1ull << 31), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MEMORY);
  quib_set_error(QUIB_ERR_NONE);
  auto* z = static_cast<uint8_t*>(quib_pool_zalloc(f, 10000));  // beyond one chunk
  ASSERT_NE(z, nullptr);
  // The sample offsets 0, 999, …, 9990 reach across the whole block.
  for (int i = 0; i < 10000; i += 999) EXPECT_EQ(z[i], 0);
  quib_pool_release(f, a);
  quib_close_without_writing(f);
}

}  // namespace
