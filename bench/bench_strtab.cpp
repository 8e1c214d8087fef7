// Speed of the ELF string table's finalization and emission over a link's
// worth of symbol names, many of them tails of others, measured per string at
// growing sizes so that a quadratic merge shows as a rising time per string.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/elf/elf-strtab.h"

static std::vector<std::string> make_names(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  char buf[96];
  for (size_t i = 0; i < n; ++i) {
    // Every third name is a tail of an earlier one, as with versioned or
    // prefixed symbols.
    if (i % 3 == 2)
      names.emplace_back(names[i - 1].substr(3 + i % 5));
    else {
      snprintf(buf, sizeof buf, "_ZN4quib%zu6symbolE_section_%zu", i * 2654435761u % 1000003, i);
      names.emplace_back(buf);
    }
  }
  return names;
}

static void BM_strtab_finalize_emit(benchmark::State& state) {
  auto names = make_names(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    elf_strtab* t = elf_strtab_create();
    std::vector<int64_t> idx;
    idx.reserve(names.size());
    for (auto& n : names) idx.push_back(elf_strtab_add(t, n.c_str(), false));
    elf_strtab_finalize(t);
    for (int64_t i : idx) benchmark::DoNotOptimize(elf_strtab_offset(t, i));
    quib* f = _quib_new_object();
    quib_to_memory_writable(f);
    f->direction = QUIB_DIR_WRITE;
    benchmark::DoNotOptimize(elf_strtab_emit(f, t));
    quib_close_without_writing(f);
    elf_strtab_free(t);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_strtab_finalize_emit)->RangeMultiplier(8)->Range(512, 1 << 20);

BENCHMARK_MAIN();
