// Complex relocations: a table of expression texts with their values, signed
// and unsigned, and the malformed ones with their messages; the position left
// after an expression; and the writer of self-describing relocation fields.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-complex-relocs.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/quib_fakes.h"

namespace {

using namespace elflinktest;

// Symbols and sections of the expressions below.
struct fake_names {
  // "both" is in both maps with different values, so the 's' and 'S' cases can show which table is
  // searched first.
  std::map<std::string, uint64_t> symbols{{"foo", 0x1000}, {"both", 0x10}, {"x", 0x7}};
  std::map<std::string, uint64_t> sections{{".text", 0x2000}, {"both", 0x20}};
};

// Returns false and leaves *value untouched when the name is absent; std::map::find matches only
// the exact, whole name.
bool lookup(const std::map<std::string, uint64_t>& m, const char* name, uint64_t* value) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  *value = it->second;
  return true;
}
// Receives the context pointer stored in elf_complex_names and casts it back to fake_names; the
// symbol and section callbacks differ only in the map they search.
bool fake_symbol(void* c, const char* name, uint64_t* value) {
  return lookup(static_cast<fake_names*>(c)->symbols, name, value);
}
bool fake_section(void* c, const char* name, uint64_t* value) {
  return lookup(static_cast<fake_names*>(c)->sections, name, value);
}

// Everything one evaluation leaves behind: success, the computed value, every captured message
// joined with newlines, and the error code.
struct result {
  bool ok;
  uint64_t value;
  std::string messages;
  quib_error error;
};

// Runs one expression against fresh names, with dot defaulting to 0x400, which is why "."
// evaluates to 0x400 in the table below.
result evaluate(const std::string& text, bool is_signed, uint64_t dot = 0x400) {
  fake_names names;
  elf_complex_names n{fake_symbol, fake_section, &names};
  quibtest::capture_messages capture;
  // Cleared before the call so r.error reflects only this evaluation, and cleared again afterwards
  // so the next case starts with no error.
  quib_set_error(QUIB_ERR_NONE);
  const char* p = text.c_str();
  // Value-initialised, so value reads 0 and messages is empty if the evaluation writes nothing.
  result r{};
  // p is passed by address because the evaluator advances it past what it consumed, as the
  // position test checks.
  r.ok = elf_link_eval_expression(&r.value, &p, n, dot, is_signed);
  for (const std::string& m : quibtest::captured_messages()) r.messages += m + "\n";
  r.error = quib_error_code();
  quib_set_error(QUIB_ERR_NONE);
  return r;
}

// ALL is -1 in two's complement and MIN64 is the bit pattern of INT64_MIN; both serve as signed
// and as unsigned expected values.
constexpr uint64_t ALL = ~uint64_t{0};
constexpr uint64_t MIN64 = uint64_t{1} << 63;

struct value_case {
  const char* text;
  uint64_t unsigned_value;
  uint64_t signed_value;
};

