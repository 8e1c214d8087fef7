// Whole links through build/bin/ek for front-end options that reach the
// layout: the entry symbol pulls in the archive member that defines it, the
// export list puts symbols in the .dynsym of a PIE and of a dynamic
// executable, --remap-inputs stands one file for another, and naming a
// plugin this build cannot load or giving a shared object as --just-symbols
// ends the link; an out-of-range relocation is named in full.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "tests/ek/ek_e2e_fixture.h"

namespace {

class FrontOptions : public e2e::Link {
 protected:
  std::string tag() const override { return "front-options"; }
  std::string quibar() const { return std::string(EK_TOOLS_DIR) + "/quibar"; }
  bool in_dynsym(const std::string& file, const std::string& name) {
    auto r = readelf("--dyn-syms " + file);
    return r.output.find(" " + name + "\n") != std::string::npos;
  }
};

// -e and ENTRY name a symbol that only an archive member defines: the member is
// loaded and its address becomes the entry point, as with -u.
TEST_F(FrontOptions, EntrySymbolLoadsTheArchiveMemberThatDefinesIt) {
  assemble("main", "  .text\n  .globl helper\nhelper:\n  retl\n   nop\n");
  assemble("entry", "  .text\n  .globl begin\n  .type begin,@function\nbegin:\n  call helper\n   nop\n");
  ASSERT_EQ(in_dir(quibar() + " libentry.a entry.o").status, 0);
  put("entry.ld", "ENTRY(begin)\nSECTIONS { .text 0x10000 : { *(.text) } }\n");
  struct row {
    const char* options;
  } rows[] = {{"-e begin -Ttext=0x10000"}, {"-T entry.ld"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.options);
    auto link = ek(std::string(r.options) + " -o out main.o libentry.a");
    ASSERT_EQ(link.status, 0) << link.output;
    auto begin = symbol("out", "begin");
    ASSERT_TRUE(begin.has_value());
    auto header = readelf("-h out");
    char expected[32];
    snprintf(expected, sizeof expected, "0x%llx", static_cast<unsigned long long>(begin->value));
    EXPECT_NE(header.output.find("Entry point address:               " + std::string(expected)), std::string::npos)
        << header.output;
  }
  // A numeric entry from the command line is an address, not a symbol to load.
  auto numeric = ek("-e 0x10040 -Ttext=0x10000 -o num main.o libentry.a");
  ASSERT_EQ(numeric.status, 0) << numeric.output;
  EXPECT_FALSE(symbol("num", "begin").has_value());
}

// --export-dynamic-symbol and --export-dynamic-symbol-list export a defined
// symbol of a PIE and of an executable that is not position independent but
// dynamic (it links against a shared object); without them it stays out of
// .dynsym.
TEST_F(FrontOptions, ExportListPutsSymbolsInTheDynsym) {
  assemble("pie",
           "  .text\n  .globl _start\n_start:\n  retl\n   nop\n"
           "  .globl keepme\n  .type keepme,@function\nkeepme:\n  retl\n   nop\n"
           "  .globl other\n  .type other,@function\nother:\n  retl\n   nop\n");
  assemble("lib", "  .text\n  .globl lib_f\n  .type lib_f,@function\nlib_f:\n  retl\n   nop\n");
  ASSERT_EQ(ek("-shared -o libf.so lib.o").status, 0);
  put("exports.list", "{ keepme; };\n");
  put("wild.list", "{\n  keep*;\n};\n");
  struct kind {
    const char* inputs;
    const char* type;  // what llvm-readelf -h says of the output
  } kinds[] = {
      {"-pie pie.o", "DYN (Shared object file)"},
      {"pie.o libf.so", "EXEC (Executable file)"},
  };
  struct row {
    const char* options;
    bool keepme;
  } rows[] = {
      {"", false},
      {"--export-dynamic-symbol=keepme", true},
      {"--export-dynamic-symbol keepme", true},
      {"--export-dynamic-symbol=keep*", true},
      {"--export-dynamic-symbol-list=exports.list", true},
      {"--export-dynamic-symbol-list wild.list", true},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.inputs);
    for (const row& r : rows) {
      SCOPED_TRACE(r.options);
      auto link = ek(std::string(r.options) + " -o out " + k.inputs);
      ASSERT_EQ(link.status, 0) << link.output;
      EXPECT_NE(readelf("-h out").output.find(k.type), std::string::npos);
      EXPECT_NE(readelf("-S out").output.find(".dynsym"), std::string::npos);
      EXPECT_EQ(in_dynsym("out", "keepme"), r.keepme);
      EXPECT_FALSE(in_dynsym("out", "other"));
    }
  }
  // A relocatable link drops the export list.
  auto partial = ek("-r --export-dynamic-symbol-list=exports.list -o partial.o pie.o");
  EXPECT_EQ(partial.status, 0) << partial.output;
}

