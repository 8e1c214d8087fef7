// The script scanner: token shapes and keywords per start state, numbers,
// strings, comments, the version-state braces, the nested input stack with its
// limits and line numbers, and the messages for invalid characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/driver/ekmain.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "tests/ek/link_step.h"
#include "tests/ek/script/lex_start.h"

namespace {

// One token as text: a named token by its name (with ":" and its text or
// value), a character token in quotes.
std::string describe(int32_t token) {
  std::string s;
  // A token with a grammar name prints as that name; any token without one is a single character,
  // printed between quotes.
  if (const char* n = ekgram_token_name(token)) {
    s = n;
  } else {
    s = "'";
    s += static_cast<char>(token);
    s += "'";
  }
  // INT carries its value in yylval.bigint.integer and, for hexadecimal spellings, the digits in
  // bigint.str, so "0x1F" prints as INT:31/1F and "$1f" as INT:31.
  if (token == INT) {
    s += ":" + std::to_string(lex_shared().yylval.bigint.integer);
    if (lex_shared().yylval.bigint.str) s += std::string("/") + lex_shared().yylval.bigint.str;
  } else if (lex_shared().yylval.name) {
    s += std::string(":") + lex_shared().yylval.name;
  }
  // Both yylval strings are freed once printed, so callers must read them before describe and
  // never after it.
  free(lex_shared().yylval.name);
  free(lex_shared().yylval.bigint.str);
  return s;
}

// Every token up to the end of input, space-separated.
std::string drain() {
  std::string out;
  // yylex returns 0 only once every pushed input has ended, so drain always empties the whole
  // input stack.
  for (int32_t t; (t = yylex()) != 0;) {
    if (!out.empty()) out += ' ';
    out += describe(t);
  }
  return out;
}

std::string scan(lex_state s, const std::string& text) {
  // Resetting first keeps inputs and saved states from an earlier row out of this one.
  lex_reset();
  lex_push_string(text.c_str(), "test.ld", 1);
  // The start state is entered after the input is pushed, the same order every test here uses.
  lextest::enter(s);
  return drain();
}

// A stream holding exactly these bytes (NULs included).
FILE* stream_of(const std::string& bytes) {
  // The bytes are written raw, so NUL bytes survive, and rewind moves the stream back to its start
  // before the scanner reads it.
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// The fixture restores driver, configuration and link-context defaults and clears the scanner
// before and after each test.
class Lex : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every expected message starts with this program name.
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_context_defaults();
    // A zero parser_input means yylex returns no start token before the text; StartTokens shows
    // what non-zero kinds do.
    ek_driver().parser_input = 0;
    // The sysroot flag starts at 0 so the include tests can see it set by an input and put back
    // when that input ends.
    lang_layout().input_flags_template.in_sysroot = 0;
    lex_reset();
  }
  void TearDown() override { lex_reset(); }
};

struct scan_row {
  lex_state state;
  const char* text;
  const char* tokens;
};

void check_rows(const std::vector<scan_row>& rows) {
  // A failure reports the start state and the text that gave the wrong tokens.
  for (const scan_row& r : rows) EXPECT_EQ(scan(r.state, r.text), r.tokens) << "state " << r.state << ": " << r.text;
}

