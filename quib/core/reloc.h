// Relocations: the descriptor of a relocation type (reloc_howto), one
// relocation (quib_reloc), the target-independent relocation codes, and the
// generic machinery that reads and writes relocation fields, checks overflow
// and applies relocations for a final link and for relocatable output.
#pragma once
#include <cstdint>

#include "quib/core/arch.h"

struct quib;
struct quib_section;
struct quib_symbol;

enum quib_reloc_status : uint32_t {
  QUIB_RS_OK = 2,
  QUIB_RS_OVERFLOW = 3,
  QUIB_RS_OUT_OF_RANGE = 4,
  QUIB_RS_CONTINUE = 5,
  QUIB_RS_NOT_SUPPORTED = 6,
  QUIB_RS_OTHER = 7,
  QUIB_RS_UNDEFINED = 8,
  QUIB_RS_DANGEROUS = 9,
};

enum quib_overflow_check : uint32_t {
  QUIB_OVF_NONE = 0,
  QUIB_OVF_BITFIELD = 1,  // fits as a signed or as an unsigned field
  QUIB_OVF_SIGNED = 2,
  QUIB_OVF_UNSIGNED = 3,
};

struct quib_reloc;

// Runs before the generic processing; QUIB_RS_CONTINUE lets it go on.
using quib_reloc_special_fn = quib_reloc_status (*)(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                                    quib_section* input_section, quib* output, char** error_message);

struct reloc_howto {
  uint32_t type;
  uint32_t field_bytes : 4;  // 0, 1, 2, 3, 4 or 8
  uint32_t value_bits : 7;
  uint32_t right_shift : 6;
  uint32_t bit_position : 6;
  uint32_t overflow_kind : 2;
  uint32_t negated : 1;
  uint32_t pc_rel : 1;
  uint32_t addend_in_contents : 1;
  uint32_t subtract_offset : 1;
  uint32_t store_addend : 1;
  uint32_t : 2;
  uint64_t addend_mask;
  uint64_t field_mask;
  quib_reloc_special_fn special_fn;
  const char* name;
};

struct quib_reloc {
  quib_symbol** symbol_slot;
  uint64_t address;  // in target bytes within the section
  int64_t addend;
  const reloc_howto* howto;
};

