// Process execution: exit statuses, redirections, pipelines through pipes and
// temporary files, PATH search, programs that do not exist, hostile argument
// vectors passed unchanged, response files for vectors too long for the host,
// "#!" scripts, environments and the error messages of the common layer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pexecute.h"
#include "testutil.h"

namespace {

using words = std::vector<std::string>;

// Every ProcessExecution test checks in SetUp that this child exists. Its first argument picks
// what it does, going by the tests below: exit, abort, args, stderr, cat or env.
const std::string child_program = std::string(EK_TOOLS_DIR) + "/ek_test_child";

// An argument vector over strings that outlive it.
struct argv_holder {
  // The ptrs entries point into the strings held in storage, so storage must not change size after
  // this. The trailing nullptr ends the vector, as the exec-style calls expect.
  explicit argv_holder(words w) : storage(std::move(w)) {
    for (std::string& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // The returned vector is valid only while this holder lives. Each test keeps its holder on the
  // stack until the run that uses it is done.
  char* const* get() { return ptrs.data(); }
  words storage;
  std::vector<char*> ptrs;
};

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, and
// PathSearch::run relies on that to show that a program never ran.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads to end of file in 4096-byte blocks and leaves the stream open. Who closes it is left to
// the caller or the pipeline that handed it out.
std::string slurp(FILE* f) {
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Each word must end in a NUL, and text after the last NUL is dropped. For example "one\0two
// words\0" gives {"one", "two words"}, and a lone "\0" gives one empty word.
words split_nul(const std::string& s) {
  words w;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      w.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return w;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ProcessExecution : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs, so a missing child gives one clear
  // failure. Each test gets its own scratch directory from dir_.
  void SetUp() override {
    ASSERT_TRUE(exists(child_program)) << child_program;
    dir_ = ektest::scratch_dir("pex");
    ASSERT_FALSE(dir_.empty());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the child program as the last stage with its output in a file.
  std::string run_to_file(const words& args, int32_t* status, const char* errname = nullptr, uint32_t flags = 0) {
    words full = {child_program};
    full.insert(full.end(), args.begin(), args.end());
    argv_holder a(full);
    int err = -1;
    std::string out = path("out");
    const char* msg =
        run_program_once(PEX_LAST | flags, child_program.c_str(), a.get(), "test", out.c_str(), errname, status, &err);
    EXPECT_EQ(msg, nullptr) << msg << ": " << strerror(err);
    return slurp(out);
  }
  std::string dir_;
};

// For a normal exit the raw status is also checked against the host's wait encoding. For example,
// exit 3 must give 3 << 8 = 768, and abort must show as death by SIGABRT.
TEST_F(ProcessExecution, ExitStatuses) {
  struct row {
    words args;
    bool exited;
    int code_or_signal;
  };
  const row rows[] = {
      {{"exit", "0"}, true, 0},     {{"exit", "1"}, true, 1},    {{"exit", "3"}, true, 3},
      {{"exit", "255"}, true, 255}, {{"abort"}, false, SIGABRT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
    int32_t status = -1;
    run_to_file(r.args, &status);
    if (r.exited) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), r.code_or_signal);
      EXPECT_EQ(status, r.code_or_signal << 8);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), r.code_or_signal);
    }
  }
}

// Each word would change meaning if a shell or a parser saw it: quotes, separators, command
// substitution, globs, the empty string, backslashes, a newline, printf conversions, an @ prefix
// and tabs. Every one must reach the child byte for byte.
const words hostile = {"a b",           "it's",  "\"quoted\"", ";",     "a; rm -rf x", "$(touch PWNED)",
                       "`touch PWNED`", "*",     "",           "\\",    "\\\"",        "a\nb",
                       "|&><",          "%s %n", "--flag=x y", "@file", "'",           "\t"};

TEST_F(ProcessExecution, HostileArgumentsArriveUnchanged) {
  // Run inside the scratch directory, so a shell would have made PWNED here.
  char* old_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  words args = {"args"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  int32_t status = -1;
  std::string out = run_to_file(args, &status);
  EXPECT_EQ(status, 0);
  // The child's args mode ends each argument with a NUL, so the empty string comes back as an
  // empty word and the vectors must match exactly.
  EXPECT_EQ(split_nul(out), hostile);
  EXPECT_FALSE(exists(path("PWNED")));
  EXPECT_EQ(chdir(old_cwd), 0);
  free(old_cwd);
}

// The format is the four characters %s\n, and the printf utility turns \n into a newline. It
// reuses the format for each extra argument, so every hostile word comes out as data followed by
// one newline, "%s %n" included.
TEST_F(ProcessExecution, HostileArgumentsThroughPrintf) {
  words full = {"printf", "%s\\n"};
  full.insert(full.end(), hostile.begin(), hostile.end());
  argv_holder a(full);
  int32_t status = -1;
  int err = 0;
  std::string out = path("printf.out");
  ASSERT_EQ(run_program_once(PEX_LAST, "/usr/bin/printf", a.get(), "test", out.c_str(), nullptr, &status, &err),
            nullptr);
  EXPECT_EQ(status, 0);
  std::string expect;
  for (const std::string& h : hostile) expect += h + "\n";
  EXPECT_EQ(slurp(out), expect);
}

// All three spellings fail the same way, even with PEX_SEARCH: a bare name not on PATH, an
// absolute path and a relative path. The message is "posix_spawn" and the error is ENOENT.
TEST_F(ProcessExecution, MissingPrograms) {
  for (const char* program : {"ek-no-such-program-here", "/nonexistent-dir-for-ek/prog", "./ek-missing"}) {
    SCOPED_TRACE(program);
    argv_holder a({program});
    int32_t status = -1;
    int err = 0;
    const char* msg =
        run_program_once(PEX_LAST | PEX_SEARCH, program, a.get(), "test", nullptr, nullptr, &status, &err);
    EXPECT_STREQ(msg, "posix_spawn");
    EXPECT_EQ(err, ENOENT);
  }
  // Not executable: the host's own error comes back.
  std::string plain = path("plain");
  std::ofstream(plain) << "not a program\n";
  // Mode 0644 leaves the file readable but not executable, so the spawn reports EACCES and not
  // ENOENT.
  chmod(plain.c_str(), 0644);
  argv_holder a({plain});
  int32_t status = -1;
  int err = 0;
  EXPECT_STREQ(run_program_once(PEX_LAST, plain.c_str(), a.get(), "test", nullptr, nullptr, &status, &err),
               "posix_spawn");
  EXPECT_EQ(err, EACCES);
}

TEST_F(ProcessExecution, Redirections) {
  int32_t status = -1;
  // Standard error to a file, standard output to another.
  std::string err_file = path("err");
  // The child's stderr mode writes its argument to standard error and then "out" to standard
  // output. That is why stdout holds "out" and the error file holds "oops".
  EXPECT_EQ(run_to_file({"stderr", "oops"}, &status, err_file.c_str()), "out");
  EXPECT_EQ(slurp(err_file), "oops");
  // Standard error joins standard output.
  EXPECT_EQ(run_to_file({"stderr", "both-"}, &status, nullptr, PEX_STDERR_TO_STDOUT), "both-out");
  // Appending keeps what was there.
  std::string append_file = path("append");
  std::ofstream(append_file) << "old-";
  argv_holder a({child_program, "stderr", "e"});
  int err = 0;
  // Both streams are opened for appending. The error file already holds "oops" from the first run,
  // so it must end as "oopse".
  ASSERT_EQ(run_program_once(PEX_LAST | PEX_STDOUT_APPEND | PEX_STDERR_APPEND, child_program.c_str(), a.get(), "t",
                             append_file.c_str(), err_file.c_str(), &status, &err),
            nullptr);
  EXPECT_EQ(slurp(append_file), "old-out");
  EXPECT_EQ(slurp(err_file), "oopse");
  // Output files are made private.
  struct stat st;
  // err_file was created by the first run in this test. Its permission bits must be exactly 0600.
  ASSERT_EQ(stat(err_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcessExecution, ErrorPipe) {
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  argv_holder a({child_program, "stderr", "to the pipe"});
  int err = 0;
  std::string out = path("o");
  ASSERT_EQ(process_pipeline_run_stage(p, PEX_LAST | PEX_STDERR_TO_PIPE, child_program.c_str(), a.get(), out.c_str(),
                                       nullptr, &err),
            nullptr);
  // The error stream can be taken only once. A second request for the same pipeline gives nullptr.
  FILE* e = process_pipeline_read_error(p, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(slurp(e), "to the pipe");
  EXPECT_EQ(process_pipeline_read_error(p, 0), nullptr);
  int32_t status = -1;
  // The count returned is the number of statuses filled, one for the single stage here.
  EXPECT_EQ(process_pipeline_statuses(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  process_pipeline_free(p);
  EXPECT_EQ(slurp(out), "out");
}

// A three-stage pipeline: the child writes its arguments, two copies pass them
// on, and the result is read back; statuses of all stages are collected.
void run_pipeline(uint32_t pipeline_flags, std::vector<std::string>* removed) {
  // Only the stages before the last one are given no output name. Each feeds the next either
  // through a pipe or through a temporary file, depending on pipeline_flags. The third stage is
  // not marked PEX_LAST, so its output is read back through read_output.
  process_pipeline* p = process_pipeline_new(pipeline_flags, "test", nullptr);
  argv_holder first({child_program, "args", "one", "two words"});
  argv_holder cat({child_program, "cat"});
  int err = 0;
  ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), first.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), cat.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), cat.get(), nullptr, nullptr, &err), nullptr);
  FILE* out = process_pipeline_read_output(p, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(split_nul(slurp(out)), (words{"one", "two words"}));
  int32_t statuses[4] = {-1, -1, -1, -1};
  // Four slots are asked for, but only three children ran. The call still returns 1, and it zeroes
  // the slot past the child count.
  EXPECT_EQ(process_pipeline_statuses(p, 4, statuses), 1);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[2], 0);
  EXPECT_EQ(statuses[3], 0);  // beyond the child count
  process_times times[3];
  // Times are returned only when the pipeline was made with PEX_RECORD_TIMES; otherwise the call
  // gives 0.
  EXPECT_EQ(process_pipeline_times(p, 3, times), (pipeline_flags & PEX_RECORD_TIMES) ? 1 : 0);
  *removed = p->remove_names;
  // Temporary files are still on disk while the pipeline lives. process_pipeline_free is what
  // removes them.
  for (const std::string& name : *removed) EXPECT_TRUE(exists(name)) << name;
  process_pipeline_free(p);
}

TEST_F(ProcessExecution, PipelineThroughPipes) {
  std::vector<std::string> removed;
  run_pipeline(PEX_USE_PIPES | PEX_RECORD_TIMES, &removed);
  // With pipes between the stages, no temporary file is made, so nothing is listed for removal.
  EXPECT_TRUE(removed.empty());
}

TEST_F(ProcessExecution, PipelineThroughTemporaryFiles) {
  std::vector<std::string> removed;
  run_pipeline(0, &removed);
  // Three temporary files are made, one for each stage's output, including the output of the third
  // stage read back by run_pipeline. All three are gone after the free.
  EXPECT_EQ(removed.size(), 3u);
  for (const std::string& name : removed) EXPECT_FALSE(exists(name)) << name;
}

TEST_F(ProcessExecution, TemporaryBaseAndSavedTemps) {
  std::string base = path("stage");
  // With PEX_SAVE_TEMPS and a base name, a stage flagged PEX_SUFFIX writes to the base plus its
  // output name. These files outlive process_pipeline_free.
  process_pipeline* p = process_pipeline_new(PEX_SAVE_TEMPS, "test", base.c_str());
  argv_holder first({child_program, "args", "x"});
  argv_holder cat({child_program, "cat"});
  int err = 0;
  ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), first.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(process_pipeline_run_stage(p, PEX_SUFFIX, child_program.c_str(), cat.get(), ".mid", nullptr, &err),
            nullptr);
  ASSERT_EQ(
      process_pipeline_run_stage(p, PEX_LAST | PEX_SUFFIX, child_program.c_str(), cat.get(), ".last", nullptr, &err),
      nullptr);
  process_pipeline_free(p);
  // The child echoes "x" followed by a NUL, so each saved file holds exactly those two bytes.
  EXPECT_EQ(slurp(base + ".mid"), std::string("x", 2));
  EXPECT_EQ(slurp(base + ".last"), std::string("x", 2));
}

TEST_F(ProcessExecution, InputFileAndInputPipe) {
  {
    process_pipeline* p = process_pipeline_new(0, "test", nullptr);
    FILE* in = process_pipeline_input_file(p, 0, nullptr);
    ASSERT_NE(in, nullptr);
    // A second input file for the same pipeline is refused with EINVAL. After a stage has run, the
    // request gives nullptr again.
    EXPECT_EQ(process_pipeline_input_file(p, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    fputs("from a file", in);
    argv_holder cat({child_program, "cat"});
    int err = 0;
    std::string out = path("in-file.out");
    ASSERT_EQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), cat.get(), out.c_str(), nullptr, &err),
              nullptr);
    EXPECT_EQ(process_pipeline_input_file(p, 0, nullptr), nullptr);
    // The input file got a temporary name, the only one to remove. It must be gone after the free.
    std::string temp = p->remove_names.at(0);
    process_pipeline_free(p);
    EXPECT_EQ(slurp(out), "from a file");
    EXPECT_FALSE(exists(temp));
  }
  {
    process_pipeline* p = process_pipeline_new(PEX_USE_PIPES, "test", nullptr);
    // The input pipe must be asked for before the first stage starts, and the writing end is
    // filled only after that. Closing it gives cat end of file; without the fclose, the read below
    // would not end.
    FILE* in = process_pipeline_input_pipe(p, 1);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(process_pipeline_input_pipe(p, 1), nullptr);
    argv_holder cat({child_program, "cat"});
    int err = 0;
    ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), cat.get(), nullptr, nullptr, &err), nullptr);
    fputs("through a pipe", in);
    fclose(in);
    FILE* out = process_pipeline_read_output(p, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(slurp(out), "through a pipe");
    process_pipeline_free(p);
  }
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  // Without PEX_USE_PIPES there is no input pipe to give, and errno is set to EINVAL.
  EXPECT_EQ(process_pipeline_input_pipe(p, 0), nullptr);  // pipes not enabled
  EXPECT_EQ(errno, EINVAL);
  process_pipeline_free(p);
}

