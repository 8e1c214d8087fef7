// Splay tree: an ordered map from pointer-sized keys to pointer-sized values
// that splays around every key it is asked about.  The DWARF reader keeps its
// compilation units by address in one.
#pragma once
#include <cstddef>
#include <cstdint>

using splay_tree_key = uintptr_t;
using splay_tree_value = uintptr_t;

// Keys and values are plain integers the width of a pointer. The tree releases them only through
// the release functions it was given.
struct splay_tree_node {
  splay_tree_key key;
  splay_tree_value value;
  splay_tree_node* left;
  splay_tree_node* right;
};

using splay_tree_compare_fn = int (*)(splay_tree_key a, splay_tree_key b);
using splay_tree_release_key_fn = void (*)(splay_tree_key key);
using splay_tree_release_value_fn = void (*)(splay_tree_value value);
using splay_tree_allocate_fn = void* (*)(size_t size, void* data);
using splay_tree_deallocate_fn = void (*)(void* memory, void* data);
// Returns non-zero to stop the walk.
using splay_tree_visit_fn = int (*)(splay_tree_node* node, void* data);

// Nodes come from allocate, while the record comes from whichever allocator created it. deallocate
// frees both, each time with allocate_data.
struct splay_tree {
  splay_tree_node* root;
  splay_tree_compare_fn compare;
  splay_tree_release_key_fn release_key;      // may be null
  splay_tree_release_value_fn release_value;  // may be null
  splay_tree_allocate_fn allocate;            // nodes
  splay_tree_deallocate_fn deallocate;
  void* allocate_data;
};

// Both ignore their data argument.
void* splay_tree_default_allocate(size_t size, void* data);
void splay_tree_default_deallocate(void* memory, void* data);

splay_tree* splay_tree_create(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                              splay_tree_release_value_fn release_value);
splay_tree* splay_tree_create_with_allocator(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                                             splay_tree_release_value_fn release_value, splay_tree_allocate_fn allocate,
                                             splay_tree_deallocate_fn deallocate, void* data);
// The record and the nodes may come from different allocators, but the one deallocate must be able
// to free both.
splay_tree* splay_tree_create_typed_allocator(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                                              splay_tree_release_value_fn release_value,
                                              splay_tree_allocate_fn record_allocate,
                                              splay_tree_allocate_fn node_allocate, splay_tree_deallocate_fn deallocate,
                                              void* data);
// Releases every key and value, then frees the nodes and the record. A null tree does nothing.
void splay_tree_destroy(splay_tree* tree);

// Afterwards the root holds key, or after a miss a node whose key is next to it.
void splay_tree_splay(splay_tree* tree, splay_tree_key key);
// An existing key keeps its node, whose key and value are replaced. Otherwise a new node becomes
// the root.
splay_tree_node* splay_tree_put(splay_tree* tree, splay_tree_key key, splay_tree_value value);
void splay_tree_remove(splay_tree* tree, splay_tree_key key);
splay_tree_node* splay_tree_find(splay_tree* tree, splay_tree_key key);
// Returns the nearest node with a key strictly below (predecessor) or above (successor) key, or
// null. Both splay first.
splay_tree_node* splay_tree_predecessor(splay_tree* tree, splay_tree_key key);
splay_tree_node* splay_tree_successor(splay_tree* tree, splay_tree_key key);
// Returns the leftmost and rightmost nodes, found without splaying.
splay_tree_node* splay_tree_min(const splay_tree* tree);
splay_tree_node* splay_tree_max(const splay_tree* tree);
// In-order walk; returns the last visitor result (0 when every call gave 0).
int splay_tree_walk(splay_tree* tree, splay_tree_visit_fn visitor, void* data);

int splay_tree_compare_ints(splay_tree_key a, splay_tree_key b);
// Compares keys as unsigned integers.
int splay_tree_compare_pointers(splay_tree_key a, splay_tree_key b);
// Treats keys as pointers to NUL-terminated strings and orders them by strcmp.
int splay_tree_compare_strings(splay_tree_key a, splay_tree_key b);
void splay_tree_release_pointer(uintptr_t pointer);
