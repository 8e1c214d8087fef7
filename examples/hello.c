/* The example program: prints a line through the write system call. */
static long sys_write(int fd, const void* buf, unsigned long len) {
  register long g1 __asm__("g1") = 4; /* write */
  register long o0 __asm__("o0") = fd;
  register long o1 __asm__("o1") = (long)buf;
  register long o2 __asm__("o2") = (long)len;
  __asm__ volatile("ta 0x10" : "+r"(o0) : "r"(g1), "r"(o1), "r"(o2) : "memory", "cc");
  return o0;
}

static const char message[] = "Hello from SPARC, linked by ek\n";

int main(void) { return sys_write(1, message, sizeof message - 1) == (long)(sizeof message - 1) ? 0 : 1; }
