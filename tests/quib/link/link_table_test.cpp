// Symbol resolution through the link hash table: sequences of incoming symbols
// and the entry state, undefined list and client reports they leave; commons,
// wrapping, indirect and warning symbols, notices, constructors, the walk,
// the undefined-list repair and the table's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/hash.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "tests/quib/link_client_fake.h"
#include "tests/quib/section_fakes.h"

using linktest::record;
using sectest::test_file;
using strings = std::vector<std::string>;

namespace {

// An output with a generic link table and two inputs with .text and .data.
struct scene {
  // Client calls and library messages are captured for each scene and released with it.
  linktest::record_scope rs;
  sectest::log_scope ls;
  test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  // Two inputs on the default test target, named in1.o and in2.o in the constructor.
  test_file in1, in2;
  quib_link_context link{};
  quib_link_table* table = nullptr;
  quib_section* text1;
  quib_section* data1;
  quib_section* text2;
  scene() {
    out->name = "out";
    in1->name = "in1.o";
    in2->name = "in2.o";
    // Creates the generic table on out; every lookup and addition in the scene goes through it.
    table = _quib_generic_link_table_create(out);
    link.link_table = table;
    link.client_ops = &linktest::recording_ops();
    link.output = out;
    text1 = quib_section_create_with_flags(in1, ".text", QUIB_SEC_CODE | QUIB_SEC_ALLOC);
    data1 = quib_section_create_with_flags(in1, ".data", QUIB_SEC_DATA | QUIB_SEC_ALLOC);
    text2 = quib_section_create_with_flags(in2, ".text", QUIB_SEC_CODE | QUIB_SEC_ALLOC);
  }
  // Frees the table only while out still holds one.
  ~scene() {
    if (out->link_table) _quib_generic_link_table_free(out);
  }
  // Parameters follow the library's order except that the slot comes last; copy has the table keep
  // its own copy of string, and collect turns on recognition of constructor names.
  bool add(quib* in, const char* name, uint32_t flags, quib_section* section, uint64_t value,
           const char* string = nullptr, quib_link_sym** slot = nullptr, bool copy = false, bool collect = false) {
    return _quib_generic_link_add_one_symbol(&link, in, name, flags, section, value, string, copy, collect, slot);
  }
  // Helpers for each kind of incoming symbol: a common's value is its size, an indirect symbol's
  // string is the target's name and a warning symbol's string is its text.
  bool undef(quib* in, const char* name) { return add(in, name, QUIB_SYM_GLOBAL, quib_und_section, 0); }
  bool weak_undef(quib* in, const char* name) { return add(in, name, QUIB_SYM_WEAK, quib_und_section, 0); }
  bool def(quib* in, const char* name, quib_section* s, uint64_t v) { return add(in, name, QUIB_SYM_GLOBAL, s, v); }
  bool weak_def(quib* in, const char* name, quib_section* s, uint64_t v) { return add(in, name, QUIB_SYM_WEAK, s, v); }
  bool common(quib* in, const char* name, uint64_t size) {
    return add(in, name, QUIB_SYM_GLOBAL, quib_com_section, size);
  }
  bool indirect(quib* in, const char* name, const char* target) {
    return add(in, name, QUIB_SYM_INDIRECT, quib_ind_section, 0, target);
  }
  bool warning(quib* in, const char* name, const char* text, quib_link_sym** slot = nullptr, bool copy = false) {
    return add(in, name, QUIB_SYM_WARNING, quib_und_section, 0, text, slot, copy);
  }
  // Looks up without creating, copying or following aliases.
  quib_link_sym* get(const char* name) { return quib_link_table_lookup(table, name, false, false, false); }
  strings undefined_list() {
    strings names;
    // Ends at the tail rather than at a null link: a marked entry points undefined_next at itself,
    // and only entries from head to tail count as listed.
    for (quib_link_sym* e = table->undefined_head; e; e = e == table->undefined_tail ? nullptr : e->undefined_next)
      names.push_back(e->string);
    return names;
  }
};

// ---- definitions, references and commons as sequences ----

enum step_kind { UNDEF, WEAK_UNDEF, DEF, WEAK_DEF, COMMON };

struct step {
  step_kind kind;
  int input;       // 1 or 2
  uint64_t value;  // offset in .text, or the common's size
};

// Each case feeds its steps for the one name x, then checks the entry's state, its definition or
// common, its place on the list and the client calls. A common's alignment power grows with its
// size: 1 byte gives 0, 3 gives 2, 8 gives 3, while 24 gives 4, the same as 16.
TEST(QuibLinkResolve, SequencesOfOneName) {
  struct {
    const char* what;
    std::vector<step> steps;
    uint8_t state;
    int owner;       // input of the definition or common, or the referencing one
    uint64_t value;  // value or size
    uint32_t power;  // for commons
    bool listed;     // on the undefined list
    strings calls;
  } cases[] = {
      {"strong after weak replaces it", {{WEAK_DEF, 1, 4}, {DEF, 2, 8}}, QUIB_LINK_DEFINED, 2, 8, 0, false, {}},
      {"weak after strong changes nothing", {{DEF, 1, 4}, {WEAK_DEF, 2, 8}}, QUIB_LINK_DEFINED, 1, 4, 0, false, {}},
      {"weak after weak keeps the first", {{WEAK_DEF, 1, 4}, {WEAK_DEF, 2, 8}}, QUIB_LINK_DEFWEAK, 1, 4, 0, false, {}},
      {"two strong definitions",
       {{DEF, 1, 4}, {DEF, 2, 8}},
       QUIB_LINK_DEFINED,
       1,
       4,
       0,
       false,
       {"multiple x in2.o .text 8"}},
      {"common grows",
       {{COMMON, 1, 8}, {COMMON, 2, 24}},
       QUIB_LINK_COMMON,
       2,
       24,
       4,
       true,
       {"common x in2.o kind 5 size 24"}},
      {"smaller common keeps the size",
       {{COMMON, 1, 24}, {COMMON, 2, 8}},
       QUIB_LINK_COMMON,
       1,
       24,
       4,
       true,
       {"common x in2.o kind 5 size 8"}},
      {"common of 3 bytes", {{COMMON, 1, 3}}, QUIB_LINK_COMMON, 1, 3, 2, true, {}},
      {"common of 8 bytes", {{COMMON, 1, 8}}, QUIB_LINK_COMMON, 1, 8, 3, true, {}},
      {"common of 1 byte", {{COMMON, 1, 1}}, QUIB_LINK_COMMON, 1, 1, 0, true, {}},
      {"common of 0 bytes", {{COMMON, 1, 0}}, QUIB_LINK_COMMON, 1, 0, 0, true, {}},
      {"common after a definition",
       {{DEF, 1, 4}, {COMMON, 2, 16}},
       QUIB_LINK_DEFINED,
       1,
       4,
       0,
       false,
       {"common x in2.o kind 5 size 16"}},
      {"definition after a common",
       {{COMMON, 1, 16}, {DEF, 2, 8}},
       QUIB_LINK_DEFINED,
       2,
       8,
       0,
       true,
       {"common x in2.o kind 3 size 0"}},
      {"common after a weak definition", {{WEAK_DEF, 1, 4}, {COMMON, 2, 16}}, QUIB_LINK_COMMON, 2, 16, 4, false, {}},
      {"weak definition after a common", {{COMMON, 1, 16}, {WEAK_DEF, 2, 4}}, QUIB_LINK_COMMON, 1, 16, 4, true, {}},
      {"reference then definition", {{UNDEF, 1, 0}, {DEF, 2, 8}}, QUIB_LINK_DEFINED, 2, 8, 0, true, {}},
      {"reference then common", {{UNDEF, 1, 0}, {COMMON, 2, 4}}, QUIB_LINK_COMMON, 2, 4, 2, true, {}},
      {"common then reference", {{COMMON, 1, 4}, {UNDEF, 2, 0}}, QUIB_LINK_COMMON, 1, 4, 2, true, {}},
      {"weak reference only", {{WEAK_UNDEF, 1, 0}}, QUIB_LINK_UNDEFWEAK, 1, 0, 0, false, {}},
      {"weak then strong reference", {{WEAK_UNDEF, 1, 0}, {UNDEF, 2, 0}}, QUIB_LINK_UNDEFINED, 2, 0, 0, true, {}},
      {"strong then weak reference", {{UNDEF, 1, 0}, {WEAK_UNDEF, 2, 0}}, QUIB_LINK_UNDEFINED, 1, 0, 0, true, {}},
  };
  // A fresh scene for each case, so nothing carries from one sequence to the next.
  for (auto& c : cases) {
    scene s;
    for (const step& st : c.steps) {
      quib* in = st.input == 1 ? s.in1.f : s.in2.f;
      quib_section* text = st.input == 1 ? s.text1 : s.text2;
      bool ok = false;
      switch (st.kind) {
        case UNDEF:
          ok = s.undef(in, "x");
          break;
        case WEAK_UNDEF:
          ok = s.weak_undef(in, "x");
          break;
        case DEF:
          ok = s.def(in, "x", text, st.value);
          break;
        case WEAK_DEF:
          ok = s.weak_def(in, "x", text, st.value);
          break;
        case COMMON:
          ok = s.common(in, "x", st.value);
          break;
      }
      // Conflicts go to the client rather than failing the call, so every step is expected to
      // succeed.
      EXPECT_TRUE(ok) << c.what;
    }
    quib_link_sym* e = s.get("x");
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->state, c.state) << c.what;
    quib* owner = c.owner == 1 ? s.in1.f : c.owner == 2 ? s.in2.f : nullptr;
    // Definitions are checked by section and value.
    if (c.state == QUIB_LINK_DEFINED || c.state == QUIB_LINK_DEFWEAK) {
      EXPECT_EQ(e->section, c.owner == 1 ? s.text1 : s.text2) << c.what;
      EXPECT_EQ(e->value, c.value) << c.what;
    } else if (c.state == QUIB_LINK_COMMON) {
      EXPECT_EQ(e->size, c.value) << c.what;
      EXPECT_EQ(e->common_info->alignment_power, c.power) << c.what;
      EXPECT_EQ(e->common_info->section->owner, owner) << c.what;
      // What tells the allocation of commons that there are some.
      EXPECT_GT(s.table->commons_made, 0u) << c.what;
      EXPECT_STREQ(e->common_info->section->name, "COMMON") << c.what;
      EXPECT_TRUE(e->common_info->section->flags & QUIB_SEC_ALLOC) << c.what;
    } else {
      EXPECT_EQ(e->ref_file, owner) << c.what;
    }
    if (owner) {
      EXPECT_EQ(quib_link_sym_owner_file(e), owner) << c.what;
    }
    // Once listed, an entry stays on the undefined list even after it is defined or made common,
    // as in "definition after a common" and "reference then definition"; a weak reference alone is
    // not listed.
    EXPECT_EQ(s.undefined_list(), c.listed ? strings{"x"} : strings{}) << c.what;
    // A second strong definition and a common meeting a definition are reported to the client; a
    // weak definition meeting another symbol is silent.
    EXPECT_EQ(record().calls, c.calls) << c.what;
  }
}

