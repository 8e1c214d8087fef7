// Locale-independent character classes, case mapping and hex-digit values.
// Index every table with the byte value taken as unsigned; bytes 128-255
// carry no class, map to themselves and are not hex digits.
#pragma once
#include <array>
#include <cstdint>

enum : uint16_t {
  CC_BLANK = 0x1,
  CC_CNTRL = 0x2,
  CC_DIGIT = 0x4,
  CC_LOWER = 0x8,
  CC_PRINT = 0x10,
  CC_PUNCT = 0x20,
  CC_SPACE = 0x40,
  CC_UPPER = 0x80,
  CC_XDIGIT = 0x100,
  CC_IDSTART = 0x200,
  CC_VSPACE = 0x400,
  CC_NVSPACE = 0x800,
};

constexpr uint16_t CC_ALPHA_MASK = CC_LOWER | CC_UPPER;
constexpr uint16_t CC_ALNUM_MASK = CC_LOWER | CC_UPPER | CC_DIGIT;
constexpr uint16_t CC_LOWER_DIGIT_MASK = CC_LOWER | CC_DIGIT;

extern const std::array<uint16_t, 256> char_class_table;
extern const std::array<unsigned char, 256> to_lower_table;
extern const std::array<unsigned char, 256> to_upper_table;
// 99 marks a byte that is not a hex digit.
extern const std::array<unsigned char, 256> hex_value_table;
constexpr unsigned char HEX_NOT_A_DIGIT = 99;

// The tables are constant; the hex text formats call this before decoding.
inline void hex_table_init() {}

inline bool cc_test(unsigned char c, uint16_t mask) { return (char_class_table[c] & mask) != 0; }
inline bool cc_is_alpha(char c) { return cc_test(static_cast<unsigned char>(c), CC_ALPHA_MASK); }
inline bool cc_is_alnum(char c) { return cc_test(static_cast<unsigned char>(c), CC_ALNUM_MASK); }
inline bool cc_is_digit(char c) { return cc_test(static_cast<unsigned char>(c), CC_DIGIT); }
inline bool cc_is_space(char c) { return cc_test(static_cast<unsigned char>(c), CC_SPACE); }
inline bool cc_is_blank(char c) { return cc_test(static_cast<unsigned char>(c), CC_BLANK); }
inline bool cc_is_print(char c) { return cc_test(static_cast<unsigned char>(c), CC_PRINT); }
inline bool cc_is_lower(char c) { return cc_test(static_cast<unsigned char>(c), CC_LOWER); }
inline bool cc_is_upper(char c) { return cc_test(static_cast<unsigned char>(c), CC_UPPER); }
inline bool cc_is_xdigit(char c) { return cc_test(static_cast<unsigned char>(c), CC_XDIGIT); }
inline bool cc_is_idstart(char c) { return cc_test(static_cast<unsigned char>(c), CC_IDSTART); }
inline char cc_to_lower(char c) { return static_cast<char>(to_lower_table[static_cast<unsigned char>(c)]); }
inline char cc_to_upper(char c) { return static_cast<char>(to_upper_table[static_cast<unsigned char>(c)]); }
inline unsigned cc_hex_value(char c) { return hex_value_table[static_cast<unsigned char>(c)]; }

// Whether the string s begins with prefix: compared in line, stopping at the
// first difference (s's terminating null is one), so the name tests made for
// every input section are no library call.
inline bool str_starts_with(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++)
    if (*s != *prefix) return false;
  return true;
}
