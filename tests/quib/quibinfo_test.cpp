// The quibinfo developer tool: listings of the registry and architectures,
// and its reports for files the library cannot read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace {

// The tool's path comes from the EK_TOOLS_DIR build setting.
std::string quibinfo() { return std::string(EK_TOOLS_DIR) + "/quibinfo"; }

// The target list must match exactly, in its order. The architecture list is checked only for its
// first two names, through rfind at position 0, and for one entry in the middle.
TEST(QuibInfo, ListsTargetsAndArchitectures) {
  ektest::command_result r = ektest::run(quibinfo() + " --targets", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "elf32-sparc\nelf32-little\nelf32-big\nsrec\nsymbolsrec\nverilog\ntekhex\nbinary\nihex\nplugin\n");
  r = ektest::run(quibinfo() + " --arches", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("sparc\nsparc:sparclet\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\nsparc:v9m8\n"), std::string::npos);
}

// Each failure exits with status 1, and its message names the file.
TEST(QuibInfo, ReportsFilesItCannotRead) {
  std::string dir = ektest::scratch_dir("quibinfo");
  ASSERT_FALSE(dir.empty());
  std::string text = dir + "/notes.txt";
  std::ofstream(text) << "plain text\n";
  ektest::command_result r = ektest::run(quibinfo() + " " + text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quibinfo: " + text + ": file format not recognized\n");
  r = ektest::run(quibinfo() + " -t no-such-target " + text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quibinfo: " + text + ": invalid quib target\n");
  // For a missing file, only the system's error text is matched, not the whole line.
  r = ektest::run(quibinfo() + " " + dir + "/missing");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
  // Run with no arguments, the tool must exit with status 2.
  r = ektest::run(quibinfo());
  EXPECT_EQ(r.status, 2);
  // This cleanup runs even after failed EXPECT checks, but not when the ASSERT above stops the
  // test.
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
