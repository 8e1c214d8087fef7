// Secondary relocation sections (SHT_SECONDARY_RELOC): RELA-form sections whose
// sh_info names the section they apply to.  They are read beside a section's
// ordinary relocations, kept on the secondary section, carried over when a file
// is copied, and written back as SHT_RELA sections.
#include <cstdio>
#include <cstdlib>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"

namespace {

uint32_t number_of(const quib_section* section) {
  const elf_section_info* info = section ? elf_section_data(section) : nullptr;
  return info && info->own_index > 0 ? static_cast<uint32_t>(info->own_index) : 0;
}

bool entry_size_ok(uint64_t size) { return size == ELF32_REL_SIZE || size == ELF32_RELA_SIZE; }

bool fail(quib* file, quib_section* section, const char* message) {
  _quib_report(message, file, section);
  quib_set_error(QUIB_ERR_BAD_VALUE);
  return false;
}

}  // namespace

bool elf_secondary_relocs_init(quib* file, elf_ishdr* hdr, const char* name, uint32_t index) {
  if (hdr->sh_type != SHT_RELA) return false;
  hdr->sh_type = SHT_SECONDARY_RELOC;
  return elf_make_section_from_header(file, hdr, name, index);
}

bool elf_secondary_relocs_read(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic) {
  elf_section_info* info = elf_section_data(section);
  if (!info || !info->secondary_relocs_present) return true;
  const elf_backend_hooks* bed = elf_backend_of(file);
  const elf_class_table* ct = bed->class_table;
  elf_file_data* d = elf_data(file);
  uint64_t file_size = quib_io_size_limit(file);
  uint32_t target = number_of(section);
  uint64_t limit = dynamic ? file->dynamic_symbol_count : file->symbol_count;
  uint64_t base = file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC) ? section->vma : 0;
  bool result = true;

  for (uint32_t i = 0; i < d->shdr_count; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    if (!hdr || hdr->sh_type != SHT_SECONDARY_RELOC || hdr->sh_info != target || !entry_size_ok(hdr->sh_entsize))
      continue;
    if (!bed->rela_to_howto) return false;
    if (file_size && (hdr->sh_offset > file_size || hdr->sh_size > file_size - hdr->sh_offset)) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      result = false;
      continue;
    }
    uint64_t count = hdr->sh_size / hdr->sh_entsize;
    if (count > UINT32_MAX || count > UINT64_MAX / sizeof(quib_reloc)) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      result = false;
      continue;
    }
    auto* raw = static_cast<uint8_t*>(quib_heap_alloc(hdr->sh_size ? hdr->sh_size : 1));
    if (!raw) {
      result = false;
      continue;
    }
    if (quib_io_seek(file, static_cast<int64_t>(hdr->sh_offset), SEEK_SET) != 0 ||
        quib_io_read(raw, hdr->sh_size, file) != static_cast<int64_t>(hdr->sh_size)) {
      free(raw);
      result = false;
      continue;
    }
    auto* relocs = static_cast<quib_reloc*>(quib_pool_zalloc(file, count * sizeof(quib_reloc) + 1));
    if (!relocs) {
      free(raw);
      result = false;
      continue;
    }
    quib_symbol** abs_slot = quib_abs_section->symbol_slot;
    for (uint64_t n = 0; n < count; n++) {
      const uint8_t* src = raw + n * hdr->sh_entsize;
      elf_irela entry;
      if (hdr->sh_entsize == ELF32_REL_SIZE)
        ct->rel_in(file, src, &entry);
      else
        ct->rela_in(file, src, &entry);
      quib_reloc* r = &relocs[n];
      r->address = entry.r_offset - base;
      uint64_t symbol = elf32_get_r_sym(entry.r_info);
      if (symbol == 0) {
        r->symbol_slot = abs_slot;
      } else if (symbol > limit || !symbols) {
        _quib_report("%pB(%pA): relocation %zu has invalid symbol index %lu", file, section, n, symbol);
        quib_set_error(QUIB_ERR_BAD_VALUE);
        r->symbol_slot = abs_slot;
        result = false;
      } else {
        r->symbol_slot = &symbols[symbol - 1];
        (*r->symbol_slot)->flags |= QUIB_SYM_KEEP;
      }
      r->addend = entry.r_addend;
      if (!bed->rela_to_howto(file, r, &entry) || !r->howto) result = false;
    }
    free(raw);
    if (hdr->section) elf_section_data(hdr->section)->merge_info = relocs;
  }
  return result;
}

