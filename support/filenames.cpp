// File names and paths.  Comparison, hashing, base names and splitting follow
// a table of host name rules; the host calls (canonical and full paths, the
// execution test, removal) go through the host layer.
#include "support/filenames.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/chars.h"

namespace {

// The comparison form of a character: case folded and '/' made '\\' where
// the rules say so.
inline unsigned char fn_compare_form(const host_filename_rules& rules, char ch) {
  // Converting to unsigned char first keeps bytes above 127 indexing the upper half of
  // to_lower_table instead of going negative.
  unsigned char c = static_cast<unsigned char>(ch);
  if (rules.fold_case) c = to_lower_table[c];
  if (rules.backslash_is_separator && c == '/') c = '\\';
  return c;
}

// Walks both names until they differ, end, or n characters agree.
int fn_compare_upto(const host_filename_rules& rules, const char* a, const char* b, size_t n) {
  // Each pair is compared in comparison form, so under folding DOS rules "A/b" and "a\\b" agree
  // all the way and give 0. Equality is tested before the terminator, so the walk stops at a
  // shared end, or at the first difference when one name is shorter.
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = fn_compare_form(rules, a[i]);
    unsigned char cb = fn_compare_form(rules, b[i]);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    if (ca == 0) return 0;
  }
  return 0;
}

inline bool fn_has_drive(const host_filename_rules& rules, const char* path) {
  // path[1] is only read once path[0] is a letter, so it is at worst the terminator.
  return rules.drive_prefixes && cc_is_alpha(path[0]) && path[1] == ':';
}

// New strings of this module come from the C library directly: a null
// result tells the caller there is no answer.
char* fn_new_string(const char* s, size_t len) {
  // len bytes are copied as they are and one more byte holds the terminator.
  char* r = static_cast<char*>(malloc(len + 1));
  if (!r) return nullptr;
  memcpy(r, s, len);
  r[len] = 0;
  return r;
}

char* fn_new_string(const std::string& s) { return fn_new_string(s.data(), s.size()); }

}  // namespace

int filename_compare_with(const host_filename_rules& rules, const char* a, const char* b) {
  // With SIZE_MAX the bound is never reached and only the terminator check ends the walk.
  return fn_compare_upto(rules, a, b, SIZE_MAX);
}

int filename_compare(const char* a, const char* b) { return filename_compare_with(host_rules(), a, b); }

int filename_compare_prefix_with(const host_filename_rules& rules, const char* a, const char* b, size_t n) {
  return fn_compare_upto(rules, a, b, n);
}

int filename_compare_prefix(const char* a, const char* b, size_t n) {
  return filename_compare_prefix_with(host_rules(), a, b, n);
}

uint32_t filename_hash_with(const host_filename_rules& rules, const char* name) {
  // Compare maps '/' to '\\' and this maps '\\' to '/', but either way both separators land on one
  // value, so names that compare equal hash alike. Each step is r * 67 + c - 113 modulo 2^32: for
  // "a" (97) that is 0 + 97 - 113, which wraps to 4294967280.
  uint32_t r = 0;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (rules.backslash_is_separator && c == '\\') c = '/';
    if (rules.fold_case) c = to_lower_table[c];
    r = r * 67 + c - 113;
  }
  return r;
}

uint32_t filename_hash(const char* name) { return filename_hash_with(host_rules(), name); }

int filename_equal_with(const host_filename_rules& rules, const char* a, const char* b) {
  return filename_compare_with(rules, a, b) == 0 ? 1 : 0;
}

int filename_equal(const char* a, const char* b) { return filename_equal_with(host_rules(), a, b); }

int filename_equal_canonical_with(const host_filename_rules& rules, const char* a, const char* b) {
  // Both forms are always computed and both freed. A name that cannot be made canonical makes the
  // result 0, even against itself.
  char* ca = canonical_path_with(rules, a);
  char* cb = canonical_path_with(rules, b);
  int r = (ca && cb) ? filename_equal_with(rules, ca, cb) : 0;
  free(ca);
  free(cb);
  return r;
}

int filename_equal_canonical(const char* a, const char* b) { return filename_equal_canonical_with(host_rules(), a, b); }

const char* path_basename_with(const host_filename_rules& rules, const char* path) {
  // Skipping the drive prefix makes "C:x.c" give "x.c" with no separator. A path ending in a
  // separator gives a pointer to its terminator.
  if (fn_has_drive(rules, path)) path += 2;
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (host_is_dir_separator(rules, *p)) base = p + 1;
  return base;
}

