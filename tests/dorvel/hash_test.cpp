// Tests of the CTF maps, key sets and read-only name tables: release rules on
// replacement, visiting and removal, the step iterators and their protocol
// errors, and the keyset's stand-ins for the keys 0 and 1.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ctf_test_util.h"

namespace {

// These logs record, in order, what each release callback received. The text is copied before the
// memory is freed.
std::vector<std::string> released_keys;
std::vector<std::string> released_values;
void release_key(void* k) {
  released_keys.push_back(static_cast<char*>(k));
  free(k);
}
void release_value(void* v) {
  released_values.push_back(static_cast<char*>(v));
  free(v);
}

// Turns an integer into a pointer-sized key or value for the integer-keyed maps.
void* iv(uintptr_t v) { return reinterpret_cast<void*>(v); }

// The fixture uses string keys with both release callbacks set. SetUp clears the logs, so each
// test sees only its own releases.
class CtfDynhash : public ::testing::Test {
 protected:
  void SetUp() override {
    released_keys.clear();
    released_values.clear();
    map = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, release_key, release_value);
    ASSERT_NE(map, nullptr);
  }
  void TearDown() override { ctf_dynhash_free(map); }
  ctf_dynhash* map = nullptr;
};

// Putting an equal key under a new pointer keeps the first stored key and releases the new one.
// The old value is released and the new value stored, so the count stays 1.
TEST_F(CtfDynhash, ReplacingReleasesNewKeyAndOldValue) {
  char* first_key = strdup("name");
  ASSERT_EQ(ctf_dynhash_put(map, first_key, strdup("v1")), 0);
  ASSERT_EQ(ctf_dynhash_put(map, strdup("name"), strdup("v2")), 0);
  EXPECT_EQ(released_keys, std::vector<std::string>{"name"});
  EXPECT_EQ(released_values, std::vector<std::string>{"v1"});
  const void* k = nullptr;
  void* v = nullptr;
  ASSERT_EQ(ctf_dynhash_get_entry(map, "name", &k, &v), 1);
  EXPECT_EQ(k, first_key);
  EXPECT_STREQ(static_cast<char*>(v), "v2");
  EXPECT_EQ(ctf_dynhash_elements(map), 1u);

  // Putting the very same key and value again releases neither.
  released_keys.clear();
  released_values.clear();
  // Re-putting the identical key and value pointers must not release either, or the map would be
  // left holding freed memory.
  ASSERT_EQ(ctf_dynhash_put(map, first_key, v), 0);
  EXPECT_TRUE(released_keys.empty());
  EXPECT_TRUE(released_values.empty());
  EXPECT_STREQ(static_cast<char*>(ctf_dynhash_get(map, "name")), "v2");

  // Dropping releases both the stored key and the stored value.
  ctf_dynhash_drop(map, "name");
  EXPECT_EQ(released_keys, std::vector<std::string>{"name"});
  EXPECT_EQ(released_values, std::vector<std::string>{"v2"});
  EXPECT_EQ(ctf_dynhash_get(map, "name"), nullptr);
  // With both out-pointers null, get_entry acts as a plain presence test returning 1 or 0.
  EXPECT_EQ(ctf_dynhash_get_entry(map, "name", nullptr, nullptr), 0);
}

// A null value is stored but ctf_dynhash_get cannot tell it from an absent key. Only get_entry
// returning 1 and overwriting v shows that it is present.
TEST_F(CtfDynhash, NullValuesAndClear) {
  ASSERT_EQ(ctf_dynhash_put(map, strdup("a"), nullptr), 0);
  EXPECT_EQ(ctf_dynhash_get(map, "a"), nullptr);
  void* v = iv(1);
  EXPECT_EQ(ctf_dynhash_get_entry(map, "a", nullptr, &v), 1);
  EXPECT_EQ(v, nullptr);
  ctf_dynhash_put(map, strdup("b"), strdup("x"));
  // Clearing releases both keys but calls the value callback only for the non-null value "x".
  ctf_dynhash_clear(map);
  EXPECT_EQ(ctf_dynhash_elements(map), 0u);
  EXPECT_EQ(released_keys.size(), 2u);
  EXPECT_EQ(released_values, std::vector<std::string>{"x"});
}

