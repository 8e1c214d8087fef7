// Fuzzes the S-record reader: arbitrary bytes in a memory file recognised as
// srec or symbolsrec (by the first byte), every section read and the symbols
// listed; a file that reads is written back through the same vector and must
// read again with the same number of data bytes and the same symbols.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// Reads every section; the total of their sizes.
uint64_t read_all(quib* f, std::vector<std::vector<uint8_t>>* contents) {
  uint64_t total = 0;
  for (quib_section* s = f->first_section; s; s = s->next) {
    std::vector<uint8_t> bytes(s->size);
    if (!quib_section_get_contents(f, s, bytes.data(), 0, bytes.size())) __builtin_trap();
    total += s->size;
    if (contents) contents->push_back(std::move(bytes));
  }
  return total;
}

void round_trip(quib* in) {
  std::vector<std::vector<uint8_t>> contents;
  uint64_t total = read_all(in, &contents);
  std::vector<quib_symbol*> symbols = fuzztest::symbols_of(in);

  quib* out = fuzztest::memory_file(in->target->name, "again.srec");
  if (!out) return;
  if (!quib_format_set(out, QUIB_FORMAT_OBJECT)) __builtin_trap();
  std::vector<quib_section*> made = fuzztest::sections_like(in, out);
  for (size_t i = 0; i < made.size(); i++)
    if (!quib_section_set_contents(out, made[i], contents[i].data(), 0, contents[i].size())) __builtin_trap();
  symbols.push_back(nullptr);
  if (!quib_file_set_symbols(out, symbols.data(), static_cast<uint32_t>(symbols.size() - 1))) __builtin_trap();
  out->start_address = in->start_address;
  // Only symbolsrec writes symbols, and only when there are some; plain
  // S-records come back without them.
  bool with_symbols = in->target == &quib_symbolsrec_vec && symbols.size() > 1;
  const quib_target* expected = with_symbols ? in->target : &quib_srec_vec;
  if (!quib_memory_to_readable(out) || out->target != expected) __builtin_trap();
  if (read_all(out, nullptr) != total || out->start_address != in->start_address) __builtin_trap();
  std::vector<quib_symbol*> again = fuzztest::symbols_of(out);
  if (again.size() != (with_symbols ? symbols.size() - 1 : 0)) __builtin_trap();
  // A name that was all NUL bytes in the file is written empty and cannot come back the same.
  for (size_t i = 0; i < again.size(); i++)
    if (symbols[i]->name[0] && (strcmp(again[i]->name, symbols[i]->name) != 0 || again[i]->value != symbols[i]->value))
      __builtin_trap();
  quib_close_without_writing(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quib_library_init();
  fuzztest::quiet_session quiet;
  const char* target = size > 0 && data[0] == '$' ? "symbolsrec" : "srec";
  quib* f = quib_open_memory("fuzz.srec", target, data, size);
  if (f) {
    if (quib_format_check(f, QUIB_FORMAT_OBJECT) && f->target->flavour == QUIB_FLAVOUR_SREC) round_trip(f);
  }
  if (f) quib_close_without_writing(f);
  return 0;
}
