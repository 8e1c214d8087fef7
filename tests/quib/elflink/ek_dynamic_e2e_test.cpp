// Dynamic linking end to end: shared objects, PIEs and executables linked by
// ek against shared objects, read back by llvm-readelf and pyelftools, and run
// under qemu-sparc through the test loader (tests/tools/sparc-loader), both
// named on the command line and as the program's interpreter.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ek/programs.h"

namespace {

// libb.so: a function and a variable that liba.so reaches through its PLT and GOT.
const char* const libb_c = R"(
int b_counter = 100;
int b_twice(int x) { return 2 * x; }
)";

// liba.so needs libb.so.  a_shared is copied into a non-PIE executable, and
// liba's own accesses to it go through its GOT to that copy.
const char* const liba_c = R"(
extern int b_counter;
int b_twice(int x);
int a_shared = 42;
static int initialized;
__attribute__((constructor)) static void a_init(void) { initialized = 7; }
const char* a_name(void) { return "liba"; }
int a_compute(int x) { return b_twice(x) + b_counter++; }
int a_get_shared(void) { return a_shared; }
int a_initialized(void) { return initialized; }
int (*a_address_of_compute(void))(int) { return a_compute; }
)";

const char* const main_c = R"(#include "rt.h"
extern int a_shared;
const char* a_name(void);
int a_compute(int x);
int a_get_shared(void);
int a_initialized(void);
int (*a_address_of_compute(void))(int);
int (*compute_pointer)(int) = a_compute;
int main(void) {
  rt_puts(a_name());
  rt_puts(" ");
  rt_putu(a_compute(5));
  rt_puts(" ");
  rt_putu(a_compute(5));
  a_shared += 1;
  rt_puts(" shared ");
  rt_putu(a_shared);
  rt_puts(" ");
  rt_putu(a_get_shared());
  rt_puts(" init ");
  rt_putu(a_initialized());
  rt_puts(compute_pointer == a_address_of_compute() && compute_pointer == a_compute ? " same\n" : " differ\n");
  return 3;
}
)";
const char* const expected_output = "liba 110 111 shared 43 43 init 7 same\n";

// Every global .dynsym entry is found through .hash, and every defined one
// through .gnu.hash (local section symbols are not looked up); prints one line per fault and a count.
const char* const hash_check_py = R"(import sys
from elftools.elf.elffile import ELFFile
from elftools.elf.hash import ELFHashSection, GNUHashSection
f = ELFFile(open(sys.argv[1], 'rb'))
dynsym = f.get_section_by_name('.dynsym')
sysv = f.get_section_by_name('.hash')
gnu = f.get_section_by_name('.gnu.hash')
faults = []
if not isinstance(sysv, ELFHashSection): faults.append('no .hash')
if not isinstance(gnu, GNUHashSection): faults.append('no .gnu.hash')
if faults:
    print('\n'.join(faults)); sys.exit(0)
if sysv.get_number_of_symbols() != dynsym.num_symbols(): faults.append('.hash nchain differs from .dynsym')
symoffset = gnu.params['symoffset']
count = 0
for i, s in enumerate(dynsym.iter_symbols()):
    if i == 0 or s['st_info']['bind'] == 'STB_LOCAL': continue
    count += 1
    found = sysv.get_symbol(s.name)
    if found is None or found.name != s.name: faults.append('.hash misses ' + s.name)
    if s['st_shndx'] == 'SHN_UNDEF': continue
    if i < symoffset: faults.append('defined %s below the .gnu.hash symbol offset' % s.name); continue
    found = gnu.get_symbol(s.name)
    if found is None or found.name != s.name: faults.append('.gnu.hash misses ' + s.name)
print('%d symbols' % count)
print('\n'.join(faults))
)";

std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

class Dynamic : public progtest::Program {
 protected:
  void SetUp() override {
    progtest::Program::SetUp();
    // The start-up code says it needs no executable stack, as a dynamic link expects.
    ASSERT_NO_FATAL_FAILURE(assemble(
        "start", std::string(progtest::runtime_start_s) + "        .section .note.GNU-stack,\"\",@progbits\n"));
  }
  // libb.so and liba.so (soname, needing libb.so) with both hash tables.
  void build_libraries(const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(compile("libb.c", libb_c, "-fPIC"));
    ASSERT_NO_FATAL_FAILURE(compile("liba.c", liba_c, "-fPIC"));
    ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -soname libb.so -o libb.so libb.o " + extra));
    ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -soname liba.so -o liba.so liba.o libb.so " + extra));
  }
  // The libraries, and main.c and the runtime compiled for a PIE.
  void build_pie_inputs() {
    ASSERT_NO_FATAL_FAILURE(build_libraries());
    ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c, "-fPIE"));
    ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  }
  void link_pie(const std::string& name, const std::string& options) {
    ASSERT_NO_FATAL_FAILURE(link("-pie " + options + " -o " + name + " start.o main.o rtpie.o liba.so -rpath-link ."));
  }
  // The program's run matches main.c's expected output.
  static void expect_main_output(const ektest::command_result& r) {
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_EQ(r.output, expected_output);
  }
  // The dynamic tags of a file: tag name to the values printed for it.
  std::multimap<std::string, std::string> tags(const std::string& file) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(readelf("-d " + file).output);
    for (std::string line; std::getline(lines, line);) {
      auto open = line.find('('), close = line.find(')');
      if (line.find("0x") == std::string::npos || open == std::string::npos || close == std::string::npos ||
          close < open)
        continue;
      std::string value = line.substr(close + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.emplace(line.substr(open + 1, close - open - 1), value);
    }
    return out;
  }
  bool has_segment(const std::string& file, const std::string& type) {
    std::istringstream lines(readelf("-l " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string first;
      if (f >> first && first == type) return true;
    }
    return false;
  }
  // The relocation types of a file's dynamic relocations, with their symbols.
  std::string relocations(const std::string& file) { return readelf("-r " + file).output; }
  // The value of the first symbol of that name that llvm-readelf -s lists.
  uint64_t symbol_value(const std::string& file, const std::string& name) {
    std::istringstream lines(readelf("-s " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string num, value, size, type, bind, vis, ndx, sym;
      if (f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym && sym == name)
        return std::stoull(value, nullptr, 16);
    }
    ADD_FAILURE() << name << " is not in " << file;
    return 0;
  }
};

TEST_F(Dynamic, ExecutableRunsAgainstTwoSharedObjects) {
  ASSERT_NO_FATAL_FAILURE(build_libraries());
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(link("-o prog --hash-style=both start.o main.o rt.o liba.so -rpath-link ."));
  ASSERT_NO_FATAL_FAILURE(link("-o prog-interp --dynamic-linker=" + std::string(EK_SPARC_LOADER) +
                               " start.o main.o rt.o liba.so -rpath-link ."));

  auto exe_tags = tags("prog");
  EXPECT_EQ(exe_tags.count("NEEDED"), 1u);
  EXPECT_EQ(exe_tags.find("NEEDED")->second, "Shared library: [liba.so]");
  auto a_tags = tags("liba.so");
  EXPECT_EQ(a_tags.find("SONAME")->second, "Library soname: [liba.so]");
  EXPECT_EQ(a_tags.find("NEEDED")->second, "Shared library: [libb.so]");
  EXPECT_TRUE(has_segment("prog", "INTERP"));
  EXPECT_FALSE(has_segment("liba.so", "INTERP"));

  // The executable calls through its PLT and copies a_shared; liba calls libb
  // through its PLT and reads both variables through its GOT.
  auto exe_relocs = relocations("prog");
  EXPECT_NE(exe_relocs.find("R_SPARC_COPY"), std::string::npos) << exe_relocs;
  EXPECT_NE(exe_relocs.find("a_shared"), std::string::npos) << exe_relocs;
  EXPECT_NE(exe_relocs.find("R_SPARC_JMP_SLOT"), std::string::npos) << exe_relocs;
  auto a_relocs = relocations("liba.so");
  EXPECT_NE(a_relocs.find("R_SPARC_JMP_SLOT"), std::string::npos) << a_relocs;
  EXPECT_NE(a_relocs.find("R_SPARC_GLOB_DAT"), std::string::npos) << a_relocs;
  EXPECT_NE(a_relocs.find("b_counter"), std::string::npos) << a_relocs;

  for (const char* hash : {"sysv", "gnu"}) {
    auto r = loader(std::string("--hash ") + hash + " --library-path . ./prog");
    SCOPED_TRACE(hash);
    expect_main_output(r);
  }
  // As the interpreter named by PT_INTERP, finding the libraries through the environment.
  auto r = in_dir("EK_LOADER_LIBRARY_PATH=. " + std::string(EK_QEMU_SPARC) + " ./prog-interp");
  expect_main_output(r);

  // A library missing at run time, and one found through the executable's run path.
  ASSERT_EQ(in_dir("mkdir -p sub && mv libb.so sub/").status, 0);
  r = loader("--library-path . ./prog");
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.output.find("sparc-loader: libb.so: not found (needed by ./liba.so)"), std::string::npos) << r.output;
  ASSERT_NO_FATAL_FAILURE(
      link("-o prog-rpath --disable-new-dtags -rpath '$ORIGIN/sub' start.o main.o rt.o liba.so -rpath-link sub"));
  r = loader("--library-path . ./prog-rpath");
  expect_main_output(r);
}

