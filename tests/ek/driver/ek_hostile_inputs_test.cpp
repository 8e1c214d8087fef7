// Hostile inputs through the real ek: small objects and archives made from
// assembled ones by patching header fields or relocations.  Each must fail the
// link with exit status 1 and a message naming the offending file, never an
// internal error or an assertion, and must leave no output behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"
#include "tests/quib/archive_bytes.h"
#include "testutil.h"

namespace {

uint32_t get32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
uint32_t get16(const std::string& b, size_t at) { return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]); }
void set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}

// The file offset of the section header of that name in a big-endian ELF32 file.
size_t section_header(const std::string& b, const std::string& name) {
  uint32_t shoff = get32(b, 32), entsize = get16(b, 46), count = get16(b, 48), strndx = get16(b, 50);
  uint32_t names = get32(b, shoff + strndx * entsize + 16);
  for (uint32_t i = 0; i < count; i++) {
    size_t h = shoff + size_t{i} * entsize;
    if (b.compare(names + get32(b, h), name.size() + 1, name.c_str(), name.size() + 1) == 0) return h;
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

enum field : uint32_t { sh_name = 0, sh_offset = 16, sh_size = 20, sh_link = 24, sh_info = 28, sh_addralign = 32 };

void set_section_field(std::string& b, const std::string& section, field f, uint32_t value) {
  set32(b, section_header(b, section) + f, value);
}

// The index of the section header of that name.
uint32_t section_index(const std::string& b, const std::string& name) {
  return static_cast<uint32_t>((section_header(b, name) - get32(b, 32)) / get16(b, 46));
}

// Renames a section by dropping the first character of its name, so that
// "x.dynsym" becomes ".dynsym" whatever the assembler makes of such names.
void drop_name_prefix(std::string& b, const std::string& section) {
  size_t h = section_header(b, section);
  set32(b, h + sh_name, get32(b, h + sh_name) + 1);
}

// Sets the type of relocation `index` of a .rela section.
void set_reloc_type(std::string& b, const std::string& rela, uint32_t index, uint32_t type) {
  size_t at = get32(b, section_header(b, rela) + sh_offset) + 12 * size_t{index} + 4;
  set32(b, at, (get32(b, at) & ~0xffu) | type);
}

// The file offset of the .symtab entry named `name`.
size_t symbol_entry(const std::string& b, const std::string& name) {
  size_t symtab = section_header(b, ".symtab");
  uint32_t shoff = get32(b, 32), entsize = get16(b, 46);
  uint32_t strings = get32(b, shoff + get32(b, symtab + sh_link) * entsize + sh_offset);
  uint32_t at = get32(b, symtab + sh_offset), size = get32(b, symtab + sh_size);
  for (uint32_t e = at; e + 16 <= at + size; e += 16)
    if (b.compare(strings + get32(b, e), name.size() + 1, name.c_str(), name.size() + 1) == 0) return e;
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// Points the .symtab entry named `name` at a string offset past the end of its .strtab.
void set_name_past_strtab(std::string& b, const std::string& name) { set32(b, symbol_entry(b, name), 0x10000); }

// Gives the .symtab entry named `name` another binding, keeping its type.
void set_binding(std::string& b, const std::string& name, uint8_t binding) {
  size_t info = symbol_entry(b, name) + 12;
  b[info] = char(binding << 4 | (uint8_t(b[info]) & 0xf));
}

std::string ar_header(const std::string& name, size_t size) {
  auto pad = [](std::string s, size_t n) { return s.append(n - s.size(), ' '); };
  return pad(name, 16) + pad("0", 12) + pad("0", 6) + pad("0", 6) + pad("644", 8) + pad(std::to_string(size), 10) +
         "`\n";
}

// Data sections named "x" and the name of a table the linker builds.
std::string linker_table_names_source() {
  std::string text = ".text\n.globl _start\n_start:\n  retl\n  nop\n.data\n.globl v\nv: .word v\n";
  for (const char* name :
       {".symtab", ".strtab", ".dynsym", ".dynstr", ".dynamic", ".hash", ".rela.dyn", ".gnu.version"})
    text += std::string(".section x") + name + ",\"\",@progbits\n  .byte 1, 2, 3, 4, 5, 6, 7, 8\n";
  return text;
}

class HostileInputs : public e2e::Link {
 protected:
  std::string tag() const override { return "hostile"; }
};

TEST_F(HostileInputs, FailCleanlyNamingTheFile) {
  assemble("prog",
           ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n"
           ".section .comment,\"MS\",@progbits,1\n  .asciz \"ek test\"\n"
           ".section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"text\"\n");
  assemble("tls",
           ".text\n.globl f\nf:\n  save %sp, -96, %sp\n  sethi %tgd_hi22(x), %o0\n"
           "  add %o0, %tgd_lo10(x), %o0\n  add %l7, %o0, %o0, %tgd_add(x)\n"
           "  call __tls_get_addr, %tgd_call(x)\n  nop\n  ret\n  restore\n"
           ".section .tbss,\"awT\",@nobits\n.globl x\nx: .skip 4\n");
  // A section the relocation scan does not see, whose relocations are made
  // to ask for GOT slots, TLS slots and dynamic relocations.
  assemble("info",
           ".text\n.globl _start\n_start:\nlbl:\n  retl\n  nop\n"
           ".section .myinfo,\"\",@progbits\n  .word lbl\n  .word _start\n"
           ".section .mydata,\"aw\",@progbits\n  .word lbl\n  .word 0\n");
  auto assemble_with = [&](const std::string& name, const std::string& flags, const std::string& text) {
    put(name + ".s", text);
    auto r =
        in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + flags + " " + name + ".s -o " + name + ".o");
    EXPECT_EQ(r.status, 0) << r.output;
    return get(name + ".o");
  };
  const std::string zinfo = assemble_with("zinfo", "--compress-debug-sections=zlib",
                                          ".text\n.globl _start\n_start:\n  retl\n  nop\n"
                                          ".section .debug_info,\"\",@progbits\n  .fill 256, 1, 7\n");
  // A global reached through its GOT slot, and named by a data section's relocations.
  const std::string got =
      assemble_with("got", "--position-independent",
                    ".text\n.globl _start\n_start:\n  sethi %hi(v), %o0\n  add %o0, %lo(v), %o0\n"
                    "  retl\n  nop\n.section .mydata,\"aw\",@progbits\n  .word lbl\n  .word v\nlbl:\n"
                    ".data\n.globl v\nv: .word 1\n");
  // A local IFUNC symbol that a pc-relative pair names: its entry has no name of its own.
  assemble("ifunc",
           ".text\n.globl _start\n_start:\n  sethi %pc22(f), %o0\n  or %o0, %pc10(f), %o0\n"
           ".type f,@gnu_indirect_function\nf:\n  retl\n  nop\n");
  const std::string prog = get("prog.o"), tls = get("tls.o"), info = get("info.o"), ifunc = get("ifunc.o");
  // Sizes and counts the link would take from the headers before checking
  // them: a C object with debugging information, unwind tables, merged
  // strings and a .comment.
  compile("hello",
          "const char* greeting = \"hello\";\nint counter;\n"
          "void _start(void) { counter += greeting[0]; for (;;) {} }\n",
          "-g -gz=zlib -funwind-tables");
  const std::string hello = get("hello.o");
  // Sections named "x.dynsym" and so on, until a row renames one.
  assemble("tables", linker_table_names_source());
  const std::string tables = get("tables.o");

  // A relocation section tied to no symbol table or to no section.
  const std::string reloc_section =
      " for reloc section .rela.text (index " + std::to_string(section_index(hello, ".rela.text")) + ")";
  const std::string comment_link =
      "relalink.o: invalid link " + std::to_string(section_index(hello, ".comment")) + reloc_section;
  const std::string pie_comment_link =
      "pielink.o: invalid link " + std::to_string(section_index(hello, ".comment")) + reloc_section;
  const std::string info_zero = "relainfo0.o: invalid info 0" + reloc_section;

  constexpr uint32_t R_SPARC_GOT13 = 14, R_SPARC_GOT22 = 15, R_SPARC_PLT64 = 47, R_SPARC_TLS_GD_LO10 = 57,
                     R_SPARC_TLS_LDM_HI22 = 60, R_SPARC_TLS_IE_HI22 = 67, R_SPARC_TLS_IE_LO10 = 68;
  struct row {
    const char* name;  // the hostile file, written to the scratch directory
    std::function<std::string()> make;
    const char* arguments;  // ek's arguments after -o out
    const char* message;    // what the output must hold
  };
  auto patched = [](std::string b, const std::function<void(std::string&)>& edit) {
    edit(b);
    return b;
  };
  auto comment_linked = [&] {
    return patched(hello,
                   [](std::string& b) { set_section_field(b, ".rela.text", sh_link, section_index(b, ".comment")); });
  };
  std::vector<row> rows = {
      // Absurd alignments are refused, naming the section, before any layout.
      {"align31.o",
       [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".comment", sh_addralign, 1u << 31); }); },
       "align31.o", "align31.o: section `.comment' asks for an alignment of 2**31, more than 2**28"},
      {"align30.o",
       [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".text", sh_addralign, 1u << 30); }); },
       "align30.o", "align30.o: section `.text' asks for an alignment of 2**30, more than 2**28"},
      // The first alignment past the bound.
      {"align29.o",
       [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".text", sh_addralign, 1u << 29); }); },
       "align29.o", "align29.o: section `.text' asks for an alignment of 2**29, more than 2**28"},
      {"strings31.o",
       [&] {
         return patched(prog, [](std::string& b) { set_section_field(b, ".rodata.str1.1", sh_addralign, 1u << 31); });
       },
       "strings31.o", "strings31.o: section `.rodata.str1.1' asks for an alignment of 2**31, more than 2**28"},
      // The alignment in a compressed section's own header (ch_addralign).
      {"compressed31.o",
       [&] {
         std::string b = zinfo;
         set32(b, get32(b, section_header(b, ".debug_info") + sh_offset) + 8, 1u << 31);
         return b;
       },
       "compressed31.o", "compressed31.o: section `.debug_info' asks for an alignment of 2**31, more than 2**28"},
      // A TLS call whose __tls_get_addr has lost its name.
      {"tlsname.o",
       [&] {
         std::string b = tls;
         b.replace(b.find("__tls_get_addr"), 14, "__tls_get_adds");
         return b;
       },
       "-shared tlsname.o",
       "tlsname.o(.text+0x10): unresolvable R_SPARC_TLS_GD_CALL relocation against symbol `__tls_get_addr'"},
      // Slots asked for by relocations the scan never saw.
      {"gotlocal.o",
       [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 0, R_SPARC_GOT13); }); },
       "-shared gotlocal.o", "gotlocal.o(.myinfo+0): unresolvable R_SPARC_GOT13 relocation against symbol `.text'"},
      {"gotglobal.o",
       [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_GOT22); }); },
       "gotglobal.o", "gotglobal.o(.myinfo+0x4): unresolvable R_SPARC_GOT22 relocation against symbol `_start'"},
      {"gdlocal.o",
       [&] {
         return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 0, R_SPARC_TLS_GD_LO10); });
       },
       "-shared gdlocal.o", "gdlocal.o(.myinfo+0): unresolvable R_SPARC_TLS_GD_LO10 relocation against symbol `.text'"},
      {"ldm.o",
       [&] {
         return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_TLS_LDM_HI22); });
       },
       "-shared ldm.o", "ldm.o(.myinfo+0x4): unresolvable R_SPARC_TLS_LDM_HI22 relocation against symbol `_start'"},
      {"ie.o",
       [&] {
         return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_TLS_IE_HI22); });
       },
       "-shared ie.o", "ie.o(.myinfo+0x4): unresolvable R_SPARC_TLS_IE_HI22 relocation against symbol `_start'"},
      // A symbol used both through a plain GOT slot and as a TLS one: the scan
      // refuses it, and the slot it made has not the size the TLS words need.
      {"gdmix.o",
       [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.text", 1, R_SPARC_TLS_GD_LO10); }); },
       "-shared gdmix.o", "gdmix.o(.text+0x4): unresolvable R_SPARC_TLS_GD_LO10 relocation against symbol `v'"},
      {"iemix.o",
       [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 1, R_SPARC_TLS_IE_LO10); }); },
       "-shared iemix.o", "iemix.o(.mydata+0x4): unresolvable R_SPARC_TLS_IE_LO10 relocation against symbol `v'"},
      // A PLT64 against a local in a section with other dynamic relocations:
      // a 64-bit word is no relocation the dynamic linker applies.
      {"plt64more.o",
       [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 0, R_SPARC_PLT64); }); },
       "-shared plt64more.o",
       "plt64more.o: relocation R_SPARC_PLT64 against `.mydata' can not be used when making a shared object; "
       "recompile with -fPIC"},
      // A 64-bit PLT relocation against a local symbol: the scan counts no
      // dynamic relocation for it.
      {"plt64.o",
       [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 0, R_SPARC_PLT64); }); },
       "-shared --eh-frame-hdr plt64.o",
       "plt64.o(.mydata+0): unresolvable R_SPARC_64 relocation against symbol `.text'"},
      {"localifunc.o", [&] { return ifunc; }, "localifunc.o",
       "localifunc.o: relocation R_SPARC_PC22 against STT_GNU_IFUNC symbol `f' isn't handled by "
       "_quib_sparc_elf_relocate_section"},
      // An archive without a symbol map whose first member runs past its end.
      {"short.a", [&] { return "!<arch>\n" + ar_header("prog.o/", prog.size() + 100) + prog; }, "short.a",
       "short.a: error adding symbols: malformed archive"},
      // --whole-archive walks every member: one it cannot open fails the
      // link rather than ending the walk early.
      {"wholefirst.a", [&] { return "!<arch>\n" + ar_header("prog.o/", prog.size() + 100) + prog; },
       "--whole-archive wholefirst.a", "wholefirst.a: error adding symbols: malformed archive"},
      {"wholeshort.a",
       [&] {
         return "!<arch>\n" + ar_header("a.o/", prog.size()) + prog + ar_header("b.o/", prog.size() + 100) + prog;
       },
       "--whole-archive wholeshort.a", "wholeshort.a: error adding symbols: malformed archive"},
      {"loop1.a",
       [&] {
         // Two thin archives, each naming a member of the other.
         auto thin = [](const std::string& other) {
           std::string table = other + "/\n";
           if (table.size() % 2) table += "\n";
           std::string member = "/0:" + std::to_string(8 + 60 + table.size());
           return "!<thin>\n" + ar_header("//", table.size()) + table + ar_header(member, 100);
         };
         put("loop2.a", thin("loop1.a"));
         return thin("loop2.a");
       },
       "--whole-archive loop1.a", "loop1.a: error adding symbols: malformed archive"},

      // ---- sizes and counts taken from the input before they are checked ----
      // A relocation count the file cannot hold: the final link would size
      // (and clear) its relocation buffers from it.
      {"relabig.o",
       [&] {
         return patched(hello, [](std::string& b) { set_section_field(b, ".rela.debug_line", sh_size, 0xfffffffe); });
       },
       "relabig.o",
       "relabig.o: relocation section `.rela.debug_line' of section `.debug_line' runs past the end of the file "
       "(0xfffffffe bytes at offset 0x"},
      // Contents the file cannot hold, of a plain, an unwinding, a merged and a
      // merged-string section, and one that starts past the end.
      {"commentbig.o",
       [&] { return patched(hello, [](std::string& b) { set_section_field(b, ".comment", sh_size, 0x80000000); }); },
       "commentbig.o", "commentbig.o: section `.comment' runs past the end of the file (0x80000000 bytes at offset 0x"},
      {"ehframebig.o",
       [&] { return patched(hello, [](std::string& b) { set_section_field(b, ".eh_frame", sh_size, 0x40000000); }); },
       "ehframebig.o",
       "ehframebig.o: section `.eh_frame' runs past the end of the file (0x40000000 bytes at offset 0x"},
      {"stringsbig.o",
       [&] {
         return patched(hello, [](std::string& b) { set_section_field(b, ".rodata.str1.1", sh_size, 0x80000000); });
       },
       "stringsbig.o",
       "stringsbig.o: section `.rodata.str1.1' runs past the end of the file (0x80000000 bytes at offset 0x"},
      {"textpast.o",
       [&] { return patched(hello, [](std::string& b) { set_section_field(b, ".text", sh_offset, 0xfffff000); }); },
       "textpast.o", "textpast.o: section `.text' runs past the end of the file (0x"},
      // A member's section that runs past the member but not past the
      // archive: the member's end is the bound.
      {"memberpast.a",
       [&] {
         std::string first = patched(hello, [&](std::string& b) {
           set_section_field(b, ".comment", sh_size, static_cast<uint32_t>(hello.size()));
         });
         std::string a = "!<arch>\n" + ar_header("first.o/", first.size()) + first;
         if (a.size() % 2) a += "\n";
         return a + ar_header("second.o/", hello.size()) + hello;
       },
       "--whole-archive memberpast.a", "memberpast.a(first.o): section `.comment' runs past the end of the file (0x"},
      // A compressed section: its compressed bytes past the end, or an
      // uncompressed size (ch_size) no compressor makes from them.
      {"zinfopast.o",
       [&] { return patched(zinfo, [](std::string& b) { set_section_field(b, ".debug_info", sh_size, 0x10000000); }); },
       "zinfopast.o",
       "zinfopast.o: section `.debug_info' runs past the end of the file (0x10000000 bytes at offset 0x"},
      {"zinfobig.o",
       [&] {
         std::string b = zinfo;
         set32(b, get32(b, section_header(b, ".debug_info") + sh_offset) + 4, 0xffffff00);
         return b;
       },
       "zinfobig.o",
       "zinfobig.o: compressed section `.debug_info' claims 0xffffff00 bytes, more than the file can hold"},
      // A relocation section applying to itself stays a plain section, which
      // the script would make part of the dynamic relocations.
      {"selfrel.o",
       [&] {
         return patched(hello, [](std::string& b) {
           set_section_field(b, ".rela.text", sh_info, section_index(b, ".rela.text"));
         });
       },
       "-pie selfrel.o", "selfrel.o: relocation section `.rela.text' applies to relocation section `.rela.text'"},
      // Relocation sections the reader cannot pair with the symbol table and
      // a target: left plain, their code would stay unrelocated and their
      // entries be copied among the dynamic relocations.
      {"relalink.o", comment_linked, "relalink.o", comment_link.c_str()},
      {"pielink.o", comment_linked, "-pie pielink.o", pie_comment_link.c_str()},
      {"relainfo0.o",
       [&] { return patched(hello, [](std::string& b) { set_section_field(b, ".rela.text", sh_info, 0); }); },
       "-shared relainfo0.o", info_zero.c_str()},
      // Sections past the 32-bit address space, which the output would
      // truncate: one placed there, one following a section that ends at the
      // top, and one loaded there.
      {"past.ld", [] { return std::string("SECTIONS { .text 0x100000000 : { *(.text) } }\n"); }, "-T past.ld prog.o",
       "section .text VMA wraps around address space"},
      {"follows.ld", [] { return std::string("SECTIONS { .text 0xfffffff8 : { *(.text) } .data : { LONG(1) } }\n"); },
       "-T follows.ld prog.o", "section .data VMA wraps around address space"},
      {"loadpast.ld", [] { return std::string("SECTIONS { .text 0x1000 : AT(0x100000000) { *(.text) } }\n"); },
       "-T loadpast.ld prog.o", "section .text LMA wraps around address space"},
      // Aligning the last address would carry past 2^64, to 0.
      {"carry.ld", [] { return std::string("SECTIONS { . = 0xffffffffffffffff; .text : { *(.text) } }\n"); },
       "-T carry.ld prog.o", "section .text VMA wraps around address space"},
      // A type no row describes: the place and the type.
      {"type80.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 0, 0x80); }); },
       "type80.o", "type80.o(.mydata+0): unsupported relocation type 0x80"},
      {"type80debug.o",
       [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, 0x80); }); },
       "-pie type80debug.o", "type80debug.o(.myinfo+0x4): unsupported relocation type 0x80"},
  };

  // Archive members whose symbols cannot be read: the member's own failure
  // is the cause the archive's message gives.
  assemble("start", ".text\n.globl _start\n_start:\n  call foo\n  nop\n");
  assemble("foo", ".text\n.globl foo\nfoo:\n  retl\n  nop\n");
  const std::string foo = get("foo.o");
  auto badname = [&] {
    return artest::archive_with_sysv_map(
        {{"foo", 0}}, {{"foo.o/", patched(foo, [](std::string& b) { set_name_past_strtab(b, "foo"); })}});
  };
  std::vector<row> member_rows = {
      {"badname.a", badname, "start.o badname.a", "badname.a: error adding symbols: bad value"},
      {"badname2.a", badname, "badname2.a start.o badname2.a", "badname2.a: error adding symbols: bad value"},
  };
  rows.insert(rows.end(), member_rows.begin(), member_rows.end());

  // Relocations no pass would apply, which left the code they were meant for
  // unrelocated: a relocation section that ends inside an entry, and one
  // given to a section without bytes.  Every kind of link refuses them.
  assemble("lost",
           ".text\n.globl _start\n_start:\n  sethi %hi(msg), %o1\n  or %o1, %lo(msg), %o1\n  mov 1, %g1\n"
           "  ta 0x10\n.section .rodata\nmsg: .ascii \"hello\\n\"\n.section .note.GNU-stack,\"\",@progbits\n"
           ".section .comment,\"MS\",@progbits,1\n.addrsig\n.bss\n  .skip 16\n");
  const std::string lost = get("lost.o");
  struct lost_case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* message;
  };
  auto given_to = [](const char* target) {
    return [target](std::string& b) { set_section_field(b, ".rela.text", sh_info, section_index(b, target)); };
  };
  const std::vector<lost_case> lost_cases = {
      {"cut.o", [](std::string& b) { set_section_field(b, ".rela.text", sh_size, 13); },
       "cut.o(.rela.text): relocation section size is not a multiple of its entry size"},
      {"stack.o", given_to(".note.GNU-stack"),
       "stack.o(.note.GNU-stack+0): R_SPARC_HI22 relocation outside the section"},
      {"comment.o", given_to(".comment"), "comment.o(.comment+0): R_SPARC_HI22 relocation outside the section"},
      {"addrsig.o", given_to(".llvm_addrsig"),
       "addrsig.o(.llvm_addrsig+0): R_SPARC_HI22 relocation outside the section"},
      {"bss.o", given_to(".bss"), "bss.o(.bss+0): R_SPARC_HI22 relocation outside the section"},
  };
  const char* const lost_modes[] = {"", "--gc-sections ", "--emit-relocs ", "--no-check-sections ", "-r "};
  std::vector<std::string> lost_arguments;
  lost_arguments.reserve(lost_cases.size() * std::size(lost_modes));  // the rows keep pointers into it
  for (const lost_case& c : lost_cases)
    for (const char* mode : lost_modes) {
      lost_arguments.push_back(mode + std::string(c.name));
      rows.push_back(
          {c.name, [&, edit = c.edit] { return patched(lost, edit); }, lost_arguments.back().c_str(), c.message});
    }

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    put(r.name, r.make());
    in_dir("rm -f out out.ek-*");
    // No allocation is sized by a claim the file does not back: a sanitizer
    // build refuses any larger than this, so such a claim fails at once.
    auto result = in_dir(std::string("ASAN_OPTIONS=${ASAN_OPTIONS:-}:max_allocation_size_mb=256 ") + EK_BINARY +
                         " -o out " + r.arguments);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    for (const char* text : {"internal error", "assertion", "report this bug", "Sanitizer", "runtime error"})
      EXPECT_EQ(result.output.find(text), std::string::npos) << result.output;
    EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
    EXPECT_NE(in_dir("ls -a | grep -q '^out\\.ek-'").status, 0) << "a temporary output was left behind";
  }
}