// Several spellings map to renamed tokens: ALIGN to ALIGN_K, ASSERT to ASSERT_K, VERSION to
// VERSIONK, and in the section list SORT to SORT_BY_NAME; in the script state l and len give
// LENGTH, and o and org give ORIGIN.
TEST_F(Lex, KeywordsOfEveryState) {
  check_rows({
      {lex_state_script,
       "ABSOLUTE ADDR AFTER ALIGN ALIGNOF ALIGN_WITH_INPUT ASSERT AT BEFORE BIND BLOCK CONSTANT "
       "DATA_SEGMENT_ALIGN DATA_SEGMENT_END DATA_SEGMENT_RELRO_END DEFINED ENTRY EXTERN FLOAT "
       "FORCE_COMMON_ALLOCATION FORCE_GROUP_ALLOCATION GROUP HIDDEN HLL INCLUDE INHIBIT_COMMON_ALLOCATION "
       "INPUT INSERT EK_FEATURE LENGTH LOADADDR LOG2CEIL MAP MAX MEMORY MIN NEXT NOCROSSREFS NOCROSSREFS_TO "
       "NOFLOAT ONLY_IF_RO ONLY_IF_RW ORIGIN OUTPUT OUTPUT_ARCH OUTPUT_FORMAT OVERLAY PHDRS PROVIDE "
       "PROVIDE_HIDDEN REGION_ALIAS SEARCH_DIR SECTIONS SEGMENT_START SIZEOF SIZEOF_HEADERS SPECIAL STARTUP "
       "SUBALIGN SYSLIB TARGET VERSION l len o org",
       "ABSOLUTE ADDR AFTER ALIGN_K ALIGNOF ALIGN_WITH_INPUT ASSERT_K AT BEFORE BIND BLOCK CONSTANT "
       "DATA_SEGMENT_ALIGN DATA_SEGMENT_END DATA_SEGMENT_RELRO_END DEFINED ENTRY EXTERN FLOAT "
       "FORCE_COMMON_ALLOCATION FORCE_GROUP_ALLOCATION GROUP HIDDEN HLL INCLUDE INHIBIT_COMMON_ALLOCATION "
       "INPUT INSERT_K EK_FEATURE LENGTH LOADADDR LOG2CEIL MAP MAX_K MEMORY MIN_K NEXT NOCROSSREFS "
       "NOCROSSREFS_TO NOFLOAT ONLY_IF_RO ONLY_IF_RW ORIGIN OUTPUT OUTPUT_ARCH OUTPUT_FORMAT OVERLAY PHDRS "
       "PROVIDE PROVIDE_HIDDEN REGION_ALIAS SEARCH_DIR SECTIONS SEGMENT_START SIZEOF SIZEOF_HEADERS SPECIAL "
       "STARTUP SUBALIGN SYSLIB TARGET_K VERSIONK LENGTH LENGTH ORIGIN ORIGIN"},
      {lex_state_input_list, "AS_NEEDED GROUP", "AS_NEEDED NAME:GROUP"},
      {lex_state_expression,
       "ABSOLUTE ADDR ALIGN ALIGNOF ALIGN_WITH_INPUT ASSERT AT BIND BLOCK CONSTANT COPY DATA_SEGMENT_ALIGN "
       "DATA_SEGMENT_END DATA_SEGMENT_RELRO_END DEFINED DSECT HIDDEN INCLUDE INFO LENGTH LOADADDR LOG2CEIL "
       "MAX MIN NEXT NOCROSSREFS NOCROSSREFS_TO NOLOAD ONLY_IF_RO ONLY_IF_RW ORIGIN OVERLAY PROVIDE "
       "PROVIDE_HIDDEN READONLY SEGMENT_START SIZEOF SIZEOF_HEADERS SPECIAL SUBALIGN TYPE",
       "ABSOLUTE ADDR ALIGN_K ALIGNOF ALIGN_WITH_INPUT ASSERT_K AT BIND BLOCK CONSTANT COPY DATA_SEGMENT_ALIGN "
       "DATA_SEGMENT_END DATA_SEGMENT_RELRO_END DEFINED DSECT HIDDEN INCLUDE INFO LENGTH LOADADDR LOG2CEIL "
       "MAX_K MIN_K NEXT NOCROSSREFS NOCROSSREFS_TO NOLOAD ONLY_IF_RO ONLY_IF_RW ORIGIN OVERLAY PROVIDE "
       "PROVIDE_HIDDEN READONLY SEGMENT_START SIZEOF SIZEOF_HEADERS SPECIAL SUBALIGN TYPE"},
      {lex_state_mri,
       "ABSOLUTE ALIAS ALIGN ALIGNMOD BASE CASE CHIP END EXTERN FORMAT LOAD NAME ORDER PUBLIC SECT START "
       "TRUNCATE INCLUDE",
       "ABSOLUTE ALIAS ALIGN_K ALIGNMOD BASE CASE CHIP ENDWORD EXTERN FORMAT LOAD NAMEWORD ORDER PUBLIC SECT "
       "START TRUNCATE INCLUDE"},
      {lex_state_mri,
       "absolute alias align alignmod base case chip end extern format load name order public sect start "
       "truncate",
       "ABSOLUTE ALIAS ALIGN_K ALIGNMOD BASE CASE CHIP ENDWORD EXTERN FORMAT LOAD NAMEWORD ORDER PUBLIC SECT "
       "START TRUNCATE"},
      {lex_state_section_list,
       "ASCIZ ASSERT AT BYTE CONSTRUCTORS CREATE_OBJECT_SYMBOLS EXCLUDE_FILE FILL HIDDEN INCLUDE "
       "INPUT_SECTION_FLAGS KEEP LINKER_VERSION LONG PROVIDE PROVIDE_HIDDEN QUAD REVERSE SHORT SORT "
       "SORT_BY_ALIGNMENT SORT_BY_INIT_PRIORITY SORT_BY_NAME SORT_NONE SQUAD",
       "ASCIZ ASSERT_K AT BYTE CONSTRUCTORS CREATE_OBJECT_SYMBOLS EXCLUDE_FILE FILL HIDDEN INCLUDE "
       "INPUT_SECTION_FLAGS KEEP LINKER_VERSION LONG PROVIDE PROVIDE_HIDDEN QUAD REVERSE SHORT SORT_BY_NAME "
       "SORT_BY_ALIGNMENT SORT_BY_INIT_PRIORITY SORT_BY_NAME SORT_NONE SQUAD"},
      {lex_state_version_script, "{ global local extern GLOBAL }",
       "'{' GLOBAL LOCAL EXTERN VERS_IDENTIFIER:GLOBAL '}'"},
  });
}

