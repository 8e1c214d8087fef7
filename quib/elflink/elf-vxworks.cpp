// The VxWorks pieces of the ELF linker: the GOT-table symbols, the loader's
// PLT relocation section and its header links, relocations emitted into
// linked outputs rewritten against output sections, and the TLS entries of
// .dynamic.  A VxWorks back end names these in its record.
#include "quib/elflink/elf-vxworks.h"

#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

elf_link_sym* lookup(quib_link_context* link, const char* name) {
  return static_cast<elf_link_sym*>(quib_link_table_lookup(link->link_table, name, false, false, false));
}

// Treats the absolute section as not found, so callers only see real output sections.
quib_section* output_section_named(quib* output, const char* name) {
  quib_section* s = quib_section_by_name(output, name);
  return s && !quib_is_abs_section(s) ? s : nullptr;
}

}  // namespace

// With a leading character, the name must start with it and it is stripped before comparing. For
// example, with '_' the name "___GOTT_BASE__" matches. Without one, the name is compared as it is.
bool vxworks_is_gott_name(const quib_target* vector, const char* name) {
  if (vector && vector->leading_char) {
    if (*name != vector->leading_char) return false;
    name++;
  }
  return strcmp(name, "__GOTT_BASE__") == 0 || strcmp(name, "__GOTT_INDEX__") == 0;
}

bool vxworks_hook_add_symbol(quib* file, quib_link_context* link, elf_isym* symbol, const char** name, uint32_t* flags,
                             quib_section**, uint64_t*) {
  // Made weak only in PIC links or when the symbol comes from a dynamic input.
  if ((quib_link_pic(link) || (file->flags & QUIB_F_DYNAMIC)) && vxworks_is_gott_name(file->target, *name)) {
    symbol->st_info = elf_st_info(STB_WEAK, elf_st_type(symbol->st_info));
    *flags |= QUIB_SYM_WEAK;
  }
  return true;
}

int vxworks_hook_output_symbol(quib_link_context*, const char* name, elf_isym* symbol, quib_section*,
                               elf_link_sym* entry) {
  // The check uses the referencing file's target, since the name may carry that target's leading
  // character. The hook always returns 1.
  if (entry && entry->state == QUIB_LINK_UNDEFWEAK && entry->ref_file &&
      vxworks_is_gott_name(entry->ref_file->target, name))
    symbol->st_info = elf_st_info(STB_GLOBAL, elf_st_type(symbol->st_info));
  return 1;
}

bool vxworks_rewrite_emitted_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                    elf_link_sym** entries) {
  // Only linked outputs (executables and shared objects) have their relocations rewritten.
  if ((output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) && entries && reloc_hdr->sh_entsize) {
    const elf_backend_hooks* bed = elf_backend_of(output);
    uint64_t count = reloc_hdr->sh_size / reloc_hdr->sh_entsize;
    uint32_t per = bed->class_table->relocs_per_entry;
    for (uint64_t i = 0; i < count; i++) {
      elf_link_sym* h = entries[i];
      if (!h) continue;
      // Follows indirect and warning entries to the entry that holds the definition.
      while (h->state == QUIB_LINK_INDIRECT || h->state == QUIB_LINK_WARNING)
        h = static_cast<elf_link_sym*>(h->link_target);
      // Only symbols defined by a shared object, and by no regular object, with a placed section
      // are rewritten.
      if (!quib_link_sym_defined(h) || !h->dyn_def || h->obj_def || !h->section || !h->section->output_section)
        continue;
      quib_section* target = h->section->output_section;
      for (uint32_t j = 0; j < per; j++) {
        elf_irela& r = relocs[i * per + j];
        // Every record of the entry now names the output section. For example, a symbol at 0x10 in
        // a section at output_offset 0x200 adds 0x210 to the addend.
        r.r_info = elf32_make_r_info(static_cast<uint64_t>(target->target_index), elf32_get_r_type(r.r_info));
        r.r_addend += static_cast<int64_t>(h->value + h->section->output_offset);
      }
      // The generic writer leaves a record without a symbol as it is.
      entries[i] = nullptr;
    }
  }
  return elf_link_emit_output_relocs(output, section, reloc_hdr, relocs, entries);
}

