// Tests of the object pool: rounding, small and large chunks, releasing back to
// an object in either kind of chunk, misuse, and a randomized run that checks
// surviving objects keep their contents and never overlap.
#include "support/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>
#include "testutil.h"

namespace {

// The chunk header as the pool lays it out: next older chunk, saved pointer.
struct chunk_header {
  chunk_header* next;
  char* saved;
};

int chunk_count(const object_pool* pool) {
  int n = 0;
  for (auto* c = reinterpret_cast<const chunk_header*>(pool->chunks); c; c = c->next) n++;
  return n;
}

char* as_char(void* p) { return static_cast<char*>(p); }

TEST(ObjectPool, FreshPoolAndRounding) {
  object_pool* pool = object_pool_create();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE);
  EXPECT_EQ(chunk_count(pool), 1);
  EXPECT_EQ(pool->current, reinterpret_cast<char*>(pool->chunks) + OBJECT_POOL_HEADER);

  struct {
    uint32_t size;
    uint32_t taken;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {17, 24}, {100, 104}};
  for (auto& c : cases) {
    char* a = as_char(object_pool_alloc(pool, c.size));
    char* b = as_char(object_pool_alloc(pool, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(b - a, static_cast<ptrdiff_t>(c.taken)) << c.size;
  }
  object_pool_free_all(pool);
}

TEST(ObjectPool, FirstChunkServes506EightByteObjects) {
  object_pool* pool = object_pool_create();
  char* first = as_char(object_pool_alloc(pool, 8));
  for (int i = 1; i < 506; i++) ASSERT_EQ(as_char(object_pool_alloc(pool, 8)), first + 8 * i);
  EXPECT_EQ(pool->bytes_left, 0u);
  EXPECT_EQ(chunk_count(pool), 1);
  char* next = as_char(object_pool_alloc(pool, 8));
  EXPECT_EQ(chunk_count(pool), 2);
  EXPECT_EQ(next, reinterpret_cast<char*>(pool->chunks) + OBJECT_POOL_HEADER);
  EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE - 8);
  object_pool_free_all(pool);
}

TEST(ObjectPool, LargeRequests) {
  for (uint32_t size = 505; size <= 511; size++) {
    SCOPED_TRACE(size);
    object_pool* pool = object_pool_create();
    // Enough room: served from the current chunk.
    char* a = as_char(object_pool_alloc(pool, size));
    EXPECT_EQ(a, reinterpret_cast<char*>(pool->chunks) + OBJECT_POOL_HEADER);
    EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE - 512);
    // Leave 504 bytes: the next one gets a chunk of its own.
    ASSERT_NE(object_pool_alloc(pool, pool->bytes_left - 504), nullptr);
    char* mark = pool->current;
    char* big = as_char(object_pool_alloc(pool, size));
    EXPECT_EQ(chunk_count(pool), 2);
    EXPECT_EQ(big, reinterpret_cast<char*>(pool->chunks) + OBJECT_POOL_HEADER);
    EXPECT_EQ(reinterpret_cast<chunk_header*>(pool->chunks)->saved, mark);
    memset(big, 0x5a, size);  // the chunk holds the whole object (ASan checks)
    // The current pointer is undisturbed: small objects continue where they were.
    EXPECT_EQ(pool->current, mark);
    EXPECT_EQ(pool->bytes_left, 504u);
    EXPECT_EQ(as_char(object_pool_alloc(pool, 16)), mark);
    object_pool_free_all(pool);
  }
}

TEST(ObjectPool, OversizedRequestsFail) {
  object_pool* pool = object_pool_create();
  for (uint32_t size : {0xffffffffu, 0xfffffff9u, 0xfffffff8u + 1}) {
    EXPECT_EQ(object_pool_alloc(pool, size), nullptr) << size;
  }
  EXPECT_EQ(chunk_count(pool), 1);
  EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE);
  object_pool_free_all(pool);
}

TEST(ObjectPool, ZeroedAllocation) {
  object_pool* pool = object_pool_create();
  char* dirty = as_char(object_pool_alloc(pool, 64));
  memset(dirty, 0xff, 64);
  object_pool_free_to(pool, dirty);
  char* clean = as_char(object_pool_zalloc(pool, 64));
  ASSERT_EQ(clean, dirty);
  for (int i = 0; i < 64; i++) EXPECT_EQ(clean[i], 0);
  object_pool_free_all(pool);
}

