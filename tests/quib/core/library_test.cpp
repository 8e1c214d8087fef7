// The library's main module: initialisation, relocation access by format,
// file flags against the allowed mask, address sizes and printing, and the
// neutral answers of files without ELF data.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "support/demangle.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

int64_t fake_reloc_bound(quib*, quib_section*) { return 24; }
int64_t fake_read_relocs(quib*, quib_section*, quib_reloc** array, quib_symbol**) {
  array[0] = nullptr;
  return 2;
}

const quib_target& flags_target() {
  static const quib_target t = [] {
    quib_target v = quibtest::make_fake_target("fake-flags", QUIB_FLAVOUR_SREC);
    v.allowed_file_flags = QUIB_F_HAS_RELOCS | QUIB_F_EXEC;
    v.relocs_upper_bound = fake_reloc_bound;
    v.read_relocs = fake_read_relocs;
    return v;
  }();
  return t;
}

TEST(QuibLibrary, InitialisationResetsTheErrorStateAndHandlers) {
  quib_set_error(QUIB_ERR_NO_SYMBOLS);
  quib_set_report_program_name("someone");
  quib_error_handler saved = quib_replace_error_handler(_quib_discard_messages);
  EXPECT_EQ(quib_library_init(), 280u);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NONE);
  EXPECT_STREQ(_quib_report_program_name(), "QUIB");
  EXPECT_EQ(quib_replace_error_handler(saved), _quib_default_error_handler);
  quib_replace_error_handler(_quib_default_error_handler);
}

TEST(QuibLibrary, RelocationsNeedAnObject) {
  quibtest::default_target_scope scope(&flags_target());
  quib* f = quib_create_object("r.o", nullptr);
  ASSERT_NE(f, nullptr);
  quib_section s{};
  quib_reloc* array[3];
  EXPECT_EQ(quib_section_reloc_bound(f, &s), 24);
  EXPECT_EQ(quib_section_relocs_read(f, &s, array, nullptr), 2);
  f->format = QUIB_FORMAT_ARCHIVE;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_section_reloc_bound(f, &s), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(quib_section_relocs_read(f, &s, array, nullptr), -1);
  f->format = QUIB_FORMAT_OBJECT;
  EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibLibrary, FileFlags) {
  quibtest::default_target_scope scope(&flags_target());
  quib* f = quib_create_object("f.o", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(quib_file_flags_set(f, QUIB_F_EXEC));
  EXPECT_EQ(f->flags, QUIB_F_EXEC);
  // Outside the mask: refused, but the flags are stored.
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(quib_file_flags_set(f, QUIB_F_EXEC | QUIB_F_DYNAMIC));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(f->flags, QUIB_F_EXEC | QUIB_F_DYNAMIC);

  f->direction = QUIB_DIR_READ;
  EXPECT_FALSE(quib_file_flags_set(f, 0));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  f->direction = QUIB_DIR_NONE;
  f->format = QUIB_FORMAT_UNKNOWN;
  EXPECT_FALSE(quib_file_flags_set(f, 0));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  EXPECT_EQ(f->flags, QUIB_F_EXEC | QUIB_F_DYNAMIC);
  f->format = QUIB_FORMAT_OBJECT;
  EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibLibrary, AddressSizesAndPrinting) {
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  char buffer[17];
  uint64_t value = (uint64_t{1} << 32) + 0x23456789;

  f->target = &quib_elf32_sparc_vec;
  ASSERT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 7));  // 64-bit machine, 32-bit ELF class
  EXPECT_EQ(quib_file_arch_size(f), 32u);
  quib_format_vma(f, buffer, value);
  EXPECT_STREQ(buffer, "23456789");

  f->target = &quib_srec_vec;
  EXPECT_EQ(quib_file_arch_size(f), 64u);
  quib_format_vma(f, buffer, value);
  EXPECT_STREQ(buffer, "0000000123456789");
  ASSERT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 1));
  EXPECT_EQ(quib_file_arch_size(f), 32u);
  quib_format_vma(f, buffer, 0x12);
  EXPECT_STREQ(buffer, "00000012");

  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  quib_print_vma(f, stream, 0xabc);
  fclose(stream);
  EXPECT_STREQ(text, "00000abc");
  free(text);

  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_file_sign_extends_vma(f), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  f->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(f));
}

