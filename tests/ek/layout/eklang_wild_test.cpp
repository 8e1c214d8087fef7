// Input-section matching and sorting through scripts: section and file
// patterns (archive:member, EXCLUDE_FILE), the sort kinds and --sort-section,
// KEEP, first-match-wins, ONLY_IF_RO/RW, and the flags an output section takes
// from its inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ek/base/ekmisc.h"
#include "support/wildcard.h"
#include "tests/ek/lang_layout_fixture.h"

namespace {

using layouttest::LangLayout;
using layouttest::sec;
using layouttest::strings;
using namespace layouttest;

// lang_name_matches returns 0 on a match, so each row compares that zero test with the expected
// bool; the rows cover an exact name that must not match a longer or shorter name, a star matching
// the empty rest (".text*" against ".text", "a*b" against "ab"), "*" against the empty name,
// one-character "?" and a bracket set.
TEST(LangNames, NameMatchesExactPrefixAndWildcardForms) {
  struct row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const row rows[] = {
      {".text", ".text", true},         {".text", ".text.a", false},
      {".text", ".tex", false},         {".text*", ".text", true},
      {".text*", ".text.hot", true},    {".text*", ".tex", false},
      {".tex*", ".texture", true},      {"*", "", true},
      {"*", ".anything", true},         {".d?ta", ".data", true},
      {".d?ta", ".dta", false},         {".data.[ab]", ".data.b", true},
      {".data.[ab]", ".data.c", false}, {"a*b", "ab", true},
  };
  for (const row& r : rows)
    EXPECT_EQ(lang_name_matches(r.pattern, r.name) == 0, r.matches) << r.pattern << " vs " << r.name;
  // The prefix shortcut for four or more literal characters and a final star
  // answers as the wildcard matcher does.
  const char* names[] = {"", ".te", ".tex", ".text", ".text.x", ".texu", "x.text"};
  // Each pattern ends in a single star after literal characters, and the names include the empty
  // string, names shorter than the prefix and a name with the prefix in the middle, so
  // lang_name_matches and wildcard_match must agree on each of these cases.
  for (const char* pattern : {".text*", ".tex*", "abcd*"})
    for (const char* name : names)
      EXPECT_EQ(lang_name_matches(pattern, name) == 0, wildcard_match(pattern, name, 0) == 0) << pattern << name;
}

// By the table, a numeric suffix after .init_array or .fini_array is the priority itself, leading
// zeros allowed, while .ctors and .dtors suffixes count down from 65535 (100 gives 65435, 65535
// gives 0); a missing, empty or non-numeric suffix, or one past 65535 or too long, gives -1, and
// ".x.ctors.100" shows the .ctors part need not start the name.
TEST(LangNames, InitPriorityOfSectionNames) {
  struct row {
    const char* name;
    int32_t priority;
  };
  const row rows[] = {
      {".init_array.100", 100}, {".fini_array.00042", 42},
      {".ctors.100", 65435},    {".dtors.65535", 0},
      {".ctors.70000", -1},     {".init_array", -1},
      {".init_array.1a", -1},   {".init_array.", -1},
      {".x.ctors.100", 100},    {".init_array.99999999999", -1},
  };
  for (const row& r : rows) EXPECT_EQ(lang_init_priority(r.name), r.priority) << r.name;
}

TEST(LangNames, ArchiveSeparatorIsTheLinkContextsCharacter) {
  // The separator lives in the shared link context, so it is saved here and put back at the end;
  // EXPECT failures do not stop the test, so the restore still runs.
  char saved = ek_link_context().path_separator;
  ek_link_context().path_separator = ':';
  const char* p = "libc.a:printf.o";
  // "libc.a" is six characters, so the separator found is the colon at offset 6.
  EXPECT_EQ(lang_archive_separator(p), p + 6);
  // The POSIX host has no drive prefixes: a colon after one letter still separates.
  const char* q = "c:x.o";
  EXPECT_EQ(lang_archive_separator(q), q + 1);
  EXPECT_EQ(lang_archive_separator("plain.o"), nullptr);
  // With the separator set to the null character, no archive:member split is found at all.
  ek_link_context().path_separator = '\0';
  EXPECT_EQ(lang_archive_separator(p), nullptr);
  ek_link_context().path_separator = saved;
}

// Every test below runs on the layout fixture, which supplies object, archive, script, assign and
// contents.
class Wild : public LangLayout {};

TEST_F(Wild, SectionPatternsSelectTheirSections) {
  struct row {
    const char* patterns;
    strings placed;
  };
  const row rows[] = {
      {".text", {"a.o(.text)"}},
      {".text*", {"a.o(.text)", "a.o(.text.hot)", "a.o(.textx)"}},
      {"*",
       {"a.o(.text)", "a.o(.text.hot)", "a.o(.textx)", "a.o(aba)", "a.o(abba)", "a.o(abxba)", "a.o(.d1)", "a.o(.d12)"}},
      // Prefix and suffix overlap in a short name: "aba" is not "ab*ba".
      {"ab*ba", {"a.o(abba)", "a.o(abxba)"}},
      {".d?", {"a.o(.d1)"}},
      {"*ba", {"a.o(aba)", "a.o(abba)", "a.o(abxba)"}},
      // Several patterns: each section once, in section order.
      {".d12 .text", {"a.o(.text)", "a.o(.d12)"}},
  };
  for (const row& r : rows) {
    // Each row starts from a fresh fixture, so files, sections and statements from the previous
    // row do not leak in.
    TearDown();
    SetUp();
    // The eight sections are given in this order, which is the order contents reports for any
    // pattern that matches several of them.
    object("a.o", {{".text"}, {".text.hot"}, {".textx"}, {"aba"}, {"abba"}, {"abxba"}, {".d1"}, {".d12"}});
    script(std::string("SECTIONS { .out : { *(") + r.patterns + ") } }");
    assign();
    // The row's patterns are streamed on failure so the failing row can be told apart.
    EXPECT_EQ(contents(".out"), r.placed) << r.patterns;
  }
}

TEST_F(Wild, FilePatternsNameFilesArchivesAndMembers) {
  struct row {
    const char* statement;
    strings placed;
  };
  // libx.a holds m1.o and m2.o and has the local name -lx; liby.a holds a second m1.o, so rows
  // such as "*.o" and "*:m1.o" list m1.o twice; ":name" matches only a file outside any archive,
  // an empty member part matches every member, and EXCLUDE_FILE outside the section list drops
  // whole files by name, while inside it removes liby.a's m1.o but neither libx.a member.
  const row rows[] = {
      {"a.o(.text)", {"a.o(.text)"}},
      {"*.o(.text)", {"a.o(.text)", "m1.o(.text)", "m2.o(.text)", "m1.o(.text)"}},
      {"libx.a:m1.o(.text)", {"m1.o(.text)"}},
      {"libx.a:(.text)", {"m1.o(.text)", "m2.o(.text)"}},
      {"*y.a:(.text)", {"m1.o(.text)"}},
      {":a.o(.text)", {"a.o(.text)"}},
      {":m1.o(.text)", {}},
      {"*:m1.o(.text)", {"m1.o(.text)", "m1.o(.text)"}},
      // A plain name also matches the local name of the archive's statement.
      {"-lx(.text)", {"m1.o(.text)", "m2.o(.text)"}},
      {"EXCLUDE_FILE(*libx.a:*) *(.text)", {"a.o(.text)", "m1.o(.text)"}},
      {"EXCLUDE_FILE(a.o m2.o) *(.text)", {"m1.o(.text)", "m1.o(.text)"}},
      {"*(EXCLUDE_FILE(liby.a) .text)", {"a.o(.text)", "m1.o(.text)", "m2.o(.text)"}},
  };
  for (const row& r : rows) {
    TearDown();
    SetUp();
    object("a.o", {{".text"}});
    // The second argument is the local name that the "-lx(.text)" row matches.
    quib* libx = archive("libx.a", "-lx");
    object("m1.o", {{".text"}}, libx);
    object("m2.o", {{".text"}}, libx);
    quib* liby = archive("liby.a");
    object("m1.o", {{".text"}}, liby);
    script(std::string("SECTIONS { .out : { ") + r.statement + " } }");
    assign();
    strings got = contents(".out");
    EXPECT_EQ(got, r.placed) << r.statement;
    // Which m1.o: the archive tells them apart.
    if (std::string(r.statement) == "*y.a:(.text)") {
      lang_output_section_statement* os = os_named(".out");
      ASSERT_NE(os->output_section, nullptr);
      ASSERT_NE(quib_section_extra_of(os->output_section).input_head, nullptr);
      // input_head is the first input section of the output section's list, and owner->container
      // is the archive of the file that holds it.
      EXPECT_EQ(quib_section_extra_of(os->output_section).input_head->owner->container, liby);
    }
  }
}

TEST_F(Wild, SortKindsOrderTheMatches) {
  struct row {
    const char* statement;
    int32_t sort_section;
    strings placed;
  };
  // Alignments are .s.c 2, .s.b 2, .s.d 3, .s.a 0; for nested sorts the outer kind decides first
  // and the inner breaks ties, so SORT_BY_ALIGNMENT(SORT_BY_NAME) gives .s.d, then .s.b before
  // .s.c, then .s.a, while SORT_BY_NAME(SORT_BY_ALIGNMENT) ends in plain name order.
  const row rows[] = {
      {"*(SORT_BY_NAME(.s.*))", 0, {"b.o(.s.a)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.d)"}},
      // Larger alignment first; equal keys keep the order of matching.
      {"*(SORT_BY_ALIGNMENT(.s.*))", 0, {"b.o(.s.d)", "a.o(.s.c)", "a.o(.s.b)", "b.o(.s.a)"}},
      {"*(SORT_BY_ALIGNMENT(SORT_BY_NAME(.s.*)))", 0, {"b.o(.s.d)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.a)"}},
      {"*(SORT_BY_NAME(SORT_BY_ALIGNMENT(.s.*)))", 0, {"b.o(.s.a)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.d)"}},
      {"*(REVERSE(SORT_BY_NAME(.s.*)))", 0, {"b.o(.s.d)", "a.o(.s.c)", "a.o(.s.b)", "b.o(.s.a)"}},
      {"*(SORT_NONE(.s.*))", 2, {"a.o(.s.c)", "a.o(.s.b)", "b.o(.s.d)", "b.o(.s.a)"}},
      {"*(.s.*)", 0, {"a.o(.s.c)", "a.o(.s.b)", "b.o(.s.d)", "b.o(.s.a)"}},
      // --sort-section: none becomes the setting ...
      {"*(.s.*)", 1, {"b.o(.s.a)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.d)"}},
      {"*(.s.*)", 2, {"b.o(.s.d)", "a.o(.s.c)", "a.o(.s.b)", "b.o(.s.a)"}},
      // ... by name turns by-alignment into alignment-then-name.
      {"*(SORT_BY_ALIGNMENT(.s.*))", 1, {"b.o(.s.d)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.a)"}},
      // Files sorted: b.o's sections first, each file's in arrival order.
      {"REVERSE(*)(.s.*)", 0, {"b.o(.s.d)", "b.o(.s.a)", "a.o(.s.c)", "a.o(.s.b)"}},
      {"SORT_BY_NAME(*)(SORT_BY_NAME(.s.*))", 0, {"a.o(.s.b)", "a.o(.s.c)", "b.o(.s.a)", "b.o(.s.d)"}},
      // Sorted and arrival-order patterns in one statement share one tree.
      {"*(SORT_BY_NAME(.s.[ab]) .s.c .s.d)", 0, {"b.o(.s.a)", "a.o(.s.b)", "a.o(.s.c)", "b.o(.s.d)"}},
      {"*(.s.b SORT_BY_NAME(.s.[acd]))", 0, {"b.o(.s.a)", "a.o(.s.c)", "a.o(.s.b)", "b.o(.s.d)"}},
  };
  // The rows show sort_section 1 acting as by-name and 2 as by-alignment on unsorted patterns,
  // SORT_NONE left as arrival order even under 2, and a mixed list where the unsorted .s.b is
  // matched in arrival order among sorted .s.a, .s.c and .s.d.
  for (const row& r : rows) {
    TearDown();
    SetUp();
    // The setting is written before the script is read, so it is in force when assign runs.
    ek_config().sort_section = r.sort_section;
    // The third value of each section is its alignment power, which the SORT_BY_ALIGNMENT rows
    // order on.
    object("a.o", {{".s.c", text_flags, 2}, {".s.b", text_flags, 2}});
    object("b.o", {{".s.d", text_flags, 3}, {".s.a", text_flags, 0}});
    script(std::string("SECTIONS { .out : { ") + r.statement + " } }");
    assign();
    EXPECT_EQ(contents(".out"), r.placed) << r.statement << " sort-section " << r.sort_section;
  }
}

TEST_F(Wild, SortingManySectionsIsStable) {
  // Random names (with repeats) and alignments over three files: the result is
  // the stable order by alignment (larger first), then name.
  struct entry {
    std::string file, name;
    uint32_t align;
  };
  std::vector<entry> all;
  uint32_t seed = 12345;
  // A fixed seed makes the names and alignments the same on every run, so a failure can be
  // repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::vector<std::string>> names(3);  // the sections keep pointers into them
  // Reserving all 200 entries up front means push_back never reallocates, so the c_str pointers
  // handed to the sections stay valid; short names live inside the string objects and would move
  // with them.
  for (auto& n : names) n.reserve(200);
  for (int f = 0; f < 3; ++f) {
    std::string file = std::string(1, static_cast<char>('a' + f)) + ".o";
    quib* q = new_file(file.c_str());
    for (int i = 0; i < 200; ++i) {
      // Only 150 distinct names over 200 draws per file forces repeated names, which tests that
      // equal keys keep matching order.
      std::string name = ".s." + std::to_string(next() % 150);
      uint32_t align = next() % 5;
      names[f].push_back(name);
      quib_section* section = quib_section_add_with_flags(q, names[f].back().c_str(), text_flags);
      section->align_power = align;
      all.push_back({file, name, align});
    }
    // The quib is wrapped in an input statement and chained by hand, since new_file alone does not
    // put it on the file chain.
    lang_input_statement* input = lang_new_input_statement(q->name, input_plain_file, nullptr, nullptr);
    input->the_quib = q;
    lang_add_to_file_chain(input);
  }
  script("SECTIONS { .out : { *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.s.*))) } }");
  assign();
  // stable_sort on the reference list keeps file-then-arrival order for equal alignment and name,
  // which is the order the linker's sort must also keep.
  std::stable_sort(all.begin(), all.end(), [](const entry& a, const entry& b) {
    if (a.align != b.align) return a.align > b.align;
    return a.name < b.name;
  });
  strings expected;
  for (const entry& e : all) expected.push_back(e.file + "(" + e.name + ")");
  EXPECT_EQ(contents(".out"), expected);
}

TEST_F(Wild, InitPriorityOrdersConstructorTables) {
  object("a.o", {{".init_array.200", data_flags},
                 {".ctors.00100", data_flags},
                 {".init_array", data_flags},
                 {".ctors.65435", data_flags},
                 {".init_array.100", data_flags}});
  // The sorted statement takes the suffixed sections in priority order and the second statement
  // picks up the bare .init_array afterwards.
  script(
      "SECTIONS { .init_array : { *(SORT_BY_INIT_PRIORITY(.init_array.*)) *(.init_array) }"
      " .ctors : { *(SORT_BY_INIT_PRIORITY(.ctors.*)) } }");
  assign();
  EXPECT_EQ(contents(".init_array"), (strings{"a.o(.init_array.100)", "a.o(.init_array.200)", "a.o(.init_array)"}));
  // .ctors.65435 has priority 100 and goes before .ctors.00100 (priority 65435).
  EXPECT_EQ(contents(".ctors"), (strings{"a.o(.ctors.65435)", "a.o(.ctors.00100)"}));
}

TEST_F(Wild, SortSectionLeavesInitAndFiniAlone) {
  // 1 asks for name sorting on every statement that does not sort on its own.
  ek_config().sort_section = 1;
  object("a.o", {{".init"}, {".s.b"}, {".s.a"}});
  script("SECTIONS { .out : { *(.init) *(.s.*) } }");
  assign();
  bool init_seen = false;
  // Each wild statement of .out is inspected: the .init one must keep no sort at all, while the
  // .s.* one picks up by-name from the setting.
  for (lang_statement* s = os_named(".out")->children.head; s; s = s->next) {
    if (s->kind != stmt_wild) continue;
    auto* w = lang_record<lang_wild_statement>(s);
    if (strcmp(w->section_list->pattern, ".init") == 0) {
      init_seen = true;
      EXPECT_EQ(w->section_list->sort, sort_none);
      EXPECT_FALSE(w->any_specs_sorted);
    } else {
      EXPECT_EQ(w->section_list->sort, sort_by_name);
    }
  }
  EXPECT_TRUE(init_seen);
  // The by-name setting reorders .s.b and .s.a but .init keeps its place first.
  EXPECT_EQ(contents(".out"), (strings{"a.o(.init)", "a.o(.s.a)", "a.o(.s.b)"}));
}

TEST_F(Wild, KeepFlagsEveryMatchedSection) {
  lang_input_statement* a = object("a.o", {{".ctors"}, {".init"}});
  script("SECTIONS { .out : { KEEP(*(.ctors)) *(.init) } }");
  assign();
  quib* f = a->the_quib;
  // KEEP marks each section its statement matched; .init, matched outside KEEP, stays unmarked.
  EXPECT_TRUE(quib_section_by_name(f, ".ctors")->flags & QUIB_SEC_KEEP);
  EXPECT_FALSE(quib_section_by_name(f, ".init")->flags & QUIB_SEC_KEEP);
}

TEST_F(Wild, FirstOutputSectionWinsUnlessRegionsAreNonContiguous) {
  object("a.o", {{".text"}});
  // .text matches both statements but goes only to the first; .two is left empty.
  script("SECTIONS { .one : { *(.text) } .two : { *(.text) } }");
  assign();
  EXPECT_EQ(contents(".one"), (strings{"a.o(.text)"}));
  EXPECT_EQ(contents(".two"), strings{});

  TearDown();
  SetUp();
  // With non-contiguous regions allowed a section may match several output statements, and the
  // warnings flag makes the extra matches reported.
  ek_link_context().non_contiguous_regions = 1;
  ek_link_context().non_contiguous_regions_warnings = 1;
  object("a.o", {{".text"}, {".other"}});
  script("SECTIONS { .one : { *(.text) } .two : { *(.other) *(.text) } /DISCARD/ : { *(.text) } }");
  ::testing::internal::CaptureStderr();
  assign();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(contents(".one"), (strings{"a.o(.text)"}));
  // Here .two lists .text after .other even though .one still holds it, which the first half of
  // the test rules out.
  EXPECT_EQ(contents(".two"), (strings{"a.o(.other)", "a.o(.text)"}));
  EXPECT_NE(err.find("may change behaviour for section `.text' from `a.o' (assigned to .one, but additional match: "
                     ".two)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("makes section `.text' from `a.o' match /DISCARD/ clause"), std::string::npos) << err;
}

TEST_F(Wild, ReadOnlyConstraintsChooseOneStatement) {
  // ONLY_IF_RO applies only when every matched input is read-only and ONLY_IF_RW only when some
  // input is writable; the disabled statement yields no output section, and .y finds nothing left
  // because the chosen .x took both sections first.
  const char* text = "SECTIONS { .x : ONLY_IF_RO { *(.x.*) } .x : ONLY_IF_RW { *(.x.*) } .y : { *(.x.*) } }";
  object("a.o", {{".x.1", rodata_flags}, {".x.2", data_flags}});
  script(text);
  assign();
  // The .x.2 input is writable, so the read-only variant is dropped.
  EXPECT_EQ(os_named(".x", constraint_only_if_ro), nullptr);  // disabled
  EXPECT_EQ(contents(".x", constraint_only_if_rw), (strings{"a.o(.x.1)", "a.o(.x.2)"}));

  TearDown();
  SetUp();
  object("a.o", {{".x.1", rodata_flags}, {".x.2", rodata_flags}});
  script(text);
  assign();
  // With both inputs read-only the roles swap and the RW variant is dropped.
  EXPECT_EQ(contents(".x", constraint_only_if_ro), (strings{"a.o(.x.1)", "a.o(.x.2)"}));
  EXPECT_EQ(os_named(".x", constraint_only_if_rw), nullptr);
  EXPECT_EQ(contents(".y"), strings{});
}

TEST_F(Wild, OutputSectionTakesItsFlagsFromItsInputs) {
  // The third values give .r1 and .r2 alignment powers 2 and 4; the output takes the larger, 4.
  lang_input_statement* a = object("a.o", {{".r1", rodata_flags, 2},
                                           {".r2", rodata_flags, 4},
                                           {".m1", rodata_flags | QUIB_SEC_MERGE | QUIB_SEC_STRINGS, 0},
                                           {".m2", rodata_flags | QUIB_SEC_MERGE | QUIB_SEC_STRINGS, 0},
                                           {".w", data_flags},
                                           {".n", data_flags},
                                           {".gone", text_flags},
                                           {".debug_info", debug_flags}});
  quib* f = a->the_quib;
  // Entry sizes 1 and 2 differ, so the merged output cannot keep MERGE or STRINGS.
  quib_section_by_name(f, ".m1")->entry_size = 1;
  quib_section_by_name(f, ".m2")->entry_size = 2;
  script(
      "SECTIONS { .ro : { *(.r1 .r2) } .merged : { *(.m1 .m2) } .mixed : { *(.r1 .r2 .w) }"
      " .nl (NOLOAD) : { *(.n) } /DISCARD/ : { *(.gone) } }");
  // Stripping debug sections is what makes an unmentioned .debug_info get no output section, while
  // in the second part a mentioned one is sent to the absolute section.
  ek_link_context().strip = QUIB_STRIP_DEBUGGER;
  assign();
  quib_section* ro = os_named(".ro")->output_section;
  ASSERT_NE(ro, nullptr);
  EXPECT_TRUE(ro->flags & QUIB_SEC_READONLY);
  EXPECT_EQ(ro->align_power, 4u);
  // The output section points back to its statement both through its extra data and through
  // lang_section_list_owner.
  EXPECT_EQ(quib_section_extra_of(ro).user_data, os_named(".ro"));
  EXPECT_EQ(lang_section_list_owner(ro), os_named(".ro"));
  // The input list of the output section, in placement order.
  ASSERT_NE(quib_section_extra_of(ro).input_head, nullptr);
  EXPECT_EQ(quib_section_extra_of(ro).input_head->name, std::string(".r1"));
  // Two inputs, so the head's input_next is the tail.
  EXPECT_EQ(quib_section_extra_of(ro).input_head->input_next, quib_section_extra_of(ro).input_tail);
  // Entry sizes differ: merging is dropped.
  quib_section* merged = os_named(".merged")->output_section;
  EXPECT_FALSE(merged->flags & (QUIB_SEC_MERGE | QUIB_SEC_STRINGS));
  // NOLOAD in an ELF output: never-load, no contents.
  quib_section* nl = os_named(".nl")->output_section;
  EXPECT_TRUE(nl->flags & QUIB_SEC_NEVER_LOAD);
  EXPECT_FALSE(nl->flags & QUIB_SEC_HAS_CONTENTS);
  EXPECT_FALSE(nl->flags & QUIB_SEC_LOAD);
  // Sections matched by /DISCARD/ are given quib_abs_section as their output.
  EXPECT_EQ(quib_section_by_name(f, ".gone")->output_section, quib_abs_section);
  EXPECT_EQ(quib_section_by_name(f, ".debug_info")->output_section, nullptr);  // nothing asked for it
  // .r1 and .r2 went to .ro first; the writable .w alone makes .mixed.
  EXPECT_EQ(contents(".mixed"), (strings{"a.o(.w)"}));
  EXPECT_FALSE(os_named(".mixed")->output_section->flags & QUIB_SEC_READONLY);

  TearDown();
  SetUp();
  ek_link_context().strip = QUIB_STRIP_DEBUGGER;
  lang_input_statement* b = object("b.o", {{".r", rodata_flags}, {".w", data_flags}, {".debug_info", debug_flags}});
  script("SECTIONS { .rw : { *(.r) *(.w) } .debug : { *(.debug_info) } }");
  assign();
  quib_section* rw = os_named(".rw")->output_section;
  // One writable input among the inputs clears READONLY for the whole output section.
  EXPECT_FALSE(rw->flags & QUIB_SEC_READONLY);  // one writable input
  EXPECT_EQ(quib_section_by_name(b->the_quib, ".debug_info")->output_section, quib_abs_section);
  EXPECT_EQ(contents(".debug"), strings{});
}

TEST_F(Wild, ConstructorsInInitArrayAreCopiedReversed) {
  // .ctors and .ctors.5 are constructor tables placed in .init_array and so get the reverse-copy
  // flag; .ctorsx only shares the prefix and does not.
  lang_input_statement* a = object("a.o", {{".ctors", data_flags}, {".ctors.5", data_flags}, {".ctorsx", data_flags}});
  script("SECTIONS { .init_array : { *(.ctors .ctors.5 .ctorsx) } }");
  assign();
  quib* f = a->the_quib;
  EXPECT_TRUE(quib_section_by_name(f, ".ctors")->flags & QUIB_SEC_ELF_REVERSE_COPY);
  EXPECT_TRUE(quib_section_by_name(f, ".ctors.5")->flags & QUIB_SEC_ELF_REVERSE_COPY);
  EXPECT_FALSE(quib_section_by_name(f, ".ctorsx")->flags & QUIB_SEC_ELF_REVERSE_COPY);
}

TEST_F(Wild, UniquePatternsAndCommonSection) {
  // A section whose name matches a unique pattern is not taken by the ordinary wildcard statement,
  // so .u1 is absent from .out.
  lang_add_unique_pattern(".u*");
  object("a.o", {{".u1"}, {".v"}, {"COMMON", bss_flags}});
  script("SECTIONS { .out : { *(.u1 .v) } .bss : { *(.bss) *(COMMON) } }");
  assign();
  EXPECT_EQ(contents(".out"), (strings{"a.o(.v)"}));
  // The *(COMMON) statement in .bss becomes the default home for common symbols.
  EXPECT_EQ(lang_layout().default_common_section, os_named(".bss"));
  EXPECT_EQ(contents(".bss"), (strings{"a.o(COMMON)"}));
}

TEST_F(Wild, MatchingIsIndexedAndRepeatable) {
  // Many statements, most with literal patterns: each section still finds
  // exactly the statements that name it, pass after pass.
  std::string text = "SECTIONS {";
  // The 200 literal statements put .sN into .oN; the trailing wildcard comes last and so loses
  // each .s1-prefixed section to the literal statement before it.
  for (int i = 0; i < 200; ++i) text += " .o" + std::to_string(i) + " : { *(.s" + std::to_string(i) + ") }";
  text += " .rest : { *(.s1*) } }";
  object("a.o", {{".s7"}, {".s150"}, {".s1"}, {".s199"}});
  script(text);
  assign();
  EXPECT_EQ(contents(".o7"), (strings{"a.o(.s7)"}));
  EXPECT_EQ(contents(".o150"), (strings{"a.o(.s150)"}));
  EXPECT_EQ(contents(".o1"), (strings{"a.o(.s1)"}));
  EXPECT_EQ(contents(".o199"), (strings{"a.o(.s199)"}));
  EXPECT_EQ(contents(".rest"), strings{});
  // Matching again found each section once.
  auto* w = lang_record<lang_wild_statement>(os_named(".o7")->children.head);
  // Counting the match list of .o7 checks that matching again did not append .s7 a second time.
  int matches = 0;
  for (lang_statement* s = w->matched_sections.head; s; s = s->next) ++matches;
  EXPECT_EQ(matches, 1);
}

// "file(section)" for each match of a wild statement, in order.
strings matched(const lang_wild_statement* w) {
  strings out;
  // Each entry of matched_sections is a section-match record whose section gives the owner file's
  // and section's names.
  for (lang_statement* s = w->matched_sections.head; s; s = s->next) {
    const quib_section* section = lang_record<lang_section_match_statement>(s)->section;
    out.push_back(std::string(section->owner->name) + "(" + section->name + ")");
  }
  return out;
}

TEST_F(Wild, MatchingAgainSeesNewSectionsFilesAndStatements) {
  object("a.o", {{".t1"}});
  object("b.o", {{".t2"}});
  script("SECTIONS { .t : { *(.t*) } .u : { *(.u) } }");
  auto* t = lang_record<lang_wild_statement>(os_named(".t")->children.head);
  auto* u = lang_record<lang_wild_statement>(os_named(".u")->children.head);
  // The first full match fills each wild statement's list in file order, then section order.
  lang_match_all_inputs();
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "b.o(.t2)"}));

