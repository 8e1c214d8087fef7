// The CTF library's maps and sets, thin layers over open_hashtab: ctf_dynhash
// (key -> value with optional release callbacks), ctf_keyset (keys stored in
// the slots), the read-only name tables of opened dicts, and step iterators.
#include "dorvel/ctf-impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// An element of a map; the owner field exists only in maps with callbacks,
// whose elements are allocated at full size.
struct ctf_helem {
  void* key;
  void* value;
  ctf_dynhash* owner;
};
// Byte size of a record without the owner field, that is key plus value; maps without release
// callbacks and name tables allocate and free their elements at this size.
constexpr size_t HELEM_PLAIN_SIZE = offsetof(ctf_helem, owner);

// Every element callback reads only this first field, so it works on plain records, on full
// records and on the key-only probe records built on the stack.
static inline const void* elem_key(const void* element) { return static_cast<const ctf_helem*>(element)->key; }

// The key must be a NUL-terminated string.
uint32_t ctf_elem_hash_string(const void* element) { return string_hash(elem_key(element)); }
int ctf_elem_eq_string(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(elem_key(a)), static_cast<const char*>(elem_key(b))) == 0;
}
uint32_t ctf_elem_hash_int(const void* element) { return pointer_hash(elem_key(element)); }
int ctf_elem_eq_int(const void* a, const void* b) { return elem_key(a) == elem_key(b); }

static inline uint32_t hash_two(const void* first, uintptr_t second) {
  // Combines the two hashes so that swapping dict and type, or first and second, usually gives a
  // different hash.
  return pointer_hash(first) + 59 * pointer_hash(reinterpret_cast<const void*>(second));
}
uint32_t ctf_elem_hash_dict_type(const void* element) {
  auto k = static_cast<const ctf_dict_type_key*>(elem_key(element));
  return hash_two(k->dict, k->type);
}
int ctf_elem_eq_dict_type(const void* a, const void* b) {
  auto ka = static_cast<const ctf_dict_type_key*>(elem_key(a));
  auto kb = static_cast<const ctf_dict_type_key*>(elem_key(b));
  return ka->dict == kb->dict && ka->type == kb->type;
}
uint32_t ctf_elem_hash_pair32(const void* element) {
  auto k = static_cast<const ctf_pair32_key*>(elem_key(element));
  // The 32-bit first half is widened to a pointer so that pointer_hash can be reused.
  return hash_two(reinterpret_cast<const void*>(uintptr_t{k->first}), k->second);
}
int ctf_elem_eq_pair32(const void* a, const void* b) {
  auto ka = static_cast<const ctf_pair32_key*>(elem_key(a));
  auto kb = static_cast<const ctf_pair32_key*>(elem_key(b));
  return ka->first == kb->first && ka->second == kb->second;
}

// The size passed back must match the size the record was allocated with, so the table's release
// hook is chosen by record size in ctf_dynhash_new.
static void elem_free_plain(void* element) { ctf_small_free(element, HELEM_PLAIN_SIZE); }
static void elem_free_full(void* element) { ctf_small_free(element, sizeof(ctf_helem)); }

// The table's release hook for maps with callbacks.
static void helem_release(void* element) {
  ctf_helem* e = static_cast<ctf_helem*>(element);
  // A null key or value is never passed to a release callback.
  if (e->key && e->owner->key_release) e->owner->key_release(e->key);
  if (e->value && e->owner->value_release) e->owner->value_release(e->value);
  elem_free_full(e);
}

static uint32_t key_hash(const open_hashtab* htab, const void* key) {
  // A probe record holding only the key, enough for hash callbacks that read the first field.
  ctf_helem wanted{const_cast<void*>(key), nullptr, nullptr};
  return htab->hash(&wanted);
}

// An empty slot a lookup with insertion returned, left unfilled: the table has
// already counted it as taken, and a deleted marker keeps its probe chains and
// counts consistent.
static void hashtab_abandon(open_hashtab* htab, void** slot) {
  *slot = OPEN_HASHTAB_DELETED;
  htab->deleted_count++;
}

