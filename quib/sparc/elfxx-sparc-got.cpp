// The SPARC GOT, its one home: once addresses are known, every slot the
// sizing gave out is written from the scan's records, with its .rela.got
// record, in the order of the slots (each input's local slots, the
// local-dynamic module pair, the global symbols', the local IFUNC symbols');
// then the header.  Relocating only reads a slot's offset.
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"
#include "support/hashtab.h"

namespace {

// The writing of one link's slots.  A record or word the sizing made no room
// for fails the walk (a damaged input asked for more than was counted).
struct got_writer {
  quib* output;
  quib_link_context* link;
  sparc_link_table* htab;
  quib_section* got;
  bool pic;
  uint64_t dtp;  // the start of the TLS segment, 0 without one
  bool failed;

  uint64_t address(uint64_t offset) const { return quib_section_output_address(got) + offset; }
  bool word(uint64_t offset, uint64_t value) {
    if (!got->contents || offset > got->size || got->size - offset < htab->bytes_per_word) return fail();
    htab->store_word(output, value, got->contents + offset);
    return true;
  }
  bool record(uint64_t offset, uint64_t symbol, uint32_t type, int64_t addend) {
    elf_irela r{address(offset), htab->make_r_info(nullptr, symbol, type), addend};
    return sparc_append_rela(output, htab->sections.rel_got, &r) || fail();
  }
  bool fail() {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    failed = true;
    return false;
  }

