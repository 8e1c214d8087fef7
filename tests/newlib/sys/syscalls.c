/* newlib's system-call layer for Linux SPARC32 programs (run under qemu-sparc):
   the calls newlib's reentrant wrappers make (by their plain names: newlib for
   sparc-elf maps _read to read and so on), each a Linux system call through
   __ek_syscall (trap.s), with newlib's structures and flag values translated
   to the kernel's where the two differ. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <time.h>

int __ek_syscall(int number, int a, int b, int c, int d, int e);

enum {
  sys_exit = 1,
  sys_read = 3,
  sys_write = 4,
  sys_open = 5,
  sys_close = 6,
  sys_wait4 = 7,
  sys_link = 9,
  sys_unlink = 10,
  sys_brk = 17,
  sys_lseek = 19,
  sys_getpid = 20,
  sys_kill = 37,
  sys_times = 43,
  sys_ioctl = 54,
  sys_fstat64 = 63,
  sys_fcntl = 92,
  sys_gettimeofday = 116,
  sys_mkdir = 136,
  sys_stat64 = 139,
  sys_exit_group = 188,
};

/* The kernel's terminal query, _IOR('T', 8, struct termios) in SPARC's encoding. */
enum { linux_tcgets = 0x40245408 };
/* Clock ticks of times(2). */
enum { linux_user_hz = 100 };

/* A result as the C library wants it: -1 with errno set on failure. */
static int result(int r) {
  if (r < 0 && r > -4096) {
    errno = -r;
    return -1;
  }
  return r;
}
#define call(n, a, b, c) result(__ek_syscall((n), (int)(a), (int)(b), (int)(c), 0, 0))

/* Open flags: newlib's value and the kernel's (access mode bits are the same). */
static const struct {
  int ours, linux_flag;
} open_flags[] = {
    {O_APPEND, 0x8},    {O_CREAT, 0x200},   {O_TRUNC, 0x400},      {O_EXCL, 0x800},        {O_NONBLOCK, 0x4000},
    {O_NOCTTY, 0x8000}, {O_SYNC, 0x802000}, {O_CLOEXEC, 0x400000}, {O_DIRECTORY, 0x10000}, {O_NOFOLLOW, 0x20000},
};
static int to_linux_flags(int flags) {
  int out = flags & O_ACCMODE;
  for (unsigned i = 0; i < sizeof open_flags / sizeof open_flags[0]; i++)
    if (flags & open_flags[i].ours) out |= open_flags[i].linux_flag;
  return out;
}
static int from_linux_flags(int flags) {
  int out = flags & O_ACCMODE;
  for (unsigned i = 0; i < sizeof open_flags / sizeof open_flags[0]; i++)
    if ((flags & open_flags[i].linux_flag) == open_flags[i].linux_flag) out |= open_flags[i].ours;
  return out;
}

/* The kernel's struct stat64 on 32-bit SPARC. */
struct linux_stat64 {
  uint64_t dev, ino;
  uint32_t mode, nlink, uid, gid;
  uint64_t rdev;
  uint8_t pad1[8];
  int64_t size;
  uint32_t blksize;
  uint8_t pad2[8];
  uint32_t blocks;
  uint32_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
  uint32_t unused[2];
};
_Static_assert(sizeof(struct linux_stat64) == 104, "struct stat64 of Linux SPARC32");

static int from_linux_stat(int r, const struct linux_stat64* k, struct stat* st) {
  if (r < 0) return r;
  st->st_dev = (dev_t)k->dev;
  st->st_ino = (ino_t)k->ino;
  st->st_mode = k->mode;
  st->st_nlink = k->nlink;
  st->st_uid = k->uid;
  st->st_gid = k->gid;
  st->st_rdev = (dev_t)k->rdev;
  st->st_size = (off_t)k->size;
  st->st_atim.tv_sec = k->atime;
  st->st_atim.tv_nsec = k->atime_nsec;
  st->st_mtim.tv_sec = k->mtime;
  st->st_mtim.tv_nsec = k->mtime_nsec;
  st->st_ctim.tv_sec = k->ctime;
  st->st_ctim.tv_nsec = k->ctime_nsec;
  st->st_blksize = k->blksize;
  st->st_blocks = k->blocks;
  return 0;
}

