// The .eh_frame_hdr section: the link-wide state shared with .eh_frame
// editing, keeping or dropping the section and defining __GNU_EH_FRAME_HDR,
// sizing it once the FDEs are counted, and writing the sorted binary-search
// table.  Compact frame entries (.eh_frame_entry) are refused: the SPARC
// back ends have no compact encoding.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-families.h"
#include "quib/link/linker.h"
#include "support/hashtab.h"

namespace {

bool is_elf_file(const quib* f) {
  return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format_data;
}

bool discarded_output(const quib_section* s) { return s->output_section && quib_is_abs_section(s->output_section); }

}  // namespace

eh_frame_hdr_info* elf_eh_frame_hdr_info(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return nullptr;
  if (!table->eh_frame_hdr_info) {
    auto* info = static_cast<eh_frame_hdr_info*>(quib_heap_zalloc(sizeof(eh_frame_hdr_info)));
    if (!info) return nullptr;
    // Possible until a parse error or an FDE encoding rules the table out.
    info->table = true;
    table->eh_frame_hdr_info = info;
  }
  return static_cast<eh_frame_hdr_info*>(table->eh_frame_hdr_info);
}

void elf_eh_frame_hdr_info_free(elf_link_table* table) {
  auto* info = static_cast<eh_frame_hdr_info*>(table->eh_frame_hdr_info);
  if (!info) return;
  if (info->cies) open_hashtab_destroy(info->cies);
  free(info->array);
  free(info);
  table->eh_frame_hdr_info = nullptr;
}

void elf_link_set_eh_frame_hdr_section(quib_link_context* link, quib_section* section) {
  if (eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link)) info->hdr_sec = section;
}

quib_section* elf_link_eh_frame_hdr_section(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  auto* info = table ? static_cast<eh_frame_hdr_info*>(table->eh_frame_hdr_info) : nullptr;
  return info ? info->hdr_sec : nullptr;
}

bool elf_eh_frame_present(quib_link_context* link) {
  quib_section* out = link->output ? quib_section_by_name(link->output, ".eh_frame") : nullptr;
  if (!out) return false;
  for (quib_section* s = quib_section_extra_of(out).input_head; s; s = s->input_next)
    if (s->size > 8 && !discarded_output(s)) return true;
  return false;
}

bool elf_eh_frame_entry_present(quib_link_context* link) {
  for (quib* f = link->first_input; f; f = f->next_input)
    for (quib_section* s = f->first_section; s; s = s->next)
      if (strcmp(s->name, ".eh_frame_entry") == 0 && !discarded_output(s)) return true;
  return false;
}

bool elf_eh_frame_hdr_setup(quib_link_context* link) {
  eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link);
  if (!info || !info->hdr_sec) return true;
  quib_section* hdr = info->hdr_sec;
  bool keep = !discarded_output(hdr) && link->eh_frame_hdr != 0;
  if (keep) keep = link->eh_frame_hdr == 2 ? elf_eh_frame_entry_present(link) : elf_eh_frame_present(link);
  if (!keep) {
    hdr->flags |= QUIB_SEC_EXCLUDE;
    info->hdr_sec = nullptr;
    return true;
  }
  quib_link_sym* entry = nullptr;
  if (!_quib_generic_link_add_one_symbol(link, hdr->owner, "__GNU_EH_FRAME_HDR", QUIB_SYM_LOCAL, hdr, 0, nullptr,
                                         false, false, &entry))
    return false;
  auto* sym = static_cast<elf_link_sym*>(entry);
  sym->obj_def = 1;
  sym->st_other = static_cast<uint8_t>((sym->st_other & ~3) | ELF_VISIBILITY_HIDDEN);
  elf_backend_hide_symbol(link, sym, true);
  return true;
}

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

int elf_eh_table_compare(const void* a, const void* b) {
  const auto* x = static_cast<const eh_frame_hdr_entry*>(a);
  const auto* y = static_cast<const eh_frame_hdr_entry*>(b);
  if (x->initial_loc != y->initial_loc) return x->initial_loc < y->initial_loc ? -1 : 1;
  if (x->range != y->range) return x->range < y->range ? -1 : 1;
  return 0;
}

