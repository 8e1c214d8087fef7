// The writing side of ELF output: the segment plan, the file layout, the ELF
// header and section headers, the symbol table of files written without a
// link, secondary relocation sections, output offsets and synthetic PLT
// symbols, and the copying of private ELF data between files.
#pragma once
#include <cstdint>
#include <span>

#include "quib/core/symbol.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "quib/elf/elfcode.h"

struct quib;
struct quib_section;
struct quib_symbol;
struct quib_link_context;
struct elf_strtab;

// The ELF fields behind a symbol, or null for a synthetic symbol or one not read from an ELF file.
const elf_isym* elf_symbol_fields(const quib_symbol* symbol);

// ---- segment plan ----

// One planned segment of an output file.
struct elf_segment_plan {
  elf_segment_plan* next;
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_paddr;
  uint64_t p_vaddr_offset;
  uint64_t p_align;
  uint64_t p_size;
  uint32_t p_flags_valid : 1;
  uint32_t p_paddr_valid : 1;
  uint32_t p_align_valid : 1;
  uint32_t p_size_valid : 1;
  uint32_t includes_filehdr : 1;
  uint32_t includes_phdrs : 1;
  uint32_t no_sort_lma : 1;
  uint32_t : 25;
  uint32_t idx;
  uint32_t count;
  quib_section** sections;  // count entries, allocated behind the record
};

// GNU_MBIND segment types start here (plus sh_info of the section).
constexpr uint32_t PT_GNU_MBIND_LO = 0x6474e555;
constexpr uint32_t PT_GNU_MBIND_HI = 0x6474f554;
constexpr uint32_t ELF_GNU_MBIND_MAX_INFO = 4096;

// A zero-filled plan record with room for count section pointers, from the file's pool.
elf_segment_plan* elf_new_segment_plan(quib* file, uint32_t count);
uint64_t get_program_header_size(quib* output, quib_link_context* link);
bool elf_plan_segments(quib* output, quib_link_context* link, bool* need_layout);
elf_segment_plan* elf_make_load_segment(quib* output, quib_section** sections, uint32_t from, uint32_t to,
                                        bool headers_in_segment);
elf_segment_plan* elf_make_dynamic_segment(quib* output, quib_section* section);
int elf_section_order_compare(const void* a, const void* b);
// Sorts sections by elf_section_order_compare, whose keys end in a distinct
// target_index: sections already in that order (as placed ones mostly are) are
// only checked, each compared with the next.
void elf_sort_sections(std::span<quib_section*> sections);
int elf_segment_order_compare(const void* a, const void* b);
const char* elf_segment_type_name(uint32_t type);
bool elf_tbss_special(const elf_ishdr* hdr, const elf_iphdr* phdr);
bool elf_section_in_segment(const elf_ishdr* hdr, const elf_iphdr* phdr, bool check_addresses, bool strict);
bool elf_section_fits_segment(const quib_section* section, const elf_iphdr* phdr, uint64_t p_paddr, uint64_t p_vaddr,
                              uint32_t octets_per_byte, bool use_vma);

// ---- file layout ----
bool elf_compute_file_layout(quib* output, quib_link_context* link);
// The vector's slots: bytes of ELF header and program headers (SIZEOF_HEADERS),
// and writing part of a section, laying the file out first when nothing was written yet.
int32_t elf_header_size(quib* file, quib_link_context* link);
bool elf_store_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count);
bool elf_assign_positions_except_relocs(quib* output, quib_link_context* link);
bool assign_file_positions_for_non_load_sections(quib* output, quib_link_context* link);
bool elf_assign_positions_after_relocs(quib* output);
// Places a header at offset (aligned when asked); the next offset, or -1 when aligning overflows.
int64_t elf_set_section_file_offset(elf_ishdr* hdr, int64_t offset, bool align);
// The file offset of [address, address + size) through the PT_LOAD headers, or -1
// (QUIB_ERR_INVALID_OPERATION) when no loaded segment holds it in the file.
int64_t elf_offset_from_address(const elf_iphdr* phdrs, uint32_t count, uint64_t address, uint64_t size,
                                uint64_t* max_size);
