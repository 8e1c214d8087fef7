// Temporary files: the directory rule, name shape, exclusive creation with mode
// 0600, the template rules and the step taken past a name that exists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/tempfile.h"
#include "testutil.h"

namespace {

// The 62 characters the test expects in the six-character random part of every generated name.
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool in_alphabet(const std::string& s) { return s.find_first_not_of(alphabet) == std::string::npos; }

// Returns the whole st_mode, or 0 when stat fails, so a missing file fails the later mode
// comparison instead of reading an unset struct.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(TempFile, NameShapeModeAndEmptiness) {
  std::string dir = temp_directory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  char* a = make_temp_file(nullptr, ".o");
  char* b = make_temp_file_with_suffix(".o");
  char* c = make_temp_file("pre", nullptr);
  for (char* name : {a, b}) {
    std::string n = name;
    // The expected length is the directory, the "cc" prefix used when no prefix is given, six
    // random characters and the two-character suffix ".o".
    ASSERT_EQ(n.size(), dir.size() + 2 + 6 + 2) << n;
    EXPECT_EQ(n.substr(0, dir.size() + 2), dir + "cc");
    EXPECT_TRUE(in_alphabet(n.substr(dir.size() + 2, 6))) << n;
    EXPECT_EQ(n.substr(n.size() - 2), ".o");
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Only the permission bits are compared, and they must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(c).substr(0, dir.size() + 3), dir + "pre");
  // With prefix "pre" and no suffix, the name is the directory, three prefix characters and six
  // random ones.
  EXPECT_EQ(strlen(c), dir.size() + 3 + 6);
  for (char* name : {a, b, c}) {
    unlink(name);
    free(name);
  }
}

TEST(TempFile, SuccessiveNamesDiffer) {
  std::string first;
  for (int i = 0; i < 50; ++i) {
    char* n = make_temp_file(nullptr, nullptr);
    // On the first pass first is still empty; on later passes each new name is compared with the
    // first one.
    EXPECT_NE(first, n);
    if (i == 0) first = n;
    unlink(n);
    free(n);
  }
}

TEST(UniqueFile, TemplateRules) {
  std::string dir = ektest::scratch_dir("tmpl");
  ASSERT_FALSE(dir.empty());
  struct row {
    std::string tmpl;
    int32_t suffix;
    bool ok;
  };
  const row rows[] = {
      {"XXXXXX.o", 2, true},        // exactly suffix + 6
      {"XXXXX.o", 2, false},        // one short
      {"aXXXXXXsuffix", 6, true},   //
      {"aXXXXXYsuffix", 6, false},  // not six X's before the suffix
      {"aXXXXXX.o", 1, false},      // X's not right before the suffix
      {"aXXXXXX", -1, false},       // nonsense suffix length
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    std::string full = dir + "/" + r.tmpl;
    std::string buf = full;
    // The X's are rewritten in place, and a descriptor comes back; for a rejected template the
    // result is -1 and the buffer is unchanged. suffix counts the characters after the X's.
    int fd = make_unique_file(buf.data(), r.suffix);
    if (r.ok) {
      ASSERT_GE(fd, 0);
      close(fd);
      EXPECT_EQ(buf.size(), full.size());
      EXPECT_NE(buf, full);
      EXPECT_EQ((mode_of(buf) & 0777), 0600u);
      unlink(buf.c_str());
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(buf, full);  // left as it was
    }
  }
}

TEST(UniqueFile, ExistingNameIsSkippedByTheFixedStep) {
  std::string dir = ektest::scratch_dir("excl");
  ASSERT_FALSE(dir.empty());
  std::string tmpl = dir + "/tXXXXXX";
  const uint64_t state0 = 123456789;
  std::string taken = tmpl;
  // The offset dir.size() + 2 skips the slash and the "t", so the six X's are overwritten with the
  // name that state0 yields.
  temp_fill_name(taken.data() + dir.size() + 2, state0);
  std::ofstream(taken) << "keep";
  // A mode other than 0600 lets the end of the test show that the existing file was not recreated.
  chmod(taken.c_str(), 0644);

  std::string buf = tmpl;
  uint64_t state = state0;
  // The first candidate is the taken name, so the test expects the state to advance by exactly one
  // step of 7777 and the buffer to hold the name that state yields.
  int fd = temp_try_names(buf.data(), dir.size() + 2, &state);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(state, state0 + 7777);
  std::string expect = tmpl;
  temp_fill_name(expect.data() + dir.size() + 2, state0 + 7777);
  EXPECT_EQ(buf, expect);
  // The file that was there already is untouched.
  std::ifstream in(taken);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(mode_of(taken) & 0777, 0644u);
}

TEST(UniqueFile, NameCharactersFollowTheState) {
  char six[7] = {};
  temp_fill_name(six, 0);
  EXPECT_STREQ(six, "aaaaaa");
  // The state is read as base-62 digits, lowest first, into the alphabet: digits 1, 2 and 61 give
  // b, c and 9, and the zero higher digits give a.
  temp_fill_name(six, 1 + 62 * 2 + 62ull * 62 * 61);
  EXPECT_STREQ(six, "bc9aaa");
}

TEST(UniqueFile, OtherErrorsEmptyTheTemplate) {
  char buf[] = "/nonexistent-dir-for-ek/fileXXXXXX";
  // Failures other than an existing name are expected to return -1, leave errno set (here ENOENT
  // from the missing directory) and set the template's first byte to NUL.
  EXPECT_EQ(make_unique_file(buf, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(buf[0], '\0');
}

// The directory is cached for the life of the process, so each rule is checked
// in a freshly started copy of this test program.
class TempDirectory : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TempDirectory, UsesTmpdirWhenItIsADirectory) {
  std::string dir = ektest::scratch_dir("tmpdir");
  ASSERT_FALSE(dir.empty());
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.c_str(), 1);
        char* n = make_temp_file(nullptr, nullptr);
        bool ok = std::string(temp_directory()) == dir + "/" && std::string(n).rfind(dir + "/cc", 0) == 0;
        unlink(n);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TempDirectory, FallsBackToTmp) {
  std::string file = ektest::scratch_dir("tmpfile") + "/plain";
  std::ofstream(file) << "x";
  // An empty value, a path that does not exist and a regular file are each expected to fall back
  // to /tmp/.
  for (const char* value : {"", "/nonexistent-dir-for-ek", file.c_str()}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          setenv("TMPDIR", value, 1);
          exit(std::string(temp_directory()) == "/tmp/" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        unsetenv("TMPDIR");
        exit(std::string(temp_directory()) == "/tmp/" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TempDirectory, CreationFailureAborts) {
  std::string dir = ektest::scratch_dir("gone");
  ASSERT_FALSE(dir.empty());
  // temp_directory runs first, so the directory is cached while it still exists. Removing it
  // afterwards makes the next creation fail, and that failure must abort with the message matched
  // below.
  EXPECT_DEATH(
      {
        setenv("TMPDIR", dir.c_str(), 1);
        (void)temp_directory();
        rmdir(dir.c_str());
        char* n = make_temp_file(nullptr, nullptr);
        (void)n;
      },
      "Cannot create temporary file in .*/: No such file or directory");
}

}  // namespace