TEST_F(ProcessExecution, StageErrors) {
  argv_holder a({child_program, "exit", "0"});
  int err = -1;
  {
    process_pipeline* p = process_pipeline_new(0, "test", nullptr);
    ASSERT_EQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), a.get(), nullptr, nullptr, &err), nullptr);
    // Once a PEX_LAST stage has run, any further stage is refused with a message and err left at
    // 0.
    EXPECT_STREQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), a.get(), nullptr, nullptr, &err),
                 "pipeline already complete");
    EXPECT_EQ(err, 0);
    process_pipeline_free(p);
  }
  struct row {
    uint32_t flags;
    const char* outname;
    const char* errname;
    const char* message;
    int err;
  };
  const std::string nowhere = "/nonexistent-dir-for-ek/file";
  const std::string e = path("e");
  // Each row is one bad argument set: an error file together with a piped error stream, an output
  // name or an error name in a directory that does not exist. Each gives its own message and
  // errno.
  const row rows[] = {
      {PEX_LAST | PEX_STDERR_TO_PIPE, nullptr, e.c_str(), "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0},
      {PEX_LAST, nowhere.c_str(), nullptr, "open temporary output file", ENOENT},
      {PEX_LAST, nullptr, nowhere.c_str(), "open error file", ENOENT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    process_pipeline* p = process_pipeline_new(0, "test", nullptr);
    EXPECT_STREQ(process_pipeline_run_stage(p, r.flags, child_program.c_str(), a.get(), r.outname, r.errname, &err),
                 r.message);
    EXPECT_EQ(err, r.err);
    process_pipeline_free(p);
  }
  {
    process_pipeline* p = process_pipeline_new(PEX_USE_PIPES, "test", nullptr);
    // A piped error stream is accepted on a middle stage when it is run, and refused on the
    // following stage.
    ASSERT_EQ(process_pipeline_run_stage(p, PEX_STDERR_TO_PIPE, child_program.c_str(), a.get(), nullptr, nullptr, &err),
              nullptr);
    EXPECT_STREQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), a.get(), nullptr, nullptr, &err),
                 "PEX_STDERR_TO_PIPE used in the middle of pipeline");
    process_pipeline_free(p);
  }
  {
    // The input file vanished before the stage that reads it.
    process_pipeline* p = process_pipeline_new(0, "test", nullptr);
    std::string in_name = path("input");
    FILE* in = process_pipeline_input_file(p, 0, in_name.c_str());
    ASSERT_NE(in, nullptr);
    // The input file is unlinked after it was opened. The stage that reopens it by name fails with
    // ENOENT.
    unlink(in_name.c_str());
    EXPECT_STREQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), a.get(), nullptr, nullptr, &err),
                 "open temporary file");
    EXPECT_EQ(err, ENOENT);
    process_pipeline_free(p);
  }
}

