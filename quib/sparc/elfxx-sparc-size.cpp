// Deciding what each SPARC symbol needs before addresses are assigned:
// creating the dynamic sections, adjusting symbols that shared objects see
// (PLT entry, copy relocation or nothing), then giving every symbol and local
// symbol its PLT entry and GOT slots from the PLT and GOT families, settling
// its binding, and deciding once its needs record (what its PLT entry comes
// with, what its GOT slot holds, which of its relocations are copied), which
// is counted here.  The families size their sections from those counts, the
// input sections' dynamic relocation sections included.  The PLT and GOT
// writers and relocating read the records and fill exactly what is counted.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-vxworks.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"
#include "support/hashtab.h"

namespace {

constexpr uint64_t PLT_LIMIT = 0x400000;
constexpr uint64_t GOT_SYMBOL_BIAS = 0x1000;
constexpr uint64_t VXWORKS_PLT_RELOCS_HEADER = 24;  // two relocations
constexpr uint64_t VXWORKS_PLT_RELOCS_ENTRY = 36;   // three relocations
constexpr uint32_t VXWORKS_PLT_HEADER = 20, VXWORKS_PLT_HEADER_PIC = 12, VXWORKS_PLT_ENTRY = 32;
constexpr uint32_t INSN_BYTES = 4;

bool is_vxworks(const quib_link_context* link) {
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  return bed && bed->target_os == ELF_TARGET_OS_VXWORKS;
}

// Sections whose contents were dropped from the output.
bool is_discarded(const quib_section* s) {
  return !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section);
}

bool goes_to_tls_vars(const quib_section* s) {
  return s->output_section && strcmp(s->output_section->name, ".tls_vars") == 0;
}

// An undefined weak symbol the dynamic linker must resolve becomes dynamic.
bool dynamic_if_undefweak(quib_link_context* link, sparc_link_sym* h, bool zero) {
  if (h->state != QUIB_LINK_UNDEFWEAK || zero || h->dynsym_index != -1 || h->forced_local) return true;
  return elf_link_record_dynamic_symbol(link, h);
}

// Drops the count records the predicate picks.
template <class Drop>
void drop_records(elf_dyn_reloc_count** head, Drop drop) {
  for (elf_dyn_reloc_count** pp = head; *pp;) {
    if (drop(*pp))
      *pp = (*pp)->next;
    else
      pp = &(*pp)->next;
  }
}

bool size_plt_entry(quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h, bool zero) {
  bool pic = quib_link_pic(link);
  bool ifunc_here = h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def;
  bool wanted = (htab->dynamic_sections_created && h->plt.refcount > 0) || (ifunc_here && h->obj_ref);
  if (wanted) {
    if (!dynamic_if_undefweak(link, h, zero)) return false;
    wanted = ((pic || !h->forced_local) && (h->dynsym_index != -1 || h->forced_local)) || ifunc_here;
  }
  if (!wanted) {
    h->plt.offset = ELF_NO_OFFSET;
    h->needs_plt = 0;
    return true;
  }
  bool iplt = !htab->sections.plt;
  quib_section* s = iplt ? htab->sections.iplt : htab->sections.plt;
  if (!s) quib_abort("sparc_size_symbol_dynrelocs");
  bool vxworks = is_vxworks(link);
  uint64_t offset = elf_link_next_plt_offset(htab, iplt);
  if (offset >= PLT_LIMIT) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  bool first = (iplt ? htab->linkage.iplt_entries : htab->linkage.plt_entries) == 0;
  h->plt.offset = elf_link_take_plt_entry(htab, iplt);
  // Function addresses compare equal across the executable and its shared objects.
  if (!pic && !h->obj_def) {
    h->section = s;
    h->value = h->plt.offset;
  }
  if (!zero) {
    quib_section* rel = iplt ? htab->sections.rel_iplt : htab->sections.rel_plt;
    if (!rel) quib_abort("sparc_size_symbol_dynrelocs");
    if (iplt)
      rel->size += htab->bytes_per_rela;
    else
      htab->linkage.plt_relocs++;
  }
  if (vxworks) {
    if (htab->sections.got_plt) htab->linkage.got_plt_words++;
    // The loader's records of an executable's PLT: a header pair, then three an entry.
    if (!pic && htab->rela_plt_unloaded)
      htab->rela_plt_unloaded->size =
          (first ? VXWORKS_PLT_RELOCS_HEADER : htab->rela_plt_unloaded->size) + VXWORKS_PLT_RELOCS_ENTRY;
  }
  return true;
}