TEST_F(Dynamic, PieRunsAgainstTwoSharedObjects) {
  ASSERT_NO_FATAL_FAILURE(build_pie_inputs());
  ASSERT_NO_FATAL_FAILURE(link_pie("pie", "--hash-style=both"));
  ASSERT_NO_FATAL_FAILURE(link_pie("pie-interp", "--dynamic-linker=" + std::string(EK_SPARC_LOADER)));
  auto head = readelf("-h pie").output;
  EXPECT_NE(head.find("DYN (Shared object file)"), std::string::npos) << head;
  EXPECT_TRUE(has_segment("pie", "INTERP"));
  EXPECT_TRUE(has_segment("pie", "PHDR"));
  auto r = loader("--library-path . ./pie");
  expect_main_output(r);
  r = in_dir("EK_LOADER_LIBRARY_PATH=. " + std::string(EK_QEMU_SPARC) + " ./pie-interp");
  expect_main_output(r);
}

TEST_F(Dynamic, OutputsReadCleanlyAndEveryDynamicSymbolIsHashed) {
  ASSERT_NO_FATAL_FAILURE(build_pie_inputs());
  ASSERT_NO_FATAL_FAILURE(link_pie("pie", "--hash-style=both"));
  ASSERT_NO_FATAL_FAILURE(link_pie("pie-export", "--hash-style=both -E"));
  put("hash_check.py", hash_check_py);
  for (const char* file : {"libb.so", "liba.so", "pie", "pie-export"}) {
    auto all = readelf(std::string("--all ") + file);
    EXPECT_EQ(all.status, 0) << file << "\n" << all.output;
    std::string lower = all.output;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("warning"), std::string::npos) << file << "\n" << all.output;
    EXPECT_EQ(lower.find("error"), std::string::npos) << file << "\n" << all.output;
    auto hashed = in_dir(std::string(EK_PYTHON) + " hash_check.py " + file);
    EXPECT_EQ(hashed.status, 0) << file << "\n" << hashed.output;
    EXPECT_NE(hashed.output.find(" symbols\n"), std::string::npos) << file << "\n" << hashed.output;
    EXPECT_EQ(hashed.output.substr(hashed.output.find(" symbols\n") + 9), "\n") << file << "\n" << hashed.output;
  }
  // An exported executable lists main's globals in .dynsym.
  auto dynsym = readelf("--dyn-syms pie-export").output;
  EXPECT_NE(dynsym.find(" compute_pointer"), std::string::npos) << dynsym;
}

