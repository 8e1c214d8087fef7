// The script grammar as a recursive-descent parser over the scanner's tokens.
// One lookahead token is read lazily, so a start state entered before the
// next peek governs how that token is scanned; the few places where the
// lookahead was already scanned in the expression state give a NAME back.
// Nesting is counted and bounded; the first syntax error ends the link.
#include "ek/script/ekgram.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/script-reader.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"

namespace {

// ---- tokens ----

struct lookahead {
  // Whether `code` and `value` hold a scanned token not yet consumed; peek scans only when this is
  // false, and advance clears it, so the next token is scanned only when a rule first looks at it.
  bool have;
  // The token code from yylex: 0 at the end of the input, or scan_failed when the scanner stopped
  // with its own fatal message.
  int32_t code;
  // The token's value, moved out of the scanner's shared yylval; its name and bigint.str strings
  // belong to this lookahead and are freed by drop_values when it is consumed or reset.
  lex_value value;
};

// The error-context stack stores at most this many texts; deeper pushes are still counted, and
// syntax errors name a context only while the depth is 1 to 19.
constexpr int32_t error_context_limit = 20;

// One qualifier read after a PHDRS entry's type; phdr_entry gathers them all first, then folds
// them into the flags and expressions passed to lang_define_phdr.
struct phdr_qualifier {
  int32_t kind;  // 1 FILEHDR, 2 PHDRS, 3 FLAGS, 4 AT
  // The parenthesised expression for FLAGS and AT; null for FILEHDR and PHDRS, which take none.
  exp_node* value;
};

// The parser's state; each parse starts with a fresh record (reset_parser).
struct grammar_state {
  // The single lookahead token shared by every rule; it is filled by peek and emptied by advance.
  lookahead look = {};
  // Texts such as "VERSION script" pushed around a part of the parse; a syntax error names the
  // innermost one as "... in <context>".
  const char* error_contexts[error_context_limit] = {};
  int32_t error_context_depth = 0;
  // The number of live `nested` guards; passing max_nesting makes the guard report "memory
  // exhausted".
  int32_t nesting = 0;
  // Prefix operators and PHDRS qualifiers waiting for what they apply to; a
  // nested expression uses the prefixes above where it found them.
  std::vector<int32_t> pending_prefixes;
  // Scratch list for phdr_entry; it is cleared at the start of each entry, so it never holds
  // qualifiers from an earlier entry.
  std::vector<phdr_qualifier> pending_qualifiers;
  // True only while the body of KEEP ( ... ) is parsed, so each wild statement built inside is
  // created with the keep mark.
  bool keep_flag = false;
  // Set to the language named by extern "lang" { ... } while that block's patterns are parsed,
  // then restored to the outer value.
  const char* version_language = nullptr;  // none: C
  // The token a syntax error names.
  std::string error_token;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_grammar : grammar_state {};

// Makes or frees the grammar record through ek_run_part; grammar() dereferences it, so it must be
// made before any parse of this run.
void script_grammar_run_part(ek_run* run, bool make) { ek_run_part(run->grammar, make); }

namespace {

// Every rule reaches the parser state through the current run's record, so each run keeps its own
// lookahead, stacks and flags.
grammar_state& grammar() { return *ek_current_run->grammar; }

// The lookahead after the scanner's own fatal message: every rule fails on it
// and no syntax error is reported for it.
constexpr int32_t scan_failed = -1;

// Repeated peeks return the same token; a token is scanned only at the first peek after an
// advance, so it is scanned in the start state in force at that moment. A 0 code while the scanner
// reports failure becomes scan_failed, and yylval is moved and cleared so its strings have a
// single owner.
int32_t peek() {
  if (!grammar().look.have) {
    grammar().look.code = yylex();
    if (grammar().look.code == 0 && lex_failed()) grammar().look.code = scan_failed;
    grammar().look.value = lex_shared().yylval;
    lex_shared().yylval = {};
    grammar().look.have = true;
  }
  return grammar().look.code;
}

// Frees the lookahead's two owned strings and zeroes the value so no pointer to freed text
// remains.
void drop_values() {
  free(grammar().look.value.name);
  free(grammar().look.value.bigint.str);
  grammar().look.value = {};
}

// Consumes the lookahead and its values.
void advance() {
  // Peeking first makes advance consume the next token even when it has not been scanned yet,
  // instead of consuming nothing.
  peek();
  drop_values();
  grammar().look.have = false;
}

// Consumes the lookahead only when it has the given code; otherwise the token stays for the next
// rule.
bool accept(int32_t code) {
  if (peek() != code) return false;
  advance();
  return true;
}

// The scanner failed under the lookahead: the failure is said already.
bool scan_has_failed() { return grammar().look.have && grammar().look.code == scan_failed; }

// ---- errors and nesting ----
// Every rule returns false (or null) after a fatal message, which ends the
// parse there: the callers return at once.

void push_error_context(const char* text) {
  // The depth grows even past the limit, so each pop matches its push; only the first 20 texts are
  // stored.
  if (grammar().error_context_depth < error_context_limit)
    grammar().error_contexts[grammar().error_context_depth] = text;
  ++grammar().error_context_depth;
}
// The depth never goes below zero, even if pops outnumber pushes.
void pop_error_context() {
  if (grammar().error_context_depth > 0) --grammar().error_context_depth;
}

// The plain message makes script_syntax_error add the unexpected token; callers use the result as
// their own failure.
bool syntax_error() { return script_syntax_error("syntax error"); }

// Deep nesting stands for the parse stack a table-driven parser would grow.
constexpr int32_t max_nesting = 3000;

// A rule nested in another: false when the nesting is too deep (reported).
struct nested {
  bool ok;
  // The count rises even when the limit is passed and the destructor always lowers it, so the
  // count stays balanced; for example, the 3001st guard alive at once gets ok false after the
  // fatal message.
  nested() : ok(++grammar().nesting <= max_nesting || script_syntax_error("memory exhausted")) {}
  ~nested() { --grammar().nesting; }
  nested(const nested&) = delete;
  nested& operator=(const nested&) = delete;
};

// Consumes the token or reports a syntax error naming the lookahead that was found instead.
bool expect(int32_t code) { return accept(code) || syntax_error(); }

// Takes the text of a NAME-like lookahead of the given code, or fails (null).
// The text moves to the statement pool: the statements that keep it die with it.
char* take_name(int32_t code = NAME) {
  // Any other token is a syntax error, and null tells the caller to return at once.
  if (peek() != code) {
    (void)syntax_error();
    return nullptr;
  }
  // A NAME-like token with no text is copied as an empty string.
  const char* text = grammar().look.value.name ? grammar().look.value.name : "";
  size_t length = strlen(text);
  // The text is copied before advance, because advance frees the lookahead's own string.
  auto* name = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(name, text, length + 1);
  advance();
  return name;
}

// The scanner gives back a NAME the expression state scanned ahead, to be
// read again in the state now in force.
void rescan_name_lookahead() {
  // Only a NAME that has already been scanned is given back: lex_back_up returns its text to the
  // scanner, and the next peek scans it again in the current state, where it may become a keyword.
  if (grammar().look.have && grammar().look.code == NAME) {
    drop_values();
    grammar().look.have = false;
    lex_back_up();
  }
}

// '=' and every code from PLUSEQ through XOREQ count as assignment operators.
bool is_assign_op(int32_t t) { return t == '=' || (t >= PLUSEQ && t <= XOREQ); }

// ---- expressions ----
// An expression rule gives null after a fatal message.

exp_node* parse_exp();

// A higher number binds tighter, and 0 means "not a binary operator", which ends
// parse_binary_rest; in a + b * c, '+' is 9 and '*' is 10, so b * c is grouped first.
int32_t binary_precedence(int32_t t) {
  switch (t) {
    case OROR:
      return 1;
    case ANDAND:
      return 2;
    case '|':
      return 3;
    case '^':
      return 4;
    case '&':
      return 5;
    case EQ:
    case NE:
      return 6;
    case '<':
    case '>':
    case LE:
    case GE:
      return 7;
    case LSHIFT:
    case RSHIFT:
      return 8;
    case '+':
    case '-':
      return 9;
    case '*':
    case '/':
    case '%':
      return 10;
    default:
      return 0;
  }
}

// A name argument scanned in the script state: SIZEOF (.text-x) and the like.
char* script_state_name() {
  // The "(" is consumed in the current state and the script state is entered before the name is
  // peeked, so a name like .text-x scans as one word; the state is popped before ")" is read.
  if (!expect('(')) return nullptr;
  lex_mode_script();
  char* name = take_name();
  if (!name) return nullptr;
  lex_mode_pop();
  if (!expect(')')) return nullptr;
  return name;
}

exp_node* paren_exp() {
  // The expression's tokens are scanned in whatever state the caller set; only "(" and ")" are
  // required around it.
  if (!expect('(')) return nullptr;
  exp_node* e = parse_exp();
  if (!e || !expect(')')) return nullptr;
  return e;
}

// "(" a "," b ")"
bool paren_pair(exp_node** a, exp_node** b) {
  // Both expressions are parsed whole, so a ',' inside either can only come from this pair.
  if (!expect('(')) return false;
  *a = parse_exp();
  if (!*a || !expect(',')) return false;
  *b = parse_exp();
  return *b && expect(')');
}

// Dispatches on the lookahead; every case consumes its keyword before its arguments, and an
// unknown token is a syntax error that returns null.
exp_node* parse_primary() {
  int32_t t = peek();
  switch (t) {
    case INT: {
      // The integer and its digit text are read before advance, because advance frees the
      // lookahead's strings.
      uint64_t value = grammar().look.value.bigint.integer;
      char* text = nullptr;
      // The digit text is kept only when the scanner supplied one; otherwise the node gets null
      // text.
      if (const char* digits = grammar().look.value.bigint.str) {
        size_t length = strlen(digits);
        text = static_cast<char*>(lang_pool_alloc(length + 1));
        memcpy(text, digits, length + 1);
      }
      advance();
      return exp_make_big_int(value, text);
    }
    case NAME: {
      char* name = take_name();
      return name ? exp_make_name(NAME, name) : nullptr;
    }
    case '(':
      return paren_exp();
    case DEFINED:
    // The name inside DEFINED(...) or CONSTANT(...) is scanned in the current state, unlike SIZEOF
    // and its kin.
    case CONSTANT: {
      advance();
      if (!expect('(')) return nullptr;
      char* name = take_name();
      if (!name || !expect(')')) return nullptr;
      return exp_make_name(t, name);
    }
    // SIZEOF_HEADERS takes no argument and no parentheses.
    case SIZEOF_HEADERS:
      advance();
      return exp_make_name(SIZEOF_HEADERS, nullptr);
    case SIZEOF:
    case ALIGNOF:
    case ADDR:
    case LOADADDR:
    case ORIGIN:
    case LENGTH: {
      advance();
      char* name = script_state_name();
      return name ? exp_make_name(t, name) : nullptr;
    }
    // These take one parenthesised expression; BLOCK(e) is built as the same unary node as
    // ALIGN(e).
    case NEXT:
    case ABSOLUTE:
    case LOG2CEIL:
    case DATA_SEGMENT_END:
    case BLOCK: {
      advance();
      exp_node* e = paren_exp();
      return e ? exp_make_unary(t == BLOCK ? ALIGN_K : t, e) : nullptr;
    }
    // ALIGN(e) becomes a unary node, and ALIGN(e, n) a binary node with e on the left and n on the
    // right.
    case ALIGN_K: {
      advance();
      if (!expect('(')) return nullptr;
      exp_node* e = parse_exp();
      if (!e) return nullptr;
      if (accept(',')) {
        exp_node* align = parse_exp();
        if (!align || !expect(')')) return nullptr;
        return exp_make_binary(ALIGN_K, e, align);
      }
      if (!expect(')')) return nullptr;
      return exp_make_unary(ALIGN_K, e);
    }
    case DATA_SEGMENT_ALIGN:
    case MAX_K:
    case MIN_K: {
      advance();
      exp_node *a, *b;
      if (!paren_pair(&a, &b)) return nullptr;
      return exp_make_binary(t, a, b);
    }
    // The operands are swapped: DATA_SEGMENT_RELRO_END(8, .) builds a binary node with . on the
    // left and 8 on the right.
    case DATA_SEGMENT_RELRO_END: {
      advance();
      exp_node *a, *b;
      if (!paren_pair(&a, &b)) return nullptr;
      return exp_make_binary(t, b, a);
    }
    // The segment name is scanned in the script state; the node puts the default expression on the
    // left and the name, as a NAME node, on the right.
    case SEGMENT_START: {
      advance();
      if (!expect('(')) return nullptr;
      lex_mode_script();
      char* segment = take_name();
      if (!segment) return nullptr;
      lex_mode_pop();
      if (!expect(',')) return nullptr;
      exp_node* def = parse_exp();
      if (!def || !expect(')')) return nullptr;
      return exp_make_binary(SEGMENT_START, def, exp_make_name(NAME, segment));
    }
    // The message is the token after the comma, read as a NAME.
    case ASSERT_K: {
      advance();
      if (!expect('(')) return nullptr;
      exp_node* cond = parse_exp();
      if (!cond || !expect(',')) return nullptr;
      char* message = take_name();
      if (!message || !expect(')')) return nullptr;
      return exp_make_assert(cond, message);
    }
    default:
      (void)syntax_error();
      return nullptr;
  }
}

// Prefixes are stacked above `base` and applied from the top, so for -!x, '!' is applied first and
// then '-', giving -(!x); unary '+' builds no node, and the resize restores the caller's stack
// even after a failure.
exp_node* parse_unary() {
  // Prefix operators are collected first, so a long run of them needs no recursion.
  size_t base = grammar().pending_prefixes.size();
  for (;;) {
    int32_t t = peek();
    if (t != '-' && t != '!' && t != '~' && t != '+') break;
    grammar().pending_prefixes.push_back(t);
    advance();
  }
  exp_node* e = parse_primary();
  for (size_t i = grammar().pending_prefixes.size(); e && i-- > base;)
    if (grammar().pending_prefixes[i] != '+') e = exp_make_unary(grammar().pending_prefixes[i], e);
  grammar().pending_prefixes.resize(base);
  return e;
}

// Precedence climbing: operators below min_precedence are left to the caller. An operator of equal
// precedence ends the inner loop, so a - b - c groups as (a - b) - c, while a tighter one folds
// into rhs, so a + b * c gives b * c as the right operand of '+'.
exp_node* parse_binary_rest(exp_node* lhs, int32_t min_precedence) {
  for (;;) {
    int32_t op = peek();
    int32_t precedence = binary_precedence(op);
    if (precedence == 0 || precedence < min_precedence) return lhs;
    advance();
    exp_node* rhs = parse_unary();
    if (!rhs) return nullptr;
    for (;;) {
      int32_t next = binary_precedence(peek());
      if (next == 0 || next <= precedence) break;
      rhs = parse_binary_rest(rhs, precedence + 1);
      if (!rhs) return nullptr;
    }
    lhs = exp_make_binary(op, lhs, rhs);
    if (!lhs) return nullptr;
  }
}

// The rest of an expression whose first operand is parsed: binary operators, then "?:".
exp_node* parse_exp_from(exp_node* first) {
  // The guard stays alive for the whole rest of the expression, including both "?:" branches, so
  // deep nesting through them is counted.
  nested guard;
  if (!guard.ok || !first) return nullptr;
  exp_node* cond = parse_binary_rest(first, 1);
  // "?:" is tried only after the whole binary chain; each branch is a full parse_exp, so a ? b : c
  // ? d : e nests the second conditional in the false branch.
  if (!cond || !accept('?')) return cond;
  exp_node* if_true = parse_exp();
  if (!if_true || !expect(':')) return nullptr;
  exp_node* if_false = parse_exp();
  if (!if_false) return nullptr;
  return exp_make_conditional('?', cond, if_true, if_false);
}

// parse_unary runs before parse_exp_from's guard is made, so this guard also counts the operand's
// own nesting.
exp_node* parse_exp() {
  nested guard;
  if (!guard.ok) return nullptr;
  return parse_exp_from(parse_unary());
}

// An expression scanned in the expression state; the token after it is too.
exp_node* mustbe_exp() {
  // The expression state is entered before the first token is peeked; it is popped only on
  // success, since a failure has already ended the parse.
  lex_mode_expression();
  exp_node* e = parse_exp();
  if (!e) return nullptr;
  // When the pop happens, the token after the expression has already been peeked in the expression
  // state; callers that expect a script-state keyword or name call rescan_name_lookahead.
  lex_mode_pop();
  return e;
}

// ---- assignments ----

int32_t operator_of_assignment(int32_t t) {
  // Maps a compound assignment to its binary operator; anything else, '=' included, gives 0, and
  // callers never ask for '='.
  switch (t) {
    case PLUSEQ:
      return '+';
    case MINUSEQ:
      return '-';
    case MULTEQ:
      return '*';
    case DIVEQ:
      return '/';
    case LSHIFTEQ:
      return LSHIFT;
    case RSHIFTEQ:
      return RSHIFT;
    case ANDEQ:
      return '&';
    case OREQ:
      return '|';
    case XOREQ:
      return '^';
    default:
      return 0;
  }
}

// NAME op exp, the name already taken.
bool assignment_after_name(char* name) {
  // The operator is scanned in the state that was in force when the name was taken.
  int32_t op = peek();
  if (!is_assign_op(op)) return syntax_error();
  advance();
  exp_node* e = mustbe_exp();
  if (!e) return false;
  // A compound form is expanded: x += 4 becomes x = x + 4, with a NAME node for x on the left of
  // the '+'.
  if (op != '=') e = exp_make_binary(operator_of_assignment(op), exp_make_name(NAME, name), e);
  if (!e) return false;
  // The false flag marks a plain assignment; only HIDDEN passes true.
  lang_new_assignment_statement(exp_make_assignment(name, e, false));
  return true;
}

// HIDDEN, PROVIDE or PROVIDE_HIDDEN ( NAME = exp )
bool keyword_assignment(int32_t keyword) {
  // Consumes the keyword; the name and "=" are read in the caller's state, and only the value uses
  // the expression state.
  advance();
  if (!expect('(')) return false;
  char* name = take_name();
  if (!name || !expect('=')) return false;
  exp_node* e = mustbe_exp();
  if (!e || !expect(')')) return false;
  // HIDDEN builds a hidden assignment, PROVIDE a provide, and PROVIDE_HIDDEN a hidden provide.
  exp_node* a = keyword == HIDDEN    ? exp_make_assignment(name, e, true)
                : keyword == PROVIDE ? exp_make_provide(name, e, false)
                                     : exp_make_provide(name, e, true);
  lang_new_assignment_statement(a);
  return true;
}

// The three keywords that keyword_assignment accepts.
bool is_keyword_assignment(int32_t t) { return t == HIDDEN || t == PROVIDE || t == PROVIDE_HIDDEN; }

// ";" or ","; in the section-list state a lone comma scans as a name.
bool separator() {
  // A statement may end with ';' or ','; anything else is a syntax error.
  int32_t t = peek();
  if (t == ';' || t == ',') {
    advance();
    return true;
  }
  // In the section-list state a comma scans as a NAME whose text is ",", so that token is accepted
  // as a separator too.
  if (t == NAME && strcmp(grammar().look.value.name, ",") == 0) {
    advance();
    return true;
  }
  return syntax_error();
}

// ASSERT ( exp , message ) with its body in the expression state.
bool statement_assert() {
  // The expression state is entered after ASSERT is consumed and before "(" is scanned, so the
  // whole body, message included, is scanned in it.
  advance();
  lex_mode_expression();
  if (!expect('(')) return false;
  exp_node* cond = parse_exp();
  if (!cond || !expect(',')) return false;
  char* message = take_name();
  if (!message || !expect(')')) return false;
  lex_mode_pop();
  lang_new_assignment_statement(exp_make_assert(cond, message));
  return true;
}

// INCLUDE file: the file's tokens come next, up to its END.
template <class F>
bool include_then(F items) {
  // Consumes INCLUDE; the file name is read in the caller's state.
  advance();
  char* file = take_name();
  // After file_open_script, the next tokens come from the included file, which ends with END; the
  // guard bounds includes nested inside includes.
  if (!file || !file_open_script(file)) return false;
  nested guard;
  return guard.ok && items() && expect(END);
}

// ---- input-section descriptions (section-list state) ----

bool exclude_list(lang_name_list** list) {
  // Consumes the keyword; the names follow inside the parentheses.
  advance();  // EXCLUDE_FILE
  if (!expect('(')) return false;
  *list = nullptr;
  // Each name is linked at the head, so the list ends up in reverse order of writing.
  while (peek() == NAME) {
    auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
    n->name = take_name();
    n->next = *list;
    *list = n;
  }
  return expect(')');
}

// [EXCLUDE_FILE (names)] NAME
bool wildcard_maybe_exclude(lang_file_spec* spec) {
  // An EXCLUDE_FILE list, when present, goes before the pattern and is stored on the same spec.
  if (peek() == EXCLUDE_FILE && !exclude_list(&spec->exclude_name_list)) return false;
  spec->name = take_name();
  return spec->name != nullptr;
}

// A wrapper keyword and its "(": *inner tells whether the keyword came.
bool wrapped(int32_t keyword, bool* inner) {
  *inner = peek() == keyword;
  // Without the keyword nothing is consumed, and the caller parses the plain form.
  if (!*inner) return true;
  advance();
  return expect('(');
}

// File specs: SORT_BY_NAME, SORT_NONE, REVERSE and REVERSE (SORT_BY_NAME ( )).
bool file_spec(lang_file_spec* spec) {
  // REVERSE(SORT_BY_NAME(x)) needs two ")" and REVERSE(x) one; both end as sort_by_name with
  // reversed set.
  int32_t t = peek();
  if (t == SORT_BY_NAME || t == SORT_NONE) {
    advance();
    if (!expect('(') || !wildcard_maybe_exclude(spec) || !expect(')')) return false;
    spec->sorted = t == SORT_BY_NAME ? sort_by_name : sort_none_explicit;
  } else if (t == REVERSE) {
    advance();
    bool inner = false;
    if (!expect('(') || !wrapped(SORT_BY_NAME, &inner) || !wildcard_maybe_exclude(spec)) return false;
    if (inner && !expect(')')) return false;
    if (!expect(')')) return false;
    spec->sorted = sort_by_name;
    spec->reversed = true;
  } else {
    return wildcard_maybe_exclude(spec);
  }
  return true;
}

// One section pattern with its sort wrapper.
bool section_spec(lang_file_spec* spec) {
  // Two nested sort keywords combine: SORT_BY_NAME(SORT_BY_ALIGNMENT(x)) gives
  // sort_by_name_alignment and SORT_BY_ALIGNMENT(SORT_BY_NAME(x)) gives sort_by_alignment_name,
  // while the same keyword twice acts as once.
  int32_t t = peek();
  switch (t) {
    case SORT_BY_NAME:
    case SORT_BY_ALIGNMENT: {
      advance();
      if (!expect('(')) return false;
      int32_t inner = peek();
      if (inner == SORT_BY_NAME || inner == SORT_BY_ALIGNMENT) {
        advance();
        if (!expect('(') || !wildcard_maybe_exclude(spec) || !expect(')')) return false;
        if (t == SORT_BY_NAME)
          spec->sorted = inner == SORT_BY_ALIGNMENT ? sort_by_name_alignment : sort_by_name;
        else
          spec->sorted = inner == SORT_BY_NAME ? sort_by_alignment_name : sort_by_alignment;
      } else {
        if (!wildcard_maybe_exclude(spec)) return false;
        spec->sorted = t == SORT_BY_NAME ? sort_by_name : sort_by_alignment;
      }
      return expect(')');
    }
    case SORT_NONE:
    case SORT_BY_INIT_PRIORITY:
      advance();
      if (!expect('(') || !wildcard_maybe_exclude(spec) || !expect(')')) return false;
      spec->sorted = t == SORT_NONE ? sort_none_explicit : sort_by_init_priority;
      return true;
    // REVERSE(x) alone still sorts by name; only an inner SORT_BY_INIT_PRIORITY changes the sort,
    // and the outer ")" is required in every form.
    case REVERSE: {
      advance();
      if (!expect('(')) return false;
      int32_t inner = peek();
      spec->sorted = sort_by_name;
      if (inner == SORT_BY_NAME || inner == SORT_BY_INIT_PRIORITY) {
        advance();
        if (!expect('(') || !wildcard_maybe_exclude(spec) || !expect(')')) return false;
        if (inner == SORT_BY_INIT_PRIORITY) spec->sorted = sort_by_init_priority;
      } else if (!wildcard_maybe_exclude(spec)) {
        return false;
      }
      if (!expect(')')) return false;
      spec->reversed = true;
      return true;
    }
    default:
      return wildcard_maybe_exclude(spec);
  }
}

// The tokens that can begin one section pattern; any other token ends section_list's loop.
bool starts_section_spec(int32_t t) {
  return t == NAME || t == EXCLUDE_FILE || t == SORT_BY_NAME || t == SORT_BY_ALIGNMENT || t == SORT_NONE ||
         t == SORT_BY_INIT_PRIORITY || t == REVERSE;
}

// In the section-list state a comma scans as a NAME whose text is ",".
bool lone_comma() { return peek() == NAME && strcmp(grammar().look.value.name, ",") == 0; }

// Patterns up to the closing token, built newest first; null after a fatal message.
lang_section_spec* section_list(int32_t closing) {
  // Lone commas are skipped and the list is built newest first; it stops at the closing token or
  // at a token that cannot start a pattern, and an empty list is a syntax error, so "( )" fails.
  lang_section_spec* list = nullptr;
  for (;;) {
    if (lone_comma()) {
      advance();
      continue;
    }
    if (peek() == closing || !starts_section_spec(peek())) break;
    lang_file_spec spec = {};
    if (!section_spec(&spec)) return nullptr;
    auto* p = static_cast<lang_section_spec*>(lang_pool_alloc(sizeof(lang_section_spec)));
    // Zeroing leaves every field not set below empty.
    memset(static_cast<void*>(p), 0, sizeof *p);
    p->pattern = spec.name;
    p->exclude_files = spec.exclude_name_list;
    p->sort = spec.sorted;
    p->reverse = spec.reversed;
    p->next = list;
    list = p;
  }
  if (!list) {
    (void)syntax_error();
    return nullptr;
  }
  if (!expect(closing)) return nullptr;
  return list;
}

// INPUT_SECTION_FLAGS ( flag & !flag ... )
quib_flag_info* section_flags() {
  // Consumes INPUT_SECTION_FLAGS; flag words are read in the caller's state.
  advance();
  if (!expect('(')) return nullptr;
  auto* holder = static_cast<quib_flag_info*>(lang_pool_alloc(sizeof(quib_flag_info)));
  memset(static_cast<void*>(holder), 0, sizeof *holder);
  // A leading '!' means "without": !SHF_WRITE gives with false and a name pointing past the '!';
  // flags are joined by '&' and linked newest first.
  do {
    char* word = take_name();
    if (!word) return nullptr;
    auto* f = static_cast<quib_flag_info_list*>(lang_pool_alloc(sizeof(quib_flag_info_list)));
    f->with = word[0] != '!';
    f->name = f->with ? word : word + 1;
    f->valid = false;
    f->next = holder->flag_list;
    holder->flag_list = f;
  } while (accept('&'));
  if (!expect(')')) return nullptr;
  return holder;
}

// A zeroed spec from the statement pool, so every field not set afterwards stays empty.
lang_file_spec* new_file_spec() {
  auto* spec = static_cast<lang_file_spec*>(lang_pool_alloc(sizeof(lang_file_spec)));
  memset(static_cast<void*>(spec), 0, sizeof *spec);
  return spec;
}

// An input-section description; `first` is a file pattern already read.
bool input_section_spec(char* first = nullptr) {
  // Used when section_statement has already taken a NAME that was not an assignment: the name
  // alone makes a wild statement with no section list, and name ( list ) makes one with a list.
  if (first) {
    lang_file_spec* spec = new_file_spec();
    spec->name = first;
    lang_section_spec* sections = nullptr;
    if (accept('(') && !(sections = section_list(')'))) return false;
    lang_new_wild_statement(spec, sections, grammar().keep_flag);
    return true;
  }
  quib_flag_info* flags = nullptr;
  // Flags may come before either form below; they are kept on the spec.
  if (peek() == INPUT_SECTION_FLAGS && !(flags = section_flags())) return false;
  // The "[ sections ]" form gets a file spec only when flags were given; otherwise the spec stays
  // null.
  if (accept('[')) {
    lang_section_spec* sections = section_list(']');
    if (!sections) return false;
    lang_file_spec* spec = nullptr;
    if (flags) {
      spec = new_file_spec();
      spec->section_flag_list = flags;
    }
    lang_new_wild_statement(spec, sections, grammar().keep_flag);
    return true;
  }
  lang_file_spec* spec = new_file_spec();
  spec->section_flag_list = flags;
  // Read before file_spec consumes anything: only a bare NAME may stand without a section list, so
  // a sort wrapper or an EXCLUDE_FILE list with no "( ... )" after it is a syntax error.
  bool plain = peek() == NAME;
  if (!file_spec(spec)) return false;
  if (accept('(')) {
    lang_section_spec* sections = section_list(')');
    if (!sections) return false;
    lang_new_wild_statement(spec, sections, grammar().keep_flag);
    return true;
  }
  if (!plain || spec->exclude_name_list) return syntax_error();
  lang_new_wild_statement(spec, nullptr, grammar().keep_flag);
  return true;
}

// ---- statements inside an output section (section-list state) ----

bool section_statements();

// QUAD, SQUAD, LONG, SHORT and BYTE take one value in the expression state, and the keyword code
// passes through as the data kind.
bool data_statement(int32_t kind) {
  advance();
  if (!expect('(')) return false;
  exp_node* e = mustbe_exp();
  if (!e || !expect(')')) return false;
  lang_new_data_statement(kind, e);
  return true;
}

// One statement inside an output section's braces; the lookahead was scanned in the section-list
// state.
bool section_statement() {
  int32_t t = peek();
  switch (t) {
    case ';':
      advance();
      return true;
    case NAME: {
      char* name = take_name();
      // A NAME followed by an assignment operator is an assignment; any other NAME starts a file
      // pattern.
      if (is_assign_op(peek())) return assignment_after_name(name) && separator();
      return input_section_spec(name);
    }
    case HIDDEN:
    case PROVIDE:
    case PROVIDE_HIDDEN:
      return keyword_assignment(t) && separator();
    case ASSERT_K:
      return statement_assert() && separator();
    case CREATE_OBJECT_SYMBOLS:
      advance();
      lang_add_marker_statement(lang_marker_object_symbols);
      return true;
    case CONSTRUCTORS:
      advance();
      lang_add_marker_statement(lang_marker_constructors);
      return true;
    case QUAD:
    case SQUAD:
    case LONG:
    case SHORT:
    case BYTE:
      return data_statement(t);
    case ASCIZ: {
      advance();
      char* text = take_name();
      if (!text) return false;
      lang_new_string_data(text);
      return true;
    }
    case FILL: {
      advance();
      if (!expect('(')) return false;
      exp_node* e = mustbe_exp();
      if (!e || !expect(')')) return false;
      // An empty optional means the value could not become a fill pattern, which ends the parse.
      std::optional<lang_fill_pattern*> fill = exp_fill_pattern(e, nullptr, "fill value");
      if (!fill) return false;
      lang_new_fill_statement(*fill);
      return true;
    }
    case LINKER_VERSION:
      advance();
      lang_add_linker_version();
      return true;
    case INCLUDE:
      return include_then(section_statements);
    // keep_flag is set only for this one description and is reset before the result is checked.
    case KEEP: {
      advance();
      if (!expect('(')) return false;
      grammar().keep_flag = true;
      bool described = input_section_spec();
      grammar().keep_flag = false;
      return described && expect(')');
    }
    // SORT(CONSTRUCTORS) marks constructors as sorted and adds their marker; anything else must be
    // a file spec followed by its own "( sections )".
    case SORT_BY_NAME: {
      // SORT (CONSTRUCTORS) or a sorted file spec.
      advance();
      if (!expect('(')) return false;
      if (accept(CONSTRUCTORS)) {
        if (!expect(')')) return false;
        // Sets the layout-wide flag, not a flag on one statement.
        lang_layout().constructors_sorted = true;
        lang_add_marker_statement(lang_marker_constructors);
        return true;
      }
      lang_file_spec* spec = new_file_spec();
      if (!wildcard_maybe_exclude(spec) || !expect(')')) return false;
      spec->sorted = sort_by_name;
      if (!expect('(')) return false;
      lang_section_spec* sections = section_list(')');
      if (!sections) return false;
      lang_new_wild_statement(spec, sections, grammar().keep_flag);
      return true;
    }
    default:
      // The other tokens that can begin an input-section description without a leading NAME.
      if (t == INPUT_SECTION_FLAGS || t == '[' || t == EXCLUDE_FILE || t == SORT_NONE || t == REVERSE)
        return input_section_spec();
      return syntax_error();
  }
}

// Stops without consuming at '}', at END (the end of an included file) or at the end of the input;
// the caller checks which one it was.
bool section_statements() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return true;
    if (!section_statement()) return false;
  }
}

// "{" statements "}" in the section-list state.
bool section_body() {
  // The section-list state is entered before "{" is scanned, so the statements are scanned in it;
  // it is popped after "}" is consumed, so the trailer's first token is scanned in the state
  // beneath.
  lex_mode_section_list();
  if (!expect('{')) return false;
  {
    nested guard;
    if (!guard.ok || !section_statements()) return false;
  }
  if (!expect('}')) return false;
  lex_mode_pop();
  return true;
}

// ---- output sections ----

// The output section trailer's pieces.
struct trailer {
  // Used when no "> region" is written.
  const char* region = "*default*";
  // Stays null when no "AT > region" is written.
  const char* load_region = nullptr;
  lang_phdr_ref* phdrs = nullptr;
  lang_fill_pattern* fill = nullptr;
};

// Each ":name" is linked at the head, so the names end up in reverse order of writing.
bool phdr_list(lang_phdr_ref** list) {
  *list = nullptr;
  while (accept(':')) {
    auto* p = static_cast<lang_phdr_ref*>(lang_pool_alloc(sizeof(lang_phdr_ref)));
    p->name = take_name();
    if (!p->name) return false;
    p->used = false;
    p->next = *list;
    *list = p;
  }
  return true;
}

// An optional "= fill", then one optional comma.
bool fill_and_comma(lang_fill_pattern** fill) {
  *fill = nullptr;
  if (accept('=')) {
    exp_node* e = mustbe_exp();
    if (!e) return false;
    std::optional<lang_fill_pattern*> pattern = exp_fill_pattern(e, nullptr, "fill value");
    if (!pattern) return false;
    *fill = *pattern;
  }
  accept(',');
  return true;
}

// with_regions reads "> region" and then "AT > region"; program headers and the fill follow in
// every case.
bool section_trailer(bool with_regions, trailer* tr) {
  if (with_regions) {
    if (accept('>') && !(tr->region = take_name())) return false;
    if (accept(AT)) {
      if (!expect('>')) return false;
      tr->load_region = take_name();
      if (!tr->load_region) return false;
    }
  }
  return phdr_list(&tr->phdrs) && fill_and_comma(&tr->fill);
}

// The words that, right after "(", mean a section type rather than an address.
bool is_type_keyword(int32_t t) {
  return t == NOLOAD || t == DSECT || t == COPY || t == INFO || t == OVERLAY || t == READONLY || t == TYPE;
}

// The type inside "( )"; the "(" is consumed.
bool section_type_after_paren(int32_t* type, exp_node** type_exp) {
  // DSECT, COPY, INFO and OVERLAY all give section_noalloc; READONLY(TYPE = e) gives
  // section_typed_readonly, and "( )" gives section_normal.
  int32_t t = peek();
  switch (t) {
    case NOLOAD:
      advance();
      *type = section_noload;
      break;
    case DSECT:
    case COPY:
    case INFO:
    case OVERLAY:
      advance();
      *type = section_noalloc;
      break;
    case READONLY:
      advance();
      if (accept('(')) {
        if (!expect(TYPE) || !expect('=')) return false;
        *type_exp = parse_exp();
        if (!*type_exp || !expect(')')) return false;
        *type = section_typed_readonly;
      } else {
        *type = section_readonly;
      }
      break;
    case TYPE:
      advance();
      if (!expect('=')) return false;
      *type_exp = parse_exp();
      if (!*type_exp) return false;
      *type = section_typed;
      break;
    case ')':
      *type = section_normal;
      break;
    default:
      return syntax_error();
  }
  return expect(')');
}

// Optional address (or BIND) and optional type, then ":"; *address stays null
// when none is given.
bool address_and_type(int32_t* type, exp_node** type_exp, exp_node** address) {
  *type = section_normal;
  *type_exp = nullptr;
  *address = nullptr;
  // In BIND(addr) the address is kept, and an optional BLOCK(e) after it is parsed and dropped.
  if (accept(BIND)) {
    *address = paren_exp();
    if (!*address) return false;
    if (accept(BLOCK) && !paren_exp()) return false;
  } else if (peek() == '(') {
    advance();
    int32_t t = peek();
    if (is_type_keyword(t) || t == ')') return section_type_after_paren(type, type_exp) && expect(':');
    exp_node* inner = parse_exp();
    if (!inner || !expect(')')) return false;
    *address = parse_exp_from(inner);
    if (!*address) return false;
  } else if (peek() != ':') {
    *address = parse_exp();
    if (!*address) return false;
  }
  // A type in parentheses may still follow an address.
  if (accept('(') && !section_type_after_paren(type, type_exp)) return false;
  return expect(':');
}

// KEYWORD ( exp ) when the keyword comes; *e stays null otherwise.
bool optional_keyword_exp(int32_t keyword, exp_node** e) {
  *e = nullptr;
  // Without the keyword nothing is consumed and *e stays null.
  if (!accept(keyword)) return true;
  *e = paren_exp();
  return *e != nullptr;
}

// The whole header up to the constraint is scanned in the expression state. After the body and
// trailer, a NAME that was peeked in the expression state (for example after "= fill") is scanned
// again in the current state.
bool output_section(char* name) {
  lex_mode_expression();
  int32_t type;
  exp_node* type_exp;
  exp_node* address;
  exp_node *at, *align, *subalign;
  if (!address_and_type(&type, &type_exp, &address) || !optional_keyword_exp(AT, &at) ||
      !optional_keyword_exp(ALIGN_K, &align))
    return false;
  // The keyword's own code is passed when it is present, otherwise 0.
  int32_t with_input = accept(ALIGN_WITH_INPUT) ? ALIGN_WITH_INPUT : 0;
  if (!optional_keyword_exp(SUBALIGN, &subalign)) return false;
  int32_t constraint = 0;
  // At most one of ONLY_IF_RO, ONLY_IF_RW or SPECIAL is taken; its code is the constraint.
  if (peek() == ONLY_IF_RO || peek() == ONLY_IF_RW || peek() == SPECIAL) {
    constraint = peek();
    advance();
  }
  lex_mode_pop();
  // lang_begin_output_section may refuse the section, which ends the parse.
  if (!lang_begin_output_section(name, address, type, type_exp, align, subalign, at, constraint, with_input))
    return false;
  trailer tr;
  if (!section_body() || !section_trailer(true, &tr)) return false;
  lang_end_output_section(tr.fill, tr.region, tr.phdrs, tr.load_region);
  rescan_name_lookahead();
  return true;
}

// OVERLAY [address] : [NOCROSSREFS] [AT(e)] [SUBALIGN(e)] { members } trailer; the header is
// scanned in the expression state.
bool overlay() {
  advance();  // OVERLAY
  lex_mode_expression();
  exp_node* address = nullptr;
  // The address is optional; when ':' comes first it stays null.
  if (peek() != ':' && !(address = parse_exp())) return false;
  if (!expect(':')) return false;
  int32_t nocrossrefs = accept(NOCROSSREFS) ? 1 : 0;
  exp_node *at, *subalign;
  if (!optional_keyword_exp(AT, &at) || !optional_keyword_exp(SUBALIGN, &subalign)) return false;
  lex_mode_pop();
  lang_begin_overlay(address, subalign);
  if (!expect('{')) return false;
  // Each member is a NAME with its own body, program headers and fill; a member NAME peeked in the
  // expression state is scanned again before the loop tests it.
  while (peek() == NAME) {
    char* member = take_name();
    if (!lang_begin_overlay_member(member)) return false;
    lang_phdr_ref* phdrs;
    lang_fill_pattern* fill;
    if (!section_body() || !phdr_list(&phdrs) || !fill_and_comma(&fill)) return false;
    lang_end_overlay_member(fill, phdrs);
    rescan_name_lookahead();
  }
  trailer tr;
  if (!expect('}') || !section_trailer(true, &tr)) return false;
  lang_end_overlay(at, nocrossrefs, tr.fill, tr.region, tr.phdrs, tr.load_region);
  rescan_name_lookahead();
  return true;
}

bool sections_items();

// GROUP [address [type]] : { items }
bool section_group() {
  // Consumes GROUP; the address and type that follow use the same rules as an output section's.
  advance();
  lex_mode_expression();
  int32_t type;
  exp_node* type_exp;
  exp_node* address;
  if (!address_and_type(&type, &type_exp, &address)) return false;
  lex_mode_pop();
  // The group's address, null when none is written, becomes an assignment to "." before the
  // group's items.
  lang_new_assignment_statement(exp_make_assignment(".", address, false));
  if (!expect('{')) return false;
  {
    nested guard;
    if (!guard.ok || !sections_items()) return false;
  }
  return expect('}');
}

// The items allowed at top level and inside SECTIONS (ENTRY, assignments,
// ASSERT): *taken tells whether the lookahead began one.
bool common_item(bool* taken);

// A NAME at this level is either an assignment or the start of an output section; the keywords
// that cannot start a statement here fall through to common_item.
bool sections_item() {
  int32_t t = peek();
  if (t == NAME) {
    char* name = take_name();
    // The token after the name is read in the script state and decides.
    if (is_assign_op(peek())) return assignment_after_name(name) && separator();
    return output_section(name);
  }
  if (t == OVERLAY) return overlay();
  if (t == GROUP) return section_group();
  if (t == INCLUDE) return include_then(sections_items);
  bool taken = false;
  if (!common_item(&taken)) return false;
  return taken || syntax_error();
}

// Stray ';' tokens are skipped; the loop stops without consuming at '}', END or the end of the
// input.
bool sections_items() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return true;
    if (t == ';') {
      advance();
      continue;
    }
    if (!sections_item()) return false;
  }
}

