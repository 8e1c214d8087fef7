// Programs of our own (tests/newlib/programs) linked by ek against a real C
// library, newlib for SPARC (build-newlib.sh), with our system-call layer,
// start-up code and compiler helpers (tests/newlib/sys) as libsys.a, run under
// qemu-sparc (dynamic programs through the test loader); each run's standard
// output, standard error and exit status must equal the host build's.  Every
// output is also read by llvm-readelf, which must print no warning.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ek/scratch_fixture.h"
#include "testutil.h"

namespace {

const std::string source_dir = std::string(EK_SOURCE_DIR) + "/tests/newlib";

// The C programs, each linked in every variant.
const char* const programs[] = {"format", "heap",   "sort",    "strings", "jump",
                                "files",  "atexit", "convert", "mathfn",  "int64"};

// How objects are compiled: a name for the object directory and clang's flags.
struct flavour {
  const char* name;
  const char* flags;
};
constexpr flavour plain{"plain", "-fno-pic"};
constexpr flavour sections{"sections", "-fno-pic -ffunction-sections -fdata-sections"};
constexpr flavour pie{"pie", "-fPIE"};
constexpr flavour pic{"pic", "-fPIC"};
constexpr flavour unwind{"unwind", "-fno-pic -g -funwind-tables"};
constexpr flavour unwind_pie{"unwind-pie", "-fPIE -g -funwind-tables"};
constexpr flavour unwind_pic{"unwind-pic", "-fPIC -g -funwind-tables"};

struct run_result {
  int status = -1;
  std::string out, err;
};

// What the suite builds once: the library's location, libsys for both code
// models, the objects of each program in each flavour, and the host runs.
struct workshop {
  std::string prefix;   // the newlib cache entry: {nopic,pic}/sparc-elf/{include,lib}
  std::string dir;      // objects and libsys, shared by the tests
  std::string failure;  // why the workshop could not be set up
  std::map<std::string, std::string> objects;
  std::map<std::string, run_result> host_runs;
};

workshop& shop() {
  static workshop w;
  return w;
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

class Newlib : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "newlib"; }

  static void SetUpTestSuite() {
    workshop& w = shop();
    if (!w.dir.empty() || !w.failure.empty()) return;
    std::string prefix_file = std::string(EK_FIXTURE_DIR) + "/newlib-prefix.txt";
    w.prefix = ektest::read_file(prefix_file);
    while (!w.prefix.empty() && (w.prefix.back() == '\n' || w.prefix.back() == ' ')) w.prefix.pop_back();
    if (w.prefix.empty() || ektest::run("test -f " + shell_quote(w.prefix + "/complete")).status != 0) {
      w.failure = "no newlib build named by " + prefix_file + " (the build's ek_newlib target makes it)";
      return;
    }
    w.dir = ektest::scratch_dir("newlib-shop");
    for (const char* model : {"nopic", "pic"}) {
      std::string out = w.dir + "/" + model;
      std::string flags = std::string(model) == "pic" ? "-fPIC" : "-fno-pic";
      std::string cmd = "mkdir -p " + out + " && cd " + out;
      for (const char* src : {"syscalls", "start", "int64", "float", "complex"})
        cmd += " && " + cc(model, flags) + " -c " + source_dir + "/sys/" + src + ".c -o " + src + ".o";
      cmd += std::string(" && ") + EK_LLVM_MC + " -triple=sparc -filetype=obj --no-exec-stack " + source_dir +
             "/sys/trap.s -o trap.o";
      cmd += std::string(" && ") + EK_LLVM_MC + " -triple=sparc -filetype=obj --no-exec-stack " + source_dir +
             "/sys/start.s -o crt0.o";
      cmd += " && rm -f libsys.a && llvm-ar rcs libsys.a syscalls.o start.o int64.o float.o complex.o trap.o";
      auto r = ektest::run(cmd);
      if (r.status != 0) {
        w.failure = "building libsys (" + std::string(model) + "): " + r.output;
        return;
      }
    }
  }

  void SetUp() override {
    ektest::ScratchDir::SetUp();
    ASSERT_TRUE(shop().failure.empty()) << shop().failure;
  }

