// Reading an input section's relocations into elf_irela form (cached on the
// section while the link may keep memory), relocation cookies and the
// discarded-section predicates that run over them, link-once sections, and the
// small operations of the ELF linker that the final link, the back end and the
// front end call.
#pragma once
#include <cstdint>
#include <span>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_section;
struct quib_target;
struct quib_link_context;
struct elf_strtab;

// ---- relocation cookies ----

// The relocations of one input section with what is needed to find the
// section each relocation's symbol lives in.
struct elf_reloc_cookie {
  elf_irela* relocs;
  elf_irela* reloc;      // the current one
  elf_irela* reloc_end;  // one past the last
  elf_isym* local_symbols;
  quib* input;
  uint64_t local_count;
  uint64_t global_offset;         // the first global index; 0 for an unordered table
  elf_link_sym** global_symbols;  // by symbol index minus global_offset
  uint32_t symbol_shift;          // r_info >> symbol_shift is the symbol index
  bool unordered;                 // the symbol table mixes locals and globals
};

// ---- sorted section symbols ----

// One symbol of elf_sorted_symbols.
struct elf_compact_symbol {
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
};

// The symbols of one section index, in symbol-table order.
struct elf_sorted_symbol_group {
  elf_compact_symbol* symbols;
  uint32_t count;
  uint32_t shndx;
};

// An input's symbols grouped by section index, in one allocation: this header,
// group_count groups in ascending section index, then the compact symbols.
struct elf_sorted_symbols {
  uint64_t group_count;
  elf_sorted_symbol_group* groups() { return static_cast<elf_sorted_symbol_group*>(static_cast<void*>(this + 1)); }
};

// ---- reading relocations ----

// The relocations of an input section, REL entries first, then RELA; null
// for a section without relocations (not an error) or on failure.  external
// (bytes of both relocation sections) and internal (reloc_count entries) may
// be given; otherwise they are allocated: the internal array from the input's
// pool and cached on the section when keep is set, else from the heap (the
// caller frees it with elf_link_free_relocs).
elf_irela* elf_link_read_relocs(quib* input, quib_link_context* link, quib_section* section, void* external,
                                elf_irela* internal, bool keep);
elf_irela* elf_link_read_relocs_plain(quib* input, quib_section* section, void* external, elf_irela* internal,
                                      bool keep);
// The relocations of an input section read into a scratch block that the
// next call reuses: valid until then, never cached and not the caller's to
// free; the section's cached array when it has one.
elf_irela* elf_link_read_relocs_scratch(quib* input, quib_section* section, elf_reloc_scratch* scratch);
void elf_reloc_scratch_free(elf_reloc_scratch* scratch);
// Frees an array from elf_link_read_relocs unless it is the section's cached one.
void elf_link_free_relocs(quib_section* section, elf_irela* relocs);

// One REL or RELA section of an input into internal form, checking symbol
// indexes; external holds at least sh_size bytes.  (The relocating module's.)
bool elf_link_read_reloc_section(quib* input, quib_section* section, const elf_ishdr* rel_hdr, void* external,
                                 elf_irela* internal);

bool elf_link_cookie_read_symbols(elf_reloc_cookie* cookie, quib_link_context* link, quib* input);
bool elf_link_cookie_read_relocs(elf_reloc_cookie* cookie, quib_link_context* link, quib* input, quib_section* section);
bool elf_link_cookie_init(elf_reloc_cookie* cookie, quib_link_context* link, quib_section* section);
// Frees what the cookie read that is not cached on the input or the section.
void elf_link_cookie_free_symbols(elf_reloc_cookie* cookie, quib* input);
void elf_link_cookie_free_relocs(elf_reloc_cookie* cookie, quib_section* section);
void elf_link_cookie_free(elf_reloc_cookie* cookie, quib_section* section);

