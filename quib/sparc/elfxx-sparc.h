// The SPARC back end's shared vocabulary: the R_SPARC_* relocation types and
// their descriptor table, the one description and writer of each field and the
// pure value of each computation, the lookups the target vectors and back-end
// records reach them through, the instruction patchers of the generic path,
// the SPARC per-file and per-section records, and the machine and header hooks.
#pragma once
#include <array>
#include <cstdint>

#include "quib/core/byteorder.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/target.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_link_context;
struct open_hashtab;
struct object_pool;

// ---- relocation types ----
enum : uint32_t {
  R_SPARC_NONE = 0,
  R_SPARC_8 = 1,
  R_SPARC_16 = 2,
  R_SPARC_32 = 3,
  R_SPARC_DISP8 = 4,
  R_SPARC_DISP16 = 5,
  R_SPARC_DISP32 = 6,
  R_SPARC_WDISP30 = 7,
  R_SPARC_WDISP22 = 8,
  R_SPARC_HI22 = 9,
  R_SPARC_22 = 10,
  R_SPARC_13 = 11,
  R_SPARC_LO10 = 12,
  R_SPARC_GOT10 = 13,
  R_SPARC_GOT13 = 14,
  R_SPARC_GOT22 = 15,
  R_SPARC_PC10 = 16,
  R_SPARC_PC22 = 17,
  R_SPARC_WPLT30 = 18,
  R_SPARC_COPY = 19,
  R_SPARC_GLOB_DAT = 20,
  R_SPARC_JMP_SLOT = 21,
  R_SPARC_RELATIVE = 22,
  R_SPARC_UA32 = 23,
  R_SPARC_PLT32 = 24,
  R_SPARC_HIPLT22 = 25,
  R_SPARC_LOPLT10 = 26,
  R_SPARC_PCPLT32 = 27,
  R_SPARC_PCPLT22 = 28,
  R_SPARC_PCPLT10 = 29,
  R_SPARC_10 = 30,
  R_SPARC_11 = 31,
  R_SPARC_64 = 32,
  R_SPARC_OLO10 = 33,
  R_SPARC_HH22 = 34,
  R_SPARC_HM10 = 35,
  R_SPARC_LM22 = 36,
  R_SPARC_PC_HH22 = 37,
  R_SPARC_PC_HM10 = 38,
  R_SPARC_PC_LM22 = 39,
  R_SPARC_WDISP16 = 40,
  R_SPARC_WDISP19 = 41,
  R_SPARC_UNUSED_42 = 42,
  R_SPARC_7 = 43,
  R_SPARC_5 = 44,
  R_SPARC_6 = 45,
  R_SPARC_DISP64 = 46,
  R_SPARC_PLT64 = 47,
  R_SPARC_HIX22 = 48,
  R_SPARC_LOX10 = 49,
  R_SPARC_H44 = 50,
  R_SPARC_M44 = 51,
  R_SPARC_L44 = 52,
  R_SPARC_REGISTER = 53,
  R_SPARC_UA64 = 54,
  R_SPARC_UA16 = 55,
  R_SPARC_TLS_GD_HI22 = 56,
  R_SPARC_TLS_GD_LO10 = 57,
  R_SPARC_TLS_GD_ADD = 58,
  R_SPARC_TLS_GD_CALL = 59,
  R_SPARC_TLS_LDM_HI22 = 60,
  R_SPARC_TLS_LDM_LO10 = 61,
  R_SPARC_TLS_LDM_ADD = 62,
  R_SPARC_TLS_LDM_CALL = 63,
  R_SPARC_TLS_LDO_HIX22 = 64,
  R_SPARC_TLS_LDO_LOX10 = 65,
  R_SPARC_TLS_LDO_ADD = 66,
  R_SPARC_TLS_IE_HI22 = 67,
  R_SPARC_TLS_IE_LO10 = 68,
  R_SPARC_TLS_IE_LD = 69,
  R_SPARC_TLS_IE_LDX = 70,
  R_SPARC_TLS_IE_ADD = 71,
  R_SPARC_TLS_LE_HIX22 = 72,
  R_SPARC_TLS_LE_LOX10 = 73,
  R_SPARC_TLS_DTPMOD32 = 74,
  R_SPARC_TLS_DTPMOD64 = 75,
  R_SPARC_TLS_DTPOFF32 = 76,
  R_SPARC_TLS_DTPOFF64 = 77,
  R_SPARC_TLS_TPOFF32 = 78,
  R_SPARC_TLS_TPOFF64 = 79,
  R_SPARC_GOTDATA_HIX22 = 80,
  R_SPARC_GOTDATA_LOX10 = 81,
  R_SPARC_GOTDATA_OP_HIX22 = 82,
  R_SPARC_GOTDATA_OP_LOX10 = 83,
  R_SPARC_GOTDATA_OP = 84,
  R_SPARC_H34 = 85,
  R_SPARC_SIZE32 = 86,
  R_SPARC_SIZE64 = 87,
  R_SPARC_WDISP10 = 88,
  R_SPARC_JMP_IREL = 248,
  R_SPARC_IRELATIVE = 249,
  R_SPARC_GNU_VTINHERIT = 250,
  R_SPARC_GNU_VTENTRY = 251,
  R_SPARC_REV32 = 252,
};

