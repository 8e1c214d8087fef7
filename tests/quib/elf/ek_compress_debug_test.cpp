// --compress-debug-sections end to end: a program built with -g and linked by
// ek with each compression choice.  llvm-readelf shows which .debug_* sections
// carry SHF_COMPRESSED, Python's zlib inflates every compressed section back to
// the bytes of the uncompressed link, llvm-dwarfdump reads and verifies the
// output, the layout keeps its invariants and the program still runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf_layout_check.h"
#include "tests/ek/programs.h"
#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;
const std::string clang_c = "clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O1 -g -c ";

// Prints the sum of a table: enough types, lines and strings for every main
// debugging section to shrink under compression.
const std::string program = std::string(progtest::sys_write_c) + R"C(
struct entry { const char* name; int weight; struct entry* next; };
static struct entry table[] = {{"alpha", 1, 0}, {"beta", 2, 0}, {"gamma", 3, 0}, {"delta", 3, 0}};

int total_weight(const struct entry* e, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += e[i].weight;
  return sum;
}

int main(void) {
  char line[] = "sum 0\n";
  line[4] = (char)('0' + total_weight(table, 4));
  return sys_write(1, line, sizeof line - 1) == (long)(sizeof line - 1) ? 0 : 1;
}
)C";

// For each .debug_* section of the plain link: how the other output stores it.
// Prints one line per section: name as written, "C" when SHF_COMPRESSED, the
// stored form, and whether the inflated bytes equal the plain ones.
const char* compare_sections = R"PY(
import sys, zlib, struct
from elftools.elf.elffile import ELFFile
plain = ELFFile(open(sys.argv[1], 'rb'))
other = ELFFile(open(sys.argv[2], 'rb'))
by_name = {s.name: s for s in other.iter_sections()}
for s in plain.iter_sections():
    if not s.name.startswith('.debug_') or s.header.sh_size == 0:
        continue
    want = s.data()
    if s.name in by_name:
        o = by_name[s.name]
    else:
        o = by_name.get('.z' + s.name[1:])
    if o is None:
        print(s.name, 'missing')
        continue
    o.stream.seek(o.header.sh_offset)
    raw = o.stream.read(o.header.sh_size)
    flag = 'C' if o.header.sh_flags & 0x800 else '-'
    if flag == 'C':
        ch_type, ch_size, ch_align = struct.unpack('>III', raw[:12])
        body = zlib.decompress(raw[12:])
        ok = (ch_type == 1 and ch_size == len(want) and ch_align == s.header.sh_addralign and
              o.header.sh_addralign == 4 and body == want)
        form = 'gabi'
    elif raw[:4] == b'ZLIB':
        size, = struct.unpack('>Q', raw[4:12])
        ok = size == len(want) and zlib.decompress(raw[12:]) == want
        form = 'zlib-gnu'
    else:
        ok = raw == want
        form = 'plain'
    print(o.name, flag, form, 'same' if ok else 'DIFFERENT')
)PY";

class CompressDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("compress");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/prog.c") << program;
    std::ofstream(dir + "/compare.py") << compare_sections;
    std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = in_dir(clang_c + "prog.c -o prog.o");
    ASSERT_EQ(r.status, 0) << r.output;
    // The same object with its own debugging sections compressed.
    r = in_dir(clang_c + "-gz=zlib prog.c -o prog-gz.o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = in_dir(ek + " -o plain start.o prog.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  std::string dir;
};

