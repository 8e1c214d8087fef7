// Hostile inputs through the real ek: small objects and archives made from
// assembled ones by patching header fields or relocations.  Each must fail the
// link with exit status 1 and a message naming the offending file, never an
// internal error or an assertion, and must leave no output behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"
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

enum field : uint32_t { sh_offset = 16, sh_addralign = 32 };

void set_section_field(std::string& b, const std::string& section, field f, uint32_t value) {
  set32(b, section_header(b, section) + f, value);
}

// Sets the type of relocation `index` of a .rela section.
void set_reloc_type(std::string& b, const std::string& rela, uint32_t index, uint32_t type) {
  size_t at = get32(b, section_header(b, rela) + sh_offset) + 12 * size_t{index} + 4;
  set32(b, at, (get32(b, at) & ~0xffu) | type);
}

std::string ar_header(const std::string& name, size_t size) {
  auto pad = [](std::string s, size_t n) { return s.append(n - s.size(), ' '); };
  return pad(name, 16) + pad("0", 12) + pad("0", 6) + pad("0", 6) + pad("644", 8) + pad(std::to_string(size), 10) +
         "`\n";
}

class HostileInputs : public e2e::Link {
 protected:
  std::string tag() const override { return "hostile"; }
};

TEST_F(HostileInputs, FailCleanlyNamingTheFile) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n"
                   ".section .comment,\"MS\",@progbits,1\n  .asciz \"ek test\"\n"
                   ".section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"text\"\n");
  assemble("tls", ".text\n.globl f\nf:\n  save %sp, -96, %sp\n  sethi %tgd_hi22(x), %o0\n"
                  "  add %o0, %tgd_lo10(x), %o0\n  add %l7, %o0, %o0, %tgd_add(x)\n"
                  "  call __tls_get_addr, %tgd_call(x)\n  nop\n  ret\n  restore\n"
                  ".section .tbss,\"awT\",@nobits\n.globl x\nx: .skip 4\n");
  // A section the relocation scan does not see, whose relocations are made
  // to ask for GOT slots, TLS slots and dynamic relocations.
  assemble("info", ".text\n.globl _start\n_start:\nlbl:\n  retl\n  nop\n"
                   ".section .myinfo,\"\",@progbits\n  .word lbl\n  .word _start\n"
                   ".section .mydata,\"aw\",@progbits\n  .word lbl\n  .word 0\n");
  auto assemble_with = [&](const std::string& name, const std::string& flags, const std::string& text) {
    put(name + ".s", text);
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + flags + " " + name + ".s -o " + name + ".o");
    EXPECT_EQ(r.status, 0) << r.output;
    return get(name + ".o");
  };
  const std::string zinfo = assemble_with("zinfo", "--compress-debug-sections=zlib",
                                          ".text\n.globl _start\n_start:\n  retl\n  nop\n"
                                          ".section .debug_info,\"\",@progbits\n  .fill 256, 1, 7\n");
  // A global reached through its GOT slot, and named by a data section's relocations.
  const std::string got = assemble_with("got", "--position-independent",
                                        ".text\n.globl _start\n_start:\n  sethi %hi(v), %o0\n  add %o0, %lo(v), %o0\n"
                                        "  retl\n  nop\n.section .mydata,\"aw\",@progbits\n  .word lbl\n  .word v\nlbl:\n"
                                        ".data\n.globl v\nv: .word 1\n");
  // A local IFUNC symbol that a pc-relative pair names: its entry has no name of its own.
  assemble("ifunc", ".text\n.globl _start\n_start:\n  sethi %pc22(f), %o0\n  or %o0, %pc10(f), %o0\n"
                    ".type f,@gnu_indirect_function\nf:\n  retl\n  nop\n");
  const std::string prog = get("prog.o"), tls = get("tls.o"), info = get("info.o"), ifunc = get("ifunc.o");

  constexpr uint32_t R_SPARC_GOT13 = 14, R_SPARC_GOT22 = 15, R_SPARC_PLT64 = 47, R_SPARC_TLS_GD_LO10 = 57,
                     R_SPARC_TLS_LDM_HI22 = 60, R_SPARC_TLS_IE_HI22 = 67, R_SPARC_TLS_IE_LO10 = 68;
  struct row {
    const char* name;        // the hostile file, written to the scratch directory
    std::function<std::string()> make;
    const char* arguments;   // ek's arguments after -o out
    const char* message;     // what the output must hold
  };
  auto patched = [](std::string b, const std::function<void(std::string&)>& edit) {
    edit(b);
    return b;
  };
  std::vector<row> rows = {
      // Absurd alignments are refused, naming the section, before any layout.
      {"align31.o", [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".comment", sh_addralign, 1u << 31); }); },
       "align31.o", "align31.o: section `.comment' asks for an alignment of 2**31, more than 2**28"},
      {"align30.o", [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".text", sh_addralign, 1u << 30); }); },
       "align30.o", "align30.o: section `.text' asks for an alignment of 2**30, more than 2**28"},
      // The first alignment past the bound.
      {"align29.o",
       [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".text", sh_addralign, 1u << 29); }); },
       "align29.o", "align29.o: section `.text' asks for an alignment of 2**29, more than 2**28"},
      {"strings31.o",
       [&] { return patched(prog, [](std::string& b) { set_section_field(b, ".rodata.str1.1", sh_addralign, 1u << 31); }); },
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
       "-shared tlsname.o", "tlsname.o(.text+0x10): unresolvable R_SPARC_TLS_GD_CALL relocation against symbol `__tls_get_addr'"},
      // Slots asked for by relocations the scan never saw.
      {"gotlocal.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 0, R_SPARC_GOT13); }); },
       "-shared gotlocal.o", "gotlocal.o(.myinfo+0): unresolvable R_SPARC_GOT13 relocation against symbol `.text'"},
      {"gotglobal.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_GOT22); }); },
       "gotglobal.o", "gotglobal.o(.myinfo+0x4): unresolvable R_SPARC_GOT22 relocation against symbol `_start'"},
      {"gdlocal.o",
       [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 0, R_SPARC_TLS_GD_LO10); }); },
       "-shared gdlocal.o", "gdlocal.o(.myinfo+0): unresolvable R_SPARC_TLS_GD_LO10 relocation against symbol `.text'"},
      {"ldm.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_TLS_LDM_HI22); }); },
       "-shared ldm.o", "ldm.o(.myinfo+0x4): unresolvable R_SPARC_TLS_LDM_HI22 relocation against symbol `_start'"},
      {"ie.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.myinfo", 1, R_SPARC_TLS_IE_HI22); }); },
       "-shared ie.o", "ie.o(.myinfo+0x4): unresolvable R_SPARC_TLS_IE_HI22 relocation against symbol `_start'"},
      // A symbol used both through a plain GOT slot and as a TLS one: the scan
      // refuses it, and the slot it made has not the size the TLS words need.
      {"gdmix.o", [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.text", 1, R_SPARC_TLS_GD_LO10); }); },
       "-shared gdmix.o", "gdmix.o(.text+0x4): unresolvable R_SPARC_TLS_GD_LO10 relocation against symbol `v'"},
      {"iemix.o", [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 1, R_SPARC_TLS_IE_LO10); }); },
       "-shared iemix.o", "iemix.o(.mydata+0x4): unresolvable R_SPARC_TLS_IE_LO10 relocation against symbol `v'"},
      // A PLT64 against a local in a section with other dynamic relocations:
      // the records counted for those run out.
      {"plt64more.o", [&] { return patched(got, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 0, R_SPARC_PLT64); }); },
       "-shared plt64more.o", "plt64more.o(.mydata+0x4): unresolvable R_SPARC_32 relocation against symbol `v'"},
      // A 64-bit PLT relocation against a local symbol: the scan counts no
      // dynamic relocation for it.
      {"plt64.o", [&] { return patched(info, [&](std::string& b) { set_reloc_type(b, ".rela.mydata", 0, R_SPARC_PLT64); }); },
       "-shared --eh-frame-hdr plt64.o", "plt64.o(.mydata+0): unresolvable R_SPARC_64 relocation against symbol `.text'"},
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
       [&] { return "!<arch>\n" + ar_header("a.o/", prog.size()) + prog + ar_header("b.o/", prog.size() + 100) + prog; },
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
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    put(r.name, r.make());
    in_dir("rm -f out");
    auto result = ek(std::string("-o out ") + r.arguments);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    for (const char* text : {"internal error", "assertion", "report this bug", "Sanitizer", "runtime error"})
      EXPECT_EQ(result.output.find(text), std::string::npos) << result.output;
    EXPECT_NE(in_dir("test -e out").status, 0) << "an output was left behind";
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

// Section offsets past what a 32-bit file holds fail the link before the
// contents are written, naming the output and the section.
TEST_F(HostileInputs, OffsetsBeyondFourGibFailBeforeWriting) {
  assemble("prog", ".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n");
  put("big.ld", "SECTIONS { . = 0x10000; .text : { *(.text) }\n"
                "  .c1 0 : { BYTE(1) . = . + 0xC0000000; }\n  .c2 0 : { BYTE(2) . = . + 0x80000000; } }\n");
  auto r = ek("--no-check-sections -o out -T big.ld prog.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("out: section `"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("does not fit in a 32-bit ELF file"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e out").status, 0);
}

}  // namespace