// The descriptors of types 0 to 88, element t describing type t, and those of
// types 248 to 252 kept apart; no other type exists.
constexpr uint32_t SPARC_HOWTO_COUNT = 89;
constexpr uint32_t SPARC_HOWTO_HIGH_FIRST = R_SPARC_JMP_IREL;
constexpr uint32_t SPARC_HOWTO_HIGH_COUNT = 5;
extern const std::array<reloc_howto, SPARC_HOWTO_COUNT> sparc_howto_table;
extern const std::array<reloc_howto, SPARC_HOWTO_HIGH_COUNT> sparc_howto_table_high;

// What a relocation computes: the scan and the final link both switch on it.
// The kinds whose value starts from S come first, so that the value's choice
// for them is one comparison (sparc_value).
enum class sparc_calc : uint8_t {
  none,            // the symbol's value as it is, never copied for the dynamic linker
  absolute,        // S + A, copied when the dynamic linker must see it
  pc_relative,     // S + A - P, likewise
  pc_address,      // S + A - P of a sethi/or pair; the GOT's own address is final
  plt_call,        // a call: the PLT entry when there is one, else S + A - P
  plt_data,        // a word: the PLT entry's address when there is one, else S + A
  got_data_load,   // the load of a slot, turned into an add when in reach
  tls_gd_add,      // the add of a general-dynamic sequence
  tls_gd_call,     // the call of a general-dynamic sequence
  tls_ldm_add,     // the add of a local-dynamic sequence
  tls_ldm_call,    // the call of a local-dynamic sequence
  tls_ldo_add,     // the add of a local-dynamic offset (tls_ldo)
  tls_ie_load,     // the load of an initial-exec GOT word (tls_ie)
  tls_ie_add,      // the add of the loaded offset
  vtable_inherit,  // a record for section garbage collection
  vtable_entry,
  // The value of each kind below has a base of its own.
  got_offset,   // the GOT-relative offset of the symbol's GOT slot
  got_data,     // S + A - GOT
  got_data_op,  // S + A - GOT when in reach of the GOT, else the slot's offset
  tls_gd,       // general dynamic: the GOT pair of module and offset
  tls_ldm,      // local dynamic: the module's GOT pair
  tls_ldo,      // the offset within the module's block
  tls_ie,       // initial exec: the GOT word of the thread-pointer offset
  tls_le,       // local exec: the thread-pointer offset itself
  tls_dtpoff,   // the offset within the module's block, as data
};

// Which field a relocation writes.  The plain fields (insert none) are written
// from the descriptor's size, shift and mask; the SPARC instruction fields by
// their insert routine.
enum class sparc_field : uint8_t {
  none,
  data8,
  data16,
  data32,
  data64,
  disp30,  // call
  disp22,  // Bicc
  disp19,  // BPcc
  disp16,  // BPr: split in two
  disp10,  // CBcond: split in two
  imm22,   // sethi
  simm13,
  simm11,
  low12,  // the low 12 bits of a simm13
  low10,  // the low 10 bits of a simm13
  imm7,
  imm6,
  imm5,
  hi22,            // sethi of the value's bits 10-31
  hix22,           // sethi of the complemented value
  lox10,           // a negative simm13 holding the value's low 10 bits
  hix22_signed,    // hi22 of a value that is not negative, hix22 of one that is
  lox10_signed,    // the low 10 bits in a simm13, negative when the value is
  simm13_low10,    // the low 10 bits in a simm13 whose other bits are cleared
  rev32,           // the word read big-endian plus the value, stored little-endian
  insn,            // one instruction that the relocation rewrites
  call_and_delay,  // a call and its delay slot that the relocation may rewrite
};

struct sparc_reloc_kind {
  sparc_calc calc;
  sparc_field field;
  // Of the row's field, from its one description (sparc_field_info) and the
  // row's descriptor, so that relocating asks neither again: the bytes of
  // contents the field reads or writes (sparc_field_extent), and whether the
  // descriptor writes it as one word (sparc_writes_descriptor_word).
  uint8_t extent;
  bool descriptor_word;
};

// The kinds of the types, in the descriptors' order.
extern const std::array<sparc_reloc_kind, SPARC_HOWTO_COUNT> sparc_kind_table;
extern const std::array<sparc_reloc_kind, SPARC_HOWTO_HIGH_COUNT> sparc_kind_table_high;

// The descriptor and the kind of a type that exists (0 to 88, 248 to 252);
// inline, as relocating asks for them at every relocation.
inline const reloc_howto* sparc_howto_of(uint32_t type) {
  if (type < SPARC_HOWTO_COUNT) return &sparc_howto_table[type];
  if (type - SPARC_HOWTO_HIGH_FIRST < SPARC_HOWTO_HIGH_COUNT)
    return &sparc_howto_table_high[type - SPARC_HOWTO_HIGH_FIRST];
  return nullptr;
}
inline const sparc_reloc_kind& sparc_kind_of(uint32_t type) {
  static constexpr sparc_reloc_kind nothing{sparc_calc::none, sparc_field::none, 0, false};
  if (type < SPARC_HOWTO_COUNT) return sparc_kind_table[type];
  if (type - SPARC_HOWTO_HIGH_FIRST < SPARC_HOWTO_HIGH_COUNT)
    return sparc_kind_table_high[type - SPARC_HOWTO_HIGH_FIRST];
  return nothing;
}

