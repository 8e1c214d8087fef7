// Merged sections: which sections merge, deduplication across sections, tail
// sharing and its alignment limits, constants, offset translation (also after
// the table grows), the written bytes with padding, and damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/merge.h"
#include "tests/quib/pyelf_dump.h"
#include "tests/quib/quib_fakes.h"
#include "tests/quib/section_fakes.h"

using strings = std::vector<std::string>;

namespace {

// Entries of string sections end at a zero character of entry_size bytes and may share tails.
// constant_flags below lacks QUIB_SEC_STRINGS, so those sections are split into fixed chunks of
// entry_size bytes that are deduplicated as whole chunks.
constexpr uint32_t string_flags =
    QUIB_SEC_MERGE | QUIB_SEC_STRINGS | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_ALLOC;
constexpr uint32_t constant_flags = QUIB_SEC_MERGE | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_ALLOC;

// An output with one output section and inputs whose sections hold bytes in memory.
struct merge_scene {
  sectest::log_scope ls;
  sectest::test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  // Inputs and contents sit behind unique_ptr so the file handles and the contents pointers given
  // to sections stay put when these vectors grow.
  std::vector<std::unique_ptr<sectest::test_file>> inputs;
  std::vector<std::unique_ptr<std::string>> bytes;
  quib_section* rodata;
  std::string written;
  // List of merge groups built by add and freed by the destructor; it stays null when no
  // registered section qualified for merging.
  quib_merge_group* groups = nullptr;
  // Each add writes its record into the next of these 64 slots, so the index passed to record and
  // translate is the order of registration. A section left unmerged leaves its slot null.
  std::vector<quib_merge_section_info*> slots = std::vector<quib_merge_section_info*>(64, nullptr);
  size_t used = 0;

  merge_scene() {
    out->name = "out";
    // The one output section that every input section made by section() is mapped to.
    rodata = quib_section_create_with_flags(out, ".rodata", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC);
  }
  ~merge_scene() { _quib_merge_sections_free(groups); }

  // A section of an input of its own; its registration slot is slots[i].
  quib_section* section(const std::string& contents, uint32_t entry_size = 1, uint32_t align_power = 0,
                        uint32_t flags = string_flags) {
    // Each section gets an input of its own named "in.o"; that name is the prefix of the messages
    // checked in OffsetsAtAndPastTheEnd.
    inputs.push_back(std::make_unique<sectest::test_file>());
    quib* f = *inputs.back();
    f->name = "in.o";
    bytes.push_back(std::make_unique<std::string>(contents));
    quib_section* s = quib_section_create_with_flags(f, ".rodata.str", flags);
    // size starts as the byte count, but tests may overwrite it afterwards, as
    // SectionsThatStayUnmerged does with a size far larger than the contents.
    s->size = contents.size();
    s->contents = reinterpret_cast<uint8_t*>(bytes.back()->data());
    s->entry_size = entry_size;
    s->align_power = align_power;
    s->output_section = rodata;
    return s;
  }
  quib_merge_section_info** slot(size_t i) { return &slots[i]; }
  // Registration returns true even for sections that are not merged; those leave their slot null
  // and add no group.
  bool add(quib_section* s) { return _quib_add_merge_section(out, &groups, s, slot(used++)); }
  quib_merge_section_info* record(size_t i) { return slots[i]; }
  // No callback is passed for excluded sections;
  // ExcludedSectionsLeaveTheGroupAndTheFirstKeptHoldsTheData calls the merge itself with one.
  bool merge() { return _quib_merge_sections(out, nullptr, groups, nullptr); }
  // Translates offset o of the i-th registered section: "section name / offset".
  std::pair<quib_section*, uint64_t> translate(quib_section* s, size_t i, uint64_t o) {
    // The call may redirect at to the section that holds the merged data, so translate returns
    // both that section and the offset within it.
    quib_section* at = s;
    uint64_t r = _quib_merged_section_offset(out, &at, record(i), o);
    return {at, r};
  }
  // Writes the group's data into the output section's buffer.
  std::string write(quib_section* representative, size_t i) {
    // Filling with 0x55 first makes any byte the writer leaves unset stand out; the zero padding
    // expected in PaddingBetweenAlignedEntries shows the writer emits padding itself.
    written.assign(representative->size, '\x55');
    rodata->size = representative->size;
    rodata->contents = reinterpret_cast<uint8_t*>(written.data());
    // The representative sits at the start of the output section, so the returned string is
    // exactly the group's merged bytes.
    representative->output_offset = 0;
    EXPECT_TRUE(_quib_write_merged_section(out, representative, record(i)));
    rodata->contents = nullptr;
    return written;
  }
};

TEST(MergeSections, TailsAreSharedAcrossSections) {
  merge_scene m;
  // "bc\0" is the tail of "abc\0" from its byte 1, so b keeps no data of its own: b's offsets 0
  // and 1 land in a at 1 and 2, and a stays 4 bytes.
  quib_section* a = m.section(std::string("abc\0", 4));
  quib_section* b = m.section(std::string("bc\0", 3));
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  ASSERT_TRUE(m.merge());
  EXPECT_EQ(a->size, 4u);
  EXPECT_TRUE(b->flags & QUIB_SEC_EXCLUDE);
  EXPECT_TRUE(b->flags & QUIB_SEC_KEEP);
  // b gives nothing to the output; its raw size is what it was read with.
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(b->raw_size, 3u);
  EXPECT_EQ(m.translate(b, 1, 0), std::make_pair(a, uint64_t{1}));
  EXPECT_EQ(m.translate(b, 1, 1), std::make_pair(a, uint64_t{2}));
  EXPECT_EQ(m.write(a, 0), std::string("abc\0", 4));
}

TEST(MergeSections, HelloWorldAndWorldGiveTwelveBytes) {
  merge_scene m;
  // "world\0" is the tail of "hello world\0" from byte 6, so only the 12-byte string is kept. The
  // original offset 0 moves to 6, and "hello world", originally at 6, moves to 0.
  quib_section* a = m.section(std::string("world\0hello world\0", 18));
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.merge());
  EXPECT_EQ(a->size, 12u);
  EXPECT_EQ(m.write(a, 0), std::string("hello world\0", 12));
  EXPECT_EQ(m.translate(a, 0, 0).second, 6u);   // "world"
  EXPECT_EQ(m.translate(a, 0, 3).second, 9u);   // inside "world"
  EXPECT_EQ(m.translate(a, 0, 6).second, 0u);   // "hello world"
  EXPECT_EQ(m.translate(a, 0, 12).second, 6u);  // inside it, at "world"
}

