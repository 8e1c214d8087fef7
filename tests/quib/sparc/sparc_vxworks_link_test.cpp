// The SPARC VxWorks flavour end to end, through its vector: a shared object
// linked from a PIC object that calls a function of a hand-made library, then
// an executable calling into that shared object, each driven through the ELF
// link the way the front end drives it and written to a file; the files are
// read back with llvm-readelf and pyelftools: 32-byte PLT entries after a 12-
// or 20-byte header, .got.plt, .rela.plt.unloaded with its records for the
// loader, and the TLS entries of .dynamic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/link_client_fake.h"
#include "tests/quib/pyelf_dump.h"
#include "tests/quib/shared_object_bytes.h"
#include "testutil.h"

namespace {

const quib_target* const vxworks = &quib_elf32_sparc_vxworks_vec;

// Output sections in address order: the read-only ones, then (a page on) the
// writable ones; a name not listed comes after them all.
const char* const section_order[] = {".interp",        ".hash",          ".dynsym",   ".dynstr",   ".gnu.version",
                                     ".gnu.version_d", ".gnu.version_r", ".rela.dyn", ".rela.plt", ".text",
                                     ".rodata",        ".plt",           ".tls_data", ".tls_vars", ".dynamic",
                                     ".got",           ".got.plt",       ".data",     ".bss"};

size_t rank_of(const char* name) {
  const size_t count = sizeof section_order / sizeof section_order[0];
  return std::find_if(section_order, section_order + count, [name](const char* n) { return strcmp(n, name) == 0; }) -
         section_order;
}

// One link through the VxWorks vector: inputs read with it, their symbols
// added, the dynamic sections sized, every section placed into an output
// section of its name, addresses given, segments planned, the final link run
// and the file written.
class vxworks_link {
 public:
  vxworks_link(const std::string& path, quib_output_kind kind) {
    out = quib_open_for_writing(path.c_str(), "elf32-sparc");
    EXPECT_NE(out, nullptr);
    if (!out) return;
    out->target = vxworks;
    EXPECT_TRUE(quib_format_set(out, QUIB_FORMAT_OBJECT));
    EXPECT_TRUE(quib_arch_set_by_number(out, QUIB_ARCH_SPARC, 0));
    out->flags |= QUIB_F_EXEC | QUIB_F_PAGED;
    link.output = out;
    link.output_kind = kind;
    link.client_ops = &linktest::recording_ops();
    link.keep_memory = 1;
    link.max_cache_size = ~uint64_t{0};
    link.hash_style = 1;
    link.combreloc = 1;
    link.dynamic_undefined_weak = -1;
    link.init_function = "_init";
    link.fini_function = "_fini";
    link.max_page_size = 0x10000;
    link.input_tail = &link.first_input;
    link.check_relocs_after_open = 1;
    link.resolve_section_groups = 1;
    link.link_table = quib_link_create_table(out);
    EXPECT_NE(link.link_table, nullptr);
  }
  ~vxworks_link() {
    if (out) {
      if (link.link_table) link.link_table->release_fn(out);
      quib_close_without_writing(out);
    }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) quib_close_file(*it);
  }
  vxworks_link(const vxworks_link&) = delete;
  vxworks_link& operator=(const vxworks_link&) = delete;

  // Opens an input with the VxWorks vector and adds its symbols.
  bool add(const std::string& path) {
    quib* in = quib_open_for_reading(path.c_str(), "elf32-sparc");
    if (!in) return false;
    in->target = vxworks;
    in->target_defaulted = 0;
    inputs.push_back(in);
    if (!quib_format_check(in, QUIB_FORMAT_OBJECT)) return false;
    *link.input_tail = in;
    link.input_tail = &in->next_input;
    return in->target->link_add_symbols(in, &link);
  }

