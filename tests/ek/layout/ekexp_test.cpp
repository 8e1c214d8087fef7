// Script expressions: folding at construction, a table of operators,
// precedence-built trees and every builtin evaluated in the phases that matter,
// assignments and PROVIDE against a generic link table, the data-segment
// state machine, the value extractors, fatal messages and the printer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "quib/section_fakes.h"
#include "tests/ek/link_step.h"

namespace {

// Short builders for script nodes. Each goes through the exp_make_* constructors, so an operator
// whose operands are all literals comes back already folded into a value node. K makes a builtin
// such as ADDR or SIZEOF from a token and a section, region or symbol name.
exp_node* I(uint64_t v) { return exp_make_int(v); }
exp_node* N(const char* name) { return exp_make_name(NAME, name); }
exp_node* B(int32_t op, exp_node* l, exp_node* r) { return exp_make_binary(op, l, r); }
exp_node* U(int32_t op, exp_node* c) { return exp_make_unary(op, c); }
exp_node* K(int32_t op, const char* name) { return exp_make_name(op, name); }

// Records each multiple-definition callback as "name=value", with " warn" appended when the link
// context's flag is set during the call. SetUp clears it, so each test starts with no reports.
std::vector<std::string> multiple_definitions;
// SetUp installs this as ops.multiple_definition. A script assignment over an object's symbol
// reaches it with the assigned value, as
// SelfReferenceToAnObjectSymbolTakesEffectOnlyInTheFinalPhase checks.
void note_multiple_definition(quib_link_context* link, quib_link_sym* entry, quib*, quib_section*, uint64_t value) {
  multiple_definitions.push_back(std::string(entry->string) + "=" + std::to_string(value) +
                                 (link->warn_multiple_definition ? " warn" : ""));
}

// An output with .text at 0x1000 (size 0x200, raw size 0x180, alignment 8,
// load address 0x8000) and .data at 0x2000; an input whose .text sits at
// offset 0x10 of the output's; symbols obj (input .text + 4) and absobj (0x77).
class Exp : public ::testing::Test {
 protected:
  // The writable output file and the input file "in.o" that every defined symbol comes from.
  sectest::test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  sectest::test_file in;
  // Zero-initialised, so only the multiple_definition hook is ever set. The link context keeps a
  // pointer to it until TearDown clears it.
  quib_link_client_ops ops{};
  quib_section* text = nullptr;
  quib_section* data = nullptr;
  quib_section* in_text = nullptr;
  lang_output_section_statement* text_os = nullptr;
  lang_output_section_statement* data_os = nullptr;

  // The order matters. Defaults and the lexer are reset first, then the language and expression
  // state. The generic link table must exist before define() adds obj and absobj, and each output
  // section must exist before its statement points at it.
  void SetUp() override {
    // Fatal messages are prefixed with this name, which
    // DivisionByZeroBetweenLiteralsIsCaughtWhenTheTreeIsBuilt matches as "ek-test:".
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_context_defaults();
    lex_reset();
    lang_initialize();
    exp_create_definedness_table();
    exp_reset_state();
    multiple_definitions.clear();
    out->name = "out";
    in->name = "in.o";
    ek_link_context().output = out;
    ek_link_context().link_table = _quib_generic_link_table_create(out);
    ops.multiple_definition = note_multiple_definition;
    ek_link_context().client_ops = &ops;
    // These two sizes are what CONSTANT(MAXPAGESIZE) and CONSTANT(COMMONPAGESIZE) return, and what
    // DATA_SEGMENT_ALIGN rounds with.
    ek_link_context().max_page_size = 0x10000;
    ek_link_context().common_page_size = 0x1000;
    text = quib_section_create_with_flags(out, ".text", QUIB_SEC_CODE | QUIB_SEC_ALLOC);
    data = quib_section_create_with_flags(out, ".data", QUIB_SEC_DATA | QUIB_SEC_ALLOC);
    text->vma = 0x1000;
    text->lma = 0x8000;
    text->size = 0x200;
    text->raw_size = 0x180;
    // Alignment power 3 means 2^3, so ALIGNOF(.text) reads 8.
    text->align_power = 3;
    data->vma = 0x2000;
    in_text = quib_section_create_with_flags(in, ".text", QUIB_SEC_CODE | QUIB_SEC_ALLOC);
    in_text->output_section = text;
    // obj sits at input offset 4, so it becomes 0x14 inside the output .text, or 0x1014 absolute.
    in_text->output_offset = 0x10;
    text_os = lang_find_or_make_output_section(".text", constraint_none, lang_find_or_create);
    text_os->output_section = text;
    // Only .text is marked processed, which is why ADDR(.data) stays invalid in BuiltinsByPhase.
    text_os->address_processed = 1;
    text_os->load_address_processed = 1;
    data_os = lang_find_or_make_output_section(".data", constraint_none, lang_find_or_create);
    data_os->output_section = data;
    define("obj", in_text, 4);
    define("absobj", quib_abs_section, 0x77);
  }
  // Client ops are unhooked before the link table is freed. The segment list is reset because
  // BuiltinsByPhase points it at a stack local.
  void TearDown() override {
    ek_link_context().client_ops = nullptr;
    _quib_generic_link_table_free(out);
    ek_link_context().link_table = nullptr;
    ek_link_context().output = nullptr;
    exp_free_definedness_table();
    exp_reset_state();
    lang_cleanup();
    ek_driver().segment_start_list = nullptr;
  }

