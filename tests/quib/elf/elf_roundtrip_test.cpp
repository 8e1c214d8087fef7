// ELF objects read by the library and written back through it: an llvm-mc
// object with more sections than the section header fields can count, whose
// copy needs .symtab_shndx and the escaped header fields, compared with the
// input by pyelftools and checked by llvm-readelf.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/core/target.h"
#include "quib/elf/elf-write.h"
#include "testutil.h"

namespace {

// Copies every section (headers, private data, contents) and the symbols of in into a new file at path.
bool copy_object(quib* in, const std::string& path) {
  quib* out = quib_open_for_writing(path.c_str(), in->target->name);
  if (!out) return false;
  bool ok =
      quib_format_set(out, QUIB_FORMAT_OBJECT) && quib_arch_set_by_number(out, quib_file_arch(in), quib_file_mach(in));
  std::vector<quib_section*> outs;
  for (quib_section* s = in->first_section; ok && s; s = s->next) {
    quib_section* os = quib_section_make_or_find(out, s->name);
    ok = os && quib_section_set_flags(os, s->flags) && quib_section_set_size(os, s->size);
    if (!ok) break;
    os->vma = s->vma;
    os->lma = s->lma;
    os->align_power = s->align_power;
    s->output_section = os;
    s->output_offset = 0;
    ok = out->target->copy_private_section_data(in, s, out, os);
  }
  std::vector<quib_symbol*> symbols;
  if (ok) {
    int64_t bound = in->target->symtab_upper_bound(in);
    ok = bound >= 0;
    if (ok) {
      symbols.resize(static_cast<size_t>(bound) / sizeof(quib_symbol*) + 1);
      int64_t count = in->target->read_symtab(in, symbols.data());
      ok = count >= 0;
      if (ok) symbols.resize(static_cast<size_t>(count));
    }
  }
  for (quib_symbol* s : symbols)
    if (ok) ok = out->target->copy_private_symbol_data(in, s, out, s);
  if (ok) {
    out->flags |= in->flags & QUIB_F_HAS_SYMS;
    ok = quib_file_set_symbols(out, symbols.data(), static_cast<uint32_t>(symbols.size())) &&
         out->target->copy_private_header_data(in, out) && out->target->copy_private_file_data(in, out);
  }
  // The layout is fixed once the headers and symbols are in place.
  if (ok) ok = elf_compute_file_layout(out, nullptr);
  std::vector<uint8_t> bytes;
  for (quib_section* s = in->first_section; ok && s; s = s->next) {
    if (!(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0) continue;
    bytes.resize(s->size);
    ok = quib_section_get_contents(in, s, bytes.data(), 0, s->size) &&
         quib_section_set_contents(out, s->output_section, bytes.data(), 0, s->size);
  }
  if (!ok) {
    ADD_FAILURE() << "copy failed: " << quib_error_message(quib_error_code());
    quib_close_without_writing(out);
    return false;
  }
  return quib_close_file(out);
}

// For each file: the escape fields (e_shnum, e_shstrndx, the null section's
// sh_size and sh_link, the count and string table pyelftools takes from them),
// then every symbol with its section (resolved through .symtab_shndx) and that
// section's header and contents: the first, a middle and the last of the many
// sections.  The symbol tables are found from the end, so no file is read whole.
const char* describe = R"PY(import sys
from elftools.elf.elffile import ELFFile
for path in sys.argv[1:]:
    f = ELFFile(open(path, 'rb'))
    h = f.header
    null = f.get_section(0).header
    n = f.num_sections()
    print('escape', h.e_shnum, h.e_shstrndx, null.sh_size, null.sh_link, n, f.get_section(f.get_shstrndx()).name)
    st = shndx = None
    for i in reversed(range(n)):
        s = f.get_section(i)
        if s.header.sh_type == 'SHT_SYMTAB': st = s
        if s.header.sh_type == 'SHT_SYMTAB_SHNDX': shndx = s
        if st and shndx: break
    for i, y in enumerate(st.iter_symbols()):
        k = y['st_shndx']
        if k in ('SHN_XINDEX', 0xffff):
            k = shndx.get_section_index(i)
        where = str(k)
        if isinstance(k, int) and k:
            s = f.get_section(k)
            x = s.header
            where = '%s %s %d %d %d %s' % (s.name, x.sh_type, x.sh_flags, x.sh_size, x.sh_addralign, s.data().hex())
        print(y.name, y['st_info']['bind'], y['st_info']['type'], y['st_value'], where)
)PY";

// What describe prints for one file: its escape line and its symbol lines.
struct description {
  std::string escape, symbols;
};

std::vector<description> pyelf_describe(const std::string& dir, const std::vector<std::string>& paths) {
  std::string py = dir + "/describe.py";
  std::ofstream(py) << describe;
  std::string command = std::string(EK_PYTHON) + " '" + py + "'";
  for (const std::string& p : paths) command += " '" + p + "'";
  auto r = ektest::run(command, false);
  EXPECT_EQ(0, r.status) << r.output;
  std::vector<description> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("escape ", 0) == 0)
      out.push_back({line, ""});
    else if (!out.empty())
      out.back().symbols += line + "\n";
  }
  return out;
}

