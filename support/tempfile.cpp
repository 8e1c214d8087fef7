// Temporary files.  Names mix the clock and process id into a state that
// persists across calls; each try creates exclusively, so another process can
// never be handed the same file.
#include "support/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/host.h"

// Carries over between calls: each make_unique_file adds a fresh clock and process-id mix to it,
// so two calls with the same mix still end up at different states.
uint64_t temp_name_state = 0;

namespace {

constexpr char name_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The 26 + 26 + 10 characters of name_alphabet; six base-62 digits give 62^6 distinct names, and
// state bits above that range never reach a name.
constexpr uint64_t alphabet_size = 62;
constexpr int32_t max_tries = 0x7fff;
// On a collision the state moves by 7777, which changes the first name character by 7777 % 62 = 27
// positions and the higher ones through the carry.
constexpr uint64_t collision_step = 7777;

char* temp_dir_cache = nullptr;

}  // namespace

// Computed once and cached; an empty host answer becomes "." so the result is at least "./".
const char* temp_directory() {
  if (!temp_dir_cache) {
    std::string dir = host_temp_dir();
    if (dir.empty()) dir.push_back('.');
    if (!host_is_dir_separator(host_rules(), dir.back())) dir += '/';
    temp_dir_cache = checked_strdup(dir.c_str());
  }
  return temp_dir_cache;
}

// Frees the cached string, so any pointer taken from temp_directory before this call must no
// longer be used.
void temp_directory_forget() {
  free(temp_dir_cache);
  temp_dir_cache = nullptr;
}

// Writes v in base 62, least significant digit first: v = 63 gives 63 % 62 = 1 ('b'), then 1
// ('b'), then four 'a', so "bbaaaa".
void temp_fill_name(char* six, uint64_t v) {
  for (int i = 0; i < 6; ++i) {
    six[i] = name_alphabet[v % alphabet_size];
    v /= alphabet_size;
  }
}

int temp_try_names(char* tmpl, size_t x_pos, uint64_t* state) {
  for (int32_t tries = 0; tries < max_tries; ++tries) {
    temp_fill_name(tmpl + x_pos, *state);
    int error = 0;
    int fd = host_create_exclusive(tmpl, &error);
    if (fd >= 0) return fd;
    // Only a name that exists already (as a file or a directory) is worth another try; any other
    // error ends the loop at once with errno set to it.
    if (error != EEXIST && error != EISDIR) {
      errno = error;
      break;
    }
    *state += collision_step;
    errno = error;
  }
  // After every try has failed, or after a hard error, the template is emptied so the caller
  // cannot mistake it for a created file.
  tmpl[0] = '\0';
  return -1;
}

int make_unique_file(char* tmpl, int32_t suffix_len) {
  if (!tmpl || suffix_len < 0) return -1;
  size_t len = strlen(tmpl);
  size_t suffix = static_cast<size_t>(suffix_len);
  // Needs at least six characters before the suffix: "aXXXXXX.o" with suffix_len 2 has len 9 and
  // is checked from offset 9 - 2 - 6 = 1.
  if (len <= suffix + 5 || memcmp(tmpl + len - suffix - 6, "XXXXXX", 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  host_time_of_day now = host_now();
  uint64_t mix = (static_cast<uint64_t>(now.microseconds) << 16) ^ static_cast<uint64_t>(now.seconds) ^
                 static_cast<uint64_t>(host_process_id());
  temp_name_state += mix;
  return temp_try_names(tmpl, len - suffix - 6, &temp_name_state);
}

char* make_temp_file(const char* prefix, const char* suffix) {
  const char* dir = temp_directory();
  if (!prefix) prefix = "cc";
  if (!suffix) suffix = "";
  // Directory, prefix, six placeholders and suffix; strlen(suffix) then lets make_unique_file find
  // the placeholders right before the suffix.
  char* name = concat_strings(dir, prefix, "XXXXXX", suffix);
  int fd = make_unique_file(name, static_cast<int32_t>(strlen(suffix)));
  if (fd < 0) {
    fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, errno_text(errno));
    internal_error_exit();
  }
  // Only the name is handed back, so the descriptor is closed here; a failing close ends the
  // process as well.
  if (host_close(fd) != 0) internal_error_exit();
  return name;
}

char* make_temp_file_with_suffix(const char* suffix) { return make_temp_file(nullptr, suffix); }
