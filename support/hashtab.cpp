// Open-addressing hash table: prime sizes with precomputed reciprocals, double
// hashing, deleted markers that keep probe chains intact, rebuilds on growth,
// and the shared string and pointer callbacks.
#include "support/hashtab.h"
#include "support/alloc.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// {prime, ceil(2^(33+s)/p) - 2^32, the same for p - 2, s = ceil(log2 p) - 1}.
// The first two rows carry a prime - 2 multiplier one above the rule; it gives
// the same remainders.
const open_hashtab_prime open_hashtab_primes[OPEN_HASHTAB_PRIME_COUNT] = {
    {7u, 0x24924925u, 0x9999999bu, 2},           {13u, 0x3b13b13cu, 0x745d1747u, 3},
    {31u, 0x08421085u, 0x1a7b9612u, 4},          {61u, 0x0c9714fcu, 0x15b1e5f8u, 5},
    {127u, 0x02040811u, 0x0624dd30u, 6},         {251u, 0x05197f7eu, 0x073260a5u, 7},
    {509u, 0x01824366u, 0x02864fc8u, 8},         {1021u, 0x00c0906du, 0x014191f7u, 9},
    {2039u, 0x0121456fu, 0x0161e69eu, 10},       {4093u, 0x00300902u, 0x00501908u, 11},
    {8191u, 0x00080041u, 0x00180241u, 12},       {16381u, 0x000c0091u, 0x00140191u, 13},
    {32749u, 0x002605a5u, 0x002a06e6u, 14},      {65521u, 0x000f00e2u, 0x00110122u, 15},
    {131071u, 0x00008001u, 0x00018003u, 16},     {262139u, 0x00014002u, 0x0001c004u, 17},
    {524287u, 0x00002001u, 0x00006001u, 18},     {1048573u, 0x00003001u, 0x00005001u, 19},
    {2097143u, 0x00004801u, 0x00005801u, 20},    {4194301u, 0x00000c01u, 0x00001401u, 21},
    {8388593u, 0x00001e01u, 0x00002201u, 22},    {16777213u, 0x00000301u, 0x00000501u, 23},
    {33554393u, 0x00001381u, 0x00001481u, 24},   {67108859u, 0x00000141u, 0x000001c1u, 25},
    {134217689u, 0x000004e1u, 0x00000521u, 26},  {268435399u, 0x00000391u, 0x000003b1u, 27},
    {536870909u, 0x00000019u, 0x00000029u, 28},  {1073741789u, 0x0000008du, 0x00000095u, 29},
    {2147483647u, 0x00000003u, 0x00000007u, 30}, {4294967291u, 0x00000006u, 0x00000008u, 31},
};

// Taking a 64-bit n keeps an oversized request from wrapping to a small prime.
uint32_t open_hashtab_prime_index(uint64_t n) {
  // Binary search for the first row whose prime is at least n: 100 gives row 4 (127), 0 gives row
  // 0 (7), and anything above the last prime ends at the count and aborts.
  uint32_t low = 0;
  uint32_t high = OPEN_HASHTAB_PRIME_COUNT;
  while (low != high) {
    uint32_t mid = low + (high - low) / 2;
    if (n > open_hashtab_primes[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == OPEN_HASHTAB_PRIME_COUNT) {
    fprintf(stderr, "Cannot find prime bigger than %" PRIu64 "\n", n);
    internal_error_exit();
  }
  return low;
}

static inline uint32_t hashtab_remainder(uint32_t h, uint32_t divisor, uint32_t inv, uint32_t shift) {
  // t is the high half of h times the multiplier; halving h - t before adding keeps the sum within
  // 32 bits, and the shift then yields the quotient. For h = 20 and the row of 7 this gives t = 2,
  // q = (2 + 9) >> 2 = 2 and remainder 6.
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(h) * inv) >> 32);
  uint32_t q = (t + ((h - t) >> 1)) >> shift;
  return h - q * divisor;
}

uint32_t open_hashtab_mod(uint32_t h, uint32_t index) {
  const open_hashtab_prime& row = open_hashtab_primes[index];
  return hashtab_remainder(h, row.prime, row.inv, row.shift);
}

