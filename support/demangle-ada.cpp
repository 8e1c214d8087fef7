// The Ada demangler: turns GNAT-encoded names ("pkg__sub", operators, stream
// attributes, task and protected bodies) into dotted Ada notation.  A name it
// cannot decode comes back between '<' and '>'; it never returns null.
#include <cstring>
#include <string>

#include "support/alloc.h"
#include "support/chars.h"
#include "support/demangle.h"

namespace {

// An encoded piece of a name and the Ada text that replaces it.
struct ada_code {
  const char* code;
  const char* text;
};

// Lookup is first match in this order, so a code must come before any longer
// code it is a prefix of only where the table says so.
constexpr ada_code ada_operators[] = {
    {"Oabs", "abs"},  {"Oand", "and"},    {"Omod", "mod"},  {"Onot", "not"},  {"Oor", "or"},
    {"Orem", "rem"},  {"Oxor", "xor"},    {"Oeq", "="},     {"One", "/="},    {"Olt", "<"},
    {"Ole", "<="},    {"Ogt", ">"},       {"Oge", ">="},    {"Oadd", "+"},    {"Osubtract", "-"},
    {"Oconcat", "&"}, {"Omultiply", "*"}, {"Odivide", "/"}, {"Oexpon", "**"},
};

constexpr ada_code ada_suffixes[] = {
    {"_elabb", "'Elab_Body"},     {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

// A linear scan that returns the first entry whose code is a prefix of p, or null; p may run on
// past the code.
const ada_code* ada_find_prefix(const ada_code* table, size_t count, const char* p) {
  for (size_t i = 0; i < count; ++i)
    if (strncmp(p, table[i].code, strlen(table[i].code)) == 0) return &table[i];
  return nullptr;
}

bool ada_lower_or_digit(char c) { return cc_is_lower(c) || cc_is_digit(c); }

// Wraps name as "<name>" in a new checked string, with len + 3 bytes for the brackets and NUL; a
// name already starting with '<' is copied unchanged.
char* ada_fallback(const char* name) {
  size_t len = strlen(name);
  char* r = static_cast<char*>(checked_malloc(len + 3));
  if (name[0] == '<') {
    memcpy(r, name, len + 1);
  } else {
    r[0] = '<';
    memcpy(r + 1, name, len);
    r[len + 1] = '>';
    r[len + 2] = '\0';
  }
  return r;
}

// Skips the 'X' and the run of 'n' and 'b' letters after it.
const char* ada_skip_body_nested(const char* p) {
  ++p;  // the 'X'
  while (*p == 'n' || *p == 'b') ++p;
  return p;
}

// next_entity means another name part follows at p, done means the name ended well, and fail makes
// the caller return the bracketed fallback.
enum class ada_step { next_entity, done, fail };

// What follows an entity; p is advanced past what was read.
ada_step ada_after_entity(const char*& p, std::string& out) {
  // "TKB" ending the name closes a task body; "TK__" goes on to a nested entity after a '.'.
  if (*p == 'T') {
    if (p[1] != 'K') return ada_step::fail;
    if (p[2] == 'B' && p[3] == '\0') return ada_step::done;
    if (p[2] == '_' && p[3] == '_') {
      out += '.';
      p += 4;
      return ada_step::next_entity;
    }
    return ada_step::fail;
  }
  if (*p == 'E') return ada_step::fail;
  if (*p == 'P' || *p == 'N') return p[1] == '\0' ? ada_step::done : ada_step::fail;
  if (*p == 'X') p = ada_skip_body_nested(p);

  if (p[0] == 'S' && p[1] != '\0' && (p[2] == '_' || p[2] == '\0')) {
    switch (p[1]) {
      case 'R':
        out += "'Read";
        break;
      case 'W':
        out += "'Write";
        break;
      case 'I':
        out += "'Input";
        break;
      case 'O':
        out += "'Output";
        break;
      default:
        return ada_step::fail;
    }
    p += 2;
  } else if (p[0] == 'D') {
    if (p[1] == 'A') {
      out += ".Adjust";
      return ada_step::done;
    }
    if (p[1] == 'F') {
      out += ".Finalize";
      return ada_step::done;
    }
    return ada_step::fail;
  }

  // After "__", digits are an overloading number and are dropped, a third '_' starts a suffix, and
  // anything else starts a nested entity: "pkg__sub__2" gives pkg, then ".sub", then 2 is skipped
  // and the end is reached, so "pkg.sub".
  if (p[0] == '_' && p[1] == '_') {
    p += 2;
    if (cc_is_digit(*p)) {
      // Overloading number: digits, with '_' followed by a digit continuing it.
      while (cc_is_digit(*p) || (*p == '_' && cc_is_digit(p[1]))) ++p;
      if (*p == 'X') p = ada_skip_body_nested(p);
    } else if (p[0] == '_' && p[1] != '_') {
      const ada_code* s = ada_find_prefix(ada_suffixes, std::size(ada_suffixes), p);
      if (!s) return ada_step::fail;
      out += s->text;
      return ada_step::done;
    } else {
      out += '.';
      return ada_step::next_entity;
    }
  } else if (p[0] == '_') {
    if (p[1] != 'B' && p[1] != 'E') return ada_step::fail;
    p += 2;
    while (cc_is_digit(*p)) ++p;
    return (p[0] == 's' && p[1] == '\0') ? ada_step::done : ada_step::fail;
  }

  // A trailing '.' with digits is skipped; anything left over fails.
  if (*p == '.') {
    if (!cc_is_digit(p[1])) return ada_step::fail;
    ++p;
    while (cc_is_digit(*p)) ++p;
  }
  return *p == '\0' ? ada_step::done : ada_step::fail;
}

}  // namespace

// A null name gives "<>"; the second parameter is not used.
char* demangle_ada(const char* name, uint32_t) {
  if (!name) return ada_fallback("");
  // The "_ada_" prefix is dropped; what remains must begin with a lower-case letter, and the
  // fallback brackets the stripped name.
  if (strncmp(name, "_ada_", 5) == 0) name += 5;
  if (!cc_is_lower(name[0])) return ada_fallback(name);

  std::string out;
  const char* p = name;
  for (;;) {
    if (cc_is_lower(*p)) {
      out += *p++;
      while (ada_lower_or_digit(*p) || (*p == '_' && ada_lower_or_digit(p[1]))) out += *p++;
    } else if (*p == 'O') {
      const ada_code* op = ada_find_prefix(ada_operators, std::size(ada_operators), p);
      if (!op) return ada_fallback(name);
      p += strlen(op->code);
      out += '"';
      out += op->text;
      out += '"';
    } else {
      return ada_fallback(name);
    }
    ada_step step = ada_after_entity(p, out);
    if (step == ada_step::fail) return ada_fallback(name);
    if (step == ada_step::done) break;
  }
  // Returns a new checked copy that the caller frees.
  return checked_strndup(out.data(), out.size());
}
