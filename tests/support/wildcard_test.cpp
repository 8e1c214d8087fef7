// Wildcard matching: the documented cases for each construct and flag, malformed
// patterns, a differential check against a plain recursive matcher, and
// patterns whose '*' search would explode without memoisation.
#include "support/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/wildcard_reference.h"
#include "testutil.h"

namespace {

constexpr unsigned P = WILDCARD_PATHNAME;
constexpr unsigned NE = WILDCARD_NO_ESCAPE;
constexpr unsigned LP = WILDCARD_LEADING_PERIOD;
constexpr unsigned LD = WILDCARD_LEADING_DIR;
constexpr unsigned CF = WILDCARD_CASE_FOLD;

struct wild_case {
  const char* pattern;
  const char* string;
  unsigned flags;
  int want;
};

const wild_case kCases[] = {
    // Stars and question marks.
    {"*.o", "ek.o", 0, 0},
    {"*.o", "ek.oo", 0, 1},
    {"*", "", 0, 0},
    {"", "", 0, 0},
    {"", "a", 0, 1},
    {"a?c", "abc", 0, 0},
    {"a?c", "ac", 0, 1},
    {"*?", "", 0, 1},
    {"*??", "ab", 0, 0},
    {"*.text.*", ".text.hot.x", 0, 0},
    {"x86_64-*-linux*", "x86_64-pc-linux-gnu", 0, 0},
    // Brackets.
    {"[!a-c]x", "dx", 0, 0},
    {"[!a-c]x", "bx", 0, 1},
    {"[^a-c]x", "dx", 0, 0},
    {"[^a-c]x", "bx", 0, 1},
    {"[]a]x", "]x", 0, 0},
    {"[]a]x", "ax", 0, 0},
    {"[]]", "]", 0, 0},
    {"[a-]x", "-x", 0, 0},
    {"[a-]x", "ax", 0, 0},
    {"[a-c", "b", 0, 1},
    {"[a-", "a", 0, 1},
    {"[a", "a", 0, 1},
    {"[]", "]", 0, 1},
    {"[!]]", "a", 0, 0},
    {"[!]]", "]", 0, 1},
    {"[a\\]]x", "]x", 0, 0},
    {"[\\]-\\^]", "^", 0, 0},
    {"[\xe0-\xef]", "\xe9", 0, 0},  // bytes compare unsigned
    {"[a-c]", "\xe9", 0, 1},
    {"*[0-9]", "sec12", 0, 0},
    {"*[0-9]x", "sec12", 0, 1},
    // Escapes.
    {"\\*x", "*x", 0, 0},
    {"\\*x", "ax", 0, 1},
    {"\\*x", "\\abcx", NE, 0},
    {"*\\.o", "ek.o", 0, 0},
    {"a\\", "a", 0, 1},  // a trailing escape is malformed
    {"a\\", "a\\", 0, 1},
    {"a\\", "a\\", NE, 0},
    {"*\\", "ab", 0, 1},
    {"*\\", "a\\", NE, 0},
    // Pathname.
    {"a?b", "a/b", P, 1},
    {"a?b", "a/b", 0, 0},
    {"a*b", "a/b", P, 0},
    {"a*", "a/b", P, 0},
    {"a**b", "a/b", P, 1},
    {"a*?b", "a/xb", P, 1},
    {"[a/]", "a", P, 1},
    {"[a/]", "a", 0, 0},
    {"[/]", "/", P, 0},
    // Leading period.
    {"*rc", ".rc", LP, 1},
    {"*rc", ".rc", 0, 0},
    {".rc", ".rc", LP, 0},
    {"?rc", ".rc", LP, 1},
    {"[.]rc", ".rc", LP, 1},
    {"d/*rc", "d/.rc", LP | P, 1},
    {"d/*rc", "d/.rc", LP, 0},
    {"*/x", ".d/x", LP | P, 1},
    {"d*x", "d.x", LP, 0},
    // Leading directory.
    {"lib", "lib/x.o", LD, 0},
    {"lib", "lib/x.o", 0, 1},
    {"lib", "libx", LD, 1},
    {"l*b", "lib/x", LD, 0},
    // Case fold.
    {"*.O", "ek.o", CF, 0},
    {"*.O", "ek.o", 0, 1},
    {"[A-C]x", "bX", CF, 0},
    {"\\E", "e", CF, 0},
};

TEST(WildcardMatch, DocumentedCases) {
  for (const wild_case& c : kCases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.string, c.flags), c.want)
        << "pattern '" << c.pattern << "' string '" << c.string << "' flags " << c.flags;
    EXPECT_EQ(wildref::wildcard_reference(c.pattern, c.string, c.flags), c.want)
        << "reference: pattern '" << c.pattern << "' string '" << c.string << "'";
  }
}

// Random short patterns over a small alphabet, every flag combination, against
// the plain recursive matcher.
TEST(WildcardMatch, AgreesWithRecursiveSearch) {
  static const char kPat[] = "ab/.*?*[]!^-\\A";
  static const char kStr[] = "ab/.-]\\A*";
  std::mt19937 rng(12345);
  for (long i = 0, n = ektest::scaled(200000); i < n; ++i) {
    std::string p, s;
    int pl = rng() % 9, sl = rng() % 9;
    for (int k = 0; k < pl; ++k) p += kPat[rng() % (sizeof kPat - 1)];
    for (int k = 0; k < sl; ++k) s += kStr[rng() % (sizeof kStr - 1)];
    unsigned flags = rng() % 32;
    ASSERT_EQ(wildcard_match(p.c_str(), s.c_str(), flags), wildref::wildcard_reference(p.c_str(), s.c_str(), flags))
        << "pattern '" << p << "' string '" << s << "' flags " << flags;
  }
}

// Many stars against a long string that almost matches: a plain search tries
// a number of splits that grows as the string length to the number of stars.
TEST(WildcardMatch, ManyStarsStayCheap) {
  std::string s(5000, 'a');
  std::string p;
  for (int i = 0; i < 200; ++i) p += "*a";
  EXPECT_EQ(wildcard_match((p + "*b").c_str(), s.c_str(), 0), 1);
  EXPECT_EQ(wildcard_match((p + "*[b]").c_str(), s.c_str(), P), 1);
  EXPECT_EQ(wildcard_match((p + "*").c_str(), s.c_str(), 0), 0);
  s += 'b';
  EXPECT_EQ(wildcard_match((p + "*b").c_str(), s.c_str(), 0), 0);

  // A long run of '*' and '?' is absorbed in one step.
  std::string run;
  for (int i = 0; i < 100000; ++i) run += "*?";
  std::string many(100000, 'x');
  EXPECT_EQ(wildcard_match(run.c_str(), many.c_str(), 0), 0);
  EXPECT_EQ(wildcard_match((run + "y").c_str(), many.c_str(), 0), 1);

  // Deep nesting of searches keeps no machine-stack frame per star.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "*x";
  EXPECT_EQ(wildcard_match(deep.c_str(), many.c_str(), 0), 0);
  EXPECT_EQ(wildcard_match((deep + "y").c_str(), many.substr(0, 60000).c_str(), 0), 1);
}

}  // namespace