// --remap-inputs stands a file for each input its pattern matches, or drops
// the input for /dev/null; the program linked runs the file stood in.
TEST_F(FrontOptions, RemapInputsStandsAFileForTheInputsItMatches) {
  ASSERT_NO_FATAL_FAILURE(start_code());
  ASSERT_NO_FATAL_FAILURE(compile("main", "int main(void) { return 42; }\n"));
  ASSERT_NO_FATAL_FAILURE(compile("seven", "int main(void) { return 7; }\n"));
  struct row {
    const char* options;
    int status;
  } rows[] = {
      {"--remap-inputs=wanted.o=main.o start.o wanted.o", 42},
      {"--remap-inputs want*.o=seven.o start.o wanted.o", 7},
      {"--remap-inputs=extra.o=/dev/null --remap-inputs=wanted.o=seven.o start.o wanted.o extra.o", 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.options);
    auto link = ek(std::string("-o out ") + r.options);
    ASSERT_EQ(link.status, 0) << link.output;
    EXPECT_EQ(link.output, "");
    EXPECT_EQ(qemu("out").status, r.status);
  }
}

// A plugin this build cannot load ends the link before anything is written.
TEST_F(FrontOptions, NamingAPluginThatCannotBeLoadedFails) {
  assemble("start", "  .text\n  .globl _start\n_start:\n  retl\n   nop\n");
  auto r = ek("-plugin /nonexistent.so -o out start.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("/nonexistent.so: error loading plugin"), std::string::npos) << r.output;
  EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
}

// A shared object given with --just-symbols is refused as it is loaded: the
// link ends with that message as its last word and leaves no output.
TEST_F(FrontOptions, JustSymbolsOfASharedObjectEndsTheLink) {
  assemble("start", "  .text\n  .globl _start\n_start:\n  retl\n   nop\n");
  assemble("lib", "  .text\n  .globl lib_f\n  .type lib_f,@function\nlib_f:\n  retl\n   nop\n");
  ASSERT_EQ(ek("-shared -o libf.so lib.o").status, 0);
  auto r = ek("-o out start.o --just-symbols=libf.so");
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string said = "libf.so: --just-symbols may not be used on DSO\n";
  ASSERT_GE(r.output.size(), said.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - said.size()), said) << r.output;
  EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
}

// A branch whose target lies beyond its field's reach fails the link, and the
// message names the relocation type, the symbol and where the branch sits.
TEST_F(FrontOptions, OutOfRangeRelocationNamesItsTypeAndSymbol) {
  assemble("far",
           "  .text\n  .globl _start\n_start:\n  ba far_away\n   nop\n"
           "  .section .far,\"ax\",@progbits\n  .globl far_away\nfar_away:\n  retl\n   nop\n");
  put("far.ld", "SECTIONS { .text 0x10000 : { *(.text) } .far 0x2000000 : { *(.far) } }\n");
  auto r = ek("-T far.ld -o out far.o");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("far.o:(.text+0x0): relocation truncated to fit: R_SPARC_WDISP22 against symbol `far_away'"),
            std::string::npos)
      << r.output;
  EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// -w drops warnings and nothing else: errors and fatal messages are printed
// and fail the link as without it.
TEST_F(FrontOptions, NoWarningsDropsWarningsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_code());
  ASSERT_NO_FATAL_FAILURE(compile("main", "int main(void) { return 0; }\n"));
  struct row {
    const char* arguments;
    int status;
    const char* message;  // "" when nothing at all is printed
  } rows[] = {
      {"-o out main.o", 0, ""},                                       // no entry symbol: a warning
      {"-z frobnicate -o out start.o main.o", 0, ""},                 // an unknown -z keyword: a warning
      {"--build-id -o /dev/null start.o main.o", 0, ""},              // a build ID ignored: a warning
      {"-o out start.o main.o -lnosuch", 1, "cannot find -lnosuch"},  // an error
      {"-o out start.o", 1, "undefined reference to `main'\n"},
      {"-o out start.o main.o --defsym=x=nowhere", 1, "undefined symbol `nowhere' referenced in expression\n"},
      {"-o out start.o main.o --no-such-option", 1, "unrecognized option '--no-such-option'\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arguments);
    auto link = ek(std::string("-w ") + r.arguments);
    EXPECT_EQ(link.status, r.status) << link.output;
    if (*r.message)
      EXPECT_NE(link.output.find(r.message), std::string::npos) << link.output;
    else
      EXPECT_EQ(link.output, "");
  }
}

}  // namespace
