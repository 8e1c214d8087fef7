// The GOT family: .got (with .got.plt where the target wants it) and the
// _GLOBAL_OFFSET_TABLE_ symbol made in the holder, the target's header and
// the slots only the back end knows finished once addresses are known, and
// the sections written into the output.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

bool elf_link_create_got_sections(quib* holder, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
  if (table->sections.got) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  const elf_backend_hooks* bed = style.bed;
  const uint32_t f = style.flags;
  const uint32_t a = style.align_power;
  quib_section* rel = elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.got", ".rel.got"),
                                                  f | QUIB_SEC_READONLY, a, elf_link_reloc_section_type(bed));
  if (!rel) return false;
  table->sections.rel_got = rel;
  quib_section* got = elf_link_add_holder_section(holder, ".got", f, a, SHT_PROGBITS);
  if (!got) return false;
  table->sections.got = got;
  quib_section* last = got;
  if (bed->flags.plt_relocs_target_got_plt) {
    quib_section* got_plt = elf_link_add_holder_section(holder, ".got.plt", f, a, SHT_PROGBITS);
    if (!got_plt) return false;
    table->sections.got_plt = got_plt;
    last = got_plt;
  }
  // The header that the dynamic linker and the PLT use.
  last->size += bed->got_header_size;
  if (bed->flags.got_symbol_wanted) {
    table->got_sym = elf_link_define_linkage_symbol(holder, link, last, "_GLOBAL_OFFSET_TABLE_");
    if (!table->got_sym) return false;
  }
  return true;
}

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table*) {
  return elf_link_create_got_sections(holder, link);
}

bool finish(elf_family_pass* pass) {
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  return !bed->finish_got || bed->finish_got(pass->output, pass->link);
}

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.got) &&
         elf_link_write_linker_section(pass->output, pass->table->sections.got_plt);
}

// A static link's holder has its GOT finished too.
bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

constinit const elf_section_family elf_family_got = {
    .name = "got",
    .create = create,
    .finish = finish,
    .write = write,
    .present = present,
};
