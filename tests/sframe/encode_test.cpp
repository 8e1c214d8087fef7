// Encoder tests: the exact bytes written for both byte orders and every FRE
// size, round trips through the decoder, sorting, the rules for appending, and
// allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sframe/sframe-internal.h"
#include "tests/sframe/sframe_builder.h"

using namespace sframe_test;

namespace {

// Presets size to 99 and err to -1 so the test sees that serialization overwrote both. A failure
// must leave size 0 and yields an empty vector. A success must report err 0 and is copied out of
// the encoder's buffer.
std::vector<uint8_t> serialize(sframe_encoder_ctx* e, int* err_out = nullptr) {
  size_t size = 99;
  int err = -1;
  const uint8_t* p = sframe_encoder_serialize(e, &size, &err);
  if (err_out) *err_out = err;
  if (!p) {
    EXPECT_EQ(size, 0u);
    return {};
  }
  EXPECT_EQ(err, 0);
  return std::vector<uint8_t>(p, p + size);
}

// What the encoder should write for plan: FREs in the order appended, FDEs
// sorted by start, sorted flag set.
std::vector<uint8_t> expected_bytes(section_plan s) {
  // Sorts indices rather than FDEs, so build writes the FDE table in sorted order while each
  // function keeps its FREs. stable_sort keeps FDEs with equal starts in the order they were
  // appended.
  std::vector<size_t> order(s.fdes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.fdes[a].start < s.fdes[b].start; });
  s.flags |= SFRAME_F_FDE_SORTED;
  // Only SFRAME_ABI_BIG_ENDIAN selects big-endian bytes; every other ABI is written little-endian.
  return build(s, s.abi == SFRAME_ABI_BIG_ENDIAN, order);
}

// One FDE per combination of FRE type, offset width and offset count, with
// offsets that use the whole width.
section_plan every_fre_size(uint8_t abi) {
  section_plan s;
  s.abi = abi;
  s.fixed_fp = -4;
  // Function sizes 0x80, 0x8000 and 0x800000 select FRE types 0, 1 and 2. The values in wide
  // approach the signed limits of one, two and four bytes.
  const uint32_t func_sizes[] = {0x80, 0x8000, 0x800000};
  const int32_t wide[] = {-0x70, -0x7000, -0x70000000};
  int32_t start = 0x1000;
  for (uint8_t type = 0; type < 3; type++) {
    for (unsigned code = 0; code < 3; code++) {
      fde_plan f{start, func_sizes[type], sframe_make_func_info(type, 0), 0, {}};
      for (unsigned count = 0; count <= 3; count++) {
        std::vector<int32_t> offsets;
        // Offset k is wide + k, except the second, which is -wide - 1. For width code 0 the three
        // offsets are -0x70, 0x6f and -0x6e, covering both signs.
        for (unsigned k = 0; k < count; k++) offsets.push_back(k == 1 ? -wide[code] - 1 : wide[code] + int32_t(k));
        // The FRE with count offsets starts at size / 4 * count + count. For size 0x800000 the
        // last one starts at 0x600003, which needs the four-byte start of type 2. Odd counts also
        // get CFA base 1.
        f.fres.push_back({func_sizes[type] / 4 * count + count, fre_info(count, code, count & 1), offsets});
      }
      s.fdes.push_back(f);
      // Functions start 0x01000000 apart and the largest is 0x800000 long, so none overlap.
      start += 0x01000000;
    }
  }
  return s;
}

}  // namespace