void* elf_alloc_and_read(quib* file, uint64_t alloc_size, uint64_t read_size);
elf_iphdr* elf_segment_of_section(quib* file, const quib_section* section);
bool elf_is_debuginfo_file(quib* file);

// ---- headers ----
// The state handed to elf_section_to_shdr over all sections.
struct elf_shdr_state {
  quib_link_context* link;
  bool failed;
};
bool elf_fill_file_header(quib* output, quib_link_context* link);
void elf_section_to_shdr(quib* output, quib_section* section, void* state);
bool elf_init_reloc_shdr(quib* output, elf_reloc_data* reldata, const char* section_name, bool use_rela,
                         bool delay_name);
bool elf_name_reloc_section(quib* output, elf_ishdr* hdr, const char* section_name, bool use_rela);
bool elf_number_sections(quib* output, quib_link_context* link);
void elf_write_group_contents(quib* output, quib_section* section, void* failed);
// Takes a section out of the file's list and count.
void elf_unlink_section(quib* file, quib_section* section);
uint32_t elf_shndx_of_section(quib* output, quib_section* section);
elf_ishdr* elf_single_reloc_header(quib_section* section);
quib_section* elf_section_for_plt_relocs(quib* file, const char* name);
bool elf_fix_headers_after_layout(quib* output, quib_link_context* link);
bool elf_write_contents(quib* output);
bool elf_write_core_contents(quib* output);
uint32_t elf_default_section_type(uint32_t section_flags);

// ---- symbol table ----
bool elf_build_symtab(quib* output, elf_strtab** strtab_out, bool relocatable);
bool elf_ignore_section_symbol(quib* output, quib_symbol* symbol);
int64_t elf_keep_import_library_symbols(quib* output, quib_link_context* link, quib_symbol** symbols, int64_t count);

// ---- secondary relocation sections ----
bool elf_special_section_fields_copy(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr);
bool elf_secondary_relocs_write(quib* output, quib_section* section);

// ---- output offsets, merged values, synthetic PLT symbols ----
uint64_t elf_local_sym_reloc_value(quib* output, const elf_isym* symbol, quib_section** section, elf_irela* rela);
uint64_t elf_merged_sym_value(quib* output, const elf_isym* symbol, quib_section** section, uint64_t addend);
uint64_t elf_section_output_offset(quib* output, quib_link_context* link, quib_section* section, uint64_t offset);
// Whether every offset of the section is its own output offset (no .stab,
// .eh_frame or .sframe rewriting, no reversed copy), so that a relocation
// pass may skip asking for each one.
bool elf_section_offsets_kept(const quib_section* section);
int64_t elf_make_plt_symbols(quib* file, int64_t count, quib_symbol** symbols, int64_t dynamic_count,
                             quib_symbol** dynamic_symbols, quib_symbol** result);
bool elf_final_write_checks(quib* output);
int64_t elf_phdr_array_bound(quib* file);
int64_t elf_get_phdrs(quib* file, void* buffer);
uint32_t elf_reloc_class_normal(quib_link_context* link, quib_section* section, const elf_irela* reloc);
bool elf_type_is_function(uint32_t type);
uint64_t elf_probe_function_symbol(quib_symbol* symbol, quib_section* section, uint64_t* code_offset);

// ---- private data ----
bool elf_copy_private_file_fields(quib* input, quib* output);
bool elf_copy_special_links(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr,
                            uint32_t section_number);
uint32_t elf_find_matching_header(quib* output, const elf_ishdr* in_hdr, uint32_t hint);
bool elf_init_section_private(quib* input, quib_section* in_section, quib* output, quib_section* out_section,
                              quib_link_context* link);
