// Helpers shared by the test suites: running a command and capturing its
// output, fixture paths and scratch directories, assembling SPARC source.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ektest {

struct command_result {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string output;
};

// Runs a shell command line (test code only; the system itself never uses a shell),
// capturing standard output and, with merge_stderr, standard error.
inline command_result run(const std::string& cmd, bool merge_stderr = true) {
  command_result r;
  std::string full = cmd + (merge_stderr ? " 2>&1" : "");
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The iteration count a long randomized test runs: full times the build's
// scale percentage (EK_TEST_SCALE, which the environment variable of that name
// overrides), at least one.  The sanitizer build runs a smaller share.
inline long scaled(long full) {
#ifdef EK_TEST_SCALE_DEFAULT
  long percent = EK_TEST_SCALE_DEFAULT;
#else
  long percent = 100;
#endif
  if (const char* e = getenv("EK_TEST_SCALE"); e && *e) {
    char* end = nullptr;
    long v = strtol(e, &end, 10);
    if (*end == '\0' && v > 0 && v <= 1000) percent = v;
  }
  long n = full * percent / 100;
  return n > 0 ? n : 1;
}

inline std::string fixture(const std::string& name) { return std::string(EK_FIXTURE_DIR) + "/" + name; }

// A fresh directory under the build tree's temporary area, removed by the caller if wanted.
inline std::string scratch_dir(const std::string& tag) {
  // Built with append: g++ 12 at -O2 warns falsely on the operator+ form.
  std::string base;
  base.append(EK_FIXTURE_DIR).append("/../scratch");
  std::string mk;
  mk.append("mkdir -p '").append(base).append("'");
  if (system(mk.c_str()) != 0) return std::string();
  std::string buf;
  buf.append(base).append("/").append(tag).append("-XXXXXX");
  char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// A copy of a word that lives for the whole run: the option parser keeps
// pointers into its arguments, and a death test's child ends without running
// destructors.
inline char* keep_word(const char* w) {
  static char store[1 << 16];
  static size_t used = 0;
  size_t n = strlen(w) + 1;
  if (used + n > sizeof store) abort();
  char* p = store + used;
  memcpy(p, w, n);
  used += n;
  return p;
}

// An argument vector for the option parser: "ek", the words, a null end.
struct arg_vector {
  std::vector<char*> v;
  arg_vector(std::initializer_list<const char*> words) {
    v.push_back(keep_word("ek"));
    for (const char* w : words) v.push_back(keep_word(w));
    v.push_back(nullptr);
  }
  int count() const { return static_cast<int>(v.size()) - 1; }
};

// The bytes of the object llvm-mc assembles from SPARC source; empty (and the
// test failed) when it does not assemble.
inline std::string assemble_sparc(const std::string& source) {
  std::string dir = scratch_dir("assemble");
  if (dir.empty()) {
    ADD_FAILURE() << "no scratch directory";
    return std::string();
  }
  if (FILE* f = fopen((dir + "/in.s").c_str(), "wb")) {
    fwrite(source.data(), 1, source.size(), f);
    fclose(f);
  }
  command_result r = run("llvm-mc -triple=sparc -filetype=obj '" + dir + "/in.s' -o '" + dir + "/in.o'");
  EXPECT_EQ(r.status, 0) << r.output;
  std::string object;
  if (FILE* f = fopen((dir + "/in.o").c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) object.append(buf, n);
    fclose(f);
  }
  run("rm -rf '" + dir + "'");
  return object;
}

}  // namespace ektest
