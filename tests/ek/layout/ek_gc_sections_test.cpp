// Section garbage collection end to end: a C program compiled with one section
// per function and object, linked by ek with --gc-sections, loses its unused
// function and data (llvm-readelf) while sections kept by KEEP, by a
// __start_/__stop_ reference and notes stay, and the program still runs under
// qemu-sparc.  --print-gc-sections names every removed section.
#include <gtest/gtest.h>

#include <string>

#include "tests/ek/programs.h"
#include "tests/ek/scratch_fixture.h"
#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

using ektest::write_file;

const std::string program = std::string(progtest::sys_write_c) + R"(
int unused_table[8] = {9, 8, 7, 6, 5, 4, 3, 2};
int used_table[4] = {1, 2, 3, 4};

__attribute__((noinline)) int unused_function(int x) { return unused_table[x & 7] * 13; }
__attribute__((noinline)) int used_helper(int x) { return used_table[x & 3] + 10; }

__attribute__((section("gc_items"), used)) static const int item_a = 20;
__attribute__((section("gc_items"), used)) static const int item_b = 30;
extern const int __start_gc_items[], __stop_gc_items[];

int main(void) {
  int total = used_helper(1);
  for (const int *p = __start_gc_items; p < __stop_gc_items; ++p) total += *p;
  char line[] = "total=00\n";
  line[6] = (char)('0' + total / 10);
  line[7] = (char)('0' + total % 10);
  return sys_write(1, line, 9) == 9 ? 0 : 1;
}
)";

// Nothing refers to these: the KEEP statement keeps one, the note type the other.
const char extras[] = R"(
  .section .kept_table,"a"
  .globl kept_marker
kept_marker:
  .word 0x1234
  .section .dropped_table,"a"
  .globl dropped_marker
dropped_marker:
  .word 0x5678
  .section .note.gc_test,"a",@note
  .word 4, 4, 1
  .ascii "ekt\0"
  .word 7
)";

const char keep_script[] = "SECTIONS { .kept_table : { KEEP(*(.kept_table)) } } INSERT AFTER .rodata;\n";

class GcSections : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "gc_sections"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    put("keep.ld", keep_script);
    ASSERT_NO_FATAL_FAILURE(start_code());
    ASSERT_NO_FATAL_FAILURE(assemble("extras", extras));
    ASSERT_NO_FATAL_FAILURE(compile("prog", program, "-ffunction-sections -fdata-sections"));
  }
  std::string readelf(const std::string& options, const std::string& file) {
    auto r = in_dir(std::string(EK_LLVM_READELF) + " " + options + " " + file);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

bool has_symbol(const std::string& table, const std::string& name) {
  return table.find(" " + name + "\n") != std::string::npos;
}

TEST_F(GcSections, UnusedCodeAndDataGoWhileKeptSectionsStayAndTheProgramRuns) {
  auto r = in_dir(ek + " --gc-sections -o prog start.o prog.o extras.o -T keep.ld");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");

  std::string symbols = readelf("-s --wide", "prog");
  struct {
    const char* name;
    bool kept;
  } expected[] = {
      {"main", true},
      {"used_helper", true},
      {"used_table", true},
      {"kept_marker", true},
      {"unused_function", false},
      {"unused_table", false},
      {"dropped_marker", false},
  };
  for (auto& e : expected) EXPECT_EQ(has_symbol(symbols, e.name), e.kept) << e.name << "\n" << symbols;

  std::string sections = readelf("-S --wide", "prog");
  for (const char* name : {" .kept_table ", " gc_items ", " .note.gc_test "})
    EXPECT_NE(sections.find(name), std::string::npos) << name << "\n" << sections;
  EXPECT_EQ(sections.find(".dropped_table"), std::string::npos) << sections;

  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "total=62\n");  // used_table[1] + 10 + 20 + 30
}

