// Services around sizing the dynamic sections that the link itself does not
// call: the group fix-up of a relocatable link's inputs, stripping empty
// dynamic relocation and PLT sections, and the stack-size symbol.
#pragma once
#include <cstdint>

#include "quib/elflink/elflink-dynamic.h"

// For a relocatable link: fixes up the section groups of every ELF input whose
// members went to the absolute section (were discarded).
bool elf_link_prepare_input_sections(quib_link_context* link);
// Unlinks empty .rela.dyn/.rel.dyn/.plt/PLT-relocation output sections and
// drops the PLT's .dynamic entries when the PLT went; the segment plan is made anew.
bool elf_link_strip_empty_dynamic_sections(quib_link_context* link);
// Takes the stack size from the named symbol, or defines it from the stack size.
bool elf_link_stack_size_symbol(quib* output, quib_link_context* link, const char* name, uint64_t default_size);
