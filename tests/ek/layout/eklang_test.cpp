// The statement tree: the state after start-up, statements of every kind, list
// appends and the list stack, walks, input statements and their names and
// flags, the output-section table, and command lines parsed into the tree.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "testutil.h"

namespace {

// Words the tree points into live for the whole run.
constexpr auto keep = ektest::keep_word;

// Filled by record_visit in the order a walk calls it; callers clear it before each walk.
std::vector<lang_statement*> visited;
void record_visit(lang_statement* s) { visited.push_back(s); }

// Walks the whole tree and returns the input-file statements in walk order, leaving out the
// startup marker that lang_initialize adds.
std::vector<lang_input_statement*> inputs_of_tree() {
  visited.clear();
  lang_walk_all(record_visit);
  std::vector<lang_input_statement*> found;
  for (lang_statement* s : visited)
    if (s->kind == stmt_input_file && s != lang_node(lang_layout().startup_statement))
      found.push_back(lang_record<lang_input_statement>(s));
  return found;
}

// Input flag bits by number.
enum : uint32_t {
  // Bits 3 and 9 have no name here; masks built from these names assume those bits stay clear, so
  // either one being set fails the comparison.
  from_l = 1u << 0,
  full_name = 1u << 1,
  search = 1u << 2,
  just_syms = 1u << 4,
  dynamic = 1u << 5,
  copy_needed = 1u << 6,
  as_needed = 1u << 7,
  whole = 1u << 8,
  real = 1u << 10,
};

class LangTree : public ::testing::Test {
 protected:
  // The emulation is selected before lang_initialize and its defaults are applied after it. The
  // startup statement is therefore made from a template without dynamic, while every later input
  // statement takes dynamic.
  void SetUp() override {
    ek_driver().program_name = "ek";
    ek_config_defaults();
    ek_link_context_defaults();
    lang_layout().input_flags_template = {};
    ek_driver().output_filename = "a.out";
    ek_driver().sysroot = nullptr;
    lang_layout().script_being_read = nullptr;
    emul_select_by_name("elf32_sparc");
    lang_initialize();
    ek_driver().has_input_file = false;
    emul_init_defaults();
  }
  // Frees the tree built by each test, so the next one starts from lang_initialize again.
  void TearDown() override { lang_cleanup(); }
};

TEST_F(LangTree, StartStateHasTheStartupMarkerAndTheAbsoluteSection) {
  // A fresh tree holds exactly two statements: the startup input marker, then the absolute output
  // section.
  lang_statement* first = lang_layout().statement_list.head;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, lang_node(lang_layout().startup_statement));
  EXPECT_EQ(first->kind, stmt_input_file);
  EXPECT_EQ(lang_layout().startup_statement->filename, nullptr);
  EXPECT_EQ(lang_input_flags_bits(lang_layout().startup_statement->flags),
            search);  // made before the emulation set dynamic
  EXPECT_EQ(lang_layout().input_file_chain.head, lang_layout().startup_statement);
  EXPECT_EQ(lang_layout().file_chain.head, nullptr);
  // An empty file chain has its tail pointing at its own head slot.
  EXPECT_EQ(lang_layout().file_chain.tail, &lang_layout().file_chain.head);

  lang_statement* second = first->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, lang_node(lang_layout().abs_output_section));
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(lang_layout().statement_list.tail, &second->next);
  EXPECT_STREQ(lang_layout().abs_output_section->name, "*ABS*");
  EXPECT_EQ(lang_layout().abs_output_section->output_section, quib_abs_section);
  // The absolute section uses the same block_value as any newly made output section (1).
  EXPECT_EQ(lang_layout().abs_output_section->block_value, 1u);
  EXPECT_EQ(lang_layout().output_section_list.head, lang_layout().abs_output_section);
  EXPECT_EQ(lang_layout().output_section_list.last, lang_layout().abs_output_section);
  EXPECT_EQ(lang_layout().abs_output_section->prev, nullptr);

  // No list has been pushed, so new statements go to the top-level list, with the driver's default
  // target.
  EXPECT_EQ(lang_layout().current_list, &lang_layout().statement_list);
  EXPECT_STREQ(lang_layout().current_target, ek_driver().default_target);
}

