// The SPARC PLT, GOT and dynamic relocations: the 32-bit PLT entry words and
// Rela records against hand-computed bytes, the relocation classes, and the
// sizing and finishing of a static executable's GOT and of an executable
// calling a shared object's function through its PLT (with hand-made dynamic
// sections standing for the ones the ELF linker makes).
#include "tests/quib/sparc_link_fixture.h"

#include <cstdlib>

#include "quib/core/memory.h"
#include "quib/core/target.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

namespace {

using sparctest::be32;
using sparctest::link_fixture;

constexpr uint32_t NOP = 0x01000000;
constexpr uint64_t NO_OFFSET = ~uint64_t{0};

TEST(SparcPlt, EntryWordsBranchBackToThePltStart) {
  link_fixture f;
  struct {
    uint64_t offset;
    uint32_t sethi, branch, index;
  } cases[] = {
      // sethi %hi(offset) into %g1; ba,a with displacement -(offset + 4) / 4 words.
      {48, 0x03000030, 0x30bffff3, 0},      // -13 words
      {60, 0x0300003c, 0x30bffff0, 1},      // -16 words
      {1248, 0x030004e0, 0x30bffec7, 100},  // -313 words
  };
  std::vector<uint8_t> bytes(1264, 0xee);
  quib_section* plt = f.out->add(".plt", 0x30000, bytes.size());
  plt->contents = bytes.data();
  for (auto& c : cases) {
    uint64_t reloc_offset = 0;
    EXPECT_EQ(sparc_write_plt_entry32(f.out->file, plt, c.offset, plt->size, &reloc_offset), c.index) << c.offset;
    EXPECT_EQ(reloc_offset, c.offset);
    EXPECT_EQ(be32(bytes.data() + c.offset), c.sethi) << c.offset;
    EXPECT_EQ(be32(bytes.data() + c.offset + 4), c.branch) << c.offset;
    EXPECT_EQ(be32(bytes.data() + c.offset + 8), NOP) << c.offset;
  }
  EXPECT_EQ(sparctest::assertion_count(), 0);
  // An entry past the section's end is an inconsistency: nothing is written.
  std::vector<uint8_t> copy = bytes;
  uint64_t reloc_offset = 0;
  sparc_write_plt_entry32(f.out->file, plt, 1256, plt->size, &reloc_offset);
  EXPECT_EQ(sparctest::assertion_count(), 1);
  EXPECT_EQ(bytes, copy);
  plt->contents = nullptr;
  // The back end's address of a PLT entry's synthetic symbol is the entry itself.
  quib_reloc r{};
  r.address = 0x30000 + 60;
  EXPECT_EQ(sparc_plt_entry_address(1, plt, &r), 0x30000u + 60);
}

TEST(SparcPlt, RelaRecordsGoAtTheCounterUntilTheSectionIsFull) {
  link_fixture f;
  std::vector<uint8_t> bytes(24);
  quib_section* s = f.out->add(".rela.got", 0x40000, bytes.size());
  s->contents = bytes.data();
  elf_irela a{0x1234, (5u << 8) | R_SPARC_GLOB_DAT, 0};
  elf_irela b{0x1238, R_SPARC_RELATIVE, -8};
  EXPECT_TRUE(sparc_append_rela(f.out->file, s, &a));
  EXPECT_TRUE(sparc_append_rela(f.out->file, s, &b));
  std::vector<uint8_t> want = {0, 0, 0x12, 0x34, 0, 0, 5, 20, 0,    0,    0,    0,
                               0, 0, 0x12, 0x38, 0, 0, 0, 22, 0xff, 0xff, 0xff, 0xf8};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(s->reloc_count, 2u);
  // A third record has no room: it is refused, and the section stays as it was.
  EXPECT_FALSE(sparc_append_rela(f.out->file, s, &a));
  EXPECT_EQ(s->reloc_count, 2u);
  EXPECT_EQ(bytes, want);
  s->contents = nullptr;
}

TEST(SparcPlt, RelocationClassesSortRelativeCopyIfuncAndPlt) {
  link_fixture f;
  struct {
    uint32_t type;
    uint32_t symbol;
    uint32_t wanted;
  } cases[] = {
      {R_SPARC_RELATIVE, 0, 1},
      {R_SPARC_COPY, 2, 2},
      {R_SPARC_IRELATIVE, 0, 3},
      {R_SPARC_JMP_SLOT, 2, 4},
      {R_SPARC_GLOB_DAT, 2, 0},
      {R_SPARC_32, 0, 0},
      // A record against an STT_GNU_IFUNC .dynsym entry sorts with the IFUNC ones.
      {R_SPARC_GLOB_DAT, 1, 3},
      {R_SPARC_JMP_SLOT, 1, 3},
  };
  std::vector<uint8_t> dynsym(48);
  dynsym[16 + 12] = (1 << 4) | ELF_STT_GNU_IFUNC;  // entry 1: global IFUNC
  dynsym[32 + 12] = (1 << 4) | STT_FUNC;           // entry 2: global function
  quib_section* s = f.out->add(".dynsym", 0x1000, dynsym.size());
  s->contents = dynsym.data();
  f.table->sections.dynsym = s;
  for (auto& c : cases) {
    elf_irela r{0x2000, (uint64_t{c.symbol} << 8) | c.type, 0};
    EXPECT_EQ(elf32_sparc_reloc_type_class(&f.link, nullptr, &r), c.wanted) << c.type << " " << c.symbol;
  }
  s->contents = nullptr;
}

constexpr uint64_t TEXT = 0x10000, DATA = 0x20000;

// A static executable from PIC code: GOT slots for globals and locals with
// their values, none for references relaxed to local exec, no PLT entries,
// and no relocations for a dynamic linker.
TEST(SparcSizing, StaticExecutableGotHoldsLinkTimeValues) {
  link_fixture f;
  f.load(
      ".text\n"
      "  sethi %got22(gv), %o0\n"       // 0x00
      "  or %o0, %got10(gv), %o0\n"     // 0x04
      "  ld [%l7 + %got13(lv)], %o1\n"  // 0x08
      "  ld [%l7 + %got13(gv)], %o2\n"  // 0x0c
      "  sethi %tie_hi22(tv), %o3\n"    // 0x10 initial exec of a variable defined here
      "  add %o3, %tie_lo10(tv), %o3\n"
      "  call fn\n"  // 0x18 no PLT for a function defined here
      "  nop\n"
      ".globl fn\n.type fn,@function\nfn: retl\n  nop\n"
      ".data\n.globl gv\ngv: .word 1\nlv: .word 2\n"
      ".section .tdata,\"awT\",@progbits\n.globl tv\ntv: .word 3\n");
  f.place(".text", TEXT);
  f.place(".data", DATA);
  f.place(".tdata", DATA + 0x1000);
  f.link.first_input = f.input();
  ASSERT_TRUE(f.scan(".text"));
  ASSERT_TRUE(sparctest::size_linker_sections(f.out->file, &f.link));

  quib_section* got = f.table->sections.got;
  ASSERT_NE(got, nullptr);
  // The header word, then the local lv and the global gv; tv needs no slot.
  EXPECT_EQ(got->size, 12u);
  ASSERT_NE(got->contents, nullptr);
  EXPECT_EQ(f.entry("gv")->got.offset, 8u);
  EXPECT_EQ(f.entry("tv")->got.offset, NO_OFFSET);
  uint64_t lv = f.relocs[".text"][2].r_info >> 8;
  EXPECT_EQ(static_cast<elf_got_plt*>(f.data()->local_got_data)[lv].offset, 4u);
  EXPECT_EQ(f.entry("fn")->plt.offset, NO_OFFSET);
  // Sections left empty stay out of the output.
  for (quib_section* s : {f.table->sections.rel_got, f.table->sections.iplt, f.table->sections.rel_iplt})
    EXPECT_TRUE(s->flags & QUIB_SEC_EXCLUDE) << s->name;
  EXPECT_FALSE(got->flags & QUIB_SEC_EXCLUDE);

  quib_section* out_got = f.out->add(".got", 0x30000, 0x100);
  got->output_section = out_got;
  ASSERT_TRUE(f.relocate(".text"));
  ASSERT_TRUE(sparctest::finish_linker_sections(f.out->file, &f.link));
  EXPECT_EQ(be32(got->contents), 0u);  // no .dynamic
  EXPECT_EQ(be32(got->contents + 4), DATA + 4);
  EXPECT_EQ(be32(got->contents + 8), DATA);
  // The fields hold the slots' offsets from the GOT symbol at the start of .got.
  EXPECT_EQ(f.word(".text", 4) & 0x3ff, 8u);
  EXPECT_EQ(f.word(".text", 8) & 0x1fff, 4u);
  EXPECT_EQ(elf_section_data(out_got)->own_hdr.sh_entsize, 4u);
  EXPECT_EQ(f.table->sections.rel_got->reloc_count, 0u);
  EXPECT_EQ(sparctest::assertion_count(), 0);
}

// The sizing of one symbol's GOT slots and relocation room, by output kind and TLS kind.
TEST(SparcSizing, GotSlotsAndRelocationRoomBySymbolKind) {
  struct {
    const char* what;
    quib_output_kind kind;
    const char* source;
    int32_t dynsym_index;
    uint64_t got_size;  // after the 4-byte header
    uint64_t relgot_size;
  } cases[] = {
      {"IE in a shared object", QUIB_OUTPUT_SHARED, "  sethi %tie_hi22(v), %o0\n", 1, 4, 12},
      {"GD of a dynamic symbol", QUIB_OUTPUT_SHARED, "  sethi %tgd_hi22(v), %o0\n  add %o0, %tgd_lo10(v), %o0\n", 1, 8,
       24},
      {"GD of a local-binding symbol", QUIB_OUTPUT_SHARED, "  sethi %tgd_hi22(v), %o0\n  add %o0, %tgd_lo10(v), %o0\n",
       -1, 8, 12},
      {"plain slot of a dynamic symbol", QUIB_OUTPUT_SHARED, "  ld [%l7 + %got13(v)], %o0\n", 1, 4, 12},
      {"plain slot in a PIE", QUIB_OUTPUT_PIE, "  ld [%l7 + %got13(v)], %o0\n", -1, 4, 12},
      {"plain slot in an executable", QUIB_OUTPUT_EXECUTABLE, "  ld [%l7 + %got13(v)], %o0\n", -1, 4, 0},
      {"IE in an executable", QUIB_OUTPUT_EXECUTABLE, "  sethi %tie_hi22(v), %o0\n", -1, 0, 0},
  };
  for (auto& c : cases) {
    link_fixture f(c.kind);
    bool tls = std::string(c.source).find("%t") != std::string::npos;
    f.load(std::string(".text\n") + c.source + (tls ? ".section .tdata,\"awT\",@progbits\n" : ".data\n") +
           ".globl v\nv: .word 0\n");
    sparc_link_sym* v = f.entry("v");
    v->dynsym_index = c.dynsym_index;
    ASSERT_TRUE(f.scan(".text")) << c.what;
    ASSERT_NE(f.table->sections.got, nullptr) << c.what;
    // A link with a dynamic symbol has dynamic sections.
    f.table->dynamic_sections_created = c.dynsym_index != -1;
    ASSERT_TRUE(sparc_size_symbol_dynrelocs(v, &f.link)) << c.what;
    ASSERT_TRUE(elf_link_size_linkage_families(f.out->file, &f.link, f.table)) << c.what;
    EXPECT_EQ(f.table->sections.got->size, 4 + c.got_size) << c.what;
    EXPECT_EQ(f.table->sections.rel_got->size, c.relgot_size) << c.what;
    EXPECT_EQ(v->got.offset, c.got_size ? 4 : NO_OFFSET) << c.what;
  }
}

// An executable has its interpreter from sizing on: until then an undefined
// weak symbol counts as resolved to zero (the flag fixing before sizing drops
// it from .dynsym), afterwards one loaded through the GOT is left to the
// dynamic linker.
TEST(SparcSizing, TheInterpreterCountsForUndefinedWeakSymbolsFromSizingOn) {
  link_fixture f;
  f.load(".text\n  ld [%l7 + %got13(w)], %o0\n.weak w\n");
  f.link.first_input = f.input();
  quib* holder = f.input();
  f.table->dynobj = holder;
  f.table->dynamic_sections_created = true;
  uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
  f.table->sections.interp = quib_section_add_with_flags(holder, ".interp", flags | QUIB_SEC_READONLY);
  f.table->sections.dynamic = quib_section_add_with_flags(holder, ".dynamic", flags);
  ASSERT_TRUE(f.table->sections.interp && f.table->sections.dynamic);
  ASSERT_TRUE(f.scan(".text"));
  sparc_link_sym* w = f.entry("w");
  ASSERT_EQ(w->state, QUIB_LINK_UNDEFWEAK);
  EXPECT_TRUE(sparc_undefweak_resolves_to_zero(&f.link, w));
  ASSERT_TRUE(sparctest::size_linker_sections(f.out->file, &f.link));
  EXPECT_FALSE(sparc_undefweak_resolves_to_zero(&f.link, w));
}

// An executable calling a shared object's function and reading its variable
// through the GOT: the PLT entry at 48 with its JMP_SLOT record, the
// function's value moved to the entry, the GLOB_DAT slot, and the .dynamic
// entries of the PLT.
TEST(SparcSizing, ExecutableCallsASharedFunctionThroughItsPlt) {
  link_fixture f;
  f.load(
      ".text\n.globl _start\n_start:\n"
      "  call ext_fn\n"  // 0x00 WPLT30 once PIC, WDISP30 here
      "  nop\n"
      "  sethi %got22(ext_data), %o0\n"    // 0x08
      "  or %o0, %got10(ext_data), %o0\n"  // 0x0c
      "  ld [%l7 + %o0], %o0\n");
  f.place(".text", TEXT);
  f.link.first_input = f.input();
  // Rewrite the call as a PLT call.
  f.relocs[".text"][0].r_info = (f.relocs[".text"][0].r_info & ~uint64_t{0xff}) | R_SPARC_WPLT30;
  quib* holder = f.input();
  f.table->dynobj = holder;
  f.table->dynamic_sections_created = true;
  uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
  auto make = [&](const char* name, uint32_t extra) {
    quib_section* s = quib_section_add_with_flags(holder, name, flags | extra);
    EXPECT_NE(s, nullptr);
    return s;
  };
  f.table->sections.plt = make(".plt", QUIB_SEC_CODE);
  f.table->sections.rel_plt = make(".rela.plt", QUIB_SEC_READONLY);
  quib_section* dynamic = f.table->sections.dynamic = make(".dynamic", 0);
  quib_section* interp = f.table->sections.interp = make(".interp", QUIB_SEC_READONLY);
  // Both symbols come from a shared object.
  quib_section* shared_text = quib_section_add_with_flags(holder, ".shared", QUIB_SEC_ALLOC);
  for (auto [name, index] : {std::pair{"ext_fn", 1}, std::pair{"ext_data", 2}}) {
    sparc_link_sym* e = f.entry(name);
    e->state = QUIB_LINK_DEFINED;
    e->section = shared_text;
    e->value = 0x100;
    e->dyn_def = 1;
    e->dynsym_index = index;
    e->elf_type = index == 1 ? STT_FUNC : STT_OBJECT;
  }
  ASSERT_TRUE(f.scan(".text"));
  ASSERT_TRUE(sparctest::size_linker_sections(f.out->file, &f.link));

  sparc_link_sym* fn = f.entry("ext_fn");
  quib_section* plt = f.table->sections.plt;
  quib_section* relplt = f.table->sections.rel_plt;
  quib_section* got = f.table->sections.got;
  quib_section* relgot = f.table->sections.rel_got;
  EXPECT_EQ(fn->plt.offset, 48u);
  EXPECT_EQ(plt->size, 48u + 12 + 4);  // header, one entry, the trailing nop
  EXPECT_EQ(relplt->size, 12u);
  EXPECT_EQ(fn->section, plt);  // its address is the entry's in this executable
  EXPECT_EQ(fn->value, 48u);
  EXPECT_EQ(f.entry("ext_data")->got.offset, 4u);
  EXPECT_EQ(got->size, 8u);
  EXPECT_EQ(relgot->size, 12u);
  // An executable names its dynamic linker.
  ASSERT_EQ(interp->size, 17u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(interp->contents)), "/usr/lib/ld.so.1");
  EXPECT_EQ(f.table->interp, interp);
  // The standard entries were added to .dynamic.
  ASSERT_NE(dynamic->contents, nullptr);
  EXPECT_GE(dynamic->size, 5u * 8);

