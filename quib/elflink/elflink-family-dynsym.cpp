// The .dynsym family: .dynsym and .dynstr made in the holder; sized once
// .dynsym is numbered, when .dynstr is finalised; the entries the final link
// finishes (each with its name's offset) kept by their index and written into
// .dynsym once all are finished, and the dynamic string table emitted where
// the output's .dynstr lies.
#include <cstdio>
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

constexpr uint32_t MAX_SECTION_INDEX = 0xff00;  // 65280: the reserved range of the file form starts here

bool dynsym_written(const elf_link_table* table) {
  const quib_section* dynsym = table->sections.dynsym;
  return table->dynamic_sections_created && dynsym && dynsym->output_section &&
         !quib_is_abs_section(dynsym->output_section) && dynsym->contents;
}

// Keeps a finished symbol at its index; the first time, in the order of finishing.
bool keep_finished(elf_dynsym_state* state, uint64_t index, const elf_isym& symbol, bool in_table) {
  if (!state || index >= state->entries.size()) {
    return quib_invariant_failed();
  }
  state->symbols[index] = symbol;
  if (!state->finished[index] && in_table) state->finish_order.push_back(static_cast<uint32_t>(index));
  state->finished[index] = 1;
  return true;
}

bool size(elf_family_sizing* sizing) {
  quib* output = sizing->output;
  quib_link_context* link = sizing->link;
  elf_link_table* table = sizing->table;
  quib_section* dynsym = table->sections.dynsym;
  if (!dynsym) {
    return quib_invariant_failed();
  }
  dynsym->size = sizing->dynsym_count * elf_backend_of(output)->class_table->sym_size;
  // Zeroed whole: the null entry and the section symbols that are not written stay zero.
  dynsym->contents = static_cast<uint8_t*>(quib_pool_zalloc(sizing->holder, dynsym->size));
  if (!dynsym->contents) return false;

  // No string is added from here on: the hash tables hash the names, not
  // their offsets.  The references have decided which strings stay; the
  // sections that name strings look their offsets up in the finished table
  // when they are written.
  elf_strtab_finalize(table->dynstr);
  elf_strtab_clear_refs(table->dynstr);
  quib_link_ctf_strtab(link, table->dynstr);

  if (quib_section* dynstr = table->sections.dynstr) {
    dynstr->size = elf_strtab_size(table->dynstr);
  } else {
    return quib_invariant_failed();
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

// Every finished entry into .dynsym, once the final link has finished them
// all: before the other families finish, as the target's relocation classes
// read the entries back.
bool finish(elf_family_pass* pass) {
  elf_link_table* table = pass->table;
  const elf_dynsym_state* state = elf_link_dynsym_state(table);
  if (!dynsym_written(table) || !state) return true;
  quib* output = pass->output;
  quib_section* dynsym = table->sections.dynsym;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_section_data(dynsym->output_section)->own_hdr.sh_info = static_cast<uint32_t>(table->local_dynsym_count + 1);
  for (uint64_t i = 1; i < state->symbols.size(); i++) {
    if (!state->finished[i]) continue;
    uint64_t at = i * ct->sym_size;
    if (at + ct->sym_size > dynsym->size) {
      return quib_invariant_failed();
    }
    ct->symbol_out(output, &state->symbols[i], dynsym->contents + at, nullptr);
  }
  return true;
}

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.dynsym) &&
         write_dynstr(pass->output, pass->table);
}

}  // namespace

bool elf_link_finish_dynsym_entry(quib* output, quib_link_context* link, elf_link_sym* e, elf_isym sym) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table || !dynsym_written(table)) return true;
  if (!elf_link_extra(e).version_node && !elf_link_extra(e).verdef &&
      (link->output_kind == QUIB_OUTPUT_SHARED || link->output_kind == QUIB_OUTPUT_RELOCATABLE || e->dyn_ref ||
       !e->obj_def)) {
    const char* at = strrchr(e->string, '@');
    if (at && at[1] != '\0')
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: no symbol version section for versioned symbol `%s'", output,
                        e->string);
  }
  sym.st_name = static_cast<uint32_t>(elf_link_dynstr_offset(table->dynstr, elf_link_extra(e).dynstr_offset));
  if (sym.st_shndx >= MAX_SECTION_INDEX && sym.st_shndx < SHN_LORESERVE)
    return _quib_fail(QUIB_ERR_NONREPRESENTABLE_SECTION, "%pB: too many sections: %d (>= %d)", output,
                      static_cast<int32_t>(output->section_count), static_cast<int32_t>(MAX_SECTION_INDEX));
  quib_link_ctf_add_dynsym(link, e->dynsym_index, &sym);
  return keep_finished(table->dynsym_state, static_cast<uint64_t>(e->dynsym_index), sym, true);
}

bool elf_link_finish_local_dynsym(quib_link_context* link, int64_t index, const elf_isym& symbol) {
  elf_link_table* table = elf_link_table_of(link);
  const elf_dynsym_state* state = table ? elf_link_dynsym_state(table) : nullptr;
  if (!state || index < 0 || static_cast<uint64_t>(index) >= state->entries.size()) return false;
  quib_link_ctf_add_dynsym(link, static_cast<int32_t>(index), &symbol);
  return keep_finished(table->dynsym_state, static_cast<uint64_t>(index), symbol, false);
}

constinit const elf_section_family elf_family_dynsym = {
    .name = "dynsym",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
};
