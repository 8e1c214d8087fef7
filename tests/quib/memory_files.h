// Memory files for the format tests: outputs in memory, one built section by
// section whose written bytes can be taken back as text, and an input made
// from bytes.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace quibtest {

// A new output in memory for the vector, already of object format; null,
// with nothing left open, when it cannot be made.
inline quib* new_memory_output(const quib_target* target, const char* name) {
  quib* f = target ? _quib_new_object() : nullptr;
  if (!f) return nullptr;
  f->target = target;
  if (!quib_file_name_set(f, name) || !quib_to_memory_writable(f) || !quib_format_set(f, QUIB_FORMAT_OBJECT)) {
    quib_close_without_writing(f);
    return nullptr;
  }
  return f;
}

// The same for the vector of that name.
inline quib* new_memory_output(const char* target, const char* name) {
  return new_memory_output(quib_target_for_file(target, nullptr), name);
}

// An output in memory for the named vector, closed when it goes.
struct memory_output {
  quib* file = nullptr;

  explicit memory_output(const char* target, const char* name = "out") : file(new_memory_output(target, name)) {
    EXPECT_NE(file, nullptr) << target;
  }
  ~memory_output() {
    if (file) quib_close_without_writing(file);
  }
  memory_output(const memory_output&) = delete;
  memory_output& operator=(const memory_output&) = delete;

  quib_section* add(const char* name, uint64_t address, uint64_t size,
                    uint32_t flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS) {
    quib_section* s = quib_section_create_with_flags(file, name, flags);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    s->vma = address;
    s->lma = address;
    EXPECT_TRUE(quib_section_set_size(s, size));
    return s;
  }
  bool write(quib_section* s, const std::string& bytes, uint64_t offset = 0) {
    return quib_section_set_contents(file, s, bytes.data(), offset, bytes.size());
  }
  // Runs the vector's writer of a closing file; false when it fails.
  bool close_contents() { return file->target->write_contents_object(file); }
  // Everything written so far.
  std::string text() const {
    uint64_t size = 0;
    const uint8_t* bytes = quib_memory_bytes(file, &size);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
  }
};

// An input in memory holding bytes, for the named vector (null: recognition
// with the default vector).
struct memory_input {
  quib* file = nullptr;

  explicit memory_input(const std::string& bytes, const char* target = nullptr, const char* name = "input") {
    file = quib_open_memory(name, target, bytes.data(), bytes.size());
    EXPECT_NE(file, nullptr);
  }
  ~memory_input() {
    if (file) quib_close_without_writing(file);
  }
  memory_input(const memory_input&) = delete;
  memory_input& operator=(const memory_input&) = delete;

  bool check() { return quib_format_check(file, QUIB_FORMAT_OBJECT); }
  // The whole contents of a section.
  std::string contents(quib_section* s) {
    std::string bytes(s->size, '\0');
    if (!quib_section_get_contents(file, s, bytes.data(), 0, s->size)) return "<unreadable>";
    return bytes;
  }
};

}  // namespace quibtest
