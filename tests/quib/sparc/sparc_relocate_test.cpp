// Relocating SPARC sections of llvm-mc-made objects in a static executable:
// the patched words of each relocation kind against values computed here from
// the instruction encodings, overflow and undefined-symbol reports through the
// link client, the TLS sequences rewritten for local exec, call relaxation,
// dynamic relocations of a shared object, and hostile relocations.
#include "tests/quib/sparc_link_fixture.h"

namespace {

using sparctest::link_fixture;

constexpr uint64_t TEXT = 0x10000, DATA = 0x20000, TDATA = 0x30000;

// Field encodings written out from the instruction formats.
uint32_t hi22(uint32_t insn, uint64_t v) { return insn | static_cast<uint32_t>((v >> 10) & 0x3fffff); }
uint32_t lo10(uint32_t insn, uint64_t v) { return insn | static_cast<uint32_t>(v & 0x3ff); }
uint32_t disp30(uint32_t insn, uint64_t s, uint64_t p) {
  return insn | static_cast<uint32_t>(((s - p) >> 2) & 0x3fffffff);
}
uint32_t disp22(uint32_t insn, uint64_t s, uint64_t p) {
  return insn | static_cast<uint32_t>(((s - p) >> 2) & 0x3fffff);
}
uint32_t le_hix22(uint32_t insn, int64_t off) {
  return insn | static_cast<uint32_t>((~static_cast<uint64_t>(off) >> 10) & 0x3fffff);
}
uint32_t le_lox10(uint32_t insn, int64_t off) {
  return insn | static_cast<uint32_t>(static_cast<uint64_t>(off) & 0x3ff) | 0x1c00;
}

struct original_words {
  std::vector<uint8_t> bytes;
  uint32_t at(uint64_t offset) const { return sparctest::be32(bytes.data() + offset); }
};

TEST(SparcRelocate, DataAndBranchFieldsWithOverflowAndUndefinedReports) {
  link_fixture f;
  f.load(
      ".text\n.globl _start\n_start:\n"
      "  sethi %hi(data_sym + 0x123), %o0\n"    // 0x00 HI22
      "  or %o0, %lo(data_sym + 0x123), %o0\n"  // 0x04 LO10
      "  call gfunc\n"                          // 0x08 WDISP30
      "  nop\n"
      "  ba gfunc\n"  // 0x10 WDISP22
      "  nop\n"
      "  or %g0, data_sym, %o1\n"  // 0x18 R_SPARC_13: overflows
      "  ba farfn\n"               // 0x1c WDISP22: overflows
      "  nop\n"
      "  call farfn\n"  // 0x24 WDISP30 reaches
      "  nop\n"
      "  call missing\n"  // 0x2c undefined
      "  nop\n"
      "  or %g0, 0x7f, %o2\n"
      ".data\ndata_sym: .word gfunc + 8\n"  // 0x00 R_SPARC_32
      "  .byte 1\n"
      "  .uaword data_sym\n"   // 0x05 R_SPARC_UA32
      "  .word gfunc - .\n");  // 0x09 DISP32
  f.place(".text", TEXT);
  f.place(".data", DATA);
  quib_section* other = f.out->add(".other", 0x18000, 0x100);
  quib_section* far = f.out->add(".far", 0x40000000, 0x100);
  f.define_at("gfunc", other, 0x18040);
  f.define_at("farfn", far, 0x40000010);
  f.link.unresolved_in_objects = 2;
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.scan(".text"));
  ASSERT_TRUE(f.scan(".data"));
  ASSERT_TRUE(f.relocate(".text"));
  ASSERT_TRUE(f.relocate(".data"));

