// ELF output written through the library: a relocatable object and executable
// layouts built from section lists, checked by llvm-readelf (no warnings), by
// pyelftools and by a layout checker; the segment plan as a table of section
// lists; header conversion, numbering and the symbol-table order.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "elf_layout_check.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/link/linker.h"
#include "tests/quib/memory_files.h"
#include "testutil.h"

namespace {

using quibtest::new_memory_output;

// The generic vectors with a SPARC machine number, so that the tools name the machine.
struct sparc_like_vectors {
  // Starts from the generic 32-bit back end and the big-endian vector and changes only these
  // copies, leaving the library's objects as they are.
  elf_backend_hooks backend = elf32_generic_backend;
  quib_target big = quib_elf32_big_vec;
  sparc_like_vectors() {
    backend.machine_code = EM_SPARC;
    // The 0x10000 maximum page size is the p_align the expected program headers show.
    backend.max_page_size = 0x10000;
    backend.common_page_size = 0x1000;
    // The vector points at this object's own back end, which is why copying is deleted: a copy
    // would still point at the original's member.
    big.elf_backend = &backend;
  }
  sparc_like_vectors(const sparc_like_vectors&) = delete;
};

// Captures the library's messages for the length of a test.
struct message_capture {
  static std::vector<std::string>& lines() {
    // The handler is a plain function, so captured lines live in this static; each capture clears
    // it when constructed.
    static std::vector<std::string> l;
    return l;
  }
  // Only the format is kept, not its arguments, so expected messages are compared as formats such
  // as "%pB: ...".
  static void handler(const char* format, quib_msg_args) { lines().push_back(format); }
  quib_error_handler previous;
  message_capture() {
    lines().clear();
    previous = quib_replace_error_handler(handler);
  }
  ~message_capture() { quib_replace_error_handler(previous); }
};

std::string scratch(const std::string& tag) { return ektest::scratch_dir(tag); }

quib* open_output(const quib_target* target, const std::string& path, uint32_t flags) {
  // Opening by name picks the registered vector; setting f->target afterwards makes the file use
  // the given one, such as a test's local sparc_like_vectors.
  quib* f = quib_open_for_writing(path.c_str(), target->name);
  EXPECT_NE(nullptr, f);
  f->target = target;
  EXPECT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
  EXPECT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 0));
  f->flags |= flags;
  return f;
}

quib_section* add_section(quib* f, const char* name, uint32_t flags, uint64_t vma, uint64_t size, uint32_t align) {
  // An existing section of that name is returned rather than duplicated. align is a power of two:
  // 2 means 4 bytes and 3 means 8, as the sh_addralign values in the expected output show.
  quib_section* s = quib_section_make_or_find(f, name);
  EXPECT_NE(nullptr, s);
  quib_section_set_flags(s, flags);
  s->vma = s->lma = vma;
  quib_section_set_size(s, size);
  s->align_power = align;
  return s;
}

quib_symbol* add_symbol(quib* f, const char* name, quib_section* section, uint64_t value, uint32_t flags) {
  // Symbols come from the target's allocator, so they carry the ELF fields that ElfCopyPrivate
  // reaches by casting to elf_symbol.
  quib_symbol* s = f->target->new_symbol(f);
  s->owner = f;
  s->name = name;
  s->section = section;
  s->value = value;
  s->flags = flags;
  return s;
}

