// The DWARF 2-5 reader on hand-made sections: unit headers and line tables it
// refuses, with the messages and codes it gives; line programs (row order,
// duplicates, nested sequences, file names), the address trie past one leaf,
// section placing in relocatable objects, and references to declarations in
// other units.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "quib/core/messages.h"
#include "tests/quib/dwarf_fakes.h"
#include "tests/quib/quib_fakes.h"

namespace {

using dwarftest::bytes;
using dwarftest::memory_elf;

// DW_LANG_C99, the language written into every unit DIE.
constexpr uint32_t lang_c99 = 0x0c;

// Abbreviation 1 is a compile unit with children: name and comp_dir strings, stmt_list data4,
// low_pc as an address, high_pc as a data4 size, and a data1 language. Abbreviation 2 is a
// childless subprogram with a name, low_pc and a data4 size. The final 0 ends the table.
std::string basic_abbrevs() {
  bytes a;
  a.uleb(1).uleb(0x11).u8(1);
  a.uleb(0x03).uleb(0x08).uleb(0x1b).uleb(0x08).uleb(0x10).uleb(0x06);
  a.uleb(0x11).uleb(0x01).uleb(0x12).uleb(0x06).uleb(0x13).uleb(0x0b).uleb(0).uleb(0);
  a.uleb(2).uleb(0x2e).u8(0).uleb(0x03).uleb(0x08).uleb(0x11).uleb(0x01).uleb(0x12).uleb(0x06).uleb(0).uleb(0);
  // 3: a declaration with a name, file and line; 4: a definition naming its
  // declaration through DW_AT_specification (ref_addr); 5: the same, ref4.
  a.uleb(3).uleb(0x2e).u8(0).uleb(0x03).uleb(0x08).uleb(0x3a).uleb(0x0b).uleb(0x3b).uleb(0x0b).uleb(0).uleb(0);
  a.uleb(4).uleb(0x2e).u8(0).uleb(0x47).uleb(0x10).uleb(0x11).uleb(0x01).uleb(0x12).uleb(0x06).uleb(0).uleb(0);
  a.uleb(5).uleb(0x2e).u8(0).uleb(0x47).uleb(0x13).uleb(0x11).uleb(0x01).uleb(0x12).uleb(0x06).uleb(0).uleb(0);
  a.uleb(0);
  return a.s;
}

// Attributes are written in abbreviation 1's order; low and size give the unit's range as low to
// low + size.
bytes unit_die(const std::string& name, const std::string& comp_dir, uint32_t line_offset, uint32_t low,
               uint32_t size) {
  bytes d;
  d.uleb(1).str(name).str(comp_dir).u32(line_offset).u32(low).u32(size).u8(lang_c99);
  return d;
}

// Writes no terminator; the caller ends the unit's children with u8(0).
bytes& function_die(bytes& d, const std::string& name, uint32_t low, uint32_t size) {
  return d.uleb(2).str(name).u32(low).u32(size);
}

// One sequence of (address, line) rows of file 1, ended at end.
std::string lines(const std::vector<std::pair<uint32_t, uint32_t>>& rows, uint32_t end,
                  std::vector<std::string> dirs = {},
                  std::vector<std::pair<std::string, uint32_t>> files = {{"a.c", 0}}) {
  // row_at carries the current line across rows, so each row needs only its difference from the
  // previous one.
  bytes p;
  uint32_t line = 1;
  for (auto [address, l] : rows) dwarftest::row_at(p, address, l, &line);
  dwarftest::set_address(p, end);
  dwarftest::end_sequence(p);
  return dwarftest::line_table(dirs, files, p);
}

struct answer {
  bool ok = false;
  std::string file;
  std::string function;
  uint32_t line = 0;
};

// Missing outputs become empty strings; the discriminator is not asked for.
answer ask(quib* file, quib_section* section, uint64_t offset, quib_symbol** symbols = nullptr) {
  answer a;
  const char* f = nullptr;
  const char* fn = nullptr;
  a.ok = elf_nearest_line(file, symbols, section, offset, &f, &fn, &a.line, nullptr);
  a.file = f ? f : "";
  a.function = fn ? fn : "";
  return a;
}

// One 0x1000-byte .text plus the three debug sections the reader needs; abbrev defaults to
// basic_abbrevs().
struct simple_object {
  memory_elf elf;
  quib_section* text;
  simple_object(const std::string& info, const std::string& line, const std::string& abbrev = basic_abbrevs()) {
    text = elf.code(".text", 0x1000);
    elf.add(".debug_abbrev", abbrev);
    elf.add(".debug_info", info);
    elf.add(".debug_line", line);
  }
};

TEST(DwarfUnits, DamagedHeadersAreReportedAndStopTheReading) {
  // A correct unit, appended after each damaged one to show that reading stops at the damage.
  std::string good = [] {
    bytes d = unit_die("a.c", "/src", 0, 0, 0x100);
    function_die(d, "f", 0, 0x100).u8(0);
    return dwarftest::info_unit(d);
  }();
  struct case_ {
    const char* what;
    std::string info;
    const char* message;  // null: none
  } cases[] = {
      {"trailing zeros", std::string(16, '\0'), nullptr},
      {"version 7", dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x100), 7),
       "DWARF error: found dwarf version '7', this reader only handles version 2, 3, 4 and 5 information"},
      {"address size 3", dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x100), 4, 0, 3),
       "DWARF error: found address size '3', this reader can only handle address sizes '2', '4' and '8'"},
      {"address size 9", dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x100), 4, 0, 9),
       "DWARF error: found address size '9', this reader can not handle sizes greater than '8'"},
      {"unknown abbreviation", dwarftest::info_unit(bytes().uleb(77)), "DWARF error: could not find abbrev number 77"},
      {"length past the section", bytes().u32(0x1000).u16(4).s, nullptr},
      {"abbreviation offset past the section", dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x100), 4, 0x999),
       nullptr},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    quibtest::capture_messages capture;
    // The good unit comes after the damaged one and is never trusted.
    simple_object o(c.info + good, lines({{0, 3}}, 0x100));
    // Setting an unrelated code first lets the test see that a reported fault overwrites it with
    // QUIB_ERR_BAD_VALUE.
    quib_set_error(QUIB_ERR_NO_MEMORY);  // an older failure's code, which a told one replaces
    answer a = ask(o.elf, o.text, 0x10);
    EXPECT_FALSE(a.ok);
    std::string message = c.message ? c.message : "";
    // This message holds the abbreviation section's size, so it is built here; 0x999 is 2457 in
    // decimal.
    if (!c.message && std::string(c.what) == "abbreviation offset past the section")
      message = "DWARF error: offset (2457) greater than or equal to .debug_abbrev size (" +
                std::to_string(basic_abbrevs().size()) + ")";
    if (!message.empty()) {
      ASSERT_EQ(quibtest::captured_messages().size(), 1u);
      EXPECT_EQ(quibtest::captured_messages()[0], message);
      EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    } else {
      EXPECT_TRUE(quibtest::captured_messages().empty());
    }
    // A second lookup learns the same quickly, without new messages.
    EXPECT_FALSE(ask(o.elf, o.text, 0x10).ok);
  }
  // Clears the global code so later tests do not start with it.
  quib_set_error(QUIB_ERR_NONE);
}

