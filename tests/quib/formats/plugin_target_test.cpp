// The plugin target: files recognised because the tests' plugin claims them,
// their symbols as the plugin reports them, the front end's recogniser taking
// over every answer, and the descriptors offered to plugins for plain files,
// normal archives (one shared descriptor) and thin archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "quib/core/archive-map.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/formats/plugin.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using quibtest::library_state_scope;

// Each test gets a library_state_scope and a scratch directory of its own, and write() returns the
// full path of the file it creates there.
struct plugin_target : ::testing::Test {
  library_state_scope state;
  std::string dir = ektest::scratch_dir("plugin-target");
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(artest::write_file(path, bytes));
    return path;
  }
};

// The first line of every file that the tests' plugin is meant to claim.
const std::string magic = "EK-TEST-PLUGIN\n";

struct symbol_row {
  const char* name;
  uint32_t flags;
  const char* section;  // "plug", "*UND*"
  uint32_t section_flags;
};

TEST_F(plugin_target, claimed_file_carries_the_reported_symbols) {
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  // Each line is "sym", name, kind, visibility, then options such as comdat=, size= and type=.
  std::string path = write("ir.o", magic +
                                       "sym f def default\n"
                                       "sym w weakdef hidden comdat=grp\n"
                                       "sym u undef default\n"
                                       "sym wu weakundef protected\n"
                                       "sym c common default size=24\n");
  quib* file = quib_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  EXPECT_TRUE(quib_is_plugin_target(file->target));
  EXPECT_STREQ(file->target->name, "plugin");
  EXPECT_EQ(file->plugin_state, QUIB_PLUGIN_STATE_CLAIMED);
  EXPECT_TRUE(file->flags & QUIB_F_HAS_SYMS);
  EXPECT_TRUE(quib_plugin_any_loaded());

  quib_symbol** syms = nullptr;
  ASSERT_EQ(quib_read_symbol_table(file, false, &syms), 5);
  // def and weakdef land in a code section named "plug", and weak kinds add QUIB_SYM_WEAK. The
  // undefined kinds go to "*UND*". A common symbol goes to a "plug" section carrying only
  // QUIB_SEC_COMMON. Every value is 0.
  const symbol_row rows[] = {
      {"f", QUIB_SYM_GLOBAL, "plug", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS},
      {"w", QUIB_SYM_GLOBAL | QUIB_SYM_WEAK, "plug",
       QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS},
      {"u", QUIB_SYM_GLOBAL, "*UND*", 0},
      {"wu", QUIB_SYM_GLOBAL | QUIB_SYM_WEAK, "*UND*", 0},
      {"c", QUIB_SYM_GLOBAL, "plug", QUIB_SEC_COMMON},
  };
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(syms[i]->name, rows[i].name);
    EXPECT_EQ(syms[i]->flags, rows[i].flags);
    EXPECT_EQ(syms[i]->value, 0u);
    EXPECT_EQ(syms[i]->owner, file);
    EXPECT_STREQ(syms[i]->section->name, rows[i].section);
    EXPECT_EQ(syms[i]->section->flags, rows[i].section_flags);
  }
  // The plugin's record stays reachable, copied whole.
  auto* w = static_cast<const quib_plugin_symbol*>(syms[1]->udata.p);
  EXPECT_EQ(w->visibility, QUIB_PLUGIN_VIS_HIDDEN);
  EXPECT_STREQ(w->comdat_key, "grp");
  EXPECT_EQ(static_cast<const quib_plugin_symbol*>(syms[4]->udata.p)->size, 24u);
  free(syms);
  EXPECT_TRUE(quib_close_file(file));
}

TEST_F(plugin_target, typed_variables_go_to_data_or_bss) {
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  std::string typed = write("typed.o", magic +
                                           "typed\n"
                                           "sym v def default type=var\n"
                                           "sym b def default type=var bss\n"
                                           "sym fn def default type=func\n");
  // Without the "typed" line, type=var bss is not used, and the symbol still lands in the code
  // section.
  std::string untyped = write("untyped.o", magic + "sym b def default type=var bss\n");
  struct row {
    std::string path;
    std::vector<uint32_t> flags;
  } rows[] = {
      {typed,
       {QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS, QUIB_SEC_ALLOC,
        QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS}},
      {untyped, {QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS}},
  };
  for (const row& r : rows) {
    quib* file = quib_open_for_reading(r.path.c_str(), nullptr);
    ASSERT_TRUE(file && quib_format_check(file, QUIB_FORMAT_OBJECT));
    quib_symbol** syms = nullptr;
    ASSERT_EQ(quib_read_symbol_table(file, false, &syms), static_cast<int64_t>(r.flags.size()));
    for (size_t i = 0; i < r.flags.size(); i++) EXPECT_EQ(syms[i]->section->flags, r.flags[i]) << r.path << i;
    free(syms);
    quib_close_file(file);
  }
}

