// The command line: the option table (data), the --help listing built from it,
// and ek_parse_command_line, which scans the arguments in order, hands each
// option at once to the handler of its theme (inputs, output kind, layout,
// dynamic linking, warnings, tracing) and completes the settings that depend
// on several options.
#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-elf.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/plugin/plugin.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "support/alloc.h"
#include "support/demangle.h"
#include "support/filenames.h"
#include "support/getopt.h"
#include "support/host.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Codes of the options without a short letter.
enum : int32_t {
  // Codes start at 0x100, above every single-byte short letter, so a code from this list can never
  // equal a short option letter that the scanner returns.
  opt_dp = 0x100,  // the value of -dc and -dp is 'd'; this stays unused
  opt_dependency_file,
  opt_force_group_allocation,
  opt_no_export_dynamic,
  opt_non_contiguous_regions,
  opt_non_contiguous_regions_warnings,
  opt_disable_linker_version,
  opt_enable_linker_version,
  opt_eb,
  opt_el,
  opt_no_dynamic_linker,
  opt_sysroot,
  opt_no_omagic,
  opt_out_implib,
  opt_plugin,
  opt_plugin_opt,
  opt_ignore,
  opt_remap_inputs_file,
  opt_remap_inputs,
  opt_strip_discarded,
  opt_no_strip_discarded,
  opt_default_script,
  opt_require_defined,
  opt_unique,
  opt_ur,
  opt_discard_none,
  opt_accept_unknown_input_arch,
  opt_no_accept_unknown_input_arch,
  opt_add_needed,
  opt_no_add_needed,
  opt_as_needed,
  opt_no_as_needed,
  opt_assert,
  opt_call_shared,
  opt_non_shared,
  opt_bno_symbolic,
  opt_bsymbolic,
  opt_bsymbolic_functions,
  opt_check_sections,
  opt_no_check_sections,
  opt_cref,
  opt_defsym,
  opt_demangle,
  opt_disable_multiple_abs_defs,
  opt_embedded_relocs,
  opt_fatal_warnings,
  opt_no_fatal_warnings,
  opt_fini,
  opt_force_exe_suffix,
  opt_gc_sections,
  opt_no_gc_sections,
  opt_print_gc_sections,
  opt_no_print_gc_sections,
  opt_gc_keep_exported,
  opt_hash_size,
  opt_help,
  opt_init,
  opt_map,
  opt_no_define_common,
  opt_no_demangle,
  opt_no_keep_memory,
  opt_no_undefined,
  opt_allow_shlib_undefined,
  opt_no_allow_shlib_undefined,
  opt_allow_multiple_definition,
  opt_error_handling_script,
  opt_undefined_version,
  opt_no_undefined_version,
  opt_default_symver,
  opt_default_imported_symver,
  opt_no_warn_mismatch,
  opt_no_warn_search_mismatch,
  opt_no_whole_archive,
  opt_noinhibit_exec,
  opt_nostdlib,
  opt_oformat,
  opt_print_output_format,
  opt_print_sysroot,
  opt_reduce_memory_overheads,
  opt_max_cache_size,
  opt_relax,
  opt_no_relax,
  opt_retain_symbols_file,
  opt_rpath,
  opt_rpath_link,
  opt_shared,
  opt_pie,
  opt_no_pie,
  opt_sort_common,
  opt_sort_section,
  opt_spare_dynamic_tags,
  opt_split_by_file,
  opt_split_by_reloc,
  opt_stats,
  opt_target_help,
  opt_task_link,
  opt_traditional_format,
  opt_section_start,
  opt_tbss,
  opt_tdata,
  opt_ttext,
  opt_ttext_segment,
  opt_trodata_segment,
  opt_tldata_segment,
  opt_unresolved_symbols,
  opt_verbose,
  opt_version_script,
  opt_version_exports_section,
  opt_dynamic_list_data,
  opt_dynamic_list_cpp_new,
  opt_dynamic_list_cpp_typeinfo,
  opt_dynamic_list,
  opt_export_dynamic_symbol,
  opt_export_dynamic_symbol_list,
  opt_warn_common,
  opt_warn_constructors,
  opt_error_execstack,
  opt_no_error_execstack,
  opt_warn_execstack_objects,
  opt_warn_execstack,
  opt_no_warn_execstack,
  opt_error_rwx_segments,
  opt_no_error_rwx_segments,
  opt_warn_rwx_segments,
  opt_no_warn_rwx_segments,
  opt_warn_multiple_gp,
  opt_warn_once,
  opt_warn_section_align,
  opt_warn_textrel,
  opt_warn_alternate_em,
  opt_warn_unresolved_symbols,
  opt_error_unresolved_symbols,
  opt_whole_archive,
  opt_wrap,
  opt_ignore_unresolved_symbol,
  opt_push_state,
  opt_pop_state,
  opt_print_memory_usage,
  opt_orphan_handling,
  opt_print_map_discarded,
  opt_no_print_map_discarded,
  opt_print_map_locals,
  opt_no_print_map_locals,
  opt_ctf_variables,
  opt_no_ctf_variables,
  opt_ctf_share_types,
  // Kept last: it is one past the largest code here, which the assertion below compares with the
  // emulation base.
  opt_code_end,
};
// Emulation options take codes from ek_option_code_emulation_base upward, so this keeps the two
// ranges apart and a dispatch by code cannot mix them up.
static_assert(opt_code_end <= ek_option_code_emulation_base);

constexpr int32_t no_arg = SCAN_NO_ARGUMENT;
constexpr int32_t req_arg = SCAN_REQUIRED_ARGUMENT;
constexpr int32_t opt_arg = SCAN_OPTIONAL_ARGUMENT;
// Values of a row's dash_kind. one_dash rows are listed with one dash in --help and two_dashes
// rows with two. exactly_two_dashes rows go into the second scanner table and are listed with two
// dashes. no_help rows are scanned but never listed.
constexpr int32_t one_dash = 1, two_dashes = 2, exactly_two_dashes = 3, no_help = 4;

}  // namespace