// A reference to a name that is already defined does not list it; it marks the entry by pointing
// undefined_next at itself.
TEST(QuibLinkResolve, ReferencesMarkEntriesWithoutListingThem) {
  scene s;
  ASSERT_TRUE(s.def(s.in1, "defined", s.text1, 0));
  ASSERT_TRUE(s.undef(s.in1, "first"));
  ASSERT_TRUE(s.undef(s.in1, "last"));
  quib_link_sym* d = s.get("defined");
  // Defined from the start, so it was never listed.
  EXPECT_EQ(d->undefined_next, nullptr);
  ASSERT_TRUE(s.undef(s.in2, "defined"));
  EXPECT_EQ(d->undefined_next, d);
  // Marking leaves the list's tail where it was.
  EXPECT_EQ(s.table->undefined_tail, s.get("last"));
  EXPECT_EQ(s.undefined_list(), (strings{"first", "last"}));
  EXPECT_EQ(s.get("first")->ref_file, s.in1.f);

  // The tail that becomes defined is still referenced through its place on the list.
  ASSERT_TRUE(s.def(s.in2, "last", s.text2, 0));
  // The tail is not self-marked: its undefined_next stays null.
  ASSERT_TRUE(s.weak_undef(s.in2, "last"));
  EXPECT_EQ(s.get("last")->undefined_next, nullptr);
  EXPECT_TRUE(_quib_link_sym_referenced(s.table, s.get("last")));
  EXPECT_EQ(s.undefined_list(), (strings{"first", "last"}));
}

