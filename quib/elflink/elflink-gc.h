// Section garbage collection for ELF links: marking the input sections reachable
// from the roots through relocations, excluding the rest, the default back-end
// hooks that choose roots and follow relocations, vtable records, hiding the
// symbols of removed sections, and INPUT_SECTION_FLAGS tests.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct quib_flag_info;
struct elf_reloc_cookie;

// The section a relocation keeps alive (the back end's gc_mark_hook form), or null.
using elf_gc_mark_hook = elf_gc_mark_fn;

// Sections marked whose references are still to be followed; the link table
// points at the list while marking runs.  Marks made while the list drains
// (through the .eh_frame editor, say) only add to it.
struct elf_gc_work_list {
  struct mark {
    quib_section* section;
    elf_gc_mark_hook hook;
  };
  std::vector<mark> marks;
  bool draining = false;
  // The collected inputs' sections in list order, gathered by the walk over
  // the roots, so that the later walks go through an array and fetch the
  // records ahead instead of following each section's link.
  struct file_sections {
    const quib* input;
    uint32_t first;
    uint32_t count;
  };
  std::vector<quib_section*> sections;
  std::vector<file_sections> files;
  size_t next_file = 0;  // the cursor of the walk in progress
  // The input whose debugging sections are all marked while they are marked
  // again with the debug hook: their relocations against local symbols can
  // keep nothing more (the hook keeps only debugging sections, and a local
  // symbol's section is the input's own).
  const quib* debug_marked_input = nullptr;
  // The __start_ and __stop_ symbols whose sections are all marked, in a
  // link whose table is not the ELF linker's.
  std::unordered_set<const quib_link_sym*> start_stop_followed;
};

// The ELF vectors' gc_sections operation.
bool elf_link_gc_sections(quib* output, quib_link_context* link);
bool elf_link_gc_mark_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook);
bool elf_link_gc_mark_reloc(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook,
                            elf_reloc_cookie* cookie);
// The section kept by the cookie's current relocation; *start_stop (when given)
// is set when that is the section of a __start_/__stop_ symbol.
quib_section* elf_link_gc_reloc_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook,
                                        elf_reloc_cookie* cookie, bool* start_stop);

// ---- back-end defaults ----
quib_section* elf_link_gc_reloc_target_default(quib_section* section, quib_link_context* link, elf_irela* reloc,
                                               elf_link_sym* entry, elf_isym* symbol);
bool elf_link_gc_mark_extra_sections(quib_link_context* link, elf_gc_mark_hook hook);
bool elf_link_gc_keep_dynamic_symbol(elf_link_sym* entry, quib_link_context* link);
void elf_link_gc_keep_listed_symbols(quib_link_context* link);

// ---- vtable records (the back end's relocation scan) ----
bool elf_link_record_vtable_inherit(quib* input, quib_link_context* link, quib_section* section, elf_link_sym* parent,
                                    uint64_t offset);
bool elf_link_record_vtable_entry(quib* input, quib_link_context* link, quib_section* section, elf_link_sym* entry,
                                  uint64_t addend);

// ---- after collection ----
// The state of elf_link_gc_sweep_symbol.
struct elf_gc_sweep_state {
  quib_link_context* link;
  void (*hide_symbol)(quib_link_context* link, elf_link_sym* entry, bool force_local);
};
// Link-table walk: symbols of removed sections become local.
bool elf_link_gc_sweep_symbol(quib_link_sym* entry, void* state);
bool elf_link_gc_finalize_got(quib* output, quib_link_context* link);
bool elf_link_gc_final_link(quib* output, quib_link_context* link);

// The ELF vectors' INPUT_SECTION_FLAGS test.
bool elf_link_check_input_section_flags(quib_link_context* link, quib_flag_info* request, quib_section* section);

// ---- dispatchers: the defaults of empty gc hooks ----
inline elf_gc_mark_hook elf_backend_gc_mark_hook(const elf_backend_hooks* bed) {
  return bed->gc_mark_hook ? bed->gc_mark_hook : elf_link_gc_reloc_target_default;
}