// The collection reads every .eh_frame before the layout decides where it
// goes; a script that discards them all must still link cleanly (under the
// sanitizers, what that early read kept must not leak) and the program run.
TEST_F(GcSections, DiscardedUnwindTablesAfterCollection) {
  ASSERT_NO_FATAL_FAILURE(compile("unwind", program, "-ffunction-sections -fdata-sections -funwind-tables"));
  put("discard.ld", "SECTIONS { /DISCARD/ : { *(.eh_frame) } } INSERT AFTER .text;\n");
  auto r = in_dir(ek + " --gc-sections -o prog start.o unwind.o -T discard.ld");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readelf("-S --wide", "prog").find(".eh_frame"), std::string::npos);
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "total=62\n");
}

TEST_F(GcSections, WithoutTheOptionNothingIsRemoved) {
  auto r = in_dir(ek + " -o prog start.o prog.o extras.o -T keep.ld");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string symbols = readelf("-s --wide", "prog");
  for (const char* name : {"unused_function", "unused_table", "dropped_marker"})
    EXPECT_TRUE(has_symbol(symbols, name)) << name;
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.output, "total=62\n");
}

TEST_F(GcSections, PrintGcSectionsNamesEachRemovedSection) {
  auto r = in_dir(ek + " --gc-sections --print-gc-sections -o prog start.o prog.o extras.o -T keep.ld");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"removing unused section '.text.unused_function' in file 'prog.o'",
                           "removing unused section '.data.unused_table' in file 'prog.o'",
                           "removing unused section '.dropped_table' in file 'extras.o'"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  for (const char* kept : {"'.text.main'", "'.text.used_helper'", "'.kept_table'", "'gc_items'", "'.note.gc_test'"})
    EXPECT_EQ(r.output.find(kept), std::string::npos) << kept << "\n" << r.output;
}

// The lines of a link's output that name removed sections.
std::string removals(const std::string& output) {
  std::string found;
  size_t at = 0;
  for (size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = output.substr(at, end + 1 - at);
    if (line.find("removing unused section") != std::string::npos) found += line;
  }
  return found;
}

// An image is made from the same ELF objects, and their sections are collected
// by the same rules whatever form the output takes: each format removes what
// the ELF link removes, and keeps the items of every input that a
// __start_/__stop_ reference reaches.  With -z start-stop-gc they go as they
// do from an ELF output (and the link fails on the symbols they defined).
TEST_F(GcSections, ImageOutputsRemoveWhatTheElfLinkRemoves) {
  ASSERT_NO_FATAL_FAILURE(assemble("more_items", "  .section gc_items,\"a\"\n  .word 12\n"));
  const std::string inputs = " --print-gc-sections start.o prog.o extras.o more_items.o -T keep.ld";
  for (const char* options : {"--gc-sections", "--gc-sections -z start-stop-gc"}) {
    SCOPED_TRACE(options);
    auto elf = in_dir(ek + " " + options + " -o prog" + inputs);
    EXPECT_NE(elf.output.find("removing unused section '.text.unused_function' in file 'prog.o'"), std::string::npos)
        << elf.output;
    bool start_stop_gc = std::string(options).find("start-stop-gc") != std::string::npos;
    EXPECT_EQ(elf.output.find("'gc_items' in file 'more_items.o'") != std::string::npos, start_stop_gc) << elf.output;
    EXPECT_EQ(elf.status, start_stop_gc ? 1 : 0) << elf.output;
    for (const char* format : {"binary", "ihex", "srec", "symbolsrec", "tekhex", "verilog"}) {
      auto r = in_dir(ek + " " + options + " --oformat " + format + " -o prog." + format + inputs);
      EXPECT_EQ(r.status, elf.status) << format << "\n" << r.output;
      if (!start_stop_gc) {
        EXPECT_EQ(r.output, elf.output) << format;
      }
      EXPECT_EQ(removals(r.output), removals(elf.output)) << format;
    }
  }
}

