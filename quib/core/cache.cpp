// The open-file cache: host files stay in a ring ordered by use, at most ten
// open at once.  Reaching the limit closes the least recently used cacheable
// file after saving its position; touching a closed file reopens it there.
// Its stream operations are the cache io ops every host file uses.  A file
// the library opens by name has a stream of its own (file-stream.h); a stream
// a caller hands over is a C stream.  A file opened by name only for reading
// is mapped at its first read and read from the mapping from then on: the
// link's passes visit every input several times, in orders no ten open
// streams can follow, and the mapping costs no reopening and no second read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quib/core/file-stream.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "support/filenames.h"
#include "support/host.h"

namespace {

quib* most_recent = nullptr;
uint32_t open_count = 0;
uint32_t max_open = 0;

constexpr uint64_t read_piece = 0x800000;

FILE* stream_of(quib* file) { return static_cast<FILE*>(file->stream); }
quib_file_stream* own_of(quib* file) { return static_cast<quib_file_stream*>(file->stream); }

// The stream operations on either kind of host stream.
int64_t stream_tell(quib* file) {
  return file->own_stream ? quib_file_stream_tell(own_of(file)) : _quib_host_tell(stream_of(file));
}

int stream_seek(quib* file, int64_t offset, int whence) {
  if (file->own_stream) return quib_file_stream_seek(own_of(file), offset, whence == SEEK_SET ? 0 : 1);
  return _quib_host_seek(stream_of(file), offset, whence);
}

bool stream_close(quib* file) {
  bool ok = file->own_stream ? quib_file_stream_close(own_of(file)) == 0 : fclose(stream_of(file)) == 0;
  file->own_stream = 0;
  return ok;
}

int stream_fd(quib* file) {
  return file->own_stream ? quib_file_stream_fd(own_of(file)) : host_stream_fd(stream_of(file));
}

// Links the file in as the most recent one, behind the previous most recent.
void ring_insert(quib* file) {
  if (!most_recent) {
    file->lru_next = file;
    file->lru_prev = file;
  } else {
    file->lru_next = most_recent->lru_next;
    file->lru_prev = most_recent;
    most_recent->lru_next->lru_prev = file;
    most_recent->lru_next = file;
  }
  most_recent = file;
}

void ring_remove(quib* file) {
  if (file->lru_next == file) {
    most_recent = nullptr;
  } else {
    file->lru_prev->lru_next = file->lru_next;
    file->lru_next->lru_prev = file->lru_prev;
    if (most_recent == file) most_recent = file->lru_prev;
  }
  file->lru_next = nullptr;
  file->lru_prev = nullptr;
}

bool close_one(quib* file) {
  bool ok = true;
  if (!stream_close(file)) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    ok = false;
  }
  ring_remove(file);
  file->stream = nullptr;
  file->flags |= QUIB_F_CLOSED_BY_CACHE;
  if (open_count == 0)
    quib_assert(false);
  else
    open_count--;
  return ok;
}

// Closes the least recently used cacheable file; none at all is success.
bool close_least_recent() {
  if (!most_recent) return true;
  quib* f = most_recent->lru_next;
  for (;;) {
    if (f->cacheable) break;
    if (f == most_recent) return true;
    f = f->lru_next;
  }
  // A mapped file's position is its own; its stream's is not kept up.
  int64_t pos = f->mapped ? -1 : stream_tell(f);
  if (pos >= 0) f->position = static_cast<uint64_t>(pos);
  return close_one(f);
}

bool make_room() {
  if (max_open == 0) max_open = QUIB_CACHE_MAX_OPEN;
  return open_count < max_open || close_least_recent();
}

bool insert_unlocked(quib* file) {
  if (!file->stream) {
    return quib_invariant_failed();
  }
  if (!make_room()) return false;
  ring_insert(file);
  file->io_ops = &quib_cache_io_ops;
  file->flags &= ~QUIB_F_CLOSED_BY_CACHE;
  open_count++;
  return true;
}

