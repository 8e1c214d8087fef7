// The S-record vectors: record types chosen by the highest address, exact
// record texts, the writer's settings, round trips through recognition, the
// symbol block of symbolsrec, and the scanner's messages for bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/formats/srec.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "tests/quib/text_format_util.h"

namespace {

using quibtest::new_memory_output;
using texttest::add_loaded_section;
using texttest::memory_input;
using texttest::put_bytes;

// One record built from the format's definition, independently of the writer.
std::string record(char type, uint64_t address, int address_bytes, const std::vector<uint8_t>& data) {
  // Address bytes go in most significant first, so 0x104 with two bytes gives 0x01 then 0x04.
  // Widths of 2, 3 and 4 bytes match S1/S9, S2/S8 and S3/S7.
  std::vector<uint8_t> bytes;
  for (int i = address_bytes - 1; i >= 0; i--) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The count byte covers the address, the data and the one checksum byte, so an S1 record holding
  // one data byte has count 4.
  unsigned count = static_cast<unsigned>(bytes.size() + 1);
  // The checksum is the one's complement of the low byte of the count plus every address and data
  // byte. For record('9', 0x104, 2, {}) the sum is 3 + 0x01 + 0x04 = 8, and ~8 & 0xff gives F7, so
  // the record is S9030104F7.
  unsigned sum = count;
  for (uint8_t b : bytes) sum += b;
  // Each snprintf writes two hex digits and a terminator, which fit well inside this buffer.
  char text[8];
  std::string line = "S";
  line += type;
  snprintf(text, sizeof text, "%02X", count);
  line += text;
  for (uint8_t b : bytes) {
    snprintf(text, sizeof text, "%02X", b);
    line += text;
  }
  snprintf(text, sizeof text, "%02X", ~sum & 0xffu);
  line += text;
  // Every record ends in CR LF, and the expected texts compare it byte for byte.
  return line + "\r\n";
}

// Copies the characters without the terminating null, for S0 header data built from a file name.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct SrecTest : texttest::text_format_test {
  // The record length and forced-S3 settings are globals that several tests change. Putting back
  // 16 and false here keeps a later test from inheriting them, and the forty-byte test relies on
  // the 16-byte default.
  void TearDown() override {
    srec_data_record_length = 16;
    srec_force_s3 = false;
    text_format_test::TearDown();
  }
  // Reports whether the recogniser accepts the text as the given vector, which is plain srec
  // unless another is passed.
  bool scan(const std::string& text, const quib_target& vector = quib_srec_vec) {
    return recogniser_accepts(text, vector);
  }
};

TEST_F(SrecTest, VectorsCarryTheirSlotsAndProperties) {
  // Both vectors share every slot checked in this loop; only the format check and the contents
  // writer differ, as the checks below show.
  for (const quib_target* t : {&quib_srec_vec, &quib_symbolsrec_vec}) {
    EXPECT_EQ(t->flavour, QUIB_FLAVOUR_SREC);
    EXPECT_EQ(t->allowed_file_flags, 0x1bfu);
    EXPECT_EQ(t->allowed_section_flags, 0x177u);
    EXPECT_EQ(t->data_order, QUIB_ENDIAN_UNKNOWN);
    EXPECT_EQ(t->read_section_contents, srec_op_read_section_contents);
    EXPECT_EQ(t->write_section_contents, srec_op_write_section_contents);
    // The header size is asked for with a null file and null info, and must be zero for both
    // vectors.
    EXPECT_EQ(t->headers_size(nullptr, nullptr), 0);
  }
  EXPECT_EQ(quib_srec_vec.check_format_object, srec_op_check_format);
  EXPECT_EQ(quib_symbolsrec_vec.check_format_object, symbolsrec_op_check_format);
  EXPECT_EQ(quib_srec_vec.write_contents_object, srec_op_write_contents);
  EXPECT_EQ(quib_symbolsrec_vec.write_contents_object, symbolsrec_op_write_contents);
}

