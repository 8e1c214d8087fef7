// Output section statements and their sections, INSERT AFTER/BEFORE, the
// segment-override answer, removal of empty output sections, and orphan
// placement: the orphan modes, neighbours chosen by flags, new statements
// spliced after them, and note sections kept together by alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ek/base/ekmisc.h"
#include "tests/ek/lang_layout_fixture.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

using namespace layouttest;

// The emulation with an orphan placer of the test's choosing, for the test's lifetime.
class Place : public LangLayout {
 protected:
  // The emulation in effect before SetUp; TearDown puts it back so later tests run with the
  // unpatched one.
  ek_emulation* saved = nullptr;
  // A full copy of that emulation with only the orphan hook replaced. It lives in the fixture so
  // the pointer installed in SetUp stays valid until TearDown.
  ek_emulation patched{};
  // One insertion record per neighbour, as an emulation keeps one per kind of section.
  static constexpr int kPlaces = 8;
  // The records are static because the hook lambda and by_flags are static and reach them without
  // an object. A null entry marks a free slot, and slots are claimed in order.
  static lang_output_section_statement* place_owner[kPlaces];
  static orphan_place places[kPlaces];
  // Returns the record already owned by `after`, else claims the first free slot. For example,
  // .text claims slot 0 and .data slot 1, and a second call for .text gets slot 0 again. A null
  // neighbour matches the first free slot without claiming it. Once all eight slots belong to
  // other neighbours it returns nullptr.
  static orphan_place* place_after(lang_output_section_statement* after) {
    for (int i = 0; i < kPlaces; ++i) {
      if (place_owner[i] == after) return &places[i];
      if (!place_owner[i]) {
        place_owner[i] = after;
        return &places[i];
      }
    }
    return nullptr;
  }
  // The test's placer, reached from the hook through this static; null makes the hook return
  // nullptr.
  static lang_output_section_statement* (*placer)(quib_section*, const char*, int32_t);

  void SetUp() override {
    LangLayout::SetUp();
    saved = ek_current_emulation();
    patched = *saved;
    // The hook forwards to the placer chosen by the test at the time of the call, so a test may
    // set placer after SetUp.
    patched.place_orphan_section = [](quib_section* s, const char* name, int32_t constraint) {
      return placer ? placer(s, name, constraint) : nullptr;
    };
    // Installed only after the copy is made, so every other hook of the real emulation still
    // applies.
    ek_current_emulation() = &patched;
    // The statics outlive each test, so they are cleared here; OrphanModesDiscardWarnAndError
    // calls TearDown and SetUp in mid-test and relies on this.
    placer = nullptr;
    for (int i = 0; i < kPlaces; ++i) {
      place_owner[i] = nullptr;
      places[i] = {};
    }
  }
  void TearDown() override {
    ek_current_emulation() = saved;
    placer = nullptr;
    LangLayout::TearDown();
  }

  // A small placer: notes after .interp, everything else after its neighbour by flags.
  static lang_output_section_statement* by_flags(quib_section* s, const char* name, int32_t constraint) {
    // format_data is checked first so that elf_section_data is only read for sections that carry
    // ELF data. Only SHT_NOTE sections are sent after .interp.
    bool note = s->format_data && elf_section_data(s)->own_hdr.sh_type == SHT_NOTE;
    lang_output_section_statement* after =
        note ? os_named(".interp") : lang_find_orphan_neighbor(s, s->flags, nullptr, nullptr);
    // The same record is passed for every orphan that shares a neighbour, so each new orphan
    // follows the one spliced before it (.o1 then .o2 in
    // SplicedOrphansFollowTheirNeighbourInOrder).
    return lang_splice_orphan_section(s, name, constraint, after, place_after(after), nullptr, nullptr);
  }
};
// Out-of-class definitions of the static members, zero-initialised before any SetUp runs.
lang_output_section_statement* Place::place_owner[Place::kPlaces];
orphan_place Place::places[Place::kPlaces];
lang_output_section_statement* (*Place::placer)(quib_section*, const char*, int32_t) = nullptr;

