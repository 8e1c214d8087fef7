// Checked allocation, the exit-time cleanup list and small utilities.
// Cleanup blocks come from the plain allocator so that running out of memory
// while registering stays reportable.
#include "support/alloc.h"
#include "support/host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* alloc_failure_program_name = "";

struct exit_cleanup_block {
  exit_cleanup_block* next;
  int32_t count;
  void (*entries[32])();
};

exit_cleanup_block exit_cleanup_first = {nullptr, 0, {}};
exit_cleanup_block* exit_cleanup_head = &exit_cleanup_first;

char errno_buffer[sizeof "undocumented error #" + 3 * sizeof(int) + 2];

}  // namespace

void (*exit_hook)() = nullptr;

void set_alloc_failure_program_name(const char* name) { alloc_failure_program_name = name ? name : ""; }

void report_alloc_failure(size_t size) {
  const char* name = alloc_failure_program_name;
  fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", name, *name ? ": " : "",
          static_cast<unsigned long>(size));
  exit_with_cleanups(1);
}

void report_memory_exhausted() {
  const char* name = alloc_failure_program_name;
  fprintf(stderr, "\n%s%sout of memory\n", name, *name ? ": " : "");
  exit_with_cleanups(1);
}

void* checked_malloc(size_t n) {
  if (n == 0) n = 1;
  void* p = malloc(n);
  if (!p) report_alloc_failure(n);
  return p;
}

void* checked_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void* p = calloc(count, size);
  if (!p) {
    // The reported size is the product asked for; saturate when it overflows.
    size_t total = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : count * size;
    report_alloc_failure(total);
  }
  return p;
}

void* checked_realloc(void* old, size_t n) {
  if (n == 0) n = 1;
  void* p = old ? realloc(old, n) : malloc(n);
  if (!p) report_alloc_failure(n);
  return p;
}

void* checked_memdup(const void* src, size_t len, size_t size) {
  char* p = static_cast<char*>(checked_malloc(size));
  if (len) memcpy(p, src, len);
  if (len < size) memset(p + len, 0, size - len);
  return p;
}

char* checked_strdup(const char* s) {
  size_t len = strlen(s) + 1;
  return static_cast<char*>(memcpy(checked_malloc(len), s, len));
}

char* checked_strndup(const char* s, size_t n) {
  size_t len = strnlen(s, n);
  char* p = static_cast<char*>(checked_malloc(len + 1));
  memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

int register_exit_cleanup(void (*fn)()) {
  if (!exit_hook) exit_hook = run_exit_cleanups;
  if (exit_cleanup_head->count >= 32) {
    auto* block = static_cast<exit_cleanup_block*>(malloc(sizeof(exit_cleanup_block)));
    if (!block) return -1;
    block->next = exit_cleanup_head;
    block->count = 0;
    exit_cleanup_head = block;
  }
  exit_cleanup_head->entries[exit_cleanup_head->count++] = fn;
  return 0;
}

void exit_cleanups_forget() {
  while (exit_cleanup_head != &exit_cleanup_first) {
    exit_cleanup_block* next = exit_cleanup_head->next;
    free(exit_cleanup_head);
    exit_cleanup_head = next;
  }
  exit_cleanup_first = {nullptr, 0, {}};
  exit_hook = nullptr;
  alloc_failure_program_name = "";
}

void run_exit_cleanups() {
  // Each entry is taken off before it runs: a fatal error raised inside a
  // cleanup comes back here through exit_with_cleanups and then runs only the
  // cleanups still pending, instead of the whole list again without end.
  for (exit_cleanup_block* b = exit_cleanup_head; b; b = b->next)
    for (int32_t i = b->count - 1; i >= 0; --i) {
      void (*fn)() = b->entries[i];
      b->entries[i] = nullptr;
      if (fn) fn();
    }
}

void exit_with_cleanups(int status) {
  if (exit_hook) exit_hook();
  exit(status);
}

namespace {
int standard_output_error = 0;
}  // namespace

bool flush_standard_output() {
  if (fflush(stdout) == 0) return true;
  note_standard_output_failure();
  return false;
}

void note_standard_output_failure() {
  if (standard_output_error == 0) standard_output_error = errno != 0 ? errno : EIO;
}

void note_standard_output_writes(bool failed_before) {
  // A flag set before them is another write's, its reason not errno's now.
  if (!failed_before && ferror(stdout)) note_standard_output_failure();
}

int standard_output_failure() { return standard_output_error; }

void standard_streams_forget() {
  standard_output_error = 0;
  clearerr(stdout);
  clearerr(stderr);
}

void internal_error_exit() {
  fflush(stdout);
  exit_with_cleanups(1);
}

const char* errno_text(int number) {
  const char* text = nullptr;
  if (number > 0 && number < 4096) {
    // strerror gives "Unknown error N" for numbers it has no text for.  The
    // error stays for the next message that names it (an error text is often
    // followed by another of the same failure).
    const int saved = errno;
    text = strerror(number);
    errno = saved;
    if (text && strncmp(text, "Unknown error", 13) == 0) text = nullptr;
  }
  if (!text) {
    snprintf(errno_buffer, sizeof errno_buffer, "undocumented error #%d", number);
    return errno_buffer;
  }
  return text;
}

char* copy_string_end(char* dst, const char* src) {
  size_t len = strlen(src);
  memcpy(dst, src, len + 1);
  return dst + len;
}

void* bsearch_with_context(const void* key, const void* base, int32_t count, size_t element_size,
                           int (*cmp)(const void*, const void*, void*), void* ctx) {
  const char* window = static_cast<const char*>(base);
  int32_t n = count;
  while (n > 0) {
    const char* probe = window + static_cast<size_t>(n / 2) * element_size;
    int c = cmp(key, probe, ctx);
    if (c == 0) return const_cast<char*>(probe);
    if (c > 0) {
      window = probe + element_size;
      n = (n - 1) / 2;
    } else {
      n = n / 2;
    }
  }
  return nullptr;
}

int64_t cpu_time_usec() { return host_cpu_time_usec(); }

// operator new does not tell its handler the size it was asked for.
static void alloc_new_handler() { report_memory_exhausted(); }

void install_alloc_new_handler() { std::set_new_handler(alloc_new_handler); }