TEST_F(SrecTest, FortyBytesAtHexHundredMakeThreeS1Records) {
  quib* f = keep(new_memory_output("srec", "out.srec"));
  // With the default 16-byte records, 40 bytes at 0x100 split 16 + 16 + 8, giving records at
  // 0x100, 0x110 and 0x120.
  quib_section* s = add_loaded_section(f, ".data", 0x100, 40);
  ASSERT_TRUE(put_bytes(f, s, texttest::counting_bytes(40, 1)));
  // 0x104 fits in two bytes, so the termination record is S9, to match the S1 data records.
  f->start_address = 0x104;
  std::vector<uint8_t> data = texttest::counting_bytes(40, 1);
  // The header record is given as literal text rather than built with record().
  std::string expected = "S00B00006F75742E73726563C1\r\n";
  expected += record('1', 0x100, 2, {data.begin(), data.begin() + 16});
  expected += record('1', 0x110, 2, {data.begin() + 16, data.begin() + 32});
  // The last record holds the remaining 8 bytes.
  expected += record('1', 0x120, 2, {data.begin() + 32, data.end()});
  expected += record('9', 0x104, 2, {});
  EXPECT_EQ(texttest::written_text(f), expected);
}

// The highest address written picks the data record type for the whole file,
// and the termination record follows it.
TEST_F(SrecTest, HighestAddressChoosesRecordType) {
  // One case: where the high section sits, its size, whether S3 is forced, and the expected data
  // type, termination type and address width.
  struct row {
    uint64_t address;
    uint32_t size;
    bool force_s3;
    char data_type;
    char end_type;
    int width;
  };
  // 0xfff0 plus 16 ends at 0xffff, the same last byte as 0xffff plus 1, so both rows stay S1.
  // 0x10000, and 0xfffff0 plus 16, need three bytes and S2. 0x1000000 needs S3. The last row
  // forces S3 even at 0x10.
  const row rows[] = {
      {0xfff0, 16, false, '1', '9', 2},   {0xffff, 1, false, '1', '9', 2},    {0x10000, 1, false, '2', '8', 3},
      {0xfffff0, 16, false, '2', '8', 3}, {0x1000000, 1, false, '3', '7', 4}, {0x10, 1, true, '3', '7', 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.address);
    // Set for each row; TearDown restores it after the test.
    srec_force_s3 = r.force_s3;
    quib* f = keep(new_memory_output("srec", "o"));
    quib_section* low = add_loaded_section(f, ".low", 0, 1);
    quib_section* high = add_loaded_section(f, ".high", r.address, r.size);
    // The low section is written last: blocks are sorted by address, and the
    // type chosen for the high one stays.
    ASSERT_TRUE(put_bytes(f, high, std::vector<uint8_t>(r.size, 0xab)));
    ASSERT_TRUE(put_bytes(f, low, {0x5a}));
    // The S0 record carries the output name "o" at address 0.
    std::string expected = record('0', 0, 2, {'o'});
    // The byte at address 0 still uses the record type chosen for the high section.
    expected += record(r.data_type, 0, r.width, {0x5a});
    expected += record(r.data_type, r.address, r.width, std::vector<uint8_t>(r.size, 0xab));
    // No start address was set, so the termination record carries 0 at the chosen width.
    expected += record(r.end_type, 0, r.width, {});
    EXPECT_EQ(texttest::written_text(f), expected);
  }
}

// A start address wider than the data's termination record widens the pair,
// so the entry point is not cut to its low bytes.
TEST_F(SrecTest, WideStartAddressWidensTheRecords) {
  struct row {
    uint64_t start;
    char data_type;
    char end_type;
    int width;
  };
  // 0xffff still fits S9, 0x10000 needs the three-byte S8 and 0x1000000 the four-byte S7. The data
  // record for the one byte at 0x10 takes the same width.
  const row rows[] = {{0xffff, '1', '9', 2}, {0x10000, '2', '8', 3}, {0x1000000, '3', '7', 4}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.start);
    quib* f = keep(new_memory_output("srec", "o"));
    quib_section* s = add_loaded_section(f, ".text", 0x10, 1);
    ASSERT_TRUE(put_bytes(f, s, {0x42}));
    f->start_address = r.start;
    EXPECT_EQ(texttest::written_text(f), record('0', 0, 2, {'o'}) + record(r.data_type, 0x10, r.width, {0x42}) +
                                             record(r.end_type, r.start, r.width, {}));
    // Reading the file back must recover the full start address, which shows that no high bytes
    // were dropped.
    ASSERT_TRUE(quib_memory_to_readable(f));
    EXPECT_EQ(f->start_address, r.start);
  }
}

