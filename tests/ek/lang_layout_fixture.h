// A small layout bench for the section-placement tests: an elf32-sparc output
// in memory, input files in memory with named sections (optionally members of
// a named archive), a script read into the statement tree, and the matching,
// assignment, INSERT and orphan steps run as the layout driver runs them.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-orphan.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"

namespace layouttest {

constexpr uint32_t text_flags =
    QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE;
constexpr uint32_t rodata_flags =
    QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_DATA;
constexpr uint32_t data_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DATA;
constexpr uint32_t bss_flags = QUIB_SEC_ALLOC;
constexpr uint32_t tdata_flags = data_flags | QUIB_SEC_THREAD_LOCAL;
constexpr uint32_t tbss_flags = QUIB_SEC_ALLOC | QUIB_SEC_THREAD_LOCAL;
constexpr uint32_t note_flags = rodata_flags;
constexpr uint32_t debug_flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING;
constexpr uint32_t comment_flags = QUIB_SEC_HAS_CONTENTS;

struct sec {
  const char* name;
  uint32_t flags = text_flags;
  uint32_t align = 0;
  uint32_t elf_type = 0;  // SHT_NOTE and the like; 0 leaves the writer's choice
};

class LangLayout : public ::testing::Test {
 protected:
  quib* output = nullptr;
  std::vector<quib*> files;

  void SetUp() override {
    ek_driver().program_name = "ek-test";
    ek_config_defaults();
    ek_link_context_defaults();
    lang_layout().input_flags_template = {};
    ek_driver().output_filename = "a.out";
    ek_config().sort_section = 0;
    lex_reset();
    emul_select_by_name("elf32_sparc");
    lang_initialize();
    exp_create_definedness_table();
    ek_driver().has_input_file = false;
    ek_driver().parser_input = 0;
    output = new_file("out");
    ek_link_context().output = output;
  }

  void TearDown() override {
    ek_link_context().output = nullptr;
    for (quib* f : files) {
      f->container = nullptr;
      f->client_data = nullptr;
      f->next_input = nullptr;
      quib_close_without_writing(f);
    }
    files.clear();
    lex_reset();
    exp_free_definedness_table();
    lang_cleanup();
    file_reset();
    ek_cmdline() = {};
    ek_config().sort_section = 0;
    ek_config_defaults();
    ek_link_context_defaults();
    ek_driver().saved_script_handle = nullptr;
  }

  // A writable elf32-sparc file in memory; inputs are made the same way.
  quib* new_file(const char* name) {
    quib* f = _quib_new_object();
    EXPECT_TRUE(f && quib_target_for_file("elf32-sparc", f) && quib_file_name_set(f, name) &&
                quib_to_memory_writable(f) && quib_format_set(f, QUIB_FORMAT_OBJECT));
    files.push_back(f);
    return f;
  }

  static quib_section* add_section(quib* f, const sec& s) {
    quib_section* section = quib_section_add_with_flags(f, s.name, s.flags);
    EXPECT_NE(section, nullptr);
    section->align_power = s.align;
    if (s.elf_type && section->format_data) elf_section_data(section)->own_hdr.sh_type = s.elf_type;
    return section;
  }

  // An archive the members below can name; its statement is not on lang_layout.file_chain.
  quib* archive(const char* name, const char* local_name = nullptr) {
    quib* a = new_file(name);
    lang_input_statement* input = lang_new_input_statement(name, input_plain_file, nullptr, nullptr);
    if (local_name) input->local_sym_name = local_name;
    input->the_quib = a;
    a->client_data = input;
    return a;
  }

  // An input that has joined the link, with its sections in order.
  lang_input_statement* object(const char* name, std::initializer_list<sec> sections, quib* from = nullptr) {
    quib* f = new_file(name);
    for (const sec& s : sections) add_section(f, s);
    f->container = from;
    lang_input_statement* input = lang_new_input_statement(name, input_plain_file, nullptr, nullptr);
    input->the_quib = f;
    lang_add_to_file_chain(input);
    return input;
  }

  void script(const std::string& text) {
    lex_reset();
    lex_push_string(text.c_str(), "test.ld", 1);
    ek_driver().parser_input = ek_input_script;
    script_parse();
  }

  // Matching and assignment, as the layout driver runs them.
  void assign() {
    lang_match_all_inputs();
    lang_walk_all(lang_keep_wild_matches);
    lang_rematch_all_inputs();
    lang_apply_sort_section(lang_layout().statement_list.head);
    ++lang_layout().statement_iteration;
    lang_assign_input_sections(lang_layout().statement_list.head, nullptr);
  }
  // Then INSERT processing and orphan placement.
  void place() {
    assign();
    lang_process_inserts(&lang_node(lang_layout().abs_output_section)->next);
    lang_place_orphans();
  }

  static lang_output_section_statement* os_named(const char* name, int32_t constraint = constraint_none) {
    return lang_find_or_make_output_section(name, constraint, lang_find_only);
  }

  // "file(section)" for each input section statement of an output section statement.
  static std::vector<std::string> contents_of(lang_output_section_statement* os) {
    std::vector<std::string> out;
    if (!os) return out;
    collect(os->children.head, &out);
    return out;
  }
  static std::vector<std::string> contents(const char* name, int32_t constraint = constraint_none) {
    return contents_of(os_named(name, constraint));
  }

  static std::string placed_name(const quib_section* s) {
    return std::string(s->owner ? s->owner->name : "?") + "(" + s->name + ")";
  }

  // The output file's sections in order.
  std::vector<std::string> output_sections() const {
    std::vector<std::string> out;
    for (quib_section* s = output->first_section; s; s = s->next) out.push_back(s->name);
    return out;
  }
  // lang_layout.output_section_list after *ABS*.
  static std::vector<std::string> statement_order() {
    std::vector<std::string> out;
    for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next)
      if (os != lang_layout().abs_output_section) out.push_back(os->name);
    return out;
  }
  // The top-level statements as short words: output sections by name, "=" for
  // assignments, "insert" for INSERT.
  static std::vector<std::string> top_level() {
    std::vector<std::string> out;
    for (lang_statement* s = lang_layout().statement_list.head; s; s = s->next) {
      if (s->kind == stmt_output_section) {
        auto* os = lang_record<lang_output_section_statement>(s);
        if (os != lang_layout().abs_output_section) out.push_back(os->name);
      } else if (s->kind == stmt_assignment) {
        exp_node* e = lang_record<lang_assignment_statement>(s)->exp;
        out.push_back(e->type.node_class == exp_assert ? "assert" : std::string(e->assign.dst) + "=");
      } else if (s->kind == stmt_insert) {
        out.push_back("insert");
      }
    }
    return out;
  }

 private:
  static void collect(lang_statement* s, std::vector<std::string>* out) {
    for (; s; s = s->next) {
      if (s->kind == stmt_input_section)
        out->push_back(placed_name(lang_record<lang_input_section_statement>(s)->section));
      else if (s->kind == stmt_wild)
        collect(lang_record<lang_wild_statement>(s)->children.head, out);
      else if (s->kind == stmt_group)
        collect(lang_record<lang_group_statement>(s)->children.head, out);
    }
  }
};

using strings = std::vector<std::string>;

}  // namespace layouttest