TEST(MergeSections, OneCopyOfAStringInThreeSections) {
  merge_scene m;
  quib_section* s[3] = {m.section(std::string("x\0same\0", 7)), m.section(std::string("same\0", 5)),
                        m.section(std::string("y\0z\0same\0", 9))};
  for (quib_section* x : s) ASSERT_TRUE(m.add(x));
  ASSERT_TRUE(m.merge());
  // where comes from the section that holds only "same"; s[0] offset 2 and s[2] offset 4, each at
  // its own copy of "same", must reach the same place in s[0], the first registered.
  uint64_t where = m.translate(s[1], 1, 0).second;
  EXPECT_EQ(m.translate(s[0], 0, 2), std::make_pair(s[0], where));
  EXPECT_EQ(m.translate(s[2], 2, 4), std::make_pair(s[0], where));
  std::string data = m.write(s[0], 0);
  // The unique strings "x", "same", "y" and "z" with terminators take 2+5+2+2 bytes.
  EXPECT_EQ(data.size(), 2u + 5 + 2 + 2);
  EXPECT_EQ(data.substr(where, 5), std::string("same\0", 5));
}

TEST(MergeSections, SectionsThatStayUnmerged) {
  // Worked cases: 20 bytes is 2.5 entries of 8; align_power 2 means alignment 4, larger than
  // 2-byte constants; 3-byte characters are no power of two; 6-byte entries are no multiple of 4.
  struct {
    const char* what;
    uint64_t size;
    uint32_t entry_size, align_power, flags;
  } cases[] = {
      {"size not a multiple of the entry size", 20, 8, 3, constant_flags},
      {"entry size 0", 8, 0, 0, constant_flags},
      {"with relocations", 8, 4, 2, constant_flags | QUIB_SEC_RELOC},
      {"excluded", 8, 4, 2, constant_flags | QUIB_SEC_EXCLUDE},
      {"too large", 0x100000000ull, 4, 2, constant_flags},
      {"constants smaller than the alignment", 8, 2, 2, constant_flags},
      {"strings of a size that is no power of two", 6, 3, 2, string_flags},
      {"entries not a multiple of the alignment", 12, 6, 2, constant_flags},
  };
  for (auto& c : cases) {
    merge_scene m;
    // The contents are always 8 bytes; size is set afterwards so the too-large case claims 4 GiB
    // without a buffer that size.
    quib_section* s = m.section(std::string(8, 'a'), c.entry_size, c.align_power, c.flags);
    s->size = c.size;
    ASSERT_TRUE(m.add(s)) << c.what;
    EXPECT_EQ(m.slots[0], nullptr) << c.what;
    EXPECT_EQ(m.groups, nullptr) << c.what;
  }
}

