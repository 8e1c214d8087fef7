// ek started as users start it: no inputs, option errors, the emulation
// choice (-m, EKEMULATION), response files, --help and the other requests
// that end the run during start-up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ek/driver/ekmain.h"
#include "testutil.h"

namespace {

// The path of the built program, from the EK_BINARY macro; the expected messages start with it,
// since it is the name the program is run under.
const std::string ek = EK_BINARY;

ektest::command_result run_ek(const std::string& args, const std::string& env = "") {
  // A non-empty env is put in front as a shell assignment, e.g. "EKEMULATION=nowhere <ek> -v", so
  // it holds for that one run.
  return ektest::run(env + (env.empty() ? "" : " ") + ek + " " + args);
}

struct cli_case {
  const char* args;
  const char* env;
  int status;
  // An expected status and output; `output` is compared whole after expand.
  std::string output;  // exact, with "%P" standing for the program name
};

// Replaces each "%P" with the program path: the extra ++i together with the loop's own step skips
// both characters, so "%P: no input files\n" becomes "<ek>: no input files\n"; a lone '%' is
// copied as it is.
std::string expand(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "%P") == 0) {
      r += ek;
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

TEST(EkCommandLine, StartUpOutcomes) {
  const std::string usage = "%P: use the --help option for usage information\n";
  // Each row runs the program once; -m and EKEMULATION are checked before -v prints, and -m wins
  // over the environment. With repeated --sysroot the last one counts, trailing slash and all, and
  // a sysroot of "/" prints nothing.
  const cli_case cases[] = {
      {"", "", 1, "%P: no input files\n"},
      {"-shared", "", 1, "%P: no input files\n"},
      {"--frob", "", 1, "%P: unrecognized option '--frob'\n" + usage},
      {"-frob", "", 1, "%P: -f may not be used without -shared\n"},  // -f with "rob"
      {"-jfrob", "", 1, "%P: unrecognized option '-jfrob'\n" + usage},
      {"--output", "", 1, "%P: unrecognized option '--output'\n" + usage},
      {"-soname", "", 1, "%P: -soname: missing argument\n" + usage},
      {"--entry", "", 1, "%P: --entry: missing argument\n" + usage},
      {"-m bogus", "", 1, "%P: unrecognised emulation mode: bogus\nSupported emulations: elf32_sparc\n"},
      {"-mbogus -v", "", 1, "%P: unrecognised emulation mode: bogus\nSupported emulations: elf32_sparc\n"},
      {"-m", "", 1, "%P: missing argument to -m\n"},
      {"-m vekelf32_sparc -v", "", 0, "Vethra ek (pelk-v2.3.0) 2.42\n"},
      {"-mips2 -v", "", 0, "Vethra ek (pelk-v2.3.0) 2.42\n"},
      {"-v", "EKEMULATION=nowhere", 1, "%P: unrecognised emulation mode: nowhere\nSupported emulations: elf32_sparc\n"},
      {"-m elf32_sparc -v", "EKEMULATION=nowhere", 0, "Vethra ek (pelk-v2.3.0) 2.42\n"},
      {"-v", "EKEMULATION=elf32_sparc", 0, "Vethra ek (pelk-v2.3.0) 2.42\n"},
      {"--no-define-common", "", 1, "%P: --no-define-common may not be used without -shared\n"},
      {"-shared --no-define-common", "", 1, "%P: no input files\n"},
      {"--print-output-format", "", 0, "elf32-sparc\n"},
      {"--target-help", "", 0, "  no emulation specific options.\n"},
      {"--sysroot=/opt/sr --print-sysroot", "", 0, "/opt/sr\n"},
      {"--sysroot=/a --sysroot=/opt/last/ --print-sysroot", "", 0, "/opt/last/\n"},
      {"--sysroot=/ --print-sysroot", "", 0, ""},
      {"-nx", "", 1, "%P: Warning: grouped short command line options are deprecated: -nx\n%P: no input files\n"},
      {"-w -nx", "", 1, "%P: no input files\n"},  // -w drops the warning only
      {"--pop-state", "", 1, "%P: no state pushed before popping\n"},
      {"--verbose=x", "", 1,
       "Vethra ek (pelk-v2.3.0) 2.42\n  Supported emulations:\n   elf32_sparc\n%P: invalid number `x'\n"},
  };
  for (const cli_case& c : cases) {
    // The trace shows the environment and arguments of the failing row.
    SCOPED_TRACE(std::string(c.env) + " ek " + c.args);
    auto r = run_ek(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, expand(c.output));
  }
}

TEST(EkCommandLine, VersionBeforeAnInputGoesOnToLink) {
  // -v does not end the run when an input follows: the version is printed first, and the link goes
  // on to its inputs, so "no input files" never appears; the status is not checked.
  auto r = run_ek("-v main.o");
  EXPECT_EQ(r.output.rfind("Vethra ek (pelk-v2.3.0) 2.42\n", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("no input files"), std::string::npos) << r.output;
}

TEST(EkCommandLine, HelpListsEveryRow) {
  auto r = run_ek("--help", "");
  ASSERT_EQ(r.status, 0);
  const std::string& out = r.output;
  EXPECT_EQ(out.rfind("Usage: " + ek + " [options] file...\nOptions:\n", 0), 0u);
  // Every row of the option table must show up in --help, except rows of dash_kind 4; dash_kind 1
  // is printed with a single dash and every other kind with two.
  for (int32_t i = 0; i < ek_option_row_count; ++i) {
    const ek_option_row& row = ek_option_rows[i];
    if (row.dash_kind == 4) continue;
    if (row.long_name) {
      std::string form = std::string(row.dash_kind == 1 ? "-" : "--") + row.long_name;
      EXPECT_NE(out.find(" " + form), std::string::npos) << form;
    }
    if (row.short_letter) {
      std::string form = std::string("  -") + row.short_letter;
      std::string alias = std::string(", -") + row.short_letter;
      // A short letter appears either at the start of an entry ("  -x") or as an alias after
      // another name (", -x").
      EXPECT_TRUE(out.find(form) != std::string::npos || out.find(alias) != std::string::npos) << form;
    }
    if (row.help) {
      EXPECT_NE(out.find(row.help), std::string::npos) << row.help;
    }
  }
  // Never-listed rows stay out.
  EXPECT_EQ(out.find("--noinhibit_exec"), std::string::npos);
  EXPECT_EQ(out.find("--dll-verbose"), std::string::npos);
  EXPECT_NE(out.find("  -d, -dc, -dp"), std::string::npos);
  EXPECT_NE(out.find("  -Bdynamic, -dy, -call_shared"), std::string::npos);
  EXPECT_NE(out.find("  --demangle[=STYLE]"), std::string::npos);
  EXPECT_NE(out.find("\n  @FILE                       Read options from FILE\n"), std::string::npos);
  EXPECT_NE(out.find(ek + ": supported targets: elf32-sparc elf32-little elf32-big srec symbolsrec verilog tekhex "
                          "binary ihex plugin\n"),
            std::string::npos);
  EXPECT_NE(out.find(ek + ": supported emulations: elf32_sparc\n"), std::string::npos);
  EXPECT_NE(out.find("  no emulation specific options.\n\nReport bugs to "), std::string::npos);
  // A long entry breaks after its names; help texts start at column 30.
  EXPECT_NE(out.find("\n  -A ARCH, --architecture ARCH\n                              Set architecture\n"),
            std::string::npos);
  // A short entry is padded so that its help text starts at column 30 on the same line.
  EXPECT_NE(out.find("\n  -a KEYWORD                  Shared library"), std::string::npos);
}

// Each test gets its own scratch directory for the response files it writes.
class ResponseFiles : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    dir = ektest::scratch_dir("rsp");
    ASSERT_FALSE(dir.empty());
  }
  // Returns the full path, ready to be put after '@'.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(ResponseFiles, ExpandAndNest) {
  std::string inner = write("inner", "-v\n");
  std::string outer = write("outer", "@" + inner + "\n");
  // The outer file names the inner one, so both are expanded and the run acts as a plain -v.
  auto r = run_ek("@" + outer);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Vethra ek (pelk-v2.3.0) 2.42\n");

  // Quoted words arrive whole.
  std::string quoted = write("quoted", "'--frob bar'\n");
  // The quoted text stays one argument, so the unrecognized option includes the space.
  r = run_ek("@" + quoted);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            ek + ": unrecognized option '--frob bar'\n" + ek + ": use the --help option for usage information\n");

  // Options from a file take part in the emulation choice too.
  std::string emul = write("emul", "-m nowhere\n");
  r = run_ek("@" + emul);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("unrecognised emulation mode: nowhere"), std::string::npos);
}

