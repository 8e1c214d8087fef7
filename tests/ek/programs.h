// The test runtime and harness for whole SPARC programs linked by ek: a
// freestanding start-up (_start, write and exit through `ta 0x10`, the
// constructor and destructor tables, the thread pointer set from PT_TLS) and
// a fixture that compiles C, C++ and assembly at test time, links with
// build/bin/ek and runs the result under qemu-sparc.  Programs on the
// examples' start-up (ScratchDir::start_code) bring only the write call.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "scratch_fixture.h"
#include "testutil.h"

namespace progtest {

// Declarations every program includes.
inline const char* const runtime_h = R"(#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void rt_write(const char* s, unsigned n);
void rt_puts(const char* s);
void rt_putu(unsigned v);
void rt_putx(unsigned v);
void rt_exit(int status);
#ifdef __cplusplus
}
#endif
)";

// _start passes the initial stack (argc, argv, envp, auxv) to rt_start and
// exits with what it returns; rt_syscall3 is the system-call gate.
inline const char* const runtime_start_s = R"(
        .section ".text"
        .global _start
        .type   _start, #function
_start:
        mov     %g0, %fp
        add     %sp, 64, %o0
        sub     %sp, 96, %sp
        call    rt_start
         nop
        mov     1, %g1
        ta      0x10
        .size   _start, .-_start

        .global rt_syscall3
        .type   rt_syscall3, #function
rt_syscall3:
        mov     %o0, %g1
        mov     %o1, %o0
        mov     %o2, %o1
        mov     %o3, %o2
        ta      0x10
        retl
         nop
        .size   rt_syscall3, .-rt_syscall3

        .section .note.GNU-stack,"",@progbits
)";

// The C half of the runtime.  The TLS block follows the SPARC layout: the
// thread pointer (%g7) points at the thread control block, and the block of
// the executable ends there, its size rounded up to the segment's alignment.
inline const char* const runtime_c = R"(
#include "rt.h"
typedef unsigned int u32;
typedef void (*rt_fn)(void);
int rt_syscall3(int number, int a, int b, int c);
int main(void);

void rt_write(const char* s, unsigned n) { rt_syscall3(4, 1, (int)s, (int)n); }
void rt_exit(int status) { for (;;) rt_syscall3(1, status, 0, 0); }
void rt_puts(const char* s) {
  unsigned n = 0;
  while (s[n]) n++;
  rt_write(s, n);
}
void rt_putu(unsigned v) {
  char buf[12];
  int i = 12;
  do buf[--i] = (char)('0' + v % 10); while ((v /= 10) != 0);
  rt_write(buf + i, 12 - i);
}
void rt_putx(unsigned v) {
  char buf[8];
  for (int i = 7; i >= 0; i--, v >>= 4) buf[i] = "0123456789abcdef"[v & 15];
  rt_write(buf, 8);
}

/* The compiler may call these for copies and clears; volatile keeps it from
   turning their own loops back into calls. */
void* memcpy(void* to, const void* from, unsigned n) {
  volatile char* t = to;
  const char* f = from;
  while (n--) *t++ = *f++;
  return to;
}
void* memset(void* to, int c, unsigned n) {
  volatile char* t = to;
  while (n--) *t++ = (char)c;
  return to;
}
void __cxa_pure_virtual(void) {
  rt_puts("pure virtual call\n");
  rt_exit(127);
}

extern rt_fn __preinit_array_start[] __attribute__((weak, visibility("hidden")));
extern rt_fn __preinit_array_end[] __attribute__((weak, visibility("hidden")));
extern rt_fn __init_array_start[] __attribute__((weak, visibility("hidden")));
extern rt_fn __init_array_end[] __attribute__((weak, visibility("hidden")));
extern rt_fn __fini_array_start[] __attribute__((weak, visibility("hidden")));
extern rt_fn __fini_array_end[] __attribute__((weak, visibility("hidden")));

struct phdr { u32 type, offset, vaddr, paddr, filesz, memsz, flags, align; };
enum { at_null = 0, at_phdr = 3, at_phnum = 5, pt_tls = 7, tcb_size = 64, tls_room = 8192 };
static unsigned char rt_tls_area[tls_room] __attribute__((aligned(64)));

static void rt_setup_tls(const struct phdr* tls) {
  u32 align = tls->align ? tls->align : 1;
  u32 size = (tls->memsz + align - 1) & ~(align - 1);
  if (align > 64 || size > tls_room - tcb_size) {
    rt_puts("rt: TLS segment too large\n");
    rt_exit(126);
  }
  unsigned char* tp = rt_tls_area + tls_room - tcb_size;
  unsigned char* block = tp - size;
  memcpy(block, (const void*)tls->vaddr, tls->filesz);
  memset(block + tls->filesz, 0, size - tls->filesz);
  *(unsigned char**)tp = tp;
  __asm__ volatile("mov %0, %%g7" : : "r"(tp));
}

