// Relocations a shared object cannot leave to the dynamic linker: code built
// without -fPIC (TLS local exec, the 64-bit and medium code models' fields)
// makes ek refuse the link, naming the relocation and its symbol, and leave
// no output behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ek/programs.h"

namespace {

constexpr const char* refusal = "can not be used when making a shared object; recompile with -fPIC";

class SharedRefusal : public progtest::Program {
 protected:
  // Links the object into a shared object, which must fail with the refusal
  // of that relocation against that symbol, and leave no file.
  void expect_refused(const std::string& object, const std::string& type, const std::string& symbol) {
    std::string output = object + ".so";
    auto r = in_dir(progtest::ek_binary() + " -shared -o " + output + " " + object);
    EXPECT_NE(r.status, 0) << r.output;
    std::string message = "relocation " + type + " against `" + symbol + "' " + refusal;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + output)) << output;
  }
};

// Local-exec TLS code reaches its variables at fixed offsets from the thread
// pointer, which only an executable can know.
TEST_F(SharedRefusal, LocalExecThreadLocalAccess) {
  ASSERT_NO_FATAL_FAILURE(compile("tle.c",
                                  "__thread int tle_counter = 5;\n"
                                  "int tle_bump(void) { return ++tle_counter; }\n",
                                  "-fPIC -ftls-model=local-exec"));
  expect_refused("tle.o", "R_SPARC_TLS_LE_HIX22", "tle_counter");
  // An executable resolves the same code itself.
  ASSERT_NO_FATAL_FAILURE(compile("tlemain.c",
                                  "#include \"rt.h\"\nint tle_bump(void);\n"
                                  "int main(void) { rt_putu(tle_bump()); rt_puts(\"\\n\"); return 0; }\n"));
  link_and_run("tle", "tlemain.o tle.o", "6\n");
}

// Each field below has no dynamic form in 32-bit output; one placeholder
// type is rewritten into a type the assembler has no name for.
TEST_F(SharedRefusal, FieldsWithoutADynamicForm) {
  struct {
    const char* type;  // as the linker names it
    const char* directive;
    const char* section;
    int rewrite_from, rewrite_to;
  } cases[] = {
      {"R_SPARC_OLO10", "R_SPARC_OLO10", "text", 0, 0}, {"R_SPARC_LM22", "R_SPARC_LM22", "text", 0, 0},
      {"R_SPARC_HIX22", "R_SPARC_HIX22", "text", 0, 0}, {"R_SPARC_H44", "R_SPARC_H44", "text", 0, 0},
      {"R_SPARC_L44", "R_SPARC_L44", "text", 0, 0},     {"R_SPARC_UA64", "R_SPARC_UA64", "data", 0, 0},
      {"R_SPARC_H34", "R_SPARC_LM22", "text", 36, 85},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string name = "field" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(assemble(name, std::string("        .data\n        .global sym\nsym:    .word 1, 2\n") +
                                               "        ." + c.section + "\n        .reloc 0f, " + c.directive +
                                               ", sym\n0:      .word 0, 0\n"));
    if (c.rewrite_from) {
      std::string py =
          "import sys\nfrom elftools.elf.elffile import ELFFile\n"
          "f = open(sys.argv[1], 'r+b')\n"
          "for s in ELFFile(f).iter_sections():\n"
          "    if s['sh_type'] != 'SHT_RELA': continue\n"
          "    for i in range(s.num_relocations()):\n"
          "        at = s['sh_offset'] + 12 * i + 7\n"
          "        f.seek(at)\n"
          "        if f.read(1)[0] == " +
          std::to_string(c.rewrite_from) + ":\n            f.seek(at); f.write(bytes([" + std::to_string(c.rewrite_to) +
          "]))\n";
      put("rewrite.py", py);
      ASSERT_EQ(in_dir("/usr/bin/python3 rewrite.py " + name + ".o").status, 0);
    }
    expect_refused(name + ".o", c.type, "sym");
  }
  // The same fields against a local symbol go against its section: refused alike.
  ASSERT_NO_FATAL_FAILURE(assemble("local",
                                   "        .data\nhere:   .word 1\n        .text\n"
                                   "        .reloc 0f, R_SPARC_HIX22, here\n0:      sethi 0, %g1\n"));
  auto r = in_dir(progtest::ek_binary() + " -shared -o local.so local.o");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find(std::string("relocation R_SPARC_HIX22 against `")), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(refusal), std::string::npos) << r.output;
  // A field the dynamic linker applies still goes to it.
  ASSERT_NO_FATAL_FAILURE(assemble("hi",
                                   "        .data\n        .global sym\nsym:    .word 1\n        .text\n"
                                   "        sethi %hi(sym), %g1\n        or %g1, %lo(sym), %g1\n"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -z notext -o hi.so hi.o"));
  auto relocs = readelf("-r hi.so").output;
  EXPECT_NE(relocs.find("R_SPARC_HI22"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("R_SPARC_LO10"), std::string::npos) << relocs;
}

}  // namespace