// A shared object and a PIE that need no shared input: clean for llvm-readelf,
// every dynamic symbol hashed, and the PIE runs through the loader.
TEST_F(Dynamic, SharedObjectAndPieOnTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(compile("libb.c", libb_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("liba.c", liba_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -soname libb.so -o libb.so libb.o"));
  ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -soname liba.so -o liba.so liba.o"));
  ASSERT_NO_FATAL_FAILURE(compile("alone.c", R"(#include "rt.h"
static const char* names[] = {"one", "two", "three"};
const char** table = names;
int counter = 5;
int* counter_address = &counter;
int main(void) {
  *counter_address += 1;
  rt_puts(table[2]);
  rt_puts(" ");
  rt_putu(counter);
  rt_puts("\n");
  return 4;
}
)",
                                  "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(link("-pie --hash-style=both -E -o alone start.o alone.o rtpie.o"));
  ASSERT_NO_FATAL_FAILURE(
      link("-pie -o alone-interp --dynamic-linker=" + std::string(EK_SPARC_LOADER) + " start.o alone.o rtpie.o"));
  put("hash_check.py", hash_check_py);
  for (const char* file : {"libb.so", "liba.so", "alone"}) {
    auto all = readelf(std::string("--all ") + file);
    EXPECT_EQ(all.status, 0) << file << "\n" << all.output;
    std::string lower = all.output;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("warning"), std::string::npos) << file << "\n" << all.output;
    auto hashed = in_dir(std::string(EK_PYTHON) + " hash_check.py " + file);
    EXPECT_EQ(hashed.status, 0) << file << "\n" << hashed.output;
    auto at = hashed.output.find(" symbols\n");
    ASSERT_NE(at, std::string::npos) << file << "\n" << hashed.output;
    EXPECT_EQ(hashed.output.substr(at + 9), "\n") << file << "\n" << hashed.output;
  }
  EXPECT_TRUE(has_segment("alone", "PHDR"));
  EXPECT_TRUE(has_segment("alone", "INTERP"));
  for (const char* hash : {"sysv", "gnu"}) {
    auto r = loader(std::string("--hash ") + hash + " ./alone");
    EXPECT_EQ(r.status, 4) << hash << "\n" << r.output;
    EXPECT_EQ(r.output, "three 6\n") << hash;
  }
  auto r = in_dir(std::string(EK_QEMU_SPARC) + " ./alone-interp");
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_EQ(r.output, "three 6\n");
  // Exporting nothing, a --hash-style=gnu PIE hashes no symbol, though its
  // .dynsym holds the undefined weak reference: the table must say that no
  // index is hashed, and the loader must take it.
  ASSERT_NO_FATAL_FAILURE(compile("weakref.c", R"(#include "rt.h"
extern int maybe __attribute__((weak));
int main(void) {
  rt_puts(&maybe ? "there\n" : "absent\n");
  return 4;
}
)",
                                  "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(link("-pie --hash-style=gnu -o weak-gnu start.o weakref.o rtpie.o"));
  r = loader("--hash gnu ./weak-gnu");
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_EQ(r.output, "absent\n");
}

// Outputs without dynamic relocations carry no relocation tags (a DT_RELA
// of 0 is a table readers cannot parse); one with them keeps the tags.
TEST_F(Dynamic, NoRelocationTagsWithoutDynamicRelocations) {
  ASSERT_NO_FATAL_FAILURE(compile("unused.c", "int unused_function(void) { return 0; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libunused.so -o libunused.so unused.o"));
  ASSERT_NO_FATAL_FAILURE(compile("plain.c", R"(#include "rt.h"
int main(void) {
  rt_puts("plain\n");
  return 5;
}
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o prog start.o plain.o rt.o libunused.so"));
  ASSERT_NO_FATAL_FAILURE(compile("libb.c", libb_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("liba.c", liba_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libb.so -o libb.so libb.o"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname liba.so -o liba.so liba.o libb.so"));
  for (const char* file : {"libunused.so", "prog"}) {
    SCOPED_TRACE(file);
    auto t = tags(file);
    for (const char* tag : {"RELA", "RELASZ", "RELAENT", "RELACOUNT"}) EXPECT_EQ(t.count(tag), 0u) << tag;
    EXPECT_EQ(t.count("NEEDED"), std::string(file) == "prog" ? 1u : 0u);
    auto all = readelf(std::string("--all ") + file);
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(all.output.find("unable"), std::string::npos) << all.output;
    EXPECT_EQ(all.output.find("warning"), std::string::npos) << all.output;
  }
  auto t = tags("liba.so");
  ASSERT_EQ(t.count("RELA"), 1u);
  ASSERT_EQ(t.count("RELASZ"), 1u);
  EXPECT_NE(t.find("RELASZ")->second, "0 (bytes)");
  auto r = loader("--library-path . ./prog");
  EXPECT_EQ(r.status, 5) << r.output;
  EXPECT_EQ(r.output, "plain\n");
}

TEST_F(Dynamic, VersionScriptWithTwoNodes) {
  ASSERT_NO_FATAL_FAILURE(compile("libv.c",
                                  "int v_old(void) { return 1; }\nint v_new(void) { return 2; }\n"
                                  "int v_hidden(void) { return 3; }\n",
                                  "-fPIC"));
  put("libv.map", "VERS_1 { global: v_old; local: *; };\nVERS_2 { global: v_new; } VERS_1;\n");
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libv.so --version-script libv.map -o libv.so libv.o"));
  ASSERT_NO_FATAL_FAILURE(compile("usev.c", R"(#include "rt.h"
int v_old(void);
int v_new(void);
int main(void) {
  rt_putu(v_old() * 10 + v_new());
  rt_puts("\n");
  return 0;
}
)"));
  auto lib = squeeze(readelf("-V libv.so").output);
  EXPECT_NE(lib.find("Flags: BASE Index: 1 Cnt: 1 Name: libv.so"), std::string::npos) << lib;
  EXPECT_NE(lib.find("Flags: none Index: 2 Cnt: 1 Name: VERS_1"), std::string::npos) << lib;
  EXPECT_NE(lib.find("Flags: none Index: 3 Cnt: 2 Name: VERS_2"), std::string::npos) << lib;
  EXPECT_NE(lib.find("Parent 1: VERS_1"), std::string::npos) << lib;
  auto syms = readelf("--dyn-syms libv.so").output;
  EXPECT_NE(syms.find("v_old@@VERS_1"), std::string::npos) << syms;
  EXPECT_NE(syms.find("v_new@@VERS_2"), std::string::npos) << syms;
  EXPECT_EQ(syms.find("v_hidden"), std::string::npos) << syms;
  // The script made v_hidden local: .symtab has it among the locals, all of
  // which come before the first global.
  auto symtab = squeeze(readelf("--syms libv.so").output);
  size_t table = symtab.find("Symbol table '.symtab'");
  ASSERT_NE(table, std::string::npos) << symtab;
  size_t hidden = symtab.find(" v_hidden\n", table);
  ASSERT_NE(hidden, std::string::npos) << symtab;
  size_t line = symtab.rfind('\n', hidden);
  EXPECT_NE(symtab.substr(line, hidden - line).find(" LOCAL "), std::string::npos) << symtab;
  size_t first_global = symtab.find(" GLOBAL ", table);
  ASSERT_NE(first_global, std::string::npos) << symtab;
  EXPECT_LT(hidden, first_global) << symtab;
  EXPECT_EQ(symtab.find(" LOCAL ", first_global), std::string::npos) << symtab;

  ASSERT_NO_FATAL_FAILURE(link("-o usev start.o usev.o rt.o libv.so"));
  auto exe = squeeze(readelf("-V usev").output);
  EXPECT_NE(exe.find("File: libv.so Cnt: 2"), std::string::npos) << exe;
  EXPECT_NE(exe.find("Name: VERS_1 Flags: none"), std::string::npos) << exe;
  EXPECT_NE(exe.find("Name: VERS_2 Flags: none"), std::string::npos) << exe;
  auto r = loader("--library-path . ./usev");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "12\n");

  // A library without the versions the program needs is refused at start-up.
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libv.so -o libv.so libv.o"));
  r = loader("--library-path . ./usev");
  EXPECT_EQ(r.status, 127);
  // Either needed version may be the one reported first.
  EXPECT_TRUE(r.output.find("version VERS_1 not found in libv.so") != std::string::npos ||
              r.output.find("version VERS_2 not found in libv.so") != std::string::npos)
      << r.output;
}

TEST_F(Dynamic, ThreadLocalVariablesOfSharedObjects) {
  ASSERT_NO_FATAL_FAILURE(compile("libt.c", R"(
__thread int t_counter = 5;
__thread int t_zero;
int t_bump(void) { t_zero += 2; return ++t_counter * 100 + t_zero; }
)",
                                  "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libt.so -o libt.so libt.o"));
  auto relocs = relocations("libt.so");
  EXPECT_NE(relocs.find("R_SPARC_TLS_DTPMOD32"), std::string::npos) << relocs;
  // The executable has no TLS segment of its own, so the runtime leaves the
  // thread pointer the loader set.
  ASSERT_NO_FATAL_FAILURE(compile("uset.c", R"(#include "rt.h"
extern __thread int t_counter;
int t_bump(void);
int main(void) {
  rt_putu(t_bump());
  rt_puts(" ");
  t_counter += 10;
  rt_putu(t_bump());
  rt_puts("\n");
  return 0;
}
)"));
  // __tls_get_addr comes from the loader at run time, as from a system's dynamic linker.
  ASSERT_NO_FATAL_FAILURE(link("-o uset --allow-shlib-undefined start.o uset.o rt.o libt.so"));
  EXPECT_NE(relocations("uset").find("R_SPARC_TLS_TPOFF32"), std::string::npos) << relocations("uset");
  auto r = loader("--library-path . ./uset");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "602 1704\n");
}

// Options that shape the dynamic section: each row links liba.so (or an
// executable using it) and names tags and segments that must or must not appear.
TEST_F(Dynamic, OptionsGiveTheirTagsAndSegments) {
  ASSERT_NO_FATAL_FAILURE(build_libraries());
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(compile("unused.c", "int unused_function(void) { return 0; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libunused.so -o libunused.so unused.o"));
  struct row {
    const char* options;
    std::vector<std::string> present;  // "TAG" or "TAG=value" or "segment:TYPE"
    std::vector<std::string> absent;
  };
  const std::string exe = "-o out start.o main.o rt.o -rpath-link . ";
  const std::vector<row> rows = {
      {"-shared -o out liba.o --hash-style=sysv", {"HASH"}, {"GNU_HASH"}},
      {"-shared -o out liba.o --hash-style=gnu", {"GNU_HASH"}, {"HASH"}},
      {"-shared -o out liba.o --hash-style=both", {"HASH", "GNU_HASH"}, {}},
      {"-shared -o out liba.o -soname libz.so.3", {"SONAME=Library soname: [libz.so.3]"}, {}},
      {"-shared -o out liba.o", {}, {"SONAME", "FLAGS", "TEXTREL"}},
      {"-shared -o out liba.o -z now --enable-new-dtags", {"FLAGS=BIND_NOW", "FLAGS_1=NOW"}, {"BIND_NOW"}},
      {"-shared -o out liba.o -z now --disable-new-dtags", {"BIND_NOW", "FLAGS_1=NOW"}, {"FLAGS"}},
      {"-shared -o out liba.o -z relro", {"segment:GNU_RELRO"}, {}},
      {"-shared -o out liba.o -z norelro", {}, {"segment:GNU_RELRO"}},
      {"-shared -o out liba.o -z relro -z now", {"segment:GNU_RELRO", "FLAGS_1=NOW"}, {}},
      {"-shared -o out liba.o -rpath /opt/one:/opt/two --disable-new-dtags",
       {"RPATH=Library rpath: [/opt/one:/opt/two]"},
       {"RUNPATH"}},
      {"-shared -o out liba.o -rpath /opt/one --enable-new-dtags", {"RUNPATH=Library runpath: [/opt/one]"}, {"RPATH"}},
      {"-shared -o out liba.o -z text", {}, {"TEXTREL"}},
      {"-pie -o out start.o mainpie.o rtpie.o liba.so -rpath-link .", {"FLAGS_1=PIE", "DEBUG"}, {"TEXTREL"}},
  };
  ASSERT_NO_FATAL_FAILURE(compile("mainpie.c", main_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    auto r = in_dir(progtest::ek_binary() + " " + row.options);
    ASSERT_EQ(r.status, 0) << r.output;
    auto t = tags("out");
    for (const auto& want : row.present) {
      if (want.rfind("segment:", 0) == 0) {
        EXPECT_TRUE(has_segment("out", want.substr(8))) << want;
        continue;
      }
      auto eq = want.find('=');
      auto range = t.equal_range(want.substr(0, eq));
      bool found = false;
      for (auto it = range.first; it != range.second; ++it)
        found |= eq == std::string::npos || it->second.find(want.substr(eq + 1)) != std::string::npos;
      EXPECT_TRUE(found) << want << "\n" << readelf("-d out").output;
    }
    for (const auto& unwanted : row.absent) {
      if (unwanted.rfind("segment:", 0) == 0) {
        EXPECT_FALSE(has_segment("out", unwanted.substr(8))) << unwanted;
      } else {
        EXPECT_EQ(t.count(unwanted), 0u) << unwanted << "\n" << readelf("-d out").output;
      }
    }
  }

  // --as-needed keeps DT_NEEDED only for libraries that resolve a reference.
  auto needed = [&](const std::string& options) {
    std::vector<std::string> names;
    auto r = in_dir(progtest::ek_binary() + " " + exe + options);
    EXPECT_EQ(r.status, 0) << options << "\n" << r.output;
    auto t = tags("out");
    auto range = t.equal_range("NEEDED");
    for (auto it = range.first; it != range.second; ++it) names.push_back(it->second);
    return names;
  };
  EXPECT_EQ(needed("liba.so libunused.so"),
            (std::vector<std::string>{"Shared library: [liba.so]", "Shared library: [libunused.so]"}));
  EXPECT_EQ(needed("--as-needed liba.so libunused.so"), (std::vector<std::string>{"Shared library: [liba.so]"}));
  EXPECT_EQ(needed("--as-needed libunused.so --no-as-needed liba.so"),
            (std::vector<std::string>{"Shared library: [liba.so]"}));
  EXPECT_EQ(needed("libunused.so --as-needed liba.so"),
            (std::vector<std::string>{"Shared library: [libunused.so]", "Shared library: [liba.so]"}));

  // -z now and -z relro executables still run.
  auto r = in_dir(progtest::ek_binary() + " " + exe + "-z now -z relro liba.so");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_segment("out", "GNU_RELRO"));
  r = loader("--library-path . ./out");
  expect_main_output(r);
}

TEST_F(Dynamic, LinkErrorsAndWarnings) {
  ASSERT_NO_FATAL_FAILURE(build_libraries());
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));

  // A library that liba.so needs is looked for in -rpath-link and -rpath
  // directories, not in -L ones.
  ASSERT_EQ(in_dir("mkdir -p hidden && cp libb.so hidden/").status, 0);
  ASSERT_EQ(in_dir("mkdir -p alib && mv liba.so alib/ && rm libb.so").status, 0);
  auto r = in_dir(progtest::ek_binary() + " -o out start.o main.o rt.o -Lhidden alib/liba.so");
  EXPECT_NE(r.output.find("warning: libb.so, needed by alib/liba.so, not found (try using -rpath or -rpath-link)"),
            std::string::npos)
      << r.output;
  r = in_dir(progtest::ek_binary() + " -o out start.o main.o rt.o alib/liba.so -rpath-link hidden");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = in_dir(progtest::ek_binary() + " -o out start.o main.o rt.o alib/liba.so -rpath hidden");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");

  // --no-undefined refuses a shared object with an undefined reference; without it the link succeeds.
  r = in_dir(progtest::ek_binary() + " -shared -o nu.so liba.o --no-undefined");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("undefined reference to `b_twice'"), std::string::npos) << r.output;
  r = in_dir(progtest::ek_binary() + " -shared -o nu.so liba.o");
  EXPECT_EQ(r.status, 0) << r.output;

  // Code that is not position-independent in a shared object needs text
  // relocations: -z text refuses them, -z notext marks the output.
  ASSERT_NO_FATAL_FAILURE(compile("abs.c", "extern int b_counter;\nint abs_get(void) { return b_counter; }\n"));
  r = in_dir(progtest::ek_binary() + " -shared -o abs.so abs.o hidden/libb.so -z text");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("read-only segment has dynamic relocations"), std::string::npos) << r.output;
  r = in_dir(progtest::ek_binary() + " -shared -o abs.so abs.o hidden/libb.so -z notext");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(tags("abs.so").count("TEXTREL"), 1u) << readelf("-d abs.so").output;
  ASSERT_NO_FATAL_FAILURE(compile("useabs.c",
                                  "#include \"rt.h\"\nint abs_get(void);\n"
                                  "int main(void) { rt_putu(abs_get()); rt_puts(\"\\n\"); return 0; }\n"));
  ASSERT_NO_FATAL_FAILURE(link("-o useabs start.o useabs.o rt.o abs.so -rpath-link hidden"));
  r = loader("--library-path .:hidden ./useabs");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "100\n");
}

}  // namespace

