// Archive members into an ELF link: only members that define a needed symbol
// are loaded, each once, in as many passes as new references need; commons
// pull in only real data definitions; versioned references find plain map
// names; archives without a usable map fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/elflink/elflink-add.h"
#include "tests/quib/elflink_scene.h"

using namespace elflinktest;

namespace {

const char* const needs_x_and_y = R"(
  .text
  .globl main
main:
  sethi %hi(x), %o0
  sethi %hi(y), %o1
)";
const char* const defines_x_and_y = R"(
  .data
  .globl x
  .globl y
x: .word 1
y: .word 2
)";

struct archive_scene : scene {
  // An archive of the named members with a map of (symbol, member index).
  quib* archive(const std::vector<std::pair<std::string, std::string>>& members,
                const std::vector<std::pair<std::string, int>>& map) {
    std::vector<artest::member> ms;
    for (auto& [name, text] : members) ms.push_back({name + "/", bytes_of(name, text)});
    return open_bytes("lib.a", artest::archive_with_sysv_map(map, ms), QUIB_FORMAT_ARCHIVE);
  }
  std::vector<std::string> includes() const {
    std::vector<std::string> r;
    for (const std::string& c : calls())
      if (c.rfind("include ", 0) == 0) r.push_back(c);
    return r;
  }
};

TEST(ElfLinkArchive, AMemberDefiningTwoNeededSymbolsIsLoadedOnce) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", needs_x_and_y)));
  quib* lib = s.archive({{"xy.o", defines_x_and_y}, {"other.o", "  .data\n  .globl z\nz: .word 0\n"}},
                        {{"x", 0}, {"y", 0}, {"z", 1}});
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  EXPECT_EQ(s.includes(), std::vector<std::string>{"include x"});
  EXPECT_EQ(s.sym("x")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s.sym("y")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s.sym("z"), nullptr);
}

TEST(ElfLinkArchive, AReferenceToAnEarlierMemberIsSatisfiedInTheNextPass) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", "  .text\n  sethi %hi(late), %o0\n")));
  quib* lib = s.archive({{"early.o", "  .data\n  .globl early\nearly: .word 0\n"},
                         {"late.o", "  .data\n  .globl late\nlate: .word early\n"}},
                        {{"early", 0}, {"late", 1}});
  ASSERT_TRUE(s.add(lib));
  EXPECT_EQ(s.includes(), (std::vector<std::string>{"include late", "include early"}));
  EXPECT_EQ(s.sym("early")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(owner_of(s.sym("early")), "early.o");
}

// Map lookups through the back end's hook, counted.
uint32_t map_lookups = 0;
quib_link_sym* counted_lookup(quib* archive, quib_link_context* link, const char* name) {
  ++map_lookups;
  return elf_link_archive_symbol_lookup(archive, link, name);
}

// Members that need one another in an order unrelated to the map's: they load
// in the order of passes over the map (each pass in map order, taking every
// member whose name is needed when the pass reaches it), and an entry whose
// name no loaded member has asked for is not looked up again on every pass.
// The first chain runs straight against the map (one member a pass); the
// others are shuffled, with members needing two others.
TEST(ElfLinkArchive, MembersLoadInPassOrderWithoutRescanningTheMap) {
  constexpr int n = 24;
  struct chain_case {
    const char* title;
    std::vector<std::vector<int>> needs;  // member k's references, by member number
    int first;                            // the member main needs
  };
  std::vector<chain_case> cases;
  {
    chain_case against{"each member needs the one before it in the map", {}, n - 1};
    for (int k = 0; k < n; k++) against.needs.push_back(k > 0 ? std::vector<int>{k - 1} : std::vector<int>{});
    cases.push_back(against);
    for (uint32_t seed : {7u, 12345u}) {
      chain_case shuffled{"shuffled references", std::vector<std::vector<int>>(n), 0};
      uint32_t x = seed;
      auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
      for (int k = 0; k < n; k++)
        for (uint32_t r = 0, count = 1 + next() % 2; r < count; r++) shuffled.needs[k].push_back(int(next() % n));
      shuffled.first = int(next() % n);
      cases.push_back(shuffled);
    }
  }
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.title);
    // The order the passes give, worked out on the side.
    std::vector<std::string> expected;
    {
      std::vector<bool> needed(n), loaded(n);
      needed[c.first] = true;
      for (bool again = true; again;) {
        again = false;
        for (int k = 0; k < n; k++) {
          if (!needed[k] || loaded[k]) continue;
          loaded[k] = true;
          expected.push_back("include f" + std::to_string(k));
          for (int r : c.needs[k])
            if (!loaded[r] && !needed[r]) needed[r] = again = true;
        }
      }
    }
    archive_scene s;
    ASSERT_TRUE(s.add(s.object("main.o", "  .data\n  .word f" + std::to_string(c.first) + "\n")));
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::pair<std::string, int>> map;
    for (int k = 0; k < n; k++) {
      std::string name = "f" + std::to_string(k), text = "  .data\n  .globl " + name + "\n" + name + ":\n";
      for (int r : c.needs[k]) text += "  .word f" + std::to_string(r) + "\n";
      members.push_back({"m" + std::to_string(k) + ".o", text});
      map.push_back({name, k});
    }
    quib* lib = s.archive(members, map);
    ASSERT_NE(lib, nullptr);
    // The output's vector with the counting lookup in its ELF record.
    elf_backend_hooks hooks = *elf_backend_of(s.output);
    hooks.archive_symbol_lookup = counted_lookup;
    quib_target counting = *s.output->target;
    counting.elf_backend = &hooks;
    const quib_target* own = s.output->target;
    s.output->target = &counting;
    map_lookups = 0;
    bool added = s.add(lib);
    s.output->target = own;
    ASSERT_TRUE(added) << quib_error_message(quib_error_code());
    EXPECT_EQ(s.includes(), expected);
    // One look at every entry, and one more for each entry a loaded member asks for.
    EXPECT_LE(map_lookups, 3u * n);
  }
}

