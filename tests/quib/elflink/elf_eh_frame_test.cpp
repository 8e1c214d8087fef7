// The .eh_frame readers' LEB128 fields: a value that the section's end cuts
// off fails and leaves the cursor in place, so that a damaged CIE or FDE is
// refused instead of read as a short value.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quib/elflink/elf-eh-frame.h"

namespace {

TEST(ElfEhFrameLeb128, WholeValuesAreReadAndCutOffOnesFailWithoutMoving) {
  struct {
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t unsigned_value;
    int64_t signed_value;
    size_t taken;
  } cases[] = {
      {{0x02}, true, 2, 2, 1},
      {{0x7f}, true, 0x7f, -1, 1},
      {{0x80, 0x01, 0x55}, true, 128, 128, 2},
      {{0xc0, 0xbb, 0x78}, true, 0x1e1dc0, -123456, 3},
      // More than 64 bits of groups: the excess is ignored.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, true, ~0ull, -1, 11},
      {{}, false, 0, 0, 0},
      {{0x80}, false, 0, 0, 0},
      {{0xff, 0xff}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const uint8_t* begin = c.bytes.data();
    const uint8_t* end = begin + c.bytes.size();
    const uint8_t* cursor = begin;
    uint64_t u = 77;
    EXPECT_EQ(elf_eh_read_uleb(&cursor, end, &u), c.ok);
    EXPECT_EQ(static_cast<size_t>(cursor - begin), c.taken);
    EXPECT_EQ(u, c.ok ? c.unsigned_value : 77u);
    cursor = begin;
    int64_t s = 77;
    EXPECT_EQ(elf_eh_read_sleb(&cursor, end, &s), c.ok);
    EXPECT_EQ(static_cast<size_t>(cursor - begin), c.taken);
    EXPECT_EQ(s, c.ok ? c.signed_value : 77);
  }
}

}  // namespace
