// The ELF emulation hooks on llvm-mc objects with an ELF output and link
// table: the stack note of a relocatable link, inputs' build-id notes and
// executables as inputs, sections linked to discarded sections, .gnu.warning
// text, and the link context handed to the ELF writer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-elf.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang.h"
#include "ek/script/ekgram.h"
#include "ek/script/eklex.h"
#include "quib/core/link-context.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"
#include "tests/ek/link_step.h"
#include "testutil.h"

namespace {

class ElfHooks : public ::testing::Test {
 protected:
  // Scratch directory where each test's assembly sources, objects and output file are written.
  std::string dir;
  // Stays null until open_output runs, so TearDown frees a link table and closes an output only
  // when one was opened.
  quib* output = nullptr;
  std::vector<quib*> inputs;

  // The full state reset runs first so that no globals carry over from the previous test. The
  // driver fields and defaults are then set before elf32_sparc is selected and its emulation
  // defaults are applied.
  void SetUp() override {
    ek_all_state_reset();
    ek_driver().program_name = "ek";
    ek_driver().default_target = "elf32-sparc";
    ek_config_defaults();
    ek_link_context_defaults();
    lang_initialize();
    emul_select_by_name("elf32_sparc");
    emul_init_defaults();
    dir = ektest::scratch_dir("elfhooks");
  }

  // Inputs are closed without writing. For the output, the link table is freed and the context's
  // pointer to it is cleared before the file is discarded, so the context never points at a freed
  // table.
  void TearDown() override {
    for (quib* in : inputs) {
      elf_release_line_info(in);
      quib_close_without_writing(in);
    }
    if (output) {
      elf_link_table_free(output);
      ek_link_context().link_table = nullptr;
      quib_close_discarding_output(output);
    }
    ek_all_state_reset();
  }

  // Assembles source into name.o and puts it on the link's inputs.
  quib* add_input(const std::string& name, const std::string& source) {
    // Writes name.s and assembles it for sparc with llvm-mc. A failed assembly is recorded as a
    // test failure, but the object is still opened.
    std::string s = dir + "/" + name + ".s", o = dir + "/" + name + ".o";
    std::ofstream(s) << source;
    EXPECT_EQ(ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + s + " -o " + o).status, 0);
    return add_object(o);
  }

  // Opens the object and checks its format. It then chains a plain-file input statement whose quib
  // is that file, so the emulation hooks find it on the file chain. A failed open returns null and
  // adds nothing to the chain.
  quib* add_object(const std::string& path) {
    quib* file = quib_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(file, nullptr);
    if (!file) return nullptr;
    EXPECT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
    inputs.push_back(file);
    lang_input_statement* in = lang_new_input_statement(path.c_str(), input_plain_file, nullptr, nullptr);
    in->the_quib = file;
    lang_add_to_file_chain(in);
    return file;
  }

  // The output and the link context share the one ELF link table. The ASSERTs return only from
  // this helper, so a caller goes on after a failure here.
  void open_output() {
    output = quib_open_for_writing((dir + "/out").c_str(), "elf32-sparc");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(quib_format_set(output, QUIB_FORMAT_OBJECT));
    ek_link_context().output = output;
    ek_link_context().link_table = elf_link_table_create(output);
    ASSERT_NE(ek_link_context().link_table, nullptr);
    output->link_table = ek_link_context().link_table;
    output->linker_output = 1;
  }
};