uint8_t elf_eh_frame_hdr_encode_address_default(quib*, quib_link_context*, quib_section* target, uint64_t offset,
                                                quib_section* place, uint64_t place_offset, uint64_t* value) {
  uint64_t place_address = place->output_section ? place->output_section->vma + place->output_offset : 0;
  *value = target->vma + offset - (place_address + place_offset);
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

bool elf_eh_frame_hdr_write(quib* output, quib_link_context* link) {
  eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link);
  if (!info || !link->eh_frame_hdr || !info->hdr_sec) return true;
  quib_section* hdr = info->hdr_sec;
  quib_section* out = hdr->output_section;
  if (!out || quib_is_abs_section(out) || (hdr->flags & QUIB_SEC_EXCLUDE)) return true;
  if (link->eh_frame_hdr == 2) {
    // The compact form was refused when the inputs were read.
    quib_assert(false);
    return false;
  }
  quib_section* eh_frame = quib_section_by_name(output, ".eh_frame");
  if (!eh_frame) return false;
  bool rows = info->table && (info->array || info->fde_count == 0) && info->array_count == info->fde_count;
  uint64_t buffer_size = rows ? 12 + 8 * uint64_t{info->fde_count} : 8;
  std::vector<uint8_t> buffer(buffer_size, 0);
  uint64_t value = 0;
  uint8_t encoding = elf_eh_frame_hdr_encode_address_default(output, link, eh_frame, 0, hdr, 4, &value);
  buffer[0] = 1;
  buffer[1] = encoding;
  constexpr uint8_t count_encoding = DW_EH_PE_udata4;
  constexpr uint8_t table_encoding = DW_EH_PE_datarel | DW_EH_PE_sdata4;
  constexpr uint8_t omitted = DW_EH_PE_omit;
  buffer[2] = rows ? count_encoding : omitted;
  buffer[3] = rows ? table_encoding : omitted;
  elf_eh_write_encoded(output, buffer.data() + 4, 4, value);
  bool ok = true;
  if (rows) {
    elf_eh_write_encoded(output, buffer.data() + 8, 4, info->fde_count);
    if (info->fde_count) qsort(info->array, info->fde_count, sizeof(eh_frame_hdr_entry), elf_eh_table_compare);
    uint64_t base = out->vma;
    bool overlap = false, overflow = false;
    bool wide = elf_backend_eh_frame_address_size(elf_backend_of(output), output, hdr) == 8;
    for (uint32_t i = 0; i < info->fde_count; i++) {
      const eh_frame_hdr_entry& row = info->array[i];
      int64_t start = static_cast<int64_t>(row.initial_loc - base);
      int64_t fde = static_cast<int64_t>(row.fde - base);
      if (wide && (start != static_cast<int32_t>(start) || fde != static_cast<int32_t>(fde))) overflow = true;
      if (i > 0 && row.initial_loc < info->array[i - 1].initial_loc + info->array[i - 1].range) overlap = true;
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
  memcpy(contents.data(), buffer.data(), buffer.size() < contents.size() ? buffer.size() : contents.size());
  uint32_t opb = quib_file_octets_per_byte(output, hdr);
  bool written = contents.empty() ||
                 quib_section_set_contents(output, out, contents.data(), hdr->output_offset * opb, contents.size());
  free(info->array);
  info->array = nullptr;
  info->array_capacity = 0;
  return written && ok;
}

// Compact frame entries need the back end's compact encoding and
// cannot-unwind opcode; without them such an input is refused here.
bool elf_link_parse_eh_frame_entries(quib*, quib_link_context* link) {
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  bool supported = bed && bed->compact_eh_encoding && bed->cant_unwind_opcode;
  for (quib* f = link->first_input; f; f = f->next_input) {
    if (!is_elf_file(f)) continue;
    for (quib_section* s = f->first_section; s; s = s->next) {
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0 || discarded_output(s)) continue;
      if (!supported) {
        _quib_report("%pB(%pA): compact frame entries are not supported for this target", f, s);
        quib_set_error(QUIB_ERR_WRONG_FORMAT);
        return false;
      }
    }
  }
  if (supported) {
    // No back end of this library supplies the compact form's hooks.
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return true;
}

namespace {

bool write_eh_frame_hdr(elf_family_pass* pass) { return elf_eh_frame_hdr_write(pass->output, pass->link); }

}  // namespace

constinit const elf_section_family elf_family_eh_frame_hdr = {
    .name = "eh-frame-hdr",
    .write = write_eh_frame_hdr,
};
