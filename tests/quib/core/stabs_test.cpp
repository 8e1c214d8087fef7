// Source positions from .stab sections built byte by byte: functions with
// relative line stabs, source files with absolute ones, included files,
// string-table parts, the cache, relocated stabs and damaged sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/section_fakes.h"

using sectest::log_scope;
using sectest::test_file;

namespace {

// Builds .stab and .stabstr sections in memory and checks what quib_stabs_nearest_line answers for
// offsets in .text. A stab_builder packs twelve-byte big-endian stabs and their string table. A
// stab_file puts copies of those bytes in debugging sections of a fake file, and its at() turns
// each answer into strings and numbers the tests compare. Each stab_file keeps one quib_stab_info
// across its queries and frees it when destroyed, so later lookups in a test can reuse what
// earlier ones built. The relocation tests swap in a reader that returns one relocation, kept in
// static storage, for the .stab section only.
enum : uint8_t { N_UNDF = 0x00, N_FUN = 0x24, N_SLINE = 0x44, N_SO = 0x64, N_SOL = 0x84 };

// Stabs and their strings, big-endian as the fake vector reads them.
struct stab_builder {
  // Raw stabs, twelve bytes each, in the order add is called.
  std::vector<uint8_t> stabs;
  // The table opens with a NUL, so index 0 names the empty string and the first real string lands
  // at index 1.
  std::string strings = std::string(1, '\0');
  // Offset in strings where the current string-table part begins; str returns indexes relative to
  // it.
  uint32_t part_start = 0;
  // Appends s and its terminator and returns its index within the current part; with part_start 0
  // and only the leading NUL, the first call returns 1.
  uint32_t str(const std::string& s) {
    uint32_t at = static_cast<uint32_t>(strings.size()) - part_start;
    strings += s;
    strings += '\0';
    return at;
  }
  // Layout per stab: bytes 0-3 string index, 4 type, 5 zero, 6-7 desc (the line number for
  // N_SLINE), 8-11 value; each multibyte field is big-endian to match the fake target.
  void add(uint8_t type, uint32_t strx, uint16_t desc, uint32_t value) {
    uint8_t b[12];
    quib_put_be32(strx, b);
    b[4] = type;
    b[5] = 0;
    quib_put_be16(desc, b + 6);
    quib_put_be32(value, b + 8);
    stabs.insert(stabs.end(), b, b + 12);
  }
  void add(uint8_t type, const std::string& s, uint16_t desc, uint32_t value) { add(type, str(s), desc, value); }
};

struct lookup {
  bool ok, found;
  std::string file, function;
  uint32_t line;
};

// A file whose stab sections hold the builder's bytes.
struct stab_file {
  quib_target target = sectest::make_section_target("fake-stabs", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  test_file f{&target};
  quib_section* text;
  quib_stab_info* info = nullptr;
  // Own copies of the builder's bytes; the in-memory sections point into these, so they must
  // outlive every lookup on this file.
  std::vector<uint8_t> stabs;
  std::string strings;
  stab_file(const stab_builder& b, const char* stab_name = ".stab", const char* str_name = ".stabstr",
            int64_t (*read_relocs)(quib*, quib_section*, quib_reloc**, quib_symbol**) = _quib_noreloc_canonicalize)
      : stabs(b.stabs), strings(b.strings) {
    // By default no relocations are read; the relocation tests pass their own reader.
    target.relocs_upper_bound = _quib_noreloc_upper_bound;
    target.read_relocs = read_relocs;
    text = quib_section_create_with_flags(f, ".text", QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS);
    // A null name leaves that section out, for the tests of missing sections.
    if (stab_name) in_memory(stab_name, stabs.data(), stabs.size());
    if (str_name) in_memory(str_name, reinterpret_cast<uint8_t*>(strings.data()), strings.size());
  }
  ~stab_file() { quib_stabs_info_free(f, &info); }
  quib_section* in_memory(const char* name, uint8_t* data, size_t size) {
    quib_section* s =
        quib_section_create_with_flags(f, name, QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_DEBUGGING);
    s->contents = data;
    s->size = size;
    return s;
  }
  lookup at(uint64_t offset) {
    lookup r{};
    const char* file_name = nullptr;
    const char* function = nullptr;
    // The same info slot is passed every time, so the first query fills it and later ones find it
    // filled.
    r.ok = quib_stabs_nearest_line(f, nullptr, text, offset, &r.found, &file_name, &function, &r.line, &info);
    r.file = file_name ? file_name : "(null)";
    r.function = function ? function : "(null)";
    return r;
  }
};

// A unit /src/x.c with main at 0x100 whose line stabs sit at 0, 8 and 16.
stab_builder main_unit(bool with_include = false) {
  stab_builder b;
  b.add(N_UNDF, 1, 0, 0);  // part header; its size is patched below
  // The two N_SO stabs give a directory and then a file name, which lookups join into /src/x.c.
  b.add(N_SO, "/src/", 0, 0x100);
  b.add(N_SO, "x.c", 0, 0x100);
  b.add(N_FUN, "main:F1", 0, 0x100);
  b.add(N_SLINE, 0, 3, 0);
  b.add(N_SLINE, 0, 4, 8);
  if (with_include) b.add(N_SOL, "inc.h", 0, 0x10c);
  b.add(N_SLINE, 0, 6, 16);
  // A nameless N_FUN closes the function, and the nameless N_SO closes the unit at 0x120.
  b.add(N_FUN, 0, 0, 0x20);
  b.add(N_SO, 0, 0, 0x120);
  // Writes the string size into the header's value field, byte 8 of the first stab.
  quib_put_be32(b.strings.size(), b.stabs.data() + 8);
  return b;
}

TEST(QuibStabs, FunctionLines) {
  log_scope ls;
  stab_file s(main_unit());
  struct {
    uint64_t offset;
    uint32_t line;
  } cases[] = {{0x100, 3}, {0x107, 3}, {0x10c, 4}, {0x10e, 4}, {0x110, 6}, {0x200, 6}, {0x10a, 4}, {0x100, 3}};
  for (auto& c : cases) {
    lookup r = s.at(c.offset);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.found) << std::hex << c.offset;
    EXPECT_EQ(r.line, c.line) << std::hex << c.offset;
    EXPECT_EQ(r.function, "main");
    EXPECT_EQ(r.file, "/src/x.c");
  }
  // Below every entry: nothing found, the file's own name.
  lookup r = s.at(0x50);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.file, "test.o");
  EXPECT_EQ(r.line, 0u);
  // The section's address counts.
  s.text->vma = 0x100;
  EXPECT_EQ(s.at(0xc).line, 4u);
}

