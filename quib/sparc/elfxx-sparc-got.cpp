// The SPARC GOT, its one home: once addresses are known, every slot the
// sizing gave out is written as the sizing decided it (its kind and its
// room in .rela.got), in the order of the slots (each input's local slots,
// the local-dynamic module pair, the global symbols', the local IFUNC
// symbols'); then the header.  Relocating only reads a slot's offset.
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

// The writing of one link's slots.  Each slot has the room the sizing gave
// it in the GOT's relocation section; a record or word beyond that fails the
// walk (a damaged input asked for more than was counted).  Room a slot does
// not use stays an empty record.
struct got_writer {
  quib* output;
  quib_link_context* link;
  sparc_link_table* htab;
  quib_section* got;
  bool pic;
  uint64_t dtp;   // the start of the TLS segment, 0 without one
  uint32_t room;  // the records the current slot may still write
  bool failed;

  uint64_t address(uint64_t offset) const { return quib_section_output_address(got) + offset; }
  bool word(uint64_t offset, uint64_t value) {
    if (!got->contents || offset > got->size || got->size - offset < htab->bytes_per_word) return fail();
    htab->store_word(output, value, got->contents + offset);
    return true;
  }
  bool record(uint64_t offset, uint64_t symbol, uint32_t type, int64_t addend) {
    if (room == 0) return fail();
    room--;
    elf_irela r{address(offset), htab->make_r_info(nullptr, symbol, type), addend};
    return sparc_append_rela(output, htab->sections.rel_got, &r) || fail();
  }
  bool fail() {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    failed = true;
    return false;
  }

  // A slot the dynamic linker fills from one record.
  bool by_record(uint64_t offset, uint64_t symbol, uint32_t type, uint64_t addend) {
    return record(offset, symbol, type, static_cast<int64_t>(addend)) && word(offset, 0);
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

  // Writes one slot of the kind the sizing decided, value being the
  // address relocating gives its symbol.  The slots the link fills are
  // written only when a relocation loads them: an old GOT relocation names
  // the symbol, or a GOTDATA_OP sequence does and the symbol lies out of the
  // GOT's reach (within it the code takes the offset from the GOT itself).
  void slot(uint64_t offset, sparc_got_kind kind, uint32_t records, uint8_t refs, sparc_link_sym* h, uint64_t value) {
    room = records;
    uint64_t index = h && h->dynsym_index != -1 ? static_cast<uint64_t>(h->dynsym_index) : 0;
    auto loaded = [&] {
      return (refs & SPARC_REF_GOT_LOAD) ||
             ((refs & SPARC_REF_GOTDATA_OP) && !sparc_gotdata_offset_fits(link, h, value));
    };
    switch (kind) {
      case sparc_got_kind::link:
        if (loaded()) word(offset, value);
        return;
      case sparc_got_kind::link_relative:
        if (loaded()) by_record(offset, 0, R_SPARC_RELATIVE, value);
        return;
      case sparc_got_kind::relative:
        by_record(offset, 0, R_SPARC_RELATIVE, quib_link_sym_output_address(h));
        return;
      case sparc_got_kind::irelative:
        by_record(offset, 0, R_SPARC_IRELATIVE, quib_link_sym_output_address(h));
        return;
      case sparc_got_kind::glob_dat:
        by_record(offset, index, R_SPARC_GLOB_DAT, 0);
        return;
      case sparc_got_kind::plt_entry: {
        quib_section* plt = htab->sections.plt ? htab->sections.plt : htab->sections.iplt;
        word(offset, quib_section_output_address(plt) + h->plt.offset);
        return;
      }
      case sparc_got_kind::tls_gd:
      case sparc_got_kind::tls_ie:
        tls(offset, kind == sparc_got_kind::tls_ie ? SPARC_TLS_SLOT_IE : SPARC_TLS_SLOT_GD, index, value - dtp);
        return;
      case sparc_got_kind::none:
      case sparc_got_kind::untouched:
        return;
    }
  }
};

// The address relocating gives a global symbol.
uint64_t global_value(const sparc_link_sym* h) {
  if (!quib_link_sym_defined(h) || !h->section || !h->section->output_section) return 0;
  return h->value + h->section->output_offset + h->section->output_section->vma;
}

// The slots of one global symbol (or local IFUNC symbol).
void global_slots(got_writer& w, sparc_link_sym* h) {
  if (h->got.offset == ELF_NO_OFFSET) return;
  w.slot(h->got.offset, static_cast<sparc_got_kind>(h->needs.got), h->needs.got_records, h->ref_flags, h,
         global_value(h));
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
    uint64_t value = 0;
    // A slot of a symbol whose section was dropped keeps its room unused.
    if (!local_value(w.output, w.htab, input, static_cast<uint32_t>(i), &value)) continue;
    auto kind = static_cast<sparc_got_kind>(data->local_got_kinds[i]);
    w.slot(slot, kind, sparc_local_got_records(kind), data->local_got_refs[i], nullptr, value);
  }
}

}  // namespace

bool sparc_write_got_slots(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_section* got = htab->sections.got;
  if (!got || !got->contents || !htab->sections.rel_got) return true;
  got_writer w{output, link, htab, got, quib_link_pic(link), htab->tls_section ? htab->tls_section->vma : 0, 0, false};
  for (quib* in = link->first_input; in && !w.failed; in = in->next_input) {
    if (!in->target || in->target->flavour != QUIB_FLAVOUR_ELF || !in->format_data) continue;
    if (elf_data(in)->target_id != ELF_TARGET_ID_SPARC) continue;
    local_slots(w, in);
  }
  if (!w.failed && htab->tls_ldm_got.offset != ELF_NO_OFFSET && !quib_link_executable(link)) {
    w.room = 1;
    w.tls(htab->tls_ldm_got.offset, SPARC_TLS_SLOT_LD, 0, 0);
  }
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
  return true;
}