  // clang for SPARC against newlib's headers of that code model.
  static std::string cc(const std::string& model, const std::string& flags) {
    return "clang --target=sparc-unknown-elf -fintegrated-as -O2 -nostdlibinc -isystem " +
           shell_quote(shop().prefix + "/" + model + "/sparc-elf/include") + " " + flags;
  }
  static std::string model_of(const flavour& f) { return std::string(f.flags).find("-fno-pic") == 0 ? "nopic" : "pic"; }

  // The object of a program in a flavour, compiled on first use.
  std::string object(const std::string& program, const flavour& f) {
    workshop& w = shop();
    std::string key = std::string(f.name) + "/" + program;
    if (auto it = w.objects.find(key); it != w.objects.end()) return it->second;
    std::string out = w.dir + "/" + f.name;
    std::string obj = out + "/" + program + ".o";
    auto r = ektest::run("mkdir -p " + out + " && " + cc(model_of(f), f.flags) + " -Wall -c " + source_dir +
                         "/programs/" + program + ".c -o " + obj);
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return "";
    w.objects[key] = obj;
    return obj;
  }

  // -L options and the group that finish every link of a program.
  static std::string libraries(const std::string& model) {
    return "-L" + shell_quote(shop().prefix + "/" + model + "/sparc-elf/lib") + " -L" + shop().dir + "/" + model +
           " --start-group -lc -lm -lsys --end-group";
  }
  static std::string crt0(const std::string& model) { return shop().dir + "/" + model + "/crt0.o"; }

  ektest::command_result ek(const std::string& arguments) { return in_dir(std::string(EK_BINARY) + " " + arguments); }

  // Links with those arguments; the output must read without a warning.
  void link(const std::string& output, const std::string& arguments) {
    auto r = ek("-o " + output + " " + arguments);
    ASSERT_EQ(r.status, 0) << arguments << "\n" << r.output;
    no_readelf_warning(output);
  }
  // llvm-readelf 14 cannot apply SPARC's R_SPARC_DISP32 when it decodes the
  // .eh_frame of a relocatable file, and says so for clang's own objects too:
  // in a relocatable file that one warning is the reader's, not the file's.
  void no_readelf_warning(const std::string& file) {
    auto r = readelf("--all " + file);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string reader_limit =
        "warning: failed to compute relocation: R_SPARC_DISP32, Invalid data was encountered while parsing the file";
    std::string text = r.output;
    if (text.find("REL (Relocatable file)") != std::string::npos)
      for (size_t at; (at = text.find(reader_limit)) != std::string::npos;) text.erase(at, reader_limit.size());
    EXPECT_EQ(text.find("warning"), std::string::npos) << file << ":\n" << r.output;
  }

  // Runs a command in its own subdirectory, stdout and stderr apart.
  run_result run_in(const std::string& subdir, const std::string& command) {
    run_result result;
    std::string where = dir + "/" + subdir;
    auto r = ektest::run("mkdir -p " + where + " && cd " + where + " && " + command + " >stdout 2>stderr", false);
    result.status = r.status;
    result.out = ektest::read_file(where + "/stdout");
    result.err = ektest::read_file(where + "/stderr");
    return result;
  }

  // The host build's run of the program, made once.
  const run_result& host(const std::string& program) {
    workshop& w = shop();
    auto it = w.host_runs.find(program);
    if (it == w.host_runs.end()) {
      std::string where = w.dir + "/host-" + program;
      auto r = ektest::run("mkdir -p " + where + " && cd " + where + " && " + EK_TOOLS_DIR + "/newlib_host_" + program +
                               " >stdout 2>stderr",
                           false);
      run_result result;
      result.status = r.status;
      result.out = ektest::read_file(where + "/stdout");
      result.err = ektest::read_file(where + "/stderr");
      it = w.host_runs.emplace(program, result).first;
    }
    return it->second;
  }

