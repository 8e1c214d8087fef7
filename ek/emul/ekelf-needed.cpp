// Needed shared libraries: the libraries that shared inputs name in DT_NEEDED
// entries are looked for along -rpath-link, -rpath, the run paths of the
// library that needs them and the script's search directories, and loaded so
// that their symbols resolve references; then the output's DT_NEEDED tags.
#include "ek/emul/ekelf-needed.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang.h"
#include "quib/core/io.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "support/filenames.h"
#include "support/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Include files nest at most this deep, so that a file including itself ends.
constexpr int loader_conf_max_depth = 16;

// What the walks over the input statements look at for one needed entry.
struct needed_search {
  elf_needed_entry* needed = nullptr;
  lang_input_statement* found = nullptr;  // the input that already is the library
  quib_stat candidate{};                  // the candidate file's status
  elf_needed_entry* candidate_needs = nullptr;
  bool unusable = false;      // the candidate needs another version of a library in the link
  bool already_here = false;  // the candidate is a file of the link
};
struct needed_state {
  needed_search search;
  // Read at most once per link.
  bool loader_conf_read = false;
  std::string loader_conf_list;
  bool hints_read = false;
  std::string hints_list;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_needed_lookup : needed_state {};

void ekelf_needed_run_part(ek_run* run, bool make) { ek_run_part(run->needed_lookup, make); }

namespace {

needed_state& needed_lookup() { return *ek_current_run->needed_lookup; }

const char* sysroot() { return ek_driver().sysroot ? ek_driver().sysroot : ""; }
char separator() { return ek_config().rpath_separator ? ek_config().rpath_separator : ':'; }

bool is_shared_elf(const quib* file) {
  return file && quib_file_is_elf(file) && file->format == QUIB_FORMAT_OBJECT && (file->flags & QUIB_F_DYNAMIC) &&
         elf_data(file);
}

// A shared input's DT_SONAME as the ELF linker recorded it (its needed name),
// else the last component of its file name.
const char* soname_or_base(quib* file) {
  const char* name = elf_link_get_needed_name(file);
  return name && *name ? name : path_basename(file->name);
}

// The length of a library name up to and including its first ".so.", or 0
// for a name with a directory or without a version.
size_t versioned_prefix(const char* name) {
  if (strchr(name, '/')) return 0;
  const char* so = strstr(name, ".so.");
  return so ? static_cast<size_t>(so - name) + 4 : 0;
}

// The directories of a path list.  With ':' as the separator, a directory of
// one letter followed by ':' is a drive prefix and joins the next part.
std::vector<std::string> split_path(const char* path) {
  std::vector<std::string> dirs;
  if (!path) return dirs;
  char sep = separator();
  const char* p = path;
  while (true) {
    const char* end = strchr(p, sep);
    if (sep == ':' && end == p + 1 && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
      end = strchr(end + 1, sep);
    if (!end) {
      dirs.emplace_back(p);
      return dirs;
    }
    dirs.emplace_back(p, static_cast<size_t>(end - p));
    p = end + 1;
  }
}

bool has_drive_prefix(std::string_view dir) {
  return dir.size() >= 3 && ((dir[0] >= 'a' && dir[0] <= 'z') || (dir[0] >= 'A' && dir[0] <= 'Z')) && dir[1] == ':' &&
         (dir[2] == '/' || dir[2] == '\\');
}

// The directory of the file that carries a run path (or of the output), made absolute.
std::string origin_of(const elf_needed_entry* needed) {
  const char* name =
      needed->owner ? needed->owner->name : (ek_link_context().output ? ek_link_context().output->name : nullptr);
  if (!name || !*name) return {};
  std::string path = name;
  if (path[0] != '/') path = std::string(current_directory()) + "/" + path;
  size_t slash = path.rfind('/');
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Replaces each $ORIGIN / ${ORIGIN} and $LIB / ${LIB} of a candidate; other
// tokens stay as they are.
std::string replace_tokens(const std::string& candidate, const elf_needed_entry* needed, int32_t elfsize) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t dollar = candidate.find('$', at);
    if (dollar == std::string::npos) {
      out.append(candidate, at, std::string::npos);
      return out;
    }
    out.append(candidate, at, dollar - at);
    size_t start = dollar + 1;
    if (start < candidate.size() && candidate[start] == '{') start++;
    size_t end = candidate.find('/', start);
    if (end == std::string::npos) end = candidate.size();
    std::string token = candidate.substr(start, end - start);
    std::string value;
    bool replaced = false;
    if (token == "ORIGIN" || token == "ORIGIN}") {
      value = origin_of(needed);
      replaced = !value.empty();
    } else if (token == "LIB" || token == "LIB}") {
      if (elfsize == 32)
        value = "lib";
      else if (elfsize == 64)
        value = "lib64";
      else
        ek_internal_abort(__FILE__, __LINE__, "ekelf_search_needed");
      replaced = true;
    }
    if (replaced) {
      out += value;
    } else {
      if (ek_driver().verbose) ek_msg_stdout("unrecognised or unsupported token '%s' in search path\n", token.c_str());
      out.append(candidate, dollar, end - dollar);
    }
    at = end;
  }
}

// ---- the walks over the input statements ----

// Whether the statement is the needed library already: by its file name, the
// last component of a searched name, or its DT_SONAME.  The first match that
// is not an as-needed library ends the walk; a second as-needed one is not taken.
void stat_match(lang_input_statement* s) {
  if (needed_lookup().search.found &&
      !(elf_link_get_dyn_lib_class(needed_lookup().search.found->the_quib) & ELF_DYN_LIB_AS_NEEDED))
    return;
  quib* file = s->the_quib;
  if (!file || !file->name) return;
  const char* name = needed_lookup().search.needed->name;
  bool match = filename_compare(file->name, name) == 0 ||
               (s->flags.search_dirs && filename_compare(path_basename(file->name), name) == 0);
  if (!match && is_shared_elf(file)) {
    const char* soname = elf_link_get_needed_name(file);
    match = soname && strcmp(soname, name) == 0;
  }
  if (!match) return;
  bool as_needed = elf_link_get_dyn_lib_class(file) & ELF_DYN_LIB_AS_NEEDED;
  if (needed_lookup().search.found && as_needed) return;
  needed_lookup().search.found = s;
}

// A candidate that needs libfoo.so.1 while the link has libfoo.so.2 is not used.
void needed_version_check(lang_input_statement* s) {
  if (needed_lookup().search.unusable) return;
  quib* file = s->the_quib;
  if (!is_shared_elf(file)) return;
  const char* soname = soname_or_base(file);
  for (const elf_needed_entry* n = needed_lookup().search.candidate_needs; n; n = n->next) {
    size_t prefix = versioned_prefix(n->name);
    if (prefix && strcmp(soname, n->name) != 0 && strncmp(soname, n->name, prefix) == 0) {
      needed_lookup().search.unusable = true;
      return;
    }
  }
}

// The candidate may be a file of the link already, or another version of one.
void check_conflict(lang_input_statement* s) {
  if (needed_lookup().search.already_here) return;
  quib* file = s->the_quib;
  if (!file) return;
  quib_stat st{};
  if (quib_io_stat(file, &st) != 0) {
    ek_msg("%P: %pB: quib_stat failed: %E\n", file);
    return;
  }
  if (st.device == needed_lookup().search.candidate.device && st.inode == needed_lookup().search.candidate.inode &&
      st.inode != 0) {
    needed_lookup().search.already_here = true;
    return;
  }
  const char* name = needed_lookup().search.needed->name;
  size_t prefix = versioned_prefix(name);
  if (!prefix || !is_shared_elf(file)) return;
  const char* soname = soname_or_base(file);
  if (strncmp(soname, name, prefix) == 0)
    ek_msg("%P: warning: %s, needed by %pB, may conflict with %s\n", name, needed_lookup().search.needed->owner,
           soname);
}

bool needs_libc(const elf_needed_entry* list) {
  for (const elf_needed_entry* n = list; n; n = n->next)
    if (strncmp(n->name, "libc.so", 7) == 0) return true;
  return false;
}

// The loader configuration below the sysroot, read once.
const std::string& loader_conf_dirs(const char* prefix) {
  if (!needed_lookup().loader_conf_read) {
    needed_lookup().loader_conf_read = true;
    std::string list;
    std::string conf = std::string(sysroot()) + (prefix ? prefix : "") + "/etc/ld.so.conf";
    if (!ekelf_parse_loader_conf(&list, conf.c_str())) {
      list.clear();
      conf = std::string(sysroot()) + "/etc/ld.so.conf";
      ekelf_parse_loader_conf(&list, conf.c_str());
    }
    if (!list.empty()) needed_lookup().loader_conf_list = ekelf_prefix_sysroot(list.c_str());
  }
  return needed_lookup().loader_conf_list;
}

const std::string& hints_dirs() {
  if (!needed_lookup().hints_read) {
    needed_lookup().hints_read = true;
    std::string list;
    std::string file = std::string(sysroot()) + "/var/run/ld-elf.so.hints";
    if (ekelf_parse_hints(&list, file.c_str()) && !list.empty())
      needed_lookup().hints_list = ekelf_prefix_sysroot(list.c_str());
  }
  return needed_lookup().hints_list;
}

// One pass of the search for a needed entry: the places in their order, up to
// the first that has it (or fails with a fatal message).
ekelf_search_result search_pass(elf_needed_entry* needed, bool force, bool use_libpath, bool native, bool is_linux,
                                bool is_freebsd, int32_t elfsize, const char* prefix) {
  ekelf_search_result r = ekelf_search_result::not_found;
  // Whether the search ends with this place's answer.
  auto settled = [&r](ekelf_search_result answer) {
    r = answer;
    return r != ekelf_search_result::not_found;
  };
  if (settled(ekelf_search_needed(ek_cmdline().rpath_link, needed, force, is_linux, elfsize))) return r;
  if (use_libpath) {
    if (ek_cmdline().rpath) {
      std::string rpath = ekelf_prefix_sysroot(ek_cmdline().rpath);
      if (settled(ekelf_search_needed(rpath.c_str(), needed, force, is_linux, elfsize))) return r;
    }
    if (native) {
      const char* run_path = getenv("LD_RUN_PATH");
      if (!ek_cmdline().rpath && !ek_cmdline().rpath_link && run_path &&
          settled(ekelf_search_needed(run_path, needed, force, is_linux, elfsize)))
        return r;
      if (settled(ekelf_search_needed(getenv("LD_LIBRARY_PATH"), needed, force, is_linux, elfsize))) return r;
    }
    for (elf_needed_entry* p = elf_link_runpath_list(ek_link_context().output, &ek_link_context()); p; p = p->next) {
      if (p->owner != needed->owner || !p->name) continue;
      std::string path = ekelf_prefix_sysroot(p->name);
      if (settled(ekelf_search_needed(path.c_str(), needed, force, is_linux, elfsize))) return r;
    }
  }
  if (is_freebsd && settled(ekelf_search_needed(hints_dirs().c_str(), needed, force, false, elfsize))) return r;
  if (is_linux && settled(ekelf_search_needed(loader_conf_dirs(prefix).c_str(), needed, force, true, elfsize)))
    return r;
  for (file_search_dir* d = file_lists().search_head; d; d = d->next) {
    if (d->from_command_line) continue;
    std::string candidate = std::string(d->name) + "/" + needed->name;
    if (settled(ekelf_try_needed(needed, candidate.c_str(), force, is_linux))) return r;
  }
  return r;
}

// Reads a whole file; false when it cannot be opened.
bool read_text(const char* name, std::string* text) {
  FILE* f = fopen(name, "rb");
  if (!f) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  fclose(f);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool parse_loader_conf(std::string* list, const char* filename, int depth) {
  std::string text;
  if (!read_text(filename, &text)) return false;
  std::string dir = filename;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    size_t p = 0;
    while (p < line.size() && is_blank(line[p])) p++;
    if (p == line.size()) continue;
    if (line.compare(p, 7, "include") == 0 && p + 7 < line.size() && is_blank(line[p + 7])) {
      p += 7;
      while (p < line.size()) {
        while (p < line.size() && is_blank(line[p])) p++;
        size_t q = p;
        while (q < line.size() && !is_blank(line[q])) q++;
        if (q == p) break;
        std::string pattern = line.substr(p, q - p);
        p = q;
        if (pattern[0] != '/') pattern = dir + "/" + pattern;
        if (depth >= loader_conf_max_depth) continue;
        for (const std::string& path : host_glob(pattern.c_str())) parse_loader_conf(list, path.c_str(), depth + 1);
      }
      continue;
    }
    size_t q = p;
    while (q < line.size() && !is_blank(line[q]) && line[q] != '=') q++;
    while (q > p + 1 && line[q - 1] == '/') q--;
    if (q == p) continue;
    if (!list->empty()) list->push_back(separator());
    list->append(line, p, q - p);
  }
  return true;
}

}  // namespace

// ---- the operations ----

std::string ekelf_prefix_sysroot(const char* path) {
  std::string out;
  if (!path) return out;
  std::string root = sysroot();
  bool first = true;
  for (const std::string& dir : split_path(path)) {
    if (!first) out.push_back(separator());
    first = false;
    if (!dir.empty() && (dir[0] == '/' || dir[0] == '\\')) {
      out += root + dir;
    } else if (has_drive_prefix(dir) && has_drive_prefix(root) && (dir[0] | 0x20) == (root[0] | 0x20)) {
      out += dir.substr(0, 2) + root.substr(2) + dir.substr(2);
    } else {
      out += dir;
    }
  }
  return out;
}

ekelf_search_result ekelf_search_needed(const char* path, elf_needed_entry* needed, bool force, bool is_linux,
                                        int32_t elfsize) {
  const char* name = needed->name;
  if (name[0] == '/') return ekelf_try_needed(needed, name, force, is_linux);
  if (!path || !*path) return ekelf_search_result::not_found;
  for (const std::string& dir : split_path(path)) {
    std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
    if (candidate.find('$') != std::string::npos) candidate = replace_tokens(candidate, needed, elfsize);
    ekelf_search_result r = ekelf_try_needed(needed, candidate.c_str(), force, is_linux);
    if (r != ekelf_search_result::not_found) return r;
  }
  return ekelf_search_result::not_found;
}

ekelf_search_result ekelf_try_needed(elf_needed_entry* needed, const char* candidate, bool force, bool is_linux) {
  quib* output = ek_link_context().output;
  quib* file = quib_open_for_reading(candidate, lang_output_target_name());
  if (!file) {
    if (ek_driver().verbose) ek_msg_stdout("attempt to open %s failed\n", candidate);
    return ekelf_search_result::not_found;
  }
  ek_note_dependency(candidate);
  file->flags |= QUIB_F_DECOMPRESS;
  auto not_used = [file] {
    quib_close_file(file);
    return ekelf_search_result::not_found;
  };
  // Closed after the fatal message that names it.
  auto failed = [file] {
    quib_close_file(file);
    return ekelf_search_result::failed;
  };
  bool usable = quib_format_check(file, QUIB_FORMAT_OBJECT) && (file->flags & QUIB_F_DYNAMIC) && output &&
                file->target == output->target && is_shared_elf(file);
  // The format check offers the file to the plugins: a claim that fails ends
  // the link with a fatal message the check cannot return.
  if (ek_link_ended()) return failed();
  if (!usable) return not_used();

  if (!force) {
    elf_needed_entry* needs = nullptr;
    if (!elf_link_read_needed_entries(file, &needs)) {
      (void)ek_fatal("%F%P: %pB: quib_elf_get_quib_needed_list failed: %E\n", file);
      return failed();
    }
    if (needs) {
      needed_lookup().search.candidate_needs = needs;
      needed_lookup().search.unusable = false;
      lang_for_each_input_file(needed_version_check);
      needed_lookup().search.candidate_needs = nullptr;
      if (needed_lookup().search.unusable || (is_linux && !needs_libc(needs))) return not_used();
    }
  }

  if (quib_io_stat(file, &needed_lookup().search.candidate) != 0) {
    (void)ek_fatal("%F%P: %pB: quib_stat failed: %E\n", file);
    return failed();
  }
  if (!lang_check_needed_library(candidate, file, &needed_lookup().search.candidate)) return failed();
  if (ek_driver().verbose) ek_msg_stdout("found %s at %s\n", path_basename(file->name), candidate);

  needed_lookup().search.already_here = false;
  lang_for_each_input_file(check_conflict);
  if (needed_lookup().search.already_here) {
    quib_close_file(file);
    return ekelf_search_result::found;
  }

  elf_link_set_needed_name(file, path_basename(file->name));
  uint32_t cls = ELF_DYN_LIB_FOR_OTHER_LIBRARY;
  if (elf_link_get_dyn_lib_class(needed->owner) & ELF_DYN_LIB_NO_ADD_NEEDED)
    cls |= ELF_DYN_LIB_NO_ADD_NEEDED | ELF_DYN_LIB_NO_NEEDED;
  elf_link_set_dyn_lib_class(file, cls);
  *ek_link_context().input_tail = file;
  ek_link_context().input_tail = &file->next_input;
  if (!quib_link_add_file_symbols(file, &ek_link_context())) {
    (void)ek_msg_add_symbols_failed(file);
    return ekelf_search_result::failed;
  }
  return ekelf_search_result::found;
}

namespace {

// Loads the needed libraries not yet in the link, then adds the output's
// DT_NEEDED tags; false after a fatal message.
bool load_needed(elf_link_table* table, bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                 const char* prefix) {
  bool ignore_unresolved = ek_link_context().unresolved_in_shared_libs == 1;
  // The names of the entries met so far whose owner was needed.
  std::unordered_set<std::string_view> seen;

  for (elf_needed_entry* n = elf_link_needed_list(ek_link_context().output, &ek_link_context()); n; n = n->next) {
    uint32_t owner_class = elf_link_get_dyn_lib_class(n->owner);
    if (owner_class & ELF_DYN_LIB_AS_NEEDED) continue;
    bool first_of_name = seen.insert(n->name).second;
    if ((owner_class & ELF_DYN_LIB_NO_ADD_NEEDED) && (table->loading_needed_libraries || ignore_unresolved)) continue;
    if (!first_of_name) continue;

    needed_lookup().search = needed_search{};
    needed_lookup().search.needed = n;
    lang_for_each_input_file(stat_match);
    lang_input_statement* found = needed_lookup().search.found;
    if (found && !(elf_link_get_dyn_lib_class(found->the_quib) & ELF_DYN_LIB_AS_NEEDED)) continue;

    if (ek_driver().verbose) ek_msg_stdout("%s needed by %pB\n", n->name, n->owner);
    ekelf_search_result r = ekelf_search_result::not_found;
    if (found) r = ekelf_try_needed(n, found->the_quib->name, true, is_linux);
    for (bool force : {false, true})
      if (r == ekelf_search_result::not_found)
        r = search_pass(n, force, use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
    if (r == ekelf_search_result::failed) return false;
    if (r == ekelf_search_result::not_found)
      ek_msg("%P: warning: %s, needed by %pB, not found (try using -rpath or -rpath-link)\n", n->name, n->owner);
  }

  if (table->loading_needed_libraries) return true;
  for (quib* f = ek_link_context().first_input; f; f = f->next_input) {
    if (!is_shared_elf(f)) continue;
    uint32_t cls = elf_link_get_dyn_lib_class(f);
    if ((cls & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_NO_NEEDED)) || !elf_link_get_needed_name(f)) continue;
    if (elf_link_add_needed_tag(f, &ek_link_context()) < 0)
      return ek_fatal("%F%P: failed to add DT_NEEDED dynamic tag\n");
  }
  return true;
}

}  // namespace

bool ekelf_check_needed(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                        const char* prefix) {
  elf_link_table* table = elf_link_table_of(&ek_link_context());
  if (!table) return true;
  quib** saved_tail = ek_link_context().input_tail;
  bool ok = load_needed(table, use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
  needed_lookup().search = needed_search{};
  // Files the search appended stay known to the ELF linker but leave the chain.
  *saved_tail = nullptr;
  ek_link_context().input_tail = saved_tail;
  return ok;
}

bool ekelf_before_plugin_needed(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                                const char* prefix) {
  elf_link_table* table = elf_link_table_of(&ek_link_context());
  if (!ek_link_context().lto_plugin_active || !table) return true;
  table->loading_needed_libraries = true;
  bool ok = ekelf_check_needed(use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
  table->loading_needed_libraries = false;
  return ok;
}

ek_claim_result ekelf_claim_known_file(lang_input_statement* input) {
  quib* file = input->the_quib;
  if (!is_shared_elf(file)) return ek_claim_result::not_claimed;
  if (input->flags.just_symbols) {
    (void)ek_fatal("%F%P: %pB: --just-symbols may not be used on DSO\n", file);
    return ek_claim_result::failed;
  }

  if (input->flags.as_needed)
    elf_link_set_dyn_lib_class(file, input->flags.copy_needed_entries
                                         ? ELF_DYN_LIB_AS_NEEDED
                                         : ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_NO_ADD_NEEDED);
  else if (!input->flags.copy_needed_entries)
    elf_link_set_dyn_lib_class(file, ELF_DYN_LIB_NO_ADD_NEEDED);
  return ek_claim_result::not_claimed;
}

bool ekelf_parse_loader_conf(std::string* list, const char* filename) { return parse_loader_conf(list, filename, 0); }

bool ekelf_parse_hints(std::string* list, const char* filename) {
  std::string bytes;
  if (!read_text(filename, &bytes) || bytes.size() < 128) return false;
  auto word = [&](size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  constexpr uint32_t hints_magic = 0x746e6845, hints_version = 1;
  if (word(0) != hints_magic || word(4) != hints_version) return false;
  uint64_t start = uint64_t{word(8)} + word(16);
  uint64_t length = word(20);
  if (start > bytes.size() || length >= bytes.size() - start) return false;
  list->assign(bytes.data() + start, strnlen(bytes.data() + start, length));
  return true;
}

void ekelf_needed_reset() { needed_lookup() = {}; }
