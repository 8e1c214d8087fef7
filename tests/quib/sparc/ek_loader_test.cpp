// The SPARC test loader (tests/tools/sparc-loader) on programs ek links
// statically: the program it starts sees the same arguments, environment and
// auxiliary vector as when qemu-sparc starts it, and bad files end with a
// message and exit status 127 instead of a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ek/programs.h"

namespace {

// The runtime's start-up, also keeping the address of the initial stack.
std::string start_keeping_stack() {
  // Copies the runtime's start-up text. The insertion below needs its exact line "add %sp, 64,
  // %o0": if that line were absent, find would give npos and replace would throw.
  std::string s = progtest::runtime_start_s;
  const std::string at = "        add     %sp, 64, %o0\n";
  // Right after %o0 gets %sp + 64, a sethi/st pair saves it into initial_stack, so show_c can read
  // argc at initial_stack[0] with argv just past it.
  s.replace(s.find(at), at.size(),
            at + "        sethi   %hi(initial_stack), %g1\n"
                 "        st      %o0, [%g1 + %lo(initial_stack)]\n");
  // The word lives in .bss, 4-aligned and global so show.o's extern declaration links to it. It
  // holds 0 until the start-up stores into it.
  return s +
         "        .section \".bss\"\n        .global initial_stack\n        .align 4\n"
         "initial_stack:\n        .word 0\n";
}

// Prints argc, argv[1] onward, and the value part of each EK_LOADER_TEST= entry. Then it walks the
// auxiliary vector in pairs up to a zero type, setting one bit per expected pair: type 9 holding
// _start's address, type 4 holding 32, type 6 holding 4096. The TLS counter starts at 40 and
// prints 42 only if the TLS block was initialised. The constructor flag shows initialisers ran,
// and status 7 differs from the loader's 127.
const char* const show_c = R"(#include "rt.h"
extern unsigned* initial_stack;
extern char _start[];
static __thread unsigned counter = 40;
static int constructed;
__attribute__((constructor)) static void construct(void) { constructed = 1; }
int main(void) {
  unsigned argc = initial_stack[0];
  char** argv = (char**)(initial_stack + 1);
  rt_puts("argc ");
  rt_putu(argc);
  rt_puts("\n");
  for (unsigned i = 1; i < argc; i++) {
    rt_puts(argv[i]);
    rt_puts("\n");
  }
  char** envp = argv + argc + 1;
  char** e = envp;
  for (; *e; e++) {
    const char* s = *e;
    const char* want = "EK_LOADER_TEST=";
    unsigned n = 0;
    while (want[n] && s[n] == want[n]) n++;
    if (!want[n]) {
      rt_puts(s + n);
      rt_puts("\n");
    }
  }
  unsigned* aux = (unsigned*)(e + 1);
  unsigned seen = 0;
  for (; aux[0]; aux += 2) {
    if (aux[0] == 9 && aux[1] == (unsigned)_start) seen |= 1;
    if (aux[0] == 4 && aux[1] == 32) seen |= 2;
    if (aux[0] == 6 && aux[1] == 4096) seen |= 4;
  }
  if (seen & 1) rt_puts("entry\n");
  if (seen & 2) rt_puts("phent\n");
  if (seen & 4) rt_puts("pagesz\n");
  counter += 2;
  rt_puts("tls ");
  rt_putu(counter);
  rt_puts(constructed ? " constructed\n" : " not constructed\n");
  return 7;
}
)";

// Every test starts from "show", built in SetUp from the patched start-up, show_c and the runtime;
// later tests read its bytes, patch them or copy the file.
class Loader : public progtest::Program {
 protected:
  void SetUp() override {
    progtest::Program::SetUp();
    ASSERT_NO_FATAL_FAILURE(assemble("start2", start_keeping_stack()));
    ASSERT_NO_FATAL_FAILURE(compile("show.c", show_c));
    ASSERT_NO_FATAL_FAILURE(link("-o show start2.o show.o rt.o"));
  }
  // Reads a whole file of the test directory; a file that cannot be opened gives an empty vector.
  std::vector<char> bytes(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  // Writes the bytes to a file of the test directory, replacing any earlier contents.
  void put_bytes(const std::string& name, const std::vector<char>& b) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  }
};