TEST_F(Place, StatementsOfOneNameAreFoundByConstraint) {
  object("a.o", {{".x", rodata_flags}});
  // Three statements share the name .x: one ONLY_IF_RW, one ONLY_IF_RO and one without a
  // constraint that takes *(.y).
  script("SECTIONS { .x : ONLY_IF_RW { *(.x) } .x : ONLY_IF_RO { *(.x) } .x : { *(.y) } }");
  lang_output_section_statement* rw = os_named(".x", constraint_only_if_rw);
  lang_output_section_statement* ro = os_named(".x", constraint_only_if_ro);
  // Steps from the ONLY_IF_RO statement to the next .x statement, which here is the unconstrained
  // one.
  lang_output_section_statement* plain = lang_find_orphan_slot(ro, constraint_none);
  ASSERT_NE(rw, nullptr);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(os_named(".x"), rw);  // the first with a non-negative constraint
  EXPECT_EQ(lang_find_orphan_slot(rw, constraint_none), ro);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->constraint, constraint_none);
  // The unconstrained statement is the last .x, so nothing follows it.
  EXPECT_EQ(lang_find_orphan_slot(plain, constraint_none), nullptr);
  // Asking for ONLY_IF_RO from the RW statement skips to the statement with that constraint.
  EXPECT_EQ(lang_find_orphan_slot(rw, constraint_only_if_ro), ro);
  // Only the statement whose constraint holds receives the read-only input.
  assign();
  EXPECT_EQ(contents_of(ro), (strings{"a.o(.x)"}));
  // The only .x input is read-only, so the ONLY_IF_RW statement's condition fails and it is
  // disabled rather than removed.
  EXPECT_EQ(rw->constraint, constraint_disabled);
}

TEST_F(Place, AssignmentsAndDataStatementsCreateTheirSections) {
  // The leading assignment names .later and .nl before their statements appear. .unused has
  // neither input, data nor a reference.
  script(
      "SECTIONS { . = ADDR(.later) + LOADADDR(.nl); .d : { LONG(1) } .nd (NOLOAD) : { BYTE(0) }"
      " .later : { } .nl (NOLOAD) : { } .unused : { } }");
  assign();
  quib_section* later = os_named(".later")->output_section;
  quib_section* nl = os_named(".nl")->output_section;
  ASSERT_NE(later, nullptr);
  ASSERT_NE(nl, nullptr);
  // A section made only because an expression refers to it gets no flags, and NOLOAD adds only
  // NEVER_LOAD.
  EXPECT_EQ(later->flags, 0u);
  EXPECT_EQ(nl->flags, uint32_t{QUIB_SEC_NEVER_LOAD});
  EXPECT_EQ(os_named(".unused")->output_section, nullptr);
  // A data statement gives its section contents that are allocated, loaded and read-only. Under
  // NOLOAD the same statement yields NEVER_LOAD, ALLOC and READONLY without contents.
  EXPECT_EQ(os_named(".d")->output_section->flags,
            uint32_t{QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_READONLY});
  EXPECT_EQ(os_named(".nd")->output_section->flags, uint32_t{QUIB_SEC_NEVER_LOAD | QUIB_SEC_ALLOC | QUIB_SEC_READONLY});
  // .later and .nl come first because the assignment that names them is evaluated before the data
  // statements make .d and .nd; .unused never gets a section.
  EXPECT_EQ(output_sections(), (strings{".later", ".nl", ".d", ".nd"}));
}

TEST_F(Place, DataInDiscardIsFatal) {
  script("SECTIONS { /DISCARD/ : { LONG(0) } }");
  EXPECT_EXIT(ektest::link_step([&] { assign(); }), ::testing::ExitedWithCode(1), "illegal use of `/DISCARD/' section");
}

TEST_F(Place, BadOutputSectionTypeIsFatal) {
  script("SECTIONS { .t (TYPE = SHT_BOGUS) : { BYTE(1) } }");
  EXPECT_EXIT(ektest::link_step([&] { assign(); }), ::testing::ExitedWithCode(1),
              "invalid type for output section `.t'");
}

// Two top-level assignments, one ahead of .text and one ahead of .data, let the INSERT tests show
// where inserted statements land relative to them.
const char* const default_like =
    "SECTIONS { . = 0x10000; .text : { *(.text) } . = ALIGN(0x1000); .data : { *(.data) }"
    " .bss : { *(.bss) } }";

