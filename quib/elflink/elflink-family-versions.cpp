// The version family: .gnu.version_d, .gnu.version and .gnu.version_r made in
// the holder, .gnu.version sized once .dynsym is numbered (the version passes
// build the other two, naming their strings by .dynstr index); at the end
// .gnu.version filled from the entries the final link finished, the names of
// the other two turned into offsets into the finished .dynstr, and all three
// written into the output.
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  elf_linker_sections& made = table->sections;
  made.verdef = elf_link_add_holder_section(holder, ".gnu.version_d", style.read_only, style.align_power);
  made.versym = made.verdef ? elf_link_add_holder_section(holder, ".gnu.version", style.read_only, 1) : nullptr;
  made.verneed =
      made.versym ? elf_link_add_holder_section(holder, ".gnu.version_r", style.read_only, style.align_power) : nullptr;
  return made.verneed != nullptr;
}

bool size(elf_family_sizing* sizing) {
  quib* holder = sizing->holder;
  quib_link_context* link = sizing->link;
  const uint64_t count = sizing->dynsym_count;
  quib_section* s = sizing->table->sections.versym;
  if (!s) {
    return quib_invariant_failed();
  }
  if (s->flags & QUIB_SEC_EXCLUDE) return true;
  s->size = 2 * count;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  return elf_link_add_dynamic_entry(link, DT_VERSYM, 0);
}

// The version index of one finished entry: a shared input's definition, or
// the node of a symbol the link defines; hidden versions marked.
uint16_t version_index(quib* output, quib_link_context* link, const elf_link_sym* e, const elf_isym& sym) {
  uint32_t value;
  elf_isym copy = sym;
  if (!e->obj_def && !elf_backend_common_definition(elf_backend_of(output), &copy)) {
    const elf_iverdef* verdef = elf_link_extra(e).verdef;
    quib* lib = e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK ? e->section->owner : nullptr;
    uint32_t lib_class = lib ? elf_link_get_dyn_lib_class(lib) : 0;
    value = !verdef || (lib_class & (1 | 2 | 8)) ? 1 : uint32_t{verdef->vd_exp_refno} + 1;
  } else {
    const quib_version_node* node = elf_link_extra(e).version_node;
    value = node ? node->vernum + 1 : 1;
    if (link->default_symver) value++;
  }
  if (e->version_state == ELF_VERSION_HIDDEN && e->obj_def) value |= ELF_VERSYM_HIDDEN;
  return static_cast<uint16_t>(value);
}

bool fill_versym(quib* output, quib_link_context* link, quib_section* versym, const elf_dynsym_state& state) {
  for (uint32_t index : state.finish_order) {
    uint64_t at = uint64_t{index} * 2;
    if (at + 2 > versym->size) {
      return quib_invariant_failed();
    }
    elf_swap_out_versym(output, version_index(output, link, state.entries[index], state.symbols[index]),
                        versym->contents + at);
  }
  return true;
}

// The names of the version definitions (those with an auxiliary record of
// their own: vd_aux 20; the default-version definition shares the base's)
// and of the version needs, from .dynstr indexes to offsets.
void name_verdefs(quib* output, elf_strtab* dynstr, quib_section* s) {
  uint8_t* p = s->contents;
  uint8_t* end = s->contents + s->size;
  while (p + ELF_VERDEF_SIZE <= end) {
    elf_iverdef def{};
    elf_swap_in_verdef(output, p, &def);
    if (def.vd_aux == ELF_VERDEF_SIZE && p + ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE <= end) {
      uint8_t* aux_at = p + ELF_VERDEF_SIZE;
      for (uint32_t i = 0; i < def.vd_cnt && aux_at + ELF_VERDAUX_SIZE <= end; i++) {
        elf_iverdaux aux{};
        elf_swap_in_verdaux(output, aux_at, &aux);
        aux.vda_name = static_cast<uint32_t>(elf_link_dynstr_offset(dynstr, aux.vda_name));
        elf_swap_out_verdaux(output, &aux, aux_at);
        if (aux.vda_next == 0) break;
        aux_at += aux.vda_next;
      }
    }
    if (def.vd_next == 0) break;
    p += def.vd_next;
  }
}

void name_verneeds(quib* output, elf_strtab* dynstr, quib_section* s) {
  uint8_t* p = s->contents;
  uint8_t* end = s->contents + s->size;
  while (p + ELF_VERNEED_SIZE <= end) {
    elf_iverneed need{};
    elf_swap_in_verneed(output, p, &need);
    need.vn_file = static_cast<uint32_t>(elf_link_dynstr_offset(dynstr, need.vn_file));
    elf_swap_out_verneed(output, &need, p);
    uint8_t* aux_at = p + need.vn_aux;
    for (uint32_t i = 0; i < need.vn_cnt && aux_at + ELF_VERNAUX_SIZE <= end; i++) {
      elf_ivernaux aux{};
      elf_swap_in_vernaux(output, aux_at, &aux);
      aux.vna_name = static_cast<uint32_t>(elf_link_dynstr_offset(dynstr, aux.vna_name));
      elf_swap_out_vernaux(output, &aux, aux_at);
      if (aux.vna_next == 0) break;
      aux_at += aux.vna_next;
    }
    if (need.vn_next == 0) break;
    p += need.vn_next;
  }
}

bool write(elf_family_pass* pass) {
  quib* output = pass->output;
  elf_link_table* table = pass->table;
  const elf_linker_sections& made = table->sections;
  if (table->dynamic_sections_created) {
    const elf_dynsym_state* state = elf_link_dynsym_state(table);
    if (made.versym && made.versym->contents && state && !fill_versym(output, pass->link, made.versym, *state))
      return false;
    elf_link_name_version_strings(output, table);
  }
  for (quib_section* s : {made.verdef, made.versym, made.verneed})
    if (!elf_link_write_linker_section(output, s)) return false;
  return true;
}

}  // namespace

void elf_link_name_version_strings(quib* output, elf_link_table* table) {
  const elf_linker_sections& made = table->sections;
  elf_file_data* d = elf_data(output);
  if (table->dynstr && made.verdef && d->verdef_count && made.verdef->contents)
    name_verdefs(output, table->dynstr, made.verdef);
  if (table->dynstr && made.verneed && d->verref_count && made.verneed->contents)
    name_verneeds(output, table->dynstr, made.verneed);
}

constinit const elf_section_family elf_family_versions = {
    .name = "versions",
    .create = create,
    .size = size,
    .write = write,
};