// A member loaded from the archive brings a common of a default-versioned
// name, which makes the plain name an alias of it: a map entry for the plain
// name, looked at before and found missing then, now pulls in the member that
// really defines it.
TEST(ElfLinkArchive, AnAliasMadeByALoadedMemberPullsTheMemberOfThePlainName) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", "  .data\n  .word a\n")));
  std::string versioned = s.bytes_of("v.o", "  .data\n  .globl a\na: .word 0\n  .comm bufxxV1,16,4\n");
  versioned.replace(versioned.find("bufxxV1"), 7, "buf@@V1");
  std::vector<artest::member> members = {
      {"data.o/",
       s.bytes_of("data.o", "  .data\n  .align 4\n  .globl buf\n  .type buf,@object\n  .size buf,16\nbuf: .skip 16\n")},
      {"v.o/", versioned}};
  quib* lib =
      s.open_bytes("lib.a", artest::archive_with_sysv_map({{"buf", 0}, {"a", 1}}, members), QUIB_FORMAT_ARCHIVE);
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  EXPECT_EQ(s.includes(), (std::vector<std::string>{"include a", "include buf"}));
}

// A loaded member that warns about a name the map entry found missing makes
// the table know that name: the entry's next look finds it not undefined and
// marks it, so a reference that comes a pass later pulls nothing in.
TEST(ElfLinkArchive, AWarnedNameIsLookedAtAgainInTheNextPass) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", "  .data\n  .word b\n")));
  std::vector<artest::member> members = {
      {"x.o/", s.bytes_of("x.o", "  .data\n  .globl x\nx: .word 0\n")},
      {"e.o/", s.bytes_of("e.o", "  .data\n  .globl e\ne: .word x\n")},
      {"b.o/",
       s.bytes_of("b.o", "  .data\n  .globl b\nb: .word e\n  .section .gnu.warning.x\n  .asciz \"x is old\"\n")}};
  quib* lib = s.open_bytes("lib.a", artest::archive_with_sysv_map({{"x", 0}, {"e", 1}, {"b", 2}}, members),
                           QUIB_FORMAT_ARCHIVE);
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  EXPECT_EQ(s.includes(), (std::vector<std::string>{"include b", "include e"}));
}

TEST(ElfLinkArchive, CommonsPullOnlyRealDataDefinitions) {
  const char* common = "  .comm buf,16,4\n";
  struct member_case {
    const char* title;
    const char* text;
    bool loaded;
  };
  const std::vector<member_case> cases = {
      {"a member with only a common of the name", "  .comm buf,32,4\n", false},
      {"a member with a function of the name", "  .text\n  .globl buf\n  .type buf,@function\nbuf: retl\n  nop\n",
       false},
      {"a member with a weak data definition", "  .data\n  .weak buf\n  .type buf,@object\nbuf: .word 0\n", false},
      {"a member with a data definition",
       "  .data\n  .align 4\n  .globl buf\n  .type buf,@object\n  .size buf,16\nbuf: .skip 16\n", true},
  };
  for (const member_case& c : cases) {
    SCOPED_TRACE(c.title);
    archive_scene s;
    ASSERT_TRUE(s.add(s.object("main.o", common)));
    quib* lib = s.archive({{"m.o", c.text}}, {{"buf", 0}});
    ASSERT_TRUE(s.add(lib));
    EXPECT_EQ(s.includes().size(), c.loaded ? 1u : 0u);
    EXPECT_EQ(s.sym("buf")->state, c.loaded ? QUIB_LINK_DEFINED : QUIB_LINK_COMMON);
  }
}

