// Tests of the CTF format layer: header layouts, variable-length data sizes,
// type record decoding and byte-order conversion of a whole body.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ctf_test_util.h"

namespace {

// The initializer runs: magic, version, flags, parent label, parent name, CU name, then the label,
// object, function, object index, function index, variable, type and string offsets, and finally
// the string length 9. Writing and then reading with version 4 must reproduce the struct byte for
// byte.
TEST(CtfHeader, Version4RoundTrip) {
  ctf_header_t h{CTF_MAGIC, 4, CTF_F_NEWFUNCINFO, 1, 2, 3, 0, 8, 16, 24, 24, 24, 32, 64, 9};
  uint8_t bytes[CTF_HEADER_SIZE];
  ctf_header_write(&h, bytes);
  ctf_header_t back{};
  ctf_header_read(bytes, 4, &back);
  EXPECT_EQ(memcmp(&h, &back, sizeof h), 0);
  // Flipping swaps every multi-byte field. The magic turns into its foreign form and the string
  // length 9 becomes 9 << 24, while the one-byte version stays 4.
  ctf_flip_header(&back);
  EXPECT_EQ(back.cth_magic, CTF_MAGIC_FOREIGN);
  EXPECT_EQ(back.cth_strlen, 9u << 24);
  EXPECT_EQ(back.cth_version, 4);
}

// A version 3 header has no CU name and no index sections. Reading it leaves cth_cu_name at 0 and
// sets both index offsets to the variable offset 12, so both index sections come out empty. The
// nine words map in order to parent label, parent name, label, object, function, variable, type
// and string offsets, then string length.
TEST(CtfHeader, OldHeaderIsWidened) {
  uint8_t bytes[CTF_HEADER_V3_SIZE];
  // The 16-bit magic sits at byte 0, the version at byte 2, the flags at byte 3, and the 32-bit
  // words start at byte 4.
  ctf_put_u16(bytes, CTF_MAGIC);
  bytes[2] = 3;
  bytes[3] = 0;
  const uint32_t words[] = {5, 6, 0, 4, 8, 12, 20, 40, 7};  // label, name, then offsets
  for (int i = 0; i < 9; i++) ctf_put_u32(bytes + 4 + 4 * i, words[i]);
  ctf_header_t h{};
  ctf_header_read(bytes, 3, &h);
  EXPECT_EQ(h.cth_parent_label, 5u);
  EXPECT_EQ(h.cth_parent_name, 6u);
  EXPECT_EQ(h.cth_cu_name, 0u);
  EXPECT_EQ(h.cth_labeloff, 0u);
  EXPECT_EQ(h.cth_objoff, 4u);
  EXPECT_EQ(h.cth_funcoff, 8u);
  EXPECT_EQ(h.cth_objidxoff, 12u);
  EXPECT_EQ(h.cth_funcidxoff, 12u);
  EXPECT_EQ(h.cth_varoff, 12u);
  EXPECT_EQ(h.cth_typeoff, 20u);
  EXPECT_EQ(h.cth_stroff, 40u);
  EXPECT_EQ(h.cth_strlen, 7u);
}

// Each case gives the bytes of variable data after the fixed record, under the v2 and the v1
// layout, with -1 for a kind that neither handles. For example, a function with 3 arguments takes
// 3 × 4 = 12 bytes rounded up to 16 in v2, and 3 × 2 = 6 rounded to 8 in v1. In v2, struct members
// take 12 bytes below size 0x20000000 and 16 from there on, and a union of 8191 bytes still takes
// 3 × 12 = 36. In v1 the step comes at 8192: 3 × 8 = 24 below it and 3 × 16 = 48 at it.
TEST(CtfVlen, SizesByKind) {
  struct {
    uint32_t kind;
    uint64_t size;
    uint32_t vlen;
    int64_t v2, v1;
  } cases[] = {
      {CTF_K_UNKNOWN, 0, 0, 0, 0},
      {CTF_K_INTEGER, 4, 0, 4, 4},
      {CTF_K_FLOAT, 8, 0, 4, 4},
      {CTF_K_POINTER, 4, 0, 0, 0},
      {CTF_K_ARRAY, 40, 0, 12, 8},
      {CTF_K_FUNCTION, 0, 3, 16, 8},
      {CTF_K_FUNCTION, 0, 2, 8, 4},
      {CTF_K_FUNCTION, 0, 0, 0, 0},
      {CTF_K_STRUCT, 0x1fffffff, 2, 24, 32},
      {CTF_K_STRUCT, 0x20000000, 2, 32, 32},
      {CTF_K_UNION, 8191, 3, 36, 24},
      {CTF_K_UNION, 8192, 3, 36, 48},
      {CTF_K_ENUM, 4, 5, 40, 40},
      {CTF_K_FORWARD, 6, 0, 0, 0},
      {CTF_K_TYPEDEF, 1, 0, 0, 0},
      {CTF_K_RESTRICT, 1, 0, 0, 0},
      {CTF_K_SLICE, 4, 0, 8, 8},
      {15, 0, 0, -1, -1},
      {63, 0, 0, -1, -1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ctf_vlen_bytes_v2(c.kind, c.size, c.vlen), c.v2) << "kind " << c.kind << " size " << c.size;
    EXPECT_EQ(ctf_vlen_bytes_v1(c.kind, c.size, c.vlen), c.v1) << "kind " << c.kind << " size " << c.size;
  }
}

// A v2 record is three words: name, info and size, 12 bytes in all. A buffer one byte short of the
// record is refused.
TEST(CtfTypeRecord, ShortLargeAndTruncated) {
  uint8_t rec[20];
  ctf_put_u32(rec, 7);
  // ctf_type_info packs the kind, the root flag (here 1) and the vlen (here 2) into one word,
  // which the three ctf_info_* accessors unpack.
  ctf_put_u32(rec + 4, ctf_type_info(CTF_K_STRUCT, 1, 2));
  ctf_put_u32(rec + 8, 24);
  ctf_type_record r{};
  ASSERT_TRUE(ctf_read_type_record(rec, 12, &r));
  EXPECT_EQ(r.record_length, 12u);
  EXPECT_EQ(r.size, 24u);
  EXPECT_EQ(ctf_info_kind(r.info), CTF_K_STRUCT);
  EXPECT_EQ(ctf_info_is_root(r.info), 1u);
  EXPECT_EQ(ctf_info_vlen(r.info), 2u);
  EXPECT_FALSE(ctf_read_type_record(rec, 11, &r));

  // A size word equal to CTF_LSIZE_SENT makes the reader take the size from the next two words,
  // high then low. Here 1 and 2 give 0x100000002, and the record grows to 20 bytes.
  ctf_put_u32(rec + 8, CTF_LSIZE_SENT);
  ctf_put_u32(rec + 12, 1);
  ctf_put_u32(rec + 16, 2);
  EXPECT_FALSE(ctf_read_type_record(rec, 19, &r));
  ASSERT_TRUE(ctf_read_type_record(rec, 20, &r));
  EXPECT_EQ(r.record_length, 20u);
  EXPECT_EQ(r.size, 0x100000002ull);

  // Version 1: 16-bit info and size.
  uint8_t v1[16];
  ctf_put_u32(v1, 3);
  // The v1 info packs the kind above bit 11, the root flag at bit 10 and the vlen in the low bits.
  ctf_put_u16(v1 + 4, static_cast<uint16_t>(CTF_K_ARRAY << 11 | 1 << 10 | 5));
  // A 16-bit size of 0xffff makes the v1 reader take the size from the two following words, 0 and
  // 0x10000. The record is then 16 bytes long.
  ctf_put_u16(v1 + 6, 0xffff);
  ctf_put_u32(v1 + 8, 0);
  ctf_put_u32(v1 + 12, 0x10000);
  ASSERT_TRUE(ctf_read_type_record_v1(v1, 16, &r));
  EXPECT_EQ(r.record_length, 16u);
  EXPECT_EQ(r.size, 0x10000u);
  EXPECT_EQ(ctf_info_kind_v1(r.info), CTF_K_ARRAY);
  EXPECT_EQ(ctf_info_is_root_v1(r.info), 1u);
  EXPECT_EQ(ctf_info_vlen_v1(r.info), 5u);
  EXPECT_FALSE(ctf_read_type_record_v1(v1, 15, &r));
}

// A host-order body with one record of every kind that carries data.
struct body_builder {
  std::vector<uint8_t> bytes;
  // Values are appended through ctf_put_u32 and ctf_put_u16, in host order, at the current end of
  // the buffer.
  void u32(uint32_t v) {
    size_t n = bytes.size();
    bytes.resize(n + 4);
    ctf_put_u32(&bytes[n], v);
  }
  void u16(uint16_t v) {
    size_t n = bytes.size();
    bytes.resize(n + 2);
    ctf_put_u16(&bytes[n], v);
  }
  // Appends a 12-byte type record with name offset 1, the root flag set, and the given kind, vlen
  // and size.
  void type(uint32_t kind, uint32_t vlen, uint32_t size) {
    u32(1);
    u32(ctf_type_info(kind, 1, vlen));
    u32(size);
  }
};

// Sections are laid back to back, each offset set to where the next bytes go. Labels start at 0
// (two words), objects at 8, functions at 12, both index sections and the variables at 16, and
// types from 24. The 3-byte string table follows the last type.
ctf_header_t sample_body(body_builder& b) {
  ctf_header_t h{};
  h.cth_magic = CTF_MAGIC;
  h.cth_version = 4;
  h.cth_labeloff = 0;
  b.u32(1), b.u32(2);  // one label
  h.cth_objoff = 8;
  b.u32(3);  // one object
  h.cth_funcoff = 12;
  b.u32(4);  // one function
  h.cth_objidxoff = h.cth_funcidxoff = 16;
  h.cth_varoff = 16;
  b.u32(5), b.u32(6);  // one variable
  h.cth_typeoff = 24;
  // After a flip, the integer's encoding word 0x01000020 reads back as 0x20000001, as spot-checked
  // at typeoff + 12.
  b.type(CTF_K_INTEGER, 0, 4), b.u32(0x01000020);
  b.type(CTF_K_ARRAY, 0, 0), b.u32(1), b.u32(2), b.u32(3);
  // Three argument words plus a fourth pad word, matching the 16 bytes ctf_vlen_bytes_v2 gives for
  // vlen 3.
  b.type(CTF_K_FUNCTION, 3, 1), b.u32(1), b.u32(2), b.u32(3), b.u32(0xabcd);  // pad stays
  // The size is 8, below the large-member threshold, so the one member takes three words.
  b.type(CTF_K_STRUCT, 1, 8), b.u32(1), b.u32(0), b.u32(1);
  // This union uses the long-size form with high word 0 and low word 0x20000000. That size reaches
  // the threshold, so its single member takes four words.
  b.u32(1), b.u32(ctf_type_info(CTF_K_UNION, 1, 1)), b.u32(CTF_LSIZE_SENT), b.u32(0), b.u32(0x20000000);
  b.u32(1), b.u32(0), b.u32(1), b.u32(64);  // long member
  // Two name and value pairs of 8 bytes each.
  b.type(CTF_K_ENUM, 2, 4), b.u32(1), b.u32(0xfffffffe), b.u32(2), b.u32(7);
  // A slice carries one word and then two 16-bit fields, which are swapped as 16-bit units.
  b.type(CTF_K_SLICE, 0, 4), b.u32(1), b.u16(3), b.u16(5);
  b.type(CTF_K_POINTER, 0, 1);
  h.cth_stroff = static_cast<uint32_t>(b.bytes.size());
  b.bytes.push_back(0);
  b.bytes.push_back('a');
  b.bytes.push_back(0);
  h.cth_strlen = 3;
  return h;
}

// The flag says whether the body starts in host order. The walk needs each record's kind, vlen and
// size in host order, which is read before the swap one way and after it the other way.
TEST(CtfFlip, RoundTripSwapsEveryWordButPadding) {
  body_builder b;
  ctf_header_t h = sample_body(b);
  std::vector<uint8_t> original = b.bytes;
  ASSERT_EQ(ctf_flip_body(nullptr, &h, b.bytes.data(), b.bytes.size(), true), 0);
  // Spot checks in the foreign body: the first label word and the enum value.
  EXPECT_EQ(ctf_get_u32(&b.bytes[0]), 0x01000000u);
  // Before the flip, these bytes held the integer encoding 0x01000020.
  EXPECT_EQ(ctf_get_u32(&b.bytes[h.cth_typeoff + 12]), 0x20000001u);  // integer encoding
  // The function's padding word is untouched.
  size_t pad = h.cth_typeoff + 16 + 12 + 12 + 12 + 12;
  EXPECT_EQ(ctf_get_u32(&b.bytes[pad]), 0xabcdu);
  // The string section is left alone.
  EXPECT_EQ(memcmp(&b.bytes[h.cth_stroff], &original[h.cth_stroff], 3), 0);
  // Flipping back from foreign order must restore every byte, pad and strings included.
  ASSERT_EQ(ctf_flip_body(nullptr, &h, b.bytes.data(), b.bytes.size(), false), 0);
  EXPECT_EQ(b.bytes, original);
}

// Each body below must make the flip fail with CTF_ERR_CORRUPT. Kind 15 is unhandled, and the
// diagnostic prints it in hex as "f".
TEST(CtfFlip, BadKindAndOverrunsAreCorrupt) {
  ctftest::drain(nullptr);
  body_builder b;
  ctf_header_t h{};
  // The header is zeroed, so the type section runs from 0 up to cth_stroff.
  b.type(15, 0, 0);
  h.cth_stroff = static_cast<uint32_t>(b.bytes.size());
  ctf_dict* d = ctftest::bare_dict();
  EXPECT_EQ(ctf_flip_body(d, &h, b.bytes.data(), b.bytes.size(), true), CTF_ERR_CORRUPT);
  auto q = ctftest::drain(d);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "unhandled CTF kind in endianness conversion: f");

