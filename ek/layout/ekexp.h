// Script expressions: the node records the grammar builds (constant subtrees
// folded as they are made), the evaluator the layout engine runs in each
// assignment phase, the value extractors, the table of symbols the script
// defined, and the printer the map file uses.
#pragma once
#include <cstdint>
#include <optional>
#include "ek/base/ek.h"

#include "ek/base/ekmisc.h"
#include "ek/layout/ekgram-tokens.h"

struct quib_section;
struct quib_link_sym;
struct lang_output_section_statement;

enum exp_node_class : int32_t {
  exp_binary = 0,
  exp_conditional = 1,
  exp_unary = 2,
  exp_name = 3,
  exp_assignment = 4,
  exp_provide = 5,
  exp_provided = 6,
  exp_value = 7,
  exp_assert = 8,
  exp_section_value = 9,
};

// What every node starts with.
struct exp_node_header {
  int32_t op;        // token code of the grammar
  uint32_t line;     // 0: made by the linker outside a script
  const char* file;  // display name of the script
  int32_t node_class;
};

struct exp_binary_node {
  exp_node_header type;
  union exp_node* lhs;
  union exp_node* rhs;
};
struct exp_conditional_node {
  exp_node_header type;
  union exp_node* cond;
  union exp_node* lhs;  // if true
  union exp_node* rhs;  // if false
};
struct exp_unary_node {
  exp_node_header type;
  union exp_node* child;
};
struct exp_name_node {
  exp_node_header type;
  const char* name;  // none for SIZEOF_HEADERS
};
struct exp_assign_node {
  exp_node_header type;
  const char* dst;
  union exp_node* src;
  uint8_t hidden;
};
struct exp_value_node {
  exp_node_header type;
  uint64_t value;
  const char* str;  // hexadecimal digits of the literal, or none
};
struct exp_assert_node {
  exp_node_header type;
  union exp_node* child;
  const char* message;
};
struct exp_section_value_node {
  exp_node_header type;
  quib_section* section;
  uint64_t value;
};

union exp_node {
  exp_node_header type;
  exp_binary_node binary;
  exp_conditional_node trinary;
  exp_unary_node unary;
  exp_name_node name;
  exp_assign_node assign;
  exp_value_node value;
  exp_assert_node assert_s;
  exp_section_value_node section_value;
};

// The assignment phases, shared with the layout engine.
enum lang_phase : int32_t {
  phase_first = 0,
  phase_mark = 1,
  phase_allocating = 2,
  phase_assigning = 3,
  phase_final = 4,
  phase_fixed = 5,
};

enum exp_dataseg_phase : int32_t {
  dataseg_none = 0,
  dataseg_align_seen = 1,
  dataseg_relro_seen = 2,
  dataseg_end_seen = 3,
  dataseg_relro_adjust = 4,
  dataseg_adjust = 5,
  dataseg_done = 6,
};

struct exp_result {
  uint64_t value;
  const char* str;        // literal text travelling with the value
  quib_section* section;  // none: a plain number
  bool valid;
};

struct exp_dataseg_state {
  int32_t phase;
  uint64_t base;
  uint64_t relro_offset;
  uint64_t relro_end;
  uint64_t end;
  uint64_t maxpagesize;
  uint64_t commonpagesize;
  uint64_t relropagesize;
  int32_t relro;  // 1 after DATA_SEGMENT_ALIGN, 2 after DATA_SEGMENT_RELRO_END
};

struct exp_eval_state {
  int32_t phase;
  bool assigning_to_dot;
  bool rel_from_abs;
  const char* assign_name;
  quib_link_sym* assign_src;  // exp_many_sources when more than one
  exp_result result;
  uint64_t dot;
  uint64_t* dotp;  // none: dot is not available
  quib_section* section;
  lang_output_section_statement* os;
  exp_dataseg_state dataseg;
};
inline exp_eval_state& exp_state() { return *ek_current_run->exp_state; }
// The assignment-source mark for "more than one symbol".
extern quib_link_sym* const exp_many_sources;

// A byte count followed by the bytes.
struct lang_fill_pattern {
  uint32_t size;
  uint8_t data[];
};

// ---- constructors ----
// A node that folds to a constant as it is made comes back as its value; null
// after a fatal message (a constant division by zero).
exp_node* exp_make_int(uint64_t value);
exp_node* exp_make_big_int(uint64_t value, const char* text);
exp_node* exp_make_section_value(quib_section* section, uint64_t offset);
exp_node* exp_make_name(int32_t op, const char* name);
exp_node* exp_make_unary(int32_t op, exp_node* child);
exp_node* exp_make_binary(int32_t op, exp_node* lhs, exp_node* rhs);
exp_node* exp_make_conditional(int32_t op, exp_node* cond, exp_node* lhs, exp_node* rhs);
exp_node* exp_make_assignment(const char* dst, exp_node* src, bool hidden);
exp_node* exp_make_provide(const char* dst, exp_node* src, bool hidden);
exp_node* exp_make_defsym(const char* dst, exp_node* src);
exp_node* exp_make_assert(exp_node* cond, const char* message);

// ---- evaluation ----
// Each leaves the value in exp_state().result; false after a fatal message,
// at which the evaluation stopped.
bool exp_eval_with_dot(exp_node* tree, lang_output_section_statement* os, quib_section* current, uint64_t* dotp);
bool exp_eval_without_dot(exp_node* tree, lang_output_section_statement* os);
bool exp_evaluate(exp_node* tree);
// Zeroes the state and the data-segment record: phase_first, no dot.
void exp_reset_state();

// ---- value extractors ----
// The value, or def for no expression or (with name) one that is not constant;
// empty after a fatal message: a failed evaluation, or a value of a named use
// that is not constant.
std::optional<uint64_t> exp_value_or_default(exp_node* tree, lang_output_section_statement* os, uint64_t def,
                                             const char* name);
// The power of two an alignment rounds up to, -1 for none.
std::optional<int32_t> exp_alignment_power(exp_node* tree, lang_output_section_statement* os, const char* name);
std::optional<lang_fill_pattern*> exp_fill_pattern(exp_node* tree, lang_fill_pattern* def, const char* name);
std::optional<uint64_t> exp_absolute_value(exp_node* tree, uint64_t def, const char* name);

// ---- the definedness table ----
// False after a fatal message.
bool exp_create_definedness_table();
void exp_fix_script_symbols();
void exp_free_definedness_table();
bool exp_symbol_defined_by_script(const quib_link_sym* entry);

// ---- printing ----
void exp_print(exp_node* tree);
void exp_print_operator(int32_t op, bool with_spaces);
// The text of an operator in the printer's table, or null.
const char* exp_operator_text(int32_t op);

// A node's script position for %pS.
inline ek_script_position exp_position(const exp_node* tree) { return {tree->type.file, tree->type.line}; }

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void exp_definedness_run_part(ek_run* run, bool make);
