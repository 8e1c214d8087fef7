// Two SPARC objects meeting in an ELF link table: strong, weak, common and
// undefined symbols, size, type and alignment mismatches, TLS clashes and
// visibility, each checked by the entry's end state and the reports made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/elflink/elflink-add.h"
#include "tests/quib/elflink_scene.h"

using namespace elflinktest;

namespace {

// Checks how the ELF link table merges one symbol, foo, as SPARC assembler inputs are added
// through the scene helper. The scene builds objects, adds them to one link and records client
// calls and library reports. The table-driven tests add two files and compare the entry's state,
// owning file, size and type, and the recorded calls. Other tests put a shared object's definition
// on the entry by hand, then call elf_link_merge_symbol through merge_call, followed where needed
// by the generic add. The last test drives elf_link_merge_symbol_visibility directly with a run of
// st_other values.
struct two_file_case {
  const char* title;
  // Assembler text that each case assembles as a.o (first) and b.o (second).
  const char* first;
  const char* second;
  uint32_t state;                  // of foo at the end
  const char* owner;               // file the entry points at
  uint64_t size;                   // sym_size
  uint8_t type;                    // elf_type
  std::vector<std::string> calls;  // client calls and library reports, in order
};

// A global 4-byte object in .data, the plain strong definition most rows build on.
const char* const strong_data = R"(
  .data
  .align 8
  .globl foo
  .type foo,@object
  .size foo,4
foo: .word 1
)";
// The same definition with size 8, so a size-4 common before it reports a size change from 4 to 8.
const char* const strong_data8 = R"(
  .data
  .align 8
  .globl foo
  .type foo,@object
  .size foo,8
foo: .word 1, 2
)";
// A weak definition with the same size and section as strong_data, so only the binding differs.
const char* const weak_data = R"(
  .data
  .align 8
  .weak foo
  .type foo,@object
  .size foo,4
foo: .word 2
)";
// A common foo of size 4 and alignment 4; common8 doubles both.
const char* const common4 = "  .comm foo,4,4\n";
const char* const common8 = "  .comm foo,8,8\n";
// Only refers to foo from .text, which leaves foo undefined in its file.
const char* const reference = R"(
  .text
  .globl main
main:
  sethi %hi(foo), %o0
)";
// A function of size 8 (two 4-byte instructions), so it differs from the data definitions in both
// type and size.
const char* const strong_func = R"(
  .text
  .globl foo
  .type foo,@function
  .size foo,8
foo: retl
  nop
)";

TEST(ElfLinkMerge, TwoObjectScenarios) {
  // Each row adds first as a.o, then second as b.o. The type column holds elf_type: 1 and 2 are
  // ELF's STT_OBJECT and STT_FUNC, the two numbers the type-change report prints in the
  // common-then-function row. An empty calls list means neither a client call nor a report may
  // happen.
  const std::vector<two_file_case> cases = {
      {"two strong definitions: one report, the first stays",
       strong_data,
       strong_data,
       QUIB_LINK_DEFINED,
       "a.o",
       4,
       1,
       {"multiple foo b.o .data 0"}},
      {"a weak definition after a strong one is dropped", strong_data, weak_data, QUIB_LINK_DEFINED, "a.o", 4, 1, {}},
      {"a strong definition replaces a weak one", weak_data, strong_data, QUIB_LINK_DEFINED, "b.o", 4, 1, {}},
      {"of two weak definitions the first stays", weak_data, weak_data, QUIB_LINK_DEFWEAK, "a.o", 4, 1, {}},
      {"a reference then a definition", reference, strong_data, QUIB_LINK_DEFINED, "b.o", 4, 1, {}},
      {"a definition then a reference", strong_data, reference, QUIB_LINK_DEFINED, "a.o", 4, 1, {}},
      {"two commons: the larger size",
       common4,
       common8,
       QUIB_LINK_COMMON,
       "b.o",
       8,
       1,
       {"common foo b.o kind 5 size 8"}},
      {"a common then a larger definition warns about the size",
       common4,
       strong_data8,
       QUIB_LINK_DEFINED,
       "b.o",
       8,
       1,
       {"common foo b.o kind 3 size 0",
        "report warning: size of symbol `%s' changed from %llu in %pB to %llu in %pB | foo | 4 | a.o | 8 | b.o",
        "report warning: NOTE: size discrepancies can cause real problems.  Investigation is advised."}},
      {"a definition then a common keeps the definition",
       strong_data,
       common4,
       QUIB_LINK_DEFINED,
       "a.o",
       4,
       1,
       {"common foo b.o kind 5 size 4"}},
      {"a common then a function changes the type with a warning",
       common4,
       strong_func,
       QUIB_LINK_DEFINED,
       "b.o",
       8,
       2,
       {"common foo b.o kind 3 size 0",
        "report warning: size of symbol `%s' changed from %llu in %pB to %llu in %pB | foo | 4 | a.o | 8 | b.o",
        "report warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.",
        "report warning: type of symbol `%s' changed from %d to %d in %pB | foo | 1 | 2 | b.o"}},
      {"a weak definition then a function: types may change",
       weak_data,
       strong_func,
       QUIB_LINK_DEFINED,
       "b.o",
       8,
       2,
       {}},
  };
  // A fresh scene for every case, so no entry or recorded call carries over from one case to the
  // next.
  for (const two_file_case& c : cases) {
    SCOPED_TRACE(c.title);
    scene s;
    quib* a = s.object("a.o", c.first);
    quib* b = s.object("b.o", c.second);
    // The order matters: rows such as "of two weak definitions the first stays" depend on a.o
    // going in first.
    ASSERT_TRUE(s.add(a));
    ASSERT_TRUE(s.add(b));
    elf_link_sym* foo = s.sym("foo");
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->state, c.state);
    EXPECT_EQ(owner_of(foo), c.owner);
    EXPECT_EQ(foo->sym_size, c.size);
    EXPECT_EQ(foo->elf_type, c.type);
    // Every input here is ELF, so the entry must never be marked not_elf.
    EXPECT_FALSE(foo->not_elf);
    EXPECT_EQ(s.calls(), c.calls);
  }
}