// The same program, started by qemu-sparc directly and then by the loader, must print the same
// lines and exit with 7.
TEST_F(Loader, StaticProgramSeesItsArgumentsEnvironmentAndAuxiliaryVector) {
  // argc is 3, the program and two arguments, because the quoted 'two words' stays one argument.
  const std::string expected =
      "argc 3\none\ntwo words\nfrom the environment\nentry\nphent\npagesz\ntls 42 constructed\n";
  auto direct =
      in_dir("EK_LOADER_TEST='from the environment' " + std::string(EK_QEMU_SPARC) + " ./show one 'two words'");
  EXPECT_EQ(direct.status, 7);
  EXPECT_EQ(direct.output, expected);
  // The environment goes in as loader()'s second argument, and --trace makes the loader name the
  // file before the program's own output.
  auto loaded = loader("--trace -- ./show one 'two words'", "EK_LOADER_TEST='from the environment'");
  EXPECT_EQ(loaded.status, 7);
  EXPECT_EQ(loaded.output, "sparc-loader: loading ./show\n" + expected);

  // Named as the program's interpreter, the loader finds the program the system mapped.
  ASSERT_NO_FATAL_FAILURE(
      assemble("interp", std::string(".section .interp,\"a\"\n.asciz \"") + EK_SPARC_LOADER + "\"\n"));
  ASSERT_NO_FATAL_FAILURE(link("-o show-interp start2.o show.o rt.o interp.o"));
  // The interpreter run takes no loader options: tracing comes from EK_LOADER_TRACE in the
  // environment, and its first line says the loader was started as the interpreter of the program.
  auto interp = in_dir("EK_LOADER_TRACE=1 EK_LOADER_TEST='from the environment' " + std::string(EK_QEMU_SPARC) +
                       " ./show-interp one 'two words'");
  EXPECT_EQ(interp.status, 7);
  EXPECT_EQ(interp.output, "sparc-loader: started as the interpreter of ./show-interp\n" + expected);
}

