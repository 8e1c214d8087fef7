// Splay tree: top-down splaying by single and double rotations, insertion and
// removal at the root, and a destroy and an in-order walk that use no recursion
// so that a degenerate tree cannot exhaust the stack.
#include "support/splay-tree.h"
#include "support/alloc.h"

#include <cstdlib>
#include <cstring>

void* splay_tree_default_allocate(size_t size, void*) { return checked_malloc(size); }

void splay_tree_default_deallocate(void* memory, void*) { free(memory); }

splay_tree* splay_tree_create(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                              splay_tree_release_value_fn release_value) {
  // The record and the nodes both come from checked_malloc and go back through free, and no
  // allocator data is passed.
  return splay_tree_create_typed_allocator(compare, release_key, release_value, splay_tree_default_allocate,
                                           splay_tree_default_allocate, splay_tree_default_deallocate, nullptr);
}

splay_tree* splay_tree_create_with_allocator(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                                             splay_tree_release_value_fn release_value, splay_tree_allocate_fn allocate,
                                             splay_tree_deallocate_fn deallocate, void* data) {
  return splay_tree_create_typed_allocator(compare, release_key, release_value, allocate, allocate, deallocate, data);
}

splay_tree* splay_tree_create_typed_allocator(splay_tree_compare_fn compare, splay_tree_release_key_fn release_key,
                                              splay_tree_release_value_fn release_value,
                                              splay_tree_allocate_fn record_allocate,
                                              splay_tree_allocate_fn node_allocate, splay_tree_deallocate_fn deallocate,
                                              void* data) {
  // Only node_allocate is kept for later nodes, and deallocate later frees this record too.
  auto* tree = static_cast<splay_tree*>(record_allocate(sizeof(splay_tree), data));
  tree->root = nullptr;
  tree->compare = compare;
  tree->release_key = release_key;
  tree->release_value = release_value;
  tree->allocate = node_allocate;
  tree->deallocate = deallocate;
  tree->allocate_data = data;
  return tree;
}

static void splay_tree_release_contents(splay_tree* tree, splay_tree_node* node) {
  if (tree->release_key) tree->release_key(node->key);
  if (tree->release_value) tree->release_value(node->value);
}

// Frees without recursion or extra memory. The key field of each queued node, already released,
// links it into a list. Each pass frees one list while queuing the children of its nodes into the
// next list, and stops when a pass queues none. A null tree is ignored.
void splay_tree_destroy(splay_tree* tree) {
  if (!tree) return;
  // Pending nodes are chained through their key fields, which are released
  // before a node is queued.
  splay_tree_node* pending = tree->root;
  if (pending) {
    splay_tree_release_contents(tree, pending);
    // Zero ends the chain, so the first pass holds the root alone.
    pending->key = 0;
  }
  while (pending) {
    splay_tree_node* active = pending;
    pending = nullptr;
    while (active) {
      splay_tree_node* children[2] = {active->left, active->right};
      for (splay_tree_node* child : children) {
        if (!child) continue;
        splay_tree_release_contents(tree, child);
        child->key = reinterpret_cast<splay_tree_key>(pending);
        pending = child;
      }
      splay_tree_node* done = active;
      // The next link is read before the node is freed.
      active = reinterpret_cast<splay_tree_node*>(done->key);
      tree->deallocate(done, tree->allocate_data);
    }
  }
  tree->deallocate(tree, tree->allocate_data);
}

// Rotates the left child x of p up over p; *link held p.
static inline void splay_tree_rotate_left(splay_tree_node** link, splay_tree_node* p, splay_tree_node* x) {
  // p's left is set from x's right before x takes p. This keeps x's old right subtree, whose keys
  // lie between x and p, in the tree.
  p->left = x->right;
  x->right = p;
  *link = x;
}

// Rotates the right child x of p up over p; *link held p.
static inline void splay_tree_rotate_right(splay_tree_node** link, splay_tree_node* p, splay_tree_node* x) {
  p->right = x->left;
  x->left = p;
  *link = x;
}

// Repeats from the root until the root matches key or the search cannot go on. On a miss the
// root's child on key's side is left empty, which put relies on. Example: with 5 at the root, 3 as
// its left child and 1 as 3's left child, splaying 1 leaves 1 at the root, 5 as its right child
// and 3 as 5's left child.
void splay_tree_splay(splay_tree* tree, splay_tree_key key) {
  if (!tree->root) return;
  for (;;) {
    splay_tree_node* n = tree->root;
    int c1 = tree->compare(key, n->key);
    if (c1 == 0) return;
    splay_tree_node* c = c1 < 0 ? n->left : n->right;
    if (!c) return;
    int c2 = tree->compare(key, c->key);
    // One rotation lifts the child when it matches key or when the path stops at it.
    if (c2 == 0 || (c2 < 0 && !c->left) || (c2 > 0 && !c->right)) {
      if (c1 < 0)
        splay_tree_rotate_left(&tree->root, n, c);
      else
        splay_tree_rotate_right(&tree->root, n, c);
      return;
    }
    if (c1 < 0 && c2 < 0) {
      splay_tree_rotate_left(&n->left, c, c->left);
      splay_tree_rotate_left(&tree->root, n, n->left);
    } else if (c1 > 0 && c2 > 0) {
      splay_tree_rotate_right(&n->right, c, c->right);
      splay_tree_rotate_right(&tree->root, n, n->right);
    } else if (c1 < 0 && c2 > 0) {
      // Here the grandchild is c's right child. It is first lifted into n's left and then up to
      // the root.
      splay_tree_rotate_right(&n->left, c, c->right);
      splay_tree_rotate_left(&tree->root, n, n->left);
    } else {
      splay_tree_rotate_left(&n->right, c, c->left);
      splay_tree_rotate_right(&tree->root, n, n->right);
    }
  }
}