// ---- MEMORY and PHDRS ----

bool memory_entries();

// A region is NAME [(attributes)] : ORIGIN = e [,] LENGTH = e; an INCLUDE in its place reads
// entries from another file.
bool memory_entry() {
  if (peek() == INCLUDE) return include_then(memory_entries);
  char* name = take_name();
  if (!name) return false;
  lang_memory_region* region = lang_region_lookup(name, true);
  if (accept('(')) {
    for (;;) {
      bool inverted = accept('!');
      // Each attribute word may carry a leading '!'; the loop ends at the first token that is
      // neither '!' nor a NAME.
      if (!inverted && peek() != NAME) break;
      char* word = take_name();
      if (!word || !lang_set_region_attributes(region, word, inverted)) return false;
    }
    if (!expect(')')) return false;
  }
  // ORIGIN is expected as a keyword token, so it must be scanned in the current state.
  if (!expect(':') || !expect(ORIGIN) || !expect('=')) return false;
  region->origin_exp = mustbe_exp();
  if (!region->origin_exp) return false;
  // The LENGTH keyword's short spellings exist only in the script state.
  rescan_name_lookahead();
  // The comma between ORIGIN and LENGTH is optional.
  accept(',');
  if (!expect(LENGTH) || !expect('=')) return false;
  region->length_exp = mustbe_exp();
  if (!region->length_exp) return false;
  rescan_name_lookahead();
  return true;
}