TEST(MergeSections, GroupsByProperties) {
  merge_scene m;
  quib_section* a = m.section(std::string("a\0", 2));
  quib_section* b = m.section(std::string("bb", 2), 2, 1, constant_flags);
  quib_section* c = m.section(std::string("c\0", 2));
  quib_section* d = m.section(std::string("d\0\0\0", 4), 1, 2);
  for (quib_section* s : {a, b, c, d}) ASSERT_TRUE(m.add(s));
  // a and c share flags, entry size and alignment, so they share one group whose representative is
  // a, the first registered. b's constants and d's alignment of 4 each put them elsewhere.
  EXPECT_EQ(m.record(0)->group, m.record(2)->group);
  EXPECT_NE(m.record(0)->group, m.record(1)->group);
  EXPECT_NE(m.record(0)->group, m.record(3)->group);
  EXPECT_EQ(m.record(2)->representative, a);
}

TEST(MergeSections, SuffixSharingRespectsAlignment) {
  // Each string is at an offset of alignment 4; a tail one byte shorter than
  // its host would land at an odd offset, so it is not shared.
  merge_scene m;
  // "abcd\0" fills 8 bytes with padding. "bcd\0" would start at its byte 1, no multiple of 4, so
  // it stays a separate string at offset 8 and nothing shrinks.
  quib_section* s = m.section(std::string("abcd\0\0\0\0bcd\0", 12), 1, 2);
  ASSERT_TRUE(m.add(s));
  ASSERT_TRUE(m.merge());
  std::string data = m.write(s, 0);
  EXPECT_EQ(data, std::string("abcd\0\0\0\0bcd\0", 12));
  EXPECT_EQ(m.translate(s, 0, 8).second, 8u);
  // A tail four bytes shorter may be shared.
  merge_scene m2;
  // "abc\0" is the tail of "xyzwabc\0" from byte 4, a multiple of 4, so the second copy goes:
  // offset 8 maps to 4 and 8 bytes remain.
  quib_section* t = m2.section(std::string("xyzwabc\0abc\0", 12), 1, 2);
  ASSERT_TRUE(m2.add(t));
  ASSERT_TRUE(m2.merge());
  EXPECT_EQ(t->size, 8u);
  EXPECT_EQ(m2.translate(t, 0, 8).second, 4u);
}

TEST(MergeSections, PaddingBetweenAlignedEntries) {
  merge_scene m;
  // Strings at offsets 0 and 4 of a section aligned to 4: each needs 4.
  quib_section* s = m.section(std::string("ab\0\0xy\0\0", 8), 1, 2);
  ASSERT_TRUE(m.add(s));
  ASSERT_TRUE(m.merge());
  // "ab\0" is 3 bytes; rounding each string up to 4 keeps them at 0 and 4 and the size at 8, with
  // one zero byte of padding after each.
  EXPECT_EQ(s->size, 8u);
  EXPECT_EQ(m.write(s, 0), std::string("ab\0\0xy\0\0", 8));
}

TEST(MergeSections, ConstantsAreDeduplicated) {
  merge_scene m;
  // Entries are 4-byte chunks: a holds AAAA, BBBB, AAAA and b holds BBBB, CCCC. The unique chunks
  // fill 12 bytes in a; a's second AAAA at 8 maps to 0, b's BBBB to 4, and b offset 6, two bytes
  // into CCCC at 8, maps to 10.
  quib_section* a = m.section(std::string("AAAABBBBAAAA", 12), 4, 2, constant_flags);
  quib_section* b = m.section(std::string("BBBBCCCC", 8), 4, 2, constant_flags);
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  ASSERT_TRUE(m.merge());
  EXPECT_EQ(a->size, 12u);
  EXPECT_EQ(m.write(a, 0), "AAAABBBBCCCC");
  EXPECT_EQ(m.translate(a, 0, 8).second, 0u);
  EXPECT_EQ(m.translate(b, 1, 0).second, 4u);
  EXPECT_EQ(m.translate(b, 1, 6).second, 10u);
}

