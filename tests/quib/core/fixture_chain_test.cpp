// The fixture chain: a C file compiled for SPARC at build time must come out as
// a big-endian ELF32 SPARC relocatable object.
#include <gtest/gtest.h>

#include "testutil.h"

TEST(FixtureChain, CCompilesToSparcRelocatable) {
  auto r = ektest::run(std::string(EK_LLVM_READELF) + " -h " + ektest::fixture("chain.o"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ELF32"), std::string::npos);
  EXPECT_NE(r.output.find("big endian"), std::string::npos);
  EXPECT_NE(r.output.find("REL (Relocatable file)"), std::string::npos);
  EXPECT_NE(r.output.find("Sparc"), std::string::npos);
}
