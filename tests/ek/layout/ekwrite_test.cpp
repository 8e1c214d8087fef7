// The write phase: link orders built from a laid-out statement tree (data in
// the output's byte order, NOLOAD input written as zeros, reloc statements,
// skipped statements) and the splitting of output sections by relocation
// count and by size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/memory_files.h"

namespace {

// A laid-out tree for one output: output section statements whose children
// the test adds, and an input file holding the input sections.
class WritePhase : public ::testing::Test {
 protected:
  // Fixes the default target to elf32-sparc before the defaults are taken, so each test starts
  // from the same one; the value it replaces is kept for TearDown to restore. A test that wants
  // another default target sets it after this call. The ASSERT at the end leaves only this helper,
  // not the calling test.
  void start(const char* target, quib_output_kind kind = QUIB_OUTPUT_EXECUTABLE) {
    saved_default_target = ek_driver().default_target;
    ek_driver().default_target = "elf32-sparc";
    ek_config_defaults();
    ek_link_context_defaults();
    ek_link_context().output_kind = kind;
    lang_initialize();
    // The output and the input are separate memory files of the same target; input sections go to
    // "in.o", and output sections and split clones go to the output.
    out = std::make_unique<quibtest::memory_output>(target);
    input = std::make_unique<quibtest::memory_output>(target, "in.o");
    ek_link_context().output = out->file;
    ek_link_context().link_table = out->file->target->create_link_table(out->file);
    ASSERT_NE(ek_link_context().link_table, nullptr);
  }
  // The byte-order test also calls this at the end of each iteration, before gtest calls it once
  // more. By then out has been reset, so the link table is not released a second time.
  void TearDown() override {
    if (out && ek_link_context().link_table) ek_link_context().link_table->release_fn(out->file);
    ek_link_context_defaults();
    lang_cleanup();
    out.reset();
    input.reset();
    ek_driver().default_target = saved_default_target;
  }

  // Makes or finds the statement by name and gives it a fresh output section in the memory output.
  // By default the section is allocated, loaded and has contents.
  lang_output_section_statement* output_section(const char* name, uint64_t address, uint64_t size,
                                                uint32_t flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD |
                                                                 QUIB_SEC_HAS_CONTENTS) {
    lang_output_section_statement* os = lang_find_or_make_output_section(name, constraint_none, lang_find_or_create);
    os->output_section = out->add(name, address, size, flags);
    // An output section is its own output section. Input sections and data statements added later
    // point at this same section.
    os->output_section->output_section = os->output_section;
    return os;
  }
  // Places a new input section at offset within the output section and appends its statement to
  // the children. The tests expect link orders in the order of these calls. The relocation count
  // matters only to splitting.
  quib_section* input_section(lang_output_section_statement* os, const char* name, uint64_t offset, uint64_t size,
                              uint32_t relocs = 0,
                              uint32_t flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS) {
    quib_section* s = quib_section_add_with_flags(input->file, name, flags);
    EXPECT_NE(s, nullptr);
    s->size = size;
    s->reloc_count = relocs;
    s->output_section = os->output_section;
    s->output_offset = offset;
    auto* st = lang_new_statement<lang_input_section_statement>(stmt_input_section, &os->children);
    st->section = s;
    return s;
  }
  // type is a grammar token (BYTE, SHORT, LONG or QUAD), and the value is written at offset within
  // the output section.
  void data(lang_output_section_statement* os, int32_t type, uint64_t value, uint64_t offset) {
    auto* d = lang_new_statement<lang_data_statement>(stmt_data, &os->children);
    d->type = type;
    d->value = value;
    d->output_section = os->output_section;
    d->output_offset = offset;
  }
  void build() { ASSERT_TRUE(lang_build_link_orders()); }
  // Collects the section's link orders from map_head along next, in list order. The result is
  // empty when the section has none.
  static std::vector<quib_link_order*> orders(const quib_section* s) {
    std::vector<quib_link_order*> v;
    for (quib_link_order* o = quib_section_extra_of(s).map_head; o; o = o->next) v.push_back(o);
    return v;
  }
  // Builds the string with an explicit length, so fill bytes of zero are kept, as the NOLOAD check
  // needs.
  static std::string fill_of(const quib_link_order* o) {
    return std::string(reinterpret_cast<const char*>(o->fill.fill_bytes), o->fill.fill_size);
  }