// Fills such a slot; on failure the slot is abandoned.
static int hashtab_fill(open_hashtab* htab, ctf_dynhash* owner, void** slot, void* key, void* value) {
  // Full-size records only when an owner is given, which matches helem_release freeing full size
  // and elem_free_plain freeing plain size.
  ctf_helem* e = static_cast<ctf_helem*>(ctf_small_alloc(owner ? sizeof(ctf_helem) : HELEM_PLAIN_SIZE));
  if (!e) {
    hashtab_abandon(htab, slot);
    errno = ENOMEM;
    return CTF_SYS_ENOMEM;
  }
  e->key = key;
  e->value = value;
  // Plain records end before the owner field, so it is written only in full-size records.
  if (owner) e->owner = owner;
  *slot = e;
  return 0;
}

// Putting, shared by maps and name tables: a present key keeps its element and
// stored key; the key passed in and the old value are released (never when
// they are the very pointers kept, which would leave them dangling).
static int hashtab_put(open_hashtab* htab, ctf_dynhash* owner, void* key, void* value, uint32_t hash) {
  ctf_helem wanted{key, nullptr, nullptr};
  void** slot = open_hashtab_find_slot_hashed(htab, &wanted, hash, OPEN_HASHTAB_INSERT);
  if (!slot) {
    errno = ENOMEM;
    return CTF_SYS_ENOMEM;
  }
  // The key is already present, so the existing element and its stored key are kept.
  if (*slot) {
    ctf_helem* e = static_cast<ctf_helem*>(*slot);
    if (owner) {
      // Example: the map holds copy A of "foo" and copy B is put; B is released and A stays the
      // key, so callers must not use B after the call.
      if (key && key != e->key && owner->key_release) owner->key_release(key);
      // The old value is released unless it is the value being put; maps without callbacks pass no
      // owner and release nothing here.
      if (e->value && e->value != value && owner->value_release) owner->value_release(e->value);
    }
    e->value = value;
    return 0;
  }
  return hashtab_fill(htab, owner, slot, key, value);
}

static inline bool has_callbacks(const ctf_dynhash* map) { return map->key_release || map->value_release; }

ctf_dynhash* ctf_dynhash_new(ctf_hash_fn hash, ctf_equal_fn equal, ctf_release_fn key_release,
                             ctf_release_fn value_release) {
  // calloc zeroes the record, so a failed table creation below leaves nothing to release but the
  // record itself.
  ctf_dynhash* map = static_cast<ctf_dynhash*>(calloc(1, sizeof(ctf_dynhash)));
  if (!map) return nullptr;
  map->key_release = key_release;
  map->value_release = value_release;
  // Starts at 7 slots; has_callbacks reads the release fields just set, so they must be assigned
  // first.
  map->htab = open_hashtab_create_unchecked(7, hash, equal, has_callbacks(map) ? helem_release : elem_free_plain);
  if (!map->htab) {
    free(map);
    return nullptr;
  }
  return map;
}

int ctf_dynhash_put(ctf_dynhash* map, void* key, void* value) {
  return ctf_dynhash_put_hashed(map, key, value, key_hash(map->htab, key));
}

int ctf_dynhash_put_hashed(ctf_dynhash* map, void* key, void* value, uint32_t hash) {
  // The hash must be what the map's hash callback gives for an element with this key; any other
  // value sends the probe down the wrong chain.
  return hashtab_put(map->htab, has_callbacks(map) ? map : nullptr, key, value, hash);
}

void** ctf_dynhash_find_or_reserve(ctf_dynhash* map, const void* key, uint32_t hash, void** value_out) {
  ctf_helem wanted{const_cast<void*>(key), nullptr, nullptr};
  void** slot = open_hashtab_find_slot_hashed(map->htab, &wanted, hash, OPEN_HASHTAB_INSERT);
  if (!slot) {
    errno = ENOMEM;
    return nullptr;
  }
  *value_out = *slot ? static_cast<ctf_helem*>(*slot)->value : nullptr;
  return slot;
}

int ctf_dynhash_fill(ctf_dynhash* map, void** slot, void* key, void* value) {
  return hashtab_fill(map->htab, has_callbacks(map) ? map : nullptr, slot, key, value);
}

void ctf_dynhash_unreserve(ctf_dynhash* map, void** slot) { hashtab_abandon(map->htab, slot); }