// A definition from an input replaces one from a script without a multiple-definition report, and
// clears the script and linker bits.
TEST(QuibLinkResolve, ScriptDefinitionGivesWayToAnInput) {
  scene s;
  ASSERT_TRUE(s.def(s.in1, "edata", s.data1, 0x40));
  quib_link_sym* e = s.get("edata");
  // Marks the entry as if a script and the linker had defined it.
  e->script_defined = 1;
  e->linker_defined = 1;
  e->rel_from_abs = 1;
  ASSERT_TRUE(s.def(s.in2, "edata", s.text2, 4));
  EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(e->section, s.text2);
  EXPECT_EQ(e->value, 4u);
  EXPECT_FALSE(e->script_defined);
  EXPECT_FALSE(e->linker_defined);
  EXPECT_TRUE(e->rel_from_abs);  // the front end's bit is left alone
  EXPECT_TRUE(record().calls.empty());
  // Now a real definition: a second one clashes.
  ASSERT_TRUE(s.def(s.in1, "edata", s.text1, 0));
  EXPECT_EQ(record().calls, strings{"multiple edata in1.o .text 0"});
}

// Where a common's allocation goes depends on the section it comes with and on which file wins.
TEST(QuibLinkResolve, CommonSectionChoice) {
  scene s;
  // In the input's own common section: that section, flags untouched.
  quib_section* own = quib_section_create_with_flags(s.in1, ".scommon", QUIB_SEC_COMMON);
  // Value 4 here is the common's size.
  ASSERT_TRUE(s.add(s.in1, "a", QUIB_SYM_GLOBAL, own, 4));
  EXPECT_EQ(s.get("a")->common_info->section, own);
  EXPECT_EQ(own->flags, QUIB_SEC_COMMON);
  // Another file's named common section: the input's section of that name, allocated.
  ASSERT_TRUE(s.add(s.in2, "b", QUIB_SYM_GLOBAL, own, 4));
  quib_section* made = s.get("b")->common_info->section;
  EXPECT_EQ(made->owner, s.in2.f);
  EXPECT_STREQ(made->name, ".scommon");
  EXPECT_TRUE(made->flags & QUIB_SEC_ALLOC);
  // A larger common from in1 moves b's allocation to in1's COMMON.
  ASSERT_TRUE(s.common(s.in1, "b", 64));
  EXPECT_EQ(s.get("b")->common_info->section, quib_section_by_name(s.in1, "COMMON"));
  // 64 bytes gives power 4, the same as 16 and 24 above.
  EXPECT_EQ(s.get("b")->common_info->alignment_power, 4u);
  EXPECT_EQ(quib_link_sym_owner_file(s.get("b")), s.in1.f);
}

