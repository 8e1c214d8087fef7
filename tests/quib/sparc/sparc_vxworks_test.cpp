// The SPARC VxWorks flavour, reached through its vector: an executable and a
// position-independent output calling shared functions through 32-byte PLT
// entries that load from .got.plt, the loader's ".rela.plt.unloaded" records,
// the TLS entries of .dynamic, the GOT-table symbols' bindings and the
// emitted relocations rewritten against output sections.
#include "tests/quib/sparc_link_fixture.h"

#include <vector>

#include "quib/core/target.h"
#include "quib/elflink/elf-vxworks.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"

namespace {

using sparctest::be32;
using sparctest::link_fixture;

constexpr uint32_t NOP = 0x01000000;
constexpr uint64_t TEXT = 0x10000;

struct vxworks_link {
  link_fixture f;
  quib* holder = nullptr;
  quib_section* dynamic = nullptr;

  explicit vxworks_link(quib_output_kind kind) : f(kind, &quib_elf32_sparc_vxworks_vec) {}

  // Two calls to shared functions; the dynamic sections made as the ELF linker makes them.
  void set_up(bool with_tls) {
    f.load(".text\n.globl _start\n_start:\n  call ext_a\n  nop\n  call ext_b\n  nop\n");
    f.place(".text", TEXT);
    f.link.first_input = f.input();
    // Keeps each record's symbol bits and swaps only the low byte for R_SPARC_WPLT30, so the two
    // calls are scanned as PLT calls rather than with whatever type the assembler chose.
    for (elf_irela& r : f.relocs[".text"]) r.r_info = (r.r_info & ~uint64_t{0xff}) | R_SPARC_WPLT30;
    holder = f.input();
    // Inputs of a VxWorks link are read with its vector too.
    holder->target = &quib_elf32_sparc_vxworks_vec;
    // The holder becomes the dynamic object before any section is created, because the creators
    // below add their sections to it and `section()` later looks them up there.
    f.table->dynobj = holder;
    ASSERT_TRUE(elf_link_create_got_sections(holder, &f.link));
    for (const elf_section_family* family : {&elf_family_plt, &elf_family_copies})
      ASSERT_TRUE(family->create(holder, &f.link, f.table));
    ASSERT_TRUE(_quib_sparc_elf_create_dynamic_sections(holder, &f.link));
    // The flag is set by hand after creation, so sizing treats the dynamic sections as present
    // even though no real dynamic link ran.
    f.table->dynamic_sections_created = true;
    uint32_t flags = elf_backend_of(f.out->file)->dynamic_section_flags;
    dynamic = quib_section_add_with_flags(holder, ".dynamic", flags);
    ASSERT_NE(dynamic, nullptr);
    f.table->sections.dynamic = dynamic;
    // Only a non-position-independent output gets .interp; the shared variant in the second test
    // leaves it null.
    if (!quib_link_pic(&f.link)) {
      f.table->sections.interp = quib_section_add_with_flags(holder, ".interp", flags);
      ASSERT_NE(f.table->sections.interp, nullptr);
    }
    // align_power 3 means 8-byte alignment, which is the value the executable test expects in the
    // TLS alignment entry of .dynamic.
    if (with_tls) f.out->add(".tls_data", 0x50000, 0x30)->align_power = 3;
    quib_section* shared_text = quib_section_add_with_flags(holder, ".shared", QUIB_SEC_ALLOC);
    int index = 1;
    // The indexes run 1 and 2 in this order, so ext_a gets 1 and ext_b gets 2; the jump-slot
    // records check the index of whichever symbol owns each entry.
    for (const char* name : {"ext_a", "ext_b"}) {
      sparc_link_sym* e = f.entry(name);
      e->state = QUIB_LINK_DEFINED;
      e->section = shared_text;
      e->value = 0x100;
      e->dyn_def = 1;
      e->dynsym_index = index++;
      e->elf_type = STT_FUNC;
    }
    // Scanning must come before sizing, since the scan is what creates the PLT entries and GOT
    // slots that sizing lays out.
    ASSERT_TRUE(f.scan(".text"));
    ASSERT_TRUE(sparctest::size_linker_sections(f.out->file, &f.link));
  }
  quib_section* section(const char* name) { return quib_section_by_name(holder, name); }
  // The function whose PLT entry is the k-th.
  sparc_link_sym* by_entry(uint64_t k) {
    sparc_link_sym* a = f.entry("ext_a");
    sparc_link_sym* b = f.entry("ext_b");
    // PLT order is not assumed to follow name order, so entries are matched to symbols by their
    // offsets.
    bool a_first = a->plt.offset < b->plt.offset;
    // Picks ext_a when k is 0 and ext_a comes first, or when k is 1 and ext_a comes second;
    // otherwise picks ext_b.
    return (k == 0) == a_first ? a : b;
  }
  // Places each linker-made section at its address in an output section of its name.
  void place(std::initializer_list<std::pair<const char*, uint64_t>> where) {
    for (auto [name, address] : where) {
      quib_section* s = section(name);
      ASSERT_NE(s, nullptr) << name;
      // Each output section has the input's name and a 0x1000 size, so every later address is
      // simply the placed base plus an offset within the section.
      s->output_section = f.out->add(name, address, 0x1000);
    }
  }
  void finish() {
    // Indexes 5 and 6 are the symbol numbers the loader records must carry, 5 for the GOT symbol
    // and 6 for the PLT symbol.
    f.table->got_sym->symtab_index = 5;
    f.table->plt_sym->symtab_index = 6;
    // The PLT family's finishing writes both entries, then the header.
    ASSERT_TRUE(sparctest::finish_linker_sections(f.out->file, &f.link));
  }
  uint32_t word(const char* name, uint64_t at) { return be32(section(name)->contents + at); }
  // The .dynamic entries by tag.
  std::map<uint64_t, uint64_t> tags() {
    std::map<uint64_t, uint64_t> m;
    const elf_class_table* ct = elf_backend_of(f.out->file)->class_table;
    // Reads 8-byte entries until fewer than 8 bytes remain; it returns an empty map when .dynamic
    // has no contents, and a repeated tag keeps its last value.
    for (uint64_t at = 0; dynamic->contents && at + 8 <= dynamic->size; at += 8) {
      elf_idyn e;
      ct->dyn_in(f.out->file, dynamic->contents + at, &e);
      m[e.d_tag] = e.d_val;
    }
    return m;
  }
};

TEST(SparcVxWorks, ExecutablePltLoadsFromGotPltWithRecordsForTheLoader) {
  vxworks_link v(QUIB_OUTPUT_EXECUTABLE);
  ASSERT_NO_FATAL_FAILURE(v.set_up(true));
  quib_section* plt = v.section(".plt");
  quib_section* got_plt = v.section(".got.plt");
  quib_section* unloaded = v.section(".rela.plt.unloaded");
  ASSERT_NE(got_plt, nullptr);
  ASSERT_NE(unloaded, nullptr);
  // align_power 2 gives 4-byte alignment for the 12-byte records.
  EXPECT_EQ(unloaded->align_power, 2u);
  EXPECT_TRUE(unloaded->flags & QUIB_SEC_READONLY);
  // The first entry sits after the 20-byte header, index 0, .got.plt slot 12.
  EXPECT_EQ(v.by_entry(0)->plt.offset, 20u);
  EXPECT_EQ(v.by_entry(1)->plt.offset, 52u);
  EXPECT_EQ(plt->size, 20u + 2 * 32);  // no trailing nop
  // Three reserved 4-byte words come before the slots, so entry k uses slot offset (k + 3) * 4: 12
  // for k = 0 and 16 for k = 1.
  EXPECT_EQ(got_plt->size, 12u + 2 * 4);
  // A 24-byte header pair is followed by three 12-byte records per entry.
  EXPECT_EQ(unloaded->size, 24u + 2 * 36);
  // One 12-byte jump-slot record per entry.
  EXPECT_EQ(v.section(".rela.plt")->size, 2u * 12);
  EXPECT_EQ(v.f.table->got_sym->section, got_plt);

  ASSERT_NO_FATAL_FAILURE(v.place({{".plt", 0x30000},
                                   {".got.plt", 0x31000},
                                   {".rela.plt", 0x32000},
                                   {".rela.plt.unloaded", 0x33000},
                                   {".dynamic", 0x34000},
                                   {".got", 0x35000}}));
  ASSERT_NO_FATAL_FAILURE(v.finish());
  const uint64_t got = 0x31000;  // _GLOBAL_OFFSET_TABLE_: the start of .got.plt
  // The header splits got + 8 = 0x31008 into its high part (0x31008 >> 10 = 0xC4) and its low 10
  // bits (0x8), each placed in a separate word.
  const uint32_t header[] = {uint32_t(0x05000000 + ((got + 8) >> 10)), uint32_t(0x8410a000 | ((got + 8) & 0x3ff)),
                             0xc4008000, 0x81c08000, NOP};
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(v.word(".plt", 4 * i), header[i]) << i;
  for (uint64_t k = 0; k < 2; k++) {
    // For k = 0 this gives offset 20, slot 12 and address 0x30014; for k = 1 it gives offset 52,
    // slot 16 and address 0x30034.
    uint64_t offset = 20 + 32 * k, g = (k + 3) * 4, entry = 0x30000 + offset;
    const uint32_t words[] = {uint32_t(0x03000000 + ((got + g) >> 10)),
                              uint32_t(0x82106000 + ((got + g) & 0x3ff)),
                              0xc2004000,
                              0x81c04000,
                              NOP,
                              uint32_t(0x03000000 + (k >> 10)),
                              uint32_t(0x10800000 + ((uint32_t(-(offset + 24)) >> 2) & 0x3fffff)),
                              uint32_t(0x82106000 + (k & 0x3ff))};
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(v.word(".plt", offset + 4 * i), words[i]) << k << " " << i;
    // The slot first leads to the entry's second half.
    EXPECT_EQ(v.word(".got.plt", g), entry + 20) << k;
    // The jump-slot record of entry k.
    EXPECT_EQ(v.word(".rela.plt", 12 * k), got + g);
    EXPECT_EQ(v.word(".rela.plt", 12 * k + 4), uint32_t(v.by_entry(k)->dynsym_index << 8 | R_SPARC_JMP_SLOT));
    EXPECT_EQ(v.word(".rela.plt", 12 * k + 8), 0u);
    // Three records for the loader, against the GOT and PLT symbols' final indexes.
    uint64_t r = 12 * (2 + 3 * k);
    const uint32_t records[] = {uint32_t(entry),     5u << 8 | R_SPARC_HI22, uint32_t(g),
                                uint32_t(entry + 4), 5u << 8 | R_SPARC_LO10, uint32_t(g),
                                uint32_t(got + g),   6u << 8 | R_SPARC_32,   uint32_t(offset + 20)};
    for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(v.word(".rela.plt.unloaded", r + 4 * i), records[i]) << k << " " << i;
  }
  // The header's two records.
  const uint32_t first[] = {0x30000, 5u << 8 | R_SPARC_HI22, 8, 0x30004, 5u << 8 | R_SPARC_LO10, 8};
  // Both header records point at slot 8 of the GOT symbol, matching the got + 8 address built into
  // the header words.
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(v.word(".rela.plt.unloaded", 4 * i), first[i]) << i;
  // DT_PLTGOT names .got.plt; the TLS entries describe .tls_data.
  std::map<uint64_t, uint64_t> tags = v.tags();
  // With tag 3 taken from the map, the value checked is the placed start of .got.plt, which is
  // also the GOT symbol's address.
  EXPECT_EQ(tags[3], got);
  EXPECT_EQ(tags[DT_VX_WRS_TLS_DATA_START], 0x50000u);
  EXPECT_EQ(tags[DT_VX_WRS_TLS_DATA_SIZE], 0x30u);
  EXPECT_EQ(tags[DT_VX_WRS_TLS_DATA_ALIGN], 8u);
  // Only the TLS data entries are expected; no TLS variables start entry is written.
  EXPECT_EQ(tags.count(DT_VX_WRS_TLS_VARS_START), 0u);
  EXPECT_EQ(sparctest::assertion_count(), 0);
}

TEST(SparcVxWorks, PositionIndependentPltHasTheShortHeaderAndNoLoaderRecords) {
  vxworks_link v(QUIB_OUTPUT_SHARED);
  ASSERT_NO_FATAL_FAILURE(v.set_up(false));
  EXPECT_EQ(v.section(".rela.plt.unloaded"), nullptr);
  // The position-independent header takes 12 bytes, so entries sit at 12 and 44.
  EXPECT_EQ(v.by_entry(0)->plt.offset, 12u);
  EXPECT_EQ(v.section(".plt")->size, 12u + 2 * 32);
  ASSERT_NO_FATAL_FAILURE(v.place(
      {{".plt", 0x30000}, {".got.plt", 0x31000}, {".rela.plt", 0x32000}, {".dynamic", 0x34000}, {".got", 0x35000}}));
  ASSERT_NO_FATAL_FAILURE(v.finish());
  EXPECT_EQ(v.word(".plt", 0), 0xc405e008u);
  EXPECT_EQ(v.word(".plt", 4), 0x81c08000u);
  EXPECT_EQ(v.word(".plt", 8), NOP);
  // Entry 1 at 44: slot offset 16 from the GOT register.
  EXPECT_EQ(v.word(".plt", 44), 0x03000000u);
  EXPECT_EQ(v.word(".plt", 48), 0x82106000u + 16);
  EXPECT_EQ(v.word(".plt", 52), 0xc205c001u);
  EXPECT_EQ(v.word(".plt", 44 + 20), 0x03000000u);
  // The word at entry offset 28 carries the entry index 1 in its low bits.
  EXPECT_EQ(v.word(".plt", 44 + 28), 0x82106001u);
  // As in the executable, the slot first holds the address of the entry's second half: 0x30000 +
  // 44 + 20.
  EXPECT_EQ(v.word(".got.plt", 16), 0x30000u + 44 + 20);
  EXPECT_EQ(v.tags().count(DT_VX_WRS_TLS_DATA_START), 0u);
}

TEST(SparcVxWorks, GotTableSymbolsBindings) {
  const quib_target* vec = &quib_elf32_sparc_vxworks_vec;
  // Matching needs the exact name; dropping the trailing underscores in the third check makes it
  // fail.
  EXPECT_TRUE(vxworks_is_gott_name(vec, "__GOTT_BASE__"));
  EXPECT_TRUE(vxworks_is_gott_name(vec, "__GOTT_INDEX__"));
  EXPECT_FALSE(vxworks_is_gott_name(vec, "__GOTT_BASE"));
  link_fixture f(QUIB_OUTPUT_SHARED, vec);
  f.load(".data\n.globl __GOTT_BASE__\n__GOTT_BASE__:\n.word 0\n");
  struct row {
    quib_output_kind kind;
    bool weak;
  } rows[] = {{QUIB_OUTPUT_SHARED, true}, {QUIB_OUTPUT_EXECUTABLE, false}};
  for (const row& r : rows) {
    f.link.output_kind = r.kind;
    elf_isym sym{};
    sym.st_info = elf_st_info(STB_GLOBAL, STT_OBJECT);
    const char* name = "__GOTT_BASE__";
    uint32_t flags = QUIB_SYM_GLOBAL;
    quib_section* sec = nullptr;
    uint64_t value = 0;
    // The hook receives every field by pointer and may rewrite the binding, flags, section or
    // value; only binding, type and the weak flag are checked.
    ASSERT_TRUE(vxworks_hook_add_symbol(f.input(), &f.link, &sym, &name, &flags, &sec, &value));
    EXPECT_EQ(elf_st_bind(sym.st_info), r.weak ? STB_WEAK : STB_GLOBAL) << r.kind;
    EXPECT_EQ((flags & QUIB_SYM_WEAK) != 0, r.weak) << r.kind;
    EXPECT_EQ(elf_st_type(sym.st_info), STT_OBJECT);
  }
  // An undefined weak reference is written global.
  sparc_link_sym* e = f.entry("__GOTT_INDEX__");
  e->state = QUIB_LINK_UNDEFWEAK;
  e->ref_file = f.input();
  elf_isym out{};
  out.st_info = elf_st_info(STB_WEAK, STT_NOTYPE);
  // The return value 1 is expected for both the GOT-table name and the plain name; only the
  // GOT-table name has its binding changed.
  EXPECT_EQ(vxworks_hook_output_symbol(&f.link, "__GOTT_INDEX__", &out, nullptr, e), 1);
  EXPECT_EQ(elf_st_bind(out.st_info), STB_GLOBAL);
  elf_isym other{};
  other.st_info = elf_st_info(STB_WEAK, STT_NOTYPE);
  // A plain undefined weak symbol passes through with its weak binding kept.
  e = f.entry("plain_weak");
  e->state = QUIB_LINK_UNDEFWEAK;
  e->ref_file = f.input();
  EXPECT_EQ(vxworks_hook_output_symbol(&f.link, "plain_weak", &other, nullptr, e), 1);
  EXPECT_EQ(elf_st_bind(other.st_info), STB_WEAK);
}

// Emitted relocations against a shared object's symbol are rewritten against
// the output section holding it; others are left to the generic writer.
TEST(SparcVxWorks, EmittedRelocationsAgainstSharedSymbolsUseOutputSections) {
  link_fixture f(QUIB_OUTPUT_EXECUTABLE, &quib_elf32_sparc_vxworks_vec);
  f.load(".data\n.word 0\n");
  quib_section* data = f.section(".data");
  quib_section* out_data = f.place(".data", 0x20000);
  out_data->target_index = 4;
  quib_section* out_copy = f.out->add(".dynbss", 0x21000, 0x100);
  out_copy->target_index = 7;
  // The copy section is its own output section, so a symbol defined in it resolves to target index
  // 7.
  out_copy->output_section = out_copy;
  std::vector<uint8_t> room(3 * 12);
  elf_ishdr out_hdr{};
  out_hdr.sh_entsize = 12;
  out_hdr.sh_size = room.size();
  out_hdr.contents = room.data();
  // The output relocations are written into this 36-byte buffer, which has room for three 12-byte
  // records.
  elf_section_data(out_data)->rela.hdr = &out_hdr;
  sparc_link_sym* shared = f.entry("shared_var");
  shared->state = QUIB_LINK_DEFINED;
  shared->section = out_copy;
  shared->value = 0x10;
  shared->dyn_def = 1;
  sparc_link_sym* own = f.entry("own_var");
  own->state = QUIB_LINK_DEFINED;
  own->section = out_data;
  own->value = 4;
  own->obj_def = 1;
  // The first record refers to symbol 9 with addend 2 and the second to symbol 10 with addend 0;
  // the shared symbol sits at value 0x10 in the section with index 7.
  elf_irela relocs[2] = {{0x20000, elf32_make_r_info(9, R_SPARC_32), 2},
                         {0x20004, elf32_make_r_info(10, R_SPARC_32), 0}};
  elf_link_sym* entries[2] = {shared, own};
  elf_ishdr in_hdr{};
  in_hdr.sh_entsize = 12;
  in_hdr.sh_size = 24;
  // Marks the output as an executable before the rewrite.
  f.out->file->flags |= QUIB_F_EXEC;
  ASSERT_TRUE(vxworks_rewrite_emitted_relocs(f.out->file, data, &in_hdr, relocs, entries));
  // The entry for a rewritten record is nulled, so the generic writer leaves that record alone,
  // while the locally defined symbol's entry is kept.
  EXPECT_EQ(entries[0], nullptr);
  EXPECT_EQ(entries[1], own);
  EXPECT_EQ(be32(room.data()), 0x20000u);
  EXPECT_EQ(be32(room.data() + 4), 7u << 8 | R_SPARC_32);
  // The new addend is the symbol value plus the old addend: 0x10 + 2 = 0x12.
  EXPECT_EQ(be32(room.data() + 8), 0x12u);
  // The second record lands at byte 12 and keeps symbol 10, since a symbol defined in a regular
  // object is not rewritten.
  EXPECT_EQ(be32(room.data() + 16), 10u << 8 | R_SPARC_32);
  EXPECT_EQ(elf_section_data(out_data)->rela.count, 2u);
}

}  // namespace
