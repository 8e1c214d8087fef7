// A script's PHDRS command end to end: the program headers it names, in its
// order, with the flags and load address it gives and the sections it
// assigns (:text, :data, :note, :tls, :NONE, a PT_INTERP), checked with
// llvm-readelf; the programs run under qemu-sparc (the first with its thread
// pointer set from the PT_TLS the script asked for, a dynamic one through the
// interpreter its PT_INTERP names).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/ek/programs.h"
#include "testutil.h"

namespace {

using progtest::Program;

class PhdrsLink : public Program {};

const char* const main_c = R"(
#include "rt.h"
static const char banner[] = "segments as the script says\n";
_Thread_local unsigned counter = 40;
_Thread_local unsigned scratch;
unsigned table[4] = {1, 2, 3, 4};
unsigned zeroes[32];
int main(void) {
  counter += table[1];
  scratch = counter + zeroes[3];
  rt_puts(banner);
  rt_putu(scratch);
  rt_puts("\n");
  return 0;
}
)";

// A note the program carries in its own PT_NOTE.
const char* const note_s = R"(
        .section .note.tag,"a",@note
        .p2align 2
        .long 4, 4, 1
        .asciz "EKT"
        .long 42
        .section .note.GNU-stack,"",@progbits
)";

const char* const script = R"(
PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  data PT_LOAD AT(0x80000) FLAGS(6);
  note PT_NOTE;
  tls PT_TLS;
  stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
  . = 0x10000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) }
  .note.tag : { *(.note.tag) } :text :note
  . = 0x40000 + (. & 0x1fff);
  .tdata : { *(.tdata .tdata.*) } :data :tls
  .tbss : { *(.tbss .tbss.*) }
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) }
  .comment 0 : { *(.comment) } :NONE
  /DISCARD/ : { *(.note.GNU-stack) }
}
)";

// The rows of llvm-readelf -l: program headers, then the section mapping.
struct program_header {
  std::string type;
  uint64_t offset, vaddr, paddr, filesz, memsz;
  std::string flags;
};

std::vector<program_header> headers_of(const std::string& text) {
  std::vector<program_header> rows;
  std::istringstream lines(text);
  std::string line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (line.find("Type") != std::string::npos && line.find("Offset") != std::string::npos) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.find_first_not_of(' ') == std::string::npos) break;
    std::istringstream f(line);
    program_header h;
    std::string offset, vaddr, paddr, filesz, memsz;
    if (!(f >> h.type >> offset >> vaddr >> paddr >> filesz >> memsz)) continue;
    std::string word, flags;
    std::vector<std::string> rest;
    while (f >> word) rest.push_back(word);
    // Flags are the words before the alignment.
    for (size_t i = 0; i + 1 < rest.size(); i++) flags += rest[i];
    h.flags = flags;
    h.offset = std::stoull(offset, nullptr, 16);
    h.vaddr = std::stoull(vaddr, nullptr, 16);
    h.paddr = std::stoull(paddr, nullptr, 16);
    h.filesz = std::stoull(filesz, nullptr, 16);
    h.memsz = std::stoull(memsz, nullptr, 16);
    rows.push_back(h);
  }
  return rows;
}

std::vector<std::string> mapping_of(const std::string& text) {
  std::vector<std::string> rows;
  size_t at = text.find("Section to Segment mapping:");
  if (at == std::string::npos) return rows;
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, name, joined;
    if (!(f >> index) || index == "None") break;
    while (f >> name) joined += (joined.empty() ? "" : " ") + name;
    rows.push_back(joined);
  }
  return rows;
}

