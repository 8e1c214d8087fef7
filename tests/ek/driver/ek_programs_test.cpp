// Whole programs linked by ek and run under qemu-sparc: a multi-file C
// program with tables of data and function pointers, .bss and merged strings;
// archive members pulled in on demand; C++ with COMDAT groups, vtables and
// constructor tables; static TLS under each access model; a relocatable link
// linked again; raw, Intel Hex and S-record outputs checked byte for byte
// against the ELF output's segments; a script with memory regions and load
// addresses; board programs linked in all five image formats, each compared
// with the ELF link, the raw image run under qemu-sparc by its own start-up.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ek/image_reader.h"
#include "tests/ek/programs.h"
#include "testutil.h"

namespace {

using progtest::Program;

// ---- a multi-file C program ----

const char* const ops_c = R"(
#include "rt.h"
int op_add(int a, int b) { return a + b; }
int op_sub(int a, int b) { return a - b; }
int op_mul(int a, int b) { return a * b; }
struct op { const char* name; int (*fn)(int, int); };
const struct op op_table[] = {{"add", op_add}, {"sub", op_sub}, {"mul", op_mul}};
const unsigned op_count = sizeof op_table / sizeof op_table[0];
unsigned op_uses[16];
const char* ops_banner(void) { return "banner shared by both files"; }
const char* ops_tail(void) { return "by both files"; }
)";

const char* const main_c = R"(
#include "rt.h"
struct op { const char* name; int (*fn)(int, int); };
extern const struct op op_table[];
extern const unsigned op_count;
extern unsigned op_uses[16];
const char* ops_banner(void);
const char* ops_tail(void);
int op_add(int, int);
int op_mul(int, int);
static int twice(int a, int b) { return op_add(a, a) + b - b; }
/* A writable table of function pointers, rearranged at run time. */
int (*handlers[])(int, int) = {op_mul, twice, op_add};
int seed = 7;
static unsigned scratch[4096];
int main(void) {
  for (unsigned i = 0; i < op_count; i++) {
    rt_puts(op_table[i].name);
    rt_puts(" ");
    rt_putu((unsigned)op_table[i].fn(seed, 3));
    rt_puts("\n");
    op_uses[i]++;
  }
  int (*first)(int, int) = handlers[0];
  handlers[0] = handlers[2];
  handlers[2] = first;
  for (unsigned i = 0; i < 3; i++) {
    rt_putu((unsigned)handlers[i](seed, 5));
    rt_puts(i < 2 ? " " : "\n");
  }
  unsigned sum = 0;
  for (unsigned i = 0; i < 4096; i++) sum += scratch[i];
  for (unsigned i = 0; i < 16; i++) sum += op_uses[i];
  scratch[4095] = sum;
  rt_puts("bss sum ");
  rt_putu(sum);
  rt_puts("\n");
  /* The same literal in both files is one string; a literal that is the
     tail of another shares its bytes. */
  const char* mine = "banner shared by both files";
  rt_puts(ops_banner());
  rt_puts(mine == ops_banner() ? ": merged\n" : ": not merged\n");
  rt_puts(ops_tail() == mine + 14 ? "tail merged\n" : "tail apart\n");
  return (int)scratch[4095];
}
)";

const char* const c_program_output =
    "add 10\nsub 4\nmul 21\n"
    "12 14 35\n"
    "bss sum 3\n"
    "banner shared by both files: merged\n"
    "tail merged\n";
const int c_program_status = 3;

// ---- C++: inline functions, templates and vtables in COMDAT groups ----

const char* const shapes_h = R"(
#include "rt.h"
struct Shape {
  virtual unsigned area() const = 0;
  virtual const char* name() const = 0;
};
template <typename T> __attribute__((noinline)) T twice(T v) { return v + v; }
/* One counter for the whole program, however many objects inline this. */
inline unsigned next_ticket() { static unsigned n = 0; return ++n; }
struct Square : Shape {
  unsigned side;
  explicit Square(unsigned s) : side(s) {}
  unsigned area() const override { return side * side; }
  const char* name() const override { return "square"; }
};
struct Rect : Square {
  unsigned other;
  Rect(unsigned a, unsigned b) : Square(a), other(b) {}
  unsigned area() const override { return twice(side * other) / 2; }
  const char* name() const override { return "rect"; }
};
struct Announce {
  explicit Announce(const char* what) {
    rt_puts("ctor "); rt_puts(what); rt_puts(" ticket "); rt_putu(next_ticket()); rt_puts("\n");
  }
};
void describe(const Shape& s);
const Shape& other_shape();
unsigned other_twice(unsigned v);
)";

const char* const shapes_a_cpp = R"(
#include "shapes.h"
static Announce first("a");
static Square big(9);
__attribute__((constructor(101))) static void early() { rt_puts("priority constructor\n"); }
__attribute__((destructor)) static void late() { rt_puts("destructor\n"); }
extern "C" int main() {
  Rect r(3, 4);
  const Shape* shapes[] = {&big, &r, &other_shape()};
  for (const Shape* s : shapes) describe(*s);
  rt_puts("twice "); rt_putu(twice(21u)); rt_puts(" "); rt_putu(other_twice(21));
  rt_puts(" ticket "); rt_putu(next_ticket()); rt_puts("\n");
  return 0;
}
)";