// Commas between entries are skipped; the loop stops without consuming at '}', END or the end of
// the input.
bool memory_entries() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return true;
    if (t == ',') {
      advance();
      continue;
    }
    if (!memory_entry()) return false;
  }
}

// One name a PHDRS type may be written as, with the number phdr_entry puts in its place.
struct phdr_type_name {
  const char* name;
  uint32_t type;
};
constexpr phdr_type_name phdr_types[] = {
    {"PT_NULL", 0},
    {"PT_LOAD", 1},
    {"PT_DYNAMIC", 2},
    {"PT_INTERP", 3},
    {"PT_NOTE", 4},
    {"PT_SHLIB", 5},
    {"PT_PHDR", 6},
    {"PT_TLS", 7},
    {"PT_GNU_EH_FRAME", 0x6474e550},
    {"PT_GNU_STACK", 0x6474e551},
    {"PT_GNU_RELRO", 0x6474e552},
    {"PT_GNU_PROPERTY", 0x6474e553},
};

// NAME type [qualifiers] ; with the type and qualifiers scanned in the expression state; a bare
// name as type is looked up in phdr_types, and an unknown one is reported and replaced by 0 so the
// parse goes on.
bool phdr_entry() {
  char* name = take_name();
  if (!name) return false;
  lex_mode_expression();
  exp_node* type = parse_exp();
  if (!type) return false;
  if (type->type.node_class == exp_name && type->type.op == NAME) {
    const char* word = type->name.name;
    exp_node* number = nullptr;
    // Each table name is checked; the names are distinct, so at most one matches.
    for (const phdr_type_name& p : phdr_types)
      if (strcmp(word, p.name) == 0) number = exp_make_int(p.type);
    if (!number) {
      ek_script_position pos = exp_position(type);
      ek_msg("%X%P:%pS: unknown phdr type `%s' (try integer literal)\n", &pos, word);
      number = exp_make_int(0);
    }
    type = number;
  }
  // Qualifiers are collected first and folded afterwards, so their order matters only for repeats.
  std::vector<phdr_qualifier>& qualifiers = grammar().pending_qualifiers;
  qualifiers.clear();  // a PHDRS line holds no other inside it
  for (;;) {
    int32_t t = peek();
    if (t == AT) {
      advance();
      exp_node* at = paren_exp();
      if (!at) return false;
      qualifiers.push_back({4, at});
    } else if (t == NAME) {
      char* word = take_name();
      exp_node* value = nullptr;
      if (peek() == '(' && !(value = paren_exp())) return false;
      int32_t kind = 0;
      if (strcmp(word, "FILEHDR") == 0 && !value)
        kind = 1;
      else if (strcmp(word, "PHDRS") == 0 && !value)
        kind = 2;
      else if (strcmp(word, "FLAGS") == 0 && value)
        kind = 3;
      if (kind == 0)
        ek_msg("%X%P:%pS: PHDRS syntax error at `%s'\n", static_cast<const ek_script_position*>(nullptr),
               static_cast<const char*>(word));
      else
        qualifiers.push_back({kind, value});
    } else {
      break;
    }
  }
  // FILEHDR and PHDRS are plain switches, so repeating one changes nothing.
  bool filehdr = false, phdrs = false;
  exp_node* at = nullptr;
  exp_node* flags = nullptr;
  // Right to left: of two FLAGS the leftmost wins.
  for (size_t i = qualifiers.size(); i-- > 0;) {
    switch (qualifiers[i].kind) {
      case 1:
        filehdr = true;
        break;
      case 2:
        phdrs = true;
        break;
      case 3:
        flags = qualifiers[i].value;
        break;
      case 4:
        at = qualifiers[i].value;
        break;
    }
  }
  // The ';' is scanned in the expression state, which is popped after it.
  if (!expect(';')) return false;
  lex_mode_pop();
  // The definition's own result decides whether the parse goes on.
  return lang_define_phdr(name, type, filehdr, phdrs, at, flags);
}

