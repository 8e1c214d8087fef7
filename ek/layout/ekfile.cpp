// Finding and opening the files a link reads: scripts (named on the command
// line, by INCLUDE, by the emulation or met as an input), input objects and
// archives along the search directories, and the input remapping table.
#include "ek/layout/ekfile.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-plugin.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "quib/archive/archive.h"
#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/chars.h"
#include "support/filenames.h"
#include "support/host.h"
#include "support/pexecute.h"
#include "support/wildcard.h"

// One entry of the architecture list, kept in the order added; file_open_input tries each entry's
// name as the arch text in library names until one finds the input.
struct file_arch {
  char* name;
  file_arch* next;
};

// Every name handed to file_find_script, with the mode it came in (0 for a plain script or
// INCLUDE, 1 from the command line, 2 from the emulation). It exists only so a repeated name can
// be refused.
struct file_opened_script {
  file_opened_script* next;
  int32_t mode;
  char* name;
};

// Remap entries stay in the order added, and file_apply_remap stops at the first pattern that
// matches.
struct file_remap {
  char* pattern;
  char* replacement;  // null: the input is dropped
  file_remap* next;
};

namespace {

// A separator is added only when dir does not already end in one, so "lib" and "lib/" both give
// "lib/x.o". An empty dir gives "/x.o".
std::string join_path(const char* dir, const char* name) {
  std::string path = dir;
  if (path.empty() || !host_is_dir_separator(host_rules(), path.back())) path += '/';
  return path + name;
}

// A leading separator, or on hosts with drive prefixes a letter then ':' as in "C:". name[1] is
// read only after name[0] proved to be a letter, so a one-character name stays in bounds.
bool is_absolute(const char* name) {
  const host_filename_rules& rules = host_rules();
  if (host_is_dir_separator(rules, name[0])) return true;
  return rules.drive_prefixes && cc_is_alpha(name[0]) && name[1] == ':';
}

// The statement keeps the path it was found under; the name lives as long as the statement.
void rename_input(lang_input_statement* input, const std::string& path) {
  // Copies the terminating NUL as well, so the pool copy is a complete C string.
  auto* name = static_cast<char*>(lang_pool_alloc(path.size() + 1));
  memcpy(name, path.c_str(), path.size() + 1);
  input->filename = name;
}

// (a) and (b): the configured scripts directory moved with the program from
// either configured program directory; (c): next to the program itself.
void find_scripts_dir() {
  // Set first, so that a failed lookup is not repeated by the next script that misses.
  file_lists().scripts_dir_looked_up = true;
  const char* configured_lib = ek_configured_tooldir_lib;
  char* candidates[3] = {
      relocate_prefix_resolved(ek_driver().program_name, ek_configured_bindir, configured_lib),
      relocate_prefix_resolved(ek_driver().program_name, ek_configured_tooldir_bindir, configured_lib),
      relocate_prefix_resolved(ek_driver().program_name, ".", "."),
  };
  // Once scripts_dir is set, the later candidates are freed unused, so the first existing
  // directory wins. A candidate that could not be resolved is null and is skipped.
  for (char* c : candidates) {
    if (!c || file_lists().scripts_dir) {
      free(c);
      continue;
    }
    std::string dir = join_path(c, "ekscripts");
    free(c);
    host_file_status st = host_stat(dir.c_str());
    if (st.exists && st.is_directory) {
      file_lists().scripts_dir = static_cast<file_search_dir*>(checked_calloc(1, sizeof(file_search_dir)));
      file_lists().scripts_dir->name = checked_strdup(dir.c_str());
      file_lists().scripts_dir->from_command_line = true;
    }
  }
}

FILE* try_script_in(const file_search_dir* dir, const char* name, bool* in_sysroot) {
  std::string path = join_path(dir->name, name);
  return file_try_open_script(path.c_str(), in_sysroot);
}

// The name an OUTPUT_FORMAT statement chooses for the output's byte order.
const char* chosen_format(const std::string names[3], int count) {
  // Only a three-name statement lets the command-line byte order choose. OUTPUT_FORMAT(a, b, c)
  // gives b for big-endian, c for little-endian and a otherwise. One or two names always give the
  // first.
  if (count == 3 && ek_cmdline().endian == ek_endian_big) return names[1].c_str();
  if (count == 3 && ek_cmdline().endian == ek_endian_little) return names[2].c_str();
  return names[0].c_str();
}

// Scans a file that no target recognised as a script, looking only at its
// OUTPUT_FORMAT statements: true when one names a format other than the output's.
bool script_names_other_format(const char* path) {
  // Mode 0 pushes the file onto the lexer and records its name. When it cannot be opened, a fatal
  // message has already been given and the scan is skipped.
  if (!file_find_script(path, 0)) return false;

  // file_find_script left the stream here; it is closed, and the slot cleared, once the scan ends.
  FILE* stream = ek_driver().saved_script_handle;
  // The parser input, the script-trial flag and the lexer mode are all changed here, and all are
  // put back after the loop.
  int32_t saved_parser_input = ek_driver().parser_input;
  ek_driver().parser_input = 0;
  lex_shared().trying_input_as_script = true;
  lex_mode_script();
  bool other = false;
  const char* output_target = lang_output_target_name();
  // Names and kept hex digits are the receiver's to free.
  auto next = [] {
    lex_shared().yylval.name = nullptr;
    lex_shared().yylval.bigint.str = nullptr;
    int32_t token = yylex();
    if (token == INT) free(lex_shared().yylval.bigint.str);
    return token;
  };
  // For NAME and LNAME the text is copied out and then freed. For any other token a carried name
  // is freed, except after INT, whose text next already released.
  auto name_of = [](int32_t token, std::string* into) {
    if (token != NAME && token != LNAME) {
      if (lex_shared().yylval.name && token != INT) free(lex_shared().yylval.name);
      return false;
    }
    *into = lex_shared().yylval.name ? lex_shared().yylval.name : "";
    free(lex_shared().yylval.name);
    return true;
  };
  std::string ignored;
  // Every token but OUTPUT_FORMAT is discarded, with name_of freeing what it carried; token 0 or
  // END stops the scan.
  for (;;) {
    int32_t token = next();
    if (token == 0 || token == END) break;
    if (token != OUTPUT_FORMAT) {
      name_of(token, &ignored);
      continue;
    }
    token = next();
    if (token != '(') {
      name_of(token, &ignored);
      continue;
    }
    // Collects up to three comma-separated names, stopping at the first token that is not a name
    // or not followed by a comma.
    std::string names[3];
    int count = 0;
    token = next();
    while (count < 3 && name_of(token, &names[count])) {
      count++;
      token = next();
      if (token != ',') break;
      token = next();
    }
    // With no output target name at all, any stated format counts as other. OUTPUT_FORMAT(x)
    // against an output of y gives true.
    if (count > 0) {
      const char* chosen = chosen_format(names, count);
      if (!output_target || strcmp(chosen, output_target) != 0) other = true;
    }
    if (token == 0 || token == END) break;
  }
  // Undoes the setup in reverse, so the real script parse afterwards sees the lexer and parser as
  // they were.
  lex_shared().trying_input_as_script = false;
  lex_reset();
  ek_driver().parser_input = saved_parser_input;
  if (stream) fclose(stream);
  ek_driver().saved_script_handle = nullptr;
  return other;
}

// Without warn_search_mismatch the file is still skipped, only silently.
void skip_incompatible(const char* path, lang_input_statement* input) {
  if (ek_cmdline().warn_search_mismatch)
    ek_msg("%P: skipping incompatible %s when searching for %s\n", path, input->local_sym_name);
}

// The usual prefix, arch and ".a" search over the directories comes first; the emulation's own
// candidates are tried only when it fails.
bool try_dirs_for(const char* arch, lang_input_statement* input, const char* prefix) {
  if (file_open_in_dir(arch, input, prefix, ".a")) return true;
  return emul_library_candidates(arch, input);
}

}  // namespace

