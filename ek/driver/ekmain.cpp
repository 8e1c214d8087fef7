// Start-up and the outer sequence of one link: prepare the process, work out
// the sysroot, target and emulation, parse the command line, read the script,
// run the layout and the write phase, write the optional outputs, close the
// output and end with the link's status.
#include "ek/driver/ekmain.h"

#include "dorvel/ctf-api.h"
#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/base/ekstep.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekcref.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-map.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/plugin/plugin.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/hash.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/filenames.h"
#include "support/host.h"
#include "support/pass-timer.h"

#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Build-time settings: where ek believes it is installed.
namespace {
constexpr const char* ek_default_target_name = "sparc-tovrin-elf";
constexpr uint32_t ek_library_interface = 280;
// Output file flags by compression choice minus 2.
constexpr uint32_t ek_compress_flags[] = {QUIB_F_COMPRESS,
                                          0,
                                          QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI,
                                          0,
                                          0,
                                          0,
                                          QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI | QUIB_F_COMPRESS_ZSTD};
}  // namespace

void ek_note_dependency(const char* name) {
  auto* d = static_cast<ek_dependency*>(checked_malloc(sizeof(ek_dependency)));
  d->next = nullptr;
  d->name = checked_strdup(name);
  if (ek_driver().dependency_tail)
    ek_driver().dependency_tail->next = d;
  else
    ek_driver().dependency_list = d;
  ek_driver().dependency_tail = d;
}

void ek_dependencies_forget() {
  while (ek_driver().dependency_list) {
    ek_dependency* next = ek_driver().dependency_list->next;
    free(ek_driver().dependency_list->name);
    free(ek_driver().dependency_list);
    ek_driver().dependency_list = next;
  }
  ek_driver().dependency_tail = nullptr;
}

void ek_state_reset() {
  ek_dependencies_forget();
  for (ek_segment_start* s = ek_driver().segment_start_list; s;) {
    ek_segment_start* next = s->next;
    free(s);
    s = next;
  }
  free(ek_driver().sysroot);
  free(ek_driver().canonical_sysroot);
  free_argv(ek_driver().expanded_argv);
  for (char** parsed : ek_driver().parsed_argvs) free_argv(parsed);
  ek_driver() = {};
  ek_settings_release();
  ek_link_ended_forget();
  ek_msg_forget_location();
  ek_callbacks_reset();
}

void ek_all_state_reset() {
  support_state_reset();
  quib_state_reset();
  ctf_state_reset();
  file_reset();
  lang_state_reset();
  script_state_reset();
  ek_state_reset();
  plugin_state_reset();
}

void ek_exit_cleanup() {
  // Asked first: the answer may rest on the output that is closed below.
  bool opened = lang_output_opened();
  // An import library the link did not get to write is dropped with its file.
  if (quib* implib = ek_link_context().import_library) {
    ek_link_context().import_library = nullptr;
    quib_close_discarding_output(implib);
  }
  if (ek_link_context().output) {
    quib* out = ek_link_context().output;
    ek_link_context().output = nullptr;
    quib_close_discarding_output(out);
  }
  if (!ek_driver().inputs_left_to_process_end) {
    for (quib* in = ek_link_context().first_input; in;) {
      quib* next = in->next_input;
      quib_close_without_writing(in);
      in = next;
    }
    ek_link_context().first_input = nullptr;
    ek_link_context().input_tail = &ek_link_context().first_input;
  }
  if (ek_config().map_file && ek_config().map_file != stdout) fclose(ek_config().map_file);
  ek_config().map_file = nullptr;
  // Side files a link did not finish leave their earlier files as they were.
  replacement_discard(&ek_driver().map_replacement);
  replacement_discard(&ek_driver().dependency_replacement);
  quib_finish_held_outputs(false);
  // What is left beside other files was dropped by no one: an exit while the
  // output was being closed (out of memory) leaves it behind otherwise.
  host_interrupt_cleanup_run();
  // No output of a failed link stays: the file the output's name leads to,
  // never a symbolic link on the way.
  if (std::string output;
      ek_driver().output_filename && opened && host_replaceable_path(ek_driver().output_filename, &output))
    unlink_regular_file(output.c_str());
  // Last: a fatal message from a plugin's cleanup ends the program from here,
  // and what is above must be done by then.
  plugin_cleanup();
}

