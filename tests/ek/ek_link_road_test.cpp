// Whole links of clang- and llvm-mc-made SPARC objects: the example program
// linked with the built-in script runs under qemu-sparc, and a relocatable
// link split by relocation count gives numbered .text pieces (llvm-readelf).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace {

// The linker under test. Its path is fixed when the tests are built, and every link step puts it
// in front of its own arguments.
const std::string ek = EK_BINARY;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class LinkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("road");
    ASSERT_FALSE(dir.empty());
  }
  // Each command runs after a cd into the scratch directory, so relative names such as a.o or
  // split.o resolve there. The directory is wrapped in single quotes.
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  // Writes name.s and assembles it into name.o. A failed ASSERT here ends only this helper, so the
  // calling test goes on after a failed assembly.
  void assemble(const std::string& name, const std::string& text) {
    write_file(dir + "/" + name + ".s", text);
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + name + ".s -o " + name + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string dir;
};

TEST_F(LinkRoad, ExampleProgramRunsUnderQemu) {
  std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string("clang") + " --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c '" + examples +
             "/hello.c' -o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // start.o, built from crt0.s, comes before hello.o on the command line.
  r = in_dir(ek + " -o hello start.o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // A successful link is expected to print nothing at all, not even a warning.
  EXPECT_EQ(r.output, "");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./hello");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Hello from SPARC, linked by ek\n");
}

TEST_F(LinkRoad, RelocatableLinkSplitsTextByRelocationCount) {
  // Each of the three objects defines one global f_ function that calls an undefined ext_ symbol,
  // so each brings exactly one relocation into the link.
  for (const char* name : {"a", "b", "c"})
    assemble(name, std::string("  .text\n  .globl f_") + name + "\nf_" + name + ":\n  call ext_" + name +
                       "\n   nop\n");
  auto r = in_dir(ek + " -r --split-by-reloc=2 -o split.o a.o b.o c.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_LLVM_READELF) + " -S --wide split.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // Each name is searched with a space on both sides, so that .text cannot match inside .text.0 or
  // .rela.text.
  for (const char* section : {" .text ", " .text.0 ", " .text.1 ", " .rela.text ", " .rela.text.0 ", " .rela.text.1 "})
    EXPECT_NE(r.output.find(section), std::string::npos) << section << "\n" << r.output;
}

}  // namespace
