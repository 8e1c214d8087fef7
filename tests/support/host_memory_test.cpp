// Tests of the host's huge-page memory: aligned, zero-filled, writable over its
// whole length, and refused for sizes that are not whole huge pages; the heap's
// reservation under memory limits, and the room the limits leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>

#include "support/host.h"

namespace {

TEST(HostHugeMemory, AlignedZeroFilledAndWritable) {
  for (size_t pages : {1u, 3u}) {
    size_t bytes = pages * HOST_HUGE_PAGE;
    auto* p = static_cast<unsigned char*>(host_map_huge_memory(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HOST_HUGE_PAGE, 0u);
    for (size_t at = 0; at < bytes; at += 4096) EXPECT_EQ(p[at], 0) << at;
    EXPECT_EQ(p[bytes - 1], 0);
    memset(p, 0xA5, bytes);
    EXPECT_EQ(p[bytes - 1], 0xA5);
  }
}

TEST(HostHugeMemory, RefusesPartialPages) {
  EXPECT_EQ(host_map_huge_memory(0), nullptr);
  EXPECT_EQ(host_map_huge_memory(4096), nullptr);
  EXPECT_EQ(host_map_huge_memory(HOST_HUGE_PAGE + 1), nullptr);
}

constexpr uint64_t MB = 1000 * 1000;
constexpr size_t wanted = size_t{256} << 20;

// Without a limit the heap takes what it asks for.
TEST(HostHeapPlan, WithoutALimitTheWholeReservation) {
  host_heap_plan plan = host_plan_heap(wanted, UINT64_MAX);
  EXPECT_EQ(plan.reserve, wanted);
  EXPECT_EQ(plan.step, wanted / 4);
  plan = host_plan_heap(wanted, uint64_t{64} << 30);
  EXPECT_EQ(plan.reserve, wanted);
  EXPECT_EQ(plan.step, wanted / 4);
}

// Under limits from 40 MB to 400 MB, with 20 MB of the process in use: a link
// that needed all the room a 40 MB limit leaves still has it beside the
// reservation and one step of growth (the whole 256 MiB reservation with its
// 64 MiB steps would not leave it under 280 MB).
TEST(HostHeapPlan, UnderAnyLimitTheLinkOfTheSmallestStillFits) {
  const uint64_t in_use = 20 * MB;
  const uint64_t smallest_link = 40 * MB - in_use;
  for (uint64_t limit = 40 * MB; limit <= 400 * MB; limit += 10 * MB) {
    SCOPED_TRACE(limit / MB);
    const uint64_t room = limit - in_use;
    host_heap_plan plan = host_plan_heap(wanted, room);
    EXPECT_LE(plan.reserve, wanted);
    EXPECT_LE(plan.step, plan.reserve);
    EXPECT_LE(plan.reserve + plan.step + smallest_link, room);
  }
  // Less room than the least worth reserving for: the heap is left alone.
  host_heap_plan none = host_plan_heap(wanted, 30 * MB);
  EXPECT_EQ(none.reserve, 0u);
  EXPECT_EQ(none.step, 0u);
  EXPECT_EQ(host_plan_heap(wanted, 0).reserve, 0u);
}

// The room under each limit is the limit less what the process holds: a new
// mapping takes its size from it, a read-only one too under the address-space
// limit, though not under the data limit, which counts writable memory only.
// The limits are set far above what the process holds and put back after.
TEST(HostMemoryRoom, TheLimitLessWhatTheProcessHolds) {
  struct row {
    int resource;
    int protection;
    bool counted;  // whether the mapping takes from the room
  } rows[] = {
      {RLIMIT_AS, PROT_READ | PROT_WRITE, true},
      {RLIMIT_AS, PROT_READ, true},
      {RLIMIT_DATA, PROT_READ | PROT_WRITE, true},
      {RLIMIT_DATA, PROT_READ, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.resource == RLIMIT_AS ? "address space" : "data") +
                 (r.protection & PROT_WRITE ? ", writable" : ", read-only"));
    struct rlimit old;
    ASSERT_EQ(getrlimit(r.resource, &old), 0);
    if (old.rlim_cur != RLIM_INFINITY || old.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "a memory limit is set already";
    EXPECT_EQ(host_memory_room(), UINT64_MAX);
    const uint64_t limit = uint64_t{1} << 60;
    struct rlimit set = old;
    set.rlim_cur = limit;
    ASSERT_EQ(setrlimit(r.resource, &set), 0);
    uint64_t before = host_memory_room();
    const size_t bytes = size_t{64} << 20;
    void* m = mmap(nullptr, bytes, r.protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    uint64_t after = host_memory_room();
    if (m != MAP_FAILED) munmap(m, bytes);
    ASSERT_EQ(setrlimit(r.resource, &old), 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_LT(before, limit);
    EXPECT_GT(before, 0u);
    // The reading itself may allocate a little.
    const int64_t slack = int64_t{8} << 20;
    const auto shrunk = static_cast<int64_t>(before - after);
    EXPECT_GE(shrunk, r.counted ? static_cast<int64_t>(bytes) : -slack);
    EXPECT_LT(shrunk, (r.counted ? static_cast<int64_t>(bytes) : 0) + slack);
  }
}

}  // namespace