TEST_F(SrecTest, RecordLengthSettingIsClamped) {
  // One case: the record length setting, whether S3 is forced, and how many data bytes the first
  // data record then holds.
  struct row {
    uint32_t setting;
    bool force_s3;
    size_t first_record_bytes;
  };
  // 0 is raised to 1 and 7 is kept. 300 is cut so that the count byte stays within 255: with two
  // address bytes 2 + 252 + 1 = 255, and with the four of S3, 4 + 250 + 1 = 255.
  const row rows[] = {{0, false, 1}, {7, false, 7}, {300, false, 252}, {300, true, 250}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting);
    srec_data_record_length = r.setting;
    srec_force_s3 = r.force_s3;
    quib* f = keep(new_memory_output("srec", "o"));
    // 600 bytes is more than any clamped length, so the first data record is always full.
    quib_section* s = add_loaded_section(f, ".data", 0, 600);
    ASSERT_TRUE(put_bytes(f, s, std::vector<uint8_t>(600, 1)));
    std::string text = texttest::written_text(f);
    // Skips the S0 header line to reach the first data record.
    size_t first = text.find("\r\n") + 2;
    std::string line = text.substr(first, text.find("\r\n", first) - first);
    int width = r.force_s3 ? 4 : 2;
    // A line is 'S', the type and two count digits, then two hex digits for each address, data and
    // checksum byte. For setting 7 with S1 that is 4 + 2 * (2 + 7 + 1) = 24 characters.
    EXPECT_EQ(line.size(), 4 + 2 * (width + r.first_record_bytes + 1)) << line;
    // The count field is the two hex digits after 'S' and the type.
    EXPECT_EQ(std::stoul(line.substr(2, 2), nullptr, 16), width + r.first_record_bytes + 1);
  }
}

TEST_F(SrecTest, SectionsThatAreNotLoadedWriteNothing) {
  quib* f = keep(new_memory_output("srec", "o"));
  quib_section* kept = add_loaded_section(f, ".data", 0x40, 2);
  // .comment has contents but neither the alloc nor the load flag, so it is not a loaded section
  // and its bytes must not reach the output.
  quib_section* note = quib_section_add_with_flags(f, ".comment", QUIB_SEC_HAS_CONTENTS);
  ASSERT_NE(note, nullptr);
  // The size is set before the write so that the three bytes fit inside the section.
  note->size = 3;
  ASSERT_TRUE(put_bytes(f, note, {1, 2, 3}));
  ASSERT_TRUE(put_bytes(f, kept, {7, 8}));
  EXPECT_EQ(texttest::written_text(f), record('0', 0, 2, {'o'}) + record('1', 0x40, 2, {7, 8}) + record('9', 0, 2, {}));
}