namespace {

// A side file is text written in one pass, which a pipe takes as a terminal
// does; a FIFO no process reads is refused at once instead of waited on.
FILE* open_side_pipe(const char* name) {
  int error = 0;
  int fd = host_open_pipe_write(name, &error);
  if (fd >= 0) return host_write_stream_over(fd);
  errno = error;
  return nullptr;
}

// Opens a side file for writing the way its plan says: the file beside it
// when it replaces a regular file (r then holds that), else the file itself
// when nothing is replaced.  Its close fails when any of its writes did.
// Null with errno set (ENXIO for a pipe no process reads).
FILE* open_planned_side_file(const char* name, replacement_way way, replacement_file* r) {
  switch (way) {
    case replacement_way::through:
      return host_open_write_stream(name);
    case replacement_way::refused:
      return nullptr;
    case replacement_way::pipe:
      return open_side_pipe(name);
    case replacement_way::beside:
      break;
  }
  if (!replacement_make(r)) return nullptr;
  FILE* f = host_open_write_stream(r->path.c_str());
  if (!f) {
    int error = errno;
    replacement_discard(r);
    errno = error;
  }
  return f;
}

FILE* open_side_file(const char* name, replacement_file* r) {
  return open_planned_side_file(name, replacement_plan(name, r), r);
}

}  // namespace

bool ek_keep_side_files() {
  FILE* map = ek_config().map_file;
  ek_config().map_file = nullptr;
  const char* failed = nullptr;
  // A map on standard output is checked with the rest written there.
  if (map && map != stdout && fclose(map) != 0) failed = ek_config().map_filename;
  bool standard_error = false;
  if (!failed && !ek_msg_streams_written(&standard_error)) {
    ek_keep_earlier_output();
    if (standard_error) return false;
    failed = "standard output";
  }
  // An interrupt waits until the last file is in place: one that came between
  // two renames would leave a new output with an earlier dependency file,
  // which make then trusts.
  host_interrupt_hold hold;
  if (!failed && !ek_driver().map_replacement.path.empty() && !replacement_commit(&ek_driver().map_replacement))
    failed = ek_config().map_filename;
  if (!failed && !ek_driver().dependency_replacement.path.empty() &&
      !replacement_commit(&ek_driver().dependency_replacement))
    failed = ek_config().dependency_filename;
  if (failed) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return ek_fatal("%F%P: cannot write %s: %E\n", failed);
  }
  // The import library, then the output.
  if (std::string held; !quib_finish_held_outputs(true, &held))
    return ek_fatal("%F%P: cannot write %s: %E\n", held.c_str());
  return true;
}

bool ek_write_dependency_file() {
  const char* name = ek_config().dependency_filename;
  FILE* f = open_side_file(name, &ek_driver().dependency_replacement);
  if (!f) {
    // The host's text for it ("No such device or address") says nothing of the pipe.
    if (errno == ENXIO && host_stat(name).is_pipe) {
      ek_keep_earlier_output();
      return ek_fatal("%F%P: cannot open dependency file %s: no process reads from the pipe\n", name);
    }
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return ek_fatal("%F%P: cannot open dependency file %s: %E\n", name);
  }
  fprintf(f, "%s:", ek_driver().output_filename);
  for (ek_dependency* d = ek_driver().dependency_list; d; d = d->next) fprintf(f, " \\\n  %s", d->name);
  fprintf(f, "\n");
  for (ek_dependency* d = ek_driver().dependency_list; d; d = d->next) fprintf(f, "\n%s:\n", d->name);
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0) failed = true;
  if (failed) {
    if (errno == EPIPE) ek_keep_earlier_output();
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return ek_fatal("%F%P: cannot write %s: %E\n", name);
  }
  return true;
}

char* ek_relative_sysroot(const char* configured_program_dir) {
  char* path = relocate_prefix_resolved(ek_driver().program_name, configured_program_dir, ek_configured_sysroot);
  if (!path) return nullptr;
  host_file_status st = host_stat(path);
  if (st.exists && st.is_directory) return path;
  free(path);
  return nullptr;
}

