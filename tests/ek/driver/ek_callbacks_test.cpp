// The link client operations as the library calls them, with the front end's
// link context and an llvm-mc object as the input that refers: the texts they
// print, when they mark the link failed, their repeat limits, and the name
// tables the command line fills.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/eklang.h"
#include "quib/core/hash.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"
#include "testutil.h"

namespace {

// Assembled for SPARC, .text holds two calls to the undefined `missing` (at offsets 0 and 8) and
// defines `f`, so the object carries relocations against `missing`; the tests pass their own
// section offsets to the callbacks, so the instruction layout matters only where a message looks
// up a location.
const char* const object_source = R"(
        .text
        .globl f
f:      call missing
        nop
        call missing
        nop
        retl
        nop
)";

// The object is assembled once for the whole suite; each test reopens it and starts from freshly
// reset link state, so repeat counters and name tables left by one test cannot change another's
// output.
class Callbacks : public ::testing::Test {
 protected:
  // Set once in SetUpTestSuite and read by every SetUp; it stays empty if assembling failed.
  static std::string object_path;
  quib* input = nullptr;
  quib_section* text = nullptr;

  static void SetUpTestSuite() {
    std::string dir = ektest::scratch_dir("callbacks");
    std::ofstream(dir + "/in.s") << object_source;
    object_path = dir + "/in.o";
    // The assembler path comes from the EK_LLVM_MC build macro; a nonzero exit fails the suite
    // before any test opens the missing object.
    ASSERT_EQ(
        ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + dir + "/in.s -o " + object_path).status,
        0);
  }

  void SetUp() override {
    // Everything is reset before the defaults are applied, so counters from an earlier test are
    // cleared and not carried into the new defaults.
    ek_all_state_reset();
    ek_driver().program_name = "ek";
    ek_config_defaults();
    ek_link_context_defaults();
    lang_initialize();
    emul_select_by_name("elf32_sparc");
    emul_init_defaults();
    // The file is opened read-only and must pass the object format check before its sections can
    // be looked up; a failure here ends the test at the assert.
    input = quib_open_for_reading(object_path.c_str(), nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(quib_format_check(input, QUIB_FORMAT_OBJECT));
    text = quib_section_by_name(input, ".text");
    ASSERT_NE(text, nullptr);
  }

  void TearDown() override {
    // Closing does not yet free the line-lookup state the location messages made.
    if (input) elf_release_line_info(input);
    if (input) quib_close_without_writing(input);
    // Clears the callbacks' own tallies (repeat counts, names already warned about) ahead of the
    // general reset.
    ek_callbacks_reset();
    ek_all_state_reset();
  }

  // Each callback takes the link context as its first argument; the tests use the front end's
  // single context, not one of their own.
  quib_link_context* link() { return &ek_link_context(); }
  // The operations are reached through the context's client_ops table, the same way the library
  // calls them.
  const quib_link_client_ops& ops() { return *ek_link_context().client_ops; }

  // What one callback printed on standard error.
  template <class F>
  std::string stderr_of(F&& f) {
    // Only standard error is captured; anything a callback writes to standard output passes
    // through.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};
std::string Callbacks::object_path;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one past each hit, so overlapping matches are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Callbacks, UndefinedReferencesAreReportedFiveTimesThenSummarised) {
  std::string got = stderr_of([&] {
    // Every call uses the error form (last argument true) at the same place, so the only thing
    // that changes is the repeat count.
    for (int i = 0; i < 7; ++i) ops().undefined_reference(link(), "missing", input, text, 0, true);
  });
  EXPECT_EQ(occurrences(got, "in.o:(.text+0x0): undefined reference to `missing'\n"), 5u) << got;
  EXPECT_EQ(occurrences(got, "in.o:(.text+0x0): more undefined references to `missing' follow\n"), 1u) << got;
  // Six = five full messages plus the one "more undefined references" line, whose text also
  // contains "undefined reference"; the seventh call prints nothing.
  EXPECT_EQ(occurrences(got, "undefined reference"), 6u) << got;
  EXPECT_FALSE(ek_config().make_executable);

  // Another name in between starts the count again; a warning form leaves the link good.
  ek_config().make_executable = true;
  // `other` is reported before `missing` again, so `missing` gets a full message rather than the
  // summary line; with the warning form, make_executable is left true.
  got = stderr_of([&] {
    ops().undefined_reference(link(), "other", input, nullptr, 0, false);
    ops().undefined_reference(link(), "missing", input, nullptr, 0, false);
  });
  EXPECT_EQ(occurrences(got, "undefined reference"), 2u) << got;
  EXPECT_NE(got.find(": warning: undefined reference to `other'\n"), std::string::npos);
  EXPECT_NE(got.find(": warning: undefined reference to `missing'\n"), std::string::npos);
  EXPECT_TRUE(ek_config().make_executable);
}

TEST_F(Callbacks, WarnOnceAndIgnoredNamesSilenceLaterReferences) {
  // With warn_once, only the first reference to a name is printed (here at +0x4), and a name added
  // as ignored is never printed.
  ek_config().warn_once = true;
  ek_add_ignored_undefined("quiet");
  std::string got = stderr_of([&] {
    ops().undefined_reference(link(), "missing", input, text, 4, true);
    ops().undefined_reference(link(), "missing", input, text, 12, true);
    ops().undefined_reference(link(), "quiet", input, text, 12, true);
  });
  EXPECT_EQ(occurrences(got, "undefined reference"), 1u) << got;
  EXPECT_NE(got.find("(.text+0x4): undefined reference to `missing'\n"), std::string::npos);
}

// -w drops warnings only: an undefined reference is an error, printed and
// failing the link; as a warning it is dropped.
TEST_F(Callbacks, UnderNoWarningsAnUndefinedReferenceStillFailsTheLink) {
  ek_config().no_warnings = true;
  // The error form still prints under -w and still clears make_executable.
  std::string got = stderr_of([&] { ops().undefined_reference(link(), "missing", input, text, 0, true); });
  EXPECT_NE(got.find("(.text+0x0): undefined reference to `missing'\n"), std::string::npos) << got;
  EXPECT_FALSE(ek_config().make_executable);
  ek_config().make_executable = true;
  // The warning form prints nothing under -w, and the link stays good.
  got = stderr_of([&] { ops().undefined_reference(link(), "other", input, text, 4, false); });
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ek_config().make_executable);
}

