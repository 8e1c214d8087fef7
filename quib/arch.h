// The architecture record every descriptor carries: processor family, machine
// variant, word, address and byte widths, names, and its three operations.
#pragma once
#include <cstdint>

struct quib_arch;

enum : int32_t {
  QUIB_ARCH_UNKNOWN = 0,
  QUIB_ARCH_SPARC = 5,
};

struct quib_arch {
  int32_t bits_per_word;
  int32_t bits_per_address;
  int32_t bits_per_byte;
  int32_t arch;
  uint32_t machine;
  const char* arch_name;
  const char* printable_name;
  uint32_t section_align_power;
  bool is_default;
  const quib_arch* (*compatible)(const quib_arch* a, const quib_arch* b);
  bool (*scan)(const quib_arch* descriptor, const char* name);
  uint8_t* (*fill)(uint64_t count, bool big_endian, bool code);
  const quib_arch* next;
};

// The descriptor a fresh file starts with.
extern const quib_arch quib_arch_unknown;
