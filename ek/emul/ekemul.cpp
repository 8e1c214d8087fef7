// Emulation choice, the slot dispatchers with their defaults, the standard hook
// bodies the emulations share, the emulation listings and the version banner.
#include "ek/base/ekemul.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"

#include <cstdlib>
#include <cstring>

// This stays null until emul_select_by_name finds a match. Every dispatcher below dereferences it
// through emul(), so an emulation must be selected before any dispatcher runs.
ek_emulation* ek_current_emulation = nullptr;

// A leading "vek" is dropped, then the first list entry with an equal name becomes current. With
// no match, the name is reported, the names are listed on stderr and a "%F" message is sent.
void emul_select_by_name(const char* name) {
  if (strncmp(name, "vek", 3) == 0) name += 3;
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    if (strcmp((*e)->name, name) == 0) {
      ek_current_emulation = *e;
      return;
    }
  }
  ek_msg("%P: unrecognised emulation mode: %s\n", name);
  fputs("Supported emulations: ", stderr);
  emul_print_names(stderr);
  ek_msg("%F\n");
}

void emul_print_names(FILE* stream) {
  // The separator starts empty so the first name has no leading space.
  const char* sep = "";
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    fprintf(stream, "%s%s", sep, (*e)->name);
    sep = " ";
  }
}

void emul_print_option_help(FILE* stream) {
  // If no emulation has a help hook, one fallback line is printed instead of headings.
  bool printed = false;
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    if ((*e)->print_options_help) {
      fprintf(stream, "%s: \n", (*e)->name);
      (*e)->print_options_help(stream);
      printed = true;
    }
  }
  if (!printed) fputs("  no emulation specific options.\n", stream);
}

void ek_print_version(uint32_t mode) {
  // This prints straight to stdout. Mode bits add the notices first, then the emulation list.
  printf("Vethra ek %s\n", "(pelk-v2.3.0) 2.42");
  if (mode & ek_version_notices) {
    printf("Copyright (C) 2026 the Vethra ek developers.\n");
    printf("This program is free software; you may redistribute it under the terms of\n");
    printf("the licence that accompanies its sources.\n");
    printf("This program has absolutely no warranty.\n");
  }
  if (mode & ek_version_emulations) {
    printf("  Supported emulations:\n");
    for (ek_emulation* const* e = ek_emulation_list; *e; ++e) printf("   %s\n", (*e)->name);
  }
}

// Dispatchers.  Required slots are called without a test.
static ek_emulation& emul() { return *ek_current_emulation; }