int assertions = 0;
// Replaces the assert handler so an assertion is counted instead of acting on the program.
void count_assertion(const char*, const char*, const char*, int) { assertions++; }

TEST_F(plugin_target, unknown_symbol_kind_is_an_assertion) {
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  std::string path = write("odd.o", magic + "sym odd 9 default\n");
  quib* file = quib_open_for_reading(path.c_str(), nullptr);
  ASSERT_TRUE(file && quib_format_check(file, QUIB_FORMAT_OBJECT));
  assertions = 0;
  quib_assert_handler saved = quib_replace_assert_handler(count_assertion);
  quib_symbol** syms = nullptr;
  EXPECT_EQ(quib_read_symbol_table(file, false, &syms), 1);
  // The handler is restored before any checks, so later failures go through the normal handler.
  quib_replace_assert_handler(saved);
  EXPECT_EQ(assertions, 1);
  // The symbol with an unknown kind is still returned, with no flags.
  EXPECT_EQ(syms[0]->flags, 0u);
  free(syms);
  quib_close_file(file);
}

TEST_F(plugin_target, unclaimed_and_unloaded) {
  std::string other = write("other.txt", "not for the plugin\n");
  std::string ir = write("ir.o", magic + "sym f def default\n");
  // No recogniser, plugin name or program path: nothing matches.
  quib* file = quib_open_for_reading(ir.c_str(), nullptr);
  EXPECT_FALSE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  // With no plugin to ask, the state stays UNKNOWN. A loaded plugin that refuses a file marks it
  // NOT_CLAIMED instead.
  EXPECT_EQ(file->plugin_state, QUIB_PLUGIN_STATE_UNKNOWN);
  quib_close_file(file);

  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  file = quib_open_for_reading(other.c_str(), nullptr);
  EXPECT_FALSE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(file->plugin_state, QUIB_PLUGIN_STATE_NOT_CLAIMED);
  quib_close_file(file);

  // The first library tried stays the one loaded; start again for another.
  quib_state_reset();
  std::string missing = dir + "/no-such-plugin.so";
  quib_plugin_set_plugin_name(missing.c_str());
  file = quib_open_for_reading(ir.c_str(), nullptr);
  // The load failure is reported only on stderr, so stderr is captured and searched for it.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to load plugin '" + missing + "', reason: Unable to load DLL."), std::string::npos) << err;
  quib_close_file(file);

  // A library without the entry point claims nothing.
  quib_state_reset();
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN_NO_ENTRY);
  file = quib_open_for_reading(ir.c_str(), nullptr);
  EXPECT_FALSE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  quib_close_file(file);
}

int hook_calls = 0;
void hook_marker(quib*) {}
// Returning a null cleanup means the file is not recognised. accepting_hook's non-null marker
// means it is.
quib_cleanup refusing_hook(quib*, bool known_used) {
  EXPECT_FALSE(known_used);
  hook_calls++;
  return nullptr;
}
quib_cleanup accepting_hook(quib*, bool) {
  hook_calls++;
  return hook_marker;
}

TEST_F(plugin_target, front_end_recogniser_answers_everything) {
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  std::string ir = write("ir.o", magic + "sym f def default\n");
  std::string other = write("other.txt", "plain text\n");
  hook_calls = 0;
  // Each open counts twice: once inside quib_format_check and once in the direct call, giving 2
  // and then 4.
  quib_plugin_set_front_end_recogniser(refusing_hook);
  quib* file = quib_open_for_reading(ir.c_str(), nullptr);
  // Even a file already marked CLAIMED is refused when the hook refuses it.
  file->plugin_state = QUIB_PLUGIN_STATE_CLAIMED;  // the hook is asked all the same
  EXPECT_FALSE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  EXPECT_FALSE(quib_plugin_call_front_end_recogniser(file));
  EXPECT_EQ(hook_calls, 2);
  quib_close_file(file);

  quib_plugin_set_front_end_recogniser(accepting_hook);
  file = quib_open_for_reading(other.c_str(), nullptr);
  EXPECT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT));
  EXPECT_TRUE(quib_plugin_call_front_end_recogniser(file));
  EXPECT_EQ(hook_calls, 4);
  quib_close_file(file);

  quib_plugin_set_front_end_recogniser(nullptr);
  file = quib_open_for_reading(other.c_str(), nullptr);
  // With the recogniser cleared, the direct call answers false.
  EXPECT_FALSE(quib_plugin_call_front_end_recogniser(file));
  quib_close_file(file);
}