// A binding no ELF symbol may have (neither local, global, weak nor unique)
// counts by the symbol's place in the table, as the ELF link takes it: local
// before the first global, global after.  Every output format, and a
// relocatable link, links such an object or archive member as it links the
// symbol's own binding, byte for byte, with no message.
TEST_F(HostileInputs, ReservedBindingsCountByTheirPlaceInTheTable) {
  assemble("start", ".text\n.globl _start\n_start:\n  call main\n  nop\n  mov 1, %g1\n  ta 0x10\n");
  assemble("defs", ".text\nlbl:\n  nop\n.globl main\nmain:\n  retl\n  nop\n");
  const std::string defs = get("defs.o");
  auto archive = [](const std::string& member) {
    return artest::archive_with_sysv_map({{"main", 0}}, {{"defs.o/", member}});
  };
  struct input {
    const char* symbol;  // the one whose binding is changed
    bool member;         // in an archive, else an object
  };
  const input inputs[] = {{"main", false}, {"lbl", false}, {"main", true}};
  // Each output format, and a relocatable link.
  const char* const modes[] = {"--oformat elf32-sparc",
                               "--oformat binary",
                               "--oformat srec",
                               "--oformat ihex",
                               "--oformat tekhex",
                               "--oformat verilog",
                               "-r"};
  auto link = [&](const input& in, const std::string& bytes, const std::string& mode) {
    put(in.member ? "lib.a" : "defs.o", in.member ? archive(bytes) : bytes);
    in_dir("rm -f out");
    auto r = ek(mode + " -o out start.o " + (in.member ? "lib.a" : "defs.o"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    return get("out");
  };
  for (const input& in : inputs)
    for (const std::string mode : modes) {
      const std::string expected = link(in, defs, mode);
      ASSERT_FALSE(expected.empty()) << mode;
      put("expected", expected);
      for (uint8_t binding : {3, 9, 11, 12, 13, 15}) {
        SCOPED_TRACE(std::string(in.symbol) + (in.member ? " in a member, " : ", ") + mode + ", binding " +
                     std::to_string(binding));
        std::string b = defs;
        set_binding(b, in.symbol, binding);
        std::string out = link(in, b, mode);
        // The ELF link copies a local's st_info as the input gives it: the
        // local keeps its place and value.
        bool elf = mode == "--oformat elf32-sparc" || mode == "-r";
        if (!elf || std::string(in.symbol) == "main") {
          EXPECT_TRUE(out == expected) << "the output differs from the one of the symbol's own binding";
        } else {
          auto mine = symbol("out", "lbl"), own = symbol("expected", "lbl");
          ASSERT_TRUE(mine && own);
          EXPECT_EQ(mine->value, own->value);
          EXPECT_EQ(out.size(), expected.size());
        }
      }
    }
}

// The bound itself is allowed: a section aligned to 2**28 links and is placed
// at a multiple of it (a .bss, so that the output stays small: its segment
// has no bytes in the file).
TEST_F(HostileInputs, TheLargestAllowedAlignmentLinks) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n.bss\n.globl big\nbig:\n  .skip 4\n");
  std::string b = get("prog.o");
  set_section_field(b, ".bss", sh_addralign, 1u << 28);
  put("align28.o", b);
  auto r = ek("-o out align28.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto bss = section("out", ".bss");
  auto big = symbol("out", "big");
  ASSERT_TRUE(bss && big);
  EXPECT_EQ(bss->align, uint64_t{1} << 28);
  EXPECT_NE(big->value, 0u);
  EXPECT_EQ(big->value % (uint64_t{1} << 28), 0u) << big->value;
  EXPECT_LT(get("out").size(), size_t{1} << 20);
}

// The address space's last byte may be used: a section ending there links,
// at its own address.
TEST_F(HostileInputs, ASectionMayEndAtTheTopOfTheAddressSpace) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n");
  put("top.ld", "SECTIONS { .text 0xfffffff8 : { *(.text) } }\n");
  auto r = ek("-o out -T top.ld prog.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto text = section("out", ".text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->address, 0xfffffff8u);
  EXPECT_EQ(text->size, 8u);
}

// Input sections named like the tables the linker builds keep their own
// type and flags: the output has one symbol table, the linker's, and no
// reader finds a table in the input's bytes.
TEST_F(HostileInputs, SectionsNamedLikeLinkerTablesKeepTheirOwnType) {
  assemble("tables", linker_table_names_source());
  auto rename = [&](const std::string& out, std::initializer_list<const char*> names) {
    std::string b = get("tables.o");
    for (const char* name : names) drop_name_prefix(b, std::string("x") + name);
    put(out, b);
  };
  rename("all.o", {".symtab", ".strtab", ".dynsym", ".dynstr", ".dynamic", ".hash", ".rela.dyn", ".gnu.version"});
  // Where the linker builds dynamic tables, the names it leaves alone.
  rename("some.o", {".symtab", ".strtab", ".rela.dyn", ".gnu.version"});
  struct link {
    const char* arguments;
    std::vector<std::string> names;
    bool own_flags;  // no other section of the output has the name
  };
  for (const link& l :
       {link{"all.o",
             {".symtab", ".strtab", ".dynsym", ".dynstr", ".dynamic", ".hash", ".rela.dyn", ".gnu.version"},
             true},
        link{"-shared some.o", {".symtab", ".strtab", ".rela.dyn", ".gnu.version"}, false}}) {
    SCOPED_TRACE(l.arguments);
    auto r = ek(std::string("-o out ") + l.arguments);
    ASSERT_EQ(r.status, 0) << r.output;
    int symbol_tables = 0;
    for (const e2e::section_row& row : sections("out")) symbol_tables += row.type == "SYMTAB";
    EXPECT_EQ(symbol_tables, 1);
    for (const std::string& name : l.names) {
      bool kept = false;
      for (const e2e::section_row& row : sections("out"))
        kept |= row.name == name && row.type == "PROGBITS" && row.size == 8 &&
                (!l.own_flags || row.flags.find('A') == std::string::npos);
      EXPECT_TRUE(kept) << name << " is not the input's own 8 bytes of unloaded PROGBITS";
    }
    auto all = readelf("-a out");
    EXPECT_EQ(all.output.find("warning"), std::string::npos) << all.output;
  }
}

// An input section that would go into the output section of a table the
// linker builds (its bytes read as relocations, symbols or hash chains) makes
// the link fail, naming the input, and leaves no output.
TEST_F(HostileInputs, InputSectionsInTheLinkersTablesAreRefused) {
  const std::vector<const char*> tables = {".dynsym",   ".dynstr", ".dynamic",  ".hash",
                                           ".gnu.hash", ".got",    ".rela.plt", ".gnu.version"};
  // A call through the PLT, a GOT slot, a version: every table is built.
  std::string text =
      ".text\n.globl f\nf:\n  save %sp, -96, %sp\n  call ext\n  nop\n  sethi %hi(v), %o0\n"
      "  add %o0, %lo(v), %o0\n  ret\n  restore\n.data\n.globl v\nv: .word 1\n";
  for (const char* name : tables)
    text += std::string(".section x") + name + ",\"\",@progbits\n  .byte 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0\n";
  put("tables.s", text);
  auto made = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj --position-independent tables.s -o x.o");
  ASSERT_EQ(made.status, 0) << made.output;
  put("v.map", "V1 { global: f; v; local: *; };\n");
  const std::string link = "-shared --hash-style=both --version-script v.map -o out t.o";
  put("t.o", get("x.o"));
  auto r = ek(link);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : tables) {
    SCOPED_TRACE(name);
    std::string b = get("x.o");
    drop_name_prefix(b, std::string("x") + name);
    put("t.o", b);
    in_dir("rm -f out");
    r = ek(link);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(std::string("t.o: section `") + name + "' cannot share " + name +
                            " with the table the linker builds there"),
              std::string::npos)
        << r.output;
    EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
  }
}

