// The host layer on POSIX: realpath, stat, clock_gettime, getrandom, dlopen and
// posix_spawn.  Nothing here runs a shell.
#include "support/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

const host_filename_rules host_rules_dos = {"dos", true, true, true, ';', ".exe"};
const host_filename_rules host_rules_posix = {"posix", false, false, false, ':', ""};

const host_filename_rules& host_rules() { return host_rules_posix; }

std::string host_real_path(const char* path) {
  char* r = realpath(path, nullptr);
  if (!r) return std::string();
  std::string s(r);
  free(r);
  return s;
}

std::string host_absolute_path(const char* path) {
  if (!path || !*path) return std::string();
  if (path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  std::string s(buf);
  if (s.empty() || s.back() != '/') s += '/';
  return s + path;
}

static host_file_status status_from(const struct stat& st) {
  host_file_status r{};
  r.exists = true;
  r.is_regular = S_ISREG(st.st_mode);
  r.is_directory = S_ISDIR(st.st_mode);
  r.is_pipe = S_ISFIFO(st.st_mode);
  r.size = static_cast<uint64_t>(st.st_size);
  r.mtime = static_cast<int64_t>(st.st_mtime);
  return r;
}

host_file_status host_stat(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return host_file_status{};
  host_file_status r = status_from(st);
  r.is_executable = r.is_regular && access(path, X_OK) == 0;
  return r;
}

host_file_status host_fstat(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return host_file_status{};
  return status_from(st);
}

namespace {

// The file-system type of /proc, whose links stand for open descriptors.
constexpr int64_t proc_file_system = 0x9fa0;

// Whether the symbolic link at path lies in /proc (it then names an open
// descriptor, not a path to follow and replace).
bool link_is_descriptor(const char* path) {
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  struct statfs fs;
  bool in_proc = fstatfs(fd, &fs) != 0 || static_cast<int64_t>(fs.f_type) == proc_file_system;
  close(fd);
  return in_proc;
}

}  // namespace

bool host_replaceable_path(const char* path, std::string* target) {
  std::string at = path;
  // The host's own bound on the links one name may pass through.
  for (int hops = 0; hops <= 40; hops++) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *target = std::move(at);
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      *target = std::move(at);
      return true;
    }
    if (!S_ISLNK(st.st_mode) || link_is_descriptor(at.c_str())) return false;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = readlink(at.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    if (link[0] == '/') {
      at = std::move(link);
    } else {
      size_t slash = at.rfind('/');
      at = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + link;
    }
  }
  return false;
}

namespace {

// The interrupt cleanup table: each entry a path of the C heap, or null.
constexpr int32_t interrupt_cleanup_entries = 32;
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler reads the table");
std::atomic<char*> interrupt_cleanup_paths[interrupt_cleanup_entries];
constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Only calls that are safe in a signal handler: unlink, sigaction, sigprocmask, raise.
extern "C" void remove_temporaries_and_end(int signal_number) {
  for (std::atomic<char*>& entry : interrupt_cleanup_paths)
    if (char* path = entry.load(std::memory_order_relaxed)) unlink(path);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal_number, &plain, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

int32_t host_interrupt_cleanup_add(const char* path) {
  char* copy = strdup(path);
  if (!copy) return -1;
  for (int32_t i = 0; i < interrupt_cleanup_entries; i++) {
    char* empty = nullptr;
    if (interrupt_cleanup_paths[i].compare_exchange_strong(empty, copy)) return i;
  }
  free(copy);
  return -1;
}

int host_create_exclusive_in_cleanup(const char* path, int32_t* entry, int* error_number) {
  host_interrupt_hold hold;
  *entry = -1;
  int fd = host_create_exclusive(path, error_number);
  if (fd < 0) return fd;
  *entry = host_interrupt_cleanup_add(path);
  // Such a file is opened again by its name to be written: a creation mask
  // without the owner's bits would leave it unwritable.  A failure here is
  // that opening's to say.
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0600) != 0600) fchmod(fd, 0600);
  return fd;
}

