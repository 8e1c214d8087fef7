// The dynamic sections of an ELF link and the decisions about single dynamic
// symbols: which sections each kind of link makes in which input, the
// linkage symbols on them, names entering .dynstr without their versions,
// local and undefined weak dynamic symbols, the flag fixing, adjustment and
// export walks, copy-relocation placement and where references bind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynamic.h"
#include "tests/quib/elflink_scene.h"

using namespace elflinktest;

namespace {

// Defines global data x and local local_var in .data, plus a word referring to
// _GLOBAL_OFFSET_TABLE_, which the linkage-symbol test relies on.
const char* const data_object = R"(
  .data
  .globl x
  .type x,@object
  .size x,4
x: .word 0
local_var: .word 1
  .word _GLOBAL_OFFSET_TABLE_
)";

// The names of the linker-made sections of the holder, in order.
std::string made_sections(quib* holder) {
  // Only sections flagged as linker-created are listed, space separated, in the holder's section
  // order.
  std::string names;
  for (quib_section* s = holder->first_section; s; s = s->next)
    if (s->flags & QUIB_SEC_LINKER_CREATED) names += (names.empty() ? "" : " ") + std::string(s->name);
  return names;
}

// Looks up a linker-created section of the holder by name; it is null where none was made, as
// .rela.bss in a shared object.
quib_section* made(quib* holder, const char* name) { return quib_section_linker_created(holder, name); }

TEST(ElfDynamicSections, EachKindOfLinkMakesItsSections) {
  const std::string versions = ".gnu.version_d .gnu.version .gnu.version_r .dynsym .dynstr .dynamic";
  const std::string target = ".plt .rela.plt .rela.got .got .dynbss .data.rel.ro";
  const std::string copies = " .rela.bss .rela.data.rel.ro";
  // hash_style 1 gives .hash, 2 gives .gnu.hash and 3 gives both; packed_relative adds .relr.dyn.
  // .interp appears for an executable or PIE unless no_dynamic_linker is set, and copies is
  // appended only for executables and PIEs.
  struct {
    const char* what;
    quib_output_kind kind;
    bool no_dynamic_linker;
    uint8_t hash_style;
    bool packed_relative;
    std::string sections;
  } cases[] = {
      {"shared object, System V hash", QUIB_OUTPUT_SHARED, false, 1, false, versions + " .hash " + target},
      {"shared object, both hashes, packed relative relocations", QUIB_OUTPUT_SHARED, false, 3, true,
       versions + " .hash .gnu.hash .relr.dyn " + target},
      {"executable, GNU hash", QUIB_OUTPUT_EXECUTABLE, false, 2, false,
       ".interp " + versions + " .gnu.hash " + target + copies},
      {"executable without a dynamic linker", QUIB_OUTPUT_EXECUTABLE, true, 1, false,
       versions + " .hash " + target + copies},
      {"PIE", QUIB_OUTPUT_PIE, false, 1, false, ".interp " + versions + " .hash " + target + copies},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene s(c.kind);
    s.link.no_dynamic_linker = c.no_dynamic_linker;
    s.link.hash_style = c.hash_style;
    s.link.packed_relative_relocs = c.packed_relative;
    quib* a = s.object("a.o", data_object);
    ASSERT_TRUE(s.add(a)) << quib_error_message(quib_error_code());
    // Objects of a position-independent link make them on their own.
    EXPECT_EQ(s.table->dynamic_sections_created, c.kind != QUIB_OUTPUT_EXECUTABLE);
    ASSERT_TRUE(elf_link_create_dynamic_sections(a, &s.link));
    // The second call succeeds and adds nothing, since the expected list names each section once.
    ASSERT_TRUE(elf_link_create_dynamic_sections(a, &s.link));  // once only
    EXPECT_TRUE(s.table->dynamic_sections_created);
    EXPECT_EQ(s.table->dynobj, a);
    // Every section is made in a, which became dynobj.
    EXPECT_EQ(made_sections(a), c.sections);
    EXPECT_NE(s.table->dynstr, nullptr);

    const elf_linker_sections& t = s.table->sections;
    EXPECT_EQ(t.dynsym, made(a, ".dynsym"));
    EXPECT_EQ(t.plt, made(a, ".plt"));
    EXPECT_EQ(t.rel_plt, made(a, ".rela.plt"));
    EXPECT_EQ(t.got, made(a, ".got"));
    EXPECT_EQ(t.rel_got, made(a, ".rela.got"));
    EXPECT_EQ(t.dynbss, made(a, ".dynbss"));
    EXPECT_EQ(t.data_rel_ro, made(a, ".data.rel.ro"));
    // In a shared object both sides are null.
    EXPECT_EQ(t.rel_bss, made(a, ".rela.bss"));  // null in a shared object
    EXPECT_EQ(t.relr, made(a, ".relr.dyn"));
    // The GOT header lives in .got, and no separate .got.plt is made.
    EXPECT_EQ(t.got_plt, nullptr);
  }
}