// A word only becomes a keyword in the states that list it and only when it stands whole; a quoted
// word, or one running on into dots or letters, stays a name.
TEST_F(Lex, KeywordsBelongToTheirStatesAndWholeWords) {
  check_rows({
      // A word of one state is a name in another.
      {lex_state_script, "KEEP SORT COPY TYPE AS_NEEDED", "NAME:KEEP NAME:SORT NAME:COPY NAME:TYPE NAME:AS_NEEDED"},
      {lex_state_expression, "SECTIONS ENTRY o org l len", "NAME:SECTIONS NAME:ENTRY NAME:o NAME:org NAME:l NAME:len"},
      {lex_state_section_list, "ALIGN SECTIONS", "NAME:ALIGN NAME:SECTIONS"},
      {lex_state_version_script, "global", "VERS_TAG:global"},
      // Mixed case is no MRI keyword, and INCLUDE has no lower-case form.
      {lex_state_mri, "Load End include", "NAME:Load NAME:End NAME:include"},
      // Only a whole word is a keyword.
      {lex_state_script, "ALIGNED ALIGN( org.o \"org\"", "NAME:ALIGNED ALIGN_K '(' NAME:org.o NAME:org"},
      {lex_state_section_list, "KEEPX KEEP(", "NAME:KEEPX KEEP '('"},
      // LIST takes the rest of its line, even as the start of a longer word.
      {lex_state_mri, "LIST all of this\nLISTING\nlist", "LIST NEWLINE LIST NEWLINE LIST"},
  });
  // Keyword tokens carry their own code.
  lex_reset();
  lex_push_string("ONLY_IF_RW", "t", 1);
  lex_mode_script();
  // The keyword's code comes back both as yylex's result and in yylval.token; the expected number
  // is fixed, so renumbering the grammar's tokens changes it.
  EXPECT_EQ(yylex(), ONLY_IF_RW);
  EXPECT_EQ(lex_shared().yylval.token, 387);
}

// Multi-character operators win over their single-character prefixes, e.g. "<<=" is LSHIFTEQ,
// never '<' '<' '='.
TEST_F(Lex, OperatorsOfEveryState) {
  check_rows({
      {lex_state_script, "<<= >>= += -= *= /= &= |= ^= > , ~ ! + - = } { ) ( : ;",
       "LSHIFTEQ RSHIFTEQ PLUSEQ MINUSEQ MULTEQ DIVEQ ANDEQ OREQ XOREQ '>' ',' '~' '!' '+' '-' '=' '}' '{' ')' "
       "'(' ':' ';'"},
      {lex_state_expression, "|| == != >= <= << >> && & | ? * / % < ^ <<= ^=",
       "OROR EQ NE GE LE LSHIFT RSHIFT ANDAND '&' '|' '?' '*' '/' '%' '<' '^' LSHIFTEQ XOREQ"},
      {lex_state_mri, "[ ] == &&", "'[' ']' EQ ANDAND"},
      {lex_state_section_list, "[ ] += <<= & = } { ) ( ;", "'[' ']' PLUSEQ LSHIFTEQ '&' '=' '}' '{' ')' '(' ';'"},
      {lex_state_input_list, "( , )", "'(' ',' ')'"},
  });
}

