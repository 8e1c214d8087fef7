// Intel Hex: the records an output becomes (base records, 16-byte lines, 64 KiB
// boundaries, start addresses), the sections an input becomes, and the
// messages for damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"

namespace {

using quibtest::memory_input;
using quibtest::memory_output;

// One record line built from the format's definition: the checksum makes the
// byte sum of the whole record 0 modulo 256.
std::string record(uint32_t type, uint32_t offset, const std::vector<uint8_t>& data, const char* end = "\r\n") {
  // Header bytes are length, offset high, offset low and type, followed by the data. Worked
  // example: one byte 0x55 at 0 sums to 0x01 + 0x55 = 0x56, and 0x100 - 0x56 = 0xAA gives
  // ":0100000055AA". When the low byte of the sum is 0, the cast turns 0x100 into 0.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xff)));
  std::string text = ":";
  char pair[3];
  for (uint8_t b : bytes) {
    snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text + end;
}

// Bytes first, first+1, and so on, wrapping modulo 256 through the uint8_t cast.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A type 1 record with no data: the sum is 1, so the checksum is 0xFF.
const std::string end_record = ":00000001FF\r\n";

// The text of an output with one section of bytes at an address.
std::string write_one(uint64_t address, const std::vector<uint8_t>& bytes, uint64_t start = 0) {
  // The start address is set after the contents are written but before close_contents, which is
  // where the records are produced.
  memory_output out("ihex");
  quib_section* s = out.add(".data", address, bytes.size());
  EXPECT_TRUE(out.write(s, as_text(bytes)));
  out.file->start_address = start;
  EXPECT_TRUE(out.close_contents());
  return out.text();
}

// Traces: 0x12345 gets a type 2 record of 0x1000 (0x10000 shifted right by 4) and offset 0x2345.
// 0x08000000 gets a type 4 record of 0x0800. Seventeen bytes split 16 + 1. At 0xfff8, 8 bytes
// reach 0x10000, and the other 12 continue at offset 0 under segment 0x1000, starting with byte
// 0x55 + 8 = 0x5d.
TEST(IntelHex, WritesRecordsWithTheBasesTheyNeed) {
  struct write_case {
    const char* what;
    uint64_t address;
    size_t size;
    std::string expected;
  } const cases[] = {
      {"one byte at 0", 0, 1, ":0100000055AA\r\n" + end_record},
      {"a segment base", 0x12345, 2, ":020000021000EC\r\n" + record(0, 0x2345, {0x55, 0x56}) + end_record},
      {"a linear base", 0x08000000, 1, ":020000040800F2\r\n" + record(0, 0, {0x55}) + end_record},
      {"sixteen bytes to a line", 0x100, 17,
       record(0, 0x100, counting(16, 0x55)) + record(0, 0x110, {0x65}) + end_record},
      {"no record crosses 64 KiB", 0xfff8, 20,
       record(0, 0xfff8, counting(8, 0x55)) + ":020000021000EC\r\n" + record(0, 0, counting(12, 0x5d)) + end_record},
      {"a sign-extended address", 0xffffffff80000010u, 1,
       record(4, 0, {0x80, 0}) + record(0, 0x10, {0x55}) + end_record},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_one(c.address, counting(c.size, 0x55)), c.expected);
  }
}

// Sections are added in falling address order and .text is written as two pieces, offset 1 before
// offset 0. Each piece becomes its own record, emitted in rising address order. After the
// segment-based block, a segment record of 0 comes before the first linear record. Each 64 KiB
// page then gets its own type 4 record, 0x0800 and 0x0801.
TEST(IntelHex, BaseRecordsFollowTheBlocksInAddressOrder) {
  memory_output out("ihex");
  quib_section* linear2 = out.add(".c", 0x08010000, 1);
  quib_section* linear1 = out.add(".b", 0x08000000, 1);
  quib_section* segment = out.add(".a", 0x12345, 1);
  quib_section* text = out.add(".text", 0x10, 2);
  quib_section* note = out.add(".note", 0x20, 1, QUIB_SEC_HAS_CONTENTS);
  ASSERT_TRUE(out.write(linear2, "c"));
  ASSERT_TRUE(out.write(linear1, "b"));
  ASSERT_TRUE(out.write(segment, "a"));
  ASSERT_TRUE(out.write(text, "x", 1));
  ASSERT_TRUE(out.write(text, "w"));
  ASSERT_TRUE(out.write(note, "n"));  // not loaded: not in the image
  ASSERT_TRUE(out.close_contents());
  EXPECT_EQ(out.text(), record(0, 0x10, {'w'}) + record(0, 0x11, {'x'}) + ":020000021000EC\r\n" +
                            record(0, 0x2345, {'a'}) + ":020000020000FC\r\n" + ":020000040800F2\r\n" +
                            record(0, 0, {'b'}) + ":020000040801F1\r\n" + record(0, 0, {'c'}) + end_record);
}

// 0x8000 is written as segment 0 offset 0x8000, 0x12345 as segment 0x1000 offset 0x2345 (a type 3
// record), and 0x08000100 as a type 5 linear start record.
TEST(IntelHex, WritesTheStartAddress) {
  EXPECT_EQ(write_one(0, {}, 0x8000), ":040000030000800079\r\n" + end_record);
  EXPECT_EQ(write_one(0, {}, 0x12345), record(3, 0, {0x10, 0, 0x23, 0x45}) + end_record);
  EXPECT_EQ(write_one(0, {}, 0x08000100), ":0400000508000100EE\r\n" + end_record);
}

// Bounds traced: 0xfffffffc + 4 ends exactly at 4 GiB and passes. 0xfffffffe + 4 runs past, and
// the first byte beyond, 0x100000000, is reported. The sign-extended 0xffffffff80000000 passes,
// but 0xfffffffffffffffe + 4 wraps and is reported by its 64-bit address. The start address may be
// at most 0xffffffff.
TEST(IntelHex, AddressBeyondThirtyTwoBitsFailsTheOutput) {
  struct row {
    const char* what;
    uint64_t address;
    const char* bytes;
    uint64_t start;
    const char* message;  // null: written
  } rows[] = {
      {"block above 4 GiB", 0x100000000u, "x", 0, "out 64-bit address 0x100000000 out of range for Intel Hex file"},
      {"block running past 4 GiB", 0xfffffffeu, "abcd", 0,
       "out 64-bit address 0x100000000 out of range for Intel Hex file"},
      {"block ending at 4 GiB", 0xfffffffcu, "abcd", 0, nullptr},
      {"sign-extended block", 0xffffffff80000000u, "ab", 0, nullptr},
      {"sign-extended block running past the top", 0xfffffffffffffffeu, "abcd", 0,
       "out 64-bit address 0xfffffffffffffffe out of range for Intel Hex file"},
      {"start above 32 bits", 0, "a", 0x100000000u, "out 64-bit address 0x100000000 out of range for Intel Hex file"},
      {"start of 32 bits", 0, "a", 0xffffffffu, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A capture per row, so each row's messages are counted alone.
    quibtest::capture_messages capture;
    memory_output out("ihex");
    quib_section* s = out.add(".far", r.address, strlen(r.bytes));
    ASSERT_TRUE(out.write(s, r.bytes));
    out.file->start_address = r.start;
    // Clears earlier errors so the code checked after close comes from close_contents alone.
    quib_set_error(QUIB_ERR_NONE);
    if (!r.message) {
      EXPECT_TRUE(out.close_contents());
      EXPECT_TRUE(quibtest::captured_messages().empty());
      continue;
    }
    EXPECT_FALSE(out.close_contents());
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    ASSERT_EQ(quibtest::captured_messages().size(), 1u);
    EXPECT_EQ(quibtest::captured_messages()[0], r.message);
    quib_set_error(QUIB_ERR_NONE);
  }
}

TEST(IntelHex, RoundTripKeepsSectionsContentsAndStart) {
  memory_output out("ihex");
  quib_section* a = out.add(".a", 0x1000, 40);
  quib_section* b = out.add(".b", 0x2000, 3);
  quib_section* c = out.add(".c", 0x20000010, 5);
  ASSERT_TRUE(out.write(a, as_text(counting(40))));
  ASSERT_TRUE(out.write(b, "xyz"));
  ASSERT_TRUE(out.write(c, "hello"));
  out.file->start_address = 0x20000010;
  ASSERT_TRUE(out.close_contents());

  // The text is read back with no target named, so the hex content alone must be recognised as
  // Intel Hex.
  memory_input in(out.text());
  ASSERT_TRUE(in.check());
  EXPECT_EQ(in.file->target, &quib_ihex_vec);
  EXPECT_EQ(in.file->start_address, 0x20000010u);
  ASSERT_EQ(in.file->section_count, 3u);
  struct expected {
    const char* name;
    uint64_t address;
    std::string bytes;
  } const table[] = {
      {".sec1", 0x1000, as_text(counting(40))}, {".sec2", 0x2000, "xyz"}, {".sec3", 0x20000010, "hello"}};
  quib_section* s = in.file->first_section;
  for (const expected& e : table) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, e.name);
    EXPECT_EQ(s->vma, e.address);
    EXPECT_EQ(s->lma, e.address);
    EXPECT_EQ(s->flags, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
    EXPECT_EQ(in.contents(s), e.bytes);
    s = s->next;
  }
  // A part of a section, served from the bytes decoded the first time.
  char part[3];
  // The 40 bytes span records of 16, 16 and 8 bytes, so offset 17 falls inside the second record.
  ASSERT_TRUE(quib_section_get_contents(in.file, in.file->first_section, part, 17, 3));
  EXPECT_EQ(std::string(part, 3), as_text({17, 18, 19}));
  // Intel Hex inputs carry no symbols.
  EXPECT_EQ(in.file->target->symtab_upper_bound(in.file), 0);
}

TEST(IntelHex, RunsOfContiguousDataRecordsBecomeSections) {
  // Traced: 0x10, 0x12 and 0x13 are contiguous, and the empty record does not break them. 0x20
  // leaves a gap, so it starts a section. 0x21 follows 0x20 but comes after a base record, so it
  // starts its own. Segment 0x1000 puts 7, 8 at 0x10000.
  std::string text = record(0, 0x10, {1, 2}) + record(0, 0x12, {3}) + record(0, 0x13, {}) +  // empty: the run goes on
                     record(0, 0x13, {4}) + record(0, 0x20, {5}) + record(4, 0, {0, 0}) +
                     record(0, 0x21, {6}) +  // a base record ends a run
                     record(2, 0, {0x10, 0}) + record(0, 0, {7, 8});
  memory_input in(text + end_record);
  ASSERT_TRUE(in.check());
  struct expected {
    uint64_t address;
    std::string bytes;
    int64_t filepos;
  } const table[] = {
      {0x10, as_text({1, 2, 3, 4}), 0},
      {0x20, as_text({5}), static_cast<int64_t>(text.find(record(0, 0x20, {5})))},
      {0x21, as_text({6}), static_cast<int64_t>(text.find(record(0, 0x21, {6})))},
      {0x10000, as_text({7, 8}), static_cast<int64_t>(text.find(record(0, 0, {7, 8})))},
  };
  ASSERT_EQ(in.file->section_count, 4u);
  quib_section* s = in.file->first_section;
  for (const expected& e : table) {
    SCOPED_TRACE(e.address);
    EXPECT_EQ(s->vma, e.address);
    EXPECT_EQ(s->filepos, e.filepos);
    EXPECT_EQ(in.contents(s), e.bytes);
    s = s->next;
  }
}

TEST(IntelHex, ReadsLowerCaseBareLinesAndStopsAtTheEndRecord) {
  // Lower-case digits, a bare \n, an empty line and a \r line end are all accepted. The end record
  // has offset 0x20, and the text after it is never parsed.
  std::string text = ":0300300002337a1e\n\n:00002001df\rnot read";
  memory_input in(text);
  ASSERT_TRUE(in.check());
  ASSERT_EQ(in.file->section_count, 1u);
  EXPECT_EQ(in.contents(in.file->first_section), as_text({0x02, 0x33, 0x7a}));
  EXPECT_EQ(in.file->start_address, 0x20u);  // the end record's offset
}

TEST(IntelHex, StartAddressRecordsOnInput) {
  struct start_case {
    const char* what;
    std::string text;
    uint64_t start;
  } const cases[] = {
      {"segment and offset", record(3, 0, {0x12, 0x34, 0x00, 0x05}) + end_record, 0x12345},
      {"linear, four bytes", record(5, 0, {0x08, 0x00, 0x01, 0x00}) + end_record, 0x08000100},
      {"linear, two bytes, added", record(3, 0, {0, 0, 0, 8}) + record(5, 0, {0x00, 0x02}), 0x20008},
      {"the end record does not replace a start", record(5, 0, {0, 0, 0, 4}) + record(1, 0x99, {}), 4},
      {"no end record", record(0, 0, {1}), 0},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.what);
    memory_input in(c.text);
    ASSERT_TRUE(in.check());
    EXPECT_EQ(in.file->start_address, c.start);
  }
}

