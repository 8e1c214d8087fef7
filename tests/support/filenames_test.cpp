// File names and paths under both name-rule tables: comparison, hashing, base
// names and splitting as pure functions; canonical and full paths, open-file
// names, PATH search, relocation, the working directory and file removal
// against a scratch directory.
#include "support/filenames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// DOS and POSIX are short aliases for the two rule tables; each *_with call below takes one of
// them, and the unsuffixed host calls are checked against the POSIX expectations.
const host_filename_rules& DOS = host_rules_dos;
const host_filename_rules& POSIX = host_rules_posix;

// Owns a malloc'd result.
struct owned {
  // The pointer is freed when the owner leaves scope, and copying is deleted so two owners can
  // never free the same result.
  char* p;
  explicit owned(char* q) : p(q) {}
  ~owned() { free(p); }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  // A null result becomes the text "<null>", which gives EXPECT_EQ a readable failure message and
  // avoids building a std::string from a null pointer.
  std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// Copies each part of the null-terminated array from split_directories_with into a vector, then
// releases the array with split_directories_free; a null array gives an empty vector, and count
// keeps whatever the callee stored.
std::vector<std::string> split(const host_filename_rules& rules, const char* path, int* count) {
  char** parts = split_directories_with(rules, path, count);
  std::vector<std::string> r;
  if (!parts) return r;
  for (char** p = parts; *p; ++p) r.push_back(*p);
  split_directories_free(parts);
  return r;
}

// Creates or truncates the file and writes one byte; inside this void helper a failed ASSERT only
// returns from the helper, so the calling test goes on.
void write_file(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  // The mode passed to open is filtered by the umask, so chmod sets it exactly; for example, 0755
  // under umask 077 would otherwise be created as 0700 and break the executable checks.
  chmod(path.c_str(), mode);
}

// Returns the resolved absolute path, or "" when realpath fails; expectations that involve
// resolution use this because the scratch directory may itself lie below a link.
std::string real(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string s = r ? r : "";
  free(r);
  return s;
}

// Sets PATH for one test and puts it back.
struct path_env {
  // saved and had record the PATH state before the test, so the destructor can restore the old
  // value or unset a PATH that was never there.
  std::string saved;
  bool had;
  explicit path_env(const std::string& value) {
    const char* p = getenv("PATH");
    had = p != nullptr;
    if (p) saved = p;
    setenv("PATH", value.c_str(), 1);
  }
  ~path_env() {
    if (had)
      setenv("PATH", saved.c_str(), 1);
    else
      unsetenv("PATH");
  }
};

// Reduces a comparison result to -1, 0 or 1, because the rows store only the order; the exact
// differences are checked separately after the loop.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(FilenameCompare, BothTables) {
  struct row {
    const char *a, *b;
    int dos, posix;  // sign of the result
  };
  // Under DOS, ASCII case is folded and '/' is treated like '\\', so the first row is equal there;
  // under POSIX, 'D' (68) sorts below 'd' (100), which gives -1.
  const row rows[] = {
      {"Dir/File.O", "dir\\file.o", 0, -1},
      {"dir/file.o", "dir/file.o", 0, 0},
      {"a/b", "a_b", -1, -1},
      {"A", "a", 0, -1},
      {"abc", "ab", 1, 1},
      {"", "", 0, 0},
      {"x\xe9", "x\xc9", 1, 1},  // no folding outside ASCII
  };
  for (const row& r : rows) {
    EXPECT_EQ(sign(filename_compare_with(DOS, r.a, r.b)), r.dos) << r.a << " vs " << r.b;
    EXPECT_EQ(sign(filename_compare_with(POSIX, r.a, r.b)), r.posix) << r.a << " vs " << r.b;
    // The equality calls must report 1 exactly when the comparison sign is 0 under the same table.
    EXPECT_EQ(filename_equal_with(DOS, r.a, r.b), r.dos == 0 ? 1 : 0);
    EXPECT_EQ(filename_equal_with(POSIX, r.a, r.b), r.posix == 0 ? 1 : 0);
    // The host form is the POSIX one on this build.
    EXPECT_EQ(sign(filename_compare(r.a, r.b)), r.posix);
  }
  // The exact difference of the mapped bytes.
  EXPECT_EQ(filename_compare_with(DOS, "a/b", "a_b"), '\\' - '_');
  // DOS maps '/' to '\\', so "a/b" vs "a_b" gives 92 - 95 = -3, while POSIX compares '/' directly,
  // giving 47 - 95 = -48.
  EXPECT_EQ(filename_compare_with(POSIX, "a/b", "a_b"), '/' - '_');
  // Bytes compare as unsigned: 0xff - 'a' = 255 - 97 = 158, so a high byte sorts after ASCII
  // rather than below it.
  EXPECT_EQ(filename_compare_with(POSIX, "\xff", "a"), 0xff - 'a');
}

