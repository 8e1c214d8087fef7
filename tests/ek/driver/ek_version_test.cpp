// The executable's version requests: -v, -V and --version print the banner
// and end with status 0.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {
const std::string banner = "Vethra ek (pelk-v2.3.0) 2.42\n";
}

TEST(EkExecutable, VersionExitsZero) {
  auto r = ektest::run(std::string(EK_BINARY) + " --version");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind(banner, 0), 0u) << r.output;
  EXPECT_GT(r.output.size(), banner.size());  // the notices follow
}

TEST(EkExecutable, ShortVersionPrintsOnlyTheBanner) {
  auto r = ektest::run(std::string(EK_BINARY) + " -v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, banner);
}

TEST(EkExecutable, CapitalVListsTheEmulations) {
  auto r = ektest::run(std::string(EK_BINARY) + " -V");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, banner + "  Supported emulations:\n   elf32_sparc\n");
}
