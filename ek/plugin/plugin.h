// The plugin host: link-time-optimisation plugins named by -plugin are loaded,
// offered every input, told when all symbols are read and asked how their
// symbols resolved; the objects they compile are added back to the link.
// What the layout engine calls is declared with the rescan (ek/layout).
#pragma once
#include "ek/layout/eklang-plugin.h"
#include "quib/core/quib.h"

// -plugin: loads the library (fatal, and false, when it cannot be loaded).
bool plugin_load(const char* name);
// -plugin-opt: queues an option for the last plugin loaded; false (and the
// error name "<no plugin>") when none is loaded yet.
bool plugin_add_option(const char* text);
// After the options: enters every plugin and installs the recogniser; false
// after a fatal message.
bool plugin_load_all();
// The recogniser installed in the object library: the claim marker when a
// plugin claims the file, else null.
quib_cleanup plugin_claim_file(quib* file, bool known_used);
// The claim marker; it does nothing.
void plugin_noop_claim_result(quib* file);
// At exit: every plugin's cleanup hook, then the library is unloaded.
void plugin_cleanup();
// Unloads what is left and forgets every plugin (the start of a link).
void plugin_state_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void plugin_run_part(ek_run* run, bool make);