  struct expect {
    uint64_t offset;
    uint32_t word;
  };
  const expect words[] = {
      {0x00, hi22(text.at(0x00), DATA + 0x123)},
      {0x04, lo10(text.at(0x04), DATA + 0x123)},
      {0x08, disp30(text.at(0x08), 0x18040, TEXT + 0x08)},
      {0x10, disp22(text.at(0x10), 0x18040, TEXT + 0x10)},
      {0x18, text.at(0x18) | static_cast<uint32_t>(DATA & 0x1fff)},
      {0x1c, disp22(text.at(0x1c), 0x40000010, TEXT + 0x1c)},
      {0x24, disp30(text.at(0x24), 0x40000010, TEXT + 0x24)},
      // An undefined symbol takes the address of the referring output section.
      {0x2c, disp30(text.at(0x2c), TEXT, TEXT + 0x2c)},
      {0x34, text.at(0x34)},
  };
  for (const expect& e : words) EXPECT_EQ(f.word(".text", e.offset), e.word) << "offset " << e.offset;
  EXPECT_EQ(f.word(".data", 0x00), 0x18048u);
  EXPECT_EQ(f.word(".data", 0x05), DATA);
  EXPECT_EQ(f.word(".data", 0x09), static_cast<uint32_t>(0x18040 - (DATA + 0x09)));

  std::vector<std::string> want = {
      "overflow - .data R_SPARC_13 0 in.o .text 24",
      "overflow farfn - R_SPARC_WDISP22 0 in.o .text 28",
      "undefined missing in.o .text 44 error",
  };
  EXPECT_EQ(f.calls(), want);
}

TEST(SparcRelocate, UndefinedWeakCallsResolveToZeroWithoutOverflowReports) {
  link_fixture f;
  f.load(".text\n.weak w\n  call w\n  nop\n  sethi %hi(w), %o0\n  ba w\n  nop\n");
  f.place(".text", 0x40000000);
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.scan(".text"));
  ASSERT_TRUE(f.relocate(".text"));
  EXPECT_EQ(f.word(".text", 0), disp30(text.at(0), 0, 0x40000000));
  EXPECT_EQ(f.word(".text", 8), text.at(8));
  // The branch cannot reach address 0, but a pc-relative reference to an
  // undefined weak symbol is guarded by its caller.
  EXPECT_TRUE(f.calls().empty());
}

TEST(SparcRelocate, TlsSequencesOfAStaticExecutableBecomeLocalExec) {
  link_fixture f;
  f.load(
      ".text\n"
      "  sethi %tle_hix22(tv), %o0\n"            // 0x00
      "  xor %o0, %tle_lox10(tv), %o0\n"         // 0x04
      "  sethi %tie_hi22(gtv), %o0\n"            // 0x08
      "  add %o0, %tie_lo10(gtv), %o0\n"         // 0x0c
      "  ld [%l7 + %o0], %o1, %tie_ld(gtv)\n"    // 0x10
      "  add %g7, %o1, %o1, %tie_add(gtv)\n"     // 0x14
      "  sethi %tgd_hi22(gtv), %o0\n"            // 0x18
      "  add %o0, %tgd_lo10(gtv), %o0\n"         // 0x1c
      "  add %l7, %o0, %o0, %tgd_add(gtv)\n"     // 0x20
      "  call __tls_get_addr, %tgd_call(gtv)\n"  // 0x24
      "  nop\n"
      "  sethi %tldm_hi22(tv), %o0\n"            // 0x2c
      "  add %o0, %tldm_lo10(tv), %o0\n"         // 0x30
      "  add %l7, %o0, %o0, %tldm_add(tv)\n"     // 0x34
      "  call __tls_get_addr, %tldm_call(tv)\n"  // 0x38
      "  nop\n"
      "  sethi %tldo_hix22(tv), %o1\n"         // 0x40
      "  xor %o1, %tldo_lox10(tv), %o1\n"      // 0x44
      "  add %o0, %o1, %o1, %tldo_add(tv)\n"   // 0x48
      "  ld [%l7 + %o0], %o0, %tie_ld(gtv)\n"  // 0x4c: rs2 = rd
      ".section .tdata,\"awT\",@progbits\n"
      "  .word 0, 0\ntv: .word 5\n.globl gtv\ngtv: .word 6\n");
  f.place(".text", TEXT);
  quib_section* tdata = f.place(".tdata", TDATA);
  f.table->tls_section = tdata;
  f.table->tls_size = 0x10;
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.scan(".text"));
  // The scan counts a GOT slot for the global; the local exec rewrite never uses it.
  EXPECT_NE(f.table->sections.got, nullptr);
  EXPECT_EQ(f.entry("gtv")->tls_kind, SPARC_TLS_IE);
  EXPECT_EQ(f.table->tls_ldm_got.refcount, 0);
  ASSERT_TRUE(f.relocate(".text"));

  // Offsets from the thread pointer: the variable's address less the end of the TLS block.
  int64_t tv = 8 - 0x10, gtv = 0xc - 0x10;
  auto rs1_g7 = [](uint32_t insn) { return (insn & ~0x7c000u) | (7u << 14); };
  auto to_xor = [](uint32_t add) { return (add & ~(0x3fu << 19)) | (3u << 19); };
  const uint32_t nop = 0x01000000;
  struct expect {
    uint64_t offset;
    uint32_t word;
  };
  const expect words[] = {
      {0x00, le_hix22(text.at(0x00), tv)},
      {0x04, le_lox10(text.at(0x04), tv)},
      {0x08, le_hix22(text.at(0x08), gtv)},
      {0x0c, le_lox10(to_xor(text.at(0x0c)), gtv)},
      {0x10, 0x92100008},  // or %g0, %o0, %o1
      {0x14, text.at(0x14)},
      {0x18, le_hix22(text.at(0x18), gtv)},
      {0x1c, le_lox10(to_xor(text.at(0x1c)), gtv)},
      {0x20, rs1_g7(text.at(0x20))},
      {0x24, nop},
      {0x2c, nop},
      {0x30, nop},
      {0x34, nop},
      {0x38, 0x90100000},  // clr %o0
      {0x40, le_hix22(text.at(0x40), tv)},
      {0x44, le_lox10(text.at(0x44), tv)},
      {0x48, rs1_g7(text.at(0x48))},
      {0x4c, nop},
  };
  for (const expect& e : words) EXPECT_EQ(f.word(".text", e.offset), e.word) << std::hex << "offset 0x" << e.offset;
  EXPECT_TRUE(f.calls().empty());
}

