// Tests of CTF error texts, the diagnostics queues and their draining
// protocol, assertion reports, debug tracing and the client version check.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctf_test_util.h"

namespace {

// Codes from 1000 up get the library's own texts, while small numbers go to the C library's
// strerror. A number in neither range still gets a non-null text containing "Unknown error". For
// 999 and 1059, next to the tested codes, only a non-null text is required, not any particular
// one.
TEST(CtfErrorText, OwnCodesAndSystemNumbers) {
  EXPECT_STREQ(ctf_error_text(1000), "File is not in CTF or ELF format.");
  EXPECT_STREQ(ctf_error_text(1007), "File data structure corruption detected.");
  EXPECT_STREQ(ctf_error_text(1052), "End of iteration.");
  EXPECT_STREQ(ctf_error_text(1058), "Type name must not be empty.");
  EXPECT_STREQ(ctf_error_text(12), strerror(12));
  EXPECT_STREQ(ctf_error_text(22), strerror(22));
  const char* unknown = ctf_error_text(98765);
  ASSERT_NE(unknown, nullptr);
  EXPECT_NE(strstr(unknown, "Unknown error"), nullptr);
  EXPECT_NE(ctf_error_text(999), nullptr);
  EXPECT_NE(ctf_error_text(1059), nullptr);
}

TEST(CtfDiagnostics, DrainInOrderThenEnd) {
  ctf_dict* d = ctftest::bare_dict();
  ASSERT_NE(d, nullptr);
  // The second argument is the warning flag and the third an error code; both are stored with the
  // formatted text.
  ctf_record_diagnostic(d, 1, 0, "first %d", 1);
  ctf_record_diagnostic(d, 1, 1007, "second %s", "two");
  ctf_iterator* it = nullptr;
  int warn = -1, err = -1;
  // Texts come back oldest first as heap strings that the caller must free. The warn out-pointer
  // receives the flag the diagnostic was recorded with.
  char* t = ctf_next_diagnostic(d, &it, &warn, &err);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "first 1");
  EXPECT_EQ(warn, 1);
  free(t);
  t = ctf_next_diagnostic(d, &it, &warn, &err);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "second two");
  free(t);
  // After the last diagnostic the call returns null, stores CTF_ERR_NEXT_END in err and resets the
  // iterator to null. The same variable can then start a fresh loop, as the next call does.
  EXPECT_EQ(ctf_next_diagnostic(d, &it, &warn, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NEXT_END);
  EXPECT_EQ(it, nullptr);
  // Without an error out-pointer the code lands in the dict.
  EXPECT_EQ(ctf_next_diagnostic(d, &it, nullptr, nullptr), nullptr);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NEXT_END);
  ctftest::free_bare_dict(d);
}

// An open iterator remembers both the dict and the operation that created it. Reusing it on
// another dict gives CTF_ERR_NEXT_WRONG_CONTAINER, and reusing one started by ctf_dynhash_step
// gives CTF_ERR_NEXT_WRONG_FUNC. After either error the iterator is still live and must be
// released with ctf_iterator_free.
TEST(CtfDiagnostics, HolderChecksOperationAndDict) {
  ctf_dict* a = ctftest::bare_dict();
  ctf_dict* b = ctftest::bare_dict();
  ctf_record_diagnostic(a, 0, 0, "a1");
  ctf_record_diagnostic(a, 0, 0, "a2");
  ctf_iterator* it = nullptr;
  int err = 0;
  // Taking only the first of two entries leaves the iterator open and bound to dict a.
  char* t = ctf_next_diagnostic(a, &it, nullptr, &err);
  free(t);
  EXPECT_EQ(ctf_next_diagnostic(b, &it, nullptr, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NEXT_WRONG_CONTAINER);
  ctf_iterator_free(it);

  // A holder made by another iterating operation.
  ctf_dynhash* map = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
  ctf_dynhash_put(map, reinterpret_cast<void*>(5), nullptr);
  it = nullptr;
  // A return of 0 means one element was produced and the iterator stays open for the mismatch
  // check below.
  ASSERT_EQ(ctf_dynhash_step(map, &it, nullptr, nullptr), 0);
  EXPECT_EQ(ctf_next_diagnostic(a, &it, nullptr, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NEXT_WRONG_FUNC);
  ctf_iterator_free(it);
  ctf_dynhash_free(map);
  ctftest::free_bare_dict(a);
  ctftest::free_bare_dict(b);
}

// Moving appends the dict's queue after what the global queue, the one for a null dict, already
// holds. Order and warning flags are kept, and the dict's own queue is left empty. The leading
// drain is what makes the count of 3 exact.
TEST(CtfDiagnostics, GlobalQueueAndMove) {
  ctftest::drain(nullptr);  // whatever earlier tests left
  ctf_record_diagnostic(nullptr, 0, 0, "global one");
  ctf_dict* d = ctftest::bare_dict();
  ctf_record_diagnostic(d, 1, 0, "moved %s", "a");
  ctf_record_diagnostic(d, 0, 0, "moved %s", "b");
  ctf_move_diagnostics_to_global(d);
  EXPECT_TRUE(ctftest::drain(d).empty());
  auto g = ctftest::drain(nullptr);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].text, "global one");
  EXPECT_EQ(g[1].text, "moved a");
  EXPECT_EQ(g[1].is_warning, 1);
  EXPECT_EQ(g[2].text, "moved b");
  EXPECT_EQ(g[2].is_warning, 0);
  ctftest::free_bare_dict(d);
}

