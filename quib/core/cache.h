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
// A file with no stream yet goes through the cache, which opens it at its
// first use like a file it closed.
void quib_cache_open_later(quib* file);
bool quib_cache_close(quib* file);
bool quib_cache_close_all();
uint32_t quib_cache_open_count();
// Mapped files whose pages may be in memory, at most this many bytes of them:
// beyond it the pages of files whose reader is done with them go back to the
// host first, then those of the file read last before the current one (a
// file's next read faults them in again from the file).  The pages are the
// host's file cache, mapped: a link whose inputs fit reads each page in once,
// where one that does not faults most of them in again at every pass.
constexpr uint64_t QUIB_CACHE_RESIDENT_BYTES = uint64_t{192} << 20;
// Pages go back in runs of this many bytes: over the limit until this much is
// free below it, and those of files their reader is done with once this many
// bytes of such files are waiting.
constexpr uint64_t QUIB_CACHE_RESIDENT_SLACK = QUIB_CACHE_RESIDENT_BYTES / 16;
// The caller has read what it needs of a file: its mapped pages go back to the
// host with those of other such files, or first when the limit is reached.
void quib_cache_reading_done(quib* file);
// Ends the mapping of a file's bytes, when it has one; the address space goes
// back to the host with that of the files ended next to it, at the latest when
// the cache is reset.
void _quib_cache_unmap(quib* file);
void _quib_cache_reset();
// The count bytes at offset of a mapped host file, in its mapping; null when
// the file is not mapped or they pass its end.
const uint8_t* _quib_cache_view(quib* file, uint64_t offset, uint64_t count);
void* quib_cache_lookup_worker(quib* file, uint32_t flags);
