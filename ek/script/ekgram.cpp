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
  bool have;
  int32_t code;
  lex_value value;
};

constexpr int32_t error_context_limit = 20;

struct phdr_qualifier {
  int32_t kind;  // 1 FILEHDR, 2 PHDRS, 3 FLAGS, 4 AT
  exp_node* value;
};

// The parser's state; each parse starts with a fresh record (reset_parser).
struct grammar_state {
  lookahead look = {};
  const char* error_contexts[error_context_limit] = {};
  int32_t error_context_depth = 0;
  int32_t nesting = 0;
  // Prefix operators and PHDRS qualifiers waiting for what they apply to; a
  // nested expression uses the prefixes above where it found them.
  std::vector<int32_t> pending_prefixes;
  std::vector<phdr_qualifier> pending_qualifiers;
  bool keep_flag = false;
  const char* version_language = nullptr;  // none: C
  // The token a syntax error names.
  std::string error_token;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_grammar : grammar_state {};

void script_grammar_run_part(ek_run* run, bool make) { ek_run_part(run->grammar, make); }

namespace {

grammar_state& grammar() { return *ek_current_run->grammar; }

int32_t peek() {
  // After a fatal message the input ends here, so every rule returns.
  if (ek_link_ended()) return 0;
  if (!grammar().look.have) {
    grammar().look.code = yylex();
    grammar().look.value = lex_shared().yylval;
    lex_shared().yylval = {};
    grammar().look.have = true;
  }
  return grammar().look.code;
}

void drop_values() {
  free(grammar().look.value.name);
  free(grammar().look.value.bigint.str);
  grammar().look.value = {};
}

// Consumes the lookahead and its values.
void advance() {
  peek();
  drop_values();
  grammar().look.have = false;
}

bool accept(int32_t code) {
  if (peek() != code) return false;
  advance();
  return true;
}

// ---- errors and nesting ----

void push_error_context(const char* text) {
  if (grammar().error_context_depth < error_context_limit)
    grammar().error_contexts[grammar().error_context_depth] = text;
  ++grammar().error_context_depth;
}
void pop_error_context() {
  if (grammar().error_context_depth > 0) --grammar().error_context_depth;
}

// Deep nesting stands for the parse stack a table-driven parser would grow.
constexpr int32_t max_nesting = 3000;

struct nested {
  nested() {
    if (++grammar().nesting > max_nesting) script_syntax_error("memory exhausted");
  }
  ~nested() { --grammar().nesting; }
  nested(const nested&) = delete;
  nested& operator=(const nested&) = delete;
};

void expect(int32_t code) {
  if (!accept(code)) script_syntax_error("syntax error");
}

// Takes the text of a NAME-like lookahead of the given code, or fails.  The
// text moves to the statement pool: the statements that keep it die with it.
char* take_name(int32_t code = NAME) {
  if (peek() != code) script_syntax_error("syntax error");
  const char* text = grammar().look.value.name ? grammar().look.value.name : "";
  size_t length = strlen(text);
  auto* name = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(name, text, length + 1);
  advance();
  return name;
}

// The scanner gives back a NAME the expression state scanned ahead, to be
// read again in the state now in force.
void rescan_name_lookahead() {
  if (grammar().look.have && grammar().look.code == NAME) {
    drop_values();
    grammar().look.have = false;
    lex_back_up();
  }
}

bool is_assign_op(int32_t t) { return t == '=' || (t >= PLUSEQ && t <= XOREQ); }

// ---- expressions ----

exp_node* parse_exp();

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
  expect('(');
  lex_mode_script();
  char* name = take_name();
  lex_mode_pop();
  expect(')');
  return name;
}

exp_node* paren_exp() {
  expect('(');
  exp_node* e = parse_exp();
  expect(')');
  return e;
}

// "(" a "," b ")"
void paren_pair(exp_node** a, exp_node** b) {
  expect('(');
  *a = parse_exp();
  expect(',');
  *b = parse_exp();
  expect(')');
}

exp_node* parse_primary() {
  int32_t t = peek();
  switch (t) {
    case INT: {
      uint64_t value = grammar().look.value.bigint.integer;
      char* text = nullptr;
      if (const char* digits = grammar().look.value.bigint.str) {
        size_t length = strlen(digits);
        text = static_cast<char*>(lang_pool_alloc(length + 1));
        memcpy(text, digits, length + 1);
      }
      advance();
      return exp_make_big_int(value, text);
    }
    case NAME:
      return exp_make_name(NAME, take_name());
    case '(':
      return paren_exp();
    case DEFINED:
    case CONSTANT: {
      advance();
      expect('(');
      char* name = take_name();
      expect(')');
      return exp_make_name(t, name);
    }
    case SIZEOF_HEADERS:
      advance();
      return exp_make_name(SIZEOF_HEADERS, nullptr);
    case SIZEOF:
    case ALIGNOF:
    case ADDR:
    case LOADADDR:
    case ORIGIN:
    case LENGTH:
      advance();
      return exp_make_name(t, script_state_name());
    case NEXT:
    case ABSOLUTE:
    case LOG2CEIL:
    case DATA_SEGMENT_END:
      advance();
      return exp_make_unary(t, paren_exp());
    case BLOCK:
      advance();
      return exp_make_unary(ALIGN_K, paren_exp());
    case ALIGN_K: {
      advance();
      expect('(');
      exp_node* e = parse_exp();
      if (accept(',')) {
        exp_node* align = parse_exp();
        expect(')');
        return exp_make_binary(ALIGN_K, e, align);
      }
      expect(')');
      return exp_make_unary(ALIGN_K, e);
    }
    case DATA_SEGMENT_ALIGN:
    case MAX_K:
    case MIN_K: {
      advance();
      exp_node *a, *b;
      paren_pair(&a, &b);
      return exp_make_binary(t, a, b);
    }
    case DATA_SEGMENT_RELRO_END: {
      advance();
      exp_node *a, *b;
      paren_pair(&a, &b);
      return exp_make_binary(t, b, a);
    }
    case SEGMENT_START: {
      advance();
      expect('(');
      lex_mode_script();
      char* segment = take_name();
      lex_mode_pop();
      expect(',');
      exp_node* def = parse_exp();
      expect(')');
      return exp_make_binary(SEGMENT_START, def, exp_make_name(NAME, segment));
    }
    case ASSERT_K: {
      advance();
      expect('(');
      exp_node* cond = parse_exp();
      expect(',');
      char* message = take_name();
      expect(')');
      return exp_make_assert(cond, message);
    }
    default:
      script_syntax_error("syntax error");
      return nullptr;
  }
}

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
  for (size_t i = grammar().pending_prefixes.size(); i-- > base;)
    if (grammar().pending_prefixes[i] != '+') e = exp_make_unary(grammar().pending_prefixes[i], e);
  grammar().pending_prefixes.resize(base);
  return e;
}