// ---- version scripts ----

bool pattern_start(int32_t t) { return t == VERS_IDENTIFIER || t == NAME || t == GLOBAL || t == LOCAL || t == EXTERN; }

bool version_patterns(version_pattern** list, bool* ended_with_semicolon, bool* saw_local_label);

// One pattern (or extern block) onto *list; LOCAL followed by ":" is reported instead.
bool version_pattern_item(version_pattern** list, bool* saw_local_label) {
  // A NAME and a VERS_IDENTIFIER are both patterns and differ only in the last flag; GLOBAL, LOCAL
  // and EXTERN not used as labels or blocks become the plain words "global", "local" and "extern".
  int32_t t = peek();
  switch (t) {
    case VERS_IDENTIFIER:
    case NAME: {
      char* text = take_name(t);
      *list = lang_make_version_pattern(*list, text, grammar().version_language, t == NAME);
      return true;
    }
    case GLOBAL:
      advance();
      *list = lang_make_version_pattern(*list, "global", grammar().version_language, false);
      return true;
    case LOCAL:
      advance();
      // When the caller tracks labels, "local:" ends the global part: the flag is set and no
      // pattern is added.
      if (saw_local_label && accept(':')) {
        *saw_local_label = true;
        return true;
      }
      *list = lang_make_version_pattern(*list, "local", grammar().version_language, false);
      return true;
    case EXTERN: {
      advance();
      // extern not followed by a language name is the word "extern" used as a pattern.
      if (peek() != NAME) {
        *list = lang_make_version_pattern(*list, "extern", grammar().version_language, false);
        return true;
      }
      char* language = take_name();
      if (!expect('{')) return false;
      nested guard;
      if (!guard.ok) return false;
      // The outer language is restored before the result is checked, so nested extern blocks each
      // see their own language.
      const char* saved = grammar().version_language;
      grammar().version_language = language;
      bool semicolon = false;
      version_pattern* inner = nullptr;
      bool parsed = version_patterns(&inner, &semicolon, nullptr);
      grammar().version_language = saved;
      if (!parsed || !expect('}')) return false;
      // The outer list follows the inner one.
      if (!inner) return true;
      version_pattern* last = inner;
      while (last->next) last = last->next;
      last->next = *list;
      *list = inner;
      return true;
    }
    default:
      return syntax_error();
  }
}

