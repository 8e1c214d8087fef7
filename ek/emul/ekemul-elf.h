// The ELF side of the front end: the state the ELF options leave for the link,
// the ELF emulation hooks the elf32_sparc record forwards to, and the
// elf32_sparc emulation's own entry points (its built-in scripts by name).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string_view>
#include "ek/base/ek.h"

struct quib;
struct quib_section;
struct lang_statement;
struct lang_output_section_statement;
struct lang_input_statement;
struct ctf_dict;
struct elf_strtab;
struct elf_isym;
union exp_node;

// Where the program believes it is installed.
inline constexpr const char* ek_configured_prefix = "/usr/local";

// ---- option state ----
struct ekelf_option_state {
  char* audit_list = nullptr;     // --audit entries joined by rpath_separator
  char* depaudit_list = nullptr;  // -P/--depaudit entries
  const char* build_id_style = nullptr;
  const char* package_metadata = nullptr;
};
inline ekelf_option_state& ekelf_options() { return *ek_current_run->ekelf_options; }
// Appends name to *list, separated by rpath_separator, unless an equal entry is there.
void ekelf_append_path(char** list, const char* name);
// Forgets the ELF option state and the hooks' caches (start of a link).
void ekelf_state_reset();

// ---- hooks ----
bool ekelf_options_parsed();
bool ekelf_inputs_opened(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                         const char* prefix);
bool ekelf_before_sizing(const char* audit, const char* depaudit, const char* default_interpreter);
// Tells the ELF linker of the symbols a script assigns; false after a fatal message.
void ekelf_record_statement_assignments(lang_statement* s);
bool ekelf_record_assignments(exp_node* tree);
void elfgen_prepare_orphans();
// A -l library as a shared object in one search directory (lib<name><arch>.so,
// or the -l:name file); tried before the archive in the same directory.
bool ekelf_open_dynamic_archive(const char* arch, const char* dir, lang_input_statement* input);
lang_output_section_statement* ekelf_place_orphan(quib_section* section, const char* name, int32_t constraint);
void elfgen_configure_output_arch(quib* output);
bool map_segments(bool need_layout);
bool elfgen_ctf_emit_early();
void elfgen_ctf_string_table(ctf_dict* dict, elf_strtab* strtab);
// The output string table's strings at indexes 1 up to its size, with their
// offsets, one a call; null at the end (also at an offset beyond 32 bits).
const char* elfgen_ctf_next_string(uint32_t* offset, void* walk);
void elfgen_ctf_dynamic_symbol(ctf_dict* dict, int32_t index, const elf_isym* sym);

// ---- the elf32_sparc emulation ----
// The ELF part of --help.
void sparc_emul_print_elf_options_help(FILE* stream);
// The built-in script the settings choose, and a built-in script by its name
// ("default", "pie-combreloc", "r", ...); null for a name that is not one.
const char* sparc_emul_builtin_script(bool* is_file);
const char* sparc_emul_script_by_name(std::string_view name);
// The name of the script the settings choose.
const char* sparc_emul_script_name();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void ekelf_hooks_run_part(ek_run* run, bool make);
