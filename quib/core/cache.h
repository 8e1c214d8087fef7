// The open-file cache: host files of descriptors are opened on demand and at
// most QUIB_CACHE_MAX_OPEN stay open, the least recently used closed first.
// A host stream is the library's own quib_file_stream for a file it opened by
// name (quib.own_stream), or a FILE it was given.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib;

// ---- the open-file cache ----
constexpr uint32_t QUIB_CACHE_MAX_OPEN = 10;
enum : uint32_t {
  QUIB_CACHE_NO_OPEN = 1,
  QUIB_CACHE_NO_SEEK = 2,
  QUIB_CACHE_NO_SEEK_ERROR = 4,
};
bool quib_cache_init(quib* file);
void* quib_open_file(quib* file);
bool quib_cache_close(quib* file);
bool quib_cache_close_all();
uint32_t quib_cache_open_count();
// Mapped files whose pages may be in memory, at most this many bytes of them:
// beyond it the pages of the file read last before the current one go back to
// the host (its next read faults them in again from the file).  The link's
// last pass over the inputs gives each input's pages back once it is done
// with it, so the limit bounds the pages of inputs still to be read.
constexpr uint64_t QUIB_CACHE_RESIDENT_BYTES = uint64_t{64} << 20;
// The caller has read what it needs of a mapped file: its pages go back to the
// host now instead of when the limit reaches them (a later read faults them in
// again from the file).
void quib_cache_release_pages(quib* file);
// Ends the mapping of a file's bytes, when it has one.
void _quib_cache_unmap(quib* file);
void* quib_cache_lookup_worker(quib* file, uint32_t flags);