// The same text splits differently per state: in the script state "a.o,b.o" is one name, while in
// expressions "+" and "-" split names and "x-1" becomes NAME, '-', INT.
TEST_F(Lex, NamesPerState) {
  check_rows({
      // Script: file-name characters, so commas and dashes join names.
      {lex_state_script, "a.o,b.o a.o, b.o a.o , b.o x-1 /lib/x.so \\w ~h $v",
       "NAME:a.o,b.o NAME:a.o, NAME:b.o NAME:a.o ',' NAME:b.o NAME:x-1 NAME:/lib/x.so NAME:\\w NAME:~h NAME:$v"},
      {lex_state_script, "x=1 (a),b \"q\",c", "NAME:x=1 '(' NAME:a ')' ',' NAME:b NAME:q ',' NAME:c"},
      {lex_state_script, "/=x ~ a[1]", "NAME:/=x '~' NAME:a[1]"},
      // Input-list: "=" names keep their mark, -l names a library.
      {lex_state_input_list, "a.o,b.o -lc =/usr/lib/x.a AS_NEEDED(-lm) \"a b\"",
       "NAME:a.o,b.o LNAME:c NAME:=/usr/lib/x.a AS_NEEDED '(' LNAME:m ')' NAME:a b"},
      // Expression: operators split names; "/" may follow but not start one.
      {lex_state_expression, "a+b x-1 a/b a / b /DISCARD/ $x .",
       "NAME:a '+' NAME:b NAME:x '-' INT:1 NAME:a/b "
       "NAME:a '/' NAME:b NAME:/DISCARD/ NAME:$x NAME:."},
      {lex_state_mri, "a.o,b.o:x /p", "NAME:a.o,b.o:x NAME:/p"},
      // Section-list: wildcards; a lone comma is a pattern; digits start names.
      {lex_state_section_list, "*(.text .data) *(.a,.b) *(.c , .d) [abc] [ x ] 1 !x?",
       "NAME:* '(' NAME:.text NAME:.data ')' NAME:* '(' NAME:.a,.b ')' NAME:* '(' NAME:.c NAME:, NAME:.d ')' "
       "NAME:[abc] '[' NAME:x ']' NAME:1 NAME:!x?"},
      {lex_state_section_list, "*(.x) /*c*/*(.y) a/*b", "NAME:* '(' NAME:.x ')' NAME:* '(' NAME:.y ')' NAME:a/*b"},
      // Version scripts: tags, then patterns inside the braces.
      {lex_state_version_script, "V_1.2 { foo*; \"bar*\"; a-b; }; V2;",
       "VERS_TAG:V_1.2 '{' VERS_IDENTIFIER:foo* ';' NAME:bar* ';' VERS_IDENTIFIER:a-b ';' '}' ';' VERS_TAG:V2 ';'"},
  });
}

// K multiplies by 1024 and M by 1024*1024: 16K is 16384, 0x10M is 16*1048576 = 16777216, $1fK is
// 31*1024 = 31744. A leading 0 reads octal (010 is 8), and a scan that finds no digits after the
// prefix yields INT:0 and leaves the rest as a name, as with "0x".
TEST_F(Lex, Numbers) {
  check_rows({
      {lex_state_script, "16K 0x10M $1fK 1k 2m", "INT:16384 INT:16777216 INT:31744 INT:1024 INT:2097152"},
      {lex_state_script, "0x1F 0XaB $1f 10 010 09 0", "INT:31/1F INT:171/aB INT:31 INT:10 INT:8 INT:0 INT:0"},
      {lex_state_script, "0x 16z FFh 0x1g", "INT:0 NAME:x INT:16 NAME:z NAME:FFh INT:1/1 NAME:g"},
      {lex_state_script, "$ $g", "NAME:$ NAME:$g"},
      // Radix letters only in expressions and MRI scripts.
      {lex_state_expression, "FFh 10b 17o 99d 1fx BAD 12b 1bh 0x",
       "INT:255 INT:2 INT:15 INT:99 INT:31 INT:0 INT:1 INT:27 INT:0"},
      {lex_state_expression, "$1f $1fK $foo 1b5 BADGE", "INT:31 INT:31744 NAME:$foo INT:1 INT:5 NAME:BADGE"},
      {lex_state_mri, "FFH 0x10 7", "INT:255 INT:16/10 INT:7"},
      // Limits of 64 bits.
      {lex_state_script, "18446744073709551615 0xFFFFFFFFFFFFFFFF 01777777777777777777777",
       "INT:18446744073709551615 INT:18446744073709551615/FFFFFFFFFFFFFFFF INT:18446744073709551615"},
      {lex_state_script, "0x3FFFFFFFFFFFFFK 0xFFFFFFFFFFFM", "INT:18446744073709550592 INT:18446744073708503040"},
      // Numbers are names in the section list.
      {lex_state_section_list, "16K", "NAME:16K"},
  });
}

