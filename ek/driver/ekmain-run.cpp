// The link's record: a fresh one for each link, with every module's part,
// made current for the link and freed after it.  The parts are made in the
// order of the layers and freed in the reverse order.
#include <iterator>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekelf-needed.h"
#include "ek/emul/ekemul-elf.h"
#include "ek/layout/ekcref.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-ctor.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-map.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/plugin/plugin.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"

namespace {

// The parts whose records the modules' headers declare.
void shared_parts(ek_run* run, bool make) {
  ek_run_part(run->ek_asneeded, make);
  ek_run_part(run->lex_shared, make);
  ek_run_part(run->exp_state, make);
  ek_run_part(run->file_lists, make);
  ek_run_part(run->set_table, make);
  ek_run_part(run->lang_layout, make);
  ek_run_part(run->ekelf_options, make);
}

// Every part, lowest layer first; the modules make their own.
constexpr void (*parts[])(ek_run*, bool) = {
    shared_parts,         ekmisc_run_part,   lex_scanner_run_part,  script_grammar_run_part, exp_definedness_run_part,
    lang_script_run_part, lang_mri_run_part, lang_version_run_part, lang_open_run_part,      lang_wild_run_part,
    lang_size_run_part,   lang_map_run_part, lang_driver_run_part,  cref_run_part,           ekelf_needed_run_part,
    ekelf_hooks_run_part, plugin_run_part,   ek_callbacks_run_part,
};

}  // namespace

ek_run* ek_run_begin() {
  ek_run* previous = ek_current_run;
  auto* run = new ek_run{};
  for (auto* part : parts) part(run, true);
  ek_current_run = run;
  return previous;
}

void ek_run_end(ek_run* previous) {
  ek_run* run = ek_current_run;
  for (size_t i = std::size(parts); i-- > 0;) parts[i](run, false);
  delete run;
  ek_current_run = previous;
}
