// The SPARC link table and relocation scan on llvm-mc-made objects: what each
// relocation kind counts (GOT, TLS kinds, PLT, dynamic relocations), the TLS
// transition by output kind, the meaning of type 56, mixing normal and TLS
// accesses, the local IFUNC table, hostile symbol indexes, and the symbol hooks.
#include "tests/quib/sparc_link_fixture.h"

#include "quib/core/messages.h"
#include "support/hashtab.h"

namespace {

using sparctest::link_fixture;

// Checks the fixed SPARC parameters of a new link table, the packing of the relocation info word,
// and the defaults of a fresh entry, then checks that every SPARC hook refuses a table whose id
// belongs to another back end.
TEST(SparcLinkTable, NewEntriesStartZeroedAndTheTableCarriesTheSparcParameters) {
  link_fixture f;
  EXPECT_EQ(f.table->table_id, ELF_TABLE_ID_SPARC);
  EXPECT_EQ(sparc_table_of(&f.link), f.table);
  EXPECT_EQ(f.table->plt_header_size, 48u);
  EXPECT_EQ(f.table->plt_entry_size, 12u);
  EXPECT_EQ(f.table->bytes_per_rela, 12u);
  EXPECT_STREQ(f.table->interpreter, "/usr/lib/ld.so.1");
  // The symbol index sits above the low 8 type bits, so symbol 5 gives (5 << 8) |
  // R_SPARC_GLOB_DAT, and get_r_symndx shifts the type away again: (7 << 8) | 3 yields 7.
  EXPECT_EQ(f.table->make_r_info(nullptr, 5, R_SPARC_GLOB_DAT), (5u << 8) | R_SPARC_GLOB_DAT);
  EXPECT_EQ(f.table->get_r_symndx((7u << 8) | 3), 7u);
  sparc_link_sym* e = f.entry("fresh");
  EXPECT_EQ(e->tls_kind, SPARC_TLS_UNKNOWN);
  EXPECT_EQ(e->ref_flags, 0u);
  EXPECT_EQ(e->dynsym_index, -1);
  // A table of another back end is refused by every SPARC user: one
  // assertion each, and a failure whose code says so rather than the code an
  // earlier failure left.
  f.table->table_id = ELF_TABLE_ID_GENERIC;
  // The error is first set to an unrelated code, so the check that follows proves sparc_table_of
  // writes QUIB_ERR_INVALID_OPERATION itself rather than leaving an earlier code in place.
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(sparc_table_of(&f.link), nullptr);
  EXPECT_EQ(sparctest::assertion_count(), 1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // Every hook below is handed this output file, the fixture's link context and the fresh entry e.
  quib* out = f.out->file;
  // Each hook gets a lambda with one common signature so that a single loop can drive them all;
  // hooks that take no entry or no output simply ignore that argument.
  const struct {
    const char* name;
    bool (*call)(quib* output, quib_link_context* link, elf_link_sym* entry);
  } hooks[] = {
      {"scan_relocs",
       [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_scan_relocs(o, l, nullptr, nullptr); }},
      {"create_dynamic_sections",
       [](quib* o, quib_link_context* l, elf_link_sym*) { return _quib_sparc_elf_create_dynamic_sections(o, l); }},
      {"adjust_dynsym", [](quib*, quib_link_context* l, elf_link_sym* e) { return sparc_adjust_dynsym(l, e); }},
      {"size_dynamic", [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_size_dynamic(o, l); }},
      {"dynamic_symbol_record",
       [](quib*, quib_link_context* l, elf_link_sym* e) {
         // A zero-initialised symbol record gives the call a destination; the loop checks only the
         // return value, the assertion count and the error code.
         elf_isym sym{};
         return sparc_dynamic_symbol_record(l, e, &sym);
       }},
      {"finish_dynamic_tags",
       [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_finish_dynamic_tags(o, l, nullptr); }},
      {"write_plt_entries", [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_write_plt_entries(o, l); }},
      {"finish_plt", [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_finish_plt(o, l); }},
      {"write_got_slots", [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_write_got_slots(o, l); }},
      {"finish_got", [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_finish_got(o, l); }},
      {"vxworks_finish_plt",
       [](quib* o, quib_link_context* l, elf_link_sym*) { return sparc_vxworks_finish_plt(o, l); }},
  };
  // The counter is reset and the error reseeded for each hook, so every hook must raise exactly
  // one assertion and set the invalid-operation code by itself.
  for (const auto& h : hooks) {
    sparctest::assertion_count() = 0;
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    EXPECT_FALSE(h.call(out, &f.link, e)) << h.name;
    EXPECT_EQ(sparctest::assertion_count(), 1) << h.name;
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION) << h.name;
  }
  // Clears the error and the counter and restores the SPARC id, so the code after this test starts
  // from a usable table.
  quib_set_error(QUIB_ERR_NONE);
  sparctest::assertion_count() = 0;
  f.table->table_id = ELF_TABLE_ID_SPARC;
}

// Table-driven check of sparc_choose_tls_reloc. Shared output keeps GD and LDM. Executables and
// PIEs turn local accesses into local exec (HIX22/LOX10) and non-local GD into initial exec. LDM
// becomes local exec there whatever the locality. GD_CALL and non-TLS types come back unchanged.
TEST(SparcTlsTransition, TypesByOutputKindAndLocality) {
  link_fixture f;
  f.load(".text\n  nop\n");
  // With has_tls_gd set, type 56 (R_SPARC_TLS_GD_HI22) is read as general dynamic; the last check
  // clears it to show the other reading.
  sparc_data(f.input())->has_tls_gd = 1;
  struct row {
    uint32_t type;
    quib_output_kind kind;
    bool local;
    uint32_t result;
  };
  const row rows[] = {
      {R_SPARC_TLS_GD_HI22, QUIB_OUTPUT_SHARED, true, R_SPARC_TLS_GD_HI22},
      {R_SPARC_TLS_GD_HI22, QUIB_OUTPUT_EXECUTABLE, true, R_SPARC_TLS_LE_HIX22},
      {R_SPARC_TLS_GD_HI22, QUIB_OUTPUT_PIE, false, R_SPARC_TLS_IE_HI22},
      {R_SPARC_TLS_GD_LO10, QUIB_OUTPUT_EXECUTABLE, true, R_SPARC_TLS_LE_LOX10},
      {R_SPARC_TLS_GD_LO10, QUIB_OUTPUT_EXECUTABLE, false, R_SPARC_TLS_IE_LO10},
      {R_SPARC_TLS_GD_LO10, QUIB_OUTPUT_SHARED, true, R_SPARC_TLS_GD_LO10},
      {R_SPARC_TLS_IE_HI22, QUIB_OUTPUT_EXECUTABLE, true, R_SPARC_TLS_LE_HIX22},
      {R_SPARC_TLS_IE_HI22, QUIB_OUTPUT_EXECUTABLE, false, R_SPARC_TLS_IE_HI22},
      {R_SPARC_TLS_IE_LO10, QUIB_OUTPUT_PIE, true, R_SPARC_TLS_LE_LOX10},
      {R_SPARC_TLS_LDM_HI22, QUIB_OUTPUT_EXECUTABLE, false, R_SPARC_TLS_LE_HIX22},
      {R_SPARC_TLS_LDM_LO10, QUIB_OUTPUT_EXECUTABLE, false, R_SPARC_TLS_LE_LOX10},
      {R_SPARC_TLS_LDM_HI22, QUIB_OUTPUT_SHARED, true, R_SPARC_TLS_LDM_HI22},
      {R_SPARC_TLS_GD_CALL, QUIB_OUTPUT_EXECUTABLE, true, R_SPARC_TLS_GD_CALL},
      {R_SPARC_32, QUIB_OUTPUT_EXECUTABLE, true, R_SPARC_32},
  };
  for (const row& r : rows) {
    // The output kind is a field of the shared link context, so each row sets it before the call
    // on the same fixture.
    f.link.output_kind = r.kind;
    EXPECT_EQ(sparc_choose_tls_reloc(&f.link, f.input(), r.type, r.local), r.result)
        << "type " << r.type << " kind " << int(r.kind) << " local " << r.local;
  }
  // Without other GD relocations, 56 is the byte-reversed 32-bit type.
  sparc_data(f.input())->has_tls_gd = 0;
  EXPECT_EQ(sparc_choose_tls_reloc(&f.link, f.input(), R_SPARC_TLS_GD_HI22, false), uint32_t{R_SPARC_REV32});
}

// Two links in shared output: one where the section holds only the sethi of type 56, and one where
// a %tgd_call companion follows it.
TEST(SparcScan, TypeFiftySixIsGeneralDynamicOnlyWithItsCompanions) {
  {
    link_fixture f(QUIB_OUTPUT_SHARED);
    // The section holds 56 alone: the byte-reversed word, counted for nothing.
    f.load(".text\n  sethi %tgd_hi22(v), %o0\n.section .tbss,\"awT\",@nobits\n.globl v\nv: .skip 4\n");
    ASSERT_TRUE(f.scan(".text"));
    EXPECT_EQ(sparc_data(f.input())->has_tls_gd, 0);
    EXPECT_EQ(f.entry("v")->got.refcount, 0);
    // Because nothing was counted, no GOT section is created.
    EXPECT_EQ(f.table->sections.got, nullptr);
  }
  {
    link_fixture f(QUIB_OUTPUT_SHARED);
    f.load(
        ".text\n  sethi %tgd_hi22(v), %o0\n  nop\n  call __tls_get_addr, %tgd_call(v)\n  nop\n"
        ".section .tbss,\"awT\",@nobits\n.globl v\nv: .skip 4\n");
    sparc_link_sym* tga = f.entry("__tls_get_addr");
    ASSERT_TRUE(f.scan(".text"));
    // The TLS call in the same section marks the file as having GD relocations. Type 56 then
    // counts as general dynamic: one GOT reference, kind GD, and a GOT section.
    EXPECT_EQ(sparc_data(f.input())->has_tls_gd, 1);
    sparc_link_sym* v = f.entry("v");
    EXPECT_EQ(v->got.refcount, 1);
    EXPECT_EQ(v->tls_kind, SPARC_TLS_GD);
    EXPECT_NE(f.table->sections.got, nullptr);
    // The call goes through "__tls_get_addr"'s PLT entry in a shared object.
    EXPECT_TRUE(tga->needs_plt);
    EXPECT_EQ(tga->plt.refcount, 1);
    EXPECT_EQ(tga->ref_flags & SPARC_REF_GOT_OR_PLT, SPARC_REF_GOT_OR_PLT);
  }
}

TEST(SparcScan, GeneralDynamicThenInitialExecEndsInitialExecAndNormalMixesAreErrors) {
  {
    link_fixture f(QUIB_OUTPUT_SHARED);
    f.load(
        ".text\n  sethi %tgd_hi22(v), %o0\n  add %o0, %tgd_lo10(v), %o0\n"
        "  sethi %tie_hi22(v), %o1\n  add %o1, %tie_lo10(v), %o1\n"
        ".section .tbss,\"awT\",@nobits\n.globl v\nv: .skip 4\n");
    // dt_flags is cleared first, so the DF_STATIC_TLS bit found afterwards can only come from the
    // scan.
    f.link.dt_flags = 0;
    ASSERT_TRUE(f.scan(".text"));
    // A GD access followed by an IE access leaves the symbol initial exec. Each of the four TLS
    // relocations adds one GOT reference, giving a count of 4.
    EXPECT_EQ(f.entry("v")->tls_kind, SPARC_TLS_IE);
    EXPECT_EQ(f.entry("v")->got.refcount, 4);
    EXPECT_EQ(f.link.dt_flags & 0x10, 0x10u);  // DF_STATIC_TLS
  }
  {
    // The default fixture, a static executable: a %got13 load makes v normal, and the IE access
    // that follows conflicts with it.
    link_fixture f;
    f.load(
        ".text\n  ld [%l7 + %got13(v)], %o0\n  sethi %tie_hi22(v), %o1\n  add %o1, %tie_lo10(v), %o1\n"
        ".data\n.globl v\nv: .word 0\n");
    // The mixed access is reported once and fails the scan. The symbol keeps its NORMAL kind and
    // only the flags set by the earlier GOT load.
    EXPECT_FALSE(f.scan(".text"));
    std::vector<std::string> want = {"in.o: `v' accessed both as normal and thread local symbol"};
    EXPECT_EQ(quibtest::captured_messages(), want);
    sparc_link_sym* v = f.entry("v");
    EXPECT_EQ(v->tls_kind, SPARC_TLS_NORMAL);
    EXPECT_EQ(v->ref_flags, SPARC_REF_GOT_OR_PLT | SPARC_REF_OLD_GOT | SPARC_REF_GOT_LOAD);
  }
  {
    // Local symbols keep their kinds behind the file's local GOT counts (in an
    // executable the local IE access would become local exec and need no slot).
    link_fixture f(QUIB_OUTPUT_SHARED);
    f.load(
        ".text\n  ld [%l7 + %got13(lv)], %o0\n  sethi %tie_hi22(lv), %o1\n"
        ".section .tdata,\"awT\",@progbits\nlv: .word 0\n");
    // For a local symbol the message names `<local>` in place of a symbol name.
    EXPECT_FALSE(f.scan(".text"));
    std::vector<std::string> want = {"in.o: `<local>' accessed both as normal and thread local symbol"};
    EXPECT_EQ(quibtest::captured_messages(), want);
  }
}

TEST(SparcScan, WhatPlainReferencesCountByOutputKind) {
  // g is a global function that calls itself; local_fn is called and stored. %hi(d) is an absolute
  // reference to data, the %pc22 reference names the GOT symbol, and .data holds two words against
  // g and one against local_fn.
  const char* source =
      ".text\n.globl g\n.type g,@function\ng:\n  call g\n  nop\n  call local_fn\n  nop\n"
      "  sethi %hi(d), %o0\n  sethi %pc22(_GLOBAL_OFFSET_TABLE_+4), %l7\n"
      "local_fn: retl\n  nop\n"
      ".data\n.globl d\nd: .word g\n  .word g\n  .word local_fn\n";
  {
    link_fixture f;  // static executable: PLT counts only, nothing for the dynamic linker
    f.load(source);
    sparc_link_sym* got_symbol = f.entry("_GLOBAL_OFFSET_TABLE_");
    ASSERT_TRUE(f.scan(".text"));
    ASSERT_TRUE(f.scan(".data"));
    sparc_link_sym* g = f.entry("g");
    EXPECT_EQ(g->plt.refcount, 3);  // one call and two words
    EXPECT_TRUE(g->non_got_ref);
    EXPECT_EQ(g->ref_flags, SPARC_REF_CODE_NON_GOT);
    EXPECT_EQ(elf_link_extra(g).dyn_relocs, nullptr);
    // The absolute sethi against d is its only reference, and in this output it lands on d's PLT
    // count.
    EXPECT_EQ(f.entry("d")->plt.refcount, 1);
    // References to _GLOBAL_OFFSET_TABLE_ are counted for nothing, in either output kind.
    EXPECT_EQ(got_symbol->plt.refcount, 0);
    EXPECT_EQ(elf_link_extra(got_symbol).dyn_relocs, nullptr);
    // With no dynamic relocations, no .rela.data section is made for .data.
    EXPECT_EQ(elf_section_extra(f.section(".data")).dynamic_reloc_section, nullptr);
  }
  {
    link_fixture f(QUIB_OUTPUT_SHARED);
    f.load(source);
    sparc_link_sym* got_symbol = f.entry("_GLOBAL_OFFSET_TABLE_");
    ASSERT_TRUE(f.scan(".text"));
    ASSERT_TRUE(f.scan(".data"));
    sparc_link_sym* g = f.entry("g");
    // The two words against g in .data make one record with count 2; the call
    // in .text is pc-relative against a symbol that may be preempted.
    ASSERT_NE(elf_link_extra(g).dyn_relocs, nullptr);
    EXPECT_EQ(elf_link_extra(g).dyn_relocs->section, f.section(".data"));
    EXPECT_EQ(elf_link_extra(g).dyn_relocs->count, 2u);
    EXPECT_EQ(elf_link_extra(g).dyn_relocs->pc_count, 0u);
    ASSERT_NE(elf_link_extra(g).dyn_relocs->next, nullptr);
    EXPECT_EQ(elf_link_extra(g).dyn_relocs->next->section, f.section(".text"));
    EXPECT_EQ(elf_link_extra(g).dyn_relocs->next->pc_count, 1u);
    // In a shared object these references become dynamic relocations, and g's PLT count stays
    // zero.
    EXPECT_EQ(g->plt.refcount, 0);
    EXPECT_EQ(elf_link_extra(got_symbol).dyn_relocs, nullptr);
    // The word against the local function is counted on the section it lives in.
    auto* local = elf_section_extra(f.section(".text")).local_dynamic_relocs;
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->section, f.section(".data"));
    EXPECT_EQ(local->count, 1u);
    // The relocation section is made on the section that holds the words and is named after it.
    quib_section* sreloc = elf_section_extra(f.section(".data")).dynamic_reloc_section;
    ASSERT_NE(sreloc, nullptr);
    EXPECT_STREQ(sreloc->name, ".rela.data");
  }
}

