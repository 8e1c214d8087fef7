// Stand-ins for front-end services other modules will provide (see ekpending.h).  They
// keep the start-up road runnable: options that name inputs are recorded, and
// a link that gets as far as the layout engine stops with a clear message.
#include "ek/ekpending.h"

#include "ek/ekfile.h"

#include "ek/ek.h"
#include "ek/ekemul.h"
#include "ek/eklang.h"
#include "ek/ekmain.h"
#include "ek/ekmisc.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// ---- link client callbacks and library hooks ----
const quib_link_client_ops ek_link_client_ops = {};

static quib_error_handler ek_previous_error_handler = nullptr;
static quib_assert_handler ek_previous_assert_handler = nullptr;

// Library messages count as warnings for --fatal-warnings.
static void ek_error_hook(const char* format, quib_msg_args args) {
  if (ek_config.fatal_warnings) ek_config.make_executable = false;
  ek_previous_error_handler(format, args);
}

// A library assertion fails the link; the old handler prints it.
static void ek_assert_hook(const char* format, const char* version, const char* file, int line) {
  ek_config.make_executable = false;
  ek_previous_assert_handler(format, version, file, line);
}

void ek_install_library_hooks() {
  ek_previous_assert_handler = quib_replace_assert_handler(ek_assert_hook);
  ek_previous_error_handler = quib_replace_error_handler(ek_error_hook);
}
void ek_add_wrap_symbol(const char*) {}
void ek_add_keep_symbols(const char*) {}
void ek_add_notice_symbol(const char*) {}
void ek_add_ignored_undefined(const char*) {}

// ---- layout engine ----
void lang_run() { ek_msg("%F%P: linking is not available yet: the layout engine is not built in\n"); }
void lang_add_undefined(const char*) {}
void lang_add_required(const char*) {}
void lang_set_entry(const char*, bool) {}
const char* lang_entry_symbol(bool* from_command_line) {
  *from_command_line = false;
  return nullptr;
}
void lang_add_undefined_entry(const char*, bool) {}
static bool output_name_from_command_line = false;
void lang_set_output_name(const char* name, bool from_script) {
  if (from_script && output_name_from_command_line) return;
  if (!from_script) output_name_from_command_line = true;
  ek_output_filename = name;
}
void lang_set_output_format(const char*, const char*, const char*, bool) {}
void lang_new_target_statement(const char*) {}
void lang_add_output_statement() {}
const char* lang_output_target_name() { return ek_current_emulation->output_target; }
// Until the layout engine keeps its own mark, an output on the link context counts as opened.
bool lang_output_opened() { return ek_link_context.output != nullptr; }
void lang_begin_group() {}
void lang_end_group() {}
void lang_add_section_address(const char*, uint64_t, const char*) {}
void lang_add_unique_pattern(const char*) {}
void lang_add_exclude_libs(const char*) {}
void lang_strip_empty_sections() {}
void lang_relax_loop() {}
void lang_map() {}
bool lang_has_nocrossrefs() { return false; }
void lang_check_nocrossrefs() {}
void lang_print_memory_usage() {}
void output_cref(FILE*) {}
void exp_create_definedness_table() {}
void exp_free_definedness_table() {}
void lang_choose_output_endian() {}
void lang_move_syms_off_excluded_sections() {}
void lang_set_output_arch_mach(quib*) {}

// ---- script scanner and grammar ----
void script_parse() {}
void lex_version_patterns_cpp_new() {}
void lex_version_patterns_cpp_typeinfo() {}
void lang_add_export_symbol(const char*) {}
void lang_read_export_list() {}
void lang_finish_export_list(bool) {}
void ek_pending_print_elf_options_help(FILE*) {}

// ---- plugin host ----
void plugin_load(const char*) {}
bool plugin_add_option(const char*) { return true; }
void plugin_load_all() {}
void plugin_cleanup() {}

// ---- write phase ----
void ek_write_output() {}

// ---- formatter records ----
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc) { fprintf(stream, "%p", static_cast<const void*>(reloc)); }

// ---- the elf32_sparc emulation, until its own module lands ----
static void sparc_emul_init_defaults() {
  input_flags_template.dynamic = 1;
  ek_link_context.check_relocs_after_open = 1;
  ek_config.dynamic_linking_supported = true;
  ek_config.segment_split = false;
  ek_link_context.relro = 0;
  ek_link_context.separate_code = 0;
  ek_link_context.execstack_warnings = 2;
  ek_link_context.execstack_errors = 0;
  ek_link_context.rwx_warnings |= 1;
  ek_link_context.rwx_errors = 0;
  ek_link_context.execstack_when_note_missing = 1;
}
static void sparc_emul_nothing() {}
static const char* sparc_emul_builtin_script(bool* is_file) {
  *is_file = false;
  return "";
}

static ek_emulation ek_emulation_elf32_sparc = {
    sparc_emul_init_defaults,
    emul_std_syslib_command,
    emul_std_hll_command,
    emul_std_options_parsed,
    nullptr,
    emul_std_inputs_opened,
    emul_std_relocs_checked,
    emul_std_prepare_orphans,
    sparc_emul_nothing,
    emul_std_configure_output_arch,
    emul_std_input_target,
    emul_std_before_sizing,
    sparc_emul_builtin_script,
    "elf32_sparc",
    "elf32-sparc",
    emul_std_link_done,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ek_emulation* const ek_emulation_list[] = {&ek_emulation_elf32_sparc, nullptr};