// After a lone reference the entry is undefined, strongly referenced and not yet defined by an
// object; a later definition from b.o sets obj_def on that same entry.
TEST(ElfLinkMerge, ReferenceAndDefinitionFlags) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", reference)));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFINED);
  EXPECT_TRUE(foo->obj_ref && foo->obj_ref_strong);
  EXPECT_FALSE(foo->obj_def);
  // A newly referenced entry is appended to the table's undefined list, so it is the tail.
  EXPECT_EQ(s.table->undefined_tail, foo);
  ASSERT_TRUE(s.add(s.object("b.o", strong_data)));
  EXPECT_TRUE(foo->obj_def);
  EXPECT_EQ(foo->dynsym_index, -1);  // nothing shared: not dynamic in an executable
  // The per-input array points at the entry.
  quib* b = s.inputs.back();
  elf_file_data* d = elf_data(b);
  ASSERT_NE(d->link_symbols, nullptr);
  EXPECT_EQ(d->link_symbols[0], foo);
}

TEST(ElfLinkMerge, WeakReferenceIsNotStrong) {
  scene s;
  // The .weak directive makes the reference weak: the state becomes UNDEFWEAK and obj_ref_strong
  // stays false while obj_ref is set.
  ASSERT_TRUE(s.add(s.object("a.o", "  .weak foo\n  .text\n  sethi %hi(foo), %o0\n")));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFWEAK);
  EXPECT_TRUE(foo->obj_ref);
  EXPECT_FALSE(foo->obj_ref_strong);
}