// F_GETFD fails with -1 on a closed descriptor.
bool descriptor_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

TEST_F(plugin_target, archive_members_share_one_descriptor) {
  std::string a = magic + "sym a def default\n";
  std::string b = magic + "sym b def default\n";
  artest::builder ar;
  uint64_t at_a = ar.add("a.o/", a);
  uint64_t at_b = ar.add("b.o/", b);
  std::string path = write("lib.a", ar.bytes);
  quib* archive = quib_open_for_reading(path.c_str(), nullptr);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(quib_format_check(archive, QUIB_FORMAT_ARCHIVE));
  quib* ma = quib_open_next_member(archive, nullptr);
  ASSERT_TRUE(ma);
  quib* mb = quib_open_next_member(archive, ma);
  ASSERT_TRUE(mb);

  quib_plugin_input_file ra{}, rb{};
  ASSERT_TRUE(quib_plugin_open_input(ma, &ra));
  ASSERT_TRUE(quib_plugin_open_input(mb, &rb));
  EXPECT_STREQ(ra.name, archive->name);
  EXPECT_EQ(ra.fd, rb.fd);
  // A member's data starts after its 60-byte ar header.
  EXPECT_EQ(ra.offset, static_cast<int64_t>(at_a + 60));
  EXPECT_EQ(rb.offset, static_cast<int64_t>(at_b + 60));
  EXPECT_EQ(ra.filesize, static_cast<int64_t>(a.size()));
  EXPECT_EQ(ra.handle, ma);
  // Both members use the archive's one descriptor, and shared_fd_users counts the opens.
  EXPECT_EQ(archive->shared_fd_users, 2);
  quib_plugin_close_input_fd(ma, ra.fd);
  EXPECT_TRUE(descriptor_open(ra.fd));  // still used by the other member
  quib_plugin_close_input_fd(mb, rb.fd);
  EXPECT_EQ(archive->shared_fd_users, 0);
  // Once the count reaches 0 the descriptor is kept open on the archive rather than closed.
  EXPECT_TRUE(descriptor_open(archive->shared_fd));
  // The kept duplicate is offered next.
  quib_plugin_input_file again{};
  ASSERT_TRUE(quib_plugin_open_input(ma, &again));
  EXPECT_EQ(again.fd, archive->shared_fd);
  quib_plugin_close_input_fd(ma, again.fd);

  // The members are plugin objects of their own.
  quib_plugin_set_plugin_name(EK_TEST_PLUGIN);
  ASSERT_TRUE(quib_format_check(mb, QUIB_FORMAT_OBJECT));
  quib_symbol** syms = nullptr;
  ASSERT_EQ(quib_read_symbol_table(mb, false, &syms), 1);
  EXPECT_STREQ(syms[0]->name, "b");
  free(syms);
  EXPECT_TRUE(quib_close_file(archive));
}

TEST_F(plugin_target, thin_archive_members_are_opened_alone) {
  std::string a = magic + "sym a def default\n";
  write("a.o", a);
  artest::builder ar(true);
  ar.add_thin("a.o/", a.size());
  std::string path = write("thin.a", ar.bytes);
  quib* archive = quib_open_for_reading(path.c_str(), nullptr);
  ASSERT_TRUE(archive && quib_format_check(archive, QUIB_FORMAT_ARCHIVE));
  quib* member = quib_open_next_member(archive, nullptr);
  ASSERT_TRUE(member);
  quib_plugin_input_file r{};
  ASSERT_TRUE(quib_plugin_open_input(member, &r));
  // A thin member's bytes are in a separate file, so it is opened by its own name at offset 0, and
  // the archive keeps no shared descriptor.
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.filesize, static_cast<int64_t>(a.size()));
  EXPECT_EQ(std::string(r.name), member->name);
  EXPECT_EQ(archive->shared_fd, -1);
  // With no member handle, the descriptor is closed outright.
  quib_plugin_close_input_fd(nullptr, r.fd);
  EXPECT_FALSE(descriptor_open(r.fd));
  quib_close_file(archive);
}

}  // namespace