TEST(MergeSections, OffsetsAtAndPastTheEnd) {
  // Collects reported messages so the test can tell which offsets produce a warning.
  quibtest::capture_messages cm;
  merge_scene m;
  quib_section* a = m.section(std::string("one\0", 4));
  quib_section* b = m.section(std::string("one\0two\0", 8));
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  ASSERT_TRUE(m.merge());
  // An offset equal to the raw end is accepted quietly. For a, which holds the merged data, it
  // maps to a's merged size; for b, which gives nothing, it stays in b at 0.
  EXPECT_EQ(m.translate(a, 0, 4), std::make_pair(a, a->size));
  EXPECT_EQ(m.translate(b, 1, 8), std::make_pair(b, uint64_t{0}));
  EXPECT_EQ(quibtest::captured_messages(), strings{});
  // One past the end, offset 5 in a, is reported with the offset and clamped to the merged size.
  EXPECT_EQ(m.translate(a, 0, 5), std::make_pair(a, a->size));
  EXPECT_EQ(quibtest::captured_messages(), strings{"in.o: access beyond end of merged section (5)"});
}

// The last string of a section may lack its terminator: it is read as if it
// had one, and shares with the same string terminated elsewhere.
TEST(MergeSections, UnterminatedLastStringIsReadAsTerminated) {
  quibtest::capture_messages cm;
  merge_scene m;
  // b's "tail" and c's "ok" lack terminators yet match a's terminated copies, so the merged data
  // is a's 8 bytes plus "fine\0". b offset 5 maps to 3 where "tail" starts in a, offset 7 maps two
  // bytes in to 5, and c maps onto a's "ok".
  quib_section* a = m.section(std::string("ok\0tail\0", 8));
  quib_section* b = m.section(std::string("fine\0tail", 9));
  quib_section* c = m.section(std::string("ok", 2));
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  ASSERT_TRUE(m.add(c));
  ASSERT_TRUE(m.merge());
  EXPECT_EQ(m.write(a, 0), std::string("ok\0tail\0fine\0", 13));
  EXPECT_EQ(m.translate(b, 1, 5).second, 3u);
  EXPECT_EQ(m.translate(b, 1, 7).second, 5u);
  EXPECT_EQ(m.translate(c, 2, 0).second, 0u);
  EXPECT_EQ(m.translate(c, 2, 1).second, 1u);
  EXPECT_EQ(quibtest::captured_messages(), strings{});
}

TEST(MergeSections, WideCharactersEndWithAWholeZeroCharacter) {
  merge_scene m;
  // Two-byte characters: "a" "b" then a zero character; a zero byte inside a
  // character does not end the string.
  quib_section* s = m.section(std::string("a\0b\0\0\0b\0\0\0", 10), 2, 1);
  ASSERT_TRUE(m.add(s));
  ASSERT_TRUE(m.merge());
  // The strings are "ab" (6 bytes with its zero character) and "b" (4 bytes). "b" plus its zero
  // character is the tail of the first from byte 2, an even offset, so 6 bytes remain and offset 6
  // maps to 2.
  EXPECT_EQ(s->size, 6u);
  EXPECT_EQ(m.translate(s, 0, 6).second, 2u);
}

TEST(MergeSections, ExcludedSectionsLeaveTheGroupAndTheFirstKeptHoldsTheData) {
  merge_scene m;
  quib_section* a = m.section(std::string("gone\0", 5));
  quib_section* b = m.section(std::string("kept\0", 5));
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  // Excluding a after registration but before merging takes it out of the group. The callback gets
  // a, its slot is cleared, its size is untouched, and b becomes the holder and keeps its own
  // offsets.
  a->flags |= QUIB_SEC_EXCLUDE;
  std::vector<quib_section*> removed;
  // The callback lambda captures nothing, so it reaches the vector through this static.
  static std::vector<quib_section*>* seen;
  seen = &removed;
  ASSERT_TRUE(_quib_merge_sections(m.out, nullptr, m.groups, [](quib*, quib_section* s) { seen->push_back(s); }));
  EXPECT_EQ(removed, std::vector<quib_section*>{a});
  EXPECT_EQ(m.slots[0], nullptr);
  EXPECT_EQ(a->size, 5u);  // left as it was
  EXPECT_EQ(b->size, 5u);
  EXPECT_FALSE(b->flags & QUIB_SEC_EXCLUDE);
  EXPECT_EQ(m.translate(b, 1, 2), std::make_pair(b, uint64_t{2}));
}

