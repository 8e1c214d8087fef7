// A shared object's own locals, which the dynamic linker still has to reach:
// code built without -fPIC naming a static variable leaves text relocations
// (marked, refused by -z text, warned of by --warn-textrel), and general-
// dynamic TLS of variables a version script makes local takes each variable's
// offset into its own GOT pair.  Each library runs under the test loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "ek/programs.h"

namespace {

class SharedLocals : public progtest::Program {
 protected:
  // The tags of a file's dynamic section, one "TAG value" line each.
  std::string dynamic_tags(const std::string& file) {
    std::string tags;
    std::istringstream lines(readelf("-d " + file).output);
    for (std::string line; std::getline(lines, line);) {
      size_t open = line.find('('), close = line.find(')');
      if (line.find("0x") == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
      std::string value = line.substr(close + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(' ') + 1);
      tags += line.substr(open + 1, close - open - 1) + " " + value + "\n";
    }
    return tags;
  }
};

// Non-PIC code of a shared object reaches its own static counter through
// absolute fields in the text; the loader patches them because the output
// says it must.
TEST_F(SharedLocals, TextRelocationsAgainstAStaticVariable) {
  ASSERT_NO_FATAL_FAILURE(compile("bump.c", "static int counter;\nint bump(void) { return ++counter; }\n"));
  ASSERT_NO_FATAL_FAILURE(compile("main.c", R"(#include "rt.h"
int bump(void);
int main(void) {
  bump();
  bump();
  rt_putu(bump());
  rt_puts("\n");
  return 0;
}
)"));
  // The mark as DT_TEXTREL, or as a DT_FLAGS bit with the new tags.
  const struct {
    const char* options;
    const char* tag;
  } marks[] = {{"", "TEXTREL 0x0\n"}, {"--enable-new-dtags", "FLAGS TEXTREL\n"}};
  for (const auto& mark : marks) {
    SCOPED_TRACE(mark.tag);
    ASSERT_NO_FATAL_FAILURE(link(std::string("-shared -soname libbump.so -o libbump.so bump.o ") + mark.options));
    std::string tags = dynamic_tags("libbump.so");
    EXPECT_NE(tags.find(mark.tag), std::string::npos) << tags;
    ASSERT_NO_FATAL_FAILURE(link("-o prog start.o main.o rt.o libbump.so"));
    auto r = loader("--library-path . ./prog");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "3\n");
  }

  // -z text refuses the link and leaves no library; --warn-textrel links it and says so.
  auto r = in_dir(progtest::ek_binary() + " -shared -z text -o refused.so bump.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, progtest::ek_binary() + ": read-only segment has dynamic relocations\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/refused.so"));
  r = in_dir(progtest::ek_binary() + " -shared --warn-textrel -o warned.so bump.o");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, progtest::ek_binary() + ": warning: creating DT_TEXTREL in a shared object\n");
}

// General-dynamic code of a shared object whose version script keeps its TLS
// variables local: each GOT pair names the module and the variable's own
// offset, with no symbol for the dynamic linker to look up.
TEST_F(SharedLocals, GeneralDynamicTlsOfVariablesMadeLocal) {
  ASSERT_NO_FATAL_FAILURE(compile("tls.c", R"(
__thread int t_a = 111, t_b = 122;
int get_a(void) { return t_a; }
int get_b(void) { return t_b; }
void set_a(int v) { t_a = v; }
)",
                                  "-fPIC -ftls-model=global-dynamic"));
  put("tls.map", "{ global: get_a; get_b; set_a; local: *; };\n");
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libtls.so --version-script tls.map -o libtls.so tls.o"));
  std::string symbols = readelf("--dyn-syms libtls.so").output;
  EXPECT_EQ(symbols.find(" t_a\n"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find(" t_b\n"), std::string::npos) << symbols;

  ASSERT_NO_FATAL_FAILURE(compile("main.c", progtest::two_variables_main_c));
  // __tls_get_addr comes from the loader at run time.
  ASSERT_NO_FATAL_FAILURE(link("-o prog --allow-shlib-undefined start.o main.o rt.o libtls.so"));
  auto r = loader("--library-path . ./prog");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "111 122 122 5\n");
}

}  // namespace
