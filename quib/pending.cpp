// Minimal forms of services whose own modules are not in the library yet: the
// "unknown" architecture and the architecture answers, printing addresses, a
// section's relocations, whole section contents without decompression, the
// default target and lookup by its name, an empty registry, and setting or
// checking a file's format through its own vector only.  Each moves to its module.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/quib.h"
#include "quib/reloc.h"
#include "quib/section.h"
#include "quib/symbol.h"

const quib_arch quib_arch_unknown = {32, 32, 8, QUIB_ARCH_UNKNOWN, 0, "unknown", "unknown", 2, true,
                                     nullptr, nullptr, nullptr, nullptr};

// Architecture answers straight from the file's descriptor.
int32_t quib_file_bits_per_address(const quib* file) { return file->arch->bits_per_address; }
uint32_t quib_file_octets_per_byte(const quib* file, const quib_section* section) {
  if (section && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && (section->flags & QUIB_SEC_ELF_OCTETS))
    return 1;
  int32_t bits = file->arch->bits_per_byte;
  return bits >= 8 ? static_cast<uint32_t>(bits / 8) : 1;
}

// Addresses at the width of a 32-bit target.
void quib_print_vma(quib*, FILE* stream, uint64_t value) {
  fprintf(stream, "%08lx", static_cast<unsigned long>(value & 0xffffffffu));
}

// A section's relocations through the vector.
int64_t quib_section_reloc_bound(quib* file, quib_section* section) {
  if (file->format != QUIB_FORMAT_OBJECT || !file->target->relocs_upper_bound) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->relocs_upper_bound(file, section);
}
int64_t quib_section_relocs_read(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols) {
  if (file->format != QUIB_FORMAT_OBJECT || !file->target->read_relocs) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->read_relocs(file, section, array, symbols);
}

// Whole contents of sections stored as they are; compressed ones need the
// decompressor.
bool quib_section_full_contents(quib* file, quib_section* section, uint8_t** buffer) {
  if (section->compress_status != QUIB_CS_NONE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  uint64_t size = quib_section_limit(file, section);
  if (size == 0) return true;
  uint8_t* own = nullptr;
  if (!*buffer) {
    if (_quib_section_size_insane(file, section)) {
      _quib_report("error: %pB(%pA) is too large (%#llx bytes)", file, section, size);
      return false;
    }
    own = static_cast<uint8_t*>(quib_heap_alloc(section->size > size ? section->size : size));
    if (!own) return false;
  }
  if (!quib_section_get_contents(file, section, own ? own : *buffer, 0, size)) {
    free(own);
    return false;
  }
  if (own) *buffer = own;
  return true;
}

// The default vector; the registry holds none yet.
const quib_target* quib_default_target = nullptr;
static const quib_target* const registry[] = {nullptr};

int32_t _quib_target_registry_index(const quib_target* target) {
  for (int32_t i = 0; registry[i]; i++)
    if (registry[i] == target) return i;
  return -1;
}

const quib_target* quib_target_for_file(const char* name, quib* file) {
  if (!name) name = getenv("VETHRATARGET");
  if (name && strcmp(name, "default") != 0) {
    if (file) file->target_defaulted = 0;
    const quib_target* found =
        quib_default_target && strcmp(quib_default_target->name, name) == 0 ? quib_default_target : nullptr;
    if (!found) {
      quib_set_error(QUIB_ERR_INVALID_TARGET);
      return nullptr;
    }
    if (file) file->target = found;
    return found;
  }
  if (!quib_default_target) {
    quib_set_error(QUIB_ERR_INVALID_TARGET);
    return nullptr;
  }
  if (file) {
    file->target_defaulted = 1;
    file->target = quib_default_target;
  }
  return quib_default_target;
}

bool quib_format_set(quib* file, quib_format format) {
  if (file->direction == QUIB_DIR_READ || format > QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format != QUIB_FORMAT_UNKNOWN) return file->format == format;
  file->format = format;
  const quib_target* t = file->target;
  bool (*set)(quib*) = nullptr;
  if (t) {
    switch (format) {
      case QUIB_FORMAT_UNKNOWN: set = t->set_format_unknown; break;
      case QUIB_FORMAT_OBJECT: set = t->set_format_object; break;
      case QUIB_FORMAT_ARCHIVE: set = t->set_format_archive; break;
      case QUIB_FORMAT_CORE: set = t->set_format_core; break;
    }
  }
  if (!set || !set(file)) {
    file->format = QUIB_FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

bool quib_format_check(quib* file, quib_format format) {
  const quib_target* t = file->target;
  if (!t || format != QUIB_FORMAT_OBJECT || !t->check_format_object) {
    quib_set_error(QUIB_ERR_FILE_NOT_RECOGNIZED);
    return false;
  }
  if (quib_io_seek(file, 0, 0) != 0) return false;
  if (!t->check_format_object(file)) return false;
  file->format = format;
  return true;
}
