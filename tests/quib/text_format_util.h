// Helpers for the tests of the text object formats: memory files holding a
// given text for reading, the text an output writes, and loadable sections
// with contents.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"

namespace texttest {

// A memory file holding text, not yet recognised; target null leaves the choice to recognition.
inline quib* memory_input(const std::string& text, const char* target, const char* name = "input.txt") {
  return quib_open_memory(name, target, text.data(), text.size());
}

// The bytes an output's memory stream holds.
inline std::string memory_text(quib* f) {
  uint64_t size = 0;
  const uint8_t* bytes = quib_memory_bytes(f, &size);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
}

// Runs the output's writer and gives what it wrote.
inline std::string written_text(quib* f) {
  EXPECT_TRUE(f->target->write_contents_object(f));
  return memory_text(f);
}

// A loadable section of size bytes at address (both addresses).  Sections
// are all made before the first contents are written: writing begins the output.
inline quib_section* add_loaded_section(quib* f, const char* name, uint64_t address, uint64_t size,
                                        uint32_t extra_flags = 0) {
  quib_section* s =
      quib_section_add_with_flags(f, name, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | extra_flags);
  if (!s) return nullptr;
  s->vma = address;
  s->lma = address;
  s->size = size;
  return s;
}

inline bool put_bytes(quib* f, quib_section* s, const std::vector<uint8_t>& bytes, uint64_t offset = 0) {
  return quib_section_set_contents(f, s, bytes.data(), offset, bytes.size());
}

inline std::vector<uint8_t> counting_bytes(size_t count, uint8_t first = 0) {
  std::vector<uint8_t> v(count);
  for (size_t i = 0; i < count; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

inline std::vector<uint8_t> section_bytes(quib* f, quib_section* s) {
  std::vector<uint8_t> v(s->size);
  if (!quib_section_get_contents(f, s, v.data(), 0, v.size())) return {};
  return v;
}

inline std::vector<quib_section*> sections_of(quib* f) {
  std::vector<quib_section*> v;
  for (quib_section* s = f->first_section; s; s = s->next) v.push_back(s);
  return v;
}

inline std::vector<quib_symbol*> symbols_of(quib* f) {
  EXPECT_GE(f->target->symtab_upper_bound(f), static_cast<int64_t>(sizeof(quib_symbol*)));
  quib_symbol** table;
  int64_t count = quib_read_symbol_table(f, false, &table);
  EXPECT_GE(count, 0);
  if (count < 0) return {};
  std::vector<quib_symbol*> v(table, table + count);
  free(table);
  return v;
}

// What print_symbol writes for one symbol at one detail.
inline std::string printed_symbol(quib* f, quib_symbol* symbol, int detail) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (!stream) return {};
  f->target->print_symbol(f, stream, symbol, detail);
  fclose(stream);
  std::string result(text, size);
  free(text);
  return result;
}

// A test that closes every file it keeps.
struct text_format_test : testing::Test {
  void SetUp() override { ASSERT_EQ(quib_library_init(), QUIB_INTERFACE_VERSION); }
  void TearDown() override {
    for (quib* f : files) quib_close_without_writing(f);
  }
  quib* keep(quib* f) {
    EXPECT_NE(f, nullptr);
    if (f) files.push_back(f);
    return f;
  }
  // A reader recognised through the registry.
  quib* recognised(const std::string& text) {
    quib* f = keep(memory_input(text, nullptr));
    EXPECT_TRUE(f && quib_format_check(f, QUIB_FORMAT_OBJECT)) << text;
    return f;
  }
  // Runs one vector's recogniser alone, outside recognition, so that its
  // messages reach the handler; true on a match.
  bool recogniser_accepts(const std::string& text, const quib_target& vector) {
    quib* f = keep(memory_input(text, vector.name));
    if (!f) return false;
    f->target = &vector;
    quib_set_error(QUIB_ERR_NONE);
    return vector.check_format_object(f) != nullptr;
  }
  std::vector<quib*> files;
};

}  // namespace texttest
