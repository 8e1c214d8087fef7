// Complex relocations: the reader and evaluator of expression symbol names
// (bounded by the name's own length, every operand checked against it), the
// values of the symbols and sections they name in a final link, and the
// chunked reader and writer of self-describing relocation fields.
#include "quib/elflink/elflink-complex-relocs.h"

#include <cstring>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

// One evaluation: the whole text and what its names mean.
struct expression {
  // The text runs from begin to end, and every reader stops at end rather than at a NUL. dot is
  // the value a '.' operand yields, and is_signed selects signed comparison, right shift, division
  // and remainder.
  const char* begin;
  const char* end;
  const elf_complex_names* names;
  uint64_t dot;
  bool is_signed;
};

// Sets the error code and returns false, so that callers can end with return fail(...).
bool fail(quib_error code) {
  quib_set_error(code);
  return false;
}

// Reports the whole text from its start. It is NUL-terminated, because the length was measured
// with strnlen.
bool malformed(const expression& x) {
  _quib_report("malformed complex symbol: %s", x.begin);
  return fail(QUIB_ERR_INVALID_OPERATION);
}

// Returns -1 for any character that is not a hexadecimal digit, which ends read_hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits; too large a number saturates as the C library's
// unsigned conversion does.
uint64_t read_hex(const char*& p, const char* end) {
  uint64_t v = 0;
  bool saturated = false;
  for (int d; p < end && (d = hex_digit(*p)) >= 0; p++) {
    // The test comes before the shift: once v exceeds UINT64_MAX >> 4, one more digit would
    // overflow. Seventeen 'f' digits therefore give UINT64_MAX, while sixteen still give their
    // exact value.
    if (v > (UINT64_MAX >> 4)) saturated = true;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return saturated ? UINT64_MAX : v;
}

// A decimal length, capped above the longest text.
uint64_t read_length(const char*& p, const char* end) {
  uint64_t v = 0;
  // Digits past the cap are still consumed but no longer added, so v cannot overflow. It stays
  // just above ELF_COMPLEX_TEXT_MAX, and named_operand then refuses it.
  for (; p < end && *p >= '0' && *p <= '9'; p++)
    if (v <= ELF_COMPLEX_TEXT_MAX) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return v;
}

enum class op {
  neg,
  shl,
  shr,
  eq,
  ne,
  le,
  ge,
  land,
  lor,
  bnot,
  lnot,
  mul,
  div,
  mod,
  bxor,
  bor,
  band,
  add,
  sub,
  lt,
  gt,
};

// A unary entry takes one operand; every other entry takes two.
struct operator_entry {
  const char* text;
  op code;
  bool unary;
};

// In the order they are tried: longer operators before their prefixes.
constexpr operator_entry operators[] = {
    {"0-", op::neg, true},  {"<<", op::shl, false}, {">>", op::shr, false}, {"==", op::eq, false},
    {"!=", op::ne, false},  {"<=", op::le, false},  {">=", op::ge, false},  {"&&", op::land, false},
    {"||", op::lor, false}, {"~", op::bnot, true},  {"!", op::lnot, true},  {"*", op::mul, false},
    {"/", op::div, false},  {"%", op::mod, false},  {"^", op::bxor, false}, {"|", op::bor, false},
    {"&", op::band, false}, {"+", op::add, false},  {"-", op::sub, false},  {"<", op::lt, false},
    {">", op::gt, false},
};

// eq and ne do not depend on signedness. The ordering tests reinterpret both operands as int64_t
// when is_signed is set. The bool result becomes 0 or 1.
bool compare(op code, uint64_t a, uint64_t b, bool is_signed) {
  auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
  switch (code) {
    case op::eq:
      return a == b;
    case op::ne:
      return a != b;
    case op::le:
      return is_signed ? sa <= sb : a <= b;
    case op::ge:
      return is_signed ? sa >= sb : a >= b;
    case op::lt:
      return is_signed ? sa < sb : a < b;
    case op::gt:
      return is_signed ? sa > sb : a > b;
    default:
      return false;
  }
}

bool binary(op code, uint64_t a, uint64_t b, bool is_signed, uint64_t* result) {
  auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
  switch (code) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so a left shift that far gives 0.
    // A signed right shift that far gives all ones for a negative value and 0 otherwise.
    case op::shl:
      *result = b >= 64 ? 0 : a << b;
      return true;
    case op::shr:
      if (b >= 64)
        *result = is_signed && sa < 0 ? UINT64_MAX : 0;
      else
        *result = is_signed ? static_cast<uint64_t>(sa >> b) : a >> b;
      return true;
    // The logical operators give 0 or 1, never the operand itself.
    case op::land:
      *result = a != 0 && b != 0;
      return true;
    case op::lor:
      *result = a != 0 || b != 0;
      return true;
    case op::mul:
      *result = a * b;
      return true;
    case op::bxor:
      *result = a ^ b;
      return true;
    case op::bor:
      *result = a | b;
      return true;
    case op::band:
      *result = a & b;
      return true;
    case op::add:
      *result = a + b;
      return true;
    case op::sub:
      *result = a - b;
      return true;
    case op::div:
    case op::mod:
      // A zero divisor is reported and fails for both division and remainder, signed or not.
      if (b == 0) {
        _quib_report("division by zero");
        return fail(QUIB_ERR_BAD_VALUE);
      }
      if (!is_signed)
        *result = code == op::div ? a / b : a % b;
      else if (sb == -1)
        // INT64_MIN / -1 wraps to itself; every remainder by -1 is 0.
        *result = code == op::div ? 0 - a : 0;
      else
        *result = static_cast<uint64_t>(code == op::div ? sa / sb : sa % sb);
      return true;
    // Only the comparison codes reach this point. neg, bnot and lnot are unary and are finished in
    // evaluate before binary is called.
    default:
      *result = compare(code, a, b, is_signed);
      return true;
  }
}

