// The string hash table: chained buckets grown through a fixed list of primes
// at a load above three quarters, entries allocated by user constructors from
// the table's pool; and the string-table writer that sits on top of it.
// The bucket array lives on the heap, cleared by calloc (a large one comes as
// the kernel's zero pages, touched only as buckets are written), and a grown
// table frees the smaller array instead of keeping it in its pool to the end.
#include "quib/core/hash.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quib/core/quib.h"
#include "support/pool.h"

namespace {

uint64_t last_generation = 0;
void note_change(quib_hash_table* table) { table->generation = ++last_generation; }

// The order of the last whole walk over a large table, kept while the table
// stays as it was: the next walk goes over it, each entry fetched ahead,
// instead of following the chains again.  One table at a time (the walks that
// repeat are those over the link table).
struct kept_order {
  const quib_hash_table* table = nullptr;
  uint64_t generation = 0;
  std::vector<quib_hash_entry*> order;
};
kept_order kept;
constexpr uint32_t keep_from = 4096;  // entries; a smaller table is walked afresh

void forget_kept_order(const quib_hash_table* table) {
  if (kept.table != table) return;
  kept.table = nullptr;
  std::vector<quib_hash_entry*>().swap(kept.order);
}

// The kept order of the table as it stands, taken out of the keeping (a walk
// nested in the calls finds none); empty when there is none.  A walk of
// another table leaves the kept order alone: small tables are walked between
// the link table's walks.
std::vector<quib_hash_entry*> take_kept_order(const quib_hash_table* table) {
  std::vector<quib_hash_entry*> order;
  if (kept.table != table) return order;
  if (kept.generation == table->generation && kept.order.size() == table->count) order.swap(kept.order);
  kept.table = nullptr;
  kept.order.clear();
  return order;
}

// A whole walk's order kept for the next walk while the table stays as it was.
void keep_order(const quib_hash_table* table, std::vector<quib_hash_entry*>&& order) {
  if (order.size() != table->count || table->count < keep_from) return;
  kept.table = table;
  kept.generation = table->generation;
  kept.order = std::move(order);
}

constexpr uint32_t table_primes[] = {
    31,       61,       127,       251,       509,       1021,       2039,       4093,        8191,    16381,
    32749,    65521,    131071,    262139,    524287,    1048573,    2097143,    4194301,     8388593, 16777213,
    33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u,
};
constexpr uint32_t max_buckets = 0x1fffffff;

constexpr uint32_t initial_default_size = 4051;
uint32_t default_size = initial_default_size;

// The first table prime above n, or 0 when there is none.
uint32_t prime_above(uint64_t n) {
  for (uint32_t p : table_primes)
    if (p > n) return p;
  return 0;
}

// Entries lie in the pool in the order they were made, not in bucket order, so
// a pass over the buckets meets each one cold.  Passes fetch the heads of the
// chains some buckets ahead, and their second entries half as far ahead, by
// which time the heads have arrived.
constexpr uint32_t fetch_ahead = 32;

// The speed hints are always inlined: g++ takes a helper holding nothing but
// prefetches for one without effects, and drops the calls it does not inline.

// An entry's base record and what a user's record keeps right behind it.
[[gnu::always_inline]] inline void prefetch_entry(const quib_hash_entry* e) {
  __builtin_prefetch(e);
  __builtin_prefetch(reinterpret_cast<const char*>(e) + 64);
}

// The line of an entry that holds its link to the next in its chain.
[[gnu::always_inline]] inline void prefetch_entry_link(const quib_hash_entry* e) { __builtin_prefetch(e); }

// The chain head d buckets after bucket i, if there is one.
[[gnu::always_inline]] inline void prefetch_head_ahead(quib_hash_entry* const* buckets, uint32_t size, uint32_t i,
                                                       uint32_t d) {
  if (i + d >= size) return;
  if (const quib_hash_entry* head = buckets[i + d]) prefetch_entry(head);
}

// The bucket of a key's hashes in a table of size buckets.  The plain bucket
// takes the full hash alone; a spread table mixes in the check, whose values
// differ where the full hash's cluster.
[[gnu::always_inline]] inline uint32_t bucket_of(bool spread, uint32_t hash, uint32_t check, uint32_t size) {
  return (spread ? hash ^ (check * 0x9e3779b1u) : hash) % size;
}
[[gnu::always_inline]] inline uint32_t bucket_of(const quib_hash_table* table, const quib_hash_entry* e) {
  return bucket_of(table->spread, e->hash, e->check, table->size);
}

void* table_pool_alloc(quib_hash_table* table, uint64_t size) {
  if (size >= 0x80000000ull) return nullptr;
  uint32_t rounded = static_cast<uint32_t>((size + 7) & ~uint64_t{7});
  if (rounded == 0) rounded = 8;
  return object_pool_alloc(table->pool, rounded);
}

// A pass over every chain meets each entry cold, and a chain is a run of
// dependent fetches, each entry waiting for the one before it.  The gathering
// follows several chains side by side, one step of each in turn, so that their
// fetches overlap, then sorts what it met back into bucket and chain order.
constexpr uint32_t walk_lanes = 16;
constexpr uint32_t walk_block = 256;  // chains gathered at once
// Below this many buckets a growing table's chains are followed one by one:
// the gathering's own work would cost more than the few misses it saves.
constexpr uint32_t gather_from = 4096;

struct walk_item {
  quib_hash_entry* entry;
  uint32_t chain;  // the chain's place in its block
};

// One block's entries in bucket and chain order, and the gathering's scratch.
struct gathered_block {
  std::vector<walk_item> items;
  std::vector<quib_hash_entry*> order;
};

// Gathers the chains of the buckets from i on, up to walk_block that are not
// empty, into block.order (empty when none is left); the bucket after the last
// one gathered.
uint32_t gather_block(quib_hash_entry* const* buckets, uint32_t size, uint32_t i, gathered_block& block) {
  quib_hash_entry* heads[walk_block];
  uint32_t starts[walk_block + 1];
  uint32_t chains = 0;
  for (; i < size && chains < walk_block; i++)
    if (quib_hash_entry* head = buckets[i]) {
      prefetch_entry_link(head);
      heads[chains++] = head;
    }
  block.items.clear();
  block.order.clear();
  if (chains == 0) return i;

  // Each lane holds the last entry it met, fetched one round ago.
  std::vector<walk_item>& items = block.items;
  quib_hash_entry* lane_entry[walk_lanes];
  uint32_t lane_chain[walk_lanes];
  uint32_t lanes = 0, started = 0;
  for (; lanes < walk_lanes && started < chains; lanes++, started++) {
    lane_entry[lanes] = heads[started];
    lane_chain[lanes] = started;
    prefetch_entry_link(heads[started]);
    items.push_back({heads[started], started});
  }
  while (lanes) {
    for (uint32_t l = 0; l < lanes;) {
      quib_hash_entry* next = lane_entry[l]->next;
      if (!next && started < chains) {
        next = heads[started];
        lane_chain[l] = started++;
      }
      if (!next) {
        lanes--;
        lane_entry[l] = lane_entry[lanes];
        lane_chain[l] = lane_chain[lanes];
        continue;
      }
      prefetch_entry_link(next);
      lane_entry[l] = next;
      items.push_back({next, lane_chain[l]});
      l++;
    }
  }

  // Back into walk order: by chain, and within a chain in the order met.
  std::fill(starts, starts + chains + 1, 0u);
  for (const walk_item& item : items) starts[item.chain + 1]++;
  for (uint32_t c = 0; c < chains; c++) starts[c + 1] += starts[c];
  block.order.resize(items.size());
  for (const walk_item& item : items) block.order[starts[item.chain]++] = item.entry;
  return i;
}

}  // namespace

