// The ELF back-end record (one constant record per ELF flavour, reached through
// quib_target.elf_backend), the per-file record elf_file_data with its output
// block, and the per-section record elf_section_info.  Class-independent ELF
// code takes every flavour-specific value and step from here.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/elf/elfcode.h"

struct quib;
struct quib_section;
struct quib_symbol;
struct quib_reloc;
struct quib_target;
struct quib_link_context;
struct quib_link_sym;
struct quib_flag_info;
struct quib_stab_info;
struct elf_strtab;
struct elf_dyn_reloc_count;  // one section's dynamic relocation counts; the ELF linker's record
struct elf_symbol;
struct elf_link_sym;
struct elf_note;
struct elf_segment_plan;
struct elf_reloc_cookie;
struct elf_sorted_symbols;
struct elf_property;
struct elf_property_node;
struct elf_obj_attributes;
struct elf_iverdef;
struct elf_iverneed;
struct eh_frame_entry_info;
struct dwarf1_state;
struct dwarf2_file_state;
struct elf_function_cache;

// One entry of a special-section table; a run ends with a null prefix.
struct elf_special_section {
  const char* prefix;
  int32_t prefix_length;
  int32_t suffix_length;  // >0 suffix inside the text; 0 exact; -1 anything; -2 exact or "."
  uint32_t sh_type;
  uint64_t sh_flags;
};

// Operating-system kinds of a flavour.
enum : uint32_t {
  ELF_TARGET_OS_GENERIC = 0,
  ELF_TARGET_OS_SOLARIS = 1,
  ELF_TARGET_OS_VXWORKS = 2,
};

// Kinds of per-file data (elf_file_data.target_id, elf_backend_hooks.target_id).
enum : uint32_t {
  ELF_TARGET_ID_SPARC = 33,
  ELF_TARGET_ID_GENERIC = 41,
};

// The flag word of a back-end record, lowest bit first.
struct elf_backend_flags {
  uint32_t collects_constructors : 1;
  uint32_t type_change_ok : 1;  // symbol type changes draw no warning
  uint32_t rel_allowed : 1;
  uint32_t rela_allowed : 1;
  uint32_t rela_by_default : 1;
  uint32_t plt_relocs_rela : 1;
  uint32_t rela_addends_adjusted : 1;
  uint32_t dynamic_relsz_excludes_plt : 1;
  uint32_t sign_extended_addresses : 1;
  uint32_t plt_relocs_target_got_plt : 1;
  uint32_t plt_read_only : 1;
  uint32_t plt_symbol_wanted : 1;
  uint32_t : 1;
  uint32_t plt_alignment : 4;  // log2
  uint32_t gc_supported : 1;
  uint32_t refcounts_supported : 1;
  uint32_t got_symbol_wanted : 1;
  uint32_t dynbss_wanted : 1;
  uint32_t dynrelro_wanted : 1;
  uint32_t p_paddr_zero : 1;
  uint32_t no_page_alias : 1;
  uint32_t execstack_by_default : 1;
  uint32_t rawsize_cached : 1;
  uint32_t protected_data_external : 1;
  uint32_t dynsyms_always_renumbered : 1;
  uint32_t prpsinfo32_ugid16 : 1;
  uint32_t prpsinfo64_ugid16 : 1;
  uint32_t : 2;
};
static_assert(sizeof(elf_backend_flags) == 4);

// The section a relocation keeps alive during garbage collection (the form of
// gc_mark_hook, also handed to gc_mark_extra_sections), or null.
using elf_gc_mark_fn = quib_section* (*)(quib_section* section, quib_link_context* link, elf_irela* reloc,
                                         elf_link_sym* entry, elf_isym* symbol);
// The output-symbol callback handed to the extra-symbol hooks: 1 written, 0 dropped, other error.
using elf_output_symbol_fn = int (*)(void* context, const char* name, elf_isym* symbol, quib_section* section,
                                     elf_link_sym* entry);
