// Writing ar archives: member headers in deterministic and SOURCE_DATE_EPOCH
// modes, long-name tables, the symbol maps of every form with their padding,
// thin archives and their relative paths, the name-field rules, refusals,
// and round trips from the writer through the reader.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/host.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/quib_fakes.h"

namespace {

using artest::header;

// Objects of the test vector: "FAKE\n", then one symbol a line: a class
// letter (G global, W weak, C common, U undefined, L local) and a name.
std::string read_whole(quib* file) {
  // Seeks to the start and reads in 512-byte chunks until a read gives no more bytes; a failed
  // seek gives an empty string. Afterwards the library error is reset, so a read that ends the
  // loop leaves no code behind for later checks of quib_error_code.
  std::string s;
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return s;
  char buf[512];
  int64_t n;
  while ((n = quib_io_read(buf, sizeof buf, file)) > 0) s.append(buf, static_cast<size_t>(n));
  quib_set_error(QUIB_ERR_NONE);
  return s;
}

std::vector<std::string> symbol_lines(quib* file) {
  std::string text = read_whole(file);
  std::vector<std::string> lines;
  // Starts at 5 to skip the "FAKE\n" prefix. This runs whatever the prefix, so callers must check
  // the prefix themselves.
  size_t at = 5;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Keeps only lines of at least three characters: a class letter, a space and a name of at
    // least one character. An empty line or a bare "G" is dropped.
    if (end > at + 2) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

quib_cleanup fake_object_check(quib* file) {
  // A file shorter than five bytes also fails this compare, so it is rejected with a wrong-format
  // error and no cleanup hook.
  if (read_whole(file).compare(0, 5, "FAKE\n") != 0) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // HAS_SYMS is set only when at least one symbol line survives the filter.
  if (!symbol_lines(file).empty()) file->flags |= QUIB_F_HAS_SYMS;
  return _quib_no_cleanup;
}

int64_t fake_symtab_bound(quib* file) {
  // Reserves one pointer beyond the symbol count for the null that fake_read_symtab stores after
  // the last entry. For example, two symbol lines give 3 * sizeof(quib_symbol*).
  return static_cast<int64_t>((symbol_lines(file).size() + 1) * sizeof(quib_symbol*));
}

int64_t fake_read_symtab(quib* file, quib_symbol** array) {
  std::vector<std::string> lines = symbol_lines(file);
  int64_t n = 0;
  for (const std::string& line : lines) {
    auto* s = static_cast<quib_symbol*>(quib_pool_zalloc(file, sizeof(quib_symbol)));
    // size() - 1 bytes from offset 2 covers the name and the NUL that c_str() adds. For example,
    // "G alpha" has size 7, and 6 bytes "alpha\0" are copied.
    char* name = static_cast<char*>(quib_pool_alloc(file, line.size() - 1));
    memcpy(name, line.c_str() + 2, line.size() - 1);
    s->owner = file;
    s->name = name;
    // Every symbol starts in the absolute section. Only C and U move it to the common or undefined
    // section.
    s->section = quib_abs_section;
    switch (line[0]) {
      case 'G':
        s->flags = QUIB_SYM_GLOBAL;
        break;
      case 'W':
        s->flags = QUIB_SYM_WEAK;
        break;
      // Common symbols keep the zero flags from quib_pool_zalloc, yet the map test below shows
      // they still enter the map.
      case 'C':
        s->section = quib_com_section;
        break;
      case 'U':
        s->section = quib_und_section;
        s->flags = QUIB_SYM_GLOBAL;
        break;
      default:
        s->flags = QUIB_SYM_LOCAL;
        break;
    }
    array[n++] = s;
  }
  array[n] = nullptr;
  return n;
}

quib_target make_vector(const char* name) {
  // Starts from a copy of the SPARC ELF target, so every hook not replaced here is inherited from
  // it.
  quib_target t = quib_elf32_sparc_vec;
  t.name = name;
  t.check_format_object = fake_object_check;
  t.symtab_upper_bound = fake_symtab_bound;
  t.read_symtab = fake_read_symtab;
  return t;
}

const quib_target& sysv_vector() {
  // Each vector is a function-local static, built once, so its address stays the same for the
  // registry and default-target scopes.
  static const quib_target t = make_vector("fake-ar");
  return t;
}
const quib_target& map64_vector() {
  static const quib_target t = [] {
    quib_target v = make_vector("fake-ar64");
    // Only the map writer differs from "fake-ar"; the 64-bit map is checked in
    // SixtyFourBitAndBsdMapsRoundTrip.
    v.write_armap = _quib_write_armap64;
    return v;
  }();
  return t;
}
const quib_target& bsd_vector() {
  static const quib_target t = [] {
    quib_target v = make_vector("fake-bsd");
    // The long-name builder, the member header writer, the map writer and the map timestamp
    // refresh are all swapped for their BSD forms.
    v.build_extended_names = _quib_build_bsd44_names;
    v.write_member_header = _quib_write_bsd44_ar_header;
    v.write_armap = _quib_write_bsd_armap;
    v.refresh_armap_timestamp = _quib_update_bsd_armap_timestamp;
    return v;
  }();
  return t;
}
const quib_target& bsd_table_vector() {
  static const quib_target t = [] {
    quib_target v = make_vector("fake-bsd-table");
    // Only the long-name table builder changes. It yields the "ARFILENAMES/" table checked in
    // LongNamesGoToTheTable.
    v.build_extended_names = _quib_build_extended_names_bsd;
    return v;
  }();
  return t;
}

class ArchiveWrite : public ::testing::Test {
 protected:
  quibtest::library_state_scope state_;
  // Registers all four vectors so that open calls can find them by the names given in make_vector;
  // "fake-ar" is also made the default target.
  quibtest::registry_scope registry_{&sysv_vector(), &map64_vector(), &bsd_vector(), &bsd_table_vector()};
  quibtest::default_target_scope default_{&sysv_vector()};

  void SetUp() override {
    dir_ = ektest::scratch_dir("archive-write");
    ASSERT_FALSE(dir_.empty());
    // The variable is cleared here and in TearDown, so header dates depend only on what each test
    // sets.
    unsetenv("SOURCE_DATE_EPOCH");
    quib_set_error(QUIB_ERR_NONE);
  }
  void TearDown() override {
    unsetenv("SOURCE_DATE_EPOCH");
    // Closes every file that input or read_back recorded, including archives that failed the
    // format check.
    for (quib* f : open_) quib_close_file(f);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(artest::write_file(path, bytes));
    return path;
  }
  quib* input(const std::string& name, const std::string& bytes) {
    quib* f = quib_open_for_reading(put(name, bytes).c_str(), "fake-ar");
    EXPECT_NE(f, nullptr);
    open_.push_back(f);
    return f;
  }
  // Writes an archive of the members; true when closing wrote it.
  bool write(const std::string& path, std::vector<quib*> members, uint32_t flags = QUIB_F_DETERMINISTIC,
             bool want_map = false, bool thin = false, const char* target = "fake-ar") {
    quib* ar = quib_open_for_writing(path.c_str(), target);
    if (!ar) return false;
    if (!quib_format_set(ar, QUIB_FORMAT_ARCHIVE)) {
      quib_close_without_writing(ar);
      return false;
    }
    // The flags are ORed onto the output's flags; the default, QUIB_F_DETERMINISTIC, zeroes dates
    // and ids in headers.
    ar->flags |= flags;
    ar->has_armap = want_map;
    ar->thin_archive = thin;
    // Links the members through next_member in the given order and ends the chain at the last one.
    // The head then gives the writer the whole list.
    for (size_t i = 0; i + 1 < members.size(); i++) members[i]->next_member = members[i + 1];
    if (!members.empty()) members.back()->next_member = nullptr;
    quib_set_archive_head(ar, members.empty() ? nullptr : members[0]);
    // All the writing happens on close, so a false result here is the only sign that writing
    // failed.
    return quib_close_file(ar);
  }
  quib* read_back(const std::string& path, const char* target = "fake-ar") {
    quib* a = quib_open_for_reading(path.c_str(), target);
    if (!a) return nullptr;
    open_.push_back(a);
    // Returns null when the file is not an archive. It stays in open_ so that TearDown still
    // closes it.
    return quib_format_check(a, QUIB_FORMAT_ARCHIVE) ? a : nullptr;
  }
  std::vector<std::string> member_names(quib* a) {
    std::vector<std::string> names;
    // Each call is passed the previous member to get the next one; a null result ends the walk.
    for (quib* m = quib_open_next_member(a, nullptr); m; m = quib_open_next_member(a, m)) names.push_back(m->name);
    return names;
  }
  // (symbol, defining member's name) of every map entry.
  std::vector<std::pair<std::string, std::string>> map_of(quib* a) {
    std::vector<std::pair<std::string, std::string>> out;
    quib_archive_data* d = quib_archive_data_of(a);
    for (uint32_t i = 0; i < d->armap_count; i++) {
      quib* m = a->target->member_at_index(a, i);
      out.emplace_back(d->armap_entries[i].name, m ? m->name : "<none>");
    }
    return out;
  }

  std::string dir_;
  std::vector<quib*> open_;
};

TEST_F(ArchiveWrite, DeterministicMemberHeader) {
  quib* m = input("m.o", "abc");
  std::string path = dir_ + "/det.a";
  ASSERT_TRUE(write(path, {m}));
  // Deterministic mode writes date, owner and group as "0" and mode as "644". The name gets the
  // SysV "/" terminator, and the 3 data bytes get one '\n' of padding to reach an even length.
  EXPECT_EQ(artest::read_file(path), "!<arch>\n" + header("m.o/", 3, "0", "0", "0", "644") + "abc\n");
}

TEST_F(ArchiveWrite, DatesFromSourceDateEpochOrTheFile) {
  quib* m = input("m.o", "abcd");
  setenv("SOURCE_DATE_EPOCH", "1234567890", 1);
  std::string path = dir_ + "/epoch.a";
  // Flags 0 drops deterministic mode, so the date, owner and mode come from the environment and
  // the member file.
  ASSERT_TRUE(write(path, {m}, 0));
  std::string bytes = artest::read_file(path);
  // 8 bytes of magic, a 60-byte header and 4 data bytes. An even size needs no padding.
  ASSERT_EQ(bytes.size(), 8u + 60u + 4u);
  // The date field starts after the 16-byte name field and is 12 bytes wide.
  EXPECT_EQ(bytes.substr(8 + 16, 12), artest::field("1234567890", 12));
  // The owner field is at offset 28 within the header, 6 bytes wide, and holds the writing
  // process's uid.
  EXPECT_EQ(bytes.substr(8 + 28, 6), artest::field(std::to_string(getuid()), 6));
  host_file_info mi{};
  ASSERT_TRUE(host_stat_info(m->name, &mi));
  char mode[16];
  snprintf(mode, sizeof mode, "%o", mi.mode);
  // The mode field is at offset 40, 8 bytes wide, and holds the file's stat mode in octal.
  EXPECT_EQ(bytes.substr(8 + 40, 8), artest::field(mode, 8));

  // Without the variable the member file's own time is used.
  unsetenv("SOURCE_DATE_EPOCH");
  quib* fresh = input("n.o", "xy");
  host_file_info info{};
  ASSERT_TRUE(host_stat_info(fresh->name, &info));
  ASSERT_TRUE(write(dir_ + "/mtime.a", {fresh}, 0));
  std::string b2 = artest::read_file(dir_ + "/mtime.a");
  EXPECT_EQ(b2.substr(8 + 16, 12), artest::field(std::to_string(info.mtime), 12));
  quib* back = read_back(dir_ + "/mtime.a");
  ASSERT_NE(back, nullptr);
  quib* member = quib_open_next_member(back, nullptr);
  ASSERT_NE(member, nullptr);
  quib_stat st{};
  // stat_member reports the fields parsed from the member's header, so its mtime and mode match
  // the source file's stat.
  ASSERT_EQ(member->target->stat_member(member, &st), 0);
  EXPECT_EQ(st.mtime, info.mtime);
  EXPECT_EQ(st.mode, info.mode);
  EXPECT_EQ(st.size, 2u);
}

TEST_F(ArchiveWrite, LongNamesGoToTheTable) {
  quib* longer = input("twenty-characters.oo", "L");
  quib* a = input("a.o", "A");
  quib* b = input("fifteen-chars.o", "B");
  std::string path = dir_ + "/long.a";
  ASSERT_TRUE(write(path, {longer, a, b}));
  std::string bytes = artest::read_file(path);
  // Only the 20-character name is longer than 15 characters, the room left in the 16-byte name
  // field after the "/". fifteen-chars.o fits exactly.
  std::string table = "twenty-characters.oo/\n";
  // The table is 22 bytes, which is even, so no padding follows it.
  std::string expected = "!<arch>\n" + header("//", table.size(), "", "", "", "") + table;
  // All fields but the name and size of the table's header are blank.
  ASSERT_EQ(bytes.substr(0, expected.size()), expected);
  size_t at = expected.size();
  // "/0" refers to offset 0 in the long-name table.
  EXPECT_EQ(bytes.substr(at, 16), artest::field("/0", 16));
  // Each step of 62 is a 60-byte header, one data byte and one padding byte.
  at += 62;
  EXPECT_EQ(bytes.substr(at, 16), artest::field("a.o/", 16));
  at += 62;
  EXPECT_EQ(bytes.substr(at, 16), artest::field("fifteen-chars.o/", 16));
  quib* back = read_back(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(member_names(back), (std::vector<std::string>{"twenty-characters.oo", "a.o", "fifteen-chars.o"}));

  // The older table form ends names with a newline only; an odd table is padded.
  quib* odd = input("seventeen-chars.o", "O");
  ASSERT_TRUE(write(dir_ + "/old.a", {odd}, QUIB_F_DETERMINISTIC, false, false, "fake-bsd-table"));
  std::string old = artest::read_file(dir_ + "/old.a");
  // In this form the table's header is named "ARFILENAMES/" and its size is 18, the length of the
  // name plus '\n'.
  EXPECT_EQ(old.substr(8, 60), header("ARFILENAMES/", 18, "", "", "", ""));
  // The table begins right after the magic and its header, at offset 68.
  EXPECT_EQ(old.substr(68, 18), "seventeen-chars.o\n");
  quib* old_back = read_back(dir_ + "/old.a", "fake-bsd-table");
  ASSERT_NE(old_back, nullptr);
  EXPECT_EQ(member_names(old_back), (std::vector<std::string>{"seventeen-chars.o"}));

  // Traditional archives cut the name instead.
  quib* cut = input("a-very-long-member-name.o", "C");
  ASSERT_TRUE(write(dir_ + "/trad.a", {cut}, QUIB_F_DETERMINISTIC | QUIB_F_TRADITIONAL));
  // Traditional mode keeps the first 15 characters and adds the "/" terminator.
  EXPECT_EQ(artest::read_file(dir_ + "/trad.a").substr(8, 16), artest::field("a-very-long-mem/", 16));
}

TEST_F(ArchiveWrite, MapOfGlobalSymbolsRoundTrip) {
  quib* one = input("one.o", "FAKE\nG alpha\nL local\nU missing\nW weak_one\n");
  // Without the "FAKE\n" prefix this member is not an object. It adds no symbols to the map but is
  // still stored (see the member list below).
  quib* data = input("data.txt", "not an object");
  quib* two = input("two.o", "FAKE\nC common_two\nG beta\n");
  std::string path = dir_ + "/map.a";
  ASSERT_TRUE(write(path, {one, data, two}, QUIB_F_DETERMINISTIC, true));
  std::string bytes = artest::read_file(path);
  // "alpha weak_one common_two beta" with their NULs: 31 bytes, padded to 32.
  uint64_t map_size = 4 + 4 * 4 + 31 + 1;
  EXPECT_EQ(bytes.substr(8, 60), header("/", map_size, "0", "0", "0", "0"));
  // The padding byte at the end of the map is a NUL.
  EXPECT_EQ(bytes[8 + 60 + map_size - 1], '\0');
  quib* back = read_back(path);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->has_armap);
  using entry = std::pair<std::string, std::string>;
  // Local and undefined symbols are left out; weak and common symbols are kept, in member order.
  EXPECT_EQ(map_of(back), (std::vector<entry>{
                              {"alpha", "one.o"}, {"weak_one", "one.o"}, {"common_two", "two.o"}, {"beta", "two.o"}}));
  EXPECT_EQ(member_names(back), (std::vector<std::string>{"one.o", "data.txt", "two.o"}));
}

TEST_F(ArchiveWrite, MapOnlyWithObjects) {
  // No object among the members: no map though one is wanted.
  quib* text = input("t.txt", "text");
  ASSERT_TRUE(write(dir_ + "/none.a", {text}, QUIB_F_DETERMINISTIC, true));
  // No map was written, so the text member's header comes right after the magic.
  EXPECT_EQ(artest::read_file(dir_ + "/none.a").substr(8, 16), artest::field("t.txt/", 16));

  // An object without global symbols still gives a map, of no entries.
  quib* quiet = input("quiet.o", "FAKE\nL only_local\n");
  ASSERT_TRUE(write(dir_ + "/empty-map.a", {quiet}, QUIB_F_DETERMINISTIC, true));
  std::string bytes = artest::read_file(dir_ + "/empty-map.a");
  // With no entries the map is just a 4-byte big-endian count of zero.
  EXPECT_EQ(bytes.substr(8, 60), header("/", 4, "0", "0", "0", "0"));
  EXPECT_EQ(bytes.substr(68, 4), artest::be32(0));
  quib* back = read_back(dir_ + "/empty-map.a");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->has_armap);
  EXPECT_EQ(member_names(back), (std::vector<std::string>{"quiet.o"}));
}

TEST_F(ArchiveWrite, OldMapMemberIsDropped) {
  // The stale map is a member of that very name.
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  put("__.SYMDEF", "stale map");
  quib* old = quib_open_for_reading("__.SYMDEF", "fake-ar");
  ASSERT_NE(old, nullptr);
  open_.push_back(old);
  quib* obj = input("obj.o", "FAKE\nG fresh\n");
  std::string path = dir_ + "/drop.a";
  // The writer drops the member named "__.SYMDEF" and builds a new map, so only obj.o remains.
  ASSERT_TRUE(write(path, {old, obj}, QUIB_F_DETERMINISTIC, true));
  // Restores the working directory before later path-based calls.
  ASSERT_EQ(chdir(saved), 0);
  free(saved);
  quib* back = read_back(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(member_names(back), (std::vector<std::string>{"obj.o"}));
  using entry = std::pair<std::string, std::string>;
  EXPECT_EQ(map_of(back), (std::vector<entry>{{"fresh", "obj.o"}}));
}

TEST_F(ArchiveWrite, SixtyFourBitAndBsdMapsRoundTrip) {
  for (const char* target : {"fake-ar64", "fake-bsd"}) {
    quib* a = input(std::string("a-") + target + ".o", "FAKE\nG first\nG second\n");
    quib* b = input(std::string("long-named-member-") + target + ".o", "FAKE\nW third\n");
    std::string path = dir_ + "/" + target + ".a";
    ASSERT_TRUE(write(path, {a, b}, QUIB_F_DETERMINISTIC, true, false, target)) << target;
    std::string bytes = artest::read_file(path);
    if (strcmp(target, "fake-ar64") == 0) {
      EXPECT_EQ(bytes.substr(8, 16), artest::field("/SYM64/", 16));
      // Count, three positions and "first second third" with NULs, padded to 8.
      EXPECT_EQ(bytes.substr(8 + 48, 10), artest::field("56", 10));
    } else {
      // The BSD map member is named "__.SYMDEF".
      EXPECT_EQ(bytes.substr(8, 16), artest::field("__.SYMDEF", 16));
    }
    quib* back = read_back(path, target);
    ASSERT_NE(back, nullptr) << target;
    using entry = std::pair<std::string, std::string>;
    std::string bname = std::string("long-named-member-") + target + ".o";
    EXPECT_EQ(map_of(back), (std::vector<entry>{{"first", std::string("a-") + target + ".o"},
                                                {"second", std::string("a-") + target + ".o"},
                                                {"third", bname}}))
        << target;
    EXPECT_EQ(member_names(back), (std::vector<std::string>{std::string("a-") + target + ".o", bname})) << target;
  }
}

TEST_F(ArchiveWrite, ThinArchiveNamesItsMembers) {
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/sub'").c_str()), 0);
  quib* y = input("sub/y.o", "FAKE\nG in_y\n");
  quib* z = input("z.o", "zz");
  std::string path = dir_ + "/thin.a";
  ASSERT_TRUE(write(path, {y, z}, QUIB_F_DETERMINISTIC, true, true));
  std::string bytes = artest::read_file(path);
  EXPECT_EQ(bytes.substr(0, 8), "!<thin>\n");
  // No member data: the archive is the magic, the map, the table and two headers.
  std::string table = y->name + std::string("/\n") + z->name + "/\n";
  EXPECT_NE(bytes.find(table), std::string::npos);
  quib* back = read_back(path);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->thin_archive);
  // Reading back gives the members their original paths.
  EXPECT_EQ(member_names(back), (std::vector<std::string>{y->name, z->name}));
  using entry = std::pair<std::string, std::string>;
  EXPECT_EQ(map_of(back), (std::vector<entry>{{"in_y", y->name}}));
}

TEST_F(ArchiveWrite, RelativePathsOfThinMembers) {
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_EQ(system("mkdir -p a/b b"), 0);
  struct rel_case {
    const char* member;
    const char* archive;
    const char* expected;
  };
  // Paths are made relative to the archive's directory. For example, a/b/c.o from a/x.a is b/c.o,
  // c.o from a/ is ../c.o, and an archive in the current directory leaves the path unchanged.
  for (rel_case c : {rel_case{"a/b/c.o", "a/x.a", "b/c.o"}, rel_case{"c.o", "a/x.a", "../c.o"},
                     rel_case{"a/c.o", "b/x.a", "../a/c.o"}, rel_case{"a/b/c.o", "x.a", "a/b/c.o"}}) {
    const char* r = _quib_archive_relative_path(c.member, c.archive);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.expected) << c.member << " from " << c.archive;
  }
  // Written and read back from relative names.
  ASSERT_TRUE(artest::write_file("a/b/c.o", "see"));
  quib* m = quib_open_for_reading("a/b/c.o", "fake-ar");
  ASSERT_NE(m, nullptr);
  open_.push_back(m);
  ASSERT_TRUE(write("a/rel.a", {m}, QUIB_F_DETERMINISTIC, false, true));
  // The thin archive stores the member as "b/c.o/", relative to a/.
  EXPECT_NE(artest::read_file("a/rel.a").find("b/c.o/\n"), std::string::npos);
  quib* back = read_back("a/rel.a");
  ASSERT_NE(back, nullptr);
  quib* member = quib_open_next_member(back, nullptr);
  ASSERT_NE(member, nullptr);
  // The reader joins the stored path with the archive's directory, giving back the name relative
  // to the working directory.
  EXPECT_STREQ(member->name, "a/b/c.o");
  // The member's bytes come from the external file, since a thin archive holds no data.
  EXPECT_EQ(read_whole(member), "see");
  ASSERT_EQ(chdir(saved), 0);
  free(saved);
}

