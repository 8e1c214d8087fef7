// The walk over the linker-made section families: making their sections when
// the dynamic sections are made, sizing them once .dynsym is numbered, and in
// the final link finishing each family once addresses are known, then writing
// each into the output.  Linker-made sections no family owns (notes, the
// target's own) are written last.
#include <cstdio>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-families.h"
#include "quib/link/stabs.h"
#include "support/pass-timer.h"

namespace {

// The order of making sections in the holder, and of finishing them, is the
// order of the list; the GOT finishes after the PLT, as the slots it finishes
// last point into it.  A family that sorts what the others write finishes
// after them all.
constinit const elf_section_family* const default_families[] = {
    &elf_family_interp, &elf_family_versions, &elf_family_dynsym,         &elf_family_dynamic,
    &elf_family_hash,   &elf_family_gnu_hash, &elf_family_dynamic_relocs, &elf_family_plt,
    &elf_family_got,    &elf_family_copies,   &elf_family_eh_frame_hdr,   &elf_family_sframe,
};

std::span<const elf_section_family* const> families_of(const elf_link_table* table) {
  return {table->families, table->family_count};
}

bool present(const elf_section_family* family, const elf_link_table* table) {
  return !family->present || family->present(table);
}

// The sections a family writes; the rest of the holder is written by the last step.
bool owned_by_a_family(const elf_link_table* table, quib_link_context* link, const quib_section* s) {
  const elf_linker_sections& m = table->sections;
  for (const quib_section* own :
       {m.got,      m.got_plt,   m.rel_got, m.plt,     m.rel_plt, m.rel_bss,    m.rel_data_rel_ro, m.iplt,
        m.rel_iplt, m.rel_ifunc, m.dynsym,  m.relr,    m.interp,  m.dynstr,     m.dynamic,         m.hash,
        m.gnu_hash, m.verdef,    m.versym,  m.verneed, m.dynbss,  m.data_rel_ro})
    if (own == s) return true;
  return s == elf_link_eh_frame_hdr_section(link) || (table->stab_info && s == table->stab_info->stabstr);
}

bool write_other_linker_sections(quib* output, quib_link_context* link, elf_link_table* table) {
  if (!table->dynobj) return true;
  for (quib_section* s = table->dynobj->first_section; s; s = s->next)
    if ((s->flags & QUIB_SEC_LINKER_CREATED) && !owned_by_a_family(table, link, s) &&
        !elf_link_write_linker_section(output, s))
      return false;
  return true;
}

}  // namespace

std::span<const elf_section_family* const> elf_link_default_families() { return default_families; }

bool elf_link_create_family_sections(quib* holder, quib_link_context* link, elf_link_table* table) {
  for (const elf_section_family* family : families_of(table))
    if (family->create && !family->create(holder, link, table)) return false;
  return true;
}

bool elf_link_size_linkage_families(quib* output, quib_link_context* link, elf_link_table* table) {
  if (!table->dynobj) return true;
  // .dynsym is not numbered yet: these families do not read its count.
  elf_family_sizing sizing{output, link, table, table->dynobj, 0};
  for (const elf_section_family* family : families_of(table))
    if (family->sizes_first && family->size && !family->size(&sizing)) return false;
  return true;
}

bool elf_link_size_family_sections(elf_family_sizing* sizing) {
  for (const elf_section_family* family : families_of(sizing->table))
    if (!family->sizes_first && family->size && !family->size(sizing)) return false;
  return true;
}

bool elf_link_is_linker_table(const elf_link_table* table, const quib_section* s) {
  if (!(s->flags & QUIB_SEC_LINKER_CREATED)) return false;
  if (table) {
    const elf_linker_sections& m = table->sections;
    if (s == m.got || s == m.got_plt || s == m.plt || s == m.iplt) return true;
  }
  return s->format_data && elf_is_linker_table_type(elf_section_data(s)->own_hdr.sh_type);
}

uint64_t elf_link_next_plt_offset(const elf_link_table* table, bool iplt) {
  const elf_linkage_counts& c = table->linkage;
  return c.plt_header_size + (iplt ? c.iplt_entries : c.plt_entries) * c.plt_entry_size;
}

uint64_t elf_link_take_plt_entry(elf_link_table* table, bool iplt) {
  uint64_t offset = elf_link_next_plt_offset(table, iplt);
  ++(iplt ? table->linkage.iplt_entries : table->linkage.plt_entries);
  return offset;
}

uint64_t elf_link_take_got_words(elf_link_table* table, uint64_t words) {
  elf_linkage_counts& c = table->linkage;
  uint64_t offset = c.got_header_size + c.got_words * c.got_entry_size;
  c.got_words += words;
  return offset;
}

bool elf_link_set_linker_section_size(quib* holder, quib_section* s, uint64_t size, bool relocations) {
  if (!s) return true;
  s->size = size;
  if (!(s->flags & QUIB_SEC_LINKER_CREATED)) return true;
  if (size == 0) {
    s->flags |= QUIB_SEC_EXCLUDE;
    return true;
  }
  if (relocations) s->reloc_count = 0;
  if (!(s->flags & QUIB_SEC_HAS_CONTENTS)) return true;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, size));
  return s->contents != nullptr;
}

bool elf_link_size_relocation_section(quib* holder, quib_section* s, uint64_t count, uint64_t record_size) {
  return !s || elf_link_set_linker_section_size(holder, s, s->size + count * record_size, true);
}

uint64_t elf_link_dynamic_reloc_size(const elf_backend_hooks* bed) {
  return bed->flags.plt_relocs_rela ? bed->class_table->rela_size : bed->class_table->rel_size;
}

uint64_t elf_link_dynstr_offset(elf_strtab* dynstr, int64_t index) {
  uint64_t offset = 0;
  return dynstr && elf_strtab_str(dynstr, index, &offset) ? offset : 0;
}

bool elf_link_write_linker_section(quib* output, quib_section* s) {
  if (!s || !(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0 || !s->output_section ||
      quib_is_abs_section(s->output_section) || !(s->flags & QUIB_SEC_LINKER_CREATED) || !s->contents)
    return true;
  uint32_t opb = quib_file_octets_per_byte(output, s);
  return quib_section_set_contents(output, s->output_section, s->contents, s->output_offset * opb, s->size);
}

bool elf_link_finish_families(quib* output, quib_link_context* link, elf_link_table* table) {
  elf_family_pass pass{output, link, table};
  for (bool last : {false, true})
    for (const elf_section_family* family : families_of(table)) {
      if (!family->finish || family->finishes_last != last || !present(family, table)) continue;
      scoped_pass_timer timer(family->name);
      if (!family->finish(&pass)) return false;
    }
  // Every family with a write has its line in the statistics, present or not.
  for (const elf_section_family* family : families_of(table)) {
    if (!family->write) continue;
    scoped_pass_timer timer(family->name);
    if (present(family, table) && !family->write(&pass)) return false;
  }
  scoped_pass_timer timer("other-linker-sections");
  return write_other_linker_sections(output, link, table);
}
