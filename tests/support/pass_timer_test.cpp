// The per-pass timer records: names by nesting, runs and time adding up,
// order of first run, and nothing measured while timing is off or across a reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/host.h"
#include "support/pass-timer.h"

namespace {

class PassTimer : public ::testing::Test {
 protected:
  void SetUp() override { pass_timers_reset(); }
  void TearDown() override { pass_timers_reset(); }
};

// Burns processor time until at least usec more have been used.
void spin(int64_t usec) {
  int64_t until = host_cpu_time_usec() + usec;
  volatile uint64_t sink = 0;
  while (host_cpu_time_usec() < until) sink = sink + 1;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const pass_time_record& r : pass_time_records()) out.push_back(r.name);
  return out;
}

TEST_F(PassTimer, NestedPassesAreNamedUnderTheirEnclosingPassInOrderOfFirstRun) {
  pass_timers_enable(true);
  {
    pass_timer_sequence top("layout");
    for (int i = 0; i < 3; ++i) {
      scoped_pass_timer inner("size");
      spin(200);
    }
    top.next("write");
    {
      scoped_pass_timer link("final-link");
      pass_timer_sequence steps("input-pass");
      steps.next("symbols");
      spin(200);
    }
    scoped_pass_timer again("size");  // the same leaf under another pass is another record
  }
  EXPECT_EQ(names(),
            (std::vector<std::string>{"layout", "layout/size", "write", "write/final-link",
                                      "write/final-link/input-pass", "write/final-link/symbols", "write/size"}));
  auto records = pass_time_records();
  EXPECT_EQ(records[1].runs, 3u);
  EXPECT_EQ(records[1].depth, 1);
  EXPECT_EQ(records[1].parent, 0);
  EXPECT_EQ(records[5].depth, 2);
  EXPECT_GE(records[1].usec, 600);
  // An enclosing pass holds the time of the passes inside it.
  EXPECT_GE(records[0].usec, records[1].usec);
  EXPECT_GE(records[3].usec, records[5].usec);
  for (const pass_time_record& r : records) EXPECT_EQ(r.runs, r.name == "layout/size" ? 3u : 1u) << r.name;
}

TEST_F(PassTimer, NothingIsMeasuredWhileTimingIsOff) {
  {
    scoped_pass_timer off("layout");
    pass_timer_sequence seq("a");
    seq.next("b");
  }
  EXPECT_TRUE(pass_time_records().empty());
  EXPECT_FALSE(pass_timers_enabled());
}

TEST_F(PassTimer, FinishEndsTheRunningPassAndAResetDropsWhatRan) {
  pass_timers_enable(true);
  pass_timer_sequence seq("first");
  seq.finish();
  {
    scoped_pass_timer second("second");  // at the top again, not under "first"
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "second"}));

  {
    scoped_pass_timer across("across");
    support_state_reset();  // what a test's fresh start does inside a pass
    EXPECT_FALSE(pass_timers_enabled());
    pass_timers_enable(true);
  }
  // The pass begun before the reset records nothing and leaves the nesting alone.
  EXPECT_TRUE(pass_time_records().empty());
  { scoped_pass_timer after("after"); }
  EXPECT_EQ(names(), (std::vector<std::string>{"after"}));
}

}  // namespace
