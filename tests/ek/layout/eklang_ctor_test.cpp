// Link sets: elements recorded as the object library reports them, emitted as
// data statements that a CONSTRUCTORS statement places and sizing lays out,
// ordered by the priorities their names encode, as reloc statements in
// relocatable output, with the messages for mixed and unsupported sets and the
// map-file lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-ctor.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/section_fakes.h"
#include "tests/ek/lang_state.h"

namespace {

// The field sizes are 1, 2, 4, 8 and 3 bytes. The 8-byte howto uses signed overflow, which the
// data-kind test shows as SQUAD; the 3-byte one has no data kind and exists for the
// unsupported-size message.
constexpr reloc_howto howto_8{.type = 1, .field_bytes = 1, .value_bits = 8, .name = "R8"};
constexpr reloc_howto howto_16{.type = 2, .field_bytes = 2, .value_bits = 16, .name = "R16"};
constexpr reloc_howto howto_32{.type = 3, .field_bytes = 4, .value_bits = 32, .name = "R32"};
constexpr reloc_howto howto_64s{
    .type = 4, .field_bytes = 8, .value_bits = 64, .overflow_kind = QUIB_OVF_SIGNED, .name = "R64"};
constexpr reloc_howto howto_odd{.type = 5, .field_bytes = 3, .value_bits = 24, .name = "R24"};

// Maps each reloc code to its fake howto. HI22 is used here only to reach the 3-byte descriptor,
// and any other code gets null.
const reloc_howto* full_howtos(quib*, uint32_t code) {
  switch (code) {
    case QUIB_RELOC_8:
      return &howto_8;
    case QUIB_RELOC_16:
      return &howto_16;
    case QUIB_RELOC_32:
      return &howto_32;
    case QUIB_RELOC_64:
      return &howto_64s;
    case QUIB_RELOC_HI22:
      return &howto_odd;
    default:
      return nullptr;
  }
}
// Every lookup fails, which forces the emitter to look elsewhere for a descriptor.
const reloc_howto* no_howtos(quib*, uint32_t) { return nullptr; }

// Each call builds a big-endian fake ELF target under its own name. The function-local statics
// below build it once, so every test sees the same target pointer.
quib_target set_target(const char* name, bool with_howtos) {
  quib_target t = sectest::make_section_target(name, QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
  t.howto_by_code = with_howtos ? full_howtos : no_howtos;
  return t;
}
const quib_target& with_howtos() {
  static const quib_target t = set_target("fake-sets", true);
  return t;
}
const quib_target& without_howtos() {
  static const quib_target t = set_target("fake-bare", false);
  return t;
}
// Has the same howtos under a different name, so a section from it makes a set mixed-format.
const quib_target& other_format() {
  static const quib_target t = set_target("fake-other", true);
  return t;
}

class Sets : public ::testing::Test {
 protected:
  // out describes its own relocs; bare_out cannot, which the missing-descriptor test needs.
  sectest::test_file out{&with_howtos(), QUIB_DIR_WRITE};
  sectest::test_file bare_out{&without_howtos(), QUIB_DIR_WRITE};
  sectest::test_file in{&with_howtos()};
  sectest::test_file other{&other_format()};
  quib_section* text = nullptr;
  quib_section* init = nullptr;

  // The output and its link table are set up before any entry() call, because set symbols come
  // from that table.
  void SetUp() override {
    ektest::lang_state_start();
    out->name = "out";
    in->name = "in.o";
    other->name = "other.o";
    use_output(out);
    text = quib_section_add_with_flags(in, ".text", QUIB_SEC_ALLOC | QUIB_SEC_CODE);
    init = quib_section_add_with_flags(in, ".init", QUIB_SEC_ALLOC | QUIB_SEC_CODE);
  }
  // The link table is freed before the layout state is finished.
  void TearDown() override {
    release_output();
    ektest::lang_state_finish();
  }
  // A new link table is made for file. release_output must run before use_output is called again,
  // as the missing-descriptor test does.
  void use_output(quib* file) {
    ek_link_context().output = file;
    ek_link_context().link_table = _quib_generic_link_table_create(file);
  }
  void release_output() {
    _quib_generic_link_table_free(ek_link_context().output);
    ek_link_context().link_table = nullptr;
    ek_link_context().output = nullptr;
  }

  // Every set is keyed by the symbol this returns. Tests pass new names, and shape() later shows
  // them as set symbols.
  quib_link_sym* entry(const char* name) {
    return quib_link_table_lookup(ek_link_context().link_table, name, true, true, false);
  }
  static void script(const std::string& text_) { ektest::parse_script(text_); }
  // Returns whatever set_table_emit printed to stderr, or "" when it printed nothing.
  std::string emit_capturing() {
    testing::internal::CaptureStderr();
    set_table_emit();
    return testing::internal::GetCapturedStderr();
  }
};

// The constructors list in a short form: "=." for ". = ALIGN", "=name" for the
// set symbol, a data keyword with its value or section, "reloc" for reloc statements.
std::vector<std::string> shape() {
  // Walks constructors_list in order. Any statement kind that is not handled shows as "?" so that
  // it makes the comparison fail.
  std::vector<std::string> v;
  for (lang_statement* s = lang_layout().constructors_list.head; s; s = s->next) {
    if (s->kind == stmt_assignment) {
      exp_node* e = lang_record<lang_assignment_statement>(s)->exp;
      v.push_back(std::string("=") + e->assign.dst);
    } else if (s->kind == stmt_data) {
      auto* d = lang_record<lang_data_statement>(s);
      std::string kind = d->type == BYTE    ? "BYTE"
                         : d->type == SHORT ? "SHORT"
                         : d->type == LONG  ? "LONG"
                         : d->type == QUAD  ? "QUAD"
                         : d->type == SQUAD ? "SQUAD"
                                            : "?";
      // An element bound to a section shows as section+offset in decimal, such as ".text+16" for
      // offset 0x10.
      if (d->exp->type.node_class == exp_value)
        v.push_back(kind + " " + std::to_string(d->exp->value.value));
      else
        v.push_back(kind + " " + d->exp->section_value.section->name + "+" +
                    std::to_string(d->exp->section_value.value));
    } else if (s->kind == stmt_reloc) {
      auto* r = lang_record<lang_reloc_statement>(s);
      v.push_back(std::string("reloc ") + r->section->name + "+" + std::to_string(r->addend_exp->value.value));
    } else {
      v.push_back("?");
    }
  }
  return v;
}

// Three entries give: the alignment, the set symbol, LONG 3 as the count, the three elements, and
// LONG 0 as the terminator. Each section that an element refers to gets QUIB_SEC_KEEP.
TEST_F(Sets, ASetBecomesAnAlignedCountedZeroEndedTableAndSizesInPlace) {
  script("SECTIONS { .text 0x1001 : { *(.text) } .ctors : { CONSTRUCTORS } }");
  quib_link_sym* list = entry("__CTOR_LIST__");
  set_table_add_entry(list, QUIB_RELOC_32, "f1", text, 0x10);
  set_table_add_entry(list, QUIB_RELOC_32, "f2", text, 0x20);
  set_table_add_entry(list, QUIB_RELOC_32, nullptr, init, 0);
  EXPECT_EQ(emit_capturing(), "");
  EXPECT_EQ(shape(), (std::vector<std::string>{"=.", "=__CTOR_LIST__", "LONG 3", "LONG .text+16", "LONG .text+32",
                                               "LONG .init+0", "LONG 0"}));
  EXPECT_TRUE(text->flags & QUIB_SEC_KEEP);
  EXPECT_TRUE(init->flags & QUIB_SEC_KEEP);
  // Emitting twice adds nothing.
  set_table_emit();
  EXPECT_EQ(shape().size(), 7u);

  // Laid out after .text (0x1001..0x1011), the table starts aligned at 0x1014.
  auto make = [&](const char* name, uint32_t flags) {
    lang_output_section_statement* os = lang_find_or_make_output_section(name, constraint_none, lang_find_only);
    os->output_section = quib_section_create_with_flags(out, name, flags);
    os->output_section->output_section = os->output_section;
    return os->output_section;
  };
  quib_section* otext = make(".text", QUIB_SEC_ALLOC | QUIB_SEC_CODE);
  quib_section* ctors = make(".ctors", QUIB_SEC_ALLOC | QUIB_SEC_DATA);
  text->output_section = otext;
  text->size = 0x10;
  init->output_section = otext;
  // Puts text under the .text wild statement so the size pass counts its 0x10 bytes.
  auto* is = lang_new_statement<lang_input_section_statement>(
      stmt_input_section,
      &lang_record<lang_wild_statement>(
           lang_find_or_make_output_section(".text", constraint_none, lang_find_only)->children.head)
           ->children);
  is->section = text;
  lang_reset_sizes();
  lang_size_pass(nullptr, true);
  // .text runs from 0x1001 to 0x1011, so .ctors starts at 0x1011. Aligning to 4 pads 3 bytes to
  // reach 0x1014, and five LONGs add 20 bytes, for a size of 23.
  EXPECT_EQ(ctors->vma, 0x1011u);
  EXPECT_EQ(ctors->size, 3u + 20u);  // the alignment pads the section start's dot to 0x1014
  // Advances the iteration so the final assignment pass evaluates the statements again.
  ++lang_layout().statement_iteration;
  lang_do_assignments(phase_final);
  std::vector<uint64_t> values;
  for (lang_statement* s = lang_layout().constructors_list.head; s; s = s->next)
    if (s->kind == stmt_data) values.push_back(lang_record<lang_data_statement>(s)->value);
  // Traced values: the count is 3; 0x1001+0x10 gives 0x1011 and 0x1001+0x20 gives 0x1021; init
  // sits at offset 0 of .text at 0x1001; the terminator is 0.
  EXPECT_EQ(values, (std::vector<uint64_t>{3, 0x1011, 0x1021, 0x1001 + 0, 0}));
  quib_link_sym* h = quib_link_table_lookup(ek_link_context().link_table, "__CTOR_LIST__", false, false, false);
  EXPECT_EQ(h->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(h->value + h->section->vma, 0x1014u);
}

struct kind_row {
  quib_reloc_code code;
  std::string first;
};

// Each row starts from an empty table, so shape() has 5 entries and v[2] is the count, written
// with the kind that the descriptor size picks. The 3-byte descriptor is reported and falls back
// to LONG, and make_executable is cleared as a result.
TEST_F(Sets, TheDescriptorSizeChoosesTheDataKind) {
  const kind_row rows[] = {
      {QUIB_RELOC_8, "BYTE 1"}, {QUIB_RELOC_16, "SHORT 1"}, {QUIB_RELOC_32, "LONG 1"}, {QUIB_RELOC_64, "SQUAD 1"}};
  for (const kind_row& row : rows) {
    set_table_reset();
    set_table_add_entry(entry("set"), row.code, "e", text, 0);
    set_table_emit();
    std::vector<std::string> v = shape();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[2], row.first);
  }
  set_table_reset();
  set_table_add_entry(entry("odd"), QUIB_RELOC_HI22, "e", text, 0);
  EXPECT_NE(emit_capturing().find("unsupported size 3 for set odd"), std::string::npos);
  EXPECT_EQ(shape()[2], "LONG 1");
  EXPECT_FALSE(ek_config().make_executable);
}

// Digits after "$I$" or ".D." are read in decimal: 00100 gives 100, and "7x" stops at 7. At least
// one digit is needed, "$X$" is not recognised, and leading underscores vary. Unsorted sets keep
// insertion order; sorted ones put 65535 first, then 100, then the name with no priority (-1).
TEST_F(Sets, PrioritiesInNamesOrderSortedSets) {
  struct priority_row {
    const char* name;
    int64_t priority;
  } rows[] = {
      {"_GLOBAL_$I$00100", 100},
      {"__GLOBAL_.D.65535", 65535},
      {"GLOBAL_$I$7x", 7},
      {"_GLOBAL_$I.1", -1},
      {"_GLOBAL_$X$1", -1},
      {"_GLOBAL_$I$", -1},
      {"_GLOBAL__I_1", 1},
      {"main", -1},
      {nullptr, -1},
  };
  for (const priority_row& row : rows)
    EXPECT_EQ(set_entry_priority(row.name), row.priority) << (row.name ? row.name : "(none)");

  auto add_three = [&] {
    set_table_reset();
    quib_link_sym* list = entry("__CTOR_LIST__");
    set_table_add_entry(list, QUIB_RELOC_32, "_GLOBAL_$I$00100", text, 1);
    set_table_add_entry(list, QUIB_RELOC_32, "plain", text, 2);
    set_table_add_entry(list, QUIB_RELOC_32, "_GLOBAL_$I$65535", text, 3);
    set_table_emit();
  };
  add_three();
  EXPECT_EQ(shape()[3], "LONG .text+1");
  EXPECT_EQ(shape()[5], "LONG .text+3");
  // Reset right after the emit so later tests see unsorted sets.
  lang_layout().constructors_sorted = true;
  add_three();
  lang_layout().constructors_sorted = false;
  EXPECT_EQ(shape()[3], "LONG .text+3");
  EXPECT_EQ(shape()[4], "LONG .text+1");
  EXPECT_EQ(shape()[5], "LONG .text+2");
}

// A set's first reloc code and object format are fixed. An entry with a different code or from
// another format is reported and not added, so the count stays 1. A set whose symbol is already
// defined emits nothing.
TEST_F(Sets, MixedOrDefinedSetsAreLeftOut) {
  quib_link_sym* a = entry("a");
  set_table_add_entry(a, QUIB_RELOC_32, "x", text, 0);
  testing::internal::CaptureStderr();
  set_table_add_entry(a, QUIB_RELOC_16, "y", text, 4);
  quib_section* foreign = quib_section_add_with_flags(other, ".text", QUIB_SEC_ALLOC);
  set_table_add_entry(a, QUIB_RELOC_32, "z", foreign, 8);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("different relocs used in set a"), std::string::npos) << err;
  EXPECT_NE(err.find("different object file formats composing set a"), std::string::npos) << err;
  EXPECT_EQ(set_table().link_set_list->count, 1u);

  quib_link_sym* defined = entry("defined");
  set_table_add_entry(defined, QUIB_RELOC_32, "x", text, 0);
  defined->state = QUIB_LINK_DEFINED;
  defined->section = quib_abs_section;
  set_table_emit();
  // The newest set comes first; the defined one gives nothing.
  EXPECT_EQ(shape(), (std::vector<std::string>{"=.", "=a", "LONG 1", "LONG .text+0", "LONG 0"}));
}

// bare_out has no descriptor, so the one from the element section's file (in.o) is used. The *ABS*
// section has no such file and is reported. With relocatable output this fallback is not taken, so
// the output target is named in the error and nothing is emitted.
TEST_F(Sets, AMissingDescriptorIsLookedUpInTheElementsFileExceptForRelocatableOutput) {
  release_output();
  use_output(bare_out);
  set_table_add_entry(entry("found"), QUIB_RELOC_32, "x", text, 0);
  set_table_add_entry(entry("special"), QUIB_RELOC_32, "x", quib_abs_section, 0);
  std::string err = emit_capturing();
  EXPECT_NE(err.find("special section *ABS* does not support reloc QUIB_RELOC_32 for set special"), std::string::npos)
      << err;
  EXPECT_EQ(shape(), (std::vector<std::string>{"=.", "=found", "LONG 1", "LONG .text+0", "LONG 0"}));

  release_output();
  use_output(bare_out);
  set_table_reset();
  ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
  set_table_add_entry(entry("found"), QUIB_RELOC_32, "x", text, 0);
  err = emit_capturing();
  EXPECT_NE(err.find("fake-bare does not support reloc QUIB_RELOC_32 for set found"), std::string::npos) << err;
  EXPECT_TRUE(shape().empty());
}

// In relocatable output each element becomes a reloc statement holding the output's howto, the
// element's name and its offset as addend (0x40, shown as 64).
TEST_F(Sets, RelocatableOutputGetsRelocStatements) {
  ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
  set_table_add_entry(entry("s"), QUIB_RELOC_32, "x", text, 0x40);
  set_table_emit();
  EXPECT_EQ(shape(), (std::vector<std::string>{"=.", "=s", "LONG 1", "reloc .text+64", "LONG 0"}));
  auto* r = lang_record<lang_reloc_statement>(lang_layout().constructors_list.head->next->next->next);
  EXPECT_EQ(r->howto, &howto_32);
  EXPECT_STREQ(r->name, "x");
}

// The newest set is printed first. A set name pads to column 20; one longer than that breaks the
// line. An element with no symbol name prints file:(section+offset) indented 20 columns.
TEST_F(Sets, TheMapListsEveryElement) {
  FILE* map = tmpfile();
  ASSERT_NE(map, nullptr);
  ek_config().map_file = map;
  set_table_add_entry(entry("a_rather_long_set_name"), QUIB_RELOC_32, nullptr, text, 0x10);
  set_table_add_entry(entry("short"), QUIB_RELOC_32, "f", text, 0);
  set_table_emit();
  ek_config().map_file = nullptr;
  std::string text_;
  // Rewinds the temporary file because the writes left its position at the end.
  rewind(map);
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, map)) > 0;) text_.append(buffer, n);
  fclose(map);
  EXPECT_EQ(text_,
            "\nSet                 Symbol\n\n"
            "short               f\n"
            "a_rather_long_set_name\n                    in.o:(.text+0x10)\n");
}

}  // namespace
