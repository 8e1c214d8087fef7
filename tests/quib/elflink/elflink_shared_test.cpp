// Shared objects in the ELF link: what a library's .dynamic section gives the
// table (needed names, run paths, its needed name), the roll-back of an
// as-needed library nothing needs, the decision that a library is needed,
// DT_NEEDED tags, versioned references and hostile dynamic sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/core/messages.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-relocs.h"
#include "tests/quib/elflink_scene.h"
#include "tests/quib/shared_object_bytes.h"

using namespace elflinktest;
using sotest::shared_object;
using sotest::symbol;

namespace {

// Class bits for elf_link_set_dyn_lib_class; they combine with OR, as the as_needed | no_needed
// case shows, and a library that becomes needed loses the as_needed bit.
enum : uint32_t { as_needed = 1, for_other_library = 2, no_add_needed = 4, no_needed = 8 };

// Opens hand-made library bytes as a shared input of the scene with a class.
quib* library(scene& s, const std::string& name, const shared_object& so, uint32_t cls,
              const char* needed_name = nullptr) {
  quib* f = s.open_bytes(name, so.build());
  EXPECT_NE(f, nullptr) << name;
  // Returning null after the EXPECT lets callers stop on their own ASSERT instead of dereferencing
  // a failed open.
  if (!f) return nullptr;
  EXPECT_TRUE(f->flags & QUIB_F_DYNAMIC);
  elf_link_set_dyn_lib_class(f, cls);
  // Without a given name the needed name falls back to DT_SONAME or the input's file name, as the
  // needed-name test traces.
  if (needed_name) elf_link_set_needed_name(f, needed_name);
  return f;
}

// Walks the next links in list order, so the vector shows the order the table keeps; a null list
// gives an empty vector.
std::vector<std::string> names(const elf_needed_entry* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->name);
  return out;
}

int count_loaded(const elf_link_table* t) {
  int n = 0;
  for (const elf_loaded_entry* l = t->loaded; l; l = l->next) n++;
  return n;
}

}  // namespace

TEST(ElfLinkShared, DynamicSectionGivesListsNameAndReadOnlyData) {
  scene s;
  shared_object so;
  // Two DT_NEEDED tags split by path tags check that the needed list keeps tag order, libbar.so
  // then libbaz.so.
  so.soname("libfoo.so.1").needed("libbar.so").rpath("/r1").runpath("/run1").needed("libbaz.so").rpath("/r2");
  so.runpath("/run2").define("foo");
  so.tags.push_back({sotest::dt_flags_1, "", 0x08000000, false});
  so.tags.push_back({sotest::dt_audit, "libaudit.so"});
  // Before the add .data is still writable; the check after the add shows that adding the library
  // marks it read-only.
  so.relro = true;
  quib* lib = library(s, "libfoo.so", so, as_needed);
  ASSERT_NE(lib, nullptr);
  quib_section* data = quib_section_by_name(lib, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->flags & QUIB_SEC_READONLY);

  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  EXPECT_EQ(names(s.table->needed), (std::vector<std::string>{"libbar.so", "libbaz.so"}));
  // Every needed entry records the library it came from as its owner.
  for (const elf_needed_entry* n = s.table->needed; n; n = n->next) EXPECT_EQ(n->owner, lib);
  // DT_RUNPATH wins over DT_RPATH, wherever the tags stand.
  EXPECT_EQ(names(s.table->runpath), (std::vector<std::string>{"/run1", "/run2"}));
  EXPECT_STREQ(elf_link_get_needed_name(lib), "libfoo.so.1");
  EXPECT_TRUE(data->flags & QUIB_SEC_READONLY);
  // After the add the library keeps no sections of its own: the list is empty and the count is
  // zero.
  EXPECT_EQ(lib->first_section, nullptr);
  EXPECT_EQ(lib->section_count, 0u);
  EXPECT_TRUE(elf_data(lib)->input_is_pie);
  ASSERT_NE(elf_data(lib)->audit_names, nullptr);
  // The DT_AUDIT string is kept as the audit_names of the input.
  EXPECT_STREQ(static_cast<const char*>(elf_data(lib)->audit_names), "libaudit.so");

  // Only DT_RPATH: those strings are the run paths.
  scene r;
  // A fresh scene, so run paths of the first library cannot show up in this table.
  shared_object old;
  old.rpath("/old1").rpath("/old2").define("foo");
  ASSERT_TRUE(r.add(library(r, "libold.so", old, as_needed)));
  EXPECT_EQ(names(r.table->runpath), (std::vector<std::string>{"/old1", "/old2"}));
}