// Marker names with two or three leading underscores before gnu_lto_slim are reported outside
// relocatable links, while four underscores are not; in every case the symbol is still entered as
// a common.
TEST(QuibLinkResolve, LtoSlimMarkerOutsideRelocatableLinks) {
  struct {
    const char* name;
    uint8_t kind;
    bool reported;
  } cases[] = {
      {"__gnu_lto_slim", QUIB_OUTPUT_EXECUTABLE, true},
      {"___gnu_lto_slim", QUIB_OUTPUT_SHARED, true},
      {"__gnu_lto_slim", QUIB_OUTPUT_RELOCATABLE, false},
      {"____gnu_lto_slim", QUIB_OUTPUT_EXECUTABLE, false},
  };
  for (auto& c : cases) {
    scene s;
    quibtest::capture_messages cm;
    // Only the output kind differs between cases.
    s.link.output_kind = c.kind;
    ASSERT_TRUE(s.common(s.in1, c.name, 1)) << c.name;
    EXPECT_EQ(s.get(c.name)->state, QUIB_LINK_COMMON) << c.name;
    EXPECT_EQ(quibtest::captured_messages(),
              c.reported ? strings{"in1.o: plugin needed to handle lto object"} : strings{})
        << c.name;
  }
}

// ---- wrapping ----

struct wrap_scene : scene {
  // The set of names to wrap, holding only foo here.
  quib_hash_table wraps{};
  wrap_scene() {
    // Plain hash entries, since only a name's presence in the set is looked at.
    quib_hash_table_init_sized(&wraps, quib_hash_entry_init_base, sizeof(quib_hash_entry), 7);
    quib_hash_table_lookup(&wraps, "foo", true, true);
    // Wrapping applies only while the link context holds this table.
    link.wrap_table = &wraps;
  }
  ~wrap_scene() { quib_hash_table_release(&wraps); }
};