// --dynamic-list exports exactly the listed symbols of an executable, by
// literal name or by pattern, and the program still runs.
TEST_F(Dynamic, DynamicListExportsTheListedSymbols) {
  ASSERT_NO_FATAL_FAILURE(compile("listed.c", R"(#include "rt.h"
int listed_value = 7;
int pattern_one(void) { return 1; }
int pattern_two(void) { return 2; }
int unlisted(void) { return 3; }
int main(void) {
  rt_putu(listed_value + pattern_one() + pattern_two() + unlisted());
  rt_puts("\n");
  return 0;
}
)",
                                  "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  put("exports.list", "{ listed_value; pattern_*; };\n");
  ASSERT_NO_FATAL_FAILURE(link("-pie --dynamic-list exports.list -o listed start.o listed.o rtpie.o"));
  auto syms = readelf("--dyn-syms listed").output;
  for (const char* name : {"listed_value", "pattern_one", "pattern_two"})
    EXPECT_NE(syms.find(name), std::string::npos) << name << "\n" << syms;
  EXPECT_EQ(syms.find("unlisted"), std::string::npos) << syms;
  EXPECT_EQ(syms.find(" main"), std::string::npos) << syms;
  auto r = loader("--library-path . ./listed");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "13\n");
}

// Code built without -fPIC in a PIE: clang's default for a PIE link.  Its
// absolute and pc-relative fields against the shared objects' symbols stay
// as text relocations (DT_TEXTREL) that the loader applies to the text.
namespace {

// A library whose variable and function the probe reaches, and absolute
// values for the narrow instruction and data fields (those of the 13- and
// 22-bit fields need every bit of them).
const char* const libp_c = R"(
int p_var = 77;
int p_fn(int x) { return x + 100; }
int* p_var_address(void) { return &p_var; }
)";
const char* const libp_abs_s = R"(
        .global p_small, p_wide, p_mid, p_shift
        .type   p_small, #object
        .type   p_wide, #object
        .type   p_mid, #object
        .type   p_shift, #object
        .size   p_small, 4
        .size   p_wide, 4
        .size   p_mid, 4
        .size   p_shift, 4
        .set    p_small, 21
        .set    p_wide, 4000
        .set    p_mid, 0x2abcde
        .set    p_shift, 9
)";

