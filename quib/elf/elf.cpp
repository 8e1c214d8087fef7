// The per-file record elf_file_data (with its output and core blocks) and the
// per-section record elf_section_info (with its extra facts): their allocation
// from the file's pool, the new-section hook that seeds a section's header,
// and index lookup.
#include "quib/elf/elf.h"

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-write.h"
#include "support/alloc.h"

// Makes the zeroed per-file record from the pool, sized by the back end so that its own fields can
// follow. target_id is masked to the field's six bits. A file not opened for reading also gets an
// output block, with phdr_size -1 meaning not yet known.
bool elf_alloc_file_data(quib* file, uint64_t size, uint32_t target_id) {
  // Back ends may only extend the record; a smaller request still gets the whole record.
  quib_assert(size >= sizeof(elf_file_data));
  if (size < sizeof(elf_file_data)) size = sizeof(elf_file_data);
  elf_file_data* data = static_cast<elf_file_data*>(quib_pool_zalloc(file, size));
  if (!data) return false;
  file->format_data = data;
  data->target_id = target_id & 0x3f;
  if (file->direction != QUIB_DIR_READ) {
    data->output = static_cast<elf_output_data*>(quib_pool_zalloc(file, sizeof(elf_output_data)));
    if (!data->output) return false;
    data->output->phdr_size = -1;
  }
  return true;
}

bool elf_generic_new_object(quib* file) {
  return elf_alloc_file_data(file, sizeof(elf_file_data), elf_backend_of(file)->target_id);
}

bool elf_new_core_object(quib* file) {
  // Through the vector, so that a back end's larger record applies.
  if (!file->target->set_format_object(file)) return false;
  // The core block is added only after the vector's setup succeeds, because it hangs off the
  // record that setup makes.
  elf_core_data* core = static_cast<elf_core_data*>(quib_pool_zalloc(file, sizeof(elf_core_data)));
  if (!core) return false;
  elf_data(file)->core = core;
  return true;
}

bool elf_init_section_data(quib* file, quib_section* section) {
  // The record is made only once, so a repeat call reuses it. Rela use and any special-section
  // type and flags are set again on each call, before generic setup.
  if (!section->format_data) {
    void* info = quib_pool_zalloc(file, sizeof(elf_section_info));
    if (!info) return false;
    section->format_data = info;
  }
  const elf_backend_hooks* bed = elf_backend_of(file);
  section->uses_rela = bed->flags.rela_by_default;
  if (const elf_special_section* special = elf_hook_or(bed->special_section, nullptr, file, section)) {
    elf_section_info* info = elf_section_data(section);
    info->own_hdr.sh_type = special->sh_type;
    info->own_hdr.sh_flags = special->sh_flags;
  }
  if (file->linker_output) elf_link_note_output_section(file, section);
  return _quib_generic_new_section(file, section);
}

elf_section_info_extra* elf_section_extra_for(quib_section* section) {
  elf_section_info* info = elf_section_data(section);
  // Made on first need from the owner's pool and cached in the info record, so later calls return
  // the same record.
  if (info->extra) return info->extra;
  void* extra = quib_pool_zalloc(section->owner, sizeof(elf_section_info_extra));
  if (!extra) report_alloc_failure(sizeof(elf_section_info_extra));
  info->extra = static_cast<elf_section_info_extra*>(extra);
  return info->extra;
}

quib_section* elf_section_from_index(quib* file, uint32_t index) {
  elf_file_data* data = elf_data(file);
  // An out-of-range index, or an empty header slot, gives null.
  if (index >= data->shdr_count || !data->shdrs[index]) return nullptr;
  return data->shdrs[index]->section;
}

elf_small_data _quib_elf_small_data(const quib* file) {
  elf_file_data* data = static_cast<elf_file_data*>(file->format_data);
  // A file with no format data gives an empty pair.
  if (!data) return {};
  return {&data->gp_size, &data->gp};
}

quib_link_context* _quib_elf_writer_link_context(quib* file) {
  elf_output_data* out = elf_data(file)->output;
  return out ? out->link_context : nullptr;
}

uint64_t _quib_elf_backend_page_size(const elf_backend_hooks* backend, bool maximum) {
  return maximum ? backend->max_page_size : backend->common_page_size;
}

int32_t _quib_elf_backend_sign_extends(const elf_backend_hooks* backend) {
  return backend->flags.sign_extended_addresses ? 1 : 0;
}

bool _quib_elf_set_machine_code(quib* file, int32_t which) {
  // which picks the main code (0) or one of two alternates. An alternate of 0 is refused, while
  // the main code is written even when it is 0.
  if (which < 0 || which > 2) return false;
  const elf_backend_hooks* bed = elf_backend_of(file);
  const uint32_t codes[] = {bed->machine_code, bed->alt_machine_1, bed->alt_machine_2};
  uint32_t code = codes[which];
  if (which != 0 && code == 0) return false;
  elf_data(file)->ehdr.e_machine = static_cast<uint16_t>(code);
  return true;
}

bool quib_section_is_note(const quib_section* section) {
  // The owner is checked to be ELF with data before its header type is read.
  return section->owner && quib_file_is_elf(section->owner) && section->format_data &&
         elf_section_data(section)->own_hdr.sh_type == SHT_NOTE;
}
