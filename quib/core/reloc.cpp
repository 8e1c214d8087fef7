// Applying relocations: reading and writing a relocation field in the file's
// data byte order, the overflow checks, one relocation for a final link or for
// relocatable output, the final-link form the back ends call, clearing fields
// of relocations against discarded sections, and the howto lookups.
#include "quib/core/reloc.h"

#include <cstring>

#include "quib/core/arch.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"

// Fields: type, field bytes, value bits, right shift, bit position, overflow
// kind, negated, pc-relative, addend in contents, subtract offset, store
// addend, addend mask, field mask, special function, name.
const reloc_howto quib_howto_vrt32 = {
    0, 4, 32, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 1, 0, 0xffffffffu, 0xffffffffu, nullptr, "VRT32",
};
// Every field is zero, so read_reloc returns 0 and write_reloc writes nothing for it, and a
// value_bits of 0 makes quib_check_overflow return QUIB_RS_OK at once.
const reloc_howto quib_howto_none = {0, 0, 0, 0, 0, QUIB_OVF_NONE, 0, 0, 0, 0, 0, 0, 0, nullptr, "unused"};

namespace {

// The run-time address of an input section's place in its output.
uint64_t output_address(const quib_section* section) {
  // An input section not yet placed in an output counts from zero. For example, offset 0x10 in an
  // output at vma 0x1000 gives 0x1010.
  return section->output_offset + (section->output_section ? section->output_section->vma : 0);
}

uint32_t file_address_bits(const quib* file) { return static_cast<uint32_t>(quib_file_bits_per_address(file)); }

// A file with no target is never treated as ELF.
bool is_elf(const quib* file) { return file->target && file->target->flavour == QUIB_FLAVOUR_ELF; }

// Section addresses are counted in octets in sections flagged so in ELF files.
uint64_t octets_scaled(quib* file, const quib_section* symsec, uint64_t value) {
  // Only ELF files with the octets flag on the symbol's section are scaled. With 2 octets per
  // byte, 0x100 becomes 0x200.
  if (is_elf(file) && (symsec->flags & QUIB_SEC_ELF_OCTETS)) return value * quib_file_octets_per_byte(file, nullptr);
  return value;
}

uint64_t symbol_base_value(const quib_symbol* symbol) {
  // A symbol in a common section contributes zero, whatever its value field holds.
  return (symbol->section->flags & QUIB_SEC_COMMON) ? 0 : symbol->value;
}

quib_reloc_status overflow_status(quib* file, const reloc_howto* howto, uint64_t relocation) {
  // Kinds with no overflow check skip quib_check_overflow and pass at once.
  if (howto->overflow_kind == QUIB_OVF_NONE) return QUIB_RS_OK;
  return quib_check_overflow(howto->overflow_kind, howto->value_bits, howto->right_shift, file_address_bits(file),
                             relocation);
}

uint64_t positioned(const reloc_howto* howto, uint64_t relocation) {
  // The low right_shift bits are dropped before the value moves to its bit position. For example,
  // right_shift 2 and bit_position 0 turn 0x1004 into 0x401.
  return (relocation >> howto->right_shift) << howto->bit_position;
}

}  // namespace

// ---- fields ----

uint64_t read_reloc(quib* file, const uint8_t* place, const reloc_howto* howto) {
  const quib_target* t = file->target;
  // Sizes 2, 4 and 8 go through the target's data-order getters. The 3-byte size picks the big- or
  // little-endian helper from data_order. Any other size aborts.
  switch (howto->field_bytes) {
    case 0:
      return 0;
    case 1:
      return place[0];
    case 2:
      return t->data_get_u16(place);
    case 3:
      return t->data_order == QUIB_ENDIAN_BIG ? quib_get_be24(place) : quib_get_le24(place);
    case 4:
      return t->data_get_u32(place);
    case 8:
      return t->data_get_u64(place);
    default:
      quib_abort("read_reloc");
  }
}

void write_reloc(quib* file, uint64_t value, uint8_t* place, const reloc_howto* howto) {
  const quib_target* t = file->target;
  switch (howto->field_bytes) {
    case 0:
      return;
    case 1:
      // The cast keeps only the low byte of the value.
      place[0] = static_cast<uint8_t>(value);
      return;
    case 2:
      t->data_put_16(value, place);
      return;
    case 3:
      if (t->data_order == QUIB_ENDIAN_BIG)
        quib_put_be24(value, place);
      else
        quib_put_le24(value, place);
      return;
    case 4:
      t->data_put_32(value, place);
      return;
    case 8:
      t->data_put_64(value, place);
      return;
    default:
      quib_abort("write_reloc");
  }
}

