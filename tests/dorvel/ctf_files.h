// Files for the CTF tests: a scratch directory, SPARC objects from C by clang,
// dictionaries assembled into them by llvm-mc, and the independent
// decoder (tests/tools/ctfdecode.py) whose lines the tests compare.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dorvel/ctf-impl.h"
#include "testutil.h"

namespace ctftest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class CtfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("ctf");
    ASSERT_FALSE(dir.empty());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  ektest::command_result in_dir(const std::string& command, bool merge_stderr = true) {
    return ektest::run("cd '" + dir + "' && " + command, merge_stderr);
  }
  void put(const std::string& name, const std::string& text) { spill(path(name), text.data(), text.size()); }
  void put(const std::string& name, const std::vector<unsigned char>& bytes) {
    spill(path(name), bytes.data(), bytes.size());
  }

  // name.o from C for SPARC, through name.s, which inject() reuses.
  void compile(const std::string& name, const std::string& text, const std::string& flags = "") {
    put(name + ".c", text);
    auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O1 " + flags + " -S " + name +
                    ".c -o " + name + ".s && " + EK_LLVM_MC + " -triple=sparc -filetype=obj " + name + ".s -o " + name +
                    ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A copy of object (assembled from the .s beside it) with the bytes as its
  // .ctf section, not allocated.
  void inject(const std::string& object, const std::string& ctf_file, const std::string& out) {
    std::string source = object.substr(0, object.rfind('.')) + ".s";
    put(out + ".s", slurp(path(source)) + "\n\t.section .ctf,\"\",@progbits\n\t.incbin \"" + ctf_file + "\"\n");
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + out + ".s -o " + out);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The bytes of the ELF file's section name, written to out (read by pyelftools).
  ektest::command_result dump_section(const std::string& file, const std::string& name, const std::string& out) {
    return in_dir(std::string(EK_PYTHON) +
                  " -c 'import sys; from elftools.elf.elffile import ELFFile; "
                  "s = ELFFile(open(sys.argv[1], \"rb\")).get_section_by_name(sys.argv[2]); "
                  "open(sys.argv[3], \"wb\").write(s.data())' " +
                  file + " " + name + " " + out);
  }
  // How many sections of the ELF file are named .ctf.
  int ctf_sections(const std::string& file) {
    auto r = in_dir(std::string(EK_LLVM_READELF) + " -S -W " + file, false);
    EXPECT_EQ(r.status, 0) << r.output;
    int count = 0;
    for (const std::string& line : lines_of(r.output))
      if (line.find(" .ctf ") != std::string::npos) count++;
    return count;
  }
  // The decoder's lines for a file holding a dict or an archive.
  std::vector<std::string> decode(const std::string& file, const std::string& extra = "") {
    auto r = in_dir(std::string(EK_PYTHON) + " '" + EK_SOURCE_DIR + "/tests/tools/ctfdecode.py' " + file + " " + extra,
                    true);
    EXPECT_EQ(r.status, 0) << r.output;
    return lines_of(r.output);
  }

  std::string dir;
};

// The serialized bytes of a writable dict (the indexed form of a dict made
// outside a link).
inline std::vector<unsigned char> serialize(ctf_dict* d, size_t threshold = static_cast<size_t>(-1)) {
  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, threshold);
  std::vector<unsigned char> out;
  if (bytes) out.assign(bytes, bytes + size);
  free(bytes);
  return out;
}

// The lines of one dict in the decoder's output, from its "dict NAME" line to the next.
inline std::vector<std::string> dict_lines(const std::vector<std::string>& all, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : all) {
    if (l.rfind("dict ", 0) == 0) in = l.rfind("dict " + name + " ", 0) == 0;
    if (in) out.push_back(l);
  }
  return out;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines)
    if (l == want) return true;
  return false;
}

// Lines that start with a prefix, the prefix and the type ID removed: "T 3
// struct s ..." becomes "struct s ...".
inline std::vector<std::string> types_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("T ", 0) != 0) continue;
    size_t at = l.find(' ', 2);
    out.push_back(l.substr(at + 1));
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace ctftest
