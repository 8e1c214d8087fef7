// Files for the DWARF reader tests: an ELF-flavoured descriptor with per-file
// ELF data whose sections hold given bytes in memory, and the description of
// a clang-made SPARC object (sections, line rows, functions) from the oracle
// script over pyelftools and llvm-dwarfdump.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf.h"
#include "section_fakes.h"
#include "testutil.h"

namespace dwarftest {

// Owns a test_file whose ELF format data is zeroed and which is marked as having relocations. The
// destructor releases the ELF line info, so copying is deleted to keep one owner per file.
struct memory_elf {
  sectest::test_file file;

  explicit memory_elf(const quib_target* t = &sectest::big_target()) : file(t) {
    file->format_data = quib_pool_zalloc(file, sizeof(elf_file_data));
    file->flags |= QUIB_F_HAS_RELOCS;
  }
  ~memory_elf() { elf_release_line_info(file); }
  memory_elf(const memory_elf&) = delete;
  memory_elf& operator=(const memory_elf&) = delete;

  quib_section* add(const std::string& name, const std::string& bytes, uint32_t flags = QUIB_SEC_DEBUGGING,
                    uint32_t align_power = 0, uint64_t size = ~uint64_t{0}) {
    // The name is copied into the file's pool so that it lives as long as the file, not as long as
    // the caller's string.
    char* n = static_cast<char*>(quib_pool_alloc(file, name.size() + 1));
    memcpy(n, name.c_str(), name.size() + 1);
    quib_section* s = quib_section_create_with_flags(file, n, flags | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
    EXPECT_NE(s, nullptr) << name;
    if (!s) return nullptr;
    // A size of all ones means "use the byte count". A larger size (e.g. 16 with 4 bytes given)
    // gives 17 zeroed bytes with the first 4 copied, so the tail reads as zeros and one zero byte
    // always follows the section.
    s->size = size == ~uint64_t{0} ? bytes.size() : size;
    s->align_power = align_power;
    s->contents = static_cast<uint8_t*>(quib_pool_zalloc(file, std::max<uint64_t>(s->size, bytes.size()) + 1));
    memcpy(s->contents, bytes.data(), bytes.size());
    return s;
  }
  // Zero-filled loadable code with a default alignment of 2^2 = 4.
  quib_section* code(const std::string& name, uint64_t size, uint32_t align_power = 2) {
    return add(name, std::string(size, '\0'), QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE, align_power);
  }
  // Both operators let a memory_elf be passed wherever a quib* is expected.
  quib* operator->() const { return file.f; }
  operator quib*() const { return file.f; }
};

// One row of the oracle's line table. The end field marks a row that ends a sequence.
struct line_row {
  uint64_t address;
  uint32_t line;
  std::string file;
  bool end;
  uint32_t discriminator;
};

// The ranges field holds address pairs read from the oracle for this entry.
struct function_range {
  std::string tag;
  int depth;
  std::string name;
  uint32_t call_line;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// "-" stands for no bytes. Each two hex digits give one byte, so "0aff" gives 0x0a 0xff, and a
// trailing odd digit is dropped.
inline std::string unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A clang-made object held in memory with its oracle's answers.
struct oracle_object {
  memory_elf elf;
  std::vector<line_row> rows;
  std::vector<function_range> functions;
  std::string error;

  bool load(const std::string& object) {
    std::string script = std::string(EK_SOURCE_DIR) + "/tests/quib/data/dwarf_oracle.py";
    ektest::command_result r = ektest::run(std::string(EK_PYTHON) + " '" + script + "' '" + object + "'", false);
    // A failing oracle leaves its output in error for the test to report.
    if (r.status != 0) {
      error = r.output;
      return false;
    }
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "section") {
        std::string name, what, hex;
        uint64_t size, align;
        words >> name >> what >> size >> align >> hex;
        uint32_t power = 0;
        while ((uint64_t{1} << power) < align) power++;
        uint32_t flags = what == "code"    ? QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE
                         : what == "alloc" ? QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA
                                           : QUIB_SEC_DEBUGGING;
        // The oracle's size is passed so that a section whose hex is "-" still gets its size, with
        // zero contents.
        elf.add(name, unhex(hex), flags, power, size);
      } else if (kind == "row") {
        line_row row{};
        int end;
        // end is read as an int and turned into a bool, since the oracle writes it as a number.
        words >> row.address >> row.line >> row.file >> end >> row.discriminator;
        row.end = end != 0;
        rows.push_back(row);
      } else if (kind == "func") {
        function_range f{};
        words >> f.tag >> f.depth >> f.name >> f.call_line;
        uint64_t lo, hi;
        while (words >> lo >> hi) f.ranges.emplace_back(lo, hi);
        functions.push_back(f);
      }
    }
    return true;
  }
};

}  // namespace dwarftest