// When only command-line library directories are allowed, directories from scripts are dropped. A
// leading '=' or "$SYSROOT" is replaced by the sysroot (empty when none), so with sysroot "/sr",
// "=/usr/lib" becomes "/sr/usr/lib". Entries are appended in order.
void file_add_search_dir(const char* dir, bool from_command_line) {
  if (!from_command_line && ek_config().only_cmdline_lib_dirs) return;
  auto* d = static_cast<file_search_dir*>(checked_calloc(1, sizeof(file_search_dir)));
  d->from_command_line = from_command_line;
  const char* sysroot = ek_driver().sysroot ? ek_driver().sysroot : "";
  if (dir[0] == '=')
    d->name = concat_strings(sysroot, dir + 1);
  else if (strncmp(dir, "$SYSROOT", 8) == 0)
    d->name = concat_strings(sysroot, dir + 8);
  else
    d->name = checked_strdup(dir);
  // The tail pointer starts null after file_reset zeroes the lists, so it is pointed at the head
  // on first use.
  if (!file_lists().search_tail) file_lists().search_tail = &file_lists().search_head;
  *file_lists().search_tail = d;
  file_lists().search_tail = &d->next;
}

void file_add_arch(const char* name) {
  auto* a = static_cast<file_arch*>(checked_calloc(1, sizeof(file_arch)));
  a->name = checked_strdup(name);
  // Arch names are stored lowercased, so "X86" is kept as "x86".
  for (char* p = a->name; *p; p++) *p = cc_to_lower(*p);
  if (!file_lists().arch_tail) file_lists().arch_tail = &file_lists().arch_head;
  *file_lists().arch_tail = a;
  file_lists().arch_tail = &a->next;
}