exp_node* parse_binary_rest(exp_node* lhs, int32_t min_precedence) {
  for (;;) {
    int32_t op = peek();
    int32_t precedence = binary_precedence(op);
    if (precedence == 0 || precedence < min_precedence) return lhs;
    advance();
    exp_node* rhs = parse_unary();
    for (;;) {
      int32_t next = binary_precedence(peek());
      if (next == 0 || next <= precedence) break;
      rhs = parse_binary_rest(rhs, precedence + 1);
    }
    lhs = exp_make_binary(op, lhs, rhs);
  }
}

// The rest of an expression whose first operand is parsed: binary operators, then "?:".
exp_node* parse_exp_from(exp_node* first) {
  nested guard;
  exp_node* cond = parse_binary_rest(first, 1);
  if (!accept('?')) return cond;
  exp_node* if_true = parse_exp();
  expect(':');
  exp_node* if_false = parse_exp();
  return exp_make_conditional('?', cond, if_true, if_false);
}

exp_node* parse_exp() {
  nested guard;
  return parse_exp_from(parse_unary());
}

// An expression scanned in the expression state; the token after it is too.
exp_node* mustbe_exp() {
  lex_mode_expression();
  exp_node* e = parse_exp();
  lex_mode_pop();
  return e;
}

// ---- assignments ----

