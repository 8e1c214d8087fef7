// Minimal forms of ELF linker services whose modules are not in the library
// yet, called by the SPARC back end's relocation scan and relocation.  Each is
// a stand-in until its module lands; delete it here then.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-pending.h"

// Stand-in until the .dynsym module lands: which output sections get no
// section symbol in .dynsym.
bool elf_link_omit_section_dynsym_default(quib*, quib_link_context* link, quib_section* section) {
  uint32_t type = section->format_data ? elf_section_data(section)->own_hdr.sh_type : SHT_NULL;
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
  if (table->text_index_section) return section != table->text_index_section && section != table->data_index_section;
  if (!table->dynobj) return false;
  for (quib_section* s = table->dynobj->first_section; s; s = s->next)
    if ((s->flags & QUIB_SEC_LINKER_CREATED) && s->output_section == section && strcmp(s->name, section->name) == 0)
      return true;
  return false;
}

// Stand-in until the dynamic sections module lands: a link without dynamic
// sections has only the back end's sections to size (GOT, IFUNC PLT and their
// relocations); one that made dynamic sections cannot be sized yet.
bool elf_link_size_dynamic_sections(quib* output, const char*, const char*, const char*, const char*, const char*,
                                    const char* const*, quib_link_context* link, quib_section** interp) {
  *interp = nullptr;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return true;
  table->got_init = table->got_offset_init;
  table->plt_init = table->plt_offset_init;
  if (!elf_eh_frame_hdr_setup(link)) return false;
  const elf_backend_hooks* bed = elf_backend_of(output);
  if (bed->early_size_sections && !bed->early_size_sections(output, link)) return false;
  if (table->dynamic_sections_created) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (!table->dynobj) return true;
  return !bed->size_dynamic_sections || bed->size_dynamic_sections(output, link);
}

// Stand-ins until the symbol-versions module lands: no versions.
bool elf_link_assign_versions(quib*, quib_link_context*) { return true; }
bool elf_link_build_version_definitions(quib*, const char*, quib_link_context*) { return true; }
bool elf_link_build_version_needs(quib*, quib_link_context*) { return true; }

// Stand-ins until the .dynsym module lands.
uint64_t elf_link_renumber_dynsyms(quib*, quib_link_context*, uint64_t* section_symbol_count) {
  if (section_symbol_count) *section_symbol_count = 0;
  return 1;
}
uint64_t elf_link_sort_dynamic_relocs(quib*, quib_link_context*, quib_section** section) {
  *section = nullptr;
  return 0;
}
