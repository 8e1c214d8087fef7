// The string hash table (hash function, growth through the primes, equal keys,
// walk, rename and replace, the default size) and the string-table writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "support/pool.h"
#include "tests/quib/quib_fakes.h"

namespace {

struct counted_entry : quib_hash_entry {
  int value;
};

quib_hash_entry* counted_init(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(counted_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  static_cast<counted_entry*>(entry)->value = 0;
  return entry;
}

counted_entry* lookup(quib_hash_table* t, const char* s, bool create = false, bool copy = true) {
  return static_cast<counted_entry*>(quib_hash_table_lookup(t, s, create, copy));
}

TEST(QuibHash, HashFunction) {
  EXPECT_EQ(quib_hash_string(""), 0u);
  EXPECT_EQ(quib_hash_string("abc"), 42775366u);
  size_t len = 0;
  quib_hash_string("hello", &len);
  EXPECT_EQ(len, 5u);
}

TEST(QuibHash, GrowsAtThreeQuartersAndKeepsEntries) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 13));
  std::vector<std::string> keys;
  for (int i = 0; i < 10; i++) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 9; i++) ASSERT_NE(lookup(&t, keys[i].c_str(), true), nullptr);
  EXPECT_EQ(t.size, 13u);
  ASSERT_NE(lookup(&t, keys[9].c_str(), true), nullptr);
  EXPECT_EQ(t.size, 31u);
  EXPECT_EQ(t.count, 10u);
  // Keep growing through the primes; every key stays findable.
  for (int i = 10; i < 2000; i++) {
    keys.push_back("key" + std::to_string(i));
    counted_entry* e = lookup(&t, keys.back().c_str(), true);
    ASSERT_NE(e, nullptr);
    e->value = i;
  }
  EXPECT_EQ(t.size, 4093u);
  for (int i = 10; i < 2000; i++) {
    counted_entry* e = lookup(&t, keys[i].c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, i);
    EXPECT_NE(e->string, keys[i].c_str());  // copied into the pool
  }
  EXPECT_EQ(lookup(&t, "missing"), nullptr);
  quib_hash_table_release(&t);
}

TEST(QuibHash, EqualKeysTheLaterComesFirstAlsoAfterGrowth) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 13));
  counted_entry* first = lookup(&t, "dup", true);
  first->value = 1;
  uint32_t h = quib_hash_string("dup");
  auto* second = static_cast<counted_entry*>(_quib_hash_table_insert(&t, "dup", h));
  second->value = 2;
  EXPECT_EQ(lookup(&t, "dup")->value, 2);
  for (int i = 0; i < 50; i++) lookup(&t, ("k" + std::to_string(i)).c_str(), true);
  EXPECT_GT(t.size, 13u);
  counted_entry* found = lookup(&t, "dup");
  EXPECT_EQ(found->value, 2);
  ASSERT_NE(found->next, nullptr);
  EXPECT_EQ(static_cast<counted_entry*>(found->next), first);
  quib_hash_table_release(&t);
}

// A caller that rolls a table back (an as-needed library nobody needed) puts
// back the buckets it saved, also after the table grew meanwhile; the table
// then grows again from the saved size.
TEST(QuibHash, BucketsPutBackAfterGrowth) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 13));
  std::vector<counted_entry*> kept;
  for (int i = 0; i < 5; i++) {
    kept.push_back(lookup(&t, ("kept" + std::to_string(i)).c_str(), true));
    kept.back()->value = i;
  }
  // Growing relinks the entries: the caller keeps them along with the buckets.
  std::vector<quib_hash_entry*> saved(t.buckets, t.buckets + t.size);
  std::vector<counted_entry> saved_entries;
  for (counted_entry* e : kept) saved_entries.push_back(*e);
  uint32_t saved_count = t.count;
  for (int i = 0; i < 100; i++) ASSERT_NE(lookup(&t, ("dropped" + std::to_string(i)).c_str(), true), nullptr);
  ASSERT_GT(t.size, 13u);
  quib_hash_table_restore_buckets(&t, saved);
  for (size_t i = 0; i < kept.size(); i++) *kept[i] = saved_entries[i];
  t.count = saved_count;
  EXPECT_EQ(t.size, 13u);
  for (int i = 0; i < 5; i++) {
    counted_entry* e = lookup(&t, ("kept" + std::to_string(i)).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, i);
  }
  EXPECT_EQ(lookup(&t, "dropped7"), nullptr);
  for (int i = 0; i < 300; i++) lookup(&t, ("again" + std::to_string(i)).c_str(), true)->value = 1000 + i;
  EXPECT_EQ(t.count, 305u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(lookup(&t, ("again" + std::to_string(i)).c_str())->value, 1000 + i);
  EXPECT_NE(lookup(&t, "kept3"), nullptr);
  EXPECT_EQ(lookup(&t, "dropped7"), nullptr);
  quib_hash_table_release(&t);
}

