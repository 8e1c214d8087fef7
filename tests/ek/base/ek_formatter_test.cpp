// The message formatter: every directive through a capture stream, argument
// positions, the warning controls (-w, --fatal-warnings), and the two control
// marks: %F ends the link (nothing more is said; the link's end runs the exit
// cleanups), %X fails the link so that the output is deleted and the status is 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekmain.h"
#include "quib/core/link-context.h"
#include "quib/core/reloc.h"
#include "quib/core/symbol.h"
#include "quib/quib_fakes.h"
#include "support/alloc.h"
#include "testutil.h"

namespace {

// Runs vfinfo into an open_memstream so the output can be compared as a string; quib_with_msg_args
// packs the arguments for it. The stream must be closed before buf and len are read, because POSIX
// updates them on fflush or fclose.
template <class... A>
std::string format(bool warning, const char* f, const A&... a) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* s = open_memstream(&buf, &len);
  quib_with_msg_args([&](quib_msg_args v) { vfinfo(s, f, v, warning); }, a...);
  fclose(s);
  std::string r(buf, len);
  free(buf);
  return r;
}

class Formatter : public ::testing::Test {
 protected:
  // The driver, config, link context and message state are global. Every test therefore resets
  // them, including the message location and the link-ended mark. The TearDown reset matters
  // because a %F in one test would otherwise silence every later message.
  void SetUp() override {
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_context_defaults();
    ek_driver().demangling = false;
    ek_msg_forget_location();
    ek_link_ended_forget();
  }
  void TearDown() override { ek_link_ended_forget(); }
};

