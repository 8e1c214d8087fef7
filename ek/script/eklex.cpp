// The script scanner: a hand-written longest-match scanner over nine start
// states.  Each state's token set is one row of data (keywords, operators,
// name characters, whether numbers and strings exist) and one matcher serves
// every row.  Inputs nest on a stack of at most ten; files are read in chunks
// only as far as scanning needs, so a large non-script input fails fast.
#include "ek/script/eklex.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/chars.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* module_name = "eklex.cpp";
constexpr size_t read_chunk = 8192;
// Text before the scan position is dropped once it grows past this.
constexpr size_t compact_threshold = 16384;

// ---- the fixed tables ----

struct keyword_row {
  const char* text;
  int32_t token;
};

constexpr keyword_row script_keywords[] = {
    {"ABSOLUTE", ABSOLUTE},
    {"ADDR", ADDR},
    {"AFTER", AFTER},
    {"ALIGN", ALIGN_K},
    {"ALIGNOF", ALIGNOF},
    {"ALIGN_WITH_INPUT", ALIGN_WITH_INPUT},
    {"ASSERT", ASSERT_K},
    {"AT", AT},
    {"BEFORE", BEFORE},
    {"BIND", BIND},
    {"BLOCK", BLOCK},
    {"CONSTANT", CONSTANT},
    {"DATA_SEGMENT_ALIGN", DATA_SEGMENT_ALIGN},
    {"DATA_SEGMENT_END", DATA_SEGMENT_END},
    {"DATA_SEGMENT_RELRO_END", DATA_SEGMENT_RELRO_END},
    {"DEFINED", DEFINED},
    {"ENTRY", ENTRY},
    {"EXTERN", EXTERN},
    {"FLOAT", FLOAT},
    {"FORCE_COMMON_ALLOCATION", FORCE_COMMON_ALLOCATION},
    {"FORCE_GROUP_ALLOCATION", FORCE_GROUP_ALLOCATION},
    {"GROUP", GROUP},
    {"HIDDEN", HIDDEN},
    {"HLL", HLL},
    {"INCLUDE", INCLUDE},
    {"INHIBIT_COMMON_ALLOCATION", INHIBIT_COMMON_ALLOCATION},
    {"INPUT", INPUT},
    {"INSERT", INSERT_K},
    {"EK_FEATURE", EK_FEATURE},
    {"LENGTH", LENGTH},
    {"LOADADDR", LOADADDR},
    {"LOG2CEIL", LOG2CEIL},
    {"MAP", MAP},
    {"MAX", MAX_K},
    {"MEMORY", MEMORY},
    {"MIN", MIN_K},
    {"NEXT", NEXT},
    {"NOCROSSREFS", NOCROSSREFS},
    {"NOCROSSREFS_TO", NOCROSSREFS_TO},
    {"NOFLOAT", NOFLOAT},
    {"ONLY_IF_RO", ONLY_IF_RO},
    {"ONLY_IF_RW", ONLY_IF_RW},
    {"ORIGIN", ORIGIN},
    {"OUTPUT", OUTPUT},
    {"OUTPUT_ARCH", OUTPUT_ARCH},
    {"OUTPUT_FORMAT", OUTPUT_FORMAT},
    {"OVERLAY", OVERLAY},
    {"PHDRS", PHDRS},
    {"PROVIDE", PROVIDE},
    {"PROVIDE_HIDDEN", PROVIDE_HIDDEN},
    {"REGION_ALIAS", REGION_ALIAS},
    {"SEARCH_DIR", SEARCH_DIR},
    {"SECTIONS", SECTIONS},
    {"SEGMENT_START", SEGMENT_START},
    {"SIZEOF", SIZEOF},
    {"SIZEOF_HEADERS", SIZEOF_HEADERS},
    {"SPECIAL", SPECIAL},
    {"STARTUP", STARTUP},
    {"SUBALIGN", SUBALIGN},
    {"SYSLIB", SYSLIB},
    {"TARGET", TARGET_K},
    {"VERSION", VERSIONK},
    {"l", LENGTH},
    {"len", LENGTH},
    {"o", ORIGIN},
    {"org", ORIGIN},
};
static_assert(std::size(script_keywords) == 66);

constexpr keyword_row input_list_keywords[] = {
    {"AS_NEEDED", AS_NEEDED},
};

