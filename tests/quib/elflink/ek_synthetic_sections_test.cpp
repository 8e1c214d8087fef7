// The linker-made sections of a small dynamic link, one family at a time,
// decoded by pyelftools and checked against each other and the program's
// symbols: .interp, .dynsym/.dynstr, .hash, .gnu.hash, the version sections,
// .dynamic, the dynamic relocations, the PLT, the GOT and .eh_frame_hdr.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ek/programs.h"

namespace {

// Exports two functions and two data objects: lib_call's call to the exported, noinline lib_fn is
// the one jump slot the checker expects in the library. The reads of lib_var and lib_other are the
// two R_GLOB_DAT relocations it expects there.
const char* const lib_c = R"(
int lib_var = 5;
int lib_other = 6;
__attribute__((noinline)) int lib_fn(int x) { return x + lib_var + lib_other; }
int lib_call(int x) { return lib_fn(x) * 2; }
)";

// Binds every exported name to LIB_1 and makes everything else local. For the library, the checker
// requires each wanted symbol's .gnu.version index to equal LIB_1's vd_ndx.
const char* const lib_map = "LIB_1 { global: lib_fn; lib_call; lib_var; lib_other; local: *; };\n";

// Calls lib_fn and lib_call, which gives the executable's two expected jump slots. It reads
// lib_var from code built without -fPIC, which is why the checker expects an R_COPY of lib_var in
// prog. It never names lib_other, so the executable's list of wanted symbols leaves it out.
const char* const main_c = R"(
extern int lib_var;
int lib_fn(int x);
int lib_call(int x);
int main(void) { return lib_fn(1) + lib_call(2) + lib_var; }
)";

// Prints "<family> ok" or "<family>: <fault>" for each family of one file.
const char* const check_py = R"PY(import sys, struct
from elftools.elf.elffile import ELFFile
from elftools.elf.hash import ELFHashSection, GNUHashSection
from elftools.elf.dynamic import DynamicSection
from elftools.elf.gnuversions import GNUVerSymSection, GNUVerDefSection, GNUVerNeedSection
f = ELFFile(open(sys.argv[1], 'rb'))
kind = sys.argv[2]
out = {}
def fault(family, text): out.setdefault(family, []).append(text)
def sec(name): return f.get_section_by_name(name)
def word(data, at): return struct.unpack('>I', data[at:at + 4])[0]
dyn = next(s for s in f.iter_sections() if isinstance(s, DynamicSection))
tags = {}
for t in dyn.iter_tags(): tags.setdefault(t.entry.d_tag, []).append(t.entry.d_val)
def tag(name): return tags.get(name, [None])[0]
dynsym, dynstr = sec('.dynsym'), sec('.dynstr')
names = [s.name for s in dynsym.iter_symbols()]

# .interp
if kind == 'exe':
    interp = sec('.interp')
    if interp is None or interp.data() != b'/usr/lib/ld.so.1\0': fault('interp', 'contents %r' % (interp and interp.data()))
    seg = [p for p in f.iter_segments() if p['p_type'] == 'PT_INTERP']
    if not seg or seg[0]['p_vaddr'] != interp['sh_addr']: fault('interp', 'PT_INTERP does not name it')
else:
    if sec('.interp') is not None: fault('interp', 'a shared object has one')

# .dynsym and .dynstr
want = ['lib_fn', 'lib_call', 'lib_var', 'lib_other'] if kind == 'lib' else ['lib_fn', 'lib_call', 'lib_var']
for n in want:
    if n not in names: fault('dynsym', 'no ' + n)
if names[0] != '' or dynsym['sh_link'] != f.get_section_index('.dynstr'): fault('dynsym', 'null entry or link')
if dynstr.data()[:1] != b'\0' or dynstr.data()[-1:] != b'\0': fault('dynsym', '.dynstr not terminated')
first_global = next(i for i, s in enumerate(dynsym.iter_symbols()) if s['st_info']['bind'] != 'STB_LOCAL')
if dynsym['sh_info'] != first_global: fault('dynsym', 'sh_info %d, first global %d' % (dynsym['sh_info'], first_global))