// One field of each kind, filled by probe() into out[] or held in probe_data.
const char* const probe_s = R"(
        .globl  p_small, p_wide, p_mid, p_shift
        .section ".text"
        .global probe
        .type   probe, #function
        .align  4
probe:
        sethi   %hi(p_var), %o1
        or      %o1, %lo(p_var), %o1
        st      %o1, [%o0]
        mov     p_wide, %o1
        st      %o1, [%o0 + 4]
        .reloc  ., R_SPARC_22, p_mid
        sethi   0, %o1
        st      %o1, [%o0 + 8]
        .reloc  ., R_SPARC_10, p_small
        or      %g0, 0, %o1
        st      %o1, [%o0 + 12]
        .reloc  ., R_SPARC_11, p_small
        or      %g0, 0, %o1
        st      %o1, [%o0 + 16]
        mov     1, %o1
        .reloc  ., R_SPARC_5, p_shift
        sll     %o1, 0, %o1
        st      %o1, [%o0 + 20]
        mov     1, %o1
        .reloc  ., R_SPARC_6, p_shift
        sll     %o1, 0, %o1
        st      %o1, [%o0 + 24]
        mov     1, %o1
        .reloc  ., R_SPARC_7, p_shift
        sll     %o1, 0, %o1
        st      %o1, [%o0 + 28]
        ! %pc22 and %pc10 give p_var less the address of the call.
        mov     %o7, %o5
        call    1f
         sethi  %pc22(p_var + 4), %o1
1:      or      %o1, %pc10(p_var + 8), %o1
        add     %o1, %o7, %o1
        mov     %o5, %o7
        retl
         st     %o1, [%o0 + 32]
        .size   probe, .-probe

        .global probe_call
        .type   probe_call, #function
probe_call:
        save    %sp, -96, %sp
        call    p_fn
         mov    %i0, %o0
        ret
         restore %g0, %o0, %o0
        .size   probe_call, .-probe_call

        .section ".rodata"
        .align  4
        .global probe_data
probe_data:
        .word   p_var
        .word   p_var - .
        .byte   0
        .word   p_var
        .byte   0, 0, 0
        .half   p_small
        .byte   p_small
)";

const char* const probe_main_c = R"(#include "rt.h"
void probe(unsigned* out);
int probe_call(int);
extern const unsigned char probe_data[];
int* p_var_address(void);
static unsigned get(const unsigned char* p, int n) {
  unsigned v = 0;
  while (n--) v = v << 8 | *p++;
  return v;
}
static void number(const char* name, unsigned v) {
  rt_puts(name);
  rt_putu(v);
}
static void same(const char* name, unsigned v, unsigned want) {
  rt_puts(name);
  rt_puts(v == want ? "ok" : "wrong");
}
int main(void) {
  unsigned out[9];
  unsigned var = (unsigned)p_var_address();
  probe(out);
  same("hi22/lo10 ", out[0], var);
  number(" 13 ", out[1]);
  number(" 22 ", out[2]);
  number(" 10 ", out[3]);
  number(" 11 ", out[4]);
  number(" 5 ", out[5]);
  number(" 6 ", out[6]);
  number(" 7 ", out[7]);
  same(" pc22/pc10 ", out[8], var);
  same(" 32 ", get(probe_data, 4), var);
  same(" disp32 ", (unsigned)probe_data + 4 + get(probe_data + 4, 4), var);
  same(" ua32 ", get(probe_data + 9, 4), var);
  number(" 16 ", get(probe_data + 16, 2));
  number(" 8 ", get(probe_data + 18, 1));
  number(" wdisp30 ", probe_call(5));
  rt_puts("\n");
  return 0;
}
)";

}  // namespace

TEST_F(Dynamic, PieOfCodeBuiltWithoutPicRunsThroughTextRelocations) {
  ASSERT_NO_FATAL_FAILURE(build_libraries());
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o pie start.o main.o rt.o liba.so -rpath-link ."));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o pie-interp --dynamic-linker=" + std::string(EK_SPARC_LOADER) +
                               " start.o main.o rt.o liba.so -rpath-link ."));
  EXPECT_EQ(tags("pie").count("TEXTREL"), 1u) << readelf("-d pie").output;
  auto relocs = relocations("pie");
  for (const char* type : {"R_SPARC_WDISP30", "R_SPARC_HI22", "R_SPARC_LO10"})
    EXPECT_NE(relocs.find(std::string(type) + " "), std::string::npos) << type << "\n" << relocs;
  expect_main_output(loader("--library-path . ./pie"));
  // Started by the system as the interpreter, the loader finds the text mapped read-only.
  expect_main_output(in_dir("EK_LOADER_LIBRARY_PATH=. " + std::string(EK_QEMU_SPARC) + " ./pie-interp"));

  // Every other field such code leaves to the loader, in instructions and in read-only data.
  ASSERT_NO_FATAL_FAILURE(compile("libp.c", libp_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(assemble("libpabs", libp_abs_s));
  ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -soname libp.so -o libp.so libp.o libpabs.o"));
  ASSERT_NO_FATAL_FAILURE(assemble("probe", probe_s));
  ASSERT_NO_FATAL_FAILURE(compile("pmain.c", probe_main_c));
  ASSERT_NO_FATAL_FAILURE(link("-pie --hash-style=both -o probe start.o pmain.o probe.o rt.o libp.so"));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o probe-interp --dynamic-linker=" + std::string(EK_SPARC_LOADER) +
                               " start.o pmain.o probe.o rt.o libp.so"));
  relocs = relocations("probe");
  for (const char* type : {"WDISP30", "HI22", "LO10", "13", "22", "10", "11", "5", "6", "7", "PC10", "PC22", "32",
                           "DISP32", "UA32", "16", "8"})
    EXPECT_NE(relocs.find(std::string("R_SPARC_") + type + " "), std::string::npos) << type << "\n" << relocs;
  const std::string expected = "hi22/lo10 ok 13 4000 22 " + std::to_string(0x2abcdeu << 10) +
                               " 10 21 11 21 5 512 6 512 7 512 pc22/pc10 ok 32 ok disp32 ok ua32 ok 16 21 8 21"
                               " wdisp30 105\n";
  for (const char* hash : {"sysv", "gnu"}) {
    auto r = loader(std::string("--hash ") + hash + " --library-path . ./probe");
    EXPECT_EQ(r.status, 0) << hash << "\n" << r.output;
    EXPECT_EQ(r.output, expected) << hash;
  }
  auto r = in_dir("EK_LOADER_LIBRARY_PATH=. " + std::string(EK_QEMU_SPARC) + " ./probe-interp");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, expected);
}

