// The Itanium C++ demangler's parser and entry points: constant tables, the
// component array, the mangling grammar read into a tree, and the top-level calls
// that parse a name and hand the tree to the printer (demangle-cxx-print.cpp).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/chars.h"
#include "support/demangle-cxx.h"

// Turns an Itanium-mangled symbol, a _GLOBAL_ constructor or destructor symbol, or (with
// DEMANGLE_TYPES) a bare type into a tree of itanium_component nodes by recursive descent over the
// mangling grammar, then hands the root to itanium_print_callback. All parse state lives in one
// itanium_parse_state: a read position between name and end, a fixed component array, a
// substitution table that productions append to in grammar order, last_name for constructor and
// destructor names, and flags that steer how "cv" and "sr" are read. Each maker takes its slot
// from the component array and returns null when the array is full or a required subtree is
// missing, so one failure anywhere becomes a null root. depth_guard bounds both recursion depth
// and the total number of productions entered. The entry points own the arrays through
// parse_arrays and retry once with the older unresolved-name reading when the newer one fails.
#define ITN(s) s, static_cast<int32_t>(sizeof(s) - 1)

// Rows are indexed first by the mangling letter: type() passes c - 'a', so 'i' selects row 8
// ("int") and 'v' selects row 21 ("void"). The null rows sit under letters that type() routes
// elsewhere or rejects, and make_builtin refuses them anyway. Rows 26 to 33 are reached through
// the two-letter D codes. The last field (print) is what parmlist tests to spot a lone void
// parameter.
const itanium_builtin_row itanium_builtin_types[ITANIUM_BUILTIN_COUNT] = {
    {ITN("signed char"), ITN("signed char"), ITB_DEFAULT},
    {ITN("bool"), ITN("boolean"), ITB_BOOL},
    {ITN("char"), ITN("byte"), ITB_DEFAULT},
    {ITN("double"), ITN("double"), ITB_FLOAT},
    {ITN("long double"), ITN("long double"), ITB_FLOAT},
    {ITN("float"), ITN("float"), ITB_FLOAT},
    {ITN("__float128"), ITN("__float128"), ITB_FLOAT},
    {ITN("unsigned char"), ITN("unsigned char"), ITB_DEFAULT},
    {ITN("int"), ITN("int"), ITB_INT},
    {ITN("unsigned int"), ITN("unsigned"), ITB_UNSIGNED},
    {nullptr, 0, nullptr, 0, ITB_DEFAULT},
    {ITN("long"), ITN("long"), ITB_LONG},
    {ITN("unsigned long"), ITN("unsigned long"), ITB_UNSIGNED_LONG},
    {ITN("__int128"), ITN("__int128"), ITB_DEFAULT},
    {ITN("unsigned __int128"), ITN("unsigned __int128"), ITB_DEFAULT},
    {nullptr, 0, nullptr, 0, ITB_DEFAULT},
    {nullptr, 0, nullptr, 0, ITB_DEFAULT},
    {nullptr, 0, nullptr, 0, ITB_DEFAULT},
    {ITN("short"), ITN("short"), ITB_DEFAULT},
    {ITN("unsigned short"), ITN("unsigned short"), ITB_DEFAULT},
    {nullptr, 0, nullptr, 0, ITB_DEFAULT},
    {ITN("void"), ITN("void"), ITB_VOID},
    {ITN("wchar_t"), ITN("char"), ITB_DEFAULT},
    {ITN("long long"), ITN("long"), ITB_LONG_LONG},
    {ITN("unsigned long long"), ITN("unsigned long long"), ITB_UNSIGNED_LONG_LONG},
    {ITN("..."), ITN("..."), ITB_DEFAULT},
    {ITN("decimal32"), ITN("decimal32"), ITB_DEFAULT},
    {ITN("decimal64"), ITN("decimal64"), ITB_DEFAULT},
    {ITN("decimal128"), ITN("decimal128"), ITB_DEFAULT},
    {ITN("half"), ITN("half"), ITB_FLOAT},
    {ITN("char8_t"), ITN("char8_t"), ITB_DEFAULT},
    {ITN("char16_t"), ITN("char16_t"), ITB_DEFAULT},
    {ITN("char32_t"), ITN("char32_t"), ITB_DEFAULT},
    {ITN("decltype(nullptr)"), ITN("decltype(nullptr)"), ITB_DEFAULT},
    {ITN("_Float"), ITN("_Float"), ITB_FLOAT},
    {ITN("std::bfloat16_t"), ITN("std::bfloat16_t"), ITB_FLOAT},
};

// ITO stores the two-letter code, the printed text with its length (sizeof minus the terminator)
// and the operand count. expression_1 uses the count to choose the node: 0 gives nullary, 1 unary,
// 2 binary, 3 trinary. find_operator compares unsigned bytes, so an uppercase second letter sorts
// before a lowercase one ('aN' before 'aa'). A row inserted out of that order would make lookups
// miss.
#define ITO(code, name, args) \
  { code, name, static_cast<int32_t>(sizeof(name) - 1), args }
// Sorted by code in byte order for the binary search.
const itanium_operator_row itanium_operators[ITANIUM_OPERATOR_COUNT] = {
    ITO("aN", "&=", 2),
    ITO("aS", "=", 2),
    ITO("aa", "&&", 2),
    ITO("ad", "&", 1),
    ITO("an", "&", 2),
    ITO("at", "alignof ", 1),
    ITO("aw", "co_await ", 1),
    ITO("az", "alignof ", 1),
    ITO("cc", "const_cast", 2),
    ITO("cl", "()", 2),
    ITO("cm", ",", 2),
    ITO("co", "~", 1),
    ITO("dV", "/=", 2),
    ITO("dX", "[...]=", 3),
    ITO("da", "delete[] ", 1),
    ITO("dc", "dynamic_cast", 2),
    ITO("de", "*", 1),
    ITO("di", "=", 2),
    ITO("dl", "delete ", 1),
    ITO("ds", ".*", 2),
    ITO("dt", ".", 2),
    ITO("dv", "/", 2),
    ITO("dx", "]=", 2),
    ITO("eO", "^=", 2),
    ITO("eo", "^", 2),
    ITO("eq", "==", 2),
    ITO("fL", "...", 3),
    ITO("fR", "...", 3),
    ITO("fl", "...", 2),
    ITO("fr", "...", 2),
    ITO("ge", ">=", 2),
    ITO("gs", "::", 1),
    ITO("gt", ">", 2),
    ITO("ix", "[]", 2),
    ITO("lS", "<<=", 2),
    ITO("le", "<=", 2),
    ITO("li", "operator\"\" ", 1),
    ITO("ls", "<<", 2),
    ITO("lt", "<", 2),
    ITO("mI", "-=", 2),
    ITO("mL", "*=", 2),
    ITO("mi", "-", 2),
    ITO("ml", "*", 2),
    ITO("mm", "--", 1),
    ITO("na", "new[]", 3),
    ITO("ne", "!=", 2),
    ITO("ng", "-", 1),
    ITO("nt", "!", 1),
    ITO("nw", "new", 3),
    ITO("nx", "noexcept", 1),
    ITO("oR", "|=", 2),
    ITO("oo", "||", 2),
    ITO("or", "|", 2),
    ITO("pL", "+=", 2),
    ITO("pl", "+", 2),
    ITO("pm", "->*", 2),
    ITO("pp", "++", 1),
    ITO("ps", "+", 1),
    ITO("pt", "->", 2),
    ITO("qu", "?", 3),
    ITO("rM", "%=", 2),
    ITO("rS", ">>=", 2),
    ITO("rc", "reinterpret_cast", 2),
    ITO("rm", "%", 2),
    ITO("rs", ">>", 2),
    ITO("sP", "sizeof...", 1),
    ITO("sZ", "sizeof...", 1),
    ITO("sc", "static_cast", 2),
    ITO("ss", "<=>", 2),
    ITO("st", "sizeof ", 1),
    ITO("sz", "sizeof ", 1),
    ITO("tr", "throw", 0),
    ITO("tw", "throw ", 1),
};

