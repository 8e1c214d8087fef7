// Version references ek cannot honour: a library symbol whose .gnu.version
// entry names a definition or a needed version the library lacks, and a
// name@VERSION definition of a shared output that no version node holds.
// Each link fails with the one message of its fault, and the message that
// follows it gives the code that fault set, never an older one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/shared_object_bytes.h"
#include "tests/ek/ek_e2e_fixture.h"

using sotest::shared_object;

namespace {

class VersionFaults : public e2e::Link {
 protected:
  std::string tag() const override { return "version-faults"; }
};

// The lines ek printed, in order, each without the program name before it.
std::vector<std::string> lines_of(const std::string& text) {
  const std::string program = std::string(EK_BINARY) + ": ";
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    out.push_back(line.starts_with(program) ? line.substr(program.size()) : "(unnamed) " + line);
    at = end + 1;
  }
  return out;
}

TEST_F(VersionFaults, EachFaultIsToldOnceWithItsCode) {
  assemble("main", "  .text\n  .globl _start\n_start:\n  call foo\n  nop\n  ta 0\n");
  // foo@VERX is defined, and no version script gives the node.
  assemble("symver", "  .text\n  .globl foo_impl\nfoo_impl:\n  retl\n  nop\n  .symver foo_impl, foo@VERX\n");
  // Version 5 of a library with two definitions (its base and V1).
  shared_object past_definitions;
  past_definitions.soname("libpast.so").define("foo", sotest::symbol::text, 5);
  past_definitions.version_defs = {"V1"};
  put("libpast.so", past_definitions.build());
  // A reference of version 3 in a library that needs no versions at all.
  shared_object unneeded;
  unneeded.soname("libneed.so").define("foo").refer("bar", 3);
  unneeded.with_versym = true;
  put("libneed.so", unneeded.build());

  struct row {
    const char* what;
    std::string arguments;
    std::vector<std::string> expected;
  } rows[] = {
      {"a definition past the library's versions",
       "-o prog main.o libpast.so",
       {"libpast.so: foo: invalid version 5 (max 2)", "libpast.so: error adding symbols: bad value"}},
      {"a needed version the library does not list",
       "-o prog main.o libneed.so",
       {"libneed.so: bar: invalid needed version 3", "libneed.so: error adding symbols: bad value"}},
      {"a version no node holds",
       "-shared -o libout.so symver.o",
       {"libout.so: version node not found for symbol foo@VERX", "failed to set dynamic section sizes: bad value"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto result = ek(r.arguments);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(lines_of(result.output), r.expected) << result.output;
  }
}

}  // namespace
