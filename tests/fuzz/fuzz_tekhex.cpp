// Fuzzes the Tektronix hex reader: arbitrary bytes in a memory file
// recognised as tekhex, the loadable sections read and the symbols listed; a
// file that reads is written back with its sections, contents and symbols,
// and what the writer made must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// Sections are sparse; bigger ones are left unread to keep the fuzzer's memory small.
constexpr uint64_t read_limit = 1 << 20;

bool readable(const quib_section* s) {
  return (s->flags & QUIB_SEC_HAS_CONTENTS) && (s->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD)) && s->size <= read_limit;
}

std::vector<std::vector<uint8_t>> read_all(quib* f) {
  std::vector<std::vector<uint8_t>> contents;
  for (quib_section* s = f->first_section; s; s = s->next) {
    std::vector<uint8_t> bytes(readable(s) ? s->size : 0);
    if (readable(s) && !quib_section_get_contents(f, s, bytes.data(), 0, bytes.size())) __builtin_trap();
    contents.push_back(std::move(bytes));
  }
  return contents;
}

void round_trip(quib* in) {
  std::vector<std::vector<uint8_t>> contents = read_all(in);
  std::vector<quib_symbol*> symbols = fuzztest::symbols_of(in);

  quib* out = fuzztest::memory_file("tekhex", "again.tek");
  if (!out) return;
  if (!quib_format_set(out, QUIB_FORMAT_OBJECT)) __builtin_trap();
  std::vector<quib_section*> made = fuzztest::sections_like(in, out);
  std::vector<quib_section*> from;
  for (quib_section* s = in->first_section; s; s = s->next) from.push_back(s);
  for (size_t i = 0; i < made.size(); i++)
    if (readable(from[i]) && !quib_section_set_contents(out, made[i], contents[i].data(), 0, contents[i].size()))
      __builtin_trap();
  // The output's symbols point at the output's sections.
  std::vector<quib_symbol> copies(symbols.size());
  std::vector<quib_symbol*> table;
  for (size_t i = 0; i < symbols.size(); i++) {
    copies[i] = *symbols[i];
    copies[i].owner = out;
    for (size_t j = 0; j < from.size(); j++)
      if (from[j] == symbols[i]->section) copies[i].section = made[j];
    table.push_back(&copies[i]);
  }
  table.push_back(nullptr);
  if (!quib_file_set_symbols(out, table.data(), static_cast<uint32_t>(symbols.size()))) __builtin_trap();
  if (!quib_memory_to_readable(out)) {
    // Common symbols have no form here; anything else the writer made must read.
    if (quib_error_code() != QUIB_ERR_WRONG_FORMAT) __builtin_trap();
    quib_close_without_writing(out);
    return;
  }
  if (out->target != &quib_tekhex_vec) __builtin_trap();
  read_all(out);
  fuzztest::symbols_of(out);
  quib_close_without_writing(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quib_library_init();
  fuzztest::quiet_session quiet;
  quib* f = quib_open_memory("fuzz.tek", "tekhex", data, size);
  if (f) {
    if (quib_format_check(f, QUIB_FORMAT_OBJECT) && f->target == &quib_tekhex_vec) round_trip(f);
  }
  if (f) quib_close_without_writing(f);
  return 0;
}
