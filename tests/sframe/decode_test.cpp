// Decoder tests: header validity, both byte orders, version 1, FRE access and
// validity, lookups by address, the offset accessors, and truncated or hostile
// sections.
#include <gtest/gtest.h>

#include <vector>

#include "sframe/sframe-internal.h"
#include "tests/sframe/sframe_builder.h"

using namespace sframe_test;

namespace {

constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Three functions with FREs of every start-address width and offset width.
section_plan sample() {
  // Function sizes 0x40, 0x1200 and 0x30000 fall in the ranges of FRE types 0, 1 and 2 (see
  // FormatHelpers), so start addresses take one, two and four bytes. The FREs at 0x3f and 0x2ffff
  // start on their function's final byte.
  section_plan s;
  // The sorted flag is set because sframe_find_fre refuses a section without it, as FindFre shows
  // at its end.
  s.flags = SFRAME_F_FDE_SORTED;
  // With a fixed RA offset of -8 no FRE stores an RA offset, so an FRE's second stored offset is
  // its FP offset, as OffsetAccessors checks.
  s.fixed_ra = -8;
  // Offset width codes 0, 1 and 2 hold one, two and four bytes. 24 fits a byte, -300 and 1000 need
  // two, 0x7fff is the largest two-byte value and 0x7fffffff the largest four-byte one.
  s.fdes = {
      {0x100,
       0x40,
       sframe_make_func_info(0, 0),
       0,
       {{0, fre_info(1, 0, 1), {16}}, {4, fre_info(2, 0), {-8, 24}}, {0x3f, fre_info(0, 0), {}}}},
      {0x200,
       0x1200,
       sframe_make_func_info(1, 0),
       0,
       {{0, fre_info(2, 1), {-300, 1000}}, {0x1100, fre_info(3, 1, 0, true), {1, -2, 0x7fff}}}},
      {0x20000,
       0x30000,
       sframe_make_func_info(2, 0),
       0,
       {{0, fre_info(1, 2), {-70000}}, {0x2ffff, fre_info(3, 2), {100000, -1, 0x7fffffff}}}},
  };
  return s;
}

// Compares every header accessor, every FDE field and every FRE of the decoded section with the
// plan. It then checks that the FRE index one past each function's count is refused.
void expect_matches(const sframe_decoder_ctx* d, const section_plan& s) {
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sframe_decoder_fde_count(d), s.fdes.size());
  EXPECT_EQ(sframe_decoder_abi_arch(d), s.abi);
  EXPECT_EQ(sframe_decoder_version(d), s.version);
  EXPECT_EQ(sframe_decoder_fixed_fp_offset(d), s.fixed_fp);
  EXPECT_EQ(sframe_decoder_fixed_ra_offset(d), s.fixed_ra);
  // The header size counts the auxiliary bytes: 28 plus aux_len.
  EXPECT_EQ(sframe_decoder_header_size(d), SFRAME_HEADER_SIZE + s.aux_len);
  for (uint32_t i = 0; i < s.fdes.size(); i++) {
    const fde_plan& f = s.fdes[i];
    uint32_t num_fres, size;
    int32_t start;
    uint8_t info, rep;
    ASSERT_EQ(sframe_decoder_fde_at(d, i, &num_fres, &size, &start, &info, &rep), 0) << i;
    EXPECT_EQ(num_fres, f.fres.size());
    EXPECT_EQ(size, f.size);
    EXPECT_EQ(start, f.start);
    EXPECT_EQ(info, f.info);
    EXPECT_EQ(rep, f.rep);
    for (uint32_t k = 0; k < f.fres.size(); k++) {
      sframe_frame_row_entry got;
      ASSERT_EQ(sframe_decoder_fre_at(d, i, k, &got), 0) << i << "/" << k;
      sframe_frame_row_entry want = fre_record(f.fres[k]);
      EXPECT_EQ(got.fre_start_addr, want.fre_start_addr);
      EXPECT_EQ(got.fre_info, want.fre_info);
      // The whole offsets array is compared, so bytes past the stored offsets must also match what
      // fre_record leaves there.
      EXPECT_EQ(memcmp(got.fre_offsets, want.fre_offsets, sizeof got.fre_offsets), 0) << i << "/" << k;
      for (size_t n = 0; n < f.fres[k].offsets.size(); n++) {
        int err = -1;
        // Each stored offset comes back sign-extended from its width, and err is cleared to 0.
        EXPECT_EQ(sframe_fre_offset_at(&got, n, &err), f.fres[k].offsets[n]);
        EXPECT_EQ(err, 0);
      }
    }
    sframe_frame_row_entry past;
    EXPECT_EQ(sframe_decoder_fre_at(d, i, f.fres.size(), &past), -1);
  }
}

