// ELF string tables: registration and reference counts over one array of
// entries in index order with a table of indexes to find them by name,
// snapshots for as-needed rollback, and the finalization that sorts the live
// strings by their tails so that every suffix lands inside its keeper.
#include "quib/elf/elf-strtab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/hash.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "support/pool.h"
#include "support/tail-sort.h"

namespace {

constexpr uint64_t initial_capacity = 64;
constexpr uint64_t initial_slots = 128;

bool finalized(const elf_strtab* table) { return table->size != 0; }

// The entry of an index that callers may name (1 .. count-1), else none after
// reporting the inconsistency.
elf_strtab_entry* indexed_entry(elf_strtab* table, int64_t index) {
  if (index <= 0 || static_cast<uint64_t>(index) >= table->count) {
    return quib_invariant_failed(), nullptr;
  }
  return &table->entries[index];
}

// Where a key's search starts.  Both hashes go in: the full hash alone gives
// many names one value, and equal starts make long runs.
uint64_t slot_of(const elf_strtab* table, uint32_t hash, uint32_t check) {
  uint64_t mixed = (uint64_t{hash} << 32 | check) * 0x9e3779b97f4a7c15ull;
  return (mixed >> 32) & table->slot_mask;
}

// A slot holds an index (low half) and its entry's check (high half), so that
// a search reads the entries of its own key's candidates only.
uint64_t slot_value(uint32_t index, uint32_t check) { return uint64_t{check} << 32 | index; }
uint32_t slot_index(uint64_t slot) { return static_cast<uint32_t>(slot); }

// The slot holding the key's index, or the empty slot where it would go.
uint64_t* find_slot(elf_strtab* table, const char* string, uint32_t hash, uint32_t check) {
  for (uint64_t at = slot_of(table, hash, check);; at = (at + 1) & table->slot_mask) {
    uint64_t* slot = &table->slots[at];
    if (*slot == 0) return slot;
    if (*slot >> 32 != check) continue;
    const elf_strtab_entry& e = table->entries[slot_index(*slot)];
    if (e.hash == hash && strcmp(e.string, string) == 0) return slot;
  }
}

// Every index in use placed in the slots, which are empty.
void place_all(elf_strtab* table) {
  for (uint64_t i = 1; i < table->count; i++) {
    const elf_strtab_entry& e = table->entries[i];
    uint64_t at = slot_of(table, e.hash, e.check);
    while (table->slots[at] != 0) at = (at + 1) & table->slot_mask;
    table->slots[at] = slot_value(static_cast<uint32_t>(i), e.check);
  }
}

// A table of slots (a power of two, at least wanted) with every index in use.
bool make_slots(elf_strtab* table, uint64_t wanted) {
  uint64_t n = initial_slots;
  while (n < wanted) n *= 2;
  if (n > (uint64_t{1} << 32)) return false;
  auto* slots = static_cast<uint64_t*>(quib_heap_zalloc(n * sizeof(uint64_t)));
  if (!slots) return false;
  free(table->slots);
  table->slots = slots;
  table->slot_mask = n - 1;
  place_all(table);
  return true;
}

// 0 for the empty string (which has no entry), -1 once the table is laid out
// (a string added now would have no place in it), else 1.
int64_t admission(const elf_strtab* table, const char* string) {
  if (*string == '\0') return 0;
  if (finalized(table)) {
    quib_assert(false);
    return -1;
  }
  return 1;
}

// The string's index with one more reference, registered under the next index
// when new; -1 when memory runs out.
int64_t take_reference(elf_strtab* table, const char* string, uint32_t hash, uint32_t check, bool copy) {
  uint64_t* slot = find_slot(table, string, hash, check);
  if (*slot == 0) {
    size_t length = strlen(string) + 1;
    if (length > INT32_MAX || table->count >= UINT32_MAX) {
      quib_assert(false);
      return -1;
    }
    // The slots stay at most half full.
    if (2 * (table->count + 1) > table->slot_mask + 1) {
      if (!make_slots(table, 2 * (table->slot_mask + 1))) return -1;
      slot = find_slot(table, string, hash, check);
    }
    if (table->count == table->capacity) {
      uint64_t capacity = table->capacity * 2;
      auto* grown =
          static_cast<elf_strtab_entry*>(quib_heap_realloc(table->entries, capacity * sizeof(elf_strtab_entry)));
      if (!grown) return -1;
      table->entries = grown;
      auto* keys = static_cast<uint64_t*>(quib_heap_realloc(table->tail_keys, capacity * sizeof(uint64_t)));
      if (!keys) return -1;
      table->tail_keys = keys;
      table->capacity = capacity;
    }
    if (copy) {
      auto* stored = static_cast<char*>(object_pool_alloc(table->copies, static_cast<uint32_t>(length)));
      if (!stored) return -1;
      memcpy(stored, string, length);
      string = stored;
    }
    table->tail_keys[table->count] =
        tail_sort_key(reinterpret_cast<const uint8_t*>(string), static_cast<uint32_t>(length - 1));
    elf_strtab_entry& e = table->entries[table->count];
    e.string = string;
    e.hash = hash;
    e.check = check;
    e.length = static_cast<int32_t>(length);
    e.refcount = 0;
    e.u.offset = 0;
    *slot = slot_value(static_cast<uint32_t>(table->count++), check);
  }
  table->entries[slot_index(*slot)].refcount++;
  return slot_index(*slot);
}

// Steps of finalization over the referenced entries: sort them by tails and
// let each one that is a tail of the next keeper record that keeper.  The
// keys kept with the entries decide the order and the tails without reading
// the strings, but for tails longer than eight bytes.
void merge_suffixes(elf_strtab* table) {
  std::vector<tail_sort_keyed<elf_strtab_entry>> keys;
  keys.reserve(table->count);
  // Dropped strings lose their length, so that emission skips them.
  for (uint64_t i = 1; i < table->count; i++) {
    elf_strtab_entry* e = &table->entries[i];
    if (!e->refcount)
      e->length = 0;
    else
      keys.push_back({table->tail_keys[i], 0, static_cast<uint32_t>(e->length - 1), e});
  }
  if (keys.empty()) return;
  auto bytes_of = [](const elf_strtab_entry* e) { return reinterpret_cast<const uint8_t*>(e->string); };
  // The order of elf_strtab_suffix_compare over the texts without their NULs.
  tail_sort_keyed_items(keys, bytes_of, 0);
  const tail_sort_keyed<elf_strtab_entry>* keeper = &keys.back();
  for (size_t i = keys.size() - 1; i-- > 0;) {
    const tail_sort_keyed<elf_strtab_entry>& k = keys[i];
    if (k.length < keeper->length && tail_sort_is_tail(k, *keeper, bytes_of)) {
      k.item->u.suffix_of = keeper->item;
      k.item->length = -k.item->length;
    } else {
      keeper = &k;
    }
  }
}

}  // namespace