// A symbol with GOT references takes its slot: one word, two for a
// general-dynamic pair.  An initial-exec reference the executable resolves
// itself becomes local exec and takes none.
bool take_got_slot(quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h, bool zero) {
  if (h->got.refcount <= 0 || (quib_link_executable(link) && h->dynsym_index == -1 && h->tls_kind == SPARC_TLS_IE)) {
    h->got.offset = ELF_NO_OFFSET;
    return true;
  }
  if (!dynamic_if_undefweak(link, h, zero)) return false;
  if (!htab->sections.got || !htab->sections.rel_got) quib_abort("sparc_size_symbol_dynrelocs");
  h->got.offset = elf_link_take_got_words(htab, h->tls_kind == SPARC_TLS_GD ? 2 : 1);
  return true;
}

// Whether the link itself fills a global symbol's plain slot; otherwise the
// dynamic linker does, through the slot's GLOB_DAT or relative record.
bool got_filled_by_link(quib_link_context* link, const sparc_link_table* htab, sparc_link_sym* h) {
  bool pic = quib_link_pic(link);
  if (!htab->dynamic_sections_created || (!pic && (h->forced_local || h->dynsym_index == -1))) return true;
  if (!pic) return false;
  if (h->dynsym_index == -1 && !h->forced_local) return true;
  return elf_link_symbol_references_local(h, link, false);
}

// Whether the dynamic linker sees the symbol's slot: the symbol walk of the
// final link finishes the symbol for it, or the GOT reaches it as a symbol
// that walk does not (a PIE's undefined weak symbol without a .dynsym entry).
bool slot_for_dynamic_linker(quib_link_context* link, const sparc_link_table* htab, const sparc_link_sym* h) {
  if (sparc_undefweak_stays_local(link, h)) return false;
  if (h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def) return true;
  if (link->output_kind == QUIB_OUTPUT_PIE && h->state == QUIB_LINK_UNDEFWEAK && h->dynsym_index == -1) return true;
  if (!htab->dynamic_sections_created || (h->dynsym_index == -1 && !h->forced_local)) return false;
  return !h->forced_local || (quib_link_pic(link) && !(h->state == QUIB_LINK_UNDEFWEAK &&
                                                       elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT));
}

// What the symbol's plain slot holds.
sparc_got_kind plain_slot_kind(quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h) {
  bool pic = quib_link_pic(link);
  bool ifunc_here = h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def;
  if (slot_for_dynamic_linker(link, htab, h)) {
    // A non-PIC IFUNC's slot holds its PLT entry, the address the program compares with.
    if (!pic && ifunc_here) return sparc_got_kind::plt_entry;
    if (pic && quib_link_sym_defined(h) && elf_link_symbol_references_local(h, link, false))
      return h->elf_type == ELF_STT_GNU_IFUNC ? sparc_got_kind::irelative : sparc_got_kind::relative;
    return sparc_got_kind::glob_dat;
  }
  // Relocating an IFUNC symbol defined here goes through its PLT entry, never this slot.
  if (ifunc_here || !got_filled_by_link(link, htab, h)) return sparc_got_kind::untouched;
  bool relative = pic && h->dynsym_index == -1 && !h->forced_local && h->state != QUIB_LINK_UNDEFWEAK;
  return relative ? sparc_got_kind::link_relative : sparc_got_kind::link;
}

// The room the symbol's slot takes in the GOT's relocation section.
uint32_t got_records(quib_link_context* link, sparc_link_table* htab, const sparc_link_sym* h) {
  bool pic = quib_link_pic(link);
  bool has_index = h->dynsym_index != -1;
  if ((h->tls_kind == SPARC_TLS_GD && !has_index) || h->tls_kind == SPARC_TLS_IE || h->elf_type == ELF_STT_GNU_IFUNC)
    return 1;
  if (h->tls_kind == SPARC_TLS_GD) return 2;
  bool dynamic = (htab->dynamic_sections_created && (pic || !h->forced_local) && (has_index || h->forced_local)) ||
                 (!has_index && !h->forced_local && h->state != QUIB_LINK_UNDEFWEAK && pic);
  return !sparc_undefweak_stays_local(link, h) && dynamic ? 1 : 0;
}

