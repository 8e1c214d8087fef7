// Fuzzes splitting a text into words: the words written back with
// write_argv_file must split into the same words, and a response file holding
// the text must expand to them.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/alloc.h"
#include "support/argv.h"
#include "tests/fuzz/fuzz_kit.h"

namespace {

bool same(char* const* a, char* const* b) {
  for (; *a && *b; ++a, ++b)
    if (strcmp(*a, *b) != 0) return false;
  return !*a && !*b;
}

// One response file for the whole run, rewritten for each input.
const char* response_path() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/fuzz_argv_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    path = tmpl;
    atexit([] { unlink(path.c_str()); });
  }
  return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text = fuzztest::text_before_nul(data, size);
  char** words = split_words(text.c_str());
  if (!words || !words[0]) abort();

  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  if (!mem || write_argv_file(words, mem) != 0) abort();
  fclose(mem);
  char** back = split_words(buf);
  if (!same(words, back)) abort();
  free_argv(back);
  free(buf);

  // A response file of the text; '@' is taken out so that it names no others.
  for (char& c : text)
    if (c == '@') c = '_';
  FILE* f = fopen(response_path(), "w");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string at = std::string("@") + response_path();
  char* argv0[] = {const_cast<char*>("fuzz"), at.data(), const_cast<char*>("tail"), nullptr};
  char** argv = argv0;
  int32_t argc = 3;
  expand_response_files(&argc, &argv);
  char** expect = split_words(text.c_str());
  bool blank = text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  int32_t n = blank ? 0 : count_argv(expect);
  if (argc != n + 2 || strcmp(argv[0], "fuzz") != 0 || strcmp(argv[argc - 1], "tail") != 0) abort();
  for (int32_t i = 0; i < n; ++i)
    if (strcmp(argv[i + 1], expect[i]) != 0) abort();
  if (argv != argv0) free_argv(argv);
  free_argv(expect);
  free_argv(words);
  return 0;
}