// The two LDM relocations each count the module slot in shared output (2). In an executable they
// become local exec and count nothing.
TEST(SparcScan, LocalDynamicCountsTheModuleSlotOnlyOutsideExecutables) {
  const char* source =
      ".text\n  sethi %tldm_hi22(t), %o0\n  add %o0, %tldm_lo10(t), %o0\n"
      ".section .tbss,\"awT\",@nobits\nt: .skip 4\n";
  {
    link_fixture f;
    f.load(source);
    ASSERT_TRUE(f.scan(".text"));
    EXPECT_EQ(f.table->tls_ldm_got.refcount, 0);
  }
  {
    link_fixture f(QUIB_OUTPUT_SHARED);
    f.load(source);
    ASSERT_TRUE(f.scan(".text"));
    EXPECT_EQ(f.table->tls_ldm_got.refcount, 2);
  }
}

TEST(SparcScan, LocalIfuncSymbolsHaveOneEntryPerFileAndSymbol) {
  link_fixture f;
  f.load(
      ".text\n.type resolver,@gnu_indirect_function\nresolver: retl\n  nop\n"
      ".data\n  .word resolver\n  .word resolver\n");
  ASSERT_TRUE(f.scan(".data"));
  // Both words name the same symbol index of the same file, so they share one table entry.
  EXPECT_EQ(open_hashtab_count(f.table->local_ifuncs), 1u);
  const elf_irela& first = f.relocs[".data"][0];
  // The final argument false makes this a pure lookup, keyed by the input file and the symbol
  // index in r_info.
  sparc_link_sym* e = sparc_find_local_ifunc(f.table, f.input(), first.r_info, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, sparc_find_local_ifunc(f.table, f.input(), f.relocs[".data"][1].r_info, false));
  EXPECT_EQ(e->elf_type, ELF_STT_GNU_IFUNC);
  EXPECT_TRUE(e->forced_local && e->obj_def && e->obj_ref);
  EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
  // The entry stores its key: the file's id in symtab_index and the symbol index (r_info >> 8) in
  // dynstr_offset.
  EXPECT_EQ(e->symtab_index, f.input()->id);
  EXPECT_EQ(elf_link_extra(e).dynstr_offset, first.r_info >> 8);
  // From -1, each word counts once as an IFUNC reference and once as a
  // reference that a non-PIC output may route through the PLT.
  EXPECT_EQ(e->plt.refcount, 3);
  // Referenced from a static executable, each word needs an IRELATIVE relocation.
  ASSERT_NE(elf_link_extra(e).dyn_relocs, nullptr);
  EXPECT_EQ(elf_link_extra(e).dyn_relocs->count, 2u);
  // Another symbol index is another entry, made only when asked.
  EXPECT_EQ(sparc_find_local_ifunc(f.table, f.input(), first.r_info + (1u << 8), false), nullptr);
  EXPECT_NE(sparc_find_local_ifunc(f.table, f.input(), first.r_info + (1u << 8), true), nullptr);
  EXPECT_EQ(open_hashtab_count(f.table->local_ifuncs), 2u);
}