constexpr keyword_row expression_keywords[] = {
    {"ABSOLUTE", ABSOLUTE},
    {"ADDR", ADDR},
    {"ALIGN", ALIGN_K},
    {"ALIGNOF", ALIGNOF},
    {"ALIGN_WITH_INPUT", ALIGN_WITH_INPUT},
    {"ASSERT", ASSERT_K},
    {"AT", AT},
    {"BIND", BIND},
    {"BLOCK", BLOCK},
    {"CONSTANT", CONSTANT},
    {"COPY", COPY},
    {"DATA_SEGMENT_ALIGN", DATA_SEGMENT_ALIGN},
    {"DATA_SEGMENT_END", DATA_SEGMENT_END},
    {"DATA_SEGMENT_RELRO_END", DATA_SEGMENT_RELRO_END},
    {"DEFINED", DEFINED},
    {"DSECT", DSECT},
    {"HIDDEN", HIDDEN},
    {"INCLUDE", INCLUDE},
    {"INFO", INFO},
    {"LENGTH", LENGTH},
    {"LOADADDR", LOADADDR},
    {"LOG2CEIL", LOG2CEIL},
    {"MAX", MAX_K},
    {"MIN", MIN_K},
    {"NEXT", NEXT},
    {"NOCROSSREFS", NOCROSSREFS},
    {"NOCROSSREFS_TO", NOCROSSREFS_TO},
    {"NOLOAD", NOLOAD},
    {"ONLY_IF_RO", ONLY_IF_RO},
    {"ONLY_IF_RW", ONLY_IF_RW},
    {"ORIGIN", ORIGIN},
    {"OVERLAY", OVERLAY},
    {"PROVIDE", PROVIDE},
    {"PROVIDE_HIDDEN", PROVIDE_HIDDEN},
    {"READONLY", READONLY},
    {"SEGMENT_START", SEGMENT_START},
    {"SIZEOF", SIZEOF},
    {"SIZEOF_HEADERS", SIZEOF_HEADERS},
    {"SPECIAL", SPECIAL},
    {"SUBALIGN", SUBALIGN},
    {"TYPE", TYPE},
};
static_assert(std::size(expression_keywords) == 41);

// Each MRI keyword in all upper and all lower case; INCLUDE only in upper case.
// LIST takes the rest of its line with it.
constexpr keyword_row mri_keywords[] = {
    {"ABSOLUTE", ABSOLUTE}, {"absolute", ABSOLUTE}, {"ALIAS", ALIAS},       {"alias", ALIAS},   {"ALIGN", ALIGN_K},
    {"align", ALIGN_K},     {"ALIGNMOD", ALIGNMOD}, {"alignmod", ALIGNMOD}, {"BASE", BASE},     {"base", BASE},
    {"CASE", CASE},         {"case", CASE},         {"CHIP", CHIP},         {"chip", CHIP},     {"END", ENDWORD},
    {"end", ENDWORD},       {"EXTERN", EXTERN},     {"extern", EXTERN},     {"FORMAT", FORMAT}, {"format", FORMAT},
    {"LIST", LIST},         {"list", LIST},         {"LOAD", LOAD},         {"load", LOAD},     {"NAME", NAMEWORD},
    {"name", NAMEWORD},     {"ORDER", ORDER},       {"order", ORDER},       {"PUBLIC", PUBLIC}, {"public", PUBLIC},
    {"SECT", SECT},         {"sect", SECT},         {"START", START},       {"start", START},   {"TRUNCATE", TRUNCATE},
    {"truncate", TRUNCATE}, {"INCLUDE", INCLUDE},
};
static_assert(std::size(mri_keywords) == 37);

constexpr keyword_row section_list_keywords[] = {
    {"ASCIZ", ASCIZ},
    {"ASSERT", ASSERT_K},
    {"AT", AT},
    {"BYTE", BYTE},
    {"CONSTRUCTORS", CONSTRUCTORS},
    {"CREATE_OBJECT_SYMBOLS", CREATE_OBJECT_SYMBOLS},
    {"EXCLUDE_FILE", EXCLUDE_FILE},
    {"FILL", FILL},
    {"HIDDEN", HIDDEN},
    {"INCLUDE", INCLUDE},
    {"INPUT_SECTION_FLAGS", INPUT_SECTION_FLAGS},
    {"KEEP", KEEP},
    {"LINKER_VERSION", LINKER_VERSION},
    {"LONG", LONG},
    {"PROVIDE", PROVIDE},
    {"PROVIDE_HIDDEN", PROVIDE_HIDDEN},
    {"QUAD", QUAD},
    {"REVERSE", REVERSE},
    {"SHORT", SHORT},
    {"SORT", SORT_BY_NAME},
    {"SORT_BY_ALIGNMENT", SORT_BY_ALIGNMENT},
    {"SORT_BY_INIT_PRIORITY", SORT_BY_INIT_PRIORITY},
    {"SORT_BY_NAME", SORT_BY_NAME},
    {"SORT_NONE", SORT_NONE},
    {"SQUAD", SQUAD},
};
static_assert(std::size(section_list_keywords) == 25);