// ---- fields ----
// How a field is written: by its descriptor's size, shift and mask; by an
// insert routine into one instruction; as rev32's byte-swapped word; or not
// at all (the TLS steps rewrite those instructions themselves).
enum class sparc_writer : uint8_t { descriptor, insert, rev32, rewritten };
// The one description of a field: its writer, and the bytes it touches when
// that differs from its descriptor's size (the HIX22 and LOX10 rows say 8 for
// one instruction; the TLS sequences rewrite instructions their descriptors
// give no field).  The writer, the generic path and the extent check read it.
struct sparc_field_info {
  sparc_writer writer;
  uint8_t extent;  // 0: the descriptor's size
};
constexpr sparc_field_info sparc_field_info_row(sparc_field field) {
  switch (field) {
    case sparc_field::disp16:
    case sparc_field::disp10:
    case sparc_field::hi22:
    case sparc_field::hix22_signed:
    case sparc_field::lox10_signed:
    case sparc_field::simm13_low10:
      return {sparc_writer::insert, 0};
    case sparc_field::hix22:
    case sparc_field::lox10:
      return {sparc_writer::insert, 4};
    case sparc_field::rev32:
      return {sparc_writer::rev32, 0};
    case sparc_field::insn:
      return {sparc_writer::rewritten, 4};
    case sparc_field::call_and_delay:
      return {sparc_writer::rewritten, 8};
    default:
      return {sparc_writer::descriptor, 0};
  }
}
// The descriptions as a table, read for every relocation.
constexpr size_t SPARC_FIELD_COUNT = static_cast<size_t>(sparc_field::call_and_delay) + 1;
inline constexpr std::array<sparc_field_info, SPARC_FIELD_COUNT> sparc_field_infos = [] {
  std::array<sparc_field_info, SPARC_FIELD_COUNT> table{};
  for (size_t f = 0; f < SPARC_FIELD_COUNT; f++) table[f] = sparc_field_info_row(static_cast<sparc_field>(f));
  return table;
}();
constexpr sparc_field_info sparc_field_info_of(sparc_field field) {
  return sparc_field_infos[static_cast<size_t>(field)];
}
// The bytes of contents a relocation of this row reads or writes.
constexpr uint64_t sparc_field_extent(const reloc_howto* howto, sparc_field field) {
  uint8_t extent = sparc_field_info_of(field).extent;
  return extent ? extent : howto->field_bytes;
}

// The instruction fields, one routine each, on a bare word and value.
constexpr uint32_t sparc_insert_hi22(uint32_t insn, uint64_t x) {
  return (insn & ~0x3fffffu) | (static_cast<uint32_t>(x >> 10) & 0x3fffff);
}
// The sethi of a sethi/xor pair takes the complemented upper bits.
constexpr uint32_t sparc_insert_hix22(uint32_t insn, uint64_t x) {
  return (insn & ~0x3fffffu) | (static_cast<uint32_t>(~x >> 10) & 0x3fffff);
}
// The xor's simm13 is negative: bits 10-12 set, the value's low 10 bits below.
constexpr uint32_t sparc_insert_lox10(uint32_t insn, uint64_t x) {
  return (insn & ~0x1fffu) | (static_cast<uint32_t>(x) & 0x3ff) | 0x1c00;
}
constexpr uint32_t sparc_insert_simm13_low10(uint32_t insn, uint64_t x) {
  return (insn & ~0x1fffu) | (static_cast<uint32_t>(x) & 0x3ff);
}
// BPr: d16hi in bits 20-21, d16lo in bits 0-13.
constexpr uint32_t sparc_insert_wdisp16(uint32_t insn, uint64_t x) {
  uint32_t words = static_cast<uint32_t>(x >> 2);
  return (insn & ~0x303fffu) | (words & 0x3fff) | ((words >> 14) & 3) << 20;
}
// CBcond: d10hi in bits 19-20, d10lo in bits 5-12.
constexpr uint32_t sparc_insert_wdisp10(uint32_t insn, uint64_t x) {
  uint32_t words = static_cast<uint32_t>(x >> 2);
  return (insn & ~0x181fe0u) | (words & 0xff) << 5 | ((words >> 8) & 3) << 19;
}
// The instruction with x inserted into one of its instruction fields; any
// other field leaves it as it is.
constexpr uint32_t sparc_insert_field(sparc_field field, uint32_t insn, uint64_t x) {
  switch (field) {
    case sparc_field::disp16:
      return sparc_insert_wdisp16(insn, x);
    case sparc_field::disp10:
      return sparc_insert_wdisp10(insn, x);
    case sparc_field::hi22:
      return sparc_insert_hi22(insn, x);
    case sparc_field::hix22:
      return sparc_insert_hix22(insn, x);
    case sparc_field::lox10:
      return sparc_insert_lox10(insn, x);
    case sparc_field::hix22_signed:
      return static_cast<int64_t>(x) < 0 ? sparc_insert_hix22(insn, x) : sparc_insert_hi22(insn, x);
    case sparc_field::lox10_signed:
      return static_cast<int64_t>(x) < 0 ? sparc_insert_lox10(insn, x) : sparc_insert_simm13_low10(insn, x);
    case sparc_field::simm13_low10:
      return sparc_insert_simm13_low10(insn, x);
    default:
      return insn;
  }
}

