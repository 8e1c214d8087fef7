// The ELF link hash table: new entries, script assignments over referenced and
// shared-object symbols, one entry taking over another's dynamic index, and
// hiding STT_GNU_IFUNC symbols.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-dynsize.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-gc.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "tests/quib/elflink_output_fixture.h"

namespace {

using ElfLinkTable = elflinktest::elf_output_fixture;

// Tests the ELF link hash table kept by elf_output_fixture. Each test makes entries with entry(),
// sets their fields, calls one table operation, and checks entry fields, the dynamic symbol count
// or .dynstr reference counts. Relocation counts and version records are stack objects linked into
// entries' extra data and compared only by address. The last test removes link.link_table and
// installs an assertion handler that records source files. It then checks that each
// table-dependent operation raises one assertion from its own file and leaves the
// invalid-operation code. Handler, table and error code are restored before that test's final
// call.
TEST_F(ElfLinkTable, NewEntriesStartUnassignedAndNotElf) {
  EXPECT_EQ(table->table_kind, QUIB_LINK_TABLE_ELF);
  // The count starts at 1, so the first symbol recorded as dynamic gets index 1.
  EXPECT_EQ(table->dynsym_count, 1u);
  EXPECT_EQ(elf_link_table_of(&link), table);
  elf_link_sym* e = entry("fresh");
  // -1 marks an index not yet assigned in either symbol table.
  EXPECT_EQ(e->symtab_index, -1);
  EXPECT_EQ(e->dynsym_index, -1);
  EXPECT_EQ(e->got.refcount, table->got_init);
  EXPECT_EQ(e->plt.refcount, table->plt_init);
  EXPECT_TRUE(e->not_elf);
  EXPECT_FALSE(e->obj_ref || e->dyn_def || e->forced_local || e->weak_alias);
  EXPECT_EQ(elf_link_extra(e).alias, nullptr);
}

TEST_F(ElfLinkTable, ScriptAssignmentTakesAReferencedNameOffTheUndefinedList) {
  elf_link_sym* e = entry("wanted");
  e->state = QUIB_LINK_UNDEFINED;
  // Both names go on the table's undefined list, so the test can see exactly one of them removed.
  quib_link_add_undef(table, e);
  elf_link_sym* other = entry("other");
  other->state = QUIB_LINK_UNDEFINED;
  quib_link_add_undef(table, other);
  // A plain assignment to a referenced name resets its state to new, marks it object-defined and
  // GC-marked, and takes it off the undefined list.
  ASSERT_TRUE(elf_link_record_script_assignment(output, &link, "wanted", false, false));
  EXPECT_EQ(e->state, QUIB_LINK_NEW);
  EXPECT_TRUE(e->obj_def);
  EXPECT_TRUE(e->gc_mark);
  int listed = 0;
  // The walk stops at the tail pointer and does not rely on a null next alone.
  for (quib_link_sym* p = table->undefined_head; p; p = p->undefined_next) {
    EXPECT_NE(p, e);
    listed++;
    if (p == table->undefined_tail) break;
  }
  EXPECT_EQ(listed, 1);
  // PROVIDE of a name nobody mentioned makes nothing.
  EXPECT_TRUE(elf_link_record_script_assignment(output, &link, "nobody", true, false));
  EXPECT_EQ(quib_link_table_lookup(table, "nobody", false, false, false), nullptr);
}

TEST_F(ElfLinkTable, ProvideOverASharedDefinitionMakesItUndefinedFirst) {
  elf_link_sym* e = entry("from_lib");
  e->state = QUIB_LINK_DEFINED;
  e->dyn_def = 1;
  elf_iverdef verdef{};
  elf_link_extra_for(link.link_table, e)->verdef = &verdef;
  // PROVIDE over a shared-library definition turns the entry undefined, drops its version
  // definition and marks it object-defined.
  ASSERT_TRUE(elf_link_record_script_assignment(output, &link, "from_lib", true, false));
  EXPECT_EQ(e->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(elf_link_extra(e).verdef, nullptr);
  EXPECT_TRUE(e->obj_def);
  // A shared object defines it: it goes to .dynsym, its version left off .dynstr.
  EXPECT_GE(e->dynsym_index, 1);
}

TEST_F(ElfLinkTable, VersionedScriptNamesAndHiddenAssignments) {
  elf_link_sym* v = entry("sym@@V1");
  elf_link_sym* h = entry("sym@V1");
  ASSERT_TRUE(elf_link_record_script_assignment(output, &link, "sym@@V1", false, false));
  // "@@" yields a versioned entry. "@" with the hidden argument true yields a hidden version
  // state, hidden visibility and a forced-local entry that gets no dynamic index.
  ASSERT_TRUE(elf_link_record_script_assignment(output, &link, "sym@V1", false, true));
  EXPECT_EQ(v->version_state, ELF_VERSION_VERSIONED);
  EXPECT_EQ(h->version_state, ELF_VERSION_HIDDEN);
  EXPECT_EQ(elf_visibility(h->st_other), ELF_VISIBILITY_HIDDEN);
  EXPECT_TRUE(h->forced_local);
  EXPECT_EQ(h->dynsym_index, -1);
}

TEST_F(ElfLinkTable, CopyingAnIndirectEntryMovesCountsAndTheDynamicIndex) {
  elf_link_sym* target = entry("target");
  elf_link_sym* old = entry("old");
  // Both are recorded as dynamic: target gets index 1, old gets 2, and each name takes one .dynstr
  // reference.
  ASSERT_TRUE(elf_link_record_dynamic_symbol(&link, target));
  ASSERT_TRUE(elf_link_record_dynamic_symbol(&link, old));
  ASSERT_EQ(elf_strtab_refcount(table->dynstr, elf_link_extra(target).dynstr_offset), 1u);
  int64_t target_string = elf_link_extra(target).dynstr_offset;
  old->state = QUIB_LINK_INDIRECT;
  old->link_target = target;
  old->got.refcount = 3;
  old->plt.refcount = 2;
  old->obj_ref = 1;
  old->needs_plt = 1;
  // Target's GOT count starts at -1 ("none"); after the copy it holds old's 3.
  target->got.refcount = -1;
  int32_t old_index = old->dynsym_index;
  // The copy moves counts, reference flags and old's dynamic index to target, and resets old to
  // the initial count and index -1. Target's former string loses its reference, and the string now
  // at its dynstr_offset has one.
  elf_link_copy_indirect_symbol(&link, target, old);
  EXPECT_EQ(target->got.refcount, 3);
  EXPECT_EQ(target->plt.refcount, 2);
  EXPECT_EQ(old->got.refcount, table->got_init);
  EXPECT_TRUE(target->obj_ref);
  EXPECT_TRUE(target->needs_plt);
  EXPECT_EQ(target->dynsym_index, old_index);
  EXPECT_EQ(old->dynsym_index, -1);
  EXPECT_EQ(elf_strtab_refcount(table->dynstr, target_string), 0u);
  EXPECT_EQ(elf_strtab_refcount(table->dynstr, elf_link_extra(target).dynstr_offset), 1u);
}

// The GOT and PLT fields are kept in 32 bits but read as the 64-bit values the
// scan, sizing, relocation and finish passes compare: "none" (-1) in either
// spelling stays all ones, and a count read as an offset and back keeps its value.
TEST(ElfGotPlt, ThirtyTwoBitFieldsReadAsTheirSixtyFourBitValues) {
  constexpr uint64_t none = ~uint64_t{0};
  struct row {
    int64_t count;
    uint64_t as_offset;
  } rows[] = {{-1, none}, {0, 0}, {1, 1}, {0x7fffffff, 0x7fffffff}};
  for (const row& r : rows) {
    elf_got_plt slot{};
    slot.refcount = r.count;
    // A count stored in 32 bits reads back sign-extended, while the same bits read as an offset
    // zero-extend except for -1, which reads as all ones.
    EXPECT_EQ(static_cast<int64_t>(slot.refcount), r.count);
    EXPECT_EQ(static_cast<uint64_t>(slot.offset), r.as_offset) << r.count;
    slot.offset = r.as_offset;
    EXPECT_EQ(static_cast<int64_t>(slot.refcount), r.count);
  }
  elf_got_plt slot{};
  // All ones stored as an offset reads as a negative count, so "none" stays "none" in both views.
  slot.offset = none;
  EXPECT_TRUE(slot.offset == none);
  EXPECT_LT(slot.refcount, 0);
  slot.refcount = -1;
  // -1 + 1 + 4 reads back as 4, so counting up from "none" behaves as plain arithmetic.
  slot.refcount += 1;
  slot.refcount += 4;
  EXPECT_EQ(static_cast<int64_t>(slot.refcount), 4);
  // An offset near the top of 32 bits keeps its value and is not taken as "none".
  slot.offset = 0xfffffff0u;
  EXPECT_EQ(static_cast<uint64_t>(slot.offset), 0xfffffff0u);
  EXPECT_NE(slot.offset, none);
}

TEST_F(ElfLinkTable, DynamicRelocationCountsOfOneSectionAddUp) {
  elf_link_sym* target = entry("t");
  elf_link_sym* old = entry("o");
  // These addresses only serve as distinct section identities for matching counts.
  auto* sec_a = reinterpret_cast<quib_section*>(0x1000);
  auto* sec_b = reinterpret_cast<quib_section*>(0x2000);
  elf_dyn_reloc_count t1{nullptr, sec_a, 1, 0};
  elf_dyn_reloc_count o1{nullptr, sec_a, 2, 1};
  elf_dyn_reloc_count o2{nullptr, sec_b, 5, 0};
  o1.next = &o2;
  elf_link_extra_for(link.link_table, target)->dyn_relocs = &t1;
  elf_link_extra_for(link.link_table, old)->dyn_relocs = &o1;
  // old's sec_a count (2, pc 1) is added into target's sec_a entry, giving 3 and 1. old's sec_b
  // entry is moved to the head of target's list with t1 after it, and old's list is emptied.
  elf_link_copy_indirect_symbol(&link, target, old);
  EXPECT_EQ(elf_link_extra(old).dyn_relocs, nullptr);
  ASSERT_EQ(elf_link_extra(target).dyn_relocs, &o2);
  EXPECT_EQ(o2.next, &t1);
  EXPECT_EQ(t1.count, 3u);
  EXPECT_EQ(t1.pc_count, 1u);
}

TEST_F(ElfLinkTable, HidingKeepsThePltOfIfuncSymbols) {
  elf_link_sym* ifunc = entry("resolver");
  elf_link_sym* plain = entry("plain");
  for (elf_link_sym* e : {ifunc, plain}) {
    e->plt.refcount = 4;
    e->needs_plt = 1;
    ASSERT_TRUE(elf_link_record_dynamic_symbol(&link, e));
  }
  ifunc->elf_type = ELF_STT_GNU_IFUNC;
  // Hiding an IFUNC symbol keeps its PLT count of 4 and needs_plt. The plain symbol gets
  // plt_offset_init and loses needs_plt. Both end forced local with no dynamic index.
  elf_link_target_hide_symbol(output, &link, ifunc);
  elf_link_target_hide_symbol(output, &link, plain);
  EXPECT_EQ(ifunc->plt.refcount, 4);
  EXPECT_TRUE(ifunc->needs_plt);
  EXPECT_EQ(plain->plt.refcount, table->plt_offset_init);
  EXPECT_FALSE(plain->needs_plt);
  for (elf_link_sym* e : {ifunc, plain}) {
    EXPECT_TRUE(e->forced_local);
    EXPECT_EQ(e->dynsym_index, -1);
  }
}

TEST_F(ElfLinkTable, HiddenSymbolsAreNotRecordedAsDynamic) {
  elf_link_sym* e = entry("hid");
  e->state = QUIB_LINK_DEFINED;
  e->st_other = ELF_VISIBILITY_HIDDEN;
  // A defined hidden symbol is not made dynamic; it is forced local instead.
  ASSERT_TRUE(elf_link_record_dynamic_symbol(&link, e));
  EXPECT_EQ(e->dynsym_index, -1);
  EXPECT_TRUE(e->forced_local);
  elf_link_sym* u = entry("undef_hidden");
  u->state = QUIB_LINK_UNDEFINED;
  u->st_other = ELF_VISIBILITY_HIDDEN;
  // An undefined hidden symbol is still recorded, taking index 1 and raising the count to 2.
  ASSERT_TRUE(elf_link_record_dynamic_symbol(&link, u));
  EXPECT_EQ(u->dynsym_index, 1);
  EXPECT_EQ(table->dynsym_count, 2u);
}

// The output sections the link edits after layout are recorded as the output
// makes them: the first of each name, the one a lookup by name finds.
TEST_F(ElfLinkTable, TheOutputRecordsTheSectionsItMakesForLaterPasses) {
  EXPECT_EQ(table->output_sections.eh_frame, nullptr);
  quib_section* first = quib_section_add_with_flags(output, ".eh_frame", QUIB_SEC_ALLOC);
  // A second section of the same name is a distinct section, but the table keeps the first, which
  // is also what a lookup by name returns.
  quib_section* again = quib_section_add_with_flags(output, ".eh_frame", QUIB_SEC_ALLOC);
  quib_section* other = quib_section_add_with_flags(output, ".eh_frame.other", QUIB_SEC_ALLOC);
  quib_section* sframe = quib_section_add_with_flags(output, ".sframe", QUIB_SEC_ALLOC);
  quib_section* rela = quib_section_add_with_flags(output, ".rela.dyn", QUIB_SEC_ALLOC);
  quib_section* rel = quib_section_add_with_flags(output, ".rel.dyn", QUIB_SEC_ALLOC);
  for (quib_section* s : {first, again, other, sframe, rela, rel}) ASSERT_NE(s, nullptr);
  EXPECT_NE(again, first);
  EXPECT_EQ(table->output_sections.eh_frame, first);
  EXPECT_EQ(quib_section_by_name(output, ".eh_frame"), first);
  EXPECT_EQ(table->output_sections.sframe, sframe);
  EXPECT_EQ(table->output_sections.rela_dyn, rela);
  EXPECT_EQ(table->output_sections.rel_dyn, rel);
}

// Where the library's assertions were raised, by source file.
std::vector<std::string>& assertion_sources() {
  static std::vector<std::string> sources;
  return sources;
}
// Records only the source file of each assertion, so a test can check where it was raised and how
// many times.
void recording_assert_handler(const char*, const char*, const char* file, int) { assertion_sources().push_back(file); }

// An operation that needs the ELF table, handed a link without one, is an
// internal fault: one assertion from the operation's own file, and a failure
// whose code says so instead of leaving the code of an earlier failure.
TEST_F(ElfLinkTable, OperationsThatNeedTheTableFailWithAnAssertionAndTheirOwnCode) {
  elf_link_sym* e = entry("wanted");
  // The walk state's failed flag is how symbol-walk callbacks report the fault; such cases also
  // need it set.
  elf_link_failed_state walk{&link, false};
  const struct {
    const char* name;
    const char* source;
    std::function<bool()> fails;
  } cases[] = {
      {"gc_finalize_got", "quib/elflink/elflink-gc.cpp", [&] { return !elf_link_gc_finalize_got(output, &link); }},
      {"create_got_sections", "quib/elflink/elflink-family-got.cpp",
       [&] { return !elf_link_create_got_sections(output, &link); }},
      {"final_link", "quib/elflink/elflink-final.cpp", [&] { return !quib_elf_final_link(output, &link); }},
      {"add_dynamic_entry", "quib/elflink/elflink-family-dynamic.cpp",
       [&] { return !elf_link_add_dynamic_entry(&link, 1, 0); }},
      {"merge_sections", "quib/elflink/elflink-relocs.cpp", [&] { return !elf_link_merge_sections(output, &link); }},
      {"strip_empty_dynamic_sections", "quib/elflink/elflink-dynsize.cpp",
       [&] { return !elf_link_strip_empty_dynamic_sections(&link); }},
      {"create_dynstr", "quib/elflink/elflink-dynamic.cpp", [&] { return !elf_link_create_dynstr(output, &link); }},
      {"create_dynamic_sections", "quib/elflink/elflink-dynamic.cpp",
       [&] { return !elf_link_create_dynamic_sections(output, &link); }},
      {"define_linkage_symbol", "quib/elflink/elflink-dynamic.cpp",
       [&] { return !elf_link_define_linkage_symbol(output, &link, nullptr, "_DYNAMIC"); }},
      {"record_dynamic_symbol", "quib/elflink/elflink-dynamic.cpp",
       [&] { return !elf_link_record_dynamic_symbol(&link, e); }},
      {"record_local_dynamic_symbol", "quib/elflink/elflink-dynamic.cpp",
       [&] { return elf_link_record_local_dynamic_symbol(&link, output, 1) == 0; }},
      {"fix_symbol_flags", "quib/elflink/elflink-dynamic.cpp",
       [&] { return !elf_link_fix_symbol_flags(e, &walk) && walk.failed; }},
      {"adjust_dynamic_symbol", "quib/elflink/elflink-dynamic.cpp",
       [&] { return !elf_link_adjust_dynamic_symbol(e, &walk) && walk.failed; }},
      {"define_start_stop", "quib/elflink/elflink-support.cpp",
       [&] { return !elf_link_define_start_stop(&link, "__start_data", nullptr); }},
  };
  // The previous handler is saved and put back after the cases, so later tests get the normal
  // assertion behaviour.
  quib_assert_handler saved = quib_replace_assert_handler(recording_assert_handler);
  link.link_table = nullptr;
  for (const auto& c : cases) {
    assertion_sources().clear();
    walk.failed = false;
    // A different code is set first, so the check proves each failure writes its own
    // invalid-operation code.
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);  // an earlier failure's code
    EXPECT_TRUE(c.fails()) << c.name;
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION) << c.name;
    // Exactly one assertion, from the operation's own source file, is expected per case.
    EXPECT_EQ(assertion_sources(), std::vector<std::string>{c.source}) << c.name;
  }
  link.link_table = table;
  quib_replace_assert_handler(saved);
  quib_set_error(QUIB_ERR_NONE);
  // With its table the same entry is simply recorded.
  EXPECT_TRUE(elf_link_record_dynamic_symbol(&link, e));
  EXPECT_NE(e->dynsym_index, -1);
}

}  // namespace
