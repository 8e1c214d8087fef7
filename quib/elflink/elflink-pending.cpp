// Minimal forms of ELF linker services whose modules are not in the library
// yet, called by the SPARC back end's relocation scan and relocation.  Each is
// a stand-in until its module lands; delete it here then.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink-pending.h"

namespace {

bool is_defined(const quib_link_sym* e) { return e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK; }

quib_section* add_linker_section(quib* holder, const char* name, uint32_t flags, uint32_t align_power,
                                 uint32_t type) {
  quib_section* s = quib_section_add_with_flags(holder, name, flags);
  if (!s) return nullptr;
  s->align_power = align_power;
  if (elf_section_info* info = elf_section_data(s)) info->own_hdr.sh_type = type;
  return s;
}

}  // namespace

// Stand-in until the dynamic sections module lands.
bool elf_link_create_got_sections(quib* holder, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  const elf_backend_hooks* bed = link && link->output ? elf_backend_of(link->output) : nullptr;
  if (!table || !bed) return false;
  if (table->sections.got) return true;
  uint32_t flags = bed->dynamic_section_flags;
  quib_section* rel = add_linker_section(holder, bed->flags.plt_relocs_rela ? ".rela.got" : ".rel.got",
                                         flags | QUIB_SEC_READONLY, 2, bed->flags.plt_relocs_rela ? SHT_RELA : SHT_REL);
  quib_section* got = rel ? add_linker_section(holder, ".got", flags, 2, SHT_PROGBITS) : nullptr;
  if (!got) return false;
  table->sections.rel_got = rel;
  table->sections.got = got;
  got->size += bed->got_header_size;
  if (bed->flags.got_symbol_wanted) {
    quib_link_sym* entry = nullptr;
    if (!_quib_generic_link_add_one_symbol(link, holder, "_GLOBAL_OFFSET_TABLE_", QUIB_SYM_GLOBAL, got, 0, nullptr,
                                           false, false, &entry))
      return false;
    auto* sym = static_cast<elf_link_sym*>(entry);
    sym->elf_type = STT_OBJECT;
    sym->obj_def = 1;
    sym->st_other = (sym->st_other & ~3) | ELF_VISIBILITY_HIDDEN;
    table->got_sym = sym;
  }
  return true;
}

// Stand-in until the dynamic sections module lands.
bool elf_link_symbol_references_local(elf_link_sym* entry, quib_link_context* link, bool local_protected) {
  if (!entry) return true;
  uint8_t visibility = elf_visibility(entry->st_other);
  if (visibility == ELF_VISIBILITY_INTERNAL || visibility == ELF_VISIBILITY_HIDDEN || entry->forced_local)
    return true;
  bool common_definition = is_defined(entry) && !entry->obj_def && !entry->dyn_def;
  if (!entry->obj_def && !common_definition) return false;
  if (entry->dynsym_index == -1) return true;
  if (link->output_kind == QUIB_OUTPUT_EXECUTABLE || link->output_kind == QUIB_OUTPUT_PIE || link->symbolic)
    return true;
  if (visibility == ELF_VISIBILITY_DEFAULT) return false;
  if (!elf_link_table_of(link)) return true;
  if (link->indirect_extern_access > 0) return true;
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  bool function = entry->elf_type == STT_FUNC || entry->elf_type == ELF_STT_GNU_IFUNC;
  if ((link->protected_data_policy == 0 ||
       (link->protected_data_policy < 0 && !(bed && bed->flags.protected_data_external))) &&
      !function)
    return true;
  return local_protected;
}

// Stand-ins until .eh_frame parsing lands: no section is parsed, so garbage
// collection treats .eh_frame as an ordinary section and no FDE list exists.
void elf_eh_frame_parse(quib*, quib_link_context*, quib_section*, elf_reloc_cookie*) {}
bool elf_eh_gc_mark_section_fdes(quib_link_context*, quib_section*, quib_section*, elf_gc_mark_fn,
                                 elf_reloc_cookie*) {
  return true;
}
// Stand-in until .eh_frame_hdr lands: compact frame entries cannot be recorded.
bool elf_eh_add_frame_entry(quib_link_context*, quib_section*, elf_reloc_cookie*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