// Each bad file is a copy of show with a few bytes overwritten, or a cut of it. The loader must
// exit 127 and print "sparc-loader: ./bad-NAME: " followed by the case's message.
TEST_F(Loader, BadFilesAndArgumentsEndWithAMessage) {
  auto good = bytes("show");
  // The cuts at 40 and 200 bytes and the patches reaching byte 71 all need a file longer than 200
  // bytes.
  ASSERT_GT(good.size(), 200u);
  auto patched = [&](size_t at, std::initializer_list<unsigned char> with) {
    auto b = good;
    for (unsigned char c : with) b[at++] = static_cast<char>(c);
    return b;
  };
  struct bad_case {
    const char* name;
    std::vector<char> contents;
    const char* message;
  };
  // Offsets are those of the big-endian 32-bit ELF header: byte 4 the class, 5 the data encoding,
  // 16-17 the type, 18-19 the machine, 42-43 the program header entry size and 44-45 their count.
  // The 40-byte cut ends inside that 52-byte header.
  const std::vector<bad_case> cases = {
      {"text", std::vector<char>{'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file"},
      {"short", std::vector<char>(good.begin(), good.begin() + 40), "not an ELF file"},
      {"class64", patched(4, {2}), "not a 32-bit big-endian ELF file"},
      {"little", patched(5, {1}), "not a 32-bit big-endian ELF file"},
      {"machine", patched(18, {0, 3}), "not a SPARC ELF file"},
      {"relocatable", patched(16, {0, 1}), "not an executable or shared object"},
      {"phentsize", patched(42, {0, 56}), "bad program headers"},
      {"phnum", patched(44, {0xff, 0xff}), "bad program headers"},
      {"no segments", patched(44, {0, 0}), "bad program headers"},
      // The first program header is the text segment: its file offset and size.
      {"segment offset", patched(52 + 4, {0x7f, 0xff, 0xff, 0xff}), "bad loadable segment"},
      {"segment size", patched(52 + 16, {0x7f, 0xff, 0xff, 0xff}), "bad loadable segment"},
      {"cut", std::vector<char>(good.begin(), good.begin() + 200), "bad loadable segment"},
  };
  for (const auto& c : cases) {
    std::string file = std::string("bad-") + c.name;
    // Spaces become dashes, so a name like "no segments" gives a file name that needs no quoting
    // in the loader's command line.
    for (auto& ch : file)
      if (ch == ' ') ch = '-';
    put_bytes(file, c.contents);
    auto r = loader("./" + file);
    EXPECT_EQ(r.status, 127) << c.name << "\n" << r.output;
    // The message is looked for anywhere in the output, so other lines around it are allowed.
    EXPECT_NE(r.output.find("sparc-loader: ./" + file + ": " + c.message), std::string::npos) << c.name << "\n"
                                                                                              << r.output;
  }
  auto missing = loader("./no-such-program");
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.output.find("./no-such-program: cannot open"), std::string::npos) << missing.output;
  // The bad command lines are: none at all, an option missing its value, an unknown option, and an
  // unknown hash name. Each must exit 127 with a message from the loader.
  for (const char* args : {"", "--library-path", "--bogus ./show", "--hash md5 ./show"}) {
    auto r = loader(args);
    EXPECT_EQ(r.status, 127) << args;
    EXPECT_NE(r.output.find("sparc-loader: "), std::string::npos) << args << "\n" << r.output;
  }
}

}  // namespace

// A program carrying its own dynamic section, symbol table, hash tables,
// relocations and one unbound PLT entry, all written in assembly, so that the
// loader's relocation and look-up paths run on input known to the byte.  A
// static link gives an input .dynamic section its PT_DYNAMIC segment.
namespace {

// The GNU hash of a name is h = h * 33 + c, starting from 5381 and wrapping at 32 bits; for
// example, "a" gives 5381 * 33 + 97 = 177670.
uint32_t gnu_hash(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}
// Formats a word as 0x and eight hex digits, for the .word lines built below.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string dynamic_tables() {
  // The one 32-bit bloom word gets two bits per hashed symbol, h % 32 and (h >> 5) % 32, the shift
  // matching the 5 in the .gnu.hash header. Only symbols from index 2 up, the header's symbol
  // offset, are hashed there, so weak_missing is left out.
  uint32_t bloom = 0;
  for (const char* name : {"target", "value_var", "tls_b"}) {
    uint32_t h = gnu_hash(name);
    bloom |= 1u << (h % 32) | 1u << ((h >> 5) % 32);
  }
  // The tables come back as assembly with placeholders the test replaces. The .dynsym entries, 16
  // bytes each, are null, weak_missing (undefined, binding from WEAK_INFO), target, value_var and
  // tls_b (value 4, its offset in .tdata). The .hash table has one bucket starting at symbol 1,
  // with chain links 1, 2, 3, 4 ending in CHAIN_LAST. The .gnu.hash chain words clear bit 0 except
  // the last. Each relocation info word packs the symbol index shifted left by 8 with the type, so
  // symbol 2 is target and 4 is tls_b.
  return R"(
        .section ".data"
        .align 4
        .global slot_abs, slot_rel, slot_glob, slot_weak, value_var
slot_abs:  .word 0
slot_rel:  .word 0
slot_glob: .word 0
slot_weak: .word 1
value_var: .word 9
slot_tpoff: .word 0
slot_mod:  .word 0
slot_dtpoff: .word 0
        .global slot_tpoff, slot_mod, slot_dtpoff