// With -z start-stop-gc no __start_/__stop_ reference keeps its section, even
// though each SPARC address takes two relocations: the items go, and the
// symbols they defined are then undefined.
TEST_F(GcSections, StartStopGcLetsReferencedItemsGo) {
  auto r =
      in_dir(ek + " --gc-sections -z start-stop-gc --print-gc-sections -o prog start.o prog.o extras.o -T keep.ld");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("removing unused section 'gc_items' in file 'prog.o'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("undefined reference to `__start_gc_items'"), std::string::npos) << r.output;
  EXPECT_NE(in_dir("test -e prog").status, 0);
}

// A root given with -u keeps the section that defines it.
TEST_F(GcSections, UndefinedOptionKeepsItsDefinition) {
  auto r = in_dir(ek + " --gc-sections -u unused_function -o prog start.o prog.o extras.o -T keep.ld");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string symbols = readelf("-s --wide", "prog");
  EXPECT_TRUE(has_symbol(symbols, "unused_function")) << symbols;
  EXPECT_TRUE(has_symbol(symbols, "unused_table")) << symbols;
}

// A section group lives or dies whole: one reached member keeps the others
// (the unreferenced .rodata.g1 of the kept COMDAT group stays), and a group
// nothing reaches goes entirely, its .group section too in -r output.
TEST_F(GcSections, SectionGroupIsKeptOrDroppedWhole) {
  ASSERT_NO_FATAL_FAILURE(assemble("groups", R"(
        .section .text.main,"ax",@progbits
        .global _start
_start: call    g1_fn
         nop
        mov     1, %g1
        ta      0x10
        .section .text.g1,"axG",@progbits,g1,comdat
        .global g1_fn
g1_fn:  retl
         nop
        .section .rodata.g1,"aG",@progbits,g1,comdat
        .global g1_data
g1_data: .word 0x11111111
        .section .text.g2,"axG",@progbits,g2,comdat
        .global g2_fn
g2_fn:  retl
         nop
        .section .rodata.g2,"aG",@progbits,g2,comdat
        .global g2_data
g2_data: .word 0x22222222
)"));
  auto r = in_dir(ek + " --gc-sections --print-gc-sections -o groups groups.o");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* gone : {"'.text.g2[g2]'", "'.rodata.g2[g2]'"})
    EXPECT_NE(r.output.find("removing unused section " + std::string(gone) + " in file 'groups.o'"), std::string::npos)
        << gone << "\n"
        << r.output;
  for (const char* kept : {"'.text.g1[g1]'", "'.rodata.g1[g1]'"})
    EXPECT_EQ(r.output.find(kept), std::string::npos) << kept << "\n" << r.output;
  std::string symbols = readelf("-s --wide", "groups");
  for (const char* name : {"g1_fn", "g1_data"}) EXPECT_TRUE(has_symbol(symbols, name)) << name << "\n" << symbols;
  for (const char* name : {"g2_fn", "g2_data"}) EXPECT_FALSE(has_symbol(symbols, name)) << name << "\n" << symbols;
  std::string contents = in_dir(std::string(EK_LLVM_OBJDUMP) + " -s groups").output;
  EXPECT_NE(contents.find("11111111"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("22222222"), std::string::npos) << contents;

  r = in_dir(ek + " -r --gc-sections --print-gc-sections -e _start -o groups-r.o groups.o");
  ASSERT_EQ(r.status, 0) << r.output;
  // The unreached group's own .group section is swept with its members; the
  // kept group's is not.
  const std::string group_gone = "removing unused section '.group' in file 'groups.o'";
  size_t first_gone = r.output.find(group_gone);
  EXPECT_NE(first_gone, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(group_gone, first_gone + 1), std::string::npos) << r.output;
  std::string groups = readelf("--section-groups --wide", "groups-r.o");
  EXPECT_NE(groups.find("COMDAT group section"), std::string::npos) << groups;
  EXPECT_NE(groups.find("[g1] contains 2 sections"), std::string::npos) << groups;
  EXPECT_NE(groups.find(".rodata.g1"), std::string::npos) << groups;
  EXPECT_EQ(groups.find("g2"), std::string::npos) << groups;
  std::string sections = readelf("-S --wide", "groups-r.o");
  size_t group_sections = 0;
  for (size_t at = 0; (at = sections.find(" .group ", at)) != std::string::npos; at++) group_sections++;
  EXPECT_EQ(group_sections, 1u) << sections;
  EXPECT_EQ(sections.find(".text.g2"), std::string::npos) << sections;
  EXPECT_EQ(sections.find(".rodata.g2"), std::string::npos) << sections;
}

// A __patchable_function_entries section must name the code it belongs to
// (SHF_LINK_ORDER) for collection to keep or drop it with that code; one that
// names none stops the link, found in an input of many sections.
TEST_F(GcSections, PatchableEntriesNeedTheirLinkedToSection) {
  struct {
    const char* name;
    const char* flags;
    bool links;
  } cases[] = {{"linked", "\"ao\",@progbits,_start", true}, {"unlinked", "\"a\",@progbits", false}};
  for (const auto& c : cases) {
    std::string source =
        "        .section .text.f,\"ax\",@progbits\n        .global _start\n_start: retl\n         nop\n";
    for (int i = 0; i < 40; i++)
      source += "        .section .rodata.k" + std::to_string(i) + ",\"a\",@progbits\n        .word " +
                std::to_string(i) + "\n";
    source += std::string("        .section __patchable_function_entries,") + c.flags + "\n        .word _start\n";
    ASSERT_NO_FATAL_FAILURE(assemble(c.name, source.c_str()));
    auto r = in_dir(ek + " --gc-sections -o " + c.name + " " + c.name + ".o");
    const std::string message = std::string(c.name) +
                                ".o(__patchable_function_entries): error: need linked-to "
                                "section for --gc-sections";
    if (c.links) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output.find(message), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
  }
}

// Kept debugging information keeps the debugging sections it refers to: a
// reference from .debug_info to the debugging member of a group keeps that
// group, its code too, while a group only its own members refer to goes; the
// references of an input whose debugging sections are all kept keep nothing.
TEST_F(GcSections, DebugReferencesKeepTheGroupsTheyReach) {
  ASSERT_NO_FATAL_FAILURE(assemble("debugrefs", R"(
        .section .text.main,"ax",@progbits
        .global _start
_start: retl
         nop
        .section .debug_info,"",@progbits
        .word .Linfo_g1
        .word .Lstart
        .section .debug_abbrev,"",@progbits
.Lstart: .byte 0
        .section .text.g1,"axG",@progbits,g1,comdat
        .global g1_fn
g1_fn:  retl
         nop
        .section .debug_g1,"G",@progbits,g1,comdat
.Linfo_g1: .word 0x11111111
        .section .text.g2,"axG",@progbits,g2,comdat
        .global g2_fn
g2_fn:  retl
         nop
        .section .debug_g2,"G",@progbits,g2,comdat
        .word 0x22222222
)"));
  ASSERT_NO_FATAL_FAILURE(assemble("alldebug", R"(
        .section .text.other,"ax",@progbits
        .global other_fn
other_fn: retl
         nop
        .section .text.used,"ax",@progbits
        .global used_fn
used_fn: retl
         nop
        .section .debug_info,"",@progbits
        .word .Labbrev
        .word .text.other
        .section .debug_abbrev,"",@progbits
.Labbrev: .byte 0
)"));
  auto r = in_dir(ek + " --gc-sections --print-gc-sections -u used_fn -o debugrefs debugrefs.o alldebug.o");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* gone : {"'.text.g2[g2]' in file 'debugrefs.o'", "'.debug_g2[g2]' in file 'debugrefs.o'",
                           "'.text.other' in file 'alldebug.o'"})
    EXPECT_NE(r.output.find("removing unused section " + std::string(gone)), std::string::npos) << gone << "\n"
                                                                                                << r.output;
  for (const char* kept : {"'.text.g1[g1]'", "'.debug_g1[g1]'", "'.debug_info'", "'.debug_abbrev'", "'.text.used'"})
    EXPECT_EQ(r.output.find(kept), std::string::npos) << kept << "\n" << r.output;
  std::string symbols = readelf("-s --wide", "debugrefs");
  EXPECT_TRUE(has_symbol(symbols, "g1_fn")) << symbols;
  EXPECT_FALSE(has_symbol(symbols, "g2_fn")) << symbols;
  EXPECT_FALSE(has_symbol(symbols, "other_fn")) << symbols;
}

// In a shared library the first input also holds the linker's dynamic
// sections: they stay, exported code stays, and the removed sections of each
// input are named in the input's order.
TEST_F(GcSections, SharedLibraryKeepsExportsAndNamesRemovedSectionsInOrder) {
  ASSERT_NO_FATAL_FAILURE(assemble("lib", R"(
        .section .text.exported,"ax",@progbits
        .global exported
        .type exported,@function
exported:
        retl
         nop
        .section .text.hidden_a,"ax",@progbits
        .global hidden_a
        .hidden hidden_a
hidden_a:
        retl
         nop
        .section .data.hidden_b,"aw",@progbits
        .global hidden_b
        .hidden hidden_b
hidden_b:
        .word 1
        .section .text.local_c,"ax",@progbits
local_c:
        retl
         nop
)"));
  auto r = in_dir(ek + " -shared --gc-sections --print-gc-sections -o lib.so lib.o");
  ASSERT_EQ(r.status, 0) << r.output;
  size_t at = 0;
  for (const char* name : {".text.hidden_a", ".data.hidden_b", ".text.local_c"}) {
    size_t found = r.output.find(std::string("removing unused section '") + name + "' in file 'lib.o'", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.output;
    at = found;
  }
  EXPECT_EQ(r.output.find("'.text.exported'"), std::string::npos) << r.output;
  std::string symbols = readelf("--dyn-syms --wide", "lib.so");
  EXPECT_TRUE(has_symbol(symbols, "exported")) << symbols;
  std::string sections = readelf("-S --wide", "lib.so");
  for (const char* name : {" .dynsym ", " .dynstr ", " .dynamic "})
    EXPECT_NE(sections.find(name), std::string::npos) << name << "\n" << sections;
}

// A global that the version script makes local is no root of a shared
// library: nothing references it, so its section goes and is named, with the
// data only it used, while the global the script exports stays.
TEST_F(GcSections, VersionScriptLocalsOfASharedLibraryAreCollected) {
  ASSERT_NO_FATAL_FAILURE(compile("versioned",
                                  "int drop_data = 3;\nint keep_me(void) { return 1; }\n"
                                  "int drop_me(void) { return drop_data; }\n",
                                  "-fPIC -ffunction-sections -fdata-sections"));
  put("v.map", "{ global: keep_me; local: *; };\n");
  auto r = in_dir(ek + " -shared --gc-sections --print-gc-sections --version-script v.map -o lib.so versioned.o");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : {".text.drop_me", ".data.drop_data"})
    EXPECT_NE(r.output.find(std::string("removing unused section '") + name + "' in file 'versioned.o'"),
              std::string::npos)
        << name << "\n"
        << r.output;
  EXPECT_EQ(r.output.find("'.text.keep_me'"), std::string::npos) << r.output;
  std::string symbols = readelf("--syms --dyn-syms --wide", "lib.so");
  EXPECT_TRUE(has_symbol(symbols, "keep_me")) << symbols;
  EXPECT_FALSE(has_symbol(symbols, "drop_me")) << symbols;
  EXPECT_FALSE(has_symbol(symbols, "drop_data")) << symbols;
  // The output's code is keep_me's alone.
  put("sizes.py",
      "from elftools.elf.elffile import ELFFile\n"
      "f = ELFFile(open('lib.so', 'rb'))\n"
      "keep_me = f.get_section_by_name('.dynsym').get_symbol_by_name('keep_me')[0]\n"
      "print(f.get_section_by_name('.text')['sh_size'] == keep_me['st_size'] > 0)\n");
  auto sizes = in_dir(std::string(EK_PYTHON) + " sizes.py");
  EXPECT_EQ(sizes.output, "True\n");
}

}  // namespace
