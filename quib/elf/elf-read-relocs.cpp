// Reading the relocations of an ELF section (its REL and RELA sections, or a
// dynamic relocation section itself) into quib_reloc records with the back
// end's descriptors, and the secondary relocation sections beside them.
#include <cstdlib>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"

namespace {

bool is_shared_or_exec(const quib* file) { return (file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) != 0; }

// The absolute section's own symbol, for relocations against no symbol.
quib_symbol** absolute_symbol_slot() { return quib_abs_section->symbol_slot; }

}  // namespace

// Decodes count entries of one REL or RELA section into out. Each symbol slot points into symbols,
// and each descriptor comes from the back end.
bool elf32_read_reloc_block(quib* file, quib_section* section, const elf_ishdr* rel_hdr, uint64_t count,
                            quib_reloc* out, quib_symbol** symbols, bool dynamic) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  const elf_class_table* ct = bed->class_table;
  // A section larger than the I/O size limit cannot be present in the file.
  uint64_t bound = quib_io_size_limit(file);
  if (bound && bound < rel_hdr->sh_size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  uint8_t* buffer = elf_read_heap(file, rel_hdr->sh_offset, rel_hdr->sh_size);
  if (!buffer) return false;
  uint64_t entsize = rel_hdr->sh_entsize;
  if (entsize != ct->rel_size && entsize != ct->rela_size) quib_assert(false);
  // An entry size of 0, or more entries than the section holds, succeeds only when nothing was
  // asked for.
  if (entsize == 0 || count > rel_hdr->sh_size / entsize) {
    free(buffer);
    return count == 0;
  }
  uint64_t limit = dynamic ? file->dynamic_symbol_count : file->symbol_count;
  bool rela = entsize == ct->rela_size;
  for (uint64_t i = 0; i < count; i++) {
    elf_irela entry;
    const uint8_t* src = buffer + i * entsize;
    if (rela)
      ct->rela_in(file, src, &entry);
    else
      ct->rel_in(file, src, &entry);
    quib_reloc* r = &out[i];
    r->address = entry.r_offset;
    // In executables and shared objects, r_offset is an address; for a section's relocations it is
    // made relative to that section's vma.
    if (is_shared_or_exec(file) && !dynamic) r->address -= section->vma;
    uint64_t index = elf32_get_r_sym(entry.r_info);
    if (index == 0) {
      r->symbol_slot = absolute_symbol_slot();
    } else if (index > limit || !symbols) {
      // A relocation against no symbol would be applied as if it were
      // absolute: the read fails, in the ELF link's words (the symbol table
      // counts its null entry there).
      free(buffer);
      return _quib_fail(QUIB_ERR_BAD_VALUE,
                        "%pB: bad reloc symbol index (%#llx >= %#lx) for offset %#llx in section `%pA'", file,
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(limit + 1),
                        static_cast<unsigned long long>(entry.r_offset), section);
    } else {
      // The symbol array omits ELF's null entry, so ELF index 1 is symbols[0]; index 0 means no
      // symbol and uses the absolute section's symbol.
      r->symbol_slot = &symbols[index - 1];
    }
    r->addend = entry.r_addend;
    r->howto = nullptr;
    // The back end gives a separate converter for REL and RELA entries; a missing converter, a
    // failed conversion or a missing descriptor each fail the read.
    elf_to_howto_fn to_howto = elf_backend_to_howto(bed, rela);
    if (!to_howto) quib_set_error(QUIB_ERR_INVALID_OPERATION);
    if (!to_howto || !to_howto(file, r, &entry) || !r->howto) {
      free(buffer);
      return false;
    }
  }
  free(buffer);
  return true;
}

