// The Tektronix extended hex vector: exact record texts, the number and name
// forms, which blocks are written, round trips of sections, contents and
// symbols through recognition, code and data symbols of one section name, and
// the input the reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/formats/tekhex.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/text_format_util.h"

namespace {

using quibtest::new_memory_output;
using texttest::add_loaded_section;
using texttest::memory_input;
using texttest::put_bytes;

// A character's value in the checksum, from the format's definition.
unsigned value_of(char c) {
  // Digits count 0 to 9, capital letters 10 to 35, lowercase letters 40 to 65, and '$', '%', '.'
  // and '_' 36 to 39. Any other character adds nothing.
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 40);
  switch (c) {
    case '$':
      return 36;
    case '%':
      return 37;
    case '.':
      return 38;
    case '_':
      return 39;
    default:
      return 0;
  }
}

// One record built independently of the writer.
std::string record(char type, const std::string& body) {
  // Room for two hex digits and the terminator.
  char length[3];
  // The length counts every character after the '%': two length digits, the type, two checksum
  // digits and the body, so body.size() + 5.
  snprintf(length, sizeof length, "%02X", static_cast<unsigned>(body.size() + 5));
  // The sum covers the length digits, the type and the body, but not the checksum digits or the
  // '%', and it is not complemented. For record('8', "11") it is 0 + 7 + 8 + 1 + 1 = 17, giving
  // "%0781111".
  unsigned sum = value_of(length[0]) + value_of(length[1]) + value_of(type);
  for (char c : body) sum += value_of(c);
  char checksum[3];
  snprintf(checksum, sizeof checksum, "%02X", sum & 0xffu);
  return std::string("%") + length + type + checksum + body + "\n";
}

// This is the text record('8', "10") would build, since its sum 0 + 7 + 8 + 1 + 0 is 0x10.
const std::string end_record = "%0781010\n";

struct TekhexTest : texttest::text_format_test {
  // Reports whether the recogniser takes the text as tekhex.
  bool accepted(const std::string& text) { return recogniser_accepts(text, quib_tekhex_vec); }
};

TEST_F(TekhexTest, VectorCarriesItsSlots) {
  const quib_target& t = quib_tekhex_vec;
  EXPECT_EQ(t.flavour, QUIB_FLAVOUR_TEKHEX);
  EXPECT_EQ(t.allowed_file_flags, 0x1bfu);
  EXPECT_EQ(t.allowed_section_flags, 0x177u);
  EXPECT_EQ(t.check_format_object, tekhex_op_check_format);
  EXPECT_EQ(t.write_contents_object, tekhex_write_object_contents);
  EXPECT_EQ(t.new_symbol, tekhex_op_new_symbol);
  // The header size must be zero when asked for with a null file and null info.
  EXPECT_EQ(t.headers_size(nullptr, nullptr), 0);
}

TEST_F(TekhexTest, SectionAndDataRecordTexts) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  quib_section* text = add_loaded_section(f, ".text", 0, 0x10);
  quib_section* data = add_loaded_section(f, ".data", 0x100, 32);
  // Only .data gets contents; .text is left without any.
  ASSERT_TRUE(put_bytes(f, data, texttest::counting_bytes(32)));
  // .text was added first, so it has index 0.
  EXPECT_EQ(text->index, 0);
  // The data record for the 32 bytes of .data comes before the section records. Each section
  // record holds the name after its length digit, then item "1" and the start and end addresses,
  // for example "5.data" "1" "3100" "3120" for 0x100 to 0x120.
  EXPECT_EQ(texttest::written_text(f),
            "%496173100000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
            "%113165.text110210\n" +
                record('3',
                       "5.data13100"
                       "3120") +
                end_record);
}

