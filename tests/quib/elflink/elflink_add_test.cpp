// Adding an ELF object's symbols: versioned definitions (name@@VER and the
// names that then refer to it, name next to name@VER), warning sections,
// discarded sections, and hostile symbol tables, which fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/section.h"
#include "quib/elflink/elflink-add.h"
#include "tests/quib/elflink_scene.h"

using namespace elflinktest;

namespace {

// Follows one link_target step and returns null for a null entry.
elf_link_sym* target_of(elf_link_sym* e) { return e ? static_cast<elf_link_sym*>(e->link_target) : nullptr; }

TEST(ElfLinkAdd, DefaultVersionDefinitionServesThePlainAndHiddenNames) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", R"(
  .data
  .globl g_impl
  .type g_impl,@object
  .size g_impl,4
g_impl: .word 0
  .symver g_impl, g@@V2
)"))) << quib_error_message(quib_error_code());
  elf_link_sym* def = s.sym("g@@V2");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(def->version_state, ELF_VERSION_VERSIONED);
  elf_link_sym* plain = s.sym("g");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->state, QUIB_LINK_INDIRECT);
  EXPECT_EQ(target_of(plain), def);
  elf_link_sym* hidden = s.sym("g@V2");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->state, QUIB_LINK_INDIRECT);
  EXPECT_EQ(target_of(hidden), def);
  // A later reference to the plain name reaches the versioned definition.
  ASSERT_TRUE(s.add(s.object("b.o", "  .text\n  sethi %hi(g), %o0\n")));
  // elf_link_followed goes through the indirect name to the versioned definition, which is then
  // marked as referenced by an object.
  EXPECT_EQ(elf_link_followed(s.sym("g")), def);
  EXPECT_TRUE(def->obj_ref);
  // Nothing is reported to the client during either add.
  EXPECT_TRUE(s.calls().empty());
}

