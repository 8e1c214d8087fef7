// Finding inputs and scripts: search directories with sysroot prefixes, -l
// names with architecture suffixes, the "lib"-less hint, scripts met as
// inputs, scripts read twice, and the remapping table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang.h"
#include "ek/script/eklex.h"
#include "quib/core/quib.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

// Opens in binary mode so the text reaches disk byte for byte; the temporary stream is flushed and
// closed when the statement ends, before any later search reads the file.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Joins every search directory name, in list order, with a '|' after each one, so the tests can
// check both the order and the count; an empty list gives "".
std::string search_dirs() {
  std::string s;
  for (file_search_dir* d = file_lists().search_head; d; d = d->next) s += std::string(d->name) + "|";
  return s;
}

class FileSearch : public ::testing::Test {
 protected:
  // The order matters: the emulation is selected first because its output_target becomes the
  // default target before lang_initialize runs. The empty architecture added last gives the
  // unsuffixed library name that later tests find ahead of any suffixed one.
  void SetUp() override {
    file_reset();
    ek_config_defaults();
    lang_layout().input_flags_template = {};
    emul_select_by_name("elf32_sparc");
    // The target main gives the link before the statement tree starts.
    saved_default_target = ek_driver().default_target;
    ek_driver().default_target = ek_current_emulation()->output_target;
    lang_initialize();
    // Saved here and restored in TearDown because the sysroot test points it at a function-local
    // static buffer.
    saved_sysroot = ek_driver().sysroot;
    dir = ektest::scratch_dir("ekfile");
    ASSERT_FALSE(dir.empty());
    file_add_arch("");
  }
  // lex_reset drops lexer state that the script-opening tests leave behind, so the next test
  // starts with no open script.
  void TearDown() override {
    file_reset();
    lex_reset();
    ek_driver().sysroot = saved_sysroot;
    ek_driver().verbose = false;
    ek_driver().default_target = saved_default_target;
  }
  // Builds an input of kind input_library, so file_open_input treats the name as an -l name and
  // searches the directory list for it.
  lang_input_statement* library(const char* name) {
    return lang_new_input_statement(name, input_library, nullptr, nullptr);
  }
  std::string dir;
  char* saved_sysroot = nullptr;
  const char* saved_default_target = nullptr;
};

// "=" and "$SYSROOT" are both replaced by the sysroot with no slash added, so "=lib" becomes
// "/sys/rootlib". Once only_cmdline_lib_dirs is set, a directory added with false (from a script)
// is dropped, while command-line directories are still appended.
TEST_F(FileSearch, SysrootPrefixesAndCommandLineOnlyDirectories) {
  static char root[] = "/sys/root";
  ek_driver().sysroot = root;
  file_add_search_dir("=lib", true);
  file_add_search_dir("$SYSROOT/usr/lib", true);
  file_add_search_dir("/plain", false);
  EXPECT_EQ(search_dirs(), "/sys/rootlib|/sys/root/usr/lib|/plain|");
  ek_config().only_cmdline_lib_dirs = true;
  file_add_search_dir("/from-script", false);
  file_add_search_dir("/from-command-line", true);
  EXPECT_EQ(search_dirs(), "/sys/rootlib|/sys/root/usr/lib|/plain|/from-command-line|");
}

