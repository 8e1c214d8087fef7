// Stand-ins for front-end services other modules will provide (see ekpending.h).  They
// keep the start-up road runnable: options that name inputs are recorded, and
// a link that gets as far as the layout engine stops with a clear message.
#include "ek/ekpending.h"

#include "ek/ekfile.h"

#include "ek/ek.h"
#include "ek/ekemul.h"
#include "ek/eklang.h"
#include "ek/ekmain.h"
#include "ek/ekexp.h"
#include "ek/ekmisc.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/core/quib.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/host.h"

#include <cerrno>
#include <string>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const ek_script_position* const here = nullptr;  // %pS: where the scanner is

// ---- link client callbacks and library hooks ----
// The front end's formatters serve the message slots; every other callback is a
// stand-in until its owner lands, and a link that reaches one stops there.
static bool callback_not_available(const char* slot) {
  ek_msg("%F%P: linking is not available yet: the link callback %s is not built in\n", slot);
  return false;
}

const quib_link_client_ops ek_link_client_ops = {
    .include_archive_member = [](quib_link_context*, quib*, const char*, quib**) {
      return callback_not_available("include_archive_member");
    },
    .multiple_definition = [](quib_link_context*, quib_link_sym*, quib*, quib_section*,
                              uint64_t) { callback_not_available("multiple_definition"); },
    .common_conflict = [](quib_link_context*, quib_link_sym*, quib*, uint32_t,
                          uint64_t) { callback_not_available("common_conflict"); },
    .set_element = [](quib_link_context*, quib_link_sym*, uint32_t, quib*, quib_section*,
                      uint64_t) { callback_not_available("set_element"); },
    .constructor_entry = [](quib_link_context*, bool, const char*, quib*, quib_section*,
                            uint64_t) { callback_not_available("constructor_entry"); },
    .linker_warning = [](quib_link_context*, const char*, const char*, quib*, quib_section*,
                         uint64_t) { callback_not_available("linker_warning"); },
    .undefined_reference = [](quib_link_context*, const char*, quib*, quib_section*, uint64_t,
                              bool) { callback_not_available("undefined_reference"); },
    .reloc_overflow = [](quib_link_context*, quib_link_sym*, const char*, const char*, int64_t, quib*,
                         quib_section*, uint64_t) { callback_not_available("reloc_overflow"); },
    .dangerous_reloc = [](quib_link_context*, const char*, quib*, quib_section*,
                          uint64_t) { callback_not_available("dangerous_reloc"); },
    .reloc_to_omitted_symbol = [](quib_link_context*, const char*, quib*, quib_section*,
                                  uint64_t) { callback_not_available("reloc_to_omitted_symbol"); },
    .symbol_notice = [](quib_link_context*, quib_link_sym*, quib_link_sym*, quib*, quib_section*, uint64_t,
                        uint32_t) { return callback_not_available("symbol_notice"); },
    .error_message = ek_msg_args,
    .info_message = ek_msg_stdout_args,
    .map_message = ek_msg_map_args,
    .segment_override = [](quib_link_context*, quib*, quib_section*, quib_section*, bool) {
      return callback_not_available("segment_override");
    },
    .ctf_strtab = [](elf_strtab*) { callback_not_available("ctf_strtab"); },
    .ctf_add_symbol = [](int32_t, const elf_isym*) { callback_not_available("ctf_add_symbol"); },
    .ctf_add_dynsym = [](int32_t, const elf_isym*) { callback_not_available("ctf_add_dynsym"); },
    .ctf_emit = [](quib*) { callback_not_available("ctf_emit"); },
};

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
void lang_add_undefined_entry(const char*, bool) {}
void lang_strip_empty_sections() {}
void lang_relax_loop() {}
void lang_map() {}
bool lang_has_nocrossrefs() { return false; }
void lang_check_nocrossrefs() {}
void lang_print_memory_usage() {}
void output_cref(FILE*) {}
void lang_choose_output_endian() {}
void lang_move_syms_off_excluded_sections() {}
void lang_set_output_arch_mach(quib*) {}
quib_section* lang_section_for_dot() { return quib_abs_section; }
void lang_attach_wild_to_trie(lang_wild_statement*) {}

