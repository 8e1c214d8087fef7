// Stand-ins for services other modules will provide: the layout engine, file
// search, the script reader, the plugin host, the write phase, the link client
// callbacks.  Each entry carries the real name and is deleted from here (and
// from ekpending.cpp) when its owner lands.
#pragma once
#include <cstdint>
#include <cstdio>

#include "quib/core/quib.h"
#include "quib/link/linker.h"

struct quib;
struct quib_link_context;

// ---- link client callbacks and library hooks ----
extern const struct quib_link_client_ops ek_link_client_ops;
void ek_install_library_hooks();  // ek_error_hook and ek_assert_hook, keeping the old handlers
void ek_add_wrap_symbol(const char* name);
void ek_add_keep_symbols(const char* filename);  // --retain-symbols-file
void ek_add_notice_symbol(const char* name);     // -y
void ek_add_ignored_undefined(const char* name);

// ---- layout engine and script building ----
void lang_run();
void lang_add_undefined(const char* name);
void lang_add_required(const char* name);
void lang_set_entry(const char* name, bool from_command_line);
// The entry symbol named so far, and whether the command line named it.
const char* lang_entry_symbol(bool* from_command_line);
void lang_add_undefined_entry(const char* name, bool from_command_line);
void lang_set_output_name(const char* name, bool from_script);
void lang_set_output_format(const char* name, const char* big, const char* little, bool from_script);
void lang_new_target_statement(const char* name);
void lang_add_output_statement();
const char* lang_output_target_name();
bool lang_output_opened();  // the output was opened for this link
void lang_begin_group();
void lang_end_group();
void lang_add_section_address(const char* section, uint64_t address, const char* segment);
void lang_add_unique_pattern(const char* pattern);
void lang_add_exclude_libs(const char* list);
void lang_strip_empty_sections();
void lang_relax_loop();
void lang_map();
bool lang_has_nocrossrefs();
void lang_check_nocrossrefs();
void lang_print_memory_usage();
void output_cref(FILE* stream);
void exp_create_definedness_table();
void exp_free_definedness_table();
void lang_choose_output_endian();
void lang_move_syms_off_excluded_sections();
void lang_set_output_arch_mach(quib* output);

#include "ek/ekfile.h"

// ---- script scanner and grammar ----
void lex_push_string(const char* text, const char* name, uint32_t line);
void script_parse();
void lex_version_patterns_cpp_new();
void lex_version_patterns_cpp_typeinfo();
void lang_add_export_symbol(const char* name);
// Parses the opened script as a dynamic list into the export list.
void lang_read_export_list();
void lang_finish_export_list(bool join_dynamic_list);
// The ELF emulation's part of the --help listing.
void ek_pending_print_elf_options_help(FILE* stream);

// ---- plugin host ----
void plugin_load(const char* name);
bool plugin_add_option(const char* arg);
void plugin_load_all();
void plugin_cleanup();

// ---- write phase ----
void ek_write_output();