TEST(ElfLinkShared, NeededNameIsSonameElseGivenNameElseFileName) {
  struct row {
    const char* soname;  // null: no DT_SONAME
    const char* given;
    const char* expected;  // "<file>": the input's own name
  } rows[] = {
      {"libfoo.so.2", "libfoo.so", "libfoo.so.2"},
      {nullptr, "libgiven.so", "libgiven.so"},
      {"", "libgiven.so", "libgiven.so"},
      {nullptr, nullptr, "<file>"},
  };
  // Each row gets its own scene, so a needed name set for one row cannot leak into the next.
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    scene s;
    shared_object so;
    if (r.soname) so.soname(r.soname);
    so.define("foo");
    quib* lib = library(s, "libfile.so", so, as_needed, r.given);
    ASSERT_TRUE(s.add(lib));
    std::string expected = std::string(r.expected) == "<file>" ? std::string(lib->name) : r.expected;
    EXPECT_EQ(std::string(elf_link_get_needed_name(lib)), expected);
  }
}

// An as-needed library that nothing needs leaves the table as it found it,
// even when its symbols grew the table's buckets and took .dynstr strings.
TEST(ElfLinkShared, UnneededAsNeededLibraryIsRolledBack) {
  scene s;
  // a.o refers to foo weakly and to other strongly; nothing in the library defines other, so it
  // stays on the undefined list the roll-back must restore.
  quib* a = s.object("a.o", "  .weak foo\n  .text\n  .globl main\nmain: call foo\n  call other\n  nop\n");
  ASSERT_TRUE(s.add(a));
  s.table->dynstr = elf_strtab_create();
  ASSERT_NE(s.table->dynstr, nullptr);
  // The string table already holds a string, so the roll-back has to return to this count rather
  // than empty the table.
  elf_strtab_add(s.table->dynstr, "kept", false);
  // Snapshot of every table counter and list end the library could touch; each is compared after
  // the add.
  uint64_t dynstr_count = elf_strtab_count(s.table->dynstr);
  uint64_t dynsym_count = s.table->dynsym_count;
  uint32_t entries = s.table->table.count;
  uint32_t buckets = s.table->table.size;
  quib_link_sym* undefined_head = s.table->undefined_head;
  quib_link_sym* undefined_tail = s.table->undefined_tail;

  shared_object so;
  so.soname("libbig.so").define("foo");
  // 6000 extra symbols, odd indices data and even ones text, are enough to grow the buckets that
  // the roll-back must shrink back.
  for (int i = 0; i < 6000; i++) so.define("big" + std::to_string(i), i % 2 ? symbol::data : symbol::text);
  quib* lib = library(s, "libbig.so", so, as_needed);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());

  EXPECT_EQ(s.table->table.count, entries);
  EXPECT_EQ(s.table->table.size, buckets);
  EXPECT_EQ(s.table->undefined_head, undefined_head);
  EXPECT_EQ(s.table->undefined_tail, undefined_tail);
  EXPECT_EQ(elf_strtab_count(s.table->dynstr), dynstr_count);
  EXPECT_EQ(s.table->dynsym_count, dynsym_count);
  EXPECT_EQ(s.sym("big0"), nullptr);
  EXPECT_EQ(s.sym("big5999"), nullptr);
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  // foo goes back to a weak undefined reference from a.o, with no dynamic definition and no
  // dynamic symbol index.
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFWEAK);
  EXPECT_EQ(foo->ref_file, a);
  EXPECT_FALSE(foo->dyn_def);
  EXPECT_EQ(foo->dynsym_index, -1);
  EXPECT_EQ(s.table->loaded, nullptr);
  // The library keeps its as_needed class, since nothing made it needed.
  EXPECT_EQ(elf_link_get_dyn_lib_class(lib), uint32_t{as_needed});
  const elf_file_data* d = elf_data(lib);
  // 6001 slots: the 6000 big symbols plus foo; each slot of the input's symbol array must be
  // cleared.
  for (uint64_t i = 0; i < 6001; i++) ASSERT_EQ(d->link_symbols[i], nullptr) << i;
  std::vector<std::string> notices;
  for (const std::string& c : s.calls())
    if (c.rfind("notice", 0) == 0) notices.push_back(c);
  // Exactly these two notices for the library, in this order, and no others.
  EXPECT_EQ(notices, (std::vector<std::string>{"notice - - libbig.so - 0 0", "notice - - libbig.so - 1 0"}));

  // The table works on: a later object defines the names the library had.
  ASSERT_TRUE(s.add(s.object("b.o", "  .text\n  .globl big7\n  .globl foo\nbig7: nop\nfoo: nop\n")));
  ASSERT_NE(s.sym("big7"), nullptr);
  EXPECT_EQ(s.sym("big7")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s.sym("foo")->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(s.sym("main")->state, QUIB_LINK_DEFINED);
}