// Only a non-PIC link gets the loader's section, with 4-byte alignment (power 2). The GOT symbol
// is exported in either case; the PLT symbol is only marked for the symbol table.
bool vxworks_create_plt_unloaded(quib* holder, quib_link_context* link, quib_section** out) {
  const elf_backend_hooks* bed = elf_backend_of(link->output);
  if (!quib_link_pic(link)) {
    const char* name = bed->flags.rela_by_default ? ".rela.plt.unloaded" : ".rel.plt.unloaded";
    quib_section* s = quib_section_add_with_flags(
        holder, name, QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_READONLY | QUIB_SEC_LINKER_CREATED);
    if (!s) return false;
    s->align_power = 2;
    *out = s;
  }
  if (elf_link_sym* got = lookup(link, "_GLOBAL_OFFSET_TABLE_"); got && quib_link_sym_defined(got)) {
    // Clearing the low two bits of st_other resets visibility to default, so the GOT symbol can be
    // dynamic.
    got->st_other = static_cast<uint8_t>(got->st_other & ~3u);
    got->forced_local = 0;
    got->symtab_index = ELF_SYMTAB_NEEDED;
    if (!elf_link_record_dynamic_symbol(link, got)) return false;
  }
  if (elf_link_sym* plt = lookup(link, "_PROCEDURE_LINKAGE_TABLE_"); plt && quib_link_sym_defined(plt)) {
    plt->symtab_index = ELF_SYMTAB_NEEDED;
    plt->elf_type = STT_FUNC;
  }
  return true;
}

bool vxworks_add_tls_tags(quib* output, quib_link_context* link) {
  // The entries are added with value 0; vxworks_fill_tls_tag sets them once the sections are laid
  // out.
  if (output_section_named(output, ".tls_data") && (!elf_link_add_dynamic_entry(link, DT_VX_WRS_TLS_DATA_START, 0) ||
                                                    !elf_link_add_dynamic_entry(link, DT_VX_WRS_TLS_DATA_SIZE, 0) ||
                                                    !elf_link_add_dynamic_entry(link, DT_VX_WRS_TLS_DATA_ALIGN, 0)))
    return false;
  if (output_section_named(output, ".tls_vars") && (!elf_link_add_dynamic_entry(link, DT_VX_WRS_TLS_VARS_START, 0) ||
                                                    !elf_link_add_dynamic_entry(link, DT_VX_WRS_TLS_VARS_SIZE, 0)))
    return false;
  return true;
}

bool vxworks_fill_tls_tag(quib* output, elf_idyn* entry) {
  const char* name;
  switch (entry->d_tag) {
    case DT_VX_WRS_TLS_DATA_START:
    case DT_VX_WRS_TLS_DATA_SIZE:
    case DT_VX_WRS_TLS_DATA_ALIGN:
      name = ".tls_data";
      break;
    case DT_VX_WRS_TLS_VARS_START:
    case DT_VX_WRS_TLS_VARS_SIZE:
      name = ".tls_vars";
      break;
    default:
      return false;
  }
  quib_section* s = output_section_named(output, name);
  // The first switch picks the section and this one the value. The default case is reached only by
  // DATA_ALIGN, so align_power 3 gives 8. A missing section gives 0 for every tag.
  switch (entry->d_tag) {
    case DT_VX_WRS_TLS_DATA_START:
    case DT_VX_WRS_TLS_VARS_START:
      entry->d_val = s ? s->vma : 0;
      break;
    case DT_VX_WRS_TLS_DATA_SIZE:
    case DT_VX_WRS_TLS_VARS_SIZE:
      entry->d_val = s ? s->size : 0;
      break;
    default:
      entry->d_val = s ? uint64_t{1} << s->align_power : 0;
      break;
  }
  return true;
}

void vxworks_link_plt_unloaded(quib* output, const quib_section* unloaded, const quib_section* plt) {
  quib_section* out = unloaded ? unloaded->output_section : nullptr;
  // Nothing is linked when the section was not placed or its output section has no ELF data.
  if (!out || quib_is_abs_section(out) || !out->format_data) return;
  elf_ishdr& hdr = elf_section_data(out)->own_hdr;
  hdr.sh_link = elf_data(output)->symtab_index;
  if (plt && plt->output_section && !quib_is_abs_section(plt->output_section))
    hdr.sh_info = static_cast<uint32_t>(plt->output_section->target_index);
}
