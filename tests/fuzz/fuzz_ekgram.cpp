// Fuzzes the script grammar over every script kind.  The first byte picks the
// kind (linker script, MRI script, version script, dynamic list, --defsym);
// the rest is parsed into a fresh statement tree.  Fatal messages come back
// here; inputs that name INCLUDE are skipped, as they would open host files.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "support/alloc.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static bool ready = [] {
    fuzztest::quiet_front_end();
    ek_link_context_defaults();
    emul_select_by_name("elf32_sparc");
    exp_create_definedness_table();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find("INCLUDE") != std::string::npos || text.find('\0') != std::string::npos) return 0;
  static const int32_t kinds[] = {ek_input_script, ek_input_mri_script, ek_input_version_script, ek_input_dynamic_list,
                                  ek_input_defsym};
  int32_t kind = kinds[data[0] % 5];

  lex_reset();
  lang_initialize();
  ek_driver().output_filename = "a.out";
  exit_hook = fuzztest::back_to_the_fuzzer;
  if (setjmp(fuzztest::fatal_return) == 0) {
    lex_push_string(text.c_str(), "fuzz.ld", 1);
    ek_driver().parser_input = kind;
    script_parse();
  }
  exit_hook = nullptr;
  ek_link_ended_forget();
  ek_driver().parser_input = 0;
  lex_reset();
  return 0;
}
