// What each kind of SPARC relocation computes, seen in the fields of linked
// output: inline assembly assembled with llvm-mc, linked by ek, and every
// relocated field read back with llvm-objdump and compared with the value the
// symbols llvm-readelf lists give (S + A, S + A - P, the GOT slot, the PLT
// entry, the thread-pointer offset, ...).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"

namespace {

// One dynamic relocation of the output, as llvm-readelf -r lists it.
struct rela_row {
  uint64_t offset = 0;
  std::string type, symbol;
  uint64_t addend = 0;
};

// The addresses a case's expectations are made of.
class Env {
 public:
  std::vector<rela_row> relocs;  // the output's dynamic relocations
  // The record of that type at an address, if there is one.
  const rela_row* record(const std::string& type, uint64_t offset) const {
    for (const rela_row& r : relocs)
      if (r.type == type && r.offset == offset) return &r;
    return nullptr;
  }
  std::function<uint64_t(const std::string&)> sym;  // a symbol's value
  std::function<uint32_t(uint64_t)> word;           // the output's word at an address
  uint64_t tls_end = 0;                             // the end of the PT_TLS block
  uint64_t tls_start = 0;
  uint64_t got() const { return sym("_GLOBAL_OFFSET_TABLE_"); }
  // A TLS symbol's value is its offset in the block; the thread pointer is the block's end.
  uint64_t tp_offset(const std::string& name) const { return tls_start + sym(name) - tls_end; }
};

int64_t signed_disp30(uint32_t insn) { return static_cast<int32_t>(insn << 2) >> 2; }
uint32_t imm22(uint64_t v) { return static_cast<uint32_t>(v) & 0x3fffff; }
uint32_t low10(uint64_t v) { return static_cast<uint32_t>(v) & 0x3ff; }

// The GOT slot a GOT22/GOT10 pair (the GOT10 at place) names must hold the
// symbol's address; answers the GOT10 field as it stands.
uint32_t got_slot_of(const Env& e, uint64_t place, const char* name) {
  uint32_t hi = e.word(place - 4) & 0x3fffff, lo = e.word(place) & 0x3ff;
  uint64_t offset = (uint64_t{hi} << 10) | lo;
  EXPECT_LT(offset, 0x1000u) << name;
  EXPECT_EQ(e.word(e.got() + offset), e.sym(name)) << name;
  return lo;
}

// The fields of a GOTDATA pair for S - GOT: complemented when it is negative.
uint32_t gotdata_hi(const Env& e, const char* name) {
  int64_t d = static_cast<int64_t>(e.sym(name) - e.got());
  return imm22((d < 0 ? ~static_cast<uint64_t>(d) : static_cast<uint64_t>(d)) >> 10);
}
uint32_t gotdata_lo(const Env& e, const char* name) {
  int64_t d = static_cast<int64_t>(e.sym(name) - e.got());
  return low10(static_cast<uint64_t>(d)) | (d < 0 ? 0x1c00 : 0);
}

// In a shared object a local symbol's slot is filled at load time: the slot
// holds 0 and an R_SPARC_RELATIVE record gives S.
uint32_t relative_got_slot_of(const Env& e, uint64_t place, const char* name) {
  uint32_t hi = e.word(place - 4) & 0x3fffff, lo = e.word(place) & 0x3ff;
  uint64_t slot = e.got() + ((uint64_t{hi} << 10) | lo);
  EXPECT_EQ(e.word(slot), 0u) << name;
  const rela_row* r = e.record("R_SPARC_RELATIVE", slot);
  EXPECT_TRUE(r && r->addend == e.sym(name)) << name;
  return lo;
}

struct field_check {
  const char* at;                                              // the label of the relocated word
  uint32_t mask;                                               // the field's bits in the word
  std::function<uint32_t(const Env&, uint64_t place)> expect;  // those bits as they must be
  uint32_t bytes = 4;                                          // the word's size: 1, 2 or 4 bytes
};

struct kind_case {
  const char* kind;
  const char* source;
  const char* options;
  std::vector<field_check> checks;
};

// The program every case links: a start symbol, data to point at, a function.
const char* const common_s = R"(
        .data
        .global sym
        .align 8
        .skip 0x123
sym:    .word 7
        .text
        .global func
func:   retl
        nop
)";