// An undefined reference to a wrapped name is entered as __wrap_foo, and one to __real_foo as foo
// with real_lookup set; the names asked for get no entries of their own.
TEST(QuibLinkWrap, ReferencesGoToTheWrapperAndRealToTheOriginal) {
  wrap_scene s;
  ASSERT_TRUE(s.undef(s.in1, "foo"));
  EXPECT_EQ(s.get("foo"), nullptr);
  ASSERT_NE(s.get("__wrap_foo"), nullptr);
  EXPECT_EQ(s.get("__wrap_foo")->state, QUIB_LINK_UNDEFINED);

  ASSERT_TRUE(s.undef(s.in1, "__real_foo"));
  EXPECT_EQ(s.get("__real_foo"), nullptr);
  quib_link_sym* foo = s.get("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFINED);
  EXPECT_TRUE(foo->real_lookup);

  // Definitions are not wrapped.
  ASSERT_TRUE(s.def(s.in2, "foo", s.text2, 0));
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  // Both references stay listed in the order made, although foo is now defined.
  EXPECT_EQ(s.undefined_list(), (strings{"__wrap_foo", "foo"}));

  // A name outside the set is looked up as it is.
  ASSERT_TRUE(s.undef(s.in1, "bar"));
  EXPECT_EQ(s.get("bar")->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(s.get("__wrap_bar"), nullptr);
  ASSERT_TRUE(s.undef(s.in1, "__real_bar"));
  EXPECT_NE(s.get("__real_bar"), nullptr);

  // Unwrapping: the wrapper gives the original; others come back unchanged.
  EXPECT_EQ(quib_unwrap_link_sym(&s.link, s.in1, s.get("__wrap_foo")), foo);
  EXPECT_EQ(quib_unwrap_link_sym(&s.link, s.in1, s.get("bar")), s.get("bar"));
  // baz joins the set late and only __wrap_baz is entered, so unwrapping finds no baz and gives
  // null.
  quib_hash_table_lookup(&s.wraps, "baz", true, true);
  quib_link_sym* wrap_baz = quib_link_table_lookup(s.table, "__wrap_baz", true, false, false);
  EXPECT_EQ(quib_unwrap_link_sym(&s.link, s.in1, wrap_baz), nullptr);  // no baz entry
}

TEST(QuibLinkWrap, PrefixCharacterAndFollowing) {
  wrap_scene s;
  // With a prefix character set, wrapping keeps it in front: .foo becomes .__wrap_foo and
  // .__real_foo becomes .foo.
  s.link.wrap_char = '.';
  quib_link_sym* e = quib_wrapped_link_table_lookup(s.in1, &s.link, ".foo", true, false, false);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->string, ".__wrap_foo");
  e = quib_wrapped_link_table_lookup(s.in1, &s.link, ".__real_foo", true, false, false);
  EXPECT_STREQ(e->string, ".foo");
  EXPECT_TRUE(e->real_lookup);
  EXPECT_EQ(quib_unwrap_link_sym(&s.link, s.in1, s.get(".__wrap_foo")), e);
  // Without creating, a missing wrapper is not made.
  EXPECT_EQ(quib_wrapped_link_table_lookup(s.in1, &s.link, "foo", false, false, false), nullptr);
  // Following reaches the entry behind an alias and marks that one.
  ASSERT_TRUE(s.indirect(s.in1, "foo", "target"));
  // The lookup goes from __real_foo to foo, then through foo's alias to target.
  quib_link_sym* real = quib_wrapped_link_table_lookup(s.in1, &s.link, "__real_foo", false, false, true);
  ASSERT_NE(real, nullptr);
  EXPECT_STREQ(real->string, "target");
  EXPECT_TRUE(real->real_lookup);
  EXPECT_FALSE(s.get("foo")->real_lookup);
}

// ---- indirect symbols ----

TEST(QuibLinkIndirect, AliasesPassReferencesOn) {
  scene s;
  // Making a an alias creates b as undefined, referenced from in1 and listed, and points a at it.
  ASSERT_TRUE(s.indirect(s.in1, "a", "b"));
  quib_link_sym* a = s.get("a");
  quib_link_sym* b = s.get("b");
  EXPECT_EQ(a->state, QUIB_LINK_INDIRECT);
  EXPECT_EQ(a->link_target, b);
  EXPECT_EQ(b->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(b->ref_file, s.in1.f);
  EXPECT_EQ(s.undefined_list(), strings{"b"});
  // Following a's alias gives b.
  EXPECT_EQ(quib_link_table_lookup(s.table, "a", false, false, true), b);
  // An alias belongs to no file.
  EXPECT_EQ(quib_link_sym_owner_file(a), nullptr);

  // A reference to a marks it and goes on to b; b's definition answers both.
  ASSERT_TRUE(s.def(s.in2, "b", s.text2, 12));
  ASSERT_TRUE(s.undef(s.in2, "a"));
  EXPECT_EQ(a->undefined_next, a);
  EXPECT_EQ(b->state, QUIB_LINK_DEFINED);

  // The same alias again is quiet; a definition of the alias clashes.
  ASSERT_TRUE(s.indirect(s.in2, "a", "b"));
  ASSERT_TRUE(s.def(s.in2, "a", s.text2, 0));
  ASSERT_TRUE(s.indirect(s.in2, "a", "c"));
  EXPECT_EQ(record().calls, (strings{"multiple a in2.o .text 0", "multiple a in2.o *IND* 0"}));
  // The refused retarget leaves b in place.
  EXPECT_EQ(a->link_target, b);
}

TEST(QuibLinkIndirect, AliasOverExistingStates) {
  scene s;
  // An undefined name made an alias passes its reference on to the target.
  ASSERT_TRUE(s.undef(s.in1, "u"));
  ASSERT_TRUE(s.def(s.in1, "t", s.text1, 0));
  ASSERT_TRUE(s.indirect(s.in2, "u", "t"));
  EXPECT_EQ(s.get("u")->state, QUIB_LINK_INDIRECT);
  // t was defined before the alias, yet the passed-on reference marks it by pointing
  // undefined_next at itself.
  EXPECT_EQ(s.get("t")->undefined_next, s.get("t"));
  // A common made an alias reports the conflict.
  ASSERT_TRUE(s.common(s.in1, "c", 8));
  ASSERT_TRUE(s.indirect(s.in2, "c", "t"));
  EXPECT_EQ(s.get("c")->state, QUIB_LINK_INDIRECT);
  EXPECT_EQ(record().calls, strings{"common c in2.o kind 6 size 0"});
  // A definition of an alias whose target is weakly defined defines the target.
  ASSERT_TRUE(s.weak_def(s.in1, "w", s.text1, 4));
  ASSERT_TRUE(s.indirect(s.in1, "alias", "w"));
  ASSERT_TRUE(s.def(s.in2, "alias", s.text2, 20));
  EXPECT_EQ(s.get("w")->state, QUIB_LINK_DEFINED);
  // The value 20 and in2's .text come from the alias's definition, replacing w's weak 4.
  EXPECT_EQ(s.get("w")->value, 20u);
  // A weak definition of an alias changes nothing; a common goes to the target.
  ASSERT_TRUE(s.weak_def(s.in2, "alias", s.text2, 0));
  ASSERT_TRUE(s.indirect(s.in1, "calias", "fresh"));
  ASSERT_TRUE(s.common(s.in2, "calias", 16));
  EXPECT_EQ(s.get("fresh")->state, QUIB_LINK_COMMON);
  // calias, now indirect, is marked by pointing undefined_next at itself.
  EXPECT_EQ(s.get("calias")->undefined_next, s.get("calias"));
}

// The alias that closes a loop fails with QUIB_ERR_INVALID_OPERATION and a message naming both
// ends of that alias.
TEST(QuibLinkIndirect, LoopsAreRefused) {
  struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> aliases;  // the last one closes the loop
    const char* message;
  } cases[] = {
      {"two names", {{"a", "b"}, {"b", "a"}}, "in1.o: indirect symbol `b' to `a' is a loop"},
      {"a name to itself", {{"a", "a"}}, "in1.o: indirect symbol `a' to `a' is a loop"},
      {"three names", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, "in1.o: indirect symbol `c' to `a' is a loop"},
  };
  for (auto& c : cases) {
    scene s;
    quibtest::capture_messages cm;
    for (size_t i = 0; i + 1 < c.aliases.size(); i++)
      ASSERT_TRUE(s.indirect(s.in1, c.aliases[i].first, c.aliases[i].second)) << c.what;
    // Cleared so the code checked comes from the refused alias.
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(s.indirect(s.in1, c.aliases.back().first, c.aliases.back().second)) << c.what;
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION) << c.what;
    EXPECT_EQ(quibtest::captured_messages(), strings{c.message}) << c.what;
    // Lookups that follow aliases still end.
    EXPECT_NE(quib_link_table_lookup(s.table, "a", false, false, true), nullptr) << c.what;
  }
}