namespace {

// Both hashes of a key in one pass: the full hash and the check (Bernstein's
// times 33, whose chain is no longer than the full hash's, so the two cost the
// time of one).
quib_hash_key hash_key(const char* string) {
  uint32_t h = 0;
  uint32_t c = 5381;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(string);
  size_t len = 0;
  for (; s[len]; len++) {
    h += s[len] * 0x20001u;
    h ^= h >> 2;
    c = (c << 5) + c + s[len];
  }
  h += static_cast<uint32_t>(len) * 0x20001u;
  h ^= h >> 2;
  return {h, c, len};
}

quib_hash_entry* insert_hashed(quib_hash_table* table, const char* string, uint32_t hash, uint32_t check);

}  // namespace

uint32_t quib_hash_string(const char* string, size_t* length_out) {
  quib_hash_key k = hash_key(string);
  if (length_out) *length_out = k.length;
  return k.hash;
}

uint32_t quib_hash_check(const char* string) { return hash_key(string).check; }

namespace {

bool init_with_pool(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size,
                    uint32_t bucket_count, object_pool* borrowed) {
  if (bucket_count > max_buckets) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  table->pool = borrowed ? borrowed : object_pool_create();
  if (!table->pool) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  table->buckets = static_cast<quib_hash_entry**>(calloc(bucket_count ? bucket_count : 1, sizeof(quib_hash_entry*)));
  if (!table->buckets) {
    if (!borrowed) object_pool_free_all(table->pool);
    table->pool = nullptr;
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  table->frozen = 0;
  table->borrowed_pool = borrowed != nullptr;
  table->spread = 0;
  note_change(table);
  table->size = bucket_count;
  table->entry_size = entry_size;
  table->count = 0;
  table->constructor = constructor;
  return true;
}

}  // namespace

bool quib_hash_table_init_sized(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size,
                                uint32_t bucket_count) {
  return init_with_pool(table, constructor, entry_size, bucket_count, nullptr);
}

bool quib_hash_table_init_in_pool(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size,
                                  uint32_t bucket_count, object_pool* pool) {
  if (!pool) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  return init_with_pool(table, constructor, entry_size, bucket_count, pool);
}

bool quib_hash_table_init_default(quib_hash_table* table, quib_hash_constructor constructor, uint32_t entry_size) {
  return quib_hash_table_init_sized(table, constructor, entry_size, default_size);
}

void quib_hash_table_release(quib_hash_table* table) {
  forget_kept_order(table);
  note_change(table);
  if (table->pool && !table->borrowed_pool) object_pool_free_all(table->pool);
  free(table->buckets);
  table->pool = nullptr;
  table->buckets = nullptr;
  table->size = 0;
  table->count = 0;
}

void quib_hash_table_spread(quib_hash_table* table) {
  if (table->count) quib_abort("quib_hash_table_spread");
  table->spread = 1;
  note_change(table);
}

quib_hash_entry* quib_hash_table_lookup(quib_hash_table* table, const char* string, bool create, bool copy) {
  if (!string) {
    return quib_invariant_failed(), nullptr;
  }
  return quib_hash_table_lookup_keyed(table, string, hash_key(string), create, copy);
}

quib_hash_key quib_hash_key_of(const char* string) { return hash_key(string); }

quib_hash_entry* quib_hash_table_lookup_keyed(quib_hash_table* table, const char* string, const quib_hash_key& k,
                                              bool create, bool copy) {
  if (table->size) {
    for (quib_hash_entry* e = table->buckets[bucket_of(table->spread, k.hash, k.check, table->size)]; e; e = e->next)
      if (e->hash == k.hash && e->check == k.check && strcmp(e->string, string) == 0) return e;
  }
  if (!create) return nullptr;
  if (copy) {
    char* stored = static_cast<char*>(quib_hash_table_alloc(table, k.length + 1));
    if (!stored) return nullptr;
    memcpy(stored, string, k.length + 1);
    string = stored;
  }
  return insert_hashed(table, string, k.hash, k.check);
}

void quib_hash_table_restore_buckets(quib_hash_table* table, std::span<quib_hash_entry* const> saved) {
  // Tables only grow, so the array in place holds the smaller one.
  if (saved.size() > table->size) quib_abort("quib_hash_table_restore_buckets");
  std::copy(saved.begin(), saved.end(), table->buckets);
  table->size = static_cast<uint32_t>(saved.size());
  note_change(table);
}

quib_hash_entry* quib_hash_insert_after(quib_hash_table* table, quib_hash_entry* last) {
  quib_hash_entry* entry = insert_hashed(table, last->string, last->hash, last->check);
  if (!entry) return nullptr;
  // The new entry heads its bucket; move it behind last.
  quib_hash_entry** slot = &table->buckets[bucket_of(table, entry)];
  while (*slot != entry) slot = &(*slot)->next;
  *slot = entry->next;
  entry->next = last->next;
  last->next = entry;
  note_change(table);
  return entry;
}

quib_hash_entry* _quib_hash_table_insert(quib_hash_table* table, const char* string, uint32_t hash) {
  return insert_hashed(table, string, hash, quib_hash_check(string));
}

namespace {

quib_hash_entry* insert_hashed(quib_hash_table* table, const char* string, uint32_t hash, uint32_t check) {
  if (table->size == 0) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  quib_hash_entry* entry = table->constructor(nullptr, table, string);
  if (!entry) return nullptr;
  entry->string = string;
  entry->hash = hash;
  entry->check = check;
  uint32_t b = bucket_of(table->spread, hash, check, table->size);
  entry->next = table->buckets[b];
  table->buckets[b] = entry;
  table->count++;
  note_change(table);

  if (!table->frozen && table->count > uint64_t{table->size} * 3 / 4) {
    uint32_t new_size = prime_above(table->size);
    quib_hash_entry** grown = nullptr;
    if (new_size && new_size <= max_buckets)
      grown = static_cast<quib_hash_entry**>(calloc(new_size, sizeof(quib_hash_entry*)));
    if (!grown) {
      table->frozen = 1;
      return entry;
    }
    // Each run of equal hashes (both of them in a spread table) moves as one
    // piece, so equal keys keep their order; runs go to the front of their new
    // chains in walk order (a run never spans two chains, whose hashes differ).  A large table's entries
    // come gathered; a small one's are near at hand, its chains followed.
    quib_hash_entry* run = nullptr;
    quib_hash_entry* run_end = nullptr;
    auto take = [&](quib_hash_entry* e) {  // null: the last run is moved
      if (e && run_end && e->hash == run_end->hash && (!table->spread || e->check == run_end->check)) {
        run_end = e;
        return;
      }
      if (run) {
        uint32_t nb = bucket_of(table->spread, run->hash, run->check, new_size);
        run_end->next = grown[nb];
        grown[nb] = run;
      }
      run = run_end = e;
    };
    if (table->size >= gather_from) {
      gathered_block block;
      for (uint32_t i = 0; i < table->size;) {
        i = gather_block(table->buckets, table->size, i, block);
        for (quib_hash_entry* e : block.order) take(e);
      }
    } else {
      for (uint32_t i = 0; i < table->size; i++)
        for (quib_hash_entry* e = table->buckets[i]; e;) {
          quib_hash_entry* next = e->next;  // taking e may end the run before it, never its own
          take(e);
          e = next;
        }
    }
    take(nullptr);
    free(table->buckets);
    table->buckets = grown;
    table->size = new_size;
  }
  return entry;
}

}  // namespace

void quib_hash_rename(quib_hash_table* table, const char* string, quib_hash_entry* entry) {
  quib_hash_entry** link = &table->buckets[bucket_of(table, entry)];
  while (*link && *link != entry) link = &(*link)->next;
  if (!*link) quib_abort("quib_hash_rename");
  *link = entry->next;
  if (!string) {
    quib_assert(false);
    // Keep the entry reachable under its old key.
    string = entry->string;
  }
  entry->string = string;
  quib_hash_key k = hash_key(string);
  entry->hash = k.hash;
  entry->check = k.check;
  uint32_t b = bucket_of(table, entry);
  entry->next = table->buckets[b];
  table->buckets[b] = entry;
  note_change(table);
}

void quib_hash_replace(quib_hash_table* table, quib_hash_entry* old_entry, quib_hash_entry* new_entry) {
  quib_hash_entry** link = &table->buckets[bucket_of(table, old_entry)];
  while (*link && *link != old_entry) link = &(*link)->next;
  if (!*link) quib_abort("quib_hash_replace");
  *link = new_entry;
  note_change(table);
}

void* quib_hash_table_alloc(quib_hash_table* table, uint64_t size) {
  void* p = table_pool_alloc(table, size);
  if (!p && size != 0) quib_set_error(QUIB_ERR_NO_MEMORY);
  return p;
}

quib_hash_entry* quib_hash_entry_init_base(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  (void)string;
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_hash_entry)));
  return entry;
}

