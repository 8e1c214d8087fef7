// Sizing and address assignment over statement trees parsed from small scripts,
// with input sections placed by hand in the output sections of a fake ELF
// output: alignment and its warning, padding and its reuse between passes,
// regions with load regions and their overflow reports, the data-segment
// adjustments with and without relro, the relaxation driver, the section "."
// belongs to, data statements, non-contiguous regions and common allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/section_fakes.h"
#include "tests/ek/lang_state.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

// What the fake vector's relax and define_common slots were asked.
struct vector_log {
  // Counts every call to fake_relax across all passes and trips; start() resets it by assigning a
  // fresh vector_log, so each test begins at zero.
  int relax_calls = 0;
  // Decremented by fake_relax on each call that answers again, so with 2 the first two calls ask
  // for another trip and the third does not.
  int again_left = 0;  // answers "again" this many times
  // The link context's relax_trip at each call, in call order, so a test can see where the trip
  // counter restarts.
  std::vector<int32_t> trips;
  // The link context's relax_passes at each call, paired index by index with trips.
  std::vector<int32_t> pass_index;
  // Names of the common symbols in the order fake_define_common was asked to define them.
  std::vector<std::string> commons;
};
// One log shared by the fake callbacks and the tests; the function-local static keeps it alive for
// the whole run, and start() clears it for each test.
vector_log& vlog() {
  static vector_log l;
  return l;
}

// Stands in for the target's section relaxation: it logs the call and answers "again" while
// again_left is positive. It never changes a section's size and always returns true, so only the
// driver's looping and checking are exercised.
bool fake_relax(quib*, quib_section*, quib_link_context* link, bool* again) {
  vlog().relax_calls++;
  vlog().trips.push_back(link->relax_trip);
  vlog().pass_index.push_back(link->relax_passes);
  *again = vlog().again_left > 0;
  if (*again) vlog().again_left--;
  return true;
}

// Defines the common symbol as an absolute symbol of value 0 after logging its name. This lets the
// allocation order be read from the log and every symbol be checked as defined afterwards.
bool fake_define_common(quib*, quib_link_context*, quib_link_sym* entry) {
  vlog().commons.push_back(entry->string);
  entry->state = QUIB_LINK_DEFINED;
  entry->section = quib_abs_section;
  entry->value = 0;
  return true;
}

// Any flavour other than ELF gets the "fake-binary" name. Both are big-endian and have the two
// logging fakes put in place of their relax and define_common slots.
quib_target sizing_target(uint32_t flavour) {
  quib_target t =
      sectest::make_section_target(flavour == QUIB_FLAVOUR_ELF ? "fake-elf" : "fake-binary", flavour, QUIB_ENDIAN_BIG);
  t.relax_section = fake_relax;
  t.define_common = fake_define_common;
  return t;
}

// Function-local statics, so each target is built once and outlives every output file that start()
// creates on it.
const quib_target& elf_target() {
  static const quib_target t = sizing_target(QUIB_FLAVOUR_ELF);
  return t;
}
const quib_target& binary_target() {
  static const quib_target t = sizing_target(QUIB_FLAVOUR_SREC);
  return t;
}

// Flag sets handed to place(); bss carries only ALLOC, so its sections have neither contents nor a
// load image.
constexpr uint32_t code = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_CODE | QUIB_SEC_READONLY;
constexpr uint32_t data = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA;
constexpr uint32_t bss = QUIB_SEC_ALLOC;

// Builds a fresh statement tree and a fake ELF output for each test and places input sections by
// hand where a script's wildcards would have put them.
class Sizing : public ::testing::Test {
 protected:
  // Owned by the fixture: created with new in start() and deleted in finish(), so restart()
  // replaces it along with the link table built on it.
  sectest::test_file* out = nullptr;
  // A single input file for all placed sections; it uses the ELF target even after restart()
  // switches the output to another vector.
  sectest::test_file in{&elf_target()};
  // Numbers the placed sections so each gets its own name, such as ".data.1" and ".data.2".
  int32_t input_count = 0;

  void SetUp() override { start(&elf_target()); }
  void TearDown() override { finish(); }

