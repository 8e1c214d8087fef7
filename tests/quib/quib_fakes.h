// Test doubles for the object-library tests: a target vector whose few used
// slots record their calls, and a message handler that keeps formatted texts.
#pragma once
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace quibtest {

struct fake_target_state {
  int close_and_clean_calls = 0;
  int write_contents_calls = 0;
  int check_object_calls = 0;
  bool close_and_clean_result = true;
  bool write_contents_result = true;
  const char* group = nullptr;  // answer of group_name
};

inline fake_target_state& fake_state() {
  static fake_target_state s;
  return s;
}

inline bool fake_close_and_clean(quib*) {
  fake_state().close_and_clean_calls++;
  return fake_state().close_and_clean_result;
}
inline bool fake_write_contents(quib*) {
  fake_state().write_contents_calls++;
  return fake_state().write_contents_result;
}
inline bool fake_set_format(quib*) { return true; }
inline quib_cleanup fake_check_object(quib*) {
  fake_state().check_object_calls++;
  return _quib_no_cleanup;
}
inline const char* fake_group_name(quib*, const quib_section*) { return fake_state().group; }

// A vector of the flavour with big-endian data and no other slot.
inline quib_target big_endian_vector(const char* name, uint32_t flavour) {
  quib_target t{};
  t.name = name;
  t.flavour = flavour;
  t.data_order = QUIB_ENDIAN_BIG;
  t.data_get_u64 = quib_get_be64;
  t.data_get_s64 = quib_get_be64_signed;
  t.data_put_64 = quib_put_be64;
  t.data_get_u32 = quib_get_be32;
  t.data_get_s32 = quib_get_be32_signed;
  t.data_put_32 = quib_put_be32;
  t.data_get_u16 = quib_get_be16;
  t.data_get_s16 = quib_get_be16_signed;
  t.data_put_16 = quib_put_be16;
  return t;
}

inline quib_target make_fake_target(const char* name, uint32_t flavour) {
  quib_target t = big_endian_vector(name, flavour);
  t.header_order = QUIB_ENDIAN_BIG;
  t.check_format_unknown = _quib_stub_wrong_format;
  t.check_format_object = fake_check_object;
  t.check_format_archive = _quib_stub_wrong_format;
  t.check_format_core = _quib_stub_wrong_format;
  t.set_format_unknown = _quib_stub_invalid_operation;
  t.set_format_object = fake_set_format;
  t.set_format_archive = fake_set_format;
  t.set_format_core = _quib_stub_invalid_operation;
  t.write_contents_unknown = _quib_stub_invalid_operation;
  t.write_contents_object = fake_write_contents;
  t.write_contents_archive = fake_write_contents;
  t.write_contents_core = _quib_stub_invalid_operation;
  t.close_and_clean = fake_close_and_clean;
  t.release_cached_info = _quib_release_cached_info;
  t.read_section_contents = _quib_generic_read_section_contents;
  t.group_name = fake_group_name;
  t.keep_all_section_symbols = true;
  return t;
}

inline const quib_target& fake_elf_target() {
  static const quib_target t = make_fake_target("fake-elf", QUIB_FLAVOUR_ELF);
  return t;
}

// Puts a list of vectors in the registry's place for the test's lifetime.
struct registry_scope {
  const quib_target* const* saved;
  const quib_target* list[QUIB_TARGET_REGISTRY_LENGTH + 1] = {};
  explicit registry_scope(std::initializer_list<const quib_target*> vectors) : saved(_quib_registry) {
    size_t n = 0;
    for (const quib_target* t : vectors)
      if (n < QUIB_TARGET_REGISTRY_LENGTH) list[n++] = t;
    _quib_registry = list;
  }
  ~registry_scope() { _quib_registry = saved; }
};

// The library's process-wide state as at start-up, on entry and again on
// exit, for a test that changes it (once-a-run warnings, reserved identifiers,
// lock hooks, the default hash size).  Declared before any other scope so that
// it is built first and undone last.
struct library_state_scope {
  library_state_scope() { quib_state_reset(); }
  ~library_state_scope() { quib_state_reset(); }
  library_state_scope(const library_state_scope&) = delete;
  library_state_scope& operator=(const library_state_scope&) = delete;
};

// Makes the fake ELF vector the default for the test's lifetime.
struct default_target_scope {
  const quib_target* saved;
  explicit default_target_scope(const quib_target* t = &fake_elf_target()) : saved(quib_default_target) {
    quib_default_target = t;
    fake_state() = fake_target_state{};
  }
  ~default_target_scope() { quib_default_target = saved; }
};

// Collects every library message as formatted text.
inline std::vector<std::string>& captured_messages() {
  static std::vector<std::string> m;
  return m;
}
inline void capturing_handler(const char* format, quib_msg_args args) {
  captured_messages().push_back(_quib_format_args(format, args));
}
struct capture_messages {
  quib_error_handler saved;
  capture_messages() : saved(quib_replace_error_handler(capturing_handler)) { captured_messages().clear(); }
  ~capture_messages() { quib_replace_error_handler(saved); }
};

}  // namespace quibtest
