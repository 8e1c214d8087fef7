// The record of the link under way (ek_run_begin makes it current), the
// files it read that no input names, and the release of what the settings own.
#include "ek/base/ek.h"

#include <cstdlib>
#include <utility>

ek_run* ek_current_run = nullptr;

const ek_read_file& ek_note_read_file(const char* what, const char* name, int fd) {
  ek_read_file f{what, name, {}, false};
  f.examined = fd >= 0 ? host_fstat_info(fd, &f.info) : host_stat_info(name, &f.info);
  return ek_driver().read_files.emplace_back(std::move(f));
}

// The run-time paths and the -f list are the settings' own.
void ek_settings_release() {
  free(std::exchange(ek_cmdline().rpath, nullptr));
  free(std::exchange(ek_cmdline().rpath_link, nullptr));
  free(std::exchange(ek_cmdline().auxiliary_filters, nullptr));
}