// The target-independent relocation codes.  Only the codes some vector of this
// system maps are named here; every number up to QUIB_RELOC_UNUSED has a name
// in quib_reloc_code_text.
enum quib_reloc_code : uint32_t {
  QUIB_RELOC_64 = 1,
  QUIB_RELOC_32 = 2,
  QUIB_RELOC_16 = 5,
  QUIB_RELOC_8 = 7,
  QUIB_RELOC_64_PCREL = 8,
  QUIB_RELOC_32_PCREL = 9,
  QUIB_RELOC_16_PCREL = 11,
  QUIB_RELOC_8_PCREL = 13,
  QUIB_RELOC_32_PCREL_S2 = 65,
  QUIB_RELOC_16_PCREL_S2 = 66,
  QUIB_RELOC_23_PCREL_S2 = 67,
  QUIB_RELOC_HI22 = 68,
  QUIB_RELOC_LO10 = 69,
  QUIB_RELOC_GPREL16 = 70,
  QUIB_RELOC_NONE = 72,
  QUIB_RELOC_SPARC_WDISP22 = 73,
  QUIB_RELOC_SPARC22 = 74,
  QUIB_RELOC_SPARC13 = 75,
  QUIB_RELOC_SPARC_GOT10 = 76,
  QUIB_RELOC_SPARC_GOT13 = 77,
  QUIB_RELOC_SPARC_GOT22 = 78,
  QUIB_RELOC_SPARC_PC10 = 79,
  QUIB_RELOC_SPARC_PC22 = 80,
  QUIB_RELOC_SPARC_WPLT30 = 81,
  QUIB_RELOC_SPARC_COPY = 82,
  QUIB_RELOC_SPARC_GLOB_DAT = 83,
  QUIB_RELOC_SPARC_JMP_SLOT = 84,
  QUIB_RELOC_SPARC_RELATIVE = 85,
  QUIB_RELOC_SPARC_UA16 = 86,
  QUIB_RELOC_SPARC_UA32 = 87,
  QUIB_RELOC_SPARC_UA64 = 88,
  QUIB_RELOC_SPARC_GOTDATA_HIX22 = 89,
  QUIB_RELOC_SPARC_GOTDATA_LOX10 = 90,
  QUIB_RELOC_SPARC_GOTDATA_OP_HIX22 = 91,
  QUIB_RELOC_SPARC_GOTDATA_OP_LOX10 = 92,
  QUIB_RELOC_SPARC_GOTDATA_OP = 93,
  QUIB_RELOC_SPARC_JMP_IREL = 94,
  QUIB_RELOC_SPARC_IRELATIVE = 95,
  QUIB_RELOC_SPARC_BASE13 = 96,
  QUIB_RELOC_SPARC_10 = 98,
  QUIB_RELOC_SPARC_11 = 99,
  QUIB_RELOC_SPARC_OLO10 = 100,
  QUIB_RELOC_SPARC_HH22 = 101,
  QUIB_RELOC_SPARC_HM10 = 102,
  QUIB_RELOC_SPARC_LM22 = 103,
  QUIB_RELOC_SPARC_PC_HH22 = 104,
  QUIB_RELOC_SPARC_PC_HM10 = 105,
  QUIB_RELOC_SPARC_PC_LM22 = 106,
  QUIB_RELOC_SPARC_WDISP16 = 107,
  QUIB_RELOC_SPARC_WDISP19 = 108,
  QUIB_RELOC_SPARC_7 = 109,
  QUIB_RELOC_SPARC_6 = 110,
  QUIB_RELOC_SPARC_5 = 111,
  QUIB_RELOC_SPARC_PLT32 = 112,
  QUIB_RELOC_SPARC_PLT64 = 113,
  QUIB_RELOC_SPARC_HIX22 = 114,
  QUIB_RELOC_SPARC_LOX10 = 115,
  QUIB_RELOC_SPARC_H44 = 116,
  QUIB_RELOC_SPARC_M44 = 117,
  QUIB_RELOC_SPARC_L44 = 118,
  QUIB_RELOC_SPARC_REGISTER = 119,
  QUIB_RELOC_SPARC_H34 = 120,
  QUIB_RELOC_SPARC_SIZE32 = 121,
  QUIB_RELOC_SPARC_SIZE64 = 122,
  QUIB_RELOC_SPARC_WDISP10 = 123,
  QUIB_RELOC_SPARC_REV32 = 124,
  QUIB_RELOC_SPARC_TLS_GD_HI22 = 125,
  QUIB_RELOC_SPARC_TLS_GD_LO10 = 126,
  QUIB_RELOC_SPARC_TLS_GD_ADD = 127,
  QUIB_RELOC_SPARC_TLS_GD_CALL = 128,
  QUIB_RELOC_SPARC_TLS_LDM_HI22 = 129,
  QUIB_RELOC_SPARC_TLS_LDM_LO10 = 130,
  QUIB_RELOC_SPARC_TLS_LDM_ADD = 131,
  QUIB_RELOC_SPARC_TLS_LDM_CALL = 132,
  QUIB_RELOC_SPARC_TLS_LDO_HIX22 = 133,
  QUIB_RELOC_SPARC_TLS_LDO_LOX10 = 134,
  QUIB_RELOC_SPARC_TLS_LDO_ADD = 135,
  QUIB_RELOC_SPARC_TLS_IE_HI22 = 136,
  QUIB_RELOC_SPARC_TLS_IE_LO10 = 137,
  QUIB_RELOC_SPARC_TLS_IE_LD = 138,
  QUIB_RELOC_SPARC_TLS_IE_LDX = 139,
  QUIB_RELOC_SPARC_TLS_IE_ADD = 140,
  QUIB_RELOC_SPARC_TLS_LE_HIX22 = 141,
  QUIB_RELOC_SPARC_TLS_LE_LOX10 = 142,
  QUIB_RELOC_SPARC_TLS_DTPMOD32 = 143,
  QUIB_RELOC_SPARC_TLS_DTPMOD64 = 144,
  QUIB_RELOC_SPARC_TLS_DTPOFF32 = 145,
  QUIB_RELOC_SPARC_TLS_DTPOFF64 = 146,
  QUIB_RELOC_SPARC_TLS_TPOFF32 = 147,
  QUIB_RELOC_SPARC_TLS_TPOFF64 = 148,
  QUIB_RELOC_CTOR = 604,
  QUIB_RELOC_VTABLE_INHERIT = 1512,
  QUIB_RELOC_VTABLE_ENTRY = 1513,
  QUIB_RELOC_UNUSED = 2574,
};

// The built-in descriptors: constructor entries ("VRT32") of the generic ELF
// vectors, and the neutralised relocation ("unused").
extern const reloc_howto quib_howto_vrt32;
extern const reloc_howto quib_howto_none;

// ---- fields ----
uint64_t read_reloc(quib* file, const uint8_t* place, const reloc_howto* howto);
void write_reloc(quib* file, uint64_t value, uint8_t* place, const reloc_howto* howto);

// 2^bits - 1, also for 64 bits; 0 for 0 bits.  A width field can say more
// than 64, which still means the whole value.
inline uint64_t quib_reloc_low_mask(uint32_t bits) {
  if (bits >= 64) return ~uint64_t{0};
  return bits ? (uint64_t{2} << (bits - 1)) - 1 : 0;
}