namespace {
// The holds alive, and the signal mask from before the outermost.
int32_t interrupt_holds = 0;
sigset_t mask_before_holds;
}  // namespace

host_interrupt_hold::host_interrupt_hold() {
  if (interrupt_holds++ != 0) return;
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : interrupt_signals) sigaddset(&signals, signal_number);
  sigprocmask(SIG_BLOCK, &signals, &mask_before_holds);
}

host_interrupt_hold::~host_interrupt_hold() {
  if (--interrupt_holds == 0) sigprocmask(SIG_SETMASK, &mask_before_holds, nullptr);
}

void host_interrupt_cleanup_drop(int32_t entry) {
  if (entry < 0 || entry >= interrupt_cleanup_entries) return;
  free(interrupt_cleanup_paths[entry].exchange(nullptr));
}

void host_interrupt_cleanup_run() {
  for (std::atomic<char*>& entry : interrupt_cleanup_paths)
    if (char* path = entry.exchange(nullptr)) {
      unlink(path);
      free(path);
    }
}

void host_interrupt_cleanup_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : interrupt_signals) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_temporaries_and_end;
    // No second signal breaks into the removal.
    sigfillset(&handler.sa_mask);
    sigaction(signal_number, &handler, nullptr);
  }
}

namespace {
// Nothing to do: the write that raised it fails with EPIPE.
extern "C" void let_the_write_fail(int) {}
}  // namespace

void host_broken_pipes_fail_writes() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction handler {};
  handler.sa_handler = let_the_write_fail;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &handler, nullptr);
}

void host_standard_descriptors_fill() {
  // In order: with the descriptors below it open, the opening takes the one
  // checked, the lowest free.  Where /dev/null cannot be opened, nothing can
  // stand in for it and the rest stay as they were.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened;
    do opened = open("/dev/null", O_RDONLY);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return;
  }
}

std::string host_temp_dir() {
  const char* t = getenv("TMPDIR");
  if (t && *t) {
    struct stat st;
    if (stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return t;
  }
  return "/tmp";
}

int64_t host_cpu_time_usec() {
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The host's page size less one.
static uint64_t page_mask() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) - 1 : 4095;
}

void* host_map_huge_memory(size_t bytes) {
  if (bytes == 0 || bytes % HOST_HUGE_PAGE != 0) return nullptr;
  // Map one huge page more and trim both ends to the alignment.
  size_t mapped = bytes + HOST_HUGE_PAGE;
  void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (start + HOST_HUGE_PAGE - 1) & ~uintptr_t{HOST_HUGE_PAGE - 1};
  if (aligned > start) munmap(m, aligned - start);
  size_t tail = start + mapped - (aligned + bytes);
  if (tail) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the memory is still good
#endif
  return p;
}

// The heap's end as last marked for huge pages; 0 while the heap is not set up.
static uintptr_t heap_marked_end = 0;

host_heap_plan host_plan_heap(size_t wanted, uint64_t room) {
  if (room == UINT64_MAX) return {wanted, wanted / 4};
  // Below this the reservation would gain little and the C library's small
  // steps use the room best.
  constexpr uint64_t least_room = uint64_t{64} << 20;
  if (room < least_room) return {0, 0};
  size_t reserve = static_cast<size_t>(std::min<uint64_t>(wanted, room / 4));
  return {reserve, reserve / 4};
}

uint64_t host_memory_room() {
  struct rlimit space, data;
  bool space_limited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  if (!space_limited && !data_limited) return UINT64_MAX;
  // Pages of address space and of data (with the stack) in use.
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, library = 0, data_pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  int got = fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &library, &data_pages);
  fclose(statm);
  if (got != 6) return 0;
  const uint64_t page = page_mask() + 1;
  auto left = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  uint64_t room = UINT64_MAX;
  if (space_limited) room = std::min(room, left(space.rlim_cur, size * page));
  if (data_limited) room = std::min(room, left(data.rlim_cur, data_pages * page));
  return room;
}