  // Language state comes first, then a cleared log, then the output, which the link context and a
  // new link table point to. The page sizes 0x10000 and 0x1000 are the ones the DATA_SEGMENT_ALIGN
  // tests work from.
  void start(const quib_target* target) {
    ektest::lang_state_start();
    vlog() = vector_log{};
    out = new sectest::test_file(target, QUIB_DIR_WRITE);
    (*out)->name = "out";
    in->name = "in.o";
    ek_link_context().output = *out;
    ek_link_context().link_table = _quib_generic_link_table_create(*out);
    ek_link_context().max_page_size = 0x10000;
    ek_link_context().common_page_size = 0x1000;
  }
  // Undoes start() in reverse: the link table is freed while its output still exists, and the
  // context pointers are cleared before the output is deleted.
  void finish() {
    _quib_generic_link_table_free(*out);
    ek_link_context().link_table = nullptr;
    ek_link_context().output = nullptr;
    delete out;
    out = nullptr;
    ektest::lang_state_finish();
  }
  // Starts again with an output of another vector.
  void restart(const quib_target* target) {
    // Row-driven tests call this per row, so each row starts with an empty tree, log and link
    // table.
    finish();
    start(target);
  }

  static void script(const std::string& text) { ektest::parse_script(text); }

  // Only looks a statement up, never creates one, so it returns null for a name the script did not
  // give.
  static lang_output_section_statement* os_named(const char* name) {
    return lang_find_or_make_output_section(name, constraint_none, lang_find_only);
  }
  // The output section of a statement, made as the output-section code makes it.
  quib_section* osec(const char* name, uint32_t flags = 0) {
    lang_output_section_statement* os = os_named(name);
    EXPECT_NE(os, nullptr) << name;
    // The output section is created on first use only and made to point at itself as its own
    // output section. Flags are ORed in on every call and never cleared.
    if (!os->output_section) {
      os->output_section = quib_section_create_with_flags(*out, name, flags);
      os->output_section->output_section = os->output_section;
    }
    os->output_section->flags |= flags;
    return os->output_section;
  }
  // An input section of the given size and alignment placed in the output section,
  // inside its wild statement of that index when it has one.
  quib_section* place(const char* os_name, uint64_t size, uint32_t align_power = 0, uint32_t flags = data,
                      int wild_index = 0) {
    // Each call appends one input section after those already placed, so the order of place()
    // calls is the order of their output offsets.
    quib_section* o = osec(os_name, flags);
    lang_output_section_statement* os = os_named(os_name);
    std::string name = std::string(os_name) + "." + std::to_string(++input_count);
    quib_section* i = quib_section_add_with_flags(in, ektest::keep_word(name.c_str()), flags);
    i->size = size;
    i->align_power = align_power;
    i->output_section = o;
    // Raises the output section's alignment to the strictest input's. For example, inputs of power
    // 2 and power 4 leave .data at power 4, so it starts on 16 bytes.
    if (o->align_power < align_power) o->align_power = align_power;
    lang_statement_list* list = &os->children;
    // Counts only the direct children of the output section. With no wild statement of that index,
    // the input section goes straight into the output section's own list; index 1 picks the second
    // wildcard, as `*(.pad2)` after `*(.pad)`.
    int wilds = 0;
    for (lang_statement* s = os->children.head; s; s = s->next)
      if (s->kind == stmt_wild && wilds++ == wild_index) {
        list = &lang_record<lang_wild_statement>(s)->children;
        break;
      }
    auto* is = lang_new_statement<lang_input_section_statement>(stmt_input_section, list);
    is->section = i;
    return i;
  }

  // One sizing as the layout driver runs it before relaxation.
  void size(bool check_regions = true) {
    // Sizes are reset before each pass, so several calls in a row act like the driver's repeated
    // sizings rather than adding up.
    lang_reset_sizes();
    lang_size_pass(nullptr, check_regions);
  }
  // Returns the stderr of all the passes together, so a message that should appear once can be
  // counted over several passes.
  std::string size_capturing(int passes = 1) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < passes; ++i) size();
    return testing::internal::GetCapturedStderr();
  }

  quib_link_sym* sym(const char* name) {
    // Looks up without creating, so a symbol the script never set comes back null.
    return quib_link_table_lookup(ek_link_context().link_table, name, false, false, false);
  }
};

