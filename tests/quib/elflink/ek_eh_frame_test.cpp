// Unwind tables through whole links: C++ objects sharing COMDAT functions,
// built with unwind tables and exceptions, lose the FDEs of discarded copies
// and share one CIE; --eh-frame-hdr gives a sorted lookup table and a
// PT_GNU_EH_FRAME segment (checked with pyelftools and llvm-dwarfdump), and the
// program still runs under qemu-sparc.  Damaged .eh_frame inputs are copied
// unedited with a message and cost only the table.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace {

// Builds a small SPARC C++ program from several objects, links it with the linker under test, and
// checks the linked .eh_frame and .eh_frame_hdr with an embedded Python reader, llvm-dwarfdump and
// llvm-readelf, then runs the result under qemu. Each test writes its files into a fresh scratch
// directory from SetUp and runs every tool there through a shell command. build_program must run
// before the normal links, because they name the objects it leaves behind. The damage test instead
// assembles one hand-built object per case and relinks it in a loop.
const std::string ek = EK_BINARY;

// Writes in binary mode so the text reaches disk byte for byte; the stream is closed when the
// temporary is destroyed, before the next command reads the file.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads .eh_frame on its own (CIE augmentations z, P, L, R; pointers absolute
// or pc-relative) and checks every FDE against .text and .eh_frame_hdr.
const char* const check_script = R"PY(
import sys, struct
from elftools.elf.elffile import ELFFile

def uleb(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if not c & 0x80: return v, i

def sleb(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if not c & 0x80:
            if c & 0x40: v -= 1 << s
            return v, i

def read_ptr(b, i, enc, here):
    if enc == 0xff: return None, i
    form = enc & 0x0f
    if form in (0x00, 0x03): v = struct.unpack_from('>I', b, i)[0]; n = 4
    elif form == 0x0b: v = struct.unpack_from('>i', b, i)[0]; n = 4
    else: raise SystemExit('unexpected encoding %#x' % enc)
    app = enc & 0x70
    if app == 0x10: v = (v + here + i) & 0xffffffff
    elif app != 0: raise SystemExit('unexpected application %#x' % enc)
    return v, i + n

f = ELFFile(open(sys.argv[1], 'rb'))
eh = f.get_section_by_name('.eh_frame')
hdr = f.get_section_by_name('.eh_frame_hdr')
text = f.get_section_by_name('.text')
b = eh.data(); base = eh['sh_addr']
symbols = {s.name: s['st_value'] for s in f.get_section_by_name('.symtab').iter_symbols()}
gcc = f.get_section_by_name('.gcc_except_table')
table_start = gcc['sh_addr'] if gcc else 0
table_end = table_start + (gcc['sh_size'] if gcc else 0)
cies = {}; fdes = {}
i = 0
while i < len(b):
    length = struct.unpack_from('>I', b, i)[0]
    if length == 0:
        i += 4; continue
    start = i; body = i + 4; end = body + length
    cid = struct.unpack_from('>I', b, body)[0]
    if cid == 0:
        j = body + 4
        assert b[j] == 1, 'version'
        j += 1
        aug = b[j:b.index(0, j)].decode(); j += len(aug) + 1
        _, j = uleb(b, j); _, j = sleb(b, j); j += 1
        fde_enc = 0; lsda_enc = 0xff
        if aug.startswith('z'):
            _, j = uleb(b, j)
            for c in aug[1:]:
                if c == 'R': fde_enc = b[j]; j += 1
                elif c == 'L': lsda_enc = b[j]; j += 1
                elif c == 'P':
                    pe = b[j]; j += 1
                    per, j = read_ptr(b, j, pe, base)
                    assert per == symbols['__gxx_personality_v0'], 'personality %#x' % per
        cies[start] = (aug, fde_enc, lsda_enc)
    else:
        cie = body - cid
        assert cie in cies, 'FDE at %#x names no CIE (%#x)' % (start, cie)
        aug, fde_enc, lsda_enc = cies[cie]
        pc, j = read_ptr(b, body + 4, fde_enc, base)
        rng = struct.unpack_from('>I', b, j)[0]
        j += 4
        if aug.startswith('z'):
            _, j = uleb(b, j)
        if lsda_enc != 0xff:
            lsda, j = read_ptr(b, j, lsda_enc, base)
            assert lsda is not None and table_start <= lsda < table_end, 'LSDA %#x outside .gcc_except_table' % lsda
        assert text['sh_addr'] <= pc and pc + rng <= text['sh_addr'] + text['sh_size'], 'FDE outside .text'
        assert pc not in [v[0] for v in fdes.values()], 'two FDEs for %#x' % pc
        fdes[base + start] = (pc, rng)
    i = end
print('cies', len(cies), 'fdes', len(fdes), 'augs', ','.join(sorted(a for a, _, _ in cies.values())))
if hdr is None:
    print('no-hdr'); sys.exit(0)
h = hdr.data(); hbase = hdr['sh_addr']
assert h[0] == 1 and h[1] == 0x1b and h[2] == 0x03 and h[3] == 0x3b, 'header bytes %r' % h[:4]
ptr = (struct.unpack_from('>i', h, 4)[0] + hbase + 4) & 0xffffffff
assert ptr == base, 'eh_frame_ptr %#x, .eh_frame at %#x' % (ptr, base)
n = struct.unpack_from('>I', h, 8)[0]
assert n == len(fdes), 'table has %d rows, .eh_frame %d FDEs' % (n, len(fdes))
assert len(h) == 12 + 8 * n
rows = [struct.unpack_from('>ii', h, 12 + 8 * k) for k in range(n)]
locs = [(r[0] + hbase) & 0xffffffff for r in rows]
assert locs == sorted(locs), 'table not sorted'
for loc, (_, fde) in zip(locs, rows):
    fa = (fde + hbase) & 0xffffffff
    assert fa in fdes, 'row points at %#x, no FDE there' % fa
    assert fdes[fa][0] == loc, 'row %#x points at the FDE of %#x' % (loc, fdes[fa][0])
seg = [s for s in f.iter_segments() if s['p_type'] == 'PT_GNU_EH_FRAME']
assert len(seg) == 1 and seg[0]['p_vaddr'] == hbase and seg[0]['p_memsz'] == hdr['sh_size'], 'PT_GNU_EH_FRAME'
print('table ok', n)
)PY";

// The expected sum is traced as twice(5)=10, shared_inline(2)=7, from_b(3)=6+10-1-3=12 and
// with_cleanup(4)=may_throw(4)+1=9. noted must be 4, added by the guard destructor, so a wrong
// relocation in any piece changes the exit status or the output.
const char* const main_source = R"(
template <class T> T twice(T v) { return v + v; }
inline int shared_inline(int x) { return x * 3 + 1; }
extern "C" int write(int, const char*, int);
int from_b(int);
int with_cleanup(int);
extern int noted;
extern "C" int main() {
  int r = twice(5) + shared_inline(2) + from_b(3) + with_cleanup(4);
  if (r == 10 + 7 + 12 + 9 && noted == 4) {
    write(1, "unwind tables linked\n", 21);
    return 0;
  }
  return 1;
}
)";

