// The ELF private-header printer on a shared object built from bytes (program
// headers, the dynamic section, version definitions and references), checked
// against the expected text, against pyelftools' reading of the same bytes and
// through quibinfo -p; and damaged version sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"

namespace {

using bytes = std::string;

// Stores the low 16 bits of v at offset at, most significant byte first, as the big-endian ELF
// data (ident byte 5 is 2) needs; b must already reach at + 2.
void put16(bytes& b, size_t at, uint32_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
void put32(bytes& b, size_t at, uint32_t v) {
  // Same for 32 bits: byte i takes bits 31-24, 23-16, 15-8, 7-0 in turn, so 0x10000 is written as
  // 00 01 00 00.
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
void add16(bytes& b, uint32_t v) {
  // Grows the buffer first, then writes the value into the two new bytes at its end.
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}
void add32(bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// The standard ELF hash that vd_hash and vna_hash carry; the expected text builds the printed
// hashes from it. For "foo": 0x66, then 0x660 + 0x6f = 0x6cf, then 0x6cf0 + 0x6f = 0x6d5f, with no
// top nibble ever set.
uint32_t sysv_hash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    uint32_t g = h & 0xf0000000;
    // Any bits in the top nibble are folded back into bits 4-7 and then cleared, so h never
    // exceeds 28 bits.
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// A string table that hands out the offsets of the strings added.
struct strings {
  // Starts with a NUL, so offset 0 names the empty string; the last test relies on this for a file
  // name of offset 0.
  bytes data{'\0'};
  std::map<std::string, uint32_t> at;
  uint32_t operator()(const std::string& s) {
    // A repeated string keeps its first offset and adds nothing, so later lookups such as the
    // section-name pass in build_elf leave the table unchanged.
    if (!at.count(s)) {
      at[s] = static_cast<uint32_t>(data.size());
      data += s + '\0';
    }
    return at[s];
  }
};

struct section_spec {
  std::string name;
  // The ELF32 section header fields in their file order; align is used as a modulus when laying
  // out, so it must not be zero.
  uint32_t type, flags, link, info, align, entsize;
  bytes data;
};

struct segment_spec {
  // p_type, p_flags and p_align; the offsets, addresses and sizes come from the sections named in
  // first and last.
  uint32_t type, flags, align;
  std::string first, last;  // the sections it covers; empty: the whole file
};

// Each allocated section and every segment gets the virtual address base_address plus its file
// offset.
constexpr uint32_t base_address = 0x10000;

// Lays the sections out behind the ELF header and the program headers, each
// at its address (base + offset), then the section header table.
bytes build_elf(std::vector<section_spec> sections, const std::vector<segment_spec>& segments) {
  strings shstr;
  // Every section name goes into the table before any header is written, so the offsets handed out
  // below are final.
  for (section_spec& s : sections) shstr(s.name);
  // .shstrtab's own name must be added before its data is copied on the next line, or the table
  // would lack it.
  shstr(".shstrtab");
  sections.push_back({".shstrtab", 3, 0, 0, 0, 1, 0, shstr.data});
  // Room for the 52-byte ELF32 header and one 32-byte program header per segment; sections follow
  // these.
  bytes out(52 + 32 * segments.size(), '\0');
  std::vector<uint32_t> offsets;
  for (const section_spec& s : sections) {
    while (out.size() % s.align) out += '\0';
    // offsets[i] matches sections[i]; the header of sections[i] is written at file index i + 1.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out += s.data;
  }
  while (out.size() % 4) out += '\0';
  uint32_t shoff = static_cast<uint32_t>(out.size());
  // One 40-byte header per section plus the all-zero null header at index 0, which is why a link
  // of 2 means .dynstr.
  out.resize(out.size() + 40 * (sections.size() + 1));
  for (size_t i = 0; i < sections.size(); i++) {
    const section_spec& s = sections[i];
    size_t h = shoff + 40 * (i + 1);
    put32(out, h, shstr(s.name));
    put32(out, h + 4, s.type);
    put32(out, h + 8, s.flags);
    // Only SHF_ALLOC (bit 2) sections get an address; the rest keep sh_addr 0.
    put32(out, h + 12, (s.flags & 2) ? base_address + offsets[i] : 0);
    put32(out, h + 16, offsets[i]);
    put32(out, h + 20, static_cast<uint32_t>(s.data.size()));
    put32(out, h + 24, s.link);
    put32(out, h + 28, s.info);
    put32(out, h + 32, s.align);
    put32(out, h + 36, s.entsize);
  }
  // ELFCLASS32, ELFDATA2MSB and EV_CURRENT; the rest of e_ident stays zero.
  const char ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  out.replace(0, sizeof ident, ident, sizeof ident);
  put16(out, 16, 3);  // ET_DYN
  put16(out, 18, 2);  // EM_SPARC
  put32(out, 20, 1);
  put32(out, 28, 52);
  put32(out, 32, shoff);
  put16(out, 40, 52);
  put16(out, 42, 32);
  put16(out, 44, static_cast<uint32_t>(segments.size()));
  put16(out, 46, 40);
  put16(out, 48, static_cast<uint32_t>(sections.size() + 1));
  // e_shstrndx: .shstrtab is the last vector entry, so its file index is sections.size().
  put16(out, 50, static_cast<uint32_t>(sections.size()));
  // An unknown section name records a test failure and falls back to index 0 so the build still
  // completes.
  auto index_of = [&](const std::string& name) {
    for (size_t i = 0; i < sections.size(); i++)
      if (sections[i].name == name) return i;
    ADD_FAILURE() << name;
    return size_t{0};
  };
  for (size_t i = 0; i < segments.size(); i++) {
    const segment_spec& g = segments[i];
    // A segment without first and last covers everything from offset 0 up to the section header
    // table.
    uint32_t from = 0, to = shoff;
    if (!g.first.empty()) {
      size_t last = index_of(g.last);
      from = offsets[index_of(g.first)];
      // The segment ends where the last named section's data ends, so padding after it is not
      // counted.
      to = offsets[last] + static_cast<uint32_t>(sections[last].data.size());
    }
    size_t p = 52 + 32 * i;
    put32(out, p, g.type);
    put32(out, p + 4, from);
    put32(out, p + 8, base_address + from);
    put32(out, p + 12, base_address + from);
    // filesz and memsz are equal; there is no bss part.
    put32(out, p + 16, to - from);
    put32(out, p + 20, to - from);
    put32(out, p + 24, g.flags);
    put32(out, p + 28, g.align);
  }
  return out;
}

// The parts of the shared object, changed by the damaged variants.
struct shared_object_parts {
  strings dynstr;
  bytes dynsym, versym, verdef, verneed, dynamic;
  // These counts become sh_info of .gnu.version_d and .gnu.version_r, so a variant can claim more
  // records than the bytes hold.
  uint32_t verdef_count = 3, verneed_count = 2;

  shared_object_parts() {
    // Symbol 0 is the all-zero null symbol, so foo and bar are symbols 1 and 2 and the 48-byte
    // table has three 16-byte entries.
    dynsym = bytes(16, '\0');
    // foo: defined (absolute), DEMO_2.0; bar: undefined, GLIBC_2.1.
    auto symbol = [&](const char* name, uint32_t value, uint32_t size, uint32_t shndx) {
      add32(dynsym, dynstr(name));
      add32(dynsym, value);
      add32(dynsym, size);
      dynsym += char(0x12);  // global function
      dynsym += '\0';
      // st_shndx; 0xfff1 is SHN_ABS for foo, 0 is SHN_UNDEF for bar.
      add16(dynsym, shndx);
    };
    symbol("foo", 0x1234, 4, 0xfff1);
    symbol("bar", 0, 0, 0);
    add16(versym, 0);
    // foo carries version index 3 (DEMO_2.0) and bar index 5, the second vna_other handed out
    // below (GLIBC_2.1).
    add16(versym, 3);
    add16(versym, 5);

    // Definitions: the base, DEMO_1.0, and DEMO_2.0 whose parent is DEMO_1.0.
    struct def {
      uint32_t flags, index;
      std::vector<std::string> names;
    } defs[] = {{1, 1, {"libdemo.so.1"}}, {0, 2, {"DEMO_1.0"}}, {0, 3, {"DEMO_2.0", "DEMO_1.0"}}};
    for (size_t i = 0; i < 3; i++) {
      const def& d = defs[i];
      size_t record = verdef.size();
      // Elf32_Verdef: version, flags, index, count, hash, aux offset 20 (the first auxiliary
      // follows at once) and next, patched below. With 8-byte auxiliaries the records are 28, 28
      // and 36 bytes long, so the second starts at offset 28.
      add16(verdef, 1);
      add16(verdef, d.flags);
      add16(verdef, d.index);
      add16(verdef, static_cast<uint32_t>(d.names.size()));
      add32(verdef, sysv_hash(d.names[0]));
      add32(verdef, 20);
      add32(verdef, 0);
      for (size_t j = 0; j < d.names.size(); j++) {
        add32(verdef, dynstr(d.names[j]));
        // vda_next is 8, reaching the following auxiliary, for all but the last name, whose 0 ends
        // the list; DEMO_2.0's second name is its parent.
        add32(verdef, j + 1 < d.names.size() ? 8 : 0);
      }
      // vd_next of each record but the last becomes that record's size (28 here); the last keeps
      // 0, which ends the chain.
      if (i + 1 < 3) put32(verdef, record + 16, static_cast<uint32_t>(verdef.size() - record));
    }

    struct need {
      std::string file;
      std::vector<std::pair<std::string, uint32_t>> versions;  // name, flags
    } needs[] = {{"libc.so.6", {{"GLIBC_2.0", 0}, {"GLIBC_2.1", 0}}}, {"libm.so.6", {{"M_1", 2}}}};
    // Required versions take indices 4, 5 and 6, after the three definitions.
    uint32_t other = 4;
    for (size_t i = 0; i < 2; i++) {
      const need& n = needs[i];
      size_t record = verneed.size();
      // Elf32_Verneed: version, count, file name, aux offset 16 and next; each Vernaux is hash,
      // flags, other, name and next, 16 bytes, so libc's record spans 48 bytes and libm's starts
      // at 48.
      add16(verneed, 1);
      add16(verneed, static_cast<uint32_t>(n.versions.size()));
      add32(verneed, dynstr(n.file));
      add32(verneed, 16);
      add32(verneed, 0);
      for (size_t j = 0; j < n.versions.size(); j++) {
        add32(verneed, sysv_hash(n.versions[j].first));
        add16(verneed, n.versions[j].second);
        add16(verneed, other++);
        add32(verneed, dynstr(n.versions[j].first));
        // vna_next is 16 while another auxiliary of the same file follows, 0 at the end.
        add32(verneed, j + 1 < n.versions.size() ? 16 : 0);
      }
      // Only the first record gets vn_next, 48; the second ends the chain.
      if (i + 1 < 2) put32(verneed, record + 12, static_cast<uint32_t>(verneed.size() - record));
    }

    auto tag = [&](uint32_t t, uint32_t v) {
      add32(dynamic, t);
      add32(dynamic, v);
    };
    tag(1, dynstr("libc.so.6"));
    tag(1, dynstr("libm.so.6"));
    tag(14, dynstr("libdemo.so.1"));
    tag(29, dynstr("/opt/lib:$ORIGIN"));
    // DT_STRSZ must hold the final size of .dynstr, and the NEEDED, SONAME and RUNPATH strings are
    // added by these very calls.
    tag(10, 0);  // patched below, once the strings are complete
    tag(11, 16);
    tag(0x6ffffffd, 3);
    tag(0x6fffffff, 2);
    tag(0x6ffffffb, 1);
    // Tag 31 has no name in the printer's output, which shows it as 0x1f.
    tag(31, 7);
    tag(0x6ffffef5, 0x10100);
    tag(0, 0);
    // Makes sure the printer and pyelftools stop at DT_NULL; 0x7fff lies outside .dynstr.
    tag(1, 0x7fff);  // behind DT_NULL: never read
    // The fifth tag starts at byte 32; its value is 4 bytes further in.
    put32(dynamic, 4 * 8 + 4, static_cast<uint32_t>(dynstr.data.size()));
  }

  bytes build() {
    // .dynsym's info of 1 is the first non-local symbol. .gnu.version links to .dynsym (index 1);
    // the version sections and .dynamic link to .dynstr (index 2). .dynamic's flags 3 are write
    // and alloc.
    return build_elf(
        {
            {".dynsym", 11, 2, 2, 1, 4, 16, dynsym},
            {".dynstr", 3, 2, 0, 0, 1, 0, dynstr.data},
            {".gnu.version", 0x6fffffff, 2, 1, 0, 2, 2, versym},
            {".gnu.version_d", 0x6ffffffd, 2, 2, verdef_count, 4, 0, verdef},
            {".gnu.version_r", 0x6ffffffe, 2, 2, verneed_count, 4, 0, verneed},
            {".dynamic", 6, 3, 2, 0, 4, 8, dynamic},
        },
        {{1, 5, 0x10000, "", ""}, {2, 6, 4, ".dynamic", ".dynamic"}, {0x6474e553, 0x100004, 4, ".dynsym", ".dynstr"}});
  }
};

std::string print_private(const bytes& object, bool* ok, std::vector<std::string>* messages = nullptr) {
  quibtest::capture_messages capture;
  // The file name "lib.so" is the prefix of every loader message the damage rows expect.
  quibtest::memory_input in(object, "elf32-sparc", "lib.so");
  *ok = false;
  if (!in.check()) {
    ADD_FAILURE() << "not recognised: " << ::testing::PrintToString(quibtest::captured_messages());
    return "";
  }
  char* text = nullptr;
  size_t length = 0;
  // The POSIX memory stream owns text; it is complete only after fclose, and free releases it.
  FILE* stream = open_memstream(&text, &length);
  *ok = in.file->target->print_private_file_data(in.file, stream);
  fclose(stream);
  std::string result(text, length);
  free(text);
  // Taken after printing, so the messages include anything the printer reported.
  if (messages) *messages = quibtest::captured_messages();
  return result;
}

std::string hex8(uint32_t v) {
  char buffer[16];
  // Always "0x" and eight zero-padded hex digits; 16 becomes "0x00000010".
  snprintf(buffer, sizeof buffer, "0x%8.8x", v);
  return buffer;
}

TEST(ElfPrivateHeaders, SharedObjectHeadersDynamicSectionAndVersions) {
  shared_object_parts parts;
  bytes object = parts.build();
  bool ok = false;
  std::string text = print_private(object, &ok);
  ASSERT_TRUE(ok) << text;

  // Offsets of the pieces, as build_elf laid them out.
  uint32_t dynstr_size = static_cast<uint32_t>(parts.dynstr.data.size());
  // Eight section headers (null, six sections, .shstrtab) end the file; what remains is the LOAD
  // segment's size and equals e_shoff.
  uint32_t file_end = static_cast<uint32_t>(object.size()) - 40 * 8;
  // 148 is already a multiple of 4, so .dynsym needs no padding.
  uint32_t dynsym_at = 52 + 3 * 32;  // behind the header and three program headers
  uint32_t dynamic_at = 0;
  // .dynamic's offset depends on how much padding the string sizes cause, so it is found by
  // searching for its bytes at 4-byte steps.
  for (uint32_t at = dynsym_at; at + parts.dynamic.size() <= object.size(); at += 4)
    if (object.compare(at, parts.dynamic.size(), parts.dynamic) == 0) {
      dynamic_at = at;
      break;
    }
  ASSERT_NE(dynamic_at, 0u);
  // .dynstr has alignment 1 and directly follows the 48-byte .dynsym, so the third segment ends
  // here.
  uint32_t dynstr_end = dynsym_at + 48 + dynstr_size;
  // Both drop the "0x" from hex8, since the expected text writes it itself.
  auto addr = [](uint32_t offset) { return hex8(base_address + offset).substr(2); };
  auto off = [](uint32_t v) { return hex8(v).substr(2); };
  std::string expected =
      "\nProgram Header:\n"
      "    LOAD off    0x00000000 vaddr 0x00010000 paddr 0x00010000 align 2**16\n"
      "         filesz 0x" +
      off(file_end) + " memsz 0x" + off(file_end) +
      " flags r-x\n"
      " DYNAMIC off    0x" +
      off(dynamic_at) + " vaddr 0x" + addr(dynamic_at) + " paddr 0x" + addr(dynamic_at) +
      " align 2**2\n"
      "         filesz 0x" +
      off(static_cast<uint32_t>(parts.dynamic.size())) + " memsz 0x" +
      off(static_cast<uint32_t>(parts.dynamic.size())) +
      " flags rw-\n"
      "0x6474e553 off    0x" +
      off(dynsym_at) + " vaddr 0x" + addr(dynsym_at) + " paddr 0x" + addr(dynsym_at) +
      " align 2**2\n"
      "         filesz 0x" +
      off(dynstr_end - dynsym_at) + " memsz 0x" + off(dynstr_end - dynsym_at) +
      " flags r-- 100000\n"
      "\nDynamic Section:\n"
      "  NEEDED               libc.so.6\n"
      "  NEEDED               libm.so.6\n"
      "  SONAME               libdemo.so.1\n"
      "  RUNPATH              /opt/lib:$ORIGIN\n"
      "  STRSZ                0x" +
      off(dynstr_size) +
      "\n"
      "  SYMENT               0x00000010\n"
      "  VERDEFNUM            0x00000003\n"
      "  VERNEEDNUM           0x00000002\n"
      "  FLAGS_1              0x00000001\n"
      "  0x1f                 0x00000007\n"
      "  GNU_HASH             0x00010100\n"
      "\nVersion definitions:\n"
      "1 0x01 " +
      hex8(sysv_hash("libdemo.so.1")) +
      " libdemo.so.1\n"
      "2 0x00 " +
      hex8(sysv_hash("DEMO_1.0")) +
      " DEMO_1.0\n"
      "3 0x00 " +
      hex8(sysv_hash("DEMO_2.0")) +
      " DEMO_2.0\n"
      "\tDEMO_1.0 \n"
      "\nVersion References:\n"
      "  required from libc.so.6:\n"
      "    " +
      hex8(sysv_hash("GLIBC_2.0")) +
      " 0x00 04 GLIBC_2.0\n"
      "    " +
      hex8(sysv_hash("GLIBC_2.1")) +
      " 0x00 05 GLIBC_2.1\n"
      "  required from libm.so.6:\n"
      "    " +
      hex8(sysv_hash("M_1")) + " 0x02 06 M_1\n";
  EXPECT_EQ(text, expected);

  // pyelftools reads the same tags, strings and versions from these bytes.
  std::string dir = ektest::scratch_dir("elfprivate");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/lib.so", std::ios::binary) << object;
  // The script prints each tag up to DT_NULL without its DT_ prefix, unknown tags as hex, then one
  // line per definition and per requirement; our text is reshaped to match below.
  std::ofstream(dir + "/view.py") << R"(import sys
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerDefSection, GNUVerNeedSection
with open(sys.argv[1], 'rb') as f:
    elf = ELFFile(f)
    for tag in elf.get_section_by_name('.dynamic').iter_tags():
        name = tag.entry.d_tag if isinstance(tag.entry.d_tag, str) else hex(tag.entry.d_tag)
        if name == 'DT_NULL':
            break
        for key in ('needed', 'soname', 'runpath'):
            if hasattr(tag, key):
                print(name[3:], getattr(tag, key))
                break
        else:
            print(name[3:] if name.startswith('DT_') else name, '0x%08x' % tag.entry.d_val)
    for sec in elf.iter_sections():
        if isinstance(sec, GNUVerDefSection):
            for d, auxes in sec.iter_versions():
                print('def', d['vd_ndx'], '0x%02x' % d['vd_flags'], ' '.join(a.name for a in auxes))
        if isinstance(sec, GNUVerNeedSection):
            for n, auxes in sec.iter_versions():
                print('need', n.name, ' '.join('%s/%d/0x%02x' % (a.name, a['vna_other'], a['vna_flags']) for a in auxes))
)";
  ektest::command_result py = ektest::run("/usr/bin/python3 " + dir + "/view.py " + dir + "/lib.so", false);
  ASSERT_EQ(py.status, 0) << py.output;
  // Our text in the same shape.
  std::istringstream lines(text);
  std::string ours, section, line, pending_def;
  std::vector<std::string> defs;
  std::string need;
  // Writes the pending requirement line, once a new file starts and once at the end.
  auto flush_need = [&] {
    if (!need.empty()) ours += need + "\n";
    need.clear();
  };
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Section headings end in ':' and start in column 0; "  required from ..." lines are indented
    // and so excluded.
    if (line.back() == ':' && line[0] != ' ') {
      section = line;
      continue;
    }
    if (section == "Dynamic Section:") {
      std::istringstream words(line);
      std::string name, value;
      words >> name >> value;
      ours += (name == "0x1f" ? "0x1f" : name) + " " + value + "\n";
    } else if (section == "Version definitions:") {
      // A tab line names the parent of the previous definition. The previous newline becomes a
      // space and the tab and trailing space are dropped, giving "def 3 0x00 DEMO_2.0 DEMO_1.0".
      if (line[0] == '\t') {
        ours.back() = ' ';
        ours += line.substr(1, line.size() - 2) + "\n";
        continue;
      }
      std::istringstream words(line);
      std::string index, flags, hash, name;
      words >> index >> flags >> hash >> name;
      // The hash is dropped because the script does not print it.
      ours += "def " + index + " " + flags + " " + name + "\n";
    } else if (section == "Version References:") {
      if (line.rfind("  required from ", 0) == 0) {
        flush_need();
        // Strips the 16 characters of "  required from " and the trailing colon, leaving the file
        // name.
        need = "need " + line.substr(16, line.size() - 17);
        continue;
      }
      std::istringstream words(line);
      std::string hash, flags, other, name;
      words >> hash >> flags >> other >> name;
      // stoi turns the zero-padded "04" into 4, matching the script's %d.
      need += " " + name + "/" + std::to_string(std::stoi(other)) + "/" + flags;
    }
  }
  flush_need();
  EXPECT_EQ(ours, py.output);

  // quibinfo -p prints the same text.
  ektest::command_result tool = ektest::run(std::string(EK_TOOLS_DIR) + "/quibinfo -p " + dir + "/lib.so", false);
  EXPECT_EQ(tool.status, 0) << tool.output;
  EXPECT_EQ(tool.output, expected);
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

// Damaged version sections and dynamic strings: the printer fails with the
// loader's message, and the text printed before the damage stays.
TEST(ElfPrivateHeaders, DamagedVersionsAndDynamicStrings) {
  struct row {
    const char* what;
    void (*damage)(shared_object_parts&);
    const char* message;  // among the messages, or null
    const char* printed;  // in the text, or null
  };
  const std::vector<row> rows = {
      {"more requirements than bytes", [](shared_object_parts& p) { p.verneed_count = 6; },
       "lib.so: .gnu.version_r invalid entry", "\nDynamic Section:\n"},
      {"definition of index 0", [](shared_object_parts& p) { put16(p.verdef, 28 + 4, 0x8000); },
       "lib.so: .gnu.version_d invalid entry", nullptr},
      {"definition chain out of the section", [](shared_object_parts& p) { put32(p.verdef, 28 + 16, 0x1000); },
       "lib.so: .gnu.version_d invalid entry", nullptr},
      {"requirement auxiliary out of the section", [](shared_object_parts& p) { put32(p.verneed, 48 + 8, 0x400); },
       "lib.so: .gnu.version_r invalid entry", nullptr},
      {"needed name out of the string table", [](shared_object_parts& p) { put32(p.dynamic, 12, 0x7fff); }, nullptr,
       "  NEEDED               libc.so.6\n  NEEDED               "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    shared_object_parts parts;
    // Each row damages a fresh set of parts, so the damages never combine.
    r.damage(parts);
    bool ok = true;
    std::vector<std::string> messages;
    std::string text = print_private(parts.build(), &ok, &messages);
    EXPECT_FALSE(ok) << text;
    if (r.message) {
      bool found = false;
      // The message must match in full, prefix included.
      for (const std::string& m : messages) found |= m == r.message;
      EXPECT_TRUE(found) << ::testing::PrintToString(messages);
    }
    if (r.printed) {
      EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    }
    // In every row the output stops before the Version References heading.
    EXPECT_EQ(text.find("Version References:"), std::string::npos) << text;
  }

  // A requirement whose file name is at offset 0 has the empty name; a
  // definition without auxiliaries has no name.
  shared_object_parts parts;
  // vn_file of libm's record becomes 0, the empty string at the start of .dynstr.
  put32(parts.verneed, 48 + 4, 0);
  // vd_cnt of DEMO_1.0 becomes 0; the printer writes <corrupt> for its name and still prints the
  // next definition, and the call succeeds.
  put16(parts.verdef, 28 + 6, 0);
  bool ok = false;
  std::string text = print_private(parts.build(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(text.find("  required from :\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 0x00 " + hex8(sysv_hash("DEMO_1.0")) + " <corrupt>\n3 0x00"), std::string::npos) << text;
}

}  // namespace
