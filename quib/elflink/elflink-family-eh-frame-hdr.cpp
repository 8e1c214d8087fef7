// The .eh_frame_hdr family: the section the front end makes in an input and
// the link keeps, sized once the FDEs are counted, and written as the sorted
// binary-search table of the output .eh_frame's FDEs.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-families.h"
#include "support/hashtab.h"

// Drops the CIE hash table, which sizing no longer needs, and sets the header's size. The base
// size is 8 bytes: the version, three encoding bytes and the encoded .eh_frame pointer. When a
// table was asked for and eh_frame_hdr is not 2, 12 + 8 per FDE is used instead, so 3 FDEs give 12
// + 24 = 36 bytes.
bool elf_eh_frame_hdr_size(quib_link_context* link) {
  eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link);
  if (!info || !info->hdr_sec) return false;
  if (info->cies) {
    open_hashtab_destroy(info->cies);
    info->cies = nullptr;
  }
  uint64_t size = 8;
  if (link->eh_frame_hdr != 2 && info->table) size = 12 + 8 * uint64_t{info->fde_count};
  info->hdr_sec->size = size;
  return true;
}

// Orders rows by initial_loc and breaks ties by range, so qsort leaves start addresses ascending.
int elf_eh_table_compare(const void* a, const void* b) {
  const auto* x = static_cast<const eh_frame_hdr_entry*>(a);
  const auto* y = static_cast<const eh_frame_hdr_entry*>(b);
  if (x->initial_loc != y->initial_loc) return x->initial_loc < y->initial_loc ? -1 : 1;
  if (x->range != y->range) return x->range < y->range ? -1 : 1;
  return 0;
}

// Encodes the target address plus offset as a signed 4-byte value relative to the place. A place
// with no output section counts as address 0. For example, .eh_frame at 0x2000 and the header at
// 0x1000 with place_offset 4 give 0x2000 - 0x1004 = 0xFFC.
uint8_t elf_eh_frame_hdr_encode_address_default(quib*, quib_link_context*, quib_section* target, uint64_t offset,
                                                quib_section* place, uint64_t place_offset, uint64_t* value) {
  uint64_t place_address = place->output_section ? place->output_section->vma + place->output_offset : 0;
  *value = target->vma + offset - (place_address + place_offset);
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

bool elf_eh_frame_hdr_write(quib* output, quib_link_context* link) {
  eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link);
  // Returns success without writing when there is no header, or when its output section is absent,
  // absolute or excluded.
  if (!info || !link->eh_frame_hdr || !info->hdr_sec) return true;
  quib_section* hdr = info->hdr_sec;
  quib_section* out = hdr->output_section;
  if (!out || quib_is_abs_section(out) || (hdr->flags & QUIB_SEC_EXCLUDE)) return true;
  if (link->eh_frame_hdr == 2) {
    // The compact form was refused when the inputs were read.
    return quib_invariant_failed();
  }
  quib_section* eh_frame = elf_link_table_of(link)->output_sections.eh_frame;
  if (!eh_frame) return false;
  // Rows are written only if a table was asked for, the array exists (or no FDEs were counted),
  // and the collected rows match the counted FDEs. Otherwise only the 8-byte head is written.
  bool rows = info->table && (info->array || info->fde_count == 0) && info->array_count == info->fde_count;
  uint64_t buffer_size = rows ? 12 + 8 * uint64_t{info->fde_count} : 8;
  std::vector<uint8_t> buffer(buffer_size, 0);
  uint64_t value = 0;
  // The .eh_frame pointer is stored at byte 4 of the header, so it is measured from there.
  uint8_t encoding = elf_eh_frame_hdr_encode_address_default(output, link, eh_frame, 0, hdr, 4, &value);
  buffer[0] = 1;
  buffer[1] = encoding;
  constexpr uint8_t count_encoding = DW_EH_PE_udata4;
  constexpr uint8_t table_encoding = DW_EH_PE_datarel | DW_EH_PE_sdata4;
  constexpr uint8_t omitted = DW_EH_PE_omit;
  // Without rows, both the count and the table encodings are set to omit, so readers stop after
  // the pointer.
  buffer[2] = rows ? count_encoding : omitted;
  buffer[3] = rows ? table_encoding : omitted;
  elf_eh_write_encoded(output, buffer.data() + 4, 4, value);
  bool ok = true;
  if (rows) {
    elf_eh_write_encoded(output, buffer.data() + 8, 4, info->fde_count);
    // Sorting keeps the table binary-searchable, and it lets the overlap check compare each row
    // only with the row before it.
    if (info->fde_count) qsort(info->array, info->fde_count, sizeof(eh_frame_hdr_entry), elf_eh_table_compare);
    // Table entries are datarel, so each one is stored relative to the output section's address.
    uint64_t base = out->vma;
    bool overlap = false, overflow = false;
    bool wide = elf_backend_eh_frame_address_size(elf_backend_of(output), output, hdr) == 8;
    for (uint32_t i = 0; i < info->fde_count; i++) {
      const eh_frame_hdr_entry& row = info->array[i];
      int64_t start = static_cast<int64_t>(row.initial_loc - base);
      int64_t fde = static_cast<int64_t>(row.fde - base);
      // The 32-bit range is checked only when the .eh_frame address size is 8 bytes.
      if (wide && (start != static_cast<int32_t>(start) || fde != static_cast<int32_t>(fde))) overflow = true;
      // Rows overlap when one starts before the previous row's start plus range. For example, a
      // previous row at 0x100 with range 0x20 overlaps a next row at 0x110.
      if (i > 0 && row.initial_loc < info->array[i - 1].initial_loc + info->array[i - 1].range) overlap = true;
      // Row i occupies bytes 12+8i (its start) and 16+8i (its FDE address), after the 12-byte
      // head.
      elf_eh_write_encoded(output, buffer.data() + 12 + 8 * uint64_t{i}, 4, static_cast<uint64_t>(start));
      elf_eh_write_encoded(output, buffer.data() + 16 + 8 * uint64_t{i}, 4, static_cast<uint64_t>(fde));
    }
    if (overflow) _quib_report(".eh_frame_hdr entry overflow");
    if (overlap) _quib_report(".eh_frame_hdr refers to overlapping FDEs");
    if (overflow || overlap) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      ok = false;
    }
  }
  // A table that could not be built leaves the rest of the sized section zero.
  std::vector<uint8_t> contents(hdr->size, 0);
  // The copy is clamped to the smaller of the two sizes, so a shorter buffer leaves zeros after
  // it.
  memcpy(contents.data(), buffer.data(), buffer.size() < contents.size() ? buffer.size() : contents.size());
  uint32_t opb = quib_file_octets_per_byte(output, hdr);
  bool written = contents.empty() ||
                 quib_section_set_contents(output, out, contents.data(), hdr->output_offset * opb, contents.size());
  // The rows array is freed whether or not writing succeeded.
  free(info->array);
  info->array = nullptr;
  info->array_capacity = 0;
  return written && ok;
}

namespace {

bool write_eh_frame_hdr(elf_family_pass* pass) { return elf_eh_frame_hdr_write(pass->output, pass->link); }

}  // namespace

// Sized by the discard pass, once the edited .eh_frame sections' FDEs are
// counted (elf_eh_frame_hdr_size): later than the families' sizing.
constinit const elf_section_family elf_family_eh_frame_hdr = {
    .name = "eh-frame-hdr",
    .write = write_eh_frame_hdr,
};
