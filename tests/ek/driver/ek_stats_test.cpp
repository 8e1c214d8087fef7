// --stats end to end: a real link prints one line per pass, in the order the
// passes ran, in the form the benchmark scripts read, and then the total.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

struct pass_line {
  std::string name;
  double ms;
};

class LinkStats : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("stats");
    ASSERT_FALSE(dir.empty());
    std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c '" + examples +
               "/hello.c' -o hello.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  std::string dir;
};

TEST_F(LinkStats, EveryPassPrintsOneLineWithItsTime) {
  // The passes of ek's main routine, of the layout and of the ELF final link.
  const std::vector<std::string> top = {"start-up", "options", "plugins", "script", "layout",
                                        "write",    "reports", "finish",  "close"};
  const std::vector<std::string> inner = {
      "layout/open-inputs", "layout/symbols", "layout/place-sections", "layout/size", "layout/checks",
      "write/final-link", "write/final-link/file-layout", "write/final-link/input-pass", "write/final-link/symbols",
      "write/final-link/output-relocs",
      // Each family of linker-made sections has its own line.
      "write/final-link/linker-sections", "write/final-link/linker-sections/dynamic",
      "write/final-link/linker-sections/got", "write/final-link/linker-sections/eh-frame-hdr"};
  for (const char* command : {"--stats -o hello start.o hello.o", "--stats -r -o part.o hello.o"}) {
    SCOPED_TRACE(command);
    auto r = in_dir(ek + " " + command);
    ASSERT_EQ(r.status, 0) << r.output;

    static const std::regex pass(R"(^.*ek: pass ([a-z/-]+): ([0-9]+\.[0-9]{3}) ms$)");
    static const std::regex total(R"(^.*ek: total time in link: [0-9]+\.[0-9]{6}$)");
    std::vector<pass_line> passes;
    std::vector<std::string> lines;
    std::istringstream text(r.output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), total)) << lines.back();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, pass)) << lines[i];
      passes.push_back({m[1], std::stod(m[2])});
    }

    std::vector<std::string> top_seen;
    for (const pass_line& p : passes) {
      if (p.name.find('/') == std::string::npos) top_seen.push_back(p.name);
      // One line per pass.
      size_t same = 0;
      for (const pass_line& q : passes) same += q.name == p.name;
      EXPECT_EQ(same, 1u) << p.name;
    }
    EXPECT_EQ(top_seen, top);
    auto index_of = [&](const std::string& name) {
      for (size_t i = 0; i < passes.size(); ++i)
        if (passes[i].name == name) return static_cast<int>(i);
      return -1;
    };
    for (const std::string& name : inner) EXPECT_GE(index_of(name), 0) << name;
    // An inner pass follows its enclosing pass, and the passes inside one run in order.
    EXPECT_LT(index_of("layout"), index_of("layout/open-inputs"));
    EXPECT_LT(index_of("layout/open-inputs"), index_of("layout/size"));
    EXPECT_LT(index_of("write/final-link/file-layout"), index_of("write/final-link/symbols"));
    EXPECT_LT(index_of("layout/checks"), index_of("write"));
    // An enclosing pass takes at least as long as any pass inside it (to the printed precision).
    for (const pass_line& p : passes) {
      size_t slash = p.name.rfind('/');
      if (slash == std::string::npos) continue;
      int outer = index_of(p.name.substr(0, slash));
      ASSERT_GE(outer, 0) << p.name;
      EXPECT_GE(passes[static_cast<size_t>(outer)].ms + 0.0015, p.ms) << p.name;
    }
  }
}

}  // namespace
