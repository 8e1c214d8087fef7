// The dynamic relocation family: the packed relative relocations made in the
// holder when asked for, the holder's other dynamic relocation sections given
// the room the back end counted, the combined dynamic relocations sorted once
// addresses are known (their leading relative count goes to .dynamic), and
// every linker-made relocation section written into the output.
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

namespace {

// The relocation sections the PLT, GOT and copy families size themselves.
bool sized_by_another_family(const elf_linker_sections& m, const quib_section* s) {
  return s == m.rel_plt || s == m.rel_got || s == m.rel_bss || s == m.rel_data_rel_ro;
}

// The holder's other relocation sections (the IFUNC ones, the target's own,
// those made for input sections; each typed by its name when made) hold the
// records the back end counted into their sizes while it decided.
bool size(elf_family_sizing* sizing) {
  quib* holder = sizing->holder;
  const elf_linker_sections& m = sizing->table->sections;
  for (quib_section* s = holder->first_section; s; s = s->next) {
    if (!(s->flags & QUIB_SEC_LINKER_CREATED) || sized_by_another_family(m, s)) continue;
    uint32_t type = s->format_data ? elf_section_data(s)->own_hdr.sh_type : 0;
    if ((type == SHT_RELA || type == SHT_REL) && !elf_link_set_linker_section_size(holder, s, s->size, true))
      return false;
  }
  return true;
}

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!link->packed_relative_relocs) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  table->sections.relr = elf_link_add_holder_section(holder, ".relr.dyn", style.read_only, style.align_power);
  return table->sections.relr != nullptr;
}

// Only the dynamic sections' relocations are sorted; the holder of a link
// without them still writes its relocation sections (IFUNC ones).
bool finish(elf_family_pass* pass) {
  if (!pass->table->dynamic_sections_created) return true;
  quib* output = pass->output;
  elf_dynamic_relocs_result& result = pass->table->dynamic_relocs_result;
  result = {};
  quib_section* relr = pass->table->sections.relr;
  if (relr && relr->output_section && relr->size) {
    elf_ishdr* h = &elf_section_data(relr->output_section)->own_hdr;
    if (h->sh_entsize == 0) h->sh_entsize = elf_backend_of(output)->class_table->arch_size / 8;
    result.relr_entsize = h->sh_entsize;
  }
  if (pass->link->combreloc) {
    quib_section* sorted = nullptr;
    result.relative_count = elf_link_sort_dynamic_relocs(output, pass->link, &sorted);
    if (sorted) result.sorted_type = elf_section_data(sorted)->own_hdr.sh_type;
  }
  return true;
}

bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  for (quib_section* s :
       {made.rel_got, made.rel_plt, made.rel_bss, made.rel_data_rel_ro, made.rel_iplt, made.rel_ifunc, made.relr})
    if (!elf_link_write_linker_section(pass->output, s)) return false;
  return true;
}

bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

const elf_dynamic_relocs_result& elf_link_dynamic_relocs_result(const elf_link_table* table) {
  return table->dynamic_relocs_result;
}

constinit const elf_section_family elf_family_dynamic_relocs = {
    .name = "dynamic-relocs",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
    .present = present,
    .finishes_last = true,
    .sizes_first = true,
};