int32_t operator_of_assignment(int32_t t) {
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
void assignment_after_name(char* name) {
  int32_t op = peek();
  if (!is_assign_op(op)) {
    script_syntax_error("syntax error");
    return;
  }
  advance();
  exp_node* e = mustbe_exp();
  if (op != '=') e = exp_make_binary(operator_of_assignment(op), exp_make_name(NAME, name), e);
  lang_new_assignment_statement(exp_make_assignment(name, e, false));
}

// HIDDEN, PROVIDE or PROVIDE_HIDDEN ( NAME = exp )
void keyword_assignment(int32_t keyword) {
  advance();
  expect('(');
  char* name = take_name();
  expect('=');
  exp_node* e = mustbe_exp();
  expect(')');
  exp_node* a = keyword == HIDDEN    ? exp_make_assignment(name, e, true)
                : keyword == PROVIDE ? exp_make_provide(name, e, false)
                                     : exp_make_provide(name, e, true);
  lang_new_assignment_statement(a);
}

bool is_keyword_assignment(int32_t t) { return t == HIDDEN || t == PROVIDE || t == PROVIDE_HIDDEN; }

// ";" or ","; in the section-list state a lone comma scans as a name.
void separator() {
  int32_t t = peek();
  if (t == ';' || t == ',') {
    advance();
    return;
  }
  if (t == NAME && strcmp(grammar().look.value.name, ",") == 0) {
    advance();
    return;
  }
  script_syntax_error("syntax error");
}

// ASSERT ( exp , message ) with its body in the expression state.
void statement_assert() {
  advance();
  lex_mode_expression();
  expect('(');
  exp_node* cond = parse_exp();
  expect(',');
  char* message = take_name();
  expect(')');
  lex_mode_pop();
  lang_new_assignment_statement(exp_make_assert(cond, message));
}

// INCLUDE file: the file's tokens come next, up to its END.
template <class F>
void include_then(F items) {
  advance();
  char* file = take_name();
  file_open_script(file);
  nested guard;
  items();
  expect(END);
}

// ---- input-section descriptions (section-list state) ----

lang_name_list* exclude_list() {
  advance();  // EXCLUDE_FILE
  expect('(');
  lang_name_list* list = nullptr;
  while (peek() == NAME) {
    auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
    n->name = take_name();
    n->next = list;
    list = n;
  }
  expect(')');
  return list;
}

// [EXCLUDE_FILE (names)] NAME
void wildcard_maybe_exclude(lang_file_spec* spec) {
  if (peek() == EXCLUDE_FILE) spec->exclude_name_list = exclude_list();
  spec->name = take_name();
}

// A wrapper keyword and its "(", answering the inner keyword when one follows.
bool wrapped(int32_t keyword) {
  if (peek() != keyword) return false;
  advance();
  expect('(');
  return true;
}

// File specs: SORT_BY_NAME, SORT_NONE, REVERSE and REVERSE (SORT_BY_NAME ( )).
void file_spec(lang_file_spec* spec) {
  int32_t t = peek();
  if (t == SORT_BY_NAME || t == SORT_NONE) {
    advance();
    expect('(');
    wildcard_maybe_exclude(spec);
    expect(')');
    spec->sorted = t == SORT_BY_NAME ? sort_by_name : sort_none_explicit;
  } else if (t == REVERSE) {
    advance();
    expect('(');
    if (wrapped(SORT_BY_NAME)) {
      wildcard_maybe_exclude(spec);
      expect(')');
    } else {
      wildcard_maybe_exclude(spec);
    }
    expect(')');
    spec->sorted = sort_by_name;
    spec->reversed = true;
  } else {
    wildcard_maybe_exclude(spec);
  }
}

// One section pattern with its sort wrapper.
void section_spec(lang_file_spec* spec) {
  int32_t t = peek();
  switch (t) {
    case SORT_BY_NAME:
    case SORT_BY_ALIGNMENT: {
      advance();
      expect('(');
      int32_t inner = peek();
      if (inner == SORT_BY_NAME || inner == SORT_BY_ALIGNMENT) {
        advance();
        expect('(');
        wildcard_maybe_exclude(spec);
        expect(')');
        if (t == SORT_BY_NAME)
          spec->sorted = inner == SORT_BY_ALIGNMENT ? sort_by_name_alignment : sort_by_name;
        else
          spec->sorted = inner == SORT_BY_NAME ? sort_by_alignment_name : sort_by_alignment;
      } else {
        wildcard_maybe_exclude(spec);
        spec->sorted = t == SORT_BY_NAME ? sort_by_name : sort_by_alignment;
      }
      expect(')');
      break;
    }
    case SORT_NONE:
    case SORT_BY_INIT_PRIORITY:
      advance();
      expect('(');
      wildcard_maybe_exclude(spec);
      expect(')');
      spec->sorted = t == SORT_NONE ? sort_none_explicit : sort_by_init_priority;
      break;
    case REVERSE: {
      advance();
      expect('(');
      int32_t inner = peek();
      spec->sorted = sort_by_name;
      if (inner == SORT_BY_NAME || inner == SORT_BY_INIT_PRIORITY) {
        advance();
        expect('(');
        wildcard_maybe_exclude(spec);
        expect(')');
        if (inner == SORT_BY_INIT_PRIORITY) spec->sorted = sort_by_init_priority;
      } else {
        wildcard_maybe_exclude(spec);
      }
      expect(')');
      spec->reversed = true;
      break;
    }
    default:
      wildcard_maybe_exclude(spec);
      break;
  }
}

bool starts_section_spec(int32_t t) {
  return t == NAME || t == EXCLUDE_FILE || t == SORT_BY_NAME || t == SORT_BY_ALIGNMENT || t == SORT_NONE ||
         t == SORT_BY_INIT_PRIORITY || t == REVERSE;
}

bool lone_comma() { return peek() == NAME && strcmp(grammar().look.value.name, ",") == 0; }

// Patterns up to the closing token, built newest first.
lang_section_spec* section_list(int32_t closing) {
  lang_section_spec* list = nullptr;
  for (;;) {
    if (lone_comma()) {
      advance();
      continue;
    }
    if (peek() == closing || !starts_section_spec(peek())) break;
    lang_file_spec spec = {};
    section_spec(&spec);
    auto* p = static_cast<lang_section_spec*>(lang_pool_alloc(sizeof(lang_section_spec)));
    memset(static_cast<void*>(p), 0, sizeof *p);
    p->pattern = spec.name;
    p->exclude_files = spec.exclude_name_list;
    p->sort = spec.sorted;
    p->reverse = spec.reversed;
    p->next = list;
    list = p;
  }
  if (!list) script_syntax_error("syntax error");
  expect(closing);
  return list;
}

// INPUT_SECTION_FLAGS ( flag & !flag ... )
quib_flag_info* section_flags() {
  advance();
  expect('(');
  auto* holder = static_cast<quib_flag_info*>(lang_pool_alloc(sizeof(quib_flag_info)));
  memset(static_cast<void*>(holder), 0, sizeof *holder);
  do {
    char* word = take_name();
    auto* f = static_cast<quib_flag_info_list*>(lang_pool_alloc(sizeof(quib_flag_info_list)));
    f->with = word[0] != '!';
    f->name = f->with ? word : word + 1;
    f->valid = false;
    f->next = holder->flag_list;
    holder->flag_list = f;
  } while (accept('&'));
  expect(')');
  return holder;
}

lang_file_spec* new_file_spec() {
  auto* spec = static_cast<lang_file_spec*>(lang_pool_alloc(sizeof(lang_file_spec)));
  memset(static_cast<void*>(spec), 0, sizeof *spec);
  return spec;
}

// An input-section description; `first` is a file pattern already read.
void input_section_spec(char* first = nullptr) {
  if (first) {
    lang_file_spec* spec = new_file_spec();
    spec->name = first;
    lang_new_wild_statement(spec, accept('(') ? section_list(')') : nullptr, grammar().keep_flag);
    return;
  }
  quib_flag_info* flags = peek() == INPUT_SECTION_FLAGS ? section_flags() : nullptr;
  if (accept('[')) {
    lang_section_spec* sections = section_list(']');
    lang_file_spec* spec = nullptr;
    if (flags) {
      spec = new_file_spec();
      spec->section_flag_list = flags;
    }
    lang_new_wild_statement(spec, sections, grammar().keep_flag);
    return;
  }
  lang_file_spec* spec = new_file_spec();
  spec->section_flag_list = flags;
  bool plain = peek() == NAME;
  file_spec(spec);
  if (accept('(')) {
    lang_new_wild_statement(spec, section_list(')'), grammar().keep_flag);
  } else {
    if (!plain || spec->exclude_name_list) {
      script_syntax_error("syntax error");
      return;
    }
    lang_new_wild_statement(spec, nullptr, grammar().keep_flag);
  }
}

// ---- statements inside an output section (section-list state) ----

void section_statements();

void data_statement(int32_t kind) {
  advance();
  expect('(');
  exp_node* e = mustbe_exp();
  expect(')');
  lang_new_data_statement(kind, e);
}

void section_statement() {
  int32_t t = peek();
  switch (t) {
    case ';':
      advance();
      return;
    case NAME: {
      char* name = take_name();
      if (is_assign_op(peek())) {
        assignment_after_name(name);
        separator();
        return;
      }
      input_section_spec(name);
      return;
    }
    case HIDDEN:
    case PROVIDE:
    case PROVIDE_HIDDEN:
      keyword_assignment(t);
      separator();
      return;
    case ASSERT_K:
      statement_assert();
      separator();
      return;
    case CREATE_OBJECT_SYMBOLS:
      advance();
      lang_add_marker_statement(lang_marker_object_symbols);
      return;
    case CONSTRUCTORS:
      advance();
      lang_add_marker_statement(lang_marker_constructors);
      return;
    case QUAD:
    case SQUAD:
    case LONG:
    case SHORT:
    case BYTE:
      data_statement(t);
      return;
    case ASCIZ: {
      advance();
      char* text = take_name();
      lang_new_string_data(text);
      return;
    }
    case FILL: {
      advance();
      expect('(');
      exp_node* e = mustbe_exp();
      expect(')');
      lang_new_fill_statement(exp_fill_pattern(e, nullptr, "fill value"));
      return;
    }
    case LINKER_VERSION:
      advance();
      lang_add_linker_version();
      return;
    case INCLUDE:
      include_then(section_statements);
      return;
    case KEEP: {
      advance();
      expect('(');
      grammar().keep_flag = true;
      input_section_spec();
      grammar().keep_flag = false;
      expect(')');
      return;
    }
    case SORT_BY_NAME: {
      // SORT (CONSTRUCTORS) or a sorted file spec.
      advance();
      expect('(');
      if (accept(CONSTRUCTORS)) {
        expect(')');
        lang_layout().constructors_sorted = true;
        lang_add_marker_statement(lang_marker_constructors);
        return;
      }
      lang_file_spec* spec = new_file_spec();
      wildcard_maybe_exclude(spec);
      expect(')');
      spec->sorted = sort_by_name;
      expect('(');
      lang_new_wild_statement(spec, section_list(')'), grammar().keep_flag);
      return;
    }
    default:
      if (t == INPUT_SECTION_FLAGS || t == '[' || t == EXCLUDE_FILE || t == SORT_NONE || t == REVERSE) {
        input_section_spec();
        return;
      }
      script_syntax_error("syntax error");
  }
}

void section_statements() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return;
    section_statement();
  }
}

