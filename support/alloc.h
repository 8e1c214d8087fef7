// Checked allocation that never returns null, exit-time cleanups, error-number
// text and a few small utilities.  Everything in the system allocates through
// these routines; an allocation failure ends the program after the cleanups.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C++" {

void* checked_malloc(size_t n);
void* checked_calloc(size_t count, size_t size);
void* checked_realloc(void* old, size_t n);
void* checked_memdup(const void* src, size_t len, size_t size);
char* checked_strdup(const char* s);
char* checked_strndup(const char* s, size_t n);

// The pointer is kept, not a copy of the string.
void set_alloc_failure_program_name(const char* name);
[[noreturn]] void report_alloc_failure(size_t size);
// The same for memory that ran out where the size asked is not known (the
// new-handler, a library's report): "out of memory" without a size.
[[noreturn]] void report_memory_exhausted();

// Cleanups run newest first on every exit that goes through exit_with_cleanups.
// Returns 0, or -1 when a new block of entries could not be allocated.
int register_exit_cleanup(void (*fn)());
void run_exit_cleanups();
[[noreturn]] void exit_with_cleanups(int status);

// An internal inconsistency (a misused pool or table, an impossible state):
// ends the program with status 1 through the exit-time cleanups, so that the
// front end can still remove an output it must not keep.
[[noreturn]] void internal_error_exit();

// The hook that exit_with_cleanups calls; set by the first registration.
extern void (*exit_hook)();

// Puts the support library's process-wide state back as it is at start-up:
// the exit cleanups and their hook, the allocation-failure program name, the
// option scanner, the demangling style, the cached temporary directory and
// what standard output and standard error saw fail.
// Called at the start of the program and by tests that need a clean state.
void support_state_reset();
// The pieces of it that live in other modules.
void exit_cleanups_forget();

// Standard output is flushed before each message on standard error, so that
// the two keep their order.  A stream keeps only its error flag: the reason
// the first failed write to standard output gave is kept here, for the
// program to say as it ends.
// Flushes standard output; false when a write failed.
bool flush_standard_output();
// Keeps errno as the reason a write to standard output just failed, unless
// an earlier failure's is kept already.
void note_standard_output_failure();
// Called straight after writes that may have gone to standard output, with
// its error flag as it was before them: when they raised it, keeps errno as
// the reason (see note_standard_output_failure).
void note_standard_output_writes(bool failed_before);
// Runs write, whose writes may go to standard output among other streams,
// and keeps the reason of the first of them that failed there.  So a report
// printed in blocks says why its first block was lost, whatever the later
// blocks and the final flush do.
template <class Write>
void write_standard_output(Write&& write) {
  const bool failed_before = ferror(stdout) != 0;
  write();
  note_standard_output_writes(failed_before);
}
// Runs write, whose writes go to stream, as write_standard_output does where
// stream is standard output (a map written to "-"); at once elsewhere.
template <class Write>
void write_stream(FILE* stream, Write&& write) {
  if (stream == stdout)
    write_standard_output(write);
  else
    write();
}
// The reason kept (EIO when the failure gave none), or 0.
int standard_output_failure();
// Forgets the reason and the error flags of standard output and standard
// error: a run judges its own writes.
void standard_streams_forget();

// Text of a C-library error number; unknown numbers give
// "undocumented error #N" in a static buffer that each call overwrites.
const char* errno_text(int number);

// Copies src with its NUL to dst; returns the address of the copied NUL.
char* copy_string_end(char* dst, const char* src);

// Bisection over count sorted elements; cmp(key, element, ctx).
void* bsearch_with_context(const void* key, const void* base, int32_t count, size_t element_size,
                           int (*cmp)(const void*, const void*, void*), void* ctx);

// Processor time used so far, in microseconds.
int64_t cpu_time_usec();

// Installs the new-handler that sends operator new failures to report_alloc_failure.
void install_alloc_new_handler();
}