TEST(QuibStabs, ComposedPathsAreReused) {
  log_scope ls;
  stab_file s(main_unit());
  const char* first = nullptr;
  const char* second = nullptr;
  const char* fn = nullptr;
  bool found = false;
  uint32_t line = 0;
  ASSERT_TRUE(quib_stabs_nearest_line(s.f, nullptr, s.text, 0x100, &found, &first, &fn, &line, &s.info));
  ASSERT_TRUE(quib_stabs_nearest_line(s.f, nullptr, s.text, 0x110, &found, &second, &fn, &line, &s.info));
  EXPECT_STREQ(first, "/src/x.c");
  // Both lookups return the same pointer, so the joined path is built once and kept in the info.
  EXPECT_EQ(first, second);
}

TEST(QuibStabs, IncludedFileTakesOver) {
  log_scope ls;
  stab_file s(main_unit(true));
  // 0x10a precedes the N_SOL at 0x10c, so the main file still holds.
  lookup r = s.at(0x10a);
  EXPECT_EQ(r.file, "/src/x.c");
  EXPECT_EQ(r.line, 4u);
  // After 0x10c the included name, joined to the unit's directory, becomes the file while the
  // function stays main.
  r = s.at(0x114);
  EXPECT_EQ(r.file, "/src/inc.h");
  EXPECT_EQ(r.line, 6u);
  EXPECT_EQ(r.function, "main");
}

TEST(QuibStabs, SourceFilesWithAbsoluteLines) {
  log_scope ls;
  stab_builder b;
  // With no function stabs, line values are absolute addresses and the function comes back null; a
  // single N_SO names the file with no directory.
  b.add(N_SO, "a.c", 0, 0x200);
  b.add(N_SLINE, 0, 10, 0x200);
  b.add(N_SLINE, 0, 11, 0x208);
  b.add(N_SO, "/abs/b.c", 0, 0x300);
  b.add(N_SLINE, 0, 20, 0x300);
  b.add(N_SLINE, 0, 21, 0x310);
  stab_file s(b);
  struct {
    uint64_t offset;
    const char* file;
    uint32_t line;
  } cases[] = {
      {0x204, "a.c", 10}, {0x208, "a.c", 11}, {0x2ff, "a.c", 11}, {0x308, "/abs/b.c", 20}, {0x400, "/abs/b.c", 21}};
  for (auto& c : cases) {
    lookup r = s.at(c.offset);
    EXPECT_TRUE(r.found) << std::hex << c.offset;
    EXPECT_EQ(r.file, c.file) << std::hex << c.offset;
    EXPECT_EQ(r.line, c.line) << std::hex << c.offset;
    EXPECT_EQ(r.function, "(null)");
  }
}

