// SPARC relocation types: every descriptor's columns, the code-to-type mapping
// with its refused codes, lookups by name and by type, the descriptor hook of
// relocations read from files, and relocations applied to instruction words
// that llvm-mc assembled, checked against llvm-mc's own encodings and against
// what its disassembler decodes from the patched words.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/byteorder.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/sparc/elf32-sparc.h"
#include "quib/sparc/elfxx-sparc.h"
#include "tests/quib/elf_fakes.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using quibtest::capture_messages;
using quibtest::captured_messages;

// A SPARC input file without a stream; its name in messages is "test.o".
struct sparc_file {
  // The file is opened for reading through the plain 32-bit SPARC vector, so every lookup and
  // backend hook reached through `f` is that vector's. The destructor closes it without writing
  // anything.
  quib* f = elftest::new_file(&quib_elf32_sparc_vec, QUIB_DIR_READ);
  sparc_file() = default;
  // Copying is deleted because the destructor closes the handle, and a copy would close the same
  // file a second time.
  sparc_file(const sparc_file&) = delete;
  ~sparc_file() { quib_close_without_writing(f); }
};

// Tags the special-function column of the table below. The wd16, wd10, hix and lox tags only make
// the rows easier to read: special_of maps all four to the same instruction-field patcher, so the
// column check cannot tell them apart.
enum special_kind { dflt, ok, none, unsup, wd16, wd10, hix, lox };

// Turns a row's tag into the function pointer its descriptor must hold. `none` expects no special
// function at all, which only the GNU_VTINHERIT row uses.
quib_reloc_special_fn special_of(special_kind k) {
  switch (k) {
    case dflt:
      return elf_reloc_default_special;
    case ok:
      return elf_reloc_ok_special;
    case none:
      return nullptr;
    case unsup:
      return sparc_reloc_unsupported;
    case wd16:
    case wd10:
    case hix:
    case lox:
      return sparc_apply_insn_field;
  }
  // All eight enumerators return inside the switch, so this line is reached only for a value
  // outside the enum.
  return nullptr;
}

// Short aliases keep the table's overflow column narrow. `all` is the mask of every bit of a
// 64-bit field, used by the 8-byte rows and by the HIX22/LOX10 rows.
constexpr uint32_t N = QUIB_OVF_NONE, B = QUIB_OVF_BITFIELD, S = QUIB_OVF_SIGNED, U = QUIB_OVF_UNSIGNED;
constexpr uint64_t all = ~uint64_t{0};

// One expected descriptor. The fields follow the order of the column legend below the struct, and
// pcrel_offset is compared with the descriptor's subtract_offset.
struct row_case {
  uint32_t type;
  const char* suffix;
  uint32_t size, bits, rshift, pc_rel, overflow;
  uint64_t dst_mask;
  special_kind special;
  uint32_t pcrel_offset;
};