TEST(ElfDynamicSections, FlagsAlignmentsAndTypesOfTheSections) {
  scene s(QUIB_OUTPUT_SHARED);
  // Both hash sections are requested, so every row below exists.
  s.link.hash_style = 3;
  quib* a = s.object("a.o", data_object);
  ASSERT_TRUE(s.add(a));
  struct {
    const char* name;
    uint32_t align_power;
    uint32_t sh_type;
    bool read_only, code, contents;
  } rows[] = {
      {".gnu.version_d", 2, SHT_GNU_VERDEF, true, false, true},
      {".gnu.version", 1, SHT_GNU_VERSYM, true, false, true},
      {".dynsym", 2, SHT_DYNSYM, true, false, true},
      {".dynstr", 0, SHT_STRTAB, true, false, true},
      {".dynamic", 2, SHT_DYNAMIC, false, false, true},
      {".hash", 2, SHT_HASH, true, false, true},
      {".gnu.hash", 2, SHT_GNU_HASH, true, false, true},
      {".plt", 2, SHT_PROGBITS, false, true, true},
      {".rela.plt", 2, SHT_RELA, true, false, true},
      {".got", 2, SHT_PROGBITS, false, false, true},
      {".dynbss", 0, SHT_NULL, false, false, false},
  };
  // Each row checks the alignment as a power of two, the ELF section type and three flags; every
  // section is allocated, and .dynbss alone has no contents and type SHT_NULL.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    quib_section* sec = made(a, r.name);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->align_power, r.align_power);
    EXPECT_EQ(elf_section_data(sec)->own_hdr.sh_type, r.sh_type);
    EXPECT_EQ(bool(sec->flags & QUIB_SEC_READONLY), r.read_only);
    EXPECT_EQ(bool(sec->flags & QUIB_SEC_CODE), r.code);
    EXPECT_EQ(bool(sec->flags & QUIB_SEC_HAS_CONTENTS), r.contents);
    EXPECT_TRUE(sec->flags & QUIB_SEC_ALLOC);
  }
  // Both hash tables use four-byte entries.
  EXPECT_EQ(elf_section_data(made(a, ".hash"))->own_hdr.sh_entsize, 4u);
  EXPECT_EQ(elf_section_data(made(a, ".gnu.hash"))->own_hdr.sh_entsize, 4u);
  // .got starts with four bytes already reserved for the GOT header.
  EXPECT_EQ(made(a, ".got")->size, 4u);  // the GOT header
}

// A shared object cannot hold the linker's sections: the first relocatable
// ELF input of the link's back end does, whichever input asked first.
TEST(ElfDynamicSections, TheHolderIsARelocatableInput) {
  scene s(QUIB_OUTPUT_EXECUTABLE);
  quib* lib = s.object("lib.o", data_object);
  quib* b = s.object("b.o", "  .text\n  nop\n");
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(b, nullptr);
  // The dynamic flag is set only for this call and cleared right after, so lib counts as a shared
  // object while the holder is chosen.
  lib->flags |= QUIB_F_DYNAMIC;  // stands for a shared object
  s.link.first_input = lib;
  // The input chain is lib then b; lib is passed over, so b, the first relocatable input, becomes
  // dynobj even though lib asked.
  lib->next_input = b;
  b->next_input = nullptr;
  ASSERT_TRUE(elf_link_create_dynamic_sections(lib, &s.link));
  lib->flags &= ~uint32_t{QUIB_F_DYNAMIC};
  EXPECT_EQ(s.table->dynobj, b);
  // Nothing is created in lib.
  EXPECT_EQ(made_sections(lib), "");
  EXPECT_NE(made(b, ".dynsym"), nullptr);
}

// _DYNAMIC, _GLOBAL_OFFSET_TABLE_ and _PROCEDURE_LINKAGE_TABLE_ are the
// link's own, hidden and local: not even --export-dynamic puts them in .dynsym.
TEST(ElfDynamicSections, LinkageSymbolsAreHiddenObjectsThatStayOutOfDynsym) {
  scene s(QUIB_OUTPUT_SHARED);
  // With export_dynamic set, the walk below exports defined globals unless something holds them
  // back.
  s.link.export_dynamic = 1;
  quib* a = s.object("a.o", data_object);  // refers to _GLOBAL_OFFSET_TABLE_
  ASSERT_TRUE(s.add(a));
  struct {
    const char* name;
    elf_link_sym* slot;
    quib_section* section;
  } rows[] = {
      {"_DYNAMIC", s.table->dynamic_sym, made(a, ".dynamic")},
      {"_GLOBAL_OFFSET_TABLE_", s.table->got_sym, made(a, ".got")},
      {"_PROCEDURE_LINKAGE_TABLE_", s.table->plt_sym, made(a, ".plt")},
  };
  // The walk reports failure through state.failed.
  elf_link_failed_state state{&s.link, false};
  quib_link_table_walk(s.table, elf_link_export_dynamic_symbol, &state);
  EXPECT_FALSE(state.failed);
  // Each linkage symbol is defined at value 0 in its section, made by the linker, hidden, typed
  // STT_OBJECT and forced local, so its dynsym_index stays -1.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_sym* e = s.sym(r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, r.slot);
    EXPECT_EQ(e->state, QUIB_LINK_DEFINED);
    EXPECT_EQ(e->section, r.section);
    EXPECT_EQ(e->value, 0u);
    EXPECT_EQ(e->elf_type, STT_OBJECT);
    EXPECT_EQ(elf_visibility(e->st_other), ELF_VISIBILITY_HIDDEN);
    EXPECT_TRUE(e->linker_defined);
    EXPECT_TRUE(e->obj_def);
    EXPECT_FALSE(e->not_elf);
    EXPECT_TRUE(e->forced_local);
    EXPECT_EQ(e->dynsym_index, -1);
  }
  // The exported data symbol did go to .dynsym.
  EXPECT_GE(s.sym("x")->dynsym_index, 1);
}

