// The .debug_info side of the DWARF 2-5 reader: unit headers read one at a
// time, abbreviation tables shared through a per-file cache, attribute values
// in every accepted form, DWARF 5 string and address indexes, and address
// ranges entered in the per-file address trie that finds a unit by address.
#include <cstdlib>
#include <cstring>

#include "quib/core/debuglink.h"
#include "quib/core/messages.h"
#include "quib/core/section.h"
#include "quib/dwarf/dwarf2-internal.h"
#include "quib/elf/elf.h"

// ---- reading primitives ----

uint64_t dwarf_read_bytes(const quib* file, const uint8_t*& p, const uint8_t* end, uint32_t size) {
  // A read that would pass `end` sets p to end and returns 0, so every later read also gets 0.
  // Sizes other than 1, 2, 4 or 8 abort.
  if (p > end || static_cast<uint64_t>(end - p) < size) {
    p = end;
    return 0;
  }
  uint64_t v = 0;
  switch (size) {
    case 1:
      v = *p;
      break;
    case 2:
      v = file->target->data_get_u16(p);
      break;
    case 4:
      v = file->target->data_get_u32(p);
      break;
    case 8:
      v = file->target->data_get_u64(p);
      break;
    default:
      quib_abort("dwarf_read_bytes");
  }
  p += size;
  return v;
}

