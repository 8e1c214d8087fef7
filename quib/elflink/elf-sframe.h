// .sframe sections in the link: the inputs' sections are decoded, the function
// descriptors of discarded code dropped, and everything re-encoded into one
// sorted section whose start addresses are relative to the output section.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_link_context;
struct elf_reloc_cookie;

// One parsed input .sframe section (its special-section data; info kind SFrame).
struct elf_sframe_fde_info {
  uint32_t discarded;
  uint32_t reloc_offset;  // of the relocation that sets the FDE's start address
  uint32_t reloc_index;
  uint32_t kept_before;  // FDEs of the section before this one that are not discarded
};
struct elf_sframe_section_info {
  uint32_t fde_count;
  elf_sframe_fde_info* fdes;  // fde_count entries
};

bool elf_sframe_parse(quib* input, quib_link_context* link, quib_section* section, elf_reloc_cookie* cookie);
// True when some FDE was marked discarded; in_discarded tells whether the
// relocation at an offset refers to discarded code.
bool elf_sframe_discard(quib_section* section, bool (*in_discarded)(uint64_t offset, elf_reloc_cookie* cookie),
                        elf_reloc_cookie* cookie);
bool elf_sframe_note_output(quib* output, quib_link_context* link);
bool elf_sframe_merge(quib* output, quib_link_context* link, quib_section* section, const uint8_t* contents);
bool elf_sframe_write(quib* output, quib_link_context* link);
bool elf_sframe_present(quib_link_context* link);
// Where the relocation at offset of an input .sframe goes in a relocatable
// output, relative to the section's output offset: at its descriptor's place
// in the merged section; -2 (deleted) for a discarded descriptor's.
int64_t elf_sframe_output_offset(quib* output, quib_link_context* link, quib_section* section, uint64_t offset);
// Frees the link's encoder when the final link ends without writing it.
void elf_sframe_release(quib_link_context* link);
// The discard pass over the inputs of the output .sframe: -1 on failure
// (the link cannot go on), else 0 (no input section changed size).
int elf_sframe_discard_inputs(quib* output, quib_link_context* link);