void _quib_apply_reloc_field(quib* file, uint8_t* place, const reloc_howto* howto, uint64_t value) {
  // The bits outside field_mask are kept as they are. The addend bits already in the field are
  // added to the value, and the sum is masked back into the field. With both masks 0xffff, x
  // 0x12340010 and value 0x20, the result is 0x12340030.
  uint64_t x = read_reloc(file, place, howto);
  // Negation is two's complement, so the addition wraps within field_mask.
  if (howto->negated) value = -value;
  x = (x & ~howto->field_mask) | (((x & howto->addend_mask) + value) & howto->field_mask);
  write_reloc(file, x, place, howto);
}

// ---- checks ----

quib_reloc_status quib_check_overflow(uint32_t kind, uint32_t value_bits, uint32_t right_shift, uint32_t address_bits,
                                      uint64_t value) {
  // A field with no value bits cannot overflow.
  if (value_bits == 0) return QUIB_RS_OK;
  uint64_t valuemask = quib_reloc_low_mask(value_bits);
  // addrmask covers the value bits shifted into place plus the address width, so bits above the
  // address width never count toward overflow.
  uint64_t addrmask = (valuemask << right_shift) | quib_reloc_low_mask(address_bits);
  uint64_t a = (value & addrmask) >> right_shift;
  uint64_t signmask;
  switch (kind) {
    case QUIB_OVF_NONE:
      return QUIB_RS_OK;
    case QUIB_OVF_SIGNED:
      // Signed fields take the sign bit and every bit above it.
      signmask = ~(valuemask >> 1);
      break;
    case QUIB_OVF_BITFIELD:
      // Bitfield takes only the bits above the field, so a value that fits as either signed or
      // unsigned passes.
      signmask = ~valuemask;
      break;
    case QUIB_OVF_UNSIGNED:
      // Unsigned fields overflow when any bit is set above valuemask.
      return (a & ~valuemask) ? QUIB_RS_OVERFLOW : QUIB_RS_OK;
    default:
      quib_abort("quib_check_overflow");
  }
  // The bits from the sign bit up, within the address, are all clear or all set.
  uint64_t b = a & signmask;
  // Take a signed 16-bit field, 32-bit addresses and no shift. 0xffff8000 leaves b equal to
  // signmask within the address, so it passes. 0x8000 leaves b 0x8000, which is neither zero nor
  // all set, so it overflows.
  return b != 0 && b != (signmask & (addrmask >> right_shift)) ? QUIB_RS_OVERFLOW : QUIB_RS_OK;
}

bool quib_reloc_offset_fits(const reloc_howto* howto, quib* file, const quib_section* section, uint64_t octets) {
  uint64_t limit = quib_section_limit(file, section);
  // Checking limit >= octets first keeps the subtraction from wrapping. With limit 8, octets 6 and
  // a 4-byte field, only 2 bytes remain, so the field does not fit.
  return limit >= octets && limit - octets >= howto->field_bytes;
}

// ---- applying ----

quib_reloc_status _quib_relocate_contents(const reloc_howto* howto, quib* file, uint64_t relocation, uint8_t* place) {
  uint64_t x = read_reloc(file, place, howto);
  quib_reloc_status status = quib_relocate_field(howto, file, relocation, &x);
  // The field is written back whatever status quib_relocate_field returned.
  write_reloc(file, x, place, howto);
  return status;
}

quib_reloc_status _quib_link_relocate_at(const reloc_howto* howto, quib* input, quib_section* input_section,
                                         uint8_t* contents, uint64_t offset, uint64_t value, int64_t addend) {
  uint64_t octets = offset * quib_file_octets_per_byte(input, input_section);
  // An offset outside the section returns before the contents are touched.
  if (!quib_reloc_offset_fits(howto, input, input_section, octets)) return QUIB_RS_OUT_OF_RANGE;
  uint64_t relocation = value + static_cast<uint64_t>(addend);
  if (howto->pc_rel) {
    relocation -= output_address(input_section);
    // subtract_offset takes away the offset in bytes, not the scaled octets.
    if (howto->subtract_offset) relocation -= offset;
  }
  return _quib_relocate_contents(howto, input, relocation, contents + octets);
}

