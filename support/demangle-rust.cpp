// The Rust demangler: legacy names ("_ZN" ... "17h<hash>E") and v0 names ("_R"
// paths, generic arguments, types, constants, back-references, Punycode).  The
// walk prints through a callback, which demangle_rust points at a growing buffer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/chars.h"
#include "support/demangle.h"

namespace {

// Nesting allowed when DEMANGLE_NO_RECURSE_LIMIT lifts the ordinary limit;
// still bounded so that no symbol can exhaust the stack.
constexpr uint32_t RUST_RECURSION_LIMIT = 1024;
constexpr uint32_t RUST_HARD_RECURSION_LIMIT = 8192;
// Bound lifetimes one binder may introduce.
constexpr uint64_t RUST_MAX_BINDER = 1024;
// Back-references can make the text grow exponentially in the symbol's length;
// these caps make such a symbol fail instead of running for ever.  The work
// allowed is a base for the symbol's own characters plus a share for every
// character printed: a name whose text fits the output cap never runs out of
// steps, while work that prints nothing stays bounded by the name's length.
constexpr uint64_t RUST_MAX_OUTPUT = 1u << 18;
constexpr uint64_t RUST_MIN_STEPS = 1u << 14;
constexpr uint64_t RUST_STEPS_PER_CHAR = 64;
constexpr uint64_t RUST_STEPS_PER_OUTPUT_CHAR = 8;

// An identifier as slices of sym, never copied. For v0 Punycode names, ascii holds the literal
// part before the last '_' and punycode holds the encoded deltas. Plain names use ascii only, and
// a zero-length name leaves both null.
struct rust_ident {
  const char* ascii = nullptr;
  size_t ascii_len = 0;
  const char* punycode = nullptr;
  size_t punycode_len = 0;
};

// Cursor and limits for one demangling walk. errored is sticky: once it is set, printing stops,
// rust_enter refuses, and the entry point returns 0. skipping_printing lets a subtree be parsed
// for its length without output. bound_lifetime_depth counts lifetimes introduced by enclosing
// binders. printed and steps feed the work budget checked in rust_enter.
struct rust_demangler {
  const char* sym;
  size_t sym_len;
  // Offset into sym of the next unread character; back-references save and restore it.
  size_t next;
  int32_t version;  // -1 legacy, 0 v0
  uint32_t errored;
  uint32_t skipping_printing;
  bool verbose;
  uint32_t recursion;
  uint32_t recursion_limit;
  uint64_t bound_lifetime_depth;
  uint64_t printed;
  uint64_t steps;
  uint64_t max_steps;
  demangle_callback callback;
  void* opaque;
};

// All output passes through here, so the output cap is counted and checked before the callback.
// Text that would cross the cap is not passed on, and the walk fails instead.
void rust_print(rust_demangler* rd, const char* text, size_t len) {
  if (rd->errored || rd->skipping_printing || len == 0) return;
  rd->printed += len;
  if (rd->printed > RUST_MAX_OUTPUT) {
    rd->errored = 1;
    return;
  }
  rd->callback(text, len, rd->opaque);
}

void rust_print_str(rust_demangler* rd, const char* text) { rust_print(rd, text, strlen(text)); }

void rust_print_uint(rust_demangler* rd, uint64_t value, bool hex) {
  char buf[24];
  // Digits are written backwards from the end of the buffer; 24 bytes exceed the 20 decimal digits
  // of UINT64_MAX.
  char* p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdef"[value % (hex ? 16 : 10)];
    value /= hex ? 16 : 10;
  } while (value);
  rust_print(rd, p, static_cast<size_t>(buf + sizeof buf - p));
}

// Entering a nested element: false (and errored) when nesting or work is too great.
bool rust_enter(rust_demangler* rd) {
  if (rd->errored) return false;
  // The allowance grows with the output. For example, a 100-character symbol starts at 16384
  // steps, and after 1000 printed characters it may use 16384 + 8000.
  if (++rd->steps > rd->max_steps + rd->printed * RUST_STEPS_PER_OUTPUT_CHAR || ++rd->recursion > rd->recursion_limit) {
    rd->errored = 1;
    return false;
  }
  return true;
}

// Paired with each successful rust_enter at the end of the same function.
void rust_leave(rust_demangler* rd) { --rd->recursion; }

// Past the end it yields '\0', which no grammar rule accepts, so reads beyond sym_len fail through
// the ordinary mismatch paths.
char rust_peek(const rust_demangler* rd) { return rd->next < rd->sym_len ? rd->sym[rd->next] : '\0'; }

bool rust_eat(rust_demangler* rd, char c) {
  // Refusing '\0' keeps the end sentinel from ever being consumed.
  if (rust_peek(rd) != c || c == '\0') return false;
  ++rd->next;
  return true;
}

char rust_next(rust_demangler* rd) {
  char c = rust_peek(rd);
  // Reading past the end is an error; the cursor then stays put.
  if (c == '\0')
    rd->errored = 1;
  else
    ++rd->next;
  return c;
}

