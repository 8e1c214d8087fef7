// The target vector: one constant record per object format, its properties and
// 106 operations in fixed slot order.  Every format-dependent step calls through
// a descriptor's vector; the library defaults that fill unused slots are
// declared at the end.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "quib/core/byteorder.h"
#include "quib/core/messages.h"

struct quib;
struct quib_section;
struct quib_symbol;
struct quib_reloc;
struct quib_link_context;
struct quib_link_table;
struct quib_link_sym;
struct quib_link_order;
struct quib_member_header;
struct quib_stat;
struct quib_symbol_info;
struct quib_line_record;
struct quib_flag_info;
struct quib_armap_entry;
struct quib_armap_out;
struct reloc_howto;
struct elf_backend_hooks;

enum quib_flavour : uint32_t {
  QUIB_FLAVOUR_UNKNOWN = 0,
  QUIB_FLAVOUR_AOUT = 1,
  QUIB_FLAVOUR_COFF = 2,
  QUIB_FLAVOUR_ECOFF = 3,
  QUIB_FLAVOUR_XCOFF = 4,
  QUIB_FLAVOUR_ELF = 5,
  QUIB_FLAVOUR_TEKHEX = 6,
  QUIB_FLAVOUR_SREC = 7,
  QUIB_FLAVOUR_VERILOG = 8,
  QUIB_FLAVOUR_IHEX = 9,
  QUIB_FLAVOUR_SOM = 10,
  QUIB_FLAVOUR_MSDOS = 11,
  QUIB_FLAVOUR_EVAX = 12,
  QUIB_FLAVOUR_MMO = 13,
  QUIB_FLAVOUR_MACH_O = 14,
  QUIB_FLAVOUR_PEF = 15,
  QUIB_FLAVOUR_PEF_XLIB = 16,
  QUIB_FLAVOUR_SYM = 17,
};

enum quib_endian : uint32_t {
  QUIB_ENDIAN_BIG = 0,
  QUIB_ENDIAN_LITTLE = 1,
  QUIB_ENDIAN_UNKNOWN = 2,
};

// What a recogniser gives on a match: the cleanup to run if the match is dropped.
using quib_cleanup = void (*)(quib* file);

struct quib_target {
  const char* name;
  uint32_t flavour;
  uint32_t data_order;
  uint32_t header_order;
  uint32_t allowed_file_flags;
  uint32_t allowed_section_flags;
  uint8_t leading_char;
  uint8_t member_name_pad;
  uint8_t member_name_max;
  uint8_t probe_priority;
  bool keep_all_section_symbols;

  // 0-17: byte order of section data, then of headers.
  uint64_t (*data_get_u64)(const void* p);
  int64_t (*data_get_s64)(const void* p);
  void (*data_put_64)(uint64_t v, void* p);
  uint64_t (*data_get_u32)(const void* p);
  int64_t (*data_get_s32)(const void* p);
  void (*data_put_32)(uint64_t v, void* p);
  uint64_t (*data_get_u16)(const void* p);
  int64_t (*data_get_s16)(const void* p);
  void (*data_put_16)(uint64_t v, void* p);
  uint64_t (*header_get_u64)(const void* p);
  int64_t (*header_get_s64)(const void* p);
  void (*header_put_64)(uint64_t v, void* p);
  uint64_t (*header_get_u32)(const void* p);
  int64_t (*header_get_s32)(const void* p);
  void (*header_put_32)(uint64_t v, void* p);
  uint64_t (*header_get_u16)(const void* p);
  int64_t (*header_get_s16)(const void* p);
  void (*header_put_16)(uint64_t v, void* p);

