// Chunked object stack: the rare paths behind the inline operations of
// chunk-stack.h (first chunk, moving a growing object to a larger chunk,
// releasing across chunks) and the process-wide allocation-failure handler.
#include "support/chunk-stack.h"

#include "support/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void chunk_stack_out_of_memory() {
  fprintf(stderr, "%s\n", "memory exhausted");
  exit(1);
}

void (*chunk_stack_alloc_failed_handler)() = chunk_stack_out_of_memory;

[[noreturn]] static void chunk_stack_fail() {
  chunk_stack_alloc_failed_handler();
  internal_error_exit();  // the handler must not return; never carry on without memory
}

static chunk_stack_chunk* chunk_stack_get(chunk_stack* stack, uint64_t size) {
  void* p =
      (stack->flags & CHUNK_STACK_USES_ARG) ? stack->allocate.with_arg(stack->arg, size) : stack->allocate.plain(size);
  if (!p) chunk_stack_fail();
  return static_cast<chunk_stack_chunk*>(p);
}

static void chunk_stack_put(chunk_stack* stack, chunk_stack_chunk* chunk) {
  if (stack->flags & CHUNK_STACK_USES_ARG)
    stack->release.with_arg(stack->arg, chunk);
  else
    stack->release.plain(chunk);
}

// The first aligned address behind a chunk's header.
static char* chunk_stack_contents(const chunk_stack* stack, chunk_stack_chunk* chunk) {
  char* start = reinterpret_cast<char*>(chunk + 1);
  uintptr_t s = reinterpret_cast<uintptr_t>(start);
  uintptr_t aligned = (s + stack->alignment_mask) & ~static_cast<uintptr_t>(stack->alignment_mask);
  return start + (aligned - s);
}

static void chunk_stack_begin(chunk_stack* stack, uint64_t chunk_size, uint64_t alignment) {
  if (alignment == 0) alignment = CHUNK_STACK_DEFAULT_ALIGNMENT;
  if (chunk_size == 0) chunk_size = CHUNK_STACK_DEFAULT_SIZE;
  stack->alignment_mask = alignment - 1;
  // A chunk must at least hold its header and the alignment slack, or the first
  // object would start beyond the chunk's end.
  uint64_t least = sizeof(chunk_stack_chunk) + stack->alignment_mask;
  if (chunk_size < least) chunk_size = least;
  stack->chunk_size = chunk_size;
  stack->flags &= ~CHUNK_STACK_MAYBE_EMPTY;
  chunk_stack_chunk* chunk = chunk_stack_get(stack, chunk_size);
  stack->chunk = chunk;
  stack->object_base = stack->next_free = chunk_stack_contents(stack, chunk);
  stack->chunk_limit = chunk->limit = reinterpret_cast<char*>(chunk) + chunk_size;
  chunk->prev = nullptr;
}

int chunk_stack_init(chunk_stack* stack, uint64_t chunk_size, uint64_t alignment, chunk_stack_alloc_fn allocate,
                     chunk_stack_free_fn release) {
  stack->allocate.plain = allocate;
  stack->release.plain = release;
  stack->arg = nullptr;
  stack->flags = 0;
  chunk_stack_begin(stack, chunk_size, alignment);
  return 1;
}

int chunk_stack_init_with_arg(chunk_stack* stack, uint64_t chunk_size, uint64_t alignment,
                              chunk_stack_alloc_arg_fn allocate, chunk_stack_free_arg_fn release, void* arg) {
  stack->allocate.with_arg = allocate;
  stack->release.with_arg = release;
  stack->arg = arg;
  stack->flags = CHUNK_STACK_USES_ARG;
  chunk_stack_begin(stack, chunk_size, alignment);
  return 1;
}

void chunk_stack_new_chunk(chunk_stack* stack, uint64_t n) {
  chunk_stack_chunk* old_chunk = stack->chunk;
  uint64_t s = static_cast<uint64_t>(stack->next_free - stack->object_base);
  uint64_t sum1 = s + n;
  uint64_t sum2 = sum1 + stack->alignment_mask;
  if (sum1 < s || sum2 < sum1) chunk_stack_fail();
  // Grow by an eighth of the object plus 100 so that a growing object is copied
  // only a logarithmic number of times; the max guards the sum's wrap.
  uint64_t new_size = sum2 + s / 8 + 100;
  if (new_size < sum2) new_size = sum2;
  if (new_size < stack->chunk_size) new_size = stack->chunk_size;

  chunk_stack_chunk* chunk = chunk_stack_get(stack, new_size);
  stack->chunk = chunk;
  chunk->prev = old_chunk;
  stack->chunk_limit = chunk->limit = reinterpret_cast<char*>(chunk) + new_size;

  char* object = chunk_stack_contents(stack, chunk);
  if (s) memcpy(object, stack->object_base, s);

  // A chunk that held nothing but the moved object is of no further use, unless
  // an empty object may have been finished in it.
  if (old_chunk && !(stack->flags & CHUNK_STACK_MAYBE_EMPTY) &&
      stack->object_base == chunk_stack_contents(stack, old_chunk)) {
    chunk->prev = old_chunk->prev;
    chunk_stack_put(stack, old_chunk);
  }
  stack->object_base = object;
  stack->next_free = object + s;
  stack->flags &= ~CHUNK_STACK_MAYBE_EMPTY;
}

static bool chunk_stack_chunk_holds(const chunk_stack_chunk* chunk, uintptr_t address) {
  return reinterpret_cast<uintptr_t>(chunk) < address && address <= reinterpret_cast<uintptr_t>(chunk->limit);
}

int chunk_stack_contains(const chunk_stack* stack, const void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (const chunk_stack_chunk* c = stack->chunk; c; c = c->prev) {
    if (chunk_stack_chunk_holds(c, a)) return 1;
  }
  return 0;
}

void chunk_stack_free_to(chunk_stack* stack, void* object) {
  uintptr_t o = reinterpret_cast<uintptr_t>(object);
  chunk_stack_chunk* c = stack->chunk;
  while (c && !chunk_stack_chunk_holds(c, o)) {
    chunk_stack_chunk* prev = c->prev;
    chunk_stack_put(stack, c);
    c = prev;
    stack->flags |= CHUNK_STACK_MAYBE_EMPTY;
  }
  if (c) {
    stack->object_base = stack->next_free = static_cast<char*>(object);
    stack->chunk_limit = c->limit;
    stack->chunk = c;
    return;
  }
  if (object) internal_error_exit();
  // No chunk is left.  Clearing the pointers leaves no room, so a later
  // reservation starts a fresh chunk instead of writing into released memory.
  stack->chunk = nullptr;
  stack->object_base = stack->next_free = stack->chunk_limit = nullptr;
}

uint64_t chunk_stack_bytes_used(const chunk_stack* stack) {
  uint64_t total = 0;
  for (const chunk_stack_chunk* c = stack->chunk; c; c = c->prev)
    total += static_cast<uint64_t>(c->limit - reinterpret_cast<const char*>(c));
  return total;
}
