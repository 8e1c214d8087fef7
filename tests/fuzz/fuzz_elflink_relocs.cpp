// Fuzzes the ELF linker's reading of input relocations: arbitrary bytes
// recognised as an elf32-sparc object, then every section's relocations read
// with and without keeping, a cookie over them asked about every offset, and
// sections compared by their symbols (which builds the sorted-symbol cache).
#include <cstddef>
#include <cstdint>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

void exercise(quib* f) {
  quib_link_context link = fuzztest::quiet_link();
  quib_section* previous = nullptr;
  for (quib_section* s = f->first_section; s; s = s->next) {
    elf_irela* plain = elf_link_read_relocs_plain(f, s, nullptr, nullptr, false);
    elf_link_free_relocs(s, plain);
    elf_reloc_cookie cookie{};
    if (elf_link_cookie_init(&cookie, &link, s)) {
      for (elf_irela* r = cookie.relocs; r && r < cookie.reloc_end; r++) {
        elf_reloc_cookie probe = cookie;
        probe.reloc = probe.relocs;
        elf_link_reloc_in_discarded(r->r_offset, &probe);
        elf_link_reloc_symbol_section(&cookie, r->r_info >> cookie.symbol_shift, true);
      }
      elf_link_cookie_free(&cookie, s);
    }
    if (previous) elf_link_sections_match_by_symbols(previous, s, &link);
    previous = s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session session;
  if (quib* f = fuzztest::open_elf_object(data, size)) {
    exercise(f);
    quib_close_without_writing(f);
  }
  return 0;
}