TEST_F(LangTree, EveryKindIsCreatedZeroedAndAppendedInOrder) {
  struct row {
    lang_statement_kind kind;
    uint64_t size;
  };
  // Each kind with the size of the record it is made in; kinds with no record of their own use the
  // bare statement header.
  const row rows[] = {
      {stmt_address, sizeof(lang_address_statement)},
      {stmt_assignment, sizeof(lang_assignment_statement)},
      {stmt_data, sizeof(lang_data_statement)},
      {stmt_fill, sizeof(lang_fill_statement)},
      {stmt_group, sizeof(lang_group_statement)},
      {stmt_input_section, sizeof(lang_input_section_statement)},
      {stmt_input_file, sizeof(lang_input_statement)},
      {stmt_insert, sizeof(lang_insert_statement)},
      {stmt_output_section, sizeof(lang_output_section_statement)},
      {stmt_output, sizeof(lang_output_statement)},
      {stmt_padding, sizeof(lang_padding_statement)},
      {stmt_reloc, sizeof(lang_reloc_statement)},
      {stmt_target, sizeof(lang_target_statement)},
      {stmt_wild, sizeof(lang_wild_statement)},
      {stmt_constructors, sizeof(lang_statement)},
      {stmt_object_symbols, sizeof(lang_statement)},
  };
  lang_statement_list list;
  lang_list_init(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, &list.head);
  std::vector<lang_statement*> made;
  for (const row& r : rows) {
    // Dirty the pool's next bytes, so a missing clear would show.
    void* probe = lang_pool_alloc(r.size);
    memset(probe, 0xa5, r.size);
    lang_statement* s = lang_new_statement_in(r.size, r.kind, &list);
    EXPECT_EQ(s->kind, r.kind);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(list.tail, &s->next);
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    // Only the bytes after the common header are checked here; kind and next are checked above.
    for (uint64_t i = sizeof(lang_statement); i < r.size; ++i) ASSERT_EQ(bytes[i], 0) << "kind " << r.kind;
    made.push_back(s);
  }
  std::vector<lang_statement*> linked;
  for (lang_statement* s = list.head; s; s = s->next) linked.push_back(s);
  EXPECT_EQ(linked, made);

  // The walk visits all of them once; the empty child lists add nothing.
  visited.clear();
  lang_walk_statements(record_visit, list.head);
  EXPECT_EQ(visited, made);
}

TEST_F(LangTree, NestedListsAndTheWalkOrder) {
  auto* group = lang_new_statement<lang_group_statement>(stmt_group);
  lang_list_init(&group->children);
  // While the group's list is current, statements made without a list, including the output
  // section found or made here, land inside the group.
  push_stat_ptr(&group->children);
  auto* in_group = lang_new_statement<lang_target_statement>(stmt_target);
  lang_output_section_statement* os = lang_find_or_make_output_section(".text", constraint_none, lang_find_or_create);
  push_stat_ptr(&os->children);
  auto* wild = lang_new_statement<lang_wild_statement>(stmt_wild);
  lang_list_init(&wild->children);
  lang_list_init(&wild->matched_sections);
  // Given its list explicitly, so it goes under the wild statement even though the output
  // section's list is current.
  auto* in_wild = lang_new_statement<lang_input_section_statement>(stmt_input_section, &wild->children);
  // A matched-section statement lives only in the matched list, which walks skip.
  lang_new_statement<lang_section_match_statement>(stmt_section_match, &wild->matched_sections);
  // Made in the output section's list after the wild statement. The walk then visits the
  // constructors list where this statement stands, which is why set_data comes between it and
  // after.
  auto* constructors = lang_new_statement<lang_statement>(stmt_constructors);
  pop_stat_ptr();
  // Two pops match the two pushes and bring the top-level list back as current.
  pop_stat_ptr();
  EXPECT_EQ(lang_layout().current_list, &lang_layout().statement_list);
  auto* after = lang_new_statement<lang_output_statement>(stmt_output);
  auto* set_data = lang_new_statement<lang_data_statement>(stmt_data, &lang_layout().constructors_list);

  visited.clear();
  lang_walk_all(record_visit);
  const std::vector<lang_statement*> want = {lang_node(lang_layout().startup_statement),
                                             lang_node(lang_layout().abs_output_section),
                                             lang_node(group),
                                             lang_node(in_group),
                                             lang_node(os),
                                             lang_node(wild),
                                             lang_node(in_wild),
                                             constructors,
                                             lang_node(set_data),
                                             lang_node(after)};
  EXPECT_EQ(visited, want);

  // A disabled output section statement is visited, its children are not.
  os->constraint = constraint_disabled;
  visited.clear();
  lang_walk_all(record_visit);
  const std::vector<lang_statement*> disabled = {lang_node(lang_layout().startup_statement),
                                                 lang_node(lang_layout().abs_output_section),
                                                 lang_node(group),
                                                 lang_node(in_group),
                                                 lang_node(os),
                                                 lang_node(after)};
  EXPECT_EQ(visited, disabled);
}

