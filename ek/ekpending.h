// Stand-ins for services other modules will provide: the layout engine, file
// search, the script reader, the plugin host, the write phase, the link client
// callbacks.  Each entry carries the real name and is deleted from here (and
// from ekpending.cpp) when its owner lands.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ek/ekexp.h"
#include "ek/ekgram.h"
#include "ek/eklex.h"
#include "ek/eklang-script.h"
#include "quib/core/quib.h"
#include "quib/link/linker.h"

struct quib;
struct quib_section;
struct quib_link_context;

// ---- link client callbacks and library hooks ----
extern const struct quib_link_client_ops ek_link_client_ops;
void ek_install_library_hooks();  // ek_error_hook and ek_assert_hook, keeping the old handlers
void ek_add_wrap_symbol(const char* name);
void ek_add_keep_symbols(const char* filename);  // --retain-symbols-file
void ek_add_notice_symbol(const char* name);     // -y
void ek_add_ignored_undefined(const char* name);

// ---- layout engine ----
void lang_add_undefined_entry(const char* name, bool from_command_line);
void lang_strip_empty_sections();
void lang_relax_loop();
void lang_map();
bool lang_has_nocrossrefs();
void lang_check_nocrossrefs();
void lang_print_memory_usage();
void output_cref(FILE* stream);
void lang_choose_output_endian();
void lang_move_syms_off_excluded_sections();
void lang_set_output_arch_mach(quib* output);
// The output section in which dot lies once addresses are final; the
// absolute section until the layout engine places sections.
quib_section* lang_section_for_dot();
// Makes a new wild statement's patterns known to the section-name matcher.
void lang_attach_wild_to_trie(struct lang_wild_statement* wild);

// ---- memory regions ----
struct lang_memory_region_name {
  const char* name;
  lang_memory_region_name* next;
};
struct lang_memory_region {
  lang_memory_region_name names;
  lang_memory_region* next;
  union exp_node* origin_exp;
  uint64_t origin;
  uint64_t length;
  union exp_node* length_exp;
  uint64_t current;
  struct lang_output_section_statement* last_os;
  uint32_t flags;
  uint32_t not_flags;
  uint8_t had_full_message;
};
extern lang_memory_region* lang_memory_region_list;
lang_memory_region* lang_region_lookup(const char* name, bool create);
void lang_add_region_alias(const char* alias, const char* region_name);
void lang_set_region_attributes(lang_memory_region* region, const char* attributes, bool inverted);
void lang_set_regions(lang_memory_region** region, lang_memory_region** load_region, const char* region_name,
                      const char* load_region_name, bool has_load_address, bool has_address);
// Forgets every region (start of a link).
void lang_regions_reset();

#include "ek/ekfile.h"

// ---- export lists ----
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

#include "ek/eklang-driver.h"

// ---- section matching, output sections, orphans (stand-ins until they land) ----
void lang_match_all_inputs();
void lang_reset_wild_matches(lang_statement* s);
void lang_apply_sort_section(lang_statement* first);
void lang_assign_input_sections(lang_statement* first, lang_output_section_statement* os);
void lang_process_inserts(lang_statement** start);
void lang_place_orphans();
void lang_clear_link_orders();
// The archive separator in a file pattern, or null.
const char* lang_archive_separator(const char* pattern);

// ---- sizing, regions, constructor sets (stand-ins until they land) ----
extern quib_section* current_section_for_dot;
extern bool prefer_next_section;
void lang_compute_octets_shift(quib_section* section);
uint64_t lang_do_assignments_1(lang_statement* first, lang_output_section_statement* os, uint64_t dot,
                               bool* found_end);
bool lang_allocate_common(quib_link_sym* entry, uint32_t power_filter);
void lang_find_relro_sections(lang_statement* first, bool* found);
void lang_size_pass(bool* relax, bool check_regions);
void lang_eval_memory_regions(bool store);
void set_table_emit();