TEST_F(SrecTest, RoundTripThroughRecognition) {
  quib* f = keep(new_memory_output("srec", "round.srec"));
  quib_section* a = add_loaded_section(f, ".text", 0x1000, 20);
  quib_section* b = add_loaded_section(f, ".data", 0x2000, 3);
  ASSERT_TRUE(put_bytes(f, a, texttest::counting_bytes(20, 0x30)));
  ASSERT_TRUE(put_bytes(f, b, {0xde, 0xad, 0x00}));
  f->start_address = 0x1004;
  // Turns the written output into a readable file, which recognition then takes as plain srec.
  ASSERT_TRUE(quib_memory_to_readable(f));
  EXPECT_EQ(f->target, &quib_srec_vec);
  EXPECT_EQ(f->start_address, 0x1004u);
  std::vector<quib_section*> s = texttest::sections_of(f);
  ASSERT_EQ(s.size(), 2u);
  // Read sections get numbered names in address order, not the names that were written.
  EXPECT_STREQ(s[0]->name, ".sec1");
  EXPECT_STREQ(s[1]->name, ".sec2");
  EXPECT_EQ(s[0]->vma, 0x1000u);
  EXPECT_EQ(s[0]->lma, 0x1000u);
  EXPECT_EQ(s[0]->size, 20u);
  EXPECT_EQ(s[0]->flags, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
  EXPECT_EQ(s[1]->vma, 0x2000u);
  EXPECT_EQ(texttest::section_bytes(f, s[0]), texttest::counting_bytes(20, 0x30));
  EXPECT_EQ(texttest::section_bytes(f, s[1]), (std::vector<uint8_t>{0xde, 0xad, 0x00}));
  // A second read comes from the kept copy; a part of it at an offset.
  uint8_t part[2];
  // The bytes count up from 0x30, so offset 18 holds 0x30 + 18 = 0x42 and offset 19 holds 0x43.
  ASSERT_TRUE(quib_section_get_contents(f, s[0], part, 18, 2));
  EXPECT_EQ(part[0], 0x42);
  EXPECT_EQ(part[1], 0x43);
  // Plain srec carries no symbols, so the file lists none and does not set the has-symbols flag.
  EXPECT_TRUE(texttest::symbols_of(f).empty());
  EXPECT_FALSE(f->flags & QUIB_F_HAS_SYMS);
}

TEST_F(SrecTest, ReadingSplitsSectionsAtGapsAndNonDataRecords) {
  // The S1 records at 0x100 and 0x102 join into one run, and the bare newline is skipped. The S5
  // record ends the run at 0x200 even though 0x201 follows on. The S4 record neither adds its byte
  // nor breaks the 0x201 run. The S2 and S3 records at 0x10203 and 0x10205 join despite their
  // different widths. S8 gives the start address, and nothing after it is read.
  std::string text = record('0', 0, 2, bytes_of("hdr")) + record('1', 0x100, 2, {1, 2}) + record('1', 0x102, 2, {3}) +
                     "\n" + record('1', 0x200, 2, {4}) + record('5', 3, 2, {}) + record('1', 0x201, 2, {5}) +
                     record('4', 0x202, 2, {9}) + record('1', 0x202, 2, {6}) + record('2', 0x10203, 3, {7, 8}) +
                     record('3', 0x10205, 4, {9}) + record('8', 0x123456, 3, {}) + "trailing garbage is never read\x01";
  quib* f = recognised(text);
  std::vector<quib_section*> s = texttest::sections_of(f);
  ASSERT_EQ(s.size(), 4u);
  const uint64_t vma[] = {0x100, 0x200, 0x201, 0x10203};
  // The sizes come from the joined runs: 2 + 1 bytes at 0x100, one byte at 0x200, 1 + 1 at 0x201
  // and 2 + 1 at 0x10203.
  const uint64_t size[] = {3, 1, 2, 3};
  const std::vector<uint8_t> bytes[] = {{1, 2, 3}, {4}, {5, 6}, {7, 8, 9}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i]->name, ".sec" + std::to_string(i + 1));
    EXPECT_EQ(s[i]->vma, vma[i]);
    EXPECT_EQ(s[i]->size, size[i]);
    EXPECT_EQ(texttest::section_bytes(f, s[i]), bytes[i]);
  }
  EXPECT_EQ(f->start_address, 0x123456u);
}