TEST(FilenameCompare, Prefix) {
  // At most n bytes are compared, so "abc" and "ABC" match under DOS folding until n = 4 reaches
  // 'X' vs 'y'.
  EXPECT_EQ(filename_compare_prefix_with(DOS, "abcX", "ABCy", 3), 0);
  EXPECT_NE(filename_compare_prefix_with(DOS, "abcX", "ABCy", 4), 0);
  EXPECT_NE(filename_compare_prefix_with(POSIX, "abcX", "ABCy", 3), 0);
  EXPECT_EQ(filename_compare_prefix_with(POSIX, "abcX", "abcy", 3), 0);
  EXPECT_NE(filename_compare_prefix_with(POSIX, "abcX", "abcy", 4), 0);
  // With n = 0 nothing is compared, and the result is 0 even though the strings differ.
  EXPECT_EQ(filename_compare_prefix("a", "b", 0), 0);
  EXPECT_EQ(filename_compare_prefix("aB", "ab", 2), 'B' - 'b');
  EXPECT_EQ(filename_compare_prefix_with(POSIX, "ab", "ab", 100), 0);  // both end before n
  // When one string ends inside the n bytes, its terminating zero compares below 'b', so "a" sorts
  // before "ab".
  EXPECT_LT(filename_compare_prefix_with(POSIX, "a", "ab", 100), 0);
}

TEST(FilenameHash, ConsistentWithCompare) {
  // Names that compare equal under a table must also hash equal under it, so the DOS hash folds
  // case and separators the same way its comparison does.
  EXPECT_EQ(filename_hash_with(DOS, "Dir/File.O"), filename_hash_with(DOS, "dir\\file.o"));
  EXPECT_NE(filename_hash_with(POSIX, "Dir/File.O"), filename_hash_with(POSIX, "dir\\file.o"));
  EXPECT_NE(filename_hash_with(POSIX, "A"), filename_hash_with(POSIX, "a"));
  // r = r * 67 + c - 113 in 32 bits.
  EXPECT_EQ(filename_hash_with(POSIX, ""), 0u);
  // Worked values: "" gives 0; "a" gives 97 - 113 = -16, stored as 2^32 - 16; "ab" gives -16 * 67
  // + 98 - 113 = -1087 modulo 2^32.
  EXPECT_EQ(filename_hash_with(POSIX, "a"), static_cast<uint32_t>('a' - 113));
  EXPECT_EQ(filename_hash_with(POSIX, "ab"), static_cast<uint32_t>(('a' - 113) * 67u + 'b' - 113));
  // The DOS hash of "AB" equals the POSIX hash of "ab", which shows that folding maps letters to
  // lower case before hashing.
  EXPECT_EQ(filename_hash_with(DOS, "AB"), filename_hash_with(POSIX, "ab"));
  EXPECT_EQ(filename_hash("ab"), filename_hash_with(POSIX, "ab"));
}