        .section ".tdata", "awT", @progbits
        .align 4
tls_a:  .word 0x1111
tls_b:  .word 77

        .section ".plt", "awx"
        .align 4
        .global pltent
        .type pltent, #function
pltent: .word 0x03000030, 0, 0x01000000

        .section ".rodata"
        .align 4
dynsym: .word 0, 0, 0
        .byte 0, 0
        .half 0
        .word str_weak - dynstr, 0, 0
        .byte WEAK_INFO, 0
        .half 0
        .word str_target - dynstr, target, 0
        .byte 0x12, 0
        .half 1
        .word str_value - dynstr, value_var, 4
        .byte 0x11, 0
        .half 1
        .word str_tls - dynstr, 4, 4
        .byte 0x16, 0
        .half 1
dynstr: .byte 0
str_weak:   .asciz "weak_missing"
str_target: .asciz "target"
str_value:  .asciz "value_var"
str_tls:    .asciz "tls_b"
str_needed: .asciz "libfake.so"
str_runpath: .asciz "$ORIGIN/sub"
dynstr_end:
        .align 4
hash:   .word 1, NCHAIN, 1, 0, 2, 3, 4, CHAIN_LAST
gnuhash: .word 1, 2, 1, 5, )" +
         hex(bloom) + ", GNU_BUCKET, " + hex(gnu_hash("target") & ~1u) + ", " + hex(gnu_hash("value_var") & ~1u) +
         ", " + hex(gnu_hash("tls_b") | 1u) + R"(
rela:   .word ABS_OFFSET, (2 << 8) | ABS_TYPE, 4
        .word REL_OFFSET, 22, target
        .word slot_glob, (GLOB_SYM << 8) | 20, 0
        .word slot_weak, (1 << 8) | 3, 0
        .word slot_tpoff, (4 << 8) | 78, 0
        .word slot_mod, 74, 0
        .word slot_dtpoff, (4 << 8) | 76, 0
rela_end:
jmprel: .word JMP_OFFSET, (2 << 8) | 21, 0
jmprel_end:

        .section ".dynamic", "aw"
        .align 4
        .word 4, hash, 0x6ffffef5, gnuhash, 5, dynstr, 6, dynsym, 10, STRSZ, 11, 16
        .word 7, rela, 8, rela_end - rela, 9, 12, 23, jmprel, 2, jmprel_end - jmprel, 20, 7
        .word EXTRA_TAGS LAST_TAG, 0
)";
}

// Each check compares one slot with what its record in dynamic_tables must write. slot_abs gets
// target + 4 from the addend, slot_rel gets the addend target, slot_glob gets value_var, and
// slot_weak gets 0 from the unresolved weak symbol (it starts at 1). The TLS slots hold a
// thread-pointer offset reading 77, module 1 and offset 4. pltent(5) prints 1005 only if the
// jump-slot record against target rebound the PLT entry.
const char* const dynamic_main_c = R"(#include "rt.h"
extern unsigned slot_abs, slot_rel, slot_glob, slot_weak, slot_tpoff, slot_mod, slot_dtpoff;
extern int value_var;
int target(int x) { return x + 1000; }
int pltent(int);
int main(void) {
  rt_puts(slot_abs == (unsigned)target + 4 ? "abs " : "abs wrong ");
  rt_puts(slot_rel == (unsigned)target ? "rel " : "rel wrong ");
  rt_puts(slot_glob == (unsigned)&value_var ? "glob " : "glob wrong ");
  rt_puts(slot_weak == 0 ? "weak " : "weak wrong ");
  unsigned tp;
  __asm__("mov %%g7, %0" : "=r"(tp));
  rt_puts(*(unsigned*)(tp + slot_tpoff) == 77 && slot_mod == 1 && slot_dtpoff == 4 ? "tls " : "tls wrong ");
  rt_putu(pltent(5));
  rt_puts("\n");
  return 0;
}
)";

}  // namespace