// A variable of a versioned library copied into the executable: the
// library's own accesses through its GOT reach the copy, which the loader
// finds by the version the executable needs.
TEST_F(Dynamic, VersionedVariableCopiedIntoTheExecutableIsTheLibrarysToo) {
  ASSERT_NO_FATAL_FAILURE(
      compile("libcv.c", "int cv_var = 7;\nint cv_bump(int by) { cv_var += by; return cv_var; }\n", "-fPIC"));
  put("cv.map", "CV_1 { global: cv_var; cv_bump; local: *; };\n");
  ASSERT_NO_FATAL_FAILURE(
      link("-shared --hash-style=both -soname libcv.so --version-script cv.map -o libcv.so libcv.o"));
  ASSERT_NO_FATAL_FAILURE(compile("cvmain.c", R"(#include "rt.h"
extern int cv_var;
int cv_bump(int by);
int main(void) {
  cv_var += 7;
  int bumped = cv_bump(8);
  rt_putu(cv_var);
  rt_puts(" ");
  rt_putu(bumped);
  rt_puts("\n");
  return 0;
}
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o cv --hash-style=both start.o cvmain.o rt.o libcv.so"));
  auto relocs = relocations("cv");
  EXPECT_NE(relocs.find("R_SPARC_COPY"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("cv_var@CV_1"), std::string::npos) << relocs;
  EXPECT_NE(relocations("libcv.so").find("R_SPARC_GLOB_DAT"), std::string::npos) << relocations("libcv.so");
  for (const char* hash : {"sysv", "gnu"}) {
    auto r = loader(std::string("--hash ") + hash + " --library-path . ./cv");
    EXPECT_EQ(r.status, 0) << hash << "\n" << r.output;
    EXPECT_EQ(r.output, "22 22\n") << hash;
  }
}

// foo@V1 and foo@@V2 in one shared object: only the older is hidden, and
// references bind by version: unversioned and V2 ones the default, a V1
// reference (named with .symver) the old one.
TEST_F(Dynamic, HiddenAndDefaultVersionsOfOneName) {
  ASSERT_NO_FATAL_FAILURE(compile("libfoo.c", R"(
int foo_v1(void) { return 1; }
int foo_v2(void) { return 2; }
__asm__(".symver foo_v1, foo@V1");
__asm__(".symver foo_v2, foo@@V2");
)",
                                  "-fPIC"));
  put("foo.map", "V1 { local: foo_v1; foo_v2; };\nV2 { } V1;\n");
  // Both hash tables: .hash chains and .gnu.hash chains meet the two
  // versions of foo in opposite orders.
  ASSERT_NO_FATAL_FAILURE(
      link("-shared --hash-style=both -soname libfoo.so --version-script foo.map -o libfoo.so libfoo.o"));
  auto syms = readelf("--dyn-syms libfoo.so").output;
  EXPECT_NE(syms.find(" foo@V1\n"), std::string::npos) << syms;
  EXPECT_NE(syms.find(" foo@@V2\n"), std::string::npos) << syms;
  EXPECT_EQ(syms.find("foo_v"), std::string::npos) << syms;
  // .gnu.version: the hidden bit on foo@V1's entry alone.
  put("versym.py", R"(import sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
versym = f.get_section_by_name('.gnu.version').data()
for i, s in enumerate(f.get_section_by_name('.dynsym').iter_symbols()):
    if s.name == 'foo':
        v = versym[2 * i] << 8 | versym[2 * i + 1]
        print(v & 0x7fff, 'hidden' if v & 0x8000 else 'default')
)");
  auto versions = in_dir(std::string(EK_PYTHON) + " versym.py libfoo.so");
  EXPECT_EQ(versions.output, "2 hidden\n3 default\n");

  ASSERT_NO_FATAL_FAILURE(compile("usefoo.c", R"(#include "rt.h"
int foo(void);
int foo_old(void);
__asm__(".symver foo_old, foo@V1");
int main(void) {
  rt_putu(foo());
  rt_puts(" ");
  rt_putu(foo_old());
  rt_puts("\n");
  return 0;
}
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o usefoo --hash-style=both start.o usefoo.o rt.o libfoo.so"));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o usefoo-pie --hash-style=both start.o usefoo.o rt.o libfoo.so"));
  auto needs = squeeze(readelf("-V usefoo").output);
  EXPECT_NE(needs.find("Name: V1 Flags: none"), std::string::npos) << needs;
  EXPECT_NE(needs.find("Name: V2 Flags: none"), std::string::npos) << needs;
  for (const char* hash : {"sysv", "gnu"})
    for (const char* program : {"usefoo", "usefoo-pie"}) {
      auto r = loader(std::string("--hash ") + hash + " --library-path . ./" + program);
      EXPECT_EQ(r.status, 0) << program << " " << hash << "\n" << r.output;
      EXPECT_EQ(r.output, "2 1\n") << program << " " << hash;
    }
  // A program linked against an unversioned build of the library.
  ASSERT_NO_FATAL_FAILURE(compile("libfoo0.c", "int foo(void) { return 0; }\n", "-fPIC"));
  ASSERT_EQ(in_dir("mkdir -p plain").status, 0);
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libfoo.so -o plain/libfoo.so libfoo0.o"));
  ASSERT_NO_FATAL_FAILURE(compile("usefoo0.c",
                                  "#include \"rt.h\"\nint foo(void);\n"
                                  "int main(void) { rt_putu(foo()); rt_puts(\"\\n\"); return 0; }\n"));
  ASSERT_NO_FATAL_FAILURE(link("-o usefoo0 --hash-style=both start.o usefoo0.o rt.o plain/libfoo.so"));
  for (const char* hash : {"sysv", "gnu"}) {
    auto r = loader(std::string("--hash ") + hash + " --library-path . ./usefoo0");
    EXPECT_EQ(r.status, 0) << hash << "\n" << r.output;
    EXPECT_EQ(r.output, "2\n") << hash;
  }
}

// A script symbol assigned hidden, plainly or only when referenced, is local
// in a shared object and not exported, though an input refers to it.
TEST_F(Dynamic, ScriptHiddenSymbolsAreLocalAndNotExported) {
  ASSERT_NO_FATAL_FAILURE(assemble("ref",
                                   ".text\n.globl f\n.type f,@function\nf:\n  sethi %hi(hidden_sym), %o0\n"
                                   "  retl\n  or %o0, %lo(hidden_sym), %o0\n"));
  for (std::string assignment : {"HIDDEN(hidden_sym = 0x1234);", "PROVIDE_HIDDEN(hidden_sym = 0x1234);"}) {
    SCOPED_TRACE(assignment);
    put("hide.ld", assignment + "\n");
    ASSERT_NO_FATAL_FAILURE(link("-shared -o libhide.so ref.o hide.ld"));
    auto dynsym = readelf("--dyn-syms libhide.so").output;
    EXPECT_NE(dynsym.find(" f\n"), std::string::npos) << dynsym;
    EXPECT_EQ(dynsym.find("hidden_sym"), std::string::npos) << dynsym;
    auto symtab = squeeze(readelf("-s libhide.so").output);
    EXPECT_NE(symtab.find("00001234 0 NOTYPE LOCAL DEFAULT ABS hidden_sym\n"), std::string::npos) << symtab;
  }
}

// A GOT of 1024 slots or more puts _GLOBAL_OFFSET_TABLE_ 0x1000 into .got, so
// that 13-bit offsets (-fpic) reach twice as many slots; code built with
// -fPIC takes 32-bit offsets from the same base.  Each row's program sums
// globals that it reaches through the GOT.
TEST_F(Dynamic, GotOfMoreThan1024SlotsIsReachedFromItsBiasedBase) {
  auto many_c = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "int g" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    s += "unsigned many_sum(void) {\n  unsigned s = 0;\n";
    for (int i = 0; i < n; i++) s += "  s += g" + std::to_string(i) + ";\n";
    return s + "  return s;\n}\n";
  };
  const char* const use_c =
      "#include \"rt.h\"\nunsigned many_sum(void);\n"
      "int main(void) { rt_putu(many_sum()); rt_puts(\"\\n\"); return 0; }\n";
  put("got.py", R"(import sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
got = f.get_section_by_name('.got')
base = f.get_section_by_name('.symtab').get_symbol_by_name('_GLOBAL_OFFSET_TABLE_')[0]
print(hex(base['st_value'] - got['sh_addr']), got['sh_size'] // 4)
)");
  ASSERT_NO_FATAL_FAILURE(compile("use.c", use_c));
  ASSERT_NO_FATAL_FAILURE(compile("usepie.c", use_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  struct row {
    const char* name;
    bool shared;
    const char* flags;
    int globals;
  };
  const std::vector<row> rows = {
      {"so-pic", true, "-fpic", 1100},   {"so-PIC", true, "-fPIC", 1100}, {"pie-pie", false, "-fpie", 1100},
      {"pie-PIE", false, "-fPIE", 1100}, {"so-small", true, "-fpic", 10}, {"pie-small", false, "-fpie", 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = row.name;
    ASSERT_NO_FATAL_FAILURE(compile(name + ".c", many_c(row.globals), row.flags));
    std::string got_file, program = "run-" + name;
    if (row.shared) {
      got_file = "lib" + name + ".so";
      ASSERT_NO_FATAL_FAILURE(link("-shared -soname " + got_file + " -o " + got_file + " " + name + ".o"));
      ASSERT_NO_FATAL_FAILURE(link("-o " + program + " start.o use.o rt.o " + got_file));
    } else {
      got_file = program;
      ASSERT_NO_FATAL_FAILURE(link("-pie -o " + program + " start.o usepie.o " + name + ".o rtpie.o"));
    }
    auto got = in_dir(std::string(EK_PYTHON) + " got.py " + got_file);
    std::istringstream fields(got.output);
    std::string bias;
    unsigned slots = 0;
    ASSERT_TRUE(fields >> bias >> slots) << got.output;
    EXPECT_GE(slots, static_cast<unsigned>(row.globals));
    EXPECT_EQ(bias, slots * 4 >= 0x1000 ? "0x1000" : "0x0") << slots << " slots";
    auto r = loader("--library-path . ./" + program);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, std::to_string(row.globals * (row.globals - 1) / 2) + "\n");
  }
}

// The dynamic relocation of a 16- or 32-bit field keeps the aligned type only
// at an address the field fits (R_SPARC_16 at even, R_SPARC_32 at multiples of
// 4), whichever of the two forms the input used; a local 32-bit target becomes
// RELATIVE when aligned.  The loader refuses an aligned type elsewhere and
// checks every field's value.
TEST_F(Dynamic, DynamicRelocationTypeFollowsTheFieldsAlignment) {
  ASSERT_NO_FATAL_FAILURE(assemble("ext", R"(
        .data
        .global ext_var, ext_small
        .type   ext_var, #object
        .type   ext_small, #object
        .size   ext_var, 4
        .size   ext_small, 2
        .align  4
ext_var: .word 5
        .set    ext_small, 0x1234
)"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libext.so -o libext.so ext.o"));
  struct slot {
    const char* input_type;
    int bytes;
    const char* target;
    int residue;
  };
  std::vector<slot> slots;
  for (const char* type : {"R_SPARC_32", "R_SPARC_UA32"})
    for (const char* target : {"ext_var", "local_target"})
      for (int residue = 0; residue < 4; residue++) slots.push_back({type, 4, target, residue});
  for (const char* type : {"R_SPARC_16", "R_SPARC_UA16"})
    for (int residue = 0; residue < 4; residue++) slots.push_back({type, 2, "ext_small", residue});
  // Slot i is 8 bytes at fields + 8 * i, its field at the slot's residue.
  std::string fields_s =
      "        .globl ext_var, ext_small\n        .data\n        .align 8\n        .global fields\nfields:\n";
  std::string table_c = "static const struct slot slots[] = {\n";
  for (const auto& s : slots) {
    fields_s += "        .align 8\n";
    if (s.residue) fields_s += "        .skip " + std::to_string(s.residue) + "\n";
    fields_s += std::string("        .reloc ., ") + s.input_type + ", " + s.target + "\n";
    fields_s += s.bytes == 4 ? "        .byte 0, 0, 0, 0\n" : "        .byte 0, 0\n";
    table_c += "  {" + std::to_string(s.bytes) + ", " + std::to_string(s.residue) + ", '" + s.target[0] + "'},\n";
  }
  fields_s += "        .align 8\n        .global local_target\n        .hidden local_target\nlocal_target: .word 0\n";
  ASSERT_NO_FATAL_FAILURE(assemble("fields", fields_s));
  // check_fields() answers a mask of the slots whose field is wrong.
  ASSERT_NO_FATAL_FAILURE(compile("check.c", R"(
extern unsigned char fields[];
extern int ext_var;
extern int local_target __attribute__((visibility("hidden")));
struct slot { unsigned char bytes, residue, target; };
)" + table_c + R"(};
unsigned check_fields(void) {
  unsigned wrong = 0;
  for (unsigned i = 0; i < sizeof slots / sizeof slots[0]; i++) {
    unsigned want = slots[i].target == 'e' ? (slots[i].bytes == 4 ? (unsigned)&ext_var : 0x1234) : (unsigned)&local_target;
    const unsigned char* p = fields + 8 * i + slots[i].residue;
    unsigned v = 0;
    for (unsigned k = 0; k < slots[i].bytes; k++) v = v << 8 | p[k];
    if (v != want) wrong |= 1u << i;
  }
  return wrong;
}
)",
                                  "-fPIC"));
  const char* const main_fields_c =
      "#include \"rt.h\"\nunsigned check_fields(void);\n"
      "int main(void) { rt_putx(check_fields()); rt_puts(\"\\n\"); return 0; }\n";
  ASSERT_NO_FATAL_FAILURE(compile("fmain.c", main_fields_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libfields.so -o libfields.so fields.o check.o libext.so"));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o fields-lib start.o fmain.o rtpie.o libfields.so libext.so -rpath-link ."));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o fields-pie start.o fmain.o fields.o check.o rtpie.o libext.so"));

  for (const char* file : {"libfields.so", "fields-pie"}) {
    SCOPED_TRACE(file);
    auto fields = symbol_value(file, "fields");
    std::map<uint64_t, std::string> types;  // offset -> type
    std::istringstream lines(relocations(file));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string offset, info, type;
      if (f >> offset >> info >> type && type.rfind("R_SPARC_", 0) == 0) types[std::stoull(offset, nullptr, 16)] = type;
    }
    for (size_t i = 0; i < slots.size(); i++) {
      const auto& s = slots[i];
      uint64_t where = fields + 8 * i + static_cast<uint64_t>(s.residue);
      ASSERT_EQ(where % 4, static_cast<uint64_t>(s.residue));
      bool aligned = where % static_cast<uint64_t>(s.bytes) == 0;
      std::string want = s.bytes == 2 ? (aligned ? "R_SPARC_16" : "R_SPARC_UA16")
                         : aligned    ? (std::string(s.target) == "local_target" ? "R_SPARC_RELATIVE" : "R_SPARC_32")
                                      : "R_SPARC_UA32";
      EXPECT_EQ(types[where], want) << s.input_type << " against " << s.target << " at residue " << s.residue;
    }
  }
  for (const char* program : {"fields-lib", "fields-pie"}) {
    auto r = loader(std::string("--library-path . ./") + program);
    EXPECT_EQ(r.status, 0) << program << "\n" << r.output;
    EXPECT_EQ(r.output, "00000000\n") << program;
  }
}