// Three inputs give foo hidden, protected and internal visibility. Only b.o defines it, yet the
// strictest, internal, ends on the entry, so references count as much as definitions.
TEST(ElfLinkMerge, StricterVisibilityWins) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .hidden foo\n  .text\n  sethi %hi(foo), %o0\n")));
  ASSERT_TRUE(s.add(s.object("b.o", R"(
  .data
  .globl foo
  .protected foo
foo: .word 1
)")));
  ASSERT_TRUE(s.add(s.object("c.o", "  .internal foo\n  .text\n  sethi %hi(foo), %o0\n")));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(elf_visibility(foo->st_other), ELF_VISIBILITY_INTERNAL);
  // Default visibility never replaces a stricter one.
  scene t;
  ASSERT_TRUE(t.add(t.object("a.o", "  .hidden foo\n  .text\n  sethi %hi(foo), %o0\n")));
  ASSERT_TRUE(t.add(t.object("b.o", strong_data)));
  EXPECT_EQ(elf_visibility(t.sym("foo")->st_other), ELF_VISIBILITY_HIDDEN);
}

TEST(ElfLinkMerge, TlsDefinitionMeetingAPlainReferenceFails) {
  // A global TLS object in .tbss; plain below refers to foo from ordinary data.
  const char* tls = R"(
  .section .tbss,"awT",@nobits
  .globl foo
  .type foo,@tls_object
  .size foo,4
foo: .skip 4
)";
  const char* plain = "  .data\n  .word foo\n";
  {
    scene s;
    ASSERT_TRUE(s.add(s.object("a.o", tls)));
    EXPECT_FALSE(s.add(s.object("b.o", plain)));
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    EXPECT_EQ(s.calls(), std::vector<std::string>{
                             "report %s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB | foo | "
                             "a.o | .tbss | b.o"});
  }
  {
    // The TLS side is named first whichever input came first.
    scene s;
    ASSERT_TRUE(s.add(s.object("a.o", plain)));
    EXPECT_FALSE(s.add(s.object("b.o", tls)));
    EXPECT_EQ(s.calls(), std::vector<std::string>{
                             "report %s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB | foo | "
                             "b.o | .tbss | a.o"});
  }
  {
    // A non-TLS definition in place of a reference selects the longer message, which also names
    // that definition's section, .data.
    scene s;
    ASSERT_TRUE(s.add(s.object("a.o", tls)));
    EXPECT_FALSE(s.add(s.object("b.o", strong_data)));
    EXPECT_EQ(s.calls(),
              std::vector<std::string>{
                  "report %s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section "
                  "%pA | foo | a.o | .tbss | b.o | .data"});
  }
}

// The common asks for alignment 16. In b.o, foo follows one 4-byte word in .data, so its value is
// 4 and its alignment 4, below the common's 16. The definition still wins, and two warnings follow
// the common call.
TEST(ElfLinkMerge, CommonAlignmentAboveTheDefinitionsWarns) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .comm foo,4,16\n")));
  ASSERT_TRUE(s.add(s.object("b.o", R"(
  .data
  .align 4
  .word 0
  .globl foo
  .type foo,@object
  .size foo,4
foo: .word 1
)")));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(foo->value, 4u);
  std::vector<std::string> want = {
      "common foo b.o kind 3 size 0",
      "report warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common definition in "
      "%pB | 4 | foo | b.o | 16 | a.o",
      "report warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised."};
  EXPECT_EQ(s.calls(), want);
}

// Commons of size 4 with alignment 16 and of size 8 with alignment 4 keep size 8 and the larger
// alignment, 16, stored as the power 4 (2^4 = 16).
TEST(ElfLinkMerge, CommonTakesTheLargestAlignment) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .comm foo,4,16\n")));
  ASSERT_TRUE(s.add(s.object("b.o", "  .comm foo,8,4\n")));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_EQ(foo->state, QUIB_LINK_COMMON);
  EXPECT_EQ(foo->size, 8u);
  EXPECT_EQ(foo->common_info->alignment_power, 4u);
}

// One call of the merge for a global data symbol of size 4 in the input's .data.
struct merge_call {
  elf_isym sym{};
  quib_section* sec = nullptr;
  uint64_t value = 0;
  elf_link_sym* entry = nullptr;
  quib* old_input = nullptr;
  // Filled from elf_merge_outcome by run, so a test reads what the generic add would receive.
  bool old_weak = false, skip = false, type_ok = false, size_ok = false, matched = false;
  // Copied into the outcome before the call and back out after it, so a test can preset it.
  uint32_t old_alignment = 0;
  quib* override = nullptr;
  // Give the new symbol's st_info; the defaults make a global object.
  uint8_t bind = STB_GLOBAL, type = STT_OBJECT;
  const char* section = ".data";  // "COMMON": a common symbol of that size
  // Builds the symbol from bind, type and size. It picks the section from input by name, or the
  // common section, calls elf_link_merge_symbol and copies every outcome field back. It returns
  // the merge's own result.
  bool run(quib* input, quib_link_context* link, const char* name, uint64_t size = 4) {
    sym.st_info = elf_st_info(bind, type);
    sym.st_size = size;
    bool common = std::string(section) == "COMMON";
    sec = common ? quib_com_section : quib_section_by_name(input, section);
    // A common enters the merge with its size as its value, so a common of size 4 has value 4.
    if (common) value = size;
    elf_merge_outcome out{};
    out.old_alignment = old_alignment;
    bool ok = elf_link_merge_symbol(link, {input, name, &sym, sec, value, false}, &out);
    sec = out.section;
    value = out.value;
    entry = out.entry;
    old_input = out.old_input;
    old_weak = out.old_weak;
    old_alignment = out.old_alignment;
    skip = out.skip;
    override = out.override;
    type_ok = out.type_change_ok;
    size_ok = out.size_change_ok;
    matched = out.matched;
    return ok;
  }
};

