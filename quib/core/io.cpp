// The generic I/O layer over a descriptor: it finds the file that really holds
// the bytes (archive members are windows into their archive), keeps the
// position and the read/write switch bookkeeping, and dispatches to the stream's
// operations.  Also the memory and callback stream operations, the host stream
// opener, file size and time queries, and the optional lock hooks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quib/core/file-stream.h"
#include "quib/core/quib.h"
#include "support/host.h"

// Maps a descriptor to the descriptor whose stream really holds its bytes, then hands reads,
// writes, seeks, tells, flushes, stats and maps to that outer descriptor's operation table.
// Members of an ordinary archive are walked up level by level, and their origins are summed, so a
// member's offsets become offsets in the outer file. Reads and views are also clipped to a
// member's parsed size. The outer descriptor's position and last_io are shared by every member
// read through it, and switching between reading and writing forces a seek first. Memory buffers
// and caller callbacks supply their own operation tables, and the lock hooks are process-wide
// pointers that are set once.
quib* _quib_outermost(quib* file, uint64_t* origin) {
  uint64_t sum = 0;
  while (file->container && !file->container->thin_archive) {
    sum += file->origin;
    file = file->container;
  }
  sum += file->origin;
  if (origin) *origin = sum;
  return file;
}

namespace {

// A member of a thin archive is not counted here: _quib_outermost stops there too, so such a
// member is its own outer file.
bool is_archive_member(const quib* file) { return file->container && !file->container->thin_archive; }

// The host requires a seek between a write and a read on one stream.
bool force_seek(quib* outer) {
  // FORCE_SEEK makes quib_io_seek pass this zero relative move to the stream's seek, which it
  // would otherwise skip as doing nothing.
  outer->last_io = QUIB_IO_FORCE_SEEK;
  return quib_io_seek(outer, 0, 1) == 0;
}

}  // namespace

int64_t quib_io_read(void* buffer, uint64_t count, quib* file) {
  uint64_t origin;
  quib* outer = _quib_outermost(file, &origin);
  if (is_archive_member(file) && file->member_header) {
    uint64_t size = file->member_header->parsed_size;
    // Worked example: with origin 100, size 50 and position 130, left is 100 + 50 - 130 = 20, so a
    // count of 64 shrinks to 20. A position of 150 fails here instead.
    if (outer->position < origin || outer->position - origin >= size) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return -1;
    }
    uint64_t left = origin + size - outer->position;
    if (count > left) count = left;
  }
  if (!outer->io_ops) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  // If the forced seek fails, the read fails with last_io still FORCE_SEEK, so the next seek
  // repeats it.
  if (outer->last_io == QUIB_IO_WRITE && !force_seek(outer)) return -1;
  outer->last_io = QUIB_IO_READ;
  int64_t n = outer->io_ops->read(outer, buffer, count);
  if (n == -1) return -1;
  // This is the outer position, shared by every member of the archive, so a member read moves it
  // for all of them.
  outer->position += static_cast<uint64_t>(n);
  return n;
}

int64_t quib_io_write(const void* buffer, uint64_t count, quib* file) {
  quib* outer = _quib_outermost(file, nullptr);
  if (!outer->io_ops) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  // A read-to-write switch needs the same forced seek as the write-to-read one in quib_io_read.
  if (outer->last_io == QUIB_IO_READ && !force_seek(outer)) return -1;
  outer->last_io = QUIB_IO_WRITE;
  int64_t n = outer->io_ops->write(outer, buffer, count);
  // The position advances by what the stream took, even when the write was short.
  if (n != -1) outer->position += static_cast<uint64_t>(n);
  if (n != static_cast<int64_t>(count)) {
    // A short write without a reason of the host's: the device is full.
    if (n != -1) errno = ENOSPC;
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
  }
  return n;
}