// A decimal length: a single '0', or a non-zero digit followed by digits.
uint64_t rust_parse_decimal(rust_demangler* rd) {
  char c = rust_next(rd);
  if (!cc_is_digit(c)) {
    rd->errored = 1;
    return 0;
  }
  uint64_t v = static_cast<uint64_t>(c - '0');
  // A leading '0' ends the number, so "05" reads 0 and leaves '5' for the next element.
  if (v == 0) return 0;
  while (cc_is_digit(rust_peek(rd))) {
    uint64_t d = static_cast<uint64_t>(rust_next(rd) - '0');
    // Checked before multiplying so that v * 10 + d cannot wrap.
    if (v > (UINT64_MAX - d) / 10) {
      rd->errored = 1;
      return 0;
    }
    v = v * 10 + d;
  }
  return v;
}

// Base-62 number terminated by '_', shifted by one so that "_" alone means 0. So "0_" gives 1,
// "a_" gives 11, "Z_" gives 62 and "10_" gives 63.
uint64_t rust_parse_integer_62(rust_demangler* rd) {
  if (rust_eat(rd, '_')) return 0;
  uint64_t x = 0;
  for (;;) {
    char c = rust_next(rd);
    if (c == '_') break;
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = 10 + static_cast<uint64_t>(c - 'a');
    else if (c >= 'A' && c <= 'Z')
      d = 36 + static_cast<uint64_t>(c - 'A');
    else {
      rd->errored = 1;
      return 0;
    }
    if (x > (UINT64_MAX - d) / 62) {
      rd->errored = 1;
      return 0;
    }
    x = x * 62 + d;
  }
  // Keeps the final x + 1 from wrapping.
  if (x == UINT64_MAX) {
    rd->errored = 1;
    return 0;
  }
  return x + 1;
}

// An absent tag gives 0, so a present tag shifts the value once more: "s_" gives 1 and "s0_" gives
// 2, keeping 0 for "no value".
uint64_t rust_parse_opt_integer_62(rust_demangler* rd, char tag) {
  if (!rust_eat(rd, tag)) return 0;
  uint64_t x = rust_parse_integer_62(rd);
  if (rd->errored) return 0;
  if (x == UINT64_MAX) {
    rd->errored = 1;
    return 0;
  }
  return x + 1;
}

// Disambiguators default to 0 when the 's' tag is absent.
uint64_t rust_parse_disambiguator(rust_demangler* rd) { return rust_parse_opt_integer_62(rd, 's'); }

// Lower-case hex digits up to '_'; returns the digit count, value in *value.
size_t rust_parse_hex_nibbles(rust_demangler* rd, uint64_t* value) {
  // For example, "1f_" returns 2 with value 31. More than 16 digits shift high bits out, and
  // callers decide by the returned count.
  size_t start = rd->next;
  *value = 0;
  for (;;) {
    char c = rust_next(rd);
    if (c == '_') break;
    if (cc_is_digit(c))
      *value = (*value << 4) | static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      *value = (*value << 4) | static_cast<uint64_t>(10 + c - 'a');
    else {
      rd->errored = 1;
      return 0;
    }
  }
  // The count excludes the terminating '_'.
  return rd->next - start - 1;
}

rust_ident rust_parse_ident(rust_demangler* rd) {
  rust_ident id;
  // Only v0 names have the 'u' Punycode marker; legacy identifiers are length-prefixed text.
  bool is_punycode = rd->version == 0 && rust_eat(rd, 'u');
  uint64_t len = rust_parse_decimal(rd);
  if (rd->errored) return id;
  // v0 allows one '_' after the length; it is skipped and not counted in len.
  if (rd->version == 0) rust_eat(rd, '_');
  // Written as a subtraction because next never exceeds sym_len, so the comparison cannot
  // overflow.
  if (len > rd->sym_len - rd->next) {
    rd->errored = 1;
    return id;
  }
  const char* start = rd->sym + rd->next;
  rd->next += len;
  if (len == 0) return id;
  if (!is_punycode) {
    id.ascii = start;
    id.ascii_len = len;
    return id;
  }
  size_t n = len;
  while (n > 0 && start[n - 1] != '_') --n;
  if (n > 0) {
    id.ascii = start;
    id.ascii_len = n - 1;
    if (id.ascii_len == 0) id.ascii = nullptr;
    id.punycode = start + n;
    id.punycode_len = len - n;
  } else {
    id.punycode = start;
    id.punycode_len = len;
  }
  // A Punycode identifier with no deltas after the split is rejected.
  if (id.punycode_len == 0) rd->errored = 1;
  return id;
}

// UTF-8 encoding. Callers pass code points of at most 0x10ffff, so four bytes suffice.
size_t rust_utf8_encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xc0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return 4;
}

// Punycode digit values: 'a'-'z' are 0-25 and '0'-'9' are 26-35. Anything else, including upper
// case, is rejected.
int rust_punycode_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  return -1;
}