// "{" statements "}" in the section-list state.
void section_body() {
  lex_mode_section_list();
  expect('{');
  {
    nested guard;
    section_statements();
  }
  expect('}');
  lex_mode_pop();
}

// ---- output sections ----

// The output section trailer's pieces.
struct trailer {
  const char* region = "*default*";
  const char* load_region = nullptr;
  lang_phdr_ref* phdrs = nullptr;
  lang_fill_pattern* fill = nullptr;
};

lang_phdr_ref* phdr_list() {
  lang_phdr_ref* list = nullptr;
  while (accept(':')) {
    auto* p = static_cast<lang_phdr_ref*>(lang_pool_alloc(sizeof(lang_phdr_ref)));
    p->name = take_name();
    p->used = false;
    p->next = list;
    list = p;
  }
  return list;
}

lang_fill_pattern* fill_and_comma() {
  lang_fill_pattern* fill = nullptr;
  if (accept('=')) fill = exp_fill_pattern(mustbe_exp(), nullptr, "fill value");
  accept(',');
  return fill;
}

trailer section_trailer(bool with_regions) {
  trailer tr;
  if (with_regions) {
    if (accept('>')) tr.region = take_name();
    if (accept(AT)) {
      expect('>');
      tr.load_region = take_name();
    }
  }
  tr.phdrs = phdr_list();
  tr.fill = fill_and_comma();
  return tr;
}

bool is_type_keyword(int32_t t) {
  return t == NOLOAD || t == DSECT || t == COPY || t == INFO || t == OVERLAY || t == READONLY || t == TYPE;
}

// The type inside "( )"; the "(" is consumed.
void section_type_after_paren(int32_t* type, exp_node** type_exp) {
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
        expect(TYPE);
        expect('=');
        *type_exp = parse_exp();
        expect(')');
        *type = section_typed_readonly;
      } else {
        *type = section_readonly;
      }
      break;
    case TYPE:
      advance();
      expect('=');
      *type_exp = parse_exp();
      *type = section_typed;
      break;
    case ')':
      *type = section_normal;
      break;
    default:
      script_syntax_error("syntax error");
  }
  expect(')');
}

// Optional address (or BIND) and optional type, then ":".
exp_node* address_and_type(int32_t* type, exp_node** type_exp) {
  *type = section_normal;
  *type_exp = nullptr;
  exp_node* address = nullptr;
  if (accept(BIND)) {
    address = paren_exp();
    if (accept(BLOCK)) paren_exp();
  } else if (peek() == '(') {
    advance();
    int32_t t = peek();
    if (is_type_keyword(t) || t == ')') {
      section_type_after_paren(type, type_exp);
      expect(':');
      return nullptr;
    }
    exp_node* inner = parse_exp();
    expect(')');
    address = parse_exp_from(inner);
  } else if (peek() != ':') {
    address = parse_exp();
  }
  if (accept('(')) section_type_after_paren(type, type_exp);
  expect(':');
  return address;
}