TEST(QuibHash, KeysKeptOrCopied) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_default(&t, counted_init, sizeof(counted_entry)));
  EXPECT_EQ(t.size, quib_hash_table_default_size());
  static const char kept[] = "kept-by-caller";
  counted_entry* e = lookup(&t, kept, true, false);
  EXPECT_EQ(e->string, kept);
  quib_set_error(QUIB_ERR_NONE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quib_hash_table_lookup(&t, nullptr, true, true), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion fail quib/core/hash.cpp:"), std::string::npos);
  quib_hash_table_release(&t);
}

// A lookup given the key's hashes worked out beforehand finds and makes the
// same entries as the plain lookup, the new ones carrying the key's hashes.
TEST(QuibHash, LookupWithKnownHashesMatchesThePlainLookup) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 13));
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back("name" + std::to_string(i));
  names.push_back("");
  for (size_t i = 0; i < names.size(); i++) {
    const char* n = names[i].c_str();
    quib_hash_key key = quib_hash_key_of(n);
    EXPECT_EQ(key.hash, quib_hash_string(n));
    EXPECT_EQ(key.check, quib_hash_check(n));
    EXPECT_EQ(key.length, names[i].size());
    // Every other name enters through the keyed lookup, the rest through the plain one.
    quib_hash_entry* e =
        i % 2 ? quib_hash_table_lookup_keyed(&t, n, key, true, true) : quib_hash_table_lookup(&t, n, true, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hash, key.hash);
    EXPECT_EQ(e->check, key.check);
    EXPECT_STREQ(e->string, n);
  }
  EXPECT_GT(t.size, 13u);  // grown on the way
  for (const std::string& name : names) {
    quib_hash_key key = quib_hash_key_of(name.c_str());
    EXPECT_EQ(quib_hash_table_lookup_keyed(&t, name.c_str(), key, false, false), lookup(&t, name.c_str()));
  }
  quib_hash_key absent = quib_hash_key_of("absent");
  EXPECT_EQ(quib_hash_table_lookup_keyed(&t, "absent", absent, false, false), nullptr);
  EXPECT_EQ(t.count, names.size());
  quib_hash_table_release(&t);
}

// Names whose full hashes are equal (the hash clusters names that differ only
// in the order of their digits): every way an entry enters a table must leave
// it found under its own key and never under its partner's.
TEST(QuibHash, KeysSharingAFullHashAreToldApart) {
  struct pair {
    const char* first;
    const char* second;
  };
  static constexpr pair pairs[] = {{"f0_15", "f0_50"}, {"f0_16", "f0_51"}, {"f0_17", "f0_52"}, {"f0_18", "f0_53"}};
  quib_hash_table t;
  // Small, so that the entries below are moved by growth as well.
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 13));
  int value = 0;
  std::vector<std::pair<std::string, counted_entry*>> made;
  for (const pair& p : pairs) {
    ASSERT_EQ(quib_hash_string(p.first), quib_hash_string(p.second)) << p.first;
    counted_entry* a = lookup(&t, p.first, true);
    a->value = ++value;
    made.emplace_back(p.first, a);
    EXPECT_EQ(lookup(&t, p.second), nullptr) << p.second;
    // Made without a lookup, from the key and its full hash alone.
    auto* b = static_cast<counted_entry*>(_quib_hash_table_insert(&t, p.second, quib_hash_string(p.second)));
    ASSERT_NE(b, nullptr);
    b->value = ++value;
    made.emplace_back(p.second, b);
  }
  for (int i = 0; i < 40; i++) lookup(&t, ("g" + std::to_string(i)).c_str(), true);
  EXPECT_GT(t.size, 13u);
  uint32_t count = t.count;
  for (const auto& [key, entry] : made) {
    // Fetching ahead of a lookup, of a present key or a missing one, changes nothing.
    for (quib_hash_fetch stage : {quib_hash_fetch::bucket, quib_hash_fetch::head, quib_hash_fetch::past_head}) {
      quib_hash_table_prefetch(&t, quib_hash_key_of(key.c_str()), stage);
      quib_hash_table_prefetch(&t, quib_hash_key_of((key + "-missing").c_str()), stage);
    }
    EXPECT_EQ(lookup(&t, key.c_str()), entry) << key;
  }
  EXPECT_EQ(t.count, count);

  // A second entry of a key, behind the first; and a rename onto a partner's key.
  counted_entry* first = lookup(&t, "f0_15");
  auto* behind = static_cast<counted_entry*>(quib_hash_insert_after(&t, first));
  ASSERT_NE(behind, nullptr);
  EXPECT_EQ(lookup(&t, "f0_15"), first);
  EXPECT_EQ(static_cast<counted_entry*>(first->next), behind);
  counted_entry* renamed = lookup(&t, "f0_16");
  quib_hash_rename(&t, "f0_51x", renamed);
  quib_hash_rename(&t, "f0_16", lookup(&t, "f0_51"));
  EXPECT_EQ(lookup(&t, "f0_51"), nullptr);
  EXPECT_EQ(lookup(&t, "f0_16")->value, 4);
  EXPECT_EQ(lookup(&t, "f0_51x"), renamed);
  quib_hash_table_release(&t);
}