// -init and -fini name functions that are not the first of their output
// section: DT_INIT and DT_FINI hold those functions' addresses, and the
// loader runs the named initializer, not whatever starts .text.
TEST_F(Dynamic, InitAndFiniTagsHoldTheNamedFunctions) {
  ASSERT_NO_FATAL_FAILURE(compile("libinit.c", R"(
static int which;
void first_in_text(void) { which = 1; }
void lib_init(void) { which = 7; }
void lib_fini(void) { which = 9; }
int lib_which(void) { return which; }
)",
                                  "-fPIC -ffunction-sections"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libinit.so -init lib_init -fini lib_fini -o libinit.so libinit.o"));
  auto t = tags("libinit.so");
  ASSERT_EQ(t.count("INIT"), 1u) << readelf("-d libinit.so").output;
  ASSERT_EQ(t.count("FINI"), 1u) << readelf("-d libinit.so").output;
  EXPECT_EQ(std::stoull(t.find("INIT")->second, nullptr, 16), symbol_value("libinit.so", "lib_init"));
  EXPECT_EQ(std::stoull(t.find("FINI")->second, nullptr, 16), symbol_value("libinit.so", "lib_fini"));
  EXPECT_LT(symbol_value("libinit.so", "first_in_text"), symbol_value("libinit.so", "lib_init"));
  ASSERT_NO_FATAL_FAILURE(compile("useinit.c", R"(#include "rt.h"
int lib_which(void);
int main(void) {
  rt_puts("init ");
  rt_putu(lib_which());
  rt_puts("\n");
  return 0;
}
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o useinit start.o useinit.o rt.o libinit.so"));
  auto r = loader("--library-path . ./useinit");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "init 7\n");
}

// Two static initial-exec variables of a shared object: each has its own
// R_SPARC_TLS_TPOFF32 record, whose addend places it in the module's block.
TEST_F(Dynamic, StaticInitialExecVariablesOfASharedObjectKeepTheirOffsets) {
  ASSERT_NO_FATAL_FAILURE(compile("libie.c", R"(
static __thread int t_a __attribute__((tls_model("initial-exec"))) = 111;
static __thread int t_b __attribute__((tls_model("initial-exec"))) = 122;
int get_a(void) { return t_a; }
int get_b(void) { return t_b; }
void set_a(int v) { t_a = v; }
void set_b(int v) { t_b = v; }
)",
                                  "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libie.so -o libie.so libie.o"));
  std::istringstream lines(relocations("libie.so"));
  int records = 0;
  for (std::string line; std::getline(lines, line);) records += line.find("R_SPARC_TLS_TPOFF32") != std::string::npos;
  EXPECT_EQ(records, 2) << relocations("libie.so");
  ASSERT_NO_FATAL_FAILURE(compile("useie.c", progtest::two_variables_main_c));
  ASSERT_NO_FATAL_FAILURE(link("-o useie start.o useie.o rt.o libie.so"));
  auto r = loader("--library-path . ./useie");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "111 122 122 5\n");
}