exp_node* optional_keyword_exp(int32_t keyword) { return accept(keyword) ? paren_exp() : nullptr; }

void output_section(char* name) {
  lex_mode_expression();
  int32_t type;
  exp_node* type_exp;
  exp_node* address = address_and_type(&type, &type_exp);
  exp_node* at = optional_keyword_exp(AT);
  exp_node* align = optional_keyword_exp(ALIGN_K);
  int32_t with_input = accept(ALIGN_WITH_INPUT) ? ALIGN_WITH_INPUT : 0;
  exp_node* subalign = optional_keyword_exp(SUBALIGN);
  int32_t constraint = 0;
  if (peek() == ONLY_IF_RO || peek() == ONLY_IF_RW || peek() == SPECIAL) {
    constraint = peek();
    advance();
  }
  lex_mode_pop();
  lang_begin_output_section(name, address, type, type_exp, align, subalign, at, constraint, with_input);
  section_body();
  trailer tr = section_trailer(true);
  lang_end_output_section(tr.fill, tr.region, tr.phdrs, tr.load_region);
  rescan_name_lookahead();
}

void overlay() {
  advance();  // OVERLAY
  lex_mode_expression();
  exp_node* address = peek() == ':' ? nullptr : parse_exp();
  expect(':');
  int32_t nocrossrefs = accept(NOCROSSREFS) ? 1 : 0;
  exp_node* at = optional_keyword_exp(AT);
  exp_node* subalign = optional_keyword_exp(SUBALIGN);
  lex_mode_pop();
  lang_begin_overlay(address, subalign);
  expect('{');
  while (peek() == NAME) {
    char* member = take_name();
    lang_begin_overlay_member(member);
    section_body();
    lang_phdr_ref* phdrs = phdr_list();
    lang_fill_pattern* fill = fill_and_comma();
    lang_end_overlay_member(fill, phdrs);
    rescan_name_lookahead();
  }
  expect('}');
  trailer tr = section_trailer(true);
  lang_end_overlay(at, nocrossrefs, tr.fill, tr.region, tr.phdrs, tr.load_region);
  rescan_name_lookahead();
}

void sections_items();

// GROUP [address [type]] : { items }
void section_group() {
  advance();
  lex_mode_expression();
  int32_t type;
  exp_node* type_exp;
  exp_node* address = address_and_type(&type, &type_exp);
  lex_mode_pop();
  lang_new_assignment_statement(exp_make_assignment(".", address, false));
  expect('{');
  {
    nested guard;
    sections_items();
  }
  expect('}');
}

bool common_item();

void sections_item() {
  int32_t t = peek();
  if (t == NAME) {
    char* name = take_name();
    // The token after the name is read in the script state and decides.
    if (is_assign_op(peek())) {
      assignment_after_name(name);
      separator();
    } else {
      output_section(name);
    }
    return;
  }
  if (t == OVERLAY) return overlay();
  if (t == GROUP) return section_group();
  if (t == INCLUDE) return include_then(sections_items);
  if (common_item()) return;
  script_syntax_error("syntax error");
}

void sections_items() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return;
    if (t == ';') {
      advance();
      continue;
    }
    sections_item();
  }
}

// ---- MEMORY and PHDRS ----

void memory_entries();

void memory_entry() {
  if (peek() == INCLUDE) return include_then(memory_entries);
  char* name = take_name();
  lang_memory_region* region = lang_region_lookup(name, true);
  if (accept('(')) {
    for (;;) {
      if (accept('!')) {
        char* word = take_name();
        lang_set_region_attributes(region, word, true);
      } else if (peek() == NAME) {
        char* word = take_name();
        lang_set_region_attributes(region, word, false);
      } else {
        break;
      }
    }
    expect(')');
  }
  expect(':');
  expect(ORIGIN);
  expect('=');
  region->origin_exp = mustbe_exp();
  // The LENGTH keyword's short spellings exist only in the script state.
  rescan_name_lookahead();
  accept(',');
  expect(LENGTH);
  expect('=');
  region->length_exp = mustbe_exp();
  rescan_name_lookahead();
}

void memory_entries() {
  for (;;) {
    int32_t t = peek();
    if (t == '}' || t == END || t == 0) return;
    if (t == ',') {
      advance();
      continue;
    }
    memory_entry();
  }
}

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

