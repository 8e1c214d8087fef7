// The buffered descriptor stream of files opened by name.
#include "quib/core/file-stream.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "support/host.h"

namespace {
// Large enough that one read takes in a whole typical object file.
constexpr uint64_t window_bytes = 64 * 1024;
// An output is written a piece of every output section at a time, so runs
// of several sections grow side by side.
constexpr int run_count = 16;
constexpr uint64_t run_bytes = 64 * 1024;

// Bytes written but not yet sent to the host, for the file from start.
struct write_run {
  std::unique_ptr<uint8_t[]> data;
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t last_use = 0;
};
}  // namespace

struct quib_file_stream {
  int fd = -1;
  host_file_status status{};  // as opened
  host_file_info info{};      // as opened, when status.exists
  uint64_t position = 0;
  // Bytes of the file from window_start, valid for window_size bytes.
  std::unique_ptr<uint8_t[]> window;
  uint64_t window_start = 0;
  uint64_t window_size = 0;
  write_run runs[run_count];
  uint64_t writes = 0;        // the clock of last_use
  write_run* last = nullptr;  // the run of the latest write
};

namespace {

bool flush_run(quib_file_stream* s, write_run* r) {
  if (r->size == 0) return true;
  bool ok = host_pwrite(s->fd, r->data.get(), r->size, r->start);
  r->size = 0;
  return ok;
}

bool flush_pending(quib_file_stream* s) {
  bool ok = true;
  for (write_run& r : s->runs) ok = flush_run(s, &r) && ok;
  return ok;
}

// Sends every run that holds a byte of [start, start + count) to the host, so
// that a later write of those bytes lands after it.
bool flush_overlapping(quib_file_stream* s, uint64_t start, uint64_t count) {
  bool ok = true;
  for (write_run& r : s->runs)
    if (r.size != 0 && r.start < start + count && start < r.start + r.size) ok = flush_run(s, &r) && ok;
  return ok;
}

// The run to take count bytes at the position: one that ends there with room
// for them, else an empty one or the least recently used one, sent first.
write_run* run_for(quib_file_stream* s, uint64_t count, bool* ok) {
  // Runs never overlap, so at most one ends at the position: most often the
  // one the last write went to.
  write_run* last = s->last;
  if (last && last->size != 0 && last->start + last->size == s->position && last->size + count <= run_bytes)
    return last;
  write_run* oldest = &s->runs[0];
  write_run* empty = nullptr;
  for (write_run& r : s->runs) {
    if (r.size != 0 && r.start + r.size == s->position) {
      if (r.size + count <= run_bytes) return &r;
      *ok = flush_run(s, &r);
      r.start = s->position;
      return &r;
    }
    if (r.size == 0 && !empty) empty = &r;
    if (r.last_use < oldest->last_use) oldest = &r;
  }
  write_run* r = empty ? empty : oldest;
  *ok = flush_run(s, r);
  r->start = s->position;
  return r;
}

// Adds count bytes at the position, none of them past the end of its block,
// to a run; a run that reaches the block's end is sent.
bool buffer_piece(quib_file_stream* s, const uint8_t* bytes, uint64_t count) {
  bool ok = true;
  write_run* r = run_for(s, count, &ok);
  if (!ok) return false;
  if (!r->data) {
    r->data.reset(new (std::nothrow) uint8_t[run_bytes]);
    if (!r->data) {
      errno = ENOMEM;
      return false;
    }
  }
  memcpy(r->data.get() + r->size, bytes, count);
  r->size += count;
  r->last_use = ++s->writes;
  s->last = r;
  return (s->position + count) % run_bytes != 0 || flush_run(s, r);
}

// Makes the window hold the bytes at the current position; false on a host error.
bool fill_window(quib_file_stream* s) {
  if (!s->window) {
    s->window.reset(new (std::nothrow) uint8_t[window_bytes]);
    if (!s->window) {
      errno = ENOMEM;
      return false;
    }
  }
  // An aligned window: a small file is read whole by its first read, whatever
  // part of it that asks for.
  uint64_t start = s->position - s->position % window_bytes;
  int64_t n = host_pread_some(s->fd, s->window.get(), window_bytes, start);
  s->window_start = start;
  s->window_size = n > 0 ? static_cast<uint64_t>(n) : 0;
  return n >= 0;
}

}  // namespace