// clang-format off
const ek_option_row ek_option_rows[] = {
  {nullptr, req_arg, nullptr, 'a', 'a', "KEYWORD", "Shared library control for HP/UX compatibility", one_dash},
  {"architecture", req_arg, nullptr, 'A', 'A', "ARCH", "Set architecture", exactly_two_dashes},
  {"format", req_arg, nullptr, 'b', 'b', "TARGET", "Specify target for following input files", exactly_two_dashes},
  {"mri-script", req_arg, nullptr, 'c', 'c', "FILE", "Read MRI format linker script", exactly_two_dashes},
  {"dc", no_arg, nullptr, 'd', 'd', nullptr, "Force common symbols to be defined", one_dash},
  {"dp", no_arg, nullptr, 'd', 0, nullptr, nullptr, one_dash},
  {"dependency-file", req_arg, nullptr, opt_dependency_file, 0, "FILE", "Write dependency file", two_dashes},
  {"force-group-allocation", no_arg, nullptr, opt_force_group_allocation, 0, nullptr, "Force group members out of groups", two_dashes},
  {"entry", req_arg, nullptr, 'e', 'e', "ADDRESS", "Set start address", two_dashes},
  {"export-dynamic", no_arg, nullptr, 'E', 'E', nullptr, "Export all dynamic symbols", two_dashes},
  {"no-export-dynamic", no_arg, nullptr, opt_no_export_dynamic, 0, nullptr, "Undo the effect of --export-dynamic", two_dashes},
  {"enable-non-contiguous-regions", no_arg, nullptr, opt_non_contiguous_regions, 0, nullptr, "Enable support of non-contiguous memory regions", two_dashes},
  {"enable-non-contiguous-regions-warnings", no_arg, nullptr, opt_non_contiguous_regions_warnings, 0, nullptr, "Enable warnings when --enable-non-contiguous-regions may cause unexpected behaviour", two_dashes},
  {"disable-linker-version", no_arg, nullptr, opt_disable_linker_version, 0, nullptr, "Disable the LINKER_VERSION linker script directive", two_dashes},
  {"enable-linker-version", no_arg, nullptr, opt_enable_linker_version, 0, nullptr, "Enable the LINKER_VERSION linker script directive", two_dashes},
  {"EB", no_arg, nullptr, opt_eb, 0, nullptr, "Link big-endian objects", one_dash},
  {"EL", no_arg, nullptr, opt_el, 0, nullptr, "Link little-endian objects", one_dash},
  {"auxiliary", req_arg, nullptr, 'f', 'f', "SHLIB", "Auxiliary filter for shared object symbol table", two_dashes},
  {"filter", req_arg, nullptr, 'F', 'F', "SHLIB", "Filter for shared object symbol table", two_dashes},
  {nullptr, no_arg, nullptr, 'g', 'g', nullptr, "Ignored", one_dash},
  {"gpsize", req_arg, nullptr, 'G', 'G', "SIZE", "Small data size (if no size, same as --shared)", two_dashes},
  {"soname", req_arg, nullptr, 'h', 'h', "FILENAME", "Set internal name of shared library", one_dash},
  {"dynamic-linker", req_arg, nullptr, 'I', 'I', "PROGRAM", "Set PROGRAM as the dynamic linker to use", two_dashes},
  {"no-dynamic-linker", no_arg, nullptr, opt_no_dynamic_linker, 0, nullptr, "Produce an executable with no program interpreter header", two_dashes},
  {"library", req_arg, nullptr, 'l', 'l', "LIBNAME", "Search for library LIBNAME", two_dashes},
  {"library-path", req_arg, nullptr, 'L', 'L', "DIRECTORY", "Add DIRECTORY to library search path", two_dashes},
  {"sysroot=<DIRECTORY>", req_arg, nullptr, opt_sysroot, 0, nullptr, "Override the default sysroot location", two_dashes},
  {nullptr, req_arg, nullptr, 'm', 'm', "EMULATION", "Set emulation", one_dash},
  {"print-map", no_arg, nullptr, 'M', 'M', nullptr, "Print map file on standard output", two_dashes},
  {"nmagic", no_arg, nullptr, 'n', 'n', nullptr, "Do not page align data", two_dashes},
  {"omagic", no_arg, nullptr, 'N', 'N', nullptr, "Do not page align data, do not make text readonly", exactly_two_dashes},
  {"no-omagic", no_arg, nullptr, opt_no_omagic, 0, nullptr, "Page align data, make text readonly", exactly_two_dashes},
  {"output", req_arg, nullptr, 'o', 'o', "FILE", "Set output file name", exactly_two_dashes},
  {nullptr, req_arg, nullptr, 'O', 'O', nullptr, "Optimize output file", one_dash},
  {"out-implib", req_arg, nullptr, opt_out_implib, 0, "FILE", "Generate import library", two_dashes},
  {"plugin", req_arg, nullptr, opt_plugin, 0, "PLUGIN", "Load named plugin", one_dash},
  {"plugin-opt", req_arg, nullptr, opt_plugin_opt, 0, "ARG", "Send arg to last-loaded plugin", one_dash},
  {"flto", opt_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for GCC LTO option compatibility", one_dash},
  {"flto-partition=", req_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for GCC LTO option compatibility", one_dash},
  {"fuse-ek=", req_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for GCC linker option compatibility", one_dash},
  {"map-whole-files", opt_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for gold option compatibility", two_dashes},
  {"no-map-whole-files", opt_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for gold option compatibility", two_dashes},
  {"Qy", no_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for SVR4 compatibility", one_dash},
  {"emit-relocs", no_arg, nullptr, 'q', 'q', nullptr, "Generate relocations in final output", two_dashes},
  {"relocatable", no_arg, nullptr, 'r', 'r', nullptr, "Generate relocatable output", two_dashes},
  {nullptr, no_arg, nullptr, 'i', 'i', nullptr, nullptr, one_dash},
  {"just-symbols", req_arg, nullptr, 'R', 'R', "FILE", "Just link symbols (if directory, same as --rpath)", two_dashes},
  {"remap-inputs-file", req_arg, nullptr, opt_remap_inputs_file, 0, "FILE", "Provide a FILE containing input remappings", two_dashes},
  {"remap-inputs", req_arg, nullptr, opt_remap_inputs, 0, "PATTERN=FILE", "Remap input files matching PATTERN to FILE", two_dashes},
  {"strip-all", no_arg, nullptr, 's', 's', nullptr, "Strip all symbols", two_dashes},
  {"strip-debug", no_arg, nullptr, 'S', 'S', nullptr, "Strip debugging symbols", two_dashes},
  {"strip-discarded", no_arg, nullptr, opt_strip_discarded, 0, nullptr, "Strip symbols in discarded sections", two_dashes},
  {"no-strip-discarded", no_arg, nullptr, opt_no_strip_discarded, 0, nullptr, "Do not strip symbols in discarded sections", two_dashes},
  {"trace", no_arg, nullptr, 't', 't', nullptr, "Trace file opens", two_dashes},
  {"script", req_arg, nullptr, 'T', 'T', "FILE", "Read linker script", two_dashes},
  {"default-script", req_arg, nullptr, opt_default_script, 0, "FILE", "Read default linker script", two_dashes},
  {"dT", req_arg, nullptr, opt_default_script, 0, "FILE", nullptr, one_dash},
  {"undefined", req_arg, nullptr, 'u', 'u', "SYMBOL", "Start with undefined reference to SYMBOL", two_dashes},
  {"require-defined", req_arg, nullptr, opt_require_defined, 0, "SYMBOL", "Require SYMBOL be defined in the final output", two_dashes},
  {"unique", opt_arg, nullptr, opt_unique, 0, "[=SECTION]", "Don't merge input [SECTION | orphan] sections", two_dashes},
  {"Ur", no_arg, nullptr, opt_ur, 0, nullptr, "Build global constructor/destructor tables", one_dash},
  {"version", no_arg, nullptr, 'v', 'v', nullptr, "Print version information", two_dashes},
  {nullptr, no_arg, nullptr, 'V', 'V', nullptr, "Print version and emulation information", one_dash},
  {"discard-all", no_arg, nullptr, 'x', 'x', nullptr, "Discard all local symbols", two_dashes},
  {"discard-locals", no_arg, nullptr, 'X', 'X', nullptr, "Discard temporary local symbols (default)", two_dashes},
  {"discard-none", no_arg, nullptr, opt_discard_none, 0, nullptr, "Don't discard any local symbols", two_dashes},
  {"trace-symbol", req_arg, nullptr, 'y', 'y', "SYMBOL", "Trace mentions of SYMBOL", two_dashes},
  {nullptr, req_arg, nullptr, 'Y', 'Y', "PATH", "Default search path for Solaris compatibility", one_dash},
  {"start-group", no_arg, nullptr, '(', '(', nullptr, "Start a group", two_dashes},
  {"end-group", no_arg, nullptr, ')', ')', nullptr, "End a group", two_dashes},
  {"accept-unknown-input-arch", no_arg, nullptr, opt_accept_unknown_input_arch, 0, nullptr, "Accept input files whose architecture cannot be determined", two_dashes},
  {"no-accept-unknown-input-arch", no_arg, nullptr, opt_no_accept_unknown_input_arch, 0, nullptr, "Reject input files whose architecture is unknown", two_dashes},
  {"add-needed", no_arg, nullptr, opt_add_needed, 0, nullptr, nullptr, no_help},
  {"no-add-needed", no_arg, nullptr, opt_no_add_needed, 0, nullptr, nullptr, no_help},
  {"as-needed", no_arg, nullptr, opt_as_needed, 0, nullptr, "Only set DT_NEEDED for following dynamic libs if used", two_dashes},
  {"no-as-needed", no_arg, nullptr, opt_no_as_needed, 0, nullptr, "Always set DT_NEEDED for dynamic libraries mentioned on the command line", two_dashes},
  {"assert", req_arg, nullptr, opt_assert, 0, "KEYWORD", "Ignored for SunOS compatibility", one_dash},
  {"Bdynamic", no_arg, nullptr, opt_call_shared, 0, nullptr, "Link against shared libraries", one_dash},
  {"dy", no_arg, nullptr, opt_call_shared, 0, nullptr, nullptr, one_dash},
  {"call_shared", no_arg, nullptr, opt_call_shared, 0, nullptr, nullptr, one_dash},
  {"Bstatic", no_arg, nullptr, opt_non_shared, 0, nullptr, "Do not link against shared libraries", one_dash},
  {"dn", no_arg, nullptr, opt_non_shared, 0, nullptr, nullptr, one_dash},
  {"non_shared", no_arg, nullptr, opt_non_shared, 0, nullptr, nullptr, one_dash},
  {"static", no_arg, nullptr, opt_non_shared, 0, nullptr, nullptr, one_dash},
  {"Bno-symbolic", no_arg, nullptr, opt_bno_symbolic, 0, nullptr, "Don't bind global references locally", one_dash},
  {"Bsymbolic", no_arg, nullptr, opt_bsymbolic, 0, nullptr, "Bind global references locally", one_dash},
  {"Bsymbolic-functions", no_arg, nullptr, opt_bsymbolic_functions, 0, nullptr, "Bind global function references locally", one_dash},
  {"check-sections", no_arg, nullptr, opt_check_sections, 0, nullptr, "Check section addresses for overlaps (default)", two_dashes},
  {"no-check-sections", no_arg, nullptr, opt_no_check_sections, 0, nullptr, "Do not check section addresses for overlaps", two_dashes},
  {"copy-dt-needed-entries", no_arg, nullptr, opt_add_needed, 0, nullptr, "Copy DT_NEEDED links mentioned inside DSOs that follow", two_dashes},
  {"no-copy-dt-needed-entries", no_arg, nullptr, opt_no_add_needed, 0, nullptr, "Do not copy DT_NEEDED links mentioned inside DSOs that follow", two_dashes},
  {"cref", no_arg, nullptr, opt_cref, 0, nullptr, "Output cross reference table", two_dashes},
  {"defsym", req_arg, nullptr, opt_defsym, 0, "SYMBOL=EXPRESSION", "Define a symbol", two_dashes},
  {"demangle", opt_arg, nullptr, opt_demangle, 0, "[=STYLE]", "Demangle symbol names [using STYLE]", two_dashes},
  {"disable-multiple-abs-defs", no_arg, nullptr, opt_disable_multiple_abs_defs, 0, nullptr, "Do not allow multiple definitions with symbols included in a file named by -R or --just-symbols", two_dashes},
  {"embedded-relocs", no_arg, nullptr, opt_embedded_relocs, 0, nullptr, "Generate embedded relocs", two_dashes},
  {"fatal-warnings", no_arg, nullptr, opt_fatal_warnings, 0, nullptr, "Treat warnings as errors", two_dashes},
  {"no-fatal-warnings", no_arg, nullptr, opt_no_fatal_warnings, 0, nullptr, "Do not treat warnings as errors (default)", two_dashes},
  {"fini", req_arg, nullptr, opt_fini, 0, "SYMBOL", "Call SYMBOL at unload-time", one_dash},
  {"force-exe-suffix", no_arg, nullptr, opt_force_exe_suffix, 0, nullptr, "Force generation of file with .exe suffix", two_dashes},
  {"gc-sections", no_arg, nullptr, opt_gc_sections, 0, nullptr, "Remove unused sections (on some targets)", two_dashes},
  {"no-gc-sections", no_arg, nullptr, opt_no_gc_sections, 0, nullptr, "Don't remove unused sections (default)", two_dashes},
  {"print-gc-sections", no_arg, nullptr, opt_print_gc_sections, 0, nullptr, "List removed unused sections on stderr", two_dashes},
  {"no-print-gc-sections", no_arg, nullptr, opt_no_print_gc_sections, 0, nullptr, "Do not list removed unused sections", two_dashes},
  {"gc-keep-exported", no_arg, nullptr, opt_gc_keep_exported, 0, nullptr, "Keep exported symbols when removing unused sections", two_dashes},
  {"hash-size=<NUMBER>", req_arg, nullptr, opt_hash_size, 0, nullptr, "Set default hash table size close to <NUMBER>", two_dashes},
  {"help", no_arg, nullptr, opt_help, 0, nullptr, "Print option help", two_dashes},
  {"init", req_arg, nullptr, opt_init, 0, "SYMBOL", "Call SYMBOL at load-time", one_dash},
  {"Map", req_arg, nullptr, opt_map, 0, "FILE/DIR", "Write a linker map to FILE or DIR/<outputname>.map", one_dash},
  {"no-define-common", no_arg, nullptr, opt_no_define_common, 0, nullptr, "Do not define Common storage", two_dashes},
  {"no-demangle", no_arg, nullptr, opt_no_demangle, 0, nullptr, "Do not demangle symbol names", two_dashes},
  {"no-keep-memory", no_arg, nullptr, opt_no_keep_memory, 0, nullptr, "Use less memory and more disk I/O", two_dashes},
  {"no-undefined", no_arg, nullptr, opt_no_undefined, 0, nullptr, "Do not allow unresolved references in object files", two_dashes},
  {"no-warnings", no_arg, nullptr, 'w', 'w', nullptr, "Do not display any warning or error messages", two_dashes},
  {"allow-shlib-undefined", no_arg, nullptr, opt_allow_shlib_undefined, 0, nullptr, "Allow unresolved references in shared libraries", two_dashes},
  {"no-allow-shlib-undefined", no_arg, nullptr, opt_no_allow_shlib_undefined, 0, nullptr, "Do not allow unresolved references in shared libs", two_dashes},
  {"allow-multiple-definition", no_arg, nullptr, opt_allow_multiple_definition, 0, nullptr, "Allow multiple definitions", two_dashes},
  {"error-handling-script", req_arg, nullptr, opt_error_handling_script, 0, "SCRIPT", "Provide a script to help with undefined symbol errors", two_dashes},
  {"undefined-version", no_arg, nullptr, opt_undefined_version, 0, nullptr, "Allow undefined version", exactly_two_dashes},
  {"no-undefined-version", no_arg, nullptr, opt_no_undefined_version, 0, nullptr, "Disallow undefined version", two_dashes},
  {"default-symver", no_arg, nullptr, opt_default_symver, 0, nullptr, "Create default symbol version", two_dashes},
  {"default-imported-symver", no_arg, nullptr, opt_default_imported_symver, 0, nullptr, "Create default symbol version for imported symbols", two_dashes},
  {"no-warn-mismatch", no_arg, nullptr, opt_no_warn_mismatch, 0, nullptr, "Don't warn about mismatched input files", two_dashes},
  {"no-warn-search-mismatch", no_arg, nullptr, opt_no_warn_search_mismatch, 0, nullptr, "Don't warn on finding an incompatible library", two_dashes},
  {"no-whole-archive", no_arg, nullptr, opt_no_whole_archive, 0, nullptr, "Turn off --whole-archive", two_dashes},
  {"noinhibit-exec", no_arg, nullptr, opt_noinhibit_exec, 0, nullptr, "Create an output file even if errors occur", two_dashes},
  {"noinhibit_exec", no_arg, nullptr, opt_noinhibit_exec, 0, nullptr, nullptr, no_help},
  {"nostdlib", no_arg, nullptr, opt_nostdlib, 0, nullptr, "Only use library directories specified on the command line", one_dash},
  {"oformat", req_arg, nullptr, opt_oformat, 0, "TARGET", "Specify target of output file", exactly_two_dashes},
  {"print-output-format", no_arg, nullptr, opt_print_output_format, 0, nullptr, "Print default output format", two_dashes},
  {"print-sysroot", no_arg, nullptr, opt_print_sysroot, 0, nullptr, "Print current sysroot", two_dashes},
  {"qmagic", no_arg, nullptr, opt_ignore, 0, nullptr, "Ignored for Linux compatibility", one_dash},
  {"reduce-memory-overheads", no_arg, nullptr, opt_reduce_memory_overheads, 0, nullptr, "Reduce memory overheads, possibly taking much longer", two_dashes},
  {"max-cache-size=SIZE", req_arg, nullptr, opt_max_cache_size, 0, nullptr, "Set the maximum cache size to SIZE bytes", two_dashes},
  {"relax", no_arg, nullptr, opt_relax, 0, nullptr, "Reduce code size by using target specific optimizations", two_dashes},
  {"no-relax", no_arg, nullptr, opt_no_relax, 0, nullptr, "Do not use relaxation techniques to reduce code size", two_dashes},
  {"retain-symbols-file", req_arg, nullptr, opt_retain_symbols_file, 0, "FILE", "Keep only symbols listed in FILE", two_dashes},
  {"rpath", req_arg, nullptr, opt_rpath, 0, "PATH", "Set runtime shared library search path", one_dash},
  {"rpath-link", req_arg, nullptr, opt_rpath_link, 0, "PATH", "Set link time shared library search path", one_dash},
  {"shared", no_arg, nullptr, opt_shared, 0, nullptr, "Create a shared library", one_dash},
  {"Bshareable", no_arg, nullptr, opt_shared, 0, nullptr, nullptr, one_dash},
  {"pie", no_arg, nullptr, opt_pie, 0, nullptr, "Create a position independent executable", one_dash},
  {"pic-executable", no_arg, nullptr, opt_pie, 0, nullptr, nullptr, two_dashes},
  {"no-pie", no_arg, nullptr, opt_no_pie, 0, nullptr, "Create a position dependent executable (default)", one_dash},
  {"sort-common", opt_arg, nullptr, opt_sort_common, 0, "[=ascending|descending]", "Sort common symbols by alignment [in specified order]", two_dashes},
  {"sort_common", no_arg, nullptr, opt_sort_common, 0, nullptr, nullptr, no_help},
  {"sort-section", req_arg, nullptr, opt_sort_section, 0, "name|alignment", "Sort sections by name or maximum alignment", two_dashes},
  {"spare-dynamic-tags", req_arg, nullptr, opt_spare_dynamic_tags, 0, "COUNT", "How many tags to reserve in .dynamic section", two_dashes},
  {"split-by-file", opt_arg, nullptr, opt_split_by_file, 0, "[=SIZE]", "Split output sections every SIZE octets", two_dashes},
  {"split-by-reloc", opt_arg, nullptr, opt_split_by_reloc, 0, "[=COUNT]", "Split output sections every COUNT relocs", two_dashes},
  {"stats", no_arg, nullptr, opt_stats, 0, nullptr, "Print the processor time the link took", two_dashes},
  {"target-help", no_arg, nullptr, opt_target_help, 0, nullptr, "Display target specific options", two_dashes},
  {"task-link", req_arg, nullptr, opt_task_link, 0, "SYMBOL", "Do task level linking", two_dashes},
  {"traditional-format", no_arg, nullptr, opt_traditional_format, 0, nullptr, "Use same format as native linker", two_dashes},
  {"section-start", req_arg, nullptr, opt_section_start, 0, "SECTION=ADDRESS", "Set address of named section", two_dashes},
  {"Tbss", req_arg, nullptr, opt_tbss, 0, "ADDRESS", "Set address of .bss section", one_dash},
  {"Tdata", req_arg, nullptr, opt_tdata, 0, "ADDRESS", "Set address of .data section", one_dash},
  {"Ttext", req_arg, nullptr, opt_ttext, 0, "ADDRESS", "Set address of .text section", one_dash},
  {"Ttext-segment", req_arg, nullptr, opt_ttext_segment, 0, "ADDRESS", "Set address of text segment", one_dash},
  {"Trodata-segment", req_arg, nullptr, opt_trodata_segment, 0, "ADDRESS", "Set address of rodata segment", one_dash},
  {"Tldata-segment", req_arg, nullptr, opt_tldata_segment, 0, "ADDRESS", "Set address of ldata segment", one_dash},
  {"unresolved-symbols=<method>", req_arg, nullptr, opt_unresolved_symbols, 0, nullptr, "How to handle unresolved symbols: ignore-all, report-all, ignore-in-object-files, ignore-in-shared-libs", two_dashes},
  {"verbose", opt_arg, nullptr, opt_verbose, 0, "[=NUMBER]", "Output lots of information during link", two_dashes},
  {"dll-verbose", opt_arg, nullptr, opt_verbose, 0, nullptr, nullptr, no_help},
  {"version-script", req_arg, nullptr, opt_version_script, 0, "FILE", "Read version information script", two_dashes},
  {"version-exports-section", req_arg, nullptr, opt_version_exports_section, 0, "SYMBOL", "Take export symbols list from .exports, using SYMBOL as the version", two_dashes},
  {"dynamic-list-data", no_arg, nullptr, opt_dynamic_list_data, 0, nullptr, "Add data symbols to dynamic list", two_dashes},
  {"dynamic-list-cpp-new", no_arg, nullptr, opt_dynamic_list_cpp_new, 0, nullptr, "Use C++ operator new/delete dynamic list", two_dashes},
  {"dynamic-list-cpp-typeinfo", no_arg, nullptr, opt_dynamic_list_cpp_typeinfo, 0, nullptr, "Use C++ typeinfo dynamic list", two_dashes},
  {"dynamic-list", req_arg, nullptr, opt_dynamic_list, 0, "FILE", "Read dynamic list", two_dashes},
  {"export-dynamic-symbol", req_arg, nullptr, opt_export_dynamic_symbol, 0, "SYMBOL", "Export the specified symbol", exactly_two_dashes},
  {"export-dynamic-symbol-list", req_arg, nullptr, opt_export_dynamic_symbol_list, 0, "FILE", "Read export dynamic symbol list", exactly_two_dashes},
  {"warn-common", no_arg, nullptr, opt_warn_common, 0, nullptr, "Warn about duplicate common symbols", two_dashes},
  {"warn-constructors", no_arg, nullptr, opt_warn_constructors, 0, nullptr, "Warn if global constructors/destructors are seen", two_dashes},
  {"error-execstack", no_arg, nullptr, opt_error_execstack, 0, nullptr, nullptr, two_dashes},
  {"no-error-execstack", no_arg, nullptr, opt_no_error_execstack, 0, nullptr, nullptr, two_dashes},
  {"warn-execstack-objects", no_arg, nullptr, opt_warn_execstack_objects, 0, nullptr, nullptr, two_dashes},
  {"warn-execstack", no_arg, nullptr, opt_warn_execstack, 0, nullptr, nullptr, two_dashes},
  {"no-warn-execstack", no_arg, nullptr, opt_no_warn_execstack, 0, nullptr, nullptr, two_dashes},
  {"error-rwx-segments", no_arg, nullptr, opt_error_rwx_segments, 0, nullptr, nullptr, two_dashes},
  {"no-error-rwx-segments", no_arg, nullptr, opt_no_error_rwx_segments, 0, nullptr, nullptr, two_dashes},
  {"warn-rwx-segments", no_arg, nullptr, opt_warn_rwx_segments, 0, nullptr, nullptr, two_dashes},
  {"no-warn-rwx-segments", no_arg, nullptr, opt_no_warn_rwx_segments, 0, nullptr, nullptr, two_dashes},
  {"warn-multiple-gp", no_arg, nullptr, opt_warn_multiple_gp, 0, nullptr, "Warn if the multiple GP values are used", two_dashes},
  {"warn-once", no_arg, nullptr, opt_warn_once, 0, nullptr, "Warn only once per undefined symbol", two_dashes},
  {"warn-section-align", no_arg, nullptr, opt_warn_section_align, 0, nullptr, "Warn if start of section changes due to alignment", two_dashes},
  {"warn-textrel", no_arg, nullptr, opt_warn_textrel, 0, nullptr, "Warn if output has DT_TEXTREL", two_dashes},
  {"warn-shared-textrel", no_arg, nullptr, opt_warn_textrel, 0, nullptr, nullptr, no_help},
  {"warn-alternate-em", no_arg, nullptr, opt_warn_alternate_em, 0, nullptr, "Warn if an object has alternate ELF machine code", two_dashes},
  {"warn-unresolved-symbols", no_arg, nullptr, opt_warn_unresolved_symbols, 0, nullptr, "Report unresolved symbols as warnings", two_dashes},
  {"error-unresolved-symbols", no_arg, nullptr, opt_error_unresolved_symbols, 0, nullptr, "Report unresolved symbols as errors", two_dashes},
  {"whole-archive", no_arg, nullptr, opt_whole_archive, 0, nullptr, "Include all objects from following archives", two_dashes},
  {"wrap", req_arg, nullptr, opt_wrap, 0, "SYMBOL", "Use wrapper functions for SYMBOL", two_dashes},
  {"ignore-unresolved-symbol", req_arg, nullptr, opt_ignore_unresolved_symbol, 0, "SYMBOL", "Unresolved SYMBOL will not cause an error or warning", two_dashes},
  {"push-state", no_arg, nullptr, opt_push_state, 0, nullptr, "Push state of flags governing input file handling", two_dashes},
  {"pop-state", no_arg, nullptr, opt_pop_state, 0, nullptr, "Pop state of flags governing input file handling", two_dashes},
  {"print-memory-usage", no_arg, nullptr, opt_print_memory_usage, 0, nullptr, "Report target memory usage", two_dashes},
  {"orphan-handling", req_arg, nullptr, opt_orphan_handling, 0, "=MODE", "Control how orphan sections are handled: place, discard, warn or error", two_dashes},
  {"print-map-discarded", no_arg, nullptr, opt_print_map_discarded, 0, nullptr, "Show discarded sections in map file output (default)", two_dashes},
  {"no-print-map-discarded", no_arg, nullptr, opt_no_print_map_discarded, 0, nullptr, "Do not show discarded sections in map file output", two_dashes},
  {"print-map-locals", no_arg, nullptr, opt_print_map_locals, 0, nullptr, "Show local symbols in map file output", two_dashes},
  {"no-print-map-locals", no_arg, nullptr, opt_no_print_map_locals, 0, nullptr, "Do not show local symbols in map file output (default)", two_dashes},
  {"ctf-variables", no_arg, nullptr, opt_ctf_variables, 0, nullptr, "Emit names and types of static variables in CTF", two_dashes},
  {"no-ctf-variables", no_arg, nullptr, opt_no_ctf_variables, 0, nullptr, "Do not emit names and types of static variables in CTF (default)", two_dashes},
  {"ctf-share-types=<method>", req_arg, nullptr, opt_ctf_share_types, 0, nullptr, "How to share CTF types between translation units: share-unconflicted (default), share-duplicated", two_dashes},
};
// clang-format on
const int32_t ek_option_row_count = static_cast<int32_t>(sizeof ek_option_rows / sizeof ek_option_rows[0]);

static constexpr const char* ek_bug_report_address = "<ek-bugs@vethra.invalid>";

namespace {

// Writes the --help listing. Each row with help text starts an entry, and the help-less rows right
// after it appear as its aliases on the same line. Short forms come first, then long forms; the
// text is padded to column 30 and the help follows.
void print_help() {
  printf("Usage: %s [options] file...\n", ek_driver().program_name);
  printf("Options:\n");
  for (int32_t i = 0; i < ek_option_row_count; ++i) {
    const ek_option_row& row = ek_option_rows[i];
    // Help-less rows are reached only as aliases of a documented row above them, so they never
    // start an entry.
    if (!row.help) continue;
    // The row and the alias rows without help text that follow it.
    int32_t end = i + 1;
    while (end < ek_option_row_count && !ek_option_rows[end].help) ++end;
    // An indent of two spaces; the option forms follow, joined by ", ".
    std::string text = "  ";
    bool comma = false;
    // Appends the row's argument name, if it has one. space_before decides whether a space
    // separates the name from the option.
    auto add_arg = [&](const ek_option_row& r, bool space_before) {
      if (!r.arg_name) return;
      if (space_before) text += ' ';
      text += r.arg_name;
    };
    for (int32_t j = i; j < end; ++j) {
      const ek_option_row& r = ek_option_rows[j];
      // Only rows with a short letter give a short form, and no_help rows stay out of the listing
      // even when they follow a documented row.
      if (!r.short_letter || r.dash_kind == no_help) continue;
      if (comma) text += ", ";
      text += '-';
      text += r.short_letter;
      // Example: the -o row gives "-o FILE". An optional argument such as "[=STYLE]" would be
      // written right after the letter, with no space.
      add_arg(r, r.arg_kind != opt_arg);
      comma = true;
    }
    for (int32_t j = i; j < end; ++j) {
      const ek_option_row& r = ek_option_rows[j];
      if (!r.long_name || r.dash_kind == no_help) continue;
      if (comma) text += ", ";
      // one_dash rows show a single dash; two_dashes and exactly_two_dashes rows both show two.
      text += r.dash_kind == one_dash ? "-" : "--";
      text += r.long_name;
      // An optional argument must be attached, so its syntax is shown attached.
      add_arg(r, r.arg_kind != opt_arg);
      comma = true;
    }
    // Help text starts at column 30. Forms that reach column 30 or beyond are written on a line of
    // their own, and the help then starts on a fresh, padded line. Example: "  -o FILE, --output
    // FILE" is 24 characters, so it is padded to 30 on the same line.
    if (text.size() > 29) {
      text += '\n';
      fputs(text.c_str(), stdout);
      text.clear();
    }
    // The do-while adds at least one space, so forms exactly 29 characters long still get a
    // one-space gap before their help.
    do text += ' ';
    while (text.size() < 30);
    printf("%s%s\n", text.c_str(), row.help);
  }
  // "  @FILE" is seven characters, and 23 spaces of padding bring it to column 30, in line with
  // the rows above.
  printf("  @FILE%23sRead options from FILE\n", "");

  printf("%s: supported targets:", ek_driver().program_name);
  const char** names = quib_target_names();
  // Walks the null-terminated list of target names; a null array prints no names at all.
  for (const char** n = names; n && *n; ++n) printf(" %s", *n);
  // The array returned by quib_target_names is released once its names have been printed.
  free(names);
  printf("\n");
  printf("%s: supported emulations: ", ek_driver().program_name);
  emul_print_names(stdout);
  printf("\n");
  printf("%s: emulation specific options:\n", ek_driver().program_name);
  sparc_emul_print_elf_options_help(stdout);
  emul_print_option_help(stdout);
  printf("\n");
  printf("Report bugs to %s\n", ek_bug_report_address);
}

}  // namespace

// --help calls this and then exits; the listing goes through write_standard_output rather than a
// direct call to print_help.
void ek_print_help() { write_standard_output(print_help); }

namespace {

// A hexadecimal address; anything left over is a fatal error (false).
bool parse_hex_address(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = strtoull(text, &end, 16);
  // strtoull with base 16 accepts an optional 0x prefix, so "0x1000" and "1000" both give 4096.
  // Empty text, or trailing characters as in "10g", are refused with a fatal message.
  if (end == text || *end != '\0') return ek_fatal("%F%P: invalid hex number `%s'\n", text);
  return true;
}

// --hash-size only sets the size every table made without its own starts at: tables
// grow as they fill, so a larger start buys nothing but memory (each table's
// bucket array is cleared up front, a few of them per link).  A million
// entries covers the largest links and costs 16 MiB a table.
constexpr uint64_t max_hash_size = uint64_t{1} << 20;

// A number with a base prefix; false when characters remain.
bool parse_number(const char* text, uint64_t* out) {
  char* end = nullptr;
  *out = strtoull(text, &end, 0);
  // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Empty text
  // fails because end stays at text.
  return end != text && *end == '\0';
}

// An option whose work can fail with a fatal message: taken, or refused.
ek_option_result option_handled(bool ok) { return ok ? ek_option_result::handled : ek_option_result::failed; }

// Appends entry to a list joined with separator; with unique, an equal entry already there is kept alone.
void append_path(char** list, const char* entry, char separator, bool unique) {
  // An empty (null) list becomes a heap copy of entry, with no separator.
  if (!*list) {
    *list = checked_strdup(entry);
    return;
  }
  size_t len = strlen(entry);
  // Each element is compared whole, by length and then bytes. With list "/lib:/usr/lib" and entry
  // "/lib", nothing is added; "/li" is appended, because no element has exactly its length and
  // bytes.
  if (unique) {
    for (const char* p = *list;;) {
      const char* sep = strchr(p, separator);
      size_t n = sep ? static_cast<size_t>(sep - p) : strlen(p);
      if (n == len && memcmp(p, entry, len) == 0) return;
      if (!sep) break;
      p = sep + 1;
    }
  }
  // The new buffer holds the old list, one separator, the entry and its terminator: "a:b" plus "c"
  // gives "a:b:c" in six bytes. *list must come from the heap allocators, because the old buffer
  // is freed once it has been copied.
  size_t old = strlen(*list);
  char* grown = static_cast<char*>(checked_malloc(old + 1 + len + 1));
  memcpy(grown, *list, old);
  grown[old] = separator;
  memcpy(grown + old + 1, entry, len + 1);
  free(*list);
  *list = grown;
}

// Keeps auxiliary_filters as a null-terminated array of the -f names in command-line order. Each
// call counts the entries, grows the array by one slot and moves the terminator.
void add_auxiliary_filter(const char* name) {
  size_t n = 0;
  if (ek_cmdline().auxiliary_filters)
    while (ek_cmdline().auxiliary_filters[n]) ++n;
  // n + 2 slots hold the n existing names, the new one and the null terminator. The name pointer
  // itself is stored, not a copy of the string.
  auto* grown = static_cast<const char**>(checked_realloc(ek_cmdline().auxiliary_filters, (n + 2) * sizeof(char*)));
  grown[n] = name;
  grown[n + 1] = nullptr;
  ek_cmdline().auxiliary_filters = grown;
}

// Shared by -r, -i, -Ur and --task-link. It refuses a relocatable link after -pie or -shared, and
// the -shared and -pie handlers refuse the opposite order, so the pair is rejected whichever comes
// first.
ek_option_result set_relocatable(bool build_constructors) {
  if (ek_link_context().output_kind == QUIB_OUTPUT_PIE)
    return ek_option_fatal("%F%P: -r and %s may not be used together\n", "-pie");
  if (ek_link_context().output_kind == QUIB_OUTPUT_SHARED)
    return ek_option_fatal("%F%P: -r and %s may not be used together\n", "-shared");
  ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
  // A relocatable link is not demand paged and keeps text writable. Inputs that follow are
  // switched to static (dynamic = 0). build_constructors is true only for -Ur and --task-link.
  ek_config().demand_paged = false;
  ek_config().build_constructors = build_constructors;
  ek_config().text_read_only = false;
  lang_layout().input_flags_template.dynamic = 0;
  return ek_option_result::handled;
}

// Opens a version script or dynamic list (what messages call it) without
// letting it count as the -T script; null after a fatal message.
FILE* open_side_script(const char* name, const char* what) {
  // file_open_script may change saved_script_handle. It is put back so that the handle a later -T
  // copies into previous_script_handle is not the one for this version script or dynamic list.
  FILE* hold = ek_driver().saved_script_handle;
  FILE* f = file_open_script(name, what);
  ek_driver().saved_script_handle = hold;
  return f;
}

// A copy that lives as long as the link (its statement pool).
const char* link_copy(const std::string& text) {
  // The pool copy includes the terminator, so the std::string it came from may be destroyed right
  // after the call.
  auto* copy = static_cast<char*>(lang_pool_alloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Completes the -Map or -M value into the final map file name once every option has been read,
// because the name may depend on the output file name read from ek_driver().
void complete_map_filename() {
  const char* name = ek_config().map_filename;
  if (!name) return;
  // -Map with an empty value is reported and dropped; the link does not fail.
  if (!*name) {
    ek_msg("%P: no file/directory name provided for map output; ignored\n");
    ek_config().map_filename = nullptr;
    return;
  }
  // "-", as stored by -M, is kept as it is.
  if (strcmp(name, "-") == 0) return;
  // Without an output name, an empty string is used, so "%" alone gives just ".map".
  const char* out = ek_driver().output_filename ? ek_driver().output_filename : "";
  // The first '%' is replaced by the output file name; if nothing follows it, ".map" is appended.
  // Example: with output "prog", "maps/%" becomes "maps/prog.map" and "%.txt" becomes "prog.txt".
  // Any later '%' stays as it is.
  if (const char* percent = strchr(name, '%')) {
    std::string built(name, static_cast<size_t>(percent - name));
    built += out;
    built += percent[1] ? percent + 1 : ".map";
    ek_config().map_filename = link_copy(built);
    return;
  }
  // errno is cleared so a failed stat can be told apart. A missing file (ENOENT) is fine and the
  // name is kept as a new file. Other stat errors are reported, but the name is still kept.
  errno = 0;
  host_file_status st = host_stat(name);
  if (!st.exists) {
    if (errno != 0 && errno != ENOENT) {
      quib_set_error(QUIB_ERR_SYSTEM_CALL);
      ek_msg("%P: cannot stat linker map file: %E\n");
    }
    return;
  }
  // A directory gets the output's base name plus ".map": "maps" with output "out/prog" gives
  // "maps/prog.map". A trailing '/' or '\\' is not doubled.
  if (st.is_directory) {
    std::string built = name;
    char last = built.back();
    if (last != '/' && last != '\\') built += '/';
    built += path_basename(out);
    built += ".map";
    ek_config().map_filename = link_copy(built);
    return;
  }
  // An existing name that is neither a directory nor a regular file, such as a device, is reported
  // and the map name is dropped.
  if (!st.is_regular) {
    ek_msg("%P: linker map file is not a regular file\n");
    ek_config().map_filename = nullptr;
  }
}

}  // namespace

// Records a -Tbss, -Tdata, -Ttext or segment address. It keeps a list of named starts keyed by the
// name without its leading '.', overwriting the value when a name repeats, and also hands the
// address on as a section address.
bool option_segment_start(const char* section_name, const char* address_text) {
  uint64_t value = 0;
  if (!parse_hex_address(address_text, &value)) return false;
  // ".text" is stored as "text" and ".text-segment" as "text-segment". The stored name points into
  // section_name, so callers must pass a string that outlives the list, as the literals used here
  // do.
  const char* seg = section_name[0] == '.' ? section_name + 1 : section_name;
  ek_segment_start* s = ek_driver().segment_start_list;
  while (s && strcmp(s->name, seg) != 0) s = s->next;
  // New entries go on the front with used set to false. An existing entry keeps its used flag and
  // only takes the new value.
  if (!s) {
    s = static_cast<ek_segment_start*>(checked_malloc(sizeof(ek_segment_start)));
    s->name = seg;
    s->used = false;
    s->next = ek_driver().segment_start_list;
    ek_driver().segment_start_list = s;
  }
  s->value = value;
  // Every call, including a repeat for the same name, also passes the address to
  // lang_add_section_address with both the dotted name and the stored one.
  lang_add_section_address(section_name, value, seg);
  return true;
}

namespace {

// The scan of one command line: where it stands and what the options gathered
// for the settings that depend on several of them.
struct command_scan {
  // argc and argv refer to the link's own rewritten copy, which messages about the current word
  // read from.
  int argc;
  char** argv;
  int last_optind;  // index of the argument being handled
  int longind;      // the long option's row, or -1 for a short one
  // The number of --start-group options not yet closed. An --end-group at zero is fatal, and
  // finish_command_line closes any groups still open.
  int32_t group_depth;
  // Only the last -Y value, with its "P," prefix already removed; it is split into search
  // directories at the end.
  const char* y_path;
  int32_t symbolic_mode;      // 0 none, 1 -Bsymbolic, 2 -Bsymbolic-functions
  int32_t dynamic_list_mode;  // 0 none, 1 data symbols too, 2 the listed ones
  // Set by --export-dynamic-symbol and --export-dynamic-symbol-list; it decides whether
  // finish_command_line completes the export list.
  bool have_export_list;
  // Counts the --defsym options so that each string pushed to the lexer gets its own ordinal, 1
  // for the first.
  uint32_t defsym_count;
};

// The scanner's option strings and tables, from the rows and the emulation's additions.
struct scanner_tables {
  // The leading '-' makes the scanner return each non-option argument as code 1.
  // handle_inputs_option takes that code as an input file, so files and options are handled in
  // their command-line order.
  std::string shortopts = "-";
  // Long names for the long-only scan, which accepts them after one dash or two.
  std::vector<long_option> longopts;
  // Rows marked exactly_two_dashes. They are tried only when the first scan rejects a word, and
  // only by the plain long scan.
  std::vector<long_option> really_longopts;
};

// Builds both tables from the rows in table order. The emulation then adds its own entries before
// the null rows that end each long table.
void build_scanner_tables(scanner_tables& t) {
  for (int32_t i = 0; i < ek_option_row_count; ++i) {
    const ek_option_row& r = ek_option_rows[i];
    if (r.short_letter) {
      // Getopt-style encoding: a letter alone takes no argument, "x:" requires one and "x::" takes
      // an optional attached one. For example, the 'o' row adds "o:".
      t.shortopts += r.short_letter;
      if (r.arg_kind == req_arg)
        t.shortopts += ':';
      else if (r.arg_kind == opt_arg)
        t.shortopts += "::";
    }
    if (r.long_name) {
      // The scanner reports r.value on a match. Alias rows therefore share one code, which is how
      // -dy, -Bdynamic and -call_shared all reach opt_call_shared.
      long_option o = {r.long_name, r.arg_kind, r.flag, r.value};
      (r.dash_kind == exactly_two_dashes ? t.really_longopts : t.longopts).push_back(o);
    }
  }
  emul_extend_options(&t.shortopts, &t.longopts, &t.really_longopts);
  // Null rows end the long tables; they go last so that the emulation's entries come before them.
  t.longopts.push_back({nullptr, 0, nullptr, 0});
  t.really_longopts.push_back({nullptr, 0, nullptr, 0});
}

// "-G" alone means -shared; "-lNAME" is rewritten to the long form so that
// a library name is never read as a long option.
// The arguments are the link's copy (each a heap string): a rewritten one is
// freed as it is replaced.
void rewrite_short_forms(int argc, char** argv) {
  // Frees the old argument and stores a new heap copy. This is possible because every argv entry
  // here came from checked_strdup.
  auto replace = [&](int i, const std::string& text) {
    free(argv[i]);
    argv[i] = checked_strdup(text.c_str());
  };
  for (int i = 1; i < argc; ++i) {
    // "-G" followed by an argument that starts with a digit is left alone, so "-G 8" sets the
    // small data size. A "-G" in last place, or before a non-number as in "-G foo.o", becomes
    // --shared. "-G8" is never rewritten.
    if (strcmp(argv[i], "-G") == 0 && !(i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9'))
      replace(i, "--shared");
  }
  for (int i = 1; i < argc; ++i) {
    // "-lc" becomes "--library=c". A bare "-l" is kept and takes the next argument as its library
    // name.
    if (argv[i][0] == '-' && argv[i][1] == 'l' && argv[i][2] != '\0')
      replace(i, std::string("--library=") + (argv[i] + 2));
  }
}

// Inputs, libraries, scripts read as inputs, groups and the input flags they set.
ek_option_result handle_inputs_option(int optc, const char* arg, command_scan& cl) {
  // Each handler returns not_mine for codes it does not know, so the next handler can try. handled
  // and failed both end the search.
  switch (optc) {
    // Code 1 is a non-option argument. It becomes a plain input file at this point in the
    // statement list, between the options around it.
    case 1:
      lang_add_named_input(arg, input_plain_file, nullptr);
      break;
    case 'a':
      // -a sets the dynamic flag that inputs after it inherit: "archive" turns it off, "shared"
      // and "default" turn it on, and any other keyword is fatal.
      if (strcmp(arg, "archive") == 0)
        lang_layout().input_flags_template.dynamic = 0;
      else if (strcmp(arg, "shared") == 0 || strcmp(arg, "default") == 0)
        lang_layout().input_flags_template.dynamic = 1;
      else
        return ek_option_fatal("%F%P: unrecognized -a option `%s'\n", arg);
      break;
    case 'A':
      file_add_arch(arg);
      break;
    case 'b':
      lang_new_target_statement(arg);
      break;
    case 'c':
      // An MRI script is opened and parsed at once, so its statements land where -c appears among
      // the inputs.
      if (!file_open_script(arg, "MRI script")) return ek_option_result::failed;
      // parser_input tells script_parse which grammar to use. Each case sets it after its file or
      // string is in place and before the parse.
      ek_driver().parser_input = ek_input_mri_script;
      if (!script_parse()) return ek_option_result::failed;
      break;
    case opt_eb:
      ek_cmdline().endian = ek_endian_big;
      break;
    case opt_el:
      ek_cmdline().endian = ek_endian_little;
      break;
    case 'l':
      lang_add_named_input(arg, input_library, nullptr);
      break;
    case 'L':
      file_add_search_dir(arg, true);
      break;
    case opt_plugin:
      if (!plugin_load(arg)) return ek_option_result::failed;
      break;
    case opt_plugin_opt:
      // The option goes to the plugin loaded last, so a -plugin must come before its -plugin-opt
      // options. A failed add is fatal.
      if (!plugin_add_option(arg)) {
        return ek_option_fatal("%F%P: bad -plugin-opt option\n");
      }
      break;
    case 'R': {
      // -R takes an existing non-directory as a symbols-only input. A directory, or a path that
      // does not exist, is added to the run-time path instead, without duplicates.
      host_file_status st = host_stat(arg);
      if (st.exists && !st.is_directory)
        lang_add_named_input(arg, input_symbols_only, nullptr);
      else
        append_path(&ek_cmdline().rpath, arg, ek_config().rpath_separator, true);
      break;
    }
    case opt_remap_inputs_file:
      if (!file_read_remap_file(arg)) {
        return ek_option_fatal("%F%P: failed to add remap file %s\n", arg);
      }
      break;
    case opt_remap_inputs: {
      // The pattern is everything before the first '=' and the file everything after it, so
      // "*.o=stub.o" maps "*.o" to "stub.o". A missing '=' is fatal.
      const char* eq = strchr(arg, '=');
      if (!eq) {
        return ek_option_fatal("%F%P: invalid argument to option --remap-inputs\n");
      }
      std::string pattern(arg, static_cast<size_t>(eq - arg));
      file_add_remap(pattern.c_str(), eq + 1);
      break;
    }
    case 'T':
      // While the -T script is opened and parsed, previous_script_handle holds the handle saved
      // before it. It is cleared again whatever the parse result.
      ek_driver().previous_script_handle = ek_driver().saved_script_handle;
      if (!file_open_command_script(arg)) return ek_option_result::failed;
      ek_driver().parser_input = ek_input_script;
      {
        bool parsed = script_parse();
        ek_driver().previous_script_handle = nullptr;
        if (!parsed) return ek_option_result::failed;
      }
      break;
    case opt_default_script:
      // --default-script and -dT only record the name here; the option itself does not open the
      // file.
      ek_cmdline().default_script = arg;
      break;
    case 'Y':
      // -Y "P,/a:/b" is stored as "/a:/b", and a later -Y replaces an earlier one.
      if (strncmp(arg, "P,", 2) == 0) arg += 2;
      cl.y_path = arg;
      break;
    case '(':
      lang_begin_group();
      ++cl.group_depth;
      break;
    case ')':
      // Groups must balance while scanning: an --end-group with none open is fatal.
      if (cl.group_depth == 0) {
        return ek_option_fatal("%F%P: group ended before it began (--help for usage)\n");
      }
      lang_end_group();
      --cl.group_depth;
      break;
    case opt_accept_unknown_input_arch:
      ek_cmdline().accept_unknown_input_arch = true;
      break;
    case opt_no_accept_unknown_input_arch:
      ek_cmdline().accept_unknown_input_arch = false;
      break;
    case opt_add_needed:
      lang_layout().input_flags_template.copy_needed_entries = 1;
      break;
    case opt_no_add_needed:
      lang_layout().input_flags_template.copy_needed_entries = 0;
      break;
    case opt_as_needed:
      lang_layout().input_flags_template.as_needed = 1;
      break;
    case opt_no_as_needed:
      lang_layout().input_flags_template.as_needed = 0;
      break;
    // -Bdynamic, -dy and -call_shared share this code, as do -Bstatic, -dn, -non_shared and
    // -static below. The flag affects only the inputs that follow.
    case opt_call_shared:
      lang_layout().input_flags_template.dynamic = 1;
      break;
    case opt_non_shared:
      lang_layout().input_flags_template.dynamic = 0;
      break;
    case opt_defsym:
      // The count is raised before the push, so the first --defsym is numbered 1. Its expression
      // is parsed immediately as a defsym statement.
      ++cl.defsym_count;
      if (!lex_push_string(arg, "--defsym", cl.defsym_count)) return ek_option_result::failed;
      ek_driver().parser_input = ek_input_defsym;
      if (!script_parse()) return ek_option_result::failed;
      break;
    case opt_whole_archive:
      lang_layout().input_flags_template.whole_archive = 1;
      break;
    case opt_no_whole_archive:
      lang_layout().input_flags_template.whole_archive = 0;
      break;
    case opt_nostdlib:
      ek_config().only_cmdline_lib_dirs = true;
      break;
    // The saved copy includes the current saved_state pointer, so pushes chain into a stack. Each
    // pop restores the flags together with the node saved before them.
    case opt_push_state: {
      auto* saved = static_cast<lang_input_flags*>(checked_malloc(sizeof(lang_input_flags)));
      *saved = lang_layout().input_flags_template;
      lang_layout().input_flags_template.saved_state = saved;
      break;
    }
    case opt_pop_state: {
      lang_input_flags* saved = lang_layout().input_flags_template.saved_state;
      // --pop-state without a matching --push-state is fatal.
      if (!saved) {
        return ek_option_fatal("%F%P: no state pushed before popping\n");
      }
      lang_layout().input_flags_template = *saved;
      // The node just restored from is freed. The template now points at the node below it, or
      // holds null after the last pop.
      free(saved);
      break;
    }
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// The output: its kind, name and format, what is stripped, and how it is written.
ek_option_result handle_output_kind_option(int optc, const char* arg, command_scan& cl) {
  switch (optc) {
    case opt_disable_linker_version:
      ek_config().linker_version_enabled = 0;
      break;
    case opt_enable_linker_version:
      ek_config().linker_version_enabled = 1;
      break;
    // -n, -N and --no-omagic each set both paging and text protection. -n keeps text read-only and
    // -N makes it writable, and both also make following inputs static. --no-omagic restores
    // paging and read-only text but leaves the dynamic flag as it is.
    case 'n':
      ek_config().demand_paged = false;
      ek_config().text_read_only = true;
      lang_layout().input_flags_template.dynamic = 0;
      break;
    case 'N':
      ek_config().demand_paged = false;
      ek_config().text_read_only = false;
      lang_layout().input_flags_template.dynamic = 0;
      break;
    case opt_no_omagic:
      ek_config().demand_paged = true;
      ek_config().text_read_only = true;
      break;
    case 'o':
      lang_set_output_name(arg, false);
      break;
    case 'q':
      ek_link_context().emit_relocs = 1;
      break;
    case 'r':
    case 'i':
      // If the scan position has not moved past this word, more characters follow the letter in
      // the same argument, as in "-rx". Such a word is refused as unrecognised rather than taken
      // as -r with grouped letters.
      if (scan_optind == cl.last_optind) {
        return ek_option_fatal("%F%P: unrecognised option: %s\n", cl.argv[scan_optind]);
      }
      return set_relocatable(false);
    case opt_ur:
      // -Ur and --task-link are relocatable links that also build constructor tables. --task-link
      // sets its own flag first, so the flag stays set even if the relocatable switch is refused.
      return set_relocatable(true);
    case opt_task_link:
      ek_link_context().task_link = 1;
      return set_relocatable(true);
    case 's':
      // -s stores 3 and -S stores 1; finish_command_line lowers 3 to 1 for relocatable output.
      ek_link_context().strip = 3;
      break;
    case 'S':
      ek_link_context().strip = 1;
      break;
    case opt_strip_discarded:
      ek_link_context().strip_discarded = 1;
      break;
    case opt_no_strip_discarded:
      ek_link_context().strip_discarded = 0;
      break;
    case 'x':
      // -x, -X and --discard-none store 3, 2 and 1. The value 0 remains only when none of them was
      // given, and finish_command_line replaces it with 3 for a relocatable link with strip 3.
      ek_link_context().discard = 3;
      break;
    case 'X':
      ek_link_context().discard = 2;
      break;
    case opt_discard_none:
      ek_link_context().discard = 1;
      break;
    case opt_embedded_relocs:
      ek_cmdline().embedded_relocs = true;
      break;
    case opt_force_exe_suffix:
      ek_cmdline().force_exe_suffix = true;
      break;
    case opt_noinhibit_exec:
      ek_driver().force_make_executable = true;
      break;
    case opt_oformat:
      lang_set_output_format(arg, nullptr, nullptr, false);
      break;
    case opt_shared:
      // -shared needs dynamic linking support and is refused after -r; set_relocatable refuses the
      // reverse order.
      if (!ek_config().dynamic_linking_supported) {
        return ek_option_fatal("%F%P: -shared not supported\n");
      }
      if (ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE) {
        return ek_option_fatal("%F%P: -r and %s may not be used together\n", "-shared");
      }
      ek_link_context().output_kind = QUIB_OUTPUT_SHARED;
      // Unresolved-symbol modes still at 0 become 1 for a shared link, while an earlier
      // --no-undefined or --unresolved-symbols value is kept. finish_command_line turns any zeros
      // left into 2. Example: -shared alone gives 1 and 1; --no-undefined -shared gives 2 and 1.
      if (ek_link_context().unresolved_in_objects == 0) ek_link_context().unresolved_in_objects = 1;
      if (ek_link_context().unresolved_in_shared_libs == 0) ek_link_context().unresolved_in_shared_libs = 1;
      break;
    case opt_pie:
      if (!ek_config().dynamic_linking_supported) {
        return ek_option_fatal("%F%P: -pie not supported\n");
      }
      if (ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE) {
        return ek_option_fatal("%F%P: -r and %s may not be used together\n", "-pie");
      }
      ek_link_context().output_kind = QUIB_OUTPUT_PIE;
      break;
    case opt_no_pie:
      ek_link_context().output_kind = QUIB_OUTPUT_EXECUTABLE;
      break;
    case opt_split_by_reloc:
      // Without a value, --split-by-reloc uses 32768 and --split-by-file uses 1. A given value is
      // read with base 0, so "0x100" is 256.
      ek_config().split_by_reloc = arg ? static_cast<uint32_t>(strtoul(arg, nullptr, 0)) : 32768;
      break;
    case opt_split_by_file:
      ek_config().split_by_file = arg ? strtoull(arg, nullptr, 0) : 1;
      break;
    case opt_traditional_format:
      ek_link_context().traditional_format = 1;
      break;
    case opt_ctf_variables:
      ek_config().ctf_variables = true;
      break;
    case opt_no_ctf_variables:
      ek_config().ctf_variables = false;
      break;
    case opt_ctf_share_types:
      // Only the two method names listed are accepted; any other value is fatal.
      if (strcmp(arg, "share-unconflicted") == 0)
        ek_config().ctf_share_duplicated = false;
      else if (strcmp(arg, "share-duplicated") == 0)
        ek_config().ctf_share_duplicated = true;
      else
        return ek_option_fatal("%F%P: bad --ctf-share-types option: %s\n", arg);
      break;
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// Layout and symbols: entry, required and wrapped symbols, section placement and sorting, garbage
// collection, relaxation and the link table.
ek_option_result handle_layout_option(int optc, const char* arg, command_scan&) {
  switch (optc) {
    case 'd':
      // Both -dc and -dp arrive here, because their rows share the code 'd'.
      ek_cmdline().force_common_definition = true;
      break;
    case opt_force_group_allocation:
      ek_cmdline().force_group_allocation = true;
      break;
    case 'e':
      lang_set_entry(arg, true);
      break;
    case opt_non_contiguous_regions:
      ek_link_context().non_contiguous_regions = 1;
      break;
    case opt_non_contiguous_regions_warnings:
      ek_link_context().non_contiguous_regions_warnings = 1;
      break;
    case 'G': {
      char* end = nullptr;
      // -G needs a whole number in any base prefix, such as "8" or "0x10", and trailing text is
      // fatal. A bare "-G" was already turned into --shared before the scan.
      unsigned long v = strtoul(arg, &end, 0);
      if (end == arg || *end != '\0') {
        return ek_option_fatal("%F%P: invalid number `%s'\n", arg);
      }
      ek_config().small_data_size = static_cast<uint32_t>(v);
      break;
    }
    case 'O':
      // Any nonzero level, such as -O2, sets the flag; -O0 and non-numeric text clear it.
      ek_link_context().optimize = strtoul(arg, nullptr, 0) != 0;
      break;
    case 'u':
      lang_add_undefined(arg);
      break;
    case opt_require_defined:
      lang_add_required(arg);
      break;
    case opt_unique:
      // --unique=PATTERN adds a section pattern; --unique alone applies to orphan sections
      // instead.
      if (arg)
        lang_add_unique_pattern(arg);
      else
        ek_config().unique_orphans = true;
      break;
    case opt_check_sections:
      ek_cmdline().check_section_addresses = 1;
      break;
    case opt_no_check_sections:
      ek_cmdline().check_section_addresses = 0;
      break;
    case opt_disable_multiple_abs_defs:
      ek_link_context().no_multiple_abs_defs = 1;
      break;
    case opt_gc_sections:
      ek_link_context().gc_sections = 1;
      break;
    case opt_no_gc_sections:
      ek_link_context().gc_sections = 0;
      break;
    case opt_gc_keep_exported:
      ek_link_context().gc_keep_exported = 1;
      break;
    case opt_hash_size: {
      uint64_t v = 0;
      // Zero and non-numbers are reported through ek_msg, but the option still counts as handled
      // and the size is unchanged. Larger values are capped at max_hash_size, so
      // --hash-size=4000000 stores 1048576.
      if (!parse_number(arg, &v) || v == 0)
        ek_msg("%X%P: --hash-size needs a numeric argument\n");
      else
        ek_config().hash_table_size = static_cast<int32_t>(std::min(v, max_hash_size));
      break;
    }
    case opt_no_define_common:
      ek_link_context().no_define_common = 1;
      break;
    case opt_no_keep_memory:
      ek_link_context().keep_memory = 0;
      break;
    case opt_allow_multiple_definition:
      ek_link_context().allow_multiple_definition = 1;
      break;
    case opt_reduce_memory_overheads:
      ek_link_context().reduce_memory_overheads = 1;
      // The default of 1021 applies only when no size is set yet, so an earlier --hash-size wins
      // and a later one overrides it.
      if (ek_config().hash_table_size == 0) ek_config().hash_table_size = 1021;
      break;
    case opt_max_cache_size: {
      uint64_t v = 0;
      if (!parse_number(arg, &v)) {
        return ek_option_fatal("%F%P: invalid cache memory size: %s\n", arg);
      }
      ek_link_context().max_cache_size = v;
      break;
    }
    case opt_relax:
      ek_link_context().relax_mode = 0;
      break;
    case opt_no_relax:
      ek_link_context().relax_mode = 2;
      break;
    case opt_retain_symbols_file:
      // The retain-symbols file is read at once, and its result becomes handled or failed.
      return option_handled(ek_read_retain_symbols_file(arg));
    case opt_sort_common:
      // --sort-common without a value means descending.
      if (!arg || strcmp(arg, "descending") == 0)
        ek_config().sort_common = ek_sort_common_descending;
      else if (strcmp(arg, "ascending") == 0)
        ek_config().sort_common = ek_sort_common_ascending;
      else
        return ek_option_fatal("%F%P: invalid common section sorting option: %s\n", arg);
      break;
    case opt_sort_section:
      if (strcmp(arg, "name") == 0)
        ek_config().sort_section = 1;
      else if (strcmp(arg, "alignment") == 0)
        ek_config().sort_section = 2;
      else
        return ek_option_fatal("%F%P: invalid section sorting option: %s\n", arg);
      break;
    case opt_section_start: {
      const char* eq = strchr(arg, '=');
      if (!eq) {
        return ek_option_fatal("%F%P: invalid argument to option \"--section-start\"\n");
      }
      // Both sides of '=' must be non-empty, so "=0x1000" and ".text=" are refused. The right side
      // must be a hex address: ".text=1000" places .text at 0x1000.
      if (eq == arg || eq[1] == '\0') {
        return ek_option_fatal("%F%P: missing argument(s) to option \"--section-start\"\n");
      }
      uint64_t value = 0;
      if (!parse_hex_address(eq + 1, &value)) return ek_option_result::failed;
      std::string name(arg, static_cast<size_t>(eq - arg));
      // The name is copied to the heap because the std::string that holds it dies at the end of
      // this case.
      lang_add_section_address(checked_strdup(name.c_str()), value, nullptr);
      break;
    }
    case opt_tbss:
      // The -T section options go through option_segment_start with the section's dotted name. The
      // segment forms use names such as ".text-segment", which is stored as "text-segment".
      return option_handled(option_segment_start(".bss", arg));
    case opt_tdata:
      return option_handled(option_segment_start(".data", arg));
    case opt_ttext:
      return option_handled(option_segment_start(".text", arg));
    case opt_ttext_segment:
      return option_handled(option_segment_start(".text-segment", arg));
    case opt_trodata_segment:
      return option_handled(option_segment_start(".rodata-segment", arg));
    case opt_tldata_segment:
      return option_handled(option_segment_start(".ldata-segment", arg));
    case opt_wrap:
      return option_handled(ek_add_wrap_symbol(arg));
    case opt_orphan_handling: {
      // Matching ignores case, and the index in this array is what gets stored: "WARN" stores 2.
      static const char* const modes[] = {"place", "discard", "warn", "error"};
      int32_t found = -1;
      for (int32_t m = 0; m < 4; ++m)
        if (strcasecmp(arg, modes[m]) == 0) found = m;
      if (found < 0) {
        return ek_option_fatal("%F%P: invalid argument to option \"--orphan-handling\"\n");
      }
      ek_config().orphan_handling = found;
      break;
    }
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// Dynamic linking: exported symbols, version scripts and dynamic lists, run-time paths,
// undefined symbols in shared links.
ek_option_result handle_dynamic_option(int optc, const char* arg, command_scan& cl) {
  switch (optc) {
    case opt_assert:
      // The four -assert keywords are accepted and change nothing; any other keyword is fatal.
      if (strcmp(arg, "definitions") != 0 && strcmp(arg, "nodefinitions") != 0 && strcmp(arg, "nosymbolic") != 0 &&
          strcmp(arg, "pure-text") != 0)
        return ek_option_fatal("%F%P: unrecognized -assert option `%s'\n", arg);
      break;
    case 'E':
      ek_link_context().export_dynamic = 1;
      break;
    case opt_no_export_dynamic:
      ek_link_context().export_dynamic = 0;
      break;
    case 'f':
      // Each -f adds one auxiliary filter. Like -F, it is refused by finish_command_line unless
      // the output is shared.
      add_auxiliary_filter(arg);
      break;
    case 'F':
      ek_cmdline().filter = arg;
      break;
    case 'h':
      // An empty -h keeps a non-empty soname given earlier. With none given earlier, the empty
      // name is stored and finish_command_line drops it with a message.
      if (!*arg && ek_cmdline().soname && *ek_cmdline().soname)
        ek_msg("%P: SONAME must not be empty string; keeping previous one\n");
      else
        ek_cmdline().soname = arg;
      break;
    case 'I':
      // -I and --no-dynamic-linker overwrite the same flag, so whichever comes last decides.
      ek_cmdline().interpreter = arg;
      ek_link_context().no_dynamic_linker = 0;
      break;
    case opt_no_dynamic_linker:
      ek_link_context().no_dynamic_linker = 1;
      break;
    case opt_out_implib:
      ek_cmdline().out_implib = arg;
      break;
    case opt_bno_symbolic:
      // The -B options only record a choice. finish_command_line applies it, and only for a shared
      // link with no dynamic list mode.
      cl.symbolic_mode = 0;
      break;
    case opt_bsymbolic:
      cl.symbolic_mode = 1;
      break;
    case opt_bsymbolic_functions:
      cl.symbolic_mode = 2;
      break;
    case opt_fini:
      ek_link_context().fini_function = arg;
      break;
    case opt_init:
      ek_link_context().init_function = arg;
      break;
    case opt_no_undefined:
      ek_link_context().unresolved_in_objects = 2;
      break;
    case opt_allow_shlib_undefined:
      ek_link_context().unresolved_in_shared_libs = 1;
      break;
    case opt_no_allow_shlib_undefined:
      ek_link_context().unresolved_in_shared_libs = 2;
      break;
    case opt_undefined_version:
      ek_link_context().allow_undefined_version = 1;
      break;
    case opt_no_undefined_version:
      ek_link_context().allow_undefined_version = 0;
      break;
    case opt_default_symver:
      ek_link_context().default_symver = 1;
      break;
    case opt_default_imported_symver:
      ek_link_context().default_imported_symver = 1;
      break;
    case opt_rpath:
      // -rpath entries are joined without duplicates, while -rpath-link keeps repeats.
      append_path(&ek_cmdline().rpath, arg, ek_config().rpath_separator, true);
      break;
    case opt_rpath_link:
      append_path(&ek_cmdline().rpath_link, arg, ek_config().rpath_separator, false);
      break;
    case opt_spare_dynamic_tags:
      ek_link_context().spare_dynamic_tags = static_cast<int32_t>(strtoul(arg, nullptr, 0));
      break;
    case opt_unresolved_symbols: {
      struct method {
        const char* name;
        uint8_t objects, shared;
      };
      // Each method sets both modes, 1 for ignore and 2 for report, as the names read:
      // ignore-in-object-files gives objects 1 and shared libraries 2.
      static const method methods[] = {
          {"ignore-all", 1, 1},
          {"report-all", 2, 2},
          {"ignore-in-object-files", 1, 2},
          {"ignore-in-shared-libs", 2, 1},
      };
      const method* m = nullptr;
      for (const method& c : methods)
        if (strcmp(arg, c.name) == 0) m = &c;
      if (!m) {
        return ek_option_fatal("%F%P: bad --unresolved-symbols option: %s\n", arg);
      }
      ek_link_context().unresolved_in_objects = m->objects;
      ek_link_context().unresolved_in_shared_libs = m->shared;
      break;
    }
    case opt_version_script:
      // The file is opened without replacing the -T script handle, then parsed at once as a
      // version script.
      if (!open_side_script(arg, "version script")) return ek_option_result::failed;
      ek_driver().parser_input = ek_input_version_script;
      if (!script_parse()) return ek_option_result::failed;
      break;
    case opt_version_exports_section:
      ek_cmdline().version_exports_section = arg;
      break;
    case opt_dynamic_list_data:
      cl.dynamic_list_mode = 1;
      break;
    case opt_dynamic_list_cpp_new:
      lex_version_patterns_cpp_new();
      // The C++ pattern lists count as a dynamic list (mode 2) but never lower mode 1 set by
      // --dynamic-list-data, in either order.
      if (cl.dynamic_list_mode != 1) cl.dynamic_list_mode = 2;
      break;
    case opt_dynamic_list_cpp_typeinfo:
      lex_version_patterns_cpp_typeinfo();
      if (cl.dynamic_list_mode != 1) cl.dynamic_list_mode = 2;
      break;
    case opt_dynamic_list:
      if (!open_side_script(arg, "dynamic list")) return ek_option_result::failed;
      ek_driver().parser_input = ek_input_dynamic_list;
      if (!script_parse()) return ek_option_result::failed;
      if (cl.dynamic_list_mode != 1) cl.dynamic_list_mode = 2;
      break;
    case opt_export_dynamic_symbol:
      // Each symbol joins the export list; finish_command_line completes that list once all
      // options are read.
      lang_add_export_symbol(arg);
      cl.have_export_list = true;
      break;
    case opt_export_dynamic_symbol_list:
      if (!open_side_script(arg, "dynamic list")) return ek_option_result::failed;
      ek_driver().parser_input = ek_input_dynamic_list;
      // Opened and marked like a dynamic list, but read by lang_read_export_list instead of
      // script_parse.
      if (!lang_read_export_list()) return ek_option_result::failed;
      cl.have_export_list = true;
      break;
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// Warnings and errors.
ek_option_result handle_warning_option(int optc, const char* arg, command_scan&) {
  switch (optc) {
    case opt_fatal_warnings:
      ek_config().fatal_warnings = true;
      break;
    case opt_no_fatal_warnings:
      ek_config().fatal_warnings = false;
      break;
    case 'w':
      // -w also clears fatal_warnings, but a later --fatal-warnings sets it again.
      ek_config().no_warnings = true;
      ek_config().fatal_warnings = false;
      break;
    case opt_error_handling_script:
      ek_config().error_handling_script = arg;
      break;
    case opt_no_warn_mismatch:
      ek_cmdline().warn_mismatch = false;
      break;
    case opt_no_warn_search_mismatch:
      ek_cmdline().warn_search_mismatch = false;
      break;
    case opt_warn_common:
      ek_config().warn_common = true;
      break;
    case opt_warn_constructors:
      ek_config().warn_constructors = true;
      break;
    case opt_error_execstack:
      ek_link_context().execstack_errors = 1;
      break;
    case opt_no_error_execstack:
      ek_link_context().execstack_errors = 0;
      break;
    case opt_warn_execstack_objects:
      ek_link_context().execstack_warnings = 2;
      break;
    case opt_warn_execstack:
      ek_link_context().execstack_warnings = 1;
      break;
    case opt_no_warn_execstack:
      ek_link_context().execstack_warnings = 0;
      break;
    case opt_error_rwx_segments:
      ek_link_context().rwx_errors = 1;
      break;
    case opt_no_error_rwx_segments:
      ek_link_context().rwx_errors = 0;
      break;
    case opt_warn_rwx_segments:
      ek_link_context().rwx_warnings = 2;
      break;
    case opt_no_warn_rwx_segments:
      ek_link_context().rwx_warnings = 3;
      break;
    case opt_warn_multiple_gp:
      ek_config().warn_multiple_gp = true;
      break;
    case opt_warn_once:
      ek_config().warn_once = true;
      break;
    case opt_warn_section_align:
      ek_config().warn_section_align = true;
      break;
    case opt_warn_textrel:
      // --warn-shared-textrel shares this code, so both options set textrel_check to 1.
      ek_link_context().textrel_check = 1;
      break;
    case opt_warn_alternate_em:
      ek_link_context().warn_alternate_em = 1;
      break;
    case opt_warn_unresolved_symbols:
      ek_link_context().unresolved_as_warnings = 1;
      break;
    case opt_error_unresolved_symbols:
      ek_link_context().unresolved_as_warnings = 0;
      break;
    case opt_ignore_unresolved_symbol:
      // The symbol is recorded by ek_add_ignored_undefined, whose result becomes handled or
      // failed.
      return option_handled(ek_add_ignored_undefined(arg));
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// Tracing, maps, reports, help and version.
ek_option_result handle_tracing_option(int optc, const char* arg, command_scan& cl) {
  switch (optc) {
    case opt_dependency_file:
      ek_config().dependency_filename = arg;
      break;
    case 'M':
      // -M stores "-", which complete_map_filename leaves untouched; -Map stores its argument for
      // that function to complete.
      ek_config().map_filename = "-";
      break;
    case opt_map:
      ek_config().map_filename = arg;
      break;
    case 't':
      // Each -t adds one, so "-t -t" gives 2.
      ++ek_config().trace_count;
      break;
    case 'v':
      // longind is set only when the word matched the version row by name, as --version does; that
      // prints the notices and exits at once. The short -v prints the short version and the link
      // goes on.
      if (cl.longind >= 0) {
        ek_print_version(ek_version_notices);
        exit_with_cleanups(0);
      }
      ek_print_version(0);
      ek_driver().version_printed = true;
      break;
    case 'V':
      ek_print_version(ek_version_emulations);
      ek_driver().version_printed = true;
      break;
    case 'y':
      return option_handled(ek_add_trace_symbol(arg));
    case opt_cref:
      ek_cmdline().cref = true;
      // --cref also sets notice_all in the link context.
      ek_link_context().notice_all = 1;
      break;
    case opt_demangle:
      ek_driver().demangling = true;
      // --demangle alone only turns demangling on. With a style, the name must be known, or the
      // option is fatal.
      if (arg) {
        demangling_style style = demangling_style_by_name(arg);
        if (style == DEMANGLING_STYLE_UNKNOWN) {
          return ek_option_fatal("%F%P: unknown demangling style `%s'\n", arg);
        }
        set_demangling_style(style);
      }
      break;
    case opt_no_demangle:
      ek_driver().demangling = false;
      break;
    case opt_print_gc_sections:
      ek_link_context().print_gc_sections = 1;
      break;
    case opt_no_print_gc_sections:
      ek_link_context().print_gc_sections = 0;
      break;
    case opt_help:
      // --help ends the program through exit_with_cleanups, so the next case is never reached from
      // here.
      ek_print_help();
      exit_with_cleanups(0);
    case opt_print_output_format:
      ek_cmdline().print_output_format = true;
      break;
    case opt_print_sysroot:
      // Prints the sysroot only when it is set and non-empty, then exits in either case.
      if (ek_driver().sysroot && *ek_driver().sysroot) ek_msg_stdout("%s\n", ek_driver().sysroot);
      exit_with_cleanups(0);
    case opt_stats:
      ek_config().stats = true;
      break;
    case opt_target_help:
      // --target-help prints only the emulation option help, not the full listing.
      write_standard_output([] { emul_print_option_help(stdout); });
      fflush(stdout);
      exit(0);  // at once, without the exit cleanups
    case opt_verbose:
      ek_print_version(ek_version_emulations);
      ek_driver().version_printed = true;
      ek_driver().verbose = true;
      // --verbose, and --dll-verbose which shares its code, prints version and emulations and sets
      // reloc_overflow_limit to -2. A value must be a whole decimal number, and one above 1, as in
      // --verbose=2, also makes plugins verbose.
      ek_config().reloc_overflow_limit = -2;
      if (arg) {
        char* end = nullptr;
        long level = strtol(arg, &end, 10);
        if (end == arg || *end != '\0') {
          return ek_option_fatal("%F%P: invalid number `%s'\n", arg);
        }
        if (level > 1) ek_config().plugin_verbose = 1;
      }
      break;
    case opt_print_memory_usage:
      ek_cmdline().print_memory_usage = true;
      break;
    case opt_print_map_discarded:
      ek_config().print_map_discarded = true;
      break;
    case opt_no_print_map_discarded:
      ek_config().print_map_discarded = false;
      break;
    case opt_print_map_locals:
      ek_config().print_map_locals = true;
      break;
    case opt_no_print_map_locals:
      ek_config().print_map_locals = false;
      break;
    default:
      return ek_option_result::not_mine;
  }
  return ek_option_result::handled;
}

// An argument no row matched: a known option without its argument, or an unknown one.
void report_unrecognised_option(const char* word) {
  bool missing = false;
  // --output and the other exactly-two-dash rows are not matched here, so
  // "--output" at the end reads as unrecognised.
  for (int32_t i = ek_option_row_count; i-- > 0;) {
    const ek_option_row& r = ek_option_rows[i];
    // Only required-argument rows can lack an argument, and the word must equal the row's name
    // after that row's own dashes. So "-rpath" or "--dependency-file" as the last word reports a
    // missing argument, while "--rpath" reports an unrecognized option.
    if (r.arg_kind != req_arg || !r.long_name || r.dash_kind == exactly_two_dashes) continue;
    size_t dashes = r.dash_kind == one_dash ? 1 : 2;
    if (strlen(word) < dashes || strncmp(word, "--", dashes) != 0) continue;
    if (strcmp(word + dashes, r.long_name) == 0) {
      missing = true;
      break;
    }
  }
  if (missing)
    ek_msg("%P: %s: missing argument\n", word);
  else
    ek_msg("%P: unrecognized option '%s'\n", word);
}

// Settings that depend on several options; false after a fatal message.
bool finish_command_line(command_scan& cl) {
  // These steps run after the last option, once every option has been seen. The map name comes
  // first because it reads the output name.
  complete_map_filename();

  // An empty soname left by -h is dropped here with a message.
  if (ek_cmdline().soname && !*ek_cmdline().soname) {
    ek_msg("%P: SONAME must not be empty string; ignored\n");
    ek_cmdline().soname = nullptr;
  }

  // One message and one lang_end_group per open level, so two unclosed groups give two of each.
  while (cl.group_depth-- > 0) {
    ek_msg("%P: missing --end-group; added as last command line option\n");
    lang_end_group();
  }

  if (cl.y_path) {
    const char separator = host_rules().path_list_separator;
    // The -Y list is split at the host's path separator, and each non-empty element becomes a
    // search directory. With ':' as the separator, "/a::/b" adds /a and /b.
    for (const char* p = cl.y_path; *p;) {
      const char* end = strchr(p, separator);
      size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
      // Each element is copied because it is not terminated where the separator stands.
      if (n) file_add_search_dir(checked_strndup(p, n), true);
      if (!end) break;
      p = end + 1;
    }
  }

  // Modes still at 0 after every option, including the defaults -shared set, become 2.
  if (ek_link_context().unresolved_in_objects == 0) ek_link_context().unresolved_in_objects = 2;
  if (ek_link_context().unresolved_in_shared_libs == 0) ek_link_context().unresolved_in_shared_libs = 2;

  bool relocatable = ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE;
  if (relocatable) {
    // For relocatable output, an address check still at -1 becomes 0, while an explicit
    // --check-sections (1) is kept.
    if (ek_cmdline().check_section_addresses == -1) ek_cmdline().check_section_addresses = 0;
    if (cl.have_export_list) lang_finish_export_list(false);
  } else if (cl.have_export_list) {
    // The export list is completed with join true for an executable, for any -Bsymbolic mode, or
    // when a dynamic list mode is set. join also raises the mode to 2 unless it is already 1.
    // Relocatable output completes the list with join false.
    bool executable = quib_link_executable(&ek_link_context());
    bool join = executable || cl.symbolic_mode != 0 || cl.dynamic_list_mode != 0;
    lang_finish_export_list(join);
    if (join && cl.dynamic_list_mode != 1) cl.dynamic_list_mode = 2;
  }

  // Mode 1 sets both dynamic_data and dynamic, and mode 2 sets only dynamic. The -Bsymbolic choice
  // takes effect only without a mode and for shared output: -Bsymbolic clears dynamic_list, and
  // -Bsymbolic-functions acts like mode 1.
  if (cl.dynamic_list_mode == 1) {
    ek_link_context().dynamic_data = 1;
    ek_link_context().dynamic = 1;
  } else if (cl.dynamic_list_mode == 2) {
    ek_link_context().dynamic = 1;
  } else if (ek_link_context().output_kind == QUIB_OUTPUT_SHARED) {
    if (cl.symbolic_mode == 1) {
      ek_link_context().symbolic = 1;
      ek_link_context().dynamic_list = nullptr;
    } else if (cl.symbolic_mode == 2) {
      ek_link_context().dynamic_data = 1;
      ek_link_context().dynamic = 1;
    }
  }

  if (ek_config().no_section_header) {
    if (relocatable) return ek_fatal("%F%P: -r and -z nosectionheader may not be used together\n");
    ek_link_context().strip = 3;
  }

  // -F and -f are refused for any output kind other than shared.
  if (ek_link_context().output_kind != QUIB_OUTPUT_SHARED) {
    if (ek_cmdline().filter) return ek_fatal("%F%P: -F may not be used without -shared\n");
    if (ek_cmdline().auxiliary_filters) return ek_fatal("%F%P: -f may not be used without -shared\n");
  }

  // For relocatable output, strip 3 is lowered to 1, and a discard no option set becomes 3.
  // Example: "-r -s" gives strip 1 and discard 3, while "-r -s -X" keeps discard 2.
  if (relocatable && ek_link_context().strip == 3) {
    ek_link_context().strip = 1;
    if (ek_link_context().discard == 0) ek_link_context().discard = 3;
  }
  return true;
}

// The handlers in the order they are asked; the first that knows the option takes it.
using option_handler = ek_option_result (*)(int optc, const char* arg, command_scan& cl);
constexpr option_handler option_handlers[] = {handle_inputs_option,  handle_output_kind_option, handle_layout_option,
                                              handle_dynamic_option, handle_warning_option,     handle_tracing_option};

}  // namespace

// Scans the whole command line once, left to right, and returns false after any fatal message. On
// success, finish_command_line completes the settings that depend on several options before this
// returns.
bool ek_parse_command_line(int argc, char** argv) {
  scanner_tables tables;
  build_scanner_tables(tables);
  // Some arguments are rewritten before the scan: in a copy the link owns,
  // never in its caller's vector.
  auto** own = static_cast<char**>(checked_malloc((static_cast<size_t>(argc) + 1) * sizeof(char*)));
  // Each argument is duplicated, and the copy is kept in parsed_argvs rather than freed here.
  // Pointers that handlers store from arg, such as the soname or interpreter, point into this
  // copy.
  for (int i = 0; i < argc; i++) own[i] = checked_strdup(argv[i]);
  own[argc] = nullptr;
  ek_driver().parsed_argvs.push_back(own);
  argv = own;
  // The rewrites must happen before the scan, and they free and replace entries of the copy only.
  rewrite_short_forms(argc, argv);

  // Zero-initialised: no groups open, no -Y path, no symbolic or dynamic list mode, no export list
  // and a defsym count of 0.
  command_scan cl{};
  cl.argc = argc;
  cl.argv = argv;
  // scan_optind 0 makes the scanner start afresh, and last_optind -1 ensures the emulation's
  // preparse runs on the first pass.
  scan_optind = 0;
  cl.last_optind = -1;
  for (;;) {
    // The layout's operations the handlers call end the link with a fatal
    // message but give no result.
    if (ek_link_ended()) return false;
    // The emulation may consume arguments before the scanner sees them. It is asked again only
    // after the scan position moves, so it is not asked twice about the same word.
    if (scan_optind != cl.last_optind && emul_preparse_args(argc, argv)) continue;
    // The scanner's own messages are off; report_unrecognised_option reports unknown words
    // instead.
    scan_opterr = 0;
    // The index of the word about to be scanned; 0 means the scanner will start at 1.
    cl.last_optind = scan_optind == 0 ? 1 : scan_optind;
    cl.longind = -1;
    int optc = scan_options_long_only(argc, argv, tables.shortopts.c_str(), tables.longopts.data(), &cl.longind);
    // When the long-only scan rejects a word, the same word is scanned again against the
    // exactly-two-dash rows only, with no short letters, so a form such as "--output=x" is matched
    // there.
    if (optc == '?') {
      scan_optind = cl.last_optind;
      cl.longind = -1;
      optc = scan_options_long(argc, argv, "-", tables.really_longopts.data(), &cl.longind);
    }
    // A short letter that is not the argument's first (as in "-nx"): grouped short options.
    if (cl.longind < 0 && optc > 32 && optc != '?' && cl.last_optind < argc && optc != argv[cl.last_optind][1]) {
      // If the later letter took the rest of the word as its argument, as T does in "-xTfile", the
      // word is refused as ambiguous. Otherwise grouping only warns, as for "-nx".
      if (scan_optarg)
        return ek_fatal("%F%P: Error: unable to disambiguate: %s (did you mean -%s ?)\n", argv[cl.last_optind],
                        argv[cl.last_optind]);
      ek_msg("%P: Warning: grouped short command line options are deprecated: %s\n", argv[cl.last_optind]);
    }
    // The emulation sees every code first, including -1 at the end of the arguments, and may take
    // it or fail the link.
    ek_option_result extra = emul_handle_extra_option(optc);
    if (extra == ek_option_result::failed) return false;
    if (extra == ek_option_result::handled) continue;
    // -1 ends the loop only after the emulation has declined it.
    if (optc == -1) break;

    // Null for options without an argument, and for optional arguments written without an attached
    // value.
    const char* arg = scan_optarg;
    // Taken before the scan (-m, --sysroot) or accepted and ignored.
    if (optc == 'g' || optc == 'm' || optc == opt_sysroot || optc == opt_ignore) continue;
    ek_option_result taken = ek_option_result::not_mine;
    for (option_handler handler : option_handlers)
      if ((taken = handler(optc, arg, cl)) != ek_option_result::not_mine) break;
    if (taken == ek_option_result::failed) return false;
    if (taken == ek_option_result::handled) continue;
    // Only a word the scanner rejected is reported by name. Any other code no handler took falls
    // through to the same usage message.
    if (optc == '?') report_unrecognised_option(cl.last_optind < argc ? argv[cl.last_optind] : "");
    return ek_fatal("%F%P: use the --help option for usage information\n");
  }

  return finish_command_line(cl);
}