# .hash and .gnu.hash
sysv, gnu = sec('.hash'), sec('.gnu.hash')
if not isinstance(sysv, ELFHashSection): fault('hash', 'missing')
elif sysv.get_number_of_symbols() != dynsym.num_symbols(): fault('hash', 'nchain differs')
if not isinstance(gnu, GNUHashSection): fault('gnu-hash', 'missing')
for i, s in enumerate(dynsym.iter_symbols()):
    if i == 0 or s['st_info']['bind'] == 'STB_LOCAL': continue
    if isinstance(sysv, ELFHashSection) and (sysv.get_symbol(s.name) is None or sysv.get_symbol(s.name).name != s.name):
        fault('hash', 'misses ' + s.name)
    if s['st_shndx'] != 'SHN_UNDEF' and isinstance(gnu, GNUHashSection):
        g = gnu.get_symbol(s.name)
        if g is None or g.name != s.name: fault('gnu-hash', 'misses ' + s.name)

# the version sections
versym = next((s for s in f.iter_sections() if isinstance(s, GNUVerSymSection)), None)
if versym is None or versym.num_symbols() != dynsym.num_symbols(): fault('versions', '.gnu.version count')
if kind == 'lib':
    verdef = next((s for s in f.iter_sections() if isinstance(s, GNUVerDefSection)), None)
    defs = {} if verdef is None else {aux.name: v['vd_ndx'] for v, auxes in verdef.iter_versions() for aux in auxes}
    if 'LIB_1' not in defs: fault('versions', 'no LIB_1 definition: %r' % defs)
    elif versym is not None:
        for i, s in enumerate(dynsym.iter_symbols()):
            if s.name in want and versym.get_symbol(i)['ndx'] != defs['LIB_1']: fault('versions', s.name + ' not at LIB_1')
else:
    verneed = next((s for s in f.iter_sections() if isinstance(s, GNUVerNeedSection)), None)
    needs = {} if verneed is None else {aux.name: (v.name, aux['vna_other']) for v, auxes in verneed.iter_versions() for aux in auxes}
    if needs.get('LIB_1', (None,))[0] != 'liblib.so': fault('versions', 'no LIB_1 need of liblib.so: %r' % needs)
    elif versym is not None:
        for i, s in enumerate(dynsym.iter_symbols()):
            if s.name in want and versym.get_symbol(i)['ndx'] != needs['LIB_1'][1]: fault('versions', s.name + ' not at LIB_1')

# .dynamic: every address and size entry names its section
relplt, reladyn, plt, got = sec('.rela.plt'), sec('.rela.dyn'), sec('.plt'), sec('.got')
expect = {'DT_SYMTAB': dynsym['sh_addr'], 'DT_STRTAB': dynstr['sh_addr'], 'DT_STRSZ': dynstr['sh_size'],
          'DT_SYMENT': 16, 'DT_HASH': sysv['sh_addr'], 'DT_GNU_HASH': gnu['sh_addr'], 'DT_VERSYM': versym['sh_addr'],
          'DT_JMPREL': relplt['sh_addr'], 'DT_PLTRELSZ': relplt['sh_size'], 'DT_PLTGOT': plt['sh_addr'],
          'DT_RELA': reladyn['sh_addr'], 'DT_RELASZ': reladyn['sh_size'] + relplt['sh_size'], 'DT_RELAENT': 12}
expect['DT_VERDEF' if kind == 'lib' else 'DT_VERNEED'] = sec('.gnu.version_d' if kind == 'lib' else '.gnu.version_r')['sh_addr']
for name, value in expect.items():
    if tag(name) != value: fault('dynamic', '%s %r, want %r' % (name, tag(name), value))
