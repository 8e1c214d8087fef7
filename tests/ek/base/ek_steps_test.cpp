// A link's sequence as a table of timed steps: the runner runs them in order
// under the timers the table names, and stops at the first step that failed or
// after which a fatal message ended the link; a fatal message through ek_fatal
// prints what ek_msg prints and gives the step its false.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/base/ekstep.h"
#include "support/pass-timer.h"

namespace {

struct step_log {
  std::vector<std::string> ran;
};

// A step that goes on, known by its letter.
template <char letter>
bool step(step_log& log) {
  log.ran.push_back(std::string(1, letter));
  return true;
}
bool step_fails(step_log& log) {
  log.ran.push_back("fails");
  return false;
}
// Says it went on, as a handler did once its fatal message was out.
bool step_ends_link_yet_goes_on(step_log& log) {
  log.ran.push_back("ends");
  ek_msg("%F%P: cannot go on\n");
  return true;
}
bool step_fatal(step_log& log) {
  log.ran.push_back("fatal");
  return ek_fatal("%F%P: cannot go on\n");
}

std::vector<std::string> pass_names() {
  std::vector<std::string> names;
  for (const pass_time_record& r : pass_time_records()) names.push_back(r.name);
  return names;
}

class StepTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_ended_forget();
    pass_timers_reset();
    pass_timers_enable(true);
  }
  void TearDown() override {
    ek_link_ended_forget();
    pass_timers_reset();
  }
};

TEST_F(StepTable, RunsEveryStepInOrderUnderTheTimersItNames) {
  static constexpr ek_step<step_log> steps[] = {
      {"first", step<'a'>},
      {nullptr, step<'b'>},  // goes on in "first"
      {"second", step<'c'>},
  };
  step_log log;
  EXPECT_TRUE(ek_run_steps(steps, log));
  EXPECT_EQ(log.ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pass_names(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(StepTable, StopsAtTheFirstStepThatFailsOrEndsTheLink) {
  struct row {
    const char* what;
    bool (*middle)(step_log&);
    std::vector<std::string> ran;
    bool ended;
  };
  const row rows[] = {
      {"a step that fails", step_fails, {"a", "fails"}, false},
      {"a fatal message a step does not return", step_ends_link_yet_goes_on, {"a", "ends"}, true},
      {"a fatal message a step returns", step_fatal, {"a", "fatal"}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ek_link_ended_forget();
    pass_timers_reset();
    pass_timers_enable(true);
    const ek_step<step_log> steps[] = {{"first", step<'a'>}, {nullptr, r.middle}, {"second", step<'c'>}};
    step_log log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ek_run_steps(steps, log));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.ran, r.ran);
    EXPECT_EQ(ek_link_ended(), r.ended);
    // The pass after the failed step never starts.
    EXPECT_EQ(pass_names(), (std::vector<std::string>{"first"}));
  }
}

TEST_F(StepTable, ARunWithoutStateTakesStepsOfNoArguments) {
  static int runs = 0;
  runs = 0;
  static constexpr ek_step<> steps[] = {{"only", [] { return ++runs > 0; }}, {nullptr, [] { return ++runs > 0; }}};
  EXPECT_TRUE(ek_run_steps(steps));
  EXPECT_EQ(runs, 2);
}

TEST_F(StepTable, AFatalCallSaysWhatTheFormatterSaysAndReturnsFalse) {
  testing::internal::CaptureStderr();
  ek_msg("%F%P: %s: cannot go on\n", "out");
  std::string by_msg = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ek_link_ended());
  ek_link_ended_forget();

  testing::internal::CaptureStderr();
  bool result = ek_fatal("%F%P: %s: cannot go on\n", "out");
  std::string by_fatal = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result);
  EXPECT_TRUE(ek_link_ended());
  EXPECT_EQ(by_fatal, "ek-test: out: cannot go on\n");
  EXPECT_EQ(by_fatal, by_msg);
}

}  // namespace