// Patterns separated by ";" onto *list; tells whether the last was followed by one.
bool version_patterns(version_pattern** list, bool* ended_with_semicolon, bool* saw_local_label) {
  *ended_with_semicolon = false;
  // The first item is required.
  if (!version_pattern_item(list, saw_local_label)) return false;
  // "local:" as the very first item, with no pattern before it, is a syntax error.
  if (saw_local_label && *saw_local_label) return syntax_error();
  // Each ';' sets the flag and a following pattern clears it, so "a; b;" ends with it true and "a;
  // b" with it false.
  while (accept(';')) {
    *ended_with_semicolon = true;
    if (!pattern_start(peek())) break;
    if (!version_pattern_item(list, saw_local_label)) return false;
    // "local:" after some patterns ends the list here; the caller reads the local part.
    if (saw_local_label && *saw_local_label) return true;
    *ended_with_semicolon = false;
  }
  return true;
}

// Patterns that must end with ";".
bool terminated_patterns(version_pattern** list, bool* saw_local_label) {
  // The list starts empty, so a caller's old list is never extended.
  bool semicolon = false;
  *list = nullptr;
  if (!version_patterns(list, &semicolon, saw_local_label)) return false;
  // A "local:" met inside the list ends the global part, and the local part is parsed by the
  // caller.
  if (saw_local_label && *saw_local_label) return true;
  return semicolon || syntax_error();
}

