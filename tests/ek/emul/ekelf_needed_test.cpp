// The search for needed shared libraries: path lists below the sysroot, the
// $ORIGIN and $LIB tokens of run paths, loader configuration files with their
// includes, and loader hints files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekelf-needed.h"
#include "quib/core/quib.h"
#include "quib/elflink/elflink.h"
#include "support/filenames.h"
#include "tests/ek/lang_state.h"
#include "testutil.h"

namespace {

// Binary mode keeps newline translation from changing the bytes, which the hints files with their
// fixed offsets depend on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class NeededSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ektest::lang_state_start();
    // The tests point the sysroot at sysroot_text inside the fixture, so the saved pointer is put
    // back in TearDown before that buffer goes away.
    saved_sysroot = ek_driver().sysroot;
    ekelf_needed_reset();
    dir = ektest::scratch_dir("ekneeded");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    ek_driver().sysroot = saved_sysroot;
    ek_driver().verbose = false;
    ekelf_needed_reset();
    ektest::lang_state_finish();
    ektest::run("rm -rf '" + dir + "'");
  }
  char* saved_sysroot = nullptr;
  std::string dir;
  // Holds each row's sysroot for the driver to point at; a row's sysroot must fit in 63
  // characters.
  char sysroot_text[64] = "";
};

// Only entries starting with a slash or backslash get the sysroot in front. Tracing the first row:
// "/usr/lib" becomes "/sr/usr/lib", "rel/dir" stays as it is, and "/opt" becomes "/sr/opt". Empty
// entries and an empty list are kept, and an empty sysroot changes nothing.
TEST_F(NeededSearch, AbsoluteDirectoriesGoBelowTheSysroot) {
  struct row {
    const char* sysroot;
    const char* list;
    const char* expected;
  } rows[] = {
      {"/sr", "/usr/lib:rel/dir:/opt", "/sr/usr/lib:rel/dir:/sr/opt"},
      {"/sr", "", ""},
      {"", "/usr/lib", "/usr/lib"},
      {"/sr", "::/a", "::/sr/a"},
      {"/sr", "\\win", "/sr\\win"},
      // A drive prefix joins the directory after it and takes the sysroot after its own.
      {"C:/root", "c:/lib:D:/other", "c:/root/lib:D:/other"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    strcpy(sysroot_text, r.sysroot);
    ek_driver().sysroot = sysroot_text;
    EXPECT_EQ(ekelf_prefix_sysroot(r.list), r.expected);
  }
}

// Each candidate the search tries is printed under --verbose when it cannot be
// opened: the tokens show there replaced.
TEST_F(NeededSearch, OriginAndLibTokensOfRunPaths) {
  quib* owner = _quib_new_object();
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(quib_file_name_set(owner, "/libs/deep/libowner.so"));
  // The owner is the library whose run path is searched; $ORIGIN is taken from its file name.
  elf_needed_entry needed{nullptr, "libwanted.so", owner};
  ek_driver().verbose = true;
  testing::internal::CaptureStdout();
  // $ORIGIN and ${ORIGIN} both become /libs/deep, the owner's directory. With 32 as the last
  // argument, $LIB and ${LIB} become lib. $PLATFORM is reported and left unreplaced, and the
  // trailing empty entry tries the bare name. No candidate opens, so the search gives not_found.
  EXPECT_EQ(ekelf_search_needed("$ORIGIN/x:${ORIGIN}/../y:/p/$LIB:/q/${LIB}/z:$PLATFORM/w:", &needed, false, false, 32),
            ekelf_search_result::not_found);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "attempt to open /libs/deep/x/libwanted.so failed\n"
            "attempt to open /libs/deep/../y/libwanted.so failed\n"
            "attempt to open /p/lib/libwanted.so failed\n"
            "attempt to open /q/lib/z/libwanted.so failed\n"
            "unrecognised or unsupported token 'PLATFORM' in search path\n"
            "attempt to open $PLATFORM/w/libwanted.so failed\n"
            "attempt to open libwanted.so failed\n");

  // A relative owner name is taken from the current directory; an absolute
  // needed name is tried as it stands.
  ASSERT_TRUE(quib_file_name_set(owner, "rel/libowner.so"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ekelf_search_needed("$ORIGIN", &needed, false, false, 64), ekelf_search_result::not_found);
  elf_needed_entry absolute{nullptr, "/abs/libx.so", owner};
  EXPECT_EQ(ekelf_search_needed("/ignored", &absolute, false, false, 32), ekelf_search_result::not_found);
  // A null path list tries nothing and prints nothing, yet still gives not_found.
  EXPECT_EQ(ekelf_search_needed(nullptr, &needed, false, false, 32), ekelf_search_result::not_found);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "attempt to open " + std::string(current_directory()) +
                     "/rel/libwanted.so failed\n"
                     "attempt to open /abs/libx.so failed\n");
  quib_close_without_writing(owner);
}