namespace {

void choose_sysroot(int argc, char** argv) {
  const char* candidate = nullptr;
  char* relative = nullptr;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--sysroot=", 10) == 0) candidate = argv[i] + 10;
  if (!candidate) {
    relative = ek_relative_sysroot(ek_configured_bindir);
    if (!relative) relative = ek_relative_sysroot(ek_configured_tooldir_bindir);
    candidate = relative ? relative : ek_configured_sysroot;
  }
  if (strcmp(candidate, "/") == 0 || strcmp(candidate, "\\") == 0) {
    ek_driver().sysroot = checked_strdup("");
  } else {
    ek_driver().sysroot = checked_strdup(candidate);
    if (*ek_driver().sysroot) ek_driver().canonical_sysroot = canonical_path(ek_driver().sysroot);
  }
  free(relative);
  if (ek_driver().canonical_sysroot) {
    size_t len = strlen(ek_driver().canonical_sysroot);
    if (len > 0 && (ek_driver().canonical_sysroot[len - 1] == '/' || ek_driver().canonical_sysroot[len - 1] == '\\'))
      ek_driver().canonical_sysroot[--len] = '\0';
    ek_driver().canonical_sysroot_len = static_cast<int32_t>(len);
  }
}

// Arguments beginning with -m that never choose an emulation.
constexpr const char* not_emulations[] = {
    "-mips1",    "-mips2",    "-mips3",  "-mips4",    "-mips5",    "-mips32",   "-mips32r2", "-mips32r3",
    "-mips32r5", "-mips32r6", "-mips64", "-mips64r2", "-mips64r3", "-mips64r5", "-mips64r6", "-m486",
};

// The emulation the command line names (-m), else EKEMULATION's, else the default.
bool choose_emulation(int argc, char** argv, const char** chosen) {
  const char* name = getenv("EKEMULATION");
  if (!name) name = "elf32_sparc";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "-m", 2) != 0) continue;
    if (a[2] == '\0') {
      if (i + 1 >= argc) return ek_fatal("%F%P: missing argument to -m\n");
      name = argv[++i];
      continue;
    }
    bool excluded = false;
    for (const char* x : not_emulations)
      if (strcmp(a, x) == 0) excluded = true;
    if (!excluded) name = a + 2;
  }
  *chosen = name;
  return true;
}

void print_script_for_verbose() {
  write_standard_output([] {
    fputs(ek_driver().saved_script_handle ? "using external linker script:" : "using internal linker script:", stdout);
    fputs("\n==================================================\n", stdout);
    if (FILE* script = ek_driver().saved_script_handle) {
      rewind(script);
      char buf[8192 + 1];
      size_t n;
      while ((n = fread(buf, 1, 8192, script)) > 0) {
        buf[n] = '\0';
        fputs(buf, stdout);
      }
      rewind(script);
    } else {
      bool is_file = false;
      fputs(emul_builtin_script(&is_file), stdout);
    }
    fputs("\n==================================================\n", stdout);
  });
}

// The -T script if given, else the emulation's.  Opening a script fails only
// with a fatal message, and so does the parse.
bool read_script() {
  if (!ek_driver().saved_script_handle && ek_cmdline().default_script) {
    if (!file_open_command_script(ek_cmdline().default_script)) return false;
    ek_driver().parser_input = ek_input_script;
    if (!script_parse()) return false;
  }
  if (!ek_driver().saved_script_handle) {
    bool is_file = false;
    const char* s = emul_builtin_script(&is_file);
    if (is_file) {
      if (!file_open_emulation_script(s)) return false;
    } else {
      ek_driver().builtin_script_text = s;
      if (!lex_push_string(s, "built in linker script", 1)) return false;
    }
    ek_driver().parser_input = ek_input_script;
    bool parsed = script_parse();
    ek_driver().builtin_script_text = nullptr;
    if (!parsed) return false;
  }
  return true;
}