// Each case is one past the 64-bit range, e.g. 0x40000000000000K is 2^54*2^10 = 2^64, and each
// makes the link exit with status 1.
TEST_F(Lex, NumbersTooLargeAreFatal) {
  const char* cases[] = {"18446744073709551616",    "0x10000000000000000", "0x40000000000000K",       "0x100000000000M",
                         "02000000000000000000000", "$40000000000000k",    "10000000000000000000000d"};
  for (const char* c : cases) {
    std::string quoted;
    // The expected message is a regular expression, so each '$' in the number is escaped to keep
    // it from acting as an anchor.
    for (const char* p = c; *p; ++p) quoted += *p == '$' ? std::string("\\$") : std::string(1, *p);
    EXPECT_EXIT(ektest::link_step([&] { (scan(lex_state_expression, std::string("x = ") + c)); }),
                ::testing::ExitedWithCode(1), "^ek-test:test.ld:1: number `" + quoted + "' does not fit in 64 bits\n$")
        << c;
  }
}

TEST_F(Lex, StringsAndComments) {
  check_rows({
      {lex_state_script, "\"a b\\\" c", "NAME:a b\\ NAME:c"},  // no escapes inside quotes
      {lex_state_expression, "\"x y\" \"\"", "NAME:x y NAME:"},
      {lex_state_section_list, "\"*(odd)\"", "NAME:*(odd)"},
      {lex_state_script, "a /* b */ c /**/ d /* * / */ e", "NAME:a NAME:c NAME:d NAME:e"},
      {lex_state_script, "a # rest ; b\nc", "NAME:a NAME:c"},
      // MRI: "#" comments take their newline, "*" and ";" comment out the
      // rest of a line unless they end it, and "/*" is no comment.
      {lex_state_mri, "# c\nEND", "ENDWORD"},
      {lex_state_mri, "* star\n;semi\nEND *\nLOAD ;\nx *=\n",
       "NEWLINE NEWLINE ENDWORD '*' NEWLINE LOAD ';' NEWLINE "
       "NAME:x MULTEQ NEWLINE"},
      {lex_state_mri, "a /* b\n", "NAME:a '/' NEWLINE"},
      // Input lists have no "#" comments.
      {lex_state_input_list, "a /* b */ c", "NAME:a NAME:c"},
  });
}

TEST_F(Lex, LinesAreCountedInCommentsButNotInStrings) {
  testing::internal::CaptureStderr();
  scan(lex_state_script, "/* a\n b\n */ \"x\ny\" @\n# c\n@");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ek-test:test.ld:3: ignoring invalid character `@' in script\n"
            "ek-test:test.ld:5: ignoring invalid character `@' in script\n");
  // Once the outermost input has ended, the line number reads 0.
  EXPECT_EQ(lex_shared().lineno, 0u);  // the outermost input ended
}

// An unclosed comment is fatal, and its message carries no file or line.
TEST_F(Lex, CommentsRunningToTheEndAreFatal) {
  EXPECT_EXIT(ektest::link_step([&] { scan(lex_state_script, "a /* never closed\n"); }), ::testing::ExitedWithCode(1),
              "^ek-test: EOF in comment\n$");
  EXPECT_EXIT(ektest::link_step([&] { scan(lex_state_section_list, "*(.text) /*(.data)"); }),
              ::testing::ExitedWithCode(1), "EOF in comment");
}

TEST_F(Lex, VersionBracesSwitchStates) {
  // The VERSION command: its "{" leads into tags, each tag's braces into patterns.
  EXPECT_EQ(scan(lex_state_version_start, "{ V1 { x; extern \"C++\" { \"n::f\"; y; }; z; } V0; }"),
            "'{' VERS_TAG:V1 '{' VERS_IDENTIFIER:x ';' EXTERN NAME:C++ '{' NAME:n::f ';' VERS_IDENTIFIER:y ';' '}' "
            "';' VERS_IDENTIFIER:z ';' '}' VERS_TAG:V0 ';' '}'");
  // After the node's closing brace the tag state is back.
  EXPECT_EQ(scan(lex_state_version_script, "{ a; }; B { b; } A;"),
            "'{' VERS_IDENTIFIER:a ';' '}' ';' VERS_TAG:B '{' VERS_IDENTIFIER:b ';' '}' VERS_TAG:A ';'");
}