TEST_F(Place, InsertAfterMovesTheScriptsSectionsBeforeTheNextAssignment) {
  object("a.o", {{".text"}, {".mine", text_flags}, {".mine2", rodata_flags}, {".data", data_flags}});
  // The INSERT script is read before the script it refers to; the move happens in place(), once
  // .text exists.
  script("SECTIONS { .mine : { *(.mine) } .mine2 : { *(.mine2) } } INSERT AFTER .text;");
  script(default_like);
  place();
  // The inserted statements go straight after .text and before the ALIGN assignment, which stays
  // with .data.
  EXPECT_EQ(top_level(), (strings{".=", ".text", ".mine", ".mine2", ".=", ".data", ".bss"}));
  EXPECT_EQ(statement_order(), (strings{".text", ".mine", ".mine2", ".data", ".bss"}));
  // .bss has a statement but no input from a.o, so it gets no output section.
  EXPECT_EQ(output_sections(), (strings{".text", ".mine", ".mine2", ".data"}));
  // The moved statements can be found again.
  EXPECT_EQ(contents(".mine"), (strings{"a.o(.mine)"}));
}

TEST_F(Place, InsertBeforeGoesAfterThePreviousSection) {
  object("a.o", {{".text"}, {".mine", data_flags}, {".data", data_flags}, {".bss", bss_flags}});
  script("SECTIONS { .mine : { *(.mine) } } INSERT BEFORE .bss;");
  script(default_like);
  place();
  // INSERT BEFORE .bss lands after .data, not ahead of an assignment, since none sits between
  // .data and .bss.
  EXPECT_EQ(top_level(), (strings{".=", ".text", ".=", ".data", ".mine", ".bss"}));
  EXPECT_EQ(output_sections(), (strings{".text", ".data", ".mine", ".bss"}));
}

TEST_F(Place, InsertBeforeTheFirstSectionKeepsTheStartAssignmentFirst) {
  object("a.o", {{".text"}, {".mine", text_flags}});
  script("SECTIONS { .mine : { *(.mine) } } INSERT BEFORE .text;");
  script(default_like);
  place();
  // The leading `. = 0x10000` stays first and .mine goes in just before .text.
  EXPECT_EQ(top_level(), (strings{".=", ".mine", ".text", ".=", ".data", ".bss"}));
  EXPECT_EQ(output_sections(), (strings{".mine", ".text"}));
}

TEST_F(Place, InsertOfAMissingSectionIsFatal) {
  script("SECTIONS { .mine : { *(.mine) } } INSERT AFTER .nothere;");
  script(default_like);
  // The message is a regular expression, so the dot is escaped.
  EXPECT_EXIT(ektest::link_step([&] { place(); }), ::testing::ExitedWithCode(1), "\\.nothere not found for insert");
}

TEST_F(Place, SegmentOverrideFollowsMemoryRegions) {
  object("a.o", {{".t"}, {".d", data_flags}, {".d2", data_flags}});
  script(
      "MEMORY { rom : ORIGIN = 0, LENGTH = 1K ram : ORIGIN = 0x1000, LENGTH = 1K }"
      " SECTIONS { .t : { *(.t) } > rom .d : { *(.d) } > ram .d2 : { *(.d2) } > ram }");
  assign();
  quib_section* t = os_named(".t")->output_section;
  quib_section* d = os_named(".d")->output_section;
  quib_section* d2 = os_named(".d2")->output_section;
  // Made directly in the output file, so no script statement or region belongs to it.
  quib_section* loose = quib_section_add_with_flags(output, ".loose", data_flags);
  // By these expectations the answer is true when the two sections lie in different regions: .d in
  // ram against .t in rom.
  EXPECT_TRUE(lang_segment_override(&ek_link_context(), output, d, t, false));
  // .d2 and .d share ram, so the answer is false unless the last argument is true.
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, d2, d, false));
  EXPECT_TRUE(lang_segment_override(&ek_link_context(), output, d2, d, true));
  // A null section gives false.
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, nullptr, d, false));
  // .loose has no statement, so no region is found and the answer is false.
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, loose, t, false));
}

