// The ELF line-lookup slots below DWARF 2-5: the DWARF 1 reader (units, line
// tables, functions, damaged lengths and looping siblings) and the symbol-table
// fallback with its cache and its rules for equal offsets and file symbols.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "quib/core/debuglink.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"
#include "tests/quib/dwarf_fakes.h"
#include "tests/quib/quib_fakes.h"

namespace {

using dwarftest::bytes;
using dwarftest::memory_elf;

// Function-like symbols of the section: the size rides in the user word.
uint64_t size_in_udata(quib_symbol* symbol, quib_section* section, uint64_t* offset) {
  // Returns 0, meaning "no function here", for symbols of other sections and for file or section
  // symbols; otherwise it stores the symbol's value as the offset and returns the size the tests
  // keep in udata.i.
  if (symbol->section != section || (symbol->flags & (QUIB_SYM_FILE | QUIB_SYM_SECTION_SYM))) return 0;
  *offset = symbol->value;
  return symbol->udata.i;
}

// Built once per process: a zeroed hook record with only function_symbol_size filled, and a copy
// of the big test target pointed at it. The returned reference stays valid for the whole run.
const quib_target& target_with_sizes() {
  static const elf_backend_hooks hooks = [] {
    elf_backend_hooks h{};
    h.function_symbol_size = size_in_udata;
    return h;
  }();
  static const quib_target t = [] {
    quib_target v = sectest::big_target();
    v.elf_backend = &hooks;
    return v;
  }();
  return t;
}

struct lookup {
  bool ok = false;
  std::string file, function;
  uint32_t line = 0;
};

// Turns null name outputs into empty strings so cases can compare std::string values; the final
// argument is always passed as null.
lookup ask(quib* file, quib_section* section, uint64_t offset, quib_symbol** symbols) {
  lookup a;
  const char* f = nullptr;
  const char* fn = nullptr;
  a.ok = elf_nearest_line(file, symbols, section, offset, &f, &fn, &a.line, nullptr);
  a.file = f ? f : "";
  a.function = fn ? fn : "";
  return a;
}

// ---- DWARF 1 ----

// A DWARF 1 DIE; attributes are appended and the length patched by done().
struct die1 {
  // b collects the encoded bytes; sibling_at is never read by the methods shown.
  bytes b;
  size_t sibling_at = 0;
  // Writes a 4-byte placeholder length and then the 2-byte tag; done() overwrites the placeholder.
  explicit die1(uint16_t tag) { b.u32(0).u16(tag); }
  die1& name(const std::string& n) {
    b.u16(0x0038).str(n);
    return *this;
  }
  die1& range(uint32_t low, uint32_t high) {
    b.u16(0x0111).u32(low).u16(0x0121).u32(high);
    return *this;
  }
  die1& lines(uint32_t offset) {
    b.u16(0x0106).u32(offset);
    return *this;
  }
  die1& sibling(uint32_t at) {
    b.u16(0x0012).u32(at);
    return *this;
  }
  // Works on a copy of the bytes and writes their total size into the first four bytes, most
  // significant byte first; a 42-byte DIE starts 00 00 00 2a. Because b is left unchanged, done()
  // can be called again.
  std::string done() {
    std::string s = b.s;
    uint32_t n = static_cast<uint32_t>(s.size());
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s;
  }
};

constexpr uint16_t tag_unit = 0x11, tag_function = 0x06;

// The default length is 8 header bytes (length and base) plus 10 per entry (4 for the line, 2 zero
// bytes, 4 for the offset), so three entries give 38. An explicit length overrides it, which is
// how the tests build damaged tables.
std::string line1(uint32_t base, std::vector<std::pair<uint32_t, uint32_t>> entries, int64_t length = -1) {
  bytes b;
  b.u32(length < 0 ? 8 + 10 * entries.size() : static_cast<uint64_t>(length)).u32(base);
  for (auto [line, offset] : entries) b.u32(line).u16(0).u32(offset);
  return b.s;
}

// Unit one.c [0x100, 0x200) with functions alpha and beta, then a 5-byte DIE,
// then unit two.c [0x200, 0x300) without a line table.
std::string debug1(uint32_t first_sibling_of_two = 0) {
  // Probes of the same shape give the offsets the siblings point to.
  std::string alpha_probe = die1(tag_function).sibling(0).name("alpha").range(0, 0).done();
  // Only the names vary in size, so probes with sibling 0 and an empty range are exactly as long
  // as the real DIEs; their sizes give the offsets the real siblings must point to. Unit one
  // starts at 0, so alpha starts right after it.
  std::string unit_probe = die1(tag_unit).sibling(0).name("one.c").range(0, 0).lines(0).done();
  uint32_t alpha_at = static_cast<uint32_t>(unit_probe.size());
  uint32_t beta_at = alpha_at + static_cast<uint32_t>(alpha_probe.size());
  std::string beta_probe = die1(tag_function).sibling(0).name("beta").range(0, 0).done();
  // Unit one's sibling skips over both functions to the 5-byte DIE, and alpha's sibling points to
  // beta; beta's sibling 0 ends the chain of functions.
  uint32_t pad_at = beta_at + static_cast<uint32_t>(beta_probe.size());
  std::string s = die1(tag_unit).sibling(pad_at).name("one.c").range(0x100, 0x200).lines(0).done();
  s += die1(tag_function).sibling(beta_at).name("alpha").range(0x100, 0x180).done();
  s += die1(tag_function).sibling(0).name("beta").range(0x180, 0x200).done();
  s += std::string("\0\0\0\5\0", 5);
  // Unit two.c has no lines attribute, so its range can name no line; its sibling defaults to 0.
  s += die1(tag_unit).sibling(first_sibling_of_two).name("two.c").range(0x200, 0x300).done();
  return s;
}

TEST(Dwarf1, UnitsLinesAndFunctions) {
  memory_elf elf;
  quib_section* text = elf.code(".text", 0x400);
  elf.add(".debug", debug1());
  elf.add(".line", line1(0x100, {{10, 0}, {11, 0x10}, {12, 0x40}}));
  struct {
    uint64_t offset;
    bool ok;
    const char* file;
    const char* function;
    uint32_t line;
  } cases[] = {
      {0x100, true, "one.c", "alpha", 10}, {0x10f, true, "one.c", "alpha", 10}, {0x110, true, "one.c", "alpha", 11},
      {0x13f, true, "one.c", "alpha", 11}, {0x140, true, "", "alpha", 0},       {0x190, true, "", "beta", 0},
      {0x250, false, "", "", 0},           {0x350, false, "", "", 0},           {0x2ff, false, "", "", 0},
  };
  for (int round = 0; round < 2; round++)
    for (auto c : cases) {
      lookup a = ask(elf, text, c.offset, nullptr);
      EXPECT_EQ(a.ok, c.ok) << std::hex << c.offset;
      if (!c.ok) continue;
      EXPECT_EQ(a.file, c.file) << std::hex << c.offset;
      EXPECT_EQ(a.function, c.function) << std::hex << c.offset;
      EXPECT_EQ(a.line, c.line) << std::hex << c.offset;
    }
}

TEST(Dwarf1, DamagedLengthsAndLoopingSiblingsEnd) {
  // A line table whose length is shorter than its own header has no entries.
  memory_elf elf;
  quib_section* text = elf.code(".text", 0x400);
  elf.add(".debug", debug1());
  // A length of 4 is shorter than the 8-byte header, so the table has no entries: the function is
  // still found but the line is 0.
  elf.add(".line", line1(0x100, {{10, 0}, {11, 0x10}}, 4));
  lookup a = ask(elf, text, 0x110, nullptr);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.function, "alpha");
  EXPECT_EQ(a.line, 0u);

