// The map file, the cross-reference table and NOCROSSREFS end to end: clang-
// and llvm-mc-made SPARC objects linked by ek, the map's sections and symbols
// checked against llvm-readelf, the table's layout checked line by line, and a
// prohibited cross reference failing the link.  The table's snapshot around
// as-needed libraries is checked in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ek/driver/ekmain.h"
#include "ek/layout/ekcref.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/ek/lang_state.h"
#include "tests/ek/programs.h"
#include "tests/ek/scratch_fixture.h"
#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

using ektest::read_file;
using ektest::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex8(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(v));
  return b;
}

// A size as the map prints it: "0x" and the digits, right-aligned in 10 columns.
std::string size_field(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  char f[32];
  snprintf(f, sizeof f, "%10s", b);
  return f;
}

class MapCref : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "mapcref"; }
  void start_object() { start_code(); }
};

struct readelf_section {
  std::string name;
  uint64_t address;
  uint64_t size;
};

// The allocated sections of llvm-readelf -S.
std::vector<readelf_section> allocated_sections(const std::string& text) {
  std::vector<readelf_section> out;
  std::regex row(R"(\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+(\S*A\S*)\s)");
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      out.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
  }
  return out;
}

// The defined global FUNC and OBJECT symbols of llvm-readelf -s: name to value.
std::map<std::string, uint64_t> global_symbols(const std::string& text) {
  std::map<std::string, uint64_t> out;
  std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+(FUNC|OBJECT)\s+GLOBAL\s+\S+\s+(\d+)\s+(\S+)$)");
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out[m[4]] = std::stoull(m[1], nullptr, 16);
  }
  return out;
}

// An output section's line (the name at column 0, address and size after it,
// on the next line when the name is long), or "" when missing.
std::string output_section_line(const std::vector<std::string>& map, const std::string& name) {
  for (size_t n = 0; n < map.size(); ++n) {
    if (map[n].rfind(name, 0) != 0) continue;
    if (map[n] == name && n + 1 < map.size()) return map[n] + "\n" + map[n + 1];
    if (map[n].size() > name.size() && map[n][name.size()] == ' ') return map[n];
  }
  return "";
}

const std::string program = std::string(progtest::sys_write_c) + R"(
int counter = 3;
int table[64];
const char message[] = "mapped\n";
static int hidden[4];
__attribute__((noinline)) int bump(int by) { counter += by; table[by] = counter; hidden[by & 3] = by; return counter + hidden[1]; }
int main(void) {
  bump(2);
  return sys_write(1, message, sizeof message - 1) == (long)(sizeof message - 1) ? 0 : 1;
}
)";

// The map of a small program lists the memory configuration, the script and
// every allocated output section and global symbol where llvm-readelf finds them.
TEST_F(MapCref, MapFileAgreesWithReadelf) {
  start_object();
  compile("prog", program);
  auto r = in_dir(ek + " -Map prog.map -o prog start.o prog.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "mapped\n");

  std::string map = read_file(dir + "/prog.map");
  std::vector<std::string> lines = lines_of(map);
  EXPECT_NE(map.find("\nMemory Configuration\n\nName             Origin             Length             Attributes\n"
                     "*default*        0x00000000         0xffffffff\n"),
            std::string::npos)
      << map;
  EXPECT_NE(map.find("\nLinker script and memory map\n\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\nLOAD start.o\nLOAD prog.o\n"), std::string::npos) << map;
  EXPECT_NE(map.find("OUTPUT(prog elf32-sparc)"), std::string::npos) << map;

  auto readelf = in_dir(std::string(EK_LLVM_READELF) + " -S --wide prog", false);
  ASSERT_EQ(readelf.status, 0);
  std::vector<readelf_section> sections = allocated_sections(readelf.output);
  ASSERT_GE(sections.size(), 3u) << readelf.output;
  for (const readelf_section& s : sections) {
    std::string line = output_section_line(lines, s.name);
    ASSERT_FALSE(line.empty()) << s.name << "\n" << map;
    EXPECT_NE(line.find("0x" + hex8(s.address) + " " + size_field(s.size)), std::string::npos)
        << s.name << ": " << line;
  }

  // Every input section of prog.o placed in .text sits inside it, and the
  // symbols defined there print at their final addresses.
  auto symbols_out = in_dir(std::string(EK_LLVM_READELF) + " -s --wide prog", false);
  ASSERT_EQ(symbols_out.status, 0);
  std::map<std::string, uint64_t> symbols = global_symbols(symbols_out.output);
  for (const char* name : {"main", "bump", "counter", "table", "message", "_start"}) {
    ASSERT_TRUE(symbols.count(name)) << name << "\n" << symbols_out.output;
    std::string expected = std::string(16, ' ') + "0x" + hex8(symbols[name]) + std::string(16, ' ') + name;
    EXPECT_NE(map.find("\n" + expected + "\n"), std::string::npos) << expected << "\n" << map;
  }
  std::regex input_line(R"(^ \.text\s+0x([0-9a-f]{8})\s+0x([0-9a-f]+) prog\.o$)");
  bool seen = false;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, input_line)) continue;
    seen = true;
    uint64_t at = std::stoull(m[1], nullptr, 16);
    uint64_t end = at + std::stoull(m[2], nullptr, 16);
    for (const char* name : {"main", "bump"}) {
      EXPECT_LE(at, symbols[name]) << name << ": " << line;
      EXPECT_LT(symbols[name], end) << name << ": " << line;
    }
  }
  EXPECT_TRUE(seen) << map;
  // Sections nothing keeps are listed as discarded, with their file.
  EXPECT_NE(map.find("\nDiscarded input sections\n\n"), std::string::npos) << map;
}

