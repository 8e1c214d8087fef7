// The DWARF 2-5 reader against llvm-dwarfdump on clang-made SPARC objects:
// every row of the line program answers with its file and line, and every
// address with the innermost function (inlined ones included) and its chain
// of callers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "quib/link/linker.h"
#include "tests/quib/dwarf_fakes.h"

namespace {

using dwarftest::function_range;
using dwarftest::line_row;
using dwarftest::oracle_object;

constexpr const char* program_header = R"(static inline int scale(int v) {
  if (v > 10)
    return v * 7 - 1;
  return v + 3;
}
)";

constexpr const char* program = R"(#include "scale.h"
int counter = 3;
static int table[8];
static inline __attribute__((always_inline)) int twice(int x) {
  return x * 2 + counter;
}
int add(int a, int b) {
  int s = a + b;
  return twice(s) + scale(a);
}
int sum(int n) {
  int t = 0;
  for (int i = 0; i < n; i++)
    t += table[i & 7] + twice(i);
  return t;
}
int pick(int k) {
  switch (k) {
  case 0: return add(k, 2);
  case 1: return sum(k);
  case 2: return scale(k) + twice(k);
  default: return k;
  }
}
int main(void) { return pick(counter) + add(1, 2); }
)";

// Writes scale.h and prog.c into dir and compiles prog.c for SPARC at -O1 with "-" plus the given
// flag. For example, "gdwarf-5" becomes -gdwarf-5 and the object prog-gdwarf-5.o. A failed compile
// is only an EXPECT, so the path is still returned and the caller's load is what stops the test.
std::string build(const std::string& dir, const char* dwarf, const std::string& options = "") {
  std::ofstream(dir + "/scale.h") << program_header;
  std::ofstream(dir + "/prog.c") << program;
  std::string object = dir + "/prog-" + dwarf + ".o";
  ektest::command_result r =
      ektest::run("cd '" + dir + "' && clang --target=sparc-unknown-linux-gnu -fintegrated-as -O1 -g -" + dwarf + " " +
                  options + " -c prog.c -o '" + object + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return object;
}

// Reduces a path to its last component, e.g. "/tmp/d/prog.c" to "prog.c", so the reader's full
// names compare with the oracle's short ones; null becomes "".
std::string base_name(const char* path) {
  std::string s = path ? path : "";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The innermost function holding an address: smallest range, the later DIE on a tie.
const function_range* innermost(const std::vector<function_range>& functions, uint64_t address) {
  const function_range* best = nullptr;
  uint64_t best_length = 0;
  for (const function_range& f : functions)
    for (auto [lo, hi] : f.ranges)
      if (lo <= address && address < hi && (!best || hi - lo <= best_length)) {
        best = &f;
        best_length = hi - lo;
      }
  return best;
}

// The list is in DIE order with depths, so the last entry before f with a smaller depth is its
// parent. For depths add 0, twice 1, the caller of twice is add. If no such entry precedes f, the
// result is null, and it is also null when f is not in the list at all.
const function_range* caller_of(const std::vector<function_range>& functions, const function_range* f) {
  const function_range* found = nullptr;
  for (const function_range& g : functions) {
    if (&g == f) return found;
    if (g.depth < f->depth) found = &g;
  }
  return nullptr;
}

// Runs once per -g flag named in the instantiation.
class DwarfOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(DwarfOracle, EveryLineRowAndFunctionMatchesDwarfdump) {
  std::string dir = ektest::scratch_dir("dwarf-oracle");
  ASSERT_FALSE(dir.empty());
  std::string object = build(dir, GetParam());
  oracle_object o;
  ASSERT_TRUE(o.load(object)) << o.error;
  ASSERT_FALSE(o.rows.empty());
  // Line-row addresses are compared as offsets within this section.
  quib_section* text = quib_section_by_name(o.elf, ".text");
  ASSERT_NE(text, nullptr);

  // The answer at an address is the last row at it; an end row answers nothing.
  std::map<uint64_t, const line_row*> expected;
  for (const line_row& r : o.rows)
    if (!r.end) expected[r.address] = &r;
  uint64_t end_address = 0;
  // The greatest end-row address is the end of the last sequence, checked after the loop to answer
  // with no line.
  for (const line_row& r : o.rows)
    if (r.end) end_address = std::max(end_address, r.address);

  size_t checked = 0, inlined = 0;
  // The map yields addresses in increasing order, each with the row that stands there.
  for (auto [address, row] : expected) {
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0, discriminator = 0;
    ASSERT_TRUE(elf_nearest_line(o.elf, nullptr, text, address, &file, &function, &line, &discriminator))
        << std::hex << address;
    EXPECT_EQ(line, row->line) << std::hex << "at 0x" << address;
    EXPECT_EQ(base_name(file), row->file) << std::hex << "at 0x" << address;
    EXPECT_EQ(discriminator, row->discriminator) << std::hex << "at 0x" << address;
    // The innermost range is computed from the oracle's function list independently of the reader,
    // so the two are compared rather than one echoing the other.
    const function_range* f = innermost(o.functions, address);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(function, f->name.c_str()) << std::hex << "at 0x" << address;
    // Then the chain of inlined callers, innermost first.
    for (const function_range* inner = f; inner->tag == "inlined_subroutine";) {
      // Each step climbs one level, and the walk stops at the first entry that is not an inlined
      // subroutine, i.e. the real subprogram.
      const function_range* outer = caller_of(o.functions, inner);
      ASSERT_NE(outer, nullptr);
      const char* call_file = nullptr;
      const char* caller = nullptr;
      uint32_t call_line = 0;
      // elf_inliner_info keeps its place between calls: after elf_nearest_line, each call gives
      // the next caller out, innermost first.
      ASSERT_TRUE(elf_inliner_info(o.elf, &call_file, &caller, &call_line)) << std::hex << address;
      EXPECT_STREQ(caller, outer->name.c_str());
      EXPECT_EQ(call_line, inner->call_line);
      // Every inlining call site (twice and scale) is written in prog.c, so the call file is
      // always prog.c even when the inlined body comes from scale.h.
      EXPECT_EQ(base_name(call_file), "prog.c");
      inner = outer;
      inlined++;
    }
    const char* f1;
    const char* f2;
    uint32_t l;
    // After the last caller, a further call must answer false, proving the reader holds no stale
    // callers for the next address.
    EXPECT_FALSE(elf_inliner_info(o.elf, &f1, &f2, &l));
    checked++;
  }
  // Lower bounds keep an empty or tiny oracle output from passing vacuously; twice is
  // always_inline and so feeds the inlined count.
  EXPECT_GT(checked, 10u);
  EXPECT_GT(inlined, 5u);
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  // The return value is ignored; only the line matters, which must stay 0 past the last row.
  elf_nearest_line(o.elf, nullptr, text, end_address, &file, &function, &line, nullptr);
  EXPECT_EQ(line, 0u) << "the end of the sequence belongs to no row";

  // A data symbol's address answers with its variable's declaration.
  quib_section* data = quib_section_by_name(o.elf, ".data");
  ASSERT_NE(data, nullptr);
  // A hand-made symbol for counter at offset 0 of .data, where it lies as the program's only
  // initialized variable; its answer comes from the variable's declaration line, 2.
  quib_symbol counter{o.elf, "counter", 0, QUIB_SYM_GLOBAL | QUIB_SYM_OBJECT, data, {}};
  // The symbol array is null-terminated.
  quib_symbol* symbols[] = {&counter, nullptr};
  ASSERT_TRUE(elf_nearest_line(o.elf, symbols, data, 0, &file, &function, &line, nullptr));
  EXPECT_EQ(base_name(file), "prog.c");
  EXPECT_EQ(line, 2u);
  EXPECT_EQ(data->vma, 0u) << "sections are placed only during a lookup";

  // A function symbol's declaration, first by scanning units, then (after a
  // hundred lookups) through the name tables.
  uint64_t sum_low = ~uint64_t{0};
  // The address of sum comes from the oracle's own subprogram entry, not from the reader.
  for (const function_range& f : o.functions)
    if (f.tag == "subprogram" && f.name == "sum") sum_low = f.ranges.front().first;
  ASSERT_NE(sum_low, ~uint64_t{0});
  quib_symbol sum{o.elf, "sum", sum_low, QUIB_SYM_GLOBAL | QUIB_SYM_FUNCTION, text, {}};
  for (int i = 0; i < 120; i++) {
    file = nullptr;
    line = 0;
    ASSERT_TRUE(elf_line_of_symbol(o.elf, symbols, &sum, &file, &line)) << i;
    EXPECT_EQ(base_name(file), "prog.c");
    EXPECT_EQ(line, 11u);
  }
  // Reached only when no ASSERT failed, so a failing run leaves its directory for inspection.
  ektest::run("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Versions, DwarfOracle, ::testing::Values("gdwarf-4", "gdwarf-5"));

// The object opened as a file, as a link reads it: the reader relocates its
// debug sections itself.  On SPARC (RELA) every address in them is zero
// before relocation, and with a section per function each function's code
// starts at offset 0 of its own section.
struct relocated_case {
  // Flag passed as -<dwarf>, as in build.
  const char* dwarf;
  // Extra compiler options, e.g. -ffunction-sections.
  const char* options;
};

class DwarfOracleRelocated : public ::testing::TestWithParam<relocated_case> {};

TEST_P(DwarfOracleRelocated, AnswersFromTheFileAsItStands) {
  std::string dir = ektest::scratch_dir("dwarf-oracle-file");
  ASSERT_FALSE(dir.empty());
  std::string object = build(dir, GetParam().dwarf, GetParam().options);
  std::string script = std::string(EK_SOURCE_DIR) + "/tests/quib/data/dwarf_oracle.py";
  // The script prints "seq <section>", "row ..." and "func ..." lines that are parsed below.
  ektest::command_result r = ektest::run(std::string(EK_PYTHON) + " '" + script + "' --file '" + object + "'", false);
  ASSERT_EQ(r.status, 0) << r.output;

  // Rows by the section of their sequence; functions by the section of the
  // outermost function around them.
  struct placed_row {
    std::string section;
    line_row row;
  };
  // Section names in the order their sequences appear; a row belongs to sequences[sequence], which
  // advances after each end row.
  std::vector<std::string> sequences;
  std::vector<placed_row> rows;
  std::map<std::string, std::vector<function_range>> functions;
  std::istringstream in(r.output);
  std::string text_line, current;
  size_t sequence = 0;
  // -1 until the first function; after that, the depth of the current outermost function.
  int top_depth = -1;
  while (std::getline(in, text_line)) {
    std::istringstream words(text_line);
    std::string kind;
    words >> kind;
    if (kind == "seq") {
      std::string name;
      words >> name;
      sequences.push_back(name);
    } else if (kind == "row") {
      line_row row{};
      int end;
      words >> row.address >> row.line >> row.file >> end >> row.discriminator;
      row.end = end != 0;
      // A row with no matching seq line, or more end rows than sequences, fails here instead of
      // indexing past the vector.
      ASSERT_LT(sequence, sequences.size());
      rows.push_back({sequences[sequence], row});
      if (row.end) sequence++;
    } else if (kind == "func") {
      function_range f{};
      words >> f.tag >> f.depth >> f.name >> f.call_line;
      uint64_t lo, hi;
      while (words >> lo >> hi) f.ranges.emplace_back(lo, hi);
      // A function at or above the outermost depth starts a new top-level group. It goes to
      // ".text.<name>" when a sequence with that name exists (function sections); otherwise it
      // goes to ".text". Nested entries inherit that section.
      if (top_depth < 0 || f.depth <= top_depth) {
        top_depth = f.depth;
        std::string own = ".text." + f.name;
        current = std::find(sequences.begin(), sequences.end(), own) != sequences.end() ? own : ".text";
      }
      functions[current].push_back(f);
    }
  }
  ASSERT_FALSE(rows.empty());

  quib* file = quib_open_for_reading(object.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  // Fills file->symbols, which serves as the symbol table passed to every lookup below.
  ASSERT_TRUE(_quib_generic_link_read_symbols(file));
  quib_symbol** symbols = file->symbols;

  // Keyed by section and address because, with a section per function, every function starts at
  // offset 0 and bare addresses would collide.
  std::map<std::pair<std::string, uint64_t>, const placed_row*> expected;
  for (const placed_row& p : rows)
    if (!p.row.end) expected[{p.section, p.row.address}] = &p;
  size_t checked = 0, inlined = 0;
  std::set<std::string> sections_seen;
  for (auto [where, p] : expected) {
    quib_section* section = quib_section_by_name(file, where.first.c_str());
    ASSERT_NE(section, nullptr) << where.first;
    uint64_t address = where.second;
    const char* name = nullptr;
    const char* function = nullptr;
    uint32_t line = 0, discriminator = 0;
    ASSERT_TRUE(elf_nearest_line(file, symbols, section, address, &name, &function, &line, &discriminator))
        << where.first << "+0x" << std::hex << address;
    EXPECT_EQ(line, p->row.line) << where.first << "+0x" << std::hex << address;
    EXPECT_EQ(base_name(name), p->row.file) << where.first << "+0x" << std::hex << address;
    EXPECT_EQ(discriminator, p->row.discriminator) << where.first << "+0x" << std::hex << address;
    // Functions are taken only from the same section, since their offsets overlap those of other
    // sections.
    const std::vector<function_range>& in_section = functions[where.first];
    const function_range* f = innermost(in_section, address);
    ASSERT_NE(f, nullptr) << where.first << "+0x" << std::hex << address;
    EXPECT_STREQ(function, f->name.c_str()) << where.first << "+0x" << std::hex << address;
    for (const function_range* inner = f; inner->tag == "inlined_subroutine";) {
      const function_range* outer = caller_of(in_section, inner);
      ASSERT_NE(outer, nullptr);
      const char* call_file = nullptr;
      const char* caller = nullptr;
      uint32_t call_line = 0;
      ASSERT_TRUE(elf_inliner_info(file, &call_file, &caller, &call_line)) << std::hex << address;
      EXPECT_STREQ(caller, outer->name.c_str());
      EXPECT_EQ(call_line, inner->call_line);
      inner = outer;
      inlined++;
    }
    EXPECT_EQ(section->vma, 0u) << "sections are placed only during a lookup";
    sections_seen.insert(where.first);
    checked++;
  }
  EXPECT_GT(checked, 10u);
  EXPECT_GT(inlined, 5u);
  // With function sections, add, sum, pick and main each have their own section, so rows must have
  // spanned at least four.
  if (std::string(GetParam().options).find("function-sections") != std::string::npos) {
    EXPECT_GE(sections_seen.size(), 4u);
  }

  // A data symbol of the file's own table answers with its declaration.
  quib_symbol* counter = nullptr;
  // The file's own counter symbol: its value is its offset within its section.
  for (quib_symbol** s = symbols; *s; s++)
    if (std::string((*s)->name) == "counter") counter = *s;
  ASSERT_NE(counter, nullptr);
  const char* name = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  ASSERT_TRUE(elf_nearest_line(file, symbols, counter->section, counter->value, &name, &function, &line, nullptr));
  EXPECT_EQ(base_name(name), "prog.c");
  EXPECT_EQ(line, 2u);
  // Closing the file releases the reader's buffers (the leak checker sees them otherwise).
  EXPECT_TRUE(quib_close_file(file));
  ektest::run("rm -rf '" + dir + "'");
}

// Both DWARF versions, each with one .text and with a section per function.
INSTANTIATE_TEST_SUITE_P(Layouts, DwarfOracleRelocated,
                         ::testing::Values(relocated_case{"gdwarf-4", ""}, relocated_case{"gdwarf-5", ""},
                                           relocated_case{"gdwarf-4", "-ffunction-sections"},
                                           relocated_case{"gdwarf-5", "-ffunction-sections"}));

}  // namespace