int elf_strtab_suffix_compare(const elf_strtab_entry* a, const elf_strtab_entry* b) {
  return tail_compare(reinterpret_cast<const uint8_t*>(a->string), static_cast<uint32_t>(a->length),
                      reinterpret_cast<const uint8_t*>(b->string), static_cast<uint32_t>(b->length));
}

elf_strtab* elf_strtab_create_for(uint64_t expected) {
  auto* t = static_cast<elf_strtab*>(quib_heap_zalloc(sizeof(elf_strtab)));
  if (!t) return nullptr;
  uint64_t capacity = expected + 1 > initial_capacity ? expected + 1 : initial_capacity;
  t->entries = static_cast<elf_strtab_entry*>(quib_heap_alloc(capacity * sizeof(elf_strtab_entry)));
  t->tail_keys = static_cast<uint64_t*>(quib_heap_alloc(capacity * sizeof(uint64_t)));
  t->copies = object_pool_create();
  t->count = 1;
  t->capacity = capacity;
  t->size = 0;
  if (!t->entries || !t->tail_keys || !t->copies || !make_slots(t, 2 * (expected + 1))) {
    elf_strtab_free(t);
    return nullptr;
  }
  return t;
}

elf_strtab* elf_strtab_create() { return elf_strtab_create_for(0); }

void elf_strtab_free(elf_strtab* table) {
  if (!table) return;
  if (table->copies) object_pool_free_all(table->copies);
  free(table->slots);
  free(table->entries);
  free(table->tail_keys);
  free(table);
}

int64_t elf_strtab_add(elf_strtab* table, const char* string, bool copy) {
  if (int64_t early = admission(table, string); early != 1) return early;
  uint32_t hash = quib_hash_string(string);
  return take_reference(table, string, hash, quib_hash_check(string), copy);
}

int64_t elf_strtab_add_hashed(elf_strtab* table, const char* string, uint32_t hash, uint32_t check) {
  if (int64_t early = admission(table, string); early != 1) return early;
  return take_reference(table, string, hash, check, false);
}

void elf_strtab_prefetch(const elf_strtab* table, uint32_t hash, uint32_t check) {
  __builtin_prefetch(&table->slots[slot_of(table, hash, check)]);
}

void elf_strtab_addref(elf_strtab* table, int64_t index) {
  if (index == 0 || index == -1) return;
  if (finalized(table)) {
    quib_assert(false);
    return;
  }
  if (elf_strtab_entry* e = indexed_entry(table, index)) e->refcount++;
}

void elf_strtab_delref(elf_strtab* table, int64_t index) {
  if (index == 0 || index == -1) return;
  if (finalized(table)) {
    quib_assert(false);
    return;
  }
  elf_strtab_entry* e = indexed_entry(table, index);
  if (!e) return;
  if (e->refcount == 0) {
    quib_assert(false);
    return;
  }
  e->refcount--;
}

uint32_t elf_strtab_refcount(elf_strtab* table, int64_t index) {
  elf_strtab_entry* e = indexed_entry(table, index);
  return e ? e->refcount : 0;
}

void elf_strtab_clear_refs(elf_strtab* table) {
  for (uint64_t i = 1; i < table->count; i++) table->entries[i].refcount = 0;
}

