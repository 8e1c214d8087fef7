// Error codes and their texts, the per-dict and global diagnostics queues,
// internal assertion reports, debug tracing switched on by DORVEL_DEBUG, and
// the client version check.
#include "dorvel/ctf-impl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Texts of codes 1000 to 1058, in code order.
static const char* const ctf_error_texts[CTF_ERR_LAST - CTF_ERR_BASE + 1] = {
    "File is not in CTF or ELF format.",
    "QUIB error.",
    "CTF dict version is too new for dorvel.",
    "Ambiguous QUIB target.",
    "Symbol table uses invalid entry size.",
    "Symbol table data buffer is not valid.",
    "String table data buffer is not valid.",
    "File data structure corruption detected.",
    "File does not contain CTF data.",
    "Buffer does not contain CTF data.",
    "Symbol table information is not available.",
    "The parent CTF dictionary is unavailable.",
    "Data model mismatch.",
    "File added to link too late.",
    "Failed to allocate (de)compression buffer.",
    "Failed to decompress CTF data.",
    "External string table is not available.",
    "String name offset is corrupt.",
    "Invalid type identifier.",
    "Type is not a struct or union.",
    "Type is not an enum.",
    "Type is not a struct, union, or enum.",
    "Type is not an integer, float, or enum.",
    "Type is not an array.",
    "Type does not reference another type.",
    "Buffer is too small to hold type name.",
    "No type found corresponding to name.",
    "Syntax error in type name.",
    "Symbol table entry or type is not a function.",
    "No function information available for function.",
    "Symbol table entry does not refer to a data object.",
    "No type information available for symbol.",
    "No label found corresponding to name.",
    "File does not contain any labels.",
    "Feature not supported.",
    "Enum element name not found.",
    "Member name not found.",
    "CTF container is read-only.",
    "CTF type is full (no more members allowed).",
    "CTF container is full.",
    "Duplicate member or variable name.",
    "Conflicting type is already defined.",
    "Attempt to roll back past a ctf_update.",
    "Failed to compress CTF data.",
    "Error creating CTF archive.",
    "Name not found in CTF archive.",
    "Overflow of type bitness or offset in slice.",
    "Unknown section number in dump.",
    "Section changed in middle of dump.",
    "Feature not yet implemented.",
    "Internal error: assertion failure.",
    "Type not representable in CTF.",
    "End of iteration.",
    "Wrong iteration function called.",
    "Iteration entity changed in mid-iterate.",
    "CTF header contains flags unknown to dorvel.",
    "This feature needs a dorvel with QUIB support.",
    "Type is not a complete type.",
    "Type name must not be empty.",
};

// Codes from CTF_ERR_BASE to CTF_ERR_LAST index the table by their offset from the base, so the
// base code gives the first text; any other code goes to strerror, with a fixed text in case it
// answers null.
const char* ctf_error_text(int code) {
  if (code >= CTF_ERR_BASE && code <= CTF_ERR_LAST) return ctf_error_texts[code - CTF_ERR_BASE];
  const char* text = strerror(code);
  return text ? text : "Unknown error";
}

int ctf_last_error(ctf_dict* dict) { return dict->ctf_error; }

// Stores code on dict when there is one and answers -1 either way, so a failing function can end
// with return ctf_set_errno(dict, code).
int ctf_set_errno(ctf_dict* dict, int code) {
  if (dict) dict->ctf_error = code;
  return -1;
}

// The same for functions that answer a type ID, whose failure value is CTF_ERR.
ctf_id_t ctf_set_typed_errno(ctf_dict* dict, int code) {
  if (dict) dict->ctf_error = code;
  return CTF_ERR;
}

// ---------------------------------------------------------------- debugging

static bool debug_initialised;
static bool debug_on;

// Reads DORVEL_DEBUG once: later calls return early until ctf_state_reset clears
// debug_initialised. The variable only has to exist; its value is not looked at.
void ctf_debug_init() {
  if (debug_initialised) return;
  debug_initialised = true;
  debug_on = getenv("DORVEL_DEBUG") != nullptr;
}

bool ctf_debug_enabled() { return debug_on; }

void ctf_debug_set(bool on) {
  // Initialising first means a later ctf_debug_init returns early and cannot overwrite the
  // explicit setting with the environment's.
  ctf_debug_init();
  debug_on = on;
  // Printed only when on is true, since ctf_debug_printf checks debug_on.
  ctf_debug_printf("CTF debugging set to %i\n", on ? 1 : 0);
}