// A known name sets both arch and machine. An unknown name with a nonzero fallback sets only the
// arch and leaves the machine as it was. Otherwise the result of the fatal message is returned.
bool file_set_output_arch(const char* name, uint32_t fallback_arch) {
  if (const quib_arch* arch = quib_arch_find_by_name(name)) {
    file_lists().output_arch = arch->arch;
    file_lists().output_mach = arch->machine;
  } else if (fallback_arch != 0) {
    file_lists().output_arch = fallback_arch;
  } else {
    return ek_fatal("%F%P: cannot represent machine `%s'\n", name);
  }
  return true;
}

// in_sysroot is set only when the canonical path is longer than the sysroot, has a separator right
// at the sysroot's length, and its prefix compares equal. With sysroot "/sr", "/sr/a.ld"
// qualifies, but "/srx/a.ld" fails because canon[3] is 'x'.
FILE* file_try_open_script(const char* path, bool* in_sysroot) {
  *in_sysroot = false;
  FILE* f = fopen(path, "r");
  if (f && ek_driver().canonical_sysroot) {
    char* canon = canonical_path(path);
    size_t len = static_cast<size_t>(ek_driver().canonical_sysroot_len);
    if (canon && strlen(canon) > len && host_is_dir_separator(host_rules(), canon[len])) {
      char saved = canon[len];
      canon[len] = '\0';
      *in_sysroot = filename_compare(canon, ek_driver().canonical_sysroot) == 0;
      canon[len] = saved;
    }
    free(canon);
  }
  // Only a file that actually opened is noted as a dependency.
  if (f) ek_note_dependency(path);
  if (ek_driver().verbose) printf(f ? "opened script file %s\n" : "cannot find script file %s\n", path);
  return f;
}