TEST(ElfLinkAdd, NameNextToNameAtVersionBecomesIndirect) {
  scene s;
  ASSERT_TRUE(s.add(s.object("a.o", R"(
  .data
  .globl f
  .type f,@object
  .size f,4
f: .word 0
  .symver f, f@V1
)")));
  elf_link_sym* versioned = s.sym("f@V1");
  elf_link_sym* plain = s.sym("f");
  ASSERT_TRUE(versioned && plain);
  EXPECT_EQ(versioned->state, QUIB_LINK_DEFINED);
  EXPECT_EQ(plain->state, QUIB_LINK_INDIRECT);
  EXPECT_EQ(target_of(plain), versioned);
  EXPECT_TRUE(plain->forced_local);
  EXPECT_TRUE(versioned->obj_def);
  // The input's slots point at the versioned entry only.
  quib* a = s.inputs.back();
  elf_file_data* d = elf_data(a);
  // For the 32-bit class each symbol entry is 16 bytes and sh_info counts the locals, so globals
  // is the number of global slots. For example, a 0x60-byte table with sh_info 3 gives 6 - 3 = 3.
  uint64_t globals = d->symtab_hdr.sh_size / 16 - d->symtab_hdr.sh_info;
  for (uint64_t i = 0; i < globals; i++) EXPECT_NE(d->link_symbols[i], plain);
  // In a relocatable link the two stay apart.
  scene r(QUIB_OUTPUT_RELOCATABLE);
  ASSERT_TRUE(r.add(r.object("a.o", R"(
  .data
  .globl f
f: .word 0
  .symver f, f@V1
)")));
  EXPECT_EQ(r.sym("f")->state, QUIB_LINK_DEFINED);
}

TEST(ElfLinkAdd, WarningSectionsWarnOnTheirSymbol) {
  scene s;
  quib* a = s.object("a.o", R"(
  .section .gnu.warning.gets,"",@progbits
  .ascii "gets is dangerous"
  .text
  .globl gets
gets: retl
  nop
)");
  ASSERT_TRUE(s.add(a));
  quib_section* w = quib_section_by_name(a, ".gnu.warning.gets");
  ASSERT_NE(w, nullptr);
  // The warning's text lives only in the table entry; the section itself is emptied and excluded
  // from output.
  EXPECT_EQ(w->size, 0u);
  EXPECT_TRUE(w->flags & QUIB_SEC_EXCLUDE);
  // Lookup without creating, so a missing entry stays null.
  quib_link_sym* e = quib_link_table_lookup(s.table, "gets", false, false, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, QUIB_LINK_WARNING);
  EXPECT_STREQ(e->warning_text, "gets is dangerous");
  // The warning entry's target is the real definition of gets.
  EXPECT_EQ(e->link_target->state, QUIB_LINK_DEFINED);
  // A reference from another input gets the warning.
  ASSERT_TRUE(s.add(s.object("b.o", "  .text\n  call gets\n  nop\n")));
  // Only the reference from b.o produces a warning call, and exactly one.
  EXPECT_EQ(s.calls(), std::vector<std::string>{"warning gets is dangerous gets b.o - 0"});
}

TEST(ElfLinkAdd, SymbolsOfDiscardedSectionsStayUndefined) {
  scene s;
  quib* a = s.object("a.o", "  .section .text.dup,\"ax\",@progbits\n  .globl dup\ndup: retl\n  nop\n");
  quib_section* dup = quib_section_by_name(a, ".text.dup");
  ASSERT_NE(dup, nullptr);
  // An input section sent to the absolute section is treated as discarded when its symbols are
  // added.
  dup->output_section = quib_abs_section;  // a duplicate the link already dropped
  ASSERT_TRUE(s.add(a));
  elf_link_sym* e = s.sym("dup");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, QUIB_LINK_UNDEFINED);
  // The entry records ELF_SYMTAB_DISCARDED instead of a symbol table index.
  EXPECT_EQ(e->symtab_index, ELF_SYMTAB_DISCARDED);
}

TEST(ElfLinkAdd, APositionIndependentLinkMakesTheDynamicSectionsInItsFirstObject) {
  scene s(QUIB_OUTPUT_PIE);
  quib* a = s.object("a.o", "  .data\n  .globl x\nx: .word 0\n");
  ASSERT_TRUE(s.add(a)) << quib_error_message(quib_error_code());
  // The first object added becomes dynobj, the owner of the dynamic sections.
  EXPECT_TRUE(s.table->dynamic_sections_created);
  EXPECT_EQ(s.table->dynobj, a);
}

// ---- hostile symbol tables, patched from a good object ----

const char* const two_globals = R"(
  .data
  .globl first
  .globl second
first: .word 1
second: .word 2
)";

// Holds a good two-global object's bytes, with section header 2 viewed as the symbol table. Each
// case patches the bytes, then add opens them as bad.o and adds the result.
struct patched {
  scene s;
  std::string bytes = s.bytes_of("good.o", two_globals);
  symtab_view symtab{bytes, section_header(bytes, 2)};
  bool add() { return s.add(s.open_bytes("bad.o", bytes)); }
};

TEST(ElfLinkAdd, HostileSymbolTables) {
  {
    SCOPED_TRACE("a section index past the section headers makes the symbol absolute");
    patched p;
    // find returns 0 when the name is absent.
    uint32_t i = p.symtab.find("second");
    ASSERT_NE(i, 0u);
    // Offset 14 in a 16-byte 32-bit symbol entry is st_shndx.
    put16(p.bytes, p.symtab.entry(i) + 14, 0x7000);
    ASSERT_TRUE(p.add());
    EXPECT_TRUE(quib_is_abs_section(p.s.sym("second")->section));
  }
  {
    SCOPED_TRACE("sh_info past the end of the table");
    patched p;
    // Offset 28 in a 32-bit section header is sh_info.
    put32(p.bytes, p.symtab.hdr + 28, 1000);
    EXPECT_FALSE(p.add());
  }
  {
    SCOPED_TRACE("a name offset past the string table");
    patched p;
    // Offset 0 of a symbol entry is st_name.
    put32(p.bytes, p.symtab.entry(p.symtab.find("first")), 0x7ffffff0);
    EXPECT_FALSE(p.add());
  }
  {
    SCOPED_TRACE("a local symbol among the globals");
    patched p;
    uint64_t at = p.symtab.entry(p.symtab.find("first"));
    // Offset 12 is st_info; a local binding at an index at or past sh_info makes the add fail with
    // QUIB_ERR_BAD_VALUE and one message.
    p.bytes[at + 12] = static_cast<char>(elf_st_info(STB_LOCAL, STT_NOTYPE));
    EXPECT_FALSE(p.add());
    EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
    ASSERT_EQ(p.s.calls().size(), 1u);
    EXPECT_NE(p.s.calls()[0].find("local symbol at index"), std::string::npos) << p.s.calls()[0];
  }
  {
    SCOPED_TRACE("a symbol table past the end of the file");
    patched p;
    // Offset 16 in a 32-bit section header is sh_offset.
    put32(p.bytes, p.symtab.hdr + 16, 0x7fff0000);
    quib* f = p.s.open_bytes("bad.o", p.bytes);
    // The open itself may refuse these bytes; the add is checked only when it succeeds.
    if (f) {
      EXPECT_FALSE(p.s.add(f));
    }
  }
}

}  // namespace
