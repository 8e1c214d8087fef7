// Program property notes: the reader of hand-made .note.gnu.property notes
// (good lists, sizes that do not hold whole properties, corrupt and
// unsupported properties with their warnings), the merge rule of each
// property kind, the note writer, and the choice and filling of the input
// that holds the output's note under the link's settings.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-properties.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/link_client_fake.h"

namespace {

using namespace elflinktest;

// Builds one property entry: pr_type, then pr_datasz as the unpadded data size, then the data,
// zero-padded to a multiple of 4. For example, prop(2, "") is 8 bytes and prop(1, word(0x1000)) is
// 12.
std::string prop(uint32_t type, const std::string& data) {
  std::string s;
  put32(s, type);
  put32(s, static_cast<uint32_t>(data.size()));
  s += data;
  while (s.size() % 4) s.push_back('\0');
  return s;
}
// Four bytes of v as put32 lays them out, the data of a 4-byte property.
std::string word(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

// One GNU note of type 5 around desc (descsz given, or the desc's size).
std::string note(const std::string& desc, int64_t descsz = -1) {
  std::string s;
  put32(s, 4);
  put32(s, static_cast<uint32_t>(descsz < 0 ? desc.size() : static_cast<uint64_t>(descsz)));
  put32(s, 5);
  // std::string("GNU", 4) keeps the terminating zero, so the name is exactly the 4 bytes that
  // namesz claims and desc starts on a 4-byte boundary.
  s += std::string("GNU", 4) + desc;
  while (s.size() % 4) s.push_back('\0');
  return s;
}

// Gives an object whose note section is allocated SHT_NOTE .note.gnu.property holding exactly
// notes; an empty string gives an empty section, which the merge test uses as a file with no
// properties.
std::string object_with_notes(const std::string& notes) {
  elf_builder b;
  b.add(".note.gnu.property", SHT_NOTE, SHF_ALLOC, notes);
  return b.build();
}

using property_list = std::vector<std::pair<uint32_t, uint64_t>>;

// Lists the file's properties in the order the reader linked them, as (type, number), so comparing
// with expected also checks the sort order.
property_list list_of(quib* file) {
  property_list l;
  for (elf_property_node* n = elf_data(file)->properties; n; n = n->next)
    l.emplace_back(n->property.pr_type, n->property.number);
  return l;
}

// One reader case: the raw notes, the properties expected afterwards, and a message that must
// appear in the captured output.
struct read_case {
  const char* what;
  std::string notes;
  property_list expected;
  const char* message;  // expected among the messages, or null for none
};

TEST(ElfProperties, ReaderBuildsTheSortedListAndWarnsAboutCorruptNotes) {
  // Three properties out of type order, so the first case shows the reader sorting them to 1,
  // 0xb0000001, 0xb0008001.
  std::string full = prop(0xb0008001, word(4)) + prop(1, word(0x1000)) + prop(0xb0000001, word(3));
  // Worked sizes for the corrupt cases: 6 bytes cannot hold an 8-byte property header, so nothing
  // is read. prop(2, "") plus one word is 0xc bytes, so the first property is kept and 4 bytes are
  // left over. In the datasz case, 12 bytes of property are followed by a header claiming 0x10
  // data bytes with none left. Stack size and no-copy must have 4 and 0 data bytes, and an AND
  // property 4.
  const read_case cases[] = {
      {"sorted on reading", note(full), {{1, 0x1000}, {0xb0000001, 3}, {0xb0008001, 4}}, nullptr},
      {"twelve bytes of whole properties", note(prop(0xb0000000, word(7))), {{0xb0000000, 7}}, nullptr},
      {"OR values of two notes add up",
       note(prop(0xb0008002, word(1))) + note(prop(0xb0008002, word(4))),
       {{0xb0008002, 5}},
       nullptr},
      {"descriptor of 6 bytes",
       note(prop(2, "").substr(0, 6)),
       {},
       "warning: props.o: corrupt GNU_PROPERTY_TYPE (5) size: 0x6"},
      // A tail too short for another property keeps what was read.
      {"trailing partial property",
       note(prop(2, "") + word(0)),
       {{2, 0}},
       "warning: props.o: corrupt GNU_PROPERTY_TYPE (5) size: 0xc"},
      {"data size past the end",
       note(prop(0xb0000001, word(1)) + word(1) + word(16)),
       {},
       "warning: props.o: corrupt GNU_PROPERTY_TYPE (5) type (0x1) datasz: 0x10"},
      {"stack size of 8 bytes", note(prop(1, word(0) + word(0x1000))), {}, "warning: props.o: corrupt stack size: 0x8"},
      {"no copy on protected with data",
       note(prop(2, word(0))),
       {},
       "warning: props.o: corrupt no copy on protected size: 0x4"},
      {"AND property of 8 bytes",
       note(prop(0xb0000000, word(0) + word(1))),
       {},
       "error: props.o: <corrupt property (0xb0000000) size: 0x8>"},
      {"unknown generic type skipped",
       note(prop(3, word(1)) + prop(0xb0000001, word(1))),
       {{0xb0000001, 1}},
       "warning: props.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x3"},
      {"user type skipped",
       note(prop(0xe0000000, word(1))),
       {},
       "warning: props.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000000"},
      {"processor type without a hook",
       note(prop(0xc0000001, word(1))),
       {},
       "warning: props.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000001"},
  };
  // Each case opens a fresh object, so neither properties nor messages carry over from the case
  // before.
  for (const read_case& c : cases) {
    // Messages of a file being recognised go straight to the error stream.
    ::testing::internal::CaptureStderr();
    // Notes are read while the object is opened, so the capture must wrap the open itself.
    quib* f = open_object(object_with_notes(c.notes), "props.o");
    // Capture ends before the ASSERT, so a failed open cannot leave the test with stderr still
    // captured.
    std::string all = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(list_of(f), c.expected) << c.what;
    // With no message given, the open must print nothing at all, not merely lack one text.
    if (c.message)
      EXPECT_NE(all.find(c.message), std::string::npos) << c.what << ": " << all;
    else
      EXPECT_EQ(all, "") << c.what;
    quib_close_without_writing(f);
  }
}

// Property 0xb0008000 with value 1 sets both indirect_extern_access and no_copy_on_protected on
// the file.
TEST(ElfProperties, IndirectExternAccessMarksTheFile) {
  quib* f = open_object(object_with_notes(note(prop(0xb0008000, word(1)))), "props.o");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(elf_data(f)->indirect_extern_access, 1u);
  EXPECT_EQ(elf_data(f)->no_copy_on_protected, 1u);
  quib_close_without_writing(f);
  // A type 2 property with no data sets only no_copy_on_protected.
  f = open_object(object_with_notes(note(prop(2, ""))), "props.o");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(elf_data(f)->indirect_extern_access, 0u);
  EXPECT_EQ(elf_data(f)->no_copy_on_protected, 1u);
  quib_close_without_writing(f);
}

// One merge case: a is the first input's value and b the other's, where -1 means a null pointer is
// passed for that side. result is the merge's return value; a_after and a_removed are checked only
// when a exists.
struct merge_case {
  const char* what;
  uint32_t type;
  int64_t a;  // -1: absent
  int64_t b;  // -1: absent
  bool result;
  uint64_t a_after;
  bool a_removed;
};

TEST(ElfProperties, EachKindMergesByItsRule) {
  const merge_case cases[] = {
      {"stack: the larger wins", 1, 0x1000, 0x4000, true, 0x4000, false},
      {"stack: a smaller one changes nothing", 1, 0x4000, 0x1000, false, 0x4000, false},
      {"stack: only the other is added", 1, -1, 0x1000, true, 0, false},
      {"stack: only the first stays", 1, 0x1000, -1, false, 0x1000, false},
      {"no copy: only the other is added", 2, -1, 0, true, 0, false},
      {"no copy: present stays", 2, 0, -1, false, 0, false},
      {"OR: bits join", 0xb0008001, 1, 2, true, 3, false},
      {"OR: nothing new", 0xb0008001, 3, 1, false, 3, false},
      {"OR: zero in both goes", 0xb0008001, 0, 0, true, 0, true},
      {"OR: zero alone goes", 0xb0008001, 0, -1, true, 0, true},
      {"OR: only the first stays", 0xb0008001, 2, -1, false, 2, false},
      {"OR: the other's non-zero is added", 0xb0008001, -1, 4, true, 0, false},
      {"OR: the other's zero is not", 0xb0008001, -1, 0, false, 0, false},
      {"AND: common bits stay", 0xb0000001, 3, 6, true, 2, false},
      {"AND: no common bit goes", 0xb0000001, 1, 2, true, 0, true},
      {"AND: same value unchanged", 0xb0000001, 3, 3, false, 3, false},
      {"AND: only the first goes", 0xb0000001, 3, -1, true, 3, true},
      {"AND: only the other is not added", 0xb0000001, -1, 3, false, 0, false},
  };
  // One file stands for both inputs, and the merge is called with a null link context.
  quib* f = open_object(object_with_notes(""), "first.o");
  ASSERT_NE(f, nullptr);
  for (const merge_case& c : cases) {
    // Each side gets a 4-byte numeric property, even when absent; only the pointer passed at the
    // call marks it missing.
    elf_property a{c.type, 4, c.a < 0 ? 0 : static_cast<uint64_t>(c.a), ELF_PROPERTY_NUMBER};
    elf_property b{c.type, 4, c.b < 0 ? 0 : static_cast<uint64_t>(c.b), ELF_PROPERTY_NUMBER};
    bool r = elf_merge_gnu_properties(nullptr, f, f, c.a < 0 ? nullptr : &a, c.b < 0 ? nullptr : &b);
    EXPECT_EQ(r, c.result) << c.what;
    // An absent a was never passed, so its number and kind are left unchecked.
    if (c.a >= 0) {
      EXPECT_EQ(a.number, c.a_after) << c.what;
      EXPECT_EQ(a.pr_kind == ELF_PROPERTY_REMOVE, c.a_removed) << c.what;
    }
  }
  quib_close_without_writing(f);
}

TEST(ElfProperties, WriterPadsEachPropertyToTheClassAlignment) {
  quib* f =
      open_object(object_with_notes(note(prop(1, word(0x2000)) + prop(2, "") + prop(0xb0000001, word(5)))), "props.o");
  ASSERT_NE(f, nullptr);
  // A removed property is not written.
  _quib_elf_get_property(f, 0xb0008001, 4)->pr_kind = ELF_PROPERTY_REMOVE;
  // The expected output is the very note that was read: the writer must reproduce it byte for
  // byte, including the 8-byte type 2 entry with no data, and leave out the property marked
  // removed.
  std::string expected = note(prop(1, word(0x2000)) + prop(2, "") + prop(0xb0000001, word(5)));
  std::string out(expected.size(), '\0');
  // The buffer is exactly the expected size, and 4 is the 32-bit class alignment each property is
  // padded to.
  elf_write_gnu_properties(nullptr, f, reinterpret_cast<uint8_t*>(out.data()), elf_data(f)->properties, out.size(), 4);
  EXPECT_EQ(out, expected);
  // The computed note size must equal the bytes the writer produced.
  EXPECT_EQ(_quib_elf_property_note_size(f, f), expected.size());
  quib_close_without_writing(f);
}

// The link's inputs chained as the front end chains them.
struct small_link {
  linktest::record_scope records;
  std::vector<quib*> files;
  quib_link_context link{};
  // Each input gets 4 bytes of .text, and gets a note section only when its string is non-empty.
  // Inputs are named first.o, second.o, then third.o for any further one.
  explicit small_link(const std::vector<std::string>& notes) {
    quib* previous = nullptr;
    for (size_t i = 0; i < notes.size(); i++) {
      elf_builder b;
      b.add(".text", SHT_PROGBITS, SHF_ALLOC, std::string(4, '\0'));
      if (!notes[i].empty()) b.add(".note.gnu.property", SHT_NOTE, SHF_ALLOC, notes[i]);
      quib* f = open_object(b.build(), i == 0 ? "first.o" : i == 1 ? "second.o" : "third.o");
      EXPECT_NE(f, nullptr);
      files.push_back(f);
      // Inputs are chained through next_input starting at link.first_input; the first file also
      // stands as the output.
      if (previous)
        previous->next_input = f;
      else
        link.first_input = f;
      previous = f;
    }
    link.output = files.empty() ? nullptr : files.front();
    link.client_ops = &linktest::recording_ops();
    link.has_map_file = 1;
    // -1 leaves both settings unset, which the unset case below relies on.
    link.indirect_extern_access = -1;
    link.protected_data_policy = -1;
  }
  // Every input is closed here, so tests must not close the files themselves.
  ~small_link() {
    for (quib* f : files) quib_close_without_writing(f);
  }
  std::string note_of(quib* holder) {
    quib_section* s = holder ? quib_section_by_name(holder, ".note.gnu.property") : nullptr;
    if (!s || !s->contents) return "<none>";
    return std::string(reinterpret_cast<const char*>(s->contents), s->size);
  }
};

TEST(ElfProperties, TheFirstInputWithANoteHoldsTheMergedNote) {
  // The first input has no note, so the second holds the merge: stack 0x1000, and OR values 1 | 2
  // = 3 with the third's.
  small_link l({"", note(prop(1, word(0x1000)) + prop(0xb0008001, word(1))), note(prop(0xb0008001, word(2)))});
  // 0x8000 is larger than the inputs' 0x1000, so the setting wins.
  l.link.stack_size = 0x8000;
  quib* holder = _quib_elf_link_setup_property_notes(&l.link);
  ASSERT_EQ(holder, l.files[1]);
  // The stack size setting raises the merged value.
  EXPECT_EQ(l.note_of(holder), note(prop(1, word(0x8000)) + prop(0xb0008001, word(3))));
  // The other note goes to the absolute section.
  EXPECT_EQ(quib_section_by_name(l.files[2], ".note.gnu.property")->output_section, quib_abs_section);
  // The size is checked first so that calls[1] is in range.
  ASSERT_GE(linktest::record().calls.size(), 3u);
  EXPECT_EQ(linktest::record().calls[1], "map Merging program properties\n");
}

TEST(ElfProperties, IndirectExternAccessSettingShapesTheNote) {
  {
    // Set: without any note, the last input gets one naming the property.
    small_link l({"", ""});
    // Neither input has a note, so the holder is the last input, files[1].
    l.link.indirect_extern_access = 1;
    quib* holder = _quib_elf_link_setup_property_notes(&l.link);
    ASSERT_EQ(holder, l.files[1]);
    EXPECT_EQ(l.note_of(holder), note(prop(0xb0008000, word(1))));
    EXPECT_EQ(quib_section_by_name(holder, ".note.gnu.property")->align_power, 2u);
    EXPECT_EQ(l.link.nocopyreloc, 2);
    EXPECT_EQ(l.link.protected_data_policy, 0);
  }
  {
    // Off: the inputs' bit is cleared.
    small_link l({note(prop(0xb0008000, word(3)))});
    // The input's value 3 becomes 2: bit 1 is cleared and the other bits are kept.
    l.link.indirect_extern_access = 0;
    EXPECT_EQ(l.note_of(_quib_elf_link_setup_property_notes(&l.link)), note(prop(0xb0008000, word(2))));
    EXPECT_EQ(l.link.indirect_extern_access, 0);
  }
  {
    // Unset: an input asking for it turns it on; no copies of protected data.
    small_link l({note(prop(0xb0008000, word(1)))});
    // The setting stays -1 from small_link, so the input's value 1 turns it on.
    EXPECT_EQ(l.note_of(_quib_elf_link_setup_property_notes(&l.link)), note(prop(0xb0008000, word(1))));
    EXPECT_EQ(l.link.indirect_extern_access, 1);
    EXPECT_EQ(l.link.protected_data_policy, 0);
  }
  {
    // Nothing to say: no holder.
    small_link l({"", ""});
    // Unset setting and no notes: there is no holder and null is returned.
    EXPECT_EQ(_quib_elf_link_setup_property_notes(&l.link), nullptr);
  }
}

}  // namespace
