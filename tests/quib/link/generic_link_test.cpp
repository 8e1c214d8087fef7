// The generic linker end to end on toy objects and archives: which archive
// members a link pulls in (chains, weak references, commons, auto-import, a
// missing map), common allocation, start/stop symbols, version lookup, the
// memory policy and byte-order check, choosing a kept section near an
// excluded one, link-once duplicates, and the final link through link orders
// into a Tektronix hex output read back by its own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/link_client_fake.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "tests/quib/section_fakes.h"
#include "tests/quib/toy_objects.h"
#include "testutil.h"

using linktest::record;
using strings = std::vector<std::string>;

namespace {

// A link into a toy output over toy inputs and archives kept in scratch files.
class GenericLink : public ::testing::Test {
 protected:
  linktest::record_scope rs;
  quibtest::registry_scope registry{&toytest::toy_vec(), &quib_tekhex_vec};
  sectest::test_file out{&toytest::toy_vec(), QUIB_DIR_WRITE};
  // Value-initialised, so every field that SetUp does not set starts at zero or null.
  quib_link_context link{};
  std::string dir;
  // Files made by open(), kept so TearDown can close them, latest first.
  std::vector<quib*> opened;
  // Prefixes each scratch file name so repeated names get distinct paths, e.g. "0-main.o" and then
  // "1-main.o".
  int counter = 0;

