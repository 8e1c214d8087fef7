// The character tables, computed at compile time from the class rules so that
// each entry is exactly the union of the flags whose rule it meets.
#include "support/chars.h"

#include <array>

namespace {

// Flags for one byte value, as the union of every rule it meets: tab gets CC_BLANK, CC_CNTRL,
// CC_SPACE and CC_NVSPACE, so 0x1+0x2+0x40+0x800 = 0x843.
constexpr uint16_t classify(int c) {
  uint16_t f = 0;
  if (c == 9 || c == 32) f |= CC_BLANK;
  if (c <= 31 || c == 127) f |= CC_CNTRL;
  if (c >= '0' && c <= '9') f |= CC_DIGIT | CC_XDIGIT;
  if (c >= 'a' && c <= 'z') f |= CC_LOWER | CC_IDSTART;
  if (c >= 'A' && c <= 'Z') f |= CC_UPPER | CC_IDSTART;
  if (c >= 32 && c <= 126) f |= CC_PRINT;
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) f |= CC_PUNCT;
  if ((c >= 9 && c <= 13) || c == 32) f |= CC_SPACE;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) f |= CC_XDIGIT;
  if (c == '_') f |= CC_IDSTART;
  if (c == 10 || c == 13) f |= CC_VSPACE;
  if (c == 0 || c == 9 || c == 11 || c == 12 || c == 32) f |= CC_NVSPACE;
  // Bytes from 128 up get no flags, whatever the tests above gave.
  return c < 128 ? f : 0;
}

template <typename T, typename F>
constexpr std::array<T, 256> make_table(F f) {
  std::array<T, 256> t{};
  // Runs at compile time, and each of the 256 results is narrowed to T.
  for (int c = 0; c < 256; ++c) t[c] = static_cast<T>(f(c));
  return t;
}

}  // namespace

constexpr std::array<uint16_t, 256> char_class_table = make_table<uint16_t>(classify);
constexpr std::array<unsigned char, 256> to_lower_table =
    make_table<unsigned char>([](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
constexpr std::array<unsigned char, 256> to_upper_table =
    make_table<unsigned char>([](int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
constexpr std::array<unsigned char, 256> hex_value_table = make_table<unsigned char>([](int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // This is HEX_NOT_A_DIGIT, and bytes 128-255 fall here too.
  return 99;
});

// Checks the rules against hand-summed entries: '_' is CC_PRINT, CC_PUNCT and CC_IDSTART, so
// 0x10+0x20+0x200 = 0x230, and NUL is CC_CNTRL and CC_NVSPACE, so 0x802.
static_assert(char_class_table[9] == 0x843 && char_class_table[32] == 0x851 && char_class_table['_'] == 0x230 &&
              char_class_table['a'] == 0x318 && char_class_table[0] == 0x802);