// The reader callback of read_memory_image: (address, buffer, length) -> 0 on success.
using elf_target_memory_fn = int (*)(uint64_t address, uint8_t* buffer, uint64_t length);

struct elf_backend_hooks {
  // ---- first constants ----
  uint32_t arch;
  uint32_t target_id;
  uint32_t target_os;
  uint32_t machine_code;  // e_machine of the flavour; 0 accepts any machine
  uint8_t osabi;          // EI_OSABI required of recognised files; 0 accepts any
  uint64_t max_page_size;
  uint64_t min_page_size;
  uint64_t common_page_size;
  uint64_t load_align;  // 0: the maximum page size
  uint32_t dynamic_section_flags;

  // ---- hooks up to the .eh_frame relative-encoding hooks ----
  bool (*rela_to_howto)(quib* file, quib_reloc* reloc, elf_irela* rela);
  bool (*rel_to_howto)(quib* file, quib_reloc* reloc, elf_irela* rela);
  bool (*symbol_is_global)(quib* file, quib_symbol* symbol);
  bool (*object_recognised)(quib* file);
  void (*symbol_read)(quib* file, elf_symbol* symbol);
  void (*symtab_read)(quib* file, elf_symbol* symbols, uint64_t count);
  uint32_t (*symbol_output_type)(elf_isym* symbol, uint32_t default_type);
  quib_link_sym* (*archive_symbol_lookup)(quib* archive, quib_link_context* link, const char* name);
  bool (*section_symbols_named)(quib* output);
  bool (*section_pre_write)(quib* output, elf_ishdr* hdr);
  bool (*section_from_shdr)(quib* file, elf_ishdr* hdr, const char* name, uint32_t index);
  bool (*section_flags_from_shdr)(const elf_ishdr* hdr);
  const elf_special_section* (*special_section)(quib* file, quib_section* section);
  bool (*section_from_phdr)(quib* file, elf_iphdr* phdr, uint32_t index, const char* type_name);
  bool (*shdr_from_section)(quib* output, elf_ishdr* hdr, quib_section* section);
  bool (*shndx_of_special_section)(quib* file, quib_section* section, uint32_t* index);
  bool (*add_symbol_hook)(quib* file, quib_link_context* link, elf_isym* symbol, const char** name, uint32_t* flags,
                          quib_section** section, uint64_t* value);
  int (*output_symbol_hook)(quib_link_context* link, const char* name, elf_isym* symbol, quib_section* section,
                            elf_link_sym* entry);
  // The target's own dynamic sections, made after the families' ones.
  bool (*create_dynamic_sections)(quib* file, quib_link_context* link);
  bool (*omit_section_dynsym)(quib* output, quib_link_context* link, quib_section* section);
  bool (*relocs_compatible)(const quib_target* input, const quib_target* output);
  bool (*check_relocs)(quib* file, quib_link_context* link, quib_section* section, const elf_irela* relocs);
  bool (*size_relative_relocs)(quib_link_context* link, bool* need_layout);
  bool (*finish_relative_relocs)(quib_link_context* link);
  bool (*notice_as_needed)(quib* file, quib_link_context* link, uint32_t notice_kind);
  bool (*adjust_dynamic_symbol)(quib_link_context* link, elf_link_sym* entry);
  bool (*early_size_sections)(quib* output, quib_link_context* link);
  bool (*size_dynamic_sections)(quib* output, quib_link_context* link);
  // The .dynamic entries of the target's sections, once the families that
  // size first have sized them.
  bool (*add_dynamic_tags)(quib* output, quib_link_context* link);
  bool (*strip_empty_dynamic_sections)(quib_link_context* link);
  void (*init_index_section)(quib* output, quib_link_context* link);
  bool (*relocate_section)(quib* output, quib_link_context* link, quib* input, quib_section* section, uint8_t* contents,
                           elf_irela* relocs, elf_isym* local_symbols, quib_section** local_sections);
  // The target's say in the record of a symbol the dynamic linker sees, as
  // the symbol walk makes it for .symtab (and hands it to .dynsym): what
  // the symbol's needs decided, no section written.
  bool (*dynamic_symbol_record)(quib_link_context* link, const elf_link_sym* entry, elf_isym* symbol);
  // The target's part of the linker-made sections once addresses are known:
  // its own .dynamic entries, the PLT with its entries, the GOT with its
  // slots.
  bool (*finish_dynamic_tags)(quib* output, quib_link_context* link, quib_section* dynamic);
  bool (*finish_plt)(quib* output, quib_link_context* link);
  bool (*finish_got)(quib* output, quib_link_context* link);
  void (*begin_layout)(quib* output, quib_link_context* link);
  bool (*final_write)(quib* output);
  int32_t (*extra_phdr_count)(quib* file, quib_link_context* link);
  bool (*modify_segment_plan)(quib* file, quib_link_context* link);
  bool (*modify_headers)(quib* file, quib_link_context* link);
  bool (*allow_uncovered_phdr)(quib* file, elf_segment_plan* segment, uint32_t count);
  void (*gc_keep)(quib_link_context* link);
  bool (*gc_mark_dynamic_ref)(elf_link_sym* entry, quib_link_context* link);
  quib_section* (*gc_mark_hook)(quib_section* section, quib_link_context* link, elf_irela* reloc, elf_link_sym* entry,
                                elf_isym* symbol);
  bool (*gc_mark_extra_sections)(quib_link_context* link, elf_gc_mark_fn mark);
  bool (*init_file_header)(quib* output, quib_link_context* link);
  const char* (*print_symbol_name)(quib* file, FILE* stream, quib_symbol* symbol);
  bool (*output_extra_local_symbols)(quib* output, quib_link_context* link, void* context,
                                     elf_output_symbol_fn callback);
  bool (*output_extra_symbols)(quib* output, quib_link_context* link, void* context, elf_output_symbol_fn callback);
  int64_t (*filter_import_library_symbols)(quib* output, quib_link_context* link, quib_symbol** symbols, int64_t count);
  void (*copy_indirect_symbol)(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect);
  void (*hide_symbol)(quib_link_context* link, elf_link_sym* entry, bool force_local);
  bool (*fixup_symbol)(quib_link_context* link, elf_link_sym* entry);
  void (*merge_symbol_other)(elf_link_sym* entry, uint32_t st_other, bool definition, bool dynamic);
  const char* (*dynamic_tag_name)(uint64_t tag);
  bool (*skip_undefined_check)(elf_link_sym* entry);
  bool (*emit_relocs)(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                      elf_link_sym** entries);
  void (*relocs_reindexed)(quib_section* section, void* reloc_block);
  uint32_t (*count_extra_relocs)(quib_link_context* link, quib_section* section);
  uint32_t (*count_output_relocs)(quib_section* section, uint32_t count);
  uint32_t (*count_additional_relocs)(quib_section* section);
  bool (*core_read_prstatus)(quib* file, elf_note* note);
  bool (*core_read_psinfo)(quib* file, elf_note* note);
  bool (*core_read_freebsd_note)(quib* file, elf_note* note);
  char* (*core_write_note)(quib* file, char* buffer, int32_t* size, int32_t note_type, const void* data,
                           uint64_t data_size);
  uint64_t (*section_flag_by_name)(const char* name);
  uint32_t (*reloc_class)(quib_link_context* link, quib_section* section, const elf_irela* reloc);
  bool (*discard_section_entries)(quib_section* section, elf_reloc_cookie* cookie, quib_link_context* link);
  bool (*ignore_discarded_relocs)(quib_section* section);
  uint32_t (*action_discarded)(quib_section* section);
  uint32_t (*eh_frame_address_size)(quib* file, quib_section* section);
  bool (*eh_frame_relative_ok)(quib* file, quib_link_context* link, quib_section* section);
  uint8_t (*eh_frame_hdr_address_encoding)(quib* file, quib_link_context* link, quib_section* section, uint64_t offset,
                                           quib_section** target_section, uint64_t* target_offset);

