// The .interp family: the program interpreter's name, made in the holder for
// an executable that has a dynamic linker, sized from the name the link gives
// (the target's default unless the link names one) and written into the output.
#include <cstring>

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

// The section holds the name itself, its terminating null included.
bool size(elf_family_sizing* sizing) {
  quib_section* interp = sizing->table->sections.interp;
  const char* name = sizing->table->interpreter;
  if (!interp || !name) return true;
  interp->size = strlen(name) + 1;
  interp->contents = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  return true;
}

bool write(elf_family_pass* pass) { return elf_link_write_linker_section(pass->output, pass->table->sections.interp); }

}  // namespace

constinit const elf_section_family elf_family_interp = {
    .name = "interp",
    .create = create,
    .size = size,
    .write = write,
    .sizes_first = true,
};