// Sections whose bytes the link never reads may pass the end of the file:
// the reader's warning, and the link goes on.  SHT_NOBITS has no bytes.
TEST_F(HostileInputs, SectionsTheLinkDoesNotReadMayPassTheEnd) {
  compile("hello",
          "const char* greeting = \"hello\";\nint counter;\n"
          "void _start(void) { counter += greeting[0]; for (;;) {} }\n",
          "-g");
  assemble("excluded", ".text\n.globl _start\n_start:\n  retl\n  nop\n.section .excl,\"e\",@progbits\n  .word 1\n");
  auto patched = [&](const std::string& from, const std::string& to, const std::string& name, field f, uint32_t v) {
    std::string b = get(from);
    set_section_field(b, name, f, v);
    put(to, b);
  };
  patched("hello.o", "bss.o", ".bss", sh_size, 0x7fffffff);
  patched("hello.o", "debugline.o", ".debug_line", sh_size, 0x80000000);
  patched("hello.o", "debugrelocs.o", ".rela.debug_line", sh_size, 0xfffffffe);
  patched("excluded.o", "excluded-big.o", ".excl", sh_size, 0x80000000);
  struct link {
    const char* arguments;
    bool warned;
  };
  for (const link& l : {link{"bss.o", false}, link{"--strip-debug debugline.o", true},
                        link{"--strip-debug debugrelocs.o", true}, link{"excluded-big.o", true}}) {
    SCOPED_TRACE(l.arguments);
    in_dir("rm -f out");
    auto r = in_dir(std::string("ASAN_OPTIONS=${ASAN_OPTIONS:-}:max_allocation_size_mb=256 ") + EK_BINARY + " -o out " +
                    l.arguments);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("has a section extending past end of file") != std::string::npos, l.warned) << r.output;
    EXPECT_EQ(in_dir("test -e out").status, 0);
  }
  // The excluded section is read in a relocatable link, which keeps it.
  auto r = ek("-r -o out.o excluded-big.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("excluded-big.o: section `.excl' runs past the end of the file"), std::string::npos)
      << r.output;
}

// Section offsets past what a 32-bit file holds fail the link before the
// contents are written, naming the output and the section.
TEST_F(HostileInputs, OffsetsBeyondFourGibFailBeforeWriting) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n");
  put("big.ld",
      "SECTIONS { . = 0x10000; .text : { *(.text) }\n"
      "  .c1 0 : { BYTE(1) . = . + 0xC0000000; }\n  .c2 0 : { BYTE(2) . = . + 0x80000000; } }\n");
  auto r = ek("--no-check-sections -o out -T big.ld prog.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("out: section `"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("does not fit in a 32-bit ELF file"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e out").status, 0);
}