  // A plain slot the link fills with the value; relative: the dynamic linker adds the load address.
  bool plain(uint64_t offset, uint64_t value, bool relative) {
    if (!relative) return word(offset, value);
    return record(offset, 0, R_SPARC_RELATIVE, static_cast<int64_t>(value)) && word(offset, 0);
  }
  // A TLS slot with its dynamic relocations; tls_offset is the value from the TLS segment's start.
  bool tls(uint64_t offset, sparc_tls_slot kind, uint64_t dynamic_index, uint64_t tls_offset) {
    if (!word(offset, 0)) return false;
    if (kind == SPARC_TLS_SLOT_IE)
      return record(offset, dynamic_index, htab->tpoff_type, dynamic_index ? 0 : static_cast<int64_t>(tls_offset));
    if (!word(offset + 4, kind == SPARC_TLS_SLOT_GD && dynamic_index == 0 ? tls_offset : 0)) return false;
    if (!record(offset, dynamic_index, htab->dtpmod_type, 0)) return false;
    return kind != SPARC_TLS_SLOT_GD || dynamic_index == 0 || record(offset + 4, dynamic_index, htab->dtpoff_type, 0);
  }
};

// Whether a relocation loads the slot: an old GOT relocation names the
// symbol, or a GOTDATA_OP sequence does and the symbol lies out of the GOT's
// reach (within it the code takes the offset from the GOT itself).
bool slot_loaded(quib_link_context* link, uint8_t refs, elf_link_sym* entry, uint64_t value) {
  if (refs & SPARC_REF_GOT_LOAD) return true;
  return (refs & SPARC_REF_GOTDATA_OP) && !sparc_gotdata_offset_fits(link, entry, value);
}

// The address relocating gives a global symbol.
uint64_t global_value(const sparc_link_sym* h) {
  if (!quib_link_sym_defined(h) || !h->section || !h->section->output_section) return 0;
  return h->value + h->section->output_offset + h->section->output_section->vma;
}

// Whether the symbol walk of the final link finishes the symbol for the
// dynamic linker, or the GOT's finishing reaches it as a symbol that walk
// does not (a PIE's undefined weak symbol without a .dynsym entry).
bool finished_for_dynamic_linker(quib_link_context* link, const sparc_link_table* htab, const sparc_link_sym* h) {
  if (h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def && link->output_kind != QUIB_OUTPUT_RELOCATABLE) return true;
  if (link->output_kind == QUIB_OUTPUT_PIE && h->state == QUIB_LINK_UNDEFWEAK && h->dynsym_index == -1) return true;
  if (!htab->dynamic_sections_created || (h->dynsym_index == -1 && !h->forced_local)) return false;
  return !h->forced_local || (quib_link_pic(link) && !(h->state == QUIB_LINK_UNDEFWEAK &&
                                                       elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT));
}

// A dynamic symbol's slot with its GLOB_DAT or relative relocation; a
// non-PIC IFUNC's slot takes its PLT entry, the address the program compares with.
void dynamic_slot(got_writer& w, sparc_link_sym* h) {
  sparc_link_table* htab = w.htab;
  uint64_t slot = h->got.offset;
  if (!w.got->contents || slot > w.got->size || w.got->size - slot < htab->bytes_per_word) {
    quib_assert(false);
    return;
  }
  if (!w.pic && h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def) {
    quib_section* plt = htab->sections.plt ? htab->sections.plt : htab->sections.iplt;
    w.word(slot, quib_section_output_address(plt) + h->plt.offset);
    return;
  }
  elf_irela r;
  if (w.pic && quib_link_sym_defined(h) && elf_link_symbol_references_local(h, w.link, false)) {
    uint64_t address = quib_link_sym_output_address(h);
    r = {w.address(slot),
         htab->make_r_info(nullptr, 0, h->elf_type == ELF_STT_GNU_IFUNC ? R_SPARC_IRELATIVE : R_SPARC_RELATIVE),
         static_cast<int64_t>(address)};
  } else {
    uint64_t index = h->dynsym_index == -1 ? 0 : static_cast<uint64_t>(h->dynsym_index);
    r = {w.address(slot), htab->make_r_info(nullptr, index, R_SPARC_GLOB_DAT), 0};
  }
  // A record the sizing did not count is left out, as the slot's word says enough.
  sparc_append_rela(w.output, htab->sections.rel_got, &r);
  w.word(slot, 0);
}

// The slots of one global symbol (or local IFUNC symbol).
void global_slots(got_writer& w, sparc_link_sym* h) {
  uint64_t slot = h->got.offset;
  if (slot == ELF_NO_OFFSET) return;
  quib_link_context* link = w.link;
  if (h->tls_kind == SPARC_TLS_GD || h->tls_kind == SPARC_TLS_IE) {
    uint64_t index = h->dynsym_index != -1 ? static_cast<uint64_t>(h->dynsym_index) : 0;
    w.tls(slot, h->tls_kind == SPARC_TLS_IE ? SPARC_TLS_SLOT_IE : SPARC_TLS_SLOT_GD, index, global_value(h) - w.dtp);
    return;
  }
  if (!sparc_undefweak_stays_local(link, h) && finished_for_dynamic_linker(link, w.htab, h)) {
    dynamic_slot(w, h);
    return;
  }
  // Relocating an IFUNC symbol defined here goes through its PLT entry, never this slot.
  if (h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def) return;
  uint64_t value = global_value(h);
  if (!sparc_got_filled_by_link(link, w.htab, h) || !slot_loaded(link, h->ref_flags, h, value)) return;
  bool relative = w.pic && h->dynsym_index == -1 && !h->forced_local && h->state != QUIB_LINK_UNDEFWEAK;
  w.plain(slot, value, relative);
}

struct global_walk {
  got_writer* w;
};

bool walk_global(quib_link_sym* entry, void* data) {
  if (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING) return true;
  got_writer* w = static_cast<global_walk*>(data)->w;
  global_slots(*w, static_cast<sparc_link_sym*>(static_cast<elf_link_sym*>(entry)));
  return !w->failed;
}

int walk_local_ifunc(void** slot, void* data) {
  got_writer* w = static_cast<global_walk*>(data)->w;
  global_slots(*w, static_cast<sparc_link_sym*>(*slot));
  return !w->failed;
}

// The address relocating gives a local symbol, as the final link places
// it; false when its section was dropped from the output.
bool local_value(quib* output, sparc_link_table* htab, quib* input, uint32_t index, uint64_t* value) {
  const elf_isym* sym = elf_cached_local_symbol(&htab->local_symbol_cache, input, index);
  if (!sym) return false;
  quib_section* sec = elf_symbol_index_section(input, sym->st_shndx);
  if (!sec) sec = quib_und_section;
  uint64_t st_value = sym->st_value;
  if (sec->sec_info_type == QUIB_SEC_INFO_MERGE && elf_st_type(sym->st_info) != STT_SECTION)
    st_value = elf_merged_sym_value(output, sym, &sec, 0);
  if (!quib_is_abs_section(sec) && sec->output_section && quib_is_abs_section(sec->output_section) &&
      sec->sec_info_type != QUIB_SEC_INFO_MERGE && sec->sec_info_type != QUIB_SEC_INFO_JUST_SYMS)
    return false;
  *value = quib_section_output_address(sec) + st_value;
  return true;
}

// The local slots of one SPARC input.
void local_slots(got_writer& w, quib* input) {
  sparc_file_data* data = sparc_data(input);
  auto* local_got = static_cast<elf_got_plt*>(data->local_got_data);
  if (!local_got) return;
  uint64_t locals = data->symtab_hdr.sh_info;
  for (uint64_t i = 0; i < locals && !w.failed; i++) {
    uint64_t slot = local_got[i].offset;
    if (slot == ELF_NO_OFFSET) continue;
    uint8_t kind = data->local_tls_kinds[i];
    uint64_t value = 0;
    if (!local_value(w.output, w.htab, input, static_cast<uint32_t>(i), &value)) continue;
    if (kind == SPARC_TLS_GD || kind == SPARC_TLS_IE)
      w.tls(slot, kind == SPARC_TLS_IE ? SPARC_TLS_SLOT_IE : SPARC_TLS_SLOT_GD, 0, value - w.dtp);
    else if (slot_loaded(w.link, data->local_got_refs[i], nullptr, value))
      w.plain(slot, value, w.pic);
  }
}

}  // namespace

bool sparc_write_got_slots(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_section* got = htab->sections.got;
  if (!got || !got->contents || !htab->sections.rel_got) return true;
  got_writer w{output, link, htab, got, quib_link_pic(link), htab->tls_section ? htab->tls_section->vma : 0, false};
  for (quib* in = link->first_input; in && !w.failed; in = in->next_input) {
    if (!in->target || in->target->flavour != QUIB_FLAVOUR_ELF || !in->format_data) continue;
    if (elf_data(in)->target_id != ELF_TARGET_ID_SPARC) continue;
    local_slots(w, in);
  }
  if (!w.failed && htab->tls_ldm_got.offset != ELF_NO_OFFSET && !quib_link_executable(link))
    w.tls(htab->tls_ldm_got.offset, SPARC_TLS_SLOT_LD, 0, 0);
  global_walk walk{&w};
  if (!w.failed) quib_link_table_walk(htab, walk_global, &walk);
  if (!w.failed && htab->local_ifuncs) open_hashtab_walk_compacting(htab->local_ifuncs, walk_local_ifunc, &walk);
  return !w.failed;
}

bool sparc_finish_got(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  if (!sparc_write_got_slots(output, link)) return false;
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
