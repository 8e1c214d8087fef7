// The ELF linker's support operations and link helpers: start/stop symbols,
// copying a symbol's type, the order of dynamic relocations, the needed-list
// chain, dynamic relocation sections, text-relocation detection, the
// check-relocations pass through a back-end hook, vtable garbage-collection
// walks and the small naming and value helpers.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/elflink_output_fixture.h"
#include "tests/quib/link_client_fake.h"

namespace {

using namespace elflinktest;

// Tests the ELF linker's support operations against the writable output that elf_output_fixture
// builds. Before each test the shared client record is reset and the recording client ops are
// installed, so warnings and map lines can be checked as plain strings. Inputs opened through
// input() are kept in inputs, and TearDown closes them without writing. Most tests set link-table
// entry fields by hand, call one operation, and then check fields, recorded calls or bytes. Where
// a test points an entry's extra data at stack objects, it clears those pointers before returning.
class ElfLinkSupport : public elf_output_fixture {
 protected:
  void SetUp() override {
    // The record is cleared first, so counts such as the exact two calls expected in
    // TextRelocationsAreNoticed come only from the current test.
    linktest::record() = linktest::client_record{};
    elf_output_fixture::SetUp();
    // Set after the base SetUp has built link, so every client message sent later in the test
    // lands in linktest::record().
    link.client_ops = &linktest::recording_ops();
  }
  void TearDown() override {
    // Only the inputs are closed here; the output stays with the base fixture's TearDown.
    for (quib* f : inputs) quib_close_without_writing(f);
    elf_output_fixture::TearDown();
  }
  // On a failed open this records a non-fatal failure and returns null, so callers still ASSERT on
  // the result. Only opened files are tracked for closing.
  quib* input(const std::string& bytes, const char* name) {
    quib* f = open_object(bytes, name);
    EXPECT_NE(f, nullptr);
    if (f) inputs.push_back(f);
    return f;
  }
  std::vector<quib*> inputs;
};

// Builds a relocatable object with a 16-byte .text and an 8-byte .debug_info. .text has
// relocations at offsets 0 and 4, and .debug_info has one at 0. The symbol table holds a null
// symbol plus one more, and the string table is one NUL byte. The last .text offset, 4, is what
// record_check reports as ".text:4".
std::string text_object(uint32_t text_flags = 6) {
  elf_builder b;
  b.add(".text", 1, text_flags, std::string(16, '\0'));
  b.add(".debug_info", 1, 0, std::string(8, '\0'));
  b.add(".rela.text", 4, 0, rela(0, 1, 3, 0) + rela(4, 1, 3, 4), 5, 1, 12);
  b.add(".rela.debug_info", 4, 0, rela(0, 1, 3, 0), 5, 2, 12);
  b.add(".symtab", 2, 0, sym(0, 0, 0, 0, 0) + sym(0, 0, 0, 3, 1), 6, 2, 16);
  b.add(".strtab", 3, 0, std::string(1, '\0'), 0, 0, 0, 1);
  return b.build();
}

TEST_F(ElfLinkSupport, StartStopSymbolsAreDefinedOnlyWhenWanted) {
  quib_section* s = quib_section_create(output, "my_section");
  ASSERT_NE(s, nullptr);
  // An entry an object already defines is left alone: the call returns null, keeps value 8 and
  // does not set start_stop.
  elf_link_sym* defined = entry("__start_defined");
  defined->state = QUIB_LINK_DEFINED;
  defined->section = s;
  defined->value = 8;
  defined->obj_def = 1;
  EXPECT_EQ(elf_link_define_start_stop(&link, "__start_defined", s), nullptr);
  EXPECT_EQ(defined->value, 8u);
  EXPECT_FALSE(defined->start_stop);
  // A name with no table entry also yields null; nothing is created for it.
  EXPECT_EQ(elf_link_define_start_stop(&link, "__start_nobody", s), nullptr);
  // An undefined entry that a script defines is not taken over either.
  elf_link_sym* scripted = entry("__stop_scripted");
  scripted->state = QUIB_LINK_UNDEFINED;
  scripted->script_defined = 1;
  EXPECT_EQ(elf_link_define_start_stop(&link, "__stop_scripted", s), nullptr);

  // The hidden start/stop visibility only replaces default visibility, so the protected row keeps
  // STV_PROTECTED while the other two become hidden.
  link.start_stop_visibility = STV_HIDDEN;
  struct row {
    const char* name;
    uint8_t visibility_before;
    uint8_t visibility_after;
  } rows[] = {
      {"__start_protected", STV_PROTECTED, STV_PROTECTED},
      {"__start_plain", STV_DEFAULT, STV_HIDDEN},
      {"__stop_weak", STV_DEFAULT, STV_HIDDEN},
  };
  elf_iverdef verdef{};
  for (const row& r : rows) {
    elf_link_sym* e = entry(r.name);
    // Characters 2 to 4 spelling "sto" make "__stop_weak" weak-undefined and the __start names
    // plain undefined, so both undefined states are defined the same way.
    e->state = r.name[2] == 's' && r.name[3] == 't' && r.name[4] == 'o' ? QUIB_LINK_UNDEFWEAK : QUIB_LINK_UNDEFINED;
    e->st_other = r.visibility_before;
    // Gives each entry a version definition so the test can check that defining it clears verdef.
    elf_link_extra_for(link.link_table, e)->verdef = &verdef;
    ASSERT_EQ(elf_link_define_start_stop(&link, r.name, s), e) << r.name;
    EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
    EXPECT_EQ(e->section, s);
    // Start and stop rows alike get value 0 in section s, and s is also stored in
    // vtable_or_section.
    EXPECT_EQ(e->value, 0u);
    EXPECT_TRUE(e->obj_def && e->start_stop);
    EXPECT_FALSE(e->dyn_def);
    EXPECT_EQ(elf_link_extra(e).vtable_or_section, s);
    EXPECT_EQ(elf_link_extra(e).verdef, nullptr);
    EXPECT_EQ(elf_visibility(e->st_other), r.visibility_after) << r.name;
  }
  // A name starting with '.' is made local.
  elf_link_sym* dot = entry(".startof.my_section");
  dot->state = QUIB_LINK_UNDEFINED;
  ASSERT_EQ(elf_link_define_start_stop(&link, ".startof.my_section", s), dot);
  EXPECT_TRUE(dot->forced_local);
  // Referenced by a shared object before: it becomes a dynamic symbol.
  elf_link_sym* shared = entry("__start_shared");
  shared->state = QUIB_LINK_UNDEFINED;
  shared->dyn_ref = 1;
  // Default visibility here keeps the shared-referenced entry exported, so defining it records a
  // dynamic index of at least 1.
  link.start_stop_visibility = STV_DEFAULT;
  ASSERT_EQ(elf_link_define_start_stop(&link, "__start_shared", s), shared);
  EXPECT_GE(shared->dynsym_index, 1);
}

TEST_F(ElfLinkSupport, CopyingTheTypeKeepsTheMoreConstrainingVisibility) {
  struct row {
    uint8_t to, from, result;
  } rows[] = {
      {STV_DEFAULT, STV_HIDDEN, STV_HIDDEN},   {STV_INTERNAL, STV_DEFAULT, STV_INTERNAL},
      {STV_PROTECTED, STV_HIDDEN, STV_HIDDEN}, {STV_HIDDEN, STV_PROTECTED, STV_HIDDEN},
      {STV_DEFAULT, STV_DEFAULT, STV_DEFAULT}, {STV_HIDDEN, STV_INTERNAL, STV_INTERNAL},
  };
  elf_link_sym* to = entry("to");
  elf_link_sym* from = entry("from");
  for (const row& r : rows) {
    // Sets 0x40 above the two visibility bits. Masking with 0xfc after the copy proves only the
    // visibility bits change, e.g. to protected (3) from hidden (2) gives 0x40|2.
    to->st_other = static_cast<uint8_t>(0x40 | r.to);
    to->elf_type = STT_NOTYPE;
    from->st_other = r.from;
    from->elf_type = STT_FUNC;
    // The type and target_byte are copied from `from` on every row, whatever the visibility
    // outcome.
    from->target_byte = 7;
    elf_link_copy_symbol_type(output, to, from);
    EXPECT_EQ(elf_visibility(to->st_other), r.result) << int(r.to) << " from " << int(r.from);
    EXPECT_EQ(to->st_other & 0xfc, 0x40);
    EXPECT_EQ(to->elf_type, STT_FUNC);
    EXPECT_EQ(to->target_byte, 7);
  }
}

TEST(ElfLinkDynrelocOrder, RelativeFirstThenSymbolThenOffset) {
  // Three relocations have symbol 0 and two use symbols 2 and 3, so both the class key and the
  // symbol key are exercised.
  elf_irela relocs[] = {
      {0x100, elf32_make_r_info(0, 22), 0}, {0x50, elf32_make_r_info(2, 20), 0}, {0x80, elf32_make_r_info(0, 22), 0},
      {0x40, elf32_make_r_info(3, 20), 0},  {0x10, elf32_make_r_info(2, 20), 0},
  };
  std::vector<elf_dynreloc_sort> sort;
  for (int i = 0; i < 5; i++)
    sort.push_back({elf32_get_r_sym(relocs[i].r_info) ? 0u : ELF_RELOC_CLASS_RELATIVE, ~uint64_t{0xff}, &relocs[i]});
  // The comparator has qsort's signature and is used directly with the C library sort.
  qsort(sort.data(), sort.size(), sizeof(elf_dynreloc_sort), elf_link_dynreloc_compare);
  std::vector<uint64_t> offsets;
  for (const elf_dynreloc_sort& s : sort) offsets.push_back(s.reloc->r_offset);
  // RELATIVE entries come first by offset (0x80, 0x100), then symbol 2 by offset (0x10, 0x50),
  // then symbol 3 (0x40).
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0x80, 0x100, 0x10, 0x50, 0x40}));
}

