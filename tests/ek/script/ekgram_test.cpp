// The script grammar through the statements it builds: the elf32_sparc
// default script, output-section attributes, input-section descriptions,
// assignments, MEMORY, PHDRS, OVERLAY, INSERT and the top-level commands;
// syntax errors and nesting bounds; version scripts with C and C++ matching,
// dynamic lists, MRI scripts and --defsym texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"
#include "tests/ek/link_step.h"

namespace {

// Every test here works on the linker's shared global state (driver, config, link context, layout,
// lexer and file lists), so SetUp rebuilds it for the elf32_sparc emulation and TearDown clears it
// again. Without both steps, statements, regions or versions parsed by one test would still be in
// the lists that the next test reads.
class Gram : public ::testing::Test {
 protected:
  void SetUp() override {
    // This name is the prefix of the fatal messages that the tests match, as in
    // "ek-test:test.ld:3: syntax error".
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_context_defaults();
    // AS_NEEDED changes this template while it parses; it starts cleared so that no input
    // statement inherits that flag from an earlier test.
    lang_layout().input_flags_template = {};
    ek_driver().output_filename = "a.out";
    lex_reset();
    emul_select_by_name("elf32_sparc");
    // lang_initialize runs after the emulation is chosen and before the definedness table is made;
    // tests call it again on their own to start with an empty statement list between parses.
    lang_initialize();
    exp_create_definedness_table();
    // Each test starts with no input file counted and no grammar chosen; parse sets parser_input
    // before every script_parse.
    ek_driver().has_input_file = false;
    ek_driver().parser_input = 0;
  }
  void TearDown() override {
    lex_reset();
    exp_free_definedness_table();
    lang_cleanup();
    file_reset();
    // The command-line record is cleared because tests set fields on it, such as the little-endian
    // choice in TopLevelCommands.
    ek_cmdline() = {};
    ek_config_defaults();
    ek_link_context_defaults();
    ek_driver().saved_script_handle = nullptr;
  }
};

void parse(int32_t kind, const std::string& text, const char* name = "test.ld") {
  // Tests call this many times in a row; resetting first keeps an earlier text from staying on the
  // lexer's input stack.
  lex_reset();
  lex_push_string(text.c_str(), name, 1);
  ek_driver().parser_input = kind;
  script_parse();
}
void script(const std::string& text) { parse(ek_input_script, text); }

// Copies a statement list into a vector by following next from head; an empty list gives an empty
// vector.
std::vector<lang_statement*> children(lang_statement_list& list) {
  std::vector<lang_statement*> v;
  for (lang_statement* s = list.head; s; s = s->next) v.push_back(s);
  return v;
}

lang_output_section_statement* os_named(const char* name) {
  // Looks up with constraint_none only and creates nothing, so it gives nullptr for a missing
  // name; a section declared ONLY_IF_RO, ONLY_IF_RW or SPECIAL has to be looked up with its own
  // constraint, as the tests below do.
  return lang_find_or_make_output_section(name, constraint_none, lang_find_only);
}

// The statements after the start-up marker and *ABS* at top level.
std::vector<lang_statement*> top() {
  std::vector<lang_statement*> v;
  for (lang_statement* s = lang_layout().statement_list.head; s; s = s->next) {
    // The two entries are matched by pointer and skipped, so index 0 is the first statement the
    // script itself built.
    if (s == lang_layout().startup_statement || s == lang_layout().abs_output_section) continue;
    v.push_back(s);
  }
  return v;
}

// exp_print writes to ek_config().map_file, so that stream is pointed at an open_memstream buffer
// for the call. map_file is set back to nullptr before fclose, so no later print reaches a closed
// stream. After fclose the buffer and size describe the text, and the buffer is released with
// free. Numbers print in hex: "x = 1;" prints as "x = 0x1".
std::string printed(exp_node* tree) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  ek_config().map_file = f;
  exp_print(tree);
  ek_config().map_file = nullptr;
  fclose(f);
  std::string s(buffer, size);
  free(buffer);
  return s;
}

std::string assignment_text(lang_statement* s) {
  // For a statement of any other kind this gives a marker string instead of casting, so a wrong
  // statement shows up as a failed comparison.
  if (s->kind != stmt_assignment) return "<not an assignment>";
  return printed(static_cast<lang_assignment_statement*>(s)->exp);
}

// Section patterns of a wild statement as "pattern/sort/reverse" words.
std::string wild_text(lang_statement* s) {
  // Output looks like file[flags]!excluded(patterns). A null file name prints as "*", and
  // [sorted], [reversed] and [keep] come from the statement's flags. Each pattern prints with its
  // own excluded files before it, "<any>" when it is null, "/n" for a nonzero sort code and "/r"
  // when reversed. For example "KEEP(*(SORT_BY_INIT_PRIORITY(.a)))" would print "*[keep](.a/6)".
  if (s->kind != stmt_wild) return "<not wild>";
  auto* w = static_cast<lang_wild_statement*>(s);
  std::string out = w->filename ? w->filename : "*";
  if (w->filenames_sorted) out += "[sorted]";
  if (w->filenames_reversed) out += "[reversed]";
  if (w->keep_sections) out += "[keep]";
  // Excluded files print in list order; the EXCLUDE_FILE row below, which prints "*!*b.o!*a.o",
  // shows that the list is newest first.
  for (lang_name_list* x = w->exclude_files; x; x = x->next) out += std::string("!") + x->name;
  out += "(";
  for (lang_section_spec* p = w->section_list; p; p = p->next) {
    if (p != w->section_list) out += " ";
    for (lang_name_list* x = p->exclude_files; x; x = x->next) out += std::string("!") + x->name + " ";
    out += p->pattern ? p->pattern : "<any>";
    if (p->sort) out += "/" + std::to_string(p->sort);
    if (p->reverse) out += "/r";
  }
  return out + ")";
}

