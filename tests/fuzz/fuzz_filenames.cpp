// Fuzzes the pure path routines under both name-rule tables.  Input: one byte
// choosing the table, then up to three NUL-separated names.  Checks that equal
// names hash alike, that base names point into the name and that the split
// components join back into the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/filenames.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const host_filename_rules& rules = (data[0] & 1) ? host_rules_dos : host_rules_posix;
  std::vector<std::string> names = fuzztest::pieces_between_nuls(data + 1, size - 1);
  names.resize(3);
  const char* a = names[0].c_str();
  const char* b = names[1].c_str();
  const char* c = names[2].c_str();

  const int cmp = filename_compare_with(rules, a, b);
  if ((cmp == 0) != (filename_compare_with(rules, b, a) == 0)) __builtin_trap();
  if (cmp == 0 && filename_hash_with(rules, a) != filename_hash_with(rules, b)) __builtin_trap();
  if (cmp == 0 && filename_compare_prefix_with(rules, a, b, data[0]) != 0) __builtin_trap();

  const char* base = path_basename_with(rules, a);
  if (base < a || base > a + names[0].size()) __builtin_trap();

  int count = 0;
  char** parts = split_directories_with(rules, a, &count);
  std::string joined;
  int seen = 0;
  for (char** p = parts; p && *p; ++p, ++seen) joined += *p;
  split_directories_free(parts);
  if (joined != names[0] || seen != count) __builtin_trap();

  std::string host_form = names[0];
  canonical_path_from_host_form(host_form.data());

  // A program without a directory part would be searched along PATH: skip it.
  if (path_basename_with(rules, a) != a) {
    char* r = relocate_prefix_with(rules, a, b, c, false);
    free(r);
  }
  return 0;
}
