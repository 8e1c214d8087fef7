// The "plugin" target: files that only a link-time-optimisation plugin can
// read are recognised when a plugin claims them and carry the symbols it
// reports.  The front end installs its own recogniser here; without one the
// library loads a named plugin (or those of its plugin directories) itself.
#pragma once
#include <cstdint>

#include "quib/core/target.h"
#include "quib/formats/plugin-interface.h"

struct quib;
struct quib_symbol;
struct quib_section;

// The plugin verdict of a file (quib.plugin_state).
enum : uint8_t {
  QUIB_PLUGIN_STATE_UNKNOWN = 0,
  QUIB_PLUGIN_STATE_CLAIMED = 1,
  QUIB_PLUGIN_STATE_NOT_CLAIMED = 2,
};

// A claimed file's format data: the plugin's symbols, owned by the plugin.
struct quib_plugin_file_data {
  int32_t count;
  const quib_plugin_symbol* symbols;
};

// One plugin library the library has tried, kept for the life of the process.
struct quib_plugin_record {
  quib_plugin_claim_file_fn claim_file;
  quib_plugin_claim_file_v2_fn claim_file_v2;
  bool has_symbol_types;
  quib_plugin_record* next;
  char* name;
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
void quib_plugin_set_plugin_name(const char* name);
void quib_plugin_set_program_name(const char* path);
bool quib_plugin_any_loaded();
// Forgets the hook, the named library, the program path and the plugin list.
void _quib_plugin_state_reset();

// The vector's own slots.
quib_cleanup quib_plugin_op_check_format(quib* file);
int64_t quib_plugin_op_symtab_upper_bound(quib* file);
int64_t quib_plugin_op_read_symtab(quib* file, quib_symbol** array);
quib_symbol* quib_plugin_op_new_symbol(quib* file);
int32_t quib_plugin_op_headers_size(quib* file, quib_link_context* link);
void quib_plugin_op_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail);
int32_t quib_plugin_op_core_pid(quib* file);
int32_t quib_plugin_op_core_failing_signal(quib* file);
const char* quib_plugin_op_core_failing_command(quib* file);
bool quib_plugin_op_print_private_file_data(quib* file, FILE* stream);
bool quib_plugin_op_copy_private_symbol_data(quib* in_file, quib_symbol* in_symbol, quib* out_file,
                                             quib_symbol* out_symbol);
bool quib_plugin_op_copy_private_section_data(quib* in_file, quib_section* in_section, quib* out_file,
                                              quib_section* out_section);
bool quib_plugin_op_copy_private_file_data(quib* in, quib* out);