TEST_F(SrecTest, DigitsOfEitherCaseAreRead) {
  std::string line = record('1', 0xabcd, 2, {0xef});
  // Lowercasing changes every hex letter; the record type digit and the CR LF are not affected.
  for (char& c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The leading 'S' was lowercased with the rest and must be put back, since only the hex digits
  // are under test.
  line[0] = 'S';
  quib* f = recognised(line);
  ASSERT_EQ(f->section_count, 1u);
  EXPECT_EQ(f->first_section->vma, 0xabcdu);
  EXPECT_EQ(texttest::section_bytes(f, f->first_section), std::vector<uint8_t>{0xef});
}

TEST_F(SrecTest, SectionReadsOutsideTheSectionAreRefused) {
  quib* f = recognised(record('1', 0x10, 2, {1, 2, 3, 4}));
  quib_section* s = f->first_section;
  uint8_t buffer[8];
  quib_set_error(QUIB_ERR_NONE);
  // Offset 2 plus 3 bytes reaches 5, past the end of the 4-byte section, so the read is refused
  // with an invalid-operation error.
  EXPECT_FALSE(srec_op_read_section_contents(f, s, buffer, 2, 3));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // An offset this large would wrap around when the count is added, and the read must still be
  // refused.
  EXPECT_FALSE(srec_op_read_section_contents(f, s, buffer, UINT64_MAX, 2));
  // A zero-byte read succeeds even at an offset beyond the end of the section.
  EXPECT_TRUE(srec_op_read_section_contents(f, s, buffer, 9, 0));
}

// A section whose records no longer hold exactly its size does not read, and
// more data than the section holds never lands beyond its buffer.
TEST_F(SrecTest, SectionsThatDoNotMatchTheirRecordsDoNotRead) {
  // The section is made one byte larger, and then one byte smaller, than the 4 bytes its two
  // records hold.
  for (int change : {+1, -1}) {
    SCOPED_TRACE(change);
    quib* f = recognised(record('1', 0x10, 2, {1, 2}) + record('1', 0x12, 2, {3, 4}));
    quib_section* s = f->first_section;
    ASSERT_EQ(s->size, 4u);
    s->size = static_cast<uint64_t>(4 + change);
    uint8_t buffer[8];
    EXPECT_FALSE(srec_op_read_section_contents(f, s, buffer, 0, s->size));
    // A failed read leaves no kept copy of the contents behind.
    EXPECT_EQ(s->format_data, nullptr);
  }
}

TEST_F(SrecTest, ScanMessagesAndErrorCodes) {
  // One case: the input, the error code the scan must leave, and the single message expected.
  struct row {
    std::string text;
    quib_error code;
    const char* message;  // null: none
  };
  // A valid one-byte S1 record, placed first where the error is meant to fall on a later line.
  std::string good = record('1', 0, 2, {1});
  std::string bad_sum = good;
  // size - 3 is the first checksum digit, just before the CR LF. Flipping it between '0' and '1'
  // keeps the hex valid but makes the sum wrong.
  bad_sum[bad_sum.size() - 3] = bad_sum[bad_sum.size() - 3] == '0' ? '1' : '0';
  std::string bad_end = record('9', 0, 2, {});
  // The same for the S9 record: 'F' is valid hex, so only the checksum check can reject it.
  bad_end[bad_end.size() - 3] = 'F';
  const row rows[] = {
      {"S102000\r\n", QUIB_ERR_BAD_VALUE, "input.txt:1: byte count 2 too small"},
      {"S20300\r\n", QUIB_ERR_BAD_VALUE, "input.txt:1: byte count 3 too small"},
      {"S30400\r\n", QUIB_ERR_BAD_VALUE, "input.txt:1: byte count 4 too small"},
      {good + "\n" + bad_sum, QUIB_ERR_BAD_VALUE, "input.txt:3: bad checksum in S-record file"},
      {good + bad_end, QUIB_ERR_BAD_VALUE, "input.txt:2: bad checksum in S-record file"},
      {good + "X", QUIB_ERR_BAD_VALUE, "input.txt:2: unexpected character `X' in S-record file"},
      {good + "\x01", QUIB_ERR_BAD_VALUE, "input.txt:2: unexpected character `\\001' in S-record file"},
      {good + "S1G300", QUIB_ERR_BAD_VALUE, "input.txt:2: unexpected character `G' in S-record file"},
      {"$$", QUIB_ERR_FILE_TRUNCATED, nullptr},
      {good + "  main $12Z\n", QUIB_ERR_BAD_VALUE, "input.txt:2: unexpected character `Z' in S-record file"},
      {"S1050000", QUIB_ERR_FILE_TRUNCATED, nullptr},
      {"S10", QUIB_ERR_FILE_TRUNCATED, nullptr},
      {good + "$$ name without end", QUIB_ERR_FILE_TRUNCATED, nullptr},
      {good + "  main $10", QUIB_ERR_FILE_TRUNCATED, nullptr},
      {"P100", QUIB_ERR_WRONG_FORMAT, nullptr},
      {"SX00", QUIB_ERR_WRONG_FORMAT, nullptr},
      {"S1", QUIB_ERR_FILE_TRUNCATED, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // Capturing inside the loop keeps each row's messages apart from the others.
    quibtest::capture_messages capture;
    EXPECT_FALSE(scan(r.text));
    EXPECT_EQ(quib_error_code(), r.code);
    if (r.message) {
      EXPECT_EQ(quibtest::captured_messages(), std::vector<std::string>{r.message});
    } else {
      EXPECT_TRUE(quibtest::captured_messages().empty());
    }
  }
}

TEST_F(SrecTest, FailedScanGivesBackItsFormatData) {
  // A valid record followed by '?' gets through the first check but fails the scan.
  quib* f = keep(memory_input(record('1', 0, 2, {1}) + "?", "srec"));
  quibtest::capture_messages capture;
  void* before = f->format_data;
  // A one-byte allocation marks where the pool stood before the check.
  void* mark = quib_pool_alloc(f, 1);
  EXPECT_EQ(quib_srec_vec.check_format_object(f), nullptr);
  // A failed check restores the format data the file had before it.
  EXPECT_EQ(f->format_data, before);
  // The pool was given back down to the format data, which came after the mark.
  EXPECT_EQ(quib_pool_alloc(f, 1), static_cast<char*>(mark) + 8);
}

TEST_F(SrecTest, RecognitionPicksTheVectorByTheFirstBytes) {
  // Text that starts with an S-record is taken as plain srec.
  EXPECT_EQ(recognised(record('9', 0, 2, {}))->target, &quib_srec_vec);
  // A leading "$$" symbol block makes the file symbolsrec.
  EXPECT_EQ(recognised("$$ x\r\n" + record('9', 0, 2, {}))->target, &quib_symbolsrec_vec);
  quib* text = keep(memory_input("plain text\n", nullptr));
  // Text in neither form is not recognised as an object by any format.
  EXPECT_FALSE(quib_format_check(text, QUIB_FORMAT_OBJECT));
}

TEST_F(SrecTest, SymbolLinesBecomeAbsoluteGlobals) {
  // A value may follow "$" or stand without it, and is read as hex. Two symbols may share a line
  // separated by a tab. A line holding only a space is skipped, a name with no value gets 0, and
  // "$$ " closes the block before the records.
  std::string text =
      "$$ prog\r\n  main $1000\r\n  _start $0\tetext $FFFFFFFF\r\n \r\n  bare\n  \tdollarless 2A\r\n$$ \r\n" +
      record('1', 0x1000, 2, {1}) + record('9', 0x1000, 2, {});
  quib* f = recognised(text);
  EXPECT_EQ(f->target, &quib_symbolsrec_vec);
  EXPECT_TRUE(f->flags & QUIB_F_HAS_SYMS);
  ASSERT_EQ(f->section_count, 1u);
  std::vector<quib_symbol*> symbols = texttest::symbols_of(f);
  ASSERT_EQ(symbols.size(), 5u);
  const char* names[] = {"main", "_start", "etext", "bare", "dollarless"};
  // "dollarless 2A" reads as 0x2a, and "etext $FFFFFFFF" keeps its full 32-bit value.
  const uint64_t values[] = {0x1000, 0, 0xffffffff, 0, 0x2a};
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(symbols[i]->name, names[i]);
    EXPECT_EQ(symbols[i]->value, values[i]);
    EXPECT_EQ(symbols[i]->flags, QUIB_SYM_GLOBAL);
    EXPECT_EQ(symbols[i]->section, quib_abs_section);
    EXPECT_EQ(symbols[i]->owner, f);
  }
  // The records are made once.
  EXPECT_EQ(texttest::symbols_of(f)[0], symbols[0]);
  quib_symbol_info info{};
  f->target->symbol_info(f, symbols[0], &info);
  // 'A' marks an absolute symbol.
  EXPECT_EQ(info.type, 'A');
  EXPECT_EQ(info.value, 0x1000u);
  EXPECT_EQ(texttest::printed_symbol(f, symbols[0], QUIB_PRINT_SYMBOL_NAME), "main");
  std::string all = texttest::printed_symbol(f, symbols[0], QUIB_PRINT_SYMBOL_ALL);
  // The flags column shows "g" for global, followed by spaces.
  EXPECT_NE(all.find(" g     "), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 11), " *ABS* main");
}