// Reads in text mode; a file that cannot be opened gives an empty string, which would then parse
// as an empty script.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Gram, TheElf32SparcDefaultScriptParses) {
  script(read_file(std::string(EK_SOURCE_DIR) + "/tests/ek/scripts/elf32_sparc.x"));
  EXPECT_STREQ(lang_layout().output_target, "elf32-sparc");
  EXPECT_STREQ(lang_layout().entry.name, "_start");
  ASSERT_NE(file_lists().search_head, nullptr);
  // The first entry in the search list is the script's first SEARCH_DIR, so the second directory
  // is read through next.
  EXPECT_STREQ(file_lists().search_head->next->name, "/usr/local/lib");  // "=" means the sysroot, empty here

  std::vector<lang_statement*> items = top();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(assignment_text(items[0]), "PROVIDE (__executable_start = SEGMENT_START (\"text-segment\", 0x10000))");
  EXPECT_EQ(assignment_text(items[1]), ". = (SEGMENT_START (\"text-segment\", 0x10000) + SIZEOF_HEADERS)");

  lang_output_section_statement* text = os_named(".text");
  ASSERT_NE(text, nullptr);
  std::vector<lang_statement*> in_text = children(text->children);
  // .text holds exactly seven input descriptions; sort code 1 on the fifth is SORT_BY_NAME, going
  // by the codes in InputSectionDescriptions.
  ASSERT_EQ(in_text.size(), 7u);
  EXPECT_EQ(wild_text(in_text[0]), "*(.text.unlikely .text.*_unlikely .text.unlikely.*)");
  EXPECT_EQ(wild_text(in_text[4]), "*(.text.sorted.*/1)");
  EXPECT_EQ(wild_text(in_text[5]), "*(.text .stub .text.* .gnu.linkonce.t.*)");
  ASSERT_NE(text->fill, nullptr);
  // The fill pattern is kept as raw bytes in order; OutputSectionAttributes and
  // StatementsInsideOutputSections show how a fill number turns into bytes.
  EXPECT_EQ(std::vector<uint8_t>(text->fill->data, text->fill->data + text->fill->size),
            (std::vector<uint8_t>{1, 0, 0, 0}));
  // Sort code 5 is SORT_NONE, so .init's first description is kept and left in input order.
  EXPECT_EQ(wild_text(children(os_named(".init")->children)[0]), "*[keep](.init/5)");

  // The two .eh_frame statements carry their constraints.
  lang_output_section_statement* ro =
      lang_find_or_make_output_section(".eh_frame", constraint_only_if_ro, lang_find_only);
  lang_output_section_statement* rw =
      lang_find_or_make_output_section(".eh_frame", constraint_only_if_rw, lang_find_only);
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(rw, nullptr);
  EXPECT_NE(ro, rw);

  std::vector<lang_statement*> init_array = children(os_named(".init_array")->children);
  ASSERT_EQ(init_array.size(), 4u);
  EXPECT_EQ(assignment_text(init_array[0]), "PROVIDE (__init_array_start = .)");
  // Sort code 6 is SORT_BY_INIT_PRIORITY, used for both .init_array.* and .ctors.*.
  EXPECT_EQ(wild_text(init_array[1]), "*[keep](.init_array.*/6 .ctors.*/6)");
  EXPECT_EQ(wild_text(init_array[2]), "*[keep](.init_array !*crtend?.o !*crtend.o !*crtbegin?.o !*crtbegin.o .ctors)");
  auto* ex = static_cast<lang_wild_statement*>(init_array[2]);
  // The excluded files belong to the second pattern, .ctors, and not to .init_array before it,
  // although wild_text prints them together.
  ASSERT_NE(ex->section_list->next, nullptr);
  EXPECT_EQ(ex->section_list->exclude_files, nullptr);
  ASSERT_NE(ex->section_list->next->exclude_files, nullptr);
  EXPECT_STREQ(ex->section_list->next->pattern, ".ctors");
  EXPECT_EQ(wild_text(children(os_named(".ctors")->children)[0]), "*crtbegin.o[keep](.ctors)");

  std::vector<lang_statement*> data = children(os_named(".data")->children);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]->kind, stmt_constructors);
  // The CONSTRUCTORS entry in .data is a statement of its own, and the parse also sets the
  // layout's constructors_sorted flag.
  EXPECT_TRUE(lang_layout().constructors_sorted);
  EXPECT_EQ(os_named(".comment")->section_type, section_noalloc);
  EXPECT_EQ(printed(os_named(".stab")->address_exp), "0x0");
  EXPECT_NE(os_named("/DISCARD/"), nullptr);
  std::vector<lang_statement*> bss = children(os_named(".bss")->children);
  // The statement printed here is the last one the .bss body holds.
  EXPECT_EQ(assignment_text(bss.back()), ". = ALIGN ((. != 0x0)?0x8:0x1)");
}

// Memory attributes and every output-section attribute are checked on one parse. The results show
// that "rwx" sets READONLY, DATA and CODE, and that "(!w)" puts DATA in not_flags. LENGTH = 64K is
// printed as 0x10000 (64 x 1024 = 65536). The short keywords org and l mean ORIGIN and LENGTH.
TEST_F(Gram, OutputSectionAttributes) {
  script(R"(MEMORY { ram (rwx) : ORIGIN = 0x40000000, LENGTH = 64K
                    rom (!w) : org = 0, l = 0x1000 }
SECTIONS {
  .a 0x1000 (NOLOAD) : AT (0x8000) ALIGN (16) SUBALIGN (4) ONLY_IF_RW { *(.a) } > ram :text :data = 0x90,
  .b BIND(0x2000) BLOCK(4) : ALIGN_WITH_INPUT { *(.b) } >ram AT>rom
  .c (0x100 + 4) : SPECIAL { *(.c) }
  .d (READONLY (TYPE = 3)) : { }
  .e (TYPE = 7) : { }
  .f () : { } =0x1122
  .g-x : { }
})");
  lang_memory_region* ram = lang_region_lookup("ram", false);
  EXPECT_EQ(printed(ram->origin_exp), "0x40000000");
  EXPECT_EQ(printed(ram->length_exp), "0x10000");
  EXPECT_EQ(ram->flags, QUIB_SEC_READONLY | QUIB_SEC_DATA | QUIB_SEC_CODE);
  lang_memory_region* rom = lang_region_lookup("rom", false);
  EXPECT_EQ(rom->not_flags, uint32_t{QUIB_SEC_DATA});
  EXPECT_EQ(printed(rom->length_exp), "0x1000");

  // .a was declared ONLY_IF_RW, so it is found only through that constraint.
  lang_output_section_statement* a = lang_find_or_make_output_section(".a", constraint_only_if_rw, lang_find_only);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(printed(a->address_exp), "0x1000");
  // NOLOAD gives two results: the section type and the NEVER_LOAD flag.
  EXPECT_EQ(a->section_type, section_noload);
  EXPECT_EQ(a->flags, uint32_t{QUIB_SEC_NEVER_LOAD});
  EXPECT_EQ(printed(a->load_base), "0x8000");
  EXPECT_EQ(printed(a->section_alignment), "0x10");
  EXPECT_EQ(printed(a->subsection_alignment), "0x4");
  EXPECT_EQ(a->region, ram);
  // AT (0x8000) sets load_base, not a load region; only AT>rom, on .b, fills load_region.
  EXPECT_EQ(a->load_region, nullptr);
  ASSERT_NE(a->phdrs, nullptr);
  EXPECT_STREQ(a->phdrs->name, "data");  // newest first
  EXPECT_STREQ(a->phdrs->next->name, "text");
  // "= 0x90," gives a one-byte fill, and the comma after it is accepted as a separator before .b.
  EXPECT_EQ(std::vector<uint8_t>(a->fill->data, a->fill->data + a->fill->size), std::vector<uint8_t>{0x90});

  lang_output_section_statement* b = os_named(".b");
  // BIND(0x2000) becomes the address expression, and BLOCK(4) leaves it alone.
  EXPECT_EQ(printed(b->address_exp), "0x2000");
  EXPECT_TRUE(b->align_load_with_input);
  EXPECT_EQ(b->region, ram);
  EXPECT_EQ(b->load_region, rom);
  lang_output_section_statement* c = lang_find_or_make_output_section(".c", constraint_special, lang_find_only);
  ASSERT_NE(c, nullptr);
  // The constant sum 0x100 + 4 is folded while parsing, so it prints as 0x104 and not as a tree.
  EXPECT_EQ(printed(c->address_exp), "0x104");
  // READONLY (TYPE = n) gives section_typed_readonly, a bare TYPE gives section_typed, and empty
  // parentheses leave section_normal.
  EXPECT_EQ(os_named(".d")->section_type, section_typed_readonly);
  EXPECT_EQ(printed(os_named(".d")->type_exp), "0x3");
  EXPECT_EQ(os_named(".e")->section_type, section_typed);
  EXPECT_EQ(os_named(".f")->section_type, section_normal);
  // "=0x1122" has four hex digits and makes a two-byte fill.
  EXPECT_EQ(os_named(".f")->fill->size, 2u);
  EXPECT_NE(os_named(".g-x"), nullptr);  // the name after a fill is scanned again as a file name
}