// A locally bound IFUNC whose address PIC code loads from its GOT slot: in a
// shared object and in a PIE the slot gets an R_SPARC_IRELATIVE record, so
// that it holds the resolver's answer and a call through it reaches the
// implementation, not the resolver.
TEST_F(Dynamic, GotSlotOfALocalIfuncIsResolvedAtLoadTime) {
  const char* const ifunc_c = R"(
static int implementation(void) { return 42; }
static int resolved;
__attribute__((used)) static int (*resolve(void))(void) {
  resolved++;
  return implementation;
}
extern int f(void);
__asm__(".type f, %gnu_indirect_function\n.set f, resolve\n");
int (*address_of_f(void))(void) { return f; }
int times_resolved(void) { return resolved; }
)";
  const char* const main_ifunc_c = R"(#include "rt.h"
int (*address_of_f(void))(void);
int times_resolved(void);
int main(void) {
  int before = times_resolved();
  int value = address_of_f()();
  int by_the_call = times_resolved() - before;
  rt_puts(before > 0 ? "resolved at load, f " : "not resolved at load, f ");
  rt_putu(value);
  rt_puts(", resolver calls by the call ");
  rt_putu(by_the_call);
  rt_puts("\n");
  return 0;
}
)";
  ASSERT_NO_FATAL_FAILURE(compile("ifunc.c", ifunc_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("mainifunc.c", main_ifunc_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(compile("rtpie.c", progtest::runtime_c, "-fPIE"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname libifunc.so -o libifunc.so ifunc.o"));
  ASSERT_NO_FATAL_FAILURE(link("-o useifunc start.o mainifunc.o rt.o libifunc.so"));
  ASSERT_NO_FATAL_FAILURE(link("-pie -o ifuncpie start.o mainifunc.o ifunc.o rtpie.o"));
  // llvm-readelf has no name for the type: its number, in the info word.
  constexpr uint32_t R_SPARC_IRELATIVE = 249;
  for (const char* file : {"libifunc.so", "ifuncpie"}) {
    SCOPED_TRACE(file);
    std::istringstream lines(relocations(file));
    int irelative = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string offset, info;
      if (f >> offset >> info && info.size() == 8 && std::isxdigit(static_cast<unsigned char>(info[0])))
        irelative += (std::stoul(info, nullptr, 16) & 0xff) == R_SPARC_IRELATIVE;
    }
    EXPECT_EQ(irelative, 1) << relocations(file);
  }
  for (const char* program : {"useifunc", "ifuncpie"}) {
    SCOPED_TRACE(program);
    auto r = loader(std::string("--library-path . ./") + program);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "resolved at load, f 42, resolver calls by the call 0\n");
  }
}
