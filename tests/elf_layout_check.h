// The layout invariants of an ELF file, checked with pyelftools by a small
// Python program: the ELF writer's tests and the end-to-end links share it.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil.h"

namespace ektest {

// The layout invariants, checked by pyelftools: every PT_LOAD's offset is congruent
// with its address modulo its alignment and holds its sections at matching offsets;
// no two pieces of the file overlap; every allocated section lies inside a PT_LOAD;
// with headers_loaded, the ELF header and program headers are in the first PT_LOAD.
inline const char* const elf_layout_checker = R"PY(
headers_loaded = sys.argv[2] == '1' if len(sys.argv) > 2 else False
h = f.header
loads = [s.header for s in f.iter_segments() if s.header.p_type == 'PT_LOAD']
problems = []
for p in loads:
    if p.p_align > 1 and p.p_offset % p.p_align != p.p_vaddr % p.p_align:
        problems.append('incongruent PT_LOAD at %#x' % p.p_vaddr)
pieces = [(0, h.e_ehsize, 'ehdr')]
if h.e_phnum:
    pieces.append((h.e_phoff, h.e_phnum * h.e_phentsize, 'phdrs'))
if h.e_shnum:
    pieces.append((h.e_shoff, f.num_sections() * h.e_shentsize, 'shdrs'))
for s in f.iter_sections():
    x = s.header
    if x.sh_type in ('SHT_NOBITS', 'SHT_NULL') or x.sh_size == 0:
        pass
    else:
        pieces.append((x.sh_offset, x.sh_size, s.name))
    if x.sh_flags & 2 and x.sh_size and not (x.sh_flags & 0x400 and x.sh_type == 'SHT_NOBITS'):
        inside = [p for p in loads if p.p_vaddr <= x.sh_addr and x.sh_addr + x.sh_size <= p.p_vaddr + p.p_memsz]
        if not inside:
            problems.append('%s outside every PT_LOAD' % s.name)
        for p in inside:
            if x.sh_type != 'SHT_NOBITS' and x.sh_offset - p.p_offset != x.sh_addr - p.p_vaddr:
                problems.append('%s offset does not follow its address' % s.name)
pieces.sort()
for a, b in zip(pieces, pieces[1:]):
    if a[0] + a[1] > b[0]:
        problems.append('%s overlaps %s' % (a[2], b[2]))
if headers_loaded:
    first = loads[0]
    if not (first.p_offset == 0 and first.p_filesz >= h.e_phoff + h.e_phnum * h.e_phentsize):
        problems.append('headers not in the first PT_LOAD')
print('\n'.join(problems) if problems else 'ok')
)PY";

// Runs the checker over the file at path; every finding fails the test.
inline void check_elf_layout(const std::string& path, bool headers_loaded) {
  std::string py = path + ".check.py";
  std::ofstream(py) << "import sys\nfrom elftools.elf.elffile import ELFFile\nf = ELFFile(open(sys.argv[1], 'rb'))\n"
                    << elf_layout_checker;
  auto r = run(std::string(EK_PYTHON) + " '" + py + "' '" + path + "' " + (headers_loaded ? "1" : "0"));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("ok\n", r.output);
}

}  // namespace ektest
