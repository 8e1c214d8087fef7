// The GOT family: .got (with .got.plt where the target wants it) and the
// _GLOBAL_OFFSET_TABLE_ symbol made in the holder, sized from the slots the
// back end's decisions took, the target's header and the slots only the back
// end knows finished once addresses are known, and the sections with the GOT
// relocations written into the output.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

bool elf_link_create_got_sections(quib* holder, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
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
  // The header that the dynamic linker and the PLT use; .got's slots follow
  // it when .got holds it.
  last->size = bed->got_header_size;
  table->linkage.got_header_size = last == got ? bed->got_header_size : 0;
  table->linkage.got_entry_size = bed->class_table->arch_size / 8;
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

bool size(elf_family_sizing* sizing) {
  elf_link_table* table = sizing->table;
  const elf_linkage_counts& c = table->linkage;
  const elf_backend_hooks* bed = elf_backend_of(sizing->output);
  const elf_linker_sections& m = table->sections;
  quib* holder = sizing->holder;
  uint64_t got_size = c.got_header_size + c.got_words * c.got_entry_size;
  uint64_t got_plt_size = bed->got_header_size + c.got_plt_words * c.got_entry_size;
  if (!elf_link_set_linker_section_size(holder, m.got, got_size, false) ||
      !elf_link_set_linker_section_size(holder, m.got_plt, got_plt_size, false) ||
      !elf_link_size_relocation_section(holder, m.rel_got, c.got_relocs, elf_link_dynamic_reloc_size(bed)))
    return false;
  // With a large GOT the symbol moves in, so the target's short offsets reach further.
  elf_link_sym* symbol = table->got_sym;
  if (table->dynamic_sections_created && c.got_symbol_bias && m.got && m.got->size >= c.got_symbol_bias && symbol &&
      symbol->value == 0)
    symbol->value = c.got_symbol_bias;
  return true;
}

bool finish(elf_family_pass* pass) {
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  return !bed->finish_got || bed->finish_got(pass->output, pass->link);
}

bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  return elf_link_write_linker_section(pass->output, made.got) &&
         elf_link_write_linker_section(pass->output, made.got_plt) &&
         elf_link_write_linker_section(pass->output, made.rel_got);
}

// A static link's holder has its GOT finished too.
bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

constinit const elf_section_family elf_family_got = {
    .name = "got",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
    .present = present,
    .sizes_first = true,
};