// Find-or-insert: a reserved slot given up leaves no entry behind (through
// the table's growth too), a filled one is found by the next probe.
TEST_F(CtfDynhash, FindOrReserveFillAndUnreserve) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++) keys.push_back("key" + std::to_string(i));
  for (const std::string& k : keys) {
    void* found = iv(1);
    // The caller passes the hash in; found is overwritten with null when the key is absent and a
    // slot is reserved for it.
    void** slot = ctf_dynhash_find_or_reserve(map, k.c_str(), string_hash(k.c_str()), &found);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(found, nullptr);
    // Giving the slot up straight away leaves the element count at 0, even after 200 rounds that
    // grow the table.
    ctf_dynhash_unreserve(map, slot);
  }
  EXPECT_EQ(ctf_dynhash_elements(map), 0u);
  for (const std::string& k : keys) {
    void* found = iv(1);
    void** slot = ctf_dynhash_find_or_reserve(map, k.c_str(), string_hash(k.c_str()), &found);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(found, nullptr);
    // Filling stores the key and value in the reserved slot. The map then owns them and releases
    // them when TearDown frees it.
    ASSERT_EQ(ctf_dynhash_fill(map, slot, strdup(k.c_str()), strdup(("v" + k).c_str())), 0);
  }
  EXPECT_EQ(ctf_dynhash_elements(map), keys.size());
  for (const std::string& k : keys) {
    void* found = nullptr;
    // A third probe finds each filled entry and reserves nothing new, so the count stays at 200.
    ASSERT_NE(ctf_dynhash_find_or_reserve(map, k.c_str(), string_hash(k.c_str()), &found), nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<char*>(found), "v" + k);
    EXPECT_EQ(static_cast<char*>(ctf_dynhash_get(map, k.c_str())), "v" + k);
  }
  EXPECT_EQ(ctf_dynhash_elements(map), keys.size());
  // No key is ever replaced, so nothing has been released.
  EXPECT_TRUE(released_keys.empty());
}

// Reserving room moves the elements present (a removed one's marker left
// behind) without releasing them, and filling up to the reserved count then
// never rebuilds the table.
TEST_F(CtfDynhash, ReserveKeepsElementsAndSparesGrowth) {
  for (int i = 0; i < 10; i++) ctf_dynhash_put(map, strdup(("k" + std::to_string(i)).c_str()), strdup("v"));
  ctf_dynhash_drop(map, "k3");
  released_keys.clear();
  released_values.clear();
  // Reserving rebuilds the table for 1000 elements. Entries move without any release callback, and
  // the dropped k3 does not come back.
  ctf_dynhash_reserve(map, 1000);
  EXPECT_TRUE(released_keys.empty());
  EXPECT_TRUE(released_values.empty());
  EXPECT_EQ(ctf_dynhash_elements(map), 9u);
  EXPECT_EQ(ctf_dynhash_get(map, "k3"), nullptr);
  for (int i = 0; i < 10; i++) {
    if (i == 3) continue;
    EXPECT_STREQ(static_cast<char*>(ctf_dynhash_get(map, ("k" + std::to_string(i)).c_str())), "v") << i;
  }
  std::vector<std::string> keys;
  ctf_iterator* it = nullptr;
  void* k;
  while (ctf_dynhash_step(map, &it, &k, nullptr) == 0) keys.push_back(static_cast<char*>(k));
  EXPECT_EQ(keys.size(), 9u);
  void* before = nullptr;
  for (int i = 10; i < 1000; i++) {
    ASSERT_EQ(ctf_dynhash_put(map, strdup(("k" + std::to_string(i)).c_str()), nullptr), 0);
    // The slot array is noted after the first insert. If it is unchanged at k999 (9 + 990 = 999
    // elements), no rebuild took place.
    if (i == 10) before = map->htab->slots;
  }
  EXPECT_EQ(map->htab->slots, before);
  EXPECT_EQ(ctf_dynhash_elements(map), 999u);
  // Asking for less room than there is changes nothing.
  ctf_dynhash_reserve(map, 10);
  EXPECT_EQ(map->htab->slots, before);
  EXPECT_STREQ(static_cast<char*>(ctf_dynhash_get(map, "k9")), "v");
}