// Used for the probe step: 1 + h mod (p - 2) lies between 1 and p - 2, never 0, and since p is
// prime every step visits all p slots before repeating.
uint32_t open_hashtab_mod_m2(uint32_t h, uint32_t index) {
  const open_hashtab_prime& row = open_hashtab_primes[index];
  return hashtab_remainder(h, row.prime - 2, row.inv_m2, row.shift);
}

static inline bool hashtab_is_element(const void* v) { return v != OPEN_HASHTAB_EMPTY && v != OPEN_HASHTAB_DELETED; }

// Slot arrays come from a zero-filling allocator, so every slot starts as OPEN_HASHTAB_EMPTY; the
// argument form is preferred, and null is returned when neither is set.
static void* hashtab_alloc_slots(open_hashtab* t, uint64_t n) {
  if (t->alloc_with_arg) return t->alloc_with_arg(t->alloc_arg, n, sizeof(void*));
  if (t->alloc) return t->alloc(n, sizeof(void*));
  return nullptr;
}

// free_memory is tried first; with neither set nothing is freed.
static void hashtab_free_memory(open_hashtab* t, void* memory) {
  if (t->free_memory)
    t->free_memory(memory);
  else if (t->free_with_arg)
    t->free_with_arg(t->alloc_arg, memory);
}

// The record has been allocated zero-filled; fill it in and get the slots.
// On failure the record goes back through free_record when there is one.
static open_hashtab* hashtab_finish_create(open_hashtab* t, uint64_t size, open_hashtab_hash_fn hash,
                                           open_hashtab_equal_fn equal, open_hashtab_release_fn release,
                                           open_hashtab_alloc_fn slot_alloc, open_hashtab_free_fn free_memory,
                                           void* arg, open_hashtab_alloc_arg_fn alloc_with_arg,
                                           open_hashtab_free_arg_fn free_with_arg) {
  if (!t) return nullptr;
  // Aborts when size exceeds the largest tabulated prime.
  uint32_t index = open_hashtab_prime_index(size);
  uint64_t slots = open_hashtab_primes[index].prime;
  t->hash = hash;
  t->equal = equal;
  t->release = release;
  t->alloc = slot_alloc;
  t->free_memory = free_memory;
  t->alloc_arg = arg;
  t->alloc_with_arg = alloc_with_arg;
  t->free_with_arg = free_with_arg;
  t->slots = static_cast<void**>(hashtab_alloc_slots(t, slots));
  if (!t->slots) {
    // The record goes back through whichever free routine was given; size and prime_index are
    // written only once the slots exist.
    if (free_memory)
      free_memory(t);
    else if (free_with_arg)
      free_with_arg(arg, t);
    return nullptr;
  }
  t->size = slots;
  t->prime_index = index;
  return t;
}

open_hashtab* open_hashtab_create(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                  open_hashtab_release_fn release) {
  return open_hashtab_create_with_allocator(size, hash, equal, release, checked_calloc, free);
}

open_hashtab* open_hashtab_create_unchecked(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                            open_hashtab_release_fn release) {
  // Uses plain calloc, so an allocation failure returns null to the caller.
  return open_hashtab_create_with_allocator(size, hash, equal, release, calloc, free);
}

open_hashtab* open_hashtab_create_with_allocator(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                                 open_hashtab_release_fn release, open_hashtab_alloc_fn alloc,
                                                 open_hashtab_free_fn free_memory) {
  return open_hashtab_create_split_allocator(size, hash, equal, release, alloc, alloc, free_memory);
}

open_hashtab* open_hashtab_create_split_allocator(uint64_t size, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                                  open_hashtab_release_fn release, open_hashtab_alloc_fn record_alloc,
                                                  open_hashtab_alloc_fn slot_alloc, open_hashtab_free_fn free_memory) {
  auto* t = static_cast<open_hashtab*>(record_alloc(1, sizeof(open_hashtab)));
  return hashtab_finish_create(t, size, hash, equal, release, slot_alloc, free_memory, nullptr, nullptr, nullptr);
}

