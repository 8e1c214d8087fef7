// The .interp family: the program interpreter's name, made in the holder for
// an executable that has a dynamic linker (the back end fills it in while
// sizing), and written into the output.
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!quib_link_executable(link) || link->no_dynamic_linker) return true;
  table->sections.interp =
      elf_link_add_holder_section(holder, ".interp", elf_link_holder_style(holder, link).read_only, 0);
  return table->sections.interp != nullptr;
}

bool write(elf_family_pass* pass) { return elf_link_write_linker_section(pass->output, pass->table->sections.interp); }

}  // namespace

constinit const elf_section_family elf_family_interp = {
    .name = "interp",
    .create = create,
    .write = write,
};