void quib_hash_table_prefetch(const quib_hash_table* table, const quib_hash_key& key, quib_hash_fetch stage) {
  if (!table->size) return;
  quib_hash_entry* const* slot = &table->buckets[bucket_of(table->spread, key.hash, key.check, table->size)];
  if (stage == quib_hash_fetch::bucket) {
    __builtin_prefetch(slot);
    return;
  }
  const quib_hash_entry* e = *slot;
  if (e && stage == quib_hash_fetch::past_head) e = e->hash == key.hash && e->check == key.check ? nullptr : e->next;
  if (e) prefetch_entry(e);
}

namespace {

// The walk gathers the entries of a block of chains (see gather_block) before
// handing them over: the calls then meet entries already in cache, with the
// rest of each record fetched a few entries ahead.
// A caller's look-ahead meets each entry twice before its call: far ahead, to
// start fetching what the entry points at, and near, where those records have
// come and what they point at in turn can be fetched.  The entry's own record
// is fetched before either.
constexpr uint32_t hook_far = 16;
constexpr uint32_t hook_near = 8;
constexpr uint32_t call_ahead = 24;

// Ahead of the call on order[k]: the entry head_ahead on, when the entries are
// cold too, and the rest of the record call_ahead on (its lines past the first,
// and none past its end).
[[gnu::always_inline]] inline void prefetch_calls_ahead(std::span<quib_hash_entry* const> order, size_t k,
                                                        size_t head_ahead, uint32_t last_byte) {
  const size_t n = order.size();
  if (head_ahead && k + head_ahead < n) prefetch_entry_link(order[k + head_ahead]);
  if (k + call_ahead < n) {
    const char* record = reinterpret_cast<const char*>(order[k + call_ahead]);
    for (uint32_t at = 64; at < last_byte; at += 64) __builtin_prefetch(record + at);
    __builtin_prefetch(record + last_byte);
  }
}

// The caller's own look-ahead, given the entries hook_far and hook_near on.
[[gnu::always_inline]] inline void call_look_ahead(quib_hash_walk_ahead ahead, std::span<quib_hash_entry* const> order,
                                                   size_t k, void* data) {
  const size_t n = order.size();
  if (ahead)
    ahead(k + hook_far < n ? order[k + hook_far] : nullptr, k + hook_near < n ? order[k + hook_near] : nullptr, data);
}

// The walk entry by entry from e in bucket i on, as the chains stand; false
// when function stopped it.
bool walk_serial(quib_hash_table* table, uint32_t i, quib_hash_entry* e,
                 bool (*function)(quib_hash_entry* entry, void* data), void* data) {
  for (;;) {
    for (; e; e = e->next) {
      if (e->next) prefetch_entry(e->next);
      if (!function(e, data)) return false;
    }
    if (++i >= table->size) return true;
    prefetch_head_ahead(table->buckets, table->size, i, fetch_ahead);
    e = table->buckets[i];
  }
}

// How a run of calls ended.
enum class calls_end { done, stopped, went_serial_done, went_serial_stopped };

// The calls over entries in walk order.  head_ahead > 0: the entries themselves
// are cold too and are fetched that far ahead.  An entry a call adds may lie
// among entries met already: the walk then goes on entry by entry from there.
calls_end call_in_order(quib_hash_table* table, std::span<quib_hash_entry* const> order,
                        bool (*function)(quib_hash_entry* entry, void* data), quib_hash_walk_ahead ahead, void* data,
                        size_t head_ahead) {
  const uint32_t count = table->count;
  const size_t n = order.size();
  const uint32_t last_byte = table->entry_size > sizeof(quib_hash_entry) ? table->entry_size - 1 : 0;
  for (size_t k = 0; k < n; k++) {
    prefetch_calls_ahead(order, k, head_ahead, last_byte);
    call_look_ahead(ahead, order, k, data);
    quib_hash_entry* e = order[k];
    if (!function(e, data)) return calls_end::stopped;
    if (table->count != count)
      return walk_serial(table, bucket_of(table, e), e->next, function, data) ? calls_end::went_serial_done
                                                                              : calls_end::went_serial_stopped;
  }
  return calls_end::done;
}

// The walk block by block; with keep, every entry met also goes there in
// walk order, and *kept_whole says whether that holds the whole walk.  False
// when function stopped it.
bool walk_gathered(quib_hash_table* table, bool (*function)(quib_hash_entry* entry, void* data),
                   quib_hash_walk_ahead ahead, void* data, std::vector<quib_hash_entry*>* keep = nullptr,
                   bool* kept_whole = nullptr) {
  const uint32_t size = table->size;
  gathered_block block;
  if (kept_whole) *kept_whole = true;
  uint32_t i = 0;
  while (i < size) {
    i = gather_block(table->buckets, size, i, block);
    if (block.order.empty()) break;
    if (keep) keep->insert(keep->end(), block.order.begin(), block.order.end());

    switch (call_in_order(table, block.order, function, ahead, data, 0)) {
      case calls_end::done:
        break;
      case calls_end::stopped:
        return false;
      case calls_end::went_serial_done:
        if (kept_whole) *kept_whole = false;
        return true;
      case calls_end::went_serial_stopped:
        return false;
    }
  }
  return true;
}

}  // namespace

