// The script grammar: one recursive-descent parser for linker scripts, MRI
// scripts, version scripts, dynamic lists and --defsym texts.  The scanner's
// start token (ek_driver.parser_input) picks the kind; the productions build through
// the script-building operations and the expression constructors.
#pragma once
#include <cstdint>

#include "ek/layout/script-reader.h"

// The spelling of a named token code ("INT", "ALIGN_K", ...), or null for any other code.
const char* ekgram_token_name(int32_t token);

// Reports a syntax error at the scanner's position and ends the link; false,
// the failing rule's result, which every rule above it returns in turn.  After
// the scanner's own fatal message nothing more is reported.
bool script_syntax_error(const char* message);

// The script layer's reset between links: the scanner (lex_state_reset), the
// parser's state and what an MRI script recorded.
void script_state_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void script_grammar_run_part(ek_run* run, bool make);