// Descends only into wild statements' children, which is where place() puts input sections;
// statements in other nested lists are not counted.
int count_kind(lang_statement* first, int32_t kind) {
  int n = 0;
  for (lang_statement* s = first; s; s = s->next) {
    if (s->kind == kind) ++n;
    if (s->kind == stmt_wild) n += count_kind(lang_record<lang_wild_statement>(s)->children.head, kind);
  }
  return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves forward one character after each hit, so overlapping matches are all counted.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Sizing, SectionsFollowEachOtherAlignedAndTheMoveIsReportedOnRequest) {
  // .text is fixed at 0x1000 and holds 1 byte. .data follows at dot 0x1001 aligned to 16, so
  // 0x1010. Its inputs sit at offsets 0 and 0x10 (4 bytes, then 16-byte alignment) and end at
  // 0x18. .bss aligned to 8 starts at 0x1010 + 0x18 = 0x1028.
  script("SECTIONS { .text 0x1000 : { *(.text) } .data : { *(.data) } .bss : { *(.bss) } }");
  quib_section* t = place(".text", 1, 0, code);
  quib_section* d1 = place(".data", 4, 2);
  quib_section* d2 = place(".data", 8, 4);
  place(".bss", 0x20, 3, bss);
  // With this option the alignment move from 0x1001 to 0x1010 (15) is reported. .bss starts where
  // dot already was, so it adds no second message.
  ek_config().warn_section_align = true;
  std::string err = size_capturing();
  quib_section* text = osec(".text");
  quib_section* dat = osec(".data");
  quib_section* b = osec(".bss");
  EXPECT_EQ(text->vma, 0x1000u);
  EXPECT_EQ(text->size, 1u);
  EXPECT_EQ(t->output_offset, 0u);
  // .data takes the strictest input alignment (16): 0x1001 becomes 0x1010.
  EXPECT_EQ(dat->vma, 0x1010u);
  EXPECT_EQ(dat->lma, 0x1010u);
  EXPECT_EQ(d1->output_offset, 0u);
  EXPECT_EQ(d2->output_offset, 0x10u);
  EXPECT_EQ(dat->size, 0x18u);
  EXPECT_EQ(b->vma, 0x1028u);
  EXPECT_EQ(b->size, 0x20u);
  EXPECT_TRUE(os_named(".data")->address_processed);
  EXPECT_TRUE(os_named(".data")->load_address_processed);
  EXPECT_EQ(occurrences(err, "warning: start of section .data changed by 15\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "start of section"), 1u) << err;

  // A later pass with the same layout says nothing; without the option the first says nothing either.
  EXPECT_EQ(size_capturing(), "");
  restart(&elf_target());
  script("SECTIONS { .text 0x1000 : { *(.text) } .data : { *(.data) } }");
  place(".text", 1, 0, code);
  place(".data", 4, 4);
  // The same 15-byte move from input alignment alone, without the option, stays silent.
  EXPECT_EQ(size_capturing(), "");
  EXPECT_EQ(osec(".data")->vma, 0x1010u);
}

TEST_F(Sizing, AnAddressExpressionAndAlignSetTheStartAndWarnWithoutTheOption) {
  // .a: the address 0x2001 is aligned up to 0x2100, a move of 255, and ends at 0x2110. .b:
  // ALIGN(0x40) of 0x2110 gives 0x2140. .c has no address, so it takes the dot set to 0x8000
  // before it.
  script("SECTIONS { .a 0x2001 : ALIGN(0x100) { *(.a) } .b ALIGN(0x40) : { *(.b) } . = 0x8000; .c : { *(.c) } }");
  place(".a", 0x10);
  place(".b", 0x10);
  place(".c", 0x10);
  std::string err = size_capturing();
  EXPECT_EQ(osec(".a")->vma, 0x2100u);
  EXPECT_EQ(osec(".b")->vma, 0x2140u);
  // Dot set outside sections moves the default region, which a section without address follows.
  EXPECT_EQ(osec(".c")->vma, 0x8000u);
  // An explicit ALIGN that moves a given address is reported even though warn_section_align is
  // off.
  EXPECT_NE(err.find("start of section .a changed by 255"), std::string::npos) << err;
}

TEST_F(Sizing, AssignmentsThatMoveDotBecomeOnePaddingStatementKeptAcrossPasses) {
  // .pad starts with 1 byte at offset 0; `. += 0x100` adds padding from offset 1 to 0x101. The
  // 8-aligned .pad2 input then goes to 0x108, and the 4 bytes end the section at 0x10c.
  script("SECTIONS { .pad 0x1000 : { *(.pad) . += 0x100; *(.pad2) } =0x11223344 }");
  place(".pad", 1);
  quib_section* later = place(".pad", 4, 3, data, 1);
  // Three passes show that the padding statements are reused, not added again: the count stays at
  // two.
  for (int pass = 0; pass < 3; ++pass) size();
  lang_output_section_statement* os = os_named(".pad");
  quib_section* o = osec(".pad");
  // The alignment of .pad2 pads too: 0x1101 to 0x1108.
  EXPECT_EQ(count_kind(os->children.head, stmt_padding), 2);
  EXPECT_EQ(later->output_offset, 0x108u);
  EXPECT_EQ(o->size, 0x10cu);
  // Keeps the last assignment in the list; the padding it made must be the very next statement.
  lang_statement* assignment = nullptr;
  for (lang_statement* s = os->children.head; s; s = s->next)
    if (s->kind == stmt_assignment) assignment = s;
  ASSERT_NE(assignment, nullptr);
  ASSERT_NE(assignment->next, nullptr);
  ASSERT_EQ(assignment->next->kind, stmt_padding);
  auto* pad = lang_record<lang_padding_statement>(assignment->next);
  EXPECT_EQ(pad->size, 0x100u);
  EXPECT_EQ(pad->output_offset, 1u);
  EXPECT_EQ(pad->output_section, o);
  // The padding takes the section's fill from `=0x11223344`, a 4-byte pattern.
  EXPECT_EQ(pad->fill, os->fill);
  ASSERT_NE(pad->fill, nullptr);
  EXPECT_EQ(pad->fill->size, 4u);
}

// One case for the allocation check: the script type keyword, whether the output is ELF, and
// whether ALLOC is expected after sizing.
struct alloc_row {
  const char* type;  // the output section type in the script
  bool elf;
  bool allocated;
};

TEST_F(Sizing, MovingDotMakesASectionAllocatedUnlessItsTypeKeepsItOut) {
  const alloc_row rows[] = {
      {"", true, true},
      {"(NOLOAD)", true, true},
      {"(NOLOAD)", false, true},
      {"(INFO)", true, false},
  };
  // Each row runs on a fresh output of its own vector, since the outcome depends on both the type
  // and the flavour.
  for (const alloc_row& row : rows) {
    restart(row.elf ? &elf_target() : &binary_target());
    script(std::string("SECTIONS { .x 0x100 ") + row.type + " : { . += 0x10; } }");
    // Created with no flags, so any ALLOC seen afterwards was set by the sizing.
    osec(".x", 0);
    size();
    EXPECT_EQ((osec(".x")->flags & QUIB_SEC_ALLOC) != 0, row.allocated) << row.type << " elf " << row.elf;
    // The size comes from the dot move alone, whatever the type.
    EXPECT_EQ(osec(".x")->size, 0x10u) << row.type;
  }
}

TEST_F(Sizing, RegionsPlaceRunAndLoadAddresses) {
  script(
      "MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000\n"
      "         ram (w!x) : ORIGIN = 0x20000, LENGTH = 0x1000 }\n"
      "SECTIONS { .text : { *(.text) } > rom\n"
      "           .data : { *(.data) } > ram AT> rom\n"
      "           .more : { *(.more) } > ram AT> rom\n"
      "           .bss : { *(.bss) } > ram }");
  // Region origins and lengths must be evaluated before sizing, which places sections from each
  // region's current address.
  lang_eval_memory_regions(true);
  // The 0x102 bytes of .text leave rom's dot unaligned at 0x10102. That is what shows that the
  // load address of .data is not rounded up to its 8-byte alignment.
  place(".text", 0x102, 0, code);
  place(".data", 0x20, 3);
  place(".more", 0x10, 2);
  place(".bss", 0x40, 3, bss);
  EXPECT_EQ(size_capturing(), "");
  quib_section* text = osec(".text");
  quib_section* dat = osec(".data");
  quib_section* more = osec(".more");
  quib_section* b = osec(".bss");
  EXPECT_EQ(text->vma, 0x10000u);
  EXPECT_EQ(dat->vma, 0x20000u);
  // After .text in rom; a load region other than the run region aligns only by ALIGN.
  EXPECT_EQ(dat->lma, 0x10102u);
  // .more runs at 0x20000 + 0x20 (already 4-aligned) and loads at 0x10102 + 0x20 = 0x10122.
  EXPECT_EQ(more->vma, 0x20020u);
  EXPECT_EQ(more->lma, 0x10122u);
  // .bss, 8-aligned, follows .more's end 0x20030 in ram.
  EXPECT_EQ(b->vma, 0x20030u);
  // A section without a load region follows the last one of its run region.
  EXPECT_EQ(b->lma, 0x20030u);
  lang_memory_region* rom = lang_region_lookup("rom", false);
  lang_memory_region* ram = lang_region_lookup("ram", false);
  // rom ends after .more's load image, 0x10122 + 0x10; ram ends after .bss, 0x20030 + 0x40.
  EXPECT_EQ(rom->current, 0x10132u);
  EXPECT_EQ(ram->current, 0x20070u);
}

TEST_F(Sizing, ASectionWithoutAddressChoosesItsRegionByFlags) {
  // ram is declared first, so the choice below cannot come from declaration order: read-only code
  // matches rx rom, and writable data matches w!x ram.
  script(
      "MEMORY { ram (w!x) : ORIGIN = 0x20000, LENGTH = 0x1000\n"
      "         rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000 }\n"
      "SECTIONS { .text : { *(.text) } .data : { *(.data) } }");
  lang_eval_memory_regions(true);
  place(".text", 0x10, 0, code);
  place(".data", 0x10, 0);
  size();
  EXPECT_EQ(osec(".text")->vma, 0x10000u);
  EXPECT_EQ(osec(".data")->vma, 0x20000u);
}

TEST_F(Sizing, OverflowIsReportedOncePerRegionAndAnAddressOutsideItsRegionOnce) {
  script(
      "MEMORY { small (rwx) : ORIGIN = 0x1000, LENGTH = 0x20 }\n"
      "SECTIONS { .a : { *(.a) } > small .b : { *(.b) } > small .c : { *(.c) } > small\n"
      "           .far 0x9000 : { *(.far) } > small }");
  lang_eval_memory_regions(true);
  place(".a", 0x18);
  place(".b", 0x10);
  place(".c", 0x10);
  place(".far", 0x4);
  // Three passes, yet each message appears once: the region's had_full_message flag holds back
  // later overflow reports.
  std::string err = size_capturing(3);
  EXPECT_EQ(occurrences(err, "section `.b' will not fit in region `small'"), 1u) << err;
  EXPECT_EQ(occurrences(err, "will not fit"), 1u) << err;
  EXPECT_EQ(occurrences(err, "address 0x9004 of out section `.far' is not within region `small'"), 1u) << err;
  EXPECT_TRUE(lang_region_lookup("small", false)->had_full_message);
  // An overflow also clears make_executable.
  EXPECT_FALSE(ek_config().make_executable);
  // Without region checks nothing is said.
  restart(&elf_target());
  script("MEMORY { small (rwx) : ORIGIN = 0x1000, LENGTH = 0x20 } SECTIONS { .a : { *(.a) } > small }");
  lang_eval_memory_regions(true);
  place(".a", 0x40);
  testing::internal::CaptureStderr();
  lang_reset_sizes();
  // Called directly with check_regions false: 0x40 bytes in a 0x20 region then gives no output.
  lang_size_pass(nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Sizing, ARegionEndingAtTheTopOfTheAddressSpaceIsFull) {
  // Origin plus length wraps to 0, so filling the region exactly leaves current at 0 with no
  // overflow report.
  script("MEMORY { top (rwx) : ORIGIN = 0xfffffffffffff000, LENGTH = 0x1000 } SECTIONS { .a : { *(.a) } > top }");
  lang_eval_memory_regions(true);
  place(".a", 0x1000);
  EXPECT_EQ(size_capturing(), "");
  EXPECT_EQ(lang_region_lookup("top", false)->current, 0u);
}

TEST_F(Sizing, LoadableSectionsOutsideDeclaredRegionsAreNamedInTheFirstPass) {
  script("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x100 } SECTIONS { .a : { *(.a) } > rom .d : { *(.d) } }");
  lang_eval_memory_regions(true);
  place(".a", 0x10, 0, code);
  place(".d", 0x10, 0);
  // Two passes give one warning: the message is given only on the first sizing iteration.
  std::string err = size_capturing(2);
  EXPECT_EQ(occurrences(err, "warning: no memory region specified for loadable section `.d'\n"), 1u) << err;
  // With address checking on, the same case becomes an error that ends the link with status 1. The
  // iteration count goes back to 0 so this pass counts as the first again.
  ek_cmdline().check_section_addresses = 1;
  lang_layout().sizing_iteration = 0;
  EXPECT_EXIT(ektest::link_step([&] { size(); }), ::testing::ExitedWithCode(1),
              "error: no memory region specified for loadable section `.d'");
}

// The layout of DATA_SEGMENT_ALIGN scripts: text of the given size at 0x10000,
// then the data segment.
const char* const dataseg_script =
    "SECTIONS { .text 0x10000 : { *(.text) }\n"
    "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
    "  .relro : { *(.relro) }\n"
    "  . = DATA_SEGMENT_RELRO_END(0, .);\n"
    "  .data : { *(.data) }\n"
    "  . = DATA_SEGMENT_END(.); }";

TEST_F(Sizing, TheDataSegmentMovesWhenThatSavesAPage) {
  // .text ends at 0x11f00, and DATA_SEGMENT_ALIGN first puts the data segment 0x10000 higher, at
  // 0x21f00.
  script(dataseg_script);
  place(".text", 0x1f00, 0, code);
  place(".data", 0x200, 3);
  size();
  // First at 0x21f00, ending at 0x22100 in the next page; moved to 0x22000 it fits in one.
  EXPECT_EQ(osec(".data")->vma, 0x22000u);
  EXPECT_EQ(exp_state().dataseg.phase, dataseg_adjust);
  // When no page is saved it stays.
  restart(&elf_target());
  script(dataseg_script);
  place(".text", 0x1f00, 0, code);
  // 0x1080 bytes touch two 0x1000 pages from either 0x21f00 (to 0x22f80) or 0x22000 (to 0x23080),
  // so moving saves nothing.
  place(".data", 0x1080, 3);
  size();
  EXPECT_EQ(osec(".data")->vma, 0x21f00u);
  EXPECT_EQ(exp_state().dataseg.phase, dataseg_done);
}

TEST_F(Sizing, WithRelroTheRelroSegmentEndsOnAPageBoundary) {
  script(dataseg_script);
  // With relro on, the relro part is placed so it ends on a common page boundary: .relro (0x80
  // bytes) starts at 0x30000 - 0x80 = 0x2ff80, and .data starts at the boundary.
  ek_link_context().relro = 1;
  place(".text", 0x100, 0, code);
  place(".relro", 0x80, 3);
  place(".data", 0x40, 3);
  size();
  EXPECT_EQ(osec(".relro")->vma, 0x2ff80u);
  EXPECT_EQ(osec(".data")->vma, 0x30000u);
  EXPECT_EQ(ek_link_context().relro_start, 0x2ff80u);
  EXPECT_EQ(ek_link_context().relro_end, 0x30000u);
  ASSERT_NE(lang_layout().relro_start_statement, nullptr);
  ASSERT_NE(lang_layout().relro_end_statement, nullptr);
  bool found = false;
  // Looks for a relro section from the statement that started the relro segment; the 0x80-byte
  // .relro is found.
  lang_find_relro_sections(lang_node(lang_layout().relro_start_statement), &found);
  EXPECT_TRUE(found);

  // An empty relro section is no relro section.
  restart(&elf_target());
  script(dataseg_script);
  ek_link_context().relro = 1;
  place(".text", 0x100, 0, code);
  // A zero-size .relro leaves the search empty-handed.
  place(".relro", 0, 3);
  place(".data", 0x40, 3);
  size();
  found = false;
  lang_find_relro_sections(lang_node(lang_layout().relro_start_statement), &found);
  EXPECT_FALSE(found);
}

// One relaxation setup: output kind, relax mode, pass count, how many trips the fake target asks
// for, and what is expected.
struct relax_row {
  const char* what;
  uint8_t output_kind;
  int32_t relax_mode;
  int32_t passes;
  int again;           // how many times the target asks for another trip
  int expected_calls;  // relax calls over all trips (one input section)
  bool final_pass_checked;
};

TEST_F(Sizing, RelaxationRepeatsWhileTheTargetAsksThenSizesOnceMoreWithChecks) {
  const relax_row rows[] = {
      {"final link, target decides", QUIB_OUTPUT_EXECUTABLE, -1, 1, 2, 3, true},
      {"two passes", QUIB_OUTPUT_EXECUTABLE, 0, 2, 1, 3, true},
      {"--no-relax", QUIB_OUTPUT_EXECUTABLE, 2, 1, 0, 0, false},
      {"-r without --relax", QUIB_OUTPUT_RELOCATABLE, -1, 1, 0, 0, false},
      {"-r --relax", QUIB_OUTPUT_RELOCATABLE, 0, 1, 0, 1, true},
  };
  // Every row has one input section, so relax calls equal trips summed over passes. For example,
  // two passes with one "again" give two trips in the first pass and one in the second, three
  // calls in all.
  for (const relax_row& row : rows) {
    restart(&elf_target());
    script("MEMORY { m (rwx) : ORIGIN = 0, LENGTH = 0x10 } SECTIONS { .a : { *(.a) } > m }");
    lang_eval_memory_regions(true);
    // 0x20 bytes in a 0x10 region always overflow, so "will not fit" appears exactly when a
    // region-checked sizing runs.
    place(".a", 0x20);
    ek_link_context().output_kind = row.output_kind;
    ek_link_context().relax_mode = row.relax_mode;
    ek_link_context().relax_passes = row.passes;
    vlog().again_left = row.again;
    testing::internal::CaptureStderr();
    lang_relax_loop(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vlog().relax_calls, row.expected_calls) << row.what;
    // Only the final pass checks regions.
    EXPECT_EQ(occurrences(err, "will not fit"), row.final_pass_checked ? 1u : 0u) << row.what << err;
    if (row.expected_calls > 0) {
      // When relaxation ran, the pass count the context ends with is the configured one.
      EXPECT_EQ(ek_link_context().relax_passes, row.passes) << row.what;
    }
  }
  // The trip counter counts within a pass; the pass count is the index of the pass under way.
  restart(&elf_target());
  script("SECTIONS { .a : { *(.a) } }");
  place(".a", 4);
  ek_link_context().relax_passes = 2;
  // One "again" in the first of two passes gives trips 0 and 1 there, then trip 0 in pass 1.
  vlog().again_left = 1;
  lang_relax_loop(false);
  EXPECT_EQ(vlog().trips, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(vlog().pass_index, (std::vector<int32_t>{0, 0, 1}));
}

TEST_F(Sizing, DataStatementsSizeTheirSectionAndTakeTheirValuesWhenAssigned) {
  // Data sizes 1, 2, 4, 8 and 8 add to 23 at offsets 0, 1, 3, 7 and 15. here = 0x4000 + 23 =
  // 0x4017, which LONG(here) takes only once assignments are evaluated.
  script("SECTIONS { .tab 0x4000 : { BYTE(1) SHORT(2) LONG(here) QUAD(-1) SQUAD(5) here = .; } }");
  osec(".tab", data);
  size();
  EXPECT_EQ(osec(".tab")->size, 23u);
  // The final walk runs in the final phase with a new statement iteration number.
  exp_state().phase = phase_final;
  ++lang_layout().statement_iteration;
  lang_do_assignments(phase_final);
  std::vector<uint64_t> values;
  std::vector<uint64_t> offsets;
  for (lang_statement* s = os_named(".tab")->children.head; s; s = s->next)
    if (s->kind == stmt_data) {
      values.push_back(lang_record<lang_data_statement>(s)->value);
      offsets.push_back(lang_record<lang_data_statement>(s)->output_offset);
    }
  // QUAD(-1) is stored as all ones in 64 bits.
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 0x4017, UINT64_MAX, 5}));
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1, 3, 7, 15}));
  ASSERT_NE(sym("here"), nullptr);
  // The symbol's value is relative to .tab, so the section's address is added to get 0x4017.
  EXPECT_EQ(sym("here")->value + osec(".tab")->vma, 0x4017u);
}

