// Format recognition driven through fake vectors: priorities, the default
// vector, named targets, ambiguity and match lists, weak archive matches,
// which state and messages survive, nested recognition, and format making.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "tests/quib/archive_bytes.h"
#include "tests/quib/elf_bytes.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

constexpr int fake_count = 5;

// probe_config holds the behaviour and counters for one fake recogniser. SetUp resets every slot
// before each test.
struct probe_config {
  bool accept = false;
  bool accept_again = true;  // false: only the first call accepts
  bool weak = false;         // an archive without an index
  const char* message = nullptr;
  quib* nested = nullptr;        // recognised from inside this recogniser
  const quib* reject = nullptr;  // a file this recogniser never accepts
  // calls counts every run of the recogniser, including reruns after a winner is chosen.
  int calls = 0;
  int cleanups = 0;
  int cleanup_mismatches = 0;  // cleanups run against another probe's state
};

// The config array is global because recognisers and cleanups receive only the file. The template
// index picks the slot.
probe_config config[fake_count];

// fake_cleanup counts each cleanup. It also counts a mismatch when the file's format_data is not
// this probe's config, meaning the cleanup ran against another probe's state.
template <int I>
void fake_cleanup(quib* f) {
  config[I].cleanups++;
  if (f->format_data != &config[I]) config[I].cleanup_mismatches++;
}

// fake_check counts the call, reports its message, and runs any nested check before it decides. A
// rejection sets the wrong-format error and returns no cleanup.
template <int I>
quib_cleanup fake_check(quib* f) {
  probe_config& c = config[I];
  c.calls++;
  if (c.message) _quib_report("%s", c.message);
  // The nested recognition runs while the outer one is still in progress, which is what
  // NestedRecognitionKeepsTheOuterMessages relies on.
  if (c.nested) quib_format_check(c.nested, QUIB_FORMAT_OBJECT);
  if (!c.accept || f == c.reject || (c.calls > 1 && !c.accept_again)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The file carries this probe's state: format data, memory, an architecture, flags.
  f->format_data = &config[I];
  f->has_armap = !c.weak;
  f->arch = quib_arch_find_by_number(QUIB_ARCH_SPARC, static_cast<uint32_t>(I + 1));
  f->start_address = 0x1000u + static_cast<uint32_t>(I);
  f->flags |= QUIB_F_HAS_SYMS;
  // A 5000-byte allocation from the file's pool gives each accepting run memory that must be
  // released when its state is discarded.
  EXPECT_NE(quib_pool_alloc(f, 5000), nullptr);
  return fake_cleanup<I>;
}

template <int I>
quib_target make_fake(const char* name, uint8_t priority) {
  quib_target t = quibtest::make_fake_target(name, QUIB_FLAVOUR_ELF);
  t.check_format_object = fake_check<I>;
  t.check_format_archive = fake_check<I>;
  t.probe_priority = priority;
  return t;
}

// Priorities: fake-c 1, then fake-a, fake-b and fake-d 2, then fake-e 3.
quib_target fake[fake_count] = {make_fake<0>("fake-a", 2), make_fake<1>("fake-b", 2), make_fake<2>("fake-c", 1),
                                make_fake<3>("fake-d", 2), make_fake<4>("fake-e", 3)};

class FormatTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VETHRATARGET");
    for (probe_config& c : config) c = probe_config{};
    dir_ = ektest::scratch_dir("format");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/input";
    std::ofstream(path_) << "some bytes that no real format claims\n";
    // Tests assign quib_default_target, so the old value is saved here and restored in TearDown.
    saved_default_ = quib_default_target;
    quib_set_error(QUIB_ERR_NONE);
  }
  void TearDown() override {
    quib_default_target = saved_default_;
    // TearDown closes every descriptor opened through open(), then removes the scratch directory.
    // rm must exit with status 0.
    for (quib* f : open_) quib_close_without_writing(f);
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  // open() records each successful descriptor so that TearDown closes it.
  quib* open(const char* target = nullptr) {
    quib* f = quib_open_for_reading(path_.c_str(), target);
    if (f) open_.push_back(f);
    return f;
  }
  std::vector<int> calls() const {
    std::vector<int> v;
    for (const probe_config& c : config) v.push_back(c.calls);
    return v;
  }
  // Every accepting run whose state was thrown away was cleaned up once, against
  // its own state; only the winner's last run keeps its state.
  void expect_cleanups(int winner) {
    // A probe's accepting runs are: none if it never accepts; all of its calls if it accepts
    // again; otherwise at most one. Every accepting run is cleaned up except the winner's last, so
    // -1 means none is kept. For example, in LowestPriorityWinsAndKeepsItsState fake-c has 2 calls
    // and 1 cleanup.
    for (int i = 0; i < fake_count; i++) {
      EXPECT_EQ(config[i].cleanup_mismatches, 0) << i;
      int accepted = !config[i].accept ? 0 : config[i].accept_again ? config[i].calls : std::min(config[i].calls, 1);
      EXPECT_EQ(config[i].cleanups, accepted - (i == winner ? 1 : 0)) << i;
    }
  }
  // These are the fields an accepting fake sets, so their initial values show that no probe's
  // state was left behind.
  void expect_untouched(quib* f) {
    EXPECT_EQ(f->format, QUIB_FORMAT_UNKNOWN);
    EXPECT_EQ(f->format_data, nullptr);
    EXPECT_EQ(f->arch, &quib_arch_unknown);
    EXPECT_EQ(f->start_address, 0u);
    EXPECT_FALSE(f->flags & QUIB_F_HAS_SYMS);
  }

  std::string dir_, path_;
  const quib_target* saved_default_ = nullptr;
  std::vector<quib*> open_;
};

