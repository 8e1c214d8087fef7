// What the ELF writer asks of the ELF linker's table while laying out a file
// (declared with the writer, in quib/elf/elf-write.h).
#include "quib/core/link-context.h"
#include "quib/elflink/elflink.h"

void elf_link_mark_regular_definition(quib_link_context* link, quib_link_sym* entry);

void elf_link_mark_regular_definition(quib_link_context* link, quib_link_sym* entry) {
  if (!entry || !elf_link_table_of(link)) return;
  auto* e = static_cast<elf_link_sym*>(entry);
  e->obj_def = 1;
  e->not_elf = 0;
}
