// The 32-bit SPARC PLT and dynamic relocation records: appending a Rela record
// to a dynamic relocation section, writing one PLT entry, the address a PLT
// entry gives a synthetic symbol, and the class a dynamic relocation sorts by.
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elfcode.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

constexpr uint32_t INSN_SETHI_G1 = 0x03000000;  // sethi %hi(0), %g1
constexpr uint32_t INSN_BA_A = 0x30800000;      // ba,a with a 22-bit word displacement
constexpr uint64_t RELA_SIZE = 12;
constexpr uint64_t SYMBOL_SIZE = 16;

// The relocation classes dynamic relocations are sorted by.
enum : uint32_t {
  CLASS_NORMAL = 0,
  CLASS_RELATIVE = 1,
  CLASS_COPY = 2,
  CLASS_IFUNC = 3,
  CLASS_PLT = 4,
};

// Whether the section, as sized, holds one more record.
bool sparc_rela_has_room(const quib_section* section) {
  return section && section->contents && (uint64_t{section->reloc_count} + 1) * RELA_SIZE <= section->size;
}

}  // namespace

bool sparc_append_rela(quib* output, quib_section* section, const elf_irela* record) {
  if (!sparc_rela_has_room(section)) return false;
  elf32_swap_out_rela(output, record, section->contents + uint64_t{section->reloc_count} * RELA_SIZE);
  section->reloc_count++;
  return true;
}

bool sparc_copy_dynamic_reloc(quib* output, quib_section* section, const elf_irela* record) {
  elf_section_info* info = elf_section_data(section);
  quib_section* sreloc = info ? elf_section_extra(info).dynamic_reloc_section : nullptr;
  return sreloc && sparc_append_rela(output, sreloc, record);
}

uint32_t sparc_write_plt_entry32(quib* output, quib_section* plt, uint64_t entry_offset, uint64_t,
                                 uint64_t* reloc_offset) {
  *reloc_offset = entry_offset;
  uint32_t index = static_cast<uint32_t>(entry_offset / SPARC_PLT_ENTRY_SIZE32 - SPARC_PLT_RESERVED_ENTRIES32);
  bool fits = plt->contents && entry_offset >= SPARC_PLT_HEADER_SIZE32 && entry_offset <= plt->size &&
              plt->size - entry_offset >= SPARC_PLT_ENTRY_SIZE32;
  quib_assert(fits);
  if (!fits) return index;
  uint8_t* place = plt->contents + entry_offset;
  // sethi of the entry's own offset, then a branch back to the PLT's start.
  output->target->data_put_32(INSN_SETHI_G1 + entry_offset, place);
  output->target->data_put_32(INSN_BA_A | ((-(entry_offset + 4) >> 2) & 0x3fffff), place + 4);
  output->target->data_put_32(SPARC_INSN_NOP, place + 8);
  return index;
}

uint64_t sparc_plt_entry_address(uint64_t, quib_section*, const quib_reloc* reloc) { return reloc->address; }

uint32_t elf32_sparc_reloc_type_class(quib_link_context* link, quib_section*, const elf_irela* reloc) {
  sparc_link_table* htab = sparc_table_of(link);
  uint64_t symbol = reloc->r_info >> 8;
  quib_section* dynsym = htab ? htab->sections.dynsym : nullptr;
  if (dynsym && dynsym->contents && symbol != 0) {
    elf_isym sym{};
    uint64_t at = symbol * SYMBOL_SIZE;
    if (at > dynsym->size || dynsym->size - at < SYMBOL_SIZE ||
        !elf32_swap_in_symbol(link->output, dynsym->contents + at, nullptr, &sym))
      quib_abort("elf32_sparc_reloc_type_class");
    if (elf_st_type(sym.st_info) == ELF_STT_GNU_IFUNC) return CLASS_IFUNC;
  }
  switch (static_cast<uint32_t>(reloc->r_info & 0xff)) {
    case R_SPARC_RELATIVE:
      return CLASS_RELATIVE;
    case R_SPARC_COPY:
      return CLASS_COPY;
    case R_SPARC_IRELATIVE:
      return CLASS_IFUNC;
    case R_SPARC_JMP_SLOT:
      return CLASS_PLT;
    default:
      return CLASS_NORMAL;
  }
}