TEST_F(FormatTest, DefaultVectorWinsAtOnce) {
  quibtest::registry_scope registry({&fake[0], &fake[1], &fake[2]});
  quib_default_target = &fake[1];
  for (int i : {0, 1, 2}) config[i].accept = true;
  quib* f = open();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->target_defaulted);
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[1]);
  EXPECT_EQ(f->format, QUIB_FORMAT_OBJECT);
  // fake-c, better by priority, is never asked; fake-b ran again over fake-a's kept state.
  EXPECT_EQ(config[2].calls, 0);
  EXPECT_EQ(f->format_data, &config[1]);
  // Machine 2 and start address 0x1001 are fake-b's values (I = 1).
  EXPECT_EQ(f->arch->machine, 2u);
  EXPECT_EQ(f->start_address, 0x1001u);
  expect_cleanups(1);
}

TEST_F(FormatTest, DefaultVectorAsFirstMatchIsNotRerun) {
  quibtest::registry_scope registry({&fake[0], &fake[1]});
  quib_default_target = &fake[0];
  config[0].accept = config[1].accept = true;
  quib* f = open();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[0]);
  // When the default vector is also the first to match, it runs once and later vectors are never
  // asked.
  EXPECT_EQ(calls(), (std::vector<int>{1, 0, 0, 0, 0}));
  expect_cleanups(0);
}

TEST_F(FormatTest, NamedTargetEndsRecognition) {
  quibtest::registry_scope registry({&fake[0], &fake[1], &fake[2]});
  quib_default_target = &fake[0];
  for (int i : {0, 1, 2}) config[i].accept = true;
  quib* f = open("fake-b");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->target_defaulted);
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[1]);
  // A named target is tried alone and recognition ends there. The file is not marked as having a
  // defaulted target.
  EXPECT_EQ(calls(), (std::vector<int>{0, 1, 0, 0, 0}));
}

TEST_F(FormatTest, NamedTargetThatFailsIsNotTriedAgain) {
  quibtest::registry_scope registry({&fake[0], &fake[1], &fake[2]});
  quib_default_target = &fake[0];
  config[2].accept = true;
  quib* f = open("fake-b");
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[2]);
  // The named fake-b is tried once and then skipped in the registry pass, which is why its count
  // stays 1.
  EXPECT_EQ(calls(), (std::vector<int>{1, 1, 1, 0, 0}));
}

