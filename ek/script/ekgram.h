// The script grammar: one recursive-descent parser for linker scripts, MRI
// scripts, version scripts, dynamic lists and --defsym texts.  The scanner's
// start token (ek_parser_input) picks the kind; the productions build through
// the script-building operations and the expression constructors.
#pragma once
#include <cstdint>

#include "ek/layout/script-reader.h"

// Reports a syntax error at the scanner's position and ends the link.
[[noreturn]] void script_syntax_error(const char* message);