TEST_F(ElfHooks, ARelocatableLinkSaysWhetherItsStackIsExecutable) {
  struct row {
    const char* option;
    bool made;
    uint32_t flags;
  };
  // Each row gives the stack option, whether the first input gains a .note.GNU-stack, and that
  // note's flags. noexecstack gives a read-only note, execstack adds the code flag, and neither
  // gives no note.
  for (const row& r : {row{"noexecstack", true, QUIB_SEC_READONLY},
                       row{"execstack", true, QUIB_SEC_READONLY | QUIB_SEC_CODE}, row{nullptr, false, 0}}) {
    SCOPED_TRACE(r.option ? r.option : "neither");
    // Each row needs fresh global state, so the fixture is torn down and set up by hand. Clearing
    // inputs and output afterwards keeps the next TearDown from closing the same files twice.
    TearDown();
    inputs.clear();
    output = nullptr;
    SetUp();
    ek_link_context().output_kind = QUIB_OUTPUT_RELOCATABLE;
    // The context holds the option as a number: "execstack" gives 1, "noexecstack" gives 2, and no
    // option gives 0.
    ek_link_context().execstack = r.option ? (std::string(r.option) == "execstack" ? 1 : 2) : 0;
    quib* first = add_input("a", ".text\n nop\n");
    quib* second = add_input("b", ".text\n nop\n");
    open_output();
    emul_inputs_opened();
    quib_section* note = quib_section_by_name(first, ".note.GNU-stack");
    EXPECT_EQ(note != nullptr, r.made);
    if (note) {
      EXPECT_EQ(note->flags, r.flags);
    }
    // In every row the second input stays without the note; only the first input carries it.
    EXPECT_EQ(quib_section_by_name(second, ".note.GNU-stack"), nullptr);
  }
}

TEST_F(ElfHooks, InputBuildIdNotesAreLeftOutAndExecutablesRefused) {
  quib* in = add_input("n", ".section .note.gnu.build-id,\"a\",@note\n .word 0\n.text\n nop\n");
  open_output();
  emul_inputs_opened();
  quib_section* note = quib_section_by_name(in, ".note.gnu.build-id");
  ASSERT_NE(note, nullptr);
  // The input's build-id note is kept as a section but flagged excluded, while .text from the same
  // file is not.
  EXPECT_TRUE(note->flags & QUIB_SEC_EXCLUDE);
  quib_section* text = quib_section_by_name(in, ".text");
  EXPECT_FALSE(text->flags & QUIB_SEC_EXCLUDE);
}

TEST_F(ElfHooks, AnExecutableInputStopsTheLink) {
  // An object whose header says it is an executable.
  std::string s = dir + "/x.s", o = dir + "/x.o";
  std::ofstream(s) << ".text\n nop\n";
  ASSERT_EQ(ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + s + " -o " + o).status, 0);
  {
    std::fstream f(o, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 16 of an ELF header is e_type, and SPARC ELF is big-endian, so bytes 0,2 mark the
    // file ET_EXEC while the rest of the object stays intact.
    f.seekp(16);
    const char et_exec[2] = {0, 2};
    f.write(et_exec, 2);
  }
  // The link runs in a death-test child. The hook must print the message and exit with status 1;
  // reaching exit(0) instead fails the expectation.
  EXPECT_EXIT(
      {
        ektest::link_step([&] {
          add_object(o);
          open_output();
          emul_inputs_opened();
        });
        exit(0);
      },
      ::testing::ExitedWithCode(1), "ek: cannot use executable file '.*x.o' as input to a link\n");
}

TEST_F(ElfHooks, ASectionLinkedToADiscardedSectionIsDiscardedToo) {
  quib* in = add_input("lo", R"(
        .section .text.keep,"ax",@progbits
        nop
        .section .text.gone,"ax",@progbits
        nop
        .section .meta.keep,"ao",@progbits,.text.keep
        .word 1
        .section .meta.gone,"ao",@progbits,.text.gone
        .word 2
)");
  open_output();
  quib_section* gone = quib_section_by_name(in, ".text.gone");
  ASSERT_NE(gone, nullptr);
  // The test discards .text.gone itself by giving it the absolute section as its output section;
  // no script runs here.
  gone->output_section = quib_abs_section;
  emul_prepare_orphans();
  quib_section* meta_gone = quib_section_by_name(in, ".meta.gone");
  quib_section* meta_keep = quib_section_by_name(in, ".meta.keep");
  ASSERT_NE(meta_gone, nullptr);
  ASSERT_NE(meta_keep, nullptr);
  // The section linked through the "o" flag to the discarded .text.gone takes the same output
  // section and the exclude flag. The one linked to .text.keep keeps a null output section and no
  // exclude flag.
  EXPECT_EQ(meta_gone->output_section, quib_abs_section);
  EXPECT_TRUE(meta_gone->flags & QUIB_SEC_EXCLUDE);
  EXPECT_EQ(meta_keep->output_section, nullptr);
  EXPECT_FALSE(meta_keep->flags & QUIB_SEC_EXCLUDE);
  // After the hook, no section of the input may be left with a nonzero linker_mark.
  for (quib_section* s = in->first_section; s; s = s->next) EXPECT_EQ(s->linker_mark, 0u) << s->name;
}

