// The version family: .gnu.version_d, .gnu.version and .gnu.version_r made in
// the holder, .gnu.version sized once .dynsym is numbered (the version passes
// build the other two), and all three written into the output.
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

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

bool size(elf_family_sizing* sizing) {
  quib* holder = sizing->holder;
  quib_link_context* link = sizing->link;
  const uint64_t count = sizing->dynsym_count;
  quib_section* s = sizing->table->sections.versym;
  if (!s) {
    quib_assert(false);
    return false;
  }
  if (s->flags & QUIB_SEC_EXCLUDE) return true;
  s->size = 2 * count;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  return elf_link_add_dynamic_entry(link, DT_VERSYM, 0);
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
    .size = size,
    .write = write,
};
