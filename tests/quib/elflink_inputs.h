// Inputs for the ELF linker tests: big-endian ELF32 SPARC objects built from
// bytes (elf_bytes.h, for exact or hostile shapes) and objects assembled from
// inline assembly or compiled from inline C++ with llvm-mc and clang, opened
// as elf32-sparc objects.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "tests/quib/elf_bytes.h"
#include "testutil.h"

namespace elflinktest {

// Opens bytes as an elf32-sparc object; null (with a test failure) when not recognised.
inline quib* open_object(const std::string& bytes, const char* name = "input.o") {
  quib* f = quib_open_memory(name, "elf32-sparc", bytes.data(), bytes.size());
  if (!f) return nullptr;
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT)) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

// Assembles SPARC assembly (or compiles C++ when cxx is set) into an object
// file in a scratch directory and opens it; the file keeps its path as name.
inline quib* make_object(const std::string& source, const std::string& name, bool cxx = false) {
  static std::string dir = ektest::scratch_dir("elflink");
  std::string src = dir + "/" + name + (cxx ? ".cpp" : ".s");
  std::string obj = dir + "/" + name + ".o";
  {
    std::ofstream out(src);
    out << source;
  }
  std::string cmd;
  if (cxx)
    cmd =
        "clang --target=sparc-unknown-linux-gnu -fintegrated-as -x c++ -std=c++17 -O1 -ffreestanding "
        "-fno-exceptions -fno-rtti -c '" +
        src + "' -o '" + obj + "'";
  else
    cmd = std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + src + "' -o '" + obj + "'";
  ektest::command_result r = ektest::run(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  if (r.status != 0) return nullptr;
  quib* f = quib_open_for_reading(obj.c_str(), "elf32-sparc");
  if (!f) return nullptr;
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT)) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

}  // namespace elflinktest
