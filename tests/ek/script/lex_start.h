// Entering a chosen start state of the script scanner, as the grammar's
// callers do, for the tests and the fuzz target that scan from each state.
#pragma once
#include <cstdint>

#include "ek/script/eklex.h"

namespace lextest {

// Nothing for the initial state, nor for version-node, which is reached only
// through "{" in a version script; nothing for a number that is no state.
inline void enter(int32_t state) {
  switch (static_cast<lex_state>(state)) {
    case lex_state_initial:
      break;
    case lex_state_script:
      lex_mode_script();
      break;
    case lex_state_input_list:
      lex_mode_input_list();
      break;
    case lex_state_expression:
      lex_mode_expression();
      break;
    case lex_state_mri:
      lex_mode_mri();
      break;
    case lex_state_section_list:
      lex_mode_section_list();
      break;
    case lex_state_version_start:
      lex_mode_version_block();
      break;
    case lex_state_version_script:
      lex_mode_version_file();
      break;
    case lex_state_version_node:
      break;
  }
}

}  // namespace lextest
