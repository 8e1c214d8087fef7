// This host's table of pipeline operations: descriptors, pipes and streams from
// the host layer, children started with posix_spawn from an argument vector
// (never a shell), PATH search, response files for vectors the host refuses as
// too long, and "#!" scripts whose interpreter is found along PATH.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/chars.h"
#include "support/host.h"
#include "support/pexecute.h"
#include "support/tempfile.h"

namespace {

// The longest "#!" line we read, as a script start.
constexpr size_t script_head_size = 264;

int host_op_open_read(process_pipeline*, const char* name, int) {
  int e = 0;
  int fd = host_open_read(name, &e);
  if (fd < 0) errno = e;
  return fd;
}

int host_op_open_write(process_pipeline*, const char* name, int, int append) {
  int e = 0;
  int fd = host_open_write(name, append != 0, &e);
  if (fd < 0) errno = e;
  return fd;
}

int host_op_close(process_pipeline*, int fd) { return host_close(fd); }

int host_op_pipe(process_pipeline*, int* fds, int) {
  int e = 0;
  if (!host_pipe(fds, &e)) {
    errno = e;
    return -1;
  }
  return 0;
}

FILE* host_op_fdopen_read(process_pipeline*, int fd, int binary) { return host_fdopen(fd, binary ? "rb" : "r"); }

FILE* host_op_fdopen_write(process_pipeline*, int fd, int binary) { return host_fdopen(fd, binary ? "wb" : "w"); }

int host_op_wait(process_pipeline*, int64_t child, int32_t* status, process_times* time, int, const char** errmsg,
                 int* err) {
  if (time) *time = process_times{};
  int st = 0;
  host_child_usage usage{};
  int e = 0;
  if (host_wait_usage(child, &st, time ? &usage : nullptr, &e) < 0) {
    *err = e;
    *errmsg = "waitpid";
    return -1;
  }
  // The status word is the host's own: exit code in bits 8-15, or the signal.
  *status = st;
  if (time)
    *time = process_times{static_cast<int32_t>(usage.user_seconds), static_cast<int32_t>(usage.user_microseconds),
                          static_cast<int32_t>(usage.system_seconds), static_cast<int32_t>(usage.system_microseconds)};
  return 0;
}

bool has_dir_separator(const char* name) {
  for (; *name; ++name)
    if (host_is_dir_separator(host_rules(), *name)) return true;
  return false;
}

// The executable a program name stands for.  A name with a directory part, or
// one not to be searched, is taken as it is; otherwise the first executable
// file along PATH.  False when the search finds nothing.
bool find_executable(const char* program, bool search, std::string* found) {
  const char* path = getenv("PATH");
  if (!search || has_dir_separator(program) || !path) {
    *found = program;
    return true;
  }
  const host_filename_rules& rules = host_rules();
  for (const char* entry = path;;) {
    const char* end = strchr(entry, rules.path_list_separator);
    std::string dir(entry, end ? static_cast<size_t>(end - entry) : strlen(entry));
    std::string candidate = dir.empty() ? std::string(program) : dir + (dir.back() == '/' ? "" : "/") + program;
    for (const char* suffix : {rules.exe_suffix, ""}) {
      std::string name = candidate + suffix;
      if (host_stat(name.c_str()).is_executable) {
        *found = name;
        return true;
      }
      if (!*rules.exe_suffix) break;
    }
    if (!end) break;
    entry = end + 1;
  }
  return false;
}

// Environment entries compare by name only, case folded; '=' ends the name.
bool env_before(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = *a == '=' ? 0 : static_cast<unsigned char>(cc_to_lower(*a));
    unsigned char cb = *b == '=' ? 0 : static_cast<unsigned char>(cc_to_lower(*b));
    if (ca != cb) return ca < cb;
    if (!ca) return false;
  }
}

struct child_setup {
  int in;
  int out;
  int err;
  int toclose;
  char* const* env;  // null: this process's environment
};

// Writes argv[1..] to a new response file recorded with the pipeline; its name,
// or "" when it could not be written.
std::string write_response_file(process_pipeline* p, char* const* argv) {
  char* name = make_temp_file(nullptr, "");
  std::string result(name);
  process_pipeline_remove_later(p, name);
  free(name);
  int e = 0;
  int fd = host_open_write(result.c_str(), false, &e);
  if (fd < 0) return std::string();
  FILE* f = host_fdopen(fd, "w");
  if (!f) {
    host_close(fd);
    return std::string();
  }
  int failed = write_argv_file(argv + 1, f);
  if (fclose(f) != 0) failed = 1;
  return failed ? std::string() : result;
}