// The same COMDAT functions again: this copy is discarded.
const char* const other_source = R"(
template <class T> T twice(T v) { return v + v; }
inline int shared_inline(int x) { return x * 3 + 1; }
int from_b(int x) { return twice(x) + shared_inline(x) - 1 - x; }
)";

// A cleanup landing pad: a CIE with personality and LSDA pointers.
const char* const cleanup_source = R"(
void note(int);
struct guard { int v; ~guard() { note(v); } };
int may_throw(int);
int with_cleanup(int x) { guard g{x}; return may_throw(x) + 1; }
)";

// Kept in its own object so that cleanup.o must call note and may_throw through relocations rather
// than folding them away.
const char* const helper_source = R"(
int noted;
void note(int v) { noted += v; }
int may_throw(int x) { return x * 2; }
)";

// What the C++ run time would supply, reduced to returns.
const char* const stubs_source = R"(
  .text
  .globl write
write:
  mov 4, %g1
  ta 0x10
  retl
   nop
  .globl __gxx_personality_v0, _Unwind_Resume, __cxa_begin_catch, _ZSt9terminatev
__gxx_personality_v0:
_Unwind_Resume:
__cxa_begin_catch:
_ZSt9terminatev:
  retl
   nop
)";

// A hand-built .eh_frame: one "zR" CIE and the FDE of main.
const char* const hand_built_source = R"(
  .text
  .globl main
  .type main,#function
main:
  retl
   mov 0, %o0
  .size main, .-main
  .section .eh_frame,"a",@progbits
cie:
  .long cie_end - cie_start
cie_start:
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x7c, 15
  .byte 1, 0x1b
  .byte 0x0c, 14, 0
  .p2align 2
cie_end:
  .long fde_end - fde_start
fde_start:
  .long fde_start - cie
  .long main - .
  .long 8
  .byte 0
  .p2align 2
fde_end:
)";