void* open_unlocked(quib* file) {
  if (!file->name) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  file->cacheable = 1;
  if (!make_room()) return nullptr;
  quib_file_stream* f;
  const char* path = (file->direction & QUIB_DIR_WRITE) ? _quib_write_path(file) : file->name;
  if (!path) return nullptr;
  if (!(file->direction & QUIB_DIR_WRITE)) {
    f = quib_file_stream_open(file->name, "rb");
  } else if (file->opened_once) {
    f = quib_file_stream_open(path, "r+b");
    if (!f) f = quib_file_stream_open(path, "w+b");
  } else if (path != file->name) {
    // The file beside the target that the output is written to was made
    // empty by this link a moment ago and is opened as it is: truncating it
    // gains nothing, and ext4 writes a file truncated to nothing out when it
    // is closed, which then holds up the rename and the removal of the file
    // it replaces (some ten milliseconds for a 30 MB output).
    f = quib_file_stream_open(path, "r+b");
    file->opened_once = 1;
  } else {
    // A fresh output replaces an old file instead of writing through it (it
    // may be a hard link); only a regular file is removed, never a symbolic
    // link to one.
    host_file_status st = host_stat(path);
    if (std::string real; st.exists && st.size != 0 && host_replaceable_path(path, &real) && real == path)
      unlink_regular_file(path);
    f = quib_file_stream_open(path, "w+b");
    file->opened_once = 1;
  }
  if (!f) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return nullptr;
  }
  file->stream = f;
  file->own_stream = 1;
  if (!insert_unlocked(file)) {
    stream_close(file);
    file->stream = nullptr;
    return nullptr;
  }
  return f;
}

void report_reopen_failure(quib* file) {
  _quib_report("reopening %pB: %s", file, quib_error_message(quib_error_code()));
}

void* lookup_unlocked(quib* file, uint32_t flags) {
  if ((file->flags & QUIB_F_IN_MEMORY) || (file->container && !file->container->thin_archive))
    quib_abort("quib_cache_lookup_worker");
  if (file->stream) {
    if (file != most_recent) {
      ring_remove(file);
      ring_insert(file);
    }
    return file->stream;
  }
  if (flags & QUIB_CACHE_NO_OPEN) return nullptr;
  void* f = open_unlocked(file);
  if (!f) {
    report_reopen_failure(file);
    return nullptr;
  }
  if (flags & QUIB_CACHE_NO_SEEK) return f;
  if (stream_seek(file, static_cast<int64_t>(file->position), SEEK_SET) == 0 || (flags & QUIB_CACHE_NO_SEEK_ERROR))
    return f;
  quib_set_error(QUIB_ERR_SYSTEM_CALL);
  report_reopen_failure(file);
  return nullptr;
}

// The stream of a cached file under the lock; the most recent file skips the lookup.
void* cached_stream(quib* file, uint32_t flags) {
  if (file == most_recent && file->stream) return file->stream;
  return lookup_unlocked(file, flags);
}

// Reads one piece; fewer bytes than asked set the error code.
uint64_t read_one_piece(quib* file, uint8_t* out, uint64_t piece) {
  if (file->own_stream) {
    int64_t n = quib_file_stream_read(own_of(file), out, piece);
    if (n < 0) {
      quib_set_error(QUIB_ERR_SYSTEM_CALL);
      return 0;
    }
    if (static_cast<uint64_t>(n) < piece) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return static_cast<uint64_t>(n);
  }
  FILE* f = stream_of(file);
  size_t n = fread(out, 1, piece, f);
  if (n < piece) quib_set_error(ferror(f) ? QUIB_ERR_SYSTEM_CALL : QUIB_ERR_FILE_TRUNCATED);
  return n;
}

