// The link-wide settings record that the front end fills and the object library
// reads during a link, and the table of client operations through which the
// library reports events and asks the front end questions.
#pragma once
#include <cstdint>
#include <span>

#include "quib/core/messages.h"

struct quib;
struct quib_section;
struct quib_hash_table;
struct quib_link_table;
struct quib_link_sym;
struct quib_link_client_ops;
struct elf_strtab;
struct elf_isym;
struct quib_version_node;

enum quib_output_kind : uint8_t {
  QUIB_OUTPUT_EXECUTABLE = 0,
  QUIB_OUTPUT_PIE = 1,
  QUIB_OUTPUT_RELOCATABLE = 2,
  QUIB_OUTPUT_SHARED = 3,
};

// quib_link_context.strip: which symbols are left out of the output.
enum quib_strip : uint8_t {
  QUIB_STRIP_NONE = 0,
  QUIB_STRIP_DEBUGGER = 1,
  QUIB_STRIP_SOME = 2,  // all but the names in keep_table
  QUIB_STRIP_ALL = 3,
};

// quib_link_context.discard: which local symbols are left out.
enum quib_discard : uint8_t {
  QUIB_DISCARD_SEC_MERGE = 0,  // local labels in merged sections of a final link
  QUIB_DISCARD_NONE = 1,
  QUIB_DISCARD_LOCAL_LABELS = 2,
  QUIB_DISCARD_ALL = 3,
};

struct quib_link_context {
  // Flag bytes 0-9, lowest bit first; a bit not named here is unused.
  // byte 0
  uint8_t output_kind : 2;
  uint8_t symbolic : 1;
  uint8_t export_dynamic : 1;
  uint8_t default_symver : 1;
  uint8_t gc_sections : 1;
  uint8_t gc_keep_exported : 1;
  uint8_t notice_all : 1;
  // byte 1
  uint8_t lto_plugin_active : 1;
  uint8_t lto_symbols_read : 1;
  uint8_t strip_discarded : 1;
  uint8_t dynamic_data : 1;
  uint8_t resolve_section_groups : 1;
  uint8_t output_big_endian : 1;
  uint8_t strip : 2;
  // byte 2
  uint8_t discard : 2;
  uint8_t common_symbol_type : 2;
  uint8_t : 2;
  uint8_t unresolved_in_objects : 2;
  // byte 3
  uint8_t unresolved_in_shared_libs : 2;
  uint8_t unresolved_as_warnings : 1;
  uint8_t : 1;
  uint8_t keep_memory : 1;
  uint8_t emit_relocs : 1;
  uint8_t relro : 1;
  uint8_t packed_relative_relocs : 1;
  // byte 4
  uint8_t separate_code : 1;
  uint8_t eh_frame_hdr : 2;
  uint8_t textrel_check : 2;
  uint8_t hash_style : 2;
  uint8_t reduce_memory_overheads : 1;
  // byte 5
  uint8_t traditional_format : 1;
  uint8_t combreloc : 1;
  uint8_t default_imported_symver : 1;
  uint8_t new_dtags : 1;
  uint8_t : 1;
  uint8_t task_link : 1;
  uint8_t allow_multiple_definition : 1;
  uint8_t no_multiple_abs_defs : 1;
  // byte 6
  uint8_t warn_multiple_definition : 1;  // multiple definitions are warnings; never set by the front end
  uint8_t allow_undefined_version : 1;
  uint8_t dynamic : 1;
  uint8_t execstack : 2;
  uint8_t execstack_warnings : 2;
  uint8_t execstack_errors : 1;
  // byte 7
  uint8_t rwx_warnings : 2;
  uint8_t rwx_errors : 1;
  uint8_t execstack_when_note_missing : 1;
  uint8_t optimize : 1;
  uint8_t print_gc_sections : 1;
  uint8_t warn_alternate_em : 1;
  uint8_t : 1;
  // byte 8
  uint8_t : 1;
  uint8_t check_relocs_after_open : 1;
  uint8_t no_dynamic_linker : 1;
  uint8_t no_define_common : 1;
  uint8_t has_map_file : 1;
  uint8_t non_contiguous_regions : 1;
  uint8_t non_contiguous_regions_warnings : 1;
  uint8_t unique_symbol : 1;
  // byte 9
  uint8_t max_page_size_given : 1;
  uint8_t common_page_size_given : 1;
  uint8_t load_headers : 1;              // the headers go into the first PT_LOAD
  uint8_t segment_plan_from_script : 1;  // written by the segment planner
  uint8_t : 4;