// Dispatchers that call a slot without a null test rely on every emulation filling that slot.
void emul_init_defaults() { emul().init_defaults(); }
void emul_syslib_command(const char* text) { emul().syslib_command(text); }
void emul_hll_command(const char* text) { emul().hll_command(text); }
void emul_options_parsed() { emul().options_parsed(); }
void emul_pre_plugin_symbols() {
  // This is an optional slot: if the hook is null, the call does nothing.
  if (emul().pre_plugin_symbols) emul().pre_plugin_symbols();
}
void emul_inputs_opened() { emul().inputs_opened(); }
void emul_relocs_checked() { emul().relocs_checked(); }
void emul_prepare_orphans() { emul().prepare_orphans(); }
void emul_addresses_assigned() { emul().addresses_assigned(); }
void emul_configure_output_arch(quib* output) { emul().configure_output_arch(output); }
const char* emul_default_input_target(int argc, char** argv) { return emul().default_input_target(argc, argv); }
void emul_before_sizing() { emul().before_sizing(); }
const char* emul_builtin_script(bool* is_file) { return emul().builtin_script(is_file); }
void emul_link_done() { emul().link_done(); }
void emul_add_output_statements() {
  if (emul().add_output_statements) emul().add_output_statements();
}
bool emul_open_library_in_dir(const char* arch, const char* dir, lang_input_statement* input) {
  // An absent hook yields false.
  return emul().open_library_in_dir ? emul().open_library_in_dir(arch, dir, input) : false;
}
lang_output_section_statement* emul_place_orphan_section(quib_section* section, const char* name,
                                                         int32_t constraint) {
  // An absent hook yields null, so no output section is chosen here.
  return emul().place_orphan_section ? emul().place_orphan_section(section, name, constraint) : nullptr;
}
void emul_plugins_loaded() {
  if (emul().plugins_loaded) emul().plugins_loaded();
}
bool emul_preparse_args(int argc, char** argv) {
  return emul().preparse_args ? emul().preparse_args(argc, argv) : false;
}
void emul_extend_options(std::string* short_options, std::vector<long_option>* long_options,
                         std::vector<long_option>* two_dash_options) {
  if (emul().extend_options) emul().extend_options(short_options, long_options, two_dash_options);
}
bool emul_handle_extra_option(int32_t code) {
  return emul().handle_extra_option ? emul().handle_extra_option(code) : false;
}
bool emul_claim_unknown_file(lang_input_statement* input) {
  return emul().claim_unknown_file ? emul().claim_unknown_file(input) : false;
}
bool emul_claim_known_file(lang_input_statement* input) {
  return emul().claim_known_file ? emul().claim_known_file(input) : false;
}
bool emul_library_candidates(const char* arch, lang_input_statement* input) {
  return emul().library_candidates ? emul().library_candidates(arch, input) : false;
}
version_pattern* emul_adjust_version_pattern(version_pattern* pattern) {
  // Without a hook the pattern comes back unchanged, so the caller always gets a usable pattern.
  return emul().adjust_version_pattern ? emul().adjust_version_pattern(pattern) : pattern;
}
void emul_map_file_extra(quib* output, quib_link_context* info, FILE* map) {
  if (emul().map_file_extra) emul().map_file_extra(output, info, map);
}
// Unlike the other boolean dispatchers, a missing hook here yields true.
bool emul_ctf_emit_early() { return emul().ctf_emit_early ? emul().ctf_emit_early() : true; }
void emul_ctf_string_table(ctf_dict* dict, elf_strtab* strtab) {
  if (emul().ctf_string_table) emul().ctf_string_table(dict, strtab);
}
void emul_ctf_dynamic_symbol(ctf_dict* dict, int32_t index, const elf_isym* sym) {
  if (emul().ctf_dynamic_symbol) emul().ctf_dynamic_symbol(dict, index, sym);
}
// False tells the map writer to print its standard line.
bool emul_map_symbol_line(void* symbol_entry, quib_section* output_section) {
  return emul().map_symbol_line ? emul().map_symbol_line(symbol_entry, output_section) : false;
}

// Standard hook bodies.
const char* emul_std_input_target(int, char**) {
  const char* t = getenv("VETHRATARGET");
  // The environment variable, when set, wins over the current emulation's output target.
  return t ? t : ek_current_emulation->output_target;
}

void emul_std_syslib_command(const char*) { ek_msg_stdout("%pS SYSLIB ignored\n", nullptr); }
void emul_std_hll_command(const char*) { ek_msg_stdout("%pS HLL ignored\n", nullptr); }
void emul_std_relocs_checked() {}
void emul_std_prepare_orphans() {}

void emul_std_options_parsed() {
  bool from_command_line = false;
  const char* entry = lang_entry_symbol(&from_command_line);
  bool executable = quib_link_executable(&ek_link_context);
  if (entry && (executable || from_command_line)) {
    // A command-line entry that is a number is an address, not a symbol.
    char* end = nullptr;
    // Only the stop position matters: a string that parses fully, such as "0x1000", is an address.
    // A command-line address is never added as an undefined symbol.
    strtoull(entry, &end, 0);
    bool is_number = end != entry && *end == '\0';
    if (!(from_command_line && is_number)) lang_add_undefined_entry(entry, from_command_line);
  }
  // Page sizes left at zero take the default target's values; options that set them are kept.
  if (ek_link_context.max_page_size == 0)
    ek_link_context.max_page_size = quib_target_max_page_size(ek_driver.default_target);
  if (ek_link_context.common_page_size == 0)
    ek_link_context.common_page_size = quib_target_common_page_size(ek_driver.default_target);
}

void emul_std_inputs_opened() { lang_choose_output_endian(); }

void emul_std_before_sizing() {
  // Empty sections are stripped only when the output is not relocatable.
  if (ek_link_context.output_kind != QUIB_OUTPUT_RELOCATABLE) lang_strip_empty_sections();
}

void emul_std_link_done() {
  // Symbols are moved off excluded sections only for non-relocatable output.
  if (ek_link_context.output_kind != QUIB_OUTPUT_RELOCATABLE) lang_move_syms_off_excluded_sections();
}

void emul_std_configure_output_arch(quib* output) { lang_set_output_arch_mach(output); }
// The relaxation loop's result is dropped here.
void emul_std_addresses_assigned() { lang_relax_loop(); }
