// Relocations: the overflow check, field access in both byte orders, adding
// values into fields over sizes, shifts, positions and overflow kinds (with the
// truncated value that overflow still writes), applying one relocation for a
// final link and for relocatable output, installing into an output, clearing
// fields, the code names and the howto lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/section_fakes.h"

using sectest::log_scope;
using sectest::test_file;

namespace {

// Every bit set; as a signed value this is -1, so `all - 7` is -8 and `all - 4095` is -4096 in the
// cases below.
constexpr uint64_t all = ~uint64_t{0};

// Fields: type, bytes, bits, right shift, bit position, overflow, negated,
// pc-relative, addend in contents, subtract offset, store addend, addend
// mask, field mask, special function, name.
constexpr reloc_howto h_abs8 = {1, 1, 8, 0, 0, QUIB_OVF_UNSIGNED, 0, 0, 0, 0, 0, 0, 0xff, nullptr, "ABS8U"};
// Same 8-bit field as ABS8U but with the bitfield check. The cases below show it accepts values
// whose bits above the field are all zeros or all ones within the address size.
constexpr reloc_howto h_bit8 = {2, 1, 8, 0, 0, QUIB_OVF_BITFIELD, 0, 0, 0, 0, 0, 0, 0xff, nullptr, "BIT8"};
// Signed 16-bit field whose addend sits in the contents: the addend mask 0xffff means the old
// field value is added to the relocation before the overflow check.
constexpr reloc_howto h_in16 = {3, 2, 16, 0, 0, QUIB_OVF_SIGNED, 0, 0, 1, 0, 0, 0xffff, 0xffff, nullptr, "IN16"};
constexpr reloc_howto h_abs24 = {4, 3, 24, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0xffffff, nullptr, "ABS24"};
constexpr reloc_howto h_abs32 = {5, 4, 32, 0, 0, QUIB_OVF_BITFIELD, 0, 0, 0, 0, 0, 0, 0xffffffff, nullptr, "ABS32"};
// Takes the relocation's bits 10 to 31 (right shift 10) into the low 22 bits. For 0x12345678 the
// field gets 0x48d15.
constexpr reloc_howto h_hi22 = {6, 4, 22, 10, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0x3fffff, nullptr, "HI22"};
constexpr reloc_howto h_lo10 = {7, 4, 10, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0x3ff, nullptr, "LO10"};
constexpr reloc_howto h_s13 = {8, 4, 13, 0, 0, QUIB_OVF_SIGNED, 0, 0, 0, 0, 0, 0, 0x1fff, nullptr, "S13"};
// PC-relative word displacement: the value is shifted right by 2 and checked as a signed 22-bit
// count, so it reaches about 2^21 words either way.
constexpr reloc_howto h_wdisp22 = {9, 4, 22, 2, 0, QUIB_OVF_SIGNED, 0, 1, 0, 1, 0, 0, 0x3fffff, nullptr, "WDISP22"};
constexpr reloc_howto h_disp32 = {10, 4, 32, 0, 0, QUIB_OVF_SIGNED, 0, 1, 0, 1, 0, 0, 0xffffffff, nullptr, "DISP32"};
// Bit position 8 moves the value into the second byte: 0xab goes in as 0xab00 and the bytes
// outside mask 0xff00 stay.
constexpr reloc_howto h_mid8 = {11, 4, 8, 0, 8, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0xff00, nullptr, "MID8"};
// Negated: the relocation is subtracted from zero, so 5 is stored as 0xfffffffb.
constexpr reloc_howto h_neg32 = {12, 4, 32, 0, 0, QUIB_OVF_NONE, 1, 0, 0, 0, 0, 0, 0xffffffff, nullptr, "NEG32"};
constexpr reloc_howto h_abs64 = {13, 8, 64, 0, 0, QUIB_OVF_SIGNED, 0, 0, 0, 0, 0, 0, all, nullptr, "ABS64"};
// Addend in the contents with a bitfield check; in relocatable output the full value is added into
// the field.
constexpr reloc_howto h_in32 = {14, 4, 32, 0,          0,          QUIB_OVF_BITFIELD, 0,     0,
                                1,  0, 0,  0xffffffff, 0xffffffff, nullptr,           "IN32"};
// The in-place form made PC-relative, so installing subtracts the place's address and offset.
constexpr reloc_howto h_pcin32 = {15, 4, 32, 0,          0,          QUIB_OVF_SIGNED, 0,       1,
                                  1,  1, 0,  0xffffffff, 0xffffffff, nullptr,         "PCIN32"};
// Store-addend form with addend bits in the contents: installing adds only the addend, not the
// symbol's value.
constexpr reloc_howto h_store32 = {16, 4, 32, 0,          0,          QUIB_OVF_NONE, 0,        0,
                                   1,  0, 1,  0xffffffff, 0xffffffff, nullptr,       "STORE32"};
// Store-addend form with a zero addend mask, so installing writes nothing into the contents.
constexpr reloc_howto h_store_rela = {17, 4, 32, 0, 0,          QUIB_OVF_NONE, 0,          0,
                                      0,  0, 1,  0, 0xffffffff, nullptr,       "STORERELA"};

// Table of overflow checks: kind, field bits, right shift, address size in bits, the value and the
// expected status. Signed 13 bits spans -4096..4095. Unsigned 8 bits spans 0..255. With a shift of
// 2 and 22 bits, the signed range in bytes runs from 0xff800000 to 0x007ffffc.
TEST(QuibRelocOverflow, CheckByKind) {
  struct {
    uint32_t kind, bits, shift, addrsize;
    uint64_t value;
    quib_reloc_status want;
  } cases[] = {
      {QUIB_OVF_SIGNED, 13, 0, 32, 4095, QUIB_RS_OK},
      {QUIB_OVF_SIGNED, 13, 0, 32, 4096, QUIB_RS_OVERFLOW},
      {QUIB_OVF_SIGNED, 13, 0, 32, 0xfffff000, QUIB_RS_OK},
      {QUIB_OVF_SIGNED, 13, 0, 32, 0xffffefff, QUIB_RS_OVERFLOW},
      {QUIB_OVF_SIGNED, 13, 0, 32, all - 4095, QUIB_RS_OK},  // bits above the address do not count
      {QUIB_OVF_UNSIGNED, 8, 0, 32, 255, QUIB_RS_OK},
      {QUIB_OVF_UNSIGNED, 8, 0, 32, 256, QUIB_RS_OVERFLOW},
      {QUIB_OVF_BITFIELD, 8, 0, 32, 255, QUIB_RS_OK},
      {QUIB_OVF_BITFIELD, 8, 0, 32, 0xffffff80, QUIB_RS_OK},
      {QUIB_OVF_BITFIELD, 8, 0, 32, 0xffffff00, QUIB_RS_OK},
      {QUIB_OVF_BITFIELD, 8, 0, 32, 256, QUIB_RS_OVERFLOW},
      {QUIB_OVF_SIGNED, 8, 0, 32, 0xffffff7f, QUIB_RS_OVERFLOW},
      {QUIB_OVF_SIGNED, 22, 2, 32, 0x00fffffc, QUIB_RS_OVERFLOW},  // 2^22 words away
      {QUIB_OVF_SIGNED, 22, 2, 32, 0x007ffffc, QUIB_RS_OK},
      {QUIB_OVF_SIGNED, 22, 2, 32, 0xff800000, QUIB_RS_OK},
      {QUIB_OVF_SIGNED, 22, 2, 32, 0xff7ffffc, QUIB_RS_OVERFLOW},
      {QUIB_OVF_UNSIGNED, 22, 10, 32, 0xffffffff, QUIB_RS_OK},
      {QUIB_OVF_UNSIGNED, 22, 10, 0, 0x100000000, QUIB_RS_OK},  // no address size: only the field's bits count
      {QUIB_OVF_UNSIGNED, 22, 10, 64, 0x100000000, QUIB_RS_OVERFLOW},
      {QUIB_OVF_NONE, 8, 0, 32, all, QUIB_RS_OK},
      {QUIB_OVF_UNSIGNED, 0, 0, 32, all, QUIB_RS_OK},
  };
  // The message prints the kind, bits and value in hex, so a failing row can be found in the
  // table.
  for (auto& c : cases)
    EXPECT_EQ(quib_check_overflow(c.kind, c.bits, c.shift, c.addrsize, c.value), c.want)
        << c.kind << " bits " << c.bits << " value " << std::hex << c.value;
  // 64 bits never overflow (nor do wider fields, which mean the same).
  for (uint32_t kind : {QUIB_OVF_NONE, QUIB_OVF_BITFIELD, QUIB_OVF_SIGNED, QUIB_OVF_UNSIGNED})
    for (uint64_t v : {uint64_t{0}, all, uint64_t{1} << 63, (uint64_t{1} << 63) - 1})
      for (uint32_t addr : {0u, 32u, 64u})
        for (uint32_t bits : {64u, 127u}) EXPECT_EQ(quib_check_overflow(kind, bits, 0, addr, v), QUIB_RS_OK);
}

// Kind 7 is not one of the four overflow kinds, so the check exits with status 1 and reports an
// internal error instead of returning a status.
TEST(QuibRelocOverflowDeath, UnknownKindIsAnInternalError) {
  EXPECT_EXIT(quib_check_overflow(7, 8, 0, 32, 1), testing::ExitedWithCode(1), "internal error");
}

// Each buffer is one byte longer than the field and filled with 0xaa, so the expected bytes also
// show that nothing past the field is written. The big-endian file is the default test_file.
TEST(QuibRelocField, ReadAndWriteInBothOrders) {
  log_scope ls;
  test_file big;
  test_file little(&sectest::little_target());
  struct {
    const reloc_howto* howto;
    uint64_t value;
    std::vector<uint8_t> big_bytes, little_bytes;
  } cases[] = {
      {&quib_howto_none, 0x12, {0xaa}, {0xaa}},
      {&h_abs8, 0x12, {0x12, 0xaa}, {0x12, 0xaa}},
      {&h_in16, 0x1234, {0x12, 0x34, 0xaa}, {0x34, 0x12, 0xaa}},
      {&h_abs24, 0x123456, {0x12, 0x34, 0x56, 0xaa}, {0x56, 0x34, 0x12, 0xaa}},
      {&h_abs32, 0x12345678, {0x12, 0x34, 0x56, 0x78, 0xaa}, {0x78, 0x56, 0x34, 0x12, 0xaa}},
      {&h_abs64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8, 0xaa}, {8, 7, 6, 5, 4, 3, 2, 1, 0xaa}},
  };
  for (auto& c : cases) {
    for (bool is_big : {true, false}) {
      quib* f = is_big ? big.f : little.f;
      const std::vector<uint8_t>& want = is_big ? c.big_bytes : c.little_bytes;
      std::vector<uint8_t> buf(want.size(), 0xaa);
      write_reloc(f, c.value, buf.data(), c.howto);
      EXPECT_EQ(buf, want) << c.howto->name << (is_big ? " big" : " little");
      // The unused howto has no field bytes: writing leaves the buffer alone and reading gives 0
      // instead of the value.
      EXPECT_EQ(read_reloc(f, buf.data(), c.howto), c.howto->field_bytes ? c.value : 0) << c.howto->name;
    }
  }
}

