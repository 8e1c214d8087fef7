// Finishing the SPARC dynamic symbols and sections at the end of the final
// link: the record of a symbol the dynamic linker sees, every PLT entry with
// its record as the sizing decided it (global and local IFUNC symbols
// alike), the PLT header, and the PLT-related .dynamic entries.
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

uint64_t dynamic_index(const sparc_link_sym* h) {
  return h->dynsym_index == -1 ? 0 : static_cast<uint64_t>(h->dynsym_index);
}

// One symbol's PLT entry and its record, as its needs say.
bool write_plt_entry(quib* output, quib_link_context* link, sparc_link_table* htab, sparc_link_sym* h) {
  const sparc_needs& n = h->needs;
  auto kind = static_cast<sparc_plt_kind>(n.plt);
  if (kind == sparc_plt_kind::none) return true;
  quib_section* plt = n.plt_in_iplt ? htab->sections.iplt : htab->sections.plt;
  quib_section* relplt = n.plt_in_iplt ? htab->sections.rel_iplt : htab->sections.rel_plt;
  if (!plt || !relplt) quib_abort("sparc_write_plt_entries");
  if (is_vxworks(output)) return sparc_vxworks_write_plt_entry(output, link, h, kind != sparc_plt_kind::bare);
  uint64_t entry_offset = 0;
  uint32_t index = htab->write_plt_entry(output, plt, h->plt.offset, plt->size, &entry_offset);
  if (kind == sparc_plt_kind::bare) return true;
  uint64_t offset = quib_section_output_address(plt) + entry_offset;
  elf_irela rel;
  if (kind == sparc_plt_kind::jmp_irel) {
    quib_assert(quib_link_sym_defined(h));
    rel = {offset, htab->make_r_info(nullptr, 0, R_SPARC_JMP_IREL),
           static_cast<int64_t>(quib_link_sym_output_address(h))};
  } else {
    rel = {offset, htab->make_r_info(nullptr, dynamic_index(h), R_SPARC_JMP_SLOT), 0};
  }
  // The record's place follows from the entry's, not from the order of writing.
  uint64_t at = uint64_t{index} * htab->bytes_per_rela;
  bool fits = relplt->contents && at <= relplt->size && relplt->size - at >= htab->bytes_per_rela;
  quib_assert(fits);
  if (fits) elf32_swap_out_rela(output, &rel, relplt->contents + at);
  return true;
}

struct plt_walk {
  quib* output;
  quib_link_context* link;
  sparc_link_table* htab;
  bool failed;
};

bool write_global_entry(quib_link_sym* entry, void* data) {
  if (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING) return true;
  auto* walk = static_cast<plt_walk*>(data);
  auto* h = static_cast<sparc_link_sym*>(static_cast<elf_link_sym*>(entry));
  if (write_plt_entry(walk->output, walk->link, walk->htab, h)) return true;
  walk->failed = true;
  return false;
}

int write_local_ifunc_entry(void** slot, void* data) {
  auto* walk = static_cast<plt_walk*>(data);
  if (write_plt_entry(walk->output, walk->link, walk->htab, static_cast<sparc_link_sym*>(*slot))) return 1;
  walk->failed = true;
  return 0;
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

bool sparc_dynamic_symbol_record(quib_link_context* link, const elf_link_sym* entry, elf_isym* symbol) {
  if (!sparc_table_of(link)) return false;
  const auto* h = static_cast<const sparc_link_sym*>(entry);
  auto plt = static_cast<sparc_plt_kind>(h->needs.plt);
  // The record of a PLT entry must not act as a definition: it stays the
  // entry's address only where a regular object takes the function's address.
  if ((plt == sparc_plt_kind::jmp_slot || plt == sparc_plt_kind::jmp_irel) && !h->obj_def) {
    symbol->st_shndx = SHN_UNDEF;
    if (!h->obj_ref_strong) symbol->st_value = 0;
  }
  // A non-PIC IFUNC's slot holds its PLT entry: its record is all it needs.
  if (static_cast<sparc_got_kind>(h->needs.got) == sparc_got_kind::plt_entry) return true;
  const char* name = h->string;
  if (strcmp(name, "_DYNAMIC") == 0 || (!is_vxworks(link->output) && (strcmp(name, "_GLOBAL_OFFSET_TABLE_") == 0 ||
                                                                      strcmp(name, "_PROCEDURE_LINKAGE_TABLE_") == 0)))
    symbol->st_shndx = SHN_ABS;
  return true;
}

bool sparc_finish_dynamic_tags(quib* output, quib_link_context* link, quib_section* dynamic) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  quib_assert(htab->sections.plt != nullptr && dynamic != nullptr);
  if (dynamic) fix_dynamic_entries(output, htab, dynamic);
  return true;
}

bool sparc_write_plt_entries(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  // A symbol with an entry has it in .plt or .iplt: with both empty (a
  // static link, say) there is nothing to walk the symbols for.
  auto holds_entries = [](const quib_section* s) { return s && s->size > 0; };
  if (!holds_entries(htab->sections.plt) && !holds_entries(htab->sections.iplt)) return true;
  plt_walk walk{output, link, htab, false};
  quib_link_table_walk(htab, write_global_entry, &walk);
  if (!walk.failed && htab->local_ifuncs)
    open_hashtab_walk_compacting(htab->local_ifuncs, write_local_ifunc_entry, &walk);
  return !walk.failed;
}

bool sparc_finish_plt(quib* output, quib_link_context* link) {
  if (!sparc_write_plt_entries(output, link)) return false;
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