  // Siblings that point at their own DIE: both walks still end.
  std::string pad("\0\0\0\5\0", 5);
  // The 5-byte pad puts the unit at offset 5, so its sibling reference can name the unit's own
  // nonzero offset.
  uint32_t unit_at = 5;
  std::string unit = die1(tag_unit).sibling(unit_at).name("loop.c").range(0x300, 0x400).lines(0).done();
  // The child's sibling also names its own offset, so the walk over functions loops as well as the
  // walk over units.
  uint32_t child_at = unit_at + static_cast<uint32_t>(unit.size());
  std::string child = die1(tag_function).sibling(child_at).name("spin").range(0x300, 0x400).done();
  std::string next = die1(tag_unit).sibling(0).name("next.c").range(0x100, 0x200).lines(0).done();
  memory_elf loop;
  quib_section* t2 = loop.code(".text", 0x400);
  loop.add(".debug", pad + unit + child + next);
  loop.add(".line", line1(0x100, {{5, 0}, {6, 0x80}}));
  quibtest::capture_messages capture;
  // 0x110 lies in next.c, past the looping unit, so the answer shows the unit walk moved on; its
  // first message names the bad reference, offset 5.
  lookup b = ask(loop, t2, 0x110, nullptr);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.file, "next.c");
  EXPECT_EQ(b.line, 5u);
  ASSERT_FALSE(quibtest::captured_messages().empty());
  EXPECT_EQ(quibtest::captured_messages()[0], "DWARF error: invalid sibling reference " + std::to_string(unit_at));
  // 0x310 lies inside loop.c and spin's range, so the function walk finds spin even though spin's
  // sibling points at itself.
  lookup c = ask(loop, t2, 0x310, nullptr);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.function, "spin");
}

