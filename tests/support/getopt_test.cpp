// The option scanner: orderings and permutation, clusters and arguments, long
// options with abbreviations, the long-only entry, -W, and the exact messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/getopt.h"

namespace {

using words = std::vector<std::string>;

// Selects which of the three scanner entry points scan calls.
enum entry { SHORT, LONG, LONG_ONLY };

// The flag word for "set-flag"; scan resets it to 0 on each run, so only the current scan's store
// is seen.
int32_t flag_target = 0;

// Results report an entry's position as its index: verbose 0, version 1, output 2, color 3, in 4,
// input 5, set-flag 6, verb 7. "ver" matches three entries, so it is ambiguous, while "in" matches
// exactly even though "input" shares the prefix.
const long_option long_table[] = {
    {"verbose", SCAN_NO_ARGUMENT, nullptr, 'v'},
    {"version", SCAN_NO_ARGUMENT, nullptr, 'V'},
    {"output", SCAN_REQUIRED_ARGUMENT, nullptr, 'o'},
    {"color", SCAN_OPTIONAL_ARGUMENT, nullptr, 'c'},
    {"in", SCAN_NO_ARGUMENT, nullptr, 'i'},
    {"input", SCAN_REQUIRED_ARGUMENT, nullptr, 'I'},
    {"set-flag", SCAN_NO_ARGUMENT, &flag_target, 42},
    {"verb", SCAN_NO_ARGUMENT, nullptr, 'b'},  // exact match after a longer candidate
    {nullptr, 0, nullptr, 0},
};

struct scan_result {
  std::string trace;   // one token per call
  words argv;          // the vector afterwards
  std::string errors;  // what went to standard error
};

// Printable ASCII from 33 to 126 is shown as the character, and anything else as a number, so the
// 1 from returning mode and the 0 from flag options appear as "1" and "0".
std::string token(int r) {
  if (r > 32 && r < 127) return std::string(1, static_cast<char>(r));
  return std::to_string(r);
}

// Scans the vector to the end from a fresh start.  Tokens: the result, then
// "=arg" when an argument was given, "!optopt" after an error, "#index" for a
// long option; the last token is "-1@optind".
scan_result scan(entry e, const char* optstring, const words& in, bool posixly = false, int opterr = 1) {
  // POSIXLY_CORRECT changes both the ordering and the wording of messages, so it is set or cleared
  // before every scan.
  if (posixly)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  // storage owns writable copies, and argv points into them; the scanner's permutation reorders
  // only these pointers, which are read back into res.argv afterwards.
  std::vector<std::string> storage = in;
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(in.size());
  // scan_opterr and flag_target are also reset here, so no earlier case leaks into this one.
  scan_optind = 0;
  scan_opterr = opterr;
  flag_target = 0;
  scan_result res;
  ::testing::internal::CaptureStderr();
  // The cap of 40 calls ends the loop if a scanner never returns -1, instead of hanging the test.
  for (int calls = 0; calls < 40; ++calls) {
    // index starts at -1, so a "#" token appears only when the long entry stored an index.
    int index = -1;
    int r = e == SHORT  ? scan_options(argc, argv.data(), optstring)
            : e == LONG ? scan_options_long(argc, argv.data(), optstring, long_table, &index)
                        : scan_options_long_only(argc, argv.data(), optstring, long_table, &index);
    if (!res.trace.empty()) res.trace += ' ';
    if (r == -1) {
      res.trace += "-1@" + std::to_string(scan_optind);
      break;
    }
    res.trace += token(r);
    // The traces rely on scan_optarg being null after each option that takes no argument;
    // otherwise a stale argument would be appended.
    if (scan_optarg) res.trace += "=" + std::string(scan_optarg);
    if (r == '?' || r == ':') res.trace += "!" + token(scan_optopt);
    if (index >= 0) res.trace += "#" + std::to_string(index);
  }
  res.errors = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < argc; ++i) res.argv.emplace_back(argv[static_cast<size_t>(i)]);
  unsetenv("POSIXLY_CORRECT");
  scan_opterr = 1;
  return res;
}

struct scan_case {
  const char* name;
  entry e;
  const char* optstring;
  words in;
  bool posixly;
  const char* trace;
  words after;  // empty: unchanged
  const char* errors;
};

