// The plugin host of this build: no plugin can be loaded, so naming one ends
// the link with a message instead of linking as if the plugin had run.
#include "ek/plugin/plugin.h"

#include "ek/base/ekmisc.h"

void plugin_load(const char* name) {
  ek_msg("%F%P: %s: error loading plugin: %s\n", name, "this ek is built without the plugin host");
}

// Only reached after a plugin was loaded, which never happens here.
bool plugin_add_option(const char*) { return false; }
void plugin_load_all() {}
void plugin_cleanup() {}
bool plugin_claim_archive_member(lang_input_statement*) { return false; }
