// Writing an edited .eh_frame input section: kept entries move to their
// output offsets with fresh lengths, CIE pointers are recomputed (they may
// reach a merged CIE of another input), pc-relative pointers are corrected by
// the distance they moved, pointers made relative are converted, and the rows
// of the .eh_frame_hdr table are collected.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"

namespace {

// Only a terminator has size 4; any FDE is at least 8 bytes plus two pointers.
bool is_terminator(const eh_frame_entry_info* e) { return !e->is_cie && e->size == 4; }

// The signed data form of an address size.
uint8_t signed_form(uint32_t address_size) {
  // Sizes other than 2 and 8 take the 4-byte signed form.
  return address_size == 2 ? DW_EH_PE_sdata2 : address_size == 8 ? DW_EH_PE_sdata8 : DW_EH_PE_sdata4;
}

// An encoding made pc-relative: an absolute pointer first takes the signed form of the address size.
uint8_t made_relative(uint8_t encoding, uint32_t address_size) {
  // E.g. absptr with 8-byte addresses becomes sdata8 with the pcrel bit.
  if ((encoding & 0x0f) == DW_EH_PE_absptr)
    encoding = static_cast<uint8_t>((encoding & 0xf0) | signed_form(address_size));
  return static_cast<uint8_t>(encoding | DW_EH_PE_pcrel);
}

// Per-section state: the input file for reading encoded values, the output for writing them, and
// final_link gating address conversions.
struct writer {
  quib* output;
  quib* file;
  quib_link_context* link;
  quib_section* section;
  eh_frame_hdr_info* hdr;
  uint32_t address_size;
  uint64_t base;  // output address of the section
  bool final_link;
};

bool copy_leb(std::vector<uint8_t>& out, const uint8_t** q, const uint8_t* end) {
  const uint8_t* start = *q;
  uint64_t ignored;
  if (!elf_eh_read_uleb(q, end, &ignored)) return false;
  out.insert(out.end(), start, *q);
  return true;
}

// Rebuilds a CIE at its output place: added augmentation characters and data,
// encodings made relative, the personality pointer converted or corrected.
bool rewrite_cie(writer& w, eh_frame_entry_info* ent, uint8_t* place) {
  // The CIE grows by 2k bytes: an added 'z' brings its character and a length byte, an added 'R'
  // its character and an encoding byte.
  uint32_t k = ent->add_augmentation_size + ent->add_fde_encoding;
  const uint8_t* src = place;
  const uint8_t* end = place + ent->size;
  // Length, id and version are copied as they are; elf_eh_frame_write writes the length
  // afterwards.
  std::vector<uint8_t> out(src, src + 9);  // length, id, version
  const uint8_t* q = src + 9;
  const char* string = reinterpret_cast<const char*>(q);
  size_t length = strnlen(string, static_cast<size_t>(end - q));
  // The augmentation string must end inside the entry.
  if (length == static_cast<size_t>(end - q)) return false;
  uint8_t version = src[8];
  bool has_z = string[0] == 'z';
  if (ent->add_augmentation_size) out.push_back('z');
  if (has_z) out.push_back('z');
  if (ent->add_fde_encoding) out.push_back('R');
  // The original characters after any 'z', with the terminator, follow the inserted ones: "zPL"
  // with an added 'R' becomes "zRPL".
  out.insert(out.end(), string + (has_z ? 1 : 0), string + length + 1);
  q += length + 1;
  const char* rest = string + (has_z ? 1 : 0);
  if (string[0] == 'e' && string[1] == 'h') {
    if (static_cast<uint64_t>(end - q) < w.address_size) return false;
    out.insert(out.end(), q, q + w.address_size);
    q += w.address_size;
    rest = string + 2;
  }
  if (version == 4) {
    if (end - q < 2) return false;
    out.insert(out.end(), q, q + 2);
    q += 2;
  }
  if (!copy_leb(out, &q, end) || !copy_leb(out, &q, end)) return false;  // code and data alignment
  if (version == 1) {
    if (q >= end) return false;
    out.push_back(*q++);
  } else if (!copy_leb(out, &q, end)) {
    return false;
  }
  if (has_z) {
    uint64_t data_length;
    const uint8_t* at = q;
    if (!elf_eh_read_uleb(&q, end, &data_length)) return false;
    if (k == 0) {
      out.insert(out.end(), at, q);
    } else {
      // Growth must keep the one-byte ULEB length, e.g. data length 5 plus k of 1 is written as 6.
      if (data_length + k >= 0x80 || q - at != 1) return false;
      out.push_back(static_cast<uint8_t>(data_length + k));
    }
  } else if (ent->add_augmentation_size) {
    // A newly added 'z' gets length k - 1, counting the added encoding byte.
    out.push_back(static_cast<uint8_t>(k - 1));
  }
  // The added encoding follows the order of the inserted 'z' and 'R'.
  if (ent->add_fde_encoding) out.push_back(static_cast<uint8_t>(DW_EH_PE_pcrel | signed_form(w.address_size)));
  for (const char* c = rest; *c; c++) {
    switch (*c) {
      case 'L':
      case 'R': {
        if (q >= end) return false;
        uint8_t encoding = *q++;
        bool relative = *c == 'L' ? ent->make_lsda_relative : ent->make_relative;
        out.push_back(relative ? made_relative(encoding, w.address_size) : encoding);
        break;
      }
      case 'P': {
        if (q >= end) return false;
        uint8_t encoding = *q++;
        uint32_t width = elf_eh_encoded_size(encoding, w.address_size);
        if (width == 0) return false;
        size_t encoding_at = out.size();
        out.push_back(encoding);
        if ((encoding & 0x70) == DW_EH_PE_aligned) {
          // Alignment padding is measured at the entry's input position and copied as it is.
          uint64_t in = static_cast<uint64_t>(q - src) + ent->offset;
          uint64_t pad = ((in + width - 1) & ~uint64_t{width - 1}) - in;
          if (pad > static_cast<uint64_t>(end - q)) return false;
          out.insert(out.end(), q, q + pad);
          q += pad;
        }
        if (static_cast<uint64_t>(end - q) < width) return false;
        uint64_t value = elf_eh_read_encoded(w.file, q, width, (encoding & DW_EH_PE_signed) != 0);
        // Output address the personality value will occupy.
        uint64_t field = w.base + ent->new_offset + out.size();
        // A converted personality becomes relative to its own output address.
        if (ent->make_per_relative) {
          uint8_t relative = (encoding & 0x0f) == DW_EH_PE_absptr ? static_cast<uint8_t>(width == 2   ? 0x1a
                                                                                         : width == 8 ? 0x1c
                                                                                                      : 0x1b)
                                                                  : static_cast<uint8_t>(encoding | DW_EH_PE_pcrel);
          out[encoding_at] = relative;
          value -= field;
        } else if (ent->per_encoding_relative) {
          // An already pc-relative personality is corrected by how far its field moved: input
          // minus output offset, less the 2k bytes inserted before it.
          value += uint64_t{ent->offset} - ent->new_offset - 2 * k;
        }
        size_t at = out.size();
        out.resize(at + width);
        elf_eh_write_encoded(w.output, out.data() + at, width, value);
        q += width;
        break;
      }
      default:
        break;
    }
  }
  out.insert(out.end(), q, end);
  // Any other size means the bytes did not match what the parse recorded, and the CIE is then left
  // unwritten.
  if (out.size() != uint64_t{ent->size} + 2 * k) return false;
  memcpy(place, out.data(), out.size());
  return true;
}

// Output address of _GLOBAL_OFFSET_TABLE_, or 0 when it is undefined or not yet placed.
uint64_t got_address(quib_link_context* link) {
  quib_link_sym* got = link->link_table
                           ? quib_link_table_lookup(link->link_table, "_GLOBAL_OFFSET_TABLE_", false, false, true)
                           : nullptr;
  bool defined = got && (got->state == QUIB_LINK_DEFINED || got->state == QUIB_LINK_DEFWEAK);
  quib_assert(defined);
  if (!defined || !got->section->output_section) return 0;
  return got->value + got->section->output_offset + got->section->output_section->vma;
}

void rewrite_fde(writer& w, eh_frame_entry_info* ent, uint8_t* place) {
  const eh_frame_entry_info* cie = ent->cie;
  // The CIE pointer is the distance back from its own field to the CIE, which may sit in another
  // input (kept_in); e.g. FDE at output offset 0x80 and CIE at 0x20 give 0x64.
  uint64_t here = w.section->output_offset + ent->new_offset;
  uint64_t there = cie->kept_in ? cie->kept_in->output_offset + cie->new_offset : here;
  elf_eh_write_encoded(w.output, place + 4, 4, here - there + 4);
  uint32_t width = elf_eh_encoded_size(ent->fde_encoding, w.address_size);
  if (width == 0) return;
  // Rows are collected only when the header array exists and the table has not been given up.
  bool collecting = w.hdr && w.hdr->array && w.hdr->table;
  uint8_t application = ent->fde_encoding & 0x70;
  // Distance the entry moved, as unsigned arithmetic that wraps when it moved up.
  uint64_t in_delta = uint64_t{ent->offset} - ent->new_offset;
  if (w.final_link) {
    bool is_signed = (ent->fde_encoding & DW_EH_PE_signed) != 0;
    uint64_t x = elf_eh_read_encoded(w.file, place + 8, width, is_signed);
    uint64_t address = x;
    // A zero initial location is left as it is but still gives a header row with address 0.
    if (x != 0) {
      switch (application) {
        case DW_EH_PE_textrel:
          quib_assert(!collecting);
          break;
        case DW_EH_PE_datarel:
          _quib_report("DW_EH_PE_datarel unspecified for this architecture");
          address = x + got_address(w.link);
          break;
        case DW_EH_PE_pcrel:
          // The target address is computed from the input position; adding in_delta keeps the same
          // target from the entry's new place.
          address = x + w.base + ent->offset + 8;
          x += in_delta;
          break;
        default:
          break;
      }
      // Relative conversion subtracts the field's output address.
      if (ent->make_relative) x -= w.base + ent->new_offset + 8;
      elf_eh_write_encoded(w.output, place + 8, width, x);
    }
    // Rows past the array's capacity are not recorded.
    if (collecting && w.hdr->array_count < w.hdr->array_capacity) {
      eh_frame_hdr_entry& row = w.hdr->array[w.hdr->array_count++];
      // Truncated to 32 bits for 4-byte addresses.
      row.initial_loc = w.address_size == 4 ? address & 0xffffffffu : address;
      row.range = elf_eh_read_encoded(w.file, place + 8 + width, width, false);
      row.fde = w.base + ent->new_offset;
    }
  }
  if (ent->lsda_encoding != DW_EH_PE_omit && ent->cie) {
    uint32_t lsda_width = elf_eh_encoded_size(ent->lsda_encoding, w.address_size);
    uint8_t* field = place + 8 + ent->lsda_offset;
    // The LSDA field is rewritten only when it lies wholly inside the entry.
    if (lsda_width && uint64_t{ent->lsda_offset} + 8 + lsda_width <= ent->size) {
      uint64_t value = elf_eh_read_encoded(w.file, field, lsda_width, (ent->lsda_encoding & DW_EH_PE_signed) != 0);
      if (value != 0) {
        if ((ent->lsda_encoding & 0x70) == DW_EH_PE_pcrel) value += in_delta;
        if (cie->make_lsda_relative) value -= w.base + ent->new_offset + 8 + ent->lsda_offset;
        elf_eh_write_encoded(w.output, field, lsda_width, value);
      }
    }
  }
  if (ent->set_loc && w.final_link) {
    // set_loc operands get the same corrections; shift is the augmentation-length byte inserted
    // below, which moves each operand one byte later.
    uint64_t shift = ent->add_augmentation_size;
    for (uint32_t i = 1; i <= ent->set_loc[0]; i++) {
      uint64_t rel = ent->set_loc[i];
      if (8 + rel + width > ent->size) continue;
      uint8_t* field = place + 8 + rel;
      uint64_t value = elf_eh_read_encoded(w.file, field, width, (ent->fde_encoding & DW_EH_PE_signed) != 0);
      if (value == 0) continue;
      if (application == DW_EH_PE_pcrel) value += in_delta - shift;
      if (ent->make_relative) value -= w.base + ent->new_offset + 8 + rel + shift;
      elf_eh_write_encoded(w.output, field, width, value);
    }
  }
  if (ent->add_augmentation_size) {
    // When the CIE gained a 'z', each of its FDEs gets a zero augmentation length right after the
    // address range, the rest moving up one byte.
    uint32_t at = 8 + 2 * width;
    memmove(place + at + 1, place + at, ent->size - at);
    place[at] = 0;
  }
}

}  // namespace

