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
  // Copies the runtime start-up text and, right after the instruction that puts %sp + 64 into %o0,
  // adds a store of that address into initial_stack. If the instruction text is not found, find
  // gives npos and std::string::replace throws std::out_of_range.
  std::string s = progtest::runtime_start_s;
  const std::string at = "        add     %sp, 64, %o0\n";
  s.replace(s.find(at), at.size(),
            at + "        sethi   %hi(initial_stack), %g1\n"
                 "        st      %o0, [%g1 + %lo(initial_stack)]\n");
  // Appends one zeroed .bss word named initial_stack and makes it global, so show.c can reach it
  // through its extern declaration.
  return s + "        .section \".bss\"\n        .global initial_stack\n        .align 4\n"
             "initial_stack:\n        .word 0\n";
}

// Walks the initial stack as argc, then argv, then an envp list ending in null, then auxiliary
// pairs of type and value ending at type 0. It prints a word for the entry address, a 32-byte
// program-header size and a 4096-byte page size. It also checks that a thread-local counter that
// starts at 40 reaches 42 and that the constructor ran. Returning 7 keeps main's status apart from
// the loader's 127.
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

class Loader : public progtest::Program {
 protected:
  // Each step is wrapped in ASSERT_NO_FATAL_FAILURE, so SetUp stops at the first helper that fails
  // instead of linking files that were never made.
  void SetUp() override {
    progtest::Program::SetUp();
    ASSERT_NO_FATAL_FAILURE(assemble("start2", start_keeping_stack()));
    ASSERT_NO_FATAL_FAILURE(compile("show.c", show_c));
    ASSERT_NO_FATAL_FAILURE(link("-o show start2.o show.o rt.o"));
  }
  // Runs the loader itself under qemu-sparc, with args naming the loader's options and then the
  // program it should start.
  ektest::command_result loader(const std::string& args) {
    return in_dir(std::string(EK_QEMU_SPARC) + " " + EK_SPARC_LOADER + " " + args);
  }
  // Reads the whole file into memory. A missing file gives an empty vector.
  std::vector<char> bytes(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  void put_bytes(const std::string& name, const std::vector<char>& b) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  }
};

TEST_F(Loader, StaticProgramSeesItsArgumentsEnvironmentAndAuxiliaryVector) {
  // argc counts the program name, so two arguments give 3. 'two words' stays one argument because
  // the shell quotes it.
  const std::string expected = "argc 3\none\ntwo words\nfrom the environment\nentry\nphent\npagesz\ntls 42 constructed\n";
  auto direct = in_dir("EK_LOADER_TEST='from the environment' " + std::string(EK_QEMU_SPARC) +
                       " ./show one 'two words'");
  EXPECT_EQ(direct.status, 7);
  EXPECT_EQ(direct.output, expected);
  // The loader is given --trace and a -- that ends its own options. It must still produce the same
  // status and the same text as the direct run.
  auto loaded = in_dir("EK_LOADER_TEST='from the environment' " + std::string(EK_QEMU_SPARC) + " " +
                       EK_SPARC_LOADER + " --trace -- ./show one 'two words'");
  EXPECT_EQ(loaded.status, 7);
  EXPECT_EQ(loaded.output, expected);
}

TEST_F(Loader, BadFilesAndArgumentsEndWithAMessage) {
  auto good = bytes("show");
  ASSERT_GT(good.size(), 200u);
  // Returns a copy of the good file with bytes overwritten from offset at onward. There is no
  // bounds check, and every use stays below the 200 bytes asserted above.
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
  // ELF32 header offsets: 4 is the class (2 means 64-bit), 5 is the data encoding (1 means
  // little-endian), 16 is e_type, 18 is e_machine, 42 is e_phentsize and 44 is e_phnum. Values are
  // big-endian, so {0, 56} writes 56. The 40-byte file ends inside the 52-byte header. The
  // 200-byte file keeps the headers but drops the segment data.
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
    // Spaces become dashes, so the file name can go into the shell command without quoting.
    for (auto& ch : file)
      if (ch == ' ') ch = '-';
    put_bytes(file, c.contents);
    auto r = loader("./" + file);
    EXPECT_EQ(r.status, 127) << c.name << "\n" << r.output;
    // Every refusal has the form "sparc-loader: <path>: <message>". Only that substring is
    // required, so other output may surround it.
    EXPECT_NE(r.output.find("sparc-loader: ./" + file + ": " + c.message), std::string::npos) << c.name << "\n"
                                                                                                << r.output;
  }
  auto missing = loader("./no-such-program");
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.output.find("./no-such-program: cannot open"), std::string::npos) << missing.output;
  // Covers no arguments, an option missing its value, an unknown option and an unaccepted option
  // value. Each must end with status 127 and a message prefixed sparc-loader.
  for (const char* args : {"", "--library-path", "--bogus ./show", "--hash md5 ./show"}) {
    auto r = loader(args);
    EXPECT_EQ(r.status, 127) << args;
    EXPECT_NE(r.output.find("sparc-loader: "), std::string::npos) << args << "\n" << r.output;
  }
}

}  // namespace
