// --out-implib end to end: ek links a shared object and writes its import
// library beside it, a relocatable object whose symbols pyelftools compares
// with the shared object's exported ones; and links that fail with an import
// library, a map file or a dependency file to write leave no file of their
// own making behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"

namespace {

// Exported: a function, an object, a weak function and a const table.  Not
// exported: a hidden function, a static one, and a symbol only referenced.
const char* const lib_c = R"(
extern int outside(int);
int counter = 5;
const int table[4] = {1, 2, 3, 4};
__attribute__((visibility("hidden"))) int hidden_helper(int x) { return x + counter; }
static int local_helper(int x) { return x * 3; }
int twice(int x) { return 2 * x + hidden_helper(x) + local_helper(x) + outside(x); }
__attribute__((weak)) int weak_hook(void) { return table[2]; }
)";

// Every symbol of the import library against the shared object's .dynsym:
// one line per fault (a symbol that differs, an exported one that is missing),
// else "ok"; then the import library's names, sorted.
const char* const compare_py = R"(import sys
from elftools.elf.elffile import ELFFile
lib = ELFFile(open(sys.argv[1], 'rb'))
imp = ELFFile(open(sys.argv[2], 'rb'))
faults = []
if imp['e_type'] != 'ET_REL': faults.append('e_type %s' % imp['e_type'])
if imp['e_machine'] != lib['e_machine']: faults.append('e_machine %s' % imp['e_machine'])
if imp.num_segments() != 0: faults.append('%d program headers' % imp.num_segments())
exported = {}
for s in lib.get_section_by_name('.dynsym').iter_symbols():
    if s['st_shndx'] != 'SHN_UNDEF' and s['st_info']['bind'] in ('STB_GLOBAL', 'STB_WEAK'):
        exported[s.name] = s
names = []
symtab = imp.get_section_by_name('.symtab')
for s in list(symtab.iter_symbols())[1:]:
    names.append(s.name)
    d = exported.get(s.name)
    if d is None:
        faults.append('%s: not exported' % s.name)
        continue
    if s['st_shndx'] != 'SHN_ABS': faults.append('%s: section %s' % (s.name, s['st_shndx']))
    if s['st_value'] != d['st_value']: faults.append('%s: value %#x, %#x in the shared object' % (s.name, s['st_value'], d['st_value']))
    if s['st_size'] != d['st_size']: faults.append('%s: size %d, %d in the shared object' % (s.name, s['st_size'], d['st_size']))
    for key in ('type', 'bind'):
        if s['st_info'][key] != d['st_info'][key]: faults.append('%s: %s %s, %s in the shared object' % (s.name, key, s['st_info'][key], d['st_info'][key]))
for name in sorted(exported):
    if name not in names: faults.append('%s: missing' % name)
print('\n'.join(faults) if faults else 'ok')
print(' '.join(sorted(names)))
)";

class ImportLibrary : public e2e::Link {
 protected:
  std::string tag() const override { return "implib"; }

  // The names in the scratch directory that hold ".ek-", ek's files written
  // beside their targets until they are complete.
  std::vector<std::string> temporaries() {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return {"(no directory)"};
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(".ek-") != std::string::npos) found.push_back(e->d_name);
    closedir(d);
    return found;
  }
  bool exists(const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
};

TEST_F(ImportLibrary, HoldsTheSharedObjectsExportsAsAbsoluteSymbols) {
  ASSERT_NO_FATAL_FAILURE(compile("lib", lib_c, "-fPIC"));
  put("compare.py", compare_py);
  auto r = ek("-shared --out-implib=libimp.a -o libimp.so lib.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = in_dir("/usr/bin/python3 compare.py libimp.so libimp.a");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok\ncounter table twice weak_hook\n");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // Linked against the import library, a program reaches the shared object's
  // addresses themselves.
  ASSERT_NO_FATAL_FAILURE(assemble("use", "  .data\n  .globl start\nstart:\n  .word counter\n  .word twice\n"));
  r = ek("-e start -o use use.o libimp.a");
  ASSERT_EQ(r.status, 0) << r.output;
  char words[17];
  snprintf(words, sizeof words, "%08llx%08llx", static_cast<unsigned long long>(symbol("libimp.so", "counter")->value),
           static_cast<unsigned long long>(symbol("libimp.so", "twice")->value));
  EXPECT_EQ(section_hex("use", ".data"), words);

  // The shared object is the one a link without --out-implib makes.
  r = ek("-shared -o alone.so lib.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(get("alone.so"), get("libimp.so"));
}

// Each link fails; none leaves a file beside its outputs, and the import
// library of a link that failed before writing it is not there either.
TEST_F(ImportLibrary, FailedLinksLeaveNoTemporaries) {
  ASSERT_NO_FATAL_FAILURE(compile("lib", lib_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(assemble("noglobals", "  .text\nhelper:\n  retl\n   nop\n"));
  struct failing_link {
    const char* what;
    std::string arguments;
    std::string message;
  } links[] = {
      {"no symbol to export", "-shared --out-implib=libnone.a -o libnone.so noglobals.o",
       "libnone.a: no symbol found for import library"},
      {"undefined symbol in an expression before the import library is written",
       "-shared --out-implib=libexpr.a --defsym=alias=nowhere -o libexpr.so lib.o",
       "undefined symbol `nowhere' referenced in expression"},
      {"map file with a failing link", "-shared -Map=fail.map --defsym=alias=nowhere -o libmap.so lib.o",
       "undefined symbol `nowhere' referenced in expression"},
      {"map file that cannot be opened", "-shared --out-implib=libmap2.a -Map=nodir/x.map -o libmap2.so lib.o",
       "cannot open map file nodir/x.map"},
      {"dependency file that cannot be opened", "-shared --dependency-file=nodir/x.d -Map=dep.map -o libdep.so lib.o",
       "cannot open dependency file nodir/x.d"},
  };
  for (const failing_link& link : links) {
    SCOPED_TRACE(link.what);
    auto r = ek(link.arguments);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(link.message), std::string::npos) << r.output;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    // Judged one link at a time: what one left does not count against the next.
    for (const std::string& name : temporaries()) unlink((dir + "/" + name).c_str());
  }
  EXPECT_FALSE(exists("libnone.a"));
  EXPECT_FALSE(exists("libnone.so"));
  EXPECT_FALSE(exists("libexpr.a"));
  EXPECT_FALSE(exists("libexpr.so"));
  EXPECT_FALSE(exists("libmap2.a"));
  EXPECT_FALSE(exists("libdep.so"));
}

}  // namespace
