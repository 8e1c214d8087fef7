// The SPARC GOT: which of the slots the sizing gave out are written, and the
// writing of every slot with the dynamic relocation that goes with it.  A
// slot the link fills takes the value the relocation pass computes the first
// time a relocation uses it; a dynamic symbol's slot is written when its
// .dynsym entry is; the header is written when the GOT family is finished.
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

uint64_t slot_address(const sparc_link_table* htab, uint64_t offset) {
  return quib_section_output_address(htab->sections.got) + offset;
}

// False, adding nothing, when the sizing left no room for the record.
bool add_reloc(quib* output, sparc_link_table* htab, uint64_t offset, uint64_t symbol, uint32_t type, int64_t addend) {
  elf_irela r{slot_address(htab, offset), htab->make_r_info(nullptr, symbol, type), addend};
  return sparc_append_rela(output, htab->sections.rel_got, &r);
}

// The slot's bytes, or null when the sizing made no such slot.
uint8_t* slot_bytes(sparc_link_table* htab, uint64_t offset, uint64_t bytes) {
  quib_section* got = htab->sections.got;
  if (!got || !got->contents || offset > got->size || got->size - offset < bytes) return nullptr;
  return got->contents + offset;
}

// The record of written slots, one byte a word, made when first asked for.
uint8_t* written_record(sparc_link_table* htab) {
  quib_section* got = htab->sections.got;
  if (!htab->got_written && got && got->size && htab->dynobj) {
    htab->got_written_words = got->size / htab->bytes_per_word;
    htab->got_written = static_cast<uint8_t*>(quib_pool_zalloc(htab->dynobj, htab->got_written_words));
  }
  return htab->got_written;
}

}  // namespace

bool sparc_got_slot_written(sparc_link_table* htab, uint64_t offset) {
  if (offset == ELF_NO_OFFSET) return true;
  uint8_t* written = written_record(htab);
  uint64_t word = offset / htab->bytes_per_word;
  return written && word < htab->got_written_words && written[word];
}

bool sparc_got_claim_slot(sparc_link_table* htab, uint64_t offset) {
  if (sparc_got_slot_written(htab, offset)) return false;
  uint8_t* written = written_record(htab);
  uint64_t word = offset / htab->bytes_per_word;
  if (written && word < htab->got_written_words) written[word] = 1;
  return true;
}

bool sparc_got_fill_slot(quib* output, sparc_link_table* htab, uint64_t offset, uint64_t value, bool relative) {
  uint64_t word = value;
  if (relative) {
    // The dynamic linker adds the load address.
    if (!add_reloc(output, htab, offset, 0, R_SPARC_RELATIVE, static_cast<int64_t>(value))) return false;
    word = 0;
  }
  uint8_t* place = slot_bytes(htab, offset, 4);
  if (!place) return false;
  htab->store_word(output, word, place);
  return true;
}

bool sparc_got_fill_tls_slot(quib* output, sparc_link_table* htab, uint64_t offset, sparc_tls_slot kind,
                             uint64_t dynamic_index, uint64_t tls_offset) {
  // An initial-exec slot is one word; the others are pairs.
  uint8_t* place = slot_bytes(htab, offset, kind == SPARC_TLS_SLOT_IE ? 4 : 8);
  if (!place) return false;
  htab->store_word(output, 0, place);
  if (kind == SPARC_TLS_SLOT_IE)
    return add_reloc(output, htab, offset, dynamic_index, htab->tpoff_type,
                     dynamic_index ? 0 : static_cast<int64_t>(tls_offset));
  if (!add_reloc(output, htab, offset, dynamic_index, htab->dtpmod_type, 0)) return false;
  if (kind == SPARC_TLS_SLOT_GD && dynamic_index == 0) {
    htab->store_word(output, tls_offset, place + 4);
    return true;
  }
  htab->store_word(output, 0, place + 4);
  return kind != SPARC_TLS_SLOT_GD || add_reloc(output, htab, offset + 4, dynamic_index, htab->dtpoff_type, 0);
}

bool sparc_got_give_up_slot(quib* output, sparc_link_table* htab, uint64_t offset) {
  if (!sparc_got_claim_slot(htab, offset)) return true;
  // The slot the sizing counted is not needed: its relocation is filled with a blank one.
  elf_irela none{};
  return sparc_append_rela(output, htab->sections.rel_got, &none);
}

bool sparc_got_write_dynamic_slot(quib* output, quib_link_context* link, sparc_link_sym* h) {
  sparc_link_table* htab = sparc_table_of(link);
  quib_section* got = htab ? htab->sections.got : nullptr;
  quib_section* relgot = htab ? htab->sections.rel_got : nullptr;
  quib_assert(got != nullptr && relgot != nullptr);
  if (!got || !relgot) return true;
  uint64_t slot = h->got.offset;
  bool fits = got->contents && slot <= got->size && got->size - slot >= htab->bytes_per_word;
  quib_assert(fits);
  if (!fits) return true;
  bool pic = quib_link_pic(link);
  if (!pic && h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def) {
    // The slot holds the PLT entry, the address the program compares with.
    quib_section* plt = htab->sections.plt ? htab->sections.plt : htab->sections.iplt;
    htab->store_word(output, quib_section_output_address(plt) + h->plt.offset, got->contents + slot);
    return false;
  }
  if (pic && quib_link_sym_defined(h) && elf_link_symbol_references_local(h, link, false)) {
    uint64_t address = h->section ? quib_section_output_address(h->section) + h->value : 0;
    add_reloc(output, htab, slot, 0, h->elf_type == ELF_STT_GNU_IFUNC ? R_SPARC_IRELATIVE : R_SPARC_RELATIVE,
              static_cast<int64_t>(address));
  } else {
    add_reloc(output, htab, slot, h->dynsym_index == -1 ? 0 : static_cast<uint64_t>(h->dynsym_index), R_SPARC_GLOB_DAT,
              0);
  }
  htab->store_word(output, 0, got->contents + slot);
  return true;
}

bool sparc_finish_got(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  if (quib_section* got = htab->sections.got) {
    // The first word is .dynamic's address, for the dynamic linker.
    quib_section* dynamic = htab->dynobj ? htab->sections.dynamic : nullptr;
    if (got->size > 0 && got->contents)
      htab->store_word(output, dynamic ? quib_section_output_address(dynamic) : 0, got->contents);
    quib_section* os = got->output_section;
    if (os && !quib_is_abs_section(os) && os->format_data)
      elf_section_data(os)->own_hdr.sh_entsize = htab->bytes_per_word;
  }
  return sparc_finish_unreached_symbols(link);
}