// Trace: the directories are a then b, and the suffixes are "" then "x". Directory a holds neither
// libfoo.a nor libfoox.a, so b's libfoox.a is taken. Once the library is found, both missing and
// search_dirs are cleared.
TEST_F(FileSearch, LibraryNamesTryEveryArchitectureSuffixInEveryDirectory) {
  std::string a = dir + "/a", b = dir + "/b";
  ASSERT_EQ(system(("mkdir -p " + a + " " + b).c_str()), 0);
  write_file(b + "/libfoox.a", "!<arch>\n");
  file_add_arch("X");  // kept lower-cased
  file_add_search_dir(a.c_str(), true);
  file_add_search_dir(b.c_str(), true);
  lang_input_statement* in = library("foo");
  file_open_input(in);
  ASSERT_NE(in->the_quib, nullptr);
  EXPECT_EQ(std::string(in->filename), b + "/libfoox.a");
  EXPECT_FALSE(in->flags.missing);
  EXPECT_FALSE(in->flags.search_dirs);
  quib_close_file(in->the_quib);

  // The plain suffix comes first when both exist.
  write_file(b + "/libfoo.a", "!<arch>\n");
  in = library("foo");
  // Both names now exist in b, and the unsuffixed libfoo.a wins.
  file_open_input(in);
  ASSERT_NE(in->the_quib, nullptr);
  EXPECT_EQ(std::string(in->filename), b + "/libfoo.a");
  quib_close_file(in->the_quib);

  // -l:name takes the name as it stands.
  write_file(a + "/odd.name", "!<arch>\n");
  in = library(":odd.name");
  file_open_input(in);
  ASSERT_NE(in->the_quib, nullptr);
  EXPECT_EQ(std::string(in->filename), a + "/odd.name");
  quib_close_file(in->the_quib);
}

// Only foo.a exists, so the search for libfoo fails. The error then names the lib-less file it did
// see. The missing flag is set on the layout's input template as well as on the input.
TEST_F(FileSearch, MissingLibrariesAreReportedWithAHintForLiblessNames) {
  write_file(dir + "/foo.a", "!<arch>\n");
  file_add_search_dir(dir.c_str(), true);
  lang_input_statement* in = library("foo");
  testing::internal::CaptureStderr();
  file_open_input(in);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot find -lfoo"), std::string::npos) << err;
  EXPECT_NE(err.find("note to link with " + dir + "/foo.a use -l:foo.a or rename it to libfoo.a"), std::string::npos)
      << err;
  EXPECT_TRUE(in->flags.missing);
  EXPECT_TRUE(lang_layout().input_flags_template.missing);
  EXPECT_EQ(in->the_quib, nullptr);
}

// a's libbar.a is a script that asks for elf32-littlesparc, which does not match the elf32-sparc
// target. With warn_search_mismatch on, the search reports the skip and goes on to b, whose
// three-name OUTPUT_FORMAT is accepted. The_quib is checked first because a script input may leave
// it null.
TEST_F(FileSearch, ASearchedScriptForAnotherFormatIsSkipped) {
  std::string a = dir + "/a", b = dir + "/b";
  ASSERT_EQ(system(("mkdir -p " + a + " " + b).c_str()), 0);
  write_file(a + "/libbar.a", "/* script */ OUTPUT_FORMAT(elf32-littlesparc)\nGROUP ( x.o )\n");
  write_file(b + "/libbar.a", "OUTPUT_FORMAT(\"elf32-sparc\", \"elf32-sparc\", \"elf32-littlesparc\")\n");
  file_add_search_dir(a.c_str(), true);
  file_add_search_dir(b.c_str(), true);
  ek_cmdline().warn_search_mismatch = true;
  lang_input_statement* in = library("bar");
  testing::internal::CaptureStderr();
  file_open_input(in);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("skipping incompatible " + a + "/libbar.a when searching for -lbar"), std::string::npos) << err;
  EXPECT_EQ(std::string(in->filename), b + "/libbar.a");
  EXPECT_FALSE(in->flags.missing);
  if (in->the_quib) quib_close_file(in->the_quib);
}