int quib_io_seek(quib* file, int64_t offset, int whence) {
  uint64_t origin;
  quib* outer = _quib_outermost(file, &origin);
  if (!outer->io_ops) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  // Only 0 (from the member's start) and 1 (from the current position) are handled; any other
  // whence is refused.
  if (whence != 0 && whence != 1) {
    quib_assert(false);
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  // A whence of 0 turns a member offset into an outer one: offset 8 in a member at origin 100
  // targets 108.
  uint64_t target = whence == 0 ? static_cast<uint64_t>(offset) + origin : static_cast<uint64_t>(offset);
  int r = 0;
  if (whence == 1 && offset != 0) {
    outer->last_io = QUIB_IO_NONE;
    r = outer->io_ops->seek(outer, offset, 1);
    if (r == 0) outer->position += static_cast<uint64_t>(offset);
  } else if (whence == 0 && target != outer->position) {
    outer->last_io = QUIB_IO_NONE;
    r = outer->io_ops->seek(outer, static_cast<int64_t>(target), 0);
    if (r == 0) outer->position = target;
  } else if (outer->last_io == QUIB_IO_FORCE_SEEK) {
    outer->last_io = QUIB_IO_NONE;
    r = outer->io_ops->seek(outer, whence == 0 ? static_cast<int64_t>(target) : 0, whence);
  }
  // EINVAL from the stream, as memory_seek gives past the end of a read-only buffer, is reported
  // as a truncated file.
  if (r != 0) quib_set_error(errno == EINVAL ? QUIB_ERR_FILE_TRUNCATED : QUIB_ERR_SYSTEM_CALL);
  return r;
}

uint64_t quib_io_tell(quib* file) {
  uint64_t origin;
  quib* outer = _quib_outermost(file, &origin);
  if (!outer->io_ops) return 0;
  // The cached position is refreshed from the stream, then given relative to the member's origin.
  outer->position = static_cast<uint64_t>(outer->io_ops->tell(outer));
  return outer->position - origin;
}

int quib_io_flush(quib* file) {
  quib* outer = _quib_outermost(file, nullptr);
  if (!outer->io_ops) return 0;
  return outer->io_ops->flush(outer);
}

int quib_io_stat(quib* file, quib_stat* st) {
  quib* outer = _quib_outermost(file, nullptr);
  if (!outer->io_ops) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return -1;
  }
  int r = outer->io_ops->stat(outer, st);
  if (r < 0) quib_set_error(QUIB_ERR_SYSTEM_CALL);
  return r;
}

bool quib_io_opened_stat(quib* file, quib_stat* st) {
  quib* outer = _quib_outermost(file, nullptr);
  // Only an owned stream is read as a quib_file_stream carrying its opening's status; otherwise
  // the caller asks quib_io_stat.
  if (!outer->own_stream || !outer->stream) return false;
  const auto* stream = static_cast<const quib_file_stream*>(outer->stream);
  if (!quib_file_stream_status(stream).exists) return false;
  const host_file_info& i = quib_file_stream_info(stream);
  *st = quib_stat{i.device, i.inode, i.mode, i.owner, i.group, i.size, i.mtime};
  return true;
}

void* quib_io_mmap(quib* file, void* address, uint64_t length, int protection, int flags, int64_t offset,
                   void** map_address, uint64_t* map_size) {
  uint64_t origin;
  quib* outer = _quib_outermost(file, &origin);
  if (!outer->io_ops) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return reinterpret_cast<void*>(-1);
  }
  // Shifting by origin lets a member offset map the right bytes of the archive file.
  return outer->io_ops->mmap(outer, address, length, protection, flags, offset + static_cast<int64_t>(origin),
                             map_address, map_size);
}

int32_t quib_io_mtime(quib* file) {
  // The time is cached only after a successful stat, so a failed one returns 0 and is retried on
  // the next call.
  if (file->mtime_set) return file->mtime;
  quib_stat st;
  if (quib_io_stat(file, &st) != 0) return 0;
  file->mtime = static_cast<int32_t>(st.mtime);
  return file->mtime;
}

uint64_t quib_io_host_size(quib* file) {
  // host_size 0 means unknown, and 1 means a failed stat or an empty file, both reported as 0.
  // Writable files always ask again, since their size can change.
  if (!(file->direction & QUIB_DIR_WRITE)) {
    if (file->host_size > 1) return file->host_size;
    if (file->host_size == 1) return 0;
  }
  quib_stat st;
  if (quib_io_stat(file, &st) != 0 || st.size == 0) {
    file->host_size = 1;
    return 0;
  }
  file->host_size = st.size;
  return st.size;
}

