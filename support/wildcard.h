// Shell-style wildcard matching ('*', '?', bracket expressions and escapes)
// for target triplets, script section and file names and version patterns.
// A match costs at most pattern length x string length steps, without recursion.
#pragma once
#include <cstdint>

enum : unsigned {
  WILDCARD_PATHNAME = 0x1,        // '/' is special to '?', star runs and brackets
  WILDCARD_NO_ESCAPE = 0x2,       // '\\' is an ordinary character
  WILDCARD_LEADING_PERIOD = 0x4,  // a leading '.' (or one after '/', with pathname) needs a literal '.'
  WILDCARD_LEADING_DIR = 0x8,     // a used-up pattern also matches when the rest begins with '/'
  WILDCARD_CASE_FOLD = 0x10,      // compare through the ASCII lower-case table
};

// 0 when the whole string matches the pattern, 1 when it does not.  A
// malformed pattern (an unterminated bracket, a trailing escape) does not match.
int wildcard_match(const char* pattern, const char* string, unsigned flags);