  std::unique_ptr<quibtest::memory_output> out;
  std::unique_ptr<quibtest::memory_output> input;
  const char* saved_default_target = nullptr;
};

// Each datum follows the one before it: 0 + 1 = 1, 1 + 2 = 3, 3 + 4 = 7, and 7 + 8 = 15, the
// section's size.
TEST_F(WritePhase, DataStatementsTakeTheOutputByteOrder) {
  struct order_case {
    const char* target;
    int32_t endian;              // -EB, -EL or neither
    const char* default_target;  // the link's
    bool big;
  };
  const order_case cases[] = {
      {"elf32-big", ek_endian_none, "elf32-sparc", true},
      {"elf32-little", ek_endian_none, "elf32-sparc", false},
      // Of no byte order of its own: what the command line sets, else the
      // default target's, as the ELF link of the same command writes.
      {"binary", ek_endian_none, "elf32-sparc", true},
      {"binary", ek_endian_little, "elf32-sparc", false},
      {"binary", ek_endian_big, "elf32-little", true},
      {"binary", ek_endian_none, "elf32-little", false},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.default_target + " " + std::to_string(c.endian));
    start(c.target);
    // Set after start, which would otherwise leave elf32-sparc as the default target.
    ek_driver().default_target = c.default_target;
    // TearDown does not reset the command line, so the endian setting is restored by hand once the
    // orders are built.
    int32_t saved_endian = ek_cmdline().endian;
    ek_cmdline().endian = c.endian;
    lang_output_section_statement* os = output_section(".data", 0x1000, 15);
    data(os, BYTE, 0x12, 0);
    data(os, SHORT, 0x1234, 1);
    data(os, LONG, 0x12345678, 3);
    data(os, QUAD, 0x0102030405060708, 7);
    build();
    ek_cmdline().endian = saved_endian;
    auto v = orders(os->output_section);
    ASSERT_EQ(v.size(), 4u);
    // Big-endian bytes. A little-endian output reverses each datum, so SHORT 0x1234 is expected as
    // 34 12.
    std::string expected[] = {"\x12", std::string("\x12\x34", 2), "\x12\x34\x56\x78",
                              "\x01\x02\x03\x04\x05\x06\x07\x08"};
    const uint64_t offsets[] = {0, 1, 3, 7};
    for (size_t i = 0; i < 4; ++i) {
      if (!c.big) expected[i].assign(expected[i].rbegin(), expected[i].rend());
      EXPECT_EQ(v[i]->kind, QUIB_LINK_ORDER_DATA);
      EXPECT_EQ(v[i]->offset, offsets[i]);
      EXPECT_EQ(v[i]->size, expected[i].size());
      EXPECT_EQ(fill_of(v[i]), expected[i]);
    }
    // Leaves a fresh context for the next iteration's start.
    TearDown();
  }
}