bool evaluate(const expression& x, const char*& p, uint64_t* value);

// A symbol or section operand: S or s, the length, one separator, the name.
bool named_operand(const expression& x, const char*& p, uint64_t* value) {
  // 'S' tries a section first, then a symbol; 's' tries them the other way round. For "s4:main",
  // the digits give 4, ':' is skipped as the separator and "main" is copied.
  bool section_first = *p++ == 'S';
  uint64_t length = read_length(p, x.end);
  // length + 1 must fit the buffer so that the NUL written after the name stays inside it.
  if (p >= x.end || length + 1 > ELF_COMPLEX_TEXT_MAX) return malformed(x);
  p++;
  // The name must lie wholly before end; a length running past the text is malformed rather than
  // read out of bounds.
  if (length > static_cast<uint64_t>(x.end - p)) return malformed(x);
  char name[ELF_COMPLEX_TEXT_MAX];
  memcpy(name, p, length);
  name[length] = '\0';
  p += length;
  const elf_complex_names& n = *x.names;
  bool found = section_first ? n.section(n.context, name, value) || n.symbol(n.context, name, value)
                             : n.symbol(n.context, name, value) || n.section(n.context, name, value);
  if (found) return true;
  _quib_report("undefined %s reference in complex symbol: %s", section_first ? "section" : "symbol", name);
  return fail(QUIB_ERR_BAD_VALUE);
}

bool evaluate(const expression& x, const char*& p, uint64_t* value) {
  // Running out of text where an operand is expected, for example after a binary operator, is
  // malformed.
  if (p >= x.end) return malformed(x);
  switch (*p) {
    case '#':
      p++;
      *value = read_hex(p, x.end);
      return true;
    case '.':
      p++;
      *value = x.dot;
      return true;
    case 'S':
    case 's':
      return named_operand(x, p, value);
    default:
      break;
  }
  // Entries are tried in table order, so "<<" is matched before "<" and "0-" before "-".
  for (const operator_entry& e : operators) {
    size_t length = strlen(e.text);
    if (static_cast<size_t>(x.end - p) < length || memcmp(p, e.text, length) != 0) continue;
    p += length;
    // A ':' right after the operator is optional. For "+:#1:#2", '+' matches, ':' is skipped, #1
    // gives 1, the second ':' is the separator, #2 gives 2 and the result is 3.
    if (p < x.end && *p == ':') p++;
    uint64_t a = 0, b = 0;
    if (!evaluate(x, p, &a)) return false;
    if (e.unary) {
      *value = e.code == op::neg ? 0 - a : e.code == op::bnot ? ~a : static_cast<uint64_t>(a == 0);
      return true;
    }
    // One separator between the operands.
    if (p >= x.end) return malformed(x);
    // Any single character is accepted as the separator; it is not checked to be ':'.
    p++;
    return evaluate(x, p, &b) && binary(e.code, a, b, x.is_signed, value);
  }
  // None of the operator texts matched at p.
  _quib_report("unknown operator '%c' in complex symbol", *p);
  return fail(QUIB_ERR_INVALID_OPERATION);
}