// Reads seven bits per byte, low group first, until a byte without the high bit. Bytes E5 8E 26
// give 101 + 14·128 + 38·16384 = 624485. Groups past bit 63 are dropped, and a run cut off at
// `end` returns what was gathered.
uint64_t dwarf_read_uleb(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  uint32_t shift = 0;
  while (p < end) {
    uint8_t b = *p++;
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  return v;
}

int64_t dwarf_read_sleb(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  uint32_t shift = 0;
  uint8_t b = 0;
  while (p < end) {
    b = *p++;
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  // When the last byte has bit 0x40 set, the value is sign-extended. A single byte 0x7f gives 127,
  // which becomes -1.
  if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
  return static_cast<int64_t>(v);
}

// Bytes 01 02 03 give 0x010203 on a big-endian target and 0x030201 on a little-endian one. Short
// input sets p to end and returns 0.
uint64_t dwarf_read_3_bytes(const quib* file, const uint8_t*& p, const uint8_t* end) {
  if (p > end || end - p < 3) {
    p = end;
    return 0;
  }
  uint64_t v = (uint64_t{p[0]} << 16) | (uint64_t{p[1]} << 8) | p[2];
  if (file->target->data_order == QUIB_ENDIAN_LITTLE) v = (uint64_t{p[2]} << 16) | (uint64_t{p[1]} << 8) | p[0];
  p += 3;
  return v;
}

uint64_t read_address(const quib* file, uint32_t size, const uint8_t*& p, const uint8_t* end) {
  if (p > end || static_cast<uint64_t>(end - p) < size) {
    p = end;
    return 0;
  }
  // On ELF targets whose backend flags sign-extended addresses, a 4-byte 0x80000000 reads as
  // 0xffffffff80000000.
  bool sign_extend = file->target->flavour == QUIB_FLAVOUR_ELF && file->target->elf_backend &&
                     file->target->elf_backend->flags.sign_extended_addresses;
  uint64_t v;
  switch (size) {
    case 8:
      v = file->target->data_get_u64(p);
      break;
    case 4:
      v = sign_extend ? static_cast<uint64_t>(file->target->data_get_s32(p)) : file->target->data_get_u32(p);
      break;
    case 2:
      v = sign_extend ? static_cast<uint64_t>(file->target->data_get_s16(p)) : file->target->data_get_u16(p);
      break;
    default:
      quib_abort("read_address");
  }
  p += size;
  return v;
}

// Moves p past the terminating zero. If none lies before `end`, p goes to end and the result is
// null. An empty string also yields null, though its zero is consumed.
const char* dwarf_read_string(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* start = p;
  const void* nul = p < end ? memchr(p, 0, static_cast<size_t>(end - p)) : nullptr;
  if (!nul) {
    p = end;
    return nullptr;
  }
  p = static_cast<const uint8_t*>(nul) + 1;
  return *start ? reinterpret_cast<const char*>(start) : nullptr;
}

// ---- form classes ----

bool dwarf_is_int_form(uint32_t form) {
  switch (form) {
    case DW_FORM_addr:
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_flag:
    case DW_FORM_flag_present:
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_ref_sig8:
    case DW_FORM_sec_offset:
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
    case DW_FORM_implicit_const:
    case DW_FORM_GNU_ref_alt:
      return true;
    default:
      return false;
  }
}

// Forms whose value this reader places in attr->str. The strx forms count even while their string
// is still unresolved.
bool dwarf_is_str_form(uint32_t form) {
  switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_GNU_strp_alt:
      return true;
    default:
      return false;
  }
}

namespace {

bool is_strx_form(uint32_t form) { return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4); }
bool is_addrx_form(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

// A string at an offset read from the info bytes into one of the string sections.
const char* read_section_string(dwarf_comp_unit* unit, dwarf_debug_file* df, dwarf_section_role role,
                                dwarf_buffer* buffer, const uint8_t*& p, const uint8_t* end) {
  // The offset is consumed even when there is no file to look in, so p stays in step with the
  // attribute list.
  uint64_t offset = dwarf_read_bytes(unit->file, p, end, unit->offset_size);
  if (!df || !df->file) return nullptr;
  if (!dwarf_read_section(df->file, unit->state->names[role], df->symbols, offset, buffer)) return nullptr;
  // The section is loaded with offset 0, so only this check keeps `offset` inside it. An empty
  // string at the offset yields null.
  if (offset >= buffer->size) return nullptr;
  const char* s = reinterpret_cast<const char*>(buffer->data + offset);
  return *s ? s : nullptr;
}

// A block that runs past `end` is recorded as empty and p moves to end. Otherwise the block points
// into the info bytes without copying them.
void read_block(dwarf_attribute* attr, uint64_t size, const uint8_t*& p, const uint8_t* end) {
  if (p > end || static_cast<uint64_t>(end - p) < size) {
    attr->block.size = 0;
    attr->block.data = nullptr;
    p = end;
    return;
  }
  attr->block.size = size;
  attr->block.data = p;
  p += size;
}

}  // namespace

// Clears every value field, then decodes one value of `form` starting at p. It returns the
// position after the value, or null with an error set.
const uint8_t* dwarf_read_attribute(dwarf_attribute* attr, uint32_t form, int64_t implicit_const, dwarf_comp_unit* unit,
                                    const uint8_t* p, const uint8_t* end) {
  quib* file = unit->file;
  attr->form = form;
  attr->u = 0;
  attr->str = nullptr;
  attr->block.size = 0;
  attr->block.data = nullptr;
  // DW_FORM_flag_present takes no bytes, so it is the only form allowed to start at `end`.
  if (p >= end && form != DW_FORM_flag_present)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: info pointer extends beyond end of attributes"), nullptr;
  dwarf_debug_file* df = unit->debug_file;
  switch (form) {
    case DW_FORM_addr:
      attr->u = read_address(file, unit->addr_size, p, end);
      break;
    case DW_FORM_ref_addr:
      // DWARF 2 encodes this reference with the address size; later versions use the offset size.
      attr->u = unit->version == 2 ? read_address(file, unit->addr_size, p, end)
                                   : dwarf_read_bytes(file, p, end, unit->offset_size);
      break;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      attr->u = dwarf_read_bytes(file, p, end, unit->offset_size);
      break;
    case DW_FORM_block2:
      read_block(attr, dwarf_read_bytes(file, p, end, 2), p, end);
      break;
    case DW_FORM_block4:
      read_block(attr, dwarf_read_bytes(file, p, end, 4), p, end);
      break;
    case DW_FORM_block1:
      read_block(attr, dwarf_read_bytes(file, p, end, 1), p, end);
      break;
    case DW_FORM_block:
    case DW_FORM_exprloc:
      read_block(attr, dwarf_read_uleb(p, end), p, end);
      break;
    case DW_FORM_data16:
      read_block(attr, 16, p, end);
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      attr->u = dwarf_read_bytes(file, p, end, 1);
      break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u = dwarf_read_bytes(file, p, end, 2);
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u = dwarf_read_bytes(file, p, end, 4);
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u = dwarf_read_bytes(file, p, end, 8);
      break;
    case DW_FORM_sdata:
      attr->u = static_cast<uint64_t>(dwarf_read_sleb(p, end));
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      attr->u = dwarf_read_uleb(p, end);
      break;
    case DW_FORM_string:
      attr->str = dwarf_read_string(p, end);
      break;
    case DW_FORM_strp:
      attr->str = read_section_string(unit, df, DWARF_SEC_STR, &df->str, p, end);
      break;
    case DW_FORM_line_strp:
      attr->str = read_section_string(unit, df, DWARF_SEC_LINE_STR, &df->line_str, p, end);
      break;
    // Without an alternate file, the offset is still skipped so the following attributes line up.
    case DW_FORM_GNU_strp_alt: {
      dwarf_debug_file* alt = dwarf_open_alt_file(unit);
      if (alt) {
        attr->str = read_section_string(unit, alt, DWARF_SEC_STR_ALT, &alt->str, p, end);
      } else {
        dwarf_read_bytes(file, p, end, unit->offset_size);
      }
      break;
    }
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
      attr->u = form == DW_FORM_strx    ? dwarf_read_uleb(p, end)
                : form == DW_FORM_strx3 ? dwarf_read_3_bytes(file, p, end)
                                        : dwarf_read_bytes(file, p, end,
                                                           form == DW_FORM_strx1   ? 1
                                                           : form == DW_FORM_strx2 ? 2
                                                                                   : 4);
      // While the unit's string-offsets base is still zero, only the index is kept;
      // stash_comp_unit resolves it once the base is known.
      if (unit->str_offsets_base) attr->str = dwarf_read_indexed_string(attr->u, unit);
      break;
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
      attr->u = form == DW_FORM_addrx    ? dwarf_read_uleb(p, end)
                : form == DW_FORM_addrx3 ? dwarf_read_3_bytes(file, p, end)
                                         : dwarf_read_bytes(file, p, end,
                                                            form == DW_FORM_addrx1   ? 1
                                                            : form == DW_FORM_addrx2 ? 2
                                                                                     : 4);
      // The same applies to address indexes: the index stays in attr->u until addr_base is set.
      if (unit->addr_base) attr->u = dwarf_read_indexed_address(attr->u, unit);
      break;
    case DW_FORM_flag_present:
      attr->u = 1;
      break;
    case DW_FORM_implicit_const:
      // The constant comes from the abbreviation, not from the info bytes, and is recorded as an
      // sdata value.
      attr->form = DW_FORM_sdata;
      attr->u = static_cast<uint64_t>(implicit_const);
      break;
    case DW_FORM_indirect: {
      uint64_t real = dwarf_read_uleb(p, end);
      // An indirect implicit_const carries its constant inline, right after the form code.
      if (real == DW_FORM_implicit_const) implicit_const = dwarf_read_sleb(p, end);
      if (real == DW_FORM_indirect) {
        // An indirect form naming itself would recurse without end.
        return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid or unhandled FORM value: %#x",
                          static_cast<uint32_t>(real)),
               nullptr;
      }
      return dwarf_read_attribute(attr, static_cast<uint32_t>(real), implicit_const, unit, p, end);
    }
    default:
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid or unhandled FORM value: %#x", form), nullptr;
  }
  return p;
}

