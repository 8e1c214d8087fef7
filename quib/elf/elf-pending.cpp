// Minimal forms of the ELF linker's services that the ELF writer calls, and of
// reader-side fillers the generic back-end record names, for as long as their
// own modules are not in the library.  Each moves to its module; delete it
// here when that module arrives.
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"

// No link records an .eh_frame_hdr section yet.
quib_section* elf_link_eh_frame_hdr_section(quib_link_context*) { return nullptr; }

// The kept copy recorded on a discarded section, when it has the same size.
quib_section* elf_link_find_kept_section(quib_section* discarded, quib_link_context*) {
  quib_section* kept = discarded->kept_section;
  return kept && kept->size == discarded->size ? kept : nullptr;
}

// Without .eh_frame editing every entry stays where it is.
int64_t elf_eh_frame_output_offset(quib*, quib_link_context*, quib_section*, uint64_t offset) {
  return static_cast<int64_t>(offset);
}

// No object attributes are recorded yet, so there is nothing to copy.
void _quib_elf_copy_obj_attributes(quib*, quib*) {}

// Adding ELF symbols to a link needs the ELF linker.
bool elf_link_add_input_symbols(quib*, quib_link_context*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// No special-section table yet: sections take their types from their flags.
const elf_special_section* elf_find_special_section(quib*, quib_section*) { return nullptr; }

// Symbols of ELF files carry their ELF fields.
quib_symbol* elf_new_symbol(quib* file) {
  return static_cast<elf_symbol*>(quib_pool_zalloc(file, sizeof(elf_symbol)));
}

// Sections from section headers belong to the reader; until it arrives no
// header makes a section.
bool elf_make_section_from_header(quib*, elf_ishdr*, const char*, uint32_t) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}

// The release of an ELF file's cached data, as far as the writer needs it: the
// section-name table builder of an output closed without being written.
bool elf_release_cached_info(quib* file) {
  if ((file->format == QUIB_FORMAT_OBJECT || file->format == QUIB_FORMAT_CORE) && file->format_data &&
      file->target && file->target->flavour == QUIB_FLAVOUR_ELF) {
    if (elf_output_data* out = elf_data(file)->output) {
      elf_strtab_free(out->shstrtab_builder);
      out->shstrtab_builder = nullptr;
    }
  }
  return _quib_release_cached_info(file);
}
