// Finishing the SPARC dynamic symbols and sections at the end of the final
// link: each symbol's PLT entry with its jump-slot record, copy relocations,
// the PLT-related .dynamic entries, the PLT header, and the PLT entries of
// the symbols the global symbol walk does not reach.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elf-vxworks.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"
#include "support/hashtab.h"

namespace {

bool is_vxworks(const quib* output) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  return bed && bed->target_os == ELF_TARGET_OS_VXWORKS;
}

elf_irela record(sparc_link_table* htab, uint64_t offset, uint64_t symbol, uint32_t type, int64_t addend) {
  return elf_irela{offset, htab->make_r_info(nullptr, symbol, type), addend};
}

uint64_t dynamic_index(const sparc_link_sym* h) {
  return h->dynsym_index == -1 ? 0 : static_cast<uint64_t>(h->dynsym_index);
}

// The symbol record of a PLT entry must not act as a definition.
void hide_entry_definition(const sparc_link_sym* h, elf_isym* symbol, bool zero) {
  if (symbol && !zero && !h->obj_def) {
    symbol->st_shndx = SHN_UNDEF;
    if (!h->obj_ref_strong) symbol->st_value = 0;
  }
}

bool write_plt_entry(quib* output, quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h, elf_isym* symbol,
                     bool zero) {
  quib_section* plt = htab->sections.plt ? htab->sections.plt : htab->sections.iplt;
  quib_section* relplt = htab->sections.plt ? htab->sections.rel_plt : htab->sections.rel_iplt;
  if (!plt || !relplt) quib_abort("_quib_sparc_elf_finish_dynamic_symbol");
  if (is_vxworks(output)) {
    if (!sparc_vxworks_write_plt_entry(output, link, h, dynamic_index(h))) return false;
    hide_entry_definition(h, symbol, zero);
    return true;
  }
  uint64_t entry_offset = 0;
  uint32_t index = htab->write_plt_entry(output, plt, h->plt.offset, plt->size, &entry_offset);
  uint64_t offset = quib_section_output_address(plt) + entry_offset;
  bool ifunc_entry =
      h->dynsym_index == -1 || (h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def &&
                                (quib_link_executable(link) || elf_visibility(h->st_other) != ELF_VISIBILITY_DEFAULT));
  elf_irela rel;
  if (ifunc_entry) {
    quib_assert(quib_link_sym_defined(h));
    rel = record(htab, offset, 0, R_SPARC_JMP_IREL, static_cast<int64_t>(quib_link_sym_output_address(h)));
  } else {
    rel = record(htab, offset, dynamic_index(h), R_SPARC_JMP_SLOT, 0);
  }
  // The record's place follows from the entry's, not from the order of writing.
  uint64_t at = uint64_t{index} * htab->bytes_per_rela;
  bool fits = relplt->contents && at <= relplt->size && relplt->size - at >= htab->bytes_per_rela;
  quib_assert(fits);
  if (fits) elf32_swap_out_rela(output, &rel, relplt->contents + at);
  hide_entry_definition(h, symbol, zero);
  return true;
}

struct finish_walk {
  quib_link_context* link;
  bool failed;
};

int finish_local_ifunc(void** slot, void* data) {
  auto* walk = static_cast<finish_walk*>(data);
  auto* h = static_cast<sparc_link_sym*>(*slot);
  if (_quib_sparc_elf_finish_dynamic_symbol(walk->link->output, walk->link, h, nullptr)) return 1;
  walk->failed = true;
  return 0;
}

// Undefined weak symbols that no .dynsym entry stands for still get their entries.
bool finish_undefweak(quib_link_sym* entry, void* data) {
  auto* walk = static_cast<finish_walk*>(data);
  auto* h = static_cast<sparc_link_sym*>(static_cast<elf_link_sym*>(entry));
  if (h->state != QUIB_LINK_UNDEFWEAK || h->dynsym_index != -1) return true;
  if (_quib_sparc_elf_finish_dynamic_symbol(walk->link->output, walk->link, h, nullptr)) return true;
  walk->failed = true;
  return false;
}