// Example: index 3, offset_size 4 and base 8 read a 4-byte offset at 20 in the offsets section.
// That offset must fall inside the string section, whose trailing zero ends the string. Any
// failure yields null.
const char* dwarf_read_indexed_string(uint64_t index, dwarf_comp_unit* unit) {
  dwarf_debug_file* df = unit->debug_file;
  const dwarf_section_name* names = unit->state->names;
  if (!dwarf_read_section(df->file, names[DWARF_SEC_STR], df->symbols, 0, &df->str) ||
      !dwarf_read_section(df->file, names[DWARF_SEC_STR_OFFSETS], df->symbols, 0, &df->str_offsets))
    return nullptr;
  uint64_t at;
  // Overflow in the index scaling or the base addition is treated as a miss rather than allowed to
  // wrap.
  if (__builtin_mul_overflow(index, unit->offset_size, &at) || __builtin_add_overflow(at, unit->str_offsets_base, &at))
    return nullptr;
  if (at >= df->str_offsets.size || df->str_offsets.size - at < unit->offset_size) return nullptr;
  const uint8_t* p = df->str_offsets.data + at;
  uint64_t offset = dwarf_read_bytes(unit->file, p, df->str_offsets.data + df->str_offsets.size, unit->offset_size);
  if (offset >= df->str.size) return nullptr;
  return reinterpret_cast<const char*>(df->str.data + offset);
}

// Reads the address at addr_base + index × addr_size in the address section. Any failure,
// including an address size of 2, yields 0.
uint64_t dwarf_read_indexed_address(uint64_t index, dwarf_comp_unit* unit) {
  dwarf_debug_file* df = unit->debug_file;
  if (!dwarf_read_section(df->file, unit->state->names[DWARF_SEC_ADDR], df->symbols, 0, &df->addr)) return 0;
  if (unit->addr_size != 4 && unit->addr_size != 8) return 0;
  uint64_t at;
  if (__builtin_mul_overflow(index, unit->addr_size, &at) || __builtin_add_overflow(at, unit->addr_base, &at)) return 0;
  if (at >= df->addr.size || df->addr.size - at < unit->addr_size) return 0;
  const uint8_t* p = df->addr.data + at;
  return dwarf_read_bytes(unit->file, p, df->addr.data + df->addr.size, unit->addr_size);
}

// ---- abbreviations ----

dwarf_abbrev* dwarf_lookup_abbrev(const dwarf_abbrev_table* table, uint32_t number) {
  // Abbreviations are hashed by number into a fixed set of buckets, each a chain linked through
  // next.
  for (dwarf_abbrev* a = table->buckets[number % DWARF_ABBREV_BUCKETS]; a; a = a->next)
    if (a->number == number) return a;
  return nullptr;
}

// Only the heap attribute arrays are freed; the abbreviations and the table live in the pool.
void dwarf_free_abbrev_table(dwarf_abbrev_table* table) {
  if (!table) return;
  for (dwarf_abbrev* head : table->buckets)
    for (dwarf_abbrev* a = head; a; a = a->next) {
      free(a->attrs);
      a->attrs = nullptr;
    }
}

