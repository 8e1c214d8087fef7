// Position-independent SPARC code (clang's default objects and -fPIC ones)
// linked by ek into static executables that run under qemu-sparc: the GOT
// sized and filled at link time, GOTDATA sequences relaxed to adds, calls to
// local functions without a PLT, and the general-dynamic, local-dynamic and
// initial-exec TLS sequences rewritten to local exec.
#include <gtest/gtest.h>

#include <string>

#include "tests/ek/scratch_fixture.h"

namespace {

const std::string ek = EK_BINARY;

// The start-up: the initial stack (argc at %sp + 64) goes to rt_start, whose
// result is the exit status.
const char* const start_s = R"(
        .text
        .global _start
_start:
        mov     %g0, %fp
        add     %sp, 64, %o0
        sub     %sp, 64, %sp
        call    rt_start
         nop
        mov     1, %g1
        ta      0x10
)";

// The runtime's C half: output, and the thread pointer set from PT_TLS as a
// static program sets it: the executable's TLS block ends at %g7, its size
// rounded up to the segment's alignment.
const char* const runtime_c = R"(
typedef unsigned int u32;
struct phdr { u32 type, offset, vaddr, paddr, filesz, memsz, flags, align; };
int main(void);

static int sys3(int n, int a, int b, int c) {
  register int g1 __asm__("g1") = n;
  register int o0 __asm__("o0") = a;
  register int o1 __asm__("o1") = b;
  register int o2 __asm__("o2") = c;
  __asm__ volatile("ta 0x10" : "+r"(o0) : "r"(g1), "r"(o1), "r"(o2) : "memory", "cc");
  return o0;
}
void rt_puts(const char* s) {
  int n = 0;
  while (s[n]) n++;
  sys3(4, 1, (int)s, n);
}
void rt_putu(unsigned v) {
  char buf[12];
  int i = 12;
  do buf[--i] = (char)('0' + v % 10); while ((v /= 10) != 0);
  sys3(4, 1, (int)(buf + i), 12 - i);
}

static unsigned char tls_area[256] __attribute__((aligned(16)));

// IFUNC entries of a static program: each resolver's answer goes into the
// GOT-free PLT entry (sethi and jmpl through %g1) or the word it names.
struct rela { u32 offset, info; int addend; };
extern const struct rela __rela_iplt_start[], __rela_iplt_end[];
static void apply_irelocs(void) {
  for (const struct rela* r = __rela_iplt_start; r < __rela_iplt_end; r++) {
    u32 v = ((u32 (*)(void))r->addend)();
    u32* at = (u32*)r->offset;
    if ((r->info & 0xff) == 249) {
      *at = v;
    } else {
      at[0] = 0x03000000 | (v >> 10);
      at[1] = 0x81c06000 | (v & 0x3ff);
      at[2] = 0x01000000;
    }
  }
}

int rt_start(u32* stack) {
  u32* p = stack + 1 + stack[0] + 1;
  while (*p) p++;
  const struct phdr* ph = 0;
  u32 count = 0;
  for (p++; p[0] != 0; p += 2) {
    if (p[0] == 3) ph = (const struct phdr*)p[1];
    if (p[0] == 5) count = p[1];
  }
  for (u32 i = 0; ph && i < count; i++) {
    if (ph[i].type != 7) continue;
    u32 align = ph[i].align ? ph[i].align : 1;
    u32 size = (ph[i].memsz + align - 1) / align * align;
    unsigned char* tp = tls_area + sizeof tls_area - 16;
    unsigned char* block = tp - size;
    const unsigned char* image = (const unsigned char*)ph[i].vaddr;
    for (u32 k = 0; k < size; k++) block[k] = k < ph[i].filesz ? image[k] : 0;
    __asm__ volatile("mov %0, %%g7" : : "r"(tp));
  }
  apply_irelocs();
  return main();
}
)";

class SparcPicStatic : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "picstatic"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    ASSERT_NO_FATAL_FAILURE(assemble("start", start_s));
    put("rt.c", runtime_c);
    compile("rt.c", "");
  }
  // Compiled with clang's default code model for the target (position
  // independent), plus the given flags.
  void compile(const std::string& name, const std::string& flags) {
    std::string object = name.substr(0, name.rfind('.')) + ".o";
    auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -O2 -ffreestanding " + flags + " -c " +
                    name + " -o " + object);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string run_program(const std::string& program, int* status) {
    auto r = in_dir(std::string(EK_QEMU_SPARC) + " ./" + program);
    *status = r.status;
    return r.output;
  }
};

