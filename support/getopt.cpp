// The option scanner.  One routine serves the three entries; its state lives
// between calls so that the caller can loop, and permutation moves skipped
// non-options behind the options in place, without allocating.
#include "support/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Index of the next argv element to read; starting at 1 skips argv[0], and a caller that sets it
// to 0 makes the next call reinitialise.
int scan_optind = 1;
// Points into argv itself, either inside an element or at a whole following element; cleared at
// the start of every call.
char* scan_optarg = nullptr;
int scan_opterr = 1;
// Receives the offending option character on errors, or 0 for an unrecognised or ambiguous long
// option.
int scan_optopt = '?';

namespace {

// IN_ORDER stops at the first non-option, PERMUTE skips non-options and later moves them behind
// the options, and RETURN_IN_ORDER hands each non-option back as option 1.
enum scan_ordering { SCAN_IN_ORDER, SCAN_PERMUTE, SCAN_RETURN_IN_ORDER };

struct scan_state {
  // Next short-option letter inside the current element; null or pointing at its terminator means
  // the next call starts a new element.
  char* next_char = nullptr;
  scan_ordering ordering = SCAN_PERMUTE;
  const char* posixly_correct = nullptr;
  // [first_nonopt, last_nonopt) is the block of skipped non-options not yet moved behind the
  // options that follow it.
  int first_nonopt = 1;
  int last_nonopt = 1;
  bool initialized = false;
};

// One instance serves all three entries, so only one vector can be scanned at a time;
// scan_state_reset restores its defaults.
scan_state st;

// A lone "-" counts as a non-option; "--" passes this test as an option and is caught separately
// by the caller.
bool is_nonoption(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

// Exchanges [first_nonopt, last_nonopt) with [last_nonopt, scan_optind), each
// block keeping its order: the shorter block is swapped with the far end of
// the longer one until one is used up.
void exchange(char** argv) {
  int bottom = st.first_nonopt;
  int middle = st.last_nonopt;
  int top = scan_optind;
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; ++i) std::swap(argv[bottom + i], argv[top - len + i]);
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; ++i) std::swap(argv[bottom + i], argv[middle + i]);
      bottom += len;
    }
  }
  // Example: non-options at 1..2 and options at 3..4 with scan_optind 5 take one swap round of
  // length 2, leaving first_nonopt 3 and last_nonopt 5, so the non-options sit just before
  // scan_optind.
  st.first_nonopt += scan_optind - st.last_nonopt;
  st.last_nonopt = scan_optind;
}

void initialize(const char* optstring) {
  st.first_nonopt = st.last_nonopt = scan_optind;
  st.next_char = nullptr;
  st.posixly_correct = getenv("POSIXLY_CORRECT");
  // A leading '-' in optstring wins over POSIXLY_CORRECT; a leading '+' or the variable alone
  // gives in-order scanning.
  if (optstring[0] == '-')
    st.ordering = SCAN_RETURN_IN_ORDER;
  else if (optstring[0] == '+' || st.posixly_correct)
    st.ordering = SCAN_IN_ORDER;
  else
    st.ordering = SCAN_PERMUTE;
  st.initialized = true;
}

template <typename... A>
void report(const char* format, A... args) {
  if (scan_opterr) fprintf(stderr, format, args...);
}

struct long_match {
  const long_option* found = nullptr;
  int index = -1;
  bool ambiguous = false;
};

// Finds the row named by name[0, len): an exact match wins at once, otherwise
// the first row it abbreviates, ambiguous when a second one does too.
long_match find_long(const long_option* longopts, const char* name, size_t len) {
  long_match m;
  int idx = 0;
  for (const long_option* p = longopts; p->name; ++p, ++idx) {
    // Rows shorter than len never match here, since the name has no terminator inside its first
    // len characters.
    if (strncmp(p->name, name, len) != 0) continue;
    // With rows "verbose" and "version", "vers" takes "verbose" and is marked ambiguous at
    // "version", while "version" returns at once at its own row.
    if (strlen(p->name) == len) {
      m.found = p;
      m.index = idx;
      m.ambiguous = false;
      return m;
    }
    if (!m.found) {
      m.found = p;
      m.index = idx;
    } else {
      m.ambiguous = true;
    }
  }
  return m;
}

int found_long(const long_match& m, int* longind) {
  if (longind) *longind = m.index;
  if (m.found->flag) {
    *m.found->flag = m.found->val;
    return 0;
  }
  return m.found->val;
}