// "{ }" gives an empty node; "global:" patterns may be followed by "local:" patterns; "local:"
// alone fills only the locals, and a GLOBAL or LOCAL word without ':' is a pattern.
version_node* version_body() {
  if (peek() == '}') return lang_make_version_node(nullptr, nullptr);
  version_pattern* globals = nullptr;
  version_pattern* locals = nullptr;
  if (peek() == GLOBAL || peek() == LOCAL) {
    int32_t label = peek();
    advance();
    if (accept(':')) {
      if (label == GLOBAL) {
        bool saw_local = false;
        if (!terminated_patterns(&globals, &saw_local)) return nullptr;
        if (saw_local && !terminated_patterns(&locals, nullptr)) return nullptr;
      } else if (!terminated_patterns(&locals, nullptr)) {
        return nullptr;
      }
      return lang_make_version_node(globals, locals);
    }
    // The label word used as a pattern.
    globals =
        lang_make_version_pattern(nullptr, label == GLOBAL ? "global" : "local", grammar().version_language, false);
    bool semicolon = false;
    if (accept(';')) {
      semicolon = true;
      // More patterns are read only when one starts after the ';'.
      if (pattern_start(peek()) && !version_patterns(&globals, &semicolon, nullptr)) return nullptr;
    }
    if (!semicolon) {
      (void)syntax_error();
      return nullptr;
    }
    return lang_make_version_node(globals, nullptr);
  }
  if (!terminated_patterns(&globals, nullptr)) return nullptr;
  return lang_make_version_node(globals, nullptr);
}

// [tag] { body } [dependency tags] ; where the body is guarded against deep nesting and each tag
// after "}" is linked into the dependency list.
bool version_node_definition() {
  const char* tag = nullptr;
  if (peek() == VERS_TAG) tag = take_name(VERS_TAG);
  if (!expect('{')) return false;
  version_node* node;
  {
    nested guard;
    if (!guard.ok) return false;
    node = version_body();
    if (!node) return false;
  }
  if (!expect('}')) return false;
  version_dependency* deps = nullptr;
  while (peek() == VERS_TAG) {
    char* dep = take_name(VERS_TAG);
    deps = lang_link_version_dependency(deps, dep);
  }
  if (!expect(';')) return false;
  return lang_define_version(tag, node, deps);
}

