// The I/O layer of a descriptor: its three stream kinds (host files through the
// open-file cache, memory buffers, caller callbacks) behind one table of
// operations, and the reads, writes and seeks the formats make through it.
#pragma once
#include <cstdint>
#include <cstdio>

struct quib;

// The status of a file as the I/O layer reports it.
struct quib_stat {
  uint64_t device;
  uint64_t inode;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
  uint64_t size;
  int64_t mtime;
};

struct quib_io_ops {
  int64_t (*read)(quib* file, void* buffer, uint64_t count);
  int64_t (*write)(quib* file, const void* buffer, uint64_t count);
  int64_t (*tell)(quib* file);
  int (*seek)(quib* file, int64_t offset, int whence);
  int (*close)(quib* file);
  int (*flush)(quib* file);
  int (*stat)(quib* file, quib_stat* st);
  void* (*mmap)(quib* file, void* address, uint64_t length, int protection, int flags, int64_t offset,
                void** map_address, uint64_t* map_size);
};

extern const quib_io_ops quib_memory_io_ops;
extern const quib_io_ops quib_callback_io_ops;
extern const quib_io_ops quib_cache_io_ops;

struct quib_memory_buffer {
  uint64_t size;
  uint8_t* data;  // capacity: size raised to a multiple of 128, zero behind size
};

using quib_user_open_fn = void* (*)(quib* file, void* closure);
using quib_user_pread_fn = int64_t (*)(quib* file, void* stream, void* buffer, uint64_t count, int64_t position);
using quib_user_close_fn = int (*)(quib* file, void* stream);
using quib_user_stat_fn = int (*)(quib* file, void* stream, quib_stat* st);

struct quib_user_io {
  void* stream;
  quib_user_pread_fn pread;
  quib_user_close_fn close;
  quib_user_stat_fn stat;
  int64_t position;
};

// ---- the I/O layer ----
int64_t quib_io_read(void* buffer, uint64_t count, quib* file);
int64_t quib_io_write(const void* buffer, uint64_t count, quib* file);
int quib_io_seek(quib* file, int64_t offset, int whence);
uint64_t quib_io_tell(quib* file);
int quib_io_flush(quib* file);
int quib_io_stat(quib* file, quib_stat* st);
// The status of the host file as its descriptor was opened, which that
// opening took: no call to the host.  False when the file is not read now
// through a descriptor of its own (quib_io_stat asks the host then).
bool quib_io_opened_stat(quib* file, quib_stat* st);
void* quib_io_mmap(quib* file, void* address, uint64_t length, int protection, int flags, int64_t offset,
                   void** map_address, uint64_t* map_size);
int32_t quib_io_mtime(quib* file);
uint64_t quib_io_host_size(quib* file);
uint64_t quib_io_size_limit(quib* file);
// The count bytes at offset in the file (or member) where they can be read in
// place, in the mapping of its host file; null when they cannot (the caller
// reads them instead, which reports what is wrong).  They stay readable while
// the descriptor lives; the position does not move.
const uint8_t* quib_io_view(quib* file, uint64_t offset, uint64_t count);
uint64_t _quib_timestamp_now(uint64_t fallback);

FILE* _quib_host_fopen(const char* name, const char* mode);
int64_t _quib_host_tell(FILE* stream);
int _quib_host_seek(FILE* stream, int64_t offset, int whence);

// The descriptor that holds a file's bytes (through ordinary archive levels)
// and the summed origin of the levels passed.
quib* _quib_outermost(quib* file, uint64_t* origin);