TEST_F(TekhexTest, NumbersAndNames) {
  struct row {
    // One case: a section's address, size and name, and the body expected in its section record.
    uint64_t address;
    uint64_t size;
    const char* name;
    const char* body;
  };
  // The end written is the address plus the size, so 5 plus 0x1234 - 5 gives "41234". A
  // 16-character name gets the length digit '0', a longer name is cut to 16 characters, and an
  // empty name is written as "$".
  const row rows[] = {
      {5, 0x1234 - 5, "a",
       "1a1"
       "15"
       "41234"},
      {0, 0xffffffff, "_",
       "1_1"
       "10"
       "8FFFFFFFF"},
      {0x100000000ull + 0xf, 0, "s",
       "1s1"
       "1F"
       "1F"},
      {0, 0, "sixteen_chars_ab",
       "0sixteen_chars_ab1"
       "10"
       "10"},
      {0, 0, "longer_than_sixteen",
       "0longer_than_sixt1"
       "10"
       "10"},
      {0, 0, "",
       "1$1"
       "10"
       "10"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    quib* f = keep(new_memory_output("tekhex", "o"));
    // Sections added with no flags and no contents get only a section record.
    quib_section* s = quib_section_add(f, r.name);
    ASSERT_NE(s, nullptr);
    s->vma = r.address;
    s->size = r.size;
    EXPECT_EQ(texttest::written_text(f), record('3', r.body) + end_record);
  }
}

TEST_F(TekhexTest, OnlyBlocksHoldingNonZeroBytesAreWritten) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  quib_section* s = add_loaded_section(f, ".bss", 0x2000, 96);
  std::vector<uint8_t> bytes(96, 0);
  // Byte 33 is the second byte of the second 32-byte block, which starts at 0x2000 + 32 = 0x2020.
  bytes[33] = 0x7e;
  ASSERT_TRUE(put_bytes(f, s, bytes));
  // A later zero never clears what an earlier write stored.
  ASSERT_TRUE(put_bytes(f, s, std::vector<uint8_t>(96, 0)));
  // The 32-byte block in hex: one zero byte, then 0x7E, then 30 zero bytes written as 60 digits.
  std::string block = "00" + std::string("7E") + std::string(60, '0');
  // Only the block at 0x2020 is written; the blocks at 0x2000 and 0x2040 hold only zeros and are
  // left out. The section record runs to 0x2000 + 96 = 0x2060.
  EXPECT_EQ(texttest::written_text(f), record('6', "42020" + block) +
                                           record('3',
                                                  "4.bss1"
                                                  "42000"
                                                  "42060") +
                                           end_record);
}