// The mapped files whose pages may be in memory and the bytes of their
// mappings: those still to be read again, most recently read first, and those
// their reader is done with, most recently done first.
quib* resident_first = nullptr;
quib* done_first = nullptr;
uint64_t resident_bytes = 0;
uint64_t done_bytes = 0;

quib*& list_of(quib* file) { return file->read_done ? done_first : resident_first; }

void list_push(quib* file) {
  quib*& first = list_of(file);
  file->resident_next = first;
  file->resident_prev = nullptr;
  if (first) first->resident_prev = file;
  first = file;
}

void list_remove(quib* file) {
  if (file->resident_prev)
    file->resident_prev->resident_next = file->resident_next;
  else
    list_of(file) = file->resident_next;
  if (file->resident_next) file->resident_next->resident_prev = file->resident_prev;
  file->resident_next = nullptr;
  file->resident_prev = nullptr;
}

void resident_remove(quib* file) {
  if (file->read_done) done_bytes -= file->mapped_size;
  list_remove(file);
  file->resident = 0;
  file->read_done = 0;
  resident_bytes -= file->mapped_size;
}

// Mappings given back or ended one after another mostly lie side by side
// (each file is mapped just below the one mapped before it): a run of
// adjacent ones goes to the host in one call.
struct page_run {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
  void (*send)(const void* address, uint64_t bytes);

  void flush() {
    if (start) send(start, static_cast<uint64_t>(end - start));
    start = nullptr;
    end = nullptr;
  }
  // Adds a file's whole pages, sending the run first when they do not adjoin it.
  void add(const quib* file) {
    const uint8_t* s = file->mapped;
    const uint8_t* e = s + host_mapped_bytes(file->mapped_size);
    if (start && e == start) {
      start = s;
    } else if (start && s == end) {
      end = e;
    } else {
      flush();
      start = s;
      end = e;
    }
  }
};

page_run given_back{nullptr, nullptr, host_release_file_pages};
// Ended mappings wait in their run until the next one does not adjoin it, the
// run reaches the resident limit or the cache is reset: the descriptors of a
// link are freed together, and one call ends the mappings of many inputs.
page_run unmapped{nullptr, nullptr, host_unmap_file};

void give_back(quib* file) {
  given_back.add(file);
  resident_remove(file);
}

// Puts a mapped file first on the resident ring; over the limit, the files
// their reader is done with give their pages back first, then the ones read
// just before it, until a slack below the limit is free.  The passes of a
// link read the inputs one after another, each pass in the same order: the
// files read longest ago are the next ones to be read again, so they stay,
// and a pass over more inputs than the limit holds faults in only those
// beyond it.
void resident_touch(quib* file) {
  if (resident_first == file) return;
  if (file->resident) resident_remove(file);
  list_push(file);
  file->resident = 1;
  resident_bytes += file->mapped_size;
  if (resident_bytes <= QUIB_CACHE_RESIDENT_BYTES) return;
  constexpr uint64_t goal = QUIB_CACHE_RESIDENT_BYTES - QUIB_CACHE_RESIDENT_SLACK;
  while (resident_bytes > goal && done_first) give_back(done_first);
  while (resident_bytes > goal && file->resident_next) give_back(file->resident_next);
  given_back.flush();
}

// Maps a file opened by name for reading, once, while its stream is open: a
// file that cannot be mapped (not a regular file, empty, or the host refuses)
// is read through its stream.  The stream's open looked at the file already;
// its size is the one quib_io_host_size would ask the host for again.
void try_mapping(quib* file) {
  file->map_tried = 1;
  if (!file->own_stream || !file->cacheable || (file->direction & QUIB_DIR_WRITE)) return;
  const host_file_status& st = quib_file_stream_status(own_of(file));
  if (!st.exists || !st.is_regular || st.size == 0) return;
  file->host_size = st.size;
  file->mapped = static_cast<const uint8_t*>(host_map_file(stream_fd(file), st.size));
  if (file->mapped) file->mapped_size = st.size;
}

