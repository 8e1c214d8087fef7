// The command-line parser run in the test process: the settings each option
// leaves, the completions after the scan, and the fatal option errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

using args = ektest::arg_vector;

// External, so the stores into it are never optimised away.
extern const void* kept_blocks[4096];
// The external table and its count keep each pointer stored so far reachable for the rest of the
// process.
const void* kept_blocks[4096];
size_t kept_count = 0;

// Null pointers are skipped, and once 4096 pointers are kept, any further ones are not recorded.
void keep_block(const void* p) {
  if (p && kept_count < 4096) kept_blocks[kept_count++] = p;
}

// Puts the parser's global settings back to their startup state before each case; the kept
// pointers are read first, because the defaults below overwrite them.
void reset_settings() {
  // What the parser allocated stays reachable, so a death test's child does
  // not report the previous cases' settings as leaks.
  keep_block(ek_cmdline().rpath);
  keep_block(ek_cmdline().rpath_link);
  keep_block(ek_cmdline().auxiliary_filters);
  keep_block(ek_config().map_filename);
  for (ek_segment_start* s = ek_driver().segment_start_list; s; s = s->next) keep_block(s);
  // The program name "ek" is why every expected message below begins with "ek: ".
  ek_driver().program_name = "ek";
  ek_config_defaults();
  ek_link_context_defaults();
  lang_layout().input_flags_template = {};
  ek_driver().output_filename = "a.out";
  lang_initialize();  // its startup marker counts as an input, as in main
  // Cleared after lang_initialize, so has_input_file turns true only when a case's own words name
  // an input.
  ek_driver().has_input_file = false;
  // Eight is the size the -G cases expect to find unchanged when -G does not take a number.
  ek_config().small_data_size = 8;
  // The old list nodes stay reachable through keep_block above, so only the head is dropped here.
  ek_driver().segment_start_list = nullptr;
  // The emulation is chosen by name first, and then its own defaults are applied on top of the
  // general ones.
  emul_select_by_name("elf32_sparc");
  emul_init_defaults();
}

// The parser's bool result is dropped here; the tests that need it call ek_parse_command_line
// directly.
void parse(args& a) { ek_parse_command_line(a.count(), a.v.data()); }

class Options : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings(); }
};

// One parse: the words given after the program word, and a check run on the settings the parse
// leaves.
struct settings_case {
  const char* name;
  std::initializer_list<const char*> words;
  std::function<void()> check;
};