void fill_contents(quib* f) {
  for (quib_section* s = f->first_section; s; s = s->next) {
    // Sections without contents, empty ones, and those already given contents, such as the .group
    // section, are left alone.
    if (!(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0 || s->contents) continue;
    // The filler byte comes from the section index, e.g. index 3 gives 0x43, so sections differ in
    // content.
    std::string bytes(s->size, static_cast<char>(0x40 + (s->index & 0x1f)));
    // A 24-byte .note gets a parseable note, a 16-byte header and 8 descriptor bytes; other notes
    // keep the filler.
    if (strncmp(s->name, ".note", 5) == 0 && s->size == 24)  // namesz 4, descsz 8, type 1, "GNU"
      bytes = std::string("\0\0\0\4\0\0\0\x08\0\0\0\1GNU\0", 16) + std::string(8, '\x11');
    ASSERT_TRUE(quib_section_set_contents(f, s, bytes.data(), 0, bytes.size())) << s->name;
  }
}

ektest::command_result readelf_all(const std::string& path) {
  // The path is single-quoted for the shell.
  return ektest::run(std::string(EK_LLVM_READELF) + " --all '" + path + "'");
}

ektest::command_result run_python(const std::string& path, const std::string& body) {
  // The script sits beside the output and opens the file named on its command line as f, which
  // each body then uses.
  std::string py = path + ".py";
  std::ofstream(py) << "import sys\nfrom elftools.elf.elffile import ELFFile\nf = ELFFile(open(sys.argv[1], 'rb'))\n"
                    << body;
  return ektest::run(std::string(EK_PYTHON) + " '" + py + "' '" + path + "'");
}

void expect_clean_readelf(const std::string& path) {
  auto r = readelf_all(path);
  EXPECT_EQ(0, r.status) << r.output;
  // Any warning or error text fails the test even when readelf exits with status 0.
  EXPECT_EQ(std::string::npos, r.output.find("warning")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("error")) << r.output;
}

// Fills the sections, closes the output and checks it with the tools and the layout checker.
void write_and_check(quib* f, const std::string& path, bool headers_loaded) {
  // Contents are set before closing because the close writes the file.
  fill_contents(f);
  ASSERT_TRUE(quib_close_file(f));
  expect_clean_readelf(path);
  ektest::check_elf_layout(path, headers_loaded);
}

// ---- a relocatable object ----

TEST(ElfWriteObject, RelocatableObjectWithSymbolsAndRelocations) {
  sparc_like_vectors vecs;
  std::string dir = scratch("elfwrite-obj");
  std::string path = dir + "/obj.o";
  quib* f = open_output(&vecs.big, path, QUIB_F_HAS_SYMS);

  uint32_t code = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE;
  uint32_t data = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA;
  // RELOC makes the writer add .rela.text, listed right after .text with sh_info 1 and sh_link 6,
  // the index of .symtab.
  quib_section* text = add_section(f, ".text", code | QUIB_SEC_RELOC, 0, 24, 2);
  quib_section* dat = add_section(f, ".data", data, 0, 8, 3);
  quib_section* bss = add_section(f, ".bss", QUIB_SEC_ALLOC, 0, 64, 3);
  // Without ALLOC, .comment gets sh_flags 0.
  add_section(f, ".comment", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY, 0, 5, 0);

  // Marking the section symbol used puts it into .symtab as index 3, the STT_SECTION entry the
  // second relocation names.
  text->symbol->flags |= QUIB_SYM_SECTION_SYM_USED;
  // Given in mixed order, the symbols are written locals first (file, counter, section) and
  // globals after, so .symtab has sh_info 4, the first non-local index, and 8 entries of 16 bytes
  // give its size 128.
  quib_symbol* syms[] = {
      add_symbol(f, "obj.c", quib_abs_section, 0, QUIB_SYM_LOCAL | QUIB_SYM_FILE),
      add_symbol(f, "main", text, 8, QUIB_SYM_GLOBAL | QUIB_SYM_FUNCTION),
      add_symbol(f, "counter", dat, 0, QUIB_SYM_LOCAL | QUIB_SYM_OBJECT),
      add_symbol(f, "puts", quib_und_section, 0, 0),
      add_symbol(f, "buffer", quib_com_section, 24, QUIB_SYM_GLOBAL),
      add_symbol(f, "weak_one", bss, 4, QUIB_SYM_WEAK | QUIB_SYM_OBJECT),
      text->symbol,
  };
  ASSERT_TRUE(quib_file_set_symbols(f, syms, 7));

  // Two relocations through the generic descriptor.
  quib_reloc* r = static_cast<quib_reloc*>(quib_pool_zalloc(f, 2 * sizeof(quib_reloc)));
  quib_reloc** rp = static_cast<quib_reloc**>(quib_pool_zalloc(f, 3 * sizeof(quib_reloc*)));
  // The generic descriptor, which is why the expected relocation type is 0.
  elf32_gen_set_howto(f, &r[0], nullptr);
  elf32_gen_set_howto(f, &r[1], nullptr);
  // Against puts, which becomes symbol 5; the second relocation names section symbol 3 with addend
  // 8, giving "4 5 0 0" and "12 3 0 8".
  r[0].symbol_slot = &syms[3];
  r[0].address = 4;
  r[0].addend = 0;
  r[1].symbol_slot = &text->symbol;
  r[1].address = 12;
  r[1].addend = 8;
  rp[0] = &r[0];
  rp[1] = &r[1];
  f->target->set_relocs(f, text, rp, 2);

  // Layout is computed with no link context, as for a relocatable output.
  ASSERT_TRUE(elf_compute_file_layout(f, nullptr));
  fill_contents(f);
  ASSERT_TRUE(quib_close_file(f));

  expect_clean_readelf(path);
  auto r2 = run_python(path, R"PY(
h = f.header
print(h.e_type, h.e_machine, h.e_phnum, f.num_sections())
for s in f.iter_sections():
    x = s.header
    print(s.name, x.sh_type, x.sh_flags, x.sh_offset % max(x.sh_addralign, 1) == 0, x.sh_size, x.sh_link, x.sh_info, x.sh_addralign, x.sh_entsize)
st = f.get_section_by_name('.symtab')
for i, y in enumerate(st.iter_symbols()):
    print(i, y.name, y['st_info']['bind'], y['st_info']['type'], y['st_shndx'], y['st_value'], y['st_size'])
for rel in f.get_section_by_name('.rela.text').iter_relocations():
    print(rel['r_offset'], rel['r_info_sym'], rel['r_info_type'], rel['r_addend'])
)PY");
  ASSERT_EQ(0, r2.status) << r2.output;
  // .strtab is 41 bytes: a NUL plus "obj.c", "counter", "main", "puts", "buffer" and "weak_one"
  // with terminators (1 + 6 + 8 + 5 + 5 + 7 + 9). The common symbol's given value 24 shows up as
  // its st_size.
  EXPECT_EQ(
      "ET_REL EM_SPARC 0 9\n"
      " SHT_NULL 0 True 0 0 0 0 0\n"
      ".text SHT_PROGBITS 6 True 24 0 0 4 0\n"
      ".rela.text SHT_RELA 64 True 24 6 1 4 12\n"
      ".data SHT_PROGBITS 3 True 8 0 0 8 0\n"
      ".bss SHT_NOBITS 3 True 64 0 0 8 0\n"
      ".comment SHT_PROGBITS 0 True 5 0 0 1 0\n"
      ".symtab SHT_SYMTAB 0 True 128 7 4 4 16\n"
      ".strtab SHT_STRTAB 0 True 41 0 0 1 0\n"
      ".shstrtab SHT_STRTAB 0 True 58 0 0 1 0\n"
      "0  STB_LOCAL STT_NOTYPE SHN_UNDEF 0 0\n"
      "1 obj.c STB_LOCAL STT_FILE SHN_ABS 0 0\n"
      "2 counter STB_LOCAL STT_OBJECT 3 0 0\n"
      "3  STB_LOCAL STT_SECTION 1 0 0\n"
      "4 main STB_GLOBAL STT_FUNC 1 8 0\n"
      "5 puts STB_GLOBAL STT_NOTYPE SHN_UNDEF 0 0\n"
      "6 buffer STB_GLOBAL STT_OBJECT SHN_COMMON 16 24\n"
      "7 weak_one STB_WEAK STT_OBJECT 4 4 0\n"
      "4 5 0 0\n"
      "12 3 0 8\n",
      r2.output);
}

// ---- executable layouts ----

struct exec_section {
  const char* name;
  uint32_t flags;
  uint64_t vma;
  uint64_t size;
  uint32_t align;
};

// DEBUG lacks ALLOC, so such sections lie outside every load; NOTE equals RODATA, notes being told
// apart by name when sections are made.
constexpr uint32_t CODE = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE;
constexpr uint32_t RODATA = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY;
constexpr uint32_t DATA = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA;
constexpr uint32_t BSS = QUIB_SEC_ALLOC;
constexpr uint32_t TDATA = DATA | QUIB_SEC_THREAD_LOCAL;
constexpr uint32_t TBSS = QUIB_SEC_ALLOC | QUIB_SEC_THREAD_LOCAL;
constexpr uint32_t NOTE = RODATA;
constexpr uint32_t DEBUG = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_DEBUGGING;

quib* build_executable(const quib_target* target, const std::string& path, const std::vector<exec_section>& list,
                       uint32_t extra_flags = 0) {
  // Every executable built here is paged.
  quib* f = open_output(target, path, QUIB_F_EXEC | QUIB_F_PAGED | extra_flags);
  for (const exec_section& e : list) {
    quib_section* s = add_section(f, e.name, e.flags, e.vma, e.size, e.align);
    // A .note name also gets the SHT_NOTE header type, marking the section as a note for the
    // writer.
    if (strncmp(e.name, ".note", 5) == 0) elf_section_data(s)->own_hdr.sh_type = SHT_NOTE;
  }
  // The entry point is the first listed section's address.
  f->start_address = list.empty() ? 0 : list.front().vma;
  return f;
}

struct ExecutableCase {
  const char* name;
  std::vector<exec_section> sections;
  // Tells the layout checker whether the ELF and program headers lie inside a load segment.
  bool headers_loaded;
  const char* segments;  // type flags vaddr filesz memsz per segment
};

class ElfWriteExecutable : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(ElfWriteExecutable, LayoutPassesTheToolsAndTheChecker) {
  const ExecutableCase& c = GetParam();
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-exec") + "/" + c.name;
  quib* f = build_executable(&vecs.big, path, c.sections);
  // Planning and layout are both left to elf_compute_file_layout, with no link context.
  ASSERT_TRUE(elf_compute_file_layout(f, nullptr));
  ASSERT_NO_FATAL_FAILURE(write_and_check(f, path, c.headers_loaded));
  auto r = run_python(path, R"PY(
for s in f.iter_segments():
    x = s.header
    print(x.p_type, x.p_flags, hex(x.p_vaddr), hex(x.p_filesz), hex(x.p_memsz), hex(x.p_align))
)PY");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(c.segments, r.output);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ElfWriteExecutable,
    ::testing::Values(ExecutableCase{"text_data_bss",
                                     {{".text", CODE, 0x10074, 0x100, 2},
                                      {".rodata", RODATA, 0x10174, 0x20, 3},
                                      {".data", DATA, 0x20194, 0x10, 2},
                                      {".bss", BSS, 0x201a4, 0x40, 3},
                                      {".comment", DEBUG, 0, 0x10, 0}},
                                     true,
                                     "PT_LOAD 5 0x10000 0x194 0x194 0x10000\n"
                                     "PT_LOAD 6 0x20194 0x10 0x50 0x10000\n"},
                      ExecutableCase{"no_room_for_headers",
                                     {{".text", CODE, 0x10000, 0x40, 2}, {".data", DATA, 0x20040, 0x10, 2}},
                                     false,
                                     "PT_LOAD 5 0x10000 0x40 0x40 0x10000\n"
                                     "PT_LOAD 6 0x20040 0x10 0x10 0x10000\n"},
                      ExecutableCase{"bss_only_segment",
                                     {{".text", CODE, 0x10074, 0x10, 2}, {".bss", BSS, 0x30000, 0x1000, 4}},
                                     true,
                                     "PT_LOAD 5 0x10000 0x84 0x84 0x10000\n"
                                     "PT_LOAD 6 0x30000 0x0 0x1000 0x10000\n"},
                      ExecutableCase{"tls_and_notes",
                                     {{".note.a", NOTE, 0x100b4, 0x18, 2},
                                      {".note.b", NOTE, 0x100cc, 0x18, 2},
                                      {".text", CODE, 0x100e4, 0x20, 2},
                                      {".tdata", TDATA, 0x20104, 0x8, 2},
                                      {".tbss", TBSS, 0x2010c, 0x10, 2},
                                      {".data", DATA, 0x2010c, 0x8, 2}},
                                     true,
                                     "PT_LOAD 5 0x10000 0x104 0x104 0x10000\n"
                                     "PT_LOAD 6 0x20104 0x10 0x10 0x10000\n"
                                     "PT_NOTE 4 0x100b4 0x30 0x30 0x4\n"
                                     "PT_TLS 4 0x20104 0x8 0x18 0x4\n"}),
    [](const ::testing::TestParamInfo<ExecutableCase>& i) { return std::string(i.param.name); });

// ---- the segment plan as a table ----

struct PlanCase {
  const char* name;
  std::vector<exec_section> sections;
  uint32_t file_flags;
  bool separate_code;
  const char* plan;      // one line per record: type, section names, header flags
  const char* messages;  // formats of the messages, one per line
};

std::string describe_plan(quib* f) {
  std::string out;
  for (elf_segment_plan* m = elf_data(f)->output->segment_plan; m; m = m->next) {
    // A type without a name is printed in hex instead.
    const char* name = elf_segment_type_name(m->p_type);
    char type[16];
    snprintf(type, sizeof type, "%#x", m->p_type);
    out += name ? name : type;
    for (uint32_t i = 0; i < m->count; i++) out += std::string(" ") + m->sections[i]->name;
    if (m->includes_filehdr) out += " +filehdr";
    if (m->includes_phdrs) out += " +phdrs";
    out += "\n";
  }
  return out;
}

class ElfSegmentPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ElfSegmentPlan, SectionListsMapToPlans) {
  const PlanCase& c = GetParam();
  sparc_like_vectors vecs;
  quib* f = new_memory_output(&vecs.big, "plan.out");
  ASSERT_NE(nullptr, f);
  quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 0);
  f->flags |= QUIB_F_EXEC | c.file_flags;
  for (const exec_section& e : c.sections) {
    quib_section* s = add_section(f, e.name, e.flags, e.vma, e.size, e.align);
    if (strncmp(e.name, ".note", 5) == 0) elf_section_data(s)->own_hdr.sh_type = SHT_NOTE;
  }
  quib_link_context link{};
  link.separate_code = c.separate_code;
  link.max_page_size = 0x10000;
  message_capture messages;
  // The plan comes from the section list and the link context alone; separate_code and the page
  // size are set per row.
  bool ok = elf_plan_segments(f, &link, nullptr);
  std::string got_messages;
  for (const std::string& m : message_capture::lines()) got_messages += m + "\n";
  EXPECT_EQ(c.messages, got_messages);
  if (ok) {
    EXPECT_EQ(c.plan, describe_plan(f));
  }
  // A plan succeeds exactly when no message was given.
  EXPECT_EQ(std::string(c.messages).empty(), ok);
  uint32_t records = 0;
  for (elf_segment_plan* m = elf_data(f)->output->segment_plan; m; m = m->next) records++;
  if (ok) {
    // Each record reserves one 32-byte program header.
    EXPECT_EQ(int64_t{records} * 32, elf_data(f)->output->phdr_size);
  }
  quib_close_without_writing(f);
}

