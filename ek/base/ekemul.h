// The emulation hook table: all target-specific behaviour of the front end is
// reached through one ek_emulation record, chosen by name at start-up.  Callers
// use the emul_ dispatchers, which apply the default of an absent hook.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct lang_input_statement;
struct lang_output_section_statement;
struct quib_version_pattern;
using version_pattern = quib_version_pattern;
struct ctf_dict;
struct long_option;

// What an option handler (the option parser's or the emulation's) made of an
// option: not one of its own, taken, or refused with a fatal message.  A
// handler that calls what can end the link without a result (a script's
// parse) says taken; the scan sees the ended link before the next option.
enum class ek_option_result { not_mine, handled, failed };

// A fatal message about an option; the handler returns its result.
template <class... A>
ek_option_result ek_option_fatal(ek_fatal_format format, const A&... a) {
  (void)ek_fatal(format, a...);
  return ek_option_result::failed;
}

// What the emulation made of a recognised input it was offered: not its own,
// claimed (loaded its way), or refused with a fatal message.
enum class ek_claim_result { not_claimed, claimed, failed };

// The output string table and the ELF symbol the CTF hooks receive belong to
// the ELF linker; only the ELF emulation looks inside them.
struct elf_strtab;
struct elf_isym;

// Codes of options without a short letter lie below this; emulations number theirs from it.
constexpr int32_t ek_option_code_emulation_base = 0x400;

struct ek_emulation {
  void (*init_defaults)();                                                                      // 0
  void (*syslib_command)(const char* text);                                                     // 1
  void (*hll_command)(const char* text);                                                        // 2
  bool (*options_parsed)();                                                                     // 3
  bool (*pre_plugin_symbols)();                                                                 // 4
  bool (*inputs_opened)();                                                                      // 5
  void (*relocs_checked)();                                                                     // 6
  void (*prepare_orphans)();                                                                    // 7
  bool (*addresses_assigned)();                                                                 // 8
  void (*configure_output_arch)(quib* output);                                                  // 9
  const char* (*default_input_target)(int argc, char** argv);                                   // 10
  bool (*before_sizing)();                                                                      // 11
  const char* (*builtin_script)(bool* is_file);                                                 // 12
  const char* name;                                                                             // 13
  const char* output_target;                                                                    // 14
  void (*link_done)();                                                                          // 15
  void (*add_output_statements)();                                                              // 16
  bool (*open_library_in_dir)(const char* arch, const char* dir, lang_input_statement* input);  // 17
  lang_output_section_statement* (*place_orphan_section)(quib_section* section, const char* name,
                                                         int32_t constraint);  // 18
  void (*plugins_loaded)();                                                    // 19
  bool (*preparse_args)(int argc, char** argv);                                // 20
  void (*extend_options)(std::string* short_options, std::vector<long_option>* long_options,
                         std::vector<long_option>* two_dash_options);              // 21
  ek_option_result (*handle_extra_option)(int32_t code);                           // 22
  bool (*claim_unknown_file)(lang_input_statement* input);                         // 23
  void (*print_options_help)(FILE* stream);                                        // 24
  ek_claim_result (*claim_known_file)(lang_input_statement* input);                // 25
  bool (*library_candidates)(const char* arch, lang_input_statement* input);       // 26
  version_pattern* (*adjust_version_pattern)(version_pattern* pattern);            // 27
  void (*map_file_extra)(quib* output, quib_link_context* info, FILE* map);        // 28
  bool (*ctf_emit_early)();                                                        // 29
  void (*ctf_string_table)(ctf_dict* dict, elf_strtab* strtab);                    // 30
  void (*ctf_dynamic_symbol)(ctf_dict* dict, int32_t index, const elf_isym* sym);  // 31
  bool (*map_symbol_line)(void* symbol_entry, quib_section* output_section);       // 32
};

// The build's emulations, closed by a null entry, and the one in force.
extern ek_emulation* const ek_emulation_list[];
// The emulation chosen for the link.
inline ek_emulation*& ek_current_emulation() { return ek_current_run->current_emulation; }

// Dispatchers, one per slot.
void emul_init_defaults();
void emul_syslib_command(const char* text);
void emul_hll_command(const char* text);
bool emul_options_parsed();
bool emul_pre_plugin_symbols();
bool emul_inputs_opened();
void emul_relocs_checked();
void emul_prepare_orphans();
bool emul_addresses_assigned();
void emul_configure_output_arch(quib* output);
const char* emul_default_input_target(int argc, char** argv);
bool emul_before_sizing();
const char* emul_builtin_script(bool* is_file);
void emul_link_done();
void emul_add_output_statements();
bool emul_open_library_in_dir(const char* arch, const char* dir, lang_input_statement* input);
lang_output_section_statement* emul_place_orphan_section(quib_section* section, const char* name, int32_t constraint);
void emul_plugins_loaded();
bool emul_preparse_args(int argc, char** argv);
void emul_extend_options(std::string* short_options, std::vector<long_option>* long_options,
                         std::vector<long_option>* two_dash_options);
ek_option_result emul_handle_extra_option(int32_t code);
bool emul_claim_unknown_file(lang_input_statement* input);
ek_claim_result emul_claim_known_file(lang_input_statement* input);
bool emul_library_candidates(const char* arch, lang_input_statement* input);
version_pattern* emul_adjust_version_pattern(version_pattern* pattern);
void emul_map_file_extra(quib* output, quib_link_context* info, FILE* map);
bool emul_ctf_emit_early();
void emul_ctf_string_table(ctf_dict* dict, elf_strtab* strtab);
void emul_ctf_dynamic_symbol(ctf_dict* dict, int32_t index, const elf_isym* sym);
bool emul_map_symbol_line(void* symbol_entry, quib_section* output_section);
