// Speed of recognising an ELF core file of N loaded segments that all map
// the core's own first bytes, so that each one names the same ELF image for
// the build-id search: measured per program header at N, 2N and 4N, so that
// a search of the image for every segment shows as a time per header that
// doubles with N (and as an N^2 fit).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "tests/quib/core_bytes.h"

namespace {

std::string core_of_loads_at_zero(uint32_t count) {
  std::vector<coretest::segment> loads(count,
                                       coretest::segment{coretest::PT_LOAD, 0x10000, std::string(), 0x1000, 5, 0x1000});
  std::string bytes = coretest::elf_file(loads);
  // Every header maps the file from its start: the ELF header and the program headers.
  for (uint32_t k = 0; k < count; k++) {
    coretest::set32(bytes, 52 + 32 * size_t{k} + 4, 0);
    coretest::set32(bytes, 52 + 32 * size_t{k} + 8, 0x10000 + 0x1000 * k);
    coretest::set32(bytes, 52 + 32 * size_t{k} + 16, 52);
  }
  return bytes;
}

void BM_core_recognise_loads_at_one_image(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::string bytes = core_of_loads_at_zero(count);
  for (auto _ : state) {
    quib* file = quib_open_memory("core", "elf32-sparc", bytes.data(), bytes.size());
    if (!file || !quib_format_check(file, QUIB_FORMAT_CORE)) state.SkipWithError("the core was not recognised");
    if (file) quib_close_without_writing(file);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_core_recognise_loads_at_one_image)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