const std::vector<kind_case>& cases() {
  static const std::vector<kind_case> table = {
      {"absolute", R"(
        .text
        .global _start, func, sym
_start:
a_hi:   sethi %hi(sym+8), %o0
a_lo:   or %o0, %lo(sym+8), %o0
a_h44:  sethi %h44(sym), %o1
a_m44:  or %o1, %m44(sym), %o1
a_l44:  or %o1, %l44(sym), %o1
        .reloc a_hix, R_SPARC_HIX22, sym
a_hix:  sethi 0, %o2
        .reloc a_lox, R_SPARC_LOX10, sym
a_lox:  xor %o2, 0, %o2
        .data
a_word: .word sym+4
)",
       "",
       {{"a_hi", 0x3fffff, [](const Env& e, uint64_t) { return imm22((e.sym("sym") + 8) >> 10); }},
        {"a_lo", 0x1fff, [](const Env& e, uint64_t) { return low10(e.sym("sym") + 8); }},
        {"a_h44", 0x3fffff, [](const Env& e, uint64_t) { return imm22(e.sym("sym") >> 22); }},
        {"a_m44", 0x1fff, [](const Env& e, uint64_t) { return low10(e.sym("sym") >> 12); }},
        {"a_l44", 0x1fff, [](const Env& e, uint64_t) { return static_cast<uint32_t>(e.sym("sym")) & 0xfff; }},
        // The complemented pair: sethi of ~S, and a negative simm13 holding S's low bits.
        {"a_hix", 0x3fffff, [](const Env& e, uint64_t) { return imm22(~e.sym("sym") >> 10); }},
        {"a_lox", 0x1fff, [](const Env& e, uint64_t) { return low10(e.sym("sym")) | 0x1c00; }},
        {"a_word", 0xffffffff, [](const Env& e, uint64_t) { return static_cast<uint32_t>(e.sym("sym") + 4); }}}},

      {"pc-relative", R"(
        .text
        .global _start, func, sym
_start:
p_call: call func
        nop
p_ba:   ba func
        nop
        .reloc p_bpcc, R_SPARC_WDISP19, func
p_bpcc: .word 0x10480000
        .reloc p_bpr, R_SPARC_WDISP16, func
p_bpr:  .word 0x02c20000
        .data
p_disp: .word func - .
)",
       "",
       {{"p_call", 0x3fffffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>((e.sym("func") - p) >> 2) & 0x3fffffff; }},
        {"p_ba", 0x3fffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>((e.sym("func") - p) >> 2) & 0x3fffff; }},
        {"p_bpcc", 0x7ffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>((e.sym("func") - p) >> 2) & 0x7ffff; }},
        // BPr's displacement is split: bits 14-15 of the word count at bits 20-21.
        {"p_bpr", 0x303fff,
         [](const Env& e, uint64_t p) {
           uint32_t w = static_cast<uint32_t>((e.sym("func") - p) >> 2);
           return (w & 0x3fff) | ((w >> 14) & 3) << 20;
         }},
        {"p_disp", 0xffffffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>(e.sym("func") - p); }}}},

      {"pc-relative address of the GOT", R"(
        .text
        .global _start, func, sym
_start:
g_pc22: sethi %pc22(_GLOBAL_OFFSET_TABLE_-4), %l7
g_pc10: add %l7, %pc10(_GLOBAL_OFFSET_TABLE_+4), %l7
        sethi %got22(sym), %o0
)",
       "",
       {{"g_pc22", 0x3fffff, [](const Env& e, uint64_t p) { return imm22((e.got() - 4 - p) >> 10); }},
        {"g_pc10", 0x1fff, [](const Env& e, uint64_t p) { return low10(e.got() + 4 - p); }}}},

      {"GOT offset", R"(
        .text
        .global _start, func, sym
_start:
o_hi:   sethi %got22(sym), %o0
o_lo:   or %o0, %got10(sym), %o0
o_hi2:  sethi %got22(func), %o1
o_lo2:  or %o1, %got10(func), %o1
)",
       "",
       // Each pair's fields give its slot's GOT-relative offset, and the slot holds S.
       {{"o_lo", 0x3ff, [](const Env& e, uint64_t p) { return got_slot_of(e, p, "sym"); }},
        {"o_lo2", 0x3ff, [](const Env& e, uint64_t p) { return got_slot_of(e, p, "func"); }}}},

      {"GOT data", R"(
        .text
        .global _start, func, sym
_start:
        .reloc d_hi, R_SPARC_GOTDATA_OP_HIX22, sym
d_hi:   sethi 0, %l1
        .reloc d_lo, R_SPARC_GOTDATA_OP_LOX10, sym
d_lo:   xor %l1, 0, %l1
        .reloc d_ld, R_SPARC_GOTDATA_OP, sym
d_ld:   ld [%l7 + %l1], %o0
        .reloc n_hi, R_SPARC_GOTDATA_HIX22, _start
n_hi:   sethi 0, %l2
        .reloc n_lo, R_SPARC_GOTDATA_LOX10, _start
n_lo:   xor %l2, 0, %l2
        sethi %got22(sym), %o0
)",
       "",
       // Within reach of the GOT the sequence takes S - GOT and the load becomes an add;
       // a negative offset takes the complemented form.
       {{"d_hi", 0x3fffff, [](const Env& e, uint64_t) { return gotdata_hi(e, "sym"); }},
        {"d_lo", 0x1fff, [](const Env& e, uint64_t) { return gotdata_lo(e, "sym"); }},
        {"d_ld", 0xffffffff, [](const Env&, uint64_t) { return 0x9005c011u; }},  // add %l7, %l1, %o0
        {"n_hi", 0x3fffff, [](const Env& e, uint64_t) { return gotdata_hi(e, "_start"); }},
        {"n_lo", 0x1fff, [](const Env& e, uint64_t) { return gotdata_lo(e, "_start"); }}}},

      {"PLT", R"(
        .text
        .global _start, func, sym
_start:
        .reloc l_call, R_SPARC_WPLT30, func
l_call: .word 0x40000000
        nop
        .data
        .reloc l_word, R_SPARC_PLT32, func+4
l_word: .word 0
)",
       "",
       // Without a PLT entry a PLT call is a call to the function and a PLT word its address.
       {{"l_call", 0x3fffffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>((e.sym("func") - p) >> 2) & 0x3fffffff; }},
        {"l_word", 0xffffffff, [](const Env& e, uint64_t) { return static_cast<uint32_t>(e.sym("func") + 4); }}}},

      {"TLS", R"(
        .text
        .global _start, func, sym
_start:
t_gdhi: sethi %tgd_hi22(tv), %l1
t_gdlo: add %l1, %tgd_lo10(tv), %l1
t_gdad: add %l7, %l1, %o0, %tgd_add(tv)
t_gdca: call __tls_get_addr, %tgd_call(tv)
        nop
t_lmhi: sethi %tldm_hi22(tv), %l1
t_lmlo: add %l1, %tldm_lo10(tv), %l1
t_lmad: add %l7, %l1, %o0, %tldm_add(tv)
t_lmca: call __tls_get_addr, %tldm_call(tv)
        nop
t_lohi: sethi %tldo_hix22(tv), %l1
t_lolo: xor %l1, %tldo_lox10(tv), %l1
t_load: add %o0, %l1, %l1, %tldo_add(tv)
t_iehi: sethi %tie_hi22(tv), %l1
t_ielo: add %l1, %tie_lo10(tv), %l1
t_iels: ld [%l7 + %l1], %o0, %tie_ld(tv)
t_iead: add %g7, %o0, %o0, %tie_add(tv)
t_lehi: sethi %tle_hix22(tv), %l1
t_lelo: xor %l1, %tle_lox10(tv), %l1
        .data
        .reloc t_dtp, R_SPARC_TLS_DTPOFF32, tv+2
t_dtp:  .word 0
        .global __tls_get_addr
        .section .tbss,"awT",@nobits
        .skip 12
tv:     .word 0
        .text
__tls_get_addr:
        retl
        nop
)",
       "",
       // In an executable every model becomes local exec: the thread-pointer offset in a
       // sethi/xor pair, the adds on %g7, the calls and the module's sequence gone.
       {{"t_gdhi", 0x3fffff, [](const Env& e, uint64_t) { return imm22(~(e.tp_offset("tv")) >> 10); }},
        {"t_gdlo", 0x1fff, [](const Env& e, uint64_t) { return low10(e.tp_offset("tv")) | 0x1c00; }},
        {"t_gdad", 0xffffffff, [](const Env&, uint64_t) { return 0x9001c011u; }},  // add %g7, %l1, %o0
        {"t_gdca", 0xffffffff, [](const Env&, uint64_t) { return 0x01000000u; }},  // nop
        {"t_lmhi", 0xffffffff, [](const Env&, uint64_t) { return 0x01000000u; }},
        {"t_lmlo", 0xffffffff, [](const Env&, uint64_t) { return 0x01000000u; }},
        {"t_lmad", 0xffffffff, [](const Env&, uint64_t) { return 0x01000000u; }},
        {"t_lmca", 0xffffffff, [](const Env&, uint64_t) { return 0x90100000u; }},  // clr %o0
        {"t_lohi", 0x3fffff, [](const Env& e, uint64_t) { return imm22(~(e.tp_offset("tv")) >> 10); }},
        {"t_lolo", 0x1fff, [](const Env& e, uint64_t) { return low10(e.tp_offset("tv")) | 0x1c00; }},
        {"t_load", 0x7c000, [](const Env&, uint64_t) { return 7u << 14; }},  // rs1 %g7
        {"t_iehi", 0x3fffff, [](const Env& e, uint64_t) { return imm22(~(e.tp_offset("tv")) >> 10); }},
        {"t_ielo", 0xffffffff,
         [](const Env& e, uint64_t) { return 0xa21c6000u | 0x1c00 | low10(e.tp_offset("tv")); }},  // xor
        {"t_iels", 0xffffffff, [](const Env&, uint64_t) { return 0x90100011u; }},  // mov %l1, %o0
        {"t_lehi", 0x3fffff, [](const Env& e, uint64_t) { return imm22(~(e.tp_offset("tv")) >> 10); }},
        {"t_lelo", 0x1fff, [](const Env& e, uint64_t) { return low10(e.tp_offset("tv")) | 0x1c00; }},
        {"t_dtp", 0xffffffff, [](const Env& e, uint64_t) { return static_cast<uint32_t>(e.sym("tv") + 2); }}}},

      {"position-independent: GOT slots, PLT calls and words copied for the dynamic linker", R"(
        .text
        .global f_sh, ext
f_sh:
s_hi:   sethi %got22(lbl), %o0
s_lo:   or %o0, %got10(lbl), %o0
        .reloc s_call, R_SPARC_WPLT30, ext
s_call: .word 0x40000000
        nop
lbl:    retl
        nop
        .data
s_word: .word lbl+4
)",
       "-shared",
       {{"s_lo", 0x3ff, [](const Env& e, uint64_t p) { return relative_got_slot_of(e, p, "lbl"); }},
        // The call goes to ext's PLT entry, the entry its jump-slot record names.
        {"s_call", 0xc0000000,
         [](const Env& e, uint64_t p) {
           uint64_t target = p + (static_cast<uint64_t>(signed_disp30(e.word(p))) << 2);
           const rela_row* r = e.record("R_SPARC_JMP_SLOT", target);
           EXPECT_TRUE(r && r->symbol == "ext") << std::hex << target;
           return 0x40000000u;
         }},
        // The word is left as it was; an R_SPARC_RELATIVE record gives S + A.
        {"s_word", 0xffffffff,
         [](const Env& e, uint64_t p) {
           const rela_row* r = e.record("R_SPARC_RELATIVE", p);
           EXPECT_TRUE(r && r->addend == e.sym("lbl") + 4);
           return 0u;
         }}}},

      {"narrow fields", R"(
        .text
        .global _start, func, sym, small
_start: retl
        nop
        .section .kinds,"aw",@progbits
        .p2align 2
k_n0:   .byte 0xa1
        .reloc k_8, R_SPARC_8, small+5
k_8:    .byte 0
k_n1:   .byte 0xa2, 0xa3
        .reloc k_16, R_SPARC_16, small+0x1234
k_16:   .half 0
k_n2:   .byte 0xa4
        .reloc k_ua16, R_SPARC_UA16, small+0x2345
k_ua16: .byte 0, 0
k_n3:   .byte 0xa5
        .reloc k_d8, R_SPARC_DISP8, k_tgt+1
k_d8:   .byte 0
k_n4:   .byte 0xa6
k_tgt:  .byte 0xa7
        .reloc k_d16, R_SPARC_DISP16, k_n0
k_d16:  .byte 0, 0
)",
       "--defsym small=0x40",
       // Each field takes its own bytes only, the neighbours keep theirs, and the
       // last one ends its section: the UA16 at an odd address, the DISP16 negative.
       {{"k_n0", 0xff, [](const Env&, uint64_t) { return 0xa1u; }, 1},
        {"k_8", 0xff, [](const Env&, uint64_t) { return 0x45u; }, 1},
        {"k_n1", 0xffff, [](const Env&, uint64_t) { return 0xa2a3u; }, 2},
        {"k_16", 0xffff, [](const Env&, uint64_t) { return 0x1274u; }, 2},
        {"k_n2", 0xff, [](const Env&, uint64_t) { return 0xa4u; }, 1},
        {"k_ua16", 0xffff, [](const Env&, uint64_t) { return 0x2385u; }, 2},
        {"k_n3", 0xff, [](const Env&, uint64_t) { return 0xa5u; }, 1},
        {"k_d8", 0xff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>(e.sym("k_tgt") + 1 - p) & 0xff; }, 1},
        {"k_n4", 0xff, [](const Env&, uint64_t) { return 0xa6u; }, 1},
        {"k_tgt", 0xff, [](const Env&, uint64_t) { return 0xa7u; }, 1},
        {"k_d16", 0xffff, [](const Env& e, uint64_t p) { return static_cast<uint32_t>(e.sym("k_n0") - p) & 0xffff; }, 2}}},

      {"none", R"(
        .text
        .global _start, func, sym
_start:
        .reloc z_word, R_SPARC_NONE, sym
z_word: .word 0x12345678
)",
       "",
       {{"z_word", 0xffffffff, [](const Env&, uint64_t) { return 0x12345678u; }}}},
  };
  return table;
}

