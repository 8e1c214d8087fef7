// The PLT family: .plt with its symbol and its relocation section made in the
// holder, .plt, its relocations and the IFUNC .iplt sized from the entries the
// back end's decisions took, the PLT header the back end writes once
// addresses are known, and .plt, .iplt and the PLT relocations written into
// the output.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  const elf_backend_hooks* bed = style.bed;
  uint32_t plt_flags = style.flags | QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE;
  if (bed->flags.plt_read_only) plt_flags |= QUIB_SEC_READONLY;
  quib_section* plt =
      elf_link_add_holder_section(holder, ".plt", plt_flags, elf_backend_plt_alignment(bed), SHT_PROGBITS);
  if (!plt) return false;
  table->sections.plt = plt;
  if (bed->flags.plt_symbol_wanted) {
    table->plt_sym = elf_link_define_linkage_symbol(holder, link, plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (!table->plt_sym) return false;
  }
  table->sections.rel_plt =
      elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.plt", ".rel.plt"),
                                  style.flags | QUIB_SEC_READONLY, style.align_power, elf_link_reloc_section_type(bed));
  return table->sections.rel_plt != nullptr;
}

// A nonempty PLT: its header, its entries, and the target's trailer in .plt.
uint64_t plt_size(const elf_linkage_counts& c, uint64_t entries, uint64_t trailer) {
  return entries ? c.plt_header_size + entries * c.plt_entry_size + trailer : 0;
}

bool size(elf_family_sizing* sizing) {
  const elf_link_table* table = sizing->table;
  const elf_linkage_counts& c = table->linkage;
  const elf_linker_sections& m = table->sections;
  const elf_backend_hooks* bed = elf_backend_of(sizing->output);
  quib* holder = sizing->holder;
  uint64_t trailer = table->dynamic_sections_created ? c.plt_trailer_size : 0;
  return elf_link_set_linker_section_size(holder, m.plt, plt_size(c, c.plt_entries, trailer), false) &&
         elf_link_set_linker_section_size(holder, m.iplt, plt_size(c, c.iplt_entries, 0), false) &&
         elf_link_size_relocation_section(holder, m.rel_plt, c.plt_relocs, elf_link_dynamic_reloc_size(bed));
}

bool finish(elf_family_pass* pass) {
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  return !bed->finish_plt || bed->finish_plt(pass->output, pass->link);
}

bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  return elf_link_write_linker_section(pass->output, made.plt) &&
         elf_link_write_linker_section(pass->output, made.iplt) &&
         elf_link_write_linker_section(pass->output, made.rel_plt);
}

// A static link's holder has its IFUNC PLT finished too.
bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

constinit const elf_section_family elf_family_plt = {
    .name = "plt",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
    .present = present,
    .sizes_first = true,
};
