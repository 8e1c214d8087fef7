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

namespace {

void ignore_message(const char*, quib_msg_args) {}

const quib_link_client_ops& quiet_ops() {
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.include_archive_member = [](quib_link_context*, quib*, const char*, quib**) { return false; };
    o.multiple_definition = [](quib_link_context*, quib_link_sym*, quib*, quib_section*, uint64_t) {};
    o.common_conflict = [](quib_link_context*, quib_link_sym*, quib*, uint32_t, uint64_t) {};
    o.set_element = [](quib_link_context*, quib_link_sym*, uint32_t, quib*, quib_section*, uint64_t) {};
    o.constructor_entry = [](quib_link_context*, bool, const char*, quib*, quib_section*, uint64_t) {};
    o.linker_warning = [](quib_link_context*, const char*, const char*, quib*, quib_section*, uint64_t) {};
    o.undefined_reference = [](quib_link_context*, const char*, quib*, quib_section*, uint64_t, bool) {};
    o.symbol_notice = [](quib_link_context*, quib_link_sym*, quib_link_sym*, quib*, quib_section*, uint64_t,
                         uint32_t) { return true; };
    o.error_message = ignore_message;
    o.info_message = ignore_message;
    o.map_message = ignore_message;
    return o;
  }();
  return ops;
}

// Adds the library to a fresh link table with the given class.
void add_as(const uint8_t* data, size_t size, uint32_t cls) {
  quib* output = _quib_new_object();
  if (!output) return;
  if (quib_target_for_file("elf32-sparc", output) && quib_file_name_set(output, "fuzz-output") &&
      quib_to_memory_writable(output) && quib_format_set(output, QUIB_FORMAT_OBJECT)) {
    quib_link_table* table = quib_link_create_table(output);
    quib* lib = table ? quib_open_memory("libfuzz.so", "elf32-sparc", data, size) : nullptr;
    if (lib) {
      lib->direction = QUIB_DIR_READ;
      if (quib_format_check(lib, QUIB_FORMAT_OBJECT) && lib->target->flavour == QUIB_FLAVOUR_ELF &&
          (lib->flags & QUIB_F_DYNAMIC)) {
        elf_needed_entry* needed = nullptr;
        elf_link_read_needed_entries(lib, &needed);
        quib_link_context link{};
        link.output = output;
        link.link_table = table;
        link.output_kind = QUIB_OUTPUT_EXECUTABLE;
        link.client_ops = &quiet_ops();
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
  quib_set_report_program_name("fuzz");
  quib_replace_error_handler(_quib_discard_messages);
  add_as(data, size, 1);  // as needed: nothing needs it, so it is rolled back
  add_as(data, size, 2);  // loaded for another library: its symbols stay
  quib_set_error(QUIB_ERR_NONE);
  quib_replace_error_handler(_quib_default_error_handler);
  return 0;
}
