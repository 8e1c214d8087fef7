// Whole links of clang- and llvm-mc-made SPARC objects: the example program
// linked with the built-in script runs under qemu-sparc, and a relocatable
// link split by relocation count gives numbered .text pieces (llvm-readelf).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

// Binary mode writes the text byte for byte, and the temporary stream is flushed and closed at the
// end of the statement, before any command reads the file.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test gets its own scratch directory, and every tool it runs is started inside it, so
// relative names such as start.o and out resolve there.
class LinkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("road");
    // An empty path means no directory was made; asserting here stops the test before any command
    // runs after a cd to an empty path.
    ASSERT_FALSE(dir.empty());
  }
  // The directory is single-quoted for the shell; the command itself is passed as written, so its
  // file names stay relative to the directory.
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  // Writes NAME.s and assembles it into NAME.o for the sparc triple.
  void assemble(const std::string& name, const std::string& text) {
    write_file(dir + "/" + name + ".s", text);
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + name + ".s -o " + name + ".o");
    // A failed ASSERT here returns only from this helper, so a test calling it in a loop goes on
    // to the next object; the tool's output is printed with the failure.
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
  // No -T is given, so the linker's built-in script places the sections; an empty output means the
  // link printed no warning either.
  r = in_dir(ek + " -o hello start.o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./hello");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Hello from SPARC, linked by ek\n");
}

TEST_F(LinkRoad, RelocatableLinkSplitsTextByRelocationCount) {
  // Each object holds one call to its own undefined ext_ symbol, three call relocations in all,
  // which a -r link may leave unresolved; the nop fills the call's delay slot.
  for (const char* name : {"a", "b", "c"})
    assemble(name, std::string("  .text\n  .globl f_") + name + "\nf_" + name + ":\n  call ext_" + name + "\n   nop\n");
  auto r = in_dir(ek + " -r --split-by-reloc=2 -o split.o a.o b.o c.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_LLVM_READELF) + " -S --wide split.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // The names carry a space on each side so that " .text " cannot match inside " .text.0 " or "
  // .rela.text ".
  for (const char* section : {" .text ", " .text.0 ", " .text.1 ", " .rela.text ", " .rela.text.0 ", " .rela.text.1 "})
    EXPECT_NE(r.output.find(section), std::string::npos) << section << "\n" << r.output;
}

// Link errors end to end: each gets its message, exit status 1 and no output file.
TEST_F(LinkRoad, LinkErrorsFailWithTheirMessageAndLeaveNoOutput) {
  std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
  ASSERT_EQ(r.status, 0) << r.output;
  write_file(dir + "/u.c", "extern int foo(void);\nint main(void) {\n  return foo();\n}\n");
  r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O0 -g -c u.c -o u.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // m1.o and m2.o both define a global main, for the multiple-definition case.
  assemble("m1", "  .text\n  .globl main\nmain:\n  retl\n   nop\n");
  assemble("m2", "  .text\n  .globl main\nmain:\n  retl\n   nop\n");
  // Twenty-seven bytes that open like an ELF file but stop well short of a full header; the case
  // only expects the file's name in the message.
  write_file(dir + "/bad.o", std::string("\177ELF\1\2\1", 7) + std::string(20, '\0'));
  ASSERT_EQ(in_dir("mkdir -p adir").status, 0);
  struct {
    const char* inputs;
    const char* message;
  } cases[] = {
      // The undefined reference names the source file and line of the call.
      {"start.o u.o", "u.c:3:(.text+0x4): undefined reference to `foo'"},
      {"start.o m1.o m2.o", "multiple definition of `main'"},
      {"start.o missing.o", "cannot find missing.o"},
      {"start.o bad.o", "bad.o"},
      // A directory is refused when it is opened, naming it and why.
      {"start.o adir", ": cannot find adir: Is a directory\n"},
  };
  for (auto& c : cases) {
    r = in_dir(ek + " -o out " + c.inputs);
    EXPECT_EQ(r.status, 1) << c.inputs << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.inputs << "\n" << r.output;
    // Every case writes to the same name "out", so `test -e` exiting with 0 means this case, or an
    // earlier one, left a file behind.
    EXPECT_NE(in_dir("test -e out").status, 0) << c.inputs << ": an output was left behind";
  }
}

}  // namespace