TEST_F(Sizing, TheAssignmentWalkerNotesEndAndKeepsDotAsSized) {
  script(
      "SECTIONS { .text 0x1000 : { *(.text) } _end = .; .data : { *(.data) }\n"
      "  . = . + 0x30; after = .; }");
  place(".text", 0x10, 0, code);
  place(".data", 0x8, 0);
  size();
  bool found_end = false;
  exp_state().phase = phase_final;
  uint64_t dot = 0;
  // Walks the whole top-level list from the absolute section, with dot starting at 0.
  ASSERT_TRUE(
      lang_do_assignments_1(lang_layout().statement_list.head, lang_layout().abs_output_section, &dot, &found_end));
  EXPECT_TRUE(found_end);
  // Only sections after `_end` are marked after_end.
  EXPECT_FALSE(os_named(".text")->after_end);
  EXPECT_TRUE(os_named(".data")->after_end);
  EXPECT_EQ(dot, 0x1048u);
  ASSERT_NE(sym("after"), nullptr);
  EXPECT_EQ(sym("after")->value, 0x1048u);
}

// One case for the section a dot-based symbol lands in: the script, the symbol, the section name
// expected and the absolute address expected.
struct dot_row {
  const char* what;
  const char* script;
  const char* symbol;  // the assignment current when asking
  const char* expected;
  uint64_t address;  // the symbol's address stays what dot was
};