  uint8_t eh_frame_suffixed_ok;

  // ---- further hooks ----
  bool (*write_section_contents)(quib* output, quib_link_context* link, quib_section* section, uint8_t* contents);
  bool (*add_relr_version_dependency)(quib_link_context* link);
  bool (*locals_are_section_symbols)(quib* output);
  quib* (*read_memory_image)(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                             elf_target_memory_fn read);
  bool (*core_find_build_id)(quib* file, uint64_t offset);
  uint64_t (*plt_symbol_value)(uint64_t index, quib_section* plt, const quib_reloc* reloc);
  bool (*common_definition)(elf_isym* symbol);
  uint32_t (*common_section_index)(quib_section* section);
  quib_section* (*common_section)(quib_section* section);
  bool (*merge_symbol)(elf_link_sym* existing, const elf_isym* symbol, quib_section** section, bool new_weak,
                       bool new_definition, quib* new_file, quib_section* old_section);
  bool (*hash_symbol)(elf_link_sym* entry);
  const void* alt_hash_record;  // present: the alternative hash section form
  bool (*is_function_type)(uint32_t type);
  uint64_t (*function_symbol_size)(quib_symbol* symbol, quib_section* section, uint64_t* code_offset);
  quib_section* (*plt_reloc_target)(quib* file, const char* name);
  bool (*copy_special_section_fields)(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr);

