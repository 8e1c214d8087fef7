// The object library's string-keyed hash table (chained, entries in the table's
// own pool or in the pool of the file that owns it, users extend entries through
// chained constructors) and the string-table writer built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

struct object_pool;
struct quib;
struct quib_hash_table;

struct quib_hash_entry {
  quib_hash_entry* next;
  const char* string;
  uint32_t hash;
  // A second hash of the key, of another kind, in what would be padding.  The
  // full hash clusters similar names (a link's names share far fewer values
  // than there are names), so lookups tell such entries apart by this one
  // before comparing strings.  Set wherever hash is; copies of an entry carry it.
  uint32_t check;
};

// Allocates the full entry when given none, then initialises its own part.
using quib_hash_constructor = quib_hash_entry* (*)(quib_hash_entry* entry, quib_hash_table* table, const char* string);

struct quib_hash_table {
  quib_hash_entry** buckets;
  quib_hash_constructor constructor;
  object_pool* pool;
  uint32_t size;
  uint32_t count;
  uint32_t entry_size;
  uint32_t frozen : 1;
  // The pool is another owner's (a file's): the table takes its entries from
  // it and leaves it alone on release.
  uint32_t borrowed_pool : 1;
  // Buckets picked by both hashes (quib_hash_table_spread): names that share
  // the full hash, as runs of numbered names do, fall in different chains.
  uint32_t spread : 1;
  // Changes with every insertion or change of the chains: a walk's order,
  // kept for the next walk, holds while this does.
  uint64_t generation;
};

uint32_t quib_hash_string(const char* string, size_t* length_out = nullptr);
// A key's hashes (quib_hash_string's and the check) and length, worked out in
// one pass, for a caller that hashes a key some time before looking it up.
struct quib_hash_key {
  uint32_t hash;
  uint32_t check;
  size_t length;
};
quib_hash_key quib_hash_key_of(const char* string);
// The entries' second hash of a key.
uint32_t quib_hash_check(const char* string);

bool quib_hash_table_init_sized(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size,
                                uint32_t bucket_count);
bool quib_hash_table_init_default(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size);
// A table whose entries come from pool, which outlives the table: releasing the
// pool (or back to a mark in it) releases the entries made since.
bool quib_hash_table_init_in_pool(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size,
                                  uint32_t bucket_count, object_pool* pool);
void quib_hash_table_release(quib_hash_table* table);
// Picks an empty table's buckets by both hashes of a key from now on, so that a
// lookup walks a chain about as long as the load factor.  The entries of one
// key stay together and in order; a walk meets the keys in another order than
// under the plain buckets, so a table whose walks the output shows keeps those.
void quib_hash_table_spread(quib_hash_table* table);
// Puts back the buckets of a table saved at an earlier size (no larger than
// now) with its entries, for callers that roll a table back; count and the
// entries are the caller's to restore.  The table keeps its own array.
void quib_hash_table_restore_buckets(quib_hash_table* table, std::span<quib_hash_entry* const> saved);
quib_hash_entry* quib_hash_table_lookup(quib_hash_table* table, const char* string, bool create, bool copy);
// The lookup of a key whose hashes are known: key is quib_hash_key_of(string).
quib_hash_entry* quib_hash_table_lookup_keyed(quib_hash_table* table, const char* string, const quib_hash_key& key,
                                              bool create, bool copy);
quib_hash_entry* _quib_hash_table_insert(quib_hash_table* table, const char* string, uint32_t hash);
// Another entry under the key of last, chained right behind it, so that lookups
// meet the entries of one key in the order they were added (last being the
// latest of its key).  Null when no entry can be made.
quib_hash_entry* quib_hash_insert_after(quib_hash_table* table, quib_hash_entry* last);
void quib_hash_rename(quib_hash_table* table, const char* string, quib_hash_entry* entry);
void quib_hash_replace(quib_hash_table* table, quib_hash_entry* old_entry, quib_hash_entry* new_entry);
void* quib_hash_table_alloc(quib_hash_table* table, uint64_t size);
quib_hash_entry* quib_hash_entry_init_base(quib_hash_entry* entry, quib_hash_table* table, const char* string);
// What a lookup of a key will meet, in the order it meets them: for callers
// that know the keys they will look up next, a call for each stage, some
// lookups ahead and each nearer than the one before (each stage reads what the
// one before fetched), the key hashed once for all and for the lookup.
enum class quib_hash_fetch : uint8_t {
  bucket,     // the key's bucket
  head,       // the first entry of its chain, the record behind the base entry too
  past_head,  // the entry after a head that is not the key's, likewise
};
// Starts fetching one stage of a lookup of key (quib_hash_key_of's).  Changes nothing.
void quib_hash_table_prefetch(const quib_hash_table* table, const quib_hash_key& key, quib_hash_fetch stage);
void quib_hash_table_walk(quib_hash_table* table, bool (*function)(quib_hash_entry* entry, void* data), void* data);
// A caller's look-ahead for a walk: called before each call of the walk's
// function with an entry far ahead and one nearer (either null where the walk
// has none at hand) and the walk's data, to fetch the records the function will
// read.  It must not change the table.
using quib_hash_walk_ahead = void (*)(const quib_hash_entry* far, const quib_hash_entry* near, void* data);
void quib_hash_table_walk_ahead(quib_hash_table* table, bool (*function)(quib_hash_entry* entry, void* data),
                                quib_hash_walk_ahead ahead, void* data);
void quib_hash_table_default_size_set(uint32_t count);
uint32_t quib_hash_table_default_size();

struct quib_strtab_entry : quib_hash_entry {
  int64_t offset;                 // -1 until placed
  quib_strtab_entry* next_added;  // in the order the strings were placed
};

struct quib_strtab {
  quib_hash_table table;
  uint64_t size;
  quib_strtab_entry* first;
  quib_strtab_entry* last;
  uint32_t prefix_width;  // 0, 2 or 4 bytes of length before each string
};

quib_strtab* quib_strtab_create();
quib_strtab* quib_strtab_create_prefixed(bool four_bytes);
void quib_strtab_free(quib_strtab* table);
int64_t quib_strtab_add(quib_strtab* table, const char* string, bool hash, bool copy);
uint64_t quib_strtab_size(const quib_strtab* table);
bool quib_strtab_emit(quib* file, quib_strtab* table);