// A DIE whose abbreviation the table lacks is reported once per file: again
// for a second file with the same fault, not again for the same file.
TEST(DwarfUnits, MissingAbbreviationOfADieIsReportedOncePerFile) {
  bytes d = unit_die("a.c", "/src", 0, 0, 0x100);
  // The unit DIE has children, so this 77 is read as a child's abbreviation code, which the table
  // lacks.
  d.uleb(77);
  std::string info = dwarftest::info_unit(d);
  quibtest::capture_messages capture;
  std::vector<std::string> want;
  // Two separate objects with the same fault: the list grows by exactly one message per object
  // despite two lookups each.
  for (int file = 0; file < 2; file++) {
    simple_object o(info, lines({{0, 3}}, 0x100));
    ask(o.elf, o.text, 0x10);
    ask(o.elf, o.text, 0x20);
    want.push_back("DWARF error: could not find abbrev number 77");
    EXPECT_EQ(quibtest::captured_messages(), want) << "file " << file;
  }
}

TEST(DwarfUnits, UnhandledFormFailsTheUnit) {
  bytes a;
  // A compile unit whose only attribute, the name, uses a form the reader does not handle.
  a.uleb(1).uleb(0x11).u8(0).uleb(0x03).uleb(0x1c).uleb(0).uleb(0).uleb(0);  // name as DW_FORM_ref_sup4
  bytes d;
  // Abbreviation 1 followed by four bytes where the name's value would go.
  d.uleb(1).u32(0);
  quibtest::capture_messages capture;
  simple_object o(dwarftest::info_unit(d), lines({{0, 3}}, 0x10), a.s);
  EXPECT_FALSE(ask(o.elf, o.text, 0).ok);
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "DWARF error: invalid or unhandled FORM value: 0x1c");
}

