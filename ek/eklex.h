// The script scanner: turns the text of every script kind into the grammar's
// tokens (ekgram-tokens.h).  It keeps the stack of nested inputs (INCLUDE files
// and pushed strings), the stack of start states the grammar switches, and the
// line counter that script positions in messages are read from.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ek/ekgram-tokens.h"

// Start states, by their fixed numbers.
enum lex_state : int32_t {
  lex_state_initial = 0,
  lex_state_script = 1,
  lex_state_input_list = 2,
  lex_state_expression = 3,
  lex_state_mri = 4,
  lex_state_section_list = 5,
  lex_state_version_start = 6,
  lex_state_version_script = 7,
  lex_state_version_node = 8,
};
constexpr int32_t lex_state_count = 9;

// Limits: nested inputs (the outermost included) and saved start states.
constexpr int32_t lex_max_inputs = 10;
constexpr int32_t lex_max_saved_states = 20;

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
extern lex_value yylval;

// The line counter of the input being scanned; 0 once the outermost input ended.
extern uint32_t lex_lineno;
// The line on which the outermost input ended, for messages about its end.
extern uint32_t lex_end_lineno;

// Set by the layout engine while an input file of unknown format is tried as a
// script: the first invalid character then ends the link with "file not recognized".
extern bool lex_trying_input_as_script;

// The next token code, with its value in yylval; 0 at the end of the outermost
// input, END at the end of a nested one.  The first call after ek_parser_input
// was set returns the matching start token and clears it.
int32_t yylex();

// Makes an open stream the current input (the caller keeps and closes it):
// the line counter starts at 1 and the in_sysroot input flag becomes `in_sysroot`.
void lex_include_file(FILE* stream, const char* name, bool in_sysroot);
// Makes a private copy of `text` the current input, its lines counted from `line`.
void lex_push_string(const char* text, const char* name, uint32_t line);

// Each saves the current start state and enters the named one.
void lex_mode_script();
void lex_mode_input_list();
void lex_mode_expression();
void lex_mode_mri();
void lex_mode_section_list();
void lex_mode_version_block();  // version-start: the "{" of a VERSION command comes next
void lex_mode_version_file();   // version-script: a whole version script or dynamic list
// Returns to the start state saved last.
void lex_mode_pop();

// Gives the text of the last token back, to be scanned again in the state then current.
void lex_back_up();

// The display name of the innermost input (of the outermost one once all have
// ended; null before any input was pushed).
const char* lex_current_file();

// Drops every input and saved state and returns to the initial state, as at
// start-up (the display names handed out stay valid).
void lex_reset();