// Reads from the mapping at the file's position; fewer bytes than asked set
// the error code, as a stream's read does.
int64_t mapped_read(quib* file, void* buffer, uint64_t count) {
  uint64_t at = file->position;
  uint64_t left = at < file->mapped_size ? file->mapped_size - at : 0;
  uint64_t n = count < left ? count : left;
  if (n) memcpy(buffer, file->mapped + at, n);
  if (n < count) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  return static_cast<int64_t>(n);
}

int64_t cache_read(quib* file, void* buffer, uint64_t count) {
  if (!_quib_take_lock()) return -1;
  void* stream = nullptr;
  if (!file->mapped) {
    stream = cached_stream(file, 0);
    if (stream && !file->map_tried) try_mapping(file);
  }
  int64_t result = -1;
  if (file->mapped) {
    resident_touch(file);
    result = mapped_read(file, buffer, count);
  } else if (stream) {
    uint64_t got = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (got < count) {
      uint64_t piece = count - got < read_piece ? count - got : read_piece;
      uint64_t n = read_one_piece(file, out + got, piece);
      got += n;
      if (n < piece) break;
    }
    result = static_cast<int64_t>(got);
  }
  if (!_quib_release_lock()) return -1;
  return result;
}

int64_t cache_write(quib* file, const void* buffer, uint64_t count) {
  if (!_quib_take_lock()) return -1;
  void* stream = cached_stream(file, 0);
  int64_t result = -1;
  if (stream && file->own_stream) {
    result = quib_file_stream_write(own_of(file), buffer, count);
    if (result < 0) quib_set_error(QUIB_ERR_SYSTEM_CALL);
  } else if (stream) {
    FILE* f = stream_of(file);
    size_t n = fwrite(buffer, 1, count, f);
    if (n < count && ferror(f))
      quib_set_error(QUIB_ERR_SYSTEM_CALL);
    else
      result = static_cast<int64_t>(n);
  }
  if (!_quib_release_lock()) return -1;
  return result;
}

int64_t cache_tell(quib* file) {
  if (!_quib_take_lock()) return -1;
  void* f = file->mapped ? nullptr : cached_stream(file, QUIB_CACHE_NO_OPEN);
  int64_t result = f ? stream_tell(file) : static_cast<int64_t>(file->position);
  if (!_quib_release_lock()) return -1;
  return result;
}

int cache_seek(quib* file, int64_t offset, int whence) {
  if (!_quib_take_lock()) return -1;
  if (file->mapped) {
    // The I/O layer moves a mapped file's position and reads take it from
    // there; a position before the start is refused as a stream refuses it.
    int64_t target = whence == 0 ? offset : static_cast<int64_t>(file->position) + offset;
    int result = 0;
    if (target < 0) {
      errno = EINVAL;
      result = -1;
    }
    return _quib_release_lock() ? result : -1;
  }
  void* f = cached_stream(file, whence == 0 ? uint32_t{QUIB_CACHE_NO_SEEK} : 0u);
  int result = f ? stream_seek(file, offset, whence == 0 ? SEEK_SET : SEEK_CUR) : -1;
  if (!_quib_release_lock()) return -1;
  return result;
}

int cache_flush(quib* file) {
  if (!_quib_take_lock()) return -1;
  void* f = cached_stream(file, QUIB_CACHE_NO_OPEN);
  int result = 0;
  if (f) {
    result = file->own_stream ? quib_file_stream_flush(own_of(file)) : fflush(stream_of(file));
    if (result < 0) quib_set_error(QUIB_ERR_SYSTEM_CALL);
  }
  if (!_quib_release_lock()) return -1;
  return result;
}