// ---- memory regions ----
lang_memory_region* lang_memory_region_list = nullptr;
static lang_memory_region** region_list_tail = &lang_memory_region_list;

void lang_regions_reset() {
  lang_memory_region_list = nullptr;
  region_list_tail = &lang_memory_region_list;
}

lang_memory_region* lang_region_lookup(const char* name, bool create) {
  if (!name) return nullptr;
  for (lang_memory_region* r = lang_memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next)
      if (strcmp(n->name, name) == 0) {
        if (create) ek_msg("%P:%pS: warning: redeclaration of memory region `%s'\n", here, name);
        return r;
      }
  if (!create && strcmp(name, "*default*") != 0)
    ek_msg("%P:%pS: warning: memory region `%s' not declared\n", here, name);
  auto* r = static_cast<lang_memory_region*>(lang_pool_alloc(sizeof(lang_memory_region)));
  memset(static_cast<void*>(r), 0, sizeof *r);
  size_t length = strlen(name);
  auto* copy = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(copy, name, length + 1);
  r->names.name = copy;
  r->length = UINT64_MAX;
  *region_list_tail = r;
  region_list_tail = &r->next;
  return r;
}

void lang_add_region_alias(const char* alias, const char* region_name) {
  if (strcmp(alias, "*default*") == 0 || strcmp(region_name, "*default*") == 0)
    ek_msg("%F%P:%pS: error: alias for default memory region\n", here);
  lang_memory_region* target = nullptr;
  for (lang_memory_region* r = lang_memory_region_list; r; r = r->next)
    for (lang_memory_region_name* n = &r->names; n; n = n->next) {
      if (strcmp(n->name, alias) == 0)
        ek_msg("%F%P:%pS: error: redefinition of memory region alias `%s'\n", here, alias);
      if (strcmp(n->name, region_name) == 0) target = r;
    }
  if (!target) ek_msg("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", here, region_name, alias);
  auto* n = static_cast<lang_memory_region_name*>(lang_pool_alloc(sizeof(lang_memory_region_name)));
  n->name = alias;
  n->next = target->names.next;
  target->names.next = n;
}

void lang_set_region_attributes(lang_memory_region* region, const char* attributes, bool inverted) {
  for (const char* p = attributes; *p; ++p) {
    uint32_t* word = inverted ? &region->not_flags : &region->flags;
    switch (*p) {
      case '!': inverted = !inverted; break;
      case 'a': case 'A': *word |= QUIB_SEC_ALLOC; break;
      case 'i': case 'I': case 'l': case 'L': *word |= QUIB_SEC_LOAD; break;
      case 'r': case 'R': *word |= QUIB_SEC_READONLY; break;
      case 'w': case 'W': *word |= QUIB_SEC_DATA; break;
      case 'x': case 'X': *word |= QUIB_SEC_CODE; break;
      default: ek_msg("%F%P: invalid character %s (%d) in flags\n", std::string(1, *p).c_str(), static_cast<int32_t>(*p));
    }
  }
}

void lang_set_regions(lang_memory_region** region, lang_memory_region** load_region, const char* region_name,
                      const char* load_region_name, bool has_load_address, bool has_address) {
  lang_memory_region* load = load_region_name ? lang_region_lookup(load_region_name, false) : nullptr;
  *load_region = load;
  if (load && !has_address && strcmp(region_name, "*default*") == 0)
    *region = load;
  else
    *region = lang_region_lookup(region_name, false);
  if (has_load_address && load_region_name)
    ek_msg("%X%P:%pS: section has both a load address and a load region\n", here);
}

// ---- script scanner and grammar ----
void lang_add_export_symbol(const char*) {}
void lang_read_export_list() {}
void lang_finish_export_list(bool) {}
void ek_pending_print_elf_options_help(FILE*) {}

// ---- plugin host ----
void plugin_load(const char*) {}
bool plugin_add_option(const char*) { return true; }
void plugin_load_all() {}
void plugin_cleanup() {}

