// Reading input relocations for the ELF linker: against pyelftools on a
// clang-made object, REL before RELA in one array, caching on the section, and
// hostile relocation sections; cookies and the discarded-section predicates;
// relocations written into relocatable output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/link_client_fake.h"
#include "testutil.h"

namespace {

using namespace elflinktest;

// Tests elf_link_read_relocs and its helpers on ELF objects that are compiled, assembled with
// llvm-mc or built byte by byte with elf_builder. The results are compared line by line with
// pyelftools run as a Python command. REL entries must come before RELA entries in one elf_irela
// array, and a kept array is cached on its section and counted once in the link's cache_size. A
// fixture builds one object and a cookie over its .text relocations to test the discarded-section
// predicates, which walk relocations in ascending offset. Other tests write relocations into
// relocatable output and check that an oversized symbol table fails before any large buffer is
// made.
constexpr uint32_t R_SPARC_32 = 3;
// Sums of ELF's standard section flags: alloc plus execute for code, write plus alloc for data.
constexpr uint32_t SHF_AX = 6, SHF_WA = 3;

// keep_memory and an all-ones max_cache_size let read arrays stay on their sections without the
// cache limit dropping them; client calls go to the recording fake.
quib_link_context keeping_link() {
  quib_link_context link{};
  link.keep_memory = 1;
  link.max_cache_size = ~uint64_t{0};
  link.client_ops = &linktest::recording_ops();
  return link;
}

// Closes the file without writing when the scope ends, so an ASSERT that returns early still
// closes it; a null file is skipped.
struct closer {
  quib* f;
  ~closer() {
    if (f) quib_close_without_writing(f);
  }
};

// .text with relocations in both a REL and a RELA section, symbols: null,
// .text's section symbol, a global.
std::string rel_and_rela_object(std::string rela_entries = rela(12, 2, R_SPARC_32, 7)) {
  elf_builder b;
  uint32_t text = b.add(".text", 1, SHF_AX, std::string(16, '\0'));
  std::string syms = sym(0, 0, 0, 0, 0) + sym(0, 0, 0, 3, 1) + sym(1, 4, 0, 0x12, 1);
  // .symtab is section 4, .strtab 5.
  b.add(".rel.text", 9, 0, rel(0, 1, R_SPARC_32) + rel(4, 2, R_SPARC_32), 4, text, 8);
  b.add(".rela.text", 4, 0, rela_entries, 4, text, 12);
  b.add(".symtab", 2, 0, syms, 5, 2, 16);
  b.add(".strtab", 3, 0, std::string("\0g\0", 3), 0, 0, 0, 1);
  return b.build();
}

// Every relocation of the object at path as pyelftools reads it, one line each:
// the relocated section's name, r_offset, r_info and r_addend (0 for REL).
std::string pyelftools_relocs(const std::string& path) {
  // Prints one line per relocation of every REL or RELA section, named after the section its
  // sh_info points at. REL entries print addend 0. The path is quoted in single quotes for the
  // shell.
  std::string script = std::string(EK_PYTHON) +
                       " -c \"import sys\nfrom elftools.elf.elffile import ELFFile\n"
                       "e=ELFFile(open(sys.argv[1],'rb'))\n"
                       "for s in e.iter_sections():\n"
                       "  if s.header.sh_type in ('SHT_REL','SHT_RELA'):\n"
                       "    t=e.get_section(s.header.sh_info).name\n"
                       "    for r in s.iter_relocations(): print(t, r['r_offset'], r['r_info'], "
                       "r['r_addend'] if r.is_RELA() else 0)\" '" +
                       path + "'";
  // A nonzero exit status fails the test and shows the oracle's output.
  ektest::command_result oracle = ektest::run(script, false);
  EXPECT_EQ(oracle.status, 0) << oracle.output;
  return oracle.output;
}

// The same lines from elf_link_read_relocs over each section of f with
// relocations, counted in sections.
std::string our_relocs(quib* f, int* sections) {
  std::ostringstream ours;
  quib_link_context link = keeping_link();
  *sections = 0;
  for (quib_section* s = f->first_section; s; s = s->next) {
    // Only sections that have relocations are read. REL entries' r_addend must come back as 0 to
    // match the oracle's line, and each array is freed after printing.
    if (s->reloc_count == 0) continue;
    elf_irela* r = elf_link_read_relocs(f, &link, s, nullptr, nullptr, false);
    EXPECT_NE(r, nullptr) << s->name;
    if (!r) return "";
    for (uint32_t i = 0; i < s->reloc_count; i++)
      ours << s->name << ' ' << r[i].r_offset << ' ' << r[i].r_info << ' ' << r[i].r_addend << '\n';
    elf_link_free_relocs(s, r);
    ++*sections;
  }
  return ours.str();
}

TEST(ElfLinkReadRelocs, AgreeWithPyelftoolsOnACompiledObject) {
  // The global reference, the call and the pointer initializers put relocations in both code and
  // data, so at least two sections are read.
  quib* f = make_object(
      "extern int x; extern int f(int);\n"
      "int g(void) { return f(x) + 3; }\n"
      "int arr[4] = {1, 2}; int *p = &arr[2]; int (*fp)(int) = f;\n",
      "relocs_oracle", true);
  ASSERT_NE(f, nullptr);
  closer c{f};
  std::string oracle = pyelftools_relocs(f->name);
  int sections = 0;
  EXPECT_EQ(our_relocs(f, &sections), oracle);
  EXPECT_GE(sections, 2);
}

// Both byte orders, REL and RELA, negative addends: what pyelftools reads.
TEST(ElfLinkReadRelocs, AgreeWithPyelftoolsInEitherByteOrder) {
  // Static, so the scratch directory is made once per process.
  static std::string dir = ektest::scratch_dir("elflink-orders");
  std::string src = dir + "/orders.s";
  {
    std::ofstream out(src);
    // x-8 and x-0x7fff0000 give negative addends; each object has relocations in .text and .data,
    // hence two sections.
    out << ".text\n.globl g\ng: .long x\n .long x-8\n .long g+100\n.data\n .long x-0x7fff0000\n";
  }
  struct row {
    const char* triple;
    const char* target;
    bool rela;
  };
  // i386 takes REL entries. The two SPARC triples take RELA, one little-endian and one big-endian.
  for (row r :
       {row{"i386", "elf32-little", false}, row{"sparcel", "elf32-little", true}, row{"sparc", "elf32-sparc", true}}) {
    SCOPED_TRACE(r.triple);
    std::string obj = dir + "/orders-" + r.triple + ".o";
    ektest::command_result made =
        ektest::run(std::string(EK_LLVM_MC) + " -triple=" + r.triple + " -filetype=obj '" + src + "' -o '" + obj + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    std::string oracle = pyelftools_relocs(obj);
    quib* f = quib_open_for_reading(obj.c_str(), r.target);
    ASSERT_NE(f, nullptr);
    closer c{f};
    ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
    int sections = 0;
    EXPECT_EQ(our_relocs(f, &sections), oracle);
    EXPECT_EQ(sections, 2);
    // For RELA the oracle itself must show the -8 addend, so a sign error cannot go unnoticed on
    // both sides at once.
    if (r.rela) {
      EXPECT_NE(oracle.find(" -8\n"), std::string::npos);
    }
  }
}

TEST(ElfLinkReadRelocs, RelEntriesComeFirstAndKeptArraysAreCached) {
  quib* f = open_object(rel_and_rela_object());
  ASSERT_NE(f, nullptr);
  closer c{f};
  quib_section* text = quib_section_by_name(f, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->reloc_count, 3u);
  quib_link_context link = keeping_link();
  // The REL entries come first with addend 0, then the RELA entry at offset 12 with addend 7.
  // Keeping adds three entries' worth to cache_size.
  elf_irela* r = elf_link_read_relocs(f, &link, text, nullptr, nullptr, true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0].r_offset, 0u);
  EXPECT_EQ(r[0].r_info, elf32_make_r_info(1, R_SPARC_32));
  EXPECT_EQ(r[0].r_addend, 0);
  EXPECT_EQ(r[1].r_offset, 4u);
  EXPECT_EQ(r[2].r_offset, 12u);
  EXPECT_EQ(r[2].r_addend, 7);
  EXPECT_EQ(link.cache_size, 3 * sizeof(elf_irela));
  // Kept: the same array again, without reading or counting it twice.
  EXPECT_EQ(elf_link_read_relocs(f, &link, text, nullptr, nullptr, true), r);
  // The plain reader, without a link, also returns the cached array.
  EXPECT_EQ(elf_link_read_relocs_plain(f, text, nullptr, nullptr, false), r);
  EXPECT_EQ(link.cache_size, 3 * sizeof(elf_irela));
  elf_link_free_relocs(text, r);  // the cached array stays
  EXPECT_EQ(elf_section_extra(text).relocs, r);
}

TEST(ElfLinkReadRelocs, CallerBuffersAreFilledInPlace) {
  quib* f = open_object(rel_and_rela_object());
  ASSERT_NE(f, nullptr);
  closer c{f};
  quib_section* text = quib_section_by_name(f, ".text");
  std::vector<uint8_t> external(64);
  std::vector<elf_irela> internal(3);
  // With both buffers given, the raw bytes go to external (64 bytes covers 2×8 + 12). The decoded
  // entries land in internal, which is returned, and nothing is cached on the section.
  EXPECT_EQ(elf_link_read_relocs_plain(f, text, external.data(), internal.data(), false), internal.data());
  EXPECT_EQ(internal[1].r_info, elf32_make_r_info(2, R_SPARC_32));
  EXPECT_EQ(elf_section_extra(text).relocs, nullptr);
}

// Hostile relocation sections fail cleanly: an index past the symbol table,
// a section larger than the file.
TEST(ElfLinkReadRelocs, HostileRelocationSectionsFail) {
  {
    // Symbol index 9 lies past the three-entry symbol table.
    quib* f = open_object(rel_and_rela_object(rela(12, 9, R_SPARC_32, 0)));
    ASSERT_NE(f, nullptr);
    closer c{f};
    quib_section* text = quib_section_by_name(f, ".text");
    quib_link_context link = keeping_link();
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(elf_link_read_relocs(f, &link, text, nullptr, nullptr, true), nullptr);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    EXPECT_EQ(elf_section_extra(text).relocs, nullptr);
    // A failed read neither caches an array nor counts anything.
    EXPECT_EQ(link.cache_size, 0u);
    // The refusal is marked where the pool's next objects cannot take it, and
    // a second read is refused at once.
    EXPECT_TRUE(elf_section_extra(text).relocs_refused);
    // A new pool allocation after the failure must not clear the refusal mark.
    ASSERT_NE(quib_pool_zalloc(f, 256), nullptr);
    EXPECT_TRUE(elf_section_extra(text).relocs_refused);
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(elf_link_read_relocs(f, &link, text, nullptr, nullptr, true), nullptr);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  }
  {
    elf_builder b;
    uint32_t text = b.add(".text", 1, SHF_AX, std::string(16, '\0'));
    b.add(".rela.text", 4, 0, rela(0, 1, R_SPARC_32, 0), 3, text, 12);
    b.add(".symtab", 2, 0, sym(0, 0, 0, 0, 0) + sym(0, 0, 0, 3, 1), 4, 2, 16);
    b.add(".strtab", 3, 0, std::string(1, '\0'), 0, 0, 0, 1);
    // One section's size is set far beyond the file's length. Opening may already refuse the file;
    // otherwise the plain read must fail with some error.
    b.sections[1].size_override = 0x7ffffff8;
    quib* f = open_object(b.build());
    if (!f) return;  // refused when opened: also a clean failure
    closer c{f};
    quib_section* s = quib_section_by_name(f, ".text");
    ASSERT_NE(s, nullptr);
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(elf_link_read_relocs_plain(f, s, nullptr, nullptr, false), nullptr);
    EXPECT_NE(quib_error_code(), QUIB_ERR_NONE);
  }
}

// A relocatable object whose .text relocations point at: nothing, a local in
// .text, a local in .data (to be discarded), and three globals.
class ElfLinkCookie : public ::testing::Test {
 protected:
  void SetUp() override {
    elf_builder b;
    b.add(".text", 1, SHF_AX, std::string(32, '\0'));
    b.add(".data", 1, SHF_WA, std::string(8, '\0'));
    std::string relocs;
    // Six relocations, the one at offset 4*i against symbol i.
    for (uint32_t i = 0; i < 6; i++) relocs += rela(i * 4, i, R_SPARC_32, 0);
    b.add(".rela.text", 4, 0, relocs, 4, 1, 12);
    // Symbols: null, then t and d, locals in .text and .data; then the globals a, b and c, three
    // locals in all.
    std::string syms = sym(0, 0, 0, 0, 0) + sym(1, 0, 0, 0x00, 1) + sym(3, 0, 0, 0x00, 2) + sym(5, 0, 0, 0x10, 0) +
                       sym(7, 0, 0, 0x10, 1) + sym(9, 0, 0, 0x10, 0);
    b.add(".symtab", 2, 0, syms, 5, 3, 16);
    b.add(".strtab", 3, 0, std::string("\0t\0d\0a\0b\0c\0", 11), 0, 0, 0, 1);
    std::string bytes = b.build();
    input = open_object(bytes, "cookie.o");
    other = open_object(bytes, "other.o");
    ASSERT_TRUE(input && other);
    text = quib_section_by_name(input, ".text");
    data = quib_section_by_name(input, ".data");
    quib_section* other_text = quib_section_by_name(other, ".text");
    // link_symbols maps symbol 3+i to globals[i]: a is defined in other.o's .text, b in this
    // .text, and c is undefined.
    globals[0].state = QUIB_LINK_DEFINED;
    globals[0].section = other_text;
    globals[1].state = QUIB_LINK_DEFINED;
    globals[1].section = text;
    globals[2].state = QUIB_LINK_UNDEFINED;
    for (int i = 0; i < 3; i++) global_slots[i] = &globals[i];
    elf_data(input)->link_symbols = global_slots;
    link = keeping_link();
    // Giving .data the absolute section as its output section makes these predicates treat it as
    // discarded.
    data->output_section = quib_abs_section;
    ASSERT_TRUE(elf_link_cookie_init(&cookie, &link, text));
  }
  void TearDown() override {
    if (input) {
      elf_link_cookie_free(&cookie, text);
      elf_data(input)->link_symbols = nullptr;
      quib_close_without_writing(input);
    }
    if (other) quib_close_without_writing(other);
  }
  quib* input = nullptr;
  quib* other = nullptr;
  quib_section* text = nullptr;
  quib_section* data = nullptr;
  elf_link_sym globals[3]{};
  elf_link_sym* global_slots[3]{};
  quib_link_context link{};
  elf_reloc_cookie cookie{};
};

TEST_F(ElfLinkCookie, HoldsTheLocalsAndTheRelocations) {
  EXPECT_EQ(cookie.input, input);
  EXPECT_EQ(cookie.local_count, 3u);
  EXPECT_EQ(cookie.global_offset, 3u);
  // 8 is ELF32's shift of the symbol index within r_info.
  EXPECT_EQ(cookie.symbol_shift, 8u);
  EXPECT_EQ(cookie.reloc_end - cookie.relocs, 6);
  EXPECT_EQ(elf_st_bind(cookie.local_symbols[1].st_info), STB_LOCAL);
  // Both were kept: the symbols on the input, the relocations on the section.
  EXPECT_EQ(static_cast<void*>(elf_data(input)->symtab_hdr.contents), static_cast<void*>(cookie.local_symbols));
  EXPECT_EQ(elf_section_extra(text).relocs, cookie.relocs);
  EXPECT_EQ(link.cache_size, 6 * sizeof(elf_irela) + 3 * 4);
  // A section without relocations: no array, no error, an empty range.
  quib_set_error(QUIB_ERR_NONE);
  // .data has no relocations: the read returns null without setting an error, and the cookie's
  // range comes back empty.
  EXPECT_EQ(elf_link_read_relocs(input, &link, data, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NONE);
  elf_reloc_cookie empty = cookie;
  ASSERT_TRUE(elf_link_cookie_read_relocs(&empty, &link, input, data));
  EXPECT_EQ(empty.relocs, empty.reloc_end);
}

TEST_F(ElfLinkCookie, RelocationsIntoDiscardedSections) {
  struct row {
    uint64_t offset;
    bool discarded;
    const char* what;
  } rows[] = {
      {0, true, "symbol index 0"},
      {4, false, "local in a kept section"},
      {8, true, "local in a discarded section"},
      {12, true, "global defined by another input"},
      {16, false, "global defined here"},
      {20, false, "undefined global"},
      {2, false, "no relocation at the offset"},
      {64, false, "past the last relocation"},
  };
  // Each row restarts the walk. The offset 4*i picks symbol i: 0 is the null symbol, 8 is d in
  // discarded .data, and 12 is a, defined in other.o.
  for (const row& r : rows) {
    cookie.reloc = cookie.relocs;
    EXPECT_EQ(elf_link_reloc_in_discarded(r.offset, &cookie), r.discarded) << r.what;
  }
  // Ascending offsets walk the relocations once.
  cookie.reloc = cookie.relocs;
  EXPECT_TRUE(elf_link_reloc_in_discarded(8, &cookie));
  EXPECT_EQ(cookie.reloc - cookie.relocs, 2);
  EXPECT_FALSE(elf_link_reloc_in_discarded(16, &cookie));
  // A kept replacement makes the section count as discarded too.
  data->output_section = nullptr;
  cookie.reloc = cookie.relocs;
  EXPECT_FALSE(elf_link_reloc_in_discarded(8, &cookie));
  quib_section_set_extra(data, &quib_section_extra::kept_section, text);
  cookie.reloc = cookie.relocs;
  EXPECT_TRUE(elf_link_reloc_in_discarded(8, &cookie));
  quib_section_set_extra(data, &quib_section_extra::kept_section, nullptr);
}

TEST_F(ElfLinkCookie, SectionOfARelocationSymbol) {
  // Symbol 1 (t, in kept .text) is returned only when the last argument is false. Symbol 2 (d) is
  // returned with true. Global symbol 3 comes back only once its section's output is absolute, and
  // symbol 5 is undefined.
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 1, false), text);
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 1, true), nullptr);
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 2, true), data);
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 3, false), nullptr);  // defined, not discarded
  globals[0].section->output_section = quib_abs_section;
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 3, false), globals[0].section);
  globals[0].section->output_section = nullptr;
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 5, false), nullptr);
  // Indexes past the symbol table name no section.
  EXPECT_EQ(elf_link_reloc_symbol_section(&cookie, 40, false), nullptr);
}