// A symbol line after data records ends the section being built.
TEST_F(SrecTest, SymbolLineEndsTheSectionBeingBuilt) {
  // Addresses 0 and 1 are contiguous, so only the symbol line between them can split the data into
  // two sections.
  quib* f = recognised(record('1', 0, 2, {1}) + "  x $5\r\n" + record('1', 1, 2, {2}));
  ASSERT_EQ(f->section_count, 2u);
  EXPECT_EQ(f->symbol_count, 1u);
  EXPECT_EQ(texttest::section_bytes(f, f->first_section), std::vector<uint8_t>{1});
  EXPECT_EQ(texttest::section_bytes(f, f->last_section), std::vector<uint8_t>{2});
}

TEST_F(SrecTest, SymbolsrecWritesTheSymbolBlock) {
  quib* f = keep(new_memory_output("symbolsrec", "prog.srec"));
  quib_section* text = add_loaded_section(f, ".text", 0x2000, 2);
  // A section that is its own output section has its symbols written with its own address.
  text->output_section = text;
  quib_section* orphan = add_loaded_section(f, ".orphan", 0x3000, 0);
  // A section with no output section gives its symbols no place to be written at.
  orphan->output_section = nullptr;
  ASSERT_TRUE(put_bytes(f, text, {0x01, 0x02}));
  quib_symbol symbols[5] = {};
  // main is written at 0x2000 + output offset 0x100 + 0x10 = 0x2110, and zero at 0x2100. .L1,
  // debug and lost are absent from the expected block.
  symbols[0] = {f, "main", 0x10, QUIB_SYM_GLOBAL, text, {}};
  symbols[1] = {f, ".L1", 0x4, QUIB_SYM_LOCAL, text, {}};
  symbols[2] = {f, "debug", 0x4, QUIB_SYM_DEBUGGING, text, {}};
  symbols[3] = {f, "lost", 0x4, QUIB_SYM_GLOBAL, orphan, {}};
  symbols[4] = {f, "zero", 0, QUIB_SYM_LOCAL, text, {}};
  quib_symbol* table[6] = {&symbols[0], &symbols[1], &symbols[2], &symbols[3], &symbols[4], nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 5));
  // Set after the symbols are attached but before writing, so the written values include it.
  text->output_offset = 0x100;
  // The symbol block, named after the output file, comes before the S0 header and the data
  // records.
  std::string expected = "$$ prog.srec\r\n  main $2110\r\n  zero $2100\r\n$$ \r\n" +
                         record('0', 0, 2, bytes_of("prog.srec")) + record('1', 0x2000, 2, {1, 2}) +
                         record('9', 0, 2, {});
  EXPECT_EQ(texttest::written_text(f), expected);

  // Plain srec writes no symbol block for the same output.
  quib* plain = keep(new_memory_output("srec", "prog.srec"));
  quib_section* s = add_loaded_section(plain, ".text", 0x2000, 2);
  s->output_section = s;
  ASSERT_TRUE(put_bytes(plain, s, {0x01, 0x02}));
  ASSERT_TRUE(quib_file_set_symbols(plain, table, 1));
  // Output that starts with "S0" shows that plain srec began with the header and wrote no "$$"
  // block.
  EXPECT_EQ(texttest::written_text(plain).rfind("S0", 0), 0u);
}

