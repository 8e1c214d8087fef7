// Chunked object stack: objects are built at the top of the current chunk, may
// grow while built, are finished at an aligned address and released from a given
// object upward.  The hot operations are inline; new chunks and releases across
// chunks go through chunk-stack.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

struct chunk_stack_chunk {
  char* limit;              // one past the chunk's end
  chunk_stack_chunk* prev;  // null for the oldest
};

enum : uint32_t {
  CHUNK_STACK_USES_ARG = 1u << 0,     // the callbacks take the argument first
  CHUNK_STACK_MAYBE_EMPTY = 1u << 1,  // the current chunk may hold an empty object
};

constexpr uint64_t CHUNK_STACK_DEFAULT_SIZE = 4064;  // 4096 less 32
constexpr uint64_t CHUNK_STACK_DEFAULT_ALIGNMENT = 16;

using chunk_stack_alloc_fn = void* (*)(size_t size);
using chunk_stack_alloc_arg_fn = void* (*)(void* arg, size_t size);
using chunk_stack_free_fn = void (*)(void* memory);
using chunk_stack_free_arg_fn = void (*)(void* arg, void* memory);

struct chunk_stack {
  uint64_t chunk_size;
  chunk_stack_chunk* chunk;
  char* object_base;
  char* next_free;
  char* chunk_limit;
  union {
    intptr_t i;
    void* p;
  } scratch;
  uint64_t alignment_mask;
  union {
    chunk_stack_alloc_fn plain;
    chunk_stack_alloc_arg_fn with_arg;
  } allocate;
  union {
    chunk_stack_free_fn plain;
    chunk_stack_free_arg_fn with_arg;
  } release;
  void* arg;
  uint32_t flags;
};

// Called when a chunk cannot be had; must not return.  The default prints
// "memory exhausted" and ends the program with status 1.
extern void (*chunk_stack_alloc_failed_handler)();
void chunk_stack_out_of_memory();

// A chunk size of 0 means 4064, an alignment of 0 means 16; the alignment is a
// power of two.  Both return 1.
int chunk_stack_init(chunk_stack* stack, uint64_t chunk_size, uint64_t alignment, chunk_stack_alloc_fn allocate,
                     chunk_stack_free_fn release);
int chunk_stack_init_with_arg(chunk_stack* stack, uint64_t chunk_size, uint64_t alignment,
                              chunk_stack_alloc_arg_fn allocate, chunk_stack_free_arg_fn release, void* arg);
// Moves the growing object into a new chunk with room for n more bytes.
void chunk_stack_new_chunk(chunk_stack* stack, uint64_t n);
int chunk_stack_contains(const chunk_stack* stack, const void* address);
// Releases object and everything above it; null releases every chunk.  Aborts
// when the object lies in no chunk of the stack.
void chunk_stack_free_to(chunk_stack* stack, void* object);
uint64_t chunk_stack_bytes_used(const chunk_stack* stack);

inline uint64_t chunk_stack_room(const chunk_stack* stack) {
  return static_cast<uint64_t>(stack->chunk_limit - stack->next_free);
}

inline uint64_t chunk_stack_object_size(const chunk_stack* stack) {
  return static_cast<uint64_t>(stack->next_free - stack->object_base);
}

// Adds n bytes to the growing object and returns where they start (the object
// may have moved to a new chunk).
inline void* chunk_stack_reserve(chunk_stack* stack, uint64_t n) {
  if (chunk_stack_room(stack) < n) chunk_stack_new_chunk(stack, n);
  char* p = stack->next_free;
  stack->next_free += n;
  return p;
}

// Closes the growing object and returns its address; the next object starts at
// the following aligned address (but not beyond the chunk's end).
inline void* chunk_stack_finish(chunk_stack* stack) {
  char* object = stack->object_base;
  if (stack->next_free == object) stack->flags |= CHUNK_STACK_MAYBE_EMPTY;
  uintptr_t next = reinterpret_cast<uintptr_t>(stack->next_free);
  uintptr_t aligned = (next + stack->alignment_mask) & ~static_cast<uintptr_t>(stack->alignment_mask);
  uintptr_t limit = reinterpret_cast<uintptr_t>(stack->chunk_limit);
  // Comparing before adding the offset keeps the pointer inside the chunk.
  stack->next_free += (aligned > limit ? limit : aligned) - next;
  stack->object_base = stack->next_free;
  return object;
}

inline void* chunk_stack_alloc(chunk_stack* stack, uint64_t n) {
  chunk_stack_reserve(stack, n);
  return chunk_stack_finish(stack);
}

inline void chunk_stack_free(chunk_stack* stack, void* object) {
  char* obj = static_cast<char*>(object);
  uintptr_t o = reinterpret_cast<uintptr_t>(obj);
  if (o > reinterpret_cast<uintptr_t>(stack->chunk) && o < reinterpret_cast<uintptr_t>(stack->chunk_limit))
    stack->object_base = stack->next_free = obj;
  else
    chunk_stack_free_to(stack, object);
}