TEST(QuibStabs, StringTablePartsPerUnit) {
  log_scope ls;
  stab_builder b;
  b.add(N_UNDF, 0, 0, 0);
  b.add(N_SO, "one.c", 0, 0x100);
  b.add(N_FUN, "f:F1", 0, 0x100);
  b.add(N_SLINE, 0, 7, 0);
  // The first header's value is the table size so far, which is the first part's size.
  quib_put_be32(b.strings.size(), b.stabs.data() + 8);
  // The second unit counts its string indexes from its own part.
  b.part_start = static_cast<uint32_t>(b.strings.size());
  b.str("");  // index 0 of every part is the empty name
  // Remembers where the second header starts so its value field can be patched after its strings
  // are added.
  size_t header = b.stabs.size();
  b.add(N_UNDF, 0, 0, 0);
  b.add(N_SO, "two.c", 0, 0x200);
  b.add(N_FUN, "g:F1", 0, 0x200);
  b.add(N_SLINE, 0, 9, 4);
  // The second part's size leaves out the first part: the total minus part_start.
  quib_put_be32(b.strings.size() - b.part_start, b.stabs.data() + header + 8);
  stab_file s(b);
  lookup r = s.at(0x104);
  EXPECT_EQ(r.function, "f");
  EXPECT_EQ(r.file, "one.c");
  EXPECT_EQ(r.line, 7u);
  r = s.at(0x204);
  EXPECT_EQ(r.function, "g");
  EXPECT_EQ(r.file, "two.c");
  EXPECT_EQ(r.line, 9u);
}

TEST(QuibStabs, MissingOrEmptySections) {
  log_scope ls;
  stab_builder b = main_unit();
  {
    stab_file s(b, ".stab", nullptr);  // no string section, no alternatives
    lookup r = s.at(0x10c);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.file, "test.o");
    // The empty answer stays for later queries.
    EXPECT_TRUE(s.at(0x10c).ok);
  }
  {
    stab_file s(b, "$GDB_SYMBOLS$", "$GDB_STRINGS$");
    EXPECT_EQ(s.at(0x10c).line, 4u);
  }
  {
    stab_file s(b);
    // A stab section without contents fails the lookup instead of reporting nothing found.
    quib_section_by_name(s.f, ".stab")->flags &= ~QUIB_SEC_HAS_CONTENTS;
    EXPECT_FALSE(s.at(0x10c).ok);
  }
  {
    stab_file s(b);
    quib_section_by_name(s.f, ".stab")->size = 11;  // less than one stab
    EXPECT_FALSE(s.at(0x10c).ok);
  }
  {
    // A lone line stab, with no file or function, gives a successful lookup with nothing found.
    stab_builder none;
    none.add(N_SLINE, 0, 1, 0);
    stab_file s(none);
    lookup r = s.at(0);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.found);
  }
}

TEST(QuibStabs, HostileIndexesAndSizes) {
  log_scope ls;
  stab_builder b;
  b.add(N_UNDF, 0, 0, 0xfffffff0);  // a part size far past the strings
  // String indexes far past the table: the test expects the names they would give to come back
  // null while the line data is still used.
  b.add(N_SO, 0x7fffffff, 0, 0x100);
  b.add(N_FUN, 0xffffffff, 0, 0x100);
  b.add(N_SLINE, 0, 5, 0);
  b.add(N_UNDF, 0, 0, 0);
  b.add(N_SOL, 0xfffffff0, 0, 0x100);
  b.add(N_SLINE, 0, 6, 4);
  b.stabs.push_back(0x64);  // a partial stab at the end is ignored
  stab_file s(b);
  lookup r = s.at(0x106);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.line, 6u);
  EXPECT_EQ(r.function, "(null)");
  EXPECT_EQ(r.file, "(null)");
}

