// Start-up and the outer sequence of a link, the process-wide state main owns,
// and the command-line parser that main runs once.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib_link_context;

int ek_main(int argc, char** argv);

// The front end's only link context, and its start values.
extern quib_link_context ek_link_context;
void ek_link_context_defaults();

extern const char* ek_program_name;
// Directories fixed when the program is built.
inline constexpr const char* ek_configured_bindir = "/usr/local/bin";
inline constexpr const char* ek_configured_tooldir_bindir = "/usr/local/sparc-tovrin-elf/bin";
inline constexpr const char* ek_configured_tooldir_lib = "/usr/local/sparc-tovrin-elf/lib";
inline constexpr const char* ek_configured_sysroot = "/usr/local/sparc-tovrin-elf/sys-root";
extern int64_t ek_start_time;
extern char* ek_sysroot;
extern char* ek_canonical_sysroot;
extern int32_t ek_canonical_sysroot_len;
extern const char* ek_default_target;
extern const char* ek_output_filename;
extern FILE* ek_saved_script_handle;
extern FILE* ek_previous_script_handle;
extern bool ek_has_input_file;
extern bool ek_version_printed;
extern bool ek_verbose;
extern bool ek_force_make_executable;
extern bool ek_demangling;
extern int32_t ek_parser_input;
extern const char* ek_builtin_script_text;

// What the script grammar parses next.
enum : int32_t {
  ek_input_script = 1,
  ek_input_mri_script = 2,
  ek_input_version_script = 3,
  ek_input_dynamic_list = 4,
  ek_input_defsym = 5,
};

struct ek_dependency {
  ek_dependency* next;
  char* name;
};
extern ek_dependency* ek_dependency_list;

// Records a file opened during the link, for --dependency-file.
void ek_note_dependency(const char* name);
// Writes --dependency-file: a make rule for the output with the recorded files
// as prerequisites, and an empty rule for each of them.
void ek_write_dependency_file();
void ek_exit_cleanup();
// The end of a link: writes and closes the output (status 0) unless the link
// failed, in which case the exit cleanup deletes it (status 1).
[[noreturn]] void ek_close_output_and_exit();
// The configured sysroot moved along with the program, when it names a directory.
char* ek_relative_sysroot(const char* configured_program_dir);

// Parses the whole (expanded) command line into the settings; ends the process
// on fatal errors, --help, --version, --target-help and --print-sysroot.
void ek_parse_command_line(int argc, char** argv);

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
// Codes of options without a short letter lie below this; emulations number theirs from it.
constexpr int32_t ek_option_code_emulation_base = 0x400;
void ek_print_help();

// The address of a segment given by -Tbss, -Tdata, -Ttext and the like; the
// expression evaluator consults the list.
struct ek_segment_start {
  ek_segment_start* next;
  const char* name;  // section name without its leading '.'
  uint64_t value;
  bool used;
};
extern ek_segment_start* ek_segment_start_list;
void option_segment_start(const char* section_name, const char* address_text);
