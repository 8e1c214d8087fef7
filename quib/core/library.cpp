// The library's main module: initialisation and the file-level operations that
// belong to no one format.  Where a property lives in ELF data (small-data
// settings, page sizes, machine codes, segment requests) the ELF modules answer
// it; until a file has that data the neutral answer is given.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "quib/core/library.h"
#include "quib/core/quib.h"

namespace {

bool is_elf(const quib* file) { return file->target && file->target->flavour == QUIB_FLAVOUR_ELF; }

}  // namespace

uint32_t quib_library_init() {
  _quib_error_state_reset();
  _quib_messages_reset();
  return QUIB_INTERFACE_VERSION;
}

int64_t quib_section_reloc_bound(quib* file, quib_section* section) {
  if (file->format != QUIB_FORMAT_OBJECT) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->relocs_upper_bound(file, section);
}

int64_t quib_section_relocs_read(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols) {
  if (file->format != QUIB_FORMAT_OBJECT) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->read_relocs(file, section, array, symbols);
}

uint32_t quib_file_allowed_flags(const quib* file) { return file->target ? file->target->allowed_file_flags : 0; }

bool quib_file_flags_set(quib* file, uint32_t flags) {
  if (file->format != QUIB_FORMAT_OBJECT) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  if (file->direction == QUIB_DIR_READ) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  file->flags = flags;
  if (flags & ~file->target->allowed_file_flags) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  return true;
}

uint32_t quib_file_arch_size(const quib* file) {
  // Every ELF vector of this system is of class 32.
  if (is_elf(file)) return 32;
  return file->arch->bits_per_address <= 32 ? 32 : 64;
}

int32_t quib_file_sign_extends_vma(const quib* file) {
  // An ELF vector answers from its back-end record; no other vector can tell.
  if (is_elf(file) && file->target->elf_backend) return _quib_elf_backend_sign_extends(file->target->elf_backend);
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  return -1;
}

bool quib_file_set_start(quib* file, uint64_t address) {
  file->start_address = address;
  return true;
}

// The small-data settings live in the ELF per-file data of an object; every
// other file reads 0 and ignores a setting.
static elf_small_data small_data(const quib* file) {
  if (!file || file->format != QUIB_FORMAT_OBJECT || !is_elf(file)) return {};
  return _quib_elf_small_data(file);
}

uint32_t quib_file_gp_size(const quib* file) {
  elf_small_data data = small_data(file);
  return data.size ? *data.size : 0;
}

void quib_file_set_gp_size(quib* file, uint32_t size) {
  if (elf_small_data data = small_data(file); data.size) *data.size = size;
}

uint64_t quib_file_gp_value(const quib* file) {
  elf_small_data data = small_data(file);
  return data.value ? *data.value : 0;
}

void _quib_set_gp_value(quib* file, uint64_t value) {
  if (!file) quib_abort("_quib_set_gp_value");
  if (elf_small_data data = small_data(file); data.value) *data.value = value;
}

void quib_file_set_gp_value(quib* file, uint64_t value) { _quib_set_gp_value(file, value); }

uint64_t quib_parse_vma(const char* text, const char** end, int base) {
  char* stop = nullptr;
  uint64_t value = strtoull(text, &stop, base);
  if (end) *end = stop;
  return value;
}

bool quib_add_program_header_request(quib* file, uint32_t type, bool flags_valid, uint32_t flags, bool address_valid,
                                     uint64_t address, bool includes_file_header, bool includes_program_headers,
                                     uint32_t count, quib_section** sections) {
  if (!is_elf(file)) return true;
  return _quib_elf_add_segment_request(file, type, flags_valid, flags, address_valid, address, includes_file_header,
                                       includes_program_headers, count, sections);
}

quib* quib_elf_from_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                                 quib_memory_read_fn read) {
  if (!is_elf(templ) || !templ->target->elf_backend) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return _quib_elf_read_memory_image(templ, ehdr_address, size_hint, load_base, read);
}

void quib_format_vma(const quib* file, char* buffer, uint64_t value) {
  if (quib_file_arch_size(file) == 32)
    snprintf(buffer, 17, "%08" PRIx32, static_cast<uint32_t>(value));
  else
    snprintf(buffer, 17, "%016" PRIx64, value);
}

void quib_print_vma(quib* file, FILE* stream, uint64_t value) {
  char buffer[17];
  quib_format_vma(file, buffer, value);
  fputs(buffer, stream);
}

bool quib_alt_machine_code(quib* file, int32_t which) {
  // Only an ELF object or core file has a header machine field (an archive's
  // format data is the archive's own).
  bool has_header = file->format == QUIB_FORMAT_OBJECT || file->format == QUIB_FORMAT_CORE;
  if (!is_elf(file) || !has_header || !file->target->elf_backend || !file->format_data) return false;
  return _quib_elf_set_machine_code(file, which);
}

const char* quib_file_target_name(const quib* file) {
  return file && file->target && file->target->name ? file->target->name : "unknown";
}

bool quib_file_is_elf(const quib* file) { return file && is_elf(file); }

// Page sizes come from an ELF back-end record; no other vector has one.
static uint64_t target_page_size(const char* target_name, bool maximum) {
  const quib_target* t = quib_target_for_file(target_name, nullptr);
  if (!t || t->flavour != QUIB_FLAVOUR_ELF || !t->elf_backend) return 0;
  return _quib_elf_backend_page_size(t->elf_backend, maximum);
}

uint64_t quib_target_max_page_size(const char* target_name) { return target_page_size(target_name, true); }

uint64_t quib_target_common_page_size(const char* target_name) { return target_page_size(target_name, false); }

uint32_t quib_target_data_order(const char* target_name) {
  const quib_target* t = target_name ? quib_target_for_file(target_name, nullptr) : nullptr;
  return t ? t->data_order : QUIB_ENDIAN_UNKNOWN;
}

quib_link_context* quib_elf_output_link_context(quib* file) {
  return is_elf(file) && file->format_data ? _quib_elf_writer_link_context(file) : nullptr;
}