TEST_F(ArchiveWrite, NameFieldRules) {
  struct rule_case {
    void (*rule)(quib*, const char*, char*);
    const char* path;
    uint32_t flags;
    std::string expected;
  };
  // A blank expected field means the rule left the name field untouched, here for the long-name
  // table. Traditional and BSD truncation cut to 15 characters with no "/". keep_o keeps a ".o"
  // suffix: 13 characters, ".o" and "/".
  std::vector<rule_case> cases = {
      {quib_dont_truncate_arname, "dir/short.o", 0, "short.o/"},
      {quib_dont_truncate_arname, "dir/fifteen-chars.o", 0, "fifteen-chars.o/"},
      {quib_dont_truncate_arname, "dir/sixteen-chars.oo", 0, ""},  // left for the table
      {quib_dont_truncate_arname, "dir/s.o", QUIB_F_FULL_MEMBER_PATHS, "dir/s.o/"},
      {quib_dont_truncate_arname, "dir/sixteen-chars.oo", QUIB_F_TRADITIONAL, "sixteen-chars.o"},
      {quib_truncate_arname_bsd, "dir/short.o", 0, "short.o/"},
      {quib_truncate_arname_bsd, "a-long-member-name.o", 0, "a-long-member-n"},
      {quib_truncate_arname_keep_o, "a-long-member-name.o", 0, "a-long-member.o/"},
      {quib_truncate_arname_keep_o, "a-long-member-name.c", 0, "a-long-member-n/"},
      {_quib_noarchive_truncate_name, "x.o", 0, ""},
  };
  quib* ar = quib_open_for_writing((dir_ + "/rules.a").c_str(), "fake-ar");
  ASSERT_NE(ar, nullptr);
  for (const rule_case& c : cases) {
    // The flags are replaced, not ORed, for each case, so one case's flags never carry into the
    // next.
    ar->flags = c.flags;
    char hdr[60];
    // The header is filled with spaces so that an untouched name field equals field("", 16).
    memset(hdr, ' ', sizeof hdr);
    c.rule(ar, c.path, hdr);
    EXPECT_EQ(std::string(hdr, 16), artest::field(c.expected, 16)) << c.path;
  }
  quib_close_without_writing(ar);
}