// Fixture whose dir holds every input, object and output of one test, plus check.py.
class EhFrameLink : public ::testing::Test {
 protected:
  // A failed scratch directory stops the test here, before any command runs in an empty path.
  void SetUp() override {
    dir = ektest::scratch_dir("ehframe");
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/check.py", check_script);
  }
  // Each call starts a new shell, so the cd must prefix every command; dir is single-quoted so
  // paths with spaces still work.
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  // Objects are non-PIC and optimised; flags add unwind tables or exceptions per source. A failed
  // compile shows the compiler output.
  void compile(const std::string& name, const std::string& text, const std::string& flags) {
    write_file(dir + "/" + name + ".cpp", text);
    auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -fno-rtti " + flags + " -c " +
                    name + ".cpp -o " + name + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // --no-exec-stack keeps the stub and hand-built objects from needing an executable-stack note.
  void assemble(const std::string& name, const std::string& text) {
    write_file(dir + "/" + name + ".s", text);
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj --no-exec-stack " + name + ".s -o " + name +
                    ".o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // start.o comes from the examples' crt0.s. main.o and other.o get plain unwind tables, giving
  // the shared "zR" CIE, while the -fexceptions objects carry personality and LSDA data.
  void build_program() {
    std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
    // -fno-inline keeps the COMDAT functions out of line, each with its FDE.
    compile("main", main_source, "-funwind-tables -fno-inline");
    compile("other", other_source, "-funwind-tables -fno-inline");
    compile("cleanup", cleanup_source, "-fexceptions");
    compile("helper", helper_source, "-fexceptions");
    assemble("stubs", stubs_source);
  }
  // Builds the command that runs the embedded reader on one linked file inside dir.
  std::string python(const std::string& file) { return std::string(EK_PYTHON) + " check.py " + file; }
  std::string dir;
  // Link order puts main.o before other.o, so it is other.o's COMDAT copies that are dropped.
  const std::string objects = "start.o main.o other.o cleanup.o helper.o stubs.o";
};

// Covers the whole path: inputs, link with a header, a run under qemu, and the reader's view of
// the output.
TEST_F(EhFrameLink, DiscardedCopiesLoseTheirFdesAndTheHeaderTableIsSorted) {
  ASSERT_NO_FATAL_FAILURE(build_program());
  // Each object alone: the FDEs the inputs bring.
  auto r = in_dir(std::string("llvm-dwarfdump --eh-frame main.o other.o cleanup.o 2>/dev/null | grep -c ' FDE '"));
  // grep -c counts matching lines, so the output is the FDE count followed by a newline; only
  // main.o, other.o and cleanup.o are counted.
  ASSERT_EQ(r.output, "7\n") << r.output;

  r = in_dir(ek + " --eh-frame-hdr -o prog " + objects);
  ASSERT_EQ(r.status, 0) << r.output;
  // An empty output means the link printed no diagnostic at all.
  EXPECT_EQ(r.output, "");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "unwind tables linked\n");

  // other.o's copies of twice and shared_inline went with their FDEs; main.o's
  // and other.o's equal "zR" CIEs became one.
  r = in_dir(python("prog"));
  ASSERT_EQ(r.status, 0) << r.output;
  // Seven input FDEs become five once the two discarded copies are gone. The two CIEs print
  // sorted, so "zPLR" from cleanup.o comes before the merged "zR".
  EXPECT_EQ(r.output, "cies 2 fdes 5 augs zPLR,zR\ntable ok 5\n");

  r = in_dir("llvm-dwarfdump --eh-frame prog");
  ASSERT_EQ(r.status, 0) << r.output;
  // Scanning for the words catches any complaint from dwarfdump's own parse of the edited section,
  // even when it exits with status zero.
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;

  r = in_dir(std::string(EK_LLVM_READELF) + " -l -S -s --wide prog");
  ASSERT_EQ(r.status, 0) << r.output;
  // The segment appears in the program headers from -l, and the symbol marking the header appears
  // in the symbol table from -s.
  EXPECT_NE(r.output.find("GNU_EH_FRAME"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("__GNU_EH_FRAME_HDR"), std::string::npos) << r.output;
}

// Without --eh-frame-hdr the section is still edited the same way: the reader sees the same CIEs
// and FDEs but finds no header section.
TEST_F(EhFrameLink, WithoutTheOptionNoHeaderIsMade) {
  ASSERT_NO_FATAL_FAILURE(build_program());
  auto r = in_dir(ek + " -o prog " + objects);
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  r = in_dir(python("prog"));
  ASSERT_EQ(r.status, 0) << r.output;
  // "no-hdr" is printed when .eh_frame_hdr is absent, and the reader stops right after it.
  EXPECT_EQ(r.output, "cies 2 fdes 5 augs zPLR,zR\nno-hdr\n");
  r = in_dir(std::string(EK_LLVM_READELF) + " -l -S --wide prog");
  EXPECT_EQ(r.output.find("GNU_EH_FRAME"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(".eh_frame_hdr"), std::string::npos) << r.output;
}

// A relocatable link edits too (the null relocations of the removed FDEs
// stay behind), and its output links again with the same tables.
TEST_F(EhFrameLink, RelocatableLinkOutputLinksWithTheSameTables) {
  ASSERT_NO_FATAL_FAILURE(build_program());
  // Partial link of the three C++ objects only; helper.o and stubs.o join in the final link.
  auto r = in_dir(ek + " -r -o part.o main.o other.o cleanup.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(ek + " --eh-frame-hdr -o prog start.o part.o helper.o stubs.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "unwind tables linked\n");
  r = in_dir(python("prog"));
  ASSERT_EQ(r.status, 0) << r.output;
  // The same counts as a direct link show that the null relocations left in part.o produce no
  // extra FDEs or CIEs.
  EXPECT_EQ(r.output, "cies 2 fdes 5 augs zPLR,zR\ntable ok 5\n");
}

// Each damage makes the section unparsable: it is copied as it is, the link
// still succeeds and runs, and the header keeps only its pointer to .eh_frame.
TEST_F(EhFrameLink, DamagedEhFrameIsCopiedUneditedWithoutTable) {
  // Only crt0 is needed here; the program is start.o plus the hand-built main.
  std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // Each case swaps the first occurrence of from for to in the hand-built source. "none" changes
  // nothing and is the control. The CIE body is exactly 16 bytes with no padding, so the 0x80
  // bytes, whose continuation bit is set, run the LEB128 into the next entry. A length of 8 leaves
  // the FDE only its CIE pointer and start address, with no range. Pointing 4 bytes past cie lands
  // on the CIE's id field. The extra .long 0 is a terminator followed by more data.
  struct {
    const char* damage;
    const char* from;
    const char* to;
  } cases[] = {
      {"none", "", ""},
      {"augmentation of 20 characters", ".asciz \"zR\"", ".asciz \"zRRRRRRRRRRRRRRRRRRR\""},
      {"CIE length past the section", ".long cie_end - cie_start", ".long 0x1000"},
      {"64-bit DWARF length", ".long cie_end - cie_start", ".long 0xffffffff"},
      {"unknown FDE pointer encoding", ".byte 1, 0x1b", ".byte 1, 0x07"},
      {"unsupported CIE version", "  .byte 1\n  .asciz", "  .byte 2\n  .asciz"},
      {"unknown call-frame opcode", ".byte 0x0c, 14, 0", ".byte 0x3f, 14, 0"},
      {"LEB128 running past its entry", ".byte 0x0c, 14, 0", ".byte 0x0c, 0x80, 0x80"},
      {"FDE too short for its pointers", ".long fde_end - fde_start", ".long 8"},
      {"CIE pointer naming no CIE", ".long fde_start - cie", ".long fde_start - cie - 4"},
      {"data after the terminator", "fde_end:\n", "fde_end:\n  .long 0\n  .long 5\n"},
  };
  for (auto& c : cases) {
    std::string text = hand_built_source;
    // An empty from marks the undamaged case, which is assembled as written.
    if (*c.from) {
      size_t at = text.find(c.from);
      // Guards against a pattern that no longer matches, which would silently test the undamaged
      // input.
      ASSERT_NE(at, std::string::npos) << c.damage;
      text.replace(at, strlen(c.from), c.to);
    }
    ASSERT_NO_FATAL_FAILURE(assemble("bad", text));
    // Each case overwrites bad.o and prog, so nothing from the previous case carries over.
    r = in_dir(ek + " --eh-frame-hdr -o prog start.o bad.o");
    ASSERT_EQ(r.status, 0) << c.damage << "\n" << r.output;
    // Only the control case may link without the message.
    bool damaged = *c.from != '\0';
    EXPECT_EQ(r.output.find("error in bad.o(.eh_frame); no .eh_frame_hdr table will be created") != std::string::npos,
              damaged)
        << c.damage << "\n"
        << r.output;
    // The unedited copy must still give a runnable program.
    EXPECT_EQ(in_dir(std::string(EK_QEMU_SPARC) + " ./prog").status, 0) << c.damage;
    r = in_dir(std::string(EK_LLVM_READELF) + " -x .eh_frame_hdr prog");
    ASSERT_EQ(r.status, 0) << c.damage << "\n" << r.output;
    // The first four header bytes are the version and three encodings. The undamaged link keeps
    // the encodings the reader accepts. A damaged one keeps the version and eh_frame_ptr encoding
    // but marks the count and table as omitted with 0xff, leaving only the pointer.
    EXPECT_NE(r.output.find(damaged ? " 011bffff " : " 011b033b "), std::string::npos) << c.damage << "\n" << r.output;
  }
}

}  // namespace
