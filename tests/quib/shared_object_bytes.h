// Hand-made SPARC shared objects for the tests of shared inputs: a big-endian
// ELF32 ET_DYN file with .text, .data, .dynsym, .dynstr, .dynamic, optional
// .gnu.version / .gnu.version_d and program headers (PT_LOAD, PT_DYNAMIC and
// an optional PT_GNU_RELRO over .data), its dynamic tags given by the test.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/quib/elf_bytes.h"

namespace sotest {

using elflinktest::put16;
using elflinktest::put32;

enum : uint32_t {
  dt_null = 0,
  dt_needed = 1,
  dt_strtab = 5,
  dt_symtab = 6,
  dt_strsz = 10,
  dt_syment = 11,
  dt_soname = 14,
  dt_rpath = 15,
  dt_runpath = 29,
  dt_versym = 0x6ffffff0,
  dt_verdef = 0x6ffffffc,
  dt_verdefnum = 0x6ffffffd,
  dt_flags_1 = 0x6ffffffb,
  dt_audit = 0x6ffffefc,
};

struct symbol {
  std::string name;
  enum where_t { text, data, undefined } where = text;
  uint32_t offset = 0;  // within its section
  uint32_t size = 4;
  uint8_t bind = 1;      // STB_GLOBAL
  uint16_t version = 1;  // .gnu.version entry (bit 15 hidden)
};

// One dynamic tag; a string value is put into .dynstr.
struct tag {
  uint32_t tag;
  std::string text;
  uint32_t value = 0;
  bool is_string = true;
};

struct shared_object {
  std::vector<symbol> symbols;
  std::vector<tag> tags;                  // before the closing DT_NULL
  std::vector<std::string> version_defs;  // versions 2, 3, ...; the base version is the first DT_SONAME
  bool with_versym = false;
  bool relro = false;            // PT_GNU_RELRO over .data
  uint32_t versym_entries = 0;   // non-zero: .gnu.version claims this many entries (a short section)
  uint32_t dynstr_size_cut = 0;  // non-zero: .dynstr claims this many bytes fewer
  std::string dynamic_tail;      // bytes after the closing DT_NULL (a partial entry, say)
  bool private_section = false;  // a ".lib_private" data section no link output may carry

  shared_object& soname(const std::string& s) { return tags.push_back({dt_soname, s}), *this; }
  shared_object& needed(const std::string& s) { return tags.push_back({dt_needed, s}), *this; }
  shared_object& rpath(const std::string& s) { return tags.push_back({dt_rpath, s}), *this; }
  shared_object& runpath(const std::string& s) { return tags.push_back({dt_runpath, s}), *this; }
  shared_object& define(const std::string& name, symbol::where_t where = symbol::text, uint16_t version = 1) {
    symbol s;
    s.name = name;
    s.where = where;
    s.offset = static_cast<uint32_t>(4 * symbols.size());
    s.version = version;
    symbols.push_back(s);
    return *this;
  }
  shared_object& refer(const std::string& name, uint16_t version = 1) {
    symbol s;
    s.name = name;
    s.where = symbol::undefined;
    s.size = 0;
    s.version = version;
    symbols.push_back(s);
    return *this;
  }

