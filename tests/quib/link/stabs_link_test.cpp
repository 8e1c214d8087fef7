// Linking .stab sections: shared strings, repeated header-file runs reduced to
// N_EXCL, only the first unit header kept, invalid string indexes, entries of
// discarded functions dropped, offsets translated past removals, and the
// written sections; also on raw .stab sections that llvm-mc assembled.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/stabs.h"
#include "tests/quib/pyelf_dump.h"
#include "tests/quib/quib_fakes.h"
#include "tests/quib/section_fakes.h"
#include "testutil.h"

using strings = std::vector<std::string>;

namespace {

// Stab type codes for a source-file entry and a local symbol; the other codes come from the
// library's QUIB_N_ names.
constexpr uint8_t N_SO = 0x64, N_LSYM = 0x80;

// One entry before encoding; unit stores text in the string table, and empty text gets string
// index 0.
struct stab {
  uint8_t type;
  std::string text;  // the entry's string ("" for index 0)
  uint16_t desc = 0;
  uint32_t value = 0;
};

// The .stab and .stabstr bytes of one unit (big-endian), with its header first.
std::pair<std::string, std::string> unit(const std::string& name, const std::vector<stab>& entries) {
  // The table starts with a zero byte so that index 0 reads as the empty string. index appends
  // every string, even repeats, so "a.c" is stored twice: once for the header and once for the
  // N_SO entry.
  std::string strs(1, '\0');
  auto index = [&strs](const std::string& s) -> uint32_t {
    if (s.empty()) return 0;
    uint32_t at = static_cast<uint32_t>(strs.size());
    strs += s;
    strs.push_back('\0');
    return at;
  };
  std::vector<std::pair<uint32_t, stab>> all;
  all.push_back({index(name), {0, name}});
  for (const stab& e : entries) all.push_back({index(e.text), e});
  // The header's desc counts the entries after it. Its value is the size of this unit's string
  // table, taken after every string was added.
  all[0].second.desc = static_cast<uint16_t>(entries.size());
  all[0].second.value = static_cast<uint32_t>(strs.size());
  std::string bytes;
  // Each entry is 12 bytes: string index, type, a zero byte, desc and value, all big-endian.
  for (auto& [strx, e] : all) {
    uint8_t b[12];
    quib_put_be32(strx, b);
    b[4] = e.type;
    b[5] = 0;
    quib_put_be16(e.desc, b + 6);
    quib_put_be32(e.value, b + 8);
    bytes.append(reinterpret_cast<char*>(b), 12);
  }
  return {bytes, strs};
}

struct stab_input {
  // stab_input lives behind unique_ptr in the scene, so the reference that input returns stays
  // valid while more inputs are added.
  std::unique_ptr<sectest::test_file> file = std::make_unique<sectest::test_file>();
  std::string stab_bytes, str_bytes;
  quib_section* stab = nullptr;
  quib_section* stabstr = nullptr;
  // Per-section record filled by merging; null when the section was left alone.
  quib_stab_section_info* info = nullptr;
};

struct stab_scene {
  sectest::log_scope ls;
  sectest::test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  quib_section* out_stab;
  quib_section* out_stabstr;
  // Link state shared by every merge. The first merged unit creates the linker-made string section
  // in info.stabstr, and later units add their strings to it.
  quib_stab_link_info info{};
  std::vector<std::unique_ptr<stab_input>> inputs;

  stab_scene() {
    out->name = "out";
    out_stab = quib_section_create_with_flags(out, ".stab", QUIB_SEC_HAS_CONTENTS);
    out_stabstr = quib_section_create_with_flags(out, ".stabstr", QUIB_SEC_HAS_CONTENTS);
  }
  ~stab_scene() { _quib_stabs_info_free(&info); }

