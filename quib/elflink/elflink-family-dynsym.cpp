// The .dynsym family: .dynsym and .dynstr made in the holder; the symbol
// passes fill .dynsym, and the dynamic string table is emitted where the
// output's .dynstr lies.
#include <cstdio>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  elf_linker_sections& made = table->sections;
  made.dynsym = elf_link_add_holder_section(holder, ".dynsym", style.read_only, style.align_power);
  made.dynstr = made.dynsym ? elf_link_add_holder_section(holder, ".dynstr", style.read_only, 0) : nullptr;
  return made.dynstr != nullptr;
}

bool write_dynstr(quib* output, const elf_link_table* table) {
  quib_section* s = table->sections.dynstr;
  if (!s || !table->dynstr || !(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0 || !s->output_section ||
      quib_is_abs_section(s->output_section))
    return true;
  const elf_ishdr* h = &elf_section_data(s->output_section)->own_hdr;
  return quib_io_seek(output, static_cast<int64_t>(h->sh_offset), SEEK_SET) == 0 &&
         elf_strtab_emit(output, table->dynstr);
}

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.dynsym) &&
         write_dynstr(pass->output, pass->table);
}

}  // namespace

constinit const elf_section_family elf_family_dynsym = {
    .name = "dynsym",
    .create = create,
    .size = elf_link_size_dynsym_and_strings,
    .write = write,
};