TEST_F(WritePhase, InputSectionsBecomeSectionOrdersAndNoloadBecomesZeros) {
  start("elf32-big");
  lang_output_section_statement* text = output_section(".text", 0x1000, 0x30);
  quib_section* a = input_section(text, ".text", 0, 0x10);
  // NOLOAD input at 0x10 is expected as one data order covering 0x10 bytes, filled with a single
  // zero byte.
  input_section(text, ".bss", 0x10, 0x10, 0, QUIB_SEC_ALLOC | QUIB_SEC_NEVER_LOAD);
  // Neither the excluded section nor the just-symbols one below is expected to yield an order,
  // which leaves two orders for .text.
  input_section(text, ".gone", 0x20, 0x8, 0, QUIB_SEC_ALLOC | QUIB_SEC_EXCLUDE | QUIB_SEC_HAS_CONTENTS);
  quib_section* syms = input_section(text, ".syms", 0x20, 0x8);
  syms->sec_info_type = QUIB_SEC_INFO_JUST_SYMS;
  // Nothing of a section without contents is written.
  lang_output_section_statement* bss = output_section(".bss", 0x2000, 0x10, QUIB_SEC_ALLOC);
  input_section(bss, ".bss", 0, 0x10, 0, QUIB_SEC_ALLOC);
  // Even explicit data is expected to produce no order in a section without contents.
  data(bss, LONG, 1, 0);
  build();

  auto v = orders(text->output_section);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]->kind, QUIB_LINK_ORDER_SECTION);
  EXPECT_EQ(v[0]->input_section, a);
  EXPECT_EQ(v[0]->size, 0x10u);
  EXPECT_EQ(v[1]->kind, QUIB_LINK_ORDER_DATA);
  EXPECT_EQ(v[1]->offset, 0x10u);
  EXPECT_EQ(v[1]->size, 0x10u);
  EXPECT_EQ(fill_of(v[1]), std::string(1, '\0'));
  EXPECT_TRUE(orders(bss->output_section).empty());
}

TEST_F(WritePhase, RelocStatementsNameASymbolOrAnOutputSection) {
  // A relocatable output, where reloc statements become link orders of their own.
  start("elf32-big", QUIB_OUTPUT_RELOCATABLE);
  lang_output_section_statement* data_os = output_section(".data", 0, 8);
  quib_section* target = input_section(data_os, ".data", 0x40, 4);
  // The howto's field width gives each reloc order its size of 4 bytes.
  static const reloc_howto four_bytes = {.type = 1, .field_bytes = 4};
  auto reloc = [&](quib_section* section, const char* name, uint64_t addend, uint64_t offset) {
    auto* r = lang_new_statement<lang_reloc_statement>(stmt_reloc, &data_os->children);
    r->reloc = QUIB_RELOC_32;
    r->howto = &four_bytes;
    r->section = section;
    r->name = name;
    r->addend_value = addend;
    r->output_section = data_os->output_section;
    r->output_offset = offset;
  };
  reloc(nullptr, "sym", 3, 0);
  // Targets an input section placed at 0x40 in .data, so the expected addend is 5 + 0x40 = 0x45.
  reloc(target, nullptr, 5, 4);
  build();

  auto v = orders(data_os->output_section);
  ASSERT_EQ(v.size(), 3u);  // the input section, then the two relocs
  EXPECT_EQ(v[1]->kind, QUIB_LINK_ORDER_SYMBOL_RELOC);
  EXPECT_STREQ(v[1]->reloc_request->target_name, "sym");
  EXPECT_EQ(v[1]->reloc_request->addend, 3);
  EXPECT_EQ(v[1]->size, 4u);
  EXPECT_EQ(v[2]->kind, QUIB_LINK_ORDER_SECTION_RELOC);
  // An input section is replaced by its output section, its offset moving to the addend.
  EXPECT_EQ(v[2]->reloc_request->target_section, data_os->output_section);
  EXPECT_EQ(v[2]->reloc_request->addend, 5 + 0x40);
  EXPECT_EQ(v[2]->offset, 4u);
}

