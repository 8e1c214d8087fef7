// The back end of the ELF32 vectors of no particular machine ("elf32-little",
// "elf32-big"): its record, the one relocation descriptor every relocation
// gets, and the add-symbols step that refuses inputs with relocations.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"

namespace {

constexpr reloc_howto generic_howto = [] {
  reloc_howto h{};
  h.type = 0;
  h.name = "UNKNOWN";
  return h;
}();

constexpr elf_backend_hooks make_generic_backend() {
  elf_backend_hooks b = elf_backend_defaults();
  b.rela_to_howto = elf32_gen_set_howto;
  b.rel_to_howto = elf32_gen_set_rel_howto;
  b.special_section = elf_find_special_section;
  b.init_index_section = _quib_noop_link_hook;
  b.final_write = elf_final_write_checks;
  b.modify_headers = elf_fix_headers_after_layout;
  b.init_file_header = elf_fill_file_header;
  b.reloc_class = elf_reloc_class_normal;
  b.is_function_type = elf_type_is_function;
  b.function_symbol_size = elf_probe_function_symbol;
  b.plt_reloc_target = elf_section_for_plt_relocs;
  b.copy_special_section_fields = elf_special_section_fields_copy;
  b.secondary_relocs_init = elf_secondary_relocs_init;
  b.secondary_relocs_read = elf_secondary_relocs_read;
  b.secondary_relocs_write = elf_secondary_relocs_write;
  return b;
}

}  // namespace

constinit const elf_backend_hooks elf32_generic_backend = make_generic_backend();

bool elf32_gen_set_howto(quib*, quib_reloc* reloc, elf_irela*) {
  reloc->howto = &generic_howto;
  return true;
}

bool elf32_gen_set_rel_howto(quib* file, quib_reloc* reloc, elf_irela* rel) {
  return elf32_gen_set_howto(file, reloc, rel);
}

void elf32_gen_refuse_relocs(quib* file, quib_section* section, void* refused) {
  if (!(section->flags & QUIB_SEC_RELOC)) return;
  const elf_file_data* d = elf_data(file);
  _quib_report("%pB: relocations in generic ELF (EM: %d)", file, static_cast<int32_t>(d ? d->ehdr.e_machine : 0));
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  *static_cast<bool*>(refused) = true;
}

bool elf32_gen_add_symbols(quib* file, quib_link_context* link) {
  bool refused = false;
  quib_map_over_sections(file, elf32_gen_refuse_relocs, &refused);
  if (refused) return false;
  return elf_link_add_input_symbols(file, link);
}
