// The dynamic part of an ELF link: the linker-made dynamic sections and the
// decisions about dynamic symbols, symbol versions, the sizing of the dynamic
// sections before allocation, and .dynsym with its hash tables.
#pragma once
#include <cstdint>

#include "quib/elflink/elflink.h"

// The state of the link-table walks below: they stop at the first false and
// set `failed` when the link must fail.
struct elf_link_failed_state {
  quib_link_context* link;
  bool failed;
};

// ---- dynamic sections and dynamic symbols ----
// Chooses the input that holds the dynamic sections (once) and makes the .dynstr builder.
bool elf_link_create_dynstr(quib* input, quib_link_context* link);
// Makes .rela.got and .got (with "_GLOBAL_OFFSET_TABLE_" at its start) in the holder.
bool elf_link_create_got_sections(quib* holder, quib_link_context* link);
// Defines _DYNAMIC, _GLOBAL_OFFSET_TABLE_ or _PROCEDURE_LINKAGE_TABLE_ on a linker-made section.
elf_link_sym* elf_link_define_linkage_symbol(quib* holder, quib_link_context* link, quib_section* section,
                                             const char* name);
// Whether references to the entry resolve inside the output.
bool elf_link_symbol_references_local(elf_link_sym* entry, quib_link_context* link, bool local_protected);
// Whether references to the entry go through the dynamic linker.
bool elf_link_symbol_is_dynamic(elf_link_sym* entry, quib_link_context* link, bool not_local_protected);
// Places a copy-relocated symbol in the dynamic .bss.
bool elf_link_adjust_copy_reloc_symbol(quib_link_context* link, elf_link_sym* entry, quib_section* dynbss);
// Local symbols in .dynsym: 0 failure, 1 recorded, 2 in a discarded section.
int elf_link_record_local_dynamic_symbol(quib_link_context* link, quib* input, uint64_t symbol_index);
int64_t elf_link_local_dynindx(quib_link_context* link, quib* input, uint64_t symbol_index);
bool elf_link_record_undefweak_dynamic(quib_link_context* link, elf_link_sym* entry);
// Flag fixing before the back end adjusts a symbol; `state` is an elf_link_failed_state.
bool elf_link_fix_symbol_flags(elf_link_sym* entry, elf_link_failed_state* state);
// Link-table walks (state: elf_link_failed_state).
bool elf_link_adjust_dynamic_symbol(quib_link_sym* entry, void* state);
bool elf_link_export_dynamic_symbol(quib_link_sym* entry, void* state);

// ---- symbol versions (steps of sizing the dynamic sections) ----
// Marks the script's patterns that have definitions, gives every symbol the
// link defines its version and checks that every named version was defined.
bool elf_link_assign_versions(quib* output, quib_link_context* link);
// Builds .gnu.version_d; `soname` names the base version when given.
bool elf_link_build_version_definitions(quib* output, const char* soname, quib_link_context* link);
// Builds .gnu.version_r from the versioned references to shared inputs.
bool elf_link_build_version_needs(quib* output, quib_link_context* link);

// ---- sizing before allocation ----
// `interpreter` names the program interpreter of an executable with a dynamic
// linker; null keeps the target's default.
bool elf_link_size_dynamic_sections(quib* output, const char* soname, const char* rpath, const char* filter,
                                    const char* audit, const char* depaudit, const char* const* auxiliary_filters,
                                    quib_link_context* link, const char* interpreter);
quib_section* elf_link_setup_tls_segment(quib* output, quib_link_context* link);

// ---- .dynsym, .hash and .gnu.hash ----
bool quib_elf_size_dynsym_hash_dynstr(quib* output, quib_link_context* link);
// Final .dynsym indexes; the count includes the null entry.
uint64_t elf_link_renumber_dynsyms(quib* output, quib_link_context* link, uint64_t* section_symbol_count);
// Whether an output section gets no section symbol in .dynsym.
bool elf_link_omit_section_dynsym_default(quib* output, quib_link_context* link, quib_section* section);
// Sorts .rela.dyn/.rel.dyn (combreloc); answers the number of leading relative
// relocations and the sorted output section.
uint64_t elf_link_sort_dynamic_relocs(quib* output, quib_link_context* link, quib_section** section);