// Non-printing characters are shown as three octal digits (\x01 as \001, \xff as \377, \f as
// \014); only the expression state says "in expression", every other state says "in script".
TEST_F(Lex, InvalidCharacters) {
  struct row {
    lex_state state;
    const char* text;
    const char* message;
  };
  const row rows[] = {
      {lex_state_script, "@", "ek-test:test.ld:1: ignoring invalid character `@' in script\n"},
      {lex_state_script, "<", "ek-test:test.ld:1: ignoring invalid character `<' in script\n"},
      {lex_state_expression, "\x01", "ek-test:test.ld:1: ignoring invalid character `\\001' in expression\n"},
      {lex_state_mri, "\xff", "ek-test:test.ld:1: ignoring invalid character `\\377' in script\n"},
      {lex_state_section_list, "\"open", "ek-test:test.ld:1: ignoring invalid character `\"' in script\n"},
      {lex_state_version_start, "x", "ek-test:test.ld:1: ignoring invalid character `x' in script\n"},
      {lex_state_version_script, "\f", "ek-test:test.ld:1: ignoring invalid character `\\014' in script\n"},
  };
  for (const row& r : rows) {
    testing::internal::CaptureStderr();
    scan(r.state, r.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.text;
  }
  // The character is skipped and scanning goes on; an unclosed quote leaves the rest to be scanned.
  testing::internal::CaptureStderr();
  // The stray '@' and the lone unclosed quote are each reported and skipped, and the text around
  // them still scans as names; the captured messages are thrown away.
  EXPECT_EQ(scan(lex_state_script, "a@b \"c d"), "NAME:a NAME:b NAME:c NAME:d");
  testing::internal::GetCapturedStderr();
}

// In the initial state nothing is returned, and apart from comments and whitespace every character
// is echoed to standard output; the input-list state echoes only what none of its rules match,
// here ';' and '#'.
TEST_F(Lex, UnmatchedCharactersInTheInitialAndInputListStatesGoToStandardOutput) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(lex_state_initial, "ab /* c */ d # e\nf\"g"), "");
  EXPECT_EQ(scan(lex_state_input_list, "a ; # b"), "NAME:a NAME:b");
  // Flushing puts any buffered bytes into the captured output before it is read.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abdf\"g;#");
}

// When an input is being tried as a script, the first invalid character ends the link with "file
// not recognized", a message naming the file with no program prefix.
TEST_F(Lex, AnInputTriedAsAScriptStopsAtTheFirstInvalidCharacter) {
  EXPECT_EXIT(ektest::link_step([&] {
                lex_reset();
                lex_shared().trying_input_as_script = true;
                // The literal is split so the hex escape \x7f ends there and does not take the hex
                // digit E that follows.
                lex_include_file(stream_of(std::string("SECTIONS \x7f"
                                                       "ELF")),
                                 "libx.a", false);
                lex_mode_script();
                drain();
              }),
              ::testing::ExitedWithCode(1), "^libx.a: file not recognized: file format not recognized\n$");
}

// parser_input kinds 1 to 5 each make yylex return one start token and reset parser_input to 0,
// after which the text scans normally.
TEST_F(Lex, StartTokens) {
  const int32_t want[] = {INPUT_SCRIPT, INPUT_MRI_SCRIPT, INPUT_VERSION_SCRIPT, INPUT_DYNAMIC_LIST, INPUT_DEFSYM};
  for (int32_t kind = 1; kind <= 5; ++kind) {
    lex_reset();
    lex_push_string("x", "t", 1);
    ek_driver().parser_input = kind;
    EXPECT_EQ(yylex(), want[kind - 1]);
    EXPECT_EQ(ek_driver().parser_input, 0);
    lex_mode_script();
    EXPECT_EQ(drain(), "NAME:x");
  }
  // Kind 6 matches no start token and aborts with an internal error naming yylex.
  EXPECT_EXIT(ektest::link_step([&] {
                ek_driver().parser_input = 6;
                yylex();
              }),
              ::testing::ExitedWithCode(1), "ek-test: internal error: aborting at eklex.cpp:[0-9]+ in yylex\n");
}