void phdr_entry() {
  char* name = take_name();
  lex_mode_expression();
  exp_node* type = parse_exp();
  if (type->type.node_class == exp_name && type->type.op == NAME) {
    const char* word = type->name.name;
    exp_node* number = nullptr;
    for (const phdr_type_name& p : phdr_types)
      if (strcmp(word, p.name) == 0) number = exp_make_int(p.type);
    if (!number) {
      ek_script_position pos = exp_position(type);
      ek_msg("%X%P:%pS: unknown phdr type `%s' (try integer literal)\n", &pos, word);
      number = exp_make_int(0);
    }
    type = number;
  }
  std::vector<phdr_qualifier>& qualifiers = grammar().pending_qualifiers;
  qualifiers.clear();  // a PHDRS line holds no other inside it
  for (;;) {
    int32_t t = peek();
    if (t == AT) {
      advance();
      qualifiers.push_back({4, paren_exp()});
    } else if (t == NAME) {
      char* word = take_name();
      exp_node* value = peek() == '(' ? paren_exp() : nullptr;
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
  expect(';');
  lex_mode_pop();
  lang_define_phdr(name, type, filehdr, phdrs, at, flags);
}

// ---- version scripts ----

bool pattern_start(int32_t t) { return t == VERS_IDENTIFIER || t == NAME || t == GLOBAL || t == LOCAL || t == EXTERN; }

version_pattern* version_patterns(version_pattern* list, bool* ended_with_semicolon, bool* saw_local_label);

// One pattern (or extern block); LOCAL followed by ":" is reported instead.
version_pattern* version_pattern_item(version_pattern* list, bool* saw_local_label) {
  int32_t t = peek();
  switch (t) {
    case VERS_IDENTIFIER:
      return lang_make_version_pattern(list, take_name(VERS_IDENTIFIER), grammar().version_language, false);
    case NAME:
      return lang_make_version_pattern(list, take_name(), grammar().version_language, true);
    case GLOBAL:
      advance();
      return lang_make_version_pattern(list, "global", grammar().version_language, false);
    case LOCAL:
      advance();
      if (saw_local_label && accept(':')) {
        *saw_local_label = true;
        return list;
      }
      return lang_make_version_pattern(list, "local", grammar().version_language, false);
    case EXTERN: {
      advance();
      if (peek() != NAME) return lang_make_version_pattern(list, "extern", grammar().version_language, false);
      char* language = take_name();
      expect('{');
      nested guard;
      const char* saved = grammar().version_language;
      grammar().version_language = language;
      bool semicolon = false;
      version_pattern* inner = version_patterns(nullptr, &semicolon, nullptr);
      grammar().version_language = saved;
      expect('}');
      // The outer list follows the inner one.
      if (!inner) return list;
      version_pattern* last = inner;
      while (last->next) last = last->next;
      last->next = list;
      return inner;
    }
    default:
      script_syntax_error("syntax error");
      return list;
  }
}

// Patterns separated by ";"; tells whether the last was followed by one.
version_pattern* version_patterns(version_pattern* list, bool* ended_with_semicolon, bool* saw_local_label) {
  *ended_with_semicolon = false;
  list = version_pattern_item(list, saw_local_label);
  if (saw_local_label && *saw_local_label) script_syntax_error("syntax error");
  while (accept(';')) {
    *ended_with_semicolon = true;
    if (!pattern_start(peek())) break;
    list = version_pattern_item(list, saw_local_label);
    if (saw_local_label && *saw_local_label) return list;
    *ended_with_semicolon = false;
  }
  return list;
}

// Patterns that must end with ";".
version_pattern* terminated_patterns(bool* saw_local_label) {
  bool semicolon = false;
  version_pattern* list = version_patterns(nullptr, &semicolon, saw_local_label);
  if (saw_local_label && *saw_local_label) return list;
  if (!semicolon) script_syntax_error("syntax error");
  return list;
}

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
        globals = terminated_patterns(&saw_local);
        if (saw_local) locals = terminated_patterns(nullptr);
      } else {
        locals = terminated_patterns(nullptr);
      }
      return lang_make_version_node(globals, locals);
    }
    // The label word used as a pattern.
    globals =
        lang_make_version_pattern(nullptr, label == GLOBAL ? "global" : "local", grammar().version_language, false);
    bool semicolon = false;
    if (accept(';')) {
      semicolon = true;
      if (pattern_start(peek())) globals = version_patterns(globals, &semicolon, nullptr);
    }
    if (!semicolon) script_syntax_error("syntax error");
    return lang_make_version_node(globals, nullptr);
  }
  return lang_make_version_node(terminated_patterns(nullptr), nullptr);
}

void version_node_definition() {
  const char* tag = nullptr;
  if (peek() == VERS_TAG) tag = take_name(VERS_TAG);
  expect('{');
  version_node* node;
  {
    nested guard;
    node = version_body();
  }
  expect('}');
  version_dependency* deps = nullptr;
  while (peek() == VERS_TAG) {
    char* dep = take_name(VERS_TAG);
    deps = lang_link_version_dependency(deps, dep);
  }
  expect(';');
  lang_define_version(tag, node, deps);
}

void version_nodes(int32_t closing) {
  do {
    version_node_definition();
  } while (peek() != closing && !ek_link_ended());
}

void dynamic_list_nodes() {
  do {
    expect('{');
    version_pattern* patterns = terminated_patterns(nullptr);
    expect('}');
    expect(';');
    lang_extend_dynamic_list(patterns);
  } while (peek() != 0);
}

// ---- linker-script top level ----

// NAME lists separated by blanks or commas, in order.
lang_nocrossref* name_list_in_parens() {
  expect('(');
  lang_nocrossref* head = nullptr;
  lang_nocrossref** tail = &head;
  while (peek() == NAME || peek() == ',') {
    if (accept(',')) continue;
    auto* n = static_cast<lang_nocrossref*>(lang_pool_alloc(sizeof(lang_nocrossref)));
    n->name = take_name();
    n->next = nullptr;
    *tail = n;
    tail = &n->next;
  }
  expect(')');
  return head;
}

void input_list() {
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
      expect('(');
      uint32_t saved = lang_layout().input_flags_template.as_needed;
      lang_layout().input_flags_template.as_needed = 1;
      {
        nested guard;
        input_list();
      }
      lang_layout().input_flags_template.as_needed = saved;
      expect(')');
    } else {
      return;
    }
  }
}

