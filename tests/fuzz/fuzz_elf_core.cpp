// Fuzzes the ELF core reader: arbitrary bytes recognised as a core file by the
// SPARC and the generic little-endian ELF vectors (program headers, process
// notes of every owner, the build-id search inside mapped images), then the
// core questions and the contents of every pseudo section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

void read_everything(quib* f) {
  quib_core_failing_command(f);
  quib_core_failing_signal(f);
  quib_core_pid(f);
  for (quib_section* s = f->first_section; s; s = s->next) {
    uint8_t* contents = nullptr;
    if ((s->flags & QUIB_SEC_HAS_CONTENTS) && s->size <= (1u << 20) && quib_section_full_contents(f, s, &contents))
      free(contents);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  for (const char* name : {"elf32-sparc", "elf32-little"}) {
    quib* f = fuzztest::open_elf_file(data, size, name, QUIB_FORMAT_CORE, "fuzz-core");
    if (!f) continue;
    read_everything(f);
    quib_close_without_writing(f);
  }
  return 0;
}