// A new plain script (mode 0) clashes only with a same-named script opened in another mode, so
// plain INCLUDEs of one name may repeat; any other mode clashes with any same name. The record is
// kept even when the open then fails.
FILE* file_find_script(const char* name, int32_t mode, const char* what) {
  for (file_opened_script* s = file_lists().opened_scripts; s; s = s->next) {
    if (mode == 0 && s->mode == 0) continue;
    if (strcmp(s->name, name) == 0) {
      (void)ek_fatal("%F%P: error: linker script file '%s' appears multiple times\n", name);
      return nullptr;
    }
  }
  auto* rec = static_cast<file_opened_script*>(checked_calloc(1, sizeof(file_opened_script)));
  rec->mode = mode;
  rec->name = checked_strdup(name);
  rec->next = file_lists().opened_scripts;
  file_lists().opened_scripts = rec;

  bool in_sysroot = false;
  FILE* f = nullptr;
  // The search order is the name as given, then each search directory, then the scripts directory.
  // An emulation script (mode 2) is looked for only in the scripts directory.
  if (mode != 2) f = file_try_open_script(name, &in_sysroot);
  if (!f && !file_lists().scripts_dir_looked_up) find_scripts_dir();
  if (!f && mode != 2)
    for (file_search_dir* d = file_lists().search_head; d && !f; d = d->next) f = try_script_in(d, name, &in_sysroot);
  if (!f && file_lists().scripts_dir) f = try_script_in(file_lists().scripts_dir, name, &in_sysroot);
  if (!f) {
    // The error is set so that the %E in the message reports a system failure.
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    (void)ek_fatal("%F%P: cannot open linker script file %s: %E\n", name);
    return nullptr;
  }
  // When the read-file check or the lexer push fails, the stream is closed here, since nothing
  // else holds it.
  if (!lang_check_read_file(ek_note_read_file(what, name, host_stream_fd(f))) ||
      !lex_include_file(f, name, in_sysroot)) {
    fclose(f);
    return nullptr;
  }
  // The line count restarts for the pushed file, and its stream is kept for whoever closes it
  // later.
  lex_shared().lineno = 1;
  ek_driver().saved_script_handle = f;
  return f;
}

FILE* file_open_script(const char* name, const char* what) { return file_find_script(name, 0, what); }
FILE* file_open_command_script(const char* name) { return file_find_script(name, 1); }
FILE* file_open_emulation_script(const char* name) { return file_find_script(name, 2); }

// Returns false when the file is merely absent, incompatible or unwanted, so that a search can go
// on to the next candidate. An invalid target instead ends the link with a fatal message.
bool file_try_open_input(const char* path, lang_input_statement* input) {
  // After a fatal message no further file is opened.
  if (ek_link_ended()) return false;
  quib* file = quib_open_for_reading(path, input->target);
  if (ek_driver().verbose) printf(file ? "attempt to open %s succeeded\n" : "attempt to open %s failed\n", path);
  if (!file) {
    if (quib_error_code() == QUIB_ERR_INVALID_TARGET)
      return ek_fatal("%F%P: invalid QUIB target `%s'\n", input->target);
    return false;
  }
  input->the_quib = file;
  if (!input->flags.added_by_plugin) ek_note_dependency(path);
  file->flags |= QUIB_F_DECOMPRESS;
  file->linker_input = 1;
  // What a plugin compiled is an ordinary object, marked as its output.
  if (input->flags.added_by_plugin) file->lto_output = 1;

  // Format checks apply to searched inputs and to inputs not marked dynamic. For an archive, only
  // its first member is examined.
  if (input->flags.search_dirs || !input->flags.dynamic) {
    quib* examined = file;
    quib* member = nullptr;
    bool is_archive = quib_format_check(file, QUIB_FORMAT_ARCHIVE);
    if (is_archive) {
      member = quib_open_next_member(file, nullptr);
      examined = member;
    }
    bool is_object = examined && quib_format_check(examined, QUIB_FORMAT_OBJECT);
    // Taken from the error code left by the format checks just above, so it must be computed right
    // after them.
    bool unrecognized = !is_archive && !is_object && quib_error_code() == QUIB_ERR_FILE_NOT_RECOGNIZED;
    if (is_object) {
      if (!input->flags.dynamic && (examined->flags & QUIB_F_DYNAMIC))
        return ek_fatal("%F%P: attempted static link of dynamic object `%s'\n", path);
      // An incompatible object found by a search is closed and the_quib is cleared, so
      // file_open_in_dir moves on to the next directory.
      if (input->flags.search_dirs && ek_link_context().output &&
          !quib_arch_compatible_of_files(examined, ek_link_context().output, ek_cmdline().accept_unknown_input_arch)) {
        skip_incompatible(path, input);
        quib_close_file(file);
        input->the_quib = nullptr;
        return false;
      }
    } else if (unrecognized && input->flags.search_dirs && !emul_claim_unknown_file(input)) {
      // It may be a linker script; it does not fit when it asks for another format.
      if (script_names_other_format(path)) {
        skip_incompatible(path, input);
        quib_close_file(file);
        input->the_quib = nullptr;
        return false;
      }
    }
  }
  // The inputs were checked against the files the link writes by the names
  // they were given: the file a search found, or one a plugin added, is
  // known only now.
  if ((input->flags.search_dirs || input->flags.added_by_plugin) && !lang_check_late_input(path, file)) {
    quib_close_file(file);
    input->the_quib = nullptr;
    return false;
  }
  // Only plain objects are handed to the plugin here, and only while claiming is still open.
  if (ek_link_context().lto_plugin_active && !plugin_claiming_done() && quib_format_check(file, QUIB_FORMAT_OBJECT))
    plugin_claim_archive_member(input);
  return true;
}