void ctf_dynhash_drop(ctf_dynhash* map, const void* key) {
  ctf_helem wanted{const_cast<void*>(key), nullptr, nullptr};
  // The probe holds only the key, which is all the equality callback reads.
  open_hashtab_remove(map->htab, &wanted);
}

void ctf_dynhash_clear(ctf_dynhash* map) { open_hashtab_clear(map->htab); }

void ctf_dynhash_reserve(ctf_dynhash* map, size_t count) {
  open_hashtab* old = map->htab;
  // The size a rebuild picks for count elements; the table grows at three quarters.
  uint64_t want = uint64_t{count} * 2;
  // Returns when count is already below three quarters of the size: with 7 slots, count 5 gives 21
  // > 20 and returns, while count 6 gives 21 > 24, false, and rebuilds with want 12.
  if (old->size * 3 > uint64_t{count} * 4) return;
  open_hashtab* fresh = open_hashtab_create_unchecked(want, old->hash, old->equal, old->release);
  if (!fresh) return;
  for (uint64_t i = 0; i < old->size; i++) {
    void* e = old->slots[i];
    // Empty and deleted markers are skipped, so the rebuild also drops every deleted marker.
    if (e == OPEN_HASHTAB_EMPTY || e == OPEN_HASHTAB_DELETED) continue;
    *open_hashtab_find_slot_hashed(fresh, e, old->hash(e), OPEN_HASHTAB_INSERT) = e;
  }
  // The elements moved: the old table lets them be.
  old->release = nullptr;
  // The element records live on in the fresh table; only the old slot array and table go.
  open_hashtab_destroy(old);
  map->htab = fresh;
}

size_t ctf_dynhash_elements(const ctf_dynhash* map) { return open_hashtab_count(map->htab); }

static ctf_helem* dynhash_lookup(const ctf_dynhash* map, const void* key) {
  ctf_helem wanted{const_cast<void*>(key), nullptr, nullptr};
  return static_cast<ctf_helem*>(open_hashtab_find(map->htab, &wanted));
}

void* ctf_dynhash_get(const ctf_dynhash* map, const void* key) {
  ctf_helem* e = dynhash_lookup(map, key);
  return e ? e->value : nullptr;
}

int ctf_dynhash_get_entry(const ctf_dynhash* map, const void* key, const void** key_out, void** value_out) {
  ctf_helem* e = dynhash_lookup(map, key);
  if (!e) return 0;
  // The stored key is returned, which may be a different pointer from the equal key that was asked
  // for.
  if (key_out) *key_out = e->key;
  if (value_out) *value_out = e->value;
  return 1;
}

namespace {
// State shared by the three walk callbacks: the table, so that visit_remove can clear slots
// through it, the caller's callback and argument, and the key found by visit_find.
struct visit_state {
  open_hashtab* htab;
  ctf_visit_fn visit;
  ctf_predicate_fn predicate;
  void* arg;
  void* found;
};
}  // namespace

static int visit_each(void** slot, void* arg) {
  auto* s = static_cast<visit_state*>(arg);
  auto* e = static_cast<ctf_helem*>(*slot);
  s->visit(e->key, e->value, s->arg);
  return 1;
}

static int visit_find(void** slot, void* arg) {
  auto* s = static_cast<visit_state*>(arg);
  auto* e = static_cast<ctf_helem*>(*slot);
  if (!s->predicate(e->key, e->value, s->arg)) return 1;
  // The key is returned rather than the value; the walk is told to stop by the 0 returned.
  s->found = e->key;
  return 0;
}

static int visit_remove(void** slot, void* arg) {
  auto* s = static_cast<visit_state*>(arg);
  auto* e = static_cast<ctf_helem*>(*slot);
  // Slots are cleared through the table, not by writing to them, so the table's counts and release
  // hook take part.
  if (s->predicate(e->key, e->value, s->arg)) open_hashtab_clear_slot(s->htab, slot);
  return 1;
}

void ctf_dynhash_each(ctf_dynhash* map, ctf_visit_fn visitor, void* arg) {
  visit_state s{map->htab, visitor, nullptr, arg, nullptr};
  open_hashtab_walk_compacting(map->htab, visit_each, &s);
}

