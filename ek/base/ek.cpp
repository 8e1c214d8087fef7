// The record of the link under way (ek_run_begin makes it current) and the
// release of what the settings own.
#include "ek/base/ek.h"

#include <cstdlib>
#include <utility>

ek_run* ek_current_run = nullptr;

// The run-time paths and the -f list are the settings' own.
void ek_settings_release() {
  free(std::exchange(ek_cmdline().rpath, nullptr));
  free(std::exchange(ek_cmdline().rpath_link, nullptr));
  free(std::exchange(ek_cmdline().auxiliary_filters, nullptr));
}
