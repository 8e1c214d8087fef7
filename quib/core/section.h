// The section record: one named region of a file with its flags, addresses,
// sizes, file position, relocations and output placement.  Each section lives
// inside an entry of its file's section table and in its file's creation-order
// list; four shared standard sections stand for absolute, common, undefined and
// indirect values.
#pragma once
#include <cstdint>
#include <type_traits>

#include "quib/core/hash.h"

struct quib;
struct quib_symbol;
struct quib_reloc;
struct quib_link_order;
struct quib_section_extra;
// The records of the merging and editing of a section's contents.
struct quib_merge_section_info;
struct quib_stab_section_info;
struct eh_frame_section_info;
struct elf_sframe_section_info;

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
  QUIB_SEC_FIXED_SIZE = 0x8000000,  // layout keeps the size it was given
  QUIB_SEC_ELF_OCTETS = 0x40000000,
};

enum : uint32_t {
  QUIB_CS_NONE = 0,
  QUIB_CS_COMPRESSED = 1,
  QUIB_CS_DECOMPRESS_ZLIB = 2,
  QUIB_CS_DECOMPRESS_ZSTD = 3,
};

struct quib_section {
  // The fields that the passes over every section of a file and the
  // relocation of every input read lie side by side.
  const char* name;
  quib_section* next;
  quib_section* output_section;
  uint64_t output_offset;
  quib* owner;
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
  quib_section* prev;
  int32_t id;
  int32_t index;
  uint64_t vma;
  uint64_t lma;
  uint64_t size;
  uint64_t raw_size;
  quib_reloc* relocs;
  uint32_t reloc_count;
  uint32_t align_power;
  int64_t filepos;
  int64_t rel_filepos;
  uint8_t* contents;
  uint32_t entry_size;
  int32_t target_index;
  void* format_data;
  quib_symbol* symbol;
  quib_symbol** symbol_slot;
  quib_section_extra* extra;  // null while none of its facts is set
  // The linker front end's: the next input section placed in the same output
  // section (the list's ends are in the output section's extra facts).
  quib_section* input_next;
};

// The facts that only output sections and a few input sections carry (the
// discarded duplicates, compressed inputs, merged or edited ones, those placed
// under non-contiguous regions or listed in a map file), kept apart and made
// on first need: a link makes a record for every input section, and most of
// them never need these.
struct quib_section_extra {
  quib_link_order* map_head;
  quib_link_order* map_tail;
  quib_reloc** out_relocs;
  quib_section* already_assigned;  // the output section that took it under non-contiguous regions
  quib_section* kept_section;      // a discarded duplicate's kept copy
  uint64_t compressed_size;        // a compressed input's stored size
  // The linker front end's: its record of an output section, or the map
  // file's list of an input section's symbols (user_data); the input sections
  // placed in an output section in placement order (input_head and input_tail).
  void* user_data;
  quib_section* input_head;
  quib_section* input_tail;
  // The record of the merging or editing that the section's sec_info_type
  // names, in an ELF link and in one through the generic final link alike;
  // only the member of that kind is set and read.
  union {
    quib_merge_section_info* merge;   // QUIB_SEC_INFO_MERGE
    quib_stab_section_info* stab;     // QUIB_SEC_INFO_STABS
    eh_frame_section_info* eh_frame;  // QUIB_SEC_INFO_EH_FRAME
    elf_sframe_section_info* sframe;  // QUIB_SEC_INFO_SFRAME
  } merge_info;
};

// A section's address in the output: its output section's address plus its
// offset there (0 for no section, the offset alone before it is placed).
inline uint64_t quib_section_output_address(const quib_section* s) {
  return s ? (s->output_section ? s->output_section->vma : 0) + s->output_offset : 0;
}

// A section's extra facts for reading: all null when it has none.
inline const quib_section_extra& quib_section_extra_of(const quib_section* section) {
  static constexpr quib_section_extra none{};
  return section->extra ? *section->extra : none;
}
// A section's extra facts for writing, made cleared from its owner's pool on
// first need; the link ends through the allocation-failure report when memory
// runs out.
quib_section_extra* quib_section_extra_for(quib_section* section);
// Sets one extra fact; a null one on a section without the record needs none.
template <class T>
void quib_section_set_extra(quib_section* section, T quib_section_extra::*fact, std::type_identity_t<T> value) {
  if (value || section->extra) quib_section_extra_for(section)->*fact = value;
}

// Section-flag requirements of an input-section description: flags that must
// be present and flags that must be absent, named until the back end resolves them.
struct quib_flag_info_list {
  quib_flag_info_list* next;
  const char* name;
  bool with;   // false: the flag must be absent
  bool valid;  // the name was recognised
};
struct quib_flag_info {
  quib_flag_info_list* flag_list;
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  bool flags_initialized;
};

// An entry of a file's section table: the table's fields, then the section.
struct quib_section_entry : quib_hash_entry, quib_section {};

enum : uint32_t {
  QUIB_SEC_INFO_NONE = 0,
  QUIB_SEC_INFO_STABS = 1,
  QUIB_SEC_INFO_MERGE = 2,
  QUIB_SEC_INFO_EH_FRAME = 3,
  QUIB_SEC_INFO_JUST_SYMS = 4,
  QUIB_SEC_INFO_EH_FRAME_ENTRY = 6,
  QUIB_SEC_INFO_SFRAME = 7,
};

