// The section record: one named region of a file with its flags, addresses,
// sizes, file position, relocations and output placement.  Each section lives
// inside an entry of its file's section table.
#pragma once
#include <cstdint>

#include "quib/hash.h"

struct quib;
struct quib_symbol;
struct quib_reloc;
struct quib_link_order;

enum : uint32_t {
  QUIB_SEC_ALLOC = 0x1,
  QUIB_SEC_LOAD = 0x2,
  QUIB_SEC_RELOC = 0x4,
  QUIB_SEC_READONLY = 0x8,
  QUIB_SEC_CODE = 0x10,
  QUIB_SEC_DATA = 0x20,
  QUIB_SEC_CONSTRUCTOR = 0x80,
  QUIB_SEC_HAS_CONTENTS = 0x100,
  QUIB_SEC_NEVER_LOAD = 0x200,
  QUIB_SEC_THREAD_LOCAL = 0x400,
  QUIB_SEC_COMMON = 0x1000,
  QUIB_SEC_DEBUGGING = 0x2000,
  QUIB_SEC_IN_MEMORY = 0x4000,
  QUIB_SEC_EXCLUDE = 0x8000,
  QUIB_SEC_LINK_ONCE = 0x20000,
  QUIB_SEC_LINK_DUPLICATES = 0xc0000,
  QUIB_SEC_LINKER_CREATED = 0x100000,
  QUIB_SEC_KEEP = 0x200000,
  QUIB_SEC_SMALL_DATA = 0x400000,
  QUIB_SEC_MERGE = 0x800000,
  QUIB_SEC_STRINGS = 0x1000000,
  QUIB_SEC_GROUP = 0x2000000,
  QUIB_SEC_ELF_REVERSE_COPY = 0x4000000,
  QUIB_SEC_ELF_OCTETS = 0x40000000,
};

enum : uint32_t {
  QUIB_CS_NONE = 0,
  QUIB_CS_COMPRESSED = 1,
  QUIB_CS_DECOMPRESS_ZLIB = 2,
  QUIB_CS_DECOMPRESS_ZSTD = 3,
};

struct quib_section {
  const char* name;
  quib_section* next;
  quib_section* prev;
  int32_t id;
  int32_t index;
  uint32_t flags;
  // State word, lowest bit first.
  uint32_t user_set_vma : 1;
  uint32_t linker_mark : 1;
  uint32_t linker_has_input : 1;
  uint32_t gc_mark : 1;
  uint32_t compress_status : 2;
  uint32_t segment_mark : 1;
  uint32_t sec_info_type : 3;
  uint32_t uses_rela : 1;
  uint32_t : 21;
  uint64_t vma;
  uint64_t lma;
  uint64_t size;
  uint64_t raw_size;
  uint64_t compressed_size;
  uint64_t output_offset;
  quib_section* output_section;
  quib_reloc* relocs;
  quib_reloc** out_relocs;
  uint32_t reloc_count;
  uint32_t align_power;
  int64_t filepos;
  int64_t rel_filepos;
  uint8_t* contents;
  uint32_t entry_size;
  quib_section* kept_section;
  int32_t target_index;
  void* format_data;
  quib* owner;
  quib_symbol* symbol;
  quib_symbol** symbol_slot;
  quib_link_order* map_head;
  quib_link_order* map_tail;
};

struct quib_section_entry {
  quib_hash_entry root;
  quib_section section;
};

// The identifier the next finished section gets; format recognition saves and
// restores it around its probes.
extern int32_t _quib_section_id;

void quib_section_list_clear(quib* file);

// The section table's entry constructor.
quib_hash_entry* _quib_section_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string);
bool _quib_generic_new_section(quib* file, quib_section* section);
bool _quib_generic_is_group_section(quib* file, const quib_section* section);
const char* _quib_generic_group_name(quib* file, const quib_section* section);
bool _quib_generic_discard_group(quib* file, quib_section* section);