TEST_F(ElfLinkCookie, MergedAndSymbolsOnlySectionsAreNotDiscarded) {
  // .data counts as discarded through its absolute output, but the merge and just-symbols info
  // types exempt it, and the absolute section itself is never discarded.
  EXPECT_TRUE(elf_link_section_discarded(data));
  data->sec_info_type = QUIB_SEC_INFO_MERGE;
  EXPECT_FALSE(elf_link_section_discarded(data));
  data->sec_info_type = QUIB_SEC_INFO_JUST_SYMS;
  EXPECT_FALSE(elf_link_section_discarded(data));
  data->sec_info_type = QUIB_SEC_INFO_NONE;
  EXPECT_FALSE(elf_link_section_discarded(quib_abs_section));
}

// ---- relocatable output ----

TEST(ElfLinkEmitRelocs, WritesAfterTheEntriesAlreadyThereOrRefusesAMismatch) {
  // out, built from the same bytes, supplies the output .text. Its RELA header is copied onto a
  // 36-byte buffer filled with 0xee, room for three entries. The REL header is removed, and the
  // count is set to one entry already present.
  quib* f = open_object(rel_and_rela_object(), "in.o");
  quib* out = open_object(rel_and_rela_object(), "out.o");
  ASSERT_TRUE(f && out);
  closer c1{f}, c2{out};
  quib_section* in_text = quib_section_by_name(f, ".text");
  quib_section* out_text = quib_section_by_name(out, ".text");
  in_text->output_section = out_text;
  elf_section_info* oi = elf_section_data(out_text);
  std::vector<uint8_t> contents(36, 0xee);
  elf_ishdr out_rela = *oi->rela.hdr;
  out_rela.sh_size = 36;
  out_rela.contents = contents.data();
  elf_ishdr* saved_rel = oi->rel.hdr;
  elf_ishdr* saved_rela = oi->rela.hdr;
  oi->rel.hdr = nullptr;
  oi->rela.hdr = &out_rela;
  oi->rela.count = 1;
  // in_hdr.sh_size of 24 makes two 12-byte RELA entries to write.
  elf_irela relocs[2] = {{0x10, elf32_make_r_info(2, R_SPARC_32), -4}, {0x14, elf32_make_r_info(1, 1), 0}};
  elf_ishdr in_hdr = *elf_section_data(in_text)->rela.hdr;
  in_hdr.sh_size = 24;
  ASSERT_TRUE(elf_link_emit_output_relocs(out, in_text, &in_hdr, relocs, nullptr));
  // One entry that was there plus two written gives 3.
  EXPECT_EQ(oi->rela.count, 3u);
  // The first relocation as a big-endian 12-byte entry at byte 12, after the existing entry:
  // offset 0x10, r_info (2<<8)|3 and addend -4.
  const uint8_t want[12] = {0, 0, 0, 0x10, 0, 0, 2, 3, 0xff, 0xff, 0xff, 0xfc};
  EXPECT_EQ(memcmp(contents.data() + 12, want, 12), 0);
  // The existing entry stays untouched.
  EXPECT_EQ(contents[0], 0xee);
  // No room for more: refused rather than written past the section.
  EXPECT_FALSE(elf_link_emit_output_relocs(out, in_text, &in_hdr, relocs, nullptr));
  // REL input entries against a RELA-only output section.
  linktest::record().calls.clear();
  // An entsize of 8 marks the input entries as REL.
  in_hdr.sh_entsize = 8;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(elf_link_emit_output_relocs(out, in_text, &in_hdr, relocs, nullptr));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  // Restores the headers so the output's section data no longer points at this test's locals when
  // out is closed.
  oi->rel.hdr = saved_rel;
  oi->rela.hdr = saved_rela;
}

}  // namespace