TEST_F(LangTree, NextInputStatementLooksIntoNestedLists) {
  lang_statement** after_abs = &lang_node(lang_layout().abs_output_section)->next;
  // With nothing after the absolute section, the slot handed in comes back unchanged.
  EXPECT_EQ(lang_next_input_statement(after_abs), after_abs);  // none: the end slot
  // The startup marker is itself an input statement, so starting at the head slot returns that
  // slot.
  EXPECT_EQ(lang_next_input_statement(&lang_layout().statement_list.head), &lang_layout().statement_list.head);

  lang_output_section_statement* os = lang_find_or_make_output_section(".data", constraint_none, lang_find_or_create);
  push_stat_ptr(&os->children);
  auto* group = lang_new_statement<lang_group_statement>(stmt_group);
  lang_list_init(&group->children);
  push_stat_ptr(&group->children);
  lang_new_statement<lang_target_statement>(stmt_target);
  // Made inside the group inside .data, two lists below the top level.
  lang_input_statement* inner = lang_add_named_input(keep("inner.o"), input_plain_file, nullptr);
  pop_stat_ptr();
  pop_stat_ptr();
  lang_add_named_input(keep("outer.o"), input_plain_file, nullptr);

  lang_statement** slot = lang_next_input_statement(after_abs);
  EXPECT_EQ(*slot, lang_node(inner));
  // The slot returned is the target statement's next pointer, where inner is linked, not a pointer
  // to the statement itself.
  EXPECT_EQ(slot, &group->children.head->next);
  // Past the group the next one is the top-level statement.
  lang_statement** next = lang_next_input_statement(&lang_node(os)->next);
  ASSERT_NE(*next, nullptr);
  EXPECT_STREQ(lang_record<lang_input_statement>(*next)->filename, "outer.o");
  // After the last input, the list's tail slot comes back.
  EXPECT_EQ(lang_next_input_statement(&(*next)->next), lang_layout().statement_list.tail);
}

using LangTreeDeathTest = LangTree;

TEST_F(LangTreeDeathTest, TenNestedListsFitTheEleventhStops) {
  // One list more than the stack holds.
  lang_statement_list lists[lang_list_stack_size + 1];
  for (auto& l : lists) lang_list_init(&l);
  for (int32_t i = 0; i < lang_list_stack_size; ++i) push_stat_ptr(&lists[i]);
  EXPECT_EQ(lang_layout().current_list, &lists[lang_list_stack_size - 1]);
  // The extra push ends the run with status 1 and an internal error naming push_stat_ptr.
  EXPECT_EXIT(push_stat_ptr(&lists[lang_list_stack_size]), ::testing::ExitedWithCode(1),
              "ek: internal error: aborting at .*eklang.cpp:[0-9]+ in push_stat_ptr\n");
  for (int32_t i = lang_list_stack_size - 1; i >= 0; --i) pop_stat_ptr();
  EXPECT_EQ(lang_layout().current_list, &lang_layout().statement_list);
  // Popping with nothing pushed is an internal error too.
  EXPECT_EXIT(pop_stat_ptr(), ::testing::ExitedWithCode(1), "internal error: aborting at .* in pop_stat_ptr\n");
}

TEST_F(LangTreeDeathTest, WalksStopAtStatementsThatDoNotBelongInTheTree) {
  // A matched-section statement in the top-level list stops the whole walk with an internal error.
  lang_new_statement<lang_section_match_statement>(stmt_section_match);
  EXPECT_EXIT(lang_walk_all(record_visit), ::testing::ExitedWithCode(1), "ek: internal error .*eklang.cpp [0-9]+\n");

  lang_statement_list other;
  lang_list_init(&other);
  lang_statement* odd = lang_new_statement_in(sizeof(lang_statement), stmt_output, &other);
  // A kind out of range does the same; it is linked into a separate list so only this walk sees
  // it.
  odd->kind = lang_statement_kind_count;
  // The function still sees the statement before the walk stops.
  EXPECT_EXIT({ lang_walk_statements([](lang_statement*) { fputs("seen\n", stderr); }, other.head); },
              ::testing::ExitedWithCode(1), "seen\nek: internal error ");
}