// Callbacks take (key, value, arg). key_is_odd serves as a removal predicate, and key_is matches
// one key given as arg.
int key_is_odd(void* k, void*, void*) { return reinterpret_cast<uintptr_t>(k) & 1; }
int key_is(void* k, void*, void* arg) { return k == arg; }
void sum_values(void*, void* v, void* arg) { *static_cast<uintptr_t*>(arg) += reinterpret_cast<uintptr_t>(v); }

// Keys run from 2 to 1001, each with a value twice the key.
TEST(CtfDynhashInt, GrowVisitRemove) {
  ctf_dynhash* m = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
  for (uintptr_t i = 2; i < 1002; i++) ASSERT_EQ(ctf_dynhash_put(m, iv(i), iv(i * 2)), 0);
  EXPECT_EQ(ctf_dynhash_elements(m), 1000u);
  for (uintptr_t i = 2; i < 1002; i++) ASSERT_EQ(ctf_dynhash_get(m, iv(i)), iv(i * 2));
  uintptr_t sum = 0;
  ctf_dynhash_each(m, sum_values, &sum);
  // The value sum is 2 × (2 + … + 1001) = 2 × (1001 × 1002 / 2 − 1).
  EXPECT_EQ(sum, 2 * (1001 * 1002 / 2 - 1));
  // find_first returns the matching key, 77, and not its value, 154.
  EXPECT_EQ(ctf_dynhash_find_first(m, key_is, iv(77)), iv(77));
  EXPECT_EQ(ctf_dynhash_find_first(m, key_is, iv(5000)), nullptr);
  // Removing the odd keys 3, 5, …, 1001 takes 500 elements, and the 500 even keys remain.
  ctf_dynhash_each_remove(m, key_is_odd, nullptr);
  EXPECT_EQ(ctf_dynhash_elements(m), 500u);
  EXPECT_EQ(ctf_dynhash_get(m, iv(77)), nullptr);
  EXPECT_EQ(ctf_dynhash_get(m, iv(78)), iv(156));

  // Stepping sees every remaining element once.
  std::set<uintptr_t> seen;
  ctf_iterator* it = nullptr;
  void* k;
  int rc;
  while ((rc = ctf_dynhash_step(m, &it, &k, nullptr)) == 0) seen.insert(reinterpret_cast<uintptr_t>(k));
  // At the end the step returns CTF_ERR_NEXT_END and clears the iterator.
  EXPECT_EQ(rc, CTF_ERR_NEXT_END);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(seen.size(), 500u);
  ctf_dynhash_free(m);
  ctf_dynhash_free(nullptr);
}

// An iterator is bound to the function and the container that started it. Using it with another
// function gives CTF_ERR_NEXT_WRONG_FUNC, and using it with another map gives
// CTF_ERR_NEXT_WRONG_CONTAINER. ctf_dynhash_step and ctf_dynhash_step_sorted count as different
// functions. A refused iterator stays open and must be freed.
TEST(CtfDynhashStep, ProtocolErrors) {
  ctf_dynhash* a = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
  ctf_dynhash* b = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
  ctf_keyset* s = ctf_keyset_new(pointer_hash, pointer_equal, nullptr);
  ctf_dynhash_put(a, iv(10), iv(1));
  ctf_dynhash_put(a, iv(11), iv(1));
  ctf_keyset_put(s, iv(10));
  ctf_keyset_put(s, iv(11));

  ctf_iterator* it = nullptr;
  const void* key;
  ASSERT_EQ(ctf_keyset_step(s, &it, &key), 0);
  EXPECT_EQ(ctf_dynhash_step(a, &it, nullptr, nullptr), CTF_ERR_NEXT_WRONG_FUNC);
  ctf_iterator_free(it);

  it = nullptr;
  ASSERT_EQ(ctf_dynhash_step(a, &it, nullptr, nullptr), 0);
  EXPECT_EQ(ctf_dynhash_step(b, &it, nullptr, nullptr), CTF_ERR_NEXT_WRONG_CONTAINER);
  EXPECT_EQ(ctf_keyset_step(s, &it, &key), CTF_ERR_NEXT_WRONG_FUNC);
  EXPECT_EQ(ctf_dynhash_step_sorted(a, &it, nullptr, nullptr, ctf_compare_keys, nullptr), CTF_ERR_NEXT_WRONG_FUNC);
  ctf_iterator_free(it);

  // An empty map ends at once and leaves no iterator behind.
  it = nullptr;
  EXPECT_EQ(ctf_dynhash_step(b, &it, nullptr, nullptr), CTF_ERR_NEXT_END);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(ctf_dynhash_step_sorted(b, &it, nullptr, nullptr, ctf_compare_keys, nullptr), CTF_ERR_NEXT_END);
  EXPECT_EQ(it, nullptr);
  ctf_dynhash_free(a);
  ctf_dynhash_free(b);
  ctf_keyset_free(s);
}