if kind == 'lib' and dynstr.get_string(tag('DT_SONAME') or 0) != 'liblib.so': fault('dynamic', 'DT_SONAME')
if kind == 'exe' and [dynstr.get_string(v) for v in tags.get('DT_NEEDED', [])] != ['liblib.so']: fault('dynamic', 'DT_NEEDED')
if dyn.data()[-8:] != b'\0' * 8: fault('dynamic', 'not terminated')

# the dynamic relocations
def relocs(s): return [(r['r_offset'], r['r_info_type'], names[r['r_info_sym']], r['r_addend']) for r in s.iter_relocations()]
R_COPY, R_GLOB_DAT, R_JMP_SLOT, R_RELATIVE = 19, 20, 21, 22
plt_relocs, dyn_relocs = relocs(relplt), relocs(reladyn)
if sorted(n for _, t, n, _ in plt_relocs if t == R_JMP_SLOT) != sorted(['lib_fn', 'lib_call'] if kind == 'exe' else ['lib_fn']):
    fault('dynamic-relocs', 'jump slots %r' % plt_relocs)
relative = sum(1 for _, t, _, _ in dyn_relocs if t == R_RELATIVE)
leading = next((i for i, (_, t, _, _) in enumerate(dyn_relocs) if t != R_RELATIVE), len(dyn_relocs))
if relative != leading or tag('DT_RELACOUNT') not in (None, relative) or (relative and tag('DT_RELACOUNT') != relative):
    fault('dynamic-relocs', 'relative relocations not first or miscounted')
if kind == 'exe' and not any(t == R_COPY and n == 'lib_var' for _, t, n, _ in dyn_relocs): fault('dynamic-relocs', 'no copy of lib_var')
if kind == 'lib':
    for n in ('lib_var', 'lib_other'):
        if not any(t == R_GLOB_DAT and m == n for _, t, m, _ in dyn_relocs): fault('dynamic-relocs', 'no GOT slot of ' + n)

# the PLT: a zero header, one entry per jump slot, a closing nop
pd, base = plt.data(), plt['sh_addr']
if pd[:48] != b'\0' * 48: fault('plt', 'header not zero')
if word(pd, len(pd) - 4) != 0x01000000: fault('plt', 'no closing nop')
for off, t, n, _ in plt_relocs:
    at = off - base
    if not (48 <= at <= len(pd) - 12) or at % 12: fault('plt', n + ' slot outside the entries'); continue
    if word(pd, at) != 0x03000000 + at: fault('plt', n + ' sethi')
    if word(pd, at + 4) != 0x30800000 | ((-(at + 4) >> 2) & 0x3fffff): fault('plt', n + ' branch')
    if word(pd, at + 8) != 0x01000000: fault('plt', n + ' nop')

# the GOT: its first word is .dynamic's address, the slots the dynamic linker fills are zero
gd = got.data()
if word(gd, 0) != dyn['sh_addr']: fault('got', 'first word %#x' % word(gd, 0))
for off, t, n, _ in dyn_relocs:
    if t != R_GLOB_DAT: continue
    at = off - got['sh_addr']
    if not (4 <= at <= len(gd) - 4): fault('got', n + ' slot outside the GOT')
    elif word(gd, at) != 0: fault('got', n + ' slot not zero')

# .eh_frame_hdr: a sorted table with one row per FDE of .eh_frame
hdr, eh = sec('.eh_frame_hdr'), sec('.eh_frame')
hd = hdr.data()
# The FDEs of .eh_frame, walked by hand: the CIEs clang writes give pc-relative 4-byte starts (zR, 0x1b).
ed, fdes, at = eh.data(), [], 0
while at + 4 <= len(ed):
    length = word(ed, at)
    if length == 0: break
    cie_pointer = word(ed, at + 4)
    if cie_pointer != 0:
        fdes.append((eh['sh_addr'] + at + 8 + struct.unpack('>i', ed[at + 8:at + 12])[0], at))
    at += 4 + length