// No sections give no records; .data on a new page gets a load of its own, on the same page it
// shares one; without QUIB_F_PAGED only the gap to .far at 0x40000 splits; separate_code gives the
// headers their own load; a .tbss far past the rest sits only in the TLS record; two notes share
// one NOTE record; .data between TLS sections is refused with one message.
INSTANTIATE_TEST_SUITE_P(
    Plans, ElfSegmentPlan,
    ::testing::Values(
        PlanCase{"empty", {}, QUIB_F_PAGED, false, "", ""},
        PlanCase{"text_then_data_on_a_new_page",
                 {{".text", CODE, 0x10074, 0x100, 2}, {".data", DATA, 0x20174, 0x10, 2}, {".bss", BSS, 0x20184, 8, 2}},
                 QUIB_F_PAGED,
                 false,
                 "LOAD .text +filehdr +phdrs\nLOAD .data .bss\n",
                 ""},
        PlanCase{"same_page_shares_a_segment",
                 {{".text", CODE, 0x10074, 0x100, 2}, {".data", DATA, 0x10174, 0x10, 2}},
                 QUIB_F_PAGED,
                 false,
                 "LOAD .text .data +filehdr +phdrs\n",
                 ""},
        PlanCase{"not_paged_splits_only_on_gaps",
                 {{".text", CODE, 0x1000, 0x100, 2}, {".data", DATA, 0x1100, 0x10, 2}, {".far", DATA, 0x40000, 4, 2}},
                 0,
                 false,
                 "LOAD .text .data\nLOAD .far\n",
                 ""},
        PlanCase{"separate_code_gives_headers_their_own_load",
                 {{".text", CODE, 0x20100, 0x100, 2}, {".rodata", RODATA, 0x30000, 0x10, 2}},
                 QUIB_F_PAGED,
                 true,
                 "LOAD +filehdr +phdrs\nLOAD .text\nLOAD .rodata\n",
                 ""},
        PlanCase{"lone_tbss_at_the_end_gets_no_load",
                 {{".text", CODE, 0x10100, 0x10, 2}, {".tdata", TDATA, 0x20110, 4, 2}, {".tbss", TBSS, 0x50000, 4, 2}},
                 QUIB_F_PAGED,
                 false,
                 "LOAD .text +filehdr +phdrs\nLOAD .tdata\nTLS .tdata .tbss\n",
                 ""},
        PlanCase{
            "notes_share_a_note_segment",
            {{".note.a", NOTE, 0x10100, 0x18, 2}, {".note.b", NOTE, 0x10118, 0x18, 2}, {".text", CODE, 0x10130, 4, 2}},
            QUIB_F_PAGED,
            false,
            "LOAD .note.a .note.b .text +filehdr +phdrs\nNOTE .note.a .note.b\n",
            ""},
        PlanCase{"tls_not_adjacent",
                 {{".tdata", TDATA, 0x10074, 4, 2}, {".data", DATA, 0x10078, 4, 2}, {".tbss", TBSS, 0x1007c, 4, 2}},
                 QUIB_F_PAGED,
                 false,
                 "",
                 "%pB: TLS sections are not adjacent:\n\t    TLS: %pA\n\tnon-TLS: %pA\n\t    TLS: %pA\n"}),
    [](const ::testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.name); });

