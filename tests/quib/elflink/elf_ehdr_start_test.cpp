// __ehdr_start defined by the ELF writer in an ELF link table: at the loaded
// headers, as a regular object's definition and as an ELF symbol.
#include <gtest/gtest.h>

#include <string>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elflink/elflink.h"
#include "testutil.h"

// The writer's layout steps (quib/elf/elf-write.h, whose reader records this
// header cannot share yet).
bool elf_plan_segments(quib* output, quib_link_context* link, bool* need_layout);
bool elf_compute_file_layout(quib* output, quib_link_context* link);

namespace {

TEST(ElfEhdrStart, DefinedInAnElfTableAsARegularElfSymbol) {
  std::string path = ektest::scratch_dir("elf-ehdr-start") + "/prog";
  quib* f = quib_open_for_writing(path.c_str(), "elf32-sparc");
  ASSERT_NE(nullptr, f);
  ASSERT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
  ASSERT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 0));
  f->flags |= QUIB_F_EXEC | QUIB_F_PAGED;
  quib_section* text = quib_section_make_or_find(f, ".text");
  ASSERT_NE(nullptr, text);
  quib_section_set_flags(text,
                         QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE);
  text->vma = text->lma = 0x10074;
  quib_section_set_size(text, 0x10);
  text->align_power = 2;
  f->start_address = 0x10074;

  quib_link_context link{};
  link.max_page_size = 0x10000;
  link.output = f;
  link.link_table = elf_link_table_create(f);
  ASSERT_NE(nullptr, link.link_table);
  f->link_table = link.link_table;
  f->linker_output = 1;
  auto* h = static_cast<elf_link_sym*>(quib_link_table_lookup(link.link_table, "__ehdr_start", true, true, false));
  ASSERT_NE(nullptr, h);
  h->state = QUIB_LINK_UNDEFINED;
  h->not_elf = 1;
  ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
  ASSERT_TRUE(elf_compute_file_layout(f, &link));
  EXPECT_EQ(QUIB_LINK_DEFINED, h->state);
  ASSERT_EQ(text, h->section);
  EXPECT_EQ(0x10000u, h->section->vma + h->value);
  EXPECT_EQ(1u, h->obj_def);
  EXPECT_EQ(0u, h->not_elf);
  elf_link_table_free(f);
  quib_close_without_writing(f);
}

}  // namespace