TEST_F(FormatTest, LowestPriorityWinsAndKeepsItsState) {
  // fake-c (priority 1) between fake-a and fake-e; fake-a's state is the one
  // saved, so fake-c runs again after the choice.
  quibtest::registry_scope registry({&fake[0], &fake[2], &fake[4]});
  // The default is the real SPARC vector, which is not in this registry, so no default-vector
  // shortcut applies.
  quib_default_target = &quib_elf32_sparc_vec;
  for (int i : {0, 2, 4}) config[i].accept = true;
  quib* f = open();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[2]);
  EXPECT_EQ(f->format_data, &config[2]);
  EXPECT_EQ(f->arch->machine, 3u);
  EXPECT_EQ(config[2].calls, 2);
  expect_cleanups(2);
}

TEST_F(FormatTest, FirstMatchWinningIsNotRerun) {
  quibtest::registry_scope registry({&fake[2], &fake[0], &fake[4]});
  quib_default_target = &quib_elf32_sparc_vec;
  for (int i : {0, 2, 4}) config[i].accept = true;
  quib* f = open();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(f->target, &fake[2]);
  // The first match is also the winner, so its state is kept without a rerun. 0x1002 is fake-c's
  // start address.
  EXPECT_EQ(config[2].calls, 1);
  EXPECT_EQ(f->format_data, &config[2]);
  EXPECT_EQ(f->start_address, 0x1002u);
  expect_cleanups(2);
}

// fake-a and fake-b tie at priority 2, and fake-e is worse.
TEST_F(FormatTest, TieWithoutListIsAmbiguous) {
  quibtest::registry_scope registry({&fake[0], &fake[1], &fake[4]});
  quib_default_target = &quib_elf32_sparc_vec;
  for (int i : {0, 1, 4}) config[i].accept = true;
  quib* f = open();
  const quib_target* before = f->target;
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_AMBIGUOUS);
  // Without a list the tie is ambiguous. The target is put back, no probe state remains, and every
  // accepting run is cleaned up.
  EXPECT_EQ(f->target, before);
  expect_untouched(f);
  expect_cleanups(-1);
}

TEST_F(FormatTest, TieWithListIsAmbiguousWithTheNames) {
  quibtest::registry_scope registry({&fake[0], &fake[2], &fake[1]});
  quib_default_target = &quib_elf32_sparc_vec;
  config[0].accept = config[1].accept = true;
  quib* f = open();
  // A non-null sentinel shows that the call really overwrites names.
  const char** names = reinterpret_cast<const char**>(1);
  EXPECT_FALSE(quib_format_check_all(f, QUIB_FORMAT_OBJECT, &names));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_AMBIGUOUS);
  ASSERT_NE(names, nullptr);
  // The candidates appear in registry order, with fake-c left out because it rejected. The list
  // ends with null and is released with free.
  EXPECT_STREQ(names[0], "fake-a");
  EXPECT_STREQ(names[1], "fake-b");
  EXPECT_EQ(names[2], nullptr);
  free(names);
  expect_untouched(f);
  expect_cleanups(-1);
}

TEST_F(FormatTest, TieBesideAWorseMatchGoesToTheFirstWithAList) {
  quibtest::registry_scope registry({&fake[4], &fake[0], &fake[1]});
  quib_default_target = &quib_elf32_sparc_vec;
  for (int i : {0, 1, 4}) config[i].accept = true;
  quib* f = open();
  const char** names = nullptr;
  ASSERT_TRUE(quib_format_check_all(f, QUIB_FORMAT_OBJECT, &names));
  // With a list, the same tie goes to the first candidate, fake-a, and names stays null on
  // success.
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(f->target, &fake[0]);
  EXPECT_EQ(f->format_data, &config[0]);
  expect_cleanups(0);

  // Without a list the same tie stays ambiguous.
  for (probe_config& c : config) c = probe_config{};
  for (int i : {0, 1, 4}) config[i].accept = true;
  quib* g = open();
  EXPECT_FALSE(quib_format_check(g, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_AMBIGUOUS);
}

TEST_F(FormatTest, NothingMatchesShowsALoneMessage) {
  quibtest::registry_scope registry({&fake[0], &fake[1]});
  quib_default_target = &quib_elf32_sparc_vec;
  config[1].message = "not what fake-b reads";
  quib_set_report_program_name("ek");
  quib* f = open();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  // When nothing matches, a lone recogniser message is shown, prefixed with the program name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: not what fake-b reads\n");
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_NOT_RECOGNIZED);
  expect_untouched(f);

  // Two recognisers with something to say: neither is shown.
  for (probe_config& c : config) c = probe_config{};
  config[0].message = "fake-a objects";
  config[1].message = "fake-b objects";
  quib* g = open();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(quib_format_check(g, QUIB_FORMAT_OBJECT));
  // When two recognisers report messages, neither message is shown.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  quib_set_report_program_name(nullptr);
}