// In "permute", the options are moved ahead of the non-options, so the final optind of 4 points at
// "x", the first non-option.
const scan_case cases[] = {
    // Orderings.
    {"permute",
     SHORT,
     "ab:",
     {"ek", "x", "-a", "y", "-b", "z", "w"},
     false,
     "a b=z -1@4",
     {"ek", "-a", "-b", "z", "x", "y", "w"},
     ""},
    {"posixly stops at first non-option", SHORT, "ab:", {"ek", "x", "-a"}, true, "-1@1", {}, ""},
    {"plus stops at first non-option", SHORT, "+ab:", {"ek", "-a", "x", "-b", "z"}, false, "a -1@2", {}, ""},
    {"returning mode", SHORT, "-ab:", {"ek", "x", "-a", "y", "-b", "z", "w"}, false, "1=x a 1=y b=z 1=w -1@7", {}, ""},
    {"permute blocks of unequal size",
     SHORT,
     "xyz",
     {"ek", "a", "b", "c", "-x", "d", "-y", "e", "f", "-z"},
     false,
     "x y z -1@4",
     {"ek", "-x", "-y", "-z", "a", "b", "c", "d", "e", "f"},
     ""},
    {"double dash ends options",
     SHORT,
     "ab",
     {"ek", "x", "-a", "--", "-b"},
     false,
     "a -1@3",
     {"ek", "-a", "--", "x", "-b"},
     ""},
    {"double dash with nothing skipped", SHORT, "ab", {"ek", "-a", "--", "-b", "y"}, false, "a -1@3", {}, ""},
    {"lone dash is a non-option", SHORT, "a", {"ek", "-", "-a"}, false, "a -1@2", {"ek", "-a", "-"}, ""},
    // Clusters and arguments.
    {"cluster", SHORT, "ab", {"ek", "-ab"}, false, "a b -1@2", {}, ""},
    {"attached argument", SHORT, "b:", {"ek", "-bz"}, false, "b=z -1@2", {}, ""},
    {"argument in cluster tail", SHORT, "ab:", {"ek", "-abz", "q"}, false, "a b=z -1@2", {}, ""},
    {"separate argument", SHORT, "b:", {"ek", "-b", "-z"}, false, "b=-z -1@3", {}, ""},
    {"optional argument attached only", SHORT, "a::", {"ek", "-afoo", "-a", "bar"}, false, "a=foo a -1@3", {}, ""},
    {"missing argument", SHORT, "b:", {"ek", "-b"}, false, "?!b -1@2", {}, "ek: option requires an argument -- b\n"},
    {"missing argument with colon",
     SHORT,
     ":b:",
     {"ek", "-b"},
     false,
     ":!b -1@2",
     {},
     "ek: option requires an argument -- b\n"},
    {"invalid option", SHORT, "a", {"ek", "-ca"}, false, "?!c a -1@2", {}, "ek: invalid option -- c\n"},
    {"illegal option under POSIXLY_CORRECT",
     SHORT,
     "a",
     {"ek", "-c"},
     true,
     "?!c -1@2",
     {},
     "ek: illegal option -- c\n"},
    {"colon is never an option", SHORT, ":a", {"ek", "-:"}, false, "?!: -1@2", {}, "ek: invalid option -- :\n"},
    {"mode characters are not options",
     SHORT,
     "-a",
     {"ek", "-a-"},
     false,
     "a ?!- -1@2",
     {},
     "ek: invalid option -- -\n"},
    {"messages silenced", SHORT, "b:", {"ek", "-c", "-b"}, false, "?!c ?!b -1@3", {}, ""},
    // Long options.
    {"exact and abbreviated",
     LONG,
     "",
     {"ek", "--verbo", "--verb", "--in", "--inp=f", "--output", "g", "--col=red", "--color"},
     false,
     "v#0 b#7 i#4 I=f#5 o=g#2 c=red#3 c#3 -1@9",
     {},
     ""},
    {"ambiguous",
     LONG,
     "",
     {"ek", "--ver", "x"},
     false,
     "?!0 -1@2",
     {"ek", "--ver", "x"},
     "ek: option `--ver' is ambiguous\n"},
    {"argument not allowed",
     LONG,
     "",
     {"ek", "--verbose=x"},
     false,
     "?!v -1@2",
     {},
     "ek: option `--verbose' doesn't allow an argument\n"},
    {"required argument missing",
     LONG,
     "",
     {"ek", "--out"},
     false,
     "?!o -1@2",
     {},
     "ek: option `--out' requires an argument\n"},
    {"required argument missing with colon",
     LONG,
     ":",
     {"ek", "--output"},
     false,
     ":!o -1@2",
     {},
     "ek: option `--output' requires an argument\n"},
    {"optional argument only after equals",
     LONG,
     "",
     {"ek", "--color", "red"},
     false,
     "c#3 -1@2",
     {"ek", "--color", "red"},
     ""},
    {"unrecognized", LONG, "", {"ek", "--nope=1"}, false, "?!0 -1@2", {}, "ek: unrecognized option `--nope=1'\n"},
    {"flag pointer", LONG, "", {"ek", "--set"}, false, "0#6 -1@2", {}, ""},
    {"permuted with long options",
     LONG,
     "a",
     {"ek", "file", "--output", "o", "-a", "more"},
     false,
     "o=o#2 a -1@4",
     {"ek", "--output", "o", "-a", "file", "more"},
     ""},
    // The long-only entry.
    {"long-only short option", LONG_ONLY, "v", {"ek", "-v"}, false, "v -1@2", {}, ""},
    {"long-only tries long first",
     LONG_ONLY,
     "v",
     {"ek", "-ve"},
     false,
     "?!0 -1@2",
     {},
     "ek: option `-ve' is ambiguous\n"},
    {"long-only abbreviation", LONG_ONLY, "v", {"ek", "-verbo", "-output=x"}, false, "v#0 o=x#2 -1@3", {}, ""},
    {"long-only falls back to short", LONG_ONLY, "vz", {"ek", "-vz"}, false, "v z -1@2", {}, ""},
    {"long-only unknown",
     LONG_ONLY,
     "v",
     {"ek", "-q", "-qq"},
     false,
     "?!0 ?!0 -1@3",
     {},
     "ek: unrecognized option `-q'\nek: unrecognized option `-qq'\n"},
    {"long-only argument not allowed",
     LONG_ONLY,
     "",
     {"ek", "-verbose=1"},
     false,
     "?!v -1@2",
     {},
     "ek: option `-verbose' doesn't allow an argument\n"},
    {"long-only double dash", LONG_ONLY, "v", {"ek", "--v"}, false, "?!0 -1@2", {}, "ek: option `--v' is ambiguous\n"},
    // -W name.  scan_optarg keeps the name when the name is in error.
    {"W forms",
     LONG,
     "W;",
     {"ek", "-Wverbose", "-W", "out=f", "-W", "output", "g", "-W", "col"},
     false,
     "v#0 o=f#2 o=g#2 c#3 -1@9",
     {},
     ""},
    {"W unknown name", LONG, "W;", {"ek", "-W", "nope", "x"}, false, "W=nope -1@3", {}, ""},
    {"W without table", SHORT, "W;", {"ek", "-Wverbose"}, false, "W=verbose -1@2", {}, ""},
    {"W ambiguous",
     LONG,
     "W;a",
     {"ek", "-W", "ver", "-a"},
     false,
     "?=ver!? a -1@4",
     {},
     "ek: option `-W ver' is ambiguous\n"},
    {"W argument not allowed",
     LONG,
     "W;",
     {"ek", "-Wverbose=1"},
     false,
     "?=verbose=1!? -1@2",
     {},
     "ek: option `-W verbose' doesn't allow an argument\n"},
    {"W required argument missing",
     LONG,
     "W;",
     {"ek", "-W", "output"},
     false,
     "?=output!? -1@3",
     {},
     "ek: option `output' requires an argument\n"},
    {"W name missing", LONG, "W;", {"ek", "-W"}, false, "?!W -1@2", {}, "ek: option requires an argument -- W\n"},
};