  // 18-21: recognisers by format (unknown, object, archive, core).
  quib_cleanup (*check_format_unknown)(quib* file);
  quib_cleanup (*check_format_object)(quib* file);
  quib_cleanup (*check_format_archive)(quib* file);
  quib_cleanup (*check_format_core)(quib* file);
  // 22-25: make a new file of a format for writing.
  bool (*set_format_unknown)(quib* file);
  bool (*set_format_object)(quib* file);
  bool (*set_format_archive)(quib* file);
  bool (*set_format_core)(quib* file);
  // 26-29: write a file of a format when it is closed.
  bool (*write_contents_unknown)(quib* file);
  bool (*write_contents_object)(quib* file);
  bool (*write_contents_archive)(quib* file);
  bool (*write_contents_core)(quib* file);
  // 30-34: closing, cached data, sections.
  bool (*close_and_clean)(quib* file);
  bool (*release_cached_info)(quib* file);
  bool (*new_section)(quib* file, quib_section* section);
  bool (*read_section_contents)(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count);
  bool (*read_section_window)(quib* file, quib_section* section, void* window, uint64_t offset, uint64_t count);
  // 35-42: private data.
  bool (*copy_private_file_data)(quib* in, quib* out);
  bool (*merge_private_file_data)(quib* input, quib_link_context* link);
  bool (*init_private_section_data)(quib* in_file, quib_section* in_section, quib* out_file, quib_section* out_section,
                                    quib_link_context* link);
  bool (*copy_private_section_data)(quib* in_file, quib_section* in_section, quib* out_file, quib_section* out_section);
  bool (*copy_private_symbol_data)(quib* in_file, quib_symbol* in_symbol, quib* out_file, quib_symbol* out_symbol);
  bool (*copy_private_header_data)(quib* in, quib* out);
  bool (*set_private_flags)(quib* file, uint32_t flags);
  bool (*print_private_file_data)(quib* file, FILE* stream);
  // 43-46: core files.
  const char* (*core_failing_command)(quib* file);
  int32_t (*core_failing_signal)(quib* file);
  bool (*core_matches_executable)(quib* core, quib* executable);
  int32_t (*core_pid)(quib* file);
  // 47-57: archives.
  bool (*read_armap)(quib* archive);
  bool (*read_extended_names)(quib* archive);
  bool (*build_extended_names)(quib* archive, char** table, uint64_t* size, const char** member_name);
  void (*truncate_member_name)(quib* archive, const char* path, char* header);
  bool (*write_armap)(quib* archive, uint32_t extended_name_length, quib_armap_out* map, uint32_t count,
                      uint64_t string_bytes);
  quib_member_header* (*read_member_header)(quib* archive);
  bool (*write_member_header)(quib* archive, quib* member);
  quib* (*open_next_member)(quib* archive, quib* previous);
  quib* (*member_at_index)(quib* archive, uint64_t index);
  int (*stat_member)(quib* member, quib_stat* result);
  bool (*refresh_armap_timestamp)(quib* archive);
  // 58-73: symbols and source positions.
  int64_t (*symtab_upper_bound)(quib* file);
  int64_t (*read_symtab)(quib* file, quib_symbol** array);
  quib_symbol* (*new_symbol)(quib* file);
  void (*print_symbol)(quib* file, FILE* stream, quib_symbol* symbol, int detail);
  void (*symbol_info)(quib* file, quib_symbol* symbol, quib_symbol_info* info);
  const char* (*symbol_version_string)(quib* file, quib_symbol* symbol, bool base_only, bool* hidden);
  bool (*is_local_label_name)(quib* file, const char* name);
  bool (*is_target_special_symbol)(quib* file, quib_symbol* symbol);
  quib_line_record* (*line_number)(quib* file, quib_symbol* symbol);
  bool (*nearest_line)(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                       const char** file_name, const char** function, uint32_t* line, uint32_t* discriminator);
  bool (*nearest_line_with_alt)(quib* file, const char* alt_name, quib_symbol** symbols, quib_section* section,
                                uint64_t offset, const char** file_name, const char** function, uint32_t* line,
                                uint32_t* discriminator);
  bool (*find_line)(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name, uint32_t* line);
  bool (*inliner_info)(quib* file, const char** file_name, const char** function, uint32_t* line);
  quib_symbol* (*new_debug_symbol)(quib* file, void* data, uint64_t size);
  int64_t (*read_minisymbols)(quib* file, bool dynamic, void** array, uint32_t* element_size);
  quib_symbol* (*minisymbol_to_symbol)(quib* file, bool dynamic, const void* entry, quib_symbol* scratch);
  // 74-81: relocations, architecture, writing.
  int64_t (*relocs_upper_bound)(quib* file, quib_section* section);
  int64_t (*read_relocs)(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols);
  void (*set_relocs)(quib* file, quib_section* section, quib_reloc** array, uint32_t count);
  const reloc_howto* (*howto_by_code)(quib* file, uint32_t code);
  const reloc_howto* (*howto_by_name)(quib* file, const char* name);
  bool (*set_arch_mach)(quib* file, int32_t arch, uint32_t machine);
  bool (*write_section_contents)(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count);
  int32_t (*headers_size)(quib* file, quib_link_context* link);
  // 82-100: linking.
  uint8_t* (*relocated_section_contents)(quib* output, quib_link_context* link, quib_link_order* order, uint8_t* buffer,
                                         bool relocatable, quib_symbol** symbols);
  bool (*relax_section)(quib* file, quib_section* section, quib_link_context* link, bool* again);
  quib_link_table* (*create_link_table)(quib* output);
  bool (*link_add_symbols)(quib* file, quib_link_context* link);
  void (*link_just_symbols)(quib_section* section, quib_link_context* link);
  void (*copy_link_symbol_type)(quib* file, quib_link_sym* to, quib_link_sym* from);
  bool (*final_link)(quib* output, quib_link_context* link);
  bool (*split_section)(quib* file, quib_section* section);
  bool (*check_relocs)(quib* file, quib_link_context* link);
  bool (*gc_sections)(quib* output, quib_link_context* link);
  bool (*section_flags_match)(quib_link_context* link, quib_flag_info* flag_info, quib_section* section);
  bool (*merge_sections)(quib* output, quib_link_context* link);
  bool (*is_group_section)(quib* file, const quib_section* section);
  const char* (*group_name)(quib* file, const quib_section* section);
  bool (*discard_group)(quib* file, quib_section* section);
  bool (*section_already_linked)(quib* file, quib_section* section, quib_link_context* link);
  bool (*define_common)(quib* output, quib_link_context* link, quib_link_sym* entry);
  void (*hide_symbol)(quib* output, quib_link_context* link, quib_link_sym* entry);
  quib_link_sym* (*define_start_stop)(quib_link_context* link, const char* name, quib_section* section);
  // 101-105: dynamic symbols and relocations.
  int64_t (*dynamic_symtab_upper_bound)(quib* file);
  int64_t (*read_dynamic_symtab)(quib* file, quib_symbol** array);
  int64_t (*synthetic_symtab)(quib* file, int64_t count, quib_symbol** symbols, int64_t dynamic_count,
                              quib_symbol** dynamic_symbols, quib_symbol** result);
  int64_t (*dynamic_relocs_upper_bound)(quib* file);
  int64_t (*read_dynamic_relocs)(quib* file, quib_reloc** array, quib_symbol** symbols);

