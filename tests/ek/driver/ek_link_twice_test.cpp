// Different links one after the other in this process (ek_link), each output
// and map file byte-compared with the same link run by a fresh ek process: what
// one link leaves behind must not change the next, and a link that a fatal
// message ends returns its status to the process, which links again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ek/driver/ekmain.h"
#include "tests/ek/ek_e2e_fixture.h"

namespace {

class LinkTwice : public e2e::Link {
 protected:
  std::string tag() const override { return "twice"; }

  void SetUp() override {
    e2e::Link::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_code());
    ASSERT_NO_FATAL_FAILURE(compile("main",
                                    "int counter = 3;\n"
                                    "static const char text[] = \"twice\";\n"
                                    "int dead(int x) { return x * counter + text[1]; }\n"
                                    "int main(void) { return counter - 3 + text[0] - 't'; }\n",
                                    "-ffunction-sections -fdata-sections"));
    put("link.ld",
        "ENTRY(_start)\n"
        "SECTIONS {\n"
        "  . = 0x10000;\n"
        "  .text : { *(.text .text.*) }\n"
        "  .rodata : { *(.rodata .rodata.*) }\n"
        "  . = ALIGN(0x1000);\n"
        "  .data : { *(.data .data.*) }\n"
        "  .bss : { *(.bss .bss.*) *(COMMON) }\n"
        "  data_end = .;\n"
        "}\n");
    ASSERT_NO_FATAL_FAILURE(compile("lib",
                                    "int shared_counter = 1;\n"
                                    "int keep(int x) { return x + shared_counter; }\n"
                                    "int hide(int x) { return keep(x) * 2; }\n",
                                    "-fPIC"));
    put("lib.map", "VERS_1 { global: keep; shared_counter; local: *; };\n");
  }

  // One link's arguments, relative to a subdirectory of the scratch directory.
  struct link_case {
    std::string what;
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;
  };
  const link_case static_with_script{
      "static program under a script, -Map, --gc-sections",
      {"-T", "../link.ld", "-Map", "out.map", "--gc-sections", "-o", "prog", "../start.o", "../main.o"},
      {"prog", "out.map"}};
  const link_case shared_with_versions{"-shared with a version script and --hash-style=gnu",
                                       {"-shared", "--hash-style=gnu", "-soname", "libt.so", "--version-script",
                                        "../lib.map", "-o", "libt.so", "../lib.o"},
                                       {"libt.so"}};

  std::string subdir(const std::string& name) {
    std::string path = dir + "/" + name;
    EXPECT_EQ(in_dir("mkdir -p " + name).status, 0);
    return path;
  }

  // The link run by a fresh ek process in <dir>/<name>.
  void fresh(const link_case& c, const std::string& name) {
    std::string command = "cd " + name + " && " + EK_BINARY;
    for (const std::string& a : c.arguments) command += " '" + a + "'";
    subdir(name);
    auto r = in_dir(command);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
  }