TEST(ObjectPool, ReleaseToTheFirstObjectLeavesOneChunk) {
  object_pool* pool = object_pool_create();
  char* first = as_char(object_pool_alloc(pool, 24));
  for (int i = 0; i < 2000; i++) object_pool_alloc(pool, (i * 37) % 700);
  EXPECT_GT(chunk_count(pool), 3);
  object_pool_free_to(pool, first);
  EXPECT_EQ(chunk_count(pool), 1);
  EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE);
  EXPECT_EQ(pool->current, first);
  EXPECT_EQ(as_char(object_pool_alloc(pool, 8)), first);
  object_pool_free_all(pool);
}

TEST(ObjectPool, ReleaseToALargeObjectResumesAtItsSavedPointer) {
  object_pool* pool = object_pool_create();
  object_pool_alloc(pool, 4000);
  char* mark = pool->current;
  uint32_t left = pool->bytes_left;
  char* big = as_char(object_pool_alloc(pool, 1000));
  EXPECT_EQ(chunk_count(pool), 2);
  for (int i = 0; i < 100; i++) object_pool_alloc(pool, 200);  // fills and opens small chunks
  object_pool_alloc(pool, 3000);
  EXPECT_GT(chunk_count(pool), 4);
  object_pool_free_to(pool, big);
  EXPECT_EQ(chunk_count(pool), 1);
  EXPECT_EQ(pool->current, mark);
  EXPECT_EQ(pool->bytes_left, left);
  EXPECT_EQ(as_char(object_pool_alloc(pool, 8)), mark);
  object_pool_free_all(pool);
}

TEST(ObjectPool, ReleaseIntoASmallChunkKeepsOlderLargeChunks) {
  object_pool* pool = object_pool_create();
  char* a = as_char(object_pool_alloc(pool, 100));
  char* before = as_char(object_pool_alloc(pool, 3900));     // 40 bytes left
  char* big_before = as_char(object_pool_alloc(pool, 600));  // made while `tail` was not yet allocated
  char* tail = as_char(object_pool_alloc(pool, 40));
  char* big_after = as_char(object_pool_alloc(pool, 600));  // made after `tail`
  object_pool_alloc(pool, 100);                             // a new small chunk
  object_pool_alloc(pool, 4000);                            // and a large one above it
  EXPECT_EQ(chunk_count(pool), 5);
  memset(big_before, 1, 600);

  object_pool_free_to(pool, tail);
  // big_before predates tail and stays; big_after and everything newer go.
  EXPECT_EQ(chunk_count(pool), 2);
  EXPECT_EQ(as_char(pool->chunks) + OBJECT_POOL_HEADER, big_before);
  for (int i = 0; i < 600; i++) ASSERT_EQ(big_before[i], 1);
  (void)big_after;
  EXPECT_EQ(pool->current, tail);
  EXPECT_EQ(pool->bytes_left, 40u);
  EXPECT_EQ(as_char(object_pool_alloc(pool, 8)), tail);

  object_pool_free_to(pool, before);
  EXPECT_EQ(chunk_count(pool), 1);
  EXPECT_EQ(pool->bytes_left, OBJECT_POOL_USABLE - 104);
  (void)a;
  object_pool_free_all(pool);
}

TEST(ObjectPoolDeathTest, ReleaseToAForeignPointerAborts) {
  object_pool* pool = object_pool_create();
  object_pool_alloc(pool, 16);
  int outside = 0;
  EXPECT_EXIT(object_pool_free_to(pool, &outside), ::testing::ExitedWithCode(1), "");
  object_pool* other = object_pool_create();
  void* theirs = object_pool_alloc(other, 16);
  EXPECT_EXIT(object_pool_free_to(pool, theirs), ::testing::ExitedWithCode(1), "");
  // Inside a large chunk but not its object's start.
  char* big = as_char(object_pool_alloc(pool, 8192));
  EXPECT_EXIT(object_pool_free_to(pool, big + 8), ::testing::ExitedWithCode(1), "");
  object_pool_free_all(other);
  object_pool_free_all(pool);
}

