// The per-thread error state: the current code, the input whose reading failed
// with its own code, and the heap text of the "error reading" message.  Codes
// turn into their fixed texts here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "support/alloc.h"

namespace {

struct quib_error_state {
  quib_error code;
  quib_error input_code;
  quib* input_file;
  char* formatted;
};

// Per thread, as the library's error code is defined to be: a client that
// links from several threads sees each thread's own last error.
thread_local quib_error_state error_state;

const char* const error_texts[] = {
    "no error",
    "system call error",
    "invalid quib target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};

void free_formatted() {
  free(error_state.formatted);
  error_state.formatted = nullptr;
}

}  // namespace

quib_error quib_error_code() { return error_state.code; }

void quib_set_error(quib_error code) {
  if (code > QUIB_ERR_SORRY) quib_abort("quib_set_error");
  error_state.code = code;
}

void quib_set_input_error(quib* input, quib_error code) {
  error_state.code = QUIB_ERR_ON_INPUT;
  free_formatted();
  if (code > QUIB_ERR_SORRY) quib_abort("quib_set_input_error");
  error_state.input_file = input;
  error_state.input_code = code;
}

char* _quib_error_asprintf_args(const char* format, quib_msg_args args) {
  free_formatted();
  std::string text = _quib_format_args(format, args);
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  error_state.formatted = copy;
  return copy;
}

void _quib_error_forget_file(const quib* file) {
  if (file && error_state.input_file == file) error_state.input_file = nullptr;
}

const char* quib_error_message(quib_error code) {
  if (code == QUIB_ERR_ON_INPUT) {
    const char* inner = quib_error_message(error_state.input_code);
    // An input closed since then can no longer be named: its own message stands alone.
    if (!error_state.input_file) return inner;
    const char* name = error_state.input_file->name ? error_state.input_file->name : "";
    const char* text = _quib_error_asprintf(error_texts[QUIB_ERR_ON_INPUT], name, inner);
    return text ? text : inner;
  }
  if (code == QUIB_ERR_SYSTEM_CALL) return errno_text(errno);
  if (code > QUIB_ERR_INVALID_ERROR_CODE) code = QUIB_ERR_INVALID_ERROR_CODE;
  return error_texts[code];
}

void quib_error_message_clear() { free_formatted(); }

void quib_print_error(const char* prefix) {
  flush_standard_output();
  const char* text = quib_error_message(quib_error_code());
  if (prefix && *prefix)
    fprintf(stderr, "%s: %s\n", prefix, text);
  else
    fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

void _quib_error_state_reset() {
  free_formatted();
  error_state = quib_error_state{};
}