// An input not named with -l is first tried under its own name, prefixed by the sysroot when it is
// absolute and in the sysroot. An absolute name that fails is never searched for in the
// directories.
bool file_open_in_dir(const char* arch, lang_input_statement* input, const char* prefix, const char* suffix) {
  if (!input->flags.from_l_option) {
    if (input->flags.in_sysroot && is_absolute(input->filename) && ek_driver().sysroot) {
      std::string path = std::string(ek_driver().sysroot) + input->filename;
      if (file_try_open_input(path.c_str(), input)) {
        rename_input(input, path);
        return true;
      }
    } else if (file_try_open_input(input->filename, input)) {
      return true;
    }
    if (is_absolute(input->filename)) return false;
  }
  for (file_search_dir* d = file_lists().search_head; d; d = d->next) {
    // For a dynamic input, when the output is not relocatable, the emulation's shared-library
    // lookup in each directory comes before the archive name.
    if (input->flags.dynamic && ek_link_context().output_kind != QUIB_OUTPUT_RELOCATABLE &&
        emul_open_library_in_dir(arch, d->name, input))
      return true;
    std::string leaf;
    // With prefix "lib", arch "" and suffix ".a", -lfoo in directory d becomes "d/libfoo.a".
    if (input->flags.from_l_option && !input->flags.full_name_given)
      leaf = std::string(prefix) + input->filename + arch + suffix;
    else
      leaf = input->filename;
    std::string path = join_path(d->name, leaf.c_str());
    if (file_try_open_input(path.c_str(), input)) {
      rename_input(input, path);
      return true;
    }
  }
  return false;
}