constexpr keyword_row version_node_keywords[] = {
    {"global", GLOBAL},
    {"local", LOCAL},
    {"extern", EXTERN},
};

// Operators of more than one character; single ones return their own code.
struct operator_row {
  const char* text;
  int32_t token;
};

constexpr operator_row assignment_operators[] = {
    {"<<=", LSHIFTEQ}, {">>=", RSHIFTEQ}, {"+=", PLUSEQ}, {"-=", MINUSEQ}, {"*=", MULTEQ},
    {"/=", DIVEQ},     {"&=", ANDEQ},     {"|=", OREQ},   {"^=", XOREQ},
};

constexpr operator_row expression_operators[] = {
    {"<<=", LSHIFTEQ}, {">>=", RSHIFTEQ}, {"+=", PLUSEQ}, {"-=", MINUSEQ}, {"*=", MULTEQ}, {"/=", DIVEQ},
    {"&=", ANDEQ},     {"|=", OREQ},      {"^=", XOREQ},  {"||", OROR},    {"==", EQ},     {"!=", NE},
    {">=", GE},        {"<=", LE},        {"<<", LSHIFT}, {">>", RSHIFT},  {"&&", ANDAND},
};

// Name characters: letters always, plus the listed punctuation and optionally digits.
using char_set = std::array<bool, 256>;

constexpr char_set make_char_set(const char* punctuation, bool digits) {
  char_set set{};
  for (int32_t c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int32_t c = 'A'; c <= 'Z'; ++c) set[c] = true;
  if (digits)
    for (int32_t c = '0'; c <= '9'; ++c) set[c] = true;
  for (const char* p = punctuation; *p; ++p) set[static_cast<unsigned char>(*p)] = true;
  return set;
}

struct name_rule {
  char_set first;
  char_set rest;
  int32_t token;
};

// Script and input-list: file names, so "a.o,b.o" and "x-1" are single names.
constexpr name_rule file_names = {make_char_set("$./\\_~", false), make_char_set("$+,-./:=[\\]_~", true), NAME};
constexpr name_rule expression_names = {make_char_set("$.\\_", false), make_char_set("$./\\_~", true), NAME};
constexpr name_rule mri_names = {make_char_set("$./\\_~", false), make_char_set("$+,-./:[\\]_~", true), NAME};
// Section-list: wildcard patterns, commas and equals signs included.
constexpr name_rule wildcard_names = {make_char_set("!$*+,-./:=?[\\]^_~", true),
                                      make_char_set("!$*+,-./:=?[\\]^_~", true), NAME};
constexpr name_rule version_tags = {make_char_set("$._", false), make_char_set("._", true), VERS_TAG};
constexpr name_rule version_identifiers = {make_char_set("!$*-.?[\\]^_", false), make_char_set("!$*-.?[\\]^_", true),
                                           VERS_IDENTIFIER};

// What one start state recognises.
struct state_rules {
  const keyword_row* keywords = nullptr;
  size_t keyword_count = 0;
  const operator_row* operators = nullptr;
  size_t operator_count = 0;
  const char* single_operators = "";
  const name_rule* names = nullptr;  // null: no names
  bool numbers = false;
  bool radix_numbers = false;  // hexadecimal digits with a radix letter, and "$" numbers without suffix
  bool strings = false;
  bool slash_comments = false;
  bool hash_comments = false;
  bool echo_unmatched = false;         // an unmatched character goes to standard output
  const char* invalid_tail = nullptr;  // otherwise it is reported with this tail
};

template <class T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
  return N;
}

