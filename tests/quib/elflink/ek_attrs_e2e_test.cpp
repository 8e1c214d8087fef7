// Object attributes, program property notes and expression symbols end to
// end: llvm-mc objects with .gnu.attributes and .note.gnu.property sections
// linked by ek, the written sections decoded in Python and read back with
// llvm-readelf; incompatible and malformed attribute sections failing the
// link; and a program whose relocations name symbols patched to STT_RELC and
// STT_SRELC, run under qemu-sparc.
#include <gtest/gtest.h>

#include <string>

#include "tests/ek/scratch_fixture.h"
#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

using ektest::read_file;
using ektest::write_file;

// Prints one line per attribute of a file's .gnu.attributes section
// ("vendor tag value") after the section's type, or "none".
const char* const attributes_decoder = R"(import struct, sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
s = f.get_section_by_name('.gnu.attributes')
if s is None:
    print('none'); sys.exit(0)
print('type', s['sh_type'])
d = s.data()
assert d[:1] == b'A', d
def uleb(p):
    v = shift = 0
    while True:
        b = d[p]; p += 1
        v |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: return v, p
def text(p):
    q = d.index(b'\0', p)
    return d[p:q].decode(), q + 1
p = 1
while p < len(d):
    length, = struct.unpack('>I', d[p:p + 4])
    end = p + length
    vendor, q = text(p + 4)
    while q < end:
        start = q
        sub, q = uleb(q)
        sublen, = struct.unpack('>I', d[q:q + 4]); q += 4
        assert sub == 1 and start + sublen == end, (sub, sublen)
        while q < end:
            tag, q = uleb(q)
            if tag == 32:
                i, q = uleb(q); v, q = text(q); value = '%d,%s' % (i, v)
            elif tag & 1:
                value, q = text(q)
            else:
                i, q = uleb(q); value = '0x%x' % i
            print(vendor, tag, value)
    assert q == end
    p = end
)";

// Prints the properties of a file's .note.gnu.property section, one
// "type value" line each, or "none".
const char* const properties_decoder = R"(import struct, sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
s = f.get_section_by_name('.note.gnu.property')
if s is None:
    print('none'); sys.exit(0)
d = s.data()
namesz, descsz, kind = struct.unpack('>III', d[:12])
assert (namesz, kind, d[12:16]) == (4, 5, b'GNU\0') and 16 + descsz == len(d), (namesz, descsz, kind, len(d))
p = 16
while p < len(d):
    t, size = struct.unpack('>II', d[p:p + 8])
    value = struct.unpack('>I', d[p + 8:p + 12])[0] if size == 4 else None
    print('0x%x' % t, 'none' if value is None else '0x%x' % value)
    p += 8 + (size + 3) // 4 * 4
)";

// Sets the type of the named symbols of an object in place: patch.py FILE
// NAME=TYPE...; prints how many symbols it changed.
const char* const symbol_type_patcher = R"(import sys
from elftools.elf.elffile import ELFFile
path = sys.argv[1]
types = dict((a.rsplit('=', 1)[0], int(a.rsplit('=', 1)[1])) for a in sys.argv[2:])
with open(path, 'rb') as f:
    symtab = ELFFile(f).get_section_by_name('.symtab')
    at = [(symtab['sh_offset'] + i * symtab['sh_entsize'] + 12, types[s.name])
          for i, s in enumerate(symtab.iter_symbols()) if s.name in types]
data = bytearray(open(path, 'rb').read())
for offset, kind in at:
    data[offset] = (data[offset] & 0xf0) | kind
open(path, 'wb').write(bytes(data))
print(len(at))
)";