  stab_input& input(const std::string& stab_bytes, const std::string& str_bytes, const char* name = "in.o") {
    inputs.push_back(std::make_unique<stab_input>());
    stab_input& in = *inputs.back();
    (*in.file)->name = name;
    in.stab_bytes = stab_bytes;
    in.str_bytes = str_bytes;
    constexpr uint32_t flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_DEBUGGING;
    in.stab = quib_section_create_with_flags(*in.file, ".stab", flags);
    in.stab->size = in.stab_bytes.size();
    in.stab->contents = reinterpret_cast<uint8_t*>(in.stab_bytes.data());
    in.stab->output_section = out_stab;
    in.stabstr = quib_section_create_with_flags(*in.file, ".stabstr", flags);
    in.stabstr->size = in.str_bytes.size();
    in.stabstr->contents = reinterpret_cast<uint8_t*>(in.str_bytes.data());
    in.stabstr->output_section = out_stabstr;
    return in;
  }
  bool merge(stab_input& in) {
    // Merging may shrink in.stab->size by the entries it drops and marks the input .stabstr
    // excluded, as RepeatedHeaderBecomesExcl checks.
    return _quib_stabs_merge_section(*in.file, &info, in.stab, in.stabstr, &in.info, nullptr);
  }

  // Lays the inputs out one after the other and writes them; the output bytes.
  std::string write_all() {
    // Each input's .stab is placed right after the previous one by its size after merging, not by
    // its raw byte count.
    uint64_t size = 0;
    for (auto& in : inputs) {
      in->stab->output_offset = size;
      size += in->stab->size;
    }
    out_stab->size = size;
    std::string data(size, '\0');
    out_stab->contents = reinterpret_cast<uint8_t*>(data.data());
    for (auto& in : inputs) {
      // The writer gets a fresh copy of the raw entries, so whatever it does to that buffer leaves
      // stab_bytes as read.
      std::string copy = in->stab_bytes;
      EXPECT_TRUE(_quib_stabs_write_section(out, &info, in->stab, &in->info, reinterpret_cast<uint8_t*>(copy.data())));
    }
    out_stab->contents = nullptr;
    return data;
  }
  std::string write_strings() {
    // The linker-made string section goes at the start of the output .stabstr, which is sized to
    // hold every shared string.
    info.stabstr->output_section = out_stabstr;
    info.stabstr->output_offset = 0;
    out_stabstr->size = info.stabstr->size;
    std::string data(out_stabstr->size, '\0');
    out_stabstr->contents = reinterpret_cast<uint8_t*>(data.data());
    EXPECT_TRUE(_quib_stabs_write_strings(out, &info));
    out_stabstr->contents = nullptr;
    return data;
  }
};

// Type, string and value of each 12-byte entry, read against the string table.
strings decode(const std::string& stabs, const std::string& strs) {
  strings r;
  // Reads in 12-byte steps and ignores a trailing partial entry. Each line is the type in hex, the
  // value in decimal and the string, or "<bad>" for an index past the table.
  for (size_t at = 0; at + 12 <= stabs.size(); at += 12) {
    auto* e = reinterpret_cast<const uint8_t*>(stabs.data() + at);
    uint32_t strx = static_cast<uint32_t>(quib_get_be32(e));
    char line[64];
    snprintf(line, sizeof line, "%02x %u", e[4], static_cast<unsigned>(quib_get_be32(e + 8)));
    r.push_back(std::string(line) + " " + (strx < strs.size() ? strs.c_str() + strx : "<bad>"));
  }
  return r;
}

// Sums the bytes as signed chars, skipping digits right after each '('. "(1,1)" and "(3,1)" both
// add '(' ',' '1' ')', so units that differ only in the file number get equal sums, the value the
// tests expect on N_BINCL and N_EXCL entries.
uint64_t char_sum(const std::string& s) {
  uint64_t sum = 0;
  for (size_t i = 0; i < s.size(); i++) {
    sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[i])));
    if (s[i] == '(')
      while (i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) i++;
  }
  return sum;
}

// One unit: N_SO, an include run of "inc.h" holding one type and ended by N_EINCL, then main's
// N_FUN and a closing N_FUN with value 0x10.
std::vector<stab> with_header(const std::string& file, const std::string& type_ref) {
  return {{N_SO, file},
          {QUIB_N_BINCL, "inc.h"},
          {N_LSYM, "int:t" + type_ref + "=r" + type_ref + ";0;127;"},
          {QUIB_N_EINCL, ""},
          {QUIB_N_FUN, "main:F" + type_ref, 0, 0x40},
          {QUIB_N_FUN, "", 0, 0x10}};
}