  const quib_target* twin;
  const elf_backend_hooks* elf_backend;
};

// ---- library defaults for slots ----
bool _quib_stub_invalid_operation(quib* file);
bool _quib_stub_true(quib* file);
int64_t _quib_stub_invalid_minus_one(quib* file);
quib_cleanup _quib_stub_wrong_format(quib* file);
quib_member_header* _quib_noarchive_read_header(quib* archive);
const char* _quib_nocore_failing_command(quib* file);
int32_t _quib_nocore_failing_signal(quib* file);
bool _quib_nocore_matches_executable(quib* core, quib* executable);
int32_t _quib_nocore_pid(quib* file);
// The executable match of vectors that only know a core's failing command: the base names compare.
bool _quib_generic_core_matches_executable(quib* core, quib* executable);
bool _quib_stub_merge_private_true(quib* input, quib_link_context* link);
bool _quib_stub_copy_private_true(quib* in, quib* out);
bool _quib_stub_set_private_flags_true(quib* file, uint32_t flags);
bool _quib_stub_copy_section_private_true(quib* in_file, quib_section* in_section, quib* out_file,
                                          quib_section* out_section);
bool _quib_stub_copy_symbol_private_true(quib* in_file, quib_symbol* in_symbol, quib* out_file,
                                         quib_symbol* out_symbol);
bool _quib_stub_print_private_true(quib* file, FILE* stream);
bool _quib_stub_init_section_private_true(quib* in_file, quib_section* in_section, quib* out_file,
                                          quib_section* out_section, quib_link_context* link);