  char path_separator;
  char wrap_char;  // extra prefix recognised before wrapped names; NUL in the linker
  uint64_t stack_size;
  int32_t relax_mode;
  const quib_link_client_ops* client_ops;
  quib_link_table* link_table;
  quib_hash_table* keep_table;
  quib_hash_table* notice_table;
  quib_hash_table* wrap_table;
  quib_hash_table* ignored_undefined_table;
  quib* output;
  quib* import_library;
  quib* first_input;
  quib** input_tail;
  const char* init_function;
  const char* fini_function;
  int32_t relax_passes;
  int32_t relax_trip;  // the relaxation driver's repeat count within the current pass
  int32_t protected_data_policy;
  int32_t dynamic_undefined_weak;
  int32_t auto_import;
  int32_t spare_dynamic_tags;
  int32_t indirect_extern_access;
  int32_t nocopyreloc;
  uint64_t dt_flags;
  uint64_t dt_flags_1;
  uint64_t unique_flags;
  int32_t start_stop_gc;
  int32_t start_stop_visibility;
  uint64_t max_page_size;
  uint64_t common_page_size;
  void* dynamic_list;
  uint64_t max_cache_size;
  uint64_t cache_size;  // memory already counted against max_cache_size
  uint64_t relro_start;
  uint64_t relro_end;
  quib_section* object_symbols_section;  // one file symbol per input goes here, or null
  quib_version_node* version_info;       // the version script's nodes, or null
  // Names whose defining sections garbage collection keeps: the entry symbol,
  // -u and --require-defined names, the init and fini functions.
  std::span<const char* const> gc_roots;
  // The link-once sections kept so far, by key (quib_already_linked_entry);
  // made on first use, released by quib_already_linked_table_free.
  quib_hash_table* already_linked_table;
};

// The output runs as a program: an executable, position dependent or not.
inline bool quib_link_executable(const quib_link_context* link) {
  return link->output_kind == QUIB_OUTPUT_EXECUTABLE || link->output_kind == QUIB_OUTPUT_PIE;
}
// The output is position independent: a PIE or a shared object.
inline bool quib_link_pic(const quib_link_context* link) {
  return link->output_kind == QUIB_OUTPUT_PIE || link->output_kind == QUIB_OUTPUT_SHARED;
}

// Kinds of a new symbol handed to common_conflict (the link-table entry states).
enum quib_link_state : uint32_t {
  QUIB_LINK_NEW = 0,
  QUIB_LINK_UNDEFINED = 1,
  QUIB_LINK_UNDEFWEAK = 2,
  QUIB_LINK_DEFINED = 3,
  QUIB_LINK_DEFWEAK = 4,
  QUIB_LINK_COMMON = 5,
  QUIB_LINK_INDIRECT = 6,
  QUIB_LINK_WARNING = 7,
};

struct quib_link_client_ops {
  bool (*include_archive_member)(quib_link_context* link, quib* member, const char* name, quib** member_out);
  void (*multiple_definition)(quib_link_context* link, quib_link_sym* entry, quib* file, quib_section* section,
                              uint64_t value);
  void (*common_conflict)(quib_link_context* link, quib_link_sym* entry, quib* file, uint32_t kind, uint64_t size);
  void (*set_element)(quib_link_context* link, quib_link_sym* entry, uint32_t reloc_code, quib* file,
                      quib_section* section, uint64_t value);
  void (*constructor_entry)(quib_link_context* link, bool is_constructor, const char* name, quib* file,
                            quib_section* section, uint64_t value);
  void (*linker_warning)(quib_link_context* link, const char* text, const char* name, quib* file, quib_section* section,
                         uint64_t address);
  void (*undefined_reference)(quib_link_context* link, const char* name, quib* file, quib_section* section,
                              uint64_t address, bool is_error);
  void (*reloc_overflow)(quib_link_context* link, quib_link_sym* entry, const char* name, const char* reloc_name,
                         int64_t addend, quib* file, quib_section* section, uint64_t address);
  void (*dangerous_reloc)(quib_link_context* link, const char* message, quib* file, quib_section* section,
                          uint64_t address);
  void (*reloc_to_omitted_symbol)(quib_link_context* link, const char* name, quib* file, quib_section* section,
                                  uint64_t address);
  bool (*symbol_notice)(quib_link_context* link, quib_link_sym* entry, quib_link_sym* target_entry, quib* file,
                        quib_section* section, uint64_t value, uint32_t flags);
  // The front end's formatters; "%F" messages do not return.
  void (*error_message)(const char* format, quib_msg_args args);
  void (*info_message)(const char* format, quib_msg_args args);
  void (*map_message)(const char* format, quib_msg_args args);
  bool (*segment_override)(quib_link_context* link, quib* output, quib_section* section, quib_section* previous,
                           bool new_segment);
  void (*ctf_strtab)(elf_strtab* strtab);
  void (*ctf_add_symbol)(int32_t index, const elf_isym* symbol);
  void (*ctf_add_dynsym)(int32_t index, const elf_isym* symbol);
  void (*ctf_emit)(quib* output);
};

