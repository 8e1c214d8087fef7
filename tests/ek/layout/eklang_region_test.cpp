// Memory regions from MEMORY and REGION_ALIAS scripts: lookup under every name,
// attributes and the region a section's flags choose, ORIGIN and LENGTH
// evaluation, the messages for bad declarations, and the usage report.
#include <gtest/gtest.h>

#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/section.h"
#include "tests/ek/lang_state.h"
#include "tests/ek/link_step.h"

namespace {

// Starts and finishes the global layout state around each test, so regions from one test never
// reach the next.
class Regions : public ::testing::Test {
 protected:
  void SetUp() override { ektest::lang_state_start(); }
  void TearDown() override { ektest::lang_state_finish(); }
  static void script(const std::string& text) { ektest::parse_script(text); }
  // Returns what parsing printed to stderr, so warnings can be checked without stopping the link.
  std::string script_capturing(const std::string& text) {
    testing::internal::CaptureStderr();
    script(text);
    return testing::internal::GetCapturedStderr();
  }
  // Returns the usage report that is printed to stdout.
  static std::string report() {
    testing::internal::CaptureStdout();
    lang_memory_usage_report();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Regions, ARegionIsFoundUnderItsNameAndEveryAlias) {
  script(
      "MEMORY { ram (rwx) : ORIGIN = 0x40000000, LENGTH = 4M }\n"
      "REGION_ALIAS(\"fast\", ram)\nREGION_ALIAS(\"data\", ram)\n"
      "SECTIONS { .a : { *(.a) } > fast .b : { *(.b) } > data AT> ram }");
  // With true, ORIGIN and LENGTH expressions are evaluated and stored.
  lang_eval_memory_regions(true);
  lang_memory_region* ram = lang_region_lookup("ram", false);
  EXPECT_EQ(lang_region_lookup("fast", false), ram);
  EXPECT_EQ(lang_region_lookup("data", false), ram);
  EXPECT_EQ(lang_find_or_make_output_section(".a", constraint_none, lang_find_only)->region, ram);
  // AT> sets the load region separately from the run region chosen through the other alias.
  EXPECT_EQ(lang_find_or_make_output_section(".b", constraint_none, lang_find_only)->load_region, ram);
  EXPECT_EQ(ram->origin, 0x40000000u);
  // current starts at origin, which is the basis for the usage report's used size.
  EXPECT_EQ(ram->current, 0x40000000u);
  EXPECT_EQ(ram->length, 0x400000u);
  EXPECT_EQ(ram->flags, uint32_t{QUIB_SEC_READONLY | QUIB_SEC_DATA | QUIB_SEC_CODE});
  // Aliases follow the region's own name, newest first.
  ASSERT_NE(ram->names.next, nullptr);
  EXPECT_STREQ(ram->names.next->name, "data");
  ASSERT_NE(ram->names.next->next, nullptr);
  EXPECT_STREQ(ram->names.next->next->name, "fast");
}

// Each EXPECT_EXIT runs in its own process, so one fatal alias does not stop the next case.
TEST_F(Regions, BadAliasesStopTheLink) {
  script("MEMORY { ram : ORIGIN = 0, LENGTH = 1K }");
  EXPECT_EXIT(ektest::link_step([&] { script("REGION_ALIAS(\"x\", \"*default*\")"); }), ::testing::ExitedWithCode(1),
              "error: alias for default memory region");
  EXPECT_EXIT(ektest::link_step([&] { script("REGION_ALIAS(\"*default*\", ram)"); }), ::testing::ExitedWithCode(1),
              "error: alias for default memory region");
  EXPECT_EXIT(ektest::link_step([&] { script("REGION_ALIAS(\"ram\", ram)"); }), ::testing::ExitedWithCode(1),
              "error: redefinition of memory region alias `ram'");
  EXPECT_EXIT(ektest::link_step([&] { script("REGION_ALIAS(\"x\", rom)"); }), ::testing::ExitedWithCode(1),
              "error: memory region `rom' for alias `x' does not exist");
  // q is not a valid attribute letter; the message shows the character and its code.
  EXPECT_EXIT(ektest::link_step([&] { script("MEMORY { bad (rq) : ORIGIN = 0, LENGTH = 1 }"); }),
              ::testing::ExitedWithCode(1), "invalid character q \\(113\\) in flags");
}

TEST_F(Regions, RedeclaredAndUndeclaredRegionsWarn) {
  std::string err = script_capturing(
      "MEMORY { ram : ORIGIN = 0x100, LENGTH = 0x100\n ram : ORIGIN = 0x200, LENGTH = 0x10 }\n"
      "SECTIONS { .a : { *(.a) } > nowhere }");
  // Messages carry the script name and the line where the declaration appeared.
  EXPECT_NE(err.find("test.ld:2: warning: redeclaration of memory region `ram'"), std::string::npos) << err;
  EXPECT_NE(err.find("test.ld:3: warning: memory region `nowhere' not declared"), std::string::npos) << err;
  // An undeclared region is made on first reference, with origin 0 and length UINT64_MAX.
  lang_memory_region* nowhere = lang_region_lookup("nowhere", false);
  EXPECT_EQ(nowhere->origin, 0u);
  EXPECT_EQ(nowhere->length, UINT64_MAX);
  EXPECT_EQ(lang_find_or_make_output_section(".a", constraint_none, lang_find_only)->region, nowhere);
  // The redeclaration's expressions replace the first ones.
  lang_eval_memory_regions(true);
  EXPECT_EQ(lang_region_lookup("ram", false)->origin, 0x200u);
  // A null name finds no region.
  EXPECT_EQ(lang_region_lookup(nullptr, false), nullptr);
}

TEST_F(Regions, BothALoadAddressAndALoadRegionFailTheLink) {
  std::string err =
      script_capturing("MEMORY { rom : ORIGIN = 0, LENGTH = 1K } SECTIONS { .a : AT(0x100) { *(.a) } AT> rom }");
  // An error, not a fatal stop: parsing goes on but the link is marked as failing.
  EXPECT_NE(err.find("test.ld:1: section has both a load address and a load region"), std::string::npos) << err;
  EXPECT_FALSE(ek_config().make_executable);
}

TEST_F(Regions, AnInvalidOriginOrLengthIsReportedAndTheOldValueKept) {
  // n's expressions rely on symbols that are never defined.
  script("MEMORY { m : ORIGIN = 0x1000, LENGTH = 0x100 n : ORIGIN = sym, LENGTH = other + 1 }");
  testing::internal::CaptureStderr();
  // With false, nothing is reported and nothing is stored, not even m's valid origin.
  lang_eval_memory_regions(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lang_region_lookup("m", false)->origin, 0u);  // not stored
  testing::internal::CaptureStderr();
  lang_eval_memory_regions(true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid origin for memory region n\n"), std::string::npos) << err;
  EXPECT_NE(err.find("invalid length for memory region n\n"), std::string::npos) << err;
  lang_memory_region* n = lang_region_lookup("n", false);
  // The failed expressions leave n with the values it held before evaluation.
  EXPECT_EQ(n->origin, 0u);
  EXPECT_EQ(n->length, UINT64_MAX);
  EXPECT_EQ(lang_region_lookup("m", false)->origin, 0x1000u);
}

struct flags_row {
  const char* what;
  uint32_t section_flags;
  const char* region;
};

TEST_F(Regions, SectionFlagsChooseTheFirstMatchingRegion) {
  script(
      "MEMORY { text (rx!w) : ORIGIN = 0x1000, LENGTH = 0x1000\n"
      "         ram (w) : ORIGIN = 0x2000, LENGTH = 0x1000\n"
      "         any (a) : ORIGIN = 0x3000, LENGTH = 0x1000 }");
  lang_memory_region* text = lang_region_lookup("text", false);
  // r and x set READONLY and CODE, and !w puts DATA in not_flags, so a section with DATA is
  // refused by text.
  EXPECT_EQ(text->flags, uint32_t{QUIB_SEC_READONLY | QUIB_SEC_CODE});
  EXPECT_EQ(text->not_flags, uint32_t{QUIB_SEC_DATA});
  // Regions are tried in declaration order and the first whose flags fit wins. Anything with DATA
  // falls past text to ram, and an unallocated section gets the default region.
  const flags_row rows[] = {
      {"code", QUIB_SEC_ALLOC | QUIB_SEC_CODE | QUIB_SEC_READONLY, "text"},
      {"read-only data", QUIB_SEC_ALLOC | QUIB_SEC_READONLY | QUIB_SEC_DATA, "ram"},
      {"writable counts as data", QUIB_SEC_ALLOC, "ram"},
      {"writable code is kept out of text", QUIB_SEC_ALLOC | QUIB_SEC_CODE | QUIB_SEC_DATA, "ram"},
      {"unallocated", QUIB_SEC_HAS_CONTENTS, "*default*"},
  };
  quib_section s{};
  for (const flags_row& row : rows) {
    s.flags = row.section_flags;
    EXPECT_STREQ(lang_region_by_flags(&s)->names.name, row.region) << row.what;
  }
}

TEST_F(Regions, TheUsageReportLeavesOutTheLastRegion) {
  script(
      "MEMORY { big : ORIGIN = 0, LENGTH = 0x100000000\n"
      "         odd : ORIGIN = 0x1000, LENGTH = 0x600\n"
      "         two : ORIGIN = 0x2000, LENGTH = 0x800\n"
      "         meg : ORIGIN = 0x3000, LENGTH = 3M\n"
      "         none : ORIGIN = 0x4000, LENGTH = 0 }\n"
      "SECTIONS { .a : { *(.a) } }");
  lang_eval_memory_regions(true);
  // Used is current minus origin. big: 0x40000000 of 0x100000000, so 1 GB of 4 GB, 25.00%. odd:
  // 0x1300 - 0x1000 = 0x300 = 768 B of 1536 B, 50.00%.
  lang_region_lookup("big", false)->current = 0x40000000;
  lang_region_lookup("odd", false)->current = 0x1300;
  // none has length 0, so its line prints 16 B used and no percentage.
  lang_region_lookup("none", false)->current = 0x4010;
  EXPECT_EQ(report(),
            "Memory region         Used Size  Region Size  %age Used\n"
            "             big:          1 GB         4 GB     25.00%\n"
            "             odd:         768 B       1536 B     50.00%\n"
            "             two:           0 B         2 KB      0.00%\n"
            "             meg:           0 B         3 MB      0.00%\n"
            "            none:          16 B          0 B\n");
}

TEST_F(Regions, WithoutADefaultRegionTheLastDeclaredOneIsLeftOut) {
  script(
      "MEMORY { rom : ORIGIN = 0, LENGTH = 1K ram : ORIGIN = 0x1000, LENGTH = 1K }\n"
      "SECTIONS { .a : { *(.a) } > rom .b : { *(.b) } > ram }");
  lang_eval_memory_regions(true);
  // Only rom is listed; ram, the last region in the list, is left out.
  EXPECT_EQ(report(),
            "Memory region         Used Size  Region Size  %age Used\n"
            "             rom:           0 B         1 KB      0.00%\n");
  // With both the head and the tail cleared, only the header line remains.
  lang_layout().memory_region_list = nullptr;  // the regions forgotten
  lang_layout().region_list_tail = nullptr;
  EXPECT_EQ(report(), "Memory region         Used Size  Region Size  %age Used\n");
}

}  // namespace