TEST_F(Sizing, TheSectionOfDotOutsideSections) {
  const dot_row rows[] = {
      {"after an allocated section", "SECTIONS { .text 0x1000 : { *(.text) } mark = .; .data : { *(.data) } }", "mark",
       ".text", 0x1010},
      {"after moving dot the next section",
       "SECTIONS { .text 0x1000 : { *(.text) } . = ALIGN(0x100); mark = .; .data : { *(.data) } }", "mark", ".data",
       0x1100},
      {"before any section", "SECTIONS { mark = .; .text 0x1000 : { *(.text) } .data : { *(.data) } }", "mark", ".text",
       0},
      {"after the last section",
       "SECTIONS { .text 0x1000 : { *(.text) } .data : { *(.data) } . = ALIGN(8); mark = .; }", "mark", ".data",
       0x1020},
  };
  // Each row runs on a fresh tree, since the symbol and its section would carry over.
  for (const dot_row& row : rows) {
    restart(&elf_target());
    script(row.script);
    place(".text", 0x10, 0, code);
    place(".data", 0x10, 0);
    size();
    // The final assignments give a symbol set from dot the section of dot, and
    // fixing script symbols moves it there.
    ++lang_layout().statement_iteration;
    lang_do_assignments(phase_final);
    exp_fix_script_symbols();
    quib_link_sym* h = sym(row.symbol);
    ASSERT_NE(h, nullptr) << row.what;
    quib_section* chosen = h->section;
    ASSERT_NE(chosen, nullptr) << row.what;
    EXPECT_STREQ(chosen->name, row.expected) << row.what;
    // Whatever section is chosen, the value is adjusted so the address stays where dot was.
    EXPECT_EQ(h->value + chosen->vma, row.address) << row.what;
  }
}