// RFC 3492 decoding, printed as UTF-8.
void rust_print_punycode(rust_demangler* rd, const rust_ident& id) {
  // The Punycode parameters: base, thresholds, skew and damping.
  constexpr uint64_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
  std::vector<uint32_t> cps;
  // Reserved capacity is the next power of two at or above the literal length, at least 4.
  size_t cap = 4;
  while (cap < id.ascii_len) cap *= 2;
  cps.reserve(cap);
  for (size_t i = 0; i < id.ascii_len; ++i) cps.push_back(static_cast<unsigned char>(id.ascii[i]));

  // Decoder state: n is the current code point, starting at the first non-ASCII value. i is the
  // insertion index accumulated across deltas, and bias drives the digit thresholds.
  uint64_t n = 0x80, i = 0, bias = 72;
  const char* p = id.punycode;
  const char* end = id.punycode + id.punycode_len;
  while (p < end) {
    // Each delta is a variable-length base-36 integer; w is the weight of the next digit.
    uint64_t old_i = i, w = 1;
    for (uint64_t k = base;; k += base) {
      if (p == end) return;  // the delta runs past the end: nothing is printed
      int d = rust_punycode_digit(*p++);
      // Keeps i + d * w within 32 bits, so neither i nor the later code-point arithmetic can
      // overflow.
      if (d < 0 || static_cast<uint64_t>(d) > (UINT32_MAX - i) / w) {
        rd->errored = 1;
        return;
      }
      i += static_cast<uint64_t>(d) * w;
      // The threshold t clamps k - bias into [t_min, t_max]; a digit below t ends the delta.
      uint64_t t = k <= bias ? t_min : (k >= bias + t_max ? t_max : k - bias);
      if (static_cast<uint64_t>(d) < t) break;
      // Keeps the next weight within 32 bits.
      if (w > UINT32_MAX / (base - t)) {
        rd->errored = 1;
        return;
      }
      w *= base - t;
    }
    // The number of positions after this insertion, used to split i into a code-point increment
    // and an index.
    uint64_t count = cps.size() + 1;
    // Bias adaptation.
    uint64_t delta = (i - old_i) / (old_i == 0 ? damp : 2);
    delta += delta / count;
    uint64_t k = 0;
    // Each round divides by 35 and raises k by 36 until delta is at most 455.
    while (delta > ((base - t_min) * t_max) / 2) {
      delta /= base - t_min;
      k += base;
    }
    bias = k + ((base - t_min + 1) * delta) / (delta + skew);

    // i encodes both how far n advances and where to insert. With count 3 and i 7, n rises by 2
    // and the point goes at index 1.
    n += i / count;
    if (n > 0x10ffff) {
      rd->errored = 1;
      return;
    }
    i %= count;
    cps.insert(cps.begin() + static_cast<ptrdiff_t>(i), static_cast<uint32_t>(n));
    ++i;
  }
  // The text is built whole and printed in one call, so a failure earlier in decoding prints
  // nothing of the name.
  std::string text;
  char buf[4];
  for (uint32_t cp : cps) text.append(buf, rust_utf8_encode(cp, buf));
  rust_print(rd, text.data(), text.size());
}

void rust_print_ident(rust_demangler* rd, const rust_ident& id) {
  if (rd->errored || rd->skipping_printing) return;
  if (rd->version == -1) {
    // Legacy escapes.
    const char* s = id.ascii;
    size_t len = id.ascii_len;
    // A leading "_$" drops the '_' so that the rest starts with an escape.
    if (len >= 2 && s[0] == '_' && s[1] == '$') {
      ++s;
      --len;
    }
    // Escapes of the form $code$ stand for single punctuation characters.
    static constexpr struct {
      const char* code;
      char c;
    } escapes[] = {
        {"$C$", ','},  {"$SP$", '@'}, {"$BP$", '*'}, {"$RF$", '&'},
        {"$LT$", '<'}, {"$GT$", '>'}, {"$LP$", '('}, {"$RP$", ')'},
    };
    while (len > 0) {
      if (s[0] == '$') {
        size_t used = 0;
        char c = 0;
        for (const auto& e : escapes) {
          size_t el = strlen(e.code);
          if (len >= el && memcmp(s, e.code, el) == 0) {
            used = el;
            c = e.c;
            break;
          }
        }
        // "$uXY$" with two lower-case hex digits stands for the character with that value, only in
        // 0x20..0x7f; for example, "$u20$" prints a space.
        if (!used && len >= 5 && s[1] == 'u' && s[4] == '$') {
          unsigned hi = cc_hex_value(s[2]), lo = cc_hex_value(s[3]);
          bool lower_hex = !cc_is_upper(s[2]) && !cc_is_upper(s[3]);
          if (hi < 16 && lo < 16 && lower_hex) {
            unsigned v = hi * 16 + lo;
            if (v >= 0x20 && v <= 0x7f) {
              used = 5;
              c = static_cast<char>(v);
            }
          }
        }
        // An unrecognised '$' sequence prints the rest of the identifier unchanged and ends it.
        if (!used) {
          rust_print(rd, s, len);
          return;
        }
        rust_print(rd, &c, 1);
        s += used;
        len -= used;
      } else if (s[0] == '.') {
        // ".." becomes "::"; a single '.' is printed as is.
        if (len >= 2 && s[1] == '.') {
          rust_print_str(rd, "::");
          s += 2;
          len -= 2;
        } else {
          rust_print_str(rd, ".");
          ++s;
          --len;
        }
      } else {
        // Literal runs up to the next '$' or '.' go out in one call.
        size_t run = 0;
        while (run < len && s[run] != '$' && s[run] != '.') ++run;
        rust_print(rd, s, run);
        s += run;
        len -= run;
      }
    }
    return;
  }
  // v0 identifiers print verbatim unless they carry Punycode deltas.
  if (id.punycode)
    rust_print_punycode(rd, id);
  else
    rust_print(rd, id.ascii, id.ascii_len);
}

