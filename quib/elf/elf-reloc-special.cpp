// The special functions that ELF relocation descriptors without a routine of
// their own use on the generic relocation path: the default one, which moves a
// relocation with its section in relocatable output, and the one that accepts.
#include "quib/elf/elf.h"

#include "quib/core/section.h"
#include "quib/core/symbol.h"

quib_reloc_status elf_reloc_default_special(quib*, quib_reloc* reloc, quib_symbol* symbol, void*,
                                            quib_section* input_section, quib* output, char**) {
  const reloc_howto* howto = reloc->howto;
  if (output) {
    // Section symbols and partial-in-place addends need the generic adjustment.
    if ((symbol->flags & QUIB_SYM_SECTION_SYM) || (howto && howto->addend_in_contents && reloc->addend != 0))
      return QUIB_RS_CONTINUE;
    reloc->address += input_section->output_offset;
    return QUIB_RS_OK;
  }
  // Between debugging sections a value is an offset within its output section.
  const quib_section* symsec = symbol->section;
  if (howto && !howto->pc_rel && (symsec->flags & QUIB_SEC_DEBUGGING) && (input_section->flags & QUIB_SEC_DEBUGGING) &&
      symsec->output_section)
    reloc->addend -= static_cast<int64_t>(symsec->output_section->vma);
  return QUIB_RS_CONTINUE;
}

quib_reloc_status elf_reloc_ok_special(quib*, quib_reloc*, quib_symbol*, void*, quib_section*, quib*, char**) {
  return QUIB_RS_OK;
}