TEST_F(Callbacks, MultipleDefinitions) {
  // `entry` stands for the earlier definition, at .text+0x8; the call reports a new one at offset
  // 16, which the message shows as +0x10.
  quib_link_sym entry = {};
  entry.string = "twice";
  entry.state = QUIB_LINK_DEFINED;
  entry.section = text;
  entry.value = 8;

  std::string got = stderr_of([&] { ops().multiple_definition(link(), &entry, input, text, 16); });
  EXPECT_NE(got.find("(.text+0x10): multiple definition of `twice'; "), std::string::npos) << got;
  EXPECT_NE(got.find("(.text+0x8): first defined here\n"), std::string::npos) << got;
  EXPECT_FALSE(ek_config().make_executable);

  // Relaxation asked for is turned off.
  ek_config().make_executable = true;
  // A relax_mode of 0 means relaxation was asked for; the callback turns it off by setting 2 and
  // says so.
  ek_link_context().relax_mode = 0;
  got = stderr_of([&] { ops().multiple_definition(link(), &entry, input, text, 16); });
  EXPECT_NE(got.find("ek: disabling relaxation; it will not work with multiple definitions\n"), std::string::npos);
  EXPECT_EQ(ek_link_context().relax_mode, 2);

  // The same absolute value twice is no conflict; nor is anything under -z muldefs.
  ek_config().make_executable = true;
  // Both the old and the new definition are absolute with the value 0x1234, so nothing is printed.
  entry.section = quib_abs_section;
  entry.value = 0x1234;
  EXPECT_EQ(stderr_of([&] { ops().multiple_definition(link(), &entry, input, quib_abs_section, 0x1234); }), "");
  // Under this flag, even a definition in .text at a different value is accepted silently.
  ek_link_context().allow_multiple_definition = 1;
  EXPECT_EQ(stderr_of([&] { ops().multiple_definition(link(), &entry, input, text, 0); }), "");
  EXPECT_TRUE(ek_config().make_executable);
}

