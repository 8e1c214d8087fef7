// Fuzzes the ELF linker's reading of input relocations: arbitrary bytes
// recognised as an elf32-sparc object, then every section's relocations read
// with and without keeping, a cookie over them asked about every offset, and
// sections compared by their symbols (which builds the sorted-symbol cache).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

void ignore_message(const char*, quib_msg_args) {}

const quib_link_client_ops& quiet_ops() {
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.error_message = ignore_message;
    o.info_message = ignore_message;
    o.map_message = ignore_message;
    return o;
  }();
  return ops;
}

void exercise(quib* f) {
  quib_link_context link{};
  link.client_ops = &quiet_ops();
  link.keep_memory = 1;
  link.max_cache_size = ~uint64_t{0};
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
  quib_set_report_program_name("fuzz");
  quib_replace_error_handler(_quib_discard_messages);
  quib* f = quib_open_memory("fuzz-input", "elf32-sparc", data, size);
  if (f) {
    f->direction = QUIB_DIR_READ;
    if (quib_format_check(f, QUIB_FORMAT_OBJECT) && f->target->flavour == QUIB_FLAVOUR_ELF) exercise(f);
    quib_close_without_writing(f);
  }
  quib_set_error(QUIB_ERR_NONE);
  quib_replace_error_handler(_quib_default_error_handler);
  return 0;
}