TEST(ElfDynamicSections, AnEarlierDefinitionGivesWayToTheLinkageSymbol) {
  scene s(QUIB_OUTPUT_EXECUTABLE);
  // _DYNAMIC is defined in a's .data before the dynamic sections exist.
  quib* a = s.object("a.o", "  .data\n  .globl _DYNAMIC\n_DYNAMIC: .word 0\n");
  ASSERT_TRUE(s.add(a));
  ASSERT_EQ(s.sym("_DYNAMIC")->section, quib_section_by_name(a, ".data"));
  // Creating the sections moves the symbol into .dynamic and makes it the table's dynamic_sym.
  ASSERT_TRUE(elf_link_create_dynamic_sections(a, &s.link));
  EXPECT_EQ(s.sym("_DYNAMIC")->section, made(a, ".dynamic"));
  EXPECT_EQ(s.table->dynamic_sym, s.sym("_DYNAMIC"));
}

// ---- .dynsym and .dynstr ----

TEST(ElfDynamicSymbols, VersionsNeverReachDynstr) {
  scene s(QUIB_OUTPUT_SHARED);
  // Creates an entry defined in the absolute section, enough for it to be recorded.
  auto entry = [&](const char* name) {
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, name, true, true, false));
    e->state = QUIB_LINK_DEFINED;
    e->section = quib_abs_section;
    return e;
  };
  elf_link_sym* versioned = entry("foo@@V1");
  elf_link_sym* hidden_version = entry("foo@V2");
  elf_link_sym* plain = entry("bar");
  for (elf_link_sym* e : {versioned, hidden_version, plain}) ASSERT_TRUE(elf_link_record_dynamic_symbol(&s.link, e));
  // Indices are handed out from 1 in recording order; dynsym_count includes the null entry, hence
  // 4.
  EXPECT_EQ(versioned->dynsym_index, 1);
  EXPECT_EQ(hidden_version->dynsym_index, 2);
  EXPECT_EQ(plain->dynsym_index, 3);
  EXPECT_EQ(s.table->dynsym_count, 4u);
  // Recording again changes nothing.
  ASSERT_TRUE(elf_link_record_dynamic_symbol(&s.link, versioned));
  EXPECT_EQ(s.table->dynsym_count, 4u);
  // The version is cut off, so foo@@V1 and foo@V2 share one .dynstr string with two references.
  EXPECT_EQ(elf_link_extra(versioned).dynstr_offset, elf_link_extra(hidden_version).dynstr_offset);
  EXPECT_EQ(elf_strtab_refcount(s.table->dynstr, elf_link_extra(versioned).dynstr_offset), 2u);
  elf_strtab_finalize(s.table->dynstr);
  // 9 bytes: the NUL of the empty string, then "foo" and "bar" each with its terminator.
  EXPECT_EQ(elf_strtab_size(s.table->dynstr), 1u + 4 + 4);  // "", "foo", "bar"
  EXPECT_STREQ(elf_strtab_str(s.table->dynstr, elf_link_extra(versioned).dynstr_offset, nullptr), "foo");
}