// Fields a row leaves out are off (no keywords, no names, no numbers...).
constexpr state_rules rules_by_state[lex_state_count] = {
    // initial
    {.single_operators = "", .slash_comments = true, .hash_comments = true, .echo_unmatched = true},
    // script
    {.keywords = script_keywords,
     .keyword_count = count_of(script_keywords),
     .operators = assignment_operators,
     .operator_count = count_of(assignment_operators),
     .single_operators = ">,~!+-=}{)(:;",
     .names = &file_names,
     .numbers = true,
     .strings = true,
     .slash_comments = true,
     .hash_comments = true,
     .invalid_tail = " in script"},
    // input-list
    {.keywords = input_list_keywords,
     .keyword_count = count_of(input_list_keywords),
     .single_operators = ",)(",
     .names = &file_names,
     .strings = true,
     .slash_comments = true,
     .echo_unmatched = true},
    // expression
    {.keywords = expression_keywords,
     .keyword_count = count_of(expression_keywords),
     .operators = expression_operators,
     .operator_count = count_of(expression_operators),
     .single_operators = ">,~!+-=}{)(:;&|?*/%<^",
     .names = &expression_names,
     .numbers = true,
     .radix_numbers = true,
     .strings = true,
     .slash_comments = true,
     .hash_comments = true,
     .invalid_tail = " in expression"},
    // MRI
    {.keywords = mri_keywords,
     .keyword_count = count_of(mri_keywords),
     .operators = expression_operators,
     .operator_count = count_of(expression_operators),
     .single_operators = ">,~!+-=}{)(:;&|?*/%<^[]",
     .names = &mri_names,
     .numbers = true,
     .radix_numbers = true,
     .hash_comments = true,
     .invalid_tail = " in script"},
    // section-list
    {.keywords = section_list_keywords,
     .keyword_count = count_of(section_list_keywords),
     .operators = assignment_operators,
     .operator_count = count_of(assignment_operators),
     .single_operators = "[]&=}{)(;",
     .names = &wildcard_names,
     .strings = true,
     .slash_comments = true,
     .hash_comments = true,
     .invalid_tail = " in script"},
    // version-start
    {.single_operators = "{", .slash_comments = true, .hash_comments = true, .invalid_tail = " in script"},
    // version-script
    {.single_operators = ",:;{}",
     .names = &version_tags,
     .slash_comments = true,
     .hash_comments = true,
     .invalid_tail = " in script"},
    // version-node
    {.keywords = version_node_keywords,
     .keyword_count = count_of(version_node_keywords),
     .single_operators = ",:;{}",
     .names = &version_identifiers,
     .strings = true,
     .slash_comments = true,
     .hash_comments = true,
     .invalid_tail = " in script"},
};

// ---- inputs and buffers ----

struct lex_buffer {
  FILE* stream;      // null for a pushed string
  const char* name;  // the input's display name, for a read error
  std::string data;  // the text read so far, less what was dropped before the scan position
  size_t pos;
  bool at_eof;
};

// One nested input: its display name and what to restore when it ends.
struct lex_input {
  const char* name;
  lex_buffer* saved_buffer;
  uint32_t saved_line;
  bool saved_in_sysroot;
};

// The scanner's own state; lex_reset frees what it owns and gives a fresh record.
struct scanner_state {
  lex_buffer* current_buffer = nullptr;
  lex_input input_stack[lex_max_inputs] = {};
  int32_t input_depth = 0;

  lex_state current_state = lex_state_initial;
  lex_state saved_states[lex_max_saved_states] = {};
  int32_t saved_state_count = 0;
  int32_t version_brace_depth = 0;

  // Where the last token started, for lex_back_up.
  lex_buffer* last_token_buffer = nullptr;
  size_t last_token_start = 0;
  uint32_t last_token_line = 0;