// Reads a section's relocations once and stores them in section->relocs; later calls return at
// once. With dynamic set, the section is itself a dynamic relocation section, and its entry size
// picks RELA or REL.
bool elf32_read_relocs(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic) {
  if (section->relocs) return true;
  elf_section_info* info = elf_section_data(section);
  const elf_ishdr* rel = nullptr;
  const elf_ishdr* rela = nullptr;
  uint64_t rel_count = 0, rela_count = 0;
  if (dynamic) {
    if (section->size == 0) return true;
    const elf_ishdr& own = info->own_hdr;
    uint64_t count = own.sh_entsize ? own.sh_size / own.sh_entsize : 0;
    if (own.sh_entsize == ELF32_RELA_SIZE) {
      rela = &own;
      rela_count = count;
    } else {
      rel = &own;
      rel_count = count;
    }
  } else {
    if (!(section->flags & QUIB_SEC_RELOC) || section->reloc_count == 0) return true;
    rel = info->rel.hdr;
    rela = info->rela.hdr;
    if (rel && rel->sh_entsize) rel_count = rel->sh_size / rel->sh_entsize;
    if (rela && rela->sh_entsize) rela_count = rela->sh_size / rela->sh_entsize;
    // The count stored for the section must agree with the sizes of its REL and RELA headers.
    if (section->reloc_count != rel_count + rela_count) return false;
    if ((!rel || rel->sh_entsize == 0) && (!rela || rela->sh_entsize == 0)) return false;
    quib_assert((rel && static_cast<int64_t>(rel->sh_offset) == section->rel_filepos) ||
                (rela && static_cast<int64_t>(rela->sh_offset) == section->rel_filepos));
  }
  // Refused by the ELF link's reader, which said why.
  if (elf_section_extra(info).relocs_refused) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  uint64_t total = rel_count + rela_count;
  // The 2^59 cap keeps total * sizeof(quib_reloc) from overflowing.
  if (total >= (uint64_t{1} << 59)) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return false;
  }
  uint64_t bound = quib_io_size_limit(file);
  // Each entry takes at least ELF32_REL_SIZE bytes, so more entries than the size limit allows
  // cannot all be present.
  if (bound && total > bound / ELF32_REL_SIZE) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return false;
  }
  auto* relocs = static_cast<quib_reloc*>(quib_pool_alloc(file, (total ? total : 1) * sizeof(quib_reloc)));
  if (!relocs) return false;
  // REL entries come first in the array and RELA entries follow them.
  if (rel && rel_count && !elf32_read_reloc_block(file, section, rel, rel_count, relocs, symbols, dynamic))
    return false;
  if (rela && rela_count &&
      !elf32_read_reloc_block(file, section, rela, rela_count, relocs + rel_count, symbols, dynamic))
    return false;
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (bed->secondary_relocs_read && !bed->secondary_relocs_read(file, section, symbols, dynamic)) return false;
  // The array is attached only after every step has succeeded, so a failed read leaves
  // section->relocs null.
  section->relocs = relocs;
  if (dynamic) section->reloc_count = static_cast<uint32_t>(total);
  return true;
}

// Makes a section for a secondary relocation header only; any other header type is left to other
// handlers.
bool elf_secondary_relocs_init(quib* file, elf_ishdr* hdr, const char* name, uint32_t index) {
  if (hdr->sh_type != SHT_SECONDARY_RELOC) return false;
  return elf_make_section_from_header(file, hdr, name, index);
}

// Reads every secondary relocation section whose sh_info names this section. A failure in one of
// them marks the result false and moves on to the next, and sections already read are skipped.
bool elf_secondary_relocs_read(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic) {
  elf_section_info* info = elf_section_data(section);
  if (!elf_section_extra(info).secondary_relocs_present) return true;
  const elf_backend_hooks* bed = elf_backend_of(file);
  const elf_class_table* ct = bed->class_table;
  uint64_t bound = quib_io_size_limit(file);
  bool result = true;
  for (quib_section* s = file->first_section; s; s = s->next) {
    elf_section_info* sinfo = elf_section_data(s);
    const elf_ishdr& h = sinfo->own_hdr;
    if (h.sh_type != SHT_SECONDARY_RELOC || static_cast<int32_t>(h.sh_info) != info->own_index ||
        (h.sh_entsize != ct->rel_size && h.sh_entsize != ct->rela_size))
      continue;
    if (!bed->rela_to_howto) return false;
    if (s->relocs) continue;
    if (bound && (h.sh_size > bound || h.sh_offset > bound - h.sh_size)) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      result = false;
      continue;
    }
    uint8_t* buffer = elf_read_heap(file, h.sh_offset, h.sh_size);
    if (!buffer) {
      result = false;
      continue;
    }
    uint64_t count = h.sh_size / h.sh_entsize;
    auto* relocs = static_cast<quib_reloc*>(quib_pool_alloc(file, (count ? count : 1) * sizeof(quib_reloc)));
    if (!relocs) {
      free(buffer);
      result = false;
      continue;
    }
    uint64_t limit = dynamic ? file->dynamic_symbol_count : file->symbol_count;
    for (uint64_t i = 0; i < count; i++) {
      elf_irela entry;
      if (h.sh_entsize == ct->rela_size)
        ct->rela_in(file, buffer + i * h.sh_entsize, &entry);
      else
        ct->rel_in(file, buffer + i * h.sh_entsize, &entry);
      quib_reloc* r = &relocs[i];
      r->address = entry.r_offset;
      // Unlike the primary reader, this adjustment is made for dynamic reads too.
      if (is_shared_or_exec(file)) r->address -= section->vma;
      uint64_t index = elf32_get_r_sym(entry.r_info);
      if (index == 0) {
        r->symbol_slot = absolute_symbol_slot();
      } else if (index > limit || !symbols) {
        _quib_report("%pB(%pA): relocation %zu has invalid symbol index %lu", file, section, static_cast<size_t>(i),
                     static_cast<unsigned long>(index));
        quib_set_error(QUIB_ERR_BAD_VALUE);
        r->symbol_slot = absolute_symbol_slot();
        result = false;
      } else {
        r->symbol_slot = &symbols[index - 1];
        // Symbols used by secondary relocations are marked to be kept.
        symbols[index - 1]->flags |= QUIB_SYM_KEEP;
      }
      r->addend = entry.r_addend;
      r->howto = nullptr;
      // Both REL and RELA entries go through the back end's RELA converter.
      if (!bed->rela_to_howto(file, r, &entry) || !r->howto) result = false;
    }
    free(buffer);
    s->relocs = relocs;
    s->reloc_count = static_cast<uint32_t>(count);
  }
  return result;
}