// The chains through many growths against a model of the rules: a new entry
// heads its chain, a second entry of a key made behind its first stays there,
// and growth takes the old buckets in order, moving each run of equal full
// hashes as one piece to the front of its new chain.  The names cluster on
// full hashes (chains of one hash, some of them long) and the table grows past
// the size where its chains are moved a block at a time.
TEST(QuibHash, ChainsThroughGrowthFollowTheRules) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 31));
  std::vector<std::vector<const quib_hash_entry*>> model(t.size);
  auto regrow = [&] {
    std::vector<std::vector<const quib_hash_entry*>> grown(t.size);
    for (const auto& chain : model) {
      for (size_t k = 0; k < chain.size();) {
        size_t end = k + 1;
        while (end < chain.size() && chain[end]->hash == chain[k]->hash) end++;
        auto& to = grown[chain[k]->hash % t.size];
        to.insert(to.begin(), chain.begin() + static_cast<std::ptrdiff_t>(k),
                  chain.begin() + static_cast<std::ptrdiff_t>(end));
        k = end;
      }
    }
    model.swap(grown);
  };
  auto note_new_head = [&](const quib_hash_entry* e, uint32_t size_before) {
    auto& chain = model[e->hash % size_before];
    chain.insert(chain.begin(), e);
    if (t.size != size_before) regrow();
  };
  std::vector<std::string> names;
  for (int a = 0; a < 60; a++)
    for (int b = 0; b < 200; b++) names.push_back("f" + std::to_string(a) + "_" + std::to_string(b));
  for (size_t i = 0; i < names.size(); i++) {
    uint32_t size_before = t.size;
    counted_entry* e = lookup(&t, names[i].c_str(), true);
    ASSERT_NE(e, nullptr);
    note_new_head(e, size_before);
    if (i % 7 == 0) {
      // A second entry of the key at the head of its chain, made from its full hash alone.
      size_before = t.size;
      quib_hash_entry* again = _quib_hash_table_insert(&t, e->string, e->hash);
      ASSERT_NE(again, nullptr);
      note_new_head(again, size_before);
    } else if (i % 11 == 0) {
      size_before = t.size;
      quib_hash_entry* behind = quib_hash_insert_after(&t, e);
      ASSERT_NE(behind, nullptr);
      // Made at the head like any new entry, then moved behind its first.
      note_new_head(behind, size_before);
      auto& chain = model[e->hash % t.size];
      chain.erase(std::find(chain.begin(), chain.end(), behind));
      chain.insert(std::find(chain.begin(), chain.end(), e) + 1, behind);
    }
  }
  ASSERT_GT(t.size, 16381u);
  ASSERT_EQ(model.size(), t.size);
  for (uint32_t b = 0; b < t.size; b++) {
    std::vector<const quib_hash_entry*> chain;
    for (const quib_hash_entry* e = t.buckets[b]; e; e = e->next) chain.push_back(e);
    ASSERT_EQ(chain, model[b]) << "bucket " << b;
  }
  quib_hash_table_release(&t);
}

