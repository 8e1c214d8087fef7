// A link's sequence as a table of steps, like the final link's pass table: each
// step names the pass timer it starts (or goes on in the running one), and the
// runner stops at the first step that failed or after which a fatal message
// ended the link, so the steps need not ask.
#pragma once
#include <cstddef>

#include "ek/base/ekmisc.h"
#include "support/pass-timer.h"

template <class... R>
struct ek_step {
  const char* timer;  // the pass this step starts; null: it goes on in the running pass
  bool (*run)(R&...);
};

// Runs the steps in order under their timers; false at the first that failed.
template <size_t N, class... R>
bool ek_run_steps(const ek_step<R...> (&steps)[N], R&... r) {
  pass_timer_sequence pass(steps[0].timer);
  for (size_t i = 0; i < N; i++) {
    if (i > 0 && steps[i].timer) pass.next(steps[i].timer);
    if (!steps[i].run(r...) || ek_link_ended()) return false;
  }
  return true;
}
