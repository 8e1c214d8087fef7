// The trivial operations that fill target-vector slots a format does not
// implement, and the generic reading and writing of section contents at their
// file positions.
#include "quib/core/quib.h"
#include "quib/core/section.h"

// Sets the invalid-operation error before returning false, so a caller that reads the error code
// learns why the operation failed.
bool _quib_stub_invalid_operation(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
bool _quib_stub_true(quib*) { return true; }
// Reports failure as -1 with the invalid-operation error.
int64_t _quib_stub_invalid_minus_one(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return -1;
}
// Sets the wrong-format error rather than invalid-operation, and returns no cleanup.
quib_cleanup _quib_stub_wrong_format(quib*) {
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  return nullptr;
}
quib_member_header* _quib_noarchive_read_header(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
const char* _quib_nocore_failing_command(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}
int32_t _quib_nocore_failing_signal(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return 0;
}
bool _quib_nocore_matches_executable(quib*, quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
int32_t _quib_nocore_pid(quib*) {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return 0;
}
// Each private-data hook below succeeds without doing anything, so copying, linking and printing
// go on when no such data exists.
bool _quib_stub_merge_private_true(quib*, quib_link_context*) { return true; }
bool _quib_stub_copy_private_true(quib*, quib*) { return true; }
bool _quib_stub_set_private_flags_true(quib*, uint32_t) { return true; }
bool _quib_stub_copy_section_private_true(quib*, quib_section*, quib*, quib_section*) { return true; }
bool _quib_stub_copy_symbol_private_true(quib*, quib_symbol*, quib*, quib_symbol*) { return true; }
bool _quib_stub_print_private_true(quib*, FILE*) { return true; }
bool _quib_stub_init_section_private_true(quib*, quib_section*, quib*, quib_section*, quib_link_context*) {
  return true;
}
bool _quib_no_target_special_symbol(quib*, quib_symbol*) { return false; }
int64_t _quib_nosymbols_upper_bound_zero(quib*) { return 0; }
int64_t _quib_noreloc_upper_bound(quib*, quib_section*) { return 8; }
// Stores a single null entry when an array is given, and reports zero relocations; a null array is
// accepted.
int64_t _quib_noreloc_canonicalize(quib*, quib_section*, quib_reloc** array, quib_symbol**) {
  if (array) *array = nullptr;
  return 0;
}
void _quib_noreloc_set(quib*, quib_section*, quib_reloc**, uint32_t) {}
void _quib_no_cleanup(quib*) {}
void _quib_noop_link_hook(quib*, quib_link_context*) {}

bool _quib_generic_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset,
                                         uint64_t count) {
  // A zero count succeeds before any check, even for a compressed section or an offset past the
  // end.
  if (count == 0) return true;
  if (section->compress_status != QUIB_CS_NONE)
    return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB: unable to get decompressed section %pA", file, section);
  // The limit is size when writing or when raw_size is zero, otherwise raw_size; reading with
  // raw_size 0x200 and size 0x400 allows 0x200 bytes.
  uint64_t size = (file->direction == QUIB_DIR_WRITE || section->raw_size == 0) ? section->size : section->raw_size;
  // Written as a subtraction so offset plus count cannot wrap; with size 0x200 and offset 0x100, a
  // count of 0x100 passes and 0x101 fails.
  if (offset > size || count > size - offset) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  // A member of an ordinary archive must also hold the whole range within its parsed size; a
  // negative file position is refused, and each subtraction is guarded.
  if (file->container && !file->container->thin_archive && file->member_header) {
    uint64_t limit = file->member_header->parsed_size;
    uint64_t pos = static_cast<uint64_t>(section->filepos);
    if (section->filepos < 0 || pos > limit || offset > limit - pos || count > limit - pos - offset) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return false;
    }
  }
  if (quib_io_seek(file, section->filepos + static_cast<int64_t>(offset), 0) != 0) return false;
  // A short read counts as failure.
  return quib_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

bool _quib_generic_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                          uint64_t count) {
  // Unlike reading, writing checks no bounds; it only seeks and requires the whole count to be
  // written.
  if (count == 0) return true;
  if (quib_io_seek(file, section->filepos + static_cast<int64_t>(offset), 0) != 0) return false;
  return quib_io_write(data, count, file) == static_cast<int64_t>(count);
}

bool _quib_generic_get_section_contents_in_window(quib*, quib_section*, void*, uint64_t, uint64_t) {
  // Any call reaches quib_abort, because no generic windowed read exists.
  quib_abort("_quib_generic_get_section_contents_in_window");
}