TEST(ElfLinkArchive, WeakReferencesAndDefinedNamesLoadNothing) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", R"(
  .weak maybe
  .text
  .globl have
have:
  sethi %hi(maybe), %o0
)")));
  quib* lib = s.archive({{"m.o", "  .data\n  .globl maybe\n  .globl have\nmaybe: .word 0\nhave: .word 0\n"}},
                        {{"maybe", 0}, {"have", 0}});
  ASSERT_TRUE(s.add(lib));
  EXPECT_TRUE(s.includes().empty());
  EXPECT_EQ(s.sym("maybe")->state, QUIB_LINK_UNDEFWEAK);
}

TEST(ElfLinkArchive, DeclinedMembersAreNotAdded) {
  archive_scene s;
  ASSERT_TRUE(s.add(s.object("main.o", needs_x_and_y)));
  quib* lib = s.archive({{"xy.o", defines_x_and_y}}, {{"x", 0}, {"y", 0}});
  linktest::record().include_result = false;
  ASSERT_TRUE(s.add(lib));
  EXPECT_EQ(s.includes(), (std::vector<std::string>{"include x", "include y"}));
  EXPECT_EQ(s.sym("x")->state, QUIB_LINK_UNDEFINED);
}

TEST(ElfLinkArchive, VersionedNamesFindPlainSpellings) {
  archive_scene s;
  auto undefined = [&](const char* name) {
    quib_link_sym* e = quib_link_table_lookup(s.table, name, true, true, false);
    e->state = QUIB_LINK_UNDEFINED;
    quib_link_add_undef(s.table, e);
    return e;
  };
  quib_link_sym* plain = undefined("f");
  quib_link_sym* hidden = undefined("g@V1");
  quib* lib = s.archive({{"m.o", "  .data\n  .globl f\nf: .word 0\n"}}, {{"f", 0}});
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(elf_link_archive_symbol_lookup(lib, &s.link, "f@@V2"), plain);
  EXPECT_EQ(elf_link_archive_symbol_lookup(lib, &s.link, "g@@V1"), hidden);
  EXPECT_EQ(elf_link_archive_symbol_lookup(lib, &s.link, "f@V2"), nullptr);  // only "@@" is widened
  EXPECT_EQ(elf_link_archive_symbol_lookup(lib, &s.link, "h@@V1"), nullptr);
  // A map entry spelled name@@VER loads the member for the plain reference.
  quib* lib2 = s.archive({{"v.o", "  .data\n  .globl f\nf: .word 0\n"}}, {{"f@@V2", 0}});
  ASSERT_TRUE(s.add(lib2));
  EXPECT_EQ(s.includes(), std::vector<std::string>{"include f@@V2"});
  EXPECT_EQ(plain->state, QUIB_LINK_DEFINED);
}

TEST(ElfLinkArchive, ArchivesWithoutAUsableMap) {
  archive_scene s;
  // Members but no map.
  artest::builder b;
  b.add("a.o/", s.bytes_of("a.o", defines_x_and_y));
  quib* nomap = s.open_bytes("nomap.a", b.bytes, QUIB_FORMAT_ARCHIVE);
  ASSERT_NE(nomap, nullptr);
  EXPECT_FALSE(s.add(nomap));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_ARMAP);
  // No members at all.
  quib* empty = s.open_bytes("empty.a", "!<arch>\n", QUIB_FORMAT_ARCHIVE);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(s.add(empty));
  // A map entry pointing at no member fails the add when the name is needed.
  ASSERT_TRUE(s.add(s.object("main.o", needs_x_and_y)));
  std::string bytes = artest::archive_with_sysv_map({{"x", 0}}, {{"a.o/", s.bytes_of("a.o", defines_x_and_y)}});
  bytes.replace(8 + 60 + 4, 4, artest::be32(0x7fff0000));
  quib* bad = s.open_bytes("bad.a", bytes, QUIB_FORMAT_ARCHIVE);
  if (bad) {
    EXPECT_FALSE(s.add(bad));
  }
}

}  // namespace
