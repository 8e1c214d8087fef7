// Files written beside the ones they replace: where the host says a name
// leads (links followed, descriptors' links and other files written
// through), the life of a file beside (made, kept by a rename, or dropped),
// and the table of such files that an interrupt or a late exit removes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/replacement-file.h"
#include "testutil.h"

namespace {

class ReplacementFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("replace");
    ASSERT_FALSE(dir.empty());
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }
  std::string get(const std::string& name) const {
    std::ifstream in(at(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".ek-") != std::string::npos) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string dir;
};

TEST_F(ReplacementFile, TheHostFollowsLinksToTheFileReplaced) {
  put("real", "x");
  ASSERT_EQ(0, mkdir(at("sub").c_str(), 0777));
  ASSERT_EQ(0, symlink("../real", at("sub/up").c_str()));
  ASSERT_EQ(0, symlink("sub/up", at("chain").c_str()));
  ASSERT_EQ(0, symlink("gone/new", at("dangling").c_str()));
  ASSERT_EQ(0, symlink("/proc/self/fd/1", at("descriptor").c_str()));
  ASSERT_EQ(0, symlink("loop", at("loop").c_str()));
  struct row {
    std::string name;
    bool replaceable;
    std::string target;
  } rows[] = {
      {at("real"), true, at("real")},
      {at("none"), true, at("none")},
      {at("chain"), true, at("sub/../real")},
      {at("dangling"), true, at("gone/new")},
      {at("descriptor"), false, ""},
      {"/dev/stdout", false, ""},
      {"/dev/null", false, ""},
      {at("sub"), false, ""},
      {at("loop"), false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string target;
    EXPECT_EQ(host_replaceable_path(r.name.c_str(), &target), r.replaceable);
    if (r.replaceable) EXPECT_EQ(target, r.target);
  }
}

TEST_F(ReplacementFile, MadeKeptOrDropped) {
  put("out", "earlier");
  replacement_file r;
  ASSERT_EQ(replacement_plan(at("out").c_str(), &r), replacement_way::beside);
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(beside(), std::vector<std::string>{});
  ASSERT_TRUE(replacement_make(&r));
  EXPECT_EQ(r.path.rfind(at("out.ek-"), 0), 0u) << r.path;
  std::ofstream(r.path) << "new";
  EXPECT_EQ(get("out"), "earlier");
  replacement_discard(&r);
  EXPECT_EQ(get("out"), "earlier");
  EXPECT_EQ(beside(), std::vector<std::string>{});

  ASSERT_EQ(replacement_plan(at("out").c_str(), &r), replacement_way::beside);
  ASSERT_TRUE(replacement_make(&r));
  std::ofstream(r.path) << "new";
  EXPECT_TRUE(replacement_commit(&r));
  EXPECT_EQ(get("out"), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{});
  // Nothing written: the target becomes an empty file.
  ASSERT_EQ(replacement_plan(at("out").c_str(), &r), replacement_way::beside);
  EXPECT_TRUE(replacement_commit(&r));
  EXPECT_EQ(get("out"), "");
}

// What is not a regular file is written through, except a pipe, which takes
// only what is written in one pass; a name where no file can be made beside
// it is refused, never written through (which would destroy the file it
// names at once), and one near the longest the directory takes gets a short
// file beside it.
TEST_F(ReplacementFile, EachNameIsWrittenBesideThroughOrRefused) {
  ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0666));
  ASSERT_EQ(0, symlink("fifo", at("to-fifo").c_str()));
  const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 8);
  const std::string long_name(static_cast<size_t>(longest), 'n');
  put(long_name, "earlier");
  struct row {
    std::string name;
    replacement_way way;
    int error;
  } rows[] = {
      {at("out"), replacement_way::beside, 0},    {at(long_name), replacement_way::beside, 0},
      {"/dev/null", replacement_way::through, 0}, {at("fifo"), replacement_way::pipe, 0},
      {at("to-fifo"), replacement_way::pipe, 0},  {at("nodir/out"), replacement_way::refused, ENOENT},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    replacement_file r;
    errno = 0;
    EXPECT_EQ(replacement_plan(w.name.c_str(), &r), w.way);
    if (w.error) EXPECT_EQ(errno, w.error);
    EXPECT_EQ(beside(), std::vector<std::string>{});
  }
  replacement_file r;
  ASSERT_EQ(replacement_plan(at(long_name).c_str(), &r), replacement_way::beside);
  ASSERT_TRUE(replacement_make(&r));
  EXPECT_EQ(r.path.rfind(at(".ek-"), 0), 0u) << r.path;
  EXPECT_EQ(r.path.size(), at(".ek-").size() + 8) << r.path;
  std::ofstream(r.path) << "new";
  EXPECT_EQ(get(long_name), "earlier");
  EXPECT_TRUE(replacement_commit(&r));
  EXPECT_EQ(get(long_name), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{});
}