bool elf_copy_section_private(quib* input, quib_section* in_section, quib* output, quib_section* out_section);
bool elf_copy_group_links(quib* file, quib_section* discarded);
bool elf_copy_header_private(quib* input, quib* output);
bool elf_copy_symbol_private(quib* input, quib_symbol* in_symbol, quib* output, quib_symbol* out_symbol);

// ---- services of the ELF linker used while writing ----
// The .eh_frame_hdr section the link chose, or null.
quib_section* elf_link_eh_frame_hdr_section(quib_link_context* link);
// A section the output of a link has just made: the link table records the
// output sections it reaches later.
void elf_link_note_output_section(quib* output, quib_section* section);
quib_section* elf_link_find_kept_section(quib_section* discarded, quib_link_context* link);
int64_t elf_eh_frame_output_offset(quib* output, quib_link_context* link, quib_section* section, uint64_t offset);
int64_t elf_sframe_output_offset(quib* output, quib_link_context* link, quib_section* section, uint64_t offset);
void _quib_elf_copy_obj_attributes(quib* input, quib* output);
// The default setup_properties hook: merges the inputs' property notes into one.
quib* _quib_elf_link_setup_property_notes(quib_link_context* link);
// Marks an entry of an ELF link table that the writer defined (__ehdr_start) as
// defined by a regular object and as an ELF symbol; entries of other tables are left alone.
void elf_link_mark_regular_definition(quib_link_context* link, quib_link_sym* entry);

// ---- dispatchers of the write-side hooks: the generic filler when a record leaves one empty ----
inline bool elf_backend_init_file_header(const elf_backend_hooks* bed, quib* output, quib_link_context* link) {
  return (bed->init_file_header ? bed->init_file_header : elf_fill_file_header)(output, link);
}
inline bool elf_backend_modify_headers(const elf_backend_hooks* bed, quib* output, quib_link_context* link) {
  return (bed->modify_headers ? bed->modify_headers : elf_fix_headers_after_layout)(output, link);
}
inline bool elf_backend_final_write(const elf_backend_hooks* bed, quib* output) {
  return (bed->final_write ? bed->final_write : elf_final_write_checks)(output);
}
inline quib_section* elf_backend_plt_reloc_target(const elf_backend_hooks* bed, quib* file, const char* name) {
  return (bed->plt_reloc_target ? bed->plt_reloc_target : elf_section_for_plt_relocs)(file, name);
}
inline bool elf_backend_copy_special_section_fields(const elf_backend_hooks* bed, quib* input, quib* output,
                                                    const elf_ishdr* in_hdr, elf_ishdr* out_hdr) {
  return (bed->copy_special_section_fields ? bed->copy_special_section_fields : elf_special_section_fields_copy)(
      input, output, in_hdr, out_hdr);
}
inline bool elf_backend_secondary_relocs_write(const elf_backend_hooks* bed, quib* output, quib_section* section) {
  return (bed->secondary_relocs_write ? bed->secondary_relocs_write : elf_secondary_relocs_write)(output, section);
}

// ---- the ELF32 vectors of no particular machine ----
void elf32_gen_refuse_relocs(quib* file, quib_section* section, void* refused);
bool elf32_gen_add_symbols(quib* file, quib_link_context* link);

// ---- the ELF linker's add-symbols operation of the ELF vectors ----
bool elf_link_add_input_symbols(quib* file, quib_link_context* link);

// The writer's defaults of the hooks every back-end record carries.
constexpr void elf_backend_writing_defaults(elf_backend_hooks& b) {
  b.final_write = elf_final_write_checks;
  b.modify_headers = elf_fix_headers_after_layout;
  b.init_file_header = elf_fill_file_header;
  b.reloc_class = elf_reloc_class_normal;
  b.is_function_type = elf_type_is_function;
  b.function_symbol_size = elf_probe_function_symbol;
  b.plt_reloc_target = elf_section_for_plt_relocs;
  b.copy_special_section_fields = elf_special_section_fields_copy;
  b.secondary_relocs_write = elf_secondary_relocs_write;
  b.setup_properties = _quib_elf_link_setup_property_notes;
}
