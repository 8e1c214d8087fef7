// Merged sections: string and constant sections that go into one output
// section with the same properties form a group whose distinct entries are
// kept once (a string that is the tail of a longer one points into it); the
// group's data lives in its first section and every offset into any of its
// sections translates into that one.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_link_context;

struct quib_merge_entry {
  uint32_t length;     // bytes, terminator included
  uint32_t alignment;  // largest any occurrence needs; 0 once a suffix of another
  union {
    uint64_t index;          // offset in the merged data
    quib_merge_entry* host;  // while a suffix: the entry it is the tail of
  };
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// A bucket: the hash of its entry and the entry's place in the table's list
// of entries, counted from 1 (0: the bucket is empty).
struct quib_merge_bucket {
  uint32_t hash;
  uint32_t entry;
};

struct quib_merge_table {
  // The entries live in blocks of the table's own, each starting with a link
  // to the block made before it; new entries go into the newest at `free_at`.
  uint8_t* blocks;
  uint8_t* free_at;
  uint8_t* block_end;
  uint64_t size;  // entries: distinct ones while recording, those that hold data once merged
  uint32_t entry_size;
  bool strings;
  uint32_t bucket_count;       // a power of two: the size the table reached
  quib_merge_bucket* buckets;  // null once merged
  // The entries in order of first appearance, their places for the buckets;
  // once merged only those that hold data, in the same order.
  quib_merge_entry** entries;
};

struct quib_merge_group;

// One occurrence's target: its entry while recording, its merged offset once prepared.
union quib_merge_target {
  quib_merge_entry* entry;
  uint64_t offset;
};

struct quib_merge_section_info {
  quib_merge_section_info* next;
  quib_section* section;
  quib_merge_section_info** slot;  // the caller's pointer to this record
  quib_merge_group* group;
  quib_section* representative;
  quib_merge_entry* first_entry;  // the representative's record only, once merged
  uint32_t map_count;
  uint32_t* input_offsets;     // ascending, then a sentinel equal to the section's size
  quib_merge_target* targets;  // of each occurrence
  uint32_t* block_index;       // first occurrence past each 32-byte block
  uint32_t fast_state;         // 0 not prepared, 1 preparation failed, 2 ready
  uint64_t sequence;           // the order in which the link added the sections of every group
};

struct quib_merge_group {
  quib_merge_group* next;
  quib_merge_section_info* chain;
  quib_merge_section_info** last;
  quib_merge_table* table;
  uint64_t added;  // in the first group of the list: the sections added to all groups
  // While merging: the first section still in the link and the alignment the
  // merged data keeps (0 when a section's size breaks it).
  quib_merge_section_info* representative;
  uint64_t align;
};

bool _quib_add_merge_section(quib* output, quib_merge_group** groups, quib_section* section,
                             quib_merge_section_info** slot);
// A link's merge of one input section: a SHF_MERGE section the link keeps joins
// its group, its record in the section's extra facts, and is marked merged
// when it got one; any other is left alone.
bool _quib_add_input_merge_section(quib* output, quib_merge_group** groups, quib_section* section);
bool _quib_merge_sections(quib* output, quib_link_context* link, quib_merge_group* groups,
                          void (*remove_hook)(quib* output, quib_section* section));
uint64_t _quib_merged_section_offset(quib* output, quib_section** section, quib_merge_section_info* record,
                                     uint64_t offset);
bool _quib_write_merged_section(quib* output, quib_section* section, quib_merge_section_info* record);
void _quib_merge_sections_free(quib_merge_group* groups);

// The entry hash (exposed for tests).
uint32_t _quib_merge_hash(const uint8_t* bytes, uint32_t length);
