// The library's message entry and its replaceable handlers: the default
// handler prints on standard error, the caching handler collects messages per
// target vector while formats are recognised.  Assertions report and carry on;
// internal errors report and end the process at once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "support/alloc.h"

namespace {

quib_error_handler error_handler = _quib_default_error_handler;
quib_assert_handler assert_handler = _quib_default_assert_handler;
const char* program_name = nullptr;
quib* caching_file = nullptr;
quib_message_list* message_lists[QUIB_MESSAGE_LISTS];

int stream_printf(void* target, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(static_cast<FILE*>(target), format, ap);
  va_end(ap);
  return n;
}

}  // namespace

quib_error_handler quib_replace_error_handler(quib_error_handler handler) {
  quib_error_handler old = error_handler;
  error_handler = handler;
  return old;
}

quib_assert_handler quib_replace_assert_handler(quib_assert_handler handler) {
  quib_assert_handler old = assert_handler;
  assert_handler = handler;
  return old;
}

void quib_set_report_program_name(const char* name) { program_name = name; }

const char* _quib_report_program_name() { return program_name ? program_name : "QUIB"; }

void _quib_messages_reset() {
  error_handler = _quib_default_error_handler;
  assert_handler = _quib_default_assert_handler;
  program_name = nullptr;
}

void _quib_report_args(const char* format, quib_msg_args args) { error_handler(format, args); }

void _quib_default_error_handler(const char* format, quib_msg_args args) {
  flush_standard_output();
  fprintf(stderr, "%s: ", _quib_report_program_name());
  quib_print_args record;
  _quib_doprnt_scan(format, args, &record);
  _quib_doprnt(stream_printf, stderr, format, &record);
  putc('\n', stderr);
  fflush(stderr);
}

void _quib_default_assert_handler(const char* format, const char* version, const char* file, int line) {
  _quib_report(format, version, file, line);
}

void _quib_discard_messages(const char*, quib_msg_args) {}

quib_error_handler _quib_start_caching_messages(quib* file) {
  quib_error_handler old = quib_replace_error_handler(_quib_caching_error_handler);
  caching_file = file;
  return old;
}

void _quib_caching_error_handler(const char* format, quib_msg_args args) {
  char text[1024];
  quib_print_buffer buffer{text, sizeof text};
  quib_print_args record;
  _quib_doprnt_scan(format, args, &record);
  _quib_doprnt(_quib_buffer_printf, &buffer, format, &record);
  // A cut text still ends inside the buffer.
  size_t used = sizeof text - buffer.left;
  if (used >= sizeof text) used = sizeof text - 1;
  text[used] = 0;
  size_t len = strlen(text);
  const quib_target* target = caching_file ? caching_file->target : nullptr;
  quib_message_list** link = _quib_target_message_list(target, len + 1);
  if (!link || !*link) return;
  memcpy((*link)->text(), text, len + 1);
}

quib_message_list** _quib_target_message_list(const quib_target* target, size_t text_size) {
  if (!target) return message_lists;
  int32_t index = _quib_target_registry_index(target);
  uint32_t list = index < 0 ? QUIB_MESSAGE_LIST_UNREGISTERED : static_cast<uint32_t>(index);
  if (list >= QUIB_MESSAGE_LISTS) list = QUIB_MESSAGE_LIST_UNREGISTERED;
  quib_message_list** link = &message_lists[list];
  if (text_size == 0) return link;
  uint32_t nodes = 0;
  while (*link) {
    nodes++;
    link = &(*link)->next;
  }
  if (nodes >= QUIB_MESSAGE_LIST_MAX) return link;
  auto* node = static_cast<quib_message_list*>(quib_heap_alloc(sizeof(quib_message_list) + text_size));
  if (!node) return link;
  node->next = nullptr;
  *link = node;
  return link;
}

void _quib_assertion_failed(const char* file, int line) {
  assert_handler("QUIB %s assertion fail %s:%d", QUIB_VERSION_TEXT, file, line);
}

void _quib_internal_abort(const char* file, int line, const char* function) {
  if (function)
    _quib_report("QUIB %s internal error, aborting at %s:%d in %s\n", QUIB_VERSION_TEXT, file, line, function);
  else
    _quib_report("QUIB %s internal error, aborting at %s:%d\n", QUIB_VERSION_TEXT, file, line);
  _quib_report("Please report this bug.\n");
  // The exit-time cleanups still run so that the front end can remove an
  // output it must not keep; each cleanup runs at most once, so one that
  // trips over the damaged state again cannot loop.
  exit_with_cleanups(1);
}

const char* _quib_source_name(const char* path) {
  // Name a source from the library's root ("quib/core/io.cpp"), whatever
  // directory the build ran in.
  const char* from = nullptr;
  for (const char* p = path; (p = strstr(p, "quib/")) != nullptr; p++)
    if (p == path || p[-1] == '/') from = p;
  if (from) return from;
  const char* last = nullptr;
  const char* before = nullptr;
  for (const char* p = path; *p; p++) {
    if (*p == '/') {
      before = last;
      last = p;
    }
  }
  return before ? before + 1 : path;
}
