// Reading ar archives: recognition, member walks with odd sizes and every name
// form, the member cache, the three symbol-map forms, thin and nested
// archives, member status, closing, and hostile headers and maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/link-context.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/quib_fakes.h"

namespace {

using artest::builder;
using artest::header;

// Seeks the member back to its first byte and reads it in 256-byte pieces until a read returns
// zero or less; a failed seek yields a marker string, so the comparison in the test shows it.
std::string contents_of(quib* member) {
  std::string s;
  if (quib_io_seek(member, 0, SEEK_SET) != 0) return "<seek failed>";
  char buf[256];
  int64_t n;
  while ((n = quib_io_read(buf, sizeof buf, member)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Each test gets its own scratch directory; every file opened through the helpers is recorded in
// open_ and closed in TearDown, so tests need not close them. The error code is cleared first
// because tests compare quib_error_code after their calls.
class ArchiveRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ektest::scratch_dir("archive-read");
    ASSERT_FALSE(dir_.empty());
    quib_set_error(QUIB_ERR_NONE);
  }
  void TearDown() override {
    for (quib* f : open_) quib_close_file(f);
  }
  // Returns the path even when writing fails, after recording a non-fatal failure.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(artest::write_file(path, bytes));
    return path;
  }
  // Opens and recognises an archive; null when recognition fails.
  quib* open_archive(const std::string& path, const char* target = "elf32-sparc") {
    quib* f = quib_open_for_reading(path.c_str(), target);
    if (!f) return nullptr;
    if (!quib_format_check(f, QUIB_FORMAT_ARCHIVE)) {
      // The code is saved before closing and set again afterwards, so the caller sees the
      // recognition error rather than whatever closing leaves.
      quib_error code = quib_error_code();
      quib_close_file(f);
      quib_set_error(code);
      return nullptr;
    }
    // Only recognised archives are recorded for TearDown.
    open_.push_back(f);
    return f;
  }
  quib* archive_of(const std::string& bytes, const char* target = "elf32-sparc") {
    // counter_ gives each archive its own file name, so files opened earlier are never
    // overwritten.
    return open_archive(put("a" + std::to_string(counter_++) + ".a", bytes), target);
  }
  // An opened file with empty archive data, positioned behind the magic, for
  // calling one reading step on its own.
  quib* raw_file(const std::string& bytes, const char* target = "elf32-sparc") {
    quib* f = quib_open_for_reading(put("r" + std::to_string(counter_++) + ".a", bytes).c_str(), target);
    if (!f) return nullptr;
    open_.push_back(f);
    // Zeroed archive data from the file's pool, with the first member behind the 8-byte magic, is
    // the state in which a test calls read_armap directly, without a format check.
    f->format_data = quib_pool_zalloc(f, sizeof(quib_archive_data));
    quib_archive_data_of(f)->first_member_position = 8;
    quib_io_seek(f, 8, SEEK_SET);
    quib_set_error(QUIB_ERR_NONE);
    return f;
  }
  std::vector<std::string> names_of(quib* archive) {
    std::vector<std::string> names;
    // Each call takes the previous member; the walk ends at the first null.
    for (quib* m = quib_open_next_member(archive, nullptr); m; m = quib_open_next_member(archive, m))
      names.push_back(m->name);
    return names;
  }

  std::string dir_;
  std::vector<quib*> open_;
  // Numbers the files written by archive_of and raw_file.
  int counter_ = 0;
};

TEST_F(ArchiveRead, MagicOnlyArchiveHasNoMembers) {
  // The 8-byte magic alone is a recognised archive with no map, no long-name table and no members.
  quib* a = archive_of("!<arch>\n");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->has_armap);
  EXPECT_FALSE(a->thin_archive);
  EXPECT_EQ(quib_archive_data_of(a)->long_names, nullptr);
  EXPECT_EQ(quib_open_next_member(a, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MORE_ARCHIVED_FILES);
  quib_armap_entry* e = nullptr;
  // Asking for map entries without a map fails with INVALID_OPERATION.
  EXPECT_EQ(quib_armap_next_entry(a, QUIB_ARMAP_NO_INDEX, &e), QUIB_ARMAP_NO_INDEX);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

TEST_F(ArchiveRead, OtherFilesAreNotArchives) {
  // An empty file, a cut-off magic and a wrong magic.
  for (std::string bytes : {std::string(""), std::string("!<arch"), std::string("!<arcx>\nxxxxxxxx")}) {
    EXPECT_EQ(archive_of(bytes), nullptr) << bytes;
  }
  // Real archive bytes that are never format-checked: the member walk is refused with
  // INVALID_OPERATION.
  quib* o = quib_open_for_reading(put("plain", "!<arch>\n").c_str(), "elf32-sparc");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(quib_open_next_member(o, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_close_file(o);
}

TEST_F(ArchiveRead, WalkFindsMembersBehindOddSizes) {
  builder b;
  b.add("odd.o/", "abc");
  b.add("even.o/", "wxyz");
  b.add("last.o/", "!");
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  quib* m1 = quib_open_next_member(a, nullptr);
  ASSERT_NE(m1, nullptr);
  EXPECT_STREQ(m1->name, "odd.o");
  // The first member's data starts behind the 8-byte magic and its 60-byte header, at 68; origin
  // and member_offset both give that position.
  EXPECT_EQ(m1->origin, 8u + 60u);
  EXPECT_EQ(m1->member_offset, 8u + 60u);
  EXPECT_EQ(contents_of(m1), "abc");
  quib* m2 = quib_open_next_member(a, m1);
  ASSERT_NE(m2, nullptr);
  EXPECT_STREQ(m2->name, "even.o");
  // 3 bytes of data and one filler: the next header is at an even offset.
  EXPECT_EQ(m2->member_offset, 8u + 60u + 4u + 60u);
  EXPECT_EQ(contents_of(m2), "wxyz");
  quib* m3 = quib_open_next_member(a, m2);
  ASSERT_NE(m3, nullptr);
  EXPECT_EQ(contents_of(m3), "!");
  // Past the last member the walk reports NO_MORE_ARCHIVED_FILES.
  EXPECT_EQ(quib_open_next_member(a, m3), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MORE_ARCHIVED_FILES);
  // Members point back at their archive and are open for reading.
  EXPECT_EQ(m1->container, a);
  EXPECT_EQ(m1->direction, QUIB_DIR_READ);
}

TEST_F(ArchiveRead, CachedMemberIsTheSameObjectWithTheCurrentNoExport) {
  builder b;
  b.add("x.o/", "data");
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  quib* first = quib_open_next_member(a, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->no_export);
  // Set after the first open; the cached member picks it up on the next fetch.
  a->no_export = 1;
  EXPECT_EQ(quib_open_next_member(a, nullptr), first);
  EXPECT_TRUE(first->no_export);
  // The cache is keyed by the header's position, 8 for the first member.
  EXPECT_EQ(_quib_member_cache_lookup(a, 8), first);
  // The member's header records which cache holds it.
  EXPECT_EQ(first->member_header->parent_cache, quib_archive_data_of(a)->member_cache);

  // A member closed on its own leaves the cache; the next fetch opens it anew.
  ASSERT_TRUE(quib_close_file(first));
  EXPECT_EQ(_quib_member_cache_lookup(a, 8), nullptr);
  quib* again = quib_open_next_member(a, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(contents_of(again), "data");
  EXPECT_TRUE(again->no_export);

  // Without caching the caller owns what it opened.
  a->no_member_cache = 1;
  // An uncached open returns a new object even though a cached one exists for the same position.
  quib* own = _quib_open_member_at_pos(a, 8, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, again);
  EXPECT_EQ(own->member_header->parent_cache, nullptr);
  quib_close_file(own);
  // Closing the caller's copy leaves the cached member in place.
  EXPECT_EQ(_quib_member_cache_lookup(a, 8), again);
}

TEST_F(ArchiveRead, NameForms) {
  // A trailing slash or blank padding ends a name, a NUL ends it early, an inner blank stays, and
  // a sixteenth character is cut off.
  struct name_case {
    std::string field;
    std::string expected;
  };
  // The ELF vectors store at most 15 characters in the field.
  std::vector<name_case> cases = {
      {"slash.o/", "slash.o"},
      {"blank.o", "blank.o"},
      {std::string("nul.o\0/", 7), "nul.o"},
      {"with space.o/", "with space.o"},
      {"fifteen-chars.o", "fifteen-chars.o"},
      {"sixteen-chars.oo", "sixteen-chars.o"},
  };
  builder b;
  // One byte of data each, so the walk returns the names in the order of the cases.
  for (auto& c : cases) b.add(c.field, "d");
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  std::vector<std::string> names = names_of(a);
  ASSERT_EQ(names.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(names[i], cases[i].expected) << i;
}

TEST_F(ArchiveRead, NameBehindTheHeader) {
  builder b;
  // The "#1/12" form: the 12-byte name precedes the data inside the member, so the header size 112
  // covers both; the reader splits it into 100 bytes of data and 12 of extra.
  b.bytes += header("#1/12", 112) + "twelve.chars" + std::string(100, 'x');
  b.add("next.o/", "n");
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  quib* m = quib_open_next_member(a, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name, "twelve.chars");
  EXPECT_EQ(m->member_header->parsed_size, 100u);
  EXPECT_EQ(m->member_header->extra_size, 12u);
  EXPECT_EQ(contents_of(m), std::string(100, 'x'));
  // The walk steps over both parts to reach the next header.
  quib* n = quib_open_next_member(a, m);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->name, "next.o");
}

TEST_F(ArchiveRead, LongNameTables) {
  builder b;
  // A GNU long-name table of 28 bytes: averylongname.o/ with its newline takes 17 bytes, so "/17"
  // and " 17" both name another.o.
  b.add("//", "averylongname.o/\nanother.o/\n");
  b.add("/0", "1");
  b.add("/17", "2");
  b.add(" 17", "3");  // a blank and a number, no slash in the field
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(quib_archive_data_of(a)->long_names_size, 28u);
  // The table member itself is not listed as a member.
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"averylongname.o", "another.o", "another.o"}));

  // The older table form: newline-ended names, backslashes read as slashes.
  builder old;
  // dir\name-is-long.o with its newline takes 19 bytes, so "/19" names the second entry.
  old.add("ARFILENAMES/", "dir\\name-is-long.o\nsecond-long-name.o\n");
  old.add("/0", "1");
  old.add("/19", "2");
  quib* o = archive_of(old.bytes);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(names_of(o), (std::vector<std::string>{"dir/name-is-long.o", "second-long-name.o"}));
}

TEST_F(ArchiveRead, BadMemberHeaders) {
  struct bad_case {
    const char* what;
    std::string member;  // bytes behind a long-name table of 10 bytes
    quib_error code;
  };
  // Each case sits behind the 10-byte table short.o/ plus two newlines, so offsets must stay below
  // 10. The size field is the 10 bytes at offset 48 of the 60-byte header and takes plain decimal
  // digits only; a size overrunning the file or the next header is malformed, while a header cut
  // to 30 bytes ends the walk as if no member followed.
  std::vector<bad_case> cases = {
      {"offset at the table's size", header("/10", 1) + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"offset beyond the table", header("/99999", 1) + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"no number after the slash", header("/abc", 1) + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"bad end magic", header("a.o/", 1, "0", "0", "0", "644", "xx") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size is no number", header("a.o/", 0).replace(48, 10, "abc       ") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"negative size", header("a.o/", 0).replace(48, 10, "-5        ") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size with a plus sign", header("a.o/", 0).replace(48, 10, "+1        ") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size behind blanks", header("a.o/", 0).replace(48, 10, " 1        ") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size with trailing junk", header("a.o/", 0).replace(48, 10, "1x        ") + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size past the end of the archive", header("a.o/", 3) + "x\n", QUIB_ERR_MALFORMED_ARCHIVE},
      {"size reaching into the next member", header("a.o/", 70) + "x\n" + header("b.o/", 2) + "bb",
       QUIB_ERR_MALFORMED_ARCHIVE},
      {"name longer than the member", header("#1/20", 10) + std::string(20, 'n'), QUIB_ERR_MALFORMED_ARCHIVE},
      {"name beyond the file", header("#1/999", 5000) + "short", QUIB_ERR_MALFORMED_ARCHIVE},
      {"short header", header("a.o/", 1).substr(0, 30), QUIB_ERR_NO_MORE_ARCHIVED_FILES},
  };
  for (const bad_case& c : cases) {
    builder b;
    b.add("//", "short.o/\n\n");
    b.bytes += c.member;
    quib* a = archive_of(b.bytes);
    ASSERT_NE(a, nullptr) << c.what;
    // Cleared so that the code compared below comes from the walk alone.
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(quib_open_next_member(a, nullptr), nullptr) << c.what;
    EXPECT_EQ(quib_error_code(), c.code) << c.what;
  }
}

TEST_F(ArchiveRead, SysvMapAndItsEntries) {
  std::vector<artest::member> members = {{"one.o/", "first"}, {"two.o/", "second!"}};
  // alpha lies in member 0, beta and gamma in member 1.
  std::string bytes = artest::archive_with_sysv_map({{"alpha", 0}, {"beta", 1}, {"gamma", 1}}, members);
  quib* a = archive_of(bytes);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->has_armap);
  std::vector<std::string> symbols;
  quib_armap_entry* e = nullptr;
  // Iteration starts from QUIB_ARMAP_NO_INDEX and ends when that value comes back.
  for (uint32_t i = quib_armap_next_entry(a, QUIB_ARMAP_NO_INDEX, &e); i != QUIB_ARMAP_NO_INDEX;
       i = quib_armap_next_entry(a, i, &e))
    symbols.push_back(e->name);
  EXPECT_EQ(symbols, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  quib* beta = a->target->member_at_index(a, 1);
  ASSERT_NE(beta, nullptr);
  EXPECT_STREQ(beta->name, "two.o");
  // gamma's entry leads to the same member object as beta's.
  EXPECT_EQ(a->target->member_at_index(a, 2), beta);
  // Index 3 lies past the three-entry map.
  EXPECT_EQ(a->target->member_at_index(a, 3), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // The walk starts behind the map.
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"one.o", "two.o"}));
}

TEST_F(ArchiveRead, SysvMapEdges) {
  // Names missing at the end point at an empty name, not past the member.
  builder b;
  // Count 3 with positions 100, 200 and 300, but the string area holds only "only".
  b.add("/", artest::be32(3) + artest::be32(100) + artest::be32(200) + artest::be32(300) + "only");
  b.add("m.o/", "x");
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  quib_archive_data* d = quib_archive_data_of(a);
  ASSERT_EQ(d->armap_count, 3u);
  EXPECT_STREQ(d->armap_entries[0].name, "only");
  EXPECT_STREQ(d->armap_entries[1].name, "");
  EXPECT_STREQ(d->armap_entries[2].name, "");
  // Positions are taken as written.
  EXPECT_EQ(d->armap_entries[2].file_position, 300u);

  // A second map member behind the first is skipped.
  builder two;
  // A map with a count of zero, then a second "/" member.
  two.add("/", artest::be32(0));
  two.add("/", "second linker member");
  two.add("m.o/", "x");
  quib* t = archive_of(two.bytes);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(names_of(t), (std::vector<std::string>{"m.o"}));
}

// Each case goes straight to read_armap on a raw file, then through recognition; a failed read
// leaves no entries. Faults in the BSD pair table give WRONG_FORMAT, a BSD map larger than the
// file FILE_TRUNCATED, the rest MALFORMED_ARCHIVE.
TEST_F(ArchiveRead, HostileMaps) {
  struct bad_map {
    const char* what;
    std::string bytes;  // behind the magic
    quib_error code;
  };
  // Worked numbers: a count of 1000 needs 4000 bytes of positions in an 8-byte member; 2^62
  // positions of 8 bytes make 2^65 bytes; a 4-byte pair table holds no whole 8-byte pair; a name
  // offset of 4 into a 4-byte string area lies outside it.
  std::vector<bad_map> cases = {
      {"sysv count beyond the member", header("/", 8) + artest::be32(1000) + "abcd", QUIB_ERR_MALFORMED_ARCHIVE},
      {"sysv member below 4 bytes", header("/", 2) + "ab", QUIB_ERR_MALFORMED_ARCHIVE},
      {"sysv member beyond the file", header("/", 100000) + artest::be32(1) + "abcd", QUIB_ERR_MALFORMED_ARCHIVE},
      {"sysv offsets cut short", header("/", 12) + artest::be32(2) + "abc", QUIB_ERR_MALFORMED_ARCHIVE},
      {"64-bit count beyond the member", header("/SYM64/", 16) + artest::be64(100) + "abcdefgh",
       QUIB_ERR_MALFORMED_ARCHIVE},
      {"64-bit huge count", header("/SYM64/", 16) + artest::be64(uint64_t{1} << 62) + "abcdefgh",
       QUIB_ERR_MALFORMED_ARCHIVE},
      {"bsd below 8 bytes", header("__.SYMDEF", 4) + "abcd", QUIB_ERR_MALFORMED_ARCHIVE},
      {"bsd pair table beyond the member", header("__.SYMDEF", 16) + artest::be32(64) + std::string(12, 'x'),
       QUIB_ERR_WRONG_FORMAT},
      {"bsd pair table not of pairs", header("__.SYMDEF", 16) + artest::be32(4) + std::string(12, 'x'),
       QUIB_ERR_WRONG_FORMAT},
      {"bsd name offset outside the strings",
       header("__.SYMDEF", 20) + artest::be32(8) + artest::be32(4) + artest::be32(8) + artest::be32(4) + "ab\0\0",
       QUIB_ERR_MALFORMED_ARCHIVE},
      {"bsd map beyond the file", header("__.SYMDEF", 5000) + std::string(16, '\0'), QUIB_ERR_FILE_TRUNCATED},
  };
  for (const bad_map& c : cases) {
    quib* f = raw_file("!<arch>\n" + c.bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->target->read_armap(f)) << c.what;
    EXPECT_EQ(quib_error_code(), c.code) << c.what;
    EXPECT_EQ(quib_archive_data_of(f)->armap_count, 0u) << c.what;
    // Recognition refuses such an archive.
    EXPECT_EQ(archive_of("!<arch>\n" + c.bytes), nullptr) << c.what;
  }
}

TEST_F(ArchiveRead, SixtyFourBitMap) {
  std::vector<artest::member> members = {{"a.o/", "aa"}, {"b.o/", "bbb"}};
  std::string names = std::string("one") + '\0' + "two" + '\0';
  // An 8-byte count, two 8-byte positions and the 8 bytes of names.
  uint64_t size = 8 + 16 + names.size();
  // Member header positions behind the map member: the magic, its header and its data padded to
  // even length.
  std::vector<uint64_t> at = artest::layout(8 + 60 + artest::even(size), members);
  builder b;
  b.add("/SYM64/", artest::be64(2) + artest::be64(at[0]) + artest::be64(at[1]) + names);
  for (auto& m : members) b.add(m.name_field, m.data);
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->has_armap);
  quib* two = a->target->member_at_index(a, 1);
  ASSERT_NE(two, nullptr);
  EXPECT_STREQ(two->name, "b.o");
  // Entries take their names from the NUL-separated strings in order.
  EXPECT_STREQ(quib_archive_data_of(a)->armap_entries[1].name, "two");
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a.o", "b.o"}));
}