const char* const shapes_b_cpp = R"(
#include "shapes.h"
static Announce second("b");
static Rect wide(2, 8);
void describe(const Shape& s) { rt_puts(s.name()); rt_puts(" "); rt_putu(s.area()); rt_puts("\n"); }
const Shape& other_shape() { return wide; }
unsigned other_twice(unsigned v) { return twice(v) + next_ticket() * 0; }
)";

const char* const cxx_program_output =
    "priority constructor\n"
    "ctor a ticket 1\n"
    "ctor b ticket 2\n"
    "square 81\n"
    "rect 12\n"
    "rect 16\n"
    "twice 42 42 ticket 4\n"
    "destructor\n";

class Programs : public Program {
 protected:
  void build_c_program() {
    ASSERT_NO_FATAL_FAILURE(compile("ops.c", ops_c));
    ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  }
  void build_cxx_program() {
    put("shapes.h", shapes_h);
    ASSERT_NO_FATAL_FAILURE(compile("shapes_a.cpp", shapes_a_cpp));
    ASSERT_NO_FATAL_FAILURE(compile("shapes_b.cpp", shapes_b_cpp));
  }
  // llvm-readelf's symbol table rows of the file that name the symbol, split
  // into words: Num: Value Size Type Bind Vis Ndx Name.
  std::vector<std::vector<std::string>> symbol_rows(const std::string& file, const std::string& symbol) {
    auto r = in_dir(std::string(EK_LLVM_READELF) + " -s --wide " + file);
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() == 8 && w[7] == symbol) rows.push_back(w);
    }
    return rows;
  }
  // How many symbols of that name the file defines.
  int definitions_of(const std::string& file, const std::string& symbol) {
    int n = 0;
    for (auto& w : symbol_rows(file, symbol)) n += w[6] != "UND";
    return n;
  }
};

TEST_F(Programs, MultiFileCProgramWithTablesBssAndMergedStrings) {
  ASSERT_NO_FATAL_FAILURE(build_c_program());
  link_and_run("prog", "ops.o main.o", c_program_output, c_program_status);
}

