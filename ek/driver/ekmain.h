// Start-up and the outer sequence of a link, the process-wide state main owns,
// and the command-line parser that main runs once.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib_link_context;
struct ek_run;

// One whole link: the status it ends with (0 or 1).  Everything the link opened
// is closed and everything it allocated freed when it returns, so that another
// link can follow in the same process; a fatal message ends the link (status 1).
int ek_link(int argc, char** argv);
// The program's one link, then the process ends with its status.  The exit
// cleanups close what reaches outside the process; after a successful link
// in a build without a sanitizer, the memory is left to the process's end
// (no state reset, no input freed one by one).
[[noreturn]] void ek_link_and_exit(int argc, char** argv);

// Makes a fresh link record (ek.h) current and gives the one it replaces.
ek_run* ek_run_begin();
// Frees the current record (its parts hold no more than their reset leaves)
// and makes previous current again.
void ek_run_end(ek_run* previous);

// Start values of the front end's link context (ek.h declares it).

void ek_link_context_defaults();

// Frees the recorded files; the next one noted starts a new list.
void ek_dependencies_forget();
// Puts the driver's state back as it is at start-up (the recorded
// dependencies, the run's switches, the message location, the client callbacks' tables).
void ek_state_reset();
// Every layer's reset, lowest first (support, quib, dorvel, then ek's layers): what the
// program starts with, and what a test fixture uses for a clean process.
void ek_all_state_reset();
// Writes --dependency-file: a make rule for the output with the recorded files
// as prerequisites, and an empty rule for each of them.  The file is written
// beside the one it replaces, until ek_keep_side_files.  False after a fatal
// message when it cannot be opened or written.
bool ek_write_dependency_file();
// Once the output is written and closed: the map file, the dependency file,
// the import library and the output take the places of their earlier files,
// with interrupts held back until the last is in place.  False after a fatal
// message when one cannot; a link that ends without this leaves the earlier
// files as they were.
bool ek_keep_side_files();
void ek_exit_cleanup();
// The end of a link: writes and closes the output (true) unless the link
// failed, in which case the exit cleanup deletes it (false).
bool ek_close_output();
// ek_close_output, then the process ends with its status (0 or 1).
[[noreturn]] void ek_close_output_and_exit();
// The configured sysroot moved along with the program, when it names a directory.
char* ek_relative_sysroot(const char* configured_program_dir);

// Parses the whole (expanded) command line into the settings: false when a
// fatal message ended the link; --help, --version, --target-help and
// --print-sysroot end the process.
bool ek_parse_command_line(int argc, char** argv);

// One row of the option table.  dash_kind: 1 one dash, 2 two dashes (one
// accepted too), 3 exactly two dashes, 4 never listed by --help.
struct ek_option_row {
  const char* long_name;
  int32_t arg_kind;  // 0 none, 1 required, 2 optional
  int32_t* flag;     // always null
  int32_t value;     // the scanner's code: the short letter, else a code of its own
  char short_letter;
  const char* arg_name;
  const char* help;
  int32_t dash_kind;
};
extern const ek_option_row ek_option_rows[];
extern const int32_t ek_option_row_count;
void ek_print_help();

// -Tbss, -Tdata, -Ttext and the segment starts; false after a fatal message.
bool option_segment_start(const char* section_name, const char* address_text);