int rt_start(u32* stack) {
  u32 argc = stack[0];
  u32* p = stack + 1 + argc + 1;
  while (*p) p++;
  const struct phdr* phdrs = 0;
  u32 count = 0;
  for (p++; p[0] != at_null; p += 2) {
    if (p[0] == at_phdr) phdrs = (const struct phdr*)p[1];
    if (p[0] == at_phnum) count = p[1];
  }
  for (u32 i = 0; phdrs && i < count; i++)
    if (phdrs[i].type == pt_tls) rt_setup_tls(&phdrs[i]);
  for (rt_fn* f = __preinit_array_start; f < __preinit_array_end; f++) (*f)();
  for (rt_fn* f = __init_array_start; f < __init_array_end; f++) (*f)();
  int status = main();
  for (rt_fn* f = __fini_array_end; f > __fini_array_start;) (*--f)();
  return status;
}
)";

// write(2) for a program on the examples' start-up, which calls main and
// exits with its result: put in front of the program's own text.
inline const char* const sys_write_c = R"(
static long sys_write(int fd, const void* buf, unsigned long len) {
  register long g1 __asm__("g1") = 4;
  register long o0 __asm__("o0") = fd;
  register long o1 __asm__("o1") = (long)buf;
  register long o2 __asm__("o2") = (long)len;
  __asm__ volatile("ta 0x10" : "+r"(o0) : "r"(g1), "r"(o1), "r"(o2) : "memory", "cc");
  return o0;
}
)";

// A program of two variables a shared object keeps (a = 111, b = 122, each
// behind get_a and get_b): it reads both, stores 5 into a, and reads b and a
// again, printing "111 122 122 5" when each access reaches its own variable.
inline const char* const two_variables_main_c = R"(#include "rt.h"
int get_a(void);
int get_b(void);
void set_a(int v);
int main(void) {
  rt_putu(get_a());
  rt_puts(" ");
  rt_putu(get_b());
  set_a(5);
  rt_puts(" ");
  rt_putu(get_b());
  rt_puts(" ");
  rt_putu(get_a());
  rt_puts("\n");
  return 0;
}
)";

using ektest::write_file;

inline const std::string& ek_binary() {
  static const std::string ek = EK_BINARY;
  return ek;
}

// A scratch directory holding the runtime (start.o, rt.o) and whatever the
// test compiles; commands run inside it.
class Program : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "programs"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    put("rt.h", runtime_h);
    ASSERT_NO_FATAL_FAILURE(assemble("start", runtime_start_s));
    ASSERT_NO_FATAL_FAILURE(compile("rt.c", runtime_c));
  }
  static std::string object_of(const std::string& source) { return source.substr(0, source.rfind('.')) + ".o"; }
  // Compiles a C (.c) or C++ (.cpp) source, non-PIC and freestanding, at -O2
  // unless the extra flags say otherwise.
  void compile(const std::string& source, const std::string& text, const std::string& flags = "") {
    put(source, text);
    bool cxx = source.size() > 4 && source.compare(source.size() - 4, 4, ".cpp") == 0;
    std::string cmd = "clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -ffreestanding ";
    if (cxx) cmd += "-x c++ -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics ";
    cmd += flags + " -c " + source + " -o " + object_of(source);
    auto r = in_dir(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  // Links with ek; the link must succeed without messages.
  void link(const std::string& args) {
    auto r = in_dir(ek_binary() + " " + args);
    ASSERT_EQ(r.status, 0) << "ek " << args << "\n" << r.output;
    EXPECT_EQ(r.output, "") << "ek " << args;
  }
  ektest::command_result run(const std::string& program) {
    return in_dir(std::string(EK_QEMU_SPARC) + " ./" + program);
  }
  // The test loader under qemu-sparc, with environment assignments before it.
  ektest::command_result loader(const std::string& args, const std::string& env = "") {
    return in_dir(env + " " + EK_QEMU_SPARC + " " + EK_SPARC_LOADER + " " + args);
  }
  // Links start.o, the objects and rt.o into the program, runs it and checks
  // its exit status and output.
  void link_and_run(const std::string& program, const std::string& objects, const std::string& expected, int status = 0,
                    const std::string& options = "") {
    ASSERT_NO_FATAL_FAILURE(link(options + " -o " + program + " start.o " + objects + " rt.o"));
    auto r = run(program);
    EXPECT_EQ(r.status, status) << program;
    EXPECT_EQ(r.output, expected) << program;
  }
};

}  // namespace progtest
