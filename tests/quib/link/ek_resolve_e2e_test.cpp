// Whole links through build/bin/ek that exercise symbol resolution: pairs of
// objects with strong, weak, common, undefined-weak and hidden definitions,
// C++ inline functions and templates in COMDAT groups, a relocatable link
// linked again into a program that runs under qemu-sparc, and .stab sections
// merged across inputs; results are read back with llvm-readelf/objdump.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"
#include "tests/ek/programs.h"

namespace {

class ResolveLink : public e2e::Link {
 protected:
  std::string tag() const override { return "resolve-e2e"; }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

// Two inputs define or use the symbol v; the row gives the link's status, the
// messages it prints and what v becomes in the output's .symtab.
TEST_F(ResolveLink, TwoFileResolutionTable) {
  assemble("start", "  .text\n  .globl _start\n_start:\n  retl\n   nop\n");
  struct source {
    const char* name;
    const char* text;
  } sources[] = {
      {"strong4", "  .data\n  .globl v\n  .type v,@object\n  .size v,4\nv: .word 1\n"},
      {"strong8", "  .data\n  .p2align 2\n  .globl v\n  .type v,@object\n  .size v,8\nv: .word 2, 3\n"},
      {"weak_ro", "  .section .rodata,\"a\"\n  .weak v\n  .type v,@object\n  .size v,4\nv: .word 9\n"},
      {"weak_data", "  .data\n  .weak v\n  .type v,@object\n  .size v,4\nv: .word 8\n"},
      {"common4", "  .comm v,4,4\n"},
      {"common16", "  .comm v,8,16\n"},
      {"func", "  .text\n  .globl v\n  .type v,@function\nv:\n  retl\n   nop\n"},
      {"hidden_ref", "  .data\n  .globl p\n  .hidden v\np: .word v\n"},
      {"protected_def", "  .data\n  .globl v\n  .protected v\n  .type v,@object\n  .size v,4\nv: .word 1\n"},
      {"weak_ref", "  .data\n  .weak v\n  .globl p\np: .word v\n"},
  };
  for (const source& s : sources) assemble(s.name, s.text);

  struct row {
    const char* first;
    const char* second;
    int status;
    std::vector<std::string> messages;  // each printed once; nothing else printed
    const char* section;                // v's output section, "UND", or "" when v is not written
    uint64_t size;
    const char* type;
    const char* bind;
    const char* visibility;
    uint64_t alignment;  // of v's value
  } rows[] = {
      {"strong4",
       "strong8",
       1,
       {"strong8.o:(.data+0x0): multiple definition of `v'; strong4.o:(.data+0x0): first defined here"},
       "",
       0,
       "",
       "",
       "",
       1},
      {"strong4",
       "func",
       1,
       {"func.o: in function `v':",
        "func.o:(.text+0x0): multiple definition of `v'; strong4.o:(.data+0x0): first defined here"},
       "",
       0,
       "",
       "",
       "",
       1},
      // A strong definition wins over a weak one in either order.
      {"strong4", "weak_ro", 0, {}, ".data", 4, "OBJECT", "GLOBAL", "DEFAULT", 1},
      {"weak_ro", "strong4", 0, {}, ".data", 4, "OBJECT", "GLOBAL", "DEFAULT", 1},
      // Of two weak definitions the first stays.
      {"weak_data", "weak_ro", 0, {}, ".data", 4, "OBJECT", "WEAK", "DEFAULT", 1},
      {"weak_ro", "weak_data", 0, {}, ".rodata", 4, "OBJECT", "WEAK", "DEFAULT", 1},
      // Commons merge to the larger size and the larger alignment.
      {"common4", "common16", 0, {}, ".bss", 8, "OBJECT", "GLOBAL", "DEFAULT", 16},
      {"common16", "common4", 0, {}, ".bss", 8, "OBJECT", "GLOBAL", "DEFAULT", 16},
      // A definition replaces a common; its size and alignment are checked.
      {"common4",
       "strong8",
       0,
       {"warning: size of symbol `v' changed from 4 in common4.o to 8 in strong8.o",
        "warning: NOTE: size discrepancies can cause real problems.  Investigation is advised."},
       ".data",
       8,
       "OBJECT",
       "GLOBAL",
       "DEFAULT",
       4},
      {"strong4",
       "common16",
       0,
       {"warning: alignment 1 of normal symbol `v' in strong4.o is smaller than 16 used by the common definition in "
        "common16.o",
        "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised."},
       ".data",
       4,
       "OBJECT",
       "GLOBAL",
       "DEFAULT",
       1},
      {"common4",
       "func",
       0,
       {"warning: type of symbol `v' changed from 1 to 2 in func.o"},
       ".text",
       4,
       "FUNC",
       "GLOBAL",
       "DEFAULT",
       4},
      // Visibility: the strictest of all mentions wins.
      {"hidden_ref", "strong4", 0, {}, ".data", 4, "OBJECT", "GLOBAL", "HIDDEN", 1},
      {"protected_def", "hidden_ref", 0, {}, ".data", 4, "OBJECT", "GLOBAL", "HIDDEN", 1},
      {"protected_def", "weak_ref", 0, {}, ".data", 4, "OBJECT", "GLOBAL", "PROTECTED", 1},
      // A weak reference nothing defines resolves to 0 and is not written.
      {"weak_ref", "", 0, {}, "", 0, "", "", "", 1},
  };
  for (const row& w : rows) {
    std::string what = std::string(w.first) + " + " + w.second;
    in_dir("rm -f out");
    auto r =
        ek("-o out start.o " + std::string(w.first) + ".o" + (*w.second ? std::string(" ") + w.second + ".o" : ""));
    EXPECT_EQ(r.status, w.status) << what << "\n" << r.output;
    size_t lines = 0;
    for (const std::string& m : w.messages) {
      EXPECT_EQ(count(r.output, m), 1u) << what << ": " << m << "\n" << r.output;
      lines++;
    }
    EXPECT_EQ(count(r.output, "\n"), lines) << what << "\n" << r.output;
    if (w.status != 0) {
      EXPECT_NE(in_dir("test -e out").status, 0) << what;
      continue;
    }
    auto v = symbol("out", "v");
    if (!*w.section) {
      EXPECT_FALSE(v) << what;
      if (std::string(w.first) == "weak_ref") {
        EXPECT_EQ(section_hex("out", ".data"), "00000000") << what;
      }
      continue;
    }
    ASSERT_TRUE(v) << what;
    auto sec = sections("out");
    std::string name = v->section;
    if (name != "UND" && name != "ABS") name = sec.at(std::stoul(v->section)).name;
    EXPECT_EQ(name, w.section) << what;
    EXPECT_EQ(v->size, w.size) << what;
    EXPECT_EQ(v->type, w.type) << what;
    EXPECT_EQ(v->bind, w.bind) << what;
    EXPECT_EQ(v->visibility, w.visibility) << what;
    EXPECT_EQ(v->value % w.alignment, 0u) << what;
    // A reference through p sees v's address.
    if (std::string(w.first).find("_ref") != std::string::npos ||
        std::string(w.second).find("_ref") != std::string::npos) {
      char word[16];
      snprintf(word, sizeof word, "%08llx", static_cast<unsigned long long>(v->value));
      EXPECT_NE(section_hex("out", ".data").find(word), std::string::npos) << what;
    }
  }
}

// The same in C: a tentative definition (common under -fcommon) and an
// initialised one, and a duplicate function definition.
TEST_F(ResolveLink, CommonsAndDuplicatesFromC) {
  start_code();
  compile("counter", "int counter;\nint bump(void) { return ++counter; }\n", "-fcommon");
  compile("prog", "int counter = 41;\nint bump(void);\nint main(void) { return bump(); }\n", "-fcommon");
  auto r = ek("-o prog start.o counter.o prog.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto counter = symbol("prog", "counter");
  ASSERT_TRUE(counter);
  EXPECT_EQ(sections("prog").at(std::stoul(counter->section)).name, ".data");
  EXPECT_EQ(qemu("prog").status, 42);

  compile("again", "int bump(void) { return 0; }\n");
  r = ek("-o dup start.o counter.o prog.o again.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(count(r.output, "multiple definition of `bump'"), 1u) << r.output;
  EXPECT_NE(r.output.find("again.o"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("counter.o"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e dup").status, 0);
}

// A definition that loses (the second of two strong ones under muldefs, a weak
// one after a strong one) is still what its own object's code and debugging
// information refer to: those relocations resolve to the definition that
// won, and the program runs with it.  A real multiple definition reports only
// that.
TEST_F(ResolveLink, LosingDefinitionsWithDebugInformation) {
  start_code();
  const char* first =
      "int dup_data = 1;\nint dup_fn(void) { return dup_data; }\n"
      "int main(void) { return dup_fn() + 40; }\n";
  const char* second =
      "int dup_data = 2;\nint dup_fn(void) { return dup_data + 10; }\n"
      "int use(void) { return dup_fn(); }\n";
  for (const char* dwarf : {"-g", "-gdwarf-4"}) {
    SCOPED_TRACE(dwarf);
    compile("d1", first, dwarf);
    compile("d2", second, dwarf);
    for (const char* option : {"--allow-multiple-definition", "-z muldefs"}) {
      auto r = ek(std::string(option) + " -o prog start.o d1.o d2.o");
      ASSERT_EQ(r.status, 0) << option << "\n" << r.output;
      EXPECT_EQ(r.output, "") << option;
      EXPECT_EQ(qemu("prog").status, 41) << option;
      auto dump = in_dir("llvm-dwarfdump --verify prog");
      EXPECT_EQ(dump.status, 0) << dump.output;
    }
    auto r = ek("-o dup start.o d1.o d2.o");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(count(r.output, "multiple definition of `dup_fn'"), 1u) << r.output;
    EXPECT_EQ(count(r.output, "multiple definition of `dup_data'"), 1u) << r.output;
    EXPECT_EQ(r.output.find("non-existent global symbol"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("final link failed"), std::string::npos) << r.output;
  }
  compile("strong", "int wv = 5;\nint wf(void) { return 1; }\n");
  compile("weak",
          "__attribute__((weak)) int wv = 7;\n__attribute__((weak)) int wf(void) { return 2; }\n"
          "int main(void) { return wf() + wv; }\n",
          "-g");
  auto r = ek("-o weak start.o strong.o weak.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(qemu("weak").status, 6);
}

// Two C++ objects instantiate the same inline function and template: each
// copy sits in a COMDAT group, the link keeps one, and the debugging
// information of the second object, which points into its discarded copy,
// is resolved against the kept one.
TEST_F(ResolveLink, ComdatGroupsLinkToOneCopy) {
  start_code();
  const std::string shared = R"(
__attribute__((noinline)) inline int twice(int x) { return 2 * x; }
template <typename T> __attribute__((noinline)) T add(T a, T b) { return a + b; }
)";
  const std::string flags = "-g -fno-exceptions -fno-rtti -ffreestanding -std=c++17";
  compile("one", shared + "int fa(int x) { return twice(x) + add<int>(x, 1); }\n", flags, "cpp");
  compile("two",
          shared +
              "int fa(int);\nint fb(int x) { return twice(x) + add<int>(x, 2); }\n"
              "extern \"C\" int main() { return fa(3) + fb(4); }\n",
          flags, "cpp");
  for (const char* object : {"one.o", "two.o"}) {
    auto groups = readelf(std::string("-g ") + object).output;
    EXPECT_NE(groups.find("_Z5twicei"), std::string::npos) << object << "\n" << groups;
    EXPECT_NE(groups.find("_Z3addIiET_S0_S0_"), std::string::npos) << object << "\n" << groups;
  }
  auto r = ek("-o prog start.o one.o two.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  // 2*3 + 3+1 + 2*4 + 4+2
  EXPECT_EQ(qemu("prog").status, 24);

  auto disassembly = objdump("-d prog").output;
  EXPECT_EQ(count(disassembly, "<_Z5twicei>:"), 1u) << disassembly;
  EXPECT_EQ(count(disassembly, "<_Z3addIiET_S0_S0_>:"), 1u) << disassembly;
  auto twice = symbol("prog", "_Z5twicei");
  ASSERT_TRUE(twice);
  EXPECT_EQ(count(readelf("-s prog").output, " _Z5twicei\n"), 1u);

  // Both units describe twice at the kept copy's address.
  auto info = in_dir("llvm-dwarfdump --debug-info prog").output;
  char low_pc[64];
  snprintf(low_pc, sizeof low_pc, "DW_AT_low_pc\t(0x%08llx)", static_cast<unsigned long long>(twice->value));
  EXPECT_EQ(count(info, low_pc), 2u) << low_pc << "\n" << info;
}

// A relocation in code against a local symbol of a discarded group copy is an
// error naming both sections; the same in a debugging section resolves to the
// kept copy silently.
TEST_F(ResolveLink, ReferencesIntoADiscardedGroupCopy) {
  const char* group = R"(
  .section .text.g,"axG",@progbits,g,comdat
  .globl g
g:
local_in_g:
  retl
   nop
)";
  assemble("keep", std::string("  .text\n  .globl _start\n_start:\n  call g\n   nop\n") + group);
  assemble("lose", std::string(group) + "  .data\n  .word local_in_g\n");
  auto r = ek("-o out keep.o lose.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("referenced in section `.data' of lose.o: defined in discarded section `.text.g"),
            std::string::npos)
      << r.output;
  EXPECT_NE(in_dir("test -e out").status, 0);

  assemble("lose_debug", std::string(group) + "  .section .debug_ranges,\"\",@progbits\n  .word local_in_g\n");
  r = ek("-o out keep.o lose_debug.o");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto g = symbol("out", "g");
  ASSERT_TRUE(g);
  char word[16];
  snprintf(word, sizeof word, "%08llx", static_cast<unsigned long long>(g->value));
  EXPECT_EQ(section_hex("out", ".debug_ranges"), word);
}

// A reference into a section the script discards is reported once per symbol
// and referencing section, however many relocations make it (a %hi and %lo
// pair): still an error, in every kind of ELF link, and no output is left.
TEST_F(ResolveLink, ADiscardedDefinitionIsReportedOncePerSymbolAndSection) {
  const std::string data =
      ".section .mydata,\"aw\",@progbits\n.globl datum\ndatum: .word 5\n.globl other\nother: .word 6\n"
      "local: .word 7\n";
  auto pair = [](const std::string& symbol) {
    return "  sethi %hi(" + symbol + "), %o0\n  ld [%o0+%lo(" + symbol + ")], %o0\n";
  };
  const std::string start = ".text\n.globl _start\n_start:\n";
  const std::string end = "  mov 1, %g1\n  ta 0x10\n";
  assemble("one", start + pair("datum") + pair("datum") + end + data);
  assemble("sections", start + pair("datum") + end + ".section .text.more,\"ax\",@progbits\n" + pair("datum") + data);
  assemble("symbols", start + pair("datum") + pair("other") + pair("datum") + end + data);
  // The assembler refers to a local through its section's symbol.
  assemble("local", start + pair("local") + pair("local") + end + data);
  // Two locals in two discarded sections, each section reported.
  assemble("locals",
           start + pair("a") + pair("b") + end + data + "a: .word 8\n.section .more,\"aw\",@progbits\nb: .word 9\n");
  put("discard.ld", "SECTIONS { .text : { *(.text .text.*) } }\n");
  struct row {
    const char* input;
    std::vector<std::string> lines;  // the messages, in order
  } rows[] = {
      {"one", {"`datum' referenced in section `.text' of one.o: defined in discarded section `.mydata' of one.o"}},
      {"sections",
       {"`datum' referenced in section `.text' of sections.o: defined in discarded section `.mydata' of sections.o",
        "`datum' referenced in section `.text.more' of sections.o: defined in discarded section `.mydata' of "
        "sections.o"}},
      {"symbols",
       {"`datum' referenced in section `.text' of symbols.o: defined in discarded section `.mydata' of symbols.o",
        "`other' referenced in section `.text' of symbols.o: defined in discarded section `.mydata' of symbols.o"}},
      {"local",
       {"`.mydata' referenced in section `.text' of local.o: defined in discarded section `.mydata' of local.o"}},
      {"locals",
       {"`.mydata' referenced in section `.text' of locals.o: defined in discarded section `.mydata' of locals.o",
        "`.more' referenced in section `.text' of locals.o: defined in discarded section `.more' of locals.o"}},
  };
  for (const row& r : rows)
    for (const char* mode : {"", "-r", "--emit-relocs", "-pie", "-shared"}) {
      SCOPED_TRACE(std::string(r.input) + " " + mode);
      in_dir("rm -f out");
      auto result = ek(std::string("--orphan-handling=discard -T discard.ld -o out ") + mode + " " + r.input + ".o");
      EXPECT_EQ(result.status, 1) << result.output;
      std::string expected;
      for (const std::string& line : r.lines) expected += line + "\n";
      EXPECT_EQ(result.output, expected);
      EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
    }
}

// Objects combined by -r link again into a program that runs; the combined
// object's relocations are sorted by offset and aimed at its own symbols.
TEST_F(ResolveLink, RelocatableOutputLinksAgainIntoAProgram) {
  start_code();
  compile("msg", R"(
static const char message[] = "relinked\n";
const char* text(void) { return message; }
int length(void) { return sizeof message - 1; }
)");
  compile("io", std::string(progtest::sys_write_c) + R"(
const char* text(void);
int length(void);
int say(void) { return sys_write(1, text(), length()); }
)");
  compile("main", R"(
static const char banner[8] = "ignored";
const char* volatile keep;
int say(void);
int main(void) {
  keep = banner;
  return say() == 9 ? 3 : 1;
}
)");
  auto r = ek("-r -o combined.o main.o io.o msg.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(readelf("-h combined.o").output.find("REL (Relocatable file)") != std::string::npos, true);

  // .rela.text: offsets ascending; every relocation names a symbol of the
  // combined object, and the calls between the three inputs still go through
  // relocations against the global names.
  auto relocs = readelf("-r combined.o").output;
  std::istringstream lines(relocs);
  std::string line;
  bool in_text = false;
  int64_t previous = -1;
  size_t count_text = 0;
  while (std::getline(lines, line)) {
    if (line.find("Relocation section '.rela.text'") != std::string::npos) {
      in_text = true;
      continue;
    }
    if (line.find("Relocation section") != std::string::npos) in_text = false;
    if (!in_text || line.empty() || line[0] < '0' || line[0] > 'f' || line.find("Offset") != std::string::npos)
      continue;
    int64_t offset = std::stoll(line.substr(0, line.find(' ')), nullptr, 16);
    EXPECT_GE(offset, previous) << line;
    previous = offset;
    count_text++;
  }
  EXPECT_GT(count_text, 3u) << relocs;
  // Calls keep their global targets; msg.o's reference to its own string now
  // points past main.o's part of the combined .rodata.
  for (const char* target : {" say + 0", " text + 0", " length + 0", " .rodata + 0", " .rodata + 8"})
    EXPECT_NE(relocs.find(target), std::string::npos) << target << "\n" << relocs;

  r = ek("-o prog start.o combined.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto run = qemu("prog");
  EXPECT_EQ(run.output, "relinked\n");
  EXPECT_EQ(run.status, 3);
}

// .stab sections of several objects: one output .stab with every entry, one
// shared .stabstr holding each string once, string indexes rewritten into it
// and function values relocated.
TEST_F(ResolveLink, StabSectionsShareOneStringTable) {
  auto unit = [](const std::string& file, const std::string& function) {
    return "  .text\n  .globl " + function + "\n" + function + ":\n  retl\n   nop\n" +
           "  .section .stab,\"\",@progbits\n"
           "  .word 1\n  .byte 0, 0\n  .half 3\n  .word .Lend - .Lstrings\n"
           "  .word 1\n  .byte 0x64, 0\n  .half 0\n  .word 0\n"
           "  .word .Lfun - .Lstrings\n  .byte 0x24, 0\n  .half 0\n  .word " +
           function +
           "\n"
           "  .word .Lint - .Lstrings\n  .byte 0x80, 0\n  .half 0\n  .word 0\n"
           "  .section .stabstr,\"\",@progbits\n"
           ".Lstrings:\n  .byte 0\n  .asciz \"" +
           file +
           "\"\n"
           ".Lfun:\n  .asciz \"" +
           function +
           ":F1\"\n"
           ".Lint:\n  .asciz \"int:t1=r1;-2147483648;2147483647;\"\n"
           ".Lend:\n";
  };
  assemble("s1", unit("one.c", "_start"));
  assemble("s2", unit("two.c", "helper"));
  auto r = ek("-o out s1.o s2.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto stab = section("out", ".stab");
  auto stabstr = section("out", ".stabstr");
  ASSERT_TRUE(stab && stabstr) << readelf("-S out").output;
  // Only the link's first unit header stays; it counts every entry after it
  // and the whole shared string table.
  EXPECT_EQ(stab->size, 7 * 12u);
  std::string expected_strings;
  for (const char* s : {"", "one.c", "_start:F1", "int:t1=r1;-2147483648;2147483647;", "two.c", "helper:F1"})
    expected_strings += std::string(s) + '\0';
  EXPECT_EQ(stabstr->size, expected_strings.size());
  auto hex_of = [](const std::string& bytes) {
    std::string hex;
    char b[3];
    for (unsigned char c : bytes) {
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  };
  EXPECT_EQ(section_hex("out", ".stabstr"), hex_of(expected_strings));

  std::string entries = section_hex("out", ".stab");
  ASSERT_EQ(entries.size(), 7 * 24u);
  auto field = [&](int entry, int at, int width) {
    return std::stoull(entries.substr(entry * 24 + at * 2, width * 2), nullptr, 16);
  };
  auto helper = symbol("out", "helper");
  auto start = symbol("out", "_start");
  ASSERT_TRUE(helper && start);
  uint64_t one = expected_strings.find("one.c");
  uint64_t two = expected_strings.find("two.c");
  uint64_t int_name = expected_strings.find("int:t1");
  struct row {
    int entry;
    uint64_t strx, type, desc, value;
  } rows[] = {
      {0, one, 0x00, 6, expected_strings.size()},
      {1, one, 0x64, 0, 0},
      {2, expected_strings.find("_start:F1"), 0x24, 0, start->value},
      {3, int_name, 0x80, 0, 0},
      {4, two, 0x64, 0, 0},
      {5, expected_strings.find("helper:F1"), 0x24, 0, helper->value},
      {6, int_name, 0x80, 0, 0},
  };
  for (const row& w : rows) {
    EXPECT_EQ(field(w.entry, 0, 4), w.strx) << w.entry;
    EXPECT_EQ(field(w.entry, 4, 1), w.type) << w.entry;
    EXPECT_EQ(field(w.entry, 6, 2), w.desc) << w.entry;
    EXPECT_EQ(field(w.entry, 8, 4), w.value) << w.entry;
  }

  // The traditional format copies every input's sections as they are.
  r = ek("--traditional-format -o plain s1.o s2.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto plain_stab = section("plain", ".stab");
  auto plain_strings = section("plain", ".stabstr");
  ASSERT_TRUE(plain_stab && plain_strings);
  EXPECT_EQ(plain_stab->size, 8 * 12u);
  EXPECT_EQ(plain_strings->size, section("s1.o", ".stabstr")->size + section("s2.o", ".stabstr")->size);
}

}  // namespace