sframe_decoder_ctx* decode(const std::vector<uint8_t>& b, int* err) { return sframe_decode(b.data(), b.size(), err); }

// Writes v as four bytes at offset at, in the chosen order, to patch a header or FDE field of an
// already built section. at + 3 must lie inside b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v, bool big) {
  for (unsigned i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (big ? 8 * (3 - i) : 8 * i));
}

}  // namespace

TEST(SframeDecode, BothByteOrdersGiveTheSameEntries) {
  section_plan s = sample();
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::vector<uint8_t> b = build(s, big);
    // The two-byte magic is written in the section's order, so its first byte tells the two orders
    // apart.
    EXPECT_EQ(b[0], big ? 0xde : 0xe2);
    int err = -1;
    sframe_decoder_ctx* d = decode(b, &err);
    EXPECT_EQ(err, 0);
    expect_matches(d, s);
    // Only a foreign-order section needs a swapped copy.
    if (d) {
      // sfd_buf is the decoder's own swapped copy; a host-order section is read where it lies.
      EXPECT_EQ(d->sfd_buf != nullptr, big != host_big);
    }
    sframe_decoder_release(&d);
    // Release clears the caller's pointer.
    EXPECT_EQ(d, nullptr);
  }
}

TEST(SframeDecode, AuxiliaryHeaderIsSkipped) {
  section_plan s = sample();
  s.aux_len = 5;
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(s, big);
    int err;
    sframe_decoder_ctx* d = decode(b, &err);
    expect_matches(d, s);
    // The raw buffer's header size, 28 + 5 = 33, is read without decoding the section.
    EXPECT_EQ(sframe_buffer_header_size(b.data(), b.size()), 33u);
    sframe_decoder_release(&d);
  }
}

TEST(SframeDecode, EmptyAndTooShortBuffers) {
  int err = 0;
  // A null buffer or a zero length is an argument error, SFRAME_ERR_INVAL, unlike a buffer that is
  // merely too short for its header.
  EXPECT_EQ(sframe_decode(nullptr, 28, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_INVAL);
  uint8_t byte = 0;
  EXPECT_EQ(sframe_decode(&byte, 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_INVAL);

  std::vector<uint8_t> header = build(section_plan{}, host_big);
  ASSERT_EQ(header.size(), 28u);
  // One byte short of the 28-byte header is a buffer error.
  EXPECT_EQ(sframe_decode(header.data(), 27, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(section_plan{}, big);
    sframe_decoder_ctx* d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_fde_count(d), 0u);
    EXPECT_EQ(sframe_decoder_header_size(d), 28u);
    uint32_t n, size;
    int32_t start;
    uint8_t info, rep;
    // A header-only section decodes with no FDEs, so index 0 is already out of range for both
    // accessors.
    EXPECT_EQ(sframe_decoder_fde_at(d, 0, &n, &size, &start, &info, &rep), -1);
    sframe_frame_row_entry fre;
    EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre), -1);
    sframe_decoder_release(&d);
  }
  // A null decoder counts as empty, and a buffer too short for a header reports a header size of
  // 0.
  EXPECT_EQ(sframe_decoder_fde_count(nullptr), 0u);
  EXPECT_EQ(sframe_buffer_header_size(header.data(), 27), 0u);
}

