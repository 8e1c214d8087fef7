// The walk over the linker-made section families: a family runs its finishing
// and writing operations only when it is present in the link; the GOT, PLT,
// copy and dynamic relocation families size their sections from the back
// end's counts.
#include <gtest/gtest.h>

#include "quib/core/section.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "tests/quib/elflink_output_fixture.h"

namespace {

using ElfFamilies = elflinktest::elf_output_fixture;

struct calls {
  int finished = 0;
  int written = 0;
};
calls present_calls, absent_calls;

bool finish_present(elf_family_pass*) { return ++present_calls.finished, true; }
bool write_present(elf_family_pass*) { return ++present_calls.written, true; }
bool finish_absent(elf_family_pass*) { return ++absent_calls.finished, true; }
bool write_absent(elf_family_pass*) { return ++absent_calls.written, true; }
bool always(const elf_link_table*) { return true; }
bool never(const elf_link_table*) { return false; }

constinit const elf_section_family present_family = {
    .name = "present", .finish = finish_present, .write = write_present, .present = always};
constinit const elf_section_family absent_family = {
    .name = "absent", .finish = finish_absent, .write = write_absent, .present = never};
// No present operation: the family is in every link.
constinit const elf_section_family unconditional_family = {
    .name = "unconditional", .finish = finish_present, .write = write_present};

TEST_F(ElfFamilies, AFamilyNotPresentIsNeitherFinishedNorWritten) {
  present_calls = {};
  absent_calls = {};
  const elf_section_family* const families[] = {&absent_family, &present_family, &unconditional_family};
  table->families = families;
  table->family_count = 3;
  ASSERT_TRUE(elf_link_finish_families(output, &link, table));
  EXPECT_EQ(absent_calls.finished, 0);
  EXPECT_EQ(absent_calls.written, 0);
  EXPECT_EQ(present_calls.finished, 2);
  EXPECT_EQ(present_calls.written, 2);
}

// The holder's GOT, PLT and copy sections made as a dynamic link makes them,
// and the target's layout (SPARC's: a 48-byte PLT header, 12-byte entries,
// a trailing nop, the GOT symbol moved 0x1000 into a large GOT).
struct linkage_sections {
  elf_link_table* table;
  const elf_linker_sections& m;
  linkage_sections(quib* holder, quib_link_context* link, elf_link_table* t) : table(t), m(t->sections) {
    table->dynobj = holder;
    table->families = elf_link_default_families().data();
    table->family_count = static_cast<uint32_t>(elf_link_default_families().size());
    EXPECT_TRUE(elf_link_create_got_sections(holder, link));
    for (const elf_section_family* family : {&elf_family_plt, &elf_family_copies})
      EXPECT_TRUE(family->create(holder, link, table));
    elf_linkage_counts& c = table->linkage;
    c.plt_header_size = 48;
    c.plt_entry_size = 12;
    c.plt_trailer_size = 4;
    c.got_symbol_bias = 0x1000;
  }
};

TEST_F(ElfFamilies, LinkageFamiliesSizeTheirSectionsFromTheCounts) {
  linkage_sections l(output, &link, table);
  table->dynamic_sections_created = true;
  // Two PLT entries, GOT slots the entries hand out, one read-only copy.
  EXPECT_EQ(elf_link_take_plt_entry(table, false), 48u);
  EXPECT_EQ(elf_link_take_plt_entry(table, false), 60u);
  table->linkage.plt_relocs = 2;
  EXPECT_EQ(elf_link_take_got_words(table, 2), 4u);  // after the header word
  EXPECT_EQ(elf_link_take_got_words(table, 0x3fe), 12u);
  table->linkage.got_relocs = 3;
  table->linkage.relro_copies = 1;
  l.m.data_rel_ro->size = 8;
  // A read-only input section's own relocations already have room there.
  l.m.rel_data_rel_ro->size = 12;
  // Relocation sections made for input sections hold what the back end counted.
  const elf_holder_style style = elf_link_holder_style(output, &link);
  quib_section* rela_data = elf_link_add_holder_section(output, ".rela.data", style.read_only, 2);
  quib_section* rela_text = elf_link_add_holder_section(output, ".rela.text", style.read_only, 2);
  ASSERT_TRUE(rela_data && rela_text);
  rela_data->size = 24;
  ASSERT_TRUE(elf_link_size_linkage_families(output, &link, table));

  struct {
    quib_section* s;
    uint64_t size;
  } sized[] = {{l.m.plt, 48 + 2 * 12 + 4}, {l.m.rel_plt, 24},         {l.m.got, 4 + 0x400 * 4}, {l.m.rel_got, 36},
               {l.m.data_rel_ro, 8},       {l.m.rel_data_rel_ro, 24}, {rela_data, 24}};
  for (auto& c : sized) {
    EXPECT_EQ(c.s->size, c.size) << c.s->name;
    EXPECT_FALSE(c.s->flags & QUIB_SEC_EXCLUDE) << c.s->name;
    EXPECT_NE(c.s->contents, nullptr) << c.s->name;
    EXPECT_EQ(c.s->reloc_count, 0u) << c.s->name;
  }
  // Empty ones stay out of the output.
  for (quib_section* s : {l.m.dynbss, l.m.rel_bss, rela_text}) {
    EXPECT_EQ(s->size, 0u) << s->name;
    EXPECT_TRUE(s->flags & QUIB_SEC_EXCLUDE) << s->name;
  }
  EXPECT_EQ(table->got_sym->value, 0x1000u);
}

// Without dynamic sections a PLT has no trailer and the GOT symbol stays at
// the start of the GOT however large; an unused PLT is left out.
TEST_F(ElfFamilies, AStaticLinkHasNoPltTrailerNorGotSymbolBias) {
  linkage_sections l(output, &link, table);
  table->dynamic_sections_created = false;
  elf_link_take_got_words(table, 0x800);
  ASSERT_TRUE(elf_link_size_linkage_families(output, &link, table));
  EXPECT_EQ(l.m.got->size, 4u + 0x2000);
  EXPECT_EQ(table->got_sym->value, 0u);
  EXPECT_EQ(l.m.plt->size, 0u);
  EXPECT_TRUE(l.m.plt->flags & QUIB_SEC_EXCLUDE);
  table->linkage.plt_entries = 1;
  ASSERT_TRUE(elf_link_size_linkage_families(output, &link, table));
  EXPECT_EQ(l.m.plt->size, 48u + 12);
}

}  // namespace