TEST_F(Gram, AlignWithInputAndExplicitAlignIsFatal) {
  // link_step runs the parse in the death-test child, where the fatal message must end it with
  // status 1 and the script name and line in front.
  EXPECT_EXIT(ektest::link_step([&] { script("SECTIONS { .a : ALIGN(4) ALIGN_WITH_INPUT { } }"); }),
              ::testing::ExitedWithCode(1), "test.ld:1: error: align with input and explicit align specified");
}

TEST_F(Gram, InputSectionDescriptions) {
  struct row {
    const char* text;
    const char* want;
  };
  // In these rows sort codes are: 1 by name, 2 by alignment, 3 name then alignment, 4 alignment
  // then name, 5 SORT_NONE, 6 init priority. The same sort nested twice collapses to one. REVERSE
  // of a file pattern also marks it sorted. SORT_NONE on a file name leaves no mark. A comma with
  // spaces on both sides separates patterns and is dropped.
  const row rows[] = {
      {"*(.text)", "*(.text)"},
      {"foo.o", "foo.o()"},
      {"*(.a .b , .c)", "*(.a .b .c)"},
      {"*(.a .b,.c)", "*(.a .b,.c)"},  // a comma inside a word belongs to the pattern
      {"[ .x .y ]", "*(.x .y)"},
      {"EXCLUDE_FILE (*a.o *b.o) *(.t)", "*!*b.o!*a.o(.t)"},
      {"*(EXCLUDE_FILE (*crt.o) .t .u)", "*(!*crt.o .t .u)"},
      {"SORT(*)(.s)", "*[sorted](.s)"},
      {"SORT_NONE(lib*.a)(.s)", "lib*.a(.s)"},
      {"REVERSE(*)(.s)", "*[sorted][reversed](.s)"},
      {"REVERSE(SORT_BY_NAME(x*))(.s)", "x*[sorted][reversed](.s)"},
      {"*(SORT_BY_NAME(.a))", "*(.a/1)"},
      {"*(SORT_BY_ALIGNMENT(.a))", "*(.a/2)"},
      {"*(SORT_BY_NAME(SORT_BY_ALIGNMENT(.a)))", "*(.a/3)"},
      {"*(SORT_BY_ALIGNMENT(SORT_BY_NAME(.a)))", "*(.a/4)"},
      {"*(SORT_BY_NAME(SORT_BY_NAME(.a)))", "*(.a/1)"},
      {"*(SORT_BY_ALIGNMENT(SORT_BY_ALIGNMENT(.a)))", "*(.a/2)"},
      {"*(SORT_NONE(.a))", "*(.a/5)"},
      {"*(SORT_BY_INIT_PRIORITY(.a))", "*(.a/6)"},
      {"*(REVERSE(.a))", "*(.a/1/r)"},
      {"*(REVERSE(SORT_BY_NAME(.a)))", "*(.a/1/r)"},
      {"*(REVERSE(SORT_BY_INIT_PRIORITY(.a)))", "*(.a/6/r)"},
      {"KEEP(*(.k))", "*[keep](.k)"},
      {"INPUT_SECTION_FLAGS (SHF_WRITE & !SHF_EXECINSTR) *(.f)", "*(.f)"},
  };
  // Each row starts from lang_initialize, so .o holds only that row's one description; the row
  // text is attached to any failure.
  for (const row& r : rows) {
    lang_initialize();
    script(std::string("SECTIONS { .o : { ") + r.text + " } }");
    std::vector<lang_statement*> in = children(os_named(".o")->children);
    ASSERT_EQ(in.size(), 1u) << r.text;
    EXPECT_EQ(wild_text(in[0]), r.want) << r.text;
  }
  // Parsed again to look at the flag list, which wild_text does not print.
  lang_initialize();
  script("SECTIONS { .o : { INPUT_SECTION_FLAGS (SHF_WRITE & !SHF_EXECINSTR) *(.f) } }");
  auto* w = static_cast<lang_wild_statement*>(children(os_named(".o")->children)[0]);
  ASSERT_NE(w->section_flags, nullptr);
  // "SHF_WRITE & !SHF_EXECINSTR" gives two entries, the negated one with `with` false.
  quib_flag_info_list* f = w->section_flags->flag_list;
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "SHF_EXECINSTR");  // newest first, "!" removed
  EXPECT_FALSE(f->with);
  EXPECT_STREQ(f->next->name, "SHF_WRITE");
  EXPECT_TRUE(f->next->with);
  // A plain file name counts as an input file; a pattern does not.
  lang_initialize();
  // The flag is cleared by hand and checked after each parse, so the second result comes from the
  // plain name alone.
  ek_driver().has_input_file = false;
  script("SECTIONS { .o : { *.o(.text) } }");
  EXPECT_FALSE(ek_driver().has_input_file);
  script("SECTIONS { .o : { crt0.o(.text) } }");
  EXPECT_TRUE(ek_driver().has_input_file);
}