void input_command(bool group) {
  advance();
  lex_mode_input_list();
  expect('(');
  if (group) lang_begin_group();
  input_list();
  if (group) lang_end_group();
  expect(')');
  lex_mode_pop();
}

char* name_in_parens() {
  expect('(');
  char* name = take_name();
  expect(')');
  return name;
}

// Items allowed at top level and inside SECTIONS: ENTRY, assignments, ASSERT.
bool common_item() {
  int32_t t = peek();
  if (t == ENTRY) {
    advance();
    lang_set_entry(name_in_parens(), false);
  } else if (t == ASSERT_K) {
    statement_assert();
  } else if (is_keyword_assignment(t)) {
    keyword_assignment(t);
    separator();
  } else {
    return false;
  }
  return true;
}

void script_items();

void script_item() {
  int32_t t = peek();
  switch (t) {
    case NAME: {
      char* name = take_name();
      assignment_after_name(name);
      separator();
      return;
    }
    case MEMORY:
      advance();
      expect('{');
      memory_entries();
      expect('}');
      return;
    case SECTIONS:
      advance();
      expect('{');
      sections_items();
      expect('}');
      return;
    case PHDRS:
      advance();
      expect('{');
      while (peek() == NAME) phdr_entry();
      expect('}');
      return;
    case STARTUP:
      advance();
      lang_set_startup_file(name_in_parens());
      return;
    case HLL:
    case SYSLIB: {
      advance();
      expect('(');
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
      if (t == HLL && !any) emul_hll_command(nullptr);
      expect(')');
      return;
    }
    case FLOAT:
      advance();
      lang_set_float(true);
      return;
    case NOFLOAT:
      advance();
      lang_set_float(false);
      return;
    case VERSIONK:
      advance();
      lex_mode_version_block();
      push_error_context("VERSION script");
      expect('{');
      version_nodes('}');
      expect('}');
      pop_error_context();
      lex_mode_pop();
      return;
    case TARGET_K:
      advance();
      lang_new_target_statement(name_in_parens());
      return;
    case SEARCH_DIR:
      advance();
      file_add_search_dir(name_in_parens(), false);
      return;
    case OUTPUT:
      advance();
      lang_set_output_name(name_in_parens(), true);
      return;
    case OUTPUT_FORMAT: {
      advance();
      expect('(');
      char* name = take_name();
      if (accept(',')) {
        char* big = take_name();
        expect(',');
        char* little = take_name();
        expect(')');
        lang_set_output_format(name, big, little, true);
        return;
      }
      expect(')');
      lang_set_output_format(name, nullptr, nullptr, true);
      return;
    }
    case OUTPUT_ARCH:
      advance();
      file_set_output_arch(name_in_parens(), 0);
      return;
    case FORCE_COMMON_ALLOCATION:
      advance();
      ek_cmdline().force_common_definition = true;
      return;
    case FORCE_GROUP_ALLOCATION:
      advance();
      ek_cmdline().force_group_allocation = true;
      return;
    case INHIBIT_COMMON_ALLOCATION:
      advance();
      ek_link_context().no_define_common = 1;
      return;
    case INPUT:
      input_command(false);
      return;
    case GROUP:
      input_command(true);
      return;
    case MAP:
      advance();
      lang_add_map(name_in_parens());
      return;
    case INCLUDE:
      include_then(script_items);
      return;
    case NOCROSSREFS:
      advance();
      lang_record_nocrossrefs(name_list_in_parens());
      return;
    case NOCROSSREFS_TO:
      advance();
      lang_record_nocrossrefs_to(name_list_in_parens());
      return;
    case EXTERN: {
      advance();
      expect('(');
      lex_mode_expression();
      while (peek() == NAME || peek() == ',') {
        if (accept(',')) continue;
        lang_add_undefined(take_name());
      }
      lex_mode_pop();
      expect(')');
      return;
    }
    case INSERT_K: {
      advance();
      int32_t where = peek();
      if (where != AFTER && where != BEFORE) {
        script_syntax_error("syntax error");
        return;
      }
      advance();
      lang_new_insert_statement(take_name(), where == BEFORE);
      return;
    }
    case REGION_ALIAS: {
      advance();
      expect('(');
      char* alias = take_name();
      expect(',');
      char* region = take_name();
      expect(')');
      lang_add_region_alias(alias, region);
      return;
    }
    case EK_FEATURE: {
      advance();
      char* text = name_in_parens();
      lang_script_feature(text);
      return;
    }
    default:
      if (common_item()) return;
      script_syntax_error("syntax error");
  }
}

void script_items() {
  for (;;) {
    int32_t t = peek();
    if (t == END || t == 0) return;
    if (t == ';') {
      advance();
      continue;
    }
    script_item();
  }
}

// ---- MRI scripts ----

void mri_lines();

