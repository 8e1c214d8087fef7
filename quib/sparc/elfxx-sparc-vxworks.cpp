// The SPARC VxWorks flavour's PLT: 32-byte entries after a 20-byte header (12
// in position-independent output) that load their target from .got.plt, the
// relocations the VxWorks loader applies to an executable's PLT
// (".rela.plt.unloaded").
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elf-vxworks.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

// Each entry is eight 4-byte words; the entry's seventh word sits at offset + 24 within it.
constexpr uint32_t ENTRY_SIZE = 32;
constexpr uint32_t GOT_PLT_RESERVED = 3;  // words before the first entry's slot
// The .rela.plt.unloaded records: two patch the header, then three for each entry, in entry order.
constexpr uint32_t UNLOADED_HEADER_RECORDS = 2;
constexpr uint32_t UNLOADED_ENTRY_RECORDS = 3;

// A missing entry, or an index of 0 or less, gives symbol index 0.
uint64_t symbol_index(const elf_link_sym* h) { return h && h->symtab_index > 0 ? uint64_t(h->symtab_index) : 0; }

// Stores the record at its index; false when the section has no room for it.
bool put_record(quib* output, sparc_link_table* htab, quib_section* s, uint64_t index, const elf_irela& rel) {
  uint64_t at = index * htab->bytes_per_rela;
  // Comparing size - at only after at <= size keeps the room test from wrapping.
  if (!s || !s->contents || at > s->size || s->size - at < htab->bytes_per_rela) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  elf32_swap_out_rela(output, &rel, s->contents + at);
  return true;
}

bool put_words(sparc_link_table* htab, quib* output, quib_section* s, uint64_t at, const uint32_t* words, uint32_t n) {
  // The word count is widened before multiplying so the length test cannot overflow 32 bits;
  // store_word picks the output's byte order.
  if (!s || !s->contents || at > s->size || s->size - at < uint64_t{n} * 4) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  for (uint32_t i = 0; i < n; i++) htab->store_word(output, words[i], s->contents + at + 4 * i);
  return true;
}

}  // namespace

bool sparc_vxworks_write_plt_entry(quib* output, quib_link_context* link, sparc_link_sym* h, bool jump_record) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_section* plt = htab->sections.plt;
  quib_section* got_plt = htab->sections.got_plt;
  quib_section* rel_plt = htab->sections.rel_plt;
  // An offset inside the header would make the subtraction below wrap, so it is refused.
  if (!plt || !got_plt || !rel_plt || h->plt.offset < htab->plt_header_size) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  bool pic = quib_link_pic(link);
  uint64_t offset = h->plt.offset;
  // The entry's index k and its .got.plt slot offset g come from its offset past the header: with
  // a 20-byte header, offset 52 gives k = 1 and g = (1 + 3) * 4 = 16.
  uint64_t k = (offset - htab->plt_header_size) / ENTRY_SIZE;
  uint64_t g = (k + GOT_PLT_RESERVED) * 4;
  uint64_t entry = quib_section_output_address(plt) + offset;
  uint64_t got_base = quib_link_sym_output_address(htab->got_sym);
  // Position-independent code reaches the slot by its offset g from the GOT base register;
  // otherwise the entry uses the slot's absolute address.
  uint64_t slot = pic ? g : got_base + g;
  // The words split the slot into its bits from 10 up and its low 10 bits, and k the same way. The
  // seventh word's 22-bit field is the negated distance, in words, from offset + 24 back to the
  // PLT's start.
  uint32_t words[8] = {
      static_cast<uint32_t>(0x03000000 + (slot >> 10)),
      static_cast<uint32_t>(0x82106000 + (slot & 0x3ff)),
      pic ? 0xc205c001u : 0xc2004000u,
      0x81c04000,
      SPARC_INSN_NOP,
      static_cast<uint32_t>(0x03000000 + (k >> 10)),
      static_cast<uint32_t>(0x10800000 + ((static_cast<uint32_t>(-(offset + 24)) >> 2) & 0x3fffff)),
      static_cast<uint32_t>(0x82106000 + (k & 0x3ff)),
  };
  if (!put_words(htab, output, plt, offset, words, 8)) return false;
  // The slot first sends the call to the entry's second half, which hands the index to the loader.
  uint32_t second_half = static_cast<uint32_t>(entry + 20);
  // The address is truncated to 32 bits, the width of one slot.
  if (!put_words(htab, output, got_plt, g, &second_half, 1)) return false;
  uint64_t slot_address = quib_section_output_address(got_plt) + g;
  // Only executables carry loader records; position-independent output has none.
  if (!pic) {
    uint64_t got_index = symbol_index(htab->got_sym), plt_index = symbol_index(htab->plt_sym);
    // Entry k's three records start after the header's two: k = 1 uses records 5, 6 and 7.
    uint64_t first = UNLOADED_HEADER_RECORDS + UNLOADED_ENTRY_RECORDS * k;
    quib_section* unloaded = htab->rela_plt_unloaded;
    // The first two records patch the entry's slot address (GOT symbol + g); the third sets the
    // slot to the entry's second half against the PLT symbol.
    elf_irela records[3] = {
        {entry, htab->make_r_info(nullptr, got_index, R_SPARC_HI22), static_cast<int64_t>(g)},
        {entry + 4, htab->make_r_info(nullptr, got_index, R_SPARC_LO10), static_cast<int64_t>(g)},
        {slot_address, htab->make_r_info(nullptr, plt_index, R_SPARC_32), static_cast<int64_t>(offset + 20)},
    };
    for (uint64_t i = 0; i < 3; i++)
      if (!put_record(output, htab, unloaded, first + i, records[i])) return false;
  }
  if (!jump_record) return true;
  // A symbol without a .dynsym entry (-1) gets symbol index 0.
  uint64_t dynamic_index = h->dynsym_index == -1 ? 0 : static_cast<uint64_t>(h->dynsym_index);
  elf_irela jump{slot_address, htab->make_r_info(nullptr, dynamic_index, R_SPARC_JMP_SLOT), 0};
  // Jump records are indexed by k, one per entry.
  return put_record(output, htab, rel_plt, k, jump);
}