quib_reloc_status _quib_reloc_clear_field(const reloc_howto* howto, quib* file, quib_section* section,
                                          uint8_t* contents, uint64_t octets) {
  if (!quib_reloc_offset_fits(howto, file, section, octets)) return QUIB_RS_OUT_OF_RANGE;
  uint8_t* place = contents + octets;
  // The bits outside field_mask survive, and the field itself is zeroed.
  uint64_t x = read_reloc(file, place, howto) & ~howto->field_mask;
  // A cleared pair of addresses must not read as the list's terminating pair.
  if (section->name && strcmp(section->name, ".debug_ranges") == 0) x |= howto->field_mask & 1;
  write_reloc(file, x, place, howto);
  return QUIB_RS_OK;
}

quib_reloc_status quib_relocate_one(quib* file, quib_reloc* reloc, uint8_t* data, quib_section* input_section,
                                    quib* output, char** error_message) {
  quib_symbol* symbol = *reloc->symbol_slot;
  quib_section* symsec = symbol->section;
  // Undefined is flagged only in a final link (output null), for a symbol that is not weak. The
  // field is still applied, and the flag decides the returned status later.
  quib_reloc_status flag =
      quib_is_und_section(symsec) && !(symbol->flags & QUIB_SYM_WEAK) && !output ? QUIB_RS_UNDEFINED : QUIB_RS_OK;
  const reloc_howto* howto = reloc->howto;
  // Without a howto, only an absolute symbol in relocatable output succeeds, by moving the
  // relocation's address.
  if (!howto) {
    if (output && quib_is_abs_section(symsec)) {
      reloc->address += input_section->output_offset;
      return QUIB_RS_OK;
    }
    return QUIB_RS_UNDEFINED;
  }
  if (howto->special_fn) {
    // A special function may handle the whole relocation. Only QUIB_RS_CONTINUE falls through to
    // the generic path.
    quib_reloc_status r = howto->special_fn(file, reloc, symbol, data, input_section, output, error_message);
    if (r != QUIB_RS_CONTINUE) return r;
  }
  // An absolute symbol in relocatable output only moves with its section, and the contents stay
  // untouched.
  if (output && quib_is_abs_section(symsec)) {
    reloc->address += input_section->output_offset;
    return QUIB_RS_OK;
  }
  uint64_t octets = reloc->address * quib_file_octets_per_byte(file, input_section);
  // This range check runs after the special function, which may have returned already.
  if (!quib_reloc_offset_fits(howto, file, input_section, octets)) return QUIB_RS_OUT_OF_RANGE;

  // Relocatable output whose addend lives outside the contents uses only output_offset. So does a
  // symbol whose section has no output section.
  uint64_t base = (output && !howto->addend_in_contents) || !symsec->output_section
                      ? symsec->output_offset
                      : symsec->output_section->vma + symsec->output_offset;
  // Take symbol value 0x20, an output vma of 0x1000, an output_offset of 0x40 and an addend of 4.
  // These give 0x1064. A pc-relative field in a section placed at 0x1000 then holds 0x64.
  uint64_t relocation =
      symbol_base_value(symbol) + octets_scaled(file, symsec, base) + static_cast<uint64_t>(reloc->addend);
  if (howto->pc_rel) {
    relocation -= output_address(input_section);
    if (howto->subtract_offset) relocation -= reloc->address;
  }
  if (output) {
    // Relocatable output: the relocation moves with its section and carries
    // the value as its addend; only partial-in-place ones also touch contents.
    reloc->address += input_section->output_offset;
    reloc->addend = static_cast<int64_t>(relocation);
    if (!howto->addend_in_contents) return flag;
  }
  // An undefined symbol outranks any overflow result, and fields with no overflow kind return the
  // flag. The field is written even when the status is an overflow.
  quib_reloc_status status = howto->overflow_kind == QUIB_OVF_NONE ? flag
                             : flag == QUIB_RS_UNDEFINED           ? QUIB_RS_UNDEFINED
                                                                   : overflow_status(file, howto, relocation);
  _quib_apply_reloc_field(file, data + octets, howto, positioned(howto, relocation));
  return status;
}

