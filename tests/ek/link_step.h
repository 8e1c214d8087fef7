// A piece of a link run the way the program runs it: a fatal message ends the
// link, the link's end runs the exit cleanups, and the ek process then ends
// with status 1.  Death tests of fatal messages run their step through this.
#pragma once
#include <utility>

#include "ek/base/ekmisc.h"
#include "support/alloc.h"

namespace ektest {

template <class Step>
void link_step(Step&& step) {
  std::forward<Step>(step)();
  if (ek_link_ended()) exit_with_cleanups(1);
}

}  // namespace ektest
