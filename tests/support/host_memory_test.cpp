// Tests of the host's huge-page memory: aligned, zero-filled, writable over its
// whole length, and refused for sizes that are not whole huge pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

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

}  // namespace
