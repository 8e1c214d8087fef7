// What the relocation writers ask of an output file: the symbol-table index of
// a relocation's symbol, and the rewriting of a relocation whose symbol comes
// from a file of another target into this target's generic descriptor.
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf.h"

int64_t elf_symbol_output_index(quib* output, quib_symbol** symbol_slot) {
  quib_symbol* symbol = *symbol_slot;
  uint32_t index = static_cast<uint32_t>(symbol->udata.i);
  if (index == 0 && (symbol->flags & QUIB_SYM_SECTION_SYM) && symbol->section) {
    // An unnumbered section symbol stands for its output section's symbol.
    quib_section* section = symbol->section;
    if (section->owner != output) section = section->output_section;
    elf_output_data* out = elf_data(output)->output;
    if (section && section->owner == output && out && section->index >= 0 &&
        static_cast<uint32_t>(section->index) < out->section_symbol_count && out->section_symbols[section->index]) {
      index = static_cast<uint32_t>(out->section_symbols[section->index]->udata.i);
      symbol->udata.i = index;
    }
  }
  if (index == 0)
    return _quib_fail(QUIB_ERR_NO_SYMBOLS, "%pB: symbol `%s' required but not present", output, symbol->name), -1;
  return index;
}

namespace {

// The generic code for a field of this width, or 0.  Widths without a named
// code (12 and 24 pc-relative, 14 and 26 absolute) map to no descriptor of any
// vector of this system and so end as unsupported.
uint32_t generic_code(bool pc_relative, uint32_t bits) {
  switch (bits) {
    case 8:
      return pc_relative ? QUIB_RELOC_8_PCREL : QUIB_RELOC_8;
    case 16:
      return pc_relative ? QUIB_RELOC_16_PCREL : QUIB_RELOC_16;
    case 32:
      return pc_relative ? QUIB_RELOC_32_PCREL : QUIB_RELOC_32;
    case 64:
      return pc_relative ? QUIB_RELOC_64_PCREL : QUIB_RELOC_64;
    default:
      return 0;
  }
}

}  // namespace

bool elf_check_foreign_reloc(quib* output, quib_reloc* reloc) {
  quib_symbol* symbol = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
  if (symbol && symbol->owner && symbol->owner->target == output->target) return true;
  const reloc_howto* old = reloc->howto;
  if (!old) return false;
  uint32_t code = generic_code(old->pc_rel, old->value_bits);
  const reloc_howto* replacement = code ? quib_howto_for_code(output, code) : nullptr;
  if (!replacement) return _quib_fail(QUIB_ERR_SORRY, "%pB: %s unsupported", output, old->name);
  if (old->pc_rel && replacement->subtract_offset != old->subtract_offset) {
    int64_t address = static_cast<int64_t>(reloc->address);
    reloc->addend += replacement->subtract_offset ? address : -address;
  }
  reloc->howto = replacement;
  return true;
}