// Runs at least once and continues until the closing token is peeked: 0 for a version file, '}'
// inside a VERSION block.
bool version_nodes(int32_t closing) {
  do {
    if (!version_node_definition()) return false;
  } while (peek() != closing);
  return true;
}

// Each "{ patterns; };" extends the dynamic list, and there must be at least one block before the
// end of the input.
bool dynamic_list_nodes() {
  do {
    if (!expect('{')) return false;
    version_pattern* patterns;
    if (!terminated_patterns(&patterns, nullptr) || !expect('}') || !expect(';')) return false;
    lang_extend_dynamic_list(patterns);
  } while (peek() != 0);
  return true;
}

// ---- linker-script top level ----

// NAME lists separated by blanks or commas, in order.
bool name_list_in_parens(lang_nocrossref** head) {
  // Commas between names are optional and skipped.
  if (!expect('(')) return false;
  *head = nullptr;
  // Appending through the tail pointer keeps the names in written order.
  lang_nocrossref** tail = head;
  while (peek() == NAME || peek() == ',') {
    if (accept(',')) continue;
    auto* n = static_cast<lang_nocrossref*>(lang_pool_alloc(sizeof(lang_nocrossref)));
    n->name = take_name();
    n->next = nullptr;
    *tail = n;
    tail = &n->next;
  }
  return expect(')');
}

// NAME adds a searched file and LNAME a library; AS_NEEDED(...) sets the template's as_needed flag
// for its nested list and then restores the saved value. Any other token ends the list without
// consuming it.
bool input_list() {
  for (;;) {
    int32_t t = peek();
    if (t == ',') {
      advance();
    } else if (t == NAME) {
      lang_add_named_input(take_name(), input_searched_file, nullptr);
    } else if (t == LNAME) {
      lang_add_named_input(take_name(LNAME), input_library, nullptr);
    } else if (t == AS_NEEDED) {
      advance();
      if (!expect('(')) return false;
      uint32_t saved = lang_layout().input_flags_template.as_needed;
      lang_layout().input_flags_template.as_needed = 1;
      {
        nested guard;
        if (!guard.ok || !input_list()) return false;
      }
      lang_layout().input_flags_template.as_needed = saved;
      if (!expect(')')) return false;
    } else {
      return true;
    }
  }
}

// The input-list state is entered before "(" is scanned; GROUP brackets the names with
// lang_begin_group and lang_end_group.
bool input_command(bool group) {
  advance();
  lex_mode_input_list();
  if (!expect('(')) return false;
  if (group) lang_begin_group();
  if (!input_list()) return false;
  if (group) lang_end_group();
  if (!expect(')')) return false;
  lex_mode_pop();
  return true;
}

// A single name between "(" and ")", read in the current state.
char* name_in_parens() {
  if (!expect('(')) return nullptr;
  char* name = take_name();
  if (!name || !expect(')')) return nullptr;
  return name;
}

// *taken is set before dispatch and cleared only when no case matches, so a failed ENTRY or ASSERT
// still counts as taken.
bool common_item(bool* taken) {
  int32_t t = peek();
  *taken = true;
  if (t == ENTRY) {
    advance();
    char* name = name_in_parens();
    if (!name) return false;
    lang_set_entry(name, false);
    return true;
  }
  if (t == ASSERT_K) return statement_assert();
  if (is_keyword_assignment(t)) return keyword_assignment(t) && separator();
  *taken = false;
  return true;
}

bool script_items();

// At top level a NAME can only begin an assignment.
bool script_item() {
  int32_t t = peek();
  switch (t) {
    case NAME: {
      char* name = take_name();
      return assignment_after_name(name) && separator();
    }
    case MEMORY:
      advance();
      return expect('{') && memory_entries() && expect('}');
    case SECTIONS:
      advance();
      return expect('{') && sections_items() && expect('}');
    case PHDRS:
      advance();
      if (!expect('{')) return false;
      // Each entry starts with a NAME; the block ends at the first other token, which must be '}'.
      while (peek() == NAME)
        if (!phdr_entry()) return false;
      return expect('}');
    case STARTUP: {
      advance();
      char* name = name_in_parens();
      return name && lang_set_startup_file(name);
    }
    case HLL:
    case SYSLIB: {
      advance();
      if (!expect('(')) return false;
      bool any = false;
      while (peek() == NAME || peek() == ',') {
        if (accept(',')) continue;
        char* file = take_name();
        if (t == HLL)
          emul_hll_command(file);
        else
          emul_syslib_command(file);
        any = true;
      }
      // HLL with an empty list still calls the hook, passing null.
      if (t == HLL && !any) emul_hll_command(nullptr);
      return expect(')');
    }
    case FLOAT:
      advance();
      lang_set_float(true);
      return true;
    case NOFLOAT:
      advance();
      lang_set_float(false);
      return true;
    // The version-block state is entered before "{" is scanned, and errors inside are said to be
    // "in VERSION script".
    case VERSIONK:
      advance();
      lex_mode_version_block();
      push_error_context("VERSION script");
      if (!expect('{') || !version_nodes('}') || !expect('}')) return false;
      pop_error_context();
      lex_mode_pop();
      return true;
    case TARGET_K:
    case SEARCH_DIR:
    case OUTPUT:
    case OUTPUT_ARCH:
    case MAP:
    case EK_FEATURE: {
      advance();
      char* name = name_in_parens();
      if (!name) return false;
      // Each keyword here takes one name in parentheses; EK_FEATURE falls to the default case.
      switch (t) {
        case TARGET_K:
          lang_new_target_statement(name);
          return true;
        case SEARCH_DIR:
          file_add_search_dir(name, false);
          return true;
        case OUTPUT:
          lang_set_output_name(name, true);
          return true;
        case OUTPUT_ARCH:
          return file_set_output_arch(name, 0);
        case MAP:
          lang_add_map(name);
          return true;
        default:
          lang_script_feature(name);
          return true;
      }
    }
    case OUTPUT_FORMAT: {
      advance();
      if (!expect('(')) return false;
      char* name = take_name();
      if (!name) return false;
      // With commas, three names are given: the default format, the big-endian one and the
      // little-endian one.
      if (accept(',')) {
        char* big = take_name();
        if (!big || !expect(',')) return false;
        char* little = take_name();
        if (!little || !expect(')')) return false;
        lang_set_output_format(name, big, little, true);
        return true;
      }
      if (!expect(')')) return false;
      lang_set_output_format(name, nullptr, nullptr, true);
      return true;
    }
    case FORCE_COMMON_ALLOCATION:
      advance();
      ek_cmdline().force_common_definition = true;
      return true;
    case FORCE_GROUP_ALLOCATION:
      advance();
      ek_cmdline().force_group_allocation = true;
      return true;
    case INHIBIT_COMMON_ALLOCATION:
      advance();
      ek_link_context().no_define_common = 1;
      return true;
    case INPUT:
      return input_command(false);
    case GROUP:
      return input_command(true);
    case INCLUDE:
      return include_then(script_items);
    case NOCROSSREFS:
    case NOCROSSREFS_TO: {
      advance();
      lang_nocrossref* names;
      if (!name_list_in_parens(&names)) return false;
      if (t == NOCROSSREFS)
        lang_record_nocrossrefs(names);
      else
        lang_record_nocrossrefs_to(names);
      return true;
    }
    case EXTERN: {
      advance();
      if (!expect('(')) return false;
      lex_mode_expression();
      // The names are scanned in the expression state, commas are optional, and each name is added
      // as undefined.
      while (peek() == NAME || peek() == ',') {
        if (accept(',')) continue;
        lang_add_undefined(take_name());
      }
      lex_mode_pop();
      return expect(')');
    }
    case INSERT_K: {
      advance();
      int32_t where = peek();
      // INSERT must be followed by AFTER or BEFORE and then a section name.
      if (where != AFTER && where != BEFORE) return syntax_error();
      advance();
      char* name = take_name();
      if (!name) return false;
      lang_new_insert_statement(name, where == BEFORE);
      return true;
    }
    case REGION_ALIAS: {
      advance();
      if (!expect('(')) return false;
      char* alias = take_name();
      if (!alias || !expect(',')) return false;
      char* region = take_name();
      if (!region || !expect(')')) return false;
      return lang_add_region_alias(alias, region);
    }
    default: {
      bool taken = false;
      if (!common_item(&taken)) return false;
      return taken || syntax_error();
    }
  }
}

// Stray ';' tokens are skipped; the loop ends at END (the end of an included file) or at the end
// of the input.
bool script_items() {
  for (;;) {
    int32_t t = peek();
    if (t == END || t == 0) return true;
    if (t == ';') {
      advance();
      continue;
    }
    if (!script_item()) return false;
  }
}

// ---- MRI scripts ----

bool mri_lines();