open_hashtab* open_hashtab_create_with_arg_allocator(uint64_t size, open_hashtab_hash_fn hash,
                                                     open_hashtab_equal_fn equal, open_hashtab_release_fn release,
                                                     void* arg, open_hashtab_alloc_arg_fn alloc_with_arg,
                                                     open_hashtab_free_arg_fn free_with_arg) {
  auto* t = static_cast<open_hashtab*>(alloc_with_arg(arg, 1, sizeof(open_hashtab)));
  // Only the argument routines are stored, so both the record and the slots of this table come and
  // go through them.
  return hashtab_finish_create(t, size, hash, equal, release, nullptr, nullptr, arg, alloc_with_arg, free_with_arg);
}

// The plain alloc and free_memory stay as they were; because alloc_with_arg is preferred for slots
// and free_memory for freeing, a table made with plain routines then allocates through the new
// ones but still frees through free_memory.
void open_hashtab_set_functions(open_hashtab* table, open_hashtab_hash_fn hash, open_hashtab_equal_fn equal,
                                open_hashtab_release_fn release, void* arg, open_hashtab_alloc_arg_fn alloc_with_arg,
                                open_hashtab_free_arg_fn free_with_arg) {
  table->hash = hash;
  table->equal = equal;
  table->release = release;
  table->alloc_arg = arg;
  table->alloc_with_arg = alloc_with_arg;
  table->free_with_arg = free_with_arg;
}

uint64_t open_hashtab_size(const open_hashtab* table) { return table->size; }

// Deleted markers are counted in element_count, so they are subtracted here.
uint64_t open_hashtab_count(const open_hashtab* table) { return table->element_count - table->deleted_count; }

double open_hashtab_collision_ratio(const open_hashtab* table) {
  if (table->searches == 0) return 0.0;
  return static_cast<double>(table->collisions) / table->searches;
}

void* open_hashtab_find(open_hashtab* table, const void* element) {
  return open_hashtab_find_hashed(table, element, table->hash(element));
}

// Probing starts at hash mod p and steps by 1 + hash mod (p - 2): with p = 7 and hash 23 the path
// is 2, 6, 3, 0, 4, 1, 5. Deleted markers are passed over and only an empty slot ends a miss; one
// exists because an insert rebuilds once three quarters of the slots, markers included, are
// occupied.
void* open_hashtab_find_hashed(open_hashtab* table, const void* element, uint32_t hash) {
  uint64_t size = table->size;
  table->searches++;
  uint64_t index = open_hashtab_mod(hash, table->prime_index);
  void* entry = table->slots[index];
  if (entry == OPEN_HASHTAB_EMPTY) return nullptr;
  if (entry != OPEN_HASHTAB_DELETED && table->equal(entry, element)) return entry;

  uint32_t step = 1 + open_hashtab_mod_m2(hash, table->prime_index);
  for (;;) {
    table->collisions++;
    index += step;
    if (index >= size) index -= size;
    entry = table->slots[index];
    if (entry == OPEN_HASHTAB_EMPTY) return nullptr;
    if (entry != OPEN_HASHTAB_DELETED && table->equal(entry, element)) return entry;
  }
}

// First empty slot on the probe path of hash; used only while rebuilding, when
// the array holds no deleted markers.
static void** hashtab_empty_slot(open_hashtab* table, uint32_t hash) {
  uint64_t size = table->size;
  uint64_t index = open_hashtab_mod(hash, table->prime_index);
  void** slot = &table->slots[index];
  if (*slot == OPEN_HASHTAB_EMPTY) return slot;
  if (*slot == OPEN_HASHTAB_DELETED) internal_error_exit();
  uint32_t step = 1 + open_hashtab_mod_m2(hash, table->prime_index);
  for (;;) {
    index += step;
    if (index >= size) index -= size;
    slot = &table->slots[index];
    if (*slot == OPEN_HASHTAB_EMPTY) return slot;
    if (*slot == OPEN_HASHTAB_DELETED) internal_error_exit();
  }
}