// ---- section matching, output sections, orphans: stand-ins until the section
// placement modules land; nothing is matched or placed ----
void lang_match_all_inputs() {}
void lang_reset_wild_matches(lang_statement*) {}
void lang_apply_sort_section(lang_statement*) {}
void lang_assign_input_sections(lang_statement*, lang_output_section_statement*) {}
void lang_process_inserts(lang_statement**) {}
void lang_place_orphans() {}
void lang_clear_link_orders() {
  for (lang_output_section_statement* os = output_section_list.head; os; os = os->next)
    if (os->constraint >= 0 && os->output_section) os->output_section->map_head = os->output_section->map_tail = nullptr;
}
const char* lang_archive_separator(const char* pattern) { return strchr(pattern, ':'); }

// ---- sizing, regions, constructor sets: stand-ins until the sizing modules
// land.  Assignments outside output sections are evaluated, so that symbols
// the command line and the scripts define get their values ----
quib_section* current_section_for_dot = nullptr;
bool prefer_next_section = false;
void lang_compute_octets_shift(quib_section*) {}
uint64_t lang_do_assignments_1(lang_statement* first, lang_output_section_statement* os, uint64_t dot, bool*) {
  for (lang_statement* s = first; s; s = s->next)
    if (s->kind == stmt_assignment) exp_eval_with_dot(lang_record<lang_assignment_statement>(s)->exp, os, os ? os->output_section : nullptr, &dot);
  return dot;
}
bool lang_allocate_common(quib_link_sym* entry, uint32_t) {
  if (entry->state != QUIB_LINK_COMMON) return true;
  quib* out = ek_link_context.output;
  if (!quib_link_define_common(out, &ek_link_context, entry))
    ek_msg("%F%P: could not define common symbol `%pT': %E\n", entry->string);
  return true;
}
void lang_find_relro_sections(lang_statement*, bool*) {}
void lang_size_pass(bool*, bool) {}
void lang_eval_memory_regions(bool) {}
void set_table_emit() {}

// ---- formatter records ----
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc) { fprintf(stream, "%p", static_cast<const void*>(reloc)); }

// ---- the elf32_sparc emulation, until its own module lands ----
static void sparc_emul_init_defaults() {
  file_set_output_arch("sparc", QUIB_ARCH_SPARC);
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

// The optional hooks, null here, take their dispatcher's default.
static ek_emulation ek_emulation_elf32_sparc = {
    .init_defaults = sparc_emul_init_defaults,
    .syslib_command = emul_std_syslib_command,
    .hll_command = emul_std_hll_command,
    .options_parsed = emul_std_options_parsed,
    .pre_plugin_symbols = nullptr,
    .inputs_opened = emul_std_inputs_opened,
    .relocs_checked = emul_std_relocs_checked,
    .prepare_orphans = emul_std_prepare_orphans,
    .addresses_assigned = sparc_emul_nothing,
    .configure_output_arch = emul_std_configure_output_arch,
    .default_input_target = emul_std_input_target,
    .before_sizing = emul_std_before_sizing,
    .builtin_script = sparc_emul_builtin_script,
    .name = "elf32_sparc",
    .output_target = "elf32-sparc",
    .link_done = emul_std_link_done,
    .add_output_statements = nullptr,
    .open_library_in_dir = nullptr,
    .place_orphan_section = nullptr,
    .plugins_loaded = nullptr,
    .preparse_args = nullptr,
    .extend_options = nullptr,
    .handle_extra_option = nullptr,
    .claim_unknown_file = nullptr,
    .print_options_help = nullptr,
    .claim_known_file = nullptr,
    .library_candidates = nullptr,
    .adjust_version_pattern = nullptr,
    .map_file_extra = nullptr,
    .ctf_emit_early = nullptr,
    .ctf_string_table = nullptr,
    .ctf_dynamic_symbol = nullptr,
    .map_symbol_line = nullptr,
};

ek_emulation* const ek_emulation_list[] = {&ek_emulation_elf32_sparc, nullptr};