  // A failing ASSERT here returns only from this helper, not from the calling test.
  void define(const char* name, quib_section* s, uint64_t value) {
    ASSERT_TRUE(_quib_generic_link_add_one_symbol(&ek_link_context(), in, name, QUIB_SYM_GLOBAL, s, value, nullptr,
                                                  false, false, nullptr));
  }
  // Returns nullptr for a name the table does not hold, which the PROVIDE test relies on.
  quib_link_sym* sym(const char* name) {
    return quib_link_table_lookup(ek_link_context().link_table, name, false, false, false);
  }
  // Evaluates inside .text with dot 0x1040.
  exp_result in_text_at(exp_node* tree, int32_t phase) {
    // The phase lives in the shared expression state and must be set before each evaluation. Dot
    // is a local copy, so any assignment to dot is dropped.
    exp_state().phase = phase;
    uint64_t dot = 0x1040;
    exp_eval_with_dot(tree, text_os, text, &dot);
    return exp_state().result;
  }
  // Evaluates with no output section statement and the absolute section as the current one. Dot
  // defaults to 0x3000.
  exp_result outside(exp_node* tree, int32_t phase, uint64_t dot = 0x3000) {
    exp_state().phase = phase;
    exp_eval_with_dot(tree, nullptr, quib_abs_section, &dot);
    return exp_state().result;
  }
};

// 1 + 2*3 folds to a single INT value node holding 7, with no literal text. Negating 5 wraps to
// 2^64-5, and a zero condition selects the third operand.
TEST_F(Exp, ConstructorsFoldConstantSubtrees) {
  exp_node* seven = B('+', I(1), B('*', I(2), I(3)));
  ASSERT_EQ(seven->type.node_class, exp_value);
  EXPECT_EQ(seven->type.op, INT);
  EXPECT_EQ(seven->value.value, 7u);
  EXPECT_EQ(seven->value.str, nullptr);
  EXPECT_EQ(U('-', I(5))->value.value, uint64_t(-5));
  EXPECT_EQ(exp_make_conditional('?', I(0), I(4), I(9))->value.value, 9u);
  // These stay trees: they need dot or the layout.
  EXPECT_EQ(U(ALIGN_K, I(8))->type.node_class, exp_unary);
  EXPECT_EQ(U(NEXT, I(8))->type.node_class, exp_unary);
  EXPECT_EQ(U(ABSOLUTE, I(8))->type.node_class, exp_unary);
  EXPECT_EQ(U(DATA_SEGMENT_END, I(8))->type.node_class, exp_unary);
  EXPECT_EQ(B(ALIGN_K, I(8), I(4))->type.node_class, exp_binary);
  EXPECT_EQ(B(DATA_SEGMENT_ALIGN, I(8), I(4))->type.node_class, exp_binary);
  EXPECT_EQ(B(DATA_SEGMENT_RELRO_END, I(8), I(4))->type.node_class, exp_binary);
  EXPECT_EQ(B('+', N("x"), I(1))->type.node_class, exp_binary);
  // Leaves carry the scanner's position, inner nodes their first operand's.
  lex_push_string("", "pos.ld", 12);
  exp_node* leaf = N("y");
  EXPECT_EQ(leaf->type.line, 12u);
  EXPECT_STREQ(leaf->type.file, "pos.ld");
  lex_reset();
  EXPECT_EQ(B('+', leaf, N("z"))->type.line, 12u);
}

TEST_F(Exp, DivisionByZeroBetweenLiteralsIsCaughtWhenTheTreeIsBuilt) {
  // Both operands are literals, so folding reaches the division during B() and stops with exit
  // code 1.
  EXPECT_EXIT(ektest::link_step([&] { B('/', I(1), I(0)); }), ::testing::ExitedWithCode(1), "ek-test:.*/ by zero");
  EXPECT_EXIT(ektest::link_step([&] { B('%', I(1), I(0)); }), ::testing::ExitedWithCode(1), "ek-test:.*% by zero");
  // Only the mark phase lets it through, giving the right side.
  exp_node* d = B('/', N("absobj"), I(0));
  EXPECT_EQ(outside(d, phase_mark).value, 0u);
  EXPECT_EXIT(ektest::link_step([&] { outside(d, phase_allocating); }), ::testing::ExitedWithCode(1), "/ by zero");
}

// One operator case: the token, the left and right operands, and the expected 64-bit result.
struct op_row {
  int32_t op;
  uint64_t a, b, want;
};

TEST_F(Exp, OperatorTableOnNumbers) {
  // Shifts are unsigned 64-bit. 1 << 65 gives 2, as if the count were taken modulo 64, and
  // all-ones >> 60 leaves 15. The logical operators and comparisons yield only 0 or 1.
  const op_row rows[] = {
      {'+', 5, 3, 8},
      {'-', 3, 5, uint64_t(-2)},
      {'*', 6, 7, 42},
      {'/', 7, 2, 3},
      {'%', 7, 4, 3},
      {'&', 12, 10, 8},
      {'|', 12, 10, 14},
      {'^', 12, 10, 6},
      {LSHIFT, 1, 65, 2},
      {RSHIFT, uint64_t(-1), 60, 15},
      {'<', 1, 2, 1},
      {'>', 1, 2, 0},
      {LE, 2, 2, 1},
      {GE, 1, 2, 0},
      {EQ, 3, 3, 1},
      {NE, 3, 3, 0},
      {ANDAND, 2, 0, 0},
      {OROR, 0, 7, 1},
      {MAX_K, 4, 9, 9},
      {MIN_K, 4, 9, 4},
      {'<', uint64_t(-1), 1, 0},  // unsigned
  };
  for (const op_row& r : rows) {
    // Through a symbol so nothing folds at construction.
    define("a_sym", quib_abs_section, r.a);
    exp_node* tree = B(r.op, N("a_sym"), I(r.b));
    exp_result res = outside(tree, phase_allocating);
    EXPECT_TRUE(res.valid) << r.op;
    EXPECT_EQ(res.value, r.want) << "operator " << r.op << " on " << r.a << ", " << r.b;
    // The same operator on two literals folds while the node is built, and must agree with the
    // evaluated tree.
    EXPECT_EQ(B(r.op, I(r.a), I(r.b))->value.value, r.want) << "folded " << r.op;
    sym("a_sym")->state = QUIB_LINK_NEW;
  }
  // ALIGN with a symbol operand stays a tree. Evaluated, 0x77 rounds up to 0x80, and an alignment
  // of 1 leaves it at 0x77.
  EXPECT_EQ(B(ALIGN_K, N("absobj"), I(0x10))->type.node_class, exp_binary);
  EXPECT_EQ(outside(B(ALIGN_K, N("absobj"), I(0x10)), phase_allocating).value, 0x80u);
  EXPECT_EQ(outside(B(ALIGN_K, N("absobj"), I(1)), phase_allocating).value, 0x77u);
  EXPECT_EQ(U('!', I(0))->value.value, 1u);
  EXPECT_EQ(U('~', I(0))->value.value, UINT64_MAX);
  EXPECT_EQ(exp_make_conditional('?', I(1), I(4), I(9))->value.value, 4u);
}

TEST_F(Exp, SectionsOfResults) {
  // A symbol in an output section is relative to it; adding a number keeps that.
  exp_result r = in_text_at(B('+', N("obj"), I(8)), phase_allocating);
  EXPECT_EQ(r.section, text);
  EXPECT_EQ(r.value, 0x1cu);  // 4 + 0x10 + 8
  // Outside sections a literal is absolute, so the sum is made absolute.
  r = outside(B('+', N("obj"), I(8)), phase_allocating);
  // Outside, obj counts as absolute 0x1014, so adding 8 gives 0x101c.
  EXPECT_EQ(r.section, quib_abs_section);
  EXPECT_EQ(r.value, 0x101cu);
  // Two symbols of one section subtract to an absolute number.
  define("obj2", in_text, 0x24);
  r = outside(B('-', N("obj2"), N("obj")), phase_allocating);
  EXPECT_EQ(r.section, quib_abs_section);
  // 0x24 - 4 = 0x20. The two section parts cancel, leaving a plain number.
  EXPECT_EQ(r.value, 0x20u);
  // Symbols in different sections are made absolute first.
  quib_section* in_data = quib_section_create_with_flags(in, ".data", QUIB_SEC_DATA | QUIB_SEC_ALLOC);
  in_data->output_section = data;
  define("d", in_data, 0);
  r = outside(B('-', N("d"), N("obj")), phase_allocating);
  // d is .data at 0x2000, and obj is 0x1014 once made absolute, so the difference is 0xfec.
  EXPECT_EQ(r.value, 0x2000u - 0x1014u);
  // ABSOLUTE adds the section's address; dot inside a section is relative to it.
  EXPECT_EQ(outside(U(ABSOLUTE, N("obj")), phase_allocating).value, 0x1014u);
  // Dot 0x1040 inside .text at 0x1000 comes back as 0x40 relative to .text, and the state records
  // rel_from_abs.
  r = in_text_at(N("."), phase_allocating);
  EXPECT_EQ(r.section, text);
  EXPECT_EQ(r.value, 0x40u);
  EXPECT_TRUE(exp_state().rel_from_abs);
  // Under sane expressions plain numbers stay numbers.
  ek_config().sane_expressions = true;
  // With sane_expressions a literal carries no section. Without it, a literal outside sections is
  // absolute, but inside a section it still carries none.
  EXPECT_EQ(outside(I(5), phase_allocating).section, nullptr);
  ek_config().sane_expressions = false;
  EXPECT_EQ(outside(I(5), phase_allocating).section, quib_abs_section);
  EXPECT_EQ(in_text_at(I(5), phase_allocating).section, nullptr);
}

// One builtin case. value is compared after the result section's vma is added, and is ignored when
// valid is false.
struct builtin_row {
  const char* what;
  std::function<exp_node*()> tree;
  int32_t phase;
  bool inside;  // evaluate inside .text at dot 0x1040, else outside at 0x3000
  bool valid;
  uint64_t value;  // absolute: section address added
};

TEST_F(Exp, BuiltinsByPhase) {
  // The region is created on lookup, and its origin and length are what ORIGIN(ram) and
  // LENGTH(ram) return.
  lang_memory_region* ram = lang_region_lookup("ram", true);
  ram->origin = 0x40000000;
  ram->length = 0x8000;
  // A -T-style segment start for text-segment at 0x20000 with used false. SEGMENT_START must flip
  // used when it reads the entry.
  ek_segment_start seg{nullptr, "text-segment", 0x20000, false};
  ek_driver().segment_start_list = &seg;
  // Traces: ALIGN(0x100) at dot 0x1040 gives 0x1100, and NEXT(0x800) gives 0x1800. LOG2CEIL(9) is
  // 4 because 8 < 9 <= 16, and 0xffffffff needs 32 bits. SEGMENT_START falls back to its default
  // for a name not in the list. Reading "later" in the mark phase is invalid.
  const builtin_row rows[] = {
      {"ALIGN(0x100) inside", [] { return U(ALIGN_K, I(0x100)); }, phase_allocating, true, true, 0x1100},
      {"ALIGN(0x100) first phase", [] { return U(ALIGN_K, I(0x100)); }, phase_first, true, false, 0},
      {"ALIGN(1) leaves dot", [] { return U(ALIGN_K, I(1)); }, phase_allocating, true, true, 0x1040},
      {"NEXT(0x1000)", [] { return U(NEXT, I(0x1000)); }, phase_allocating, false, true, 0x3000},
      {"NEXT(0x800) rounds", [] { return U(NEXT, I(0x800)); }, phase_allocating, true, true, 0x1800},
      {"ADDR(.text)", [] { return K(ADDR, ".text"); }, phase_allocating, false, true, 0x1000},
      {"ADDR first phase", [] { return K(ADDR, ".text"); }, phase_first, false, false, 0},
      {"ADDR not processed", [] { return K(ADDR, ".data"); }, phase_allocating, false, false, 0},
      {"ADDR unknown before final", [] { return K(ADDR, ".none"); }, phase_allocating, false, false, 0},
      {"LOADADDR(.text)", [] { return K(LOADADDR, ".text"); }, phase_allocating, false, true, 0x8000},
      {"SIZEOF(.text)", [] { return K(SIZEOF, ".text"); }, phase_allocating, false, true, 0x200},
      {"SIZEOF before address", [] { return K(SIZEOF, ".data"); }, phase_allocating, false, true, 0},
      {"SIZEOF unknown", [] { return K(SIZEOF, ".none"); }, phase_allocating, false, true, 0},
      {"ALIGNOF(.text)", [] { return K(ALIGNOF, ".text"); }, phase_allocating, false, true, 8},
      {"SIZEOF first phase", [] { return K(SIZEOF, ".text"); }, phase_first, false, false, 0},
      {"SIZEOF_HEADERS mark", [] { return K(SIZEOF_HEADERS, nullptr); }, phase_mark, false, true, 0},
      {"SIZEOF_HEADERS first", [] { return K(SIZEOF_HEADERS, nullptr); }, phase_first, false, false, 0},
      {"DEFINED(obj)", [] { return K(DEFINED, "obj"); }, phase_first, false, true, 1},
      {"DEFINED(nothing)", [] { return K(DEFINED, "nothing"); }, phase_allocating, false, true, 0},
      {"ORIGIN(ram)", [] { return K(ORIGIN, "ram"); }, phase_allocating, false, true, 0x40000000},
      {"LENGTH(ram)", [] { return K(LENGTH, "ram"); }, phase_allocating, false, true, 0x8000},
      {"CONSTANT(MAXPAGESIZE)", [] { return K(CONSTANT, "MAXPAGESIZE"); }, phase_first, false, true, 0x10000},
      {"CONSTANT(COMMONPAGESIZE)", [] { return K(CONSTANT, "COMMONPAGESIZE"); }, phase_first, false, true, 0x1000},
      {"LOG2CEIL(0)", [] { return U(LOG2CEIL, N("zero")); }, phase_allocating, false, true, 0},
      {"LOG2CEIL(9)", [] { return U(LOG2CEIL, N("nine")); }, phase_allocating, false, true, 4},
      // Powers of two are their own ceiling, at every width of the 64-bit value.
      {"LOG2CEIL(1)", [] { return U(LOG2CEIL, I(1)); }, phase_allocating, false, true, 0},
      {"LOG2CEIL(2)", [] { return U(LOG2CEIL, I(2)); }, phase_allocating, false, true, 1},
      {"LOG2CEIL(8)", [] { return U(LOG2CEIL, I(8)); }, phase_allocating, false, true, 3},
      {"LOG2CEIL(0x80000000)", [] { return U(LOG2CEIL, I(0x80000000)); }, phase_allocating, false, true, 31},
      {"LOG2CEIL(0xffffffff)", [] { return U(LOG2CEIL, I(0xffffffff)); }, phase_allocating, false, true, 32},
      {"LOG2CEIL(0x100000000)", [] { return U(LOG2CEIL, I(0x100000000)); }, phase_allocating, false, true, 32},
      {"LOG2CEIL(2^63)", [] { return U(LOG2CEIL, I(0x8000000000000000)); }, phase_allocating, false, true, 63},
      {"LOG2CEIL(2^64-1)", [] { return U(LOG2CEIL, I(0xffffffffffffffff)); }, phase_allocating, false, true, 64},
      {"MAX", [] { return B(MAX_K, N("nine"), I(3)); }, phase_allocating, false, true, 9},
      {"MIN", [] { return B(MIN_K, N("nine"), I(3)); }, phase_allocating, false, true, 3},
      {"SEGMENT_START given", [] { return B(SEGMENT_START, I(0x10000), N("text-segment")); }, phase_allocating, false,
       true, 0x20000},
      {"SEGMENT_START default", [] { return B(SEGMENT_START, I(0x10000), N("data-segment")); }, phase_first, false,
       true, 0x10000},
      {"symbol in first phase", [] { return N("obj"); }, phase_first, false, true, 0x1014},
      {"dot outside", [] { return N("."); }, phase_allocating, false, true, 0x3000},
      {"undefined symbol mark", [] { return N("later"); }, phase_mark, false, false, 0},
  };
  define("zero", quib_abs_section, 0);
  define("nine", quib_abs_section, 9);
  for (const builtin_row& r : rows) {
    exp_node* t = r.tree();
    exp_result res = r.inside ? in_text_at(t, r.phase) : outside(t, r.phase);
    EXPECT_EQ(res.valid, r.valid) << r.what;
    // A validity mismatch is already reported above. Comparing values is only meaningful when both
    // sides say valid.
    if (!r.valid || !res.valid) continue;
    // A result with no section counts as absolute, so nothing is added.
    uint64_t absolute = res.value + (res.section ? res.section->vma : 0);
    EXPECT_EQ(absolute, r.value) << r.what;
  }
  // Evaluating SIZEOF_HEADERS sets load_headers, and the given SEGMENT_START row marks the list
  // entry used.
  EXPECT_TRUE(seg.used);
  EXPECT_EQ(ek_link_context().load_headers, 1);
  // A name the script reads becomes an undefined reference.
  ASSERT_NE(sym("later"), nullptr);
  EXPECT_EQ(sym("later")->state, QUIB_LINK_UNDEFINED);
  // The reference to "later" is appended as the newest undefined entry, so it sits at the list's
  // tail.
  EXPECT_EQ(ek_link_context().link_table->undefined_tail, sym("later"));
}

TEST_F(Exp, NextSectionAfterTheLastIsTheAbsoluteSection) {
  exp_state().phase = phase_allocating;
  // .data is the last output section, so NEXT_SECTION resolves to the absolute section: size 0,
  // alignment 1. From the absolute output section, the next one is .text, whose alignment power 3
  // gives 8.
  exp_eval_without_dot(K(SIZEOF, "NEXT_SECTION"), data_os);
  EXPECT_EQ(exp_state().result.value, 0u);
  exp_eval_without_dot(K(ALIGNOF, "NEXT_SECTION"), data_os);
  EXPECT_EQ(exp_state().result.value, 1u);
  exp_eval_without_dot(K(ALIGNOF, "NEXT_SECTION"), lang_layout().abs_output_section);
  EXPECT_EQ(exp_state().result.value, 8u);  // .text follows *ABS*
}

TEST_F(Exp, FatalReferences) {
  // In the final phase an undefined name, an unknown section or an unknown CONSTANT name stops the
  // link with exit code 1 and a message naming it.
  EXPECT_EXIT(ektest::link_step([&] { outside(N("missing"), phase_final); }), ::testing::ExitedWithCode(1),
              "undefined symbol `missing' referenced in expression");
  EXPECT_EXIT(ektest::link_step([&] { outside(exp_make_assignment(".", N("missing"), false), phase_allocating); }),
              ::testing::ExitedWithCode(1), "undefined symbol `missing'");
  EXPECT_EXIT(ektest::link_step([&] { outside(K(SIZEOF, ".none"), phase_final); }), ::testing::ExitedWithCode(1),
              "undefined section `.none' referenced in expression");
  EXPECT_EXIT(ektest::link_step([&] { outside(K(CONSTANT, "PAGES"), phase_first); }), ::testing::ExitedWithCode(1),
              "unknown constant `PAGES' referenced in expression");
  EXPECT_EXIT(ektest::link_step([&] { outside(exp_make_provide(".", I(1), false), phase_allocating); }),
              ::testing::ExitedWithCode(1), "can not PROVIDE assignment to location counter");
  EXPECT_EXIT(ektest::link_step([&] {
                exp_state().phase = phase_allocating;
                exp_eval_without_dot(exp_make_assignment(".", I(0x10), false), nullptr);
              }),
              ::testing::ExitedWithCode(1), "assignment to location counter invalid outside of SECTIONS");
  // Inside a section a number is an offset from its start.
  EXPECT_EXIT(ektest::link_step([&] { in_text_at(exp_make_assignment(".", I(0x10), false), phase_allocating); }),
              ::testing::ExitedWithCode(1), "cannot move location counter backwards \\(from 0*1040 to 0*1010\\)");
  EXPECT_EXIT(ektest::link_step([&] { in_text_at(exp_make_assignment(".", N("later"), false), phase_final); }),
              ::testing::ExitedWithCode(1), "undefined symbol");
}

TEST_F(Exp, AssignmentsToDot) {
  uint64_t dot = 0x1040;
  exp_state().phase = phase_allocating;
  // 0x1040 + 0x20 gives 0x1060, written back through the dot pointer.
  exp_eval_with_dot(exp_make_assignment(".", B('+', N("."), I(0x20)), false), text_os, text, &dot);
  EXPECT_EQ(dot, 0x1060u);
  // Outside sections dot may move back; after allocation only outside sections count.
  dot = 0x5000;
  exp_eval_with_dot(exp_make_assignment(".", I(0x100), false), nullptr, quib_abs_section, &dot);
  EXPECT_EQ(dot, 0x100u);
  dot = 0x1040;
  exp_state().phase = phase_final;
  // In the final phase an assignment to dot inside a section leaves dot at 0x1040, while outside
  // sections it would still move.
  exp_eval_with_dot(exp_make_assignment(".", I(0x80), false), text_os, text, &dot);
  EXPECT_EQ(dot, 0x1040u);
  // The first phase does nothing.
  exp_state().phase = phase_first;
  exp_eval_with_dot(exp_make_assignment(".", I(0x8000), false), nullptr, quib_abs_section, &dot);
  EXPECT_EQ(dot, 0x1040u);
}

// In the mark phase, an assignment to dot sets KEEP on the section only when its value can move
// dot. Literal zero, dot plus zero, a script-defined zero and an alignment already met leave it
// clear. An object symbol, even one worth zero, sets it.
TEST_F(Exp, MarkPhaseKeepsSectionsThatMoveDot) {
  struct row {
    const char* what;
    std::function<exp_node*()> value;
    bool keeps;
  };
  define("zero", quib_abs_section, 0);
  exp_state().phase = phase_first;  // the script defines zero2 in this pass
  uint64_t dot0 = 0;
  // Assigning zero2 in the first phase makes it script-defined before the mark rows read it.
  exp_eval_with_dot(exp_make_assignment("zero2", I(0), false), nullptr, quib_abs_section, &dot0);
  const row rows[] = {
      {". = 0", [] { return I(0); }, false},
      {". = . + 0", [] { return B('+', N("."), I(0)); }, false},
      {". = script zero", [] { return N("zero2"); }, false},
      {". = . + script zero", [] { return B('+', N("."), N("zero2")); }, false},
      {". = ALIGN(. != 0 ? 8 : 1)",
       [] { return U(ALIGN_K, exp_make_conditional('?', B(NE, N("."), I(0)), I(8), I(1))); }, false},
      {". = object zero", [] { return N("zero"); }, true},
      {". = . + 4", [] { return B('+', N("."), I(4)); }, true},
  };
  for (const row& r : rows) {
    // Each row starts with KEEP cleared, so one row's result cannot leak into the next.
    text->flags &= ~QUIB_SEC_KEEP;
    uint64_t dot = 0x1000;
    exp_state().phase = phase_mark;
    exp_eval_with_dot(exp_make_assignment(".", r.value(), false), text_os, text, &dot);
    EXPECT_EQ((text->flags & QUIB_SEC_KEEP) != 0, r.keeps) << r.what;
  }
}

TEST_F(Exp, AssignmentsToSymbols) {
  in_text_at(exp_make_assignment("s1", B('+', N("obj"), I(4)), false), phase_allocating);
  quib_link_sym* s1 = sym("s1");
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s1->section, text);
  // obj is 0x14 within .text, and adding 4 gives 0x18, still relative to .text.
  EXPECT_EQ(s1->value, 0x18u);
  EXPECT_TRUE(s1->script_defined);
  EXPECT_TRUE(s1->linker_defined);          // a node made outside a script has line 0
  EXPECT_TRUE(sym("obj")->ref_by_regular);  // the single source
  // A number takes the current section; outside sections that is the absolute one.
  outside(exp_make_assignment("s2", N("absobj"), false), phase_allocating);
  EXPECT_EQ(sym("s2")->section, quib_abs_section);
  // Inside .text the absolute 0x77 is re-based to .text and stores 0x77 there.
  in_text_at(exp_make_assignment("s2b", N("absobj"), false), phase_allocating);
  EXPECT_EQ(sym("s2b")->section, text);
  EXPECT_EQ(sym("s2b")->value, 0x77u);
  in_text_at(exp_make_assignment("s3", B('-', N("obj"), N("obj")), false), phase_allocating);
  EXPECT_EQ(sym("s3")->section, text);
  EXPECT_EQ(sym("s3")->value, 0u);
  // An invalid value defines a new symbol as 0 in the current section.
  in_text_at(exp_make_assignment("s4", K(ADDR, ".data"), false), phase_allocating);
  EXPECT_EQ(sym("s4")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(sym("s4")->section, text);
  // The phase_fixed evaluation reads the symbol back instead of changing it.
  sym("s1")->value = 0x99;
  outside(exp_make_assignment("s1", I(1), false), phase_fixed);
  EXPECT_EQ(sym("s1")->value, 0x99u);
  EXPECT_EQ(exp_state().result.value, 0x99u);
  EXPECT_TRUE(exp_symbol_defined_by_script(sym("s2")));
  EXPECT_FALSE(exp_symbol_defined_by_script(sym("s1")));
}

TEST_F(Exp, SelfReferenceToAnObjectSymbolTakesEffectOnlyInTheFinalPhase) {
  // obj = obj + 1 reads the symbol it writes. Before the final phase it stays at input .text + 4.
  exp_node* inc = exp_make_assignment("obj", B('+', N("obj"), I(1)), false);
  for (int32_t phase : {phase_mark, phase_allocating, phase_assigning}) {
    in_text_at(inc, phase);
    EXPECT_EQ(sym("obj")->section, in_text) << phase;
    EXPECT_EQ(sym("obj")->value, 4u) << phase;
  }
  // In the final phase obj moves to the output .text as 0x14 + 1 = 0x15.
  in_text_at(inc, phase_final);
  EXPECT_EQ(sym("obj")->section, text);
  EXPECT_EQ(sym("obj")->value, 0x15u);
  EXPECT_TRUE(multiple_definitions.empty());  // a self-reference is no clash
  // A plain assignment over an object's symbol reports it, as a warning.
  define("objdef", in_text, 8);
  outside(exp_make_assignment("objdef", I(1), false), phase_allocating);
  ASSERT_EQ(multiple_definitions.size(), 1u);
  EXPECT_EQ(multiple_definitions[0], "objdef=1 warn");
  EXPECT_EQ(ek_link_context().warn_multiple_definition, 0);
}

TEST_F(Exp, ProvideDefinesOnlyReferencedSymbols) {
  // Unreferenced, foo is never entered in the table, and the node keeps class exp_provide.
  exp_node* p = exp_make_provide("foo", I(1), false);
  outside(p, phase_allocating);
  EXPECT_EQ(sym("foo"), nullptr);
  EXPECT_EQ(p->type.node_class, exp_provide);
  exp_node* q = exp_make_provide("obj", I(1), false);
  outside(q, phase_allocating);
  EXPECT_EQ(sym("obj")->value, 4u);  // defined by the object: untouched
  // A reference makes it wanted; afterwards the node is PROVIDEd and keeps assigning.
  outside(N("foo"), phase_mark);
  outside(p, phase_allocating);
  ASSERT_NE(sym("foo"), nullptr);
  EXPECT_EQ(sym("foo")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(sym("foo")->value, 1u);
  EXPECT_EQ(p->type.node_class, exp_provided);
  outside(p, phase_final);
  EXPECT_EQ(sym("foo")->value, 1u);
  // DEFINED of a script symbol counts in the pass that assigned it.
  EXPECT_EQ(outside(K(DEFINED, "foo"), phase_final).value, 1u);
  lang_layout().statement_iteration += 1;
  EXPECT_EQ(outside(K(DEFINED, "foo"), phase_final).value, 0u);
}

TEST_F(Exp, FixScriptSymbolsMovesRelativeFromAbsoluteSymbols) {
  // A dot-relative value assigned outside sections in the final phase lands in
  // the section that dot belongs to: with no section walked yet, the output's
  // last allocated one.  Its address stays.
  uint64_t dot = 0x1040;
  exp_state().phase = phase_final;
  exp_eval_with_dot(exp_make_assignment("here", N("."), false), nullptr, quib_abs_section, &dot);
  EXPECT_TRUE(sym("here")->rel_from_abs);
  exp_fix_script_symbols();
  EXPECT_EQ(sym("here")->section, data);
  // The value is 0x1040 - 0x2000, wrapped modulo 2^64, so adding .data's vma restores 0x1040.
  EXPECT_EQ(sym("here")->value + data->vma, 0x1040u);
}

TEST_F(Exp, DataSegmentStateMachine) {
  // A reference into the shared expression state. The test steps its phase by hand, as the layout
  // engine would.
  exp_dataseg_state& d = exp_state().dataseg;
  exp_node* align = B(DATA_SEGMENT_ALIGN, K(CONSTANT, "MAXPAGESIZE"), K(CONSTANT, "COMMONPAGESIZE"));
  // Inside an output section or in the first phase: invalid.
  EXPECT_FALSE(in_text_at(align, phase_allocating).valid);
  EXPECT_FALSE(outside(align, phase_first).valid);
  EXPECT_EQ(d.relro, 1);
  exp_result r = outside(align, phase_allocating, 0x12345);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(d.phase, dataseg_align_seen);
  // 0x12345 rounded up to the maximum page size is 0x20000. Adding dot's offset within a page,
  // 0x2345, gives 0x22345, which becomes the base.
  EXPECT_EQ(r.value, 0x20000u + (0x12345u & 0xffff));
  EXPECT_EQ(d.base, r.value);
  EXPECT_EQ(d.maxpagesize, 0x10000u);
  EXPECT_EQ(d.commonpagesize, 0x1000u);
  EXPECT_EQ(d.relropagesize, 0x10000u);
  // RELRO_END(offset, value): the node holds value left, offset right.
  exp_node* relro = B(DATA_SEGMENT_RELRO_END, N("."), I(0x18));
  r = outside(relro, phase_allocating, 0x22000);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(d.phase, dataseg_relro_seen);
  // The relro end is dot 0x22000 plus the offset 0x18.
  EXPECT_EQ(d.relro_end, 0x22018u);
  EXPECT_EQ(d.relro, 2);
  exp_node* end = U(DATA_SEGMENT_END, N("."));
  r = outside(end, phase_allocating, 0x23000);
  EXPECT_EQ(d.phase, dataseg_end_seen);
  EXPECT_EQ(d.end, 0x23000u);
  // The layout engine moves on to the relro adjustment: the end rounds to the
  // maximum page size given to DATA_SEGMENT_ALIGN, not the common one.
  d.phase = dataseg_relro_adjust;
  r = outside(align, phase_assigning, 0x12345);
  EXPECT_EQ(r.value + r.section->vma, d.base);
  r = outside(relro, phase_assigning, 0x22000);
  // 0x22018 rounded up to the maximum page size is 0x30000. The expression returns that end minus
  // the offset, 0x2ffe8.
  EXPECT_EQ(d.relro_end, 0x30000u);
  EXPECT_EQ(r.value, 0x30000u - 0x18);
  d.phase = dataseg_adjust;
  r = outside(align, phase_assigning, 0x12345);
  // 0x12345 + 0xfff = 0x13344, and masking with 0xf000 gives 0x3000, so the result is 0x23000.
  EXPECT_EQ(r.value + r.section->vma, 0x20000u + ((0x12345u + 0xfff) & 0xf000));
  d.phase = dataseg_end_seen;
  // Back in end_seen, an assigning-phase DATA_SEGMENT_ALIGN is invalid.
  EXPECT_FALSE(outside(align, phase_assigning).valid);
  // With -z relro the plain form does not add dot's page offset.
  d = {};
  ek_link_context().relro = 1;
  r = outside(align, phase_allocating, 0x12345);
  EXPECT_EQ(r.value + r.section->vma, 0x20000u);
}

TEST_F(Exp, ValueExtractors) {
  // A null tree yields the default. An invalid value yields it in the mark phase, or later when no
  // description is given. With a description, a later invalid value is fatal and names it in the
  // message.
  EXPECT_EQ(exp_value_or_default(nullptr, nullptr, 7, "x"), 7u);
  EXPECT_EQ(exp_value_or_default(I(9), nullptr, 7, "x"), 9u);
  exp_state().phase = phase_mark;
  EXPECT_EQ(exp_value_or_default(K(ADDR, ".data"), nullptr, 7, "x"), 7u);
  exp_state().phase = phase_allocating;
  EXPECT_EXIT(ektest::link_step([&] { exp_value_or_default(K(ADDR, ".data"), nullptr, 7, "program header type"); }),
              ::testing::ExitedWithCode(1), "nonconstant expression for program header type");
  EXPECT_EQ(exp_value_or_default(K(ADDR, ".data"), nullptr, 7, nullptr), 7u);

  struct align_row {
    uint64_t value;
    int32_t power;
  };
  // Each value maps to the smallest power of two not below it: 3 gives 2 and 9 gives 4. UINT64_MAX
  // gives -1, and so does a null tree.
  for (align_row r : {align_row{0, 0},
                      {1, 0},
                      {2, 1},
                      {3, 2},
                      {8, 3},
                      {9, 4},
                      {UINT64_MAX, -1},
                      {uint64_t{1} << 63, 63},
                      {(uint64_t{1} << 63) + 1, 64}})
    EXPECT_EQ(exp_alignment_power(exp_make_int(r.value), nullptr, "section alignment"), r.power) << r.value;
  EXPECT_EQ(exp_alignment_power(nullptr, nullptr, "x"), -1);

  struct fill_row {
    exp_node* tree;
    std::vector<uint8_t> bytes;
  };
  // A big literal keeps its digit text: "123" pads on the left to 01 23 and "90" is one byte. A
  // plain int fills four big-endian bytes, so 258 = 0x102 gives 0,0,1,2.
  const fill_row fills[] = {
      {exp_make_big_int(0x123, "123"), {0x01, 0x23}},
      {exp_make_big_int(0x90, "90"), {0x90}},
      {exp_make_int(144), {0, 0, 0, 0x90}},
      {exp_make_int(258), {0, 0, 1, 2}},
      {exp_make_big_int(0xdeadbeef01, "deadbeef01"), {0xde, 0xad, 0xbe, 0xef, 0x01}},
      // The literal text of the operand evaluated last travels with the value.
      {B('+', N("absobj"), exp_make_big_int(0x12, "12")), {0x12}},
      {B('+', exp_make_big_int(0x12, "12"), N("absobj")), {0, 0, 0, 0x89}},
  };
  for (const fill_row& f : fills) {
    std::optional<lang_fill_pattern*> filled = exp_fill_pattern(f.tree, nullptr, "fill value");
    ASSERT_TRUE(filled.has_value());
    lang_fill_pattern* p = *filled;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->size), f.bytes);
  }
  // obj as an absolute value is .text 0x1000 + 0x10 + 4.
  EXPECT_EQ(exp_absolute_value(N("obj"), 0, "x"), 0x1014u);
}