TEST_F(Options, SettingsLeftByOptions) {
  const settings_case cases[] = {
      {"G with a size",
       {"-G", "16"},
       [] {
         EXPECT_EQ(ek_config().small_data_size, 16u);
         EXPECT_EQ(ek_link_context().output_kind, QUIB_OUTPUT_EXECUTABLE);
       }},
      {"lone G is -shared", {"-G"}, [] { EXPECT_EQ(ek_link_context().output_kind, QUIB_OUTPUT_SHARED); }},
      {"G before a non-number is -shared",
       {"-G", "x.o"},
       [] {
         // A non-number after -G leaves the small-data size at its reset value of 8 and makes the
         // output shared.
         EXPECT_EQ(ek_link_context().output_kind, QUIB_OUTPUT_SHARED);
         EXPECT_EQ(ek_config().small_data_size, 8u);
       }},
      {"rpath keeps one copy",
       {"-rpath", "/a", "-rpath", "/b", "-rpath", "/a"},
       [] { EXPECT_STREQ(ek_cmdline().rpath, "/a:/b"); }},
      {"rpath-link keeps repeats",
       {"-rpath-link", "/a", "-rpath-link", "/a"},
       [] { EXPECT_STREQ(ek_cmdline().rpath_link, "/a:/a"); }},
      {"R naming a directory is an rpath",
       {"-R", "/", "-R", "/no/such/dir"},
       [] {
         // A name given to -R goes to the rpath when it is a directory, and here also when nothing
         // exists at that path; neither counts as an input.
         EXPECT_STREQ(ek_cmdline().rpath, "/:/no/such/dir");
         EXPECT_FALSE(ek_driver().has_input_file);
       }},
      {"R naming a file is a symbols-only input",
       {"-R", "/etc/hostname"},
       [] {
         // An existing regular file given to -R is taken as an input instead, and the rpath stays
         // null.
         EXPECT_EQ(ek_cmdline().rpath, nullptr);
         EXPECT_TRUE(ek_driver().has_input_file);
       }},
      {"r with s strips debugging and discards locals",
       {"-r", "-s"},
       [] {
         EXPECT_EQ(ek_link_context().output_kind, QUIB_OUTPUT_RELOCATABLE);
         EXPECT_EQ(ek_link_context().strip, 1);
         EXPECT_EQ(ek_link_context().discard, 3);
         EXPECT_EQ(ek_cmdline().check_section_addresses, 0);
         EXPECT_FALSE(ek_config().build_constructors);
         EXPECT_FALSE(lang_layout().input_flags_template.dynamic);
       }},
      {"Ur builds constructors",
       {"-Ur"},
       [] {
         EXPECT_EQ(ek_link_context().output_kind, QUIB_OUTPUT_RELOCATABLE);
         EXPECT_TRUE(ek_config().build_constructors);
       }},
      {"unresolved symbols default to report",
       {},
       [] {
         // With no words at all, both fields hold 2, the value the case name calls report.
         EXPECT_EQ(ek_link_context().unresolved_in_objects, 2);
         EXPECT_EQ(ek_link_context().unresolved_in_shared_libs, 2);
       }},
      {"shared ignores unresolved symbols",
       {"-shared"},
       [] {
         EXPECT_EQ(ek_link_context().unresolved_in_objects, 1);
         EXPECT_EQ(ek_link_context().unresolved_in_shared_libs, 1);
       }},
      {"unresolved-symbols method",
       {"--unresolved-symbols=ignore-in-object-files"},
       [] {
         EXPECT_EQ(ek_link_context().unresolved_in_objects, 1);
         EXPECT_EQ(ek_link_context().unresolved_in_shared_libs, 2);
       }},
      {"push and pop state",
       {"--as-needed", "--push-state", "--whole-archive", "--no-as-needed", "--pop-state"},
       [] {
         // --pop-state restores what --push-state saved, so as_needed is on, whole_archive is off
         // again, and the saved-state chain is left empty.
         EXPECT_TRUE(lang_layout().input_flags_template.as_needed);
         EXPECT_FALSE(lang_layout().input_flags_template.whole_archive);
         EXPECT_EQ(lang_layout().input_flags_template.saved_state, nullptr);
       }},
      {"static then dynamic", {"-Bstatic", "-dy"}, [] { EXPECT_TRUE(lang_layout().input_flags_template.dynamic); }},
      {"a archive", {"-a", "archive"}, [] { EXPECT_FALSE(lang_layout().input_flags_template.dynamic); }},
      {"map file from a percent",
       {"-Map", "%.txt", "-o", "prog"},
       [] { EXPECT_STREQ(ek_config().map_filename, "prog.txt"); }},
      {"map file with a trailing percent",
       {"-Map", "out-%", "-o", "dir/prog"},
       [] { EXPECT_STREQ(ek_config().map_filename, "out-dir/prog.map"); }},
      {"map file of -M", {"-M"}, [] { EXPECT_STREQ(ek_config().map_filename, "-"); }},
      {"empty map name", {"-Map", ""}, [] { EXPECT_EQ(ek_config().map_filename, nullptr); }},
      {"sort-common", {"--sort-common"}, [] { EXPECT_EQ(ek_config().sort_common, ek_sort_common_descending); }},
      {"sort-common ascending",
       {"--sort-common=ascending"},
       [] { EXPECT_EQ(ek_config().sort_common, ek_sort_common_ascending); }},
      {"orphan handling ignores case",
       {"--orphan-handling=WARN"},
       [] { EXPECT_EQ(ek_config().orphan_handling, ek_orphan_warn); }},
      {"O level", {"-O", "2"}, [] { EXPECT_TRUE(ek_link_context().optimize); }},
      {"O zero", {"-O0"}, [] { EXPECT_FALSE(ek_link_context().optimize); }},
      {"Bsymbolic on a shared library", {"-Bsymbolic", "-shared"}, [] { EXPECT_TRUE(ek_link_context().symbolic); }},
      {"Bsymbolic on an executable does nothing", {"-Bsymbolic"}, [] { EXPECT_FALSE(ek_link_context().symbolic); }},
      {"Bsymbolic-functions",
       {"-shared", "-Bsymbolic-functions"},
       [] {
         EXPECT_TRUE(ek_link_context().dynamic_data);
         EXPECT_TRUE(ek_link_context().dynamic);
       }},
      {"dynamic-list-data",
       {"--dynamic-list-data", "-Bsymbolic", "-shared"},
       [] {
         // --dynamic-list-data given first keeps -Bsymbolic from setting symbolic, even with
         // -shared.
         EXPECT_TRUE(ek_link_context().dynamic_data);
         EXPECT_FALSE(ek_link_context().symbolic);
       }},
      {"soname kept over an empty one",
       {"-soname", "libx.so", "-soname", ""},
       [] { EXPECT_STREQ(ek_cmdline().soname, "libx.so"); }},
      {"empty soname ignored", {"-h", ""}, [] { EXPECT_EQ(ek_cmdline().soname, nullptr); }},
      {"hash-size zero fails the link", {"--hash-size=0"}, [] { EXPECT_FALSE(ek_config().make_executable); }},
      {"hash-size", {"--hash-size=4099"}, [] { EXPECT_EQ(ek_config().hash_table_size, 4099); }},
      // Huge sizes are bounded rather than given to every table, nor cut to 32 bits.
      {"hash-size bounded", {"--hash-size=100000000"}, [] { EXPECT_EQ(ek_config().hash_table_size, 1 << 20); }},
      {"hash-size past 32 bits", {"--hash-size=0x100000400"}, [] { EXPECT_EQ(ek_config().hash_table_size, 1 << 20); }},
      {"reduce-memory-overheads", {"--reduce-memory-overheads"}, [] { EXPECT_EQ(ek_config().hash_table_size, 1021); }},
      {"max-cache-size", {"--max-cache-size=0x100"}, [] { EXPECT_EQ(ek_link_context().max_cache_size, 256u); }},
      {"split defaults",
       {"--split-by-reloc", "--split-by-file"},
       [] {
         // Without a value, --split-by-reloc takes 32768 and --split-by-file takes 1.
         EXPECT_EQ(ek_config().split_by_reloc, 32768u);
         EXPECT_EQ(ek_config().split_by_file, 1u);
       }},
      {"dc and dp", {"-dp"}, [] { EXPECT_TRUE(ek_cmdline().force_common_definition); }},
      {"cref notices all",
       {"--cref"},
       [] {
         EXPECT_TRUE(ek_cmdline().cref);
         EXPECT_TRUE(ek_link_context().notice_all);
       }},
      {"w clears fatal warnings",
       {"--fatal-warnings", "-w"},
       [] {
         EXPECT_TRUE(ek_config().no_warnings);
         EXPECT_FALSE(ek_config().fatal_warnings);
       }},
      {"relax modes", {"--relax"}, [] { EXPECT_EQ(ek_link_context().relax_mode, 0); }},
      {"rwx warnings chosen", {"--no-warn-rwx-segments"}, [] { EXPECT_EQ(ek_link_context().rwx_warnings, 3); }},
      {"dynamic linker",
       {"--no-dynamic-linker", "-I", "/lib/ld.so"},
       [] {
         // The later -I both sets the interpreter and undoes the earlier --no-dynamic-linker.
         EXPECT_STREQ(ek_cmdline().interpreter, "/lib/ld.so");
         EXPECT_FALSE(ek_link_context().no_dynamic_linker);
       }},
      {"auxiliary filters with shared",
       {"-shared", "-f", "a", "--auxiliary", "b"},
       [] {
         // The filters form a null-terminated array in command-line order, mixing -f and
         // --auxiliary.
         ASSERT_NE(ek_cmdline().auxiliary_filters, nullptr);
         EXPECT_STREQ(ek_cmdline().auxiliary_filters[0], "a");
         EXPECT_STREQ(ek_cmdline().auxiliary_filters[1], "b");
         EXPECT_EQ(ek_cmdline().auxiliary_filters[2], nullptr);
       }},
      {"entry names and output",
       {"-o", "prog", "main.o"},
       [] {
         EXPECT_STREQ(ek_driver().output_filename, "prog");
         EXPECT_TRUE(ek_driver().has_input_file);
       }},
      {"segment start",
       {"-Ttext", "1000", "-Tbss=2000", "-Ttext", "3000"},
       [] {
         // New names are pushed at the head of the list, so "bss" comes before "text". The second
         // -Ttext updates the existing "text" node instead of adding one, and the values are read
         // as hex, so "3000" gives 0x3000.
         ASSERT_NE(ek_driver().segment_start_list, nullptr);
         EXPECT_STREQ(ek_driver().segment_start_list->name, "bss");
         EXPECT_EQ(ek_driver().segment_start_list->value, 0x2000u);
         ASSERT_NE(ek_driver().segment_start_list->next, nullptr);
         EXPECT_STREQ(ek_driver().segment_start_list->next->name, "text");
         EXPECT_EQ(ek_driver().segment_start_list->next->value, 0x3000u);
         EXPECT_EQ(ek_driver().segment_start_list->next->next, nullptr);
       }},
      {"ignored options",
       {"-g", "-Qy", "-qmagic", "--sysroot=/x", "-flto", "-fuse-ek=gold", "-m", "elf32_sparc"},
       [] {
         EXPECT_FALSE(ek_driver().has_input_file);
         EXPECT_TRUE(ek_config().make_executable);
       }},
  };
  // Each case starts from a reset state and a fresh argument vector, and SCOPED_TRACE tags any
  // failure with the case name.
  for (const settings_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings();
    args a(c.words);
    parse(a);
    c.check();
  }
}