// Each variant assembles the tables with some placeholders changed, links them into the program
// and runs the loader. The sysv, gnu and runpath variants must pass every check; every other one
// must exit 127 with its message.
TEST_F(Loader, HandMadeDynamicSectionIsRelocatedThroughEitherHashTable) {
  ASSERT_NO_FATAL_FAILURE(compile("dmain.c", dynamic_main_c));
  // A library to find: the static program turned into a shared object with no
  // dynamic section (the loader maps it and never calls it).
  auto lib = bytes("show");
  // Byte 17 is the low byte of the big-endian e_type; 3 makes the copy a shared object.
  lib[17] = 3;
  put_bytes("fake-dyn", lib);
  struct variant {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;  // placeholder, value
    const char* hash;                                         // the table the loader is told to use
    const char* setup;                                        // shell commands run first
    const char* message;                                      // "PROG" stands for the program; empty: the program runs
  };
  // The values that make a well-formed table; a variant overrides only the placeholders it names.
  const std::vector<std::pair<std::string, std::string>> good = {{"WEAK_INFO", "0x20"},
                                                                 {"CHAIN_LAST", "0"},
                                                                 {"NCHAIN", "5"},
                                                                 {"GNU_BUCKET", "2"},
                                                                 {"ABS_TYPE", "3"},
                                                                 {"REL_OFFSET", "slot_rel"},
                                                                 {"GLOB_SYM", "3"},
                                                                 {"JMP_OFFSET", "pltent"},
                                                                 {"ABS_OFFSET", "slot_abs"},
                                                                 {"STRSZ", "dynstr_end - dynstr"},
                                                                 {"EXTRA_TAGS", ""},
                                                                 {"LAST_TAG", "0"}};
  // A DT_NEEDED pair naming libfake.so, pasted in through EXTRA_TAGS before the closing tag; its
  // trailing comma leads into LAST_TAG.
  const std::string needed = "1, str_needed - dynstr, ";
  const std::vector<variant> variants = {
      {"sysv", {}, "sysv", "", ""},
      {"gnu", {}, "gnu", "", ""},
      {"type", {{"ABS_TYPE", "99"}}, "gnu", "", "PROG: unsupported dynamic relocation type 99 at"},
      // An aligned type only where its field is aligned; RELATIVE anywhere.
      {"misaligned-32", {{"ABS_OFFSET", "slot_abs + 2"}}, "gnu", "", "PROG: misaligned dynamic relocation type 3 at"},
      {"misaligned-16",
       {{"ABS_OFFSET", "slot_abs + 1"}, {"ABS_TYPE", "2"}},
       "gnu",
       "",
       "PROG: misaligned dynamic relocation type 2 at"},
      {"misaligned-glob",
       {{"ABS_OFFSET", "slot_abs + 3"}, {"ABS_TYPE", "20"}},
       "gnu",
       "",
       "PROG: misaligned dynamic relocation type 20 at"},
      // A 16-bit field cannot hold the program's address.
      {"overflow-16", {{"ABS_TYPE", "2"}}, "gnu", "", "PROG: value out of range for dynamic relocation type 2 at"},
      {"not-plt", {{"JMP_OFFSET", "slot_abs"}}, "gnu", "", "PROG: JMP_SLOT target is not a PLT entry:"},
      {"outside",
       {{"REL_OFFSET", "0x7ffff000"}},
       "gnu",
       "",
       "PROG: relocation outside the loadable segments at 0x7ffff000"},
      {"text", {{"REL_OFFSET", "main"}}, "gnu", "", "PROG: relocation in a read-only segment without DT_TEXTREL at"},
      {"strsz", {{"STRSZ", "0x100000"}}, "gnu", "", "PROG: string table out of range:"},
      {"symbol", {{"GLOB_SYM", "9"}}, "gnu", "", "PROG: symbol index out of range: 0x00000009"},
      {"strong", {{"WEAK_INFO", "0x10"}}, "sysv", "", "PROG: undefined symbol weak_missing"},
      {"loop", {{"CHAIN_LAST", "1"}}, "sysv", "", "PROG: .hash chain out of range at symbol"},
      {"nchain", {{"NCHAIN", "0x10000001"}}, "sysv", "", "PROG: too many dynamic symbols"},
      {"symtab", {{"NCHAIN", "0x100000"}}, "sysv", "", "PROG: symbol table out of range:"},
      {"bucket", {{"GNU_BUCKET", "1"}}, "gnu", "", "PROG: .gnu.hash bucket below"},
      {"no-null", {{"LAST_TAG", "4"}}, "gnu", "", "PROG: .dynamic has no DT_NULL entry"},
      {"needed-missing",
       {{"EXTRA_TAGS", needed}},
       "gnu",
       "rm -rf libfake.so sub",
       "libfake.so: not found (needed by PROG)"},
      {"needed-text", {{"EXTRA_TAGS", needed}}, "gnu", "echo text > libfake.so", "./libfake.so: not an ELF file"},
      {"needed-exec", {{"EXTRA_TAGS", needed}}, "gnu", "cp show libfake.so", "./libfake.so: not a shared object"},
      {"needed-dir",
       {{"EXTRA_TAGS", needed}},
       "gnu",
       "rm -f libfake.so && mkdir -p sub && cp fake-dyn sub/libfake.so",
       "libfake.so: not found (needed by PROG)"},
      // The run path is searched after the library path; $ORIGIN is the program's directory.
      {"runpath",
       {{"EXTRA_TAGS", needed + "29, str_runpath - dynstr, "}},
       "gnu",
       "rm -f libfake.so && mkdir -p sub && cp fake-dyn sub/libfake.so",
       ""},
      {"rpath-bad", {{"EXTRA_TAGS", needed + "15, 0x7fffffff, "}}, "gnu", "", "PROG: string offset out of range:"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    std::string text = dynamic_tables();
    // value is a copy, so an override applies to this variant only. A key that a variant names but
    // good lacks is never replaced.
    for (auto [key, value] : good) {
      for (const auto& [k, over] : v.values)
        if (k == key) value = over;
      // Replaces every occurrence, searching again from the start each time, so no value may
      // contain its own placeholder.
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    std::string name = std::string("dyn-") + v.name;
    ASSERT_NO_FATAL_FAILURE(assemble(name, text));
    ASSERT_NO_FATAL_FAILURE(link("-o " + name + " start.o dmain.o rt.o " + name + ".o"));
    // The setup commands place or remove libfake.so and sub before the run, and must succeed.
    if (*v.setup) {
      ASSERT_EQ(in_dir(v.setup).status, 0);
    }
    auto r = loader(std::string("--hash ") + v.hash + " --library-path . --trace ./" + name);
    std::string trace = "sparc-loader: loading ./" + name + "\n";
    // Only the runpath variant has a single override containing "29,", so only its trace shows
    // where libfake.so was found.
    if (v.values.size() == 1 && v.values[0].second.find("29,") != std::string::npos)
      trace += "sparc-loader: loaded libfake.so from ./sub/libfake.so\n";
    // An empty message means the program must run and pass every check.
    if (!*v.message) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, trace + "abs rel glob weak tls 1005\n");
    } else {
      std::string message = v.message;
      // Only the first PROG is replaced, and each message holds at most one.
      if (auto at = message.find("PROG"); at != std::string::npos) message.replace(at, 4, "./" + name);
      EXPECT_EQ(r.status, 127) << r.output;
      EXPECT_NE(r.output.find("sparc-loader: " + message), std::string::npos) << r.output;
    }
  }
}