// What the symbol's PLT entry comes with: no record where the sizing
// counted none (it resolves to zero); a jump-slot record against the
// symbol's dynamic index, which the dynamic linker binds; or, for an IFUNC
// symbol bound here or a symbol without a .dynsym entry, an IFUNC jump
// record calling the resolver at its address.  VxWorks' entries always have
// a jump-slot record.
sparc_plt_kind plt_kind(quib_link_context* link, const sparc_link_sym* h, bool zero) {
  if (h->plt.offset == ELF_NO_OFFSET) return sparc_plt_kind::none;
  if (zero) return sparc_plt_kind::bare;
  if (is_vxworks(link)) return sparc_plt_kind::jmp_slot;
  bool bound_here = h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def &&
                    (quib_link_executable(link) || elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT);
  return h->dynsym_index == -1 || bound_here ? sparc_plt_kind::jmp_irel : sparc_plt_kind::jmp_slot;
}

// The symbol's needs record: what its PLT entry comes with and where it
// lies, what its GOT slot holds, and which relocations against it are
// copied for the dynamic linker, and against what.
sparc_needs decide_needs(quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h, bool zero) {
  sparc_needs n{};
  bool pic = quib_link_pic(link);
  bool has_index = h->dynsym_index != -1;
  n.plt = static_cast<uint16_t>(plt_kind(link, h, zero));
  // The link has .iplt in place of .plt when it has no dynamic sections.
  n.plt_in_iplt = h->plt.offset != ELF_NO_OFFSET && !htab->sections.plt;
  if (h->got.offset != ELF_NO_OFFSET) {
    sparc_got_kind kind = h->tls_kind == SPARC_TLS_GD   ? sparc_got_kind::tls_gd
                          : h->tls_kind == SPARC_TLS_IE ? sparc_got_kind::tls_ie
                                                        : plain_slot_kind(link, htab, h);
    n.got = static_cast<uint16_t>(kind);
    n.got_records = static_cast<uint16_t>(got_records(link, htab, h));
    // A dynamic symbol's TLS slot is resolved at run time through its records.
    bool tls = kind == sparc_got_kind::tls_gd || kind == sparc_got_kind::tls_ie;
    n.got_resolved = tls ? has_index : !got_filled_by_link(link, htab, h);
  }
  if (pic) {
    // An undefined weak symbol the dynamic linker never sees stays 0.
    bool stays_zero = sparc_undefweak_stays_local(link, h);
    n.copy_absolute = !stays_zero;
    // Calls resolved inside the output need no relocation.
    n.copy_pc_relative = !stays_zero && !elf_link_symbol_references_local(h, link, true);
    n.copy_names_absolute = has_index && (!sparc_binds_locally(link, h) || !h->obj_def);
    n.copy_names_pc_relative = has_index;
    n.ifunc_copy = h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def && h->non_got_ref;
  } else if (has_index) {
    // Only a symbol the dynamic linker resolves: none of the executable's own.
    n.copy_absolute = n.copy_pc_relative =
        !h->non_got_ref &&
        ((h->dyn_def && !h->obj_def) || (h->state == QUIB_LINK_UNDEFWEAK && !zero) || h->state == QUIB_LINK_UNDEFINED);
    n.copy_names_absolute = n.copy_names_pc_relative = true;
  }
  n.ifunc_copy_names = has_index && !h->forced_local && !quib_link_executable(link);
  return n;
}

// Makes the symbol dynamic where its dynamic relocations ask for it: an
// undefined weak symbol the dynamic linker is to resolve (or, in
// position-independent output, one whose pc-relative relocations are not
// resolved inside it).
bool bind_for_dynamic_relocs(quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h, bool zero) {
  if (quib_link_pic(link)) {
    if (sparc_undefweak_stays_local(link, h)) {
      bool vxworks = is_vxworks(link);
      bool pc_relative = false;
      for (const elf_dyn_reloc_count* p = elf_link_extra(h).dyn_relocs; p && !pc_relative; p = p->next)
        pc_relative = p->pc_count > 0 && !(vxworks && goes_to_tls_vars(p->section));
      if (!h->non_got_ref || !pc_relative || elf_link_symbol_references_local(h, link, true)) return true;
      return h->dynsym_index != -1 || elf_link_record_dynamic_symbol(link, h);
    }
    if (h->state == QUIB_LINK_UNDEFWEAK && h->dynsym_index == -1 && !h->forced_local)
      return elf_link_record_dynamic_symbol(link, h);
    return true;
  }
  bool undefined = h->state == QUIB_LINK_UNDEFINED || h->state == QUIB_LINK_UNDEFWEAK;
  if ((!h->non_got_ref || (h->state == QUIB_LINK_UNDEFWEAK && !zero)) &&
      ((h->dyn_def && !h->obj_def) || (htab->dynamic_sections_created && undefined)))
    return dynamic_if_undefweak(link, h, zero);
  return true;
}