TEST(SframeDecode, HeaderValidity) {
  struct header_case {
    const char* what;
    size_t at;
    uint8_t value;
    bool ok;
  };
  // Offsets into the header as written in host order.
  const header_case cases[] = {
      {"magic", host_big ? 1u : 0u, 0xe3, false},
      {"version 0", 2, 0, false},
      {"version 1", 2, 1, true},
      {"version 3", 2, 3, false},
      {"flags 3", 3, 3, true},
      {"flags 4", 3, 4, false},
      {"flags 0x80", 3, 0x80, false},
      {"abi 0 decodes", 4, 0, true},
  };
  for (const header_case& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? " big" : " little"));
      std::vector<uint8_t> b = build(sample(), big);
      size_t at = c.at;
      // The cases name the host-order byte of the two-byte magic. In a foreign-order build that
      // byte sits at the other index, so 0 and 1 swap. Every other field patched here is a single
      // byte and keeps its index.
      if (at < 2 && big != host_big) at ^= 1;
      b[at] = c.value;
      // Versions 1 and 2 are accepted and flags outside the low two bits are rejected. An ABI of 0
      // is not checked at decode.
      int err = 0;
      sframe_decoder_ctx* d = decode(b, &err);
      EXPECT_EQ(d != nullptr, c.ok);
      if (!c.ok) {
        EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
      }
      sframe_decoder_release(&d);
    }
  }
  // The FRE offset must not lie before the FDE offset.
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(sample(), big);
    // Offset 20 holds the FDE offset. Setting it to 61 puts it past the FRE offset of 60, which is
    // three 20-byte FDEs.
    put32(b, 20, 61, big);
    int err = 0;
    EXPECT_EQ(decode(b, &err), nullptr);
    EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  }
}

// A version 1 section passes the header checks and its FREs stay readable, but
// sframe_decoder_fde_at refuses every index.
TEST(SframeDecode, VersionOneIsReadButItsFdesAreNotHandedOut) {
  section_plan s = sample();
  s.version = 1;
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(s, big);
    int err = -1;
    sframe_decoder_ctx* d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_version(d), 1);
    EXPECT_EQ(sframe_decoder_fde_count(d), 3u);
    uint32_t n, size;
    int32_t start;
    uint8_t info, rep;
    EXPECT_EQ(sframe_decoder_fde_at(d, 0, &n, &size, &start, &info, &rep), -1);
    sframe_frame_row_entry fre;
    ASSERT_EQ(sframe_decoder_fre_at(d, 1, 1, &fre), 0);
    EXPECT_EQ(fre.fre_start_addr, 0x1100u);
    sframe_decoder_release(&d);
  }
}

TEST(SframeDecode, FreInfoValidity) {
  struct info_case {
    uint8_t info;
    bool valid;
    uint32_t size;  // with a 1-byte start address
  };
  // 0x26 is valid with size 8: one start byte, one info byte and three two-byte offsets. 0x62 asks
  // for offset width code 3 and 0x08 for four offsets; AppendRules refuses both as well.
  const info_case cases[] = {
      {0x62, false, 0}, {0x18, false, 0}, {0x08, false, 0}, {0x26, true, 8},
      {0x00, true, 2},  {0x47, true, 14}, {0x86, true, 5},  {0x03, true, 3},
  };
  for (const info_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "info 0x" << std::hex << unsigned(c.info));
    EXPECT_EQ(sframe_info_valid(c.info), c.valid);
    if (c.valid) {
      EXPECT_EQ(sframe_fre_size(c.info, 1), c.size);
    }
    // One FDE with one FRE carrying the info byte, followed by padding bytes
    // so that the FRE fits whatever its claimed size.
    section_plan s;
    // The FRE starts at 2 and carries only its start and info bytes, whatever offset count its
    // info claims.
    s.fdes = {{0, 0x10, 0, 0, {{2, c.info, {}}}}};
    std::vector<uint8_t> b = build(s, host_big);
    // Fifteen zero bytes cover the largest valid FRE, 14 bytes. Offset 16, the FRE byte total, is
    // raised to 2 + 15 = 17, so a host-order decode accepts the section and only
    // sframe_decoder_fre_at judges the info byte.
    b.insert(b.end(), 15, 0);
    put32(b, 16, 17, host_big);
    int err;
    sframe_decoder_ctx* d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    sframe_frame_row_entry fre;
    EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre) == 0, c.valid);
    sframe_decoder_release(&d);
    // In a foreign-order section an invalid FRE fails the conversion.
    std::vector<uint8_t> f = build(s, !host_big);
    // A foreign-order section must account for every byte, so exactly size - 2 bytes are added and
    // the total is set to size. For an invalid info nothing is added, and decoding itself must
    // fail.
    f.insert(f.end(), c.valid ? c.size - 2 : 0, 0);
    if (c.valid) put32(f, 16, c.size, !host_big);
    d = decode(f, &err);
    EXPECT_EQ(d != nullptr, c.valid);
    sframe_decoder_release(&d);
  }
}