TEST(StabsLink, RepeatedHeaderBecomesExcl) {
  stab_scene s;
  auto [b1, s1] = unit("a.c", with_header("a.c", "(1,1)"));
  auto [b2, s2] = unit("b.c", with_header("b.c", "(3,1)"));  // only the file number differs
  stab_input& one = s.input(b1, s1, "one.o");
  stab_input& two = s.input(b2, s2, "two.o");
  ASSERT_TRUE(s.merge(one));
  ASSERT_TRUE(s.merge(two));
  // one keeps all 7 entries. two's run matches one's, so its header, type and N_EINCL go, leaving
  // 4, and its N_BINCL becomes N_EXCL (0xc2) in the output.
  EXPECT_EQ(one.stab->size, 7u * 12);
  EXPECT_EQ(two.stab->size, 4u * 12);  // header, the type and the N_EINCL are gone
  EXPECT_TRUE(one.stabstr->flags & QUIB_SEC_EXCLUDE);
  EXPECT_TRUE(two.stabstr->flags & QUIB_SEC_EXCLUDE);
  ASSERT_NE(s.info.stabstr, nullptr);
  // The shared string table is created by the linker on behalf of the first merged unit.
  EXPECT_EQ(s.info.stabstr->owner, static_cast<quib*>(*one.file));
  EXPECT_TRUE(s.info.stabstr->flags & QUIB_SEC_LINKER_CREATED);

  std::string stabs = s.write_all();
  std::string strs = s.write_strings();
  uint64_t sum = char_sum("int:t(1,1)=r(1,1);0;127;");
  // The first header's value is the size of the whole shared table, and "a.c" sits at index 1.
  EXPECT_EQ(decode(stabs, strs),
            (strings{"00 " + std::to_string(strs.size()) + " a.c", "64 0 a.c", "82 " + std::to_string(sum) + " inc.h",
                     "80 0 int:t(1,1)=r(1,1);0;127;", "a2 0 ", "24 64 main:F(1,1)", "24 16 ", "64 0 b.c",
                     "c2 " + std::to_string(sum) + " inc.h", "24 64 main:F(3,1)", "24 16 "}));
  // The one header left counts the entries of the whole output section.
  EXPECT_EQ(quib_get_be16(reinterpret_cast<const uint8_t*>(stabs.data()) + 6), 10u);
  // Shared strings are stored once.
  EXPECT_EQ(std::string(strs.c_str() + 1), "a.c");
  EXPECT_EQ(strs.find("inc.h"), strs.rfind("inc.h"));
}

TEST(StabsLink, DifferentHeaderContentsStayIncluded) {
  stab_scene s;
  auto [b1, s1] = unit("a.c", with_header("a.c", "(1,1)"));
  auto e2 = with_header("b.c", "(1,1)");
  // The type text differs, so the runs differ. two loses only its header, keeping 6 entries, and
  // its run is recorded but stays N_BINCL.
  e2[2].text = "long:t(1,1)=r(1,1);0;127;";
  auto [b2, s2] = unit("b.c", e2);
  stab_input& one = s.input(b1, s1);
  stab_input& two = s.input(b2, s2);
  ASSERT_TRUE(s.merge(one));
  ASSERT_TRUE(s.merge(two));
  EXPECT_EQ(two.stab->size, 6u * 12);
  ASSERT_NE(two.info->conversions, nullptr);
  EXPECT_EQ(two.info->conversions->type, QUIB_N_BINCL);
}

TEST(StabsLink, OffsetsAfterRemovals) {
  stab_scene s;
  auto [b1, s1] = unit("a.c", with_header("a.c", "(1,1)"));
  auto [b2, s2] = unit("b.c", with_header("b.c", "(1,1)"));
  s.input(b1, s1);
  stab_input& two = s.input(b2, s2);
  ASSERT_TRUE(s.merge(*s.inputs[0]));
  ASSERT_TRUE(s.merge(two));
  // header (removed), N_SO, N_BINCL, type (removed), N_EINCL (removed), two N_FUN.
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 0), ~uint64_t{0});
  // Raw offsets in two: 0 header, 12 N_SO, 24 N_BINCL, 36 type, 48 N_EINCL, 60 and 72 N_FUN.
  // Removed entries give ~0; kept ones move back by the removals before them, so 12+8 maps to 8
  // and 60+8, behind three removals, to 24+8.
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 12 + 8), 8u);
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 24), 12u);
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 36), ~uint64_t{0});
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 60 + 8), 24u + 8);
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, two.info, 84), 48u);  // the raw end
  // Without section info, an offset is returned as given.
  EXPECT_EQ(_quib_stabs_adjust_offset(two.stab, nullptr, 30), 30u);
}