// Keeps of the symbol's count records the relocations relocating copies, as
// its needs say (VxWorks keeps none of .tls_vars in position-independent
// output); records left empty go.
void keep_copied_records(quib_link_context* link, sparc_link_sym* h) {
  const sparc_needs& n = h->needs;
  bool tls_vars_stay = quib_link_pic(link) && is_vxworks(link);
  drop_records(&h->extra->dyn_relocs, [&](elf_dyn_reloc_count* p) {
    if (tls_vars_stay && goes_to_tls_vars(p->section)) return true;
    uint64_t pc = n.copy_pc_relative ? p->pc_count : 0;
    uint64_t absolute = n.copy_absolute ? p->count - p->pc_count : 0;
    p->count = absolute + pc;
    p->pc_count = pc;
    return p->count == 0;
  });
}

// Adds the room of a symbol's kept records to their sections' relocation sections.
void count_kept_records(sparc_link_table* htab, const sparc_link_sym* h) {
  for (elf_dyn_reloc_count* p = elf_link_extra(h).dyn_relocs; p; p = p->next) {
    elf_section_info* info = elf_section_data(p->section);
    quib_section* sreloc = info ? elf_section_extra(info).dynamic_reloc_section : nullptr;
    quib_assert(sreloc != nullptr);
    if (sreloc) sreloc->size += p->count * htab->bytes_per_rela;
  }
}

// The local dynamic relocations and GOT slots of one SPARC input.
void size_local_symbols(quib_link_context* link, sparc_link_table* htab, quib* input) {
  bool vxworks = is_vxworks(link);
  sparc_file_data* data = sparc_data(input);
  // Only a file whose scan kept local dynamic relocations has lists to walk.
  for (quib_section* s = data->has_local_dynrelocs ? input->first_section : nullptr; s; s = s->next) {
    elf_section_info* info = elf_section_data(s);
    if (!info) continue;
    for (auto* p = elf_section_extra(info).local_dynamic_relocs; p; p = p->next) {
      if (is_discarded(p->section) || (vxworks && goes_to_tls_vars(p->section)) || p->count == 0) continue;
      quib_section* sreloc =
          htab->dynamic_sections_created
              ? (elf_section_data(p->section) ? elf_section_extra(p->section).dynamic_reloc_section : nullptr)
              : htab->sections.rel_iplt;
      quib_assert(sreloc != nullptr);
      if (sreloc) sreloc->size += p->count * htab->bytes_per_rela;
      quib_section* os = p->section->output_section;
      if (os && (os->flags & QUIB_SEC_READONLY)) {
        link->dt_flags |= ELF_DF_TEXTREL;
        quib_link_map_message(link, "%pB: dynamic relocation in read-only section `%pA'\n", p->section->owner,
                              p->section);
      }
    }
  }

  auto* local_got = static_cast<elf_got_plt*>(data->local_got_data);
  if (!local_got) return;
  uint64_t locals = data->symtab_hdr.sh_info;
  bool has_got = htab->sections.got && htab->sections.rel_got;
  for (uint64_t i = 0; i < locals; i++) {
    if (local_got[i].refcount <= 0) {
      local_got[i].offset = ELF_NO_OFFSET;
      continue;
    }
    if (!has_got) quib_abort("sparc_size_dynamic");
    uint8_t tls = data->local_tls_kinds[i];
    local_got[i].offset = elf_link_take_got_words(htab, tls == SPARC_TLS_GD ? 2 : 1);
    sparc_got_kind kind = sparc_local_got_kind(link, tls);
    data->local_got_kinds[i] = static_cast<uint8_t>(kind);
    htab->linkage.got_relocs += sparc_local_got_records(kind);
  }
}

// A link-table walk that can fail.
struct size_walk {
  quib_link_context* link;
  bool failed;
};

bool size_one_global(quib_link_sym* entry, void* data) {
  auto* walk = static_cast<size_walk*>(data);
  if (sparc_size_symbol_dynrelocs(entry, walk->link)) return true;
  walk->failed = true;
  return false;
}

