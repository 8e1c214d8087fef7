// The library's error codes and texts, its printf-like formatter with the %pA
// and %pB directives, the replaceable handlers, message caching per target,
// assertions that carry on and internal errors that end the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/alloc.h"
#include "tests/quib/quib_fakes.h"

namespace {

template <class... Args>
std::string fmt(const char* format, const Args&... args) {
  return quib_with_msg_args([format](quib_msg_args a) { return _quib_format_args(format, a); }, args...);
}

TEST(QuibFormatter, PrintfDirectives) {
  EXPECT_EQ(fmt("plain text"), "plain text");
  EXPECT_EQ(fmt("100%% sure"), "100% sure");
  EXPECT_EQ(fmt("[%d]", -42), "[-42]");
  EXPECT_EQ(fmt("[%5d]", 42), "[   42]");
  EXPECT_EQ(fmt("[%-5d]", 42), "[42   ]");
  EXPECT_EQ(fmt("[%05d]", 42), "[00042]");
  EXPECT_EQ(fmt("[%+d]", 7), "[+7]");
  EXPECT_EQ(fmt("[%x %X %o %u]", 255u, 255u, 8u, 3u), "[ff FF 10 3]");
  EXPECT_EQ(fmt("[%#x]", 255), "[0xff]");
  EXPECT_EQ(fmt("[%c]", 'z'), "[z]");
  EXPECT_EQ(fmt("[%s]", "abc"), "[abc]");
  EXPECT_EQ(fmt("[%.2s]", "abc"), "[ab]");
  EXPECT_EQ(fmt("[%6.2f]", 3.14159), "[  3.14]");
  EXPECT_EQ(fmt("[%e]", 1.0), "[1.000000e+00]");
  EXPECT_EQ(fmt("[%g]", 0.5f), "[0.5]");
  EXPECT_EQ(fmt("[%Lf]", 2.5L), "[2.500000]");
  EXPECT_EQ(fmt("[%hd]", 65537), "[1]");
  EXPECT_EQ(fmt("%d%s", 1, std::string("x")), "1x");
  EXPECT_EQ(fmt("%p", static_cast<const void*>(nullptr)), "(nil)");
}

TEST(QuibFormatter, NumbersKeepTheWidthTheCallerPassed) {
  uint64_t big = 0x123456789abcdefull;
  EXPECT_EQ(fmt("%llx", big), "123456789abcdef");
  EXPECT_EQ(fmt("%lx", big), "123456789abcdef");
  EXPECT_EQ(fmt("%x", big), "123456789abcdef");
  EXPECT_EQ(fmt("%d", int64_t{-5000000000}), "-5000000000");
  EXPECT_EQ(fmt("%lu", uint32_t{4000000000u}), "4000000000");
  EXPECT_EQ(fmt("%lld", int32_t{-3}), "-3");
  EXPECT_EQ(fmt("%u", INT64_MAX), "9223372036854775807");
}

TEST(QuibFormatter, PositionsAndStarArguments) {
  EXPECT_EQ(fmt("%2$s %1$s", "a", "b"), "b a");
  EXPECT_EQ(fmt("[%*d]", -5, 7), "[    7]");
  EXPECT_EQ(fmt("[%*d]", 5, 7), "[    7]");
  EXPECT_EQ(fmt("[%.*s]", 2, "abcdef"), "[ab]");
  EXPECT_EQ(fmt("[%*.*s]", 4, 1, "xyz"), "[   x]");
  EXPECT_EQ(fmt("[%2$*1$d]", 4, 9), "[   9]");
  EXPECT_EQ(fmt("%1$d-%2$d-%3$d-%4$d-%5$d-%6$d-%7$d-%8$d-%9$d", 1, 2, 3, 4, 5, 6, 7, 8, 9), "1-2-3-4-5-6-7-8-9");
}

TEST(QuibFormatter, SectionAndFileDirectives) {
  quibtest::default_target_scope scope;
  quib* lib = quib_create_object("lib.a", nullptr);
  quib* member = quib_create_object("x.o", lib);
  ASSERT_TRUE(lib && member);
  EXPECT_EQ(fmt("%pB", lib), "lib.a");
  member->container = lib;
  EXPECT_EQ(fmt("%pB", member), "lib.a(x.o)");
  EXPECT_EQ(fmt("[%8pB]", lib), "[   lib.a]");
  lib->thin_archive = 1;
  EXPECT_EQ(fmt("%pB", member), "x.o");
  lib->thin_archive = 0;

  quib_section sec{};
  sec.name = ".text.f";
  sec.owner = member;
  EXPECT_EQ(fmt("%pA", &sec), ".text.f");
  quibtest::fake_state().group = "f";
  EXPECT_EQ(fmt("%pA", &sec), ".text.f[f]");
  EXPECT_EQ(fmt("%pA in %pB", &sec, member), ".text.f[f] in lib.a(x.o)");
  sec.flags = QUIB_SEC_GROUP;
  EXPECT_EQ(fmt("%pA", &sec), ".text.f");
  quibtest::fake_state().group = nullptr;
  member->container = nullptr;
  quib_close_without_writing(member);
  quib_close_without_writing(lib);
}

TEST(QuibFormatter, NonElfSectionsHaveNoGroupForm) {
  quib_target plain = quibtest::make_fake_target("fake-srec", QUIB_FLAVOUR_SREC);
  quibtest::default_target_scope scope(&plain);
  quib* f = quib_create_object("a.o", nullptr);
  ASSERT_NE(f, nullptr);
  quibtest::fake_state().group = "g";
  quib_section sec{};
  sec.name = ".data";
  sec.owner = f;
  EXPECT_EQ(fmt("%pA", &sec), ".data");
  quibtest::fake_state().group = nullptr;
  quib_close_without_writing(f);
}

using QuibFormatterDeath = testing::Test;

TEST(QuibFormatterDeath, FaultyFormatsAreInternalErrors) {
  const char* abort_re =
      "QUIB \\(pelk-v2\\.3\\.0\\) 2\\.42 internal error, aborting at quib/core/doprnt\\.cpp:[0-9]+ in _quib_doprnt";
  EXPECT_EXIT(fmt("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%y", 1), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%2$s", "a", "b"), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%d", "text"), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%s %s", "only one"), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%pB", static_cast<const quib*>(nullptr)), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("%pA", static_cast<const quib_section*>(nullptr)), testing::ExitedWithCode(1), abort_re);
  EXPECT_EXIT(fmt("trailing %"), testing::ExitedWithCode(1), abort_re);
}