bool file_open_input(lang_input_statement* input) {
  // An input already opened, for example as a plugin's output, is not opened again.
  if (input->the_quib) return true;
  bool found = false;
  if (!input->flags.search_dirs) {
    found = file_try_open_input(input->filename, input);
    if (!found) {
      if (filename_compare(input->filename, input->local_sym_name) != 0)
        ek_msg("%P: cannot find %s (%s): %E\n", input->filename, input->local_sym_name);
      else
        ek_msg("%P: cannot find %s: %E\n", input->local_sym_name);
    }
  } else {
    // A hit in the extra search path clears search_dirs, so the input then counts as found under
    // that path.
    if (input->extra_search_path) {
      std::string path = join_path(input->extra_search_path, input->filename);
      if (file_try_open_input(path.c_str(), input)) {
        input->flags.search_dirs = 0;
        rename_input(input, path);
        return true;
      }
    }
    // With no arch entries no directory is searched, and the input is reported missing.
    for (file_arch* a = file_lists().arch_head; a && !found; a = a->next) found = try_dirs_for(a->name, input, "lib");
    // The search (and the emulation's hook in it) says only found or not: a
    // fatal message on the way shows in the link's state.
    if (ek_link_ended()) return false;
    if (found) {
      input->flags.search_dirs = 0;
      return true;
    }
    if (input->flags.in_sysroot && ek_driver().sysroot && is_absolute(input->local_sym_name)) {
      ek_msg("%P: cannot find %s inside %s\n", input->local_sym_name, ek_driver().sysroot);
    } else {
      // The error handling script is run with "missing-lib" and the library name. When it cannot
      // be started, the reason comes from err; otherwise the normal cannot-find message follows.
      if (ek_config().error_handling_script) {
        if (ek_driver().verbose)
          ek_msg("%P: About to run error handling script '%s' with arguments: '%s' '%s'\n",
                 ek_config().error_handling_script, "missing-lib", input->local_sym_name);
        char* argv[] = {const_cast<char*>(ek_config().error_handling_script), const_cast<char*>("missing-lib"),
                        const_cast<char*>(input->local_sym_name), nullptr};
        int32_t status = 0;
        int err = 0;
        const char* failure = run_program_once(PEX_SEARCH, ek_config().error_handling_script, argv,
                                               ek_driver().program_name, nullptr, nullptr, &status, &err);
        if (failure) {
          ek_msg("%P: Failed to run error handling script '%s', reason: ", ek_config().error_handling_script);
          fprintf(stderr, "%s\n", strerror(err));
        } else {
          ek_msg("%P: cannot find %s: %E\n", input->local_sym_name);
        }
      } else {
        ek_msg("%P: cannot find %s: %E\n", input->local_sym_name);
      }
      // A file of the same name without the "lib" prefix earns a hint.
      for (file_arch* a = file_lists().arch_head; a; a = a->next) {
        if (!file_open_in_dir(a->name, input, "", ".a")) continue;
        const char* last = path_basename(input->filename);
        ek_msg("%P: note to link with %s use -l:%s or rename it to lib%s\n", input->filename, last, last);
        quib_close_file(input->the_quib);
        input->the_quib = nullptr;
        break;
      }
    }
  }
  // The template is marked too, so the inputs made after this one inherit the missing flag.
  if (!found) {
    input->flags.missing = 1;
    lang_layout().input_flags_template.missing = 1;
  }
  // A file that would not open may have ended the link (an unknown target).
  return !ek_link_ended();
}

void file_add_remap(const char* pattern, const char* replacement) {
  auto* r = static_cast<file_remap*>(checked_calloc(1, sizeof(file_remap)));
  r->pattern = checked_strdup(pattern);
  // A null replacement, "/dev/null" or "NUL" is stored as null, which file_apply_remap reports as
  // dropping the input.
  bool drop = !replacement || strcmp(replacement, "/dev/null") == 0 || strcmp(replacement, "NUL") == 0;
  r->replacement = drop ? nullptr : checked_strdup(replacement);
  if (!file_lists().remap_tail) file_lists().remap_tail = &file_lists().remap_head;
  *file_lists().remap_tail = r;
  file_lists().remap_tail = &r->next;
}