// file_open_script records each handle it opens in saved_script_handle and allows repeats. Once
// t.ld has been read as a command script, any later opening of it is fatal, and so is reading the
// already-read s.ld as a command script. Each EXPECT_EXIT runs its call in a child process that
// must exit with code 1.
TEST_F(FileSearch, ScriptsFoundAlongTheSearchPathAndNeverReadTwiceAsCommandScripts) {
  write_file(dir + "/s.ld", "SECTIONS { }\n");
  write_file(dir + "/t.ld", "SECTIONS { }\n");
  file_add_search_dir(dir.c_str(), true);
  // Plain scripts (INCLUDE, version scripts) may be read again.
  for (int i = 0; i < 2; i++) {
    FILE* f = file_open_script("s.ld");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ek_driver().saved_script_handle, f);
    lex_reset();
    fclose(f);
  }
  FILE* f = file_open_command_script("t.ld");
  ASSERT_NE(f, nullptr);
  lex_reset();
  fclose(f);
  // Cleared because the handle it held was closed above.
  ek_driver().saved_script_handle = nullptr;
  EXPECT_EXIT(ektest::link_step([&] { file_open_command_script("t.ld"); }), testing::ExitedWithCode(1),
              "linker script file 't.ld' appears multiple times");
  EXPECT_EXIT(ektest::link_step([&] { file_open_script("t.ld"); }), testing::ExitedWithCode(1),
              "linker script file 't.ld' appears multiple times");
  EXPECT_EXIT(ektest::link_step([&] { file_open_command_script("s.ld"); }), testing::ExitedWithCode(1),
              "linker script file 's.ld' appears multiple times");
  EXPECT_EXIT(ektest::link_step([&] { file_open_script("absent.ld"); }), testing::ExitedWithCode(1),
              "cannot open linker script file absent.ld");
}

struct remap_case {
  const char* input;
  const char* expect;  // null: the input is dropped
};

// Each map line holds a pattern and a replacement, split by blanks or '=', and '#' starts a
// comment. NUL and /dev/null mean the input is discarded. Patterns may be globs such as drop*.o,
// and an unmatched name comes back unchanged. A missing map file returns false instead of stopping
// the link.
TEST_F(FileSearch, RemapFilesMapDropOrKeepInputs) {
  write_file(dir + "/map",
             "# comment line\n"
             "  a.o  b.o   # trailing comment\n"
             "drop*.o=NUL\n"
             "c.o = d.o\n"
             "gone.o /dev/null\n"
             "\n");
  ASSERT_TRUE(file_read_remap_file((dir + "/map").c_str()));
  const remap_case cases[] = {
      {"a.o", "b.o"}, {"dropme.o", nullptr}, {"c.o", "d.o"}, {"gone.o", nullptr}, {"z.o", "z.o"},
  };
  for (const remap_case& c : cases) {
    const char* got = file_apply_remap(c.input);
    if (!c.expect)
      EXPECT_EQ(got, nullptr) << c.input;
    else
      EXPECT_STREQ(got, c.expect) << c.input;
  }
  EXPECT_EQ(file_apply_remap(nullptr), nullptr);
  EXPECT_FALSE(file_read_remap_file((dir + "/absent").c_str()));

  std::string printed;
  {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream fills a malloc'd buffer, and buf and len are only final after fclose; free
    // releases that buffer.
    FILE* m = open_memstream(&buf, &len);
    file_print_remaps(m);
    fclose(m);
    printed.assign(buf, len);
    free(buf);
  }
  EXPECT_NE(printed.find("\nInput File Remapping\n\n  Pattern: a.o\tMaps To: b.o\n"), std::string::npos);
  EXPECT_NE(printed.find("  Pattern: drop*.o\tMaps To: <discard>\n"), std::string::npos);
}

// Each line has a pattern but no replacement, whether nothing, only blanks or only a comment
// follows it, and each one exits with code 1.
TEST_F(FileSearch, MalformedRemapLinesStopTheLink) {
  for (const char* text : {"lonely.o\n", "lonely.o   \n", "x.o =\n", "x.o=  # nothing\n"}) {
    write_file(dir + "/bad", text);
    EXPECT_EXIT(ektest::link_step([&] { file_read_remap_file((dir + "/bad").c_str()); }), testing::ExitedWithCode(1),
                "malformed remap file entry")
        << text;
  }
}

// Runs the real linker binary, so the duplicate check is seen through two -T options on the
// command line.
TEST(FileSearchCli, TheSameScriptTwiceWithDashTIsFatal) {
  std::string dir = ektest::scratch_dir("ekfile-cli");
  write_file(dir + "/s.ld", "SECTIONS { }\n");
  ektest::command_result r = ektest::run(std::string(EK_BINARY) + " -T " + dir + "/s.ld -T " + dir + "/s.ld");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("appears multiple times"), std::string::npos) << r.output;
}

}  // namespace