fdes.sort()
if hd[0] != 1 or hd[2] != 0x03 or hd[3] != 0x3b: fault('eh-frame-hdr', 'header bytes %r' % hd[:4])
count = word(hd, 8)
if count != len(fdes): fault('eh-frame-hdr', '%d rows for %d FDEs' % (count, len(fdes)))
rows = [struct.unpack('>ii', hd[12 + 8 * i:20 + 8 * i]) for i in range(min(count, len(fdes)))]
for (start, fde), (loc, offset) in zip(rows, fdes):
    if hdr['sh_addr'] + start != loc or hdr['sh_addr'] + fde != eh['sh_addr'] + offset:
        fault('eh-frame-hdr', 'row %#x %#x for FDE at %#x' % (start, fde, loc))
frame = struct.unpack('>i', hd[4:8])[0]
if hdr['sh_addr'] + 4 + frame != eh['sh_addr']: fault('eh-frame-hdr', '.eh_frame pointer')

for family in ['interp', 'dynsym', 'hash', 'gnu-hash', 'versions', 'dynamic', 'dynamic-relocs', 'plt', 'got', 'eh-frame-hdr']:
    print(family + (': ' + '; '.join(out[family]) if family in out else ' ok'))
)PY";

// Data reached through the GOT from several functions, so that several
// relocations use each slot, and the three kinds of TLS slot.
const char* const got_c = R"(
static int counter;
__attribute__((visibility("hidden"))) int hidden_total = 3;
int exported = 9;
int bump(void) { return ++counter + hidden_total + exported; }
int bump_again(void) { counter += 2; return counter + hidden_total + exported; }
)";
// Three TLS models, one per variable. The default global tls_gd is expected as a DTPMOD with a
// DTPOFF beside it. The static tls_ld is expected as a DTPMOD with no symbol ("DTPMOD local").
// tls_ie is forced to initial-exec and is expected as a TPOFF slot.
const char* const got_tls_c = R"(
__thread int tls_gd;
static __thread int tls_ld;
extern __thread int tls_ie __attribute__((tls_model("initial-exec")));
__thread int tls_ie;
int tls_sum(void) { return tls_gd + tls_ld + tls_ie; }
int tls_more(void) { tls_ld++; return tls_gd * tls_ie; }
)";
// Prints bump() and then bump_again(). counter starts at 0, hidden_total is 3 and exported is 9.
// bump gives 1 + 3 + 9 = 13, and bump_again raises counter to 3 and gives 3 + 3 + 9 = 15, so the
// expected output is "13 15\n".
const char* const got_main_c = R"(#include "rt.h"
int bump(void);
int bump_again(void);
int main(void) {
  rt_putu(bump());
  rt_puts(" ");
  rt_putu(bump_again());
  rt_puts("\n");
  return 0;
}
)";

// The GOT of a shared object: every slot has exactly one dynamic relocation
// of its kind, with the symbol's address or the TLS symbol; the slot words
// the dynamic linker fills are zero.  Prints the slots found, then faults.
const char* const got_check_py = R"PY(import sys, struct
from elftools.elf.elffile import ELFFile
f = ELFFile(open(sys.argv[1], 'rb'))
got = f.get_section_by_name('.got')
data, base = got.data(), got['sh_addr']
symtab = f.get_section_by_name('.symtab')
address = {s.name: s['st_value'] for s in symtab.iter_symbols() if s.name}
dynsym = f.get_section_by_name('.dynsym')
names = [s.name for s in dynsym.iter_symbols()]
kinds = {22: 'RELATIVE', 20: 'GLOB_DAT', 74: 'DTPMOD', 76: 'DTPOFF', 78: 'TPOFF'}
faults, slots = [], {}
for r in f.get_section_by_name('.rela.dyn').iter_relocations():
    at = r['r_offset'] - base
    if not 0 <= at < len(data): continue
    if at in slots: faults.append('slot %d relocated twice' % at)
    slots[at] = (kinds.get(r['r_info_type'], r['r_info_type']), names[r['r_info_sym']], r['r_addend'])
    if struct.unpack('>I', data[at:at + 4])[0] != 0: faults.append('slot %d not zero' % at)