TEST_F(ProcessExecution, CallerNamedOutputIsKept) {
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  argv_holder first({child_program, "args", "kept"});
  argv_holder cat({child_program, "cat"});
  int err = 0;
  std::string mid = path("mid");
  // An output name given for a middle stage both feeds the next stage and stays on disk after the
  // free. Both files hold "kept" and its NUL.
  ASSERT_EQ(process_pipeline_run_stage(p, 0, child_program.c_str(), first.get(), mid.c_str(), nullptr, &err), nullptr);
  ASSERT_EQ(
      process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), cat.get(), path("last").c_str(), nullptr, &err),
      nullptr);
  process_pipeline_free(p);
  EXPECT_EQ(slurp(mid), std::string("kept", 5));
  EXPECT_EQ(slurp(path("last")), std::string("kept", 5));
}

TEST_F(ProcessExecution, EnvironmentIsSorted) {
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  argv_holder a({child_program, "env"});
  argv_holder env({"b=1", "A=2", "a_=3", "PATH=/usr/bin"});
  int err = 0;
  std::string out = path("env");
  // The environment vector replaces the child's own, and the child's env mode writes back each
  // entry with a NUL after it.
  ASSERT_EQ(process_pipeline_run_stage_env(p, PEX_LAST, child_program.c_str(), a.get(), env.get(), out.c_str(), nullptr,
                                           &err),
            nullptr);
  process_pipeline_free(p);
  words got = split_nul(slurp(out));
  // ASan may add its own entries to a child's environment; ours come in order.
  words ours;
  for (const std::string& w : got)
    if (w == "b=1" || w == "A=2" || w == "a_=3" || w == "PATH=/usr/bin") ours.push_back(w);
  // The expected order is not plain byte order, in which PATH=/usr/bin would come first. It
  // matches a comparison that ignores letter case: A=2 comes before a_=3 because '=' sorts below
  // '_'.
  EXPECT_EQ(ours, (words{"A=2", "a_=3", "b=1", "PATH=/usr/bin"}));
}