// Copies the output to the name --force-exe-suffix gives it (written
// through, so the output's check counts that name among the files the link
// writes).  Unlike a plain copy this fails the run when a block is short or
// the close fails, so a truncated copy is never taken for good.
bool copy_to_exe(const std::string& dst_name) {
  FILE* src = fopen(ek_driver().output_filename, "rb");
  if (!src) return ek_fatal("%F%P: unable to open for source of copy `%s'\n", ek_driver().output_filename);
  FILE* dst = fopen(dst_name.c_str(), "wb");
  if (!dst) {
    fclose(src);
    return ek_fatal("%F%P: unable to open for destination of copy `%s'\n", dst_name.c_str());
  }
  bool ok = true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, src)) > 0) {
    if (fwrite(buf, 1, n, dst) != n) {
      ek_msg("%P: error writing file `%s'\n", dst_name.c_str());
      ok = false;
    }
  }
  fclose(src);
  if (fclose(dst) != 0) {
    ek_msg("%P: error closing file `%s'\n", dst_name.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

namespace {

// One line a pass, in the order the passes first ran: "ek: pass layout/size: 1.250 ms".
void print_pass_times(FILE* stream) {
  for (const pass_time_record& r : pass_time_records())
    fprintf(stream, "%s: pass %s: %ld.%03ld ms\n", ek_driver().program_name, r.name.c_str(),
            static_cast<long>(r.usec / 1000), static_cast<long>(r.usec % 1000));
}

}  // namespace

bool ek_close_output() {
  // The plugins are done before the output is kept: an error one reports from
  // its cleanup or as its library is unloaded fails the link like any other
  // (the cleanup hooks and the libraries' destructors give no result).
  plugin_cleanup();
  if (ek_link_ended()) return false;
  if (ek_config().make_executable || ek_driver().force_make_executable) {
    bool copy_ok = true;
    {
      scoped_pass_timer pass("close");
      quib* out = ek_link_context().output;
      ek_link_context().output = nullptr;
      // Written and closed beside its earlier file, it takes that file's
      // place with the side files.
      if (out) quib_hold_output(out);
      if (out && !quib_close_file(out))
        return ek_fatal("%F%P: %s: final close failed: %E\n", ek_driver().output_filename);
      if (!ek_keep_side_files()) return false;

      if (std::string exe = lang_exe_copy_name(ek_driver().output_filename); !exe.empty()) copy_ok = copy_to_exe(exe);
    }
    // The library reports through the client as it closes the output and may
    // end the link with a fatal message while the close succeeds.
    if (ek_link_ended()) return false;

    if (ek_config().stats) {
      fflush(stdout);
      print_pass_times(stderr);
      int64_t used = cpu_time_usec() - ek_driver().start_time;
      fprintf(stderr, "%s: total time in link: %ld.%06ld\n", ek_driver().program_name,
              static_cast<long>(used / 1000000), static_cast<long>(used % 1000000));
      fflush(stderr);
    }
    ek_driver().output_filename = nullptr;
    return copy_ok;
  }
  if (ek_driver().verbose) ek_msg("%P: link errors found, deleting executable `%s'\n", ek_driver().output_filename);
  return false;
}

void ek_close_output_and_exit() { exit_with_cleanups(ek_close_output() ? 0 : 1); }

namespace {

// What the steps of one link share.
struct link_run {
  int argc;
  char** argv;
  const char* emulation = nullptr;
  // The link's status when a step stops it: 0 for a run that had nothing to link.
  int status = 1;
};

// A run that has done all it was asked before any linking.
bool stop_with_success(link_run& r) {
  r.status = 0;
  return false;
}

// ---- the link's steps, in order ----

bool prepare_process(link_run& r) {
  // Before any file is opened: one that took a standard descriptor the caller
  // closed would get what is printed there.
  host_standard_descriptors_fill();
  setlocale(LC_CTYPE, "");
  install_alloc_new_handler();
  // Most of a link's memory is small records and tables filled once: on huge
  // pages it faults in a few hundred times instead of tens of thousands.
  host_prefer_huge_heap(size_t{256} << 20);

  ek_driver().program_name = r.argc > 0 ? r.argv[0] : "ek";
  set_alloc_failure_program_name(ek_driver().program_name);

  // An interrupted link removes the files it was writing beside others; so
  // does one whose messages or map go to a closed pipe, as a failed link.
  host_interrupt_cleanup_install();
  host_broken_pipes_fail_writes();

  int32_t count = r.argc;
  char** given = r.argv;
  std::vector<std::string> response_files;
  expand_response_files(&count, &r.argv, &response_files);
  r.argc = count;
  if (r.argv != given) ek_driver().expanded_argv = r.argv;
  for (const std::string& name : response_files) ek_note_read_file("response file", name.c_str());
  return true;
}

bool init_library(link_run& r) {
  if (quib_library_init() != ek_library_interface) return ek_fatal("%F%P: fatal error: libquib ABI mismatch\n");

  quib_set_report_program_name(ek_driver().program_name);
  ek_install_library_hooks();
  register_exit_cleanup(ek_exit_cleanup);

  choose_sysroot(r.argc, r.argv);

  if (!quib_target_default_set(ek_default_target_name)) {
    ek_msg("%X%P: can't set QUIB default target to `%s': %E\n", ek_default_target_name);
    return false;
  }
  return true;
}

bool select_emulation(link_run& r) {
  ek_config_defaults();
  ek_link_context_defaults();
  ek_driver().demangling = getenv("COLLECT_NO_DEMANGLE") == nullptr;
  file_add_arch("");

  if (!choose_emulation(r.argc, r.argv, &r.emulation)) return false;
  return emul_select_by_name(r.emulation);
}

bool init_emulation(link_run& r) {
  ek_driver().default_target = emul_default_input_target(r.argc, r.argv);
  if (!lang_initialize()) return false;
  if (!exp_create_definedness_table()) return false;
  emul_init_defaults();
  return true;
}

bool parse_options(link_run& r) {
  ek_driver().has_input_file = false;
  if (!ek_parse_command_line(r.argc, r.argv)) return false;
  if (ek_config().hash_table_size != 0)
    quib_hash_table_default_size_set(static_cast<uint32_t>(ek_config().hash_table_size));
  return true;
}

bool load_plugins(link_run&) { return plugin_load_all(); }

bool plugins_loaded(link_run&) {
  emul_plugins_loaded();
  return true;
}

bool read_scripts(link_run&) { return read_script(); }

bool add_output_statement(link_run&) {
  if (ek_driver().verbose) print_script_for_verbose();

  ek_link_context().resolve_section_groups =
      ek_cmdline().force_group_allocation || ek_link_context().output_kind != QUIB_OUTPUT_RELOCATABLE;

  if (ek_cmdline().print_output_format) ek_msg_stdout("%s\n", lang_output_target_name());

  lang_add_output_statement();
  return true;
}

// Whether there is a link to run: -v alone, or --print-output-format without inputs, asked for none.
bool check_link_asked(link_run& r) {
  if (r.argc == 2 && ek_driver().version_printed) return stop_with_success(r);

  if (ek_link_context().no_define_common && ek_link_context().output_kind != QUIB_OUTPUT_SHARED)
    return ek_fatal("%F%P: --no-define-common may not be used without -shared\n");

  if (!ek_driver().has_input_file) {
    if (ek_driver().version_printed || ek_cmdline().print_output_format) return stop_with_success(r);
    return ek_fatal("%F%P: no input files\n");
  }

  if (ek_driver().verbose) ek_msg("%P: mode %s\n", r.emulation);
  return true;
}

bool options_parsed(link_run&) { return emul_options_parsed(); }

bool open_map_file(link_run&) {
  const char* name = ek_config().map_filename;
  if (!name) return true;
  ek_link_context().has_map_file = 1;
  if (strcmp(name, "-") == 0) {
    ek_config().map_file = stdout;
    return true;
  }
  replacement_way way = replacement_plan(name, &ek_driver().map_replacement);
  // Written straight through, the map would truncate the file it leads to
  // before the files the link reads are checked against it: the layout opens
  // it right after that check.
  if (way == replacement_way::through) {
    ek_driver().map_opens_through = true;
    return true;
  }
  ek_config().map_file = open_planned_side_file(name, way, &ek_driver().map_replacement);
  if (ek_config().map_file) return true;
  quib_set_error(QUIB_ERR_SYSTEM_CALL);
  return ek_fatal("%F%P: cannot open map file %s: %E\n", name);
}

bool lay_out(link_run&) {
  if (!lang_run()) return false;
  if (quib* out = ek_link_context().output) {
    if (ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE)
      out->flags &= ~uint32_t{QUIB_F_EXEC};
    else
      out->flags |= QUIB_F_EXEC;
    if (ek_config().compress_debug >= 2 && ek_config().compress_debug <= 8)
      out->flags |= ek_compress_flags[ek_config().compress_debug - 2] & quib_file_allowed_flags(out);
  }
  return true;
}

bool write_output(link_run&) {
  host_mark_heap_growth();
  return ek_write_output();
}

// The map and the cross-reference table may go to standard output, and the
// memory-usage report does.
bool write_map(link_run&) {
  if (FILE* map = ek_config().map_file) write_stream(map, lang_write_map);
  return true;
}

bool write_cref(link_run&) {
  FILE* stream = ek_config().map_file ? ek_config().map_file : stdout;
  if (ek_cmdline().cref) write_stream(stream, [stream] { cref_output(stream); });
  return true;
}

bool check_nocrossrefs(link_run&) {
  if (lang_has_nocrossrefs()) cref_check_nocrossrefs();
  return true;
}

bool report_memory_usage(link_run&) {
  if (ek_cmdline().print_memory_usage) write_standard_output(lang_memory_usage_report);
  return true;
}

bool release_layout(link_run&) {
  exp_free_definedness_table();
  lang_cleanup();
  return true;
}

bool write_dependency_file(link_run&) { return !ek_config().dependency_filename || ek_write_dependency_file(); }

constexpr ek_step<link_run> link_steps[] = {
    {"start-up", prepare_process}, {nullptr, init_library},          {nullptr, select_emulation},
    {nullptr, init_emulation},     {"options", parse_options},       {"plugins", load_plugins},
    {nullptr, plugins_loaded},     {"script", read_scripts},         {nullptr, add_output_statement},
    {nullptr, check_link_asked},   {nullptr, options_parsed},        {nullptr, open_map_file},
    {"layout", lay_out},           {"write", write_output},          {"reports", write_map},
    {nullptr, write_cref},         {nullptr, check_nocrossrefs},     {nullptr, report_memory_usage},
    {"finish", release_layout},    {nullptr, write_dependency_file},
};

// The link's steps, up to the status it ends with; the exit cleanups have not run yet.
int run_link(int argc, char** argv) {
  ek_all_state_reset();
  ek_driver().start_time = cpu_time_usec();
  // Cheap enough to run always; --stats decides whether the times are printed.
  pass_timers_enable(true);
  link_run r{argc, argv};
  if (!ek_run_steps(link_steps, r)) return r.status;
  return ek_close_output() ? 0 : 1;
}

}  // namespace

namespace {

// The registered cleanups close what the link opened (the inputs, an output
// not finished, the map file).  They speak again after a fatal message, as
// they did when it ended the program, and one of their own fails the link.
int run_link_cleanups(int status) {
  ek_link_ended_forget();
  run_exit_cleanups();
  return ek_link_ended() ? 1 : status;
}

}  // namespace

int ek_link(int argc, char** argv) {
  ek_run* outer = ek_run_begin();
  int status = run_link_cleanups(run_link(argc, argv));
  // What the link allocated is freed, and its record with it: the next link
  // starts from a fresh one.
  ek_all_state_reset();
  ek_run_end(outer);
  return status;
}

void ek_link_and_exit(int argc, char** argv) {
  // A sanitizer checks for leaks at exit: everything is freed first there.
  if (host_allocations_checked) exit_with_cleanups(ek_link(argc, argv));
  ek_run_begin();
  int status = run_link(argc, argv);

  // The output is closed by now.  What a successful link allocated is the
  // process's to free as it ends; what reaches outside it (the map file, the
  // plugins' cleanup, a failed output's removal) is still done by the cleanups.
  ek_driver().inputs_left_to_process_end = status == 0;
  exit_with_cleanups(run_link_cleanups(status));
}