TEST_F(Sizing, NonContiguousRegionsMoveASectionThatDoesNotFitToTheNextStatement) {
  script(
      "MEMORY { r1 (rwx) : ORIGIN = 0x1000, LENGTH = 0x10\n"
      "         r2 (rwx) : ORIGIN = 0x2000, LENGTH = 0x100 }\n"
      "SECTIONS { .one : { *(.x) } > r1 .two : { *(.x) } > r2 }");
  lang_eval_memory_regions(true);
  // With non-contiguous regions, an input that does not fit its region goes on to the next
  // statement that lists it, with no overflow report.
  ek_link_context().non_contiguous_regions = 1;
  quib_section* a = place(".one", 0x8);
  // After a (8 bytes at 0x1000), b's 0x10 bytes would end at 0x1018, past r1's end 0x1010, so b
  // belongs to .two.
  quib_section* b = place(".one", 0x10);
  // The same sections are listed in .two as well, as the matcher does under the option.
  quib_section* two = osec(".two", data);
  // The head of .two's children is the wild statement from its script; the two inputs are appended
  // to it by hand.
  for (quib_section* s : {a, b}) {
    lang_statement_list* list = &lang_record<lang_wild_statement>(os_named(".two")->children.head)->children;
    auto* is = lang_new_statement<lang_input_section_statement>(stmt_input_section, list);
    is->section = s;
  }
  // Two passes and no output at all.
  EXPECT_EQ(size_capturing(2), "");
  EXPECT_EQ(a->output_section, osec(".one"));
  EXPECT_EQ(a->output_offset, 0u);
  EXPECT_EQ(b->output_section, two);
  EXPECT_EQ(b->output_offset, 0u);
  EXPECT_EQ(two->vma, 0x2000u);
  EXPECT_EQ(osec(".one")->size, 8u);
  EXPECT_EQ(two->size, 0x10u);
  // Each list keeps only the section it holds.
  EXPECT_EQ(count_kind(os_named(".one")->children.head, stmt_input_section), 1);
  EXPECT_EQ(count_kind(os_named(".two")->children.head, stmt_input_section), 1);
}

