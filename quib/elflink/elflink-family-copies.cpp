// The copy-relocation family: .dynbss, the space of the variables an
// executable copies from shared objects, and .data.rel.ro for the read-only
// ones, made in the holder with their relocation sections, sized from the
// copies the back end's decisions counted; once addresses are known one COPY
// record for each copied variable; .data.rel.ro and the COPY records written
// into the output (.dynbss has only space).
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  const elf_backend_hooks* bed = style.bed;
  const uint32_t f = style.flags;
  const uint32_t a = style.align_power;
  if (!bed->flags.dynbss_wanted) return true;
  // Only space: the copies' bytes come from the shared objects at run time.
  table->sections.dynbss = elf_link_add_holder_section(holder, ".dynbss", QUIB_SEC_ALLOC | QUIB_SEC_LINKER_CREATED, 0);
  if (!table->sections.dynbss) return false;
  if (bed->flags.dynrelro_wanted) {
    table->sections.data_rel_ro = elf_link_add_holder_section(holder, ".data.rel.ro", f, 0, SHT_PROGBITS);
    if (!table->sections.data_rel_ro) return false;
  }
  if (!quib_link_executable(link)) return true;
  table->sections.rel_bss =
      elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.bss", ".rel.bss"),
                                  f | QUIB_SEC_READONLY, a, elf_link_reloc_section_type(bed));
  if (!table->sections.rel_bss) return false;
  if (bed->flags.dynrelro_wanted) {
    table->sections.rel_data_rel_ro =
        elf_link_add_holder_section(holder, elf_link_reloc_section_name(bed, ".rela.data.rel.ro", ".rel.data.rel.ro"),
                                    f | QUIB_SEC_READONLY, a, elf_link_reloc_section_type(bed));
    if (!table->sections.rel_data_rel_ro) return false;
  }
  return true;
}

struct copy_walk {
  quib* output;
  const elf_link_table* table;
  uint32_t arch_size;
  uint32_t type;  // the target's COPY relocation
  bool rela;      // its dynamic relocations carry addends
};

// One copied variable's COPY record, in the section of the space it took.
bool write_copy_reloc(quib_link_sym* base, void* data) {
  if (base->state == QUIB_LINK_INDIRECT || base->state == QUIB_LINK_WARNING) return true;
  auto* h = static_cast<elf_link_sym*>(base);
  if (!h->needs_copy) return true;
  auto* w = static_cast<copy_walk*>(data);
  quib_assert(h->dynsym_index != -1);
  if (h->dynsym_index == -1) return true;
  const elf_linker_sections& m = w->table->sections;
  bool in_relro = m.data_rel_ro && h->section == m.data_rel_ro;
  uint64_t symbol = static_cast<uint64_t>(h->dynsym_index);
  uint64_t info = w->arch_size == 64 ? symbol << 32 | w->type : elf32_make_r_info(symbol, w->type);
  // The sizing counted the record in the section of the space the copy took.
  quib_section* section = in_relro ? m.rel_data_rel_ro : m.rel_bss;
  quib_assert(section != nullptr);
  if (!section) return true;
  const elf_irela record{quib_link_sym_output_address(h), info, 0};
  (w->rela ? elf_link_append_rela : elf_link_append_rel)(w->output, section, &record);
  return true;
}

// The copies took their space as they were decided; their records are
// counted (a read-only input section's own dynamic relocations may share
// .rela.data.rel.ro).
bool size(elf_family_sizing* sizing) {
  const elf_link_table* table = sizing->table;
  const elf_linkage_counts& c = table->linkage;
  const elf_linker_sections& m = table->sections;
  const uint64_t record = elf_link_dynamic_reloc_size(elf_backend_of(sizing->output));
  quib* holder = sizing->holder;
  return elf_link_set_linker_section_size(holder, m.dynbss, m.dynbss ? m.dynbss->size : 0, false) &&
         elf_link_set_linker_section_size(holder, m.data_rel_ro, m.data_rel_ro ? m.data_rel_ro->size : 0, false) &&
         elf_link_size_relocation_section(holder, m.rel_bss, c.bss_copies, record) &&
         elf_link_size_relocation_section(holder, m.rel_data_rel_ro, c.relro_copies, record);
}

bool finish(elf_family_pass* pass) {
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  if (!bed->copy_reloc_type || (!pass->table->sections.rel_bss && !pass->table->sections.rel_data_rel_ro)) return true;
  copy_walk walk{pass->output, pass->table, bed->class_table->arch_size, bed->copy_reloc_type,
                 bed->flags.plt_relocs_rela != 0};
  quib_link_table_walk(pass->table, write_copy_reloc, &walk);
  return true;
}

bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  return elf_link_write_linker_section(pass->output, made.data_rel_ro) &&
         elf_link_write_linker_section(pass->output, made.rel_bss) &&
         elf_link_write_linker_section(pass->output, made.rel_data_rel_ro);
}

// Copies are made only for the dynamic linker.
bool present(const elf_link_table* table) { return table->dynamic_sections_created && table->dynobj; }

}  // namespace

constinit const elf_section_family elf_family_copies = {
    .name = "copies",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
    .present = present,
    .sizes_first = true,
};
