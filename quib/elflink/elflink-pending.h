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

// .eh_frame services garbage collection calls (the .eh_frame module's).
struct elf_reloc_cookie;
void elf_eh_frame_parse(quib* input, quib_link_context* link, quib_section* section, elf_reloc_cookie* cookie);
bool elf_eh_gc_mark_section_fdes(quib_link_context* link, quib_section* section, quib_section* eh_frame,
                                 elf_gc_mark_fn hook, elf_reloc_cookie* cookie);
bool elf_eh_add_frame_entry(quib_link_context* link, quib_section* section, elf_reloc_cookie* cookie);