bool sparc_vxworks_finish_plt(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_section* plt = htab->sections.plt;
  uint64_t got_base = quib_link_sym_output_address(htab->got_sym);
  if (quib_link_pic(link)) {
    // The position-independent header is three words; the other is five words and takes GOT symbol
    // + 8 split into upper and low bits.
    static constexpr uint32_t header[] = {0xc405e008, 0x81c08000, SPARC_INSN_NOP};
    return put_words(htab, output, plt, 0, header, 3);
  }
  uint32_t header[] = {
      static_cast<uint32_t>(0x05000000 + ((got_base + 8) >> 10)),
      static_cast<uint32_t>(0x8410a000 | ((got_base + 8) & 0x3ff)),
      0xc4008000,
      0x81c08000,
      SPARC_INSN_NOP,
  };
  if (!put_words(htab, output, plt, 0, header, 5)) return false;
  quib_section* unloaded = htab->rela_plt_unloaded;
  if (!unloaded) return true;
  vxworks_link_plt_unloaded(output, unloaded, plt);
  uint64_t got_index = symbol_index(htab->got_sym), plt_index = symbol_index(htab->plt_sym);
  uint64_t plt_address = quib_section_output_address(plt);
  // Records 0 and 1 patch the header's first two words with GOT symbol + 8, matching the words
  // just written.
  elf_irela first[2] = {
      {plt_address, htab->make_r_info(nullptr, got_index, R_SPARC_HI22), 8},
      {plt_address + 4, htab->make_r_info(nullptr, got_index, R_SPARC_LO10), 8},
  };
  if (!put_record(output, htab, unloaded, 0, first[0]) || !put_record(output, htab, unloaded, 1, first[1]))
    return false;
  // The symbols' final indexes are known only now.
  uint64_t records = unloaded->contents ? unloaded->size / htab->bytes_per_rela : 0;
  for (uint64_t i = UNLOADED_HEADER_RECORDS; i < records; i++) {
    elf_irela rel;
    elf32_swap_in_rela(output, unloaded->contents + i * htab->bytes_per_rela, &rel);
    // Within each entry's triple, position 2 is the slot record against the PLT symbol: i = 7
    // gives (7 - 2) % 3 = 2, while i = 5 and 6 name the GOT symbol.
    bool third = (i - UNLOADED_HEADER_RECORDS) % UNLOADED_ENTRY_RECORDS == 2;
    // Only the symbol index changes; the type read back is kept.
    rel.r_info = htab->make_r_info(nullptr, third ? plt_index : got_index, elf32_get_r_type(rel.r_info));
    elf32_swap_out_rela(output, &rel, unloaded->contents + i * htab->bytes_per_rela);
  }
  return true;
}