// An image link reads the same relocations as the ELF link and refuses the
// same hostile ones, in the ELF link's words and once each: a field outside
// its section, a symbol index past the symbol table, and a type the image
// cannot apply.  The link fails and leaves no image.
TEST_F(HostileInputs, ImageLinksRefuseBadRelocationsOnce) {
  assemble("data",
           ".text\n.globl _start\n_start:\nlbl:\n  retl\n  nop\n"
           ".section .mydata,\"aw\",@progbits\n  .word lbl\n  .word _start\n");
  const std::string good = get("data.o");
  // The second relocation of .rela.mydata: its offset, then its symbol index.
  size_t second = get32(good, section_header(good, ".rela.mydata") + sh_offset) + 12;
  std::string offset = good, symbol = good, type = good;
  set32(offset, second, 0x1000);
  set32(symbol, second + 4, (0x50u << 8) | (get32(good, second + 4) & 0xff));
  constexpr uint32_t R_SPARC_HIPLT22 = 25;
  set_reloc_type(type, ".rela.mydata", 1, R_SPARC_HIPLT22);
  put("offset.o", offset);
  put("symbol.o", symbol);
  put("type.o", type);
  struct fault {
    const char* input;
    const char* message;
  };
  for (const fault& f :
       {fault{"offset.o", "offset.o(.mydata+0x1000): R_SPARC_32 relocation outside the section\n"},
        fault{"symbol.o",
              "symbol.o: bad reloc symbol index (0x50 >= 0x4) for offset 0x4 in section "
              "`.mydata'\n"},
        fault{"type.o", "out(.mydata): relocation \"_start+0x0 (type R_SPARC_HIPLT22)\" is not supported\n"}}) {
    for (const char* format : {"binary", "srec", "ihex", "tekhex", "verilog"}) {
      SCOPED_TRACE(std::string(f.input) + " " + format);
      in_dir("rm -f out");
      auto r = ek(std::string("--oformat ") + format + " -o out " + f.input);
      EXPECT_EQ(r.status, 1) << r.output;
      std::string said = std::string(EK_BINARY) + ": " + f.message;
      size_t at = r.output.find(said);
      EXPECT_NE(at, std::string::npos) << r.output;
      if (at != std::string::npos) EXPECT_EQ(r.output.find(said, at + 1), std::string::npos) << r.output;
      for (const char* text : {"internal error", "report this bug", "Sanitizer", "runtime error"})
        EXPECT_EQ(r.output.find(text), std::string::npos) << r.output;
      EXPECT_NE(in_dir("test -e out").status, 0) << "an image was left behind";
    }
  }
}