TEST(CtfDiagnostics, AssertionFailure) {
  ctf_dict* d = ctftest::bare_dict();
  // A false condition makes ctf_check return false and set CTF_ERR_INTERNAL on the dict. It also
  // queues a report that starts with the calling source file and quotes the condition's source
  // text.
  EXPECT_FALSE(ctf_check(d, d->ctf_str_num_refs == 1));
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_INTERNAL);
  auto q = ctftest::drain(d);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].text.find(": dorvel assertion failed: d->ctf_str_num_refs == 1"), std::string::npos);
  EXPECT_EQ(q[0].text.find(__FILE__), 0u);
  ctftest::free_bare_dict(d);
}

// Runs fn with the standard error stream sent to a file; returns what it wrote.
template <typename F>
std::string capture_stderr(F fn) {
  // This flush keeps output buffered before the redirect from landing in the capture file.
  fflush(stderr);
  FILE* tmp = tmpfile();
  // A duplicate of descriptor 2 is kept so the real standard error can be put back after fn.
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  // Flushing again pushes anything fn left in the stdio buffer into the file before descriptor 2
  // is restored.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // The writes left the file position at the end, so it must be rewound before reading.
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// With debugging on, each recorded diagnostic is echoed with the "dorvel DEBUG: " prefix and an
// error or warning label. An error with code 0 takes its parenthesised text from the dict's
// current error, here 1007. A warning with code 0 gets no parenthesis, and one with code 1034
// shows that code's text. Switching debugging on prints a line of its own, switching it off prints
// none, and ctf_debug_printf is silent while debugging is off.
TEST(CtfDebug, TraceLinesOfDiagnostics) {
  ctf_dict* d = ctftest::bare_dict();
  d->ctf_error = 1007;
  std::string out = capture_stderr([&] {
    ctf_debug_set(true);
    ctf_record_diagnostic(d, 0, 0, "bad %s", "thing");
    ctf_record_diagnostic(d, 1, 0, "just a warning");
    ctf_record_diagnostic(d, 1, 1034, "warned");
    ctf_debug_set(false);
    ctf_debug_printf("not shown\n");
  });
  EXPECT_EQ(out,
            "dorvel DEBUG: CTF debugging set to 1\n"
            "dorvel DEBUG: error: bad thing (File data structure corruption detected.)\n"
            "dorvel DEBUG: warning: just a warning\n"
            "dorvel DEBUG: warning: warned (Feature not supported.)\n");
  ctftest::free_bare_dict(d);
}

TEST(CtfDebug, EnvironmentSwitchWithEmptyValue) {
  // The switch is read once per process, so the check runs in a child that
  // starts from the library's initial state (an earlier test may have read it).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Resetting the library state makes ctf_debug_init read the environment afresh in the child.
    ctf_state_reset();
    // An empty value still counts as enabled, which the child reports as exit status 0.
    setenv("DORVEL_DEBUG", "", 1);
    ctf_debug_init();
    // _exit skips atexit handlers and stdio flushing, so the child does not repeat the parent's
    // buffered test output.
    _exit(ctf_debug_enabled() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Passing 0 queries the current version, 4, without changing it. An unsupported version gives -1
// with ENOTSUP, and a negative one gives -1 with EINVAL. The repeated query shows a failed request
// leaves the version at 4, and asking for 4 itself succeeds.
TEST(CtfVersion, ClientVersions) {
  EXPECT_EQ(ctf_version(0), 4);
  errno = 0;
  EXPECT_EQ(ctf_version(3), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(ctf_version(0), 4);
  errno = 0;
  EXPECT_EQ(ctf_version(-1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctf_version(4), 4);
}

}  // namespace