class RelocKinds : public e2e::Link {
 protected:
  // The word of that many bytes at an address of the output, from the section holding it.
  uint32_t word_at(const std::string& file, uint64_t address, uint32_t bytes = 4) {
    for (const auto& s : sections(file)) {
      if (s.type == "NOBITS" || s.address == 0 || address < s.address || address + bytes > s.address + s.size) continue;
      auto& hex = hex_cache[s.name];
      if (hex.empty()) hex = section_hex(file, s.name);
      size_t at = (address - s.address) * 2;
      if (hex.size() < at + 2 * bytes) break;
      return static_cast<uint32_t>(std::stoul(hex.substr(at, 2 * bytes), nullptr, 16));
    }
    ADD_FAILURE() << "no word at " << std::hex << address;
    return 0;
  }
  // The start and end of the PT_TLS block.
  std::pair<uint64_t, uint64_t> tls_block(const std::string& file) {
    std::istringstream lines(readelf("-l " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string type, offset, vaddr, paddr, filesz, memsz;
      if (f >> type >> offset >> vaddr >> paddr >> filesz >> memsz && type == "TLS") {
        uint64_t start = std::stoull(vaddr, nullptr, 16);
        return {start, start + std::stoull(memsz, nullptr, 16)};
      }
    }
    return {0, 0};
  }
  // The dynamic relocations of the output.
  std::vector<rela_row> dynamic_relocs(const std::string& file) {
    std::vector<rela_row> rows;
    std::istringstream lines(readelf("-r " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string t; f >> t;) w.push_back(t);
      if (w.size() < 4 || w[2].rfind("R_SPARC_", 0) != 0) continue;
      rela_row r;
      r.offset = std::stoull(w[0], nullptr, 16);
      r.type = w[2];
      if (w.size() >= 7) {  // value, name, "+", addend
        r.symbol = w[4];
        r.addend = std::stoull(w[6], nullptr, 16);
      } else {
        r.addend = std::stoull(w[3], nullptr, 16);
      }
      rows.push_back(r);
    }
    return rows;
  }
  std::map<std::string, std::string> hex_cache;
};

TEST_F(RelocKinds, EachKindComputesItsValueIntoItsField) {
  assemble("common", common_s);
  for (const kind_case& c : cases()) {
    SCOPED_TRACE(c.kind);
    hex_cache.clear();
    assemble("case", c.source);
    auto link = ek(std::string(c.options) + " -o case case.o common.o");
    ASSERT_EQ(link.status, 0) << link.output;
    Env env;
    env.sym = [&](const std::string& name) {
      auto s = symbol("case", name);
      EXPECT_TRUE(s.has_value()) << name;
      return s ? s->value : 0;
    };
    env.word = [&](uint64_t address) { return word_at("case", address); };
    std::tie(env.tls_start, env.tls_end) = tls_block("case");
    env.relocs = dynamic_relocs("case");
    for (const field_check& f : c.checks) {
      SCOPED_TRACE(f.at);
      uint64_t place = env.sym(f.at);
      uint32_t expect = f.expect(env, place) & f.mask;
      EXPECT_EQ(word_at("case", place, f.bytes) & f.mask, expect) << std::hex << "at " << place;
    }
  }
}

}  // namespace
