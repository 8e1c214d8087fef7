// Checked allocation, the failure report, exit-time cleanups and the small
// utilities beside them.
#include <gtest/gtest.h>

#include <new>

#include "support/alloc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(CheckedAlloc, ZeroSizesGiveUsableBlocks) {
  char* a = static_cast<char*>(checked_malloc(0));
  a[0] = 'x';
  char* b = static_cast<char*>(checked_realloc(nullptr, 0));
  b[0] = 'y';
  unsigned char* c = static_cast<unsigned char*>(checked_calloc(0, 8));
  EXPECT_EQ(c[0], 0);
  free(a);
  free(b);
  free(c);
}

TEST(CheckedAlloc, MemdupZeroFillsTheTail) {
  const char src[3] = {'a', 'b', 'c'};
  unsigned char* p = static_cast<unsigned char*>(checked_memdup(src, 3, 8));
  const unsigned char want[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(p, want, 8), 0);
  free(p);
}

TEST(CheckedAlloc, StrdupAndStrndup) {
  struct {
    const char* s;
    size_t n;
    const char* want;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"", 4, ""}, {"xyz", 0, ""}};
  for (auto& c : cases) {
    char* r = checked_strndup(c.s, c.n);
    EXPECT_STREQ(r, c.want);
    free(r);
  }
  // strndup must not read past n characters: the source here is not terminated.
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  char* r = checked_strndup(unterminated, 4);
  EXPECT_STREQ(r, "wxyz");
  free(r);
  char* d = checked_strdup("hello");
  EXPECT_STREQ(d, "hello");
  free(d);
}

TEST(CheckedAllocDeath, FailureMessageAndStatus) {
  EXPECT_EXIT(
      {
        set_alloc_failure_program_name("ek");
        report_alloc_failure(1024);
      },
      testing::ExitedWithCode(1), "^\nek: out of memory allocating 1024 bytes\n$");
  EXPECT_EXIT(
      {
        set_alloc_failure_program_name("");
        report_alloc_failure(7);
      },
      testing::ExitedWithCode(1), "^\nout of memory allocating 7 bytes\n$");
}

// operator new does not tell its handler the size it could not get: the
// message gives none rather than a wrong one.
TEST(CheckedAllocDeath, TheNewHandlerReportsNoSize) {
  EXPECT_EXIT(
      {
        set_alloc_failure_program_name("ek");
        install_alloc_new_handler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(1), "^\nek: out of memory\n$");
}

TEST(CheckedAllocDeath, HugeRequestReportsItsSize) {
  // A request the C library refuses ends the program with the size asked.
  EXPECT_EXIT(
      {
        set_alloc_failure_program_name("ek");
        volatile size_t huge = SIZE_MAX / 2;
        void* p = checked_malloc(huge);
        printf("%p", p);
      },
      testing::ExitedWithCode(1), "out of memory allocating [0-9]+ bytes");
}

namespace {
std::string cleanup_order;
void note_cleanup(int i) {
  char buf[8];
  snprintf(buf, sizeof buf, "%d,", i);
  cleanup_order += buf;
}
template <int I>
void cleanup_n() {
  note_cleanup(I);
}
template <int... I>
void register_all(std::integer_sequence<int, I...>) {
  (register_exit_cleanup(cleanup_n<I + 1>), ...);
}
void fatal_inside_cleanup() {
  cleanup_order += "F,";
  exit_with_cleanups(3);
}
void print_order_at_exit() { fprintf(stderr, "order=%s\n", cleanup_order.c_str()); }
}  // namespace

TEST(ExitCleanupsDeath, RunNewestFirstAcrossBlocks) {
  EXPECT_EXIT(
      {
        atexit(print_order_at_exit);
        register_all(std::make_integer_sequence<int, 33>{});
        exit_with_cleanups(2);
      },
      testing::ExitedWithCode(2),
      "order=33,32,31,30,29,28,27,26,25,24,23,22,21,20,19,18,17,16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1,\n");
}

TEST(ExitCleanupsDeath, FatalInsideCleanupRunsTheRestOnce) {
  // A cleanup that ends the program itself must not start the list again:
  // the cleanups still pending run once and the process ends.
  EXPECT_EXIT(
      {
        atexit(print_order_at_exit);
        register_exit_cleanup(cleanup_n<1>);
        register_exit_cleanup(fatal_inside_cleanup);
        register_exit_cleanup(cleanup_n<3>);
        exit_with_cleanups(1);
      },
      testing::ExitedWithCode(3), "order=3,F,1,\n");
}

TEST(ExitCleanupsDeath, InternalErrorRunsTheCleanups) {
  // Internal errors end with status 1 after the cleanups, so an output that
  // must not be kept can still be removed.
  EXPECT_EXIT(
      {
        atexit(print_order_at_exit);
        register_exit_cleanup(cleanup_n<1>);
        internal_error_exit();
      },
      testing::ExitedWithCode(1), "order=1,\n");
}

TEST(ExitCleanupsDeath, NoRegistrationExitsPlainly) {
  EXPECT_EXIT(exit_with_cleanups(4), testing::ExitedWithCode(4), "");
}

TEST(SmallUtilities, ErrnoText) {
  EXPECT_STREQ(errno_text(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(errno_text(-5), "undocumented error #-5");
  EXPECT_STREQ(errno_text(INT_MAX), "undocumented error #2147483647");
  EXPECT_STREQ(errno_text(INT_MIN), "undocumented error #-2147483648");
  // The error stays for a second message of the same failure.
  errno = EACCES;
  EXPECT_STREQ(errno_text(errno), strerror(EACCES));
  EXPECT_EQ(errno, EACCES);
  EXPECT_STREQ(errno_text(errno), strerror(EACCES));
}

TEST(SmallUtilities, CopyStringEnd) {
  char buf[16];
  char* end = copy_string_end(buf, "ab");
  EXPECT_EQ(end, buf + 2);
  end = copy_string_end(end, "");
  EXPECT_EQ(end, buf + 2);
  copy_string_end(end, "cd");
  EXPECT_STREQ(buf, "abcd");
}

namespace {
int probes;
int cmp_int(const void* k, const void* e, void* ctx) {
  ++probes;
  EXPECT_EQ(ctx, &probes);
  int a = *static_cast<const int*>(k), b = *static_cast<const int*>(e);
  return a < b ? -1 : a > b;
}
}  // namespace

TEST(SmallUtilities, BsearchWithContext) {
  const int v[4] = {1, 3, 5, 7};
  int key = 7;
  probes = 0;
  EXPECT_EQ(bsearch_with_context(&key, v, 4, sizeof(int), cmp_int, &probes), &v[3]);
  EXPECT_EQ(probes, 2);  // 5, then 7
  for (int k : {0, 2, 4, 6, 8}) EXPECT_EQ(bsearch_with_context(&k, v, 4, sizeof(int), cmp_int, &probes), nullptr);
  for (int k : {1, 3, 5, 7}) {
    const int* r = static_cast<const int*>(bsearch_with_context(&k, v, 4, sizeof(int), cmp_int, &probes));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, k);
  }
  EXPECT_EQ(bsearch_with_context(&key, v, 0, sizeof(int), cmp_int, &probes), nullptr);
}

TEST(SmallUtilities, CpuTimeAdvances) {
  int64_t t0 = cpu_time_usec();
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  EXPECT_GT(cpu_time_usec(), t0);
  EXPECT_GE(t0, 0);
}

// The huge-request test needs the sanitizer's allocator to hand back null, as
// the C library does, instead of stopping the program itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