TEST(SparcScan, BadSymbolIndexesFailTheScan) {
  link_fixture f;
  f.load(".text\n  call x\n  nop\n");
  // Only the symbol index is replaced; the type stays WDISP30, so the failure comes from an index
  // the input's symbol table does not hold.
  f.relocs[".text"][0].r_info = (99u << 8) | R_SPARC_WDISP30;
  EXPECT_FALSE(f.scan(".text"));
  std::vector<std::string> want = {"in.o: bad symbol index: 99"};
  EXPECT_EQ(quibtest::captured_messages(), want);
}

// The same bad index passes in a relocatable link, and no dynobj appears, showing that no scan
// work took place.
TEST(SparcScan, RelocatableLinksScanNothing) {
  link_fixture f(QUIB_OUTPUT_RELOCATABLE);
  f.load(".text\n  call x\n  nop\n");
  f.relocs[".text"][0].r_info = (99u << 8) | R_SPARC_WDISP30;
  EXPECT_TRUE(f.scan(".text"));
  EXPECT_EQ(f.table->dynobj, nullptr);
}

TEST(SparcSymbolHooks, IndirectSymbolsHandTheirTlsKindAndFlagsToTheTarget) {
  link_fixture f;
  sparc_link_sym* target = f.entry("target");
  sparc_link_sym* old = f.entry("old");
  old->state = QUIB_LINK_INDIRECT;
  old->link_target = target;
  old->tls_kind = SPARC_TLS_IE;
  // old carries a TLS kind, three reference flags and two GOT references, all of which the merge
  // should hand to target.
  old->ref_flags = SPARC_REF_GOT_OR_PLT | SPARC_REF_OLD_GOT | SPARC_REF_CODE_NON_GOT;
  old->got.refcount = 2;
  sparc_merge_indirect_symbol(&f.link, target, old);
  EXPECT_EQ(target->tls_kind, SPARC_TLS_IE);
  EXPECT_EQ(old->tls_kind, SPARC_TLS_UNKNOWN);
  // GOT_OR_PLT and CODE_NON_GOT reach the target; OLD_GOT does not.
  EXPECT_EQ(target->ref_flags, SPARC_REF_GOT_OR_PLT | SPARC_REF_CODE_NON_GOT);
  // The GOT count of 2 moves to the target, and old's kind is reset to UNKNOWN.
  EXPECT_EQ(target->got.refcount, 2);
  // A target that already has GOT references keeps its own kind.
  sparc_link_sym* other = f.entry("other");
  other->state = QUIB_LINK_INDIRECT;
  other->link_target = target;
  other->tls_kind = SPARC_TLS_GD;
  // target now has GOT references from the first merge, so other's GD kind is not taken over.
  sparc_merge_indirect_symbol(&f.link, target, other);
  EXPECT_EQ(target->tls_kind, SPARC_TLS_IE);
}