TEST(SparcRelocate, ThreadPointerOffsetRoundsTheBlockToTheFlavoursAlignment) {
  link_fixture f;
  EXPECT_EQ(sparc_tp_offset(f.table, f.out->file, 0x1234), 0u);  // no TLS
  quib_section* tls = f.out->add(".tdata", 0x30000, 0x20);
  f.table->tls_section = tls;
  f.table->tls_size = 0x13;
  EXPECT_EQ(sparc_tp_offset(f.table, f.out->file, 0x30004), static_cast<uint64_t>(4 - 0x13));
}

TEST(SparcRelocate, CallsBeforeARestoreBecomeBranchesWhenTheyReach) {
  link_fixture f;
  f.load(
      ".text\n"
      "  call near\n"  // 0x00: 1 KiB ahead
      "  restore\n"
      "  or %o7, %g0, %g1\n"  // 0x08
      "  call near2\n"        // 0x0c
      "  or %g1, %g0, %o7\n"  // 0x10: the %o7 save and restore go
      "  call farfn\n"        // 0x14: 8 MiB away stays a call
      "  restore\n"
      "  call near\n"  // 0x1c: the delay slot does not return
      "  nop\n");
  f.place(".text", TEXT);
  quib_section* other = f.out->add(".other", TEXT + 0x400, 0x100);
  quib_section* far = f.out->add(".far", TEXT + 0x14 + 0x800000, 0x100);
  f.define_at("near", other, TEXT + 0x400);
  f.define_at("near2", other, TEXT + 0x40c);
  f.define_at("farfn", far, TEXT + 0x14 + 0x800000);
  bool again = true;
  ASSERT_TRUE(sparc_prepare_relax(f.input(), f.section(".text"), &f.link, &again));
  EXPECT_FALSE(again);
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.scan(".text"));
  ASSERT_TRUE(f.relocate(".text"));
  EXPECT_EQ(f.word(".text", 0x00), 0x10800000u | 256);  // ba, 256 words
  EXPECT_EQ(f.word(".text", 0x04), text.at(0x04));
  EXPECT_EQ(f.word(".text", 0x08), text.at(0x08));
  EXPECT_EQ(f.word(".text", 0x0c), 0x10800000u | 256);
  EXPECT_EQ(f.word(".text", 0x10), 0x01000000u);
  EXPECT_EQ(f.word(".text", 0x14), disp30(text.at(0x14), TEXT + 0x14 + 0x800000, TEXT + 0x14));
  EXPECT_EQ(f.word(".text", 0x1c), disp30(text.at(0x1c), TEXT + 0x400, TEXT + 0x1c));
}