elf_strtab_snapshot* elf_strtab_save(elf_strtab* table) {
  uint64_t n = table->count - 1;
  auto* s = static_cast<elf_strtab_snapshot*>(quib_heap_alloc(sizeof(elf_strtab_snapshot) + n * sizeof(uint32_t)));
  if (!s) return nullptr;
  s->count = table->count;
  s->refcount = reinterpret_cast<uint32_t*>(s + 1);
  for (uint64_t i = 1; i < table->count; i++) s->refcount[i - 1] = table->entries[i].refcount;
  return s;
}

void elf_strtab_snapshot_free(elf_strtab_snapshot* snapshot) { free(snapshot); }

void elf_strtab_restore(elf_strtab* table, const elf_strtab_snapshot* snapshot) {
  if (finalized(table)) {
    quib_assert(false);
    return;
  }
  uint64_t count = snapshot ? snapshot->count : 1;
  if (count > table->count) {
    quib_assert(false);
    return;
  }
  for (uint64_t i = 1; i < count; i++) table->entries[i].refcount = snapshot->refcount[i - 1];
  // Forgotten entries go with their references: those were taken after the
  // snapshot, and a later add starts the string afresh under a new index.
  if (count == table->count) return;
  table->count = count;
  memset(table->slots, 0, (table->slot_mask + 1) * sizeof(uint64_t));
  place_all(table);
}

uint64_t elf_strtab_size(const elf_strtab* table) { return finalized(table) ? table->size : table->count; }

uint64_t elf_strtab_count(const elf_strtab* table) { return table->count; }

void elf_strtab_finalize(elf_strtab* table) {
  if (finalized(table)) {
    quib_assert(false);
    return;
  }
  merge_suffixes(table);

  // Offsets in index order keep the layout independent of the lookup table.
  // A string stored inside its keeper keeps the keeper, and its offset is
  // worked out when it is asked for (few strings are).
  uint64_t offset = 1;
  for (uint64_t i = 1; i < table->count; i++) {
    elf_strtab_entry* e = &table->entries[i];
    if (e->refcount && e->length > 0) {
      e->u.offset = offset;
      offset += static_cast<uint64_t>(e->length);
    }
  }
  table->size = offset;
}

namespace {

// The offset of a finalized entry that has a place (its own or inside its keeper's).
uint64_t placed_offset(const elf_strtab_entry* e) {
  if (e->length > 0) return e->u.offset;
  const elf_strtab_entry* keeper = e->u.suffix_of;
  return keeper->u.offset + static_cast<uint64_t>(keeper->length) - static_cast<uint64_t>(-e->length);
}

// The strings lie wherever their callers kept them: the writer fetches each
// one some entries before it copies it.  (Always inlined: g++ drops the calls
// of a helper that only prefetches when it leaves it out of line.)
constexpr uint64_t fetch_ahead = 16;
[[gnu::always_inline]] inline void prefetch_string_ahead(const elf_strtab* table, uint64_t i) {
  if (i + fetch_ahead < table->count) __builtin_prefetch(table->entries[i + fetch_ahead].string);
}

}  // namespace

uint64_t elf_strtab_offset(elf_strtab* table, int64_t index) {
  if (index == 0) return 0;
  elf_strtab_entry* e = indexed_entry(table, index);
  if (!e) return 0;
  if (!finalized(table)) {
    quib_assert(false);
    return 0;
  }
  if (e->refcount == 0)
    quib_assert(false);
  else
    e->refcount--;
  // A dropped string has no place.
  return e->length != 0 ? placed_offset(e) : 0;
}

const char* elf_strtab_str(elf_strtab* table, int64_t index, uint64_t* offset_out) {
  if (index == 0) return nullptr;
  elf_strtab_entry* e = indexed_entry(table, index);
  if (!e || !finalized(table) || e->length == 0) return nullptr;
  if (offset_out) *offset_out = placed_offset(e);
  return e->string;
}

bool elf_strtab_emit(quib* file, elf_strtab* table) {
  // The strings go out through a block of them at a time: one write per
  // string costs more than copying it.
  constexpr uint64_t block_size = 64 * 1024;
  std::vector<char> block;
  block.reserve(block_size);
  block.push_back('\0');
  auto flush = [&]() {
    bool ok = quib_io_write(block.data(), block.size(), file) == static_cast<int64_t>(block.size());
    block.clear();
    return ok;
  };
  uint64_t written = 1;
  for (uint64_t i = 1; i < table->count; i++) {
    prefetch_string_ahead(table, i);
    const elf_strtab_entry* e = &table->entries[i];
    quib_assert(e->refcount == 0);
    if (e->length <= 0) continue;
    auto length = static_cast<uint64_t>(e->length);
    if (block.size() + length > block_size && !block.empty() && !flush()) return false;
    if (length > block_size) {
      if (quib_io_write(e->string, length, file) != static_cast<int64_t>(length)) return false;
    } else {
      block.insert(block.end(), e->string, e->string + length);
    }
    written += length;
  }
  if (!block.empty() && !flush()) return false;
  quib_assert(written == table->size);
  return true;
}
