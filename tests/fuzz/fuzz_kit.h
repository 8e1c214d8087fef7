// What the fuzz targets share: the entry point's declaration, the input cut
// at its NUL bytes, a quiet library session, files in memory with their
// symbols and sections, ELF inputs, a stand-in ELF vector for readers handed
// their sections directly, quiet link contexts, the front end's quiet start
// and way back from a fatal message, and the CTF library's diagnostics.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dorvel/ctf-api.h"
#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekmain.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/quib_fakes.h"

// The entry every target defines, declared once so that a definition of
// another signature fails to compile instead of being called wrongly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzztest {

// ---- the input ----

// The bytes up to the first NUL, as a C string ends them.
inline std::string text_before_nul(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  return std::string(text, strnlen(text, size));
}

// The bytes cut at every NUL: one piece more than there are NULs.
inline std::vector<std::string> pieces_between_nuls(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  return pieces;
}

// ---- the object library ----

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

// A file in memory for the named vector, open for writing; null (nothing
// left open) when it cannot be made.
inline quib* memory_file(const char* target, const char* name) {
  quib* f = _quib_new_object();
  if (!f) return nullptr;
  if (!quib_target_for_file(target, f) || !quib_file_name_set(f, name) || !quib_to_memory_writable(f)) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

// The file's symbols; traps when they cannot be read.
inline std::vector<quib_symbol*> symbols_of(quib* f) {
  quib_symbol** table;
  int64_t count = quib_read_symbol_table(f, false, &table);
  if (count < 0) __builtin_trap();
  std::vector<quib_symbol*> v(table, table + count);
  free(table);
  return v;
}

// Sections of the output named, flagged, placed and sized as the input's, in
// its order; traps when one cannot be made.
inline std::vector<quib_section*> sections_like(quib* in, quib* out) {
  std::vector<quib_section*> made;
  for (quib_section* s = in->first_section; s; s = s->next) {
    quib_section* o = quib_section_add_with_flags(out, s->name, s->flags);
    if (!o) __builtin_trap();
    o->vma = s->vma;
    o->lma = s->lma;
    o->size = s->size;
    made.push_back(o);
  }
  return made;
}

// The bytes as an ELF file of the named vector, open for reading with the
// flags given and recognised as the format; null (nothing left open) when
// they are not one.
inline quib* open_elf_file(const void* data, size_t size, const char* target, quib_format format, const char* name,
                           uint32_t flags = 0) {
  quib* f = quib_open_memory(name, target, data, size);
  if (!f) return nullptr;
  f->direction = QUIB_DIR_READ;
  f->flags |= flags;
  if (!quib_format_check(f, format) || f->target->flavour != QUIB_FLAVOUR_ELF) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

// The bytes as an elf32-sparc object open for reading, or null.
inline quib* open_elf_object(const void* data, size_t size, const char* name = "fuzz-input") {
  return open_elf_file(data, size, "elf32-sparc", QUIB_FORMAT_OBJECT, name);
}

// A big-endian ELF vector with only its byte-order slots and no relocations,
// for readers that are handed their sections directly; targets add the
// slots they need.
inline quib_target big_endian_target(const char* name) {
  quib_target t = quibtest::big_endian_vector(name, QUIB_FLAVOUR_ELF);
  t.relocs_upper_bound = _quib_noreloc_upper_bound;
  t.read_relocs = _quib_noreloc_canonicalize;
  return t;
}

// An object file of the vector without a stream, in the direction given.
inline quib* bare_object(const quib_target* target, quib_direction direction) {
  quib* f = _quib_new_object();
  if (!f) return nullptr;
  f->target = target;
  f->format = QUIB_FORMAT_OBJECT;
  f->direction = direction;
  return f;
}

inline void ignore_message(const char*, quib_msg_args) {}

// Link client operations that print nothing, include no archive member and
// accept every symbol.
inline const quib_link_client_ops& quiet_ops() {
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.include_archive_member = [](quib_link_context*, quib*, const char*, quib**) { return false; };
    o.multiple_definition = [](quib_link_context*, quib_link_sym*, quib*, quib_section*, uint64_t) {};
    o.common_conflict = [](quib_link_context*, quib_link_sym*, quib*, uint32_t, uint64_t) {};
    o.set_element = [](quib_link_context*, quib_link_sym*, uint32_t, quib*, quib_section*, uint64_t) {};
    o.constructor_entry = [](quib_link_context*, bool, const char*, quib*, quib_section*, uint64_t) {};
    o.linker_warning = [](quib_link_context*, const char*, const char*, quib*, quib_section*, uint64_t) {};
    o.undefined_reference = [](quib_link_context*, const char*, quib*, quib_section*, uint64_t, bool) {};
    o.symbol_notice = [](quib_link_context*, quib_link_sym*, quib_link_sym*, quib*, quib_section*, uint64_t, uint32_t) {
      return true;
    };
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

// ---- the front end ----

// The front end's settings, once per run: warnings off (invalid characters
// are frequent in fuzz input) and standard output, which the echoing scanner
// states write, sent nowhere.
inline void quiet_front_end() {
  static const bool ready = [] {
    ek_run_begin();  // one link record for the whole run
    ek_driver().program_name = "fuzz";
    ek_config_defaults();
    ek_config().no_warnings = true;
    if (!freopen("/dev/null", "w", stdout)) abort();
    return true;
  }();
  (void)ready;
}

// Where an internal error comes back to: a target points exit_hook at
// back_to_the_fuzzer around its work and calls setjmp(fatal_return) itself.
// A fatal message only ends the link: the target forgets it before the next
// input (ek_link_ended_forget).
inline jmp_buf fatal_return;
inline void back_to_the_fuzzer() { longjmp(fatal_return, 1); }

// ---- the CTF library ----

// Frees the diagnostics the CTF library holds for the dict (null: its own).
inline void drain_ctf_diagnostics(ctf_dict* dict) {
  ctf_iterator* it = nullptr;
  while (char* text = ctf_next_diagnostic(dict, &it, nullptr, nullptr)) free(text);
}

}  // namespace fuzztest