// The roll-back also puts back what an entry keeps apart from itself: here
// the library's versioned foo makes the plain foo stand for foo@@V1, which
// moves foo's dynamic relocation counts to that entry.
TEST(ElfLinkShared, RollBackKeepsTheEntriesExtraRecords) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .weak foo\n  .text\n  .globl main\nmain: call foo\n  nop\n")));
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  // A dynamic relocation record for foo against the .text of main's input, with a count of 2 and
  // no next record.
  elf_dyn_reloc_count counts{nullptr, quib_section_by_name(s.sym("main")->section->owner, ".text"), 2, 1};
  elf_link_extra_for(s.table, foo)->dyn_relocs = &counts;

  shared_object so;
  // foo is defined under version index 2, which with version_defs {"V1"} is what makes the plain
  // foo stand for foo@@V1.
  so.soname("libv.so").define("foo", symbol::text, 2);
  so.version_defs = {"V1"};
  quib* lib = library(s, "libv.so", so, as_needed);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  ASSERT_EQ(s.sym("foo@@V1"), nullptr);  // rolled back
  EXPECT_EQ(foo->state, QUIB_LINK_UNDEFWEAK);
  // After the roll-back foo points at the same record again and has no version definition.
  EXPECT_EQ(elf_link_extra(foo).dyn_relocs, &counts);
  EXPECT_EQ(elf_link_extra(foo).verdef, nullptr);
  // The record has no next link and still counts 2, so nothing was chained onto it or added to its
  // count.
  EXPECT_EQ(counts.next, nullptr);
  EXPECT_EQ(counts.count, 2u);
}