TEST(PathBasename, BothTables) {
  struct row {
    const char* path;
    const char *dos, *posix;
  };
  // DOS skips a drive letter with its colon and accepts either separator, while POSIX splits only
  // at '/'; a trailing separator leaves an empty base name.
  const row rows[] = {
      {"C:ek", "ek", "C:ek"},
      {"dir\\sub/ek.o", "ek.o", "ek.o"},
      {"/opt/x/bin/ek", "ek", "ek"},
      {"dir/", "", ""},
      {"ek", "ek", "ek"},
      {"", "", ""},
      {"C:", "", "C:"},
      {"1:x", "1:x", "1:x"},  // a drive is a letter
      {"a\\b", "b", "a\\b"},
  };
  for (const row& r : rows) {
    EXPECT_STREQ(path_basename_dos(r.path), r.dos) << r.path;
    EXPECT_STREQ(path_basename_with(DOS, r.path), r.dos) << r.path;
    EXPECT_STREQ(path_basename_unix(r.path), r.posix) << r.path;
    EXPECT_STREQ(path_basename(r.path), r.posix) << r.path;
  }
  // A pointer into the path itself.
  const char* p = "a/b";
  // The result points into the argument rather than into a copy, so it stays valid only as long as
  // the path does.
  EXPECT_EQ(path_basename(p), p + 2);
  EXPECT_EQ(path_basename_dos("C:ek"), static_cast<const char*>("C:ek") + 2);
}

