// Reading clang- and llvm-mc-made ELF objects through quibinfo, compared with
// llvm-readelf's view of the same files (sections, groups, symbols,
// relocations), decompressed debugging sections compared with what Python's
// zlib inflates, and recognition of objects of other byte orders and machines
// by the generic ELF vectors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Paths come from build-time settings: the built quibinfo tool and the llvm-readelf used as the
// reference.
std::string quibinfo() { return std::string(EK_TOOLS_DIR) + "/quibinfo"; }
std::string readelf() { return std::string(EK_LLVM_READELF); }

// The C fixture brings together a common symbol, a TLS variable, a static, a weak function, an
// undefined call, a versioned alias and a hand-written 16-byte build-id note, so all of these show
// up in one object.
const char* const c_source = R"(
int common_var;
__thread int tls_counter = 1;
static int local_data = 7;
const char *greeting = "hello";
__attribute__((weak)) int weak_fn(void) { return 1; }
extern int other(int);
int use(int x) { return other(x) + local_data + tls_counter + common_var + weak_fn(); }
__asm__(".symver use, use@VERS_1");
__asm__(".section .note.gnu.build-id,\"a\",@note\n"
        ".p2align 2\n.long 4\n.long 16\n.long 3\n.asciz \"GNU\"\n"
        ".long 0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00\n.text\n");
)";

// The template instantiations and the inline function with a static are emitted in COMDAT groups,
// which the groups test needs.
const char* const cpp_source = R"(
template <class T> T twice(T x) { return x + x; }
inline int shared_counter() { static int n; return ++n; }
int use_cpp(int v) { return twice(v) + shared_counter() + (int)twice<long>(v); }
)";

// The fixture objects, made once per test process.
struct fixtures {
  std::string dir;
  std::vector<std::string> objects;  // the SPARC set compared with llvm-readelf
  std::string c_zlib, c_zlib_gnu, cpp, sparcel, powerpc, x32, x86_64;
  bool ok = false;