TEST(SparcSymbolHooks, GcKeepsWhatARelocationNames) {
  link_fixture f(QUIB_OUTPUT_SHARED);
  f.load(".text\n.globl g\ng: call __tls_get_addr, %tgd_call(g)\n  nop\n");
  sparc_link_sym* g = f.entry("g");
  sparc_link_sym* tga = f.entry("__tls_get_addr");
  // __tls_get_addr is made defined in .text so the GC hook has a section to mark for it.
  tga->state = QUIB_LINK_DEFINED;
  tga->section = f.section(".text");
  elf_irela r = f.relocs[".text"][0];
  // A TLS call of a shared object keeps "__tls_get_addr" alive.
  EXPECT_EQ(sparc_mark_gc_section(f.section(".text"), &f.link, &r, g, nullptr), f.section(".text"));
  EXPECT_TRUE(tga->gc_mark);
  // Replacing the low 8 type bits with R_SPARC_GNU_VTENTRY makes the hook return null, so it keeps
  // no section for that relocation.
  r.r_info = (r.r_info & ~uint64_t{0xff}) | R_SPARC_GNU_VTENTRY;
  EXPECT_EQ(sparc_mark_gc_section(f.section(".text"), &f.link, &r, g, nullptr), nullptr);
}

}  // namespace
