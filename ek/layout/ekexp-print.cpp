// Printing expression trees for the map file (standard error without one):
// the operator table and the printer of each node class.
#include <cstdio>
#include <cstring>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "quib/core/section.h"

namespace {

// Prints expression trees to the map file, or to standard error when there is none.
// exp_print_operator turns a token code into text: it looks the code up in operator_texts, falls
// back to the character itself for codes up to 126, and otherwise prints "<code N>". print
// dispatches on the node class and recurses into operands. print_binary picks the form for binary
// nodes: function-call form "OP (a, b)" for MAX, MIN, ALIGN and two DATA_SEGMENT operators, a
// quoted-name form for SEGMENT_START, and parenthesised infix for everything else.
struct operator_text {
  int32_t op;
  const char* text;
};

// exp_operator_text scans this table in order and returns the first match. Single-character
// operators such as '+' or '?' are absent on purpose, because the character fallback prints them.
constexpr operator_text operator_texts[] = {
    {INT, "int"},
    {NAME, "NAME"},
    {PLUSEQ, "+="},
    {MINUSEQ, "-="},
    {MULTEQ, "*="},
    {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},
    {RSHIFTEQ, ">>="},
    {ANDEQ, "&="},
    {OREQ, "|="},
    {XOREQ, "^="},
    {OROR, "||"},
    {ANDAND, "&&"},
    {EQ, "=="},
    {NE, "!="},
    {LE, "<="},
    {GE, ">="},
    {LSHIFT, "<<"},
    {RSHIFT, ">>"},
    {LOG2CEIL, "LOG2CEIL"},
    {ALIGN_K, "ALIGN"},
    {BLOCK, "BLOCK"},
    {QUAD, "QUAD"},
    {SQUAD, "SQUAD"},
    {LONG, "LONG"},
    {SHORT, "SHORT"},
    {BYTE, "BYTE"},
    {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"},
    {MEMORY, "MEMORY"},
    {DEFINED, "DEFINED"},
    {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"},
    {MAP, "MAP"},
    {ENTRY, "ENTRY"},
    {NEXT, "NEXT"},
    {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"},
    {ADDR, "ADDR"},
    {LOADADDR, "LOADADDR"},
    {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"},
    {MAX_K, "MAX"},
    {MIN_K, "MIN"},
    {ASSERT_K, "ASSERT"},
    {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"},
    {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"},
    {ORIGIN, "ORIGIN"},
    {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};
// Compilation fails unless the table holds exactly 52 entries, so adding or removing a token means
// changing this count too.
static_assert(std::size(operator_texts) == 52);

// The stream is chosen anew on every call, so a map file opened after a print starts is used from
// then on.
FILE* out() { return ek_config().map_file ? ek_config().map_file : stderr; }

void print(const exp_node* tree);

// Prints, for example, "MAX (a, b)": the operator without spaces, then both operands in
// parentheses.
void print_pair(const exp_node* tree) {
  exp_print_operator(tree->type.op, false);
  ek_msg_file(out(), " (");
  print(tree->binary.lhs);
  ek_msg_file(out(), ", ");
  print(tree->binary.rhs);
  ek_msg_file(out(), ")");
}

// The operators listed first take two arguments in function form. Every other binary operator
// prints infix, with spaces around the operator.
void print_binary(const exp_node* tree) {
  switch (tree->type.op) {
    case ALIGN_K:
    case DATA_SEGMENT_ALIGN:
    case DATA_SEGMENT_RELRO_END:
    case MAX_K:
    case MIN_K:
      print_pair(tree);
      return;
    case SEGMENT_START:
      exp_print_operator(tree->type.op, false);
      // The right operand of SEGMENT_START is a name node holding the segment name, and the left
      // operand is the default address. The output is therefore shaped like SEGMENT_START ("seg",
      // 0x1000).
      ek_msg_file(out(), " (\"%s\", ", tree->binary.rhs->name.name);
      print(tree->binary.lhs);
      ek_msg_file(out(), ")");
      return;
    default:
      ek_msg_file(out(), "(");
      print(tree->binary.lhs);
      // For example "(a + b)". The spaces come from with_spaces being true.
      exp_print_operator(tree->type.op, true);
      print(tree->binary.rhs);
      ek_msg_file(out(), ")");
      return;
  }
}

void print(const exp_node* tree) {
  FILE* f = out();
  if (!tree) {
    // A null operand prints as "NULL TREE" followed by a newline, in the middle of the surrounding
    // expression.
    ek_msg_file(f, "NULL TREE\n");
    return;
  }
  switch (tree->type.node_class) {
    case exp_value:
      ek_msg_file(f, "0x%v", tree->value.value);
      break;
    case exp_section_value: {
      const quib_section* s = tree->section_value.section;
      // When the section has an owning file, it is printed before the section name.
      if (s->owner) ek_msg_file(f, "%pB:", s->owner);
      ek_msg_file(f, "%s+0x%v", s->name, tree->section_value.value);
      break;
    }
    case exp_name:
      // A plain NAME prints bare. Other name operators print as, for example, "SIZEOF (name)", and
      // print only the operator when the name is null.
      if (tree->type.op == NAME) {
        ek_msg_file(f, "%s", tree->name.name);
      } else {
        exp_print_operator(tree->type.op, false);
        if (tree->name.name) ek_msg_file(f, " (%s)", tree->name.name);
      }
      break;
    case exp_unary:
      exp_print_operator(tree->type.op, false);
      // A unary node with no child prints only its operator.
      if (tree->unary.child) {
        ek_msg_file(f, " (");
        print(tree->unary.child);
        ek_msg_file(f, ")");
      }
      break;
    case exp_binary:
      print_binary(tree);
      break;
    case exp_conditional:
      // Printed without spaces or parentheses, as "c?a:b".
      print(tree->trinary.cond);
      ek_msg_file(f, "?");
      print(tree->trinary.lhs);
      ek_msg_file(f, ":");
      print(tree->trinary.rhs);
      break;
    case exp_assignment:
      ek_msg_file(f, "%s = ", tree->assign.dst);
      print(tree->assign.src);
      break;
    case exp_provide:
    // Both provide classes print the same way, so a PROVIDE looks the same before and after it has
    // been applied.
    case exp_provided:
      ek_msg_file(f, "PROVIDE (%s = ", tree->assign.dst);
      print(tree->assign.src);
      ek_msg_file(f, ")");
      break;
    case exp_assert:
      ek_msg_file(f, "ASSERT (");
      print(tree->assert_s.child);
      ek_msg_file(f, ", %s)", tree->assert_s.message);
      break;
    default:
      ek_internal_error("ekexp-print.cpp", __LINE__);
  }
}

}  // namespace

// Returns null for a code not in the table. Callers then fall back to other forms.
const char* exp_operator_text(int32_t op) {
  for (const operator_text& t : operator_texts)
    if (t.op == op) return t.text;
  return nullptr;
}

void exp_print_operator(int32_t op, bool with_spaces) {
  FILE* f = out();
  if (const char* text = exp_operator_text(op)) {
    if (with_spaces)
      ek_msg_file(f, " %s ", text);
    else
      ek_msg_file(f, "%s", text);
  } else if (op <= 126) {
    const char text[2] = {static_cast<char>(op), '\0'};
    if (with_spaces)
      ek_msg_file(f, " %s ", text);
    else
      ek_msg_file(f, "%s", text);
  } else {
    ek_msg_file(f, "<code %d>", op);
  }
}

// The public entry point, taking a non-const tree.
void exp_print(exp_node* tree) { print(tree); }
