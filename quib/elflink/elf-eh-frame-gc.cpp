// Section garbage collection through .eh_frame: a kept code section keeps
// what its FDEs refer to (the LSDA in .gcc_except_table, say) and, once, what
// their CIEs refer to (the personality routine).  The FDE lists are built by
// the .eh_frame parse; the marking of one relocation is the collector's.
#include <cstdint>

#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-relocs.h"

// The collector's marking of the cookie's current relocation (section garbage collection).
bool elf_link_gc_mark_reloc(quib_link_context* link, quib_section* section, elf_gc_mark_fn hook,
                            elf_reloc_cookie* cookie);

namespace {

// Marks the relocations inside one entry, from its first one on, passing over
// the one at skip (an FDE's initial location, which names the code itself).
bool mark_entry_relocs(quib_link_context* link, quib_section* eh_frame, const eh_frame_entry_info* ent,
                       elf_gc_mark_fn hook, elf_reloc_cookie* cookie, uint64_t skip) {
  if (!cookie->relocs) return true;
  uint64_t end = uint64_t{ent->offset} + ent->size;
  for (elf_irela* r = cookie->relocs + ent->reloc_index; r < cookie->reloc_end && r->r_offset < end; r++) {
    if (r->r_offset == skip) continue;
    cookie->reloc = r;
    if (!elf_link_gc_mark_reloc(link, eh_frame, hook, cookie)) return false;
  }
  return true;
}

}  // namespace

bool elf_eh_gc_mark_section_fdes(quib_link_context* link, quib_section* code, quib_section* eh_frame,
                                 elf_gc_mark_fn hook, elf_reloc_cookie* cookie) {
  eh_frame_section_info* info = elf_eh_frame_section_info(eh_frame);
  elf_section_info* ci = elf_section_data(code);
  if (!info || !ci) return true;
  const eh_frame_entry_info* first = info->entries;
  const eh_frame_entry_info* last = info->entries + info->count;
  for (eh_frame_entry_info* fde = elf_section_extra(ci).eh_frame_entries; fde; fde = fde->next_for_section) {
    // A file's FDEs of other .eh_frame sections are marked through those.
    if (fde < first || fde >= last || !fde->cie) continue;
    if (!mark_entry_relocs(link, eh_frame, fde, hook, cookie, uint64_t{fde->offset} + 8)) return false;
    eh_frame_entry_info* cie = fde->cie;
    if (!cie->gc_mark) {
      cie->gc_mark = 1;
      if (!mark_entry_relocs(link, eh_frame, cie, hook, cookie, ~uint64_t{0})) return false;
    }
  }
  return true;
}