TEST_F(ElfLinkSupport, NeededThroughAChainOfLibraries) {
  quib* normal = input(text_object(), "libnormal.so");
  quib* as_needed = input(text_object(), "libasneeded.so");
  quib* unneeded = input(text_object(), "libunneeded.so");
  ASSERT_TRUE(normal && as_needed && unneeded);
  // Only these two libraries get class 1 and a needed name, which is what lets the chain search
  // match a needing library against list entries.
  elf_link_set_dyn_lib_class(as_needed, 1);
  elf_link_set_dyn_lib_class(unneeded, 1);
  elf_link_set_needed_name(as_needed, "libasneeded.so");
  elf_link_set_needed_name(unneeded, "libunneeded.so");
  // List: libasneeded.so needed by libnormal; libx by libasneeded; liby by libunneeded.
  elf_needed_entry e3{nullptr, "liby.so", unneeded};
  elf_needed_entry e2{&e3, "libx.so", as_needed};
  elf_needed_entry e1{&e2, "libasneeded.so", normal};
  // Found directly, because an entry names it.
  EXPECT_TRUE(elf_link_needed_by_chain("libasneeded.so", &e1, nullptr));
  // Found because its needing library, libasneeded.so, is itself named by e1 on the list.
  EXPECT_TRUE(elf_link_needed_by_chain("libx.so", &e1, nullptr));
  // Not found, because no entry names libunneeded.so, the library that needs it.
  EXPECT_FALSE(elf_link_needed_by_chain("liby.so", &e1, nullptr));
  EXPECT_FALSE(elf_link_needed_by_chain("libx.so", &e2, nullptr));  // its library's entry is outside the area
  EXPECT_FALSE(elf_link_needed_by_chain("libz.so", &e1, nullptr));
}

