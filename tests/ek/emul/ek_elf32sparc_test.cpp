// The elf32_sparc emulation: the built-in script each combination of options
// chooses (as ek --verbose prints it, parsed by the real start-up), how the
// variants differ from the default, the default against its reference copy,
// the ELF options and -z keywords, their errors, and the page-size check after
// parsing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-elf.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

using args = ektest::arg_vector;

// Puts the global driver, configuration, link context, layout and emulation state back to a fresh
// elf32_sparc run. parse writes into these globals, so without this call one case's options would
// carry into the next. The emulation is selected only after the general defaults are set, and its
// own defaults are applied last.
void reset_settings() {
  ek_driver().program_name = "ek";
  ek_driver().default_target = "elf32-sparc";
  ek_config_defaults();
  ek_link_context_defaults();
  lang_layout().input_flags_template = {};
  lang_initialize();
  ek_driver().has_input_file = false;
  emul_select_by_name("elf32_sparc");
  emul_init_defaults();
}

// Hands the words, through arg_vector, to ek's real command-line parser, which updates the globals
// that reset_settings restores.
void parse(std::initializer_list<const char*> list) {
  args a(list);
  ek_parse_command_line(a.count(), a.v.data());
}

// Resets both before and after each test, so neither an earlier test nor this one leaves parsed
// options in the shared globals.
class Elf32Sparc : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings(); }
  void TearDown() override { reset_settings(); }
};

// Looks up a built-in script by variant name. An unknown name gives "", which callers treat as a
// failure rather than comparing against nothing.
std::string script(const char* name) {
  const char* text = sparc_emul_script_by_name(name);
  return text ? text : "";
}

// The script text ek --verbose prints between its two rules.
std::string verbose_script(const std::string& output) {
  // The rule is fifty '=' characters and a newline. The script starts right after the first rule
  // and stops before the newline that precedes the second, so that newline is not part of it. If
  // either rule is missing, the result is "".
  const std::string rule = "==================================================\n";
  size_t a = output.find(rule);
  if (a == std::string::npos) return "";
  a += rule.size();
  size_t b = output.find("\n" + rule, a);
  return b == std::string::npos ? "" : output.substr(a, b - a);
}

TEST(Elf32SparcScripts, TheOptionsChooseTheScriptEkPrintsAndParses) {
  struct row {
    const char* options;
    const char* script;
  };
  // Rows with the same script show which options make no difference. -z now alone keeps combreloc,
  // but together with -z relro or -z separate-code it picks a relro-now variant. No nocombreloc
  // variant here has relro-now. -N, -n and -r win over -pie, -shared and -z separate-code.
  const row rows[] = {
      {"", "combreloc"},
      {"-z nocombreloc", "default"},
      {"-z separate-code", "combreloc-separate-code"},
      {"-z separate-code -z now", "combreloc-separate-code-relro-now"},
      {"-z relro -z now", "combreloc-relro-now"},
      {"-z now", "combreloc"},
      {"-z nocombreloc -z separate-code -z relro -z now", "separate-code"},
      {"-pie", "pie-combreloc"},
      {"-pie -z relro -z now", "pie-combreloc-relro-now"},
      {"-pie -z relro -z now -z separate-code", "pie-combreloc-separate-code-relro-now"},
      {"-pie -z now -z separate-code", "pie-combreloc-separate-code-relro-now"},
      {"-pie -z separate-code", "pie-combreloc-separate-code"},
      {"-pie -z nocombreloc -z separate-code", "pie-separate-code"},
      {"-pie -z nocombreloc", "pie"},
      {"-shared", "shared-combreloc"},
      {"-shared -z nocombreloc", "shared"},
      {"-shared -z relro -z now", "shared-combreloc-relro-now"},
      {"-shared -z separate-code", "shared-combreloc-separate-code"},
      {"-shared -z separate-code -z lazy -z now", "shared-combreloc-separate-code-relro-now"},
      {"-shared -z nocombreloc -z separate-code", "shared-separate-code"},
      {"-N", "N"},
      {"-N -pie", "N"},
      {"-n", "n"},
      {"-n -shared -z separate-code", "n"},
      {"-r", "r"},
      {"-r -z separate-code", "r"},
      {"-Ur", "Ur"},
  };
  // Each row starts a separate ek process, so the in-process globals and reset_settings play no
  // part here.
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("ek --verbose ") + r.options);
    auto result = ektest::run(std::string(EK_BINARY) + " --verbose " + r.options);
    EXPECT_EQ(result.status, 0);  // --verbose without inputs only reports
    std::string expected = script(r.script);
    // A missing variant stops the test, since comparing against "" would say nothing.
    ASSERT_FALSE(expected.empty()) << r.script;
    EXPECT_EQ(verbose_script(result.output), expected);
    // Nothing follows the script: every variant parses cleanly.
    EXPECT_NE(result.output.find("using internal linker script:"), std::string::npos);
    EXPECT_EQ(result.output.substr(result.output.find(expected) + expected.size()),
              "\n==================================================\n");
  }
}