// Index 0 is the erased lifetime '_. Other indices count back from the innermost binder: with
// three bound lifetimes, index 1 names 'c and index 3 names 'a. Depths of 26 and more print as
// '_26, '_27 and so on.
void rust_print_lifetime(rust_demangler* rd, uint64_t index) {
  if (index == 0) {
    rust_print_str(rd, "'_");
    return;
  }
  if (index > rd->bound_lifetime_depth) {
    rd->errored = 1;  // refers to a lifetime no binder introduced
    return;
  }
  uint64_t depth = rd->bound_lifetime_depth - index;
  if (depth < 26) {
    char buf[2] = {'\'', static_cast<char>('a' + depth)};
    rust_print(rd, buf, 2);
  } else {
    rust_print_str(rd, "'_");
    rust_print_uint(rd, depth, false);
  }
}

// Optional 'G' count of bound lifetimes: "G_" binds one and "G0_" two, printed as "for<'a, 'b> "
// when no binders enclose. Each one raises bound_lifetime_depth, which callers restore after the
// bound element.
void rust_demangle_binder(rust_demangler* rd) {
  if (rd->errored) return;
  uint64_t count = rust_parse_opt_integer_62(rd, 'G');
  if (count == 0 || rd->errored) return;
  if (count > RUST_MAX_BINDER) {
    rd->errored = 1;
    return;
  }
  rust_print_str(rd, "for<");
  for (uint64_t i = 0; i < count && !rd->errored; ++i) {
    if (i > 0) rust_print_str(rd, ", ");
    rd->bound_lifetime_depth++;
    // Index 1 always names the lifetime just added, so successive iterations print 'a, 'b and so
    // on, continuing from the outer depth.
    rust_print_lifetime(rd, 1);
  }
  rust_print_str(rd, "> ");
}

// One-letter types. Any other letter gives null, which rust_demangle_type then reads as a compound
// type tag or path.
const char* rust_basic_type(char c) {
  switch (c) {
    case 'a':
      return "i8";
    case 'b':
      return "bool";
    case 'c':
      return "char";
    case 'd':
      return "f64";
    case 'e':
      return "str";
    case 'f':
      return "f32";
    case 'h':
      return "u8";
    case 'i':
      return "isize";
    case 'j':
      return "usize";
    case 'l':
      return "i32";
    case 'm':
      return "u32";
    case 'n':
      return "i128";
    case 'o':
      return "u128";
    case 'p':
      return "_";
    case 's':
      return "i16";
    case 't':
      return "u16";
    case 'u':
      return "()";
    case 'v':
      return "...";
    case 'x':
      return "i64";
    case 'y':
      return "u64";
    case 'z':
      return "!";
    default:
      return nullptr;
  }
}

// The grammar is mutually recursive, so these are declared ahead of use.
void rust_demangle_path(rust_demangler* rd, bool in_value);
void rust_demangle_type(rust_demangler* rd);
void rust_demangle_const(rust_demangler* rd);
bool rust_demangle_path_maybe_open_generics(rust_demangler* rd);

// Reads a back-reference's target after its 'B' (already consumed at b_pos) and
// returns true with rd->next moved there when the element is to be demangled.
bool rust_backref_enter(rust_demangler* rd, size_t b_pos, size_t* resume) {
  // The target is an offset into sym, after the "_R" prefix, and must lie before the 'B'. So every
  // reference points strictly backwards and chains of them end.
  uint64_t target = rust_parse_integer_62(rd);
  if (rd->errored) return false;
  if (target >= b_pos) {
    rd->errored = 1;
    return false;
  }
  // While skipping, the target is not revisited: the reference occupies only its tag and number,
  // and the caller continues from here.
  if (rd->skipping_printing) return false;
  *resume = rd->next;
  rd->next = static_cast<size_t>(target);
  return true;
}

// 'L' is a lifetime, 'K' a const, and anything else a type.
void rust_demangle_generic_arg(rust_demangler* rd) {
  if (rust_eat(rd, 'L')) {
    uint64_t lt = rust_parse_integer_62(rd);
    if (!rd->errored) rust_print_lifetime(rd, lt);
  } else if (rust_eat(rd, 'K')) {
    rust_demangle_const(rd);
  } else {
    rust_demangle_type(rd);
  }
}

void rust_demangle_generic_args(rust_demangler* rd) {
  // Arguments run until 'E'. An error ends the loop, so a missing 'E' stops at the end of input.
  for (size_t i = 0; !rd->errored && !rust_eat(rd, 'E'); ++i) {
    if (i > 0) rust_print_str(rd, ", ");
    rust_demangle_generic_arg(rd);
  }
}