const char* path_basename_unix(const char* path) { return path_basename_with(host_rules_posix, path); }
const char* path_basename_dos(const char* path) { return path_basename_with(host_rules_dos, path); }
const char* path_basename(const char* path) { return path_basename_with(host_rules(), path); }

void canonical_path_from_host_form(char* name) {
  // Backslashes are rewritten first so the prefix tests see only '/'. The UNC test must come
  // before the "//?/" test, which would also match it.
  for (char* p = name; *p; ++p)
    if (*p == '\\') *p = '/';
  size_t len = strlen(name);
  if (strncmp(name, "//?/UNC/", 8) == 0) {
    // From "//?/UNC/srv", name + 6 is "C/srv" and overwriting its first two bytes gives "//srv".
    // The + 1 carries the terminator.
    memmove(name, name + 6, len - 6 + 1);
    name[0] = '/';
    name[1] = '/';
  } else if (strncmp(name, "//?/", 4) == 0) {
    memmove(name, name + 4, len - 4 + 1);
  }
}

char* full_path_name(const char* path) {
  if (!path) return nullptr;
  std::string full = host_absolute_path(path);
  // An empty host answer counts as failure and the given path is copied instead.
  return full.empty() ? fn_new_string(path, strlen(path)) : fn_new_string(full);
}

char* final_path_by_handle(int fd) {
  std::string name = host_path_of_descriptor(fd);
  return name.empty() ? nullptr : fn_new_string(name);
}

char* canonical_path_with(const host_filename_rules& rules, const char* path) {
  if (!path) return nullptr;
  // An empty path is answered before any host call.
  if (!*path) return fn_new_string("", 0);
  std::string real = host_real_path(path);
  // A path that cannot be resolved, such as a missing file, falls back to its absolute form.
  char* r = real.empty() ? full_path_name(path) : fn_new_string(real);
  // Only a DOS host hands out backslashes and "//?/" prefixes.
  if (r && rules.backslash_is_separator) canonical_path_from_host_form(r);
  return r;
}

char* canonical_path(const char* path) { return canonical_path_with(host_rules(), path); }

void split_directories_free(char** parts) {
  if (!parts) return;
  // The null entry ends the walk; calloc'd arrays that are only partly filled also end at their
  // first unfilled entry.
  for (char** p = parts; *p; ++p) free(*p);
  free(parts);
}

char** split_directories_with(const host_filename_rules& rules, const char* path, int* count) {
  // *count is zeroed first, so every null return leaves it 0.
  if (count) *count = 0;
  if (!path || !*path) return nullptr;
  // Component boundaries first, then one allocation per component.
  std::vector<size_t> ends;
  size_t i = 0;
  // "C:/x" gives "C:/" as its first component; "C:x", with no separator, is split like any other
  // name.
  if (fn_has_drive(rules, path) && host_is_dir_separator(rules, path[2])) {
    i = 3;
    ends.push_back(i);
  }
  // Each pass takes a run of non-separators and then every separator after it. For "/opt//x" the
  // ends are 1, 6 and 7: "/", "opt//", "x".
  while (path[i]) {
    while (path[i] && !host_is_dir_separator(rules, path[i])) ++i;
    while (host_is_dir_separator(rules, path[i])) ++i;
    ends.push_back(i);
  }
  // One extra zeroed slot makes the terminating null entry.
  char** parts = static_cast<char**>(calloc(ends.size() + 1, sizeof(char*)));
  if (!parts) return nullptr;
  size_t start = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    parts[k] = fn_new_string(path + start, ends[k] - start);
    if (!parts[k]) {
      split_directories_free(parts);
      return nullptr;
    }
    start = ends[k];
  }
  if (count) *count = static_cast<int>(ends.size());
  return parts;
}

char** split_directories(const char* path, int* count) { return split_directories_with(host_rules(), path, count); }

