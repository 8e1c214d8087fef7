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

// The known machines, in lookup order, linked through next.
extern const quib_arch* const quib_arch_list;

struct quib;
struct quib_section;

const quib_arch* quib_arch_find_by_name(const char* name);
// Heap array of the printable names in list order, null-terminated; the caller frees the array only.
const char** quib_arch_printable_names();
const quib_arch* quib_arch_find_by_number(int32_t arch, uint32_t machine);
const char* quib_arch_printable_name_by_number(int32_t arch, uint32_t machine);
const quib_arch* quib_arch_compatible_of_files(const quib* a, const quib* b, bool accept_unknown);
bool quib_arch_set_by_number(quib* file, int32_t arch, uint32_t machine);
void quib_file_set_arch_info(quib* file, const quib_arch* descriptor);
int32_t quib_file_arch(const quib* file);
uint32_t quib_file_mach(const quib* file);
int32_t quib_file_bits_per_byte(const quib* file);
int32_t quib_file_bits_per_address(const quib* file);
const quib_arch* quib_file_arch_info(const quib* file);
const char* quib_arch_printable_name_of_file(const quib* file);
uint32_t quib_file_octets_per_byte(const quib* file, const quib_section* section);
uint32_t quib_arch_octets_per_byte(int32_t arch, uint32_t machine);
// Sets QUIB_ERR_INVALID_OPERATION and gives null.
const quib_arch* _quib_arch_stub_invalid();

const quib_arch* quib_arch_compatible_default(const quib_arch* a, const quib_arch* b);
bool quib_arch_scan_name(const quib_arch* descriptor, const char* name);
uint8_t* quib_arch_fill_zeroed(uint64_t count, bool big_endian, bool code);