TEST(SframeDecode, FreReadsInAnyOrderAgree) {
  section_plan s = sample();
  std::vector<uint8_t> b = build(s, host_big);
  int err;
  sframe_decoder_ctx* d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  // The reads go backwards within a function, jump between functions and repeat earlier reads, and
  // each must still give the planned entry.
  const uint32_t reads[][2] = {{0, 2}, {0, 0}, {1, 1}, {0, 1}, {0, 2}, {2, 0}, {1, 0}, {2, 1}, {0, 1}, {1, 1}};
  for (const auto& r : reads) {
    sframe_frame_row_entry got;
    ASSERT_EQ(sframe_decoder_fre_at(d, r[0], r[1], &got), 0);
    sframe_frame_row_entry want = fre_record(s.fdes[r[0]].fres[r[1]]);
    EXPECT_EQ(got.fre_start_addr, want.fre_start_addr) << r[0] << "/" << r[1];
    EXPECT_EQ(memcmp(got.fre_offsets, want.fre_offsets, sizeof got.fre_offsets), 0) << r[0] << "/" << r[1];
  }
  sframe_decoder_release(&d);

  // An invalid FRE hides every FRE after it, however they are reached.
  b[28 + 60 + 3 + 1] = 0x62;  // info of the first function's second FRE
  d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  sframe_frame_row_entry fre;
  EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre), 0);
  // The third FRE can only be reached by walking over the invalid second one, so it fails both
  // before and after the second is read directly. Another function's FREs stay readable.
  EXPECT_EQ(sframe_decoder_fre_at(d, 0, 2, &fre), -1);
  EXPECT_EQ(sframe_decoder_fre_at(d, 0, 1, &fre), -1);
  EXPECT_EQ(sframe_decoder_fre_at(d, 0, 2, &fre), -1);
  EXPECT_EQ(sframe_decoder_fre_at(d, 1, 0, &fre), 0);
  sframe_decoder_release(&d);
}

TEST(SframeDecode, FreStartMustLieInItsFunction) {
  struct start_case {
    uint32_t func_size, start;
    bool ok;
  };
  // A start must be below the function size, except that a function of size 0 admits start 0
  // alone.
  const start_case cases[] = {{0x10, 0xf, true}, {0x10, 0x10, false}, {0, 0, true}, {0, 1, false}};
  for (const start_case& c : cases) {
    section_plan s;
    s.fdes = {{0, c.func_size, 0, 0, {{c.start, fre_info(1, 0), {8}}}}};
    std::vector<uint8_t> b = build(s, host_big);
    int err;
    sframe_decoder_ctx* d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    sframe_frame_row_entry fre;
    EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre) == 0, c.ok) << c.func_size << " " << c.start;
    sframe_decoder_release(&d);
  }
}