  struct {
    quib_section* s;
    uint64_t address;
  } placed[] = {{plt, 0x30000}, {relplt, 0x31000}, {got, 0x32000}, {relgot, 0x33000}, {dynamic, 0x34000}};
  for (auto& p : placed) p.s->output_section = f.out->add(p.s->name, p.address, 0x100);
  ASSERT_TRUE(f.relocate(".text"));
  EXPECT_EQ(f.word(".text", 0), 0x40000000u | ((0x30000 + 48 - TEXT) >> 2));
  EXPECT_EQ(f.word(".text", 0xc) & 0x3ff, 4u);  // the slot's GOT offset

  elf_isym fn_sym{};
  fn_sym.st_shndx = 7;
  fn_sym.st_value = 0x30000 + 48;
  elf_isym data_sym{};
  data_sym.st_shndx = 9;
  ASSERT_TRUE(sparc_dynamic_symbol_record(&f.link, fn, &fn_sym));
  ASSERT_TRUE(sparc_dynamic_symbol_record(&f.link, f.entry("ext_data"), &data_sym));
  // The PLT family's finishing writes the entries, the GOT's the slots.
  ASSERT_TRUE(sparctest::finish_linker_sections(f.out->file, &f.link));

  EXPECT_EQ(be32(plt->contents + 48), 0x03000030u);
  EXPECT_EQ(be32(plt->contents + 52), 0x30bffff3u);
  EXPECT_EQ(be32(plt->contents + 56), NOP);
  EXPECT_EQ(be32(plt->contents + 60), NOP);  // the trailing nop
  for (uint32_t at = 0; at < 48; at += 4) EXPECT_EQ(be32(plt->contents + at), 0u) << at;
  EXPECT_EQ(be32(relplt->contents), 0x30000u + 48);
  EXPECT_EQ(be32(relplt->contents + 4), (1u << 8) | R_SPARC_JMP_SLOT);
  EXPECT_EQ(be32(relplt->contents + 8), 0u);
  // The symbol record of a PLT entry does not define the function; a
  // symbol without one keeps its record.
  EXPECT_EQ(fn_sym.st_shndx, 0u);
  EXPECT_EQ(fn_sym.st_value, 0u);
  EXPECT_EQ(data_sym.st_shndx, 9u);
  EXPECT_EQ(be32(got->contents + 4), 0u);
  EXPECT_EQ(be32(relgot->contents), 0x32000u + 4);
  EXPECT_EQ(be32(relgot->contents + 4), (2u << 8) | R_SPARC_GLOB_DAT);
  EXPECT_EQ(be32(got->contents), 0x34000u);  // the first GOT word: .dynamic
  const elf_class_table* ct = elf_backend_of(f.out->file)->class_table;
  int seen = 0;
  for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8) {
    elf_idyn e;
    ct->dyn_in(f.out->file, dynamic->contents + at, &e);
    uint64_t wanted = e.d_tag == 3 ? 0x30000 : e.d_tag == 23 ? 0x31000 : e.d_tag == 2 ? 12 : e.d_val;
    EXPECT_EQ(e.d_val, wanted) << e.d_tag;  // DT_PLTGOT, DT_JMPREL, DT_PLTRELSZ
    seen += e.d_tag == 3 || e.d_tag == 23 || e.d_tag == 2;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(sparctest::assertion_count(), 0);
}

