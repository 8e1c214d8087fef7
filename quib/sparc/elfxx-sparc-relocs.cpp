// The SPARC relocation types: every R_SPARC_* type's row (its descriptor, what
// it computes and which field it writes), the one field writer the final link
// and the generic relocation path share, the mapping from the library's
// relocation codes, lookup by code, name and ELF type, and the hook that gives
// each relocation read from a file its descriptor.
#include <array>

#include "quib/core/arch.h"
#include "quib/core/byteorder.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"
#include "support/chars.h"

namespace {

// The columns every row shares: bit position 0, no source mask, not partial in
// place, not negated, no installed addend.
constexpr bool pc = true, nopc = false, offset = true, no_offset = false;
constexpr uint32_t ovf_none = QUIB_OVF_NONE, ovf_bitfield = QUIB_OVF_BITFIELD, ovf_signed = QUIB_OVF_SIGNED,
                   ovf_unsigned = QUIB_OVF_UNSIGNED;
constexpr uint64_t all64 = ~uint64_t{0};
constexpr quib_reloc_special_fn dflt = elf_reloc_default_special;
constexpr quib_reloc_special_fn unsup = sparc_reloc_unsupported;

using C = sparc_calc;
using F = sparc_field;

// A row: the descriptor the generic relocation path reads, and what the
// relocation computes and which field it writes.
struct sparc_row {
  reloc_howto howto;
  sparc_reloc_kind kind;
};

// Builds one row at compile time. The kind's extent and its descriptor-word flag are derived from
// the descriptor after it is filled in, so those two lines must follow the assignments they read.
// Each row is rechecked against that derivation by kinds_agree.
constexpr sparc_row row(uint32_t type, uint32_t size, uint32_t bits, uint32_t right_shift, bool pc_rel,
                        uint32_t overflow, uint64_t field_mask, quib_reloc_special_fn special, bool pcrel_offset,
                        const char* name, sparc_calc calc, sparc_field field) {
  // Value-initialised so that every descriptor column row() does not set starts at zero or null.
  reloc_howto h{};
  h.type = type;
  h.field_bytes = size;
  h.value_bits = bits;
  h.right_shift = right_shift;
  h.overflow_kind = overflow;
  h.pc_rel = pc_rel;
  h.subtract_offset = pcrel_offset;
  h.field_mask = field_mask;
  h.special_fn = special;
  h.name = name;
  // The extent is narrowed to a byte. kinds_agree compares the stored byte with a fresh
  // sparc_field_extent call, so a wider extent fails the static_assert below.
  return {h,
          {calc, field, static_cast<uint8_t>(sparc_field_extent(&h, field)), sparc_writes_descriptor_word(&h, field)}};
}

// Indexed by ELF type: in_type_order requires element t to carry type t. A new type therefore goes
// at its own number, and a gap needs a placeholder row such as R_SPARC_UNUSED_42. Rows with calc
// none and field none, e.g. R_SPARC_COPY, have a zero size and mask, so the generic path has
// nothing to write for them.
constexpr sparc_row sparc_rows[SPARC_HOWTO_COUNT] = {
    row(R_SPARC_NONE, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_NONE", C::none, F::none),
    row(R_SPARC_8, 1, 8, 0, nopc, ovf_bitfield, 0xff, dflt, offset, "R_SPARC_8", C::absolute, F::data8),
    row(R_SPARC_16, 2, 16, 0, nopc, ovf_bitfield, 0xffff, dflt, offset, "R_SPARC_16", C::absolute, F::data16),
    row(R_SPARC_32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_32", C::absolute, F::data32),
    row(R_SPARC_DISP8, 1, 8, 0, pc, ovf_signed, 0xff, dflt, offset, "R_SPARC_DISP8", C::pc_relative, F::data8),
    row(R_SPARC_DISP16, 2, 16, 0, pc, ovf_signed, 0xffff, dflt, offset, "R_SPARC_DISP16", C::pc_relative, F::data16),
    row(R_SPARC_DISP32, 4, 32, 0, pc, ovf_signed, 0xffffffff, dflt, offset, "R_SPARC_DISP32", C::pc_relative,
        F::data32),
    row(R_SPARC_WDISP30, 4, 30, 2, pc, ovf_signed, 0x3fffffff, dflt, offset, "R_SPARC_WDISP30", C::pc_relative,
        F::disp30),
    row(R_SPARC_WDISP22, 4, 22, 2, pc, ovf_signed, 0x3fffff, dflt, offset, "R_SPARC_WDISP22", C::pc_relative,
        F::disp22),
    row(R_SPARC_HI22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_HI22", C::absolute, F::imm22),
    row(R_SPARC_22, 4, 22, 0, nopc, ovf_bitfield, 0x3fffff, dflt, offset, "R_SPARC_22", C::absolute, F::imm22),
    row(R_SPARC_13, 4, 13, 0, nopc, ovf_bitfield, 0x1fff, dflt, offset, "R_SPARC_13", C::absolute, F::simm13),
    row(R_SPARC_LO10, 4, 10, 0, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_LO10", C::absolute, F::low10),
    row(R_SPARC_GOT10, 4, 10, 0, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_GOT10", C::got_offset, F::low10),
    row(R_SPARC_GOT13, 4, 13, 0, nopc, ovf_signed, 0x1fff, dflt, offset, "R_SPARC_GOT13", C::got_offset, F::simm13),
    row(R_SPARC_GOT22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_GOT22", C::got_offset, F::imm22),
    row(R_SPARC_PC10, 4, 10, 0, pc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_PC10", C::pc_address, F::low10),
    row(R_SPARC_PC22, 4, 22, 10, pc, ovf_bitfield, 0x3fffff, dflt, offset, "R_SPARC_PC22", C::pc_address, F::imm22),
    row(R_SPARC_WPLT30, 4, 30, 2, pc, ovf_signed, 0x3fffffff, dflt, offset, "R_SPARC_WPLT30", C::plt_call, F::disp30),
    row(R_SPARC_COPY, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_COPY", C::none, F::none),
    row(R_SPARC_GLOB_DAT, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_GLOB_DAT", C::none, F::none),
    row(R_SPARC_JMP_SLOT, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_JMP_SLOT", C::none, F::none),
    row(R_SPARC_RELATIVE, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_RELATIVE", C::none, F::none),
    row(R_SPARC_UA32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_UA32", C::absolute, F::data32),
    row(R_SPARC_PLT32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_PLT32", C::plt_data, F::data32),
    row(R_SPARC_HIPLT22, 0, 0, 0, nopc, ovf_none, 0x0, unsup, offset, "R_SPARC_HIPLT22", C::plt_call, F::none),
    row(R_SPARC_LOPLT10, 0, 0, 0, nopc, ovf_none, 0x0, unsup, offset, "R_SPARC_LOPLT10", C::plt_call, F::none),
    row(R_SPARC_PCPLT32, 0, 0, 0, nopc, ovf_none, 0x0, unsup, offset, "R_SPARC_PCPLT32", C::plt_call, F::none),
    row(R_SPARC_PCPLT22, 0, 0, 0, nopc, ovf_none, 0x0, unsup, offset, "R_SPARC_PCPLT22", C::plt_call, F::none),
    row(R_SPARC_PCPLT10, 0, 0, 0, nopc, ovf_none, 0x0, unsup, offset, "R_SPARC_PCPLT10", C::plt_call, F::none),
    row(R_SPARC_10, 4, 10, 0, nopc, ovf_bitfield, 0x3ff, dflt, offset, "R_SPARC_10", C::absolute, F::low10),
    row(R_SPARC_11, 4, 11, 0, nopc, ovf_bitfield, 0x7ff, dflt, offset, "R_SPARC_11", C::absolute, F::simm11),
    row(R_SPARC_64, 8, 64, 0, nopc, ovf_bitfield, all64, dflt, offset, "R_SPARC_64", C::absolute, F::data64),
    row(R_SPARC_OLO10, 4, 13, 0, nopc, ovf_signed, 0x1fff, unsup, offset, "R_SPARC_OLO10", C::absolute, F::simm13),
    row(R_SPARC_HH22, 4, 22, 42, nopc, ovf_unsigned, 0x3fffff, dflt, offset, "R_SPARC_HH22", C::absolute, F::imm22),
    row(R_SPARC_HM10, 4, 10, 32, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_HM10", C::absolute, F::low10),
    row(R_SPARC_LM22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_LM22", C::absolute, F::imm22),
    row(R_SPARC_PC_HH22, 4, 22, 42, pc, ovf_unsigned, 0x3fffff, dflt, offset, "R_SPARC_PC_HH22", C::pc_address,
        F::imm22),
    row(R_SPARC_PC_HM10, 4, 10, 32, pc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_PC_HM10", C::pc_address, F::low10),
    row(R_SPARC_PC_LM22, 4, 22, 10, pc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_PC_LM22", C::pc_address, F::imm22),
    row(R_SPARC_WDISP16, 4, 16, 2, pc, ovf_signed, 0x0, sparc_apply_insn_field, offset, "R_SPARC_WDISP16",
        C::pc_relative, F::disp16),
    row(R_SPARC_WDISP19, 4, 19, 2, pc, ovf_signed, 0x7ffff, dflt, offset, "R_SPARC_WDISP19", C::pc_relative, F::disp19),
    row(R_SPARC_UNUSED_42, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_UNUSED_42", C::none, F::none),
    row(R_SPARC_7, 4, 7, 0, nopc, ovf_bitfield, 0x7f, dflt, offset, "R_SPARC_7", C::absolute, F::imm7),
    row(R_SPARC_5, 4, 5, 0, nopc, ovf_bitfield, 0x1f, dflt, offset, "R_SPARC_5", C::absolute, F::imm5),
    row(R_SPARC_6, 4, 6, 0, nopc, ovf_bitfield, 0x3f, dflt, offset, "R_SPARC_6", C::absolute, F::imm6),
    row(R_SPARC_DISP64, 8, 64, 0, pc, ovf_signed, all64, dflt, offset, "R_SPARC_DISP64", C::pc_relative, F::data64),
    row(R_SPARC_PLT64, 8, 64, 0, nopc, ovf_bitfield, all64, dflt, offset, "R_SPARC_PLT64", C::plt_data, F::data64),
    row(R_SPARC_HIX22, 8, 0, 0, nopc, ovf_bitfield, all64, sparc_apply_insn_field, no_offset, "R_SPARC_HIX22",
        C::absolute, F::hix22),
    row(R_SPARC_LOX10, 8, 0, 0, nopc, ovf_none, all64, sparc_apply_insn_field, no_offset, "R_SPARC_LOX10", C::absolute,
        F::lox10),
    row(R_SPARC_H44, 4, 22, 22, nopc, ovf_unsigned, 0x3fffff, dflt, no_offset, "R_SPARC_H44", C::absolute, F::imm22),
    row(R_SPARC_M44, 4, 10, 12, nopc, ovf_none, 0x3ff, dflt, no_offset, "R_SPARC_M44", C::absolute, F::low10),
    row(R_SPARC_L44, 4, 13, 0, nopc, ovf_none, 0xfff, dflt, no_offset, "R_SPARC_L44", C::absolute, F::low12),
    row(R_SPARC_REGISTER, 8, 0, 0, nopc, ovf_bitfield, all64, unsup, no_offset, "R_SPARC_REGISTER", C::none, F::data64),
    row(R_SPARC_UA64, 8, 64, 0, nopc, ovf_bitfield, all64, dflt, offset, "R_SPARC_UA64", C::absolute, F::data64),
    row(R_SPARC_UA16, 2, 16, 0, nopc, ovf_bitfield, 0xffff, dflt, offset, "R_SPARC_UA16", C::absolute, F::data16),
    row(R_SPARC_TLS_GD_HI22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_TLS_GD_HI22", C::tls_gd,
        F::imm22),
    row(R_SPARC_TLS_GD_LO10, 4, 10, 0, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_TLS_GD_LO10", C::tls_gd, F::low10),
    row(R_SPARC_TLS_GD_ADD, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_GD_ADD", C::tls_gd_add, F::insn),
    row(R_SPARC_TLS_GD_CALL, 4, 30, 2, pc, ovf_signed, 0x3fffffff, dflt, offset, "R_SPARC_TLS_GD_CALL", C::tls_gd_call,
        F::call_and_delay),
    row(R_SPARC_TLS_LDM_HI22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_TLS_LDM_HI22", C::tls_ldm,
        F::imm22),
    row(R_SPARC_TLS_LDM_LO10, 4, 10, 0, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_TLS_LDM_LO10", C::tls_ldm,
        F::low10),
    row(R_SPARC_TLS_LDM_ADD, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_LDM_ADD", C::tls_ldm_add,
        F::insn),
    row(R_SPARC_TLS_LDM_CALL, 4, 30, 2, pc, ovf_signed, 0x3fffffff, dflt, offset, "R_SPARC_TLS_LDM_CALL",
        C::tls_ldm_call, F::disp30),
    row(R_SPARC_TLS_LDO_HIX22, 4, 0, 0, nopc, ovf_bitfield, 0x3fffff, sparc_apply_insn_field, no_offset,
        "R_SPARC_TLS_LDO_HIX22", C::tls_ldo, F::hi22),
    row(R_SPARC_TLS_LDO_LOX10, 4, 0, 0, nopc, ovf_none, 0x3ff, sparc_apply_insn_field, no_offset,
        "R_SPARC_TLS_LDO_LOX10", C::tls_ldo, F::simm13_low10),
    row(R_SPARC_TLS_LDO_ADD, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_LDO_ADD", C::tls_ldo_add,
        F::insn),
    row(R_SPARC_TLS_IE_HI22, 4, 22, 10, nopc, ovf_none, 0x3fffff, dflt, offset, "R_SPARC_TLS_IE_HI22", C::tls_ie,
        F::imm22),
    row(R_SPARC_TLS_IE_LO10, 4, 10, 0, nopc, ovf_none, 0x3ff, dflt, offset, "R_SPARC_TLS_IE_LO10", C::tls_ie, F::low10),
    row(R_SPARC_TLS_IE_LD, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_IE_LD", C::tls_ie_load, F::insn),
    row(R_SPARC_TLS_IE_LDX, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_IE_LDX", C::tls_ie_load, F::insn),
    row(R_SPARC_TLS_IE_ADD, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_IE_ADD", C::tls_ie_add, F::none),
    row(R_SPARC_TLS_LE_HIX22, 4, 0, 0, nopc, ovf_bitfield, 0x3fffff, sparc_apply_insn_field, no_offset,
        "R_SPARC_TLS_LE_HIX22", C::tls_le, F::hix22),
    row(R_SPARC_TLS_LE_LOX10, 4, 0, 0, nopc, ovf_none, 0x3ff, sparc_apply_insn_field, no_offset, "R_SPARC_TLS_LE_LOX10",
        C::tls_le, F::lox10),
    row(R_SPARC_TLS_DTPMOD32, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_DTPMOD32", C::none, F::none),
    row(R_SPARC_TLS_DTPMOD64, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_DTPMOD64", C::none, F::none),
    row(R_SPARC_TLS_DTPOFF32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_TLS_DTPOFF32",
        C::tls_dtpoff, F::data32),
    row(R_SPARC_TLS_DTPOFF64, 8, 64, 0, nopc, ovf_bitfield, all64, dflt, offset, "R_SPARC_TLS_DTPOFF64", C::tls_dtpoff,
        F::data64),
    row(R_SPARC_TLS_TPOFF32, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_TPOFF32", C::none, F::none),
    row(R_SPARC_TLS_TPOFF64, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_TLS_TPOFF64", C::none, F::none),
    row(R_SPARC_GOTDATA_HIX22, 4, 0, 0, nopc, ovf_bitfield, 0x3fffff, sparc_apply_insn_field, no_offset,
        "R_SPARC_GOTDATA_HIX22", C::got_data, F::hix22_signed),
    row(R_SPARC_GOTDATA_LOX10, 4, 0, 0, nopc, ovf_none, 0x3ff, sparc_apply_insn_field, no_offset,
        "R_SPARC_GOTDATA_LOX10", C::got_data, F::lox10_signed),
    row(R_SPARC_GOTDATA_OP_HIX22, 4, 0, 0, nopc, ovf_bitfield, 0x3fffff, sparc_apply_insn_field, no_offset,
        "R_SPARC_GOTDATA_OP_HIX22", C::got_data_op, F::hix22_signed),
    row(R_SPARC_GOTDATA_OP_LOX10, 4, 0, 0, nopc, ovf_none, 0x3ff, sparc_apply_insn_field, no_offset,
        "R_SPARC_GOTDATA_OP_LOX10", C::got_data_op, F::lox10_signed),
    row(R_SPARC_GOTDATA_OP, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_GOTDATA_OP", C::got_data_load,
        F::insn),
    row(R_SPARC_H34, 4, 22, 12, nopc, ovf_unsigned, 0x3fffff, dflt, no_offset, "R_SPARC_H34", C::absolute, F::imm22),
    row(R_SPARC_SIZE32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_SIZE32", C::none, F::data32),
    row(R_SPARC_SIZE64, 8, 64, 0, nopc, ovf_bitfield, all64, dflt, offset, "R_SPARC_SIZE64", C::none, F::data64),
    row(R_SPARC_WDISP10, 4, 10, 2, pc, ovf_signed, 0x0, sparc_apply_insn_field, offset, "R_SPARC_WDISP10",
        C::pc_relative, F::disp10),
};

// Holds the types from SPARC_HOWTO_HIGH_FIRST upward, one row per consecutive type, in the same
// order. R_SPARC_GNU_VTINHERIT is the only row in either table whose special function is null.
constexpr sparc_row sparc_rows_high[SPARC_HOWTO_HIGH_COUNT] = {
    row(R_SPARC_JMP_IREL, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_JMP_IREL", C::none, F::none),
    row(R_SPARC_IRELATIVE, 0, 0, 0, nopc, ovf_none, 0x0, dflt, offset, "R_SPARC_IRELATIVE", C::none, F::none),
    row(R_SPARC_GNU_VTINHERIT, 4, 0, 0, nopc, ovf_none, 0x0, nullptr, no_offset, "R_SPARC_GNU_VTINHERIT",
        C::vtable_inherit, F::none),
    row(R_SPARC_GNU_VTENTRY, 4, 0, 0, nopc, ovf_none, 0x0, elf_reloc_ok_special, no_offset, "R_SPARC_GNU_VTENTRY",
        C::vtable_entry, F::none),
    row(R_SPARC_REV32, 4, 32, 0, nopc, ovf_bitfield, 0xffffffff, dflt, offset, "R_SPARC_REV32", C::none, F::rev32),
};

// Copies the descriptor column of a row table into an array of the same length, so element i keeps
// the type of row i.
template <size_t N>
constexpr std::array<reloc_howto, N> howtos_of(const sparc_row (&rows)[N]) {
  std::array<reloc_howto, N> a{};
  for (size_t i = 0; i < N; i++) a[i] = rows[i].howto;
  return a;
}

// A row's kind agrees with its descriptor: what is copied as an absolute
// value is not pc-relative, what is copied as a pc-relative one is, and the
// field's extent fits the kind's byte.
template <size_t N>
constexpr bool kinds_agree(const sparc_row (&rows)[N]) {
  // Stops at the first row that breaks a rule. Only calc absolute, pc_relative and pc_address are
  // tied to the pc_rel flag; other kinds may be either.
  for (const sparc_row& r : rows) {
    if (r.kind.calc == C::absolute && r.howto.pc_rel) return false;
    if ((r.kind.calc == C::pc_relative || r.kind.calc == C::pc_address) && !r.howto.pc_rel) return false;
    // Recomputing the extent here catches a row whose stored byte disagrees with its field, for
    // instance after a change to sparc_field_extent.
    if (r.kind.extent != sparc_field_extent(&r.howto, r.kind.field)) return false;
  }
  return true;
}
// Evaluated while compiling, so a row that breaks one of these rules stops the build instead of
// failing at link time.
static_assert(kinds_agree(sparc_rows) && kinds_agree(sparc_rows_high));

// Walks both tables. The low table must start at type 0 with no gaps, and the high table must
// count up from SPARC_HOWTO_HIGH_FIRST.
constexpr bool in_type_order() {
  for (uint32_t t = 0; t < SPARC_HOWTO_COUNT; t++)
    if (sparc_rows[t].howto.type != t) return false;
  for (uint32_t i = 0; i < SPARC_HOWTO_HIGH_COUNT; i++)
    if (sparc_rows_high[i].howto.type != SPARC_HOWTO_HIGH_FIRST + i) return false;
  return true;
}
static_assert(in_type_order(), "the row of type t is element t");

// The kind column, taken index for index like howtos_of, so a type's kind and descriptor share one
// index in the paired tables below.
template <size_t N>
constexpr std::array<sparc_reloc_kind, N> kinds_of(const sparc_row (&rows)[N]) {
  std::array<sparc_reloc_kind, N> a{};
  for (size_t i = 0; i < N; i++) a[i] = rows[i].kind;
  return a;
}

}  // namespace

// Filled at compile time by constinit, so no static-initialisation order applies. The descriptor
// table and the kind table of each range are parallel arrays indexed the same way.
constinit const std::array<reloc_howto, SPARC_HOWTO_COUNT> sparc_howto_table = howtos_of(sparc_rows);
constinit const std::array<reloc_howto, SPARC_HOWTO_HIGH_COUNT> sparc_howto_table_high = howtos_of(sparc_rows_high);
constinit const std::array<sparc_reloc_kind, SPARC_HOWTO_COUNT> sparc_kind_table = kinds_of(sparc_rows);
constinit const std::array<sparc_reloc_kind, SPARC_HOWTO_HIGH_COUNT> sparc_kind_table_high = kinds_of(sparc_rows_high);

namespace {

// The library codes this back end maps, with their types; every other code is refused.
struct code_type {
  // A library-wide relocation code.
  uint32_t code;
  // The ELF R_SPARC_* type that code maps to.
  uint32_t type;
};
// The entries are not sorted. Codes below dense_code_bound are copied into a direct table, and the
// rest are found by a linear walk in sparc_lookup_howto_code.
constexpr code_type sparc_code_map[] = {
    {QUIB_RELOC_64, R_SPARC_64},
    {QUIB_RELOC_32, R_SPARC_32},
    {QUIB_RELOC_16, R_SPARC_16},
    {QUIB_RELOC_8, R_SPARC_8},
    {QUIB_RELOC_64_PCREL, R_SPARC_DISP64},
    {QUIB_RELOC_32_PCREL, R_SPARC_DISP32},
    {QUIB_RELOC_16_PCREL, R_SPARC_DISP16},
    {QUIB_RELOC_8_PCREL, R_SPARC_DISP8},
    {QUIB_RELOC_32_PCREL_S2, R_SPARC_WDISP30},
    {QUIB_RELOC_HI22, R_SPARC_HI22},
    {QUIB_RELOC_LO10, R_SPARC_LO10},
    {QUIB_RELOC_NONE, R_SPARC_NONE},
    {QUIB_RELOC_SPARC_WDISP22, R_SPARC_WDISP22},
    {QUIB_RELOC_SPARC22, R_SPARC_22},
    {QUIB_RELOC_SPARC13, R_SPARC_13},
    {QUIB_RELOC_SPARC_GOT10, R_SPARC_GOT10},
    {QUIB_RELOC_SPARC_GOT13, R_SPARC_GOT13},
    {QUIB_RELOC_SPARC_GOT22, R_SPARC_GOT22},
    {QUIB_RELOC_SPARC_PC10, R_SPARC_PC10},
    {QUIB_RELOC_SPARC_PC22, R_SPARC_PC22},
    {QUIB_RELOC_SPARC_WPLT30, R_SPARC_WPLT30},
    {QUIB_RELOC_SPARC_COPY, R_SPARC_COPY},
    {QUIB_RELOC_SPARC_GLOB_DAT, R_SPARC_GLOB_DAT},
    {QUIB_RELOC_SPARC_JMP_SLOT, R_SPARC_JMP_SLOT},
    {QUIB_RELOC_SPARC_RELATIVE, R_SPARC_RELATIVE},
    {QUIB_RELOC_SPARC_UA16, R_SPARC_UA16},
    {QUIB_RELOC_SPARC_UA32, R_SPARC_UA32},
    {QUIB_RELOC_SPARC_UA64, R_SPARC_UA64},
    {QUIB_RELOC_SPARC_GOTDATA_HIX22, R_SPARC_GOTDATA_HIX22},
    {QUIB_RELOC_SPARC_GOTDATA_LOX10, R_SPARC_GOTDATA_LOX10},
    {QUIB_RELOC_SPARC_GOTDATA_OP_HIX22, R_SPARC_GOTDATA_OP_HIX22},
    {QUIB_RELOC_SPARC_GOTDATA_OP_LOX10, R_SPARC_GOTDATA_OP_LOX10},
    {QUIB_RELOC_SPARC_GOTDATA_OP, R_SPARC_GOTDATA_OP},
    {QUIB_RELOC_SPARC_JMP_IREL, R_SPARC_JMP_IREL},
    {QUIB_RELOC_SPARC_IRELATIVE, R_SPARC_IRELATIVE},
    {QUIB_RELOC_SPARC_10, R_SPARC_10},
    {QUIB_RELOC_SPARC_11, R_SPARC_11},
    {QUIB_RELOC_SPARC_OLO10, R_SPARC_OLO10},
    {QUIB_RELOC_SPARC_HH22, R_SPARC_HH22},
    {QUIB_RELOC_SPARC_HM10, R_SPARC_HM10},
    {QUIB_RELOC_SPARC_LM22, R_SPARC_LM22},
    {QUIB_RELOC_SPARC_PC_HH22, R_SPARC_PC_HH22},
    {QUIB_RELOC_SPARC_PC_HM10, R_SPARC_PC_HM10},
    {QUIB_RELOC_SPARC_PC_LM22, R_SPARC_PC_LM22},
    {QUIB_RELOC_SPARC_WDISP16, R_SPARC_WDISP16},
    {QUIB_RELOC_SPARC_WDISP19, R_SPARC_WDISP19},
    {QUIB_RELOC_SPARC_7, R_SPARC_7},
    {QUIB_RELOC_SPARC_6, R_SPARC_6},
    {QUIB_RELOC_SPARC_5, R_SPARC_5},
    {QUIB_RELOC_SPARC_PLT32, R_SPARC_PLT32},
    {QUIB_RELOC_SPARC_PLT64, R_SPARC_PLT64},
    {QUIB_RELOC_SPARC_HIX22, R_SPARC_HIX22},
    {QUIB_RELOC_SPARC_LOX10, R_SPARC_LOX10},
    {QUIB_RELOC_SPARC_H44, R_SPARC_H44},
    {QUIB_RELOC_SPARC_M44, R_SPARC_M44},
    {QUIB_RELOC_SPARC_L44, R_SPARC_L44},
    {QUIB_RELOC_SPARC_REGISTER, R_SPARC_REGISTER},
    {QUIB_RELOC_SPARC_H34, R_SPARC_H34},
    {QUIB_RELOC_SPARC_SIZE32, R_SPARC_SIZE32},
    {QUIB_RELOC_SPARC_SIZE64, R_SPARC_SIZE64},
    {QUIB_RELOC_SPARC_WDISP10, R_SPARC_WDISP10},
    {QUIB_RELOC_SPARC_REV32, R_SPARC_REV32},
    {QUIB_RELOC_SPARC_TLS_GD_HI22, R_SPARC_TLS_GD_HI22},
    {QUIB_RELOC_SPARC_TLS_GD_LO10, R_SPARC_TLS_GD_LO10},
    {QUIB_RELOC_SPARC_TLS_GD_ADD, R_SPARC_TLS_GD_ADD},
    {QUIB_RELOC_SPARC_TLS_GD_CALL, R_SPARC_TLS_GD_CALL},
    {QUIB_RELOC_SPARC_TLS_LDM_HI22, R_SPARC_TLS_LDM_HI22},
    {QUIB_RELOC_SPARC_TLS_LDM_LO10, R_SPARC_TLS_LDM_LO10},
    {QUIB_RELOC_SPARC_TLS_LDM_ADD, R_SPARC_TLS_LDM_ADD},
    {QUIB_RELOC_SPARC_TLS_LDM_CALL, R_SPARC_TLS_LDM_CALL},
    {QUIB_RELOC_SPARC_TLS_LDO_HIX22, R_SPARC_TLS_LDO_HIX22},
    {QUIB_RELOC_SPARC_TLS_LDO_LOX10, R_SPARC_TLS_LDO_LOX10},
    {QUIB_RELOC_SPARC_TLS_LDO_ADD, R_SPARC_TLS_LDO_ADD},
    {QUIB_RELOC_SPARC_TLS_IE_HI22, R_SPARC_TLS_IE_HI22},
    {QUIB_RELOC_SPARC_TLS_IE_LO10, R_SPARC_TLS_IE_LO10},
    {QUIB_RELOC_SPARC_TLS_IE_LD, R_SPARC_TLS_IE_LD},
    {QUIB_RELOC_SPARC_TLS_IE_LDX, R_SPARC_TLS_IE_LDX},
    {QUIB_RELOC_SPARC_TLS_IE_ADD, R_SPARC_TLS_IE_ADD},
    {QUIB_RELOC_SPARC_TLS_LE_HIX22, R_SPARC_TLS_LE_HIX22},
    {QUIB_RELOC_SPARC_TLS_LE_LOX10, R_SPARC_TLS_LE_LOX10},
    {QUIB_RELOC_SPARC_TLS_DTPMOD32, R_SPARC_TLS_DTPMOD32},
    {QUIB_RELOC_SPARC_TLS_DTPMOD64, R_SPARC_TLS_DTPMOD64},
    {QUIB_RELOC_SPARC_TLS_DTPOFF32, R_SPARC_TLS_DTPOFF32},
    {QUIB_RELOC_SPARC_TLS_DTPOFF64, R_SPARC_TLS_DTPOFF64},
    {QUIB_RELOC_SPARC_TLS_TPOFF32, R_SPARC_TLS_TPOFF32},
    {QUIB_RELOC_SPARC_TLS_TPOFF64, R_SPARC_TLS_TPOFF64},
    {QUIB_RELOC_VTABLE_INHERIT, R_SPARC_GNU_VTINHERIT},
    {QUIB_RELOC_VTABLE_ENTRY, R_SPARC_GNU_VTENTRY},
};

// The codes below this bound are looked up directly; the few above it by a walk.
constexpr uint32_t dense_code_bound = QUIB_RELOC_SPARC_TLS_TPOFF64 + 1;
// Marks a code with no type. Types are stored in 16 bits here, so every mapped type must be below
// this value to be told apart from it.
constexpr uint16_t no_type = 0xffff;

// Starts every slot at no_type and then fills in the mapped codes. A code at or above the bound is
// left to the walk. If a code is listed twice, the later entry overwrites the earlier one.
constexpr std::array<uint16_t, dense_code_bound> dense_code_types() {
  std::array<uint16_t, dense_code_bound> a{};
  for (uint16_t& t : a) t = no_type;
  for (const code_type& m : sparc_code_map)
    if (m.code < dense_code_bound) a[m.code] = static_cast<uint16_t>(m.type);
  return a;
}
// Computed once at compile time. It has dense_code_bound slots of two bytes each.
constexpr std::array<uint16_t, dense_code_bound> sparc_code_types = dense_code_types();

// Reports the file and the rejected number, sets QUIB_ERR_BAD_VALUE and returns null, so a lookup
// can return this call directly.
const reloc_howto* unsupported(quib* file, uint32_t number) {
  _quib_report("%pB: unsupported relocation type %#x", file, number);
  quib_set_error(QUIB_ERR_BAD_VALUE);
  return nullptr;
}

// Compares two NUL-terminated strings letter by letter without regard to case. "r_sparc_32"
// matches "R_SPARC_32". The equality test runs first, so reaching the end of a means b ended at
// the same place. A longer b differs at a's terminator and returns false.
bool equal_ignoring_case(const char* a, const char* b) {
  for (;; a++, b++) {
    if (cc_to_lower(*a) != cc_to_lower(*b)) return false;
    if (!*a) return true;
  }
}

// ---- the instruction patchers ----

uint64_t symbol_address(const quib_symbol* symbol) {
  // The symbol's section is dereferenced without a check, so every symbol passed here must have
  // one.
  const quib_section* s = symbol->section;
  // A common symbol's value is its size, not an address.
  uint64_t value = (s->flags & QUIB_SEC_COMMON) ? 0 : symbol->value;
  // The address in the output is the symbol value, plus the section's offset within its output
  // section, plus that output section's vma. For example, value 0x10, output_offset 0x100 and vma
  // 0x4000 give 0x4110. Without an output section, only the value and the offset count.
  return value + s->output_offset + (s->output_section ? s->output_section->vma : 0);
}

// The thread pointer of a link through the generic path (an image): after
// the output's TLS segment, placed as the ELF link places it; 0 without one
// (only an undefined weak symbol, at 0, has local-exec offsets then).
// Measured once a link, in its table.
uint64_t image_thread_pointer(const quib* file, const quib_section* input_section) {
  // With no output section or no owning output, the thread pointer is taken as 0.
  quib_section* out = input_section->output_section;
  quib* output = out ? out->owner : nullptr;
  if (!output) return 0;
  // The back end's static TLS alignment. It is part of the cache key, so a cached value is reused
  // only for the same alignment.
  uint64_t align = sparc_static_tls_align(file->target->elf_backend);
  quib_link_table* base = output->linker_output ? output->link_table : nullptr;
  // Caching is done only for a generic link table on a linker output. For any other table, the
  // value is recomputed on every call.
  auto* table =
      base && base->table_kind == QUIB_LINK_TABLE_GENERIC ? static_cast<quib_generic_link_table*>(base) : nullptr;
  if (table && table->thread_pointer_align == align) return table->thread_pointer;
  const quib_section* first = quib_tls_segment_start(output);
  // Without a TLS segment start the result is 0. Otherwise it is placed from the first TLS section
  // and the segment's size at that alignment.
  uint64_t tp = first ? sparc_thread_pointer_at(first, quib_tls_segment_size(output, first, align), align) : 0;
  // Stores the value and the alignment it was measured with, so that later relocations of the same
  // link skip the measurement.
  if (table) {
    table->thread_pointer = tp;
    table->thread_pointer_align = align;
  }
  return tp;
}

// The shared first step: a final status, or QUIB_RS_OTHER with the value and
// the instruction word for the caller to patch.
quib_reloc_status sparc_prepare_insn_reloc(quib* file, quib_reloc* reloc, quib_symbol* symbol, const uint8_t* data,
                                           quib_section* input_section, quib* output, uint64_t* value, uint32_t* insn) {
  // With an output file the relocation is being carried into a relocatable output. Nothing is
  // patched then.
  const reloc_howto* howto = reloc->howto;
  if (output) {
    // Section-symbol relocations, and in-place addends that are not zero, are left to the generic
    // path through QUIB_RS_CONTINUE.
    if ((symbol->flags & QUIB_SYM_SECTION_SYM) || (howto->addend_in_contents && reloc->addend != 0))
      return QUIB_RS_CONTINUE;
    // Every other carried relocation only moves by its section's offset in the output section.
    reloc->address += input_section->output_offset;
    return QUIB_RS_OK;
  }
  uint64_t limit = quib_section_limit(file, input_section);
  // The check avoids address + 4 overflowing. It fails when the address is past the limit or fewer
  // than 4 bytes remain. With a limit of 0x100, address 0xfc passes and 0xfd fails.
  if (reloc->address > limit || limit - reloc->address < 4) return QUIB_RS_OUT_OF_RANGE;

  // The addend is added as unsigned, so a negative addend wraps and subtracts.
  uint64_t v = symbol_address(symbol) + static_cast<uint64_t>(reloc->addend);
  // Local exec: the offset from the thread pointer, as the ELF link of the
  // same inputs computes it.
  if (sparc_kind_of(howto->type).calc == C::tls_le) v -= image_thread_pointer(file, input_section);
  // A pc-relative value becomes a distance from the place itself: the output section's vma, plus
  // the section's output offset, plus the relocation's address.
  if (howto->pc_rel) {
    const quib_section* out = input_section->output_section;
    v -= (out ? out->vma : 0) + input_section->output_offset + reloc->address;
  }
  *value = v;
  *insn = static_cast<uint32_t>(file->target->data_get_u32(data + reloc->address));
  // QUIB_RS_OTHER is the only status that asks the caller to patch. Every other status is already
  // final.
  return QUIB_RS_OTHER;
}

// The instruction patchers write the row's own field, as the final link does,
// under the generic path's overflow rule.  Written in every case, as the
// generic path writes an overflowing field truncated.
quib_reloc_status patch_insn(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                             quib_section* input_section, quib* output) {
  // Zeroed so that both outputs have a defined value even on paths where the prepare step does not
  // set them.
  uint64_t value = 0;
  uint32_t insn = 0;
  quib_reloc_status status =
      sparc_prepare_insn_reloc(file, reloc, symbol, static_cast<uint8_t*>(data), input_section, output, &value, &insn);
  // Final statuses, including OK for carried relocations and out-of-range, pass through unchanged.
  if (status != QUIB_RS_OTHER) return status;
  const reloc_howto* howto = reloc->howto;
  // The field comes from the type's kind, not from the descriptor. The complemented_sethi rule
  // makes HIX22 fields use their own overflow test in sparc_write_field_out_of_line.
  return sparc_write_field(file, howto, sparc_kind_of(howto->type).field, static_cast<uint8_t*>(data) + reloc->address,
                           value, sparc_overflow::complemented_sethi);
}

}  // namespace

// ---- fields ----

quib_reloc_status sparc_write_field_out_of_line(quib* file, const reloc_howto* howto, sparc_field field, uint8_t* place,
                                                uint64_t x, sparc_overflow rule) {
  // Dispatches on how the field is written. Descriptor and rewritten fields fall through to the
  // plain write at the end.
  const quib_target* t = file->target;
  switch (sparc_field_info_of(field).writer) {
    case sparc_writer::rev32:
      // Adds the value to the word already in place, read in target order, and stores the sum
      // little-endian. The sum wraps at 32 bits and reports no overflow.
      quib_put_le32(static_cast<uint32_t>(t->data_get_u32(place)) + static_cast<uint32_t>(x), place);
      return QUIB_RS_OK;
    case sparc_writer::insert:
      // The field is inserted into the existing word, and the word is written back before overflow
      // is judged. An overflowing value is therefore still written, truncated.
      t->data_put_32(sparc_insert_field(field, static_cast<uint32_t>(t->data_get_u32(place)), x), place);
      if (rule == sparc_overflow::complemented_sethi && field == F::hix22)
        return (x >> 32) == 0xffffffffu ? QUIB_RS_OK : QUIB_RS_OVERFLOW;
      // Any other inserted field uses the descriptor's overflow kind, width and right shift, with
      // the file's address width.
      return quib_check_overflow(howto->overflow_kind, howto->value_bits, howto->right_shift,
                                 static_cast<uint32_t>(quib_file_bits_per_address(file)), x);
    case sparc_writer::descriptor:
    case sparc_writer::rewritten:
      break;
  }
  // A 4-byte field is written as a data32 field. Any other size goes to the library's generic
  // contents writer.
  return howto->field_bytes == 4 ? sparc_write_field(file, howto, F::data32, place, x, rule)
                                 : _quib_relocate_contents(howto, file, x, place);
}

// ---- lookups ----

const reloc_howto* sparc_lookup_howto_code(quib* file, uint32_t code) {
  // Starts at no_type, so a code that is not in the map is refused.
  uint32_t type = no_type;
  if (code < dense_code_bound) {
    type = sparc_code_types[code];
  } else {
    // The walk does not stop early, so if a code is listed more than once, the last entry wins.
    for (const code_type& m : sparc_code_map)
      if (m.code == code) type = m.type;
  }
  // Reports the library code itself, not an ELF type.
  if (type == no_type) return unsupported(file, code);
  return sparc_howto_of(type);
}

// A null name returns null without a report. A name that no row matches also returns null, but
// unlike the code and type lookups it sets no error.
const reloc_howto* sparc_lookup_howto_name(quib*, const char* name) {
  if (!name) return nullptr;
  // The low table is searched first, in type order, and the first case-insensitive match is
  // returned.
  for (const reloc_howto& h : sparc_howto_table)
    if (equal_ignoring_case(h.name, name)) return &h;
  // The two IFUNC types are not named.
  for (uint32_t type : {R_SPARC_GNU_VTINHERIT, R_SPARC_GNU_VTENTRY, R_SPARC_REV32}) {
    // Of the high table, only these three types can be found by name.
    const reloc_howto* h = sparc_howto_of(type);
    if (equal_ignoring_case(h->name, name)) return h;
  }
  return nullptr;
}

const reloc_howto* sparc_lookup_howto_type(quib* file, uint32_t type) {
  // Any type for which sparc_howto_of gives no descriptor is reported as unsupported and yields
  // null.
  const reloc_howto* h = sparc_howto_of(type);
  return h ? h : unsupported(file, type);
}

// Reports the file, the section and the offset of the relocation along with its type, and returns
// _quib_fail's result to the caller.
bool sparc_unsupported_reloc_at(quib* file, const quib_section* section, uint64_t offset, uint32_t type) {
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA+%#llx): unsupported relocation type %#x", file, section,
                    static_cast<unsigned long long>(offset), type);
}

bool sparc_set_rela_howto(quib* file, quib_reloc* reloc, elf_irela* rela) {
  // The type is taken from r_info with the 32-bit ELF accessor. An unsupported type has already
  // been reported by the lookup, and leaves the howto null.
  reloc->howto = sparc_lookup_howto_type(file, elf32_get_r_type(rela->r_info));
  // False tells the reader to fail. The error was already set by unsupported().
  return reloc->howto != nullptr;
}

// ---- special functions ----

quib_reloc_status sparc_reloc_unsupported(quib*, quib_reloc*, quib_symbol*, void*, quib_section*, quib*, char**) {
  // Ignores every argument. It is the special function of the rows the generic path must refuse,
  // such as R_SPARC_HIPLT22 and R_SPARC_OLO10.
  return QUIB_RS_NOT_SUPPORTED;
}

// The special function of rows whose field is an instruction field. The error-message argument is
// never set.
quib_reloc_status sparc_apply_insn_field(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                         quib_section* input_section, quib* output, char**) {
  return patch_insn(file, reloc, symbol, data, input_section, output);
}