namespace {

// A program named without a directory, looked up along PATH as the host
// would run it.  Gives the name found, or "" when none is.
std::string fn_search_path(const host_filename_rules& rules, const char* program) {
  // Without PATH there is nothing to search and "" is returned.
  const char* path = getenv("PATH");
  if (!path) return std::string();
  std::string candidate;
  for (const char* entry = path;;) {
    const char* end = strchr(entry, rules.path_list_separator);
    if (!end) end = entry + strlen(entry);
    // An empty entry, as in "::" or a leading separator, stands for the current directory.
    if (end == entry) {
      candidate = "./";
    } else {
      candidate.assign(entry, end);
      if (!host_is_dir_separator(rules, candidate.back())) candidate += '/';
    }
    candidate += program;
    bool taken = host_can_execute(candidate.c_str());
    // The host's executable suffix is tried only when the bare name fails.
    if (!taken && *rules.exe_suffix) {
      candidate += rules.exe_suffix;
      taken = host_can_execute(candidate.c_str());
    }
    // The name must also be a regular file, so a directory of that name is passed over. The loop
    // ends after the last entry.
    if (taken && host_stat(candidate.c_str()).is_regular) return candidate;
    if (!*end) return std::string();
    entry = end + 1;
  }
}

// Owns the split forms of the three paths.
struct fn_split_set {
  // The destructor frees whatever was split on every return path below, early null returns
  // included.
  char** prog = nullptr;
  char** bin = nullptr;
  char** dir = nullptr;
  ~fn_split_set() {
    split_directories_free(prog);
    split_directories_free(bin);
    split_directories_free(dir);
  }
};

}  // namespace

char* relocate_prefix_with(const host_filename_rules& rules, const char* program, const char* configured_program_dir,
                           const char* configured_dir, bool resolve_links) {
  if (!program || !configured_program_dir || !configured_dir) return nullptr;
  std::string found;
  // The base name starting at program itself means the name holds no separator or drive. found
  // must stay alive while program points into it.
  if (path_basename_with(rules, program) == program) {
    found = fn_search_path(rules, program);
    if (!found.empty()) program = found.c_str();
  }

  char* full = resolve_links ? canonical_path_with(rules, program) : fn_new_string(program, strlen(program));
  if (!full) return nullptr;
  fn_split_set s;
  int prog_count = 0, bin_count = 0, dir_count = 0;
  s.prog = split_directories_with(rules, full, &prog_count);
  // The components are copies, so the full path can be freed right away.
  free(full);
  s.bin = split_directories_with(rules, configured_program_dir, &bin_count);
  if (!s.prog || !s.bin) return nullptr;
  // From here on prog_count counts only the program's directory components.
  --prog_count;  // the program's own file name

  // Running from the configured place, or from nowhere known: nothing to move.
  if (prog_count == bin_count) {
    int i = 0;
    while (i < bin_count && strcmp(s.prog[i], s.bin[i]) == 0) ++i;
    if (prog_count <= 0 || i == bin_count) return nullptr;
  }

  s.dir = split_directories_with(rules, configured_dir, &dir_count);
  if (!s.dir) return nullptr;
  // Program "/home/u/app/bin/ek", configured program directory "/usr/bin" and configured directory
  // "/usr/share/ek" share "/" and "usr/", so common is 2.
  int common = 0;
  while (common < bin_count && common < dir_count && strcmp(s.bin[common], s.dir[common]) == 0) ++common;
  // No shared leading component, as with different drives or absolute against relative, gives no
  // relocation.
  if (common == 0) return nullptr;

  std::string r;
  for (int i = 0; i < prog_count; ++i) r += s.prog[i];
  // For the example this gives "/home/u/app/bin/", then "../" once for "bin", then "share/ek":
  // "/home/u/app/bin/../share/ek".
  for (int i = common; i < bin_count; ++i) r += "../";
  for (int i = common; i < dir_count; ++i) r += s.dir[i];
  return fn_new_string(r);
}

char* relocate_prefix_resolved(const char* program, const char* configured_program_dir, const char* configured_dir) {
  return relocate_prefix_with(host_rules(), program, configured_program_dir, configured_dir, true);
}

char* relocate_prefix(const char* program, const char* configured_program_dir, const char* configured_dir) {
  return relocate_prefix_with(host_rules(), program, configured_program_dir, configured_dir, false);
}

const char* current_directory() {
  // Kept for the life of the process once known; a failure is not kept.
  static char* cached = nullptr;
  if (!cached) {
    std::string cwd = host_current_directory();
    // The copy comes from checked_strdup and is never freed. An empty host answer leaves cached
    // null so the next call asks again.
    if (!cwd.empty()) cached = checked_strdup(cwd.c_str());
  }
  return cached;
}

int unlink_regular_file(const char* path) {
  // A null path counts as nothing to remove, like a missing file.
  if (!path) return 1;
  host_file_status st = host_stat(path);
  if (!st.exists || !st.is_regular) return 1;
  // The host's result is handed back unchanged.
  return host_remove_file(path, nullptr);
}
