// What a symbol needs of the dynamic linker, as the output shows it: every
// record the sizing makes room for is one relocating or the GOT writes, so
// no empty (R_SPARC_NONE) record is left in the dynamic relocations.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ek/programs.h"

namespace {

class DynamicNeeds : public progtest::Program {
 protected:
  // The types of a file's dynamic relocations, with their symbols.
  std::vector<std::string> dynamic_relocations(const std::string& file) {
    std::vector<std::string> rows;
    std::istringstream lines(readelf("-r " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string offset, info, type, value, symbol;
      if (!(f >> offset >> info >> type) || type.rfind("R_SPARC_", 0) != 0) continue;
      f >> value >> symbol;
      rows.push_back(type + (type == "R_SPARC_NONE" ? "" : " " + symbol));
    }
    return rows;
  }
};

// An executable's undefined weak variable, loaded through the GOT and named
// by a word of data: the dynamic linker fills the slot; the word, which the
// executable resolves itself, takes no record.
TEST_F(DynamicNeeds, UndefinedWeakVariableOfAnExecutable) {
  ASSERT_NO_FATAL_FAILURE(compile("lib.c", "int lib_value = 3;\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname lib.so -o lib.so lib.o"));
  ASSERT_NO_FATAL_FAILURE(assemble("weak", R"(
        .weak maybe
        .data
        .global p
p:      .word maybe
        .text
        .global _start
_start: ld [%l7 + %got13(maybe)], %o0
        retl
        nop
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o weak weak.o lib.so --dynamic-linker /lib/ld.so.1"));
  EXPECT_EQ(dynamic_relocations("weak"), std::vector<std::string>{"R_SPARC_GLOB_DAT maybe"});
}

}  // namespace
