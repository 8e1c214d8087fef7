// The front end's layout state for tests that build statement trees from script
// text: a fresh tree with the elf32_sparc emulation, and its release.
#pragma once
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"

namespace ektest {

inline void lang_state_start() {
  ek_driver().program_name = "ek-test";
  ek_config_defaults();
  ek_link_context_defaults();
  ek_cmdline() = {};
  lang_layout().input_flags_template = {};
  lex_reset();
  emul_select_by_name("elf32_sparc");
  lang_initialize();
  exp_create_definedness_table();
  exp_reset_state();
}

inline void lang_state_finish() {
  exp_free_definedness_table();
  exp_reset_state();
  lang_cleanup();
  lex_reset();
  ek_cmdline() = {};
  ek_config_defaults();
  ek_link_context_defaults();
}

// Parses a linker script into the tree.
inline void parse_script(const std::string& text) {
  lex_reset();
  lex_push_string(text.c_str(), "test.ld", 1);
  ek_driver().parser_input = ek_input_script;
  script_parse();
  lex_reset();
}

}  // namespace ektest
