// Relocation reading and the link helpers the final link, the back end and the
// section editors share: reading an input section's relocations once (cached
// on the section when the link may keep memory), writing relocations into
// relocatable output, and flushing and releasing the final link's buffers.
#pragma once
#include <cstdint>

#include "quib/elf/elf.h"
#include "quib/link/linker.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct elf_link_sym;
struct elf_final_link_state;

// The section's relocations (REL entries first), the cached array when there
// is one; null for a section without relocations or on failure.
elf_irela* elf_link_read_relocs(quib* input, quib_link_context* link, quib_section* section, uint8_t* external,
                                elf_irela* internal, bool keep);
// The default emit_relocs hook: the relocations of one input relocation block
// appended to the output section's REL or RELA data.
bool elf_link_emit_output_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                 elf_link_sym** entries);
bool elf_link_flush_output_symbols(elf_final_link_state* state);
void elf_link_final_link_free(quib* output, elf_final_link_state* state);
quib_hash_entry* elf_link_new_local_name_count(quib_hash_entry* entry, quib_hash_table* table, const char* name);

// r_offset of an external relocation, for sorting output relocations.
uint64_t elf_link_reloc_key32_le(const uint8_t* reloc);
uint64_t elf_link_reloc_key32_be(const uint8_t* reloc);
uint64_t elf_link_reloc_key64_le(const uint8_t* reloc);
uint64_t elf_link_reloc_key64_be(const uint8_t* reloc);
