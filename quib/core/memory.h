// Checked heap memory and the per-descriptor object pool (a file's sections,
// symbols and relocations die with it), and the caller's lock hooks.
#pragma once
#include <cstdint>

struct quib;

// ---- lock hooks ----
bool quib_thread_hooks_set(bool (*lock)(void*), bool (*unlock)(void*), void* data);
bool _quib_take_lock();
bool _quib_release_lock();

// ---- checked heap and pool memory ----
void* quib_heap_alloc(uint64_t size);
void* quib_heap_zalloc(uint64_t size);
void* quib_heap_realloc(void* block, uint64_t size);
void* quib_heap_realloc_or_free(void* block, uint64_t size);
void* quib_pool_alloc(quib* file, uint64_t size);
void* quib_pool_zalloc(quib* file, uint64_t size);
void quib_pool_release(quib* file, void* object);