TEST(Dwarf1, NoDebugSectionAnswersFalseEveryTime) {
  memory_elf elf;
  quib_section* text = elf.code(".text", 0x400);
  EXPECT_FALSE(ask(elf, text, 0x10, nullptr).ok);
  // A second call after a failed first one must still answer false.
  EXPECT_FALSE(ask(elf, text, 0x10, nullptr).ok);
}

// The unit has no function DIEs, so the function name comes from the symbol table through
// function_symbol_size. gamma covers 0x100 to 0x200, and 0x120 lies before the 0x180 entry, so the
// line is 10.
TEST(ElfNearestLine, Dwarf1WithoutFunctionTakesTheSymbolTableName) {
  memory_elf elf(&target_with_sizes());
  quib_section* text = elf.code(".text", 0x400);
  elf.add(".debug", die1(tag_unit).sibling(0).name("one.c").range(0x100, 0x200).lines(0).done());
  elf.add(".line", line1(0x100, {{10, 0}, {11, 0x80}}));
  quib_symbol gamma{elf, "gamma", 0x100, QUIB_SYM_GLOBAL | QUIB_SYM_FUNCTION, text, {}};
  gamma.udata.i = 0x100;
  // The symbol array ends with a null pointer.
  quib_symbol* symbols[] = {&gamma, nullptr};
  lookup a = ask(elf, text, 0x120, symbols);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.file, "one.c");
  EXPECT_EQ(a.function, "gamma");
  EXPECT_EQ(a.line, 10u);
}

// ---- the symbol-table fallback ----

struct symbol_set {
  // Members are set up in declaration order, so elf exists before text is made from it.
  memory_elf elf{&target_with_sizes()};
  quib_section* text = elf.code(".text", 0x400);
  std::vector<quib_symbol> storage;
  std::vector<quib_symbol*> array;
  symbol_set(std::initializer_list<std::tuple<const char*, uint64_t, uint64_t, uint32_t>> symbols) {
    // Pointers are taken only after every symbol has been pushed, so no reallocation can move a
    // symbol after its pointer is stored.
    storage.reserve(symbols.size());
    for (auto [name, value, size, flags] : symbols) {
      storage.push_back(quib_symbol{elf, name, value, flags, text, {}});
      storage.back().udata.i = size;
    }
    for (quib_symbol& s : storage) array.push_back(&s);
    // Ends the pointer array with null, as the other symbol arrays here do.
    array.push_back(nullptr);
  }
  lookup at(uint64_t offset) { return ask(elf, text, offset, array.data()); }
};

// The trailing underscore keeps FILE_ clear of the C library's FILE type.
constexpr uint32_t FUNC = QUIB_SYM_FUNCTION, GLOBAL = QUIB_SYM_GLOBAL, LOCAL = QUIB_SYM_LOCAL, FILE_ = QUIB_SYM_FILE;

