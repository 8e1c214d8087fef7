// The front end's message formatter and its fronts.  Every diagnostic goes
// through vfinfo, a printf-like routine with directives for files, sections,
// symbols, script positions and source locations, and two control marks: %F
// ends the link after the message, %X marks the link failed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include "ek/base/ek.h"

#include "quib/core/messages.h"

struct quib_reloc;
struct lang_input_statement;

// A script position for %pS and %pU; a null argument means "where the scanner is now".
struct ek_script_position {
  const char* filename;
  uint32_t line;
};

// The front end's own pointer types in message arguments, so the formatter can
// check each against the directive that consumes it.
enum : uint32_t {
  EK_ARG_INPUT = QUIB_ARG_CLIENT + 1,
  EK_ARG_SCRIPT_POSITION = QUIB_ARG_CLIENT + 2,
};
template <>
struct quib_msg_ptr_tag<lang_input_statement> {
  static constexpr uint32_t value = EK_ARG_INPUT;
};
template <>
struct quib_msg_ptr_tag<ek_script_position> {
  static constexpr uint32_t value = EK_ARG_SCRIPT_POSITION;
};

// The formatter.  A location directive takes three arguments (file, section, offset).
void vfinfo(FILE* stream, const char* format, quib_msg_args args, bool is_warning);

void ek_msg_args(const char* format, quib_msg_args args);
void ek_msg_stdout_args(const char* format, quib_msg_args args);
void ek_msg_map_args(const char* format, quib_msg_args args);
void ek_msg_file_args(FILE* stream, const char* format, quib_msg_args args);

// Standard error, counted as a warning (-w silences it, --fatal-warnings fails the link).
template <class... A>
void ek_msg(const char* format, const A&... a) {
  quib_with_msg_args([&](quib_msg_args v) { ek_msg_args(format, v); }, a...);
}
// Standard output, informational.
template <class... A>
void ek_msg_stdout(const char* format, const A&... a) {
  quib_with_msg_args([&](quib_msg_args v) { ek_msg_stdout_args(format, v); }, a...);
}
// The map file; nothing without one.  The format "%!" queues its three
// arguments as an as-needed record instead of printing.
template <class... A>
void ek_msg_map(const char* format, const A&... a) {
  quib_with_msg_args([&](quib_msg_args v) { ek_msg_map_args(format, v); }, a...);
}
template <class... A>
void ek_msg_file(FILE* stream, const char* format, const A&... a) {
  quib_with_msg_args([&](quib_msg_args v) { ek_msg_file_args(stream, format, v); }, a...);
}

// The format of a fatal message: one that begins with %F, checked as the program is compiled.
struct ek_fatal_format {
  const char* text;
  consteval ek_fatal_format(const char* format) : text(format) {
    if (format[0] != '%' || format[1] != 'F') throw "a fatal message begins with %F";
  }
};
// A fatal message on standard error: printed, the link marked ended, and false
// returned, the failing step's result, so that a site reads `return ek_fatal(...)`.
template <class... A>
[[nodiscard]] bool ek_fatal(ek_fatal_format format, const A&... a) {
  ek_msg(format.text, a...);
  return false;
}

void ek_print_spaces(int32_t count);
void ek_print_newline();

// A fatal message (%F) ends the link, not the process: the formatter prints it
// and marks the link ended, the site returns failure (ek_fatal's false) and
// every caller up to the step it is in returns; the steps' runner stops there
// (the link's status is then 1).
bool ek_link_ended();
// The start of a link: no fatal message yet.
void ek_link_ended_forget();

// What a link prints on standard output and standard error is part of what
// it was asked for: one whose report or message did not get there (a pipe
// no one reads, a full disk) fails.  Whether everything written to standard
// output (flushed now) and standard error since the link began got there.
// False with errno the reason when standard output failed; false with
// *standard_error set when only standard error did, which can say nothing.
bool ek_msg_streams_written(bool* standard_error);

// Internal errors: a broken invariant ends the program through the exit cleanups.
[[noreturn]] void ek_internal_abort(const char* file, int32_t line, const char* function);
[[noreturn]] void ek_internal_error(const char* file, int32_t line);

// The as-needed records queued by ek_msg_map("%!", ...), in order; the layout
// driver prints them under its map heading.
struct ek_asneeded_record {
  ek_asneeded_record* next;
  quib_msg_arg words[3];
};
struct ek_asneeded_queue {
  ek_asneeded_record* head = nullptr;
  ek_asneeded_record** tail = nullptr;  // null: at head
};
inline ek_asneeded_queue& ek_asneeded() { return *ek_current_run->ek_asneeded; }
// Frees the queue and starts a fresh one (start of a link).
void ek_asneeded_reset();

// Forgets the function of the last "in function" header.
void ek_msg_forget_location();

// The fatal message of a file whose symbols could not be added: memory that
// ran out is the program's trouble, not the file's, and is reported as such.
// False, as ek_fatal: a site reads `return ek_msg_add_symbols_failed(file)`.
bool ek_msg_add_symbols_failed(const quib* file);

// Printers for the records the formatter names.  Each writes through ek_msg_file
// and is defined next to the record it knows.
void ek_msg_print_section(FILE* stream, const quib_section* section);
void ek_msg_print_file(FILE* stream, const quib* file);
void ek_msg_print_input(FILE* stream, const lang_input_statement* input);
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc);
// The scanner's present position (file null when no script is being read).
ek_script_position ek_msg_current_script_position();
// Nearest source line of a section offset: false when not found.  Reads the
// file's symbols first ("could not read symbols" is fatal).
bool ek_msg_nearest_line(const quib* file, const quib_section* section, uint64_t offset, const char** source_file,
                         const char** function, uint32_t* line);
// A symbol name demangled for %pT, as a new heap string, or null.
char* ek_msg_demangle(const char* name);
// The current library error's text for %E.
const char* ek_msg_error_text();
// An address in the output's form for %V.
void ek_msg_format_vma(char* buffer, uint64_t value);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void ekmisc_run_part(ek_run* run, bool make);
