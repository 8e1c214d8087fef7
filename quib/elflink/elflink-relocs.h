// Relocation reading and the link helpers the final link, the back end and the
// section editors share: reading an input section's relocations once (cached
// on the section when the link may keep memory), writing relocations into
// relocatable output, the final link's local-name entries and sort keys.
#pragma once
#include <cstdint>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_section;
struct quib_link_context;

// The relocations of an input section, REL entries first, then RELA; null
// for a section without relocations (not an error) or on failure.
elf_irela* elf_link_read_relocs(quib* input, quib_link_context* link, quib_section* section, void* external,
                                elf_irela* internal, bool keep);
// One REL or RELA section of an input into internal form, checking symbol
// indexes; external holds at least sh_size bytes.  (The relocating module's.)
bool elf_link_read_reloc_section(quib* input, quib_section* section, const elf_ishdr* rel_hdr, void* external,
                                 elf_irela* internal);
bool elf_link_emit_output_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                 elf_link_sym** entries);

// An entry of the final link's table of local names: how often the name was used.
struct elf_local_name_entry : quib_hash_entry {
  uint64_t count;
  uint64_t length;  // cached length of the name
};
quib_hash_entry* elf_link_new_local_name_count(quib_hash_entry* entry, quib_hash_table* table, const char* name);
uint64_t elf_link_reloc_key32_le(const void* reloc);
uint64_t elf_link_reloc_key32_be(const void* reloc);
uint64_t elf_link_reloc_key64_le(const void* reloc);
uint64_t elf_link_reloc_key64_be(const void* reloc);

// ---- dispatchers: the ELF linker's defaults of empty back-end hooks ----
inline bool elf_backend_emit_relocs(const elf_backend_hooks* bed, quib* output, quib_section* section,
                                    elf_ishdr* reloc_hdr, elf_irela* relocs, elf_link_sym** entries) {
  return (bed->emit_relocs ? bed->emit_relocs : elf_link_emit_output_relocs)(output, section, reloc_hdr, relocs,
                                                                             entries);
}