TEST(SymbolFallback, EqualOffsetsPreferFunctionsThenSmaller) {
  // Both symbols start at 0x10; the function is taken over the untyped label even though the label
  // is listed first and is smaller.
  symbol_set notype_first{{"label", 0x10, 0x20, GLOBAL}, {"fn", 0x10, 0x40, GLOBAL | FUNC}};
  EXPECT_EQ(notype_first.at(0x14).function, "fn");
  symbol_set two_functions{{"big", 0x10, 0x40, GLOBAL | FUNC}, {"small", 0x10, 0x20, GLOBAL | FUNC}};
  // Between two functions at the same offset the smaller one is taken. Small ends at 0x30, so at
  // 0x38 only big (ending at 0x50) still covers the address.
  EXPECT_EQ(two_functions.at(0x14).function, "small");
  EXPECT_EQ(two_functions.at(0x38).function, "big");
  lookup none = two_functions.at(0x60);
  EXPECT_TRUE(none.ok) << "the last function below stands even past its end";
  EXPECT_EQ(none.line, 0u);
}

TEST(SymbolFallback, LaterSymbolShortensTheCachedFunction) {
  // outer covers 0 to 0x100 and inner 0x80 to 0x90. The third lookup repeats the first after inner
  // has been found, and must give outer again.
  symbol_set s{{"outer", 0x0, 0x100, GLOBAL | FUNC}, {"inner", 0x80, 0x10, GLOBAL | FUNC}};
  EXPECT_EQ(s.at(0x10).function, "outer");
  EXPECT_EQ(s.at(0x80).function, "inner");
  EXPECT_EQ(s.at(0x10).function, "outer");
}

TEST(SymbolFallback, FileSymbolsNameLocalsAndLeadingGlobals) {
  // Each file symbol names the local symbols that follow it, so local_a gets a.c and local_b gets
  // b.c.
  symbol_set s{{"a.c", 0, 0, FILE_ | LOCAL},
               {"local_a", 0x00, 0x10, LOCAL | FUNC},
               {"b.c", 0, 0, FILE_ | LOCAL},
               {"local_b", 0x10, 0x10, LOCAL | FUNC},
               {"global_g", 0x20, 0x10, GLOBAL | FUNC}};
  EXPECT_EQ(s.at(0x04).file, "a.c");
  EXPECT_EQ(s.at(0x14).file, "b.c");
  lookup g = s.at(0x24);
  EXPECT_EQ(g.function, "global_g");
  // global_g follows a file symbol that itself follows other symbols, so it gets no file; the
  // second set shows that a global right after the first file symbol does get it.
  EXPECT_EQ(g.file, "") << "a global after a file symbol that follows other symbols";
  symbol_set first{{"c.c", 0, 0, FILE_ | LOCAL}, {"global_h", 0x00, 0x10, GLOBAL | FUNC}};
  EXPECT_EQ(first.at(0x4).file, "c.c");
}

TEST(SymbolFallback, NothingWithoutSymbols) {
  memory_elf elf(&target_with_sizes());
  quib_section* text = elf.code(".text", 0x400);
  // With neither debugging information nor symbols, the lookup fails.
  EXPECT_FALSE(ask(elf, text, 0, nullptr).ok);
}

}  // namespace

namespace {

// Real files, as a link opens them: the symbol-table answer when there is no
// debugging information, and names kept in a supplementary (alternate) file.
struct assembled {
  std::string dir;
  // Writes the source next to its object, assembles it for SPARC, and records a failure without
  // stopping; the object path is returned either way.
  std::string object(const std::string& name, const std::string& source) {
    std::string src = dir + "/" + name + ".s", obj = dir + "/" + name + ".o";
    std::ofstream(src) << source;
    ektest::command_result r =
        ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + src + " -o " + obj);
    EXPECT_EQ(r.status, 0) << r.output;
    return obj;
  }
};

// The header of a DWARF 4 unit in .debug_info that ends at .Lend.
constexpr const char* unit_header = R"(
  .section .debug_info,"",@progbits
  .long .Lend - .Lstart
.Lstart:
  .short 4
  .long 0
  .byte 4
)";