// Numbered names (".d0" on, as a generated program's sections are named) share
// few full hashes.  The same entries go into a plain table and a spread one: in
// both the entries of a key stay together through every growth, in the order
// the rules give (a second entry made from the key's hashes heads them, one made
// behind its first stays there), and walks, renames and lookups find them; a
// lookup in the spread table walks past few entries of other keys, in the plain
// one past several.
TEST(QuibHash, SpreadTablesKeepKeysTogetherInShortChains) {
  constexpr int count = 40000;
  struct table_case {
    bool spread;
    quib_hash_table t;
    std::vector<std::vector<quib_hash_entry*>> of_key;  // a key's entries in chain order
  } cases[2] = {{false, {}, {}}, {true, {}, {}}};
  std::vector<std::string> names;
  for (int k = 0; k < count; k++) names.push_back(".d" + std::to_string(k));
  for (table_case& c : cases) {
    ASSERT_TRUE(quib_hash_table_init_sized(&c.t, counted_init, sizeof(counted_entry), 31));
    if (c.spread) quib_hash_table_spread(&c.t);
    for (int k = 0; k < count; k++) {
      counted_entry* e = lookup(&c.t, names[k].c_str(), true);
      ASSERT_NE(e, nullptr);
      e->value = k;
      c.of_key.push_back({e});
      if (k % 7 == 0) {
        quib_hash_entry* again = _quib_hash_table_insert(&c.t, e->string, e->hash);
        ASSERT_NE(again, nullptr);
        c.of_key[k].insert(c.of_key[k].begin(), again);
      } else if (k % 11 == 0) {
        quib_hash_entry* behind = quib_hash_insert_after(&c.t, e);
        ASSERT_NE(behind, nullptr);
        c.of_key[k].push_back(behind);
      }
    }
    ASSERT_GT(c.t.size, 32749u);
    for (int k = 0; k < count; k++) {
      quib_hash_entry* e = quib_hash_table_lookup(&c.t, names[k].c_str(), false, false);
      for (quib_hash_entry* want : c.of_key[k]) {
        ASSERT_EQ(e, want) << names[k] << (c.spread ? " spread" : " plain");
        e = e->next;
      }
      if (e) EXPECT_STRNE(e->string, names[k].c_str()) << names[k];
    }
    std::vector<quib_hash_entry*> walked;
    quib_hash_table_walk(
        &c.t,
        [](quib_hash_entry* e, void* data) {
          static_cast<std::vector<quib_hash_entry*>*>(data)->push_back(e);
          return true;
        },
        &walked);
    EXPECT_EQ(walked.size(), c.t.count);
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(std::adjacent_find(walked.begin(), walked.end()), walked.end());
  }
  // Entries of other keys ahead of a key's first, over the keys.
  auto walked_past = [&](const table_case& c) {
    uint64_t past = 0;
    for (uint32_t b = 0; b < c.t.size; b++) {
      uint64_t at = 0;
      for (const quib_hash_entry* e = c.t.buckets[b]; e; e = e->next, at++)
        if (e == c.of_key[static_cast<const counted_entry*>(e)->value].front()) past += at;
    }
    return static_cast<double>(past) / count;
  };
  // The second and later entries of a key carry no value of their own.
  for (table_case& c : cases)
    for (int k = 0; k < count; k++)
      for (quib_hash_entry* e : c.of_key[k]) static_cast<counted_entry*>(e)->value = k;
  EXPECT_GT(walked_past(cases[0]), 1.5);
  EXPECT_LT(walked_past(cases[1]), 0.5);

  // A renamed entry is found under its new key only, its key's next entry under the old.
  table_case& spread = cases[1];
  quib_hash_entry* first = spread.of_key[14].front();
  quib_hash_rename(&spread.t, "renamed", first);
  EXPECT_EQ(quib_hash_table_lookup(&spread.t, "renamed", false, false), first);
  EXPECT_EQ(quib_hash_table_lookup(&spread.t, ".d14", false, false), spread.of_key[14][1]);
  for (table_case& c : cases) quib_hash_table_release(&c.t);
}

bool count_until(quib_hash_entry* e, void* data) {
  auto* seen = static_cast<std::vector<std::string>*>(data);
  seen->push_back(e->string);
  return seen->size() < 3;
}

TEST(QuibHash, WalkStopsAndUnfreezes) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 61));
  for (int i = 0; i < 10; i++) lookup(&t, ("w" + std::to_string(i)).c_str(), true);
  std::vector<std::string> seen;
  quib_hash_table_walk(&t, count_until, &seen);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(t.frozen, 0u);
  quib_hash_table_release(&t);
}

// The entries as a walk must meet them: bucket by bucket, each chain in order.
std::vector<const quib_hash_entry*> chain_order(const quib_hash_table* t) {
  std::vector<const quib_hash_entry*> order;
  for (uint32_t i = 0; i < t->size; i++)
    for (const quib_hash_entry* e = t->buckets[i]; e; e = e->next) order.push_back(e);
  return order;
}

struct walk_record {
  std::vector<const quib_hash_entry*> seen;
  quib_hash_table* table = nullptr;
  int adds_left = 0;  // keys to add while walking, one per visit to a "grow" key
};

bool record_walk(quib_hash_entry* e, void* data) {
  auto* r = static_cast<walk_record*>(data);
  r->seen.push_back(e);
  if (r->adds_left > 0 && strncmp(e->string, "grow", 4) == 0) {
    r->adds_left--;
    std::string key = std::string("added-") + e->string;
    EXPECT_NE(lookup(r->table, key.c_str(), true), nullptr);
  }
  return true;
}

// What a look-ahead was shown, and how many of those the walk had not met yet.
std::vector<const quib_hash_entry*> looked_ahead;
size_t ahead_of_the_walk = 0;
const walk_record* walking = nullptr;