TEST_F(ArchiveWrite, FieldsAndRefusals) {
  char f[12];
  _quib_ar_put_field(f, 6, "%ld", 1234567890);
  // A value wider than the field is cut to its first six digits.
  EXPECT_EQ(std::string(f, 6), "123456");
  EXPECT_TRUE(_quib_ar_put_size_field(f, 10, 9999999999ull));
  EXPECT_EQ(std::string(f, 10), "9999999999");
  // 10000000000 needs 11 digits, one more than the field holds, so it is refused with
  // QUIB_ERR_FILE_TOO_BIG.
  EXPECT_FALSE(_quib_ar_put_size_field(f, 10, 10000000000ull));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TOO_BIG);

  // A member still open for writing is refused, as an error on that member.
  quib* out = quib_open_for_writing((dir_ + "/w.o").c_str(), "fake-ar");
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(write(dir_ + "/refused.a", {out}));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_ON_INPUT);
  // This member is not in open_, so it must be closed here.
  quib_close_without_writing(out);

  // A member whose file is gone cannot be stat'ed.
  quib* gone = input("gone.o", "x");
  // The member stays open, but its file is removed so that the writer's stat fails.
  ASSERT_EQ(unlink(gone->name), 0);
  EXPECT_FALSE(write(dir_ + "/gone.a", {gone}));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_ON_INPUT);

  // Formats without archive support refuse to write member headers.
  quib* m = input("s.o", "s");
  quib* ar = quib_open_for_writing((dir_ + "/srec.a").c_str(), "fake-ar");
  ASSERT_NE(ar, nullptr);
  // The target is swapped after opening; the srec vector's member header hook makes the close
  // fail.
  ar->target = &quib_srec_vec;
  ASSERT_TRUE(quib_format_set(ar, QUIB_FORMAT_ARCHIVE));
  quib_set_archive_head(ar, m);
  EXPECT_FALSE(quib_close_file(ar));
}

TEST_F(ArchiveWrite, SlimObjectsWarnOnce) {
  quibtest::capture_messages capture;
  quib* a = input("slim1.o", "FAKE\nG f1\n");
  quib* b = input("slim2.o", "FAKE\nG __gnu_lto_slim\n");
  // Both members are marked slim, yet the output below holds a single warning that names the first
  // member.
  a->lto_slim = 1;
  b->lto_slim = 1;
  ASSERT_TRUE(write(dir_ + "/slim.a", {a, b}, QUIB_F_DETERMINISTIC, true));
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], dir_ + "/slim1.o: plugin needed to handle lto object");
}

}  // namespace