bool elf_special_section_fields_copy(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr) {
  if (!in_hdr) return false;
  if (in_hdr->sh_type != SHT_SECONDARY_RELOC) return true;
  if (!in_hdr->section || !out_hdr->section) return false;
  quib_section* out_section = out_hdr->section;
  elf_section_info* out_info = elf_section_data(out_section);
  quib_assert(out_info->merge_info == nullptr);
  out_info->merge_info = elf_section_data(in_hdr->section)->merge_info;

  out_hdr->sh_type = SHT_RELA;
  out_hdr->sh_link = elf_data(output)->symtab_index;
  if (out_hdr->sh_link == 0)
    return fail(output, out_section,
                "%pB(%pA): link section cannot be set because the output file does not have a symbol table");

  elf_file_data* in = elf_data(input);
  if (in_hdr->sh_info == 0 || in_hdr->sh_info >= in->shdr_count || !in->shdrs[in_hdr->sh_info])
    return fail(output, out_section, "%pB(%pA): info section index is invalid");
  quib_section* info_section = in->shdrs[in_hdr->sh_info]->section;
  if (!info_section || !info_section->output_section)
    return fail(output, out_section,
                "%pB(%pA): info section index cannot be set because the section is not in the output");
  quib_section* target = info_section->output_section;
  out_hdr->sh_info = number_of(target);
  if (elf_section_info* target_info = elf_section_data(target)) target_info->secondary_relocs_present = 1;
  return true;
}

bool elf_secondary_relocs_write(quib* output, quib_section* section) {
  if (!section) return false;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_file_data* d = elf_data(output);
  uint64_t base = output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC) ? section->vma : 0;
  uint32_t target = number_of(section);
  bool result = true;

  for (uint32_t i = 0; i < d->shdr_count; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    if (!hdr || hdr->sh_type != SHT_RELA || hdr->sh_info != target || !hdr->section) continue;
    quib_section* rs = hdr->section;
    if (hdr->contents) {
      result = fail(output, rs, "%pB(%pA): error: secondary reloc section processed twice");
      continue;
    }
    if (hdr->sh_entsize == 0) {
      result = fail(output, rs, "%pB(%pA): error: secondary reloc section has zero sized entries");
      continue;
    }
    if (!entry_size_ok(hdr->sh_entsize)) {
      result = fail(output, rs, "%pB(%pA): error: secondary reloc section has non-standard sized entries");
      continue;
    }
    uint64_t count = hdr->sh_size / hdr->sh_entsize;
    hdr->sh_size = count * hdr->sh_entsize;
    if (count == 0) {
      result = fail(output, rs, "%pB(%pA): error: secondary reloc section is empty!");
      continue;
    }
    auto* contents = static_cast<uint8_t*>(quib_pool_alloc(output, hdr->sh_size));
    if (!contents) continue;
    auto* relocs = static_cast<quib_reloc*>(elf_section_data(rs)->merge_info);
    if (!relocs) {
      result = fail(output, rs, "%pB(%pA): error: internal relocs missing for secondary reloc section");
      continue;
    }
    hdr->contents = contents;

    quib_symbol* last_symbol = nullptr;
    int64_t last_index = 0;
    for (uint64_t n = 0; n < count; n++) {
      quib_reloc* r = &relocs[n];
      quib_symbol* sym = r->symbol_slot ? *r->symbol_slot : nullptr;
      int64_t index = 0;
      if (sym && sym == last_symbol) {
        index = last_index;
      } else if (sym) {
        index = elf_symbol_output_index(output, r->symbol_slot);
        if (index < 0) {
          _quib_report("%pB(%pA): error: secondary reloc %zu references a missing symbol", output, rs, n);
          quib_set_error(QUIB_ERR_BAD_VALUE);
          result = false;
          index = 0;
        }
      }
      last_symbol = sym;
      last_index = index;
      if (sym && sym->owner && sym->owner->target != output->target && !elf_check_foreign_reloc(output, r)) {
        _quib_report("%pB(%pA): error: secondary reloc %zu references a deleted symbol", output, rs, n);
        quib_set_error(QUIB_ERR_BAD_VALUE);
        result = false;
        index = 0;
      }
      elf_irela entry;
      entry.r_offset = r->address + base;
      if (r->howto) {
        entry.r_info = elf32_make_r_info(static_cast<uint64_t>(index), r->howto->type);
      } else {
        _quib_report("%pB(%pA): error: secondary reloc %zu is of an unknown type", output, rs, n);
        quib_set_error(QUIB_ERR_BAD_VALUE);
        result = false;
        entry.r_info = 0;
      }
      entry.r_addend = r->addend;
      uint8_t* dst = contents + n * hdr->sh_entsize;
      if (hdr->sh_entsize == ELF32_REL_SIZE)
        ct->rel_out(output, &entry, dst);
      else
        ct->rela_out(output, &entry, dst);
    }
  }
  return result;
}
