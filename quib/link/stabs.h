// Linking .stab sections: the inputs' string tables merge into one shared
// table carried by a linker-created ".stabstr", repeated header-file runs
// (N_BINCL ... N_EINCL) shrink to one N_EXCL entry, entries of discarded code
// can be dropped, and offsets into an input .stab translate past the removals.
#pragma once
#include <cstdint>

#include "quib/core/hash.h"

struct quib;
struct quib_section;

// The stab entry types acted on.
enum : uint8_t {
  QUIB_STAB_UNIT = 0x00,
  QUIB_N_FUN = 0x24,
  QUIB_N_STSYM = 0x26,
  QUIB_N_LCSYM = 0x28,
  QUIB_N_BINCL = 0x82,
  QUIB_N_EINCL = 0xa2,
  QUIB_N_EXCL = 0xc2,
};
constexpr uint32_t QUIB_STAB_ENTRY_SIZE = 12;

struct quib_stab_include_total {
  quib_stab_include_total* next;
  uint64_t sum;
  uint64_t count;
  char* characters;  // heap copy of count characters
};

struct quib_stab_include_entry : quib_hash_entry {
  quib_stab_include_total* totals;
};

// One per link.
struct quib_stab_link_info {
  quib_strtab* strings;
  quib_hash_table includes;  // of quib_stab_include_entry, by header-file name
  bool includes_ready;
  quib_section* stabstr;  // the linker-created ".stabstr"
};

struct quib_stab_excl {
  quib_stab_excl* next;
  uint64_t offset;  // of the entry in its section
  uint32_t value;
  uint8_t type;  // N_BINCL or N_EXCL
};

// One per processed input .stab section, from its file's pool.
struct quib_stab_section_info {
  quib_stab_excl* conversions;
  uint64_t* cumulative_skips;  // bytes removed before each entry, or null
  uint64_t* string_indexes;    // per entry: offset in the shared table, all ones when removed
};

quib_hash_entry* _quib_stab_include_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* name);
bool _quib_stabs_merge_section(quib* file, quib_stab_link_info* info, quib_section* stab, quib_section* stabstr,
                               quib_stab_section_info** slot, uint64_t* running_offset);
bool _quib_stabs_discard_deleted(quib* file, quib_section* stab, quib_stab_section_info* info,
                                 bool (*deleted)(uint64_t offset, void* data), void* data);
bool _quib_stabs_write_section(quib* output, quib_stab_link_info* info, quib_section* stab,
                               quib_stab_section_info** slot, uint8_t* contents);
bool _quib_stabs_write_strings(quib* output, quib_stab_link_info* info);
uint64_t _quib_stabs_adjust_offset(quib_section* stab, quib_stab_section_info* info, uint64_t offset);
// Frees the shared tables of a link whose strings were never written.
void _quib_stabs_info_free(quib_stab_link_info* info);
