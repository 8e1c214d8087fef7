// Minimal forms of the ELF linker's services that the ELF writer calls, for as
// long as the ELF linker is not in the library.  Each moves to its module; delete it
// here when that module arrives.
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-write.h"

// No link records an .eh_frame_hdr section yet.
quib_section* elf_link_eh_frame_hdr_section(quib_link_context*) { return nullptr; }


// Without .eh_frame editing every entry stays where it is.
int64_t elf_eh_frame_output_offset(quib*, quib_link_context*, quib_section*, uint64_t offset) {
  return static_cast<int64_t>(offset);
}

// No object attributes are recorded yet, so there is nothing to copy.
void _quib_elf_copy_obj_attributes(quib*, quib*) {}

// ---- stand-ins until shared inputs and the dynamic sections land ----
// The ELF linker declares these (quib/elflink/elflink-add.h); they live here,
// below it, only while their modules are missing.
struct elf_link_sym;
struct elf_as_needed_save;

// Shared objects as inputs are not available yet: adding one fails.
bool elf_link_read_shared_dynamic(quib* input, quib_link_context*, bool*, bool*) {
  _quib_report("%pB: shared objects are not supported as inputs yet", input);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool elf_link_as_needed_save(quib*, quib_link_context*, elf_as_needed_save** save) {
  *save = nullptr;
  return true;
}
bool elf_link_as_needed_decide(quib*, quib_link_context*, elf_link_sym*, const char*, quib*, bool,
                               bool* add_needed) {
  *add_needed = true;
  return true;
}
bool elf_link_as_needed_finish(quib*, quib_link_context*, elf_as_needed_save*, bool, bool* rolled_back) {
  *rolled_back = false;
  return true;
}
// The dynamic sections are not available yet: a link that needs them fails.
bool elf_link_create_dynamic_sections(quib* input, quib_link_context*) {
  _quib_report("%pB: dynamic sections are not supported yet", input);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// Appends one Rela record to a SPARC dynamic relocation section.  Stand-in
// until the SPARC PLT and GOT finishing lands.
void sparc_add_rela(quib* output, quib_section* section, const elf_irela* record) {
  uint64_t at = uint64_t{section->reloc_count} * 12;
  quib_assert(section->contents && at + 12 <= section->size);
  if (!section->contents || at + 12 > section->size) return;
  elf32_swap_out_rela(output, record, section->contents + at);
  section->reloc_count++;
}

// Writing PLT entries needs the SPARC PLT finishing: stand-in until it lands.
uint32_t sparc_write_plt_entry32(quib*, quib_section*, uint64_t, uint64_t, uint64_t*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return 0;
}

// Stand-ins until the dynamic sections land.  The front end sizes dynamic
// sections only for a link that made them, which no link does yet.
quib_section* elf_link_setup_tls_segment(quib*, quib_link_context*) { return nullptr; }
bool elf_link_size_dynamic_sections(quib*, const char*, const char*, const char*, const char*, const char*,
                                    const char* const*, quib_link_context*, quib_section** interp) {
  *interp = nullptr;
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool quib_elf_size_dynsym_hash_dynstr(quib*, quib_link_context*) {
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