void ctf_debug_printf(const char* format, ...) {
  if (!debug_on) return;
  // Flushing stdout first keeps traces on stderr in order with output the program has already
  // buffered.
  fflush(stdout);
  fputs("dorvel DEBUG: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- diagnostics

static ctf_list global_diagnostics;

ctf_list* ctf_global_diagnostics() { return &global_diagnostics; }

// The first vsnprintf only measures and uses up ap, so the real formatting reads the copy made
// beforehand. Answers null on a formatting error or a failed malloc; the caller frees the text.
static char* format_text(const char* format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  char* text = nullptr;
  if (n >= 0) {
    text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (text) vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
  }
  va_end(again);
  return text;
}

// Queues the diagnostic on dict's list, or on the global list when dict is null; the text is
// formatted before anything is queued, so a failure leaves nothing behind.
void ctf_record_diagnostic(ctf_dict* dict, int is_warning, int code, const char* format, ...) {
  // Failure to queue is silent: the caller's own error result carries on.
  ctf_diagnostic* d = static_cast<ctf_diagnostic*>(calloc(1, sizeof(ctf_diagnostic)));
  if (!d) return;
  va_list ap;
  va_start(ap, format);
  d->cd_text = format_text(format, ap);
  va_end(ap);
  if (!d->cd_text) {
    free(d);
    return;
  }
  d->cd_is_warning = is_warning;

  int shown = code;
  // An error recorded with code 0 shows the dict's current error in the trace instead; a warning
  // shows only its own code.
  if (!is_warning && shown == 0 && dict) shown = dict->ctf_error;
  const char* word = is_warning ? "warning" : "error";
  if (shown != 0)
    ctf_debug_printf("%s: %s (%s)\n", word, d->cd_text, ctf_error_text(shown));
  else
    ctf_debug_printf("%s: %s\n", word, d->cd_text);

  // Appending keeps diagnostics in the order they were recorded, which is the order
  // ctf_next_diagnostic hands them out.
  ctf_list_append(dict ? &dict->ctf_diagnostics : &global_diagnostics, d);
}

// Each call removes the oldest queued diagnostic and hands its text to the caller, who frees it.
// The iterator is made on the first call, when *holder is null, and is tied to this function and
// this dict. At an empty queue it is freed, *holder is nulled and CTF_ERR_NEXT_END is reported.
char* ctf_next_diagnostic(ctf_dict* dict, ctf_iterator** holder, int* is_warning, int* error_out) {
  int code = 0;
  ctf_list* queue = dict ? &dict->ctf_diagnostics : &global_diagnostics;
  ctf_iterator* it = *holder;
  if (!it) {
    it = ctf_iterator_new();
    if (!it) {
      code = CTF_SYS_ENOMEM;
      goto fail;
    }
    it->cti_func = ctf_iter_identity(ctf_next_diagnostic);
    it->cti_dict = dict;
    *holder = it;
  }
  // An iterator started by another function, or on another dict, is refused and left as it is.
  if (it->cti_func != ctf_iter_identity(ctf_next_diagnostic)) {
    code = CTF_ERR_NEXT_WRONG_FUNC;
    goto fail;
  }
  if (it->cti_dict != dict) {
    code = CTF_ERR_NEXT_WRONG_CONTAINER;
    goto fail;
  }
  if (ctf_list_is_empty(queue)) {
    ctf_iterator_free(it);
    *holder = nullptr;
    code = CTF_ERR_NEXT_END;
    goto fail;
  }
  {
    ctf_diagnostic* d = ctf_list_first<ctf_diagnostic>(queue);
    if (is_warning) *is_warning = d->cd_is_warning;
    ctf_list_delete(queue, d);
    char* text = d->cd_text;
    free(d);
    return text;
  }
fail:
  // The end of the queue also comes here. The code goes to error_out when given, otherwise to the
  // dict; with neither, the null answer is the only sign.
  if (error_out)
    *error_out = code;
  else if (dict)
    dict->ctf_error = code;
  return nullptr;
}

// Moves every diagnostic of dict onto the end of the global queue.
void ctf_move_diagnostics_to_global(ctf_dict* dict) { ctf_list_splice(&global_diagnostics, &dict->ctf_diagnostics); }

// Frees each entry and its text, then clears the list head so the queue can be used again.
void ctf_free_diagnostics(ctf_list* queue) {
  ctf_diagnostic* d = ctf_list_first<ctf_diagnostic>(queue);
  while (d) {
    ctf_diagnostic* next = ctf_list_next(d);
    free(d->cd_text);
    free(d);
    d = next;
  }
  queue->l_next = nullptr;
  queue->l_prev = nullptr;
}

void ctf_assert_failed(ctf_dict* dict, const char* file, size_t line, const char* expression) {
  // Recorded as an error with CTF_ERR_INTERNAL, then the dict's error is set to match; nothing is
  // answered, so the caller chooses how to fail.
  ctf_record_diagnostic(dict, 0, CTF_ERR_INTERNAL, "%s: %lu: dorvel assertion failed: %s", file,
                        static_cast<unsigned long>(line), expression);
  ctf_set_errno(dict, CTF_ERR_INTERNAL);
}

// ---------------------------------------------------------------- version

static int client_version = CTF_VERSION;

// Failures go to errno, not to a dict: EINVAL for a negative version and ENOTSUP for any version
// but CTF_VERSION. 0 only asks for the current version.
int ctf_version(int version) {
  if (version < 0) {
    errno = EINVAL;
    return -1;
  }
  if (version == 0) return client_version;
  if (version != CTF_VERSION) {
    errno = ENOTSUP;
    return -1;
  }
  ctf_debug_printf("ctf_version: client using version %d\n", version);
  client_version = version;
  return client_version;
}

// ---------------------------------------------------------------- process state

void ctf_state_reset() {
  // Puts every piece of process-wide state in this file back to its starting value, so the next
  // ctf_debug_init reads the environment again.
  debug_initialised = false;
  debug_on = false;
  ctf_free_diagnostics(&global_diagnostics);
  client_version = CTF_VERSION;
}