int open_hashtab_resize(open_hashtab* table) {
  void** old_slots = table->slots;
  uint64_t old_size = table->size;
  uint64_t live = table->element_count - table->deleted_count;
  uint32_t index = table->prime_index;
  // Grows when more than half the slots are live, shrinks when under an eighth are live and the
  // size is above 32, and otherwise keeps the size and only drops deleted markers. The new size is
  // the first prime at least twice the live count: 6 live in 7 slots give 13, 100 live in 1021
  // give 251.
  if (live * 2 > old_size || (live * 8 < old_size && old_size > 32)) index = open_hashtab_prime_index(live * 2);
  uint64_t new_size = open_hashtab_primes[index].prime;

  auto* new_slots = static_cast<void**>(hashtab_alloc_slots(table, new_size));
  // On failure nothing in the table has been changed yet.
  if (!new_slots) return 0;
  table->slots = new_slots;
  table->size = new_size;
  table->prime_index = index;
  table->element_count = live;
  table->deleted_count = 0;

  for (uint64_t i = 0; i < old_size; i++) {
    void* entry = old_slots[i];
    // Elements are rehashed with the current hash callback, which must give the same values it
    // gave when they were inserted.
    if (hashtab_is_element(entry)) *hashtab_empty_slot(table, table->hash(entry)) = entry;
  }
  hashtab_free_memory(table, old_slots);
  return 1;
}

void** open_hashtab_find_slot(open_hashtab* table, const void* element, open_hashtab_insert insert) {
  return open_hashtab_find_slot_hashed(table, element, table->hash(element), insert);
}

void** open_hashtab_find_slot_hashed(open_hashtab* table, const void* element, uint32_t hash,
                                     open_hashtab_insert insert) {
  // The load test counts deleted markers too, so a table filled by deletions is rebuilt and purged
  // even when few elements are live; size 13 rebuilds once element_count reaches 10. Lookups
  // without insert never allocate.
  if (insert == OPEN_HASHTAB_INSERT && table->element_count * 4 >= table->size * 3) {
    if (!open_hashtab_resize(table)) return nullptr;
  }
  uint64_t size = table->size;
  table->searches++;
  uint64_t index = open_hashtab_mod(hash, table->prime_index);
  // The first deleted slot on the path is kept for reuse, but the search still runs on to an empty
  // slot so a matching element further along is returned instead.
  void** first_deleted = nullptr;
  void** slot = &table->slots[index];
  if (*slot != OPEN_HASHTAB_EMPTY) {
    if (*slot == OPEN_HASHTAB_DELETED)
      first_deleted = slot;
    else if (table->equal(*slot, element))
      return slot;
    uint32_t step = 1 + open_hashtab_mod_m2(hash, table->prime_index);
    for (;;) {
      table->collisions++;
      index += step;
      if (index >= size) index -= size;
      slot = &table->slots[index];
      if (*slot == OPEN_HASHTAB_EMPTY) break;
      if (*slot == OPEN_HASHTAB_DELETED) {
        if (!first_deleted) first_deleted = slot;
      } else if (table->equal(*slot, element)) {
        return slot;
      }
    }
  }

  if (insert == OPEN_HASHTAB_NO_INSERT) return nullptr;
  // A reused slot is reset to empty so the caller sees null and stores into it; element_count
  // stays, as the marker was already counted.
  if (first_deleted) {
    table->deleted_count--;
    *first_deleted = OPEN_HASHTAB_EMPTY;
    return first_deleted;
  }
  // A fresh empty slot is counted before the caller fills it.
  table->element_count++;
  return slot;
}

// release runs before the marker overwrites the element; element_count keeps the slot, so only
// deleted_count grows.
static void hashtab_delete_slot(open_hashtab* table, void** slot) {
  if (table->release) table->release(*slot);
  *slot = OPEN_HASHTAB_DELETED;
  table->deleted_count++;
}

void open_hashtab_remove(open_hashtab* table, const void* element) {
  open_hashtab_remove_hashed(table, element, table->hash(element));
}

