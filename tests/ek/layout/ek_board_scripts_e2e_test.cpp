// Whole links under linker scripts written the way board-support packages and
// boot loaders write them: PROM and RAM regions, STARTUP and INCLUDE through
// -L, constructor lists and sorted tables, LONG() words, NOLOAD stacks, heaps
// and stabs, and the non-allocated sections every compiler adds (.comment,
// .note.GNU-stack) that no rule names.  The programs run under qemu-sparc and
// the outputs are read back with llvm-readelf and pyelftools.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"
#include "tests/ek/image_reader.h"

namespace {

class BoardLink : public e2e::Link {
 protected:
  std::string tag() const override { return "board-e2e"; }

  // Runs a pyelftools script on a file of the directory; the script reads the
  // ELF file as `elf` and prints its findings.
  ektest::command_result elf_script(const std::string& file, const std::string& body) {
    put("check.py",
        "import sys\nfrom elftools.elf.elffile import ELFFile\nelf "
        "= ELFFile(open(sys.argv[1], 'rb'))\n" +
            body);
    return in_dir(std::string(EK_PYTHON) + " check.py " + file);
  }

  uint64_t address_of(const std::string& file, const std::string& name) {
    auto s = section(file, name);
    EXPECT_TRUE(s) << name << " missing from " << file;
    return s ? s->address : ~uint64_t{0};
  }
  uint64_t value_of(const std::string& file, const std::string& name) {
    auto s = symbol(file, name);
    EXPECT_TRUE(s) << name << " missing from " << file;
    return s ? s->value : ~uint64_t{0};
  }
};

// The board's start-up code: the stack from the script's NOLOAD .stack, .bss
// cleared between the symbols the script defines, then main, whose result is
// the exit status.
constexpr const char* board_crt0 = R"(
  .text
  .globl _start
  .type _start, #function
_start:
  set __stack_top, %sp
  sub %sp, 96, %sp
  mov %g0, %fp
  set __bss_start, %o0
  set __bss_end, %o1
1:
  cmp %o0, %o1
  bgeu 2f
   nop
  st %g0, [%o0]
  ba 1b
   add %o0, 4, %o0
2:
  call main
   nop
  mov 1, %g1
  ta 0x10
  .size _start, .-_start
)";

// The program reads what the script lays out: the constructor list (a count
// word, the entries, a zero word), a table sorted by name, a LONG() word,
// the heap and the stack.  Each failed check has its own exit status.
constexpr const char* board_main = R"(
typedef void (*ctor_fn)(void);
extern const unsigned long __CTOR_LIST__[];
extern const int __set_start[], __set_end[];
extern const unsigned int board_magic;
extern char __heap_start[], __heap_end[], __stack_bottom[], __stack_top[];
extern char __bss_start[], __bss_end[];

static volatile int ctor_sum;
static int zeroed[64];
int counter = 5;

__attribute__((constructor)) static void plain_ctor(void) { ctor_sum += 1; }
__attribute__((constructor(200))) static void early_ctor(void) { ctor_sum += 10; }

__attribute__((section(".set.b"), used)) static const int set_b = 20;
__attribute__((section(".set.a"), used)) static const int set_a = 1;

int main(void) {
  unsigned long n = __CTOR_LIST__[0];
  if (n != 2 || __CTOR_LIST__[n + 1] != 0) return 10;
  for (unsigned long i = n; i >= 1; i--) ((ctor_fn)__CTOR_LIST__[i])();
  if (ctor_sum != 11) return 11;
  int sum = 0;
  for (const int* p = __set_start; p < __set_end; p++) sum += *p;
  if (sum != 21 || __set_start[0] != 1) return 12;
  for (int i = 0; i < 64; i++)
    if (zeroed[i]) return 13;
  if (board_magic != 0x4c454f4eu) return 14;
  if (__heap_end - __heap_start != 0x1000) return 15;
  for (char* p = __heap_start; p < __heap_end; p++) *p = 0x5a;
  char here;
  if (&here < __stack_bottom || &here >= __stack_top) return 16;
  if (counter != 5) return 17;
  return 0;
}
)";

constexpr const char* board_memory = R"(
/* The board's memory map, shared by its scripts. */
MEMORY
{
  PROM (rx)  : ORIGIN = 0x00010000, LENGTH = 1M
  RAM  (rwx) : ORIGIN = 0x40000000, LENGTH = 1M
}
)";

constexpr const char* board_script = R"(
OUTPUT_ARCH(sparc)
STARTUP(crt0.o)
ENTRY(_start)
EXTERN(main)
INCLUDE board-memory.ld
__stack_size = 0x2000;
__heap_size = 0x1000;