// ---- names in a final link ----

struct final_link_names {
  // The callbacks receive this through a void pointer: the input and link state, and the local
  // symbols searched before the global table.
  quib* input;
  elf_final_link_state* state;
  const elf_isym* locals;
  uint64_t local_count;
};

bool final_symbol(void* context, const char* name, uint64_t* value) {
  auto* c = static_cast<final_link_names*>(context);
  return elf_link_complex_symbol_value(name, c->input, c->state, value, c->locals, c->local_count);
}

bool final_section(void* context, const char* name, uint64_t* value) {
  auto* c = static_cast<final_link_names*>(context);
  quib* output = c->state->output;
  return elf_link_complex_section_value(name, output->first_section, value, output);
}

// The section's offset within its output section plus that output section's address. The base is 0
// when there is no output section.
uint64_t output_address(const quib_section* s) {
  const quib_section* out = s->output_section;
  return s->output_offset + (out ? out->vma : 0);
}

// ---- self-describing fields ----

bool valid_chunk(uint32_t chunk) { return chunk == 1 || chunk == 2 || chunk == 4 || chunk == 8; }

// Reads word_size bytes in chunk_size pieces through the target's byte order, with earlier chunks
// more significant. With word 4 and chunk 2, chunks 0x1234 and 0x5678 give 0x12345678. An 8-byte
// chunk is taken whole, because shifting by 64 is undefined.
uint64_t get_value(quib* file, const uint8_t* p, uint32_t word_size, uint32_t chunk_size) {
  uint64_t x = 0;
  for (uint32_t at = 0; at < word_size; at += chunk_size) {
    uint64_t chunk = chunk_size == 8   ? file->target->data_get_u64(p + at)
                     : chunk_size == 4 ? file->target->data_get_u32(p + at)
                     : chunk_size == 2 ? file->target->data_get_u16(p + at)
                                       : p[at];
    x = chunk_size == 8 ? chunk : (x << (8 * chunk_size)) | chunk;
  }
  return x;
}

// Mirrors get_value by writing chunks from the last one backward, so the low bits go to the
// highest chunk. Since word_size is a multiple of chunk_size, the loop ends exactly at the start
// of the word.
void put_value(quib* file, uint8_t* p, uint32_t word_size, uint32_t chunk_size, uint64_t x) {
  for (uint32_t at = word_size; at >= chunk_size; at -= chunk_size) {
    uint8_t* q = p + at - chunk_size;
    switch (chunk_size) {
      case 8:
        file->target->data_put_64(x, q);
        break;
      case 4:
        file->target->data_put_32(x, q);
        break;
      case 2:
        file->target->data_put_16(x, q);
        break;
      default:
        *q = static_cast<uint8_t>(x);
        break;
    }
    // An 8-byte chunk holds the whole value, so x is cleared instead of being shifted by 64.
    x = chunk_size == 8 ? 0 : x >> (8 * chunk_size);
  }
}

}  // namespace

bool elf_link_eval_expression(uint64_t* value, const char** text, const elf_complex_names& names, uint64_t dot,
                              bool is_signed) {
  // strnlen stops one character past the limit, so an overlong text is detected without measuring
  // all of it. An empty text fails without a report.
  size_t length = strnlen(*text, ELF_COMPLEX_TEXT_MAX + 1);
  if (length == 0 || length > ELF_COMPLEX_TEXT_MAX) {
    if (length > ELF_COMPLEX_TEXT_MAX) _quib_report("complex symbol longer than %u characters", 4096u);
    return fail(QUIB_ERR_INVALID_OPERATION);
  }
  expression x{*text, *text + length, &names, dot, is_signed};
  const char* p = *text;
  if (!evaluate(x, p, value)) return false;
  *text = p;
  return true;
}

bool elf_link_eval_complex_reloc(uint64_t* value, const char** text, quib* input, elf_final_link_state* state,
                                 uint64_t dot, const elf_isym* locals, uint64_t local_count, bool is_signed) {
  final_link_names context{input, state, locals, local_count};
  // Binds the generic evaluator to the final link: symbol names go to
  // elf_link_complex_symbol_value and section names to the output's section list.
  elf_complex_names names{final_symbol, final_section, &context};
  return elf_link_eval_expression(value, text, names, dot, is_signed);
}