// The data segment's AT moves all its sections' load addresses alike, so
// they keep their distances (the .tbss and alignment gaps before .bss) and
// the segment covers .bss; the link says nothing.
TEST_F(PhdrsLink, SegmentsAreExactlyTheScriptsInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(assemble("note", note_s));
  put("phdrs.ld", script);
  ASSERT_NO_FATAL_FAILURE(link("-T phdrs.ld -o prog start.o main.o note.o rt.o"));
  auto r = run("prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "segments as the script says\n42\n");

  std::string listing = readelf("-lW prog").output;
  std::vector<program_header> rows = headers_of(listing);
  ASSERT_EQ(rows.size(), 5u) << listing;
  EXPECT_EQ(rows[0].type, "LOAD");
  EXPECT_EQ(rows[1].type, "LOAD");
  EXPECT_EQ(rows[2].type, "NOTE");
  EXPECT_EQ(rows[3].type, "TLS");
  EXPECT_EQ(rows[4].type, "GNU_STACK");
  // The text segment holds the file and program headers from its first byte.
  EXPECT_EQ(rows[0].offset, 0u) << listing;
  EXPECT_EQ(rows[0].vaddr, 0x10000u) << listing;
  EXPECT_EQ(rows[0].flags, "RE") << listing;
  // The data segment: at 0x40000 as the script places it, loaded at the AT address.
  EXPECT_EQ(rows[1].vaddr & ~uint64_t{0x1fff}, 0x40000u) << listing;
  EXPECT_EQ(rows[1].paddr, 0x80000u) << listing;
  EXPECT_EQ(rows[3].paddr, 0x80000u) << listing;
  EXPECT_EQ(rows[1].flags, "RW") << listing;
  EXPECT_GT(rows[1].memsz, rows[1].filesz) << listing;
  EXPECT_EQ(rows[2].filesz, 20u) << listing;
  EXPECT_EQ(rows[4].flags, "RW") << listing;

  std::vector<std::string> mapping = mapping_of(listing);
  ASSERT_EQ(mapping.size(), 5u) << listing;
  EXPECT_EQ(mapping[0], ".text .rodata .note.tag") << listing;
  EXPECT_EQ(mapping[1], ".tdata .data .bss") << listing;
  EXPECT_EQ(mapping[2], ".note.tag") << listing;
  EXPECT_EQ(mapping[3], ".tdata .tbss") << listing;
  EXPECT_EQ(mapping[4], "") << listing;
  // .comment was assigned to no segment.
  EXPECT_NE(listing.find("None   .comment"), std::string::npos) << listing;
}

// Many headers, named in an order of their own: the output keeps the script's
// order, and each section lands in the headers its list names (a name given
// twice in PHDRS makes two headers that both take the section), whatever the
// order of the sections.
TEST_F(PhdrsLink, ManyHeadersKeepTheScriptsOrder) {
  ASSERT_NO_FATAL_FAILURE(
      compile("plain.c", "#include \"rt.h\"\nint main(void) { rt_puts(\"in order\\n\"); return 0; }\n"));
  std::string notes, phdrs = "  text PT_LOAD FILEHDR PHDRS;\n", placed;
  const int count = 24;
  // Header k is n((k * 7) % count): the notes' sections come in another order.
  for (int k = 0; k < count; k++) phdrs += "  n" + std::to_string((k * 7) % count) + " PT_NOTE;\n";
  phdrs += "  n5 PT_NOTE;\n  data PT_LOAD;\n";
  for (int i = 0; i < count; i++) {
    std::string name = ".note.n" + std::to_string(i);
    notes += "  .section " + name + ",\"a\",@note\n  .p2align 2\n  .long 4, 4, " + std::to_string(i) +
             "\n  .asciz \"EKT\"\n  .long " + std::to_string(i) + "\n";
    placed += "  " + name + " : { *(" + name + ") } :text :n" + std::to_string(i) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(assemble("notes", notes + "  .section .note.GNU-stack,\"\",@progbits\n"));
  put("many.ld", "PHDRS\n{\n" + phdrs + "}\nSECTIONS\n{\n  . = 0x10000 + SIZEOF_HEADERS;\n" +
                     "  .text : { *(.text .text.*) } :text\n  .rodata : { *(.rodata .rodata.*) }\n" + placed +
                     "  . = 0x40000;\n  .data : { *(.data .data.*) } :data\n"
                     "  .bss : { *(.bss .bss.*) *(COMMON) }\n  /DISCARD/ : { *(.note.GNU-stack) }\n}\n");
  ASSERT_NO_FATAL_FAILURE(link("-T many.ld -o prog start.o plain.o notes.o rt.o"));

  std::string listing = readelf("-lW prog").output;
  std::vector<program_header> rows = headers_of(listing);
  std::vector<std::string> mapping = mapping_of(listing);
  ASSERT_EQ(rows.size(), size_t{count} + 3) << listing;
  ASSERT_EQ(mapping.size(), rows.size()) << listing;
  EXPECT_EQ(rows[0].type, "LOAD");
  std::string all_notes;
  for (int i = 0; i < count; i++) all_notes += " .note.n" + std::to_string(i);
  EXPECT_EQ(mapping[0], ".text .rodata" + all_notes) << listing;
  for (int k = 0; k < count; k++) {
    EXPECT_EQ(rows[1 + k].type, "NOTE") << k;
    EXPECT_EQ(mapping[1 + k], ".note.n" + std::to_string((k * 7) % count)) << k;
    EXPECT_EQ(rows[1 + k].filesz, 20u) << k;
  }
  EXPECT_EQ(rows[count + 1].type, "NOTE");
  EXPECT_EQ(mapping[count + 1], ".note.n5") << listing;
  EXPECT_EQ(rows[count + 2].type, "LOAD");
  EXPECT_EQ(mapping[count + 2].find(".note"), std::string::npos) << listing;
  auto r = run("prog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "in order\n");
}

// A dynamic program whose script names its PT_INTERP: the header holds .interp
// alone (the sections after it, without a list of their own, stay in the text
// segment only), comes before the loadable segments, and the system starts the
// program through the interpreter it names.
TEST_F(PhdrsLink, InterpHeaderHoldsTheInterpreterName) {
  ASSERT_NO_FATAL_FAILURE(compile("lib.c", "int lib_value(void) { return 42; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -o libv.so lib.o"));
  ASSERT_NO_FATAL_FAILURE(compile("dyn.c",
                                  "#include \"rt.h\"\nint lib_value(void);\n"
                                  "int main(void) { rt_puts(\"through the interpreter \"); rt_putu(lib_value()); "
                                  "rt_puts(\"\\n\"); return 0; }\n"));
  put("interp.ld", R"(
PHDRS
{
  headers PT_PHDR PHDRS;
  interp PT_INTERP;
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
  dynamic PT_DYNAMIC;
}
SECTIONS
{
  . = 0x10000 + SIZEOF_HEADERS;
  .interp : { *(.interp) } :text :interp
  .hash : { *(.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.text .rela.data .rela.bss .rela.got) }
  .rela.plt : { *(.rela.plt) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x10000) + (. & 0xffff);
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got.plt) *(.got) } :data
  .plt : { *(.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.dynbss) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.note.GNU-stack) }
}
)");
  const std::string interpreter = EK_SPARC_LOADER;
  ASSERT_NO_FATAL_FAILURE(link("-T interp.ld --hash-style=sysv --dynamic-linker=" + interpreter +
                               " -o prog start.o dyn.o rt.o libv.so -rpath-link ."));

  std::string listing = readelf("-lW prog").output;
  std::vector<program_header> rows = headers_of(listing);
  std::vector<std::string> mapping = mapping_of(listing);
  std::vector<std::string> types;
  for (const program_header& h : rows) types.push_back(h.type);
  ASSERT_EQ(types, (std::vector<std::string>{"PHDR", "INTERP", "LOAD", "LOAD", "DYNAMIC"})) << listing;
  ASSERT_EQ(mapping.size(), 5u) << listing;
  EXPECT_EQ(mapping[1], ".interp") << listing;
  EXPECT_EQ(mapping[2].rfind(".interp .hash .dynsym .dynstr", 0), 0u) << listing;
  EXPECT_EQ(mapping[4], ".dynamic") << listing;
  EXPECT_NE(listing.find("[Requesting program interpreter: " + interpreter + "]"), std::string::npos) << listing;
  EXPECT_EQ(rows[1].filesz, interpreter.size() + 1) << listing;

  auto r = in_dir("EK_LOADER_LIBRARY_PATH=. " + std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "through the interpreter 42\n");
}