void fix_dynamic_entries(quib* output, sparc_link_table* htab, quib_section* dynamic) {
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  quib_section* plt = htab->sections.plt;
  quib_section* relplt = htab->sections.rel_plt;
  bool vxworks = is_vxworks(output);
  for (uint64_t at = 0; dynamic->contents && at + ct->dyn_size <= dynamic->size; at += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dynamic->contents + at, &e);
    if (vxworks && (e.d_tag == DT_PLTGOT || vxworks_fill_tls_tag(output, &e))) {
      if (e.d_tag == DT_PLTGOT && htab->sections.got_plt) e.d_val = quib_section_output_address(htab->sections.got_plt);
      ct->dyn_out(output, &e, dynamic->contents + at);
      continue;
    }
    switch (e.d_tag) {
      case DT_PLTGOT:
        e.d_val = plt ? quib_section_output_address(plt) : 0;
        break;
      case DT_JMPREL:
        e.d_val = relplt ? quib_section_output_address(relplt) : 0;
        break;
      case DT_PLTRELSZ:
        e.d_val = relplt ? relplt->size : 0;
        break;
      default:
        continue;
    }
    ct->dyn_out(output, &e, dynamic->contents + at);
  }
}

void set_output_entsize(quib_section* s, uint64_t entsize) {
  quib_section* os = s->output_section;
  if (os && !quib_is_abs_section(os) && os->format_data) elf_section_data(os)->own_hdr.sh_entsize = entsize;
}

}  // namespace

bool _quib_sparc_elf_finish_dynamic_symbol(quib* output, quib_link_context* link, elf_link_sym* entry,
                                           elf_isym* symbol) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  auto* h = static_cast<sparc_link_sym*>(entry);
  bool zero = sparc_undefweak_resolves_to_zero(link, h);

  if (h->plt.offset != ELF_NO_OFFSET && !write_plt_entry(output, link, htab, h, symbol, zero)) return false;

  // The GOT writes the symbol's slot; a non-PIC IFUNC's slot, holding its
  // PLT entry, is all the symbol needs.
  if (static_cast<sparc_got_kind>(h->needs.got) == sparc_got_kind::plt_entry) return true;

  if (symbol) {
    const char* name = h->string;
    if (strcmp(name, "_DYNAMIC") == 0 || (!is_vxworks(output) && (strcmp(name, "_GLOBAL_OFFSET_TABLE_") == 0 ||
                                                                  strcmp(name, "_PROCEDURE_LINKAGE_TABLE_") == 0)))
      symbol->st_shndx = SHN_ABS;
  }
  return true;
}

bool sparc_finish_dynamic_tags(quib* output, quib_link_context* link, quib_section* dynamic) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_assert(htab->sections.plt != nullptr && dynamic != nullptr);
  if (dynamic) fix_dynamic_entries(output, htab, dynamic);
  return true;
}

bool sparc_finish_plt(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_section* plt = htab->sections.plt;
  if (plt && plt->size > 0 && plt->contents) {
    if (is_vxworks(output)) {
      if (!sparc_vxworks_finish_plt(output, link)) return false;
    } else {
      // The dynamic linker fills the reserved entries at run time.
      memset(plt->contents, 0, htab->plt_header_size < plt->size ? htab->plt_header_size : plt->size);
      if (plt->size >= 4) htab->store_word(output, SPARC_INSN_NOP, plt->contents + plt->size - 4);
    }
  }
  if (plt) set_output_entsize(plt, 0);
  return true;
}

bool sparc_finish_unreached_symbols(quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  finish_walk walk{link, false};
  if (htab->local_ifuncs) open_hashtab_walk_compacting(htab->local_ifuncs, finish_local_ifunc, &walk);
  if (!walk.failed && link->output_kind == QUIB_OUTPUT_PIE) quib_link_table_walk(htab, finish_undefweak, &walk);
  return !walk.failed;
}
