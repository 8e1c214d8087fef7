// The host layer: everything that depends on the operating system.  The rest
// of the system calls these instead of the platform, and file-name rules come
// from one table of host conventions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// File-name conventions of a host.  Two tables exist: the DOS-like one and the
// POSIX one; the Linux build uses the POSIX table wherever a rule depends on the host.
struct host_filename_rules {
  const char* name;
  bool backslash_is_separator;  // '\\' separates directories as '/' does
  bool fold_case;               // names compare with ASCII case folded
  bool drive_prefixes;          // a letter and ':' may start a path
  char path_list_separator;     // between entries of PATH, -Y, LD_RUN_PATH
  const char* exe_suffix;       // appended to executable names, or ""
};

extern const host_filename_rules host_rules_dos;
extern const host_filename_rules host_rules_posix;
// The table in force on this host.
const host_filename_rules& host_rules();

inline bool host_is_dir_separator(const host_filename_rules& r, char c) {
  return c == '/' || (r.backslash_is_separator && c == '\\');
}

// Canonical absolute path with links resolved (realpath), or "" when the path
// does not exist.
std::string host_real_path(const char* path);
// Absolute form of a path without resolving links; "" for an empty path.
std::string host_absolute_path(const char* path);

struct host_file_info;

struct host_file_status {
  bool exists;
  bool is_regular;
  bool is_directory;
  bool is_executable;  // regular and executable by this process
  bool is_pipe;        // a pipe or FIFO: read and written in order only
  uint64_t size;
  int64_t mtime;
};
host_file_status host_stat(const char* path);
host_file_status host_fstat(int fd);

// Where an output named path is to go when it replaces what is there: the
// path with its symbolic links followed to the regular file they lead to (or
// to the name a new file would get, when nothing is there yet), in *target.
// False when the output is to be written straight through instead: the path
// leads to something other than a regular file (a device, a pipe, a
// directory), to one of the host's links to an open descriptor (as
// /dev/stdout does), or through links that cannot be followed.
bool host_replaceable_path(const char* path, std::string* target);

// Files an interrupted run removes.  On an interrupt, terminate or hangup
// signal every path in the table is removed and the process then ends by that
// signal, as it would have without the handler.  The table has a fixed number
// of entries and the handler only reads it, so it may run at any moment.
// Adds a path (copied): its entry, or -1 when the table is full.
int32_t host_interrupt_cleanup_add(const char* path);
// As host_create_exclusive, the new file entering the table at once (its
// entry in *entry, -1 when the table is full): no signal comes between the
// two.  Its owner may read and write it whatever the creation mask.  The
// descriptor, or -1 with *error_number set.
int host_create_exclusive_in_cleanup(const char* path, int32_t* entry, int* error_number);
// Takes an entry out of the table; -1 is ignored.
void host_interrupt_cleanup_drop(int32_t entry);
// Removes every path in the table now and empties it: for a process that
// ends while files it was writing are still there (the output of a link that
// ran out of memory as it closed the file).
void host_interrupt_cleanup_run();
// Installs the handler for the three signals, once; a signal the process was
// started with ignored stays ignored.
void host_interrupt_cleanup_install();
// Makes a write to a pipe no one reads fail (EPIPE) instead of ending the
// process, so that a link whose messages or map go to a closed pipe ends as
// a failed link would, its files removed; once.  The signal is caught, not
// ignored, so the programs the process starts get its default action back;
// one the process was started with ignored stays ignored.
void host_broken_pipes_fail_writes();
// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was
// started with closed, so that no file it opens later takes one of them and
// gets what is printed to standard output or error.  Read-only: a write to
// standard output or error there still fails (EBADF), as it did while closed.
// The programs the process starts inherit them.
void host_standard_descriptors_fill();
// Holds the three signals back while it lives, so that files replaced in
// turn are all put in place or none is; one that comes meanwhile is delivered
// as the outermost hold ends.
class host_interrupt_hold {
 public:
  host_interrupt_hold();
  ~host_interrupt_hold();
  host_interrupt_hold(const host_interrupt_hold&) = delete;
  host_interrupt_hold& operator=(const host_interrupt_hold&) = delete;
};

// The temporary directory: TMPDIR when it names a directory, else /tmp.
std::string host_temp_dir();

// Processor time used by this process, in microseconds.
int64_t host_cpu_time_usec();

// Fills buf with random bytes; false when the host cannot.
bool host_random_bytes(void* buf, size_t len);

// 1 in a build whose allocations a sanitizer checks and whose leaks it
// reports at exit: there each record comes from malloc (no slab or free list
// hides its lifetime), and what the process allocated is freed before it ends.
#if defined(__SANITIZE_ADDRESS__)
#define HOST_ALLOCATIONS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(leak_sanitizer)
#define HOST_ALLOCATIONS_CHECKED 1
#endif
#endif
#ifndef HOST_ALLOCATIONS_CHECKED
#define HOST_ALLOCATIONS_CHECKED 0
#endif
constexpr bool host_allocations_checked = HOST_ALLOCATIONS_CHECKED;