  // Any failed command records a failure and returns with ok still false; every test asserts ok
  // first.
  fixtures() {
    dir = ektest::scratch_dir("elfread");
    if (dir.empty()) return;
    std::ofstream(dir + "/c.c") << c_source;
    std::ofstream(dir + "/cpp.cpp") << cpp_source;
    // The call to start and the data word that names it give the little-endian object relocations
    // in .text and .data.
    std::ofstream(dir + "/le.s") << ".text\n.globl start\nstart:\n  mov 1, %o0\n  call start\n  nop\n"
                                    ".data\nvalue: .word start\n";
    std::ofstream(dir + "/x.c") << "int x(void) { return 1; }\n";
    std::string clang = "clang --target=sparc-unknown-linux-gnu -fintegrated-as -O1 -fcommon -c ";
    c_zlib = dir + "/c_zlib.o";
    c_zlib_gnu = dir + "/c_zlib_gnu.o";
    cpp = dir + "/cpp.o";
    sparcel = dir + "/le.o";
    powerpc = dir + "/ppc.o";
    x32 = dir + "/x32.o";
    x86_64 = dir + "/x86_64.o";
    // c_zlib gets its debugging sections compressed by clang with -gz=zlib; c_zlib_gnu goes
    // through assembly text and llvm-mc's zlib-gnu form, so both compressed forms are covered.
    const std::vector<std::string> commands = {
        clang + "-ffunction-sections -g -gz=zlib " + dir + "/c.c -o " + c_zlib,
        "clang --target=sparc-unknown-linux-gnu -O1 -fcommon -g -S " + dir + "/c.c -o " + dir + "/c.s",
        "llvm-mc -triple=sparc -filetype=obj --compress-debug-sections=zlib-gnu " + dir + "/c.s -o " + c_zlib_gnu,
        clang + "-O0 -x c++ -std=c++17 -fno-exceptions -fno-rtti " + dir + "/cpp.cpp -o " + cpp,
        "llvm-mc -triple=sparcel -filetype=obj " + dir + "/le.s -o " + sparcel,
        "clang --target=powerpc-unknown-linux-gnu -c " + dir + "/x.c -o " + powerpc,
        "clang --target=x86_64-linux-gnux32 -c " + dir + "/x.c -o " + x32,
        "clang --target=x86_64-linux-gnu -c " + dir + "/x.c -o " + x86_64,
    };
    for (const std::string& c : commands) {
      ektest::command_result r = ektest::run(c);
      if (r.status != 0) {
        ADD_FAILURE() << c << "\n" << r.output;
        return;
      }
    }
    // Only the three SPARC big-endian objects are compared with llvm-readelf; the others serve the
    // recognition test.
    objects = {c_zlib, c_zlib_gnu, cpp};
    ok = true;
  }
  // Only the process that made them removes them: a death test's child
  // runs this destructor too when it exits, while the tests go on.
  pid_t maker = getpid();
  ~fixtures() {
    if (!dir.empty() && getpid() == maker) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
};

// A function-local static, so the compiles run once per process and only when a test first asks
// for the fixtures.
fixtures& fixture_set() {
  static fixtures f;
  return f;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- llvm-readelf's views ----

struct elf_section_row {
  int index;
  std::string name, type, flags;
  uint64_t offset, size;
};

// The captures are index, name, type, address, offset, size, entry size and flags, followed by the
// link, info and alignment numbers; the name may be empty, as it is for the null section.
std::vector<elf_section_row> readelf_sections(const std::string& path) {
  std::vector<elf_section_row> rows;
  std::regex row(
      R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+(\S*)\s*\d+\s+\d+\s+\d+$)");
  for (const std::string& line : lines_of(ektest::run(readelf() + " -S -W " + path, false).output)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    elf_section_row r;
    r.index = std::stoi(m[1]);
    r.name = m[2];
    r.type = m[3];
    // Only offset (group 5) and size (group 6) are kept; the address and entry size are ignored.
    r.offset = std::stoull(m[5], nullptr, 16);
    r.size = std::stoull(m[6], nullptr, 16);
    r.flags = m[8];
    // An empty flags column shifts nothing (the regex makes it optional).
    if (!r.flags.empty() && std::isdigit(static_cast<unsigned char>(r.flags[0]))) r.flags.clear();
    rows.push_back(r);
  }
  return rows;
}

struct elf_symbol_row {
  uint64_t value;
  std::string type, bind, ndx, name;
};

std::vector<elf_symbol_row> readelf_symbols(const std::string& path) {
  std::vector<elf_symbol_row> rows;
  // The captures are number, value, type, bind, visibility, section index and name; the size
  // column is matched but not kept.
  std::regex row(R"(^\s*(\d+):\s+([0-9a-f]+)\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)$)");
  bool in_symtab = false;
  for (const std::string& line : lines_of(ektest::run(readelf() + " -s -W " + path, false).output)) {
    // Once the .symtab heading is seen, every later row is taken; rows of any table printed before
    // it are skipped.
    if (line.find("Symbol table '.symtab'") != std::string::npos) in_symtab = true;
    std::smatch m;
    if (!in_symtab || !std::regex_match(line, m, row)) continue;
    // Entry 0 is the null symbol, which quibinfo does not list.
    if (std::stoi(m[1]) == 0) continue;
    rows.push_back({std::stoull(m[2], nullptr, 16), m[3], m[4], m[6], m[7]});
  }
  return rows;
}

struct elf_reloc_row {
  std::string section;  // the section the relocations apply to
  uint64_t offset;
  std::string type, symbol;
  int64_t addend;
};

// First maps each REL or RELA section to the name of the section its info field points at, using
// the long header listing; then it reads the relocation rows under each heading.
std::vector<elf_reloc_row> readelf_relocs(const std::string& path, const std::vector<elf_section_row>& sections) {
  std::map<std::string, std::string> target_of;
  // sh_info of each relocation section, from the long form of the headers.
  std::regex info_row(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+(RELA?)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S*\s*\d+\s+(\d+)\s+\d+$)");
  for (const std::string& line : lines_of(ektest::run(readelf() + " -S -W " + path, false).output)) {
    std::smatch m;
    if (!std::regex_match(line, m, info_row)) continue;
    int target = std::stoi(m[4]);
    for (const elf_section_row& s : sections)
      if (s.index == target) target_of[m[2]] = s.name;
  }
  std::vector<elf_reloc_row> rows;
  std::regex head(R"(^Relocation section '([^']+)'.*$)");
  // The symbol value and name are optional, so a relocation without a symbol still matches and
  // gets an empty name; the sign and addend are captured separately.
  std::regex row(R"(^([0-9a-f]+)\s+[0-9a-f]+\s+(\S+)\s+(?:[0-9a-f]+\s+(\S+)\s+)?([+-])\s*([0-9a-f]+)$)");
  std::string current;
  for (const std::string& line : lines_of(ektest::run(readelf() + " -r -W " + path, false).output)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      // A relocation section with no known target maps to an empty name, and its rows are skipped.
      current = target_of[m[1]];
      continue;
    }
    if (current.empty() || !std::regex_match(line, m, row)) continue;
    // The addend is printed as a sign and a hexadecimal magnitude, so it is parsed unsigned and
    // then negated when the sign is "-".
    int64_t addend = static_cast<int64_t>(std::stoull(m[5], nullptr, 16));
    rows.push_back({current, std::stoull(m[1], nullptr, 16), m[2], m[3].matched ? std::string(m[3]) : "",
                    m[4] == "-" ? -addend : addend});
  }
  return rows;
}

// ---- quibinfo's view ----

struct info_view {
  std::string text;
  // Keeps only the first line for each name; sections_named keeps every line with that name in
  // file order.
  std::map<std::string, std::string> section_lines;                // by name (the first of a name)
  std::map<std::string, std::vector<std::string>> sections_named;  // every one, in file order
  std::vector<std::string> symbol_lines;
  std::vector<std::string> reloc_lines;
  // Maps each group member's name to its group's signature.
  std::map<std::string, std::string> group_of;
};

// A nonzero exit is recorded as a failure but the output is still parsed. Lines are sorted by
// prefix into sections, symbols, relocations and group members.
info_view run_quibinfo(const std::string& args) {
  info_view v;
  ektest::command_result r = ektest::run(quibinfo() + " " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  v.text = r.output;
  std::regex section(R"(^section \d+ (\S+) .*$)");
  std::regex group(R"(^group-member (\S+) signature=(\S+)$)");
  for (const std::string& line : lines_of(r.output)) {
    std::smatch m;
    if (std::regex_match(line, m, section)) {
      if (!v.section_lines.count(m[1])) v.section_lines[m[1]] = line;
      v.sections_named[m[1]].push_back(line);
    }
    if (line.rfind("symbol ", 0) == 0) v.symbol_lines.push_back(line);
    if (line.rfind("reloc ", 0) == 0) v.reloc_lines.push_back(line);
    if (std::regex_match(line, m, group)) v.group_of[m[1]] = m[2];
  }
  return v;
}

// Finds " key=" and returns everything up to the next space, or to the end when the value comes
// last; "section 3 .text filepos=0x34 size=0x10" with key "size" gives "0x10". It returns "" when
// the key is absent, and a key at the very start of a line is never matched.
std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// Lowercase hexadecimal with a 0x prefix, the form the tests compare quibinfo's fields in.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Section types that quibinfo does not list as sections: null, relocation, symbol table and string
// table.
bool is_relocation_or_table(const elf_section_row& s) {
  return s.type == "NULL" || s.type == "REL" || s.type == "RELA" || s.type == "SYMTAB" || s.type == "STRTAB";
}

// Every section, symbol and relocation llvm-readelf sees, quibinfo sees the same.
TEST(ElfReadOracle, SectionsSymbolsAndRelocationsMatchReadelf) {
  fixtures& f = fixture_set();
  ASSERT_TRUE(f.ok);
  for (const std::string& path : f.objects) {
    SCOPED_TRACE(path);
    info_view v = run_quibinfo(path);
    EXPECT_NE(v.text.find("target: elf32-sparc\n"), std::string::npos) << v.text;
    std::vector<elf_section_row> sections = readelf_sections(path);
    ASSERT_FALSE(sections.empty());
    std::map<int, std::string> name_of_index;
    std::map<std::string, size_t> seen;
    // Counts the sections quibinfo should list, to check against its "sections:" total.
    size_t made = 0;
    for (const elf_section_row& s : sections) {
      name_of_index[s.index] = s.name;
      if (is_relocation_or_table(s)) {
        EXPECT_FALSE(v.section_lines.count(s.name) && s.type != "STRTAB") << s.name;
        continue;
      }
      made++;
      // Repeated names, as with several .group sections, are paired with quibinfo's lines in file
      // order by counting how many of each name have been seen.
      size_t nth = seen[s.name]++;
      ASSERT_LT(nth, v.sections_named[s.name].size()) << s.name << "\n" << v.text;
      const std::string& line = v.sections_named[s.name][nth];
      EXPECT_EQ(field(line, "filepos"), hex(s.offset)) << line;
      // Compressed sections are shown decompressed; the contents test covers them.
      bool compressed = s.flags.find('C') != std::string::npos || s.name.rfind(".zdebug", 0) == 0;
      if (!compressed) {
        EXPECT_EQ(field(line, "size"), hex(s.size)) << line;
      }
      std::string flags = field(line, "flags");
      EXPECT_EQ(s.flags.find('A') != std::string::npos, flags.find("ALLOC") != std::string::npos) << line;
      EXPECT_EQ(s.flags.find('X') != std::string::npos, flags.find("CODE") != std::string::npos) << line;
      // READONLY must appear exactly when readelf shows no W flag, and CONTENTS must be missing
      // exactly for NOBITS sections.
      EXPECT_EQ(s.flags.find('W') == std::string::npos, flags.find("READONLY") != std::string::npos) << line;
      EXPECT_EQ(s.flags.find('T') != std::string::npos, flags.find("THREAD_LOCAL") != std::string::npos) << line;
      EXPECT_EQ(s.type == "NOBITS", flags.find("CONTENTS") == std::string::npos) << line;
    }
    EXPECT_NE(v.text.find("sections: " + std::to_string(made) + "\n"), std::string::npos) << v.text;

    std::vector<elf_symbol_row> symbols = readelf_symbols(path);
    // The symbol lines must match the .symtab entries after entry 0, one for one and in the same
    // order.
    ASSERT_EQ(v.symbol_lines.size(), symbols.size()) << v.text;
    for (size_t i = 0; i < symbols.size(); i++) {
      const elf_symbol_row& e = symbols[i];
      const std::string& line = v.symbol_lines[i];
      SCOPED_TRACE(line);
      // The name runs from just after "symbol " (7 characters) to the next space.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(name, e.name);
      std::string section = field(line, "section");
      // Special section indices map to quibinfo's pseudo-section names; any other index maps to
      // that section's name.
      if (e.ndx == "UND")
        EXPECT_EQ(section, "*UND*");
      else if (e.ndx == "ABS")
        EXPECT_EQ(section, "*ABS*");
      else if (e.ndx == "COM")
        EXPECT_EQ(section, "*COM*");
      else
        EXPECT_EQ(section, name_of_index[std::stoi(e.ndx)]);
      std::string flags = field(line, "flags");
      // A common symbol's value is its size; elsewhere st_value.
      if (e.ndx != "COM") {
        EXPECT_EQ(field(line, "value"), hex(e.value));
      }
      EXPECT_EQ(e.bind == "LOCAL", flags.find("LOCAL") != std::string::npos);
      EXPECT_EQ(e.bind == "WEAK", flags.find("WEAK") != std::string::npos);
      // Only defined globals carry GLOBAL; undefined and common globals do not.
      EXPECT_EQ(e.bind == "GLOBAL" && e.ndx != "UND" && e.ndx != "COM", flags.find("GLOBAL") != std::string::npos);
      EXPECT_EQ(e.type == "FUNC", flags.find("FUNCTION") != std::string::npos);
      EXPECT_EQ(e.type == "OBJECT", flags.find("OBJECT") != std::string::npos);
      EXPECT_EQ(e.type == "SECTION", flags.find("SECTION") != std::string::npos);
      EXPECT_EQ(e.type == "FILE", flags.find("FILE") != std::string::npos);
      EXPECT_EQ(e.type == "TLS", flags.find("TLS") != std::string::npos);
    }

    // Relocations: through the generic big-endian vector every entry reads
    // (with the generic descriptor); through the SPARC vector the type names
    // are the back end's.
    std::vector<elf_reloc_row> relocs = readelf_relocs(path, sections);
    ASSERT_FALSE(relocs.empty());
    for (const std::string& target : {std::string("elf32-big"), std::string("elf32-sparc")}) {
      SCOPED_TRACE(target);
      info_view rv = run_quibinfo("-t " + target + " " + path);
      // Neither vector may report an entry as unreadable, and both must list the same number of
      // relocations as readelf.
      EXPECT_EQ(rv.text.find("unreadable"), std::string::npos) << rv.text;
      ASSERT_EQ(rv.reloc_lines.size(), relocs.size()) << rv.text;
      for (size_t i = 0; i < relocs.size(); i++) {
        const elf_reloc_row& e = relocs[i];
        const std::string& line = rv.reloc_lines[i];
        SCOPED_TRACE(line);
        // The target section runs from just after "reloc " (6 characters) to the next space.
        EXPECT_EQ(line.substr(6, line.find(' ', 6) - 6), e.section);
        EXPECT_EQ(field(line, "offset"), hex(e.offset));
        EXPECT_EQ(field(line, "addend"), std::to_string(e.addend));
        std::string symbol = field(line, "symbol");
        if (!e.symbol.empty()) {
          EXPECT_EQ(symbol, e.symbol);
        }
        // Through the generic vector every type reads as UNKNOWN; through the SPARC vector it must
        // match readelf's name.
        if (target == "elf32-big")
          EXPECT_EQ(field(line, "type"), "UNKNOWN");
        else
          EXPECT_EQ(field(line, "type"), e.type);
      }
    }
  }
}

// COMDAT groups: every member llvm-readelf lists (relocation sections aside)
// carries the group's signature.
TEST(ElfReadOracle, GroupsMatchReadelf) {
  fixtures& f = fixture_set();
  ASSERT_TRUE(f.ok);
  info_view v = run_quibinfo(f.cpp);
  // Each heading captures the group's signature from the bracketed name; the member lines that
  // follow belong to that group.
  std::regex head(R"(^COMDAT group section \[\s*\d+\] `[^']*' \[([^\]]+)\] contains \d+ sections:$)");
  std::regex member(R"(^\s*\[\s*\d+\]\s+(\S+)$)");
  std::string signature;
  size_t members = 0;
  for (const std::string& line : lines_of(ektest::run(readelf() + " -g -W " + f.cpp, false).output)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      signature = m[1];
      continue;
    }
    if (signature.empty() || !std::regex_match(line, m, member)) continue;
    std::string name = m[1];
    // Relocation members are skipped because quibinfo does not list relocation sections.
    if (name.rfind(".rela", 0) == 0) continue;
    members++;
    ASSERT_TRUE(v.group_of.count(name)) << name << "\n" << v.text;
    EXPECT_EQ(v.group_of[name], signature) << name;
  }
  EXPECT_GE(members, 3u);
  // The group sections count as in their group, and are COMDAT: link-once.
  EXPECT_EQ(v.group_of.size(), members + 1) << v.text;
  EXPECT_NE(v.section_lines[".group"].find("LINK_ONCE,GROUP"), std::string::npos) << v.text;
}

// The .symver alias and the 16-byte build-id note of the C fixture.
TEST(ElfReadOracle, SymverAliasAndShortBuildId) {
  fixtures& f = fixture_set();
  ASSERT_TRUE(f.ok);
  info_view v = run_quibinfo(f.c_zlib);
  // The words are stored big-endian.
  EXPECT_NE(v.text.find("build-id: 112233445566778899aabbccddeeff00\n"), std::string::npos) << v.text;
  // With -ffunction-sections, use and its versioned alias sit in .text.use.
  EXPECT_NE(v.text.find("symbol use@VERS_1 section=.text.use"), std::string::npos) << v.text;
}

// Debugging sections compressed in both forms read back as Python's zlib
// inflates them (pyelftools finds the sections).
TEST(ElfReadOracle, DecompressedSectionsMatchPythonZlib) {
  fixtures& f = fixture_set();
  ASSERT_TRUE(f.ok);
  std::string script = f.dir + "/inflate.py";
  // For each compressed section the script checks the header's type and size, inflates the data
  // after the first 12 bytes, writes it to a file named after the section and prints the name.
  std::ofstream(script) << R"(import os, struct, sys, zlib
from elftools.elf.elffile import ELFFile
with open(sys.argv[1], 'rb') as f:
    for sec in ELFFile(f).iter_sections():
        f.seek(sec['sh_offset'])
        raw = f.read(sec['sh_size'])
        if sec['sh_flags'] & 0x800:
            ch_type, size, align = struct.unpack('>III', raw[:12])
            assert ch_type == 1
        elif sec.name.startswith('.zdebug') and raw[:4] == b'ZLIB':
            size = struct.unpack('>Q', raw[4:12])[0]
        else:
            continue
        plain = zlib.decompress(raw[12:])
        assert len(plain) == size
        open(os.path.join(sys.argv[2], sec.name), 'wb').write(plain)
        print(sec.name)
)";
  for (const std::string& path : {f.c_zlib, f.c_zlib_gnu}) {
    SCOPED_TRACE(path);
    std::string theirs_dir = path + ".plain";
    ASSERT_EQ(ektest::run("mkdir -p " + theirs_dir).status, 0);
    // The script's output lists the inflated sections; at least three are expected.
    ektest::command_result py = ektest::run("/usr/bin/python3 " + script + " " + path + " " + theirs_dir, false);
    ASSERT_EQ(py.status, 0) << py.output;
    std::vector<std::string> names = lines_of(py.output);
    EXPECT_GE(names.size(), 3u) << py.output;
    for (const std::string& name : names) {
      std::string ours = path + "." + name + ".ours";
      // quibinfo extracts each section to a file, which cmp must find byte for byte equal to
      // Python's output.
      ektest::command_result r = ektest::run(quibinfo() + " -x " + name + "=" + ours + " " + path);
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(ektest::run("cmp " + ours + " " + theirs_dir + "/" + name).status, 0) << name;
    }
  }
}

