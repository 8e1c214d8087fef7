// Every test executable runs its tests under one link record, as a link runs
// under its own (ek_run_begin): the tests that drive the front end's modules
// directly find their state there.  ek_link makes its own and restores this one.
#include <gtest/gtest.h>

#include "ek/driver/ekmain.h"

namespace {

class link_record_environment : public ::testing::Environment {
 public:
  // The record stays to the end of the process, like the state it holds.
  void SetUp() override { ek_run_begin(); }
};

[[maybe_unused]] const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new link_record_environment);

}  // namespace
