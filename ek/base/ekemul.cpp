// The emulation in force and the slot dispatchers with their defaults.  They
// read only the hook table, so every layer reaches the emulation through them
// without depending on the folder that implements it.
#include "ek/base/ekemul.h"

// Dispatchers.  Required slots are called without a test.
static ek_emulation& emul() { return *ek_current_emulation(); }

// Each dispatcher looks up the emulation in force at the time of the call, so a change of
// emulation between calls takes effect at the next one; these first ones forward to required slots
// directly.
void emul_init_defaults() { emul().init_defaults(); }
void emul_syslib_command(const char* text) { emul().syslib_command(text); }
void emul_hll_command(const char* text) { emul().hll_command(text); }
bool emul_options_parsed() { return emul().options_parsed(); }
// An emulation without this slot reads as true, the same result as a slot that lets the link go
// on.
bool emul_pre_plugin_symbols() { return !emul().pre_plugin_symbols || emul().pre_plugin_symbols(); }
bool emul_inputs_opened() { return emul().inputs_opened(); }
void emul_relocs_checked() { emul().relocs_checked(); }
void emul_prepare_orphans() { emul().prepare_orphans(); }
bool emul_addresses_assigned() { return emul().addresses_assigned(); }
void emul_configure_output_arch(quib* output) { emul().configure_output_arch(output); }
const char* emul_default_input_target(int argc, char** argv) { return emul().default_input_target(argc, argv); }
bool emul_before_sizing() { return emul().before_sizing(); }
const char* emul_builtin_script(bool* is_file) { return emul().builtin_script(is_file); }
void emul_link_done() { emul().link_done(); }
// An absent slot adds no statements; the remaining void dispatchers below likewise do nothing when
// their slot is empty.
void emul_add_output_statements() {
  if (emul().add_output_statements) emul().add_output_statements();
}
// Without the slot no library is found in the directory this way, so false is returned and the
// input stays unopened by the emulation.
bool emul_open_library_in_dir(const char* arch, const char* dir, lang_input_statement* input) {
  return emul().open_library_in_dir ? emul().open_library_in_dir(arch, dir, input) : false;
}
// A null result means the emulation placed no output section for the orphan, leaving the choice to
// the caller.
lang_output_section_statement* emul_place_orphan_section(quib_section* section, const char* name, int32_t constraint) {
  return emul().place_orphan_section ? emul().place_orphan_section(section, name, constraint) : nullptr;
}
void emul_plugins_loaded() {
  if (emul().plugins_loaded) emul().plugins_loaded();
}
// False by default: the emulation consumed no arguments before the main parse.
bool emul_preparse_args(int argc, char** argv) {
  return emul().preparse_args ? emul().preparse_args(argc, argv) : false;
}
void emul_extend_options(std::string* short_options, std::vector<long_option>* long_options,
                         std::vector<long_option>* two_dash_options) {
  if (emul().extend_options) emul().extend_options(short_options, long_options, two_dash_options);
}
// not_mine hands the option code back to the caller when the emulation adds no options of its own.
ek_option_result emul_handle_extra_option(int32_t code) {
  return emul().handle_extra_option ? emul().handle_extra_option(code) : ek_option_result::not_mine;
}
bool emul_claim_unknown_file(lang_input_statement* input) {
  return emul().claim_unknown_file ? emul().claim_unknown_file(input) : false;
}
// The default leaves a recognised file to the ordinary handling as not_claimed.
ek_claim_result emul_claim_known_file(lang_input_statement* input) {
  return emul().claim_known_file ? emul().claim_known_file(input) : ek_claim_result::not_claimed;
}
bool emul_library_candidates(const char* arch, lang_input_statement* input) {
  return emul().library_candidates ? emul().library_candidates(arch, input) : false;
}
// With no slot the pattern passes through unchanged, the same pointer that came in.
version_pattern* emul_adjust_version_pattern(version_pattern* pattern) {
  return emul().adjust_version_pattern ? emul().adjust_version_pattern(pattern) : pattern;
}
void emul_map_file_extra(quib* output, quib_link_context* info, FILE* map) {
  if (emul().map_file_extra) emul().map_file_extra(output, info, map);
}
// CTF is emitted early unless the emulation's slot says otherwise.
bool emul_ctf_emit_early() { return emul().ctf_emit_early ? emul().ctf_emit_early() : true; }
void emul_ctf_string_table(ctf_dict* dict, elf_strtab* strtab) {
  if (emul().ctf_string_table) emul().ctf_string_table(dict, strtab);
}
void emul_ctf_dynamic_symbol(ctf_dict* dict, int32_t index, const elf_isym* sym) {
  if (emul().ctf_dynamic_symbol) emul().ctf_dynamic_symbol(dict, index, sym);
}
// False tells the map writer to print its standard line.
bool emul_map_symbol_line(void* symbol_entry, quib_section* output_section) {
  // An emulation without this slot always gets the standard line.
  return emul().map_symbol_line ? emul().map_symbol_line(symbol_entry, output_section) : false;
}