// Random allocations, each filled with a pattern of its own; random releases
// back to a live object.  After every step the survivors must keep their
// patterns and no two may overlap; ASan catches any survivor whose chunk went.
TEST(ObjectPool, RandomizedAgainstPlainAllocation) {
  struct live_object {
    char* p;
    uint32_t size;
    uint8_t pattern;
  };
  std::mt19937 rng(1117);
  object_pool* pool = object_pool_create();
  std::vector<live_object> live;         // in allocation order
  std::map<uintptr_t, uintptr_t> spans;  // start -> end of every live object

  auto check_all = [&] {
    for (auto& o : live) {
      for (uint32_t i = 0; i < o.size; i++) ASSERT_EQ(static_cast<uint8_t>(o.p[i]), uint8_t(o.pattern + i));
    }
    uintptr_t last_end = 0;
    for (auto& [start, end] : spans) {
      ASSERT_GE(start, last_end);
      last_end = end;
    }
  };

  for (long step = 0, steps = ektest::scaled(20000); step < steps; step++) {
    uint32_t op = rng() % 100;
    if (op < 85 || live.empty()) {
      uint32_t size;
      uint32_t kind = rng() % 20;
      if (kind == 0)
        size = 512 + rng() % 6000;  // large
      else if (kind == 1)
        size = 480 + rng() % 64;  // around the large threshold
      else
        size = rng() % 200;
      char* p = as_char(object_pool_alloc(pool, size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      uintptr_t start = reinterpret_cast<uintptr_t>(p);
      uintptr_t end = start + (size ? size : 1);
      // Overlap with the neighbours in address order.
      auto next = spans.lower_bound(start);
      if (next != spans.end()) {
        ASSERT_LE(end, next->first);
      }
      if (next != spans.begin()) {
        ASSERT_LE(std::prev(next)->second, start);
      }
      spans[start] = end;
      auto pattern = static_cast<uint8_t>(rng());
      for (uint32_t i = 0; i < size; i++) p[i] = static_cast<char>(pattern + i);
      live.push_back({p, size, pattern});
    } else {
      // Release back to a live object, more often a recent one.
      size_t n = live.size();
      size_t k = (rng() % 4 == 0) ? rng() % n : n - 1 - rng() % std::min<size_t>(n, 30);
      object_pool_free_to(pool, live[k].p);
      for (size_t i = k; i < n; i++) spans.erase(reinterpret_cast<uintptr_t>(live[i].p));
      live.resize(k);
    }
    if (step % 200 == 0) check_all();
  }
  check_all();
  object_pool_free_all(pool);
}

}  // namespace

// Many pools at once, some released whole or in part while others live on:
// a chunk a released pool gave back must never serve two live pools, and a
// pool made afterwards must get memory nobody else still uses.
TEST(ObjectPool, PoolsMadeAfterOthersAreReleasedShareNoChunk) {
  struct filled {
    object_pool* pool;
    std::vector<char*> objects;
    uint8_t tag;
  };
  constexpr uint32_t object_size = 40;
  auto fill = [](uint8_t tag, int count) {
    filled f{object_pool_create(), {}, tag};
    for (int i = 0; i < count; i++) {
      char* p = as_char(object_pool_alloc(f.pool, object_size));
      memset(p, tag, object_size);
      f.objects.push_back(p);
    }
    return f;
  };
  auto intact = [](const filled& f) {
    for (char* p : f.objects)
      for (uint32_t i = 0; i < object_size; i++)
        if (static_cast<uint8_t>(p[i]) != f.tag) return false;
    return true;
  };
  std::vector<filled> pools;
  for (int i = 0; i < 40; i++) pools.push_back(fill(static_cast<uint8_t>(i + 1), 300 + 20 * i));
  // Release every other pool whole, and cut the rest back to half their objects.
  std::vector<filled> kept;
  for (size_t i = 0; i < pools.size(); i++) {
    if (i % 2 == 0) {
      object_pool_free_all(pools[i].pool);
      continue;
    }
    size_t half = pools[i].objects.size() / 2;
    object_pool_free_to(pools[i].pool, pools[i].objects[half]);
    pools[i].objects.resize(half);
    kept.push_back(pools[i]);
  }
  for (int i = 0; i < 30; i++) kept.push_back(fill(static_cast<uint8_t>(100 + i), 500));
  // The survivors grow again after the newcomers took the freed chunks.
  for (filled& f : kept)
    for (int i = 0; i < 200; i++) {
      char* p = as_char(object_pool_alloc(f.pool, object_size));
      memset(p, f.tag, object_size);
      f.objects.push_back(p);
    }
  for (const filled& f : kept) EXPECT_TRUE(intact(f)) << "pool tagged " << int(f.tag);
  for (filled& f : kept) object_pool_free_all(f.pool);
}