// ---- headers ----

TEST(ElfWriteHeaders, BssWithContentsBecomesProgbitsAndAlignmentFollowsTheAddress) {
  sparc_like_vectors vecs;
  quib* f = new_memory_output(&vecs.big, "hdr.o");
  ASSERT_NE(nullptr, f);
  // ALLOC, LOAD and contents on a NOBITS header: the type becomes PROGBITS with one warning.
  quib_section* bss = add_section(f, ".bss", BSS | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS, 0, 8, 2);
  elf_section_data(bss)->own_hdr.sh_type = SHT_NOBITS;
  // Contents without ALLOC or LOAD: the NOBITS type is kept and no warning given.
  quib_section* nb = add_section(f, ".nb", QUIB_SEC_HAS_CONTENTS, 0, 8, 2);
  elf_section_data(nb)->own_hdr.sh_type = SHT_NOBITS;
  // align 4 asks for 16 bytes, but vma 0x1004 is only 4-aligned, so sh_addralign becomes 4, the
  // largest power of two dividing the address.
  quib_section* odd = add_section(f, ".odd", DATA, 0x1004, 4, 4);
  message_capture messages;
  elf_shdr_state state{nullptr, false};
  ASSERT_TRUE(elf_fill_file_header(f, nullptr));
  quib_map_over_sections(f, elf_section_to_shdr, &state);
  ASSERT_FALSE(state.failed);
  EXPECT_EQ(uint32_t{SHT_PROGBITS}, elf_section_data(bss)->own_hdr.sh_type);
  EXPECT_EQ(uint32_t{SHT_NOBITS}, elf_section_data(nb)->own_hdr.sh_type);
  EXPECT_EQ(4u, elf_section_data(odd)->own_hdr.sh_addralign);
  ASSERT_EQ(1u, message_capture::lines().size());
  EXPECT_EQ("warning: section `%pA' type changed to PROGBITS", message_capture::lines()[0]);
  ASSERT_TRUE(elf_number_sections(f, nullptr));
  EXPECT_EQ(5u, elf_data(f)->ehdr.e_shnum);  // null, three sections, .shstrtab; no symbols
  // The section-name builder left by numbering is freed here and the pointer cleared, so nothing
  // holds freed memory when the descriptor closes.
  elf_strtab_free(elf_data(f)->output->shstrtab_builder);
  elf_data(f)->output->shstrtab_builder = nullptr;
  quib_close_without_writing(f);
}

// The header machine of a written file can be the back end's alternative
// (EM_SPARC32PLUS for SPARC); a missing alternative or another choice is refused.
TEST(ElfWriteHeaders, AlternativeMachineCodeIsWrittenToTheHeader) {
  std::string dir = scratch("alt-machine");
  struct row {
    const char* name;
    std::vector<std::pair<int32_t, bool>> calls;  // which, answer
    uint32_t machine;
  } rows[] = {
      {"first", {{1, true}}, EM_SPARC32PLUS},
      {"refused", {{2, false}, {3, false}, {-1, false}}, EM_SPARC},
      {"back", {{1, true}, {0, true}}, EM_SPARC},
  };
  // Calls run in order: 1 selects EM_SPARC32PLUS; 2, 3 and -1 are refused and leave EM_SPARC; 0
  // after 1 goes back to EM_SPARC.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = dir + "/" + r.name + ".o";
    // Uses the library's SPARC vector rather than the local copy.
    quib* f = open_output(&quib_elf32_sparc_vec, path, 0);
    ASSERT_NE(nullptr, f);
    add_section(f, ".text", CODE, 0, 8, 2);
    fill_contents(f);  // the layout, and with it the header, is made here
    for (auto [which, answer] : r.calls) EXPECT_EQ(quib_alt_machine_code(f, which), answer) << which;
    ASSERT_TRUE(quib_close_file(f));
    unsigned char header[20] = {};
    ASSERT_TRUE(std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header));
    // e_machine sits at bytes 18 and 19 of the ELF header; this output is big-endian, so byte 18
    // is the high byte.
    EXPECT_EQ(uint32_t{header[18]} << 8 | header[19], r.machine);
  }
}

TEST(ElfWriteHeaders, PieWithNonzeroFirstLoadBecomesExec) {
  sparc_like_vectors vecs;
  quib* f = new_memory_output(&vecs.big, "pie");
  ASSERT_NE(nullptr, f);
  elf_data(f)->ehdr.e_type = ET_DYN;
  // Fields in order: type, flags, offset, vaddr, paddr, filesz, memsz, align; the first load
  // starts at 0x10000.
  elf_iphdr ph[2] = {{PT_LOAD, PF_R, 0, 0x10000, 0x10000, 0, 0, 0}, {PT_LOAD, PF_R, 0, 0x20000, 0x20000, 0, 0, 0}};
  elf_data(f)->phdrs = ph;
  elf_data(f)->ehdr.e_phnum = 2;
  quib_link_context link{};
  link.output_kind = QUIB_OUTPUT_PIE;
  // A PIE whose first load sits at a nonzero address is turned into ET_EXEC.
  ASSERT_TRUE(elf_fix_headers_after_layout(f, &link));
  EXPECT_EQ(ET_EXEC, elf_data(f)->ehdr.e_type);
  // With the first load at 0 the ET_DYN type stays.
  ph[0].p_vaddr = 0;
  elf_data(f)->ehdr.e_type = ET_DYN;
  ASSERT_TRUE(elf_fix_headers_after_layout(f, &link));
  EXPECT_EQ(ET_DYN, elf_data(f)->ehdr.e_type);
  // The headers are a stack array, so the pointer is cleared before closing.
  elf_data(f)->phdrs = nullptr;
  quib_close_without_writing(f);
}

// ---- address to offset ----

TEST(ElfOffsetFromAddress, NeverNegativeNorPastTheSegment) {
  // The first segment maps file offset 0x1000 at 0x10100 for 0x200 bytes; the second has an offset
  // just below 2^64.
  elf_iphdr ph[2] = {{PT_LOAD, PF_R, 0x1000, 0x10100, 0x10100, 0x200, 0x200, 0x10000},
                     {PT_LOAD, PF_R, 0xffffffffffffff00ull, 0x30000, 0x30000, 0x100, 0x100, 0x1000}};
  uint64_t max = 99;
  // 0x10110 lies 0x10 into the segment: offset 0x1000 + 0x10 = 0x1010, with 0x200 - 0x10 = 0x1f0
  // bytes left to its end.
  EXPECT_EQ(0x1010, elf_offset_from_address(ph, 2, 0x10110, 0x10, &max));
  EXPECT_EQ(0x1f0u, max);
  // Below p_vaddr but inside the aligned-down page: no file bytes there.
  EXPECT_EQ(-1, elf_offset_from_address(ph, 2, 0x10000, 4, &max));
  EXPECT_EQ(0u, max);
  // 0x201 bytes from the segment start exceed its 0x200 file bytes by one.
  EXPECT_EQ(-1, elf_offset_from_address(ph, 2, 0x10100, 0x201, nullptr));
  // An offset that would wrap is refused.
  EXPECT_EQ(-1, elf_offset_from_address(ph, 2, 0x30010, 4, nullptr));
  // The last address lies in neither segment.
  EXPECT_EQ(-1, elf_offset_from_address(ph, 2, ~uint64_t{0}, 2, nullptr));
}