TEST_F(Callbacks, RelocationOverflowsStopBeingListedAfterTheLimit) {
  quib_link_sym entry = {};
  entry.string = "far";
  entry.state = QUIB_LINK_UNDEFINED;
  std::string got = stderr_of([&] {
    // Twelve identical overflows: with the default limit of 10, ten are listed, then one "omitted"
    // line, and the last two print nothing at all.
    for (int i = 0; i < 12; ++i) ops().reloc_overflow(link(), &entry, "far", "R_SPARC_WDISP22", 4, input, text, 0);
  });
  EXPECT_EQ(occurrences(got, " relocation truncated to fit"), 10u) << got;
  size_t first = got.find(" relocation truncated to fit: R_SPARC_WDISP22 against undefined symbol `far'+4\n");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_EQ(occurrences(got, " additional relocation overflows omitted from the output\n"), 1u);
  EXPECT_FALSE(ek_config().make_executable);

  // --verbose reports every one; a defined symbol names its section and file.
  ek_config().reloc_overflow_limit = -2;
  entry.state = QUIB_LINK_DEFINED;
  entry.section = text;
  got = stderr_of([&] {
    for (int i = 0; i < 12; ++i) ops().reloc_overflow(link(), &entry, "far", "R_SPARC_13", 0, input, text, 0);
  });
  EXPECT_EQ(occurrences(got, " relocation truncated to fit"), 12u) << got;
  EXPECT_EQ(occurrences(got, "omitted"), 0u);
  EXPECT_NE(got.find("R_SPARC_13 against symbol `far' defined in .text section in "), std::string::npos) << got;
  // Puts back the default limit of 10 that the first half of the test relied on.
  ek_config().reloc_overflow_limit = 10;
}

TEST_F(Callbacks, OtherReports) {
  // A dangerous relocation and a relocation to an omitted symbol are both errors: each one clears
  // make_executable.
  std::string got = stderr_of([&] { ops().dangerous_reloc(link(), "odd alignment", input, text, 4); });
  EXPECT_NE(got.find("(.text+0x4): dangerous relocation: odd alignment\n"), std::string::npos) << got;
  got = stderr_of([&] { ops().reloc_to_omitted_symbol(link(), "gone", input, text, 0); });
  EXPECT_NE(got.find("reloc refers to symbol `gone' which is not being output\n"), std::string::npos) << got;
  EXPECT_FALSE(ek_config().make_executable);

  // A warning tied to a symbol is reported at the first relocation against it.
  ek_config().make_executable = true;
  // No section is given, so the location is taken from the first relocation against `missing` in
  // the input, the call at .text+0x0.
  got = stderr_of([&] { ops().linker_warning(link(), "missing is deprecated", "missing", input, nullptr, 0); });
  EXPECT_NE(got.find("(.text+0x0): warning: missing is deprecated\n"), std::string::npos) << got;
  // With no symbol and no input, only the program name comes before the text.
  got = stderr_of([&] { ops().linker_warning(link(), "plain", nullptr, nullptr, nullptr, 0); });
  EXPECT_EQ(got, "ek: warning: plain\n");
  // This text is dropped completely and leaves make_executable as it was.
  EXPECT_EQ(stderr_of([&] { ops().linker_warning(link(), "using multiple gp values", nullptr, nullptr, nullptr, 0); }),
            "");
  EXPECT_TRUE(ek_config().make_executable);
}