TEST_F(Programs, ArchiveMembersArePulledInOnDemand) {
  // fmt.o needs twice.o, which comes before it; rt.o comes from a second
  // archive; unused.o is needed by nobody and stays out.
  ASSERT_NO_FATAL_FAILURE(compile("twice.c", "unsigned lib_twice(unsigned v) { return 2 * v; }\n"));
  ASSERT_NO_FATAL_FAILURE(compile("fmt.c",
                                  "#include \"rt.h\"\nunsigned lib_twice(unsigned);\n"
                                  "void lib_fmt(unsigned v) { rt_puts(\"fmt \"); rt_putu(lib_twice(v)); "
                                  "rt_puts(\"\\n\"); }\n"));
  ASSERT_NO_FATAL_FAILURE(compile("unused.c",
                                  "#include \"rt.h\"\nint lib_unused_data = 5;\n"
                                  "void lib_unused(void) { rt_puts(\"unused\\n\"); }\n"));
  ASSERT_NO_FATAL_FAILURE(compile("app.c", "void lib_fmt(unsigned);\nint main(void) { lib_fmt(21); return 0; }\n"));
  std::string quibar = std::string(EK_TOOLS_DIR) + "/quibar";
  auto r = in_dir(quibar + " libfmt.a twice.o fmt.o unused.o && " + quibar + " librt.a rt.o");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NO_FATAL_FAILURE(link("-o app start.o app.o libfmt.a librt.a"));
  r = run("app");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "fmt 42\n");
  EXPECT_EQ(definitions_of("app", "lib_twice"), 1);
  EXPECT_EQ(definitions_of("app", "rt_start"), 1);
  EXPECT_EQ(definitions_of("app", "lib_unused"), 0);
  EXPECT_EQ(definitions_of("app", "lib_unused_data"), 0);

  // A member's reference to a symbol that only an earlier archive defines is
  // not satisfied by going back to it.
  r = in_dir(quibar + " libtwice.a twice.o && " + quibar + " libfmtonly.a fmt.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(progtest::ek_binary() + " -o late start.o rt.o libtwice.a app.o libfmtonly.a");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("undefined reference to `lib_twice'"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e late").status, 0);
}

TEST_F(Programs, CxxComdatGroupsVtablesAndConstructorTables) {
  ASSERT_NO_FATAL_FAILURE(build_cxx_program());
  link_and_run("shapes", "shapes_a.o shapes_b.o", cxx_program_output);
  // Both objects carry the template, the vtables and the shared counter in
  // COMDAT groups; the program keeps one of each.
  for (const char* symbol : {"_Z5twiceIjET_S0_", "_ZTV4Rect", "_ZNK4Rect4areaEv", "_ZZ11next_ticketvE1n"}) {
    EXPECT_EQ(definitions_of("shapes_a.o", symbol), 1) << symbol;
    EXPECT_EQ(definitions_of("shapes_b.o", symbol), 1) << symbol;
    EXPECT_EQ(definitions_of("shapes", symbol), 1) << symbol;
  }
}

// ---- static TLS ----

const char* const tls_data_c = R"(
__thread int tls_counter = 5;
__thread char tls_name[8] = "thread";
__thread unsigned tls_zeros[10];
__thread long long tls_wide __attribute__((aligned(16))) = 0x1122334455667788LL;
)";

const char* const tls_main_c = R"(
#include "rt.h"
extern __thread int tls_counter;
extern __thread char tls_name[8];
extern __thread unsigned tls_zeros[10];
extern __thread long long tls_wide;
static __thread unsigned tls_own = 40;
static __thread unsigned tls_own_zero;
__attribute__((noinline)) static void bump(void) {
  tls_counter += 2;
  tls_own++;
  tls_zeros[9] = 9;
  tls_own_zero = 3;
}
int main(void) {
  rt_puts(tls_name);
  rt_puts(" ");
  rt_putu((unsigned)tls_counter);
  rt_puts(" ");
  rt_putu(tls_own);
  rt_puts(" ");
  unsigned z = tls_own_zero;
  for (int i = 0; i < 10; i++) z += tls_zeros[i];
  rt_putu(z);
  rt_puts(" ");
  rt_putx((unsigned)(tls_wide >> 32));
  rt_putx((unsigned)tls_wide);
  rt_puts(" ");
  rt_putu((unsigned)&tls_wide & 15);
  rt_puts("\n");
  bump();
  rt_putu((unsigned)tls_counter);
  rt_puts(" ");
  rt_putu(tls_own);
  rt_puts(" ");
  rt_putu(tls_zeros[9] + tls_own_zero);
  rt_puts("\n");
  return 0;
}
)";

// The runtime copies .tdata below the thread pointer and clears .tbss; the
// program reads and writes variables of its own and of another object, under
// each model the compiler offers (the static link turns the general ones into
// direct thread-pointer offsets).
TEST_F(Programs, StaticTlsUnderEachAccessModel) {
  ASSERT_NO_FATAL_FAILURE(compile("tls_data.c", tls_data_c));
  for (const char* model : {"local-exec", "initial-exec", "local-dynamic", "global-dynamic"}) {
    SCOPED_TRACE(model);
    std::string name = std::string("tls_") + model;
    for (char& c : name)
      if (c == '-') c = '_';
    ASSERT_NO_FATAL_FAILURE(compile(name + ".c", tls_main_c, std::string("-ftls-model=") + model));
    link_and_run(name, name + ".o tls_data.o", "thread 5 40 0 1122334455667788 0\n7 41 12\n");
  }
  // The program's thread-local symbols keep their type, and their values are
  // offsets in the TLS segment.
  for (const char* symbol : {"tls_own", "tls_own_zero", "tls_counter", "tls_zeros"}) {
    auto rows = symbol_rows("tls_local_exec", symbol);
    ASSERT_EQ(rows.size(), 1u) << symbol;
    EXPECT_EQ(rows[0][3], "TLS") << symbol;
    EXPECT_LT(std::stoul(rows[0][1], nullptr, 16), 0x60u) << symbol;
  }
}

// ---- a relocatable link, linked again ----

TEST_F(Programs, RelocatableLinkThenFinalLinkRuns) {
  ASSERT_NO_FATAL_FAILURE(build_c_program());
  ASSERT_NO_FATAL_FAILURE(build_cxx_program());
  struct {
    const char* objects;
    const char* output;
    int status;
  } cases[] = {
      {"ops.o main.o", c_program_output, c_program_status},
      {"shapes_a.o shapes_b.o", cxx_program_output, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.objects);
    ASSERT_NO_FATAL_FAILURE(link("-r -o combined.o " + std::string(c.objects)));
    auto r = in_dir(std::string(EK_LLVM_READELF) + " -h combined.o");
    EXPECT_NE(r.output.find("REL (Relocatable file)"), std::string::npos) << r.output;
    link_and_run("relinked", "combined.o", c.output, c.status);
  }
  // The groups survive the relocatable link, one copy each.
  ASSERT_NO_FATAL_FAILURE(link("-r -o combined.o shapes_a.o shapes_b.o"));
  auto r = in_dir(std::string(EK_LLVM_READELF) + " -g combined.o");
  EXPECT_NE(r.output.find("[_ZTV4Rect]"), std::string::npos) << r.output;
  EXPECT_EQ(definitions_of("combined.o", "_ZTV4Rect"), 1);
  EXPECT_EQ(definitions_of("combined.o", "_Z5twiceIjET_S0_"), 1);
}

// ---- raw and hex outputs ----

// Checks an output of ek, read by the tests' image reader, against the
// loadable bytes of an ELF link of the same inputs: each allocated section
// with contents, read from its PT_LOAD segment and placed at its load
// address.  A raw image starts at the lowest load address and holds zeros
// between sections; Intel Hex, S-records and Verilog hold exactly those bytes,
// the first two with good checksums and the entry as start address.
// Tektronix hex places the bytes at the sections' run addresses, in 32-byte
// blocks that leave out blocks of zeros, and gives each section's range and
// each symbol's address as the ELF link has them.
const char* const load_check_py = R"PY(
from elftools.elf.elffile import ELFFile

elf_path, kind, path = sys.argv[1:4]
want = {}
with open(elf_path, 'rb') as f:
    elf = ELFFile(f)
    entry = elf.header['e_entry']
    segments = [s for s in elf.iter_segments() if s['p_type'] == 'PT_LOAD']
    ranges = {}
    symbols = {}
    run_bytes = {}
    for sec in elf.iter_sections():
        if sec['sh_type'] == 'SHT_SYMTAB':
            for sym in sec.iter_symbols():
                # A thread-local symbol's ELF value is its offset in the TLS segment, not an address.
                if sym.name and sym['st_shndx'] != 'SHN_UNDEF' and sym['st_info']['type'] not in ('STT_SECTION', 'STT_FILE', 'STT_TLS'):
                    symbols[sym.name] = sym['st_value']
        if (sec['sh_flags'] & 2) and sec['sh_size'] != 0:
            ranges[sec.name] = (sec['sh_addr'], sec['sh_addr'] + sec['sh_size'])
        if not (sec['sh_flags'] & 2) or sec['sh_type'] == 'SHT_NOBITS' or sec['sh_size'] == 0:
            continue
        for i, b in enumerate(sec.data()):
            run_bytes[sec['sh_addr'] + i] = b
        homes = [s for s in segments if s['p_offset'] <= sec['sh_offset'] and
                 sec['sh_offset'] + sec['sh_size'] <= s['p_offset'] + s['p_filesz']]
        if not homes:
            fail('section %s is in no PT_LOAD segment' % sec.name)
        seg = homes[0]
        at = sec['sh_offset'] - seg['p_offset']
        data = seg.data()[at:at + sec['sh_size']]
        if data != sec.data():
            fail('section %s differs from its segment' % sec.name)
        for i, b in enumerate(data):
            want[seg['p_paddr'] + at + i] = b
if not want:
    fail('no loadable bytes')

raw = open(path, 'rb').read()
if kind == 'binary' and len(raw) != max(want) + 1 - min(want):
    fail('image of %d bytes, expected %d' % (len(raw), max(want) + 1 - min(want)))
got, start, tek_ranges, tek_symbols = read_image(kind, raw, min(want))
if kind == 'binary':
    # Zeros between the sections are bytes of none of them.
    got = {a: b for a, b in got.items() if a in want or b != 0}
elif kind == 'tekhex':
    for name, r in ranges.items():
        if tek_ranges.get(name) != r:
            fail('section %s at %s, expected %s' % (name, tek_ranges.get(name), r))
    if 'main' not in tek_symbols:
        fail('no symbol main')
    for name, v in tek_symbols.items():
        if name in symbols and symbols[name] != v:
            fail('symbol %s at %#x, expected %#x' % (name, v, symbols[name]))
    # Blocks are written whole: the bytes around the sections' own are zeros.
    for a in [a for a in got if a not in run_bytes]:
        if got.pop(a) != 0:
            fail('byte at %#x outside the sections' % a)
    want = {a: b for a, b in run_bytes.items() if b != 0 or a in got}
    start = None

missing = sorted(a for a in want if a not in got)
extra = sorted(a for a in got if a not in want)
wrong = sorted(a for a in want if a in got and got[a] != want[a])
if missing or extra or wrong:
    fail('missing %s extra %s wrong %s' % ([hex(a) for a in missing[:4]], [hex(a) for a in extra[:4]],
                                          [hex(a) for a in wrong[:4]]))
if kind != 'binary' and start is not None and start != entry:
    fail('start address %#x, entry %#x' % (start, entry))
print('ok %d bytes' % len(want))
)PY";

class LoadableBytes : public Programs {
 protected:
  // Runs the checker; gives its report.
  ektest::command_result check(const std::string& elf, const std::string& kind, const std::string& file) {
    put("load_check.py", std::string(imagetest::image_reader_py) + load_check_py);
    return in_dir(std::string(EK_PYTHON) + " load_check.py " + elf + " " + kind + " " + file);
  }
};

// ---- a script with memory regions and load addresses ----

const char* const rom_ram_c = R"(
#include "rt.h"
extern char _data_start[], _data_end[], _data_load[], _bss_start[], _bss_end[], _ram_end[];
extern const unsigned _table_words;
int counter = 41;
const char* greeting = "initialised data";
static unsigned buffer[64];
int main(void) {
  counter++;
  unsigned sum = 0;
  for (unsigned i = 0; i < 64; i++) sum += buffer[i];
  rt_puts(greeting);
  rt_puts(" ");
  rt_putu((unsigned)counter);
  rt_puts(" bss ");
  rt_putu(sum);
  rt_puts("\ndata ");
  rt_putx((unsigned)_data_start);
  rt_puts(" load ");
  rt_putx((unsigned)_data_load);
  rt_puts(" size ");
  rt_putu((unsigned)(_data_end - _data_start));
  rt_puts("\nbss ");
  rt_putx((unsigned)_bss_start);
  rt_puts(" ram end ");
  rt_putx((unsigned)_ram_end);
  rt_puts(" words ");
  rt_putu((unsigned)&_table_words);
  rt_puts("\n");
  return 0;
}
)";

// The script: ROM holds code, read-only data and the load image of .data;
// RAM holds .data and .bss.  The load address of .data is given before its
// contents (AT) or after its region (AT>).
std::string rom_ram_script(const std::string& at_before, const std::string& at_after) {
  return R"(
MEMORY
{
  ROM (rx)  : ORIGIN = 0x10000, LENGTH = 0x10000
  RAM (rwx) : ORIGIN = 0x200000, LENGTH = 0x8000
}
ENTRY(_start)
SECTIONS
{
  .text : { *(.text .text.*) } > ROM
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > ROM
  .data : )" +
         at_before + R"( { _data_start = .; *(.data .data.*) _data_end = .; } > RAM )" + at_after + R"(
  _data_load = LOADADDR(.data);
  /* A page of its own: a loader that zeroes whole pages for a segment
     without file contents would clear .data sharing its first page. */
  .bss ALIGN(0x1000) : { _bss_start = .; *(.bss .bss.* COMMON) _bss_end = .; } > RAM
  _ram_end = ORIGIN(RAM) + LENGTH(RAM);
  _table_words = SIZEOF(.data) / 4;
  /DISCARD/ : { *(.comment) }
}
)";
}

TEST_F(LoadableBytes, CustomScriptWithMemoryRegionsAndLoadAddresses) {
  ASSERT_NO_FATAL_FAILURE(compile("rom_ram.c", rom_ram_c));
  struct {
    const char* name;
    const char* at_before;
    const char* at_after;
  } cases[] = {
      {"region", "", "AT> ROM"},
      {"fixed", "AT(0x30000)", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(std::string(c.name) + ".ld", rom_ram_script(c.at_before, c.at_after));
    std::string out = std::string("rom_") + c.name;
    std::string link_args = "-T " + std::string(c.name) + ".ld -o " + out + " start.o rom_ram.o rt.o";
    ASSERT_NO_FATAL_FAILURE(link(link_args));

    // .data runs in RAM and loads from ROM: right after .rodata, or where AT says.
    auto r = in_dir(std::string(EK_PYTHON) + " -c \"" +
                    "from elftools.elf.elffile import ELFFile\n"
                    "e = ELFFile(open('" +
                    out +
                    "', 'rb'))\n"
                    "s = {x.name: x for x in e.iter_sections()}\n"
                    "ro = s['.rodata']\n"
                    "d = s['.data']\n"
                    "al = d['sh_addralign']\n"
                    "print('%x %x %x' % (ro['sh_addr'] + ro['sh_size'] + al - 1 & -al, d['sh_addr'], d['sh_size']))\n"
                    "print('%x' % s['.bss']['sh_addr'])\n"
                    "for g in e.iter_segments():\n"
                    "  if g['p_type'] == 'PT_LOAD' and g['p_vaddr'] == d['sh_addr']: print('%x' % g['p_paddr'])\n\"");
    ASSERT_EQ(r.status, 0) << r.output;
    unsigned rodata_end = 0, data_vma = 0, data_size = 0, bss_vma = 0, data_lma = 0;
    ASSERT_EQ(sscanf(r.output.c_str(), "%x %x %x\n%x\n%x", &rodata_end, &data_vma, &data_size, &bss_vma, &data_lma), 5)
        << r.output;
    EXPECT_EQ(data_vma, 0x200000u);
    unsigned expected_lma = std::string(c.name) == "region" ? rodata_end : 0x30000u;
    EXPECT_EQ(data_lma, expected_lma);
    ASSERT_EQ(data_size, 8u);  // counter and greeting

    // qemu loads segments at their run addresses, so the program runs and
    // sees the script's symbols.
    r = run(out);
    EXPECT_EQ(r.status, 0);
    char expected[256];
    snprintf(expected, sizeof expected,
             "initialised data 42 bss 0\ndata %08x load %08x size 8\nbss %08x ram end 00208000 words 2\n", data_vma,
             expected_lma, bss_vma);
    EXPECT_EQ(r.output, expected);
  }
}

// Raw and hex outputs carry no headers, so the comparison is made under the
// ROM script; their strings are merged as the ELF link merges them.  The
// images hold .data's bytes at its load address in ROM.
TEST_F(LoadableBytes, ImageOutputsHoldTheElfOutputsLoadableBytes) {
  put("rom.ld", rom_ram_script("", "AT> ROM"));
  ASSERT_NO_FATAL_FAILURE(compile("rom_ram.c", rom_ram_c));
  std::string inputs = " -T rom.ld start.o rom_ram.o rt.o";
  ASSERT_NO_FATAL_FAILURE(link("-o rom" + inputs));
  auto r = run("rom");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("initialised data 42 bss 0\n", 0), 0u) << r.output;
  for (const char* kind : {"binary", "ihex", "srec", "tekhex", "verilog"}) {
    SCOPED_TRACE(kind);
    std::string out = std::string("rom.") + kind;
    ASSERT_NO_FATAL_FAILURE(link(std::string("--oformat ") + kind + " -o " + out + inputs));
    r = check("rom", kind, out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("ok ", 0), 0u) << r.output;
  }
  // The checker itself rejects an image that differs in one byte.
  ASSERT_EQ(in_dir("cp rom.binary bad.binary && printf '\\377' | dd of=bad.binary bs=1 seek=64 conv=notrunc "
                   "2>/dev/null")
                .status,
            0);
  EXPECT_NE(check("rom", "binary", "bad.binary").status, 0);
}

// A program for a board: code and constants in ROM, .data run in RAM and
// loaded from ROM, then .bss and a stack that take room in RAM but load
// nothing.  One function and one object are never used.
const char* const board_c = R"(
#include "rt.h"
int counter = 42;
int table[15] = {1, 2, 3};
int zeroed;
const char message[] = "image";
const char spare[] = "never read";
__attribute__((noinline)) int unused(int x) { return x * 3 + counter; }
int main(void) {
  zeroed = counter + message[1];
  rt_puts(message);
  return table[1] + zeroed;
}
)";

const char* const board_ld = R"(
MEMORY
{
  ROM (rx)  : ORIGIN = 0x10000, LENGTH = 0x10000
  RAM (rwx) : ORIGIN = 0x200000, LENGTH = 0x8000
}
ENTRY(_start)
SECTIONS
{
  .text : { *(.text .text.*) } > ROM
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > ROM
  .data : { *(.data .data.*) } > RAM AT> ROM
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM
  .stack (NOLOAD) : { . += 1K; } > RAM
}
)";

// Each line of the map that starts an output section of the memory regions:
// name, address, size and load address.
std::set<std::string> placements(const std::string& map) {
  std::set<std::string> found;
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);)
    for (const char* name : {".text ", ".rodata ", ".data ", ".bss ", ".stack "})
      if (line.rfind(name, 0) == 0) found.insert(line);
  return found;
}

// An image is the same link as the ELF output, written in another form: the
// same script places every section at the same address, NOLOAD sections take
// their room in RAM, the ELF inputs' unused sections are collected, and the
// image holds the ELF link's loadable bytes.
TEST_F(LoadableBytes, ImagesOfABoardScriptAreTheElfLinkInAnotherForm) {
  put("board.ld", board_ld);
  ASSERT_NO_FATAL_FAILURE(compile("board.c", board_c, "-fwritable-strings -ffunction-sections -fdata-sections"));
  ASSERT_NO_FATAL_FAILURE(compile("rt_w.c", progtest::runtime_c, "-fwritable-strings"));
  const std::string inputs =
      " -T board.ld --gc-sections --print-gc-sections --print-memory-usage start.o board.o rt_w.o";
  auto elf = in_dir(progtest::ek_binary() + " -Map board.map -o board" + inputs);
  ASSERT_EQ(elf.status, 0) << elf.output;
  for (const char* removed : {"removing unused section '.text.unused' in file 'board.o'",
                              "removing unused section '.rodata.spare' in file 'board.o'"})
    EXPECT_NE(elf.output.find(removed), std::string::npos) << elf.output;
  // RAM is used up to the end of the stack.
  auto r = in_dir(std::string(EK_PYTHON) +
                  " -c \"from elftools.elf.elffile import ELFFile\n"
                  "s = ELFFile(open('board', 'rb')).get_section_by_name('.stack')\n"
                  "print('RAM: %11d B' % (s['sh_addr'] + s['sh_size'] - 0x200000))\"");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(elf.output.find(r.output.substr(0, r.output.size() - 1)), std::string::npos) << r.output << elf.output;
  std::set<std::string> elf_places = placements(get("board.map"));
  ASSERT_EQ(elf_places.size(), 5u);

  for (const char* kind : {"binary", "ihex", "srec", "tekhex", "verilog"}) {
    SCOPED_TRACE(kind);
    std::string out = std::string("board.") + kind;
    r = in_dir(progtest::ek_binary() + " --oformat " + kind + " -Map " + out + ".map -o " + out + inputs);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, elf.output);  // the same collection and memory usage, nothing more
    std::set<std::string> places = placements(get(out + ".map"));
    // NOLOAD sections load nothing: only ELF gives them load addresses of their own.
    for (const std::string& line : elf_places) {
      std::string run_part = line.substr(0, line.find(" load address"));
      bool found = false;
      for (const std::string& p : places) found = found || p.substr(0, p.find(" load address")) == run_part;
      EXPECT_TRUE(found) << line;
      if (line.rfind(".bss", 0) != 0 && line.rfind(".stack", 0) != 0) {
        EXPECT_EQ(places.count(line), 1u) << line;
      }
    }
    r = check("board", kind, out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("ok ", 0), 0u) << r.output;
  }
}

// ---- board images, table of programs ----

// A board's start-up: board_reset comes first in PROM (the test runtime's
// start.o brings only the system-call gate here), board_start copies .data
// and the TLS image from their load addresses in PROM, clears .bss, sets the
// thread pointer after the TLS block and runs the constructor list, whose
// first word the script stores as the count of entries, as an RTOS does.
const char* const board_start_s = R"(
        .section .text.start,"ax",@progbits
        .global board_reset
board_reset:
        mov     %g0, %fp
        sub     %sp, 96, %sp
        call    board_start
         nop
        mov     1, %g1
        ta      0x10
        .section .note.GNU-stack,"",@progbits
)";

const char* const board_crt_c = R"(
typedef void (*ctor_fn)(void);
extern char __data_start[], __data_end[], __data_load[], __bss_start[], __bss_end[];
extern char __tls_start[], __tdata_end[], __tls_end[], __tdata_load[];
extern const unsigned long __CTOR_LIST__[];
int main(void);
static char tls_area[512] __attribute__((aligned(64)));
static void copy(char* to, const char* from, const char* end) {
  volatile char* t = to;
  while (to < end) *t++ = *from++, to++;
}
static void clear(char* to, const char* end) {
  volatile char* t = to;
  while (to < end) *t++ = 0, to++;
}
int board_start(void) {
  copy(__data_start, __data_load, __data_end);
  clear(__bss_start, __bss_end);
  unsigned size = (unsigned)(__tls_end - __tls_start + 7) & ~7u;
  char* tp = tls_area + sizeof tls_area - 64;
  char* block = tp - size;
  copy(block, __tdata_load, block + (__tdata_end - __tls_start));
  clear(block + (__tdata_end - __tls_start), tp);
  *(char**)tp = tp;
  __asm__ volatile("mov %0, %%g7" : : "r"(tp));
  unsigned count = __CTOR_LIST__[0];
  if (count > 16) return 99;
  for (unsigned i = count; i >= 1; i--) ((ctor_fn)__CTOR_LIST__[i])();
  return main();
}
)";

// Code and constants in PROM; .data and the TLS image run in RAM and load from
// PROM; .bss, the heap and the stack take room in RAM and load nothing.  The
// boot header and the constructor count are script data.
const char* const board_images_ld = R"(
MEMORY
{
  PROM (rx) : ORIGIN = 0x10000, LENGTH = 64K
  RAM (rwx) : ORIGIN = 0x200000, LENGTH = 64K
}
ENTRY(board_reset)
SECTIONS
{
  .text : { KEEP(*(.text.start)) *(.text .text.*) } > PROM
  .boot : {
    boot_header = .;
    LONG(0x424f4f54) SHORT(0x0102) BYTE(0x03) BYTE(0x04) QUAD(0x0011223344556677)
    LONG(board_reset) LONG(__heap_end - __heap_start)
  } > PROM
  .ctors : {
    __CTOR_LIST__ = .;
    LONG((__CTOR_END__ - __CTOR_LIST__) / 4 - 2)
    KEEP(*(.ctors))
    LONG(0)
    __CTOR_END__ = .;
  } > PROM
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > PROM
  .data : { __data_start = .; *(.data .data.*) . = ALIGN(4); __data_end = .; } > RAM AT> PROM
  __data_load = LOADADDR(.data);
  .tdata : { __tls_start = .; *(.tdata .tdata.*) __tdata_end = .; } > RAM AT> PROM
  __tdata_load = LOADADDR(.tdata);
  .tbss : { *(.tbss .tbss.*) __tls_end = .; } > RAM
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; } > RAM
  .heap (NOLOAD) : { __heap_start = .; . += 2K; __heap_end = .; } > RAM
  .stack (NOLOAD) : { . += 4K; __stack_top = .; } > RAM
  /DISCARD/ : { *(.comment) }
}
)";

// Constructors, the boot header and the heap the script reserves.
const char* const board_ctors_c = R"(
#include "rt.h"
extern const unsigned char boot_header[];
extern const unsigned long __CTOR_LIST__[];
extern char __heap_start[], __heap_end[];
static volatile unsigned runs;
__attribute__((constructor)) static void first(void) { runs = runs * 10 + 1; }
__attribute__((constructor)) static void second(void) { runs = runs * 10 + 2; }
int main(void) {
  rt_puts("ctors ");
  rt_putu((unsigned)__CTOR_LIST__[0]);
  rt_puts(" ran ");
  rt_putu(runs);
  rt_puts("\nboot");
  for (unsigned i = 0; i < 16; i++) {
    rt_puts(" ");
    rt_putx(boot_header[i]);
  }
  unsigned* heap = (unsigned*)__heap_start;
  heap[0] = 7;
  heap[(__heap_end - __heap_start) / 4 - 1] = 8;
  rt_puts("\nheap ");
  rt_putu(heap[0] + heap[(__heap_end - __heap_start) / 4 - 1]);
  rt_puts("\n");
  return 0;
}
)";

// Thread-local variables in local exec: .tdata holds words, .tbss a
// doubleword, so that the segment takes .tbss's alignment.
const char* const board_tls_c = R"(
#include "rt.h"
__thread int tv = 5;
__thread int tw = 9;
__thread long long tq;
int main(void) {
  tv += 2;
  tq += 0x1122334455667788LL;
  rt_puts("tls ");
  rt_putu((unsigned)tv);
  rt_puts(" ");
  rt_putu((unsigned)tw);
  rt_puts(" ");
  rt_putx((unsigned)(tq >> 32));
  rt_putx((unsigned)tq);
  rt_puts("\n");
  return 0;
}
)";

// Each object points at its own "hello"; one string is the other's tail.
const char* const board_strings_a_c = R"(
const char* hello_a = "hello";
const char* all_ok(void) { return "ALL OK\n"; }
)";
const char* const board_strings_b_c = R"(
const char* hello_b = "hello";
const char* newline(void) { return "\n"; }
)";
// A global and a local label in a merged section, and a word pointing into
// a string through its section's symbol.
const char* const board_strings_s = R"(
        .section .rodata.str1.1,"aMS",@progbits,1
        .globl shared_hello
shared_hello:
        .asciz "hello"
local_ok:
        .asciz "ALL OK\n"
        .section .data.asm,"aw",@progbits
        .globl asm_ok
asm_ok:
        .word .rodata.str1.1+10
        .section .note.GNU-stack,"",@progbits
)";
const char* const board_strings_main_c = R"(
#include "rt.h"
extern const char *hello_a, *hello_b, *asm_ok;
extern const char shared_hello[];
const char* all_ok(void);
const char* newline(void);
int main(void) {
  rt_puts(hello_a == hello_b && hello_a == shared_hello ? "one hello\n" : "two hellos\n");
  rt_puts(newline() == all_ok() + 6 ? "tail shared\n" : "tail apart\n");
  rt_puts(asm_ok == all_ok() + 4 ? "into the string\n" : "elsewhere\n");
  rt_puts(all_ok());
  return 0;
}
)";

// Sections that nothing reaches go; debugging information alone does not
// keep a variable.
const char* const board_gc_c = R"(
#include "rt.h"
unsigned debug_only = 0x5eed1e55;
__attribute__((noinline)) unsigned never_called(unsigned x) { return x * 0x0badcafe; }
unsigned used_word = 40;
int main(void) {
  rt_puts("gc ");
  rt_putu(used_word + 2);
  rt_puts("\n");
  return 0;
}
)";

// Writes a one-segment executable that loads a raw image at the ELF link's
// lowest load address and maps memory up to the end of the ELF link's
// highest segment, so that the board's own start-up runs it.
const char* const wrap_image_py = R"PY(
import struct, sys
from elftools.elf.elffile import ELFFile
elf_path, image_path, out_path = sys.argv[1:4]
with open(elf_path, 'rb') as f:
    elf = ELFFile(f)
    loads = [s for s in elf.iter_segments() if s['p_type'] == 'PT_LOAD']
    base = min(s['p_paddr'] for s in loads if s['p_filesz'])
    end = max(s['p_vaddr'] + s['p_memsz'] for s in loads)
    entry = elf.header['e_entry']
image = open(image_path, 'rb').read()
offset = 0x1000
header = b'\x7fELF\x01\x02\x01' + bytes(9) + struct.pack('>HHIIIIIHHHHHH', 2, 2, 1, entry, 52, 0, 0, 52, 32, 1, 40, 0, 0)
phdr = struct.pack('>IIIIIIII', 1, offset, base, base, len(image), end - base, 7, 0x1000)
with open(out_path, 'wb') as f:
    f.write((header + phdr).ljust(offset, b'\0') + image)
)PY";

struct board_source {
  const char* file;
  const char* text;
  const char* flags;
};

struct board_program {
  const char* name;
  std::vector<board_source> sources;
  const char* options;
  const char* output;
  const char* absent;  // bytes (hex) that no output may hold
};

class BoardImages : public LoadableBytes {
 protected:
  // Links the program as ELF and in each image format, compares, and runs the wrapped raw image.
  void check_board(const board_program& p) {
    std::string inputs = std::string(" ") + p.options + " -T board_images.ld board_start.o board_crt.o start.o";
    for (const board_source& s : p.sources) {
      std::string file = s.file;
      if (file.ends_with(".s"))
        ASSERT_NO_FATAL_FAILURE(assemble(file.substr(0, file.size() - 2), s.text));
      else
        ASSERT_NO_FATAL_FAILURE(compile(s.file, s.text, s.flags));
      inputs += " " + object_of(s.file);
    }
    inputs += " board_rt.o";
    std::string elf = std::string("board_") + p.name;
    ASSERT_NO_FATAL_FAILURE(link("-o " + elf + inputs));
    if (p.absent) {
      auto r = in_dir(std::string(EK_PYTHON) + " -c \"import sys\nfrom elftools.elf.elffile import ELFFile\n" +
                      "e = ELFFile(open('" + elf + "', 'rb'))\n" + "sys.exit(any(bytes.fromhex('" + p.absent +
                      "') in s.data() for s in e.iter_segments()))\"");
      EXPECT_EQ(r.status, 0) << "the ELF link keeps " << p.absent << "\n" << r.output;
    }
    for (const char* kind : {"binary", "ihex", "srec", "tekhex", "verilog"}) {
      SCOPED_TRACE(kind);
      std::string out = elf + "." + kind;
      ASSERT_NO_FATAL_FAILURE(link(std::string("--oformat ") + kind + " -o " + out + inputs));
      auto r = check(elf, kind, out);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output.rfind("ok ", 0), 0u) << r.output;
    }
    if (p.absent) {
      std::string bytes;
      for (size_t i = 0; p.absent[i] && p.absent[i + 1]; i += 2)
        bytes += static_cast<char>(std::stoi(std::string(p.absent + i, 2), nullptr, 16));
      EXPECT_EQ(get(elf + ".binary").find(bytes), std::string::npos);
    }
    auto r = in_dir(std::string(EK_PYTHON) + " wrap_image.py " + elf + " " + elf + ".binary " + elf +
                    ".run && chmod +x " + elf + ".run");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(elf + ".run");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, p.output);
  }
};

// Each program is linked as ELF and in the five image formats with the
// board script; each image, decoded, holds exactly the ELF link's loadable
// bytes at their load addresses, and the raw image, wrapped, runs.
TEST_F(BoardImages, BoardProgramsGiveTheElfLinksBytesInEveryImageFormat) {
  put("board_images.ld", board_images_ld);
  put("wrap_image.py", wrap_image_py);
  ASSERT_NO_FATAL_FAILURE(assemble("board_start", board_start_s));
  const char* plain = "-fno-use-init-array";
  ASSERT_NO_FATAL_FAILURE(compile("board_crt.c", board_crt_c, plain));
  ASSERT_NO_FATAL_FAILURE(compile("board_rt.c", progtest::runtime_c, plain));
  const board_program programs[] = {
      {"ctors",
       {{"board_ctors.c", board_ctors_c, plain}},
       "",
       "ctors 2 ran 12\nboot 00000042 0000004f 0000004f 00000054 00000001 00000002 00000003 00000004 00000000 "
       "00000011 00000022 00000033 00000044 00000055 00000066 00000077\nheap 15\n",
       nullptr},
      {"tls", {{"board_tls.c", board_tls_c, "-ftls-model=local-exec"}}, "", "tls 7 9 1122334455667788\n", nullptr},
      {"strings",
       {{"board_strings_a.c", board_strings_a_c, ""},
        {"board_strings_b.c", board_strings_b_c, ""},
        {"board_strings.s", board_strings_s, ""},
        {"board_strings_main.c", board_strings_main_c, ""}},
       "",
       "one hello\ntail shared\ninto the string\nALL OK\n",
       nullptr},
      {"gc",
       {{"board_gc.c", board_gc_c, "-g -ffunction-sections -fdata-sections"}},
       "--gc-sections",
       "gc 42\n",
       "5eed1e55"},
  };
  for (const board_program& p : programs) {
    SCOPED_TRACE(p.name);
    check_board(p);
  }
}

}  // namespace
