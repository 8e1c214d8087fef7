// Object pool.  A chunk's header holds the next older chunk and, for a large
// chunk (one object of 512 bytes or more), the pool's current pointer at the
// time it was made, so that releasing back into it can resume there.
//
// Small chunks come from slabs of huge-page memory: a link of thousands of
// files fills tens of MiB with them, and a page fault for every 4 KiB costs
// more than the work done in it (on virtual machines most of all).  A freed
// small chunk waits on a free list for the next pool.  Sanitizer builds take
// every chunk from malloc, so that the sanitizer sees each one.
#include "support/pool.h"

#include "support/alloc.h"
#include "support/host.h"

#include <cstdlib>
#include <cstring>

struct object_pool_chunk {
  object_pool_chunk* next;
  char* saved;  // null in a small chunk
};
static_assert(sizeof(object_pool_chunk) == OBJECT_POOL_HEADER);

static char* chunk_data(object_pool_chunk* c) { return reinterpret_cast<char*>(c) + OBJECT_POOL_HEADER; }
static char* chunk_start(object_pool_chunk* c) { return reinterpret_cast<char*>(c); }

#if !HOST_ALLOCATIONS_CHECKED
namespace {
constexpr size_t slab_bytes = HOST_HUGE_PAGE;
static_assert(OBJECT_POOL_SMALL_CHUNK % 16 == 0);
char* slab_next = nullptr;  // the unused part of the newest slab
char* slab_end = nullptr;
object_pool_chunk* free_small = nullptr;  // freed small chunks, linked through next
}  // namespace

static object_pool_chunk* small_chunk_alloc() {
  if (object_pool_chunk* c = free_small) {
    free_small = c->next;
    return c;
  }
  if (static_cast<size_t>(slab_end - slab_next) < OBJECT_POOL_SMALL_CHUNK) {
    auto* slab = static_cast<char*>(host_map_huge_memory(slab_bytes));
    // Under a tight memory limit the aligned mapping may not be had; the
    // chunk then comes from the heap and joins the free list all the same.
    if (!slab) return static_cast<object_pool_chunk*>(malloc(OBJECT_POOL_SMALL_CHUNK));
    slab_next = slab;
    slab_end = slab + slab_bytes;
  }
  auto* c = reinterpret_cast<object_pool_chunk*>(slab_next);
  slab_next += OBJECT_POOL_SMALL_CHUNK;
  return c;
}

static void small_chunk_free(object_pool_chunk* c) {
  c->next = free_small;
  free_small = c;
}
#else
static object_pool_chunk* small_chunk_alloc() {
  return static_cast<object_pool_chunk*>(malloc(OBJECT_POOL_SMALL_CHUNK));
}
static void small_chunk_free(object_pool_chunk* c) { free(c); }
#endif

// Frees a chunk of either kind.
static void chunk_free(object_pool_chunk* c) {
  if (c->saved)
    free(c);
  else
    small_chunk_free(c);
}

object_pool* object_pool_create() {
  auto* pool = static_cast<object_pool*>(malloc(sizeof(object_pool)));
  if (!pool) return nullptr;
  object_pool_chunk* chunk = small_chunk_alloc();
  if (!chunk) {
    free(pool);
    return nullptr;
  }
  chunk->next = nullptr;
  chunk->saved = nullptr;
  pool->chunks = chunk;
  pool->current = chunk_data(chunk);
  pool->bytes_left = OBJECT_POOL_USABLE;
  return pool;
}

void* object_pool_alloc(object_pool* pool, uint32_t size) {
  uint32_t request = size ? size : 1;
  uint32_t rounded = (request + 7u) & ~7u;
  if (rounded + OBJECT_POOL_HEADER < request) return nullptr;  // the rounding wrapped
  if (pool->bytes_left >= rounded) {
    void* p = pool->current;
    pool->current += rounded;
    pool->bytes_left -= rounded;
    return p;
  }
  if (rounded >= OBJECT_POOL_LARGE) {
    auto* chunk = static_cast<object_pool_chunk*>(malloc(static_cast<size_t>(rounded) + OBJECT_POOL_HEADER));
    if (!chunk) return nullptr;
    chunk->next = pool->chunks;
    chunk->saved = pool->current;
    pool->chunks = chunk;
    return chunk_data(chunk);
  }
  object_pool_chunk* chunk = small_chunk_alloc();
  if (!chunk) return nullptr;
  chunk->next = pool->chunks;
  chunk->saved = nullptr;
  pool->chunks = chunk;
  pool->current = chunk_data(chunk) + rounded;
  pool->bytes_left = OBJECT_POOL_USABLE - rounded;
  return chunk_data(chunk);
}

void* object_pool_zalloc(object_pool* pool, uint32_t size) {
  void* p = object_pool_alloc(pool, size);
  if (p) memset(p, 0, size);
  return p;
}

void object_pool_free_all(object_pool* pool) {
  if (!pool) return;
  for (object_pool_chunk* c = pool->chunks; c;) {
    object_pool_chunk* next = c->next;
    chunk_free(c);
    c = next;
  }
  free(pool);
}

static bool chunk_holds(object_pool_chunk* c, const char* obj) {
  if (c->saved) return obj == chunk_data(c);
  return obj > chunk_start(c) && obj < chunk_start(c) + OBJECT_POOL_SMALL_CHUNK;
}

void object_pool_free_to(object_pool* pool, void* object) {
  const char* obj = static_cast<const char*>(object);
  object_pool_chunk* holder = pool->chunks;
  object_pool_chunk* newer_small = nullptr;  // the last small chunk passed
  while (holder && !chunk_holds(holder, obj)) {
    if (!holder->saved) newer_small = holder;
    holder = holder->next;
  }
  if (!holder) internal_error_exit();

  if (holder->saved) {
    char* resume = holder->saved;
    object_pool_chunk* c = pool->chunks;
    while (c != holder) {
      object_pool_chunk* next = c->next;
      chunk_free(c);
      c = next;
    }
    pool->chunks = holder->next;
    free(holder);
    object_pool_chunk* small = pool->chunks;
    while (small && small->saved) small = small->next;
    pool->current = resume;
    pool->bytes_left = small ? static_cast<uint32_t>(chunk_start(small) + OBJECT_POOL_SMALL_CHUNK - resume) : 0;
    return;
  }

  // Free the chunks newer than the holder.  Large chunks older than every newer
  // small chunk and made before the object stay: they predate it.
  object_pool_chunk* head = holder;
  object_pool_chunk* c = pool->chunks;
  bool past_small = newer_small == nullptr;
  object_pool_chunk* kept_first = nullptr;
  object_pool_chunk* kept_last = nullptr;
  while (c != holder) {
    object_pool_chunk* next = c->next;
    if (c == newer_small) past_small = true;
    bool keep = past_small && c != newer_small && c->saved && c->saved <= obj;
    if (keep) {
      if (!kept_first) kept_first = c;
      if (kept_last) kept_last->next = c;
      kept_last = c;
    } else {
      chunk_free(c);
    }
    c = next;
  }
  if (kept_first) {
    kept_last->next = holder;
    head = kept_first;
  }
  pool->chunks = head;
  pool->current = const_cast<char*>(obj);
  pool->bytes_left = static_cast<uint32_t>(chunk_start(holder) + OBJECT_POOL_SMALL_CHUNK - obj);
}