found = []
for at, (kind, name, addend) in sorted(slots.items()):
    if kind == 'RELATIVE':
        named = [n for n in ('counter', 'hidden_total') if address.get(n) == addend]
        if not named: faults.append('relative slot %d: addend %#x is no symbol' % (at, addend)); continue
        found.append('RELATIVE ' + named[0])
    elif kind == 'DTPMOD' and name == '':
        if at + 4 in slots: faults.append('local-dynamic pair relocated in its second word')
        found.append('DTPMOD local')
    elif kind == 'DTPMOD':
        if slots.get(at + 4) != ('DTPOFF', name, 0): faults.append('%s: no DTPOFF beside its DTPMOD' % name)
        found.append('DTPMOD ' + name)
    elif kind == 'DTPOFF':
        continue
    else:
        found.append('%s %s' % (kind, name))
print(' '.join(sorted(found)))
print('\n'.join(faults))
)PY";

// Only check is declared here. put, compile, link, in_dir, readelf, assemble and link_and_run are
// used on the fixture and come from progtest::Program.
class SyntheticSections : public progtest::Program {
 protected:
  // Each family's line for the file, keyed by the family.
  std::map<std::string, std::string> check(const std::string& file, const std::string& kind) {
    // The script prints one line per family only if it runs to its end. An exception, such as
    // indexing a section that came back as None while building the .dynamic expectations, shows as
    // a non-zero status.
    auto r = in_dir("/usr/bin/python3 check.py " + file + " " + kind);
    // EXPECT rather than ASSERT, so the parsed lines are still returned and every family's own
    // comparison is reported.
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      // Stops at the first colon or space, so both "plt ok" and "plt: header not zero" are keyed
      // "plt". Hyphenated names such as "dynamic-relocs" stay whole. A line with neither character
      // keys as the whole line, because substr takes npos as the rest of the string.
      auto end = line.find_first_of(": ");
      // Each family is printed once, so no key is overwritten by a later line.
      lines[line.substr(0, end)] = line;
    }
    return lines;
  }
};

// Builds a versioned shared object and an executable that uses it, then runs every family check on
// each.
TEST_F(SyntheticSections, EachFamilyOfASharedObjectAndItsUserDecodes) {
  put("check.py", check_py);
  put("lib.map", lib_map);
  // Both objects are built with -fasynchronous-unwind-tables so that .eh_frame holds FDEs for the
  // .eh_frame_hdr rows to match. -fPIC on the library sends its data through the GOT and its calls
  // through the PLT.
  ASSERT_NO_FATAL_FAILURE(compile("lib.c", lib_c, "-fPIC -fasynchronous-unwind-tables"));
  ASSERT_NO_FATAL_FAILURE(compile("main.c", main_c, "-fasynchronous-unwind-tables"));
  // --hash-style=both is needed because the checker faults if either .hash or .gnu.hash is absent.
  // The soname is what DT_SONAME must name and what the executable's single DT_NEEDED must read.
  ASSERT_NO_FATAL_FAILURE(
      link("-shared --hash-style=both --eh-frame-hdr --version-script=lib.map -soname liblib.so "
           "-o liblib.so lib.o"));
  // Linking against liblib.so makes main's references dynamic, producing the jump slots, the copy
  // relocation and the .gnu.version_r need of LIB_1.
  ASSERT_NO_FATAL_FAILURE(link("--hash-style=both --eh-frame-hdr -o prog start.o main.o rt.o liblib.so -rpath-link ."));
  const char* const families[] = {"interp",  "dynsym",         "hash", "gnu-hash", "versions",
                                  "dynamic", "dynamic-relocs", "plt",  "got",      "eh-frame-hdr"};
  // A family missing from the output makes operator[] insert an empty string, so it fails against
  // "<family> ok" rather than passing silently.
  for (const char* kind : {"lib", "exe"}) {
    // The comparison goes through std::string so that contents are compared, not the two literals'
    // addresses.
    auto lines = check(kind == std::string("lib") ? "liblib.so" : "prog", kind);
    for (const char* family : families) EXPECT_EQ(lines[family], std::string(family) + " ok") << kind;
  }
}