// A file that will not open returns false without a message. The last line is handled even without
// a newline, and the empty read at EOF counts as a blank line.
bool file_read_remap_file(const char* name) {
  FILE* f = fopen(name, "r");
  if (!f) return false;
  ek_note_read_file("remap file", name, host_stream_fd(f));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::string line;
  int c = 0;
  while (c != EOF) {
    line.clear();
    while ((c = fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    // Text from '#' on is a comment, and lines left blank are skipped.
    std::string text = line.substr(0, line.find('#'));
    size_t i = 0;
    while (i < text.size() && blank(text[i])) i++;
    if (i == text.size()) continue;
    size_t start = i;
    while (i < text.size() && !blank(text[i]) && text[i] != '=') i++;
    // A line holding only a pattern, with nothing after it, is fatal.
    if (i == text.size()) {
      fclose(f);
      return ek_fatal("%F%P: malformed remap file entry: %s\n", line.c_str());
    }
    std::string pattern = text.substr(start, i - start);
    // The pattern ends at a blank or '='; the replacement follows after blanks
    // and at most one '='.
    bool had_equals = text[i] == '=';
    i++;
    while (i < text.size() && blank(text[i])) i++;
    // "a = b" and "a=b" both give pattern "a" and replacement "b". With "a = = b" the second '='
    // ends the replacement scan at once, so the empty replacement below is fatal. Any text after
    // the replacement is ignored.
    if (!had_equals && i < text.size() && text[i] == '=') {
      i++;
      while (i < text.size() && blank(text[i])) i++;
    }
    size_t rstart = i;
    while (i < text.size() && !blank(text[i]) && text[i] != '=') i++;
    std::string replacement = text.substr(rstart, i - rstart);
    // A line that maps a file to nothing would hand the link an empty name.
    if (replacement.empty()) {
      fclose(f);
      return ek_fatal("%F%P: malformed remap file entry: %s\n", line.c_str());
    }

    file_add_remap(pattern.c_str(), replacement.c_str());
  }
  fclose(f);
  return true;
}

// wildcard_match returns 0 for a match. The first matching entry decides, returning its
// replacement or null to drop the input; an unmatched name comes back unchanged.
const char* file_apply_remap(const char* name) {
  if (!name) return nullptr;
  for (file_remap* r = file_lists().remap_head; r; r = r->next) {
    if (wildcard_match(r->pattern, name, 0) != 0) continue;
    if (ek_driver().verbose) {
      // The verbose text names the pattern only when it holds wildcard characters.
      bool wild = strpbrk(r->pattern, "?*[") != nullptr;
      if (r->replacement && wild)
        printf("remap input file '%s' to '%s' based upon pattern '%s'\n", name, r->replacement, r->pattern);
      else if (wild)
        printf("remove input file '%s' based upon pattern '%s'\n", name, r->pattern);
      else if (r->replacement)
        printf("remap input file '%s' to '%s'\n", name, r->replacement);
      else
        printf("remove input file '%s'\n", name);
    }
    return r->replacement;
  }
  return name;
}

void file_print_remaps(FILE* map) {
  if (!file_lists().remap_head) return;
  fprintf(map, "\nInput File Remapping\n\n");
  for (file_remap* r = file_lists().remap_head; r; r = r->next)
    fprintf(map, "  Pattern: %s\tMaps To: %s\n", r->pattern, r->replacement ? r->replacement : "<discard>");
}

namespace {
// Frees a list of records that own their name.
template <typename T>
void free_named_list(T** head) {
  for (T* r = *head; r;) {
    T* next = r->next;
    free(r->name);
    free(r);
    r = next;
  }
  *head = nullptr;
}
}  // namespace

// Each remap owns both of its strings, so it cannot go through free_named_list.
void file_free_remaps() {
  for (file_remap* r = file_lists().remap_head; r;) {
    file_remap* next = r->next;
    free(r->pattern);
    free(r->replacement);
    free(r);
    r = next;
  }
  file_lists().remap_head = nullptr;
  file_lists().remap_tail = nullptr;
}

// After freeing, the whole record is zeroed. The tails become null, to be set again on first use,
// and the scripts directory will be looked up afresh.
void file_reset() {
  file_free_remaps();
  free_named_list(&file_lists().search_head);
  if (file_lists().scripts_dir) free(file_lists().scripts_dir->name);
  free(file_lists().scripts_dir);
  free_named_list(&file_lists().arch_head);
  free_named_list(&file_lists().opened_scripts);
  file_lists() = {};
}