// ---- many sections ----

TEST(ElfWriteObject, MoreThan65280SectionsUseTheExtendedIndexTable) {
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-many") + "/many.o";
  quib* f = open_output(&vecs.big, path, QUIB_F_HAS_SYMS);
  // 0xff10 sections exceed 0xff00 (65280), the first reserved index.
  constexpr uint32_t count = 0xff10;
  std::vector<quib_symbol*> syms;
  std::vector<std::string> names(count);
  for (uint32_t i = 0; i < count; i++) {
    names[i] = ".s" + std::to_string(i);
    // Empty sections with no contents keep the file small despite the count.
    quib_section* s = add_section(f, names[i].c_str(), DATA & ~QUIB_SEC_HAS_CONTENTS, 0, 0, 0);
    // Only the last section gets a section symbol and a global, both needing the extended index.
    if (i == count - 1) {
      s->symbol->flags |= QUIB_SYM_SECTION_SYM_USED;
      syms.push_back(add_symbol(f, "last", s, 0, QUIB_SYM_GLOBAL));
      syms.push_back(s->symbol);
    }
  }
  ASSERT_TRUE(quib_file_set_symbols(f, syms.data(), static_cast<uint32_t>(syms.size())));
  ASSERT_TRUE(quib_close_file(f));
  auto r = run_python(path, R"PY(
h = f.header
print(f.num_sections(), h.e_shnum, h.e_shstrndx, f.get_section(0).header.sh_size, f.get_section(0).header.sh_link)
x = f.get_section_by_name('.symtab_shndx')
print(x.header.sh_type, x.header.sh_link == f.get_section_index('.symtab'))
for i, y in enumerate(f.get_section_by_name('.symtab').iter_symbols()):
    if y.name == 'last':
        print(y['st_shndx'], x.get_section_index(i), f.get_section(x.get_section_index(i)).name)
)PY");
  ASSERT_EQ(0, r.status) << r.output;
  uint32_t total = count + 5;  // null, sections, .symtab, .symtab_shndx, .strtab, .shstrtab
  // e_shnum and e_shstrndx hold 0 and 65535; section 0 carries the real count in sh_size and the
  // .shstrtab index, total - 1, in sh_link; "last" has st_shndx 65535 and its real index in
  // .symtab_shndx.
  EXPECT_EQ(std::to_string(total) + " 0 65535 " + std::to_string(total) + " " + std::to_string(total - 1) +
                "\nSHT_SYMTAB_SHNDX True\n65535 " + std::to_string(count) + " .s" + std::to_string(count - 1) + "\n",
            r.output);
  // Only readelf's last three lines are kept, and they must carry no warning.
  auto re = ektest::run(std::string(EK_LLVM_READELF) + " -S -s '" + path + "' | tail -3");
  EXPECT_EQ(0, re.status) << re.output;
  EXPECT_EQ(std::string::npos, re.output.find("warning")) << re.output;
}

}  // namespace

