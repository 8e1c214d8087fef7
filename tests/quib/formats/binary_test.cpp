// Raw binary: only a named target reads a file, as one ".data" section with
// its start, end and size symbols; an output places each loadable section at
// its load address relative to the lowest one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using quibtest::memory_input;
using quibtest::memory_output;

// Copies the symbol table that quib_read_symbol_table allocates into a vector and frees the table,
// so callers never hold the allocated array. Each raw binary input is expected to report exactly
// three symbols here, with 32 as the target's upper bound for the table.
std::vector<quib_symbol*> read_symbols(quib* f) {
  EXPECT_EQ(f->target->symtab_upper_bound(f), 32);
  quib_symbol** table;
  int64_t count = quib_read_symbol_table(f, false, &table);
  EXPECT_EQ(count, 3);
  // A negative count signals a failed read, and table + count would then point before the table,
  // so the range is clamped to empty.
  std::vector<quib_symbol*> array(table, table + (count < 0 ? 0 : count));
  free(table);
  return array;
}

TEST(Binary, RecognitionNeverChoosesIt) {
  // Opened with no target name, arbitrary bytes must not be claimed as raw binary. The length 18
  // is given explicitly because the literal starts with control bytes.
  memory_input in(std::string("\x01\x02 arbitrary bytes", 18));
  EXPECT_FALSE(in.check());
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_NOT_RECOGNIZED);
  // Asked directly, the recogniser refuses a defaulted target too.
  EXPECT_EQ(quib_binary_vec.check_format_object(in.file), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  quib_set_error(QUIB_ERR_NONE);
}

TEST(Binary, NamedTargetReadsTheFileAsOneDataSection) {
  // The bytes begin like an ELF header, so success as binary shows that naming the target
  // overrides the content. The length 19 is passed explicitly because the literal holds an
  // embedded NUL that would otherwise end the string.
  std::string bytes(
      "\x7f"
      "ELF\0\x01\x02\x03 not really",
      19);
  memory_input in(bytes, "binary", "data/logo.bin");
  ASSERT_TRUE(in.check());
  EXPECT_EQ(in.file->target, &quib_binary_vec);
  ASSERT_EQ(in.file->section_count, 1u);
  quib_section* s = in.file->first_section;
  EXPECT_STREQ(s->name, ".data");
  EXPECT_EQ(s->flags, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
  EXPECT_EQ(s->vma, 0u);
  EXPECT_EQ(s->size, bytes.size());
  EXPECT_EQ(s->filepos, 0);
  EXPECT_EQ(in.file->symbol_count, 3u);
  EXPECT_EQ(in.contents(s), bytes);
  char tail[4];
  // A part read: 4 bytes from offset 15 are positions 15 to 18, the last four of the 19 bytes.
  ASSERT_TRUE(quib_section_get_contents(in.file, s, tail, 15, 4));
  EXPECT_EQ(std::string(tail, 4), "ally");

  std::vector<quib_symbol*> symbols = read_symbols(in.file);
  struct expected {
    const char* name;
    uint64_t value;
    quib_section* section;
    char letter;
  } const table[] = {
      {"_binary_data_logo_bin_start", 0, s, 'D'},
      {"_binary_data_logo_bin_end", bytes.size(), s, 'D'},
      {"_binary_data_logo_bin_size", bytes.size(), quib_abs_section, 'A'},
  };
  // Symbols come in start, end, size order. Start and end are positions inside .data (letter D), 0
  // and the byte count; size is an absolute symbol (letter A) whose value is also the byte count.
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(table[i].name);
    EXPECT_STREQ(symbols[i]->name, table[i].name);
    EXPECT_EQ(symbols[i]->value, table[i].value);
    EXPECT_EQ(symbols[i]->section, table[i].section);
    EXPECT_EQ(symbols[i]->flags, QUIB_SYM_GLOBAL);
    EXPECT_EQ(symbols[i]->owner, in.file);
    quib_symbol_info info{};
    in.file->target->symbol_info(in.file, symbols[i], &info);
    EXPECT_EQ(info.type, table[i].letter);
    EXPECT_EQ(info.value, table[i].value);
    EXPECT_STREQ(info.name, table[i].name);
  }
}

TEST(Binary, EveryByteOutsideLettersAndDigitsBecomesAnUnderscore) {
  // Traced byte by byte: the three bytes of "../" give three underscores, then each of space, '-'
  // and '.' gives one. '+' and the two non-ASCII bytes give three more, since a multibyte
  // character turns into one underscore per byte.
  memory_input in("x", "binary", "../a b-c.d+\xc3\xa9");
  ASSERT_TRUE(in.check());
  std::vector<quib_symbol*> symbols = read_symbols(in.file);
  EXPECT_STREQ(symbols[0]->name, "_binary____a_b_c_d____start");
  EXPECT_STREQ(symbols[2]->name, "_binary____a_b_c_d____size");
}

TEST(Binary, EmptyInputGivesAnEmptySectionAndZeroSymbols) {
  // The end and size symbols are still made, both with value 0, so a zero-length file still gets a
  // complete symbol set.
  memory_input in("", "binary", "empty");
  ASSERT_TRUE(in.check());
  ASSERT_EQ(in.file->section_count, 1u);
  EXPECT_EQ(in.file->first_section->size, 0u);
  std::vector<quib_symbol*> symbols = read_symbols(in.file);
  EXPECT_STREQ(symbols[1]->name, "_binary_empty_end");
  EXPECT_EQ(symbols[1]->value, 0u);
  EXPECT_EQ(symbols[2]->value, 0u);
}

