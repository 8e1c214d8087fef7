// The plugin host: loading link-time-optimisation plugins (--plugin), passing
// them their options (--plugin-opt), offering them the inputs and archive
// members, and unloading them at exit.
#pragma once

struct lang_input_statement;

// Loads the named plugin library.
void plugin_load(const char* name);
// Hands an option to the plugin loaded last; false when none is loaded yet.
bool plugin_add_option(const char* arg);
// Calls every loaded plugin's entry point.
void plugin_load_all();
// Runs the plugins' cleanup hooks and unloads them (an exit cleanup).
void plugin_cleanup();
// Offers an archive member to the plugins; true when one claimed it.
bool plugin_claim_archive_member(lang_input_statement* input);