// Prints one path element, reading its own tag. in_value marks paths in expression position, where
// generic arguments need "::<". It passes down through nested prefixes, but not into the trait of
// "<T as Trait>" or into types.
void rust_demangle_path(rust_demangler* rd, bool in_value) {
  if (!rust_enter(rd)) return;
  size_t tag_pos = rd->next;
  char tag = rust_next(rd);
  switch (tag) {
    // Crate root: the name, with the disambiguator in hex brackets when verbose.
    case 'C': {
      uint64_t dis = rust_parse_disambiguator(rd);
      rust_ident name = rust_parse_ident(rd);
      rust_print_ident(rd, name);
      if (rd->verbose) {
        rust_print_str(rd, "[");
        rust_print_uint(rd, dis, true);
        rust_print_str(rd, "]");
      }
      break;
    }
    // Nested path: namespace letter, parent path, disambiguator, then name. For example,
    // "NvC3foo3bar" prints foo::bar, and "NCNvC3foo3bar0" prints foo::bar::{closure#0}, where the
    // empty name "0" leaves only the counter.
    case 'N': {
      char ns = rust_next(rd);
      if (!cc_is_alpha(ns)) {
        rd->errored = 1;
        break;
      }
      rust_demangle_path(rd, in_value);
      uint64_t dis = rust_parse_disambiguator(rd);
      rust_ident name = rust_parse_ident(rd);
      bool has_name = name.ascii || name.punycode;
      // Upper-case namespaces print in braces with the disambiguator in decimal. Lower-case ones
      // just join the name, and an empty one prints nothing.
      if (cc_is_upper(ns)) {
        rust_print_str(rd, "::{");
        if (ns == 'C')
          rust_print_str(rd, "closure");
        else if (ns == 'S')
          rust_print_str(rd, "shim");
        else
          rust_print(rd, &ns, 1);
        if (has_name) {
          rust_print_str(rd, ":");
          rust_print_ident(rd, name);
        }
        rust_print_str(rd, "#");
        rust_print_uint(rd, dis, false);
        rust_print_str(rd, "}");
      } else if (has_name) {
        rust_print_str(rd, "::");
        rust_print_ident(rd, name);
      }
      break;
    }
    // Impl paths: the impl's own path is parsed with printing suppressed, then they share the
    // "<Type as Trait>" form with 'Y'. 'M' has no trait and prints "<Type>".
    case 'M':
    case 'X': {
      rust_parse_disambiguator(rd);
      // Saved and restored rather than cleared, so a nested skip inside an already skipped region
      // stays silent.
      uint32_t was_skipping = rd->skipping_printing;
      rd->skipping_printing = 1;
      rust_demangle_path(rd, in_value);
      rd->skipping_printing = was_skipping;
      [[fallthrough]];
    }
    case 'Y':
      rust_print_str(rd, "<");
      rust_demangle_type(rd);
      if (tag != 'M') {
        rust_print_str(rd, " as ");
        rust_demangle_path(rd, false);
      }
      rust_print_str(rd, ">");
      break;
    // Generic instantiation: "foo::<u8>" in value position, otherwise "foo<u8>".
    case 'I':
      rust_demangle_path(rd, in_value);
      if (in_value) rust_print_str(rd, "::");
      rust_print_str(rd, "<");
      rust_demangle_generic_args(rd);
      rust_print_str(rd, ">");
      break;
    case 'B': {
      size_t resume;
      if (rust_backref_enter(rd, tag_pos, &resume)) {
        rust_demangle_path(rd, in_value);
        rd->next = resume;
      }
      break;
    }
    default:
      rd->errored = 1;
      break;
  }
  rust_leave(rd);
}

// One trait of a dyn type plus its associated type bindings. 'p' items join the trait's own
// generic list when it is open, else they open one, as in Trait<u8, Item = u8> or Trait<Item =
// u8>. The list is closed once at the end.
void rust_demangle_dyn_trait(rust_demangler* rd) {
  bool open = rust_demangle_path_maybe_open_generics(rd);
  while (!rd->errored && rust_eat(rd, 'p')) {
    rust_print_str(rd, open ? ", " : "<");
    open = true;
    rust_ident name = rust_parse_ident(rd);
    rust_print_ident(rd, name);
    rust_print_str(rd, " = ");
    rust_demangle_type(rd);
  }
  if (open) rust_print_str(rd, ">");
}