TEST(StabsLink, InvalidStringIndexFails) {
  quibtest::capture_messages cm;
  stab_scene s;
  auto [b, strs] = unit("a.c", {{N_SO, "a.c"}});
  // Overwrites the string index of the second entry, at byte 12, with 200, past this unit's small
  // table. Merging fails with QUIB_ERR_BAD_VALUE and a message that gives that entry's offset.
  quib_put_be32(200, reinterpret_cast<uint8_t*>(b.data()) + 12);
  stab_input& in = s.input(b, strs);
  EXPECT_FALSE(s.merge(in));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  EXPECT_EQ(quibtest::captured_messages(), strings{"in.o(.stab+0xc): stabs entry has invalid string index"});

  // A string that runs to the end of the table without its terminator is as bad.
  stab_scene t;
  auto [b2, strs2] = unit("a.c", {{N_SO, "a.c"}});
  // Dropping the table's last byte leaves "a.c" unterminated.
  strs2.pop_back();
  stab_input& in2 = t.input(b2, strs2);
  EXPECT_FALSE(t.merge(in2));
}

TEST(StabsLink, SectionsThatDoNotLookLikeStabsAreLeftAlone) {
  stab_scene s;
  auto [b, strs] = unit("a.c", {{N_SO, "a.c"}});
  // 20 bytes is no whole number of 12-byte entries, so merge succeeds but leaves no record.
  stab_input& odd = s.input(b.substr(0, 20), strs);
  EXPECT_TRUE(s.merge(odd));
  EXPECT_EQ(odd.info, nullptr);
  stab_input& gone = s.input(b, strs);
  // A .stab mapped to the absolute section is skipped too. Since nothing was merged, no shared
  // string table exists.
  gone.stab->output_section = quib_abs_section;
  EXPECT_TRUE(s.merge(gone));
  EXPECT_EQ(gone.info, nullptr);
  EXPECT_EQ(s.info.stabstr, nullptr);
}

TEST(StabsLink, EntriesOfDiscardedFunctionsGo) {
  stab_scene s;
  // Entries by index: 0 header, 1 N_SO, 2 dead's N_FUN, 3 a line in it, 4 its closing N_FUN, 5
  // gone, 6 here, 7 live.
  auto [b, strs] = unit("a.c", {{N_SO, "a.c"},
                                {QUIB_N_FUN, "dead:F1", 0, 0},
                                {0x44, "", 3, 0},  // a line inside it
                                {QUIB_N_FUN, "", 0, 8},
                                {QUIB_N_STSYM, "gone:S1", 0, 0},
                                {QUIB_N_STSYM, "here:S1", 0, 0},
                                {QUIB_N_FUN, "live:F1", 0, 0}});
  stab_input& in = s.input(b, strs);
  ASSERT_TRUE(s.merge(in));
  // Offsets of the value fields that refer to discarded sections: dead's N_FUN and gone's N_STSYM.
  static std::vector<uint64_t> dead_values;
  // 2*12+8 and 5*12+8 are the value fields of entries 2 and 5.
  dead_values = {2 * 12 + 8, 5 * 12 + 8};
  auto deleted = [](uint64_t offset, void*) {
    for (uint64_t v : dead_values)
      if (v == offset) return true;
    return false;
  };
  EXPECT_TRUE(_quib_stabs_discard_deleted(*in.file, in.stab, in.info, deleted, nullptr));
  // Dropping dead's N_FUN takes its line and closing N_FUN (entries 3 and 4) with it, and gone
  // removes entry 5, so 4 of 8 entries remain.
  EXPECT_EQ(in.stab->size, 4u * 12);
  std::string stabs = s.write_all();
  std::string out_strs = s.write_strings();
  strings d = decode(stabs, out_strs);
  EXPECT_EQ(d, (strings{"00 " + std::to_string(out_strs.size()) + " a.c", "64 0 a.c", "26 0 here:S1", "24 0 live:F1"}));
  // Entry 2 is gone, while here, at raw 72, now sits at 24 behind the header and N_SO.
  EXPECT_EQ(_quib_stabs_adjust_offset(in.stab, in.info, 2 * 12), ~uint64_t{0});
  EXPECT_EQ(_quib_stabs_adjust_offset(in.stab, in.info, 6 * 12), 2u * 12);
  // A second pass finds nothing more to drop and returns false.
  EXPECT_FALSE(_quib_stabs_discard_deleted(*in.file, in.stab, in.info, deleted, nullptr));
}