// Each .text input carries one relocation and the limit is 2. Adding b to a's piece would reach 2,
// so every input starts a piece of its own.
TEST_F(WritePhase, SplittingByRelocationCountCutsBeforeTheCountIsReached) {
  start("elf32-big", QUIB_OUTPUT_RELOCATABLE);
  lang_output_section_statement* text = output_section(".text", 0x100, 0x30);
  // Clones are expected to inherit this alignment, and also the flags, of the section they are cut
  // from.
  text->output_section->align_power = 2;
  quib_section* a = input_section(text, ".text", 0, 0x10, 1);
  quib_section* b = input_section(text, ".text", 0x10, 0x10, 1);
  quib_section* c = input_section(text, ".text", 0x20, 0x10, 1);
  // Never split, however many relocations it carries.
  lang_output_section_statement* stabstr = output_section(".stabstr", 0, 0x20, QUIB_SEC_HAS_CONTENTS);
  // .stabstr carries 10 relocations in all, well past the limit, and is still expected to stay
  // whole.
  input_section(stabstr, ".stabstr", 0, 0x10, 5, QUIB_SEC_HAS_CONTENTS);
  input_section(stabstr, ".stabstr", 0x10, 0x10, 5, QUIB_SEC_HAS_CONTENTS);
  build();
  // A size limit of UINT64_MAX leaves only the relocation count to cut.
  ek_split_sections(out->file, 2, UINT64_MAX);

  std::vector<std::string> names;
  for (quib_section* s = out->file->first_section; s; s = s->next) names.push_back(s->name);
  // The clones come after every existing section, numbered from 0.
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".stabstr", ".text.0", ".text.1"}));

  quib_section* t0 = quib_section_by_name(out->file, ".text.0");
  quib_section* t1 = quib_section_by_name(out->file, ".text.1");
  ASSERT_TRUE(t0 && t1);
  // Piece i is expected to hold input i at offset 0, with size 0x10 and vma and lma 0x100 + 0x10 *
  // i.
  const quib_section* pieces[] = {text->output_section, t0, t1};
  const quib_section* inputs[] = {a, b, c};
  const uint64_t addresses[] = {0x100, 0x110, 0x120};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(pieces[i]->name);
    auto v = orders(pieces[i]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->input_section, inputs[i]);
    EXPECT_EQ(v[0]->offset, 0u);
    EXPECT_EQ(inputs[i]->output_section, pieces[i]);
    EXPECT_EQ(inputs[i]->output_offset, 0u);
    EXPECT_EQ(pieces[i]->size, 0x10u);
    EXPECT_EQ(pieces[i]->vma, addresses[i]);
    EXPECT_EQ(pieces[i]->lma, addresses[i]);
    EXPECT_EQ(pieces[i]->align_power, 2u);
    EXPECT_EQ(pieces[i]->flags, text->output_section->flags);
  }
  // Each clone is known to the link under its own name.
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, ".text.1", false, false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(h->section, t1);
  EXPECT_EQ(orders(stabstr->output_section).size(), 2u);
}

// A final link, so the 9 relocations on each input are not counted.
TEST_F(WritePhase, SplittingBySizeAndCloneNamesLoseAnEarlierNumber) {
  start("elf32-big");
  // In a final link relocations do not count; only the bytes do.
  lang_output_section_statement* data_os = output_section(".data.7", 0, 0x30);
  input_section(data_os, ".data", 0, 0x18, 9);
  input_section(data_os, ".data", 0x18, 0x8, 9);
  input_section(data_os, ".data", 0x20, 0x10, 9);
  build();
  // 0x18 bytes fit under the limit of 0x20, but adding the 0x8 input would make exactly 0x20, so
  // the cut comes there.
  ek_split_sections(out->file, UINT32_MAX, 0x20);

  quib_section* first = data_os->output_section;
  // The clone of ".data.7" is named ".data.0": the trailing number of the original name is
  // replaced.
  quib_section* clone = quib_section_by_name(out->file, ".data.0");
  ASSERT_NE(clone, nullptr);
  // The second input would bring the piece to the limit, so the cut comes before it.
  EXPECT_EQ(first->size, 0x18u);
  EXPECT_EQ(orders(first).size(), 1u);
  // The clone holds 0x8 + 0x10 = 0x18 bytes and starts where the first piece ends, at 0x18.
  EXPECT_EQ(clone->size, 0x18u);
  EXPECT_EQ(clone->vma, 0x18u);
  EXPECT_EQ(orders(clone).size(), 2u);
  EXPECT_EQ(out->file->section_count, 2u);
}

}  // namespace