TEST(QuibBufferPrintf, CutsAtTheEndAndReportsTheFullLength) {
  char buf[8];
  quib_print_buffer b{buf, sizeof buf};
  EXPECT_EQ(_quib_buffer_printf(&b, "%s", "abc"), 3);
  EXPECT_EQ(b.left, 5u);
  EXPECT_EQ(_quib_buffer_printf(&b, "%s", "defghij"), 7);
  EXPECT_EQ(b.left, 0u);
  EXPECT_EQ(b.next, buf + sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(_quib_buffer_printf(&b, "%s", "more"), 4);
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(QuibErrors, CodesAndTexts) {
  struct {
    quib_error code;
    const char* text;
  } table[] = {
      {QUIB_ERR_NONE, "no error"},
      {QUIB_ERR_INVALID_TARGET, "invalid quib target"},
      {QUIB_ERR_WRONG_FORMAT, "file in wrong format"},
      {QUIB_ERR_WRONG_OBJECT_FORMAT, "archive object file in wrong format"},
      {QUIB_ERR_INVALID_OPERATION, "invalid operation"},
      {QUIB_ERR_NO_MEMORY, "memory exhausted"},
      {QUIB_ERR_NO_SYMBOLS, "no symbols"},
      {QUIB_ERR_NO_ARMAP, "archive has no index; run ranlib to add one"},
      {QUIB_ERR_NO_MORE_ARCHIVED_FILES, "no more archived files"},
      {QUIB_ERR_MALFORMED_ARCHIVE, "malformed archive"},
      {QUIB_ERR_MISSING_DSO, "DSO missing from command line"},
      {QUIB_ERR_FILE_NOT_RECOGNIZED, "file format not recognized"},
      {QUIB_ERR_FILE_AMBIGUOUS, "file format is ambiguous"},
      {QUIB_ERR_NO_CONTENTS, "section has no contents"},
      {QUIB_ERR_NONREPRESENTABLE_SECTION, "nonrepresentable section on output"},
      {QUIB_ERR_NO_DEBUG_SECTION, "symbol needs debug section which does not exist"},
      {QUIB_ERR_BAD_VALUE, "bad value"},
      {QUIB_ERR_FILE_TRUNCATED, "file truncated"},
      {QUIB_ERR_FILE_TOO_BIG, "file too big"},
      {QUIB_ERR_SORRY, "sorry, cannot handle this file"},
      {QUIB_ERR_INVALID_ERROR_CODE, "#<invalid error code>"},
      {static_cast<quib_error>(30), "#<invalid error code>"},
  };
  for (const auto& row : table) {
    EXPECT_STREQ(quib_error_message(row.code), row.text) << row.code;
    if (row.code <= QUIB_ERR_SORRY) {
      quib_set_error(row.code);
      EXPECT_EQ(quib_error_code(), row.code);
    }
  }
  errno = ENOENT;
  std::string system_text = quib_error_message(QUIB_ERR_SYSTEM_CALL);
  EXPECT_EQ(system_text, errno_text(ENOENT));
}

TEST(QuibErrors, InputErrorNamesTheMemberItself) {
  quibtest::default_target_scope scope;
  quib* lib = quib_create_object("lib.a", nullptr);
  quib* member = quib_create_object("a.o", lib);
  member->container = lib;
  quib_set_input_error(member, QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_ON_INPUT);
  EXPECT_STREQ(quib_error_message(QUIB_ERR_ON_INPUT), "error reading a.o: file truncated");
  quib_error_message_clear();
  member->container = nullptr;
  quib_close_without_writing(member);
  quib_close_without_writing(lib);
  quib_set_error(QUIB_ERR_NONE);
}

// The input an error names may be closed before the message is asked for:
// the message then stands without the name instead of reading the freed file.
TEST(QuibErrors, ClosingTheInputForgetsItInTheErrorState) {
  quibtest::default_target_scope scope;
  quib* other = quib_create_object("b.o", nullptr);
  quib* input = quib_create_object("a.o", nullptr);
  quib_set_input_error(input, QUIB_ERR_FILE_TRUNCATED);
  quib_close_without_writing(other);  // another file's closing leaves the name
  EXPECT_STREQ(quib_error_message(QUIB_ERR_ON_INPUT), "error reading a.o: file truncated");
  quib_close_without_writing(input);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_ON_INPUT);
  EXPECT_STREQ(quib_error_message(QUIB_ERR_ON_INPUT), "file truncated");
  quib_error_message_clear();
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibErrors, PrintErrorWithAndWithoutPrefix) {
  quib_set_error(QUIB_ERR_BAD_VALUE);
  testing::internal::CaptureStderr();
  quib_print_error("ek");
  quib_print_error("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: bad value\nbad value\n");
  quib_set_error(QUIB_ERR_NONE);
}

using QuibErrorsDeath = testing::Test;

TEST(QuibErrorsDeath, CodesBeyondTheTableAreInternalErrors) {
  EXPECT_EXIT(quib_set_error(QUIB_ERR_ON_INPUT), testing::ExitedWithCode(1),
              "QUIB: QUIB \\(pelk-v2\\.3\\.0\\) 2\\.42 internal error, aborting at quib/core/error\\.cpp:[0-9]+ in "
              "quib_set_error\n\nQUIB: Please report this bug\\.\n");
  EXPECT_EXIT(quib_set_input_error(nullptr, static_cast<quib_error>(25)), testing::ExitedWithCode(1),
              "internal error, aborting at quib/core/error\\.cpp:[0-9]+ in quib_set_input_error");
}

// An internal error still runs the exit-time cleanups, so that an output
// that must not be kept is removed.
void cleanup_after_internal_error() { fprintf(stderr, "cleanup ran\n"); }

TEST(QuibErrorsDeath, InternalAbortEndsWithStatusOneAfterTheCleanups) {
  EXPECT_EXIT(
      {
        register_exit_cleanup(cleanup_after_internal_error);
        quib_set_report_program_name("ek");
        _quib_internal_abort("quib/opncls", 77, "quib_close_file");
      },
      testing::ExitedWithCode(1),
      "^ek: QUIB \\(pelk-v2\\.3\\.0\\) 2\\.42 internal error, aborting at quib/opncls:77 in quib_close_file\n\n"
      "ek: Please report this bug\\.\n\ncleanup ran\n$");
  EXPECT_EXIT(_quib_internal_abort("quib/cache", 12, nullptr), testing::ExitedWithCode(1),
              "^QUIB: QUIB \\(pelk-v2\\.3\\.0\\) 2\\.42 internal error, aborting at quib/cache:12\n\n"
              "QUIB: Please report this bug\\.\n\n$");
}

TEST(QuibMessages, AssertionReportsAndCarriesOn) {
  testing::internal::CaptureStderr();
  quib_assert(false);
  int line = __LINE__ - 1;
  quib_assert(true);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "QUIB: QUIB (pelk-v2.3.0) 2.42 assertion fail quib/core/messages_test.cpp:" + std::to_string(line) + "\n");
}