// ---- warning symbols ----

TEST(QuibLinkWarning, UnreferencedNameWarnsAtTheFirstReference) {
  scene s;
  ASSERT_TRUE(s.def(s.in1, "gets", s.text1, 0));
  quib_link_sym* old = s.get("gets");
  quib_link_sym* slot = nullptr;
  char text[] = "gets is dangerous";
  // With copy set the text is copied, and a new warning entry takes the name's place in the table,
  // pointing at the old one; the slot receives the new entry.
  ASSERT_TRUE(s.warning(s.in1, "gets", text, &slot, true));
  quib_link_sym* w = s.get("gets");
  EXPECT_EQ(slot, w);
  EXPECT_NE(w, old);
  EXPECT_EQ(w->state, QUIB_LINK_WARNING);
  EXPECT_EQ(w->link_target, old);
  EXPECT_STREQ(w->warning_text, "gets is dangerous");
  EXPECT_NE(w->warning_text, text);  // copied into the table
  // A lookup that follows aliases goes through the warning entry to the definition.
  EXPECT_EQ(quib_link_table_lookup(s.table, "gets", false, false, true), old);
  EXPECT_EQ(quib_link_sym_owner_file(w), s.in1.f);
  EXPECT_TRUE(record().calls.empty());

  // A placeholder made for a plugin does not use the warning up.
  s.in2->flags |= QUIB_F_PLUGIN_DUMMY;
  ASSERT_TRUE(s.undef(s.in2, "gets"));
  EXPECT_TRUE(record().calls.empty());
  s.in2->flags &= ~QUIB_F_PLUGIN_DUMMY;

  // The first real reference, from in2, warns once and clears the text, so in1's reference stays
  // silent; the definition is marked referenced.
  ASSERT_TRUE(s.undef(s.in2, "gets"));
  ASSERT_TRUE(s.undef(s.in1, "gets"));
  EXPECT_EQ(record().calls, strings{"warning gets is dangerous gets in2.o - 0"});
  EXPECT_EQ(w->warning_text, nullptr);
  EXPECT_EQ(old->undefined_next, old);

  // A second warning symbol for the name does nothing.
  ASSERT_TRUE(s.warning(s.in2, "gets", "again"));
  EXPECT_EQ(s.get("gets"), w);
  EXPECT_EQ(record().calls.size(), 1u);
}

// When the name is already referenced, the warning goes out as soon as the warning symbol arrives
// and the entry stays undefined instead of becoming a warning entry; with section collection on, a
// note follows the warning.
TEST(QuibLinkWarning, ReferencedNameWarnsAtOnce) {
  struct {
    const char* what;
    bool gc, regular;
    bool at_once;
  } cases[] = {
      {"referenced", false, false, true},
      {"referenced, sections collected", true, false, true},
      {"referenced by a regular object", false, true, true},
  };
  for (auto& c : cases) {
    scene s;
    s.link.gc_sections = c.gc;
    ASSERT_TRUE(s.undef(s.in1, "mktemp"));
    // ref_by_regular varies per case; in all three the warning is issued at once.
    s.get("mktemp")->ref_by_regular = c.regular;
    quib_link_sym* slot = nullptr;
    ASSERT_TRUE(s.warning(s.in2, "mktemp", "use mkstemp", &slot));
    strings want;
    if (c.at_once) want.push_back("warning use mkstemp mktemp in1.o - 0");
    if (c.at_once && c.gc)
      want.push_back(
          "info %P: %pB: note: the message above does not take linker garbage collection into account\n | in1.o");
    EXPECT_EQ(record().calls, want) << c.what;
    EXPECT_EQ(s.get("mktemp")->state, c.at_once ? QUIB_LINK_UNDEFINED : QUIB_LINK_WARNING) << c.what;
    // The slot gets the existing entry.
    EXPECT_EQ(slot, s.get("mktemp")) << c.what;
  }
}

// The walk passes over the warning entry for w and visits the entry it wraps, plus v: two in all.
TEST(QuibLinkWarning, WalkSeesTheWrappedEntry) {
  scene s;
  ASSERT_TRUE(s.def(s.in1, "w", s.text1, 0));
  ASSERT_TRUE(s.def(s.in1, "v", s.text1, 4));
  quib_link_sym* old = s.get("w");
  ASSERT_TRUE(s.warning(s.in1, "w", "text"));
  std::vector<quib_link_sym*> seen;
  quib_link_table_walk(
      s.table,
      [](quib_link_sym* e, void* data) {
        auto* v = static_cast<std::vector<quib_link_sym*>*>(data);
        v->push_back(e);
        return true;
      },
      &seen);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), old), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), s.get("w")), seen.end());
}

// ---- notices, sets and constructors ----