  // The SPARC program's run (through the loader when dynamic) equals the host's.
  void same_as_host(const std::string& program, const std::string& file, bool loaded = false,
                    const std::string& subdir = "run") {
    std::string command = std::string(EK_QEMU_SPARC) + " " +
                          (loaded ? std::string(EK_SPARC_LOADER) + " --library-path " + dir + " " : "") + dir + "/" +
                          file;
    run_result ours = run_in(subdir, command);
    const run_result& theirs = host(program);
    EXPECT_EQ(ours.out, theirs.out) << program << " (" << file << "): standard output";
    EXPECT_EQ(ours.err, theirs.err) << program << " (" << file << "): standard error";
    EXPECT_EQ(ours.status, theirs.status) << program << " (" << file << "): exit status";
  }

  void eh_frame_sound(const std::string& file) {
    auto r = in_dir(std::string(EK_PYTHON) + " " + source_dir + "/check_eh_frame.py " + file);
    EXPECT_EQ(r.status, 0) << file << ":\n" << r.output;
  }
};

class NewlibProgram : public Newlib, public ::testing::WithParamInterface<const char*> {};

// Static, with the map's list of archive members checked against the output.
TEST_P(NewlibProgram, StaticWithMap) {
  std::string p = GetParam(), obj = object(p, plain);
  ASSERT_FALSE(obj.empty());
  ASSERT_NO_FATAL_FAILURE(
      link(p, "-static -Map=" + p + ".map " + crt0("nopic") + " " + obj + " " + libraries("nopic")));
  same_as_host(p, p);
  std::string lib = shop().prefix + "/nopic/sparc-elf/lib";
  auto r = in_dir(std::string(EK_PYTHON) + " " + source_dir + "/check_map.py " + p + ".map " + p + " " + crt0("nopic") +
                  " " + obj + " -- " + lib + "/libc.a " + lib + "/libm.a " + shop().dir + "/nopic/libsys.a");
  EXPECT_EQ(r.status, 0) << r.output;
}