  // The display names handed out (keep_name).
  std::vector<std::unique_ptr<char[]>> kept_names;
  // The text of a number too large, kept for the fatal message that names it.
  std::string number_text;
  // A fatal message ended the scan: the input ends there (lex_failed).
  bool failed = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_scanner : scanner_state {};

void lex_scanner_run_part(ek_run* run, bool make) { ek_run_part(run->scanner, make); }

namespace {

scanner_state& scanner() { return *ek_current_run->scanner; }

// A fatal message of the scanner's own: the scan ends there.
template <class... A>
void scan_fatal(ek_fatal_format format, const A&... a) {
  (void)ek_fatal(format, a...);
  scanner().failed = true;
}

const ek_script_position* const here = nullptr;  // %pS: the position being scanned

lex_buffer* new_buffer(FILE* stream) {
  auto* b = new lex_buffer;
  b->stream = stream;
  b->name = nullptr;
  b->pos = 0;
  b->at_eof = false;
  return b;
}

void delete_buffer(lex_buffer* b) {
  if (!b) return;
  if (scanner().last_token_buffer == b) scanner().last_token_buffer = nullptr;
  delete b;
}

// The byte `i` places past the scan position, reading more of a file as
// needed; -1 past the end of the input.
int32_t peek(lex_buffer* b, size_t i) {
  while (b->pos + i >= b->data.size()) {
    if (b->at_eof || !b->stream) return -1;
    char chunk[read_chunk];
    size_t n = fread(chunk, 1, sizeof chunk, b->stream);
    if (n == 0) {
      if (ferror(b->stream)) {
        // The reason (a directory given as a script, an I/O error) and the file.
        const char* reason = strerror(errno);
        if (b->name)
          scan_fatal("%F%P: %s: read in flex scanner failed: %s\n", b->name, reason);
        else
          scan_fatal("%F%P: read in flex scanner failed: %s\n", reason);
      }
      b->at_eof = true;
      return -1;
    }
    b->data.append(chunk, n);
  }
  return static_cast<unsigned char>(b->data[b->pos + i]);
}

void compact(lex_buffer* b) {
  if (b->pos < compact_threshold) return;
  b->data.erase(0, b->pos);
  b->pos = 0;
  if (scanner().last_token_buffer == b) scanner().last_token_buffer = nullptr;
}

// Display names outlive their inputs (expression nodes keep them), so each
// distinct name is copied once and kept for the whole run.
const char* keep_name(const char* name) {
  if (!name) return nullptr;
  for (const std::unique_ptr<char[]>& k : scanner().kept_names)
    if (strcmp(k.get(), name) == 0) return k.get();
  size_t size = strlen(name) + 1;
  scanner().kept_names.push_back(std::make_unique<char[]>(size));
  memcpy(scanner().kept_names.back().get(), name, size);
  return scanner().kept_names.back().get();
}

void push_input(const char* name, lex_buffer* b) {
  lex_input& e = scanner().input_stack[scanner().input_depth++];
  e.name = keep_name(name);
  b->name = e.name;
  e.saved_buffer = scanner().current_buffer;
  e.saved_line = lex_shared().lineno;
  e.saved_in_sysroot = lang_layout().input_flags_template.in_sysroot;
  scanner().current_buffer = b;
}

// Ends the innermost input and resumes the one below; true when it was the outermost.
bool pop_input() {
  lex_input& e = scanner().input_stack[scanner().input_depth - 1];
  lex_shared().end_lineno = lex_shared().lineno;
  delete_buffer(scanner().current_buffer);
  scanner().current_buffer = e.saved_buffer;
  lex_shared().lineno = e.saved_line;
  lang_layout().input_flags_template.in_sysroot = e.saved_in_sysroot;
  --scanner().input_depth;
  if (scanner().input_depth > 0) return false;
  lex_shared().lineno = 0;
  return true;
}

void enter_state(lex_state s) {
  // The grammar pops what it pushes, but nesting follows the script's own.
  if (scanner().saved_state_count >= lex_max_saved_states) {
    scan_fatal("%F%P:%pS: script constructs nested too deeply\n", here);
    return;
  }
  scanner().saved_states[scanner().saved_state_count++] = scanner().current_state;
  scanner().current_state = s;
}

// ---- matching ----

bool matches_text(lex_buffer* b, const char* text) {
  for (size_t i = 0; text[i]; ++i)
    if (peek(b, i) != static_cast<unsigned char>(text[i])) return false;
  return true;
}

// Length of the run from `from` whose bytes satisfy the set.
size_t run_length(lex_buffer* b, size_t from, const char_set& set) {
  size_t n = from;
  for (int32_t c; (c = peek(b, n)) >= 0 && set[c];) ++n;
  return n - from;
}

constexpr char_set decimal_digits = [] {
  char_set s{};
  for (int32_t c = '0'; c <= '9'; ++c) s[c] = true;
  return s;
}();
constexpr char_set hex_digits = [] {
  char_set s = decimal_digits;
  for (int32_t c = 0; c < 6; ++c) s['a' + c] = s['A' + c] = true;
  return s;
}();

// The line from the scan position to its newline (not included) or the end of input.
size_t rest_of_line(lex_buffer* b) {
  size_t n = 0;
  for (int32_t c; (c = peek(b, n)) >= 0 && c != '\n';) ++n;
  return n;
}

size_t match_keyword(lex_buffer* b, const state_rules& r, int32_t* token) {
  size_t best = 0;
  for (size_t k = 0; k < r.keyword_count; ++k) {
    const keyword_row& kw = r.keywords[k];
    size_t len = strlen(kw.text);
    if (len <= best || !matches_text(b, kw.text)) continue;
    best = kw.token == LIST ? rest_of_line(b) : len;
    *token = kw.token;
  }
  return best;
}

size_t match_operator(lex_buffer* b, const state_rules& r, int32_t* token) {
  size_t best = 0;
  for (size_t k = 0; k < r.operator_count; ++k) {
    const operator_row& op = r.operators[k];
    size_t len = strlen(op.text);
    if (len <= best || !matches_text(b, op.text)) continue;
    best = len;
    *token = op.token;
  }
  int32_t c = peek(b, 0);
  if (best == 0 && c > 0 && strchr(r.single_operators, c)) {
    best = 1;
    *token = c;
  }
  return best;
}

// A number's shape: its whole length, where its digits lie, how to read them.
struct number_shape {
  size_t length;
  size_t digits_at;
  size_t digit_count;
  uint32_t base;
  char suffix;    // 'K', 'M' or 0
  bool keep_hex;  // a "0x" literal without suffix keeps its digit text
};

char suffix_at(lex_buffer* b, size_t i) {
  int32_t c = peek(b, i);
  if (c == 'K' || c == 'k') return 'K';
  if (c == 'M' || c == 'm') return 'M';
  return 0;
}

uint32_t radix_of(int32_t c) {
  switch (c) {
    case 'H':
    case 'h':
    case 'X':
    case 'x':
      return 16;
    case 'O':
    case 'o':
      return 8;
    case 'B':
    case 'b':
      return 2;
    case 'D':
    case 'd':
      return 10;
    default:
      return 0;
  }
}

void consider(number_shape* best, const number_shape& s) {
  if (s.length > best->length) *best = s;
}

number_shape match_number(lex_buffer* b, const state_rules& r) {
  number_shape best{};
  // Decimal digits; a leading 0 reads them as octal.
  if (size_t d = run_length(b, 0, decimal_digits)) {
    char sfx = suffix_at(b, d);
    bool octal = d > 1 && peek(b, 0) == '0';
    consider(&best, {d + (sfx ? 1 : 0), octal ? size_t{1} : 0, octal ? d - 1 : d, octal ? 8u : 10u, sfx, false});
  }
  // "0x" and hexadecimal digits.
  if (peek(b, 0) == '0' && (peek(b, 1) == 'x' || peek(b, 1) == 'X')) {
    if (size_t h = run_length(b, 2, hex_digits)) {
      char sfx = suffix_at(b, 2 + h);
      consider(&best, {2 + h + (sfx ? 1 : 0), 2, h, 16, sfx, sfx == 0});
    }
  }
  // "$" and hexadecimal digits.
  if (peek(b, 0) == '$') {
    if (size_t h = run_length(b, 1, hex_digits)) {
      char sfx = suffix_at(b, 1 + h);
      consider(&best, {1 + h + (sfx ? 1 : 0), 1, h, 16, sfx, false});
    }
  }
  // Hexadecimal digits closed by a radix letter; the longest such prefix (the
  // letters b, B, d and D are digits and radix letters both).
  if (r.radix_numbers) {
    size_t h = run_length(b, 0, hex_digits);
    for (size_t k = h; k >= 1; --k) {
      if (uint32_t base = radix_of(peek(b, k))) {
        consider(&best, {k + 1, 0, k, base, 0, false});
        break;
      }
    }
  }
  return best;
}

// Reads digits in a base, stopping at the first that does not fit it; false on overflow.
bool convert_digits(const char* s, size_t n, uint32_t base, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t d = hex_value_table[static_cast<unsigned char>(s[i])];
    if (d >= base) break;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

size_t match_name(lex_buffer* b, const state_rules& r, int32_t* token, size_t* text_at) {
  *text_at = 0;
  *token = r.names->token;
  int32_t c = peek(b, 0);
  size_t best = 0;
  if (c >= 0 && r.names->first[c]) best = 1 + run_length(b, 1, r.names->rest);
  // C++ version patterns name qualified functions: "::" joins identifier runs.
  if (best && r.names == &version_identifiers)
    while (peek(b, best) == ':' && peek(b, best + 1) == ':') best += 2 + run_length(b, best + 2, r.names->rest);
  if (r.names == &expression_names && best < 9 && matches_text(b, "/DISCARD/")) best = 9;
  if (scanner().current_state == lex_state_input_list) {
    // "=name" keeps its "=" (a sysroot-relative name); "-lname" names a library.
    int32_t c1 = peek(b, 1);
    if (c == '=' && c1 >= 0 && file_names.first[c1]) {
      best = 2 + run_length(b, 2, file_names.rest);
    } else if (c == '-' && c1 == 'l') {
      if (size_t n = run_length(b, 2, file_names.rest)) {
        best = 2 + n;
        *token = LNAME;
        *text_at = 2;
      }
    }
  }
  return best;
}

// A double-quoted string up to the next quote; 0 when the quote is not closed.
size_t match_string(lex_buffer* b) {
  if (peek(b, 0) != '"') return 0;
  for (size_t n = 1;; ++n) {
    int32_t c = peek(b, n);
    if (c < 0) return 0;
    if (c == '"') return n + 1;
  }
}

// Skips a "/*" comment, counting its lines.
void skip_block_comment(lex_buffer* b) {
  size_t n = 2;
  for (;;) {
    int32_t c = peek(b, n);
    if (c < 0) {
      scan_fatal("%F%P: EOF in comment\n");
      return;
    }
    if (c == '\n') ++lex_shared().lineno;
    if (c == '*' && peek(b, n + 1) == '/') break;
    ++n;
  }
  b->pos += n + 2;
}

char* copy_text(lex_buffer* b, size_t at, size_t n) { return checked_strndup(b->data.data() + b->pos + at, n); }

void report_invalid_character(int32_t c, const char* tail) {
  if (lex_shared().trying_input_as_script) {
    quib_set_error(QUIB_ERR_FILE_NOT_RECOGNIZED);
    scan_fatal("%F%s: file not recognized: %E\n", lex_current_file());
    return;
  }
  char shown[8];
  if (cc_test(static_cast<unsigned char>(c), CC_PRINT))
    snprintf(shown, sizeof shown, "%c", c);
  else
    snprintf(shown, sizeof shown, "\\%03o", static_cast<unsigned>(c));
  ek_msg("%P:%pS: ignoring invalid character `%s'%s\n", here, static_cast<const char*>(shown), tail);
}

// The effect of braces on the version states.
void note_version_brace(int32_t c) {
  if (scanner().current_state == lex_state_version_start && c == '{') {
    scanner().current_state = lex_state_version_script;
  } else if (scanner().current_state == lex_state_version_script && c == '{') {
    scanner().current_state = lex_state_version_node;
    scanner().version_brace_depth = 0;
  } else if (scanner().current_state == lex_state_version_node) {
    if (c == '{') ++scanner().version_brace_depth;
    if (c == '}' && --scanner().version_brace_depth < 0) scanner().current_state = lex_state_version_script;
  }
}

int32_t start_token() {
  int32_t kind = ek_driver().parser_input;
  ek_driver().parser_input = 0;
  switch (kind) {
    case ek_input_script:
      return INPUT_SCRIPT;
    case ek_input_mri_script:
      return INPUT_MRI_SCRIPT;
    case ek_input_version_script:
      return INPUT_VERSION_SCRIPT;
    case ek_input_dynamic_list:
      return INPUT_DYNAMIC_LIST;
    case ek_input_defsym:
      return INPUT_DEFSYM;
    default:
      ek_internal_abort(module_name, __LINE__, "yylex");
  }
}

// Scans one token at the position, or skips ignored text: answers the token
// code, or -1 when the caller should look again.
int32_t scan_one(lex_buffer* b) {
  const state_rules& r = rules_by_state[scanner().current_state];
  int32_t c = peek(b, 0);
  if (c == ' ' || c == '\t' || c == '\r') {
    ++b->pos;
    return -1;
  }
  if (c == '\n') {
    ++lex_shared().lineno;
    ++b->pos;
    return scanner().current_state == lex_state_mri ? NEWLINE : -1;
  }
  if (r.slash_comments && c == '/' && peek(b, 1) == '*') {
    skip_block_comment(b);
    return -1;
  }
  if (r.hash_comments && c == '#') {
    b->pos += rest_of_line(b);
    // In MRI scripts the newline belongs to the comment: no NEWLINE token.
    if (scanner().current_state == lex_state_mri && peek(b, 0) == '\n') {
      ++lex_shared().lineno;
      ++b->pos;
    }
    return -1;
  }

  // Longest match; on equal lengths the earlier family wins.
  int32_t kw_token = 0, op_token = 0, name_token = 0;
  size_t name_at = 0;
  size_t kw_len = r.keyword_count ? match_keyword(b, r, &kw_token) : 0;
  size_t op_len = match_operator(b, r, &op_token);
  number_shape num = r.numbers ? match_number(b, r) : number_shape{};
  size_t name_len = r.names ? match_name(b, r, &name_token, &name_at) : 0;
  size_t str_len = r.strings ? match_string(b) : 0;
  size_t best = std::max({kw_len, op_len, num.length, name_len, str_len});

  // MRI: "*" and ";" start a comment to the end of the line, unless they end it.
  if (scanner().current_state == lex_state_mri && (c == '*' || c == ';')) {
    size_t comment = rest_of_line(b);
    if (comment > best) {
      b->pos += comment;
      return -1;
    }
  }

  if (best == 0) {
    if (r.echo_unmatched)
      write_standard_output([c] { fputc(c, stdout); });
    else
      report_invalid_character(c, r.invalid_tail);
    ++b->pos;
    return -1;
  }

  int32_t token;
  if (kw_len == best) {
    token = kw_token;
    lex_shared().yylval.token = token;
  } else if (op_len == best) {
    token = op_token;
    note_version_brace(token);
  } else if (num.length == best) {
    token = INT;
    uint64_t v = 0;
    const char* digits = b->data.data() + b->pos + num.digits_at;
    bool fits = convert_digits(digits, num.digit_count, num.base, &v);
    uint32_t shift = num.suffix == 'K' ? 10 : num.suffix == 'M' ? 20 : 0;
    if (!fits || (shift && (v >> (64 - shift)) != 0)) {
      scanner().number_text.assign(b->data.data() + b->pos, best);
      scan_fatal("%F%P:%pS: number `%s' does not fit in 64 bits\n", here, scanner().number_text.c_str());
    }
    lex_shared().yylval.bigint.integer = v << shift;
    if (num.keep_hex) lex_shared().yylval.bigint.str = copy_text(b, num.digits_at, num.digit_count);
  } else if (name_len == best) {
    token = name_token;
    lex_shared().yylval.name = copy_text(b, name_at, best - name_at);
  } else {
    token = NAME;
    lex_shared().yylval.name = copy_text(b, 1, best - 2);
  }
  b->pos += best;
  return token;
}

}  // namespace

int32_t yylex() {
  lex_shared().yylval = {};
  if (scanner().failed) return 0;
  if (ek_driver().parser_input != 0) {
    scanner().last_token_buffer = nullptr;
    return start_token();
  }
  for (;;) {
    if (!scanner().current_buffer) scanner().current_buffer = new_buffer(stdin);  // the default stream before any push
    lex_buffer* b = scanner().current_buffer;
    compact(b);
    if (peek(b, 0) < 0) {
      scanner().last_token_buffer = nullptr;
      if (scanner().input_depth == 0) {
        lex_shared().end_lineno = lex_shared().lineno;
        lex_shared().lineno = 0;
        return 0;
      }
      return pop_input() ? 0 : END;
    }
    size_t start = b->pos;
    uint32_t line = lex_shared().lineno;
    int32_t token = scan_one(b);
    // After a fatal message the input ends here, and the token's text with it.
    if (scanner().failed) {
      free(lex_shared().yylval.name);
      free(lex_shared().yylval.bigint.str);
      lex_shared().yylval = {};
      return 0;
    }
    if (token < 0) continue;
    scanner().last_token_buffer = b;
    scanner().last_token_start = start;
    scanner().last_token_line = line;
    return token;
  }
}

bool lex_include_file(FILE* stream, const char* name, bool in_sysroot) {
  if (scanner().input_depth >= lex_max_inputs) return ek_fatal("%F:includes nested too deeply\n");
  push_input(name, new_buffer(stream));
  lex_shared().lineno = 1;
  lang_layout().input_flags_template.in_sysroot = in_sysroot;
  return true;
}

bool lex_push_string(const char* text, const char* name, uint32_t line) {
  if (scanner().input_depth >= lex_max_inputs) return ek_fatal("%F: macros nested too deeply\n");
  lex_buffer* b = new_buffer(nullptr);
  b->data = text;
  push_input(name, b);
  lex_shared().lineno = line;
  return true;
}

bool lex_failed() { return scanner().failed; }

void lex_mode_script() { enter_state(lex_state_script); }
void lex_mode_input_list() { enter_state(lex_state_input_list); }
void lex_mode_expression() { enter_state(lex_state_expression); }
void lex_mode_mri() { enter_state(lex_state_mri); }
void lex_mode_section_list() { enter_state(lex_state_section_list); }
void lex_mode_version_block() { enter_state(lex_state_version_start); }
void lex_mode_version_file() { enter_state(lex_state_version_script); }

void lex_mode_pop() {
  if (scanner().saved_state_count == 0) ek_internal_abort(module_name, __LINE__, "lex_mode_pop");
  scanner().current_state = scanner().saved_states[--scanner().saved_state_count];
}

void lex_back_up() {
  if (!scanner().last_token_buffer || scanner().last_token_buffer != scanner().current_buffer) return;
  scanner().current_buffer->pos = scanner().last_token_start;
  lex_shared().lineno = scanner().last_token_line;
}

const char* lex_current_file() {
  return scanner().input_stack[scanner().input_depth > 0 ? scanner().input_depth - 1 : 0].name;
}

void lex_reset() {
  delete_buffer(scanner().current_buffer);
  for (int32_t i = 0; i < scanner().input_depth; ++i) delete_buffer(scanner().input_stack[i].saved_buffer);
  // The display names outlive the inputs: expression nodes keep them.
  std::vector<std::unique_ptr<char[]>> names = std::move(scanner().kept_names);
  uint32_t end_lineno = lex_shared().end_lineno;
  scanner() = {};
  scanner().kept_names = std::move(names);
  lex_shared() = {};
  lex_shared().end_lineno = end_lineno;
}

void lex_state_reset() {
  lex_reset();
  scanner() = {};
  lex_shared() = {};
}

ek_script_position ek_msg_current_script_position() { return {lex_current_file(), lex_shared().lineno}; }