TEST(QuibLinkNotice, NoticesComeFirstAndMayRefuse) {
  scene s;
  // The notice table names what the client wants to hear about; while notice_all is off only
  // watched is noticed.
  quib_hash_table notice{};
  quib_hash_table_init_sized(&notice, quib_hash_entry_init_base, sizeof(quib_hash_entry), 7);
  quib_hash_table_lookup(&notice, "watched", true, true);
  s.link.notice_table = &notice;
  ASSERT_TRUE(s.def(s.in1, "watched", s.text1, 8));
  ASSERT_TRUE(s.def(s.in1, "other", s.text1, 0));
  // One notice line, for watched; the definition of other is silent.
  EXPECT_EQ(record().calls, strings{"notice watched - in1.o .text 8 2"});

  record().calls.clear();
  // notice_all makes every incoming symbol noticed, here an alias of watched added by in2.
  s.link.notice_all = 1;
  ASSERT_TRUE(s.indirect(s.in2, "al", "watched"));
  EXPECT_EQ(record().calls, strings{"notice al watched in2.o *IND* 0 8192"});

  // A refusal stops before anything changes, and the slot is not filled.
  record().notice_result = false;
  quib_link_sym* slot = nullptr;
  EXPECT_FALSE(s.add(s.in2, "refused", QUIB_SYM_GLOBAL, s.text2, 0, nullptr, &slot));
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(s.get("refused")->state, QUIB_LINK_NEW);
  quib_hash_table_release(&notice);
}

// A constructor-flagged symbol goes to the client's set callback and leaves the entry new.
TEST(QuibLinkSet, SetElementsAndConstructors) {
  scene s;
  quib_section* ctors = quib_section_create(s.in1, ".ctors");
  ASSERT_TRUE(s.add(s.in1, "__CTOR_LIST__", QUIB_SYM_CONSTRUCTOR, ctors, 4));
  EXPECT_EQ(record().calls, strings{"set __CTOR_LIST__ 604 in1.o .ctors 4"});
  EXPECT_EQ(s.get("__CTOR_LIST__")->state, QUIB_LINK_NEW);

  record().calls.clear();
  // collect turns on recognition of global constructor and destructor names.
  auto define = [&](const char* name, uint32_t flags, bool collect) {
    return s.add(s.in1, name, flags, s.text1, 0, nullptr, nullptr, false, collect);
  };
  // Recognised: _GLOBAL_ followed by $I$ or .D., with one more leading underscore allowed. Not
  // recognised: $I. mixing separators, a name without the leading underscore, and any name with
  // collect off.
  ASSERT_TRUE(define("_GLOBAL_$I$init", QUIB_SYM_GLOBAL, true));
  ASSERT_TRUE(define("__GLOBAL_.D.fini", QUIB_SYM_GLOBAL, true));
  ASSERT_TRUE(define("_GLOBAL_$I.x", QUIB_SYM_GLOBAL, true));
  ASSERT_TRUE(define("GLOBAL_$I$y", QUIB_SYM_GLOBAL, true));
  ASSERT_TRUE(define("_GLOBAL_$I$z", QUIB_SYM_GLOBAL, false));
  // Weak then strong: recorded once.
  ASSERT_TRUE(define("_GLOBAL_.I.w", QUIB_SYM_WEAK, true));
  ASSERT_TRUE(s.add(s.in2, "_GLOBAL_.I.w", QUIB_SYM_GLOBAL, s.text2, 8, nullptr, nullptr, false, true));
  EXPECT_EQ(record().calls,
            (strings{"constructor I _GLOBAL_$I$init in1.o .text 0", "constructor D __GLOBAL_.D.fini in1.o .text 0",
                     "constructor I _GLOBAL_.I.w in1.o .text 0"}));
  EXPECT_EQ(s.get("_GLOBAL_.I.w")->state, QUIB_LINK_DEFINED);
}

// ---- failures, the undefined list and the table ----

TEST(QuibLinkTable, FailuresClearTheSlot) {
  scene s;
  // There is no entry for x yet, so the slot starts null.
  quib_link_sym* slot = s.get("x");
  // A null name fails.
  EXPECT_FALSE(s.add(s.in1, nullptr, QUIB_SYM_GLOBAL, s.text1, 0, nullptr, &slot));
  ASSERT_TRUE(s.def(s.in1, "x", s.text1, 0));
  slot = s.get("x");
  // With no link table the add fails and clears a slot that held an entry.
  s.link.link_table = nullptr;
  EXPECT_FALSE(s.add(s.in1, "x", QUIB_SYM_GLOBAL, s.text1, 0, nullptr, &slot));
  EXPECT_EQ(slot, nullptr);
  s.link.link_table = s.table;
  // An indirect symbol needs its target's name.
  EXPECT_FALSE(s.indirect(s.in1, "y", nullptr));
  // A slot that holds an entry is used in place of a lookup.
  slot = quib_link_table_lookup(s.table, "z", true, false, false);
  ASSERT_TRUE(s.add(s.in1, "not-z", QUIB_SYM_GLOBAL, s.text1, 0, nullptr, &slot));
  EXPECT_EQ(s.get("z")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s.get("not-z"), nullptr);
}