// -lNAME is scanned as --library=NAME, in the parser's own copy of the
// arguments: the caller's vector stays as it was given.
TEST_F(Options, LibraryArgumentsAreRewritten) {
  args a({"-lc", "-l", "m"});
  // The pointer values are copied so the check can show the parser put no pointer of its own into
  // the caller's vector; v[0] is the program word, so the options start at index 1.
  const std::vector<char*> given = a.v;
  parse(a);
  EXPECT_EQ(a.v, given);
  EXPECT_STREQ(a.v[1], "-lc");
  EXPECT_STREQ(a.v[2], "-l");
  // The library names count as inputs even though no file is searched for during the parse.
  EXPECT_TRUE(ek_driver().has_input_file);
}

TEST_F(Options, MapFileInADirectory) {
  std::string dir = ektest::scratch_dir("mapdir");
  ASSERT_FALSE(dir.empty());
  // When -Map names an existing directory, the map goes into it under the output's base name plus
  // ".map", so "sub/prog" gives dir/prog.map.
  args a({"-Map", dir.c_str(), "-o", "sub/prog"});
  parse(a);
  EXPECT_EQ(std::string(ek_config().map_filename), dir + "/prog.map");
  reset_settings();
  std::string with_slash = dir + "/";
  // With a trailing slash and no -o, the default output name a.out gives a.out.map.
  args b({"-Map", with_slash.c_str()});
  parse(b);
  EXPECT_EQ(std::string(ek_config().map_filename), dir + "/a.out.map");
}