TEST(CtfDynhashStep, TableRebuiltMidIterationIsNotReadStale) {
  // Growing the map while a step iterator is open rebuilds its slot array;
  // the stepper must read the live array, never the released one.
  ctf_dynhash* m = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
  for (uintptr_t i = 2; i < 6; i++) ctf_dynhash_put(m, iv(i), nullptr);
  ctf_iterator* it = nullptr;
  ASSERT_EQ(ctf_dynhash_step(m, &it, nullptr, nullptr), 0);
  // Three hundred inserts force at least one rebuild while the iterator is open.
  for (uintptr_t i = 100; i < 400; i++) ctf_dynhash_put(m, iv(i), nullptr);
  int rc;
  size_t steps = 0;
  while ((rc = ctf_dynhash_step(m, &it, nullptr, nullptr)) == 0) steps++;
  EXPECT_EQ(rc, CTF_ERR_NEXT_END);
  // Only an upper bound is checked, because entries can move past or behind the iterator's
  // position during a rebuild.
  EXPECT_LE(steps, ctf_dynhash_elements(m));
  ctf_dynhash_free(m);
}

// The arg points at a sign that flips the order, so -1 yields descending values.
int compare_by_value(const ctf_sorted_pair* a, const ctf_sorted_pair* b, void* arg) {
  int sign = *static_cast<int*>(arg);
  uintptr_t x = reinterpret_cast<uintptr_t>(a->value), y = reinterpret_cast<uintptr_t>(b->value);
  return sign * ((x > y) - (x < y));
}

// Sorted stepping collects every pair and orders them with the comparison. Comparing keys gives
// alphabetical order, and the iterator is null again after the end, ready for the next loop.
TEST(CtfDynhashStep, SortedByKeysAndByCallerOrder) {
  ctf_dynhash* m = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, nullptr);
  const char* names[] = {"delta", "alpha", "echo", "charlie", "bravo", "foxtrot", "golf"};
  for (uintptr_t i = 0; i < 7; i++) ctf_dynhash_put(m, const_cast<char*>(names[i]), iv(i + 1));
  std::vector<std::string> order;
  ctf_iterator* it = nullptr;
  void* k;
  void* v;
  while (ctf_dynhash_step_sorted(m, &it, &k, &v, ctf_compare_keys, nullptr) == 0)
    order.push_back(static_cast<char*>(k));
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"}));
  EXPECT_EQ(it, nullptr);

  // The values 1 to 7 follow the names array, so sorting them descending runs from golf's 7 down
  // to delta's 1.
  int descending = -1;
  std::vector<uintptr_t> vals;
  while (ctf_dynhash_step_sorted(m, &it, &k, &v, compare_by_value, &descending) == 0)
    vals.push_back(reinterpret_cast<uintptr_t>(v));
  EXPECT_EQ(vals, (std::vector<uintptr_t>{7, 6, 5, 4, 3, 2, 1}));

  // A caller that stops early releases the iterator with its pairs.
  ASSERT_EQ(ctf_dynhash_step_sorted(m, &it, &k, &v, ctf_compare_keys, nullptr), 0);
  // The copy continues from the same position independently, so its next key is "bravo". Each copy
  // is freed separately.
  ctf_iterator* copy = ctf_iterator_copy(it);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(ctf_dynhash_step_sorted(m, &copy, &k, &v, ctf_compare_keys, nullptr), 0);
  EXPECT_STREQ(static_cast<char*>(k), "bravo");
  ctf_iterator_free(copy);
  ctf_iterator_free(it);

  // A null comparison steps in slot order.
  it = nullptr;
  size_t n = 0;
  while (ctf_dynhash_step_sorted(m, &it, &k, &v, nullptr, nullptr) == 0) n++;
  EXPECT_EQ(n, 7u);
  ctf_dynhash_free(m);
}