namespace {

// ---- secondary relocations, final-write checks, generic vectors, private data ----

TEST(ElfSecondaryRelocs, WriteReportsEachProblemAndWritesGoodSections) {
  sparc_like_vectors vecs;
  quib* f = new_memory_output(&vecs.big, "sec.o");
  ASSERT_NE(nullptr, f);
  quib_section* text = add_section(f, ".text", CODE, 0, 8, 2);
  quib_section* good = add_section(f, ".sec.good", 0, 0, 0, 2);
  quib_section* odd = add_section(f, ".sec.odd", 0, 0, 0, 2);
  quib_section* empty = add_section(f, ".sec.empty", 0, 0, 0, 2);
  // own_index 1 is the index the secondary headers name through sh_info.
  elf_section_data(text)->own_index = 1;
  quib_symbol* sym = add_symbol(f, "target", text, 0, QUIB_SYM_GLOBAL);
  sym->udata.i = 3;
  auto* relocs = static_cast<quib_reloc*>(quib_pool_zalloc(f, 2 * sizeof(quib_reloc)));
  // A named descriptor for the first relocation; the second has none, which brings the
  // unknown-type message.
  static const reloc_howto howto = [] {
    reloc_howto h{};
    h.type = 5;
    h.name = "R_TEST";
    return h;
  }();
  quib_symbol* slot = sym;
  // Fields in order: symbol slot, address, addend, descriptor.
  relocs[0] = quib_reloc{&slot, 4, 16, &howto};
  relocs[1] = quib_reloc{&slot, 8, -4, nullptr};
  // hdrs[0] fills index 0 as the null header; the other three entries are the sections' own
  // headers.
  elf_ishdr hdrs[4] = {};
  elf_ishdr* array[4] = {&hdrs[0], &elf_section_data(good)->own_hdr, &elf_section_data(odd)->own_hdr,
                         &elf_section_data(empty)->own_hdr};
  for (int i = 1; i < 4; i++) {
    // Each is a RELA section whose sh_info 1 points at .text.
    array[i]->sh_type = SHT_RELA;
    array[i]->sh_info = 1;
    array[i]->section = i == 1 ? good : i == 2 ? odd : empty;
  }
  // Twenty-six bytes: two whole entries and a partial one, which is cut off.
  array[1]->sh_entsize = 12;
  array[1]->sh_size = 26;
  good->relocs = relocs;
  // 16-byte entries are refused as non-standard for this class.
  array[2]->sh_entsize = 16;
  array[2]->sh_size = 32;
  // 4 bytes hold no whole 12-byte entry, so .sec.empty counts as empty.
  array[3]->sh_entsize = 12;
  array[3]->sh_size = 4;
  // The file's header table is the stack array for these calls.
  elf_data(f)->shdrs = array;
  elf_data(f)->shdr_count = 4;

  message_capture messages;
  // Each problem is reported in order and the call fails, yet .sec.good is still written.
  EXPECT_FALSE(elf_secondary_relocs_write(f, text));
  std::vector<std::string> expected = {
      "%pB(%pA): error: secondary reloc %zu is of an unknown type",
      "%pB(%pA): error: secondary reloc section has non-standard sized entries",
      "%pB(%pA): error: secondary reloc section is empty!",
  };
  EXPECT_EQ(expected, message_capture::lines());
  // The partial entry is cut: 26 bytes become 24, two 12-byte entries.
  EXPECT_EQ(24u, array[1]->sh_size);
  ASSERT_NE(nullptr, array[1]->contents);
  const uint8_t want[24] = {0, 0, 0, 4, 0, 0, 3, 5, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfc};
  EXPECT_EQ(0, memcmp(want, array[1]->contents, 24));
  message_capture::lines().clear();
  // .sec.good already has contents, so a second call is refused.
  EXPECT_FALSE(elf_secondary_relocs_write(f, text));
  EXPECT_EQ("%pB(%pA): error: secondary reloc section processed twice", message_capture::lines().front());
  // An ordinary relocation header of the section (no section of its own) is not a secondary one.
  elf_data(f)->shdrs = nullptr;
  elf_data(f)->shdr_count = 0;
  quib_close_without_writing(f);
}

TEST(ElfFinalWriteChecks, GnuFeaturesNeedAGnuOsabi) {
  sparc_like_vectors vecs;
  quib* f = new_memory_output(&vecs.big, "abi.o");
  ASSERT_NE(nullptr, f);
  elf_file_data* d = elf_data(f);
  d->osabi_feature_uses = ELF_OSABI_USES_IFUNC;
  // With only IFUNC in use the checks pass and set EI_OSABI to 3.
  EXPECT_TRUE(elf_final_write_checks(f));
  EXPECT_EQ(3, d->ehdr.e_ident[EI_OSABI]);
  // With EI_OSABI 6 the same use is refused with QUIB_ERR_SORRY and one message.
  d->ehdr.e_ident[EI_OSABI] = 6;
  message_capture messages;
  EXPECT_FALSE(elf_final_write_checks(f));
  EXPECT_EQ(QUIB_ERR_SORRY, quib_error_code());
  EXPECT_EQ(std::vector<std::string>{"symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets"},
            message_capture::lines());
  // Several features make one failure, told once by the first of them.
  d->osabi_feature_uses = ELF_OSABI_USES_RETAIN | ELF_OSABI_USES_UNIQUE | ELF_OSABI_USES_IFUNC;
  message_capture::lines().clear();
  // The error code is reset so the next check's code is its own.
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(elf_final_write_checks(f));
  EXPECT_EQ(QUIB_ERR_SORRY, quib_error_code());
  EXPECT_EQ(std::vector<std::string>{"symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets"},
            message_capture::lines());
  // RETAIN with MBIND: the message names the MBIND use.
  d->osabi_feature_uses = ELF_OSABI_USES_RETAIN | ELF_OSABI_USES_MBIND;
  message_capture::lines().clear();
  EXPECT_FALSE(elf_final_write_checks(f));
  EXPECT_EQ(std::vector<std::string>{"GNU_MBIND section is supported only by GNU and FreeBSD targets"},
            message_capture::lines());
  quib_set_error(QUIB_ERR_NONE);
  d->ehdr.e_ident[EI_OSABI] = 9;
  // EI_OSABI 9 passes with these uses.
  EXPECT_TRUE(elf_final_write_checks(f));
  quib_close_without_writing(f);
}

TEST(ElfGenericVectors, InputsWithRelocationsAreRefusedOncePerSection) {
  quib* f = new_memory_output(&quib_elf32_big_vec, "gen.o");
  ASSERT_NE(nullptr, f);
  elf_data(f)->ehdr.e_machine = 62;
  // Two sections carry relocations and one does not, giving one message each for the first two.
  add_section(f, ".text", CODE | QUIB_SEC_RELOC, 0, 4, 2);
  add_section(f, ".data", DATA | QUIB_SEC_RELOC, 0, 4, 2);
  add_section(f, ".rodata", RODATA, 0, 4, 2);
  message_capture messages;
  quib_link_context link{};
  EXPECT_FALSE(quib_elf32_big_vec.link_add_symbols(f, &link));
  EXPECT_EQ(QUIB_ERR_WRONG_FORMAT, quib_error_code());
  EXPECT_EQ(2u, message_capture::lines().size());
  EXPECT_EQ("%pB: relocations in generic ELF (EM: %d)", message_capture::lines()[0]);
  quib_reloc r{};
  // A relocation still gets a descriptor named "UNKNOWN" and the call succeeds.
  EXPECT_TRUE(elf32_generic_backend.rela_to_howto(f, &r, nullptr));
  EXPECT_STREQ("UNKNOWN", r.howto->name);
  quib_close_without_writing(f);
}

TEST(ElfCopyPrivate, TableSymbolsBecomePlaceholdersAndEmptiedGroupsAreExcluded) {
  sparc_like_vectors vecs;
  quib* in = new_memory_output(&vecs.big, "in.o");
  quib* out = new_memory_output(&vecs.big, "out.o");
  ASSERT_NE(nullptr, in);
  ASSERT_NE(nullptr, out);
  // The input's symbol table is section 7; a symbol in that section becomes the placeholder index,
  // while any other index, such as 5, is copied as is.
  elf_data(in)->symtab_index = 7;
  auto* isym = static_cast<elf_symbol*>(add_symbol(in, "tab", quib_abs_section, 0, QUIB_SYM_LOCAL));
  auto* osym = static_cast<elf_symbol*>(add_symbol(out, "tab", quib_abs_section, 0, QUIB_SYM_LOCAL));
  isym->internal.st_shndx = 7;
  ASSERT_TRUE(elf_copy_symbol_private(in, isym, out, osym));
  EXPECT_EQ(uint32_t{SHN_PLACEHOLDER_SYMTAB}, osym->internal.st_shndx);
  isym->internal.st_shndx = 5;
  ASSERT_TRUE(elf_copy_symbol_private(in, isym, out, osym));
  EXPECT_EQ(5u, osym->internal.st_shndx);

  // A group of two members, both dropped: 4 + 8 bytes shrink to 4 and the group is excluded.
  quib_section* group = add_section(in, ".group", QUIB_SEC_GROUP | QUIB_SEC_HAS_CONTENTS, 0, 12, 2);
  quib_section* a = add_section(in, ".text.a", CODE, 0, 4, 2);
  quib_section* b = add_section(in, ".data.b", DATA, 0, 4, 2);
  elf_section_data(group)->own_hdr.sh_type = SHT_GROUP;
  // The member list runs group, .text.a, .data.b and closes back at .text.a.
  elf_section_extra_for(group)->group_next = a;
  elf_section_extra_for(a)->group_next = b;
  elf_section_extra_for(b)->group_next = a;
  quib_section marker{};
  // Both members go to the marker passed to the call and the group to no output section;
  // afterwards the group is empty and flagged excluded.
  a->output_section = b->output_section = &marker;
  group->output_section = nullptr;
  ASSERT_TRUE(elf_copy_group_links(in, &marker));
  EXPECT_EQ(0u, group->size);
  EXPECT_TRUE(group->flags & QUIB_SEC_EXCLUDE);
  quib_close_without_writing(in);
  quib_close_without_writing(out);
}

}  // namespace

