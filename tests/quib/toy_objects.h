// A toy object format for the generic-linker tests: a text file that names its
// sections (with their bytes in hex) and symbols, read by a vector that links
// through the generic linker and reads ar archives.  Members and objects are
// made as text, so a test reads its inputs at a glance.
//
//   TOY
//   S .text 01020304    a section with contents   B .bss 16: a section of a size, no contents
//   D name .text 4      a global definition     W: weak definition
//   U name              a reference             V: weak reference
//   C name 64           a common                L name .text 0: a local
//   I alias target      an indirect symbol (two symbols: the alias, then its target)
#pragma once
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"

namespace toytest {

inline std::string whole_file(quib* file) {
  std::string s;
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return s;
  char buf[512];
  int64_t n;
  while ((n = quib_io_read(buf, sizeof buf, file)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

inline std::vector<std::vector<std::string>> lines_of(const char* text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

inline char* pool_string(quib* file, const std::string& s) {
  char* p = static_cast<char*>(quib_pool_alloc(file, s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

inline quib_cleanup toy_check(quib* file) {
  std::string text = whole_file(file);
  if (text.compare(0, 4, "TOY\n") != 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  char* kept = pool_string(file, text);
  file->format_data = kept;
  file->flags |= QUIB_F_HAS_SYMS;
  for (const auto& w : lines_of(kept)) {
    if ((w[0] != "S" && w[0] != "B") || w.size() < 3) continue;
    bool sized = w[0] == "B";
    uint32_t flags = QUIB_SEC_ALLOC | (sized ? 0 : QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
    quib_section* s = quib_section_create_with_flags(file, pool_string(file, w[1]), flags);
    if (!s) return nullptr;
    if (sized) {
      s->size = std::stoull(w[2]);
      continue;
    }
    s->size = w[2].size() / 2;
    s->contents = static_cast<uint8_t*>(quib_pool_alloc(file, s->size ? s->size : 1));
    for (uint64_t i = 0; i < s->size; i++)
      s->contents[i] = static_cast<uint8_t>(std::stoul(w[2].substr(2 * i, 2), nullptr, 16));
  }
  return _quib_no_cleanup;
}

inline int64_t toy_symbol_count(quib* file) {
  int64_t n = 0;
  for (const auto& w : lines_of(static_cast<const char*>(file->format_data)))
    n += w[0] == "I" ? 2 : w[0] != "S" && w[0] != "B" && w[0] != "TOY";
  return n;
}

inline int64_t toy_upper_bound(quib* file) {
  return (toy_symbol_count(file) + 1) * static_cast<int64_t>(sizeof(quib_symbol*));
}

inline int64_t toy_read_symtab(quib* file, quib_symbol** array) {
  int64_t n = 0;
  for (const auto& w : lines_of(static_cast<const char*>(file->format_data))) {
    if (w[0] == "S" || w[0] == "B" || w[0] == "TOY") continue;
    quib_symbol* s = _quib_generic_new_symbol(file);
    s->name = pool_string(file, w[1]);
    char kind = w[0][0];
    switch (kind) {
      case 'D':
      case 'W':
      case 'L':
        s->flags = kind == 'D' ? QUIB_SYM_GLOBAL : kind == 'W' ? QUIB_SYM_WEAK : QUIB_SYM_LOCAL;
        s->section = quib_section_by_name(file, w[2].c_str());
        s->value = std::stoull(w[3]);
        break;
      case 'U':
      case 'V':
        s->flags = kind == 'V' ? static_cast<uint32_t>(QUIB_SYM_WEAK) : 0u;
        s->section = quib_und_section;
        break;
      case 'C':
        s->flags = QUIB_SYM_GLOBAL;
        s->section = quib_com_section;
        s->value = std::stoull(w[2]);
        break;
      case 'I': {
        s->flags = QUIB_SYM_INDIRECT;
        s->section = quib_ind_section;
        array[n++] = s;
        s = _quib_generic_new_symbol(file);
        s->name = pool_string(file, w[2]);
        s->section = quib_und_section;
        break;
      }
    }
    array[n++] = s;
  }
  array[n] = nullptr;
  return n;
}

// A section claims as many relocations as its count says; they are never applied.
inline int64_t toy_reloc_bound(quib*, quib_section* section) {
  return (int64_t{section->reloc_count} + 1) * static_cast<int64_t>(sizeof(quib_reloc*));
}
inline int64_t toy_read_relocs(quib*, quib_section* section, quib_reloc** array, quib_symbol**) {
  static quib_reloc dummy{};
  for (uint32_t i = 0; i < section->reloc_count; i++) array[i] = &dummy;
  array[section->reloc_count] = nullptr;
  return section->reloc_count;
}

inline quib_target make_toy() {
  quib_target t = quib_plugin_vec;
  t.name = "toy";
  t.check_format_object = toy_check;
  t.symtab_upper_bound = toy_upper_bound;
  t.read_symtab = toy_read_symtab;
  t.new_symbol = _quib_generic_new_symbol;
  t.read_section_contents = _quib_generic_read_section_contents;
  t.relocs_upper_bound = toy_reloc_bound;
  t.read_relocs = toy_read_relocs;
  return t;
}

inline const quib_target& toy_vec() {
  static const quib_target t = make_toy();
  return t;
}

}  // namespace toytest
