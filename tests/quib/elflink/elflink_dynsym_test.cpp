// .dynsym and its hash tables: the bucket-count choice, the bloom geometry of
// .gnu.hash, the sizing step (numbering, .hash header, a .gnu.hash every
// symbol is found through, the empty .gnu.hash, .dynstr offsets in .dynamic),
// and the combreloc order of .rela.dyn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "tests/quib/elflink_dynsym_fixture.h"

namespace {

using namespace elflinktest;

// The two hash functions written out here, apart from the library's.
uint32_t djb(const char* s) {
  // The .gnu.hash function: start at 5381 and, for each byte, multiply by 33 and add the byte,
  // wrapping at 32 bits. Each byte is read unsigned, so a byte above 0x7f adds 128 to 255 rather
  // than a negative value.
  uint32_t h = 5381;
  for (; *s; ++s) h = h * 33 + static_cast<uint8_t>(*s);
  return h;
}
uint32_t sysv(const char* s) {
  uint32_t h = 0;
  for (; *s; ++s) {
    h = (h << 4) + static_cast<uint8_t>(*s);
    // g holds bits 28 to 31 after the shift. They are folded back in at bits 4 to 7 and then
    // cleared, so every result fits in 28 bits.
    uint32_t g = h & 0xf0000000;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TEST(DynsymBuckets, TableSizesWithoutOptimizing) {
  struct row {
    uint64_t symbols, sysv, gnu;
  };
  // Each row gives a symbol count, then the bucket count expected for .hash and for .gnu.hash.
  // Below 3 symbols .hash gets one bucket and .gnu.hash gets two. 36 symbols still get 17 buckets
  // but 37 get 37, and 40000 symbols get 32771.
  const row rows[] = {
      {0, 1, 2}, {2, 1, 2}, {3, 3, 3}, {36, 17, 17}, {37, 37, 37}, {521, 521, 521}, {40000, 32771, 32771}};
  quib_link_context link{};
  for (const row& r : rows) {
    // All codes are the same value. Without optimizing, only the number of codes decides the size.
    std::vector<uint32_t> codes(r.symbols, 7);
    // The last argument picks the table: false sizes .hash, true sizes .gnu.hash, matching the
    // row's sysv and gnu columns.
    EXPECT_EQ(elf_link_sysv_bucket_count(&link, codes.data(), r.symbols, false), r.sysv) << r.symbols;
    EXPECT_EQ(elf_link_sysv_bucket_count(&link, codes.data(), r.symbols, true), r.gnu) << r.symbols;
  }
}

TEST(DynsymBuckets, OptimizedSearchSpreadsTheCodes) {
  quib_link_context link{};
  link.optimize = 1;
  // Codes that collide in every table size the fixed list would pick (all multiples of 37).
  std::vector<uint32_t> codes;
  // Every code is a multiple of both 37 and 64. With 37 buckets all 40 codes land in bucket 0, and
  // with 64 buckets they do the same. A size that shares those factors leaves most buckets empty.
  for (uint32_t i = 0; i < 40; i++) codes.push_back(i * 37 * 64);
  uint64_t sysv = elf_link_sysv_bucket_count(&link, codes.data(), codes.size(), false);
  EXPECT_GE(sysv, 10u);
  EXPECT_LT(sysv, 80u);
  // The search must have moved off every size divisible by 37.
  EXPECT_NE(sysv % 37, 0u);
  uint64_t gnu = elf_link_sysv_bucket_count(&link, codes.data(), codes.size(), true);
  EXPECT_GE(gnu, 10u);
  // For .gnu.hash, any multiple of 32 would also bunch these codes into a few buckets.
  EXPECT_NE(gnu % 32, 0u);
}

TEST(GnuHashBloom, ShapeByHashedCount) {
  struct row {
    uint64_t hashed;
    uint32_t word_bits, shift2;
    uint64_t words;
  };
  // Each row gives the hashed count, the bloom word size, the expected shift2 and the expected
  // number of bloom words. The word count is 2^shift2 divided by the word size. For example, 12
  // hashed symbols give shift2 7, so 128 filter bits make four 32-bit words. 1000 symbols give
  // shift2 13, so 8192 bits make 256 words.
  const row rows[] = {{1, 32, 5, 1}, {5, 32, 5, 1},  {6, 32, 6, 2},       {7, 32, 6, 2},
                      {8, 32, 6, 2}, {12, 32, 7, 4}, {1000, 32, 13, 256}, {1, 64, 6, 1}};
  for (const row& r : rows) {
    elf_gnu_hash_shape s = elf_link_gnu_hash_shape(r.hashed, r.word_bits);
    EXPECT_EQ(s.shift2, r.shift2) << r.hashed;
    EXPECT_EQ(s.bloom_words, r.words) << r.hashed;
    EXPECT_EQ(s.filter_bits, uint64_t{1} << r.shift2) << r.hashed;
    // shift1 is log2 of the bloom word size: 5 for 32-bit words, 6 for 64-bit ones.
    EXPECT_EQ(s.shift1, r.word_bits == 64 ? 6u : 5u);
  }
}

class DynsymSizing : public elf_dynamic_fixture {};

TEST_F(DynsymSizing, NothingHashedGivesTheEmptyGnuHash) {
  // With hash_style 2 only .gnu.hash is built, as the zero-sized .hash at the end of this test
  // shows.
  link.hash_style = 2;
  elf_link_sym* u = undefined_dynamic("puts");
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  quib_section* gnu = linker_section(".gnu.hash");
  // 24 bytes hold the four header words, one bloom word and one bucket, with no chain words
  // because no symbol is hashed.
  ASSERT_EQ(gnu->size, 24u);
  // Nothing is hashed: the hashed symbols start at the dynamic symbol count.
  const uint32_t want[] = {1, 2, 1, 0, 0, 0};
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(word(gnu, 4 * i), want[i]) << i;
  EXPECT_EQ(u->dynsym_index, 1);
  EXPECT_EQ(table->dynsym_count, 2u);
  // Two entries of 16 bytes each: the null symbol and puts.
  EXPECT_EQ(table->sections.dynsym->size, 32u);
  EXPECT_EQ(linker_section(".hash")->size, 0u);  // not asked for
}

TEST_F(DynsymSizing, EverySymbolIsFoundThroughBothHashTables) {
  std::vector<std::string> names;
  // Fourteen distinct defined names, which are spread over the buckets by their hash codes.
  for (int i = 0; i < 14; i++) names.push_back("sym_" + std::to_string(i * 7919));
  std::vector<elf_link_sym*> defined;
  for (const std::string& n : names) defined.push_back(defined_dynamic(n.c_str()));
  // The version suffix after @@ is not hashed; both tables use the bare name "vfunc".
  elf_link_sym* versioned = defined_dynamic("vfunc@@V2");
  versioned->version_state = ELF_VERSION_VERSIONED;
  elf_link_sym* local = defined_dynamic("local_one");
  // A forced-local symbol takes the first slot after the null entry, and it is not hashed in
  // .gnu.hash.
  local->forced_local = 1;
  elf_link_sym* undef = undefined_dynamic("abort");
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));

  const uint64_t count = table->dynsym_count;
  // The count is the null entry, the local one, the undefined one, the 14 defined ones and the
  // versioned one.
  ASSERT_EQ(count, 18u);  // null, one local, one undefined, 15 hashed
  EXPECT_EQ(local->dynsym_index, 1);
  EXPECT_EQ(table->local_dynsym_count, 1u);
  EXPECT_EQ(table->sections.dynsym->size, count * 16);
  // .gnu.version holds one 2-byte entry per dynamic symbol.
  EXPECT_EQ(linker_section(".gnu.version")->size, count * 2);

  // .hash: the header, and the System V value kept by index for the final link.
  quib_section* hash = linker_section(".hash");
  EXPECT_EQ(word(hash, 0), 17u);  // 17 codes: the local and the undefined ones count here
  EXPECT_EQ(word(hash, 4), count);
  // The size is the two header words, 17 bucket words and one chain word per symbol: 4 × (2 + 17 +
  // 18) = 148 bytes.
  EXPECT_EQ(hash->size, 4 * (2 + 17 + count));
  const elf_dynsym_state* numbered = elf_link_dynsym_state(table);
  ASSERT_NE(numbered, nullptr);
  // sysv_hash is indexed by dynsym index, and for a versioned symbol it holds the hash of the name
  // without its version.
  EXPECT_EQ(numbered->sysv_hash[versioned->dynsym_index], sysv("vfunc"));
  EXPECT_EQ(numbered->sysv_hash[undef->dynsym_index], sysv("abort"));
  EXPECT_EQ(numbered->entries[versioned->dynsym_index], versioned);
  EXPECT_EQ(elf_link_extra(versioned).alias, nullptr);

  // .gnu.hash: the unhashed symbols come first, every hashed one is found.
  quib_section* gnu = linker_section(".gnu.hash");
  // The .gnu.hash header holds four words: nbuckets, the first hashed index, the number of bloom
  // words and shift2.
  const uint32_t nbuckets = word(gnu, 0), symindx = word(gnu, 4), words = word(gnu, 8), shift2 = word(gnu, 12);
  EXPECT_EQ(nbuckets, 3u);
  // The null, local and undefined entries come before the hashed ones, so hashing starts at index
  // 3.
  EXPECT_EQ(symindx, 3u);
  EXPECT_EQ(words, 4u);  // 15 hashed symbols: L = 7
  EXPECT_EQ(shift2, 7u);
  // Here that is 16 + 16 + 12 + 4 × 15 = 104 bytes: the header, the bloom words, the buckets and
  // one chain word per hashed symbol.
  ASSERT_EQ(gnu->size, 16 + 4 * words + 4 * nbuckets + 4 * (count - symindx));
  EXPECT_LT(undef->dynsym_index, static_cast<int32_t>(symindx));
  defined.push_back(versioned);
  std::vector<bool> seen(count, false);
  for (elf_link_sym* e : defined) {
    std::string name = e == versioned ? "vfunc" : e->string;
    uint32_t h = djb(name.c_str());
    // This repeats the loader's check: pick the word by (h / 32) mod words, then require bit h %
    // 32 and bit (h >> shift2) % 32 in it.
    uint32_t bloom = word(gnu, 16 + 4 * ((h / 32) % words));
    EXPECT_TRUE((bloom >> (h % 32)) & 1) << name;
    EXPECT_TRUE((bloom >> ((h >> shift2) % 32)) & 1) << name;
    // A bucket holds the dynsym index where its chain starts. A found symbol's chain must start at
    // or after symindx.
    uint32_t index = word(gnu, 16 + 4 * words + 4 * (h % nbuckets));
    ASSERT_GE(index, symindx) << name;
    bool found = false;
    for (;; index++) {
      // The chain array starts at symindx. Each word is a symbol's hash with its low bit replaced
      // by an end-of-chain flag, so hashes are compared with that bit forced to 1.
      uint32_t chain = word(gnu, 16 + 4 * words + 4 * nbuckets + 4 * (index - symindx));
      if ((chain | 1) == (h | 1) && index == static_cast<uint32_t>(e->dynsym_index)) found = true;
      if (chain & 1) break;
    }
    EXPECT_TRUE(found) << name;
    ASSERT_LT(static_cast<uint64_t>(e->dynsym_index), count);
    // No two symbols may share a dynsym index.
    EXPECT_FALSE(seen[e->dynsym_index]) << name;
    seen[e->dynsym_index] = true;
  }
}

TEST_F(DynsymSizing, DynamicStringsBecomeByteOffsets) {
  // Two spare tags, together with the terminator, leave three DT_NULL entries at the end of
  // .dynamic.
  link.spare_dynamic_tags = 2;
  defined_dynamic("a_long_symbol_name_first");
  // elf_strtab_add returns an index into the table. The byte offset is known only once .dynstr is
  // finished.
  int64_t lib = elf_strtab_add(table->dynstr, "libbeta.so.2", false);
  int64_t rpath = elf_strtab_add(table->dynstr, "/opt/lib", false);
  int64_t soname = elf_strtab_add(table->dynstr, "libself.so", false);
  ASSERT_TRUE(elf_link_add_dynamic_entry(&link, 1, static_cast<uint64_t>(lib)));      // DT_NEEDED
  ASSERT_TRUE(elf_link_add_dynamic_entry(&link, 29, static_cast<uint64_t>(rpath)));   // DT_RUNPATH
  ASSERT_TRUE(elf_link_add_dynamic_entry(&link, 14, static_cast<uint64_t>(soname)));  // DT_SONAME
  // DT_STRSZ starts at 0 and later receives the size of the finished .dynstr.
  ASSERT_TRUE(elf_link_add_dynamic_entry(&link, 10, 0));                              // DT_STRSZ
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  // Named by index until the family writes .dynamic from the finished .dynstr.
  EXPECT_EQ(dynamic_entries()[0].second, static_cast<uint32_t>(lib));
  elf_link_name_dynamic_strings(output, table);

  std::vector<std::pair<uint32_t, uint32_t>> dyn = dynamic_entries();
  // DT_VERSYM is added because .gnu.version exists.
  ASSERT_EQ(dyn.size(), 4u + 1 + 3);  // + DT_VERSYM + three DT_NULL
  EXPECT_EQ(dyn[0].first, 1u);
  // After naming, the DT_NEEDED value is a byte offset, not the index returned by elf_strtab_add.
  EXPECT_NE(dyn[0].second, static_cast<uint32_t>(lib));
  EXPECT_EQ(dynstr_at(dyn[0].second), "libbeta.so.2");
  EXPECT_EQ(dynstr_at(dyn[1].second), "/opt/lib");
  EXPECT_EQ(dynstr_at(dyn[2].second), "libself.so");
  EXPECT_EQ(dyn[3].second, elf_strtab_size(table->dynstr));
  EXPECT_EQ(dyn[4].first, 0x6ffffff0u);
  for (int i = 5; i < 8; i++) EXPECT_EQ(dyn[i], std::make_pair(0u, 0u));
  EXPECT_EQ(linker_section(".dynstr")->size, elf_strtab_size(table->dynstr));
  elf_link_sym* e = entry("a_long_symbol_name_first");
  // The symbol's stored dynstr_offset is also an index, turned into a byte offset by
  // elf_link_dynstr_offset.
  EXPECT_EQ(dynstr_at(elf_link_dynstr_offset(table->dynstr, elf_link_extra(e).dynstr_offset)),
            "a_long_symbol_name_first");
}

TEST_F(DynsymSizing, PositionIndependentOutputsNumberSectionSymbolsFirst) {
  link.output_kind = QUIB_OUTPUT_SHARED;
  table->dynamic_relocs = true;
  quib_section* data =
      quib_section_add_with_flags(output, ".data", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
  quib_section* tbss = quib_section_add_with_flags(output, ".tbss", QUIB_SEC_ALLOC | QUIB_SEC_THREAD_LOCAL);
  quib_section* note = quib_section_add_with_flags(output, ".comment", QUIB_SEC_HAS_CONTENTS);
  elf_link_sym* g = defined_dynamic("global_fn");
  elf_link_sym* l = defined_dynamic("hidden_fn");
  l->forced_local = 1;
  ASSERT_TRUE(quib_elf_size_dynsym_hash_dynstr(output, &link));
  // The text section is the index section: the others get no section symbol.
  EXPECT_EQ(table->text_index_section, text);
  // A dynamic_index of 0 means the section has no dynamic section symbol.
  EXPECT_EQ(elf_section_data(text)->dynamic_index, 1);
  EXPECT_EQ(elf_section_data(data)->dynamic_index, 0);
  EXPECT_EQ(elf_section_data(tbss)->dynamic_index, 0);
  EXPECT_EQ(elf_section_data(note)->dynamic_index, 0);
  // Section symbols come first, then forced-local symbols, then global ones.
  EXPECT_EQ(l->dynsym_index, 2);
  EXPECT_EQ(g->dynsym_index, 3);
  // The four entries are the null one, the .text section symbol, hidden_fn and global_fn.
  EXPECT_EQ(table->dynsym_count, 4u);

  // Without a chosen index section every allocated section keeps its symbol.
  table->text_index_section = nullptr;
  uint64_t sections = 0;
  // The count is null, plus three allocated sections (.text, .data and .tbss), plus two symbols.
  // .comment is not allocated and gets no symbol.
  EXPECT_EQ(elf_link_renumber_dynsyms(output, &link, &sections), 6u);
  EXPECT_EQ(sections, 3u);
  EXPECT_EQ(elf_section_data(tbss)->dynamic_index, 3);
  // An executable has none.
  link.output_kind = QUIB_OUTPUT_EXECUTABLE;
  // The executable's count is null plus the two symbols, with no section symbols.
  EXPECT_EQ(elf_link_renumber_dynsyms(output, &link, &sections), 3u);
  EXPECT_EQ(sections, 0u);
}

// Without an index section, an output section has no section symbol only when
// it holds the linker-made section of its own name.
TEST_F(DynsymSizing, OnlyAnOutputSectionHoldingTheLinkerSectionOfItsNameHasNoSectionSymbol) {
  const uint32_t placed = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS;
  // A linker-made section carries the placed flags plus IN_MEMORY and LINKER_CREATED.
  const uint32_t made = placed | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED;
  quib_section* got = quib_section_add_with_flags(holder, ".got", made);
  quib_section* plt = quib_section_add_with_flags(holder, ".plt", made);
  quib_section* out_got = quib_section_add_with_flags(output, ".got", placed);
  quib_section* out_data = quib_section_add_with_flags(output, ".data", placed);
  quib_section* out_plt = quib_section_add_with_flags(output, ".plt", placed);
  got->output_section = out_got;
  plt->output_section = out_data;  // a script placed it under another name
  table->text_index_section = nullptr;
  auto omitted = [&](quib_section* s) { return elf_link_omit_section_dynsym_default(output, &link, s); };
  // The output .got holds the holder's .got of the same name, so it gets no section symbol.
  EXPECT_TRUE(omitted(out_got));
  // .data holds the holder's .plt, but under another name, so it keeps its symbol.
  EXPECT_FALSE(omitted(out_data));
  EXPECT_FALSE(omitted(out_plt));  // named like the holder's .plt, which went elsewhere
  EXPECT_FALSE(omitted(text));     // it holds the holder's own input .text
}

// ---- combreloc ----

class DynrelocSort : public elf_dynamic_fixture {
 protected:
  // An input relocation section of the holder, mapped into the output section.
  quib_section* mapped(const char* name, quib_section* out, const std::string& bytes) {
    quib_section* s = quib_section_add_with_flags(
        holder, name, QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED | QUIB_SEC_ALLOC);
    EXPECT_NE(s, nullptr);
    s->size = bytes.size();
    s->contents = static_cast<uint8_t*>(quib_pool_alloc(holder, bytes.size() + 1));
    memcpy(s->contents, bytes.data(), bytes.size());
    s->output_section = out;
    // Each input is appended to the output's link order and the output grows by its size, so
    // inputs sit end to end in the order they are mapped.
    quib_link_order* lo = quib_new_link_order(output, out);
    lo->kind = QUIB_LINK_ORDER_SECTION;
    lo->input_section = s;
    lo->size = s->size;
    out->size += s->size;
    return s;
  }
  quib_section* output_relocs(const char* name) {
    return quib_section_add_with_flags(output, name, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
  }
  // (offset, symbol, type) of each entry.
  std::vector<std::string> entries_of(const quib_section* s) {
    std::vector<std::string> out;
    // Each Elf32_Rela entry takes 12 bytes: the offset, the info word and the addend.
    for (uint64_t at = 0; at + 12 <= s->size; at += 12) {
      char buf[64];
      // The info word packs the symbol index above bit 8 and the relocation type in the low byte.
      snprintf(buf, sizeof buf, "%x:%u:%u", word(s, at), word(s, at + 4) >> 8, word(s, at + 4) & 0xff);
      out.push_back(buf);
    }
    return out;
  }
};

// This subclass makes the protected helpers and the fixture's output and link reachable from the
// free function expect_unsortable.
class DynrelocSortShape : public DynrelocSort {
 public:
  using DynrelocSort::mapped;
  using DynrelocSort::output_relocs;
  quib* output_file() { return output; }
  quib_link_context* context() { return &link; }
};

// These are SPARC's relocation type numbers.
constexpr uint32_t R_32 = 3, R_GLOB_DAT = 20, R_JMP_SLOT = 21, R_RELATIVE = 22;

TEST_F(DynrelocSort, RelativeFirstThenBySymbolWithPltRelocationsLast) {
  link.combreloc = 1;
  quib_section* out = output_relocs(".rela.dyn");
  // The PLT relocations are mapped first; they must end up last.
  quib_section* plt = mapped(".rela.plt", out, rela(0x204, 3, R_JMP_SLOT, 0) + rela(0x200, 4, R_JMP_SLOT, 0));
  table->sections.rel_plt = plt;
  quib_section* dyn = mapped(".rela.got", out,
                             rela(0x100, 0, R_RELATIVE, 16) + rela(0x50, 2, R_32, 0) + rela(0x80, 0, R_RELATIVE, 8) +
                                 rela(0x60, 1, R_32, 0) + rela(0x40, 2, R_GLOB_DAT, 0));
  quib_section* sorted = nullptr;
  // The value returned is the number of R_RELATIVE entries: two here.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(output, &link, &sorted), 2u);
  EXPECT_EQ(sorted, out);
  // After sorting, the .rela.got input leads the output's map and the PLT input trails it.
  EXPECT_EQ(quib_section_extra_of(out).map_head->input_section, dyn);
  EXPECT_EQ(quib_section_extra_of(out).map_tail->input_section, plt);
  EXPECT_EQ(dyn->output_offset, 0u);
  // The PLT relocations start after the five 12-byte entries of .rela.got: 5 × 12 = 60.
  EXPECT_EQ(plt->output_offset, 60u);
  // Relative entries come first in offset order, 0x80 before 0x100, and the remaining entries
  // follow as 0x40, 0x50, 0x60.
  EXPECT_EQ(entries_of(dyn), (std::vector<std::string>{"80:0:22", "100:0:22", "40:2:20", "50:2:3", "60:1:3"}));
  EXPECT_EQ(entries_of(plt), (std::vector<std::string>{"200:4:21", "204:3:21"}));
  // The addend travels with its relocation.
  EXPECT_EQ(word(dyn, 8), 8u);
  EXPECT_EQ(word(dyn, 20), 16u);
}

TEST_F(DynrelocSort, PltRelocationsThatDoNotFillTheirSectionStayInPlace) {
  quib_section* out = output_relocs(".rela.dyn");
  // This .rela.plt input also holds a relative entry, so it is sorted in with the rest rather than
  // moved to the end.
  quib_section* plt = mapped(".rela.plt", out, rela(0x204, 3, R_JMP_SLOT, 0) + rela(0x10, 0, R_RELATIVE, 0));
  table->sections.rel_plt = plt;
  quib_section* other = mapped(".rela.bss", out, rela(0x300, 5, R_32, 0));
  quib_section* sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(output, &link, &sorted), 1u);
  EXPECT_EQ(quib_section_extra_of(out).map_head->input_section, plt);
  // Sorted entries are written back across the inputs in map order, so the PLT relocation ends up
  // in .rela.bss.
  EXPECT_EQ(entries_of(plt), (std::vector<std::string>{"10:0:22", "300:5:3"}));
  EXPECT_EQ(entries_of(other), (std::vector<std::string>{"204:3:21"}));
}

// Both .rela.dyn and .rel.dyn hold relocations: their input sizes decide the form.
void expect_unsortable(DynrelocSortShape* t, uint64_t rela_size, uint64_t rel_size, const char* message) {
  quib_section* a = t->output_relocs(".rela.dyn");
  quib_section* b = t->output_relocs(".rel.dyn");
  // Every entry is filled with 0x01 bytes, so any rewrite would show in the contents.
  t->mapped(".rela.x", a, std::string(rela_size, '\1'));
  t->mapped(".rel.x", b, std::string(rel_size, '\1'));
  // sorted starts out non-null, so the test can show that a failure resets it.
  quib_section* sorted = reinterpret_cast<quib_section*>(1);
  EXPECT_EQ(elf_link_sort_dynamic_relocs(t->output_file(), t->context(), &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  // Exactly one message is reported for the failure.
  ASSERT_EQ(linktest::record().calls.size(), 1u);
  EXPECT_NE(linktest::record().calls[0].find(message), std::string::npos) << linktest::record().calls[0];
  // The input is left untouched.
  EXPECT_EQ(quib_section_extra_of(a).map_head->input_section->contents[0], 1);
}

TEST_F(DynrelocSortShape, AnEntrySizeOfNeitherFormIsReported) {
  // 20 bytes of .rela input is not a multiple of a 12-byte entry, so no entry size fits.
  expect_unsortable(this, 20, 8, "unable to sort relocs - they are of an unknown size");
}

TEST_F(DynrelocSortShape, TwoFormsAreReported) {
  // 12 bytes of .rela and 8 bytes of .rel are each valid on their own, but both forms are in use
  // together.
  expect_unsortable(this, 12, 8, "unable to sort relocs - they are in more than one size");
}

TEST_F(DynrelocSort, NothingToSort) {
  quib_section* sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(output, &link, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  output_relocs(".rela.dyn");  // present but empty
  // An empty relocation section counts the same as a missing one: nothing is sorted and no output
  // section is returned.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(output, &link, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
}

}  // namespace