void rust_demangle_fn_sig(rust_demangler* rd) {
  // Lifetimes bound by this signature's binder scope only over it; the saved depth is restored at
  // the end.
  uint64_t depth = rd->bound_lifetime_depth;
  rust_demangle_binder(rd);
  if (rust_eat(rd, 'U')) rust_print_str(rd, "unsafe ");
  if (rust_eat(rd, 'K')) {
    rust_ident abi;
    // 'C' is the shortcut for the C ABI; other ABIs are plain, non-Punycode identifiers.
    if (rust_eat(rd, 'C')) {
      abi.ascii = "C";
      abi.ascii_len = 1;
    } else {
      abi = rust_parse_ident(rd);
      if (!abi.ascii || abi.punycode) rd->errored = 1;
    }
    rust_print_str(rd, "extern \"");
    // The ABI name is written with '-' mangled to '_'.
    const char* s = abi.ascii;
    // On error the name is skipped, since abi may hold null pointers.
    size_t len = rd->errored ? 0 : abi.ascii_len;
    // Each '_' prints as '-', so "a_b" prints a-b.
    while (len > 0) {
      size_t run = 0;
      while (run < len && s[run] != '_') ++run;
      rust_print(rd, s, run);
      if (run < len) {
        rust_print_str(rd, "-");
        ++run;
      }
      s += run;
      len -= run;
    }
    rust_print_str(rd, "\" ");
  }
  rust_print_str(rd, "fn(");
  for (size_t i = 0; !rd->errored && !rust_eat(rd, 'E'); ++i) {
    if (i > 0) rust_print_str(rd, ", ");
    rust_demangle_type(rd);
  }
  rust_print_str(rd, ")");
  // 'u' as the return type means unit, and the arrow is omitted. Any other return type is printed
  // after " -> ".
  if (!rust_eat(rd, 'u')) {
    rust_print_str(rd, " -> ");
    rust_demangle_type(rd);
  }
  rd->bound_lifetime_depth = depth;
}

// Basic types are read without rust_enter. Compound types, back-references and paths count against
// the nesting and step limits.
void rust_demangle_type(rust_demangler* rd) {
  if (rd->errored) return;
  if (const char* basic = rust_basic_type(rust_peek(rd))) {
    ++rd->next;
    rust_print_str(rd, basic);
    return;
  }
  if (!rust_enter(rd)) return;
  size_t tag_pos = rd->next;
  char tag = rust_next(rd);
  switch (tag) {
    case 'R':
    case 'Q':
      rust_print_str(rd, "&");
      // An optional 'L' lifetime. Index 0, the erased lifetime, is not printed, giving "&u8"
      // rather than "&'_ u8".
      if (rust_eat(rd, 'L')) {
        uint64_t lt = rust_parse_integer_62(rd);
        if (lt != 0 && !rd->errored) {
          rust_print_lifetime(rd, lt);
          rust_print_str(rd, " ");
        }
      }
      if (tag == 'Q') rust_print_str(rd, "mut ");
      rust_demangle_type(rd);
      break;
    case 'P':
    case 'O':
      rust_print_str(rd, tag == 'P' ? "*const " : "*mut ");
      rust_demangle_type(rd);
      break;
    case 'A':
    case 'S':
      rust_print_str(rd, "[");
      rust_demangle_type(rd);
      // 'A' arrays carry a constant length; 'S' slices do not.
      if (tag == 'A') {
        rust_print_str(rd, "; ");
        rust_demangle_const(rd);
      }
      rust_print_str(rd, "]");
      break;
    case 'T': {
      rust_print_str(rd, "(");
      size_t i = 0;
      for (; !rd->errored && !rust_eat(rd, 'E'); ++i) {
        if (i > 0) rust_print_str(rd, ", ");
        rust_demangle_type(rd);
      }
      // A one-element tuple keeps its trailing comma: "(u8,)".
      if (i == 1) rust_print_str(rd, ",");
      rust_print_str(rd, ")");
      break;
    }
    case 'F':
      rust_demangle_fn_sig(rd);
      break;
    // dyn types: an optional binder over the trait list joined with " + ", then a required 'L'
    // lifetime bound, printed unless it is 0.
    case 'D': {
      rust_print_str(rd, "dyn ");
      uint64_t depth = rd->bound_lifetime_depth;
      rust_demangle_binder(rd);
      for (size_t i = 0; !rd->errored && !rust_eat(rd, 'E'); ++i) {
        if (i > 0) rust_print_str(rd, " + ");
        rust_demangle_dyn_trait(rd);
      }
      // Restored before the lifetime bound, which lies outside the binder's scope.
      rd->bound_lifetime_depth = depth;
      if (!rust_eat(rd, 'L')) {
        rd->errored = 1;
        break;
      }
      uint64_t lt = rust_parse_integer_62(rd);
      if (lt != 0 && !rd->errored) {
        rust_print_str(rd, " + ");
        rust_print_lifetime(rd, lt);
      }
      break;
    }
    case 'B': {
      size_t resume;
      if (rust_backref_enter(rd, tag_pos, &resume)) {
        rust_demangle_type(rd);
        rd->next = resume;
      }
      break;
    }
    default:
      // Not a type tag: rewind so that the path parser reads the tag itself.
      rd->next = tag_pos;
      rust_demangle_path(rd, false);
      break;
  }
  rust_leave(rd);
}