void open_hashtab_remove_hashed(open_hashtab* table, const void* element, uint32_t hash) {
  // Removing an absent element changes nothing.
  void** slot = open_hashtab_find_slot_hashed(table, element, hash, OPEN_HASHTAB_NO_INSERT);
  if (slot) hashtab_delete_slot(table, slot);
}

void open_hashtab_clear_slot(open_hashtab* table, void** slot) {
  // Compare addresses as integers: the slot may be any pointer a caller holds.
  uintptr_t s = reinterpret_cast<uintptr_t>(slot);
  uintptr_t first = reinterpret_cast<uintptr_t>(table->slots);
  uintptr_t end = reinterpret_cast<uintptr_t>(table->slots + table->size);
  // Aborts unless the slot lies inside the array, on a slot boundary, and holds an element.
  if (s < first || s >= end || (s - first) % sizeof(void*) != 0 || !hashtab_is_element(*slot)) internal_error_exit();
  hashtab_delete_slot(table, slot);
}

void open_hashtab_walk(open_hashtab* table, open_hashtab_visit_fn visitor, void* arg) {
  // Indexing afresh on every step keeps a visitor that clears slots safe.
  for (uint64_t i = 0; i < table->size; i++) {
    void** slot = &table->slots[i];
    if (hashtab_is_element(*slot) && !visitor(slot, arg)) return;
  }
}

void open_hashtab_walk_compacting(open_hashtab* table, open_hashtab_visit_fn visitor, void* arg) {
  // A failed rebuild leaves the table as it was, which is still walkable.
  if ((table->element_count - table->deleted_count) * 8 < table->size && table->size > 32) open_hashtab_resize(table);
  open_hashtab_walk(table, visitor, arg);
}

static void hashtab_release_elements(open_hashtab* table) {
  if (!table->release) return;
  // Releases from the last slot down to the first.
  for (uint64_t i = table->size; i-- > 0;) {
    if (hashtab_is_element(table->slots[i])) table->release(table->slots[i]);
  }
}

void open_hashtab_clear(open_hashtab* table) {
  hashtab_release_elements(table);
  void** fresh = nullptr;
  // Tables above this many slots get a fresh 251-slot array; row 5 of the prime table is 251.
  constexpr uint64_t large = 0x20000;  // a mebibyte of 8-byte slots
  // A very large array is replaced by a small one rather than zeroed.  The new
  // array is had first: when it cannot be, the old one is zeroed instead.
  if (table->size > large) fresh = static_cast<void**>(hashtab_alloc_slots(table, 251));
  if (fresh) {
    hashtab_free_memory(table, table->slots);
    table->slots = fresh;
    table->size = 251;
    table->prime_index = 5;
  } else {
    memset(table->slots, 0, table->size * sizeof(void*));
  }
  // Both counts drop to zero since clearing also removes every deleted marker.
  table->element_count = 0;
  table->deleted_count = 0;
}

// Elements are released first, then the slot array, then the record, each through the table's own
// free routine; a null table is ignored and with no free routine nothing is freed.
void open_hashtab_destroy(open_hashtab* table) {
  if (!table) return;
  hashtab_release_elements(table);
  if (table->free_memory) {
    table->free_memory(table->slots);
    table->free_memory(table);
  } else if (table->free_with_arg) {
    // The argument and routine are copied out because the record they live in is freed through
    // them.
    void* arg = table->alloc_arg;
    open_hashtab_free_arg_fn release = table->free_with_arg;
    release(arg, table->slots);
    release(arg, table);
  }
}

uint32_t string_hash(const void* s) {
  const unsigned char* p = static_cast<const unsigned char*>(s);
  uint32_t r = 0;
  // Arithmetic wraps modulo 2^32: "a" gives 97 - 113 = -16, that is 4294967280, and "ab" then
  // gives -16 * 67 + 98 - 113 = -1087, that is 4294966209.
  for (unsigned int c; (c = *p++) != 0;) r = r * 67 + c - 113;
  return r;
}