TEST_F(Gram, StatementsInsideOutputSections) {
  // LINKER_VERSION makes data only while this is on, and it is switched off again right after the
  // parse so that the setting ends here.
  ek_config().linker_version_enabled = 1;
  script(R"(SECTIONS { .o : {
    x = 1; y += 4, HIDDEN (h = 2); PROVIDE (p = 3); PROVIDE_HIDDEN (ph = 4);
    BYTE (1) SHORT (2) LONG (3) QUAD (4) SQUAD (5)
    FILL (0x123)
    ASCIZ "a\101\n"
    CREATE_OBJECT_SYMBOLS CONSTRUCTORS
    ASSERT (. < 0x100, "too big");
    LINKER_VERSION
  } })");
  ek_config().linker_version_enabled = 0;
  std::vector<lang_statement*> s = children(os_named(".o")->children);
  // Expected order: five assignments, five data statements, the fill, four ASCIZ bytes, the
  // object-symbols and constructors statements, the assertion, then the version text's bytes.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(assignment_text(s[0]), "x = 0x1");
  // A compound assignment is stored as a plain one: "y += 4" prints as "y = (y + 0x4)". The comma
  // after it ends the statement like a semicolon.
  EXPECT_EQ(assignment_text(s[1]), "y = (y + 0x4)");
  // HIDDEN prints like a plain assignment, and only the hidden flag tells it apart; PROVIDE leaves
  // the flag clear and PROVIDE_HIDDEN sets it.
  EXPECT_EQ(assignment_text(s[2]), "h = 0x2");
  EXPECT_TRUE(static_cast<lang_assignment_statement*>(s[2])->exp->assign.hidden);
  EXPECT_EQ(assignment_text(s[3]), "PROVIDE (p = 0x3)");
  EXPECT_FALSE(static_cast<lang_assignment_statement*>(s[3])->exp->assign.hidden);
  EXPECT_TRUE(static_cast<lang_assignment_statement*>(s[4])->exp->assign.hidden);
  // Data statements keep the grammar's token value as their type, so the expected values are the
  // tokens BYTE to SQUAD themselves.
  const int32_t kinds[] = {BYTE, SHORT, LONG, QUAD, SQUAD};
  for (int32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(s[5 + i]->kind, stmt_data);
    EXPECT_EQ(static_cast<lang_data_statement*>(s[5 + i])->type, kinds[i]);
  }
  ASSERT_EQ(s[10]->kind, stmt_fill);
  lang_fill_pattern* fill = static_cast<lang_fill_statement*>(s[10])->fill;
  // FILL takes the number's significant bytes, most significant first: 0x123 needs two bytes, 0x01
  // then 0x23.
  EXPECT_EQ(std::vector<uint8_t>(fill->data, fill->data + fill->size), (std::vector<uint8_t>{0x01, 0x23}));
  // ASCIZ: a, \101, \n and the closing zero.
  std::vector<uint64_t> bytes;
  for (size_t i = 11; i < 15; ++i) {
    ASSERT_EQ(s[i]->kind, stmt_data);
    bytes.push_back(static_cast<lang_data_statement*>(s[i])->exp->value.value);
  }
  // Each ASCIZ character becomes a data statement of its own: 'a' is 0x61, the octal escape \101
  // is 0x41, \n is 0x0a, and the closing zero is added.
  EXPECT_EQ(bytes, (std::vector<uint64_t>{0x61, 0x41, 0x0a, 0}));
  EXPECT_EQ(s[15]->kind, stmt_object_symbols);
  EXPECT_EQ(s[16]->kind, stmt_constructors);
  // The assertion is stored as an assignment statement, and its message prints without quotes.
  EXPECT_EQ(assignment_text(s[17]), "ASSERT ((. < 0x100), too big)");
  // LINKER_VERSION: "Vethra ek (pelk-v2.3.0) 2.42" and a zero byte.
  EXPECT_EQ(s.size(), 18u + 28u + 1u);
}

// Checks how an OVERLAY spreads into its members. The first member gets the overlay's address and
// load address; each later one is placed at ADDR of the first. Only the last member moves dot,
// past the largest member, through MAX of the sizes. The memory region, program header and outer
// fill after the closing brace reach the first member, while a member's own =0x55 stays with it. A
// PROVIDE pair is made per member from its name with the dot and any '-' left out, so ".ov-2"
// gives __load_start_ov2.
TEST_F(Gram, OverlayBuildsMembersAndLoadSymbols) {
  script(R"(SECTIONS {
  OVERLAY 0x1000 : NOCROSSREFS AT (0x4000) {
    .ov1 { *(.ov1) }
    .ov-2 { *(.ov2) } =0x55
  } > ram :p =0x11
  .after : { }
})");
  lang_output_section_statement* ov1 = os_named(".ov1");
  lang_output_section_statement* ov2 = os_named(".ov-2");
  ASSERT_NE(ov1, nullptr);
  ASSERT_NE(ov2, nullptr);
  EXPECT_EQ(ov1->section_type, section_first_overlay);
  EXPECT_EQ(ov2->section_type, section_overlay);
  EXPECT_EQ(printed(ov1->address_exp), "0x1000");
  EXPECT_EQ(printed(ov2->address_exp), "ADDR (.ov1)");
  EXPECT_EQ(printed(ov1->load_base), "0x4000");
  EXPECT_EQ(ov2->load_base, nullptr);
  EXPECT_TRUE(ov2->assigns_symbols);
  EXPECT_EQ(printed(ov2->update_dot_tree), ". = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.ov-2)))");
  EXPECT_EQ(ov1->fill->data[0], 0x11);
  EXPECT_EQ(ov2->fill->data[0], 0x55);
  EXPECT_STREQ(ov1->phdrs->name, "p");
  EXPECT_EQ(ov1->region, lang_region_lookup("ram", false));
  std::vector<std::string> provides;
  for (lang_statement* s : top())
    if (s->kind == stmt_assignment) provides.push_back(assignment_text(s));
  EXPECT_EQ(provides, (std::vector<std::string>{
                          "PROVIDE (__load_start_ov1 = LOADADDR (.ov1))",
                          "PROVIDE (__load_stop_ov1 = (LOADADDR (.ov1) + SIZEOF (.ov1)))",
                          "PROVIDE (__load_start_ov2 = LOADADDR (.ov-2))",
                          "PROVIDE (__load_stop_ov2 = (LOADADDR (.ov-2) + SIZEOF (.ov-2)))",
                      }));
  ASSERT_NE(lang_layout().nocrossrefs_list, nullptr);
  EXPECT_STREQ(lang_layout().nocrossrefs_list->list->name, ".ov-2");  // newest first
  EXPECT_STREQ(lang_layout().nocrossrefs_list->list->next->name, ".ov1");
  // NOCROSSREFS in an OVERLAY also sets notice_all in the link context.
  EXPECT_EQ(ek_link_context().notice_all, 1);
  EXPECT_NE(os_named(".after"), nullptr);
}