TEST_F(ResponseFiles, BadResponseFiles) {
  // A directory given as an @-file is an error that ends the run.
  auto r = run_ek("@" + dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, ek + ": error: @-file refers to a directory\n");

  std::string self = dir + "/self";
  // The file names itself; the expansion stops with an error instead of recursing forever.
  write("self", "@" + self + "\n");
  r = run_ek("@" + self);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, ek + ": error: too many @-files encountered\n");

  // A missing file stays as an argument: an input named "@...".
  r = run_ek("-v @" + dir + "/missing");
  EXPECT_EQ(r.output.find("no input files"), std::string::npos) << r.output;
}

}  // namespace

namespace {

// The sysroot moves with the program: a copy of ek in DIR/bin finds
// DIR/sparc-tovrin-elf/sys-root when that directory exists.
TEST(EkCommandLine, SysrootRelativeToTheProgram) {
  std::string dir = ektest::scratch_dir("moved");
  ASSERT_FALSE(dir.empty());
  // The program is copied as DIR/bin/ek, so its own location decides the relative sysroot.
  std::string setup = "mkdir -p '" + dir + "/bin' && cp '" + ek + "' '" + dir + "/bin/ek'";
  ASSERT_EQ(system(setup.c_str()), 0);
  // While DIR/sparc-tovrin-elf/sys-root does not exist, the built-in path is printed.
  auto r = ektest::run("'" + dir + "/bin/ek' --print-sysroot");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "/usr/local/sparc-tovrin-elf/sys-root\n");  // the configured one

  ASSERT_EQ(system(("mkdir -p '" + dir + "/sparc-tovrin-elf/sys-root'").c_str()), 0);
  r = ektest::run("'" + dir + "/bin/ek' --print-sysroot");
  EXPECT_EQ(r.status, 0);
  // The expected path uses the resolved form of DIR, since the program prints its own directory
  // with links resolved, followed by an unresolved "/bin/..".
  char* real = realpath(dir.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(r.output, std::string(real) + "/bin/../sparc-tovrin-elf/sys-root\n");
  free(real);
}

}  // namespace