// Anonymous zero-filled memory of `bytes` (a multiple of HOST_HUGE_PAGE), aligned
// to HOST_HUGE_PAGE and marked for huge pages where the host has them, so that
// filling it faults once per huge page; kept until the process ends.  Null when
// the host has no memory to map.
constexpr size_t HOST_HUGE_PAGE = size_t{2} << 20;
void* host_map_huge_memory(size_t bytes);

// Sets the C heap up for one large link: blocks below 32 MiB come from the
// heap rather than mappings of their own, no free gives the heap's top back, the
// heap first reserves `reserve` bytes and later grows in steps of a quarter of
// that, and what it has reserved is marked for huge pages, so that filling it
// faults once per huge page instead of once per page.  Under a limit on the
// process's memory the reservation is cut to what host_plan_heap leaves room
// for; where the host cannot reserve that much, the heap is left as it was.
// Does nothing in builds whose allocations a sanitizer checks.
void host_prefer_huge_heap(size_t reserve);

// What host_prefer_huge_heap takes: the bytes the heap reserves at once and
// the step it grows by after that; both 0 to leave the heap as it was.
struct host_heap_plan {
  size_t reserve;
  size_t step;
};
// The plan for a wanted reservation with `room` bytes left below the
// process's memory limits (UINT64_MAX: no limit).  Under a limit the
// reservation takes a quarter of the room at most and its steps a sixteenth,
// and a small room is left to the C library's own steps, so that a link that
// fits under one limit fits under every larger one.
host_heap_plan host_plan_heap(size_t wanted, uint64_t room);
// The bytes of address space and of data this process may still take under
// its limits (RLIMIT_AS, RLIMIT_DATA), the smaller of the two; UINT64_MAX
// when neither is set, 0 when what it uses cannot be read.
uint64_t host_memory_room();
// Marks what the heap has grown by since the last call, after
// host_prefer_huge_heap; cheap enough to call between the passes of a link.
void host_mark_heap_growth();

// The first `bytes` bytes of an open file, mapped read-only and private, its
// pages filled from the host's file cache at once; null when the host cannot
// map it.  The mapping outlives the descriptor; host_unmap_file ends it.
const void* host_map_file(int fd, uint64_t bytes);
void host_unmap_file(const void* address, uint64_t bytes);
// Gives the pages of [address, address + bytes) in such a mapping back to the
// host; the mapping stays, and a later read faults them in again from the file.
void host_release_file_pages(const void* address, uint64_t bytes);
// The bytes of address space a mapping of `bytes` bytes takes: whole pages.
uint64_t host_mapped_bytes(uint64_t bytes);

// Dynamic loading.  On failure the loader's own text goes to *error when given.
void* host_dlopen(const char* path, std::string* error);
// The path of the file a loaded library was read from (the one a search by
// its name found), or "" when the host cannot tell.
std::string host_dlopen_path(void* handle);
void* host_dlsym(void* handle, const char* name, std::string* error = nullptr);
void host_dlclose(void* handle);
// A library's function of the given type, or null when it has none by that name.
template <class F>
F host_dlsym_function(void* handle, const char* name, std::string* error = nullptr) {
  void* p = host_dlsym(handle, name, error);
  F f = nullptr;
  static_assert(sizeof f == sizeof p);
  if (p) memcpy(&f, &p, sizeof f);
  return f;
}

// Process spawning without a shell.  Each redirection is a host descriptor or
// -1 to inherit; the child's descriptors are set up before it starts.
struct host_spawn_request {
  const char* program;            // path, or a name searched along PATH when search_path
  std::vector<std::string> argv;  // argv[0] included
  bool search_path = true;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<int> close_in_child;  // descriptors the child must not keep
};
// Returns the child's process id, or -1 with *error_number set.
int64_t host_spawn(const host_spawn_request& req, int* error_number);
// Waits for a child; the exit status in *status as waitpid reports it. -1 on failure.
int64_t host_wait(int64_t pid, int* status, int* error_number);
// Makes a pipe; fds[0] reads, fds[1] writes; both close on exec.
bool host_pipe(int fds[2], int* error_number);

// ---- File names and paths (begin) ----
// The host's execution test: true when this process may execute the path.
bool host_can_execute(const char* path);
// The name the host has for an open descriptor, or "" when it has none that
// still names the same file.
std::string host_path_of_descriptor(int fd);
// The working directory, of any length, or "" when the host cannot tell.
std::string host_current_directory();
// Removes a directory entry: 0, or -1 with *error_number set.
int host_remove_file(const char* path, int* error_number);
// ---- File names and paths (end) ----
// ---- Files and processes for temporary files and process execution --------
// Low-level descriptors, exclusive creation, the clock and process id that seed
// unique names, spawning with an explicit environment and waiting with usage.
#include <cstdio>