namespace {

// ---- groups, __ehdr_start, segment permissions ----

TEST(ElfWriteObject, GroupSectionListsItsMembersAndTheirRelocations) {
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-group") + "/group.o";
  quib* f = open_output(&vecs.big, path, QUIB_F_HAS_SYMS);
  quib_section* group = add_section(
      f, ".group", QUIB_SEC_GROUP | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_LINK_ONCE | QUIB_SEC_IN_MEMORY,
      0, 16, 2);
  quib_section* text = add_section(f, ".text.f", CODE | QUIB_SEC_RELOC, 0, 8, 2);
  quib_section* data = add_section(f, ".data.f", DATA, 0, 4, 2);
  // The 16 zero bytes are filled by the writer: a flag word and three member indexes.
  group->contents = static_cast<uint8_t*>(quib_pool_zalloc(f, 16));
  quib_symbol* sig = add_symbol(f, "f", text, 0, QUIB_SYM_GLOBAL | QUIB_SYM_FUNCTION);
  // The signature is symbol f, .symtab index 1, which becomes the group's sh_info.
  elf_section_extra_for(group)->group_name.symbol = sig;
  // Members chain .text.f, .data.f and back to .text.f; the relocations of .text.f are listed too.
  elf_section_extra_for(group)->group_next = text;
  elf_section_extra_for(text)->group_next = data;
  elf_section_extra_for(data)->group_next = text;
  elf_section_extra_for(text)->group_name.name = "f";
  elf_section_extra_for(data)->group_name.name = "f";
  quib_symbol* syms[] = {sig};
  ASSERT_TRUE(quib_file_set_symbols(f, syms, 1));
  auto* r = static_cast<quib_reloc*>(quib_pool_zalloc(f, sizeof(quib_reloc)));
  auto** rp = static_cast<quib_reloc**>(quib_pool_zalloc(f, 2 * sizeof(quib_reloc*)));
  elf32_gen_set_howto(f, r, nullptr);
  r->symbol_slot = &syms[0];
  rp[0] = r;
  f->target->set_relocs(f, text, rp, 1);
  ASSERT_TRUE(elf_compute_file_layout(f, nullptr));
  fill_contents(f);
  ASSERT_TRUE(quib_close_file(f));
  expect_clean_readelf(path);
  auto out = run_python(path, R"PY(
import struct
g = f.get_section_by_name('.group')
print(g.header.sh_link, g.header.sh_info, struct.unpack('>4I', g.data()))
for n in ('.text.f', '.rela.text.f', '.data.f'):
    print(n, f.get_section_index(n), bool(f.get_section_by_name(n).header.sh_flags & 0x200))
)PY");
  ASSERT_EQ(0, out.status) << out.output;
  // sh_link 5 is .symtab; indexes 2, 3 and 4 are .text.f, .rela.text.f and .data.f, each with
  // SHF_GROUP (0x200).
  EXPECT_EQ("5 1 (1, 4, 2, 3)\n.text.f 2 True\n.rela.text.f 3 True\n.data.f 4 True\n", out.output);
}

quib* planned_executable(const quib_target* target, const std::string& path, quib_link_context* link,
                         const std::vector<exec_section>& list) {
  quib* f = build_executable(target, path, list);
  // Page size and output are set on the link context that planning and layout read.
  link->max_page_size = 0x10000;
  link->output = f;
  return f;
}

TEST(ElfWriteExecutableLink, EhdrStartIsDefinedAtTheLoadedHeaders) {
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-ehdr") + "/prog";
  quib_link_context link{};
  quib* f = planned_executable(&vecs.big, path, &link, {{".text", CODE, 0x10074, 0x10, 2}});
  link.link_table = _quib_generic_link_table_create(f);
  ASSERT_NE(nullptr, link.link_table);
  f->link_table = link.link_table;
  f->linker_output = 1;
  // Both names are created and marked undefined, as a reference would leave them.
  quib_link_sym* h = quib_link_table_lookup(link.link_table, "__ehdr_start", true, true, false);
  h->state = QUIB_LINK_UNDEFINED;
  quib_link_sym* user = quib_link_table_lookup(link.link_table, "other", true, true, false);
  user->state = QUIB_LINK_UNDEFINED;
  ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
  // Layout defines __ehdr_start in .text at 0x10000, the page start where the loaded headers
  // begin, 0x74 below .text.
  ASSERT_TRUE(elf_compute_file_layout(f, &link));
  EXPECT_EQ(QUIB_LINK_DEFINED, h->state);
  EXPECT_STREQ(".text", h->section->name);
  EXPECT_EQ(0x10000u, h->section->vma + h->value);
  fill_contents(f);
  // The generic link table is freed before closing.
  _quib_generic_link_table_free(f);
  ASSERT_TRUE(quib_close_file(f));
  expect_clean_readelf(path);
}

TEST(ElfWriteExecutableLink, WritableCodeSegmentIsReportedOrRefused) {
  sparc_like_vectors vecs;
  for (bool errors : {false, true}) {
    std::string path = scratch("elfwrite-rwx") + "/prog";
    quib_link_context link{};
    quib* f = planned_executable(&vecs.big, path, &link,
                                 {{".text", CODE, 0x10074, 0x10, 2}, {".data", DATA, 0x10084, 0x10, 2}});
    link.rwx_errors = errors;
    message_capture messages;
    ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
    // With rwx_errors the layout fails and the finding is an error; otherwise it is a warning and
    // layout succeeds.
    EXPECT_EQ(!errors, elf_compute_file_layout(f, &link));
    ASSERT_EQ(1u, message_capture::lines().size());
    EXPECT_EQ(errors ? "error: %pB has a LOAD segment with RWX permissions"
                     : "warning: %pB has a LOAD segment with RWX permissions",
              message_capture::lines()[0]);
    quib_close_without_writing(f);
    // Silenced (bit 0 of the setting): no finding at all.
    f = planned_executable(&vecs.big, path, &link,
                           {{".text", CODE, 0x10074, 0x10, 2}, {".data", DATA, 0x10084, 0x10, 2}});
    // The same link context is reused, rwx_errors included.
    link.rwx_warnings = 3;
    message_capture::lines().clear();
    ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
    EXPECT_TRUE(elf_compute_file_layout(f, &link));
    EXPECT_TRUE(message_capture::lines().empty());
    quib_close_without_writing(f);
  }
}

TEST(ElfWriteExecutableLink, RelroSegmentCoversTheRangeItWasGiven) {
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-relro") + "/prog";
  quib_link_context link{};
  quib* f = planned_executable(
      &vecs.big, path, &link,
      {{".text", CODE, 0x10100, 0x10, 2}, {".data.rel.ro", DATA, 0x20084, 0x20, 2}, {".data", DATA, 0x21000, 0x10, 2}});
  link.relro = 1;
  link.relro_start = 0x20084;
  // The segment's memsz and filesz are 0x21000 - 0x20084 = 0xf7c, and flags 4 mean read-only.
  link.relro_end = 0x21000;
  ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
  ASSERT_TRUE(elf_compute_file_layout(f, &link));
  ASSERT_NO_FATAL_FAILURE(write_and_check(f, path, true));
  auto r = run_python(path, R"PY(
for s in f.iter_segments():
    x = s.header
    if x.p_type == 'PT_GNU_RELRO':
        print(hex(x.p_vaddr), hex(x.p_memsz), hex(x.p_filesz), x.p_flags)
)PY");
  EXPECT_EQ("0x20084 0xf7c 0xf7c 4\n", r.output);
}

}  // namespace