TEST(ElfRoundTrip, ObjectWithMoreSectionsThanTheHeaderCanCount) {
  std::string dir = ektest::scratch_dir("elf-roundtrip-many");
  ASSERT_FALSE(dir.empty());
  constexpr int count = 66000;
  std::string src = dir + "/many.s", obj = dir + "/many.o", copy = dir + "/copy.o";
  {
    std::ofstream s(src);
    for (int i = 0; i < count; i++) {
      s << ".section .t." << i << ",\"ax\"\n";
      if (i == 0) s << "first:\n";
      if (i == 65300) s << "  .globl mid\nmid:\n";
      if (i == count - 1) s << "  .globl last\nlast:\n";
      s << "  nop\n";
    }
    s << ".data\n  .globl datum\ndatum:\n  .word " << count << "\n";
  }
  auto as = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + src + "' -o '" + obj + "'");
  ASSERT_EQ(0, as.status) << as.output;

  quib* in = quib_open_for_reading(obj.c_str(), "elf32-sparc");
  ASSERT_NE(nullptr, in);
  ASSERT_TRUE(quib_format_check(in, QUIB_FORMAT_OBJECT)) << quib_error_message(quib_error_code());
  EXPECT_GE(in->section_count, static_cast<uint32_t>(count));
  ASSERT_TRUE(copy_object(in, copy));
  quib_close_file(in);

  // The copy holds the same symbols, each in a section of the same name, header
  // and contents; both files count their sections through the null section.
  std::vector<description> both = pyelf_describe(dir, {obj, copy});
  ASSERT_EQ(2u, both.size());
  const std::string& before = both[0].symbols;
  EXPECT_NE(std::string::npos, before.find("first STB_LOCAL STT_NOTYPE 0 .t.0 SHT_PROGBITS 6 4 1 01000000\n"))
      << before;
  EXPECT_NE(std::string::npos, before.find("mid STB_GLOBAL STT_NOTYPE 0 .t.65300 SHT_PROGBITS 6 4 1 01000000\n"))
      << before;
  EXPECT_NE(std::string::npos, before.find("last STB_GLOBAL STT_NOTYPE 0 .t.65999 SHT_PROGBITS 6 4 1 01000000\n"))
      << before;
  EXPECT_NE(std::string::npos, before.find("datum STB_GLOBAL STT_NOTYPE 0 .data SHT_PROGBITS 3 4 1 000101d0\n"))
      << before;
  EXPECT_EQ(before, both[1].symbols) << "the copy differs from the input";
  // e_shnum 0, the count in the null section's sh_size; the copy's e_shstrndx
  // escapes too, its index in the null section's sh_link.
  std::smatch e;
  ASSERT_TRUE(std::regex_match(both[0].escape, e, std::regex("escape 0 (\\d+) (\\d+) 0 (\\d+) \\.strtab")))
      << both[0].escape;
  EXPECT_EQ(e[2].str(), e[3].str());
  ASSERT_TRUE(std::regex_match(both[1].escape, e, std::regex("escape 0 65535 (\\d+) (\\d+) (\\d+) \\.shstrtab")))
      << both[1].escape;
  EXPECT_EQ(std::to_string(count + 7), e[1].str());
  EXPECT_EQ(e[1].str(), e[3].str());
  EXPECT_LT(65280u, std::stoul(e[2].str()));

  // llvm-readelf reads the escaped counts from section 0 and the symbols' sections from .symtab_shndx.
  auto re = ektest::run(std::string(EK_LLVM_READELF) + " -h -S -s --wide '" + copy + "'");
  ASSERT_EQ(0, re.status);
  EXPECT_EQ(std::string::npos, re.output.find("warning")) << re.output.substr(0, 2000);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(re.output, m, std::regex("Number of section headers: +0 \\((\\d+)\\)")))
      << re.output.substr(0, 2000);
  unsigned total = static_cast<unsigned>(std::stoul(m[1]));
  EXPECT_EQ(static_cast<unsigned>(count) + 7,
            total);  // null, .text, .t.*, .data, .symtab, .symtab_shndx, .strtab, .shstrtab
  ASSERT_TRUE(std::regex_search(re.output, m, std::regex("Section header string table index: +65535 \\((\\d+)\\)")));
  unsigned shstrndx = static_cast<unsigned>(std::stoul(m[1]));
  ASSERT_TRUE(std::regex_search(re.output, m, std::regex("\\[ *(\\d+)\\] \\.shstrtab ")));
  EXPECT_EQ(shstrndx, static_cast<unsigned>(std::stoul(m[1])));
  EXPECT_NE(std::string::npos, re.output.find(" .symtab_shndx ")) << "no extended index table";
  ASSERT_TRUE(std::regex_search(re.output, m, std::regex("\\[ *(\\d+)\\] \\.t\\.65999 ")));
  std::string last_index = m[1];
  ASSERT_TRUE(std::regex_search(re.output, m, std::regex("GLOBAL +DEFAULT +(\\d+) last\\b")));
  EXPECT_EQ(last_index, m[1].str());
}

}  // namespace