TEST(ElfDynamicSymbols, LocalSymbolsInDynsym) {
  scene s(QUIB_OUTPUT_SHARED);
  quib* a = s.object("a.o", data_object);
  ASSERT_TRUE(s.add(a));
  elf_file_data* d = elf_data(a);
  // The number of entries in a's symbol table; index 0 is the null symbol, so the search starts at
  // 1.
  uint64_t count = d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize;
  uint64_t local_index = 0;
  for (uint64_t i = 1; i < count && !local_index; i++) {
    elf_isym sym;
    // Scratch buffers for reading one symbol.
    uint8_t raw[16], ext[4];
    ASSERT_NE(quib_elf_get_elf_syms(a, &d->symtab_hdr, 1, i, &sym, raw, ext), nullptr);
    const char* name = elf_string_from_section(a, d->symtab_hdr.sh_link, sym.st_name);
    if (name && std::string(name) == "local_var") local_index = i;
  }
  ASSERT_NE(local_index, 0u);
  uint64_t before = s.table->dynsym_count;
  // 1 means recorded; recording the same index again also returns 1 but adds no second entry.
  EXPECT_EQ(elf_link_record_local_dynamic_symbol(&s.link, a, local_index), 1);
  EXPECT_EQ(elf_link_record_local_dynamic_symbol(&s.link, a, local_index), 1);  // once
  EXPECT_EQ(s.table->dynsym_count, before + 1);
  ASSERT_NE(s.table->local_dynsyms, nullptr);
  elf_local_dynsym* rec = s.table->local_dynsyms;
  EXPECT_EQ(rec->input, a);
  // The recorded copy keeps local binding and no type.
  EXPECT_EQ(elf_st_bind(rec->symbol->st_info), STB_LOCAL);
  EXPECT_EQ(elf_st_type(rec->symbol->st_info), STT_NOTYPE);
  // The index is given when .dynsym is numbered.
  EXPECT_EQ(elf_link_local_dynindx(&s.link, a, local_index), -1);
  rec->dynamic_index = 5;
  EXPECT_EQ(elf_link_local_dynindx(&s.link, a, local_index), 5);
  // An index never recorded gives -1.
  EXPECT_EQ(elf_link_local_dynindx(&s.link, a, local_index + 100), -1);
  // Past the symbol table: refused, nothing read.
  EXPECT_EQ(elf_link_record_local_dynamic_symbol(&s.link, a, count), 0);
  // In a discarded section: not recorded.
  quib_section* data = quib_section_by_name(a, ".data");
  // Pointing .data's output at the absolute section marks it discarded; a symbol in it gives 2 and
  // is not recorded.
  data->output_section = quib_abs_section;
  for (uint64_t i = 1; i < count; i++) {
    if (i == local_index) continue;
    elf_isym sym;
    uint8_t raw[16], ext[4];
    ASSERT_NE(quib_elf_get_elf_syms(a, &d->symtab_hdr, 1, i, &sym, raw, ext), nullptr);
    // Reserved section indices are skipped, since they name no section of the file.
    if (sym.st_shndx < SHN_LORESERVE && elf_section_from_index(a, sym.st_shndx) == data) {
      EXPECT_EQ(elf_link_record_local_dynamic_symbol(&s.link, a, i), 2);
      break;
    }
  }
  // Restored, so .data counts as kept again.
  data->output_section = nullptr;
  EXPECT_EQ(s.table->dynsym_count, before + 1);
  elf_strtab_finalize(s.table->dynstr);
  // The stored name is a .dynstr offset that reads back as "local_var" once the table is
  // finalized.
  EXPECT_STREQ(elf_strtab_str(s.table->dynstr, rec->symbol->st_name, nullptr), "local_var");
}

TEST(ElfDynamicSymbols, UndefinedWeakSymbolsAreRecordedInAPieOnly) {
  // Recording succeeds for every kind, but only in the PIE does the undefined weak symbol get a
  // dynamic index.
  for (auto kind : {QUIB_OUTPUT_PIE, QUIB_OUTPUT_EXECUTABLE, QUIB_OUTPUT_SHARED}) {
    scene s(kind);
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, "maybe", true, true, false));
    e->state = QUIB_LINK_UNDEFWEAK;
    ASSERT_TRUE(elf_link_record_undefweak_dynamic(&s.link, e));
    EXPECT_EQ(e->dynsym_index != -1, kind == QUIB_OUTPUT_PIE) << int(kind);
  }
}

// ---- fixing flags, adjusting and exporting ----

struct symbol_case {
  // Each case gets a fresh scene with data_object added and the dynamic sections created, so .data
  // and .dynbss exist.
  scene s;
  quib* a = nullptr;
  explicit symbol_case(quib_output_kind kind) : s(kind) {
    a = s.object("a.o", data_object);
    EXPECT_TRUE(s.add(a));
    EXPECT_TRUE(elf_link_create_dynamic_sections(a, &s.link));
  }
  elf_link_sym* entry(const char* name) {
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, name, true, true, false));
    // Entries start as ELF symbols; cases that need not_elf set it themselves.
    e->not_elf = 0;
    return e;
  }
  quib_section* data() { return quib_section_by_name(a, ".data"); }
};