TEST_F(ElfLinkSupport, DynamicRelocationSectionsAreMadeOnceWithTheirType) {
  quib* in = input(text_object(), "in.o");
  ASSERT_NE(in, nullptr);
  quib_section* text = quib_section_by_name(in, ".text");
  quib_section* debug = quib_section_by_name(in, ".debug_info");
  // No dynamic relocation section exists for .text before the first create call.
  EXPECT_EQ(elf_link_find_dynreloc_section(output, text, true), nullptr);
  // Alignment power 2, and false here yields REL: the section is named ".rel.text" and has type
  // SHT_REL.
  quib_section* r = elf_link_create_dynreloc_section(text, output, 2, in, false);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, ".rel.text");
  EXPECT_EQ(elf_section_data(r)->own_hdr.sh_type, SHT_REL);
  EXPECT_EQ(r->align_power, 2u);
  uint32_t want = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED |
                  QUIB_SEC_ALLOC | QUIB_SEC_LOAD;
  EXPECT_EQ(r->flags & want, want);
  // A second create for the same input section returns the existing section rather than making
  // another.
  EXPECT_EQ(elf_link_create_dynreloc_section(text, output, 3, in, false), r);
  EXPECT_EQ(elf_link_find_dynreloc_section(output, text, false), r);
  // Not allocated: not loaded either; a RELA type whatever the name says.
  quib_section* d = elf_link_create_dynreloc_section(debug, output, 2, in, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD), 0u);
  EXPECT_EQ(elf_section_data(d)->own_hdr.sh_type, SHT_RELA);
  elf_section_extra_for(text)->dynamic_reloc_section = nullptr;
  EXPECT_EQ(elf_link_find_dynreloc_section(output, text, false), r);  // found by name in the holder
  // A null name gives a null result, and ".data" with RELA gives ".rela.data".
  EXPECT_EQ(elf_link_reloc_section_name(output, nullptr, true), nullptr);
  EXPECT_STREQ(elf_link_reloc_section_name(output, ".data", true), ".rela.data");
}