SECTIONS
{
  .text : {
    *(.text .text.*)
    . = ALIGN(4);
    _etext = .;
  } > PROM

  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    board_magic = .;
    LONG(0x4c454f4e)
    __set_start = .;
    KEEP(*(SORT(.set.*)))
    __set_end = .;
  } > PROM

  .data : {
    _data_start = .;
    . = ALIGN(4);
    __CTOR_LIST__ = .;
    LONG((__CTOR_END__ - __CTOR_LIST__) / 4 - 2)
    KEEP(*(EXCLUDE_FILE(*crtend.o) .ctors))
    KEEP(*(SORT(.ctors.*)))
    LONG(0)
    __CTOR_END__ = .;
    *(.data .data.*)
    _data_end = .;
  } > RAM

  .bss ALIGN(8) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .heap (NOLOAD) : {
    . = ALIGN(8);
    __heap_start = .;
    . = . + __heap_size;
    __heap_end = .;
  } > RAM

  .stack (NOLOAD) : {
    . = ALIGN(8);
    __stack_bottom = .;
    . = . + __stack_size;
    __stack_top = .;
  } > RAM

  _end = .;
  PROVIDE(end = .);
}
)";

// A board script as a whole: clang objects (with .comment and .note.GNU-stack
// that no rule names) and assembled start-up code, the script and its
// INCLUDEd memory map found through -L.  The program checks what it reads
// under qemu-sparc; the addresses are checked against the regions.
TEST_F(BoardLink, BoardScriptWithPromAndRamRunsAndPlacesEverySection) {
  assemble("crt0", board_crt0);
  compile("main", board_main, "-fno-use-init-array -ffreestanding");
  in_dir("mkdir -p lib");
  put("lib/board-memory.ld", board_memory);
  put("board.ld", board_script);
  auto comment = readelf("-S main.o");
  ASSERT_NE(comment.output.find(".comment"), std::string::npos) << comment.output;
  ASSERT_NE(comment.output.find(".note.GNU-stack"), std::string::npos) << comment.output;

  auto r = ek("-L lib -T board.ld --print-memory-usage -o board main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(qemu("board").status, 0);

  // Start-up first, in PROM; the data, the bss, the heap and the stack one
  // after another in RAM, each aligned as the script asks.
  EXPECT_EQ(value_of("board", "_start"), 0x10000u);
  EXPECT_EQ(address_of("board", ".text"), 0x10000u);
  uint64_t data = address_of("board", ".data");
  EXPECT_EQ(data, 0x40000000u);
  auto data_row = section("board", ".data");
  ASSERT_TRUE(data_row);
  uint64_t bss = address_of("board", ".bss");
  EXPECT_EQ(bss, (data + data_row->size + 7) & ~uint64_t{7});
  EXPECT_EQ(value_of("board", "__bss_start"), bss);
  auto heap = section("board", ".heap");
  auto stack = section("board", ".stack");
  ASSERT_TRUE(heap && stack);
  EXPECT_EQ(heap->type, "NOBITS");
  EXPECT_EQ(stack->type, "NOBITS");
  EXPECT_EQ(value_of("board", "__heap_start"), (value_of("board", "__bss_end") + 7) & ~uint64_t{7});
  EXPECT_EQ(value_of("board", "__heap_end") - value_of("board", "__heap_start"), 0x1000u);
  EXPECT_EQ(value_of("board", "__stack_top") - value_of("board", "__stack_bottom"), 0x2000u);
  EXPECT_EQ(value_of("board", "_end"), value_of("board", "__stack_top"));
  uint64_t rodata = address_of("board", ".rodata");
  EXPECT_GE(rodata, value_of("board", "_etext"));
  EXPECT_LT(rodata, 0x10000u + 0x100000u);

  // The compiler's marker is consumed; its .comment stays, unallocated at 0.
  EXPECT_FALSE(section("board", ".note.GNU-stack"));
  auto kept_comment = section("board", ".comment");
  ASSERT_TRUE(kept_comment);
  EXPECT_EQ(kept_comment->address, 0u);
  EXPECT_EQ(kept_comment->flags.find('A'), std::string::npos);

  // The usage report counts what the regions hold.
  std::ostringstream ram_used;
  ram_used << (value_of("board", "_end") - 0x40000000u) << " B";
  EXPECT_NE(r.output.find("RAM:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(ram_used.str()), std::string::npos) << ram_used.str() << "\n" << r.output;
  EXPECT_EQ(r.output.find("18446744"), std::string::npos) << r.output;

  // pyelftools agrees on the words the script wrote and on the segments.
  auto py = elf_script("board", R"(
import struct
sec = elf.get_section_by_name('.data')
syms = elf.get_section_by_name('.symtab')
def value(name):
    return syms.get_symbol_by_name(name)[0]['st_value']
lst = value('__CTOR_LIST__') - sec['sh_addr']
words = struct.unpack('>4I', sec.data()[lst:lst + 16])
print('ctors', words[0], words[3])
ro = elf.get_section_by_name('.rodata')
m = value('board_magic') - ro['sh_addr']
print('magic %x' % struct.unpack('>I', ro.data()[m:m + 4])[0])
for seg in elf.iter_segments():
    if seg['p_type'] == 'PT_LOAD':
        print('load %x %x' % (seg['p_vaddr'], seg['p_memsz']))
)");
  ASSERT_EQ(py.status, 0) << py.output;
  EXPECT_NE(py.output.find("ctors 2 0"), std::string::npos) << py.output;
  EXPECT_NE(py.output.find("magic 4c454f4e"), std::string::npos) << py.output;
  std::ostringstream ram_load;
  ram_load << "load 40000000 " << std::hex << (value_of("board", "_end") - 0x40000000u);
  EXPECT_NE(py.output.find(ram_load.str()), std::string::npos) << ram_load.str() << "\n" << py.output;

  // Only the .comment is an orphan: the stack marker is not reported.
  auto warned = ek("-L lib -T board.ld --orphan-handling=warn -o board2 main.o");
  ASSERT_EQ(warned.status, 0) << warned.output;
  EXPECT_NE(warned.output.find("orphan section `.comment'"), std::string::npos) << warned.output;
  EXPECT_EQ(warned.output.find("GNU-stack"), std::string::npos) << warned.output;
}

// Sections that are neither allocated nor loaded (the stack marker, .comment,
// one of the program's own), however many, placed as orphans: every address
// and every symbol the script defines is the one the same link gets without
// them.
TEST_F(BoardLink, UnallocatedOrphansLeaveTheLocationCounterAlone) {
  const std::string program = R"(
  .text
  .globl _start
_start:
  retl
  nop
  .data
  .word 1
  .bss
  .skip 16
)";
  assemble("clean", program);
  assemble("marked", program + R"(
  .section .note.GNU-stack,"",@progbits
  .section .comment,"MS",@progbits,1
  .asciz "a compiler, version 1"
  .section .board.info,"",@progbits
  .ascii "rev B"
)");

  struct row {
    const char* what;
    const char* script;
    const char* check;  // a section or symbol whose address is also given
    uint64_t address;
  } rows[] = {
      {"aligned .bss after .data",
       "SECTIONS { . = 0x10000; .text : { *(.text) } .data : { *(.data) } .bss "
       "ALIGN(0x1000) : { *(.bss) } }",
       ".bss", 0x11000},
      {"aligned .data, .bss at . + 4 and symbols after it",
       "SECTIONS { .text 0x10000 : { *(.text) } .data ALIGN(0x100) : { "
       "*(.data) } .bss . + 4 : { *(.bss) }\n"
       "  _end = .; heap = ALIGN(8); }",
       "_end", 0x10118},
      {"regions with an aligned .bss",
       "MEMORY { PROM (rx) : ORIGIN = 0x10000, LENGTH = 64K\n RAM (rwx) : "
       "ORIGIN = 0x40000000, LENGTH = 64K }\n"
       "SECTIONS { .text : { *(.text) } > PROM .data : { *(.data) } > RAM .bss "
       "ALIGN(8) : { *(.bss) } > RAM\n"
       "  _end = .; }",
       ".bss", 0x40000008},
      {"a NOLOAD stack after the orphans' neighbour",
       "SECTIONS { . = 0x10000; .text : { *(.text) } .data : { *(.data) } .bss "
       ": { *(.bss) }\n"
       "  .stack ALIGN(0x100) (NOLOAD) : { . = . + 0x100; __stack_top = .; } }",
       "__stack_top", 0x10200},
      // .bss and the NOLOAD .stack inherit the load region of .data before
      // them: PROM just past the word of .data.
      {"load regions .bss and .stack inherit from .data",
       "MEMORY { PROM (rx) : ORIGIN = 0x10000, LENGTH = 64K\n RAM (rwx) : "
       "ORIGIN = 0x40000000, LENGTH = 64K }\n"
       "SECTIONS { .text : { *(.text) } > PROM .data : { *(.data) } > RAM AT> PROM\n"
       "  .bss : { *(.bss) } > RAM .stack (NOLOAD) : { . = . + 0x100; } > RAM\n"
       "  heap = LOADADDR(.bss); __stack_top = LOADADDR(.stack); _end = .; }",
       "__stack_top", 0x1000c},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("t.ld", r.script);
    auto clean = ek("-T t.ld --print-memory-usage -o clean.out clean.o");
    ASSERT_EQ(clean.status, 0) << clean.output;
    auto marked = ek("-T t.ld --print-memory-usage -o marked.out marked.o");
    ASSERT_EQ(marked.status, 0) << marked.output;
    // The same report, and the same place for every allocated section and
    // symbol.
    EXPECT_EQ(marked.output, clean.output);
    EXPECT_EQ(marked.output.find("not within region"), std::string::npos) << marked.output;
    std::map<std::string, uint64_t> want, got;
    for (auto& s : sections("clean.out"))
      if (s.flags.find('A') != std::string::npos) want[s.name] = s.address;
    for (auto& s : sections("marked.out"))
      if (s.flags.find('A') != std::string::npos) got[s.name] = s.address;
    EXPECT_EQ(got, want);
    for (const char* name : {"_end", "heap", "__stack_top"}) {
      auto a = symbol("clean.out", name);
      auto b = symbol("marked.out", name);
      ASSERT_EQ(a.has_value(), b.has_value()) << name;
      if (a) EXPECT_EQ(b->value, a->value) << name;
    }
    auto s = section("marked.out", r.check);
    uint64_t at = s ? s->address : value_of("marked.out", r.check);
    EXPECT_EQ(at, r.address) << r.check;
    // The unallocated orphans are kept at address 0, the marker is not.
    EXPECT_FALSE(section("marked.out", ".note.GNU-stack"));
    auto info = section("marked.out", ".board.info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->address, 0u);
    EXPECT_EQ(info->size, 5u);
  }
}

// .tdata and .tbss orphans of a program under a script that names only .text
// make one PT_TLS, whatever unallocated orphan comes with them: clang's
// .comment, or a .note.foo of the program's own (the type of neither fits the
// NOBITS .tbss).  The start-up code takes the PT_TLS fields pyelftools reads as
// arguments and sets the thread pointer from them, as a loader would; the
// program's status shows it read both variables where the link put them.
TEST_F(BoardLink, ThreadLocalOrphansStayOneSegmentBesideUnallocatedOrphans) {
  assemble("crt0", R"(
  .text
  .globl _start
_start:
  mov %g0, %fp
  add %sp, 64, %o0
  call tls_start
   sub %sp, 96, %sp
  mov 1, %g1
  ta 0x10
)");
  const char* start_c = R"(
int main(void);
static unsigned char area[4096] __attribute__((aligned(64)));
static unsigned hex(const char* s) {
  unsigned v = 0;
  for (; *s; s++) v = v * 16 + (unsigned)(*s <= '9' ? *s - '0' : *s - 'a' + 10);
  return v;
}
/* argv: the segment's address, file size, memory size and alignment. */
int tls_start(unsigned* stack) {
  char** argv = (char**)(stack + 1);
  if (stack[0] != 5) return 100;
  const unsigned char* image = (const unsigned char*)hex(argv[1]);
  unsigned filesz = hex(argv[2]), memsz = hex(argv[3]), align = hex(argv[4]);
  unsigned char* tp = area + sizeof area - 64;
  unsigned char* block = tp - ((memsz + align - 1) & ~(align - 1));
  for (unsigned i = 0; i < filesz; i++) block[i] = image[i];
  *(unsigned char**)tp = tp;
  __asm__ volatile("mov %0, %%g7" : : "r"(tp));
  return main();
}
)";
  const char* program = "__thread int tv = 5;\n__thread int tz;\nint main(void) { tz += 2; return tv * 10 + tz; }\n";
  assemble("note", "  .section .note.foo,\"\",@progbits\n  .ascii \"board rev B\"\n");
  put("text-only.ld", "SECTIONS { .text 0x10000 : { *(.text*) } }");
  struct row {
    const char* what;
    const char* flags;  // for both C objects
    const char* extra;  // objects after the program's
    const char* unallocated;
  } rows[] = {
      {"clang's .comment", "", "", ".comment"},
      {"a .note.foo of the program's own", "-fno-ident", "note.o", ".note.foo"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    compile("tls", program, std::string("-ftls-model=local-exec ") + r.flags);
    compile("start", start_c, std::string("-ffreestanding ") + r.flags);
    auto link = ek(std::string("-T text-only.ld -o tls.out crt0.o tls.o ") + r.extra + " start.o");
    ASSERT_EQ(link.status, 0) << link.output;
    EXPECT_EQ(link.output, "");
    auto read = in_dir(std::string(EK_LLVM_READELF) + " --wide -a tls.out", true);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.output.find("warning"), std::string::npos) << read.output;
    auto kept = section("tls.out", r.unallocated);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->address, 0u);
    auto py = elf_script("tls.out", R"(
tls = [s for s in elf.iter_segments() if s['p_type'] == 'PT_TLS']
names = [s.name for s in elf.iter_sections() if tls and tls[0].section_in_segment(s)]
print(len(tls), ' '.join(names))
if tls:
    print('%x %x %x %x' % (tls[0]['p_vaddr'], tls[0]['p_filesz'], tls[0]['p_memsz'], tls[0]['p_align']))
)");
    ASSERT_EQ(py.status, 0) << py.output;
    std::istringstream lines(py.output);
    std::string segments, fields;
    std::getline(lines, segments);
    std::getline(lines, fields);
    EXPECT_EQ(segments, "1 .tdata .tbss");
    EXPECT_EQ(qemu("tls.out " + fields).status, 52) << fields;
  }
}

// The stack marker is no orphan of a final link: error and warn modes pass it
// by in silence, while a relocatable link hands it on.
TEST_F(BoardLink, TheStackMarkerIsConsumedNotReportedAsAnOrphan) {
  assemble("m", R"(
  .text
  .globl _start
_start:
  retl
  nop
  .data
  .word 1
)");
  compile("c", "int twice(int x) { return 2 * x; }\n");
  put("t.ld",
      "SECTIONS { . = 0x10000; .text : { *(.text) } .data : { *(.data) "
      "} .comment 0 : { *(.comment) } }");
  for (const char* mode : {"error", "warn"}) {
    SCOPED_TRACE(mode);
    auto r = ek(std::string("-T t.ld --orphan-handling=") + mode + " -o out m.o c.o");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(section("out", ".note.GNU-stack"));
  }
  // A real orphan is still an error.
  assemble("x", "  .section .extra,\"aw\"\n  .word 2\n");
  auto bad = ek("-T t.ld --orphan-handling=error -o out m.o x.o");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("unplaced orphan section `.extra'"), std::string::npos) << bad.output;
  EXPECT_EQ(bad.output.find("GNU-stack"), std::string::npos) << bad.output;
  // -r keeps it for the final link.
  auto rel = ek("-r -o part.o m.o c.o");
  ASSERT_EQ(rel.status, 0) << rel.output;
  EXPECT_TRUE(section("part.o", ".note.GNU-stack"));
}