TEST(ComplexRelocs, ExpressionsEvaluate) {
  // Operators are prefix and separated by ':'; '#' starts a hex literal, '.' is dot and "0-"
  // negates. Example: "-:.:#10" is 0x400 - 0x10 = 0x3f0. For ">>:0-:#10:#2", -16 shifted right by
  // 2 is 2^62 - 4, which is (ALL >> 2) - 3, when unsigned, and -4, which is ALL - 3, when signed.
  // "/:0-:#7:#2" gives 2^63 - 4 unsigned and -3 signed.
  const value_case cases[] = {
      {"+:#10:#20", 0x30, 0x30},
      {"#ff", 0xff, 0xff},
      {"#1ffffffffffffffff", ALL, ALL},  // too many digits saturate
      {".", 0x400, 0x400},
      {"-:.:#10", 0x3f0, 0x3f0},
      {"0-:#1", ALL, ALL},
      {"0-#1", ALL, ALL},
      {"~:#0", ALL, ALL},
      {"!:#0", 1, 1},
      {"!:#5", 0, 0},
      {"*:#3:#5", 15, 15},
      {"*:#8000000000000000:#2", 0, 0},  // wraps
      {"+:#ffffffffffffffff:#2", 1, 1},
      {"-:#1:#2", ALL, ALL},
      {"^:#f0:#ff", 0x0f, 0x0f},
      {"|:#f0:#0f", 0xff, 0xff},
      {"&:#f0:#3c", 0x30, 0x30},
      {"&&:#1:#2", 1, 1},
      {"&&:#1:#0", 0, 0},
      {"||:#0:#2", 1, 1},
      {"||:#0:#0", 0, 0},
      {"==:#2:#2", 1, 1},
      {"!=:#2:#2", 0, 0},
      {"<<:#1:#3f", MIN64, MIN64},
      {"<<:#1:#40", 0, 0},  // a count of 64 or more gives 0
      {">>:#10:#4", 1, 1},
      {">>:0-:#10:#2", (ALL >> 2) - 3, ALL - 3},  // logical or arithmetic
      {">>:0-:#10:#40", 0, ALL},
      {">>:#10:#40", 0, 0},
      // Signed and unsigned comparisons differ for negative operands.
      {"<:0-:#1:#1", 0, 1},
      {">:0-:#1:#1", 1, 0},
      {"<=:0-:#1:0-:#1", 1, 1},
      {">=:#1:0-:#1", 0, 1},
      {"<:#1:#2", 1, 1},
      {"/:#7:#2", 3, 3},
      {"/:0-:#7:#2", ALL / 2 - 3, ALL - 2},
      {"%:0-:#7:#2", 1, ALL},
      // INT64_MIN / -1 wraps to INT64_MIN; any remainder by -1 is 0.
      {"/:#8000000000000000:0-:#1", 0, MIN64},
      {"%:#8000000000000000:0-:#1", MIN64, 0},
      {"/:#5:0-:#1", 0, static_cast<uint64_t>(-5)},
      // Names: 's' tries symbols first, 'S' sections first.
      {"s3:foo", 0x1000, 0x1000},
      {"S5:.text", 0x2000, 0x2000},
      {"s4:both", 0x10, 0x10},
      {"S4:both", 0x20, 0x20},
      {"s5:.text", 0x2000, 0x2000},
      {"+:s3:foo:S5:.text", 0x3000, 0x3000},
      {"+:s1:x:#1", 0x8, 0x8},
      {"-:+:s3:foo:#10:>>:#40:#2", 0x1000, 0x1000},
  };
  // Every text is evaluated in both modes. Where the two columns are equal, both modes must give
  // that value, and no case may emit any message.
  for (const value_case& c : cases) {
    for (bool is_signed : {false, true}) {
      result r = evaluate(c.text, is_signed);
      EXPECT_TRUE(r.ok) << c.text << " " << r.messages;
      // Where the columns differ, the mode decides, as for comparisons, divisions and right shifts
      // of negative operands.
      EXPECT_EQ(r.value, is_signed ? c.signed_value : c.unsigned_value) << c.text << (is_signed ? " signed" : "");
      EXPECT_EQ(r.messages, "") << c.text;
    }
  }
}

// message is matched as a substring of the captured output; error must equal the code the
// evaluator leaves.
struct bad_case {
  std::string text;
  const char* message;  // null: fails without one
  quib_error error;
};