// Adds a relocation to the field in x, the bytes of the field as read in the
// file's order, and gives the descriptor's overflow status for a file whose
// addresses are address_bits wide; the field takes the value even when it
// overflows.  Always inline: relocating a section applies it to most of its
// relocations, and the callers know the descriptor's shape.
[[gnu::always_inline]] inline quib_reloc_status quib_relocate_field_bits(const reloc_howto* howto,
                                                                         uint32_t address_bits, uint64_t relocation,
                                                                         uint64_t* x) {
  if (howto->negated) relocation = -relocation;
  uint32_t rs = howto->right_shift, bp = howto->bit_position;
  quib_reloc_status status = QUIB_RS_OK;
  if (howto->overflow_kind != QUIB_OVF_NONE) {
    uint64_t valuemask = quib_reloc_low_mask(howto->value_bits);
    uint64_t addrmask = (valuemask << rs) | quib_reloc_low_mask(address_bits);
    uint64_t topmask = addrmask >> rs;
    uint64_t m = howto->overflow_kind == QUIB_OVF_SIGNED     ? ~(valuemask >> 1)
                 : howto->overflow_kind == QUIB_OVF_BITFIELD ? ~valuemask
                                                             : 0;
    // A signed field or bitfield as wide as the address bits it is checked
    // against cannot overflow: m leaves neither check a bit to look at.
    if (howto->overflow_kind == QUIB_OVF_UNSIGNED || (m & topmask) != 0) {
      uint64_t a = (relocation & addrmask) >> rs;
      // The addend already held in the field.
      uint64_t b = ((*x & howto->addend_mask) & addrmask) >> bp;
      if (howto->overflow_kind == QUIB_OVF_UNSIGNED) {
        if ((a | b | ((a + b) & topmask)) & ~valuemask) status = QUIB_RS_OVERFLOW;
      } else {
        if ((a & m) != 0 && (a & m) != (m & topmask)) status = QUIB_RS_OVERFLOW;
        // Adding operands of equal sign must not change the sign.
        uint64_t ss = (howto->addend_mask & ~(howto->addend_mask >> 1)) >> bp;
        uint64_t bs = (b ^ ss) - ss;
        if (~(a ^ bs) & ((a + bs) ^ a) & topmask & m) status = QUIB_RS_OVERFLOW;
      }
    }
  }
  *x = (*x & ~howto->field_mask) | ((((relocation >> rs) << bp) + (*x & howto->addend_mask)) & howto->field_mask);
  return status;
}
inline quib_reloc_status quib_relocate_field(const reloc_howto* howto, const quib* file, uint64_t relocation,
                                             uint64_t* x) {
  return quib_relocate_field_bits(howto, static_cast<uint32_t>(quib_file_bits_per_address(file)), relocation, x);
}
void _quib_apply_reloc_field(quib* file, uint8_t* place, const reloc_howto* howto, uint64_t value);

// ---- checks ----
quib_reloc_status quib_check_overflow(uint32_t kind, uint32_t value_bits, uint32_t right_shift, uint32_t address_bits,
                                      uint64_t value);
bool quib_reloc_offset_fits(const reloc_howto* howto, quib* file, const quib_section* section, uint64_t octets);

// ---- applying ----
quib_reloc_status quib_relocate_one(quib* file, quib_reloc* reloc, uint8_t* data, quib_section* input_section,
                                    quib* output, char** error_message);
quib_reloc_status quib_relocate_one_into(quib* file, quib_reloc* reloc, uint8_t* data_start, uint64_t data_start_offset,
                                         quib_section* input_section, char** error_message);
quib_reloc_status _quib_relocate_contents(const reloc_howto* howto, quib* file, uint64_t relocation, uint8_t* place);
quib_reloc_status _quib_link_relocate_at(const reloc_howto* howto, quib* input, quib_section* input_section,
                                         uint8_t* contents, uint64_t offset, uint64_t value, int64_t addend);
quib_reloc_status _quib_reloc_clear_field(const reloc_howto* howto, quib* file, quib_section* section,
                                          uint8_t* contents, uint64_t octets);

// ---- lookup ----
const reloc_howto* quib_howto_for_code(quib* file, uint32_t code);
const reloc_howto* quib_howto_for_name(quib* file, const char* name);
const char* quib_reloc_code_text(uint32_t code);
const reloc_howto* _quib_default_howto_for_code(quib* file, uint32_t code);
const reloc_howto* _quib_norelocs_howto_by_code(quib* file, uint32_t code);
const reloc_howto* _quib_norelocs_howto_by_name(quib* file, const char* name);
int64_t _quib_nodynamic_read_relocs(quib* file, quib_reloc** array, quib_symbol** symbols);
bool _quib_unrecognized_reloc(quib* file, quib_section* section, uint32_t type);
