// Fuzzes the DWARF readers through the ELF line-lookup slots: the input is a
// list of sections, each a 2-byte length and its bytes, given in turn the
// names of the DWARF 2-5 sections, ".debug" and ".line"; addresses to look up
// and a symbol come from the first bytes.  Every answer must come back
// without reading outside the sections, and every walk must end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

constexpr const char* section_names[] = {
    ".debug_info",     ".debug_abbrev",      ".debug_line",   ".debug_str", ".debug_line_str", ".debug_addr",
    ".debug_rnglists", ".debug_str_offsets", ".debug_ranges", ".debug",     ".line",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quib_target target = fuzztest::big_endian_target("fuzz-dwarf");
  if (size < 8 || size > 1 << 18) return 0;
  uint32_t probe = quib_get_be32(data);
  uint32_t step = quib_get_be32(data + 4) | 1;
  // Exact-size copies, so any read past a section's end is caught.
  std::vector<std::vector<uint8_t>> contents;
  size_t at = 8;
  for (size_t i = 0; i < sizeof section_names / sizeof *section_names && at + 2 <= size; i++) {
    size_t n = quib_get_be16(data + at);
    at += 2;
    if (n > size - at) n = size - at;
    contents.emplace_back(data + at, data + at + n);
    at += n;
  }

  fuzztest::quiet_session quiet;
  quib* f = fuzztest::bare_object(&target, QUIB_DIR_READ);
  if (!f) return 0;
  f->flags |= QUIB_F_HAS_RELOCS;
  f->format_data = quib_pool_zalloc(f, sizeof(elf_file_data));
  quib_section* text = quib_section_create_with_flags(f, ".text", QUIB_SEC_ALLOC | QUIB_SEC_CODE);
  bool ok = text && f->format_data;
  if (text) text->size = 0x10000;
  for (size_t i = 0; ok && i < contents.size(); i++) {
    quib_section* s = quib_section_create_with_flags(f, section_names[i],
                                                     QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_DEBUGGING);
    if (!s) break;
    s->contents = contents[i].data();
    s->size = contents[i].size();
  }
  if (ok) {
    quib_symbol function{f, "f", probe & 0xffff, QUIB_SYM_GLOBAL | QUIB_SYM_FUNCTION, text, {}};
    quib_symbol* symbols[] = {&function, nullptr};
    uint64_t offset = probe & 0xffff;
    for (int i = 0; i < 8; i++, offset = (offset + step) & 0xffff) {
      const char* file_name = nullptr;
      const char* name = nullptr;
      uint32_t line = 0, discriminator = 0;
      if (elf_nearest_line(f, i & 1 ? symbols : nullptr, text, offset, &file_name, &name, &line, &discriminator)) {
        if (file_name) (void)strlen(file_name);
        if (name) (void)strlen(name);
      }
      for (int depth = 0; depth < 1000 && elf_inliner_info(f, &file_name, &name, &line); depth++) {
        if (file_name) (void)strlen(file_name);
        if (name) (void)strlen(name);
      }
    }
    const char* file_name = nullptr;
    uint32_t line = 0;
    if (elf_line_of_symbol(f, symbols, &function, &file_name, &line) && file_name) (void)strlen(file_name);
  }
  elf_release_line_info(f);
  quib_close_without_writing(f);
  return 0;
}
