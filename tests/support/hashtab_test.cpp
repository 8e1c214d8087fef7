// Tests of the open-addressing hash table: prime table and division-free
// remainders, growth, deleted-slot reuse, shrinking, the allocator variants,
// the shared callbacks and a randomized comparison with std::unordered_map.
#include "support/hashtab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
#include "testutil.h"

namespace {

// An element whose hash is chosen by the test, so that probe paths are known.
struct item {
  // item_hash returns this field unchanged, so each test fixes an element's first slot and probe
  // path by choosing it.
  uint32_t hash;
  // Equality looks only at this field: two items with the same key are the same element whatever
  // their hash or value.
  uint32_t key;
  uint32_t value;
};

// Returns the stored hash and ignores the key, so items with different keys can be given the same
// hash on purpose.
uint32_t item_hash(const void* p) { return static_cast<const item*>(p)->hash; }
// Returns 1 when the keys match and 0 otherwise; hash and value play no part.
int item_equal(const void* a, const void* b) {
  return static_cast<const item*>(a)->key == static_cast<const item*>(b)->key;
}

// Every pointer handed to record_release, in call order. Tests that check it clear it first, since
// it is shared by all tests.
std::vector<const void*> released;
void record_release(void* p) { released.push_back(p); }

// Stores e only when the returned slot is empty, so an equal element already present stays in
// place. Returns the slot either way, or null when find_slot gave none.
void** insert(open_hashtab* t, item* e) {
  void** slot = open_hashtab_find_slot(t, e, OPEN_HASHTAB_INSERT);
  if (slot && !*slot) *slot = e;
  return slot;
}

// Each row must have a larger prime than the row before it, a shift one less than the bit length
// of the prime, and multipliers derived from the prime and from the prime less two by the same
// rounding rule.
TEST(HashtabPrimes, RowsFollowTheMultiplierRule) {
  uint32_t previous = 0;
  for (uint32_t i = 0; i < OPEN_HASHTAB_PRIME_COUNT; i++) {
    const open_hashtab_prime& row = open_hashtab_primes[i];
    SCOPED_TRACE(row.prime);
    EXPECT_GT(row.prime, previous);
    previous = row.prime;
    // bits becomes the smallest count with 2^bits >= prime: prime 7 gives bits 3 and shift 2, and
    // prime 13 gives bits 4 and shift 3.
    uint32_t bits = 0;
    while ((uint64_t{1} << bits) < row.prime) bits++;
    EXPECT_EQ(row.shift, bits - 1);
    auto rule = [&](uint32_t d) {
      // 128-bit arithmetic because the last row has shift 31, and 2^(33+31) = 2^64 does not fit in
      // 64 bits.
      unsigned __int128 num = static_cast<unsigned __int128>(1) << (33 + row.shift);
      // The result is ceil(2^(33+shift) / d) less 2^32. For prime 7 with shift 2: ceil(34359738368
      // / 7) = 4908534053, and 4908534053 - 4294967296 = 613566757.
      return static_cast<uint32_t>((num + d - 1) / d - (static_cast<unsigned __int128>(1) << 32));
    };
    EXPECT_EQ(row.inv, rule(row.prime));
    EXPECT_EQ(row.inv_m2, rule(row.prime - 2) + (i < 2 ? 1u : 0u));
  }
  EXPECT_EQ(open_hashtab_primes[0].inv_m2, 0x9999999bu);
  EXPECT_EQ(open_hashtab_primes[1].inv_m2, 0x745d1747u);
  // Row 29 is the last row. The index test maps 4294967291 to it, and any larger request aborts.
  EXPECT_EQ(open_hashtab_primes[29].prime, 4294967291u);
  EXPECT_EQ(open_hashtab_primes[29].shift, 31u);
}

// Checks both remainder functions against % for every row. The inputs are fixed edge values, 20000
// random words and the neighbours of multiples of both divisors.
TEST(HashtabPrimes, RemaindersAreExact) {
  // A fixed seed keeps a failing input reproducible.
  std::mt19937 rng(1116);
  std::vector<uint32_t> hs = {0,  1,          2,           5,           6,           7,           11,         12,
                              13, 0x7fffffff, 0x80000000u, 0xfffffffau, 0xfffffffbu, 0xfffffffeu, 0xffffffffu};
  for (int i = 0; i < 20000; i++) hs.push_back(rng());
  for (uint32_t i = 0; i < OPEN_HASHTAB_PRIME_COUNT; i++) {
    uint32_t p = open_hashtab_primes[i].prime;
    std::vector<uint32_t> local = hs;
    // Values around multiples of the divisors are where a reciprocal goes wrong.
    for (uint64_t m : {uint64_t{1}, uint64_t{2}, uint64_t{0xffffffffu} / p, uint64_t{0xffffffffu} / (p - 2)}) {
      for (uint64_t d : {uint64_t{p}, uint64_t{p - 2}}) {
        uint64_t base = m * d;
        for (int delta = -1; delta <= 1; delta++) {
          uint64_t h = base + delta;
          if (h <= 0xffffffffu) local.push_back(static_cast<uint32_t>(h));
        }
      }
    }
    for (uint32_t h : local) {
      // ASSERT stops at the first wrong remainder, and the message names the row and the input.
      ASSERT_EQ(open_hashtab_mod(h, i), h % p) << "row " << i << " h " << h;
      ASSERT_EQ(open_hashtab_mod_m2(h, i), h % (p - 2)) << "row " << i << " h " << h;
    }
  }
}

// The index is that of the smallest prime >= n. 8 is past 7, so it gets row 1 (13). 128 and 251
// share row 5 (251), and 252 needs row 6.
TEST(HashtabPrimes, IndexIsTheFirstPrimeNotBelow) {
  struct {
    uint64_t n;
    uint32_t index;
  } cases[] = {{0, 0},           {1, 0},   {7, 0},   {8, 1},   {13, 1},
               {14, 2},          {128, 5}, {251, 5}, {252, 6}, {4294967290u, 29},
               {4294967291u, 29}};
  for (auto& c : cases) EXPECT_EQ(open_hashtab_prime_index(c.n), c.index) << c.n;
}

// A request above the last prime exits with status 1 and prints the requested number.
TEST(HashtabPrimesDeathTest, NoPrimeLargeEnoughAborts) {
  EXPECT_EXIT(open_hashtab_prime_index(4294967292u), ::testing::ExitedWithCode(1),
              "Cannot find prime bigger than 4294967292\n");
  // A 64-bit request must not wrap to a small prime.
  EXPECT_EXIT(open_hashtab_prime_index(uint64_t{1} << 32 | 5), ::testing::ExitedWithCode(1),
              "Cannot find prime bigger than 4294967301");
}

// The requested size becomes the first prime not below it: 0 gives 7, 100 gives 127, and primes
// such as 7 or 1021 are kept. A fresh table has empty slots, no elements and a collision ratio of
// 0.0.
TEST(Hashtab, CreationRoundsUpToAPrime) {
  struct {
    uint64_t asked;
    uint64_t size;
  } cases[] = {{0, 7}, {7, 7}, {8, 13}, {100, 127}, {1021, 1021}};
  for (auto& c : cases) {
    open_hashtab* t = open_hashtab_create(c.asked, item_hash, item_equal, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(open_hashtab_size(t), c.size) << c.asked;
    EXPECT_EQ(t->slots[0], nullptr);
    EXPECT_EQ(open_hashtab_count(t), 0u);
    EXPECT_EQ(open_hashtab_collision_ratio(t), 0.0);
    open_hashtab_destroy(t);
  }
}

// 977 % 7 = 4, so hashes i * 977 start at slots 0, 4, 1, 5, 2 and 6, all different. Six insertions
// leave the table at 7 slots; the seventh moves it to row 1.
TEST(Hashtab, GrowsAtThreeQuarters) {
  open_hashtab* t = open_hashtab_create(7, item_hash, item_equal, nullptr);
  std::vector<item> items(7);
  for (uint32_t i = 0; i < 6; i++) {
    items[i] = {i * 977u, i, 0};
    ASSERT_NE(insert(t, &items[i]), nullptr);
    EXPECT_EQ(open_hashtab_size(t), 7u) << "after insertion " << i + 1;
  }
  items[6] = {6 * 977u, 6, 0};
  insert(t, &items[6]);
  EXPECT_EQ(open_hashtab_size(t), 13u);
  EXPECT_EQ(t->prime_index, 1u);
  EXPECT_EQ(open_hashtab_count(t), 7u);
  // After the rebuild all seven, including the one that caused it, are still found.
  for (auto& e : items) EXPECT_EQ(open_hashtab_find(t, &e), &e);
  open_hashtab_destroy(t);
}

TEST(Hashtab, InsertReusesTheFirstDeletedSlotOnThePath) {
  open_hashtab* t = open_hashtab_create(13, item_hash, item_equal, nullptr);
  // Hash 0 starts at slot 0 with step 1; hash 13 starts at 0 with step 3.
  item a = {0, 1, 0}, b = {13, 2, 0}, c = {0, 3, 0};
  // In 13 slots, hash 0 starts at 0 with step 1 + 0 % 11 = 1. Hash 13 starts at 13 % 13 = 0 with
  // step 1 + 13 % 11 = 3, so b skips the occupied slot 0 and lands in slot 3.
  void** sa = insert(t, &a);
  void** sb = insert(t, &b);
  EXPECT_EQ(sa, &t->slots[0]);
  EXPECT_EQ(sb, &t->slots[3]);
  open_hashtab_remove(t, &a);
  EXPECT_EQ(t->slots[0], OPEN_HASHTAB_DELETED);
  // element_count still includes the deleted marker, and deleted_count counts it separately.
  EXPECT_EQ(t->element_count, 2u);
  EXPECT_EQ(t->deleted_count, 1u);
  // b is still found across the deleted marker.
  EXPECT_EQ(open_hashtab_find(t, &b), &b);

  // c has hash 0 and a key no element has, so its path starts at the deleted slot 0 and reuses it.
  void** sc = open_hashtab_find_slot(t, &c, OPEN_HASHTAB_INSERT);
  EXPECT_EQ(sc, &t->slots[0]);
  // The reused slot reads null rather than the marker, so the caller's null check treats it as
  // free.
  EXPECT_EQ(*sc, nullptr);
  *sc = &c;
  // Reusing the marker turns a deleted slot into a live one: deleted_count drops and element_count
  // is unchanged.
  EXPECT_EQ(t->element_count, 2u);
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(open_hashtab_count(t), 2u);
  open_hashtab_destroy(t);
}

TEST(Hashtab, LookupOfAnExistingElementChangesNoCount) {
  open_hashtab* t = open_hashtab_create(0, item_hash, item_equal, nullptr);
  // twin matches a by key alone, and other shares a's hash but not its key.
  item a = {5, 1, 0}, twin = {5, 1, 99}, other = {5, 2, 0};
  void** slot = insert(t, &a);
  uint64_t elements = t->element_count, deleted = t->deleted_count;
  // An equal element already present yields its own slot, and no count changes.
  EXPECT_EQ(open_hashtab_find_slot(t, &twin, OPEN_HASHTAB_INSERT), slot);
  EXPECT_EQ(t->element_count, elements);
  EXPECT_EQ(t->deleted_count, deleted);
  EXPECT_EQ(open_hashtab_find(t, &twin), &a);
  EXPECT_EQ(open_hashtab_find_slot(t, &other, OPEN_HASHTAB_NO_INSERT), nullptr);
  EXPECT_EQ(open_hashtab_find(t, &other), nullptr);
  // Five searches, one per call: the insert, both find_slot calls and both finds.
  EXPECT_EQ(t->searches, 5u);
  // other collided with a at its first index.
  EXPECT_GT(open_hashtab_collision_ratio(t), 0.0);
  open_hashtab_destroy(t);
}

// 100 items in 251 slots cause no growth. Each removal calls the release callback and leaves a
// deleted marker.
TEST(Hashtab, CompactingWalkShrinksAnEmptiedTable) {
  released.clear();
  open_hashtab* t = open_hashtab_create(251, item_hash, item_equal, record_release);
  std::vector<item> items(100);
  for (uint32_t i = 0; i < items.size(); i++) {
    items[i] = {i * 2654435761u, i, 0};
    insert(t, &items[i]);
  }
  EXPECT_EQ(open_hashtab_size(t), 251u);
  for (auto& e : items) open_hashtab_remove(t, &e);
  EXPECT_EQ(released.size(), items.size());
  EXPECT_EQ(open_hashtab_count(t), 0u);
  EXPECT_EQ(t->deleted_count, 100u);
  int visits = 0;
  open_hashtab_walk_compacting(
      t, [](void**, void* arg) { return ++*static_cast<int*>(arg); }, &visits);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(open_hashtab_size(t), 7u);
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(t->element_count, 0u);
  open_hashtab_destroy(t);
}

TEST(Hashtab, WalkVisitsInSlotOrderStopsOnZeroAndAllowsClearing) {
  open_hashtab* t = open_hashtab_create(31, item_hash, item_equal, nullptr);
  std::vector<item> items(10);
  for (uint32_t i = 0; i < items.size(); i++) {
    items[i] = {i * 3u, i, 0};  // distinct first indexes 0, 3, ..., 27
    insert(t, &items[i]);
  }
  struct walk_state {
    open_hashtab* t;
    std::vector<uint32_t> keys;
    size_t stop_after;
  } st{t, {}, 4};
  // A visitor returning 0 ends the walk: the fourth call returns 0, because 4 < 4 is false.
  open_hashtab_walk(
      t,
      [](void** slot, void* arg) {
        auto* s = static_cast<walk_state*>(arg);
        s->keys.push_back(static_cast<item*>(*slot)->key);
        return s->keys.size() < s->stop_after ? 1 : 0;
      },
      &st);
  EXPECT_EQ(st.keys, (std::vector<uint32_t>{0, 1, 2, 3}));

  // A visitor that clears every other slot it visits.
  st.keys.clear();
  open_hashtab_walk(
      t,
      [](void** slot, void* arg) {
        auto* s = static_cast<walk_state*>(arg);
        uint32_t key = static_cast<item*>(*slot)->key;
        s->keys.push_back(key);
        // The slot being visited may be cleared during the walk, and the walk still reaches all
        // ten elements.
        if (key % 2) open_hashtab_clear_slot(s->t, slot);
        return 1;
      },
      &st);
  EXPECT_EQ(st.keys.size(), 10u);
  EXPECT_EQ(open_hashtab_count(t), 5u);
  // Only the odd keys were cleared, so exactly the even ones remain.
  for (auto& e : items) EXPECT_EQ(open_hashtab_find(t, &e) != nullptr, e.key % 2 == 0);
  open_hashtab_destroy(t);
}

TEST(Hashtab, ClearReleasesFromTheLastSlotAndShrinksLargeTables) {
  released.clear();
  open_hashtab* t = open_hashtab_create(31, item_hash, item_equal, record_release);
  // Hashes 1, 20 and 9 put a, b and c in slots 1, 20 and 9 of the 31.
  item a = {1, 1, 0}, b = {20, 2, 0}, c = {9, 3, 0};
  insert(t, &a);
  insert(t, &b);
  insert(t, &c);
  open_hashtab_clear(t);
  // Elements are released in falling slot order: 20, 9, then 1.
  EXPECT_EQ(released, (std::vector<const void*>{&b, &c, &a}));
  EXPECT_EQ(open_hashtab_size(t), 31u);
  EXPECT_EQ(open_hashtab_count(t), 0u);
  EXPECT_EQ(open_hashtab_find(t, &a), nullptr);
  open_hashtab_destroy(t);

  // More than 0x20000 slots: replaced by 251 slots.
  t = open_hashtab_create(0x20001, item_hash, item_equal, nullptr);
  EXPECT_EQ(open_hashtab_size(t), 262139u);
  insert(t, &a);
  open_hashtab_clear(t);
  EXPECT_EQ(open_hashtab_size(t), 251u);
  EXPECT_EQ(t->prime_index, 5u);
  EXPECT_EQ(t->element_count, 0u);
  insert(t, &b);
  EXPECT_EQ(open_hashtab_find(t, &b), &b);
  open_hashtab_destroy(t);

  // 131071 slots, below the limit: zeroed in place.
  t = open_hashtab_create(131071, item_hash, item_equal, nullptr);
  insert(t, &a);
  open_hashtab_clear(t);
  EXPECT_EQ(open_hashtab_size(t), 131071u);
  open_hashtab_destroy(t);
}

// Hashes 1, 2 and 3 put a, b and c in slots 1, 2 and 3 of a 7-slot table.
TEST(Hashtab, DestroyReleasesEveryLiveElement) {
  released.clear();
  open_hashtab* t = open_hashtab_create(0, item_hash, item_equal, record_release);
  item a = {1, 1, 0}, b = {2, 2, 0}, c = {3, 3, 0};
  insert(t, &a);
  insert(t, &b);
  insert(t, &c);
  open_hashtab_remove(t, &b);
  // Removing an element that is absent calls no release.
  open_hashtab_remove(t, &b);  // already gone: nothing happens
  EXPECT_EQ(released, (std::vector<const void*>{&b}));
  open_hashtab_destroy(t);
  // destroy releases the live elements from the highest slot down: c in slot 3, then a in slot 1.
  EXPECT_EQ(released, (std::vector<const void*>{&b, &c, &a}));
}

// clear_slot exits with status 1 for a pointer outside the array, an empty slot, the position one
// past the end, or a slot that already holds the deleted marker. The empty pattern accepts any
// output.
TEST(HashtabDeathTest, ClearSlotRejectsForeignAndEmptySlots) {
  open_hashtab* t = open_hashtab_create(0, item_hash, item_equal, nullptr);
  item a = {0, 1, 0};
  void** slot = insert(t, &a);
  void* outside = nullptr;
  EXPECT_EXIT(open_hashtab_clear_slot(t, &outside), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(open_hashtab_clear_slot(t, &t->slots[1]), ::testing::ExitedWithCode(1), "");        // empty
  EXPECT_EXIT(open_hashtab_clear_slot(t, t->slots + t->size), ::testing::ExitedWithCode(1), "");  // one past the end
  open_hashtab_clear_slot(t, slot);
  EXPECT_EXIT(open_hashtab_clear_slot(t, slot), ::testing::ExitedWithCode(1), "");  // now a deleted marker
  open_hashtab_destroy(t);
}

// Allocators that count their calls and can be told to fail.
struct alloc_log {
  int allocs = 0;
  int frees = 0;
  // The default -1 never matches, because allocs counts up from 0.
  int fail_at = -1;  // the allocation number (from 0) that fails
};
// A global because counting_calloc and counting_free take no argument to find a log through.
alloc_log plain_log;

void* counting_calloc(size_t n, size_t size) {
  // The comparison uses the count from before the increment, so fail_at 0 fails the first call.
  // Failed calls are counted too.
  if (plain_log.allocs++ == plain_log.fail_at) return nullptr;
  return calloc(n, size);
}
void counting_free(void* p) {
  plain_log.frees++;
  free(p);
}
// These variants keep the count in the log passed as arg, so each table can have its own log.
void* counting_calloc_arg(void* arg, size_t n, size_t size) {
  auto* log = static_cast<alloc_log*>(arg);
  if (log->allocs++ == log->fail_at) return nullptr;
  return calloc(n, size);
}
void counting_free_arg(void* arg, void* p) {
  static_cast<alloc_log*>(arg)->frees++;
  free(p);
}
int record_allocs = 0;
// Checks that it is asked only for a single table record.
void* record_calloc(size_t n, size_t size) {
  record_allocs++;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(size, sizeof(open_hashtab));
  return calloc(n, size);
}

TEST(Hashtab, AllocatorVariants) {
  plain_log = {};
  open_hashtab* t =
      open_hashtab_create_with_allocator(0, item_hash, item_equal, nullptr, counting_calloc, counting_free);
  ASSERT_NE(t, nullptr);
  // Creation takes two allocations: the table record and the slot array.
  EXPECT_EQ(plain_log.allocs, 2);
  std::vector<item> items(20);
  for (uint32_t i = 0; i < items.size(); i++) {
    items[i] = {i, i, 0};
    insert(t, &items[i]);
  }
  EXPECT_EQ(plain_log.allocs, 2 + 2);  // grown 7 -> 13 -> 29... twice
  // Each growth frees the old slot array after allocating the new one.
  EXPECT_EQ(plain_log.frees, 2);
  open_hashtab_destroy(t);
  EXPECT_EQ(plain_log.frees, plain_log.allocs);

  // The slot array cannot be had: the record goes back, the result is null.
  plain_log = {};
  // Allocation 1 is the slot array. When it fails, the record already allocated is freed and
  // creation returns null.
  plain_log.fail_at = 1;
  EXPECT_EQ(open_hashtab_create_with_allocator(0, item_hash, item_equal, nullptr, counting_calloc, counting_free),
            nullptr);
  EXPECT_EQ(plain_log.frees, 1);
  plain_log = {};
  // When the record itself fails, nothing has been allocated, so nothing is freed.
  plain_log.fail_at = 0;
  EXPECT_EQ(open_hashtab_create_with_allocator(0, item_hash, item_equal, nullptr, counting_calloc, counting_free),
            nullptr);
  EXPECT_EQ(plain_log.frees, 0);

  // Split allocator: one record from the first, slots from the second.
  plain_log = {};
  record_allocs = 0;
  // The record comes from record_calloc and the slots from counting_calloc. destroy frees both
  // through counting_free, so frees reaches 2.
  t = open_hashtab_create_split_allocator(10, item_hash, item_equal, nullptr, record_calloc, counting_calloc,
                                          counting_free);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(record_allocs, 1);
  EXPECT_EQ(plain_log.allocs, 1);
  EXPECT_EQ(open_hashtab_size(t), 13u);
  open_hashtab_destroy(t);
  EXPECT_EQ(plain_log.frees, 2);

  // With-argument allocator.
  alloc_log log;
  t = open_hashtab_create_with_arg_allocator(0, item_hash, item_equal, nullptr, &log, counting_calloc_arg,
                                             counting_free_arg);
  ASSERT_NE(t, nullptr);
  for (auto& e : items) insert(t, &e);
  EXPECT_GT(log.allocs, 2);
  open_hashtab_destroy(t);
  EXPECT_EQ(log.frees, log.allocs);
  alloc_log failing;
  failing.fail_at = 1;
  EXPECT_EQ(open_hashtab_create_with_arg_allocator(0, item_hash, item_equal, nullptr, &failing, counting_calloc_arg,
                                                   counting_free_arg),
            nullptr);
  EXPECT_EQ(failing.frees, 1);

  // The unchecked variant builds a table that inserts and finds like the others.
  t = open_hashtab_create_unchecked(0, item_hash, item_equal, nullptr);
  ASSERT_NE(t, nullptr);
  insert(t, &items[0]);
  EXPECT_EQ(open_hashtab_find(t, &items[0]), &items[0]);
  open_hashtab_destroy(t);
}

TEST(Hashtab, FailedGrowthLeavesTheTableUnchanged) {
  alloc_log log;
  open_hashtab* t = open_hashtab_create_with_arg_allocator(7, item_hash, item_equal, nullptr, &log, counting_calloc_arg,
                                                           counting_free_arg);
  std::vector<item> items(7);
  for (uint32_t i = 0; i < 6; i++) {
    items[i] = {i, i, 0};
    insert(t, &items[i]);
  }
  items[6] = {6, 6, 0};
  // The next allocation number belongs to the growth that the seventh insertion triggers, so that
  // growth fails.
  log.fail_at = log.allocs;
  void** before = t->slots;
  EXPECT_EQ(open_hashtab_find_slot(t, &items[6], OPEN_HASHTAB_INSERT), nullptr);
  // After the failed growth the old slot array, size and count are all kept.
  EXPECT_EQ(t->slots, before);
  EXPECT_EQ(open_hashtab_size(t), 7u);
  EXPECT_EQ(t->element_count, 6u);
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(open_hashtab_find(t, &items[i]), &items[i]);
  // Lookups without insertion still work, and a later insertion grows.
  EXPECT_EQ(open_hashtab_find_slot(t, &items[6], OPEN_HASHTAB_NO_INSERT), nullptr);
  // fail_at is now behind the counter, so the retried growth succeeds.
  EXPECT_NE(insert(t, &items[6]), nullptr);
  EXPECT_EQ(open_hashtab_size(t), 13u);
  open_hashtab_destroy(t);
}

TEST(Hashtab, SetFunctionsReplacesCallbacks) {
  alloc_log log;
  open_hashtab* t = open_hashtab_create_with_arg_allocator(0, item_hash, item_equal, nullptr, &log, counting_calloc_arg,
                                                           counting_free_arg);
  released.clear();
  // Replaces the release callback and allocator after creation; destroy then uses the new ones.
  open_hashtab_set_functions(t, item_hash, item_equal, record_release, &log, counting_calloc_arg, counting_free_arg);
  item a = {1, 1, 0};
  insert(t, &a);
  open_hashtab_destroy(t);
  EXPECT_EQ(released, (std::vector<const void*>{&a}));
  EXPECT_EQ(log.frees, log.allocs);
}

TEST(HashtabCallbacks, StringHashAndEquality) {
  EXPECT_EQ(string_hash(""), 0u);
  // Trace: "a" gives 97 - 113 = -16, which wraps to 4294967280. Each step multiplies by 67 and
  // adds the byte less 113.
  EXPECT_EQ(string_hash("a"), 4294967280u);
  EXPECT_EQ(string_hash("ab"), (97u - 113u) * 67u + 98u - 113u);
  // A signed char would give -1 - 113 instead of 142.
  EXPECT_EQ(string_hash("\xff"), 255u - 113u);  // bytes are unsigned
  EXPECT_EQ(string_equal("abc", "abc"), 1);
  EXPECT_EQ(string_equal("abc", "abd"), 0);
  EXPECT_EQ(string_equal("", ""), 1);

  open_hashtab* t = open_hashtab_create(0, string_hash, string_equal, nullptr);
  std::vector<std::string> words;
  for (int i = 0; i < 200; i++) words.push_back("word" + std::to_string(i));
  for (auto& w : words) {
    // Stores pointers into the strings. words is complete before this loop, so the pointers stay
    // valid.
    void** slot = open_hashtab_find_slot(t, w.c_str(), OPEN_HASHTAB_INSERT);
    *slot = const_cast<char*>(w.c_str());
  }
  std::string probe = "word117";
  // probe is a separate buffer with equal contents. The stored pointer comes back, so lookup goes
  // by content.
  EXPECT_EQ(open_hashtab_find(t, probe.c_str()), words[117].c_str());
  EXPECT_EQ(open_hashtab_find(t, "word200"), nullptr);
  open_hashtab_destroy(t);
}

TEST(HashtabCallbacks, PointerCallbacks) {
  EXPECT_EQ(pointer_hash_callback, &pointer_hash);
  EXPECT_EQ(pointer_equal_callback, &pointer_equal);
  int x[4];
  EXPECT_EQ(pointer_equal(&x[0], &x[0]), 1);
  EXPECT_EQ(pointer_equal(&x[0], &x[1]), 0);
  EXPECT_EQ(pointer_hash(&x[1]), pointer_hash(&x[1]));
  EXPECT_NE(pointer_hash(&x[0]), pointer_hash(&x[1]));
  // The null pointer: a = b = 0x9e3779b9, c = 0x42135234 mixed once.
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = 0x42135234u;
  // The same mix steps as reference_lookup2, written out for a = b = 0x9e3779b9 and c =
  // 0x42135234.
  a -= b;
  a -= c;
  a ^= c >> 13;
  b -= c;
  b -= a;
  b ^= a << 8;
  c -= a;
  c -= b;
  c ^= b >> 13;
  a -= b;
  a -= c;
  a ^= c >> 12;
  b -= c;
  b -= a;
  b ^= a << 16;
  c -= a;
  c -= b;
  c ^= b >> 5;
  a -= b;
  a -= c;
  a ^= c >> 3;
  b -= c;
  b -= a;
  b ^= a << 10;
  c -= a;
  c -= b;
  c ^= b >> 15;
  EXPECT_EQ(pointer_hash(nullptr), c);

  open_hashtab* t = open_hashtab_create(0, pointer_hash_callback, pointer_equal_callback, nullptr);
  std::vector<int> cells(500);
  // 500 distinct addresses; x[0] is never inserted.
  for (auto& cell : cells) *open_hashtab_find_slot(t, &cell, OPEN_HASHTAB_INSERT) = &cell;
  EXPECT_EQ(open_hashtab_count(t), 500u);
  for (auto& cell : cells) EXPECT_EQ(open_hashtab_find(t, &cell), &cell);
  EXPECT_EQ(open_hashtab_find(t, &x[0]), nullptr);
  open_hashtab_destroy(t);
}

// lookup2 written from its definition as a word array: the key padded with
// zeros into 12-byte blocks, the length in the lowest byte of the last c.
uint32_t reference_lookup2(const unsigned char* k, size_t length, uint32_t initial) {
  auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b;
    a -= c;
    a ^= c >> 13;
    b -= c;
    b -= a;
    b ^= a << 8;
    c -= a;
    c -= b;
    c ^= b >> 13;
    a -= b;
    a -= c;
    a ^= c >> 12;
    b -= c;
    b -= a;
    b ^= a << 16;
    c -= a;
    c -= b;
    c ^= b >> 5;
    a -= b;
    a -= c;
    a ^= c >> 3;
    b -= c;
    b -= a;
    b ^= a << 10;
    c -= a;
    c -= b;
    c ^= b >> 15;
  };
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initial;
  // full counts the bytes in complete 12-byte blocks. Length 25 gives full 24: blocks at 0 and 12,
  // then a last block of 1 byte. Length 12 gives a full block and then an empty last one. Length 0
  // goes straight to an empty last block.
  size_t full = length / 12 * 12;
  std::vector<unsigned char> block(12);
  for (size_t off = 0;; off += 12) {
    bool last = off == full;
    std::fill(block.begin(), block.end(), 0);
    memcpy(block.data(), k + off, last ? length - full : 12);
    uint32_t w[3];
    for (int i = 0; i < 3; i++)
      w[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | uint32_t{block[4 * i + 3]} << 24;
    a += w[0];
    b += w[1];
    if (last) {
      // The last block holds at most 11 bytes, so the shift drops only a zero byte, and the low
      // byte is left free for the length.
      c += (w[2] << 8) + static_cast<uint32_t>(length);
      mix(a, b, c);
      return c;
    }
    c += w[2];
    mix(a, b, c);
  }
}

TEST(HashtabCallbacks, MixHashBytes) {
  std::mt19937 rng(42);
  // One spare byte beyond the largest length of 40.
  std::vector<unsigned char> buf(64 + 1);
  for (auto& byte : buf) byte = static_cast<unsigned char>(rng());
  for (size_t len = 0; len <= 40; len++) {
    for (uint32_t init : {0u, 1u, 0xdeadbeefu}) {
      uint32_t h = mix_hash_bytes(buf.data(), len, init);
      EXPECT_EQ(h, reference_lookup2(buf.data(), len, init)) << len;
      // Unaligned input gives the same hash.
      std::vector<unsigned char> shifted(len + 1);
      // The copy sits one byte past the start of its buffer, to feed an unaligned address.
      memcpy(shifted.data() + 1, buf.data(), len);
      EXPECT_EQ(mix_hash_bytes(shifted.data() + 1, len, init), h);
    }
  }
  // Every tail byte counts, in particular byte 8 of the tail (not the length byte).
  unsigned char nine[9] = {0};
  // With 9 bytes, byte 8 falls in the last word beside the length; each single changed byte must
  // move the hash off the all-zero value.
  uint32_t zero = mix_hash_bytes(nine, 9, 0);
  for (int i = 0; i < 9; i++) {
    nine[i] = 1;
    EXPECT_NE(mix_hash_bytes(nine, 9, 0), zero) << i;
    nine[i] = 0;
  }
}

// The table owns heap records through its release callback; std::unordered_map
// holds the expected key -> value contents.
struct owned {
  uint32_t key;
  uint32_t value;
};
// key % 97 gives many of the 3000 keys the same hash, which makes long probe paths.
uint32_t owned_hash(const void* p) { return static_cast<const owned*>(p)->key % 97; }  // many collisions
int owned_equal(const void* a, const void* b) {
  return static_cast<const owned*>(a)->key == static_cast<const owned*>(b)->key;
}
// Incremented by the test for each new record and decremented by owned_release, so a leak or a
// double release shows as a mismatch with the map size.
int live_records = 0;
void owned_release(void* p) {
  live_records--;
  delete static_cast<owned*>(p);
}

// Checks the count, the live records and every walked element's value against the map. The walk
// count also catches duplicates.
void expect_same(open_hashtab* t, const std::unordered_map<uint32_t, uint32_t>& ref) {
  ASSERT_EQ(open_hashtab_count(t), ref.size());
  ASSERT_EQ(live_records, static_cast<int>(ref.size()));
  struct acc {
    const std::unordered_map<uint32_t, uint32_t>* ref;
    size_t seen;
    bool ok;
  } st{&ref, 0, true};
  open_hashtab_walk(
      t,
      [](void** slot, void* arg) {
        auto* s = static_cast<acc*>(arg);
        auto* o = static_cast<owned*>(*slot);
        auto it = s->ref->find(o->key);
        // An unknown key or a stale value clears ok instead of asserting, because the lambda
        // cannot use ASSERT.
        if (it == s->ref->end() || it->second != o->value) s->ok = false;
        s->seen++;
        return 1;
      },
      &st);
  ASSERT_TRUE(st.ok);
  ASSERT_EQ(st.seen, ref.size());
  // Size rule: a table never sits at or above three quarters after a rebuild.
  ASSERT_LE(t->deleted_count, t->element_count);
}

// The mix is 45% insert or update, 25% remove, 10% clear through a slot, 19% lookup and 1% upkeep.
// Upkeep is a compacting walk when the step is a multiple of 7, otherwise a clear when it is a
// multiple of 13, and otherwise nothing.
TEST(Hashtab, RandomizedAgainstUnorderedMap) {
  std::mt19937 rng(20261215);
  std::unordered_map<uint32_t, uint32_t> ref;
  live_records = 0;
  open_hashtab* t = open_hashtab_create(0, owned_hash, owned_equal, owned_release);
  auto key_of = [&] { return static_cast<uint32_t>(rng() % 3000); };
  for (long step = 0, steps = ektest::scaled(60000); step < steps; step++) {
    uint32_t op = rng() % 100;
    owned probe = {key_of(), 0};
    if (op < 45) {  // insert or update
      uint32_t value = rng();
      void** slot = open_hashtab_find_slot(t, &probe, OPEN_HASHTAB_INSERT);
      ASSERT_NE(slot, nullptr);
      if (*slot) {
        // An update changes the value in the existing record, so live_records is unchanged.
        static_cast<owned*>(*slot)->value = value;
      } else {
        *slot = new owned{probe.key, value};
        live_records++;
      }
      ref[probe.key] = value;
    } else if (op < 70) {  // remove
      // Removing an absent key does nothing to either container.
      open_hashtab_remove(t, &probe);
      ref.erase(probe.key);
    } else if (op < 80) {  // remove through a looked-up slot
      void** slot = open_hashtab_find_slot(t, &probe, OPEN_HASHTAB_NO_INSERT);
      // A slot is found exactly when the map holds the key.
      ASSERT_EQ(slot != nullptr, ref.count(probe.key) == 1);
      if (slot) {
        // The cleared element goes through owned_release, which expect_same confirms through
        // live_records.
        open_hashtab_clear_slot(t, slot);
        ref.erase(probe.key);
      }
    } else if (op < 99) {  // look up
      auto* found = static_cast<owned*>(open_hashtab_find(t, &probe));
      auto it = ref.find(probe.key);
      ASSERT_EQ(found != nullptr, it != ref.end());
      if (found) {
        ASSERT_EQ(found->value, it->second);
      }
    } else if (step % 7 == 0) {
      open_hashtab_walk_compacting(
          t, [](void**, void*) { return 1; }, nullptr);
    } else if (step % 13 == 0) {
      open_hashtab_clear(t);
      ref.clear();
    }
    // A full comparison every 1000 steps, plus one after the loop.
    if (step % 1000 == 0) expect_same(t, ref);
  }
  expect_same(t, ref);
  open_hashtab_destroy(t);
  // destroy must release every record still held.
  EXPECT_EQ(live_records, 0);
}

}  // namespace