// Dict-and-type keys match only when both members are equal, so (d2, 6) is absent even though (d1,
// 6) exists. Keys are released with free and values are not released.
TEST(CtfDynhashDictType, CompositeKeys) {
  ctf_dynhash* m = ctf_dynhash_new(ctf_elem_hash_dict_type, ctf_elem_eq_dict_type, free, nullptr);
  ctf_dict* d1 = reinterpret_cast<ctf_dict*>(0x1000);
  ctf_dict* d2 = reinterpret_cast<ctf_dict*>(0x2000);
  auto key = [](ctf_dict* d, ctf_id_t t) {
    auto* k = static_cast<ctf_dict_type_key*>(malloc(sizeof(ctf_dict_type_key)));
    *k = {d, t};
    return k;
  };
  ctf_dynhash_put(m, key(d1, 5), iv(15));
  ctf_dynhash_put(m, key(d2, 5), iv(25));
  ctf_dynhash_put(m, key(d1, 6), iv(16));
  ctf_dict_type_key probe{d2, 5};
  EXPECT_EQ(ctf_dynhash_get(m, &probe), iv(25));
  probe = {d2, 6};
  EXPECT_EQ(ctf_dynhash_get(m, &probe), nullptr);
  ctf_dynhash_free(m);

  ctf_dynhash* p = ctf_dynhash_new(ctf_elem_hash_pair32, ctf_elem_eq_pair32, nullptr, nullptr);
  // Pair keys compare by content and order matters: {1, 2} and {2, 1} differ. a2, a separate
  // object with a's contents, finds a's value.
  ctf_pair32_key a{1, 2}, b{2, 1}, a2{1, 2};
  ctf_dynhash_put(p, &a, iv(12));
  ctf_dynhash_put(p, &b, iv(21));
  EXPECT_EQ(ctf_dynhash_get(p, &a2), iv(12));
  ctf_dynhash_free(p);
}

// The pointer values handed to the keyset's release callback, in order.
std::vector<uintptr_t> released_set_keys;
void release_set_key(void* k) { released_set_keys.push_back(reinterpret_cast<uintptr_t>(k)); }

// Keys 0 and 1 are held like any other key. has returns 1 and writes the stored key into stored:
// null for 0 and iv(1) for 1, overwriting the starting 77. any returns null on an empty set and,
// after three drops, the one remaining key, 99.
TEST(CtfKeyset, ZeroAndOneKeysRoundTrip) {
  ctf_keyset* s = ctf_keyset_new(pointer_hash, pointer_equal, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ctf_keyset_any(s), nullptr);
  for (uintptr_t k : {0, 1, 2, 99}) ASSERT_EQ(ctf_keyset_put(s, iv(k)), 0);
  EXPECT_EQ(ctf_keyset_elements(s), 4u);
  const void* stored = iv(77);
  ASSERT_EQ(ctf_keyset_has(s, iv(0), &stored), 1);
  EXPECT_EQ(stored, nullptr);
  ASSERT_EQ(ctf_keyset_has(s, iv(1), &stored), 1);
  EXPECT_EQ(stored, iv(1));
  EXPECT_EQ(ctf_keyset_has(s, iv(3), nullptr), 0);
  EXPECT_EQ(ctf_keyset_get(s, iv(99)), iv(99));

  std::set<uintptr_t> seen;
  ctf_iterator* it = nullptr;
  const void* k;
  while (ctf_keyset_step(s, &it, &k) == 0) seen.insert(reinterpret_cast<uintptr_t>(k));
  EXPECT_EQ(seen, (std::set<uintptr_t>{0, 1, 2, 99}));

  ctf_keyset_drop(s, iv(0));
  EXPECT_EQ(ctf_keyset_has(s, iv(0), nullptr), 0);
  ctf_keyset_drop(s, iv(1));
  ctf_keyset_drop(s, iv(2));
  EXPECT_EQ(ctf_keyset_any(s), iv(99));
  ctf_keyset_free(s);
  ctf_keyset_free(nullptr);
}