// Sections of their own per function and datum, unused ones collected.
TEST_P(NewlibProgram, GcSections) {
  std::string p = GetParam(), obj = object(p, sections);
  ASSERT_FALSE(obj.empty());
  auto r = ek("-static --gc-sections --print-gc-sections -o " + p + " " + crt0("nopic") + " " + obj + " " +
              libraries("nopic"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("removing unused section"), std::string::npos) << r.output;
  no_readelf_warning(p);
  same_as_host(p, p);
}

// The program's objects joined by -r first, then linked.
TEST_P(NewlibProgram, RelocatableThenFinal) {
  std::string p = GetParam(), obj = object(p, plain);
  ASSERT_FALSE(obj.empty());
  ASSERT_NO_FATAL_FAILURE(link(p + "-all.o", "-r " + crt0("nopic") + " " + obj));
  ASSERT_NO_FATAL_FAILURE(link(p, "-static " + p + "-all.o " + libraries("nopic")));
  same_as_host(p, p);
}

// A PIE from -fPIE objects against the PIC library, run through the loader.
TEST_P(NewlibProgram, Pie) {
  std::string p = GetParam(), obj = object(p, pie);
  ASSERT_FALSE(obj.empty());
  ASSERT_NO_FATAL_FAILURE(link(p, "-pie " + crt0("pic") + " " + obj + " " + libraries("pic")));
  same_as_host(p, p, true);
}

// Through clang's driver with ek as its linker.
TEST_P(NewlibProgram, ClangDriver) {
  std::string p = GetParam(), obj = object(p, plain);
  ASSERT_FALSE(obj.empty());
  std::string lib = shop().prefix + "/nopic/sparc-elf/lib";
  std::string cmd = "clang --target=sparc-unknown-linux-gnu --ld-path=" + std::string(EK_BINARY) +
                    " -nostdlib -static -o " + p + " " + crt0("nopic") + " " + obj + " -L" + shell_quote(lib) + " -L" +
                    shop().dir + "/nopic -Wl,--start-group -lc -lm -lsys -Wl,--end-group";
  auto shown = in_dir(cmd + " -###");
  ASSERT_EQ(shown.status, 0) << shown.output;
  for (const char* option : {"--hash-style=both", "--build-id", "--eh-frame-hdr"})
    EXPECT_NE(shown.output.find(option), std::string::npos) << option << " not passed:\n" << shown.output;
  auto r = in_dir(cmd);
  ASSERT_EQ(r.status, 0) << r.output;
  no_readelf_warning(p);
  EXPECT_NE(readelf("-n " + p).output.find("NT_GNU_BUILD_ID"), std::string::npos);
  same_as_host(p, p);
}

// Unwind tables and debug information with --eh-frame-hdr, static and PIE.
TEST_P(NewlibProgram, EhFrameHeader) {
  std::string p = GetParam(), obj = object(p, unwind), pie_obj = object(p, unwind_pie);
  ASSERT_FALSE(obj.empty());
  ASSERT_FALSE(pie_obj.empty());
  ASSERT_NO_FATAL_FAILURE(link(p, "-static --eh-frame-hdr " + crt0("nopic") + " " + obj + " " + libraries("nopic")));
  eh_frame_sound(p);
  same_as_host(p, p);
  ASSERT_NO_FATAL_FAILURE(
      link(p + "-pie", "-pie --eh-frame-hdr " + crt0("pic") + " " + pie_obj + " " + libraries("pic")));
  eh_frame_sound(p + "-pie");
  same_as_host(p, p + "-pie", true, "run-pie");
}

INSTANTIATE_TEST_SUITE_P(Programs, NewlibProgram, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A shared object of our own with a version script, carrying its own copy of
// the (PIC) C library's functions hidden, used by a program for its functions
// and its data; plain and with unwind tables and --eh-frame-hdr.
class NewlibShared : public Newlib {
 protected:
  // libwords.so from words.o in that flavour, and wordsuse from wordsuse.o in
  // the other, linked with the extra options; both checked.
  void words(const flavour& library, const flavour& program, const std::string& program_options) {
    bool eh = &library == &unwind_pic;
    std::string words = object("words", library), use = object("wordsuse", program);
    ASSERT_FALSE(words.empty());
    ASSERT_FALSE(use.empty());
    std::string hdr = eh ? "--eh-frame-hdr " : "";
    ASSERT_NO_FATAL_FAILURE(link("libwords.so", "-shared " + hdr +
                                                    "-soname libwords.so --version-script=" + source_dir +
                                                    "/programs/words.map " + words + " " + libraries("pic")));
    std::string model = model_of(program);
    ASSERT_NO_FATAL_FAILURE(
        link("wordsuse", hdr + program_options + " " + crt0(model) + " " + use + " -L. -lwords " + libraries(model)));
    if (eh) {
      eh_frame_sound("libwords.so");
      eh_frame_sound("wordsuse");
    }
    // Only the script's names are exported, each at its version; the program
    // asks for both versions.
    auto dyn = readelf("--dyn-syms libwords.so");
    for (const char* name :
         {"words_sort@@WORDS_1.0", "words_longest@@WORDS_1.0", "words_calls@@WORDS_1.0", "words_total@@WORDS_2.0"})
      EXPECT_NE(dyn.output.find(name), std::string::npos) << name << "\n" << dyn.output;
    for (const char* name : {" qsort", " strtol", " strlen", " _impure_ptr"})
      EXPECT_EQ(dyn.output.find(name), std::string::npos) << name << "\n" << dyn.output;
    auto needs = readelf("-V wordsuse");
    EXPECT_NE(needs.output.find("Name: WORDS_1.0"), std::string::npos) << needs.output;
    EXPECT_NE(needs.output.find("Name: WORDS_2.0"), std::string::npos) << needs.output;
    same_as_host("wordsuse", "wordsuse", true, std::string("run-") + library.name);
  }
};

// A PIE reaches the library's variable through its GOT.
TEST_F(NewlibShared, PieUsesSharedObjectWithVersionScript) { ASSERT_NO_FATAL_FAILURE(words(pic, pie, "-pie")); }
TEST_F(NewlibShared, PieUsesSharedObjectWithVersionScriptAndEhFrameHeaders) {
  ASSERT_NO_FATAL_FAILURE(words(unwind_pic, unwind_pie, "-pie"));
}

// A position-dependent program copies the library's variable into its own
// .bss (R_SPARC_COPY) and exports it, at the version its .gnu.version_r names,
// for the library's GOT to bind to; the library's own references then read the
// program's copy.
TEST_F(NewlibShared, ExecutableCopiesSharedObjectVariable) { ASSERT_NO_FATAL_FAILURE(words(pic, plain, "")); }

}  // namespace
