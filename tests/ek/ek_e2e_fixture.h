// A scratch directory for whole links (scratch_fixture.h): sources written
// there, assembled by llvm-mc or compiled by clang (-c only), linked by
// build/bin/ek, and the outputs read back with llvm-readelf and llvm-objdump.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_fixture.h"
#include "testutil.h"

namespace e2e {

using ektest::read_file;
using ektest::write_file;

// One row of llvm-readelf -s.
struct symbol_row {
  uint64_t value = 0;
  uint64_t size = 0;
  std::string type, bind, visibility, section;
};

// One row of llvm-readelf -S.
struct section_row {
  std::string name, type;
  uint64_t address = 0, offset = 0, size = 0;
  std::string flags;
  uint64_t align = 0;
};

class Link : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "e2e"; }

  ektest::command_result ek(const std::string& arguments) { return in_dir(std::string(EK_BINARY) + " " + arguments); }
  ektest::command_result objdump(const std::string& arguments) {
    return in_dir(std::string(EK_LLVM_OBJDUMP) + " " + arguments);
  }
  ektest::command_result qemu(const std::string& program) {
    return in_dir(std::string(EK_QEMU_SPARC) + " ./" + program);
  }

  // The first symbol of that name in the file's .symtab.
  std::optional<symbol_row> symbol(const std::string& file, const std::string& name) {
    auto r = readelf("-s " + file);
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string num, value, size, type, bind, vis, ndx, sym;
      if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym) || num.back() != ':') continue;
      if (sym != name) continue;
      symbol_row row;
      row.value = std::stoull(value, nullptr, 16);
      row.size = std::stoull(size, nullptr, 0);
      row.type = type;
      row.bind = bind;
      row.visibility = vis;
      row.section = ndx;
      return row;
    }
    return std::nullopt;
  }
  // The sections of the file, in header order (index 0 is the null section).
  std::vector<section_row> sections(const std::string& file) {
    std::vector<section_row> rows;
    auto r = readelf("-S " + file);
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      auto open = line.find('[');
      auto close = line.find(']');
      if (open == std::string::npos || close == std::string::npos || close < open ||
          line.find("Nr]") != std::string::npos)
        continue;
      unsigned long index = std::strtoul(line.c_str() + open + 1, nullptr, 10);
      std::istringstream f(line.substr(close + 1));
      section_row row;
      std::string address, offset, size, es;
      std::vector<std::string> words;
      for (std::string w; f >> w;) words.push_back(w);
      if (index == 0) {
        rows.assign(1, section_row{});
        continue;
      }
      // name type address offset size es [flags] link info align
      if (words.size() < 9 || rows.size() != index) continue;
      row.name = words[0];
      row.type = words[1];
      row.address = std::stoull(words[2], nullptr, 16);
      row.offset = std::stoull(words[3], nullptr, 16);
      row.size = std::stoull(words[4], nullptr, 16);
      row.flags = words.size() == 10 ? words[6] : "";
      row.align = std::stoull(words.back());
      rows.push_back(row);
    }
    return rows;
  }
  std::optional<section_row> section(const std::string& file, const std::string& name) {
    for (auto& s : sections(file))
      if (s.name == name) return s;
    return std::nullopt;
  }
  // The bytes of a section as llvm-objdump -s prints them (hex words joined).
  std::string section_hex(const std::string& file, const std::string& name) {
    auto r = objdump("-s -j " + name + " " + file);
    std::istringstream lines(r.output);
    std::string line, hex;
    bool in = false;
    while (std::getline(lines, line)) {
      if (line.rfind("Contents of section ", 0) == 0) {
        in = true;
        continue;
      }
      if (!in || line.size() < 2 || line[0] != ' ') continue;
      size_t start = line.find_first_not_of(' ');
      size_t after = line.find(' ', start);
      if (start == std::string::npos || after == std::string::npos) continue;
      std::istringstream f(line.substr(after, 36));
      for (std::string w; f >> w;) hex += w;
    }
    return hex;
  }
};

}  // namespace e2e
