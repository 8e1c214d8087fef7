// Verilog memory hex: address lines, 16-byte data lines, word grouping by the
// width and byte-order settings, and what the write-only vector refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/formats/verilog.h"
#include "tests/quib/memory_files.h"

namespace {

using quibtest::memory_input;
using quibtest::memory_output;

// Sets the writer's settings for one test and puts the defaults back.
struct settings_scope {
  settings_scope(uint32_t width, uint32_t order) {
    verilog_data_width = width;
    verilog_byte_order = order;
  }
  // Each test gets width 1 and order 2 back on exit, whatever was set before the scope opened.
  ~settings_scope() {
    verilog_data_width = 1;
    verilog_byte_order = 2;
  }
};

// The range constructor copies every byte, zeros included, into the std::string form that write
// takes.
std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// EXPECT rather than ASSERT, so the text is still returned and compared when the write or close
// fails.
std::string write_one(uint64_t address, const std::vector<uint8_t>& bytes) {
  memory_output out("verilog");
  quib_section* s = out.add(".data", address, bytes.size());
  EXPECT_TRUE(out.write(s, bytes_of(bytes)));
  EXPECT_TRUE(out.close_contents());
  return out.text();
}

// The cast wraps at 256, so byte i is i mod 256; counting(20) gives 00 through 13.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

// The blocks come out sorted by address, with 0x100 before 0x200, whatever order they were added
// in; .note, flagged only QUIB_SEC_HAS_CONTENTS, gives no block.
TEST(Verilog, WritesAnAddressLineAndDataLinesPerBlock) {
  memory_output out("verilog");
  quib_section* high = out.add(".high", 0x200, 1);
  quib_section* low = out.add(".low", 0x100, 3);
  quib_section* note = out.add(".note", 0x300, 1, QUIB_SEC_HAS_CONTENTS);
  ASSERT_TRUE(out.write(high, "\xff"));
  ASSERT_TRUE(out.write(low, "\x01\x02\x03"));
  ASSERT_TRUE(out.write(note, "n"));  // not loaded
  ASSERT_TRUE(out.close_contents());
  EXPECT_EQ(out.text(), "@00000100\r\n01 02 03\r\n@00000200\r\nFF\r\n");
}

TEST(Verilog, LinesHoldSixteenBytes) {
  EXPECT_EQ(write_one(0xabc, counting(20)),
            "@00000ABC\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13\r\n");
  // This address needs more than eight hex digits, so it is written with sixteen.
  EXPECT_EQ(write_one(0x123456789, {0xa5}), "@0000000123456789\r\nA5\r\n");
}

// The address line holds the byte address divided by the width: 0x100/2 = 0x80 and 0x40/4 = 0x10.
// Order 1 reverses the bytes inside each word, so 05 04 becomes 0405. A short tail forms its own
// word, as with 01 or 1110.
TEST(Verilog, WordsFollowTheWidthAndByteOrder) {
  const std::vector<uint8_t> six = {5, 4, 3, 2, 1, 0};
  struct word_case {
    uint32_t width;
    uint32_t order;
    std::vector<uint8_t> bytes;
    uint64_t address;
    std::string expected;
  } const cases[] = {
      {2, 1, six, 0x100, "@00000080\r\n0405 0203 0001\r\n"},
      {2, 0, six, 0x100, "@00000080\r\n0504 0302 0100 \r\n"},
      {2, 2, six, 0x100, "@00000080\r\n0504 0302 0100 \r\n"},  // the vector's own order is unknown
      {2, 1, {5, 4, 3, 2, 1}, 0, "@00000000\r\n0405 0203 01\r\n"},
      {2, 0, {5, 4, 3, 2, 1}, 0, "@00000000\r\n0504 0302 01\r\n"},
      {4, 1, counting(18), 0x40, "@00000010\r\n03020100 07060504 0B0A0908 0F0E0D0C\r\n1110\r\n"},
      {4, 0, counting(18), 0x40, "@00000010\r\n00010203 04050607 08090A0B 0C0D0E0F \r\n1011\r\n"},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Declared inside the loop, so each case's settings are undone before the next case runs.
    settings_scope settings(c.width, c.order);
    EXPECT_EQ(write_one(c.address, c.bytes), c.expected);
  }
}

// The address 0x202 is not a multiple of width 4, so closing fails. The block at 0x100, written as
// 0x40, is still in the text.
TEST(Verilog, MisalignedBlockFailsAfterTheBlocksBeforeIt) {
  settings_scope settings(4, 0);
  memory_output out("verilog");
  quib_section* good = out.add(".good", 0x100, 4);
  quib_section* bad = out.add(".bad", 0x202, 2);
  ASSERT_TRUE(out.write(good, "\x01\x02\x03\x04"));
  ASSERT_TRUE(out.write(bad, "\x05\x06"));
  // The error is cleared first, so the check below sees only what close_contents sets.
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(out.close_contents());
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(out.text(), "@00000040\r\n01020304 \r\n");
  quib_set_error(QUIB_ERR_NONE);
}

// A width of zero makes close_contents fail with QUIB_ERR_INVALID_OPERATION.
TEST(Verilog, WidthZeroIsRefusedRatherThanDivided) {
  settings_scope settings(0, 0);
  memory_output out("verilog");
  quib_section* s = out.add(".data", 0, 1);
  ASSERT_TRUE(out.write(s, "x"));
  EXPECT_FALSE(out.close_contents());
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_set_error(QUIB_ERR_NONE);
}

TEST(Verilog, IsWriteOnly) {
  // Even input in the writer's own form is not recognised: checking gives nullptr and
  // QUIB_ERR_WRONG_FORMAT.
  memory_input in("@00000000\r\n00\r\n", "verilog");
  EXPECT_EQ(quib_verilog_vec.check_format_object(in.file), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  EXPECT_FALSE(in.check());

  memory_output out("verilog");
  // There is no symbol table, so this gives -1; the header size is 0, and both unknown and SPARC
  // architectures are accepted.
  EXPECT_EQ(out.file->target->symtab_upper_bound(out.file), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(out.file->target->headers_size(out.file, nullptr), 0);
  EXPECT_TRUE(out.file->target->set_arch_mach(out.file, QUIB_ARCH_UNKNOWN, 0));
  EXPECT_EQ(out.file->arch, &quib_arch_unknown);
  EXPECT_TRUE(out.file->target->set_arch_mach(out.file, QUIB_ARCH_SPARC, 0));
  EXPECT_EQ(quib_file_arch(out.file), QUIB_ARCH_SPARC);
  quib_set_error(QUIB_ERR_NONE);
}

}  // namespace