namespace {

// Parses abbreviations from `offset` until a zero number, a number already seen, or the end of the
// section.
dwarf_abbrev_table* read_abbrevs(dwarf_debug_file* df, const dwarf_section_name* names, uint64_t offset) {
  quib* file = df->file;
  if (!dwarf_read_section(file, names[DWARF_SEC_ABBREV], df->symbols, offset, &df->abbrev)) return nullptr;
  auto* table = static_cast<dwarf_abbrev_table*>(quib_pool_zalloc(file, sizeof(dwarf_abbrev_table)));
  if (!table) return nullptr;
  const uint8_t* end = df->abbrev.data + df->abbrev.size;
  const uint8_t* p = df->abbrev.data + offset;
  while (p < end) {
    uint32_t number = static_cast<uint32_t>(dwarf_read_uleb(p, end));
    if (number == 0 || dwarf_lookup_abbrev(table, number)) break;
    auto* a = static_cast<dwarf_abbrev*>(quib_pool_zalloc(file, sizeof(dwarf_abbrev)));
    if (!a) {
      dwarf_free_abbrev_table(table);
      return nullptr;
    }
    a->number = number;
    a->tag = static_cast<uint32_t>(dwarf_read_uleb(p, end));
    a->has_children = p < end ? *p++ != 0 : false;
    uint32_t room = 0;
    for (;;) {
      uint32_t name = static_cast<uint32_t>(dwarf_read_uleb(p, end));
      uint32_t form = static_cast<uint32_t>(dwarf_read_uleb(p, end));
      // The constant is read before the end-of-list check, so the bytes of an implicit_const pair
      // are always consumed.
      int64_t implicit_const = form == DW_FORM_implicit_const ? dwarf_read_sleb(p, end) : -1;
      if (name == 0) break;
      if (a->attr_count == room) {
        // The attribute array grows four entries at a time.
        room += 4;
        auto* grown = static_cast<dwarf_attr_spec*>(quib_heap_realloc(a->attrs, room * sizeof(dwarf_attr_spec)));
        if (!grown) {
          free(a->attrs);
          a->attrs = nullptr;
          dwarf_free_abbrev_table(table);
          return nullptr;
        }
        a->attrs = grown;
      }
      a->attrs[a->attr_count++] = dwarf_attr_spec{name, form, implicit_const};
      if (p >= end) break;
    }
    // New abbreviations go at the head of their bucket.
    dwarf_abbrev** bucket = &table->buckets[number % DWARF_ABBREV_BUCKETS];
    a->next = *bucket;
    *bucket = a;
  }
  return table;
}

// Marks the unit in error and ends the reading of the file's units.
dwarf_comp_unit* unit_failure(dwarf_debug_file* df) {
  // With info_position at the end, the next stash_comp_unit call returns null at once.
  df->info_position = df->info + df->info_size;
  return nullptr;
}

void set_comp_dir(dwarf_comp_unit* unit, const dwarf_attribute& attr) {
  if (!dwarf_is_str_form(attr.form)) {
    _quib_report("DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
    unit->comp_dir = nullptr;
    return;
  }
  const char* dir = attr.str;
  if (dir) {
    const char* colon = strchr(dir, ':');
    // A directory such as "x.:/src" becomes "/src": the part up to a colon that follows a '.' and
    // precedes a '/' is dropped.
    if (colon && colon != dir && colon[-1] == '.' && colon[1] == '/') dir = colon + 1;
  }
  unit->comp_dir = dir;
}

// Applies one attribute of the unit DIE; false marks the unit in error.
bool apply_unit_attribute(dwarf_comp_unit* unit, uint32_t tag, const dwarf_attribute& attr, uint64_t* low,
                          uint64_t* high, bool* high_relative) {
  bool is_int = dwarf_is_int_form(attr.form);
  switch (attr.name) {
    case DW_AT_stmt_list:
      if (is_int) {
        unit->has_stmt_list = true;
        unit->line_offset = static_cast<uint32_t>(attr.u);
      }
      break;
    case DW_AT_name:
      if (dwarf_is_str_form(attr.form)) unit->name = attr.str;
      break;
    case DW_AT_low_pc:
      if (is_int) {
        *low = attr.u;
        // Only a compile unit's low_pc becomes the base for its range lists.
        if (tag == DW_TAG_compile_unit) unit->base_address = *low;
      }
      break;
    case DW_AT_high_pc:
      if (is_int) {
        *high = attr.u;
        *high_relative = attr.form != DW_FORM_addr;
      }
      break;
    case DW_AT_ranges:
      if ((is_int || attr.form == DW_FORM_rnglistx) &&
          !dwarf_read_ranges_attribute(unit, attr, &unit->ranges, &unit->debug_file->trie_root))
        return false;
      break;
    case DW_AT_comp_dir:
      set_comp_dir(unit, attr);
      break;
    case DW_AT_language:
      if (is_int) unit->lang = static_cast<uint32_t>(attr.u);
      break;
    case DW_AT_addr_base:
      // The base attributes are taken in any form, straight from attr.u.
      unit->addr_base = attr.u;
      break;
    case DW_AT_str_offsets_base:
      unit->str_offsets_base = attr.u;
      break;
    case DW_AT_rnglists_base:
      unit->rnglists_base = attr.u;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

// Reads the next unit header at info_position, parses its abbreviations or takes them from the
// cache, and applies the top DIE's attributes. It then records the unit and moves info_position
// past it. Null means no more units; after a failure the position is left at the end.
dwarf_comp_unit* stash_comp_unit(dwarf2_file_state* state, dwarf_debug_file* df) {
  if (!df->info || !df->info_position) return nullptr;
  const uint8_t* info_end = df->info + df->info_size;
  const uint8_t* p = df->info_position;
  if (p >= info_end) return nullptr;
  quib* file = df->file;
  const uint8_t* unit_start = p;
  if (info_end - p < 4) return unit_failure(df);
  uint64_t length = dwarf_read_bytes(file, p, info_end, 4);
  uint8_t offset_size = 4;
  // A first word of 0xffffffff marks 64-bit DWARF, with an 8-byte length following. A first word
  // of zero also selects 8-byte offsets, with the length in the next 4 bytes.
  if (length == 0xffffffff) {
    offset_size = 8;
    length = dwarf_read_bytes(file, p, info_end, 8);
  } else if (length == 0) {
    offset_size = 8;
    length = dwarf_read_bytes(file, p, info_end, 4);
  }
  // The length must cover at least the 2-byte version and fit in what is left of the info bytes.
  if (length == 0 || length < 2 || length > static_cast<uint64_t>(info_end - p)) return unit_failure(df);
  const uint8_t* end = p + length;
  uint32_t version = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 2));
  if (version < 2 || version > 5) {
    // Version 0 stops reading silently; any other unsupported version is reported first.
    if (version == 0) return unit_failure(df);
    return _quib_fail(
               QUIB_ERR_BAD_VALUE,
               "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 and 5 information",
               version),
           unit_failure(df);
  }
  uint32_t addr_size;
  uint64_t abbrev_offset;
  // The DWARF 5 header puts the unit type and address size before the abbreviation offset. Type
  // units then carry an 8-byte signature and a type offset, and skeleton units an 8-byte id. These
  // are skipped here.
  if (version == 5) {
    uint8_t unit_type = static_cast<uint8_t>(dwarf_read_bytes(file, p, end, 1));
    addr_size = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
    abbrev_offset = dwarf_read_bytes(file, p, end, offset_size);
    if (unit_type == DW_UT_type) {
      dwarf_read_bytes(file, p, end, 8);
      dwarf_read_bytes(file, p, end, offset_size);
    } else if (unit_type == DW_UT_skeleton) {
      dwarf_read_bytes(file, p, end, 8);
    }
  } else {
    abbrev_offset = dwarf_read_bytes(file, p, end, offset_size);
    addr_size = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
  }
  if (addr_size > 8)
    return _quib_fail(QUIB_ERR_BAD_VALUE,
                      "DWARF error: found address size '%u', this reader can not handle sizes greater than '%u'",
                      addr_size, 8u),
           unit_failure(df);
  if (addr_size != 2 && addr_size != 4 && addr_size != 8)
    return _quib_fail(
               QUIB_ERR_BAD_VALUE,
               "DWARF error: found address size '%u', this reader can only handle address sizes '2', '4' and '8'",
               addr_size),
           unit_failure(df);
  dwarf_abbrev_table* abbrevs = nullptr;
  // Units that share an abbreviation offset share one parsed table.
  auto cached = df->abbrev_cache->find(abbrev_offset);
  if (cached != df->abbrev_cache->end()) {
    abbrevs = cached->second;
  } else {
    abbrevs = read_abbrevs(df, state->names, abbrev_offset);
    if (!abbrevs) return unit_failure(df);
    (*df->abbrev_cache)[abbrev_offset] = abbrevs;
  }
  uint32_t number = static_cast<uint32_t>(dwarf_read_uleb(p, end));
  if (number == 0) return unit_failure(df);
  dwarf_abbrev* abbrev = dwarf_lookup_abbrev(abbrevs, number);
  if (!abbrev)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: could not find abbrev number %u", number), unit_failure(df);
  auto* unit = static_cast<dwarf_comp_unit*>(quib_pool_zalloc(file, sizeof(dwarf_comp_unit)));
  if (!unit) return unit_failure(df);
  unit->file = file;
  unit->debug_file = df;
  unit->state = state;
  unit->version = version;
  unit->addr_size = static_cast<uint8_t>(addr_size);
  unit->offset_size = offset_size;
  unit->abbrevs = abbrevs;
  unit->info_start = unit_start;
  unit->end = end;

  uint64_t low = 0, high = 0;
  bool high_relative = false;
  // Indexed attributes wait until the bases they need are known.
  dwarf_attribute* deferred = nullptr;
  uint32_t deferred_count = 0, deferred_room = 0;
  bool ok = true;
  for (uint32_t i = 0; ok && i < abbrev->attr_count; i++) {
    dwarf_attribute attr{};
    attr.name = abbrev->attrs[i].name;
    p = dwarf_read_attribute(&attr, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end);
    if (!p) {
      ok = false;
      break;
    }
    if ((is_strx_form(attr.form) && !unit->str_offsets_base) || (is_addrx_form(attr.form) && !unit->addr_base) ||
        (attr.form == DW_FORM_rnglistx && !unit->rnglists_base)) {
      if (deferred_count == deferred_room) {
        // Room grows 0 → 200 → 600 → 1400, and so on.
        deferred_room = deferred_room * 2 + 200;
        auto* grown =
            static_cast<dwarf_attribute*>(quib_heap_realloc(deferred, deferred_room * sizeof(dwarf_attribute)));
        if (!grown) {
          ok = false;
          break;
        }
        deferred = grown;
      }
      deferred[deferred_count++] = attr;
      continue;
    }
    ok = apply_unit_attribute(unit, abbrev->tag, attr, &low, &high, &high_relative);
  }
  for (uint32_t i = 0; ok && i < deferred_count; i++) {
    dwarf_attribute& attr = deferred[i];
    // Deferred attributes are resolved with whatever bases the DIE ended up setting, then applied
    // in their original order.
    if (is_strx_form(attr.form))
      attr.str = dwarf_read_indexed_string(attr.u, unit);
    else if (is_addrx_form(attr.form))
      attr.u = dwarf_read_indexed_address(attr.u, unit);
    ok = apply_unit_attribute(unit, abbrev->tag, attr, &low, &high, &high_relative);
  }
  free(deferred);
  if (ok) {
    // For example, low 0x1000 with a relative high of 0x80 gives the range [0x1000, 0x1080).
    if (high_relative) high += low;
    // A high of zero means no low/high range; any ranges from DW_AT_ranges have already been
    // added.
    if (high != 0 && !dwarf_arange_add(unit, &unit->ranges, &df->trie_root, low, high)) ok = false;
  }
  if (!ok) {
    unit->error = true;
    return unit_failure(df);
  }
  unit->first_child = p;

  if (!df->unit_ranges) {
    df->unit_ranges = new (std::nothrow) std::map<uint64_t, dwarf_comp_unit*>();
    if (!df->unit_ranges) return unit_failure(df);
  }
  // The key is the unit's offset within the info bytes. Two units with the same start are
  // impossible, so such a case aborts.
  uint64_t key = static_cast<uint64_t>(unit_start - df->info);
  if (unit->end <= unit_start || !df->unit_ranges->emplace(key, unit).second) quib_abort("stash_comp_unit");

  // df->units is the newest unit; prev_unit leads back and next_unit forward, with df->oldest at
  // the other end.
  unit->prev_unit = df->units;
  if (df->units)
    df->units->next_unit = unit;
  else
    df->oldest = unit;
  df->units = unit;
  // Units that have no range at all are chained apart, so a search by address can still reach
  // them.
  if (unit->ranges.high == 0) {
    unit->next_without_ranges = df->without_ranges;
    df->without_ranges = unit;
  }
  df->info_position = unit->end;
  return unit;
}

// Finds the unit whose bytes contain p. Units start at 0 and 0x40 with p at offset 0x50:
// upper_bound passes 0x40, one step back gives that unit, and p must lie before its end.
dwarf_comp_unit* dwarf_unit_holding(dwarf_debug_file* df, const uint8_t* p) {
  if (!df->unit_ranges || !df->info || p < df->info) return nullptr;
  uint64_t key = static_cast<uint64_t>(p - df->info);
  auto it = df->unit_ranges->upper_bound(key);
  if (it == df->unit_ranges->begin()) return nullptr;
  --it;
  dwarf_comp_unit* u = it->second;
  return p < u->end ? u : nullptr;
}

// ---- address ranges and the trie ----

dwarf_addr_trie* dwarf_trie_new_leaf(quib* file, uint32_t room) {
  // A leaf holds up to `room` entries. Pool memory starts zeroed, so an interior node made
  // directly from the pool has room 0.
  auto* node = static_cast<dwarf_addr_trie*>(quib_pool_zalloc(file, sizeof(dwarf_addr_trie)));
  if (!node) return nullptr;
  node->room = room;
  node->entries = static_cast<dwarf_trie_entry*>(quib_pool_zalloc(file, room * sizeof(dwarf_trie_entry)));
  return node->entries ? node : nullptr;
}

// Enters [low, high) for `unit` into the node covering addresses from `base` whose top `bits` bits
// are fixed. The node may be replaced, so callers must store the returned pointer. Null means out
// of memory.
dwarf_addr_trie* dwarf_trie_insert(quib* file, dwarf_addr_trie* node, uint64_t base, uint32_t bits,
                                   dwarf_comp_unit* unit, uint64_t low, uint64_t high) {
  if (node->room != 0) {
    for (uint32_t i = 0; i < node->count; i++) {
      dwarf_trie_entry& e = node->entries[i];
      if (e.unit != unit) continue;
      // An entry for the same unit that shares an end or overlaps the new range is widened to
      // cover both, rather than adding a second entry.
      bool touches = e.low == low || e.high == high || (e.low <= low ? low <= e.high : e.low <= high);
      if (touches) {
        if (low < e.low) e.low = low;
        if (high > e.high) e.high = high;
        return node;
      }
    }
    if (node->count == node->room) {
      // Splitting a leaf whose every range spans the whole node would only copy
      // them all into each child, level after level: such a leaf grows instead.
      uint64_t span_end = bits >= 64 ? base : base + (~uint64_t{0} >> bits);
      bool all_span = true;
      for (uint32_t i = 0; all_span && i < node->count; i++)
        all_span = node->entries[i].low <= base && node->entries[i].high >= span_end;
      if (bits < 64 && !all_span) {
        auto* interior = static_cast<dwarf_addr_trie*>(quib_pool_zalloc(file, sizeof(dwarf_addr_trie)));
        if (!interior) return nullptr;
        interior->children = static_cast<dwarf_addr_trie**>(quib_pool_zalloc(file, 256 * sizeof(dwarf_addr_trie*)));
        if (!interior->children) return nullptr;
        for (uint32_t i = 0; i < node->count; i++) {
          const dwarf_trie_entry& e = node->entries[i];
          // Existing entries are spread into the new interior node's children; the new range
          // follows them below.
          if (!dwarf_trie_insert(file, interior, base, bits, e.unit, e.low, e.high)) return nullptr;
        }
        node = interior;
      } else {
        dwarf_addr_trie* bigger = dwarf_trie_new_leaf(file, node->room * 2);
        if (!bigger) return nullptr;
        memcpy(bigger->entries, node->entries, node->count * sizeof(dwarf_trie_entry));
        bigger->count = node->count;
        node = bigger;
      }
    }
    if (node->room != 0) {
      node->entries[node->count++] = dwarf_trie_entry{unit, low, high};
      return node;
    }
  }
  // Each interior level uses the next 8 address bits: shift 56 at the root, 0 at bits 56.
  uint32_t shift = 56 - bits;
  uint64_t clipped_low = low, clipped_high = high;
  if (bits > 0) {
    uint64_t span_end = base + (~uint64_t{0} >> bits);
    if (clipped_low < base) clipped_low = base;
    if (clipped_high > span_end) clipped_high = span_end;
  }
  // The range is clipped to this node before taking child indexes. At the root, low
  // 0x0100000000000000 and high 0x0300000000000001 reach children 1 through 3; high - 1 is used
  // because high is exclusive.
  uint32_t from = static_cast<uint32_t>((clipped_low >> shift) & 0xff);
  uint32_t to = static_cast<uint32_t>(((clipped_high - 1) >> shift) & 0xff);
  for (uint32_t ch = from; ch <= to; ch++) {
    dwarf_addr_trie* child = node->children[ch];
    if (!child) child = dwarf_trie_new_leaf(file, DWARF_TRIE_LEAF_ROOM);
    if (!child) return nullptr;
    // Each child gets the full, unclipped range; clipping only decides which children it enters.
    child = dwarf_trie_insert(file, child, base + (uint64_t{ch} << shift), bits + 8, unit, low, high);
    if (!child) return nullptr;
    node->children[ch] = child;
  }
  return node;
}

// Adds [low, high) both to the address trie, when a root is given, and to the unit's range list.
// An empty range changes nothing.
bool dwarf_arange_add(dwarf_comp_unit* unit, dwarf_arange* first, dwarf_addr_trie** root, uint64_t low, uint64_t high) {
  if (low == high) return true;
  if (root) {
    dwarf_addr_trie* r = dwarf_trie_insert(unit->file, *root, 0, 0, unit, low, high);
    if (!r) return false;
    *root = r;
  }
  // The first range lives inline; a high of zero marks it unused.
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  // Only exact adjacency is merged: [0x10, 0x20) followed by [0x20, 0x30) becomes [0x10, 0x30).
  // Other ranges get a new node, linked right after the first.
  for (dwarf_arange* a = first; a; a = a->next) {
    if (a->high == low) {
      a->high = high;
      return true;
    }
    if (a->low == high) {
      a->low = low;
      return true;
    }
  }
  auto* a = static_cast<dwarf_arange*>(quib_pool_zalloc(unit->file, sizeof(dwarf_arange)));
  if (!a) return false;
  a->low = low;
  a->high = high;
  a->next = first->next;
  first->next = a;
  return true;
}

// Ranges are half-open: an address equal to a range's high is outside it.
bool dwarf_arange_holds(const dwarf_arange* first, uint64_t address) {
  for (const dwarf_arange* a = first; a; a = a->next)
    if (a->low <= address && address < a->high) return true;
  return false;
}

// Reads the range list at `offset`: from .debug_ranges for DWARF 4 and earlier, otherwise from
// .debug_rnglists. Each range is added to `first` and, if given, to the trie. A list that runs off
// its section returns false.
bool dwarf_read_rangelist(dwarf_comp_unit* unit, dwarf_arange* first, dwarf_addr_trie** root, uint64_t offset) {
  dwarf_debug_file* df = unit->debug_file;
  quib* file = unit->file;
  uint64_t base = unit->base_address;
  uint32_t as = unit->addr_size;
  if (unit->version <= 4) {
    if (!df->ranges.data &&
        !dwarf_read_section(df->file, unit->state->names[DWARF_SEC_RANGES], df->symbols, 0, &df->ranges))
      return false;
    if (offset > df->ranges.size) return false;
    const uint8_t* p = df->ranges.data + offset;
    const uint8_t* end = df->ranges.data + df->ranges.size;
    // The mask keeps only addr_size bytes, so a 4-byte 0xffffffff that read_address sign-extended
    // still matches as a base selection entry.
    uint64_t all_ones = as >= 8 ? ~uint64_t{0} : (uint64_t{1} << (as * 8)) - 1;
    for (;;) {
      if (static_cast<uint64_t>(end - p) < 2 * uint64_t{as}) return false;
      uint64_t start = read_address(file, as, p, end);
      uint64_t stop = read_address(file, as, p, end);
      // A pair of zeros ends the list. A start of all ones with a stop that is not all ones sets a
      // new base, and other pairs are offsets from the current base.
      if (start == 0 && stop == 0) return true;
      if ((start & all_ones) == all_ones && (stop & all_ones) != all_ones) {
        base = stop;
        continue;
      }
      if (!dwarf_arange_add(unit, first, root, base + start, base + stop)) return false;
    }
  }
  if (!df->rnglists.data &&
      !dwarf_read_section(df->file, unit->state->names[DWARF_SEC_RNGLISTS], df->symbols, 0, &df->rnglists))
    return false;
  if (offset > df->rnglists.size) return false;
  const uint8_t* p = df->rnglists.data + offset;
  const uint8_t* end = df->rnglists.data + df->rnglists.size;
  while (p < end) {
    uint8_t kind = *p++;
    uint64_t low, high;
    switch (kind) {
      case DW_RLE_end_of_list:
        return true;
      case DW_RLE_offset_pair:
        // Both ends of an offset pair are relative to the base, which starts as the unit's low_pc.
        low = base + dwarf_read_uleb(p, end);
        high = base + dwarf_read_uleb(p, end);
        break;
      case DW_RLE_base_address:
        if (static_cast<uint64_t>(end - p) < as) return false;
        base = read_address(file, as, p, end);
        continue;
      case DW_RLE_start_end:
        if (static_cast<uint64_t>(end - p) < 2 * uint64_t{as}) return false;
        low = read_address(file, as, p, end);
        high = read_address(file, as, p, end);
        break;
      case DW_RLE_start_length:
        if (static_cast<uint64_t>(end - p) < as) return false;
        low = read_address(file, as, p, end);
        high = low + dwarf_read_uleb(p, end);
        break;
      // The indexed kinds take their addresses from .debug_addr.
      case DW_RLE_base_addressx:
        base = dwarf_read_indexed_address(dwarf_read_uleb(p, end), unit);
        continue;
      case DW_RLE_startx_endx:
        low = dwarf_read_indexed_address(dwarf_read_uleb(p, end), unit);
        high = dwarf_read_indexed_address(dwarf_read_uleb(p, end), unit);
        break;
      case DW_RLE_startx_length:
        low = dwarf_read_indexed_address(dwarf_read_uleb(p, end), unit);
        high = low + dwarf_read_uleb(p, end);
        break;
      default:
        return false;
    }
    if (!dwarf_arange_add(unit, first, root, low, high)) return false;
  }
  // The section ended before DW_RLE_end_of_list was reached.
  return false;
}

// Offset forms are read directly. A rnglistx value is an index into the offset array at
// rnglists_base, and the entry found is itself relative to that base. Index 2 with offset_size 4
// and base 12 reads the entry at 20; an entry of 0x30 sends the reader to 0x3c.
bool dwarf_read_ranges_attribute(dwarf_comp_unit* unit, const dwarf_attribute& attr, dwarf_arange* first,
                                 dwarf_addr_trie** root) {
  if (attr.form != DW_FORM_rnglistx) return dwarf_read_rangelist(unit, first, root, attr.u);
  dwarf_debug_file* df = unit->debug_file;
  if (!df->rnglists.data &&
      !dwarf_read_section(df->file, unit->state->names[DWARF_SEC_RNGLISTS], df->symbols, 0, &df->rnglists))
    return false;
  uint64_t at;
  if (__builtin_mul_overflow(attr.u, unit->offset_size, &at) || __builtin_add_overflow(at, unit->rnglists_base, &at))
    return false;
  if (at >= df->rnglists.size || df->rnglists.size - at < unit->offset_size) return false;
  const uint8_t* p = df->rnglists.data + at;
  uint64_t offset = dwarf_read_bytes(unit->file, p, df->rnglists.data + df->rnglists.size, unit->offset_size);
  uint64_t target;
  if (__builtin_add_overflow(offset, unit->rnglists_base, &target)) return false;
  return dwarf_read_rangelist(unit, first, root, target);
}

// The file is kept only if it is an object; otherwise it is closed and a wrong-format error is
// set.
bool dwarf_set_alt_file(dwarf2_file_state* st, const char* path) {
  quib* alt = quib_open_for_reading(path, nullptr);
  if (!alt) return false;
  if (!quib_format_check(alt, QUIB_FORMAT_OBJECT)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    quib_close_file(alt);
    return false;
  }
  st->alt.file = alt;
  return true;
}

// The alternate file is opened at most once per state. Later calls, from any unit, return the same
// one.
dwarf_debug_file* dwarf_open_alt_file(dwarf_comp_unit* unit) {
  dwarf2_file_state* st = unit->state;
  dwarf_debug_file* alt = &st->alt;
  if (alt->file) return alt;
  // The supplementary file named by the unit's file's .gnu_debugaltlink.
  char* path = quib_debug_file_by_altlink(unit->debug_file->file, dwarf_debug_directory);
  if (!path) return nullptr;
  bool opened = dwarf_set_alt_file(st, path);
  free(path);
  return opened ? alt : nullptr;
}