  const char* plt_reloc_section_name;
  uint32_t alt_machine_1;
  uint32_t alt_machine_2;
  const elf_class_table* class_table;
  const elf_special_section* special_sections;
  uint32_t got_header_size;
  uint32_t copy_reloc_type;  // the relocation a copied variable's record takes; 0 none
  uint64_t (*got_elt_size)(quib* output, quib_link_context* link, elf_link_sym* entry, quib* input,
                           uint64_t local_index);
  const char* attributes_vendor;
  const char* attributes_section_name;
  int (*attribute_arg_type)(uint32_t tag);
  uint32_t attributes_section_type;

  // ---- remaining hooks ----
  uint32_t (*attribute_order)(uint32_t position);
  bool (*attribute_unknown)(quib* file, uint32_t tag);
  elf_property* (*parse_property)(quib* file, uint32_t type, const uint8_t* data, uint32_t size);
  bool (*merge_property)(quib_link_context* link, quib* file, elf_property* a, elf_property* b);
  quib* (*setup_properties)(quib_link_context* link);
  void (*fixup_properties)(quib_link_context* link, elf_property_node** properties);
  uint8_t (*compact_eh_encoding)(quib_link_context* link);
  uint32_t (*cant_unwind_opcode)(quib_link_context* link);
  uint32_t (*special_shndx_of_symbol)(quib* file, quib_symbol* symbol);
  bool (*secondary_relocs_init)(quib* file, elf_ishdr* hdr, const char* name, uint32_t index);
  bool (*secondary_relocs_read)(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic);
  bool (*secondary_relocs_write)(quib* file, quib_section* section);

  // ---- last constants ----
  uint32_t static_tls_align;
  uint32_t stack_align;
  uint32_t strtab_flags;
  elf_backend_flags flags;
};

// The record of a file's vector, or null for a vector without one.
inline const elf_backend_hooks* elf_backend_of(const quib* file) {
  return file->target ? file->target->elf_backend : nullptr;
}