  // Everything after the inputs: placement, sizing, addresses, the final link
  // and writing the file.
  bool finish(const char* soname) {
    // The back end's scan sees every relocation once all inputs are in.
    for (quib* in = link.first_input; in; in = in->next_input)
      if (!quib_check_relocs_of_file(in, &link)) return false;
    // The output needs every shared input (none is as-needed here), as the emulation records.
    for (quib* in = link.first_input; in; in = in->next_input)
      if ((in->flags & QUIB_F_DYNAMIC) && elf_link_add_needed_tag(in, &link) < 0) return false;
    attach_sections();
    if (!elf_link_size_dynamic_sections(out, soname, nullptr, nullptr, nullptr, nullptr, nullptr, &link,
                                        "/vxworks/loader"))
      return false;
    if (!quib_elf_size_dynsym_hash_dynstr(out, &link)) return false;
    assign_addresses();
    if (!elf_plan_segments(out, &link, nullptr)) return false;
    bool ok = quib_link_final(out, &link);
    link.link_table->release_fn(out);
    link.link_table = nullptr;
    if (!ok) return false;
    bool closed = quib_close_file(out);
    out = nullptr;
    return closed;
  }

  quib* out = nullptr;
  quib_link_context link{};
  std::vector<quib*> inputs;

 private:
  std::vector<quib_section*> outputs;  // in creation order

  // The dynamic relocations of the sections (.rela.data and the like) go
  // together into .rela.dyn, as the emulation's orphan rule puts them.
  static const char* output_name(const quib_section* s) {
    bool rela = elf_section_data(s) && elf_section_data(s)->own_hdr.sh_type == SHT_RELA;
    if ((s->flags & QUIB_SEC_ALLOC) && rela && strcmp(s->name, ".rela.plt") != 0) return ".rela.dyn";
    return s->name;
  }

  // Input sections of the objects and the linker's own go into output
  // sections of their names, as the front end's wildcards and orphans would put them.
  void attach_sections() {
    std::vector<std::pair<size_t, quib_section*>> wanted;
    for (quib* in : inputs) {
      if (in->flags & QUIB_F_DYNAMIC) continue;
      for (quib_section* s = in->first_section; s; s = s->next) {
        // The linker's own unallocated sections (.rela.plt.unloaded) follow the rest.
        bool alloc = s->flags & QUIB_SEC_ALLOC;
        if (!alloc && !(s->flags & QUIB_SEC_LINKER_CREATED)) {
          s->output_section = quib_abs_section;
          continue;
        }
        wanted.push_back({alloc ? rank_of(output_name(s)) : ~size_t{0}, s});
      }
    }
    std::stable_sort(wanted.begin(), wanted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [rank, s] : wanted) {
      const char* name = output_name(s);
      quib_section* o = quib_section_by_name(out, name);
      uint32_t flags =
          s->flags & ~uint32_t{QUIB_SEC_RELOC | QUIB_SEC_LINK_ONCE | QUIB_SEC_GROUP | QUIB_SEC_LINKER_CREATED};
      if (!o) {
        o = quib_section_make_or_find(out, name);
        ASSERT_NE(o, nullptr);
        quib_section_set_flags(o, flags);
        o->uses_rela = 1;
        outputs.push_back(o);
        ASSERT_TRUE(quib_link_init_section_data(s->owner, s, out, o, &link));
      } else {
        o->flags |= flags;
        if (!(flags & QUIB_SEC_READONLY)) o->flags &= ~uint32_t{QUIB_SEC_READONLY};
      }
      if (s->align_power > o->align_power) o->align_power = s->align_power;
      s->output_section = o;
    }
  }

  // Sizes and addresses of the output sections from their inputs, with a link
  // order per input section; output sections left with only excluded inputs go.
  void assign_addresses() {
    uint64_t address = 0x10000 + 0x200;  // room for the headers in the first page
    bool writable = false;
    for (quib_section* o : outputs) {
      uint64_t size = 0;
      bool kept = false;
      for (quib* in : inputs) {
        if (in->flags & QUIB_F_DYNAMIC) continue;
        for (quib_section* s = in->first_section; s; s = s->next) {
          if (s->output_section != o || (s->flags & QUIB_SEC_EXCLUDE)) continue;
          kept = true;
          uint64_t align = uint64_t{1} << s->align_power;
          size = (size + align - 1) & -align;
          s->output_offset = size;
          quib_link_order* order = quib_new_link_order(out, o);
          ASSERT_NE(order, nullptr);
          order->kind = QUIB_LINK_ORDER_SECTION;
          order->input_section = s;
          order->offset = size;
          order->size = s->size;
          size += s->size;
        }
      }
      if (!kept) {
        o->flags |= QUIB_SEC_EXCLUDE;
        elf_unlink_section(out, o);
        continue;
      }
      quib_section_set_size(o, size);
      if (!(o->flags & QUIB_SEC_ALLOC)) continue;
      if (!(o->flags & QUIB_SEC_READONLY) && !writable) {
        address += 0x10000;
        writable = true;
      }
      uint64_t align = uint64_t{1} << o->align_power;
      address = (address + align - 1) & -align;
      o->vma = o->lma = address;
      address += size;
    }
  }
};

