// Big-endian ELF32 SPARC files built from bytes, for exact or hostile shapes:
// symbol and relocation entries in file form and a builder that lays out
// sections in index order with .shstrtab last (relocatable objects, or shared
// objects with program headers after the ELF header).  Free of the
// test framework, so that the fuzz targets build their inputs with it too.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace elflinktest {

inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}

// One ELF32 symbol / REL / RELA entry in file form.
inline std::string sym(uint32_t name, uint32_t value, uint32_t size, uint8_t info, uint16_t shndx, uint8_t other = 0) {
  std::string s;
  put32(s, name);
  put32(s, value);
  put32(s, size);
  s.push_back(static_cast<char>(info));
  s.push_back(static_cast<char>(other));
  put16(s, shndx);
  return s;
}
inline std::string rel(uint32_t offset, uint32_t symbol, uint32_t type) {
  std::string s;
  put32(s, offset);
  put32(s, symbol << 8 | type);
  return s;
}
inline std::string rela(uint32_t offset, uint32_t symbol, uint32_t type, int32_t addend) {
  std::string s = rel(offset, symbol, type);
  put32(s, static_cast<uint32_t>(addend));
  return s;
}

// Sections in index order (index 0 is implicit); .shstrtab is added last.
struct elf_builder {
  struct section {
    std::string name;
    uint32_t type, flags;
    std::string data;
    uint32_t link, info, align, entsize;
    uint32_t size_override;  // non-zero: the sh_size written instead of the data's
  };
  std::vector<section> sections;
  uint16_t file_type = 1;  // ET_REL
  // Program headers: their count, and their bytes made from the sections'
  // file offsets and the section header table's offset.  Allocated sections
  // of a file with program headers are at addresses equal to their offsets.
  uint32_t phnum = 0;
  std::function<std::string(const std::vector<uint32_t>& offsets, uint32_t shoff)> program_headers;

  uint32_t add(std::string name, uint32_t type, uint32_t flags, std::string data, uint32_t link = 0, uint32_t info = 0,
               uint32_t entsize = 0, uint32_t align = 4) {
    sections.push_back({std::move(name), type, flags, std::move(data), link, info, align, entsize, 0});
    return static_cast<uint32_t>(sections.size());
  }

  std::string build() const {
    std::string shstrtab(1, '\0');
    std::vector<uint32_t> names;
    for (const section& s : sections) {
      names.push_back(static_cast<uint32_t>(shstrtab.size()));
      shstrtab += s.name + '\0';
    }
    uint32_t shstr_name = static_cast<uint32_t>(shstrtab.size());
    shstrtab += std::string(".shstrtab") + '\0';
    std::string body;
    std::vector<uint32_t> offsets;
    uint32_t base = 52 + 32 * phnum;
    for (const section& s : sections) {
      while ((base + body.size()) % 4) body.push_back('\0');
      offsets.push_back(static_cast<uint32_t>(base + body.size()));
      if (s.type != 8) body += s.data;
    }
    uint32_t shstr_offset = static_cast<uint32_t>(base + body.size());
    body += shstrtab;
    while ((base + body.size()) % 4) body.push_back('\0');
    uint32_t shoff = static_cast<uint32_t>(base + body.size());
    uint32_t shnum = static_cast<uint32_t>(sections.size()) + 2;
    std::string out(
        "\x7f"
        "ELF\x01\x02\x01",
        7);
    out.append(9, '\0');
    put16(out, file_type);
    put16(out, 2);  // EM_SPARC
    put32(out, 1);
    put32(out, 0);
    put32(out, phnum ? 52 : 0);
    put32(out, shoff);
    put32(out, 0);
    put16(out, 52);
    put16(out, phnum ? 32 : 0);
    put16(out, phnum);
    put16(out, 40);
    put16(out, shnum);
    put16(out, shnum - 1);
    if (phnum) out += program_headers(offsets, shoff);
    out += body;
    out.append(40, '\0');
    for (size_t i = 0; i < sections.size(); i++) {
      const section& s = sections[i];
      put32(out, names[i]);
      put32(out, s.type);
      put32(out, s.flags);
      put32(out, phnum && (s.flags & 2) ? offsets[i] : 0);
      put32(out, offsets[i]);
      put32(out, s.size_override ? s.size_override : static_cast<uint32_t>(s.data.size()));
      put32(out, s.link);
      put32(out, s.info);
      put32(out, s.align);
      put32(out, s.entsize);
    }
    put32(out, shstr_name);
    put32(out, 3);
    out.append(8, '\0');
    put32(out, shstr_offset);
    put32(out, static_cast<uint32_t>(shstrtab.size()));
    out.append(8, '\0');
    put32(out, 1);
    put32(out, 0);
    return out;
  }
};

}  // namespace elflinktest
