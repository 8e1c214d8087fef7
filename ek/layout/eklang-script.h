// The operations the script grammar, the MRI handler and the option parser
// call to build statements and record settings: script building, version
// scripts and dynamic lists, and the MRI command lists.
#pragma once
#include <cstdint>

#include "ek/layout/eklang.h"
#include "quib/link/linker.h"

union exp_node;
struct lang_fill_pattern;
struct open_hashtab;
struct quib_flag_info;

// ---- records the grammar hands over ----
struct lang_file_spec {
  const char* name;  // the file pattern, none: every file
  lang_name_list* exclude_name_list;
  quib_flag_info* section_flag_list;
  int32_t sorted;  // lang_sort_kind
  bool reversed;
};

struct lang_phdr {
  lang_phdr* next;
  const char* name;
  uint32_t type;
  uint8_t filehdr;
  uint8_t phdrs;
  exp_node* at;
  exp_node* flags;
};

struct lang_nocrossref {
  lang_nocrossref* next;
  const char* name;
};
struct lang_nocrossrefs {
  lang_nocrossrefs* next;
  lang_nocrossref* list;
  bool only_first;
};

// The entry record and the -u list behind it.

// Forgets what the building operations recorded (the start of a link).
void lang_script_reset();

// ---- statements ----
void lang_new_target_statement(const char* name);
void lang_new_fill_statement(lang_fill_pattern* fill);
void lang_new_data_statement(int32_t type, exp_node* exp);
// The octets a data statement of the type (BYTE ... QUAD, SQUAD) writes; 0 for any other.
uint32_t lang_data_size(int32_t type);
void lang_new_string_data(const char* text);
void lang_new_reloc_statement(quib_reloc_code reloc, const reloc_howto* howto, quib_section* section, const char* name,
                              exp_node* addend);
lang_assignment_statement* lang_new_assignment_statement(exp_node* exp);
enum : int32_t { lang_marker_object_symbols = stmt_object_symbols, lang_marker_constructors = stmt_constructors };
void lang_add_marker_statement(int32_t kind);
void lang_add_section_address(const char* section, uint64_t address, const char* segment);
void lang_new_insert_statement(const char* where, bool is_before);
void lang_add_output_statement();
// The section specs come newest first, as the grammar builds them.
void lang_new_wild_statement(lang_file_spec* file, lang_section_spec* sections, bool keep);
void lang_begin_group();
void lang_end_group();
// Null after a fatal message.
lang_output_section_statement* lang_begin_output_section(const char* name, exp_node* address, int32_t section_type,
                                                         exp_node* type_exp, exp_node* align, exp_node* subalign,
                                                         exp_node* at, int32_t constraint, int32_t align_with_input);
void lang_end_output_section(lang_fill_pattern* fill, const char* region, lang_phdr_ref* phdrs,
                             const char* load_region);
void lang_begin_overlay(exp_node* start, exp_node* subalign);
// False after a fatal message.
bool lang_begin_overlay_member(const char* name);
void lang_end_overlay_member(lang_fill_pattern* fill, lang_phdr_ref* phdrs);
void lang_end_overlay(exp_node* at, int32_t nocrossrefs, lang_fill_pattern* fill, const char* region,
                      lang_phdr_ref* phdrs, const char* load_region);
// The statement the end operations and the evaluator refer to.

// ---- settings ----
void lang_set_entry(const char* name, bool from_command_line);
void lang_set_default_entry(const char* name);
// The entry symbol named so far, and whether the command line named it.
const char* lang_entry_symbol(bool* from_command_line);
void lang_set_output_name(const char* name, bool from_script);
void lang_set_output_format(const char* name, const char* big, const char* little, bool from_script);
void lang_add_undefined(const char* name);
void lang_add_required(const char* name);
void lang_add_gc_root(const char* name);
// These two: false after a fatal message.
bool lang_set_startup_file(const char* name);
bool lang_define_phdr(const char* name, exp_node* type, bool filehdr, bool phdrs, exp_node* at, exp_node* flags);
void lang_record_nocrossrefs(lang_nocrossref* list);
void lang_record_nocrossrefs_to(lang_nocrossref* list);
void lang_add_unique_pattern(const char* pattern);
bool lang_unique_pattern_listed(const char* pattern);
// Whether a --unique pattern matches the section name.
bool lang_unique_pattern_matches(const char* section_name);
void lang_set_float(bool flag);
void lang_add_map(const char* text);
void lang_script_feature(const char* text);
void lang_add_linker_version();

// ---- version scripts and dynamic lists ----
enum : uint32_t {
  version_lang_c = 1,
  version_lang_cplusplus = 2,
  version_lang_java = 4,
};

// The records are the object library's: the ELF linker numbers and marks them.
using version_pattern = quib_version_pattern;
using version_pattern_head = quib_version_pattern_head;
using version_dependency = quib_version_dependency;
using version_node = quib_version_node;
using lang_version_matcher = quib_version_matcher;

using version_dynamic_list = quib_dynamic_list;

version_pattern* lang_make_version_pattern(version_pattern* previous, const char* text, const char* language,
                                           bool literal);
version_node* lang_make_version_node(version_pattern* globals, version_pattern* locals);
// False after a fatal message, the node and deps released.
bool lang_define_version(const char* tag, version_node* node, version_dependency* deps);
version_dependency* lang_link_version_dependency(version_dependency* list, const char* tag);
// Indexes the literal patterns by their text; false after a fatal message.
bool lang_index_version_patterns(version_pattern_head* head);
version_pattern* lang_version_match(version_pattern_head* head, version_pattern* previous, const char* symbol);
void lang_extend_dynamic_list(version_pattern* patterns);
void lang_dynlist_add_cpp_typeinfo();
void lang_dynlist_add_cpp_new();
// Releases every version node and the dynamic list (the start of a link).
void lang_version_reset();

// The export list of --export-dynamic-symbol and --export-dynamic-symbol-list:
// version patterns collected while the options are parsed.
void lang_add_export_symbol(const char* name);
// Parses the opened script as a dynamic list into the export list; false
// after a fatal message.
bool lang_read_export_list();
void lang_finish_export_list(bool join_dynamic_list);
// The option parser's names for the C++ shortcuts.
inline void lex_version_patterns_cpp_new() { lang_dynlist_add_cpp_new(); }
inline void lex_version_patterns_cpp_typeinfo() { lang_dynlist_add_cpp_typeinfo(); }

// ---- MRI scripts ----
struct mri_section_entry {
  mri_section_entry* next;
  const char* name;
  const char* alias;
  exp_node* address;
  exp_node* align;
  exp_node* subalign;
  int32_t load;
};

void mri_cmd_sect(const char* name, exp_node* address);
void mri_cmd_absolute(const char* name);
void mri_cmd_order(const char* name);
void mri_cmd_align(const char* name, exp_node* align);
void mri_cmd_alignmod(const char* name, exp_node* align);
void mri_cmd_alias(const char* wanted, const char* existing, int32_t number);
void mri_cmd_base(exp_node* base);
void mri_cmd_load(const char* file);
void mri_cmd_name(const char* file);
// False after a fatal message (a format MRI scripts do not name).
bool mri_cmd_format(const char* name);
void mri_cmd_public(const char* name, exp_node* value);
void mri_cmd_truncate(uint32_t number);
// False after a fatal message.
bool mri_build_sections();
// Forgets the lists (the start of a link).
void mri_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_script_run_part(ek_run* run, bool make);
