// The executable starts and answers --version.
#include <gtest/gtest.h>

#include "testutil.h"

TEST(EkExecutable, VersionExitsZero) {
  auto r = ektest::run(std::string(EK_BINARY) + " --version");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ek"), std::string::npos);
}
