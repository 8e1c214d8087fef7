// Shared objects given to ek: references resolve against a library without its
// sections reaching the output, the output's DT_NEEDED entries name each
// library once by its SONAME (or the name it was found under), --as-needed
// keeps only the libraries that satisfy a reference, and the libraries that
// shared inputs need are found along -rpath-link and their run paths (or
// reported missing).  The libraries are made by hand, byte by byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quib/shared_object_bytes.h"
#include "tests/ek/ek_e2e_fixture.h"

using sotest::shared_object;
using sotest::symbol;

namespace {

class SharedInputs : public e2e::Link {
 protected:
  std::string tag() const override { return "shared-inputs"; }

  void SetUp() override {
    e2e::Link::SetUp();
    assemble("main", "  .text\n  .globl _start\n_start:\n  call foo\n  nop\n  ta 0\n");
  }
  void library(const std::string& path, const shared_object& so) {
    if (auto slash = path.rfind('/'); slash != std::string::npos) in_dir("mkdir -p '" + path.substr(0, slash) + "'");
    put(path, so.build());
  }
  // The link of main.o with the given inputs and options.
  ektest::command_result link(const std::string& arguments) { return ek("-o prog main.o " + arguments); }
  // The names of the output's DT_NEEDED entries, in order.
  std::vector<std::string> needed(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream lines(readelf("-d " + file).output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      auto open = line.find('['), close = line.rfind(']');
      if (open != std::string::npos && close > open) out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
  }
  // The names of the .dynsym entries.
  std::string dynamic_symbols(const std::string& file) { return readelf("--dyn-syms " + file).output; }
};

TEST_F(SharedInputs, ReferenceResolvesAgainstLibraryWithoutItsSections) {
  shared_object so;
  so.soname("libfoo.so.1").define("foo").define("foo_data", symbol::data);
  so.private_section = true;
  library("libfoo.so", so);
  auto r = link("-L. -lfoo");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(needed("prog"), (std::vector<std::string>{"libfoo.so.1"}));
  EXPECT_FALSE(section("prog", ".lib_private").has_value());
  std::string dynsyms = dynamic_symbols("prog");
  EXPECT_NE(dynsyms.find(" foo"), std::string::npos) << dynsyms;
  EXPECT_EQ(dynsyms.find("foo_data"), std::string::npos) << dynsyms;
  auto check = readelf("--all prog");
  EXPECT_EQ(check.output.find("warning"), std::string::npos) << check.output;
}

TEST_F(SharedInputs, NeededNamesAreSonameElseTheNameFoundOnceEach) {
  shared_object named;
  named.soname("libfoo.so.1").define("foo");
  library("one/libfoo.so", named);
  library("two/libfoo.so", named);  // the same library under another file name
  shared_object anonymous;
  anonymous.define("bar");
  library("libanon.so", anonymous);
  library("sub/libpath.so", anonymous);
  auto r = link("one/libfoo.so two/libfoo.so -L. -lanon sub/libpath.so");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(needed("prog"), (std::vector<std::string>{"libfoo.so.1", "libanon.so", "sub/libpath.so"}));
  EXPECT_EQ(r.output.find("multiple definition"), std::string::npos) << r.output;
}

TEST_F(SharedInputs, AsNeededKeepsOnlyLibrariesThatSatisfyAReference) {
  shared_object foo;
  foo.soname("libfoo.so").define("foo");
  library("libfoo.so", foo);
  shared_object bar;
  bar.soname("libbar.so").define("bar").define("bar_only");
  library("libbar.so", bar);
  auto r = link("-Map=prog.map --as-needed -L. -lbar -lfoo --no-as-needed");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(needed("prog"), (std::vector<std::string>{"libfoo.so"}));
  EXPECT_EQ(dynamic_symbols("prog").find("bar_only"), std::string::npos);
  std::string map = in_dir("cat prog.map").output;
  EXPECT_NE(map.find("As-needed library included to satisfy reference by file (symbol)"), std::string::npos) << map;
  EXPECT_NE(map.find("libfoo.so"), std::string::npos) << map;
  EXPECT_NE(map.find("main.o (foo)"), std::string::npos) << map;
}

TEST_F(SharedInputs, MissingNeededLibraryIsReported) {
  shared_object so;
  so.soname("libfoo.so").needed("libmissing.so.3").define("foo");
  library("libfoo.so", so);
  auto r = link("-L. -lfoo");
  EXPECT_NE(r.output.find("warning: libmissing.so.3, needed by ./libfoo.so, not found (try using -rpath or "
                          "-rpath-link)"),
            std::string::npos)
      << r.output;
  // Only DT_NEEDED entries of the output's own inputs are recorded.
  EXPECT_EQ(needed("prog"), (std::vector<std::string>{"libfoo.so"}));
}

// libfoo needs libdep: its DT_RUNPATH (not its DT_RPATH) and -rpath-link find it.
TEST_F(SharedInputs, NeededLibraryFoundAlongRunPathsAndRpathLink) {
  shared_object foo;
  foo.soname("libfoo.so").needed("libdep.so.3").rpath("$ORIGIN/wrong").runpath("${ORIGIN}/right");
  foo.define("foo").refer("dep_function");
  library("libfoo.so", foo);
  shared_object dep;
  dep.soname("libdep.so.3").define("dep_function");
  library("right/libdep.so.3", dep);
  shared_object wrong;
  wrong.soname("libdep.so.3").define("other_function");
  library("wrong/libdep.so.3", wrong);
  library("linkdir/libdep.so.3", dep);

  auto r = link("--verbose -L. -lfoo");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("libdep.so.3 needed by ./libfoo.so"), std::string::npos) << r.output;
  // The scratch directory may be spelled another way in the run path.
  EXPECT_NE(r.output.find("found libdep.so.3 at "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/right/libdep.so.3\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("/wrong/"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("undefined reference"), std::string::npos) << r.output;
  EXPECT_EQ(needed("prog"), (std::vector<std::string>{"libfoo.so"}));

  auto r2 = link("--verbose -rpath-link=linkdir -L. -lfoo");
  ASSERT_EQ(r2.status, 0) << r2.output;
  EXPECT_NE(r2.output.find("found libdep.so.3 at linkdir/libdep.so.3"), std::string::npos) << r2.output;
}

// A needed library found along -rpath-link whose own DT_NEEDED list cannot be
// read ends the link there: the reader's report and one fatal message with
// the reader's code, no second search pass, no "not found" warning and no output.
TEST_F(SharedInputs, UnreadableNeededLibraryEndsTheLink) {
  shared_object foo;
  foo.soname("libfoo.so").needed("libdep.so.3").define("foo");
  library("libfoo.so", foo);
  shared_object dep;
  dep.soname("libdep.so.3").define("dep_function");
  dep.tags.push_back({sotest::dt_needed, "", 0x10000, false});
  library("deps/libdep.so.3", dep);

  auto r = link("-rpath-link=deps -L. -lfoo");
  EXPECT_EQ(r.status, 1);
  const std::string ek = EK_BINARY;
  EXPECT_EQ(r.output, ek + ": deps/libdep.so.3: invalid string offset 65536 >= 26 for section `.dynstr'\n" + ek +
                          ": deps/libdep.so.3: quib_elf_get_quib_needed_list failed: bad value\n");
  EXPECT_FALSE(std::ifstream(dir + "/prog").good());
}

// A library loaded only because another library needs it does not satisfy
// the program's own references: the program must name it.
TEST_F(SharedInputs, ProgramReferenceToALibraryItDoesNotNameFails) {
  assemble("main", "  .text\n  .globl _start\n_start:\n  call foo\n  nop\n  call dep_function\n  nop\n");
  shared_object foo;
  foo.soname("libfoo.so").needed("libdep.so.3").define("foo");
  library("libfoo.so", foo);
  shared_object dep;
  dep.soname("libdep.so.3").define("dep_function");
  library("deps/libdep.so.3", dep);
  auto r = link("-rpath-link=deps -L. -lfoo");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("main.o: undefined reference to symbol 'dep_function'"), std::string::npos) << r.output;
}

}  // namespace