// A section's statement for the region test is the one a lookup of its name
// finds, the first of the name, even when a later statement of the name in
// another region made the section.
TEST_F(Place, SegmentOverrideTakesTheFirstStatementOfAName) {
  object("a.o", {{".t"}, {".d", data_flags}, {".e", data_flags}, {".d2", data_flags}});
  script(
      "MEMORY { rom : ORIGIN = 0, LENGTH = 1K ram : ORIGIN = 0x1000, LENGTH = 1K }"
      " SECTIONS { .t : { *(.t) } > rom .d : { *(.d) } > ram .d : { *(.e) } > rom .d2 : { *(.d2) } > ram }");
  assign();
  lang_output_section_statement* first = os_named(".d");
  ASSERT_NE(first, nullptr);
  // Reaches the rom statement of .d by stepping on from the first one.
  lang_output_section_statement* later = lang_find_orphan_slot(first, constraint_none);
  ASSERT_NE(later, nullptr);
  quib_section* t = os_named(".t")->output_section;
  quib_section* d = first->output_section;
  quib_section* e = later->output_section;
  quib_section* d2 = os_named(".d2")->output_section;
  ASSERT_TRUE(t && d && e && d2);
  // Two distinct output sections carry the one name .d.
  ASSERT_NE(d, e);
  EXPECT_NE(first->region, later->region);
  // Both sections named .d count as in ram, where the first .d statement is.
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, e, d2, false));
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, d2, e, false));
  EXPECT_FALSE(lang_segment_override(&ek_link_context(), output, e, d, false));
  // e was made by the rom statement, yet it differs from .t in rom, so it is judged by the first
  // .d in ram.
  EXPECT_TRUE(lang_segment_override(&ek_link_context(), output, e, t, false));
  EXPECT_TRUE(lang_segment_override(&ek_link_context(), output, d2, t, false));
}

TEST_F(Place, EmptyOutputSectionsAreRemovedUnlessNeeded) {
  object("a.o", {{".a", data_flags},
                 {".b", data_flags},
                 {".k", data_flags},
                 {".lc", data_flags | QUIB_SEC_LINKER_CREATED},
                 {".full", data_flags}});
  // .b assigns a symbol, .k is under KEEP, .lc's input is linker-created, and only .full will have
  // a size.
  script(
      "SECTIONS { .a : { *(.a) } .b : { *(.b) sym = .; } .k : { KEEP(*(.k)) } .lc : { *(.lc) }"
      " .full : { *(.full) } }");
  assign();
  // As an earlier sizing pass leaves them: only .full has bytes, .b assigns a symbol.
  os_named(".full")->output_section->raw_size = 16;
  os_named(".b")->assigns_symbols = 1;
  exp_state().phase = phase_mark;
  // Recorded so the test can check that the output file's count drops by exactly two, for .a and
  // .b.
  uint32_t count = output->section_count;
  lang_strip_empty_sections();
  // .a has no bytes and is dropped outright. .b is also dropped from the list but stays as a
  // statement. .k is kept through KEEP and .lc because its input is linker-created.
  EXPECT_EQ(output_sections(), (strings{".k", ".lc", ".full"}));
  EXPECT_EQ(output->section_count, count - 2);
  EXPECT_TRUE(os_named(".a")->ignored);
  EXPECT_FALSE(os_named(".b")->ignored);  // its symbol still gets a value
  // .b's section is marked EXCLUDE rather than unlinked from its statement.
  EXPECT_TRUE(os_named(".b")->output_section->flags & QUIB_SEC_EXCLUDE);
  EXPECT_FALSE(os_named(".k")->ignored);
  // A second call finds nothing more to remove.
  lang_strip_empty_sections();
  EXPECT_EQ(output_sections(), (strings{".k", ".lc", ".full"}));
}

TEST_F(Place, OrphansGetAStatementOfTheirOwnName) {
  lang_input_statement* a = object(
      "a.o", {{".text"}, {".weird", data_flags}, {"COMMON", bss_flags}, {".gone", data_flags | QUIB_SEC_EXCLUDE}});
  script("SECTIONS { .text : { *(.text) } }");
  place();
  EXPECT_EQ(contents(".weird"), (strings{"a.o(.weird)"}));
  // COMMON goes to .bss, made for it.
  EXPECT_EQ(lang_layout().default_common_section, os_named(".bss"));
  EXPECT_EQ(contents(".bss"), (strings{"a.o(COMMON)"}));
  // The excluded input is sent to the absolute section instead of any output statement.
  EXPECT_EQ(quib_section_by_name(a->the_quib, ".gone")->output_section, quib_abs_section);
}

