// ELF string tables built in two phases (.strtab, .dynstr, section names):
// reference-counted strings under stable indexes while the link runs, then one
// finalization that drops unreferenced strings, merges tails and assigns offsets.
#pragma once
#include <cstdint>

struct quib;
struct object_pool;

// One string under its index: the entries lie in index order in one array,
// found by name through a table of indexes.
struct elf_strtab_entry {
  const char* string;
  uint32_t hash;   // quib_hash_string's
  uint32_t check;  // quib_hash_check's
  // Building: length with its NUL.  Finalized: that length when stored in its
  // own place, 0 when dropped, the negated length when stored inside another
  // string.
  int32_t length;
  uint32_t refcount;
  union {
    uint64_t offset;              // finalized, stored in its own place
    elf_strtab_entry* suffix_of;  // from finalization on: the keeper holding it
  } u;
};

struct elf_strtab {
  elf_strtab_entry* entries;  // by index; index 0 is the empty string and has no entry
  uint64_t count;             // indexes in use
  uint64_t capacity;          // of entries and tail_keys
  // By index: the string's last eight bytes as the finalization's sort keys
  // them, made while the string is at hand so that the sort reads no string.
  uint64_t* tail_keys;
  // Open addressing over the indexes (0: an empty slot), at most half full.
  uint64_t* slots;
  uint64_t slot_mask;
  object_pool* copies;  // the texts the table keeps its own copy of
  uint64_t size;        // 0 while building; the table's byte size once finalized
};

// A snapshot taken before an as-needed library adds its names.
struct elf_strtab_snapshot {
  uint64_t count;
  uint32_t* refcount;  // refcount[i - 1] for indexes 1 .. count-1, in the same block
};

elf_strtab* elf_strtab_create();
// A table sized for about expected strings, so that adding them grows nothing.
elf_strtab* elf_strtab_create_for(uint64_t expected);
void elf_strtab_free(elf_strtab* table);
// The string's index (0 for the empty string, which takes no reference), or -1
// when memory runs out.  With copy the table keeps its own copy of the text.
int64_t elf_strtab_add(elf_strtab* table, const char* string, bool copy);
// elf_strtab_add without copying, for a string whose hashes (quib_hash_string's
// and quib_hash_check's) the caller already has.
int64_t elf_strtab_add_hashed(elf_strtab* table, const char* string, uint32_t hash, uint32_t check);
// Starts fetching what adding a string of these hashes will look at first.
void elf_strtab_prefetch(const elf_strtab* table, uint32_t hash, uint32_t check);
void elf_strtab_addref(elf_strtab* table, int64_t index);
void elf_strtab_delref(elf_strtab* table, int64_t index);
uint32_t elf_strtab_refcount(elf_strtab* table, int64_t index);
void elf_strtab_clear_refs(elf_strtab* table);
elf_strtab_snapshot* elf_strtab_save(elf_strtab* table);
void elf_strtab_snapshot_free(elf_strtab_snapshot* snapshot);
void elf_strtab_restore(elf_strtab* table, const elf_strtab_snapshot* snapshot);
uint64_t elf_strtab_size(const elf_strtab* table);
uint64_t elf_strtab_count(const elf_strtab* table);
void elf_strtab_finalize(elf_strtab* table);
// The byte offset of a finalized index; consumes one reference.
uint64_t elf_strtab_offset(elf_strtab* table, int64_t index);
// The text and offset of a finalized index without consuming anything; none for
// index 0 and for dropped strings.
const char* elf_strtab_str(elf_strtab* table, int64_t index, uint64_t* offset_out);
bool elf_strtab_emit(quib* file, elf_strtab* table);

// The suffix order of finalization: compares from the last character backwards
// (lengths without NUL); on a common tail the shorter string comes first.
int elf_strtab_suffix_compare(const elf_strtab_entry* a, const elf_strtab_entry* b);
