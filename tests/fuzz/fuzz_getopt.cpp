// Fuzzes the option scanner over argument vectors made from the input (NUL
// separates elements; the first byte picks the entry and option string): the
// scan must end within a bound, never read outside the vector, and permuting
// must keep every element.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/getopt.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

const long_option long_table[] = {
    {"verbose", SCAN_NO_ARGUMENT, nullptr, 'v'},
    {"version", SCAN_NO_ARGUMENT, nullptr, 'V'},
    {"output", SCAN_REQUIRED_ARGUMENT, nullptr, 'o'},
    {"color", SCAN_OPTIONAL_ARGUMENT, nullptr, 'c'},
    {"in", SCAN_NO_ARGUMENT, nullptr, 'i'},
    {"input", SCAN_REQUIRED_ARGUMENT, nullptr, 'I'},
    {nullptr, 0, nullptr, 0},
};

const char* const option_strings[] = {"ab:c::W;", "-ab:v", "+a:b", ":ab:W;", "", "-"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t mode = data[0];
  std::vector<std::string> elements = fuzztest::pieces_between_nuls(data + 1, size - 1);
  elements.insert(elements.begin(), "fuzz");
  std::vector<std::string> storage = elements;
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(elements.size());
  const char* optstring = option_strings[(mode & 0x7) % 6];
  int entry = (mode >> 3) % 3;

  scan_optind = 0;
  scan_opterr = 0;
  // Every call consumes an element or a character of one.
  size_t bound = size + elements.size() + 2;
  size_t calls = 0;
  for (;;) {
    int idx = -1;
    int r = entry == 0   ? scan_options(argc, argv.data(), optstring)
            : entry == 1 ? scan_options_long(argc, argv.data(), optstring, long_table, &idx)
                         : scan_options_long_only(argc, argv.data(), optstring, long_table, &idx);
    if (r == -1) break;
    if (++calls > bound) abort();
    if (idx < -1 || idx > 5) abort();
  }
  if (scan_optind < 0 || scan_optind > argc) abort();
  std::vector<std::string> after(argv.begin(), argv.end() - 1);
  std::sort(after.begin(), after.end());
  std::sort(elements.begin(), elements.end());
  if (after != elements) abort();
  return 0;
}