// When a written field overflows.  row: the row's descriptor checks the
// value.  complemented_sethi: the generic relocation path's rule, which sees
// the value before any sign is known: a sethi that always takes the
// complemented value (hix22) needs a value whose upper word is all ones, and
// every other field is checked as its row says.
enum class sparc_overflow : uint8_t { row, complemented_sethi };

// Whether the row's field is written by its descriptor as one 32-bit word:
// the writer's inline path.
constexpr bool sparc_writes_descriptor_word(const reloc_howto* howto, sparc_field field) {
  return sparc_field_info_of(field).writer == sparc_writer::descriptor && howto->field_bytes == 4;
}
quib_reloc_status sparc_write_field_out_of_line(quib* file, const reloc_howto* howto, sparc_field field, uint8_t* place,
                                                uint64_t x, sparc_overflow rule);
// How a file's words are read and checked: its data order (an unknown one is
// big-endian) and its address bits.  A pass over many relocations of one
// file takes it once.
struct sparc_word_form {
  uint32_t address_bits;
  bool little;
};
inline sparc_word_form sparc_word_form_of(const quib* file) {
  return {static_cast<uint32_t>(file->arch->bits_per_address), file->target->data_order == QUIB_ENDIAN_LITTLE};
}
// The inline path: one word by its descriptor.
[[gnu::always_inline]] inline quib_reloc_status sparc_write_descriptor_word(sparc_word_form form,
                                                                            const reloc_howto* howto, uint8_t* place,
                                                                            uint64_t x) {
  uint64_t word = form.little ? quib_get_le32(place) : quib_get_be32(place);
  quib_reloc_status status = quib_relocate_field_bits(howto, form.address_bits, x, &word);
  if (form.little)
    quib_put_le32(word, place);
  else
    quib_put_be32(word, place);
  return status;
}
// Writes x (the relocation's value, sparc_value) into the row's field at
// place; the status is the rule's overflow check on x.  Always inline, as
// most relocations of a section write one word by their descriptor; every
// other field goes out of line.
[[gnu::always_inline]] inline quib_reloc_status sparc_write_field(quib* file, const reloc_howto* howto,
                                                                  sparc_field field, uint8_t* place, uint64_t x,
                                                                  sparc_overflow rule) {
  if (!sparc_writes_descriptor_word(howto, field))
    return sparc_write_field_out_of_line(file, howto, field, place, x, rule);
  return sparc_write_descriptor_word(sparc_word_form_of(file), howto, place, x);
}
// The same for a relocation whose kind is at hand, which says already how its
// field is written, in a pass that took the file's word form.
[[gnu::always_inline]] inline quib_reloc_status sparc_write_field(quib* file, sparc_word_form form,
                                                                  const reloc_howto* howto,
                                                                  const sparc_reloc_kind& kind, uint8_t* place,
                                                                  uint64_t x, sparc_overflow rule) {
  if (!kind.descriptor_word) return sparc_write_field_out_of_line(file, howto, kind.field, place, x, rule);
  return sparc_write_descriptor_word(form, howto, place, x);
}

// ---- values ----
// The operands of a relocation's value.  Relocating keeps one record for a
// section: the bases (GOT, thread pointer, TLS segment) are set once, and
// each relocation's own operands are written where its steps settle them.
struct sparc_operands {
  uint64_t s;    // the symbol's address, or its PLT entry's when the relocation goes through the PLT
  uint64_t a;    // the addend
  uint64_t p;    // the place's address
  uint64_t g;    // the GOT slot's offset from the GOT symbol (GOT and TLS GOT kinds)
  uint64_t got;  // the address of "_GLOBAL_OFFSET_TABLE_", 0 without one
  uint64_t tp;   // the thread pointer: the end of the static TLS block
  uint64_t dtp;  // the start of the TLS segment, 0 without one
  bool tls;      // the link has a TLS segment; without one, local-exec offsets are 0
};
// What the relocation computes, once the steps before it have settled its
// type: a pure function of the computation kind and the operands, less P
// for a pc-relative row.
constexpr uint64_t sparc_value(sparc_calc calc, bool pc_rel, const sparc_operands& o) {
  uint64_t base = o.s;
  if (calc >= sparc_calc::got_offset) {
    switch (calc) {
      case sparc_calc::got_offset:
      case sparc_calc::got_data_op:  // out of the GOT's reach: through the slot
      case sparc_calc::tls_gd:
      case sparc_calc::tls_ldm:
      case sparc_calc::tls_ie:
        base = o.g;
        break;
      case sparc_calc::got_data:
        base = o.s - o.got;
        break;
      case sparc_calc::tls_le:
        base = o.tls ? o.s - o.tp : 0;
        break;
      case sparc_calc::tls_ldo:
      case sparc_calc::tls_dtpoff:
        base = o.s - o.dtp;
        break;
      default:
        break;
    }
  }
  return base + o.a - (pc_rel ? o.p : 0);
}