uint64_t quib_io_size_limit(quib* file) {
  if (is_archive_member(file) && file->member_header) {
    uint64_t member_size = file->member_header->parsed_size;
    // The member's claimed size is capped by the archive's real size: member 1000 in a 600-byte
    // archive gives 600, or 1000 if compressed (600 × 8 = 4800).
    uint64_t container_size = quib_io_host_size(file->container);
    const char* raw = file->member_header->raw_header;
    // A compressed member may unpack to more than the archive holds.
    if (raw[58] == 'Z' && raw[59] == '\n') container_size *= 8;
    return member_size < container_size ? member_size : container_size;
  }
  return quib_io_host_size(file);
}

const uint8_t* quib_io_view(quib* file, uint64_t offset, uint64_t count) {
  uint64_t origin;
  quib* outer = _quib_outermost(file, &origin);
  if (is_archive_member(file) && file->member_header) {
    uint64_t size = file->member_header->parsed_size;
    // The check is written as a subtraction so that offset + count cannot overflow.
    if (offset > size || count > size - offset) return nullptr;
  }
  // Views come only from cache-backed streams; the second test keeps origin + offset from
  // wrapping.
  if (outer->io_ops != &quib_cache_io_ops || offset > UINT64_MAX - origin) return nullptr;
  return _quib_cache_view(outer, origin + offset, count);
}

uint64_t _quib_timestamp_now(uint64_t fallback) {
  // SOURCE_DATE_EPOCH overrides the clock for reproducible output; base 0 accepts decimal, hex or
  // octal text.
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch) return strtoull(epoch, nullptr, 0);
  if (fallback) return fallback;
  return static_cast<uint64_t>(time(nullptr));
}

FILE* _quib_host_fopen(const char* name, const char* mode) { return fopen(name, mode); }
int64_t _quib_host_tell(FILE* stream) { return host_stream_tell(stream); }
int _quib_host_seek(FILE* stream, int64_t offset, int whence) { return host_stream_seek(stream, offset, whence); }

// ---- memory files ----

namespace {

constexpr uint64_t memory_step = 128;
// Rounds up to a multiple of 128: 0 gives 0, 1 to 128 give 128, and 129 gives 256.
uint64_t capacity_of(uint64_t size) { return (size + memory_step - 1) & ~(memory_step - 1); }

quib_memory_buffer* memory_of(quib* file) { return static_cast<quib_memory_buffer*>(file->stream); }

// Grows the buffer to hold new_size bytes; the bytes from the old size on are zero.
bool memory_grow(quib_memory_buffer* mb, uint64_t new_size) {
  uint64_t old_size = mb->size;
  uint64_t old_cap = capacity_of(old_size);
  uint64_t new_cap = capacity_of(new_size);
  if (new_size < old_size) return false;  // the sum wrapped
  if (new_cap > old_cap) {
    // On failure the buffer is left empty (null data, size 0) rather than half-grown.
    auto* data = static_cast<uint8_t*>(quib_heap_realloc_or_free(mb->data, new_cap));
    mb->data = data;
    if (!data) {
      mb->size = 0;
      return false;
    }
    // Zeroing from old_size keeps every byte behind size zero, so a seek that extends the buffer
    // reads back zeros.
    memset(data + old_size, 0, new_cap - old_size);
  }
  mb->size = new_size;
  return true;
}

int64_t memory_read(quib* file, void* buffer, uint64_t count) {
  quib_memory_buffer* mb = memory_of(file);
  uint64_t pos = file->position;
  // Worked example: size 10, pos 6, count 8 copies 4 bytes and sets the truncated error, but
  // returns 4 rather than failing.
  if (pos >= mb->size || count > mb->size - pos) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    count = pos < mb->size ? mb->size - pos : 0;
  }
  if (count) memcpy(buffer, mb->data + pos, count);
  return static_cast<int64_t>(count);
}

int64_t memory_write(quib* file, const void* buffer, uint64_t count) {
  quib_memory_buffer* mb = memory_of(file);
  uint64_t pos = file->position;
  // A write past the end grows the buffer first, and any gap before pos reads as zeros.
  if (pos + count > mb->size && !memory_grow(mb, pos + count)) return 0;
  if (count) memcpy(mb->data + pos, buffer, count);
  return static_cast<int64_t>(count);
}

int64_t memory_tell(quib* file) { return static_cast<int64_t>(file->position); }