TEST(OptionScanner, Table) {
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    // "messages silenced" runs with scan_opterr 0.
    int opterr = std::string(c.name) == "messages silenced" ? 0 : 1;
    scan_optopt = '?';
    scan_result r = scan(c.e, c.optstring, c.in, c.posixly, opterr);
    EXPECT_EQ(r.trace, c.trace);
    // An empty expected vector means the scanner left argv in its original order.
    EXPECT_EQ(r.argv, c.after.empty() ? c.in : c.after);
    EXPECT_EQ(r.errors, c.errors);
  }
}

TEST(OptionScanner, FlagPointerStoresValue) {
  // A table entry with a flag pointer returns 0 and stores its value, 42, through the pointer.
  scan_result r = scan(LONG, "", {"ek", "--set-flag"});
  EXPECT_EQ(r.trace, "0#6 -1@2");
  EXPECT_EQ(flag_target, 42);
}

TEST(OptionScanner, ResumeFromAnElementWithAnotherTable) {
  // The front end's second chance: the long-only scan gives '?', then the same
  // element is scanned again with another entry and table.
  static const long_option second[] = {{"extra", SCAN_REQUIRED_ARGUMENT, nullptr, 'e'}, {nullptr, 0, nullptr, 0}};
  unsetenv("POSIXLY_CORRECT");
  std::string a0 = "ek", a1 = "-extra", a2 = "val";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  scan_optind = 0;
  // With scan_opterr at 0, the first call's '?' prints nothing to standard error.
  scan_opterr = 0;
  const int start = 1;
  EXPECT_EQ(scan_options_long_only(3, argv, "v", long_table, nullptr), '?');
  // Rewinding scan_optind to 1 makes the next call scan "-extra" again, this time against the
  // second table.
  scan_optind = start;
  EXPECT_EQ(scan_options_long_only(3, argv, "-", second, nullptr), 'e');
  // The required argument is taken from the following element, "val".
  EXPECT_STREQ(scan_optarg, "val");
  // After the value is used, no elements remain, so the scanner returns -1.
  EXPECT_EQ(scan_options_long_only(3, argv, "-", second, nullptr), -1);
  // scan_opterr is restored, so later tests print their messages again.
  scan_opterr = 1;
}

}  // namespace