TEST_F(FormatTest, OnlyTheWinnersMessagesAreShownOnce) {
  quibtest::registry_scope registry({&fake[0], &fake[2], &fake[1]});
  quib_default_target = &quib_elf32_sparc_vec;
  config[0].accept = config[2].accept = true;
  config[0].message = "from fake-a";
  config[1].message = "from fake-b";
  config[2].message = "from fake-c";
  quib_set_report_program_name("ek");
  quib* f = open();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  // fake-c ran twice (its state was not the saved one), its message is shown once.
  EXPECT_EQ(config[2].calls, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: from fake-c\n");
  quib_set_report_program_name(nullptr);
  // The lists are empty afterwards.
  quib_message_list** heads = _quib_target_message_list(nullptr, 0);
  for (uint32_t i = 0; i < QUIB_MESSAGE_LISTS; i++) EXPECT_EQ(heads[i], nullptr) << i;
}

TEST_F(FormatTest, NestedRecognitionKeepsTheOuterMessages) {
  // fake-c matches the outer file first and wins; fake-a, probed next, checks
  // a member, which only fake-a accepts.  The nested recognition must neither
  // show fake-a's messages nor drop fake-c's.
  quibtest::registry_scope registry({&fake[2], &fake[0]});
  quib_default_target = &quib_elf32_sparc_vec;
  // member is a second descriptor on the same file. fake-c rejects it by pointer, so only fake-a
  // can claim it.
  quib* member = open();
  config[2].accept = true;
  config[2].message = "from fake-c";
  config[2].reject = member;
  config[0].accept = true;
  config[0].message = "from fake-a";
  config[0].nested = member;
  quib_set_report_program_name("ek");
  quib* f = open();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ek: from fake-c\n");
  EXPECT_EQ(f->target, &fake[2]);
  EXPECT_EQ(member->target, &fake[0]);
  EXPECT_EQ(member->format, QUIB_FORMAT_OBJECT);
  quib_set_report_program_name(nullptr);
}

TEST_F(FormatTest, FailedRerunFailsRecognition) {
  quibtest::registry_scope registry({&fake[0], &fake[2]});
  quib_default_target = &quib_elf32_sparc_vec;
  config[0].accept = config[2].accept = true;
  config[2].accept_again = false;
  std::vector<std::string> asserts;
  // The sink is static because the handler is a captureless lambda converted to a function
  // pointer, so it cannot capture asserts.
  static std::vector<std::string>* sink;
  sink = &asserts;
  quib_assert_handler saved = quib_replace_assert_handler(
      [](const char* format, const char*, const char* file, int) { sink->push_back(std::string(format) + file); });
  quib* f = open();
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  quib_replace_assert_handler(saved);
  // fake-c accepts only once, so its rerun as the winner fails. That raises one assertion and
  // fails recognition, while fake-a's state is cleaned up once.
  EXPECT_EQ(asserts.size(), 1u);
  expect_untouched(f);
  for (int i : {0, 2}) EXPECT_EQ(config[i].cleanup_mismatches, 0);
  EXPECT_EQ(config[0].cleanups, 1);
}

TEST_F(FormatTest, WeakArchiveMatches) {
  quib_default_target = &quib_elf32_sparc_vec;
  {
    // The default vector's weak match wins over another weak match.
    quibtest::registry_scope registry({&fake[0], &fake[1]});
    quib_default_target = &fake[1];
    // The three fields are accept, accept_again and weak, so this is an accepting probe that finds
    // no archive index.
    config[0] = config[1] = probe_config{true, true, true};
    quib* f = open();
    ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_ARCHIVE));
    EXPECT_EQ(f->target, &fake[1]);
    EXPECT_EQ(f->format, QUIB_FORMAT_ARCHIVE);
    expect_cleanups(1);
    quib_default_target = &quib_elf32_sparc_vec;
  }
  {
    // A full match beats any number of weak ones, whatever the priorities.
    quibtest::registry_scope registry({&fake[2], &fake[4], &fake[0]});
    for (probe_config& c : config) c = probe_config{};
    config[2] = probe_config{true, true, true};
    config[0] = probe_config{true, true, true};
    // fake-e alone is a full match (weak false), so it wins despite having the worst priority.
    config[4] = probe_config{true, true, false};
    quib* f = open();
    ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_ARCHIVE));
    EXPECT_EQ(f->target, &fake[4]);
    expect_cleanups(4);
  }
  {
    // Several weak matches: ambiguous without a list, the first with one.
    quibtest::registry_scope registry({&fake[0], &fake[1]});
    for (probe_config& c : config) c = probe_config{};
    config[0] = config[1] = probe_config{true, true, true};
    quib* f = open();
    EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_ARCHIVE));
    EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_AMBIGUOUS);
    expect_untouched(f);
    // The counters are reset before the list call on the same descriptor, so expect_cleanups-style
    // counts start from zero again.
    for (probe_config& c : config) c = probe_config{};
    config[0] = config[1] = probe_config{true, true, true};
    const char** names = nullptr;
    ASSERT_TRUE(quib_format_check_all(f, QUIB_FORMAT_ARCHIVE, &names));
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(f->target, &fake[0]);
  }
}