int64_t spawn_program(process_pipeline* p, const std::string& exe, char* const* argv, const child_setup& c,
                      int* error_number) {
  host_spawn_request req;
  req.program = exe.c_str();
  req.search_path = false;
  for (char* const* a = argv; *a; ++a) req.argv.emplace_back(*a);
  req.stdin_fd = c.in;
  req.stdout_fd = c.out;
  req.stderr_fd = c.err;
  if (c.toclose >= 0) req.close_in_child.push_back(c.toclose);
  int64_t pid = host_spawn_env(req, c.env, error_number);
  if (pid < 0 && *error_number == E2BIG && req.argv.size() > 1) {
    // Too long for the host: the arguments travel in a response file.
    std::string file = write_response_file(p, argv);
    if (file.empty()) return -1;
    req.argv.resize(1);
    req.argv.push_back("@" + file);
    pid = host_spawn_env(req, c.env, error_number);
  }
  return pid;
}

// A program that could not be started as it is may be a script whose "#!"
// interpreter is not where the line says: run the interpreter found along PATH
// by its base name, with the script's vector after it.
int64_t spawn_script(process_pipeline* p, const std::string& script, char* const* argv, const child_setup& c) {
  FILE* f = fopen(script.c_str(), "rb");
  if (!f) return -1;
  char head[script_head_size];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  if (n <= 3 || head[0] != '#' || head[1] != '!') return -1;
  const char* newline = static_cast<const char*>(memchr(head, '\n', n));
  if (!newline) return -1;
  const char* start = head + 2;
  const char* end = newline;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  while (start < end && (*start == ' ' || *start == '\t')) ++start;
  if (start == end) return -1;
  std::string interpreter(start, static_cast<size_t>(end - start));
  size_t slash = interpreter.find_last_of('/');
  std::string base = slash == std::string::npos ? interpreter : interpreter.substr(slash + 1);
  std::string exe;
  if (base.empty() || !find_executable(base.c_str(), true, &exe)) return -1;
  std::vector<char*> args;
  args.push_back(interpreter.data());
  for (char* const* a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  int e = 0;
  return spawn_program(p, exe, args.data(), c, &e);
}

int64_t host_op_exec_child(process_pipeline* p, uint32_t flags, const char* program, char* const* argv,
                           char* const* env, int in, int out, int errdes, int toclose, const char** errmsg, int* err) {
  child_setup c{in, out, (flags & PEX_STDERR_TO_STDOUT) ? out : errdes, toclose, nullptr};
  std::vector<char*> sorted;
  if (env && env[0]) {
    for (char* const* e = env; *e; ++e) sorted.push_back(*e);
    std::stable_sort(sorted.begin(), sorted.end(), env_before);
    sorted.push_back(nullptr);
    c.env = sorted.data();
  }
  char* fallback_argv[] = {const_cast<char*>(program), nullptr};
  if (!argv || !argv[0]) argv = fallback_argv;

  std::string exe;
  int first_error = ENOENT;
  int64_t pid = -1;
  bool found = find_executable(program, (flags & PEX_SEARCH) != 0, &exe);
  if (found) pid = spawn_program(p, exe, argv, c, &first_error);
  // Only a file we actually tried is read as a script, never one of the same
  // name in the current directory.
  if (pid < 0 && found) pid = spawn_script(p, exe, argv, c);
  if (pid < 0) {
    *err = first_error;
    *errmsg = "posix_spawn";
    errno = first_error;
    return -1;
  }
  if (in > 0) host_close(in);
  if (out >= 0 && out != 1) host_close(out);
  if (errdes >= 0 && errdes != 2 && errdes != out) host_close(errdes);
  return pid;
}

}  // namespace

const process_pipeline_ops process_pipeline_host_ops = {
    host_op_open_read, host_op_open_write,  host_op_exec_child,   host_op_close, host_op_wait,
    host_op_pipe,      host_op_fdopen_read, host_op_fdopen_write, nullptr,
};
