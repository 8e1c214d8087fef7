// The scaffolding of the whole-link tests: whole files written and read, a
// fresh scratch directory per test with commands run inside it, and SPARC
// objects made there by llvm-mc or clang (always -c).  The end-to-end
// fixtures derive from ScratchDir and add their own readers and runners.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testutil.h"

namespace ektest {

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch_dir(tag());
    ASSERT_FALSE(dir.empty());
  }
  // The prefix of the directory's name.
  virtual std::string tag() const { return "scratch"; }

  command_result in_dir(const std::string& command, bool merge_stderr = true) {
    return run("cd '" + dir + "' && " + command, merge_stderr);
  }
  // llvm-readelf with wide lines, on files in the directory.
  command_result readelf(const std::string& arguments) {
    return in_dir(std::string(EK_LLVM_READELF) + " --wide " + arguments);
  }
  void put(const std::string& name, const std::string& text) { write_file(dir + "/" + name, text); }
  std::string get(const std::string& name) { return read_file(dir + "/" + name); }

  // name.o from the assembly in name.s, with a stack note as clang's objects have.
  void assemble_file(const std::string& name) {
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj --no-exec-stack " + name + ".s -o " + name +
                    ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // name.o from assembly text.
  void assemble(const std::string& name, const std::string& text) {
    put(name + ".s", text);
    assemble_file(name);
  }
  // name.o from C (or C++ with extension "cpp") text, non-PIC at -O2.
  void compile(const std::string& name, const std::string& text, const std::string& flags = "",
               const std::string& extension = "c") {
    put(name + "." + extension, text);
    auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 " + flags + " -c " + name +
                    "." + extension + " -o " + name + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // start.o: the example programs' start-up code (calls main, exits with its result).
  void start_code() {
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + EK_SOURCE_DIR +
                    "/examples/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string dir;
};

}  // namespace ektest