// Whether the relocation at offset (cookie's current position onwards) refers to a discarded section.
bool elf_link_reloc_in_discarded(uint64_t offset, elf_reloc_cookie* cookie);
bool elf_link_reloc_in_discarded_cb(uint64_t offset, void* cookie);
// The section of a relocation's symbol when it matters for discarding (see the implementation).
quib_section* elf_link_reloc_symbol_section(elf_reloc_cookie* cookie, uint64_t symbol_index, bool discard);
// Discarded: sent to the absolute output section, and neither a merged nor a symbols-only section.
bool elf_link_section_discarded(const quib_section* section);

// ---- the check-relocations pass and relocatable output ----
bool elf_link_check_relocs(quib* input, quib_link_context* link);
bool elf_link_same_target_vector(const quib_target* input, const quib_target* output);
bool elf_link_relocs_compatible(const quib_target* input, const quib_target* output);
bool elf_link_emit_output_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                 elf_link_sym** entries);

// ---- garbage-collection helpers ----

// A vtable's used slots for section garbage collection.
struct elf_vtable_info {
  uint64_t size;         // bytes
  bool* used;            // one per slot, after one "parent merged" flag: used[-1]
  elf_link_sym* parent;  // or elf_vtable_no_parent(), or null
};
// The marker of a vtable declared without a parent.
elf_link_sym* elf_vtable_no_parent();

// The state of elf_link_gc_propagate_vtable_entries and elf_link_gc_smash_vtentry_relocs.
struct elf_link_walk_state {
  quib_link_context* link;
  bool ok;  // cleared on failure
};
bool elf_link_gc_propagate_vtable_entries(quib_link_sym* entry, void* ok);
bool elf_link_gc_smash_vtentry_relocs(quib_link_sym* entry, void* ok);
struct elf_got_offset_state {
  uint64_t got_offset;
  quib_link_context* link;
};
bool elf_link_gc_assign_got_offset(quib_link_sym* entry, void* state);
quib_section* elf_link_gc_mark_debug_reloc(quib_section* section, quib_link_context* link, elf_irela* reloc,
                                           elf_link_sym* entry, elf_isym* symbol);

// ---- small helpers ----
// An entry of the final link's table of local names: how often the name was used.
struct elf_local_name_entry : quib_hash_entry {
  uint64_t count;
  uint64_t length;  // cached length of the name
};
constexpr uint64_t ELF_DF_TEXTREL = 4;
bool elf_link_complex_section_value(const char* name, quib_section* first, uint64_t* value, quib* output);
const char* elf_link_reloc_section_name(quib* file, const char* section_name, bool rela);
bool elf_link_merge_sections(quib* output, quib_link_context* link);
bool elf_link_check_readonly_dynrelocs(quib_link_sym* entry, void* link);
quib_hash_entry* elf_link_new_local_name_count(quib_hash_entry* entry, quib_hash_table* table, const char* name);
int elf_link_isym_by_section_compare(const void* a, const void* b);
uint64_t elf_link_reloc_key32_le(const void* reloc);
uint64_t elf_link_reloc_key32_be(const void* reloc);
uint64_t elf_link_reloc_key64_le(const void* reloc);
uint64_t elf_link_reloc_key64_be(const void* reloc);

// ---- discarded and link-once sections ----
bool elf_link_section_already_linked(quib* input, quib_section* section, quib_link_context* link);
// elf_link_find_kept_section is declared with the ELF writer's services (quib/elf/elf-write.h).
bool elf_link_sections_match_by_symbols(quib_section* a, quib_section* b, quib_link_context* link);
// From the input's pool (the cache dies with the input).
elf_sorted_symbols* elf_link_sorted_section_symbols(quib* input, uint64_t count, const elf_isym* symbols);
// A symbol of a section being compared with another, with its name.
struct elf_named_symbol {
  const char* name;
  const void* record;  // its place in its table, for a stable order
  uint8_t st_info;
  uint8_t st_other;
};
// Orders elf_named_symbol records by name, then by their place in the table.
int elf_link_symbol_name_value_compare(const void* a, const void* b);
int elf_link_discard_info(quib* output, quib_link_context* link);