TEST_F(ArchiveRead, BsdMapInTheHeaderByteOrder) {
  // Both the plain name and the "#1/20" form, in both header byte orders.
  struct bsd_case {
    const char* target;
    bool long_form;
  };
  for (bsd_case c : {bsd_case{"elf32-sparc", false}, bsd_case{"elf32-little", false}, bsd_case{"elf32-big", true},
                     bsd_case{"elf32-little", true}}) {
    bool little = strcmp(c.target, "elf32-little") == 0;
    // Words are written in the byte order of the target's headers.
    auto w = [&](uint64_t v) { return little ? artest::le32(v) : artest::be32(v); };
    std::string strings = std::string("foo") + '\0' + "bar" + '\0';
    // A 16-byte pair table of (name offset, position) pairs (0, 0) and (4, 0), then the size and
    // contents of the 8-byte string area holding foo and bar.
    std::string body = w(16) + w(0) + w(0) + w(4) + w(0) + w(strings.size()) + strings;
    builder b;
    uint64_t map_at = b.bytes.size();
    if (c.long_form) {
      // The long form puts the name "__.SYMDEF SORTED", padded to 20 bytes, in front of the body,
      // and the header size counts it.
      b.bytes += header("#1/20", 20 + body.size()) + artest::field("__.SYMDEF SORTED", 20) + body;
    } else {
      b.add("__.SYMDEF", body);
    }
    uint64_t member_at = b.add("m.o/", "member");
    // Patch the member positions now that they are known.
    uint64_t pairs = map_at + 60 + (c.long_form ? 20 : 0) + 4;
    b.bytes.replace(pairs + 4, 4, w(member_at));
    b.bytes.replace(pairs + 12, 4, w(member_at));
    quib* a = archive_of(b.bytes, c.target);
    ASSERT_NE(a, nullptr) << c.target;
    quib_archive_data* d = quib_archive_data_of(a);
    ASSERT_EQ(d->armap_count, 2u);
    EXPECT_STREQ(d->armap_entries[0].name, "foo");
    EXPECT_STREQ(d->armap_entries[1].name, "bar");
    EXPECT_EQ(d->armap_entries[1].file_position, member_at);
    quib* m = a->target->member_at_index(a, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(contents_of(m), "member");
  }
}

TEST_F(ArchiveRead, ThinArchiveOpensFilesBesideIt) {
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/lib/sub'").c_str()), 0);
  ASSERT_TRUE(artest::write_file(dir_ + "/lib/sub/y.o", "contents of y"));
  ASSERT_TRUE(artest::write_file(dir_ + "/abs.o", "absolute"));
  // A thin archive: the long-name table lists paths, and each header gives only the size of a file
  // kept elsewhere.
  builder b(true);
  b.add("//", "sub/y.o/\n" + dir_ + "/abs.o/\nmissing.o/\n");
  b.add_thin("/0", 13);
  b.add_thin("/9", 8);
  // sub/y.o/ with its newline takes 9 bytes and the absolute entry dir_.size() + 8 more, so this
  // offset names missing.o.
  b.add_thin("/" + std::to_string(9 + dir_.size() + 8), 3);
  quib* a = open_archive(put("lib/x.a", b.bytes));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->thin_archive);
  quib* y = quib_open_next_member(a, nullptr);
  ASSERT_NE(y, nullptr);
  // A relative name is resolved against the archive's own directory, lib.
  EXPECT_EQ(std::string(y->name), dir_ + "/lib/sub/y.o");
  // The member is a whole file, so its data starts at 0.
  EXPECT_EQ(y->origin, 0u);
  EXPECT_EQ(y->container, a);
  EXPECT_EQ(contents_of(y), "contents of y");
  quib* abs = quib_open_next_member(a, y);
  ASSERT_NE(abs, nullptr);
  EXPECT_EQ(std::string(abs->name), dir_ + "/abs.o");
  EXPECT_EQ(contents_of(abs), "absolute");
  // A fresh walk returns the cached member.
  EXPECT_EQ(quib_open_next_member(a, nullptr), y);

  // A member file that is not there: a host error, and with a link the
  // front end's message (which ends the link; here it only records).
  static std::vector<std::string> texts;
  texts.clear();
  quib_link_client_ops ops{};
  // A lambda without captures converts to the function pointer the ops table holds, which is why
  // texts is static; it keeps the format and the second message argument, which carries the
  // member's path.
  ops.error_message = [](const char* format, quib_msg_args args) {
    texts.push_back(format);
    texts.push_back(_quib_format_args("%s", quib_msg_args{args.items + 1, 1}));
  };
  quib_link_context link{};
  link.client_ops = &ops;
  // Thin headers carry no data, so the position behind abs's header is where the missing member's
  // header lies.
  uint64_t missing_at = abs->member_offset;
  EXPECT_EQ(_quib_get_member_at_pos(a, missing_at, &link), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "%F%P: %pB(%s): error opening thin archive member: %E\n");
  EXPECT_EQ(texts[1], dir_ + "/lib/missing.o");
  // The walk stops at the missing member with the same error.
  EXPECT_EQ(quib_open_next_member(a, abs), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
}

TEST_F(ArchiveRead, ThinArchiveReachesMembersOfNestedArchives) {
  builder inner;
  uint64_t first = inner.add("in1.o/", "inner one");
  uint64_t second = inner.add("in2.o/", "inner two");
  put("nested.a", inner.bytes);
  builder b(true);
  b.add("//", "nested.a/\n");
  // "/0:N" names nested.a at table offset 0 and the member whose header lies at N inside it; the
  // members are listed in reverse order.
  b.add_thin("/0:" + std::to_string(second), 9);
  b.add_thin("/0:" + std::to_string(first), 9);
  quib* a = open_archive(put("thin.a", b.bytes));
  ASSERT_NE(a, nullptr);
  quib* m = quib_open_next_member(a, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name, "in2.o");
  EXPECT_EQ(contents_of(m), "inner two");
  ASSERT_NE(a->nested_archives, nullptr);
  quib* nested = a->nested_archives;
  // The nested archive belongs to the thin one, and the member to the nested archive.
  EXPECT_EQ(nested->container, a);
  EXPECT_EQ(m->container, nested);
  quib* n = quib_open_next_member(a, m);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->name, "in1.o");
  EXPECT_EQ(contents_of(n), "inner one");
  // One nested archive serves both.
  EXPECT_EQ(a->nested_archives, nested);
  // No second nested archive follows it.
  EXPECT_EQ(nested->next_member, nullptr);

  // A thin archive that names itself as its nested archive is malformed.
  builder self(true);
  self.add("//", "self.a/\n");
  // Offset 8 is the first header of self.a, which is this very member.
  self.add_thin("/0:8", 1);
  quib* s = open_archive(put("self.a", self.bytes));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(quib_open_next_member(s, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_MALFORMED_ARCHIVE);

  // Two thin archives that name each other's members (under another spelling
  // of the path, so that only the file's identity shows the loop).
  builder one(true), two(true);
  one.add("//", "./two.a/\n");
  two.add("//", "./one.a/\n");
  // Both archives have the same layout, so one offset points at the other's single member.
  std::string at = "/0:" + std::to_string(one.bytes.size());
  one.add_thin(at, 1);
  two.add_thin(at, 1);
  put("two.a", two.bytes);
  quib* o = open_archive(put("one.a", one.bytes));
  ASSERT_NE(o, nullptr);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_open_next_member(o, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_MALFORMED_ARCHIVE);

  // A bad origin number.
  builder bad(true);
  bad.add("//", "nested.a/\n");
  // The origin after the colon must be a number.
  bad.add_thin("/0:x", 1);
  quib* bd = open_archive(put("bad.a", bad.bytes));
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(quib_open_next_member(bd, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_MALFORMED_ARCHIVE);
}

TEST_F(ArchiveRead, MemberStatus) {
  builder b;
  // The fields after the name are date, owner, group and mode; the mode field is octal.
  b.bytes += header("s.o/", 5, "1700000000", "1000", "100", "100755") + "12345\n";
  // An owner field that is no number makes stat_member fail.
  b.bytes += header("bad.o/", 1, "1", "x", "2", "644") + "z\n";
  quib* a = archive_of(b.bytes);
  ASSERT_NE(a, nullptr);
  quib* m = quib_open_next_member(a, nullptr);
  ASSERT_NE(m, nullptr);
  quib_stat st{};
  ASSERT_EQ(m->target->stat_member(m, &st), 0);
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.owner, 1000u);
  EXPECT_EQ(st.group, 100u);
  EXPECT_EQ(st.mode, 0100755u);
  EXPECT_EQ(st.size, 5u);
  quib* bad = quib_open_next_member(a, m);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->target->stat_member(bad, &st), -1);
  quib_set_error(QUIB_ERR_NONE);
  // The archive itself is not a member.
  EXPECT_EQ(a->target->stat_member(a, &st), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

// A vector whose objects are files that begin with "FAKE".
quib_cleanup fake_blob_check(quib* file) {
  // Reads four bytes at the current position; success returns the no-cleanup marker, failure sets
  // WRONG_FORMAT and returns null.
  char magic[4];
  if (quib_io_read(magic, 4, file) != 4 || memcmp(magic, "FAKE", 4) != 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return _quib_no_cleanup;
}

TEST_F(ArchiveRead, DefaultedTargetWithForeignMembersIsAWeakMatch) {
  // Static so the target outlives the registry scope that holds its address; it shares the archive
  // close routine.
  static const quib_target blob = [] {
    quib_target t = quibtest::make_fake_target("fake-blob", QUIB_FLAVOUR_UNKNOWN);
    t.check_format_object = fake_blob_check;
    t.close_and_clean = _quib_archive_close_and_cleanup;
    return t;
  }();
  // The archive vector comes last, so that its weak match is the last word.
  quibtest::registry_scope scope{&blob, &quib_elf32_sparc_vec};
  // The sparc vector is the default when no target is named.
  quibtest::default_target_scope def{&quib_elf32_sparc_vec};
  std::string bytes = artest::archive_with_sysv_map({{"sym", 0}}, {{"f.o/", "FAKE object"}});
  // No target is named, so the default is taken and marked as defaulted.
  quib* a = quib_open_for_reading(put("foreign.a", bytes).c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->target_defaulted);
  EXPECT_TRUE(quib_format_check(a, QUIB_FORMAT_ARCHIVE));
  // The single member matches fake-blob and not the sparc vector: recognition still succeeds, but
  // WRONG_OBJECT_FORMAT is recorded and the sparc target kept.
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_OBJECT_FORMAT);
  EXPECT_EQ(a->target, &quib_elf32_sparc_vec);
  // The probe's member was not kept.
  EXPECT_EQ(quib_archive_data_of(a)->member_cache, nullptr);
  quib_close_file(a);

  // Members of the archive's own kind (here: of no kind) leave a plain match.
  std::string plain = artest::archive_with_sysv_map({{"sym", 0}}, {{"f.o/", "not fake"}});
  quib* p = quib_open_for_reading(put("plain.a", plain).c_str(), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(quib_format_check(p, QUIB_FORMAT_ARCHIVE));
  // A member matching neither vector records no WRONG_OBJECT_FORMAT.
  EXPECT_NE(quib_error_code(), QUIB_ERR_WRONG_OBJECT_FORMAT);
  quib_close_file(p);
}

TEST_F(ArchiveRead, ClosingTheArchiveClosesItsMembers) {
  builder b;
  b.add("a.o/", "a");
  b.add("b.o/", "b");
  std::string path = put("close.a", b.bytes);
  // Opened without the helpers so that TearDown does not close it a second time.
  quib* a = quib_open_for_reading(path.c_str(), "elf32-sparc");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(quib_format_check(a, QUIB_FORMAT_ARCHIVE));
  quib* m1 = quib_open_next_member(a, nullptr);
  // Neither member is closed here; closing the archive has to close both.
  quib* m2 = quib_open_next_member(a, m1);
  ASSERT_NE(m2, nullptr);
  // The sanitizer build reports any member left behind or freed twice.
  EXPECT_TRUE(quib_close_file(a));
}

}  // namespace