namespace dwarftest {

// Big-endian bytes of hand-made debugging sections.
struct bytes {
  std::string s;
  bytes& u8(uint64_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  // High byte first, and u8's char cast keeps only the low 8 bits: u16(0x1234) appends 0x12 then
  // 0x34.
  bytes& u16(uint64_t v) { return u8(v >> 8).u8(v); }
  bytes& u32(uint64_t v) { return u16(v >> 16).u16(v); }
  // Seven bits per byte, low bits first, with the top bit set while more follow: 300 gives 0xac
  // 0x02.
  bytes& uleb(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      u8(v ? b | 0x80 : b);
    } while (v);
    return *this;
  }
  bytes& sleb(int64_t v) {
    for (;;) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      // Stops once what remains is the sign extension of bit 6: -1 gives 0x7f, and 64 gives 0xc0
      // 0x00.
      bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
      u8(done ? b : b | 0x80);
      if (done) return *this;
    }
  }
  bytes& str(const std::string& t) {
    s += t;
    s.push_back('\0');
    return *this;
  }
  bytes& raw(const std::string& t) {
    s += t;
    return *this;
  }
  size_t size() const { return s.size(); }
};

// A DWARF 2-4 unit: header (32-bit format) around the DIE bytes.
inline std::string info_unit(const bytes& dies, uint32_t version = 4, uint32_t abbrev_offset = 0,
                             uint32_t address_size = 4) {
  bytes b;
  // The unit length excludes itself: 2 version, 4 abbrev offset and 1 address-size bytes make the
  // 7.
  b.u32(dies.size() + 7).u16(version).u32(abbrev_offset).u8(address_size).raw(dies.s);
  return b.s;
}

// A DWARF 2-4 line table with the given directories and (name, directory) files.
inline std::string line_table(const std::vector<std::string>& dirs,
                              const std::vector<std::pair<std::string, uint32_t>>& files, const bytes& program,
                              uint32_t version = 4, uint32_t max_ops = 1, uint32_t line_range = 14) {
  bytes header;
  header.u8(1);  // minimum instruction length
  if (version >= 4) header.u8(max_ops);
  // default_is_stmt 1, line_base -5, then line_range, then opcode_base 13, which means twelve
  // standard opcodes whose operand counts follow.
  header.u8(1).u8(static_cast<uint8_t>(-5)).u8(line_range).u8(13);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) header.u8(n);
  for (const std::string& d : dirs) header.str(d);
  // A zero byte ends the directory list. Each file then gets its directory index and zero time and
  // length.
  header.u8(0);
  for (const auto& [name, dir] : files) header.str(name).uleb(dir).uleb(0).uleb(0);
  header.u8(0);
  bytes b;
  // The length counts the version (2) and header_length (4) fields as well as the header and
  // program.
  b.u32(2 + 4 + header.size() + program.size()).u16(version).u32(header.size()).raw(header.s).raw(program.s);
  return b.s;
}

// Line-program opcodes.
inline bytes& set_address(bytes& b, uint32_t address) { return b.u8(0).uleb(5).u8(2).u32(address); }
// An extended opcode of length 1 whose sub-opcode 1 ends the sequence.
inline bytes& end_sequence(bytes& b) { return b.u8(0).uleb(1).u8(1); }
inline bytes& advance_line(bytes& b, int64_t delta) { return b.u8(3).sleb(delta); }
inline bytes& copy_row(bytes& b) { return b.u8(1); }
inline bytes& row_at(bytes& b, uint32_t address, uint32_t line, uint32_t* current_line) {
  set_address(b, address);
  advance_line(b, static_cast<int64_t>(line) - static_cast<int64_t>(*current_line));
  *current_line = line;
  return copy_row(b);
}

}  // namespace dwarftest