// The merge itself, with a shared object standing in as a flagged ELF input.
TEST(ElfLinkMerge, ObjectDefinitionWinsOverSharedDefinition) {
  scene s;
  quib* lib = s.object("lib.so", strong_data);
  quib* obj = s.object("a.o", strong_data);
  ASSERT_TRUE(lib && obj);
  // The dynamic flag is the only thing that makes lib count as a shared object here.
  lib->flags |= QUIB_F_DYNAMIC;
  // The shared object's definition, as the shared-object path would add it.
  elf_link_sym* foo = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "foo", true, false, false));
  quib_section* libdata = quib_section_by_name(lib, ".data");
  foo->state = QUIB_LINK_DEFINED;
  foo->section = libdata;
  foo->value = 0;
  foo->dyn_def = 1;
  foo->elf_type = STT_OBJECT;
  foo->not_elf = 0;

  merge_call m;
  ASSERT_TRUE(m.run(obj, &s.link, "foo"));
  EXPECT_EQ(m.entry, foo);
  EXPECT_FALSE(m.skip);
  EXPECT_EQ(m.override, nullptr);
  EXPECT_EQ(m.old_input, lib);
  EXPECT_TRUE(m.size_ok);
  // Undefined before the generic add, which then defines it from the object.
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(foo->ref_file, lib);
  quib_link_sym* slot = foo;
  // The slot hands the generic add this same entry, so its result lands on foo.
  ASSERT_TRUE(_quib_generic_link_add_one_symbol(&s.link, obj, "foo", QUIB_SYM_GLOBAL, m.sec, m.value, nullptr, false,
                                                false, &slot));
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(foo->section, m.sec);
  EXPECT_TRUE(s.calls().empty());
}

