// The library's heap wrappers, which report exhaustion through the error code
// instead of ending the program, and the counted allocators that take memory
// from a descriptor's own pool.
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "support/pool.h"

namespace {

// Sizes of 2^63 and above read as negative, so they fail as out of memory before reaching malloc.
bool size_is_negative(uint64_t size) { return static_cast<int64_t>(size) < 0; }

}  // namespace

void* quib_heap_alloc(uint64_t size) {
  if (size_is_negative(size)) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  // A zero size asks for one byte, so a null result always means exhaustion and sets the error
  // code.
  void* p = malloc(size ? size : 1);
  if (!p) quib_set_error(QUIB_ERR_NO_MEMORY);
  return p;
}

void* quib_heap_zalloc(uint64_t size) {
  void* p = quib_heap_alloc(size);
  if (p) memset(p, 0, size ? size : 1);
  return p;
}

void* quib_heap_realloc(void* block, uint64_t size) {
  if (size_is_negative(size)) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  void* p = realloc(block, size ? size : 1);
  if (!p) quib_set_error(QUIB_ERR_NO_MEMORY);
  return p;
}

// A zero size frees the block and answers null without setting an error; on a failed resize the
// old block is freed too, so the caller must drop it.
void* quib_heap_realloc_or_free(void* block, uint64_t size) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* p = quib_heap_realloc(block, size);
  if (!p) free(block);
  return p;
}

void* quib_pool_alloc(quib* file, uint64_t size) {
  // Requests of 2 GiB or more, or a descriptor without a pool, fail with QUIB_ERR_NO_MEMORY.
  if (size >= 0x80000000ull || !file->pool) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  // Rounds up to eight bytes: 13 becomes 16, and 0 becomes 8.
  uint32_t rounded = static_cast<uint32_t>((size + 7) & ~uint64_t{7});
  if (rounded == 0) rounded = 8;
  object_pool* pool = file->pool;
  void* p;
  if (rounded <= pool->bytes_left) {
    p = pool->current;
    pool->current += rounded;
    pool->bytes_left -= rounded;
  } else {
    p = object_pool_alloc(pool, rounded);
  }
  if (!p) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  // The total counts the size asked for, not the rounded size.
  file->pool_total += size;
  return p;
}

void* quib_pool_zalloc(quib* file, uint64_t size) {
  void* p = quib_pool_alloc(file, size);
  if (p) memset(p, 0, size ? size : 8);
  return p;
}

void quib_pool_release(quib* file, void* object) { object_pool_free_to(file->pool, object); }