quib_file_stream* quib_file_stream_open(const char* path, const char* mode) {
  host_file_status status{};
  host_file_info info{};
  int fd = host_open_stream_mode(path, mode, &status, &info);
  if (fd < 0) return nullptr;
  auto* s = new (std::nothrow) quib_file_stream;
  if (!s) {
    host_close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  s->fd = fd;
  s->status = status;
  s->info = info;
  return s;
}

int64_t quib_file_stream_read(quib_file_stream* s, void* buffer, uint64_t count) {
  // Bytes written and not yet sent may be the ones asked for.
  if (!flush_pending(s)) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t got = 0;
  while (got < count) {
    uint64_t left = count - got;
    if (s->position >= s->window_start && s->position < s->window_start + s->window_size) {
      uint64_t at = s->position - s->window_start;
      uint64_t n = s->window_size - at < left ? s->window_size - at : left;
      memcpy(out + got, s->window.get() + at, n);
      got += n;
      s->position += n;
      continue;
    }
    if (left >= window_bytes) {
      // A large read goes straight to the caller's buffer.
      int64_t n = host_pread(s->fd, out + got, left, s->position);
      if (n < 0) return -1;
      got += static_cast<uint64_t>(n);
      s->position += static_cast<uint64_t>(n);
      break;
    }
    if (!fill_window(s)) return -1;
    if (s->position >= s->window_start + s->window_size) break;  // the end of the file
  }
  return static_cast<int64_t>(got);
}

int64_t quib_file_stream_write(quib_file_stream* s, const void* buffer, uint64_t count) {
  if (count == 0) return 0;
  s->window_size = 0;  // what was read may be overwritten
  if (!flush_overlapping(s, s->position, count)) return -1;
  uint64_t start = s->position;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint64_t left = count; left != 0;) {
    // The bytes go to the host in whole aligned blocks of a run's size where
    // they can (the host's file cache then keeps a block as one unit): a piece
    // never crosses a block's end, and a run that reaches it is sent.
    uint64_t into = s->position % run_bytes;
    uint64_t n;
    bool ok;
    if (into == 0 && left >= run_bytes) {
      n = left - left % run_bytes;
      ok = host_pwrite(s->fd, in, n, s->position);
    } else {
      n = left < run_bytes - into ? left : run_bytes - into;
      ok = buffer_piece(s, in, n);
    }
    if (!ok) {
      s->position = start;
      return -1;
    }
    in += n;
    left -= n;
    s->position += n;
  }
  return static_cast<int64_t>(count);
}

int quib_file_stream_seek(quib_file_stream* s, int64_t offset, int whence) {
  int64_t target = whence == 0 ? offset : static_cast<int64_t>(s->position) + offset;
  if ((whence != 0 && whence != 1) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  s->position = static_cast<uint64_t>(target);
  return 0;
}

int64_t quib_file_stream_tell(const quib_file_stream* s) { return static_cast<int64_t>(s->position); }

int quib_file_stream_flush(quib_file_stream* s) { return flush_pending(s) ? 0 : -1; }

int quib_file_stream_fd(const quib_file_stream* s) { return s->fd; }

const host_file_status& quib_file_stream_status(const quib_file_stream* s) { return s->status; }

const host_file_info& quib_file_stream_info(const quib_file_stream* s) { return s->info; }

int quib_file_stream_close(quib_file_stream* s) {
  bool ok = flush_pending(s);
  int saved = errno;
  if (host_close(s->fd) != 0) {
    ok = false;
    saved = errno;
  }
  delete s;
  errno = saved;
  return ok ? 0 : -1;
}