// A field size of 5 bytes is not handled: read_reloc and write_reloc each exit with an internal
// error that names the function.
TEST(QuibRelocFieldDeath, BadFieldSizeIsAnInternalError) {
  test_file f;
  constexpr reloc_howto bad = {0, 5, 8, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0xff, nullptr, "BAD"};
  uint8_t buf[8] = {};
  EXPECT_EXIT(read_reloc(f, buf, &bad), testing::ExitedWithCode(1), "internal error.*read_reloc");
  EXPECT_EXIT(write_reloc(f, 1, buf, &bad), testing::ExitedWithCode(1), "internal error.*write_reloc");
}

// One row of the contents test: the field is written with `before`, then `relocation` is added in
// under the howto, and `after` is read back.
struct contents_case {
  const reloc_howto* howto;
  uint64_t before;      // the field's value before
  uint64_t relocation;  // the value added in
  uint64_t after;       // the field's value after, truncated on overflow
  quib_reloc_status status;
};

TEST(QuibRelocContents, AddsIntoFieldsWithOverflowChecks) {
  log_scope ls;
  test_file f;
  // Worked example for WDISP22: -8 shifted right by 2 is -2, masked to 0x3ffffe and merged into
  // 0x10800000, giving 0x10bffffe. For 0x01000004 the shifted value is 0x400001, which is out of
  // signed range; only its low bits, 1, are still written.
  const contents_case cases[] = {
      {&h_abs32, 0xdeadbeef, 0x12345678, 0x12345678, QUIB_RS_OK},
      // The high 22 bits go in at bit 0; bits outside the field stay.
      {&h_hi22, 0x03000000, 0x12345678, 0x03048d15, QUIB_RS_OK},
      {&h_lo10, 0x82106000, 0x12345678, 0x82106278, QUIB_RS_OK},
      {&h_mid8, 0x11223344, 0xab, 0x1122ab44, QUIB_RS_OK},
      {&h_neg32, 0, 5, 0xfffffffb, QUIB_RS_OK},
      {&h_abs24, 0xffffff, 0x123456, 0x123456, QUIB_RS_OK},
      {&h_abs64, 0, uint64_t{1} << 63, uint64_t{1} << 63, QUIB_RS_OK},
      // Word displacements, shifted by 2 and signed.
      {&h_wdisp22, 0x10800000, all - 7, 0x10bffffe, QUIB_RS_OK},
      {&h_wdisp22, 0x10800000, 0x01000004, 0x10800001, QUIB_RS_OVERFLOW},
      // Signed 13 bits: the same bits, once in range and once not.
      {&h_s13, 0x80102000, all - 4095, 0x80103000, QUIB_RS_OK},
      {&h_s13, 0x80102000, 4096, 0x80103000, QUIB_RS_OVERFLOW},
      {&h_abs8, 0, 0xff, 0xff, QUIB_RS_OK},
      {&h_abs8, 0, 0x100, 0x00, QUIB_RS_OVERFLOW},
      {&h_abs8, 0, 0x1ab, 0xab, QUIB_RS_OVERFLOW},
      {&h_bit8, 0, 0xffffff80, 0x80, QUIB_RS_OK},
      {&h_bit8, 0, 0x100, 0x00, QUIB_RS_OVERFLOW},
      // Partial in place: the addend in the field counts.  Each alone fits.
      {&h_in16, 0x7000, 0x0fff, 0x7fff, QUIB_RS_OK},
      {&h_in16, 0x7000, 0x7000, 0xe000, QUIB_RS_OVERFLOW},
      {&h_in16, 0x8000, all, 0x7fff, QUIB_RS_OVERFLOW},
      {&h_in16, 0xffff, all, 0xfffe, QUIB_RS_OK},
      {&h_in32, 0xfffffff0, 0x20, 0x10, QUIB_RS_OK},
  };
  // The buffer is 9 bytes of 0x5a, which holds the widest field plus one byte. The byte just past
  // the field must keep 0x5a after the add.
  for (const contents_case& c : cases) {
    uint8_t buf[9];
    memset(buf, 0x5a, sizeof buf);
    write_reloc(f, c.before, buf, c.howto);
    EXPECT_EQ(_quib_relocate_contents(c.howto, f, c.relocation, buf), c.status)
        << c.howto->name << " " << std::hex << c.relocation;
    EXPECT_EQ(read_reloc(f, buf, c.howto), c.after) << c.howto->name << " " << std::hex << c.relocation;
    EXPECT_EQ(buf[c.howto->field_bytes], 0x5a) << c.howto->name;
  }
}

