// The support library's process-wide state reset: one call that puts every
// module's start-up values back, for the program's start and for tests.
#include "support/alloc.h"
#include "support/demangle.h"
#include "support/getopt.h"
#include "support/pass-timer.h"
#include "support/replacement-file.h"
#include "support/tempfile.h"

void support_state_reset() {
  exit_cleanups_forget();
  scan_state_reset();
  current_demangling_style = DEMANGLE_AUTO;
  temp_directory_forget();
  pass_timers_reset();
  replacement_set_warning(nullptr);
  standard_streams_forget();
}