TEST_F(ElfLinkSupport, AppendedRelocationsStayInsideTheSection) {
  quib_section* s = quib_section_create(output, ".rela.test");
  ASSERT_NE(s, nullptr);
  // 24 bytes hold two 12-byte ELF32 RELA entries, and each append fills the slot that reloc_count
  // selects before incrementing it.
  std::vector<uint8_t> bytes(24, 0);
  s->contents = bytes.data();
  s->size = 24;
  elf_irela r{0x1234, elf32_make_r_info(5, 3), -2};
  elf_link_append_rela(output, s, &r);
  elf_link_append_rela(output, s, &r);
  EXPECT_EQ(s->reloc_count, 2u);
  // The second entry is big-endian: offset 0x1234, r_info (5 << 8) | 3 = 0x503, and addend -2 as
  // 0xfffffffe.
  const uint8_t want[12] = {0, 0, 0x12, 0x34, 0, 0, 5, 3, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(memcmp(bytes.data() + 12, want, 12), 0);
  // Detaches the local vector's buffer so the section no longer points into it when the test ends.
  s->contents = nullptr;
}

TEST_F(ElfLinkSupport, TextRelocationsAreNoticed) {
  quib_section* ro = quib_section_create_with_flags(output, ".text", QUIB_SEC_ALLOC | QUIB_SEC_READONLY);
  quib_section* rw = quib_section_create_with_flags(output, ".data", QUIB_SEC_ALLOC);
  quib* in = input(text_object(), "in.o");
  ASSERT_TRUE(ro && rw && in);
  quib_section* text = quib_section_by_name(in, ".text");
  quib_section* debug = quib_section_by_name(in, ".debug_info");
  debug->output_section = rw;
  text->output_section = ro;
  elf_link_sym* e = entry("needs_textrel");
  // The list is in_rw (debug into writable .data) then in_ro (text into read-only .text). The
  // lookup skips the writable entry and returns text.
  elf_dyn_reloc_count in_ro{nullptr, text, 1, 0};
  elf_dyn_reloc_count in_rw{&in_ro, debug, 1, 0};
  elf_link_extra_for(link.link_table, e)->dyn_relocs = &in_rw;
  EXPECT_EQ(elf_link_readonly_dynreloc_section(e), text);
  // With text-relocation checking on, the check returns false and sets DF_TEXTREL. It records a
  // map line naming the symbol, then a warning naming the input, the symbol and the section.
  link.textrel_check = 1;
  EXPECT_FALSE(elf_link_check_readonly_dynrelocs(e, &link));
  EXPECT_EQ(link.dt_flags & ELF_DF_TEXTREL, ELF_DF_TEXTREL);
  ASSERT_EQ(linktest::record().calls.size(), 2u);
  EXPECT_NE(linktest::record().calls[0].find("map "), std::string::npos);
  EXPECT_NE(linktest::record().calls[0].find("needs_textrel"), std::string::npos);
  EXPECT_EQ(linktest::record().calls[1],
            "error %P: %pB: warning: relocation against `%s' in read-only section `%pA'\n | in.o | needs_textrel | "
            ".text");
  elf_link_extra_for(link.link_table, e)->dyn_relocs = &in_ro;
  // Once the only count points at a section placed in writable output, the check returns true.
  in_ro.section = debug;
  EXPECT_TRUE(elf_link_check_readonly_dynrelocs(e, &link));
  elf_link_extra_for(link.link_table, e)->dyn_relocs = nullptr;
}

// The check-relocations pass hands the back end every allocated section's relocations.
std::vector<std::string>& checked() {
  // A function-local static keeps the list alive across the hook's calls and lets each test clear
  // it.
  static std::vector<std::string> names;
  return names;
}
// The test flips this to make the hook fail and checks that the whole pass then fails.
bool check_answer = true;
bool record_check(quib*, quib_link_context*, quib_section* section, const elf_irela* relocs) {
  // Records the section name and the offset of its last relocation, found at index reloc_count -
  // 1.
  checked().push_back(std::string(section->name) + ":" + std::to_string(relocs[section->reloc_count - 1].r_offset));
  return check_answer;
}

TEST_F(ElfLinkSupport, CheckRelocsPassesAllocatedSectionsToTheBackEnd) {
  quib* in = input(text_object(), "in.o");
  ASSERT_NE(in, nullptr);
  // Static copies of the back-end hooks and target outlive this scope. Only check_relocs is
  // replaced, so every other hook behaves as before.
  static elf_backend_hooks hooks = *elf_backend_of(in);
  hooks.check_relocs = record_check;
  static quib_target vector = *in->target;
  vector.elf_backend = &hooks;
  // The real targets are saved and put back at the end, because the copies are statics shared by
  // any rerun.
  const quib_target* saved = in->target;
  const quib_target* saved_output = output->target;
  in->target = &vector;
  output->target = &vector;
  checked().clear();
  // With the SPARC table id the hook runs. Further down, switching to the generic id makes the
  // pass check nothing.
  table->table_id = ELF_TABLE_ID_SPARC;
  link.keep_memory = 1;
  link.max_cache_size = ~uint64_t{0};
  quib_section* debug = quib_section_by_name(in, ".debug_info");
  debug->flags |= QUIB_SEC_ALLOC;  // allocated debugging: left out only while debugging symbols are stripped
  EXPECT_TRUE(elf_link_check_relocs(in, &link));
  EXPECT_EQ(checked(), (std::vector<std::string>{".text:4", ".debug_info:0"}));
  checked().clear();
  // Stripping debugger symbols leaves the allocated .debug_info out, so only .text reaches the
  // hook.
  link.strip = QUIB_STRIP_DEBUGGER;
  EXPECT_TRUE(elf_link_check_relocs(in, &link));
  EXPECT_EQ(checked(), (std::vector<std::string>{".text:4"}));
  // Another table kind of back end: nothing is checked.
  checked().clear();
  table->table_id = ELF_TABLE_ID_GENERIC;
  EXPECT_TRUE(elf_link_check_relocs(in, &link));
  EXPECT_TRUE(checked().empty());
  table->table_id = ELF_TABLE_ID_SPARC;
  check_answer = false;
  EXPECT_FALSE(elf_link_check_relocs(in, &link));
  check_answer = true;
  in->target = saved;
  output->target = saved_output;
}

TEST_F(ElfLinkSupport, VtableEntriesFromTheParent) {
  elf_link_sym* parent = entry("parent_vtable");
  elf_link_sym* child = entry("child_vtable");
  elf_link_sym* sibling = entry("sibling_vtable");
  // The arrays start one slot early, so used[-1] is the merged mark. The parent's 16 bytes span
  // four slots, of which 0 and 3 are used.
  bool parent_flags[1 + 4] = {false, true, false, false, true};  // slots 0 and 3 used
  bool sibling_flags[1 + 2] = {false, false, true};
  elf_vtable_info pv{16, parent_flags + 1, elf_vtable_no_parent()};
  elf_vtable_info cv{16, nullptr, parent};
  // The sibling is 8 bytes over two slots with slot 1 used, so it can take the parent's slot 0 but
  // not slot 3.
  elf_vtable_info sv{8, sibling_flags + 1, parent};
  elf_link_extra_for(link.link_table, parent)->vtable_or_section = &pv;
  elf_link_extra_for(link.link_table, child)->vtable_or_section = &cv;
  elf_link_extra_for(link.link_table, sibling)->vtable_or_section = &sv;
  bool ok = true;
  EXPECT_TRUE(elf_link_gc_propagate_vtable_entries(child, &ok));
  EXPECT_TRUE(elf_link_gc_propagate_vtable_entries(sibling, &ok));
  // The child used none of its own slots: it shares the parent's array.
  EXPECT_EQ(cv.used, pv.used);
  EXPECT_EQ(cv.size, 16u);
  EXPECT_TRUE(cv.used[0] && cv.used[3] && !cv.used[1]);
  // The smaller sibling takes the slots it has, and is marked merged.
  EXPECT_TRUE(sv.used[-1]);
  EXPECT_TRUE(sv.used[0] && sv.used[1]);
  // Only the child-side tables are marked merged; the parent's mark stays false.
  EXPECT_FALSE(pv.used[-1]);
  // The extra data pointed at stack objects, so it is cleared before they go out of scope.
  for (elf_link_sym* e : {parent, child, sibling}) elf_link_extra_for(link.link_table, e)->vtable_or_section = nullptr;
  EXPECT_TRUE(ok);
}

TEST_F(ElfLinkSupport, GotOffsetsAfterGarbageCollection) {
  elf_link_sym* a = entry("a");
  elf_link_sym* b = entry("b");
  elf_link_sym* c = entry("c");
  a->got.refcount = 2;
  b->got.refcount = 0;
  c->got.refcount = 1;
  // The walk starts at offset 8.
  elf_got_offset_state state{8, &link};
  // Each entry with a positive count takes the current offset, which then advances by 4: a gets 8
  // and c gets 12, ending at 16. b, with count 0, gets all ones and does not advance it.
  for (elf_link_sym* e : {a, b, c}) EXPECT_TRUE(elf_link_gc_assign_got_offset(e, &state));
  EXPECT_EQ(a->got.offset, 8u);
  EXPECT_EQ(b->got.offset, ~uint64_t{0});
  EXPECT_EQ(c->got.offset, 12u);
  EXPECT_EQ(state.got_offset, 16u);
}

TEST_F(ElfLinkSupport, ComplexRelocationSectionValues) {
  quib_section* text = quib_section_create(output, ".text");
  quib_section* data = quib_section_create(output, ".data");
  text->vma = 0x1000;
  text->size = 0x40;
  data->vma = 0x2000;
  uint64_t v = 0;
  // A section name gives that section's vma: .data is 0x2000.
  EXPECT_TRUE(elf_link_complex_section_value(".data", output->first_section, &v, output));
  EXPECT_EQ(v, 0x2000u);
  // The ".end" suffix gives vma plus size: 0x1000 + 0x40 = 0x1040.
  EXPECT_TRUE(elf_link_complex_section_value(".text.end", output->first_section, &v, output));
  EXPECT_EQ(v, 0x1040u);
  // An unknown name, or a null section list, returns false.
  EXPECT_FALSE(elf_link_complex_section_value(".bss", output->first_section, &v, output));
  EXPECT_FALSE(elf_link_complex_section_value(".text", nullptr, &v, output));
}

TEST_F(ElfLinkSupport, MergeableSectionsOfTheInputsAreMerged) {
  quib* a = quib_open_for_reading(ektest::fixture("genlink/strings_a.o").c_str(), "elf32-sparc");
  quib* b = quib_open_for_reading(ektest::fixture("genlink/strings_b.o").c_str(), "elf32-sparc");
  ASSERT_TRUE(a && b);
  inputs.push_back(a);
  inputs.push_back(b);
  ASSERT_TRUE(quib_format_check(a, QUIB_FORMAT_OBJECT) && quib_format_check(b, QUIB_FORMAT_OBJECT));
  quib_section* out = quib_section_create(output, ".rodata");
  quib_section* sa = quib_section_by_name(a, ".rodata.str1.1");
  quib_section* sb = quib_section_by_name(b, ".rodata.str1.1");
  ASSERT_TRUE(out && sa && sb);
  sa->output_section = out;
  sb->output_section = out;
  // Both inputs are chained from first_input so the merge pass visits a and then b.
  a->next_input = b;
  b->next_input = nullptr;
  link.first_input = a;
  // Without its table the operation is refused as invalid.
  link.link_table = nullptr;
  EXPECT_FALSE(elf_link_merge_sections(output, &link));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // The error is reset so the next call's success is not judged against the invalid-operation
  // code.
  quib_set_error(QUIB_ERR_NONE);
  link.link_table = table;
  ASSERT_TRUE(elf_link_merge_sections(output, &link));
  EXPECT_EQ(sa->sec_info_type, QUIB_SEC_INFO_MERGE);
  EXPECT_NE(quib_section_extra_of(sa).merge_info.merge, nullptr);
  EXPECT_NE(table->merge_groups, nullptr);
  // "hello world" holds "world", "a longer shared text" holds "shared text".
  EXPECT_EQ(sa->size, 12u + 21u);
  // The inputs are unlinked from the link before TearDown closes them.
  link.first_input = nullptr;
  a->next_input = nullptr;
}

TEST_F(ElfLinkSupport, StandardDynamicTagsInOrder) {
  quib_section* dynamic = quib_section_create_with_flags(output, ".dynamic", QUIB_SEC_LINKER_CREATED | QUIB_SEC_ALLOC);
  quib_section* ro = quib_section_create_with_flags(output, ".text", QUIB_SEC_ALLOC | QUIB_SEC_READONLY);
  quib* in = input(text_object(), "in.o");
  ASSERT_TRUE(dynamic && ro && in);
  table->dynobj = output;
  table->sections.dynamic = dynamic;
  // Reads the section as 8-byte entries of two big-endian 32-bit words (tag, value). It then
  // detaches the contents so every call starts from an empty section.
  auto entries = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> list;
    for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8)
      list.push_back({quib_get_be32(dynamic->contents + at), quib_get_be32(dynamic->contents + at + 4)});
    dynamic->contents = nullptr;  // the output's pool holds the entries
    dynamic->size = 0;
    return list;
  };
  // No dynamic sections: nothing at all.
  EXPECT_TRUE(elf_link_add_dynamic_tags(output, &link, true));
  EXPECT_EQ(dynamic->size, 0u);
  table->dynamic_sections_created = true;
  table->pltgot_required = true;
  table->jmprel_required = true;
  // A dynamic relocation against a read-only section.
  quib_section* text = quib_section_by_name(in, ".text");
  text->output_section = ro;
  elf_dyn_reloc_count count{nullptr, text, 1, 0};
  // One count against .text, which sits in read-only output, makes the tag pass detect a text
  // relocation and set DF_TEXTREL.
  elf_link_extra_for(link.link_table, entry("textrel"))->dyn_relocs = &count;
  using list = std::vector<std::pair<uint64_t, uint64_t>>;
  link.output_kind = QUIB_OUTPUT_PIE;
  ASSERT_TRUE(elf_link_add_dynamic_tags(output, &link, true));
  // The pairs are checked in order of emission. For PIE output the list begins with tag 21, and it
  // ends with tag 22 because of the text relocation.
  EXPECT_EQ(entries(), (list{{21, 0}, {3, 0}, {2, 0}, {20, 7}, {23, 0}, {7, 0}, {8, 0}, {9, 12}, {22, 0}}));
  EXPECT_TRUE(table->dynamic_relocs);
  EXPECT_TRUE(link.dt_flags & ELF_DF_TEXTREL);
  // Without IFUNC symbols no indirect-function warning is sent.
  for (const std::string& call : linktest::record().calls)
    EXPECT_EQ(call.find("indirect functions"), std::string::npos);
  // With IFUNC resolvers the text relocations draw a warning naming the right option.
  table->ifunc_present = true;
  // PIE output is expected to suggest -fPIE and shared output -fPIC. Shared output also drops the
  // leading tag 21, so its list starts with 3.
  for (auto [kind, option] : {std::pair{QUIB_OUTPUT_PIE, "-fPIE"}, std::pair{QUIB_OUTPUT_SHARED, "-fPIC"}}) {
    linktest::record().calls.clear();
    link.output_kind = kind;
    // Cleared each round so the flag and the warning come from this call alone.
    link.dt_flags = 0;
    ASSERT_TRUE(elf_link_add_dynamic_tags(output, &link, true));
    list got = entries();
    EXPECT_EQ(got.front().first, kind == QUIB_OUTPUT_SHARED ? 3u : 21u);
    EXPECT_EQ(got.back().first, 22u);
    bool warned = false;
    for (const std::string& call : linktest::record().calls)
      warned |= call.find("Vethra indirect functions with DT_TEXTREL") != std::string::npos &&
                call.find(std::string("| ") + option) != std::string::npos;
    EXPECT_TRUE(warned) << option;
  }
  // Without dynamic relocations there is no relocation or text-relocation tag.
  table->pltgot_required = false;
  table->jmprel_required = false;
  // With both flags cleared and false passed, the shared output gets no tags at all.
  ASSERT_TRUE(elf_link_add_dynamic_tags(output, &link, false));
  EXPECT_TRUE(entries().empty());
  elf_link_extra_for(link.link_table, entry("textrel"))->dyn_relocs = nullptr;
}

TEST(ElfLinkRelocKeys, FirstWordInEitherOrder) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each key reads the first 4 or 8 bytes as one word: big-endian keeps the byte order 01..08,
  // little-endian reverses it.
  EXPECT_EQ(elf_link_reloc_key32_be(bytes), 0x01020304u);
  EXPECT_EQ(elf_link_reloc_key32_le(bytes), 0x04030201u);
  EXPECT_EQ(elf_link_reloc_key64_be(bytes), 0x0102030405060708u);
  EXPECT_EQ(elf_link_reloc_key64_le(bytes), 0x0807060504030201u);
}

}  // namespace