TEST_F(FormatTest, ArchiveOfNamedBinaryIsNotRecognised) {
  quibtest::registry_scope registry({&fake[0], &quib_binary_vec});
  config[0].accept = true;
  quib* f = open("binary");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_ARCHIVE));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_NOT_RECOGNIZED);
  // When the binary vector is named, archive recognition fails without asking fake-a, and the
  // target stays binary.
  EXPECT_EQ(config[0].calls, 0);
  EXPECT_EQ(f->target, &quib_binary_vec);
}

TEST_F(FormatTest, PlainTextIsNotRecognisedByTheRealRegistry) {
  quib_default_target = &quib_elf32_sparc_vec;
  quib* f = open();
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_NOT_RECOGNIZED);
  EXPECT_EQ(f->target, &quib_elf32_sparc_vec);
}

// ELF32 file headers alone (an executable without sections or program
// headers, or a core file with an empty program header table, which the ELF
// recognisers accept), of either byte order.
std::string elf_header(bool big_endian, uint16_t machine, uint16_t type = 2) {
  // type 2 is ET_EXEC and 4 is ET_CORE. A core gets e_phoff 52 and e_phentsize 32 with e_phnum 0,
  // giving an empty program header table right after the header.
  bool core = type == 4;
  // half writes a 16-bit value low byte first, then swaps the two bytes for big-endian.
  auto half = [&](std::string& s, uint32_t v) {
    char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    if (big_endian) std::swap(b[0], b[1]);
    s.append(b, 2);
  };
  auto word = [&](std::string& s, uint32_t v) {
    if (big_endian) {
      half(s, v >> 16);
      half(s, v & 0xffff);
    } else {
      half(s, v & 0xffff);
      half(s, v >> 16);
    }
  };
  // e_ident is the magic, class 1 (32-bit), the data byte (2 for big-endian, 1 for little-endian),
  // version 1 and nine bytes of padding, 16 bytes in all.
  std::string h(
      "\x7f"
      "ELF\x01",
      5);
  h += big_endian ? '\x02' : '\x01';
  h += '\x01';
  h.append(9, '\0');
  half(h, type);
  half(h, machine);
  // e_version is 1.
  word(h, 1);
  word(h, 0);              // entry
  word(h, core ? 52 : 0);  // phoff
  word(h, 0);              // shoff
  word(h, 0);              // flags
  // e_ehsize is 52. The four zero halves that follow are e_phnum, e_shentsize, e_shnum and
  // e_shstrndx, bringing the header to 52 bytes.
  half(h, 52);
  half(h, core ? 32 : 0);  // phentsize
  for (int i = 0; i < 4; i++) half(h, 0);
  return h;
}