// ---- dynamic forms ----
// The types the dynamic linker of 32-bit SPARC applies to a copied
// relocation: data of 8, 16 and 32 bits, the pc-relative displacements and
// the instruction fields of 32-bit code.  A relocation of any other type
// (the 64-bit, the medium and large code models', the TLS local-exec ones)
// cannot be left to it.
constexpr uint64_t sparc_dynamic_form_mask = [] {
  uint64_t mask = 0;
  for (uint32_t type : {R_SPARC_8,       R_SPARC_16,      R_SPARC_32,   R_SPARC_DISP8, R_SPARC_DISP16, R_SPARC_DISP32,
                        R_SPARC_WDISP30, R_SPARC_WDISP22, R_SPARC_HI22, R_SPARC_22,    R_SPARC_13,     R_SPARC_LO10,
                        R_SPARC_PC10,    R_SPARC_PC22,    R_SPARC_UA32, R_SPARC_10,    R_SPARC_11,     R_SPARC_WDISP16,
                        R_SPARC_WDISP19, R_SPARC_7,       R_SPARC_5,    R_SPARC_6,     R_SPARC_UA16})
    mask |= uint64_t{1} << type;
  return mask;
}();
constexpr bool sparc_has_dynamic_form(uint32_t type) { return type < 64 && (sparc_dynamic_form_mask >> type & 1); }

// ---- lookups ----
// A library relocation code's descriptor; a refused code reports and sets QUIB_ERR_BAD_VALUE.
const reloc_howto* sparc_lookup_howto_code(quib* file, uint32_t code);
// A descriptor by name, ignoring ASCII case; null without a message.
const reloc_howto* sparc_lookup_howto_name(quib* file, const char* name);
// A descriptor by ELF type; an unknown type reports and sets QUIB_ERR_BAD_VALUE.
const reloc_howto* sparc_lookup_howto_type(quib* file, uint32_t type);
// The descriptor of a relocation read from a file (the back-end records' rela_to_howto).
bool sparc_set_rela_howto(quib* file, quib_reloc* reloc, elf_irela* rela);
// A relocation of a type the link does not apply: reported with its place; false.
bool sparc_unsupported_reloc_at(quib* file, const quib_section* section, uint64_t offset, uint32_t type);

// ---- special functions of the generic relocation path ----
quib_reloc_status sparc_reloc_unsupported(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                          quib_section* input_section, quib* output, char** error_message);
// The instruction patcher of every row whose field has an insert routine
// (WDISP16, WDISP10, the HIX22 and LOX10 families): the row's own field,
// written as the final link writes it.
quib_reloc_status sparc_apply_insn_field(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                         quib_section* input_section, quib* output, char** error_message);

// ---- per-file and per-section records ----
enum : uint8_t {
  SPARC_TLS_UNKNOWN = 0,
  SPARC_TLS_NORMAL = 1,  // a plain GOT entry
  SPARC_TLS_GD = 2,      // general dynamic: two GOT words
  SPARC_TLS_IE = 3,      // initial exec: one GOT word
};

struct sparc_file_data : elf_file_data {
  uint8_t* local_tls_kinds;     // one per local symbol, allocated behind the local GOT counts
  uint8_t* local_got_refs;      // one per local symbol behind those: SPARC_REF_GOT_LOAD, SPARC_REF_GOTDATA_OP
  uint8_t* local_got_kinds;     // one per local symbol behind those: its slot's sparc_got_kind, once sized
  uint8_t has_tls_gd;           // the relocations hold TLS_GD_LO10, TLS_GD_ADD or TLS_GD_CALL
  uint8_t has_local_dynrelocs;  // a section's local_dynamic_relocs list is not empty
  // An output's: the byte order of the inputs merged into it so far.
  uint8_t merged_byte_order;  // SPARC_MERGED_NONE, _BIG or _LITTLE
};
enum : uint8_t { SPARC_MERGED_NONE = 0, SPARC_MERGED_BIG = 1, SPARC_MERGED_LITTLE = 2 };

struct sparc_section_data : elf_section_info {
  uint32_t relax_calls;
};

inline sparc_file_data* sparc_data(const quib* file) { return static_cast<sparc_file_data*>(elf_data(file)); }
inline sparc_section_data* sparc_section_info(const quib_section* section) {
  return static_cast<sparc_section_data*>(elf_section_data(section));
}

// The vectors' set_format_object and new_section.
bool sparc_alloc_file_data(quib* file);
bool sparc_init_section_data(quib* file, quib_section* section);

// ---- machines and headers ----
// e_flags bits of SPARC files.
enum : uint32_t {
  EF_SPARC_32PLUS = 0x100,
  EF_SPARC_SUN_US1 = 0x200,
  EF_SPARC_HAL_R1 = 0x400,
  EF_SPARC_SUN_US3 = 0x800,
  EF_SPARC_32PLUS_MASK = 0xffff00,
  EF_SPARC_LEDATA = 0x800000,
};
// The "gnu" vendor's object attributes that hold the two hardware-capability words.
enum : uint32_t {
  SPARC_ATTR_GNU_HWCAPS = 4,
  SPARC_ATTR_GNU_HWCAPS2 = 8,
};

// The machine number a header and the hardware-capability words give, 0 when
// the file is not one of this vector's.
uint32_t sparc_machine_of_header(uint32_t e_machine, uint32_t e_flags, uint32_t hwcaps, uint32_t hwcaps2);
// Whether a SPARC machine number is one of the 64-bit (v9) machines.
bool sparc_machine_is_64bit(uint32_t machine);