const char* const got_main_c = R"(
void rt_puts(const char* s);
void rt_putu(unsigned v);
extern int counter_defined_elsewhere;
extern int table[4];
int add_one(int x);
int gotdata_read(void);
static int hidden_count;
static int twice(int x) { return 2 * x + hidden_count; }
int (*const pick[2])(int) = {add_one, twice};
int (*volatile indirect)(int) = add_one;
int main(void) {
  hidden_count = 3;
  rt_puts("pic ");
  rt_putu((unsigned)(twice(20) + add_one(counter_defined_elsewhere)));
  rt_puts(" ");
  rt_putu((unsigned)(pick[0](table[2]) + pick[1](1)));
  rt_puts(indirect == add_one ? " same" : " differ");
  rt_puts(" ");
  rt_putu((unsigned)gotdata_read());
  rt_puts("\n");
  return 0;
}
)";

const char* const got_other_c = R"(
int counter_defined_elsewhere = 100;
int table[4] = {1, 2, 30, 4};
__attribute__((noinline)) int add_one(int x) { return x + 1; }
)";

// GOTDATA_OP relocations, which clang does not emit: the load of the slot
// becomes an add of the symbol's offset from the GOT.
const char* const gotdata_s = R"(
        .text
        .globl  gotdata_read
        .globl  table
gotdata_read:
        save    %sp, -96, %sp
.Lpc:   call    .Lgot
         sethi  %pc22(_GLOBAL_OFFSET_TABLE_+4), %l7
.Lgot:  or      %l7, %pc10(_GLOBAL_OFFSET_TABLE_+8), %l7
        add     %l7, %o7, %l7
        .reloc  ., R_SPARC_GOTDATA_OP_HIX22, table
        sethi   0, %g1
        .reloc  ., R_SPARC_GOTDATA_OP_LOX10, table
        xor     %g1, 0, %g1
        .reloc  ., R_SPARC_GOTDATA_OP, table
        ld      [%l7 + %g1], %g1
        ld      [%g1 + 12], %i0
        ret
         restore
)";

TEST_F(SparcPicStatic, GotProgramRunsWithSlotsFilledAtLinkTime) {
  put("main.c", got_main_c);
  put("other.c", got_other_c);
  put("gotdata.s", gotdata_s);
  compile("main.c", "");
  compile("other.c", "");
  ASSERT_NO_FATAL_FAILURE(assemble_file("gotdata"));
  // The inputs do use the GOT and PLT-relative calls.
  std::string relocs = readelf("-r main.o").output;
  for (const char* type : {"R_SPARC_GOT22", "R_SPARC_GOT10", "R_SPARC_PC22", "R_SPARC_WPLT30"})
    EXPECT_NE(relocs.find(type), std::string::npos) << type << "\n" << relocs;

  auto r = in_dir(ek + " -o prog start.o rt.o main.o other.o gotdata.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  int status = -1;
  EXPECT_EQ(run_program("prog", &status), "pic 144 36 same 4\n");
  EXPECT_EQ(status, 0);

  // A static executable: a GOT of link-time values, no PLT and no dynamic
  // relocations; the GOT's first word is 0 without .dynamic.
  std::string sections = readelf("-S prog").output;
  EXPECT_NE(sections.find(" .got "), std::string::npos) << sections;
  for (const char* absent : {" .plt ", " .rela.got ", " .dynamic ", " .interp ", " .rela."})
    EXPECT_EQ(sections.find(absent), std::string::npos) << absent << "\n" << sections;
  EXPECT_NE(readelf("-x .got prog").output.find("0x"), std::string::npos);
  std::string got = readelf("-x .got prog").output;
  EXPECT_NE(got.find("00000000"), std::string::npos) << got;
  EXPECT_EQ(readelf("-l prog").output.find("INTERP"), std::string::npos);
}

// The relaxed GOTDATA sequence is sethi/xor of the offset from the GOT, then
// an add where the load was.
TEST_F(SparcPicStatic, GotdataLoadBecomesAdd) {
  put("gotdata.s", gotdata_s);
  put("other.c", got_other_c);
  compile("other.c", "");
  ASSERT_NO_FATAL_FAILURE(assemble_file("gotdata"));
  auto r = in_dir(ek + " -e gotdata_read -o prog gotdata.o other.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string text = in_dir(std::string(EK_LLVM_OBJDUMP) + " -d --no-show-raw-insn prog").output;
  EXPECT_NE(text.find("add %l7, %g1, %g1"), std::string::npos) << text;
  EXPECT_EQ(text.find("ld [%l7+%g1], %g1"), std::string::npos) << text;
}

const char* const tls_main_c = R"(
void rt_puts(const char* s);
void rt_putu(unsigned v);
int read_gd(void);
int read_ie(void);
int read_ld(void);
void bump(void);
int main(void) {
  bump();
  rt_puts("tls ");
  rt_putu((unsigned)read_gd());
  rt_puts(" ");
  rt_putu((unsigned)read_ie());
  rt_puts(" ");
  rt_putu((unsigned)read_ld());
  rt_puts("\n");
  return 0;
}
)";

// Compiled -fPIC: general dynamic for the globals, local dynamic for the
// static ones.
const char* const tls_gd_c = R"(
__thread int tv = 11;
extern __thread int te;
static __thread int local_a = 5;
static __thread int local_b;
__attribute__((noinline)) void bump(void) { local_b += 7; local_a++; tv++; }
__attribute__((noinline)) int read_gd(void) { return tv + te; }
__attribute__((noinline)) int read_ld(void) { return local_a * 100 + local_b; }
)";