namespace {

// A symbol table that claims far more locals than its file holds: every
// section's cookie fails at once with the read error, and no buffer of the
// claimed size is made (the pool stays as it was).
TEST(ElfLinkCookieSymbols, TableLargerThanItsFileFailsBeforeAnyBuffer) {
  linktest::record_scope records;
  elf_builder b;
  uint32_t text = b.add(".text", 1, SHF_AX, std::string(16, '\0'));
  b.add(".rela.text", 4, 0, rela(0, 1, R_SPARC_32, 0), 3, text, 12);
  // sh_info claims 0x1000000 locals, far more than the file holds.
  b.add(".symtab", 2, 0, sym(0, 0, 0, 0, 0) + sym(0, 0, 0, 3, 1), 4, 0x1000000, 16);
  b.add(".strtab", 3, 0, std::string(1, '\0'), 0, 0, 0, 1);
  // The symbol table's size is set to 0x10000000 bytes, beyond the file.
  b.sections[2].size_override = 0x10000000;
  quib* f = open_object(b.build());
  ASSERT_NE(f, nullptr);
  closer c{f};
  quib_section* s = quib_section_by_name(f, ".text");
  ASSERT_NE(s, nullptr);
  quib_link_context link = keeping_link();
  // Pool growth must stay under 4096 bytes, so no buffer of the claimed size was made.
  uint64_t pool_before = f->pool_total;
  // Three attempts each fail afresh with QUIB_ERR_FILE_TRUNCATED, so the failure is not remembered
  // between cookies.
  for (int i = 0; i < 3; i++) {
    elf_reloc_cookie cookie{};
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(elf_link_cookie_init(&cookie, &link, s));
    EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  }
  EXPECT_LT(f->pool_total - pool_before, uint64_t{4096});
  EXPECT_EQ(link.cache_size, 0u);
  int messages = 0;
  for (const std::string& call : linktest::record().calls)
    if (call.find("can not read symbols") != std::string::npos) messages++;
  // One "can not read symbols" message per attempt.
  EXPECT_EQ(messages, 3);
}

}  // namespace