TEST(SframeDecode, OffsetAccessors) {
  section_plan s = sample();
  std::vector<uint8_t> b = build(s, host_big);
  int err;
  sframe_decoder_ctx* d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  sframe_frame_row_entry fre;
  ASSERT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre), 0);
  // The first sample FRE was built with CFA base 1 and one stored offset, 16.
  EXPECT_EQ(sframe_fre_cfa_base(&fre), 1);
  EXPECT_FALSE(sframe_fre_mangled_ra(&fre));
  EXPECT_EQ(sframe_fre_cfa_offset(&fre, &err), 16);
  // The RA offset is fixed by the header, so the FP offset is the second stored one.
  EXPECT_EQ(sframe_fre_ra_offset(d, &fre, &err), -8);
  EXPECT_EQ(err, 0);
  // With one stored offset and a fixed RA offset there is no FP offset, and err reports it.
  sframe_fre_fp_offset(d, &fre, &err);
  EXPECT_EQ(err, SFRAME_ERR_FREOFFSET_NOPRESENT);
  ASSERT_EQ(sframe_decoder_fre_at(d, 1, 1, &fre), 0);
  EXPECT_TRUE(sframe_fre_mangled_ra(&fre));
  EXPECT_EQ(sframe_fre_cfa_base(&fre), 0);
  // The stored offsets are 1, -2 and 0x7fff. Because the RA offset is fixed, -2 is the FP offset.
  EXPECT_EQ(sframe_fre_fp_offset(d, &fre, &err), -2);
  // Index 3 is past the three stored offsets, so the result is 0 and err says the offset is
  // absent.
  EXPECT_EQ(sframe_fre_offset_at(&fre, 3, &err), 0);
  EXPECT_EQ(err, SFRAME_ERR_FREOFFSET_NOPRESENT);
  sframe_frame_row_entry bad = fre;
  // An info with offset width code 3 makes even index 0 unreadable, and so does a null FRE.
  bad.fre_info = 0x62;
  EXPECT_EQ(sframe_fre_offset_at(&bad, 0, &err), 0);
  EXPECT_EQ(err, SFRAME_ERR_FRE_INVAL);
  sframe_fre_offset_at(nullptr, 0, &err);
  EXPECT_EQ(err, SFRAME_ERR_FRE_INVAL);
  sframe_decoder_release(&d);

  // Without fixed offsets the RA offset is the second and the FP offset the third.
  s.fixed_ra = 0;
  s.fixed_fp = 0;
  b = build(s, host_big);
  d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sframe_decoder_fre_at(d, 2, 1, &fre), 0);
  // The stored offsets 100000, -1 and 0x7fffffff are read as CFA, RA and FP in turn.
  EXPECT_EQ(sframe_fre_cfa_offset(&fre), 100000);
  EXPECT_EQ(sframe_fre_ra_offset(d, &fre), -1);
  EXPECT_EQ(sframe_fre_fp_offset(d, &fre), 0x7fffffff);
  sframe_decoder_release(&d);

  // A fixed FP offset is answered from the header.
  s.fixed_fp = -16;
  b = build(s, host_big);
  d = decode(b, &err);
  ASSERT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre), 0);
  // The FRE stores only its CFA offset, yet the FP query succeeds with the header's -16.
  EXPECT_EQ(sframe_fre_fp_offset(d, &fre, &err), -16);
  EXPECT_EQ(err, 0);
  sframe_decoder_release(&d);
}

