// The .gnu.hash family: the GNU hash table of .dynsym, made in the holder when
// the link asks for it and the target has no other form (the sizing builds
// it), and written into the output.
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  if (!(link->hash_style & 2) || style.bed->alt_hash_record) return true;
  quib_section* gnu_hash = elf_link_add_holder_section(holder, ".gnu.hash", style.read_only, style.align_power);
  if (!gnu_hash) return false;
  elf_section_data(gnu_hash)->own_hdr.sh_entsize = style.bed->class_table->elf_class == ELFCLASS32 ? 4 : 0;
  table->sections.gnu_hash = gnu_hash;
  return true;
}

bool size(elf_family_sizing* sizing) { return !(sizing->link->hash_style & 2) || elf_link_size_gnu_hash(sizing); }

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.gnu_hash);
}

}  // namespace

constinit const elf_section_family elf_family_gnu_hash = {
    .name = "gnu-hash",
    .create = create,
    .size = size,
    .write = write,
};