// The constants every record starts from (the generic record's values); the
// hooks are all empty.  A flavour copies this and names what it changes.
constexpr elf_backend_hooks elf_backend_defaults() {
  elf_backend_hooks b{};
  b.arch = 0;
  b.target_id = ELF_TARGET_ID_GENERIC;
  b.max_page_size = 1;
  b.min_page_size = 1;
  b.common_page_size = 1;
  b.dynamic_section_flags =
      QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED;
  b.class_table = &elf32_class_table;
  b.attributes_section_type = SHT_GNU_ATTRIBUTES;
  b.static_tls_align = 1;
  b.stack_align = 16;
  b.flags.rela_allowed = 1;
  b.flags.rela_by_default = 1;
  b.flags.plt_relocs_rela = 1;
  b.flags.plt_alignment = 2;
  b.flags.got_symbol_wanted = 1;
  b.flags.dynbss_wanted = 1;
  b.flags.execstack_by_default = 1;
  return b;
}

// ---- dispatchers: the defaults of empty hooks, applied here only ----
// Hooks whose empty form skips the step: the hook's answer, else the given result.
template <class R, class... P, class... A>
inline R elf_hook_or(R (*hook)(P...), std::type_identity_t<R> skipped, A&&... args) {
  return hook ? hook(static_cast<A&&>(args)...) : skipped;
}
// The descriptor of a REL or RELA entry: its own kind's reader, else the
// other's; null when the back end has neither.
using elf_to_howto_fn = bool (*)(quib* file, quib_reloc* reloc, elf_irela* entry);
inline elf_to_howto_fn elf_backend_to_howto(const elf_backend_hooks* bed, bool rela) {
  return rela ? (bed->rela_to_howto ? bed->rela_to_howto : bed->rel_to_howto)
              : (bed->rel_to_howto ? bed->rel_to_howto : bed->rela_to_howto);
}
// Empty rel_to_howto: REL entries use the RELA reader.
inline bool elf_backend_rel_to_howto(const elf_backend_hooks* bed, quib* file, quib_reloc* reloc, elf_irela* rel) {
  return elf_backend_to_howto(bed, false)(file, reloc, rel);
}
inline uint32_t elf_backend_symbol_output_type(const elf_backend_hooks* bed, elf_isym* symbol, uint32_t default_type) {
  return bed->symbol_output_type ? bed->symbol_output_type(symbol, default_type) : default_type;
}
inline bool elf_backend_section_symbols_named(const elf_backend_hooks* bed, quib* output) {
  return bed->section_symbols_named && bed->section_symbols_named(output);
}
inline bool elf_backend_locals_are_section_symbols(const elf_backend_hooks* bed, quib* output) {
  return bed->locals_are_section_symbols && bed->locals_are_section_symbols(output);
}
inline int32_t elf_backend_extra_phdr_count(const elf_backend_hooks* bed, quib* file, quib_link_context* link) {
  return bed->extra_phdr_count ? bed->extra_phdr_count(file, link) : 0;
}
inline bool elf_backend_dynamic_symbol_record(const elf_backend_hooks* bed, quib_link_context* link,
                                              const elf_link_sym* entry, elf_isym* symbol) {
  return !bed->dynamic_symbol_record || bed->dynamic_symbol_record(link, entry, symbol);
}
inline bool elf_backend_skip_undefined_check(const elf_backend_hooks* bed, elf_link_sym* entry) {
  return bed->skip_undefined_check && bed->skip_undefined_check(entry);
}
inline bool elf_backend_ignore_discarded_relocs(const elf_backend_hooks* bed, quib_section* section) {
  return bed->ignore_discarded_relocs && bed->ignore_discarded_relocs(section);
}
inline uint64_t elf_backend_section_flag_by_name(const elf_backend_hooks* bed, const char* name) {
  return bed->section_flag_by_name ? bed->section_flag_by_name(name) : 0;
}
// The PLT load alignment as a power of two.
inline uint32_t elf_backend_plt_alignment(const elf_backend_hooks* bed) { return bed->flags.plt_alignment; }
// The PT_LOAD alignment: load_align, or the maximum page size when it is 0.
inline uint64_t elf_backend_load_align(const elf_backend_hooks* bed) {
  return bed->load_align ? bed->load_align : bed->max_page_size;
}