TEST(SframeDecode, FindFre) {
  section_plan s = sample();
  // A PLT-like function whose rows repeat every 16 bytes.
  s.fdes.push_back(
      {0x60000, 0x40, sframe_make_func_info(0, 1), 16, {{0, fre_info(1, 0), {8}}, {6, fre_info(1, 0), {16}}}});
  std::vector<uint8_t> b = build(s, host_big);
  int err;
  sframe_decoder_ctx* d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  struct find_case {
    int32_t address;
    int expect_start;  // -1: not found
  };
  // A hit returns the last FRE whose start is at or below the address minus the function start.
  // 0x13e gives 0x3e, so the FRE at 4 is found; 0x12ff gives 0x10ff, still below 0x1100. Nothing
  // is found at a function's start plus its size, such as 0x140 or 0x1400, or before every
  // function, such as -5. In the repeating function the distance is taken modulo 16: 0x60016 gives
  // 6 and 0x6003f gives 15, and both find the FRE at 6.
  const find_case cases[] = {
      {0xff, -1},   {0x100, 0},   {0x103, 0},       {0x104, 4},       {0x13e, 4},   {0x13f, 0x3f},      {0x140, -1},
      {0x200, 0},   {0x12ff, 0},  {0x1300, 0x1100}, {0x13ff, 0x1100}, {0x1400, -1}, {0x4ffff, 0x2ffff}, {0x50000, -1},
      {0x60005, 0}, {0x60016, 6}, {0x6003f, 6},     {0x60040, -1},    {-5, -1},
  };
  for (const find_case& c : cases) {
    sframe_frame_row_entry fre;
    int r = sframe_find_fre(d, c.address, &fre);
    EXPECT_EQ(r == 0, c.expect_start >= 0) << std::hex << c.address;
    // The start is compared only when both agree that a row was found, so a mismatch is reported
    // once.
    if (r == 0 && c.expect_start >= 0) {
      EXPECT_EQ(fre.fre_start_addr, uint32_t(c.expect_start)) << std::hex << c.address;
    }
  }
  sframe_decoder_release(&d);
  // Lookups need the sorted flag.
  s.flags = 0;
  b = build(s, host_big);
  d = decode(b, &err);
  sframe_frame_row_entry fre;
  EXPECT_EQ(sframe_find_fre(d, 0x100, &fre), -1);
  sframe_decoder_release(&d);
}

TEST(SframeDecode, TruncationsFailCleanly) {
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(sample(), big);
    // Every proper prefix fails with a buffer error in both orders. Host order accepts extra bytes
    // (see ForeignOrderMustAccountForEveryByte) but never missing ones.
    for (size_t n = 1; n < b.size(); n++) {
      int err = 0;
      sframe_decoder_ctx* d = sframe_decode(b.data(), n, &err);
      EXPECT_EQ(d, nullptr) << n;
      EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL) << n;
      sframe_decoder_release(&d);
    }
  }
}

TEST(SframeDecode, HostileCounts) {
  struct count_case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Offset 8 is the FDE count and 16 the FRE byte total. A count of 4 is one more than the three
  // FDEs written. 0x0ccccccd FDEs of 20 bytes each need 0x100000004 bytes, which a 32-bit sum
  // would see as 4.
  const count_case cases[] = {
      {"FDE count", 8, 0xffffffff},
      {"FDE count + 1", 8, 4},
      {"FRE bytes", 16, 0xfffffff0},
      {"FDE bytes past 32 bits", 8, 0x0ccccccd},
  };
  for (const count_case& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? " big" : " little"));
      std::vector<uint8_t> b = build(sample(), big);
      put32(b, c.at, c.value, big);
      int err = 0;
      EXPECT_EQ(decode(b, &err), nullptr);
      EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
    }
  }
}

TEST(SframeDecode, ForeignOrderMustAccountForEveryByte) {
  struct foreign_case {
    const char* what;
    size_t at;  // 0: append a byte instead
    uint32_t value;
  };
  // The sample's FRE count at 12 is 7 (3 + 2 + 2), so both 8 and 6 are wrong. 28 + 8 and 28 + 12
  // are the first FDE's FRE offset and FRE count. Converting a foreign section walks every FRE, so
  // each of these is caught at decode.
  const foreign_case cases[] = {
      {"trailing byte", 0, 0},
      {"FRE count too high", 12, 8},
      {"FRE count too low", 12, 6},
      {"FDE offset moved", 20, 4},
      {"first FRE offset past the end", 28 + 8, 0x7fffffff},
      {"FRE count of an FDE past the end", 28 + 12, 0x40000000},
  };
  for (const foreign_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = build(sample(), !host_big);
    if (c.at == 0)
      b.push_back(0);
    else
      put32(b, c.at, c.value, !host_big);
    int err = 0;
    EXPECT_EQ(decode(b, &err), nullptr);
    EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  }
  // Host order is taken as it is, trailing bytes and all.
  std::vector<uint8_t> b = build(sample(), host_big);
  b.push_back(0);
  int err;
  sframe_decoder_ctx* d = decode(b, &err);
  expect_matches(d, sample());
  sframe_decoder_release(&d);
}

