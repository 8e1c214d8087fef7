// The .hash family: the SysV hash table of .dynsym, made in the holder when
// the link asks for it (the sizing fills it) and written into the output.
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!(link->hash_style & 1)) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  quib_section* hash = elf_link_add_holder_section(holder, ".hash", style.read_only, style.align_power);
  if (!hash) return false;
  elf_section_data(hash)->own_hdr.sh_entsize = style.bed->class_table->hash_entry_size;
  table->sections.hash = hash;
  return true;
}

bool size(elf_family_sizing* sizing) { return !(sizing->link->hash_style & 1) || elf_link_size_sysv_hash(sizing); }

bool write(elf_family_pass* pass) { return elf_link_write_linker_section(pass->output, pass->table->sections.hash); }

}  // namespace

constinit const elf_section_family elf_family_hash = {
    .name = "hash",
    .create = create,
    .size = size,
    .write = write,
};