// A late exit removes what no one kept or dropped.
TEST_F(ReplacementFile, WhatIsLeftIsRemovedAtTheEnd) {
  replacement_file r;
  ASSERT_EQ(replacement_plan(at("left").c_str(), &r), replacement_way::beside);
  ASSERT_TRUE(replacement_make(&r));
  ASSERT_EQ(beside().size(), 1u);
  host_interrupt_cleanup_run();
  EXPECT_EQ(beside(), std::vector<std::string>{});
  replacement_discard(&r);
  EXPECT_NE(access(at("left").c_str(), F_OK), 0);
}

// An interrupt removes the files beside others and ends the process by the
// signal, as it would have ended without the handler.
TEST_F(ReplacementFile, AnInterruptRemovesTheFilesAndEndsByTheSignal) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    put("out", "earlier");
    EXPECT_EXIT(
        {
          struct sigaction plain {};
          plain.sa_handler = SIG_DFL;
          sigaction(signal_number, &plain, nullptr);
          host_interrupt_cleanup_install();
          replacement_file r;
          if (replacement_plan(at("out").c_str(), &r) != replacement_way::beside || !replacement_make(&r)) _exit(3);
          std::ofstream(r.path) << "new";
          raise(signal_number);
          _exit(4);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_EQ(get("out"), "earlier");
    EXPECT_EQ(beside(), std::vector<std::string>{});
  }
}

// A hold keeps the three signals back until the outermost ends, and then
// delivers those that came; the signal mask is as it was before.
TEST_F(ReplacementFile, AHoldDeliversTheSignalsThatCameAsItEnds) {
  static volatile sig_atomic_t delivered[3];
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction counting {
  }, before[3];
  counting.sa_handler = [](int signal_number) {
    int i = signal_number == SIGINT ? 0 : signal_number == SIGTERM ? 1 : 2;
    delivered[i] = delivered[i] + 1;
  };
  sigemptyset(&counting.sa_mask);
  for (int i = 0; i < 3; i++) {
    delivered[i] = 0;
    sigaction(signals[i], &counting, &before[i]);
  }
  sigset_t mask_before, mask_after;
  sigprocmask(SIG_SETMASK, nullptr, &mask_before);
  {
    host_interrupt_hold outer;
    for (int signal_number : signals) raise(signal_number);
    { host_interrupt_hold inner; }
    for (int i = 0; i < 3; i++) EXPECT_EQ(delivered[i], 0) << signals[i];
    sigset_t pending;
    sigpending(&pending);
    for (int signal_number : signals) EXPECT_TRUE(sigismember(&pending, signal_number)) << signal_number;
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(delivered[i], 1) << signals[i];
  sigprocmask(SIG_SETMASK, nullptr, &mask_after);
  for (int signal_number : signals)
    EXPECT_EQ(sigismember(&mask_after, signal_number), sigismember(&mask_before, signal_number)) << signal_number;
  for (int i = 0; i < 3; i++) sigaction(signals[i], &before[i], nullptr);
}

}  // namespace