TEST(ElfLinkShared, ReferenceMakesAsNeededLibraryNeeded) {
  shared_object so;
  so.soname("libfoo.so").define("foo");
  {
    SCOPED_TRACE("a library that may not be recorded is an error for the referencing input");
    scene s;
    ASSERT_TRUE(s.add(s.object("a.o", "  .text\n  .globl main\nmain: call foo\n  nop\n")));
    // With no_needed the library may not be recorded, so the reference from a.o turns the add into
    // a failure.
    EXPECT_FALSE(s.add(library(s, "libfoo.so", so, as_needed | no_needed)));
    EXPECT_EQ(quib_error_code(), QUIB_ERR_MISSING_DSO);
    std::vector<std::string> calls = s.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "map %! | libfoo.so | a.o | foo"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "report %pB: undefined reference to symbol '%s' | a.o | foo"),
              calls.end());
  }
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .text\n  .globl main\nmain: call foo\n  nop\n")));
  quib* lib = library(s, "libfoo.so", so, as_needed);
  ASSERT_TRUE(s.add(lib)) << quib_error_message(quib_error_code());
  elf_link_sym* foo = s.sym("foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->state, QUIB_LINK_DEFINED);
  EXPECT_TRUE(foo->dyn_def);
  // The reference from a.o clears the as_needed bit, and the library goes on the loaded list.
  EXPECT_EQ(elf_link_get_dyn_lib_class(lib) & as_needed, 0u);
  ASSERT_EQ(count_loaded(s.table), 1);
  EXPECT_EQ(s.table->loaded->input, lib);
  std::vector<std::string> calls = s.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "map %! | libfoo.so | a.o | foo"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "notice - - libfoo.so - 2 0"), calls.end());
}

// A library that a needed library lists in DT_NEEDED is not needed for that
// library's references alone: the run-time loader loads it anyway.
TEST(ElfLinkShared, LibraryNeededByANeededLibraryStaysUnneeded) {
  shared_object user;
  // libuser.so names libdep.so in DT_NEEDED and refers to dep_function.
  user.soname("libuser.so").needed("libdep.so").refer("dep_function");
  shared_object dep;
  dep.soname("libdep.so").define("dep_function");
  {
    scene s;
    ASSERT_TRUE(s.add(library(s, "libuser.so", user, for_other_library)));
    quib* d = library(s, "libdep.so", dep, as_needed);
    ASSERT_TRUE(s.add(d));
    // Only a library that lists libdep.so refers to dep_function, so libdep.so stays as_needed and
    // is rolled back, leaving the name undefined.
    EXPECT_EQ(elf_link_get_dyn_lib_class(d), uint32_t{as_needed});
    ASSERT_NE(s.sym("dep_function"), nullptr);
    EXPECT_EQ(s.sym("dep_function")->state, QUIB_LINK_UNDEFINED);
  }
  {
    SCOPED_TRACE("a library that does not list it makes it needed");
    scene s;
    shared_object other;
    other.soname("libother.so").refer("dep_function");
    ASSERT_TRUE(s.add(library(s, "libother.so", other, for_other_library)));
    quib* d = library(s, "libdep.so", dep, as_needed);
    ASSERT_TRUE(s.add(d));
    // libother.so does not list libdep.so, so its reference clears every class bit of libdep.so
    // and defines the name.
    EXPECT_EQ(elf_link_get_dyn_lib_class(d), 0u);
    EXPECT_EQ(s.sym("dep_function")->state, QUIB_LINK_DEFINED);
  }
}

TEST(ElfLinkShared, SameLibraryTwiceIsAddedOnce) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .text\n  .globl main\nmain: call foo\n  nop\n")));
  shared_object so;
  so.soname("libfoo.so").define("foo").define("bar", symbol::data);
  // The same bytes opened under two names share one DT_SONAME.
  quib* one = library(s, "one.so", so, 0);
  quib* two = library(s, "two.so", so, 0);
  ASSERT_TRUE(s.add(one));
  ASSERT_TRUE(s.add(two));
  // Only the first copy is loaded; foo keeps one.so as its owner.
  EXPECT_EQ(count_loaded(s.table), 1);
  EXPECT_EQ(owner_of(s.sym("foo")), "one.so");
  // rfind with position 0 tests only for a "multiple" prefix, so no multiple-definition diagnostic
  // may appear.
  for (const std::string& c : s.calls()) EXPECT_EQ(c.rfind("multiple", 0), std::string::npos) << c;
}

