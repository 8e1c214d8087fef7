// Minimal forms of the ELF linker's services that the ELF writer calls, for as
// long as the ELF linker is not in the library.  Each moves to its module; delete it
// here when that module arrives.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-write.h"

// No link records an .eh_frame_hdr section yet.
quib_section* elf_link_eh_frame_hdr_section(quib_link_context*) { return nullptr; }

// The kept copy recorded on a discarded section, when it has the same size.
quib_section* elf_link_find_kept_section(quib_section* discarded, quib_link_context*) {
  quib_section* kept = discarded->kept_section;
  return kept && kept->size == discarded->size ? kept : nullptr;
}

// Without .eh_frame editing every entry stays where it is.
int64_t elf_eh_frame_output_offset(quib*, quib_link_context*, quib_section*, uint64_t offset) {
  return static_cast<int64_t>(offset);
}

// No object attributes are recorded yet, so there is nothing to copy.
void _quib_elf_copy_obj_attributes(quib*, quib*) {}

// Adding ELF symbols to a link needs the ELF linker.
bool elf_link_add_input_symbols(quib*, quib_link_context*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}


// Stand-in until the ELF linker's property notes land: no property list is
// parsed, so a property note cannot be re-encoded for another class.
uint64_t _quib_elf_convert_gnu_property_size(quib*, quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return 0;
}
bool _quib_elf_convert_gnu_properties(quib*, quib_section*, quib*, uint8_t**, uint64_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