TEST_F(Place, OrphanModesDiscardWarnAndError) {
  ek_config().orphan_handling = ek_orphan_discard;
  lang_input_statement* a = object("a.o", {{".text"}, {".o1", data_flags}});
  script("SECTIONS { .text : { *(.text) } }");
  place();
  EXPECT_EQ(quib_section_by_name(a->the_quib, ".o1")->output_section, quib_abs_section);
  // In discard mode the orphan goes to the absolute section and no statement is made for its name.
  EXPECT_EQ(os_named(".o1"), nullptr);

  // The fixture is torn down and set up again so each mode starts from fresh link state and a
  // reset emulation.
  TearDown();
  SetUp();
  ek_config().orphan_handling = ek_orphan_warn;
  object("a.o", {{".text"}, {".o1", data_flags}});
  script("SECTIONS { .text : { *(.text) } }");
  ::testing::internal::CaptureStderr();
  place();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: orphan section `.o1' from `a.o' being placed in section `.o1'"), std::string::npos)
      << err;
  // A warning still places the orphan and leaves the link able to produce output.
  EXPECT_TRUE(ek_config().make_executable);

  TearDown();
  SetUp();
  ek_config().orphan_handling = ek_orphan_error;
  object("a.o", {{".text"}, {".o1", data_flags}, {".o2", data_flags}});
  script("SECTIONS { .text : { *(.text) } }");
  ::testing::internal::CaptureStderr();
  place();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: unplaced orphan section `.o1' from `a.o'"), std::string::npos) << err;
  EXPECT_NE(err.find("error: unplaced orphan section `.o2' from `a.o'"), std::string::npos) << err;
  // Each orphan gets its own error and the link is marked as failing.
  EXPECT_FALSE(ek_config().make_executable);
  // Set back after the check, as error mode cleared it.
  ek_config().make_executable = true;
}

TEST_F(Place, NeighbourChosenBySectionFlags) {
  object("a.o", {{".text"},
                 {".rodata", rodata_flags},
                 {".tdata", tdata_flags},
                 {".tbss", tbss_flags},
                 {".data", data_flags},
                 {".bss", bss_flags},
                 {".comment", comment_flags}});
  script(
      "SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .tdata : { *(.tdata) } .tbss : { *(.tbss) }"
      " .data : { *(.data) } .bss : { *(.bss) } .comment : { *(.comment) } .later : { *(.nothing) } }");
  // Sections are assigned first so that every statement here except .later has an output section
  // whose flags the search can read.
  assign();
  // A statement without a section yet shows the flags it was given.
  os_named(".later")->flags = data_flags | QUIB_SEC_SMALL_DATA;
  // One case: the flags to place, the statement expected back, and whether the exact-match output
  // should be that same statement.
  struct row {
    uint32_t flags;
    const char* neighbour;
    bool exact;
  };
  const row rows[] = {
      {text_flags, ".text", true},
      {text_flags & ~uint32_t{QUIB_SEC_READONLY}, ".text", false},  // writable code still goes with code
      {rodata_flags, ".rodata", true},
      {rodata_flags | QUIB_SEC_SMALL_DATA, ".rodata", false},
      {data_flags, ".data", true},
      {data_flags | QUIB_SEC_SMALL_DATA, ".later", true},
      {bss_flags, ".bss", true},
      {bss_flags | QUIB_SEC_SMALL_DATA, ".later", false},
      {tdata_flags, ".tdata", true},
      // Thread-local, not exact: after .tdata, never after the unloaded .tbss.
      {tbss_flags | QUIB_SEC_SMALL_DATA, ".tdata", false},
      {comment_flags, ".comment", true},
      {debug_flags, ".comment", true},  // debugging is not among the exact flags
  };
  for (const row& r : rows) {
    lang_output_section_statement* exact = nullptr;
    // With a null section no compatibility test applies and the search runs on flags alone.
    lang_output_section_statement* got = lang_find_orphan_neighbor(nullptr, r.flags, &exact, nullptr);
    ASSERT_NE(got, nullptr) << std::hex << r.flags;
    EXPECT_STREQ(got->name, r.neighbour) << std::hex << r.flags;
    // For example, data with SMALL_DATA matches .later's flags set above exactly. bss with
    // SMALL_DATA still gets .later, but only as a near match.
    EXPECT_EQ(exact == got, r.exact) << std::hex << r.flags;
  }
  // A compatibility test that refuses .data: exact matching skips it; refusing
  // everything repeats the search without the test.
  quib_section probe{};
  probe.name = ".probe";
  auto not_data = [](quib*, quib_section* candidate, quib*, quib_section*) {
    return strcmp(candidate->name, ".data") != 0;
  };
  // Refusing .data drops to .rodata as the nearest acceptable statement.
  lang_output_section_statement* got = lang_find_orphan_neighbor(&probe, data_flags, nullptr, not_data);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name, ".rodata");
  auto nothing = [](quib*, quib_section*, quib*, quib_section*) { return false; };
  // When every candidate is refused, the search is repeated without the test and .data is found
  // again.
  got = lang_find_orphan_neighbor(&probe, data_flags, nullptr, nothing);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name, ".data");
}

