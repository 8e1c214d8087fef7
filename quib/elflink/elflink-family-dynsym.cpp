// The .dynsym family: .dynsym and .dynstr made in the holder; sized once
// .dynsym is numbered, when .dynstr is finalised and every index into it held
// elsewhere (.dynamic, local dynamic symbols, the version sections) becomes an
// offset; the symbol passes fill .dynsym, and the dynamic string table is
// emitted where the output's .dynstr lies.
#include <cstdio>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

bool rewrite_dynamic_strings(quib* output, elf_link_table* table) {
  quib_section* dyn = table->sections.dynamic;
  if (!dyn) {
    quib_assert(false);
    return false;
  }
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  for (uint64_t at = 0; dyn->contents && at + ct->dyn_size <= dyn->size; at += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dyn->contents + at, &e);
    switch (e.d_tag) {
      case DT_STRSZ:
        e.d_val = elf_strtab_size(table->dynstr);
        break;
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
      case DT_FILTER:
      case DT_AUXILIARY:
      case DT_AUDIT:
      case DT_DEPAUDIT:
        e.d_val = elf_strtab_offset(table->dynstr, static_cast<int64_t>(e.d_val));
        break;
      default:
        continue;
    }
    ct->dyn_out(output, &e, dyn->contents + at);
  }
  return true;
}

// Local dynamic symbols, global ones, and the names inside the version sections.
void rewrite_other_strings(quib* output, elf_link_table* table) {
  for (elf_local_dynsym* p = table->local_dynsyms; p; p = p->next)
    p->dynstr_offset = elf_strtab_offset(table->dynstr, static_cast<int64_t>(p->dynstr_offset));
  quib_link_table_walk(table, elf_link_update_dynsym_names, table->dynstr);

  elf_file_data* d = elf_data(output);
  if (quib_section* s = table->sections.verdef; s && d->verdef_count && s->contents) {
    // Only definitions with their own auxiliary record (vd_aux 20) hold a
    // name here; the default-version definition shares the base's.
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
          aux.vda_name = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, aux.vda_name));
          elf_swap_out_verdaux(output, &aux, aux_at);
          if (aux.vda_next == 0) break;
          aux_at += aux.vda_next;
        }
      }
      if (def.vd_next == 0) break;
      p += def.vd_next;
    }
  }
  if (quib_section* s = table->sections.verneed; s && d->verref_count && s->contents) {
    uint8_t* p = s->contents;
    uint8_t* end = s->contents + s->size;
    while (p + ELF_VERNEED_SIZE <= end) {
      elf_iverneed need{};
      elf_swap_in_verneed(output, p, &need);
      need.vn_file = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, need.vn_file));
      elf_swap_out_verneed(output, &need, p);
      uint8_t* aux_at = p + need.vn_aux;
      for (uint32_t i = 0; i < need.vn_cnt && aux_at + ELF_VERNAUX_SIZE <= end; i++) {
        elf_ivernaux aux{};
        elf_swap_in_vernaux(output, aux_at, &aux);
        aux.vna_name = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, aux.vna_name));
        elf_swap_out_vernaux(output, &aux, aux_at);
        if (aux.vna_next == 0) break;
        aux_at += aux.vna_next;
      }
      if (need.vn_next == 0) break;
      p += need.vn_next;
    }
  }
}

bool size(elf_family_sizing* sizing) {
  quib* output = sizing->output;
  quib_link_context* link = sizing->link;
  elf_link_table* table = sizing->table;
  quib_section* dynsym = table->sections.dynsym;
  if (!dynsym) {
    quib_assert(false);
    return false;
  }
  dynsym->size = sizing->dynsym_count * elf_backend_of(output)->class_table->sym_size;
  // Zeroed whole: the null entry and the section symbols that are not written stay zero.
  dynsym->contents = static_cast<uint8_t*>(quib_pool_zalloc(sizing->holder, dynsym->size));
  if (!dynsym->contents) return false;

  // No string is added from here on: the hash tables hash the names, not their offsets.
  elf_strtab_finalize(table->dynstr);
  quib_link_ctf_strtab(link, table->dynstr);
  if (!rewrite_dynamic_strings(output, table)) return false;
  rewrite_other_strings(output, table);

  if (quib_section* dynstr = table->sections.dynstr) {
    dynstr->size = elf_strtab_size(table->dynstr);
  } else {
    quib_assert(false);
    return false;
  }
  return true;
}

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
    .size = size,
    .write = write,
};