// A DWARF 4 line program for one file (no directories, 4-byte instructions)
// whose one sequence starts at f: the given opcodes, then the end of the sequence.
std::string line_program(const std::string& file, const std::string& opcodes) {
  // Joins the fixed header with the file name and the given opcodes into assembler text; the name
  // is inserted as is, so it must not contain a double quote.
  return R"(
  .section .debug_line,"",@progbits
  .long .LLend - .LLstart
.LLstart:
  .short 4
  .long .LLhend - .LLh
.LLh:
  .byte 4, 1, 1, -5, 14, 13
  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
  .byte 0
  .asciz ")" +
         file + R"("
  .byte 0, 0, 0
  .byte 0
.LLhend:
  .byte 0, 5, 2
  .long f
)" + opcodes +
         R"(
  .byte 0, 1, 1
.LLend:
)";
}

// Opens the file, checks that it is an object and reads its symbols, so file->symbols is filled
// before any lookup; failures are recorded, and the destructor closes only a file that actually
// opened.
struct opened {
  quib* file;
  explicit opened(const std::string& path) : file(quib_open_for_reading(path.c_str(), nullptr)) {
    EXPECT_NE(file, nullptr);
    if (!file) return;
    EXPECT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
    EXPECT_TRUE(_quib_generic_link_read_symbols(file));
  }
  ~opened() {
    if (file) quib_close_file(file);
  }
};

TEST(ElfNearestLineFile, SymbolTableAnswersWithoutDebugInformation) {
  assembled a{ektest::scratch_dir("nearest-symbols")};
  // first holds two 4-byte nops (0 and 4); second starts at 8 and holds nop, retl and nop (8, 12
  // and 16), so offset 16 is second's last instruction.
  std::string obj = a.object("plain", R"(
  .file "plain.c"
  .text
  .globl first
  .type first,@function
first:
  nop
  nop
  .size first, .-first
  .type second,@function
second:
  nop
  retl
  nop
  .size second, .-second
)");
  opened o(obj);
  ASSERT_NE(o.file, nullptr);
  quib_section* text = quib_section_by_name(o.file, ".text");
  ASSERT_NE(text, nullptr);
  struct {
    uint64_t offset;
    const char* function;
  } cases[] = {{0, "first"}, {4, "first"}, {8, "second"}, {16, "second"}};
  for (const auto& c : cases) {
    const char* file = nullptr;
    const char* function = nullptr;
    // line starts at 7, so the check for 0 shows that the lookup writes the line even when it has
    // none.
    uint32_t line = 7;
    ASSERT_TRUE(elf_nearest_line(o.file, o.file->symbols, text, c.offset, &file, &function, &line, nullptr))
        << c.offset;
    EXPECT_STREQ(function, c.function) << c.offset;
    // With no debugging information, the file name comes from the .file symbol.
    EXPECT_STREQ(file, "plain.c") << c.offset;
    EXPECT_EQ(line, 0u);
  }
  // Removes the scratch directory; its exit status is not checked.
  ektest::run("rm -rf '" + a.dir + "'");
}

TEST(ElfNearestLineFile, NamesFromTheAlternateFile) {
  assembled a{ektest::scratch_dir("nearest-alt")};
  // The alternate file: a unit holding the shared subprogram DIE (at 12) and
  // its strings.  A linkage name is kept over the symbol table's.
  std::string alt = a.object("alt", R"(
  .section .debug_abbrev,"",@progbits
  .byte 1, 0x11, 1, 0, 0
  .byte 2, 0x2e, 0, 0x6e, 0x0e, 0, 0
  .byte 0
)" + std::string(unit_header) + R"(
  .byte 1
  .byte 2
  .long 5
  .byte 0
.Lend:
  .section .debug_str,"MS",@progbits,1
  .asciz "/src"
  .asciz "shared_fn"
)");
  // The file itself: its unit's directory is a string of the alternate file
  // and its subprogram takes its name from the alternate file's DIE.
  std::string main_obj = a.object("main", R"(
  .text
  .globl f
f:
  nop
  nop
  .section .debug_abbrev,"",@progbits
  .byte 1, 0x11, 1, 0x1b, 0xa1, 0x3e, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
  .byte 2, 0x2e, 0, 0x31, 0xa0, 0x3e, 0x11, 0x01, 0x12, 0x06, 0, 0
  .byte 0
)" + std::string(unit_header) + R"(
  .byte 1
  .long 0
  .long 0
  .long f
  .long 8
  .byte 2
  .long 12
  .long f
  .long 8
  .byte 0
.Lend:
)" + line_program("u.c", R"(
  .byte 3, 9, 1
  .byte 2, 2
)"));
  opened o(main_obj);
  ASSERT_NE(o.file, nullptr);
  quib_section* text = quib_section_by_name(o.file, ".text");
  ASSERT_NE(text, nullptr);
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  // The _ex form takes the alternate file's path; the function name comes from the alternate
  // file's DIE, and the directory comes from its strings, joined to the unit's file name.
  ASSERT_TRUE(elf_nearest_line_ex(o.file, alt.c_str(), o.file->symbols, text, 4, &file, &function, &line, nullptr));
  EXPECT_STREQ(function, "shared_fn");
  EXPECT_STREQ(file, "/src/u.c");
  EXPECT_EQ(line, 10u);
  ektest::run("rm -rf '" + a.dir + "'");
}