  std::string build() const {
    // Addresses equal file offsets; .text and .data come first, 64 bytes each.
    const uint32_t phnum = relro ? 3 : 2;
    const uint32_t text_addr = 52 + 32 * phnum, data_addr = text_addr + 64;
    std::string dynstr(1, '\0');
    std::map<std::string, uint32_t> offsets_of;
    auto str = [&dynstr, &offsets_of](const std::string& s) {
      if (s.empty()) return uint32_t{0};
      auto [it, added] = offsets_of.emplace(s, static_cast<uint32_t>(dynstr.size()));
      if (added) dynstr += s + '\0';
      return it->second;
    };
    // .dynsym: the null symbol, then the globals.
    std::string dynsym(16, '\0');
    for (const symbol& s : symbols) {
      put32(dynsym, str(s.name));
      put32(dynsym, s.where == symbol::undefined ? 0 : (s.where == symbol::text ? text_addr : data_addr) + s.offset);
      put32(dynsym, s.size);
      uint8_t type = s.where == symbol::text ? 2 : s.where == symbol::data ? 1 : 0;
      dynsym.push_back(static_cast<char>(s.bind << 4 | type));
      dynsym.push_back(0);
      put16(dynsym, s.where == symbol::undefined ? 0 : (s.where == symbol::text ? 1 : 2));
    }
    std::string dynamic;
    for (const tag& t : tags) {
      put32(dynamic, t.tag);
      put32(dynamic, t.is_string ? str(t.text) : t.value);
    }
    std::string verdef;
    bool versions = with_versym || !version_defs.empty();
    if (!version_defs.empty()) {
      std::string base;
      for (const tag& t : tags)
        if (t.tag == dt_soname) base = t.text;
      std::vector<std::string> names{base.empty() ? std::string("base") : base};
      names.insert(names.end(), version_defs.begin(), version_defs.end());
      for (size_t i = 0; i < names.size(); i++) {
        put16(verdef, 1);
        put16(verdef, i == 0 ? 1 : 0);
        put16(verdef, static_cast<uint32_t>(i + 1));
        put16(verdef, 1);
        put32(verdef, 0);
        put32(verdef, 20);
        put32(verdef, i + 1 < names.size() ? 28 : 0);
        put32(verdef, str(names[i]));
        put32(verdef, 0);
      }
    }
    std::string versym;
    if (versions) {
      put16(versym, 0);
      for (const symbol& s : symbols) put16(versym, s.version);
    }
    put32(dynamic, dt_null);
    put32(dynamic, 0);
    dynamic += dynamic_tail;

    elflinktest::elf_builder b;
    b.file_type = 3;  // ET_DYN
    b.phnum = phnum;
    b.add(".text", 1, 6, std::string(64, '\0'));
    b.add(".data", 1, 3, std::string(64, '\0'));
    const uint32_t dynsym_index = 3, dynstr_index = 4;
    b.add(".dynsym", 11, 2, dynsym, dynstr_index, 1, 16);
    b.add(".dynstr", 3, 2, dynstr, 0, 0, 0, 1);
    if (dynstr_size_cut) b.sections.back().size_override = static_cast<uint32_t>(dynstr.size()) - dynstr_size_cut;
    b.add(".dynamic", 6, 3, dynamic, dynstr_index, 0, 8);
    if (versions) {
      b.add(".gnu.version", 0x6fffffff, 2, versym, dynsym_index, 0, 2, 2);
      b.sections.back().size_override = versym_entries * 2;
    }
    if (!verdef.empty())
      b.add(".gnu.version_d", 0x6ffffffd, 2, verdef, dynstr_index, static_cast<uint32_t>(version_defs.size() + 1));
    if (private_section) b.add(".lib_private", 1, 3, std::string(16, 'p'));
    const uint32_t dynamic_size = static_cast<uint32_t>(dynamic.size());
    const bool with_relro = relro;
    b.program_headers = [dynamic_size, with_relro, data_addr](const std::vector<uint32_t>& offsets, uint32_t shoff) {
      std::string out;
      auto phdr = [&out](uint32_t type, uint32_t offset, uint32_t vaddr, uint32_t size, uint32_t flags) {
        put32(out, type);
        put32(out, offset);
        put32(out, vaddr);
        put32(out, vaddr);
        put32(out, size);
        put32(out, size);
        put32(out, flags);
        put32(out, 4);
      };
      phdr(1, 0, 0, shoff, 7);                                         // PT_LOAD
      phdr(2, offsets[4], offsets[4], dynamic_size, 6);                // PT_DYNAMIC
      if (with_relro) phdr(0x6474e552, offsets[1], data_addr, 64, 4);  // PT_GNU_RELRO
      return out;
    };
    return b.build();
  }
};

}  // namespace sotest