TEST_F(TekhexTest, RoundTripOfSectionsContentsAndSymbols) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  quib_section* text = add_loaded_section(f, ".text", 0x4000, 40, QUIB_SEC_CODE);
  quib_section* data = add_loaded_section(f, ".data", 0x6000, 8, QUIB_SEC_DATA);
  // .bss is allocated but neither loaded nor given contents, so it has only a range.
  quib_section* bss = quib_section_add_with_flags(f, ".bss", QUIB_SEC_ALLOC | QUIB_SEC_DATA);
  bss->vma = 0x7000;
  bss->size = 0x10;
  ASSERT_TRUE(put_bytes(f, text, texttest::counting_bytes(40, 1)));
  // A write at an offset lands at the section's address plus the offset.
  ASSERT_TRUE(put_bytes(f, data, {0xaa, 0xbb}, 4));
  // symbols[5] is a debugging symbol; only the other five are expected back.
  quib_symbol symbols[6] = {};
  symbols[0] = {f, "start", 4, QUIB_SYM_GLOBAL, text, {}};
  symbols[1] = {f, "loop", 8, QUIB_SYM_LOCAL, text, {}};
  symbols[2] = {f, "table", 4, QUIB_SYM_GLOBAL, data, {}};
  symbols[3] = {f, "counter", 2, QUIB_SYM_LOCAL, bss, {}};
  symbols[4] = {f, "limit", 0x99, QUIB_SYM_GLOBAL, quib_abs_section, {}};
  symbols[5] = {f, "note", 0, QUIB_SYM_DEBUGGING, text, {}};
  quib_symbol* table[7] = {&symbols[0], &symbols[1], &symbols[2], &symbols[3], &symbols[4], &symbols[5], nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 6));
  ASSERT_TRUE(quib_memory_to_readable(f));
  EXPECT_EQ(f->target, &quib_tekhex_vec);
  EXPECT_TRUE(f->flags & QUIB_F_HAS_SYMS);

  std::vector<quib_section*> s = texttest::sections_of(f);
  // The absolute symbol's record names *ABS*, which stays the standard section.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_STREQ(s[0]->name, ".text");
  EXPECT_EQ(s[0]->vma, 0x4000u);
  EXPECT_EQ(s[0]->lma, 0x4000u);
  EXPECT_EQ(s[0]->size, 40u);
  // Read sections keep their written names and gain the load and contents flags alongside the code
  // or data flag.
  EXPECT_EQ(s[0]->flags, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_CODE);
  EXPECT_EQ(texttest::section_bytes(f, s[0]), texttest::counting_bytes(40, 1));
  EXPECT_STREQ(s[1]->name, ".data");
  EXPECT_EQ(s[1]->flags, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA);
  EXPECT_EQ(texttest::section_bytes(f, s[1]), (std::vector<uint8_t>{0, 0, 0, 0, 0xaa, 0xbb, 0, 0}));
  uint8_t part[2];
  ASSERT_TRUE(quib_section_get_contents(f, s[1], part, 4, 2));
  EXPECT_EQ(part[0], 0xaa);
  EXPECT_EQ(part[1], 0xbb);
  EXPECT_STREQ(s[2]->name, ".bss");
  // .bss reads back as 16 zero bytes, though nothing was written to it.
  EXPECT_EQ(texttest::section_bytes(f, s[2]), std::vector<uint8_t>(16, 0));

  std::vector<quib_symbol*> read = texttest::symbols_of(f);
  // The debugging symbol "note" does not come back, which leaves five.
  ASSERT_EQ(read.size(), 5u);
  struct expected {
    const char* name;
    uint64_t value;
    uint32_t flags;
    quib_section* section;
  };
  const expected e[] = {{"start", 4, QUIB_SYM_GLOBAL, s[0]},
                        {"loop", 8, QUIB_SYM_LOCAL, s[0]},
                        {"table", 4, QUIB_SYM_GLOBAL, s[1]},
                        {"counter", 2, QUIB_SYM_LOCAL, s[2]},
                        {"limit", 0x99, QUIB_SYM_GLOBAL, quib_abs_section}};
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(e[i].name);
    EXPECT_STREQ(read[i]->name, e[i].name);
    EXPECT_EQ(read[i]->value, e[i].value);
    EXPECT_EQ(read[i]->flags, e[i].flags);
    EXPECT_EQ(read[i]->section, e[i].section);
    EXPECT_EQ(read[i]->owner, f);
  }
  quib_symbol_info info{};
  f->target->symbol_info(f, read[0], &info);
  // 'T' marks a symbol in a code section; its value is the section's 0x4000 plus the symbol's 4.
  EXPECT_EQ(info.type, 'T');
  EXPECT_EQ(info.value, 0x4004u);
  EXPECT_EQ(texttest::printed_symbol(f, read[0], QUIB_PRINT_SYMBOL_NAME), "start");
  // Nothing extra is printed for the MORE form.
  EXPECT_EQ(texttest::printed_symbol(f, read[0], QUIB_PRINT_SYMBOL_MORE), "");
  std::string all = texttest::printed_symbol(f, read[0], QUIB_PRINT_SYMBOL_ALL);
  // The long form ends with the section name and then the symbol name.
  EXPECT_EQ(all.substr(all.size() - 12), " .text start") << all;
}

TEST_F(TekhexTest, CodeAndDataSymbolsOfOneNameMakeTwoSections) {
  // The first record gives .sec the range 0x100 to 0x110. The second lists symbols: item 3 "f" at
  // 0x100, item 4 "d" at 0x101 and item 3 "g" at 0x102.
  quib* f = recognised(record('3',
                              "4.sec"
                              "1"
                              "3100"
                              "3110") +
                       record('3',
                              "4.sec"
                              "3"
                              "1f"
                              "3100"
                              "4"
                              "1d"
                              "3101"
                              "3"
                              "1g"
                              "3102"));
  std::vector<quib_section*> s = texttest::sections_of(f);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_STREQ(s[0]->name, ".sec");
  EXPECT_STREQ(s[1]->name, ".sec");
  // The item 3 symbols placed their section as code, and the item 4 symbol needed a second .sec,
  // marked as data.
  EXPECT_EQ(s[0]->flags & (QUIB_SEC_CODE | QUIB_SEC_DATA), QUIB_SEC_CODE);
  EXPECT_EQ(s[1]->flags & (QUIB_SEC_CODE | QUIB_SEC_DATA), QUIB_SEC_DATA);
  std::vector<quib_symbol*> symbols = texttest::symbols_of(f);
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0]->section, s[0]);
  EXPECT_EQ(symbols[1]->section, s[1]);
  EXPECT_EQ(symbols[2]->section, s[0]);
  // Values are relative to the named section's address.
  EXPECT_EQ(symbols[0]->value, 0u);
  EXPECT_EQ(symbols[1]->value, 1u);
  EXPECT_EQ(symbols[2]->value, 2u);
  EXPECT_EQ(symbols[2]->flags, QUIB_SYM_GLOBAL);
}

