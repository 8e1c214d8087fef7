// Tests of the splay tree: the shape after insertions and removals, key and
// value release, neighbours, walks and destruction of degenerate trees, the
// allocator variants and a randomized comparison with std::map.
#include "support/splay-tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "testutil.h"

namespace {

splay_tree_key k(int64_t v) { return static_cast<splay_tree_key>(v); }

splay_tree* int_tree() { return splay_tree_create(splay_tree_compare_ints, nullptr, nullptr); }

// Collects the keys through splay_tree_walk into the vector passed as data; the callback returns 0
// so the walk never stops early, and the tests read the result as ascending key order.
std::vector<splay_tree_key> in_order(splay_tree* t) {
  std::vector<splay_tree_key> keys;
  splay_tree_walk(
      t,
      [](splay_tree_node* n, void* data) {
        static_cast<std::vector<splay_tree_key>*>(data)->push_back(n->key);
        return 0;
      },
      &keys);
  return keys;
}

// Checks ordering below node within (low, high), iteratively; returns the node count.
size_t check_order(splay_tree* t) {
  // Bounds are held as pointers so that a null pointer can mean no bound on that side, as for the
  // root.
  struct frame {
    splay_tree_node* n;
    const splay_tree_key* low;
    const splay_tree_key* high;
  };
  std::vector<frame> todo;
  // An empty tree pushes nothing, so the loop never runs and the count is 0.
  if (t->root) todo.push_back({t->root, nullptr, nullptr});
  size_t count = 0;
  while (!todo.empty()) {
    frame f = todo.back();
    todo.pop_back();
    count++;
    // Both checks are strict, so a key equal to an ancestor's key fails the check just as a
    // misplaced one does.
    if (f.low) {
      EXPECT_GT(t->compare(f.n->key, *f.low), 0);
    }
    if (f.high) {
      EXPECT_LT(t->compare(f.n->key, *f.high), 0);
    }
    // A left child keeps its parent's lower bound and takes the parent's key as its upper bound; a
    // right child does the reverse.
    if (f.n->left) todo.push_back({f.n->left, f.low, &f.n->key});
    if (f.n->right) todo.push_back({f.n->right, &f.n->key, f.high});
  }
  return count;
}

TEST(SplayTree, AscendingInsertionsBuildALeftSpine) {
  splay_tree* t = int_tree();
  // Each put returns the root, so the inserted node is splayed to the top; every new key is larger
  // than the old root, which therefore becomes its left child: 3 over 2 over 1.
  for (int i = 1; i <= 3; i++) EXPECT_EQ(splay_tree_put(t, k(i), k(i * 10)), t->root);
  ASSERT_NE(t->root, nullptr);
  EXPECT_EQ(t->root->key, k(3));
  ASSERT_NE(t->root->left, nullptr);
  EXPECT_EQ(t->root->left->key, k(2));
  ASSERT_NE(t->root->left->left, nullptr);
  EXPECT_EQ(t->root->left->left->key, k(1));
  EXPECT_EQ(t->root->right, nullptr);
  EXPECT_EQ(t->root->left->right, nullptr);

  // Splaying 1 from the bottom of the spine: 1 rises over 2 first, then over 3,
  // leaving 3 as the right child of 1 and 2 as the left child of 3.
  splay_tree_find(t, k(1));
  EXPECT_EQ(t->root->key, k(1));
  EXPECT_EQ(t->root->left, nullptr);
  ASSERT_NE(t->root->right, nullptr);
  EXPECT_EQ(t->root->right->key, k(3));
  ASSERT_NE(t->root->right->left, nullptr);
  EXPECT_EQ(t->root->right->left->key, k(2));
  splay_tree_destroy(t);
}

TEST(SplayTree, SplayingBringsTheKeyToTheRoot) {
  splay_tree* t = int_tree();
  for (int i = 1; i <= 9; i++) splay_tree_put(t, k(i), 0);
  // Keys from both ends and the middle: single and double rotations of both sides.
  for (int key : {1, 9, 5, 2, 8, 3, 7, 4, 6}) {
    splay_tree_node* n = splay_tree_find(t, k(key));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(t->root, n);
    EXPECT_EQ(n->key, k(key));
    // After every splay, all nine nodes must still be reachable and in order, so no rotation loses
    // or misorders a subtree.
    EXPECT_EQ(check_order(t), 9u);
  }
  EXPECT_EQ(splay_tree_find(t, k(10)), nullptr);
  EXPECT_EQ(t->root->key, k(9));  // the nearest key was splayed up
  splay_tree_destroy(t);
}

// Each release first records the string and then frees it, so the tests can check which keys and
// values were released, in what order and how often.
std::vector<std::string> released_keys, released_values;
void release_key(splay_tree_key key) {
  released_keys.push_back(reinterpret_cast<const char*>(key));
  free(reinterpret_cast<void*>(key));
}
void release_value(splay_tree_value value) {
  released_values.push_back(reinterpret_cast<const char*>(value));
  free(reinterpret_cast<void*>(value));
}
// Copies the string to the heap so that release_key and release_value can free what the tree is
// given.
splay_tree_key dup(const char* s) { return reinterpret_cast<splay_tree_key>(strdup(s)); }

TEST(SplayTree, PuttingAnExistingKeyReleasesTheOldKeyAndValue) {
  released_keys.clear();
  released_values.clear();
  splay_tree* t = splay_tree_create(splay_tree_compare_strings, release_key, release_value);
  splay_tree_put(t, dup("alpha"), dup("one"));
  splay_tree_put(t, dup("beta"), dup("two"));
  // An equal but distinct key replaces the stored pair: the old key "alpha" and the old value
  // "one" are released, and the node keeps the new key and "uno".
  splay_tree_node* n = splay_tree_put(t, dup("alpha"), dup("uno"));
  EXPECT_EQ(released_keys, std::vector<std::string>{"alpha"});
  EXPECT_EQ(released_values, std::vector<std::string>{"one"});
  EXPECT_STREQ(reinterpret_cast<const char*>(n->value), "uno");
  EXPECT_EQ(in_order(t).size(), 2u);

  // Putting the very key and value again releases neither.
  splay_tree_put(t, n->key, n->value);
  // The key and value passed are the ones already stored, so releasing them would free memory the
  // node still holds.
  EXPECT_EQ(released_keys.size(), 1u);
  // The lookup uses a string literal; compare_strings compares contents, so it finds the heap
  // copy.
  EXPECT_STREQ(reinterpret_cast<const char*>(splay_tree_find(t, reinterpret_cast<splay_tree_key>("alpha"))->value),
               "uno");

  // Removing "beta" releases its stored key here; the final released_values list shows that its
  // value "two" was released too.
  splay_tree_remove(t, reinterpret_cast<splay_tree_key>("beta"));
  EXPECT_EQ(released_keys, (std::vector<std::string>{"alpha", "beta"}));
  splay_tree_remove(t, reinterpret_cast<splay_tree_key>("gamma"));  // absent: nothing released
  EXPECT_EQ(released_keys.size(), 2u);
  splay_tree_destroy(t);
  // Destroy releases only the pair that remains, the second "alpha" with "uno".
  EXPECT_EQ(released_keys, (std::vector<std::string>{"alpha", "beta", "alpha"}));
  EXPECT_EQ(released_values, (std::vector<std::string>{"one", "two", "uno"}));
}

TEST(SplayTree, RemovingTheRootHangsTheRightSubtreeOffTheLeftsRightmost) {
  // Built by hand: 50 over (20 over 10 and 30 -> 40) and (80 over 70).
  splay_tree* t = int_tree();
  // Nodes are built by hand so that the shape is exactly the one described, not whatever splaying
  // would produce; the fields are given in the order key, value, left, right.
  auto node = [](int key, splay_tree_node* left, splay_tree_node* right) {
    auto* n = static_cast<splay_tree_node*>(splay_tree_default_allocate(sizeof(splay_tree_node), nullptr));
    *n = {k(key), 0, left, right};
    return n;
  };
  splay_tree_node* rightmost = node(40, nullptr, nullptr);
  splay_tree_node* left = node(20, node(10, nullptr, nullptr), node(30, nullptr, rightmost));
  splay_tree_node* right = node(80, node(70, nullptr, nullptr), nullptr);
  t->root = node(50, left, right);
  EXPECT_EQ(check_order(t), 7u);

  // Removing 50 makes its left child 20 the root and attaches 80's subtree as the right child of
  // 40, the rightmost node under 20, so the in-order sequence loses only 50.
  splay_tree_remove(t, k(50));
  EXPECT_EQ(t->root, left);
  EXPECT_EQ(rightmost->right, right);
  EXPECT_EQ(in_order(t), (std::vector<splay_tree_key>{k(10), k(20), k(30), k(40), k(70), k(80)}));
  // Without a left subtree the right one becomes the root.
  splay_tree_find(t, k(10));
  // 10 is the minimum, so once it is splayed to the root it has no left subtree.
  ASSERT_EQ(t->root->left, nullptr);
  splay_tree_node* after = t->root->right;
  splay_tree_remove(t, k(10));
  EXPECT_EQ(t->root, after);
  while (t->root) splay_tree_remove(t, t->root->key);
  splay_tree_destroy(t);
}

TEST(SplayTree, PredecessorSuccessorMinMax) {
  splay_tree* t = int_tree();
  // On an empty tree all four queries give null.
  EXPECT_EQ(splay_tree_predecessor(t, k(5)), nullptr);
  EXPECT_EQ(splay_tree_successor(t, k(5)), nullptr);
  EXPECT_EQ(splay_tree_min(t), nullptr);
  EXPECT_EQ(splay_tree_max(t), nullptr);
  for (int key : {40, 10, 30, 20, 50}) splay_tree_put(t, k(key), 0);
  struct {
    int key;
    int pred;  // 0: none
    int succ;
  } cases[] = {{5, 0, 10}, {10, 0, 20}, {15, 10, 20}, {30, 20, 40}, {35, 30, 40}, {50, 40, 0}, {99, 50, 0}};
  for (auto& c : cases) {
    splay_tree_node* p = splay_tree_predecessor(t, k(c.key));
    splay_tree_node* s = splay_tree_successor(t, k(c.key));
    EXPECT_EQ(p ? static_cast<int>(p->key) : 0, c.pred) << c.key;
    EXPECT_EQ(s ? static_cast<int>(s->key) : 0, c.succ) << c.key;
  }
  splay_tree_node* root = t->root;
  EXPECT_EQ(splay_tree_min(t)->key, k(10));
  EXPECT_EQ(splay_tree_max(t)->key, k(50));
  EXPECT_EQ(t->root, root);  // no splaying
  splay_tree_destroy(t);
}

TEST(SplayTree, WalkOfADegenerateTreeIsInOrderWithoutRecursion) {
  splay_tree* t = int_tree();
  // Ascending puts leave each new key as the root with the previous root on its left, so 1000 puts
  // make a chain 1000 deep.
  for (int i = 0; i < 1000; i++) splay_tree_put(t, k(i), k(i));
  // A left spine 1000 deep: the walk's stack must grow past its first 100 entries.
  size_t depth = 0;
  for (splay_tree_node* n = t->root; n; n = n->left) depth++;
  EXPECT_EQ(depth, 1000u);
  std::vector<splay_tree_key> keys = in_order(t);
  ASSERT_EQ(keys.size(), 1000u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(keys[i], k(i));
  splay_tree_destroy(t);
}

TEST(SplayTree, WalkStopsAtTheFirstNonZeroResult) {
  splay_tree* t = int_tree();
  // On an empty tree the walk returns 0 and never calls the callback.
  EXPECT_EQ(splay_tree_walk(
                t, [](splay_tree_node*, void*) { return 1; }, nullptr),
            0);
  // Keys are inserted from 5 down to 1, yet the walk visits 1, 2, 3; the third call returns 7, and
  // the walk stops and returns that value.
  for (int i = 5; i >= 1; i--) splay_tree_put(t, k(i), 0);
  std::vector<splay_tree_key> seen;
  int result = splay_tree_walk(
      t,
      [](splay_tree_node* n, void* data) {
        auto* v = static_cast<std::vector<splay_tree_key>*>(data);
        v->push_back(n->key);
        return v->size() == 3 ? 7 : 0;
      },
      &seen);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(seen, (std::vector<splay_tree_key>{k(1), k(2), k(3)}));
  splay_tree_destroy(t);
}

// The same function counts both releases, so each node adds 2.
int releases = 0;
void count_release(splay_tree_key) { releases++; }

TEST(SplayTree, DestroyOfAHugeDegenerateTreeReleasesEverythingOnce) {
  releases = 0;
  // Ascending keys build a 200000-deep chain; destroy must release every key and value exactly
  // once, which makes 2 * n = 400000 calls.
  splay_tree* t = splay_tree_create(splay_tree_compare_pointers, count_release, count_release);
  const int n = 200000;
  for (int i = 0; i < n; i++) splay_tree_put(t, k(i), k(i));
  splay_tree_destroy(t);
  EXPECT_EQ(releases, 2 * n);
  // Destroying an empty tree releases nothing, so the count stays at 2 * n.
  splay_tree_destroy(splay_tree_create(splay_tree_compare_ints, count_release, nullptr));  // empty
  EXPECT_EQ(releases, 2 * n);
}

struct allocator_log {
  int allocs = 0;
  int frees = 0;
  int records = 0;
};
void* logged_allocate(size_t size, void* data) {
  static_cast<allocator_log*>(data)->allocs++;
  return malloc(size);
}
// Used only for the tree record, so it checks that the requested size is that of splay_tree.
void* logged_record_allocate(size_t size, void* data) {
  EXPECT_EQ(size, sizeof(splay_tree));
  static_cast<allocator_log*>(data)->records++;
  return malloc(size);
}
void logged_deallocate(void* p, void* data) {
  static_cast<allocator_log*>(data)->frees++;
  free(p);
}

TEST(SplayTree, AllocatorVariants) {
  allocator_log log;
  splay_tree* t = splay_tree_create_with_allocator(splay_tree_compare_ints, nullptr, nullptr, logged_allocate,
                                                   logged_deallocate, &log);
  EXPECT_EQ(log.allocs, 1);  // the record
  for (int i = 0; i < 10; i++) splay_tree_put(t, k(i), 0);
  splay_tree_remove(t, k(3));
  // One allocation for the record plus one per put: 1 + 10 = 11; removing key 3 frees one node.
  EXPECT_EQ(log.allocs, 11);
  EXPECT_EQ(log.frees, 1);
  splay_tree_destroy(t);
  // Destroy frees the 9 remaining nodes and the record: 1 + 9 + 1 = 11.
  EXPECT_EQ(log.frees, 11);

  allocator_log typed;
  t = splay_tree_create_typed_allocator(splay_tree_compare_ints, nullptr, nullptr, logged_record_allocate,
                                        logged_allocate, logged_deallocate, &typed);
  EXPECT_EQ(typed.records, 1);
  // The record comes from the record allocator, so no node allocation is counted until the first
  // put.
  EXPECT_EQ(typed.allocs, 0);
  for (int i = 0; i < 4; i++) splay_tree_put(t, k(i), 0);
  EXPECT_EQ(typed.allocs, 4);
  splay_tree_destroy(t);
  // Four nodes and the record all go back through logged_deallocate: 4 + 1 = 5.
  EXPECT_EQ(typed.frees, 5);
}

TEST(SplayTree, ReadyMadeComparisons) {
  EXPECT_EQ(splay_tree_compare_ints(k(-1), k(1)), -1);  // signed 32-bit
  // Compared as signed 32-bit, 0xffffffff is -1, so it orders below 0.
  EXPECT_EQ(splay_tree_compare_ints(k(0xffffffff), k(0)), -1);
  EXPECT_EQ(splay_tree_compare_ints(k(7), k(7)), 0);
  EXPECT_EQ(splay_tree_compare_ints(k(8), k(7)), 1);
  // k(-1) is the largest unsigned value, so as a pointer it orders above 1.
  EXPECT_EQ(splay_tree_compare_pointers(k(-1), k(1)), 1);  // unsigned
  EXPECT_EQ(splay_tree_compare_pointers(k(1), k(2)), -1);
  EXPECT_EQ(splay_tree_compare_pointers(k(2), k(2)), 0);
  auto s = [](const char* p) { return reinterpret_cast<splay_tree_key>(p); };
  EXPECT_LT(splay_tree_compare_strings(s("abc"), s("abd")), 0);
  EXPECT_GT(splay_tree_compare_strings(s("b"), s("abc")), 0);
  EXPECT_EQ(splay_tree_compare_strings(s("x"), s("x")), 0);
  splay_tree_release_pointer(reinterpret_cast<uintptr_t>(malloc(16)));  // ASan checks the free
}

TEST(SplayTree, RandomizedAgainstStdMap) {
  // A fixed seed makes every run take the same operations; keys fall in -1000..999, so puts,
  // removes and lookups often hit the same keys.
  std::mt19937 rng(1119);
  std::map<int32_t, uintptr_t> ref;
  splay_tree* t = int_tree();
  for (long step = 0, steps = ektest::scaled(30000); step < steps; step++) {
    auto key = static_cast<int32_t>(rng() % 2000) - 1000;
    uint32_t op = rng() % 10;
    // Operations split as 40% put, 20% remove, 20% find and 20% neighbour queries.
    if (op < 4) {
      uintptr_t value = rng();
      splay_tree_node* n = splay_tree_put(t, k(key), value);
      ASSERT_EQ(n, t->root);
      ref[key] = value;
    } else if (op < 6) {
      splay_tree_remove(t, k(key));
      ref.erase(key);
    } else if (op < 8) {
      splay_tree_node* n = splay_tree_find(t, k(key));
      auto it = ref.find(key);
      ASSERT_EQ(n != nullptr, it != ref.end());
      if (n) {
        ASSERT_EQ(n->value, it->second);
      }
    } else {
      splay_tree_node* p = splay_tree_predecessor(t, k(key));
      // lower_bound gives the first key not below the query, so the entry before it is the strict
      // predecessor; upper_bound below gives the strict successor.
      auto it = ref.lower_bound(key);
      if (it == ref.begin()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(static_cast<int32_t>(p->key), std::prev(it)->first);
      }
      splay_tree_node* s = splay_tree_successor(t, k(key));
      auto up = ref.upper_bound(key);
      if (up == ref.end()) {
        ASSERT_EQ(s, nullptr);
      } else {
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(static_cast<int32_t>(s->key), up->first);
      }
    }
    // Every 1000 steps, starting at step 0, the whole shape and the key sequence are checked
    // against the map.
    if (step % 1000 == 0) {
      ASSERT_EQ(check_order(t), ref.size());
      std::vector<splay_tree_key> keys = in_order(t);
      std::vector<splay_tree_key> expected;
      for (auto& [key2, value] : ref) expected.push_back(k(key2));
      ASSERT_EQ(keys, expected);
    }
  }
  splay_tree_destroy(t);
}

}  // namespace