// One relocation against the function stab's value, for the relocation tests.
struct stab_reloc_fixture {
  // Static members let the plain read function, which gets no context, reach the relocation and
  // its symbol.
  static inline reloc_howto howto{};
  static inline quib_symbol symbol{};
  // The relocation names its symbol through this slot, which points at symbol.
  static inline quib_symbol* slot = &symbol;
  static inline quib_reloc reloc{};
  static int64_t read(quib*, quib_section* section, quib_reloc** array, quib_symbol**) {
    // Any other section, .stabstr included, reports no relocations.
    if (strcmp(section->name, ".stab") != 0) return 0;
    array[0] = &reloc;  // the bound of the vector leaves room for one pointer
    return 1;
  }
};

TEST(QuibStabs, RelocatedStabs) {
  log_scope ls;
  using fx = stab_reloc_fixture;
  stab_builder b = main_unit();
  // The function stab is the fourth; its value is relative to .text.
  quib_put_be32(0x100, b.stabs.data() + 3 * 12 + 8);
  // The value already in the stab is the addend.
  fx::howto = reloc_howto{1, 4, 32, 0, 0, QUIB_OVF_BITFIELD, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, nullptr, "R32"};
  // Relocation at byte 44, the function stab's value field, against symbol through slot, with
  // addend 0.
  fx::reloc = quib_reloc{&fx::slot, 3 * 12 + 8, 0, &fx::howto};
  stab_file s(b, ".stab", ".stabstr", fx::read);
  s.text->vma = 0x1000;
  // s.text exists only after the constructor, so the symbol is tied to it here, before the first
  // lookup.
  fx::symbol = quib_symbol{};
  fx::symbol.section = s.text;
  fx::symbol.value = 0;
  // The stab now reads 0x1100: offset 0x10c of .text is 0x110c.
  lookup r = s.at(0x10c);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.line, 4u);
  EXPECT_EQ(r.function, "main");
  // Address 0x100c lies before the relocated function at 0x1100, and no line is expected there.
  EXPECT_FALSE(s.at(0x0c).found);
}

TEST(QuibStabs, UnsupportedRelocationsFail) {
  log_scope ls;
  quibtest::capture_messages cap;
  using fx = stab_reloc_fixture;
  struct {
    const char* what;
    reloc_howto howto;
    uint64_t address;
    bool ok;
  } cases[] = {
      {"pc-relative", {1, 4, 32, 0, 0, QUIB_OVF_SIGNED, 0, 1, 0, 0, 0, 0, 0xffffffff, nullptr, "PC32"}, 8, false},
      {"16 bits", {2, 2, 16, 0, 0, QUIB_OVF_SIGNED, 0, 0, 0, 0, 0, 0, 0xffff, nullptr, "R16"}, 8, false},
      {"outside the stabs",
       {1, 4, 32, 0, 0, QUIB_OVF_BITFIELD, 0, 0, 0, 0, 0, 0, 0xffffffff, nullptr, "R32"},
       10 * 12 - 2,
       false},
      {"no field is skipped", {0, 0, 0, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0, nullptr, "NONE"}, 1000, true},
  };
  // Each case gets a fresh file, cleared messages and a cleared error code, so the checks see only
  // this lookup's effects.
  for (auto& c : cases) {
    quibtest::captured_messages().clear();
    fx::howto = c.howto;
    fx::reloc = quib_reloc{&fx::slot, c.address, 0, &fx::howto};
    fx::symbol = quib_symbol{};
    fx::symbol.section = quib_abs_section;
    stab_file s(main_unit(), ".stab", ".stabstr", fx::read);
    quib_set_error(QUIB_ERR_NONE);
    lookup r = s.at(0x10c);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r.line, 4u) << c.what;
    } else {
      // A rejected relocation fails the lookup with an invalid-operation error and exactly one
      // message.
      EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION) << c.what;
      ASSERT_EQ(quibtest::captured_messages().size(), 1u) << c.what;
      EXPECT_EQ(quibtest::captured_messages()[0], "unsupported .stab relocation");
    }
  }
}

TEST(QuibStabs, IndexOrder) {
  quib_stab_index_entry a{}, b{};
  a.address = 5;
  b.address = 5;
  a.sequence = 1;
  b.sequence = 2;
  // Equal addresses are ordered by sequence.
  EXPECT_LT(_quib_stab_index_compare(&a, &b), 0);
  EXPECT_GT(_quib_stab_index_compare(&b, &a), 0);
  EXPECT_EQ(_quib_stab_index_compare(&a, &a), 0);
  b.address = 4;
  EXPECT_GT(_quib_stab_index_compare(&a, &b), 0);
  // The largest address still sorts after 5, so the order holds over the whole unsigned range.
  b.address = ~uint64_t{0};
  EXPECT_LT(_quib_stab_index_compare(&a, &b), 0);
}

}  // namespace
