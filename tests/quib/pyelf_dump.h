// Runs a short pyelftools script on an object and gives its output lines: the
// independent reader the linker tests take section bytes and relocation
// targets from.
#pragma once
#include <string>
#include <vector>

#include "testutil.h"

namespace pyelf {

// The script sees the ELF file as `f` (an ELFFile) and the remaining
// arguments as `args`.
inline std::vector<std::string> run(const std::string& object, const std::string& body,
                                    const std::vector<std::string>& args = {}) {
  std::string script =
      "import sys\nfrom elftools.elf.elffile import ELFFile\nf = ELFFile(open(sys.argv[1], 'rb'))\n"
      "args = sys.argv[2:]\n" +
      body;
  std::string cmd = std::string(EK_PYTHON) + " -c \"" + script + "\" '" + object + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  ektest::command_result r = ektest::run(cmd, false);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t nl = r.output.find('\n', at);
    lines.push_back(r.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The bytes of each named section.
inline std::vector<std::string> section_bytes(const std::string& object, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (auto& line : run(object, "for n in args:\n    print(f.get_section_by_name(n).data().hex())\n", names))
    out.push_back(from_hex(line));
  return out;
}

}  // namespace pyelf