void host_prefer_huge_heap(size_t wanted) {
  if constexpr (host_allocations_checked) return;
#if defined(M_TOP_PAD) && defined(MADV_HUGEPAGE)
  static bool tried = false;
  if (tried || wanted == 0) return;
  tried = true;
  const host_heap_plan plan = host_plan_heap(wanted, host_memory_room());
  if (plan.reserve == 0) return;
  // Fixed thresholds: no block below 32 MiB is mapped on its own, and no free
  // gives the top back (growing again would make heap without the advice).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(plan.reserve, INT_MAX / 2)));
  // One block grows the heap by the reservation (volatile: the pair must stay).
  void* volatile block = malloc(size_t{1} << 20);
  free(block);
  struct mallinfo2 info = mallinfo2();
  auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  if (info.arena < plan.reserve || end == static_cast<uintptr_t>(-1) || end < info.arena) {
    mallopt(M_TOP_PAD, 128 << 10);  // the C library's own step
    return;
  }
  mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(plan.step, INT_MAX / 2)));
  heap_marked_end = end - info.arena;
  host_mark_heap_growth();
#else
  (void)wanted;
#endif
}

void host_mark_heap_growth() {
#if defined(M_TOP_PAD) && defined(MADV_HUGEPAGE)
  if (heap_marked_end == 0) return;
  auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  if (end == static_cast<uintptr_t>(-1) || end <= heap_marked_end) return;
  // Whole huge pages only: the first may hold memory the heap does not own.
  uintptr_t start = (heap_marked_end + HOST_HUGE_PAGE - 1) & ~uintptr_t{HOST_HUGE_PAGE - 1};
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  heap_marked_end = end;
#endif
}

const void* host_map_file(int fd, uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  void* m = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_PRIVATE, fd, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void host_unmap_file(const void* address, uint64_t bytes) {
  if (address) munmap(const_cast<void*>(address), static_cast<size_t>(bytes));
}

void host_release_file_pages(const void* address, uint64_t bytes) {
  // Whole pages inside the range only.
  const uintptr_t mask = static_cast<uintptr_t>(page_mask());
  auto start = (reinterpret_cast<uintptr_t>(address) + mask) & ~mask;
  auto end = (reinterpret_cast<uintptr_t>(address) + bytes) & ~mask;
  if (address && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

uint64_t host_mapped_bytes(uint64_t bytes) {
  const uint64_t mask = page_mask();
  return (bytes + mask) & ~mask;
}

bool host_random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void* host_dlopen(const char* path, std::string* error) {
  void* h = dlopen(path, RTLD_NOW);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "unknown error";
  }
  return h;
}

std::string host_dlopen_path(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
  return map->l_name;
}

void* host_dlsym(void* handle, const char* name, std::string* error) {
  dlerror();  // forgets an earlier failure: the text below is this lookup's
  void* p = dlsym(handle, name);
  if (!p && error) {
    const char* e = dlerror();
    *error = e ? e : "unknown error";
  }
  return p;
}

void host_dlclose(void* handle) {
  if (handle) dlclose(handle);
}

int64_t host_spawn(const host_spawn_request& req, int* error_number) {
  return host_spawn_env(req, nullptr, error_number);
}

int64_t host_wait(int64_t pid, int* status, int* error_number) {
  return host_wait_usage(pid, status, nullptr, error_number);
}

bool host_pipe(int fds[2], int* error_number) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error_number) *error_number = errno;
    return false;
  }
  return true;
}

// ---- Files and processes for temporary files and process execution --------
int host_open_read(const char* path, int* error_number) {
  int fd = open(path, O_RDONLY);
  if (fd < 0 && error_number) *error_number = errno;
  return fd;
}

int host_open_write(const char* path, bool append, int* error_number) {
  int fd = open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0 && error_number) *error_number = errno;
  return fd;
}