TEST_F(Gram, TopLevelCommands) {
  // With little-endian chosen before the parse, OUTPUT_FORMAT with three names takes the third.
  ek_cmdline().endian = ek_endian_little;
  script(R"(
ENTRY(first) ENTRY(second)
OUTPUT_FORMAT("def", "big", "little")
OUTPUT_FORMAT(other)
OUTPUT(out.elf)
TARGET(binary)
SEARCH_DIR(/opt/lib)
INPUT(a.o , -lm AS_NEEDED(b.o -lc) c.o)
GROUP(g1.o g2.o)
EXTERN(u1, u2 u3)
NOCROSSREFS(.text .data , .bss)
NOCROSSREFS_TO(.x .y)
INSERT AFTER .text
FORCE_COMMON_ALLOCATION
INHIBIT_COMMON_ALLOCATION
ASSERT(1, "fine")
sym = 0x10;
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(4) FLAGS(6) ;
  data 1 AT (0x100) ;
  note PT_NOTE ;
  odd PT_BOGUS ;
}
MEMORY { ram : ORIGIN = 0, LENGTH = 1M }
REGION_ALIAS(alias , ram)
)");
  // Of two ENTRY commands the later one is kept.
  EXPECT_STREQ(lang_layout().entry.name, "second");
  EXPECT_STREQ(lang_layout().output_target, "little");  // -EL picks the third; a later OUTPUT_FORMAT does not override
  EXPECT_STREQ(ek_driver().output_filename, "out.elf");
  EXPECT_STREQ(file_lists().search_head->name, "/opt/lib");
  EXPECT_TRUE(ek_cmdline().force_common_definition);
  EXPECT_EQ(ek_link_context().no_define_common, 1);

  std::vector<std::string> inputs;
  std::vector<lang_statement*> items = top();
  for (lang_statement* s : items) {
    if (s->kind == stmt_input_file) {
      auto* i = static_cast<lang_input_statement*>(s);
      // Input names get a "+" when AS_NEEDED marked them, so the list shows which ones the wrapper
      // reached.
      inputs.push_back(std::string(i->local_sym_name) + (i->flags.as_needed ? "+" : ""));
    } else if (s->kind == stmt_group) {
      for (lang_statement* g : children(static_cast<lang_group_statement*>(s)->children))
        inputs.push_back(std::string("group:") + static_cast<lang_input_statement*>(g)->local_sym_name);
    }
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"a.o", "-lm", "b.o+", "-lc+", "c.o", "group:g1.o", "group:g2.o"}));
  // Once AS_NEEDED's parentheses close, the template's as_needed is clear again, so c.o was read
  // without it.
  EXPECT_EQ(lang_layout().input_flags_template.as_needed, 0u);

  std::vector<std::string> undefs;
  for (lang_undef_name* u = lang_layout().entry.next; u; u = u->next) undefs.push_back(u->name);
  // EXTERN names follow the entry record, newest first; a comma and a plain space both separate
  // them.
  EXPECT_EQ(undefs, (std::vector<std::string>{"u3", "u2", "u1"}));

  ASSERT_NE(lang_layout().nocrossrefs_list, nullptr);
  // The later NOCROSSREFS_TO is at the head and only_first marks it; the NOCROSSREFS list after it
  // keeps its names in script order, and the comma is accepted.
  EXPECT_TRUE(lang_layout().nocrossrefs_list->only_first);
  lang_nocrossrefs* n = lang_layout().nocrossrefs_list->next;
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->only_first);
  EXPECT_STREQ(n->list->name, ".text");
  EXPECT_STREQ(n->list->next->name, ".data");
  EXPECT_STREQ(n->list->next->next->name, ".bss");

  bool saw_target = false, saw_insert = false, saw_assert = false, saw_sym = false;
  for (lang_statement* s : items) {
    // Plain assignment here, not |=, so the last target statement seen decides; this script has
    // one.
    if (s->kind == stmt_target) saw_target = strcmp(static_cast<lang_target_statement*>(s)->target, "binary") == 0;
    if (s->kind == stmt_insert) {
      auto* i = static_cast<lang_insert_statement*>(s);
      saw_insert = strcmp(i->where, ".text") == 0 && !i->is_before;
    }
    if (s->kind == stmt_assignment) {
      std::string t = assignment_text(s);
      saw_assert |= t == "ASSERT (0x1, fine)";
      saw_sym |= t == "sym = 0x10";
    }
  }
  EXPECT_TRUE(saw_target);
  EXPECT_TRUE(saw_insert);
  EXPECT_TRUE(saw_assert);
  EXPECT_TRUE(saw_sym);

  ASSERT_NE(lang_layout().phdr_list, nullptr);
  lang_phdr* text = lang_layout().phdr_list;
  EXPECT_STREQ(text->name, "text");
  // The results here show PT_LOAD and the number 1 both as type 1, and PT_NOTE as 4.
  EXPECT_EQ(text->type, 1u);
  EXPECT_TRUE(text->filehdr);
  EXPECT_TRUE(text->phdrs);
  EXPECT_EQ(printed(text->flags), "0x4");  // the leftmost FLAGS wins
  lang_phdr* data = text->next;
  EXPECT_EQ(data->type, 1u);
  EXPECT_EQ(printed(data->at), "0x100");
  EXPECT_EQ(data->next->type, 4u);
  EXPECT_EQ(data->next->next->type, 0u);  // unknown type: reported, and 0
}

TEST_F(Gram, EntryFromTheCommandLineWinsAndOutputFromTheCommandLineStays) {
  // The entry is set as if it came from the command line before the script runs; its ENTRY and
  // OUTPUT leave both values in place. A later lang_set_output_name call with the same second
  // argument still replaces the name.
  lang_set_entry("cmdline", true);
  lang_set_output_name("cmd.out", false);
  script("ENTRY(script_entry) OUTPUT(script.out)");
  EXPECT_STREQ(lang_layout().entry.name, "cmdline");
  EXPECT_STREQ(ek_driver().output_filename, "cmd.out");
  lang_set_output_name("later.out", false);
  EXPECT_STREQ(ek_driver().output_filename, "later.out");
}

TEST_F(Gram, SectionGroupsAndIncludes) {
  // mkdtemp makes a fresh directory, so the include file cannot clash with another run; it is
  // removed at the end of the test.
  char dir[] = "/tmp/ekgram-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string inc = std::string(dir) + "/inc.ld";
  {
    std::ofstream f(inc);
    f << ".inc : { *(.inc) }\n";
  }
  script("SECTIONS { GROUP 0x2000 : { .g : { } } INCLUDE " + inc + " .next : { } }");
  std::vector<lang_statement*> items = top();
  ASSERT_FALSE(items.empty());
  // GROUP with an address inside SECTIONS first becomes the assignment ". = 0x2000", ahead of its
  // sections.
  EXPECT_EQ(assignment_text(items[0]), ". = 0x2000");
  EXPECT_NE(os_named(".g"), nullptr);
  // The included file's output-section text is read as part of the SECTIONS body around it, and
  // parsing goes on to .next afterwards.
  EXPECT_NE(os_named(".inc"), nullptr);
  EXPECT_NE(os_named(".next"), nullptr);
  // An error inside the included file names that file and its line.
  {
    std::ofstream f(inc);
    f << "\n\n.bad : { } }\n}\n";
  }
  lang_initialize();
  EXPECT_EXIT(ektest::link_step([&] { script("SECTIONS {\nINCLUDE " + inc + "\n}"); }), ::testing::ExitedWithCode(1),
              std::string(inc) + ":3: syntax error");
  remove(inc.c_str());
  rmdir(dir);
}