class PathSearch : public ProcessExecution {
 protected:
  // PATH is saved here and restored in TearDown, or removed if it was unset, so the setenv calls
  // in these tests do not leak into later tests.
  void SetUp() override {
    ProcessExecution::SetUp();
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    had_path_ = old != nullptr;
  }
  void TearDown() override {
    if (had_path_)
      setenv("PATH", old_path_.c_str(), 1);
    else
      unsetenv("PATH");
  }
  // A program in dir that prints its tag.
  void make_program(const std::string& dir, const std::string& name, const std::string& tag, mode_t mode = 0755) {
    mkdir(dir.c_str(), 0755);
    std::string file = dir + "/" + name;
    std::ofstream(file) << "#!/bin/sh\nprintf " << tag << "\n";
    chmod(file.c_str(), mode);
  }
  // The output file is unlinked first, so a spawn that fails reads back as "" and not as an
  // earlier run's output.
  std::string run(const char* program, uint32_t flags, const char** msg) {
    argv_holder a({program});
    int32_t status = -1;
    int err = 0;
    std::string out = path("search.out");
    unlink(out.c_str());
    *msg = run_program_once(PEX_LAST | flags, program, a.get(), "t", out.c_str(), nullptr, &status, &err);
    return slurp(out);
  }
  std::string old_path_;
  bool had_path_ = false;
};