void note_ahead(const quib_hash_entry* far, const quib_hash_entry* near, void* data) {
  EXPECT_EQ(data, walking);
  for (const quib_hash_entry* e : {far, near}) {
    if (!e) continue;
    looked_ahead.push_back(e);
    if (std::find(walking->seen.begin(), walking->seen.end(), e) == walking->seen.end()) ahead_of_the_walk++;
  }
}

TEST(QuibHash, WalkMeetsBucketsAndChainsInOrder) {
  // Tables of few buckets (long chains, many chains to a gathered block), of many
  // (mostly empty buckets), and with equal keys chained behind each other.
  struct shape {
    uint32_t buckets;
    int keys;
    bool duplicates;
  };
  for (shape sh : {shape{61, 40, false}, shape{61, 3000, true}, shape{4093, 1500, false}, shape{13, 0, false}}) {
    quib_hash_table t;
    ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), sh.buckets));
    t.frozen = 1;  // keep the chains long
    for (int i = 0; i < sh.keys; i++) {
      counted_entry* e = lookup(&t, ("k" + std::to_string(i * 7919)).c_str(), true);
      ASSERT_NE(e, nullptr);
      if (sh.duplicates && i % 5 == 0) {
        ASSERT_NE(quib_hash_insert_after(&t, e), nullptr);
      }
    }
    t.frozen = 0;
    walk_record r;
    quib_hash_table_walk(&t, record_walk, &r);
    EXPECT_EQ(r.seen, chain_order(&t)) << sh.buckets << " buckets, " << sh.keys << " keys";
    EXPECT_EQ(r.seen.size(), t.count);

    // With a look-ahead: the same order, and every entry the look-ahead is
    // shown is one still to come.
    walk_record with_ahead;
    looked_ahead.clear();
    ahead_of_the_walk = 0;
    walking = &with_ahead;
    quib_hash_table_walk_ahead(&t, record_walk, note_ahead, &with_ahead);
    EXPECT_EQ(with_ahead.seen, r.seen);
    EXPECT_FALSE(looked_ahead.empty() && sh.keys > 100);
    EXPECT_EQ(ahead_of_the_walk, looked_ahead.size());
    quib_hash_table_release(&t);
  }
}

TEST(QuibHash, WalkMeetsEntriesAddedOnTheWay) {
  // A call that adds entries: the walk goes on over the chains as they stand, so
  // it meets an added entry exactly when it lies ahead of the one being visited.
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 127));
  for (int i = 0; i < 600; i++) {
    ASSERT_NE(lookup(&t, ((i % 50 ? "k" : "grow") + std::to_string(i)).c_str(), true), nullptr);
  }
  walk_record r;
  r.table = &t;
  r.adds_left = 6;
  quib_hash_table_walk(&t, record_walk, &r);
  EXPECT_EQ(r.adds_left, 0);
  // Replay: every entry not met was added behind the walk, before the entry that
  // added it, and everything met is in the final chain order.
  std::vector<const quib_hash_entry*> all = chain_order(&t);
  EXPECT_EQ(all.size(), 606u);
  std::vector<const quib_hash_entry*> met_in_order;
  for (const quib_hash_entry* e : all)
    if (std::find(r.seen.begin(), r.seen.end(), e) != r.seen.end()) met_in_order.push_back(e);
  EXPECT_EQ(met_in_order, r.seen);
  for (const quib_hash_entry* e : all) {
    if (std::find(r.seen.begin(), r.seen.end(), e) != r.seen.end()) continue;
    ASSERT_EQ(strncmp(e->string, "added-grow", 10), 0) << e->string;
    const quib_hash_entry* adder = lookup(&t, e->string + 6);
    auto at = [&](const quib_hash_entry* x) { return std::find(all.begin(), all.end(), x) - all.begin(); };
    EXPECT_LT(at(e), at(adder)) << e->string;
  }
  quib_hash_table_release(&t);
}

// Two walks with a step between, as a scenario: what each pass adds (one key per
// visit to a "grow" key, up to a limit), whether the step adds and whether it
// or the first pass stops.
struct twice_scenario {
  const char* name;
  int first_adds, between_adds, second_adds;
  bool between_goes_on;
  size_t first_stops_after;  // 0: never
};

struct twice_record {
  quib_hash_table* table;
  const twice_scenario* scenario;
  int pass = 1;
  int adds_left = 0;
  std::vector<std::string> seen[2];
  int between_calls = 0;
};

