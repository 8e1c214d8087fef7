// Secondary relocation sections (SHT_SECONDARY_RELOC): RELA-form sections whose
// sh_info names the section they apply to.  The reader keeps their relocations
// on the secondary section; here they are carried over when a file is copied
// and written back as SHT_RELA sections.
#include <cstdio>
#include <cstdlib>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"

namespace {

// The section's own ELF header index, or 0 for a null section, one without ELF data, or an index
// that is not positive.
uint32_t number_of(const quib_section* section) {
  const elf_section_info* info = section ? elf_section_data(section) : nullptr;
  return info && info->own_index > 0 ? static_cast<uint32_t>(info->own_index) : 0;
}

// Only the ELF32 REL and RELA entry sizes are accepted.
bool entry_size_ok(uint64_t size) { return size == ELF32_REL_SIZE || size == ELF32_RELA_SIZE; }

bool fail(quib* file, quib_section* section, const char* message) {
  return _quib_fail(QUIB_ERR_BAD_VALUE, message, file, section);
}

}  // namespace

// Headers of any other type pass unchanged with true. For a secondary section, the input section's
// relocation array pointer moves to the output section, the header becomes SHT_RELA linked to the
// output symbol table, and sh_info is remapped through the output section of its input target.
bool elf_special_section_fields_copy(quib* input, quib* output, const elf_ishdr* in_hdr, elf_ishdr* out_hdr) {
  if (!in_hdr) return false;
  if (in_hdr->sh_type != SHT_SECONDARY_RELOC) return true;
  if (!in_hdr->section || !out_hdr->section) return false;
  quib_section* out_section = out_hdr->section;
  // The output section must not already hold relocations, because the pointer below would replace
  // them.
  quib_assert(out_section->relocs == nullptr);
  out_section->relocs = in_hdr->section->relocs;

  out_hdr->sh_type = SHT_RELA;
  // Symbol-table index 0 means the output has no symbol table for the relocations to refer to.
  out_hdr->sh_link = elf_data(output)->symtab_index;
  if (out_hdr->sh_link == 0)
    return fail(output, out_section,
                "%pB(%pA): link section cannot be set because the output file does not have a symbol table");

  elf_file_data* in = elf_data(input);
  // sh_info is checked against the input's header table before it is used as an index into shdrs.
  if (in_hdr->sh_info == 0 || in_hdr->sh_info >= in->shdr_count || !in->shdrs[in_hdr->sh_info])
    return fail(output, out_section, "%pB(%pA): info section index is invalid");
  quib_section* info_section = in->shdrs[in_hdr->sh_info]->section;
  if (!info_section || !info_section->output_section)
    return fail(output, out_section,
                "%pB(%pA): info section index cannot be set because the section is not in the output");
  quib_section* target = info_section->output_section;
  out_hdr->sh_info = number_of(target);
  if (elf_section_data(target)) elf_section_extra_for(target)->secondary_relocs_present = 1;
  return true;
}

// For one output section, finds every SHT_RELA header whose sh_info is that section's number and
// builds its contents from the internal relocations. A problem marks the result false but does not
// stop the loop, so every bad section and entry is reported.
bool elf_secondary_relocs_write(quib* output, quib_section* section) {
  if (!section) return false;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_file_data* d = elf_data(output);
  // Executables and shared objects get absolute r_offset values; relocatable output keeps them
  // relative to the section.
  uint64_t base = output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC) ? section->vma : 0;
  uint32_t target = number_of(section);
  bool result = true;

  for (uint32_t i = 0; i < d->shdr_count; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    if (!hdr || hdr->sh_type != SHT_RELA || hdr->sh_info != target || !hdr->section) continue;
    quib_section* rs = hdr->section;
    // Contents that are already set mean this header was written before.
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
    // A trailing partial entry is dropped. For example, sh_size 40 with 12-byte entries gives a
    // count of 3 and a size of 36.
    uint64_t count = hdr->sh_size / hdr->sh_entsize;
    hdr->sh_size = count * hdr->sh_entsize;
    if (count == 0) {
      result = fail(output, rs, "%pB(%pA): error: secondary reloc section is empty!");
      continue;
    }
    auto* contents = static_cast<uint8_t*>(quib_pool_alloc(output, hdr->sh_size));
    if (!contents) continue;
    quib_reloc* relocs = rs->relocs;
    if (!relocs) {
      result = fail(output, rs, "%pB(%pA): error: internal relocs missing for secondary reloc section");
      continue;
    }
    // Contents are attached only after the relocations are found, so a section whose relocations
    // are missing is not later reported as processed twice.
    hdr->contents = contents;

    // Consecutive relocations against the same symbol reuse the previous output index instead of
    // looking it up again.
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
        // A missing symbol is reported, and the entry is still written with symbol index 0.
        if (index < 0) {
          result = _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA): error: secondary reloc %zu references a missing symbol",
                              output, rs, n);
          index = 0;
        }
      }
      last_symbol = sym;
      last_index = index;
      // A symbol owned by a file of another target must pass elf_check_foreign_reloc, or the entry
      // falls back to symbol index 0.
      if (sym && sym->owner && sym->owner->target != output->target && !elf_check_foreign_reloc(output, r)) {
        result = _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA): error: secondary reloc %zu references a deleted symbol",
                            output, rs, n);
        index = 0;
      }
      elf_irela entry;
      entry.r_offset = r->address + base;
      if (r->howto) {
        entry.r_info = elf32_make_r_info(static_cast<uint64_t>(index), r->howto->type);
      } else {
        // An entry without a howto gets r_info 0, meaning no symbol and type 0.
        result =
            _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA): error: secondary reloc %zu is of an unknown type", output, rs, n);
        entry.r_info = 0;
      }
      entry.r_addend = r->addend;
      uint8_t* dst = contents + n * hdr->sh_entsize;
      // The entry size picks the output form; the REL layout has no addend field.
      if (hdr->sh_entsize == ELF32_REL_SIZE)
        ct->rel_out(output, &entry, dst);
      else
        ct->rela_out(output, &entry, dst);
    }
  }
  return result;
}
