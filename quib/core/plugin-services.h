// What the plugin target offers a front end's plugin host: the file verdicts,
// the recogniser hook, and opening a file (or archive member) for a plugin.
// Declared here so that the front end reaches them without the target itself;
// they are implemented with the plugin target (quib/formats/plugin.cpp).
#pragma once
#include <cstdint>

#include "quib/core/plugin-interface.h"
#include "quib/core/target.h"

struct quib;

// The plugin verdict of a file (quib.plugin_state).
enum : uint8_t {
  QUIB_PLUGIN_STATE_UNKNOWN = 0,
  QUIB_PLUGIN_STATE_CLAIMED = 1,
  QUIB_PLUGIN_STATE_NOT_CLAIMED = 2,
};

// The front end's recogniser: a claim marker for a claimed file, else null.
using quib_plugin_recogniser = quib_cleanup (*)(quib* file, bool known_used);

bool quib_is_plugin_target(const quib_target* target);
void quib_plugin_set_front_end_recogniser(quib_plugin_recogniser hook);
bool quib_plugin_call_front_end_recogniser(quib* file);
// Fills the record for offering the file to a plugin: the outermost real
// file's name, a descriptor, the data's offset and size.  False when the file
// cannot be opened.
bool quib_plugin_open_input(quib* file, quib_plugin_input_file* record);
// Releases a descriptor from quib_plugin_open_input; file is the archive
// member it was opened for, or null for a file of its own.
void quib_plugin_close_input_fd(quib* file, int32_t fd);