TEST(IntelHex, FilesThatDoNotStartLikeARecordAreAnotherFormat) {
  // The inputs are cut short, lack the leading colon, have a non-hex digit, or have type byte FF
  // in the first record. Each is refused as another format rather than reported as damage.
  const std::string cases[] = {":10000006", ":0000000", "0000000001FF", ":00G00001FF", ":000000FF00"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    memory_input in(text);
    EXPECT_EQ(quib_ihex_vec.check_format_object(in.file), nullptr);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
    EXPECT_FALSE(in.check());
  }
  quib_set_error(QUIB_ERR_NONE);
}

TEST(IntelHex, DamagedFilesAreReported) {
  struct damage_case {
    const char* what;
    std::string text;
    quib_error error;
    std::string message;  // empty: none
  } const cases[] = {
      {"bad checksum", ":0100000055AA\r\n:0100010055AB\r\n", QUIB_ERR_BAD_VALUE,
       "input:2: bad checksum in Intel Hex file (expected 169, found 171)"},
      {"a stray letter", record(0, 0, {1}) + "x", QUIB_ERR_BAD_VALUE,
       "input:2: unexpected character `x' in Intel Hex file"},
      {"a stray control byte", record(0, 0, {1}) + "\n\n\001", QUIB_ERR_BAD_VALUE,
       "input:4: unexpected character `\\001' in Intel Hex file"},
      {"a line cut in two", ":0200000001\nFFFF", QUIB_ERR_BAD_VALUE,
       "input:1: unexpected character `\\012' in Intel Hex file"},
      {"a bad digit in the data", ":02000000X0000000\r\n", QUIB_ERR_BAD_VALUE,
       "input:1: unexpected character `X' in Intel Hex file"},
      {"segment length", record(0, 0, {1}) + record(2, 0, {1}), QUIB_ERR_BAD_VALUE,
       "input:2: bad extended address record length in Intel Hex file"},
      {"start segment length", record(3, 0, {1, 2}), QUIB_ERR_BAD_VALUE,
       "input:1: bad extended start address length in Intel Hex file"},
      {"linear length", record(4, 0, {1, 2, 3}), QUIB_ERR_BAD_VALUE,
       "input:1: bad extended linear address record length in Intel Hex file"},
      {"start linear length", record(5, 0, {1, 2, 3}), QUIB_ERR_BAD_VALUE,
       "input:1: bad extended linear start address length in Intel Hex file"},
      {"unknown type", record(0, 0, {1}) + record(6, 0, {}), QUIB_ERR_BAD_VALUE,
       "input:2: unrecognized ihex type 6 in Intel Hex file"},
      {"cut in the header", record(0, 0, {1}) + ":0100", QUIB_ERR_FILE_TRUNCATED, ""},
      {"cut in the data", ":100000000102", QUIB_ERR_FILE_TRUNCATED, ""},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    quibtest::capture_messages capture;
    memory_input in(c.text);
    // A failed check must leave format_data as it was, with no half-built state attached.
    void* before = in.file->format_data;
    EXPECT_EQ(quib_ihex_vec.check_format_object(in.file), nullptr);
    EXPECT_EQ(quib_error_code(), c.error);
    EXPECT_EQ(in.file->format_data, before);
    std::vector<std::string> expected;
    // Truncation sets only the error code, with no message.
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(quibtest::captured_messages(), expected);
  }
  quib_set_error(QUIB_ERR_NONE);
}