void quib_hash_table_walk(quib_hash_table* table, bool (*function)(quib_hash_entry* entry, void* data), void* data) {
  quib_hash_table_walk_ahead(table, function, nullptr, data);
}

void quib_hash_table_walk_ahead(quib_hash_table* table, bool (*function)(quib_hash_entry* entry, void* data),
                                quib_hash_walk_ahead ahead, void* data) {
  std::vector<quib_hash_entry*> order = take_kept_order(table);
  table->frozen = 1;
  if (!order.empty()) {
    const uint64_t generation = table->generation;
    calls_end end = call_in_order(table, order, function, ahead, data, call_ahead + hook_far);
    table->frozen = 0;
    if (end == calls_end::done && table->generation == generation) keep_order(table, std::move(order));
    return;
  }
  bool whole = false;
  if (table->count >= keep_from) order.reserve(table->count);
  const uint64_t generation = table->generation;
  bool go = walk_gathered(table, function, ahead, data, table->count >= keep_from ? &order : nullptr, &whole);
  table->frozen = 0;
  if (go && whole && table->generation == generation) keep_order(table, std::move(order));
}

void quib_hash_table_default_size_set(uint32_t count) {
  if (count > 0x4000000) count = 0x4000000;
  uint32_t p = prime_above(count == 0 ? 0 : count - 1);
  if (p) default_size = p;
}