// data_start holds the section's bytes from data_start_offset on. Every field address is taken
// back by that offset, and the special function gets the pointer rebased to the section's start
// with file as its output.
quib_reloc_status quib_relocate_one_into(quib* file, quib_reloc* reloc, uint8_t* data_start, uint64_t data_start_offset,
                                         quib_section* input_section, char** error_message) {
  quib_symbol* symbol = *reloc->symbol_slot;
  quib_section* symsec = symbol->section;
  const reloc_howto* howto = reloc->howto;
  // Without a descriptor there is no field to install into.
  if (!howto) return quib_is_abs_section(symsec) ? QUIB_RS_OK : QUIB_RS_UNDEFINED;
  if (howto->special_fn) {
    quib_reloc_status r =
        howto->special_fn(file, reloc, symbol, data_start - data_start_offset, input_section, file, error_message);
    if (r != QUIB_RS_CONTINUE) return r;
  }
  uint64_t relocation;
  // With store_addend the addend alone is the value, and the contents change only when the addend
  // also lives in them.
  if (howto->store_addend) {
    relocation = static_cast<uint64_t>(reloc->addend);
    if (!howto->addend_in_contents) return QUIB_RS_OK;
  } else {
    // An absolute symbol leaves both the addend and the contents as they were.
    if (quib_is_abs_section(symsec)) return QUIB_RS_OK;
    // The symbol section's vma joins the value only when the addend is kept in the contents.
    relocation = symbol_base_value(symbol) +
                 (howto->addend_in_contents ? octets_scaled(file, symsec, symsec->vma) : 0) +
                 static_cast<uint64_t>(reloc->addend);
    if (howto->pc_rel) {
      // The section's own vma is used here, not its output address, because the relocation stays
      // in its input section.
      relocation -= input_section->vma;
      if (howto->addend_in_contents && howto->subtract_offset) relocation -= reloc->address;
    }
    // The computed value becomes the new addend even when it is also installed into the contents
    // below.
    reloc->addend = static_cast<int64_t>(relocation);
    if (!howto->addend_in_contents) return QUIB_RS_OK;
  }
  uint64_t octets = reloc->address * quib_file_octets_per_byte(file, input_section);
  if (!quib_reloc_offset_fits(howto, file, input_section, octets)) return QUIB_RS_OUT_OF_RANGE;
  quib_reloc_status status = overflow_status(file, howto, relocation);
  // The offset is taken back so the place indexes into the buffer that begins at data_start.
  _quib_apply_reloc_field(file, data_start + octets - data_start_offset, howto, positioned(howto, relocation));
  return status;
}

// ---- lookup ----

const reloc_howto* quib_howto_for_code(quib* file, uint32_t code) {
  const quib_target* t = file->target;
  // Without a target or a target lookup, the norelocs form sets QUIB_ERR_INVALID_OPERATION and
  // returns null.
  return t && t->howto_by_code ? t->howto_by_code(file, code) : _quib_norelocs_howto_by_code(file, code);
}

const reloc_howto* quib_howto_for_name(quib* file, const char* name) {
  const quib_target* t = file->target;
  return t && t->howto_by_name ? t->howto_by_name(file, name) : _quib_norelocs_howto_by_name(file, name);
}

const reloc_howto* _quib_default_howto_for_code(quib* file, uint32_t code) {
  // Only the constructor code on files with 32-bit addresses has a default. Every other code gets
  // null without setting an error.
  return code == QUIB_RELOC_CTOR && quib_file_bits_per_address(file) == 32 ? &quib_howto_vrt32 : nullptr;
}

const reloc_howto* _quib_norelocs_howto_by_code(quib*, uint32_t) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

const reloc_howto* _quib_norelocs_howto_by_name(quib*, const char*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

int64_t _quib_nodynamic_read_relocs(quib*, quib_reloc**, quib_symbol**) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  // -1 stands for a failed count, with the error code already set.
  return -1;
}

bool _quib_unrecognized_reloc(quib* file, quib_section* section, uint32_t type) {
  // The arguments follow the format's order: file for %pB, type for %#x, then section for %pA. The
  // error is then set through _quib_fail with the version text.
  _quib_report("%pB: unrecognized relocation type %#x in section `%pA'", file, type, section);
  return _quib_fail(QUIB_ERR_BAD_VALUE, "is this version of the linker - %s - out of date ?", QUIB_VERSION_TEXT);
}
