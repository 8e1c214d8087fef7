// Speed of symbol resolution through the link hash table: a link's worth of
// inputs that reference and define global names, some weakly, some as commons,
// measured per symbol at growing sizes so that anything worse than hashed
// lookups and constant-time list appends shows as a rising time per symbol.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"

namespace {

void quiet_common(quib_link_context*, quib_link_sym*, quib*, uint32_t, uint64_t) {}
void quiet_multiple(quib_link_context*, quib_link_sym*, quib*, quib_section*, uint64_t) {}

std::vector<std::string> make_names(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  char buf[80];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "_ZN4quib%zu6symbolE_%zu", i * 2654435761u % 1000003, i);
    names.emplace_back(buf);
  }
  return names;
}

void BM_link_add_symbols(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto names = make_names(n);
  quib_link_client_ops ops{};
  ops.common_conflict = quiet_common;
  ops.multiple_definition = quiet_multiple;
  for (auto _ : state) {
    quib* out = _quib_new_object();
    quib* in = _quib_new_object();
    out->target = in->target = &quib_elf32_big_vec;
    in->format = QUIB_FORMAT_OBJECT;
    quib_section* text = quib_section_create_with_flags(in, ".text", QUIB_SEC_CODE);
    quib_link_context link{};
    link.client_ops = &ops;
    link.link_table = _quib_generic_link_table_create(out);
    for (size_t i = 0; i < n; ++i)
      _quib_generic_link_add_one_symbol(&link, in, names[i].c_str(), QUIB_SYM_GLOBAL, quib_und_section, 0, nullptr,
                                        false, false, nullptr);
    for (size_t i = 0; i < n; ++i) {
      uint32_t flags = i % 5 == 0 ? QUIB_SYM_WEAK : QUIB_SYM_GLOBAL;
      quib_section* section = i % 7 == 0 ? quib_com_section : text;
      _quib_generic_link_add_one_symbol(&link, in, names[i].c_str(), flags, section, i % 64, nullptr, false, false,
                                        nullptr);
    }
    quib_link_repair_undef_list(link.link_table);
    _quib_generic_link_table_free(out);
    _quib_object_free(in);
    _quib_object_free(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_link_add_symbols)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