TEST(SframeEncode, CreateAndAccessors) {
  int err = 0;
  // Only version 2 can be encoded; versions 1 and 3 are refused with SFRAME_ERR_VERSION_INVAL.
  EXPECT_EQ(sframe_encoder_create(1, 0, 2, 0, 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_VERSION_INVAL);
  EXPECT_EQ(sframe_encoder_create(3, 0, 2, 0, 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_VERSION_INVAL);
  sframe_encoder_ctx* e = sframe_encoder_create(2, 0, 3, -1, -2, &err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(sframe_encoder_version(e), 2);
  EXPECT_EQ(sframe_encoder_abi_arch(e), 3);
  EXPECT_EQ(sframe_encoder_fde_count(e), 0u);
  EXPECT_EQ(sframe_encoder_fde_count(nullptr), 0u);
  ASSERT_EQ(sframe_encoder_append_fde(e, -8, 0x20, sframe_make_func_info(1, 1)), 0);
  uint32_t n, size;
  int32_t start;
  uint8_t info;
  // The encoder's FDE accessor takes start before size, unlike the decoder's, and reports 0 FREs
  // for a new FDE.
  ASSERT_EQ(sframe_encoder_fde_at(e, 0, &n, &start, &size, &info), 0);
  EXPECT_EQ(start, -8);
  EXPECT_EQ(size, 0x20u);
  // Type 1 with the repetition flag packs to 0x11.
  EXPECT_EQ(info, 0x11);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sframe_encoder_fde_at(e, 1, &n, &start, &size, &info), -1);
  sframe_encoder_release(&e);
  EXPECT_EQ(e, nullptr);
  // A second release, on the now null pointer, is accepted.
  sframe_encoder_release(&e);

  // The first allocation in create fails, so no encoder is returned.
  sframe_alloc_fail_countdown = 1;
  EXPECT_EQ(sframe_encoder_create(2, 0, 2, 0, 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_NOMEM);
}

TEST(SframeEncode, EveryFreSizeInBothByteOrders) {
  // ABIs 2 and 3 are written little-endian.
  for (uint8_t abi : {SFRAME_ABI_BIG_ENDIAN, uint8_t(2), uint8_t(3)}) {
    SCOPED_TRACE(testing::Message() << "abi " << unsigned(abi));
    section_plan s = every_fre_size(abi);
    sframe_encoder_ctx* e = encode(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> bytes = serialize(e);
    EXPECT_EQ(bytes, expected_bytes(s));
    // The magic shows the byte order.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], abi == SFRAME_ABI_BIG_ENDIAN ? 0xde : 0xe2);

    int err;
    sframe_decoder_ctx* d = sframe_decode(bytes.data(), bytes.size(), &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_abi_arch(d), abi);
    EXPECT_EQ(sframe_decoder_fixed_fp_offset(d), -4);
    ASSERT_EQ(sframe_decoder_fde_count(d), s.fdes.size());
    for (uint32_t i = 0; i < s.fdes.size(); i++) {
      uint32_t num_fres, size;
      int32_t start;
      uint8_t info, rep;
      ASSERT_EQ(sframe_decoder_fde_at(d, i, &num_fres, &size, &start, &info, &rep), 0);
      EXPECT_EQ(start, s.fdes[i].start);
      ASSERT_EQ(num_fres, s.fdes[i].fres.size());
      for (uint32_t k = 0; k < num_fres; k++) {
        sframe_frame_row_entry got;
        ASSERT_EQ(sframe_decoder_fre_at(d, i, k, &got), 0);
        const fre_plan& want = s.fdes[i].fres[k];
        EXPECT_EQ(got.fre_start_addr, want.start);
        EXPECT_EQ(got.fre_info, want.info);
        for (unsigned n = 0; n < want.offsets.size(); n++)
          EXPECT_EQ(sframe_fre_offset_at(&got, n, &err), want.offsets[n]);
      }
    }
    sframe_decoder_release(&d);
    sframe_encoder_release(&e);
  }
}

TEST(SframeEncode, FdesAreSortedAndKeepTheirFres) {
  section_plan s;
  s.fdes = {
      {0x40, 0x10, 0, 0, {{0, fre_info(1, 0), {0x40}}, {8, fre_info(1, 0), {0x48}}}},
      {-0x10, 0x10, 0, 0, {{0, fre_info(1, 0), {-0x10}}}},
      {0x8, 0x300, sframe_make_func_info(1, 0), 0, {{0x200, fre_info(2, 1), {0x8, 0x1008}}}},
  };
  sframe_encoder_ctx* e = encode(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> bytes = serialize(e);
  EXPECT_EQ(bytes, expected_bytes(s));
  int err;
  sframe_decoder_ctx* d = sframe_decode(bytes.data(), bytes.size(), &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED, SFRAME_F_FDE_SORTED);
  EXPECT_EQ(d->sfd_header.sfh_fdeoff, 0u);
  // Three 20-byte FDEs start at offset 0, so the FREs begin at 60. The FRE count of 4 is 2 + 1 +
  // 1.
  EXPECT_EQ(d->sfd_header.sfh_freoff, 60u);
  EXPECT_EQ(d->sfd_header.sfh_num_fres, 4u);
  // The starts appended as 0x40, -0x10 and 0x8 come out in signed order.
  const int32_t order[] = {-0x10, 0x8, 0x40};
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t num_fres, size;
    int32_t start;
    uint8_t info, rep;
    ASSERT_EQ(sframe_decoder_fde_at(d, i, &num_fres, &size, &start, &info, &rep), 0);
    EXPECT_EQ(start, order[i]);
    sframe_frame_row_entry fre;
    ASSERT_EQ(sframe_decoder_fre_at(d, i, 0, &fre), 0);
    // Each function's first CFA offset was made equal to its start.
    EXPECT_EQ(sframe_fre_cfa_offset(&fre), start);
  }
  // The encoder keeps the order of appending: more FDEs can follow and a
  // second serialization agrees with the first.
  EXPECT_EQ(serialize(e), bytes);
  s.fdes.push_back({0, 4, 0, 0, {{0, fre_info(0, 0), {}}}});
  ASSERT_EQ(sframe_encoder_append_fde(e, 0, 4, 0), 0);
  sframe_frame_row_entry fre = fre_record(s.fdes.back().fres[0]);
  // The FRE goes to index 3, the FDE's appending position, even though sorting writes that FDE
  // second, between -0x10 and 0x8.
  ASSERT_EQ(sframe_encoder_append_fre(e, 3, &fre), 0);
  EXPECT_EQ(serialize(e), expected_bytes(s));
  sframe_decoder_release(&d);
  sframe_encoder_release(&e);
}

TEST(SframeEncode, RepetitionSizeAndManyEntries) {
  // Enough FDEs and FREs to grow both tables several times, in descending
  // order so that sorting reverses them, with a repeating function among them.
  section_plan s;
  s.abi = SFRAME_ABI_BIG_ENDIAN;
  for (int i = 0; i < 300; i++) {
    // Starts fall from 300 * 0x100 to 0x100, every seventh FDE repeats with size 16, and function
    // i gets i % 4 FREs.
    fde_plan f{(300 - i) * 0x100, 0x100, sframe_make_func_info(0, i % 7 == 0), uint8_t(i % 7 == 0 ? 16 : 0), {}};
    for (unsigned k = 0; k < unsigned(i % 4); k++) f.fres.push_back({k * 3, fre_info(1, 0), {int32_t(k + i % 100)}});
    s.fdes.push_back(f);
  }
  sframe_encoder_ctx* e = encode(s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sframe_encoder_fde_count(e), 300u);
  std::vector<uint8_t> bytes = serialize(e);
  EXPECT_EQ(bytes, expected_bytes(s));
  int err;
  sframe_decoder_ctx* d = sframe_decode(bytes.data(), bytes.size(), &err);
  ASSERT_NE(d, nullptr);
  uint32_t num_fres, size;
  int32_t start;
  uint8_t info, rep;
  // Sorted position 5 holds the FDE appended as i = 294, a repeating one.
  ASSERT_EQ(sframe_decoder_fde_at(d, 299 - 294, &num_fres, &size, &start, &info, &rep), 0);
  EXPECT_EQ(start, 6 * 0x100);
  EXPECT_EQ(rep, 16);
  // 0x10 is type 0 with the repetition flag.
  EXPECT_EQ(info, 0x10);
  sframe_decoder_release(&d);
  sframe_encoder_release(&e);
}

TEST(SframeEncode, EmptyEncoderWritesABareHeader) {
  for (uint8_t abi : {SFRAME_ABI_BIG_ENDIAN, uint8_t(2)}) {
    int err;
    // The flags passed to create come back in the written header.
    sframe_encoder_ctx* e = sframe_encoder_create(2, SFRAME_F_FRAME_POINTER, abi, 0, 0, &err);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> bytes = serialize(e, &err);
    EXPECT_EQ(err, 0);
    section_plan s;
    s.abi = abi;
    s.flags = SFRAME_F_FRAME_POINTER;
    EXPECT_EQ(bytes, expected_bytes(s));
    sframe_decoder_ctx* d = sframe_decode(bytes.data(), bytes.size(), &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_fde_count(d), 0u);
    sframe_decoder_release(&d);
    // FDEs without FREs are written too.
    ASSERT_EQ(sframe_encoder_append_fde(e, 4, 8, 0), 0);
    s.fdes.push_back({4, 8, 0, 0, {}});
    EXPECT_EQ(serialize(e), expected_bytes(s));
    sframe_encoder_release(&e);
  }
}

TEST(SframeEncode, AppendRules) {
  int err;
  sframe_encoder_ctx* e = sframe_encoder_create(2, 0, 2, 0, 0, &err);
  ASSERT_NE(e, nullptr);
  sframe_frame_row_entry fre = fre_record({0, fre_info(1, 0), {8}});
  // An FRE needs an existing FDE. FDE info with type 3 is refused, and so is a null encoder.
  EXPECT_EQ(sframe_encoder_append_fre(e, 0, &fre), -1);  // no FDE yet
  EXPECT_EQ(sframe_encoder_append_fde(e, 0, 0x100, sframe_make_func_info(3, 0)), -1);
  EXPECT_EQ(sframe_encoder_append_fde(nullptr, 0, 0x100, 0), -1);
  ASSERT_EQ(sframe_encoder_append_fde(e, 0, 0x10, 0), 0);
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x10, 0x400, sframe_make_func_info(1, 0)), 0);
  // FDE 2 has size 0, so only start 0 fits it.
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x500, 0, 0), 0);
  struct fre_case {
    const char* what;
    uint32_t fde;
    uint32_t start;
    uint8_t info;
    int result;
  };
  // Only the last appended FDE takes FREs, so FDE 0 is refused even though it exists. Offset width
  // code 3 and four offsets are refused, as in the decoder's FreInfoValidity.
  const fre_case cases[] = {
      {"earlier FDE", 0, 0, fre_info(1, 0), -1},
      {"FDE past the end", 3, 0, fre_info(1, 0), -1},
      {"offset width 3", 2, 0, 0x62, -1},
      {"four offsets", 2, 0, 0x08, -1},
      {"start in an empty function", 2, 1, fre_info(1, 0), -1},
      {"start 0 in an empty function", 2, 0, fre_info(1, 0), 0},
  };
  for (const fre_case& c : cases) {
    sframe_frame_row_entry r = fre;
    r.fre_start_addr = c.start;
    r.fre_info = c.info;
    EXPECT_EQ(sframe_encoder_append_fre(e, c.fde, &r), c.result) << c.what;
  }
  EXPECT_EQ(sframe_encoder_append_fre(e, 2, nullptr), -1);
  EXPECT_EQ(sframe_encoder_append_fre(nullptr, 2, &fre), -1);
  // Start addresses must lie in the function and fit the FRE type.
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x600, 0x10, 0), 0);
  fre.fre_start_addr = 0x10;
  EXPECT_EQ(sframe_encoder_append_fre(e, 3, &fre), -1);
  fre.fre_start_addr = 0xf;
  EXPECT_EQ(sframe_encoder_append_fre(e, 3, &fre), 0);
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x700, 0x400, 0), 0);
  fre.fre_start_addr = 0x100;
  EXPECT_EQ(sframe_encoder_append_fre(e, 4, &fre), -1);
  fre.fre_start_addr = 0xff;
  EXPECT_EQ(sframe_encoder_append_fre(e, 4, &fre), 0);
  // Three FREs were accepted, each three bytes: start, info and one one-byte offset.
  EXPECT_EQ(e->sfe_header.sfh_num_fres, 3u);
  EXPECT_EQ(e->sfe_fre_nbytes, 3u + 3 + 3);
  std::vector<uint8_t> bytes = serialize(e);
  // 28 header bytes, five 20-byte FDEs and 9 FRE bytes give 137.
  EXPECT_EQ(bytes.size(), 28u + 5 * 20 + 9);
  sframe_encoder_release(&e);
}