std::string run_tool(const std::string& command) {
  auto r = ektest::run(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

std::string readelf(const std::string& options, const std::string& file) {
  return run_tool(std::string(EK_LLVM_READELF) + " --wide " + options + " '" + file + "'");
}

// The words and records the tests compare, read by pyelftools.
const char* const dump_script = R"(
import struct
def sec(name):
    return f.get_section_by_name(name)
names = [s.name for s in f.iter_sections()]
for s in list(f.iter_sections())[1:]:
    h = s.header
    print('section %s addr=%x size=%d link=%s info=%s' % (s.name, h.sh_addr, h.sh_size,
          names[h.sh_link] if h.sh_link < len(names) else h.sh_link,
          names[h.sh_info] if 0 < h.sh_info < len(names) else h.sh_info))
for s in f.iter_sections():
    if s.name in ('.plt', '.got.plt'):
        d = s.data()
        print('words %s %s' % (s.name, ' '.join('%08x' % w for w in struct.unpack('>%dI' % (len(d) // 4), d))))
    if s.name in ('.rela.plt', '.rela.plt.unloaded', '.rela.dyn'):
        d = s.data()
        for i in range(0, len(d), 12):
            off, info, add = struct.unpack('>IIi', d[i:i + 12])
            print('reloc %s %x %d %d %d' % (s.name, off, info >> 8, info & 0xff, add))
    if s.name == '.dynamic':
        d = s.data()
        for i in range(0, len(d) - 7, 8):
            print('tag %x %x' % struct.unpack('>II', d[i:i + 8]))
symtab = sec('.symtab')
for i, y in enumerate(symtab.iter_symbols()):
    if y.name in ('_GLOBAL_OFFSET_TABLE_', '_PROCEDURE_LINKAGE_TABLE_', '__GOTT_BASE__', '__GOTT_INDEX__'):
        print('symbol %s %d %x %s' % (y.name, i, y['st_value'], y['st_info']['bind']))
)";

struct dump {
  struct section_row {
    uint64_t addr = 0, size = 0;
    std::string link, info;
  };
  struct reloc_row {
    uint64_t offset;
    uint32_t symbol, type;
    int64_t addend;
  };
  std::map<std::string, section_row> sections;
  std::map<std::string, std::vector<uint32_t>> words;
  std::map<std::string, std::vector<reloc_row>> relocs;
  std::map<uint64_t, uint64_t> tags;
  std::map<std::string, std::pair<uint32_t, uint64_t>> symbols;  // index, value
  std::map<std::string, std::string> bindings;                   // STB_GLOBAL, STB_WEAK

  explicit dump(const std::string& file) {
    for (const std::string& line : pyelf::run(file, dump_script)) {
      std::istringstream in(line);
      std::string kind, name;
      in >> kind;
      if (kind == "section") {
        std::string addr, size, link, info;
        in >> name >> addr >> size >> link >> info;
        section_row r;
        r.addr = std::stoull(addr.substr(5), nullptr, 16);
        r.size = std::stoull(size.substr(5));
        r.link = link.substr(5);
        r.info = info.substr(5);
        sections[name] = r;
      } else if (kind == "words") {
        in >> name;
        std::string w;
        while (in >> w) words[name].push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
      } else if (kind == "reloc") {
        std::string offset;
        reloc_row r;
        in >> name >> offset >> r.symbol >> r.type >> r.addend;
        r.offset = std::stoull(offset, nullptr, 16);
        relocs[name].push_back(r);
      } else if (kind == "tag") {
        std::string t, v;
        in >> t >> v;
        tags[std::stoull(t, nullptr, 16)] = std::stoull(v, nullptr, 16);
      } else if (kind == "symbol") {
        std::string value, bind;
        uint32_t index;
        in >> name >> index >> value >> bind;
        symbols[name] = {index, std::stoull(value, nullptr, 16)};
        bindings[name] = bind;
      } else if (!line.empty()) {
        ADD_FAILURE() << "pyelftools: " << line;
      }
    }
  }
};

constexpr uint32_t NOP = 0x01000000;
constexpr uint32_t R_SPARC_32 = 3, R_SPARC_HI22 = 9, R_SPARC_LO10 = 12, R_SPARC_JMP_SLOT = 21;
constexpr uint64_t DT_PLTGOT = 3, DT_RELA = 7, DT_RELASZ = 8;
constexpr uint64_t DT_VX_TLS_DATA_START = 0x60000010, DT_VX_TLS_DATA_SIZE = 0x60000011,
                   DT_VX_TLS_VARS_START = 0x60000012, DT_VX_TLS_VARS_SIZE = 0x60000013,
                   DT_VX_TLS_DATA_ALIGN = 0x60000015;

// The eight words of PLT entry k at offset `offset` (header `header` bytes),
// for a GOT at `got` (executables) or addressed from the GOT register (PIC).
std::vector<uint32_t> plt_entry(bool pic, uint64_t got, uint64_t offset, uint64_t header) {
  uint64_t k = (offset - header) / 32, g = (k + 3) * 4;
  uint64_t slot = pic ? g : got + g;
  return {uint32_t(0x03000000 + (slot >> 10)),
          uint32_t(0x82106000 + (slot & 0x3ff)),
          pic ? 0xc205c001 : 0xc2004000,
          0x81c04000,
          NOP,
          uint32_t(0x03000000 + (k >> 10)),
          uint32_t(0x10800000 + ((uint32_t(-(offset + 24)) >> 2) & 0x3fffff)),
          uint32_t(0x82106000 + (k & 0x3ff))};
}

class SparcVxWorksLink : public ::testing::Test {
 protected:
  linktest::record_scope records;
  std::string dir = ektest::scratch_dir("vxworks-link");
  void TearDown() override {
    if (!dir.empty()) ektest::run("rm -rf '" + dir + "'");
  }

  // Position-independent code: calls go through the PLT (R_SPARC_WPLT30).
  std::string assemble(const std::string& name, const std::string& text) {
    std::string src = dir + "/" + name + ".s", obj = dir + "/" + name + ".o";
    EXPECT_TRUE(artest::write_file(src, text));
    run_tool(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj --position-independent '" + src + "' -o '" + obj +
             "'");
    return obj;
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(artest::write_file(path, bytes));
    return path;
  }
  // The client's error messages, which a good link has none of.
  static std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const std::string& c : linktest::record().calls)
      if (c.rfind("error", 0) == 0 || c.find("%X") != std::string::npos) out.push_back(c);
    return out;
  }
};

// The library: a PIC function that calls a function of a hand-made library
// through the PLT, and the variables of the VxWorks TLS sections.
const char* const library_s = R"(
        .section .text
        .globl lib_fn
        .type lib_fn, #function
lib_fn:
        save %sp, -96, %sp
        call helper_one
         nop
        call helper_two
         nop
        ret
         restore
        .size lib_fn, .-lib_fn
        .section .data,"aw",@progbits
        .word helper_one
        .globl __GOTT_BASE__
__GOTT_BASE__:
        .word 0
        .weak __GOTT_INDEX__
        .word __GOTT_INDEX__
)";

const char* const program_s = R"(
        .section .text
        .globl _start
        .type _start, #function
_start:
        call lib_fn
         nop
        ta 0
        .section .tls_data,"aw",@progbits
        .p2align 3
        .word 1, 2, 3
        .section .tls_vars,"aw",@progbits
        .p2align 2
        .word 4, 5
        .section .data,"aw",@progbits
        .word 6
)";

TEST_F(SparcVxWorksLink, SharedObjectThenExecutableThroughTheVector) {
  ASSERT_FALSE(dir.empty());
  sotest::shared_object helpers;
  helpers.soname("libhelpers.so").define("helper_one").define("helper_two");
  std::string helpers_so = put("libhelpers.so", helpers.build());
  std::string library_o = assemble("library", library_s);
  std::string program_o = assemble("program", program_s);

  // The shared object of its own: the short header, no records for the loader.
  std::string library_so = dir + "/libvx.so";
  {
    vxworks_link l(library_so, QUIB_OUTPUT_SHARED);
    ASSERT_TRUE(l.add(library_o)) << quib_error_message(quib_error_code());
    ASSERT_TRUE(l.add(helpers_so)) << quib_error_message(quib_error_code());
    ASSERT_TRUE(l.finish("libvx.so")) << quib_error_message(quib_error_code());
    EXPECT_EQ(errors(), std::vector<std::string>{});
  }
  {
    dump d(library_so);
    ASSERT_TRUE(d.sections.count(".plt")) << readelf("-S", library_so);
    EXPECT_EQ(d.sections.count(".rela.plt.unloaded"), 0u);
    EXPECT_EQ(d.sections[".plt"].size, 12u + 2 * 32);
    EXPECT_EQ(d.sections[".got.plt"].size, 12u + 2 * 4);
    const std::vector<uint32_t>& plt = d.words[".plt"];
    ASSERT_EQ(plt.size(), (12u + 2 * 32) / 4);
    EXPECT_EQ(plt[0], 0xc405e008u);
    EXPECT_EQ(plt[1], 0x81c08000u);
    EXPECT_EQ(plt[2], NOP);
    uint64_t plt_address = d.sections[".plt"].addr, got_plt = d.sections[".got.plt"].addr;
    for (uint64_t k = 0; k < 2; k++) {
      uint64_t offset = 12 + 32 * k;
      std::vector<uint32_t> expected = plt_entry(true, 0, offset, 12);
      for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(plt[offset / 4 + i], expected[i]) << "entry " << k << " word " << i;
      // The slot first leads to the entry's second half.
      EXPECT_EQ(d.words[".got.plt"][3 + k], plt_address + offset + 20) << k;
      const auto& jump = d.relocs[".rela.plt"];
      ASSERT_EQ(jump.size(), 2u);
      EXPECT_EQ(jump[k].offset, got_plt + (k + 3) * 4);
      EXPECT_EQ(jump[k].type, R_SPARC_JMP_SLOT);
      EXPECT_EQ(jump[k].addend, 0);
    }
    EXPECT_EQ(d.tags[DT_PLTGOT], got_plt);
    EXPECT_EQ(d.tags.count(DT_VX_TLS_DATA_START), 0u);
    // The data words' dynamic relocations.
    ASSERT_TRUE(d.sections.count(".rela.dyn")) << readelf("-S", library_so);
    EXPECT_EQ(d.tags[DT_RELA], d.sections[".rela.dyn"].addr);
    EXPECT_EQ(d.tags[DT_RELASZ], 2u * 12);
    EXPECT_EQ(d.relocs[".rela.dyn"].size(), 2u);
    // A GOT-table symbol a position-independent link defines is weak; one
    // left undefined weak is written global.
    EXPECT_EQ(d.bindings["__GOTT_BASE__"], "STB_WEAK");
    EXPECT_EQ(d.bindings["__GOTT_INDEX__"], "STB_GLOBAL");
    std::string dynamic = readelf("-d", library_so);
    EXPECT_NE(dynamic.find("Shared library: [libhelpers.so]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Library soname: [libvx.so]"), std::string::npos) << dynamic;
  }

  // The executable calling into it: the long header, three records per entry
  // for the loader, and the TLS entries of .dynamic.
  std::string program = dir + "/program";
  {
    vxworks_link l(program, QUIB_OUTPUT_EXECUTABLE);
    ASSERT_TRUE(l.add(program_o)) << quib_error_message(quib_error_code());
    ASSERT_TRUE(l.add(library_so)) << quib_error_message(quib_error_code());
    quib_file_set_start(l.out, 0);
    ASSERT_TRUE(l.finish(nullptr)) << quib_error_message(quib_error_code());
    EXPECT_EQ(errors(), std::vector<std::string>{});
  }
  dump d(program);
  std::string sections = readelf("-S", program);
  ASSERT_TRUE(d.sections.count(".plt")) << sections;
  ASSERT_TRUE(d.sections.count(".rela.plt.unloaded")) << sections;
  EXPECT_EQ(d.sections[".plt"].size, 20u + 32);
  EXPECT_EQ(d.sections[".got.plt"].size, 12u + 4);
  EXPECT_EQ(d.sections[".rela.plt.unloaded"].size, 24u + 36);
  // Its header names the symbol table and the PLT.
  EXPECT_EQ(d.sections[".rela.plt.unloaded"].link, ".symtab") << sections;
  EXPECT_EQ(d.sections[".rela.plt.unloaded"].info, ".plt") << sections;
  uint64_t plt_address = d.sections[".plt"].addr, got_plt = d.sections[".got.plt"].addr;
  ASSERT_TRUE(d.symbols.count("_GLOBAL_OFFSET_TABLE_"));
  ASSERT_TRUE(d.symbols.count("_PROCEDURE_LINKAGE_TABLE_"));
  uint64_t got = d.symbols["_GLOBAL_OFFSET_TABLE_"].second;
  EXPECT_EQ(got, got_plt);
  uint32_t got_index = d.symbols["_GLOBAL_OFFSET_TABLE_"].first;
  uint32_t plt_index = d.symbols["_PROCEDURE_LINKAGE_TABLE_"].first;

  const std::vector<uint32_t>& plt = d.words[".plt"];
  ASSERT_EQ(plt.size(), (20u + 32) / 4);
  const uint32_t header[] = {uint32_t(0x05000000 + ((got + 8) >> 10)), uint32_t(0x8410a000 | ((got + 8) & 0x3ff)),
                             0xc4008000, 0x81c08000, NOP};
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(plt[i], header[i]) << "header word " << i;
  std::vector<uint32_t> entry = plt_entry(false, got, 20, 20);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(plt[5 + i], entry[i]) << "word " << i;
  EXPECT_EQ(d.words[".got.plt"][3], plt_address + 20 + 20);
  ASSERT_EQ(d.relocs[".rela.plt"].size(), 1u);
  EXPECT_EQ(d.relocs[".rela.plt"][0].offset, got_plt + 12);
  EXPECT_EQ(d.relocs[".rela.plt"][0].type, R_SPARC_JMP_SLOT);
  const auto& unloaded = d.relocs[".rela.plt.unloaded"];
  ASSERT_EQ(unloaded.size(), 5u);
  const dump::reloc_row expected[] = {
      {plt_address, got_index, R_SPARC_HI22, 8},       {plt_address + 4, got_index, R_SPARC_LO10, 8},
      {plt_address + 20, got_index, R_SPARC_HI22, 12}, {plt_address + 24, got_index, R_SPARC_LO10, 12},
      {got_plt + 12, plt_index, R_SPARC_32, 20 + 20},
  };
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(unloaded[i].offset, expected[i].offset) << i;
    EXPECT_EQ(unloaded[i].symbol, expected[i].symbol) << i;
    EXPECT_EQ(unloaded[i].type, expected[i].type) << i;
    EXPECT_EQ(unloaded[i].addend, expected[i].addend) << i;
  }
  EXPECT_EQ(d.tags[DT_PLTGOT], got_plt);
  EXPECT_EQ(d.tags[DT_VX_TLS_DATA_START], d.sections[".tls_data"].addr);
  EXPECT_EQ(d.tags[DT_VX_TLS_DATA_SIZE], 12u);
  EXPECT_EQ(d.tags[DT_VX_TLS_DATA_ALIGN], 8u);
  EXPECT_EQ(d.tags[DT_VX_TLS_VARS_START], d.sections[".tls_vars"].addr);
  EXPECT_EQ(d.tags[DT_VX_TLS_VARS_SIZE], 8u);
  std::string dynamic = readelf("-d", program);
  EXPECT_NE(dynamic.find("Shared library: [libvx.so]"), std::string::npos) << dynamic;
  // The call at the start of .text goes to the PLT entry (the disassembler
  // shows the displacement).
  std::string code = run_tool(std::string(EK_LLVM_OBJDUMP) + " -d --no-show-raw-insn '" + program + "'");
  uint64_t displacement = plt_address + 20 - d.sections[".text"].addr;
  EXPECT_NE(code.find("call " + std::to_string(displacement) + "\n"), std::string::npos) << code;
}

}  // namespace