bool sparc_recognise_machine(quib* file);
bool sparc_merge_input_flags(quib* input, quib_link_context* link);
// Object attributes: the first input's are copied, later ones add their
// hardware capabilities; Tag_compatibility must agree.
bool sparc_merge_attributes(quib* input, quib_link_context* link);
void sparc_set_header_machine(quib* output);
// The final-write hook: the machine and flags of the header, then the generic checks.
bool sparc_finish_output_header(quib* output);
// The Solaris flavour leaves sh_link and sh_info of every section to the generic copy.
bool sparc_sol2_copy_section_link_fields(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr);
// The core-file hook for process-information notes of 260 or 336 bytes: program name and argument text.
bool sparc_read_core_psinfo(quib* file, elf_note* note);

// ---- the SPARC link hash table ----
// Reference flags of a SPARC link-table entry.
enum : uint8_t {
  SPARC_REF_GOT_OR_PLT = 1,    // a GOT, TLS GOT, TLS call or PLT-call relocation names it
  SPARC_REF_OLD_GOT = 2,       // an R_SPARC_GOT10, GOT13 or GOT22 relocation names it
  SPARC_REF_CODE_NON_GOT = 4,  // a plain data or pc-relative relocation in code names it
  SPARC_REF_GOT_LOAD = 8,      // an old GOT relocation loads its plain GOT slot
  SPARC_REF_GOTDATA_OP = 16,   // a GOTDATA_OP sethi or xor names it: the slot is loaded out of the GOT's reach
};

// ---- what a symbol needs, decided once ----
// What a GOT slot holds, as the sizing decides it once every symbol's
// binding is final; the GOT writer turns it into words and records.
enum class sparc_got_kind : uint8_t {
  none,           // no slot
  link,           // the link writes the value, when a relocation loads the slot
  link_relative,  // an R_SPARC_RELATIVE record gives the value, when a relocation loads the slot
  relative,       // an R_SPARC_RELATIVE record gives the symbol's address
  irelative,      // an R_SPARC_IRELATIVE record calls the resolver at the symbol's address
  glob_dat,       // an R_SPARC_GLOB_DAT record against the symbol (its dynamic index, else 0)
  plt_entry,      // the link writes the address of the symbol's PLT entry
  untouched,      // nothing is written: the slot is the dynamic linker's or never read
  tls_gd,         // the module and offset pair of general dynamic TLS
  tls_ie,         // the thread-pointer offset of initial exec TLS
};

// What a PLT entry comes with in the PLT's relocation section, as the sizing
// decides it once the symbol's binding is final; the PLT writer turns it
// into the entry and its record.
enum class sparc_plt_kind : uint8_t {
  none,      // no entry
  bare,      // the entry alone: an undefined weak symbol that resolves to zero has no record
  jmp_slot,  // an R_SPARC_JMP_SLOT record against the symbol's dynamic index (VxWorks: always)
  jmp_irel,  // an R_SPARC_JMP_IREL record with the symbol's address: an IFUNC symbol bound
             // here, or one without a .dynsym entry
};

// What one global symbol (or local IFUNC symbol) needs of the PLT, the GOT
// and the dynamic relocations, decided once by the sizing, which counts it;
// the PLT and GOT writers, relocating and the symbol's record read it and
// decide nothing of their own.
struct sparc_needs {
  uint16_t plt : 2;           // sparc_plt_kind of its entry
  uint16_t plt_in_iplt : 1;   // the entry is in .iplt (a link without .plt), its record in .rela.iplt
  uint16_t got : 4;           // sparc_got_kind of its slot
  uint16_t got_records : 2;   // the room its slot has in the GOT's relocation section
  uint16_t got_resolved : 1;  // the dynamic linker fills the slot: a relocation through it is resolved
  // Whether a relocation of an allocated section against it is copied for the
  // dynamic linker, pc-relative or not, and whether the copy goes against the
  // symbol's dynamic index (else against its section, or as a relative record).
  uint16_t copy_absolute : 1;
  uint16_t copy_pc_relative : 1;
  uint16_t copy_names_absolute : 1;
  uint16_t copy_names_pc_relative : 1;
  // An IFUNC symbol defined here: whether a word pointing at it is copied,
  // and whether against its dynamic index (else as R_SPARC_IRELATIVE).
  uint16_t ifunc_copy : 1;
  uint16_t ifunc_copy_names : 1;
};

// The room a local symbol's slot of that kind takes in the GOT's relocation
// section: every kind but one the link fills has one record.
constexpr uint32_t sparc_local_got_records(sparc_got_kind kind) {
  return kind == sparc_got_kind::none || kind == sparc_got_kind::link ? 0 : 1;
}

// The bytes lie in what would be the ELF entry's tail padding: every global
// symbol of a link has an entry, and its bytes are memory the link touches.
struct sparc_link_sym : elf_link_sym {
  uint8_t tls_kind;   // SPARC_TLS_*
  uint8_t ref_flags;  // SPARC_REF_*
  sparc_needs needs;  // zero until the sizing decides it
};
static_assert(sizeof(sparc_link_sym) == sizeof(elf_link_sym));

