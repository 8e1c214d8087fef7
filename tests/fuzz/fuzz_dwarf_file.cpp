// Fuzzes source-location lookup over whole ELF objects, as a link asks it: the
// input is opened as a file, its symbols are read and the debug sections are
// read with their relocations applied before the DWARF readers see them.
// Every code section is asked about a few offsets; every answer must come back
// without reading outside the file, and closing releases the readers' state.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  fuzztest::quiet_session quiet;
  quib* f = quib_open_memory("fuzz.o", nullptr, data, size);
  if (!f) return 0;
  if (quib_format_check(f, QUIB_FORMAT_OBJECT) && _quib_generic_link_read_symbols(f)) {
    uint32_t asked = 0;
    for (quib_section* s = f->first_section; s && asked < 64; s = s->next) {
      if (!(s->flags & QUIB_SEC_CODE)) continue;
      for (uint64_t offset : {uint64_t{0}, s->size / 2, s->size ? s->size - 1 : 0}) {
        const char* file_name = nullptr;
        const char* name = nullptr;
        uint32_t line = 0, discriminator = 0;
        if (elf_nearest_line(f, f->symbols, s, offset, &file_name, &name, &line, &discriminator)) {
          if (file_name) (void)strlen(file_name);
          if (name) (void)strlen(name);
        }
        for (int depth = 0; depth < 1000 && elf_inliner_info(f, &file_name, &name, &line); depth++) {
          if (file_name) (void)strlen(file_name);
          if (name) (void)strlen(name);
        }
        asked++;
      }
    }
  }
  quib_close_without_writing(f);
  return 0;
}