TEST(MergeSections, ManyStringsGrowTheTableAndStillTranslate) {
  merge_scene m;
  std::string contents;
  std::vector<uint64_t> at;
  for (int i = 0; i < 30000; i++) {
    at.push_back(contents.size());
    // i % 20000 repeats the first 10000 strings, so the merged data must be smaller than the
    // input. The table still holds 20000 distinct strings, and the test expects it grew past 8192
    // buckets.
    contents += "s" + std::to_string(i % 20000);  // a third are repeats
    contents.push_back('\0');
  }
  quib_section* s = m.section(contents);
  ASSERT_TRUE(m.add(s));
  ASSERT_TRUE(m.merge());
  EXPECT_GT(m.record(0)->group->table->bucket_count, 8192u);
  std::string data = m.write(s, 0);
  ASSERT_LT(data.size(), contents.size());
  for (size_t i = 0; i < at.size(); i += 7) {
    // The offset is one byte into each string. Every string starts with 's' and holds no other
    // 's', so none is the tail of another, and the result minus one is the start of its copy.
    uint64_t to = m.translate(s, 0, at[i] + 1).second;
    ASSERT_LT(to, data.size());
    EXPECT_STREQ(data.c_str() + to - 1, contents.c_str() + at[i]) << i;
  }
}

// Entries that fill more than one block of the table's memory, and one string
// longer than a block, merge and translate like the rest.
TEST(MergeSections, EntriesPastOneBlockAndALongerString) {
  merge_scene m;
  std::string first, second;
  std::vector<uint64_t> at;
  for (int i = 0; i < 100000; i++) {
    at.push_back(first.size());
    first += "entry" + std::to_string(i);
    first.push_back('\0');
  }
  uint64_t long_at = first.size();
  std::string long_string(1536 * 1024, 'x');
  // The 1536 KiB string ends in 'y' rather than 'x'.
  long_string.back() = 'y';
  first += long_string;
  first.push_back('\0');
  // b repeats "entry7" and the long string, then adds "later". b offset 7 is the long string's
  // start, after "entry7\0", and 8 plus its length is "later".
  second = "entry7" + std::string(1, '\0') + long_string + std::string(1, '\0') + "later" + std::string(1, '\0');
  quib_section* a = m.section(first);
  quib_section* b = m.section(second);
  ASSERT_TRUE(m.add(a));
  ASSERT_TRUE(m.add(b));
  ASSERT_TRUE(m.merge());
  std::string data = m.write(a, 0);
  for (size_t i = 0; i < at.size(); i += 13) {
    uint64_t to = m.translate(a, 0, at[i]).second;
    ASSERT_LT(to, data.size());
    EXPECT_STREQ(data.c_str() + to, first.c_str() + at[i]) << i;
  }
  uint64_t long_to = m.translate(a, 0, long_at).second;
  // The long string in b must resolve to the same copy as the one in a.
  EXPECT_EQ(m.translate(b, 1, 7).second, long_to);
  ASSERT_LT(long_to, data.size());
  EXPECT_EQ(std::string(data.c_str() + long_to), long_string);
  EXPECT_STREQ(data.c_str() + m.translate(b, 1, 0).second, "entry7");
  EXPECT_STREQ(data.c_str() + m.translate(b, 1, 8 + long_string.size()).second, "later");
}