TEST_F(LangTree, InputStatementNamesAndFlags) {
  struct row {
    const char* name;
    lang_input_file_enum kind;
    const char* script;
    const char* filename;
    const char* local_name;
    uint32_t flags;
    const char* extra_dir;
  };
  // `-l:name` sets full_name and drops the colon, but a lone ":" keeps its name and gets no
  // full_name. Searched files read from a script get the script's directory, with trailing slashes
  // trimmed, or "." for a bare script name. An absolute name and a plain file get none. Markers
  // carry only search, and placeholders carry no bit at all.
  const row rows[] = {
      {"c", input_library, nullptr, "c", "-lc", from_l | search | real, nullptr},
      {":libfoo.so.1", input_library, nullptr, "libfoo.so.1", "-l:libfoo.so.1", from_l | full_name | search | real,
       nullptr},
      {":", input_library, nullptr, ":", "-l:", from_l | search | real, nullptr},
      {"syms.o", input_symbols_only, nullptr, "syms.o", "syms.o", just_syms | real, nullptr},
      {"marker", input_marker, nullptr, "marker", "marker", search, nullptr},
      {"later", input_placeholder, nullptr, "later", "later", 0, nullptr},
      {"plain.o", input_plain_file, "dir/s.ld", "plain.o", "plain.o", real, nullptr},
      {"crt1.o", input_searched_file, nullptr, "crt1.o", "crt1.o", search | real, nullptr},
      {"crt1.o", input_searched_file, "lib/ldscripts//s.ld", "crt1.o", "crt1.o", search | real, "lib/ldscripts"},
      {"crt1.o", input_searched_file, "s.ld", "crt1.o", "crt1.o", search | real, "."},
      {"sub/x.o", input_searched_file, "/opt/t/s.ld", "sub/x.o", "sub/x.o", search | real, "/opt/t"},
      {"/abs/x.o", input_searched_file, "/opt/t/s.ld", "/abs/x.o", "/abs/x.o", search | real, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " from " + (r.script ? r.script : "the command line"));
    // Cleared first, to show that each new statement sets it, markers and placeholders included.
    ek_driver().has_input_file = false;
    lang_input_statement* p = lang_new_input_statement(keep(r.name), r.kind, keep("elf32-sparc"), r.script);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ek_driver().has_input_file);
    EXPECT_EQ(lang_layout().statement_list.tail, &lang_node(p)->next);
    EXPECT_EQ(p->kind, stmt_input_file);
    EXPECT_STREQ(p->filename, r.filename);
    EXPECT_STREQ(p->local_sym_name, r.local_name);
    EXPECT_STREQ(p->target, "elf32-sparc");
    EXPECT_EQ(p->the_quib, nullptr);
    EXPECT_EQ(p->sort_name, nullptr);
    // The emulation's default turns on dynamic (bit 5), which every new statement takes.
    EXPECT_EQ(lang_input_flags_bits(p->flags), r.flags | dynamic);
    EXPECT_STREQ(p->extra_search_path, r.extra_dir);
    EXPECT_EQ(lang_layout().input_file_chain.tail, &p->next_input);
  }
  // lang_layout.input_file_chain holds them all in creation order after the startup marker.
  size_t n = 0;
  for (lang_input_statement* p = lang_layout().input_file_chain.head; p; p = p->next_input) ++n;
  // The startup marker plus one statement per row.
  EXPECT_EQ(n, 1 + sizeof rows / sizeof rows[0]);
}

TEST_F(LangTree, NewStatementsTakeOnlyTheTemplateBits) {
  // All 17 low bits are set in the template, but a new statement keeps only those in
  // lang_input_template_mask.
  lang_input_flags_set_bits(&lang_layout().input_flags_template, 0x1ffff);
  lang_input_statement* p = lang_new_input_statement(keep("x.o"), input_placeholder, nullptr, nullptr);
  EXPECT_EQ(lang_input_flags_bits(p->flags), lang_input_template_mask);
  lang_input_flags_set_bits(&lang_layout().input_flags_template, 0);
  p = lang_new_input_statement(keep("y.o"), input_placeholder, nullptr, nullptr);
  EXPECT_EQ(lang_input_flags_bits(p->flags), 0u);

  // The bit view and the fields agree.
  lang_input_flags f{};
  f.whole_archive = 1;
  f.pushed = 1;
  EXPECT_EQ(lang_input_flags_bits(f), (1u << 8) | (1u << 16));
}

