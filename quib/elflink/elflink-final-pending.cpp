// The final link's support operations on its own state: flushing the buffered
// output symbols into .symtab and releasing the scratch buffers.  They belong
// with the ELF linker's support operations and move there with the rest of
// that module's final-link helpers.
#include <cstdlib>
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"

// Each buffered record is converted by the class's symbol_out into a zeroed heap buffer at its
// dest_index slot, so records may come in any order. The buffer is then appended to .symtab's
// current extent. The caller must finalize .strtab first, because names are turned into final
// offsets here.
bool elf_link_flush_output_symbols(elf_final_link_state* state) {
  quib* output = state->output;
  elf_link_table* table = elf_link_table_of(state->link);
  elf_file_data* d = elf_data(output);
  if (!table) return false;
  elf_output_symbol_record* records = elf_output_symbol_records(table);
  uint64_t count = table->output_symbol_count;
  bool ok = true;
  if (output->symbol_count != 0) {
    quib_assert(d->symtab_index != 0);
    const elf_class_table* ct = elf_backend_of(output)->class_table;
    uint64_t bytes = uint64_t{output->symbol_count} * ct->sym_size;
    auto* buffer = static_cast<uint8_t*>(quib_heap_zalloc(bytes));
    ok = buffer != nullptr;
    // ELF_SHNDX_NEEDED marks an extended section index table that is wanted but not yet allocated.
    // It is replaced by a zeroed array of 4 bytes per output symbol.
    if (ok && state->symshndx == ELF_SHNDX_NEEDED) {
      state->symshndx = static_cast<uint8_t*>(quib_heap_zalloc(uint64_t{output->symbol_count} * 4));
      ok = state->symshndx != nullptr;
    }
    for (uint64_t i = 0; ok && i < count; i++) {
      elf_isym& sym = records[i].symbol;
      uint64_t at = records[i].dest_index;
      // A destination past symbol_count would write outside the buffer, so the flush stops and
      // reports failure.
      if (at >= output->symbol_count) {
        quib_assert(false);
        ok = false;
        break;
      }
      // UINT32_MAX marks a symbol without a name, which gets offset 0.
      if (sym.st_name == UINT32_MAX)
        sym.st_name = 0;
      else
        sym.st_name = static_cast<uint32_t>(elf_strtab_offset(state->strtab, sym.st_name));
      const quib_link_client_ops* ops = state->link->client_ops;
      if (ops && ops->ctf_add_symbol) ops->ctf_add_symbol(static_cast<int32_t>(at), &sym);
      // Each symbol's extended index takes the 4 bytes at at * 4; for example, slot 5 starts at
      // byte 20.
      uint8_t* shndx = state->symshndx && state->symshndx != ELF_SHNDX_NEEDED ? state->symshndx + at * 4 : nullptr;
      ct->symbol_out(output, &sym, buffer + at * ct->sym_size, shndx);
    }
    if (ok) {
      // The write goes right after what .symtab already holds. For example, with sh_offset 0x1000
      // and sh_size 0x180, it seeks to 0x1180.
      uint64_t pos = d->symtab_hdr.sh_offset + d->symtab_hdr.sh_size;
      ok = quib_io_seek(output, static_cast<int64_t>(pos), SEEK_SET) == 0 &&
           quib_io_write(buffer, bytes, output) == static_cast<int64_t>(bytes);
      if (ok) d->symtab_hdr.sh_size += bytes;
    }
    free(buffer);
  }
  // The records are released and the table's buffer and count cleared on every path, so
  // elf_link_final_link_free finds nothing left to free.
  free(records);
  table->output_symbol_buffer = nullptr;
  table->output_symbol_count = 0;
  state->symbuf_capacity = 0;
  return ok;
}

void elf_link_final_link_free(quib* output, elf_final_link_state* state) {
  if (state->strtab) elf_strtab_free(state->strtab);
  state->strtab = nullptr;
  free(state->contents);
  free(state->external_relocs);
  free(state->internal_relocs);
  free(state->external_syms);
  free(state->internal_syms);
  free(state->indices);
  free(state->sections);
  free(state->locsym_shndx);
  state->contents = state->external_relocs = state->external_syms = state->locsym_shndx = nullptr;
  state->internal_relocs = nullptr;
  state->internal_syms = nullptr;
  state->indices = nullptr;
  state->sections = nullptr;
  // The ELF_SHNDX_NEEDED sentinel is no heap block, so it is only cleared.
  if (state->symshndx != ELF_SHNDX_NEEDED) free(state->symshndx);
  state->symshndx = nullptr;
  // These are the per-section symbol arrays that allocate_output_relocs made for the output
  // relocations.
  for (quib_section* o = output->first_section; o; o = o->next) {
    elf_section_info* info = elf_section_data(o);
    if (!info) continue;
    free(info->rel.link_symbols);
    free(info->rela.link_symbols);
    info->rel.link_symbols = nullptr;
    info->rela.link_symbols = nullptr;
  }
  if (elf_link_table* table = elf_link_table_of(state->link)) {
    free(table->output_symbol_buffer);
    table->output_symbol_buffer = nullptr;
    table->output_symbol_count = 0;
  }
}