// Like rust_demangle_path, but a top-level 'I' leaves its "<" open and returns true, so
// rust_demangle_dyn_trait can append bindings. A back-reference passes the answer through.
bool rust_demangle_path_maybe_open_generics(rust_demangler* rd) {
  if (!rust_enter(rd)) return false;
  bool open = false;
  size_t tag_pos = rd->next;
  if (rust_eat(rd, 'B')) {
    size_t resume;
    if (rust_backref_enter(rd, tag_pos, &resume)) {
      open = rust_demangle_path_maybe_open_generics(rd);
      rd->next = resume;
    }
  } else if (rust_eat(rd, 'I')) {
    rust_demangle_path(rd, false);
    rust_print_str(rd, "<");
    rust_demangle_generic_args(rd);
    open = true;
  } else {
    rust_demangle_path(rd, false);
  }
  rust_leave(rd);
  return open;
}

// Hex digits of an integer constant. Up to 16 digits print in decimal, so "ff_" gives 255. Longer
// ones, whose value no longer fits, print verbatim after "0x". "_" alone is an error.
void rust_demangle_const_uint(rust_demangler* rd) {
  uint64_t value;
  size_t start = rd->next;
  size_t digits = rust_parse_hex_nibbles(rd, &value);
  if (rd->errored) return;
  if (digits == 0) {
    rd->errored = 1;
  } else if (digits > 16) {
    rust_print_str(rd, "0x");
    // The digits still lie in sym from start, taken before parsing.
    rust_print(rd, rd->sym + start, digits);
  } else {
    rust_print_uint(rd, value, false);
  }
}

// Constant: type letter, then value. The letters match rust_basic_type, so verbose mode can append
// a ": u8"-style suffix. Back-references and the 'p' placeholder get no suffix.
void rust_demangle_const(rust_demangler* rd) {
  if (!rust_enter(rd)) return;
  size_t tag_pos = rd->next;
  char ty = rust_next(rd);
  bool typed = true;
  switch (ty) {
    case 'B': {
      typed = false;
      size_t resume;
      if (rust_backref_enter(rd, tag_pos, &resume)) {
        rust_demangle_const(rd);
        rd->next = resume;
      }
      break;
    }
    case 'p':
      typed = false;
      rust_print_str(rd, "_");
      break;
    case 'a':
    case 's':
    case 'l':
    case 'x':
    case 'n':
    case 'i':
      // Signed types accept an 'n' before the digits for a negative value.
      if (rust_eat(rd, 'n')) rust_print_str(rd, "-");
      [[fallthrough]];
    case 'h':
    case 't':
    case 'm':
    case 'y':
    case 'o':
    case 'j':
      rust_demangle_const_uint(rd);
      break;
    case 'b': {
      uint64_t value;
      size_t digits = rust_parse_hex_nibbles(rd, &value);
      if (rd->errored) break;
      // A bool needs exactly one digit, 0 or 1.
      if (digits != 1 || value > 1)
        rd->errored = 1;
      else
        rust_print_str(rd, value ? "true" : "false");
      break;
    }
    case 'c': {
      uint64_t value;
      size_t digits = rust_parse_hex_nibbles(rd, &value);
      if (rd->errored) break;
      // A char takes at most 8 hex digits, so its value fits 32 bits.
      if (digits == 0 || digits > 8) {
        rd->errored = 1;
        break;
      }
      rust_print_str(rd, "'");
      if (value == '\t') {
        rust_print_str(rd, "\\t");
      } else if (value == '\r') {
        rust_print_str(rd, "\\r");
      } else if (value == '\n') {
        rust_print_str(rd, "\\n");
      } else if (value >= 0x21 && value <= 0x7d) {
        char c = static_cast<char>(value);
        rust_print(rd, &c, 1);
      } else {
        rust_print_str(rd, "\\u{");
        rust_print_uint(rd, value, true);
        rust_print_str(rd, "}");
      }
      rust_print_str(rd, "'");
      break;
    }
    default:
      rd->errored = 1;
      break;
  }
  if (typed && rd->verbose && !rd->errored) {
    rust_print_str(rd, ": ");
    rust_print_str(rd, rust_basic_type(ty));
  }
  rust_leave(rd);
}

// A legacy hash is 'h' plus 16 lower-case hex digits using at least 5 distinct digit values; seen
// has one bit per hex digit value.
bool rust_is_legacy_hash(const rust_ident& id) {
  if (id.ascii_len != 17 || id.ascii[0] != 'h') return false;
  uint32_t seen = 0;
  for (size_t i = 1; i < 17; ++i) {
    char c = id.ascii[i];
    if (cc_is_digit(c))
      seen |= 1u << (c - '0');
    else if (c >= 'a' && c <= 'f')
      seen |= 1u << (10 + c - 'a');
    else
      return false;
  }
  return __builtin_popcount(seen) >= 5;
}

