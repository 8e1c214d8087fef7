// Minimal forms of ELF linker services whose modules are not in the library
// yet, called by the SPARC back end's relocation scan and relocation.  Each is
// a stand-in until its module lands; delete it here then.
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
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


// Stand-in until the dynamic sections module lands: the PLT and copy sections
// belong to links with dynamic sections, which cannot be made yet.
bool elf_link_create_plt_and_copy_sections(quib* holder, quib_link_context*) {
  _quib_report("%pB: dynamic sections are not supported yet", holder);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// Stand-in until the dynamic sections module lands: places a copy-relocated
// symbol in the dynamic .bss at its own alignment.
bool elf_link_adjust_copy_reloc_symbol(quib_link_context* link, elf_link_sym* entry, quib_section* dynbss) {
  uint32_t power = entry->section ? entry->section->align_power : 0;
  while (power > 0 && (entry->value & ((uint64_t{1} << power) - 1)) != 0) power--;
  if (power > dynbss->align_power) {
    if (power > 62) return false;
    dynbss->align_power = power;
  }
  uint64_t align = uint64_t{1} << power;
  uint64_t size = dynbss->size + align - 1 < dynbss->size ? ~uint64_t{0} : (dynbss->size + align - 1) & ~(align - 1);
  entry->section = dynbss;
  entry->value = size;
  dynbss->size = size + entry->sym_size;
  const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
  if (entry->protected_def &&
      (link->protected_data_policy == 0 ||
       (link->protected_data_policy < 0 && !(bed && bed->flags.protected_data_external))) &&
      link->client_ops && link->client_ops->error_message)
    quib_link_message(link->client_ops->error_message, "%P: copy reloc against protected `%pT' is dangerous\n",
                      entry->string);
  return true;
}

// Stand-ins until the dynamic sections module lands: no symbol is adjusted or
// exported, since no link has dynamic sections yet.
bool elf_link_fix_symbol_flags(elf_link_sym*, elf_link_failed_state*) { return true; }
bool elf_link_adjust_dynamic_symbol(quib_link_sym*, void*) { return true; }
bool elf_link_export_dynamic_symbol(quib_link_sym*, void*) { return true; }