TEST(SparcRelocate, RelaxingARelocatableLinkIsRefusedOnlyWhenAsked) {
  link_fixture f(QUIB_OUTPUT_RELOCATABLE);
  f.load(".text\n  call x\n  nop\n");
  bool again = true;
  f.link.relax_mode = -1;  // plain -r
  EXPECT_TRUE(sparc_prepare_relax(f.input(), f.section(".text"), &f.link, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(sparc_section_info(f.section(".text"))->relax_calls, 0u);
  f.link.relax_mode = 0;  // --relax
  EXPECT_FALSE(sparc_prepare_relax(f.input(), f.section(".text"), &f.link, &again));
  std::vector<std::string> want = {"error %P%F: --relax and -r may not be used together\n"};
  EXPECT_EQ(f.calls(), want);
}

TEST(SparcRelocate, RelocationsAgainstDiscardedSectionsClearTheirFields) {
  link_fixture f;
  f.load(".text\n  sethi %hi(gone), %o0\n  call gone\n  nop\n.section .text.gone,\"ax\"\ngone: retl\n  nop\n");
  f.place(".text", TEXT);
  f.section(".text.gone")->output_section = quib_abs_section;
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.relocate(".text"));
  EXPECT_EQ(f.word(".text", 0), text.at(0) & ~0x3fffffu);
  EXPECT_EQ(f.word(".text", 4), text.at(4) & ~0x3fffffffu);
  EXPECT_EQ(f.relocs[".text"][0].r_info, 0u);
  EXPECT_TRUE(f.calls().empty());
}

TEST(SparcRelocate, HostileRelocationsFailTheSection) {
  struct hostile {
    const char* what;
    uint64_t r_offset;
    uint32_t type;
    const char* message;  // null: none
  };
  const hostile cases[] = {
      {"field beyond the end", 0xa, R_SPARC_32, "in.o(.text+0xa): R_SPARC_32 relocation outside the section"},
      {"rewrite beyond the end", 0x8, R_SPARC_TLS_GD_CALL,
       "in.o(.text+0x8): R_SPARC_TLS_GD_CALL relocation outside the section"},
      {"huge offset", ~uint64_t{0} - 2, R_SPARC_HI22,
       "in.o(.text+0xfffffffffffffffd): R_SPARC_HI22 relocation outside the section"},
      {"type above the table", 0, 89, "in.o(.text+0): unsupported relocation type 0x59"},
      {"byte-reversed type written in the input", 0, R_SPARC_REV32, "in.o(.text+0): unsupported relocation type 0xfc"},
      {"32-bit output and the 64-bit OLO10", 0, R_SPARC_OLO10,
       "in.o: R_SPARC_OLO10 relocation is not supported in 32-bit output"},
  };
  for (const hostile& c : cases) {
    link_fixture f;
    f.load(".text\n  sethi %hi(data_sym), %o0\n  nop\n  nop\n.data\ndata_sym: .word 0\n");
    f.place(".text", TEXT);
    f.place(".data", DATA);
    elf_irela& r = f.relocs[".text"][0];
    r.r_offset = c.r_offset;
    r.r_info = (r.r_info & ~uint64_t{0xff}) | c.type;
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(f.relocate(".text")) << c.what;
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE) << c.what;
    std::vector<std::string> want;
    if (c.message) want.push_back(c.message);
    EXPECT_EQ(quibtest::captured_messages(), want) << c.what;
  }
}

