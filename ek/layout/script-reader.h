// The scanner's and the grammar's entry points that the layout calls when it
// reads a file as a script: file search hands an opened script to the scanner,
// input opening parses a file no target recognised, and expressions record the
// script position they were made at.  The scanner and the grammar (ek/script/)
// implement them.
#pragma once
#include <cstdint>
#include <cstdio>
#include "ek/base/ek.h"

// An INT token's value: the number, and for a "0x"/"0X" literal without a K/M
// suffix a newly allocated copy of its hexadecimal digits (else null).
struct lex_big_int {
  uint64_t integer;
  char* str;
};

// The value of the token yylex returned last.  NAME, LNAME, VERS_TAG and
// VERS_IDENTIFIER set `name` (newly allocated, owned by the caller); INT sets
// `bigint`; a keyword sets `token` to its own code.  Other fields are cleared.
struct lex_value {
  int32_t token;
  lex_big_int bigint;
  char* name;
};

// What the scanner shares with its readers; the scanner's reset gives a fresh record.
struct lex_shared_state {
  lex_value yylval = {};
  // The line counter of the input being scanned; 0 once the outermost input ended.
  uint32_t lineno = 0;
  // The line on which the outermost input ended, for messages about its end.
  uint32_t end_lineno = 0;
  // Set by the layout engine while an input file of unknown format is tried as a
  // script: the first invalid character then ends the link with "file not recognized".
  bool trying_input_as_script = false;
};
inline lex_shared_state& lex_shared() { return *ek_current_run->lex_shared; }

// The next token code, with its value in lex_shared.yylval; 0 at the end of the outermost
// input, END at the end of a nested one.  The first call after ek_driver.parser_input
// was set returns the matching start token and clears it.  After a fatal message of
// the scanner's own the input ends there, 0 from then on (eklex.h's lex_failed says so).
int32_t yylex();

// Makes an open stream the current input (the caller keeps and closes it):
// the line counter starts at 1 and the in_sysroot input flag becomes `in_sysroot`.
// False after a fatal message (inputs nested too deeply): the stream is not taken.
bool lex_include_file(FILE* stream, const char* name, bool in_sysroot);

// Saves the current start state and enters the script state (the other
// states: eklex.h).
void lex_mode_script();

// The display name of the innermost input (of the outermost one once all have
// ended; null before any input was pushed).
const char* lex_current_file();

// Drops every input and saved state and returns to the initial state, as at
// start-up (the display names handed out stay valid until the script layer's
// reset).
void lex_reset();

// Parses the inputs the scanner delivers up to the end of the outermost one;
// false after a fatal message, at which the parse stopped.
bool script_parse();