int host_open_pipe_write(const char* path, int* error_number) {
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error_number = errno;
    return -1;
  }
  // Only the open was not to wait: a full pipe makes a write wait, not fail.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error_number = errno;
    close(fd);
    return -1;
  }
  return fd;
}

int host_create_exclusive(const char* path, int* error_number) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && error_number) *error_number = errno;
  return fd;
}

int host_close(int fd) { return close(fd); }

bool host_seekable(int fd) { return lseek(fd, 0, SEEK_CUR) != -1; }

int host_dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

static void info_from(const struct stat& st, host_file_info* info);

int host_open_stream_mode(const char* path, const char* mode, host_file_status* status, host_file_info* info) {
  bool plus = strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // POSIX opens a directory for reading; a stream of one reads nothing but
  // errors, so it is refused here as the other modes refuse it.
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (status) *status = host_file_status{};
    return fd;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  if (status) *status = status_from(st);
  if (info) info_from(st, info);
  return fd;
}

int64_t host_pread_some(int fd, void* buffer, uint64_t count, uint64_t offset) {
  size_t piece = count > SSIZE_MAX ? SSIZE_MAX : static_cast<size_t>(count);
  ssize_t n;
  do {
    n = pread(fd, buffer, piece, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t host_pread(int fd, void* buffer, uint64_t count, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  uint64_t got = 0;
  while (got < count) {
    int64_t n = host_pread_some(fd, out + got, count - got, offset + got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

bool host_pwrite(int fd, const void* buffer, uint64_t count, uint64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  uint64_t put = 0;
  while (put < count) {
    size_t piece = count - put > SSIZE_MAX ? SSIZE_MAX : static_cast<size_t>(count - put);
    ssize_t n = pwrite(fd, in + put, piece, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    put += static_cast<uint64_t>(n);
  }
  return true;
}

bool host_set_no_inherit(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

FILE* host_open_memory_stream(char** text, size_t* size) { return open_memstream(text, size); }

FILE* host_fdopen(int fd, const char* mode) {
  if (!host_set_no_inherit(fd)) return nullptr;
  return fdopen(fd, mode);
}

namespace {

// A write stream's descriptor and the reason its first failed write gave.
struct write_stream_cookie {
  int fd;
  int error;
};

ssize_t write_stream_write(void* cookie, const char* buffer, size_t size) {
  auto* c = static_cast<write_stream_cookie*>(cookie);
  size_t put = 0;
  while (put < size) {
    ssize_t n = write(c->fd, buffer + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      if (c->error == 0) c->error = errno;
      return -1;
    }
    put += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

int write_stream_close(void* cookie) {
  auto* c = static_cast<write_stream_cookie*>(cookie);
  int error = c->error;
  if (close(c->fd) != 0 && error == 0) error = errno;
  delete c;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

FILE* host_open_write_stream(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return host_write_stream_over(fd);
}

FILE* host_write_stream_over(int fd) {
  auto* c = new write_stream_cookie{fd, 0};
  cookie_io_functions_t functions{};
  functions.write = write_stream_write;
  functions.close = write_stream_close;
  FILE* f = fopencookie(c, "w", functions);
  if (!f) {
    int error = errno;
    close(fd);
    delete c;
    errno = error;
  }
  return f;
}

bool host_remove_file(const char* path) { return unlink(path) == 0; }

host_time_of_day host_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return host_time_of_day{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

int64_t host_process_id() { return static_cast<int64_t>(getpid()); }

int64_t host_spawn_env(const host_spawn_request& req, char* const* envp, int* error_number) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {req.stdin_fd, req.stdout_fd, req.stderr_fd};
  for (int i = 0; i < 3; ++i)
    if (sources[i] >= 0 && sources[i] != targets[i]) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  for (int fd : req.close_in_child)
    if (fd > 2) posix_spawn_file_actions_addclose(&actions, fd);

  std::vector<char*> argv;
  argv.reserve(req.argv.size() + 1);
  for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  char* const* env = envp ? envp : environ;
  pid_t pid = 0;
  int rc = req.search_path ? posix_spawnp(&pid, req.program, &actions, nullptr, argv.data(), env)
                           : posix_spawn(&pid, req.program, &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error_number) *error_number = rc;
    return -1;
  }
  return pid;
}

int64_t host_wait_usage(int64_t pid, int* status, host_child_usage* usage, int* error_number) {
  for (;;) {
    struct rusage ru;
    pid_t r = wait4(static_cast<pid_t>(pid), status, 0, &ru);
    if (r >= 0) {
      if (usage)
        *usage = host_child_usage{static_cast<int64_t>(ru.ru_utime.tv_sec), static_cast<int64_t>(ru.ru_utime.tv_usec),
                                  static_cast<int64_t>(ru.ru_stime.tv_sec), static_cast<int64_t>(ru.ru_stime.tv_usec)};
      return r;
    }
    if (errno == EINTR) continue;
    if (error_number) *error_number = errno;
    return -1;
  }
}

// ---- end of files and processes ----------------------------------------------

// ---- File names and paths (begin) ----
bool host_can_execute(const char* path) { return path && access(path, X_OK) == 0; }

std::string host_path_of_descriptor(int fd) {
  if (fd < 0) return std::string();
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= (size_t{1} << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
  // Pipes and sockets have pseudo names, a removed or renamed file a stale
  // one: only a name that leads to this very file is an answer.
  struct stat by_fd, by_name;
  if (buf.empty() || buf[0] != '/' || fstat(fd, &by_fd) != 0 || stat(buf.c_str(), &by_name) != 0 ||
      by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
    return std::string();
  return buf;
}

std::string host_current_directory() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

int host_remove_file(const char* path, int* error_number) {
  if (unlink(path) == 0) return 0;
  if (error_number) *error_number = errno;
  return -1;
}
// ---- File names and paths (end) ----

static void info_from(const struct stat& st, host_file_info* info) {
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->mode = static_cast<uint32_t>(st.st_mode);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = static_cast<int64_t>(st.st_mtime);
}

bool host_fstat_info(int fd, host_file_info* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  info_from(st, info);
  return true;
}

bool host_mode_is_regular(uint32_t mode) { return S_ISREG(static_cast<mode_t>(mode)); }

bool host_stat_info(const char* path, host_file_info* info) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  info_from(st, info);
  return true;
}

const char* host_fd_stdio_mode(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return nullptr;
  switch (fl & O_ACCMODE) {
    case O_RDONLY:
      return "rb";
    case O_WRONLY:
      return "wb";
    default:
      return "r+b";
  }
}

int host_stream_fd(FILE* stream) { return fileno(stream); }
int64_t host_stream_tell(FILE* stream) { return static_cast<int64_t>(ftello(stream)); }
int host_stream_seek(FILE* stream, int64_t offset, int whence) {
  return fseeko(stream, static_cast<off_t>(offset), whence);
}

uint32_t host_creation_mask() {
  mode_t m = umask(0);
  umask(m);
  return static_cast<uint32_t>(m);
}

bool host_chmod(const char* path, uint32_t mode) { return chmod(path, static_cast<mode_t>(mode)) == 0; }

bool host_rename(const char* from, const char* to, bool* exchanged) {
  // A regular file under the new name is swapped out (and then removed by the
  // caller): a plain rename over it makes the file system write the renamed
  // file's data out at once (ext4 does, to make replace-by-rename safe
  // without a sync).
  *exchanged = false;
  struct stat st;
  if (lstat(to, &st) == 0 && S_ISREG(st.st_mode) && renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    *exchanged = true;
    return true;
  }
  return rename(from, to) == 0;
}

std::vector<std::string> host_glob(const char* pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (glob(pattern, 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; i++) paths.emplace_back(found.gl_pathv[i]);
  globfree(&found);
  return paths;
}