// Relocation sections that are sound keep linking: an empty one given to an
// empty section, a relocation of no width at the start of an empty section
// (kept, discarded by the script, or in a group dropped as a duplicate), and
// REL entries, whose section is a multiple of 8 bytes but not of 12.
TEST_F(HostileInputs, RelocationsThatFitTheirSectionsLink) {
  assemble("prog",
           ".text\n.globl _start\n_start:\n  sethi %hi(msg), %o1\n  or %o1, %lo(msg), %o1\n  mov 1, %g1\n"
           "  ta 0x10\n.section .rodata\nmsg: .ascii \"hello\\n\"\n");
  assemble("keep", ".section .keep,\"a\",@progbits\n.reloc 0, R_SPARC_NONE, kept\n.data\nkept: .word 1\n");
  assemble("group",
           ".section .grp,\"aG\",@progbits,sig,comdat\n.reloc 0, R_SPARC_NONE, sig\n"
           ".section .data.sig,\"awG\",@progbits,sig,comdat\n.globl sig\nsig: .word 1\n");
  put("group2.o", get("group.o"));
  std::string none = get("keep.o");
  set_section_field(none, ".rela.keep", sh_size, 0);
  put("none.o", none);
  constexpr size_t sh_type = 4, sh_entsize = 36;
  constexpr uint32_t SHT_REL = 9;
  std::string rel = get("prog.o");
  size_t h = section_header(rel, ".rela.text");
  uint32_t at = get32(rel, h + sh_offset), entries = get32(rel, h + sh_size) / 12;
  ASSERT_EQ(entries, 2u);
  for (uint32_t i = 0; i < entries; i++)
    for (uint32_t word = 0; word < 2; word++) set32(rel, at + 8 * i + 4 * word, get32(rel, at + 12 * i + 4 * word));
  set32(rel, h + sh_type, SHT_REL);
  set32(rel, h + sh_size, 8 * entries);
  set32(rel, h + sh_entsize, 8);
  put("rel.o", rel);
  put("discard.ld",
      "SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) } /DISCARD/ : { *(.keep) } }\n");
  for (const char* inputs :
       {"prog.o keep.o", "prog.o none.o", "rel.o", "-T discard.ld prog.o keep.o", "prog.o group.o group2.o"})
    for (const char* mode : {"", "--gc-sections ", "--emit-relocs ", "--no-check-sections ", "-r "}) {
      SCOPED_TRACE(std::string(mode) + inputs);
      in_dir("rm -f out");
      auto r = ek(std::string("-o out ") + mode + inputs);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "");
      EXPECT_EQ(in_dir("test -e out").status, 0);
    }
}

