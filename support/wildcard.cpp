// Wildcard matching.  The pattern is read left to right against the string;
// a '*' searches the positions where the rest of the pattern can start.  The
// search is a loop over the innermost star, never a recursion.
#include "support/wildcard.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/chars.h"

namespace {

enum wild_outcome { WILD_MATCH, WILD_FAIL, WILD_STAR };

struct wild_input {
  const unsigned char* pat;
  const unsigned char* str;
  size_t str_len;
};

inline unsigned char wild_fold(unsigned char c, unsigned flags) {
  return (flags & WILDCARD_CASE_FOLD) ? to_lower_table[c] : c;
}

// A '.' that only a literal '.' may match.
inline bool wild_protected_period(const wild_input& in, size_t si, unsigned flags) {
  if (!(flags & WILDCARD_LEADING_PERIOD) || in.str[si] != '.') return false;
  return si == 0 || ((flags & WILDCARD_PATHNAME) && in.str[si - 1] == '/');
}

// A bracket expression; pi is just past the '['.  True when it matches the
// string character at si, with pi moved past the closing ']'.
bool wild_bracket(const wild_input& in, size_t& pi, size_t si, unsigned flags) {
  const unsigned char* p = in.pat;
  const bool escapes = !(flags & WILDCARD_NO_ESCAPE);
  if (si >= in.str_len || wild_protected_period(in, si, flags)) return false;
  const bool negated = p[pi] == '!' || p[pi] == '^';
  if (negated) ++pi;
  const unsigned char sc = wild_fold(in.str[si], flags);
  bool matched = false;
  // The first item is taken even when it is ']'.
  for (bool first = true;; first = false) {
    if (!first && p[pi] == ']') {
      ++pi;
      break;
    }
    unsigned char lo = p[pi];
    if (escapes && lo == '\\') lo = p[++pi];
    if (lo == 0) return false;
    ++pi;
    if ((flags & WILDCARD_PATHNAME) && p[pi] == '/') return false;
    unsigned char hi = lo;
    if (p[pi] == '-' && p[pi + 1] != ']') {
      hi = p[++pi];
      if (escapes && hi == '\\') hi = p[++pi];
      if (hi == 0) return false;
      ++pi;
    }
    if (sc >= wild_fold(lo, flags) && sc <= wild_fold(hi, flags)) {
      matched = true;
      break;
    }
  }
  if (matched) {
    while (p[pi] != ']') {
      if (p[pi] == 0) return false;
      if (escapes && p[pi] == '\\' && p[++pi] == 0) return false;
      ++pi;
    }
    ++pi;
  }
  return matched != negated;
}

// Matches from (pi, si) up to the end of the pattern or the next '*'.  For a
// '*' whose search must run, WILD_STAR leaves pi at the pattern text after the
// star run, si where the search starts and *star_char the character a
// candidate position must hold (unless the pattern continues with '[').
wild_outcome wild_run(const wild_input& in, size_t& pi, size_t& si, unsigned flags, unsigned char* star_char) {
  const unsigned char* p = in.pat;
  const unsigned char* s = in.str;
  const size_t n = in.str_len;
  const bool escapes = !(flags & WILDCARD_NO_ESCAPE);
  const bool pathname = (flags & WILDCARD_PATHNAME) != 0;
  for (;;) {
    unsigned char c = p[pi];
    if (c == 0) {
      if (si == n) return WILD_MATCH;
      return ((flags & WILDCARD_LEADING_DIR) && s[si] == '/') ? WILD_MATCH : WILD_FAIL;
    }
    ++pi;
    switch (c) {
      case '?':
        if (si == n || (pathname && s[si] == '/') || wild_protected_period(in, si, flags)) return WILD_FAIL;
        ++si;
        break;
      case '*': {
        if (wild_protected_period(in, si, flags)) return WILD_FAIL;
        for (; p[pi] == '*' || p[pi] == '?'; ++pi) {
          if (pathname && s[si] == '/') return WILD_FAIL;
          if (p[pi] == '?') {
            if (si == n) return WILD_FAIL;
            ++si;
          }
        }
        if (p[pi] == 0) return WILD_MATCH;
        unsigned char next = p[pi];
        // A trailing escape gives 0, which no string character equals.
        if (escapes && next == '\\') next = p[pi + 1];
        *star_char = wild_fold(next, flags);
        return WILD_STAR;
      }
      case '[':
        if (!wild_bracket(in, pi, si, flags)) return WILD_FAIL;
        ++si;
        break;
      case '\\':
        if (escapes) {
          // An escape with nothing after it is a malformed pattern.
          c = p[pi];
          if (c == 0) return WILD_FAIL;
          ++pi;
        }
        [[fallthrough]];
      default:
        if (si == n || wild_fold(c, flags) != wild_fold(s[si], flags)) return WILD_FAIL;
        ++si;
        break;
    }
  }
}

}  // namespace

int wildcard_match(const char* pattern, const char* string, unsigned flags) {
  const wild_input in{reinterpret_cast<const unsigned char*>(pattern), reinterpret_cast<const unsigned char*>(string),
                      strlen(string)};
  size_t pi = 0, si = 0;
  unsigned char c = 0;
  wild_outcome r = wild_run(in, pi, si, flags, &c);
  if (r != WILD_STAR) return r == WILD_MATCH ? 0 : 1;

  // Every item between two stars consumes exactly one character.  So when
  // the search of a later star has run out, any later position of an earlier
  // star would reach that star further right, where its search covers a
  // subset of what already failed: only the innermost star ever needs to try
  // another position.  A match thus costs at most pattern x string steps, and
  // the leading-period rule no longer applies inside a search.
  const unsigned sub_flags = flags & ~static_cast<unsigned>(WILDCARD_LEADING_PERIOD);
  size_t star_q = pi, next = si;
  unsigned char star_c = c;
  for (;;) {
    const bool any = in.pat[star_q] == '[';
    size_t j = next;
    while (j < in.str_len && !any && wild_fold(in.str[j], flags) != star_c) ++j;
    if (j >= in.str_len) return 1;
    next = j + 1;
    size_t q = star_q, s = j;
    r = wild_run(in, q, s, sub_flags, &c);
    if (r == WILD_MATCH) return 0;
    if (r == WILD_STAR) {
      star_q = q;
      next = s;
      star_c = c;
    }
  }
}