TEST(IntelHex, DamagedFileIsNotRecognised) {
  // The file starts like a record, but its checksum is bad.
  memory_input in(":0100000055AB\r\n");
  EXPECT_FALSE(in.check());
  EXPECT_EQ(in.file->format, QUIB_FORMAT_UNKNOWN);
  EXPECT_EQ(in.file->section_count, 0u);
  quib_set_error(QUIB_ERR_NONE);
}

// The bytes behind a recognised input, to change them before its sections are read.
std::string& text_of(quib* f, std::string& scratch) {
  // Treats the stream as a quib_memory_buffer and copies its bytes out.
  auto* mb = static_cast<quib_memory_buffer*>(f->stream);
  scratch.assign(reinterpret_cast<char*>(mb->data), mb->size);
  return scratch;
}
void replace_text(quib* f, const std::string& text) {
  auto* mb = static_cast<quib_memory_buffer*>(f->stream);
  // The size must stay the same, so positions recorded during the scan still index the same text.
  ASSERT_EQ(text.size(), mb->size);
  std::copy(text.begin(), text.end(), mb->data);
}

TEST(IntelHex, SectionContentsOfAFileChangedSinceTheScan) {
  // Two records of 17 characters each, no end record.
  std::string text = record(0, 0, {1, 2}) + record(0, 2, {3, 4});
  struct change_case {
    const char* what;
    size_t at;
    std::string with;
    std::string message;
  } const cases[] = {
      {"a data record became another type", 17 + 7, "04", "input: internal error in ihex_read_section"},
      {"a data record became shorter", 17, ":0100020003FA\r\n\r\n", "input: bad section length in ihex_read_section"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    memory_input in(text);
    ASSERT_TRUE(in.check());
    ASSERT_EQ(in.file->section_count, 1u);
    std::string scratch;
    std::string changed = text_of(in.file, scratch);
    changed.replace(c.at, c.with.size(), c.with);
    replace_text(in.file, changed);
    quibtest::capture_messages capture;
    char bytes[4];
    // The scan already succeeded, so the changed bytes are only found when the contents are
    // decoded.
    EXPECT_FALSE(quib_section_get_contents(in.file, in.file->first_section, bytes, 0, 4));
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    EXPECT_EQ(quibtest::captured_messages(), std::vector<std::string>{c.message});
  }
  quib_set_error(QUIB_ERR_NONE);
}

TEST(IntelHex, ArchitectureSetterAcceptsTheUnknownOne) {
  memory_output out("ihex");
  // The unknown architecture is accepted, and so is a named one, which is then recorded on the
  // file.
  EXPECT_TRUE(out.file->target->set_arch_mach(out.file, QUIB_ARCH_UNKNOWN, 0));
  EXPECT_TRUE(out.file->target->set_arch_mach(out.file, QUIB_ARCH_SPARC, 0));
  EXPECT_EQ(quib_file_arch(out.file), QUIB_ARCH_SPARC);
}

}  // namespace