// State changes stack: the expression state is pushed over the script state and popped back.
TEST_F(Lex, StartStateStack) {
  lex_push_string("a-b a-b", "t", 1);
  lex_mode_script();
  lex_mode_expression();
  EXPECT_EQ(describe(yylex()), "NAME:a");
  lex_mode_pop();
  // The first token scanned after the pop is still '-' as the expression state splits it, while
  // the second "a-b" is read whole as a script name.
  EXPECT_EQ(describe(yylex()), "'-'");  // the state applies from the next token on
  EXPECT_EQ(drain(), "NAME:b NAME:a-b");

  lex_reset();
  // Exactly lex_max_saved_states pushes and as many pops succeed.
  for (int32_t i = 0; i < lex_max_saved_states; ++i) lex_mode_expression();
  for (int32_t i = 0; i < lex_max_saved_states; ++i) lex_mode_pop();
  EXPECT_EXIT(ektest::link_step([&] {
                lex_push_string("x", "deep.ld", 4);
                // The loop makes one push more than the limit, which is fatal and names the
                // current input and its line, deep.ld:4.
                for (int32_t i = 0; i <= lex_max_saved_states; ++i) lex_mode_script();
              }),
              ::testing::ExitedWithCode(1), "^ek-test:deep.ld:4: script constructs nested too deeply\n$");
  // Popping with no saved state left aborts with an internal error.
  EXPECT_EXIT(ektest::link_step([&] { lex_mode_pop(); }), ::testing::ExitedWithCode(1),
              "internal error: aborting at eklex.cpp:[0-9]+ in lex_mode_pop");
}

TEST_F(Lex, BackUpRescansTheLastTokenInTheNewState) {
  // A name read ahead in the expression state is read again as a file name.
  lex_push_string("x a-b,c\nEND", "t", 1);
  lex_mode_script();
  lex_mode_expression();
  EXPECT_EQ(describe(yylex()), "NAME:x");
  EXPECT_EQ(describe(yylex()), "NAME:a");
  // Backing up and then popping makes the scanner read "a" again in the script state, where the
  // name takes in the dash and comma to become "a-b,c".
  lex_back_up();
  lex_mode_pop();
  EXPECT_EQ(describe(yylex()), "NAME:a-b,c");
  // Backing up a newline token does not count the line twice.
  lex_mode_mri();
  EXPECT_EQ(yylex(), NEWLINE);
  EXPECT_EQ(lex_shared().lineno, 2u);
  // Backing up over the newline takes back its line, so reading it again counts it only once.
  lex_back_up();
  EXPECT_EQ(lex_shared().lineno, 1u);
  EXPECT_EQ(yylex(), NEWLINE);
  EXPECT_EQ(lex_shared().lineno, 2u);
  EXPECT_EQ(drain(), "ENDWORD");
}

