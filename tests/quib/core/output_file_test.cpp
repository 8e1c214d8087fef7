// Outputs opened by name go to a new file beside the target, which replaces
// the target only when the write succeeded: a failed or abandoned output leaves
// the previous file as it was and no stray file behind, and a kept output has
// the permission bits of a newly created file (plus execute for executables).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "support/host.h"
#include "testutil.h"

namespace {

bool fail_write(quib*) { return false; }

struct vectors {
  quib_target failing = quib_binary_vec;
  vectors() { failing.write_contents_object = fail_write; }
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

quib* open_with(const std::string& path, const quib_target* target, uint32_t flags = 0) {
  quib* f = quib_open_for_writing(path.c_str(), "binary");
  if (!f) return nullptr;
  f->target = target;
  quib_format_set(f, QUIB_FORMAT_OBJECT);
  f->flags |= flags;
  const char bytes[] = "new output";
  quib_io_write(bytes, sizeof bytes - 1, f);
  return f;
}

TEST(OutputFile, FailedOrAbandonedOutputsLeaveThePreviousFile) {
  vectors v;
  std::string dir = ektest::scratch_dir("output-file");
  std::string path = dir + "/a.out";
  std::ofstream(path) << "previous";

  quib* f = open_with(path, &v.failing);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("previous", contents(path));  // nothing written under the name while the link runs
  EXPECT_EQ(2u, entries(dir).size());
  EXPECT_FALSE(quib_close_file(f));
  EXPECT_EQ("previous", contents(path));
  EXPECT_EQ(std::vector<std::string>{"a.out"}, entries(dir));

  f = open_with(path, &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_discarding_output(f));
  EXPECT_EQ("previous", contents(path));
  EXPECT_EQ(std::vector<std::string>{"a.out"}, entries(dir));

  // Closing without writing keeps what the caller wrote itself.
  f = open_with(path, &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ("new output", contents(path));
  EXPECT_EQ(std::vector<std::string>{"a.out"}, entries(dir));
}

TEST(OutputFile, KeptOutputReplacesTheTargetWithFreshPermissions) {
  std::string dir = ektest::scratch_dir("output-file");
  std::string path = dir + "/prog";
  std::ofstream(path) << "previous";
  chmod(path.c_str(), 0600);
  uint32_t mask = host_creation_mask();

  quib* f = open_with(path, &quib_binary_vec, QUIB_F_EXEC);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_file(f));
  EXPECT_EQ("new output", contents(path));
  EXPECT_EQ(std::vector<std::string>{"prog"}, entries(dir));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ((0666 & ~mask) | (0111 & ~mask), st.st_mode & 0777);

  // A second name of the previous file keeps its bytes.
  std::string other = dir + "/other";
  ASSERT_EQ(0, link(path.c_str(), other.c_str()));
  f = open_with(path, &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  const char more[] = " again";
  quib_io_write(more, sizeof more - 1, f);
  EXPECT_TRUE(quib_close_file(f));
  EXPECT_EQ("new output again", contents(path));
  EXPECT_EQ("new output", contents(other));
  std::vector<std::string> names = entries(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"other", "prog"}), names);

  // A symbolic link under the name stays: the file it leads to is replaced.
  std::string named = dir + "/named";
  std::ofstream(named) << "named before";
  ASSERT_EQ(0, unlink(other.c_str()));
  ASSERT_EQ(0, symlink(named.c_str(), other.c_str()));
  f = open_with(other, &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_file(f));
  struct stat link_st;
  ASSERT_EQ(0, lstat(other.c_str(), &link_st));
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  EXPECT_EQ("new output", contents(named));
  names = entries(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"named", "other", "prog"}), names);

  std::string data = dir + "/data.bin";
  f = open_with(data, &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_file(f));
  ASSERT_EQ(0, stat(data.c_str(), &st));
  EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);
}

// Until the first byte goes out an output has no file at all: a link that
// ends before then in any way, a crash included, leaves nothing behind.
TEST(OutputFile, TheFileBesideIsMadeWhenWritingStarts) {
  std::string dir = ektest::scratch_dir("output-file");
  std::string path = dir + "/late.out";
  quib* f = quib_open_for_writing(path.c_str(), "binary");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(std::vector<std::string>{}, entries(dir));
  EXPECT_TRUE(quib_close_discarding_output(f));
  EXPECT_EQ(std::vector<std::string>{}, entries(dir));

  f = quib_open_for_writing(path.c_str(), "binary");
  ASSERT_NE(nullptr, f);
  const char bytes[] = "written";
  EXPECT_EQ(7, quib_io_write(bytes, 7, f));
  std::vector<std::string> names = entries(dir);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(0u, names[0].rfind("late.out.ek-", 0)) << names[0];
  EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ(std::vector<std::string>{"late.out"}, entries(dir));
  EXPECT_EQ("written", contents(path));

  // Kept with nothing written, the output is an empty file.
  f = quib_open_for_writing(path.c_str(), "binary");
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ(std::vector<std::string>{"late.out"}, entries(dir));
  EXPECT_EQ("", contents(path));

  // A directory that takes no new file is still reported at the open.
  std::string closed = dir + "/closed";
  ASSERT_EQ(0, mkdir(closed.c_str(), 0500));
  if (access(closed.c_str(), W_OK) != 0) {
    EXPECT_EQ(nullptr, quib_open_for_writing((closed + "/x").c_str(), "binary"));
  }
  chmod(closed.c_str(), 0700);
}

TEST(OutputFile, NonRegularTargetsAreWrittenThrough) {
  quib* f = open_with("/dev/null", &quib_binary_vec);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(quib_close_file(f));
  struct stat st;
  ASSERT_EQ(0, stat("/dev/null", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