TEST(ComplexRelocs, MalformedExpressionsFailWithTheirMessage) {
  // The 4097 characters exceed the 4096 limit by one. Undefined names and division or remainder by
  // zero give QUIB_ERR_BAD_VALUE; every syntax problem gives QUIB_ERR_INVALID_OPERATION.
  const bad_case cases[] = {
      {"", nullptr, QUIB_ERR_INVALID_OPERATION},
      {std::string(4097, '~'), "complex symbol longer than 4096 characters", QUIB_ERR_INVALID_OPERATION},
      {"/:#1:#0", "division by zero", QUIB_ERR_BAD_VALUE},
      {"%:#1:#0", "division by zero", QUIB_ERR_BAD_VALUE},
      {"?:#1", "unknown operator '?' in complex symbol", QUIB_ERR_INVALID_OPERATION},
      {"+:#1:@", "unknown operator '@' in complex symbol", QUIB_ERR_INVALID_OPERATION},
      {"s3:bar", "undefined symbol reference in complex symbol: bar", QUIB_ERR_BAD_VALUE},
      {"S4:.bss", "undefined section reference in complex symbol: .bss", QUIB_ERR_BAD_VALUE},
      // A name shorter than its declared length, a length with nothing after it.
      {"s9:foo", "malformed complex symbol: s9:foo", QUIB_ERR_INVALID_OPERATION},
      {"s3", "malformed complex symbol: s3", QUIB_ERR_INVALID_OPERATION},
      {"s99999999999999999999999:foo", "malformed complex symbol", QUIB_ERR_INVALID_OPERATION},
      // Operators whose operands run past the end of the text.
      {"+:#1", "malformed complex symbol: +:#1", QUIB_ERR_INVALID_OPERATION},
      {"+:#1:", "malformed complex symbol: +:#1:", QUIB_ERR_INVALID_OPERATION},
      {"~", "malformed complex symbol: ~", QUIB_ERR_INVALID_OPERATION},
      {"0-:", "malformed complex symbol: 0-:", QUIB_ERR_INVALID_OPERATION},
  };
  for (const bad_case& c : cases) {
    for (bool is_signed : {false, true}) {
      result r = evaluate(c.text, is_signed);
      // The text is cut to 40 characters so the 4097-character case does not flood the failure
      // output.
      EXPECT_FALSE(r.ok) << c.text.substr(0, 40);
      EXPECT_EQ(r.error, c.error) << c.text.substr(0, 40);
      // A null message requires that nothing at all was reported, as for the empty text.
      if (c.message)
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.text.substr(0, 40) << ": " << r.messages;
      else
        EXPECT_EQ(r.messages, "");
    }
  }
  // The longest text is still read, and deep nesting is fine.
  result deep = evaluate(std::string(4094, '~') + "#0", false);
  // 4094 complements plus "#0" make exactly 4096 characters, the limit; an even number of
  // complements of 0 gives back 0.
  EXPECT_TRUE(deep.ok) << deep.messages;
  EXPECT_EQ(deep.value, 0u);
}

// The evaluator stops after one complete expression: "+:#10:s3:foo" is 0x10 + 0x1000 = 0x1010, and
// because s3 reads exactly three characters the pointer is left at "REST".
TEST(ComplexRelocs, PositionMovesPastTheExpression) {
  fake_names names;
  elf_complex_names n{fake_symbol, fake_section, &names};
  std::string text = "+:#10:s3:fooREST";
  const char* p = text.c_str();
  uint64_t value = 0;
  ASSERT_TRUE(elf_link_eval_expression(&value, &p, n, 0, false));
  EXPECT_EQ(value, 0x1010u);
  EXPECT_STREQ(p, "REST");
  // True only when the whole second string is a prefix of the first; "S" is shorter than "S3", so
  // it fails.
  EXPECT_TRUE(elf_link_starts_with("S3:foo", "S3"));
  EXPECT_FALSE(elf_link_starts_with("S", "S3"));
}

// Addend of a self-describing relocation.
int64_t field(uint32_t start, uint32_t length, uint32_t word, uint32_t chunk, bool lsb0, bool is_signed,
              bool truncate) {
  // Packs the field description into the addend: start in bits 0-5, length in bits 6-17, word in
  // bits 18-21, chunk in bits 22-26, then the lsb-0, signed and truncate flags in bits 27, 28 and
  // 29. Example: field(0, 32, 4, 4, false, false, false) is 32<<6 | 4<<18 | 4<<22 = 17827840.
  return static_cast<int64_t>(start | length << 6 | word << 18 | chunk << 22 | uint32_t{lsb0} << 27 |
                              uint32_t{is_signed} << 28 | uint32_t{truncate} << 29);
}

