// Fuzzes shared objects as link inputs: arbitrary bytes recognised as an
// elf32-sparc shared object are added to an ELF link table as an as-needed
// library (its .dynamic section, dynamic symbols and versions read, then the
// table rolled back) and as a library loaded for another one, and its own
// DT_NEEDED list is read as the needed-library search reads a candidate's.
#include <cstddef>
#include <cstdint>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

// Adds the library to a fresh link table with the given class.
void add_as(const uint8_t* data, size_t size, uint32_t cls) {
  quib* output = fuzztest::memory_file("elf32-sparc", "fuzz-output");
  if (!output) return;
  if (quib_format_set(output, QUIB_FORMAT_OBJECT)) {
    quib_link_table* table = quib_link_create_table(output);
    quib* lib = table ? fuzztest::open_elf_object(data, size, "libfuzz.so") : nullptr;
    if (lib) {
      if (lib->flags & QUIB_F_DYNAMIC) {
        elf_needed_entry* needed = nullptr;
        elf_link_read_needed_entries(lib, &needed);
        quib_link_context link{};
        link.output = output;
        link.link_table = table;
        link.output_kind = QUIB_OUTPUT_EXECUTABLE;
        link.client_ops = &fuzztest::quiet_ops();
        elf_link_set_dyn_lib_class(lib, cls);
        lib->target->link_add_symbols(lib, &link);
      }
      quib_close_without_writing(lib);
    }
    if (table) table->release_fn(output);
  }
  quib_close_without_writing(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  add_as(data, size, 1);  // as needed: nothing needs it, so it is rolled back
  add_as(data, size, 2);  // loaded for another library: its symbols stay
  return 0;
}