TEST_F(Place, SplicedOrphansFollowTheirNeighbourInOrder) {
  placer = by_flags;
  object("a.o", {{".text"}, {".data", data_flags}, {".o1"}, {".o2"}, {".w1", data_flags}});
  // The ALIGN assignment between .text and .data decides where code orphans may go.
  script("SECTIONS { . = 0x10000; .text : { *(.text) } . = ALIGN(0x100); .data : { *(.data) } }");
  place();
  // Code orphans after .text, before the assignment that belongs to .data;
  // the writable one after .data.
  EXPECT_EQ(top_level(), (strings{".=", ".text", ".o1", ".o2", ".=", ".data", ".w1"}));
  EXPECT_EQ(statement_order(), (strings{".text", ".o1", ".o2", ".data", ".w1"}));
  EXPECT_EQ(output_sections(), (strings{".text", ".o1", ".o2", ".data", ".w1"}));
  EXPECT_EQ(contents(".o2"), (strings{"a.o(.o2)"}));
  // The list's end moved with the last orphan: a new statement lands after it.
  lang_new_assignment_statement(exp_make_assignment("x", exp_make_int(1), false));
  EXPECT_EQ(top_level().back(), "x=");
}

TEST_F(Place, NoteOrphansKeepLargerAlignmentsFirst) {
  placer = by_flags;
  // Three notes with alignments 2, 3 and 2 test the ordering, and .interp gives them their
  // neighbour.
  object("a.o", {{".interp", rodata_flags},
                 {".text"},
                 {".note.a", note_flags, 2, SHT_NOTE},
                 {".note.b", note_flags, 3, SHT_NOTE},
                 {".note.c", note_flags, 2, SHT_NOTE}});
  script("SECTIONS { .interp : { *(.interp) } .text : { *(.text) } }");
  place();
  // .note.b, with the larger alignment, goes first. .note.a and .note.c keep their input order.
  // All three notes sit between .interp and .text.
  EXPECT_EQ(output_sections(), (strings{".interp", ".note.b", ".note.a", ".note.c", ".text"}));
  EXPECT_EQ(statement_order(), (strings{".interp", ".note.b", ".note.a", ".note.c", ".text"}));
}

TEST_F(Place, OrphansInARelocatableLinkStartAtZero) {
  // In relocatable output the orphan gets a constant address expression.
  ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
  object("a.o", {{".text"}, {".o1"}});
  script("SECTIONS { .text : { *(.text) } }");
  place();
  lang_output_section_statement* o1 = os_named(".o1");
  ASSERT_NE(o1, nullptr);
  ASSERT_NE(o1->address_exp, nullptr);
  EXPECT_EQ(o1->address_exp->type.node_class, exp_value);
  // The constant is zero.
  EXPECT_EQ(o1->address_exp->value.value, 0u);
}

}  // namespace