int allocate_local_dynrelocs(void** slot, void* data) {
  auto* walk = static_cast<size_walk*>(data);
  auto* h = static_cast<sparc_link_sym*>(*slot);
  if (!h->forced_local || h->elf_type != ELF_STT_GNU_IFUNC || h->state != QUIB_LINK_DEFINED || !h->obj_def ||
      !h->obj_ref)
    quib_abort("allocate_local_dynrelocs");
  if (sparc_size_symbol_dynrelocs(h, walk->link)) return 1;
  walk->failed = true;
  return 0;
}

}  // namespace

void sparc_set_plt_layout(sparc_link_table* htab, bool vxworks) {
  elf_linkage_counts& c = htab->linkage;
  c.plt_header_size = htab->plt_header_size;
  c.plt_entry_size = htab->plt_entry_size;
  // VxWorks' PLT ends with its last entry and its GOT symbol stays at the start.
  c.plt_trailer_size = vxworks ? 0 : INSN_BYTES;
  c.got_symbol_bias = vxworks ? 0 : GOT_SYMBOL_BIAS;
}

bool _quib_sparc_elf_create_dynamic_sections(quib* holder, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  if (is_vxworks(link)) {
    if (!vxworks_create_plt_unloaded(holder, link, &htab->rela_plt_unloaded)) return false;
    htab->plt_header_size = quib_link_pic(link) ? VXWORKS_PLT_HEADER_PIC : VXWORKS_PLT_HEADER;
    htab->plt_entry_size = VXWORKS_PLT_ENTRY;
    sparc_set_plt_layout(htab, true);
  }
  const elf_linker_sections& s = htab->sections;
  if (!s.plt || !s.rel_plt || !s.dynbss || (!quib_link_pic(link) && !s.rel_bss))
    quib_abort("_quib_sparc_elf_create_dynamic_sections");
  return true;
}

bool sparc_adjust_dynsym(quib_link_context* link, elf_link_sym* entry) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  auto* h = static_cast<sparc_link_sym*>(entry);
  quib_assert(htab->dynobj && (h->needs_plt || h->elf_type == ELF_STT_GNU_IFUNC || h->weak_alias ||
                               (h->dyn_def && h->obj_ref && !h->obj_def)));

  bool code_notype =
      h->elf_type == STT_NOTYPE && quib_link_sym_defined(h) && h->section && (h->section->flags & QUIB_SEC_CODE);
  if (h->elf_type == STT_FUNC || h->elf_type == ELF_STT_GNU_IFUNC || h->needs_plt || code_notype) {
    if (h->plt.refcount <= 0 ||
        (h->elf_type != ELF_STT_GNU_IFUNC &&
         (elf_link_symbol_references_local(h, link, true) ||
          (h->state == QUIB_LINK_UNDEFWEAK && elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT)))) {
      // Calls to it are applied like plain calls.
      h->plt.offset = ELF_NO_OFFSET;
      h->needs_plt = 0;
    }
    return true;
  }
  h->plt.offset = ELF_NO_OFFSET;

  if (h->weak_alias) {
    elf_link_sym* def = elf_link_real_definition(h);
    quib_assert(def && quib_link_sym_defined(def));
    if (def && quib_link_sym_defined(def)) {
      h->section = def->section;
      h->value = def->value;
    }
    return true;
  }
  if (quib_link_pic(link) || !h->non_got_ref) return true;
  if (link->nocopyreloc || !elf_link_readonly_dynreloc_section(h)) {
    // The dynamic relocations stay instead of a copy.
    h->non_got_ref = 0;
    return true;
  }
  bool read_only = h->section && (h->section->flags & QUIB_SEC_READONLY);
  quib_section* target = read_only ? htab->sections.data_rel_ro : htab->sections.dynbss;
  quib_section* relocs = read_only ? htab->sections.rel_data_rel_ro : htab->sections.rel_bss;
  if (!target || !relocs) quib_abort("sparc_adjust_dynsym");
  if (h->section && (h->section->flags & QUIB_SEC_ALLOC) && h->sym_size != 0) {
    ++(read_only ? htab->linkage.relro_copies : htab->linkage.bss_copies);
    h->needs_copy = 1;
  }
  return elf_link_adjust_copy_reloc_symbol(link, h, target);
}

bool sparc_fix_undefweak_dynsym(quib_link_context* link, elf_link_sym* entry) {
  auto* h = static_cast<sparc_link_sym*>(entry);
  if (h->dynsym_index != -1 && sparc_undefweak_resolves_to_zero(link, h)) {
    // It resolves to zero: the dynamic linker never sees it.
    h->dynsym_index = -1;
    elf_link_table* table = elf_link_table_of(link);
    if (table && table->dynstr) elf_strtab_delref(table->dynstr, elf_link_extra(h).dynstr_offset);
  }
  return true;
}