TEST_F(LangTree, SysrootPrefixesOfInputNames) {
  ek_driver().sysroot = keep("/opt/sysroot");
  // in_sysroot is set in the template, so the rows show when the prefix clears it.
  lang_layout().input_flags_template.in_sysroot = 1;
  struct row {
    const char* name;
    const char* filename;
  };
  // "=" and "$SYSROOT" are both replaced by the sysroot; a lone "=" leaves just the sysroot.
  const row rows[] = {
      {"=/usr/lib/crt1.o", "/opt/sysroot/usr/lib/crt1.o"},
      {"$SYSROOT/usr/lib/crti.o", "/opt/sysroot/usr/lib/crti.o"},
      {"=", "/opt/sysroot"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lang_input_statement* p = lang_add_named_input(keep(r.name), input_searched_file, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->filename, r.filename);
    EXPECT_STREQ(p->local_sym_name, r.filename);
    EXPECT_FALSE(p->flags.in_sysroot);
    EXPECT_TRUE(lang_layout().input_flags_template.in_sysroot);  // restored
  }
  // Without a prefix the template's bit comes through, and the name stays.
  lang_input_statement* plain = lang_add_named_input(keep("$SYS/x.o"), input_plain_file, nullptr);
  EXPECT_STREQ(plain->filename, "$SYS/x.o");
  EXPECT_TRUE(plain->flags.in_sysroot);

  // Without a sysroot the prefix is dropped.
  ek_driver().sysroot = nullptr;
  // With no sysroot, the "=" is still removed from the name.
  EXPECT_STREQ(lang_add_named_input(keep("=/lib/a.o"), input_plain_file, nullptr)->filename, "/lib/a.o");

  // A null name makes a statement without a file.
  lang_input_statement* none = lang_add_named_input(nullptr, input_placeholder, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->filename, nullptr);
  EXPECT_EQ(none->local_sym_name, nullptr);
}

TEST_F(LangTree, NamesReadFromAScriptAreSearchedInItsDirectoryFirst) {
  // A searched name read while a script is being read is first looked for in that script's
  // directory.
  lang_layout().script_being_read = "scripts/sub/link.ld";
  lang_input_statement* p = lang_add_named_input(keep("start.o"), input_searched_file, nullptr);
  EXPECT_STREQ(p->extra_search_path, "scripts/sub");
  // A sysroot name is complete already.
  ek_driver().sysroot = keep("/sr");
  // A sysroot-prefixed name gets no extra directory.
  EXPECT_EQ(lang_add_named_input(keep("=start.o"), input_searched_file, nullptr)->extra_search_path, nullptr);
  lang_layout().script_being_read = nullptr;
  EXPECT_EQ(lang_add_named_input(keep("start.o"), input_searched_file, nullptr)->extra_search_path, nullptr);
}

TEST_F(LangTree, OutputSectionTableFindsCreatesAndChainsDuplicates) {
  // The first statement of a name is appended to both the statement list and the output-section
  // list, right after the absolute section.
  lang_output_section_statement* text = lang_find_or_make_output_section(".text", constraint_none, lang_find_or_create);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->kind, stmt_output_section);
  EXPECT_EQ(text->block_value, 1u);
  EXPECT_EQ(text->children.tail, &text->children.head);
  EXPECT_FALSE(text->duplicate);
  EXPECT_EQ(lang_layout().statement_list.tail, &lang_node(text)->next);
  EXPECT_EQ(text->prev, lang_layout().abs_output_section);
  EXPECT_EQ(lang_layout().abs_output_section->next, text);

  // Finding again with the same constraint returns the same statement, whether or not creation is
  // allowed.
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_none, lang_find_or_create), text);
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_none, lang_find_only), text);
  EXPECT_EQ(lang_find_or_make_output_section(".data", constraint_none, lang_find_only), nullptr);

  // Another constraint makes a second statement of the name; SPECIAL and mode 2 always do.
  lang_output_section_statement* ro =
      lang_find_or_make_output_section(".text", constraint_only_if_ro, lang_find_or_create);
  EXPECT_NE(ro, text);
  EXPECT_FALSE(ro->duplicate);
  EXPECT_EQ(ro->name, text->name);
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_only_if_ro, lang_find_or_create), ro);
  lang_output_section_statement* special =
      lang_find_or_make_output_section(".text", constraint_special, lang_find_or_create);
  EXPECT_TRUE(special->duplicate);
  // constraint_special makes a new, duplicate-marked statement each time; lang_create_duplicate
  // does so with any constraint.
  EXPECT_NE(lang_find_or_make_output_section(".text", constraint_special, lang_find_or_create), special);
  lang_output_section_statement* dup =
      lang_find_or_make_output_section(".text", constraint_none, lang_create_duplicate);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_NE(dup, text);

  // A statement moved aside by INSERT (negative constraint) is not found for constraint_none.
  text->constraint = -constraint_none - 2;
  ro->constraint = -constraint_only_if_ro - 2;
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_none, lang_find_only), special);
  text->constraint = constraint_none;
  ro->constraint = constraint_only_if_ro;

  // Many names grow the table; the statements of one name stay in creation order.
  std::vector<lang_output_section_statement*> made;
  // 200 names, each with a duplicate, so the table fills well past its first size; the first
  // statement of each name must still be the one found.
  for (int i = 0; i < 200; ++i) {
    std::string name = ".s" + std::to_string(i);
    made.push_back(lang_find_or_make_output_section(keep(name.c_str()), constraint_none, lang_find_or_create));
    lang_find_or_make_output_section(made.back()->name, constraint_none, lang_create_duplicate);
  }
  for (int i = 0; i < 200; ++i) {
    std::string name = ".s" + std::to_string(i);
    EXPECT_EQ(lang_find_or_make_output_section(name.c_str(), constraint_none, lang_find_only), made[i]);
  }
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_none, lang_find_only), text);
  EXPECT_EQ(lang_find_or_make_output_section(".text", constraint_only_if_ro, lang_find_only), ro);

  // lang_layout.output_section_list holds every statement in creation order, linked both ways.
  size_t count = 0;
  lang_output_section_statement* prev = nullptr;
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    EXPECT_EQ(os->prev, prev);
    prev = os;
    ++count;
  }
  EXPECT_EQ(prev, lang_layout().output_section_list.last);
  // The absolute section, five .text statements (plain, ro, two special, one duplicate) and 400
  // from the loop.
  EXPECT_EQ(count, 1u + 5u + 400u);
}