int cache_stat(quib* file, quib_stat* st) {
  if (!_quib_take_lock()) return -1;
  void* f = cached_stream(file, QUIB_CACHE_NO_SEEK_ERROR);
  int result = -1;
  if (f) {
    host_file_info info;
    if (host_fstat_info(stream_fd(file), &info)) {
      *st = quib_stat{info.device, info.inode, info.mode, info.owner, info.group, info.size, info.mtime};
      result = 0;
    } else {
      quib_set_error(QUIB_ERR_SYSTEM_CALL);
    }
  }
  if (!_quib_release_lock()) return -1;
  return result;
}

int cache_close(quib* file) {
  if (!_quib_take_lock()) return -1;
  int result = 0;
  if (file->stream && file->lru_next) result = close_one(file) ? 0 : -1;
  if (!_quib_release_lock()) return -1;
  return result;
}

void* cache_bmmap(quib* file, void*, uint64_t, int, int, int64_t, void**, uint64_t*) {
  if (file->flags & QUIB_F_IN_MEMORY) quib_abort("cache_bmmap");
  return reinterpret_cast<void*>(-1);
}

}  // namespace

const quib_io_ops quib_cache_io_ops = {cache_read,  cache_write, cache_tell, cache_seek,
                                       cache_close, cache_flush, cache_stat, cache_bmmap};

bool quib_cache_init(quib* file) {
  if (!_quib_take_lock()) return false;
  bool ok = insert_unlocked(file);
  return _quib_release_lock() && ok;
}

void quib_cache_open_later(quib* file) {
  file->cacheable = 1;
  file->io_ops = &quib_cache_io_ops;
}

void* quib_open_file(quib* file) {
  if (!_quib_take_lock()) return nullptr;
  void* f = open_unlocked(file);
  if (!_quib_release_lock()) return nullptr;
  return f;
}

bool quib_cache_close(quib* file) {
  if (file->io_ops != &quib_cache_io_ops || !file->stream) return true;
  if (!_quib_take_lock()) return false;
  bool ok = close_one(file);
  return _quib_release_lock() && ok;
}

bool quib_cache_close_all() {
  if (!_quib_take_lock()) return false;
  bool ok = true;
  while (most_recent && most_recent->stream) {
    quib* before = most_recent;
    ok = close_one(before) && ok;
    if (most_recent == before) break;
  }
  return _quib_release_lock() && ok;
}

uint32_t quib_cache_open_count() { return open_count; }

void _quib_cache_unmap(quib* file) {
  if (!file->mapped) return;
  if (file->resident) resident_remove(file);
  unmapped.add(file);
  if (static_cast<uint64_t>(unmapped.end - unmapped.start) >= QUIB_CACHE_RESIDENT_BYTES) unmapped.flush();
  file->mapped = nullptr;
  file->mapped_size = 0;
}

void _quib_cache_reset() { unmapped.flush(); }

const uint8_t* _quib_cache_view(quib* file, uint64_t offset, uint64_t count) {
  if (!file->mapped || offset > file->mapped_size || count > file->mapped_size - offset || !_quib_take_lock())
    return nullptr;
  // The bytes are read now: the file is as recently read as after a read.
  resident_touch(file);
  return _quib_release_lock() ? file->mapped + offset : nullptr;
}

void quib_cache_reading_done(quib* file) {
  if (!file->mapped || !file->resident || file->read_done || !_quib_take_lock()) return;
  list_remove(file);
  file->read_done = 1;
  list_push(file);
  // Files are mostly done with in the order they were mapped: a slack's worth
  // of them goes back in a few calls.
  done_bytes += file->mapped_size;
  if (done_bytes >= QUIB_CACHE_RESIDENT_SLACK) {
    while (done_first) give_back(done_first);
    given_back.flush();
  }
  _quib_release_lock();
}

void* quib_cache_lookup_worker(quib* file, uint32_t flags) {
  if (!_quib_take_lock()) return nullptr;
  void* f = lookup_unlocked(file, flags);
  if (!_quib_release_lock()) return nullptr;
  return f;
}
