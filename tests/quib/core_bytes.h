// Big-endian ELF32 SPARC core files built from bytes: notes in file form and a
// builder that lays the program headers after the ELF header and each
// segment's bytes after them, in order.  Free of the test framework, so the
// core fuzz target builds its seeds with it too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "elf_bytes.h"

namespace coretest {

using elflinktest::put16;
using elflinktest::put32;
inline void pad4(std::string& s) {
  while (s.size() % 4) s.push_back('\0');
}
// A big-endian word or half-word written into a descriptor.
inline void set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void set16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}

// One note: owner (with its NUL; empty: no name), type, descriptor.
inline std::string note(const std::string& owner, uint32_t type, const std::string& desc) {
  std::string s;
  put32(s, owner.empty() ? 0 : static_cast<uint32_t>(owner.size() + 1));
  put32(s, static_cast<uint32_t>(desc.size()));
  put32(s, type);
  if (!owner.empty()) {
    s += owner;
    s.push_back('\0');
    pad4(s);
  }
  s += desc;
  pad4(s);
  return s;
}

struct segment {
  uint32_t type;
  uint32_t vaddr;
  std::string bytes;
  uint32_t memsz;  // 0: the size of the bytes
  uint32_t flags;
  uint32_t align;
};

constexpr uint32_t PT_LOAD = 1, PT_NOTE = 4;

// An ELF file of the given type (4 ET_CORE, 2 ET_EXEC) holding the segments.
inline std::string elf_file(const std::vector<segment>& segments, uint16_t type = 4, uint32_t entry = 0) {
  std::string out;
  out += std::string(
      "\x7f"
      "ELF\x01\x02\x01",
      7);
  out.append(9, '\0');
  put16(out, type);
  put16(out, 2);  // EM_SPARC
  put32(out, 1);
  put32(out, entry);
  put32(out, 52);  // e_phoff
  put32(out, 0);   // e_shoff
  put32(out, 0);   // e_flags
  put16(out, 52);
  put16(out, 32);
  put16(out, static_cast<uint32_t>(segments.size()));
  put16(out, 40);
  put16(out, 0);
  put16(out, 0);
  uint32_t offset = 52 + 32 * static_cast<uint32_t>(segments.size());
  std::string data;
  for (const segment& s : segments) {
    uint32_t at = offset + static_cast<uint32_t>(data.size());
    put32(out, s.type);
    put32(out, at);
    put32(out, s.vaddr);
    put32(out, s.vaddr);
    put32(out, static_cast<uint32_t>(s.bytes.size()));
    put32(out, s.memsz ? s.memsz : static_cast<uint32_t>(s.bytes.size()));
    put32(out, s.flags);
    put32(out, s.align);
    data += s.bytes;
    pad4(data);
  }
  return out + data;
}

// A "CORE" process-status descriptor of 432 bytes: the 16-bit signal at 136,
// pid at 216, thread id at 308, 76 register bytes at 356 filled with fill.
inline std::string prstatus432(uint32_t signal, uint32_t pid, uint32_t lwpid, char fill) {
  std::string d(432, '\0');
  set16(d, 136, signal);
  set32(d, 216, pid);
  set32(d, 308, lwpid);
  for (size_t i = 356; i < 432; i++) d[i] = fill;
  return d;
}

// A process-information descriptor of 260 bytes: program name at 84, arguments at 100.
inline std::string prpsinfo260(const std::string& program, const std::string& arguments) {
  std::string d(260, '\0');
  d.replace(84, program.size(), program);
  d.replace(100, arguments.size(), arguments);
  return d;
}

}  // namespace coretest