bool twice_visit(quib_hash_entry* e, void* data) {
  auto* r = static_cast<twice_record*>(data);
  r->seen[r->pass - 1].push_back(e->string);
  if (r->adds_left > 0 && strncmp(e->string, "grow", 4) == 0) {
    r->adds_left--;
    std::string key = "added" + std::to_string(r->pass) + "-" + e->string;
    EXPECT_NE(lookup(r->table, key.c_str(), true), nullptr);
  }
  return r->pass != 1 || r->scenario->first_stops_after == 0 || r->seen[0].size() < r->scenario->first_stops_after;
}

bool twice_between(void* data) {
  auto* r = static_cast<twice_record*>(data);
  r->between_calls++;
  for (int i = 0; i < r->scenario->between_adds; i++)
    EXPECT_NE(lookup(r->table, ("between" + std::to_string(i)).c_str(), true), nullptr);
  r->pass = 2;
  r->adds_left = r->scenario->second_adds;
  return r->scenario->between_goes_on;
}

void twice_ahead(const quib_hash_entry*, const quib_hash_entry*, void*) {}

TEST(QuibHash, WalksOverAKeptOrderMeetWhatWalksAlongTheChainsMeet) {
  const twice_scenario scenarios[] = {
      {"unchanged", 0, 0, 0, true, 0},       {"the first pass adds", 5, 0, 0, true, 0},
      {"the step adds", 0, 40, 0, true, 0},  {"the second pass adds", 0, 0, 7, true, 0},
      {"the step stops", 0, 0, 0, false, 0}, {"the first pass stops", 0, 0, 0, true, 100},
      {"every part adds", 3, 9, 4, true, 0},
  };
  for (auto [buckets, keys] : {std::pair{127u, 2000}, std::pair{4093u, 2000}, std::pair{4093u, 6000}}) {
    for (const twice_scenario& sc : scenarios) {
      SCOPED_TRACE(std::string(sc.name) + ", " + std::to_string(buckets) + " buckets, " + std::to_string(keys) +
                   " keys");
      // The same table twice, each walked, stepped and walked again: a from
      // the order its walk before kept, b along its chains (a walk over
      // another large table in front of each of b's keeps that table's order
      // in place of what b's last walk kept).
      quib_hash_table a, b, other;
      ASSERT_TRUE(quib_hash_table_init_sized(&other, counted_init, sizeof(counted_entry), 8191));
      for (int i = 0; i < 5000; i++) ASSERT_NE(lookup(&other, ("o" + std::to_string(i)).c_str(), true), nullptr);
      walk_record dropped;
      for (quib_hash_table* t : {&a, &b}) {
        ASSERT_TRUE(quib_hash_table_init_sized(t, counted_init, sizeof(counted_entry), buckets));
        for (int i = 0; i < keys; i++) {
          ASSERT_NE(lookup(t, ((i % 97 ? "k" : "grow") + std::to_string(i * 13)).c_str(), true), nullptr);
        }
      }
      // A walk before: a large table's two walks may start from its order.
      walk_record before;
      quib_hash_table_walk(&a, record_walk, &before);
      EXPECT_EQ(before.seen, chain_order(&a));
      twice_record in_one{&a, &sc};
      in_one.adds_left = sc.first_adds;
      quib_hash_table_walk(&a, twice_visit, &in_one);
      bool stopped = sc.first_stops_after && in_one.seen[0].size() == sc.first_stops_after;
      if (!stopped && twice_between(&in_one)) quib_hash_table_walk_ahead(&a, twice_visit, twice_ahead, &in_one);
      twice_record in_three{&b, &sc};
      in_three.adds_left = sc.first_adds;
      quib_hash_table_walk(&other, record_walk, &dropped);
      quib_hash_table_walk(&b, twice_visit, &in_three);
      stopped = sc.first_stops_after && in_three.seen[0].size() == sc.first_stops_after;
      if (!stopped && twice_between(&in_three)) {
        quib_hash_table_walk(&other, record_walk, &dropped);
        quib_hash_table_walk(&b, twice_visit, &in_three);
      }
      EXPECT_EQ(in_one.seen[0], in_three.seen[0]);
      EXPECT_EQ(in_one.seen[1], in_three.seen[1]);
      EXPECT_EQ(in_one.between_calls, in_three.between_calls);
      EXPECT_EQ(a.count, b.count);
      EXPECT_EQ(a.frozen, 0u);
      quib_hash_table_release(&a);
      quib_hash_table_release(&b);
      quib_hash_table_release(&other);
    }
  }
}