// -M prints the same report to standard output, and --no-print-map-discarded
// leaves the discarded-sections part out altogether.
TEST_F(MapCref, MapToStandardOutputAndDiscardedSwitch) {
  start_object();
  compile("prog", program);
  auto r = in_dir(ek + " -M -o prog start.o prog.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\nMemory Configuration\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nLinker script and memory map\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Discarded input sections"), std::string::npos) << r.output;

  r = in_dir(ek + " -M --no-print-map-discarded -o prog start.o prog.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Discarded input sections"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("There are no discarded input sections"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nMemory Configuration\n"), std::string::npos) << r.output;

  // --print-map-locals adds the output's local symbols under their input section.
  r = in_dir(ek + " -M --print-map-locals -o prog start.o prog.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  auto symbols = in_dir(std::string(EK_LLVM_READELF) + " -s prog", false);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(symbols.output, m, std::regex(R"(([0-9a-f]{8})\s+\d+\s+OBJECT\s+LOCAL\s+\S+\s+\d+ hidden)")))
      << symbols.output;
  EXPECT_NE(r.output.find("\n" + std::string(16, ' ') + "0x" + m[1].str() + "        (local) hidden\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("(local) main"), std::string::npos) << r.output;
  // Reading the output's symbols back leaves the output as a plain link writes it.
  ASSERT_EQ(in_dir(ek + " -o plain start.o prog.o").status, 0);
  EXPECT_EQ(in_dir("cmp prog plain").status, 0);
}

// A user script: regions with and without attributes, assignments, data,
// fill, long names and a PROVIDE nobody needs, each in its exact line.
TEST_F(MapCref, ScriptStatementsPrintInTheirFormats) {
  assemble("a", R"(
  .section .text.abcdefg,"ax"
  .globl _start
_start:
  retl
   nop
  .section .text.abcdefgh,"ax"
  .globl second
second:
  retl
   nop
  .data
  .globl value
value:
  .long 7
)");
  write_file(dir + "/s.ld", R"(
MEMORY {
  rom (rx) : ORIGIN = 0x10000, LENGTH = 64K
  ram (!rx) : ORIGIN = 0x40000000, LENGTH = 0x1000
  spare : ORIGIN = 0x80000000, LENGTH = 0x100
}
SECTIONS {
  abs_sym = 0x1234;
  PROVIDE (never_used = 1);
  .text : { *(.text.*) FILL(0xdeadbeef) } > rom
  .a_very_long_name : { LONG(0x11223344) BYTE(5) } > rom
  .data : { here = .; *(.data) } > ram
}
)");
  auto r = in_dir(ek + " -T s.ld -Map s.map -o s.out a.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string map = read_file(dir + "/s.map");
  const std::string pad16(16, ' ');
  struct {
    const char* what;
    std::string text;
  } expected[] = {
      {"region with attributes", "rom              0x00010000         0x00010000         xr\n"},
      {"inverted attributes", "ram              0x40000000         0x00001000         !xr\n"},
      {"region without attributes", "spare            0x80000000         0x00000100\n"},
      {"absolute assignment", pad16 + "0x00001234                        abs_sym = 0x1234\n"},
      {"unused provide", pad16 + "[!provide]                        PROVIDE (never_used = 0x1)\n"},
      {"13-character input section", " .text.abcdefg  0x00010000        0x8 a.o\n"},
      {"14-character input section", " .text.abcdefgh\n" + pad16 + "0x00010008        0x8 a.o\n"},
      {"fill", " FILL mask 0xdeadbeef\n"},
      {"15-character output section", "\n.a_very_long_name\n" + pad16 + "0x00010010        0x5\n"},
      {"long data", pad16 + "0x00010010        0x4 LONG 0x11223344\n"},
      {"byte data", pad16 + "0x00010014        0x1 BYTE 0x5\n"},
      {"short output section", "\n.data           0x40000000        0x4"},
      {"dot-relative assignment", pad16 + "0x40000000                        here = .\n"},
      {"symbol line", pad16 + "0x40000000                value\n"},
  };
  for (auto& e : expected) EXPECT_NE(map.find(e.text), std::string::npos) << e.what << "\n" << map;
}

// Strings merged from three objects: the first input section holds the merged
// data and the others contribute nothing, so that, laid end to end, the map's
// lines cover the output section exactly, and the ALIGN after them, its fill
// and the symbols print the values the output has.
TEST_F(MapCref, MergedStringsPrintWhatEachInputContributes) {
  for (int n = 1; n <= 3; ++n) {
    std::string i = std::to_string(n);
    assemble("s" + i, "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .globl str" + i + "\nstr" + i +
                          ":\n  .asciz \"shared by every file\"\n  .asciz \"only in file " + i +
                          "\"\n  .asciz \"every file\"\n" +
                          (n == 1 ? "  .text\n  .globl _start\n_start:\n  nop\n" : ""));
  }
  write_file(dir + "/m.ld", R"(
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .rodata : { *(.rodata.str1.1) . = ALIGN(0x20); after = .; LONG(0x11223344) }
}
)");
  auto r = in_dir(ek + " -T m.ld -Map m.map -o m.out s1.o s2.o s3.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string map = read_file(dir + "/m.map");
  std::vector<std::string> lines = lines_of(map);

  auto headers = readelf("-S m.out");
  ASSERT_EQ(headers.status, 0) << headers.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(headers.output, m,
                                std::regex(R"(\.rodata\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))")))
      << headers.output;
  uint64_t start = std::stoull(m[1], nullptr, 16), end = start + std::stoull(m[2], nullptr, 16);
  auto symbols = readelf("-s m.out");
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  ASSERT_TRUE(
      std::regex_search(symbols.output, m, std::regex(R"(([0-9a-f]{8})\s+0\s+NOTYPE\s+GLOBAL\s+\S+\s+\d+ after)")))
      << symbols.output;
  uint64_t after = std::stoull(m[1], nullptr, 16);
  EXPECT_EQ(after % 0x20, 0u);

  EXPECT_EQ(output_section_line(lines, ".rodata"), ".rodata         0x" + hex8(start) + " " + size_field(end - start));
  // The lines of .rodata's body with an address and a size, in order: input
  // sections, the fill and the data.
  std::regex placed(R"(^(?: \*fill\*)?\s+0x([0-9a-f]{8})\s+0x([0-9a-f]+) (s\d\.o|LONG|)(?: .*)?$)");
  std::regex assigned(R"(^\s+0x([0-9a-f]{8})\s+(\. = ALIGN \(0x20\)|after = \.)$)");
  std::regex before_merging(R"(^\s+0x2f \(size before relaxing\)$)");
  uint64_t at = start;
  std::vector<std::string> files;
  size_t body = 0;
  while (body < lines.size() && lines[body].rfind(".rodata ", 0) != 0) ++body;
  int assignments = 0, unmerged_sizes = 0;
  for (size_t n = body + 1; n < lines.size() && !lines[n].empty(); ++n) {
    if (std::regex_match(lines[n], m, assigned)) {
      EXPECT_EQ(std::stoull(m[1], nullptr, 16), after) << lines[n] << "\n" << map;
      ++assignments;
    } else if (std::regex_match(lines[n], m, placed)) {
      EXPECT_EQ(std::stoull(m[1], nullptr, 16), at) << lines[n] << "\n" << map;
      at += std::stoull(m[2], nullptr, 16);
      if (m[3].str() == "LONG") EXPECT_EQ(at - 4, after) << lines[n];
      if (m[3].str().ends_with(".o")) files.push_back(m[3].str() + " 0x" + m[2].str());
    } else if (std::regex_match(lines[n], before_merging)) {
      ++unmerged_sizes;
    }
  }
  EXPECT_EQ(at, end) << map;
  EXPECT_EQ(assignments, 2) << map;
  // Every input section was read with 0x2f bytes; the first holds the shared
  // string and the three others, the other two nothing.
  EXPECT_EQ(unmerged_sizes, 3) << map;
  ASSERT_EQ(files.size(), 3u) << map;
  EXPECT_EQ(files[0], "s1.o 0x42") << map;
  EXPECT_EQ(files[1], "s2.o 0x0") << map;
  EXPECT_EQ(files[2], "s3.o 0x0") << map;
  // The strings of the first object at its start; the other two share its first.
  for (const char* name : {"str1", "str2", "str3"})
    EXPECT_NE(map.find("\n" + std::string(16, ' ') + "0x" + hex8(start) + std::string(16, ' ') + name + "\n"),
              std::string::npos)
        << name << "\n"
        << map;
}

// An undeclared region's all-ones length stands for the target's address
// space: the map's memory configuration prints it at the address width and
// the usage report as the space's size, each percentage taken of that.
TEST_F(MapCref, AnUndeclaredRegionCoversTheAddressSpace) {
  assemble("a", "  .text\n  .globl _start\n_start:\n  retl\n   nop\n  .section .rodata,\"a\"\n  .long 1\n");
  write_file(dir + "/u.ld", "SECTIONS { .text : { *(.text) } > nowhere .rodata 0x1000 : { *(.rodata) } }\n");
  auto r = in_dir(ek + " -T u.ld -Map u.map --print-memory-usage -o u.out a.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "Memory region         Used Size  Region Size  %age Used\n"
            "         nowhere:           8 B         4 GB      0.00%\n");
  std::string map = read_file(dir + "/u.map");
  EXPECT_NE(map.find("\nnowhere          0x00000000         0xffffffff\n"
                     "*default*        0x00000000         0xffffffff\n"),
            std::string::npos)
      << map;
}

// The table lists each symbol once, its definers first on the symbol's line,
// then the files that only reference it at column 50, newest first; names are
// sorted and demangled, and a 49-character name meets its file at column 50.
TEST_F(MapCref, CrossReferenceTableLayout) {
  const std::string name49(49, 'q');
  assemble("a", "  .text\n  .globl _start\n_start:\n  call target\n   nop\n  call " + name49 + "\n   nop\n");
  assemble("b", "  .text\n  .globl fb\nfb:\n  call target\n   nop\n  call _Z3fooi\n   nop\n");
  assemble("c", "  .text\n  .globl fc\nfc:\n  call target\n   nop\n");
  assemble("d",
           "  .text\n  .globl target\ntarget:\n  retl\n   nop\n  .globl _Z3fooi\n_Z3fooi:\n  retl\n   nop\n"
           "  .globl " +
               name49 + "\n" + name49 + ":\n  retl\n   nop\n");
  auto r = in_dir(ek + " --cref -o out a.o b.o c.o d.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string col50(50, ' ');
  std::string expected = "\nCross Reference Table\n\nSymbol" + std::string(44, ' ') + "File\n" + "_start" +
                         std::string(44, ' ') + "a.o\n" + "fb" + std::string(48, ' ') + "b.o\n" + "fc" +
                         std::string(48, ' ') + "c.o\n" + "foo(int)" + std::string(42, ' ') + "d.o\n" + col50 +
                         "b.o\n" + name49 + " d.o\n" + col50 + "a.o\n" + "target" + std::string(44, ' ') + "d.o\n" +
                         col50 + "c.o\n" + col50 + "b.o\n" + col50 + "a.o\n";
  EXPECT_EQ(r.output, expected);

  // Without demangling the mangled name sorts and prints as it stands; with
  // a map file the table goes there instead of standard output.
  r = in_dir(ek + " --cref --no-demangle -Map out.map -o out a.o b.o c.o d.o", false);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  std::string map = read_file(dir + "/out.map");
  EXPECT_NE(map.find("\nCross Reference Table\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\n_Z3fooi" + std::string(43, ' ') + "d.o\n" + col50 + "b.o\n_start"), std::string::npos) << map;
}

// NOCROSSREFS and NOCROSSREFS_TO: each prohibited relocation is reported with
// its place and the two output sections, the link fails with status 1 and
// leaves no output; permitted directions link.
TEST_F(MapCref, ProhibitedCrossReferencesFailTheLink) {
  assemble("x", R"(
  .text
  .globl _start
_start:
  call in_data
   nop
  call in_data
   nop
  call local_data
   nop
  .section .dat,"awx"
  .globl in_data
in_data:
  call in_data2
   nop
local_data:
  retl
   nop
  .globl in_data2
in_data2:
  retl
   nop
  .section .a,"ax"
  .globl in_a
in_a:
  call in_b
   nop
  .section .b,"ax"
  .globl in_b
in_b:
  call in_a
   nop
  .section .c,"ax"
  .globl in_c
in_c:
  call in_a
   nop
)");
  const char* layout =
      "SECTIONS { .text : { *(.text) } .data : { *(.dat) } .a : { *(.a) } .b : { *(.b) } "
      ".c : { *(.c) } }\n";
  struct {
    const char* rule;
    std::vector<std::string> messages;
    size_t count;  // messages expected in all
  } cases[] = {
      {"NOCROSSREFS(.text .data)",
       {"x.o:(.text+0x0): prohibited cross reference from .text to `in_data' in .data\n",
        "x.o:(.text+0x8): prohibited cross reference from .text to `in_data' in .data\n",
        // A local target is named by its section's symbol.
        "x.o:(.text+0x10): prohibited cross reference from .text to `.dat' in .data\n"},
       3},
      {"NOCROSSREFS_TO(.a .b .c)",
       {"prohibited cross reference from .b to `in_a' in .a", "prohibited cross reference from .c to `in_a' in .a"},
       2},
      {"NOCROSSREFS(.data .b)", {}, 0},
  };
  for (auto& c : cases) {
    write_file(dir + "/n.ld", std::string(layout) + c.rule + "\n");
    in_dir("rm -f out");
    auto r = in_dir(ek + " -T n.ld -o out x.o");
    size_t found = 0;
    for (size_t at = r.output.find("prohibited cross reference"); at != std::string::npos;
         at = r.output.find("prohibited cross reference", at + 1))
      ++found;
    EXPECT_EQ(found, c.count) << c.rule << "\n" << r.output;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.output.find(m), std::string::npos) << c.rule << "\n" << r.output;
    if (c.count) {
      EXPECT_EQ(r.status, 1) << c.rule << "\n" << r.output;
      EXPECT_NE(in_dir("test -e out").status, 0) << c.rule << ": an output was left behind";
    } else {
      EXPECT_EQ(r.status, 0) << c.rule << "\n" << r.output;
      EXPECT_EQ(in_dir("test -e out").status, 0) << c.rule;
    }
  }
}

// ---- the table's snapshot around an as-needed library ----
class CrefSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ektest::lang_state_start();
    for (auto* f : {&a, &b, &c}) *f = quib{};
    a.name = "a.o";
    b.name = "b.o";
    c.name = "c.o";
    defined.name = ".text";
    defined.flags = QUIB_SEC_ALLOC;
  }
  void TearDown() override {
    cref_reset();
    ektest::lang_state_finish();
  }
  static std::string table() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    cref_output(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  quib a, b, c;
  quib_section defined{};
};

TEST_F(CrefSnapshot, UnneededLibraryLeavesTheTableAsItWas) {
  // Without a table the snapshot forgets the table made meanwhile.
  EXPECT_TRUE(cref_checkpoint(&c, 0));
  cref_add_reference("late", &c, &defined, 0);
  EXPECT_TRUE(cref_checkpoint(&c, 1));
  EXPECT_NE(table().find("No symbols\n"), std::string::npos);

  cref_add_reference("alpha", &a, &defined, 0);
  cref_add_reference("alpha", &b, quib_und_section, 0);
  cref_add_reference("beta", &b, quib_com_section, 0);
  std::string before = table();
  ASSERT_NE(before.find("alpha"), std::string::npos);

  EXPECT_TRUE(cref_checkpoint(&c, 0));
  cref_add_reference("alpha", &c, quib_und_section, 0);  // a new record on an old entry
  cref_add_reference("beta", &b, &defined, 0);           // a new bit on an old record
  for (int n = 0; n < 20000; ++n)                        // enough new entries to grow the table
    cref_add_reference(("gamma" + std::to_string(n)).c_str(), &c, &defined, 0);
  EXPECT_NE(table().find("gamma19999"), std::string::npos);
  EXPECT_TRUE(cref_checkpoint(&c, 1));
  EXPECT_EQ(table(), before);

  // A needed library keeps what it added.
  EXPECT_TRUE(cref_checkpoint(&c, 0));
  cref_add_reference("delta", &c, &defined, 0);
  EXPECT_TRUE(cref_checkpoint(&c, 2));
  EXPECT_NE(table().find("delta"), std::string::npos);
  EXPECT_FALSE(cref_checkpoint(&c, 7));
}

}  // namespace