// The rules between a definition the entry holds and a new symbol, by their
// kinds: each row an old entry (a regular object's, added, or a shared
// object's, set as the shared-object path leaves it) and one merge call.
TEST(ElfLinkMerge, RulesByOldAndNewKind) {
  // A global 4-byte object in .bss. As rows four and six show, a shared object's definition here
  // acts like a common.
  const char* const bss4 = "  .bss\n  .align 8\n  .globl foo\n  .type foo,@object\n  .size foo,4\nfoo: .skip 4\n";
  struct row {
    const char* title;
    const char* old_text;  // the old definition's file
    bool old_shared;       // a shared object's definition: state, section and flags set by hand
    uint8_t old_binding;   // of a shared definition: QUIB_LINK_DEFINED or QUIB_LINK_DEFWEAK
    uint8_t old_type;
    bool new_shared;
    uint8_t new_bind;
    uint8_t new_type;
    const char* new_section;
    uint64_t new_size;
    // After the merge call:
    bool skip;
    const char* override;  // "old", "new" or nullptr
    bool new_section_undefined;
    uint32_t state;  // of the entry
    uint64_t value;  // the value the generic add goes on with
    std::vector<std::string> calls;
  };
  // In each row, override names the file the merge reports as overriding. value is what the
  // generic add continues with: for example, a common of size 2 meeting a shared size-4 .bss
  // definition goes on with 4, the larger size.
  const std::vector<row> rows = {
      {"a weak object definition takes over from a shared one",
       strong_data,
       true,
       QUIB_LINK_DEFINED,
       STT_OBJECT,
       false,
       STB_WEAK,
       STT_OBJECT,
       ".data",
       4,
       false,
       nullptr,
       false,
       QUIB_LINK_UNDEFINED,
       0,
       {}},
      {"a strong object definition takes over from a weak shared one",
       strong_data,
       true,
       QUIB_LINK_DEFWEAK,
       STT_OBJECT,
       false,
       STB_GLOBAL,
       STT_OBJECT,
       ".data",
       4,
       false,
       nullptr,
       false,
       QUIB_LINK_UNDEFINED,
       0,
       {}},
      {"a common takes over from a shared function",
       strong_func,
       true,
       QUIB_LINK_DEFINED,
       STT_FUNC,
       false,
       STB_GLOBAL,
       STT_OBJECT,
       "COMMON",
       4,
       false,
       nullptr,
       false,
       QUIB_LINK_UNDEFINED,
       4,
       {}},
      {"a common meets a shared object's common-like definition: the larger size",
       bss4,
       true,
       QUIB_LINK_DEFINED,
       STT_OBJECT,
       false,
       STB_GLOBAL,
       STT_OBJECT,
       "COMMON",
       2,
       false,
       nullptr,
       false,
       QUIB_LINK_UNDEFINED,
       4,
       {"common foo b.o kind 5 size 2"}},
      {"a weak shared definition leaves a common alone",
       common4,
       false,
       0,
       0,
       true,
       STB_WEAK,
       STT_OBJECT,
       ".data",
       4,
       false,
       "new",
       true,
       QUIB_LINK_COMMON,
       0,
       {}},
      {"a shared common-like definition joins a common",
       common4,
       false,
       0,
       0,
       true,
       STB_GLOBAL,
       STT_OBJECT,
       ".bss",
       8,
       false,
       "old",
       false,
       QUIB_LINK_COMMON,
       8,
       {}},
      {"a shared definition yields to a weak object definition",
       weak_data,
       false,
       0,
       0,
       true,
       STB_GLOBAL,
       STT_OBJECT,
       ".data",
       4,
       false,
       "new",
       true,
       QUIB_LINK_DEFWEAK,
       0,
       {}},
      {"a weak object definition after a strong one is skipped",
       strong_data,
       false,
       0,
       0,
       false,
       STB_WEAK,
       STT_OBJECT,
       ".data",
       4,
       true,
       nullptr,
       false,
       QUIB_LINK_DEFINED,
       0,
       {}},
      {"two strong object definitions: reported, the second skipped",
       strong_data,
       false,
       0,
       0,
       false,
       STB_GLOBAL,
       STT_OBJECT,
       ".data",
       4,
       true,
       nullptr,
       false,
       QUIB_LINK_DEFINED,
       0,
       {"multiple foo b.o .data 0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.title);
    scene s;
    quib* old_file = s.object(r.old_shared ? "lib.so" : "a.o", r.old_text);
    // The new file only supplies the section that merge_call looks up: bss4 for .bss rows,
    // strong_data otherwise. The symbol itself comes from merge_call's fields.
    quib* new_file = s.object(r.new_shared ? "new.so" : "b.o", strcmp(r.new_section, ".bss") == 0 ? bss4 : strong_data);
    ASSERT_TRUE(old_file && new_file);
    if (r.new_shared) new_file->flags |= QUIB_F_DYNAMIC;
    // A shared old definition is written onto the entry by hand. Its section is .text for a
    // function, .bss for bss4 and .data otherwise, always with size 4. A regular object's
    // definition is added normally.
    if (r.old_shared) {
      old_file->flags |= QUIB_F_DYNAMIC;
      auto* foo = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "foo", true, false, false));
      foo->state = r.old_binding;
      const char* where = r.old_type == STT_FUNC ? ".text" : r.old_text == bss4 ? ".bss" : ".data";
      foo->section = quib_section_by_name(old_file, where);
      foo->value = 0;
      foo->dyn_def = 1;
      foo->elf_type = r.old_type;
      foo->sym_size = 4;
      foo->not_elf = 0;
    } else {
      ASSERT_TRUE(s.add(old_file));
    }
    merge_call m;
    m.bind = r.new_bind;
    m.type = r.new_type;
    m.section = r.new_section;
    ASSERT_TRUE(m.run(new_file, &s.link, "foo", r.new_size));
    elf_link_sym* foo = s.sym("foo");
    EXPECT_EQ(m.entry, foo);
    EXPECT_EQ(m.skip, r.skip);
    // Maps "old" to old_file, "new" to new_file and null to no override.
    quib* want_override = !r.override ? nullptr : std::string(r.override) == "old" ? old_file : new_file;
    EXPECT_EQ(m.override, want_override);
    // An undefined section means the merge turned the new symbol into a plain reference for the
    // generic add.
    EXPECT_EQ(quib_is_und_section(m.sec), r.new_section_undefined);
    EXPECT_EQ(foo->state, r.state);
    EXPECT_EQ(m.value, r.value);
    EXPECT_EQ(s.calls(), r.calls);
  }
}

