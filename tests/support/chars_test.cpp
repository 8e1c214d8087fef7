// The character tables against the C library's "C" locale classification,
// plus the entries whose values are fixed.
#include <gtest/gtest.h>

#include "support/chars.h"

#include <cctype>

// Each ASCII code is compared bit by bit with the cctype function of the same class; CC_IDSTART
// must equal letters plus underscore.
TEST(CharTables, AgreeWithTheCLocaleForAscii) {
  for (int c = 0; c < 128; ++c) {
    uint16_t f = char_class_table[c];
    EXPECT_EQ((f & CC_DIGIT) != 0, isdigit(c) != 0) << c;
    EXPECT_EQ((f & CC_LOWER) != 0, islower(c) != 0) << c;
    EXPECT_EQ((f & CC_UPPER) != 0, isupper(c) != 0) << c;
    EXPECT_EQ((f & CC_SPACE) != 0, isspace(c) != 0) << c;
    EXPECT_EQ((f & CC_BLANK) != 0, isblank(c) != 0) << c;
    EXPECT_EQ((f & CC_PRINT) != 0, isprint(c) != 0) << c;
    EXPECT_EQ((f & CC_PUNCT) != 0, ispunct(c) != 0) << c;
    EXPECT_EQ((f & CC_CNTRL) != 0, iscntrl(c) != 0) << c;
    EXPECT_EQ((f & CC_XDIGIT) != 0, isxdigit(c) != 0) << c;
    EXPECT_EQ((f & CC_IDSTART) != 0, isalpha(c) || c == '_') << c;
    EXPECT_EQ(to_lower_table[c], tolower(c)) << c;
    EXPECT_EQ(to_upper_table[c], toupper(c)) << c;
  }
}

// Whole table words are compared, so a change to the bit layout shows here and not only a change
// of class.
TEST(CharTables, FixedEntries) {
  EXPECT_EQ(char_class_table['\t'], 0x843);
  EXPECT_EQ(char_class_table[' '], 0x851);
  EXPECT_EQ(char_class_table['_'], 0x230);
  EXPECT_EQ(char_class_table['a'], 0x318);
  EXPECT_EQ(char_class_table[0], 0x802);
  // Underscore may start an identifier but is no letter, a digit may not start one, and NUL is not
  // space.
  EXPECT_FALSE(cc_is_alpha('_'));
  EXPECT_FALSE(cc_is_idstart('7'));
  EXPECT_FALSE(cc_is_space('\0'));
  EXPECT_TRUE(char_class_table['\n'] & CC_VSPACE);
  EXPECT_FALSE(char_class_table['\n'] & CC_NVSPACE);
}

TEST(CharTables, HighBytesAndHexDigits) {
  // Bytes above 127 have no class and map to themselves; 99 in the hex table marks a byte that is
  // no hex digit.
  for (int c = 128; c < 256; ++c) {
    EXPECT_EQ(char_class_table[c], 0) << c;
    EXPECT_EQ(to_lower_table[c], c);
    EXPECT_EQ(to_upper_table[c], c);
    EXPECT_EQ(hex_value_table[c], 99);
  }
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex_value_table[static_cast<unsigned char>(digits[i])], i);
    // The upper-case form of each digit gives the same value, so A to F match a to f.
    EXPECT_EQ(hex_value_table[to_upper_table[static_cast<unsigned char>(digits[i])]], i);
  }
  EXPECT_EQ(hex_value_table['G'], 99);
  EXPECT_EQ(hex_value_table['g'], 99);
}