TEST_F(Formatter, PlainDirectives) {
  struct row {
    std::string got;
    const char* want;
  };
  // Unknown directives such as %0x, %lq and %q are echoed as written, and a trailing % is kept. %V
  // pads to 8 hex digits but prints longer values in full, and %W right-aligns the 0x form in a
  // field of 10. %pT prints "no symbol" for both an empty and a null name. %ld and %lu accept
  // 32-bit and 64-bit arguments.
  const row rows[] = {
      {format(false, "100%%"), "100%"},
      {format(false, "end%"), "end%"},
      {format(false, "%0x"), "%0x"},
      {format(false, "%P: hi"), "ek-test: hi"},
      {format(false, "[%s]", "text"), "[text]"},
      {format(false, "%d %u %x", -5, 7u, 255), "-5 7 ff"},
      {format(false, "%ld %lu %lx", int32_t{-9}, uint32_t{9}, uint32_t{0xabc}), "-9 9 abc"},
      {format(false, "%ld %lu", int64_t{-5000000000}, uint64_t{5000000000}), "-5000000000 5000000000"},
      {format(false, "%lq"), "%lq"},
      {format(false, "%v", uint64_t{0x123456789a}), "123456789a"},
      {format(false, "%V", uint64_t{0x1234}), "00001234"},
      {format(false, "%V", uint64_t{0x123456789}), "123456789"},
      {format(false, "<%W>", uint64_t{0x1f}), "<      0x1f>"},
      {format(false, "%pT|%pT|%pT", "main", "", static_cast<const char*>(nullptr)), "main|no symbol|no symbol"},
      {format(false, "%q"), "%q"},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST_F(Formatter, SymbolNamesAreDemangledWhenAsked) {
  // A Rust mangled name is printed unchanged while demangling is off.
  const char* rust = "_RNvC3foo3bar";
  EXPECT_EQ(format(false, "%pT", rust), rust);
  ek_driver().demangling = true;
  EXPECT_EQ(format(false, "%pT", rust), "foo::bar");
  // A version suffix after @@ and a leading dot are kept around the demangled part, and an
  // unmangled name passes through.
  EXPECT_EQ(format(false, "%pT", "_RNvC3foo3bar@@VERS_1"), "foo::bar@@VERS_1");
  EXPECT_EQ(format(false, "%pT", "._RNvC3foo3bar"), ".foo::bar");
  EXPECT_EQ(format(false, "%pT", "plain_c_name"), "plain_c_name");
}

TEST_F(Formatter, ExplicitPositionsChooseTheArgument) {
  EXPECT_EQ(format(false, "%2$s then %1$s", "first", "second"), "second then first");
  // Positions may mix types; each directive takes the type of the argument it names.
  EXPECT_EQ(format(false, "%2$d-%1$s", "a", 3), "3-a");
}

TEST_F(Formatter, ScriptPositionsAndOtherPointers) {
  ek_script_position pos{"link.ld", 12};
  // %pS prints file:line and %pU only the file. A null file prints nothing, not even the line.
  EXPECT_EQ(format(false, "%pS: x", &pos), "link.ld:12: x");
  EXPECT_EQ(format(false, "%pU", &pos), "link.ld");
  ek_script_position none{nullptr, 3};
  EXPECT_EQ(format(false, "[%pS]", &none), "[]");
  int object = 0;
  // An unhandled %p letter is expected to print the pointer in 0x form and end with the letter.
  std::string s = format(false, "%pZ", &object);
  EXPECT_EQ(s.back(), 'Z');
  EXPECT_NE(s.find("0x"), std::string::npos);
}

// A relocation prints as its symbol, addend and type, the way the generic
// relocation pass reports one that goes out of range.
TEST_F(Formatter, RelocationsNameSymbolAddendAndType) {
  quib_symbol target{};
  target.name = "far_away";
  quib_symbol* slot = &target;
  reloc_howto howto{};
  howto.name = "R_SPARC_WDISP22";
  quib_reloc reloc{};
  // The relocation reaches its symbol through a pointer to a pointer. With no symbol or howto,
  // bare prints *unknown* for both, with addend 0x0.
  reloc.symbol_slot = &slot;
  reloc.addend = 0x10;
  reloc.howto = &howto;
  EXPECT_EQ(format(false, "relocation \"%pR\" goes out of range", &reloc),
            "relocation \"far_away+0x10 (type R_SPARC_WDISP22)\" goes out of range");
  quib_reloc bare{};
  EXPECT_EQ(format(false, "%pR", &bare), "*unknown*+0x0 (type *unknown*)");
}

TEST_F(Formatter, FilesSectionsAndLocations) {
  quib archive{};
  archive.name = "libc.a";
  quib member{};
  member.name = "printf.o";
  member.container = &archive;
  quib plain{};
  plain.name = "main.o";
  // A member prints as archive(member), except that a thin archive member prints as its own name.
  // A null file prints "<program name> generated".
  EXPECT_EQ(format(false, "%pB", &member), "libc.a(printf.o)");
  EXPECT_EQ(format(false, "%pB", &plain), "main.o");
  EXPECT_EQ(format(false, "%pB", static_cast<const quib*>(nullptr)), "ek-test generated");
  archive.thin_archive = 1;
  EXPECT_EQ(format(false, "%pB", &member), "printf.o");

  quib_target target = quibtest::make_fake_target("fake", QUIB_FLAVOUR_ELF);
  plain.target = &target;
  quib_section text{};
  text.name = ".text";
  text.owner = &plain;
  // The fake target's group name is shared state, so it is cleared again after the bracketed [grp]
  // case.
  quibtest::fake_state().group = nullptr;
  EXPECT_EQ(format(false, "%pA", &text), ".text");
  quibtest::fake_state().group = "grp";
  EXPECT_EQ(format(false, "%pA", &text), ".text[grp]");
  quibtest::fake_state().group = nullptr;

  // Without line information a location is the file and the section offset.
  EXPECT_EQ(format(false, "%C: undefined", &plain, &text, uint64_t{0x40}), "main.o:(.text+0x40): undefined");
  // %D gives the same file and section offset as %C, without the trailing text.
  EXPECT_EQ(format(false, "%D", &plain, &text, uint64_t{4}), "main.o:(.text+0x4)");
}

// A target whose line lookup answers what the test sets.
struct line_answer {
  bool found = true;
  const char* source = "a.c";
  const char* function = "foo";
  uint32_t line = 12;
} answer;

// Fills every output even when found is false, so the formatter must go by the return value and
// not by the strings.
bool fake_nearest_line(quib*, quib_symbol**, quib_section*, uint64_t, const char** file, const char** function,
                       uint32_t* line, uint32_t*) {
  *file = answer.source;
  *function = answer.function;
  *line = answer.line;
  return answer.found;
}
int64_t fake_symtab_upper_bound(quib*) { return 0; }
// Reports no symbols but writes the terminating null entry.
int64_t fake_read_symtab(quib*, quib_symbol** array) {
  array[0] = nullptr;
  return 0;
}
// Sets the library error to file truncated and returns -1, so reading this file's symbols fails.
int64_t failing_symtab_upper_bound(quib*) {
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  return -1;
}

TEST_F(Formatter, SourceLocations) {
  quib_target target = quibtest::make_fake_target("fake", QUIB_FLAVOUR_ELF);
  target.nearest_line = fake_nearest_line;
  target.symtab_upper_bound = fake_symtab_upper_bound;
  target.read_symtab = fake_read_symtab;
  quib file{};
  file.name = "main.o";
  file.target = &target;
  quib_section text{};
  text.name = ".text";
  text.owner = &file;
  const uint64_t off = 0x40;
  // Resets the global answer, which earlier tests may have changed.
  answer = line_answer{};

  // The first message in a function carries a header; the next in the same one does not.
  EXPECT_EQ(format(false, "%C: undefined reference\n", &file, &text, off),
            "main.o: in function `foo':\nmain.o:a.c:12: undefined reference\n");
  EXPECT_EQ(format(false, "%C: again\n", &file, &text, off), "main.o:a.c:12: again\n");
  // %D forgets the function, so the header comes back.
  EXPECT_EQ(format(false, "%D\n", &file, &text, off), "main.o:a.c:12\n");
  // %H gives the function header plus the line and the section offset together.
  EXPECT_EQ(format(false, "%H\n", &file, &text, off), "main.o: in function `foo':\nmain.o:a.c:12:(.text+0x40)\n");
  answer.function = "bar";
  // A different function brings the header back.
  EXPECT_EQ(format(false, "%C\n", &file, &text, off), "main.o: in function `bar':\nmain.o:a.c:12\n");
  // %G prints file, source and function, without the line.
  EXPECT_EQ(format(false, "%G\n", &file, &text, off), "main.o:a.c:bar\n");

  answer.line = 0;
  EXPECT_EQ(format(false, "%D\n", &file, &text, off), "main.o:a.c:(.text+0x40)\n");
  answer.source = nullptr;
  EXPECT_EQ(format(false, "%G\n", &file, &text, off), "main.o:bar\n");
  EXPECT_EQ(format(false, "%D\n", &file, &text, off), "main.o:(.text+0x40)\n");
  answer.found = false;
  // With no answer found, the location falls back to the file and the section offset.
  EXPECT_EQ(format(false, "%C\n", &file, &text, off), "main.o:(.text+0x40)\n");

  // The lookup leaves the library's error as it was.
  answer = line_answer{};
  quib_set_error(QUIB_ERR_BAD_VALUE);
  // %E prints the library's current error, which must still be "bad value" after the line lookup.
  EXPECT_EQ(format(false, "%D: %E\n", &file, &text, off), "main.o:a.c:12: bad value\n");
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  free(file.symbols);  // read once for the file and kept with it

  quib broken{};
  broken.name = "broken.o";
  quib_target bad_target = target;
  bad_target.symtab_upper_bound = failing_symtab_upper_bound;
  broken.target = &bad_target;
  // The symbols cannot be read: that report ends the link, and the message
  // that asked for the location says nothing more.
  testing::internal::CaptureStderr();
  // The outer message is a warning. The failed symbol read is reported on stderr, and the outer
  // output stops after "ek-test: " because that report ends the link.
  std::string outer = format(true, "%P: %C: undefined reference\n", &broken, &text, off);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek-test: broken.o: could not read symbols: file truncated\n");
  EXPECT_EQ(outer, "ek-test: ");
  EXPECT_TRUE(ek_link_ended());
}

TEST_F(Formatter, LinkFailedMark) {
  EXPECT_TRUE(ek_config().make_executable);
  // %X prints nothing itself and clears make_executable, which marks the link failed.
  EXPECT_EQ(format(false, "%X%P: error\n"), "ek-test: error\n");
  EXPECT_FALSE(ek_config().make_executable);
}

TEST_F(Formatter, WarningControls) {
  // A plain warning only fails the link under --fatal-warnings.
  format(true, "%P: warning\n");
  EXPECT_TRUE(ek_config().make_executable);
  ek_config().fatal_warnings = true;
  EXPECT_EQ(format(true, "%P: warning\n"), "ek-test: warning\n");
  EXPECT_FALSE(ek_config().make_executable);
  // Informational output never counts.
  ek_config().make_executable = true;
  format(false, "%P: note\n");
  EXPECT_TRUE(ek_config().make_executable);

  // -w drops warnings only: an error is printed and fails the link, and so
  // is a message that does not say it is a warning.
  ek_config().fatal_warnings = false;
  ek_config().no_warnings = true;
  EXPECT_EQ(format(true, "%P: warning: dropped\n"), "");
  // Under -w this is dropped, even though the word Warning arrives through %s.
  EXPECT_EQ(format(true, "%P: %s%s\n", "Warning: ", "dropped too"), "");
  EXPECT_TRUE(ek_config().make_executable);
  EXPECT_EQ(format(true, "%X%P: error\n"), "ek-test: error\n");
  EXPECT_FALSE(ek_config().make_executable);
  // Passed as a warning but not saying so in its text, it is printed.
  EXPECT_EQ(format(true, "%P: cannot find x\n"), "ek-test: cannot find x\n");
  EXPECT_EQ(format(false, "%P: shown\n"), "ek-test: shown\n");
  // A warning printed in pieces is dropped up to its newline.
  EXPECT_EQ(format(true, "%P: warning: in pieces"), "");
  EXPECT_EQ(format(true, " and more"), "");
  EXPECT_EQ(format(true, "\n"), "");
  EXPECT_EQ(format(true, "%P: after\n"), "ek-test: after\n");
}

TEST_F(Formatter, FatalEndsTheLinkAndIsItsLastWord) {
  EXPECT_FALSE(ek_link_ended());
  // %F prints this message, then marks the link ended.
  EXPECT_EQ(format(true, "%F%P: cannot go on\n"), "ek-test: cannot go on\n");
  EXPECT_TRUE(ek_link_ended());
  // What the callers say on their way out is not printed.
  EXPECT_EQ(format(true, "%F%P: final link failed\n"), "");
  EXPECT_EQ(format(false, "%P: note\n"), "");
  // The next link speaks again.
  ek_link_ended_forget();
  EXPECT_EQ(format(false, "%P: note\n"), "ek-test: note\n");
}

TEST_F(Formatter, FatalStillEndsTheLinkUnderNoWarnings) {
  ek_config().no_warnings = true;
  // -w does not drop a fatal message.
  EXPECT_EQ(format(true, "%F%P: still said\n"), "ek-test: still said\n");
  EXPECT_TRUE(ek_link_ended());
}

TEST_F(Formatter, ArgumentFaultsAreInternalErrors) {
  // EXPECT_EXIT runs each call in a child process. A string given for %d, too few arguments, and
  // the positional case each end with status 1 and the internal error report.
  EXPECT_EXIT(ek_msg("%d\n", "not a number"), ::testing::ExitedWithCode(1),
              "ek-test: internal error: aborting at ekmisc:[0-9]+ in vfinfo\nek-test: please report this bug\n");
  EXPECT_EXIT(ek_msg("%s %s\n", "only one"), ::testing::ExitedWithCode(1), "internal error: aborting");
  EXPECT_EXIT(ek_msg("%2$s\n", "a", "b"), ::testing::ExitedWithCode(1), "internal error: aborting");
  EXPECT_EXIT(ek_internal_error("ekmain", 42), ::testing::ExitedWithCode(1), "ek-test: internal error ekmain 42\n");
}

TEST_F(Formatter, MapMessagesAndTheAsNeededQueue) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* map = open_memstream(&buf, &len);
  // With no map file set, map messages are discarded.
  ek_msg_map("ignored without a map\n");
  ek_config().map_file = map;
  ek_msg_map("%s:", "entry");
  ek_print_spaces(3);
  ek_print_newline();
  // With a map file set, %! queues a record with the three arguments instead of printing, so the
  // map text has only "entry:   \n".
  ek_msg_map("%!", "libm.so", 7, "sin");
  ek_config().map_file = nullptr;
  fclose(map);
  EXPECT_EQ(std::string(buf, len), "entry:   \n");
  free(buf);
  ek_asneeded_record* last = ek_asneeded().head;
  ASSERT_NE(last, nullptr);
  while (last->next) last = last->next;
  EXPECT_STREQ(static_cast<const char*>(last->words[0].p), "libm.so");
  EXPECT_EQ(last->words[1].i, 7);
  EXPECT_STREQ(static_cast<const char*>(last->words[2].p), "sin");
}

// The end of a link: a link-failed mark leaves no output behind and ends with
// status 1; --noinhibit-exec keeps it and ends with 0.
class LinkEnd : public Formatter {
 protected:
  // The output names the fake vector, so lookup by name must find it.
  quibtest::registry_scope registry{&quibtest::fake_elf_target()};
  std::string dir;
  std::string path;
  void SetUp() override {
    Formatter::SetUp();
    dir = ektest::scratch_dir("linkend");
    ASSERT_FALSE(dir.empty());
    path = dir + "/out";
  }
  void open_output() {
    // Registers the exit cleanup that runs when the link ends. Exit status 3 marks an output that
    // could not be opened, apart from the 1 and 0 the tests expect.
    register_exit_cleanup(ek_exit_cleanup);
    ek_driver().output_filename = path.c_str();
    ek_link_context().output = quib_open_for_writing(path.c_str(), "fake-elf");
    if (!ek_link_context().output) exit(3);
    ek_link_context().output->format = QUIB_FORMAT_OBJECT;  // as the layout engine leaves it
  }
  bool output_exists() {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
};

TEST_F(LinkEnd, FailedLinkDeletesTheOutput) {
  quibtest::default_target_scope scope;
  // The link runs in a child process, so the output file is checked afterwards in the parent.
  EXPECT_EXIT(
      {
        open_output();
        ek_msg("%X%P: undefined reference\n");
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(1), "undefined reference");
  EXPECT_FALSE(output_exists());
}

TEST_F(LinkEnd, FatalWarningsDeleteTheOutput) {
  quibtest::default_target_scope scope;
  EXPECT_EXIT(
      {
        open_output();
        ek_config().fatal_warnings = true;
        ek_msg("%P: warning: something odd\n");
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(1), "something odd");
  EXPECT_FALSE(output_exists());
}

TEST_F(LinkEnd, FatalMessageAfterOpeningDeletesTheOutput) {
  quibtest::default_target_scope scope;
  EXPECT_EXIT(
      {
        open_output();
        ek_msg("%F%P: out of luck\n");
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(1), "out of luck");
  EXPECT_FALSE(output_exists());
}

TEST_F(LinkEnd, NoinhibitExecKeepsTheOutput) {
  quibtest::default_target_scope scope;
  EXPECT_EXIT(
      {
        open_output();
        ek_driver().force_make_executable = true;
        ek_msg("%X%P: undefined reference\n");
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(0), "undefined reference");
  EXPECT_TRUE(output_exists());
}

TEST_F(LinkEnd, SuccessKeepsTheOutputAndForcedExeCopies) {
  quibtest::default_target_scope scope;
  EXPECT_EXIT(
      {
        open_output();
        ek_cmdline().force_exe_suffix = true;
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(output_exists());
  struct stat st;
  EXPECT_EQ(stat((path + ".exe").c_str(), &st), 0);
}

// A copy that cannot be completed fails the run, though the output itself stays.
TEST_F(LinkEnd, ExeCopyThatCannotBeWrittenFailsTheRun) {
  {
    // The output is written by hand, since this test opens none through the library.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("contents", f);
    fclose(f);
  }
  // The .exe name links to /dev/full, where writes fail for lack of space, so the copy cannot be
  // completed.
  ASSERT_EQ(symlink("/dev/full", (path + ".exe").c_str()), 0);
  EXPECT_EXIT(
      {
        register_exit_cleanup(ek_exit_cleanup);
        ek_driver().output_filename = path.c_str();
        ek_cmdline().force_exe_suffix = true;
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(1), "error (writing|closing) file `.*out.exe'");
  EXPECT_TRUE(output_exists());
}

TEST_F(LinkEnd, NoExeCopyForExeNamesOrRelocatableOutput) {
  // Names already ending in .exe or .dll, in any letter case, get no copy, nor does relocatable
  // output.
  for (const char* name : {"/prog.EXE", "/lib.Dll", "/obj"}) {
    std::string out = dir + name;
    FILE* f = fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    bool relocatable = strcmp(name, "/obj") == 0;
    EXPECT_EXIT(
        {
          ek_driver().output_filename = out.c_str();
          ek_cmdline().force_exe_suffix = true;
          if (relocatable) ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
          ek_close_output_and_exit();
        },
        ::testing::ExitedWithCode(0), "");
    struct stat st;
    EXPECT_NE(stat((out + ".exe").c_str(), &st), 0) << name;
  }
}

TEST_F(LinkEnd, StatsReportTheTime) {
  EXPECT_EXIT(
      {
        ek_driver().program_name = "ek-test";
        ek_config().stats = true;
        ek_close_output_and_exit();
      },
      ::testing::ExitedWithCode(0), "^ek-test: total time in link: [0-9]+\\.[0-9]{6}\n$");
}

TEST_F(LinkEnd, DependencyFileListsEveryOpenedFileInOrder) {
  std::string dep = path + ".d";
  ek_driver().output_filename = "prog";
  ek_config().dependency_filename = dep.c_str();
  ek_dependencies_forget();
  // Clears the recorded dependencies even if an assertion leaves the test early.
  struct forget_at_end {
    ~forget_at_end() { ek_dependencies_forget(); }
  } forget;
  // The duplicate main.o is kept, in order.
  for (const char* n : {"link.ld", "main.o", "libc.a", "main.o"}) ek_note_dependency(n);
  ek_write_dependency_file();
  // Beside the file it replaces until the link keeps it.
  EXPECT_FALSE(std::ifstream(dep).good());
  // The dependency file exists only after side files are kept. The text is a make rule naming
  // every file, followed by an empty rule for each.
  EXPECT_TRUE(ek_keep_side_files());
  std::ifstream in(dep);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "prog: \\\n  link.ld \\\n  main.o \\\n  libc.a \\\n  main.o\n"
            "\nlink.ld:\n\nmain.o:\n\nlibc.a:\n\nmain.o:\n");
  // A path in a missing directory reports the open error, and that report ends the link.
  std::string bad = dir + "/no/such/dir/x.d";
  ek_config().dependency_filename = bad.c_str();
  testing::internal::CaptureStderr();
  ek_write_dependency_file();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ek-test: cannot open dependency file " + bad + ": No such file or directory\n");
  EXPECT_TRUE(ek_link_ended());
}

}  // namespace
