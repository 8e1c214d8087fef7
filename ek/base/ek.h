// The front end's own link settings: ek_config (configuration the whole front
// end reads), ek_cmdline (what only the command line gives) and the loose
// settings the options change.  The object library's record, quib_link_context,
// is declared by the library; the front end owns its one instance (ekmain).
#pragma once
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "quib/core/link-context.h"
#include "support/host.h"
#include "support/replacement-file.h"

enum : int32_t {
  ek_orphan_place = 0,
  ek_orphan_discard = 1,
  ek_orphan_warn = 2,
  ek_orphan_error = 3,
};

enum : int32_t {
  ek_sort_common_none = 0,
  ek_sort_common_ascending = 1,
  ek_sort_common_descending = 2,
};

enum : int32_t {
  ek_endian_none = 0,
  ek_endian_big = 1,
  ek_endian_little = 2,
};

// Compression codes of the object library, as --compress-debug-sections stores them.
enum : int32_t {
  ek_compress_none = 0,
  ek_compress_gnu_zlib = 2,
  ek_compress_gabi_zlib = 4,
  ek_compress_zstd = 8,
};

struct ek_config {
  bool demand_paged;
  bool make_executable;  // cleared when the link has failed
  bool dynamic_linking_supported;
  bool build_constructors;
  bool warn_constructors;
  bool warn_common;
  bool warn_once;
  int32_t orphan_handling;
  bool warn_multiple_gp;
  bool warn_section_align;
  bool fatal_warnings;
  bool no_warnings;
  int32_t sort_common;
  bool text_read_only;
  bool stats;
  bool unique_orphans;
  bool only_cmdline_lib_dirs;
  bool sane_expressions;
  bool segment_split;
  bool no_section_header;
  char rpath_separator;
  const char* map_filename;
  FILE* map_file;
  const char* dependency_filename;
  uint32_t split_by_reloc;
  uint64_t split_by_file;
  int32_t hash_table_size;
  bool print_map_discarded;
  bool print_map_locals;
  bool ctf_variables;
  bool ctf_share_duplicated;
  int32_t compress_debug;
  // Read by the module named.
  int32_t trace_count = 0;            // -t, once per option
  int32_t reloc_overflow_limit = 10;  // reports before "additional ..." ; -2 unlimited
  int32_t plugin_verbose = 0;
  uint32_t small_data_size = 8;  // -G
  int32_t sort_section = 0;      // 0 none, 1 name, 2 alignment
  const char* error_handling_script = nullptr;
  int32_t linker_version_enabled = 0;
};

struct ek_cmdline {
  bool force_common_definition;
  bool embedded_relocs;
  bool force_exe_suffix;
  bool cref;
  bool warn_mismatch;
  bool warn_search_mismatch;
  int8_t check_section_addresses;
  bool accept_unknown_input_arch;
  const char* out_implib;
  bool print_output_format;
  bool print_memory_usage;
  bool force_group_allocation;
  int32_t endian;
  const char* interpreter;
  const char* soname;
  char* rpath;
  char* rpath_link;
  const char* filter;
  const char** auxiliary_filters;  // null-terminated, grows by one per -f
  const char* version_exports_section;
  const char* default_script;
};

// Gives both records their start values (the emulation and the options adjust them later).
void ek_config_defaults();
// Frees what the settings own (the run-time paths, the -f list).
void ek_settings_release();

// Directories fixed when the program is built.
inline constexpr const char* ek_configured_bindir = "/usr/local/bin";
inline constexpr const char* ek_configured_tooldir_bindir = "/usr/local/sparc-tovrin-elf/bin";
inline constexpr const char* ek_configured_tooldir_lib = "/usr/local/sparc-tovrin-elf/lib";
inline constexpr const char* ek_configured_sysroot = "/usr/local/sparc-tovrin-elf/sys-root";

struct ek_dependency {
  ek_dependency* next;
  char* name;
};

// A file the link reads that no input statement names (a script, a version
// script, a dynamic list, a response file, a plugin...): what messages call
// it, the name it was read by, and its identity then.  No file the link
// writes may be one of them.
struct ek_read_file {
  const char* what;
  std::string name;
  host_file_info info;
  bool examined;  // info was taken
};

// The address of a segment given by -Tbss, -Tdata, -Ttext and the like; the
// expression evaluator consults the list.
struct ek_segment_start {
  ek_segment_start* next;
  const char* name;  // section name without its leading '.'
  uint64_t value;
  bool used;
};