// A long option in the element at scan_optind, its name at st.next_char.
// Returns the result, or -2 when the long-only entry should read it as short options.
int scan_long(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind, bool long_only,
              bool colon) {
  char* element = argv[scan_optind];
  char* name = st.next_char;
  char* name_end = name;
  while (*name_end && *name_end != '=') ++name_end;
  long_match m = find_long(longopts, name, static_cast<size_t>(name_end - name));
  bool double_dash = element[1] == '-';

  if (m.ambiguous) {
    report("%s: option `%s' is ambiguous\n", argv[0], element);
    st.next_char = nullptr;
    ++scan_optind;
    scan_optopt = 0;
    return '?';
  }
  if (m.found) {
    ++scan_optind;
    st.next_char = nullptr;
    if (*name_end == '=') {
      if (m.found->has_arg == SCAN_NO_ARGUMENT) {
        if (double_dash)
          report("%s: option `--%s' doesn't allow an argument\n", argv[0], m.found->name);
        else
          report("%s: option `%c%s' doesn't allow an argument\n", argv[0], element[0], m.found->name);
        scan_optopt = m.found->val;
        return '?';
      }
      scan_optarg = name_end + 1;
    } else if (m.found->has_arg == SCAN_REQUIRED_ARGUMENT) {
      if (scan_optind >= argc) {
        report("%s: option `%s' requires an argument\n", argv[0], element);
        scan_optopt = m.found->val;
        // A ':' at the start of the option letters turns a missing argument into ':' instead of
        // '?'.
        return colon ? ':' : '?';
      }
      // The next element is taken even if it starts with '-', so "--out -x" gives "-x"; an
      // optional argument without '=' leaves scan_optarg null.
      scan_optarg = argv[scan_optind++];
    }
    return found_long(m, longind);
  }
  // Under the long-only entry a single-dash name whose first letter is a short option returns -2,
  // so "-vx" with no matching long row is read as -v -x.
  if (!long_only || double_dash || !strchr(optstring, *name)) {
    if (double_dash)
      report("%s: unrecognized option `--%s'\n", argv[0], name);
    else
      report("%s: unrecognized option `%c%s'\n", argv[0], element[0], name);
    st.next_char = nullptr;
    ++scan_optind;
    scan_optopt = 0;
    return '?';
  }
  return -2;
}

// -W name: the name is in scan_optarg and scan_optind is past it.
int scan_w_form(int argc, char** argv, const long_option* longopts, int* longind, bool colon) {
  st.next_char = nullptr;
  // With no table or no matching row, 'W' is returned with scan_optarg still holding the name.
  if (!longopts) return 'W';
  char* name = scan_optarg;
  char* name_end = name;
  while (*name_end && *name_end != '=') ++name_end;
  long_match m = find_long(longopts, name, static_cast<size_t>(name_end - name));
  if (m.ambiguous) {
    report("%s: option `-W %s' is ambiguous\n", argv[0], name);
    return '?';
  }
  if (!m.found) return 'W';
  if (*name_end == '=') {
    if (m.found->has_arg == SCAN_NO_ARGUMENT) {
      report("%s: option `-W %s' doesn't allow an argument\n", argv[0], m.found->name);
      return '?';
    }
    scan_optarg = name_end + 1;
  } else if (m.found->has_arg == SCAN_REQUIRED_ARGUMENT) {
    if (scan_optind >= argc) {
      report("%s: option `%s' requires an argument\n", argv[0], argv[scan_optind - 1]);
      return colon ? ':' : '?';
    }
    scan_optarg = argv[scan_optind++];
  } else {
    // Clears the name so an option without an argument reports none.
    scan_optarg = nullptr;
  }
  return found_long(m, longind);
}

}  // namespace

void scan_state_reset() {
  scan_optind = 1;
  scan_optarg = nullptr;
  scan_opterr = 1;
  scan_optopt = '?';
  // A default state has initialized false, so the next scan reads optstring and the environment
  // afresh.
  st = scan_state{};
}