// The count byte covers the two address bytes, the data and the checksum. The checksum is the low
// byte of the ones' complement of the sum of the count, address and data bytes. For example, type
// 9 with no data gives the bytes 03 00 00, sum 3, checksum FC, so the line is "S9030000FC".
std::string srec_line(int type, uint32_t address, const std::string& data) {
  std::string bytes;
  bytes += static_cast<char>(2 + data.size() + 1);
  bytes += static_cast<char>(address >> 8);
  bytes += static_cast<char>(address & 0xff);
  bytes += data;
  uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  bytes += static_cast<char>(~sum & 0xff);
  std::string line = "S" + std::to_string(type);
  static const char digits[] = "0123456789ABCDEF";
  // Each byte is written as two uppercase hex digits, high nibble first.
  for (unsigned char c : bytes) {
    line += digits[c >> 4];
    line += digits[c & 15];
  }
  return line + "\n";
}

// What the real registry makes of inputs of every kind, asked for each
// format: the vector that wins, or the failure with its candidates and the
// messages shown.  Recognisers are ruled out by the file's leading bytes
// before their full checks; the answers must be those of the full checks.
TEST_F(FormatTest, RealRegistryAnswersForEveryKindOfInput) {
  // The default is the SPARC vector, so a failed recognition must leave the target equal to it.
  quib_default_target = &quib_elf32_sparc_vec;
  elflinktest::elf_builder rel;
  rel.add(".text", 1, 6, std::string(8, '\x01'));
  std::string sparc_object = rel.build();
  std::string other_big = sparc_object;
  other_big[19] = 4;  // EM_68K
  std::string sparc_core = elf_header(true, 2, 4);
  std::string sparc_exec = elf_header(true, 2);
  std::string little_exec = elf_header(false, 3);
  std::string wrong_version = sparc_exec;
  // Offset 6 is e_ident's version byte, and only 1 is a known ELF version.
  wrong_version[6] = 2;
  std::string indexed = artest::archive_with_sysv_map({{"f", 0}}, {{"a.o/", sparc_object}});
  artest::builder plain;
  plain.add("a.o/", sparc_object);
  std::string srec = srec_line(0, 0, "hdr") + srec_line(1, 0x100, "\x01\x02\x03\x04") + srec_line(9, 0, "");
  std::string ihex = ":0400000001020304F2\n:00000001FF\n";

  struct input_case {
    const char* what;
    std::string bytes;
    quib_format format;
    const char* winner;      // null: recognition fails
    quib_error error;        // when it fails
    const char* candidates;  // names on ambiguity, space-separated
  };
  const input_case cases[] = {
      {"SPARC object", sparc_object, QUIB_FORMAT_OBJECT, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"SPARC object as archive", sparc_object, QUIB_FORMAT_ARCHIVE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"SPARC object as core", sparc_object, QUIB_FORMAT_CORE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"SPARC executable", sparc_exec, QUIB_FORMAT_OBJECT, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"SPARC core", sparc_core, QUIB_FORMAT_CORE, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"SPARC core as object", sparc_core, QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"other big-endian machine", other_big, QUIB_FORMAT_OBJECT, "elf32-big", QUIB_ERR_NONE, ""},
      {"little-endian machine", little_exec, QUIB_FORMAT_OBJECT, "elf32-little", QUIB_ERR_NONE, ""},
      {"little-endian as archive", little_exec, QUIB_FORMAT_ARCHIVE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"unknown ELF version", wrong_version, QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"ELF header cut short", sparc_object.substr(0, 30), QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED,
       ""},
      {"indexed archive", indexed, QUIB_FORMAT_ARCHIVE, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"archive without index", plain.bytes, QUIB_FORMAT_ARCHIVE, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"archive as object", indexed, QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"archive magic alone", "!<arch>\n", QUIB_FORMAT_ARCHIVE, "elf32-sparc", QUIB_ERR_NONE, ""},
      {"archive magic cut short", "!<arch>", QUIB_FORMAT_ARCHIVE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"S-records", srec, QUIB_FORMAT_OBJECT, "srec", QUIB_ERR_NONE, ""},
      {"S-records as archive", srec, QUIB_FORMAT_ARCHIVE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"Intel Hex", ihex, QUIB_FORMAT_OBJECT, "ihex", QUIB_ERR_NONE, ""},
      {"garbage", "some bytes that no real format claims\n", QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED,
       ""},
      {"empty file", "", QUIB_FORMAT_OBJECT, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
      {"empty file as archive", "", QUIB_FORMAT_ARCHIVE, nullptr, QUIB_ERR_FILE_NOT_RECOGNIZED, ""},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is rewritten for each case, and a fresh descriptor is opened on it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    quib* f = open();
    ASSERT_NE(f, nullptr);
    const char** matching = nullptr;
    quib_set_error(QUIB_ERR_NONE);
    testing::internal::CaptureStderr();
    bool ok = quib_format_check_all(f, c.format, &matching);
    std::string shown = testing::internal::GetCapturedStderr();
    std::string names;
    // The candidate names are joined with single spaces so they can be compared with the
    // candidates field.
    for (const char** m = matching; m && *m; m++) names += std::string(names.empty() ? "" : " ") + *m;
    free(matching);
    EXPECT_EQ(ok, c.winner != nullptr);
    if (ok) {
      EXPECT_STREQ(f->target->name, c.winner);
      EXPECT_EQ(f->format, c.format);
    } else {
      EXPECT_EQ(quib_error_code(), c.error);
      EXPECT_EQ(f->format, QUIB_FORMAT_UNKNOWN);
      EXPECT_EQ(f->target, &quib_elf32_sparc_vec);
    }
    EXPECT_EQ(names, c.candidates);
    // The real recognisers show no messages for any of these inputs.
    EXPECT_EQ(shown, "");
  }
  // A named vector is asked first and alone.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << sparc_object;
  quib* named = open("binary");
  ASSERT_NE(named, nullptr);
  // A named vector is asked alone, so the binary vector takes the ELF object as an object.
  EXPECT_TRUE(quib_format_check(named, QUIB_FORMAT_OBJECT));
  EXPECT_STREQ(named->target->name, "binary");
}

// The first tests that spare those full checks: which recogniser a file's
// leading bytes rule out, and which only the full check can decide.
TEST(FormatFirstTests, LeadingBytesRuleOutRecognisers) {
  // The first test for a recogniser is given only the file's leading bytes. It returns false only
  // when the full check would certainly reject, so true means the full check must decide.
  std::string sparc = elf_header(true, 2);
  std::string sparc_core = elf_header(true, 2, 4);
  std::string m68k = elf_header(true, 4);
  std::string little = elf_header(false, 3);
  // The archive magic is followed by 60 spaces, the size of one member header.
  std::string archive = "!<arch>\n" + std::string(60, ' ');
  std::string thin = "!<thin>\n";
  struct first_case {
    const char* what;
    const quib_target* target;
    quib_format format;
    std::string head;
    bool may_accept;
  };
  const first_case cases[] = {
      {"SPARC object", &quib_elf32_sparc_vec, QUIB_FORMAT_OBJECT, sparc, true},
      {"SPARC core as object", &quib_elf32_sparc_vec, QUIB_FORMAT_OBJECT, sparc_core, false},
      {"SPARC core", &quib_elf32_sparc_vec, QUIB_FORMAT_CORE, sparc_core, true},
      {"SPARC object as core", &quib_elf32_sparc_vec, QUIB_FORMAT_CORE, sparc, false},
      {"other machine for SPARC", &quib_elf32_sparc_vec, QUIB_FORMAT_OBJECT, m68k, false},
      {"other machine for any machine", &quib_elf32_big_vec, QUIB_FORMAT_OBJECT, m68k, true},
      {"little-endian for big", &quib_elf32_big_vec, QUIB_FORMAT_OBJECT, little, false},
      {"little-endian for little", &quib_elf32_little_vec, QUIB_FORMAT_OBJECT, little, true},
      {"header cut short", &quib_elf32_sparc_vec, QUIB_FORMAT_OBJECT, sparc.substr(0, 51), false},
      {"archive as object", &quib_elf32_sparc_vec, QUIB_FORMAT_OBJECT, archive, false},
      {"archive", &quib_elf32_sparc_vec, QUIB_FORMAT_ARCHIVE, archive, true},
      {"thin archive magic alone", &quib_elf32_little_vec, QUIB_FORMAT_ARCHIVE, thin, true},
      {"archive magic cut short", &quib_elf32_sparc_vec, QUIB_FORMAT_ARCHIVE, thin.substr(0, 7), false},
      {"object as archive", &quib_elf32_sparc_vec, QUIB_FORMAT_ARCHIVE, sparc, false},
      {"a vector without archives", &quib_srec_vec, QUIB_FORMAT_ARCHIVE, archive, false},
      {"a recogniser without a first test", &quib_srec_vec, QUIB_FORMAT_OBJECT, sparc, true},
      {"an empty file, same", &quib_ihex_vec, QUIB_FORMAT_OBJECT, "", true},
  };
  for (const first_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recogniser is chosen by the requested format, since a vector has separate object,
    // archive and core checks.
    quib_cleanup (*recogniser)(quib*) = c.format == QUIB_FORMAT_OBJECT    ? c.target->check_format_object
                                        : c.format == QUIB_FORMAT_ARCHIVE ? c.target->check_format_archive
                                                                          : c.target->check_format_core;
    auto head = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size());
    EXPECT_EQ(_quib_recogniser_may_accept(recogniser, c.target, head), c.may_accept);
  }
}

