// The script scanner: turns the text of every script kind into the grammar's
// tokens (ekgram-tokens.h).  It keeps the stack of nested inputs (INCLUDE files
// and pushed strings), the stack of start states the grammar switches, and the
// line counter that script positions in messages are read from.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/script-reader.h"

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

// Makes a private copy of `text` the current input, its lines counted from `line`;
// false after a fatal message (inputs nested too deeply).
bool lex_push_string(const char* text, const char* name, uint32_t line);

// Each saves the current start state and enters the named one (lex_mode_script:
// script-reader.h).
void lex_mode_input_list();
void lex_mode_expression();
void lex_mode_mri();
void lex_mode_section_list();
void lex_mode_version_block();  // version-start: the "{" of a VERSION command comes next
void lex_mode_version_file();   // version-script: a whole version script or dynamic list
// Returns to the start state saved last.
void lex_mode_pop();

// Whether a fatal message of the scanner's own ended its input: the 0 yylex
// gives is then no true end.
bool lex_failed();

// The scanner's reset between links: lex_reset, and the display names handed
// out are freed.
void lex_state_reset();

// Gives the text of the last token back, to be scanned again in the state then current.
void lex_back_up();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lex_scanner_run_part(ek_run* run, bool make);
