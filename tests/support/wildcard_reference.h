// A plain recursive wildcard matcher written straight from the rules, used by
// the tests and the fuzz target to check the memoised matcher on small
// inputs.  Its '*' search is exponential: keep its inputs short.
#pragma once
#include <cstring>

#include "support/chars.h"
#include "support/wildcard.h"

namespace wildref {

// Indexes by unsigned char, so bytes above 127 are looked up and compared as unsigned values.
inline unsigned char fold(unsigned flags, char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (flags & WILDCARD_CASE_FOLD) ? to_lower_table[u] : u;
}

// A period is protected only with WILDCARD_LEADING_PERIOD, either at the string's start or, with
// WILDCARD_PATHNAME, right after a slash.
inline bool protected_period(const char* base, const char* s, unsigned flags) {
  if (!(flags & WILDCARD_LEADING_PERIOD) || *s != '.') return false;
  return s == base || ((flags & WILDCARD_PATHNAME) && s[-1] == '/');
}

// Returns 0 on a match and 1 otherwise; base stays at the string's start for protected_period.
inline int match(const char* base, const char* p, const char* s, unsigned flags) {
  const bool esc = !(flags & WILDCARD_NO_ESCAPE);
  const bool path = flags & WILDCARD_PATHNAME;
  while (*p) {
    char c = *p++;
    if (c == '?') {
      if (!*s || (path && *s == '/') || protected_period(base, s, flags)) return 1;
      ++s;
    } else if (c == '*') {
      if (protected_period(base, s, flags)) return 1;
      // A run of '*' and '?' after a star is absorbed here, and each '?' consumes one character.
      while (*p == '*' || *p == '?') {
        if (path && *s == '/') return 1;
        if (*p == '?') {
          if (!*s) return 1;
          ++s;
        }
        ++p;
      }
      // A trailing star matches whatever remains, as the case "a*" against "a/b" with
      // WILDCARD_PATHNAME expects.
      if (!*p) return 0;
      char want = (esc && *p == '\\') ? p[1] : *p;
      // Tries every position where the next pattern character, or any bracket, could start, and
      // matches the rest with the leading-period rule dropped.
      for (const char* t = s; *t; ++t)
        if ((*p == '[' || fold(flags, *t) == fold(flags, want)) &&
            match(base, p, t, flags & ~unsigned(WILDCARD_LEADING_PERIOD)) == 0)
          return 0;
      return 1;
    } else if (c == '[') {
      if (!*s || protected_period(base, s, flags)) return 1;
      bool neg = *p == '!' || *p == '^';
      if (neg) ++p;
      bool hit = false;
      bool first = true;
      for (;;) {
        // A ']' that comes first in the set, after any negation, is a member, so "[]a]" holds ']'
        // and 'a'.
        if (!first && *p == ']') {
          ++p;
          break;
        }
        first = false;
        char lo = *p;
        if (esc && lo == '\\') lo = *++p;
        if (!lo) return 1;
        ++p;
        if (path && *p == '/') return 1;
        char hi = lo;
        // A '-' just before ']' is literal, as in "[a-]".
        if (*p == '-' && p[1] != ']') {
          hi = *++p;
          if (esc && hi == '\\') hi = *++p;
          if (!hi) return 1;
          ++p;
        }
        // On a hit, the rest of the set is skipped up to its ']'; if there is none, the pattern
        // fails.
        if (fold(flags, *s) >= fold(flags, lo) && fold(flags, *s) <= fold(flags, hi)) {
          hit = true;
          while (*p != ']') {
            if (!*p) return 1;
            if (esc && *p == '\\') {
              if (!*++p) return 1;
            }
            ++p;
          }
          ++p;
          break;
        }
      }
      if (hit == neg) return 1;
      ++s;
    } else {
      if (esc && c == '\\') {
        c = *p++;
        if (!c) return 1;
      }
      if (!*s || fold(flags, c) != fold(flags, *s)) return 1;
      ++s;
    }
  }
  if (!*s) return 0;
  // With WILDCARD_LEADING_DIR, leftover text that starts with '/' still matches, so "lib" matches
  // "lib/x.o".
  return ((flags & WILDCARD_LEADING_DIR) && *s == '/') ? 0 : 1;
}

inline int wildcard_reference(const char* pattern, const char* string, unsigned flags) {
  return match(string, pattern, string, flags);
}

}  // namespace wildref