TEST_F(Lex, IncludedFilesEndWithEndAndRestoreTheOuterInput) {
  lang_layout().input_flags_template.in_sysroot = 0;
  lex_include_file(stream_of("first\nsecond\n\n@ last"), "outer.ld", false);
  lex_mode_script();
  EXPECT_EQ(lex_current_file(), std::string("outer.ld"));
  EXPECT_EQ(describe(yylex()), "NAME:first");
  lex_include_file(stream_of("\n\ninner @"), "inner.ld", true);
  EXPECT_EQ(lang_layout().input_flags_template.in_sysroot, 1u);
  EXPECT_EQ(lex_shared().lineno, 1u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(describe(yylex()), "NAME:inner");
  EXPECT_EQ(lex_current_file(), std::string("inner.ld"));
  // An included input's end gives END, which restores the outer input's name, its line (the
  // newline after "first" is still unread) and the sysroot flag.
  EXPECT_EQ(yylex(), END);
  EXPECT_EQ(lang_layout().input_flags_template.in_sysroot, 0u);
  EXPECT_EQ(lex_current_file(), std::string("outer.ld"));
  EXPECT_EQ(lex_shared().lineno, 1u);
  EXPECT_EQ(drain(), "NAME:second NAME:last");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ek-test:inner.ld:3: ignoring invalid character `@' in script\n"
            "ek-test:outer.ld:4: ignoring invalid character `@' in script\n");
  // Once the outermost input ended: its name, line 0.
  EXPECT_EQ(lex_current_file(), std::string("outer.ld"));
  EXPECT_EQ(lex_shared().lineno, 0u);
}

TEST_F(Lex, AnEndedOutermostScriptLeavesTheSysrootFlagAsItWas) {
  // Even for the outermost input, its end puts the sysroot flag back to 0, the value it had before
  // the include.
  lex_include_file(stream_of("x"), "/sysroot/lib/link.ld", true);
  lex_mode_script();
  EXPECT_EQ(lang_layout().input_flags_template.in_sysroot, 1u);
  EXPECT_EQ(drain(), "NAME:x");
  EXPECT_EQ(lang_layout().input_flags_template.in_sysroot, 0u);
}

TEST_F(Lex, DefsymTextsArePlacedAtTheirOption) {
  testing::internal::CaptureStderr();
  // A string input carries the name and line given here, so the message places the text at its
  // option, "--defsym:3".
  lex_push_string("sym = 4 @", "--defsym", 3);
  lex_mode_expression();
  EXPECT_EQ(drain(), "NAME:sym '=' INT:4");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ek-test:--defsym:3: ignoring invalid character `@' in expression\n");
}

// Inputs are read last pushed first: each of the lex_max_inputs - 1 strings ends with END, and the
// file f0 at the bottom ends without one.
TEST_F(Lex, NestingLimits) {
  // Ten inputs are read: every one ends with END but the outermost.
  lex_include_file(stream_of("f0"), "f0.ld", false);
  for (int32_t i = 1; i < lex_max_inputs; ++i) {
    std::string t = "s" + std::to_string(i);
    lex_push_string(t.c_str(), t.c_str(), 1);
  }
  lex_mode_script();
  std::string want;
  for (int32_t i = lex_max_inputs - 1; i >= 1; --i) want += "NAME:s" + std::to_string(i) + " END ";
  EXPECT_EQ(drain(), want + "NAME:f0");

  // fill pushes lex_max_inputs inputs so that any further one is over the limit.
  auto fill = [] {
    for (int32_t i = 0; i < lex_max_inputs; ++i) lex_push_string("x", "s", 1);
  };
  // One more file is fatal with "includes nested too deeply", and one more string with "macros
  // nested too deeply"; neither message carries the program name.
  EXPECT_EXIT(ektest::link_step([&] {
                fill();
                lex_include_file(stream_of("y"), "deep.ld", false);
              }),
              ::testing::ExitedWithCode(1), "^:includes nested too deeply\n$");
  EXPECT_EXIT(ektest::link_step([&] {
                fill();
                lex_push_string("y", "s", 1);
              }),
              ::testing::ExitedWithCode(1), "^: macros nested too deeply\n$");
}

TEST_F(Lex, FilesAreReadInPiecesWithoutBreakingTokens) {
  // Tokens longer than one read, and more text than the buffer keeps.
  std::string long_name(20000, 'n');
  std::string text = long_name + " \"" + std::string(30000, 's') + "\" /*" + std::string(17000, '\n') + "*/ ";
  for (int32_t i = 0; i < 50000; ++i) text += "ab\n";
  text += "@";
  lex_include_file(stream_of(text), "big.ld", false);
  lex_mode_script();
  ASSERT_EQ(yylex(), NAME);
  EXPECT_EQ(lex_shared().yylval.name, long_name);
  free(lex_shared().yylval.name);
  ASSERT_EQ(yylex(), NAME);
  EXPECT_EQ(strlen(lex_shared().yylval.name), 30000u);
  free(lex_shared().yylval.name);
  int32_t names = 0;
  testing::internal::CaptureStderr();
  for (int32_t t; (t = yylex()) != 0;) {
    names += t == NAME;
    free(lex_shared().yylval.name);
  }
  EXPECT_EQ(names, 50000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek-test:big.ld:67001: ignoring invalid character `@' in script\n");
}

TEST_F(Lex, NulBytesInFilesAreInvalidCharacters) {
  testing::internal::CaptureStderr();
  // The NUL byte in the middle is reported as \000 and skipped, so the names on either side still
  // come through.
  lex_include_file(stream_of(std::string("a\0b", 3)), "nul.ld", false);
  lex_mode_script();
  EXPECT_EQ(drain(), "NAME:a NAME:b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek-test:nul.ld:1: ignoring invalid character `\\000' in script\n");
}

TEST_F(Lex, AReadErrorIsFatal) {
  EXPECT_EXIT(ektest::link_step([&] {
                // /dev/null opened for writing only cannot be read, so the scanner's first read
                // fails with "Bad file descriptor", which is fatal.
                lex_include_file(fopen("/dev/null", "w"), "unreadable.ld", false);
                lex_mode_script();
                yylex();
              }),
              ::testing::ExitedWithCode(1),
              "^ek-test: unreadable.ld: read in flex scanner failed: Bad file descriptor\n$");
}

}  // namespace
