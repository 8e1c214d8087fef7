// Files written beside the ones they replace: where the host says a name
// leads (links followed, descriptors' links and other files written
// through), the life of a file beside (made, kept by a rename, or dropped),
// and the table of such files that an interrupt or a late exit removes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
  ASSERT_TRUE(replacement_plan(at("out").c_str(), &r));
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(beside(), std::vector<std::string>{});
  ASSERT_TRUE(replacement_make(&r));
  EXPECT_EQ(r.path.rfind(at("out.ek-"), 0), 0u) << r.path;
  std::ofstream(r.path) << "new";
  EXPECT_EQ(get("out"), "earlier");
  replacement_discard(&r);
  EXPECT_EQ(get("out"), "earlier");
  EXPECT_EQ(beside(), std::vector<std::string>{});

  ASSERT_TRUE(replacement_plan(at("out").c_str(), &r));
  ASSERT_TRUE(replacement_make(&r));
  std::ofstream(r.path) << "new";
  EXPECT_TRUE(replacement_commit(&r));
  EXPECT_EQ(get("out"), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{});
  // Nothing written: the target becomes an empty file.
  ASSERT_TRUE(replacement_plan(at("out").c_str(), &r));
  EXPECT_TRUE(replacement_commit(&r));
  EXPECT_EQ(get("out"), "");
  // No directory to make a file in: written through instead.
  EXPECT_FALSE(replacement_plan(at("nodir/out").c_str(), &r));
}

// A late exit removes what no one kept or dropped.
TEST_F(ReplacementFile, WhatIsLeftIsRemovedAtTheEnd) {
  replacement_file r;
  ASSERT_TRUE(replacement_plan(at("left").c_str(), &r));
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
          if (!replacement_plan(at("out").c_str(), &r) || !replacement_make(&r)) _exit(3);
          std::ofstream(r.path) << "new";
          raise(signal_number);
          _exit(4);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_EQ(get("out"), "earlier");
    EXPECT_EQ(beside(), std::vector<std::string>{});
  }
}

}  // namespace