TEST(QuibHash, RepeatedWalksFollowEveryChange) {
  // A large table's walk order is kept for its next walk: after any change the
  // next walk still meets the chains as they stand, and a walk over the kept
  // order that adds entries goes on over the chains as they stand.
  struct change {
    const char* name;
    void (*apply)(quib_hash_table* t);
  };
  const change changes[] = {
      {"none", [](quib_hash_table*) {}},
      {"an entry added", [](quib_hash_table* t) { EXPECT_NE(lookup(t, "fresh", true), nullptr); }},
      {"an entry renamed", [](quib_hash_table* t) { quib_hash_rename(t, "renamed", lookup(t, "k13")); }},
      {"an entry replaced",
       [](quib_hash_table* t) {
         counted_entry* e = lookup(t, "k26");
         auto* copy = static_cast<counted_entry*>(quib_hash_table_alloc(t, sizeof(counted_entry)));
         *copy = *e;
         quib_hash_replace(t, e, copy);
       }},
      {"an equal key chained behind",
       [](quib_hash_table* t) { EXPECT_NE(quib_hash_insert_after(t, lookup(t, "k39")), nullptr); }},
      {"another table walked and changed",
       [](quib_hash_table*) {
         quib_hash_table small;
         ASSERT_TRUE(quib_hash_table_init_sized(&small, counted_init, sizeof(counted_entry), 31));
         EXPECT_NE(lookup(&small, "s", true), nullptr);
         walk_record seen;
         quib_hash_table_walk(&small, record_walk, &seen);
         EXPECT_NE(lookup(&small, "t", true), nullptr);
         quib_hash_table_release(&small);
       }},
      {"the buckets put back without an entry",
       [](quib_hash_table* t) {
         std::vector<quib_hash_entry*> saved(t->buckets, t->buckets + t->size);
         uint32_t b = 0;
         while (!saved[b] || !saved[b]->next) b++;
         saved[b] = saved[b]->next;
         quib_hash_table_restore_buckets(t, saved);
         t->count--;
       }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    quib_hash_table t;
    ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 4093));
    for (int i = 0; i < 6000; i++) {
      ASSERT_NE(lookup(&t, ((i % 97 ? "k" : "grow") + std::to_string(i * 13)).c_str(), true), nullptr);
    }
    walk_record first, again;
    quib_hash_table_walk(&t, record_walk, &first);
    quib_hash_table_walk(&t, record_walk, &again);
    EXPECT_EQ(again.seen, first.seen);
    EXPECT_EQ(again.seen, chain_order(&t));
    c.apply(&t);
    walk_record after;
    quib_hash_table_walk(&t, record_walk, &after);
    EXPECT_EQ(after.seen, chain_order(&t));
    EXPECT_EQ(after.seen.size(), t.count);

    walk_record adding;
    adding.table = &t;
    adding.adds_left = 5;
    quib_hash_table_walk(&t, record_walk, &adding);
    EXPECT_EQ(adding.adds_left, 0);
    std::vector<const quib_hash_entry*> all = chain_order(&t), met_in_order;
    for (const quib_hash_entry* e : all)
      if (std::find(adding.seen.begin(), adding.seen.end(), e) != adding.seen.end()) met_in_order.push_back(e);
    EXPECT_EQ(met_in_order, adding.seen);
    for (const quib_hash_entry* e : all) {
      if (std::find(adding.seen.begin(), adding.seen.end(), e) == adding.seen.end()) {
        EXPECT_EQ(strncmp(e->string, "added-grow", 10), 0) << e->string;
      }
    }
    walk_record last;
    quib_hash_table_walk(&t, record_walk, &last);
    EXPECT_EQ(last.seen, chain_order(&t));
    EXPECT_EQ(t.frozen, 0u);
    quib_hash_table_release(&t);
  }
}

// A table in another owner's pool: its entries and copied keys live there, a
// mark in the pool gives back the entries made after it (as a refused probe
// gives back its sections), and releasing the table leaves the pool and what
// it held before to the owner.
TEST(QuibHash, TableInABorrowedPool) {
  object_pool* pool = object_pool_create();
  ASSERT_NE(pool, nullptr);
  auto* before = static_cast<char*>(object_pool_alloc(pool, 16));
  ASSERT_NE(before, nullptr);
  strcpy(before, "owner's bytes");
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_in_pool(&t, counted_init, sizeof(counted_entry), 13, pool));
  void* mark = object_pool_alloc(pool, 1);
  ASSERT_NE(mark, nullptr);
  // Enough entries to need more than one of the pool's chunks.
  for (int i = 0; i < 200; i++) ASSERT_NE(lookup(&t, ("probe" + std::to_string(i)).c_str(), true), nullptr);
  std::fill(t.buckets, t.buckets + t.size, nullptr);
  t.count = 0;
  object_pool_free_to(pool, mark);
  EXPECT_EQ(lookup(&t, "probe0"), nullptr);
  for (int i = 0; i < 200; i++) {
    counted_entry* e = lookup(&t, ("kept" + std::to_string(i)).c_str(), true);
    ASSERT_NE(e, nullptr);
    e->value = i;
  }
  for (int i = 0; i < 200; i++) EXPECT_EQ(lookup(&t, ("kept" + std::to_string(i)).c_str())->value, i);
  quib_hash_table_release(&t);
  EXPECT_STREQ(before, "owner's bytes");
  EXPECT_NE(object_pool_alloc(pool, 32), nullptr);
  object_pool_free_all(pool);
  EXPECT_FALSE(quib_hash_table_init_in_pool(&t, counted_init, sizeof(counted_entry), 13, nullptr));
}

