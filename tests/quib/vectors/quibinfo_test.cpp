// The quibinfo developer tool: listings of the registry and architectures,
// and its reports for files the library cannot read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace {

// Builds the tool's path from the EK_TOOLS_DIR macro. Each test below runs the tool as a separate
// process through ektest::run and checks its exit status and captured output.
std::string quibinfo() { return std::string(EK_TOOLS_DIR) + "/quibinfo"; }

// --targets prints the registry's names one per line in registry order, so this list has to follow
// quib_target_registry slot by slot. The sol2 and vxworks vectors are not in the registry and do
// not appear.
TEST(QuibInfo, ListsTargetsAndArchitectures) {
  ektest::command_result r = ektest::run(quibinfo() + " --targets", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "elf32-sparc\nelf32-little\nelf32-big\nsrec\nsymbolsrec\nverilog\ntekhex\nbinary\nihex\nplugin\n");
  // rfind at position 0 is a prefix test, so only the first two architectures are pinned in order.
  // v9m8 may appear anywhere after them.
  r = ektest::run(quibinfo() + " --arches", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("sparc\nsparc:sparclet\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\nsparc:v9m8\n"), std::string::npos);
}

// The text formats are recognised without naming their vector.
TEST(QuibInfo, RecognisesSRecordAndTekhexFiles) {
  // An empty result means no scratch directory could be made, and the test stops before writing
  // any file. The directory is removed with rm -rf as the test's last step.
  std::string dir = ektest::scratch_dir("quibinfo");
  ASSERT_FALSE(dir.empty());
  std::string srec = dir + "/prog.srec";
  // No -t is given, so the registry's recognition has to choose srec on its own. The expected
  // report has one two-byte section .sec1 at 0x100 and start 0x104.
  std::ofstream(srec) << "S00600004844521B\r\nS1050100AABB94\r\nS9030104F7\r\n";
  ektest::command_result r = ektest::run(quibinfo() + " " + srec);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("format: object\ntarget: srec\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("start: 0x0000000000000104\nsections: 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("section 0 .sec1 size=0x2 vma=0x100 lma=0x100 filepos=0x12 align=2**0 "
                          "flags=ALLOC,LOAD,CONTENTS\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("symbols: 0\n"), std::string::npos) << r.output;

  std::string symbolsrec = dir + "/prog.sym";
  // This file also ends in an S-record, yet recognition must choose symbolsrec over srec. It must
  // report the one symbol that the $$ block lists.
  std::ofstream(symbolsrec) << "$$ prog\r\n  main $104\r\n$$ \r\nS9030104F7\r\n";
  r = ektest::run(quibinfo() + " " + symbolsrec);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("target: symbolsrec\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("symbols: 1\n"), std::string::npos) << r.output;

  std::string tekhex = dir + "/prog.tek";
  // The expected report for this file is a tekhex .text section of 0x10 bytes at address 0.
  std::ofstream(tekhex) << "%113165.text110210\n%0781010\n";
  r = ektest::run(quibinfo() + " " + tekhex);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("target: tekhex\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("section 0 .text size=0x10 vma=0x0 lma=0x0"), std::string::npos) << r.output;

  // A scanning error names the file and line.
  std::string bad = dir + "/bad.srec";
  // The first record is accepted and the second fails its checksum. The message therefore carries
  // ":2", and the tool exits with status 1.
  std::ofstream(bad) << "S1050100AABB94\r\nS1050102AABB00\r\n";
  r = ektest::run(quibinfo() + " " + bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("quibinfo: " + bad + ":2: bad checksum in S-record file\n"), std::string::npos) << r.output;
  // system returns 0 only when rm succeeds, so a scratch directory that cannot be removed fails
  // the test.
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(QuibInfo, ReportsFilesItCannotRead) {
  std::string dir = ektest::scratch_dir("quibinfo");
  ASSERT_FALSE(dir.empty());
  std::string text = dir + "/notes.txt";
  std::ofstream(text) << "plain text\n";
  ektest::command_result r = ektest::run(quibinfo() + " " + text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quibinfo: " + text + ": file format not recognized\n");
  // An unknown -t name yields the invalid-target message instead of the recognition failure. The
  // status is 1 in both cases.
  r = ektest::run(quibinfo() + " -t no-such-target " + text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quibinfo: " + text + ": invalid quib target\n");
  r = ektest::run(quibinfo() + " " + dir + "/missing");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
  // With no file argument the status is 2, which sets it apart from the status 1 used for files
  // that cannot be read. The output is not checked.
  r = ektest::run(quibinfo());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(QuibInfo, RecognisesIntelHexAndReadsANamedRawBinary) {
  std::string dir = ektest::scratch_dir("quibinfo");
  ASSERT_FALSE(dir.empty());
  std::string hex = dir + "/image.hex";
  // The file is written in binary mode so that the CRLF line ends reach it unchanged. The expected
  // output is compared whole, including "arch: unknown".
  std::ofstream(hex, std::ios::binary) << ":0300300002337A1E\r\n:0400000508000100EE\r\n:00000001FF\r\n";
  ektest::command_result r = ektest::run(quibinfo() + " " + hex);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "file: " + hex +
                          "\nformat: object\ntarget: ihex\nflavour: Ihex\narch: unknown\n"
                          "start: 0x0000000008000100\nsections: 1\n"
                          "section 0 .sec1 size=0x3 vma=0x30 lma=0x30 filepos=0x0 align=2**0 "
                          "flags=ALLOC,LOAD,CONTENTS\nsymbols: 0\n");

  std::string raw = dir + "/logo.bin";
  std::ofstream(raw, std::ios::binary) << "hello";
  // Without -t, plain bytes are not recognised. Naming binary with -t makes the same file
  // readable.
  r = ektest::run(quibinfo() + " " + raw);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quibinfo: " + raw + ": file format not recognized\n");
  r = ektest::run(quibinfo() + " -t binary " + raw);
  EXPECT_EQ(r.status, 0);
  // Only the start of the report is pinned, with a .data section the size of the file and three
  // symbols. The symbol lines after it are checked one at a time.
  EXPECT_EQ(r.output.rfind("file: " + raw +
                               "\nformat: object\ntarget: binary\nflavour: unknown file format\narch: unknown\n"
                               "start: 0x0000000000000000\nsections: 1\n"
                               "section 0 .data size=0x5 vma=0x0 lma=0x0 filepos=0x0 align=2**0 "
                               "flags=ALLOC,LOAD,DATA,CONTENTS\nsymbols: 3\n",
                           0),
            0u)
      << r.output;
  // The symbol name comes from the file name: "logo.bin" gives "_logo_bin_size". Its value 0x5 is
  // the length of "hello", and it lies in *ABS*.
  EXPECT_NE(r.output.find("_logo_bin_size section=*ABS* value=0x5 flags=GLOBAL\n"), std::string::npos) << r.output;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