  void SetUp() override {
    dir = ektest::scratch_dir("generic-link");
    ASSERT_FALSE(dir.empty());
    out->name = "out";
    // The table is made against out, and TearDown frees it through out->link_table, so a test that
    // swaps in a table on another file frees out's table first.
    link.link_table = _quib_generic_link_table_create(out);
    link.client_ops = &linktest::recording_ops();
    link.output = out;
    // Clears any error left over from earlier steps, so the error-code checks see only what this
    // test causes.
    quib_set_error(QUIB_ERR_NONE);
  }
  void TearDown() override {
    // Reverse order closes archives and late objects before the files opened ahead of them.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) quib_close_file(*it);
    // Some tests free out's table themselves, so it is freed here only if one is still attached.
    if (out->link_table) _quib_generic_link_table_free(out);
  }
  quib* open(const std::string& bytes, quib_format format, const std::string& name) {
    // For example, the third file opened with name "lib.a" is written as "<dir>/2-lib.a".
    std::string path = dir + "/" + std::to_string(counter++) + "-" + name;
    EXPECT_TRUE(artest::write_file(path, bytes));
    // Every file is opened for the toy vector, archives included; the format check below decides
    // whether it reads as an object or an archive.
    quib* f = quib_open_for_reading(path.c_str(), "toy");
    EXPECT_NE(f, nullptr);
    if (!f) return nullptr;
    opened.push_back(f);
    // On failure, the message names the file and gives the current error text.
    EXPECT_TRUE(quib_format_check(f, format)) << name << ": " << quib_error_message(quib_error_code());
    return f;
  }
  quib* object(const std::string& text, const std::string& name = "main.o") {
    return open("TOY\n" + text, QUIB_FORMAT_OBJECT, name);
  }
  // Each map pair names a symbol and the index of the member in members that the archive index
  // points it at.
  quib* archive(const std::vector<std::pair<std::string, int>>& map, const std::vector<artest::member>& members) {
    return open(artest::archive_with_sysv_map(map, members), QUIB_FORMAT_ARCHIVE, "lib.a");
  }
  // Goes through the file's own target, so objects and archives are added by the same call.
  bool add(quib* f) { return f->target->link_add_symbols(f, &link); }
  // Looks up without creating, so a name that never entered the table comes back null.
  quib_link_sym* get(const char* name) { return quib_link_table_lookup(link.link_table, name, false, false, false); }
  // Keeps, in order, only the recorded client calls that ask for an archive member to be included.
  strings includes() {
    strings r;
    for (auto& c : record().calls)
      if (c.rfind("include ", 0) == 0) r.push_back(c);
    return r;
  }
};

// Member names get a trailing "/", as SysV archive member names do, and the contents get the toy
// header.
artest::member toy_member(const std::string& name, const std::string& text) { return {name + "/", "TOY\n" + text}; }

TEST_F(GenericLink, ObjectSymbolsJoinTheTable) {
  // One record of each kind: f is defined at 2, w is weak, g is undefined, h is weakly undefined,
  // buf is a 24-byte common and local is a local.
  quib* o = object("S .text 0011223344\nD f .text 2\nW w .text 3\nU g\nV h\nC buf 24\nL local .text 1\n");
  ASSERT_TRUE(add(o));
  EXPECT_EQ(get("f")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(get("f")->value, 2u);
  EXPECT_EQ(get("w")->state, QUIB_LINK_DEFWEAK);
  EXPECT_EQ(get("g")->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(get("h")->state, QUIB_LINK_UNDEFWEAK);
  EXPECT_EQ(get("buf")->state, QUIB_LINK_COMMON);
  // A local symbol never enters the global table.
  EXPECT_EQ(get("local"), nullptr);
  // Each input symbol knows its entry; the output is of the same format, so
  // the entry knows the symbol standing for it.
  ASSERT_EQ(o->symbol_count, 6u);
  EXPECT_EQ(o->symbols[0]->udata.p, get("f"));
  // Index 5 is the local, which has no table entry.
  EXPECT_EQ(o->symbols[5]->udata.p, nullptr);
  auto* g = static_cast<quib_generic_link_sym*>(get("buf"));
  // Index 4 is buf, the common, and the flag records that it began as one.
  EXPECT_EQ(g->output_symbol, o->symbols[4]);
  EXPECT_TRUE(o->symbols[4]->flags & QUIB_SYM_WAS_COMMON);
}

TEST_F(GenericLink, ArchiveChainInReverseOrderPullsExactlyTheNeededMembers) {
  // main needs a, a needs b, b needs c; the archive holds c, b, a, and an
  // unrelated member that is never needed.
  ASSERT_TRUE(add(object("U a\n")));
  // The map lists c, b, a in that order, yet the includes come out as a, b, c: each member is
  // taken in after the one needing it has joined the table.
  quib* lib =
      archive({{"c", 0}, {"b", 1}, {"a", 2}, {"unused", 3}},
              {toy_member("c.o", "S .text 00\nD c .text 0\n"), toy_member("b.o", "S .text 00\nD b .text 0\nU c\n"),
               toy_member("a.o", "S .text 00\nD a .text 0\nU b\n"),
               toy_member("u.o", "S .text 00\nD unused .text 0\nU nowhere\n")});
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(includes(), (strings{"include a", "include b", "include c"}));
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(get(n)->state, QUIB_LINK_DEFINED) << n;
  // The unused member is never read, so neither its definition nor its undefined reference to
  // nowhere reaches the table.
  EXPECT_EQ(get("unused"), nullptr);
  EXPECT_EQ(get("nowhere"), nullptr);
}

TEST_F(GenericLink, WhatPullsAMemberIn) {
  struct {
    const char* what;
    const char* main;
    const char* member;
    // Copied into link.auto_import for the case.
    int32_t auto_import;
    strings included;
  } cases[] = {
      {"a weak reference never pulls", "V f\n", "S .text 00\nD f .text 0\n", 0, {}},
      {"a definition over a common is pulled", "C f 8\n", "S .text 00\nD f .text 0\n", 0, {"include f"}},
      {"a defined name pulls nothing", "S .text 00\nD f .text 0\n", "S .text 00\nD f .text 0\n", 0, {}},
      {"auto-import reads __imp_ as the plain name",
       "U f\n",
       "S .text 00\nD __imp_f .text 0\nD f .text 0\n",
       1,
       {"include f"}},
      {"without auto-import __imp_ names stay apart", "U f\n", "S .text 00\nD __imp_f .text 0\n", 0, {}},
  };
  for (auto& c : cases) {
    // Each case starts with an empty record and a fresh table, so names from earlier cases do not
    // count as defined or referenced.
    record() = linktest::client_record{};
    _quib_generic_link_table_free(out);
    link.link_table = _quib_generic_link_table_create(out);
    link.auto_import = c.auto_import;
    ASSERT_TRUE(add(object(c.main)));
    // With auto-import the map points at __imp_f. Without it, the map uses __imp_f when the member
    // defines that name and f otherwise. So the last case maps __imp_f, and U f finds nothing
    // under it.
    std::string map_name = c.auto_import ? "__imp_f" : (strstr(c.member, "__imp_") ? "__imp_f" : "f");
    quib* lib = archive({{map_name, 0}}, {toy_member("m.o", c.member)});
    // The case text is added to any failure so the failing case can be found.
    ASSERT_TRUE(add(lib)) << c.what;
    EXPECT_EQ(includes(), c.included) << c.what;
  }
}

TEST_F(GenericLink, CommonInAMemberOnlyGrowsTheReference) {
  quib* main = object("U buf\n");
  ASSERT_TRUE(add(main));
  // The member only offers a 64-byte common for buf and no definition.
  quib* lib = archive({{"buf", 0}}, {toy_member("c.o", "C buf 64\n")});
  ASSERT_TRUE(add(lib));
  // A common does not pull its member in; it only enlarges main's reference.
  EXPECT_EQ(includes(), strings{});
  quib_link_sym* e = get("buf");
  // The undefined reference turns into a common of the member's size, 64.
  ASSERT_EQ(e->state, QUIB_LINK_COMMON);
  EXPECT_EQ(e->size, 64u);
  // For a 64-byte common the alignment power is 4, i.e. 16 bytes.
  EXPECT_EQ(e->common_info->alignment_power, 4u);
  ASSERT_NE(e->common_info->section, nullptr);
  EXPECT_STREQ(e->common_info->section->name, "COMMON");
  // The COMMON section belongs to the referencing file, main, not to the archive member.
  EXPECT_EQ(e->common_info->section->owner, main);
  EXPECT_TRUE(e->common_info->section->flags & QUIB_SEC_ALLOC);
  EXPECT_GT(link.link_table->commons_made, 0u);

  // Allocating it puts it at the section's end, aligned.
  e->common_info->section->size = 20;
  ASSERT_TRUE(_quib_generic_define_common(out, &link, e));
  EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(e->value, 32u);
  EXPECT_EQ(e->section->size, 96u);
}

TEST_F(GenericLink, ArchiveWithoutMapOrMembers) {
  artest::builder no_map;
  // The builder writes the member with no symbol map in front of it.
  no_map.add("m.o/", "TOY\nD f .text 0\n");
  ASSERT_TRUE(add(object("U f\n")));
  quib* a = open(no_map.bytes, QUIB_FORMAT_ARCHIVE, "nomap.a");
  // Adding an archive that has members but no index fails with QUIB_ERR_NO_ARMAP.
  EXPECT_FALSE(add(a));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_ARMAP);
  EXPECT_STREQ(quib_error_message(QUIB_ERR_NO_ARMAP), "archive has no index; run ranlib to add one");
  // The archive magic alone, with no members at all, is added without error.
  quib* empty = open("!<arch>\n", QUIB_FORMAT_ARCHIVE, "empty.a");
  EXPECT_TRUE(add(empty));
}

TEST_F(GenericLink, MemberOfAnotherFormatFailsTheSearch) {
  ASSERT_TRUE(add(object("U f\n")));
  // The map points f at a member whose bytes are not a toy object, so pulling it in fails the
  // whole add.
  quib* lib = archive({{"f", 0}}, {{"m.o/", "not a toy object"}});
  EXPECT_FALSE(add(lib));
}

TEST_F(GenericLink, DefineCommonAlignsAndGrowsTheSection) {
  quib* main = object("S .text 00\n");
  quib_section* s = quib_section_create_with_flags(main, "COMMON", QUIB_SEC_COMMON | QUIB_SEC_HAS_CONTENTS);
  s->size = 20;
  // Creates the entry directly and makes it common by hand, without any input file.
  quib_link_sym* e = quib_link_table_lookup(link.link_table, "c", true, false, false);
  // Alignment power 3 (8 bytes) in section s.
  quib_link_common_info info{3, s};
  e->state = QUIB_LINK_COMMON;
  e->common_info = &info;
  e->size = 12;
  // Worked number: size 20 rounds up to 24 for 8-byte alignment, the symbol goes at 24, and 24 +
  // 12 makes the section 36.
  ASSERT_TRUE(_quib_generic_define_common(out, &link, e));
  EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(e->section, s);
  EXPECT_EQ(e->value, 24u);
  EXPECT_EQ(s->size, 36u);
  EXPECT_EQ(s->align_power, 3u);
  // Once the common is allocated, the section holds ALLOC alone: HAS_CONTENTS and COMMON are
  // cleared.
  EXPECT_EQ(s->flags & (QUIB_SEC_ALLOC | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_COMMON), uint32_t{QUIB_SEC_ALLOC});
}

TEST_F(GenericLink, StartAndStopSymbols) {
  quib* main = object("S .text 00\nU __start_x\nV __stop_x\nU scripted\nS .data 00\nD defined .data 0\n");
  ASSERT_TRUE(add(main));
  get("scripted")->script_defined = 1;
  quib_section* text = quib_section_by_name(main, ".text");
  // An undefined __start_x becomes defined in the given section, and the call returns its entry.
  EXPECT_EQ(_quib_generic_define_start_stop(&link, "__start_x", text), get("__start_x"));
  EXPECT_EQ(get("__start_x")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(get("__start_x")->section, text);
  // A weakly undefined name is taken too.
  EXPECT_EQ(_quib_generic_define_start_stop(&link, "__stop_x", text), get("__stop_x"));
  // A script-defined name, a name already defined in an input, and a name with no entry all give
  // null.
  EXPECT_EQ(_quib_generic_define_start_stop(&link, "scripted", text), nullptr);
  EXPECT_EQ(_quib_generic_define_start_stop(&link, "defined", text), nullptr);
  EXPECT_EQ(_quib_generic_define_start_stop(&link, "absent", text), nullptr);
}

// ---- version lookup ----

quib_version_pattern* match_patterns(quib_version_pattern_head* head, quib_version_pattern* previous,
                                     const char* name) {
  // Starts at the list head on the first call and after previous on later calls, so repeated calls
  // walk every match in turn. Only "*" or an exact name matches.
  for (quib_version_pattern* p = previous ? previous->next : head->list; p; p = p->next)
    if (strcmp(p->pattern, "*") == 0 || strcmp(p->pattern, name) == 0) return p;
  return nullptr;
}

// Builds a node on the stack whose globals and locals lists use the plain matcher above.
quib_version_node version_node_of(quib_version_node* next, const char* name, quib_version_pattern* globals,
                                  quib_version_pattern* locals) {
  quib_version_node node{};
  node.next = next;
  node.name = name;
  node.globals.list = globals;
  node.locals.list = locals;
  node.match = match_patterns;
  return node;
}

TEST(GenericLinkVersions, LastMatchOfEachKindWithLiteralsFirst) {
  // Of the pattern fields, only next and the pattern text are named by the test; the checks below
  // show the effect of the rest.
  quib_version_pattern foo{nullptr, "foo", 1, 0, 0, 1};
  quib_version_pattern star_local{nullptr, "*", 0, 0, 0, 1};
  quib_version_pattern star_global{nullptr, "*", 0, 1, 0, 1};
  quib_version_node v3 = version_node_of(nullptr, "V3", &star_global, nullptr);
  quib_version_node v2 = version_node_of(nullptr, "V2", nullptr, &star_local);
  quib_version_node v1 = version_node_of(&v2, "V1", &foo, nullptr);
  bool hide = true;
  // foo matches a global pattern in V1, so V1 is returned, hide is cleared and the pattern's
  // script flag is set.
  EXPECT_EQ(quib_version_for_symbol(&v1, "foo", &hide), &v1);
  EXPECT_FALSE(hide);
  EXPECT_TRUE(foo.script);
  // bar matches only V2's local "*", so V2 comes back and hide is set; the hides helper agrees.
  EXPECT_EQ(quib_version_for_symbol(&v1, "bar", &hide), &v2);
  EXPECT_TRUE(hide);
  EXPECT_TRUE(quib_version_script_hides_symbol(&v1, "bar"));
  // A star global beats a star local; a versioned pattern hides.
  v2.next = &v3;
  EXPECT_EQ(quib_version_for_symbol(&v1, "bar", &hide), &v3);
  EXPECT_TRUE(hide);
  // An empty version list gives null.
  EXPECT_EQ(quib_version_for_symbol(nullptr, "bar", &hide), nullptr);
}

// ---- policies ----

TEST(GenericLinkPolicy, KeepMemoryAgainstTheCacheLimit) {
  sectest::test_file a, b;
  // Memory pools of 100 and 50, with b chained after a as the next input.
  a->pool_total = 100;
  b->pool_total = 50;
  a->next_input = b;
  quib_link_context link{};
  link.keep_memory = 1;
  // An unlimited cache allows memory to be kept.
  link.max_cache_size = ~uint64_t{0};
  EXPECT_TRUE(quib_link_may_keep_memory(&link));
  // A zero limit refuses, and it also clears keep_memory, so the following call refuses too.
  link.max_cache_size = 0;
  EXPECT_FALSE(quib_link_may_keep_memory(&link));
  EXPECT_EQ(link.keep_memory, 0);
  EXPECT_FALSE(quib_link_may_keep_memory(&link));

  link.keep_memory = 1;
  // Pools of 100 and 50 add up to 150, which fits a limit of 200. Once cache_size is 60 the answer
  // turns false and keep_memory is cleared again.
  link.first_input = a;
  link.max_cache_size = 200;
  EXPECT_TRUE(quib_link_may_keep_memory(&link));
  link.cache_size = 60;
  EXPECT_FALSE(quib_link_may_keep_memory(&link));
  EXPECT_EQ(link.keep_memory, 0);
  // Unchains a from b before both test files go out of scope.
  a->next_input = nullptr;
}

TEST(GenericLinkPolicy, ByteOrderOfInputAgainstOutput) {
  quibtest::capture_messages cm;
  sectest::test_file big{&sectest::big_target()}, little{&sectest::little_target()};
  // The binary vector: an input made with it passes against a big-endian output.
  sectest::test_file unknown{&quib_binary_vec};
  little->name = "little.o";
  quib_link_context link{};
  link.output = big;
  EXPECT_TRUE(quib_check_input_byte_order(big, &link));
  EXPECT_TRUE(quib_check_input_byte_order(unknown, &link));
  // A little-endian input against a big-endian output fails with QUIB_ERR_WRONG_FORMAT and reports
  // the input's name.
  EXPECT_FALSE(quib_check_input_byte_order(little, &link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  link.output = little;
  // With the output switched to little, the big input fails in turn; it keeps the test file's
  // default name, which the second message shows as test.o.
  EXPECT_FALSE(quib_check_input_byte_order(big, &link));
  EXPECT_EQ(quibtest::captured_messages(),
            (strings{"little.o: compiled for a little endian system and target is big endian",
                     "test.o: compiled for a big endian system and target is little endian"}));
}

TEST(GenericLinkPolicy, KeptSectionNearAnExcludedOne) {
  sectest::log_scope ls;
  sectest::test_file o{&sectest::big_target(), QUIB_DIR_WRITE};
  // Four sections at 0x100, 0x200, 0x300 and 0x400: code, excluded, data and bss, where bss is
  // allocated but not loaded.
  quib_section* text = quib_section_create_with_flags(o, ".text", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE);
  quib_section* gone = quib_section_create_with_flags(o, ".gone", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_EXCLUDE);
  quib_section* data = quib_section_create_with_flags(o, ".data", QUIB_SEC_ALLOC | QUIB_SEC_LOAD);
  quib_section* bss = quib_section_create_with_flags(o, ".bss", QUIB_SEC_ALLOC);
  text->vma = 0x100;
  gone->vma = 0x200;
  data->vma = 0x300;
  bss->vma = 0x400;
  // Take .gone out of the list.
  text->next = data;
  data->prev = text;
  // Neighbours differ only in the code bit: the one that matches .gone (data).
  EXPECT_EQ(_quib_pick_kept_section_near(o, gone, 0x200), data);
  // With the data section gone too, the nearest loaded one before it wins
  // over a following one that is not loaded.
  gone->flags &= ~QUIB_SEC_CODE;
  text->next = bss;
  bss->prev = text;
  EXPECT_EQ(_quib_pick_kept_section_near(o, gone, 0x200), text);

  // A symbol in a section whose output section left the output moves and keeps its address.
  quib_link_context link{};
  link.link_table = _quib_generic_link_table_create(o);
  quib_section in{};
  in.output_section = gone;
  // The input section sits 0x10 into .gone, whose output section was dropped.
  in.output_offset = 0x10;
  quib_link_sym* e = quib_link_table_lookup(link.link_table, "moved", true, false, false);
  e->state = QUIB_LINK_DEFINED;
  e->section = &in;
  e->value = 4;
  _quib_move_syms_off_excluded_sections(o, &link);
  EXPECT_EQ(e->section, text);
  // Worked number: the address is 0x200 + 0x10 + 4 = 0x214. Moved to .text at 0x100, the value
  // becomes 0x114 and the address stays the same.
  EXPECT_EQ(e->value, 0x214u - 0x100u);
  _quib_generic_link_table_free(o);
}

// ---- link-once sections ----

TEST(GenericLinkOnce, DuplicatesByKind) {
  struct {
    const char* what;
    uint32_t kind;
    uint64_t size1, size2;
    const char* bytes2;
    strings messages;
  } cases[] = {
      {"discard", QUIB_DUP_DISCARD, 4, 8, "aaaa", {}},
      {"one only", QUIB_DUP_ONE_ONLY, 4, 4, "aaaa", {"error %pB: ignoring duplicate section `%pA'\n | two.o | .once"}},
      {"same size, same", QUIB_DUP_SAME_SIZE, 4, 4, "bbbb", {}},
      {"same size, different",
       QUIB_DUP_SAME_SIZE,
       4,
       8,
       "aaaaaaaa",
       {"error %pB: duplicate section `%pA' has different size\n | two.o | .once"}},
      {"same contents, same", QUIB_DUP_SAME_CONTENTS, 4, 4, "aaaa", {}},
      {"same contents, different",
       QUIB_DUP_SAME_CONTENTS,
       4,
       4,
       "abab",
       {"error %pB: duplicate section `%pA' has different contents\n | two.o | .once"}},
  };
  for (auto& c : cases) {
    linktest::record_scope rs;
    sectest::test_file one, two;
    one->name = "one.o";
    two->name = "two.o";
    uint8_t first_bytes[] = {'a', 'a', 'a', 'a'};
    // Both sections share the name .once and the same link-once kind; only size and contents
    // differ between cases.
    uint32_t flags = QUIB_SEC_LINK_ONCE | c.kind | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY;
    quib_section* s1 = quib_section_create_with_flags(one, ".once", flags);
    quib_section* s2 = quib_section_create_with_flags(two, ".once", flags);
    s1->size = c.size1;
    s1->contents = first_bytes;
    s2->size = c.size2;
    // The second section's contents point at the case's string literal.
    s2->contents = reinterpret_cast<uint8_t*>(const_cast<char*>(c.bytes2));
    quib_link_context link{};
    link.client_ops = &linktest::recording_ops();
    // Each case gets its own already-linked table, freed at the end of the loop body.
    ASSERT_TRUE(quib_already_linked_table_init(&link));
    // The first sighting is not a duplicate and leaves s1 alone.
    EXPECT_FALSE(_quib_generic_section_already_linked(one, s1, &link)) << c.what;
    // The second is a duplicate in every case: s2 records s1 as kept and is sent to the absolute
    // section. For QUIB_DUP_SAME_SIZE with bbbb, the contents differ but the sizes match, so
    // nothing is reported.
    EXPECT_TRUE(_quib_generic_section_already_linked(two, s2, &link)) << c.what;
    EXPECT_EQ(quib_section_extra_of(s2).kept_section, s1) << c.what;
    EXPECT_EQ(s2->output_section, quib_abs_section) << c.what;
    EXPECT_EQ(s1->output_section, nullptr) << c.what;
    // The recorded calls carry the format string followed by the file and section names.
    EXPECT_EQ(record().calls, c.messages) << c.what;
    quib_already_linked_table_free(&link);
  }
}

TEST(GenericLinkOnce, OnlyLinkOnceSectionsOutsideGroupsTakePart) {
  sectest::test_file one;
  quib_section* plain = quib_section_create_with_flags(one, ".text", 0);
  quib_section* grouped = quib_section_create_with_flags(one, ".g", QUIB_SEC_LINK_ONCE | QUIB_SEC_GROUP);
  quib_link_context link{};
  link.client_ops = &linktest::recording_ops();
  // Neither a plain section nor a grouped link-once one counts as already linked, even when seen a
  // second time.
  EXPECT_FALSE(_quib_generic_section_already_linked(one, plain, &link));
  EXPECT_FALSE(_quib_generic_section_already_linked(one, plain, &link));
  EXPECT_FALSE(_quib_generic_section_already_linked(one, grouped, &link));
  EXPECT_FALSE(_quib_generic_section_already_linked(one, grouped, &link));
  // The table is made by the first lookup and lives in the link context.
  EXPECT_EQ(quib_already_linked_table_lookup(&link, ".text")->first, nullptr);
  // The lookup above left a table in the link context, and freeing it resets the pointer to null.
  EXPECT_NE(link.already_linked_table, nullptr);
  quib_already_linked_table_free(&link);
  EXPECT_EQ(link.already_linked_table, nullptr);
}

// ---- the final link ----

// Two toy inputs into a Tektronix hex output: .text = in1 .text, a fill, in2 .text.
class GenericFinalLink : public GenericLink {
 protected:
  // Owns the in-memory Tektronix hex output; hexf is its file.
  std::unique_ptr<quibtest::memory_output> hex_owner;
  quib* hexf = nullptr;
  quib* in1 = nullptr;
  quib* in2 = nullptr;
  // The fill pattern for the gap between the two copied sections.
  const uint8_t pattern[4] = {1, 2, 3, 4};

  // A fresh output, fresh inputs and a fresh table.
  void build() {
    // Dropping the previous output and inputs first lets a test call build() once per case.
    release();
    hex_owner = std::make_unique<quibtest::memory_output>("tekhex", "out.hex");
    hexf = hex_owner->file;
    link.output = hexf;
    // The fixture's table on out is freed because the link now uses a table made on hexf.
    if (out->link_table) _quib_generic_link_table_free(out);
    link.link_table = _quib_generic_link_table_create(hexf);
    // in1 defines f at 0 and needs g; in2 defines g at 2 and defines f again at 3, so f is defined
    // twice.
    in1 = object("S .text a1a2a3a4\nD f .text 0\nU g\nL .Llabel .text 1\nL keep_me .text 2\n", "one.o");
    in2 = object("S .text b1b2b3b4\nD g .text 2\nD f .text 3\n", "two.o");
    // first_input starts the chain in1, then in2.
    in1->next_input = in2;
    link.first_input = in1;
    ASSERT_TRUE(add(in1));
    ASSERT_TRUE(add(in2));
    // Output .text at 0x1000 with 18 bytes: 4 from in1, a 10-byte fill, then 4 from in2.
    quib_section* text = hex_owner->add(".text", 0x1000, 18);
    quib_section* t1 = quib_section_by_name(in1, ".text");
    quib_section* t2 = quib_section_by_name(in2, ".text");
    t1->output_section = text;
    t1->output_offset = 0;
    t2->output_section = text;
    t2->output_offset = 14;
    // Three link orders in output offset order: copy t1 at 0, fill 10 bytes at 4, copy t2 at 14.
    quib_link_order* o = quib_new_link_order(hexf, text);
    o->kind = QUIB_LINK_ORDER_SECTION;
    o->size = 4;
    o->input_section = t1;
    o = quib_new_link_order(hexf, text);
    o->kind = QUIB_LINK_ORDER_DATA;
    o->offset = 4;
    o->size = 10;
    o->fill.fill_size = 4;
    o->fill.fill_bytes = pattern;
    o = quib_new_link_order(hexf, text);
    o->kind = QUIB_LINK_ORDER_SECTION;
    o->offset = 14;
    o->size = 4;
    o->input_section = t2;
  }
  void release() {
    if (!hexf) return;
    if (hexf->link_table) _quib_generic_link_table_free(hexf);
    link.link_table = nullptr;
    hexf->symbols = nullptr;  // the output's pool owns the array
    hexf->symbol_count = 0;
    hex_owner.reset();
    hexf = nullptr;
    // The inputs are closed here and the list is cleared, so the base TearDown has nothing left to
    // close.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) quib_close_file(*it);
    opened.clear();
  }
  void TearDown() override {
    release();
    GenericLink::TearDown();
  }
  // Formats each output symbol as name@section+value.
  strings output_symbols() {
    strings names;
    for (uint32_t i = 0; i < hexf->symbol_count; i++) {
      quib_symbol* s = hexf->symbols[i];
      names.push_back(std::string(s->name) + "@" + s->section->name + "+" + std::to_string(s->value));
    }
    // The symbol array ends with a null past the last symbol.
    EXPECT_EQ(hexf->symbols[hexf->symbol_count], nullptr);
    return names;
  }
};

TEST_F(GenericFinalLink, ContentsThroughLinkOrdersWithAFill) {
  build();
  ASSERT_TRUE(hexf->target->final_link(hexf, &link));
  ASSERT_EQ(record().calls.size(), 1u);
  // The one recorded call reports f as defined more than once, pointing at two.o's definition at
  // .text 3.
  EXPECT_EQ(record().calls[0].rfind("multiple f ", 0), 0u);
  EXPECT_NE(record().calls[0].find("two.o .text 3"), std::string::npos);
  // The hex text is finished here and then read back through the Tektronix hex reader.
  ASSERT_TRUE(hex_owner->close_contents());
  quibtest::memory_input back(hex_owner->text(), "tekhex");
  ASSERT_TRUE(back.check());
  quib_section* s = quib_section_by_name(back.file, ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vma, 0x1000u);
  // Worked bytes: a1..a4, then the 4-byte pattern repeated and cut off at 10 bytes (1 2 3 4 1 2 3
  // 4 1 2), then b1..b4, 18 bytes at 0x1000.
  EXPECT_EQ(back.contents(s), std::string("\xa1\xa2\xa3\xa4\x01\x02\x03\x04\x01\x02\x03\x04\x01\x02"
                                          "\xb1\xb2\xb3\xb4",
                                          18));
  // Locals of the inputs, then each global once from the table (the default
  // discard setting keeps local labels outside merged sections).
  EXPECT_EQ(output_symbols(), (strings{".Llabel@.text+1", "keep_me@.text+2", "f@.text+0", "g@.text+2"}));
  // The copied input section is marked as used by the link.
  EXPECT_TRUE(quib_section_by_name(in1, ".text")->linker_mark);
}

TEST_F(GenericFinalLink, StripAndDiscardSettings) {
  struct {
    const char* what;
    uint8_t strip, discard;
    strings symbols;
  } cases[] = {
      {"strip all", QUIB_STRIP_ALL, QUIB_DISCARD_SEC_MERGE, {}},
      {"strip all but the kept", QUIB_STRIP_SOME, QUIB_DISCARD_SEC_MERGE, {"keep_me@.text+2", "g@.text+2"}},
      {"discard local labels",
       QUIB_STRIP_NONE,
       QUIB_DISCARD_LOCAL_LABELS,
       {"keep_me@.text+2", "f@.text+0", "g@.text+2"}},
      {"discard all locals", QUIB_STRIP_NONE, QUIB_DISCARD_ALL, {"f@.text+0", "g@.text+2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The keep table lists keep_me and g; it is made fresh for each case and released at the end
    // of the loop body.
    quib_hash_table keep{};
    ASSERT_TRUE(quib_hash_table_init_default(&keep, quib_hash_entry_init_base, sizeof(quib_hash_entry)));
    quib_hash_table_lookup(&keep, "keep_me", true, false);
    quib_hash_table_lookup(&keep, "g", true, false);
    // build() comes after the keep table is made but before the strip settings, since it replaces
    // the output and table.
    build();
    link.strip = c.strip;
    link.discard = c.discard;
    link.keep_table = &keep;
    EXPECT_TRUE(hexf->target->final_link(hexf, &link));
    // QUIB_STRIP_SOME keeps only names in the keep table, so f and .Llabel go. Discarding local
    // labels drops .Llabel, and discarding all locals drops keep_me as well.
    EXPECT_EQ(output_symbols(), c.symbols);
    // Unhooked before release so link does not point at a freed table.
    link.keep_table = nullptr;
    quib_hash_table_release(&keep);
  }
}

// Fill rules: the pattern repeats to fill the size, it is cut off when longer than the size, and
// an empty pattern gives zero bytes.
TEST_F(GenericFinalLink, FillPatterns) {
  struct {
    uint32_t size;
    std::vector<uint8_t> pattern;
    std::string bytes;
  } cases[] = {
      {10, {1, 2, 3, 4}, std::string("\x01\x02\x03\x04\x01\x02\x03\x04\x01\x02", 10)},
      {4, {7}, "\x07\x07\x07\x07"},
      {3, {5, 6, 7, 8, 9}, "\x05\x06\x07"},
      {5, {}, std::string(5, '\0')},
  };
  for (auto& c : cases) {
    quibtest::memory_output o("tekhex", "fill.hex");
    quib_section* s = o.add(".data", 0x10, c.size);
    quib_link_order* order = quib_new_link_order(o.file, s);
    order->kind = QUIB_LINK_ORDER_DATA;
    order->size = c.size;
    order->fill.fill_size = static_cast<uint32_t>(c.pattern.size());
    order->fill.fill_bytes = c.pattern.data();
    // Runs the single data order directly, without a full final link.
    ASSERT_TRUE(_quib_default_link_order(o.file, &link, s, order));
    ASSERT_TRUE(o.close_contents());
    quibtest::memory_input back(o.text(), "tekhex");
    ASSERT_TRUE(back.check());
    EXPECT_EQ(back.contents(quib_section_by_name(back.file, ".data")), c.bytes);
  }
}

TEST_F(GenericFinalLink, RelocatableCopyIntoASectionWithoutRelocations) {
  build();
  link.output_kind = QUIB_OUTPUT_RELOCATABLE;
  quib_section* t1 = quib_section_by_name(in1, ".text");
  // Pretends t1 has a relocation, so a relocatable link must carry it across formats.
  t1->reloc_count = 1;
  quibtest::capture_messages cm;
  EXPECT_FALSE(
      _quib_default_link_order(hexf, &link, t1->output_section, quib_section_extra_of(t1->output_section).map_head));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  // The toy input and the tekhex output differ, so the relocatable copy is refused with
  // QUIB_ERR_WRONG_FORMAT.
  EXPECT_EQ(quibtest::captured_messages(), strings{"attempt to do relocatable link with toy input and tekhex output"});
  // Restored so that later steps see t1 without relocations again.
  t1->reloc_count = 0;
}

TEST_F(GenericFinalLink, FailureToMakeAGlobalFailsTheLink) {
  build();
  // A global that no input symbol stands for must be made by the output.
  quib_link_sym* e = quib_link_table_lookup(link.link_table, "made", true, false, false);
  e->state = QUIB_LINK_DEFINED;
  e->section = quib_abs_section;
  e->value = 7;
  // A copy of the tekhex vector whose new_symbol always fails with QUIB_ERR_NO_MEMORY; the lambda
  // captures nothing, so it converts to a plain function pointer.
  static const quib_target failing = [] {
    quib_target t = quib_tekhex_vec;
    t.new_symbol = [](quib*) -> quib_symbol* {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return nullptr;
    };
    return t;
  }();
  const quib_target* saved = hexf->target;
  hexf->target = &failing;
  // Making the output symbol for made fails, and the whole final link returns false.
  EXPECT_FALSE(_quib_generic_final_link(hexf, &link));
  // The original vector is put back before the output is torn down.
  hexf->target = saved;
}

TEST_F(GenericFinalLink, MadeGlobalIsKeptInItsEntry) {
  build();
  quib_link_sym* e = quib_link_table_lookup(link.link_table, "made", true, false, false);
  e->state = QUIB_LINK_DEFINED;
  e->section = quib_abs_section;
  e->value = 7;
  // No input symbol stands for made, so the final link creates one from the entry's value and
  // section.
  ASSERT_TRUE(_quib_generic_final_link(hexf, &link));
  auto* g = static_cast<quib_generic_link_sym*>(e);
  ASSERT_NE(g->output_symbol, nullptr);
  EXPECT_STREQ(g->output_symbol->name, "made");
  EXPECT_EQ(g->output_symbol->value, 7u);
  // The entry keeps the symbol it produced and is marked as written.
  EXPECT_TRUE(g->written);
}

TEST_F(GenericLink, IndirectSymbolsTakeTheirTargetsState) {
  quibtest::memory_output hex("tekhex", "alias.hex");
  link.output = hex.file;
  // The fixture's table on out is freed; TearDown frees out's table only if it is still set.
  _quib_generic_link_table_free(out);
  link.link_table = _quib_generic_link_table_create(hex.file);
  // Two indirect records: alias points at the defined real, and dangling points at nowhere, which
  // nothing defines.
  quib* in = object("S .text 00\nD real .text 0\nI alias real\nI dangling nowhere\n");
  link.first_input = in;
  ASSERT_TRUE(add(in));
  ASSERT_EQ(get("alias")->state, QUIB_LINK_INDIRECT);
  // Being the target of an indirect symbol enters nowhere as an undefined name.
  ASSERT_EQ(get("nowhere")->state, QUIB_LINK_UNDEFINED);
  ASSERT_TRUE(_quib_generic_final_link(hex.file, &link));
  strings names;
  for (uint32_t i = 0; i < hex.file->symbol_count; i++) {
    quib_symbol* s = hex.file->symbols[i];
    names.push_back(std::string(s->name) + "@" + s->section->name);
  }
  // The alias of a definition reads as that definition; an alias of a name
  // nobody defines stays undefined.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (strings{"alias@.text", "dangling@*UND*", "nowhere@*UND*", "real@.text"}));
  hex.file->symbols = nullptr;  // the output's pool owns the array
  _quib_generic_link_table_free(hex.file);
}

// ---- relocation link orders ----

constexpr reloc_howto in_place_32 = {.type = 1,
                                     .field_bytes = 4,
                                     .value_bits = 32,
                                     .overflow_kind = QUIB_OVF_BITFIELD,
                                     .addend_in_contents = 1,
                                     .addend_mask = 0xffffffff,
                                     .field_mask = 0xffffffff,
                                     .name = "IN_PLACE_32"};
// In-place 16-bit field checked as unsigned, so 0x12345 overflows it.
constexpr reloc_howto in_place_16 = {.type = 2,
                                     .field_bytes = 2,
                                     .value_bits = 16,
                                     .overflow_kind = QUIB_OVF_UNSIGNED,
                                     .addend_in_contents = 1,
                                     .addend_mask = 0xffff,
                                     .field_mask = 0xffff,
                                     .name = "IN_PLACE_16"};
// Keeps the addend in the relocation itself rather than in the contents.
constexpr reloc_howto separate_32 = {
    .type = 3, .field_bytes = 4, .value_bits = 32, .field_mask = 0xffffffff, .name = "SEPARATE_32"};

// Maps a relocation code to one of the three howtos; any other code, such as the 8-bit one, gives
// null.
const reloc_howto* test_howto(quib*, uint32_t code) {
  switch (code) {
    case QUIB_RELOC_32:
      return &in_place_32;
    case QUIB_RELOC_16:
      return &in_place_16;
    case QUIB_RELOC_32_PCREL:
      return &separate_32;
    default:
      return nullptr;
  }
}

TEST(GenericLinkRelocOrders, SectionAndSymbolRelocations) {
  linktest::record_scope rs;
  sectest::log_scope ls;
  // The big-endian test target with this howto lookup, kept static so the pointer taken by o stays
  // valid.
  static const quib_target with_howtos = [] {
    quib_target t = sectest::big_target();
    t.howto_by_code = test_howto;
    return t;
  }();
  sectest::test_file o{&with_howtos, QUIB_DIR_WRITE};
  quib_section* data = quib_section_create_with_flags(o, ".data", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC);
  data->size = 16;
  // 16 bytes of zeroed contents, plus room for up to 8 output relocations.
  uint8_t bytes[16] = {};
  data->contents = bytes;
  quib_reloc* slots[8] = {};
  quib_section_extra_for(data)->out_relocs = slots;
  quib_link_context link{};
  link.output_kind = QUIB_OUTPUT_RELOCATABLE;
  link.client_ops = &linktest::recording_ops();
  link.link_table = _quib_generic_link_table_create(o);
  quib_symbol kept_symbol{};
  auto* kept = static_cast<quib_generic_link_sym*>(quib_link_table_lookup(link.link_table, "kept", true, false, false));
  // kept has an output symbol and is marked written; stripped has neither.
  kept->written = true;
  kept->output_symbol = &kept_symbol;
  quib_link_table_lookup(link.link_table, "stripped", true, false, false);

  // Appends a link order of the given kind at the given offset in .data.
  auto order = [&](uint32_t kind, uint64_t offset, quib_reloc_request* request) {
    quib_link_order* lo = quib_new_link_order(o, data);
    lo->kind = kind;
    lo->offset = offset;
    lo->reloc_request = request;
    return lo;
  };
  // Requests: a 32-bit in-place section reloc at 4, a separate-addend reloc to kept with -8, a
  // 16-bit reloc with an addend too big for it, one against the unwritten stripped, and one whose
  // code has no howto.
  quib_reloc_request in_place{QUIB_RELOC_32, {.target_section = data}, 0x11223344};
  quib_reloc_request to_symbol{QUIB_RELOC_32_PCREL, {.target_name = "kept"}, -8};
  quib_reloc_request overflowing{QUIB_RELOC_16, {.target_section = data}, 0x12345};
  quib_reloc_request omitted{QUIB_RELOC_32_PCREL, {.target_name = "stripped"}, 0};
  quib_reloc_request unknown{QUIB_RELOC_8, {.target_section = data}, 0};

  ASSERT_TRUE(_quib_generic_reloc_link_order(o, &link, data, order(QUIB_LINK_ORDER_SECTION_RELOC, 4, &in_place)));
  ASSERT_TRUE(_quib_generic_reloc_link_order(o, &link, data, order(QUIB_LINK_ORDER_SYMBOL_RELOC, 8, &to_symbol)));
  // Overflow is reported to the client but does not fail the order.
  ASSERT_TRUE(_quib_generic_reloc_link_order(o, &link, data, order(QUIB_LINK_ORDER_SECTION_RELOC, 12, &overflowing)));
  // A symbol reloc against an entry with no output symbol is reported as omitted and fails with
  // QUIB_ERR_BAD_VALUE.
  EXPECT_FALSE(_quib_generic_reloc_link_order(o, &link, data, order(QUIB_LINK_ORDER_SYMBOL_RELOC, 0, &omitted)));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(_quib_generic_reloc_link_order(o, &link, data, order(QUIB_LINK_ORDER_SECTION_RELOC, 0, &unknown)));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  // All five link orders are counted, including the two that failed.
  EXPECT_EQ(_quib_count_reloc_link_orders(quib_section_extra_of(data).map_head), 5u);

  // Only the three successful orders produced relocations.
  ASSERT_EQ(data->reloc_count, 3u);
  // The in-place addend went into the contents; the relocation carries none.
  EXPECT_EQ(quib_get_be32(bytes + 4), 0x11223344u);
  EXPECT_EQ(slots[0]->addend, 0);
  EXPECT_EQ(slots[0]->address, 4u);
  // A section relocation points at the section's own symbol slot.
  EXPECT_EQ(slots[0]->symbol_slot, data->symbol_slot);
  EXPECT_EQ(slots[1]->addend, -8);
  // A symbol relocation points at the entry's output_symbol field itself, so it reads whatever
  // symbol that entry holds.
  EXPECT_EQ(slots[1]->symbol_slot, &kept->output_symbol);
  EXPECT_EQ(*slots[1]->symbol_slot, &kept_symbol);
  EXPECT_EQ(slots[2]->howto, &in_place_16);
  // Worked number: 0x12345 (74565 in the message) does not fit 16 bits, and its low 16 bits,
  // 0x2345, are stored.
  EXPECT_EQ(quib_get_be16(bytes + 12), 0x2345u);
  EXPECT_EQ(record().calls, (strings{"overflow - .data IN_PLACE_16 74565 - - 0", "omitted stripped - - 0"}));
  _quib_generic_link_table_free(o);
}

// ---- an llvm-ar archive of clang objects ----

TEST(GenericLinkElf, LlvmArChainInReverseOrderPullsExactlyTheNeededMembers) {
  linktest::record_scope rs;
  // The generic ELF vector, linking through the generic add-symbols step.
  static const quib_target elf_generic = [] {
    // The 32-bit big-endian ELF vector, with its add-symbols step replaced by the generic one.
    quib_target t = quib_elf32_big_vec;
    t.link_add_symbols = _quib_generic_link_add_symbols;
    return t;
  }();
  quibtest::registry_scope registry{&elf_generic};
  std::string dir = ektest::scratch_dir("llvm-ar-chain");
  ASSERT_FALSE(dir.empty());
  std::string lib = dir + "/libchain.a";
  std::string members;
  // Members go in as c, b, a, unused, the same reversed order as the toy chain test.
  for (const char* m : {"chain_c", "chain_b", "chain_a", "chain_unused"})
    members += " " + ektest::fixture(std::string("genlink/") + m + ".o");
  // rcs creates the archive, inserts the members and writes a symbol index, which the archive
  // search needs.
  auto r = ektest::run("llvm-ar rcs " + lib + members);
  ASSERT_EQ(r.status, 0) << r.output;

  sectest::test_file out{&elf_generic, QUIB_DIR_WRITE};
  quib_link_context link{};
  link.client_ops = &linktest::recording_ops();
  link.output = out;
  link.link_table = _quib_generic_link_table_create(out);
  quib* main = quib_open_for_reading(ektest::fixture("genlink/chain_main.o").c_str(), elf_generic.name);
  quib* archive = quib_open_for_reading(lib.c_str(), elf_generic.name);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(quib_format_check(main, QUIB_FORMAT_OBJECT));
  ASSERT_TRUE(quib_format_check(archive, QUIB_FORMAT_ARCHIVE));
  ASSERT_TRUE(main->target->link_add_symbols(main, &link));
  ASSERT_TRUE(archive->target->link_add_symbols(archive, &link)) << quib_error_message(quib_error_code());
  // Same a, b, c include order as the toy chain, now through a real ELF archive.
  EXPECT_EQ(record().calls, (strings{"include chain_a", "include chain_b", "include chain_c"}));
  for (const char* n : {"start", "chain_a", "chain_b", "chain_c"}) {
    quib_link_sym* e = quib_link_table_lookup(link.link_table, n, false, false, false);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->state, QUIB_LINK_DEFINED) << n;
  }
  EXPECT_EQ(quib_link_table_lookup(link.link_table, "chain_unused", false, false, false), nullptr);
  EXPECT_EQ(quib_link_table_lookup(link.link_table, "chain_nowhere", false, false, false), nullptr);
  // The archive is closed before main, and the table after both.
  quib_close_file(archive);
  quib_close_file(main);
  _quib_generic_link_table_free(out);
}

// ---- relocated contents outside a link ----

TEST_F(GenericLink, SimpleRelocatedContentsOfAFileWithoutRelocations) {
  quib* o = object("S .debug_info 0a0b0c\n");
  quib_section* s = quib_section_by_name(o, ".debug_info");
  quib_link_table* before = o->link_table;
  // With no buffer passed, the contents come back in freshly allocated memory that the caller
  // frees.
  uint8_t* data = quib_simple_relocated_section_contents(o, s, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "\x0a\x0b\x0c");
  free(data);
  // A file without relocations is read as it stands and gets no link table.
  EXPECT_EQ(o->link_table, before);

  // Marked relocatable with relocations: the mini-link runs and puts every
  // section back.
  o->flags |= QUIB_F_HAS_RELOCS;
  s->flags |= QUIB_SEC_RELOC;
  // A sentinel output section and offset let the test see that the mini-link restores each
  // section's output mapping.
  quib_section sentinel{};
  s->output_section = &sentinel;
  s->output_offset = 5;
  uint8_t buffer[3] = {};
  // With a buffer passed, the same buffer is filled and returned.
  EXPECT_EQ(quib_simple_relocated_section_contents(o, s, buffer, nullptr), buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "\x0a\x0b\x0c");
  EXPECT_EQ(s->output_section, &sentinel);
  EXPECT_EQ(s->output_offset, 5u);
  EXPECT_EQ(o->link_table, before);
  // The file is left unmarked as linker output and with its previous link table.
  EXPECT_EQ(o->linker_output, 0);
}

}  // namespace
