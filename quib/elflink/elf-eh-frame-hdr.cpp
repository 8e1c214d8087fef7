// The .eh_frame_hdr section's link-wide state: shared with .eh_frame editing,
// keeping or dropping the section and defining __GNU_EH_FRAME_HDR (its family
// sizes and writes it).  Compact frame entries (.eh_frame_entry) are refused:
// the SPARC back ends have no compact encoding.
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

// Requires format_data as well as the ELF flavour, so a file whose ELF data is not set up is
// passed over.
bool is_elf_file(const quib* f) { return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format_data; }

// A section counts as discarded when its output section is the absolute section; a section with no
// output section yet counts as kept.
bool discarded_output(const quib_section* s) { return s->output_section && quib_is_abs_section(s->output_section); }

}  // namespace

// Creates the shared record on first request and hangs it on the link's ELF table, so every caller
// gets the same one. Returns null when the link has no ELF table or the zeroed allocation fails.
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

// Releases the CIE hash table, the header row array and the record, then clears the table's
// pointer so a later elf_eh_frame_hdr_info call starts a fresh record.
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

// Unlike the setter, this only reads and never creates the record, so it returns null until a
// setter or parse has made one.
quib_section* elf_link_eh_frame_hdr_section(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  auto* info = table ? static_cast<eh_frame_hdr_info*>(table->eh_frame_hdr_info) : nullptr;
  return info ? info->hdr_sec : nullptr;
}

// True when some input of the .eh_frame output section is larger than 8 bytes and not discarded;
// inputs of 8 bytes or less are not counted as frame data.
bool elf_eh_frame_present(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  quib_section* out = table ? table->output_sections.eh_frame : nullptr;
  if (!out) return false;
  for (quib_section* s = quib_section_extra_of(out).input_head; s; s = s->input_next)
    if (s->size > 8 && !discarded_output(s)) return true;
  return false;
}

// Matches the name exactly, while elf_link_parse_eh_frame_entries matches it only as a prefix.
bool elf_eh_frame_entry_present(quib_link_context* link) {
  for (quib* f = link->first_input; f; f = f->next_input)
    for (quib_section* s = f->first_section; s; s = s->next)
      if (strcmp(s->name, ".eh_frame_entry") == 0 && !discarded_output(s)) return true;
  return false;
}

bool elf_eh_frame_hdr_setup(quib_link_context* link) {
  eh_frame_hdr_info* info = elf_eh_frame_hdr_info(link);
  // With no header section registered there is nothing to decide, and that is not an error.
  if (!info || !info->hdr_sec) return true;
  quib_section* hdr = info->hdr_sec;
  bool keep = !discarded_output(hdr) && link->eh_frame_hdr != 0;
  // link->eh_frame_hdr picks the source: 2 asks for compact entries, any other non-zero value for
  // ordinary .eh_frame data, and zero has already dropped the header.
  if (keep) keep = link->eh_frame_hdr == 2 ? elf_eh_frame_entry_present(link) : elf_eh_frame_present(link);
  // A dropped header is marked excluded and forgotten, so elf_link_eh_frame_hdr_section then
  // returns null.
  if (!keep) {
    hdr->flags |= QUIB_SEC_EXCLUDE;
    info->hdr_sec = nullptr;
    return true;
  }
  quib_link_sym* entry = nullptr;
  // Defines __GNU_EH_FRAME_HDR at offset 0 of the kept header section; failing to add it fails the
  // setup.
  if (!_quib_generic_link_add_one_symbol(link, hdr->owner, "__GNU_EH_FRAME_HDR", QUIB_SYM_LOCAL, hdr, 0, nullptr, false,
                                         false, &entry))
    return false;
  auto* sym = static_cast<elf_link_sym*>(entry);
  sym->obj_def = 1;
  // Replaces the low two bits of st_other, the ELF visibility field, with hidden before the back
  // end hides the symbol.
  sym->st_other = static_cast<uint8_t>((sym->st_other & ~3) | ELF_VISIBILITY_HIDDEN);
  elf_backend_hide_symbol(link, sym, true);
  return true;
}

// Compact frame entries need the back end's compact encoding and
// cannot-unwind opcode; without them such an input is refused here.
bool elf_link_parse_eh_frame_entries(quib*, quib_link_context* link) {
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  bool supported = bed && bed->compact_eh_encoding && bed->cant_unwind_opcode;
  for (quib* f = link->first_input; f; f = f->next_input) {
    if (!is_elf_file(f)) continue;
    for (quib_section* s = f->first_section; s; s = s->next) {
      // The 15 compared characters are exactly .eh_frame_entry, so names with a suffix after it
      // also match.
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0 || discarded_output(s)) continue;
      // Fails at the first kept compact section, naming its file and section in the message.
      if (!supported)
        return _quib_fail(QUIB_ERR_WRONG_FORMAT, "%pB(%pA): compact frame entries are not supported for this target", f,
                          s);
    }
  }
  if (supported) {
    // No back end of this library supplies the compact form's hooks.
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return true;
}