// NAME lists with optional commas.
template <class F>
void mri_names(F each, bool commas_only) {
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

void mri_command() {
  int32_t t = peek();
  switch (t) {
    case NEWLINE:
      return;
    case CHIP:
      advance();
      parse_exp();
      if (accept(',')) parse_exp();
      return;
    case NAME:
      ek_msg("%F%P: unrecognised keyword in MRI style script '%s'\n",
             static_cast<const char*>(grammar().look.value.name));
      return;
    case LIST:
      advance();
      ek_config().map_filename = "-";
      return;
    case ORDER:
      advance();
      mri_names(mri_cmd_order, false);
      return;
    case ENDWORD:
      advance();
      return;
    case PUBLIC: {
      advance();
      char* name = take_name();
      if (!accept('=')) accept(',');
      mri_cmd_public(name, parse_exp());
      return;
    }
    case FORMAT:
      advance();
      mri_cmd_format(take_name());
      return;
    case SECT: {
      advance();
      char* name = take_name();
      if (!accept(',')) accept('=');
      mri_cmd_sect(name, parse_exp());
      return;
    }
    case ALIGN_K:
    case ALIGNMOD: {
      advance();
      char* name = take_name();
      if (!accept('=')) expect(',');
      exp_node* e = parse_exp();
      if (t == ALIGN_K)
        mri_cmd_align(name, e);
      else
        mri_cmd_alignmod(name, e);
      return;
    }
    case ABSOLUTE:
      advance();
      mri_names(mri_cmd_absolute, true);
      return;
    case LOAD:
      advance();
      mri_names(mri_cmd_load, true);
      return;
    case NAMEWORD:
      advance();
      mri_cmd_name(take_name());
      return;
    case ALIAS: {
      advance();
      char* wanted = take_name();
      expect(',');
      if (peek() == INT) {
        auto number = static_cast<int32_t>(grammar().look.value.bigint.integer);
        advance();
        mri_cmd_alias(wanted, nullptr, number);
      } else {
        mri_cmd_alias(wanted, take_name(), 0);
      }
      return;
    }
    case BASE:
      advance();
      mri_cmd_base(parse_exp());
      return;
    case TRUNCATE: {
      advance();
      if (peek() != INT) {
        script_syntax_error("syntax error");
        return;
      }
      auto number = static_cast<uint32_t>(grammar().look.value.bigint.integer);
      advance();
      mri_cmd_truncate(number);
      return;
    }
    case CASE:
      advance();
      mri_names([](char*) {}, true);
      return;
    case EXTERN:
      advance();
      mri_names([](char* name) { lang_add_undefined(name); }, false);
      return;
    case START:
      advance();
      lang_set_entry(take_name(), false);
      return;
    case INCLUDE:
      include_then(mri_lines);
      return;
    default:
      script_syntax_error("syntax error");
  }
}

void mri_lines() {
  for (;;) {
    int32_t t = peek();
    if (t == 0 || t == END) return;
    mri_command();
    expect(NEWLINE);
  }
}

// ---- start ----

void reset_parser() {
  if (grammar().look.have) drop_values();
  grammar() = {};
}

}  // namespace

// How a syntax error names the token it stopped at.
std::string describe_lookahead() {
  if (!grammar().look.have) return {};
  switch (grammar().look.code) {
    case 0:
    case END:
      return "end of file";
    case INT:
      if (grammar().look.value.bigint.str) return std::string("`0x") + grammar().look.value.bigint.str + "'";
      return std::string("`").append(std::to_string(grammar().look.value.bigint.integer)).append("'");
    default:
      break;
  }
  if (grammar().look.value.name) return std::string("`") + grammar().look.value.name + "'";
  if (grammar().look.code > 0 && grammar().look.code < 256)
    return std::string("`") + static_cast<char>(grammar().look.code) + "'";
  if (const char* name = ekgram_token_name(grammar().look.code)) return std::string("`") + name + "'";
  return {};
}

void script_syntax_error(const char* message) {
  if (ek_link_ended()) return;
  if (lex_shared().trying_input_as_script)
    ek_msg("%P:%s: file format not recognized; treating as linker script\n", lex_current_file());
  // An error found at the end of the input points at its last line, not line 0.
  if (lex_shared().lineno == 0) lex_shared().lineno = lex_shared().end_lineno;
  std::string& token = grammar().error_token;
  token.clear();
  if (strcmp(message, "syntax error") == 0) {
    token = describe_lookahead();
    if (!token.empty()) token = ", unexpected " + token;
  }
  const ek_script_position* here = nullptr;
  if (grammar().error_context_depth >= 1 && grammar().error_context_depth < error_context_limit)
    ek_msg("%F%P:%pS: %s in %s%s\n", here, message, grammar().error_contexts[grammar().error_context_depth - 1],
           token.c_str());
  else
    ek_msg("%F%P:%pS: %s%s\n", here, message, token.c_str());
}

void script_state_reset() {
  reset_parser();
  lex_state_reset();
  mri_reset();
}

int32_t script_parse() {
  reset_parser();  // each parse starts outside any context
  int32_t saved_depth = 0;
  switch (peek()) {
    case INPUT_SCRIPT:
      advance();
      lex_mode_script();
      script_items();
      if (peek() != 0) script_syntax_error("syntax error");
      lex_mode_pop();
      break;
    case INPUT_MRI_SCRIPT:
      advance();
      lex_mode_mri();
      push_error_context("MRI style script");
      mri_lines();
      if (peek() != 0) script_syntax_error("syntax error");
      lex_mode_pop();
      mri_build_sections();
      pop_error_context();
      break;
    case INPUT_VERSION_SCRIPT:
      advance();
      lex_mode_version_file();
      push_error_context("VERSION script");
      version_nodes(0);
      lex_mode_pop();
      pop_error_context();
      break;
    case INPUT_DYNAMIC_LIST:
      advance();
      lex_mode_version_file();
      push_error_context("dynamic list");
      dynamic_list_nodes();
      lex_mode_pop();
      pop_error_context();
      break;
    case INPUT_DEFSYM: {
      advance();
      lex_mode_expression();
      int32_t t = peek();
      if (is_keyword_assignment(t))
        keyword_assignment(t);
      else
        assignment_after_name(take_name());
      if (peek() != 0) script_syntax_error("syntax error");
      lex_mode_pop();
      break;
    }
    default:
      script_syntax_error("syntax error");
  }
  grammar().error_context_depth = saved_depth;
  reset_parser();
  return 0;
}