TEST_F(LangTree, InputStatementsInMessages) {
  // Formats through `%pI` into a memory stream and returns the text written.
  auto print = [](const lang_input_statement* p) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* s = open_memstream(&buf, &len);
    ek_msg_file(s, "%pI", p);
    fclose(s);
    std::string r(buf, len);
    free(buf);
    return r;
  };
  lang_input_statement* p = lang_add_named_input(keep("lib.a"), input_plain_file, nullptr);
  EXPECT_EQ(print(p), "lib.a");
  quib archive{};
  archive.name = "lib.a";
  quib member{};
  member.name = "m.o";
  member.container = &archive;
  p->the_quib = &member;
  // For an archive member, the container name in parentheses comes before the member name.
  EXPECT_EQ(print(p), "(lib.a)m.o");
  archive.thin_archive = 1;
  // A member of a thin archive prints as the container name alone.
  EXPECT_EQ(print(p), "lib.a");
}

TEST_F(LangTreeDeathTest, FilesJoinTheLinkOnce) {
  quib one{};
  quib two{};
  lang_input_statement* a = lang_add_named_input(keep("a.o"), input_plain_file, nullptr);
  lang_input_statement* b = lang_add_named_input(keep("b.o"), input_plain_file, nullptr);
  a->the_quib = &one;
  b->the_quib = &two;
  // Each call links the statement into the file chain and the quib into the context's input list,
  // and points the quib back at its statement.
  lang_add_to_file_chain(a);
  lang_add_to_file_chain(b);
  EXPECT_EQ(lang_layout().file_chain.head, a);
  EXPECT_EQ(a->next_file, b);
  EXPECT_EQ(lang_layout().file_chain.tail, &b->next_file);
  EXPECT_EQ(ek_link_context().first_input, &one);
  EXPECT_EQ(one.next_input, &two);
  EXPECT_EQ(one.client_data, a);
  EXPECT_EQ(two.client_data, b);

  // The last file and a middle one are both already on the list.
  EXPECT_EXIT(lang_add_to_file_chain(b), ::testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(lang_add_to_file_chain(a), ::testing::ExitedWithCode(1), "internal error");
  quib out{};
  lang_input_statement* c = lang_add_named_input(keep("c.o"), input_plain_file, nullptr);
  c->the_quib = &out;
  ek_link_context().output = &out;
  // A file whose quib is the output quib is refused in the same way.
  EXPECT_EXIT(lang_add_to_file_chain(c), ::testing::ExitedWithCode(1), "internal error");
  ek_link_context().output = nullptr;
}

// ---- command lines parsed into the tree ----
using args = ektest::arg_vector;

// The parser rewrites some words into new strings the tree then points to; the
// vectors stay reachable so those are not taken for leaks.
// Never destroyed: the leak check runs after static destructors.
auto* const parsed_vectors = new std::vector<std::vector<char*>*>;
void parse(args& a) {
  // The argument copy is kept on the heap for the whole run, since the parser may store words from
  // it in the tree.
  auto* kept = new std::vector<char*>(a.v);
  parsed_vectors->push_back(kept);
  std::vector<char*>& v = *kept;
  ek_parse_command_line(a.count(), v.data());
}

TEST_F(LangTree, CommandLineInputsBecomeStatements) {
  ek_driver().sysroot = keep("/sr");
  // A real file is made for -R; it is removed once the command line is parsed.
  char symbols[] = "/tmp/eklang-syms-XXXXXX";
  int fd = mkstemp(symbols);
  ASSERT_GE(fd, 0);
  close(fd);
  args a{"a.o",
         "-lc",
         "-l:libm.a",
         "--whole-archive",
         "w.a",
         "--no-whole-archive",
         "-Bstatic",
         "-lz",
         "-Bdynamic",
         "--as-needed",
         "-lgcc_s",
         "--no-as-needed",
         "-R",
         symbols,
         "=/lib/crt1.o",
         "$SYSROOT/lib/crtn.o",
         "--no-copy-dt-needed-entries",
         "--copy-dt-needed-entries",
         "last.o"};
  parse(a);
  unlink(symbols);
  EXPECT_TRUE(ek_driver().has_input_file);

  struct want {
    const char* filename;
    const char* local_name;
    uint32_t flags;
  };
  const std::string sym_name = symbols;
  // -Bstatic drops dynamic only for -lz, and --as-needed covers only -lgcc_s. --whole-archive
  // covers only w.a, and copy_needed starts with last.o after --copy-dt-needed-entries. No input
  // has a target, since none was named.
  const want wants[] = {
      {"a.o", "a.o", real | dynamic},
      {"c", "-lc", from_l | search | real | dynamic},
      {"libm.a", "-l:libm.a", from_l | full_name | search | real | dynamic},
      {"w.a", "w.a", real | dynamic | whole},
      {"z", "-lz", from_l | search | real},
      {"gcc_s", "-lgcc_s", from_l | search | real | dynamic | as_needed},
      {sym_name.c_str(), sym_name.c_str(), just_syms | real | dynamic},
      {"/sr/lib/crt1.o", "/sr/lib/crt1.o", real | dynamic},
      {"/sr/lib/crtn.o", "/sr/lib/crtn.o", real | dynamic},
      {"last.o", "last.o", real | dynamic | copy_needed},
  };
  std::vector<lang_input_statement*> got = inputs_of_tree();
  ASSERT_EQ(got.size(), sizeof wants / sizeof wants[0]);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(wants[i].local_name);
    EXPECT_STREQ(got[i]->filename, wants[i].filename);
    EXPECT_STREQ(got[i]->local_sym_name, wants[i].local_name);
    EXPECT_EQ(lang_input_flags_bits(got[i]->flags), wants[i].flags);
    EXPECT_EQ(got[i]->target, nullptr);
  }
  // The walk and lang_layout.input_file_chain agree on the order.
  lang_input_statement* p = lang_layout().input_file_chain.head->next_input;
  for (lang_input_statement* g : got) {
    EXPECT_EQ(p, g);
    p = p ? p->next_input : nullptr;
  }
  EXPECT_EQ(p, nullptr);
}

TEST_F(LangTree, ACommandLineWithoutInputsNamesNone) {
  // Options that take arguments of their own make no input statements.
  args a{"-o", "out", "-L", "dir"};
  parse(a);
  EXPECT_FALSE(ek_driver().has_input_file);
  EXPECT_TRUE(inputs_of_tree().empty());
}

}  // namespace