// Opens for reading; the descriptor, or -1 with *error_number set.
int host_open_read(const char* path, int* error_number);
// Opens for writing with permission bits 0600 when created: truncated, or
// appended to with append.  The descriptor, or -1 with *error_number set.
int host_open_write(const char* path, bool append, int* error_number);
// Opens a pipe or FIFO for writing without waiting for a reader: where no
// process has it open for reading, -1 with *error_number ENXIO.  Writes to
// the descriptor then wait as usual.  The descriptor, or -1 with
// *error_number set.
int host_open_pipe_write(const char* path, int* error_number);
// Creates a new file for reading and writing, failing when the name exists;
// permission bits 0600.  The descriptor, or -1 with *error_number set.
int host_create_exclusive(const char* path, int* error_number);
// Closes a descriptor; 0, or -1 with errno set.
int host_close(int fd);
// Whether the descriptor's file can be read and written at any offset (a
// terminal or a pipe cannot).
bool host_seekable(int fd);
// A second descriptor for the same open file, not inherited by children; -1
// with errno set.
int host_dup(int fd);
// Opens with the access of a C stream mode ("rb", "r+b", "w+b", ...): a "w"
// mode creates or truncates, an "a" mode appends; the descriptor is not
// inherited by children.  A directory is refused (EISDIR) in every mode.  The
// descriptor, or -1 with errno set; *status (when given) is the opened file's,
// as host_fstat gives it, taken by the same call that looked for a directory,
// and so is *info (when given), as host_fstat_info gives it, valid when the
// status says the file exists.
int host_open_stream_mode(const char* path, const char* mode, host_file_status* status = nullptr,
                          host_file_info* info = nullptr);
// Reads up to count bytes at offset, retrying interrupted and partial reads;
// fewer only at the end of the file.  The bytes read, or -1 with errno set.
int64_t host_pread(int fd, void* buffer, uint64_t count, uint64_t offset);
// Writes count bytes at offset, retrying partial writes; false with errno
// set (ENOSPC when the host wrote nothing without saying why).
bool host_pwrite(int fd, const void* buffer, uint64_t count, uint64_t offset);
// One read of up to count bytes at offset (retried only when interrupted):
// the bytes read, 0 at the end of the file, or -1 with errno set.
int64_t host_pread_some(int fd, void* buffer, uint64_t count, uint64_t offset);
// Keeps a descriptor from being inherited by children.
bool host_set_no_inherit(int fd);
// A stream that writes to memory: when it is closed, *text is the bytes
// written with a NUL after them (the caller frees it) and *size their count.
// Null when the host cannot make one.
FILE* host_open_memory_stream(char** text, size_t* size);
// A stream over a descriptor, after switching off its inheritance; null on failure.
FILE* host_fdopen(int fd, const char* mode);
// A stream that writes the file at path, created or truncated as fopen's "w"
// does, and whose close fails when any write to it failed, errno then that
// write's: a failed flush before the last shows otherwise only in the error
// flag, without its reason.  Null with errno set.
FILE* host_open_write_stream(const char* path);
// The same stream over an open descriptor, which it then owns (closed also
// when no stream can be made).  Null with errno set.
FILE* host_write_stream_over(int fd);
// Removes a file; false when it could not be removed.
bool host_remove_file(const char* path);

struct host_time_of_day {
  int64_t seconds;
  int64_t microseconds;
};
host_time_of_day host_now();
int64_t host_process_id();

// As host_spawn, with the child's environment taken from envp (null-ended
// "name=value" strings) instead of this process's when envp is not null.
int64_t host_spawn_env(const host_spawn_request& req, char* const* envp, int* error_number);

struct host_child_usage {
  int64_t user_seconds;
  int64_t user_microseconds;
  int64_t system_seconds;
  int64_t system_microseconds;
};
// As host_wait, also giving the child's processor times when usage is not null.
int64_t host_wait_usage(int64_t pid, int* status, host_child_usage* usage, int* error_number);
// ---- end of files and processes ----------------------------------------------

// Host streams for the object library's file layer.  Positions are 64-bit; the
// stdio open mode of a descriptor follows its own access mode.
struct host_file_info {
  uint64_t device;
  uint64_t inode;
  uint32_t mode;  // type and permission bits as the host reports them
  uint32_t owner;
  uint32_t group;
  uint64_t size;
  int64_t mtime;
};
// False with errno set when the descriptor or path cannot be examined.
bool host_fstat_info(int fd, host_file_info* info);
// Whether the type bits of such a mode are those of a regular file.
bool host_mode_is_regular(uint32_t mode);
bool host_stat_info(const char* path, host_file_info* info);
// "rb", "wb" or "r+b" for the descriptor's access mode; null when it is not open.
const char* host_fd_stdio_mode(int fd);
int host_stream_fd(FILE* stream);
int64_t host_stream_tell(FILE* stream);
int host_stream_seek(FILE* stream, int64_t offset, int whence);
// The process's file-creation mask, read without changing it for good.
uint32_t host_creation_mask();
bool host_chmod(const char* path, uint32_t mode);
// Moves a directory entry over another (atomically on one file system); false with errno set.
// A regular file under the new name is exchanged with the moved one instead:
// *exchanged is then set, and from names the earlier file, for the caller to remove.
bool host_rename(const char* from, const char* to, bool* exchanged);
// The existing paths a shell-style pattern (*, ?, [...]) matches, sorted; the
// pattern is matched by the C library, never handed to a shell.  Empty when
// nothing matches.
std::vector<std::string> host_glob(const char* pattern);