// NAME lists with optional commas.
template <class F>
void mri_names(F each, bool commas_only) {
  // With commas_only, the loop stops after a name not followed by ','; otherwise names separated
  // by blanks are read too. So LOAD a, b c reads a and b and leaves c, while ORDER a b c reads all
  // three.
  for (;;) {
    if (peek() == ',') {
      advance();
      continue;
    }
    if (peek() != NAME) return;
    each(take_name());
    if (commas_only && peek() != ',') return;
  }
}

// One MRI command; NEWLINE is not consumed here, so an empty line passes and mri_lines consumes
// the NEWLINE.
bool mri_command() {
  int32_t t = peek();
  switch (t) {
    case NEWLINE:
      return true;
    case CHIP:
      advance();
      if (!parse_exp()) return false;
      // The CHIP values are parsed and dropped; a second value comes after a comma.
      return !accept(',') || parse_exp();
    case NAME:
      // An unknown word on an MRI line is fatal at once.
      return ek_fatal("%F%P: unrecognised keyword in MRI style script '%s'\n",
                      static_cast<const char*>(grammar().look.value.name));
    case LIST:
      advance();
      ek_config().map_filename = "-";
      return true;
    case ORDER:
      advance();
      mri_names(mri_cmd_order, false);
      return true;
    case ENDWORD:
      advance();
      return true;
    case PUBLIC: {
      advance();
      char* name = take_name();
      if (!name) return false;
      // The '=' or ',' between the name and the value is optional.
      if (!accept('=')) accept(',');
      exp_node* value = parse_exp();
      if (!value) return false;
      mri_cmd_public(name, value);
      return true;
    }
    case FORMAT: {
      advance();
      char* name = take_name();
      return name && mri_cmd_format(name);
    }
    case SECT: {
      advance();
      char* name = take_name();
      if (!name) return false;
      // The ',' or '=' after the section name is optional.
      if (!accept(',')) accept('=');
      exp_node* address = parse_exp();
      if (!address) return false;
      mri_cmd_sect(name, address);
      return true;
    }
    case ALIGN_K:
    case ALIGNMOD: {
      advance();
      char* name = take_name();
      if (!name) return false;
      // Here one of '=' or ',' is required.
      if (!accept('=') && !expect(',')) return false;
      exp_node* e = parse_exp();
      if (!e) return false;
      if (t == ALIGN_K)
        mri_cmd_align(name, e);
      else
        mri_cmd_alignmod(name, e);
      return true;
    }
    case ABSOLUTE:
      advance();
      mri_names(mri_cmd_absolute, true);
      return true;
    case LOAD:
      advance();
      mri_names(mri_cmd_load, true);
      return true;
    case NAMEWORD: {
      advance();
      char* name = take_name();
      if (!name) return false;
      mri_cmd_name(name);
      return true;
    }
    case ALIAS: {
      advance();
      char* wanted = take_name();
      if (!wanted || !expect(',')) return false;
      // The second operand may be a number or an existing name; mri_cmd_alias gets null or 0 for
      // the other.
      if (peek() == INT) {
        auto number = static_cast<int32_t>(grammar().look.value.bigint.integer);
        advance();
        mri_cmd_alias(wanted, nullptr, number);
        return true;
      }
      char* existing = take_name();
      if (!existing) return false;
      mri_cmd_alias(wanted, existing, 0);
      return true;
    }
    case BASE: {
      advance();
      exp_node* base = parse_exp();
      if (!base) return false;
      mri_cmd_base(base);
      return true;
    }
    case TRUNCATE: {
      advance();
      if (peek() != INT) return syntax_error();
      auto number = static_cast<uint32_t>(grammar().look.value.bigint.integer);
      advance();
      mri_cmd_truncate(number);
      return true;
    }
    case CASE:
      advance();
      // The names after CASE are read and dropped.
      mri_names([](char*) {}, true);
      return true;
    case EXTERN:
      advance();
      mri_names([](char* name) { lang_add_undefined(name); }, false);
      return true;
    case START: {
      advance();
      char* name = take_name();
      if (!name) return false;
      lang_set_entry(name, false);
      return true;
    }
    case INCLUDE:
      return include_then(mri_lines);
    default:
      return syntax_error();
  }
}

// Each command must end with a NEWLINE; the loop ends at the end of the input or at END.
bool mri_lines() {
  for (;;) {
    int32_t t = peek();
    if (t == 0 || t == END) return true;
    if (!mri_command() || !expect(NEWLINE)) return false;
  }
}

// ---- start ----

void reset_parser() {
  // Held strings are freed first, because the assignment below drops the pointers to them.
  if (grammar().look.have) drop_values();
  grammar() = {};
}

}  // namespace

// How a syntax error names the token it stopped at.
std::string describe_lookahead() {
  // Without a lookahead the result is empty, and the error then carries no ", unexpected" part.
  if (!grammar().look.have) return {};
  switch (grammar().look.code) {
    case 0:
    case END:
      return "end of file";
    case INT:
      // An INT with digit text is shown as `0x<digits>'; otherwise its value is shown in decimal.
      if (grammar().look.value.bigint.str) return std::string("`0x") + grammar().look.value.bigint.str + "'";
      return std::string("`").append(std::to_string(grammar().look.value.bigint.integer)).append("'");
    default:
      break;
  }
  // A token with text is quoted as written; a code below 256 is shown as its character, and other
  // codes by their token name.
  if (grammar().look.value.name) return std::string("`") + grammar().look.value.name + "'";
  if (grammar().look.code > 0 && grammar().look.code < 256)
    return std::string("`") + static_cast<char>(grammar().look.code) + "'";
  if (const char* name = ekgram_token_name(grammar().look.code)) return std::string("`") + name + "'";
  return {};
}

// Reports the error as fatal, with the innermost context and the unexpected token when present;
// after a scanner failure it only returns false.
bool script_syntax_error(const char* message) {
  // The scanner's own fatal message has said what stopped the parse.
  if (scan_has_failed()) return false;
  // Input being tried as a script gets a note first that it was not recognised as an object file.
  if (lex_shared().trying_input_as_script)
    ek_msg("%P:%s: file format not recognized; treating as linker script\n", lex_current_file());
  // An error found at the end of the input points at its last line, not line 0.
  if (lex_shared().lineno == 0) lex_shared().lineno = lex_shared().end_lineno;
  std::string& token = grammar().error_token;
  token.clear();
  // Only the plain "syntax error" names the token; "memory exhausted" does not.
  if (strcmp(message, "syntax error") == 0) {
    token = describe_lookahead();
    if (!token.empty()) token = ", unexpected " + token;
  }
  const ek_script_position* here = nullptr;
  // A context is named only when the depth is 1 to 19, the range whose texts are stored.
  if (grammar().error_context_depth >= 1 && grammar().error_context_depth < error_context_limit)
    return ek_fatal("%F%P:%pS: %s in %s%s\n", here, message,
                    grammar().error_contexts[grammar().error_context_depth - 1], token.c_str());
  return ek_fatal("%F%P:%pS: %s%s\n", here, message, token.c_str());
}

// Clears the parser, the scanner and the MRI state together.
void script_state_reset() {
  reset_parser();
  lex_state_reset();
  mri_reset();
}

namespace {

// The parse of the input the start token names.
bool parse_input() {
  // The first token tells which kind of input follows; after its items, anything but the end of
  // the input is a syntax error.
  switch (peek()) {
    case INPUT_SCRIPT:
      advance();
      lex_mode_script();
      if (!script_items() || (peek() != 0 && !syntax_error())) return false;
      lex_mode_pop();
      return true;
    case INPUT_MRI_SCRIPT:
      advance();
      lex_mode_mri();
      push_error_context("MRI style script");
      if (!mri_lines() || (peek() != 0 && !syntax_error())) return false;
      lex_mode_pop();
      // MRI sections are built only after every line has parsed.
      if (!mri_build_sections()) return false;
      pop_error_context();
      return true;
    case INPUT_VERSION_SCRIPT:
      advance();
      lex_mode_version_file();
      push_error_context("VERSION script");
      if (!version_nodes(0)) return false;
      lex_mode_pop();
      pop_error_context();
      return true;
    case INPUT_DYNAMIC_LIST:
      advance();
      lex_mode_version_file();
      push_error_context("dynamic list");
      if (!dynamic_list_nodes()) return false;
      lex_mode_pop();
      pop_error_context();
      return true;
    // A --defsym text: either HIDDEN, PROVIDE or PROVIDE_HIDDEN ( NAME = e ) or NAME op e, scanned
    // in the expression state.
    case INPUT_DEFSYM: {
      advance();
      lex_mode_expression();
      int32_t t = peek();
      bool assigned = false;
      if (is_keyword_assignment(t)) {
        assigned = keyword_assignment(t);
      } else {
        char* name = take_name();
        assigned = name && assignment_after_name(name);
      }
      if (!assigned || (peek() != 0 && !syntax_error())) return false;
      lex_mode_pop();
      return true;
    }
    default:
      return syntax_error();
  }
}

}  // namespace

// Resetting before and after frees any held lookahead strings and leaves empty context and nesting
// counts for the next parse, whether this one succeeded or not.
bool script_parse() {
  reset_parser();  // each parse starts outside any context
  bool parsed = parse_input();
  reset_parser();
  return parsed;
}
