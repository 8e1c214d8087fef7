// Test doubles for the ELF record tests: ELF vectors of both byte orders whose
// back-end record is a test copy of the defaults, files made on them without
// a stream, and the bytes a memory file holds.
#pragma once
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"

namespace elftest {

inline const elf_special_section* fake_special_section(quib*, quib_section* section) {
  static const elf_special_section bss = {".bss", 4, -2, SHT_NOBITS, SHF_ALLOC | SHF_WRITE};
  return section->name && strcmp(section->name, ".bss") == 0 ? &bss : nullptr;
}

inline int& secondary_write_calls() {
  static int n = 0;
  return n;
}
inline bool fake_secondary_write(quib*, quib_section*) {
  secondary_write_calls()++;
  return false;
}

inline elf_backend_hooks make_backend() {
  elf_backend_hooks b = elf_backend_defaults();
  b.special_section = fake_special_section;
  b.secondary_relocs_write = fake_secondary_write;
  return b;
}

// One vector per byte order with a mutable back-end record.
struct elf_vectors {
  elf_backend_hooks backend = make_backend();
  quib_target big = quib_elf32_big_vec;
  quib_target little = quib_elf32_little_vec;
  elf_vectors() {
    for (quib_target* t : {&big, &little}) {
      t->elf_backend = &backend;
      t->set_format_object = elf_generic_new_object;
      t->set_format_core = elf_new_core_object;
      t->new_section = elf_init_section_data;
    }
  }
  elf_vectors(const elf_vectors&) = delete;
};

// A file of the vector without any stream; direction as given, then its format set up.
inline quib* new_file(const quib_target* target, quib_direction direction = QUIB_DIR_WRITE,
                      quib_format format = QUIB_FORMAT_OBJECT) {
  quib* f = _quib_new_object();
  f->target = target;
  quib_file_name_set(f, "test.o");
  f->direction = QUIB_DIR_NONE;
  if (format != QUIB_FORMAT_UNKNOWN) quib_format_set(f, format);
  f->direction = direction;
  return f;
}

inline std::string memory_bytes(quib* f) {
  uint64_t size = 0;
  const uint8_t* bytes = quib_memory_bytes(f, &size);
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace elftest