// The text without comments and white space, with the installation's own
// search directory put in place of the copy's.
std::string normalised(std::string text) {
  // Removes C comments with a pattern that also copes with stray '*' characters inside a comment.
  // It then replaces only the first SEARCH_DIR ending in /lib with a fixed token. Both texts go
  // through this, so the copy's path and the configured path compare equal.
  text = std::regex_replace(text, std::regex(R"(/\*[^*]*\*+(?:[^/*][^*]*\*+)*/)"), "");
  text = std::regex_replace(text, std::regex(R"(SEARCH_DIR\("=[^"]*/lib"\);)"), "SEARCH_DIR(\"=tooldir\");",
                            std::regex_constants::format_first_only);
  std::string out;
  // Drops every whitespace character, so differences in indentation or line breaks never count.
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST(Elf32SparcScripts, TheDefaultScriptIsTheReferenceCopy) {
  // Reads the reference copy from the source tree. If the file is missing, the text is empty and
  // the ASSERT fails, instead of two empty strings comparing equal.
  std::ifstream in(std::string(EK_SOURCE_DIR) + "/tests/ek/scripts/elf32_sparc.x");
  std::stringstream copy;
  copy << in.rdbuf();
  ASSERT_FALSE(copy.str().empty());
  EXPECT_EQ(normalised(script("default")), normalised(copy.str()));
  // normalised hid the search directory, so this check confirms separately that the built-in
  // script names the configured tooldir lib directory.
  EXPECT_NE(script("default").find(std::string("SEARCH_DIR(\"=") + ek_configured_tooldir_lib + "\")"),
            std::string::npos);
}

// Each search resumes one character after the previous match, so overlapping matches count. For
// example, "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where a piece of text lies, so that the order of two pieces can be compared.
size_t at(const std::string& text, const std::string& what) { return text.find(what); }

// Each variant is checked against the traits that set it apart from the default, not by comparing
// whole texts.
TEST(Elf32SparcScripts, EachVariantDiffersFromTheDefaultAsDesigned) {
  const std::string def = script("default");
  // The -n script is expected to be identical to the default.
  EXPECT_EQ(script("n"), def);

  // The -N script has no DATA_SEGMENT statement at all but keeps a bare ". = .;". The default has
  // exactly one each of ALIGN, RELRO_END and END.
  const std::string omagic = script("N");
  EXPECT_EQ(count(omagic, "DATA_SEGMENT"), 0u);
  EXPECT_NE(omagic.find("  . = .;\n"), std::string::npos);
  EXPECT_EQ(count(def, "DATA_SEGMENT_ALIGN"), 1u);
  EXPECT_EQ(count(def, "DATA_SEGMENT_RELRO_END"), 1u);
  EXPECT_EQ(count(def, "DATA_SEGMENT_END"), 1u);

  // separate-code: the text starts on a page of its own, and read-only data on the next.
  for (const char* name :
       {"separate-code", "combreloc-separate-code", "pie-separate-code", "shared-combreloc-separate-code-relro-now"}) {
    SCOPED_TRACE(name);
    const std::string s = script(name);
    // Text starts on a fresh page before .init. Read-only data starts on the next page, at the
    // same offset within the page as the current location.
    EXPECT_NE(s.find(". = ALIGN(CONSTANT (MAXPAGESIZE));\n  .init "), std::string::npos);
    EXPECT_NE(
        s.find("SEGMENT_START(\"rodata-segment\", ALIGN(CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1)))"),
        std::string::npos);
    EXPECT_GT(at(s, "rodata-segment"), at(s, "PROVIDE (etext = .);"));
  }
  // The default has no such page-offset expression, so that expression belongs to separate-code.
  EXPECT_EQ(count(def, "MAXPAGESIZE)) + (."), 0u);

  // combreloc: one .rela.dyn without the .rela.data.rel.ro group; .rela.plt stays.
  const std::string comb = script("combreloc");
  // combreloc merges the dynamic relocations into one .rela.dyn. The per-section .rela.text head
  // and the .rela.data.rel.ro group go away, while .rela.plt keeps its own statement.
  EXPECT_EQ(count(comb, ".rela.dyn"), 1u);
  EXPECT_EQ(count(comb, "  .rela.text "), 0u);
  EXPECT_EQ(count(comb, ".rela.data.rel.ro"), 0u);
  EXPECT_EQ(count(comb, "  .rela.plt "), 1u);
  // The .bss relocations come before the start of the iplt relocation bounds.
  EXPECT_LT(at(comb, "*(.rela.bss"), at(comb, "PROVIDE_HIDDEN (__rela_iplt_start = .);"));
  EXPECT_EQ(count(def, ".rela.dyn"), 0u);

  // relro-now: the read-only part ends after .got instead of before it.
  const std::string now = script("combreloc-relro-now");
  // With relro-now, the read-only end marker moves from before .got to after it.
  EXPECT_GT(at(now, "DATA_SEGMENT_RELRO_END"), at(now, "  .got "));
  EXPECT_LT(at(comb, "DATA_SEGMENT_RELRO_END"), at(comb, "  .got "));

  // pie and shared: the text starts at 0 and there are no iplt bounds.
  for (const char* name : {"pie", "pie-combreloc", "shared", "shared-combreloc"}) {
    SCOPED_TRACE(name);
    const std::string s = script(name);
    EXPECT_NE(s.find(". = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;"), std::string::npos);
    EXPECT_EQ(count(s, "__rela_iplt_start"), 0u);
    EXPECT_EQ(count(s, "0x10000"), 0u);
  }
  // pie keeps the executable symbols and .interp, and defines _edata directly.
  const std::string pie = script("pie");
  EXPECT_EQ(count(pie, "__executable_start"), 1u);
  EXPECT_EQ(count(pie, "  .interp "), 1u);
  EXPECT_NE(pie.find("  _edata = .;"), std::string::npos);

  // shared has neither __executable_start nor .interp. Its end symbols are plain PROVIDE, with no
  // PROVIDE_HIDDEN anywhere.
  const std::string shared = script("shared");
  EXPECT_EQ(count(shared, "__executable_start"), 0u);
  EXPECT_EQ(count(shared, "  .interp "), 0u);
  EXPECT_EQ(count(shared, "PROVIDE_HIDDEN"), 0u);
  for (const char* s : {"PROVIDE (_edata = .);", "PROVIDE (__bss_start = .);", "PROVIDE (_end = .);"})
    EXPECT_NE(shared.find(s), std::string::npos) << s;

  // r: everything at 0, base names only, no symbols and no link-only sections.
  const std::string r = script("r");
  for (const char* absent :
       {"ENTRY", "SEARCH_DIR", "PROVIDE", "/DISCARD/", "  .preinit_array", "  .init_array", "  .fini_array", "  .ctors",
        "  .dtors", "  .data.rel.ro ", ". = ", "CONSTRUCTORS", ".text.*", "_edata", " _end"})
    EXPECT_EQ(count(r, absent), 0u) << absent;
  // Matches each two-space-indented statement head, "name address:", and requires its address text
  // to start with 0.
  std::regex statement_head(R"(\n  (\.[A-Za-z0-9_.-]+) +([^:\n]*):)");
  for (std::sregex_iterator it(r.begin(), r.end(), statement_head), end; it != end; ++it)
    EXPECT_EQ((*it)[2].str().substr(0, 1), "0") << (*it)[1];
  // .text and .init are still filled with the word 0x01000000.
  EXPECT_NE(r.find("*(.text .stub)\n    *(.gnu.warning)\n  } =0x01000000"), std::string::npos);
  EXPECT_NE(r.find("KEEP (*(SORT_NONE(.init)))\n  } =0x01000000"), std::string::npos);
  // The read-only and read-write alternatives survive in -r, five of each, and so does a single
  // LINKER_VERSION.
  EXPECT_EQ(count(r, "ONLY_IF_RO"), 5u);
  EXPECT_EQ(count(r, "ONLY_IF_RW"), 5u);
  EXPECT_EQ(count(r, "LINKER_VERSION"), 1u);
  EXPECT_EQ(count(r, ".debug_info     0 : { *(.debug_info .gnu.linkonce.wi.*) }"), 1u);

  // -Ur differs by sorting constructors, placed after *(.data).
  const std::string ur = script("Ur");
  EXPECT_EQ(count(ur, "SORT(CONSTRUCTORS)"), 1u);
  EXPECT_LT(at(ur, "*(.data)"), at(ur, "SORT(CONSTRUCTORS)"));
  // An unknown variant name gives a null pointer from the raw lookup.
  EXPECT_EQ(sparc_emul_script_by_name("bogus"), nullptr);
}

// ---- options ----
TEST_F(Elf32Sparc, TheElfOptionsSetTheirFields) {
  struct row {
    std::initializer_list<const char*> options;
    std::function<bool()> holds;
    const char* what;
  };
  const quib_link_context& l = ek_link_context();
  // Each predicate reads the live context through the reference l, so it sees the state after that
  // row's parse. A later option overrides an earlier one, so defs then undefs gives 1. Octal 020
  // is 16, and stack-size 0 becomes UINT64_MAX. -z now -z origin gives dt_flags 0x9 and dt_flags_1
  // 0x81. Adding -z lazy takes 0x8 and 0x1 back out, leaving 0x1 and 0x80.
  const row rows[] = {
      {{"-z", "defs"}, [&] { return l.unresolved_in_objects == 2; }, "defs"},
      {{"-z", "defs", "-z", "undefs"}, [&] { return l.unresolved_in_objects == 1; }, "undefs"},
      {{"-z", "muldefs"}, [&] { return l.allow_multiple_definition == 1; }, "muldefs"},
      {{"-z", "max-page-size=0x2000"},
       [&] { return l.max_page_size == 0x2000 && l.max_page_size_given; },
       "max-page-size"},
      {{"-z", "max-page-size=0"}, [&] { return l.max_page_size == 0 && l.max_page_size_given; }, "max-page-size 0"},
      {{"-z", "common-page-size=020"}, [&] { return l.common_page_size == 16 && l.common_page_size_given; }, "octal"},
      {{"-z", "stack-size=0x100000"}, [&] { return l.stack_size == 0x100000; }, "stack-size"},
      {{"-z", "stack-size=0"}, [&] { return l.stack_size == UINT64_MAX; }, "stack-size 0"},
      {{"-z", "execstack"}, [&] { return l.execstack == 1; }, "execstack"},
      {{"-z", "execstack", "-z", "noexecstack"}, [&] { return l.execstack == 2; }, "noexecstack"},
      {{"-z", "unique-symbol"}, [&] { return l.unique_symbol == 1; }, "unique-symbol"},
      {{"-z", "globalaudit"}, [&] { return l.dt_flags_1 == 0x1000000; }, "globalaudit"},
      {{"-z", "start-stop-gc"}, [&] { return l.start_stop_gc == 1; }, "start-stop-gc"},
      {{"-z", "start-stop-gcx", "-z", "nostart-stop-gc"}, [&] { return l.start_stop_gc == 0; }, "prefixes"},
      {{"-z", "start-stop-visibility=hidden"}, [&] { return l.start_stop_visibility == 2; }, "visibility"},
      {{"-z", "nosectionheader"}, [&] { return ek_config().no_section_header; }, "nosectionheader"},
      {{"-z", "global", "-z", "initfirst", "-z", "interpose", "-z", "loadfltr", "-z", "nodefaultlib", "-z", "nodelete",
        "-z", "nodlopen", "-z", "nodump"},
       [&] { return l.dt_flags_1 == (0x2 | 0x20 | 0x400 | 0x10 | 0x800 | 0x8 | 0x40 | 0x1000); },
       "dt_flags_1 words"},
      {{"-z", "now", "-z", "origin"}, [&] { return l.dt_flags == 0x9 && l.dt_flags_1 == 0x81; }, "now origin"},
      {{"-z", "now", "-z", "origin", "-z", "lazy"}, [&] { return l.dt_flags == 0x1 && l.dt_flags_1 == 0x80; }, "lazy"},
      {{"-z", "unique"}, [&] { return l.unique_flags == 1; }, "unique"},
      {{"-z", "unique", "-z", "nounique"}, [&] { return l.unique_flags == 0; }, "nounique"},
      {{"-z", "nocombreloc"}, [&] { return l.combreloc == 0; }, "nocombreloc"},
      {{"-z", "nocopyreloc"}, [&] { return l.nocopyreloc == 1; }, "nocopyreloc"},
      {{"-z", "relro", "-z", "separate-code"}, [&] { return l.relro == 1 && l.separate_code == 1; }, "relro"},
      {{"-z", "common"}, [&] { return l.common_symbol_type == 1; }, "common"},
      {{"-z", "nocommon"}, [&] { return l.common_symbol_type == 2; }, "nocommon"},
      {{"-z", "text"}, [&] { return l.textrel_check == 2; }, "text"},
      {{"-z", "text", "-z", "textoff"}, [&] { return l.textrel_check == 0; }, "textoff"},
      {{"-Bgroup"},
       [&] { return l.dt_flags_1 == 4 && l.unresolved_in_objects == 2 && l.unresolved_in_shared_libs == 2; },
       "Bgroup"},
      {{"--enable-new-dtags"}, [&] { return l.new_dtags == 1; }, "new dtags"},
      {{"--enable-new-dtags", "-disable-new-dtags"}, [&] { return l.new_dtags == 0; }, "one dash"},
      {{"--eh-frame-hdr"}, [&] { return l.eh_frame_hdr == 1; }, "eh-frame-hdr"},
      {{"--eh-frame-hdr", "--no-eh-frame-hdr"}, [&] { return l.eh_frame_hdr == 0; }, "no-eh-frame-hdr"},
      {{"--hash-style=gnu"}, [&] { return l.hash_style == 2; }, "gnu hash"},
      {{"--hash-style", "both"}, [&] { return l.hash_style == 3; }, "both"},
      {{"--compress-debug-sections=ZLIB"}, [&] { return ek_config().compress_debug == 4; }, "zlib"},
      {{"--compress-debug-sections=zlib-gnu"}, [&] { return ek_config().compress_debug == 2; }, "zlib-gnu"},
      {{"--build-id"},
       [&] { return ekelf_options().build_id_style && std::string(ekelf_options().build_id_style) == "sha1"; },
       "build-id"},
      {{"--build-id=md5", "--build-id=none"},
       [&] { return ekelf_options().build_id_style == nullptr; },
       "build-id none"},
      {{"--build-id=0xfeed"},
       [&] { return std::string(ekelf_options().build_id_style) == "0xfeed"; },
       "build-id as given"},
      {{"--package-metadata={}", "--package-metadata="},
       [&] { return ekelf_options().package_metadata == nullptr; },
       "package"},
      {{"-P", "a.so", "--depaudit=b.so", "--depaudit", "a.so", "--audit=c.so"},
       [&] {
         // -P and --depaudit entries are joined with ':'. The repeated a.so is not added a second
         // time. In the next row, "a" is still added after "ab.so", so duplicates are matched on
         // whole entries, not on substrings.
         return std::string(ekelf_options().depaudit_list) == "a.so:b.so" &&
                std::string(ekelf_options().audit_list) == "c.so";
       },
       "audit lists"},
      {{"-P", "ab.so", "-P", "a"},
       [&] { return std::string(ekelf_options().depaudit_list) == "ab.so:a"; },
       "whole entries"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // parse adds to whatever state is present, so each row starts from a fresh reset.
    reset_settings();
    parse(r.options);
    EXPECT_TRUE(r.holds());
  }
}

// These checks hold right after reset_settings, with no options parsed. The script chosen by
// default is combreloc.
TEST_F(Elf32Sparc, TheEmulationStartsWithTheElfDefaults) {
  const quib_link_context& l = ek_link_context();
  EXPECT_EQ(lang_layout().input_flags_template.dynamic, 1u);
  EXPECT_EQ(l.check_relocs_after_open, 1);
  EXPECT_TRUE(ek_config().dynamic_linking_supported);
  EXPECT_EQ(l.execstack_warnings, 2);
  EXPECT_EQ(l.rwx_warnings & 1, 1);
  EXPECT_EQ(l.execstack_when_note_missing, 1);
  EXPECT_EQ(l.relro, 0);
  EXPECT_EQ(l.separate_code, 0);
  EXPECT_STREQ(sparc_emul_script_name(), "combreloc");
}

// Each case runs in a child process. The child resets and parses inside link_step, and must exit
// with status 1 and exactly the message on stderr. If parsing returns, exit(0) makes the case
// fail. 0x3000 is refused although 0x2000 is accepted above. ZSTD is refused although ZLIB in
// capitals is accepted, and the message spells it in lower case.
TEST(Elf32SparcDeath, BadElfOptionsStopTheProgram) {
  struct row {
    std::initializer_list<const char*> options;
    const char* message;
  };
  const row rows[] = {
      {{"-z", "max-page-size=0x3000"}, "ek: invalid maximum page size `0x3000'\n"},
      {{"-z", "max-page-size=0x2000k"}, "ek: invalid maximum page size `0x2000k'\n"},
      {{"-z", "common-page-size=3"}, "ek: invalid common page size `3'\n"},
      {{"-z", "stack-size=12x"}, "ek: invalid stack size `12x'\n"},
      {{"-z", "start-stop-visibility=HIDDEN"},
       "ek: invalid visibility in `-z start-stop-visibility=HIDDEN'; must be default, internal, hidden, or "
       "protected\n"},
      {{"--hash-style=dt"}, "ek: invalid hash style `dt'\n"},
      {{"--compress-debug-sections=ZSTD"}, "ek: --compress-debug-sections=zstd: ek is not built with zstd support\n"},
      {{"--compress-debug-sections=lzma"}, "ek: invalid --compress-debug-sections option: `lzma'\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EXIT(
        {
          ektest::link_step([&] {
            reset_settings();
            parse(r.options);
          });
          exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(std::string(r.message)));
  }
}

// An unknown -z keyword produces one warning line, and parsing goes on with the default
// make_executable still set.
TEST_F(Elf32Sparc, AnUnknownZKeywordIsOnlyAWarning) {
  testing::internal::CaptureStderr();
  parse({"-z", "frobnicate"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: warning: -z frobnicate ignored\n");
  EXPECT_TRUE(ek_config().make_executable);
}

TEST(Elf32SparcPageSizes, TheCommonPageSizeMayNotExceedTheMaximum) {
  // in.o does not exist, yet the only output is the page-size message, so the page sizes are
  // checked before any input is opened.
  auto r = ektest::run(std::string(EK_BINARY) + " -z common-page-size=0x2000 -z max-page-size=0x1000 in.o");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, std::string(EK_BINARY) + ": common page size (0x2000) > maximum page size (0x1000)\n");
}

// emul_options_parsed settles the page sizes. A common size above the default maximum raises the
// maximum to match, while sizes that were both given and already agree stay as they are.
TEST_F(Elf32Sparc, PageSizesSettleAfterParsing) {
  struct row {
    std::initializer_list<const char*> options;
    uint64_t max, common;
  };
  const row rows[] = {
      {{"-z", "common-page-size=0x20000"}, 0x20000, 0x20000},  // the maximum is raised to the common size
      {{"-z", "max-page-size=0x4000", "-z", "common-page-size=0x1000"}, 0x4000, 0x1000},
  };
  for (const row& r : rows) {
    reset_settings();
    parse(r.options);
    emul_options_parsed();
    EXPECT_EQ(ek_link_context().max_page_size, r.max);
    EXPECT_EQ(ek_link_context().common_page_size, r.common);
  }
  // After the same settling step, -pie has also set bit 0x8000000 in dt_flags_1.
  reset_settings();
  parse({"-pie"});
  emul_options_parsed();
  EXPECT_EQ(ek_link_context().dt_flags_1 & 0x8000000, 0x8000000u);
}

TEST(Elf32SparcHelp, TheElfOptionsAreListedWithTheCurrentDefaults) {
  auto r = ektest::run(std::string(EK_BINARY) + " --help", false);
  ASSERT_EQ(r.status, 0);
  const std::string& h = r.output;
  // The ELF options come under their own heading inside the emulation-specific part of --help.
  size_t elf = h.find("emulation specific options:\nELF emulations:\n");
  ASSERT_NE(elf, std::string::npos);
  EXPECT_NE(h.find("  --build-id[=STYLE]          "), std::string::npos);
  // The compression option is too long for the description column. Its text starts on the next
  // line, indented 30 columns, and the current default is shown as none.
  EXPECT_NE(h.find("  --compress-debug-sections=[none|zlib|zlib-gnu|zlib-gabi|zstd]\n                              "),
            std::string::npos);
  EXPECT_NE(h.find("\n                              Default: none\n"), std::string::npos);
  EXPECT_NE(h.find("  -z textoff                  Don't treat DT_TEXTREL in output as error (default)\n"),
            std::string::npos);
  // Within the ELF list, the audit options come before -z combreloc, which comes before -z
  // textoff.
  EXPECT_LT(h.find("-P AUDITLIB, --depaudit=AUDITLIB"), h.find("-z combreloc"));
  EXPECT_LT(h.find("-z combreloc"), h.find("-z textoff"));
}

}  // namespace