// A sort_common setting and the definition order it should give; an empty order means the order is
// not checked.
struct common_row {
  int32_t sort;
  std::vector<std::string> order;
};

TEST_F(Sizing, CommonsAreAllocatedInTheOrderSortCommonAsks) {
  const common_row rows[] = {
      {ek_sort_common_none, {}},
      {ek_sort_common_descending, {"c16", "c4", "c2", "c1"}},
      {ek_sort_common_ascending, {"c1", "c2", "c4", "c16"}},
  };
  // Each row gets a fresh link table, so the same four names are new common symbols each time.
  for (const common_row& row : rows) {
    restart(&elf_target());
    quib_section* com = quib_section_add_with_flags(in, "COMMON", QUIB_SEC_ALLOC | QUIB_SEC_COMMON);
    // The symbols are entered in an order that is neither ascending nor descending by size, so
    // either sort shows up in the log.
    for (auto [name, size] : {std::pair{"c4", 4u}, {"c1", 1u}, {"c16", 16u}, {"c2", 2u}}) {
      quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, name, true, true, false);
      h->state = QUIB_LINK_COMMON;
      h->size = size;
      h->common_info = static_cast<quib_link_common_info*>(
          quib_hash_table_alloc(&ek_link_context().link_table->table, sizeof(quib_link_common_info)));
      // Alignment is derived from the size, so sorting by alignment here also sorts by size.
      h->common_info->alignment_power = _quib_link_common_alignment_power(size);
      h->common_info->section = com;
      // Keeps the table's count of commons in step with the four symbols made by hand.
      ek_link_context().link_table->commons_made++;
    }
    ek_config().sort_common = row.sort;
    lang_allocate_commons();
    // Every setting allocates all four; only the order differs.
    ASSERT_EQ(vlog().commons.size(), 4u);
    if (!row.order.empty()) {
      EXPECT_EQ(vlog().commons, row.order) << row.sort;
    }
    // Every common ends defined, by the fake callback.
    for (const char* name : {"c1", "c2", "c4", "c16"}) EXPECT_EQ(sym(name)->state, QUIB_LINK_DEFINED);
  }
}

}  // namespace