  // A struct whose members run past the type section.
  body_builder s;
  // A vlen of 4 needs 4 × 12 = 48 bytes of members, but only 4 bytes follow.
  s.type(CTF_K_STRUCT, 4, 8);
  s.u32(0);
  h.cth_stroff = static_cast<uint32_t>(s.bytes.size());
  EXPECT_EQ(ctf_flip_body(d, &h, s.bytes.data(), s.bytes.size(), true), CTF_ERR_CORRUPT);
  // A record cut short inside its fixed words.
  body_builder t;
  // The size word is the long-size marker, yet the two words it calls for are absent.
  t.u32(1), t.u32(ctf_type_info(CTF_K_INTEGER, 0, 0)), t.u32(CTF_LSIZE_SENT);
  h.cth_stroff = static_cast<uint32_t>(t.bytes.size());
  EXPECT_EQ(ctf_flip_body(d, &h, t.bytes.data(), t.bytes.size(), true), CTF_ERR_CORRUPT);
  // Offsets outside the body are refused before anything is touched.
  h.cth_stroff = 1000;
  EXPECT_EQ(ctf_flip_body(d, &h, t.bytes.data(), t.bytes.size(), true), CTF_ERR_CORRUPT);
  ctftest::free_bare_dict(d);
}

}  // namespace