namespace {

// ---- program headers carried over from an input ----

struct copied_pair {
  quib* in;
  quib* out;
  quib_section* in_text;
  quib_section* in_data;
  quib_section* out_text;
  quib_section* out_data;
  // The input's program headers, kept here so they outlive the setup call.
  elf_iphdr phdrs[4];
};

quib_section* mirrored(quib* f, const char* name, uint32_t flags, uint64_t vma, uint64_t size, int64_t filepos) {
  // Fills the section's own ELF header as if read from a file, with ALLOC plus EXECINSTR for code
  // or WRITE otherwise.
  quib_section* s = add_section(f, name, flags, vma, size, 2);
  s->filepos = filepos;
  elf_ishdr* h = &elf_section_data(s)->own_hdr;
  h->sh_type = SHT_PROGBITS;
  h->sh_flags = SHF_ALLOC | (flags & QUIB_SEC_CODE ? SHF_EXECINSTR : uint64_t{SHF_WRITE});
  h->sh_addr = vma;
  h->sh_offset = static_cast<uint64_t>(filepos);
  h->sh_size = size;
  h->sh_addralign = 4;
  return s;
}

// An executable input with text, data, relro and stack segments, and an output with the same sections.
void make_copied_pair(const quib_target* target, copied_pair* p) {
  p->in = new_memory_output(target, "in");
  p->out = new_memory_output(target, "out");
  p->in->flags |= QUIB_F_EXEC | QUIB_F_PAGED;
  p->out->flags |= QUIB_F_EXEC | QUIB_F_PAGED;
  // .text at 0x100b4 sits 0xb4 = 52 + 4 * 32 bytes in, after the ELF header and four program
  // headers, and .data follows at file offset 0xc4.
  p->in_text = mirrored(p->in, ".text", CODE, 0x100b4, 0x10, 0xb4);
  p->in_data = mirrored(p->in, ".data", DATA, 0x200c4, 0x10, 0xc4);
  p->out_text = add_section(p->out, ".text", CODE, 0x100b4, 0x10, 2);
  p->out_data = add_section(p->out, ".data", DATA, 0x200c4, 0x10, 2);
  // Each input section is tied to its output section so the copy can map segment members across.
  p->in_text->output_section = p->out_text;
  p->in_data->output_section = p->out_data;
  // The text load starts at offset 0 and covers headers and .text: 0xb4 + 0x10 = 0xc4 bytes.
  p->phdrs[0] = {PT_LOAD, PF_R | PF_X, 0, 0x10000, 0x10000, 0xc4, 0xc4, 0x10000};
  p->phdrs[1] = {PT_LOAD, PF_R | PF_W, 0xc4, 0x200c4, 0x200c4, 0x10, 0x10, 0x10000};
  // Relro covers .data with p_align 1; the stack record holds no sections.
  p->phdrs[2] = {PT_GNU_RELRO, PF_R, 0xc4, 0x200c4, 0x200c4, 0x10, 0x10, 1};
  p->phdrs[3] = {PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0, 0, 16};
  elf_file_data* d = elf_data(p->in);
  d->phdrs = p->phdrs;
  d->ehdr.e_phnum = 4;
  d->ehdr.e_phoff = 52;
  d->ehdr.e_phentsize = 32;
  d->ehdr.e_ehsize = 52;
}

void release_pair(copied_pair* p) {
  // phdrs points into the caller's copied_pair, so it is cleared before the input closes; each
  // test closes out itself.
  elf_data(p->in)->phdrs = nullptr;
  quib_close_without_writing(p->in);
}

TEST(ElfCopyPrivate, UnchangedSectionsReproduceTheProgramHeaders) {
  sparc_like_vectors vecs;
  copied_pair p;
  make_copied_pair(&vecs.big, &p);
  ASSERT_TRUE(elf_copy_header_private(p.in, p.out));
  EXPECT_EQ("LOAD .text +filehdr +phdrs\nLOAD .data\nRELRO .data\nSTACK\n", describe_plan(p.out));
  const elf_segment_plan* relro = elf_data(p.out)->output->segment_plan->next->next;
  EXPECT_TRUE(relro->p_size_valid);
  // The relro size comes from the input's 0x10.
  EXPECT_EQ(16u, relro->p_size);

  // Written out, the copied plan gives the input's program headers back.
  std::string path = scratch("elfcopy") + "/copied";
  quib* f = build_executable(&vecs.big, path, {{".text", CODE, 0x100b4, 0x10, 2}, {".data", DATA, 0x200c4, 0x10, 2}});
  // The fresh output's plan is cleared so the copy supplies one.
  elf_data(f)->output->segment_plan = nullptr;
  // The input sections now map to this file's sections.
  p.in_text->output_section = quib_section_by_name(f, ".text");
  p.in_data->output_section = quib_section_by_name(f, ".data");
  ASSERT_TRUE(elf_copy_header_private(p.in, f));
  ASSERT_TRUE(elf_compute_file_layout(f, nullptr));
  ASSERT_NO_FATAL_FAILURE(write_and_check(f, path, true));
  auto r = run_python(path, R"PY(
for s in f.iter_segments():
    x = s.header
    print(x.p_type, x.p_flags, hex(x.p_offset), hex(x.p_vaddr), hex(x.p_filesz), hex(x.p_memsz), hex(x.p_align))
)PY");
  // The written headers equal the input's four.
  EXPECT_EQ(
      "PT_LOAD 5 0x0 0x10000 0xc4 0xc4 0x10000\n"
      "PT_LOAD 6 0xc4 0x200c4 0x10 0x10 0x10000\n"
      "PT_GNU_RELRO 4 0xc4 0x200c4 0x10 0x10 0x1\n"
      "PT_GNU_STACK 6 0x0 0x0 0x0 0x0 0x10\n",
      r.output);
  quib_close_without_writing(p.out);
  release_pair(&p);
}

TEST(ElfCopyPrivate, SectionsMovedApartSplitTheirSegment) {
  sparc_like_vectors vecs;
  copied_pair p;
  make_copied_pair(&vecs.big, &p);
  // One input segment with both sections; in the output the data went two pages further.
  p.phdrs[0].p_filesz = p.phdrs[0].p_memsz = 0xd4;
  p.in_data->vma = p.in_data->lma = 0x100c4;
  elf_section_data(p.in_data)->own_hdr.sh_addr = 0x100c4;
  elf_data(p.in)->ehdr.e_phnum = 1;
  // In the output .data moves to 0x300c4, off the text segment's pages.
  p.out_data->vma = p.out_data->lma = 0x300c4;
  ASSERT_TRUE(elf_copy_header_private(p.in, p.out));
  EXPECT_EQ("LOAD .text +filehdr +phdrs\nLOAD .data\n", describe_plan(p.out));
  const elf_segment_plan* m = elf_data(p.out)->output->segment_plan;
  // 0x100b4 - 0x10040 = 0x74, room for the 52-byte ELF header and two 32-byte program headers.
  EXPECT_EQ(0x10040u, m->p_paddr);  // moved down for the second program header the split needs
  EXPECT_EQ(0x300c4u, m->next->p_paddr);
  release_pair(&p);
  quib_close_without_writing(p.out);
}

}  // namespace

namespace {

// SIZEOF_HEADERS: the ELF header alone for a relocatable link, else with the
// program headers the plan will have.
TEST(ElfWriteExecutableLink, HeaderSizeCountsThePlannedProgramHeaders) {
  sparc_like_vectors vecs;
  std::string path = scratch("elfwrite-hdrsize") + "/prog";
  quib_link_context link{};
  quib* f = planned_executable(&vecs.big, path, &link, {{".text", CODE, 0x10074, 0x10, 2}});
  quib_link_context relocatable{};
  relocatable.output_kind = QUIB_OUTPUT_RELOCATABLE;
  // A relocatable link counts only the 52-byte ELF header.
  EXPECT_EQ(52, f->target->headers_size(f, &relocatable));
  ASSERT_TRUE(elf_plan_segments(f, &link, nullptr));
  uint32_t planned = 0;
  for (elf_segment_plan* m = elf_data(f)->output->segment_plan; m; m = m->next) ++planned;
  ASSERT_GT(planned, 0u);
  // Once planned, each record adds a 32-byte program header: one record gives 84.
  EXPECT_EQ(static_cast<int32_t>(52 + planned * 32), f->target->headers_size(f, &link));
  ASSERT_TRUE(elf_compute_file_layout(f, &link));
  fill_contents(f);
  ASSERT_TRUE(quib_close_file(f));
  expect_clean_readelf(path);
}

}  // namespace