void* ctf_dynhash_find_first(ctf_dynhash* map, ctf_predicate_fn predicate, void* arg) {
  visit_state s{map->htab, nullptr, predicate, arg, nullptr};
  open_hashtab_walk_compacting(map->htab, visit_find, &s);
  // Null when no element matched, because found starts null; a matching element whose key is null
  // also gives null.
  return s.found;
}

void ctf_dynhash_each_remove(ctf_dynhash* map, ctf_predicate_fn predicate, void* arg) {
  visit_state s{map->htab, nullptr, predicate, arg, nullptr};
  open_hashtab_walk_compacting(map->htab, visit_remove, &s);
}

void ctf_dynhash_free(ctf_dynhash* map) {
  // A null map is accepted and ignored.
  if (!map) return;
  open_hashtab_destroy(map->htab);
  free(map);
}

// ---------------------------------------------------------------- stepping

static inline bool slot_is_element(const void* v) { return v != OPEN_HASHTAB_EMPTY && v != OPEN_HASHTAB_DELETED; }

// Common protocol of the unsorted steppers: start, check, advance to the next
// live slot.  The slots are re-read through the table on every step, so a
// table rebuilt meanwhile is never read through a stale array.  Returns 0 with
// *element set, or an error code (the iterator released at the end).
static int step_slots(open_hashtab* htab, const void* container, ctf_iter_id id, ctf_iterator** holder,
                      void** element) {
  ctf_iterator* it = *holder;
  if (!it) {
    it = ctf_iterator_new();
    if (!it) return CTF_SYS_ENOMEM;
    it->cti_func = id;
    it->cti_container = container;
    it->cti_index = 0;
    // The end is fixed when stepping begins, from the size at that moment.
    it->cti_end = static_cast<int64_t>(open_hashtab_size(htab));
    it->cti_slot = htab->slots;
    *holder = it;
  }
  // A holder begun by another stepper or on another container is refused and kept, not freed.
  if (it->cti_func != id) return CTF_ERR_NEXT_WRONG_FUNC;
  if (it->cti_container != container) return CTF_ERR_NEXT_WRONG_CONTAINER;
  int64_t end = it->cti_end;
  // Clamped to the current size, so a table that became smaller meanwhile is never read past its
  // end.
  if (end > static_cast<int64_t>(htab->size)) end = static_cast<int64_t>(htab->size);
  while (it->cti_index < end) {
    // The index moves past each slot read, empty or not, so the next call resumes after the
    // element returned now.
    void* v = htab->slots[it->cti_index++];
    if (slot_is_element(v)) {
      it->cti_slot = &htab->slots[it->cti_index - 1];
      *element = v;
      return 0;
    }
  }
  // At the end the iterator is freed and the holder nulled, so the next call with the same holder
  // starts a new pass.
  ctf_iterator_free(it);
  *holder = nullptr;
  return CTF_ERR_NEXT_END;
}

int ctf_dynhash_step(ctf_dynhash* map, ctf_iterator** holder, void** key, void** value) {
  void* element;
  // The identity is this function's address, so a holder started by ctf_keyset_step or
  // ctf_dynhash_step_sorted is refused here.
  int rc = step_slots(map->htab, map, ctf_iter_identity(ctf_dynhash_step), holder, &element);
  if (rc != 0) return rc;
  auto* e = static_cast<ctf_helem*>(element);
  if (key) *key = e->key;
  if (value) *value = e->value;
  return 0;
}

namespace {
struct sort_context {
  ctf_pair_compare_fn compare;
  void* arg;
};
}  // namespace

static int compare_pairs(const void* a, const void* b, void* context) {
  auto* c = static_cast<sort_context*>(context);
  return c->compare(static_cast<const ctf_sorted_pair*>(a), static_cast<const ctf_sorted_pair*>(b), c->arg);
}