TEST_F(Gram, SyntaxErrorsNameTheScriptAndLine) {
  // Only this first case matches the program-name prefix and the quoted unexpected token; the
  // others match the script name and line.
  EXPECT_EXIT(ektest::link_step([&] { script("SECTIONS {\n  .text : { *(.text) }\n  .data : ( }\n}"); }),
              ::testing::ExitedWithCode(1), "ek-test:test.ld:3: syntax error, unexpected `\\('\n");
  EXPECT_EXIT(ektest::link_step([&] { script("x = ;"); }), ::testing::ExitedWithCode(1), "test.ld:1: syntax error");
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_version_script, "VERS_1 {\n global: foo;\n local *;\n};"); }),
              ::testing::ExitedWithCode(1), "test.ld:3: syntax error in VERSION script, unexpected `\\*'");
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_dynamic_list, "{ foo }"); }), ::testing::ExitedWithCode(1),
              "test.ld:1: syntax error in dynamic list, unexpected `}'");
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_mri_script, "ORDER .text"); }), ::testing::ExitedWithCode(1),
              "test.ld:1: syntax error in MRI style script, unexpected end of file");
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_mri_script, "BOGUS\n"); }), ::testing::ExitedWithCode(1),
              "unrecognised keyword in MRI style script 'BOGUS'");
  // Dividing a constant by zero is caught while the expression is folded during the parse; this
  // message has no colon after the line number.
  EXPECT_EXIT(ektest::link_step([&] { script("x = 1 / 0;"); }), ::testing::ExitedWithCode(1), "test.ld:1 / by zero");
}

// What the statement tree and the layout's lists hold, read from the records
// themselves (the formatter prints nothing once the link has ended): every
// assignment's target, output section and memory region, as "kind name".
void collect_built(lang_statement_list& list, std::vector<std::string>& built) {
  // Walks depth first: an output section is listed before its children, and a group adds only its
  // children. The start-up statement and *ABS* are skipped as in top, and assertions show as
  // "assert" because they have no target name.
  for (lang_statement* s = list.head; s; s = s->next) {
    if (s == lang_layout().startup_statement || s == lang_layout().abs_output_section) continue;
    if (s->kind == stmt_assignment) {
      const exp_node* e = static_cast<lang_assignment_statement*>(s)->exp;
      built.push_back(e->type.node_class == exp_assert ? "assert" : std::string("assignment ") + e->assign.dst);
    } else if (s->kind == stmt_output_section) {
      auto* os = static_cast<lang_output_section_statement*>(s);
      built.push_back(std::string("section ") + os->name);
      collect_built(os->children, built);
    } else if (s->kind == stmt_group) {
      collect_built(static_cast<lang_group_statement*>(s)->children, built);
    }
  }
}
// Statements come first and memory regions after, each region in the layout's list order.
std::vector<std::string> built() {
  std::vector<std::string> v;
  collect_built(lang_layout().statement_list, v);
  for (lang_memory_region* r = lang_layout().memory_region_list; r; r = r->next)
    v.push_back(std::string("region ") + r->names.name);
  return v;
}

// The parse returns at the first fatal message: what follows it in the input
// builds nothing and says nothing more, and script_parse answers false.
TEST_F(Gram, ParseStopsAtTheFirstFailure) {
  // Each case gives the grammar, the text, the whole captured stderr and what built() must list
  // once the parse has stopped.
  struct failing_case {
    int32_t kind;
    const char* text;
    const char* message;  // all that stderr shows
    std::vector<std::string> built;
  };
  // The directory does not exist, so opening the include fails on every run.
  const std::string missing = "/nonexistent-ekgram/missing.ld";
  const std::string cannot_open =
      "ek-test: cannot open linker script file " + missing + ": No such file or directory\n";
  // Here INCLUDE sits inside MEMORY: the region before it is built, while the region and the
  // assignment after it are not.
  const std::string memory = "MEMORY {\n  first : ORIGIN = 0, LENGTH = 4\n  INCLUDE " + missing +
                             "\n  after : ORIGIN = 4, LENGTH = 4\n}\nafter = 2;\n";
  const std::string top_include = "first = 1;\nINCLUDE " + missing + "\nafter = 2;\n";
  const failing_case cases[] = {
      // The second node would also be an anonymous tag beside a named one.
      {ek_input_version_script,
       "V1 { global: a; };\n{ global: b c };\n",
       "ek-test:test.ld:2: syntax error in VERSION script, unexpected `c'\n",
       {}},
      {ek_input_script, "first = 1;\nx = 1 / 0;\nafter = 2;\n", "ek-test:test.ld:2 / by zero\n", {"assignment first"}},
      {ek_input_script,
       "first = 1;\nx = 0x123456789abcdef01;\nafter = 2;\n",
       "ek-test:test.ld:2: number `0x123456789abcdef01' does not fit in 64 bits\n",
       {"assignment first"}},
      {ek_input_script, "first = 1;\n/* never closed\n", "ek-test: EOF in comment\n", {"assignment first"}},
      {ek_input_script,
       "first = 1;\nREGION_ALIAS(a , nowhere)\nafter = 2;\n",
       "ek-test:test.ld:2: error: memory region `nowhere' for alias `a' does not exist\n",
       {"assignment first"}},
      {ek_input_script, top_include.c_str(), cannot_open.c_str(), {"assignment first"}},
      {ek_input_script, memory.c_str(), cannot_open.c_str(), {"region first"}},
      {ek_input_mri_script, "FORMAT IHEX\nNAME out.x\n", "ek-test: unknown format type IHEX\n", {}},
  };
  // Each case starts from a fresh layout and lexer with the output name set to "a.out", and stderr
  // is captured only around script_parse. After a failure the link counts as ended, so
  // ek_link_ended_forget and lang_version_reset must run before the next case can parse.
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.text);
    lang_initialize();
    lex_reset();
    lex_push_string(c.text, "test.ld", 1);
    ek_driver().parser_input = c.kind;
    ek_driver().output_filename = "a.out";
    testing::internal::CaptureStderr();
    bool parsed = script_parse();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(ek_link_ended());
    EXPECT_EQ(said, c.message);
    // What came before the failing statement was built, nothing after it.
    EXPECT_EQ(built(), c.built);
    // For the version-script failure the node before the bad one, V1, is registered, and nothing
    // after it is.
    if (c.kind == ek_input_version_script) {
      ASSERT_NE(lang_layout().version_list, nullptr);
      EXPECT_STREQ(lang_layout().version_list->name, "V1");
      EXPECT_EQ(lang_layout().version_list->next, nullptr);
    }
    // In the MRI case NAME follows the failing FORMAT, so the output name stays as it was.
    if (c.kind == ek_input_mri_script) EXPECT_STREQ(ek_driver().output_filename, "a.out");
    ek_link_ended_forget();
    lang_version_reset();
  }
  // A good text parses to its end.
  lang_initialize();
  lex_reset();
  lex_push_string("x = 1;\ny = 2;\n", "test.ld", 1);
  ek_driver().parser_input = ek_input_script;
  EXPECT_TRUE(script_parse());
  EXPECT_EQ(built(), (std::vector<std::string>{"assignment x", "assignment y"}));
}