// The message is a regular expression, which is why parentheses and question marks are escaped
// with backslashes.
struct fatal_case {
  std::initializer_list<const char*> words;
  const char* message;
};

TEST_F(Options, FatalOptionErrors) {
  const fatal_case cases[] = {
      {{"--pop-state"}, "ek: no state pushed before popping\n"},
      {{"-)"}, "ek: group ended before it began \\(--help for usage\\)\n"},
      {{"-a", "bogus"}, "ek: unrecognized -a option `bogus'\n"},
      {{"-assert", "bogus"}, "ek: unrecognized -assert option `bogus'\n"},
      {{"-r", "-shared"}, "ek: -r and -shared may not be used together\n"},
      {{"-shared", "-r"}, "ek: -r and -shared may not be used together\n"},
      {{"-pie", "-i"}, "ek: -r and -pie may not be used together\n"},
      {{"-r", "-pie"}, "ek: -r and -pie may not be used together\n"},
      {{"-F", "libf.so"}, "ek: -F may not be used without -shared\n"},
      {{"-f", "libf.so"}, "ek: -f may not be used without -shared\n"},
      {{"--sort-section=size"}, "ek: invalid section sorting option: size\n"},
      {{"--sort-common=sideways"}, "ek: invalid common section sorting option: sideways\n"},
      {{"--orphan-handling=keep"}, "ek: invalid argument to option \"--orphan-handling\"\n"},
      {{"--unresolved-symbols=all"}, "ek: bad --unresolved-symbols option: all\n"},
      {{"--ctf-share-types=some"}, "ek: bad --ctf-share-types option: some\n"},
      {{"--demangle=klingon"}, "ek: unknown demangling style `klingon'\n"},
      {{"-Ttext", "12g"}, "ek: invalid hex number `12g'\n"},
      {{"--section-start", "foo"}, "ek: invalid argument to option \"--section-start\"\n"},
      {{"--section-start", "=100"}, "ek: missing argument\\(s\\) to option \"--section-start\"\n"},
      {{"--section-start", ".foo=zz"}, "ek: invalid hex number `zz'\n"},
      {{"-G", "8k"}, "ek: invalid number `8k'\n"},
      {{"--max-cache-size=12x"}, "ek: invalid cache memory size: 12x\n"},
      {{"--remap-inputs", "nofile"}, "ek: invalid argument to option --remap-inputs\n"},
      {{"--frob"}, "ek: unrecognized option '--frob'\nek: use the --help option for usage information\n"},
      {{"-nofoo"}, "ek: Error: unable to disambiguate: -nofoo \\(did you mean --nofoo \\?\\)\n"},
      {{"-rpath,/lib"}, "ek: unrecognised option: -rpath,/lib\n"},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.message);
    reset_settings();
    args a(c.words);
    // Each case runs in a death-test child that must exit with code 1. The pattern is anchored
    // with ^ and $, so the whole of stderr must be exactly that one message.
    EXPECT_EXIT(ektest::link_step([&] { parse(a); }), ::testing::ExitedWithCode(1), std::string("^") + c.message + "$");
  }
}

