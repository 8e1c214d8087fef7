// What the VxWorks flavour of an ELF back end shares with the ELF linker: the
// GOT-table symbols "__GOTT_BASE__" and "__GOTT_INDEX__", the relocations kept
// for the VxWorks loader (".rela.plt.unloaded"), relocations emitted into
// linked outputs, the TLS entries of .dynamic and the final header step.
#pragma once
#include <cstdint>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"

struct elf_idyn;

// The .dynamic tags of the VxWorks TLS sections.
enum : uint64_t {
  DT_VX_WRS_TLS_DATA_START = 0x60000010,
  DT_VX_WRS_TLS_DATA_SIZE = 0x60000011,
  DT_VX_WRS_TLS_VARS_START = 0x60000012,
  DT_VX_WRS_TLS_VARS_SIZE = 0x60000013,
  DT_VX_WRS_TLS_DATA_ALIGN = 0x60000015,
};

bool vxworks_is_gott_name(const quib_target* vector, const char* name);
// add_symbol_hook: the GOT-table symbols of shared inputs and PIC links are weak.
bool vxworks_hook_add_symbol(quib* file, quib_link_context* link, elf_isym* symbol, const char** name, uint32_t* flags,
                             quib_section** section, uint64_t* value);
// output_symbol_hook: undefined weak GOT-table symbols are written global.
int vxworks_hook_output_symbol(quib_link_context* link, const char* name, elf_isym* symbol, quib_section* section,
                               elf_link_sym* entry);
// emit_relocs: relocations against shared objects' symbols are rewritten against output sections.
bool vxworks_rewrite_emitted_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                    elf_link_sym** entries);
// Makes the loader's PLT relocation section of an executable (in *out) and
// exports the GOT and PLT symbols.
bool vxworks_create_plt_unloaded(quib* holder, quib_link_context* link, quib_section** out);
bool vxworks_add_tls_tags(quib* output, quib_link_context* link);
// Fills a TLS entry of .dynamic; false when the entry is not one of them.
bool vxworks_fill_tls_tag(quib* output, elf_idyn* entry);
// The output section of the loader's PLT relocation section links to .symtab
// and applies to the output .plt (`unloaded` and `plt` are the holder's
// sections); once the output's sections are numbered.
void vxworks_link_plt_unloaded(quib* output, const quib_section* unloaded, const quib_section* plt);
