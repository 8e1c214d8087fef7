// Fuzzes the ELF core reader: arbitrary bytes recognised as a core file by the
// SPARC and the generic little-endian ELF vectors (program headers, process
// notes of every owner, the build-id search inside mapped images), then the
// core questions and the contents of every pseudo section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_elf_input.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"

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
    quib* f = _quib_new_object();
    if (!f) break;
    if (quib_target_for_file(name, f) && quib_file_name_set(f, "fuzz-core") && quib_to_memory_writable(f) &&
        quib_io_write(data, size, f) == static_cast<int64_t>(size)) {
      f->direction = QUIB_DIR_READ;
      if (quib_format_check(f, QUIB_FORMAT_CORE) && f->target->flavour == QUIB_FLAVOUR_ELF) read_everything(f);
    }
    quib_close_without_writing(f);
  }
  return 0;
}