// An orphan is read-only only when its unplaced namesakes in the file are:
// a read-only .mix with a writable one goes with the data, a lone read-only
// one with the read-only data.
TEST_F(BoardLink, AnOrphanWithAWritableNamesakeGoesWithTheData) {
  assemble("m", R"(
  .text
  .globl _start
_start:
  retl
  nop
  .section .rodata,"a"
  .word 7
  .section .mix,"a",@progbits
  .word 1
  .section .mix,"aw",@progbits,unique,1
  .word 2
  .section .lone,"a",@progbits
  .word 3
  .data
  .word 4
)");
  put("t.ld",
      "SECTIONS { . = 0x10000; .text : { *(.text) } .rodata : { *(.rodata) } . = ALIGN(0x1000);\n"
      "  .data : { *(.data) } }");
  auto r = ek("-T t.ld -o out m.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> order;
  for (auto& s : sections("out"))
    if (s.flags.find('A') != std::string::npos) order.push_back(s.name + ":" + s.flags);
  EXPECT_EQ(order, (std::vector<std::string>{".text:AX", ".rodata:A", ".lone:A", ".data:WA", ".mix:WA"}));
  EXPECT_EQ(address_of("out", ".mix"), 0x11004u);
}

// A region whose position fell below its origin (the link fails) reports
// nothing used, never a wrapped-around size.
TEST_F(BoardLink, MemoryUsageNeverPrintsANegativeSizeAsHuge) {
  assemble("m", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n  .bss\n  .skip 16\n");
  put("t.ld",
      "MEMORY { RAM (rwx) : ORIGIN = 0x40000000, LENGTH = 1M }\n"
      "SECTIONS { .text : { *(.text) } > RAM .bss 0x10 : { *(.bss) } > RAM }");
  auto r = ek("-T t.ld --print-memory-usage -o out m.o");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("not within region `RAM'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("             RAM:           0 B         1 MB      0.00%"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("18446744"), std::string::npos) << r.output;
}

// .stab and .stabstr the way board scripts write them, NOLOAD at the location
// counter: the link keeps the entries and the merged strings, and the output
// reads back without a warning.
TEST_F(BoardLink, StabsUnderNoloadKeepTheirEntriesAndStrings) {
  // One unit: its header (string "a.c", one entry, 9 bytes of strings), then
  // an N_SO entry naming "dir/".
  assemble("s", R"(
  .text
  .globl _start
_start:
  retl
  nop
  .section .stab,"",@progbits
  .long 1
  .byte 0, 0
  .short 1
  .long 9
  .long 5
  .byte 0x64, 0
  .short 0
  .long _start
  .section .stabstr,"",@progbits
  .asciz ""
  .asciz "a.c"
  .asciz "dir/"
)");
  struct row {
    const char* what;
    const char* script;
  } rows[] = {
      {"both NOLOAD at dot",
       "SECTIONS { .text 0x40000000 : { *(.text) } .stab "
       ". (NOLOAD) : { [ .stab ] }\n"
       "  .stabstr . (NOLOAD) : { [ .stabstr ] } }"},
      {".stab NOLOAD alone",
       "SECTIONS { .text 0x40000000 : { *(.text) } .stab "
       ". (NOLOAD) : { [ .stab ] } }"},
      {".stabstr at 0",
       "SECTIONS { .text 0x40000000 : { *(.text) } .stab 0 : "
       "{ *(.stab) } .stabstr 0 : { *(.stabstr) } }"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("t.ld", r.script);
    auto link = ek("-T t.ld -o out s.o");
    ASSERT_EQ(link.status, 0) << link.output;
    EXPECT_EQ(link.output, "");
    auto read = in_dir(std::string(EK_LLVM_READELF) + " --wide -a out", true);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.output.find("warning"), std::string::npos) << read.output;
    auto py = elf_script("out", R"(
import struct
stab = elf.get_section_by_name('.stab')
strs = elf.get_section_by_name('.stabstr').data()
text = elf.get_section_by_name('.text')['sh_addr']
print(stab['sh_type'], stab['sh_flags'] & 2, elf.get_section_by_name('.stabstr')['sh_type'])
data = stab.data()
for i in range(0, len(data), 12):
    strx, typ, other, desc, value = struct.unpack('>IBBhI', data[i:i + 12])
    name = strs[strx:strs.index(b'\0', strx)].decode()
    print(typ, desc, name, value == text if typ else value == len(strs))
)");
    ASSERT_EQ(py.status, 0) << py.output;
    EXPECT_EQ(py.output, "SHT_PROGBITS 0 SHT_STRTAB\n0 1 a.c True\n100 0 dir/ True\n");
  }
}

// A symbol assigned right after a section that takes no memory, placed by
// the script NOLOAD at dot or at 0, has the address the next allocated
// section gets.  The program reads the word of .data through the symbol and
// exits with it.
TEST_F(BoardLink, ASymbolAfterAnUnallocatedSectionHasTheNextAllocatedAddress) {
  struct row {
    const char* what;
    const char* symbol;
    const char* script;
  } rows[] = {
      {".stabstr NOLOAD at dot", "_etext",
       "SECTIONS { .text 0x40000000 : { *(.text) } .stabstr . (NOLOAD) : { *(.stabstr) }\n"
       "  _etext = .; .data : { *(.data) } }"},
      {".comment at 0", "mark",
       "SECTIONS { .text 0x10000 : { *(.text) } .comment 0 : { *(.comment) }\n"
       "  mark = .; .data : { *(.data) } }"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    assemble("m", std::string(R"(
  .text
  .globl _start
_start:
  set )") + r.symbol + R"(, %o0
  ld [%o0], %o0
  mov 1, %g1
  ta 0x10
  .data
  .word 42
  .section .stabstr,"",@progbits
  .asciz ""
  .asciz "a.c"
  .asciz "dir/"
  .section .comment,"MS",@progbits,1
  .asciz "a compiler, version 1"
)");
    put("t.ld", r.script);
    auto link = ek("-T t.ld -o out m.o");
    ASSERT_EQ(link.status, 0) << link.output;
    EXPECT_EQ(link.output, "");
    auto data = section("out", ".data");
    ASSERT_TRUE(data);
    EXPECT_EQ(value_of("out", r.symbol), data->address);
    EXPECT_EQ(qemu("out").status, 42);
  }
}

// A script file or list that is a directory: the message names it and says why.
TEST_F(BoardLink, ADirectoryGivenAsAScriptIsNamedWithTheReason) {
  assemble("m", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n");
  in_dir("mkdir -p scripts/dir.ld");
  put("inc.ld", "INCLUDE dir.ld\n");
  struct row {
    const char* what;
    const char* arguments;
    const char* named;
  } rows[] = {
      {"-T", "-T scripts/dir.ld", "scripts/dir.ld"},
      {"INCLUDE through -L", "-L scripts -T inc.ld", "dir.ld"},
      {"--version-script", "--version-script scripts/dir.ld", "scripts/dir.ld"},
      {"--dynamic-list", "--dynamic-list scripts/dir.ld", "scripts/dir.ld"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto link = ek(std::string(r.arguments) + " -o out m.o");
    EXPECT_NE(link.status, 0);
    EXPECT_NE(link.output.find(std::string(r.named) + ": read in flex scanner failed: Is a directory"),
              std::string::npos)
        << link.output;
  }
}

// Contents the final link cannot write, because a script took them away
// (NOLOAD on a section the link fills itself), name the section.
TEST_F(BoardLink, ASectionWithoutContentsIsNamedWhenTheLinkWritesIt) {
  compile("g",
          "extern int shared_counter; int *where(void) { return "
          "&shared_counter; } int shared_counter = 3;\n",
          "-fPIC");
  assemble("m", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n");
  put("t.ld",
      "SECTIONS { . = 0x10000; .text : { *(.text) } .got (NOLOAD) : { "
      "*(.got) } .data : { *(.data) }\n"
      "  .bss : { *(.bss) } }");
  auto r = ek("-T t.ld -o out m.o g.o");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("cannot write section `.got': it has no contents"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("final link failed: section has no contents"), std::string::npos) << r.output;
}

// ---- image outputs ----

// What an image holds, by the tests' own reader: the bytes at each
// ADDRESS:COUNT asked for ("--" where the image holds none; a raw image
// starts at BASE), then each Tektronix hex section ("section NAME START END")
// and symbol ("symbol NAME ADDRESS").
const char* const image_py = R"PY(
kind, path, base = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
got, start, ranges, symbols = read_image(kind, open(path, 'rb').read(), base)
for query in sys.argv[4:]:
    at, count = (int(x, 0) for x in query.split(':'))
    print(' '.join('%02x' % got[a] if a in got else '--' for a in range(at, at + count)))
for name, (low, high) in sorted(ranges.items()):
    print('section %s %x %x' % (name, low, high))
for name, at in sorted(symbols.items()):
    print('symbol %s %x' % (name, at))
)PY";

constexpr const char* image_formats[] = {"binary", "ihex", "srec", "tekhex", "verilog"};

class BoardImages : public BoardLink {
 protected:
  // The reader's report on an image; a raw image starts at base.
  std::string decoded(const std::string& kind, const std::string& file, uint64_t base,
                      const std::string& queries = "") {
    put("image.py", std::string(imagetest::image_reader_py) + image_py);
    auto r =
        in_dir(std::string(EK_PYTHON) + " image.py " + kind + " " + file + " " + std::to_string(base) + " " + queries);
    EXPECT_EQ(r.status, 0) << kind << ": " << r.output;
    return r.output;
  }
  // Whether the link left the output or a temporary beside it.
  bool left_behind(const std::string& output) {
    return in_dir("test -e " + output).status == 0 || in_dir("ls -a | grep -q '^" + output + "\\.ek-'").status == 0;
  }
};

// A program that loads the first of the words at `words': 32 bytes of data.
constexpr const char* words_program = R"(
  .text
  .globl _start
_start:
  set words, %o0
  ld [%o0], %o0
  mov 1, %g1
  ta 0x10
  .data
  .globl words
words:
  .word 0x11223344, 1, 2, 3, 4, 5, 6, 7
)";

// A name that nothing defines (an entry symbol, a -u name, a reference of a
// link that keeps its output despite it) has no address for a Tektronix hex
// symbol record: it is left out, as the other image formats leave it out, and
// every other symbol is written at the address the ELF link of the same
// command gives it.
TEST_F(BoardImages, TektronixHexLeavesOutNamesNothingDefines) {
  assemble("prog", words_program);
  assemble("calls", "  .text\n  .globl helper\nhelper:\n  call never_defined\n   nop\n");
  put("t.ld", "SECTIONS { .text 0x10000 : { *(.text) } .data 0x20000 : { *(.data) } }\n");
  struct row {
    const char* what;
    const char* options;
    const char* message;  // the link's whole output
  } rows[] = {
      {"-u", "-u never_defined prog.o", ""},
      {"-e", "-e never_defined prog.o", "warning: cannot find entry symbol never_defined; defaulting to 00010000\n"},
      {"-u and -e of one name", "-u never_defined -e never_defined prog.o",
       "warning: cannot find entry symbol never_defined; defaulting to 00010000\n"},
      {"a reference the link keeps its output despite", "--noinhibit-exec prog.o calls.o",
       "calls.o: in function `helper':\ncalls.o:(.text+0x0): undefined reference to `never_defined'\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string expected = *r.message ? std::string(EK_BINARY) + ": " + r.message : "";
    auto elf = ek(std::string("-T t.ld -o out.elf ") + r.options);
    ASSERT_EQ(elf.status, 0) << elf.output;
    EXPECT_EQ(elf.output, expected);
    auto link = ek(std::string("--oformat tekhex -T t.ld -o out.tekhex ") + r.options);
    ASSERT_EQ(link.status, 0) << link.output;
    EXPECT_EQ(link.output, expected);
    std::string report = decoded("tekhex", "out.tekhex", 0, "0x20000:4");
    EXPECT_EQ(report.rfind("11 22 33 44\n", 0), 0u) << report;
    EXPECT_EQ(report.find("never_defined"), std::string::npos) << report;
    EXPECT_NE(report.find("symbol _start 10000\n"), std::string::npos) << report;
    EXPECT_NE(report.find("symbol words 20000\n"), std::string::npos) << report;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string kind, name, address;
      if (!(f >> kind >> name >> address) || kind != "symbol") continue;
      auto in_elf = symbol("out.elf", name);
      ASSERT_TRUE(in_elf) << name;
      EXPECT_EQ(in_elf->value, std::stoull(address, nullptr, 16)) << name;
    }
  }
}

// A section placed or loaded past the 32-bit address space fails the link
// with the address checks' errors alone: no image is written after them (a
// raw image would seek past any file), none is left, nor its temporary, and
// every format says what the ELF link says.
TEST_F(BoardImages, ASectionPastTheAddressSpaceEndsEveryImageWithTheChecksErrors) {
  assemble("prog", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n  .data\n  .word 0x11223344\n");
  struct row {
    const char* what;
    const char* script;
    std::vector<const char*> messages;  // each a line of the ELF link's output
  } rows[] = {
      {"placed past",
       "MEMORY { ram : ORIGIN = 0xffffffffffffffff, LENGTH = 1M }\nSECTIONS { .text : { *(.text) } > ram }\n",
       {"out section `.text' will not fit in region `ram'", "section .text VMA wraps around address space",
        "region `ram' overflowed by "}},
      {"loaded past",
       "SECTIONS { .text 0x1000 : AT(0x100000000) { *(.text) } .data : { *(.data) } }\n",
       {"section .text LMA wraps around address space", "section .data LMA wraps around address space"}},
      // Only the second is past, so a raw image would put it at a huge
      // offset from the first.
      {"loaded past after one inside",
       "SECTIONS { .text 0x1000 : { *(.text) } .data : AT(0xffffffffffffff00) { *(.data) } }\n",
       {"section .data LMA wraps around address space"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("t.ld", r.script);
    in_dir("rm -f out out.ek-*");
    auto elf = ek("-T t.ld -o out prog.o");
    EXPECT_EQ(elf.status, 1);
    std::istringstream lines(elf.output);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); count++) {
      ASSERT_LT(count, r.messages.size()) << elf.output;
      EXPECT_EQ(line.rfind(std::string(EK_BINARY) + ": " + r.messages[count], 0), 0u) << line;
    }
    EXPECT_EQ(count, r.messages.size()) << elf.output;
    EXPECT_FALSE(left_behind("out"));
    for (const char* kind : image_formats) {
      SCOPED_TRACE(kind);
      auto link = ek(std::string("--oformat ") + kind + " -T t.ld -o out prog.o");
      EXPECT_EQ(link.status, 1);
      EXPECT_EQ(link.output, elf.output);
      EXPECT_FALSE(left_behind("out"));
    }
  }
}

// --noinhibit-exec keeps the output of a layout past the address space: the
// checks still say what is past, and the link ends with 0 and writes the
// whole file, its code relocated against the address the layout gave and its
// symbol table.
TEST_F(BoardLink, KeptOutputOfALayoutPastTheAddressSpaceIsWrittenWhole) {
  assemble("prog", words_program);
  put("t.ld", "SECTIONS { .text 0x10000 : { *(.text) } .data 0xfffffff0 : { *(.data) } }\n");
  auto r = ek("--noinhibit-exec -T t.ld -o out prog.o");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, std::string(EK_BINARY) + ": section .data VMA wraps around address space\n");
  // sethi %hi(0xfffffff0), %o0 and or %o0, %lo(0xfffffff0), %o0; the rest as
  // the object has them.
  auto dump = elf_script("out", R"(
for name in ('.text', '.data'):
    print(name, elf.get_section_by_name(name).data().hex())
symtab = elf.get_section_by_name('.symtab')
for name in ('_start', 'words'):
    print(name, ' '.join('%x' % s['st_value'] for s in symtab.get_symbol_by_name(name)))
)");
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_EQ(dump.output,
            ".text 113fffff901223f0d00200008210200191d02010\n"
            ".data 1122334400000001000000020000000300000004000000050000000600000007\n"
            "_start 10000\n"
            "words fffffff0\n");
}

// An image format has no byte order of its own, nor another form to take:
// -EB and -EL keep the target, say that it has no form of that order, and
// decide the byte order of the script's data statements, in every format.
TEST_F(BoardImages, ByteOrderRequestsKeepTheImageAndOrderTheScriptData) {
  assemble("prog", "  .text\n  .globl _start\n_start:\n  retl\n  nop\n");
  put("t.ld",
      "SECTIONS { .text 0x10000 : { *(.text) }\n"
      "  .words 0x10100 : { LONG(0x11223344) SHORT(0x5566) BYTE(0x77) BYTE(0x88) QUAD(0x0102030405060708) } }\n");
  struct row {
    const char* option;
    const char* form;  // the form the warning says the target lacks; none without a request
    const char* words;
  } rows[] = {
      {"", nullptr, "11 22 33 44 55 66 77 88 01 02 03 04 05 06 07 08\n"},
      {"-EB", "big-endian", "11 22 33 44 55 66 77 88 01 02 03 04 05 06 07 08\n"},
      {"-EL", "little-endian", "44 33 22 11 66 55 77 88 08 07 06 05 04 03 02 01\n"},
  };
  for (const row& r : rows) {
    for (const char* kind : image_formats) {
      SCOPED_TRACE(std::string(r.option) + " " + kind);
      std::string output = std::string("out.") + kind;
      auto link = ek(std::string(r.option) + " --oformat " + kind + " -T t.ld -o " + output + " prog.o");
      ASSERT_EQ(link.status, 0) << link.output;
      EXPECT_EQ(link.output,
                r.form ? std::string(EK_BINARY) + ": warning: target " + kind + " has no " + r.form + " form\n"
                       : std::string());
      std::string report = decoded(kind, output, 0x10000, "0x10100:16");
      EXPECT_EQ(report.substr(0, report.find('\n') + 1), r.words) << report;
    }
  }
}

}  // namespace