TEST_F(Gram, NestingIsBounded) {
  // Deep but acceptable nesting parses.
  std::string ok = "x = " + std::string(500, '(') + "1" + std::string(500, ')') + ";";
  script(ok);
  EXPECT_EQ(assignment_text(top().back()), "x = 0x1");
  std::string deep = "x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + ";";
  // At 20000 levels the parser stops with "memory exhausted" and status 1, and does not overflow
  // the stack.
  EXPECT_EXIT(ektest::link_step([&] { script(deep); }), ::testing::ExitedWithCode(1), "test.ld:1: memory exhausted\n");
  // A hundred thousand unary minus signs parse without reaching that bound.
  std::string minus = "x = " + std::string(100000, '-') + "1;";
  script(minus);
  EXPECT_EQ(assignment_text(top().back()), "x = 0x1");  // an even count of negations
  std::string groups;
  // Nested GROUPs in SECTIONS are allowed to fail either way, so the pattern accepts both
  // messages.
  for (int i = 0; i < 20000; ++i) groups += "GROUP : { ";
  EXPECT_EXIT(ektest::link_step([&] { script("SECTIONS { " + groups); }), ::testing::ExitedWithCode(1),
              "memory exhausted|syntax error");
  std::string externs = "V { global: ";
  // Nested extern "C" blocks in a version script hit the bound of the version grammar, and the
  // message names that grammar.
  for (int i = 0; i < 20000; ++i) externs += "extern \"C\" { ";
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_version_script, externs); }), ::testing::ExitedWithCode(1),
              "memory exhausted in VERSION script");
}

TEST_F(Gram, DefsymAssignments) {
  // The --defsym text is parsed with "--defsym" as its input name, and a constant sum is folded:
  // 0x1000 + 4 = 0x1004.
  parse(ek_input_defsym, "sym=0x1000+4", "--defsym");
  EXPECT_EQ(assignment_text(top().back()), "sym = 0x1004");
  // A symbol on the right is kept as a name, not resolved.
  parse(ek_input_defsym, "alias=other", "--defsym");
  EXPECT_EQ(assignment_text(top().back()), "alias = other");
  // A name without "=" is cut off at the end of the text.
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_defsym, "sym", "--defsym"); }), ::testing::ExitedWithCode(1),
              "--defsym:1: syntax error, unexpected end of file");
}

// Checks what an MRI script builds. ORDER sets the order of the output sections; ALIGN sets
// .data's alignment; ALIAS adds a second input description "*(1)" to .data. PUBLIC becomes an
// assignment; NAME and START set the output file and the entry. .data had no SECT, so it is placed
// at dot.
TEST_F(Gram, MriScripts) {
  parse(ek_input_mri_script, R"(* a comment line
SECT .text 0x1000
SECT .text 0x2000
ORDER .data .text
ALIGN .data = 8
ALIAS .data , 1
PUBLIC sym = 0x44
NAME mri.out
CHIP 68000
START begin
CASE a , b
EXTERN ux uy
LOAD in1.o , in2.o
END
)");
  EXPECT_STREQ(ek_driver().output_filename, "mri.out");
  EXPECT_STREQ(lang_layout().entry.name, "begin");
  std::vector<std::string> sections, inputs, assignments;
  for (lang_statement* s : top()) {
    if (s->kind == stmt_output_section) sections.push_back(static_cast<lang_output_section_statement*>(s)->name);
    if (s->kind == stmt_input_file) inputs.push_back(static_cast<lang_input_statement*>(s)->filename);
    if (s->kind == stmt_assignment) assignments.push_back(assignment_text(s));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{".data", ".text"}));
  EXPECT_EQ(inputs, (std::vector<std::string>{"in1.o", "in2.o"}));
  EXPECT_EQ(assignments, (std::vector<std::string>{"sym = 0x44"}));
  lang_output_section_statement* data = os_named(".data");
  EXPECT_EQ(printed(data->address_exp), ".");
  EXPECT_EQ(printed(data->section_alignment), "0x8");
  std::vector<lang_statement*> in_data = children(data->children);
  ASSERT_EQ(in_data.size(), 2u);
  EXPECT_EQ(wild_text(in_data[0]), "*(.data)");
  EXPECT_EQ(wild_text(in_data[1]), "*(1)");
  EXPECT_EQ(printed(os_named(".text")->address_exp), "0x2000");  // the later SECT wins
  EXPECT_EQ(os_named(".text")->section_type, section_normal);
}

TEST_F(Gram, MriAbsoluteBaseAndFormat) {
  // Only the named section keeps section_normal under ABSOLUTE, and every other ordered section
  // becomes section_noload. The BASE in effect when sections are built is the later 0x8000, and it
  // goes to the first section only.
  parse(ek_input_mri_script, "BASE 0x4000\nLOAD a.o\nBASE 0x8000\nABSOLUTE .text\nORDER .text .data\nFORMAT S\n");
  EXPECT_EQ(os_named(".text")->section_type, section_normal);
  EXPECT_EQ(os_named(".data")->section_type, section_noload);
  EXPECT_EQ(printed(os_named(".text")->address_exp), "0x8000");  // only the first built section
  EXPECT_EQ(printed(os_named(".data")->address_exp), ".");
  // "FORMAT S" selects the srec target, while an unknown format is fatal.
  EXPECT_STREQ(lang_layout().output_target, "srec");
  EXPECT_EXIT(ektest::link_step([&] { parse(ek_input_mri_script, "FORMAT IHEX\n"); }), ::testing::ExitedWithCode(1),
              "unknown format type IHEX");
}

TEST_F(Gram, FeaturesAndStartup) {
  // EK_FEATURE sets a config flag, and it is cleared again at once so that the STARTUP checks run
  // without it.
  script("EK_FEATURE(\"sane_expr\")");
  EXPECT_TRUE(ek_config().sane_expressions);
  ek_config().sane_expressions = false;
  script("STARTUP(crt0.o)");
  // STARTUP fills the start-up statement that top skips, and a second STARTUP is fatal.
  EXPECT_STREQ(lang_layout().startup_statement->filename, "crt0.o");
  EXPECT_EXIT(ektest::link_step([&] { script("STARTUP(crt1.o)"); }), ::testing::ExitedWithCode(1),
              "multiple STARTUP files");
}

// ---- version scripts ----

std::vector<std::string> matches(version_pattern_head* head, const char* symbol) {
  // Starts lang_version_match with nullptr and feeds it each previous result, collecting every
  // pattern in head that matches symbol in the order the matcher returns them.
  std::vector<std::string> out;
  for (version_pattern* p = lang_version_match(head, nullptr, symbol); p; p = lang_version_match(head, p, symbol))
    out.push_back(p->pattern);
  return out;
}