TEST(ElfDynamicSymbols, FixingFlagsBeforeAdjustment) {
  struct {
    const char* what;
    quib_output_kind kind;
    void (*setup)(symbol_case& c, elf_link_sym* e);
    void (*check)(elf_link_sym* e);
  } cases[] = {
      {"a reference first seen outside ELF, made by a shared object", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case&, elf_link_sym* e) {
         e->not_elf = 1;
         e->state = QUIB_LINK_UNDEFINED;
         // Only a shared object refers to it, yet fixing turns the non-ELF reference into a strong
         // regular reference and gives it a dynamic index.
         e->dyn_ref = 1;
       },
       [](elf_link_sym* e) {
         EXPECT_TRUE(e->obj_ref && e->obj_ref_strong);
         EXPECT_FALSE(e->obj_def);
         EXPECT_GE(e->dynsym_index, 1);
       }},
      {"a definition first seen outside ELF", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case&, elf_link_sym* e) {
         e->not_elf = 1;
         e->state = QUIB_LINK_DEFINED;
         e->section = quib_abs_section;
       },
       [](elf_link_sym* e) {
         EXPECT_TRUE(e->obj_def);
         EXPECT_FALSE(e->obj_ref);
       }},
      {"an absolute definition by the link", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case&, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = quib_abs_section;
       },
       [](elf_link_sym* e) { EXPECT_TRUE(e->obj_def); }},
      {"an absolute definition of a shared object stays theirs", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case&, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = quib_abs_section;
         e->dyn_def = 1;
       },
       [](elf_link_sym* e) { EXPECT_FALSE(e->obj_def); }},
      {"a referenced definition in a relocatable input", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_ref = 1;
       },
       [](elf_link_sym* e) { EXPECT_TRUE(e->obj_def); }},
      {"undefined after its section was discarded", QUIB_OUTPUT_SHARED,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_UNDEFINED;
         e->symtab_index = ELF_SYMTAB_DISCARDED;
         // The entry is given a dynamic index first, so the check shows fixing taking it away
         // again and forcing the symbol local.
         ASSERT_TRUE(elf_link_record_dynamic_symbol(&c.s.link, e));
       },
       [](elf_link_sym* e) {
         EXPECT_TRUE(e->forced_local);
         EXPECT_EQ(e->dynsym_index, -1);
       }},
      {"a hidden undefined weak symbol", QUIB_OUTPUT_SHARED,
       [](symbol_case&, elf_link_sym* e) {
         e->state = QUIB_LINK_UNDEFWEAK;
         e->st_other = ELF_VISIBILITY_HIDDEN;
       },
       [](elf_link_sym* e) { EXPECT_TRUE(e->forced_local); }},
      {"a hidden version defined in an executable", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         // In an executable a hidden version is forced local unless a shared object refers to it,
         // as the next case shows; in a shared object it stays global.
         e->version_state = ELF_VERSION_HIDDEN;
       },
       [](elf_link_sym* e) { EXPECT_TRUE(e->forced_local); }},
      {"a hidden version a shared object refers to", QUIB_OUTPUT_EXECUTABLE,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         e->dyn_ref = 1;
         e->version_state = ELF_VERSION_HIDDEN;
       },
       [](elf_link_sym* e) { EXPECT_FALSE(e->forced_local); }},
      {"a hidden version in a shared object", QUIB_OUTPUT_SHARED,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         e->version_state = ELF_VERSION_HIDDEN;
       },
       [](elf_link_sym* e) { EXPECT_FALSE(e->forced_local); }},
      {"a -Bsymbolic call needs no PLT entry", QUIB_OUTPUT_SHARED,
       [](symbol_case& c, elf_link_sym* e) {
         c.s.link.symbolic = 1;
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         e->needs_plt = 1;
         // With -Bsymbolic the call binds locally, so needs_plt is cleared and the count becomes
         // -1, yet the symbol stays global.
         e->plt.refcount = 2;
       },
       [](elf_link_sym* e) {
         EXPECT_FALSE(e->needs_plt);
         EXPECT_EQ(e->plt.refcount, -1);
         EXPECT_FALSE(e->forced_local);
       }},
      {"a protected function needs no PLT entry and stays global", QUIB_OUTPUT_SHARED,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         e->needs_plt = 1;
         e->st_other = ELF_VISIBILITY_PROTECTED;
       },
       [](elf_link_sym* e) {
         EXPECT_FALSE(e->needs_plt);
         EXPECT_FALSE(e->forced_local);
       }},
      {"a default-visibility call keeps its PLT entry", QUIB_OUTPUT_SHARED,
       [](symbol_case& c, elf_link_sym* e) {
         e->state = QUIB_LINK_DEFINED;
         e->section = c.data();
         e->obj_def = 1;
         e->needs_plt = 1;
       },
       [](elf_link_sym* e) { EXPECT_TRUE(e->needs_plt); }},
  };
  // Each case gets its own symbol_case, so settings such as symbolic do not carry over.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    symbol_case sc(c.kind);
    elf_link_sym* e = sc.entry("sym");
    c.setup(sc, e);
    elf_link_failed_state state{&sc.s.link, false};
    // Fixing returns true for every case here, and state.failed must stay false.
    ASSERT_TRUE(elf_link_fix_symbol_flags(e, &state));
    EXPECT_FALSE(state.failed);
    c.check(e);
  }
}

