// Tests of the chunked object stack: defaults, growth into new chunks and the
// release of the chunk left behind, releases within and across chunks, the
// failure handler, and a randomized run that checks every surviving object.
#include "support/chunk-stack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>
#include "testutil.h"

namespace {

// Chunk allocation that records what is live and can be told to fail.
std::set<void*> live_chunks;
std::vector<size_t> chunk_sizes;
bool fail_next = false;

void* tracked_alloc(size_t size) {
  if (fail_next) return nullptr;
  void* p = malloc(size);
  live_chunks.insert(p);
  chunk_sizes.push_back(size);
  return p;
}
void tracked_free(void* p) {
  EXPECT_EQ(live_chunks.erase(p), 1u);
  free(p);
}

struct tracked_stack : ::testing::Test {
  chunk_stack s{};
  void SetUp() override {
    live_chunks.clear();
    chunk_sizes.clear();
    fail_next = false;
  }
  void TearDown() override {
    chunk_stack_free_to(&s, nullptr);
    EXPECT_TRUE(live_chunks.empty());
  }
  void init(uint64_t size = 0, uint64_t alignment = 0) {
    EXPECT_EQ(chunk_stack_init(&s, size, alignment, tracked_alloc, tracked_free), 1);
  }
  char* first_object_address() {
    auto p = reinterpret_cast<uintptr_t>(s.chunk) + sizeof(chunk_stack_chunk);
    return reinterpret_cast<char*>((p + s.alignment_mask) & ~uintptr_t(s.alignment_mask));
  }
};

TEST_F(tracked_stack, DefaultsAreA4064ByteChunkAnd16ByteAlignment) {
  init();
  EXPECT_EQ(s.chunk_size, 4064u);
  EXPECT_EQ(s.alignment_mask, 15u);
  EXPECT_EQ(chunk_stack_bytes_used(&s), 4064u);
  EXPECT_EQ(chunk_sizes, std::vector<size_t>{4064});
  EXPECT_EQ(s.chunk_limit, reinterpret_cast<char*>(s.chunk) + 4064);
  EXPECT_EQ(s.object_base, first_object_address());
  for (uint64_t n : {1u, 3u, 16u, 17u, 0u, 100u}) {
    char* p = static_cast<char*>(chunk_stack_alloc(&s, n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.object_base) % 16, 0u);
  }
}

TEST_F(tracked_stack, ChosenSizeAndAlignment) {
  init(1000, 8);
  EXPECT_EQ(chunk_stack_bytes_used(&s), 1000u);
  char* a = static_cast<char*>(chunk_stack_alloc(&s, 3));
  char* b = static_cast<char*>(chunk_stack_alloc(&s, 3));
  EXPECT_EQ(b - a, 8);
}

TEST_F(tracked_stack, AnObjectLargerThanTheChunkGetsAChunkOfItsNeed) {
  init();
  char* object = static_cast<char*>(chunk_stack_reserve(&s, 100));
  memset(object, 'x', 100);
  chunk_stack_reserve(&s, 5000);
  // 100 + 5000 + 15 alignment slack + 100 / 8 + 100.
  EXPECT_EQ(chunk_sizes.back(), 100u + 5000 + 15 + 12 + 100);
  // The old chunk held nothing but the object: released.
  EXPECT_EQ(live_chunks.size(), 1u);
  EXPECT_EQ(chunk_stack_bytes_used(&s), chunk_sizes.back());
  EXPECT_EQ(chunk_stack_object_size(&s), 5100u);
  char* moved = static_cast<char*>(chunk_stack_finish(&s));
  EXPECT_EQ(moved, first_object_address());
  for (int i = 0; i < 100; i++) ASSERT_EQ(moved[i], 'x');

  // A small need gets the chunk size.
  chunk_stack_reserve(&s, chunk_stack_room(&s));
  chunk_stack_finish(&s);
  chunk_stack_reserve(&s, 10);
  EXPECT_EQ(chunk_sizes.back(), 4064u);
}

TEST_F(tracked_stack, AnEmptyObjectKeepsTheOldChunk) {
  init();
  // Growing an object that alone fills the chunk moves it and frees the chunk.
  chunk_stack_reserve(&s, 4000);
  chunk_stack_reserve(&s, 100);
  EXPECT_EQ(live_chunks.size(), 1u);
  chunk_stack_finish(&s);

  // After an empty object was finished at a chunk's start, that chunk stays
  // when the next object moves out of it: the empty object's address must stay valid.
  chunk_stack_free_to(&s, nullptr);
  init();
  char* at = static_cast<char*>(chunk_stack_finish(&s));
  EXPECT_EQ(at, first_object_address());
  EXPECT_TRUE(s.flags & CHUNK_STACK_MAYBE_EMPTY);
  chunk_stack_reserve(&s, 5000);
  EXPECT_EQ(live_chunks.size(), 2u);
  EXPECT_FALSE(s.flags & CHUNK_STACK_MAYBE_EMPTY);
  EXPECT_TRUE(chunk_stack_contains(&s, at));
  chunk_stack_finish(&s);

  // A release across chunks may leave an empty object behind too.
  void* first = chunk_stack_alloc(&s, 8);
  chunk_stack_alloc(&s, 8000);
  chunk_stack_free(&s, first);
  EXPECT_TRUE(s.flags & CHUNK_STACK_MAYBE_EMPTY);

  // An object that did not begin at the chunk's start leaves the chunk alone.
  size_t before = live_chunks.size();
  chunk_stack_reserve(&s, 10);
  chunk_stack_reserve(&s, 5000);
  EXPECT_EQ(live_chunks.size(), before + 1);
}

TEST_F(tracked_stack, ReleaseToTheFirstObjectLeavesOneChunk) {
  init(1000);
  void* first = chunk_stack_alloc(&s, 40);
  for (int i = 0; i < 200; i++) chunk_stack_alloc(&s, 50 + i);
  EXPECT_GT(live_chunks.size(), 5u);
  chunk_stack_free(&s, first);
  EXPECT_EQ(live_chunks.size(), 1u);
  EXPECT_EQ(s.next_free, first);
  EXPECT_EQ(s.object_base, first);
  EXPECT_EQ(s.chunk_limit, s.chunk->limit);
  EXPECT_EQ(chunk_stack_bytes_used(&s), 1000u);
  EXPECT_EQ(chunk_stack_alloc(&s, 8), first);
}

TEST_F(tracked_stack, ReleaseWithinTheCurrentChunk) {
  init();
  chunk_stack_alloc(&s, 16);
  void* b = chunk_stack_alloc(&s, 16);
  chunk_stack_alloc(&s, 16);
  chunk_stack_free(&s, b);
  EXPECT_EQ(s.next_free, b);
  EXPECT_EQ(chunk_stack_alloc(&s, 32), b);
  EXPECT_EQ(live_chunks.size(), 1u);
}

TEST_F(tracked_stack, ContainsAndBytesUsed) {
  init(200);
  char* a = static_cast<char*>(chunk_stack_alloc(&s, 100));
  char* b = static_cast<char*>(chunk_stack_alloc(&s, 300));
  EXPECT_TRUE(chunk_stack_contains(&s, a));
  EXPECT_TRUE(chunk_stack_contains(&s, b + 299));
  EXPECT_FALSE(chunk_stack_contains(&s, s.chunk));  // a chunk's start is not inside it
  EXPECT_TRUE(chunk_stack_contains(&s, s.chunk->limit));
  int outside;
  EXPECT_FALSE(chunk_stack_contains(&s, &outside));
  uint64_t sum = 0;
  for (size_t n : chunk_sizes) sum += n;
  EXPECT_EQ(chunk_stack_bytes_used(&s), sum);
}

TEST_F(tracked_stack, ReleaseToNullFreesEverythingAndTheStackStaysUsable) {
  init(300);
  for (int i = 0; i < 50; i++) chunk_stack_alloc(&s, 40);
  chunk_stack_free_to(&s, nullptr);
  EXPECT_TRUE(live_chunks.empty());
  EXPECT_EQ(s.chunk, nullptr);
  EXPECT_EQ(chunk_stack_bytes_used(&s), 0u);
  EXPECT_EQ(chunk_stack_room(&s), 0u);
  // A later object starts a fresh chunk instead of using released memory.
  char* p = static_cast<char*>(chunk_stack_alloc(&s, 24));
  memset(p, 1, 24);
  EXPECT_EQ(live_chunks.size(), 1u);
  EXPECT_TRUE(chunk_stack_contains(&s, p));
}

TEST_F(tracked_stack, TinyChunkSizesStillHoldTheirObjects) {
  init(8, 64);
  EXPECT_LE(s.object_base, s.chunk_limit);
  for (int i = 0; i < 20; i++) {
    char* p = static_cast<char*>(chunk_stack_alloc(&s, i * 7));
    memset(p, i, i * 7);  // ASan checks the chunk holds the object
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  }
}

struct arg_log {
  int allocs = 0;
  int frees = 0;
};
void* arg_alloc(void* arg, size_t size) {
  static_cast<arg_log*>(arg)->allocs++;
  return malloc(size);
}
void arg_free(void* arg, void* p) {
  static_cast<arg_log*>(arg)->frees++;
  free(p);
}

TEST(ChunkStack, CallbacksWithArgument) {
  arg_log log;
  chunk_stack s{};
  EXPECT_EQ(chunk_stack_init_with_arg(&s, 0, 0, arg_alloc, arg_free, &log), 1);
  EXPECT_TRUE(s.flags & CHUNK_STACK_USES_ARG);
  for (int i = 0; i < 100; i++) chunk_stack_alloc(&s, 100);
  EXPECT_GT(log.allocs, 1);
  chunk_stack_free_to(&s, nullptr);
  EXPECT_EQ(log.frees, log.allocs);
}

TEST(ChunkStackDeathTest, ReleaseOutsideEveryChunkAborts) {
  chunk_stack s{};
  chunk_stack_init(&s, 0, 0, malloc, free);
  chunk_stack_alloc(&s, 10);
  int outside = 0;
  EXPECT_EXIT(chunk_stack_free(&s, &outside), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(chunk_stack_free_to(&s, &outside), ::testing::ExitedWithCode(1), "");
  chunk_stack_free_to(&s, nullptr);
}

void* failing_alloc(size_t) { return nullptr; }
void returning_handler() {}

TEST(ChunkStackDeathTest, AllocationFailureGoesToTheHandler) {
  chunk_stack s{};
  EXPECT_EXIT(chunk_stack_init(&s, 0, 0, failing_alloc, free), ::testing::ExitedWithCode(1), "^memory exhausted\n$");
  chunk_stack_init(&s, 0, 0, malloc, free);
  // The object size plus the request wraps.
  EXPECT_EXIT(chunk_stack_reserve(&s, UINT64_MAX), ::testing::ExitedWithCode(1), "memory exhausted");
  chunk_stack_reserve(&s, 10);
  EXPECT_EXIT(chunk_stack_reserve(&s, UINT64_MAX - 12), ::testing::ExitedWithCode(1), "memory exhausted");
  chunk_stack_free_to(&s, nullptr);
  // A handler that returns does not let the stack carry on without memory.
  EXPECT_EXIT(
      {
        chunk_stack_alloc_failed_handler = returning_handler;
        chunk_stack_init(&s, 0, 0, failing_alloc, free);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(chunk_stack_alloc_failed_handler, chunk_stack_out_of_memory);
}

// Objects are built in random pieces, each byte a function of the object's
// number; releases go back to a random earlier object through the inline path.
TEST_F(tracked_stack, RandomizedBuildAndRelease) {
  struct built {
    char* p;
    size_t size;
    uint8_t tag;
  };
  init(512, 8);
  std::mt19937 rng(1118);
  std::vector<built> objects;
  auto check = [&] {
    for (auto& o : objects) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(o.p) % 8, 0u);
      ASSERT_TRUE(chunk_stack_contains(&s, o.p));
      for (size_t i = 0; i < o.size; i++) ASSERT_EQ(static_cast<uint8_t>(o.p[i]), uint8_t(o.tag ^ i));
    }
  };
  for (long step = 0, steps = ektest::scaled(5000); step < steps; step++) {
    if (rng() % 5 == 0 && !objects.empty()) {
      size_t k = rng() % objects.size();
      chunk_stack_free(&s, objects[k].p);
      objects.resize(k);
      continue;
    }
    auto tag = static_cast<uint8_t>(rng());
    size_t total = 0;
    int pieces = rng() % 6;
    for (int j = 0; j < pieces; j++) {
      size_t n = rng() % (j == 0 && rng() % 10 == 0 ? 3000 : 120);
      char* at = static_cast<char*>(chunk_stack_reserve(&s, n));
      ASSERT_EQ(at, s.next_free - n);
      for (size_t i = 0; i < n; i++) at[i] = static_cast<char>(tag ^ (total + i));
      total += n;
    }
    char* p = static_cast<char*>(chunk_stack_finish(&s));
    objects.push_back({p, total, tag});
    if (step % 100 == 0) check();
  }
  check();
}

}  // namespace