// Repair keeps only entries still undefined: weak undefined and new ones are unlinked with
// undefined_next reset to null, and the tail moves to the last one kept.
TEST(QuibLinkTable, RepairDropsEntriesNoLongerUndefined) {
  scene s;
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(s.undef(s.in1, n));
  s.get("a")->state = QUIB_LINK_UNDEFWEAK;
  s.get("c")->state = QUIB_LINK_NEW;
  s.get("d")->state = QUIB_LINK_UNDEFWEAK;
  quib_link_repair_undef_list(s.table);
  EXPECT_EQ(s.undefined_list(), strings{"b"});
  EXPECT_EQ(s.table->undefined_tail, s.get("b"));
  for (const char* n : {"a", "c", "d"}) EXPECT_EQ(s.get(n)->undefined_next, nullptr) << n;
  // The list goes on from the repaired tail.
  ASSERT_TRUE(s.undef(s.in1, "e"));
  EXPECT_EQ(s.undefined_list(), (strings{"b", "e"}));
  // With nothing undefined left, repair empties the list.
  s.get("b")->state = QUIB_LINK_NEW;
  s.get("e")->state = QUIB_LINK_NEW;
  quib_link_repair_undef_list(s.table);
  EXPECT_EQ(s.table->undefined_head, nullptr);
  EXPECT_EQ(s.table->undefined_tail, nullptr);
}

TEST(QuibLinkTable, WalkStopsEarlyAndUnfreezes) {
  scene s;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(s.undef(s.in1, n));
  // Collects how many entries were visited and whether the table was frozen at each visit.
  struct walk_data {
    quib_link_table* table;
    int seen = 0;
    bool frozen = true;
  } d{s.table};
  quib_link_table_walk(
      s.table,
      [](quib_link_sym*, void* p) {
        auto* w = static_cast<walk_data*>(p);
        w->frozen = w->frozen && w->table->table.frozen;
        // Returning false on the second entry stops the walk.
        return ++w->seen < 2;
      },
      &d);
  EXPECT_EQ(d.seen, 2);
  EXPECT_TRUE(d.frozen);
  // The table is unfrozen after the walk, even one stopped early.
  EXPECT_FALSE(s.table->table.frozen);
}

// Counts assertion failures while this handler replaces the library's.
int assertions = 0;
void counting_assert(const char*, const char*, const char*, int) { assertions++; }

TEST(QuibLinkTable, LifeOnTheOutput) {
  quibtest::capture_messages cm;
  test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  // Creating the table through the binary target marks out as a linker output and attaches the
  // table.
  quib_link_table* t = quib_binary_vec.create_link_table(out);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(out->linker_output);
  EXPECT_EQ(out->link_table, t);
  EXPECT_EQ(t->table_kind, QUIB_LINK_TABLE_GENERIC);
  EXPECT_EQ(t->table.entry_size, sizeof(quib_generic_link_sym));
  EXPECT_EQ(t->release_fn, _quib_generic_link_table_release);
  // A fresh generic entry is new, not yet written and has no output symbol.
  auto* e = static_cast<quib_generic_link_sym*>(quib_link_table_lookup(t, "x", true, false, false));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, QUIB_LINK_NEW);
  EXPECT_FALSE(e->written);
  EXPECT_EQ(e->output_symbol, nullptr);

  // A second table on the same output is an internal inconsistency.
  assertions = 0;
  // Assertions are counted instead of going to the previous handler, which is restored at the end.
  quib_assert_handler saved = quib_replace_assert_handler(counting_assert);
  quib_link_table second{};
  // The init still succeeds but raises one assertion, because out already holds a table.
  EXPECT_TRUE(_quib_link_table_init(&second, out, _quib_link_sym_init, sizeof(quib_link_sym)));
  EXPECT_EQ(assertions, 1);
  quib_hash_table_release(&second.table);
  // out is pointed at t again so the release below acts on the first table.
  out->link_table = t;

  // Releasing clears both the output's link table and its linker-output mark.
  t->release_fn(out);
  EXPECT_FALSE(out->linker_output);
  EXPECT_EQ(out->link_table, nullptr);
  // Freeing with no table left raises the second assertion.
  _quib_generic_link_table_free(out);  // nothing left to free
  EXPECT_EQ(assertions, 2);
  quib_replace_assert_handler(saved);
}

// The non-ELF targets, the plugin target and the plain ELF ones carry the generic table creation,
// relaxation and relocated contents; the SPARC and plain ELF ones carry the generic set_relocs.
TEST(QuibLinkTable, VectorsCarryTheGenericLinkSlots) {
  for (const quib_target* t : {&quib_binary_vec, &quib_ihex_vec, &quib_srec_vec, &quib_symbolsrec_vec, &quib_tekhex_vec,
                               &quib_verilog_vec, &quib_plugin_vec, &quib_elf32_little_vec, &quib_elf32_big_vec}) {
    EXPECT_EQ(t->create_link_table, _quib_generic_link_table_create) << t->name;
    EXPECT_EQ(t->relax_section, _quib_generic_relax) << t->name;
    EXPECT_EQ(t->relocated_section_contents, _quib_generic_relocated_contents) << t->name;
  }
  for (const quib_target* t : {&quib_elf32_sparc_vec, &quib_elf32_sparc_sol2_vec, &quib_elf32_sparc_vxworks_vec,
                               &quib_elf32_little_vec, &quib_elf32_big_vec}) {
    EXPECT_EQ(t->set_relocs, _quib_generic_set_relocs) << t->name;
    EXPECT_EQ(t->relocated_section_contents, _quib_generic_relocated_contents) << t->name;
  }
}

}  // namespace