// A library's definition after an object's: the library is reported as overriding, and its section
// becomes undefined. The entry gains defined_in_dynamic, and nothing is reported.
TEST(ElfLinkMerge, SharedDefinitionAfterObjectDefinitionIsOverridden) {
  scene s;
  quib* obj = s.object("a.o", strong_data);
  quib* lib = s.object("lib.so", strong_data);
  ASSERT_TRUE(s.add(obj));
  lib->flags |= QUIB_F_DYNAMIC;
  merge_call m;
  ASSERT_TRUE(m.run(lib, &s.link, "foo"));
  EXPECT_EQ(m.override, lib);
  EXPECT_TRUE(quib_is_und_section(m.sec));  // the generic add sees a reference
  EXPECT_TRUE(m.entry->defined_in_dynamic);
  EXPECT_TRUE(s.calls().empty());
  // A library's data symbol meeting an object's function is skipped.
  scene t;
  ASSERT_TRUE(t.add(t.object("a.o", strong_func)));
  quib* lib2 = t.object("lib.so", strong_data);
  lib2->flags |= QUIB_F_DYNAMIC;
  merge_call m2;
  ASSERT_TRUE(m2.run(lib2, &t.link, "foo"));
  EXPECT_TRUE(m2.skip);
}

// A hidden object definition takes the entry from a shared definition that was also referenced
// dynamically. dyn_def and dyn_ref are cleared, obj_def is set, a.o owns the entry and hidden
// visibility stays.
TEST(ElfLinkMerge, HiddenObjectDefinitionDropsTheSharedDefinition) {
  scene s;
  quib* lib = s.object("lib.so", strong_data);
  quib* obj = s.object("a.o", "  .data\n  .globl foo\n  .hidden foo\nfoo: .word 1\n");
  lib->flags |= QUIB_F_DYNAMIC;
  elf_link_sym* foo = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "foo", true, false, false));
  foo->state = QUIB_LINK_DEFINED;
  foo->section = quib_section_by_name(lib, ".data");
  foo->dyn_def = 1;
  foo->dyn_ref = 1;
  foo->elf_type = STT_OBJECT;
  foo->sym_size = 4;
  foo->not_elf = 0;
  ASSERT_TRUE(s.add(obj));
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(owner_of(foo), "a.o");
  EXPECT_FALSE(foo->dyn_def);
  EXPECT_FALSE(foo->dyn_ref);
  EXPECT_TRUE(foo->obj_def);
  EXPECT_EQ(elf_visibility(foo->st_other), ELF_VISIBILITY_HIDDEN);
}

TEST(ElfLinkMerge, VisibilityMergeRules) {
  scene s;
  quib* obj = s.object("a.o", strong_data);
  elf_link_sym* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "x", true, true, false));
  // other is the st_other value merged in; want is the visibility expected afterwards. ELF's STV
  // values are 0 default, 1 internal, 2 hidden and 3 protected.
  struct step {
    uint8_t other;
    uint8_t want;
  };
  // The steps run in order on one entry. A value replaces the current visibility only when it is
  // stricter (internal over hidden over protected), and default never replaces one. So after 3, a
  // 0 keeps 3, a 2 replaces it, and a later 2 keeps 1.
  for (step st : {step{0, 0}, step{3, 3}, step{0, 3}, step{2, 2}, step{3, 2}, step{1, 1}, step{2, 1}}) {
    elf_link_merge_symbol_visibility(obj, e, st.other, nullptr, true, false);
    EXPECT_EQ(elf_visibility(e->st_other), st.want) << int(st.other);
  }
  // A shared object's visibility is not merged; a protected definition in writable data is noted.
  quib* lib = s.object("lib.so", strong_data);
  lib->flags |= QUIB_F_DYNAMIC;
  elf_link_sym* p = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "p", true, true, false));
  // From a dynamic input the visibility stays 0. The protected definition lies in .data, so
  // protected_def is set.
  elf_link_merge_symbol_visibility(lib, p, STV_PROTECTED, quib_section_by_name(lib, ".data"), true, true);
  EXPECT_EQ(elf_visibility(p->st_other), 0);
  EXPECT_TRUE(p->protected_def);
}

}  // namespace