TEST_F(TekhexTest, ReadingStopsAtALengthThatIsNotHex) {
  // The section record gives .a the range 0x10 to 0x20. The "%XY" that follows has a length that
  // is not hex, so reading ends there and the rest adds nothing.
  quib* f = recognised(record('3',
                              "2.a1"
                              "210"
                              "220") +
                       "text between records is passed over %XY3junk%%%%\n");
  ASSERT_EQ(f->section_count, 1u);
  EXPECT_EQ(f->first_section->vma, 0x10u);
  EXPECT_EQ(f->first_section->size, 0x10u);
}

TEST_F(TekhexTest, MalformedRecordsAreNotRecognised) {
  // A valid section record, to which each bad text is appended.
  std::string good = record('3',
                            "2.a1"
                            "10"
                            "11");
  EXPECT_TRUE(accepted(good));
  const std::string bad[] = {
      "%04300",   // length below 5
      "%FF3000",  // body longer than the file
      record('3',
             "2.a1"
             "2"),  // number running past the body
      record('3',
             "2.a1"
             "G0"
             "11"),        // digit count not hex
      record('3', "9.a"),  // name running past the body
      record('3',
             "2.a5"
             "1x"
             "10"),  // unknown item
      record('3',
             "2.a1"
             "10"
             "880000000"),  // size with bit 31 set
      record('3',
             "2.a1"
             "10"
             "9100000000"),  // size above 32 bits
      record('3',
             "5*ABS*1"
             "10"
             "11"),  // range on a standard section
      record('6',
             "10"
             "0G"),      // data digit not hex
      record('6', "Z"),  // address not a number
      "%1",              // short header
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Putting the good record first means each failure comes from the bad text, not from a missing
    // valid start.
    EXPECT_FALSE(accepted(good + text));
  }
  // An S-record is not tekhex.
  EXPECT_FALSE(accepted("S1030000FC"));
  // A length digit that is not hex, and a header cut short, both fail at the start.
  EXPECT_FALSE(accepted("%G0"));
  EXPECT_FALSE(accepted("%0"));
}

TEST_F(TekhexTest, OtherRecordTypesAndOddDataTailsAreIgnored) {
  // Section .a covers 0x10 to 0x14, and a type 8 record sits among the records. The first data
  // record puts 01 02 at 0x10 and leaves a lone trailing digit, and the second puts 03 at 0x12.
  quib* f = recognised(record('3',
                              "2.a1"
                              "210"
                              "214") +
                       record('8', "11") +
                       record('6',
                              "210"
                              "0102"
                              "0") +
                       record('6',
                              "212"
                              "03") +
                       end_record);
  ASSERT_EQ(f->section_count, 1u);
  // The odd digit added no byte, so 0x13 stays 0.
  EXPECT_EQ(texttest::section_bytes(f, f->first_section), (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(f->start_address, 0u);
}

TEST_F(TekhexTest, CommonSymbolsCannotBeWritten) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  // A symbol in the common section has no form in this format.
  quib_symbol symbol = {f, "ext", 0, QUIB_SYM_GLOBAL, quib_com_section, {}};
  quib_symbol* table[2] = {&symbol, nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 1));
  quib_set_error(QUIB_ERR_NONE);
  // The writer refuses the whole output and sets the wrong-format error.
  EXPECT_FALSE(tekhex_write_object_contents(f));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
}

