// Fuzzes the plugin target's recogniser and symbol reader through the tests'
// own plugin: arbitrary bytes in a file (or the members of an archive made of
// them) are offered to the plugin, which claims those that start with its
// magic line and reports the symbols its directives describe.  Every symbol
// read back must have a name, the file as owner and a section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "quib/core/archive-map.h"
#include "quib/core/quib.h"
#include "quib/core/symbol.h"
#include "quib/formats/plugin.h"
#include "support/host.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

const std::string& input_path() {
  static const std::string path = host_temp_dir() + "/fuzz-plugin-" + std::to_string(getpid()) + ".o";
  return path;
}

void read_symbols(quib* file) {
  // Bytes another reader takes as an object (a Tektronix hex record needs only
  // '%' and three hex digits) are that reader's, not the plugin's.
  if (!quib_format_check(file, QUIB_FORMAT_OBJECT) || !quib_is_plugin_target(file->target)) return;
  if (file->plugin_state != QUIB_PLUGIN_STATE_CLAIMED) __builtin_trap();
  quib_symbol** syms = nullptr;
  int64_t n = quib_read_symbol_table(file, false, &syms);
  for (int64_t i = 0; i < n; i++)
    if (!syms[i]->name || syms[i]->owner != file || !syms[i]->section) __builtin_trap();
  free(syms);
}

void ignore_assertion(const char*, const char*, const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  quib_replace_assert_handler(ignore_assertion);  // unknown symbol kinds are reported that way
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  const std::string& path = input_path();
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) abort();
  if (size && fwrite(data, 1, size, out) != size) abort();
  fclose(out);
  if (quib* f = quib_open_for_reading(path.c_str(), nullptr)) {
    if (quib_format_check(f, QUIB_FORMAT_ARCHIVE)) {
      quib* member = nullptr;
      for (int i = 0; i < 8 && (member = quib_open_next_member(f, member)); i++) read_symbols(member);
    } else {
      read_symbols(f);
    }
    quib_close_file(f);
  }
  unlink(path.c_str());
  quib_replace_assert_handler(_quib_default_assert_handler);
  return 0;
}