TEST(DwarfLines, RowsAreKeptInAddressOrder) {
  bytes d = unit_die("a.c", "/src", 0, 0, 0x40);
  function_die(d, "f", 0, 0x40).u8(0);
  // Decreasing addresses, a duplicate (the later row stands) and a jump back.
  simple_object o(dwarftest::info_unit(d),
                  lines({{0x20, 2}, {0x10, 1}, {0x30, 3}, {0x30, 7}, {0x08, 9}, {0x00, 4}}, 0x40));
  struct {
    uint64_t offset;
    uint32_t line;
  } expected[] = {{0x00, 4}, {0x04, 4}, {0x08, 9}, {0x10, 1}, {0x1f, 1}, {0x20, 2}, {0x30, 7}, {0x3f, 7}};
  for (auto e : expected) {
    answer a = ask(o.elf, o.text, e.offset);
    EXPECT_TRUE(a.ok) << e.offset;
    EXPECT_EQ(a.line, e.line) << e.offset;
    EXPECT_EQ(a.file, "/src/a.c");
    EXPECT_EQ(a.function, "f");
  }
  // The end address 0x40 lies past both the last row and f's range 0..0x40, so there is neither a
  // line nor a function.
  answer past = ask(o.elf, o.text, 0x40);
  EXPECT_EQ(past.line, 0u);
  EXPECT_EQ(past.function, "");
}

TEST(DwarfLines, NestedSequenceWithTheSameStartIsDropped) {
  bytes p;
  uint32_t line = 1;
  dwarftest::row_at(p, 0, 5, &line);
  dwarftest::set_address(p, 0x10);
  dwarftest::end_sequence(p);
  line = 1;
  dwarftest::row_at(p, 0, 1, &line);
  dwarftest::set_address(p, 0x40);
  dwarftest::end_sequence(p);
  simple_object o(dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x40)),
                  dwarftest::line_table({}, {{"a.c", 0}}, p));
  EXPECT_EQ(ask(o.elf, o.text, 0x8).line, 1u);
  EXPECT_EQ(ask(o.elf, o.text, 0x30).line, 1u);
}

TEST(DwarfLines, HeaderFaults) {
  struct case_ {
    const char* what;
    uint32_t max_ops, line_range;
    const char* message;
  } cases[] = {
      {"no operations per instruction", 0, 14, "DWARF error: invalid maximum operations per instruction"},
      {"line range 0", 1, 0, nullptr},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    bytes p;
    // A special opcode's line advance depends on the line range, so a zero range must be refused
    // before the program runs.
    p.u8(20);  // a special opcode
    dwarftest::end_sequence(p);
    quibtest::capture_messages capture;
    simple_object o(dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x40)),
                    dwarftest::line_table({}, {{"a.c", 0}}, p, 4, c.max_ops, c.line_range));
    EXPECT_FALSE(ask(o.elf, o.text, 0).ok);
    if (c.message) {
      ASSERT_EQ(quibtest::captured_messages().size(), 1u);
      EXPECT_EQ(quibtest::captured_messages()[0], c.message);
    } else {
      EXPECT_TRUE(quibtest::captured_messages().empty());
    }
  }
}