splay_tree_node* splay_tree_put(splay_tree* tree, splay_tree_key key, splay_tree_value value) {
  splay_tree_splay(tree, key);
  // The root is compared against key, so a negative result means the root's key is below key.
  int comparison = tree->root ? tree->compare(tree->root->key, key) : 0;
  if (tree->root && comparison == 0) {
    // Putting the very key or value the node already holds must not release it:
    // the tree would keep a released pointer.
    splay_tree_node* root = tree->root;
    if (tree->release_key && root->key != key) tree->release_key(root->key);
    if (tree->release_value && root->value != value) tree->release_value(root->value);
    root->key = key;
    root->value = value;
    return root;
  }
  auto* node = static_cast<splay_tree_node*>(tree->allocate(sizeof(splay_tree_node), tree->allocate_data));
  node->key = key;
  node->value = value;
  node->left = node->right = nullptr;
  // The old root goes on the side of the new node where its key lies, and takes its subtree on
  // that side along. Its child facing key is empty after the splay. Putting 7 into a tree rooted
  // at 10 makes 7 the root with 10 as its right child.
  if (splay_tree_node* old = tree->root) {
    if (comparison < 0) {
      node->left = old;
      node->right = old->right;
      old->right = nullptr;
    } else {
      node->right = old;
      node->left = old->left;
      old->left = nullptr;
    }
  }
  tree->root = node;
  return node;
}

void splay_tree_remove(splay_tree* tree, splay_tree_key key) {
  splay_tree_splay(tree, key);
  splay_tree_node* root = tree->root;
  // A missing key leaves the tree unchanged apart from the splay.
  if (!root || tree->compare(root->key, key) != 0) return;
  // Both children are read before the root is freed. Every key on the left is below every key on
  // the right, so the right subtree hangs off the largest node of the left subtree.
  splay_tree_node* left = root->left;
  splay_tree_node* right = root->right;
  splay_tree_release_contents(tree, root);
  tree->deallocate(root, tree->allocate_data);
  if (left) {
    tree->root = left;
    if (right) {
      while (left->right) left = left->right;
      left->right = right;
    }
  } else {
    tree->root = right;
  }
}

splay_tree_node* splay_tree_find(splay_tree* tree, splay_tree_key key) {
  splay_tree_splay(tree, key);
  // A miss splays too, so every lookup reshapes the tree.
  if (tree->root && tree->compare(tree->root->key, key) == 0) return tree->root;
  return nullptr;
}

splay_tree_node* splay_tree_predecessor(splay_tree* tree, splay_tree_key key) {
  if (!tree->root) return nullptr;
  splay_tree_splay(tree, key);
  // After a miss the splay leaves a neighbour of key at the root. When that neighbour is below key
  // it is the predecessor; otherwise the predecessor is the largest node left of the root.
  if (tree->compare(tree->root->key, key) < 0) return tree->root;
  splay_tree_node* node = tree->root->left;
  if (node)
    while (node->right) node = node->right;
  return node;
}

splay_tree_node* splay_tree_successor(splay_tree* tree, splay_tree_key key) {
  if (!tree->root) return nullptr;
  splay_tree_splay(tree, key);
  if (tree->compare(tree->root->key, key) > 0) return tree->root;
  splay_tree_node* node = tree->root->right;
  if (node)
    while (node->left) node = node->left;
  return node;
}

splay_tree_node* splay_tree_min(const splay_tree* tree) {
  splay_tree_node* node = tree->root;
  if (node)
    while (node->left) node = node->left;
  return node;
}

splay_tree_node* splay_tree_max(const splay_tree* tree) {
  splay_tree_node* node = tree->root;
  if (node)
    while (node->right) node = node->right;
  return node;
}

// The stack starts with 100 entries and doubles when full. An empty tree returns 0 without calling
// the visitor, and the first non-zero result ends the walk.
int splay_tree_walk(splay_tree* tree, splay_tree_visit_fn visitor, void* data) {
  size_t capacity = 100;
  size_t depth = 0;
  auto** stack = static_cast<splay_tree_node**>(checked_malloc(capacity * sizeof(splay_tree_node*)));
  int result = 0;
  splay_tree_node* node = tree->root;
  for (;;) {
    while (node) {
      if (depth == capacity) {
        capacity *= 2;
        stack = static_cast<splay_tree_node**>(checked_realloc(stack, capacity * sizeof(splay_tree_node*)));
      }
      stack[depth++] = node;
      node = node->left;
    }
    if (depth == 0) break;
    node = stack[--depth];
    result = visitor(node, data);
    if (result != 0) break;
    node = node->right;
  }
  free(stack);
  return result;
}

int splay_tree_compare_ints(splay_tree_key a, splay_tree_key b) {
  // Only the low 32 bits count, read as signed: keys 5 and 0x100000005 compare equal, and
  // 0xffffffff comes before 0.
  int32_t x = static_cast<int32_t>(a);
  int32_t y = static_cast<int32_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int splay_tree_compare_pointers(splay_tree_key a, splay_tree_key b) { return a < b ? -1 : a > b ? 1 : 0; }

int splay_tree_compare_strings(splay_tree_key a, splay_tree_key b) {
  return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

// Passes the integer to free as a pointer, so it can serve as release_key or release_value.
void splay_tree_release_pointer(uintptr_t pointer) { free(reinterpret_cast<void*>(pointer)); }
