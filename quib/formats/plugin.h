// The "plugin" target: files that only a link-time-optimisation plugin can
// read are recognised when a plugin claims them and carry the symbols it
// reports.  The front end installs its own recogniser here; without one the
// library loads a named plugin (or those of its plugin directories) itself.
#pragma once
#include <cstdint>

#include "quib/core/plugin-interface.h"
#include "quib/core/plugin-services.h"
#include "quib/core/target.h"

struct quib;
struct quib_symbol;
struct quib_section;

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