  // Nothing changed: the lists stand as they are.
  lang_statement* first = t->matched_sections.head;
  // An unchanged rematch leaves the list head the same record, not a rebuilt copy.
  lang_rematch_all_inputs();
  EXPECT_EQ(t->matched_sections.head, first);
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "b.o(.t2)"}));

  // Sections a file gained take their places in file order, in lists that had
  // matches before and in one that had none; so do those of the last file.
  add_section(files[1], {".t3"});
  add_section(files[1], {".u"});
  add_section(files[2], {".t4"});
  lang_rematch_all_inputs();
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "a.o(.t3)", "b.o(.t2)", "b.o(.t4)"}));
  EXPECT_EQ(matched(u), (strings{"a.o(.u)"}));
  add_section(files[2], {".t5"});
  add_section(files[2], {".u"});
  lang_rematch_all_inputs();
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "a.o(.t3)", "b.o(.t2)", "b.o(.t4)", "b.o(.t5)"}));
  EXPECT_EQ(matched(u), (strings{"a.o(.u)", "b.o(.u)"}));
  // Assignment takes the matches in the same order.
  ++lang_layout().statement_iteration;
  lang_assign_input_sections(lang_layout().statement_list.head, nullptr);
  EXPECT_EQ(contents(".t"), (strings{"a.o(.t1)", "a.o(.t3)", "b.o(.t2)", "b.o(.t4)", "b.o(.t5)"}));
  EXPECT_EQ(contents(".u"), (strings{"a.o(.u)", "b.o(.u)"}));

  // A file that joined since.
  object("c.o", {{".t6"}});
  lang_rematch_all_inputs();
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "a.o(.t3)", "b.o(.t2)", "b.o(.t4)", "b.o(.t5)", "c.o(.t6)"}));

  // A statement that joined since.
  script("SECTIONS { .v : { *(.t3) } }");
  auto* v = lang_record<lang_wild_statement>(os_named(".v")->children.head);
  lang_rematch_all_inputs();
  EXPECT_EQ(matched(v), (strings{"a.o(.t3)"}));
  EXPECT_EQ(matched(u), (strings{"a.o(.u)", "b.o(.u)"}));
}

