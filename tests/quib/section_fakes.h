// Test doubles for the section, symbol and relocation tests: a vector whose
// section, symbol and contents slots record their calls, and files made on it
// without any stream behind them.
#pragma once
#include <cstring>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib_fakes.h"

namespace sectest {

struct slot_log {
  int new_section_calls = 0;
  bool new_section_result = true;
  bool new_symbol_fails = false;
  int read_calls = 0;
  int write_calls = 0;
  bool write_result = true;
  uint64_t last_offset = 0, last_count = 0;
  std::vector<quib_section*> hooked;  // sections passed to new_section
};

inline slot_log& log() {
  static slot_log l;
  return l;
}

inline bool recording_new_section(quib* file, quib_section* section) {
  log().new_section_calls++;
  log().hooked.push_back(section);
  if (!log().new_section_result) return false;
  return _quib_generic_new_section(file, section);
}
inline quib_symbol* recording_new_symbol(quib* file) {
  if (log().new_symbol_fails) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  return _quib_generic_new_symbol(file);
}
// Reads as the byte pattern offset + i, so a test sees which bytes were asked for.
inline bool recording_read(quib*, quib_section*, void* buffer, uint64_t offset, uint64_t count) {
  log().read_calls++;
  log().last_offset = offset;
  log().last_count = count;
  for (uint64_t i = 0; i < count; i++) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(offset + i);
  return true;
}
inline bool recording_write(quib*, quib_section*, const void*, uint64_t offset, uint64_t count) {
  log().write_calls++;
  log().last_offset = offset;
  log().last_count = count;
  return log().write_result;
}

inline quib_target make_section_target(const char* name, uint32_t flavour, uint32_t order) {
  quib_target t = quibtest::make_fake_target(name, flavour);
  if (order == QUIB_ENDIAN_LITTLE) {
    t.data_order = QUIB_ENDIAN_LITTLE;
    t.data_get_u64 = quib_get_le64;
    t.data_get_s64 = quib_get_le64_signed;
    t.data_put_64 = quib_put_le64;
    t.data_get_u32 = quib_get_le32;
    t.data_get_s32 = quib_get_le32_signed;
    t.data_put_32 = quib_put_le32;
    t.data_get_u16 = quib_get_le16;
    t.data_get_s16 = quib_get_le16_signed;
    t.data_put_16 = quib_put_le16;
  }
  t.new_section = recording_new_section;
  t.new_symbol = recording_new_symbol;
  t.read_section_contents = recording_read;
  t.write_section_contents = recording_write;
  return t;
}

inline const quib_target& big_target() {
  static const quib_target t = make_section_target("fake-elf-big", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  return t;
}
inline const quib_target& little_target() {
  static const quib_target t = make_section_target("fake-elf-little", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_LITTLE);
  return t;
}

// A descriptor with a vector and no stream; closed by the destructor.
struct test_file {
  quib* f;
  explicit test_file(const quib_target* t = &big_target(), quib_direction dir = QUIB_DIR_READ) {
    f = _quib_new_object();
    f->target = t;
    f->direction = dir;
    f->format = QUIB_FORMAT_OBJECT;
    f->name = "test.o";
  }
  ~test_file() {
    f->name = nullptr;
    _quib_object_free(f);
  }
  test_file(const test_file&) = delete;
  test_file& operator=(const test_file&) = delete;
  quib* operator->() const { return f; }
  operator quib*() const { return f; }
};

struct log_scope {
  log_scope() {
    log() = slot_log{};
    quib_set_error(QUIB_ERR_NONE);
  }
};

}  // namespace sectest