TEST_F(ElfHooks, GnuWarningTextIsAWarningAndNotOutput) {
  quib* in = add_input("w", ".section .gnu.warning,\"\",@progbits\n .asciz \"do not use w.o\"\n.text\n nop\n");
  open_output();
  testing::internal::CaptureStderr();
  emul_before_sizing();
  std::string got = testing::internal::GetCapturedStderr();
  // The warning text is printed after the input's file name; find is used because other lines may
  // also reach stderr.
  EXPECT_NE(got.find("w.o: warning: do not use w.o\n"), std::string::npos) << got;
  quib_section* warning = quib_section_by_name(in, ".gnu.warning");
  // The section is emptied and excluded so its text never reaches the output, and the warning
  // leaves make_executable set.
  EXPECT_EQ(warning->size, 0u);
  EXPECT_TRUE(warning->flags & QUIB_SEC_EXCLUDE);
  EXPECT_TRUE(ek_config().make_executable);
}

TEST_F(ElfHooks, ScriptAssignmentsAreToldToTheElfLinkerAndEhdrStartIsPutBack) {
  add_input("a", ".text\n nop\n");
  open_output();
  quib_link_table* table = ek_link_context().link_table;
  // 'wanted' is entered as an undefined reference, so the script's PROVIDE of it should define it,
  // while 'unwanted' is referenced nowhere.
  quib_link_sym* wanted = quib_link_table_lookup(table, "wanted", true, true, false);
  wanted->state = QUIB_LINK_UNDEFINED;
  // __ehdr_start starts undefined and referenced from the first input; the test later checks that
  // both facts hold after the hook.
  quib_link_sym* ehdr = quib_link_table_lookup(table, "__ehdr_start", true, true, false);
  ehdr->state = QUIB_LINK_UNDEFINED;
  ehdr->ref_file = inputs[0];

  // The definedness table exists while the script is parsed and sized, and it is freed at the end
  // of the test.
  exp_create_definedness_table();
  lex_reset();
  // made and x are plain assignments, so both must reach the link table. '. = 0x100' assigns the
  // location counter and must not create a symbol named '.'.
  const char* text = "made = 1; PROVIDE (wanted = 2); PROVIDE (unwanted = 3); x = made + 1; . = 0x100;";
  lex_push_string(text, "a.ld", 1);
  ek_driver().parser_input = ek_input_script;
  // The lexer is reset before and after parsing, so no input is left over between the string
  // script and later steps.
  script_parse();
  lex_reset();

  emul_before_sizing();
  EXPECT_NE(quib_link_table_lookup(table, "made", false, false, false), nullptr);
  EXPECT_NE(quib_link_table_lookup(table, "x", false, false, false), nullptr);
  EXPECT_EQ(quib_link_table_lookup(table, "unwanted", false, false, false), nullptr);  // PROVIDE of nothing referenced
  EXPECT_EQ(quib_link_table_lookup(table, ".", false, false, false), nullptr);
  EXPECT_EQ(ehdr->state, QUIB_LINK_UNDEFINED);
  EXPECT_EQ(ehdr->ref_file, inputs[0]);
  exp_free_definedness_table();
}

TEST_F(ElfHooks, TheElfWriterGetsTheLinkContext) {
  open_output();
  // Configuring the output architecture hands the ELF writer's output data a pointer to ek's own
  // link context, which is checked by address.
  emul_configure_output_arch(output);
  ASSERT_NE(elf_data(output), nullptr);
  ASSERT_NE(elf_data(output)->output, nullptr);
  EXPECT_EQ(elf_data(output)->output->link_context, &ek_link_context());
  EXPECT_FALSE(emul_ctf_emit_early());
}

}  // namespace