class AttrsEndToEnd : public ektest::ScratchDir {
 protected:
  std::string tag() const override { return "attrs"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    write_file(dir + "/attributes.py", attributes_decoder);
    write_file(dir + "/properties.py", properties_decoder);
    write_file(dir + "/patch.py", symbol_type_patcher);
  }
  ektest::command_result in_dir(const std::string& command) { return ScratchDir::in_dir("timeout 120 " + command); }
  void runtime() { start_code(); }
  std::string decode(const char* script, const std::string& file) {
    auto r = in_dir(std::string(EK_PYTHON) + " " + script + " " + file);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

// An attributes section of the "gnu" vendor with the given attribute bytes.
std::string attributes(const std::string& body) {
  return "  .section .gnu.attributes,\"\",@0x6ffffff5\n  .byte 0x41\n1:\n  .long 2f-1b\n  .asciz \"gnu\"\n"
         "3:\n  .byte 1\n  .long 2f-3b\n" +
         body + "2:\n";
}

const std::string exit_zero = "  .text\n  .globl _start\n_start:\n  mov 1, %g1\n  mov 0, %o0\n  ta 0x10\n";

// The first input gives the output its attributes; later inputs add their
// hardware-capability words (tags 4 and 8).  The program still runs.
TEST_F(AttrsEndToEnd, AttributesMergeAndTheWrittenSectionDecodes) {
  runtime();
  assemble("first", attributes("  .byte 4, 0x10\n  .byte 5\n  .asciz \"first\"\n  .byte 8, 0x01\n"
                               "  .byte 90, 7\n"));
  assemble("second", attributes("  .byte 4, 0x21\n  .byte 5\n  .asciz \"second\"\n  .byte 8, 0x80, 0x02\n"));
  auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c '" +
                  std::string(EK_SOURCE_DIR) + "/examples/hello.c' -o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(ek + " -o hello first.o second.o start.o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(decode("attributes.py", "hello"),
            "type SHT_GNU_ATTRIBUTES\ngnu 4 0x31\ngnu 5 first\ngnu 8 0x101\ngnu 90 0x7\n");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./hello");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Hello from SPARC, linked by ek\n");

  // Without attributes in any input the output has no such section; a
  // relocatable link keeps them too.
  r = in_dir(ek + " -o plain start.o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decode("attributes.py", "plain"), "none\n");
  r = in_dir(ek + " -r -o both.o second.o first.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decode("attributes.py", "both.o"), "type SHT_GNU_ATTRIBUTES\ngnu 4 0x31\ngnu 5 second\ngnu 8 0x101\n");
}

// Incompatible or malformed attributes are reported, and the link goes on:
// the attributes never fail the merge of an input's target data.
TEST_F(AttrsEndToEnd, IncompatibleOrMalformedAttributesAreReported) {
  assemble("start", exit_zero);
  assemble("gnu1", attributes("  .byte 32, 1\n  .asciz \"gnu\"\n"));
  assemble("gnu2", attributes("  .byte 32, 2\n  .asciz \"gnu\"\n"));
  assemble("acme", attributes("  .byte 32, 1\n  .asciz \"acme\"\n"));
  assemble("plain", "  .data\n  .long 1\n");
  // A Tag_File sub-subsection whose length is 0, and one shorter than its own header.
  assemble("zero",
           "  .section .gnu.attributes,\"\",@0x6ffffff5\n  .byte 0x41\n  .long 15\n  .asciz \"gnu\"\n"
           "  .byte 1\n  .long 0\n  .byte 4, 1\n");
  assemble("short",
           "  .section .gnu.attributes,\"\",@0x6ffffff5\n  .byte 0x41\n  .long 15\n  .asciz \"gnu\"\n"
           "  .byte 1\n  .long 4\n  .byte 4, 1\n");
  struct {
    const char* inputs;
    const char* message;
  } cases[] = {
      {"gnu1.o start.o gnu2.o", "error: gnu2.o: object tag '2, gnu' is incompatible with tag '1, gnu'"},
      {"gnu1.o plain.o start.o", "error: plain.o: object tag '0, ' is incompatible with tag '1, gnu'"},
      {"start.o acme.o",
       "error: acme.o: object has vendor-specific contents that must be processed by the 'acme' toolchain"},
      // The first input is copied unchecked; the next one is compared with it.
      {"acme.o start.o", "error: start.o: object tag '0, ' is incompatible with tag '1, acme'"},
      {"start.o zero.o", "zero.o: error: attribute section length too small: 0"},
      {"start.o short.o", "short.o: error: attribute section length too small: 4"},
  };
  for (auto& c : cases) {
    in_dir("rm -f out");
    auto r = in_dir(ek + " -o out " + c.inputs);
    EXPECT_EQ(r.status, 0) << c.inputs << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.inputs << "\n" << r.output;
    EXPECT_EQ(r.output.find("failed to merge target specific data of file"), std::string::npos) << r.output;
    EXPECT_EQ(in_dir("test -e out").status, 0) << c.inputs << ": no output";
  }
  assemble("startgnu", exit_zero + attributes("  .byte 32, 1\n  .asciz \"gnu\"\n"));
  auto r = in_dir(ek + " -o out gnu1.o startgnu.o gnu1.o");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(decode("attributes.py", "out"), "type SHT_GNU_ATTRIBUTES\ngnu 32 1,gnu\n");
}

// A property note around the given properties.
std::string properties(const std::string& props) {
  return "  .section .note.gnu.property,\"a\",@note\n  .p2align 2\n  .long 4, 2f-1f, 5\n  .asciz \"GNU\"\n1:\n" +
         props + "2:\n";
}

TEST_F(AttrsEndToEnd, PropertyNotesMergeIntoOneNote) {
  // Every input takes part, so the two programs carry their start-up code.
  assemble("a", exit_zero + properties("  .long 1, 4, 0x1000\n  .long 0xb0000001, 4, 3\n"
                                       "  .long 0xb0000002, 4, 1\n  .long 0xb0008001, 4, 1\n"));
  assemble("b", properties("  .long 1, 4, 0x4000\n  .long 0xb0000001, 4, 6\n  .long 0xb0008001, 4, 2\n"
                           "  .long 2, 0\n"));
  assemble("c", exit_zero + properties("  .long 0xb0000001, 4, 1\n"));
  assemble("plain", "  .data\n  .long 1\n");
  struct {
    const char* command;
    const char* properties;  // the decoded note
    const char* readelf;     // in llvm-readelf -n, or null when there is no note
  } cases[] = {
      // The larger stack size, common AND bits, all OR bits; an AND property
      // one input lacks goes.
      {"a.o b.o", "0x1 0x4000\n0x2 none\n0xb0000001 0x2\n0xb0008001 0x3\n", "stack size: 0x4000"},
      {"-z stack-size=0x8000 a.o b.o", "0x1 0x8000\n0x2 none\n0xb0000001 0x2\n0xb0008001 0x3\n", "stack size: 0x8000"},
      // An input without a note keeps no AND property alive.
      {"a.o plain.o", "0x1 0x1000\n0xb0008001 0x1\n", "stack size: 0x1000"},
      {"c.o plain.o", "none\n", nullptr},
  };
  for (auto& c : cases) {
    auto r = in_dir(ek + " -o out " + c.command);
    ASSERT_EQ(r.status, 0) << c.command << "\n" << r.output;
    EXPECT_EQ(decode("properties.py", "out"), c.properties) << c.command;
    r = in_dir(std::string(EK_LLVM_READELF) + " -n -l out");
    ASSERT_EQ(r.status, 0) << r.output;
    if (c.readelf) {
      EXPECT_NE(r.output.find(c.readelf), std::string::npos) << c.command << "\n" << r.output;
      EXPECT_NE(r.output.find("NT_GNU_PROPERTY_TYPE_0"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("GNU_PROPERTY"), std::string::npos) << c.command << ": no PT_GNU_PROPERTY\n" << r.output;
    } else {
      EXPECT_EQ(r.output.find("NT_GNU_PROPERTY_TYPE_0"), std::string::npos) << c.command << "\n" << r.output;
    }
    EXPECT_EQ(in_dir(std::string(EK_QEMU_SPARC) + " ./out").status, 0) << c.command;
  }

  // The map file tells what the merge changed.
  auto r = in_dir(ek + " -Map out.map -o out a.o b.o");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string map = read_file(dir + "/out.map");
  for (const char* line :
       {"Merging program properties\n", "Updated property 0xb0000001 (0x2) to merge a.o (0x3) and b.o (0x6)\n",
        "Removed property 0xb0000002 to merge a.o (0x1) and b.o (not found)\n",
        "Updated property 0xb0008001 (0x3) to merge a.o (0x1) and b.o (0x2)\n"})
    EXPECT_NE(map.find(line), std::string::npos) << line << "\n" << map;
}

// Relocations against symbols whose names are expressions and whose type was
// patched to STT_SRELC or STT_RELC: the program checks the values.
TEST_F(AttrsEndToEnd, ExpressionSymbolsAreEvaluatedInAFinalLink) {
  runtime();
  assemble("values",
           "  .data\n  .globl anchor\nanchor:\nbase:\n  .long 0\n  .globl address, below, unsigned_below\n"
           "address:\n  .long \"+:s4:base:#10\"\nbelow:\n  .long \"<:0-:#1:#1\"\n"
           "unsigned_below:\n  .long \"<:0-:#2:#1\"\n");
  write_file(dir + "/main.c",
             "extern const char anchor[];\nextern const unsigned address, below, unsigned_below;\n"
             "int main(void) {\n  if (address != (unsigned)anchor + 0x10) return 1;\n"
             "  if (below != 1) return 2;\n  if (unsigned_below != 0) return 3;\n  return 0;\n}\n");
  auto r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c main.c -o main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_PYTHON) + " patch.py values.o '+:s4:base:#10=9' '<:0-:#1:#1=9' '<:0-:#2:#1=8'");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(r.output, "3\n");
  r = in_dir(ek + " -o prog start.o main.o values.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog");
  EXPECT_EQ(r.status, 0) << r.output;

  // Expressions that cannot be evaluated fail the link with their message.
  struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"/:#1:#0", "division by zero"},
      {"s5:nosym", "undefined symbol reference in complex symbol: nosym"},
      {"+:#1", "malformed complex symbol: +:#1"},
  };
  assemble("entry", exit_zero);
  for (auto& c : bad) {
    assemble("bad", std::string("  .data\n  .long \"") + c.text + "\"\n");
    r = in_dir(std::string(EK_PYTHON) + " patch.py bad.o '" + c.text + "=9'");
    ASSERT_EQ(r.status, 0) << r.output;
    r = in_dir(ek + " -o out entry.o bad.o");
    EXPECT_EQ(r.status, 1) << c.text << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.text << "\n" << r.output;
    EXPECT_NE(in_dir("test -e out").status, 0) << c.text;
  }
}

}  // namespace