// A failed option ends the parse where it stands: the parse answers false
// with the link ended, the message is the only one, and no option after it
// is taken (here the "-o late.out" each case ends with).  The settings that
// depend on several options fail after the scan, once every option is in.
TEST_F(Options, TheParseStopsAtTheFirstFailedOption) {
  // scan_finished marks errors found only after every option was read, so the -o given before them
  // has already taken effect.
  struct stop_case {
    std::initializer_list<const char*> words;
    const char* message;
    bool scan_finished;
  };
  // Unlike the fatal cases, these messages are compared literally with EXPECT_EQ, so their
  // parentheses are not escaped.
  const stop_case cases[] = {
      {{"-Ttext", "12g", "-Tdata", "zz", "-o", "late.out"}, "ek: invalid hex number `12g'\n", false},
      {{"-shared", "-r", "-o", "late.out"}, "ek: -r and -shared may not be used together\n", false},
      {{"-pie", "--task-link", "t", "-o", "late.out"}, "ek: -r and -pie may not be used together\n", false},
      {{"-z", "stack-size=9q", "-o", "late.out"}, "ek: invalid stack size `9q'\n", false},
      {{"--hash-style=odd", "-o", "late.out"}, "ek: invalid hash style `odd'\n", false},
      {{"-T", "no-such-script.ld", "-o", "late.out"},
       "ek: cannot open linker script file no-such-script.ld: No such file or directory\n",
       false},
      {{"--version-script", "no-such.map", "-o", "late.out"},
       "ek: cannot open linker script file no-such.map: No such file or directory\n",
       false},
      {{"-nofoo", "-o", "late.out"}, "ek: Error: unable to disambiguate: -nofoo (did you mean --nofoo ?)\n", false},
      {{"-o", "late.out", "-f", "libf.so"}, "ek: -f may not be used without -shared\n", true},
      {{"-o", "late.out", "-r", "-z", "nosectionheader"},
       "ek: -r and -z nosectionheader may not be used together\n",
       true},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.message);
    file_reset();  // no script is known as opened before
    reset_settings();
    args a(c.words);
    testing::internal::CaptureStderr();
    // Called directly rather than through parse() so the bool result can be checked.
    bool parsed = ek_parse_command_line(a.count(), a.v.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(ek_link_ended());
    EXPECT_EQ(err, c.message);
    // The output name shows how far the scan went: "late.out" if it reached -o, and the reset
    // value "a.out" if it stopped first.
    EXPECT_STREQ(ek_driver().output_filename, c.scan_finished ? "late.out" : "a.out");
    // Clears the ended state, so the next case, or the next test, can parse and link again in this
    // process.
    ek_link_ended_forget();
  }
}