// Legacy names are a run of length-prefixed identifiers whose last one is the hash. For example,
// "3foo3bar17h" plus 16 hex digits and "E" prints foo::bar.
bool rust_demangle_legacy(rust_demangler* rd) {
  // The name ends at an 'E' that is last or directly followed by a '.' suffix.
  size_t len = rd->sym_len;
  while (len > 0 && !(rd->sym[len - 1] == 'E' && (len == rd->sym_len || rd->sym[len] == '.'))) --len;
  if (len == 0) return false;
  // sym_len now excludes the 'E', and anything from its '.' suffix on is ignored.
  rd->sym_len = len - 1;
  // The hash identifier, "17h" plus 16 digits, takes the final 19 characters, and at least one
  // character must precede it.
  if (rd->sym_len <= 19 || memcmp(rd->sym + rd->sym_len - 19, "17h", 3) != 0) return false;

  rust_ident last;
  // The first pass only validates: every element must be a non-empty identifier and the last must
  // be the hash. Nothing is printed until the whole name checks out.
  while (!rd->errored && rd->next < rd->sym_len) {
    last = rust_parse_ident(rd);
    if (!last.ascii) return false;
  }
  if (rd->errored || !rust_is_legacy_hash(last)) return false;

  // Non-verbose output drops the hash by cutting it off the end.
  if (!rd->verbose) rd->sym_len -= 19;
  // Rewind for the printing pass.
  rd->next = 0;
  for (size_t i = 0; !rd->errored && rd->next < rd->sym_len; ++i) {
    if (i > 0) rust_print_str(rd, "::");
    rust_print_ident(rd, rust_parse_ident(rd));
  }
  return !rd->errored;
}

struct rust_out_buffer {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool errored = false;
};

// Callback for demangle_rust. It grows the buffer by doubling and always keeps one spare byte for
// the final '\0'. After an allocation failure, the buffer is freed and reset, and later text is
// ignored.
void rust_out_append(const char* text, size_t len, void* opaque) {
  auto* b = static_cast<rust_out_buffer*>(opaque);
  if (b->errored) return;
  size_t need = b->len + len + 1;
  if (need > b->cap) {
    size_t cap = b->cap ? b->cap : 4;
    while (cap < need) cap *= 2;
    char* p = static_cast<char*>(realloc(b->data, cap));
    if (!p) {
      free(b->data);
      *b = rust_out_buffer{};
      b->errored = true;
      return;
    }
    b->data = p;
    b->cap = cap;
  }
  memcpy(b->data + b->len, text, len);
  b->len += len;
}

}  // namespace

// Picks legacy for "_ZN" and v0 for "_R" followed by an upper-case tag. It returns 1 after
// printing the whole name through callback, or 0 otherwise; on 0, some text may already have gone
// to callback.
int demangle_rust_callback(const char* name, uint32_t options, demangle_callback callback, void* opaque) {
  if (!name || !callback) return 0;
  rust_demangler rd{};
  if (strncmp(name, "_ZN", 3) == 0) {
    rd.sym = name + 3;
    rd.version = -1;
    if (!rd.sym[0]) return 0;
  } else if (strncmp(name, "_R", 2) == 0) {
    rd.sym = name + 2;
    rd.version = 0;
    if (!cc_is_upper(rd.sym[0])) return 0;
  } else {
    return 0;
  }
  // The scan fixes sym_len. v0 stops at a '.' suffix, which is left unparsed, while legacy names
  // may also contain '$', '.', ':' and '@'. Any other character rejects the name.
  for (const char* p = rd.sym; *p; ++p) {
    char c = *p;
    if (rd.version == 0 && c == '.') break;
    if (!(c == '_' || cc_is_alnum(c) || (rd.version == -1 && (c == '$' || c == '.' || c == ':' || c == '@')))) return 0;
    ++rd.sym_len;
  }
  // For example, 100 characters give 6400 steps, which is raised to the 16384 minimum; 1000
  // characters give 64000.
  rd.max_steps = rd.sym_len * RUST_STEPS_PER_CHAR;
  if (rd.max_steps < RUST_MIN_STEPS) rd.max_steps = RUST_MIN_STEPS;
  rd.verbose = (options & DEMANGLE_VERBOSE) != 0;
  rd.recursion_limit = (options & DEMANGLE_NO_RECURSE_LIMIT) ? RUST_HARD_RECURSION_LIMIT : RUST_RECURSION_LIMIT;
  rd.callback = callback;
  rd.opaque = opaque;

  if (rd.version == -1) return rust_demangle_legacy(&rd) ? 1 : 0;

  // The top-level path is in value position. An optional trailing path, parsed without printing,
  // may follow it.
  rust_demangle_path(&rd, true);
  if (!rd.errored && rd.next < rd.sym_len) {
    rd.skipping_printing = 1;
    rust_demangle_path(&rd, false);
  }
  // Everything up to sym_len must be consumed.
  if (rd.next != rd.sym_len) rd.errored = 1;
  return rd.errored ? 0 : 1;
}

// Returns a malloc'd, NUL-terminated string that the caller frees with free, or null on failure. A
// successful empty output still gets a one-byte string.
char* demangle_rust(const char* name, uint32_t options) {
  rust_out_buffer out;
  int ok = demangle_rust_callback(name, options, rust_out_append, &out);
  // A partial buffer from a failed walk is discarded.
  if (!ok || out.errored) {
    free(out.data);
    return nullptr;
  }
  if (!out.data) {
    out.data = static_cast<char*>(malloc(1));
    if (!out.data) return nullptr;
  }
  out.data[out.len] = '\0';
  return out.data;
}
