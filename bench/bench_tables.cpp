// Speed of the tables every link leans on: the open-addressing hash table and
// the object pool, measured per element at growing sizes so that anything
// worse than linear shows as a rising time per element.
#include <benchmark/benchmark.h>

#include "support/hashtab.h"
#include "support/pool.h"

#include <cstdio>
#include <string>
#include <vector>

static std::vector<std::string> make_names(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "_ZN4quib6symbolE%zu_section_%zu", i * 2654435761u % 1000003, i);
    names.emplace_back(buf);
  }
  return names;
}

static uint32_t name_hash(const void* p) { return string_hash(p); }
static int name_equal(const void* a, const void* b) { return string_equal(a, b); }

static void BM_hashtab_insert_find(benchmark::State& state) {
  auto names = make_names(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    open_hashtab* t = open_hashtab_create(0, name_hash, name_equal, nullptr);
    for (auto& n : names) {
      void** slot = open_hashtab_find_slot(t, n.c_str(), OPEN_HASHTAB_INSERT);
      if (!*slot) *slot = const_cast<char*>(n.c_str());
    }
    for (auto& n : names) benchmark::DoNotOptimize(open_hashtab_find(t, n.c_str()));
    open_hashtab_destroy(t);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_hashtab_insert_find)->RangeMultiplier(8)->Range(512, 1 << 21);

static void BM_pool_alloc(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    object_pool* pool = object_pool_create();
    for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(object_pool_alloc(pool, 24 + (i & 63)));
    object_pool_free_all(pool);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_pool_alloc)->RangeMultiplier(8)->Range(512, 1 << 21);

BENCHMARK_MAIN();