// What start-up and the command line fix for one link beside the settings:
// the program's name, the sysroot, the targets, the output's name, the run's
// switches, the files opened (--dependency-file) and the -T<segment> addresses.
// The driver resets it with a fresh record and frees what it owned.
struct ek_driver_state {
  const char* program_name = nullptr;
  int64_t start_time = 0;
  char* sysroot = nullptr;
  char* canonical_sysroot = nullptr;
  int32_t canonical_sysroot_len = -1;
  const char* default_target = nullptr;
  const char* output_filename = "a.out";
  FILE* saved_script_handle = nullptr;
  FILE* previous_script_handle = nullptr;
  bool has_input_file = false;
  bool version_printed = false;
  bool verbose = false;
  bool force_make_executable = false;
  bool demangling = true;
  int32_t parser_input = 0;
  const char* builtin_script_text = nullptr;
  ek_dependency* dependency_list = nullptr;
  ek_dependency* dependency_tail = nullptr;
  // Files read that no input statement names, in the order they were read.
  std::vector<ek_read_file> read_files;
  ek_segment_start* segment_start_list = nullptr;
  // The arguments after the response files were read in, when any were.
  char** expanded_argv = nullptr;
  // The copies of the arguments the option parser rewrote and scanned (the
  // settings point into them), one for each parse.
  std::vector<char**> parsed_argvs;
  // The map file and the dependency file, written beside the files they
  // replace until the link has succeeded.
  replacement_file map_replacement;
  replacement_file dependency_replacement;
  // A map written straight through (a descriptor's link to a regular file)
  // truncates that file as it is opened: it is opened once the output's
  // check has shown it to be no file the link reads.
  bool map_opens_through = false;
  // Set when the process ends right after a successful link: the inputs'
  // memory, descriptors and mappings then go back with the process, at once,
  // instead of one input at a time.
  bool inputs_left_to_process_end = false;
};

// ---- the link's record ----
// The front end's state of one link, as the library hangs its own off the
// link context: ek_run_begin (ek/driver) makes a fresh record for each link
// and frees it at the end.  The settings and the link context are held in
// it; each module's own part is a record the module makes, reached through
// the module's accessor (one load of the current record, one of the part).
struct ek_emulation;
struct ek_asneeded_queue;
struct lang_layout_state;
struct set_table_state;
struct file_state;
struct lex_shared_state;
struct exp_eval_state;
struct ekelf_option_state;
struct ek_run_messages;
struct ek_run_callbacks;
struct ek_run_needed_lookup;
struct ek_run_ekelf_hooks;
struct ek_run_cref;
struct ek_run_definedness;
struct ek_run_driver;
struct ek_run_map_print;
struct ek_run_mri;
struct ek_run_opening;
struct ek_run_building;
struct ek_run_sizing;
struct ek_run_versions;
struct ek_run_index_state;
struct ek_run_host;
struct ek_run_grammar;
struct ek_run_scanner;
struct ek_run {
  struct ek_config config = {};
  struct ek_cmdline cmdline = {};
  quib_link_context link_context = {};
  ek_driver_state driver = {};
  ek_emulation* current_emulation = nullptr;
  ek_asneeded_queue* ek_asneeded = nullptr;
  lang_layout_state* lang_layout = nullptr;
  set_table_state* set_table = nullptr;
  file_state* file_lists = nullptr;
  lex_shared_state* lex_shared = nullptr;
  exp_eval_state* exp_state = nullptr;
  ekelf_option_state* ekelf_options = nullptr;
  ek_run_messages* messages = nullptr;
  ek_run_callbacks* callbacks = nullptr;
  ek_run_needed_lookup* needed_lookup = nullptr;
  ek_run_ekelf_hooks* ekelf_hooks = nullptr;
  ek_run_cref* cref = nullptr;
  ek_run_definedness* definedness = nullptr;
  ek_run_driver* lang_driver = nullptr;
  ek_run_map_print* map_print = nullptr;
  ek_run_mri* mri = nullptr;
  ek_run_opening* opening = nullptr;
  ek_run_building* building = nullptr;
  ek_run_sizing* sizing = nullptr;
  ek_run_versions* versions = nullptr;
  ek_run_index_state* index_state = nullptr;
  ek_run_host* host = nullptr;
  ek_run_grammar* grammar = nullptr;
  ek_run_scanner* scanner = nullptr;
};
// The link under way.
extern ek_run* ek_current_run;

// Makes (make) or frees one part of a record.
template <class Part>
void ek_run_part(Part*& slot, bool make) {
  if (make)
    slot = new Part{};
  else
    delete std::exchange(slot, nullptr);
}

// The records carry their own names, as the rest of the front end refers to
// them (the types are then spelled "struct ek_config").
inline struct ek_config& ek_config() { return ek_current_run->config; }
inline struct ek_cmdline& ek_cmdline() { return ek_current_run->cmdline; }
// The front end's only link context.
inline quib_link_context& ek_link_context() { return ek_current_run->link_context; }
inline ek_driver_state& ek_driver() { return ek_current_run->driver; }

// What the script grammar parses next.
enum : int32_t {
  ek_input_script = 1,
  ek_input_mri_script = 2,
  ek_input_version_script = 3,
  ek_input_dynamic_list = 4,
  ek_input_defsym = 5,
};

// Records a file opened during the link, for --dependency-file.
void ek_note_dependency(const char* name);
// Records a file read that no input statement names, what messages call it
// (a literal); its identity is taken from fd when that is open, else by name.
const ek_read_file& ek_note_read_file(const char* what, const char* name, int fd = -1);
// The file under the output's name stays as it is when the link ends: a link
// that fails without having made anything wrong (a file it reads refused as
// one it writes, text lost to a pipe no one reads) leaves the earlier output.
inline void ek_keep_earlier_output() { ek_driver().output_filename = nullptr; }