TEST_F(PathSearch, EarlierDirectoryWinsAndNonExecutablesAreSkipped) {
  make_program(path("d0"), "tool", "zero", 0644);
  make_program(path("d1"), "tool", "one");
  make_program(path("d2"), "tool", "two");
  // The missing directory and the copy that cannot be run, in d0, are both skipped. d1 comes
  // before d2, so "one" must win.
  setenv("PATH", (path("nothing") + ":" + path("d0") + ":" + path("d1") + ":" + path("d2")).c_str(), 1);
  const char* msg = nullptr;
  EXPECT_EQ(run("tool", PEX_SEARCH, &msg), "one");
  EXPECT_EQ(msg, nullptr);
  // Without the search flag the name is taken as it is (and is not here).
  EXPECT_EQ(run("tool", 0, &msg), "");
  EXPECT_STREQ(msg, "posix_spawn");
  // A name with a directory part is not searched.
  std::string direct = path("d2") + "/tool";
  EXPECT_EQ(run(direct.c_str(), PEX_SEARCH, &msg), "two");
  // A relative name with a directory part is used as it stands, not searched for. The working
  // directory is not dir_, so d2/tool is not found there.
  EXPECT_EQ(run("d2/tool", PEX_SEARCH, &msg), "");
  EXPECT_STREQ(msg, "posix_spawn");
}