// Points map_file at a memory stream for the single exp_print call and unhooks it before fclose.
// The buffer open_memstream allocated is then freed.
std::string printed(exp_node* tree) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  ek_config().map_file = f;
  exp_print(tree);
  ek_config().map_file = nullptr;
  fclose(f);
  std::string s(buffer, size);
  free(buffer);
  return s;
}

TEST_F(Exp, Printer) {
  // Only the null tree ends with a newline. SEGMENT_START prints its name before the default, the
  // reverse of the node's operand order.
  EXPECT_EQ(printed(nullptr), "NULL TREE\n");
  EXPECT_EQ(printed(I(0x10)), "0x10");
  EXPECT_EQ(printed(B('+', N("a"), I(4))), "(a + 0x4)");
  EXPECT_EQ(printed(B(LSHIFT, N("a"), I(4))), "(a << 0x4)");
  EXPECT_EQ(printed(B(MAX_K, N("a"), N("b"))), "MAX (a, b)");
  EXPECT_EQ(printed(B(SEGMENT_START, I(0x400000), N("text-segment"))), "SEGMENT_START (\"text-segment\", 0x400000)");
  EXPECT_EQ(printed(U(ALIGN_K, I(8))), "ALIGN (0x8)");
  EXPECT_EQ(printed(U('-', N("a"))), "- (a)");
  EXPECT_EQ(printed(K(SIZEOF_HEADERS, nullptr)), "SIZEOF_HEADERS");
  EXPECT_EQ(printed(K(SIZEOF, ".text")), "SIZEOF (.text)");
  EXPECT_EQ(printed(exp_make_conditional('?', N("c"), N("a"), N("b"))), "c?a:b");
  EXPECT_EQ(printed(exp_make_assignment("x", N("y"), false)), "x = y");
  EXPECT_EQ(printed(exp_make_provide("x", N("y"), true)), "PROVIDE (x = y)");
  EXPECT_EQ(printed(exp_make_assert(N("y"), "bad")), "ASSERT (y, bad)");
  EXPECT_EQ(printed(exp_make_section_value(in_text, 4)), "in.o:.text+0x4");
  ek_config().map_file = nullptr;
  // Value-class tokens have printable names, while BIND has none and yields nullptr.
  EXPECT_STREQ(exp_operator_text(REL), "relocatable");
  EXPECT_STREQ(exp_operator_text(INT), "int");
  EXPECT_EQ(exp_operator_text(BIND), nullptr);
}

}  // namespace
