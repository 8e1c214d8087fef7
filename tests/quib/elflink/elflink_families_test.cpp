// The walk over the linker-made section families: a family runs its finishing
// and writing operations only when it is present in the link.
#include <gtest/gtest.h>

#include "quib/elflink/elflink-families.h"
#include "tests/quib/elflink_output_fixture.h"

namespace {

using ElfFamilies = elflinktest::elf_output_fixture;

struct calls {
  int finished = 0;
  int written = 0;
};
calls present_calls, absent_calls;

bool finish_present(elf_family_pass*) { return ++present_calls.finished, true; }
bool write_present(elf_family_pass*) { return ++present_calls.written, true; }
bool finish_absent(elf_family_pass*) { return ++absent_calls.finished, true; }
bool write_absent(elf_family_pass*) { return ++absent_calls.written, true; }
bool always(const elf_link_table*) { return true; }
bool never(const elf_link_table*) { return false; }

constinit const elf_section_family present_family = {
    .name = "present", .finish = finish_present, .write = write_present, .present = always};
constinit const elf_section_family absent_family = {
    .name = "absent", .finish = finish_absent, .write = write_absent, .present = never};
// No present operation: the family is in every link.
constinit const elf_section_family unconditional_family = {
    .name = "unconditional", .finish = finish_present, .write = write_present};

TEST_F(ElfFamilies, AFamilyNotPresentIsNeitherFinishedNorWritten) {
  present_calls = {};
  absent_calls = {};
  const elf_section_family* const families[] = {&absent_family, &present_family, &unconditional_family};
  table->families = families;
  table->family_count = 3;
  ASSERT_TRUE(elf_link_finish_families(output, &link, table));
  EXPECT_EQ(absent_calls.finished, 0);
  EXPECT_EQ(absent_calls.written, 0);
  EXPECT_EQ(present_calls.finished, 2);
  EXPECT_EQ(present_calls.written, 2);
}

}  // namespace
