// Linking ELF objects through the generic ELF vector: two llvm-mc objects
// combined into one relocatable ELF output by link orders with a fill, written
// by the ELF writer and checked with llvm-objdump, llvm-readelf and pyelftools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"
#include "quib/link/linker.h"
#include "tests/quib/link_client_fake.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

using strings = std::vector<std::string>;

namespace {

// Writes the source to DIR/NAME.s and assembles it for SPARC with llvm-mc into DIR/NAME.o. A
// failed run is only an EXPECT, so the path comes back anyway, and the missing object shows up
// when open_input is asserted on.
std::string assemble(const std::string& dir, const std::string& name, const std::string& text) {
  std::string src = dir + "/" + name + ".s";
  std::string obj = dir + "/" + name + ".o";
  std::ofstream(src) << text;
  auto r = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + src + "' -o '" + obj + "'");
  EXPECT_EQ(0, r.status) << r.output;
  return obj;
}

// Opens an object through the big-endian ELF32 vector and checks that it is an object file. On
// failure it returns null after reporting, and the caller's ASSERT stops the test.
quib* open_input(const std::string& path) {
  quib* f = quib_open_for_reading(path.c_str(), quib_elf32_big_vec.name);
  EXPECT_NE(nullptr, f);
  if (f) {
    EXPECT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT)) << quib_error_message(quib_error_code());
  }
  return f;
}

// Attaches a new link order to the output section and sets its kind and placement. The caller then
// fills in what the order copies: an input section or fill bytes.
quib_link_order* order(quib* out, quib_section* os, quib_link_order_kind kind, uint64_t offset, uint64_t size) {
  quib_link_order* o = quib_new_link_order(out, os);
  o->kind = kind;
  o->offset = offset;
  o->size = size;
  return o;
}

// The final link's array of output symbols, which the layout replaces by its own ordered one.
quib_symbol** link_symbols = nullptr;

// The generic big-endian vector whose section writes lay the file out first,
// as the final link writes contents only after the symbols are in place.
const quib_target& laid_out_vector() {
  // Built once, on first use, as a copy of the generic vector. Only its section write hook is
  // replaced, so the registered vector is left untouched.
  static const quib_target t = [] {
    quib_target v = quib_elf32_big_vec;
    v.write_section_contents = [](quib* f, quib_section* s, const void* data, uint64_t offset, uint64_t count) {
      // The write made before output has begun stores the final link's symbol array in
      // link_symbols. The layout runs on every write, and a failed layout skips the generic write
      // and returns false.
      if (!f->output_begun) link_symbols = f->symbols;
      return elf_compute_file_layout(f, nullptr) && _quib_generic_write_section_contents(f, s, data, offset, count);
    };
    return v;
  }();
  return t;
}