uint32_t quib_hash_table_default_size() { return default_size; }

void _quib_hash_default_size_reset() { default_size = initial_default_size; }

// ---- string tables ----

namespace {

quib_hash_entry* strtab_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_strtab_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  auto* e = static_cast<quib_strtab_entry*>(entry);
  e->offset = -1;
  e->next_added = nullptr;
  return entry;
}

}  // namespace

quib_strtab* quib_strtab_create() {
  auto* t = static_cast<quib_strtab*>(quib_heap_zalloc(sizeof(quib_strtab)));
  if (!t) return nullptr;
  if (!quib_hash_table_init_default(&t->table, strtab_entry_init, sizeof(quib_strtab_entry))) {
    free(t);
    return nullptr;
  }
  return t;
}

quib_strtab* quib_strtab_create_prefixed(bool four_bytes) {
  quib_strtab* t = quib_strtab_create();
  if (t) t->prefix_width = four_bytes ? 4 : 2;
  return t;
}

void quib_strtab_free(quib_strtab* table) {
  if (!table) return;
  quib_hash_table_release(&table->table);
  free(table);
}

int64_t quib_strtab_add(quib_strtab* table, const char* string, bool hash, bool copy) {
  quib_strtab_entry* entry;
  if (hash) {
    entry = static_cast<quib_strtab_entry*>(quib_hash_table_lookup(&table->table, string, true, copy));
    if (!entry) return -1;
    if (entry->offset != -1) return entry->offset;
  } else {
    entry = static_cast<quib_strtab_entry*>(quib_hash_table_alloc(&table->table, sizeof(quib_strtab_entry)));
    if (!entry) return -1;
    if (copy) {
      size_t len = strlen(string);
      char* stored = static_cast<char*>(quib_hash_table_alloc(&table->table, len + 1));
      if (!stored) return -1;
      memcpy(stored, string, len + 1);
      string = stored;
    }
    entry->next = nullptr;
    entry->string = string;
    entry->hash = 0;
    entry->check = 0;
    entry->offset = -1;
    entry->next_added = nullptr;
  }
  entry->offset = static_cast<int64_t>(table->size + table->prefix_width);
  table->size = static_cast<uint64_t>(entry->offset) + strlen(entry->string) + 1;
  if (table->last)
    table->last->next_added = entry;
  else
    table->first = entry;
  table->last = entry;
  return entry->offset;
}

uint64_t quib_strtab_size(const quib_strtab* table) { return table->size; }

bool quib_strtab_emit(quib* file, quib_strtab* table) {
  for (quib_strtab_entry* e = table->first; e; e = e->next_added) {
    size_t len = strlen(e->string) + 1;
    if (table->prefix_width) {
      uint8_t prefix[4];
      if (table->prefix_width == 4)
        file->target->data_put_32(len, prefix);
      else
        file->target->data_put_16(len, prefix);
      if (quib_io_write(prefix, table->prefix_width, file) != table->prefix_width) return false;
    }
    if (quib_io_write(e->string, len, file) != static_cast<int64_t>(len)) return false;
  }
  return true;
}