TEST_F(NeededSearch, LoaderConfigurationWithIncludes) {
  // Directories read from the configuration are joined with this separator.
  ek_config().rpath_separator = ':';
  std::string conf = dir + "/ld.so.conf";
  ASSERT_EQ(ektest::run("mkdir -p '" + dir + "/conf.d'").status, 0);
  write_file(conf,
             "# the system's libraries\n"
             "/lib\n"
             "  \t/usr/lib///   # trailing slashes and a comment\n"
             "/opt/lib=libc6\n"
             "\n"
             "include conf.d/*.conf " +
                 dir +
                 "/missing.conf\n"
                 "include\tself.conf\n"
                 "includenot/a/directive\n"
                 "/last");
  write_file(dir + "/conf.d/b.conf", "/b\n");
  write_file(dir + "/conf.d/a.conf", "/a1 /ignored\n/a2\n");
  write_file(dir + "/conf.d/other.txt", "/not-included\n");
  // A file that includes itself ends at the nesting limit.
  write_file(dir + "/self.conf", "/self\ninclude self.conf\n");
  std::string list;
  // Tracing the file: comments and blank lines are dropped, trailing slashes go from
  // "/usr/lib///", and "=libc6" goes from "/opt/lib". Only the first word of "/a1 /ignored" is
  // kept. The glob reads a.conf before b.conf and skips other.txt, and the missing file does not
  // fail the parse.
  ASSERT_TRUE(ekelf_parse_loader_conf(&list, conf.c_str()));
  std::string self;
  // self.conf includes itself until the nesting limit, which leaves exactly 16 "/self" entries in
  // the list.
  for (int i = 0; i < 16; i++) self += ":/self";
  // "includenot/a/directive" has no blank after "include", so it is taken as a directory rather
  // than a directive.
  EXPECT_EQ(list, "/lib:/usr/lib:/opt/lib:/a1:/a2:/b" + self + ":includenot/a/directive:/last");

  std::string none;
  // An unreadable file returns false and leaves the list empty.
  EXPECT_FALSE(ekelf_parse_loader_conf(&none, (dir + "/absent.conf").c_str()));
  EXPECT_EQ(none, "");
}

TEST_F(NeededSearch, HintsFileDirectoryList) {
  // The hints header is 128 bytes and starts with six 32-bit words in host byte order; the tail
  // follows at offset 128.
  auto hints = [](uint32_t magic, uint32_t version, uint32_t strtab, uint32_t dirlist, uint32_t length,
                  const std::string& tail) {
    std::string b(128, '\0');
    uint32_t words[6] = {magic, version, strtab, 0, dirlist, length};
    memcpy(b.data(), words, sizeof words);
    return b + tail;
  };
  // In the good row, strtab is 128 and dirlist is 4, so the list is read from byte 132, past
  // "xxxx", for 9 bytes: "/lib:/usr". Each other row breaks one check and must leave the list
  // empty: a wrong magic or version, a length of 400 past the file's end, offsets whose sum passes
  // 32 bits, or a file shorter than the header.
  struct row {
    const char* what;
    std::string bytes;
    bool ok;
    const char* list;
  } rows[] = {
      {"good", hints(0x746e6845, 1, 128, 4, 9, "xxxx/lib:/usr" + std::string(1, '\0')), true, "/lib:/usr"},
      {"bad magic", hints(0x12345678, 1, 128, 0, 4, "/lib"), false, ""},
      {"bad version", hints(0x746e6845, 2, 128, 0, 4, "/lib"), false, ""},
      {"list past the end", hints(0x746e6845, 1, 128, 0, 400, "/lib"), false, ""},
      {"offsets that wrap", hints(0x746e6845, 1, 0xffffffff, 0xffffffff, 4, "/lib"), false, ""},
      {"short header", std::string(64, 'x'), false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = dir + "/hints";
    write_file(path, r.bytes);
    std::string list;
    EXPECT_EQ(ekelf_parse_hints(&list, path.c_str()), r.ok);
    EXPECT_EQ(list, r.list);
  }
}

}  // namespace
