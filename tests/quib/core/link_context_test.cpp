// The link context's flag bytes sit at their fixed bits, the client
// operations are reached through the context's table (here a recording fake),
// and the optional ones through dispatchers that apply their defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "tests/quib/link_client_fake.h"

namespace {

uint8_t flag_byte(const quib_link_context& c, int i) {
  uint8_t bytes[10];
  memcpy(bytes, &c, sizeof bytes);
  return bytes[i];
}

TEST(QuibLinkContext, FlagBitsSitWhereTheFrontEndWritesThem) {
  struct {
    void (*set)(quib_link_context&);
    int byte;
    uint8_t value;
  } cases[] = {
      {[](quib_link_context& c) { c.output_kind = QUIB_OUTPUT_SHARED; }, 0, 0x03},
      {[](quib_link_context& c) { c.symbolic = 1; }, 0, 0x04},
      {[](quib_link_context& c) { c.gc_sections = 1; }, 0, 0x20},
      {[](quib_link_context& c) { c.notice_all = 1; }, 0, 0x80},
      {[](quib_link_context& c) { c.lto_symbols_read = 1; }, 1, 0x02},
      {[](quib_link_context& c) { c.strip_discarded = 1; }, 1, 0x04},
      {[](quib_link_context& c) { c.output_big_endian = 1; }, 1, 0x20},
      {[](quib_link_context& c) { c.strip = 2; }, 1, 0x80},
      {[](quib_link_context& c) { c.discard = 3; }, 2, 0x03},
      {[](quib_link_context& c) { c.unresolved_in_objects = 2; }, 2, 0x80},
      {[](quib_link_context& c) { c.unresolved_in_shared_libs = 1; }, 3, 0x01},
      {[](quib_link_context& c) { c.keep_memory = 1; }, 3, 0x10},
      {[](quib_link_context& c) { c.packed_relative_relocs = 1; }, 3, 0x80},
      {[](quib_link_context& c) { c.hash_style = 1; }, 4, 0x20},
      {[](quib_link_context& c) { c.combreloc = 1; }, 5, 0x02},
      {[](quib_link_context& c) { c.no_multiple_abs_defs = 1; }, 5, 0x80},
      {[](quib_link_context& c) { c.allow_undefined_version = 1; }, 6, 0x02},
      {[](quib_link_context& c) { c.execstack_errors = 1; }, 6, 0x80},
      {[](quib_link_context& c) { c.rwx_warnings = 1; }, 7, 0x01},
      {[](quib_link_context& c) { c.warn_alternate_em = 1; }, 7, 0x40},
      {[](quib_link_context& c) { c.check_relocs_after_open = 1; }, 8, 0x02},
      {[](quib_link_context& c) { c.unique_symbol = 1; }, 8, 0x80},
      {[](quib_link_context& c) { c.max_page_size_given = 1; }, 9, 0x01},
      {[](quib_link_context& c) { c.common_page_size_given = 1; }, 9, 0x02},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    quib_link_context c{};
    cases[i].set(c);
    for (int b = 0; b < 10; b++) EXPECT_EQ(flag_byte(c, b), b == cases[i].byte ? cases[i].value : 0) << i << " " << b;
  }
  EXPECT_EQ(offsetof(quib_link_context, path_separator), 10u);
}

TEST(QuibLinkContext, ClientOperationsThroughTheContext) {
  linktest::record_scope rs;
  linktest::record().notice_result = false;
  quib_link_context link{};
  link.client_ops = &linktest::recording_ops();
  link.input_tail = &link.first_input;

  quib* replacement = nullptr;
  EXPECT_TRUE(link.client_ops->include_archive_member(&link, nullptr, "main", &replacement));
  link.client_ops->undefined_reference(&link, "foo", nullptr, nullptr, 16, true);
  EXPECT_FALSE(link.client_ops->symbol_notice(&link, nullptr, nullptr, nullptr, nullptr, 7, 0));
  quib_link_message(link.client_ops->error_message, "%s: %d", "x.o", 3);
  std::vector<std::string> expect = {"include main", "undefined foo - - 16 error", "notice - - - - 7 0",
                                     "error %s: %d | x.o | 3"};
  EXPECT_EQ(linktest::record().calls, expect);
}

// Every optional operation through its dispatcher: passed on to a client that
// has it; with the slot empty, no table or no link the default applies (no
// word said, the symbol let in, the library's segment choice kept).
TEST(QuibLinkContext, OptionalOperationsHaveTheirDefaultsInTheDispatchers) {
  linktest::record_scope rs;
  linktest::record().notice_result = false;
  quib_link_context full{};
  full.client_ops = &linktest::recording_ops();
  quib_link_client_ops none_ops{};
  quib_link_context none{};
  none.client_ops = &none_ops;
  quib_link_context no_table{};
  for (quib_link_context* link : {&full, &none, &no_table, static_cast<quib_link_context*>(nullptr)}) {
    bool has = link == &full;
    quib_link_error_message(link, "%s", "e");
    quib_link_info_message(link, "%d", 1);
    quib_link_map_message(link, "%s", "m");
    quib_link_linker_warning(link, "text", "sym", nullptr, nullptr, 4);
    quib_link_undefined_reference(link, "u", nullptr, nullptr, 8, true);
    quib_link_reloc_overflow(link, nullptr, "o", "R_SPARC_13", 2, nullptr, nullptr, 12);
    quib_link_reloc_to_omitted_symbol(link, "gone", nullptr, nullptr, 16);
    EXPECT_EQ(quib_link_symbol_notice(link, nullptr, nullptr, nullptr, nullptr, 7, 0), !has);
    EXPECT_TRUE(quib_link_segment_override(link, nullptr, nullptr, nullptr, true));
    EXPECT_FALSE(quib_link_segment_override(link, nullptr, nullptr, nullptr, false));
    quib_link_ctf_strtab(link, nullptr);
    quib_link_ctf_add_symbol(link, 0, nullptr);
    quib_link_ctf_add_dynsym(link, 0, nullptr);
    quib_link_ctf_emit(link, nullptr);
    std::vector<std::string> expect;
    if (has)
      expect = {"error %s | e",
                "info %d | 1",
                "map %s | m",
                "warning text sym - - 4",
                "undefined u - - 8 error",
                "overflow - o R_SPARC_13 2 - - 12",
                "omitted gone - - 16",
                "notice - - - - 7 0"};
    EXPECT_EQ(linktest::record().calls, expect) << (link ? "a client" : "no link");
    linktest::record().calls.clear();
  }
}

std::vector<std::string> assertions;
void recording_assert(const char*, const char*, const char* file, int line) {
  assertions.push_back(std::string(file) + ":" + std::to_string(line));
}

// An operation handed a link without the table it needs fails as an internal
// fault: an assertion at the caller's line, and a code of its own in place of
// the one an earlier failure left.
TEST(QuibLinkContext, AMissingLinkTableIsAnAssertionAndAnInvalidOperation) {
  assertions.clear();
  quib_assert_handler saved = quib_replace_assert_handler(recording_assert);
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  bool answer = quib_link_table_missing();
  int line = __LINE__ - 1;
  quib_replace_assert_handler(saved);
  EXPECT_FALSE(answer);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(assertions, std::vector<std::string>{"quib/core/link_context_test.cpp:" + std::to_string(line)});
  quib_set_error(QUIB_ERR_NONE);
}

}  // namespace
