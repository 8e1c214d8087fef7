// Object pool: bump allocation from 4 KiB chunks, released all at once or back
// to a given object.  Descriptors and hash tables take nearly all their memory
// from one of these.
#pragma once
#include <cstddef>
#include <cstdint>

struct object_pool_chunk;

struct object_pool {
  char* current;              // next free byte in the current small chunk
  uint32_t bytes_left;        // free bytes behind current
  object_pool_chunk* chunks;  // newest chunk first
};

constexpr uint32_t OBJECT_POOL_SMALL_CHUNK = 4064;
constexpr uint32_t OBJECT_POOL_HEADER = 16;
constexpr uint32_t OBJECT_POOL_USABLE = OBJECT_POOL_SMALL_CHUNK - OBJECT_POOL_HEADER;
constexpr uint32_t OBJECT_POOL_LARGE = 512;

object_pool* object_pool_create();
// 8-byte aligned, not cleared; null when memory runs out or the size is too large.
void* object_pool_alloc(object_pool* pool, uint32_t size);
// Zero-filled allocation for callers that need cleared memory.
void* object_pool_zalloc(object_pool* pool, uint32_t size);
void object_pool_free_all(object_pool* pool);
// Releases object and everything allocated after it; aborts on a foreign pointer.
void object_pool_free_to(object_pool* pool, void* object);
