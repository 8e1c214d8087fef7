// Whole links through build/bin/ek that exercise the layout engine: library
// search (-L/-l, -l:name, sysroot prefixes, SEARCH_DIR, shared before static,
// incompatible files skipped), small scripts with memory regions, load
// addresses, fills, commons and the data segment, orphans, input-section
// patterns, --defsym, --print-memory-usage and relocatable links with and
// without --relax; outputs are read back with llvm-readelf and llvm-objdump.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "quib/archive_bytes.h"
#include "tests/ek/ek_e2e_fixture.h"

namespace {

class LayoutLink : public e2e::Link {
 protected:
  std::string tag() const override { return "layout-e2e"; }

  // An archive at path with the given members, each defining the listed symbols.
  void archive(const std::string& path, const std::vector<std::pair<std::string, std::vector<std::string>>>& members) {
    std::vector<artest::member> parts;
    std::vector<std::pair<std::string, int>> symbols;
    for (size_t i = 0; i < members.size(); i++) {
      parts.push_back({members[i].first + "/", artest::read_file(dir + "/" + members[i].first)});
      ASSERT_FALSE(parts.back().data.empty()) << members[i].first;
      for (const std::string& s : members[i].second) symbols.push_back({s, static_cast<int>(i)});
    }
    in_dir("mkdir -p \"$(dirname '" + path + "')\"");
    ASSERT_TRUE(artest::write_file(dir + "/" + path, artest::archive_with_sysv_map(symbols, parts)));
  }
};

// -t names every file the link opened, so the chosen library shows in it.
TEST_F(LayoutLink, LibrarySearchChoosesTheRightFile) {
  assemble("main", "  .text\n  .globl _start\n_start:\n  call foo\n   nop\n");
  assemble("foo", "  .text\n  .globl foo\n  .type foo,@function\nfoo:\n  retl\n   mov 7, %o0\n");
  // An i386 object: a valid ELF file of another machine.
  put("other.s", "  .text\n  .globl foo\nfoo:\n  ret\n");
  ASSERT_EQ(in_dir(std::string(EK_LLVM_MC) + " -triple=i386 -filetype=obj other.s -o other.o").status, 0);
  archive("a/libfoo.a", {{"foo.o", {"foo"}}});
  archive("b/libfoo.a", {{"foo.o", {"foo"}}});
  archive("sr/usr/lib/libfoo.a", {{"foo.o", {"foo"}}});
  archive("x/libfoo.a", {{"other.o", {"foo"}}});
  in_dir("mkdir -p c s && cp foo.o c/foo.o && cp other.o s/libfoo.a");
  // A shared object of the same name as b's archive: our object with the ELF
  // type of a shared object is enough to show which file the search takes.
  std::string shared = artest::read_file(dir + "/foo.o");
  ASSERT_GT(shared.size(), 18u);
  shared[16] = 0;
  shared[17] = 3;  // ET_DYN, big-endian
  ASSERT_TRUE(artest::write_file(dir + "/b/libfoo.so", shared));
  put("search.ld", "SEARCH_DIR(a)\n");

  struct row {
    const char* what;
    std::string arguments;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {"-L and -l", "-La -lfoo", 0, {"a/libfoo.a"}, {}},
      {"first directory wins", "-La -Lb -lfoo", 0, {"a/libfoo.a"}, {"b/libfoo"}},
      {"shared before static in one directory", "-Lb -lfoo", -1, {"b/libfoo.so"}, {"b/libfoo.a"}},
      {"-Bstatic takes the archive", "-Lb -Bstatic -lfoo", 0, {"b/libfoo.a"}, {"b/libfoo.so"}},
      {"-l:name is the file name", "-Lc -l:foo.o", 0, {"c/foo.o"}, {}},
      {"= prefix is the sysroot", "--sysroot=sr -L=/usr/lib -lfoo", 0, {"sr/usr/lib/libfoo.a"}, {}},
      {"$SYSROOT prefix is the sysroot", "--sysroot=sr '-L$SYSROOT/usr/lib' -lfoo", 0, {"sr/usr/lib/libfoo.a"}, {}},
      {"SEARCH_DIR in a script", "search.ld -lfoo", 0, {"search.ld", "a/libfoo.a"}, {}},
      {"incompatible archive skipped",
       "-Lx -La -lfoo",
       0,
       {"skipping incompatible x/libfoo.a when searching for -lfoo", "a/libfoo.a"},
       {}},
      {"incompatible object skipped",
       "-Ls -La -lfoo",
       0,
       {"skipping incompatible s/libfoo.a when searching for -lfoo", "a/libfoo.a"},
       {}},
      {"nothing fits", "-La -lbar", 1, {"cannot find -lbar"}, {}},
  };
  for (const row& r : rows) {
    auto result = ek("-t -o out main.o " + r.arguments);
    if (r.status >= 0) {
      EXPECT_EQ(result.status, r.status) << r.what << "\n" << result.output;
    }
    for (const std::string& p : r.present)
      EXPECT_NE(result.output.find(p), std::string::npos) << r.what << ": " << p << "\n" << result.output;
    for (const std::string& a : r.absent)
      EXPECT_EQ(result.output.find(a), std::string::npos) << r.what << ": " << a << "\n" << result.output;
  }
}

TEST_F(LayoutLink, MemoryRegionsLoadAddressesFillsCommonsAndUsage) {
  assemble("a", R"(
  .text
  .globl _start
_start:
  nop
  .section .rodata,"a"
  .word 0x11111111
  .data
  .globl dv
dv:
  .word 0x22222222, 0x33333333
  .bss
  .globl bv
bv:
  .skip 8
  .comm c16,4,16
  .comm c4,12,4
)");
  assemble("b", "  .text\n  .p2align 4\n  .globl b_code\nb_code:\n  nop\n");
  put("mem.ld", R"(
MEMORY {
  rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000
  ram (rwx) : ORIGIN = 0x40000, LENGTH = 0x800
}
SECTIONS {
  .text : { a.o(.text) b.o(.text) FILL(0xa5a5a5a5) . = ALIGN(32); } > rom =0x01020304
  .rodata : { *(.rodata) } > rom
  .data : { data_start = .; *(.data) } > ram AT> rom
  data_load = LOADADDR(.data);
  .bss : { *(.bss) *(COMMON) } > ram
  end_of_ram = .;
}
)");
  auto r = ek("-T mem.ld -o mem --print-memory-usage a.o b.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // .text 0x20 + .rodata 4 + the load image of .data 8 in rom; .data 8, padding 8
  // and .bss 0x24 in ram.
  EXPECT_NE(r.output.find("Memory region         Used Size  Region Size  %age Used\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("             rom:          44 B         4 KB      1.07%\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("             ram:          52 B         2 KB      2.54%\n"), std::string::npos) << r.output;

  auto text = section("mem", ".text");
  auto rodata = section("mem", ".rodata");
  auto data = section("mem", ".data");
  auto bss = section("mem", ".bss");
  ASSERT_TRUE(text && rodata && data && bss);
  EXPECT_EQ(text->address, 0x10000u);
  EXPECT_EQ(text->size, 0x20u);
  EXPECT_EQ(rodata->address, 0x10020u);
  EXPECT_EQ(data->address, 0x40000u);
  EXPECT_EQ(bss->address, 0x40010u);
  EXPECT_EQ(bss->size, 0x24u);
  // a.o's nop, the gap up to b.o's aligned .text filled with the section's
  // pattern, b.o's nop, then FILL's pattern up to the ALIGN.
  EXPECT_EQ(section_hex("mem", ".text"),
            "01000000010203040102030401020304"
            "01000000a5a5a5a5a5a5a5a5a5a5a5a5");
  // .data runs in ram and loads in rom right after .rodata.
  auto phdrs = readelf("-l mem");
  EXPECT_NE(phdrs.output.find("LOAD           0x020000 0x00040000 0x00010024 0x00008 0x00008 RW "), std::string::npos)
      << phdrs.output;
  auto load = symbol("mem", "data_load");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->value, 0x10024u);
  EXPECT_EQ(symbol("mem", "data_start")->value, 0x40000u);
  // Commons follow .bss in COMMON's place, each at its own alignment.
  auto c16 = symbol("mem", "c16");
  auto c4 = symbol("mem", "c4");
  ASSERT_TRUE(c16 && c4);
  EXPECT_EQ(c16->value % 16, 0u);
  EXPECT_EQ(c4->value % 4, 0u);
  EXPECT_GE(c16->value, 0x40018u);
  EXPECT_GE(c4->value, 0x40018u);
  EXPECT_EQ(c16->size, 4u);
  EXPECT_EQ(c4->size, 12u);
  EXPECT_EQ(symbol("mem", "end_of_ram")->value, 0x40034u);

  // Overflowing a region fails the link with the region's message.
  put("small.ld", "MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 8 }\nSECTIONS { .text : { *(.text) } > rom }\n");
  assemble("t", "  .text\n  .globl _start\n_start:\n  nop\n");
  r = ek("-T small.ld -o small t.o b.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("region `rom' overflowed by 12 bytes"), std::string::npos) << r.output;
}

// Orphans go after the script's section with the closest flags: code after
// .text, read-only data and notes after .rodata, data after .data, zeroed
// data after .bss.
TEST_F(LayoutLink, OrphansLandNextToSectionsOfTheirKind) {
  assemble("o", R"(
  .text
  .globl _start
_start:
  nop
  .section .rodata,"a"
  .word 1
  .data
  .word 2
  .bss
  .skip 4
  .section .mytext,"ax"
  nop
  .section .myro,"a"
  .word 3
  .section .mydata,"aw"
  .word 4
  .section .mybss,"aw",@nobits
  .skip 4
  .section .mynote,"a",@note
  .word 0, 0, 0
)");
  put("o.ld", R"(
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .rodata : { *(.rodata) }
  . = ALIGN(0x1000);
  .data : { *(.data) }
  .bss : { *(.bss) }
}
)");
  auto r = ek("-T o.ld -o out o.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> order;
  uint64_t last = 0;
  for (auto& s : sections("out")) {
    if (s.flags.find('A') == std::string::npos) continue;
    order.push_back(s.name);
    EXPECT_GE(s.address, last) << s.name;
    last = s.address;
  }
  EXPECT_EQ(order, (std::vector<std::string>{".text", ".mytext", ".rodata", ".myro", ".mynote", ".data", ".mydata",
                                             ".bss", ".mybss"}));
}

// Orphans by the thousand, numbered as generated code names them (their names
// share few full hashes): each name gets an output section of its own, in the
// order the first input names them, holding every section of the name, first
// file first, two sections of one name in one file in their order.
TEST_F(LayoutLink, ThousandsOfNumberedOrphansKeepTheirOrderAndNamesakes) {
  constexpr int count = 3000;
  std::string a = "  .text\n  .globl _start\n_start:\n  nop\n";
  std::string b;
  for (int k = 0; k < count; k++) {
    std::string head = "  .section .d" + std::to_string(k) + ",\"a\",@progbits\n  .byte ";
    a += head + std::to_string(k & 0x7f) + "\n";
    b += head + std::to_string(0x80 | (k & 0x7f)) + "\n";
  }
  b += "  .section .d7,\"a\",@progbits,unique,1\n  .byte 0x55\n";
  b += "  .section .e0,\"a\",@progbits\n  .byte 0xee\n";
  assemble("a", a);
  assemble("b", b);
  put("o.ld", "SECTIONS {\n  . = 0x10000;\n  .text : { *(.text) }\n}\n");
  auto r = ek("-T o.ld -o out a.o b.o");
  ASSERT_EQ(r.status, 0) << r.output;
  put("check.py", R"(import sys
from elftools.elf.elffile import ELFFile
elf = ELFFile(open(sys.argv[1], 'rb'))
count = int(sys.argv[2])
alloc = [s for s in elf.iter_sections() if s['sh_flags'] & 2]
names = [s.name for s in alloc]
want = ['.text'] + ['.d%d' % k for k in range(count)] + ['.e0']
if names != want:
    bad = next(i for i in range(min(len(names), len(want)) + 1) if names[i:i + 1] != want[i:i + 1])
    print('order differs at', bad, names[bad:bad + 3], want[bad:bad + 3])
for k in range(count):
    s = alloc[k + 1]
    data = bytes([k & 0x7f, 0x80 | (k & 0x7f)]) + (b'\x55' if k == 7 else b'')
    if s.data() != data:
        print(s.name, 'holds', s.data().hex(), 'not', data.hex())
for p, q in zip(alloc, alloc[1:]):
    if q['sh_addr'] < p['sh_addr'] + p['sh_size']:
        print(q.name, 'overlaps', p.name)
if alloc[-1].data() != b'\xee':
    print('.e0 holds', alloc[-1].data().hex())
print('checked', len(alloc))
)");
  auto check = in_dir(std::string(EK_PYTHON) + " check.py out " + std::to_string(count));
  ASSERT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "checked " + std::to_string(count + 2) + "\n");
}

// Input-section descriptions end to end: archive:member, EXCLUDE_FILE and the
// sorting keywords decide where each input section lands.
TEST_F(LayoutLink, InputSectionPatternsPlaceAndSortSections) {
  assemble("p", R"(
  .section .text.b,"ax"
  .globl _start
_start:
tb: nop
  .section .text.a,"ax"
ta: nop
  .section .text.c,"ax"
tc: nop
  .text
  sethi %hi(dm1), %o0
  sethi %hi(dm2), %o0
  .section .rodata.x,"a"
  .p2align 1
x2: .half 1
  .section .rodata.y,"a"
  .p2align 3
y8: .word 2
  .section .rodata.z,"a"
  .p2align 2
z4: .word 3
  .section .init_array.00200,"aw"
i200: .word 0
  .section .init_array.00100,"aw"
i100: .word 0
  .section .init_array,"aw"
i0: .word 0
  .section .keepme,"a"
kept: .word 5
)");
  assemble("m1", "  .section .data.m,\"aw\"\n  .globl dm1\ndm1: .word 1\n");
  assemble("m2", "  .section .data.m,\"aw\"\n  .globl dm2\ndm2: .word 2\n");
  archive("libp.a", {{"m1.o", {"dm1"}}, {"m2.o", {"dm2"}}});
  put("p.ld", R"(
SECTIONS {
  . = 0x10000;
  .text : { *(.text) *(SORT_BY_NAME(.text.*)) }
  .rodata : { *(SORT_BY_ALIGNMENT(.rodata.*)) }
  .data.m2 : { *libp.a:m2.o(.data.m) }
  .data : { *(EXCLUDE_FILE(*m2.o) .data.m) *(.data) }
  .init_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP(*(.init_array)) }
  .keep : { KEEP(*(.keepme)) }
}
)");
  auto r = ek("-T p.ld -o out p.o libp.a");
  ASSERT_EQ(r.status, 0) << r.output;
  struct row {
    const char* symbol;
    const char* section;
    uint64_t address;
  } rows[] = {
      // .text first, then .text.* by name.
      {"ta", ".text", 0x10008},
      {"tb", ".text", 0x1000c},
      {"tc", ".text", 0x10010},
      // Largest alignment first.
      {"y8", ".rodata", 0x10018},
      {"z4", ".rodata", 0x1001c},
      {"x2", ".rodata", 0x10020},
      // The archive member's section goes to its own statement, and the other
      // statement leaves it out.
      {"dm2", ".data.m2", 0},
      {"dm1", ".data", 0},
      // Lower priorities first, the plain section after them.
      {"i100", ".init_array", 0},
      {"i200", ".init_array", 0},
      {"i0", ".init_array", 0},
      {"kept", ".keep", 0},
  };
  auto all = sections("out");
  auto index_of = [&](const std::string& name) {
    for (size_t i = 0; i < all.size(); i++)
      if (all[i].name == name) return std::to_string(i);
    return std::string("none");
  };
  uint64_t previous_init = 0;
  for (const row& w : rows) {
    auto s = symbol("out", w.symbol);
    ASSERT_TRUE(s) << w.symbol;
    EXPECT_EQ(s->section, index_of(w.section)) << w.symbol;
    if (w.address) {
      EXPECT_EQ(s->value, w.address) << w.symbol;
    }
    if (std::string(w.section) == ".init_array") {
      EXPECT_GT(s->value, previous_init) << w.symbol;
      previous_init = s->value;
    }
  }
}

// The data segment: without relro DATA_SEGMENT_ALIGN keeps dot's offset in the
// page; with -z relro the relro part is moved so that DATA_SEGMENT_RELRO_END
// falls on a page boundary, and GNU_RELRO covers it.
TEST_F(LayoutLink, DataSegmentAlignRelroEndAndEnd) {
  assemble("r", R"(
  .text
  .globl _start
_start:
  nop
  .section .data.rel.ro,"aw"
  .word 1, 2, 3
  .data
  .word 4
  .bss
  .skip 8
)");
  put("seg.ld", R"(
SECTIONS {
  . = 0x10000 + SIZEOF_HEADERS;
  .text : { *(.text) }
  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);
  .data.rel.ro : { *(.data.rel.ro) }
  . = DATA_SEGMENT_RELRO_END(0, .);
  .data : { *(.data) }
  .bss : { *(.bss) }
  . = DATA_SEGMENT_END(.);
  end_mark = .;
}
)");
  auto r = ek("-T seg.ld -z norelro -o plain r.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto text = section("plain", ".text");
  auto relro = section("plain", ".data.rel.ro");
  auto bss = section("plain", ".bss");
  ASSERT_TRUE(text && relro && bss);
  uint64_t text_end = text->address + text->size;
  EXPECT_EQ(relro->address, 0x20000 + (text_end & 0xffff));
  EXPECT_EQ(symbol("plain", "end_mark")->value, bss->address + bss->size);
  EXPECT_EQ(readelf("-l plain").output.find("GNU_RELRO"), std::string::npos);

  r = ek("-T seg.ld -z relro -o relro r.o");
  ASSERT_EQ(r.status, 0) << r.output;
  relro = section("relro", ".data.rel.ro");
  auto data = section("relro", ".data");
  ASSERT_TRUE(relro && data);
  EXPECT_EQ((relro->address + relro->size) % 0x1000, 0u) << relro->address;
  EXPECT_EQ(data->address, relro->address + relro->size);
  auto phdrs = readelf("-l relro").output;
  EXPECT_NE(phdrs.find("GNU_RELRO"), std::string::npos) << phdrs;
}

// The data segment has one start and one relro end: a script that names
// either in a second assignment fails, the message pointing at that line.
TEST_F(LayoutLink, ASecondDataSegmentAssignmentIsAScriptError) {
  assemble("r",
           "  .text\n  .globl _start\n_start:\n  nop\n  .section .data.rel.ro,\"aw\"\n  .word 1\n"
           "  .data\n  .word 4\n");
  struct row {
    const char* what;
    const char* second;
    const char* message;
  } rows[] = {
      {"relro end", "  . = DATA_SEGMENT_RELRO_END(0, .);\n",
       "twice.ld:8: DATA_SEGMENT_RELRO_END used in more than one assignment"},
      {"align", "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n",
       "twice.ld:8: DATA_SEGMENT_ALIGN used in more than one assignment"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    put("twice.ld", std::string("SECTIONS {\n"
                                "  . = 0x10000 + SIZEOF_HEADERS;\n"
                                "  .text : { *(.text) }\n"
                                "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
                                "  .data.rel.ro : { *(.data.rel.ro) }\n"
                                "  . = DATA_SEGMENT_RELRO_END(0, .);\n"
                                "  .data : { *(.data) }\n") +
                        w.second + "  . = DATA_SEGMENT_END(.);\n}\n");
    for (const char* relro : {"-z relro", "-z norelro"}) {
      SCOPED_TRACE(relro);
      in_dir("rm -f out");
      auto r = ek(std::string("-T twice.ld ") + relro + " -o out r.o");
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(w.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
      EXPECT_NE(in_dir("test -e out").status, 0);
    }
  }
}

TEST_F(LayoutLink, DefsymExpressionsAndRelocatableLinks) {
  assemble("a", "  .text\n  .globl _start\n_start:\n  call f\n   nop\n");
  assemble("b", "  .text\n  .globl f\nf:\n  retl\n   nop\n");
  auto r = ek("--defsym x=1+2*3 --defsym 'y=x<<4' -o out a.o b.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto x = symbol("out", "x");
  auto y = symbol("out", "y");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->value, 7u);
  EXPECT_EQ(x->section, "ABS");
  EXPECT_EQ(y->value, 0x70u);

  // A relocatable link does not relax unless asked, and then refuses.
  r = ek("-r -o both.o a.o b.o");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = ek("-r --relax -o relaxed.o a.o b.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("--relax and -r may not be used together"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e relaxed.o").status, 0);
}

// Symbols defined in input sections that stay empty, and script symbols of an
// empty output section: the empty output sections are removed, and each
// symbol moves to a section that is written while keeping its address, in
// the executable's .symtab, a shared object's .dynsym, and when the symbols
// are only referenced by code.
TEST_F(LayoutLink, SymbolsOfRemovedEmptySectionsKeepTheirAddresses) {
  assemble("m", R"(
  .text
  .globl _start
_start:
  sethi %hi(e), %o0
  sethi %hi(start_e), %o1
  retl
   nop
  .section .tdata,"awT",@progbits
  .globl te
te:
  .data
  .globl e
  .type e,@object
e:
  .section .empty,"aw"
  .globl f
f:
)");
  put("empty.ld", R"(
SECTIONS {
  .text 0x10000 : { *(.text) }
  .empty : { start_e = .; *(.empty) end_e = .; }
  .data : { *(.data) }
  .bss : { *(.bss) }
}
)");
  struct row {
    const char* options;
    const char* dump;  // llvm-readelf's option for the table to read
    std::vector<const char*> names;
    const char* end_of;   // the symbols' address: the end of this section,
    const char* same_as;  // or else that of this .symtab symbol
  } rows[] = {
      {"-T empty.ld", "-s", {"start_e", "end_e", "e", "f", "te"}, ".text", ""},
      {"--defsym=start_e=e", "-s", {"start_e", "e", "f", "te"}, nullptr, "_edata"},
      {"-shared", "--dyn-syms", {"e", "f"}, ".got", ""},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.options);
    in_dir("rm -f out");
    auto r = ek(std::string(w.options) + " -o out m.o");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    auto secs = sections("out");
    for (const auto& sec : secs) EXPECT_NE(sec.name, ".empty");
    uint64_t address = 0;
    if (w.end_of) {
      auto end = section("out", w.end_of);
      ASSERT_TRUE(end);
      address = end->address + end->size;
    } else {
      auto same = symbol("out", w.same_as);
      ASSERT_TRUE(same);
      address = same->value;
    }
    auto table = readelf(std::string(w.dump) + " out");
    for (const char* name : w.names) {
      std::istringstream lines(table.output);
      bool found = false;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, sym;
        if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym) || sym != name) continue;
        found = true;
        EXPECT_EQ(std::stoull(value, nullptr, 16), address) << name;
        ASSERT_NE(ndx, "UND") << name;
        ASSERT_NE(ndx, "ABS") << name;
        EXPECT_GE(std::stoul(ndx), 1u) << name;
        EXPECT_LE(std::stoul(ndx), secs.size()) << name;
      }
      EXPECT_TRUE(found) << name << "\n" << table.output;
    }
    if (std::string(w.dump) == "-s") {
      // The code's references see the same address.
      char hi[16];
      uint64_t word = 0x11000000u | (address >> 10);  // sethi %hi(address), %o0
      snprintf(hi, sizeof hi, "%08llx", static_cast<unsigned long long>(word));
      EXPECT_EQ(section_hex("out", ".text").substr(0, 8), hi);
    }
  }
}

}  // namespace
