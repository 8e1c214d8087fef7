// The steps of symbol versioning that neighbours and tests reach: binding a
// name@VER symbol to its node, the per-symbol walk, the marking of script
// patterns that have versioned definitions, and the version-need walk.
#pragma once
#include <cstdint>

#include "quib/elflink/elflink-dynamic.h"

struct quib_version_node;

// The state of the version-need walk: the next version index to hand out.
struct elf_version_need_state {
  quib_link_context* link;
  bool failed;
  uint32_t next_index;
};

bool elf_link_bind_symbol_version(quib_link_context* link, elf_link_sym* entry, const char* version,
                                  quib_version_node** node, bool* hide);
// Link-table walk (state: elf_link_failed_state).
bool elf_link_assign_symbol_version(quib_link_sym* entry, void* state);
bool elf_link_version_from_script(quib_link_context* link, elf_link_sym* entry);
// Marks the literal global patterns whose name@VER or name@@VER the link defines.
void elf_link_mark_defined_versions(quib* output, quib_link_context* link);
// Link-table walk (state: elf_version_need_state) building the output's version needs.
bool elf_link_collect_version_needs(quib_link_sym* entry, void* state);
// Adds versions (a null-ended list) to the C library's need record, when it has GLIBC_2.* ones.
void elf_link_add_libc_version_dependency(elf_version_need_state* state, const char* const* versions);
void elf_link_dt_relr_version_dependency(elf_version_need_state* state);