TEST_F(FormatTest, KnownFormatAndBadRequests) {
  quibtest::registry_scope registry({&fake[0]});
  quib_default_target = &fake[0];
  config[0].accept = true;
  quib* f = open();
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  // Checking a file again for its known format succeeds without rerunning the recogniser, so calls
  // stays 1. Asking for another format fails and leaves the previous error code untouched.
  EXPECT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  quib_set_error(QUIB_ERR_NO_SYMBOLS);
  EXPECT_FALSE(quib_format_check(f, QUIB_FORMAT_ARCHIVE));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_NO_SYMBOLS);
  EXPECT_EQ(config[0].calls, 1);

  quib* g = open();
  // A format value of 4 is out of range, and a file set to write only cannot be recognised. Both
  // fail as invalid operations.
  EXPECT_FALSE(quib_format_check(g, static_cast<quib_format>(4)));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  g->direction = QUIB_DIR_WRITE;
  EXPECT_FALSE(quib_format_check(g, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // The direction is set back to read before TearDown closes the file.
  g->direction = QUIB_DIR_READ;
}

TEST_F(FormatTest, ReadWriteFileIsMarkedBegun) {
  quibtest::registry_scope registry({&fake[0]});
  quib_default_target = &fake[0];
  config[0].accept = true;
  quib* f = quib_open_stream_by_name(path_.c_str(), nullptr, "r+b", -1);
  ASSERT_NE(f, nullptr);
  open_.push_back(f);
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  // A file opened for both reading and writing is marked as having output begun once its format is
  // recognised.
  EXPECT_TRUE(f->output_begun);
}

TEST_F(FormatTest, MakingAFormat) {
  quib_default_target = &fake[0];
  quib* f = quib_create_object("made.o", nullptr);
  ASSERT_NE(f, nullptr);
  open_.push_back(f);
  EXPECT_EQ(f->format, QUIB_FORMAT_OBJECT);
  // Setting the format a created object already has succeeds. Setting a different one fails.
  EXPECT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
  EXPECT_FALSE(quib_format_set(f, QUIB_FORMAT_ARCHIVE));

  // A vector that cannot make the format leaves it unknown, and creation fails.
  quib_default_target = &quib_plugin_vec;
  quib_set_error(QUIB_ERR_NONE);
  // A default vector that cannot make the object format makes creation fail as an invalid
  // operation.
  EXPECT_EQ(quib_create_object("refused.o", nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);

  quib* r = open();
  // A file opened for reading cannot have its format set.
  EXPECT_FALSE(quib_format_set(r, QUIB_FORMAT_OBJECT));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

TEST(FormatNames, EveryValue) {
  EXPECT_STREQ(quib_format_name_of(QUIB_FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(quib_format_name_of(QUIB_FORMAT_OBJECT), "object");
  EXPECT_STREQ(quib_format_name_of(QUIB_FORMAT_ARCHIVE), "archive");
  EXPECT_STREQ(quib_format_name_of(QUIB_FORMAT_CORE), "core");
  // Any value past the last format is named "invalid".
  EXPECT_STREQ(quib_format_name_of(4), "invalid");
}

}  // namespace