// How later copies of a link-once section are treated (the LINK_DUPLICATES bits).
enum : uint32_t {
  QUIB_DUP_DISCARD = 0,
  QUIB_DUP_ONE_ONLY = 0x40000,
  QUIB_DUP_SAME_SIZE = 0x80000,
  QUIB_DUP_SAME_CONTENTS = 0xc0000,
};

// ---- the standard sections (never in a file's list or table) ----
extern quib_section _quib_std_section[4];
inline quib_section* const quib_com_section = &_quib_std_section[0];
inline quib_section* const quib_und_section = &_quib_std_section[1];
inline quib_section* const quib_abs_section = &_quib_std_section[2];
inline quib_section* const quib_ind_section = &_quib_std_section[3];
inline bool quib_is_com_section(const quib_section* s) { return s == quib_com_section; }
inline bool quib_is_und_section(const quib_section* s) { return s == quib_und_section; }
inline bool quib_is_abs_section(const quib_section* s) { return s == quib_abs_section; }
inline bool quib_is_ind_section(const quib_section* s) { return s == quib_ind_section; }
inline bool quib_is_std_section(const quib_section* s) {
  return s >= &_quib_std_section[0] && s <= &_quib_std_section[3];
}

// The identifier the next finished section gets; format recognition saves and
// restores it around its probes.
extern int32_t _quib_section_id;

// The size that range checks on a section's contents use.
uint64_t quib_section_limit(const quib* file, const quib_section* section);

// ---- lookup ----
quib_section* quib_section_by_name(quib* file, const char* name);
quib_section* quib_section_next_same_name(quib* file, quib_section* section);
quib_section* quib_section_linker_created(quib* file, const char* name);
using quib_section_predicate = bool (*)(quib* file, quib_section* section, void* data);
quib_section* quib_section_by_name_where(quib* file, const char* name, quib_section_predicate predicate, void* data);
// Another section of the section's file of its name for which predicate holds,
// in table order; none without a look when the file never had two sections of
// one name.
quib_section* quib_section_namesake_where(quib_section* section, quib_section_predicate predicate, void* data);
quib_section* quib_section_find_if(quib* file, quib_section_predicate predicate, void* data);
void quib_map_over_sections(quib* file, void (*function)(quib* file, quib_section* section, void* data), void* data);
// A heap name "name.N" that no section of the file has; *counter (when given)
// is where N starts and is left one past the N used.
char* quib_get_unique_section_name(quib* file, const char* name, int32_t* counter);

// Whether a section name is a C identifier (letters, digits and underscores,
// not empty), the names that get start and stop symbols.
bool quib_section_name_is_c_identifier(const char* name);

// ---- creation ----
quib_section* quib_section_make_or_find(quib* file, const char* name);
quib_section* quib_section_add_with_flags(quib* file, const char* name, uint32_t flags);
quib_section* quib_section_add(quib* file, const char* name);
quib_section* quib_section_create_with_flags(quib* file, const char* name, uint32_t flags);
quib_section* quib_section_create(quib* file, const char* name);
bool quib_section_set_flags(quib_section* section, uint32_t flags);
void quib_section_rename(quib_section* section, const char* name);
void quib_section_list_clear(quib* file);

// ---- sizes and contents ----
bool quib_section_set_size(quib_section* section, uint64_t size);
bool quib_section_set_contents(quib* file, quib_section* section, const void* data, uint64_t offset, uint64_t count);
bool quib_section_get_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count);
bool quib_section_malloc_contents(quib* file, quib_section* section, uint8_t** buffer);
// The whole contents, decompressed when needed, into *buffer (allocated when null).
bool quib_section_full_contents(quib* file, quib_section* section, uint8_t** buffer);
// Whether the section claims more bytes than its file holds (setting the
// error code: QUIB_ERR_FILE_TRUNCATED, or QUIB_ERR_BAD_VALUE for compressed
// contents no compressor could pack into the file).
bool _quib_section_size_insane(quib* file, quib_section* section);
// The same against the file's size limit (quib_io_size_limit) when the caller
// checks many of its sections and took the limit once.
bool _quib_section_size_insane(quib* file, quib_section* section, uint64_t bound);

// ---- library internals and slot fillers ----
quib_section* _quib_section_init(quib* file, quib_section* section);
// The section table's entry constructor.
quib_hash_entry* _quib_section_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string);
bool _quib_generic_new_section(quib* file, quib_section* section);
bool _quib_generic_is_group_section(quib* file, const quib_section* section);
const char* _quib_generic_group_name(quib* file, const quib_section* section);
// The signature of the group a section belongs to, through the file's vector; null outside groups.
const char* quib_section_group_name(quib* file, const quib_section* section);
bool _quib_generic_discard_group(quib* file, quib_section* section);
// Sets QUIB_ERR_INVALID_OPERATION and gives null.
quib_section* _quib_section_stub_invalid(quib* file);

// Whether the section is a note section of its file's format (ELF SHT_NOTE);
// the ELF reader answers for ELF files, every other section is none.
bool quib_section_is_note(const quib_section* section);