// _quib_apply_reloc_field adds the value to the bits under the addend mask (0x1000 + 0x234 =
// 0x1234). With no addend bits it replaces the field. Negated howtos store the value's negation,
// so 1 becomes 0xffffffff.
TEST(QuibRelocContents, ApplyFieldAddsToTheAddendBits) {
  log_scope ls;
  test_file f;
  uint8_t buf[4];
  write_reloc(f, 0x00001000, buf, &h_in32);
  _quib_apply_reloc_field(f, buf, &h_in32, 0x234);
  EXPECT_EQ(read_reloc(f, buf, &h_in32), 0x1234u);
  write_reloc(f, 0x03000000, buf, &h_hi22);  // no addend bits: the field is replaced
  _quib_apply_reloc_field(f, buf, &h_hi22, 0x48d15);
  EXPECT_EQ(read_reloc(f, buf, &h_hi22), 0x03048d15u);
  write_reloc(f, 0, buf, &h_neg32);
  _quib_apply_reloc_field(f, buf, &h_neg32, 1);
  EXPECT_EQ(read_reloc(f, buf, &h_neg32), 0xffffffffu);
}

// A final-link or relocatable-output scene: an input file with .text (16
// bytes, placed at 0x1020 of the output) and .data (placed at 0x4010).
struct scene {
  // The input file, big-endian by default; quib_relocate_one and the range checks see the input
  // sections through it.
  test_file in;
  // An output file opened for writing; passing it to quib_relocate_one selects relocatable output.
  test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  // Output sections that only give the vmas: .text lands at 0x1000 + 0x20 = 0x1020 and .data at
  // 0x4000 + 0x10 = 0x4010.
  quib_section out_text{}, out_data{};
  quib_section* text;
  quib_section* data;
  // The relocation's symbol, defined 4 bytes into .data, so in a final link its address is 0x4014.
  quib_symbol sym{};
  // A quib_reloc refers to its symbol through a pointer to a slot, so the slot must outlive every
  // reloc made from this scene.
  quib_symbol* slot = &sym;
  // The .text contents being relocated, filled with 0x5a so any write shows up.
  uint8_t contents[16];
  scene() {
    text = quib_section_create_with_flags(in, ".text", QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS);
    data = quib_section_create_with_flags(in, ".data", QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
    text->size = 16;
    data->size = 32;
    out_text.vma = 0x1000;
    out_data.vma = 0x4000;
    text->output_section = &out_text;
    text->output_offset = 0x20;
    data->output_section = &out_data;
    data->output_offset = 0x10;
    sym.name = "sym";
    sym.section = data;
    sym.value = 4;
    sym.flags = QUIB_SYM_GLOBAL;
    memset(contents, 0x5a, sizeof contents);
  }
  // Builds a relocation at `address` in .text with the given addend, referring to the scene's
  // symbol slot.
  quib_reloc reloc(const reloc_howto* howto, uint64_t address, int64_t addend) {
    return quib_reloc{&slot, address, addend, howto};
  }
  // Reads a big-endian word of the contents, matching the input's byte order.
  uint32_t word(uint64_t at) const { return static_cast<uint32_t>(quib_get_be32(contents + at)); }
  // True when every byte still holds the 0x5a fill, that is, when nothing was written.
  bool untouched() const {
    for (uint8_t b : contents)
      if (b != 0x5a) return false;
    return true;
  }
};

// Where place_symbol puts the scene's symbol before a relocation is applied.
enum symbol_place { IN_DATA, UNDEFINED, WEAK_UNDEFINED, COMMON, ABSOLUTE };

// One row of the relocate_one test. `relocatable` chooses between a final link and relocatable
// output. The row also gives the expected status, whether the contents change, and the reloc's
// address and addend afterwards.
struct one_case {
  const char* what;
  const reloc_howto* howto;
  symbol_place place;
  bool relocatable;
  uint64_t address;
  quib_reloc_status status;
  bool writes;
  uint32_t word_at_8;  // when it writes, the word at offset 8
  uint64_t address_after;
  int64_t addend_after;
};

// IN_DATA keeps the scene's default: value 4 in .data. The other places move the symbol into one
// of the standard sections.
void place_symbol(scene& s, symbol_place p) {
  switch (p) {
    case IN_DATA:
      break;
    case UNDEFINED:
      s.sym.section = quib_und_section;
      s.sym.value = 0;
      break;
    case WEAK_UNDEFINED:
      s.sym.section = quib_und_section;
      s.sym.value = 0;
      s.sym.flags = QUIB_SYM_WEAK;
      break;
    case COMMON:
      s.sym.section = quib_com_section;
      s.sym.value = 64;  // a common symbol's value is its size
      break;
    case ABSOLUTE:
      s.sym.section = quib_abs_section;
      s.sym.value = 0x300;
      break;
  }
}

// In a final link, the value is the symbol's output address plus the addend (0x4014 + 2 = 0x4016).
// Out-of-range rows write nothing and leave the reloc as it was. In relocatable output, the
// address moves by .text's output offset (8 + 0x20 = 0x28). For a symbol in .data, the addend also
// gains the symbol's value and its section's output offset (2 + 4 + 0x10). Undefined and absolute
// symbols keep addend 2.
TEST(QuibRelocOne, FinalLinkAndRelocatableOutput) {
  log_scope ls;
  const one_case cases[] = {
      // 4 + 0x4010 + 2 at 8.
      {"absolute", &h_abs32, IN_DATA, false, 8, QUIB_RS_OK, true, 0x4016, 8, 2},
      // Minus the place 0x1020 and its offset 8.
      {"pc-relative", &h_disp32, IN_DATA, false, 8, QUIB_RS_OK, true, 0x4016 - 0x1020 - 8, 8, 2},
      {"undefined still written", &h_abs32, UNDEFINED, false, 8, QUIB_RS_UNDEFINED, true, 2, 8, 2},
      {"undefined without check", &h_hi22, UNDEFINED, false, 8, QUIB_RS_UNDEFINED, true, 0x5a5a5a5a & ~0x3fffffu, 8, 2},
      {"weak undefined", &h_abs32, WEAK_UNDEFINED, false, 8, QUIB_RS_OK, true, 2, 8, 2},
      {"common ignores the size", &h_abs32, COMMON, false, 8, QUIB_RS_OK, true, 2, 8, 2},
      {"absolute symbol", &h_abs32, ABSOLUTE, false, 8, QUIB_RS_OK, true, 0x302, 8, 2},
      {"past the end", &h_abs32, IN_DATA, false, 13, QUIB_RS_OUT_OF_RANGE, false, 0, 13, 2},
      {"far past the end", &h_abs32, IN_DATA, false, all / 2, QUIB_RS_OUT_OF_RANGE, false, 0, all / 2, 2},
      {"last word", &h_abs32, IN_DATA, false, 12, QUIB_RS_OK, true, 0x5a5a5a5a, 12, 2},
      // 0x4016 in 8 unsigned bits: truncated to 0x16 at offset 8.
      {"overflow", &h_abs8, IN_DATA, false, 8, QUIB_RS_OVERFLOW, true, 0x165a5a5a, 8, 2},
      // Relocatable output, addend not in the contents: only address and addend move.
      {"relocatable rela", &h_abs32, IN_DATA, true, 8, QUIB_RS_OK, false, 0, 0x28, 4 + 0x10 + 2},
      {"relocatable rela undefined", &h_abs32, UNDEFINED, true, 8, QUIB_RS_OK, false, 0, 0x28, 2},
      // Addend in the contents: the full value also goes in.
      {"relocatable in place", &h_in32, IN_DATA, true, 8, QUIB_RS_OK, true, 0x5a5a5a5a + 0x4016u, 0x28, 0x4016},
      {"relocatable absolute", &h_in32, ABSOLUTE, true, 8, QUIB_RS_OK, false, 0, 0x28, 2},
      {"no howto", nullptr, IN_DATA, false, 8, QUIB_RS_UNDEFINED, false, 0, 8, 2},
      {"no howto absolute relocatable", nullptr, ABSOLUTE, true, 8, QUIB_RS_OK, false, 0, 0x28, 2},
  };
  // A fresh scene for each row, because a case may change both the contents and the reloc.
  for (const one_case& c : cases) {
    scene s;
    place_symbol(s, c.place);
    quib_reloc r = s.reloc(c.howto, c.address, 2);
    char* message = nullptr;
    // A null output file means a final link. The message pointer receives any text a special
    // function reports.
    EXPECT_EQ(quib_relocate_one(s.in, &r, s.contents, s.text, c.relocatable ? s.out.f : nullptr, &message), c.status)
        << c.what;
    if (c.writes) {
      EXPECT_EQ(s.word(8), c.word_at_8) << c.what;
    } else {
      EXPECT_TRUE(s.untouched()) << c.what;
    }
    EXPECT_EQ(r.address, c.address_after) << c.what;
    EXPECT_EQ(r.addend, c.addend_after) << c.what;
  }
  // The last word of the section is reached exactly.
  scene s;
  quib_reloc r = s.reloc(&h_abs32, 12, 2);
  EXPECT_EQ(quib_relocate_one(s.in, &r, s.contents, s.text, nullptr, nullptr), QUIB_RS_OK);
  EXPECT_EQ(s.word(12), 0x4016u);
}

// A special function that stops processing: it sets the message and returns QUIB_RS_OTHER, which
// the callers pass back without touching the contents.
quib_reloc_status special_other(quib*, quib_reloc*, quib_symbol*, void*, quib_section*, quib*, char** message) {
  *message = const_cast<char*>("special");
  return QUIB_RS_OTHER;
}
// A special function that lets normal processing go on after raising the addend by one.
quib_reloc_status special_continue(quib*, quib_reloc* r, quib_symbol*, void*, quib_section*, quib*, char**) {
  r->addend += 1;
  return QUIB_RS_CONTINUE;
}

// The special function runs before anything is written, in both quib_relocate_one and
// quib_relocate_one_into.
TEST(QuibRelocOne, SpecialFunctionsRunFirst) {
  log_scope ls;
  reloc_howto stop = h_abs32;
  stop.special_fn = special_other;
  reloc_howto go_on = h_abs32;
  go_on.special_fn = special_continue;
  {
    scene s;
    quib_reloc r = s.reloc(&stop, 8, 2);
    char* message = nullptr;
    EXPECT_EQ(quib_relocate_one(s.in, &r, s.contents, s.text, nullptr, &message), QUIB_RS_OTHER);
    EXPECT_STREQ(message, "special");
    EXPECT_TRUE(s.untouched());
    message = nullptr;
    EXPECT_EQ(quib_relocate_one_into(s.out, &r, s.contents, 0, s.text, &message), QUIB_RS_OTHER);
    EXPECT_STREQ(message, "special");
  }
  // After the continuing special function, the addend is 3, so the word becomes 0x4014 + 3 =
  // 0x4017.
  scene s;
  quib_reloc r = s.reloc(&go_on, 8, 2);
  EXPECT_EQ(quib_relocate_one(s.in, &r, s.contents, s.text, nullptr, nullptr), QUIB_RS_OK);
  EXPECT_EQ(s.word(8), 0x4017u);
}

// Installing for relocatable output uses the input sections' vmas, which are set here. The addend
// takes the symbol's value plus the addend, and for a symbol in .data also .data's vma (0x4000 + 4
// + 2 = 0x4006). For most rows the contents are written only when the howto has addend bits in the
// contents. The reloc's address never changes.
TEST(QuibRelocInto, InstallingForRelocatableOutput) {
  log_scope ls;
  struct {
    const char* what;
    const reloc_howto* howto;
    symbol_place place;
    uint64_t address;
    uint64_t data_start_offset;
    quib_reloc_status status;
    bool writes;
    uint32_t word;  // at address
    int64_t addend_after;
  } cases[] = {
      // The symbol's section sits at 0x4000, the place's at 0x1000.
      {"rela keeps the value as addend", &h_abs32, IN_DATA, 8, 0, QUIB_RS_OK, false, 0, 4 + 2},
      {"in place", &h_in32, IN_DATA, 8, 0, QUIB_RS_OK, true, 0x5a5a5a5a + 0x4006u, 0x4006},
      {"in place pc-relative", &h_pcin32, IN_DATA, 8, 0, QUIB_RS_OK, true, 0x5a5a5a5a + 0x4006u - 0x1000 - 8,
       0x4006 - 0x1000 - 8},
      {"store addend", &h_store32, IN_DATA, 8, 0, QUIB_RS_OK, true, 0x5a5a5a5a + 2u, 2},
      {"store addend, rela", &h_store_rela, IN_DATA, 8, 0, QUIB_RS_OK, false, 0, 2},
      {"absolute symbol", &h_in32, ABSOLUTE, 8, 0, QUIB_RS_OK, false, 0, 2},
      {"past the end", &h_in32, IN_DATA, 14, 0, QUIB_RS_OUT_OF_RANGE, false, 0, 0x4006},
      {"buffer from offset 4", &h_in32, IN_DATA, 8, 4, QUIB_RS_OK, true, 0x5a5a5a5a + 0x4006u, 0x4006},
      {"overflow", &h_abs8, IN_DATA, 8, 0, QUIB_RS_OK, false, 0, 4 + 2},
  };
  // Fresh scene per row, since installing changes the contents and the addend.
  for (auto& c : cases) {
    scene s;
    place_symbol(s, c.place);
    s.text->vma = 0x1000;
    s.data->vma = 0x4000;
    quib_reloc r = s.reloc(c.howto, c.address, 2);
    // The buffer handed in starts `data_start_offset` bytes into the section, and that offset is
    // passed too. The reloc's section offset therefore still lands on contents[address].
    EXPECT_EQ(quib_relocate_one_into(s.out, &r, s.contents + c.data_start_offset, c.data_start_offset, s.text, nullptr),
              c.status)
        << c.what;
    if (c.writes) {
      EXPECT_EQ(s.word(c.address), c.word) << c.what;
      // Restores the 0x5a fill over the 4-byte field in a copy, so the loop checks that every
      // other byte was left alone.
      uint8_t rest[16];
      memcpy(rest, s.contents, 16);
      memset(rest + c.address, 0x5a, 4);
      for (uint8_t b : rest) EXPECT_EQ(b, 0x5a) << c.what;
    } else {
      EXPECT_TRUE(s.untouched()) << c.what;
    }
    EXPECT_EQ(r.addend, c.addend_after) << c.what;
    EXPECT_EQ(r.address, c.address) << c.what;
  }
  // An installed value that does not fit reports overflow and goes in truncated.
  constexpr reloc_howto in8 = {18, 1, 8, 0, 0, QUIB_OVF_UNSIGNED, 0, 0, 1, 0, 0, 0xff, 0xff, nullptr, "IN8"};
  scene s;
  s.data->vma = 0x4000;
  // The contents are zeroed so the addend bits add nothing. The installed value is then exactly
  // 0x4000 + 4 + 2 = 0x4006.
  memset(s.contents, 0, sizeof s.contents);
  quib_reloc r = s.reloc(&in8, 3, 2);
  EXPECT_EQ(quib_relocate_one_into(s.out, &r, s.contents, 0, s.text, nullptr), QUIB_RS_OVERFLOW);
  // 0x4006 does not fit in 8 unsigned bits; the low byte 0x06 is still written at offset 3.
  EXPECT_EQ(s.contents[3], 0x06);
}

// _quib_link_relocate_at applies a howto at an offset in a section given the symbol's value and an
// addend. PC-relative howtos subtract the place's output address, 0x1020 plus the offset.
TEST(QuibRelocLink, RelocateAtAnOffset) {
  log_scope ls;
  scene s;
  // 0x4000 + 6 - (0x1000 + 0x20) - 8.
  EXPECT_EQ(_quib_link_relocate_at(&h_disp32, s.in, s.text, s.contents, 8, 0x4000, 6), QUIB_RS_OK);
  EXPECT_EQ(s.word(8), 0x4006u - 0x1020 - 8);
  // Absolute with a negative addend: 0x4000 - 6 = 0x3ffa.
  EXPECT_EQ(_quib_link_relocate_at(&h_abs32, s.in, s.text, s.contents, 4, 0x4000, -6), QUIB_RS_OK);
  EXPECT_EQ(s.word(4), 0x3ffau);
  // A second scene, so untouched() covers only the out-of-range calls.
  scene t;
  // Offset 13 with 4 bytes runs past the 16-byte section. The all-ones offset must also be refused
  // rather than wrap back into range.
  EXPECT_EQ(_quib_link_relocate_at(&h_abs32, t.in, t.text, t.contents, 13, 0x4000, 0), QUIB_RS_OUT_OF_RANGE);
  EXPECT_EQ(_quib_link_relocate_at(&h_abs32, t.in, t.text, t.contents, all, 0x4000, 0), QUIB_RS_OUT_OF_RANGE);
  EXPECT_TRUE(t.untouched());
  // 0x4000 does not fit unsigned 8 bits, so overflow is reported and its low byte, 0, is written
  // at offset 15.
  EXPECT_EQ(_quib_link_relocate_at(&h_abs8, t.in, t.text, t.contents, 15, 0x4000, 0), QUIB_RS_OVERFLOW);
  EXPECT_EQ(t.contents[15], 0x00);
}

// An offset fits when the offset plus the howto's field bytes does not pass the section's size. A
// zero-byte howto may sit at the very end.
TEST(QuibRelocLink, OffsetFitsTheSectionLimit) {
  log_scope ls;
  scene s;
  EXPECT_TRUE(quib_reloc_offset_fits(&h_abs32, s.in, s.text, 12));
  EXPECT_FALSE(quib_reloc_offset_fits(&h_abs32, s.in, s.text, 13));
  EXPECT_TRUE(quib_reloc_offset_fits(&quib_howto_none, s.in, s.text, 16));
  EXPECT_FALSE(quib_reloc_offset_fits(&quib_howto_none, s.in, s.text, 17));
  // An input's raw size is the limit when it has one.
  s.text->raw_size = 8;
  EXPECT_FALSE(quib_reloc_offset_fits(&h_abs32, s.in, s.text, 6));
  EXPECT_TRUE(quib_reloc_offset_fits(&h_abs32, s.in, s.text, 4));
}

// Clearing writes 1 into the field in a .debug_ranges section but 0 in .debug_info. The section's
// size bounds the field: offset 5 plus 4 bytes passes 8 and is refused unwritten.
TEST(QuibRelocLink, ClearingFields) {
  log_scope ls;
  test_file f;
  quib_section* ranges = quib_section_create_with_flags(f, ".debug_ranges", QUIB_SEC_HAS_CONTENTS);
  quib_section* info = quib_section_create_with_flags(f, ".debug_info", QUIB_SEC_HAS_CONTENTS);
  ranges->size = info->size = 8;
  uint8_t buf[8];
  memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(_quib_reloc_clear_field(&h_abs32, f, ranges, buf, 4), QUIB_RS_OK);
  EXPECT_EQ(quib_get_be32(buf + 4), 1u);
  EXPECT_EQ(quib_get_be32(buf), 0x5a5a5a5au);
  EXPECT_EQ(_quib_reloc_clear_field(&h_abs32, f, info, buf, 0), QUIB_RS_OK);
  EXPECT_EQ(quib_get_be32(buf), 0u);
  // Only the field's bits are cleared.
  memset(buf, 0x5a, sizeof buf);
  // Only the howto's field mask is cleared: the upper 10 bits of the 0x5a5a5a5a word stay and the
  // low 22 bits become 1.
  EXPECT_EQ(_quib_reloc_clear_field(&h_hi22, f, ranges, buf, 0), QUIB_RS_OK);
  EXPECT_EQ(quib_get_be32(buf), (0x5a5a5a5au & ~0x3fffffu) | 1u);
  EXPECT_EQ(_quib_reloc_clear_field(&h_abs32, f, info, buf, 5), QUIB_RS_OUT_OF_RANGE);
  EXPECT_EQ(buf[5], 0x5a);
}

// Code names by number. Code 0 and the code just past the last real one have marker names.
// Anything beyond that gives null.
TEST(QuibRelocCodes, Names) {
  struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "@@uninitialized@@"},          {1, "QUIB_RELOC_64"},
      {QUIB_RELOC_32, "QUIB_RELOC_32"},  {13, "QUIB_RELOC_8_PCREL"},
      {65, "QUIB_RELOC_32_PCREL_S2"},    {66, "QUIB_RELOC_16_PCREL_S2"},
      {72, "QUIB_RELOC_NONE"},           {73, "QUIB_RELOC_SPARC_WDISP22"},
      {96, "QUIB_RELOC_SPARC_BASE13"},   {148, "QUIB_RELOC_SPARC_TLS_TPOFF64"},
      {604, "QUIB_RELOC_CTOR"},          {1512, "QUIB_RELOC_VTABLE_INHERIT"},
      {1513, "QUIB_RELOC_VTABLE_ENTRY"}, {2574, "@@overflow: QUIB_RELOC_UNUSED@@"},
  };
  for (auto& c : cases) EXPECT_STREQ(quib_reloc_code_text(c.code), c.name) << c.code;
  EXPECT_EQ(quib_reloc_code_text(2575), nullptr);
  EXPECT_EQ(quib_reloc_code_text(~0u), nullptr);
  // Every code in range has a name that carries the prefix.
  for (uint32_t code = 1; code < QUIB_RELOC_UNUSED; code++) {
    const char* name = quib_reloc_code_text(code);
    ASSERT_NE(name, nullptr) << code;
    EXPECT_EQ(strncmp(name, "QUIB_RELOC_", 11), 0) << code;
  }
}