int ctf_dynhash_step_sorted(ctf_dynhash* map, ctf_iterator** holder, void** key, void** value,
                            ctf_pair_compare_fn compare, void* arg) {
  // Without a comparison this is plain unsorted stepping, whose identity differs, so the holder
  // must keep being passed to calls with no comparison.
  if (!compare) return ctf_dynhash_step(map, holder, key, value);
  ctf_iter_id id = ctf_iter_identity(ctf_dynhash_step_sorted);
  ctf_iterator* it = *holder;
  if (!it) {
    size_t n = ctf_dynhash_elements(map);
    it = ctf_iterator_new();
    if (!it) return CTF_SYS_ENOMEM;
    // At least one byte is asked for an empty map, so a null result can only mean failure.
    it->cti_sorted = static_cast<ctf_sorted_pair*>(malloc(n ? n * sizeof(ctf_sorted_pair) : 1));
    if (!it->cti_sorted) {
      ctf_iterator_free(it);
      return CTF_SYS_ENOMEM;
    }
    ctf_iterator* inner = nullptr;
    size_t filled = 0;
    int rc;
    void* k;
    void* v;
    while ((rc = ctf_dynhash_step(map, &inner, &k, &v)) == 0 && filled < n) it->cti_sorted[filled++] = {k, v};
    if (rc == 0) rc = CTF_ERR_NEXT_END;  // the count was exact; the inner stepper is done
    ctf_iterator_free(inner);
    // Any inner failure other than reaching the end abandons the sorted iterator and returns that
    // code.
    if (rc != CTF_ERR_NEXT_END) {
      ctf_iterator_free(it);
      return rc;
    }
    sort_context c{compare, arg};
    ctf_qsort_with_context(it->cti_sorted, filled, sizeof(ctf_sorted_pair), compare_pairs, &c);
    it->cti_func = id;
    it->cti_map = map;
    it->cti_index = 0;
    it->cti_end = static_cast<int64_t>(filled);
    it->cti_sorted_count = static_cast<int64_t>(filled);
    *holder = it;
  }
  if (it->cti_func != id) return CTF_ERR_NEXT_WRONG_FUNC;
  // cti_map shares the union with cti_container, so the same container check applies here.
  if (it->cti_map != map) return CTF_ERR_NEXT_WRONG_CONTAINER;
  if (it->cti_index >= it->cti_end) {
    ctf_iterator_free(it);
    *holder = nullptr;
    return CTF_ERR_NEXT_END;
  }
  const ctf_sorted_pair& p = it->cti_sorted[it->cti_index++];
  if (key) *key = p.key;
  if (value) *value = p.value;
  return 0;
}

int ctf_compare_keys(const ctf_sorted_pair* a, const ctf_sorted_pair* b, void* /*arg*/) {
  // Only for maps whose keys are strings; the result orders the keys ascending by strcmp, and arg
  // is unused.
  return strcmp(static_cast<const char*>(a->key), static_cast<const char*>(b->key));
}

// ---------------------------------------------------------------- key sets

// The slot values 0 and 1 mean empty and deleted, so those keys are stored
// under stand-ins.
static const void* const KEYSET_ZERO = reinterpret_cast<const void*>(static_cast<intptr_t>(-64));
static const void* const KEYSET_ONE = reinterpret_cast<const void*>(static_cast<intptr_t>(-63));

static inline const void* keyset_stored(const void* key) {
  if (key == nullptr) return KEYSET_ZERO;
  if (key == OPEN_HASHTAB_DELETED) return KEYSET_ONE;
  return key;
}
static inline const void* keyset_key(const void* stored) {
  if (stored == KEYSET_ZERO) return nullptr;
  if (stored == KEYSET_ONE) return OPEN_HASHTAB_DELETED;
  return stored;
}

ctf_keyset* ctf_keyset_new(ctf_hash_fn hash, ctf_equal_fn equal, ctf_release_fn key_release) {
  ctf_keyset* set = static_cast<ctf_keyset*>(calloc(1, sizeof(ctf_keyset)));
  if (!set) return nullptr;
  set->htab = open_hashtab_create_unchecked(7, hash, equal, key_release);
  if (!set->htab) {
    free(set);
    return nullptr;
  }
  return set;
}

int ctf_keyset_put(ctf_keyset* set, const void* key) {
  const void* stored = keyset_stored(key);
  // The stored key itself is the element, so a keyset's hash and equality callbacks must take the
  // key directly, not a record whose first field is the key.
  void** slot = open_hashtab_find_slot(set->htab, stored, OPEN_HASHTAB_INSERT);
  if (!slot) return -CTF_SYS_ENOMEM;
  // Unlike a map, a keyset replaces an equal stored key with the new one, releasing the old one
  // unless both are the same pointer.
  if (*slot && *slot != stored && set->htab->release) set->htab->release(*slot);
  *slot = const_cast<void*>(stored);
  return 0;
}