// Each damaged line table is told once, and the lookup leaves the code of
// that failure, not one an earlier failure left behind.
TEST(DwarfLines, DamagedTablesGiveOneMessageAndTheirCode) {
  const std::string good = lines({{0, 3}}, 0x40);
  // Copies the good table and overwrites bytes from at onward with the given values.
  auto patched = [&good](size_t at, std::initializer_list<uint8_t> values) {
    std::string t = good;
    for (uint8_t v : values) t[at++] = static_cast<char>(v);
    return t;
  };
  // Overwrites the 32-bit big-endian unit length at the table's start.
  auto with_length = [&patched](uint32_t length) {
    return patched(0, {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  };
  // The space remaining is the section size less the 4-byte length field itself.
  char bigger[160];
  snprintf(bigger, sizeof bigger,
           "DWARF error: line info data is bigger (0x1000) than the space remaining in the section (%#x)",
           static_cast<unsigned>(good.size() - 4));
  // An extended opcode (0, then length 1) whose sub-opcode 0x55 the reader does not know.
  bytes unknown_extended;
  unknown_extended.u8(0).uleb(1).u8(0x55);
  dwarftest::end_sequence(unknown_extended);
  struct case_ {
    const char* what;
    std::string line;
    std::string message;
  } cases[] = {
      {"a section of 12 bytes", good.substr(0, 12), "DWARF error: line info section is too small (12)"},
      {"a length past the section", with_length(0x1000), bigger},
      {"a length shorter than the version", with_length(1), "DWARF error: unhandled .debug_line version 0"},
      {"version 6", patched(4, {0, 6}), "DWARF error: unhandled .debug_line version 6"},
      // The length ends the table three bytes after the header length.
      {"a prologue cut short", with_length(9), "DWARF error: ran out of room reading prologue"},
      // The opcode base (13) asks for more standard-opcode lengths than remain.
      {"opcode lengths cut short", with_length(16), "DWARF error: ran out of room reading opcodes"},
      {"a DWARF 5 segment selector", patched(4, {0, 5, 4, 1}),
       "DWARF error: line info unsupported segment selector size 1"},
      {"an unknown extended opcode", dwarftest::line_table({}, {{"a.c", 0}}, unknown_extended),
       "DWARF error: mangled line number section"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    quibtest::capture_messages capture;
    simple_object o(dwarftest::info_unit(unit_die("a.c", "/src", 0, 0, 0x40)), c.line);
    quib_set_error(QUIB_ERR_NO_MEMORY);
    EXPECT_EQ(ask(o.elf, o.text, 0).line, 0u);
    EXPECT_EQ(quibtest::captured_messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  }
  quib_set_error(QUIB_ERR_NONE);
}

TEST(DwarfLines, FileNamesJoinDirectories) {
  struct case_ {
    const char* comp_dir;
    std::vector<std::string> dirs;
    uint32_t dir;
    const char* expected;
  } cases[] = {
      {"/src", {}, 0, "/src/a.c"},
      {"/src", {"lib"}, 1, "/src/lib/a.c"},
      {"/src", {"/usr/include"}, 1, "/usr/include/a.c"},
      {"host.:/src", {}, 0, "/src/a.c"},
      {"c:/src", {}, 0, "c:/src/a.c"},
      {"/src", {}, 7, "/src/a.c"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.expected);
    simple_object o(dwarftest::info_unit(unit_die("a.c", c.comp_dir, 0, 0, 0x40)),
                    lines({{0, 3}}, 0x40, c.dirs, {{"a.c", c.dir}}));
    EXPECT_EQ(ask(o.elf, o.text, 4).file, c.expected);
  }
}

TEST(DwarfUnits, ManyUnitsAreFoundThroughTheAddressTrie) {
  // Twenty units, each with its own function and line table.
  std::string info, line;
  // Each unit's stmt_list is the current size of line, so unit i points at its own table; ranges
  // at i*0x100 of size 0x80 leave gaps.
  for (uint32_t i = 0; i < 20; i++) {
    bytes d = unit_die("a.c", "/src", static_cast<uint32_t>(line.size()), i * 0x100, 0x80);
    function_die(d, "f" + std::to_string(i), i * 0x100, 0x80).u8(0);
    info += dwarftest::info_unit(d);
    line += lines({{i * 0x100, 3}}, i * 0x100 + 0x80);
  }
  simple_object o(info, line);
  // The second round finds each unit through what the first built; 0x90 falls in a gap and gets no
  // function.
  for (uint32_t round = 0; round < 2; round++)
    for (uint32_t i = 0; i < 20; i++) {
      answer a = ask(o.elf, o.text, i * 0x100 + 4);
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.function, "f" + std::to_string(i));
      EXPECT_EQ(a.line, 3u);
      EXPECT_EQ(ask(o.elf, o.text, i * 0x100 + 0x90).function, "");
    }
}

TEST(DwarfSections, SectionsAreReadOnceForManyLookups) {
  // A unit of 100 functions, one line row each.  After the first lookup the
  // sections' bytes are wiped: every later answer must come from what was
  // built then, not from reading the sections again.
  bytes d = unit_die("a.c", "/src", 0, 0, 100 * 0x10);
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (uint32_t i = 0; i < 100; i++) {
    function_die(d, "f" + std::to_string(i), i * 0x10, 0x10);
    rows.emplace_back(i * 0x10, i + 10);
  }
  d.u8(0);
  simple_object o(dwarftest::info_unit(d), lines(rows, 100 * 0x10));
  ASSERT_EQ(ask(o.elf, o.text, 0).line, 10u);
  for (quib_section* s = o.elf->first_section; s; s = s->next)
    if (s->flags & QUIB_SEC_DEBUGGING) memset(s->contents, 0xff, s->size);
  for (uint32_t n = 0; n < 10000; n++) {
    // 37 and 100 are coprime, so n*37 % 100 visits all 100 functions in scrambled order; (n % 4) *
    // 4 probes offsets 0, 4, 8 and 12 within each 0x10-byte function.
    uint32_t i = (n * 37) % 100;
    answer a = ask(o.elf, o.text, i * 0x10 + (n % 4) * 4);
    ASSERT_TRUE(a.ok) << n;
    ASSERT_EQ(a.line, i + 10) << n;
    ASSERT_EQ(a.function, "f" + std::to_string(i)) << n;
  }
}

TEST(DwarfSections, RelocatableSectionsArePlacedForTheLookupOnly) {
  memory_elf elf;
  quib_section* first = elf.code(".text.a", 6, 2);
  quib_section* second = elf.code(".text.b", 8, 2);
  bytes d = unit_die("a.c", "/src", 0, 0, 0x10);
  function_die(d, "a", 0, 6);
  function_die(d, "b", 8, 8).u8(0);
  elf.add(".debug_abbrev", basic_abbrevs());
  elf.add(".debug_info", dwarftest::info_unit(d));
  elf.add(".debug_line", lines({{0, 1}, {8, 2}}, 0x10));
  answer a = ask(elf, first, 2);
  answer b = ask(elf, second, 2);
  EXPECT_EQ(a.line, 1u);
  EXPECT_EQ(a.function, "a");
  EXPECT_EQ(b.line, 2u);
  EXPECT_EQ(b.function, "b");
  // Placement lasts only for the lookup; afterwards both vmas are 0 again.
  EXPECT_EQ(first->vma, 0u);
  EXPECT_EQ(second->vma, 0u);
}

TEST(DwarfFunctions, DeclarationsInOtherUnitsAndRecursion) {
  // Unit 1 defines g through a specification in unit 2, read on demand.
  bytes d1 = unit_die("a.c", "/src", 0, 0, 0x40);
  // Unit 1's size is measured with a placeholder reference of the same width, and the ASSERT below
  // confirms it did not change.
  size_t unit1_size = dwarftest::info_unit(bytes(d1).uleb(4).u32(0).u32(0).u32(0x40).u8(0)).size();
  bytes d2 = unit_die("b.c", "/src", 0, 0x1000, 0);
  // 11 bytes is a 32-bit unit header for versions 2-4 (length 4, version 2, abbreviation offset 4,
  // address size 1). The declaration thus sits right after unit 2's unit DIE, counted from the
  // section start as DW_FORM_ref_addr needs.
  size_t decl_at = unit1_size + 11 + d2.size();
  d1.uleb(4).u32(static_cast<uint32_t>(decl_at)).u32(0).u32(0x40).u8(0);
  d2.uleb(3).str("declared").u8(1).u8(42).u8(0);
  std::string info = dwarftest::info_unit(d1) + dwarftest::info_unit(d2);
  ASSERT_EQ(dwarftest::info_unit(d1).size(), unit1_size);
  {
    simple_object o(info, lines({{0, 3}}, 0x40));
    answer a = ask(o.elf, o.text, 8);
    EXPECT_EQ(a.function, "declared");
    EXPECT_EQ(a.line, 3u);
  }
  // A chain of specifications that never ends in a name.
  bytes chain = unit_die("a.c", "/src", 0, 0, 0x40);
  // ref4 is relative to its unit, so base is the unit-relative offset of the first abbreviation-5
  // DIE.
  uint32_t base = static_cast<uint32_t>(11 + chain.size());
  // Each DIE is 13 bytes (code plus three words) and refers to the one after it, 120 links in all.
  for (uint32_t i = 0; i < 120; i++) chain.uleb(5).u32(base + (i + 1) * 13).u32(0).u32(0x40);
  chain.uleb(2).str("end").u32(0).u32(0).u8(0);
  quibtest::capture_messages capture;
  simple_object o(dwarftest::info_unit(chain), lines({{0, 3}}, 0x40));
  ask(o.elf, o.text, 8);
  ASSERT_FALSE(quibtest::captured_messages().empty());
  EXPECT_EQ(quibtest::captured_messages()[0], "DWARF error: abstract instance recursion detected");
}

TEST(DwarfFunctions, LongChainOfUnitsEndsWithoutExhaustingTheStack) {
  // Each unit's function is declared in the next unit, whose declaration
  // names a file, so reading one unit reads the next from inside it.
  constexpr uint32_t units = 20000;
  std::vector<bytes> dies(units);
  std::vector<uint32_t> decl_offset(units);
  std::string info;
  for (uint32_t i = 0; i < units; i++) {
    bytes d = unit_die("u.c", "/src", 0, i * 0x10, 0x10);
    // The declaration's offset within the whole section: units before it, this unit's 11-byte
    // header and its unit DIE.
    decl_offset[i] = static_cast<uint32_t>(info.size() + 11 + d.size());
    d.uleb(3).str("decl").u8(1).u8(7);
    d.uleb(4).u32(0).u32(i * 0x10).u32(0x10).u8(0);
    info += dwarftest::info_unit(d);
  }
  // Point every definition at the next unit's declaration.
  for (uint32_t i = 0; i + 1 < units; i++) {
    uint32_t at = decl_offset[i] + 1 + 5 + 1 + 1 + 1;  // after the declaration DIE: the definition's reference
    // The reference is written big-endian, as in the rest of these sections.
    for (int k = 0; k < 4; k++) info[at + k] = static_cast<char>(decl_offset[i + 1] >> (24 - 8 * k));
  }
  quibtest::capture_messages capture;
  simple_object o(info, lines({{0, 3}}, units * 0x10));
  answer a = ask(o.elf, o.text, 0x4);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.line, 3u);
}

// An object with no debug sections: each lookup fails quietly, the second as much as the first.
TEST(DwarfSections, NoInfoSectionAnswersFalseWithoutMessage) {
  quibtest::capture_messages capture;
  memory_elf elf;
  quib_section* text = elf.code(".text", 0x10);
  EXPECT_FALSE(ask(elf, text, 0).ok);
  EXPECT_FALSE(ask(elf, text, 0).ok);
  EXPECT_TRUE(quibtest::captured_messages().empty());
}

}  // namespace