TEST(SframeDecode, HostileFdesInHostOrder) {
  // FDE fields that point outside the FRE bytes or name an unknown FRE type
  // make the FRE accessors fail, not read out of bounds.
  struct fde_case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // A host-order section is not walked at decode, so these cases still decode. 28 + 16 is the
  // first FDE's info byte, whose low bits give the FRE type, and types 3 and 15 are beyond the
  // three in use.
  const fde_case cases[] = {
      {"first FRE offset", 28 + 8, 0xfffffffe},
      {"FRE count", 28 + 12, 0xffffffff},
      {"FRE type 3", 28 + 16, 3},
      {"FRE type 15", 28 + 16, 15},
  };
  for (const fde_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = build(sample(), host_big);
    // The info field is one byte, so it is set directly rather than with put32.
    if (c.at == 28 + 16)
      b[c.at] = static_cast<uint8_t>(c.value);
    else
      put32(b, c.at, c.value, host_big);
    int err;
    sframe_decoder_ctx* d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    sframe_frame_row_entry fre;
    // An FRE index near the top of the 32-bit range is refused in every case.
    EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0xfffffffe, &fre), -1);
    // A huge FRE count alone leaves the first FREs readable.
    if (c.at != 28 + 12) {
      EXPECT_EQ(sframe_decoder_fre_at(d, 0, 0, &fre), -1);
      EXPECT_EQ(sframe_find_fre(d, 0x100, &fre), -1);
    }
    sframe_decoder_release(&d);
  }
}

TEST(SframeDecode, AllocationFailuresAreReported) {
  for (bool big : {false, true}) {
    std::vector<uint8_t> b = build(sample(), big);
    // Context, swapped copy (foreign order only), FDE array, FRE bytes.
    unsigned allocations = big != host_big ? 4 : 3;
    for (unsigned n = 1; n <= allocations; n++) {
      // The countdown n makes the nth allocation from here fail. Each failure must still end with
      // a null decoder and SFRAME_ERR_NOMEM.
      sframe_alloc_fail_countdown = n;
      int err = 0;
      EXPECT_EQ(decode(b, &err), nullptr) << n;
      EXPECT_EQ(err, SFRAME_ERR_NOMEM) << n;
    }
    // With the countdown past the last allocation the decode succeeds.
    sframe_alloc_fail_countdown = allocations + 1;
    int err;
    sframe_decoder_ctx* d = decode(b, &err);
    EXPECT_NE(d, nullptr);
    sframe_decoder_release(&d);
    // Reset to 0 so the next byte order and the following tests allocate normally.
    sframe_alloc_fail_countdown = 0;
  }
}

TEST(SframeDecode, FormatHelpers) {
  // The FRE type sits in the low bits and the repetition flag adds 0x10, so type 2 with the flag
  // is 0x12.
  EXPECT_EQ(sframe_make_func_info(2, 1), 0x12);
  EXPECT_EQ(sframe_make_func_info(0, 0), 0);
  struct range_case {
    uint32_t size;
    uint8_t type;
  };
  // Each boundary is tested on both sides: 255 still fits type 0, 256 needs type 1, and 0x10000
  // needs type 2.
  const range_case cases[] = {{0, 0}, {255, 0}, {256, 1}, {0xffff, 1}, {0x10000, 2}, {0xffffffff, 2}};
  for (const range_case& c : cases) EXPECT_EQ(sframe_fre_type_for_range(c.size), c.type) << c.size;
  EXPECT_EQ(sframe_no_support(), SFRAME_ERR_INVAL);
}
