// What a symbol needs of the dynamic linker, as the output shows it: every
// record the sizing makes room for is one relocating, the PLT or the GOT
// writes, so no empty (R_SPARC_NONE) record is left in the dynamic
// relocations; the PLT's records lie at their entries, and the symbols the
// entries stand for keep the records the dynamic linker needs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ek/programs.h"

namespace {

class DynamicNeeds : public progtest::Program {
 protected:
  // The types of a file's dynamic relocations, with their symbols.
  std::vector<std::string> dynamic_relocations(const std::string& file) {
    std::vector<std::string> rows;
    std::istringstream lines(readelf("-r " + file).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string offset, info, type, value, symbol;
      if (!(f >> offset >> info >> type) || type.rfind("R_SPARC_", 0) != 0) continue;
      f >> value >> symbol;
      rows.push_back(type + (type == "R_SPARC_NONE" ? "" : " " + symbol));
    }
    return rows;
  }
};

// An executable's undefined weak variable, loaded through the GOT and named
// by a word of data: the dynamic linker fills the slot; the word, which the
// executable resolves itself, takes no record.
TEST_F(DynamicNeeds, UndefinedWeakVariableOfAnExecutable) {
  ASSERT_NO_FATAL_FAILURE(compile("lib.c", "int lib_value = 3;\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname lib.so -o lib.so lib.o"));
  ASSERT_NO_FATAL_FAILURE(assemble("weak", R"(
        .weak maybe
        .data
        .global p
p:      .word maybe
        .text
        .global _start
_start: ld [%l7 + %got13(maybe)], %o0
        retl
        nop
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o weak weak.o lib.so --dynamic-linker /lib/ld.so.1"));
  EXPECT_EQ(dynamic_relocations("weak"), std::vector<std::string>{"R_SPARC_GLOB_DAT maybe"});
}

// An executable calling a shared object's functions, taking the address of
// one and naming another only weakly, and calling an IFUNC of its own.  Each
// .rela.plt record lies at its PLT entry, whose sethi names the entry's own
// offset: a jump-slot record against each shared function, an IFUNC jump
// record with the resolver's address for the executable's IFUNC.  In
// .dynsym and .symtab alike a shared function stays undefined; one the
// executable names strongly has its PLT entry's address as its value (the
// address the executable compares with, and so the shared object's pointer
// to it compares equal), the weakly named one 0.
TEST_F(DynamicNeeds, PltEntriesTheirRecordsAndTheSymbolsTheyStandFor) {
  ASSERT_NO_FATAL_FAILURE(compile("lib.c", R"(
int lib_add(int x) { return x + 1; }
int lib_mul(int x) { return x * 3; }
int (*lib_address_of_add(void))(int) { return lib_add; }
)",
                                  "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -soname lib.so -o lib.so lib.o"));
  ASSERT_NO_FATAL_FAILURE(compile("main.c", R"(#include "rt.h"
int lib_add(int);
__attribute__((weak)) int lib_mul(int);
int (*lib_address_of_add(void))(int);
int (*add_pointer)(int) = lib_add;
static int twice(int x) { return 2 * x; }
__attribute__((used)) static int (*resolve_pick(void))(int) { return twice; }
extern int pick(int);
__asm__(".type pick, %gnu_indirect_function\n.globl pick\n.set pick, resolve_pick\n");
int main(void) {
  rt_putu(lib_add(1));
  rt_puts(" ");
  rt_putu(lib_mul(2));
  rt_puts(" ");
  rt_putu(pick(5));
  rt_puts(add_pointer == lib_address_of_add() ? " same\n" : " differ\n");
  return 0;
}
)"));
  ASSERT_NO_FATAL_FAILURE(link("-o prog start.o main.o rt.o lib.so"));
  auto r = loader("--library-path . ./prog");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "2 6 10 same\n");

  put("plt.py", R"(import sys
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
plt, relplt = f.get_section_by_name('.plt'), f.get_section_by_name('.rela.plt')
dynsym, symtab = f.get_section_by_name('.dynsym'), f.get_section_by_name('.symtab')
code, base = plt.data(), plt['sh_addr']
types = {21: 'JMP_SLOT', 248: 'JMP_IREL'}
entries, rows = {}, []
for i, r in enumerate(relplt.iter_relocations()):
    at = r['r_offset'] - base
    sethi = int.from_bytes(code[at:at + 4], 'big') if 0 <= at <= len(code) - 4 else None
    placed = at == 48 + 12 * i and sethi == 0x03000000 + at
    name = dynsym.get_symbol(r['r_info_sym']).name if r['r_info_sym'] else '-'
    entries[name] = r['r_offset']
    row = '%s %s %s' % (types.get(r['r_info_type'], r['r_info_type']), name, 'at its entry' if placed else 'misplaced')
    if r['r_info_type'] == 248:
        resolver = symtab.get_symbol_by_name('pick')[0]['st_value']
        row += ', the resolver' if r['r_addend'] == resolver and r['r_addend'] != 0 else ', addend %#x' % r['r_addend']
    rows.append(row)
for table in (dynsym, symtab):
    for name in ('lib_add', 'lib_mul'):
        s = table.get_symbol_by_name(name)[0]
        value = 'its entry' if s['st_value'] == entries.get(name) else '%x' % s['st_value']
        rows.append('%s %s %s %s %s' % (table.name, name, s['st_info']['bind'], s['st_shndx'], value))
print('\n'.join(sorted(rows)))
)");
  auto check = in_dir(std::string(EK_PYTHON) + " plt.py prog");
  ASSERT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output,
            ".dynsym lib_add STB_GLOBAL SHN_UNDEF its entry\n"
            ".dynsym lib_mul STB_WEAK SHN_UNDEF 0\n"
            ".symtab lib_add STB_GLOBAL SHN_UNDEF its entry\n"
            ".symtab lib_mul STB_WEAK SHN_UNDEF 0\n"
            "JMP_IREL - at its entry, the resolver\n"
            "JMP_SLOT lib_add at its entry\n"
            "JMP_SLOT lib_address_of_add at its entry\n"
            "JMP_SLOT lib_mul at its entry\n");
}

}  // namespace
