// Stand-ins until the relocation-reading and link-helper module lands: working
// minimal forms of the services the final link calls from it (reading and
// caching an input section's relocations, writing relocations into
// relocatable output, flushing the buffered symbols, releasing the buffers).
// Delete each here when its own module arrives.
#include <cstdlib>
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"

elf_irela* elf_link_read_relocs(quib* input, quib_link_context* link, quib_section* section, void* external,
                                elf_irela* internal, bool keep) {
  elf_section_info* info = elf_section_data(section);
  if (info->relocs) return info->relocs;
  if (section->reloc_count == 0) return nullptr;
  const elf_class_table* ct = elf_backend_of(input)->class_table;
  uint64_t count = uint64_t{section->reloc_count} * ct->relocs_per_entry;
  elf_irela* array = internal;
  bool allocated = false;
  if (!array) {
    uint64_t bytes = count * sizeof(elf_irela);
    array = static_cast<elf_irela*>(keep ? quib_pool_alloc(input, bytes) : quib_heap_alloc(bytes));
    if (!array) return nullptr;
    allocated = true;
    if (keep && link) link->cache_size += bytes;
  }
  auto* ext = static_cast<uint8_t*>(external);
  uint64_t ext_size = (info->rel.hdr ? info->rel.hdr->sh_size : 0) + (info->rela.hdr ? info->rela.hdr->sh_size : 0);
  if (!ext) ext = static_cast<uint8_t*>(quib_heap_alloc(ext_size ? ext_size : 1));
  bool ok = ext != nullptr;
  elf_irela* next = array;
  for (const elf_ishdr* hdr : {info->rel.hdr, info->rela.hdr}) {
    if (!ok || !hdr) continue;
    uint64_t n = hdr->sh_entsize ? hdr->sh_size / hdr->sh_entsize : 0;
    if (next + n * ct->relocs_per_entry > array + count) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      ok = false;
      break;
    }
    ok = elf_link_read_reloc_section(input, section, hdr, ext, next);
    next += n * ct->relocs_per_entry;
  }
  if (ext != external) free(ext);
  if (!ok) {
    if (allocated) {
      if (keep)
        quib_pool_release(input, array);
      else
        free(array);
    }
    return nullptr;
  }
  if (keep) info->relocs = array;
  return array;
}

bool elf_link_emit_output_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                 elf_link_sym**) {
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_section_info* out = elf_section_data(section->output_section);
  elf_reloc_data* data = nullptr;
  if (out->rel.hdr && out->rel.hdr->sh_entsize == reloc_hdr->sh_entsize)
    data = &out->rel;
  else if (out->rela.hdr && out->rela.hdr->sh_entsize == reloc_hdr->sh_entsize)
    data = &out->rela;
  if (!data) {
    _quib_report("%pB: relocation size mismatch in %pB section %pA", output, section->owner, section);
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  bool rela = data->hdr->sh_type == SHT_RELA;
  uint64_t count = reloc_hdr->sh_entsize ? reloc_hdr->sh_size / reloc_hdr->sh_entsize : 0;
  if ((uint64_t{data->count} + count) * data->hdr->sh_entsize > data->hdr->sh_size) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  uint8_t* place = data->hdr->contents + uint64_t{data->count} * data->hdr->sh_entsize;
  for (uint64_t i = 0; i < count; i++, place += data->hdr->sh_entsize, relocs += ct->relocs_per_entry)
    (rela ? ct->rela_out : ct->rel_out)(output, relocs, place);
  data->count += static_cast<uint32_t>(count);
  return true;
}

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
    if (ok && state->symshndx == ELF_SHNDX_NEEDED) {
      state->symshndx = static_cast<uint8_t*>(quib_heap_zalloc(uint64_t{output->symbol_count} * 4));
      ok = state->symshndx != nullptr;
    }
    for (uint64_t i = 0; ok && i < count; i++) {
      elf_isym& sym = records[i].symbol;
      uint64_t at = records[i].dest_index;
      if (at >= output->symbol_count) {
        quib_assert(false);
        ok = false;
        break;
      }
      if (sym.st_name == UINT32_MAX)
        sym.st_name = 0;
      else
        sym.st_name = static_cast<uint32_t>(elf_strtab_offset(state->strtab, sym.st_name));
      const quib_link_client_ops* ops = state->link->client_ops;
      if (ops && ops->ctf_add_symbol) ops->ctf_add_symbol(static_cast<int32_t>(at), &sym);
      uint8_t* shndx = state->symshndx && state->symshndx != ELF_SHNDX_NEEDED ? state->symshndx + at * 4 : nullptr;
      ct->symbol_out(output, &sym, buffer + at * ct->sym_size, shndx);
    }
    if (ok) {
      uint64_t pos = d->symtab_hdr.sh_offset + d->symtab_hdr.sh_size;
      ok = quib_io_seek(output, static_cast<int64_t>(pos), SEEK_SET) == 0 &&
           quib_io_write(buffer, bytes, output) == static_cast<int64_t>(bytes);
      if (ok) d->symtab_hdr.sh_size += bytes;
    }
    free(buffer);
  }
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
  if (state->symshndx != ELF_SHNDX_NEEDED) free(state->symshndx);
  state->symshndx = nullptr;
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

quib_hash_entry* elf_link_new_local_name_count(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(elf_local_name_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, name);
  if (!entry) return nullptr;
  auto* e = static_cast<elf_local_name_entry*>(entry);
  e->count = 0;
  e->length = 0;
  return e;
}

uint64_t elf_link_reloc_key32_le(const void* reloc) { return quib_get_le32(reloc); }
uint64_t elf_link_reloc_key32_be(const void* reloc) { return quib_get_be32(reloc); }
uint64_t elf_link_reloc_key64_le(const void* reloc) { return quib_get_le64(reloc); }
uint64_t elf_link_reloc_key64_be(const void* reloc) { return quib_get_be64(reloc); }