void ctf_keyset_drop(ctf_keyset* set, const void* key) { open_hashtab_remove(set->htab, keyset_stored(key)); }

void ctf_keyset_free(ctf_keyset* set) {
  if (!set) return;
  open_hashtab_destroy(set->htab);
  free(set);
}

size_t ctf_keyset_elements(const ctf_keyset* set) { return open_hashtab_count(set->htab); }

int ctf_keyset_has(const ctf_keyset* set, const void* key, const void** stored_out) {
  void* found = open_hashtab_find(set->htab, keyset_stored(key));
  if (!found) return 0;
  if (stored_out) *stored_out = keyset_key(found);
  return 1;
}

const void* ctf_keyset_get(const ctf_keyset* set, const void* key) {
  const void* stored = nullptr;
  // Null both when the key is absent and when the stored key is null; ctf_keyset_has tells the two
  // apart.
  return ctf_keyset_has(set, key, &stored) ? stored : nullptr;
}

const void* ctf_keyset_any(const ctf_keyset* set) {
  for (uint64_t i = 0; i < set->htab->size; i++)
    if (slot_is_element(set->htab->slots[i])) return keyset_key(set->htab->slots[i]);
  return nullptr;
}

int ctf_keyset_step(ctf_keyset* set, ctf_iterator** holder, const void** key) {
  void* element;
  int rc = step_slots(set->htab, set, ctf_iter_identity(ctf_keyset_step), holder, &element);
  if (rc != 0) return rc;
  if (key) *key = keyset_key(element);
  return 0;
}

// ---------------------------------------------------------------- name tables

ctf_name_table* ctf_name_table_create(size_t expected, ctf_hash_fn hash, ctf_equal_fn equal) {
  // Room for the expected names below the three-quarters growth mark.
  uint64_t size = static_cast<uint64_t>(expected) + expected / 3 + 1;
  // Example: expected 9 gives 9 + 3 + 1 = 13 slots, and 9 * 4 = 36 stays within 13 * 3 = 39.
  // Plain-size elements fit because ctf_name_table_put passes no owner.
  return open_hashtab_create_unchecked(size, hash, equal, elem_free_plain);
}

int ctf_name_table_check(const ctf_dict* dict, uint32_t name) {
  if (ctf_name_raw(dict, name)) return 0;
  // An external name that cannot be read because the dict has neither an external string map nor
  // an external string table reports the missing table rather than a bad name.
  if (ctf_name_is_external(name) && !dict->ctf_ext_strings && !dict->ctf_ext_strtab.cts_strs) return CTF_ERR_STRTAB;
  return CTF_ERR_BAD_NAME;
}

int ctf_name_table_put(ctf_name_table* table, ctf_dict* dict, ctf_id_t type, uint32_t name) {
  // Type 0 is refused because ctf_name_table_get returns 0 for a missing name.
  if (type == 0) return CTF_SYS_EINVAL;
  const char* string = ctf_name_raw(dict, name);
  if (!string) return ctf_name_table_check(dict, name);
  // Empty names are not entered, and this still counts as success.
  if (!*string) return 0;
  // The key points into the dict's strings and is not copied; the type ID travels in the value
  // pointer. A name put again takes the new type, and nothing is released.
  return hashtab_put(table, nullptr, const_cast<char*>(string), reinterpret_cast<void*>(uintptr_t{type}),
                     key_hash(table, string));
}

int ctf_name_table_define(ctf_name_table* table, ctf_dict* dict, ctf_id_t type, uint32_t name) {
  return ctf_name_table_put(table, dict, type, name);
}

ctf_id_t ctf_name_table_get(ctf_name_table* table, const ctf_dict* /*dict*/, const char* name) {
  ctf_helem wanted{const_cast<char*>(name), nullptr, nullptr};
  auto* e = static_cast<ctf_helem*>(open_hashtab_find(table, &wanted));
  // 0 for a name that is absent.
  return e ? static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(e->value)) : 0;
}

size_t ctf_name_table_count(const ctf_name_table* table) { return open_hashtab_count(table); }

void ctf_name_table_free(ctf_name_table* table) {
  // A null table is accepted and ignored.
  if (table) open_hashtab_destroy(table);
}