void _exit(int status) {
  for (;;) __ek_syscall(sys_exit_group, status, 0, 0, 0, 0);
}
int read(int fd, void* buffer, size_t count) { return call(sys_read, fd, buffer, count); }
int write(int fd, const void* buffer, size_t count) { return call(sys_write, fd, buffer, count); }
int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int mode = flags & O_CREAT ? va_arg(rest, int) : 0;
  va_end(rest);
  return call(sys_open, path, to_linux_flags(flags), mode);
}
int close(int fd) { return call(sys_close, fd, 0, 0); }
off_t lseek(int fd, off_t offset, int whence) { return call(sys_lseek, fd, offset, whence); }
int link(const char* from, const char* to) { return call(sys_link, from, to, 0); }
int unlink(const char* path) { return call(sys_unlink, path, 0, 0); }
int mkdir(const char* path, mode_t mode) { return call(sys_mkdir, path, mode, 0); }
int getpid(void) { return call(sys_getpid, 0, 0, 0); }
int kill(int pid, int signal) { return call(sys_kill, pid, signal, 0); }
int wait(int* status) { return result(__ek_syscall(sys_wait4, -1, (int)status, 0, 0, 0)); }

int fstat(int fd, struct stat* st) {
  struct linux_stat64 k;
  return from_linux_stat(call(sys_fstat64, fd, &k, 0), &k, st);
}
int stat(const char* path, struct stat* st) {
  struct linux_stat64 k;
  return from_linux_stat(call(sys_stat64, path, &k, 0), &k, st);
}

int isatty(int fd) {
  unsigned char termios[36];
  return call(sys_ioctl, fd, linux_tcgets, termios) == 0;
}

/* F_DUPFD, F_GETFD, F_SETFD, F_GETFL and F_SETFL have the kernel's numbers;
   the status flags are translated. */
int fcntl(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  int argument = command == F_GETFD || command == F_GETFL ? 0 : va_arg(rest, int);
  va_end(rest);
  switch (command) {
    case F_DUPFD:
    case F_GETFD:
    case F_SETFD:
      return call(sys_fcntl, fd, command, argument);
    case F_GETFL: {
      int r = call(sys_fcntl, fd, command, 0);
      return r < 0 ? r : from_linux_flags(r);
    }
    case F_SETFL:
      return call(sys_fcntl, fd, command, to_linux_flags(argument));
    default:
      errno = EINVAL;
      return -1;
  }
}

/* The kernel's timeval has a 32-bit tv_sec; newlib's time_t is 64-bit. */
int gettimeofday(struct timeval* tv, void* zone) {
  int32_t k[2];
  (void)zone;
  int r = call(sys_gettimeofday, k, 0, 0);
  if (r < 0 || !tv) return r;
  tv->tv_sec = k[0];
  tv->tv_usec = k[1];
  return 0;
}

/* The kernel counts in USER_HZ ticks, the library in CLOCKS_PER_SEC. */
clock_t times(struct tms* t) {
  uint32_t k[4];
  int r = __ek_syscall(sys_times, (int)k, 0, 0, 0, 0);
  if (r < 0 && r > -4096) return (clock_t)result(r);
  enum { scale = CLOCKS_PER_SEC / linux_user_hz };
  if (t) {
    t->tms_utime = k[0] * scale;
    t->tms_stime = k[1] * scale;
    t->tms_cutime = k[2] * scale;
    t->tms_cstime = k[3] * scale;
  }
  return (clock_t)r * scale;
}

/* The heap grows from the kernel's program break. */
void* sbrk(ptrdiff_t increment) {
  static uintptr_t current;
  if (!current) current = (uintptr_t)__ek_syscall(sys_brk, 0, 0, 0, 0, 0);
  uintptr_t want = current + (uintptr_t)increment;
  if (increment != 0 && (uintptr_t)__ek_syscall(sys_brk, (int)want, 0, 0, 0, 0) != want) {
    errno = ENOMEM;
    return (void*)-1;
  }
  uintptr_t old = current;
  current = want;
  return (void*)old;
}