// Symbols of classes the format has no letter for are written by scope and by
// what their section holds, so that the reader takes them back.
TEST_F(TekhexTest, OtherSymbolClassesAreWrittenReadably) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  // .rodata is read-only data and .text is code, so the writer picks item types from each symbol's
  // scope and its section's contents.
  quib_section* ro = add_loaded_section(f, ".rodata", 0x100, 4, QUIB_SEC_DATA | QUIB_SEC_READONLY);
  quib_section* text = add_loaded_section(f, ".text", 0x200, 4, QUIB_SEC_CODE);
  quib_symbol symbols[3] = {};
  symbols[0] = {f, "message", 1, QUIB_SYM_GLOBAL, ro, {}};
  symbols[1] = {f, "weak_fn", 2, QUIB_SYM_WEAK, text, {}};
  symbols[2] = {f, "local_ro", 3, QUIB_SYM_LOCAL, ro, {}};
  quib_symbol* table[4] = {&symbols[0], &symbols[1], &symbols[2], nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 3));
  std::string text_out = texttest::written_text(f);
  // Global data gets item 4, at 0x100 + 1 = 0x101.
  EXPECT_NE(text_out.find(record('3',
                                 "7.rodata"
                                 "4"
                                 "7message"
                                 "3101")),
            std::string::npos)
      << text_out;
  // The weak symbol in code is written as item 3, like a global code symbol, at 0x200 + 2.
  EXPECT_NE(text_out.find(record('3',
                                 "5.text"
                                 "3"
                                 "7weak_fn"
                                 "3202")),
            std::string::npos)
      << text_out;
  // The local symbol in data gets item 8, at 0x100 + 3.
  EXPECT_NE(text_out.find(record('3',
                                 "7.rodata"
                                 "8"
                                 "8local_ro"
                                 "3103")),
            std::string::npos)
      << text_out;
}

// A linked program's symbols belong to its inputs' sections: their records
// name the output section and give the address the link placed them at.  The
// symbol of a section the link left out, and a reference that found no
// definition (weak code or data, or a name only -u or -e gave), have no
// address and are not written.
TEST_F(TekhexTest, SymbolsOfInputSectionsGetTheirOutputAddresses) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  quib* in = keep(new_memory_output("tekhex", "in"));
  quib_section* text = add_loaded_section(f, ".text", 0x10000, 0x40, QUIB_SEC_CODE);
  quib_section* main_code = add_loaded_section(in, ".text.main", 0, 0x20, QUIB_SEC_CODE);
  quib_section* unused_code = add_loaded_section(in, ".text.unused", 0, 0x20, QUIB_SEC_CODE);
  // Places .text.main at 0x10 inside the output .text; .text.unused gets no output section.
  main_code->output_section = text;
  main_code->output_offset = 0x10;
  quib_symbol symbols[6] = {};
  // main's written address is 0x10000 + 0x10 + 4 = 0x10014.
  symbols[0] = {in, "main", 4, QUIB_SYM_GLOBAL, main_code, {}};
  symbols[1] = {in, "unused", 0, QUIB_SYM_GLOBAL, unused_code, {}};
  symbols[2] = {in, "limit", 0x99, QUIB_SYM_GLOBAL, quib_abs_section, {}};
  symbols[3] = {in, "hook", 0, QUIB_SYM_WEAK, quib_und_section, {}};
  symbols[4] = {f, "asked_for", 0, QUIB_SYM_GLOBAL, quib_und_section, {}};
  symbols[5] = {in, "weak_table", 0, QUIB_SYM_WEAK | QUIB_SYM_OBJECT, quib_und_section, {}};
  quib_symbol* table[7] = {&symbols[0], &symbols[1], &symbols[2], &symbols[3], &symbols[4], &symbols[5], nullptr};
  ASSERT_TRUE(quib_file_set_symbols(f, table, 6));
  // .text from 0x10000 to 0x10040; main, global code, at 0x10014; limit, global absolute, at 0x99.
  std::string text_range = record('3', "5.text1510000510040");
  std::string main_record = record('3', "5.text34main510014");
  // An absolute symbol names *ABS* and is written as item 2 with value 0x99.
  std::string limit_record = record('3', "5*ABS*25limit299");
  EXPECT_EQ(texttest::written_text(f), text_range + main_record + limit_record + end_record);
}