std::vector<std::string> assert_calls;
void recording_assert(const char* format, const char* version, const char* file, int line) {
  assert_calls.push_back(std::string(format) + "|" + version + "|" + file + "|" + std::to_string(line));
}

TEST(QuibMessages, HandlersAreReplaceable) {
  assert_calls.clear();
  quib_assert_handler old_assert = quib_replace_assert_handler(recording_assert);
  EXPECT_EQ(old_assert, _quib_default_assert_handler);
  _quib_assertion_failed("quib/hash", 9);
  EXPECT_EQ(quib_replace_assert_handler(old_assert), recording_assert);
  ASSERT_EQ(assert_calls.size(), 1u);
  EXPECT_EQ(assert_calls[0], "QUIB %s assertion fail %s:%d|(pelk-v2.3.0) 2.42|quib/hash|9");

  {
    quibtest::capture_messages cap;
    _quib_report("%s: %d", "x", 3);
    ASSERT_EQ(quibtest::captured_messages().size(), 1u);
    EXPECT_EQ(quibtest::captured_messages()[0], "x: 3");
  }

  EXPECT_STREQ(_quib_report_program_name(), "QUIB");
  quib_set_report_program_name("ek");
  EXPECT_STREQ(_quib_report_program_name(), "ek");
  quib_set_report_program_name(nullptr);
}