// A file whose debugging information went into a separate file names it by
// debug link (with the CRC of that file); the lookup reads the other file.
TEST(ElfNearestLineFile, SeparateDebugFileByDebugLink) {
  assembled a{ektest::scratch_dir("nearest-debuglink")};
  constexpr const char* code = R"(
  .text
  .globl f
f:
  nop
  nop
  nop
)";
  // The debug object holds the same code as the stripped one, plus a unit and a line program for
  // it.
  std::string debug = a.object("prog.debug", std::string(code) + R"(
  .section .debug_abbrev,"",@progbits
  .byte 1, 0x11, 1, 0x1b, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
  .byte 2, 0x2e, 0, 0x6e, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
  .byte 0
)" + std::string(unit_header) + R"(
  .byte 1
  .asciz "/src"
  .long 0
  .long f
  .long 12
  .byte 2
  .asciz "kept_apart"
  .long f
  .long 12
  .byte 0
.Lend:
)" + line_program("apart.c", R"(
  .byte 3, 4, 1
  .byte 2, 1
  .byte 3, 2, 1
  .byte 2, 2
)"));
  std::ifstream in(debug, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The CRC covers every byte of the assembled debug object, starting from 0, and is written into
  // the stripped file's link section.
  uint32_t crc = quib_crc32(0, reinterpret_cast<const uint8_t*>(contents.data()), contents.size());
  // object() appends ".o", so the object named "prog.debug" is written as prog.debug.o, the name
  // the link section holds; the CRC is written as a decimal word after 4-byte alignment.
  std::string stripped = a.object("prog", std::string(code) + R"(
  .section .gnu_debuglink,"",@progbits
  .asciz "prog.debug.o"
  .balign 4
  .long )" + std::to_string(crc) + "\n");
  opened o(stripped);
  ASSERT_NE(o.file, nullptr);
  quib_section* text = quib_section_by_name(o.file, ".text");
  ASSERT_NE(text, nullptr);
  struct {
    uint64_t offset;
    uint32_t line;
  } cases[] = {{0, 5}, {4, 7}, {8, 7}};
  for (const auto& c : cases) {
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
    ASSERT_TRUE(elf_nearest_line(o.file, o.file->symbols, text, c.offset, &file, &function, &line, nullptr))
        << c.offset;
    EXPECT_STREQ(function, "kept_apart") << c.offset;
    EXPECT_STREQ(file, "/src/apart.c") << c.offset;
    EXPECT_EQ(line, c.line) << c.offset;
  }

  // A debug file whose CRC does not match is not taken.
  std::ofstream(debug, std::ios::binary | std::ios::app) << '\0';
  opened changed(stripped);
  ASSERT_NE(changed.file, nullptr);
  text = quib_section_by_name(changed.file, ".text");
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  // The return value is not checked here; only the outputs are.
  elf_nearest_line(changed.file, changed.file->symbols, text, 4, &file, &function, &line, nullptr);
  EXPECT_EQ(line, 0u);
  EXPECT_STREQ(function, "f");
  ektest::run("rm -rf '" + a.dir + "'");
}

}  // namespace