// ---- the built-in script with assembled objects ----
namespace {

// Writes the assembly to dir/name.s and assembles it for SPARC into dir/name.o. The result is
// returned even when assembly fails, since the status is only checked by EXPECT.
std::string assemble(const std::string& dir, const char* name, const char* text) {
  std::string src = dir + "/" + name + ".s";
  std::string obj = dir + "/" + name + ".o";
  FILE* f = fopen(src.c_str(), "w");
  // Returns an empty path if the source cannot be written.
  if (!f) return "";
  fputs(text, f);
  fclose(f);
  ektest::command_result r =
      ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj -o '" + obj + "' '" + src + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return obj;
}

// Reads the whole file in 4096-byte chunks; a missing file gives an empty string.
std::string read_text(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// One input of each kind the built-in script must handle: code, mergeable strings, data, bss, a
// stack note, a code orphan and a comment.
const char* const start_s = R"(
  .text
  .globl _start
_start:
  mov 1, %g1
  ta 0x10
  .section .rodata.str1.1,"aMS",@progbits,1
  .asciz "hi"
  .data
  .word 1
  .bss
  .skip 8
  .section .note.GNU-stack,"",@progbits
  .section .myorphan,"ax",@progbits
  nop
  .section .comment,"MS",@progbits,1
  .asciz "test"
)";

// A second object, adding a .text.hot section and plain .rodata.
const char* const hello_s = R"(
  .text
  .globl main
main:
  retl
  nop
  .section .text.hot,"ax",@progbits
  nop
  .section .rodata,"a",@progbits
  .word 7
  .data
  .word 2
  .bss
  .skip 4
)";

}  // namespace

TEST_F(Place, BuiltInScriptPlacesAssembledObjects) {
  std::string dir = ektest::scratch_dir("eklang-place");
  ASSERT_FALSE(dir.empty());
  // Start is opened first, so it sits second from last in files.
  for (const auto& [name, text] : {std::pair{"start", start_s}, std::pair{"hello", hello_s}}) {
    std::string path = assemble(dir, name, text);
    quib* f = quib_open_for_reading(path.c_str(), "elf32-sparc");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
    // Short names make the contents strings read start.o(...) and hello.o(...) instead of full
    // scratch paths.
    quib_file_name_set(f, (std::string(name) + ".o").c_str());
    files.push_back(f);
    // Each object is added to the file chain by hand, the way a command-line input would be.
    lang_input_statement* input = lang_new_input_statement(f->name, input_plain_file, nullptr, nullptr);
    input->the_quib = f;
    lang_add_to_file_chain(input);
  }
  script(read_text(std::string(EK_SOURCE_DIR) + "/tests/ek/scripts/elf32_sparc.x"));
  place();
  // The script gathers .text.hot ahead of plain .text, so hello's hot code precedes start's .text.
  EXPECT_EQ(contents(".text"), (strings{"hello.o(.text.hot)", "start.o(.text)", "hello.o(.text)"}));
  EXPECT_EQ(contents(".rodata"), (strings{"start.o(.rodata.str1.1)", "hello.o(.rodata)"}));
  EXPECT_EQ(contents(".data"), (strings{"start.o(.data)", "hello.o(.data)"}));
  EXPECT_EQ(contents(".bss"), (strings{"start.o(.bss)", "hello.o(.bss)"}));
  EXPECT_EQ(contents(".comment"), (strings{"start.o(.comment)"}));
  EXPECT_EQ(contents(".myorphan"), (strings{"start.o(.myorphan)"}));
  // files[size-2] is start's quib, the only one with a stack note.
  quib_section* stack_note = quib_section_by_name(files[files.size() - 2], ".note.GNU-stack");
  ASSERT_NE(stack_note, nullptr);
  // The stack note is sent to the absolute section, not to any output section.
  EXPECT_EQ(stack_note->output_section, quib_abs_section);
  // Every input section has found its place.
  for (quib* f : {files[files.size() - 2], files.back()})
    for (quib_section* s = f->first_section; s; s = s->next) EXPECT_NE(s->output_section, nullptr) << s->name;
  // The output file's sections follow the script's order.
  strings order = output_sections();
  auto at = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at(".text"), at(".rodata"));
  EXPECT_LT(at(".rodata"), at(".data"));
  EXPECT_LT(at(".data"), at(".bss"));
  // The scratch directory is removed only if every earlier ASSERT passed.
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