bool elf_eh_frame_write(quib* output, quib_link_context* link, quib_section* section, uint8_t* contents) {
  quib_section* out = section->output_section;
  // A discarded section writes nothing and succeeds.
  if (!out || quib_is_abs_section(out)) return true;
  uint32_t opb = quib_file_octets_per_byte(output, section);
  eh_frame_section_info* info = elf_eh_frame_section_info(section);
  // Unedited sections are copied unchanged to their output offset.
  if (!info || !info->edited) {
    if (!contents) return true;
    return quib_section_set_contents(output, out, contents, section->output_offset * opb, section->size);
  }
  if (!contents) return false;
  eh_frame_hdr_info* hdr = elf_eh_frame_hdr_info(link);
  // The row array is allocated on the first edited section, sized by fde_count, and shared by all
  // later ones.
  if (hdr && hdr->hdr_sec && hdr->table && !hdr->array && hdr->fde_count) {
    hdr->array =
        static_cast<eh_frame_hdr_entry*>(quib_heap_zalloc(uint64_t{hdr->fde_count} * sizeof(eh_frame_hdr_entry)));
    if (!hdr->array) return false;
    hdr->array_capacity = hdr->fde_count;
  }
  writer w{};
  w.output = output;
  w.file = section->owner;
  w.link = link;
  w.section = section;
  w.hdr = hdr;
  w.address_size = elf_backend_eh_frame_address_size(elf_backend_of(section->owner), section->owner, section);
  w.base = out->vma + section->output_offset;
  w.final_link = link->output_kind != QUIB_OUTPUT_RELOCATABLE;

  uint64_t raw = section->raw_size;
  uint64_t size = section->size;
  // Sized to the larger of the raw and current sizes, since editing may shrink or grow the
  // section.
  std::vector<uint8_t> buffer(raw > size ? raw : size, 0);
  memcpy(buffer.data(), contents, raw);
  uint8_t* buf = buffer.data();
  eh_frame_entry_info* entries = info->entries;
  uint32_t count = info->count;
  // Entries moving up are moved last first and those moving down first first, so none overwrites
  // an entry not yet moved.
  for (uint32_t i = count; i-- > 0;)
    if (!entries[i].removed && entries[i].new_offset > entries[i].offset)
      memmove(buf + entries[i].new_offset, buf + entries[i].offset, entries[i].size);
  for (uint32_t i = 0; i < count; i++)
    if (!entries[i].removed && entries[i].new_offset < entries[i].offset)
      memmove(buf + entries[i].new_offset, buf + entries[i].offset, entries[i].size);

  bool ok = true;
  for (uint32_t i = 0; i < count; i++) {
    eh_frame_entry_info* ent = &entries[i];
    if (ent->removed) continue;
    uint64_t next = size;
    for (uint32_t j = i + 1; j < count; j++)
      if (!entries[j].removed) {
        next = entries[j].new_offset;
        break;
      }
    uint8_t* place = buf + ent->new_offset;
    uint64_t own_end = uint64_t{ent->new_offset} + ent->size;
    // The gap up to the next kept entry or the section end is zeroed and counted in this entry's
    // length, e.g. an entry at 0x10 with the next at 0x28 gets length 0x14.
    if (next > own_end) memset(buf + own_end, 0, next - own_end);
    // A terminator keeps its zero length.
    if (is_terminator(ent)) continue;
    if (ent->is_cie) {
      if ((ent->add_augmentation_size || ent->add_fde_encoding || ent->make_relative || ent->make_lsda_relative ||
           ent->make_per_relative || ent->per_encoding_relative) &&
          !rewrite_cie(w, ent, place)) {
        quib_assert(false);
        ok = false;
      }
    } else if (ent->cie) {
      rewrite_fde(w, ent, place);
    }
    // Written after rewriting, so it replaces any length a rewrite copied.
    elf_eh_write_encoded(output, place, 4, next - ent->new_offset - 4);
  }
  // A failed CIE rewrite is reported only after the section has been written.
  return quib_section_set_contents(output, out, buf, section->output_offset * opb, size) && ok;
}