bool elf_link_complex_symbol_value(const char* name, quib* input, elf_final_link_state* state, uint64_t* value,
                                   const elf_isym* locals, uint64_t local_count) {
  const elf_ishdr& symtab = elf_data(input)->symtab_hdr;
  // Local symbols win over global ones. state->sections is indexed by the symbol's position, and a
  // local whose section is absent is skipped.
  for (uint64_t i = 0; locals && i < local_count; i++) {
    const elf_isym& sym = locals[i];
    if (elf_st_bind(sym.st_info) != STB_LOCAL) continue;
    const char* local_name = elf_section_string(input, symtab.sh_link, sym.st_name);
    if (!local_name || strcmp(local_name, name) != 0) continue;
    quib_section* sec = i < state->sections.size() ? state->sections[i] : nullptr;
    if (!sec) continue;
    // The input pass has already moved symbols of merged sections to their
    // merged place (value and section).
    *value = sym.st_value + output_address(sec);
    return true;
  }
  elf_link_table* table = elf_link_table_of(state->link);
  if (!table) return quib_link_table_missing();
  quib_link_sym* e = quib_link_table_lookup(table, name, false, false, true);
  // Only defined and weakly defined entries have a value. Any other state returns false without
  // setting an error, which named_operand reports as an undefined reference.
  if (!e || (e->state != QUIB_LINK_DEFINED && e->state != QUIB_LINK_DEFWEAK)) return false;
  *value = e->value + output_address(e->section);
  return true;
}

// Compares only the first strlen(prefix) characters of text.
bool elf_link_starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

elf_complex_field elf_link_complex_field(uint64_t addend) {
  elf_complex_field f{};
  // The addend's layout as read here: bits 0–5 give start and 6–11 length, bits 18–21 word size
  // and 22–25 chunk size; bit 27 is lsb0, 28 signed and 29 truncate. Start and length can each be
  // 0–63.
  f.start = addend & 0x3f;
  f.length = (addend >> 6) & 0x3f;
  f.word_size = (addend >> 18) & 0xf;
  f.chunk_size = (addend >> 22) & 0xf;
  f.lsb0 = (addend >> 27) & 1;
  f.is_signed = (addend >> 28) & 1;
  f.truncate = (addend >> 29) & 1;
  return f;
}

quib_reloc_status elf_link_apply_complex_reloc(quib* input, quib_section* section, uint8_t* contents,
                                               const elf_irela* reloc, uint64_t value) {
  elf_complex_field f = elf_link_complex_field(static_cast<uint64_t>(reloc->r_addend));
  // A field that does not fit its word, or a word the chunks do not tile, is
  // refused rather than written out of place.
  if (!valid_chunk(f.chunk_size) || f.word_size == 0 || f.word_size > 8 || f.word_size % f.chunk_size != 0 ||
      f.length == 0)
    return QUIB_RS_OTHER;
  // With lsb0 set, start is the field's top bit counted from bit 0, so shift = start + 1 - length.
  // Otherwise start counts from the word's most significant bit: word 4, start 8 and length 8 give
  // shift 32 - 16 = 16.
  int64_t shift = f.lsb0 ? int64_t{f.start} + 1 - f.length : int64_t{8} * f.word_size - (f.start + f.length);
  if (shift < 0 || shift + f.length > 8 * f.word_size) return QUIB_RS_OTHER;
  uint32_t opb = quib_file_octets_per_byte(input, section);
  // r_offset is scaled by octets per byte, and a reported 0 counts as 1. The range test is written
  // as a subtraction so that it cannot overflow.
  uint64_t at = reloc->r_offset * (opb ? opb : 1);
  if (at > section->size || section->size - at < f.word_size) return QUIB_RS_OUT_OF_RANGE;
  uint8_t* p = contents + at;
  uint64_t word = get_value(input, p, f.word_size, f.chunk_size);
  quib_reloc_status status = QUIB_RS_OK;
  // With truncate set, overflow is not checked. Either way the field is still written, and the
  // overflow status is only returned.
  if (!f.truncate)
    status =
        quib_check_overflow(f.is_signed ? QUIB_OVF_SIGNED : QUIB_OVF_UNSIGNED, f.length, 0, 8 * f.word_size, value);
  // Built as ((2^(length-1)) - 1) * 2 + 1 so that length 64 yields all ones without computing 1 <<
  // 64; length 8 gives 255.
  uint64_t mask = ((uint64_t{1} << (f.length - 1)) - 1) * 2 + 1;
  word = (word & ~(mask << shift)) | ((value & mask) << shift);
  put_value(input, p, f.word_size, f.chunk_size, word);
  return status;
}