// Putting an equal string under a new pointer releases the stored key and keeps the new one, the
// reverse of the map's rule. Re-putting the identical pointer releases nothing, and freeing
// releases the key that remains.
TEST(CtfKeyset, StringKeysReplaceAndRelease) {
  released_set_keys.clear();
  ctf_keyset* s = ctf_keyset_new(string_hash, string_equal, release_set_key);
  static char a1[] = "same", a2[] = "same";
  ASSERT_EQ(ctf_keyset_put(s, a1), 0);
  ASSERT_EQ(ctf_keyset_put(s, a2), 0);  // the stored key is released, the new one kept
  EXPECT_EQ(released_set_keys, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(a1)});
  const void* stored = nullptr;
  ASSERT_EQ(ctf_keyset_has(s, "same", &stored), 1);
  EXPECT_EQ(stored, a2);
  ASSERT_EQ(ctf_keyset_put(s, a2), 0);  // the same pointer again: nothing released
  EXPECT_EQ(released_set_keys.size(), 1u);
  ctf_keyset_free(s);
  EXPECT_EQ(released_set_keys.size(), 2u);
}

// The table maps names, given as offsets into the dict's internal string table, to type ids. In
// strs, offset 0 is the empty name, 1 is "int", 5 is "long" and 10 is "unterminated".
TEST(CtfNameTable, PutGetAndErrors) {
  static const char strs[] = "\0int\0long\0unterminated";
  ctf_dict* d = ctftest::bare_dict();
  d->ctf_int_strtab = {strs, sizeof strs - 1};  // the last string has no NUL
  ctf_name_table* t = ctf_name_table_create(4, ctf_elem_hash_string, ctf_elem_eq_string);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctf_name_table_put(t, d, 1, 1), 0);
  EXPECT_EQ(ctf_name_table_put(t, d, 2, 5), 0);
  // Defining "int" again maps it to type 3, replacing the earlier type 1. The number of names
  // stays 2.
  EXPECT_EQ(ctf_name_table_define(t, d, 3, 1), 0);  // the later type wins
  EXPECT_EQ(ctf_name_table_get(t, d, "int"), 3u);
  EXPECT_EQ(ctf_name_table_get(t, d, "long"), 2u);
  // An absent name looks up as type 0.
  EXPECT_EQ(ctf_name_table_get(t, d, "short"), 0u);
  EXPECT_EQ(ctf_name_table_count(t), 2u);

  // Offset 0 is the empty name, so the call succeeds but stores nothing.
  EXPECT_EQ(ctf_name_table_put(t, d, 4, 0), 0);  // empty name: nothing stored
  EXPECT_EQ(ctf_name_table_count(t), 2u);
  // Type id 0 is refused with CTF_SYS_EINVAL.
  EXPECT_EQ(ctf_name_table_put(t, d, 0, 1), CTF_SYS_EINVAL);
  // Offset 500 lies past the table. Offset 10 starts a string that runs to the end of the table
  // without a NUL.
  EXPECT_EQ(ctf_name_table_put(t, d, 4, 500), CTF_ERR_BAD_NAME);
  EXPECT_EQ(ctf_name_table_put(t, d, 4, 10), CTF_ERR_BAD_NAME);  // runs off the table
  // The external flag with no external table gives CTF_ERR_STRTAB. Once a 5-byte table is set,
  // offset 1 reads "ext" and offset 9 is out of range.
  EXPECT_EQ(ctf_name_table_put(t, d, 4, CTF_NAME_EXTERNAL | 1), CTF_ERR_STRTAB);
  static const char ext[] = "\0ext";
  d->ctf_ext_strtab = {ext, sizeof ext};
  EXPECT_EQ(ctf_name_table_put(t, d, 4, CTF_NAME_EXTERNAL | 1), 0);
  EXPECT_EQ(ctf_name_table_put(t, d, 4, CTF_NAME_EXTERNAL | 9), CTF_ERR_BAD_NAME);
  EXPECT_EQ(ctf_name_table_get(t, d, "ext"), 4u);
  ctf_name_table_free(t);
  ctf_name_table_free(nullptr);
  ctftest::free_bare_dict(d);
}

}  // namespace
