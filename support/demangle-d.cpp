// The D demangler: turns "_D" symbol names into D notation such as
// "foo.Bar.baz(int, ref char) const", with the language's back references,
// template instances, template values and special member names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/chars.h"
#include "support/demangle.h"

namespace {

// Bounds on a single demangling: the nesting of types, names and values; the
// work, which grows with the name's length (failed readings are retried in other
// ways, exponentially often in a crafted name); and the text produced (back
// references can make it grow exponentially in the length of the name).
constexpr uint32_t D_MAX_DEPTH = 1024;
// A name of 100 characters gets 100 × 64 = 6400 steps, so the floor of 16384 applies to it;
// D_MAX_OUTPUT is compared with the running count of bytes appended.
constexpr uint64_t D_MIN_STEPS = 1u << 14;
constexpr uint64_t D_STEPS_PER_CHAR = 64;
constexpr uint64_t D_MAX_OUTPUT = 1u << 21;

// A growable byte buffer: b is the allocation's start, p the write position and e the allocation's
// end. No NUL terminator is kept while parsing; demangle_dlang adds one at the very end.
struct d_demangle_buffer {
  char* b = nullptr;
  char* p = nullptr;
  char* e = nullptr;
};

// State shared by every parse step of one demangling. s and end span the whole mangled name.
// last_backref is the offset of the type back reference being expanded, and nested type references
// must lie before it. steps and written only ever grow, so they measure total work and total
// output.
struct d_demangle_context {
  const char* s;
  const char* end;
  size_t last_backref;
  uint32_t depth;
  uint64_t steps;
  uint64_t max_steps;
  uint64_t written;
};

size_t d_buffer_length(const d_demangle_buffer* str) { return static_cast<size_t>(str->p - str->b); }

// The first call allocates max(n, 32) bytes. Later calls grow the buffer only when fewer than n
// bytes are free, to twice the needed total. For example, with 40 bytes used, 2 free and n = 10,
// the new size is 100.
void d_buffer_reserve(d_demangle_buffer* str, size_t n) {
  if (!str->b) {
    size_t size = n > 32 ? n : 32;
    str->b = static_cast<char*>(checked_malloc(size));
    str->p = str->b;
    str->e = str->b + size;
    return;
  }
  if (static_cast<size_t>(str->e - str->p) >= n) return;
  size_t len = d_buffer_length(str);
  size_t size = (n + len) * 2;
  str->b = static_cast<char*>(checked_realloc(str->b, size));
  str->p = str->b + len;
  str->e = str->b + size;
}

void d_buffer_append(d_demangle_buffer* str, const char* text, size_t n) {
  if (n == 0) return;
  d_buffer_reserve(str, n);
  memcpy(str->p, text, n);
  str->p += n;
}

// Shifts the existing text right by n bytes and copies text into the gap, so the whole buffer is
// moved on each call.
void d_buffer_prepend(d_demangle_buffer* str, const char* text) {
  size_t n = strlen(text);
  if (n == 0) return;
  d_buffer_reserve(str, n);
  size_t len = d_buffer_length(str);
  memmove(str->b + n, str->b, len);
  memcpy(str->b, text, n);
  str->p += n;
}

// Truncates the text to len bytes, and is used to undo output from a reading that failed. A buffer
// that was never allocated is left alone.
void d_buffer_set_length(d_demangle_buffer* str, size_t len) {
  if (str->b) str->p = str->b + len;
}

void d_buffer_free(d_demangle_buffer* str) {
  free(str->b);
  *str = d_demangle_buffer{};
}

// Appends, counting the text against the context's output bound.
void d_put(d_demangle_context* info, d_demangle_buffer* str, const char* text, size_t n) {
  info->written += n;
  d_buffer_append(str, text, n);
}

void d_puts(d_demangle_context* info, d_demangle_buffer* str, const char* text) {
  d_put(info, str, text, strlen(text));
}

void d_put_buffer(d_demangle_context* info, d_demangle_buffer* str, const d_demangle_buffer* from) {
  if (from->b) d_put(info, str, from->b, d_buffer_length(from));
}

// Entry guard of every nesting parse step; pair with d_leave.
bool d_enter(d_demangle_context* info) {
  // Fails when the nesting exceeds D_MAX_DEPTH, the step budget is spent, or the output has
  // already passed its bound. The output bound therefore takes effect at the next nesting step,
  // not at the append that crossed it.
  if (++info->depth > D_MAX_DEPTH || ++info->steps > info->max_steps || info->written > D_MAX_OUTPUT) return false;
  return true;
}

void d_leave(d_demangle_context* info) { --info->depth; }

bool d_starts(const char* p, const char* prefix) { return strncmp(p, prefix, strlen(prefix)) == 0; }

size_t d_remaining(const d_demangle_context* info, const char* p) { return static_cast<size_t>(info->end - p); }

// Reads a decimal number and returns the position just after it. It rejects a missing number, a
// value past UINT32_MAX, and a number with nothing after it. For example, "12ab" yields 12 and
// returns at 'a'.
const char* d_decode_number(const char* p, uint32_t* ret) {
  if (!p || !cc_is_digit(*p)) return nullptr;
  uint32_t val = 0;
  while (cc_is_digit(*p)) {
    uint32_t digit = static_cast<uint32_t>(*p - '0');
    if (val > (UINT32_MAX - digit) / 10) return nullptr;
    val = val * 10 + digit;
    ++p;
  }
  if (*p == '\0') return nullptr;
  *ret = val;
  return p;
}

// Reads a base-26 number in which upper-case letters are leading digits ('A' = 0) and a lower-case
// letter ends the number ('a' = 0). For example, "Ba" gives 1 × 26 + 0 = 26, and "d" gives 3. The
// result must lie between 1 and 2147483647.
const char* d_decode_backref(const char* p, int64_t* ret) {
  if (!p || !cc_is_alpha(*p)) return nullptr;
  uint64_t val = 0;
  while (cc_is_alpha(*p)) {
    if (val > 165191048) return nullptr;
    val *= 26;
    if (*p >= 'a' && *p <= 'z') {
      val += static_cast<uint64_t>(*p - 'a');
      ++p;
      if (val < 1 || val > 2147483647) return nullptr;
      *ret = static_cast<int64_t>(val);
      return p;
    }
    val += static_cast<uint64_t>(*p - 'A');
    ++p;
  }
  return nullptr;
}

// p is at the 'Q'; *target receives the referenced text.
const char* d_back_reference(const char* p, const char** target, d_demangle_context* info) {
  if (!p || *p != 'Q') return nullptr;
  int64_t refpos;
  const char* q = d_decode_backref(p + 1, &refpos);
  if (!q) return nullptr;
  // The offset counts backwards from the 'Q' itself and may reach at most the start of the name.
  // For example, with 'Q' at offset 10, "Qd" targets offset 7.
  if (refpos > p - info->s) return nullptr;
  *target = p - refpos;
  return q;
}

// A symbol name starts with a decimal length, a template instance, or a back reference whose
// target begins with a length.
bool d_symbol_name_p(const char* p, d_demangle_context* info) {
  if (cc_is_digit(*p)) return true;
  if (d_starts(p, "__T") || d_starts(p, "__U")) return true;
  if (*p != 'Q') return false;
  const char* target;
  return d_back_reference(p, &target, info) && cc_is_digit(*target);
}

bool d_call_convention_p(const char* p) {
  switch (*p) {
    case 'F':
    case 'U':
    case 'V':
    case 'W':
    case 'R':
    case 'Y':
      return true;
    default:
      return false;
  }
}

const char* d_parse_mangle(d_demangle_buffer* decl, const char* p, d_demangle_context* info);
const char* d_parse_qualified(d_demangle_buffer* decl, const char* p, d_demangle_context* info, bool suffix_modifiers);
const char* d_parse_type(d_demangle_buffer* decl, const char* p, d_demangle_context* info);
const char* d_parse_identifier(d_demangle_buffer* decl, const char* p, d_demangle_context* info);
const char* d_parse_value(d_demangle_buffer* decl, const d_demangle_buffer* name, const char* p, char type,
                          d_demangle_context* info);

// Prints n characters of an identifier, turning the special member names into
// their D spellings.
const char* d_parse_lname(d_demangle_buffer* decl, const char* p, uint32_t n, d_demangle_context* info) {
  // Each len counts only the identifier. The entry's text also includes the 'Z' that must follow,
  // and that 'Z' is left in place for d_parse_mangle to consume as the mark of a symbol without a
  // type.
  static constexpr struct {
    uint32_t len;
    const char* text;
    const char* prefix;
  } fronts[] = {
      {6, "__initZ", "initializer for "},       {6, "__vtblZ", "vtable for "},
      {7, "__ClassZ", "ClassInfo for "},        {11, "__InterfaceZ", "Interface for "},
      {12, "__ModuleInfoZ", "ModuleInfo for "},
  };
  if (n == 6 && d_starts(p, "__ctor")) {
    d_puts(info, decl, "this");
    return p + n;
  }
  if (n == 6 && d_starts(p, "__dtor")) {
    d_puts(info, decl, "~this");
    return p + n;
  }
  for (const auto& f : fronts) {
    // For example, "_D3foo3Bar6__initZ" has produced "foo.Bar." by this point. Prepending gives
    // "initializer for foo.Bar.", and dropping the last byte leaves "initializer for foo.Bar".
    if (n == f.len && d_starts(p, f.text)) {
      // Moving the text costs its length: counted so that many such names
      // after a long text stay bounded.
      info->written += strlen(f.prefix) + d_buffer_length(decl);
      d_buffer_prepend(decl, f.prefix);
      // Drops the '.' printed before this identifier.
      if (d_buffer_length(decl) > 0) d_buffer_set_length(decl, d_buffer_length(decl) - 1);
      return p + n;
    }
  }
  // The identifier covers ten characters, and the "MFZ" that follows it is skipped as well, which
  // is why the return value is p + n + 3.
  if (n == 10 && d_starts(p, "__postblitMFZ")) {
    d_puts(info, decl, "this(this)");
    return p + n + 3;
  }
  d_put(info, decl, p, n);
  return p + n;
}

// The target must be a non-zero decimal length followed by at least that many characters before
// the name's end. The reference is then printed as that identifier, and parsing resumes after the
// reference itself.
const char* d_symbol_backref(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  const char* target;
  p = d_back_reference(p, &target, info);
  if (!p) return nullptr;
  uint32_t n;
  target = d_decode_number(target, &n);
  if (!target || n == 0 || d_remaining(info, target) < n) return nullptr;
  if (!d_parse_lname(decl, target, n, info)) return nullptr;
  return p;
}

// 'x' (const) and 'y' (immutable) each end the list. 'O' (shared) and "Ng" (inout) can repeat
// before another modifier. A NUL fails. Any other character is left at p unconsumed.
const char* d_parse_type_modifiers(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  for (;;) {
    switch (*p) {
      case '\0':
        return nullptr;
      case 'x':
        d_puts(info, decl, " const");
        return p + 1;
      case 'y':
        d_puts(info, decl, " immutable");
        return p + 1;
      case 'O':
        d_puts(info, decl, " shared");
        ++p;
        break;
      case 'N':
        if (p[1] != 'g') return p;
        d_puts(info, decl, " inout");
        p += 2;
        break;
      default:
        return p;
    }
  }
}

const char* d_parse_call_convention(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  switch (*p) {
    // 'F' is the default convention and prints nothing. The other letters print an extern(...)
    // prefix.
    case 'F':
      break;
    case 'U':
      d_puts(info, decl, "extern(C) ");
      break;
    case 'W':
      d_puts(info, decl, "extern(Windows) ");
      break;
    case 'V':
      d_puts(info, decl, "extern(Pascal) ");
      break;
    case 'R':
      d_puts(info, decl, "extern(C++) ");
      break;
    case 'Y':
      d_puts(info, decl, "extern(Objective-C) ");
      break;
    default:
      return nullptr;
  }
  return p + 1;
}

const char* d_parse_attributes(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  while (p && *p == 'N') {
    const char* text;
    switch (p[1]) {
      case 'a':
        text = "pure ";
        break;
      case 'b':
        text = "nothrow ";
        break;
      case 'c':
        text = "ref ";
        break;
      case 'd':
        text = "@property ";
        break;
      case 'e':
        text = "@trusted ";
        break;
      case 'f':
        text = "@safe ";
        break;
      case 'i':
        text = "@nogc ";
        break;
      case 'j':
        text = "return ";
        break;
      case 'l':
        text = "scope ";
        break;
      case 'm':
        text = "@live ";
        break;
      // These letters after 'N' are not function attributes here: "Ng" is inout, "Nk" a return
      // parameter, and "Nh" and "Nn" are types. The 'N' is left for the argument or type parsers
      // to read.
      case 'g':
      case 'h':
      case 'k':
      case 'n':
        return p;
      default:
        return nullptr;
    }
    d_puts(info, decl, text);
    p += 2;
  }
  return p;
}

// Parameters are separated by ", ". 'X' ends a variadic list without a comma before the "...", 'Y'
// ends one with a comma, and 'Z' ends a fixed list. Running out of text fails. For example, "iaZ"
// prints "int, char".
const char* d_parse_function_args(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  for (size_t n = 0; p && *p; ++n) {
    switch (*p) {
      case 'X':
        d_puts(info, decl, "...");
        return p + 1;
      case 'Y':
        if (n) d_puts(info, decl, ", ");
        d_puts(info, decl, "...");
        return p + 1;
      case 'Z':
        return p + 1;
      default:
        break;
    }
    if (n) d_puts(info, decl, ", ");
    if (*p == 'M') {
      ++p;
      d_puts(info, decl, "scope ");
    }
    // "Nk" before a parameter marks it as return. It is read before the storage class, so "NkK"
    // prints "return ref ".
    if (p[0] == 'N' && p[1] == 'k') {
      p += 2;
      d_puts(info, decl, "return ");
    }
    switch (*p) {
      case 'I':
        ++p;
        d_puts(info, decl, "in ");
        if (*p == 'K') {
          ++p;
          d_puts(info, decl, "ref ");
        }
        break;
      case 'K':
        ++p;
        d_puts(info, decl, "ref ");
        break;
      case 'J':
        ++p;
        d_puts(info, decl, "out ");
        break;
      case 'L':
        ++p;
        d_puts(info, decl, "lazy ");
        break;
      default:
        break;
    }
    p = d_parse_type(decl, p, info);
  }
  return nullptr;
}

// Calling convention, return type, "(" parameters ")", a space, attributes.
const char* d_parse_function_type(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  if (!d_enter(info)) return nullptr;
  // The mangled order is attributes, then parameters, then return type, but the printed order is
  // return type, "(" parameters ") ", then attributes. Each part is therefore built in its own
  // buffer. The convention prefix goes straight into decl. For example, "FiZa" prints "char(int)
  // ".
  d_demangle_buffer attrs, args, ret;
  p = d_parse_call_convention(decl, p, info);
  if (p) p = d_parse_attributes(&attrs, p, info);
  if (p) p = d_parse_function_args(&args, p, info);
  if (p) p = d_parse_type(&ret, p, info);
  if (p) {
    d_put_buffer(info, decl, &ret);
    d_puts(info, decl, "(");
    d_put_buffer(info, decl, &args);
    d_puts(info, decl, ") ");
    d_put_buffer(info, decl, &attrs);
  }
  d_buffer_free(&attrs);
  d_buffer_free(&args);
  d_buffer_free(&ret);
  d_leave(info);
  return p;
}

// A type back reference; the guard makes each one point strictly before the
// one being expanded, so references cannot loop.
const char* d_parse_type_backref(d_demangle_buffer* decl, const char* p, d_demangle_context* info, bool function) {
  // The first reference compares against last_backref, which starts as the name's length. While a
  // reference at qpos is expanded, any reference inside it must come before qpos. The saved value
  // is restored afterwards, so later sibling types may reference freely again.
  size_t qpos = static_cast<size_t>(p - info->s);
  if (qpos >= info->last_backref) return nullptr;
  const char* target;
  p = d_back_reference(p, &target, info);
  if (!p) return nullptr;
  // A delegate's reference must point at a function type, so an empty target is refused here,
  // before parsing begins.
  if (function && *target == '\0') return nullptr;
  size_t saved = info->last_backref;
  info->last_backref = qpos;
  const char* r = function ? d_parse_function_type(decl, target, info) : d_parse_type(decl, target, info);
  info->last_backref = saved;
  return r ? p : nullptr;
}

const char* d_parse_type_inner(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  static constexpr const char* basic[] = {
      "char", "bool",  "creal",  "double",  "real",   "float",   "byte",  "ubyte",  "int",   "ireal", "uint",
      "long", "ulong", "ifloat", "idouble", "cfloat", "cdouble", "short", "ushort", "wchar", "void",  "dchar",
  };
  if (!p || !*p) return nullptr;
  // The letters 'a' to 'w' except 'n' index the 22 basic types, and letters above 'n' shift down
  // by one. For example, 'i' is index 8 ("int"), 'o' is 14 − 1 = 13 ("ifloat") and 'w' is 21
  // ("dchar").
  if (*p >= 'a' && *p <= 'w' && *p != 'n') {
    d_puts(info, decl, basic[*p - 'a' - (*p > 'n' ? 1 : 0)]);
    return p + 1;
  }
  switch (*p) {
    case 'O':
    case 'x':
    case 'y': {
      const char* open = *p == 'O' ? "shared(" : *p == 'x' ? "const(" : "immutable(";
      d_puts(info, decl, open);
      p = d_parse_type(decl, p + 1, info);
      d_puts(info, decl, ")");
      return p;
    }
    case 'N':
      ++p;
      if (*p == 'n') {
        d_puts(info, decl, "typeof(*null)");
        return p + 1;
      }
      if (*p != 'g' && *p != 'h') return nullptr;
      d_puts(info, decl, *p == 'g' ? "inout(" : "__vector(");
      p = d_parse_type(decl, p + 1, info);
      d_puts(info, decl, ")");
      return p;
    case 'n':
      d_puts(info, decl, "typeof(null)");
      return p + 1;
    case 'A':
      p = d_parse_type(decl, p + 1, info);
      d_puts(info, decl, "[]");
      return p;
    // A static array prints its element type first and then the digits that preceded it, so "G4i"
    // gives "int[4]".
    case 'G': {
      const char* digits = ++p;
      while (cc_is_digit(*p)) ++p;
      size_t ndigits = static_cast<size_t>(p - digits);
      p = d_parse_type(decl, p, info);
      d_puts(info, decl, "[");
      d_put(info, decl, digits, ndigits);
      d_puts(info, decl, "]");
      return p;
    }
    // An associative array's mangling gives the key type first, but the value type is printed
    // before it, so "Hia" gives "char[int]".
    case 'H': {
      d_demangle_buffer key;
      p = d_parse_type(&key, p + 1, info);
      if (p) p = d_parse_type(decl, p, info);
      if (p) {
        d_puts(info, decl, "[");
        d_put_buffer(info, decl, &key);
        d_puts(info, decl, "]");
      }
      d_buffer_free(&key);
      return p;
    }
    case 'P':
      ++p;
      if (d_call_convention_p(p)) {
        p = d_parse_function_type(decl, p, info);
        d_puts(info, decl, "function");
      } else {
        p = d_parse_type(decl, p, info);
        d_puts(info, decl, "*");
      }
      return p;
    case 'F':
    case 'U':
    case 'W':
    case 'V':
    case 'R':
    case 'Y':
      p = d_parse_function_type(decl, p, info);
      d_puts(info, decl, "function");
      return p;
    // A delegate's modifiers are parsed first into a side buffer and printed after the word
    // "delegate", for example "int() delegate const".
    case 'D': {
      d_demangle_buffer mods;
      p = d_parse_type_modifiers(&mods, p + 1, info);
      if (p) {
        if (*p == 'Q')
          p = d_parse_type_backref(decl, p, info, true);
        else
          p = d_parse_function_type(decl, p, info);
      }
      if (p) {
        d_puts(info, decl, "delegate");
        d_put_buffer(info, decl, &mods);
      }
      d_buffer_free(&mods);
      return p;
    }
    // A tuple gives its type count first. The loop stops early if a member type fails, and p then
    // carries the failure out.
    case 'B': {
      uint32_t n;
      p = d_decode_number(p + 1, &n);
      if (!p) return nullptr;
      d_puts(info, decl, "Tuple!(");
      for (uint32_t i = 0; i < n && p; ++i) {
        if (i) d_puts(info, decl, ", ");
        p = d_parse_type(decl, p, info);
      }
      d_puts(info, decl, ")");
      return p;
    }
    case 'C':
    case 'E':
    case 'S':
    case 'T':
      return d_parse_qualified(decl, p + 1, info, false);
    case 'Q':
      return d_parse_type_backref(decl, p, info, false);
    case 'z':
      if (p[1] == 'i' || p[1] == 'k') {
        d_puts(info, decl, p[1] == 'i' ? "cent" : "ucent");
        return p + 2;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

const char* d_parse_type(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  if (!d_enter(info)) return nullptr;
  p = d_parse_type_inner(decl, p, info);
  d_leave(info);
  return p;
}

const char* d_parse_integer(d_demangle_buffer* decl, const char* p, char type, d_demangle_context* info) {
  if (type == 'a' || type == 'u' || type == 'w') {
    uint32_t val;
    p = d_decode_number(p, &val);
    if (!p) return nullptr;
    char buf[16];
    if (type == 'a' && val >= 0x20 && val <= 0x7e)
      snprintf(buf, sizeof buf, "'%c'", static_cast<char>(val));
    else if (type == 'a')
      snprintf(buf, sizeof buf, "'\\x%02x'", val);
    else if (type == 'u')
      snprintf(buf, sizeof buf, "'\\u%04x'", val);
    else
      snprintf(buf, sizeof buf, "'\\U%08x'", val);
    d_puts(info, decl, buf);
    return p;
  }
  if (type == 'b') {
    uint32_t val;
    p = d_decode_number(p, &val);
    if (!p) return nullptr;
    d_puts(info, decl, val ? "true" : "false");
    return p;
  }
  const char* digits = p;
  while (cc_is_digit(*p)) ++p;
  if (p == digits) return nullptr;
  d_put(info, decl, digits, static_cast<size_t>(p - digits));
  // Unsigned and long types get a D literal suffix. For example, type 'k' with digits "5" prints
  // "5u", and type 'm' prints "5uL".
  switch (type) {
    case 'h':
    case 't':
    case 'k':
      d_puts(info, decl, "u");
      break;
    case 'l':
      d_puts(info, decl, "L");
      break;
    case 'm':
      d_puts(info, decl, "uL");
      break;
    default:
      break;
  }
  return p;
}

// A real is a hex mantissa and a decimal exponent. For example, "A8P3" prints "0xA.8p3" and
// "NA8PN3" prints "-0xA.8p-3". The 'P' is required.
const char* d_parse_real(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  if (d_starts(p, "NAN")) {
    d_puts(info, decl, "NaN");
    return p + 3;
  }
  if (d_starts(p, "INF")) {
    d_puts(info, decl, "Inf");
    return p + 3;
  }
  if (d_starts(p, "NINF")) {
    d_puts(info, decl, "-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    d_puts(info, decl, "-");
    ++p;
  }
  if (!cc_is_xdigit(*p)) return nullptr;
  d_puts(info, decl, "0x");
  d_put(info, decl, p, 1);
  d_puts(info, decl, ".");
  ++p;
  const char* run = p;
  while (cc_is_xdigit(*p)) ++p;
  d_put(info, decl, run, static_cast<size_t>(p - run));
  if (*p != 'P') return nullptr;
  d_puts(info, decl, "p");
  ++p;
  if (*p == 'N') {
    d_puts(info, decl, "-");
    ++p;
  }
  run = p;
  while (cc_is_digit(*p)) ++p;
  d_put(info, decl, run, static_cast<size_t>(p - run));
  return p;
}

// The length is followed by '_' and then by that many hex byte pairs. For example, "3_616263"
// prints "\"abc\"". A kind other than 'a' ('w' or 'd') is appended after the closing quote as a
// suffix.
const char* d_parse_string(d_demangle_buffer* decl, const char* p, char kind, d_demangle_context* info) {
  uint32_t n;
  p = d_decode_number(p, &n);
  if (!p || *p != '_') return nullptr;
  ++p;
  d_puts(info, decl, "\"");
  for (uint32_t i = 0; i < n; ++i) {
    if (!cc_is_xdigit(p[0]) || !cc_is_xdigit(p[1])) return nullptr;
    char c = static_cast<char>(cc_hex_value(p[0]) * 16 + cc_hex_value(p[1]));
    switch (c) {
      case '\t':
        d_puts(info, decl, "\\t");
        break;
      case '\n':
        d_puts(info, decl, "\\n");
        break;
      case '\v':
        d_puts(info, decl, "\\v");
        break;
      case '\f':
        d_puts(info, decl, "\\f");
        break;
      case '\r':
        d_puts(info, decl, "\\r");
        break;
      default:
        // Bytes that are neither printable nor named escapes are copied as \x followed by their
        // two original hex digits from the name.
        if (c == ' ' || cc_is_print(c)) {
          d_put(info, decl, &c, 1);
        } else {
          d_puts(info, decl, "\\x");
          d_put(info, decl, p, 2);
        }
        break;
    }
    p += 2;
  }
  d_puts(info, decl, "\"");
  if (kind != 'a') d_put(info, decl, &kind, 1);
  return p;
}

// When the value's type is an associative array ('H'), each element is a key:value pair. Otherwise
// the elements are single values separated by ", ".
const char* d_parse_arrayliteral(d_demangle_buffer* decl, const char* p, bool assoc, d_demangle_context* info) {
  uint32_t n;
  p = d_decode_number(p, &n);
  if (!p) return nullptr;
  d_puts(info, decl, "[");
  for (uint32_t i = 0; i < n && p; ++i) {
    if (i) d_puts(info, decl, ", ");
    p = d_parse_value(decl, nullptr, p, '\0', info);
    if (assoc && p) {
      d_puts(info, decl, ":");
      p = d_parse_value(decl, nullptr, p, '\0', info);
    }
  }
  d_puts(info, decl, "]");
  return p;
}

// name is the type text parsed by the caller, and it is printed before the parenthesised field
// values, as in "S(1, 2)".
const char* d_parse_structlit(d_demangle_buffer* decl, const d_demangle_buffer* name, const char* p,
                              d_demangle_context* info) {
  uint32_t n;
  p = d_decode_number(p, &n);
  if (!p) return nullptr;
  if (name) d_put_buffer(info, decl, name);
  d_puts(info, decl, "(");
  for (uint32_t i = 0; i < n && p; ++i) {
    if (i) d_puts(info, decl, ", ");
    p = d_parse_value(decl, nullptr, p, '\0', info);
  }
  d_puts(info, decl, ")");
  return p;
}

const char* d_parse_value_inner(d_demangle_buffer* decl, const d_demangle_buffer* name, const char* p, char type,
                                d_demangle_context* info) {
  if (!p || !*p) return nullptr;
  switch (*p) {
    case 'n':
      d_puts(info, decl, "null");
      return p + 1;
    case 'N':
      d_puts(info, decl, "-");
      return d_parse_integer(decl, p + 1, type, info);
    // An explicit 'i' marks a non-negative integer and is dropped. A leading digit starts the
    // integer directly, and 'N' prints a minus sign before it.
    case 'i':
      ++p;
      [[fallthrough]];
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
      return d_parse_integer(decl, p, type, info);
    case 'e':
      return d_parse_real(decl, p + 1, info);
    case 'c':
      p = d_parse_real(decl, p + 1, info);
      if (!p) return nullptr;
      d_puts(info, decl, "+");
      if (*p != 'c') return nullptr;
      p = d_parse_real(decl, p + 1, info);
      if (!p) return nullptr;
      d_puts(info, decl, "i");
      return p;
    case 'a':
    case 'w':
    case 'd':
      return d_parse_string(decl, p + 1, *p, info);
    case 'A':
      return d_parse_arrayliteral(decl, p + 1, type == 'H', info);
    case 'S':
      return d_parse_structlit(decl, name, p + 1, info);
    // A function literal value is a complete "_D" symbol, demangled in place.
    case 'f':
      ++p;
      if (d_starts(p, "_D") && d_symbol_name_p(p + 2, info)) return d_parse_mangle(decl, p, info);
      return nullptr;
    default:
      return nullptr;
  }
}

const char* d_parse_value(d_demangle_buffer* decl, const d_demangle_buffer* name, const char* p, char type,
                          d_demangle_context* info) {
  if (!d_enter(info)) return nullptr;
  p = d_parse_value_inner(decl, name, p, type, info);
  d_leave(info);
  return p;
}

// A symbol given as a template argument: "_D" mangled, a back reference, or a
// length whose digits may run into the symbol's own leading digits.
const char* d_parse_template_symbol(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  // A bare length cannot be split from a following symbol that itself starts with a length. Each
  // split of the digit run is therefore tried, starting with the longest length prefix.
  if (d_starts(p, "_D") && d_symbol_name_p(p + 2, info)) return d_parse_mangle(decl, p, info);
  if (*p == 'Q') return d_parse_qualified(decl, p, info, false);
  const char* digits_end = p;
  while (cc_is_digit(*digits_end)) ++digits_end;
  if (digits_end == p) return nullptr;

  size_t saved = d_buffer_length(decl);
  auto parse_at = [&](const char* q) -> const char* {
    if (d_starts(q, "_D") && d_symbol_name_p(q + 2, info)) return d_parse_mangle(decl, q, info);
    return d_parse_qualified(decl, q, info, false);
  };
  // For example, for "43abc" followed by 'Z', the split 43 is skipped when fewer than 43
  // characters remain. The split 4 then reads "3abc" as "abc", consuming exactly 4 characters, so
  // it is accepted. A split that parses to a different length has its output undone.
  for (const char* cut = digits_end; cut > p; --cut) {
    // The first (cut - p) digits as the length; the rest start the symbol.
    uint64_t len = 0;
    bool overflow = false;
    for (const char* d = p; d < cut; ++d) {
      len = len * 10 + static_cast<uint64_t>(*d - '0');
      if (len > UINT32_MAX) {
        overflow = true;
        break;
      }
    }
    if (overflow || len > d_remaining(info, cut)) continue;
    const char* r = parse_at(cut);
    if (r && static_cast<uint64_t>(r - cut) == len) return r;
    d_buffer_set_length(decl, saved);
  }
  // Every digit belongs to the symbol: parse from the number's start, unchecked.
  const char* r = parse_at(p);
  if (!r) d_buffer_set_length(decl, saved);
  return r;
}

const char* d_parse_template_args(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  for (size_t n = 0; p && *p; ++n) {
    if (*p == 'Z') return p + 1;
    if (n) d_puts(info, decl, ", ");
    // The 'H' marker before an argument is skipped, and the argument is then read by its kind
    // letter.
    if (*p == 'H') ++p;
    switch (*p) {
      case 'S':
        p = d_parse_template_symbol(decl, p + 1, info);
        break;
      case 'T':
        p = d_parse_type(decl, p + 1, info);
        break;
      // A value argument is preceded by its type. The type's first character, or the first
      // character of a back reference's target, decides how an integer or array literal is
      // formatted. The type text is kept only for use as a struct literal's name.
      case 'V': {
        ++p;
        char type = *p;
        if (type == 'Q') {
          const char* target;
          if (!d_back_reference(p, &target, info)) return nullptr;
          type = *target;
        }
        d_demangle_buffer name;
        p = d_parse_type(&name, p, info);
        if (p) p = d_parse_value(decl, &name, p, type, info);
        d_buffer_free(&name);
        break;
      }
      // 'X' carries raw text: a length and that many characters, copied as they stand.
      case 'X': {
        uint32_t len;
        p = d_decode_number(p + 1, &len);
        if (!p || d_remaining(info, p) < len) return nullptr;
        d_put(info, decl, p, len);
        p += len;
        break;
      }
      default:
        return nullptr;
    }
  }
  return p;
}

// "__T" or "__U" at p; len is the instance's length, 0 when not given.
const char* d_parse_template(d_demangle_buffer* decl, const char* p, uint32_t len, d_demangle_context* info) {
  const char* start = p;
  if (!d_starts(p, "__T") && !d_starts(p, "__U")) return nullptr;
  p += 3;
  // A zero length cannot name a template.
  if (!d_symbol_name_p(p, info) || *p == '0') return nullptr;
  if (!d_enter(info)) return nullptr;
  p = d_parse_identifier(decl, p, info);
  if (p) {
    d_puts(info, decl, "!(");
    p = d_parse_template_args(decl, p, info);
    d_puts(info, decl, ")");
  }
  d_leave(info);
  if (!p) return nullptr;
  // When the instance was length-prefixed, the parse must consume exactly len characters from the
  // "__T", or the whole instance is refused.
  if (len != 0 && static_cast<size_t>(p - start) != len) return nullptr;
  return p;
}

const char* d_parse_identifier(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  for (;;) {
    if (!p || !*p) return nullptr;
    if (*p == 'Q') return d_symbol_backref(decl, p, info);
    if (d_starts(p, "__T") || d_starts(p, "__U")) return d_parse_template(decl, p, 0, info);
    uint32_t n;
    p = d_decode_number(p, &n);
    if (!p || n == 0 || d_remaining(info, p) < n) return nullptr;
    if (n >= 5 && (d_starts(p, "__T") || d_starts(p, "__U"))) return d_parse_template(decl, p, n, info);
    // "__S" followed only by digits, for the whole length, is skipped without printing, and the
    // identifier after it is read in its place.
    if (n >= 4 && d_starts(p, "__S")) {
      uint32_t i = 3;
      while (i < n && cc_is_digit(p[i])) ++i;
      if (i == n) {
        p += n;  // a fake parent: the next identifier stands instead
        continue;
      }
    }
    return d_parse_lname(decl, p, n, info);
  }
}

// Each identifier is printed with a '.' before every one but the first. Runs of '0' between
// identifiers are skipped silently. suffix_modifiers is true only when called from d_parse_mangle,
// so only then are a nested function's modifiers printed after ")".
const char* d_parse_qualified(d_demangle_buffer* decl, const char* p, d_demangle_context* info, bool suffix_modifiers) {
  if (!d_enter(info)) return nullptr;
  size_t n = 0;
  while (p && d_symbol_name_p(p, info)) {
    if (*p == '0') {
      while (*p == '0') ++p;
      continue;
    }
    if (n++) d_puts(info, decl, ".");
    p = d_parse_identifier(decl, p, info);
    if (!p) break;
    // An 'M' or a calling convention after an identifier may start that identifier's parameter
    // list. For example, "_D3foo3Bar3bazMxFiKaZv" prints "foo.Bar.baz(int, ref char) const", and
    // the trailing "v" is left for d_parse_mangle.
    if (*p != 'M' && !d_call_convention_p(p)) continue;

    // The parameters of a nested function; given up when they do not read.
    size_t saved_len = d_buffer_length(decl);
    const char* saved = p;
    d_demangle_buffer mods, ignored;
    if (*p == 'M') p = d_parse_type_modifiers(&mods, p + 1, info);
    if (p) p = d_parse_call_convention(&ignored, p, info);
    if (p) p = d_parse_attributes(&ignored, p, info);
    if (p) {
      d_puts(info, decl, "(");
      p = d_parse_function_args(decl, p, info);
      d_puts(info, decl, ")");
    }
    if (p && suffix_modifiers) d_put_buffer(info, decl, &mods);
    d_buffer_free(&mods);
    d_buffer_free(&ignored);
    // If the parameters fail to read, or nothing follows them, the output and the position are
    // rolled back. What was taken as parameters is then left to the caller to read as the symbol's
    // own type.
    if (!p || !*p) {
      d_buffer_set_length(decl, saved_len);
      p = saved;
      break;
    }
  }
  d_leave(info);
  return p;
}

const char* d_parse_mangle(d_demangle_buffer* decl, const char* p, d_demangle_context* info) {
  if (!d_enter(info)) return nullptr;
  // Skips the "_D" prefix. The symbol's type is parsed only to consume it, into a buffer that is
  // thrown away, so it never appears in the output.
  p = d_parse_qualified(decl, p + 2, info, true);
  if (p) {
    if (*p == 'Z') {
      ++p;  // an artificial symbol without a type
    } else {
      d_demangle_buffer type;
      p = d_parse_type(&type, p, info);
      d_buffer_free(&type);
    }
  }
  d_leave(info);
  return p;
}

}  // namespace

char* demangle_dlang(const char* name, uint32_t) {
  // Names that are null, empty or lacking the "_D" prefix yield null, and "_Dmain" maps directly
  // to "D main".
  if (!name || !*name || strncmp(name, "_D", 2) != 0) return nullptr;
  if (strcmp(name, "_Dmain") == 0) return checked_strdup("D main");

  size_t len = strlen(name);
  uint64_t max_steps = len * D_STEPS_PER_CHAR;
  // last_backref starts at the name's length, so the first type back reference may point anywhere
  // before itself.
  d_demangle_context info{name, name + len, len, 0, 0, max_steps > D_MIN_STEPS ? max_steps : D_MIN_STEPS, 0};
  d_demangle_buffer decl;
  const char* p = d_parse_mangle(&decl, name, &info);
  // The result is null unless the parse consumed the entire name, produced some text, and stayed
  // within D_MAX_OUTPUT.
  if (!p || *p || d_buffer_length(&decl) == 0 || info.written > D_MAX_OUTPUT) {
    d_buffer_free(&decl);
    return nullptr;
  }
  // The one-byte append adds the terminating NUL, and the buffer's own storage is returned as the
  // result.
  d_buffer_append(&decl, "", 1);
  return decl.b;
}