// ---- per-file data ----

// One extended section index table of a file.
struct elf_shndx_table {
  elf_ishdr hdr;
  uint32_t index;
  elf_shndx_table* next;
};

// One SystemTap probe note.
struct elf_sdt_note {
  elf_sdt_note* next;
  uint64_t size;
  uint8_t data[1];  // size bytes, allocated with the node
};

struct elf_core_image_set;

// The core-file block.
struct elf_core_data {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;       // the thread whose registers also get the un-numbered section names
  int32_t qnx_thread;  // the thread of the last QNX status note, for the register notes after it
  const char* program;
  const char* command;
  elf_core_image_set* searched_images;  // while the core is recognised: the images searched for a build id
};

// A note's contents filled in after everything else was written (build id, package metadata).
using elf_after_write_fn = bool (*)(quib* output, quib_section* section);

// The output-only block of an ELF file open for writing.
struct elf_output_data {
  elf_segment_plan* segment_plan;
  // The script's requests come in a row: the last one appended and the plan's
  // head at that time, so the next is appended without a walk while the plan
  // is as it was left.
  elf_segment_plan* last_request;
  elf_segment_plan* last_request_head;
  elf_strtab* shstrtab_builder;
  quib_symbol** section_symbols;  // by section list index; udata holds the symbol-table index
  elf_after_write_fn build_id_writer;
  const char* build_id_style;
  quib_section* build_id_section;
  elf_after_write_fn package_metadata_writer;
  const char* package_metadata;
  quib_section* package_metadata_section;
  int64_t phdr_size;  // -1 until known
  uint64_t next_file_pos;
  quib_link_context* link_context;
  uint32_t section_symbol_count;
  uint32_t shstrtab_index;
  uint32_t strtab_index;
  uint32_t stack_flags;  // PT_GNU_STACK flags; 0 = no such segment
  quib_section* sframe_section;
  uint8_t e_flags_set;
};

// osabi_feature_uses bits.
enum : uint32_t {
  ELF_OSABI_USES_MBIND = 1,
  ELF_OSABI_USES_IFUNC = 2,
  ELF_OSABI_USES_UNIQUE = 4,
  ELF_OSABI_USES_RETAIN = 8,
};

// One link of a chain of a file's sections.
struct elf_section_link {
  elf_section_link* next;
  quib_section* section;
};

struct elf_file_data {
  elf_iehdr ehdr;
  elf_ishdr** shdrs;  // shdr_count entries
  elf_iphdr* phdrs;   // e_phnum entries; null without program headers
  elf_ishdr symtab_hdr;
  elf_ishdr shstrtab_hdr;
  elf_ishdr strtab_hdr;
  elf_ishdr dynsym_hdr;
  elf_ishdr dynstr_hdr;
  elf_ishdr versym_hdr;
  elf_ishdr verneed_hdr;
  elf_ishdr verdef_hdr;
  // Dynamic data read without section headers.
  elf_isym* dt_symbols;
  uint8_t* dt_versym;
  uint8_t* dt_verdef;
  uint8_t* dt_verneed;
  uint64_t dt_symbol_count;
  uint64_t dt_verdef_count;
  uint64_t dt_verneed_count;
  char* dt_strtab;
  uint64_t dt_strsz;