TEST_F(SrecTest, SymbolsrecRoundTrip) {
  quib* f = keep(new_memory_output("symbolsrec", "rt"));
  quib_section* text = add_loaded_section(f, ".text", 0x400, 4);
  text->output_section = text;
  ASSERT_TRUE(put_bytes(f, text, {9, 8, 7, 6}));
  // Written at 0x400 + 2, it reads back as an absolute symbol with value 0x402.
  quib_symbol symbol = {f, "entry", 2, QUIB_SYM_GLOBAL, text, {}};
  quib_symbol* table[2] = {&symbol, nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 1));
  f->start_address = 0x402;
  ASSERT_TRUE(quib_memory_to_readable(f));
  EXPECT_EQ(f->target, &quib_symbolsrec_vec);
  EXPECT_EQ(f->start_address, 0x402u);
  std::vector<quib_symbol*> symbols = texttest::symbols_of(f);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_STREQ(symbols[0]->name, "entry");
  EXPECT_EQ(symbols[0]->value, 0x402u);
  ASSERT_EQ(f->section_count, 1u);
  EXPECT_EQ(texttest::section_bytes(f, f->first_section), (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST_F(SrecTest, ArchitectureSetting) {
  quib* f = keep(new_memory_output("srec", "o"));
  // The unknown architecture is accepted with any machine number, here 77.
  EXPECT_TRUE(f->target->set_arch_mach(f, QUIB_ARCH_UNKNOWN, 77));
  EXPECT_EQ(f->arch, &quib_arch_unknown);
  EXPECT_TRUE(f->target->set_arch_mach(f, QUIB_ARCH_SPARC, 0));
  EXPECT_EQ(f->arch->arch, QUIB_ARCH_SPARC);
  // A number that is no known architecture is refused.
  EXPECT_FALSE(f->target->set_arch_mach(f, 12345, 0));
}

}  // namespace