// A shared object's ring of names for one value: the alias takes over what
// is known of its definition, or the ring dissolves when the definition is ours.
TEST(ElfDynamicSymbols, WeakAliasRings) {
  for (bool defined_here : {false, true}) {
    SCOPED_TRACE(defined_here ? "definition in a relocatable input" : "definition in a shared object");
    symbol_case c(QUIB_OUTPUT_EXECUTABLE);
    elf_link_sym* real = c.entry("environ");
    elf_link_sym* alias = c.entry("_environ");
    for (elf_link_sym* e : {real, alias}) {
      e->state = QUIB_LINK_DEFINED;
      e->section = c.data();
      e->dyn_def = 1;
    }
    real->obj_def = defined_here;
    // The two extras point at each other, a ring of two names; only the alias is weak.
    elf_link_extra_for(c.s.link.link_table, real)->alias = alias;
    elf_link_extra_for(c.s.link.link_table, alias)->alias = real;
    alias->weak_alias = 1;
    alias->obj_ref = 1;
    alias->non_got_ref = 1;
    elf_link_failed_state state{&c.s.link, false};
    ASSERT_TRUE(elf_link_fix_symbol_flags(alias, &state));
    // With a shared definition the ring stays and the alias's obj_ref and non_got_ref pass to the
    // real symbol; a definition of our own dissolves it and nothing passes.
    EXPECT_EQ(bool(alias->weak_alias), !defined_here);
    // What the alias knows of its uses goes to a shared definition.
    EXPECT_EQ(bool(real->obj_ref), !defined_here);
    EXPECT_EQ(bool(real->non_got_ref), !defined_here);
  }
}

TEST(ElfDynamicSymbols, AdjustingDecidesWhoTheBackEndSees) {
  symbol_case c(QUIB_OUTPUT_EXECUTABLE);
  // -1 neither forces undefined weak symbols local nor exports them, as the next test shows.
  c.s.link.dynamic_undefined_weak = -1;
  // Defined here: nothing for the dynamic linker.
  elf_link_sym* own = c.entry("own");
  own->state = QUIB_LINK_DEFINED;
  own->section = c.data();
  own->obj_def = 1;
  // A PLT count on a symbol defined here is dropped to -1 by adjustment.
  own->plt.refcount = 3;
  // A shared object's function called from here.
  elf_link_sym* fn = c.entry("fn");
  fn->state = QUIB_LINK_DEFINED;
  fn->section = c.data();
  fn->dyn_def = 1;
  fn->obj_ref = 1;
  fn->needs_plt = 1;
  fn->elf_type = STT_FUNC;
  fn->plt.refcount = 1;
  // The dynamic index stands as if the symbol were already in .dynsym.
  fn->dynsym_index = 7;
  // A shared object's symbol of no type and no size.
  elf_link_sym* vague = c.entry("vague");
  vague->state = QUIB_LINK_DEFINED;
  vague->section = c.data();
  vague->dyn_def = 1;
  // No type and no size, which earns exactly one warning.
  vague->obj_ref = 1;
  // A weak alias whose definition is adjusted first.
  elf_link_sym* real = c.entry("real_def");
  elf_link_sym* alias = c.entry("alias_def");
  for (elf_link_sym* e : {real, alias}) {
    e->state = QUIB_LINK_DEFINED;
    e->section = c.data();
    e->dyn_def = 1;
    e->elf_type = STT_OBJECT;
    e->sym_size = 4;
  }
  elf_link_extra_for(c.s.link.link_table, real)->alias = alias;
  elf_link_extra_for(c.s.link.link_table, alias)->alias = real;
  alias->weak_alias = 1;
  alias->obj_ref = 1;
  real->dynsym_index = 8;
  alias->dynsym_index = 9;

  elf_link_failed_state state{&c.s.link, false};
  // real is never passed, yet the checks show it adjusted: adjusting the weak alias handles its
  // definition first and hands it the alias's obj_ref.
  for (elf_link_sym* e : {own, fn, vague, alias}) ASSERT_TRUE(elf_link_adjust_dynamic_symbol(e, &state)) << e->string;
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(own->plt.refcount, -1);
  // Nothing goes to the dynamic linker, so own is not marked dyn_adjusted.
  EXPECT_FALSE(own->dyn_adjusted);
  EXPECT_TRUE(fn->dyn_adjusted);
  EXPECT_EQ(fn->plt.refcount, 1);  // the back end keeps it for the PLT
  EXPECT_TRUE(vague->dyn_adjusted);
  EXPECT_TRUE(real->dyn_adjusted);
  EXPECT_TRUE(real->obj_ref);
  EXPECT_TRUE(alias->dyn_adjusted);
  // Counts recorded client calls whose format and argument match the warning for vague.
  int warnings = 0;
  for (const std::string& call : c.s.calls())
    warnings += call == "report warning: type and size of dynamic symbol `%s' are not defined | vague";
  EXPECT_EQ(warnings, 1);
}

TEST(ElfDynamicSymbols, UndefinedWeakSymbolsByTheDynamicUndefinedWeakSetting) {
  // 0 forces the undefined weak symbol local, 1 gives it a dynamic index, -1 does neither.
  for (int setting : {0, 1, -1}) {
    SCOPED_TRACE(setting);
    symbol_case c(QUIB_OUTPUT_SHARED);
    c.s.link.dynamic_undefined_weak = setting;
    elf_link_sym* e = c.entry("maybe");
    e->state = QUIB_LINK_UNDEFWEAK;
    e->obj_ref = 1;
    elf_link_failed_state state{&c.s.link, false};
    ASSERT_TRUE(elf_link_adjust_dynamic_symbol(e, &state));
    EXPECT_EQ(bool(e->forced_local), setting == 0);
    EXPECT_EQ(e->dynsym_index != -1, setting > 0);
  }
}

