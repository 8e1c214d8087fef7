// Fuzzes the script scanner.  The first byte picks the start state (low four
// bits, taken modulo the state count), whether the text is read as a file
// (0x10, NULs included) or pushed as a string, whether it is an input tried as
// a script (0x20), and whether every name is given back once and scanned
// again (0x40).  The rest is scanned to the end; fatal messages come back here.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ek/base/ek.h"
#include "ek/driver/ekmain.h"
#include "ek/script/eklex.h"
#include "support/alloc.h"
#include "tests/ek/script/lex_start.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  fuzztest::quiet_front_end();
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* volatile stream = nullptr;

  lex_reset();
  exit_hook = fuzztest::back_to_the_fuzzer;
  if (setjmp(fuzztest::fatal_return) == 0) {
    if (mode & 0x10) {
      stream = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r");
      if (!stream) abort();
      lex_include_file(stream, "fuzz.ld", false);
    } else {
      lex_push_string(text.c_str(), "fuzz.ld", 1);
    }
    lex_shared().trying_input_as_script = (mode & 0x20) != 0;
    int32_t state = (mode & 0x0f) % lex_state_count;
    if (state == lex_state_version_node) {
      lex_mode_version_file();
      lex_push_string("{", "fuzz-open", 1);  // ends with END, leaving the version-node state
    } else {
      lextest::enter(state);
    }
    bool given_back = false;
    for (uint64_t count = 0;; ++count) {
      int32_t token = yylex();
      if (token == 0) break;
      if (count > 4 * size + 16) abort();  // every token but END consumes input
      free(lex_shared().yylval.name);
      free(lex_shared().yylval.bigint.str);
      if ((mode & 0x40) && token == NAME && !given_back) {
        lex_back_up();
        given_back = true;
      } else {
        given_back = false;
      }
    }
  }
  exit_hook = nullptr;
  ek_link_ended_forget();
  lex_reset();
  if (stream) fclose(stream);
  return 0;
}
