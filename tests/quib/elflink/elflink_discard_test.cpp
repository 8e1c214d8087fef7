// Link-once sections: .gnu.linkonce copies and COMDAT groups from llvm-mc and
// clang++ objects keep their first copy; single-member groups pair with
// linkonce sections defining the same symbols; the kept-section lookup of
// the final link; the sorted-symbol cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/link_client_fake.h"

namespace {

using namespace elflinktest;

// Builds assembler source for one global function in the given section, with that many nops and a
// .size of four bytes per nop, so copies with different counts differ in size.
std::string function_in(const std::string& section_directive, const std::string& name, int instructions = 2) {
  std::string s = section_directive + "\n.globl " + name + "\n.type " + name + ",@function\n" + name + ":\n";
  for (int i = 0; i < instructions; i++) s += "  nop\n";
  return s + ".size " + name + ", " + std::to_string(4 * instructions) + "\n";
}

// Both directives name foo: one as a .gnu.linkonce section, the other as a COMDAT group whose
// signature is foo.
const std::string linkonce_t = ".section .gnu.linkonce.t.foo,\"ax\",@progbits";
const std::string group_foo = ".section .text.foo,\"axG\",@progbits,foo,comdat";

class ElfLinkOnce : public ::testing::Test {
 protected:
  // Clears the recorded client calls and points the link at the recording callbacks, so each test
  // starts with no history.
  void SetUp() override {
    linktest::record() = linktest::client_record{};
    link.client_ops = &linktest::recording_ops();
    link.keep_memory = 1;
    link.max_cache_size = ~uint64_t{0};
  }
  void TearDown() override {
    for (quib* f : files) quib_close_without_writing(f);
    // The already-linked table holds what was kept; freeing it here ends that state with the test.
    quib_already_linked_table_free(&link);
  }
  quib* object(const std::string& source, bool cxx = false) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // File names combine the test name with a running index, so every object in a test is
    // distinct.
    quib* f = make_object(source, name + "_" + std::to_string(files.size()), cxx);
    EXPECT_NE(f, nullptr);
    if (f) files.push_back(f);
    return f;
  }
  // Offers every section of the input, in order, as the layout engine does.
  void offer(quib* f) {
    // The return value is ignored; the outcome is read back from each section's output_section and
    // kept_section.
    for (quib_section* s = f->first_section; s; s = s->next) elf_link_section_already_linked(f, s, &link);
  }
  // A discarded section is one whose output section has been set to the absolute section.
  static bool discarded(const quib_section* s) { return s->output_section && quib_is_abs_section(s->output_section); }
  quib_section* section(quib* f, const char* name) {
    quib_section* s = quib_section_by_name(f, name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
  quib_link_context link{};
  std::vector<quib*> files;
};

TEST_F(ElfLinkOnce, LaterLinkonceCopiesGoAndResolveToTheFirst) {
  quib* a = object(function_in(linkonce_t, "foo"));
  quib* b = object(function_in(linkonce_t, "foo"));
  quib* c = object(function_in(linkonce_t, "foo", 3));
  ASSERT_TRUE(a && b && c);
  quib_section* sa = section(a, ".gnu.linkonce.t.foo");
  quib_section* sb = section(b, ".gnu.linkonce.t.foo");
  quib_section* sc = section(c, ".gnu.linkonce.t.foo");
  // Returns false for the first copy, which is kept, and true for each later copy of the same
  // name, which is discarded and records the first as its kept_section.
  EXPECT_FALSE(elf_link_section_already_linked(a, sa, &link));
  EXPECT_TRUE(elf_link_section_already_linked(b, sb, &link));
  EXPECT_TRUE(elf_link_section_already_linked(c, sc, &link));
  EXPECT_FALSE(discarded(sa));
  EXPECT_TRUE(discarded(sb));
  EXPECT_EQ(quib_section_extra_of(sb).kept_section, sa);
  // Asking again about a discarded section changes nothing.
  EXPECT_FALSE(elf_link_section_already_linked(b, sb, &link));
  EXPECT_EQ(elf_link_find_kept_section(sb, &link), sa);
  // A copy of another size finds no replacement, and forgets the one it had.
  EXPECT_EQ(elf_link_find_kept_section(sc, &link), nullptr);
  EXPECT_EQ(quib_section_extra_of(sc).kept_section, nullptr);
}

TEST_F(ElfLinkOnce, ComdatGroupsOfTwoCompiledObjects) {
  const std::string source =
      "__attribute__((noinline)) inline int twice(int x) { return 2 * x; }\n"
      "int use(int y) { return twice(y) + 1; }\n";
  // Both objects come from one source, so each has a COMDAT group for the inline function; only
  // the first group and its member survive, while b's own .text stays.
  quib* a = object(source, true);
  quib* b = object(source, true);
  ASSERT_TRUE(a && b);
  offer(a);
  offer(b);
  quib_section* ga = section(a, ".group");
  quib_section* gb = section(b, ".group");
  quib_section* ma = section(a, ".text._Z5twicei");
  quib_section* mb = section(b, ".text._Z5twicei");
  ASSERT_TRUE(ga && gb && ma && mb);
  EXPECT_FALSE(discarded(ga));
  EXPECT_FALSE(discarded(ma));
  EXPECT_TRUE(discarded(gb));
  EXPECT_TRUE(discarded(mb));
  EXPECT_FALSE(discarded(section(b, ".text")));
  // The member records the group that replaced it; the final link finds the
  // matching member inside it by its symbols.
  EXPECT_EQ(quib_section_extra_of(mb).kept_section, ga);
  // The lookup turns the group recorded in kept_section into the matching member ma and stores
  // that member back in kept_section.
  EXPECT_EQ(elf_link_find_kept_section(mb, &link), ma);
  EXPECT_EQ(quib_section_extra_of(mb).kept_section, ma);
}

TEST_F(ElfLinkOnce, SingleMemberGroupsAndLinkonceSectionsReplaceEachOther) {
  // Whichever side is offered first is kept; a later group is discarded together with its member,
  // and a later linkonce section points straight at the kept member.
  for (bool group_first : {true, false}) {
    SCOPED_TRACE(group_first ? "group first" : "linkonce first");
    quib* g = object(function_in(group_foo, "foo"));
    quib* l = object(function_in(linkonce_t, "foo"));
    ASSERT_TRUE(g && l);
    quib_section* member = section(g, ".text.foo");
    quib_section* group = section(g, ".group");
    quib_section* once = section(l, ".gnu.linkonce.t.foo");
    if (group_first) {
      offer(g);
      offer(l);
      EXPECT_FALSE(discarded(member));
      EXPECT_TRUE(discarded(once));
      EXPECT_EQ(quib_section_extra_of(once).kept_section, member);
      EXPECT_EQ(elf_link_find_kept_section(once, &link), member);
    } else {
      offer(l);
      offer(g);
      EXPECT_FALSE(discarded(once));
      EXPECT_TRUE(discarded(group));
      EXPECT_TRUE(discarded(member));
      EXPECT_EQ(quib_section_extra_of(member).kept_section, once);
    }
    // Freeing the table between the two orders makes the second pass start as if nothing had been
    // linked.
    quib_already_linked_table_free(&link);
  }
}

TEST_F(ElfLinkOnce, DifferentSymbolsDoNotPair) {
  quib* g = object(function_in(group_foo, "foo"));
  quib* l = object(function_in(linkonce_t, "bar"));
  ASSERT_TRUE(g && l);
  offer(g);
  offer(l);
  EXPECT_FALSE(discarded(section(l, ".gnu.linkonce.t.foo")));
  // Without a link context the symbols are compared directly, with the same answer.
  EXPECT_FALSE(elf_link_sections_match_by_symbols(section(g, ".text.foo"), section(l, ".gnu.linkonce.t.foo"), nullptr));
  quib* same = object(function_in(linkonce_t, "foo"));
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(
      elf_link_sections_match_by_symbols(section(g, ".text.foo"), section(same, ".gnu.linkonce.t.foo"), nullptr));
}

TEST_F(ElfLinkOnce, ReadOnlyPartGoesWithCodeKeptFromAnotherFile) {
  const std::string rodata = ".section .gnu.linkonce.r.foo,\"a\",@progbits\n.word 1\n";
  quib* a = object(function_in(linkonce_t, "foo") + rodata);
  quib* b = object(function_in(linkonce_t, "foo") + rodata);
  quib* c = object(function_in(linkonce_t, "foo"));
  ASSERT_TRUE(a && b && c);
  // Emptied before any offer, so only the offers below fill it.
  quib_already_linked_table_free(&link);
  // The file that supplied the kept code keeps its read-only part.
  offer(a);
  // Offered alone, a keeps its read-only part.
  EXPECT_FALSE(discarded(section(a, ".gnu.linkonce.r.foo")));
  // The table is emptied and a's sections are unmarked, so a takes no part in the offers that
  // follow.
  quib_already_linked_table_free(&link);
  for (quib_section* s = a->first_section; s; s = s->next) s->output_section = nullptr;
  // c, which has no read-only part, supplies the kept code; b then loses both its code copy and
  // its read-only part.
  offer(c);
  offer(b);
  EXPECT_TRUE(discarded(section(b, ".gnu.linkonce.t.foo")));
  EXPECT_TRUE(discarded(section(b, ".gnu.linkonce.r.foo")));
}

TEST(ElfLinkSortedSymbols, GroupsBySectionIndexInTableOrder) {
  // Only the file the sorted result is attached to; the symbols are passed in directly.
  quib* holder = quib_open_memory("holder", "elf32-sparc", "", 0);
  ASSERT_NE(holder, nullptr);
  // The third field is the name offset, the fourth the info byte, the fifth the other byte and the
  // last the section index. Two entries have section index 0: the null entry and the one named 14.
  std::vector<elf_isym> symbols = {
      {0, 0, 0, 0, 0, 0, 0},     {0, 0, 11, 0x12, 0, 0, 3}, {0, 0, 12, 0x03, 0, 0, 1},
      {0, 0, 13, 0x12, 1, 0, 3}, {0, 0, 14, 0x10, 0, 0, 0}, {0, 0, 15, 0x11, 2, 0, SHN_ABS},
  };
  elf_sorted_symbols* sorted = elf_link_sorted_section_symbols(holder, symbols.size(), symbols.data());
  ASSERT_NE(sorted, nullptr);
  // Entries with section index 0 form no group, so three remain, ordered by section index: 1, 3
  // and SHN_ABS.
  ASSERT_EQ(sorted->group_count, 3u);
  elf_sorted_symbol_group* g = sorted->groups();
  EXPECT_EQ(g[0].shndx, 1u);
  EXPECT_EQ(g[0].count, 1u);
  EXPECT_EQ(g[1].shndx, 3u);
  // Within a group the symbols keep their table order: 11 before 13.
  ASSERT_EQ(g[1].count, 2u);
  EXPECT_EQ(g[1].symbols[0].st_name, 11u);
  EXPECT_EQ(g[1].symbols[1].st_name, 13u);
  EXPECT_EQ(g[1].symbols[1].st_other, 1u);
  EXPECT_EQ(g[2].shndx, SHN_ABS);
  EXPECT_EQ(g[2].symbols[0].st_info, 0x11u);
  quib_close_without_writing(holder);
}

}  // namespace
