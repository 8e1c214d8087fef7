// Whole links through build/bin/ek for what the sizing before allocation
// decides: the PT_GNU_STACK segment from the inputs' .note.GNU-stack sections
// and from -z execstack/noexecstack/stack-size with its warnings and errors,
// the warning that dot moved backwards (once, however many passes run), and
// the section groups of a relocatable link that lose a discarded member.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"

namespace {

struct stack_segment {
  bool present = false;
  std::string flags;
  uint64_t memsz = 0;
};

class SizingLink : public e2e::Link {
 protected:
  std::string tag() const override { return "sizing-e2e"; }

  void SetUp() override {
    e2e::Link::SetUp();
    // start.o: start-up code without a stack note.
    assemble_bare("start", "  .text\n  .globl _start\n_start:\n  call main\n  nop\n  mov 1, %g1\n  ta 0x10\n");
    compile("main", "int main(void) { return 3; }\n");  // clang marks its objects' stacks
    assemble_bare("noted",
                  "  .text\n  .globl helper\nhelper:\n  retl\n  nop\n"
                  "  .section .note.GNU-stack,\"\",@progbits\n");
    assemble_bare("stub", "  .text\n  .globl main\nmain:\n  retl\n  mov 0, %o0\n");  // no note either
  }

  // name.o from assembly text without a stack note.
  void assemble_bare(const std::string& name, const std::string& text) {
    put(name + ".s", text);
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + name + ".s -o " + name + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  stack_segment gnu_stack(const std::string& file) {
    stack_segment seg;
    std::istringstream lines(readelf("-l " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string type, offset, vaddr, paddr, filesz, memsz, flags;
      if (!(f >> type) || type != "GNU_STACK") continue;
      f >> offset >> vaddr >> paddr >> filesz >> memsz >> flags;
      seg.present = true;
      seg.flags = flags;
      seg.memsz = std::stoull(memsz, nullptr, 16);
    }
    return seg;
  }
};

TEST_F(SizingLink, AMissingNoteAmongNotesMakesTheStackExecutableWithAWarning) {
  auto r = ek("-o prog start.o main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning: start.o: missing .note.GNU-stack section implies executable stack"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("NOTE: This behaviour is deprecated and will be removed in a future version of the linker"),
            std::string::npos)
      << r.output;
  stack_segment seg = gnu_stack("prog");
  EXPECT_TRUE(seg.present);
  EXPECT_EQ(seg.flags, "RWE");
  // The program still runs.
  EXPECT_EQ(qemu("prog").status, 3);
}

TEST_F(SizingLink, OptionsAndNotesDecideTheSegment) {
  struct row {
    const char* what;
    const char* arguments;
    int status;
    const char* message;  // expected in the output, or null for a silent link
    bool present;
    const char* flags;
    uint64_t memsz;
  } rows[] = {
      {"every input noted", "-o prog noted.o main.o --entry=main", 0, nullptr, true, "RW", 0},
      {"-z noexecstack", "-z noexecstack -o prog start.o main.o", 0, nullptr, true, "RW", 0},
      {"-z execstack is silent for objects-only warnings", "-z execstack -o prog noted.o main.o --entry=main", 0,
       nullptr, true, "RWE", 0},
      {"-z execstack with --warn-execstack", "-z execstack --warn-execstack -o prog noted.o main.o --entry=main", 0,
       "warning: enabling an executable stack because of -z execstack command line option", true, "RWE", 0},
      {"--no-warn-execstack", "--no-warn-execstack -o prog start.o main.o", 0, nullptr, true, "RWE", 0},
      {"a stack size", "-z stack-size=0x20000 -o prog noted.o main.o --entry=main", 0, nullptr, true, "RW", 0x20000},
      {"no notes at all: no segment", "-o prog start.o stub.o", 0, nullptr, false, "", 0},
  };
  for (const row& r : rows) {
    in_dir("rm -f prog");
    auto result = ek(r.arguments);
    ASSERT_EQ(result.status, r.status) << r.what << "\n" << result.output;
    if (r.message)
      EXPECT_NE(result.output.find(r.message), std::string::npos) << r.what << "\n" << result.output;
    else
      EXPECT_EQ(result.output.find("stack"), std::string::npos) << r.what << "\n" << result.output;
    stack_segment seg = gnu_stack("prog");
    EXPECT_EQ(seg.present, r.present) << r.what;
    if (!r.present) continue;
    EXPECT_EQ(seg.flags, r.flags) << r.what;
    EXPECT_EQ(seg.memsz, r.memsz) << r.what;
  }
}

TEST_F(SizingLink, ErrorExecstackRefusesTheLinkAndKeepsNoOutput) {
  auto r = ek("--error-execstack -o prog start.o main.o");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("error: start.o: is triggering the generation of an executable stack because it does not "
                          "have a .note.GNU-stack section"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("failed to set dynamic section sizes"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e prog").status, 0);
  // An object that asks for an executable stack is refused the same way.
  assemble_bare("wants",
                "  .text\n  .globl helper2\nhelper2:\n  retl\n  nop\n"
                "  .section .note.GNU-stack,\"x\",@progbits\n");
  r = ek("--error-execstack -o prog noted.o wants.o main.o --entry=main");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("error: wants.o: is triggering the generation of an executable stack (because it has an "
                          "executable .note.GNU-stack section)"),
            std::string::npos)
      << r.output;
}

// The stack messages name an archive member as every other message does:
// the archive with the member in parentheses.
TEST_F(SizingLink, StackMessagesNameArchiveMembers) {
  assemble_bare("wants",
                "  .text\n  .globl helper2\nhelper2:\n  retl\n  nop\n"
                "  .section .note.GNU-stack,\"x\",@progbits\n");
  const std::string quibar = std::string(EK_TOOLS_DIR) + "/quibar";
  ASSERT_EQ(in_dir(quibar + " libstart.a start.o").status, 0);
  ASSERT_EQ(in_dir(quibar + " libwants.a wants.o").status, 0);
  struct row {
    const char* arguments;
    const char* message;
  } rows[] = {
      {"-o prog -u _start main.o libstart.a",
       "warning: libstart.a(start.o): missing .note.GNU-stack section implies executable stack"},
      {"--error-execstack -o prog -u _start main.o libstart.a",
       "error: libstart.a(start.o): is triggering the generation of an executable stack because it does not have a "
       ".note.GNU-stack section"},
      {"-o prog --entry=main -u helper2 main.o libwants.a",
       "warning: libwants.a(wants.o): requires executable stack (because the .note.GNU-stack section is executable)"},
      {"--error-execstack -o prog --entry=main -u helper2 main.o libwants.a",
       "error: libwants.a(wants.o): is triggering the generation of an executable stack (because it has an "
       "executable .note.GNU-stack section)"},
  };
  for (const row& r : rows) {
    auto result = ek(r.arguments);
    EXPECT_NE(result.output.find(r.message), std::string::npos) << r.arguments << "\n" << result.output;
  }
}

// Sections placed below the last one of their region, which is loaded
// elsewhere (AT), are told once each that dot moved backwards before them,
// however many sizing and relaxation passes the link makes; a section that
// only an early pass put there, before the script's later assignment moved
// it up, is not told, and follows the last one's load address.
TEST_F(SizingLink, DotMovedBackwardsIsToldOncePerSection) {
  assemble("m", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n  .data\n  .word 1\n  .bss\n  .skip 4\n");
  struct placed {
    std::string name;
    uint64_t vma, lma;
  };
  struct row {
    const char* what;
    const char* script;
    std::vector<const char*> told;  // the sections, in order
    std::vector<placed> sections;
  } rows[] = {
      {"placed below",
       "SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : AT(0x8000) { *(.data) }\n"
       "  .bss 0x1010 : { *(.bss*) LONG(0) }\n"
       "  .rom2 0x3000 : AT(0x9000) { LONG(2) } .tail 0x1100 : { LONG(3) } }\n",
       {".bss", ".tail"},
       {{".bss", 0x1010, 0x1010}, {".rom2", 0x3000, 0x9000}, {".tail", 0x1100, 0x1100}}},
      {"below in an early pass only",
       "SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : AT(0x8000) { *(.data) }\n"
       "  .bss (data_end > 0x2000 ? data_end : 0x1010) : { *(.bss) LONG(0) }\n"
       "  data_end = ADDR(.data) + SIZEOF(.data); }\n",
       {},
       {{".data", 0x2000, 0x8000}, {".bss", 0x2004, 0x8004}}},
  };
  const std::string told = std::string(EK_BINARY) + ": warning: dot moved backwards before `";
  for (const row& r : rows) {
    put("back.ld", r.script);
    for (const char* options : {"", "--relax", "--no-relax"}) {
      SCOPED_TRACE(std::string(r.what) + " " + options);
      auto link = in_dir(std::string(EK_BINARY) + " " + options + " -T back.ld -o out m.o 2>err.txt", false);
      EXPECT_EQ(link.status, 0) << get("err.txt");
      std::istringstream lines(get("err.txt"));
      std::vector<std::string> backwards, expected;
      for (std::string line; std::getline(lines, line);)
        if (line.find("dot moved backwards") != std::string::npos) backwards.push_back(line);
      for (const char* name : r.told) expected.push_back(told + name + "'");
      EXPECT_EQ(backwards, expected) << get("err.txt");
      // The run and load addresses, as llvm-objdump -h prints them.
      std::istringstream headers(objdump("-h out").output);
      std::vector<placed> found;
      for (std::string line; std::getline(headers, line);) {
        std::istringstream f(line);
        std::string index, name, size, vma, lma;
        if (!(f >> index >> name >> size >> vma >> lma)) continue;
        for (const placed& p : r.sections)
          if (p.name == name) found.push_back({name, std::stoull(vma, nullptr, 16), std::stoull(lma, nullptr, 16)});
      }
      ASSERT_EQ(found.size(), r.sections.size()) << objdump("-h out").output;
      for (size_t i = 0; i < found.size(); i++) {
        EXPECT_EQ(found[i].name, r.sections[i].name);
        EXPECT_EQ(found[i].vma, r.sections[i].vma) << found[i].name;
        EXPECT_EQ(found[i].lma, r.sections[i].lma) << found[i].name;
      }
    }
  }
}

// A relocatable link that discards one member of a section group writes the
// group with the members that are left.
TEST_F(SizingLink, RelocatableGroupLosesItsDiscardedMember) {
  assemble("grouped",
           "  .section .text.a,\"axG\",@progbits,grp,comdat\n  .globl fa\nfa:\n  retl\n  nop\n"
           "  .section .text.b,\"axG\",@progbits,grp,comdat\n  .globl fb\nfb:\n  retl\n  nop\n"
           "  .section .data.c,\"awG\",@progbits,grp,comdat\n  .word 7\n");
  put("drop.ld", "SECTIONS { /DISCARD/ : { *(.text.b) } }\n");
  auto r = ek("-r -T drop.ld -o part.o grouped.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto groups = readelf("--section-groups part.o");
  EXPECT_EQ(groups.status, 0) << groups.output;
  EXPECT_EQ(groups.output.find("warning"), std::string::npos) << groups.output;
  EXPECT_NE(groups.output.find("[grp] contains 2 sections"), std::string::npos) << groups.output;
  EXPECT_NE(groups.output.find(".text.a"), std::string::npos) << groups.output;
  EXPECT_NE(groups.output.find(".data.c"), std::string::npos) << groups.output;
  EXPECT_EQ(groups.output.find(".text.b"), std::string::npos) << groups.output;
  std::optional<e2e::section_row> group = section("part.o", ".group");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->size, 12u);  // the flag word and two members
}

}  // namespace

namespace {

// A --hash-style=gnu PIE that exports nothing: its .gnu.hash hashes no symbol,
// so the hashed part starts at the dynamic symbol count, with no chain words.
TEST_F(SizingLink, GnuHashWithNothingHashedStartsAfterTheLastSymbol) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  mov 0, %o0\n  ta 0x10\n");
  auto r = in_dir(std::string(EK_BINARY) + " -pie --hash-style=gnu -o prog prog.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto table = readelf("--gnu-hash-table --dyn-syms prog");
  ASSERT_EQ(table.status, 0) << table.output;
  auto at = table.output.find("Symbol table '.dynsym' contains ");
  ASSERT_NE(at, std::string::npos) << table.output;
  unsigned long count = std::stoul(table.output.substr(at + 32));
  EXPECT_GE(count, 1u);
  EXPECT_NE(table.output.find("First Hashed Symbol Index: " + std::to_string(count) + "\n"), std::string::npos)
      << table.output;
  EXPECT_NE(table.output.find("Values: []"), std::string::npos) << table.output;
  EXPECT_EQ(table.output.find("warning"), std::string::npos) << table.output;
}

}  // namespace