int string_equal(const void* a, const void* b) {
  // Equality stops at the terminator just as string_hash does, so equal strings hash alike.
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

// Each argument is read and written many times, so only plain unsigned variables may be passed.
#define HASHTAB_MIX(a, b, c) \
  do {                       \
    a -= b;                  \
    a -= c;                  \
    a ^= c >> 13;            \
    b -= c;                  \
    b -= a;                  \
    b ^= a << 8;             \
    c -= a;                  \
    c -= b;                  \
    c ^= b >> 13;            \
    a -= b;                  \
    a -= c;                  \
    a ^= c >> 12;            \
    b -= c;                  \
    b -= a;                  \
    b ^= a << 16;            \
    c -= a;                  \
    c -= b;                  \
    c ^= b >> 5;             \
    a -= b;                  \
    a -= c;                  \
    a ^= c >> 3;             \
    b -= c;                  \
    b -= a;                  \
    b ^= a << 10;            \
    c -= a;                  \
    c -= b;                  \
    c ^= b >> 15;            \
  } while (0)

uint32_t pointer_hash(const void* p) {
  // The high and low halves of the address feed a and b; on a 32-bit platform the high half is 0.
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  uint32_t a = 0x9e3779b9u + static_cast<uint32_t>(v >> 32);
  uint32_t b = 0x9e3779b9u + static_cast<uint32_t>(v & 0xffffffffu);
  uint32_t c = 0x42135234u;
  HASHTAB_MIX(a, b, c);
  return c;
}

// Identity of the address, matching pointer_hash which reads only the address.
int pointer_equal(const void* a, const void* b) { return a == b; }

open_hashtab_hash_fn pointer_hash_callback = pointer_hash;
open_hashtab_equal_fn pointer_equal_callback = pointer_equal;

// Assembling bytes least significant first gives the same hash on any host byte order.
static inline uint32_t hashtab_le32(const unsigned char* k) {
  return k[0] | static_cast<uint32_t>(k[1]) << 8 | static_cast<uint32_t>(k[2]) << 16 |
         static_cast<uint32_t>(k[3]) << 24;
}

uint32_t mix_hash_bytes(const void* bytes, size_t length, uint32_t initial) {
  const unsigned char* k = static_cast<const unsigned char*>(bytes);
  uint32_t a = 0x9e3779b9u;
  uint32_t b = 0x9e3779b9u;
  uint32_t c = initial;
  size_t len = length;
  // Byte-wise reads serve aligned and unaligned input alike.
  while (len >= 12) {
    a += hashtab_le32(k);
    b += hashtab_le32(k + 4);
    c += hashtab_le32(k + 8);
    HASHTAB_MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // The full length, not the remainder, goes into c, so a run of trailing zero bytes still changes
  // what the final mix sees.
  c += static_cast<uint32_t>(length);
  // Tail bytes fill a, then b, then c from the low byte up, except that c's bytes start at bit 8
  // since c already holds the length; 5 leftover bytes put k[4] into b and k[0..3] into a.
  switch (len) {
    case 11:
      c += static_cast<uint32_t>(k[10]) << 24;
      [[fallthrough]];
    case 10:
      c += static_cast<uint32_t>(k[9]) << 16;
      [[fallthrough]];
    case 9:
      c += static_cast<uint32_t>(k[8]) << 8;
      [[fallthrough]];
    case 8:
      b += static_cast<uint32_t>(k[7]) << 24;
      [[fallthrough]];
    case 7:
      b += static_cast<uint32_t>(k[6]) << 16;
      [[fallthrough]];
    case 6:
      b += static_cast<uint32_t>(k[5]) << 8;
      [[fallthrough]];
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += static_cast<uint32_t>(k[3]) << 24;
      [[fallthrough]];
    case 3:
      a += static_cast<uint32_t>(k[2]) << 16;
      [[fallthrough]];
    case 2:
      a += static_cast<uint32_t>(k[1]) << 8;
      [[fallthrough]];
    case 1:
      a += k[0];
      break;
    default:
      break;
  }
  HASHTAB_MIX(a, b, c);
  return c;
}