// An ELF file answers from its back end's flag; no other format can tell.
TEST(QuibLibrary, SignExtensionComesFromTheElfBackEnd) {
  elf_backend_hooks extending = elf32_generic_backend;
  extending.flags.sign_extended_addresses = 1;
  quib_target extending_vec = quib_elf32_big_vec;
  extending_vec.elf_backend = &extending;
  struct row {
    const quib_target* target;
    int32_t answer;
    quib_error code;
  } rows[] = {
      {&quib_elf32_sparc_vec, 0, QUIB_ERR_NONE},   {&quib_elf32_sparc_sol2_vec, 0, QUIB_ERR_NONE},
      {&quib_elf32_little_vec, 0, QUIB_ERR_NONE},  {&extending_vec, 1, QUIB_ERR_NONE},
      {&quib_srec_vec, -1, QUIB_ERR_WRONG_FORMAT}, {&quib_binary_vec, -1, QUIB_ERR_WRONG_FORMAT},
  };
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  for (const row& r : rows) {
    SCOPED_TRACE(r.target->name);
    f->target = r.target;
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(quib_file_sign_extends_vma(f), r.answer);
    EXPECT_EQ(quib_error_code(), r.code);
  }
  f->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibLibrary, FilePropertiesWithoutElfData) {
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  f->target = &quib_srec_vec;
  EXPECT_TRUE(quib_file_set_start(f, 0x4000));
  EXPECT_EQ(f->start_address, 0x4000u);
  quib_file_set_gp_size(f, 8);
  quib_file_set_gp_value(f, 0x1234);
  EXPECT_EQ(quib_file_gp_size(f), 0u);
  EXPECT_EQ(quib_file_gp_value(f), 0u);
  EXPECT_TRUE(quib_add_program_header_request(f, 1, false, 0, false, 0, false, false, 0, nullptr));
  EXPECT_FALSE(quib_alt_machine_code(f, 0));
  EXPECT_EQ(quib_elf_output_link_context(f), nullptr);
  EXPECT_EQ(quib_target_max_page_size("srec"), 0u);
  EXPECT_EQ(quib_target_common_page_size("srec"), 0u);
  // An ELF vector answers from its back-end record.
  EXPECT_EQ(quib_target_max_page_size("elf32-sparc"), 0x10000u);
  EXPECT_EQ(quib_target_common_page_size("elf32-sparc"), 0x2000u);
  f->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(f));

  const char* end = nullptr;
  EXPECT_EQ(quib_parse_vma("0x1fz", &end, 16), 0x1fu);
  EXPECT_STREQ(end, "z");
  EXPECT_EQ(quib_parse_vma("ffffffffffffffff", nullptr, 16), UINT64_MAX);
  EXPECT_EQ(quib_parse_vma("777", nullptr, 8), 0777u);
}

TEST(QuibLibrary, DemanglingKeepsPrefixAndVersion) {
  const uint32_t options = DEMANGLE_PARAMS | DEMANGLE_ANSI;
  char* text = quib_demangle_name(nullptr, ".._Z3foov@@VERS_1", options);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "..foo()@@VERS_1");
  free(text);
  text = quib_demangle_name(nullptr, "_Z3barv", options);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "bar()");
  free(text);
  EXPECT_EQ(quib_demangle_name(nullptr, "plain_c_name", options), nullptr);

  // A vector with a leading character: it is dropped, and kept dropped when
  // the rest does not demangle.
  static const quib_target underscored = [] {
    quib_target t = quibtest::make_fake_target("fake-underscore", QUIB_FLAVOUR_SREC);
    t.leading_char = '_';
    return t;
  }();
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  f->target = &underscored;
  text = quib_demangle_name(f, "__Z3foov@VERS_2", options);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "foo()@VERS_2");
  free(text);
  text = quib_demangle_name(f, "_plain", options);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "plain");
  free(text);
  EXPECT_EQ(quib_demangle_name(f, "", options), nullptr);
  f->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(f));
}

// An ELF object keeps the small-data settings in its per-file data; before the
// file has a format there is nowhere to keep them.
TEST(QuibLibrary, ElfObjectKeepsSmallDataSettings) {
  std::string path = ektest::scratch_dir("library-gp") + "/out";
  quib* f = quib_open_for_writing(path.c_str(), "elf32-sparc");
  ASSERT_NE(f, nullptr);
  quib_file_set_gp_size(f, 8);
  EXPECT_EQ(quib_file_gp_size(f), 0u);
  ASSERT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
  quib_file_set_gp_size(f, 8);
  quib_file_set_gp_value(f, 0x1234);
  EXPECT_EQ(quib_file_gp_size(f), 8u);
  EXPECT_EQ(quib_file_gp_value(f), 0x1234u);
  quib_file_set_gp_size(f, 0);
  EXPECT_EQ(quib_file_gp_size(f), 0u);
  EXPECT_EQ(quib_file_gp_value(f), 0x1234u);
  EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibLibraryDeathTest, GpValueOfNoFileIsAnInternalError) {
  EXPECT_EXIT(quib_file_set_gp_value(nullptr, 1), testing::ExitedWithCode(1), "internal error.*_quib_set_gp_value");
}

}  // namespace