// type, name after R_SPARC_, size, bits, right shift, pc-relative, overflow,
// destination mask, special function, pc-relative offset
const row_case rows[] = {
    {0, "NONE", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {1, "8", 1, 8, 0, 0, B, 0xff, dflt, 1},
    {2, "16", 2, 16, 0, 0, B, 0xffff, dflt, 1},
    {3, "32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
    {4, "DISP8", 1, 8, 0, 1, S, 0xff, dflt, 1},
    {5, "DISP16", 2, 16, 0, 1, S, 0xffff, dflt, 1},
    {6, "DISP32", 4, 32, 0, 1, S, 0xffffffff, dflt, 1},
    {7, "WDISP30", 4, 30, 2, 1, S, 0x3fffffff, dflt, 1},
    {8, "WDISP22", 4, 22, 2, 1, S, 0x3fffff, dflt, 1},
    {9, "HI22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {10, "22", 4, 22, 0, 0, B, 0x3fffff, dflt, 1},
    {11, "13", 4, 13, 0, 0, B, 0x1fff, dflt, 1},
    {12, "LO10", 4, 10, 0, 0, N, 0x3ff, dflt, 1},
    {13, "GOT10", 4, 10, 0, 0, N, 0x3ff, dflt, 1},
    {14, "GOT13", 4, 13, 0, 0, S, 0x1fff, dflt, 1},
    {15, "GOT22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {16, "PC10", 4, 10, 0, 1, N, 0x3ff, dflt, 1},
    {17, "PC22", 4, 22, 10, 1, B, 0x3fffff, dflt, 1},
    {18, "WPLT30", 4, 30, 2, 1, S, 0x3fffffff, dflt, 1},
    {19, "COPY", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {20, "GLOB_DAT", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {21, "JMP_SLOT", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {22, "RELATIVE", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {23, "UA32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
    {24, "PLT32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
    {25, "HIPLT22", 0, 0, 0, 0, N, 0x0, unsup, 1},
    {26, "LOPLT10", 0, 0, 0, 0, N, 0x0, unsup, 1},
    {27, "PCPLT32", 0, 0, 0, 0, N, 0x0, unsup, 1},
    {28, "PCPLT22", 0, 0, 0, 0, N, 0x0, unsup, 1},
    {29, "PCPLT10", 0, 0, 0, 0, N, 0x0, unsup, 1},
    {30, "10", 4, 10, 0, 0, B, 0x3ff, dflt, 1},
    {31, "11", 4, 11, 0, 0, B, 0x7ff, dflt, 1},
    {32, "64", 8, 64, 0, 0, B, all, dflt, 1},
    {33, "OLO10", 4, 13, 0, 0, S, 0x1fff, unsup, 1},
    {34, "HH22", 4, 22, 42, 0, U, 0x3fffff, dflt, 1},
    {35, "HM10", 4, 10, 32, 0, N, 0x3ff, dflt, 1},
    {36, "LM22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {37, "PC_HH22", 4, 22, 42, 1, U, 0x3fffff, dflt, 1},
    {38, "PC_HM10", 4, 10, 32, 1, N, 0x3ff, dflt, 1},
    {39, "PC_LM22", 4, 22, 10, 1, N, 0x3fffff, dflt, 1},
    {40, "WDISP16", 4, 16, 2, 1, S, 0x0, wd16, 1},
    {41, "WDISP19", 4, 19, 2, 1, S, 0x7ffff, dflt, 1},
    {42, "UNUSED_42", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {43, "7", 4, 7, 0, 0, B, 0x7f, dflt, 1},
    {44, "5", 4, 5, 0, 0, B, 0x1f, dflt, 1},
    {45, "6", 4, 6, 0, 0, B, 0x3f, dflt, 1},
    {46, "DISP64", 8, 64, 0, 1, S, all, dflt, 1},
    {47, "PLT64", 8, 64, 0, 0, B, all, dflt, 1},
    {48, "HIX22", 8, 0, 0, 0, B, all, hix, 0},
    {49, "LOX10", 8, 0, 0, 0, N, all, lox, 0},
    {50, "H44", 4, 22, 22, 0, U, 0x3fffff, dflt, 0},
    {51, "M44", 4, 10, 12, 0, N, 0x3ff, dflt, 0},
    {52, "L44", 4, 13, 0, 0, N, 0xfff, dflt, 0},
    {53, "REGISTER", 8, 0, 0, 0, B, all, unsup, 0},
    {54, "UA64", 8, 64, 0, 0, B, all, dflt, 1},
    {55, "UA16", 2, 16, 0, 0, B, 0xffff, dflt, 1},
    {56, "TLS_GD_HI22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {57, "TLS_GD_LO10", 4, 10, 0, 0, N, 0x3ff, dflt, 1},
    {58, "TLS_GD_ADD", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {59, "TLS_GD_CALL", 4, 30, 2, 1, S, 0x3fffffff, dflt, 1},
    {60, "TLS_LDM_HI22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {61, "TLS_LDM_LO10", 4, 10, 0, 0, N, 0x3ff, dflt, 1},
    {62, "TLS_LDM_ADD", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {63, "TLS_LDM_CALL", 4, 30, 2, 1, S, 0x3fffffff, dflt, 1},
    {64, "TLS_LDO_HIX22", 4, 0, 0, 0, B, 0x3fffff, hix, 0},
    {65, "TLS_LDO_LOX10", 4, 0, 0, 0, N, 0x3ff, lox, 0},
    {66, "TLS_LDO_ADD", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {67, "TLS_IE_HI22", 4, 22, 10, 0, N, 0x3fffff, dflt, 1},
    {68, "TLS_IE_LO10", 4, 10, 0, 0, N, 0x3ff, dflt, 1},
    {69, "TLS_IE_LD", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {70, "TLS_IE_LDX", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {71, "TLS_IE_ADD", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {72, "TLS_LE_HIX22", 4, 0, 0, 0, B, 0x3fffff, hix, 0},
    {73, "TLS_LE_LOX10", 4, 0, 0, 0, N, 0x3ff, lox, 0},
    {74, "TLS_DTPMOD32", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {75, "TLS_DTPMOD64", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {76, "TLS_DTPOFF32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
    {77, "TLS_DTPOFF64", 8, 64, 0, 0, B, all, dflt, 1},
    {78, "TLS_TPOFF32", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {79, "TLS_TPOFF64", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {80, "GOTDATA_HIX22", 4, 0, 0, 0, B, 0x3fffff, hix, 0},
    {81, "GOTDATA_LOX10", 4, 0, 0, 0, N, 0x3ff, lox, 0},
    {82, "GOTDATA_OP_HIX22", 4, 0, 0, 0, B, 0x3fffff, hix, 0},
    {83, "GOTDATA_OP_LOX10", 4, 0, 0, 0, N, 0x3ff, lox, 0},
    {84, "GOTDATA_OP", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {85, "H34", 4, 22, 12, 0, U, 0x3fffff, dflt, 0},
    {86, "SIZE32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
    {87, "SIZE64", 8, 64, 0, 0, B, all, dflt, 1},
    {88, "WDISP10", 4, 10, 2, 1, S, 0x0, wd10, 1},
    {248, "JMP_IREL", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {249, "IRELATIVE", 0, 0, 0, 0, N, 0x0, dflt, 1},
    {250, "GNU_VTINHERIT", 4, 0, 0, 0, N, 0x0, none, 0},
    {251, "GNU_VTENTRY", 4, 0, 0, 0, N, 0x0, ok, 0},
    {252, "REV32", 4, 32, 0, 0, B, 0xffffffff, dflt, 1},
};

// Each expected row is fetched by its type number and compared column by column. A type that
// lookup refuses stops the test, because the later checks dereference the descriptor.
TEST(SparcHowto, EveryDescriptorHasItsColumns) {
  sparc_file file;
  for (const row_case& r : rows) {
    const reloc_howto* h = sparc_lookup_howto_type(file.f, r.type);
    ASSERT_NE(nullptr, h) << r.type;
    std::string name = std::string("R_SPARC_") + r.suffix;
    EXPECT_EQ(r.type, h->type) << name;
    // EXPECT_STREQ already prints both strings when it fails, so the row name is not streamed
    // here.
    EXPECT_STREQ(name.c_str(), h->name);
    EXPECT_EQ(r.size, h->field_bytes) << name;
    EXPECT_EQ(r.bits, h->value_bits) << name;
    EXPECT_EQ(r.rshift, h->right_shift) << name;
    EXPECT_EQ(r.pc_rel, h->pc_rel) << name;
    EXPECT_EQ(r.overflow, h->overflow_kind) << name;
    EXPECT_EQ(r.dst_mask, h->field_mask) << name;
    EXPECT_EQ(special_of(r.special), h->special_fn) << name;
    EXPECT_EQ(r.pcrel_offset, h->subtract_offset) << name;
    // Columns no SPARC row sets.
    EXPECT_EQ(0u, h->bit_position) << name;
    // These five fields are expected to be zero for every row. Other tests rely on that: the
    // descriptor-word test computes fields with bit_position 0 and skips nothing for addend_mask.
    EXPECT_EQ(0u, h->addend_mask) << name;
    EXPECT_EQ(0u, h->addend_in_contents) << name;
    EXPECT_EQ(0u, h->negated) << name;
    EXPECT_EQ(0u, h->store_addend) << name;
  }
  // The low rows sit at their type's index.
  for (uint32_t t = 0; t < SPARC_HOWTO_COUNT; t++) EXPECT_EQ(t, sparc_howto_table[t].type);
}

// Probes every type number from 0 to 0x1ff. The existing types are 0 to 88 (89 types) and 248 to
// 252 (5 types), 94 in all. Every other number must return null, set BAD_VALUE and log one
// message.
TEST(SparcHowto, TypesThatDoNotExistAreRefused) {
  sparc_file file;
  capture_messages cap;
  for (uint32_t t = 0; t < 0x200; t++) {
    bool exists = t < 89 || (t >= 248 && t <= 252);
    // The error code is reset before each lookup so that one refusal's BAD_VALUE cannot carry over
    // into the next type's check.
    quib_set_error(QUIB_ERR_NONE);
    const reloc_howto* h = sparc_lookup_howto_type(file.f, t);
    EXPECT_EQ(exists, h != nullptr) << t;
    EXPECT_EQ(exists ? QUIB_ERR_NONE : QUIB_ERR_BAD_VALUE, quib_error_code()) << t;
  }
  // 512 probes less 94 existing types gives 418 messages, logged in loop order, one per refused
  // type.
  ASSERT_EQ(0x200u - 94, captured_messages().size());
  // The first refusal is type 89 (0x59). Index 247 − 89 = 158 is type 247 (0xf7), the last gap
  // before the high rows. The next message is for 253 (0xfd), because 248 to 252 log nothing.
  EXPECT_EQ("test.o: unsupported relocation type 0x59", captured_messages().front());
  EXPECT_EQ("test.o: unsupported relocation type 0xf7", captured_messages()[247 - 89]);
  EXPECT_EQ("test.o: unsupported relocation type 0xfd", captured_messages()[247 - 89 + 1]);
}

// The LLVM tools, run in a scratch directory of their own.
struct tools {
  // Each tools object gets its own scratch directory. The helpers reuse fixed file names inside
  // it, so each call on the same object overwrites the previous call's files.
  std::string dir = ektest::scratch_dir("sparc-relocs");

  // The words llvm-mc assembles the lines into.
  std::vector<uint32_t> assemble(const std::string& lines) {
    std::string src = dir + "/in.s", obj = dir + "/in.o";
    std::ofstream(src) << lines << "\n";
    // The sparcv9 triple is used so that 64-bit-only forms, such as %xcc branches and brz,
    // assemble.
    auto mc = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparcv9 -filetype=obj " + src + " -o " + obj);
    EXPECT_EQ(0, mc.status) << mc.output;
    auto dump = ektest::run(std::string(EK_LLVM_OBJDUMP) + " -d " + obj, false);
    EXPECT_EQ(0, dump.status) << dump.output;
    std::vector<uint32_t> words;
    // Matches a disassembly line that starts with an address and a colon followed by four
    // two-digit hex bytes. Headers, section lines and symbol labels do not match and are skipped.
    std::regex line(R"(^\s*[0-9a-f]+:\s+([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2})\s)");
    std::istringstream in(dump.output);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      uint32_t w = 0;
      // Bytes are folded most significant first. For example, "82 10 60 01" becomes 0x82106001,
      // the big-endian word as stored in the object.
      for (int i = 1; i <= 4; i++) w = w << 8 | static_cast<uint32_t>(std::stoul(m[i].str(), nullptr, 16));
      words.push_back(w);
    }
    return words;
  }

  // The relocations of the object llvm-mc makes of the lines, as llvm-readelf
  // lists them: each one's type name and number.
  void relocations(const std::string& lines, std::vector<std::pair<std::string, uint32_t>>* out) {
    // Unlike assemble, this uses the 32-bit sparc triple and appends no newline, so callers pass
    // text whose last line already ends in "\n".
    std::string src = dir + "/relocs.s", obj = dir + "/relocs.o";
    std::ofstream(src) << lines;
    auto mc = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + src + " -o " + obj);
    // An ASSERT in a void helper returns only from the helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failed tool run also stops the test.
    ASSERT_EQ(0, mc.status) << mc.output;
    auto r = ektest::run(std::string(EK_LLVM_READELF) + " -r " + obj, false);
    ASSERT_EQ(0, r.status) << r.output;
    // Each relocation line is the offset, the eight-digit info word, then the type name. The low
    // byte of an ELF32 info word is the type, so info 0x00000907 gives type 7.
    std::regex line(R"(^[0-9a-f]{8}\s+([0-9a-f]{8})\s+(R_SPARC_\w+))");
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line))
        out->emplace_back(m[2].str(), static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16) & 0xff));
    }
  }

  // What llvm-mc's disassembler makes of the words, one line each.
  std::vector<std::string> disassemble(const std::vector<uint32_t>& words) {
    // Each word becomes four "0x.." byte tokens, most significant first. This is the textual byte
    // stream that llvm-mc -disassemble reads.
    std::string in;
    // "0x%02x " is five characters plus the terminator, so eight bytes are enough.
    char b[8];
    for (uint32_t w : words)
      for (int i = 3; i >= 0; i--) {
        snprintf(b, sizeof b, "0x%02x ", (w >> (8 * i)) & 0xff);
        in += b;
      }
    std::string file = dir + "/words.txt";
    std::ofstream(file) << in << "\n";
    auto r = ektest::run(std::string(EK_LLVM_MC) + " -disassemble -triple=sparcv9 " + file, false);
    EXPECT_EQ(0, r.status) << r.output;
    std::vector<std::string> lines;
    std::istringstream s(r.output);
    for (std::string l; std::getline(s, l);) {
      size_t start = l.find_first_not_of(" \t");
      // Blank lines and the .text directive are dropped, leaving one line per decoded instruction
      // in input order. Tabs become spaces so that tests can compare against plain strings.
      if (start == std::string::npos || l.compare(start, 5, ".text") == 0) continue;
      std::string t = l.substr(start);
      for (char& c : t)
        if (c == '\t') c = ' ';
      lines.push_back(t);
    }
    return lines;
  }
};

// Each code gives the type its mapping names, and the type's number is the
// one llvm-mc writes for that name (llvm-readelf lists it); the few names
// llvm-mc 14 has no number for carry theirs from the SPARC ELF ABI.
TEST(SparcHowto, CodesMapToTheirTypes) {
  // Builds the list of codes with their expected type names, then learns each name's number from
  // llvm-readelf, then checks that code lookup gives both that name and that number.
  sparc_file file;
  // The codes named one by one, with their types' names.
  std::vector<std::pair<uint32_t, std::string>> codes = {
      {QUIB_RELOC_64, "R_SPARC_64"},
      {QUIB_RELOC_32, "R_SPARC_32"},
      {QUIB_RELOC_16, "R_SPARC_16"},
      {QUIB_RELOC_8, "R_SPARC_8"},
      {QUIB_RELOC_64_PCREL, "R_SPARC_DISP64"},
      {QUIB_RELOC_32_PCREL, "R_SPARC_DISP32"},
      {QUIB_RELOC_16_PCREL, "R_SPARC_DISP16"},
      {QUIB_RELOC_8_PCREL, "R_SPARC_DISP8"},
      {QUIB_RELOC_32_PCREL_S2, "R_SPARC_WDISP30"},
      {QUIB_RELOC_HI22, "R_SPARC_HI22"},
      {QUIB_RELOC_LO10, "R_SPARC_LO10"},
      {QUIB_RELOC_NONE, "R_SPARC_NONE"},
      {QUIB_RELOC_SPARC22, "R_SPARC_22"},
      {QUIB_RELOC_SPARC13, "R_SPARC_13"},
      {QUIB_RELOC_VTABLE_INHERIT, "R_SPARC_GNU_VTINHERIT"},
      {QUIB_RELOC_VTABLE_ENTRY, "R_SPARC_GNU_VTENTRY"},
      {QUIB_RELOC_SPARC_WDISP22, "R_SPARC_WDISP22"},
      {QUIB_RELOC_SPARC_JMP_IREL, "R_SPARC_JMP_IREL"},
      {QUIB_RELOC_SPARC_IRELATIVE, "R_SPARC_IRELATIVE"},
      {QUIB_RELOC_SPARC_UA16, "R_SPARC_UA16"},
      {QUIB_RELOC_SPARC_UA64, "R_SPARC_UA64"},
      {QUIB_RELOC_SPARC_7, "R_SPARC_7"},
      {QUIB_RELOC_SPARC_6, "R_SPARC_6"},
      {QUIB_RELOC_SPARC_5, "R_SPARC_5"},
      {QUIB_RELOC_SPARC_WDISP16, "R_SPARC_WDISP16"},
      {QUIB_RELOC_SPARC_WDISP10, "R_SPARC_WDISP10"},
      {QUIB_RELOC_SPARC_REV32, "R_SPARC_REV32"},
      {QUIB_RELOC_SPARC_GOTDATA_OP, "R_SPARC_GOTDATA_OP"},
  };
  // The SPARC codes map by their names' suffix: the code's name, less the
  // library prefix, is the type's name less "R_SPARC_".
  for (uint32_t code = QUIB_RELOC_SPARC_WDISP22; code <= QUIB_RELOC_SPARC_TLS_TPOFF64; code++) {
    // The BASE13 code and the code after it are left out of the run. The refusal test below also
    // counts these two out of the codes that map.
    if (code == QUIB_RELOC_SPARC_BASE13 || code == QUIB_RELOC_SPARC_BASE13 + 1) continue;
    std::string code_name = quib_reloc_code_text(code);
    // Keeps the text after the last "SPARC" in the code's name and drops one leading underscore.
    // For example, a name ending "SPARC_WDISP22" yields "R_SPARC_WDISP22".
    std::string suffix = code_name.substr(code_name.rfind("SPARC") + 5);
    if (suffix.front() == '_') suffix.erase(0, 1);
    codes.emplace_back(code, "R_SPARC_" + suffix);
  }
  // The types llvm-mc 14 has no name for, numbered as the SPARC ELF ABI
  // numbers them; llvm-readelf gives the others' numbers below.
  std::map<std::string, uint32_t> numbers = {
      {"R_SPARC_H34", 85},
      {"R_SPARC_SIZE32", 86},
      {"R_SPARC_SIZE64", 87},
      {"R_SPARC_WDISP10", 88},
      {"R_SPARC_JMP_IREL", 248},
      {"R_SPARC_IRELATIVE", 249},
      {"R_SPARC_GNU_VTINHERIT", 250},
      {"R_SPARC_GNU_VTENTRY", 251},
      {"R_SPARC_REV32", 252},
  };
  // The nop gives .text an offset 0 for the .reloc directives to point at. Names already in the
  // fixed-number map are not asked, because the comment above says llvm-mc 14 has no number for
  // them.
  std::string lines = "  .text\n  nop\n";
  std::set<std::string> asked;
  for (const auto& [code, name] : codes)
    if (!numbers.count(name) && asked.insert(name).second) lines += "  .reloc 0, " + name + ", ext\n";
  tools t;
  std::vector<std::pair<std::string, uint32_t>> relocs;
  ASSERT_NO_FATAL_FAILURE(t.relocations(lines, &relocs));
  // Expects exactly one relocation per asked name. A name the assembler dropped or duplicated
  // shows up here as a size mismatch.
  EXPECT_EQ(asked.size(), relocs.size());
  // emplace never overwrites, so the fixed ABI numbers keep precedence if readelf also lists one
  // of those names.
  for (const auto& [name, type] : relocs) numbers.emplace(name, type);

  for (const auto& [code, name] : codes) {
    const reloc_howto* h = sparc_lookup_howto_code(file.f, code);
    ASSERT_NE(nullptr, h) << quib_reloc_code_text(code);
    EXPECT_EQ(name, h->name) << quib_reloc_code_text(code);
    ASSERT_TRUE(numbers.count(name)) << name;
    EXPECT_EQ(numbers[name], h->type) << quib_reloc_code_text(code);
  }
  // The TLS codes give types 56 to 79 in order.
  for (uint32_t i = 0; i < 24; i++)
    EXPECT_EQ(56 + i, sparc_lookup_howto_code(file.f, QUIB_RELOC_SPARC_TLS_GD_HI22 + i)->type);
}

TEST(SparcHowto, OtherCodesAreRefusedWithAMessage) {
  sparc_file file;
  capture_messages cap;
  uint32_t mapped = 0;
  // Every code from 0 to QUIB_RELOC_UNUSED either maps silently, with no error and no new message,
  // or is refused with BAD_VALUE and exactly one message. With %#x the message reads, for example,
  // "0x42" for code 66, but plain "0" for code 0.
  for (uint32_t code = 0; code <= QUIB_RELOC_UNUSED; code++) {
    quib_set_error(QUIB_ERR_NONE);
    size_t before = captured_messages().size();
    const reloc_howto* h = sparc_lookup_howto_code(file.f, code);
    if (h) {
      mapped++;
      EXPECT_EQ(QUIB_ERR_NONE, quib_error_code()) << code;
      EXPECT_EQ(before, captured_messages().size()) << code;
      continue;
    }
    EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code()) << code;
    ASSERT_EQ(before + 1, captured_messages().size()) << code;
    char want[64];
    snprintf(want, sizeof want, "test.o: unsupported relocation type %#x", code);
    EXPECT_EQ(want, captured_messages().back());
  }
  // 12 named codes below the SPARC run, the run 73..148 less its two base codes, the two vtable codes.
  EXPECT_EQ(12u + (148 - 73 + 1 - 2) + 2, mapped);
  // Spot checks of particular codes that the loop above has already refused, kept so these values
  // stay visible.
  for (uint32_t refused : {0u, 3u, 66u, 67u, 70u, 96u, 97u, 149u, 604u, 1511u, 1514u})
    EXPECT_EQ(nullptr, sparc_lookup_howto_code(file.f, refused)) << refused;
  // Through the vector, as relocation link orders reach it.
  EXPECT_EQ(&sparc_howto_table[R_SPARC_32], quib_howto_for_code(file.f, QUIB_RELOC_32));
}

TEST(SparcHowto, NamesIgnoreCaseAndSkipTheIfuncTypes) {
  sparc_file file;
  capture_messages cap;
  quib_set_error(QUIB_ERR_NONE);
  // Index 8 is WDISP22 because low rows sit at their type's index. Both spellings hit it because
  // name matching ignores case.
  EXPECT_EQ(&sparc_howto_table[8], sparc_lookup_howto_name(file.f, "R_SPARC_WDISP22"));
  EXPECT_EQ(&sparc_howto_table[8], sparc_lookup_howto_name(file.f, "r_sparc_wdisp22"));
  // A placeholder row is still found under its own name.
  EXPECT_EQ(&sparc_howto_table[42], sparc_lookup_howto_name(file.f, "R_SPARC_UNUSED_42"));
  // Three of the high-table rows resolve by their own names, found through the type lookup first.
  for (uint32_t t : {R_SPARC_GNU_VTINHERIT, R_SPARC_GNU_VTENTRY, R_SPARC_REV32}) {
    const reloc_howto* h = sparc_lookup_howto_type(file.f, t);
    EXPECT_EQ(h, sparc_lookup_howto_name(file.f, h->name));
  }
  // JMP_IREL and IRELATIVE exist by type but are not found by name. Near-miss names, a bare
  // suffix, the empty string and null all give null, and the checks at the end show that none of
  // these logs or sets an error.
  for (const char* missing : std::initializer_list<const char*>{
           "R_SPARC_JMP_IREL", "R_SPARC_IRELATIVE", "R_SPARC_WDISP2", "R_SPARC_WDISP222", "WDISP22", "", nullptr})
    EXPECT_EQ(nullptr, sparc_lookup_howto_name(file.f, missing)) << (missing ? missing : "null");
  // Every row is found under its own name.
  for (const reloc_howto& h : sparc_howto_table) EXPECT_EQ(&h, sparc_lookup_howto_name(file.f, h.name));
  EXPECT_EQ(&sparc_howto_table[R_SPARC_HI22], quib_howto_for_name(file.f, "R_SPARC_HI22"));
  EXPECT_TRUE(captured_messages().empty());
  EXPECT_EQ(QUIB_ERR_NONE, quib_error_code());
}

// Checks that the backend's RELA hook fills a relocation's descriptor from the type byte of r_info
// alone. It also checks that the REL path gives the same answer and that out-of-range types clear
// the descriptor, set BAD_VALUE and log a message.
TEST(SparcHowto, RelocationsReadFromAFileGetTheirTypesDescriptor) {
  sparc_file file;
  capture_messages cap;
  const elf_backend_hooks* bed = elf_backend_of(file.f);
  ASSERT_EQ(&elf32_sparc_backend, bed);
  EXPECT_EQ(sparc_set_rela_howto, bed->rela_to_howto);
  EXPECT_EQ(nullptr, bed->rel_to_howto);
  struct {
    uint64_t r_info;
    const reloc_howto* want;
  } cases[] = {
      {elf32_make_r_info(5, R_SPARC_WDISP30), &sparc_howto_table[R_SPARC_WDISP30]},
      {elf32_make_r_info(0xffffff, R_SPARC_NONE), &sparc_howto_table[R_SPARC_NONE]},
      {elf32_make_r_info(1, R_SPARC_WDISP10), &sparc_howto_table[R_SPARC_WDISP10]},
      {elf32_make_r_info(1, R_SPARC_JMP_IREL), &sparc_howto_table_high[0]},
      {elf32_make_r_info(7, R_SPARC_REV32), &sparc_howto_table_high[4]},
  };
  for (auto& c : cases) {
    quib_reloc reloc{};
    elf_irela rela{0x10, c.r_info, 4};
    EXPECT_TRUE(bed->rela_to_howto(file.f, &reloc, &rela));
    EXPECT_EQ(c.want, reloc.howto) << c.want->name;
    // REL entries go through the same hook.
    quib_reloc rel{};
    // rel_to_howto is null in this record, yet the REL entry point must still produce the same
    // descriptor as the RELA hook for the same entry.
    EXPECT_TRUE(elf_backend_rel_to_howto(bed, file.f, &rel, &rela));
    EXPECT_EQ(c.want, rel.howto);
  }
  EXPECT_TRUE(captured_messages().empty());
  // 89 lies just above the low table, 247 just below the high table, and 253 and 255 above it.
  // howto is preset so the test can see that a refusal overwrites it with null.
  for (uint32_t type : {89u, 247u, 253u, 255u}) {
    quib_reloc reloc{};
    reloc.howto = &quib_howto_none;
    elf_irela rela{0, elf32_make_r_info(3, type), 0};
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(sparc_set_rela_howto(file.f, &reloc, &rela)) << type;
    EXPECT_EQ(nullptr, reloc.howto);
    EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
  }
  ASSERT_EQ(4u, captured_messages().size());
  // 255 is the last type probed, so its message is the last one captured.
  EXPECT_EQ("test.o: unsupported relocation type 0xff", captured_messages().back());
}

// ---- applying relocations ----

// An input .text at output address 0x10000 + 0x100 and a symbol at a chosen
// address (its section's output section is at 0).
struct place {
  // out_text at 0x10000 plus an output_offset of 0x100 puts section offset 0 at address 0x10100.
  // Value-initialisation leaves every field not set below at zero, including the symbol's flags,
  // which one test changes later.
  quib_section out_text{}, text{}, out_sym{}, sym_sec{};
  quib_symbol sym{};
  // quib_reloc holds a pointer to a symbol pointer. `slot` supplies one that lives as long as the
  // place.
  quib_symbol* slot = &sym;
  std::vector<uint8_t> bytes;

  explicit place(std::vector<uint32_t> words) {
    out_text.name = ".text";
    out_text.vma = 0x10000;
    text.name = ".text";
    text.output_section = &out_text;
    text.output_offset = 0x100;
    text.flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS;
    sym_sec.name = ".data";
    sym_sec.output_section = &out_sym;
    sym.name = "ext";
    sym.section = &sym_sec;
    // Words are stored most significant byte first, as SPARC code sits in memory. text.size is
    // four bytes per word, and it is the bound the out-of-range test probes.
    for (uint32_t w : words)
      for (int i = 3; i >= 0; i--) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    text.size = bytes.size();
  }
  // For example, address_of(4) is 0x10000 + 0x100 + 4 = 0x10104.
  uint64_t address_of(uint64_t offset) const { return out_text.vma + text.output_offset + offset; }
  uint32_t word(uint64_t offset) const {
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 | uint32_t{bytes[offset + 2]} << 8 |
           bytes[offset + 3];
  }
  // Sets the symbol's value to `target` and relocates `bytes` in place. A null output is a final
  // link. Passing an output file selects relocatable output, and `out_reloc` then receives the
  // relocation as the call left it. The message pointer is discarded.
  quib_reloc_status apply(quib* f, const reloc_howto* h, uint64_t offset, uint64_t target, int64_t addend = 0,
                          quib* output = nullptr, quib_reloc* out_reloc = nullptr) {
    sym.value = target;
    quib_reloc r{&slot, offset, addend, h};
    char* msg = nullptr;
    quib_reloc_status s = quib_relocate_one(f, &r, bytes.data(), &text, output, &msg);
    if (out_reloc) *out_reloc = r;
    return s;
  }
};

// Each source line is expected to yield one relocation (35 in all, per the final count). Every
// name and number that readelf reports must be the same row by type and by name lookup.
TEST(SparcHowto, NumbersAndNamesAreTheAssemblers) {
  tools t;
  std::vector<std::pair<std::string, uint32_t>> relocs;
  ASSERT_NO_FATAL_FAILURE(t.relocations(R"(
    call ext
    sethi %hi(ext), %g1
    or %g1, %lo(ext), %g1
    ba ext
    sethi %h44(ext), %g1
    or %g1, %m44(ext), %g1
    or %g1, %l44(ext), %g1
    sethi %hh(ext), %g1
    or %g1, %hm(ext), %g1
    sethi %lm(ext), %g1
    sethi %pc22(ext), %g1
    or %g1, %pc10(ext), %g1
    sethi %got22(ext), %g1
    or %g1, %got10(ext), %g1
    sethi %tgd_hi22(ext), %g1
    add %g1, %tgd_lo10(ext), %g1
    add %l7, %g1, %o0, %tgd_add(ext)
    call __tls_get_addr, %tgd_call(ext)
    sethi %tldm_hi22(ext), %g1
    add %g1, %tldm_lo10(ext), %g1
    add %l7, %g1, %o0, %tldm_add(ext)
    call __tls_get_addr, %tldm_call(ext)
    sethi %tldo_hix22(ext), %g1
    xor %g1, %tldo_lox10(ext), %g1
    add %o0, %g1, %o0, %tldo_add(ext)
    sethi %tie_hi22(ext), %g1
    add %g1, %tie_lo10(ext), %g1
    ld [%l7 + %g1], %o0, %tie_ld(ext)
    add %g7, %o0, %o0, %tie_add(ext)
    sethi %tle_hix22(ext), %g1
    xor %g1, %tle_lox10(ext), %g1
    .word ext
    .half ext
    .byte ext
    .uaword ext
)",
                                        &relocs));
  sparc_file file;
  for (const auto& [name, type] : relocs) {
    const reloc_howto* h = sparc_lookup_howto_type(file.f, type);
    ASSERT_NE(nullptr, h) << name;
    EXPECT_EQ(name, h->name);
    EXPECT_EQ(h, sparc_lookup_howto_name(file.f, name.c_str()));
  }
  EXPECT_EQ(35u, relocs.size());
}

// Relocations of the generic path applied to zero fields give the words
// llvm-mc assembles when it resolves the same instruction itself.
TEST(SparcHowto, FieldsMatchTheAssemblersEncoding) {
  // For each case llvm-mc assembles the instruction twice: once with a zero field and once
  // resolved by itself. Patching the zero-field word through the descriptor must reproduce the
  // resolved word exactly.
  tools t;
  sparc_file file;
  struct {
    uint32_t type;
    const char* unresolved;
    const char* resolved;
    uint64_t target;  // a displacement from the place for pc-relative types
  } cases[] = {
      {R_SPARC_WDISP30, "call .", "call .+0x1234", 0x1234},
      {R_SPARC_WDISP30, "call .", "call .-0x10000", uint64_t(-0x10000)},
      {R_SPARC_WPLT30, "call .", "call .+0x7ffffffc", 0x7ffffffc},
      {R_SPARC_WDISP22, "ba .", "ba .-0x400", uint64_t(-0x400)},
      {R_SPARC_WDISP22, "bne .", "bne .+0x7ffffc", 0x7ffffc},
      {R_SPARC_WDISP19, "bne %icc, .", "bne %icc, .+0x100", 0x100},
      {R_SPARC_WDISP19, "bg %xcc, .", "bg %xcc, .-0x100000", uint64_t(-0x100000)},
      {R_SPARC_HI22, "sethi 0, %g1", "sethi %hi(0x12345678), %g1", 0x12345678},
      {R_SPARC_LO10, "or %g1, 0, %g1", "or %g1, %lo(0x12345678), %g1", 0x12345678},
      {R_SPARC_13, "or %g1, 0, %g1", "or %g1, -5, %g1", uint64_t(-5)},
      {R_SPARC_13, "add %o0, 0, %o0", "add %o0, 4095, %o0", 4095},
      {R_SPARC_22, "sethi 0, %o2", "sethi 0x3fffff, %o2", 0x3fffff},
      {R_SPARC_H44, "sethi 0, %g1", "sethi %h44(0x123456789ab), %g1", 0x123456789ab},
      {R_SPARC_M44, "or %g1, 0, %g1", "or %g1, %m44(0x123456789ab), %g1", 0x123456789ab},
      {R_SPARC_L44, "or %g1, 0, %g1", "or %g1, %l44(0x123456789ab), %g1", 0x123456789ab},
      {R_SPARC_HH22, "sethi 0, %g1", "sethi %hh(0x123456789abcdef0), %g1", 0x123456789abcdef0},
      {R_SPARC_HM10, "or %g1, 0, %g1", "or %g1, %hm(0x123456789abcdef0), %g1", 0x123456789abcdef0},
      {R_SPARC_LM22, "sethi 0, %g1", "sethi %lm(0x123456789abcdef0), %g1", 0x123456789abcdef0},
      {R_SPARC_32, ".word 0", ".word 0x89abcdef", 0x89abcdef},
  };
  std::string lines;
  // The cases are interleaved, so words[2i] is the zero-field form and words[2i+1] is llvm-mc's
  // resolved form.
  for (auto& c : cases) lines += std::string(c.unresolved) + "\n" + c.resolved + "\n";
  std::vector<uint32_t> words = t.assemble(lines);
  ASSERT_EQ(2 * std::size(cases), words.size());
  for (size_t i = 0; i < std::size(cases); i++) {
    auto& c = cases[i];
    const reloc_howto* h = sparc_lookup_howto_type(file.f, c.type);
    place p({words[2 * i]});
    // Pc-relative targets are the place plus the displacement. For WDISP22 with −0x400, the target
    // is 0x10100 − 0x400. The word displacement is −0x100, which is 0x3fff00 in 22 bits. For HI22
    // with 0x12345678, the field is 0x48d15 and LO10's is 0x278.
    uint64_t target = h->pc_rel ? p.address_of(0) + c.target : c.target;
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, h, 0, target)) << c.resolved;
    EXPECT_EQ(words[2 * i + 1], p.word(0)) << c.resolved << " " << std::hex << p.word(0);
  }
}

// The WDISP16 and WDISP10 rows have field_mask 0 and go through the instruction-field patcher, yet
// overflow is still judged on their real signed widths. Those widths are −0x20000..0x1fffc for 16
// bits, −0x800..0x7fc for 10 bits and −0x800000..0x7ffffc for 22 bits.
TEST(SparcHowto, BranchDisplacementsOverflowAtTheFieldsRealWidth) {
  sparc_file file;
  const reloc_howto* wd16 = &sparc_howto_table[R_SPARC_WDISP16];
  const reloc_howto* wd10 = &sparc_howto_table[R_SPARC_WDISP10];
  const reloc_howto* wd22 = &sparc_howto_table[R_SPARC_WDISP22];
  struct {
    const reloc_howto* h;
    int64_t disp;
    quib_reloc_status want;
  } cases[] = {
      {wd16, 0x1fffc, QUIB_RS_OK},         {wd16, 0x20000, QUIB_RS_OVERFLOW},  {wd16, -0x20000, QUIB_RS_OK},
      {wd16, -0x20004, QUIB_RS_OVERFLOW},  {wd16, -0x40000, QUIB_RS_OVERFLOW}, {wd16, 0x3fffc, QUIB_RS_OVERFLOW},
      {wd10, 0x7fc, QUIB_RS_OK},           {wd10, 0x800, QUIB_RS_OVERFLOW},    {wd10, -0x800, QUIB_RS_OK},
      {wd10, -0x804, QUIB_RS_OVERFLOW},    {wd10, 0xffc, QUIB_RS_OVERFLOW},    {wd10, -0x1000, QUIB_RS_OVERFLOW},
      {wd22, 0x7ffffc, QUIB_RS_OK},        {wd22, 0x800000, QUIB_RS_OVERFLOW}, {wd22, -0x800000, QUIB_RS_OK},
      {wd22, -0x800004, QUIB_RS_OVERFLOW},
  };
  for (auto& c : cases) {
    place p({0x02c00000});
    // A negative displacement wraps in the cast, and the unsigned sum then equals the place minus
    // its magnitude.
    uint64_t target = p.address_of(0) + static_cast<uint64_t>(c.disp);
    EXPECT_EQ(c.want, p.apply(file.f, c.h, 0, target)) << c.h->name << " " << std::hex << c.disp;
  }
}

// Every field a descriptor writes in one word: the overflow answer is the
// value-only check's (the fields start without addend bits), for 32- and
// 64-bit addresses, and the word keeps its other bits, big-endian in place.
TEST(SparcHowto, DescriptorWordsOverflowAsTheValueCheckSays) {
  sparc_file file;
  const uint64_t values[] = {0,
                             1,
                             0x3ff,
                             0x400,
                             0x1000,
                             0x7fffffff,
                             0x80000000,
                             0xffffffff,
                             0x100000000,
                             0x3ffffffff,
                             0xfffffffffffff000,
                             all,
                             0x7ffffc,
                             0x800000,
                             0xff800000,
                             0xff7ffffc};
  uint32_t checked = 0;
  for (uint32_t machine : {0u, 7u}) {  // sparc (32-bit addresses), sparc:v9 (64)
    ASSERT_TRUE(quib_arch_set_by_number(file.f, QUIB_ARCH_SPARC, machine));
    // The address width is read after each machine change, because the overflow check's width
    // depends on it.
    uint32_t address_bits = static_cast<uint32_t>(quib_file_bits_per_address(file.f));
    for (uint32_t type = 0; type < SPARC_HOWTO_COUNT; type++) {
      const reloc_howto* h = &sparc_howto_table[type];
      sparc_field field = sparc_kind_of(type).field;
      // Only 4-byte rows whose field is written by the descriptor writer, and which take no addend
      // bits from the contents, are compared with the generic check. Other rows use their own
      // writers.
      if (h->field_bytes != 4 || sparc_field_info_of(field).writer != sparc_writer::descriptor || h->addend_mask != 0)
        continue;
      checked++;
      for (uint64_t v : values) {
        // Alternating bits let any write outside field_mask show up as a changed bit.
        uint32_t before = 0xa5a5a5a5;
        uint8_t bytes[4];
        quib_put_be32(before, bytes);
        quib_reloc_status got = sparc_write_field(file.f, h, field, bytes, v, sparc_overflow::row);
        uint64_t x = h->negated ? -v : v;
        quib_reloc_status want =
            h->value_bits == 0 ? QUIB_RS_OK
                               : quib_check_overflow(h->overflow_kind, h->value_bits, h->right_shift, address_bits, x);
        EXPECT_EQ(want, got) << h->name << " " << address_bits << " " << std::hex << v;
        // The expected word mirrors the descriptor columns. For example, HI22 with v = 0x400 gives
        // field 1, and the word becomes (0xa5a5a5a5 & ~0x3fffff) | 1 = 0xa5800001.
        uint64_t field = ((x >> h->right_shift) << h->bit_position) & h->field_mask;
        EXPECT_EQ((before & ~h->field_mask) | field, quib_get_be32(bytes)) << h->name << " " << std::hex << v;
      }
    }
  }
  // More than 20 rows must pass the filter across both address widths, so a filter change that
  // skips most rows fails here.
  EXPECT_LT(20u, checked) << "descriptors checked, both address widths";
}

// The split fields of BPr, checked by what the disassembler reads back.
TEST(SparcHowto, Wdisp16FillsBothHalvesOfTheField) {
  tools t;
  sparc_file file;
  // Branches to "." assemble with a zero displacement, giving words whose displacement bits start
  // clear.
  std::vector<uint32_t> words = t.assemble("brz %o0, .\nbrnz,pn %g3, .");
  ASSERT_EQ(2u, words.size());
  // The text before the displacement, as the disassembler prints the unpatched words.
  std::vector<std::string> forms = t.disassemble(words);
  ASSERT_EQ(2u, forms.size());
  // Each line is cut after its last space, keeping the text up to the displacement operand. That
  // prefix is then reused to build the expected lines.
  for (std::string& f : forms) f.erase(f.rfind(' ') + 1);
  // The displacements cover both signs and the extremes of the 16-bit word range: 0x1fffc is
  // 0x7fff words and −0x20000 is −0x8000 words.
  const int64_t disps[] = {4, 0x100, 0xfffc, 0x10000, 0x1fffc, -4, -0x10000, -0x20000};
  std::vector<uint32_t> patched;
  for (int64_t d : disps)
    for (uint32_t w : words) {
      place p({w});
      EXPECT_EQ(QUIB_RS_OK,
                p.apply(file.f, &sparc_howto_table[R_SPARC_WDISP16], 0, p.address_of(0) + static_cast<uint64_t>(d)));
      patched.push_back(p.word(0));
      // Nothing outside the two halves changes.
      EXPECT_EQ(w, p.word(0) & ~0x303fffu);
      // The generic path and sparc_insert_wdisp16 must agree bit for bit on the same displacement.
      EXPECT_EQ(p.word(0), sparc_insert_wdisp16(w, static_cast<uint64_t>(d)));
    }
  std::vector<std::string> text = t.disassemble(patched);
  ASSERT_EQ(patched.size(), text.size());
  size_t k = 0;
  for (int64_t d : disps)
    for (const std::string& form : forms) {
      // The disassembler prints the 16-bit word displacement unsigned.
      std::string want = form + std::to_string((static_cast<uint64_t>(d) >> 2) & 0xffff);
      EXPECT_EQ(want, text[k++]) << d;
    }
}

TEST(SparcHowto, Wdisp10FillsBothHalvesOfTheField) {
  sparc_file file;
  // A compare-and-branch word with every field bit clear and all others set.
  const uint32_t insn = ~0x181fe0u;
  struct {
    int64_t disp;
    uint32_t lo8, hi2;
  } cases[] = {{4, 1, 0}, {0x3fc, 0xff, 0}, {0x400, 0, 1}, {0x7fc, 0xff, 1}, {-4, 0xff, 3}, {-0x800, 0, 2}};
  for (auto& c : cases) {
    place p({insn});
    EXPECT_EQ(QUIB_RS_OK,
              p.apply(file.f, &sparc_howto_table[R_SPARC_WDISP10], 0, p.address_of(0) + static_cast<uint64_t>(c.disp)));
    uint32_t w = p.word(0);
    EXPECT_EQ(c.lo8, (w >> 5) & 0xff) << c.disp;
    EXPECT_EQ(c.hi2, (w >> 19) & 3) << c.disp;
    EXPECT_EQ(insn, w & ~0x181fe0u);
  }
}

// A sethi/xor pair of HIX22 and LOX10 loads the value back: the test decodes
// both immediates from the disassembly and evaluates the pair.
TEST(SparcHowto, Hix22AndLox10RebuildNegativeValues) {
  tools t;
  sparc_file file;
  // The sethi/xor pair is assembled with zero fields, so each patch fills an empty field.
  std::vector<uint32_t> pair = t.assemble("sethi 0, %g1\nxor %g1, 0, %g1");
  ASSERT_EQ(2u, pair.size());
  struct {
    uint32_t hix, lox;
  } families[] = {{R_SPARC_HIX22, R_SPARC_LOX10},
                  {R_SPARC_TLS_LE_HIX22, R_SPARC_TLS_LE_LOX10},
                  {R_SPARC_GOTDATA_HIX22, R_SPARC_GOTDATA_LOX10},
                  {R_SPARC_GOTDATA_OP_HIX22, R_SPARC_GOTDATA_OP_LOX10}};
  // Every value has its upper 32 bits all set, the range in which the pair reloads a value without
  // overflow.
  const uint64_t values[] = {all, uint64_t(-0x1234), 0xffffffff80000000, 0xfffffffffffffc00, 0xffffffff00000000};
  std::vector<uint32_t> patched;
  for (auto& fam : families)
    for (uint64_t v : values) {
      place p(pair);
      // HIX22 patches the sethi at offset 0 and LOX10 patches the xor at offset 4, both with the
      // same value.
      EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, &sparc_howto_table[fam.hix], 0, v));
      EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, &sparc_howto_table[fam.lox], 4, v));
      patched.push_back(p.word(0));
      patched.push_back(p.word(4));
      // LOX10 sets bits 10-12: the simm13 is negative.
      EXPECT_EQ(0x1c00u, p.word(4) & 0x1c00u);
    }
  std::vector<std::string> text = t.disassemble(patched);
  ASSERT_EQ(patched.size(), text.size());
  std::regex sethi(R"(^sethi (\d+), %g1$)"), xor_(R"(^xor %g1, (-\d+), %g1$)");
  size_t k = 0;
  for (size_t f = 0; f < std::size(families); f++)
    for (uint64_t v : values) {
      std::smatch m1, m2;
      ASSERT_TRUE(std::regex_match(text[k], m1, sethi)) << text[k];
      ASSERT_TRUE(std::regex_match(text[k + 1], m2, xor_)) << text[k + 1];
      k += 2;
      // sethi leaves the upper 32 bits clear; xor with the sign-extended simm13 sets them.
      uint64_t reg = std::stoull(m1[1].str()) << 10;
      reg ^= static_cast<uint64_t>(std::stoll(m2[1].str()));
      EXPECT_EQ(v, reg) << std::hex << v;
    }
  // -1 writes imm22 0.
  place p(pair);
  p.apply(file.f, &sparc_howto_table[R_SPARC_HIX22], 0, all);
  EXPECT_EQ(pair[0], p.word(0));
}

TEST(SparcHowto, Hix22OfAValueAboveTheTopFourGigabytesOverflows) {
  sparc_file file;
  // None of these values has all of its upper 32 bits set, so HIX22 must report overflow. The
  // patched word must still equal what sparc_insert_hix22 produces.
  for (uint64_t v : {uint64_t{0}, uint64_t{0x1234}, uint64_t{0xffffffff}, uint64_t{0xfffffffe00000000}}) {
    place p({0x03000000});
    EXPECT_EQ(QUIB_RS_OVERFLOW, p.apply(file.f, &sparc_howto_table[R_SPARC_HIX22], 0, v)) << std::hex << v;
    // The word is still written.
    EXPECT_EQ(sparc_insert_hix22(0x03000000, v), p.word(0));
  }
  // An xor %g1, imm, %g1 word. LOX10 sets bits 10–12 even for the positive 0x1234 and keeps its
  // low ten bits, 0x234.
  place p({0x82186000});
  EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, &sparc_howto_table[R_SPARC_LOX10], 0, 0x1234));
  EXPECT_EQ(0x82186000u | 0x234 | 0x1c00, p.word(0));
}

// One description of each field: a row whose field has an insert routine is
// patched by an instruction patcher on the generic path too (which writes that
// same field), and no other row names a patcher.
TEST(SparcHowto, InstructionFieldsArePatchedByThePatchersOnBothPaths) {
  // A row names the instruction-field patcher exactly when its field's writer is `insert`, checked
  // in both directions for every row of both tables.
  auto check = [](const reloc_howto& h) {
    quib_reloc_special_fn f = h.special_fn;
    bool patcher = f == sparc_apply_insn_field;
    EXPECT_EQ(patcher, sparc_field_info_of(sparc_kind_of(h.type).field).writer == sparc_writer::insert) << h.name;
  };
  for (const reloc_howto& h : sparc_howto_table) check(h);
  for (const reloc_howto& h : sparc_howto_table_high) check(h);
}

// The local-dynamic pair holds the offset within the module's TLS block, which
// is never negative: the generic path writes it as the final link does, the
// sethi uncomplemented and the low bits without the sign bits, and a sethi/add
// of the pair loads the offset back without an overflow.
TEST(SparcHowto, LocalDynamicOffsetPairIsNotComplemented) {
  sparc_file file;
  const uint32_t sethi = 0x03000000, add = 0x82006000;  // sethi 0, %g1; add %g1, 0, %g1
  // 0xfffff3ff exercises the top of the range: the sethi gets 0x3ffffc and the add gets 0x3ff. For
  // 0x1234 the sethi gets 4 and the add gets 0x234, with no 0x1c00 bits added.
  for (uint64_t v : {uint64_t{0}, uint64_t{0x10}, uint64_t{0x1234}, uint64_t{0x7ffffc00}, uint64_t{0xfffff3ff}}) {
    place p({sethi, add});
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, &sparc_howto_table[R_SPARC_TLS_LDO_HIX22], 0, v)) << std::hex << v;
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, &sparc_howto_table[R_SPARC_TLS_LDO_LOX10], 4, v)) << std::hex << v;
    EXPECT_EQ(sethi | static_cast<uint32_t>(v >> 10), p.word(0)) << std::hex << v;
    EXPECT_EQ(add | static_cast<uint32_t>(v & 0x3ff), p.word(4)) << std::hex << v;
    // The final link's writer gives the same words from the same value.
    place q({sethi, add});
    for (uint32_t type : {R_SPARC_TLS_LDO_HIX22, R_SPARC_TLS_LDO_LOX10}) {
      const reloc_howto* h = &sparc_howto_table[type];
      uint64_t at = type == R_SPARC_TLS_LDO_HIX22 ? 0 : 4;
      EXPECT_EQ(QUIB_RS_OK,
                sparc_write_field(file.f, h, sparc_kind_of(type).field, q.bytes.data() + at, v, sparc_overflow::row));
    }
    EXPECT_EQ(p.bytes, q.bytes) << std::hex << v;
  }
}

TEST(SparcHowto, PatchersRefuseAnInstructionBeyondTheSection) {
  sparc_file file;
  for (uint32_t type : {R_SPARC_WDISP16, R_SPARC_WDISP10, R_SPARC_HIX22, R_SPARC_LOX10, R_SPARC_TLS_LE_HIX22}) {
    // Two nop words make an 8-byte section, so offset 4 starts the last whole word.
    place p({0x01000000, 0x01000000});
    const reloc_howto* h = &sparc_howto_table[type];
    // Only the range answer matters here. The all-ones value may still overflow for some types, so
    // only OUT_OF_RANGE is excluded.
    EXPECT_NE(QUIB_RS_OUT_OF_RANGE, p.apply(file.f, h, 4, all)) << h->name;  // the last word fits
    // Offsets 5 and 6 straddle the end, 8 starts at the end and 1000 lies far beyond it. all − 1
    // is near the top of the 64-bit range, where adding four bytes wraps. Each refusal must leave
    // the bytes untouched.
    for (uint64_t offset : {uint64_t{5}, uint64_t{6}, uint64_t{8}, uint64_t{1000}, all - 1}) {
      std::vector<uint8_t> before = p.bytes;
      EXPECT_EQ(QUIB_RS_OUT_OF_RANGE, p.apply(file.f, h, offset, all)) << h->name << " " << offset;
      EXPECT_EQ(before, p.bytes);
    }
    // The raw size bounds a section read from a file.
    p.text.raw_size = 4;
    EXPECT_EQ(QUIB_RS_OUT_OF_RANGE, p.apply(file.f, h, 4, all)) << h->name;
  }
}

TEST(SparcHowto, RelocatableOutputMovesTheRelocationWithItsSection) {
  sparc_file file, output;
  for (uint32_t type : {R_SPARC_WDISP16, R_SPARC_HIX22, R_SPARC_LOX10, R_SPARC_WDISP10, R_SPARC_32}) {
    const reloc_howto* h = &sparc_howto_table[type];
    place p({0x02c00000, 0x01000000});
    quib_reloc r{};
    // With an output file and an ordinary symbol, the relocation moves to the section's output
    // offset (0x100) and keeps its addend 8, and the word is not patched.
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, h, 0, 0x40, 8, output.f, &r)) << h->name;
    EXPECT_EQ(0x100u, r.address) << h->name;
    EXPECT_EQ(8, r.addend) << h->name;
    EXPECT_EQ(0x02c00000u, p.word(0)) << h->name;
    // Against a section symbol the generic adjustment runs.
    p.sym.flags = QUIB_SYM_SECTION_SYM;
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, h, 0, 0x40, 8, output.f, &r)) << h->name;
    EXPECT_EQ(0x100u, r.address) << h->name;
    // The value becomes the addend, less the place's output section address when pc-relative.
    EXPECT_EQ(h->pc_rel ? 0x48 - 0x10100 : 0x48, r.addend) << h->name;
    EXPECT_EQ(0x02c00000u, p.word(0)) << h->name;
  }
}

TEST(SparcHowto, UnsupportedAndVtableRows) {
  sparc_file file;
  // Each of these rows must return NOT_SUPPORTED and leave the word as it was.
  for (uint32_t type : {R_SPARC_HIPLT22, R_SPARC_LOPLT10, R_SPARC_PCPLT32, R_SPARC_PCPLT22, R_SPARC_PCPLT10,
                        R_SPARC_OLO10, R_SPARC_REGISTER}) {
    place p({0x01000000, 0x01000000});
    EXPECT_EQ(QUIB_RS_NOT_SUPPORTED, p.apply(file.f, &sparc_howto_table[type], 0, 0x1234)) << type;
    EXPECT_EQ(0x01000000u, p.word(0));
  }
  // Both vtable rows return OK without touching the word. VTINHERIT has no special function and
  // VTENTRY has the ok special. They are fetched by type because they live in the high table.
  for (uint32_t type : {R_SPARC_GNU_VTINHERIT, R_SPARC_GNU_VTENTRY}) {
    place p({0x01000000});
    EXPECT_EQ(QUIB_RS_OK, p.apply(file.f, sparc_lookup_howto_type(file.f, type), 0, 0x1234)) << type;
    EXPECT_EQ(0x01000000u, p.word(0));
  }
}

// The vectors reach the table through their slots and records.
TEST(SparcHowto, EveryFlavourCarriesTheLookupsAndHooks) {
  const struct {
    const quib_target* vector;
    const elf_backend_hooks* record;
  } flavours[] = {{&quib_elf32_sparc_vec, &elf32_sparc_backend},
                  {&quib_elf32_sparc_sol2_vec, &elf32_sparc_sol2_backend},
                  {&quib_elf32_sparc_vxworks_vec, &elf32_sparc_vxworks_backend}};
  // All three flavours must share the same lookups, file and section hooks, and RELA hook, each
  // vector pointing at its own backend record.
  for (auto& fl : flavours) {
    EXPECT_EQ(fl.record, fl.vector->elf_backend) << fl.vector->name;
    EXPECT_EQ(sparc_lookup_howto_code, fl.vector->howto_by_code);
    EXPECT_EQ(sparc_lookup_howto_name, fl.vector->howto_by_name);
    EXPECT_EQ(sparc_alloc_file_data, fl.vector->set_format_object);
    EXPECT_EQ(sparc_init_section_data, fl.vector->new_section);
    EXPECT_EQ(sparc_merge_input_flags, fl.vector->merge_private_file_data);
    EXPECT_EQ(sparc_set_rela_howto, fl.record->rela_to_howto);
    EXPECT_EQ(nullptr, fl.record->rel_to_howto);
    EXPECT_EQ(sparc_recognise_machine, fl.record->object_recognised);
  }
  // Only the Solaris record has its own section-link copy, and it handles nothing.
  ASSERT_EQ(sparc_sol2_copy_section_link_fields, elf32_sparc_sol2_backend.copy_special_section_fields);
  elf_ishdr in{}, out{};
  // The hook is called with null files and zeroed section headers and must return false.
  EXPECT_FALSE(elf32_sparc_sol2_backend.copy_special_section_fields(nullptr, nullptr, &in, &out));
  EXPECT_NE(sparc_sol2_copy_section_link_fields, elf32_sparc_backend.copy_special_section_fields);
  EXPECT_NE(sparc_sol2_copy_section_link_fields, elf32_sparc_vxworks_backend.copy_special_section_fields);
  // The plain SPARC vector is the default target.
  EXPECT_EQ(&quib_elf32_sparc_vec, quib_default_target);
}

TEST(SparcHowto, FilesAndSectionsGetTheSparcRecords) {
  // Opening a file through the vector allocates its SPARC data, tagged with the SPARC target id
  // and with the TLS fields zero and null.
  sparc_file file;
  ASSERT_NE(nullptr, elf_data(file.f));
  EXPECT_EQ(ELF_TARGET_ID_SPARC, elf_data(file.f)->target_id);
  EXPECT_EQ(0u, sparc_data(file.f)->has_tls_gd);
  EXPECT_EQ(nullptr, sparc_data(file.f)->local_tls_kinds);
  // Creating a section allocates its SPARC section data, with relax_calls zero, and marks the
  // section as using RELA entries.
  quib_section* s = quib_section_create(file.f, ".text");
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->format_data);
  EXPECT_EQ(0u, sparc_section_info(s)->relax_calls);
  EXPECT_TRUE(s->uses_rela);
}

}  // namespace