// Writing such a section (a linked program's .comment) succeeds and puts
// nothing in the image; reading one gives nothing.
TEST_F(TekhexTest, SectionsNeitherAllocatedNorLoadedMoveNoContents) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  quib_section* s = quib_section_add_with_flags(f, ".note", QUIB_SEC_HAS_CONTENTS);
  s->size = 2;
  uint8_t bytes[2] = {1, 2};
  quib_set_error(QUIB_ERR_NONE);
  // The write is accepted and stores nothing.
  EXPECT_TRUE(tekhex_op_write_section_contents(f, s, bytes, 0, 2));
  // The read fails, but it sets no error code.
  EXPECT_FALSE(tekhex_op_read_section_contents(f, s, bytes, 0, 2));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NONE);
  EXPECT_EQ(texttest::written_text(f), record('3', "5.note11012") + end_record);  // the range 0 to 2 only
}

TEST_F(TekhexTest, ArchitectureSetting) {
  quib* f = keep(new_memory_output("tekhex", "o"));
  // The unknown architecture is accepted.
  EXPECT_TRUE(f->target->set_arch_mach(f, QUIB_ARCH_UNKNOWN, 0));
  EXPECT_TRUE(f->target->set_arch_mach(f, QUIB_ARCH_SPARC, 0));
  EXPECT_EQ(f->arch->arch, QUIB_ARCH_SPARC);
  EXPECT_FALSE(f->target->set_arch_mach(f, 12345, 0));
}

// A number in the record form: its digit count, then the hex digits.
std::string tek_number(uint64_t v) {
  // Room for up to 16 hex digits and the terminator.
  char digits[17];
  snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(v));
  std::string d = digits;
  // The count digit is the length masked to four bits, so 0 gives "10", 0x10014 gives "510014",
  // and a 16-digit number gets the count digit '0'.
  return std::string(1, "0123456789ABCDEF"[d.size() & 15]) + d;
}

TEST_F(TekhexTest, ManySparseDataRecordsReadBack) {
  // One data byte per 8 KiB chunk, written top down, so that every record
  // makes a new chunk and the chunk table grows and wraps many times.
  constexpr uint64_t count = 3000;
  // A stride of 3 * 8192 keeps each byte in a chunk of its own.
  constexpr uint64_t stride = 3 * 8192;
  // The extra (i % 97) * 8 is at most 768, far below the stride, so addresses never collide and
  // each record's offset within its chunk varies.
  auto address_of = [](uint64_t i) { return i * stride + (i % 97) * 8; };
  // The values run from 1 to 255 and are never 0, so a lost byte would read as zero.
  auto byte_of = [](uint64_t i) { return static_cast<uint8_t>(i % 255 + 1); };
  std::string text;
  // Counts i from 2999 down to 0, so the records arrive from the highest address to the lowest.
  for (uint64_t i = count; i-- > 0;) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", byte_of(i));
    text += record('6', tek_number(address_of(i)) + hex);
  }
  // The section ends just after the last byte written.
  uint64_t end = address_of(count - 1) + 1;
  // A single section .big from 0 to end covers every data record.
  text += record('3', "4.big1" + tek_number(0) + tek_number(end)) + end_record;
  quib* f = recognised(text);
  ASSERT_NE(f, nullptr);
  std::vector<quib_section*> s = texttest::sections_of(f);
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0]->size, end);
  for (uint64_t i = 0; i < count; i++) {
    uint8_t got[2] = {0xff, 0xff};
    // Reads each byte and the one after it, except at the last address, where the section ends
    // after one byte. The 0xff fill shows whether the read stored each byte.
    ASSERT_TRUE(quib_section_get_contents(f, s[0], got, address_of(i), i + 1 < count ? 2 : 1)) << i;
    ASSERT_EQ(got[0], byte_of(i)) << i;
    if (i + 1 < count) {
      // The byte after each data byte was never written and must read back as zero.
      ASSERT_EQ(got[1], 0) << i;
    }
  }
}

}  // namespace
