// Link-time optimisation end to end.  The tests' own plugin claims text files
// starting with its magic line, reports their symbols and, once all symbols
// are read, prints the resolutions ek gives and adds clang-compiled SPARC
// objects back; the programs run under qemu-sparc.  LLVM's LLVMgold.so links
// bitcode from clang -flto, through ek -plugin and through clang --ld-path.
// Failing plugins, their messages and options are checked on the way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "quib/archive_bytes.h"
#include "tests/ek/programs.h"

namespace {

const std::string magic = "EK-TEST-PLUGIN\n";
const std::string test_plugin = EK_TEST_PLUGIN;
const std::string gold_plugin = "/usr/lib/llvm-14/lib/LLVMgold.so";

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The lines of a text that start with a prefix, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

class PluginLink : public progtest::Program {
 protected:
  std::string tag() const override { return "plugin"; }
  std::string ek() { return progtest::ek_binary(); }
  ektest::command_result ek_run(const std::string& args) { return in_dir(ek() + " " + args); }
  std::string path(const std::string& name) { return dir + "/" + name; }
  // The files of the scratch directory whose names start with a prefix:
  // "out.ek-" finds the files an output is written to before it is kept.
  std::vector<std::string> files_starting(const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
};

// The first file stands in for main and the code that calls across; the
// second for what only IR calls, a comdat, a common and a weak symbol that
// a regular object already defines.  The real code comes back from the plugin.
TEST_F(PluginLink, test_plugin_claims_reports_and_adds_objects) {
  compile("reg.c", R"(#include "rt.h"
int exported(int);
int dup = 7;
void helper(const char* s) { rt_puts(s); }
int call_exported(void) { return exported(2); }
__attribute__((weak)) int overridden(void) { return 1000; }
int call_overridden(void) { return overridden(); }
)");
  compile("real1.c", R"(#include "rt.h"
void helper(const char* s);
int only_ir(void);
int call_exported(void);
int call_overridden(void);
extern int dup;
int main(void) {
  helper("from the plugin's object\n");
  rt_putu((unsigned)(only_ir() + call_exported() + dup + call_overridden()));
  rt_puts("\n");
  return 0;
}
)");
  compile("real2.c", R"(int only_ir(void) { return 100; }
int exported(int x) { return x * 10; }
int overridden(void) { return 20; }
)");
  put("ir1.ir", magic +
                    "sym main def default type=func\n"
                    "sym helper undef default\n"
                    "sym only_ir undef default\n"
                    "sym maybe weakundef default\n"
                    "add " +
                    path("real1.o") + "\n");
  put("ir2.ir", magic +
                    "sym only_ir def default\n"
                    "sym exported def protected\n"
                    "sym inline_fn weakdef hidden comdat=inline_fn\n"
                    "sym local_fn def internal\n"
                    "sym buffer common default size=16\n"
                    "sym dup weakdef default\n"
                    "sym overridden def default\n"
                    "add " +
                    path("real2.o") + "\n");
  auto r = ek_run("-plugin " + test_plugin + " -o prog start.o ir1.ir reg.o ir2.ir rt.o");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> expected = {
      "resolution ir1.ir main PREVAILING_DEF",
      "resolution ir1.ir helper RESOLVED_EXEC",
      "resolution ir1.ir only_ir RESOLVED_IR",
      "resolution ir1.ir maybe UNDEF",
      "resolution ir2.ir only_ir PREVAILING_DEF_IRONLY",
      "resolution ir2.ir exported PREVAILING_DEF",
      "resolution ir2.ir inline_fn PREVAILING_DEF_IRONLY",
      "resolution ir2.ir local_fn PREVAILING_DEF_IRONLY",
      "resolution ir2.ir buffer PREVAILING_DEF_IRONLY",
      "resolution ir2.ir dup PREEMPTED_REG",
      // Only a relocation in reg.o refers to it: reg.o's own definition is weak.
      "resolution ir2.ir overridden PREVAILING_DEF",
  };
  EXPECT_EQ(lines_with(r.output, "resolution"), expected) << r.output;
  auto run_result = run("prog");
  EXPECT_EQ(run_result.status, 0);
  EXPECT_EQ(run_result.output, "from the plugin's object\n147\n");
  // Nothing of the plugin's stand-ins reaches the output.
  auto syms = readelf("-s prog");
  EXPECT_EQ(syms.output.find("buffer"), std::string::npos) << syms.output;
  EXPECT_EQ(syms.output.find("inline_fn"), std::string::npos) << syms.output;
}

// A claimed archive member comes in for the reference that needs it, and the
// library its compiled code needs is searched in the plugin's directory; a
// shared object exports what the plugin defines, unless it is hidden.
TEST_F(PluginLink, archive_members_and_shared_objects) {
  compile("main.c", R"(#include "rt.h"
int from_archive(void);
int main(void) { rt_putu((unsigned)from_archive()); rt_puts("\n"); return 0; }
)");
  // The compiled member calls into a library the plugin names, in a directory it adds.
  compile("member.c", "int helper_value(void);\nint from_archive(void) { return 31 + helper_value(); }\n");
  compile("helper.c", "int helper_value(void) { return 1000; }\n");
  in_dir("mkdir -p helpers");
  auto helper_ar = in_dir(std::string(EK_TOOLS_DIR) + "/quibar helpers/libhelper.a helper.o");
  ASSERT_EQ(helper_ar.status, 0) << helper_ar.output;
  std::string a = magic + "sym from_archive def default\nadd " + path("member.o") + "\nlibpath " + path("helpers") +
                  "\nlib helper\n";
  std::string b = magic + "sym never_needed def default\n";
  std::vector<artest::member> members = {{"a.ir/", a}, {"b.ir/", b}};
  ASSERT_TRUE(artest::write_file(path("libir.a"),
                                 artest::archive_with_sysv_map({{"from_archive", 0}, {"never_needed", 1}}, members)));
  // The plugin reads the members through views and releases them as it claims them.
  auto r =
      ek_run("-plugin " + test_plugin + " -plugin-opt=view -plugin-opt=release -o prog start.o main.o libir.a rt.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lines_with(r.output, "resolution"),
            std::vector<std::string>{"resolution libir.a from_archive PREVAILING_DEF"})
      << r.output;
  auto run_result = run("prog");
  EXPECT_EQ(run_result.output, "1031\n");

  put("lib.ir", magic + "sym api def default\nsym internal_api def hidden\n");
  struct row {
    const char* option;
    const char* api;
  } rows[] = {{"", "PREVAILING_DEF_IRONLY_EXP"}, {"-plugin-opt=v1", "PREVAILING_DEF"}};
  for (const row& rw : rows) {
    auto s = ek_run("-shared -plugin " + test_plugin + " " + rw.option + " -o lib.so lib.ir");
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_EQ(lines_with(s.output, "resolution"),
              (std::vector<std::string>{std::string("resolution lib.ir api ") + rw.api,
                                        "resolution lib.ir internal_api PREVAILING_DEF_IRONLY"}))
        << s.output;
  }
}

struct failure_row {
  const char* name;
  std::string args;
  std::string message;  // expected in the combined output
};

TEST_F(PluginLink, failing_plugins_stop_the_link_without_output) {
  assemble("a", "\t.globl _start\n_start:\n\tnop\n\t.section .note.GNU-stack,\"\",@progbits\n");
  put("ir.ir", magic + "sym _start undef default\n");
  // What a plugin hands back is checked: a kind or visibility out of range,
  // an added file that is not there.
  put("kind.ir", magic + "sym odd 9 default\n");
  put("visibility.ir", magic + "sym odd def 7\n");
  put("gone.ir", magic + "add " + path("gone.o") + "\n");
  put("not-a-library.so", std::string(200, 'x') + "\n");
  const std::string p = "-plugin " + test_plugin + " ";
  const std::string no_entry = EK_TEST_PLUGIN_NO_ENTRY;
  const failure_row rows[] = {
      // What the loader says is the reason given.
      {"missing", "-plugin /nonexistent.so",
       "/nonexistent.so: error loading plugin: /nonexistent.so: cannot open shared object file"},
      {"not a library", "-plugin " + path("not-a-library.so"),
       "not-a-library.so: error loading plugin: " + path("not-a-library.so") + ": invalid ELF header"},
      {"no entry", "-plugin " + no_entry,
       no_entry + ": error loading plugin: " + no_entry + ": undefined symbol: onload"},
      {"option first", "-plugin-opt=echo " + p, "bad -plugin-opt option"},
      {"onload error", p + "-plugin-opt=error=it_went_wrong", "error: it_went_wrong"},
      {"onload fatal", p + "-plugin-opt=fatal=it_went_badly", "error: it_went_badly"},
      {"claim", p + "-plugin-opt=claim-error", ": plugin reported error claiming file"},
      {"all symbols", p + "-plugin-opt=read-error", ": plugin reported error after all symbols read"},
      {"unknown kind", p + "kind.ir", ": plugin reported error claiming file"},
      {"unknown visibility", p + "visibility.ir", ": unknown ELF symbol visibility: 7!"},
      {"added file missing", p + "gone.ir", "gone.o: No such file"},
      // Late errors count as much as early ones: from the cleanup hook and
      // from the library's destructors as it is unloaded.
      {"cleanup error", p + "-plugin-opt=when=cleanup -plugin-opt=error=late_trouble", "ek: error: late_trouble\n"},
      {"cleanup fatal", p + "-plugin-opt=when=cleanup -plugin-opt=fatal=late_trouble", "ek: error: late_trouble\n"},
      {"unload error", p + "-plugin-opt=when=unload -plugin-opt=error=last_words", "ek: error: last_words\n"},
      {"unload fatal", p + "-plugin-opt=when=unload -plugin-opt=fatal=last_words", "ek: error: last_words\n"},
  };
  for (const failure_row& row : rows) {
    SCOPED_TRACE(row.name);
    in_dir("rm -f out");
    auto r = ek_run(row.args + " -o out a.o ir.ir");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
    EXPECT_FALSE(exists(path("out")));
    EXPECT_EQ(files_starting("out."), std::vector<std::string>{});
  }
}

// A callback called where it can do nothing (a symbol of no known kind, an
// input added once the inputs are all read, a hook registered with no plugin
// being called) answers the interface's error status and the link goes on.
TEST_F(PluginLink, callbacks_out_of_place_answer_an_error_status) {
  assemble("a", "\t.globl _start\n_start:\n\tnop\n\t.section .note.GNU-stack,\"\",@progbits\n");
  put("ir.ir", magic + "sym _start undef default\nsym ir_only def default\n");
  const struct {
    std::string option;
    std::string line;
  } rows[] = {
      {"odd-kind", "get_symbols with kind 5: 3"},
      {"add-at-cleanup=" + path("a.o"), "add_input_file at cleanup: 3"},
      {"register-at-unload", "register_cleanup at unload: 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    in_dir("rm -f out");
    auto r = ek_run("-plugin " + test_plugin + " -plugin-opt=" + row.option + " -o out a.o ir.ir");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lines_with(r.output, row.line), std::vector<std::string>{row.line}) << r.output;
    EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
    EXPECT_TRUE(exists(path("out")));
  }
}

// A plugin that crashes takes the linker with it before anything is written:
// no file of the output's is left behind, and an older output stays as it was.
TEST_F(PluginLink, a_crashing_plugin_leaves_no_output_file) {
  assemble("a", "\t.globl _start\n_start:\n\tnop\n\t.section .note.GNU-stack,\"\",@progbits\n");
  put("ir.ir", magic + "sym _start undef default\n");
  put("out", "previous");
  auto r = ek_run("-plugin " + test_plugin + " -plugin-opt=abort -o out a.o ir.ir");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(files_starting("out"), std::vector<std::string>{"out"});
  EXPECT_EQ(get("out"), "previous");
}

TEST_F(PluginLink, plugin_options_and_messages) {
  assemble("a", "\t.globl _start\n_start:\n\tnop\n\t.section .note.GNU-stack,\"\",@progbits\n");
  const std::string p = "-plugin " + test_plugin + " ";
  // Pass-through options never reach the plugin; a second -plugin of the same
  // library warns, and the options after it go to the first.
  auto r = ek_run(p + "-plugin-opt=echo -plugin-opt=-pass-through=-lc -plugin-opt=--pass-through=x " + p +
                  "-plugin-opt=plain -o out a.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lines_with(r.output, "option"), (std::vector<std::string>{"option echo", "option plain"})) << r.output;
  EXPECT_NE(r.output.find(": duplicated plugin"), std::string::npos) << r.output;

  // A warning goes to standard output after the program name.
  auto w = in_dir(ek() + " " + p + "-plugin-opt=warn=take_care -o out a.o", false);
  EXPECT_EQ(w.status, 0);
  EXPECT_NE(w.output.find("ek: warning: take_care\n"), std::string::npos) << w.output;

  auto c = ek_run(p + "-plugin-opt=cleanup-error -o out a.o");
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_NE(c.output.find(": error in plugin cleanup: 3 (ignored)"), std::string::npos) << c.output;
  // A warning as late as the library's unloading is only a warning.
  in_dir("rm -f out");
  auto late = ek_run(p + "-plugin-opt=when=unload -plugin-opt=warn=late_notice -o out a.o");
  EXPECT_EQ(late.status, 0) << late.output;
  EXPECT_NE(late.output.find("ek: warning: late_notice\n"), std::string::npos) << late.output;
  EXPECT_TRUE(exists(path("out")));

  // --verbose=2 reports every resolution; the compiler drivers' -flto options are accepted.
  put("one.ir", magic + "sym kept_here def hidden\nsym from_elsewhere weakundef default\n");
  auto v = ek_run(p + "--verbose=2 -flto -flto-partition=one -o out a.o one.ir");
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_NE(v.output.find("one.ir (symbol from plugin): symbol `kept_here' definition: DEF, visibility: HIDDEN, "
                          "resolution: PREVAILING_DEF_IRONLY\n"),
            std::string::npos)
      << v.output;
  EXPECT_NE(v.output.find("symbol `from_elsewhere' definition: WEAKUNDEF, visibility: DEFAULT, resolution: UNDEF\n"),
            std::string::npos)
      << v.output;
}

// ---- LLVMgold.so and clang -flto ----

class GoldLink : public PluginLink {
 protected:
  std::string tag() const override { return "gold"; }
  void SetUp() override {
    if (!exists(gold_plugin)) GTEST_SKIP() << gold_plugin << " is not installed (Debian package llvm-14-linker-tools)";
    PluginLink::SetUp();
  }
  // Bitcode from clang -flto.
  void compile_lto(const std::string& source, const std::string& text) { compile(source, text, "-flto"); }
  std::string gold() { return "-plugin " + gold_plugin + " "; }
};

// Bitcode and ordinary objects calling each other both ways, the bitcode
// partly in an archive.
TEST_F(GoldLink, bitcode_and_objects_link_and_run) {
  compile_lto("main.c", R"(#include "rt.h"
int regular_twice(int);
int from_archive(int);
int lto_square(int x) { return x * x; }
int main(void) {
  rt_putu((unsigned)regular_twice(5));
  rt_puts(" ");
  rt_putu((unsigned)from_archive(3));
  rt_puts("\n");
  return 0;
}
)");
  compile("regular.c", R"(int lto_square(int);
int regular_twice(int x) { return 2 * lto_square(x); }
)");
  compile_lto("arch1.c", "int arch_helper(int);\nint from_archive(int x) { return arch_helper(x) + 1; }\n");
  compile_lto("arch2.c", "int arch_helper(int x) { return x * 100; }\n");
  compile_lto("unused.c", "int never_called(int x) { return x - 1; }\n");
  // The library loads the plugin only to claim files and never runs its
  // cleanup, so the plugin's own claim records are still held at exit.
  auto ar = in_dir("ASAN_OPTIONS=detect_leaks=0 " + std::string(EK_TOOLS_DIR) + "/quibar --plugin " + gold_plugin +
                   " libbc.a arch1.o arch2.o unused.o");
  ASSERT_EQ(ar.status, 0) << ar.output;

  ASSERT_NO_FATAL_FAILURE(
      link_and_run("prog", "main.o regular.o libbc.a", "50 301\n", 0, gold() + "-plugin-opt=save-temps"));
  // -plugin-opt reached the plugin: it kept its temporaries and resolutions.
  std::string resolutions = get("prog.resolution.txt");
  EXPECT_NE(resolutions.find("-r=main.o,lto_square,plx"), std::string::npos) << resolutions;
  EXPECT_EQ(resolutions.find("never_called"), std::string::npos) << resolutions;

  // The compiler driver runs ek with the plugin itself.
  auto r = in_dir("clang --target=sparc-unknown-linux-gnu -flto -fno-pic -nostdlib -static --ld-path=" + ek() +
                  " -o prog2 start.o main.o regular.o libbc.a rt.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(run("prog2").output, "50 301\n");
}

// A relocatable link of bitcode gives one ordinary object; with
// --gc-sections what nothing reaches is gone.
TEST_F(GoldLink, relocatable_and_gc_sections) {
  compile_lto("a.c", "int b_fn(int);\nint a_fn(int x) { return b_fn(x) + 1; }\n");
  compile_lto("b.c", "int b_fn(int x) { return x * 7; }\n");
  compile("main.c", R"(#include "rt.h"
int a_fn(int);
int dead_regular(void) { return 3; }
int main(void) { rt_putu((unsigned)a_fn(6)); rt_puts("\n"); return 0; }
)",
          "-ffunction-sections");
  auto r = ek_run(gold() + "-r -o ab.o a.o b.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto header = readelf("-h ab.o");
  EXPECT_NE(header.output.find("REL (Relocatable file)"), std::string::npos) << header.output;
  auto syms = readelf("-s ab.o");
  EXPECT_NE(syms.output.find(" a_fn"), std::string::npos) << syms.output;
  ASSERT_NO_FATAL_FAILURE(link_and_run("prog", "main.o ab.o", "43\n"));

  ASSERT_NO_FATAL_FAILURE(link_and_run("gc", "main.o a.o b.o", "43\n", 0, gold() + "--gc-sections"));
  auto gc_syms = readelf("-s gc");
  EXPECT_EQ(gc_syms.output.find("dead_regular"), std::string::npos) << gc_syms.output;
  EXPECT_NE(gc_syms.output.find("main"), std::string::npos) << gc_syms.output;
}

// Code generation after all symbols are read can call a run-time helper that
// no bitcode symbol named: the rescan takes it from its archive.
TEST_F(GoldLink, rescan_finds_helpers_the_compiled_code_calls) {
  compile_lto("main.c", R"(#include "rt.h"
volatile unsigned long long num = 1000000000000ull, den = 1000;
int main(void) { rt_putu((unsigned)(num / den / 1000)); rt_puts("\n"); return 0; }
)");
  // In 32-bit halves: a 64-bit shift by a variable is itself a helper call.
  compile("udiv.c", R"(unsigned long long __udivdi3(unsigned long long n, unsigned long long d) {
  unsigned nh = (unsigned)(n >> 32), nl = (unsigned)n, dh = (unsigned)(d >> 32), dl = (unsigned)d;
  unsigned qh = 0, ql = 0, rh = 0, rl = 0;
  for (int i = 63; i >= 0; i--) {
    rh = (rh << 1) | (rl >> 31);
    rl = (rl << 1) | (i >= 32 ? (nh >> (i - 32)) & 1 : (nl >> i) & 1);
    if (rh > dh || (rh == dh && rl >= dl)) {
      unsigned borrow = rl < dl;
      rl -= dl;
      rh -= dh + borrow;
      if (i >= 32) qh |= 1u << (i - 32); else ql |= 1u << i;
    }
  }
  return ((unsigned long long)qh << 32) | ql;
}
)");
  auto ar = in_dir(std::string(EK_TOOLS_DIR) + "/quibar libhelp.a udiv.o");
  ASSERT_EQ(ar.status, 0) << ar.output;
  ASSERT_NO_FATAL_FAILURE(link_and_run("prog", "main.o libhelp.a", "1000000\n", 0, gold()));
  // The same inside a group, the archive first: once the walk passes the compiled
  // object the group is searched again for what it calls.
  ASSERT_NO_FATAL_FAILURE(
      link_and_run("grouped", "--start-group libhelp.a main.o --end-group", "1000000\n", 0, gold()));
}

// Corrupt bitcode makes the plugin itself abort, where no cleanup of ours
// can run: the output's file is made only when writing starts, so none is
// left behind.
TEST_F(GoldLink, a_plugin_aborting_on_corrupt_bitcode_leaves_no_output_file) {
  compile_lto("m.c", R"(int g(int);
int f(int x) { int s = 0; for (int i = 0; i < x; i++) s += g(i) * i; return s; }
int h(int x) { return f(x) + g(x * 3) - 7; }
void _start(void) { h(5); }
)");
  compile("g.c", "int g(int x) { return x * 2; }\n");
  const std::string bitcode = get("m.o");
  ASSERT_GT(bitcode.size(), 256u);
  for (size_t at : {bitcode.size() / 4, bitcode.size() / 2}) {
    SCOPED_TRACE(at);
    std::string bad = bitcode;
    bad.replace(at, 16, 16, '\xff');
    put("bad.o", bad);
    auto r = ek_run(gold() + "-o out bad.o g.o");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(files_starting("out"), std::vector<std::string>{}) << r.output;
  }
}

// The plugin's output is an ordinary object: a common it defines is
// allocated like any other.
TEST_F(GoldLink, commons_of_the_compiled_code_are_allocated) {
  put("common.c", "int shared_counter;\nint bump(void) { return ++shared_counter; }\n");
  auto r = in_dir("clang --target=sparc-unknown-linux-gnu -flto -fcommon -fno-pic -O2 -c common.c -o common.o");
  ASSERT_EQ(r.status, 0) << r.output;
  compile("main.c", R"(#include "rt.h"
extern int shared_counter;
int bump(void);
int main(void) { bump(); bump(); rt_putu((unsigned)shared_counter); rt_puts("\n"); return 0; }
)");
  ASSERT_NO_FATAL_FAILURE(link_and_run("prog", "main.o common.o", "2\n", 0, gold()));
}

}  // namespace