TEST(SparcRelocate, SharedObjectWordsBecomeRelativeOrUnalignedDynamicRelocations) {
  link_fixture f(QUIB_OUTPUT_SHARED);
  f.load(".data\nd: .word d + 4\n  .byte 0\n  .word ext\n.globl ext\n.type ext,@object\next: .word 0\n");
  f.place(".data", DATA);
  sparc_link_sym* ext = f.entry("ext");
  ext->dynsym_index = 3;
  ASSERT_TRUE(f.scan(".data"));
  sparc_decide_needs(&f.link, ext);
  quib_section* sreloc = elf_section_extra(f.section(".data")).dynamic_reloc_section;
  ASSERT_NE(sreloc, nullptr);
  // The sizing of dynamic sections makes room for what the scan counted.
  ASSERT_NE(elf_link_extra(ext).dyn_relocs, nullptr);
  EXPECT_EQ(elf_link_extra(ext).dyn_relocs->count, 1u);
  std::vector<uint8_t> room(24);
  sreloc->contents = room.data();
  sreloc->size = room.size();
  std::vector<uint8_t> before = f.contents[".data"];
  ASSERT_TRUE(f.relocate(".data"));
  ASSERT_EQ(sreloc->reloc_count, 2u);
  auto field = [&](uint32_t at) { return sparctest::be32(room.data() + at); };
  EXPECT_EQ(field(0), DATA);                        // r_offset
  EXPECT_EQ(field(4), uint32_t{R_SPARC_RELATIVE});  // symbol 0
  EXPECT_EQ(field(8), DATA + 4);                    // the final address
  EXPECT_EQ(field(12), DATA + 5);
  EXPECT_EQ(field(16), (3u << 8) | R_SPARC_UA32);
  EXPECT_EQ(field(20), 0u);
  EXPECT_EQ(f.contents[".data"], before);  // the words are left to the dynamic linker
  sreloc->contents = nullptr;
}

TEST(SparcRelocate, LocalGotSlotsOfASharedObjectGetOneRelativeRelocation) {
  link_fixture f(QUIB_OUTPUT_SHARED);
  f.load(".text\n  ld [%l7 + %got13(lv)], %o0\n  ld [%l7 + %got13(lv)], %o1\n.data\nlv: .word 0\n");
  f.place(".text", TEXT);
  f.place(".data", DATA);
  ASSERT_TRUE(f.scan(".text"));
  quib_section* got = f.table->sections.got;
  quib_section* relgot = f.table->sections.rel_got;
  ASSERT_TRUE(got && relgot);
  uint64_t lv = f.relocs[".text"][0].r_info >> 8;
  auto* slots = static_cast<elf_got_plt*>(f.data()->local_got_data);
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots[lv].refcount, 2);
  // What the sizing of dynamic sections leaves: the slot's offset, kind and room.
  slots[lv].offset = 8;
  sparc_data(f.input())->local_got_kinds[lv] =
      static_cast<uint8_t>(sparc_local_got_kind(&f.link, sparc_data(f.input())->local_tls_kinds[lv]));
  f.table->tls_ldm_got.offset = ~uint64_t{0};
  f.link.first_input = f.input();
  quib_section* out_got = f.out->add(".got", 0x40000, 0x100);
  got->output_section = out_got;
  got->output_offset = 0x10;
  std::vector<uint8_t> got_bytes(16, 0xee), rel_bytes(24);
  got->contents = got_bytes.data();
  got->size = got_bytes.size();
  relgot->contents = rel_bytes.data();
  relgot->size = rel_bytes.size();
  original_words text{f.contents[".text"]};
  ASSERT_TRUE(f.relocate(".text"));
  // The field holds the slot's offset from the GOT symbol, which sits at the start of .got.
  EXPECT_EQ(f.word(".text", 0), text.at(0) | 8);
  EXPECT_EQ(f.word(".text", 4), text.at(4) | 8);
  // Relocating only reads the slot; the GOT writes it, once.
  EXPECT_EQ(sparctest::be32(got_bytes.data() + 8), 0xeeeeeeeeu);
  EXPECT_EQ(relgot->reloc_count, 0u);
  ASSERT_TRUE(sparc_write_got_slots(f.out->file, &f.link));
  EXPECT_EQ(sparctest::be32(got_bytes.data() + 8), 0u);
  ASSERT_EQ(relgot->reloc_count, 1u);
  EXPECT_EQ(sparctest::be32(rel_bytes.data()), 0x40000u + 0x10 + 8);
  EXPECT_EQ(sparctest::be32(rel_bytes.data() + 4), uint32_t{R_SPARC_RELATIVE});
  EXPECT_EQ(sparctest::be32(rel_bytes.data() + 8), DATA);
  got->contents = nullptr;
  relgot->contents = nullptr;
}

