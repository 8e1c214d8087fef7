// The version family: .gnu.version_d, .gnu.version and .gnu.version_r made in
// the holder (the sizing builds their contents) and written into the output.
#include "quib/core/section.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  elf_linker_sections& made = table->sections;
  made.verdef = elf_link_add_holder_section(holder, ".gnu.version_d", style.read_only, style.align_power);
  made.versym = made.verdef ? elf_link_add_holder_section(holder, ".gnu.version", style.read_only, 1) : nullptr;
  made.verneed =
      made.versym ? elf_link_add_holder_section(holder, ".gnu.version_r", style.read_only, style.align_power) : nullptr;
  return made.verneed != nullptr;
}

bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  for (quib_section* s : {made.verdef, made.versym, made.verneed})
    if (!elf_link_write_linker_section(pass->output, s)) return false;
  return true;
}

}  // namespace

constinit const elf_section_family elf_family_versions = {
    .name = "versions",
    .create = create,
    .size = elf_link_size_versym,
    .write = write,
};