  // The link run by ek_link in this process, in <dir>/<name>; the program
  // name is the one the fresh process is run by, so that messages compare.
  int in_process_status(const link_case& c, const std::string& name) {
    std::string path = subdir(name);
    std::vector<std::string> words = {EK_BINARY};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char* here = getcwd(nullptr, 0);
    EXPECT_NE(here, nullptr);
    if (!here || chdir(path.c_str()) != 0) {
      free(here);
      ADD_FAILURE() << "cannot enter " << path;
      return -1;
    }
    int status = ek_link(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(chdir(here), 0);
    free(here);
    return status;
  }

  // The link run by ek_link in this process, in <dir>/<name>.
  void in_process(const link_case& c, const std::string& name) { ASSERT_EQ(in_process_status(c, name), 0) << c.what; }

  void expect_same(const link_case& c, const std::string& a, const std::string& b) {
    for (const std::string& file : c.outputs) {
      std::string one = get(a + "/" + file), two = get(b + "/" + file);
      EXPECT_FALSE(one.empty()) << c.what << ": " << a << "/" << file;
      EXPECT_TRUE(one == two) << c.what << ": " << a << "/" << file << " differs from " << b << "/" << file;
    }
  }
};

TEST_F(LinkTwice, EachLinkInOneProcessGivesTheBytesOfAFreshProcess) {
  ASSERT_NO_FATAL_FAILURE(fresh(static_with_script, "fresh-static"));
  ASSERT_NO_FATAL_FAILURE(fresh(shared_with_versions, "fresh-shared"));

  ASSERT_NO_FATAL_FAILURE(in_process(static_with_script, "first"));
  ASSERT_NO_FATAL_FAILURE(in_process(shared_with_versions, "second"));
  ASSERT_NO_FATAL_FAILURE(in_process(static_with_script, "third"));
  ASSERT_NO_FATAL_FAILURE(in_process(shared_with_versions, "fourth"));

  expect_same(static_with_script, "first", "fresh-static");
  expect_same(shared_with_versions, "second", "fresh-shared");
  expect_same(static_with_script, "third", "fresh-static");
  expect_same(shared_with_versions, "fourth", "fresh-shared");

  // The links did what they were asked: the unused function is gone, the
  // script's symbol is there, and the library exports only its version's names.
  EXPECT_FALSE(symbol("first/prog", "dead"));
  EXPECT_TRUE(symbol("first/prog", "data_end"));
  EXPECT_NE(get("first/out.map").find("Linker script and memory map"), std::string::npos);
  auto dynsym = readelf("--dyn-syms second/libt.so");
  EXPECT_NE(dynsym.output.find("keep@@VERS_1"), std::string::npos) << dynsym.output;
  EXPECT_EQ(dynsym.output.find("hide"), std::string::npos) << dynsym.output;
  EXPECT_NE(readelf("-S second/libt.so").output.find(".gnu.hash"), std::string::npos);
  auto run = qemu("first/prog");
  EXPECT_EQ(run.status, 0) << run.output;
}

// The parser rewrites -lNAME and a bare -G in the arguments it scans: those
// are its own copy, and the caller's vector is left as it was given.
TEST_F(LinkTwice, TheCallersArgumentsAreLeftAsGiven) {
  std::vector<std::string> words = {EK_BINARY, "-G", "-o", "libg.so", "../lib.o", "-lnosuch"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::vector<char*> given = argv;
  const std::string path = subdir("args");
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(path.c_str()), 0);
  testing::internal::CaptureStderr();
  int status = ek_link(static_cast<int>(words.size()), argv.data());
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(chdir(here), 0);
  free(here);
  EXPECT_EQ(status, 1);
  EXPECT_NE(messages.find("cannot find -lnosuch"), std::string::npos) << messages;
  EXPECT_EQ(argv, given);
  EXPECT_STREQ(argv[1], "-G");
  EXPECT_STREQ(argv[5], "-lnosuch");
}

// Each link here ends with a fatal message somewhere along the way: in the
// options, the input search, the script, the layout's expressions, the
// library.  In this process the message and the status are those of a fresh
// ek, no output is left, and the good link that follows gives the bytes of a
// fresh process and runs.
TEST_F(LinkTwice, AFatalMessageEndsTheLinkAndTheNextLinkStartsClean) {
  put("bad.ld", "SECTIONS {\n  .text : { *(.text) }\n  .data : ( }\n}\n");
  put("unknown.ld", "ENTRY(_start)\nSECTIONS {\n  . = 0x10000 + no_such_symbol;\n  .text : { *(.text) }\n}\n");
  const link_case failing[] = {
      {"an unknown option value", {"--sort-section=sideways", "-o", "prog", "../start.o", "../main.o"}, {"prog"}},
      {"a missing input", {"-o", "prog", "../start.o", "../absent.o", "../main.o"}, {"prog"}},
      {"a script syntax error", {"-T", "../bad.ld", "-o", "prog", "../start.o", "../main.o"}, {"prog"}},
      {"an undefined symbol in a layout expression",
       {"-T", "../unknown.ld", "-Map", "out.map", "-o", "prog", "../start.o", "../main.o"},
       {"prog", "out.map"}},
      {"a fatal report of the library", {"-r", "--relax", "-o", "part.o", "../main.o"}, {"part.o"}},
  };
  ASSERT_NO_FATAL_FAILURE(fresh(static_with_script, "fresh-static"));
  int round = 0;
  for (const link_case& c : failing) {
    std::string name = "fail-" + std::to_string(round);
    subdir(name + "-fresh");
    std::string command = "cd " + name + "-fresh && " + EK_BINARY;
    for (const std::string& a : c.arguments) command += " '" + a + "'";
    auto expected = in_dir(command);
    EXPECT_EQ(expected.status, 1) << c.what << "\n" << expected.output;
    EXPECT_NE(expected.output.find(": "), std::string::npos) << c.what;

    testing::internal::CaptureStderr();
    int status = in_process_status(c, name);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_EQ(said, expected.output) << c.what;
    // The output is gone; what else the link wrote stays as a fresh process leaves it.
    for (const std::string& file : c.outputs) {
      struct stat st;
      bool here = stat((dir + "/" + name + "/" + file).c_str(), &st) == 0;
      bool there = stat((dir + "/" + name + "-fresh/" + file).c_str(), &st) == 0;
      EXPECT_EQ(here, there) << c.what << ": " << file;
      if (file == c.outputs.front()) EXPECT_FALSE(here) << c.what << ": " << file << " left behind";
    }

    std::string good = "good-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(in_process(static_with_script, good)) << "after " << c.what;
    expect_same(static_with_script, good, "fresh-static");
    auto run = qemu(good + "/prog");
    EXPECT_EQ(run.status, 0) << "after " << c.what << "\n" << run.output;
    ++round;
  }
}

}  // namespace