// Every .debug_* section of the link, stored in the form asked for when that
// makes it smaller (the large ones always do here) and plain otherwise.
TEST_F(CompressDebug, EachChoiceStoresTheDebugSectionsInItsForm) {
  struct {
    const char* options;
    const char* input;
    const char* form;  // of the sections that shrink: gabi, zlib-gnu or plain
  } cases[] = {
      {"--compress-debug-sections=zlib", "prog.o", "gabi"},
      {"--compress-debug-sections=zlib-gabi", "prog.o", "gabi"},
      {"--compress-debug-sections=zlib-gnu", "prog.o", "zlib-gnu"},
      {"--compress-debug-sections=none", "prog.o", "plain"},
      // Compressed inputs are inflated when read, then compressed again or written plain.
      {"--compress-debug-sections=zlib", "prog-gz.o", "gabi"},
      {"", "prog-gz.o", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.input);
    const std::string form = c.form;
    auto r = in_dir(ek + " " + c.options + " -o out start.o " + c.input);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");

    r = in_dir(std::string(EK_PYTHON) + " compare.py plain out");
    ASSERT_EQ(r.status, 0) << r.output;
    int large = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name, flag, stored, verdict;
      words >> name >> flag >> stored >> verdict;
      EXPECT_EQ(verdict, "same") << line;
      EXPECT_TRUE(stored == form || stored == "plain") << line;
      EXPECT_EQ(flag == "C", stored == "gabi") << line;
      EXPECT_EQ(name.rfind(".zdebug_", 0) == 0, stored == "zlib-gnu") << line;
      std::string base = stored == "zlib-gnu" ? "." + name.substr(2) : name;
      if (base == ".debug_info" || base == ".debug_abbrev" || base == ".debug_str") {
        EXPECT_EQ(stored, form) << line;
        ++large;
      }
    }
    EXPECT_EQ(large, 3) << r.output;

    // llvm-readelf's flag column agrees and has nothing to warn about.
    r = in_dir(std::string(EK_LLVM_READELF) + " -S --wide out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    int compressed = 0;
    std::istringstream text(r.output);
    for (std::string line; std::getline(text, line);) {
      size_t bracket = line.find("] ");
      if (bracket == std::string::npos) continue;
      // Name, type, address, offset, size, entry size, [flags,] link, info, alignment.
      std::istringstream fields(line.substr(bracket + 2));
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      std::string flags = f.size() == 10 ? f[6] : "";
      if (flags.find('C') == std::string::npos) continue;
      EXPECT_EQ(f[0].rfind(".debug_", 0), 0u) << line;
      ++compressed;
    }
    EXPECT_EQ(compressed >= 3, form == "gabi") << r.output;

    // llvm-dwarfdump reads the output as it reads the plain link.
    r = in_dir("llvm-dwarfdump --verify out");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No errors."), std::string::npos) << r.output;
    r = in_dir("llvm-dwarfdump --debug-info --debug-line out | grep -v 'file format'");
    EXPECT_EQ(r.output, in_dir("llvm-dwarfdump --debug-info --debug-line plain | grep -v 'file format'").output);

    ektest::check_elf_layout(dir + "/out", true);
    r = in_dir(std::string(EK_QEMU_SPARC) + " ./out");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "sum 9\n");
  }
}

// A relocatable link compresses too; its relocation sections keep their
// names, and a final link of the result inflates and relocates the sections
// to the same bytes as the same two links without compression.
TEST_F(CompressDebug, RelocatableOutputCompressesAndRelinks) {
  auto r = in_dir(ek + " -r --compress-debug-sections=zlib -o part.o prog.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_LLVM_READELF) + " -S --wide part.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  for (const char* section : {" .debug_info ", " .rela.debug_info ", " .debug_str "})
    EXPECT_NE(r.output.find(section), std::string::npos) << section << "\n" << r.output;
  r = in_dir("llvm-dwarfdump --verify part.o");
  EXPECT_EQ(r.status, 0) << r.output;
  r = in_dir(ek + " -r -o part-plain.o prog.o && " + ek + " -o relinked-plain start.o part-plain.o && " + ek +
             " -o relinked start.o part.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_PYTHON) + " compare.py part-plain.o part.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".debug_info C gabi same"), std::string::npos) << r.output;
  r = in_dir(std::string(EK_PYTHON) + " compare.py relinked-plain relinked");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".debug_info - plain same"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("DIFFERENT"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("missing"), std::string::npos) << r.output;
}

}  // namespace
