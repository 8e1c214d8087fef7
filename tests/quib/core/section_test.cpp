// Sections: creation and lookup by name, duplicates and the same-name chain,
// the standard sections, unique names, iteration, reading and writing contents
// and the size sanity check, on a recording fake vector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/io.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "tests/quib/section_fakes.h"

using sectest::log;
using sectest::log_scope;
using sectest::test_file;

namespace {

// _quib_section_id is a global counter that each created section consumes. The three creation
// paths each make one section and list it at the end of a doubly linked list. Sections get indexes
// from 0 and ids from the counter's starting value.
TEST(QuibSection, CreationFinishesAndListsInOrder) {
  log_scope ls;
  test_file f;
  int32_t first_id = _quib_section_id;
  quib_section* text = quib_section_make_or_find(f, ".text");
  quib_section* data = quib_section_create_with_flags(f, ".data", QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
  quib_section* bss = quib_section_add_with_flags(f, ".bss", QUIB_SEC_ALLOC);
  ASSERT_TRUE(text && data && bss);
  EXPECT_EQ(f->section_count, 3u);
  EXPECT_EQ(_quib_section_id, first_id + 3);
  std::vector<quib_section*> order;
  for (quib_section* s = f->first_section; s; s = s->next) order.push_back(s);
  EXPECT_EQ(order, (std::vector<quib_section*>{text, data, bss}));
  EXPECT_EQ(f->last_section, bss);
  EXPECT_EQ(bss->prev, data);
  EXPECT_EQ(text->prev, nullptr);
  int32_t i = 0;
  for (quib_section* s : order) {
    EXPECT_EQ(s->index, i);
    EXPECT_EQ(s->id, first_id + i);
    EXPECT_EQ(s->owner, f.f);
    // The generic hook gave each its own section symbol.
    ASSERT_NE(s->symbol, nullptr);
    EXPECT_STREQ(s->symbol->name, s->name);
    EXPECT_EQ(s->symbol->flags, QUIB_SYM_SECTION_SYM);
    EXPECT_EQ(s->symbol->section, s);
    EXPECT_EQ(s->symbol->owner, f.f);
    EXPECT_EQ(s->symbol_slot, &s->symbol);
    i++;
  }
  EXPECT_EQ(data->flags, QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
  // Asking for an existing name returns the same section; the count and the new_section hook calls
  // stay at 3.
  EXPECT_EQ(quib_section_make_or_find(f, ".text"), text);
  EXPECT_EQ(f->section_count, 3u);
  EXPECT_EQ(log().new_section_calls, 3);
}

// When the target's new_section hook fails, nothing is listed or counted and the id counter is not
// advanced.
TEST(QuibSection, FailingHookCountsNothing) {
  log_scope ls;
  test_file f;
  int32_t id = _quib_section_id;
  log().new_section_result = false;
  EXPECT_EQ(quib_section_create(f, ".text"), nullptr);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->first_section, nullptr);
  EXPECT_EQ(_quib_section_id, id);
  // Without a symbol the generic hook fails too.
  log().new_section_result = true;
  // The generic hook needs a section symbol; when making it fails, the add fails with
  // QUIB_ERR_NO_MEMORY and still counts nothing.
  log().new_symbol_fails = true;
  EXPECT_EQ(quib_section_add(f, ".data"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_MEMORY);
  EXPECT_EQ(f->section_count, 0u);
}

// quib_section_add makes a second .data instead of returning the first. Lookup by name finds the
// oldest, and the same-name chain runs from older to newer.
TEST(QuibSection, DuplicateNamesChainOldestFirst) {
  log_scope ls;
  test_file f, g, h;
  quib_section* a = quib_section_add(f, ".data");
  quib_section* b = quib_section_add(f, ".data");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(quib_section_by_name(f, ".data"), a);
  EXPECT_EQ(quib_section_next_same_name(nullptr, a), b);
  EXPECT_EQ(quib_section_next_same_name(nullptr, b), nullptr);
  EXPECT_EQ(quib_section_by_name(f, nullptr), nullptr);
  EXPECT_EQ(quib_section_by_name(f, ".nothing"), nullptr);

  // With a file, the chain goes on into the following inputs' sections.
  quib_section* in_h = quib_section_add(h, ".data");
  quib_section_add(g, ".other");
  // The next_input links are cleared again after the check, so no file keeps pointing at another
  // when the test files are destroyed.
  f->next_input = g.f;
  g->next_input = h.f;
  EXPECT_EQ(quib_section_next_same_name(f, b), in_h);
  EXPECT_EQ(quib_section_next_same_name(h, in_h), nullptr);
  f->next_input = nullptr;
  g->next_input = nullptr;

  // Name-filtered lookups walk the same chain.
  b->flags |= QUIB_SEC_LINKER_CREATED;
  EXPECT_EQ(quib_section_linker_created(f, ".data"), b);
  EXPECT_EQ(quib_section_linker_created(f, ".bss"), nullptr);
  // The predicate gets the caller's data pointer; with null data it matches nothing.
  auto is_b = [](quib*, quib_section* s, void* data) { return s == data; };
  EXPECT_EQ(quib_section_by_name_where(f, ".data", is_b, b), b);
  EXPECT_EQ(quib_section_by_name_where(f, ".data", is_b, nullptr), nullptr);
}

// A second create of an existing name gives null without touching the error code: the preset
// QUIB_ERR_NO_SYMBOLS survives. The same holds for the standard names. A null name sets
// QUIB_ERR_INVALID_OPERATION and a null file just gives null.
TEST(QuibSection, CreateRefusesExistingAndStandardNames) {
  log_scope ls;
  test_file f;
  ASSERT_NE(quib_section_create(f, ".text"), nullptr);
  quib_set_error(QUIB_ERR_NO_SYMBOLS);
  EXPECT_EQ(quib_section_create(f, ".text"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_SYMBOLS);
  for (const char* name : {"*ABS*", "*COM*", "*UND*", "*IND*"}) EXPECT_EQ(quib_section_create(f, name), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_SYMBOLS);
  EXPECT_EQ(quib_section_create(f, nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(quib_section_create(nullptr, ".x"), nullptr);
  EXPECT_EQ(f->section_count, 1u);
}

// Once output_begun is set, all three creation paths and quib_section_set_size refuse with
// QUIB_ERR_INVALID_OPERATION. The cases array runs the calls in order as it is built.
TEST(QuibSection, NothingIsMadeOnceOutputBegan) {
  log_scope ls;
  test_file f(&sectest::big_target(), QUIB_DIR_WRITE);
  quib_section* s = quib_section_create(f, ".text");
  f->output_begun = 1;
  struct {
    const char* what;
    quib_section* got;
  } cases[] = {
      {"make_or_find", quib_section_make_or_find(f, ".data")},
      {"add", quib_section_add(f, ".data")},
      {"create", quib_section_create(f, ".data")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.got, nullptr) << c.what;
  }
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_set_error(QUIB_ERR_NONE);
  // The error is reset first, so this checks that set_size sets the code itself.
  EXPECT_FALSE(quib_section_set_size(s, 10));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  f->output_begun = 0;
  EXPECT_TRUE(quib_section_set_size(s, 10));
  EXPECT_EQ(s->size, 10u);
  // A standard section has no owner to resize for.
  EXPECT_FALSE(quib_section_set_size(quib_abs_section, 1));
  EXPECT_EQ(f->section_count, 1u);
}

// The four standard sections have ids 0 to 3, each with its own section symbol of value 0. Each is
// its own output section, has no owner and is marked for garbage collection. All are shared by
// every file.
TEST(QuibSection, StandardSections) {
  log_scope ls;
  struct {
    quib_section* s;
    const char* name;
    int32_t id;
    uint32_t flags;
  } cases[] = {
      {quib_com_section, "*COM*", 0, QUIB_SEC_COMMON},
      {quib_und_section, "*UND*", 1, 0},
      {quib_abs_section, "*ABS*", 2, 0},
      {quib_ind_section, "*IND*", 3, 0},
  };
  test_file f;
  for (auto& c : cases) {
    EXPECT_STREQ(c.s->name, c.name);
    EXPECT_EQ(c.s->id, c.id);
    EXPECT_EQ(c.s->flags, c.flags);
    EXPECT_EQ(c.s->gc_mark, 1u);
    EXPECT_EQ(c.s->output_section, c.s);
    EXPECT_EQ(c.s->owner, nullptr);
    ASSERT_NE(c.s->symbol, nullptr);
    EXPECT_STREQ(c.s->symbol->name, c.name);
    EXPECT_EQ(c.s->symbol->flags, QUIB_SYM_SECTION_SYM);
    EXPECT_EQ(c.s->symbol->section, c.s);
    EXPECT_EQ(c.s->symbol->value, 0u);
    EXPECT_EQ(c.s->symbol_slot, &c.s->symbol);
    EXPECT_TRUE(quib_is_std_section(c.s));
    // Found by name, but never given to the file's hook (it would hang file
    // data off a record shared by all files) and never listed.
    quib_symbol* before = c.s->symbol;
    EXPECT_EQ(quib_section_make_or_find(f, c.name), c.s);
    EXPECT_EQ(c.s->symbol, before);
    EXPECT_EQ(quib_section_by_name(f, c.name), nullptr);
  }
  EXPECT_EQ(log().new_section_calls, 0);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->first_section, nullptr);
}

// The counter gives the first suffix to try. .text.1 is taken, so the result is .text.2 and the
// counter is left one past it at 3. Each result is allocated and freed by the caller.
TEST(QuibSection, UniqueNames) {
  log_scope ls;
  test_file f;
  quib_section_create(f, ".text");
  quib_section_create(f, ".text.1");
  int32_t counter = 1;
  char* name = quib_get_unique_section_name(f, ".text", &counter);
  EXPECT_STREQ(name, ".text.2");
  EXPECT_EQ(counter, 3);
  free(name);
  // With no counter the search still skips the taken .text.1 and gives .text.2.
  name = quib_get_unique_section_name(f, ".text", nullptr);
  EXPECT_STREQ(name, ".text.2");
  free(name);
  // A free first try is returned at once: .data.5, leaving the counter at 6.
  counter = 5;
  name = quib_get_unique_section_name(f, ".data", &counter);
  EXPECT_STREQ(name, ".data.5");
  EXPECT_EQ(counter, 6);
  free(name);
  // A negative start stays inside the buffer.
  counter = -2000000000;
  name = quib_get_unique_section_name(f, ".x", &counter);
  EXPECT_STREQ(name, ".x.-2000000000");
  free(name);
}

// Starting at 999999 with that name taken, the next suffix would be 1000000, which the function
// refuses with an internal error exit.
TEST(QuibSectionDeath, UniqueNameCounterPastLimit) {
  test_file f;
  quib_section_create(f, ".t.999999");
  int32_t counter = 999999;
  EXPECT_EXIT(quib_get_unique_section_name(f, ".t", &counter), testing::ExitedWithCode(1),
              "internal error.*quib_get_unique_section_name");
}

// Renaming must move the entry in the name table. The 40 extra sections check that other entries
// are still found afterwards. Renaming a standard section is refused with
// QUIB_ERR_INVALID_OPERATION and keeps its name.
TEST(QuibSection, RenameMovesTheEntry) {
  log_scope ls;
  test_file f;
  quib_section* s = quib_section_create(f, ".old");
  // Enough sections to give the table more than one busy bucket.
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back(".s" + std::to_string(i));
  for (auto& n : names) quib_section_create(f, n.c_str());
  quib_section_rename(s, ".new");
  EXPECT_STREQ(s->name, ".new");
  EXPECT_EQ(quib_section_by_name(f, ".new"), s);
  EXPECT_EQ(quib_section_by_name(f, ".old"), nullptr);
  for (auto& n : names) EXPECT_NE(quib_section_by_name(f, n.c_str()), nullptr) << n;
  quib_section_rename(quib_abs_section, ".bad");
  EXPECT_STREQ(quib_abs_section->name, "*ABS*");
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

// A file keeps which kinds of name its sections have had, whichever way they
// were made or renamed, for the passes that skip files without such names.
TEST(QuibSection, FilesKeepTheKindsOfTheirSectionNames) {
  // `identifier` means the name is made only of C identifier characters. `eh_frame` means the name
  // starts with ".eh_frame", so ".eh_framework" counts and ".rela.eh_frame" does not.
  struct name_case {
    const char* name;
    bool renamed;  // made as ".plain" and renamed to the name
    bool identifier;
    bool eh_frame;
  };
  const name_case cases[] = {
      {".text", false, false, false},
      {"my_items", false, true, false},
      {"_9", true, true, false},
      {"items.1", false, false, false},
      {".eh_frame", false, false, true},
      {".eh_frame_entry.text", true, false, true},
      {".eh_framework", false, false, true},
      {"eh_frame", false, true, false},
      {".rela.eh_frame", false, false, false},
      {"", false, false, false},
  };
  // Each row gets its own file, so the sticky per-file flags start clear.
  for (const name_case& c : cases) {
    log_scope ls;
    test_file f;
    quib_section* s = quib_section_add(f, c.renamed ? ".plain" : c.name);
    ASSERT_NE(s, nullptr) << c.name;
    if (c.renamed) quib_section_rename(s, c.name);
    EXPECT_EQ(f->identifier_sections, c.identifier) << c.name;
    EXPECT_EQ(f->eh_frame_sections, c.eh_frame) << c.name;
    EXPECT_EQ(quib_section_name_is_c_identifier(c.name), c.identifier) << c.name;
    // A later section of another kind adds its kind and takes none away.
    ASSERT_NE(quib_section_make_or_find(f, ".data"), nullptr);
    EXPECT_EQ(f->identifier_sections, c.identifier) << c.name;
    EXPECT_EQ(f->eh_frame_sections, c.eh_frame) << c.name;
  }
}

// The namesakes of a section: the file's other sections of its name, found
// through the table once the file has had two of one name, whichever way they
// came to share it; a file that never had any is not looked at.
TEST(QuibSection, NamesakesAreTheOtherSectionsOfTheName) {
  // `had_namesakes` stays set once two sections of the file shared a name, even after one is
  // renamed away.
  struct namesake_case {
    const char* what;
    const char* second;   // the other section's name as made
    const char* renamed;  // the name it is given afterwards, or null
    const char* third;    // a section made after both, or null
    bool found;           // the first section has a namesake
    bool had_namesakes;   // the file's record of namesakes
  };
  const namesake_case cases[] = {
      {"names all differ", ".other", nullptr, ".more", false, false},
      {"made twice", ".data", nullptr, nullptr, true, true},
      {"renamed into the name", ".plain", ".data", nullptr, true, true},
      {"renamed away from the name", ".data", ".gone", nullptr, false, true},
      {"renamed to a new name", ".plain", ".fresh", ".more", false, false},
  };
  auto any = [](quib*, quib_section*, void*) { return true; };
  // Each row gets its own file, so namesake_sections starts clear.
  for (const namesake_case& c : cases) {
    log_scope ls;
    test_file f;
    quib_section* first = quib_section_add(f, ".data");
    quib_section* second = quib_section_add(f, c.second);
    ASSERT_TRUE(first && second) << c.what;
    if (c.renamed) quib_section_rename(second, c.renamed);
    if (c.third) ASSERT_NE(quib_section_add(f, c.third), nullptr) << c.what;
    EXPECT_EQ(f->namesake_sections, c.had_namesakes) << c.what;
    EXPECT_EQ(quib_section_namesake_where(first, any, nullptr), c.found ? second : nullptr) << c.what;
    EXPECT_EQ(quib_section_namesake_where(second, any, nullptr), c.found ? first : nullptr) << c.what;
    // The section itself is never its own namesake, and the predicate decides.
    auto is_first = [](quib*, quib_section* s, void* data) { return s == data; };
    EXPECT_EQ(quib_section_namesake_where(first, is_first, first), nullptr) << c.what;
    EXPECT_EQ(quib_section_namesake_where(second, is_first, first), c.found ? first : nullptr) << c.what;
  }
  // A standard section belongs to no file and has no namesakes.
  EXPECT_EQ(quib_section_namesake_where(quib_abs_section, any, nullptr), nullptr);
}

// quib_map_over_sections visits sections in list order. quib_section_list_clear empties the list,
// the count and the name table together, after which the name can be created again.
TEST(QuibSection, IterationAndClearing) {
  log_scope ls;
  test_file f;
  for (const char* n : {".a", ".b", ".c"}) quib_section_create(f, n);
  std::string seen;
  quib_map_over_sections(
      f, [](quib*, quib_section* s, void* data) { *static_cast<std::string*>(data) += s->name; }, &seen);
  EXPECT_EQ(seen, ".a.b.c");
  auto named_b = [](quib*, quib_section* s, void*) { return strcmp(s->name, ".b") == 0; };
  EXPECT_EQ(quib_section_find_if(f, named_b, nullptr), quib_section_by_name(f, ".b"));
  quib_section_list_clear(f);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->first_section, nullptr);
  EXPECT_EQ(f->last_section, nullptr);
  EXPECT_EQ(f->section_table.count, 0u);
  EXPECT_EQ(quib_section_by_name(f, ".b"), nullptr);
  EXPECT_EQ(quib_section_find_if(f, named_b, nullptr), nullptr);
  EXPECT_NE(quib_section_create(f, ".b"), nullptr);
}

// The section count is set to 2 with one section listed. The walk notices the mismatch and exits
// with an internal error.
TEST(QuibSectionDeath, IterationNoticesACountOutOfStep) {
  test_file f;
  quib_section_create(f, ".a");
  f->section_count = 2;
  EXPECT_EXIT(quib_map_over_sections(
                  f, [](quib*, quib_section*, void*) {}, nullptr),
              testing::ExitedWithCode(1), "internal error.*quib_map_over_sections");
}

// A read succeeds when offset plus count stays within the size: (10, 0) reads nothing at the end,
// while (11, 0) and an overflowing count fail with QUIB_ERR_BAD_VALUE.
TEST(QuibSection, ReadingContents) {
  log_scope ls;
  test_file f;
  quib_section* s = quib_section_create_with_flags(f, ".data", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
  uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  s->contents = bytes;
  s->size = 10;
  uint8_t buf[16];
  struct {
    uint64_t offset, count;
    bool ok;
  } ranges[] = {{0, 10, true},  {8, 2, true},   {10, 0, true},           {8, 4, false},
                {11, 0, false}, {0, 11, false}, {2, ~uint64_t{0}, false}};
  for (auto& r : ranges) {
    quib_set_error(QUIB_ERR_NONE);
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(quib_section_get_contents(f, s, buf, r.offset, r.count), r.ok) << r.offset << "+" << r.count;
    if (r.ok) {
      EXPECT_EQ(memcmp(buf, bytes + r.offset, r.count), 0);
    } else {
      EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    }
  }
  // A raw size differing from the size bounds reads of an input file.
  s->raw_size = 4;
  EXPECT_FALSE(quib_section_get_contents(f, s, buf, 0, 5));
  EXPECT_TRUE(quib_section_get_contents(f, s, buf, 0, 4));
  s->raw_size = 0;

  // A constructor section reads as zeros even with contents; so does one without contents.
  memset(buf, 0xee, sizeof buf);
  // A constructor section reads as all zeros even though it holds contents in memory.
  s->flags |= QUIB_SEC_CONSTRUCTOR;
  EXPECT_TRUE(quib_section_get_contents(f, s, buf, 0, 16));
  EXPECT_EQ(buf[0] | buf[9] | buf[15], 0);
  s->flags &= ~QUIB_SEC_CONSTRUCTOR;
  quib_section* bss = quib_section_create_with_flags(f, ".bss", QUIB_SEC_ALLOC);
  bss->size = 8;
  memset(buf, 0xee, sizeof buf);
  // A section without contents fills `count` zeros from the start of the buffer; the offset does
  // not shift where they go, and buf[6] is left alone.
  EXPECT_TRUE(quib_section_get_contents(f, bss, buf, 2, 6));
  EXPECT_EQ(buf[0] | buf[5], 0);
  EXPECT_EQ(buf[6], 0xee);

  // Not in memory: the vector reads.
  quib_section* disk = quib_section_create_with_flags(f, ".rodata", QUIB_SEC_HAS_CONTENTS);
  disk->size = 100;
  EXPECT_TRUE(quib_section_get_contents(f, disk, buf, 40, 8));
  EXPECT_EQ(log().read_calls, 1);
  EXPECT_EQ(log().last_offset, 40u);
  EXPECT_EQ(buf[0], 40);

  // In memory without a buffer: refused and no longer claimed.
  s->contents = nullptr;
  EXPECT_FALSE(quib_section_get_contents(f, s, buf, 0, 4));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_FALSE(s->flags & QUIB_SEC_IN_MEMORY);
}

// The buffer pointer starts as a non-null marker to show it is always overwritten. A zero size
// succeeds and stores null; otherwise the caller frees the new buffer.
TEST(QuibSection, WholeContentsInANewBuffer) {
  log_scope ls;
  test_file f;
  quib_section* s = quib_section_create_with_flags(f, ".rodata", QUIB_SEC_HAS_CONTENTS);
  s->size = 6;
  uint8_t* buf = reinterpret_cast<uint8_t*>(1);
  ASSERT_TRUE(quib_section_malloc_contents(f, s, &buf));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[5], 5);
  free(buf);
  s->size = 0;
  buf = reinterpret_cast<uint8_t*>(1);
  EXPECT_TRUE(quib_section_malloc_contents(f, s, &buf));
  EXPECT_EQ(buf, nullptr);
}

// A write past the size (6 + 4 > 8) fails with QUIB_ERR_BAD_VALUE before output begins or the
// write entry is called. A good write calls it once, copies into the held buffer and marks output
// begun.
TEST(QuibSection, WritingContents) {
  log_scope ls;
  test_file out(&sectest::big_target(), QUIB_DIR_WRITE);
  uint8_t held[8] = {};
  quib_section* s = quib_section_create_with_flags(out, ".data", QUIB_SEC_HAS_CONTENTS);
  s->size = 8;
  s->contents = held;
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(quib_section_set_contents(out, s, data, 6, 4));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  EXPECT_FALSE(out->output_begun);
  EXPECT_EQ(log().write_calls, 0);
  ASSERT_TRUE(quib_section_set_contents(out, s, data, 4, 4));
  EXPECT_EQ(log().write_calls, 1);
  EXPECT_EQ(log().last_offset, 4u);
  EXPECT_EQ(held[4], 1);
  EXPECT_EQ(held[7], 4);
  EXPECT_TRUE(out->output_begun);
  // Writing the held buffer onto itself copies nothing.
  EXPECT_TRUE(quib_section_set_contents(out, s, held + 2, 2, 4));
  log().write_result = false;
  EXPECT_FALSE(quib_section_set_contents(out, s, data, 0, 4));

  // output_begun is cleared first, since no section can be created once output has begun.
  out->output_begun = 0;
  quib_section* bss = quib_section_create_with_flags(out, ".bss", QUIB_SEC_ALLOC);
  bss->size = 8;
  // A section without contents cannot be written and gives QUIB_ERR_NO_CONTENTS.
  EXPECT_FALSE(quib_section_set_contents(out, bss, data, 0, 4));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_CONTENTS);

  test_file in;
  quib_section* r = quib_section_create_with_flags(in, ".data", QUIB_SEC_HAS_CONTENTS);
  r->size = 8;
  // Writing to a file opened for reading gives QUIB_ERR_INVALID_OPERATION.
  EXPECT_FALSE(quib_section_set_contents(in, r, data, 0, 4));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

TEST(QuibSection, SizeSanity) {
  log_scope ls;
  test_file f;
  f->host_size = 1000;  // what the I/O layer found the file to hold
  quib_section* s = quib_section_create_with_flags(f, ".data", QUIB_SEC_HAS_CONTENTS);
  // Each row sets the file position, the sizes, the compression status and extra flags, then gives
  // the expected answer and error code. The host file holds 1000 bytes, so any section ending past
  // 1000 or starting at a negative position is truncated. In-memory or linker-created sections and
  // a zero size are never flagged. For compressed sections the compressed size is checked against
  // the file, and too large a stated size gives QUIB_ERR_BAD_VALUE.
  struct {
    int64_t filepos;
    uint64_t size, raw_size;
    uint32_t compress, extra_flags;
    uint64_t compressed_size;
    bool insane;
    quib_error code;
  } cases[] = {
      {0, 1000, 0, 0, 0, 0, false, QUIB_ERR_NONE},
      {500, 500, 0, 0, 0, 0, false, QUIB_ERR_NONE},
      {500, 501, 0, 0, 0, 0, true, QUIB_ERR_FILE_TRUNCATED},
      {1001, 1, 0, 0, 0, 0, true, QUIB_ERR_FILE_TRUNCATED},
      {-1, 1, 0, 0, 0, 0, true, QUIB_ERR_FILE_TRUNCATED},
      {900, 50, 200, 0, 0, 0, true, QUIB_ERR_FILE_TRUNCATED},  // the raw size counts
      {900, 0, 0, 0, 0, 0, false, QUIB_ERR_NONE},
      {900, 5000, 0, 0, QUIB_SEC_IN_MEMORY, 0, false, QUIB_ERR_NONE},
      {900, 5000, 0, 0, QUIB_SEC_LINKER_CREATED, 0, false, QUIB_ERR_NONE},
      {0, 10000, 0, QUIB_CS_DECOMPRESS_ZLIB, 0, 800, false, QUIB_ERR_NONE},
      {0, 10001, 0, QUIB_CS_DECOMPRESS_ZSTD, 0, 800, true, QUIB_ERR_BAD_VALUE},
      {500, 9000, 0, QUIB_CS_DECOMPRESS_ZLIB, 0, 600, true, QUIB_ERR_FILE_TRUNCATED},
  };
  for (auto& c : cases) {
    quib_set_error(QUIB_ERR_NONE);
    s->filepos = c.filepos;
    s->size = c.size;
    s->raw_size = c.raw_size;
    s->compress_status = c.compress;
    // The compressed size is kept in the section's extra data and set through a member pointer.
    quib_section_set_extra(s, &quib_section_extra::compressed_size, c.compressed_size);
    s->flags = QUIB_SEC_HAS_CONTENTS | c.extra_flags;
    EXPECT_EQ(_quib_section_size_insane(f, s), c.insane) << c.filepos << " " << c.size;
    EXPECT_EQ(quib_error_code(), c.code) << c.filepos << " " << c.size;
    // The form that takes the file's limit once per file answers alike.
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(_quib_section_size_insane(f, s, quib_io_size_limit(f)), c.insane) << c.filepos << " " << c.size;
    EXPECT_EQ(quib_error_code(), c.code) << c.filepos << " " << c.size;
  }
  s->compress_status = 0;
  s->raw_size = 0;
  s->filepos = 2000;
  s->size = 10;
  s->flags = 0;
  // A section without the has-contents flag is never flagged, even though its end at 2010 passes
  // the host size.
  EXPECT_FALSE(_quib_section_size_insane(f, s));  // no contents
  s->flags = QUIB_SEC_HAS_CONTENTS;
  // A host size of 1 is treated as unknown and flags nothing; passing 0 as the limit also answers
  // false.
  f->host_size = 1;  // size unknown
  EXPECT_FALSE(_quib_section_size_insane(f, s));
  EXPECT_FALSE(_quib_section_size_insane(f, s, 0));
}

// The generic group hooks: no section is a group and none has a group name, while discarding a
// group reports success. The invalid stub returns null and sets QUIB_ERR_INVALID_OPERATION.
TEST(QuibSection, GroupDefaults) {
  log_scope ls;
  test_file f;
  quib_section* s = quib_section_create(f, ".group");
  EXPECT_FALSE(_quib_generic_is_group_section(f, s));
  EXPECT_EQ(_quib_generic_group_name(f, s), nullptr);
  EXPECT_TRUE(_quib_generic_discard_group(f, s));
  EXPECT_EQ(_quib_section_stub_invalid(f), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

}  // namespace