TEST(ElfLinkShared, NeededTagIsAddedOnce) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", "  .text\n  .globl main\nmain: call foo\n  nop\n")));
  shared_object so;
  so.soname("libfoo.so").define("foo");
  quib* lib = library(s, "libfoo.so", so, 0);
  ASSERT_TRUE(s.add(lib));
  // The first call must return 0; the test relies on this call having created .dynamic and the
  // string table.
  EXPECT_EQ(elf_link_add_needed_tag(lib, &s.link), 0);
  ASSERT_NE(s.table->dynstr, nullptr);
  // Adding and then dropping one reference looks up the index of the name without leaving an extra
  // reference behind.
  int64_t index = elf_strtab_add(s.table->dynstr, "libfoo.so", false);
  elf_strtab_delref(s.table->dynstr, index);
  uint32_t refs = elf_strtab_refcount(s.table->dynstr, index);
  // The second call returns 1 and leaves the string's reference count as it was.
  EXPECT_EQ(elf_link_add_needed_tag(lib, &s.link), 1);
  EXPECT_EQ(elf_strtab_refcount(s.table->dynstr, index), refs);
  quib_section* dynamic = quib_section_linker_created(s.table->dynobj, ".dynamic");
  ASSERT_NE(dynamic, nullptr);
  int tags = 0;
  // The entries here are 8 bytes with the tag in the first 4, and the loop stops before a partial
  // entry.
  for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8)
    if (get32(std::string(reinterpret_cast<const char*>(dynamic->contents) + at, 8), 0) == sotest::dt_needed) tags++;
  EXPECT_EQ(tags, 1);
}

TEST(ElfLinkShared, ReadNeededEntriesListsDtNeededLastFirst) {
  scene s;
  shared_object so;
  so.soname("libfoo.so").needed("liba.so").needed("libb.so").needed("libc.so");
  so.tags.push_back({sotest::dt_null, "", 0, false});
  // A tag after DT_NULL is beyond the end of the list and must not be read.
  so.needed("libafter.so");  // after the end marker: not an entry
  quib* lib = library(s, "libfoo.so", so, 0);
  // A non-null marker, so the test shows the call overwrites the list even when it reads no
  // entries.
  elf_needed_entry* list = reinterpret_cast<elf_needed_entry*>(1);
  ASSERT_TRUE(elf_link_read_needed_entries(lib, &list));
  // Entries are pushed at the front, so the list holds the tags last first.
  EXPECT_EQ(names(list), (std::vector<std::string>{"libc.so", "libb.so", "liba.so"}));
  for (const elf_needed_entry* n = list; n; n = n->next) EXPECT_EQ(n->owner, lib);

  quib* object = s.object("a.o", "  .text\n  nop\n");
  // An input that is not a shared object succeeds with an empty list.
  ASSERT_TRUE(elf_link_read_needed_entries(object, &list));
  EXPECT_EQ(list, nullptr);

  shared_object bad;
  // A DT_NEEDED offset beyond the strings makes the read fail.
  bad.tags.push_back({sotest::dt_needed, "", 0x7fff, false});
  quib* hostile = library(s, "libbad.so", bad, 0);
  EXPECT_FALSE(elf_link_read_needed_entries(hostile, &list));
}