// One relocation: its encoded addend, the value to place, the offset in the section, the expected
// eight bytes afterwards and the expected status.
struct field_case {
  const char* what;
  int64_t addend;
  uint64_t value;
  uint64_t offset;
  std::string after;  // the eight bytes afterwards
  quib_reloc_status status;
};

TEST(ComplexRelocs, SelfDescribingFieldsAreWrittenInPlace) {
  elf_builder b;
  // The section holds eight 0xff bytes, so every byte the writer leaves alone stays 0xff and the
  // written field stands out.
  b.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::string(8, '\xff'));
  quib* file = open_object(b.build(), "fields.o");
  ASSERT_NE(file, nullptr);
  quib_section* s = quib_section_by_name(file, ".data");
  ASSERT_NE(s, nullptr);
  const std::string ones(8, '\xff');
  // Rejected descriptions and the out-of-range offset leave all eight bytes unchanged. An
  // overflowing value is still written in truncated form and reported, and the truncate flag turns
  // that report off. "past the section" puts a four-byte word at offset 6, ending at byte 10 of an
  // 8-byte section.
  const field_case cases[] = {
      {"whole word", field(0, 32, 4, 4, false, false, false), 0x12345678, 0,
       std::string("\x12\x34\x56\x78\xff\xff\xff\xff", 8), QUIB_RS_OK},
      {"low byte, lsb-0 numbering", field(7, 8, 4, 4, true, false, false), 0xab, 0,
       std::string("\xff\xff\xff\xab\xff\xff\xff\xff", 8), QUIB_RS_OK},
      {"second halfword of two chunks", field(16, 16, 4, 2, false, false, false), 0x1234, 4,
       std::string("\xff\xff\xff\xff\xff\xff\x12\x34", 8), QUIB_RS_OK},
      {"seven bytes of an eight-byte chunk", field(0, 56, 8, 8, false, false, false), 0x01020304050607, 0,
       std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8), QUIB_RS_OK},
      {"overflow still written", field(24, 8, 4, 4, false, false, false), 0x1fe, 0,
       std::string("\xff\xff\xff\xfe\xff\xff\xff\xff", 8), QUIB_RS_OVERFLOW},
      {"truncated without a check", field(24, 8, 4, 4, false, false, true), 0x1fe, 0,
       std::string("\xff\xff\xff\xfe\xff\xff\xff\xff", 8), QUIB_RS_OK},
      {"signed fits", field(0, 8, 1, 1, false, true, false), static_cast<uint64_t>(-2), 1,
       std::string("\xff\xfe\xff\xff\xff\xff\xff\xff", 8), QUIB_RS_OK},
      {"past the section", field(0, 32, 4, 4, false, false, false), 1, 6, ones, QUIB_RS_OUT_OF_RANGE},
      {"chunk size 3", field(0, 8, 3, 3, false, false, false), 1, 0, ones, QUIB_RS_OTHER},
      {"word larger than 8 bytes", field(0, 8, 12, 4, false, false, false), 1, 0, ones, QUIB_RS_OTHER},
      {"field outside its word", field(30, 8, 4, 4, false, false, false), 1, 0, ones, QUIB_RS_OTHER},
      {"zero length", field(0, 0, 4, 4, false, false, false), 1, 0, ones, QUIB_RS_OTHER},
  };
  for (const field_case& c : cases) {
    // Each case writes into its own copy of the bytes, so no case sees another's result.
    std::string contents = ones;
    // The addend slot carries the encoded field description; the value to place is passed
    // separately.
    elf_irela r{c.offset, 0, c.addend};
    quib_reloc_status st =
        elf_link_apply_complex_reloc(file, s, reinterpret_cast<uint8_t*>(contents.data()), &r, c.value);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(contents, c.after) << c.what;
  }
  // Closes the object without writing it back.
  quib_close_without_writing(file);
}

}  // namespace