// A relocation naming a symbol past the symbol table is refused once,
// however many passes read its section's relocations: the relocation scan,
// garbage collection, the final link and an image's own reader.
TEST_F(HostileInputs, ABadSymbolIndexIsReportedOnce) {
  assemble("data",
           ".text\n.globl _start\n_start:\nlbl:\n  sethi %hi(dat), %o0\n  retl\n  nop\n"
           ".section .mydata,\"aw\",@progbits\ndat:\n  .word lbl\n  .word _start\n");
  std::string b = get("data.o");
  size_t second = get32(b, section_header(b, ".rela.mydata") + sh_offset) + 12;
  set32(b, second + 4, (0x50u << 8) | (get32(b, second + 4) & 0xff));
  put("symbol.o", b);
  const std::string said =
      std::string(EK_BINARY) + ": symbol.o: bad reloc symbol index (0x50 >= 0x6) for offset 0x4 in section `.mydata'\n";
  for (const char* mode : {"", "--gc-sections", "--emit-relocs", "-r", "-shared", "-pie", "--oformat binary",
                           "--gc-sections --oformat srec"}) {
    SCOPED_TRACE(mode);
    in_dir("rm -f out");
    auto r = ek(std::string("-o out ") + mode + " symbol.o");
    EXPECT_EQ(r.status, 1) << r.output;
    size_t at = r.output.find(said);
    EXPECT_NE(at, std::string::npos) << r.output;
    size_t lines = 0;
    for (size_t p = r.output.find("bad reloc symbol index"); p != std::string::npos;
         p = r.output.find("bad reloc symbol index", p + 1))
      lines++;
    EXPECT_EQ(lines, 1u) << r.output;
    EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
  }
}

}  // namespace

