// The layout driver and its neighbours: opening the output and the inputs
// (eklang-open.cpp), the sequence of layout phases (eklang-driver.cpp) and the
// write phase that turns the laid-out tree into link orders (ekwrite.cpp).
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "ek/layout/eklang.h"

struct quib;
struct quib_stat;
struct quib_section;
struct quib_link_sym;
struct quib_target;
struct quib_link_order;
struct ctf_dict;
struct elf_strtab;
struct elf_isym;

// ---- opening the output and the inputs ----
// Modes of lang_open_inputs, as a bit set.
enum : uint32_t {
  lang_open_normal = 0,
  lang_open_force = 1,   // inside a GROUP: archives are searched again
  lang_open_rescan = 2,  // after plugins added files
};

// Statement-walk callback: opens the output for stmt_output, follows
// stmt_target; false after a fatal message.
bool lang_output_statement_open(lang_statement* s);
// The target the output is written with.
const char* lang_output_target_name();
// The output was opened for this link (a failed link then removes it).
bool lang_output_opened();
// The name --force-exe-suffix copies the output named output to once it is
// written: output with ".exe" appended, or "" when there is no copy (a
// relocatable output, or a name that ends in ".exe" or ".dll" in any case).
std::string lang_exe_copy_name(const char* output);
// A file read once the output is named is checked at once against the files
// the link writes (those read before are checked as the output is opened).
// False after a fatal message.
bool lang_check_read_file(const ek_read_file& f);
// So is an input whose file is known only as it is opened once the output is
// named: one found by a search (a -l library, an INPUT or GROUP of a script),
// one a plugin added, a library another library needs.  Its identity is
// status when the caller took it, else that of the open file.  False after a
// fatal message.
bool lang_check_late_input(const char* name, quib* file, const quib_stat* status = nullptr);
// So is a library found only because another library needs it, except that
// it may be the earlier output where the new one is written beside it: that
// file is only read, and replaced once the link has succeeded (a link that
// rebuilds a library that a library it links against needs).
bool lang_check_needed_library(const char* name, quib* file, const quib_stat* status);
// Opens the inputs the statements name and loads their symbols; false after a fatal message.
bool lang_open_inputs(lang_statement* first, lang_output_section_statement* os, uint32_t mode);
bool load_symbols(lang_input_statement* entry, lang_statement_list* list);
void lang_add_exclude_libs(const char* text);
// Whether the exclude-libs list names an archive of this path.
bool lang_exclude_libs_match(const char* archive_path);
void lang_for_each_input_file(void (*fn)(lang_input_statement* input));
void lang_for_each_file(void (*fn)(lang_input_statement* input));
// The target of the requested byte order closest in name to original_name,
// or null when no registered target fits.
const quib_target* lang_closest_target_match(const quib_target* original, bool big_endian);
// The input statement after which plugin files were inserted, or none.
// Forgets what opening recorded (the start of a link).
void lang_open_reset();

// ---- the layout driver ----
// The layout's passes; false when a fatal message ended the link on the way.
bool lang_run();

// Enters the name in the link table as an undefined reference; false after a fatal message.
bool lang_insert_undefined(const char* name);
void lang_make_start_stop_symbol(const char* name, quib_section* section);
// The symbols lang_make_start_stop_symbol defined, in order.
std::span<quib_link_sym*> lang_start_stop_symbols();
// Prints the queued CTF diagnostics of the dict (the library's own queue for none).
void lang_ctf_report_errors(ctf_dict* dict);
// Writes the CTF output into the output's .ctf section and closes the output dict.
void lang_emit_ctf_section();
// The link client operations of the CTF link.
void ek_ctf_take_strtab(elf_strtab* strtab);
void ek_ctf_add_dynsym(int32_t index, const elf_isym* symbol);
void ek_ctf_emit_late(quib* output);
// The highest address of the output's address space; all ones without an
// output or an architecture.
uint64_t lang_address_space_mask(const quib* out);
// The section address checks run after the final assignments.
void lang_check_section_addresses();
// Whether those checks found a section past the output's address space.
bool lang_sections_past_address_space();
// Sets the output's start address from the entry symbol or number; false after a fatal message.
bool lang_set_entry_address();
// Forgets the driver's own records (the start of a link).
void lang_driver_reset();
// Steps the standard emulation hooks take: the entry symbol made an undefined
// reference (so an archive member that defines it is loaded), the output's
// byte order chosen from the inputs, symbols moved off sections the link
// excludes, and the output's architecture and machine set.
void lang_add_undefined_entry(const char* name, bool from_command_line);
void lang_choose_output_endian();
void lang_move_syms_off_excluded_sections();
void lang_set_output_arch_mach(quib* output);

// ---- the write phase ----
// Builds the link orders and runs the final link: false when the link failed.
bool ek_write_output();

// Makes the link order of every statement that places bytes in an output
// section; false after a fatal message.
bool lang_build_link_orders();
// Splits the output sections whose link orders carry more relocations or line
// entries than reloc_count, or more bytes than size_limit; false after a fatal
// message (a clone that cannot be made).
bool ek_split_sections(quib* output, uint32_t reloc_count, uint64_t size_limit);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_driver_run_part(ek_run* run, bool make);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_open_run_part(ek_run* run, bool make);