// ---- support operations ----
bool elf_link_is_common_default(elf_isym* symbol);
uint32_t elf_link_common_index_default(quib_section* section);
quib_section* elf_link_common_section_default(quib_section* section);
uint64_t elf_link_got_elt_size_default(quib* output, quib_link_context* link, elf_link_sym* entry, quib* input,
                                       uint64_t local_index);
void elf_link_clear_merge_marking(quib* file, quib_section* section);
bool elf_link_needed_by_chain(const char* name, elf_needed_entry* start, elf_needed_entry* stop);
// A dynamic relocation to sort.
struct elf_dynreloc_sort {
  uint32_t reloc_class;  // 1: relative
  uint64_t symbol_mask;
  elf_irela* reloc;
};
constexpr uint32_t ELF_RELOC_CLASS_RELATIVE = 1;
int elf_link_dynreloc_compare(const void* a, const void* b);
quib_section* elf_link_find_dynreloc_section(quib* file, quib_section* section, bool rela);
quib_section* elf_link_create_dynreloc_section(quib_section* section, quib* holder, uint32_t align_power, quib* input,
                                               bool rela);
void elf_link_copy_symbol_type(quib* output, quib_link_sym* to, quib_link_sym* from);
void elf_link_append_rela(quib* output, quib_section* section, const elf_irela* reloc);
void elf_link_append_rel(quib* output, quib_section* section, const elf_irela* reloc);
quib_link_sym* elf_link_define_start_stop(quib_link_context* link, const char* name, quib_section* section);
quib_section* elf_link_readonly_dynreloc_section(elf_link_sym* entry);
bool elf_link_add_dynamic_tags(quib* output, quib_link_context* link, bool need_dynamic_relocs);
// Appends (tag, value) to the dynamic holder's .dynamic (the dynamic sections module's).
bool elf_link_add_dynamic_entry(quib_link_context* link, uint64_t tag, uint64_t value);
// Removes the entries of these tags from a .dynamic; the table keeps its
// size, ending in more DT_NULLs.
void elf_link_drop_dynamic_entries(quib* output, quib_section* dynamic, std::span<const uint64_t> tags);

// ---- dispatchers: the ELF linker's defaults of empty back-end hooks ----
inline bool elf_backend_relocs_compatible(const elf_backend_hooks* bed, const quib_target* input,
                                          const quib_target* output) {
  return (bed->relocs_compatible ? bed->relocs_compatible : elf_link_same_target_vector)(input, output);
}
inline bool elf_backend_emit_relocs(const elf_backend_hooks* bed, quib* output, quib_section* section,
                                    elf_ishdr* reloc_hdr, elf_irela* relocs, elf_link_sym** entries) {
  return (bed->emit_relocs ? bed->emit_relocs : elf_link_emit_output_relocs)(output, section, reloc_hdr, relocs,
                                                                             entries);
}
inline uint64_t elf_backend_got_elt_size(const elf_backend_hooks* bed, quib* output, quib_link_context* link,
                                         elf_link_sym* entry, quib* input, uint64_t local_index) {
  return (bed->got_elt_size ? bed->got_elt_size : elf_link_got_elt_size_default)(output, link, entry, input,
                                                                                 local_index);
}
inline bool elf_backend_common_definition(const elf_backend_hooks* bed, elf_isym* symbol) {
  return (bed->common_definition ? bed->common_definition : elf_link_is_common_default)(symbol);
}
inline uint32_t elf_backend_common_section_index(const elf_backend_hooks* bed, quib_section* section) {
  return (bed->common_section_index ? bed->common_section_index : elf_link_common_index_default)(section);
}
inline quib_section* elf_backend_common_section(const elf_backend_hooks* bed, quib_section* section) {
  return (bed->common_section ? bed->common_section : elf_link_common_section_default)(section);
}