// An undefined reference of a library loaded for another one is satisfied by
// a loaded library that defines the name under its base or first version.
TEST(ElfLinkShared, VersionedReferenceAgainstLoadedLibraries) {
  struct row {
    const char* what;
    uint16_t version;      // of "bar" in the loaded library; 0: no .gnu.version
    uint32_t owner_class;  // of the referencing library
    bool owner_is_definer;
    bool expected;
  } rows[] = {
      {"hidden first version", 0x8002, for_other_library, false, true},
      {"hidden base version", 0x8001, for_other_library, false, true},
      {"hidden later version", 0x8003, for_other_library, false, false},
      {"referenced by a library of the command line", 0x8002, 0, false, false},
      {"the definer is the referencing library", 0x8002, for_other_library, true, false},
      {"no version section", 0, for_other_library, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scene s;
    shared_object definer;
    definer.soname("libdef.so").define("other").define("bar", symbol::text, r.version);
    definer.version_defs = {"V1", "V2"};
    // With version 0 the definer gets neither a .gnu.version section nor any version definitions.
    definer.with_versym = r.version != 0;
    if (!r.version) definer.version_defs.clear();
    quib* def = library(s, "libdef.so", definer, 0);
    shared_object referrer;
    referrer.soname("libref.so").refer("bar");
    quib* ref = library(s, "libref.so", referrer, r.owner_class);
    ASSERT_TRUE(def && ref);
    // def is the only loaded library; the entry is allocated from the table's own memory and has
    // no next link.
    auto* loaded = static_cast<elf_loaded_entry*>(quib_hash_table_alloc(&s.table->table, sizeof(elf_loaded_entry)));
    *loaded = {nullptr, def};
    s.table->loaded = loaded;
    // The lookup creates bar, which is then made an undefined reference from the row's owner.
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "bar", true, true, false));
    ASSERT_NE(e, nullptr);
    e->state = QUIB_LINK_UNDEFINED;
    e->ref_file = r.owner_is_definer ? def : ref;
    // When the definer is itself the referrer, it also gets the for_other_library class, so only
    // the definer-is-owner rule can reject it.
    if (r.owner_is_definer) elf_link_set_dyn_lib_class(def, for_other_library);
    EXPECT_EQ(elf_link_check_versioned_symbol(&s.link, nullptr, e), r.expected);
  }
}

// Hostile shared objects fail with a clear error and no stray reads.
TEST(ElfLinkShared, HostileDynamicSections) {
  struct row {
    const char* what;
    void (*shape)(shared_object&);
    bool added;
    quib_error error;
  } rows[] = {
      {"DT_NEEDED past the strings",
       [](shared_object& so) {
         so.tags.push_back({sotest::dt_needed, "", 0x10000, false});
       },
       false, QUIB_ERR_BAD_VALUE},
      {"DT_SONAME past the strings",
       [](shared_object& so) {
         // Inserted first so that DT_SONAME is read before any other tag.
         so.tags.insert(so.tags.begin(), {sotest::dt_soname, "", 0xfffffff0, false});
       },
       false, QUIB_ERR_BAD_VALUE},
      {"strings without their last NUL", [](shared_object& so) { so.dynstr_size_cut = 1; }, false, QUIB_ERR_BAD_VALUE},
      {"a partial entry after the end", [](shared_object& so) { so.dynamic_tail = "abc"; }, true, QUIB_ERR_NONE},
      {"fewer versions than symbols",
       [](shared_object& so) {
         so.with_versym = true;
         // Two version entries for the library's defined symbols a, b and c are too few.
         so.versym_entries = 2;
       },
       false, QUIB_ERR_BAD_VALUE},
      {"a version section past the end of the file",
       [](shared_object& so) {
         so.with_versym = true;
         // This many version entries run past the end of the file, which is reported as
         // truncation, not as a bad value.
         so.versym_entries = 0x100000;
       },
       false, QUIB_ERR_FILE_TRUNCATED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scene s;
    shared_object so;
    so.soname("libhostile.so").needed("libx.so").define("a").define("b").define("c");
    r.shape(so);
    quib* lib = library(s, "libhostile.so", so, as_needed);
    ASSERT_NE(lib, nullptr);
    // Clearing the error first keeps a code left by an earlier row from being read for this row.
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(s.add(lib), r.added);
    // The error code is checked only for rows whose add is expected to fail.
    if (!r.added) {
      EXPECT_EQ(quib_error_code(), r.error) << quib_error_message(quib_error_code());
    }
  }
}
