// What the fuzz targets of the ELF linker share: a quiet session (messages
// discarded, the library's error state reset afterwards), the fuzz bytes
// opened as an elf32-sparc object, and a link context whose messages go
// nowhere.
#pragma once
#include <cstddef>
#include <cstdint>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"

namespace fuzztest {

// For the length of one input: no messages, and no error left behind.
struct quiet_session {
  quiet_session() {
    quib_set_report_program_name("fuzz");
    quib_replace_error_handler(_quib_discard_messages);
  }
  ~quiet_session() {
    quib_set_error(QUIB_ERR_NONE);
    quib_replace_error_handler(_quib_default_error_handler);
  }
  quiet_session(const quiet_session&) = delete;
  quiet_session& operator=(const quiet_session&) = delete;
};

inline void ignore_message(const char*, quib_msg_args) {}

inline const quib_link_client_ops& quiet_ops() {
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.error_message = ignore_message;
    o.info_message = ignore_message;
    o.map_message = ignore_message;
    return o;
  }();
  return ops;
}

// A link context that keeps what it reads and prints nothing.
inline quib_link_context quiet_link() {
  quib_link_context link{};
  link.client_ops = &quiet_ops();
  link.keep_memory = 1;
  link.max_cache_size = ~uint64_t{0};
  return link;
}

// The bytes as an elf32-sparc object open for reading; null (nothing left
// open) when they are not one.
inline quib* open_elf_object(const void* data, size_t size, const char* name = "fuzz-input") {
  quib* f = quib_open_memory(name, "elf32-sparc", data, size);
  if (!f) return nullptr;
  f->direction = QUIB_DIR_READ;
  if (!quib_format_check(f, QUIB_FORMAT_OBJECT) || f->target->flavour != QUIB_FLAVOUR_ELF) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

}  // namespace fuzztest
