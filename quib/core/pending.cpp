// Minimal forms of services whose own modules are not in the library yet:
// whole section contents without decompression.  Each moves to its module;
// delete it here when that module arrives.
#include <cstdlib>

#include "quib/core/quib.h"
#include "quib/core/section.h"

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
