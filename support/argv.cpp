// Concatenation, argument vectors and response files.  Splitting and writing
// share one quoting convention so that write_argv_file output read back by
// split_words gives the same words; expand_response_files is built on both.
#include "support/argv.h"

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/chars.h"
#include "support/host.h"

char* concat_shared_buffer = nullptr;

// The total as a size, so that a sum past 32 bits cannot under-allocate.
static size_t concat_size(const char* const* pieces) {
  size_t n = 0;
  for (; *pieces; ++pieces) n += strlen(*pieces);
  return n;
}

uint32_t concat_length_list(const char* const* pieces) { return static_cast<uint32_t>(concat_size(pieces)); }

char* concat_into_list(char* dst, const char* const* pieces) {
  char* end = dst;
  for (; *pieces; ++pieces) {
    size_t n = strlen(*pieces);
    memcpy(end, *pieces, n);
    end += n;
  }
  *end = '\0';
  return dst;
}

char* concat_strings_list(const char* const* pieces) {
  char* s = static_cast<char*>(checked_malloc(concat_size(pieces) + 1));
  return concat_into_list(s, pieces);
}

char* concat_strings_free_list(char* old, const char* const* pieces) {
  char* s = concat_strings_list(pieces);
  free(old);
  return s;
}

char** dup_argv(char* const* argv) {
  if (!argv) return nullptr;
  int32_t n = count_argv(argv);
  char** copy = static_cast<char**>(checked_malloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
  for (int32_t i = 0; i < n; ++i) copy[i] = checked_strdup(argv[i]);
  copy[n] = nullptr;
  return copy;
}

void free_argv(char** argv) {
  if (!argv) return;
  for (char** p = argv; *p; ++p) free(*p);
  free(argv);
}

int32_t count_argv(char* const* argv) {
  int32_t n = 0;
  if (argv)
    while (argv[n]) ++n;
  return n;
}

char** split_words(const char* text) {
  if (!text) return nullptr;
  char* word = static_cast<char*>(checked_malloc(strlen(text) + 1));
  size_t room = 8;
  size_t count = 0;
  char** argv = static_cast<char**>(checked_malloc(room * sizeof(char*)));
  const char* p = text;
  do {
    while (cc_is_space(*p)) ++p;
    if (count + 1 >= room) {
      room *= 2;
      argv = static_cast<char**>(checked_realloc(argv, room * sizeof(char*)));
    }
    char* w = word;
    char quote = 0;  // the quote character of the stretch we are in, or 0
    for (; *p; ++p) {
      char c = *p;
      if (c == '\\') {
        // A trailing backslash escapes nothing and is dropped.
        if (p[1]) *w++ = *++p;
      } else if (quote) {
        if (c == quote)
          quote = 0;
        else
          *w++ = c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (cc_is_space(c)) {
        break;
      } else {
        *w++ = c;
      }
    }
    *w = '\0';
    argv[count++] = checked_strdup(word);
    argv[count] = nullptr;
    while (cc_is_space(*p)) ++p;
  } while (*p);
  free(word);
  return argv;
}

int write_argv_file(char* const* argv, FILE* out) {
  if (!out) return 1;
  if (!argv) return 0;
  for (; *argv; ++argv) {
    const char* a = *argv;
    if (!*a && fputs("\"\"", out) == EOF) return 1;
    for (; *a; ++a) {
      char c = *a;
      if ((cc_is_space(c) || c == '"' || c == '\'' || c == '\\') && fputc('\\', out) == EOF) return 1;
      if (fputc(c, out) == EOF) return 1;
    }
    if (fputc('\n', out) == EOF) return 1;
  }
  return 0;
}

namespace {

constexpr int32_t response_file_limit = 2000;

// The contents of a response file, or null when the file cannot be opened,
// sized or read; such an argument stays as it is.
char* read_response_file(const char* name) {
  FILE* f = fopen(name, "r");
  if (!f) return nullptr;
  char* buf = nullptr;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    buf = static_cast<char*>(checked_malloc(static_cast<size_t>(size) + 1));
    size_t got = fread(buf, 1, static_cast<size_t>(size), f);
    if (got < static_cast<size_t>(size) && ferror(f)) {
      free(buf);
      buf = nullptr;
    } else {
      buf[got] = '\0';
    }
  }
  fclose(f);
  return buf;
}

bool all_blank(const char* s) {
  for (; *s; ++s)
    if (!cc_is_space(*s)) return false;
  return true;
}

[[noreturn]] void response_file_fatal(const char* program, const char* what) {
  fprintf(stderr, "%s: error: %s\n", program, what);
  exit_with_cleanups(1);
}

}  // namespace

void expand_response_files(int32_t* argcp, char*** argvp, std::vector<std::string>* read) {
  int32_t argc = *argcp;
  char** argv = *argvp;
  bool copied = false;
  int32_t at_args = 0;
  if (argc < 2) return;
  for (int32_t i = 1; i < argc;) {
    const char* arg = argv[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }
    if (++at_args >= response_file_limit) response_file_fatal(argv[0], "too many @-files encountered");
    const char* name = arg + 1;
    host_file_status st = host_stat(name);
    if (!st.exists) {
      ++i;
      continue;
    }
    if (st.is_directory) response_file_fatal(argv[0], "@-file refers to a directory");
    char* contents = read_response_file(name);
    if (!contents) {
      ++i;
      continue;
    }
    if (read) read->emplace_back(name);
    char** words = all_blank(contents) ? nullptr : split_words(contents);
    int32_t nwords = count_argv(words);
    if (!copied) {
      argv = dup_argv(argv);
      copied = true;
      *argvp = argv;
    }
    free(argv[i]);
    // Room for the words in place of the @-argument, the rest and the null.
    argv = static_cast<char**>(
        checked_realloc(argv, (static_cast<size_t>(argc) + static_cast<size_t>(nwords) + 1) * sizeof(char*)));
    memmove(argv + i + nwords, argv + i + 1, static_cast<size_t>(argc - i) * sizeof(char*));
    if (nwords) memcpy(argv + i, words, static_cast<size_t>(nwords) * sizeof(char*));
    argc += nwords - 1;
    *argvp = argv;
    *argcp = argc;
    free(words);
    free(contents);
    // Examination goes on at the first inserted word, so files may nest.
  }
}
