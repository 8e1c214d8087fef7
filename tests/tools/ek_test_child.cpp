// A child program for the process-execution tests: it reports its arguments,
// environment or a response file it was handed, copies its input, writes to
// standard error, or ends in a chosen way.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

// Usage: ek_test_child MODE ...
//   args A...      each argument followed by a NUL, on standard output
//   env            each environment entry followed by a NUL
//   exit N         exit with status N
//   abort          end by the abort signal
//   cat            copy standard input to standard output
//   stderr TEXT    TEXT on standard error, "out" on standard output
//   @FILE          "response:" and the file's contents
int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* mode = argv[1];
  if (mode[0] == '@') {
    FILE* f = fopen(mode + 1, "rb");
    if (!f) return 101;
    fputs("response:", stdout);
    int c;
    while ((c = fgetc(f)) != EOF) putchar(c);
    fclose(f);
    return 0;
  }
  if (!strcmp(mode, "args")) {
    for (int i = 2; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, stdout);
    return 0;
  }
  if (!strcmp(mode, "env")) {
    for (char** e = environ; *e; ++e) fwrite(*e, 1, strlen(*e) + 1, stdout);
    return 0;
  }
  if (!strcmp(mode, "exit") && argc > 2) return atoi(argv[2]);
  if (!strcmp(mode, "abort")) abort();
  if (!strcmp(mode, "cat")) {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, static_cast<size_t>(n)) != n) return 102;
    return 0;
  }
  if (!strcmp(mode, "stderr") && argc > 2) {
    fputs(argv[2], stderr);
    fputs("out", stdout);
    return 0;
  }
  return 100;
}