// Each node gets a version number in order: VERS_1.0 is 1 and VERS_2.0 is 2. The name after
// VERS_2.0's closing brace becomes its dependency on the first node. A quoted name or a
// backslash-escaped '*' gives a literal pattern. Mask 1 marks C entries and 2 those inside extern
// "C++".
TEST_F(Gram, VersionScriptsBuildNodes) {
  parse(ek_input_version_script, R"v(
VERS_1.0 {
  global: foo; bar*; "lit*eral"; esc\*aped;
  extern "C++" { ns::f*; "ns::exact()"; };
  local: *;
};
VERS_2.0 { baz; } VERS_1.0;
)v");
  ASSERT_NE(lang_layout().version_list, nullptr);
  version_node* v1 = lang_layout().version_list;
  EXPECT_STREQ(v1->name, "VERS_1.0");
  EXPECT_EQ(v1->vernum, 1u);
  version_node* v2 = v1->next;
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->vernum, 2u);
  ASSERT_NE(v2->deps, nullptr);
  EXPECT_EQ(v2->deps->node, v1);

  // Literals come first in the index, then the wildcards.
  std::vector<std::string> globals;
  for (version_pattern* p = v1->globals.list; p; p = p->next)
    globals.push_back(std::string(p->pattern) + (p->literal ? "=" : "~") + std::to_string(p->mask));
  // Six globals: foo, bar*, the quoted and escaped literals and the two C++ entries.
  EXPECT_EQ(globals.size(), 6u);
  EXPECT_NE(std::find(globals.begin(), globals.end(), "esc*aped=1"), globals.end());
  EXPECT_NE(std::find(globals.begin(), globals.end(), "lit*eral=1"), globals.end());
  EXPECT_NE(std::find(globals.begin(), globals.end(), "ns::exact()=2"), globals.end());
  EXPECT_NE(std::find(globals.begin(), globals.end(), "ns::f*~2"), globals.end());

  EXPECT_EQ(matches(&v1->globals, "foo"), std::vector<std::string>{"foo"});
  EXPECT_EQ(matches(&v1->globals, "barx"), std::vector<std::string>{"bar*"});
  // A literal containing '*' matches only the same text, never as a wildcard.
  EXPECT_TRUE(matches(&v1->globals, "litxeral").empty());
  EXPECT_EQ(matches(&v1->globals, "lit*eral"), std::vector<std::string>{"lit*eral"});
  // C++ names through the demangler: ns::f(int) and ns::exact().
  EXPECT_EQ(matches(&v1->globals, "_ZN2ns1fEi"), std::vector<std::string>{"ns::f*"});
  EXPECT_EQ(matches(&v1->globals, "_ZN2ns5exactEv"), std::vector<std::string>{"ns::exact()"});
  EXPECT_TRUE(matches(&v1->globals, "_ZN2ns1gEv").empty());
  // The locals head holds the "*" from "local: *;", which matches any name.
  EXPECT_EQ(matches(&v1->locals, "anything"), std::vector<std::string>{"*"});
}

TEST_F(Gram, VersionRegistrationChecks) {
  // One anonymous node alone is fine.
  parse(ek_input_version_script, "{ global: a; local: *; };");
  // An anonymous node has an empty name and version number 0.
  EXPECT_STREQ(lang_layout().version_list->name, "");
  EXPECT_EQ(lang_layout().version_list->vernum, 0u);
  // In the child, a named node after the anonymous one is refused: make_executable is cleared,
  // which makes the child exit with 1 next to the message.
  EXPECT_EXIT(ektest::link_step([&] {
                parse(ek_input_version_script, "V1 { b; };");
                exit(ek_config().make_executable ? 0 : 1);
              }),
              ::testing::ExitedWithCode(1), "anonymous version tag cannot be combined with other version tags");
  // Refused in this process too, with a dependency list: the node and its
  // dependencies are freed (the leak checker of the sanitizer build watches).
  parse(ek_input_version_script, "V1 { b; } V0;");
  EXPECT_FALSE(ek_config().make_executable);
  EXPECT_EQ(lang_layout().version_list->next, nullptr);
  // make_executable is set again and the layout reset, so the checks below start without the
  // anonymous node.
  ek_config().make_executable = true;
  lang_initialize();
  // Duplicates within a head collapse unless the language differs.
  parse(ek_input_version_script, R"(V1 { global: x; x; extern "C++" { x; }; };)");
  uint32_t count = 0;
  for (version_pattern* p = lang_layout().version_list->globals.list; p; p = p->next) ++count;
  EXPECT_EQ(count, 2u);
  // These errors are reported without ending the process, so the child reaches exit(0), and the
  // pattern needs all three messages in this order.
  EXPECT_EXIT(
      {
        parse(ek_input_version_script, "V2 { local: x; }; V3 { global: w*; }; V4 { local: w*; }; V1 { y; };");
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "duplicate expression `x' in version information(.|\n)*duplicate expression `w\\*'(.|\n)*duplicate version tag "
      "`V1'");
  // An unknown dependency name is reported too, and the process still goes on to exit(0).
  EXPECT_EXIT(
      {
        parse(ek_input_version_script, "V9 { z; } NOPE;");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "unable to find version dependency `NOPE'");
}

TEST_F(Gram, VersionCommandInsideALinkerScript) {
  // A VERSION block inside an ordinary script fills the same version list, and the SECTIONS after
  // it still parses.
  script("VERSION { V1 { global: f; local: *; }; }\nSECTIONS { .t : { } }");
  ASSERT_NE(lang_layout().version_list, nullptr);
  EXPECT_STREQ(lang_layout().version_list->name, "V1");
  EXPECT_NE(os_named(".t"), nullptr);
}

TEST_F(Gram, DynamicListsKeepEveryPatternFileFirst) {
  // The C++ operator-new patterns are added before the file is read, yet the file's patterns end
  // up in front: the C++ one newest first, then foo, and the two added patterns after them.
  lang_dynlist_add_cpp_new();
  parse(ek_input_dynamic_list, "{ foo; extern \"C++\" { \"operator new[](unsigned int)\"; }; };");
  ASSERT_NE(lang_layout().dynamic_list, nullptr);
  std::vector<std::string> order;
  for (version_pattern* p = lang_layout().dynamic_list->head.list; p; p = p->next) order.push_back(p->pattern);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "operator new[](unsigned int)");
  EXPECT_EQ(order[1], "foo");
  // The link context points at the layout's dynamic list itself.
  EXPECT_EQ(ek_link_context().dynamic_list, lang_layout().dynamic_list);
  // The patterns are indexed before matching, and only then is lang_version_match queried.
  lang_index_version_patterns(&lang_layout().dynamic_list->head);
  EXPECT_EQ(matches(&lang_layout().dynamic_list->head, "foo"), std::vector<std::string>{"foo"});
  // The added C++ patterns match mangled names: "_Znwj" matches "operator new*" and "_ZdlPv"
  // matches "operator delete*".
  EXPECT_EQ(matches(&lang_layout().dynamic_list->head, "_Znwj"), std::vector<std::string>{"operator new*"});
  EXPECT_EQ(matches(&lang_layout().dynamic_list->head, "_ZdlPv"), std::vector<std::string>{"operator delete*"});
  lang_dynlist_add_cpp_typeinfo();
  // A pattern added by lang_dynlist_add_cpp_typeinfo goes to the head of the list and is marked as
  // C++.
  EXPECT_EQ(lang_layout().dynamic_list->head.list->mask, version_lang_cplusplus);
}

}  // namespace