// Checks that every GOT slot of a shared object has exactly one dynamic relocation, and that a
// static link fills the same slots itself.
TEST_F(SyntheticSections, EachGotSlotIsWrittenOnceWithItsRelocation) {
  put("check_got.py", got_check_py);
  // -fPIC makes the data and TLS accesses go through GOT slots rather than direct addresses.
  ASSERT_NO_FATAL_FAILURE(compile("got.c", got_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("got_tls.c", got_tls_c, "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(link("-shared -o libgot.so got.o got_tls.o"));
  // The script's first line is the sorted list of kinds and names found. Its second line holds the
  // faults, which is empty when all is well, so a passing run ends in "\n\n".
  auto r = in_dir("/usr/bin/python3 check_got.py libgot.so");
  ASSERT_EQ(r.status, 0) << r.output;
  // counter and hidden_total cannot be preempted, so each gets an R_RELATIVE relocation whose
  // addend is the symbol's address. The exported symbol gets an R_GLOB_DAT relocation. The three
  // TLS entries follow got_tls_c's three models.
  EXPECT_EQ(r.output,
            "DTPMOD local DTPMOD tls_gd GLOB_DAT exported RELATIVE counter RELATIVE hidden_total TPOFF tls_ie\n\n");

  // Linked into a static executable the link fills the same slots itself.
  ASSERT_NO_FATAL_FAILURE(compile("got_main.c", got_main_c));
  // The same got.o goes into a static executable with no got_tls.o and no shared library. Here the
  // link itself must write the right addresses into the slots for bump and bump_again to return 13
  // and 15.
  ASSERT_NO_FATAL_FAILURE(link_and_run("got_prog", "got_main.o got.o", "13 15\n"));
}

// An input that carries sections of the linker-made names: where the link
// builds the table of that name, the link is refused; where it does not, the
// input's section stands alone and .dynamic's entries name the link's tables.
const char* const own_names_s = R"(
        .section .hash,"a",@progbits
        .word 0x11111111, 0x22222222
        .section .gnu.version,"a",@progbits
        .half 7, 7, 7, 7
        .text
        .globl f1
        .type f1,#function
f1:     retl
        nop
        .globl f2
        .type f2,#function
f2:     retl
        nop
)";

// Reads .hash where DT_HASH says it is and looks every .dynsym name up in
// it.  Read by hand, from the program headers and .dynamic.
const char* const dt_hash_py = R"PY(import sys, struct
raw = open(sys.argv[1], 'rb').read()
u32 = lambda at: struct.unpack('>I', raw[at:at + 4])[0]
phoff, shoff = u32(28), u32(32)
phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack('>HHHHH', raw[42:52])
phdrs = [struct.unpack('>8I', raw[phoff + i * phentsize:phoff + i * phentsize + 32]) for i in range(phnum)]
shdrs = [struct.unpack('>10I', raw[shoff + i * shentsize:shoff + i * shentsize + 40]) for i in range(shnum)]
def cstr(at): return raw[at:raw.index(b'\0', at)].decode()
names = {cstr(shdrs[shstrndx][4] + h[0]): h for h in shdrs}
def file_offset(address):
    return next(p[1] + address - p[2] for p in phdrs if p[0] == 1 and p[2] <= address < p[2] + p[4])
dynamic = next(p for p in phdrs if p[0] == 2)
tags = [struct.unpack('>iI', raw[dynamic[1] + 8 * i:dynamic[1] + 8 * i + 8]) for i in range(dynamic[4] // 8)]
off = file_offset(next(v for t, v in tags if t == 4))
word = lambda i: u32(off + 4 * i)
nbucket, nchain = word(0), word(1)
dynsym, dynstr = names['.dynsym'], names['.dynstr']
symbols = [cstr(dynstr[4] + u32(dynsym[4] + 16 * i)) for i in range(dynsym[5] // 16)]
def sysv(name):
    h = 0
    for c in name.encode():
        h = (h << 4) + c
        g = h & 0xf0000000
        if g: h ^= g >> 24
        h &= ~g
    return h
faults = [] if nchain == len(symbols) else ['nchain %d for %d symbols' % (nchain, len(symbols))]
for name in symbols[1:]:
    if not name or faults: continue
    i, seen = word(2 + sysv(name) % nbucket), 0
    while i and symbols[i] != name and seen < nchain:
        i, seen = word(2 + nbucket + i), seen + 1
    if symbols[i] != name: faults.append('DT_HASH misses ' + name)
print('\n'.join(faults) or 'ok')
)PY";

// An input's section named like a linker-built table is refused only when the link builds that
// table. Otherwise the input's section is kept, and .dynamic points at the link's own tables.
TEST_F(SyntheticSections, DynamicEntriesNameTheLinkersTablesNotAnInputsSectionsOfTheirNames) {
  put("dt_hash.py", dt_hash_py);
  ASSERT_NO_FATAL_FAILURE(assemble("own_names", own_names_s));
  // The linker is run directly rather than through link, because this link is expected to fail.
  // --hash-style=sysv makes the link build a .hash that would share its name with the input's
  // .hash.
  auto r = in_dir(progtest::ek_binary() + " -shared --hash-style=sysv -o libown.so own_names.o");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("own_names.o: section `.hash' cannot share .hash with the table the linker builds there"),
            std::string::npos)
      << r.output;
  // The refused link must leave no output file behind.
  EXPECT_NE(in_dir("test -e libown.so").status, 0);
  // Without a .hash of the link's (and with no versions, no .gnu.version)
  // the input's sections keep their bytes, and the link's tables are found.
  ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=gnu -o libown.so own_names.o"));
  std::string sections;
  // Squeezes each run of spaces to one, so the section and type columns can be found whatever
  // readelf's padding is.
  for (char c : readelf("-S libown.so").output)
    if (c != ' ' || sections.empty() || sections.back() != ' ') sections += c;
  // The input's .hash keeps its assembled PROGBITS type, while the link's own table is the
  // GNU_HASH section.
  EXPECT_NE(sections.find(" .hash PROGBITS "), std::string::npos) << sections;
  EXPECT_NE(sections.find(" .gnu.hash GNU_HASH "), std::string::npos) << sections;
  auto all = readelf("--all libown.so");
  // The output must be fully decodable by readelf without any warning.
  EXPECT_EQ(all.output.find("warning"), std::string::npos) << all.output;
  const std::string text = own_names_s;
  // Reassembles only the text part of own_names_s, from the line that starts the .text section, so
  // that libboth.so has no input .hash. Its DT_HASH can then only name the link's table.
  ASSERT_NO_FATAL_FAILURE(assemble("functions", text.substr(text.find("        .text"))));
  ASSERT_NO_FATAL_FAILURE(link("-shared --hash-style=both -o libboth.so functions.o"));
  // dt_hash.py follows DT_HASH through the program headers and looks up every .dynsym name with
  // the SysV hash, printing "ok" when all are found.
  r = in_dir("/usr/bin/python3 dt_hash.py libboth.so");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
}

}  // namespace
