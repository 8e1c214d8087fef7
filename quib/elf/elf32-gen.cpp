// The add-symbols step of the ELF32 vectors of no particular machine
// ("elf32-little", "elf32-big"), which refuses inputs with relocations: those
// vectors know no relocation type.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"

void elf32_gen_refuse_relocs(quib* file, quib_section* section, void* refused) {
  if (!(section->flags & QUIB_SEC_RELOC)) return;
  const elf_file_data* d = elf_data(file);
  _quib_report("%pB: relocations in generic ELF (EM: %d)", file, static_cast<int32_t>(d ? d->ehdr.e_machine : 0));
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  *static_cast<bool*>(refused) = true;
}

bool elf32_gen_add_symbols(quib* file, quib_link_context* link) {
  bool refused = false;
  quib_map_over_sections(file, elf32_gen_refuse_relocs, &refused);
  if (refused) return false;
  return elf_link_add_input_symbols(file, link);
}