// Standard abbreviations for 'S' followed by a lowercase letter, searched linearly by
// substitution(). Each row holds a short text and a spelled-out text; the spelled-out one is used
// in verbose mode or before a constructor or destructor in a prefix. Every row except 't' also
// names a class, which substitution() stores in last_name so that a following constructor or
// destructor code has a name.
const itanium_std_sub_row itanium_std_subs[ITANIUM_STD_SUB_COUNT] = {
    {'t', "std", "std", nullptr},
    {'a', "std::allocator", "std::allocator", "allocator"},
    {'b', "std::basic_string", "std::basic_string", "basic_string"},
    {'s', "std::string", "std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "basic_string"},
    {'i', "std::istream", "std::basic_istream<char, std::char_traits<char> >", "basic_istream"},
    {'o', "std::ostream", "std::basic_ostream<char, std::char_traits<char> >", "basic_ostream"},
    {'d', "std::iostream", "std::basic_iostream<char, std::char_traits<char> >", "basic_iostream"},
};

// ---------------------------------------------------------------------------
// Filling and making components.

int itanium_fill_name(itanium_component* c, const char* s, int32_t len) {
  // A zero or negative length fails here. That is why an empty literal value such as "LiE" yields
  // null rather than an empty name node.
  if (!c || !s || len <= 0) return 0;
  c->printing = 0;
  c->counting = 0;
  c->kind = ITC_NAME;
  c->u.name.s = s;
  c->u.name.len = len;
  return 1;
}

// args is the digit that followed 'v' in operator_name, and name is the source name after it. A
// null name, left by a failed source_name, makes the whole operator fail.
int itanium_fill_extended_operator(itanium_component* c, int32_t args, itanium_component* name) {
  if (!c || args < 0 || !name) return 0;
  c->printing = 0;
  c->counting = 0;
  c->kind = ITC_EXTENDED_OPERATOR;
  c->u.extended_operator.args = args;
  c->u.extended_operator.name = name;
  return 1;
}

// Shared by the constructor and destructor fillers. k must be 1 to 5, the range ctor_dtor_name
// produces. name comes from st->last_name, so a C or D code with no earlier source name fails
// here.
static int fill_ctor_dtor(itanium_component* c, itanium_component_kind kind, int32_t k, itanium_component* name) {
  if (!c || !name || k < 1 || k > 5) return 0;
  c->printing = 0;
  c->counting = 0;
  c->kind = kind;
  c->u.ctor.kind = k;
  c->u.ctor.name = name;
  return 1;
}

int itanium_fill_ctor(itanium_component* c, int32_t kind, itanium_component* name) {
  return fill_ctor_dtor(c, ITC_CTOR, kind, name);
}

int itanium_fill_dtor(itanium_component* c, int32_t kind, itanium_component* name) {
  return fill_ctor_dtor(c, ITC_DTOR, kind, name);
}

// Sets up a parse over name[0, len) without allocating anything. components and subs stay null
// until parse_arrays::attach supplies them, and every maker fails until then. Components get twice
// the length and substitutions the length itself, each capped so the int32_t fields cannot
// overflow. For example, a 20-character name gets 40 components and 20 substitution slots, while
// any length above 0x3fffffff gets the caps.
void itanium_init_parse(const char* name, uint32_t options, size_t len, itanium_parse_state* st) {
  st->name = name;
  st->end = name + len;
  st->options = options;
  st->position = name;
  st->components = nullptr;
  st->used = 0;
  st->capacity = static_cast<int32_t>(len > 0x3fffffff ? 0x7ffffffe : 2 * len);
  st->subs = nullptr;
  st->sub_used = 0;
  st->sub_capacity = static_cast<int32_t>(len > 0x3fffffff ? 0x3fffffff : len);
  st->last_name = nullptr;
  st->is_expression = false;
  st->is_conversion = false;
  // 1 lets unresolved_name try the newer prefix form first; itanium_demangle_callback overrides
  // this with 0 for its retry.
  st->unresolved_name_state = 1;
  st->function_nesting = 0;
  st->depth = 0;
  st->steps = 0;
}

namespace {

using state = itanium_parse_state;
using comp = itanium_component;

// The parser's own recursion is bounded apart from the name length so that a long
// name demangled without limits still cannot exhaust the stack.
constexpr int32_t PARSE_DEPTH_LIMIT = 8192;

// Tentative parses of conversion-operator types can nest, each reading its part
// twice; the number of productions entered is bounded by the name length.
inline int64_t parse_step_limit(const state* st) { return (int64_t{1} << 16) + 32 * (st->end - st->name); }

// Created at the top of each recursive production. depth follows the current nesting and is undone
// by the destructor, but steps only grows, so work from a tentative parse that is later rolled
// back still counts. A 100-character name gets 65536 + 3200 = 68736 steps. Because &&
// short-circuits, steps is not charged once depth is already past its limit. Callers must return
// as soon as ok is false.
struct depth_guard {
  state* st;
  bool ok;
  explicit depth_guard(state* s) : st(s), ok(++s->depth <= PARSE_DEPTH_LIMIT && ++s->steps <= parse_step_limit(s)) {}
  ~depth_guard() { --st->depth; }
};

// Returns '\0' at or past end, and the grammar treats '\0' as end of input everywhere. For that
// reason check_char refuses to match it.
inline char peek(const state* st) { return st->position < st->end ? *st->position : '\0'; }
inline char peek_next(const state* st) { return st->end - st->position >= 2 ? st->position[1] : '\0'; }
// Clamps at end, so skipping two bytes with only one left stops at end instead of running past it.
inline void advance(state* st, int32_t n) {
  while (n-- > 0 && st->position < st->end) ++st->position;
}
// Consumes only a real character; at end it returns '\0' and leaves position where it was.
inline char next_char(state* st) {
  char c = peek(st);
  if (c) ++st->position;
  return c;
}
inline bool check_char(state* st, char c) {
  if (peek(st) != c || c == '\0') return false;
  ++st->position;
  return true;
}

// Hands out the next slot of the attached array in order and zeroes it, so both child pointers of
// a fresh node start null. It returns null when the array is full or not attached. Slots are never
// released one by one; they are only discarded wholesale by resetting used, as type() does when it
// backs out of conversion-operator arguments.
comp* make_empty(state* st) {
  if (st->used >= st->capacity || !st->components) return nullptr;
  comp* c = &st->components[st->used++];
  std::memset(c, 0, sizeof *c);
  return c;
}

// Which subtrees a kind needs when it is made.
enum need : uint8_t { NEED_NONE, NEED_L, NEED_R, NEED_LR, NEED_NEVER };

// Says which of its two children make_comp must receive as non-null for each kind: LR means both,
// L the left, R the right. NONE covers qualifier and list kinds whose left is filled in
// afterwards, as cv_qualifiers and the list builders do. Any kind not listed yields NEED_NEVER,
// and make_comp refuses it.
need needed(itanium_component_kind k) {
  switch (k) {
    case ITC_QUAL_NAME:
    case ITC_LOCAL_NAME:
    case ITC_TYPED_NAME:
    case ITC_TEMPLATE:
    case ITC_CONSTRUCTION_VTABLE:
    case ITC_REFTEMP:
    case ITC_VENDOR_TYPE_QUAL:
    case ITC_PTRMEM_TYPE:
    case ITC_VECTOR_TYPE:
    case ITC_UNARY:
    case ITC_BINARY:
    case ITC_BINARY_ARGS:
    case ITC_TRINARY:
    case ITC_TRINARY_ARG1:
    case ITC_LITERAL:
    case ITC_LITERAL_NEG:
    case ITC_VENDOR_EXPR:
    case ITC_COMPOUND_NAME:
    case ITC_TAGGED_NAME:
    case ITC_CLONE:
    case ITC_MODULE_ENTITY:
    case ITC_CONSTRAINTS:
      return NEED_LR;
    case ITC_VTABLE:
    case ITC_VTT:
    case ITC_TYPEINFO:
    case ITC_TYPEINFO_NAME:
    case ITC_TYPEINFO_FN:
    case ITC_THUNK:
    case ITC_VIRTUAL_THUNK:
    case ITC_COVARIANT_THUNK:
    case ITC_JAVA_CLASS:
    case ITC_GUARD:
    case ITC_TLS_INIT:
    case ITC_TLS_WRAPPER:
    case ITC_HIDDEN_ALIAS:
    case ITC_POINTER:
    case ITC_REFERENCE:
    case ITC_RVALUE_REFERENCE:
    case ITC_COMPLEX:
    case ITC_IMAGINARY:
    case ITC_VENDOR_TYPE:
    case ITC_TPARM_OBJ:
    case ITC_CAST:
    case ITC_CONVERSION:
    case ITC_NULLARY:
    case ITC_TRINARY_ARG2:
    case ITC_JAVA_RESOURCE:
    case ITC_DECLTYPE:
    case ITC_GLOBAL_CONSTRUCTORS:
    case ITC_GLOBAL_DESTRUCTORS:
    case ITC_TRANSACTION_CLONE:
    case ITC_NONTRANSACTION_CLONE:
    case ITC_PACK_EXPANSION:
    case ITC_FRIEND:
    case ITC_STRUCTURED_BINDING:
    case ITC_MODULE_INIT:
    case ITC_TEMPLATE_HEAD:
    case ITC_TEMPLATE_NON_TYPE_PARM:
    case ITC_TEMPLATE_TEMPLATE_PARM:
    case ITC_TEMPLATE_PACK_PARM:
      return NEED_L;
    case ITC_ARRAY_TYPE:
    case ITC_INITIALIZER_LIST:
    case ITC_MODULE_NAME:
    case ITC_MODULE_PARTITION:
      return NEED_R;
    case ITC_RESTRICT:
    case ITC_VOLATILE:
    case ITC_CONST:
    case ITC_RESTRICT_THIS:
    case ITC_VOLATILE_THIS:
    case ITC_CONST_THIS:
    case ITC_REFERENCE_THIS:
    case ITC_RVALUE_REFERENCE_THIS:
    case ITC_XOBJ_MEMBER_FUNCTION:
    case ITC_FUNCTION_TYPE:
    case ITC_ARGLIST:
    case ITC_TEMPLATE_ARGLIST:
    case ITC_TRANSACTION_SAFE:
    case ITC_NOEXCEPT:
    case ITC_THROW_SPEC:
    case ITC_TEMPLATE_TYPE_PARM:
      return NEED_NONE;
    default:
      return NEED_NEVER;  // leaf kinds have their own makers; fixed-point is never made
  }
}

// Checks the children against needed() before taking a slot. A null child from a failed sub-parse
// therefore makes the parent null without using memory, so nested calls such as make_comp(st, k,
// type(st), nullptr) carry an inner failure outward. Every kind made here keeps its children in
// u.binary.
comp* make_comp(state* st, itanium_component_kind k, comp* left, comp* right) {
  switch (needed(k)) {
    case NEED_LR:
      if (!left || !right) return nullptr;
      break;
    case NEED_L:
      if (!left) return nullptr;
      break;
    case NEED_R:
      if (!right) return nullptr;
      break;
    case NEED_NONE:
      break;
    case NEED_NEVER:
      return nullptr;
  }
  comp* c = make_empty(st);
  if (c) {
    c->kind = k;
    c->u.binary.left = left;
    c->u.binary.right = right;
  }
  return c;
}

// Stores a pointer into the input text, so the input string must stay alive until printing is
// done.
comp* make_name(state* st, const char* s, int32_t len) {
  comp* c = make_empty(st);
  if (!itanium_fill_name(c, s, len)) return nullptr;
  return c;
}

// Keeps a NUL-terminated text from the static abbreviation table, measured with strlen.
comp* make_sub(state* st, const char* s) {
  comp* c = make_empty(st);
  if (c) {
    c->kind = ITC_SUB_STD;
    c->u.name.s = s;
    c->u.name.len = static_cast<int32_t>(std::strlen(s));
  }
  return c;
}

comp* make_number_kind(state* st, itanium_component_kind k, int32_t n) {
  comp* c = make_empty(st);
  if (c) {
    c->kind = k;
    c->u.number.number = n;
  }
  return c;
}

comp* make_character(state* st, char ch) {
  comp* c = make_empty(st);
  if (c) {
    c->kind = ITC_CHARACTER;
    c->u.character.ch = ch;
  }
  return c;
}

// Checks the row range and rejects null rows before taking a slot. The node points into the static
// table, which parmlist reads for its void test.
comp* make_builtin(state* st, int32_t row) {
  if (row < 0 || row >= ITANIUM_BUILTIN_COUNT || !itanium_builtin_types[row].name) return nullptr;
  comp* c = make_empty(st);
  if (c) {
    c->kind = ITC_BUILTIN_TYPE;
    c->u.builtin.type = &itanium_builtin_types[row];
  }
  return c;
}

// Pairs a subtree with a number: a lambda's sequence number, or the default-argument index from
// local_name. A null sub fails before any slot is taken.
comp* make_unary_num(state* st, itanium_component_kind k, comp* sub, int32_t num) {
  if (!sub) return nullptr;
  comp* c = make_empty(st);
  if (c) {
    c->kind = k;
    c->u.unary_num.sub = sub;
    c->u.unary_num.num = num;
  }
  return c;
}

// Appends in the order productions finish, which is the order the seq-ids in substitution() count:
// the first entry is S_, the second S0_. A null component or a full table returns false, and
// callers treat that as a parse failure.
bool add_substitution(state* st, comp* c) {
  if (!c || st->sub_used >= st->sub_capacity || !st->subs) return false;
  st->subs[st->sub_used++] = c;
  return true;
}

// Decimal number with an optional 'n' for negative; false on overflow.
bool parse_number(state* st, int32_t* out) {
  // Accepts zero digits and then yields 0, so callers that need a digit test cc_is_digit first.
  // The overflow test stops before v * 10 + d passes INT32_MAX. With v = 214748364, d = 7 gives
  // exactly 2147483647. With d = 8 it fails, because 214748364 > (2147483647 - 8) / 10 =
  // 214748363.
  bool negative = check_char(st, 'n');
  int32_t v = 0;
  while (cc_is_digit(peek(st))) {
    int32_t d = peek(st) - '0';
    if (v > (2147483647 - d) / 10) return false;
    v = v * 10 + d;
    advance(st, 1);
  }
  *out = negative ? -v : v;
  return true;
}

// "_" is 0, number "_" is number + 1; -1 on failure.
int32_t compact_number(state* st) {
  // "_" gives 0, "0_" gives 1 and "12_" gives 13. A leading 'n' is refused, so -1 is the only
  // negative result. INT32_MAX is refused so the increment cannot overflow, and a missing closing
  // '_' also gives -1.
  int32_t n = 0;
  if (peek(st) == '_') {
    n = 0;
  } else if (peek(st) == 'n') {
    return -1;
  } else {
    if (!cc_is_digit(peek(st)) || !parse_number(st, &n) || n == 2147483647) return -1;
    ++n;
  }
  if (!check_char(st, '_')) return -1;
  return n;
}

comp* encoding(state* st, bool top_level);
comp* name(state* st);
comp* type(state* st);
comp* expression(state* st);
comp* expression_1(state* st);
comp* template_args(state* st);
comp* template_args_body(state* st);
comp* template_arg(state* st);
comp* unqualified_name(state* st, comp* scope, comp* module);
comp* prefix(state* st, bool substable);
comp* substitution(state* st, bool in_prefix);
comp* mangled_name(state* st, bool top_level);
comp* function_type(state* st);
comp* bare_function_type(state* st, bool has_return);
comp* parmlist(state* st);

// Takes exactly len bytes as the name and fails when fewer remain. With DEMANGLE_JAVA, a '$' right
// after the name is skipped and not included in it.
comp* identifier(state* st, int32_t len) {
  if (len <= 0 || st->end - st->position < len) return nullptr;
  const char* s = st->position;
  st->position += len;
  if ((st->options & DEMANGLE_JAVA) && peek(st) == '$') advance(st, 1);
  // The name g++ gives an anonymous namespace.
  if (len >= 10 && std::memcmp(s, "_GLOBAL_", 8) == 0 && (s[8] == '.' || s[8] == '_' || s[8] == '$') && s[9] == 'N')
    return make_name(st, ITN("(anonymous namespace)"));
  return make_name(st, s, len);
}

// Reads a length-prefixed identifier: "3foo" gives "foo". The result becomes last_name, the class
// name a later C or D code uses. A failed identifier sets last_name to null, so a constructor name
// after it fails too.
comp* source_name(state* st) {
  int32_t len;
  if (!cc_is_digit(peek(st)) || !parse_number(st, &len) || len <= 0) return nullptr;
  comp* r = identifier(st, len);
  st->last_name = r;
  return r;
}

// An absent discriminator (no '_') counts as success. "_3" reads one number. "__12_" reads a
// number and, because it has ten or more, requires the closing '_'. Missing digits fail, and so
// does that missing underscore.
bool discriminator(state* st) {
  if (peek(st) != '_') return true;
  advance(st, 1);
  int underscores = 1;
  if (peek(st) == '_') {
    underscores = 2;
    advance(st, 1);
  }
  int32_t n;
  if (!cc_is_digit(peek(st)) || !parse_number(st, &n) || n < 0) return false;
  if (underscores > 1 && n >= 10) return check_char(st, '_');
  return true;
}

// Wraps c once per 'B' tag: "B5cxx11" gives TAGGED_NAME(c, "cxx11"). last_name is saved and
// restored so the tag's own source_name does not replace the class name a later constructor needs.
// A tag that fails to parse makes c null, which ends the loop.
comp* abi_tags(state* st, comp* c) {
  comp* hold = st->last_name;
  while (c && peek(st) == 'B') {
    advance(st, 1);
    comp* tag = source_name(st);
    c = make_comp(st, ITC_TAGGED_NAME, c, tag);
  }
  st->last_name = hold;
  return c;
}

// Module prefixes: "W" name, "WP" name for a partition; each is a substitution.
bool module_names(state* st, comp** module) {
  // Each W adds a node whose left is the modules read so far and whose right is the new name. For
  // example, "W1aW1b" gives MODULE_NAME(MODULE_NAME(null, a), b). A 'P' turns that step into a
  // partition. A failed name fails through make_comp's right-child check.
  while (peek(st) == 'W') {
    advance(st, 1);
    itanium_component_kind k = ITC_MODULE_NAME;
    if (check_char(st, 'P')) k = ITC_MODULE_PARTITION;
    comp* nm = source_name(st);
    *module = make_comp(st, k, *module, nm);
    if (!*module || !add_substitution(st, *module)) return false;
  }
  return true;
}

// Binary search over the half-open range [lo, hi) of the sorted table. It returns null for an
// unknown pair, which operator_name turns into a failure.
const itanium_operator_row* find_operator(char c1, char c2) {
  int32_t lo = 0, hi = ITANIUM_OPERATOR_COUNT;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    const itanium_operator_row* r = &itanium_operators[mid];
    unsigned char a = static_cast<unsigned char>(r->code[0]), b = static_cast<unsigned char>(r->code[1]);
    unsigned char x = static_cast<unsigned char>(c1), y = static_cast<unsigned char>(c2);
    if (a == x && b == y) return r;
    if (a < x || (a == x && b < y))
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Both characters are consumed first, so position has moved even when this fails. 'v' plus a digit
// is a vendor operator whose digit is its operand count. "cv" is a conversion operator outside an
// expression and a cast inside one. While its type is parsed, is_conversion tells type() that
// template arguments after a template parameter may belong to the operator. Any other pair must
// appear in the operator table.
comp* operator_name(state* st) {
  char c1 = next_char(st);
  char c2 = next_char(st);
  if (!c1 || !c2) return nullptr;
  if (c1 == 'v' && cc_is_digit(c2)) {
    comp* nm = source_name(st);
    comp* c = make_empty(st);
    if (!itanium_fill_extended_operator(c, c2 - '0', nm)) return nullptr;
    return c;
  }
  if (c1 == 'c' && c2 == 'v') {
    bool was_conversion = st->is_conversion;
    st->is_conversion = !st->is_expression;
    comp* t = type(st);
    comp* r = make_comp(st, st->is_conversion ? ITC_CONVERSION : ITC_CAST, t, nullptr);
    st->is_conversion = was_conversion;
    return r;
  }
  const itanium_operator_row* row = find_operator(c1, c2);
  if (!row) return nullptr;
  comp* c = make_empty(st);
  if (c) {
    c->kind = ITC_OPERATOR;
    c->u.oper.op = row;
  }
  return c;
}

// C1 to C5 give constructor kinds 1 to 5. A CI prefix marks an inheriting constructor, whose base
// type is parsed and then dropped. D0, D1, D2, D4 and D5 give destructor kinds 1 to 5, leaving D3
// invalid. The class name is st->last_name, so a source name or standard abbreviation must have
// set it first.
comp* ctor_dtor_name(state* st) {
  if (peek(st) == 'C') {
    bool inheriting = false;
    if (peek_next(st) == 'I') {
      inheriting = true;
      advance(st, 1);
    }
    char k = peek_next(st);
    if (k < '1' || k > '5') return nullptr;
    advance(st, 2);
    if (inheriting && !type(st)) return nullptr;
    comp* c = make_empty(st);
    if (!itanium_fill_ctor(c, k - '0', st->last_name)) return nullptr;
    return c;
  }
  if (peek(st) == 'D') {
    int32_t kind;
    switch (peek_next(st)) {
      case '0':
        kind = 1;
        break;
      case '1':
        kind = 2;
        break;
      case '2':
        kind = 3;
        break;
      case '4':
        kind = 4;
        break;
      case '5':
        kind = 5;
        break;
      default:
        return nullptr;
    }
    advance(st, 2);
    comp* c = make_empty(st);
    if (!itanium_fill_dtor(c, kind, st->last_name)) return nullptr;
    return c;
  }
  return nullptr;
}

// Template head of a generic lambda: declarations chained through their right.
comp* template_parm_decl(state* st, bool* bad);

// Collects parameter declarations until one does not start. *bad separates "no more declarations"
// (null with bad unset) from a malformed one. With no declarations it returns null and leaves bad
// unset, which lambda reads as a lambda without a template head. The head's right stays null for
// lambda to fill with the parameter list.
comp* template_head(state* st, bool* bad) {
  comp* first = nullptr;
  comp** slot = &first;
  while (comp* d = template_parm_decl(st, bad)) {
    *slot = d;
    slot = &d->u.binary.right;
  }
  if (*bad) return nullptr;
  if (!first) return nullptr;
  comp* head = make_comp(st, ITC_TEMPLATE_HEAD, first, nullptr);
  if (!head) *bad = true;
  return head;
}

// Ty is a type parameter, Tn a non-type parameter followed by its type, Tt a template template
// parameter with a nested head closed by 'E', and Tp a pack wrapping another declaration. Any
// other T form returns null without consuming input or setting *bad, and that ends the head.
comp* template_parm_decl(state* st, bool* bad) {
  depth_guard g(st);
  if (!g.ok) {
    *bad = true;
    return nullptr;
  }
  if (peek(st) != 'T') return nullptr;
  comp* op = nullptr;
  itanium_component_kind k;
  switch (peek_next(st)) {
    case 'y':
      advance(st, 2);
      k = ITC_TEMPLATE_TYPE_PARM;
      break;
    case 'n':
      advance(st, 2);
      op = type(st);
      k = ITC_TEMPLATE_NON_TYPE_PARM;
      if (!op) *bad = true;
      break;
    case 't':
      advance(st, 2);
      op = template_head(st, bad);
      k = ITC_TEMPLATE_TEMPLATE_PARM;
      if (!op || *bad || !check_char(st, 'E')) *bad = true;
      break;
    case 'p':
      advance(st, 2);
      op = template_parm_decl(st, bad);
      k = ITC_TEMPLATE_PACK_PARM;
      if (!op) *bad = true;
      break;
    default:
      return nullptr;
  }
  if (*bad) return nullptr;
  comp* r = make_comp(st, k, op, nullptr);
  if (!r) *bad = true;
  return r;
}

// Traced on "UlvE_": there is no head, parmlist reads 'v' as a lone void and clears it, 'E' closes
// the list, and compact_number gives 0, so the result is LAMBDA(parms, 0). With a head, the head's
// right takes the parameter list and the head becomes the subtree.
comp* lambda(state* st) {
  advance(st, 2);  // "Ul"
  bool bad = false;
  comp* head = template_head(st, &bad);
  if (bad) return nullptr;
  comp* parms = parmlist(st);
  if (!parms || !check_char(st, 'E')) return nullptr;
  int32_t num = compact_number(st);
  if (num < 0) return nullptr;
  comp* sub = parms;
  if (head) {
    head->u.binary.right = parms;
    sub = head;
  }
  return make_unary_num(st, ITC_LAMBDA, sub, num);
}

// Reads one or more source names up to 'E', each in its own node chained through right, so
// "DC1a1bE" gives BINDING(a) -> BINDING(b). A failed name fails at once through make_comp's
// left-child check, and input that ends before 'E' fails as well.
comp* structured_binding(state* st) {
  advance(st, 2);  // "DC"
  comp* first = nullptr;
  comp** slot = &first;
  do {
    comp* nm = source_name(st);
    comp* b = make_comp(st, ITC_STRUCTURED_BINDING, nm, nullptr);
    if (!b) return nullptr;
    *slot = b;
    slot = &b->u.binary.right;
  } while (peek(st) != 'E' && peek(st) != '\0');
  if (!check_char(st, 'E')) return nullptr;
  return first;
}

// Reads module prefixes, an optional friend marker 'F', then one name form chosen by the first
// character. Digits give a source name, lowercase an operator, DC a structured binding, C or D a
// constructor or destructor, L a local source name with discriminator, Ut an unnamed type, and Ul
// a lambda. The result is then wrapped, innermost first, as module entity, ABI tags, friend, and
// finally QUAL_NAME under scope, so the qualified name is always the outermost node.
comp* unqualified_name(state* st, comp* scope, comp* module) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  if (!module_names(st, &module)) return nullptr;
  bool is_friend = check_char(st, 'F');
  char c = peek(st);
  comp* r = nullptr;
  if (cc_is_digit(c)) {
    r = source_name(st);
  } else if (cc_is_lower(c)) {
    bool was_expression = st->is_expression;
    if (c == 'o' && peek_next(st) == 'n') {
      advance(st, 2);
      st->is_expression = false;  // "cv" here names a conversion operator
    }
    r = operator_name(st);
    st->is_expression = was_expression;
    // A literal operator "li" is followed by its suffix name, which becomes the right side of a
    // UNARY node.
    if (r && r->kind == ITC_OPERATOR && std::strcmp(r->u.oper.op->code, "li") == 0)
      r = make_comp(st, ITC_UNARY, r, source_name(st));
  } else if (c == 'D' && peek_next(st) == 'C') {
    r = structured_binding(st);
  } else if (c == 'C' || c == 'D') {
    r = ctor_dtor_name(st);
  } else if (c == 'L') {
    advance(st, 1);
    r = source_name(st);
    if (r && !discriminator(st)) return nullptr;
  } else if (c == 'U') {
    if (peek_next(st) == 't') {
      advance(st, 2);
      // "Ut_" numbers the unnamed type 0 and "Ut0_" numbers it 1.
      int32_t num = compact_number(st);
      if (num < 0) return nullptr;
      r = make_number_kind(st, ITC_UNNAMED_TYPE, num);
    } else if (peek_next(st) == 'l') {
      r = lambda(st);
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  if (!r) return nullptr;
  if (module) r = make_comp(st, ITC_MODULE_ENTITY, r, module);
  if (r && peek(st) == 'B') r = abi_tags(st, r);
  if (r && is_friend) r = make_comp(st, ITC_FRIEND, r, nullptr);
  if (r && scope) r = make_comp(st, ITC_QUAL_NAME, scope, r);
  return r;
}

// cv-qualifiers and exception specifications before a type or in a nested name;
// returns the slot that takes what they qualify.
comp** cv_qualifiers(state* st, comp** pret, bool member_fn) {
  // Builds the qualifiers as a chain linked through left, each new node below the previous one,
  // and returns the last left slot. For "KVi", *pret becomes CONST whose left is VOLATILE, and the
  // returned slot is VOLATILE's left, where the caller puts int. Dx, Do, DO expr E and Dw list E
  // add transaction-safe, noexcept and throw-spec nodes, with any operand on the right. A bad
  // noexcept expression, a bad throw list or a full array returns null.
  comp** start = pret;
  char c = peek(st);
  while (c == 'r' || c == 'V' || c == 'K' ||
         (c == 'D' && (peek_next(st) == 'x' || peek_next(st) == 'o' || peek_next(st) == 'O' || peek_next(st) == 'w'))) {
    advance(st, 1);
    itanium_component_kind k;
    comp* right = nullptr;
    if (c == 'r') {
      k = member_fn ? ITC_RESTRICT_THIS : ITC_RESTRICT;
    } else if (c == 'V') {
      k = member_fn ? ITC_VOLATILE_THIS : ITC_VOLATILE;
    } else if (c == 'K') {
      k = member_fn ? ITC_CONST_THIS : ITC_CONST;
    } else {
      char d = next_char(st);
      if (d == 'x') {
        k = ITC_TRANSACTION_SAFE;
      } else if (d == 'o' || d == 'O') {
        k = ITC_NOEXCEPT;
        if (d == 'O') {
          right = expression(st);
          if (!right || !check_char(st, 'E')) return nullptr;
        }
      } else {
        k = ITC_THROW_SPEC;
        right = parmlist(st);
        if (!right || !check_char(st, 'E')) return nullptr;
      }
    }
    *pret = make_comp(st, k, nullptr, right);
    if (!*pret) return nullptr;
    pret = &(*pret)->u.binary.left;
    c = peek(st);
  }
  // Applies only to a plain type followed by 'F'. The walk covers exactly the nodes this call
  // added, and exception-spec nodes keep their kinds.
  if (!member_fn && c == 'F') {
    // Qualifiers in front of a function type qualify its object parameter.
    for (comp** p = start; p != pret; p = &(*p)->u.binary.left) {
      switch ((*p)->kind) {
        case ITC_RESTRICT:
          (*p)->kind = ITC_RESTRICT_THIS;
          break;
        case ITC_VOLATILE:
          (*p)->kind = ITC_VOLATILE_THIS;
          break;
        case ITC_CONST:
          (*p)->kind = ITC_CONST_THIS;
          break;
        default:
          break;
      }
    }
  }
  return pret;
}

// R wraps c as an lvalue ref-qualifier and O as an rvalue one. c may be null, as nested_name
// passes it, because these kinds need no child when made.
comp* ref_qualifier(state* st, comp* c) {
  char p = peek(st);
  if (p == 'R' || p == 'O') {
    advance(st, 1);
    c = make_comp(st, p == 'R' ? ITC_REFERENCE_THIS : ITC_RVALUE_REFERENCE_THIS, c, nullptr);
  }
  return c;
}

// Reads N, then either H for an explicit-object member function or the cv- and ref-qualifiers of
// the implied object, then a substitutable prefix, then E. For "NK3foo3barE", ret becomes
// CONST_THIS and its left receives QUAL_NAME(foo, bar). The H or ref-qualifier node goes on top
// last and takes the whole chain as its left.
comp* nested_name(state* st) {
  if (!check_char(st, 'N')) return nullptr;
  comp* ret = nullptr;
  comp** pret;
  comp* rqual;
  if (peek(st) == 'H') {
    advance(st, 1);
    pret = &ret;
    rqual = make_comp(st, ITC_XOBJ_MEMBER_FUNCTION, nullptr, nullptr);
    if (!rqual) return nullptr;
  } else {
    pret = cv_qualifiers(st, &ret, true);
    if (!pret) return nullptr;
    rqual = ref_qualifier(st, nullptr);
  }
  *pret = prefix(st, true);
  if (!*pret) return nullptr;
  if (rqual) {
    rqual->u.binary.left = ret;
    ret = rqual;
  }
  if (!check_char(st, 'E')) return nullptr;
  return ret;
}

// "T_" is parameter 0 and "T0_" is parameter 1, numbered by compact_number.
comp* template_param(state* st) {
  if (!check_char(st, 'T')) return nullptr;
  int32_t n = compact_number(st);
  if (n < 0) return nullptr;
  return make_number_kind(st, ITC_TEMPLATE_PARAM, n);
}

// Folds each component into ret: a name becomes QUAL_NAME(ret, name) and template arguments become
// TEMPLATE(ret, args). decltype and template parameters may only start the chain; template
// arguments and 'M' may only follow something. When substable is set, every intermediate result
// except the last is added, because the loop breaks on 'E' before adding; for "3foo3barE" only foo
// is added here. Running out of input fails.
comp* prefix(state* st, bool substable) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  comp* ret = nullptr;
  for (;;) {
    char c = peek(st);
    if (c == '\0') return nullptr;
    if (c == 'D' && (peek_next(st) == 'T' || peek_next(st) == 't')) {
      if (ret) return nullptr;
      ret = type(st);
    } else if (c == 'I') {
      if (!ret) return nullptr;
      comp* args = template_args(st);
      if (!args) return nullptr;
      ret = make_comp(st, ITC_TEMPLATE, ret, args);
    } else if (c == 'T') {
      if (ret) return nullptr;
      ret = template_param(st);
    } else if (c == 'M') {
      // Closure prefix of a data-member initializer; already a substitution.
      if (!ret) return nullptr;
      advance(st, 1);
      continue;
    } else {
      comp* module = nullptr;
      // A substitution that names a module is not a component itself; it prefixes the unqualified
      // name read next.
      if (c == 'S') {
        module = substitution(st, true);
        if (!module) return nullptr;
        if (module->kind != ITC_MODULE_NAME && module->kind != ITC_MODULE_PARTITION) {
          if (ret) return nullptr;
          ret = module;
          continue;
        }
      }
      ret = unqualified_name(st, ret, module);
    }
    if (!ret) return nullptr;
    if (peek(st) == 'E') break;
    if (substable && !add_substitution(st, ret)) return nullptr;
  }
  return ret;
}

// Reads Z encoding E, then either 's' plus a discriminator for a string literal, or an optional
// "d" default-argument number followed by a name and its discriminator. Lambdas and unnamed types
// carry their own numbers and take no discriminator. The function is parsed with top_level false,
// so it always keeps its parameter types.
comp* local_name(state* st) {
  if (!check_char(st, 'Z')) return nullptr;
  comp* function = encoding(st, false);
  if (!function || !check_char(st, 'E')) return nullptr;
  comp* entity;
  if (peek(st) == 's') {
    advance(st, 1);
    if (!discriminator(st)) return nullptr;
    entity = make_name(st, ITN("string literal"));
  } else {
    int32_t num = -1;
    if (peek(st) == 'd') {
      advance(st, 1);
      num = compact_number(st);
      if (num < 0) return nullptr;
    }
    entity = name(st);
    if (entity && entity->kind != ITC_LAMBDA && entity->kind != ITC_UNNAMED_TYPE && !discriminator(st)) return nullptr;
    if (num >= 0) entity = make_unary_num(st, ITC_DEFAULT_ARG, entity, num);
  }
  if (!entity) return nullptr;
  // The enclosing function's return type would read as if it belonged to the entity.
  if (function->kind == ITC_TYPED_NAME && itc_right(function)->kind == ITC_FUNCTION_TYPE)
    itc_right(function)->u.binary.left = nullptr;
  return make_comp(st, ITC_LOCAL_NAME, function, entity);
}

// Sends N to nested_name, Z to local_name and U to unqualified_name. Anything else is an unscoped
// name, optionally after "St", or a substitution; for example, "St3foo" gives QUAL_NAME(std, foo)
// through unqualified_name's scope. A module substitution prefixes the next name. Any other
// substitution is the name itself and may not follow St.
comp* name(state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  switch (c) {
    case 'N':
      return nested_name(st);
    case 'Z':
      return local_name(st);
    case 'U':
      return unqualified_name(st, nullptr, nullptr);
    default:
      break;
  }
  comp* dc = nullptr;
  comp* module = nullptr;
  bool subst = false;
  if (c == 'S') {
    if (peek_next(st) == 't') {
      advance(st, 2);
      dc = make_name(st, ITN("std"));
      if (!dc) return nullptr;
    }
    if (peek(st) == 'S') {
      module = substitution(st, false);
      if (!module) return nullptr;
      if (module->kind != ITC_MODULE_NAME && module->kind != ITC_MODULE_PARTITION) {
        if (dc) return nullptr;
        subst = true;
        dc = module;
        module = nullptr;
      }
    }
  }
  if (!subst) dc = unqualified_name(st, dc, module);
  if (dc && peek(st) == 'I') {
    // An unscoped template name is a substitution candidate.
    if (!subst && !add_substitution(st, dc)) return nullptr;
    dc = make_comp(st, ITC_TEMPLATE, dc, template_args(st));
  }
  return dc;
}

// Looks through qualified and local names to the innermost entity. It returns true only for
// constructors, destructors and conversion operators, which has_return_type uses to exclude them.
bool is_ctor_dtor_or_conversion(const comp* c) {
  while (c) {
    switch (c->kind) {
      case ITC_QUAL_NAME:
      case ITC_LOCAL_NAME:
        c = itc_right(c);
        break;
      case ITC_CTOR:
      case ITC_DTOR:
      case ITC_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Decides whether bare_function_type reads a return type first. The answer is true only for a
// template-id that is not a constructor, destructor or conversion; the walk looks through local
// names to the entity and through function qualifiers to what they wrap. In "_Z1fIiEvv" the name
// is TEMPLATE(f, <int>), so the first 'v' is the return type. In "_Z1fv" the name is plain, so its
// 'v' is the parameter list.
bool has_return_type(const comp* c) {
  while (c) {
    if (c->kind == ITC_LOCAL_NAME) {
      c = itc_right(c);
    } else if (itc_is_fnqual(c->kind)) {
      c = itc_left(c);
    } else {
      return c->kind == ITC_TEMPLATE && !is_ctor_dtor_or_conversion(itc_left(c));
    }
  }
  return false;
}

// Reads a name and, when more follows, its function type. At top level without DEMANGLE_PARAMS the
// rest of the input is ignored: function-qualifier wrappers are peeled from the name, and from a
// local name's entity, and the bare name is returned. Otherwise end of input or 'E' means a data
// name, a trailing 'Q' adds a requires-clause, and the result is TYPED_NAME(name, type).
comp* encoding(state* st, bool top_level) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  comp* dc = name(st);
  if (!dc) return nullptr;
  if (top_level && !(st->options & DEMANGLE_PARAMS)) {
    // Without parameters, member-function qualifiers have nothing to print beside.
    while (itc_is_fnqual(dc->kind)) {
      dc = itc_left(dc);
      if (!dc) return nullptr;
    }
    if (dc->kind == ITC_LOCAL_NAME) {
      comp* e = itc_right(dc);
      while (e && itc_is_fnqual(e->kind)) e = itc_left(e);
      if (!e) return nullptr;
      dc->u.binary.right = e;
    }
    return dc;
  }
  char c = peek(st);
  if (c == '\0' || c == 'E') return dc;
  comp* ftype = bare_function_type(st, has_return_type(dc));
  if (!ftype) return nullptr;
  // Inside another encoding, a local entity's own function type loses its return type; at top
  // level it keeps it.
  if (!top_level && dc->kind == ITC_LOCAL_NAME && ftype->kind == ITC_FUNCTION_TYPE) ftype->u.binary.left = nullptr;
  if (peek(st) == 'Q') {
    advance(st, 1);
    ftype = make_comp(st, ITC_CONSTRAINTS, ftype, expression(st));
    if (!ftype) return nullptr;
  }
  return make_comp(st, ITC_TYPED_NAME, dc, ftype);
}

// Reads types into an ARGLIST chain linked through right. It stops at end, '.', 'E', 'Q', or a
// ref-qualifier directly before 'E' ("RE" or "OE"), which function_type reads next. An empty list
// fails, so a function type always has at least one entry; "v" alone leaves one entry whose left
// is null.
comp* parmlist(state* st) {
  comp* list = nullptr;
  comp** slot = &list;
  for (;;) {
    char c = peek(st);
    if (c == '\0' || c == '.' || c == 'E' || c == 'Q') break;
    if ((c == 'R' || c == 'O') && peek_next(st) == 'E') break;
    comp* t = type(st);
    if (!t) return nullptr;
    *slot = make_comp(st, ITC_ARGLIST, t, nullptr);
    if (!*slot) return nullptr;
    slot = &(*slot)->u.binary.right;
  }
  if (!list) return nullptr;
  // A lone void means no parameters.
  if (!itc_right(list) && itc_left(list)->kind == ITC_BUILTIN_TYPE && itc_left(list)->u.builtin.type->print == ITB_VOID)
    list->u.binary.left = nullptr;
  return list;
}

// A leading 'J' forces a return type even when has_return is false. Without a return type,
// FUNCTION_TYPE's left is null.
comp* bare_function_type(state* st, bool has_return) {
  if (peek(st) == 'J') {
    advance(st, 1);
    has_return = true;
  }
  comp* ret = nullptr;
  if (has_return) {
    ret = type(st);
    if (!ret) return nullptr;
  }
  comp* parms = parmlist(st);
  if (!parms) return nullptr;
  return make_comp(st, ITC_FUNCTION_TYPE, ret, parms);
}

// Reads F, an optional Y, a return type and parameters, an optional ref-qualifier, and E.
// function_nesting counts open function types and, unless DEMANGLE_NO_RECURSE_LIMIT is set,
// refuses to open another past ITANIUM_RECURSION_LIMIT. Every path after F decrements it, so a
// failure leaves the count balanced. A ref-qualifier wraps the function type, and type() later
// lifts it above any cv-qualifiers.
comp* function_type(state* st) {
  bool limited = !(st->options & DEMANGLE_NO_RECURSE_LIMIT);
  if (limited && st->function_nesting > ITANIUM_RECURSION_LIMIT) return nullptr;
  if (!check_char(st, 'F')) return nullptr;
  ++st->function_nesting;
  if (peek(st) == 'Y') advance(st, 1);  // extern "C"
  comp* r = bare_function_type(st, true);
  r = ref_qualifier(st, r);
  if (!check_char(st, 'E')) r = nullptr;
  --st->function_nesting;
  return r;
}

// "A_" has no dimension, "A10_i" keeps "10" as raw text, and any other start is read as an
// expression. The element type is the right child; a null dimension is allowed because ARRAY_TYPE
// only needs its right child.
comp* array_type(state* st) {
  if (!check_char(st, 'A')) return nullptr;
  comp* dim = nullptr;
  if (peek(st) == '_') {
    dim = nullptr;
  } else if (cc_is_digit(peek(st))) {
    const char* s = st->position;
    while (cc_is_digit(peek(st))) advance(st, 1);
    dim = make_name(st, s, static_cast<int32_t>(st->position - s));
    if (!dim) return nullptr;
  } else {
    dim = expression(st);
    if (!dim) return nullptr;
  }
  if (!check_char(st, '_')) return nullptr;
  return make_comp(st, ITC_ARRAY_TYPE, dim, type(st));
}

// Called after "Dv": a number, '_', then the element type, so "Dv4_f" gives VECTOR_TYPE(4, float).
// For a dependent size the form is '_', an expression, '_', then the type.
comp* vector_type(state* st) {
  comp* dim;
  if (peek(st) == '_') {
    advance(st, 1);
    dim = expression(st);
  } else {
    int32_t n;
    if (!parse_number(st, &n)) return nullptr;
    dim = make_number_kind(st, ITC_NUMBER, n);
  }
  if (!dim || !check_char(st, '_')) return nullptr;
  return make_comp(st, ITC_VECTOR_TYPE, dim, type(st));
}

// Both parts are types: the class on the left and the member type on the right, so "M3FooFivE" is
// a pointer to a member function of Foo.
comp* ptrmem_type(state* st) {
  if (!check_char(st, 'M')) return nullptr;
  comp* cl = type(st);
  if (!cl) return nullptr;
  comp* mem = type(st);
  return make_comp(st, ITC_PTRMEM_TYPE, cl, mem);
}

// Matches the loop condition of cv_qualifiers, so type() takes that path exactly when at least one
// qualifier will be consumed.
bool next_is_type_qual(const state* st) {
  char c = peek(st);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c == 'D') {
    char d = peek_next(st);
    return d == 'x' || d == 'o' || d == 'O' || d == 'w';
  }
  return false;
}

// Has two paths: a run of qualifiers completed by the type they qualify, or one production chosen
// by the first character. Every result is added as a substitution except builtins, the fixed D
// forms (auto, decltype(auto) and the D builtins), plain substitution references and bare standard
// abbreviations. decltype, pack expansions, vector types and substituted templates that take
// arguments here are added.
comp* type(state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  if (next_is_type_qual(st)) {
    comp* ret = nullptr;
    comp** pret = cv_qualifiers(st, &ret, false);
    if (!pret) return nullptr;
    // Qualifiers of a function type apply to its object parameter, so the bare
    // function type is not a substitution of its own.
    *pret = peek(st) == 'F' ? function_type(st) : type(st);
    if (!*pret) return nullptr;
    // Traced on "KFvvRE": cv_qualifiers makes K a CONST_THIS because F follows, and function_type
    // returns REFERENCE_THIS over the function type. The swap below then yields REFERENCE_THIS ->
    // CONST_THIS -> FUNCTION_TYPE.
    if ((*pret)->kind == ITC_RVALUE_REFERENCE_THIS || (*pret)->kind == ITC_REFERENCE_THIS) {
      // The ref-qualifier prints after the cv-qualifiers.
      comp* fn = itc_left(*pret);
      (*pret)->u.binary.left = ret;
      ret = *pret;
      *pret = fn;
    }
    if (!add_substitution(st, ret)) return nullptr;
    return ret;
  }
  bool can_subst = true;
  comp* ret = nullptr;
  char c = peek(st);
  switch (c) {
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'h':
    case 'i':
    case 'j':
    case 'l':
    case 'm':
    case 'n':
    case 'o':
    case 's':
    case 't':
    case 'v':
    case 'w':
    case 'x':
    case 'y':
    case 'z':
      // The row index is the letter's distance from 'a', matching the builtin table layout.
      ret = make_builtin(st, c - 'a');
      can_subst = false;
      advance(st, 1);
      break;
    case 'u':
      advance(st, 1);
      // A vendor type named by its source name; a failed name fails through make_comp.
      ret = make_comp(st, ITC_VENDOR_TYPE, source_name(st), nullptr);
      break;
    case 'F':
      ret = function_type(st);
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'N':
    case 'Z':
      ret = name(st);
      break;
    case 'A':
      ret = array_type(st);
      break;
    case 'M':
      ret = ptrmem_type(st);
      break;
    case 'T':
      // A template parameter followed by arguments, such as "T_IiE", first adds the parameter
      // itself as a substitution. The TEMPLATE node is then added after the switch.
      ret = template_param(st);
      if (ret && peek(st) == 'I') {
        if (!st->is_conversion) {
          if (!add_substitution(st, ret)) return nullptr;
          ret = make_comp(st, ITC_TEMPLATE, ret, template_args(st));
        } else {
          // In a conversion operator's type the arguments may belong to the
          // operator instead; keep them only when another list follows.
          const char* pos = st->position;
          // The rollback restores position, the component and substitution counts, and last_name,
          // discarding everything the tentative read made. steps is not restored, so the budget
          // still covers the repeated read.
          int32_t used = st->used, sub_used = st->sub_used;
          comp* last = st->last_name;
          comp* args = template_args(st);
          if (args && peek(st) == 'I') {
            if (!add_substitution(st, ret)) return nullptr;
            ret = make_comp(st, ITC_TEMPLATE, ret, args);
          } else {
            st->position = pos;
            st->used = used;
            st->sub_used = sub_used;
            st->last_name = last;
          }
        }
      }
      break;
    // O, P, R, C and G each wrap one type as rvalue reference, pointer, reference, complex or
    // imaginary; a failed inner type makes make_comp fail.
    case 'O':
      advance(st, 1);
      ret = make_comp(st, ITC_RVALUE_REFERENCE, type(st), nullptr);
      break;
    case 'P':
      advance(st, 1);
      ret = make_comp(st, ITC_POINTER, type(st), nullptr);
      break;
    case 'R':
      advance(st, 1);
      ret = make_comp(st, ITC_REFERENCE, type(st), nullptr);
      break;
    case 'C':
      advance(st, 1);
      ret = make_comp(st, ITC_COMPLEX, type(st), nullptr);
      break;
    case 'G':
      advance(st, 1);
      ret = make_comp(st, ITC_IMAGINARY, type(st), nullptr);
      break;
    // A vendor qualifier, optionally a template-id, applied to the type that follows. The type is
    // the left child and the qualifier the right.
    case 'U': {
      advance(st, 1);
      comp* q = source_name(st);
      if (q && peek(st) == 'I') q = make_comp(st, ITC_TEMPLATE, q, template_args(st));
      if (!q) return nullptr;
      ret = make_comp(st, ITC_VENDOR_TYPE_QUAL, type(st), q);
      break;
    }
    case 'S': {
      // S followed by a digit, '_' or uppercase letter refers to an earlier entry, e.g. "S_" or
      // "S0_". S with a lowercase letter goes through name(), which handles "St" and the table
      // abbreviations.
      char d = peek_next(st);
      if (cc_is_digit(d) || d == '_' || cc_is_upper(d)) {
        ret = substitution(st, false);
        // A substituted template name may take arguments here.
        if (ret && peek(st) == 'I')
          ret = make_comp(st, ITC_TEMPLATE, ret, template_args(st));
        else
          can_subst = false;
      } else {
        ret = name(st);
        // A complete standard abbreviation is no new candidate.
        if (ret && ret->kind == ITC_SUB_STD) can_subst = false;
      }
      break;
    }
    case 'D': {
      // D forms are not substitutions unless their case sets can_subst again, as decltype, pack
      // expansion and vector types do.
      can_subst = false;
      advance(st, 1);
      char d = next_char(st);
      switch (d) {
        case 'T':
        case 't': {
          ret = make_comp(st, ITC_DECLTYPE, expression(st), nullptr);
          if (ret && !check_char(st, 'E')) ret = nullptr;
          can_subst = true;
          break;
        }
        case 'p':
          ret = make_comp(st, ITC_PACK_EXPANSION, type(st), nullptr);
          can_subst = true;
          break;
        case 'a':
          ret = make_name(st, ITN("auto"));
          break;
        case 'c':
          ret = make_name(st, ITN("decltype(auto)"));
          break;
        case 'f':
          // These rows follow the table in order: Df, Dd, De, Dh, Du, Ds, Di and Dn read rows 26
          // to 33.
          ret = make_builtin(st, 26);
          break;
        case 'd':
          ret = make_builtin(st, 27);
          break;
        case 'e':
          ret = make_builtin(st, 28);
          break;
        case 'h':
          ret = make_builtin(st, 29);
          break;
        case 'u':
          ret = make_builtin(st, 30);
          break;
        case 's':
          ret = make_builtin(st, 31);
          break;
        case 'i':
          ret = make_builtin(st, 32);
          break;
        case 'n':
          ret = make_builtin(st, 33);
          break;
        // "DF16b" selects the bfloat16 row, and any number other than 16 before 'b' fails.
        // "DF<n>_" and "DF<n>x" make an extended builtin carrying n and the suffix; "DF32x" gives
        // arg 32 with suffix 'x'. n above 32767 is refused so it fits the int16_t field.
        case 'F': {
          int32_t n;
          if (!cc_is_digit(peek(st)) || !parse_number(st, &n)) return nullptr;
          if (peek(st) == 'b') {
            if (n != 16) return nullptr;
            advance(st, 1);
            ret = make_builtin(st, ITANIUM_BUILTIN_BFLOAT16);
            break;
          }
          char suffix = 0;
          if (peek(st) == 'x')
            suffix = 'x';
          else if (peek(st) != '_')
            return nullptr;
          if (n > 32767) return nullptr;
          advance(st, 1);
          ret = make_empty(st);
          if (ret) {
            ret->kind = ITC_EXTENDED_BUILTIN_TYPE;
            ret->u.extended_builtin.type = &itanium_builtin_types[ITANIUM_BUILTIN_FLOAT_N];
            ret->u.extended_builtin.arg = static_cast<int16_t>(n);
            ret->u.extended_builtin.suffix = suffix;
          }
          break;
        }
        case 'v':
          ret = vector_type(st);
          can_subst = true;
          break;
        default:
          return nullptr;
      }
      break;
    }
    default:
      return nullptr;
  }
  if (!ret) return nullptr;
  if (can_subst && !add_substitution(st, ret)) return nullptr;
  return ret;
}

// Seq-ids are base 36, digits then uppercase letters, offset by one so that "S_" is entry 0: "S0_"
// is 1, "SA_" is 11 and "S10_" is 37. The overflow test keeps id * 36 + v within 0x7ffffffe before
// the increment, and an id at or past sub_used fails. Otherwise the letter after S is looked up in
// the abbreviation table.
comp* substitution(state* st, bool in_prefix) {
  if (!check_char(st, 'S')) return nullptr;
  char c = peek(st);
  if (c == '_' || cc_is_digit(c) || cc_is_upper(c)) {
    uint32_t id = 0;
    if (c != '_') {
      for (;;) {
        c = peek(st);
        uint32_t v;
        if (cc_is_digit(c))
          v = static_cast<uint32_t>(c - '0');
        else if (cc_is_upper(c))
          v = static_cast<uint32_t>(c - 'A' + 10);
        else
          break;
        if (id > (0x7ffffffeu - v) / 36) return nullptr;
        id = id * 36 + v;
        advance(st, 1);
      }
      ++id;
    }
    if (!check_char(st, '_')) return nullptr;
    if (id >= static_cast<uint32_t>(st->sub_used)) return nullptr;
    return st->subs[id];
  }
  bool verbose = (st->options & DEMANGLE_VERBOSE) != 0;
  // Inside a prefix, an abbreviation directly followed by C or D gets the spelled-out text even
  // without DEMANGLE_VERBOSE.
  if (!verbose && in_prefix) {
    char d = peek_next(st);
    if (d == 'C' || d == 'D') verbose = true;
  }
  for (const itanium_std_sub_row& row : itanium_std_subs) {
    if (row.code != c) continue;
    advance(st, 1);
    // last_name is set before the main node, so a C or D code after the abbreviation takes the
    // class name from the table.
    if (row.ctor_name) st->last_name = make_sub(st, row.ctor_name);
    comp* dc = make_sub(st, verbose ? row.full_text : row.simple_text);
    // A plain abbreviation is never added to the table, but one carrying ABI tags is added as a
    // new entry.
    if (dc && peek(st) == 'B') {
      dc = abi_tags(st, dc);
      if (!add_substitution(st, dc)) return nullptr;
    }
    return dc;
  }
  return nullptr;
}

comp* template_args_body(state* st) {
  comp* hold = st->last_name;
  if (peek(st) == 'E') {
    advance(st, 1);
    return make_comp(st, ITC_TEMPLATE_ARGLIST, nullptr, nullptr);
  }
  comp* list = nullptr;
  comp** slot = &list;
  comp* constraints = nullptr;
  for (;;) {
    comp* a = template_arg(st);
    if (!a) return nullptr;
    *slot = make_comp(st, ITC_TEMPLATE_ARGLIST, a, nullptr);
    if (!*slot) return nullptr;
    slot = &(*slot)->u.binary.right;
    if (peek(st) == 'Q') {
      advance(st, 1);
      constraints = expression(st);
      if (!constraints || peek(st) != 'E') return nullptr;
    }
    if (peek(st) == 'E') {
      advance(st, 1);
      break;
    }
    if (peek(st) == '\0') return nullptr;
  }
  st->last_name = hold;
  if (constraints) list = make_comp(st, ITC_CONSTRAINTS, list, constraints);
  return list;
}

comp* template_args(state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  if (peek(st) != 'I' && peek(st) != 'J') return nullptr;
  advance(st, 1);
  return template_args_body(st);
}

comp* expr_primary(state* st);

comp* template_arg(state* st) {
  switch (peek(st)) {
    case 'X': {
      advance(st, 1);
      comp* r = expression(st);
      if (!r || !check_char(st, 'E')) return nullptr;
      return r;
    }
    case 'L':
      return expr_primary(st);
    case 'I':
    case 'J':
      return template_args(st);  // an argument pack
    default:
      return type(st);
  }
}

// Reads expressions until the terminator, chained as ARGLIST through right. An immediate
// terminator gives one ARGLIST node with both children null, which is distinct from failure.
// Running out of input fails.
comp* exprlist(state* st, char terminator) {
  if (peek(st) == terminator) {
    advance(st, 1);
    return make_comp(st, ITC_ARGLIST, nullptr, nullptr);
  }
  comp* list = nullptr;
  comp** slot = &list;
  for (;;) {
    comp* a = expression_1(st);
    if (!a) return nullptr;
    *slot = make_comp(st, ITC_ARGLIST, a, nullptr);
    if (!*slot) return nullptr;
    slot = &(*slot)->u.binary.right;
    if (check_char(st, terminator)) break;
    if (peek(st) == '\0') return nullptr;
  }
  return list;
}

// L, then either an external name (_Z or Z, parsed as a nested mangled name) or a type followed by
// value text kept raw up to E. "Li5E" gives LITERAL(int, "5") and "Lin3E" gives LITERAL_NEG(int,
// "3"). "LDnE" returns the decltype(nullptr) builtin itself.
comp* expr_primary(state* st) {
  if (!check_char(st, 'L')) return nullptr;
  comp* ret;
  if (peek(st) == '_' || peek(st) == 'Z') {
    ret = mangled_name(st, false);
  } else {
    comp* t = type(st);
    if (!t) return nullptr;
    if (t->kind == ITC_BUILTIN_TYPE && t->u.builtin.type == &itanium_builtin_types[33] && peek(st) == 'E') {
      advance(st, 1);
      return t;  // "LDnE": nullptr itself
    }
    itanium_component_kind k = ITC_LITERAL;
    if (peek(st) == 'n') {
      k = ITC_LITERAL_NEG;
      advance(st, 1);
    }
    const char* s = st->position;
    while (peek(st) != 'E') {
      if (peek(st) == '\0') return nullptr;
      advance(st, 1);
    }
    ret = make_comp(st, k, t, make_name(st, s, static_cast<int32_t>(st->position - s)));
  }
  if (!ret || !check_char(st, 'E')) return nullptr;
  return ret;
}

// True only for an operator-table node with exactly that code; casts, conversions and vendor
// operators never match.
bool op_is(const comp* op, const char* code) {
  return op && op->kind == ITC_OPERATOR && std::strcmp(op->u.oper.op->code, code) == 0;
}

// After "sr" comes either the newer form (prefix, 'E', name) or the older form (type, name). The
// newer form is chosen while unresolved_name_state is nonzero and the next character can start a
// prefix, and its prefix adds no substitutions. The name may carry template arguments, and the
// result is QUAL_NAME(scope, name).
comp* unresolved_name(state* st) {
  advance(st, 2);  // "sr"
  comp* t;
  char c = peek(st);
  if (st->unresolved_name_state != 0 && (cc_is_digit(c) || cc_is_lower(c) || c == 'C' || c == 'U' || c == 'L')) {
    // The newer "sr <prefix> E <name>" form; on failure the entry retries with the
    // older "sr <type> <name>" reading.
    st->unresolved_name_state = -1;
    t = prefix(st, false);
    if (peek(st) == 'E') advance(st, 1);
  } else {
    t = type(st);
  }
  comp* nm = unqualified_name(st, nullptr, nullptr);
  if (nm && peek(st) == 'I') nm = make_comp(st, ITC_TEMPLATE, nm, template_args(st));
  return make_comp(st, ITC_QUAL_NAME, t, nm);
}

// Checks the first two characters for the special expression forms. Otherwise it falls back to an
// operator code, whose operand count decides how many operands follow and how each is read.
comp* expression_1(state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  char d = peek_next(st);
  if (c == 'L') return expr_primary(st);
  if (c == 'T') return template_param(st);
  if (c == 's' && d == 'r') return unresolved_name(st);
  if (c == 's' && d == 'p') {
    advance(st, 2);
    return make_comp(st, ITC_PACK_EXPANSION, expression_1(st), nullptr);
  }
  // "fpT" is index 0, "fp_" is 1 and "fp0_" is 2, one above compact_number, so 0 stays reserved
  // for fpT.
  if (c == 'f' && d == 'p') {
    advance(st, 2);
    int32_t index;
    if (peek(st) == 'T') {
      advance(st, 1);
      index = 0;
    } else {
      index = compact_number(st);
      if (index < 0 || index == 2147483647) return nullptr;
      ++index;
    }
    return make_number_kind(st, ITC_FUNCTION_PARAM, index);
  }
  // A bare source name, or "on" followed by an operator or destructor name, optionally with
  // template arguments.
  if (cc_is_digit(c) || (c == 'o' && d == 'n')) {
    if (c == 'o') advance(st, 2);
    comp* nm = unqualified_name(st, nullptr, nullptr);
    if (nm && peek(st) == 'I') return make_comp(st, ITC_TEMPLATE, nm, template_args(st));
    return nm;
  }
  // "il" list E is a braced list and "tl" type list E a typed one; the type is the left child and
  // the list the right.
  if ((c == 'i' || c == 't') && d == 'l') {
    advance(st, 2);
    comp* t = nullptr;
    if (c == 't') {
      t = type(st);
      if (!t) return nullptr;
    }
    comp* list = exprlist(st, 'E');
    return make_comp(st, ITC_INITIALIZER_LIST, t, list);
  }
  // A vendor expression whose arguments are read like template arguments but without an opening I.
  if (c == 'u') {
    advance(st, 1);
    comp* nm = source_name(st);
    comp* args = template_args_body(st);
    return make_comp(st, ITC_VENDOR_EXPR, nm, args);
  }

  comp* op = operator_name(st);
  if (!op) return nullptr;
  const char* code = nullptr;
  int32_t args;
  switch (op->kind) {
    case ITC_OPERATOR:
      code = op->u.oper.op->code;
      args = op->u.oper.op->args;
      // "st" takes a type operand, unlike "sz", which falls through to the expression reading
      // below.
      if (std::strcmp(code, "st") == 0) return make_comp(st, ITC_UNARY, op, type(st));
      break;
    case ITC_EXTENDED_OPERATOR:
      args = op->u.extended_operator.args;
      break;
    case ITC_CAST:
      args = 1;
      break;
    default:
      return nullptr;
  }
  switch (args) {
    case 0:
      return make_comp(st, ITC_NULLARY, op, nullptr);
    case 1: {
      bool suffix = false;
      if (code && (std::strcmp(code, "pp") == 0 || std::strcmp(code, "mm") == 0))
        suffix = !check_char(st, '_');  // "pp_"/"mm_" are the prefix forms
      comp* operand;
      // A cast followed by '_' takes a list of expressions up to E, "sP" takes template arguments
      // directly, and everything else takes a single expression.
      if (op->kind == ITC_CAST && check_char(st, '_'))
        operand = exprlist(st, 'E');
      else if (code && std::strcmp(code, "sP") == 0)
        operand = template_args_body(st);
      else
        operand = expression_1(st);
      // A postfix ++ or -- wraps its operand as BINARY_ARGS(operand, operand), a shape distinct
      // from the prefix form.
      if (suffix) operand = make_comp(st, ITC_BINARY_ARGS, operand, operand);
      return make_comp(st, ITC_UNARY, op, operand);
    }
    case 2: {
      if (!code) return nullptr;
      comp* left;
      // Named casts take a type first, fold codes starting with 'f' take the folded operator, and
      // "di" takes a designator name; every other operator takes an expression.
      if (op_is(op, "cc") || op_is(op, "dc") || op_is(op, "rc") || op_is(op, "sc"))
        left = type(st);
      else if (code[0] == 'f')
        left = operator_name(st);
      else if (std::strcmp(code, "di") == 0)
        left = unqualified_name(st, nullptr, nullptr);
      else
        left = expression_1(st);
      if (!left) return nullptr;
      comp* right;
      // A call takes its argument list up to E. For . and -> the member is a name, with optional
      // template arguments, unless it is written gs or sr, in which case it is read as an
      // expression.
      if (std::strcmp(code, "cl") == 0) {
        right = exprlist(st, 'E');
      } else if (std::strcmp(code, "dt") == 0 || std::strcmp(code, "pt") == 0) {
        char p = peek(st), q = peek_next(st);
        if ((p == 'g' && q == 's') || (p == 's' && q == 'r')) {
          right = expression_1(st);
        } else {
          right = unqualified_name(st, nullptr, nullptr);
          if (right && peek(st) == 'I') right = make_comp(st, ITC_TEMPLATE, right, template_args(st));
        }
      } else {
        right = expression_1(st);
      }
      // Any null operand makes both make_comp calls fail, so the whole binary node is null.
      return make_comp(st, ITC_BINARY, op, make_comp(st, ITC_BINARY_ARGS, left, right));
    }
    // qu and dX take three expressions, and fL and fR an operator plus two expressions. nw and na
    // take placement expressions up to '_', a type, and then E for no initializer, "pi" list E, or
    // an "il" list read by expression_1. The operands nest as TRINARY_ARG1(first,
    // TRINARY_ARG2(second, third)), where third may be null.
    case 3: {
      if (!code) return nullptr;
      comp *first, *second, *third;
      if (std::strcmp(code, "qu") == 0 || std::strcmp(code, "dX") == 0) {
        first = expression_1(st);
        second = first ? expression_1(st) : nullptr;
        third = second ? expression_1(st) : nullptr;
        if (!third) return nullptr;
      } else if (code[0] == 'f') {
        first = operator_name(st);
        second = first ? expression_1(st) : nullptr;
        third = second ? expression_1(st) : nullptr;
        if (!third) return nullptr;
      } else if (std::strcmp(code, "nw") == 0 || std::strcmp(code, "na") == 0) {
        first = exprlist(st, '_');
        if (!first) return nullptr;
        second = type(st);
        if (!second) return nullptr;
        if (peek(st) == 'E') {
          advance(st, 1);
          third = nullptr;
        } else if (peek(st) == 'p' && peek_next(st) == 'i') {
          advance(st, 2);
          third = exprlist(st, 'E');
          if (!third) return nullptr;
        } else if (peek(st) == 'i' && peek_next(st) == 'l') {
          third = expression_1(st);
          if (!third) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      return make_comp(st, ITC_TRINARY, op,
                       make_comp(st, ITC_TRINARY_ARG1, first, make_comp(st, ITC_TRINARY_ARG2, second, third)));
    }
    default:
      return nullptr;
  }
}

// Sets is_expression for the whole subtree so that a "cv" inside reads as a cast; unqualified_name
// clears it again around "on" operator names.
comp* expression(state* st) {
  bool was = st->is_expression;
  st->is_expression = true;
  comp* r = expression_1(st);
  st->is_expression = was;
  return r;
}

// c is the letter already read, or '\0' to read it here, as the covariant form does for each of
// its two offsets. The numbers are checked but not kept, so "h8_" and "vn8_16_" both simply pass.
bool call_offset(state* st, char c) {
  if (c == '\0') c = next_char(st);
  int32_t n;
  if (c == 'h') {
    if (!parse_number(st, &n)) return false;
  } else if (c == 'v') {
    if (!parse_number(st, &n) || !check_char(st, '_') || !parse_number(st, &n)) return false;
  } else {
    return false;
  }
  return check_char(st, '_');
}

// The length counts the '_' after it. "6_ab$Sc" gives len 6, so the 5 bytes "ab$Sc" are read and
// "ab", '/' and "c" are joined left-deep as COMPOUND_NAME nodes. $S, $_ and $$ stand for '/', '.'
// and '$'. Any other escape, a '$' at the last byte, or a length of 0 or 1 fails.
comp* java_resource(state* st) {
  int32_t len;
  if (!cc_is_digit(peek(st)) || !parse_number(st, &len) || len <= 1) return nullptr;
  if (!check_char(st, '_')) return nullptr;
  --len;
  if (st->end - st->position < len) return nullptr;
  const char* s = st->position;
  const char* e = s + len;
  st->position = e;
  comp* joined = nullptr;
  while (s < e) {
    comp* piece;
    if (*s == '$') {
      if (e - s < 2) return nullptr;
      char ch;
      switch (s[1]) {
        case 'S':
          ch = '/';
          break;
        case '_':
          ch = '.';
          break;
        case '$':
          ch = '$';
          break;
        default:
          return nullptr;
      }
      piece = make_character(st, ch);
      s += 2;
    } else {
      const char* run = s;
      while (s < e && *s != '$') ++s;
      piece = make_name(st, run, static_cast<int32_t>(s - run));
    }
    if (!piece) return nullptr;
    joined = joined ? make_comp(st, ITC_COMPOUND_NAME, joined, piece) : piece;
    if (!joined) return nullptr;
  }
  return make_comp(st, ITC_JAVA_RESOURCE, joined, nullptr);
}

// Reached after _Z when the next letter is T or G. T forms wrap a type (vtable, VTT, typeinfo and
// its name and function, Java class), a name (TLS init and wrapper), a template argument object,
// or a thunk's encoding after its call offsets. G forms cover guard variables, reference
// temporaries with their number, hidden aliases, transaction clones, Java resources and module
// initializers.
comp* special_name(state* st) {
  char c = next_char(st);
  if (c == 'T') {
    switch (next_char(st)) {
      case 'V':
        return make_comp(st, ITC_VTABLE, type(st), nullptr);
      case 'T':
        return make_comp(st, ITC_VTT, type(st), nullptr);
      case 'I':
        return make_comp(st, ITC_TYPEINFO, type(st), nullptr);
      case 'S':
        return make_comp(st, ITC_TYPEINFO_NAME, type(st), nullptr);
      case 'F':
        return make_comp(st, ITC_TYPEINFO_FN, type(st), nullptr);
      case 'J':
        return make_comp(st, ITC_JAVA_CLASS, type(st), nullptr);
      case 'H':
        return make_comp(st, ITC_TLS_INIT, name(st), nullptr);
      case 'W':
        return make_comp(st, ITC_TLS_WRAPPER, name(st), nullptr);
      case 'A':
        return make_comp(st, ITC_TPARM_OBJ, template_arg(st), nullptr);
      case 'h':
        if (!call_offset(st, 'h')) return nullptr;
        return make_comp(st, ITC_THUNK, encoding(st, false), nullptr);
      case 'v':
        if (!call_offset(st, 'v')) return nullptr;
        return make_comp(st, ITC_VIRTUAL_THUNK, encoding(st, false), nullptr);
      case 'c':
        if (!call_offset(st, '\0') || !call_offset(st, '\0')) return nullptr;
        return make_comp(st, ITC_COVARIANT_THUNK, encoding(st, false), nullptr);
      // The offset must be non-negative and is not kept. The node stores base on the left and
      // derived on the right.
      case 'C': {
        comp* derived = type(st);
        int32_t offset;
        if (!derived || !cc_is_digit(peek(st)) || !parse_number(st, &offset) || offset < 0 || !check_char(st, '_'))
          return nullptr;
        comp* base = type(st);
        // The vtable of the base part, laid out for the derived class.
        return make_comp(st, ITC_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return nullptr;
    }
  }
  if (c == 'G') {
    switch (next_char(st)) {
      case 'V':
        return make_comp(st, ITC_GUARD, name(st), nullptr);
      case 'R': {
        comp* nm = name(st);
        int32_t n;
        // A missing number after the name is accepted; parse_number then yields 0.
        if (!nm || !parse_number(st, &n)) return nullptr;
        return make_comp(st, ITC_REFTEMP, nm, make_number_kind(st, ITC_NUMBER, n));
      }
      case 'A':
        return make_comp(st, ITC_HIDDEN_ALIAS, encoding(st, false), nullptr);
      case 'T': {
        // "GTn" is a non-transaction clone, and any other letter after GT gives a transaction
        // clone.
        char k = next_char(st);
        if (k == '\0') return nullptr;
        return make_comp(st, k == 'n' ? ITC_NONTRANSACTION_CLONE : ITC_TRANSACTION_CLONE, encoding(st, false), nullptr);
      }
      case 'r':
        return java_resource(st);
      case 'I': {
        comp* module = nullptr;
        if (!module_names(st, &module) || !module) return nullptr;
        return make_comp(st, ITC_MODULE_INIT, module, nullptr);
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Reads _Z, then a special name or an encoding. At top level with DEMANGLE_PARAMS, each trailing
// clone suffix becomes CLONE(p, text). A suffix is '.', a run of lowercase letters, '_' and
// digits, then any number of '.'-digit groups, so ".x.1.2" is taken as one suffix.
comp* mangled_name(state* st, bool top_level) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  // Inside a literal the leading underscore may be missing.
  if (!check_char(st, '_') && top_level) return nullptr;
  if (!check_char(st, 'Z')) return nullptr;
  comp* p;
  if (peek(st) == 'G' || peek(st) == 'T')
    p = special_name(st);
  else
    p = encoding(st, top_level);
  if (p && top_level && (st->options & DEMANGLE_PARAMS)) {
    while (peek(st) == '.' && (cc_is_lower(peek_next(st)) || peek_next(st) == '_' || cc_is_digit(peek_next(st)))) {
      const char* s = st->position;
      const char* e = s + 2;
      while (e < st->end && (cc_is_lower(*e) || *e == '_' || cc_is_digit(*e))) ++e;
      while (st->end - e >= 2 && e[0] == '.' && cc_is_digit(e[1])) {
        e += 2;
        while (e < st->end && cc_is_digit(*e)) ++e;
      }
      st->position = e;
      p = make_comp(st, ITC_CLONE, p, make_name(st, s, static_cast<int32_t>(e - s)));
      if (!p) return nullptr;
    }
  }
  return p;
}

}  // namespace

// Parses from st's current position. st must already have arrays attached, as parse_arrays::attach
// does, or every maker returns null.
itanium_component* itanium_parse_mangled(itanium_parse_state* st, bool top_level) {
  return mangled_name(st, top_level);
}

itanium_component* itanium_parse_type(itanium_parse_state* st) { return type(st); }

// ---------------------------------------------------------------------------
// Entry points.

namespace {

// How itanium_demangle_callback classified its input: a _Z symbol, a _GLOBAL_ constructor or
// destructor symbol, or a bare type.
enum name_class { NC_MANGLED, NC_GLOBAL_CTOR, NC_GLOBAL_DTOR, NC_TYPE };

// Parses a whole name into st, whose arrays the caller owns; null on failure.
comp* parse_whole(state* st, name_class nc) {
  comp* dc;
  if (nc == NC_MANGLED) {
    dc = mangled_name(st, true);
  } else if (nc == NC_TYPE) {
    dc = type(st);
  } else {
    advance(st, 11);
    if (peek(st) == '_' && peek_next(st) == 'Z') {
      advance(st, 2);
      dc = (peek(st) == 'G' || peek(st) == 'T') ? special_name(st) : encoding(st, false);
    } else {
      if (st->position >= st->end) return nullptr;
      dc = make_name(st, st->position, static_cast<int32_t>(st->end - st->position));
    }
    dc = make_comp(st, nc == NC_GLOBAL_CTOR ? ITC_GLOBAL_CONSTRUCTORS : ITC_GLOBAL_DESTRUCTORS, dc, nullptr);
    // Position is forced to end, so the trailing-input test below passes for these symbols.
    st->position = st->end;
  }
  if (dc && (st->options & DEMANGLE_PARAMS) && peek(st) != '\0') dc = nullptr;
  if (st->steps > parse_step_limit(st)) dc = nullptr;
  return dc;
}

// Owns the storage every node and substitution entry points into, sized from the capacities
// itanium_init_parse computed. The tree is valid only while this object lives, so printing has to
// happen in its scope.
struct parse_arrays {
  std::vector<itanium_component> components;
  std::vector<itanium_component*> subs;
  void attach(state* st) {
    components.resize(static_cast<size_t>(st->capacity));
    subs.resize(static_cast<size_t>(st->sub_capacity));
    st->components = components.data();
    st->subs = subs.data();
  }
};

}  // namespace

int itanium_demangle_callback(const char* name, uint32_t options, itanium_callback cb, void* data) {
  if (!name || !cb) return 0;
  name_class nc;
  if (name[0] == '_' && name[1] == 'Z') {
    nc = NC_MANGLED;
  } else if (std::strncmp(name, "_GLOBAL_", 8) == 0 && (name[8] == '.' || name[8] == '_' || name[8] == '$') &&
             (name[9] == 'I' || name[9] == 'D') && name[10] == '_') {
    nc = name[9] == 'I' ? NC_GLOBAL_CTOR : NC_GLOBAL_DTOR;
  } else if (options & DEMANGLE_TYPES) {
    nc = NC_TYPE;
  } else {
    return 0;
  }
  size_t len = std::strlen(name);
  int32_t unresolved = 1;
  for (;;) {
    state st;
    itanium_init_parse(name, options, len, &st);
    st.unresolved_name_state = unresolved;
    // Without DEMANGLE_NO_RECURSE_LIMIT, a name longer than half of ITANIUM_RECURSION_LIMIT is
    // refused before any array is allocated.
    if (!(options & DEMANGLE_NO_RECURSE_LIMIT) && len * 2 > static_cast<size_t>(ITANIUM_RECURSION_LIMIT)) return 0;
    parse_arrays arrays;
    arrays.attach(&st);
    comp* dc = parse_whole(&st, nc);
    // The retry happens once, only when this parse tried the newer unresolved-name form and
    // failed, and it starts over with fresh arrays and state 0.
    if (!dc && st.unresolved_name_state == -1 && unresolved != 0) {
      unresolved = 0;
      continue;
    }
    if (!dc) return 0;
    return itanium_print_callback(options, dc, cb, data);
  }
}

int demangle_itanium_callback(const char* name, uint32_t options, itanium_callback cb, void* data) {
  return itanium_demangle_callback(name, options, cb, data);
}

// Uses the same flags as demangle_java, but streams the output to cb instead of collecting it.
int demangle_java_callback(const char* name, itanium_callback cb, void* data) {
  return itanium_demangle_callback(name, DEMANGLE_JAVA | DEMANGLE_PARAMS | DEMANGLE_RET_POSTFIX, cb, data);
}

// Collects the printer's output in one heap buffer. When the parse fails or oc.failed is set, the
// buffer is released with std::free and null is returned; otherwise the caller receives it.
char* demangle_itanium(const char* name, uint32_t options) {
  output_collector oc{};
  if (!itanium_demangle_callback(name, options, output_collector_append, &oc) || oc.failed) {
    std::free(oc.buf);
    return nullptr;
  }
  return oc.buf;
}

char* demangle_java(const char* name) {
  return demangle_itanium(name, DEMANGLE_JAVA | DEMANGLE_PARAMS | DEMANGLE_RET_POSTFIX);
}

// Constructor or destructor kind of a mangled name's entity (0 when it is neither).
static int ctor_dtor_kind(const char* name, itanium_component_kind want) {
  // Parses with DEMANGLE_ITANIUM and descends from the root: qualified and local names to their
  // right entity, typed names and templates to their left name. It returns the kind only when the
  // node it reaches is of the wanted kind. For "_ZN3FooD0Ev" it returns 1 for a destructor query
  // and 0 for a constructor query.
  if (!name) return 0;
  state st;
  itanium_init_parse(name, DEMANGLE_ITANIUM, std::strlen(name), &st);
  parse_arrays arrays;
  arrays.attach(&st);
  comp* dc = mangled_name(&st, true);
  while (dc) {
    switch (dc->kind) {
      case ITC_QUAL_NAME:
      case ITC_LOCAL_NAME:
        dc = itc_right(dc);
        break;
      case ITC_TYPED_NAME:
      case ITC_TEMPLATE:
        dc = itc_left(dc);
        break;
      case ITC_CTOR:
      case ITC_DTOR:
        return dc->kind == want ? dc->u.ctor.kind : 0;
      default:
        return 0;
    }
  }
  return 0;
}

// Constructor kinds follow the C digit, 1 to 5, while destructor codes D0, D1, D2, D4 and D5 give
// 1 to 5.
int itanium_ctor_kind(const char* name) { return ctor_dtor_kind(name, ITC_CTOR); }
int itanium_dtor_kind(const char* name) { return ctor_dtor_kind(name, ITC_DTOR); }