// A section assigned to a program header the script does not name is reported.
TEST_F(PhdrsLink, UnknownProgramHeaderNameIsAnError) {
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(assemble("note", note_s));
  put("bad.ld",
      "PHDRS { text PT_LOAD FILEHDR PHDRS; }\n"
      "SECTIONS { . = 0x10000 + SIZEOF_HEADERS; .text : { *(.text*) } :text\n"
      "  .data : { *(.data*) } :nowhere }\n");
  auto r = in_dir(progtest::ek_binary() + " -T bad.ld -o bad start.o main.o note.o rt.o");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("section `.data' assigned to non-existent phdr `nowhere'"), std::string::npos) << r.output;
}

// The faults of a PHDRS command, each a failed link with its message.
TEST_F(PhdrsLink, FaultyCommandsFailWithTheirMessage) {
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c));
  ASSERT_NO_FATAL_FAILURE(assemble("note", note_s));
  const std::string sections =
      "SECTIONS { . = 0x10000 + SIZEOF_HEADERS; .text : { *(.text*) } :text\n"
      "  .note.tag : { *(.note.tag) } :text :note .data : { *(.data*) } }\n";
  struct row {
    const char* what;
    std::string script;
    const char* message;
  } rows[] = {
      {"unknown type", "PHDRS { text PT_TEXT; note PT_NOTE; }\n" + sections,
       "unknown phdr type `PT_TEXT' (try integer literal)"},
      {"unknown qualifier", "PHDRS { text PT_LOAD FILEHDR PHDRS LOUD; note PT_NOTE; }\n" + sections,
       "PHDRS syntax error at `LOUD'"},
      {"FLAGS without value", "PHDRS { text PT_LOAD FLAGS; note PT_NOTE; }\n" + sections,
       "PHDRS syntax error at `FLAGS'"},
      {"headers after a bare load", "PHDRS { first PT_LOAD; text PT_LOAD FILEHDR PHDRS; note PT_NOTE; }\n" + sections,
       "PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them"},
      {"no assignment", "PHDRS { text PT_LOAD; }\nSECTIONS { .text : { *(.text*) } .data : { *(.data*) } }\n",
       "no sections assigned to phdrs"},
      {"headers in a note", "PHDRS { text PT_LOAD FILEHDR PHDRS; note PT_NOTE FILEHDR; }\n" + sections,
       "error: non-load segment 1 includes file header and/or program header"},
      {"no room for the headers",
       "PHDRS { text PT_LOAD FILEHDR PHDRS; }\n"
       "SECTIONS { . = 0x20; .text : { *(.text*) } :text .data : { *(.data*) } }\n",
       "not enough room for program headers, try linking with -N"},
      {"uncovered PT_PHDR", "PHDRS { headers PT_PHDR PHDRS; text PT_LOAD; note PT_NOTE; }\n" + sections,
       "error: PHDR segment not covered by LOAD segment"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("bad.ld", r.script);
    auto result = in_dir(progtest::ek_binary() + " -T bad.ld -o bad start.o main.o note.o rt.o");
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    EXPECT_NE(in_dir("test -e bad").status, 0) << result.output;
  }
}

}  // namespace
