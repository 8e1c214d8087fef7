// The Itanium C++ demangler's printer: walks a component tree made by the parser
// (demangle-cxx-parse.cpp) and writes C++ text through a small buffer handed to a
// callback piece by piece, or into a growing output collector.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "support/chars.h"
#include "support/demangle-cxx.h"

namespace {

using comp = itanium_component;

// Work and output bounds: substitutions let a short name stand for a tree whose
// full print is exponentially long, so a print gives up past these.
constexpr uint64_t PRINT_WORK_LIMIT = uint64_t{1} << 21;
// Each call to append_char counts one character toward PRINT_OUTPUT_LIMIT, including characters
// that are later taken back, and the print fails once 2^20 is passed. TEMPLATE_COPY_LIMIT caps the
// size of both arrays that itanium_print_callback allocates for saved scopes.
constexpr uint64_t PRINT_OUTPUT_LIMIT = uint64_t{1} << 20;
constexpr uint64_t TEMPLATE_COPY_LIMIT = uint64_t{1} << 20;

// One entry in a linked stack of templates whose arguments resolve template parameters, innermost
// first. Entries live in the frames of the functions that push them, or in the copy_templates
// array when save_scope keeps them. lookup_template_argument reads only the top entry.
struct print_template {
  print_template* next;
  const comp* tmpl;  // null: an empty entry (a lambda's parameters)
};

// A modifier that is waiting while the type beneath it prints. Whoever writes its text sets
// printed, so the pusher does not write it a second time. templates records the template stack at
// push time, and print_mod_list restores that stack while it prints the modifier out of its own
// place.
struct print_modifier {
  print_modifier* next;
  comp* mod;
  bool printed;
  print_template* templates;
};

// One frame per active print_comp call, linked from the innermost outward, so print_reference can
// tell which components are already being printed.
struct component_stack {
  const component_stack* parent;
  const comp* dc;
};

// A copy of the template stack, taken the first time a reference over a given template-parameter
// component prints. scope_index maps that component to its slot.
struct saved_scope {
  const comp* container;
  print_template* templates;
};

// buf holds at most 255 characters plus the NUL that flush writes. last_char survives a flush and
// drives the spacing choices. failed is sticky: appends and print_comp do nothing once it is set.
// work counts nodes visited across counting, find_pack and printing.
struct print_state {
  char buf[256];
  size_t len;
  char last_char;
  itanium_callback cb;
  void* data;
  print_template* templates;
  print_modifier* modifiers;
  bool failed;
  int32_t recursion;
  int32_t lambda_tpl_parms;
  int32_t pack_index;
  uint64_t flush_count;
  const component_stack* stack;
  saved_scope* saved_scopes;
  int32_t next_saved_scope;
  int32_t num_saved_scopes;
  print_template* copy_templates;
  int32_t next_copy_template;
  int32_t num_copy_templates;
  const comp* current_template;
  const comp* lambda_head;  // template head of the lambda being printed
  uint64_t work;
  uint64_t output;
  std::unordered_map<const comp*, int32_t> scope_index;
};

// Output already handed to the callback is not taken back; only later appends stop.
void fail(print_state* p) { p->failed = true; }

// len never exceeds 255 here, so the terminator always fits. flush_count lets the argument-list
// code tell "nothing printed" apart from "printed and flushed back to the same len".
void flush(print_state* p) {
  p->buf[p->len] = '\0';
  p->cb(p->buf, p->len, p->data);
  p->len = 0;
  ++p->flush_count;
}

// Flushing happens before the write when 255 characters are buffered, which keeps one byte free
// for flush's NUL.
void append_char(print_state* p, char c) {
  if (p->failed) return;
  if (++p->output > PRINT_OUTPUT_LIMIT) {
    fail(p);
    return;
  }
  if (p->len == sizeof p->buf - 1) flush(p);
  p->buf[p->len++] = c;
  p->last_char = c;
}

// Stops partway through when the output limit trips.
void append_buffer(print_state* p, const char* s, size_t n) {
  for (size_t i = 0; i < n && !p->failed; ++i) append_char(p, s[i]);
}

void append_string(print_state* p, const char* s) { append_buffer(p, s, std::strlen(s)); }

// 24 bytes holds any long long in decimal. The longest is -9223372036854775808, which is 20
// characters plus the NUL.
void append_num(print_state* p, int64_t n) {
  char b[24];
  int k = std::snprintf(b, sizeof b, "%lld", static_cast<long long>(n));
  append_buffer(p, b, static_cast<size_t>(k));
}

void print_comp(print_state* p, uint32_t o, comp* dc);
void print_mod_list(print_state* p, uint32_t o, print_modifier* mods, bool suffix);
void print_mod(print_state* p, uint32_t o, comp* mod);
void print_function_type(print_state* p, uint32_t o, comp* dc, print_modifier* mods);
void print_array_type(print_state* p, uint32_t o, comp* dc, print_modifier* mods);

// Matches on the operator row's mangled code. It is false for null and for anything that is not an
// ITC_OPERATOR.
bool is_op(const comp* op, const char* code) {
  return op && op->kind == ITC_OPERATOR && std::strcmp(op->u.oper.op->code, code) == 0;
}

// Returns "" rather than null, so callers can test code[0] directly. Every caller reads code[1]
// only after code[0] has matched.
const char* op_code(const comp* op) { return op && op->kind == ITC_OPERATOR ? op->u.oper.op->code : ""; }

// Walks the chain of ITC_TEMPLATE_ARGLIST nodes to the i-th element. For i=2 over a,b,c the loop
// steps i 2→1→0 and returns c. A shorter list, a non-list node in the chain, or an empty args with
// i=0 gives null.
comp* index_template_argument(comp* args, int32_t i) {
  if (i < 0) return args;  // the whole pack
  comp* a = args;
  for (; a; a = itc_right(a)) {
    if (a->kind != ITC_TEMPLATE_ARGLIST) return nullptr;
    if (i <= 0) break;
    --i;
  }
  if (i != 0 || !a) return nullptr;
  return itc_left(a);
}

// dc->u.number.number is the parameter's index into the innermost template's argument list. report
// only decides whether an empty stack fails the print. A lambda's empty entry, or a non-template
// top entry, quietly gives null.
comp* lookup_template_argument(print_state* p, const comp* dc, bool report) {
  if (!p->templates) {
    if (report) fail(p);
    return nullptr;
  }
  const comp* t = p->templates->tmpl;
  if (!t || t->kind != ITC_TEMPLATE) return nullptr;
  return index_template_argument(itc_right(t), dc->u.number.number);
}

// The first template parameter in a pack expansion's pattern that stands for an
// argument pack.
comp* find_pack(print_state* p, comp* dc, int32_t depth) {
  // Hitting the depth limit gives null without failing; only the work limit fails the print.
  if (!dc || p->failed) return nullptr;
  if (depth > ITANIUM_PRINT_DEPTH_LIMIT) return nullptr;
  if (++p->work > PRINT_WORK_LIMIT) {
    fail(p);
    return nullptr;
  }
  switch (dc->kind) {
    // A parameter counts as a pack only when its argument is itself an argument list, which is how
    // a pack is stored.
    case ITC_TEMPLATE_PARAM: {
      comp* a = lookup_template_argument(p, dc, false);
      return a && a->kind == ITC_TEMPLATE_ARGLIST ? a : nullptr;
    }
    // Leaves hold no packs, and a nested expansion or lambda is not searched, because its packs
    // belong to it.
    case ITC_PACK_EXPANSION:
    case ITC_LAMBDA:
    case ITC_NAME:
    case ITC_TAGGED_NAME:
    case ITC_OPERATOR:
    case ITC_BUILTIN_TYPE:
    case ITC_EXTENDED_BUILTIN_TYPE:
    case ITC_SUB_STD:
    case ITC_CHARACTER:
    case ITC_FUNCTION_PARAM:
    case ITC_UNNAMED_TYPE:
    case ITC_FIXED_TYPE:
    case ITC_DEFAULT_ARG:
    case ITC_NUMBER:
      return nullptr;
    case ITC_EXTENDED_OPERATOR:
      return find_pack(p, dc->u.extended_operator.name, depth + 1);
    case ITC_CTOR:
    case ITC_DTOR:
      return find_pack(p, dc->u.ctor.name, depth + 1);
    // The left side is searched first, so the first pack in reading order wins.
    default: {
      comp* a = find_pack(p, itc_left(dc), depth + 1);
      return a ? a : find_pack(p, itc_right(dc), depth + 1);
    }
  }
}

// Counts the entries that have a non-null element. A null or non-list input counts 0, so a failed
// find_pack yields a length of 0.
int32_t pack_length(const comp* dc) {
  int32_t n = 0;
  for (; dc && dc->kind == ITC_TEMPLATE_ARGLIST && itc_left(dc); dc = itc_right(dc)) ++n;
  return n;
}

// Sizes an argument list for sP. A plain argument counts 1, and an expansion counts its pack's
// length. For example (int, Ts...) with Ts bound to three arguments gives 4. Counting stops at the
// first empty entry.
int32_t args_length(print_state* p, const comp* dc) {
  int32_t n = 0;
  for (; dc && dc->kind == ITC_TEMPLATE_ARGLIST; dc = itc_right(dc)) {
    comp* e = itc_left(dc);
    if (!e) break;
    if (e->kind == ITC_PACK_EXPANSION)
      n += pack_length(find_pack(p, itc_left(e), 0));
    else
      ++n;
  }
  return n;
}

// Keyed by component pointer, so every substitution that shares a node shares its scope.
saved_scope* get_saved_scope(print_state* p, const comp* container) {
  auto it = p->scope_index.find(container);
  return it == p->scope_index.end() ? nullptr : &p->saved_scopes[it->second];
}

// Uses one scope slot, plus one copy slot for each entry on the current template stack. The copy
// outlives the stack frames that hold the original entries. Running out of either array fails the
// print; count_templates_scopes sized both.
void save_scope(print_state* p, const comp* container) {
  if (p->next_saved_scope >= p->num_saved_scopes) {
    fail(p);
    return;
  }
  int32_t idx = p->next_saved_scope++;
  saved_scope* s = &p->saved_scopes[idx];
  s->container = container;
  print_template** link = &s->templates;
  // link always points at the last next field, so the copy keeps the stack's innermost-first
  // order.
  for (print_template* src = p->templates; src; src = src->next) {
    if (p->next_copy_template >= p->num_copy_templates) {
      fail(p);
      return;
    }
    print_template* dst = &p->copy_templates[p->next_copy_template++];
    dst->tmpl = src->tmpl;
    *link = dst;
    link = &dst->next;
  }
  *link = nullptr;
  // Reached only after the whole copy is built, so a copy that failed partway is never indexed.
  p->scope_index.emplace(container, idx);
}

// Names, qualified names, initializer lists and function parameters read without
// parentheses inside an expression.
void print_subexpr(print_state* p, uint32_t o, comp* dc) {
  // A missing operand fails rather than printing empty parentheses.
  if (!dc) {
    fail(p);
    return;
  }
  // Anything else is wrapped, so a binary operand such as a+b reads as "(a+b)".
  bool simple = dc->kind == ITC_NAME || dc->kind == ITC_QUAL_NAME || dc->kind == ITC_INITIALIZER_LIST ||
                dc->kind == ITC_FUNCTION_PARAM;
  if (!simple) append_char(p, '(');
  print_comp(p, o, dc);
  if (!simple) append_char(p, ')');
}

// An operator writes its bare symbol text from its row, with no "operator" prefix. Any other
// component, such as a cast or a name, prints in full.
void print_expr_op(print_state* p, uint32_t o, comp* op) {
  if (op && op->kind == ITC_OPERATOR)
    append_buffer(p, op->u.oper.op->name, static_cast<size_t>(op->u.oper.op->len));
  else
    print_comp(p, o, op);
}

// Replaces each "__U<hex>_" escape with the byte it encodes. For "a__U41_b" the digits give
// v=0x41, the escape prints as 'A', q jumps to the closing '_', and the output is "aAb".
void print_java_identifier(print_state* p, const char* s, int32_t len) {
  const char* end = s + len;
  for (const char* q = s; q < end && !p->failed; ++q) {
    if (end - q > 3 && q[0] == '_' && q[1] == '_' && q[2] == 'U') {
      uint32_t v = 0;
      const char* r = q + 3;
      bool big = false;
      while (r < end && cc_is_xdigit(*r)) {
        v = v * 16 + cc_hex_value(*r);
        // Clamping at 256 stops v from overflowing on long digit runs. big then makes the escape
        // print as written.
        if (v >= 256) big = true, v = 256;
        ++r;
      }
      // A NUL would cut the demangled string short; such an escape prints as written.
      if (r > q + 3 && r < end && *r == '_' && !big && v != 0) {
        append_char(p, static_cast<char>(v));
        q = r;
        continue;
      }
    }
    append_char(p, *q);
  }
}

// Runs the standard modifier behaviour: dc is pushed, inner printed, and dc's own
// text follows unless a type printed it in its own place.
void print_as_modifier(print_state* p, uint32_t o, comp* dc, comp* inner) {
  // The entry lives in this frame, so it must be popped before returning, as the last line does.
  print_modifier dpm{p->modifiers, dc, false, p->templates};
  p->modifiers = &dpm;
  print_comp(p, o, inner);
  if (!dpm.printed) print_mod(p, o, dc);
  p->modifiers = dpm.next;
}

// Prints the kind's prefix followed by the index, so a type parameter at index 1 prints "$T1". Any
// other kind fails.
void print_lambda_parm_name(print_state* p, itanium_component_kind k, int32_t index) {
  switch (k) {
    case ITC_TEMPLATE_TYPE_PARM:
      append_string(p, "$T");
      break;
    case ITC_TEMPLATE_NON_TYPE_PARM:
      append_string(p, "$N");
      break;
    case ITC_TEMPLATE_TEMPLATE_PARM:
      append_string(p, "$TT");
      break;
    default:
      fail(p);
      return;
  }
  append_num(p, index);
}

// Fold expressions: the pack prints whole.
bool maybe_print_fold(print_state* p, uint32_t o, comp* dc) {
  // Only the fold codes start with 'f': fl, fr, fL and fR.
  const char* code = op_code(itc_left(dc));
  if (code[0] != 'f') return false;
  // The right side holds the folded operator, then either one operand or an ITC_TRINARY_ARG2 pair
  // holding the init and pack operands of a binary fold.
  comp* ops = itc_right(dc);
  comp* op = itc_left(ops);
  comp* op1 = itc_right(ops);
  comp* op2 = nullptr;
  if (op1 && op1->kind == ITC_TRINARY_ARG2) {
    op2 = itc_right(op1);
    op1 = itc_left(op1);
  }
  // A pack_index of -1 makes index_template_argument return the whole pack, so the pack prints
  // once as a list instead of once per element. For "fl" with operator + over {parm#1}, the output
  // is "(...+{parm#1})".
  int32_t hold = p->pack_index;
  p->pack_index = -1;
  switch (code[1]) {
    case 'l':
      append_string(p, "(...");
      print_expr_op(p, o, op);
      print_subexpr(p, o, op1);
      append_char(p, ')');
      break;
    case 'r':
      append_char(p, '(');
      print_subexpr(p, o, op1);
      print_expr_op(p, o, op);
      append_string(p, "...)");
      break;
    case 'L':
    case 'R':
      append_char(p, '(');
      print_subexpr(p, o, op1);
      print_expr_op(p, o, op);
      append_string(p, "...");
      print_expr_op(p, o, op);
      print_subexpr(p, o, op2);
      append_char(p, ')');
      break;
    default:
      fail(p);
      break;
  }
  p->pack_index = hold;
  return true;
}

// Accepts di (field), dx (index) and dX (range) operators on binary or trinary nodes.
bool is_designated_init(const comp* dc) {
  if (!dc || (dc->kind != ITC_BINARY && dc->kind != ITC_TRINARY)) return false;
  const char* code = op_code(itc_left(dc));
  return code[0] == 'd' && (code[1] == 'i' || code[1] == 'x' || code[1] == 'X');
}

// Field and index initializers: ".a=1", "[2]=3", "[1 ... 3]=0".
bool maybe_print_designated_init(print_state* p, uint32_t o, comp* dc) {
  if (!is_designated_init(dc)) return false;
  // k selects the shape: 'i' gives ".field", while 'x' and 'X' give a bracketed index.
  char k = op_code(itc_left(dc))[1];
  comp* args = itc_right(dc);
  append_char(p, k == 'i' ? '.' : '[');
  print_comp(p, o, itc_left(args));
  comp* value;
  // A range keeps its upper bound and its value together in an ITC_TRINARY_ARG2 node. Any other
  // shape fails, but still reports as handled.
  if (k == 'X') {
    comp* arg2 = itc_right(args);
    if (!arg2 || arg2->kind != ITC_TRINARY_ARG2) {
      fail(p);
      return true;
    }
    append_string(p, " ... ");
    print_comp(p, o, itc_left(arg2));
    value = itc_right(arg2);
  } else {
    value = itc_right(args);
  }
  if (k != 'i') append_char(p, ']');
  // A nested designator follows without '=', so a field whose value is an index designator reads
  // ".a[2]=3".
  if (is_designated_init(value)) {
    print_comp(p, o, value);
  } else {
    append_char(p, '=');
    print_subexpr(p, o, value);
  }
  return true;
}

// The left side is the name and the right side is its type. The name, and any function qualifiers
// wrapped around it, are pushed as modifiers onto an emptied stack. A function type then prints
// the name before its parameter list and the qualifiers after it, and outer modifiers stay out.
// More than four entries fails.
void print_typed_name(print_state* p, uint32_t o, comp* dc) {
  print_modifier* hold_modifiers = p->modifiers;
  p->modifiers = nullptr;
  print_modifier adpm[4];
  int i = 0;
  comp* tn = itc_left(dc);
  while (tn) {
    if (i >= 4) {
      fail(p);
      return;
    }
    adpm[i] = {p->modifiers, tn, false, p->templates};
    p->modifiers = &adpm[i];
    ++i;
    // The name itself is also pushed and ends the loop, so it is always the top entry.
    if (!itc_is_fnqual(tn->kind)) break;
    tn = itc_left(tn);
  }
  if (!tn) {
    fail(p);
    return;
  }
  // A class local to a function: the qualifiers on its entity belong here.
  if (tn->kind == ITC_LOCAL_NAME) {
    tn = itc_right(tn);
    if (tn && tn->kind == ITC_DEFAULT_ARG) tn = tn->u.unary_num.sub;
    while (tn && itc_is_fnqual(tn->kind)) {
      if (i >= 4) {
        fail(p);
        return;
      }
      // Copies the top entry up one slot and reuses the old slot for the qualifier. The local name
      // stays innermost, and the chain keeps its next links.
      adpm[i] = adpm[i - 1];
      adpm[i].next = &adpm[i - 1];
      p->modifiers = &adpm[i];
      adpm[i - 1].mod = tn;
      adpm[i - 1].printed = false;
      adpm[i - 1].templates = p->templates;
      ++i;
      tn = itc_left(tn);
    }
    if (!tn) {
      fail(p);
      return;
    }
  }
  print_template dpt{p->templates, tn};
  bool is_template = tn->kind == ITC_TEMPLATE;
  if (is_template) {
    p->templates = &dpt;
    // Constraints are mangled with the arguments but read after the function type.
    comp* tl = itc_right(tn);
    if (tl && tl->kind == ITC_CONSTRAINTS) {
      comp* rhs = itc_right(dc);
      // The tree is rewritten in place. The template's right side becomes the plain arguments, and
      // the constraints node wraps the function type, so it prints as "<type> requires <expr>". A
      // later visit finds no constraints node there and leaves the tree alone.
      tn->u.binary.right = itc_left(tl);
      tl->u.binary.left = rhs;
      dc->u.binary.right = tl;
    }
  }
  // The template entry stays pushed while the type prints, so parameters in the signature resolve
  // to this template's arguments.
  print_comp(p, o, itc_right(dc));
  if (is_template) p->templates = dpt.next;
  // Any entry the type did not place is written after a space, working from the innermost outward.
  // This covers a name that no function type printed and any qualifiers left over.
  while (i > 0) {
    --i;
    if (!adpm[i].printed) {
      append_char(p, ' ');
      print_mod(p, o, adpm[i].mod);
    }
  }
  p->modifiers = hold_modifiers;
}

// Prints an array as its element type followed by brackets. The array is pushed as a modifier so a
// pointer or function inside the element type can print it in its own place. cv-qualifiers sitting
// directly above the array are moved in and marked printed in the outer list, so const over int[3]
// reads "int const [3]".
void print_array_comp(print_state* p, uint32_t o, comp* dc) {
  print_modifier* hold_modifiers = p->modifiers;
  print_modifier adpm[4];
  adpm[0] = {p->modifiers, dc, false, p->templates};
  p->modifiers = &adpm[0];
  int i = 1;
  // Qualifiers right below the array apply to its elements.
  for (print_modifier* q = hold_modifiers;
       q && (q->mod->kind == ITC_RESTRICT || q->mod->kind == ITC_VOLATILE || q->mod->kind == ITC_CONST); q = q->next) {
    if (!q->printed) {
      if (i >= 4) {
        fail(p);
        return;
      }
      // The copy keeps printed false while the outer entry is marked true. The const case in
      // print_inner therefore sees an unprinted const and prints a const element type only once.
      adpm[i] = *q;
      adpm[i].next = p->modifiers;
      p->modifiers = &adpm[i];
      q->printed = true;
      ++i;
    }
  }
  // If something in the element type printed the array itself, adpm[0] is marked and nothing more
  // is written.
  print_comp(p, o, itc_right(dc));
  p->modifiers = hold_modifiers;
  if (adpm[0].printed) return;
  while (i > 1) {
    --i;
    print_mod(p, o, adpm[i].mod);
  }
  // The outer modifiers go to print_array_type, so a pointer to an array reads "int (*) [3]".
  print_array_type(p, o, dc, p->modifiers);
}

// A reference to a template parameter is first resolved to its argument, so collapsing can see
// whether that argument is itself a reference.
void print_reference(print_state* p, uint32_t o, comp* dc) {
  comp* sub = itc_left(dc);
  if (!sub) {
    fail(p);
    return;
  }
  comp* inner = nullptr;
  print_template* saved = nullptr;
  bool restore = false;
  // Skipped inside a lambda, where parameters print as names rather than arguments.
  if (!p->lambda_tpl_parms && sub->kind == ITC_TEMPLATE_PARAM) {
    saved_scope* scope = get_saved_scope(p, sub);
    if (!scope) {
      // First visit: keep the templates in scope for later visits through a substitution.
      save_scope(p, sub);
      if (p->failed) return;
    } else {
      bool found = false;
      // The saved scope is used only when neither the parameter nor an outer print of this same
      // reference is on the stack; otherwise the current templates stay. The current frame is
      // p->stack itself and is excluded.
      for (const component_stack* cs = p->stack; cs; cs = cs->parent) {
        if (cs->dc == sub || (cs->dc == dc && cs != p->stack)) {
          found = true;
          break;
        }
      }
      if (!found) {
        saved = p->templates;
        p->templates = scope->templates;
        restore = true;
      }
    }
    // Inside a pack expansion, pack_index picks one element; a value of -1 keeps the whole pack.
    comp* a = lookup_template_argument(p, sub, true);
    if (a && a->kind == ITC_TEMPLATE_ARGLIST) a = index_template_argument(a, p->pack_index);
    if (!a) {
      if (restore) p->templates = saved;
      fail(p);
      return;
    }
    sub = a;
  }
  // Reference collapsing: & && gives &, && && gives &&.
  if (sub->kind == ITC_REFERENCE || sub->kind == dc->kind)
    dc = sub;
  else if (sub->kind == ITC_RVALUE_REFERENCE)
    inner = itc_left(sub);
  // When the argument is not a reference, inner stays null and the original parameter prints under
  // the reference. It resolves again, with the same template stack still in place.
  print_as_modifier(p, o, dc, inner ? inner : itc_left(dc));
  if (restore) p->templates = saved;
}

// In a lambda, lambda_tpl_parms is one more than its explicit template parameters. Lower indices
// name those parameters, and the rest print as auto:N. With count=3, n=1 prints "$T1" for a type
// parameter, and n=2 prints "auto:3".
void print_template_param(print_state* p, uint32_t o, comp* dc) {
  int32_t n = dc->u.number.number;
  if (p->lambda_tpl_parms > n + 1) {
    const comp* a = p->lambda_head ? itc_left(p->lambda_head) : nullptr;
    for (int32_t c = n; a && c; --c) a = itc_right(a);
    // A pack parameter's kind is found on its left.
    if (a && a->kind == ITC_TEMPLATE_PACK_PARM) a = itc_left(a);
    if (!a)
      fail(p);
    else
      print_lambda_parm_name(p, a->kind, n);
    return;
  }
  if (p->lambda_tpl_parms) {
    append_string(p, "auto:");
    append_num(p, int64_t{n} + 1);
    return;
  }
  comp* a = lookup_template_argument(p, dc, true);
  if (a && a->kind == ITC_TEMPLATE_ARGLIST) a = index_template_argument(a, p->pack_index);
  if (!a) {
    fail(p);
    return;
  }
  // The argument may name a parameter of an outer template.
  print_template* hold = p->templates;
  // hold is non-null here because an empty stack already failed in the lookup. Dropping the top
  // entry makes parameters inside the argument resolve against the enclosing template.
  p->templates = hold->next;
  print_comp(p, o, a);
  p->templates = hold;
}

// Writes "{lambda<typename $T0>(params)#N}", where N is the stored number plus one. count starts
// at 1 and grows by one for each explicit template parameter.
void print_lambda(print_state* p, uint32_t o, comp* dc) {
  append_string(p, "{lambda");
  comp* parms = dc->u.unary_num.sub;
  comp* head = nullptr;
  int32_t count = 1;
  if (parms && parms->kind == ITC_TEMPLATE_HEAD) {
    head = parms;
    parms = itc_right(head);
    for (const comp* d = itc_left(head); d; d = itc_right(d)) ++count;
  }
  int32_t hold_parms = p->lambda_tpl_parms;
  const comp* hold_head = p->lambda_head;
  // The empty entry keeps template-argument lookups from reaching outer templates while the
  // lambda's parts print.
  print_template dpt{p->templates, nullptr};
  p->templates = &dpt;
  p->lambda_tpl_parms = count;
  p->lambda_head = head;
  if (head) {
    append_char(p, '<');
    int32_t idx = 0;
    for (comp* d = itc_left(head); d && !p->failed; d = itc_right(d), ++idx) {
      if (idx) append_string(p, ", ");
      print_comp(p, o, d);
      append_char(p, ' ');
      const comp* k = d->kind == ITC_TEMPLATE_PACK_PARM ? itc_left(d) : d;
      // A pack parameter with no left falls back to ITC_NAME, which makes print_lambda_parm_name
      // fail.
      print_lambda_parm_name(p, k ? k->kind : ITC_NAME, idx);
    }
    append_char(p, '>');
  }
  append_char(p, '(');
  if (parms) print_comp(p, o, parms);
  append_string(p, ")#");
  append_num(p, int64_t{dc->u.unary_num.num} + 1);
  append_char(p, '}');
  p->templates = dpt.next;
  p->lambda_tpl_parms = hold_parms;
  p->lambda_head = hold_head;
}

void print_unary(print_state* p, uint32_t o, comp* dc) {
  comp* op = itc_left(dc);
  comp* operand = itc_right(dc);
  if (!op || !operand) {
    fail(p);
    return;
  }
  const char* code = op_code(op);
  if (op->kind == ITC_OPERATOR) {
    // The address of a member function: no parameter list.
    if (std::strcmp(code, "ad") == 0 && operand->kind == ITC_TYPED_NAME && itc_left(operand)->kind == ITC_QUAL_NAME &&
        itc_right(operand)->kind == ITC_FUNCTION_TYPE)
      operand = itc_left(operand);
    // An operand wrapped in ITC_BINARY_ARGS marks the postfix form: the operand prints first and
    // the operator after it.
    if (operand->kind == ITC_BINARY_ARGS) {
      // Postfix form.
      print_subexpr(p, o, itc_left(operand));
      print_expr_op(p, o, op);
      return;
    }
  }
  // sZ prints the pack's length as a number, so a pack bound to three arguments gives "3". A
  // pattern with no pack gives "0".
  if (std::strcmp(code, "sZ") == 0) {
    append_num(p, pack_length(find_pack(p, operand, 0)));
    return;
  }
  // sP counts the listed arguments, expanding each pack expansion to its length.
  if (std::strcmp(code, "sP") == 0) {
    append_num(p, args_length(p, operand));
    return;
  }
  // A cast prints its target type in parentheses before the operand.
  if (op->kind == ITC_CAST) {
    append_char(p, '(');
    print_comp(p, o, itc_left(op));
    append_char(p, ')');
  } else {
    print_expr_op(p, o, op);
  }
  // gs prints its operand bare. st and nx always parenthesise, even a simple operand. Every other
  // operand goes through print_subexpr.
  if (std::strcmp(code, "gs") == 0) {
    print_comp(p, o, operand);
  } else if (std::strcmp(code, "st") == 0 || std::strcmp(code, "nx") == 0) {
    append_char(p, '(');
    print_comp(p, o, operand);
    append_char(p, ')');
  } else {
    print_subexpr(p, o, operand);
  }
}

void print_binary(print_state* p, uint32_t o, comp* dc) {
  comp* op = itc_left(dc);
  comp* args = itc_right(dc);
  if (!op || !args || args->kind != ITC_BINARY_ARGS) {
    fail(p);
    return;
  }
  const char* code = op_code(op);
  // These four operators print in the form name<type>(expr).
  if (is_op(op, "sc") || is_op(op, "dc") || is_op(op, "cc") || is_op(op, "rc")) {
    print_expr_op(p, o, op);
    append_char(p, '<');
    print_comp(p, o, itc_left(args));
    append_string(p, ">(");
    print_comp(p, o, itc_right(args));
    append_char(p, ')');
    return;
  }
  if (maybe_print_fold(p, o, dc)) return;
  if (maybe_print_designated_init(p, o, dc)) return;
  // A '>' would end a template argument list.
  bool wrap = op->kind == ITC_OPERATOR && op->u.oper.op->len == 1 && op->u.oper.op->name[0] == '>';
  if (wrap) append_char(p, '(');
  comp* first = itc_left(args);
  // In a call, a typed callee prints only its name, and a typed callee without a function type
  // fails the print.
  if (std::strcmp(code, "cl") == 0 && first && first->kind == ITC_TYPED_NAME) {
    // A call prints the function's name, not its parameter types.
    if (!itc_right(first) || itc_right(first)->kind != ITC_FUNCTION_TYPE) fail(p);
    print_subexpr(p, o, itc_left(first));
  } else {
    print_subexpr(p, o, first);
  }
  // ix prints as "a[i]".
  if (std::strcmp(code, "ix") == 0) {
    append_char(p, '[');
    print_comp(p, o, itc_right(args));
    append_char(p, ']');
  } else {
    // A call writes no operator text. Its argument list is not a simple subexpression, so
    // print_subexpr wraps it, giving "f(x)".
    if (std::strcmp(code, "cl") != 0) print_expr_op(p, o, op);
    print_subexpr(p, o, itc_right(args));
  }
  if (wrap) append_char(p, ')');
}

// The right side must be an ITC_TRINARY_ARG1 whose right is an ITC_TRINARY_ARG2, giving three
// operands. qu prints as a conditional, and every other operator prints as a new-expression.
void print_trinary(print_state* p, uint32_t o, comp* dc) {
  comp* op = itc_left(dc);
  comp* a1 = itc_right(dc);
  if (!op || !a1 || a1->kind != ITC_TRINARY_ARG1 || !itc_right(a1) || itc_right(a1)->kind != ITC_TRINARY_ARG2) {
    fail(p);
    return;
  }
  if (maybe_print_fold(p, o, dc)) return;
  if (maybe_print_designated_init(p, o, dc)) return;
  comp* first = itc_left(a1);
  comp* second = itc_left(itc_right(a1));
  comp* third = itc_right(itc_right(a1));
  if (std::strcmp(op_code(op), "qu") == 0) {
    print_subexpr(p, o, first);
    print_expr_op(p, o, op);
    print_subexpr(p, o, second);
    append_string(p, " : ");
    print_subexpr(p, o, third);
  } else {
    append_string(p, "new ");
    // The placement list prints only when its first entry is present.
    if (first && itc_left(first)) {
      print_subexpr(p, o, first);
      append_char(p, ' ');
    }
    print_comp(p, o, second);
    // The initializer is optional, and is parenthesised unless it is a simple form such as a
    // braced list.
    if (third) print_subexpr(p, o, third);
  }
}

// Integer kinds with a name value print that value with the suffix from a table indexed by the
// print kind itself. bool 0 and 1 print as false and true. Everything else prints "(type)", then a
// '-' for negatives, then the value. Floats bracket the value.
void print_literal(print_state* p, uint32_t o, comp* dc) {
  comp* t = itc_left(dc);
  comp* v = itc_right(dc);
  bool neg = dc->kind == ITC_LITERAL_NEG;
  itanium_builtin_print tp = ITB_DEFAULT;
  if (t->kind == ITC_BUILTIN_TYPE) {
    tp = t->u.builtin.type->print;
    switch (tp) {
      case ITB_INT:
      case ITB_UNSIGNED:
      case ITB_LONG:
      case ITB_UNSIGNED_LONG:
      case ITB_LONG_LONG:
      case ITB_UNSIGNED_LONG_LONG:
        if (v->kind == ITC_NAME) {
          if (neg) append_char(p, '-');
          print_comp(p, o, v);
          static const char* const suffixes[] = {"", "", "u", "l", "ul", "ll", "ull"};
          append_string(p, suffixes[tp]);
          return;
        }
        break;
      case ITB_BOOL:
        // A negative bool, or any value other than a single '0' or '1', takes the generic cast
        // form.
        if (v->kind == ITC_NAME && v->u.name.len == 1 && !neg) {
          if (v->u.name.s[0] == '0') {
            append_string(p, "false");
            return;
          }
          if (v->u.name.s[0] == '1') {
            append_string(p, "true");
            return;
          }
        }
        break;
      default:
        break;
    }
  }
  append_char(p, '(');
  print_comp(p, o, t);
  append_char(p, ')');
  if (neg) append_char(p, '-');
  if (tp == ITB_FLOAT) append_char(p, '[');
  print_comp(p, o, v);
  if (tp == ITB_FLOAT) append_char(p, ']');
}

void print_inner(print_state* p, uint32_t o, comp* dc) {
  const bool java = (o & DEMANGLE_JAVA) != 0;
  switch (dc->kind) {
    case ITC_NAME:
      // Java mode decodes the identifier's __U escapes.
      if (java)
        print_java_identifier(p, dc->u.name.s, dc->u.name.len);
      else
        append_buffer(p, dc->u.name.s, static_cast<size_t>(dc->u.name.len));
      return;
    // Prints as "name[abi:tag]".
    case ITC_TAGGED_NAME:
      print_comp(p, o, itc_left(dc));
      append_string(p, "[abi:");
      print_comp(p, o, itc_right(dc));
      append_char(p, ']');
      return;
    case ITC_STRUCTURED_BINDING:
      append_char(p, '[');
      // dc is itself the first list node, so the list reads "[a, b]".
      for (comp* b = dc; b && !p->failed; b = itc_right(b)) {
        if (b != dc) append_string(p, ", ");
        print_comp(p, o, itc_left(b));
      }
      append_char(p, ']');
      return;
    case ITC_MODULE_ENTITY:
      print_comp(p, o, itc_left(dc));
      append_char(p, '@');
      print_comp(p, o, itc_right(dc));
      return;
    // A partition always gets ':' even when there is no left part. An ordinary module name gets
    // '.' only between dotted parts.
    case ITC_MODULE_NAME:
    case ITC_MODULE_PARTITION:
      if (itc_left(dc)) print_comp(p, o, itc_left(dc));
      if (dc->kind == ITC_MODULE_PARTITION)
        append_char(p, ':');
      else if (itc_left(dc))
        append_char(p, '.');
      print_comp(p, o, itc_right(dc));
      return;
    case ITC_QUAL_NAME:
    case ITC_LOCAL_NAME: {
      print_comp(p, o, itc_left(dc));
      if (java)
        append_char(p, '.');
      else
        append_string(p, "::");
      comp* r = itc_right(dc);
      // A default-argument scope prints as "{default arg#N}::", where N is the stored number plus
      // one, before the entity inside it.
      if (r && r->kind == ITC_DEFAULT_ARG) {
        append_string(p, "{default arg#");
        append_num(p, int64_t{r->u.unary_num.num} + 1);
        append_string(p, "}::");
        r = r->u.unary_num.sub;
      }
      print_comp(p, o, r);
      return;
    }
    case ITC_TYPED_NAME:
      print_typed_name(p, o, dc);
      return;
    // current_template is set while the template prints, so a conversion operator inside it can
    // resolve parameters against these arguments.
    case ITC_TEMPLATE: {
      const comp* hold_current = p->current_template;
      p->current_template = dc;
      // Modifiers outside a template do not belong inside its arguments.
      print_modifier* hold_mods = p->modifiers;
      p->modifiers = nullptr;
      comp* l = itc_left(dc);
      // In Java mode JArray<T> prints as "T[]".
      if (java && l && l->kind == ITC_NAME && l->u.name.len == 6 && std::memcmp(l->u.name.s, "JArray", 6) == 0) {
        print_comp(p, o, itc_right(dc));
        append_string(p, "[]");
      } else {
        print_comp(p, o, l);
        // A name ending in '<', such as operator<, gets a space so that "<<" is not read as a
        // shift.
        if (p->last_char == '<') append_char(p, ' ');
        append_char(p, '<');
        print_comp(p, o, itc_right(dc));
        // Two '>' in a row would read as a shift.
        if (p->last_char == '>') append_char(p, ' ');
        append_char(p, '>');
      }
      p->modifiers = hold_mods;
      p->current_template = hold_current;
      return;
    }
    case ITC_TEMPLATE_PARAM:
      print_template_param(p, o, dc);
      return;
    case ITC_FUNCTION_PARAM:
      // Parameter 0 prints as "this"; any other prints its stored number as "{parm#n}".
      if (dc->u.number.number == 0) {
        append_string(p, "this");
      } else {
        append_string(p, "{parm#");
        append_num(p, dc->u.number.number);
        append_char(p, '}');
      }
      return;
    case ITC_TEMPLATE_HEAD:
      append_char(p, '<');
      for (comp* d = itc_left(dc); d && !p->failed; d = itc_right(d)) {
        if (d != itc_left(dc)) append_string(p, ", ");
        print_comp(p, o, d);
      }
      append_char(p, '>');
      return;
    case ITC_TEMPLATE_TYPE_PARM:
      append_string(p, "typename");
      return;
    case ITC_TEMPLATE_NON_TYPE_PARM:
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TEMPLATE_TEMPLATE_PARM:
      append_string(p, "template");
      print_comp(p, o, itc_left(dc));
      append_string(p, " class");
      return;
    case ITC_TEMPLATE_PACK_PARM:
      print_comp(p, o, itc_left(dc));
      append_string(p, "...");
      return;
    case ITC_CONSTRAINTS:
      print_comp(p, o, itc_left(dc));
      append_string(p, " requires ");
      print_comp(p, o, itc_right(dc));
      return;
    case ITC_CTOR:
      print_comp(p, o, dc->u.ctor.name);
      return;
    case ITC_DTOR:
      append_char(p, '~');
      print_comp(p, o, dc->u.ctor.name);
      return;
    case ITC_MODULE_INIT:
      append_string(p, "initializer for module ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_VTABLE:
      append_string(p, "vtable for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_VTT:
      append_string(p, "VTT for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_CONSTRUCTION_VTABLE:
      append_string(p, "construction vtable for ");
      print_comp(p, o, itc_left(dc));
      append_string(p, "-in-");
      print_comp(p, o, itc_right(dc));
      return;
    case ITC_TYPEINFO:
      append_string(p, "typeinfo for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TYPEINFO_NAME:
      append_string(p, "typeinfo name for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TYPEINFO_FN:
      append_string(p, "typeinfo fn for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_THUNK:
      append_string(p, "non-virtual thunk to ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_VIRTUAL_THUNK:
      append_string(p, "virtual thunk to ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_COVARIANT_THUNK:
      append_string(p, "covariant return thunk to ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_JAVA_CLASS:
      append_string(p, "java Class for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_GUARD:
      append_string(p, "guard variable for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TLS_INIT:
      append_string(p, "TLS init function for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TLS_WRAPPER:
      append_string(p, "TLS wrapper function for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_REFTEMP:
      append_string(p, "reference temporary #");
      print_comp(p, o, itc_right(dc));
      append_string(p, " for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_HIDDEN_ALIAS:
      append_string(p, "hidden alias for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_TRANSACTION_CLONE:
      append_string(p, "transaction clone for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_NONTRANSACTION_CLONE:
      append_string(p, "non-transaction clone for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_SUB_STD:
      append_buffer(p, dc->u.name.s, static_cast<size_t>(dc->u.name.len));
      return;
    case ITC_RESTRICT:
    case ITC_VOLATILE:
    case ITC_CONST:
      // A qualifier repeated through array element types prints once.
      for (print_modifier* q = p->modifiers; q; q = q->next) {
        if (q->printed) continue;
        // The search stops at the first modifier that is not a cv-qualifier, so only an unbroken
        // chain of qualifiers is checked.
        if (q->mod->kind != ITC_RESTRICT && q->mod->kind != ITC_VOLATILE && q->mod->kind != ITC_CONST) break;
        if (q->mod->kind == dc->kind) {
          print_comp(p, o, itc_left(dc));
          return;
        }
      }
      print_as_modifier(p, o, dc, itc_left(dc));
      return;
    case ITC_REFERENCE:
    case ITC_RVALUE_REFERENCE:
      print_reference(p, o, dc);
      return;
    case ITC_RESTRICT_THIS:
    case ITC_VOLATILE_THIS:
    case ITC_CONST_THIS:
    case ITC_REFERENCE_THIS:
    case ITC_RVALUE_REFERENCE_THIS:
    case ITC_XOBJ_MEMBER_FUNCTION:
    case ITC_TRANSACTION_SAFE:
    case ITC_NOEXCEPT:
    case ITC_THROW_SPEC:
    case ITC_VENDOR_TYPE_QUAL:
    case ITC_POINTER:
    case ITC_COMPLEX:
    case ITC_IMAGINARY:
      print_as_modifier(p, o, dc, itc_left(dc));
      return;
    case ITC_BUILTIN_TYPE:
      // Java mode uses the builtin's Java spelling.
      if (java)
        append_buffer(p, dc->u.builtin.type->java_name, static_cast<size_t>(dc->u.builtin.type->java_len));
      else
        append_buffer(p, dc->u.builtin.type->name, static_cast<size_t>(dc->u.builtin.type->len));
      return;
    // Prints the type's name, its numeric argument, and an optional one-character suffix.
    case ITC_EXTENDED_BUILTIN_TYPE:
      append_buffer(p, dc->u.extended_builtin.type->name, static_cast<size_t>(dc->u.extended_builtin.type->len));
      append_num(p, dc->u.extended_builtin.arg);
      if (dc->u.extended_builtin.suffix) append_char(p, dc->u.extended_builtin.suffix);
      return;
    case ITC_VENDOR_TYPE:
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_FUNCTION_TYPE: {
      // Both return-type options apply to this function only, so nested function types print
      // normally.
      const uint32_t inner = o & ~(DEMANGLE_RET_POSTFIX | DEMANGLE_RET_DROP);
      // Postfix mode writes the parameters and qualifiers first and the return type after them.
      if (o & DEMANGLE_RET_POSTFIX) {
        print_function_type(p, inner, dc, p->modifiers);
        if (itc_left(dc)) print_comp(p, inner, itc_left(dc));
        return;
      }
      if (itc_left(dc) && !(o & DEMANGLE_RET_DROP)) {
        // The return type goes first; a function pointer inside it prints this
        // function's parameters in its own place.
        print_modifier dpm{p->modifiers, dc, false, p->templates};
        p->modifiers = &dpm;
        print_comp(p, inner, itc_left(dc));
        p->modifiers = dpm.next;
        // When a function pointer in the return type has already printed this function, for
        // example int (*)(char) returned from a function, nothing more is written.
        if (dpm.printed) return;
        append_char(p, ' ');
      }
      print_function_type(p, inner, dc, p->modifiers);
      return;
    }
    case ITC_ARRAY_TYPE:
      print_array_comp(p, o, dc);
      return;
    case ITC_PTRMEM_TYPE:
    // The right side is the type being modified. For a member pointer, print_mod writes the class
    // from the left side as " Class::*" after it.
    case ITC_VECTOR_TYPE: {
      print_modifier dpm{p->modifiers, dc, false, p->templates};
      p->modifiers = &dpm;
      print_comp(p, o, itc_right(dc));
      if (!dpm.printed) print_mod(p, o, dc);
      p->modifiers = dpm.next;
      return;
    }
    case ITC_ARGLIST:
    case ITC_TEMPLATE_ARGLIST: {
      size_t before = p->len;
      uint64_t before_flushes = p->flush_count;
      if (itc_left(dc)) print_comp(p, o, itc_left(dc));
      // An empty pack expansion prints nothing, and no separator goes after it.
      if (itc_right(dc) && !p->failed && p->len == before && p->flush_count == before_flushes) {
        print_comp(p, o, itc_right(dc));
        return;
      }
      if (itc_right(dc) && !p->failed) {
        // Keep ", " in the buffer so that it can be taken back after an empty pack.
        if (p->len >= sizeof p->buf - 2) flush(p);
        char hold_last = p->last_char;
        append_string(p, ", ");
        size_t len = p->len;
        uint64_t flushes = p->flush_count;
        print_comp(p, o, itc_right(dc));
        // If the rest printed nothing, the ", " is removed and last_char restored, so "f<int, >"
        // comes out as "f<int>".
        if (!p->failed && p->flush_count == flushes && p->len == len) {
          p->len -= 2;
          p->last_char = hold_last;
        }
      }
      return;
    }
    case ITC_TPARM_OBJ:
      append_string(p, "template parameter object for ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_INITIALIZER_LIST:
      if (itc_left(dc)) print_comp(p, o, itc_left(dc));
      append_char(p, '{');
      print_comp(p, o, itc_right(dc));
      append_char(p, '}');
      return;
    case ITC_OPERATOR: {
      const itanium_operator_row* op = dc->u.oper.op;
      int32_t len = op->len;
      append_string(p, "operator");
      // An operator whose name starts with a lowercase letter, such as new, gets a space after
      // "operator". A trailing space in the row's name is dropped.
      if (cc_is_lower(op->name[0])) append_char(p, ' ');
      if (len > 0 && op->name[len - 1] == ' ') --len;
      append_buffer(p, op->name, static_cast<size_t>(len));
      return;
    }
    case ITC_EXTENDED_OPERATOR:
      append_string(p, "operator ");
      print_comp(p, o, dc->u.extended_operator.name);
      return;
    case ITC_CONVERSION: {
      append_string(p, "operator ");
      // The enclosing template's arguments are in scope for the type.
      print_template dpt{p->templates, p->current_template};
      // The entry is pushed only inside a template, since a null tmpl would block lookups.
      if (p->current_template) p->templates = &dpt;
      print_comp(p, o, itc_left(dc));
      if (p->current_template) p->templates = dpt.next;
      return;
    }
    case ITC_NULLARY:
      print_expr_op(p, o, itc_left(dc));
      return;
    case ITC_UNARY:
      print_unary(p, o, dc);
      return;
    case ITC_BINARY:
      print_binary(p, o, dc);
      return;
    case ITC_TRINARY:
      print_trinary(p, o, dc);
      return;
    case ITC_LITERAL:
    case ITC_LITERAL_NEG:
      print_literal(p, o, dc);
      return;
    case ITC_VENDOR_EXPR:
      print_comp(p, o, itc_left(dc));
      append_char(p, '(');
      print_comp(p, o, itc_right(dc));
      append_char(p, ')');
      return;
    case ITC_JAVA_RESOURCE:
      append_string(p, "java resource ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_COMPOUND_NAME:
      print_comp(p, o, itc_left(dc));
      print_comp(p, o, itc_right(dc));
      return;
    case ITC_CHARACTER:
      append_char(p, dc->u.character.ch);
      return;
    case ITC_NUMBER:
      append_num(p, dc->u.number.number);
      return;
    case ITC_DECLTYPE:
      append_string(p, "decltype (");
      print_comp(p, o, itc_left(dc));
      append_char(p, ')');
      return;
    case ITC_GLOBAL_CONSTRUCTORS:
      append_string(p, "global constructors keyed to ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_GLOBAL_DESTRUCTORS:
      append_string(p, "global destructors keyed to ");
      print_comp(p, o, itc_left(dc));
      return;
    case ITC_LAMBDA:
      print_lambda(p, o, dc);
      return;
    case ITC_UNNAMED_TYPE:
      append_string(p, "{unnamed type#");
      append_num(p, int64_t{dc->u.number.number} + 1);
      append_char(p, '}');
      return;
    case ITC_PACK_EXPANSION: {
      comp* pattern = itc_left(dc);
      // Inside a lambda, or when no pack is found, the pattern prints once followed by "...".
      comp* a = p->lambda_tpl_parms ? nullptr : find_pack(p, pattern, 0);
      if (!a) {
        print_subexpr(p, o, pattern);
        append_string(p, "...");
        return;
      }
      int32_t n = pack_length(a);
      int32_t hold = p->pack_index;
      // Otherwise the pattern prints once per element, with pack_index selecting it and ", "
      // between copies. An empty pack prints nothing, and the argument list then drops its
      // separator.
      for (int32_t i = 0; i < n && !p->failed; ++i) {
        p->pack_index = i;
        print_comp(p, o, pattern);
        if (i < n - 1) append_string(p, ", ");
      }
      p->pack_index = hold;
      return;
    }
    case ITC_CLONE:
      print_comp(p, o, itc_left(dc));
      append_string(p, " [clone ");
      print_comp(p, o, itc_right(dc));
      append_char(p, ']');
      return;
    case ITC_FRIEND:
      print_comp(p, o, itc_left(dc));
      append_string(p, "[friend]");
      return;
    default:
      // Casts, default arguments and fixed-point types cannot print on their own.
      fail(p);
      return;
  }
}

// Every component prints through here. A node already being printed twice fails, which bounds
// cycles made by substitutions. The depth and work limits bound everything else. The stack frame,
// recursion and printing counters are restored on every path, so a node is printable again once
// its print ends.
void print_comp(print_state* p, uint32_t o, comp* dc) {
  if (p->failed) return;
  if (!dc || dc->printing > 1 || p->recursion > ITANIUM_PRINT_DEPTH_LIMIT || ++p->work > PRINT_WORK_LIMIT) {
    fail(p);
    return;
  }
  ++dc->printing;
  ++p->recursion;
  component_stack self{p->stack, dc};
  p->stack = &self;
  print_inner(p, o, dc);
  p->stack = self.parent;
  --p->recursion;
  --dc->printing;
}

// Writes a pending modifier's own text. Qualifiers carry a leading space. In Java mode a pointer
// writes nothing. A member pointer writes " Class::*", with no space after '('. A typed name
// writes only its name.
void print_mod(print_state* p, uint32_t o, comp* mod) {
  switch (mod->kind) {
    case ITC_RESTRICT:
    case ITC_RESTRICT_THIS:
      append_string(p, " restrict");
      return;
    case ITC_VOLATILE:
    case ITC_VOLATILE_THIS:
      append_string(p, " volatile");
      return;
    case ITC_CONST:
    case ITC_CONST_THIS:
      append_string(p, " const");
      return;
    case ITC_TRANSACTION_SAFE:
      append_string(p, " transaction_safe");
      return;
    case ITC_NOEXCEPT:
      append_string(p, " noexcept");
      if (itc_right(mod)) {
        append_char(p, '(');
        print_comp(p, o, itc_right(mod));
        append_char(p, ')');
      }
      return;
    case ITC_THROW_SPEC:
      append_string(p, " throw");
      if (itc_right(mod)) {
        append_char(p, '(');
        print_comp(p, o, itc_right(mod));
        append_char(p, ')');
      }
      return;
    case ITC_VENDOR_TYPE_QUAL:
      append_char(p, ' ');
      print_comp(p, o, itc_right(mod));
      return;
    case ITC_POINTER:
      if (!(o & DEMANGLE_JAVA)) append_char(p, '*');
      return;
    case ITC_REFERENCE_THIS:
      append_string(p, " &");
      return;
    case ITC_REFERENCE:
      append_char(p, '&');
      return;
    case ITC_RVALUE_REFERENCE_THIS:
      append_string(p, " &&");
      return;
    case ITC_RVALUE_REFERENCE:
      append_string(p, "&&");
      return;
    case ITC_XOBJ_MEMBER_FUNCTION:
      return;
    case ITC_COMPLEX:
      append_string(p, " _Complex");
      return;
    case ITC_IMAGINARY:
      append_string(p, " _Imaginary");
      return;
    case ITC_PTRMEM_TYPE:
      if (p->last_char != '(') append_char(p, ' ');
      print_comp(p, o, itc_left(mod));
      append_string(p, "::*");
      return;
    case ITC_TYPED_NAME:
      print_comp(p, o, itc_left(mod));
      return;
    case ITC_VECTOR_TYPE:
      append_string(p, " __vector(");
      print_comp(p, o, itc_left(mod));
      append_char(p, ')');
      return;
    default:
      print_comp(p, o, mod);
      return;
  }
}

// Prints pending modifiers from the innermost outward, marking each one printed. The first pass
// skips function qualifiers, which the suffix pass writes after the parameter list. A function or
// array modifier ends the walk, because it prints the remaining outer modifiers itself.
void print_mod_list(print_state* p, uint32_t o, print_modifier* mods, bool suffix) {
  for (; mods && !p->failed; mods = mods->next) {
    if (mods->printed || (!suffix && itc_is_fnqual(mods->mod->kind))) continue;
    mods->printed = true;
    print_template* hold = p->templates;
    // Each modifier prints with the template stack it was pushed under.
    p->templates = mods->templates;
    comp* m = mods->mod;
    if (m->kind == ITC_FUNCTION_TYPE) {
      print_function_type(p, o, m, mods->next);
      p->templates = hold;
      return;
    }
    if (m->kind == ITC_ARRAY_TYPE) {
      print_array_type(p, o, m, mods->next);
      p->templates = hold;
      return;
    }
    if (m->kind == ITC_LOCAL_NAME) {
      // Its qualifiers were already moved onto the stack; the function part sees no
      // modifiers.
      print_modifier* hold_mods = p->modifiers;
      p->modifiers = nullptr;
      print_comp(p, o, itc_left(m));
      p->modifiers = hold_mods;
      if (o & DEMANGLE_JAVA)
        append_char(p, '.');
      else
        append_string(p, "::");
      comp* e = itc_right(m);
      if (e && e->kind == ITC_DEFAULT_ARG) {
        append_string(p, "{default arg#");
        append_num(p, int64_t{e->u.unary_num.num} + 1);
        append_string(p, "}::");
        e = e->u.unary_num.sub;
      }
      while (e && itc_is_fnqual(e->kind)) e = itc_left(e);
      print_comp(p, o, e);
      p->templates = hold;
      return;
    }
    print_mod(p, o, m);
    p->templates = hold;
  }
}

// Scans unprinted modifiers until the first one that forces parentheses, noting an explicit object
// parameter on the way. For a pointer to a function returning int, the output is "int (", then
// '*', then ")(char)", giving "int (*)(char)".
void print_function_type(print_state* p, uint32_t o, comp* dc, print_modifier* mods) {
  bool need_paren = false, need_space = false, xobj = false;
  for (print_modifier* q = mods; q; q = q->next) {
    if (q->printed) break;
    switch (q->mod->kind) {
      case ITC_POINTER:
      case ITC_REFERENCE:
      case ITC_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case ITC_RESTRICT:
      case ITC_VOLATILE:
      case ITC_CONST:
      case ITC_VENDOR_TYPE_QUAL:
      case ITC_COMPLEX:
      case ITC_IMAGINARY:
      case ITC_PTRMEM_TYPE:
        need_space = true;
        need_paren = true;
        break;
      case ITC_XOBJ_MEMBER_FUNCTION:
        xobj = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    // The space goes before '(' unless the text already ends in '(' or '*', as happens in nested
    // declarators.
    if (!need_space && p->last_char != '(' && p->last_char != '*') need_space = true;
    if (need_space && p->last_char != ' ') append_char(p, ' ');
    append_char(p, '(');
  }
  print_modifier* hold_mods = p->modifiers;
  // The parameters print with an empty modifier stack so outer modifiers do not leak into them.
  p->modifiers = nullptr;
  print_mod_list(p, o, mods, false);
  if (need_paren) append_char(p, ')');
  append_char(p, '(');
  if (xobj) append_string(p, "this ");
  if (itc_right(dc)) print_comp(p, o, itc_right(dc));
  append_char(p, ')');
  // The suffix pass writes function qualifiers such as " const" after the parameter list.
  print_mod_list(p, o, mods, true);
  p->modifiers = hold_mods;
}

// When the first unprinted modifier is another array, no space or parentheses are written, so
// int[2][3] reads "int [2][3]". Any other modifier is parenthesised, as in "int (*) [3]". With no
// modifiers the result is "int [3]".
void print_array_type(print_state* p, uint32_t o, comp* dc, print_modifier* mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    for (print_modifier* q = mods; q; q = q->next) {
      if (q->printed) continue;
      if (q->mod->kind == ITC_ARRAY_TYPE) {
        need_space = false;
      } else {
        need_paren = true;
        need_space = true;
      }
      break;
    }
    if (need_paren) append_string(p, " (");
    print_mod_list(p, o, mods, false);
    if (need_paren) append_char(p, ')');
  }
  if (need_space) append_char(p, ' ');
  append_char(p, '[');
  if (itc_left(dc)) print_comp(p, o, itc_left(dc));
  append_char(p, ']');
}

// Sizes the saved-scope and template-copy arrays: every template may be on the
// template stack that a reference to a template parameter saves.
void count_templates_scopes(print_state* p, comp* dc, int32_t depth, uint64_t* templates, uint64_t* scopes) {
  // The counting guard mirrors printing's guard. A count that stops short leaves the arrays small,
  // and save_scope then fails the print.
  if (!dc || dc->counting > 1 || depth > ITANIUM_PRINT_DEPTH_LIMIT || ++p->work > PRINT_WORK_LIMIT) return;
  ++dc->counting;
  switch (dc->kind) {
    case ITC_NAME:
    case ITC_TEMPLATE_PARAM:
    case ITC_FUNCTION_PARAM:
    case ITC_SUB_STD:
    case ITC_BUILTIN_TYPE:
    case ITC_EXTENDED_BUILTIN_TYPE:
    case ITC_OPERATOR:
    case ITC_CHARACTER:
    case ITC_NUMBER:
    case ITC_UNNAMED_TYPE:
    case ITC_FIXED_TYPE:
      break;
    case ITC_CTOR:
    case ITC_DTOR:
      count_templates_scopes(p, dc->u.ctor.name, depth + 1, templates, scopes);
      break;
    case ITC_EXTENDED_OPERATOR:
      count_templates_scopes(p, dc->u.extended_operator.name, depth + 1, templates, scopes);
      break;
    case ITC_LAMBDA:
    case ITC_DEFAULT_ARG:
      // A lambda pushes an entry of its own while its parameters print.
      if (dc->kind == ITC_LAMBDA) ++*templates;
      count_templates_scopes(p, dc->u.unary_num.sub, depth + 1, templates, scopes);
      break;
    default:
      // Each template adds a possible stack entry, and each reference directly over a template
      // parameter adds one possible saved scope.
      if (dc->kind == ITC_TEMPLATE) ++*templates;
      if ((dc->kind == ITC_REFERENCE || dc->kind == ITC_RVALUE_REFERENCE) && itc_left(dc) &&
          itc_left(dc)->kind == ITC_TEMPLATE_PARAM)
        ++*scopes;
      count_templates_scopes(p, itc_left(dc), depth + 1, templates, scopes);
      count_templates_scopes(p, itc_right(dc), depth + 1, templates, scopes);
      break;
  }
  --dc->counting;
}

}  // namespace

// A null callback gives 0 without printing anything.
int itanium_print_callback(uint32_t options, itanium_component* tree, itanium_callback cb, void* data) {
  if (!cb) return 0;
  // make_unique value-initialises the state, so every counter, pointer and flag starts at zero,
  // pack_index included.
  auto p = std::make_unique<print_state>();
  p->cb = cb;
  p->data = data;
  uint64_t templates = 0, scopes = 0;
  count_templates_scopes(p.get(), tree, 0, &templates, &scopes);
  // Counting's work is discarded so it does not eat into the print's budget.
  p->work = 0;
  if (scopes < 1) scopes = 1;
  if (templates < 1) templates = 1;
  // Each scope may copy the whole template stack, so the product is the bound; 3 templates and 2
  // scopes give 6 copy slots. Both counts are at most 2^21 under the work limit, so the product
  // fits in 64 bits.
  uint64_t copies = scopes * templates;
  if (scopes > TEMPLATE_COPY_LIMIT) scopes = TEMPLATE_COPY_LIMIT;
  if (copies > TEMPLATE_COPY_LIMIT) copies = TEMPLATE_COPY_LIMIT;
  std::unique_ptr<saved_scope[]> scope_array(new saved_scope[scopes]);
  std::unique_ptr<print_template[]> copy_array(new print_template[copies]);
  p->saved_scopes = scope_array.get();
  p->num_saved_scopes = static_cast<int32_t>(scopes);
  p->copy_templates = copy_array.get();
  p->num_copy_templates = static_cast<int32_t>(copies);
  print_comp(p.get(), options, tree);
  // The last partial chunk is always delivered, even after a failure or when it is empty.
  p->buf[p->len] = '\0';
  cb(p->buf, p->len, data);
  return p->failed ? 0 : 1;
}

// Appends a chunk and keeps the buffer NUL-terminated. Capacity doubles from alloc, or from 2,
// until len + oc->len + 1 fits: with alloc 8, len 5 and 10 incoming, need is 16 and capacity
// becomes 16. On size overflow or a failed realloc it frees the buffer, sets failed, and ignores
// later chunks.
void output_collector_append(const char* text, size_t len, void* data) {
  auto* oc = static_cast<output_collector*>(data);
  if (oc->failed) return;
  size_t need = len + oc->len + 1;
  if (need > oc->alloc) {
    size_t n = oc->alloc ? oc->alloc : 2;
    while (n < need) {
      if (n > SIZE_MAX / 2) {
        n = 0;
        break;
      }
      n *= 2;
    }
    char* nb = n ? static_cast<char*>(std::realloc(oc->buf, n)) : nullptr;
    if (!nb) {
      std::free(oc->buf);
      oc->buf = nullptr;
      oc->len = 0;
      oc->alloc = 0;
      oc->failed = 1;
      return;
    }
    oc->buf = nb;
    oc->alloc = n;
  }
  std::memcpy(oc->buf + oc->len, text, len);
  oc->len += len;
  oc->buf[oc->len] = '\0';
}

char* itanium_print(uint32_t options, itanium_component* tree, size_t estimate, size_t* alloc_out) {
  output_collector oc{};
  if (estimate) {
    // The estimate is rounded up to a power of two, so 100 becomes 128.
    size_t n = 2;
    while (n < estimate && n <= SIZE_MAX / 2) n *= 2;
    // n is below the estimate only when doubling stopped at the SIZE_MAX / 2 limit.
    oc.buf = n >= estimate ? static_cast<char*>(std::malloc(n)) : nullptr;
    if (oc.buf) {
      oc.alloc = n;
      oc.buf[0] = '\0';
    } else {
      oc.failed = 1;
    }
  }
  int ok = itanium_print_callback(options, tree, output_collector_append, &oc);
  // On a printing failure the buffer is freed and *alloc_out is set to 0.
  if (!ok) {
    std::free(oc.buf);
    if (alloc_out) *alloc_out = 0;
    return nullptr;
  }
  // On an allocation failure the collector has already freed its buffer, and *alloc_out is set to
  // 1 to tell this case apart from a printing failure.
  if (oc.failed) {
    if (alloc_out) *alloc_out = 1;
    return nullptr;
  }
  // The caller owns the returned buffer, which came from malloc or realloc.
  if (alloc_out) *alloc_out = oc.alloc;
  return oc.buf;
}