TEST(SplitDirectories, BothTables) {
  struct row {
    const host_filename_rules* rules;
    const char* path;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {&DOS, "C:\\x\\\\y", {"C:\\", "x\\\\", "y"}},
      {&POSIX, "/x//y", {"/", "x//", "y"}},
      {&POSIX, "C:\\x\\\\y", {"C:\\x\\\\y"}},
      {&DOS, "/", {"/"}},
      {&POSIX, "/", {"/"}},
      {&POSIX, "/opt/x/bin/ek", {"/", "opt/", "x/", "bin/", "ek"}},
      {&DOS, "C:/tools/bin/ek.exe", {"C:/", "tools/", "bin/", "ek.exe"}},
      {&DOS, "C:ek", {"C:ek"}},
      {&DOS, "C://x", {"C:/", "/", "x"}},
      {&POSIX, "a/", {"a/"}},
      {&POSIX, "ek", {"ek"}},
      {&POSIX, "//", {"//"}},
  };
  for (const row& r : rows) {
    int count = -1;
    std::vector<std::string> got = split(*r.rules, r.path, &count);
    EXPECT_EQ(got, r.want) << r.rules->name << " " << r.path;
    // count must equal the number of parts returned.
    EXPECT_EQ(count, static_cast<int>(r.want.size())) << r.path;
    std::string joined;
    for (const std::string& part : got) joined += part;
    EXPECT_EQ(joined, r.path);
  }
  int count = -1;
  // An empty path gives a null array with count 0, a null path gives null, and
  // split_directories_free must accept null.
  EXPECT_EQ(split_directories("", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(split_directories(nullptr, &count), nullptr);
  split_directories_free(nullptr);
}

TEST(CanonicalPath, HostFormPostProcessing) {
  struct row {
    const char *in, *out;
  };
  // The rewrite works in place: the "\\\\?\\" prefix is dropped, "\\\\?\\UNC\\" becomes "//", and
  // backslashes become slashes; each output is no longer than its input, so the buffer is big
  // enough.
  const row rows[] = {
      {"\\\\?\\C:\\tools\\ek.exe", "C:/tools/ek.exe"},
      {"\\\\?\\UNC\\server\\share\\f", "//server/share/f"},
      {"//?/UNC/s", "//s"},
      {"C:\\x", "C:/x"},
      {"//?/", ""},
      {"//?", "//?"},
      {"", ""},
      {"/plain/path", "/plain/path"},
  };
  for (const row& r : rows) {
    std::string buf = r.in;
    // std::string::data gives a writable buffer, so the call edits buf directly.
    canonical_path_from_host_form(buf.data());
    EXPECT_STREQ(buf.c_str(), r.out) << r.in;
  }
}

TEST(CanonicalPath, HostPaths) {
  std::string dir = ektest::scratch_dir("canon");
  ASSERT_FALSE(dir.empty());
  std::string rdir = real(dir);
  write_file(dir + "/file", 0644);
  ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);

  EXPECT_EQ(owned(canonical_path("")).str(), "");
  // Links and "." components are resolved for existing files, so results are compared with rdir,
  // the resolved scratch path.
  EXPECT_EQ(owned(canonical_path((dir + "/link").c_str())).str(), rdir + "/file");
  EXPECT_EQ(owned(canonical_path((dir + "/./file").c_str())).str(), rdir + "/file");
  // A missing file keeps the absolute form as given.
  EXPECT_EQ(owned(canonical_path((dir + "/none/../x").c_str())).str(), dir + "/none/../x");
  // A relative name that does not exist is joined to current_directory() with a single '/'.
  EXPECT_EQ(owned(canonical_path("no-such-file")).str(), std::string(current_directory()) + "/no-such-file");
  // A null path gives a null result.
  EXPECT_EQ(owned(canonical_path(nullptr)).p, nullptr);

  // full_path_name never resolves links.
  EXPECT_EQ(owned(full_path_name((dir + "/link").c_str())).str(), dir + "/link");
  // full_path_name only makes the name absolute, so the relative name gets the working directory
  // in front.
  EXPECT_EQ(owned(full_path_name("rel/x")).str(), std::string(current_directory()) + "/rel/x");
  EXPECT_EQ(owned(full_path_name("")).str(), "");

  // filename_equal_canonical compares after canonicalizing both names, so a link and its target
  // are equal; two empty names are equal too.
  EXPECT_EQ(filename_equal_canonical((dir + "/link").c_str(), (dir + "/file").c_str()), 1);
  EXPECT_EQ(filename_equal_canonical((dir + "/link").c_str(), (dir + "/other").c_str()), 0);
  EXPECT_EQ(filename_equal_canonical("", ""), 1);
}

TEST(CanonicalPath, FinalPathOfOpenFile) {
  std::string dir = ektest::scratch_dir("handle");
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/f", 0644);
  ASSERT_EQ(symlink((dir + "/f").c_str(), (dir + "/l").c_str()), 0);
  int fd = open((dir + "/l").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor was opened through the link, yet the name reported is the resolved target.
  EXPECT_EQ(owned(final_path_by_handle(fd)).str(), real(dir + "/f"));
  // Renamed away: the old name no longer leads to the file.
  ASSERT_EQ(rename((dir + "/f").c_str(), (dir + "/g").c_str()), 0);
  EXPECT_EQ(owned(final_path_by_handle(fd)).str(), real(dir + "/g"));
  ASSERT_EQ(unlink((dir + "/g").c_str()), 0);
  // Once the file is unlinked, it has no path to report, so the result is null.
  EXPECT_EQ(owned(final_path_by_handle(fd)).p, nullptr);
  close(fd);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe has no file name, and -1 is not a descriptor; both give null.
  EXPECT_EQ(owned(final_path_by_handle(fds[0])).p, nullptr);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(owned(final_path_by_handle(-1)).p, nullptr);
  EXPECT_EQ(owned(final_path_by_handle(987654)).p, nullptr);
}

TEST(RelocatePrefix, Components) {
  struct row {
    const host_filename_rules* rules;
    const char *program, *bin, *dir;
    const char* want;  // null: no relocation
  };
  // The program's directory is kept, one ".." is added for each component of bin after the part it
  // shares with dir, and then the rest of dir is appended; for example, "/opt/t/bin" and
  // "/opt/t/sparc/lib" share "/opt/t/", which gives "../sparc/lib".
  const row rows[] = {
      {&DOS, "C:/tools/bin/ek.exe", "/opt/t/bin", "/opt/t/sparc/lib", "C:/tools/bin/../sparc/lib"},
      {&DOS, "C:\\tools\\bin\\ek.exe", "/opt/t/bin", "/opt/t/sparc/lib", "C:\\tools\\bin\\../sparc/lib"},
      {&POSIX, "/tools/bin/ek", "/opt/t/bin", "/opt/t/sparc/lib", "/tools/bin/../sparc/lib"},
      {&POSIX, "/tools/bin/ek", "/opt/t/bin/", "/opt/t/lib/x", "/tools/bin/../lib/x"},
      {&POSIX, "/a/b/c/ek", "/opt/bin", "/opt/lib", "/a/b/c/../lib"},
      {&POSIX, "/opt/t/bin/ek", "/opt/t/bin/", "/opt/t/lib", nullptr},  // configured place
      // Components compare exactly: "bin/" is not "bin", and the result,
      // though longer, names the configured directory.
      {&POSIX, "/opt/t/bin/ek", "/opt/t/bin", "/opt/t/lib", "/opt/t/bin/../lib"},
      {&DOS, "/Opt/t/bin/ek", "/opt/t/bin/", "/opt/t/lib", "/Opt/t/bin/../lib"},
      {&POSIX, "/x/y/bin/ek", "opt/bin", "usr/lib", nullptr},  // nothing in common
      {&POSIX, "/x/y/bin/ek", "/opt/bin", "", nullptr},
      {&POSIX, "/x/y/bin/ek", "", "/opt/lib", nullptr},
      {&POSIX, "/x/ek", "/opt/t/bin", "/opt/t/bin", "/x/"},
  };
  for (const row& r : rows) {
    // A null row means relocation is refused: the program already sits in bin, bin and dir share
    // no component, or either one is empty.
    owned got(relocate_prefix_with(*r.rules, r.program, r.bin, r.dir, false));
    if (r.want)
      EXPECT_EQ(got.str(), r.want) << r.program << " " << r.bin << " " << r.dir;
    else
      EXPECT_EQ(got.p, nullptr) << r.program << " -> " << got.str();
  }
  // A null argument in any position gives a null result.
  EXPECT_EQ(owned(relocate_prefix(nullptr, "/a", "/b")).p, nullptr);
  EXPECT_EQ(owned(relocate_prefix("/x/ek", nullptr, "/b")).p, nullptr);
  EXPECT_EQ(owned(relocate_prefix("/x/ek", "/a", nullptr)).p, nullptr);
  // The host entry follows the POSIX table.
  EXPECT_EQ(owned(relocate_prefix("/tools/bin/ek", "/opt/bin", "/opt/lib")).str(), "/tools/bin/../lib");
}

TEST(RelocatePrefix, ResolvesLinks) {
  std::string dir = ektest::scratch_dir("reloc");
  ASSERT_FALSE(dir.empty());
  std::string rdir = real(dir);
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/real/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/links").c_str(), 0755), 0);
  write_file(dir + "/real/bin/ek", 0755);
  ASSERT_EQ(symlink((dir + "/real/bin/ek").c_str(), (dir + "/links/ek").c_str()), 0);
  std::string prog = dir + "/links/ek";
  // relocate_prefix_resolved follows the program's link to the real binary's directory, while
  // plain relocate_prefix keeps the directory of the link itself.
  EXPECT_EQ(owned(relocate_prefix_resolved(prog.c_str(), "/opt/t/bin", "/opt/t/lib")).str(), rdir + "/real/bin/../lib");
  EXPECT_EQ(owned(relocate_prefix(prog.c_str(), "/opt/t/bin", "/opt/t/lib")).str(), dir + "/links/../lib");
}

TEST(RelocatePrefix, SearchesPath) {
  std::string dir = ektest::scratch_dir("search");
  ASSERT_FALSE(dir.empty());
  // d1/ekprog is a directory and d2/ekprog lacks execute permission, so the search has to pass
  // over both and reach d3.
  for (const char* d : {"/d1", "/d2", "/d3", "/d1/ekprog"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
  write_file(dir + "/d2/ekprog", 0644);  // not executable
  write_file(dir + "/d3/ekprog", 0755);
  write_file(dir + "/d3/tool.exe", 0755);

  {
    // A directory and a plain file of that name are passed over.
    path_env env("/nonexistent:" + dir + "/d1:" + dir + "/d2/:" + dir + "/d3/");
    // A trailing '/' on a PATH entry is not doubled in the result.
    EXPECT_EQ(owned(relocate_prefix("ekprog", "/opt/bin", "/opt/lib")).str(), dir + "/d3/../lib");
    // Not found: the name stays as given and has no directory part.
    EXPECT_EQ(owned(relocate_prefix("nothere", "/opt/bin", "/opt/lib")).str(), "../lib");
    // A name with a directory part is not searched.
    EXPECT_EQ(owned(relocate_prefix("sub/ekprog", "/opt/bin", "/opt/lib")).str(), "sub/../lib");
    // The POSIX table has no executable suffix.
    EXPECT_EQ(owned(relocate_prefix_with(POSIX, "tool", "/opt/bin", "/opt/lib", false)).str(), "../lib");
  }
  {
    // The DOS table splits PATH at ';' and also tries the ".exe" suffix, so "tool" finds tool.exe;
    // a name without the suffix is still found as given.
    path_env env("/nonexistent;" + dir + "/d3");
    EXPECT_EQ(owned(relocate_prefix_with(DOS, "tool", "/opt/bin", "/opt/lib", false)).str(), dir + "/d3/../lib");
    EXPECT_EQ(owned(relocate_prefix_with(DOS, "ekprog", "/opt/bin", "/opt/lib", false)).str(), dir + "/d3/../lib");
  }
  // An empty entry stands for the working directory.
  path_env env("/nonexistent::" + dir + "/d3");
  // The child process runs the chdir so the working directory of the rest of the run is untouched;
  // exit code 2 marks a failed setup and 1 marks a wrong result.
  EXPECT_EXIT(
      {
        if (chdir((dir + "/d3").c_str()) != 0) _exit(2);
        owned r(relocate_prefix("ekprog", "/opt/bin", "/opt/lib"));
        _exit(r.str() == "./../lib" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurrentDirectory, CachedAndCorrect) {
  const char* a = current_directory();
  ASSERT_NE(a, nullptr);
  // The second call returns the same pointer, which shows the answer is cached rather than
  // recomputed.
  EXPECT_EQ(current_directory(), a);
  char* cwd = getcwd(nullptr, 0);
  EXPECT_STREQ(a, cwd);
  free(cwd);
}

TEST(CurrentDirectory, LongerThanAFixedBuffer) {
  std::string dir = ektest::scratch_dir("longcwd");
  ASSERT_FALSE(dir.empty());
  // Thirty levels of 200-character names add 30 * 201 = 6030 bytes to the path, which is more than
  // the 6000 checked; the child keeps this deep chdir away from the parent, and exit code 3 marks
  // a failed mkdir or chdir.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) _exit(2);
        std::string name(200, 'd');
        for (int i = 0; i < 30; ++i)
          if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) _exit(3);
        // The parent's cached answer came along with the fork: ask the host.
        std::string c = host_current_directory();
        _exit(c.size() > 6000 && c.find(name) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The result is 0 when a regular file is removed and 1, with nothing removed, for a missing file,
// a directory, a link to a directory, a FIFO or a null path.
TEST(UnlinkRegularFile, OnlyRegularFiles) {
  std::string dir = ektest::scratch_dir("unlink");
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/f", 0644);
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir + "/d").c_str(), (dir + "/ld").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);

  EXPECT_EQ(unlink_regular_file((dir + "/f").c_str()), 0);
  EXPECT_NE(access((dir + "/f").c_str(), F_OK), 0);
  EXPECT_EQ(unlink_regular_file((dir + "/f").c_str()), 1);
  EXPECT_EQ(unlink_regular_file((dir + "/d").c_str()), 1);
  EXPECT_EQ(unlink_regular_file((dir + "/ld").c_str()), 1);
  EXPECT_EQ(unlink_regular_file((dir + "/fifo").c_str()), 1);
  EXPECT_EQ(unlink_regular_file(nullptr), 1);
  EXPECT_EQ(access((dir + "/d").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir + "/ld").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir + "/fifo").c_str(), F_OK), 0);

  // A removal the host refuses is -1 (root may remove anything).
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
    write_file(dir + "/ro/f", 0644);
    // A directory with mode 0555 refuses removal of its entries, so unlink fails and the call
    // returns -1; the next line gives back the write bit.
    ASSERT_EQ(chmod((dir + "/ro").c_str(), 0555), 0);
    EXPECT_EQ(unlink_regular_file((dir + "/ro/f").c_str()), -1);
    chmod((dir + "/ro").c_str(), 0755);
  }
}

}  // namespace