// The fake target's code lookup: only QUIB_RELOC_32 is known, and it maps to ABS32.
const reloc_howto* by_code(quib*, uint32_t code) { return code == QUIB_RELOC_32 ? &h_abs32 : nullptr; }
// The fake target's name lookup: only "ABS32" is known.
const reloc_howto* by_name(quib*, const char* name) { return strcmp(name, "ABS32") == 0 ? &h_abs32 : nullptr; }

// quib_howto_for_code and quib_howto_for_name go through the target's howto_by_code and
// howto_by_name entries. A lookup that simply finds nothing leaves the error code at
// QUIB_ERR_NONE.
TEST(QuibRelocLookup, ThroughTheVector) {
  log_scope ls;
  quib_target t = sectest::make_section_target("fake-relocs", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  t.howto_by_code = by_code;
  t.howto_by_name = by_name;
  test_file f(&t);
  EXPECT_EQ(quib_howto_for_code(f, QUIB_RELOC_32), &h_abs32);
  EXPECT_EQ(quib_howto_for_code(f, QUIB_RELOC_16), nullptr);
  EXPECT_EQ(quib_howto_for_name(f, "ABS32"), &h_abs32);
  EXPECT_EQ(quib_howto_for_name(f, "R_NONE"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NONE);

  // A format without relocations refuses.
  test_file plain;
  EXPECT_EQ(quib_howto_for_code(plain, QUIB_RELOC_32), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_howto_for_name(plain, "ABS32"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(_quib_nodynamic_read_relocs(plain, nullptr, nullptr), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);

  // The generic ELF answer: constructor entries of 32-bit files only.
  EXPECT_EQ(_quib_default_howto_for_code(plain, QUIB_RELOC_CTOR), &quib_howto_vrt32);
  EXPECT_EQ(_quib_default_howto_for_code(plain, QUIB_RELOC_32), nullptr);
  quib_arch wide = quib_arch_unknown;
  wide.bits_per_address = 64;
  // `wide` is a local declared after `plain`, so it is destroyed first. The arch is put back
  // before the scope ends, so `plain` never points at a dead object.
  plain->arch = &wide;
  EXPECT_EQ(_quib_default_howto_for_code(plain, QUIB_RELOC_CTOR), nullptr);
  plain->arch = &quib_arch_unknown;
  EXPECT_STREQ(quib_howto_vrt32.name, "VRT32");
  EXPECT_EQ(quib_howto_vrt32.field_bytes, 4u);
  EXPECT_EQ(quib_howto_vrt32.subtract_offset, 1u);
  EXPECT_EQ(quib_howto_vrt32.field_mask, 0xffffffffu);
  EXPECT_STREQ(quib_howto_none.name, "unused");
  EXPECT_EQ(quib_howto_none.field_bytes, 0u);
}

// An unrecognized type returns false, sets QUIB_ERR_BAD_VALUE and reports two messages. The first
// names the file, the type in hex and the section.
TEST(QuibRelocLookup, UnrecognizedTypesAreReported) {
  log_scope ls;
  quibtest::capture_messages cap;
  test_file f;
  quib_section* s = quib_section_create(f, ".text");
  EXPECT_FALSE(_quib_unrecognized_reloc(f, s, 0x55));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  ASSERT_EQ(quibtest::captured_messages().size(), 2u);
  EXPECT_EQ(quibtest::captured_messages()[0], "test.o: unrecognized relocation type 0x55 in section `.text'");
  EXPECT_EQ(quibtest::captured_messages()[1], "is this version of the linker - (pelk-v2.3.0) 2.42 - out of date ?");
}

}  // namespace