TEST(SparcSizing, ThePltStopsGrowingAtItsLimit) {
  link_fixture f;
  f.load(".text\n  call ext_fn\n  nop\n");
  f.link.first_input = f.input();
  f.table->dynobj = f.input();
  f.table->dynamic_sections_created = true;
  uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
  f.table->sections.plt = quib_section_add_with_flags(f.input(), ".plt", flags | QUIB_SEC_CODE);
  f.table->sections.rel_plt = quib_section_add_with_flags(f.input(), ".rela.plt", flags);
  sparc_link_sym* fn = f.entry("ext_fn");
  fn->state = QUIB_LINK_UNDEFINED;
  fn->dynsym_index = 1;
  fn->plt.refcount = 1;
  // Entries after the 48-byte header, 12 bytes each: the next would start past the limit.
  constexpr uint64_t fitting = (0x400000 - 48) / 12;
  f.table->linkage.plt_entries = fitting + 1;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(sparc_size_symbol_dynrelocs(fn, &f.link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  f.table->linkage.plt_entries = fitting;
  EXPECT_TRUE(sparc_size_symbol_dynrelocs(fn, &f.link));
  EXPECT_EQ(fn->plt.offset, 48 + 12 * fitting);
  EXPECT_LT(fn->plt.offset, 0x400000u);
}

// What a symbol's PLT entry comes with, as the needs record decides it, and
// what the entry does to the symbol's record: a jump-slot record against the
// symbol where the dynamic linker binds it, an IFUNC jump record where the
// output binds it itself, none where the symbol resolves to zero; the entry
// of a function the output does not define leaves its record undefined,
// keeping the entry's address only for a regular object's strong reference.
TEST(SparcSizing, WhatAPltEntryComesWithAndDoesToTheSymbolsRecord) {
  using kind = sparc_plt_kind;
  const quib_target* plain = nullptr;
  const quib_target* vxworks = &quib_elf32_sparc_vxworks_vec;
  struct {
    const char* what;
    quib_output_kind output;
    const quib_target* vector;
    bool dynamic;  // the link has .plt (else .iplt)
    uint8_t type;
    quib_link_state state;
    bool defined_here, strong_ref;
    uint8_t visibility;
    int32_t dynsym_index;
    bool has_entry;
    kind plt;
    uint32_t shndx;  // of the record, 5 before
    uint64_t value;  // of the record, 0x1234 before
  } cases[] = {
      {"a shared object's function, its address taken", QUIB_OUTPUT_EXECUTABLE, plain, true, STT_FUNC,
       QUIB_LINK_DEFINED, false, true, ELF_VISIBILITY_DEFAULT, 1, true, kind::jmp_slot, SHN_UNDEF, 0x1234},
      {"a shared object's function, only called", QUIB_OUTPUT_EXECUTABLE, plain, true, STT_FUNC, QUIB_LINK_DEFINED,
       false, false, ELF_VISIBILITY_DEFAULT, 1, true, kind::jmp_slot, SHN_UNDEF, 0},
      {"an IFUNC defined in an executable", QUIB_OUTPUT_EXECUTABLE, plain, true, ELF_STT_GNU_IFUNC, QUIB_LINK_DEFINED,
       true, true, ELF_VISIBILITY_DEFAULT, 1, true, kind::jmp_irel, 5, 0x1234},
      {"an exported IFUNC of a shared object", QUIB_OUTPUT_SHARED, plain, true, ELF_STT_GNU_IFUNC, QUIB_LINK_DEFINED,
       true, true, ELF_VISIBILITY_DEFAULT, 1, true, kind::jmp_slot, 5, 0x1234},
      {"a protected IFUNC of a shared object", QUIB_OUTPUT_SHARED, plain, true, ELF_STT_GNU_IFUNC, QUIB_LINK_DEFINED,
       true, true, ELF_VISIBILITY_PROTECTED, 1, true, kind::jmp_irel, 5, 0x1234},
      {"a function without a .dynsym entry", QUIB_OUTPUT_SHARED, plain, true, STT_FUNC, QUIB_LINK_DEFINED, true, true,
       ELF_VISIBILITY_DEFAULT, -1, true, kind::jmp_irel, 5, 0x1234},
      {"a static link's IFUNC", QUIB_OUTPUT_EXECUTABLE, plain, false, ELF_STT_GNU_IFUNC, QUIB_LINK_DEFINED, true, true,
       ELF_VISIBILITY_DEFAULT, -1, true, kind::jmp_irel, 5, 0x1234},
      {"an undefined weak function resolved to zero", QUIB_OUTPUT_EXECUTABLE, plain, true, STT_FUNC,
       QUIB_LINK_UNDEFWEAK, false, false, ELF_VISIBILITY_DEFAULT, -1, true, kind::bare, 5, 0x1234},
      {"VxWorks: an IFUNC defined in an executable", QUIB_OUTPUT_EXECUTABLE, vxworks, true, ELF_STT_GNU_IFUNC,
       QUIB_LINK_DEFINED, true, true, ELF_VISIBILITY_DEFAULT, -1, true, kind::jmp_slot, 5, 0x1234},
      {"VxWorks: a shared object's function", QUIB_OUTPUT_EXECUTABLE, vxworks, true, STT_FUNC, QUIB_LINK_DEFINED, false,
       false, ELF_VISIBILITY_DEFAULT, 1, true, kind::jmp_slot, SHN_UNDEF, 0},
      {"a function without an entry", QUIB_OUTPUT_EXECUTABLE, plain, true, STT_FUNC, QUIB_LINK_DEFINED, false, false,
       ELF_VISIBILITY_DEFAULT, 1, false, kind::none, 5, 0x1234},
  };
  for (auto& c : cases) {
    link_fixture f(c.output, c.vector);
    f.load(".text\n  nop\n");
    quib* holder = f.input();
    f.table->dynobj = holder;
    f.table->dynamic_sections_created = c.dynamic;
    uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
    quib_section* plt = quib_section_add_with_flags(holder, c.dynamic ? ".plt" : ".iplt", flags | QUIB_SEC_CODE);
    (c.dynamic ? f.table->sections.plt : f.table->sections.iplt) = plt;
    sparc_link_sym* e = f.entry("fn");
    e->state = c.state;
    if (c.state == QUIB_LINK_DEFINED) {
      e->section = c.defined_here ? f.section(".text") : plt;
      e->value = c.defined_here ? 0 : 48;
    }
    e->elf_type = c.type;
    e->obj_def = c.defined_here;
    e->dyn_def = !c.defined_here;
    e->obj_ref = 1;
    e->obj_ref_strong = c.strong_ref;
    e->st_other = c.visibility;
    e->dynsym_index = c.dynsym_index;
    e->tls_kind = SPARC_TLS_NORMAL;
    e->got.offset = NO_OFFSET;
    e->plt.offset = c.has_entry ? 48 : NO_OFFSET;
    sparc_decide_needs(&f.link, e);
    EXPECT_EQ(static_cast<kind>(e->needs.plt), c.plt) << c.what;
    EXPECT_EQ(bool(e->needs.plt_in_iplt), c.has_entry && !c.dynamic) << c.what;
    elf_isym record{};
    record.st_shndx = 5;
    record.st_value = 0x1234;
    ASSERT_TRUE(sparc_dynamic_symbol_record(&f.link, e, &record)) << c.what;
    EXPECT_EQ(record.st_shndx, c.shndx) << c.what;
    EXPECT_EQ(record.st_value, c.value) << c.what;
    EXPECT_EQ(sparctest::assertion_count(), 0) << c.what;
  }
}

// What the adjustment of a symbol seen by a dynamic object decides.
TEST(SparcAdjust, PltEntriesAndCopiesBySymbolKind) {
  struct {
    const char* what;
    quib_output_kind kind;
    uint8_t type;
    bool from_shared;     // defined by a shared object, not here
    bool readonly_reloc;  // its dynamic relocation lies in a read-only section
    bool nocopyreloc;
    bool plt_kept, copied, non_got_ref_after;
  } cases[] = {
      {"a function defined here", QUIB_OUTPUT_EXECUTABLE, STT_FUNC, false, false, false, false, false, true},
      {"a shared object's function", QUIB_OUTPUT_EXECUTABLE, STT_FUNC, true, false, false, true, false, true},
      {"shared data written from code", QUIB_OUTPUT_EXECUTABLE, STT_OBJECT, true, true, false, false, true, true},
      {"shared data with -z nocopyreloc", QUIB_OUTPUT_EXECUTABLE, STT_OBJECT, true, true, true, false, false, false},
      {"shared data, relocations in writable data", QUIB_OUTPUT_EXECUTABLE, STT_OBJECT, true, false, false, false,
       false, false},
      {"shared data in a PIE", QUIB_OUTPUT_PIE, STT_OBJECT, true, true, false, false, false, true},
  };
  for (auto& c : cases) {
    link_fixture f(c.kind);
    f.load(".data\n  .word 0\n");
    quib* holder = f.input();
    f.table->dynobj = holder;
    uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
    quib_section* dynbss = quib_section_add_with_flags(holder, ".dynbss", QUIB_SEC_ALLOC | QUIB_SEC_LINKER_CREATED);
    quib_section* relbss = quib_section_add_with_flags(holder, ".rela.bss", flags | QUIB_SEC_READONLY);
    f.table->sections.dynbss = dynbss;
    f.table->sections.rel_bss = relbss;
    dynbss->size = 4;
    quib_section* shared = quib_section_add_with_flags(holder, ".shared", QUIB_SEC_ALLOC | QUIB_SEC_HAS_CONTENTS);
    shared->align_power = 3;
    quib_section* text = quib_section_add_with_flags(holder, ".code", QUIB_SEC_ALLOC | QUIB_SEC_CODE);
    uint32_t text_flags = QUIB_SEC_ALLOC | QUIB_SEC_CODE | (c.readonly_reloc ? uint32_t{QUIB_SEC_READONLY} : 0u);
    text->output_section = f.out->add(".text", 0x10000, 0x100, text_flags);
    sparc_link_sym* e = f.entry("sym");
    e->state = QUIB_LINK_DEFINED;
    e->elf_type = c.type;
    e->section = c.from_shared ? shared : f.section(".data");
    e->value = 8;
    e->sym_size = 4;
    e->obj_def = !c.from_shared;
    e->dyn_def = c.from_shared;
    e->obj_ref = 1;
    e->dynsym_index = 1;
    e->plt.refcount = c.type == STT_FUNC ? 1 : 0;
    e->needs_plt = c.type == STT_FUNC;
    e->non_got_ref = 1;
    elf_dyn_reloc_count record{nullptr, text, 1, 0};
    elf_link_extra_for(f.link.link_table, e)->dyn_relocs = &record;
    f.link.nocopyreloc = c.nocopyreloc;
    ASSERT_TRUE(sparc_adjust_dynsym(&f.link, e)) << c.what;
    EXPECT_EQ(e->plt.offset != NO_OFFSET, c.plt_kept) << c.what;
    EXPECT_EQ(bool(e->needs_copy), c.copied) << c.what;
    EXPECT_EQ(bool(e->non_got_ref), c.non_got_ref_after) << c.what;
    if (c.copied) {
      // Placed in .dynbss at its own alignment, with one COPY record counted.
      EXPECT_EQ(e->section, dynbss) << c.what;
      EXPECT_EQ(e->value, 8u) << c.what;
      EXPECT_EQ(dynbss->size, 12u) << c.what;
      EXPECT_EQ(dynbss->align_power, 3u) << c.what;
      EXPECT_EQ(f.table->linkage.bss_copies, 1u) << c.what;
    } else {
      EXPECT_EQ(f.table->linkage.bss_copies, 0u) << c.what;
    }
    elf_link_extra_for(f.link.link_table, e)->dyn_relocs = nullptr;
    EXPECT_EQ(sparctest::assertion_count(), 0) << c.what;
  }
}

// A linker-made section of the holder (the fixture's input) over the
// bytes, placed in an output section of its name at the address.
quib_section* holder_section(link_fixture& f, const char* name, std::vector<uint8_t>& bytes, uint64_t address) {
  quib_section* s = quib_section_add_with_flags(f.input(), name, elf_backend_of(f.out->file)->dynamic_section_flags);
  s->contents = bytes.data();
  s->size = bytes.size();
  s->output_section = f.out->add(name, address, 0x100);
  return s;
}

// Finishing what the dynamic linker fills: a GOT slot of a symbol bound
// inside a shared object gets a RELATIVE record, of a preemptible one
// GLOB_DAT (written by the GOT); a copied variable gets its COPY record
// (written by the copy family).
TEST(SparcFinish, GotSlotsAndCopiesGetTheirRecords) {
  struct {
    const char* what;
    quib_output_kind kind;
    uint8_t visibility;
    bool copied;
    std::vector<uint32_t> got_record, copy_record;  // offset, info, addend
  } cases[] = {
      {"hidden, bound here",
       QUIB_OUTPUT_SHARED,
       ELF_VISIBILITY_HIDDEN,
       false,
       {0x32000 + 4, R_SPARC_RELATIVE, 0x20010},
       {}},
      {"default, preemptible",
       QUIB_OUTPUT_SHARED,
       ELF_VISIBILITY_DEFAULT,
       false,
       {0x32000 + 4, (1u << 8) | R_SPARC_GLOB_DAT, 0},
       {}},
      {"copied into the executable",
       QUIB_OUTPUT_EXECUTABLE,
       ELF_VISIBILITY_DEFAULT,
       true,
       {0x32000 + 4, (1u << 8) | R_SPARC_GLOB_DAT, 0},
       {0x20010, (1u << 8) | R_SPARC_COPY, 0}},
  };
  for (auto& c : cases) {
    link_fixture f(c.kind);
    f.load(".data\n  .word 0\n");
    f.place(".data", 0x20000);
    quib* holder = f.input();
    f.table->dynobj = holder;
    f.table->dynamic_sections_created = true;
    std::vector<uint8_t> got_bytes(8, 0xee), relgot_bytes(12), relbss_bytes(12);
    auto make = [&](const char* name, std::vector<uint8_t>& bytes, uint64_t address) {
      return holder_section(f, name, bytes, address);
    };
    quib_section* got = make(".got", got_bytes, 0x32000);
    quib_section* relgot = make(".rela.got", relgot_bytes, 0x33000);
    quib_section* relbss = make(".rela.bss", relbss_bytes, 0x34000);
    f.table->sections.got = got;
    f.table->sections.rel_got = relgot;
    f.table->sections.rel_bss = relbss;
    f.table->tls_ldm_got.offset = NO_OFFSET;  // no local-dynamic pair
    sparc_link_sym* e = f.entry("v");
    e->state = QUIB_LINK_DEFINED;
    e->section = f.section(".data");
    e->value = 0x10;
    e->obj_def = 1;
    e->st_other = c.visibility;
    e->elf_type = STT_OBJECT;
    e->dynsym_index = 1;
    e->tls_kind = SPARC_TLS_NORMAL;
    e->got.offset = 4;
    e->plt.offset = NO_OFFSET;
    e->needs_copy = c.copied;
    sparc_decide_needs(&f.link, e);
    ASSERT_TRUE(sparc_write_got_slots(f.out->file, &f.link)) << c.what;
    // The copy family writes the COPY records.
    elf_family_pass pass{f.out->file, &f.link, f.table};
    ASSERT_TRUE(elf_family_copies.finish(&pass)) << c.what;
    EXPECT_EQ(be32(got_bytes.data() + 4), 0u) << c.what;
    ASSERT_EQ(relgot->reloc_count, 1u) << c.what;
    std::vector<uint32_t> got_record = {be32(relgot_bytes.data()), be32(relgot_bytes.data() + 4),
                                        be32(relgot_bytes.data() + 8)};
    EXPECT_EQ(got_record, c.got_record) << c.what;
    if (c.copied) {
      ASSERT_EQ(relbss->reloc_count, 1u) << c.what;
      std::vector<uint32_t> copy_record = {be32(relbss_bytes.data()), be32(relbss_bytes.data() + 4),
                                           be32(relbss_bytes.data() + 8)};
      EXPECT_EQ(copy_record, c.copy_record) << c.what;
    } else {
      EXPECT_EQ(relbss->reloc_count, 0u) << c.what;
    }
    for (quib_section* s : {got, relgot, relbss}) s->contents = nullptr;
  }
}

// A slot whose record the sizing gave no room fails the GOT's writing (a
// damaged input asked for more than was counted); nothing is left out.
TEST(SparcFinish, AGotRecordWithoutRoomFails) {
  link_fixture f(QUIB_OUTPUT_SHARED);
  f.load(".data\n  .word 0\n");
  f.place(".data", 0x20000);
  quib* holder = f.input();
  f.table->dynobj = holder;
  f.table->dynamic_sections_created = true;
  std::vector<uint8_t> got_bytes(8, 0xee), relgot_bytes(12);
  auto make = [&](const char* name, std::vector<uint8_t>& bytes, uint64_t address) {
    return holder_section(f, name, bytes, address);
  };
  quib_section* got = make(".got", got_bytes, 0x32000);
  quib_section* relgot = make(".rela.got", relgot_bytes, 0x33000);
  f.table->sections.got = got;
  f.table->sections.rel_got = relgot;
  f.table->tls_ldm_got.offset = NO_OFFSET;
  sparc_link_sym* e = f.entry("v");
  e->state = QUIB_LINK_DEFINED;
  e->section = f.section(".data");
  e->obj_def = 1;
  e->elf_type = STT_OBJECT;
  e->dynsym_index = 1;
  e->tls_kind = SPARC_TLS_NORMAL;
  e->got.offset = 4;
  e->plt.offset = NO_OFFSET;
  sparc_decide_needs(&f.link, e);
  EXPECT_EQ(static_cast<sparc_got_kind>(e->needs.got), sparc_got_kind::glob_dat);
  ASSERT_EQ(e->needs.got_records, 1u);
  e->needs.got_records = 0;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(sparc_write_got_slots(f.out->file, &f.link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  EXPECT_EQ(relgot->reloc_count, 0u);
  for (quib_section* s : {got, relgot}) s->contents = nullptr;
}

// Symbol-table hooks: a resolved undefined weak symbol leaves .dynsym, and
// .got keeps its section symbol.
TEST(SparcFinish, UndefinedWeakSymbolsResolvedToZeroLeaveTheDynamicTable) {
  link_fixture f;
  f.load(".text\n  call w\n  nop\n.weak w\n");
  sparc_link_sym* w = f.entry("w");
  ASSERT_EQ(w->state, QUIB_LINK_UNDEFWEAK);
  w->dynsym_index = 4;
  // No interpreter: nothing would resolve it at run time.
  EXPECT_TRUE(sparc_fix_undefweak_dynsym(&f.link, w));
  EXPECT_EQ(w->dynsym_index, -1);
}

// The GOT's output section keeps its section symbol for the dynamic linker,
// whatever it is called; a section only named like it follows the default rule.
TEST(SparcFinish, TheGotsOutputSectionKeepsItsSectionSymbol) {
  link_fixture f;
  f.load(".text\n  nop\n");
  f.table->dynobj = f.input();
  ASSERT_TRUE(elf_link_create_got_sections(f.input(), &f.link));
  quib_section* got = f.table->sections.got;
  ASSERT_NE(got, nullptr);
  quib_section* text = f.place(".text", 0x1000);
  quib_section* data = f.out->add(".data", 0x2000, 0x100);
  quib_section* named_got = f.out->add(".got", 0x3000, 4);
  got->output_section = data;
  // With an index section chosen, every other section is left out by default.
  f.table->text_index_section = text;
  EXPECT_FALSE(sparc_keep_got_dynsym(f.out->file, &f.link, data));
  EXPECT_TRUE(sparc_keep_got_dynsym(f.out->file, &f.link, named_got));
  f.table->text_index_section = nullptr;
}

}  // namespace