int scan_options_core(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind,
                      bool long_only) {
  scan_optarg = nullptr;
  if (argc < 1 || !argv) return -1;
  if (scan_optind == 0 || !st.initialized) {
    if (scan_optind == 0) scan_optind = 1;
    initialize(optstring);
  }
  // The ordering prefix is skipped before the colon test, so "+:ab" still asks for ':' on a
  // missing argument.
  if (optstring[0] == '-' || optstring[0] == '+') ++optstring;
  bool colon = optstring[0] == ':';

  if (!st.next_char || !*st.next_char) {
    if (st.last_nonopt > scan_optind) st.last_nonopt = scan_optind;
    if (st.first_nonopt > scan_optind) st.first_nonopt = scan_optind;
    if (st.ordering == SCAN_PERMUTE) {
      // A pending block with options read since it is moved behind them; with no block, a new one
      // starts here.
      if (st.first_nonopt != st.last_nonopt && st.last_nonopt != scan_optind)
        exchange(argv);
      else if (st.last_nonopt != scan_optind)
        st.first_nonopt = scan_optind;
      while (scan_optind < argc && is_nonoption(argv[scan_optind])) ++scan_optind;
      st.last_nonopt = scan_optind;
    }
    // Every element after "--" joins the skipped block, and scanning ends with last_nonopt at
    // argc.
    if (scan_optind < argc && strcmp(argv[scan_optind], "--") == 0) {
      ++scan_optind;
      if (st.first_nonopt != st.last_nonopt && st.last_nonopt != scan_optind)
        exchange(argv);
      else if (st.first_nonopt == st.last_nonopt)
        st.first_nonopt = scan_optind;
      st.last_nonopt = argc;
      scan_optind = argc;
    }
    if (scan_optind >= argc) {
      // Leaves scan_optind at the first non-option so the caller can read the operands in order.
      if (st.first_nonopt != st.last_nonopt) scan_optind = st.first_nonopt;
      st.next_char = nullptr;
      return -1;
    }
    char* element = argv[scan_optind];
    // PERMUTE never reaches here with a non-option, since the loop above skipped them all.
    if (is_nonoption(element)) {
      if (st.ordering == SCAN_IN_ORDER) return -1;
      scan_optarg = element;
      ++scan_optind;
      return 1;
    }
    bool double_dash = longopts && element[1] == '-';
    st.next_char = element + (double_dash ? 2 : 1);
    // Long-only reads "-v" as a short option when 'v' is one, but "-verbose" as a long name first.
    if (longopts && (double_dash || (long_only && (element[2] || !strchr(optstring, element[1]))))) {
      int r = scan_long(argc, argv, optstring, longopts, longind, long_only, colon);
      if (r != -2) return r;
    }
  }

  char c = *st.next_char++;
  const char* spec = strchr(optstring, c);
  // The last letter of a cluster moves on to the next element, where a following argument would
  // be.
  if (!*st.next_char) ++scan_optind;
  if (!spec || c == ':') {
    report(st.posixly_correct ? "%s: illegal option -- %c\n" : "%s: invalid option -- %c\n", argv[0], c);
    scan_optopt = static_cast<unsigned char>(c);
    return '?';
  }
  if (spec[0] == 'W' && spec[1] == ';') {
    if (*st.next_char) {
      scan_optarg = st.next_char;
      ++scan_optind;
    } else if (scan_optind >= argc) {
      report("%s: option requires an argument -- %c\n", argv[0], c);
      scan_optopt = static_cast<unsigned char>(c);
      st.next_char = nullptr;
      return colon ? ':' : '?';
    } else {
      scan_optarg = argv[scan_optind++];
    }
    return scan_w_form(argc, argv, longopts, longind, colon);
  }
  if (spec[1] == ':') {
    // An optional argument must be attached: "-ofile" sets scan_optarg, while "-o file" leaves it
    // null and file as the next element.
    if (spec[2] == ':') {
      if (*st.next_char) {
        scan_optarg = st.next_char;
        ++scan_optind;
      }
    } else if (*st.next_char) {
      scan_optarg = st.next_char;
      ++scan_optind;
    } else if (scan_optind >= argc) {
      report("%s: option requires an argument -- %c\n", argv[0], c);
      scan_optopt = static_cast<unsigned char>(c);
      c = colon ? ':' : '?';
    } else {
      scan_optarg = argv[scan_optind++];
    }
    st.next_char = nullptr;
  }
  // The unsigned cast keeps high-byte letters positive, away from -1.
  return static_cast<unsigned char>(c);
}

int scan_options(int argc, char** argv, const char* optstring) {
  return scan_options_core(argc, argv, optstring, nullptr, nullptr, false);
}

int scan_options_long(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind) {
  return scan_options_core(argc, argv, optstring, longopts, longind, false);
}

int scan_options_long_only(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind) {
  return scan_options_core(argc, argv, optstring, longopts, longind, true);
}