TEST_F(Callbacks, TracedSymbolsArePrinted) {
  // Only names added to the trace list are printed: a notice in .text says definition, one in the
  // undefined section says reference, and the untraced `g` prints nothing.
  ek_add_trace_symbol("f");
  quib_link_sym entry = {};
  entry.string = "f";
  std::string got = stderr_of([&] {
    EXPECT_TRUE(ops().symbol_notice(link(), &entry, &entry, input, text, 0, 0));
    EXPECT_TRUE(ops().symbol_notice(link(), &entry, &entry, input, quib_und_section, 0, 0));
  });
  EXPECT_NE(got.find(": definition of f\n"), std::string::npos) << got;
  EXPECT_NE(got.find(": reference to f\n"), std::string::npos) << got;
  entry.string = "g";
  EXPECT_EQ(stderr_of([&] { ops().symbol_notice(link(), &entry, &entry, input, text, 0, 0); }), "");
}

TEST_F(Callbacks, AnArchiveMemberJoinsTheLinkOnce) {
  quib* replacement = nullptr;
  ek_driver().verbose = true;
  testing::internal::CaptureStdout();
  // With verbose on, the member's path is printed on standard output; the member becomes the
  // link's first input and the head of the layout's file chain, and no replacement is handed back.
  EXPECT_TRUE(ops().include_archive_member(link(), input, "missing", &replacement));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, object_path + "\n");
  EXPECT_EQ(ek_link_context().first_input, input);
  ASSERT_NE(lang_layout().file_chain.head, nullptr);
  EXPECT_EQ(lang_layout().file_chain.head->the_quib, input);
  EXPECT_EQ(replacement, nullptr);

  // A stale archive index names it again: refused as a malformed archive.
  quib_set_error(QUIB_ERR_NONE);
  // A member that has already joined is refused, and nothing more is added to the file chain.
  EXPECT_FALSE(ops().include_archive_member(link(), input, "missing", &replacement));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_MALFORMED_ARCHIVE);
  EXPECT_EQ(lang_layout().file_chain.head->next_file, nullptr);
  ek_link_context().first_input = nullptr;  // the fixture closes the file itself
  ek_driver().verbose = false;
}

TEST_F(Callbacks, RetainSymbolsFile) {
  std::string dir = ektest::scratch_dir("retain");
  std::string path = dir + "/keep";
  std::string long_word(300, 'k');
  // Words are split on newlines, spaces and tabs; the 300-character word must still be stored
  // whole.
  std::ofstream(path) << "main\n  start\t" << long_word << "\n";
  ek_link_context().strip = QUIB_STRIP_ALL;
  std::string got = stderr_of([&] { ek_read_retain_symbols_file(path.c_str()); });
  EXPECT_EQ(got, "ek: `-retain-symbols-file' overrides `-s' and `-S'\n");
  // -retain-symbols-file overrides strip-all: the mode drops to strip-some and a notice is
  // printed.
  EXPECT_EQ(ek_link_context().strip, QUIB_STRIP_SOME);
  ASSERT_NE(ek_link_context().keep_table, nullptr);
  for (const std::string& w : {std::string("main"), std::string("start"), long_word})
    EXPECT_NE(quib_hash_table_lookup(ek_link_context().keep_table, w.c_str(), false, false), nullptr) << w;
  // Lookups are exact: the prefix "mai" is not found.
  EXPECT_EQ(quib_hash_table_lookup(ek_link_context().keep_table, "mai", false, false), nullptr);

  got = stderr_of([&] { ek_read_retain_symbols_file(path.c_str()); });
  // A second file is an error and fails the link.
  EXPECT_NE(got.find("ek: error: duplicate retain-symbols-file\n"), std::string::npos);
  EXPECT_FALSE(ek_config().make_executable);

  got = stderr_of([&] { ek_read_retain_symbols_file((dir + "/absent").c_str()); });
  // An unreadable file is reported with its path.
  EXPECT_NE(got.find("/absent: "), std::string::npos);
}

}  // namespace
