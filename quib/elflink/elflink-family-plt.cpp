// The PLT family: the target's dynamic sections made with .plt (its PLT
// relocation section, the GOT and the copy-relocation sections), the PLT
// header the back end writes once addresses are known, and .plt and the
// IFUNC .iplt written into the output.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

bool elf_link_create_plt_and_copy_sections(quib* holder, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  const elf_backend_hooks* bed = style.bed;
  const uint32_t f = style.flags;
  const uint32_t a = style.align_power;

  uint32_t plt_flags = f | QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE;
  if (bed->flags.plt_read_only) plt_flags |= QUIB_SEC_READONLY;
  quib_section* plt =
      elf_link_add_holder_section(holder, ".plt", plt_flags, elf_backend_plt_alignment(bed), SHT_PROGBITS);
  if (!plt) return false;
  table->sections.plt = plt;
  if (bed->flags.plt_symbol_wanted) {
    table->plt_sym = elf_link_define_linkage_symbol(holder, link, plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (!table->plt_sym) return false;
  }
  quib_section* rel_plt = elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.plt", ".rel.plt"),
                                                      f | QUIB_SEC_READONLY, a, elf_link_reloc_section_type(bed));
  if (!rel_plt) return false;
  table->sections.rel_plt = rel_plt;
  if (!elf_link_create_got_sections(holder, link)) return false;

  if (bed->flags.dynbss_wanted) {
    // Only space: the copies' bytes come from the shared objects at run time.
    table->sections.dynbss =
        elf_link_add_holder_section(holder, ".dynbss", QUIB_SEC_ALLOC | QUIB_SEC_LINKER_CREATED, 0);
    if (!table->sections.dynbss) return false;
    if (bed->flags.dynrelro_wanted) {
      table->sections.data_rel_ro = elf_link_add_holder_section(holder, ".data.rel.ro", f, 0, SHT_PROGBITS);
      if (!table->sections.data_rel_ro) return false;
    }
    if (quib_link_executable(link)) {
      table->sections.rel_bss =
          elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.bss", ".rel.bss"),
                                      f | QUIB_SEC_READONLY, a, elf_link_reloc_section_type(bed));
      if (!table->sections.rel_bss) return false;
      if (bed->flags.dynrelro_wanted) {
        table->sections.rel_data_rel_ro = elf_link_add_holder_section(
            holder, elf_link_reloc_section_name(bed, ".rela.data.rel.ro", ".rel.data.rel.ro"), f | QUIB_SEC_READONLY, a,
            elf_link_reloc_section_type(bed));
        if (!table->sections.rel_data_rel_ro) return false;
      }
    }
  }
  return true;
}

namespace {

// The target makes .plt and whatever goes with it.
bool create(quib* holder, quib_link_context* link, elf_link_table*) {
  const elf_backend_hooks* bed = elf_link_holder_style(holder, link).bed;
  if (!bed->create_dynamic_sections) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return bed->create_dynamic_sections(holder, link);
}

bool finish(elf_family_pass* pass) {
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  return !bed->finish_plt || bed->finish_plt(pass->output, pass->link);
}

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.plt) &&
         elf_link_write_linker_section(pass->output, pass->table->sections.iplt);
}

// A static link's holder has its IFUNC PLT finished too.
bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

constinit const elf_section_family elf_family_plt = {
    .name = "plt",
    .create = create,
    .finish = finish,
    .write = write,
    .present = present,
};