// A real object file, read through the named binary target, comes back as one section holding the
// file's exact bytes, not parsed as an object.
TEST(Binary, NamedTargetReadsAHostElfFile) {
  std::string path = ektest::fixture("chain.o");
  std::ifstream stream(path, std::ios::binary);
  ASSERT_TRUE(stream);
  std::stringstream whole;
  whole << stream.rdbuf();
  quib* f = quib_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  ASSERT_EQ(f->section_count, 1u);
  quib_section* s = f->first_section;
  EXPECT_EQ(s->size, whole.str().size());
  std::string bytes(s->size, '\0');
  ASSERT_TRUE(quib_section_get_contents(f, s, bytes.data(), 0, s->size));
  EXPECT_EQ(bytes, whole.str());
  EXPECT_TRUE(quib_close_without_writing(f));
}

// Sections are added highest first, so the layout follows addresses, not insertion order. Low at
// 0x40001000 is offset 0, and high at 0x40002000 is 0x1000 - 0x40001000 = 0x1000, so the image is
// 0x1000 + 4 = 0x1004 bytes with the gap zero-filled.
TEST(Binary, OutputStartsAtTheLowestLoadAddress) {
  memory_output out("binary");
  quib_section* high = out.add(".high", 0x40002000, 4);
  quib_section* low = out.add(".low", 0x40001000, 0x10);
  ASSERT_TRUE(out.write(low, "0123456789abcdef"));
  ASSERT_TRUE(out.write(high, "WXYZ"));
  EXPECT_EQ(low->filepos, 0);
  EXPECT_EQ(high->filepos, 0x1000);
  EXPECT_TRUE(out.close_contents());
  std::string image = out.text();
  ASSERT_EQ(image.size(), 0x1004u);
  EXPECT_EQ(image.substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(image.substr(16, 0x1000 - 16), std::string(0x1000 - 16, '\0'));
  EXPECT_EQ(image.substr(0x1000), "WXYZ");
}

// .data at 0x2000 is the lowest loaded section and so sets offset 0. The others get address minus
// 0x2000 even though they are never written: .bss 0x1000 gives -0x1000, and .comment at 0 gives
// -0x2000.
TEST(Binary, SectionsThatDoNotLoadAreNotWritten) {
  quibtest::capture_messages capture;
  memory_output out("binary");
  quib_section* data = out.add(".data", 0x2000, 2);
  // Alloc without contents below the image: a negative position, no warning.
  quib_section* bss = out.add(".bss", 0x1000, 0x100, QUIB_SEC_ALLOC);
  quib_section* comment = out.add(".comment", 0, 3, QUIB_SEC_HAS_CONTENTS);
  quib_section* overlay =
      out.add(".overlay", 0x3000, 1, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_NEVER_LOAD);
  ASSERT_TRUE(out.write(data, "ab"));
  EXPECT_EQ(bss->filepos, -0x1000);
  EXPECT_EQ(comment->filepos, -0x2000);
  // Writes to a section with no LOAD flag, or with NEVER_LOAD, still succeed but add nothing to
  // the image.
  EXPECT_TRUE(out.write(comment, "xyz"));
  EXPECT_TRUE(out.write(overlay, "!"));
  EXPECT_EQ(out.text(), "ab");
  EXPECT_TRUE(quibtest::captured_messages().empty());
}

// .far at 0x8000000000000000 minus base 0 is 2^63, which is negative as a signed file position.
// The warning is emitted during the layout that the first write to .low triggers, and the later
// write to .far then fails.
TEST(Binary, LoadedSectionAtANegativeOffsetIsReportedAndFails) {
  quibtest::capture_messages capture;
  memory_output out("binary");
  quib_section* low = out.add(".low", 0, 1);
  quib_section* far = out.add(".far", 0x8000000000000000u, 1);
  EXPECT_TRUE(out.write(low, "a"));
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "warning: writing section `.far' at huge (ie negative) file offset");
  EXPECT_LT(far->filepos, 0);
  EXPECT_FALSE(out.write(far, "b"));
  EXPECT_EQ(out.text(), "a");
  // Clears the error left by the failed write so later tests start from no error.
  quib_set_error(QUIB_ERR_NONE);
}

// high->filepos is preset to a marker so the test can see whether layout has run yet.
TEST(Binary, AnEmptyFirstWriteDoesNotSkipTheLayout) {
  memory_output out("binary");
  quib_section* low = out.add(".low", 0x100, 4);
  quib_section* high = out.add(".high", 0x108, 2);
  high->filepos = 0x77;
  EXPECT_TRUE(out.write(high, ""));
  EXPECT_TRUE(out.file->output_begun);
  EXPECT_EQ(high->filepos, 0x77);  // a count of 0 lays nothing out yet
  EXPECT_TRUE(out.write(high, "hi"));
  EXPECT_TRUE(out.write(low, "abcd"));
  // Layout ran on the first non-empty write: 0x108 - 0x100 = 8, so the image is "abcd", four zero
  // bytes, then "hi", 10 bytes.
  EXPECT_EQ(high->filepos, 8);
  EXPECT_EQ(out.text(), std::string("abcd\0\0\0\0hi", 10));
}

}  // namespace