namespace {

// Memory that runs out while an input's symbols are read is reported as the
// program's want of memory, not as an error of that input (which is good):
// the sanitizer build's allocator refuses any allocation above the limit
// (max_allocation_size_mb), and the symbol records of 60000 symbols take
// more.  Other builds have no such limit.
TEST_F(HostileInputs, RunningOutOfMemoryDoesNotBlameAnInput) {
  if (!EK_SANITIZED) GTEST_SKIP() << "needs ek built with the sanitizers (EK_SANITIZE), whose allocator takes a limit";
  std::string text = ".data\n";
  for (int i = 0; i < 60000; i++) text += ".globl s" + std::to_string(i) + "\ns" + std::to_string(i) + ": .word 0\n";
  assemble("many", text);
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n");
  auto ok = ek("-o out prog.o many.o");
  ASSERT_EQ(ok.status, 0) << ok.output;
  in_dir("rm -f out");
  auto r = in_dir(std::string("ASAN_OPTIONS=${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=1 ") +
                  EK_BINARY + " -o out prog.o many.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(std::string(EK_BINARY) + ": out of memory\n"), std::string::npos) << r.output;
  for (const char* text : {"many.o", "error adding symbols", "allocating 0 bytes", "internal error", "Sanitizer:"})
    EXPECT_EQ(r.output.find(text), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
  EXPECT_NE(in_dir("ls -a | grep -q '^out\\.ek-'").status, 0) << "a temporary output was left behind";
}

}  // namespace