  elf_shndx_table* shndx_tables;
  uint64_t gp;
  uint32_t gp_size;
  uint32_t shdr_count;
  uint8_t* section_being_read;  // shdr_count bytes
  elf_link_sym** link_symbols;  // by symbol index minus the local count
  // The same, when the link table is not the ELF linker's (an image output's).
  quib_link_sym** generic_link_symbols;
  void* local_got_data;
  const char* recorded_name;
  void* audit_names;
  // Line-information caches (heap memory, freed with the cached information).
  quib_stab_info* stabs_info;
  dwarf1_state* dwarf1_info;
  dwarf2_file_state* dwarf2_info;
  elf_function_cache* function_cache;
  uint32_t verdef_count;
  uint32_t verref_count;
  elf_iverdef* verdefs;
  elf_iverneed* verrefs;
  quib_section* eh_frame_section;
  void* symbol_buffer;
  elf_property_node* properties;
  elf_obj_attributes* object_attributes;  // the ELF linker's attribute store, made on first use
  elf_sdt_note* sdt_notes;
  elf_sorted_symbols* sorted_symbols;  // the ELF linker's cache of symbols by section, from the pool
  elf_ishdr** group_headers;
  int32_t group_count;  // 0 not scanned, -1 no usable groups
  uint32_t group_search_start;
  uint32_t symtab_index;
  uint32_t dynsym_index;
  uint32_t versym_index;
  uint32_t verdef_index;
  uint32_t verneed_index;
  uint32_t target_id : 6;
  uint32_t dynamic_link_class : 4;
  uint32_t osabi_feature_uses : 4;
  uint32_t no_copy_on_protected : 1;
  uint32_t indirect_extern_access : 1;
  uint32_t : 1;
  uint32_t input_is_pie : 1;
  uint32_t symtab_unordered : 1;       // locals and globals mixed: sh_info is no first-global index
  uint32_t link_order_sections : 1;    // a section of the file has a link_order_target
  uint32_t shndx_headers : 1;          // a section header of the file is of type SHT_SYMTAB_SHNDX
  uint32_t merge_sections_listed : 1;  // its sections were read from headers: merge_sections lists every SHF_MERGE one
  uint32_t : 10;
  // The sections read from headers with SHF_MERGE, in the order of the
  // file's section list, so that merging need not visit every section.
  elf_section_link* merge_sections;
  elf_section_link* last_merge_section;
  elf_core_data* core;
  elf_output_data* output;
};

// ---- per-section data ----

// The largest alignment an input section may ask for (in its header or its
// compression header), checked when the object joins a link.  No section of a
// 32-bit program needs 256 MiB; larger values come from damaged files, and
// honouring them would pad the output by gigabytes.
constexpr uint32_t ELF_MAX_INPUT_ALIGN_POWER = 28;
// An offset not yet given or not made: a section header's file offset before
// layout, a GOT or PLT offset of a symbol that has no slot.
constexpr uint64_t ELF_NO_OFFSET = ~uint64_t{0};

// The types of the tables a link builds itself: symbol, string, hash,
// dynamic, version and relocation tables.  A section of an input is one of
// them only when its own header says so, never by its name alone.
constexpr bool elf_is_linker_table_type(uint32_t type) {
  switch (type) {
    case SHT_SYMTAB:
    case SHT_STRTAB:
    case SHT_DYNSYM:
    case SHT_DYNAMIC:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
    case SHT_GNU_VERSYM:
    case SHT_GNU_VERDEF:
    case SHT_GNU_VERNEED:
      return true;
    default:
      return false;
  }
}

// A section's REL or RELA relocation section.
struct elf_reloc_data {
  elf_ishdr* hdr;
  uint32_t count;
  int32_t index;
  elf_link_sym** link_symbols;
};

// The facts only some sections carry (groups, link-order targets, dynamic
// relocations, .eh_frame links, kept relocations),
// kept apart and made on first need: a link makes a record for every input
// section, and most of them never need these.
struct elf_section_info_extra {
  quib_section* link_order_target;
  elf_irela* relocs;
  elf_dyn_reloc_count* local_dynamic_relocs;
  quib_section* dynamic_reloc_section;
  union {
    const char* name;     // a member: the group's signature
    quib_symbol* symbol;  // the SHT_GROUP section: the signature symbol
  } group_name;
  quib_section* group_section;
  quib_section* group_next;
  eh_frame_entry_info* eh_frame_entries;  // a code section's FDEs
  quib_section* eh_frame_entry_section;
  uint8_t secondary_relocs_present;
  // Its relocations were refused, with a message: a pass that reads them
  // again fails at once, saying nothing more.
  uint8_t relocs_refused;
};

