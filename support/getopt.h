// The command-line option scanner: short options (clustered, with attached or
// following arguments), long options after "--" (and after '-' for the
// long-only entry) with unambiguous abbreviations, and -W name.  It permutes the
// vector so that options come first, unless asked otherwise.
#pragma once
#include <cstdint>

enum : int32_t {
  SCAN_NO_ARGUMENT = 0,
  SCAN_REQUIRED_ARGUMENT = 1,
  SCAN_OPTIONAL_ARGUMENT = 2,
};

// One row of a long-option table; the table ends with a row whose name is null.
struct long_option {
  const char* name;
  int32_t has_arg;
  int32_t* flag;  // when set, value is stored here and 0 returned
  int32_t val;
};

// Scanner state, shared by all entries.  Setting scan_optind to 0 restarts the
// scanner with a fresh initialisation (POSIXLY_CORRECT is read again).
extern int scan_optind;
extern char* scan_optarg;
extern int scan_opterr;
extern int scan_optopt;

// Back to the start-up state: scan_optind 1, no argument, errors reported.
void scan_state_reset();

int scan_options(int argc, char** argv, const char* optstring);
int scan_options_long(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind);
int scan_options_long_only(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind);
int scan_options_core(int argc, char** argv, const char* optstring, const long_option* longopts, int* longind,
                      bool long_only);