int memory_seek(quib* file, int64_t offset, int whence) {
  quib_memory_buffer* mb = memory_of(file);
  // A whence of 1 counts from file->position, which quib_io_seek maintains, so this op need not
  // move it.
  int64_t target = whence == 0 ? offset : static_cast<int64_t>(file->position) + offset;
  if (target < 0) {
    file->position = 0;
    errno = EINVAL;
    return -1;
  }
  uint64_t t = static_cast<uint64_t>(target);
  // A target within the buffer succeeds, and quib_io_seek records the new position.
  if (t <= mb->size) return 0;
  // A writable buffer grows to reach the target; a read-only one clamps the position to its end
  // and fails.
  if (file->direction & QUIB_DIR_WRITE) {
    if (!memory_grow(mb, t)) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  file->position = mb->size;
  errno = EINVAL;
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  return -1;
}

int memory_close(quib* file) {
  quib_memory_buffer* mb = memory_of(file);
  // Clearing stream after freeing makes a second close do nothing.
  if (mb) {
    free(mb->data);
    free(mb);
  }
  file->stream = nullptr;
  return 0;
}

int memory_flush(quib*) { return 0; }

int memory_stat(quib* file, quib_stat* st) {
  *st = quib_stat{};
  st->size = memory_of(file)->size;
  return 0;
}

void* no_mmap(quib*, void*, uint64_t, int, int, int64_t, void**, uint64_t*) { return reinterpret_cast<void*>(-1); }

// ---- caller callbacks ----

quib_user_io* user_of(quib* file) { return static_cast<quib_user_io*>(file->stream); }

int64_t callback_read(quib* file, void* buffer, uint64_t count) {
  quib_user_io* u = user_of(file);
  // Callback streams read at their own position through pread, separate from file->position.
  int64_t n = u->pread(file, u->stream, buffer, count, u->position);
  // Any negative answer is a failure; the layer above knows only -1.
  if (n < 0) return -1;
  u->position += n;
  return n;
}

// Callback streams cannot be written; every write fails.
int64_t callback_write(quib*, const void*, uint64_t) { return -1; }
int64_t callback_tell(quib* file) { return user_of(file)->position; }

int callback_seek(quib* file, int64_t offset, int whence) {
  quib_user_io* u = user_of(file);
  if (whence == 0)
    u->position = offset;
  else if (whence == 1)
    u->position += offset;
  else
    return -1;
  return 0;
}

int callback_close(quib* file) {
  quib_user_io* u = user_of(file);
  int r = 0;
  // The close callback is optional, and its result is the close result.
  if (u && u->close) r = u->close(file, u->stream);
  file->stream = nullptr;
  return r;
}

int callback_flush(quib*) { return 0; }

int callback_stat(quib* file, quib_stat* st) {
  *st = quib_stat{};
  quib_user_io* u = user_of(file);
  // Without a stat callback the zeroed status is reported as success.
  return u->stat ? u->stat(file, u->stream, st) : 0;
}

}  // namespace

// The initialiser order must match the fields of quib_io_ops: read, write, tell, seek, close,
// flush, stat, mmap.
const quib_io_ops quib_memory_io_ops = {memory_read,  memory_write, memory_tell, memory_seek,
                                        memory_close, memory_flush, memory_stat, no_mmap};
const quib_io_ops quib_callback_io_ops = {callback_read,  callback_write, callback_tell, callback_seek,
                                          callback_close, callback_flush, callback_stat, no_mmap};

// ---- lock hooks ----

namespace {

// Process-wide hooks; set by quib_thread_hooks_set and cleared by _quib_lock_hooks_reset.
bool (*lock_fn)(void*) = nullptr;
bool (*unlock_fn)(void*) = nullptr;
void* lock_data = nullptr;

}  // namespace

bool quib_thread_hooks_set(bool (*lock)(void*), bool (*unlock)(void*), void* data) {
  // Both hooks are required, and they can be set only once: a second call fails until a reset.
  if (!lock || !unlock || lock_fn) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  lock_fn = lock;
  unlock_fn = unlock;
  lock_data = data;
  return true;
}

void _quib_lock_hooks_reset() {
  lock_fn = nullptr;
  unlock_fn = nullptr;
  lock_data = nullptr;
}

// Without hooks, taking and releasing the lock both succeed without doing anything.
bool _quib_take_lock() { return lock_fn ? lock_fn(lock_data) : true; }
bool _quib_release_lock() { return unlock_fn ? unlock_fn(lock_data) : true; }