struct sparc_link_table : elf_link_table {
  // The holder's .interp once sizing starts; null before, and in a link
  // without an interpreter (the undefined weak symbols' rule reads it).
  quib_section* interp;
  // The LDM relocation count while relocations are scanned; after sizing the
  // offset of the two-word GOT pair (-1 none).
  elf_got_plt tls_ldm_got;
  open_hashtab* local_ifuncs;  // local STT_GNU_IFUNC entries by (file id, symbol index)
  object_pool* local_ifunc_pool;
  quib_section* rela_plt_unloaded;  // VxWorks
  void (*store_word)(quib* output, uint64_t value, uint8_t* place);
  uint64_t (*make_r_info)(const elf_irela* reloc, uint64_t symbol, uint32_t type);
  uint64_t (*get_r_symndx)(uint64_t r_info);
  uint32_t (*write_plt_entry)(quib* output, quib_section* plt, uint64_t entry_offset, uint64_t plt_size,
                              uint64_t* reloc_offset);
  uint32_t word_align_power;
  uint32_t plt_header_size;
  uint32_t plt_entry_size;
  uint32_t bytes_per_word;
  uint32_t bytes_per_rela;
  uint32_t dtpoff_type;
  uint32_t dtpmod_type;
  uint32_t tpoff_type;
};

// The link's SPARC table. A table of another kind is an internal fault: an
// assertion at the caller's line, QUIB_ERR_INVALID_OPERATION and null, so a
// caller that cannot go on without the table fails with `return false`.
sparc_link_table* sparc_table_of(quib_link_context* link, const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE());

void sparc_store_word32(quib* output, uint64_t value, uint8_t* place);
uint64_t sparc_make_r_info32(const elf_irela* reloc, uint64_t symbol, uint32_t type);
uint64_t sparc_get_r_symndx32(uint64_t r_info);

quib_link_table* sparc_new_link_table(quib* output);
void sparc_free_link_table(quib* output);
quib_hash_entry* sparc_new_link_sym(quib_hash_entry* entry, quib_hash_table* table, const char* name);
sparc_link_sym* sparc_find_local_ifunc(sparc_link_table* table, quib* file, uint64_t r_info, bool create);

// ---- relocation scan and symbol hooks ----
// The type a relocation takes after the TLS model transition; inline, as the
// scan and relocating ask it for every relocation.
inline uint32_t sparc_choose_tls_reloc(quib_link_context* link, quib* file, uint32_t type, bool is_local) {
  bool executable = quib_link_executable(link);
  if (type == R_SPARC_TLS_GD_HI22) {
    // Older assemblers wrote the byte-reversed 32-bit relocation under this number.
    if (!sparc_data(file)->has_tls_gd) return R_SPARC_REV32;
    if (!executable) return type;
    return is_local ? R_SPARC_TLS_LE_HIX22 : R_SPARC_TLS_IE_HI22;
  }
  if (!executable) return type;
  switch (type) {
    case R_SPARC_TLS_IE_HI22:
      return is_local ? R_SPARC_TLS_LE_HIX22 : R_SPARC_TLS_IE_HI22;
    case R_SPARC_TLS_GD_LO10:
    case R_SPARC_TLS_IE_LO10:
      return is_local ? R_SPARC_TLS_LE_LOX10 : R_SPARC_TLS_IE_LO10;
    case R_SPARC_TLS_LDM_HI22:
      return R_SPARC_TLS_LE_HIX22;
    case R_SPARC_TLS_LDM_LO10:
      return R_SPARC_TLS_LE_LOX10;
    default:
      return type;
  }
}
bool sparc_scan_relocs(quib* file, quib_link_context* link, quib_section* section, const elf_irela* relocs);
void sparc_merge_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect);
quib_section* sparc_mark_gc_section(quib_section* section, quib_link_context* link, elf_irela* reloc,
                                    elf_link_sym* entry, elf_isym* symbol);

// The entry an indirect or warning entry stands for; inline, as relocating
// asks it for every relocation against a global.
inline sparc_link_sym* sparc_followed(elf_link_sym* entry) {
  quib_link_sym* e = entry;
  while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING)) e = e->link_target;
  return static_cast<sparc_link_sym*>(static_cast<elf_link_sym*>(e));
}
// Whether a dynamic symbol binds inside the output that defines it (-Bsymbolic,
// start/stop symbols, a dynamic list that leaves it out).
bool sparc_binds_locally(const quib_link_context* link, const sparc_link_sym* entry);

// Whether an undefined weak symbol resolves to zero in this output.
bool sparc_undefweak_resolves_to_zero(quib_link_context* link, const sparc_link_sym* entry);
// Whether an undefined weak symbol stays out of the dynamic linker's sight
// (not of default visibility, or resolved to zero).
bool sparc_undefweak_stays_local(quib_link_context* link, const sparc_link_sym* entry);

// ---- relocating a section ----
bool _quib_sparc_elf_relocate_section(quib* output, quib_link_context* link, quib* input, quib_section* section,
                                      uint8_t* contents, elf_irela* relocs, elf_isym* local_symbols,
                                      quib_section** local_sections);
bool sparc_prepare_relax(quib* file, quib_section* section, quib_link_context* link, bool* again);
bool sparc_gotdata_offset_fits(quib_link_context* link, elf_link_sym* entry, uint64_t address);
// The thread pointer's address: the end of the static TLS block (0 without a
// TLS segment), and an address's offset from it (0 without a TLS segment).
uint64_t sparc_thread_pointer(sparc_link_table* table, quib* output);
// The thread pointer after a TLS segment of that first section and size, its
// size rounded up to the static TLS block's alignment.
uint64_t sparc_thread_pointer_at(const quib_section* first, uint64_t size, uint64_t align);
inline uint64_t sparc_static_tls_align(const elf_backend_hooks* bed) {
  return bed && bed->static_tls_align ? bed->static_tls_align : 1;
}
uint64_t sparc_tp_offset(sparc_link_table* table, quib* output, uint64_t address);