// The GOT writes only the slots a relocation loads: a symbol that only
// GOTDATA_OP sequences name, within the GOT's reach, has its slot left
// alone, as the code adds its offset instead of loading the slot.
TEST(SparcRelocate, TheGotWritesOnlyTheSlotsRelocationsLoad) {
  link_fixture f(QUIB_OUTPUT_SHARED);
  f.load(
      ".text\n  ld [%l7 + %got13(lv)], %o0\n"
      "  .reloc ., R_SPARC_GOTDATA_OP_HIX22, gd\n  sethi 0, %g1\n"
      "  .reloc ., R_SPARC_GOTDATA_OP_LOX10, gd\n  xor %g1, 0, %g1\n"
      "  .reloc ., R_SPARC_GOTDATA_OP, gd\n  ld [%l7 + %g1], %g1\n"
      ".data\nlv: .word 0\n.globl gd\n.hidden gd\ngd: .word 0\n");
  f.place(".text", TEXT);
  f.place(".data", DATA);
  ASSERT_TRUE(f.scan(".text"));
  quib_section* got = f.table->sections.got;
  quib_section* relgot = f.table->sections.rel_got;
  ASSERT_TRUE(got && relgot);
  sparc_link_sym* gd = f.entry("gd");
  EXPECT_EQ(gd->ref_flags & (SPARC_REF_GOT_LOAD | SPARC_REF_GOTDATA_OP), SPARC_REF_GOTDATA_OP);
  // What the sizing leaves: a slot each, and room for a RELATIVE record each.
  uint64_t lv = f.relocs[".text"][0].r_info >> 8;
  static_cast<elf_got_plt*>(f.data()->local_got_data)[lv].offset = 4;
  sparc_data(f.input())->local_got_kinds[lv] =
      static_cast<uint8_t>(sparc_local_got_kind(&f.link, sparc_data(f.input())->local_tls_kinds[lv]));
  gd->got.offset = 8;
  sparc_decide_needs(&f.link, gd);
  EXPECT_EQ(static_cast<sparc_got_kind>(gd->needs.got), sparc_got_kind::link_relative);
  EXPECT_EQ(gd->needs.got_records, 1u);
  f.table->tls_ldm_got.offset = ~uint64_t{0};
  f.link.first_input = f.input();
  got->output_section = f.out->add(".got", 0x40000, 0x100);
  std::vector<uint8_t> got_bytes(12, 0xee), rel_bytes(24);
  got->contents = got_bytes.data();
  got->size = got_bytes.size();
  relgot->contents = rel_bytes.data();
  relgot->size = rel_bytes.size();
  ASSERT_TRUE(f.relocate(".text"));
  ASSERT_TRUE(sparc_write_got_slots(f.out->file, &f.link));
  EXPECT_EQ(sparctest::be32(got_bytes.data() + 4), 0u);           // the local's, with its record
  EXPECT_EQ(sparctest::be32(got_bytes.data() + 8), 0xeeeeeeeeu);  // never loaded
  ASSERT_EQ(relgot->reloc_count, 1u);
  EXPECT_EQ(sparctest::be32(rel_bytes.data()), 0x40000u + 4);
  EXPECT_EQ(sparctest::be32(rel_bytes.data() + 4), uint32_t{R_SPARC_RELATIVE});
  EXPECT_EQ(sparctest::be32(rel_bytes.data() + 8), DATA);
  got->contents = nullptr;
  relgot->contents = nullptr;
}

}  // namespace