TEST(QuibHash, RenameAndReplace) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 31));
  counted_entry* e = lookup(&t, "old", true);
  e->value = 7;
  quib_hash_rename(&t, "new", e);
  EXPECT_EQ(lookup(&t, "old"), nullptr);
  EXPECT_EQ(lookup(&t, "new"), e);

  auto* copy = static_cast<counted_entry*>(quib_hash_table_alloc(&t, sizeof(counted_entry)));
  *copy = *e;
  copy->value = 8;
  quib_hash_replace(&t, e, copy);
  EXPECT_EQ(lookup(&t, "new")->value, 8);
  quib_hash_table_release(&t);
}

TEST(QuibHashDeath, RenamingAStrangerIsAnInternalError) {
  quib_hash_table t;
  ASSERT_TRUE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 31));
  counted_entry stranger{};
  stranger.string = "x";
  stranger.hash = quib_hash_string("x");
  EXPECT_EXIT(quib_hash_rename(&t, "y", &stranger), testing::ExitedWithCode(1), "in quib_hash_rename");
  EXPECT_EXIT(quib_hash_replace(&t, &stranger, &stranger), testing::ExitedWithCode(1), "in quib_hash_replace");
  // Spreading changes the buckets of every key: a table must be empty for it.
  ASSERT_NE(lookup(&t, "x", true), nullptr);
  EXPECT_EXIT(quib_hash_table_spread(&t), testing::ExitedWithCode(1), "in quib_hash_table_spread");
  quib_hash_table_release(&t);
}

TEST(QuibHash, DefaultSize) {
  quibtest::library_state_scope state;
  uint32_t saved = quib_hash_table_default_size();
  struct {
    uint32_t n, size;
  } cases[] = {{4051, 4093}, {0, 31}, {1, 31}, {31, 31}, {32, 61}, {1u << 30, 134217689}};
  for (const auto& c : cases) {
    quib_hash_table_default_size_set(c.n);
    EXPECT_EQ(quib_hash_table_default_size(), c.size) << c.n;
  }
  EXPECT_EQ(saved, 4051u);  // the initial default is not itself a table prime
  quib_hash_table_default_size_set(saved);
}

TEST(QuibHash, OversizedTablesAreRefused) {
  quib_hash_table t;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(quib_hash_table_init_sized(&t, counted_init, sizeof(counted_entry), 0x20000000));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MEMORY);
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibStrtab, OffsetsSizesAndEmit) {
  quibtest::default_target_scope scope;
  quib_strtab* st = quib_strtab_create_prefixed(false);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(quib_strtab_add(st, "abc", true, true), 2);
  EXPECT_EQ(quib_strtab_add(st, "de", true, true), 8);
  EXPECT_EQ(quib_strtab_size(st), 11u);
  uint32_t count = st->table.count;
  EXPECT_EQ(quib_strtab_add(st, "abc", true, true), 2);
  EXPECT_EQ(st->table.count, count);
  EXPECT_EQ(quib_strtab_size(st), 11u);

  quib* out = quib_create_object("strtab.out", nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(quib_to_memory_writable(out));
  ASSERT_TRUE(quib_strtab_emit(out, st));
  auto* mb = static_cast<quib_memory_buffer*>(out->stream);
  const uint8_t expect[] = {0, 4, 'a', 'b', 'c', 0, 0, 3, 'd', 'e', 0};
  ASSERT_EQ(mb->size, sizeof expect);
  EXPECT_EQ(memcmp(mb->data, expect, sizeof expect), 0);
  quib_close_without_writing(out);
  quib_strtab_free(st);

  quib_strtab* plain = quib_strtab_create();
  EXPECT_EQ(quib_strtab_add(plain, "x", false, true), 0);
  EXPECT_EQ(quib_strtab_add(plain, "x", false, false), 2);
  EXPECT_EQ(quib_strtab_add(plain, "y", true, false), 4);
  EXPECT_EQ(plain->table.count, 1u);
  EXPECT_EQ(quib_strtab_size(plain), 6u);
  quib_strtab* four = quib_strtab_create_prefixed(true);
  EXPECT_EQ(quib_strtab_add(four, "z", true, true), 4);
  quib_strtab_free(four);
  quib_strtab_free(plain);
}

}  // namespace