TEST_F(PathSearch, ScriptInterpreterFoundAlongPath) {
  // The "#!" line names an interpreter that is not where it says; its base
  // name is found along PATH and runs with the script's vector after it.
  std::string script = path("script");
  // Trailing spaces and a carriage return after the interpreter path must be ignored. The path
  // itself does not exist, so only its base name, looked up along PATH, can work.
  std::ofstream(script) << "#!/nonexistent-dir-for-ek/ek_test_child  \r\n";
  chmod(script.c_str(), 0755);
  setenv("PATH", (std::string(EK_TOOLS_DIR) + ":" + old_path_).c_str(), 1);
  // The vector's first word, args, takes the place of the child's mode word, so only "x y" and "z"
  // come back.
  argv_holder a({"args", "x y", "z"});
  int32_t status = -1;
  int err = 0;
  std::string out = path("script.out");
  ASSERT_EQ(run_program_once(PEX_LAST, script.c_str(), a.get(), "t", out.c_str(), nullptr, &status, &err), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(split_nul(slurp(out)), (words{"x y", "z"}));
}

TEST_F(ProcessExecution, OverlongVectorGoesThroughAResponseFile) {
  // One argument longer than the host accepts for a single string.
  std::string big(200000, 'a');
  big[10] = ' ';
  argv_holder a({child_program, "args", big});
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  int err = 0;
  std::string out = path("long");
  ASSERT_EQ(process_pipeline_run_stage(p, PEX_LAST, child_program.c_str(), a.get(), out.c_str(), nullptr, &err),
            nullptr)
      << strerror(err);
  // The response file is the only temporary name, and it is gone after the free.
  ASSERT_EQ(p->remove_names.size(), 1u);
  std::string response = p->remove_names[0];
  int32_t status = -1;
  EXPECT_EQ(process_pipeline_statuses(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  process_pipeline_free(p);
  std::string escaped = big;
  escaped.replace(10, 1, "\\ ");
  // The child reports that it read a response file, then prints the response file's text as it
  // received it.
  EXPECT_EQ(slurp(out), "response:args\n" + escaped + "\n");
  EXPECT_FALSE(exists(response));
}

TEST_F(ProcessExecution, RunOnceOutputGoesToARemovedTemporaryFile) {
  // Without the last-stage flag the output of the one stage goes to a
  // temporary file that is removed with the pipeline.
  process_pipeline* p = process_pipeline_new(0, "test", nullptr);
  argv_holder a({child_program, "args", "hidden"});
  int err = 0;
  // Without PEX_LAST, even a single stage writes to a temporary file, which is removed with the
  // pipeline. It holds "hidden" and its NUL, seven bytes.
  ASSERT_EQ(process_pipeline_run_stage(p, PEX_SEARCH, child_program.c_str(), a.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(p->remove_names.size(), 1u);
  std::string temp = p->remove_names[0];
  int32_t status = -1;
  EXPECT_EQ(process_pipeline_statuses(p, 1, &status), 1);
  EXPECT_EQ(slurp(temp), std::string("hidden", 7));
  process_pipeline_free(p);
  EXPECT_FALSE(exists(temp));

  int32_t st = -1;
  argv_holder b({child_program, "exit", "4"});
  // run_program_once without PEX_LAST still returns the raw status: exit code 4 gives 4 << 8 =
  // 1024.
  EXPECT_EQ(run_program_once(PEX_SEARCH, child_program.c_str(), b.get(), "t", nullptr, nullptr, &st, &err), nullptr);
  EXPECT_EQ(st, 4 << 8);
}

}  // namespace