TEST_F(Options, WarningsDoNotStopTheParse) {
  // Three warnings come from one parse: the grouped -nx, the empty -soname that keeps "a", and the
  // -( left open by the end of the words.
  args a({"-nx", "-soname", "a", "-soname", "", "-(", "x.o"});
  testing::internal::CaptureStderr();
  parse(a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ek: Warning: grouped short command line options are deprecated: -nx\n"), std::string::npos);
  EXPECT_NE(err.find("ek: SONAME must not be empty string; keeping previous one\n"), std::string::npos);
  EXPECT_NE(err.find("ek: missing --end-group; added as last command line option\n"), std::string::npos);
  // The grouped -nx still takes effect despite its warning, as these two settings show.
  EXPECT_EQ(ek_link_context().discard, 3);
  EXPECT_FALSE(ek_config().demand_paged);
}

TEST_F(Options, TableShape) {
  // The count is fixed at 205, so adding or removing an option row must change this number.
  EXPECT_EQ(ek_option_row_count, 205);
  for (int32_t i = 0; i < ek_option_row_count; ++i) {
    const ek_option_row& r = ek_option_rows[i];
    SCOPED_TRACE(r.long_name ? r.long_name : "(short)");
    // Every row needs a long name or a short letter, and a short row's value must equal its
    // letter.
    EXPECT_TRUE(r.long_name || r.short_letter);
    EXPECT_EQ(r.flag, nullptr);
    if (r.short_letter) {
      EXPECT_EQ(r.value, r.short_letter);
    }
    // dash_kind must lie between 1 and 4 inclusive.
    EXPECT_GE(r.dash_kind, 1);
    EXPECT_LE(r.dash_kind, 4);
  }
  // The first row of the table must carry help text, or it would be listed nowhere.
  EXPECT_NE(ek_option_rows[0].help, nullptr);
}

}  // namespace
