// ELF linker services the SPARC back end and garbage collection call before
// their modules are in the library (GOT sections, local binding, dynamic
// relocation sections, .eh_frame parsing).  Each declaration moves to its
// module's header when the module arrives.
#pragma once
#include <cstdint>

#include "quib/elflink/elflink.h"

// Makes .rela.got and .got (with "_GLOBAL_OFFSET_TABLE_" at its start) in the holder.
bool elf_link_create_got_sections(quib* holder, quib_link_context* link);
// Whether references to the entry resolve inside the output.
bool elf_link_symbol_references_local(elf_link_sym* entry, quib_link_context* link, bool local_protected);
// The generic .plt, PLT relocation, GOT and copy-relocation sections.
bool elf_link_create_plt_and_copy_sections(quib* holder, quib_link_context* link);
// Places a copy-relocated symbol in the dynamic .bss.
bool elf_link_adjust_copy_reloc_symbol(quib_link_context* link, elf_link_sym* entry, quib_section* dynbss);
// Whether an output section gets no section symbol in .dynsym.
bool elf_link_omit_section_dynsym_default(quib* output, quib_link_context* link, quib_section* section);