TEST(ElfDynamicSymbols, ExportingNeedsExportDynamicOrAMark) {
  struct {
    const char* what;
    bool export_dynamic, make_dynamic, obj_def, obj_ref, hidden;
    // A symbol is exported only if it is defined in or referenced from a relocatable input, and
    // then only with --export-dynamic or a dynamic-list mark; hidden visibility blocks it.
    bool exported;
  } cases[] = {
      {"neither the option nor a mark", false, false, true, false, false, false},
      {"--export-dynamic", true, false, true, false, false, true},
      {"marked by a dynamic list", false, true, true, false, false, true},
      {"only a shared object's", true, false, false, false, false, false},
      {"referenced here", true, false, false, true, false, true},
      {"hidden", true, false, true, false, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    symbol_case sc(QUIB_OUTPUT_EXECUTABLE);
    sc.s.link.export_dynamic = c.export_dynamic;
    elf_link_sym* e = sc.entry("sym");
    e->state = QUIB_LINK_DEFINED;
    e->section = sc.data();
    e->make_dynamic = c.make_dynamic;
    e->obj_def = c.obj_def;
    e->obj_ref = c.obj_ref;
    if (c.hidden) e->st_other = ELF_VISIBILITY_HIDDEN;
    elf_link_failed_state state{&sc.s.link, false};
    ASSERT_TRUE(elf_link_export_dynamic_symbol(e, &state));
    // An exported symbol has a dynamic index; -1 means not exported.
    EXPECT_EQ(e->dynsym_index != -1, c.exported);
  }
}

// ---- copy relocations ----

TEST(ElfDynamicSymbols, CopiesKeepTheAlignmentTheirAddressShows) {
  struct {
    const char* what;
    uint32_t section_align;
    uint64_t value;
    uint64_t dynbss_size;
    uint64_t offset, size_after;
    // In the first row the value 0x28 shows 8-byte alignment, within the section's 16; size 4
    // rounds up to 8, the symbol goes at 8, its 12 bytes bring the size to 20 and the power of
    // .dynbss rises from 2 to 3. In the last row the section's 2-byte alignment bounds 0x40, so 5
    // rounds to 6 and 6 + 12 = 18.
    uint32_t dynbss_align;
  } cases[] = {
      {"aligned to 8 in a 16-aligned section", 4, 0x28, 4, 8, 20, 3},
      {"aligned to 16", 4, 0x30, 4, 16, 28, 4},
      {"aligned to 2 only", 4, 0x2a, 3, 4, 16, 2},
      {"a less aligned section bounds it", 1, 0x40, 5, 6, 18, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    symbol_case sc(QUIB_OUTPUT_EXECUTABLE);
    quib_section* dynbss = sc.s.table->sections.dynbss;
    ASSERT_NE(dynbss, nullptr);
    // A starting power of 2, so a smaller alignment, as in the third row, leaves it at 2.
    dynbss->align_power = 2;
    dynbss->size = c.dynbss_size;
    // The symbol's source section, whose alignment caps the alignment its value can show.
    quib_section* from = quib_section_add_with_flags(sc.a, ".lib_data", QUIB_SEC_ALLOC | QUIB_SEC_HAS_CONTENTS);
    from->align_power = c.section_align;
    elf_link_sym* e = sc.entry("copied");
    e->state = QUIB_LINK_DEFINED;
    e->section = from;
    e->value = c.value;
    e->sym_size = 12;
    // The symbol moves into .dynbss at the new offset and its 12 bytes are reserved there.
    ASSERT_TRUE(elf_link_adjust_copy_reloc_symbol(&sc.s.link, e, dynbss));
    EXPECT_EQ(e->section, dynbss);
    EXPECT_EQ(e->value, c.offset);
    EXPECT_EQ(dynbss->size, c.size_after);
    EXPECT_EQ(dynbss->align_power, c.dynbss_align);
  }
}

TEST(ElfDynamicSymbols, CopiesOfProtectedDataAndImpossibleAlignments) {
  for (int policy : {0, 1}) {
    symbol_case sc(QUIB_OUTPUT_EXECUTABLE);
    // Policy 0 reports a copy of protected data and policy 1 does not; in both the copy succeeds.
    sc.s.link.protected_data_policy = policy;
    elf_link_sym* e = sc.entry("prot");
    e->state = QUIB_LINK_DEFINED;
    e->section = sc.data();
    e->sym_size = 4;
    e->protected_def = 1;
    ASSERT_TRUE(elf_link_adjust_copy_reloc_symbol(&sc.s.link, e, sc.s.table->sections.dynbss));
    int warned = 0;
    for (const std::string& call : sc.s.calls())
      warned += call == "error %P: copy reloc against protected `%pT' is dangerous\n | prot";
    EXPECT_EQ(warned, policy == 0 ? 1 : 0) << policy;
  }
  symbol_case sc(QUIB_OUTPUT_EXECUTABLE);
  quib_section* dynbss = sc.s.table->sections.dynbss;
  quib_section* huge = quib_section_add_with_flags(sc.a, ".huge", QUIB_SEC_ALLOC);
  // An alignment of 2^63 cannot be met, so the call fails with QUIB_ERR_BAD_VALUE.
  huge->align_power = 63;
  elf_link_sym* e = sc.entry("huge");
  e->state = QUIB_LINK_DEFINED;
  e->section = huge;
  e->value = 0;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(elf_link_adjust_copy_reloc_symbol(&sc.s.link, e, dynbss));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  // A size at the top saturates instead of wrapping to a small offset.
  e->section = sc.data();
  // Rounding UINT64_MAX - 1 up to 8 or adding 8 would wrap; the size stops at UINT64_MAX instead
  // and the offset stays at the top.
  dynbss->size = UINT64_MAX - 1;
  e->value = 0;
  e->sym_size = 8;
  ASSERT_TRUE(elf_link_adjust_copy_reloc_symbol(&sc.s.link, e, dynbss));
  EXPECT_EQ(dynbss->size, UINT64_MAX);
  EXPECT_GE(e->value, UINT64_MAX - 1);
}

// ---- where references bind ----

TEST(ElfDynamicSymbols, WhereReferencesBind) {
  struct {
    const char* what;
    quib_output_kind kind;
    uint8_t visibility;
    bool obj_def;
    bool dynamic;  // has a dynamic index
    uint8_t type;
    bool symbolic;
    // references_local is asked twice, with its last argument false and then true; is_dynamic is
    // always asked with true.
    bool local, local_if_protected_local;  // references_local with false / true
    bool is_dynamic;                       // with not-local-protected on
  } cases[] = {
      {"defined here, shared", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_DEFAULT, true, true, STT_OBJECT, false, false, false,
       true},
      {"defined here, executable", QUIB_OUTPUT_EXECUTABLE, ELF_VISIBILITY_DEFAULT, true, true, STT_OBJECT, false, true,
       true, false},
      {"defined here, -Bsymbolic", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_DEFAULT, true, true, STT_FUNC, true, true, true,
       false},
      {"hidden", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_HIDDEN, true, true, STT_OBJECT, false, true, true, false},
      {"not in .dynsym", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_DEFAULT, true, false, STT_OBJECT, false, true, true, false},
      {"a shared object's", QUIB_OUTPUT_EXECUTABLE, ELF_VISIBILITY_DEFAULT, false, true, STT_OBJECT, false, false,
       false, true},
      {"protected data", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_PROTECTED, true, true, STT_OBJECT, false, true, true,
       false},
      {"protected function", QUIB_OUTPUT_SHARED, ELF_VISIBILITY_PROTECTED, true, true, STT_FUNC, false, false, true,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    symbol_case sc(c.kind);
    sc.s.link.symbolic = c.symbolic;
    elf_link_sym* e = sc.entry("sym");
    e->state = c.obj_def ? QUIB_LINK_DEFINED : QUIB_LINK_UNDEFINED;
    if (c.obj_def) e->section = sc.data();
    e->obj_def = c.obj_def;
    e->st_other = c.visibility;
    e->elf_type = c.type;
    // Index 3 stands for an entry already in .dynsym; the "not in .dynsym" row leaves it unset.
    if (c.dynamic) e->dynsym_index = 3;
    EXPECT_EQ(elf_link_symbol_references_local(e, &sc.s.link, false), c.local);
    EXPECT_EQ(elf_link_symbol_references_local(e, &sc.s.link, true), c.local_if_protected_local);
    // Across rows, references bind locally for hidden symbols, symbols outside .dynsym,
    // definitions in an executable and -Bsymbolic; protected data binds locally either way, a
    // protected function only when the last argument is true.
    EXPECT_EQ(elf_link_symbol_is_dynamic(e, &sc.s.link, true), c.is_dynamic);
  }
  symbol_case sc(QUIB_OUTPUT_SHARED);
  // A null entry counts as binding locally and never as dynamic.
  EXPECT_TRUE(elf_link_symbol_references_local(nullptr, &sc.s.link, false));
  EXPECT_FALSE(elf_link_symbol_is_dynamic(nullptr, &sc.s.link, true));
  // A common definition binds here; an indirect name answers for its target.
  elf_link_sym* common = sc.entry("common_def");
  common->state = QUIB_LINK_DEFINED;
  common->section = sc.data();
  common->dynsym_index = 4;
  elf_link_sym* indirect = sc.entry("via");
  indirect->state = QUIB_LINK_INDIRECT;
  indirect->link_target = common;
  // The indirect name answers with its target's result: dynamic until the target is forced local.
  EXPECT_TRUE(elf_link_symbol_is_dynamic(indirect, &sc.s.link, true));
  common->forced_local = 1;
  EXPECT_FALSE(elf_link_symbol_is_dynamic(indirect, &sc.s.link, true));
}

}  // namespace