// Calls a client formatter with typed arguments.
template <class... Args>
void quib_link_message(void (*op)(const char*, quib_msg_args), const char* format, const Args&... args) {
  quib_with_msg_args([op, format](quib_msg_args a) { op(format, a); }, args...);
}

// ---- the required client operations ----
// Every client that links supplies these (the test clients and the front end
// do); they are called through dispatchers as the optional ones are.
inline bool quib_link_include_archive_member(quib_link_context* link, quib* member, const char* name,
                                             quib** member_out) {
  return link->client_ops->include_archive_member(link, member, name, member_out);
}
inline void quib_link_common_conflict(quib_link_context* link, quib_link_sym* entry, quib* file, uint32_t kind,
                                      uint64_t size) {
  link->client_ops->common_conflict(link, entry, file, kind, size);
}
inline void quib_link_dangerous_reloc(quib_link_context* link, const char* message, quib* file, quib_section* section,
                                      uint64_t address) {
  link->client_ops->dangerous_reloc(link, message, file, section, address);
}

// ---- the optional client operations ----
// A client may leave any of these out; each is called through its dispatcher,
// which applies the default: a message, notice or multiple definition goes
// unsaid, symbol_notice lets the symbol in, segment_override keeps the
// library's choice.

inline const quib_link_client_ops* quib_link_client(const quib_link_context* link) {
  return link ? link->client_ops : nullptr;
}

template <class... Args>
void quib_link_error_message(const quib_link_context* link, const char* format, const Args&... args) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->error_message) quib_link_message(ops->error_message, format, args...);
}
template <class... Args>
void quib_link_info_message(const quib_link_context* link, const char* format, const Args&... args) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->info_message) quib_link_message(ops->info_message, format, args...);
}
template <class... Args>
void quib_link_map_message(const quib_link_context* link, const char* format, const Args&... args) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->map_message) quib_link_message(ops->map_message, format, args...);
}

inline void quib_link_multiple_definition(quib_link_context* link, quib_link_sym* entry, quib* file,
                                          quib_section* section, uint64_t value) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->multiple_definition) ops->multiple_definition(link, entry, file, section, value);
}
inline void quib_link_linker_warning(quib_link_context* link, const char* text, const char* name, quib* file,
                                     quib_section* section, uint64_t address) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->linker_warning) ops->linker_warning(link, text, name, file, section, address);
}
inline void quib_link_undefined_reference(quib_link_context* link, const char* name, quib* file, quib_section* section,
                                          uint64_t address, bool is_error) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->undefined_reference) ops->undefined_reference(link, name, file, section, address, is_error);
}
inline void quib_link_reloc_overflow(quib_link_context* link, quib_link_sym* entry, const char* name,
                                     const char* reloc_name, int64_t addend, quib* file, quib_section* section,
                                     uint64_t address) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->reloc_overflow) ops->reloc_overflow(link, entry, name, reloc_name, addend, file, section, address);
}
inline void quib_link_reloc_to_omitted_symbol(quib_link_context* link, const char* name, quib* file,
                                              quib_section* section, uint64_t address) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->reloc_to_omitted_symbol) ops->reloc_to_omitted_symbol(link, name, file, section, address);
}
inline bool quib_link_symbol_notice(quib_link_context* link, quib_link_sym* entry, quib_link_sym* target_entry,
                                    quib* file, quib_section* section, uint64_t value, uint32_t flags) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (!ops || !ops->symbol_notice) return true;
  return ops->symbol_notice(link, entry, target_entry, file, section, value, flags);
}
inline bool quib_link_segment_override(quib_link_context* link, quib* output, quib_section* section,
                                       quib_section* previous, bool new_segment) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (!ops || !ops->segment_override) return new_segment;
  return ops->segment_override(link, output, section, previous, new_segment);
}
inline void quib_link_ctf_strtab(const quib_link_context* link, elf_strtab* strtab) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->ctf_strtab) ops->ctf_strtab(strtab);
}
inline void quib_link_ctf_add_symbol(const quib_link_context* link, int32_t index, const elf_isym* symbol) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->ctf_add_symbol) ops->ctf_add_symbol(index, symbol);
}
inline void quib_link_ctf_add_dynsym(const quib_link_context* link, int32_t index, const elf_isym* symbol) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->ctf_add_dynsym) ops->ctf_add_dynsym(index, symbol);
}
inline void quib_link_ctf_emit(const quib_link_context* link, quib* output) {
  const quib_link_client_ops* ops = quib_link_client(link);
  if (ops && ops->ctf_emit) ops->ctf_emit(output);
}

// An operation that needs the link table of its own kind and was handed a link
// without one (or with another kind's): an internal fault, raised as an
// assertion at the caller's line; the operation fails with
// QUIB_ERR_INVALID_OPERATION so the caller never reports an older code.
inline bool quib_link_table_missing(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return quib_invariant_failed(file, line);
}