// Compiled with the default model: initial exec for the external variable.
const char* const tls_ie_c = R"(
__thread int te = 27;
__thread int zeroed;
extern __thread int tv;
__attribute__((noinline)) int read_ie(void) { return te + tv + zeroed; }
)";

TEST_F(SparcPicStatic, TlsSequencesRelaxToLocalExec) {
  put("main.c", tls_main_c);
  put("gd.c", tls_gd_c);
  put("ie.c", tls_ie_c);
  compile("main.c", "");
  compile("gd.c", "-fPIC");
  compile("ie.c", "");
  std::string relocs = readelf("-r gd.o ie.o").output;
  for (const char* type : {"R_SPARC_TLS_GD_HI22", "R_SPARC_TLS_GD_CALL", "R_SPARC_TLS_LDM_HI22",
                           "R_SPARC_TLS_LDO_HIX22", "R_SPARC_TLS_IE_HI22", "R_SPARC_TLS_IE_LD"})
    EXPECT_NE(relocs.find(type), std::string::npos) << type << "\n" << relocs;

  auto r = in_dir(ek + " -o prog start.o rt.o main.o gd.o ie.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  int status = -1;
  EXPECT_EQ(run_program("prog", &status), "tls 39 39 607\n");
  EXPECT_EQ(status, 0);

  // Nothing is left for a dynamic linker: no __tls_get_addr call, no TLS GOT
  // slots with their relocations.
  std::string sections = readelf("-S prog").output;
  EXPECT_EQ(sections.find(".rela"), std::string::npos) << sections;
  EXPECT_NE(readelf("-l prog").output.find("TLS"), std::string::npos);
  std::string symbols = readelf("-s prog").output;
  EXPECT_EQ(symbols.find("__tls_get_addr"), std::string::npos) << symbols;
}

// An STT_GNU_IFUNC function of a static program: called and taken through
// its .iplt entry, whose JMP_IREL record carries the resolver; its GOT slot
// holds the entry's address so that addresses compare equal.  (-N keeps the
// entry writable for the runtime.)
TEST_F(SparcPicStatic, IfuncGoesThroughItsIpltEntry) {
  put("ifunc.c", R"(
void rt_puts(const char* s);
void rt_putu(unsigned v);
static int impl_a(int x) { return x + 1000; }
static int impl_b(int x) { return x + 2000; }
static volatile int second = 1;
static int (*resolve_pick(void))(int) { return second ? impl_b : impl_a; }
int pick(int) __attribute__((ifunc("resolve_pick")));
int (*volatile taken)(int) = pick;
int main(void) {
  rt_puts("ifunc ");
  rt_putu((unsigned)pick(1));
  rt_puts(" ");
  rt_putu((unsigned)taken(2));
  rt_puts(taken == pick ? " same\n" : " differ\n");
  return 0;
}
)");
  compile("ifunc.c", "");
  auto r = in_dir(ek + " -N -o prog start.o rt.o ifunc.o");
  ASSERT_EQ(r.status, 0) << r.output;
  int status = -1;
  EXPECT_EQ(run_program("prog", &status), "ifunc 2001 2002 same\n");
  EXPECT_EQ(status, 0);

  std::string relocs = readelf("-r prog").output;
  EXPECT_NE(relocs.find(".rela.iplt' at offset"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("000000f8"), std::string::npos) << relocs;  // R_SPARC_JMP_IREL, no symbol
  std::string plt = in_dir(std::string(EK_LLVM_OBJDUMP) + " -d -j .iplt prog").output;
  EXPECT_NE(plt.find("03 00 00 30"), std::string::npos) << plt;  // the first entry, at offset 48
}

}  // namespace
