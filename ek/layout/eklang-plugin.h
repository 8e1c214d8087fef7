// The layout engine and link-time-optimisation plugins: the rescan that takes
// in what the plugins add once all symbols are read, and the plugin host's
// operations that the file opener and the rescan call.  Those are declared
// here, below the host, and implemented by it (ek/plugin).
#pragma once
#include <cstdint>

struct lang_input_statement;

// ---- the plugin host's operations ----
// Offers the statement's file to the plugins; a claimed file is replaced by
// the plugin's object.  True when claimed.
bool plugin_claim_archive_member(lang_input_statement* input);
// Whether the plugins have been told that all symbols are read.
bool plugin_claiming_done();
// Runs the all-symbols-read hooks: 0, or -1 when a plugin reported an error.
int32_t plugin_all_symbols_read();
// The name of the plugin that reported an error, or "<no plugin>".
const char* plugin_error_name();

// ---- the rescan ----
// After the inputs are opened: tells the plugins that all symbols are read,
// opens what they added and places it, then opens the inputs again for the
// references the new objects make.  False after a fatal message.
bool lang_plugin_rescan();