struct elf_section_info {
  elf_ishdr own_hdr;
  elf_reloc_data rel;
  elf_reloc_data rela;
  int32_t own_index;
  int32_t dynamic_index;
  elf_section_info_extra* extra;  // null while none of its facts is set
};

// A section's extra facts for reading: all null when it has none.
inline const elf_section_info_extra& elf_section_extra(const elf_section_info* info) {
  static constexpr elf_section_info_extra none{};
  return info->extra ? *info->extra : none;
}
// A section's extra facts for writing, made cleared from its owner's pool on
// first need; the link ends through the allocation-failure report when memory
// runs out.
elf_section_info_extra* elf_section_extra_for(quib_section* section);

// ---- access ----
inline elf_file_data* elf_data(const quib* file) { return quib_format_data_as<elf_file_data>(file, QUIB_FLAVOUR_ELF); }

// Frees the line-lookup states of a file (stabs, DWARF 1, DWARF 2-5 and the
// symbol-table cache); implemented with the DWARF readers.
void elf_release_line_info(quib* file);
inline elf_section_info* elf_section_data(const quib_section* section) {
#ifndef NDEBUG
  quib_assert(!section->owner || !section->owner->target || section->owner->target->flavour == QUIB_FLAVOUR_ELF);
#endif
  return static_cast<elf_section_info*>(section->format_data);
}
inline const elf_section_info_extra& elf_section_extra(const quib_section* section) {
  return elf_section_extra(elf_section_data(section));
}
// Sets one extra fact; a null one on a section without the record needs none.
template <class T>
void elf_section_set_extra(quib_section* section, T elf_section_info_extra::*fact, std::type_identity_t<T> value) {
  if (value || elf_section_data(section)->extra) elf_section_extra_for(section)->*fact = value;
}

bool elf_alloc_file_data(quib* file, uint64_t size, uint32_t target_id);
bool elf_generic_new_object(quib* file);
bool elf_new_core_object(quib* file);
bool elf_init_section_data(quib* file, quib_section* section);
quib_section* elf_section_from_index(quib* file, uint32_t index);
// The section a symbol's section index names: the undefined, absolute or
// common section for those indexes, else the file's section of that index
// (null when it has none).
inline quib_section* elf_symbol_index_section(quib* file, uint32_t shndx) {
  if (shndx == SHN_UNDEF) return quib_und_section;
  if (shndx == SHN_ABS) return quib_abs_section;
  if (shndx == SHN_COMMON) return quib_com_section;
  return elf_section_from_index(file, shndx);
}

// ---- services of neighbouring modules used here ----
// The output symbol-table index of a relocation's symbol, or -1.
int64_t elf_symbol_output_index(quib* output, quib_symbol** symbol);
// Accepts (possibly rewriting) an output relocation whose symbol belongs to a file of another target.
bool elf_check_foreign_reloc(quib* output, quib_reloc* reloc);
// The default special-section lookup and the global-symbol test.
const elf_special_section* elf_find_special_section(quib* file, quib_section* section);
bool elf_symbol_is_global_default(quib* output, quib_symbol* symbol);

// ---- the special functions of ELF relocation descriptors ----
// For relocatable output, moves the relocation with its section (QUIB_RS_OK);
// otherwise lets the generic code apply the descriptor (QUIB_RS_CONTINUE).
quib_reloc_status elf_reloc_default_special(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                            quib_section* input_section, quib* output, char** error_message);
// Accepts the relocation without touching anything.
quib_reloc_status elf_reloc_ok_special(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                       quib_section* input_section, quib* output, char** error_message);