TEST(MergeSections, HashSpreadsShortAndLongKeys) {
  // Distinct keys of every length class hash apart; equal bytes hash alike.
  std::vector<std::string> keys = {
      "a", "ab", "abc", "abcd", "abcde", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq"};
  std::vector<uint32_t> seen;
  for (auto& k : keys) {
    uint32_t h = _quib_merge_hash(reinterpret_cast<const uint8_t*>(k.data()), static_cast<uint32_t>(k.size()));
    // Hashing the same bytes from a second buffer checks that the hash follows content, not
    // address. Each new hash must also differ from all earlier ones.
    EXPECT_EQ(
        h, _quib_merge_hash(reinterpret_cast<const uint8_t*>(std::string(k).data()), static_cast<uint32_t>(k.size())));
    for (uint32_t o : seen) EXPECT_NE(o, h) << k;
    seen.push_back(h);
  }
}

// ---- clang's string sections ----

// Flags and entry size, the bytes, and the offsets that relocations reach
// into the object's .rodata.str1.1, as pyelftools reads them.
struct clang_strings {
  uint64_t flags = 0, entry_size = 0;
  std::string bytes;
  std::vector<uint64_t> referenced;
};

// Runs a pyelftools script on the object and parses its three output lines. These are flags and
// entry size, the section bytes in hex, and the sorted, space-separated targets of relocations
// whose symbol lies in the string section, each symbol value plus addend.
clang_strings read_clang_strings(const std::string& object) {
  auto lines = pyelf::run(object,
                          "s = f.get_section_by_name('.rodata.str1.1')\n"
                          "idx = [i for i, x in enumerate(f.iter_sections()) if x.name == '.rodata.str1.1'][0]\n"
                          "print(s['sh_flags'], s['sh_entsize'])\n"
                          "print(s.data().hex())\n"
                          "symtab = f.get_section_by_name('.symtab')\n"
                          "offs = set()\n"
                          "for r in f.iter_sections():\n"
                          "    if r['sh_type'] == 'SHT_RELA':\n"
                          "        for e in r.iter_relocations():\n"
                          "            sym = symtab.get_symbol(e['r_info_sym'])\n"
                          "            if sym['st_shndx'] == idx:\n"
                          "                offs.add(sym['st_value'] + e['r_addend'])\n"
                          "print(' '.join(str(o) for o in sorted(offs)))\n");
  clang_strings c;
  // Fewer than three lines leaves every field zero or empty, so the test's assertions fail rather
  // than the parser.
  if (lines.size() < 3) return c;
  sscanf(lines[0].c_str(), "%lu %lu", &c.flags, &c.entry_size);
  c.bytes = pyelf::from_hex(lines[1]);
  size_t at = 0;
  // Splits the third line at spaces. On the last number find returns npos, substr takes the rest
  // and the loop ends; an empty line adds nothing.
  while (at < lines[2].size()) {
    size_t end = lines[2].find(' ', at);
    c.referenced.push_back(std::stoull(lines[2].substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return c;
}

TEST(MergeSections, ClangStringSectionsShareTailsAndTranslateTheirReferences) {
  clang_strings a = read_clang_strings(ektest::fixture("genlink/strings_a.o"));
  clang_strings b = read_clang_strings(ektest::fixture("genlink/strings_b.o"));
  // SHF_ALLOC | SHF_MERGE | SHF_STRINGS, one-byte characters.
  ASSERT_EQ(a.flags, 0x32u);
  ASSERT_EQ(a.entry_size, 1u);
  // Each object references three strings.
  ASSERT_EQ(a.referenced.size(), 3u);
  ASSERT_EQ(b.referenced.size(), 3u);

  merge_scene m;
  quib_section* sa = m.section(a.bytes);
  quib_section* sb = m.section(b.bytes);
  ASSERT_TRUE(m.add(sa));
  ASSERT_TRUE(m.add(sb));
  ASSERT_TRUE(m.merge());
  // "hello world" holds "world", "a longer shared text" holds "shared text".
  EXPECT_EQ(sa->size, 12u + 21u);
  std::string merged = m.write(sa, 0);
  // Every referenced offset in either section must translate into sa, the first registered, and
  // point at the same text there as in its own object.
  for (auto [section, index, object] : {std::tuple{sa, size_t{0}, &a}, std::tuple{sb, size_t{1}, &b}}) {
    for (uint64_t offset : object->referenced) {
      auto [at, to] = m.translate(section, index, offset);
      EXPECT_EQ(at, sa);
      ASSERT_LT(to, merged.size());
      EXPECT_STREQ(merged.c_str() + to, object->bytes.c_str() + offset) << offset;
    }
  }
  // Both "world"s land inside "hello world".
  size_t hello = merged.find("hello world");
  ASSERT_NE(hello, std::string::npos);
  // "world" starts 6 bytes into "hello world".
  EXPECT_EQ(m.translate(sb, 1, b.bytes.find("world")).second, hello + 6);
}

}  // namespace