TEST(SframeEncode, SerializeArguments) {
  size_t size = 5;
  int err = 0;
  // A null encoder reports SFRAME_ERR_INVAL and still zeroes size.
  EXPECT_EQ(sframe_encoder_serialize(nullptr, &size, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_INVAL);
  EXPECT_EQ(size, 0u);
  sframe_encoder_ctx* e = sframe_encoder_create(2, 0, 2, 0, 0, &err);
  size = 5;
  // Without an error pointer, serialization returns null with size zeroed.
  EXPECT_EQ(sframe_encoder_serialize(e, &size, nullptr), nullptr);
  EXPECT_EQ(size, 0u);
  sframe_encoder_release(&e);
}

TEST(SframeEncode, AllocationFailures) {
  int err;
  // A failed FDE table growth loses the FDEs; serialization then refuses.
  sframe_encoder_ctx* e = sframe_encoder_create(2, 0, 2, 0, 0, &err);
  ASSERT_NE(e, nullptr);
  // 64 FDEs fit without growing the table. The 65th append needs a growth, and that allocation is
  // the one made to fail.
  for (int i = 0; i < 64; i++) ASSERT_EQ(sframe_encoder_append_fde(e, i, 4, 0), 0);
  sframe_alloc_fail_countdown = 1;
  EXPECT_EQ(sframe_encoder_append_fde(e, 64, 4, 0), -1);
  // The failed growth leaves the encoder with no FDEs, yet it accepts a new one afterwards.
  EXPECT_EQ(sframe_encoder_fde_count(e), 0u);
  EXPECT_EQ(sframe_encoder_append_fde(e, 65, 4, 0), 0);
  // Serialization then refuses with a buffer error.
  EXPECT_EQ(serialize(e, &err), std::vector<uint8_t>{});
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  sframe_encoder_release(&e);

  // Likewise the FRE table.
  e = sframe_encoder_create(2, 0, 2, 0, 0, &err);
  ASSERT_EQ(sframe_encoder_append_fde(e, 0, 4, 0), 0);
  sframe_frame_row_entry fre = fre_record({0, fre_info(1, 0), {8}});
  sframe_alloc_fail_countdown = 1;
  // The first FRE append allocates the FRE table. Its failure leaves zero FRE bytes, and
  // serialization is refused the same way.
  EXPECT_EQ(sframe_encoder_append_fre(e, 0, &fre), -1);
  EXPECT_EQ(e->sfe_fre_nbytes, 0u);
  EXPECT_EQ(serialize(e, &err), std::vector<uint8_t>{});
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  sframe_encoder_release(&e);

  // The output buffer and the sorted copy.
  section_plan s;
  s.fdes = {{0, 4, 0, 0, {{0, fre_info(1, 0), {8}}}}};
  // Serialization makes two allocations, the output buffer and the sorted copy, and n = 1 and n =
  // 2 fail each in turn.
  for (unsigned n = 1; n <= 2; n++) {
    e = encode(s);
    ASSERT_NE(e, nullptr);
    sframe_alloc_fail_countdown = n;
    EXPECT_EQ(serialize(e, &err), std::vector<uint8_t>{});
    EXPECT_EQ(err, SFRAME_ERR_NOMEM);
    // A failed serialization leaves no output buffer, and the FDEs and FREs remain for the retry.
    EXPECT_EQ(e->sfe_data, nullptr);
    // Nothing was lost: a later try succeeds.
    EXPECT_EQ(serialize(e), expected_bytes(s));
    sframe_encoder_release(&e);
  }
}