// Matching gathers each file's sections in list order for the later walks;
// a file that gained a section since has none gathered.
TEST_F(Wild, MatchingGathersEachFilesSectionsInOrder) {
  // The gathered list holds every section of the file, unmatched .d and the duplicate .t1
  // included, in the file's own order.
  lang_input_statement* a = object("a.o", {{".t1"}, {".d"}, {".t1"}, {".t2"}});
  script("SECTIONS { .t : { *(.t*) } }");
  lang_match_all_inputs();
  strings names;
  for (const quib_section* s : lang_gathered_sections(a->the_quib)) names.push_back(s->name);
  EXPECT_EQ(names, (strings{".t1", ".d", ".t1", ".t2"}));
  add_section(a->the_quib, {".t3"});
  // Adding a section empties the file's gathered list until the next rematch.
  EXPECT_TRUE(lang_gathered_sections(a->the_quib).empty());
  lang_rematch_all_inputs();
  auto* t = lang_record<lang_wild_statement>(os_named(".t")->children.head);
  // Both .t1 sections match, and the new .t3 joins at the end of a.o's run.
  EXPECT_EQ(matched(t), (strings{"a.o(.t1)", "a.o(.t1)", "a.o(.t2)", "a.o(.t3)"}));
}

// Sections gained by files in the middle of the link are assigned in file order.
TEST_F(Wild, SectionsGainedInTheMiddleAreAssignedInFileOrder) {
  object("a.o", {{".t1"}});
  object("b.o", {{".t2"}});
  object("c.o", {{".t3"}});
  script("SECTIONS { .t : { *(.t*) } }");
  lang_match_all_inputs();
  // Sections added to a.o and b.o after the first match must sit after each file's own earlier
  // section, not after all files, once assigned.
  add_section(files[1], {".t4"});
  add_section(files[2], {".t5"});
  lang_rematch_all_inputs();
  ++lang_layout().statement_iteration;
  lang_assign_input_sections(lang_layout().statement_list.head, nullptr);
  EXPECT_EQ(contents(".t"), (strings{"a.o(.t1)", "a.o(.t4)", "b.o(.t2)", "b.o(.t5)", "c.o(.t3)"}));
}

}  // namespace