// ---- instructions the link writes ----
constexpr uint32_t SPARC_INSN_NOP = 0x01000000;

// ---- dynamic relocations and PLT entries ----
// The 32-bit PLT: a header of four reserved entries, then one entry a symbol.
constexpr uint64_t SPARC_PLT_ENTRY_SIZE32 = 12;
constexpr uint64_t SPARC_PLT_RESERVED_ENTRIES32 = 4;
constexpr uint64_t SPARC_PLT_HEADER_SIZE32 = SPARC_PLT_ENTRY_SIZE32 * SPARC_PLT_RESERVED_ENTRIES32;

// Appends the record when the section, as sized, holds one more; false,
// adding nothing, otherwise (a damaged input asked for more than was counted).
bool sparc_append_rela(quib* output, quib_section* section, const elf_irela* record);
// The record a relocation of an input section copies for the dynamic linker,
// appended in the room the sizing reserved for that section; false, adding
// nothing, when it reserved none or no more (a damaged input).
bool sparc_copy_dynamic_reloc(quib* output, quib_section* section, const elf_irela* record);
// Writes the PLT entry at entry_offset; answers its index in the PLT
// relocation section and sets *reloc_offset to the entry's offset.
uint32_t sparc_write_plt_entry32(quib* output, quib_section* plt, uint64_t entry_offset, uint64_t plt_size,
                                 uint64_t* reloc_offset);
// The address a PLT entry gives its synthetic symbol: the entry itself.
uint64_t sparc_plt_entry_address(uint64_t index, quib_section* plt, const quib_reloc* reloc);
// The sorting class of a dynamic relocation.
uint32_t elf32_sparc_reloc_type_class(quib_link_context* link, quib_section* section, const elf_irela* reloc);

// ---- deciding what each symbol needs from the PLT, the GOT and the dynamic relocations ----
// The PLT's layout the PLT family sizes from: the header, the entries, the trailing nop.
void sparc_set_plt_layout(sparc_link_table* htab, bool vxworks);
bool _quib_sparc_elf_create_dynamic_sections(quib* holder, quib_link_context* link);
bool sparc_adjust_dynsym(quib_link_context* link, elf_link_sym* entry);
bool sparc_fix_undefweak_dynsym(quib_link_context* link, elf_link_sym* entry);
bool sparc_keep_got_dynsym(quib* output, quib_link_context* link, quib_section* section);
bool sparc_size_dynamic(quib* output, quib_link_context* link);
// The per-symbol step of the sizing, a link-table walker (data: the link context).
bool sparc_size_symbol_dynrelocs(quib_link_sym* entry, void* link);
// What a global symbol (or local IFUNC symbol) needs, decided once its
// binding is final and its slots are taken: its sparc_needs record.
void sparc_decide_needs(quib_link_context* link, sparc_link_sym* h);
// The kind of a local symbol's GOT slot, from its TLS kind.
sparc_got_kind sparc_local_got_kind(const quib_link_context* link, uint8_t tls_kind);
bool sparc_add_dynamic_tags(quib* output, quib_link_context* link);

// ---- the GOT's slots (elfxx-sparc-got.cpp) ----
// The kinds of TLS slot: initial exec (one word), general dynamic and local dynamic (pairs).
enum sparc_tls_slot : uint8_t { SPARC_TLS_SLOT_IE, SPARC_TLS_SLOT_GD, SPARC_TLS_SLOT_LD };
// Every GOT slot the sizing gave out, with its .rela.got records, written
// from the sizing's decisions once addresses are known; false when a slot
// needs more records than the sizing gave it room for.
bool sparc_write_got_slots(quib* output, quib_link_context* link);

// ---- finishing dynamic symbols and sections ----
// The record (.symtab's, and .dynsym's, which is the same) of a symbol the
// dynamic linker sees, as its needs say: a PLT entry standing in for a
// function the output does not define leaves it undefined, and the linkage
// symbols are absolute.
bool sparc_dynamic_symbol_record(quib_link_context* link, const elf_link_sym* entry, elf_isym* symbol);
// The PLT-related .dynamic entries (and VxWorks' TLS entries).
bool sparc_finish_dynamic_tags(quib* output, quib_link_context* link, quib_section* dynamic);
// Every PLT entry the sizing gave out, with its record, as the symbol's
// needs say (the global symbols', then the local IFUNC symbols').
bool sparc_write_plt_entries(quib* output, quib_link_context* link);
// The PLT's entries, then its reserved header and its entry size.
bool sparc_finish_plt(quib* output, quib_link_context* link);
// Every GOT slot, then the first GOT word and the GOT's entry size.
bool sparc_finish_got(quib* output, quib_link_context* link);

// The VxWorks flavour's PLT: one entry with its .got.plt slot, its records for
// the loader and its jump-slot record (when it has one); the PLT header with the loader's
// records made final and their section linked to .symtab and .plt.
bool sparc_vxworks_write_plt_entry(quib* output, quib_link_context* link, sparc_link_sym* h, bool jump_record);
bool sparc_vxworks_finish_plt(quib* output, quib_link_context* link);