// Objects of other byte orders and machines go to the generic vectors (the
// SPARC vectors refuse them: byte order, machine).
TEST(ElfReadOracle, OtherMachinesAreRecognisedByTheGenericVectors) {
  fixtures& f = fixture_set();
  ASSERT_TRUE(f.ok);
  struct case_row {
    std::string path, target;
  } rows[] = {{f.sparcel, "elf32-little"}, {f.powerpc, "elf32-big"}, {f.x32, "elf32-little"}};
  for (const case_row& row : rows) {
    info_view v = run_quibinfo(row.path);
    EXPECT_NE(v.text.find("target: " + row.target + "\n"), std::string::npos) << row.path << "\n" << v.text;
    EXPECT_EQ(v.text.find("arch: sparc"), std::string::npos) << row.path << "\n" << v.text;
  }
  // No vector reads ELF64: a 64-bit x86-64 object is not taken for SPARC either.
  ektest::command_result x64 = ektest::run(quibinfo() + " " + f.x86_64);
  // The 64-bit object must fail with "file format not recognized".
  EXPECT_NE(x64.status, 0);
  EXPECT_NE(x64.output.find("file format not recognized"), std::string::npos) << x64.output;
  // The little-endian SPARC object's relocations read with the generic descriptor.
  info_view v = run_quibinfo(f.sparcel);
  // The call follows the 4-byte mov, so its relocation is at 0x4, and the data word is at 0x0;
  // both name start with addend 0 and read as UNKNOWN.
  EXPECT_NE(v.text.find("reloc .text offset=0x4 type=UNKNOWN symbol=start addend=0"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("reloc .data offset=0x0 type=UNKNOWN symbol=start addend=0"), std::string::npos) << v.text;
}

}  // namespace