TEST(GenericElfLink, TwoObjectsIntoARelocatableThroughLinkOrdersWithAFill) {
  linktest::record_scope rs;
  quibtest::registry_scope registry{&quib_elf32_big_vec};
  std::string dir = ektest::scratch_dir("generic-elf-link");
  ASSERT_FALSE(dir.empty());
  // one gives 12 bytes of .text (three instructions) and 8 bytes of .data, with global table at 0
  // and local local_one at 4.
  std::string one = assemble(dir, "one",
                             "  .text\n  .globl alpha\nalpha:\n  nop\n  retl\n  nop\n"
                             "  .data\n  .globl table\ntable:\n  .word 0x11111111\nlocal_one:\n  .word 0x22222222\n");
  // two gives 8 bytes of .text and 3 bytes of .data.
  std::string two = assemble(dir, "two",
                             "  .text\n  .globl beta\nbeta:\n  retl\n  nop\n"
                             "  .data\n  .globl tail\ntail:\n  .byte 0xaa, 0xbb, 0xcc\n");
  quib* in1 = open_input(one);
  quib* in2 = open_input(two);
  ASSERT_TRUE(in1 && in2);

  std::string path = dir + "/out.o";
  quib* out = quib_open_for_writing(path.c_str(), quib_elf32_big_vec.name);
  ASSERT_NE(nullptr, out);
  // Replacing the target before the format is set and before the link table is made makes both
  // create_link_table and final_link use the hooked copy.
  out->target = &laid_out_vector();
  ASSERT_TRUE(quib_format_set(out, QUIB_FORMAT_OBJECT));
  out->flags |= QUIB_F_HAS_SYMS;

  quib_link_context link{};
  link.client_ops = &linktest::recording_ops();
  link.output = out;
  link.output_kind = QUIB_OUTPUT_RELOCATABLE;
  link.link_table = out->target->create_link_table(out);
  ASSERT_NE(nullptr, link.link_table);
  // The inputs are chained in link order, one before two, matching the piece offsets below.
  link.first_input = in1;
  in1->next_input = in2;
  // The symbols of both inputs must be in the link table before final_link. A failure stops the
  // test with the library's message.
  ASSERT_TRUE(_quib_generic_link_add_symbols(in1, &link)) << quib_error_message(quib_error_code());
  ASSERT_TRUE(_quib_generic_link_add_symbols(in2, &link)) << quib_error_message(quib_error_code());

  // .text = one's .text, then two's; .data = one's .data, a fill of 8 bytes, two's .data.
  const uint32_t code = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE;
  const uint32_t data = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA;
  quib_section* text = quib_section_make_or_find(out, ".text");
  quib_section* dat = quib_section_make_or_find(out, ".data");
  ASSERT_TRUE(text && dat);
  quib_section_set_flags(text, code);
  quib_section_set_flags(dat, data);
  text->align_power = 2;
  dat->align_power = 2;
  // The sizes are the sums of the pieces: .text is 12 + 8 = 20, and .data is 8 + 8 fill + 3 = 19.
  quib_section_set_size(text, 20);
  quib_section_set_size(dat, 19);
  const uint8_t pattern[3] = {0xde, 0xad, 0x01};
  struct piece {
    quib* input;
    const char* name;
    quib_section* output;
    uint64_t offset;
  } pieces[] = {{in1, ".text", text, 0}, {in2, ".text", text, 12}, {in1, ".data", dat, 0}, {in2, ".data", dat, 16}};
  for (const piece& p : pieces) {
    quib_section* s = quib_section_by_name(p.input, p.name);
    ASSERT_NE(nullptr, s) << p.name;
    // An input section's output section and offset move its symbols: beta becomes 0 + 12 = 0xc and
    // tail becomes 0x10.
    s->output_section = p.output;
    s->output_offset = p.offset;
    quib_link_order* o = order(out, p.output, QUIB_LINK_ORDER_SECTION, p.offset, s->size);
    o->input_section = s;
    // The fill order is added only once, beside one's .data piece, and covers offsets 8 to 15. The
    // 3-byte pattern repeats and is cut off at 8 bytes, giving de ad 01 de ad 01 de ad.
    if (p.output == dat && p.offset == 0) {
      quib_link_order* fill = order(out, dat, QUIB_LINK_ORDER_DATA, 8, 8);
      fill->fill.fill_size = sizeof pattern;
      fill->fill.fill_bytes = pattern;
    }
  }

  // Cleared so that the value seen after the link comes only from this link's writes.
  link_symbols = nullptr;
  bool linked = out->target->final_link(out, &link);
  // The final link's symbol array lives in the output's pool and goes with it.
  ASSERT_TRUE(linked) << quib_error_message(quib_error_code());
  // The recording client must have received no calls, so the link reported nothing through it.
  EXPECT_EQ(strings{}, linktest::record().calls);
  // The link table is freed before the output is closed.
  _quib_generic_link_table_free(out);
  EXPECT_TRUE(quib_close_file(out)) << quib_error_message(quib_error_code());
  quib_close_file(in2);
  quib_close_file(in1);

  auto dump = ektest::run(std::string(EK_LLVM_OBJDUMP) + " -s -j .text -j .data '" + path + "'");
  ASSERT_EQ(0, dump.status) << dump.output;
  // .text holds one's nop, retl, nop followed by two's retl, nop. The fifth word falls on the 0x10
  // row.
  EXPECT_NE(std::string::npos, dump.output.find(" 0000 01000000 81c3e008 01000000 81c3e008  ")) << dump.output;
  EXPECT_NE(std::string::npos, dump.output.find(" 0010 01000000  ")) << dump.output;
  // The .data rows hold table, local_one, the 8 fill bytes, then tail's three bytes at 0x10.
  EXPECT_NE(std::string::npos, dump.output.find(" 0000 11111111 22222222 dead01de ad01dead  ")) << dump.output;
  EXPECT_NE(std::string::npos, dump.output.find(" 0010 aabbcc  ")) << dump.output;

  auto syms = ektest::run(std::string(EK_LLVM_OBJDUMP) + " -t '" + path + "'");
  ASSERT_EQ(0, syms.status) << syms.output;
  // Each global symbol's value is its input offset plus its piece's output offset. local_one stays
  // local at 4.
  for (const char* line : {"00000000 g       .text\t00000000 alpha", "0000000c g       .text\t00000000 beta",
                           "00000000 g       .data\t00000000 table", "00000010 g       .data\t00000000 tail",
                           "00000004 l       .data\t00000000 local_one"})
    EXPECT_NE(std::string::npos, syms.output.find(line)) << line << "\n" << syms.output;

  auto readelf = ektest::run(std::string(EK_LLVM_READELF) + " --all '" + path + "'");
  EXPECT_EQ(0, readelf.status) << readelf.output;
  // Any warning or error text from llvm-readelf fails the test, even when its exit status is zero.
  EXPECT_EQ(std::string::npos, readelf.output.find("warning")) << readelf.output;
  EXPECT_EQ(std::string::npos, readelf.output.find("error")) << readelf.output;

  std::string py = path + ".py";
  std::ofstream(py) << R"PY(import sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
print(f.header.e_type, f.num_sections())
for n in ('.text', '.data'):
    s = f.get_section_by_name(n)
    print(n, s.header.sh_type, s.header.sh_size, s.data().hex())
st = f.get_section_by_name('.symtab')
print(sorted((y.name, y['st_info']['bind'], f.get_section(y['st_shndx']).name, y['st_value'])
             for y in st.iter_symbols() if y.name))
)PY";
  // The script prints the file type and section count, then each content section's type, size and
  // hex bytes. Last come the named symbols, sorted by name, with their binding, section and value.
  auto r = ektest::run(std::string(EK_PYTHON) + " '" + py + "' '" + path + "'");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(
      "ET_REL 6\n"
      ".text SHT_PROGBITS 20 0100000081c3e0080100000081c3e00801000000\n"
      ".data SHT_PROGBITS 19 1111111122222222dead01dead01deadaabbcc\n"
      "[('alpha', 'STB_GLOBAL', '.text', 0), ('beta', 'STB_GLOBAL', '.text', 12), "
      "('local_one', 'STB_LOCAL', '.data', 4), ('table', 'STB_GLOBAL', '.data', 0), "
      "('tail', 'STB_GLOBAL', '.data', 16)]\n",
      r.output);
}

}  // namespace