// One call reports a failure, sets its code over an older one and answers
// false, for a plain `return` at the failing site.
TEST(QuibMessages, AFailureIsReportedAndLeavesItsOwnCode) {
  quibtest::capture_messages cap;
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  EXPECT_FALSE(_quib_fail(QUIB_ERR_BAD_VALUE, "%s: bad value %#x in %s", "a.o", 0x2au, "x"));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "a.o: bad value 0x2a in x");
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibMessages, DefaultHandlerPrintsProgramNameAndNewline) {
  quib_set_report_program_name("ek");
  testing::internal::CaptureStderr();
  _quib_report("%s has %d sections", "a.o", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: a.o has 3 sections\n");
  quib_set_report_program_name(nullptr);
}

TEST(QuibMessages, CachingKeepsFiveMessagesPerTarget) {
  quibtest::default_target_scope scope;
  quib* f = quib_create_object("probe.o", nullptr);
  ASSERT_NE(f, nullptr);
  quib_error_handler saved = _quib_start_caching_messages(f);
  for (int i = 0; i < 6; i++) _quib_report("%pB: message %d", f, i);
  std::string long_text(2000, 'y');
  quib_replace_error_handler(saved);

  quib_message_list** heads = _quib_target_message_list(nullptr, 0);
  quib_message_list** head = _quib_target_message_list(f->target, 0);
  EXPECT_EQ(head, &heads[QUIB_MESSAGE_LIST_UNREGISTERED]);
  std::vector<std::string> texts;
  for (quib_message_list* n = *head; n; n = n->next) texts.push_back(n->text());
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "probe.o: message 0");
  EXPECT_EQ(texts[4], "probe.o: message 4");
  for (quib_message_list* n = *head; n;) {
    quib_message_list* next = n->next;
    free(n);
    n = next;
  }
  *head = nullptr;

  // A text longer than the cache buffer is cut, not overrun.
  saved = _quib_start_caching_messages(f);
  _quib_report("%s", long_text);
  quib_replace_error_handler(saved);
  ASSERT_NE(*head, nullptr);
  EXPECT_EQ(strlen((*head)->text()), 1023u);
  free(*head);
  *head = nullptr;
  quib_close_without_writing(f);
}

TEST(QuibMessages, DiscardHandlerDropsEverything) {
  quib_error_handler saved = quib_replace_error_handler(_quib_discard_messages);
  testing::internal::CaptureStderr();
  _quib_report("lost %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  quib_replace_error_handler(saved);
}

}  // namespace
