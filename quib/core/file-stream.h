// The host stream of a file the library opens by name: a descriptor with a
// position of its own, read through a window and written through a buffer
// of contiguous bytes.  The link reads each input in many small pieces at
// scattered offsets and writes the output section by section; a C stream
// makes every seek a system call, refills 4 KiB for every small read after
// one, and reads back the block under every seek on an output.  Here a seek
// costs nothing, a small object is read with one call, and the output is
// written in runs.
#pragma once
#include <cstdint>

struct host_file_info;
struct host_file_status;

struct quib_file_stream;

// Opens path with a C stream mode; null with errno set.
quib_file_stream* quib_file_stream_open(const char* path, const char* mode);
// The bytes read (fewer at the end of the file), or -1 with errno set.
int64_t quib_file_stream_read(quib_file_stream* s, void* buffer, uint64_t count);
// count, or -1 with errno set.
int64_t quib_file_stream_write(quib_file_stream* s, const void* buffer, uint64_t count);
// whence 0 sets the position, 1 moves it; 0, or -1 with errno EINVAL.
int quib_file_stream_seek(quib_file_stream* s, int64_t offset, int whence);
int64_t quib_file_stream_tell(const quib_file_stream* s);
// Writes what is buffered; 0, or -1 with errno set.
int quib_file_stream_flush(quib_file_stream* s);
int quib_file_stream_fd(const quib_file_stream* s);
// The file's status as the stream was opened (host_fstat's answer then).
const host_file_status& quib_file_stream_status(const quib_file_stream* s);
// The same answer in full (device, inode, mode, owner...); valid when that
// status says the file exists.
const host_file_info& quib_file_stream_info(const quib_file_stream* s);
// Flushes, closes the descriptor and frees the stream; 0, or -1 with errno
// set when the flush or the close failed (the stream is freed either way).
int quib_file_stream_close(quib_file_stream* s);