// ---- raw .stab sections that llvm-mc assembled ----

std::string stab_source(const std::string& file, const std::string& type) {
  // One unit: header, N_SO, an include run with one type, N_FUN.
  std::string t = "int:t" + type + "=r" + type + ";0;127;";
  // The string indexes below follow the .stabstr layout: the file name at 1, "inc.h" at
  // 2+file.size(), and the type string 6 bytes later. header_strings goes into the header's value
  // field.
  int header_strings = static_cast<int>(1 + file.size() + 1 + 6 + t.size() + 1 + 7);
  // The .stab holds five entries: a header with desc 4, N_SO (0x64), N_BINCL (0x82), the type as
  // N_LSYM (0x80) and N_EINCL (0xa2).
  return ".section .stab,\"\",@progbits\n"
         ".long 1\n.byte 0\n.byte 0\n.short 4\n.long " +
         std::to_string(header_strings) +
         "\n"
         ".long 1\n.byte 0x64\n.byte 0\n.short 0\n.long 0\n"
         ".long " +
         std::to_string(2 + file.size()) +
         "\n.byte 0x82\n.byte 0\n.short 0\n.long 0\n"
         ".long " +
         std::to_string(2 + file.size() + 6) +
         "\n.byte 0x80\n.byte 0\n.short 0\n.long 0\n"
         ".long 0\n.byte 0xa2\n.byte 0\n.short 0\n.long 0\n"
         ".section .stabstr,\"\",@progbits\n"
         ".byte 0\n.asciz \"" +
         file + "\"\n.asciz \"inc.h\"\n.asciz \"" + t + "\"\n.asciz \"main:F1\"\n";
}

TEST(StabsLink, LlvmMcRawSectionsShareTheirHeaderRun) {
  std::string dir = ektest::scratch_dir("stabs");
  ASSERT_FALSE(dir.empty());
  std::vector<std::vector<std::string>> parts;
  for (auto& [file, type] : std::vector<std::pair<std::string, std::string>>{{"a.c", "(1,1)"}, {"b.c", "(2,1)"}}) {
    std::string src = dir + "/" + file + ".s";
    FILE* f = fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(stab_source(file, type).c_str(), f);
    fclose(f);
    std::string obj = dir + "/" + file + ".o";
    // SPARC is a big-endian target, matching the big-endian entries the scene reads. The raw .stab
    // and .stabstr bytes are then pulled out with pyelftools.
    auto r = ektest::run("llvm-mc -triple=sparc -filetype=obj " + src + " -o " + obj);
    ASSERT_EQ(r.status, 0) << r.output;
    parts.push_back(pyelf::section_bytes(obj, {".stab", ".stabstr"}));
    ASSERT_EQ(parts.back().size(), 2u);
  }
  stab_scene s;
  stab_input& one = s.input(parts[0][0], parts[0][1], "a.o");
  stab_input& two = s.input(parts[1][0], parts[1][1], "b.o");
  ASSERT_TRUE(s.merge(one));
  ASSERT_TRUE(s.merge(two));
  std::string stabs = s.write_all();
  std::string strs = s.write_strings();
  uint64_t sum = char_sum("int:t(1,1)=r(1,1);0;127;");
  // b's run equals a's apart from the file number. So b's header, type and N_EINCL go, and its
  // N_BINCL becomes N_EXCL (0xc2).
  EXPECT_EQ(decode(stabs, strs),
            (strings{"00 " + std::to_string(strs.size()) + " a.c", "64 0 a.c", "82 " + std::to_string(sum) + " inc.h",
                     "80 0 int:t(1,1)=r(1,1);0;127;", "a2 0 ", "64 0 b.c", "c2 " + std::to_string(sum) + " inc.h"}));
}

}  // namespace
