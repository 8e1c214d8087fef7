// The SPARC back-end records: the defaults with the SPARC constants and flags,
// then what the Solaris and VxWorks flavours change.  The hooks join the
// records as the SPARC back end's routines arrive.
#include "quib/sparc/elf32-sparc.h"

#include "quib/core/arch.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-vxworks.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

// Starts from the generic defaults and sets the identity fields before the reading and writing
// defaults are filled in. It then overrides the page sizes, GOT header, alignments, flags and
// SPARC hooks. Being constexpr, the record is built at compile time.
constexpr elf_backend_hooks sparc_record() {
  elf_backend_hooks b = elf_backend_defaults();
  b.arch = QUIB_ARCH_SPARC;
  b.target_id = ELF_TARGET_ID_SPARC;
  b.target_os = ELF_TARGET_OS_GENERIC;
  b.machine_code = EM_SPARC;
  b.alt_machine_1 = EM_SPARC32PLUS;
  b.alt_machine_2 = 0;
  b.osabi = 0;
  elf_backend_reading_defaults(b);
  elf_backend_writing_defaults(b);
  b.max_page_size = 0x10000;
  b.min_page_size = 0x2000;
  b.common_page_size = 0x2000;
  b.got_header_size = 4;
  b.static_tls_align = 1;
  b.stack_align = 16;
  b.strtab_flags = 0;
  // The flags are reset first, so only the bits listed below are set and no default flag carries
  // over.
  b.flags = elf_backend_flags{};
  b.flags.rela_allowed = 1;
  b.flags.rela_by_default = 1;
  b.flags.plt_relocs_rela = 1;
  b.flags.rela_addends_adjusted = 1;
  b.flags.plt_symbol_wanted = 1;
  b.flags.plt_alignment = 2;
  b.flags.gc_supported = 1;
  b.flags.refcounts_supported = 1;
  b.flags.got_symbol_wanted = 1;
  b.flags.dynbss_wanted = 1;
  b.flags.dynrelro_wanted = 1;
  b.flags.execstack_by_default = 1;
  b.flags.prpsinfo32_ugid16 = 1;
  b.copy_reloc_type = R_SPARC_COPY;
  b.rela_to_howto = sparc_set_rela_howto;
  b.object_recognised = sparc_recognise_machine;
  b.check_relocs = sparc_scan_relocs;
  b.relocate_section = _quib_sparc_elf_relocate_section;
  b.copy_indirect_symbol = sparc_merge_indirect_symbol;
  b.gc_mark_hook = sparc_mark_gc_section;
  b.final_write = sparc_finish_output_header;
  b.create_dynamic_sections = _quib_sparc_elf_create_dynamic_sections;
  b.adjust_dynamic_symbol = sparc_adjust_dynsym;
  b.fixup_symbol = sparc_fix_undefweak_dynsym;
  b.omit_section_dynsym = sparc_keep_got_dynsym;
  b.size_dynamic_sections = sparc_size_dynamic;
  b.add_dynamic_tags = sparc_add_dynamic_tags;
  b.dynamic_symbol_record = sparc_dynamic_symbol_record;
  b.finish_dynamic_tags = sparc_finish_dynamic_tags;
  b.finish_plt = sparc_finish_plt;
  b.finish_got = sparc_finish_got;
  b.reloc_class = elf32_sparc_reloc_type_class;
  b.plt_symbol_value = sparc_plt_entry_address;
  b.core_read_psinfo = sparc_read_core_psinfo;
  return b;
}

// The Solaris record is the plain one except for an 8-byte static TLS alignment, SHF_STRINGS on
// string tables, and a hook that copies section link fields.
constexpr elf_backend_hooks sparc_sol2_record() {
  elf_backend_hooks b = sparc_record();
  b.target_os = ELF_TARGET_OS_SOLARIS;
  b.static_tls_align = 8;
  b.strtab_flags = SHF_STRINGS;
  b.copy_special_section_fields = sparc_sol2_copy_section_link_fields;
  return b;
}

// The VxWorks record is the plain one with a 4 KiB minimum page, a 12-byte GOT header, read-only
// PLT handling, and the VxWorks symbol and emitted-relocation hooks.
constexpr elf_backend_hooks sparc_vxworks_record() {
  elf_backend_hooks b = sparc_record();
  b.target_os = ELF_TARGET_OS_VXWORKS;
  b.min_page_size = 0x1000;
  b.got_header_size = 12;
  b.flags.dynamic_relsz_excludes_plt = 1;
  b.flags.plt_relocs_target_got_plt = 1;
  b.flags.plt_read_only = 1;
  b.add_symbol_hook = vxworks_hook_add_symbol;
  b.output_symbol_hook = vxworks_hook_output_symbol;
  b.emit_relocs = vxworks_rewrite_emitted_relocs;
  return b;
}

}  // namespace

// constinit requires these records to be filled at compile time, so the target vectors that point
// to them never see them unfilled during static initialisation.
constinit const elf_backend_hooks elf32_sparc_backend = sparc_record();
constinit const elf_backend_hooks elf32_sparc_sol2_backend = sparc_sol2_record();
constinit const elf_backend_hooks elf32_sparc_vxworks_backend = sparc_vxworks_record();