bool _quib_no_target_special_symbol(quib* file, quib_symbol* symbol);
int64_t _quib_nosymbols_upper_bound_zero(quib* file);
int64_t _quib_noreloc_upper_bound(quib* file, quib_section* section);
int64_t _quib_noreloc_canonicalize(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols);
void _quib_noreloc_set(quib* file, quib_section* section, quib_reloc** array, uint32_t count);
void _quib_no_cleanup(quib* file);
void _quib_noop_link_hook(quib* file, quib_link_context* link);
bool _quib_generic_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset,
                                         uint64_t count);
bool _quib_generic_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                          uint64_t count);
bool _quib_generic_get_section_contents_in_window(quib* file, quib_section* section, void* window, uint64_t offset,
                                                  uint64_t count);
bool _quib_release_cached_info(quib* file);

// Defaults that fill slots of several shapes: each converts to whatever
// function-pointer type the slot has, with the fixed result of its kind.
template <class R>
R _quib_default_value() {
  if constexpr (!std::is_void_v<R>) return R{};
}
template <class R, class... A>
R _quib_nolink_invalid_operation_fn(A...) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return _quib_default_value<R>();
}
template <class R, class... A>
R _quib_stub_return_zero_fn(A...) {
  return _quib_default_value<R>();
}
struct _quib_nolink_invalid_operation_t {
  template <class R, class... A>
  using fn = R (*)(A...);
  template <class R, class... A>
  constexpr operator fn<R, A...>() const {
    return &_quib_nolink_invalid_operation_fn<R, A...>;
  }
};
struct _quib_stub_return_zero_t {
  template <class R, class... A>
  using fn = R (*)(A...);
  template <class R, class... A>
  constexpr operator fn<R, A...>() const {
    return &_quib_stub_return_zero_fn<R, A...>;
  }
};
// Sets QUIB_ERR_INVALID_OPERATION; gives false, null or 0 by the slot's type.
inline constexpr _quib_nolink_invalid_operation_t _quib_nolink_invalid_operation{};
// Gives 0, false or null (or nothing) by the slot's type; _quib_stub_void is its void form.
inline constexpr _quib_stub_return_zero_t _quib_stub_return_zero{};
inline constexpr _quib_stub_return_zero_t _quib_stub_void{};

// ---- the twelve vectors ----
extern const quib_target quib_elf32_sparc_vec;
extern const quib_target quib_elf32_little_vec;
extern const quib_target quib_elf32_big_vec;
extern const quib_target quib_srec_vec;
extern const quib_target quib_symbolsrec_vec;
extern const quib_target quib_verilog_vec;
extern const quib_target quib_tekhex_vec;
extern const quib_target quib_binary_vec;
extern const quib_target quib_ihex_vec;
extern const quib_target quib_plugin_vec;
extern const quib_target quib_elf32_sparc_sol2_vec;
extern const quib_target quib_elf32_sparc_vxworks_vec;

// ---- the registry ----
// The vectors recognition and lookup by name consider, in order, ended by null.
extern const quib_target* const quib_target_registry[];
constexpr uint32_t QUIB_TARGET_REGISTRY_LENGTH = 10;
// The registry that recognition, lookups and message lists walk: the one
// above, except while a test puts a list of fake vectors (at most ten) in its place.
extern const quib_target* const* _quib_registry;

struct quib_triplet {
  const char* pattern;
  const quib_target* vector;  // null: the vector of the next entry that has one
};
extern const quib_triplet quib_triplet_table[];
constexpr uint32_t QUIB_TRIPLET_COUNT = 3;

// The default vector.
extern const quib_target* quib_default_target;

// Registry position of a vector for the per-target message lists; -1 when unregistered.
int32_t _quib_target_registry_index(const quib_target* target);

// Exact registry name, else the triplet table; null with QUIB_ERR_INVALID_TARGET.
const quib_target* _quib_target_by_name(const char* name);
bool quib_target_default_set(const char* name);
// The vector for a name (null: VETHRATARGET, then the default) with its byte
// order, leading character and architecture name; every out value may be null.
const quib_target* quib_target_info(const char* name, quib* file, bool* big_endian, int* leading_char,
                                    const char** arch_name);
// Heap array of the registry's names, null-terminated; the caller frees the array only.
const char** quib_target_names();
const quib_target* quib_target_search(int (*predicate)(const quib_target* vector, void* data), void* data);
const char* quib_flavour_name(uint32_t flavour);
// Whether name ends one of the list's entries, at its start or after a ':'.
bool _quib_arch_name_in_list(const char* name, const char* const* list, const char** found);
