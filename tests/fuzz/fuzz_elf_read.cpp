// Fuzzes the whole ELF input path: arbitrary bytes recognised as an ELF32
// object (big- or little-endian, decompressing debugging sections), then every
// reading operation of the vector: symbols, dynamic symbols with their version
// strings, each section's relocations, dynamic relocations, section contents
// (carried into another file as a copying tool would), and the private headers
// (program headers, dynamic section, version definitions and references).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-compress.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// Reads a symbol table through its slots; empty when it cannot be read.
std::vector<quib_symbol*> read_table(quib* f, int64_t (*bound)(quib*), int64_t (*read)(quib*, quib_symbol**)) {
  int64_t bytes = bound(f);
  if (bytes < 8) return {};
  std::vector<quib_symbol*> symbols(static_cast<size_t>(bytes) / sizeof(quib_symbol*) + 1);
  int64_t n = read(f, symbols.data());
  if (n < 0) return {};
  if (static_cast<size_t>(n) >= symbols.size() || symbols[static_cast<size_t>(n)]) __builtin_trap();
  symbols.resize(static_cast<size_t>(n) + 1);
  return symbols;
}

void read_everything(quib* f, quib* out) {
  const quib_target* t = f->target;
  std::vector<quib_symbol*> symbols = read_table(f, t->symtab_upper_bound, t->read_symtab);
  std::vector<quib_symbol*> dynamic = read_table(f, t->dynamic_symtab_upper_bound, t->read_dynamic_symtab);
  for (quib_symbol* s : dynamic) {
    if (!s) break;
    bool hidden = false;
    t->symbol_version_string(f, s, true, &hidden);
  }
  for (quib_section* s = f->first_section; s; s = s->next) {
    int64_t bytes = t->relocs_upper_bound(f, s);
    if (bytes >= 8 && !symbols.empty()) {
      std::vector<quib_reloc*> relocs(static_cast<size_t>(bytes) / sizeof(quib_reloc*) + 1);
      t->read_relocs(f, s, relocs.data(), symbols.data());
    }
    t->is_group_section(f, s);
    t->group_name(f, s);
    const char* name = nullptr;
    uint64_t size = 0;
    uint8_t* contents = nullptr;
    if (s->size <= (1u << 20) && quib_compress_convert_setup(f, s, out, &name, &size) &&
        quib_section_full_contents(f, s, &contents)) {
      size = s->size;
      quib_compress_convert_contents(f, s, out, &contents, &size);
      free(contents);
    }
  }
  int64_t bytes = t->dynamic_relocs_upper_bound(f);
  if (bytes >= 8 && !dynamic.empty()) {
    std::vector<quib_reloc*> relocs(static_cast<size_t>(bytes) / sizeof(quib_reloc*) + 1);
    t->read_dynamic_relocs(f, relocs.data(), dynamic.data());
  }
  static FILE* sink = fopen("/dev/null", "w");
  if (sink) t->print_private_file_data(f, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  for (const char* name : {"elf32-sparc", "elf32-little"}) {
    quib* f = fuzztest::open_elf_file(data, size, name, QUIB_FORMAT_OBJECT, "fuzz-input", QUIB_F_DECOMPRESS);
    if (!f) continue;
    quib* out = fuzztest::memory_file("elf32-sparc", "fuzz-output");
    if (out && quib_format_set(out, QUIB_FORMAT_OBJECT)) read_everything(f, out);
    if (out) quib_close_without_writing(out);
    quib_close_without_writing(f);
  }
  return 0;
}