bool sparc_keep_got_dynsym(quib* output, quib_link_context* link, quib_section* section) {
  // The GOT's output section keeps its section symbol for the dynamic linker.
  sparc_link_table* htab = sparc_table_of(link);
  quib_section* got = htab ? htab->sections.got : nullptr;
  if (got && got->output_section == section) return false;
  return elf_link_omit_section_dynsym_default(output, link, section);
}

void sparc_decide_needs(quib_link_context* link, sparc_link_sym* h) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return;
  h->needs = decide_needs(link, htab, h, sparc_undefweak_resolves_to_zero(link, h));
}

sparc_got_kind sparc_local_got_kind(const quib_link_context* link, uint8_t tls_kind) {
  if (tls_kind == SPARC_TLS_GD) return sparc_got_kind::tls_gd;
  if (tls_kind == SPARC_TLS_IE) return sparc_got_kind::tls_ie;
  // In position-independent output the dynamic linker adds the load address.
  return quib_link_pic(link) ? sparc_got_kind::link_relative : sparc_got_kind::link;
}

bool sparc_size_symbol_dynrelocs(quib_link_sym* entry, void* data) {
  if (entry->state == QUIB_LINK_INDIRECT) return true;
  auto* link = static_cast<quib_link_context*>(data);
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  auto* h = static_cast<sparc_link_sym*>(static_cast<elf_link_sym*>(entry));
  bool zero = sparc_undefweak_resolves_to_zero(link, h);
  // The PLT entry and the GOT slot, and the symbol made dynamic where its
  // slots or kept relocations need it: its binding is final after these.
  if (!size_plt_entry(link, htab, h, zero) || !take_got_slot(link, htab, h, zero)) return false;
  bool relocs = elf_link_extra(h).dyn_relocs != nullptr;
  if (relocs && !bind_for_dynamic_relocs(link, htab, h, zero)) return false;
  // What it needs, decided once, and counted.  Most symbols of a static
  // link need nothing: without an entry, a slot or a dynamic index, nothing
  // is copied.
  if (h->plt.offset != ELF_NO_OFFSET || h->got.offset != ELF_NO_OFFSET || h->dynsym_index != -1 ||
      quib_link_pic(link)) {
    h->needs = decide_needs(link, htab, h, zero);
    htab->linkage.got_relocs += h->needs.got_records;
  } else {
    h->needs = {};
  }
  if (relocs) {
    keep_copied_records(link, h);
    count_kept_records(htab, h);
  }
  return true;
}

bool sparc_size_dynamic(quib*, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_assert(htab->dynobj != nullptr);
  if (!htab->dynobj) return true;

  // From here on an executable has its interpreter; the .interp family
  // sizes the section.
  if (htab->dynamic_sections_created && quib_link_executable(link) && !link->no_dynamic_linker) {
    quib_assert(htab->sections.interp != nullptr);
    htab->interp = htab->sections.interp;
  }

  for (quib* in = link->first_input; in; in = in->next_input) {
    if (!in->target || in->target->flavour != QUIB_FLAVOUR_ELF || !in->format_data) continue;
    if (elf_data(in)->target_id != ELF_TARGET_ID_SPARC) continue;
    size_local_symbols(link, htab, in);
  }

  if (htab->tls_ldm_got.refcount > 0) {
    if (!htab->sections.got || !htab->sections.rel_got) quib_abort("sparc_size_dynamic");
    htab->tls_ldm_got.offset = elf_link_take_got_words(htab, 2);
    htab->linkage.got_relocs++;
  } else {
    htab->tls_ldm_got.offset = ELF_NO_OFFSET;
  }

  size_walk walk{link, false};
  quib_link_table_walk(htab, size_one_global, &walk);
  if (!walk.failed && htab->local_ifuncs)
    open_hashtab_walk_compacting(htab->local_ifuncs, allocate_local_dynrelocs, &walk);
  // The families size their sections from what was decided.
  return !walk.failed;
}

bool sparc_add_dynamic_tags(quib* output, quib_link_context* link) {
  if (!elf_link_add_dynamic_tags(output, link, true)) return false;
  sparc_link_table* htab = sparc_table_of(link);
  return !(htab && htab->dynamic_sections_created && is_vxworks(link)) || vxworks_add_tls_tags(output, link);
}
