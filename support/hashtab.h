// Open-addressing hash set of caller-owned element pointers, probed by double
// hashing in a slot array whose size is always a tabulated prime.  Used for
// archive caches, DWARF tables, .eh_frame de-duplication and the CTF library.
#pragma once
#include <cstddef>
#include <cstdint>

using open_hashtab_hash_fn = uint32_t (*)(const void* element);
// (stored element, looked-for element) -> non-zero when equal.
using open_hashtab_equal_fn = int (*)(const void* stored, const void* wanted);
using open_hashtab_release_fn = void (*)(void* element);
using open_hashtab_alloc_fn = void* (*)(size_t count, size_t size);  // zero-filled
using open_hashtab_free_fn = void (*)(void* memory);
using open_hashtab_alloc_arg_fn = void* (*)(void* arg, size_t count, size_t size);
using open_hashtab_free_arg_fn = void (*)(void* arg, void* memory);
// Returns 0 to stop the walk, non-zero to go on.
using open_hashtab_visit_fn = int (*)(void** slot, void* arg);

struct open_hashtab {
  open_hashtab_hash_fn hash;
  open_hashtab_equal_fn equal;
  open_hashtab_release_fn release;  // may be null
  void** slots;
  uint64_t size;
  uint64_t element_count;  // occupied slots, deleted markers included
  uint64_t deleted_count;
  uint32_t searches;
  uint32_t collisions;
  open_hashtab_alloc_fn alloc;
  open_hashtab_free_fn free_memory;
  void* alloc_arg;
  open_hashtab_alloc_arg_fn alloc_with_arg;
  open_hashtab_free_arg_fn free_with_arg;
  uint32_t prime_index;
};

// Slot values: empty and deleted markers; anything else is an element.
inline void* const OPEN_HASHTAB_EMPTY = nullptr;
inline void* const OPEN_HASHTAB_DELETED = reinterpret_cast<void*>(uintptr_t{1});

enum open_hashtab_insert : int { OPEN_HASHTAB_NO_INSERT = 0, OPEN_HASHTAB_INSERT = 1 };

// One row of the prime table: the prime and the multipliers that give
// remainders by it and by prime - 2 without a division.
struct open_hashtab_prime {
  uint32_t prime;
  uint32_t inv;
  uint32_t inv_m2;
  uint32_t shift;
};
constexpr uint32_t OPEN_HASHTAB_PRIME_COUNT = 30;
extern const open_hashtab_prime open_hashtab_primes[OPEN_HASHTAB_PRIME_COUNT];

// Row of the smallest prime >= n; aborts with a message when there is none.
uint32_t open_hashtab_prime_index(uint64_t n);
// h mod prime and h mod (prime - 2) of a row, computed by multiplication.
uint32_t open_hashtab_mod(uint32_t h, uint32_t index);
uint32_t open_hashtab_mod_m2(uint32_t h, uint32_t index);

// Creators; the size is rounded up to a tabulated prime (0 gives 7).
open_hashtab* open_hashtab_create(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                  open_hashtab_release_fn release);
open_hashtab* open_hashtab_create_unchecked(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                            open_hashtab_release_fn release);
open_hashtab* open_hashtab_create_with_allocator(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                                 open_hashtab_release_fn release, open_hashtab_alloc_fn alloc,
                                                 open_hashtab_free_fn free_memory);
open_hashtab* open_hashtab_create_split_allocator(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                                  open_hashtab_release_fn release, open_hashtab_alloc_fn record_alloc,
                                                  open_hashtab_alloc_fn slot_alloc, open_hashtab_free_fn free_memory);
open_hashtab* open_hashtab_create_with_arg_allocator(uint64_t size, open_hashtab_hash_fn hash,
                                                     open_hashtab_equal_fn equal, open_hashtab_release_fn release,
                                                     void* arg, open_hashtab_alloc_arg_fn alloc_with_arg,
                                                     open_hashtab_free_arg_fn free_with_arg);
void open_hashtab_set_functions(open_hashtab* table, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                open_hashtab_release_fn release, void* arg, open_hashtab_alloc_arg_fn alloc_with_arg,
                                open_hashtab_free_arg_fn free_with_arg);

void* open_hashtab_find(open_hashtab* table, const void* element);
void* open_hashtab_find_hashed(open_hashtab* table, const void* element, uint32_t hash);
// With OPEN_HASHTAB_INSERT the caller stores its element into the returned slot
// when it holds null; null means growing the table failed.
void** open_hashtab_find_slot(open_hashtab* table, const void* element, open_hashtab_insert insert);
void** open_hashtab_find_slot_hashed(open_hashtab* table, const void* element, uint32_t hash,
                                     open_hashtab_insert insert);
void open_hashtab_remove(open_hashtab* table, const void* element);
void open_hashtab_remove_hashed(open_hashtab* table, const void* element, uint32_t hash);
// The slot must be one a lookup returned and hold an element; aborts otherwise.
void open_hashtab_clear_slot(open_hashtab* table, void** slot);

void open_hashtab_walk(open_hashtab* table, open_hashtab_visit_fn visitor, void* arg);
void open_hashtab_walk_compacting(open_hashtab* table, open_hashtab_visit_fn visitor, void* arg);
// Rebuilds the slot array (grow, shrink or purge deleted markers); 0 when the
// new array could not be had, the table then unchanged.
int open_hashtab_resize(open_hashtab* table);

void open_hashtab_clear(open_hashtab* table);
void open_hashtab_destroy(open_hashtab* table);

uint64_t open_hashtab_size(const open_hashtab* table);
uint64_t open_hashtab_count(const open_hashtab* table);
double open_hashtab_collision_ratio(const open_hashtab* table);

// Shared callbacks.
uint32_t string_hash(const void* s);
int string_equal(const void* a, const void* b);
uint32_t pointer_hash(const void* p);
int pointer_equal(const void* a, const void* b);
// The pointer callbacks as values, for subsystems that take them from here.
extern open_hashtab_hash_fn pointer_hash_callback;
extern open_hashtab_equal_fn pointer_equal_callback;

// 32-bit lookup2 hash of length bytes; chain fields by passing the previous result.
uint32_t mix_hash_bytes(const void* bytes, size_t length, uint32_t initial);
