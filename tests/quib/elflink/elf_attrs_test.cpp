// Object attributes: the encoding of the "gnu" vendor's subsection, the reader
// of hand-made .gnu.attributes sections (good ones, foreign vendors and
// malformed lengths, which are refused with their message instead of being
// looped over), the sorted list of high tags, copying, and the compatibility
// and unknown-tag merges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/elflink/elf-attrs.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/quib_fakes.h"

namespace {

using namespace elflinktest;

constexpr uint32_t SHT_GNU_ATTRIBUTES_TYPE = 0x6ffffff5;

std::string be32(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

// A "gnu" vendor subsection around one Tag_File sub-subsection of body.
std::string gnu_vendor(const std::string& body) {
  std::string file = std::string(1, '\1') + be32(static_cast<uint32_t>(5 + body.size())) + body;
  return be32(static_cast<uint32_t>(4 + 4 + file.size())) + std::string("gnu", 4) + file;
}

// An object whose only section is an attributes section holding bytes.
std::string object_with_attributes(const std::string& bytes) {
  elf_builder b;
  b.add(".gnu.attributes", SHT_GNU_ATTRIBUTES_TYPE, 0, bytes, 0, 0, 0, 1);
  return b.build();
}

struct opened {
  quib* file;
  explicit opened(const std::string& bytes, const char* name = "attrs.o") : file(open_object(bytes, name)) {}
  ~opened() {
    if (file) quib_close_without_writing(file);
  }
  opened(const opened&) = delete;
};

std::string encoded(quib* file) {
  std::string out(elf_attr_section_size(file), '\0');
  if (!out.empty()) quib_elf_set_obj_attr_contents(file, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

TEST(ElfAttributes, OneGnuIntegerEncodesInSixteenBytes) {
  opened f(object_with_attributes(""));
  ASSERT_NE(f.file, nullptr);
  EXPECT_EQ(elf_attr_section_size(f.file), 0u);
  ASSERT_NE(elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 4, 1), nullptr);
  EXPECT_EQ(elf_attr_vendor_size(f.file, ELF_OBJ_ATTR_GNU), 15u);
  // Without a processor vendor name only "gnu" is written.
  EXPECT_EQ(elf_attr_vendor_size(f.file, ELF_OBJ_ATTR_PROC), 0u);
  EXPECT_EQ(encoded(f.file), std::string("A\0\0\0\x0fgnu\0\x01\0\0\0\x07\x04\x01", 16));
}

TEST(ElfAttributes, DefaultsAreNotWrittenUnlessKept) {
  opened f(object_with_attributes(""));
  ASSERT_NE(f.file, nullptr);
  elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 6, 0);
  elf_attr_add_string(f.file, ELF_OBJ_ATTR_GNU, 7, "");
  elf_obj_attribute* wrong = elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 8, 5);
  wrong->type |= ELF_ATTR_TYPE_ERROR;
  EXPECT_EQ(elf_attr_section_size(f.file), 0u);
  elf_obj_attribute* kept = elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 10, 0);
  kept->type |= ELF_ATTR_TYPE_KEEP_DEFAULT;
  EXPECT_EQ(encoded(f.file), std::string("A\0\0\0\x0fgnu\0\x01\0\0\0\x07\x0a\x00", 16));
}

// High tags live in a list sorted by tag (a repeated tag after the first) and
// are written after every array tag; string and integer tags take their forms.
TEST(ElfAttributes, ListTagsFollowArrayTagsInOrder) {
  opened f(object_with_attributes(""));
  ASSERT_NE(f.file, nullptr);
  elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 90, 2);
  elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 78, 1);
  elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 90, 3);
  elf_attr_add_string(f.file, ELF_OBJ_ATTR_GNU, 5, "ab");
  elf_attr_add_int_string(f.file, ELF_OBJ_ATTR_GNU, ELF_TAG_COMPATIBILITY, 1, "gnu");
  elf_attr_add_int(f.file, ELF_OBJ_ATTR_GNU, 200, 0x81);
  std::string body = std::string(
                         "\x05"
                         "ab\0",
                         4) +
                     std::string("\x20\x01gnu\0", 6) + "\x4e\x01" + "\x5a\x02" + "\x5a\x03" +
                     std::string("\xc8\x01\x81\x01", 4);
  EXPECT_EQ(encoded(f.file), "A" + gnu_vendor(body));
  EXPECT_EQ(elf_attr_get_int(f.file, ELF_OBJ_ATTR_GNU, 90), 2u);  // the first of the two
  EXPECT_EQ(elf_attr_get_int(f.file, ELF_OBJ_ATTR_GNU, 91), 0u);
}

struct parse_case {
  const char* what;
  std::string bytes;
  const char* message;  // expected in the captured messages, or null for none
  uint32_t tag4;        // the "gnu" integer tag 4 afterwards
  const char* tag5;     // the "gnu" string tag 5 afterwards (null: none)
};

TEST(ElfAttributes, ReaderTakesGoodSectionsAndRefusesMalformedOnes) {
  std::string good = gnu_vendor("\x04\x07" + std::string("\x05hi\0", 4));
  std::string foreign = be32(12) + std::string("xyz\0", 4) + std::string("\x01\0\0\0", 4);
  std::string zero_sub = be32(15) + std::string("gnu\0", 4) + std::string("\x01\0\0\0\0\x04\x01", 7);
  std::string short_sub = be32(15) + std::string("gnu\0", 4) + std::string("\x01\0\0\0\x03\x04\x01", 7);
  // A sub-subsection of another kind is skipped; the Tag_File one after it is read.
  std::string skipped =
      be32(20) + std::string("gnu\0", 4) + std::string("\x02\0\0\0\x05", 5) + std::string("\x01\0\0\0\x07\x04\x09", 7);
  const parse_case cases[] = {
      {"good", "A" + good, nullptr, 7, "hi"},
      {"no format byte", "B" + good, nullptr, 0, nullptr},
      {"foreign vendor skipped", "A" + foreign + good, nullptr, 7, "hi"},
      {"zero vendor length ends", "A" + be32(0) + good, nullptr, 0, nullptr},
      {"vendor length too small", "A" + be32(4) + good, "attribute section length too small: 4", 0, nullptr},
      {"zero sub-length", "A" + zero_sub, "attribute section length too small: 0", 0, nullptr},
      {"sub-length inside its header", "A" + short_sub, "attribute section length too small: 3", 0, nullptr},
      {"other sub-tag skipped", "A" + skipped, nullptr, 9, nullptr},
      // Lengths past the end are limited to what is there; the string stops at the end.
      {"long lengths",
       "A" + be32(0x7fffffff) + std::string("gnu\0", 4) +
           "\x01\x7f\xff\xff\xff\x04\x02\x05"
           "abc",
       nullptr, 2, "abc"},
      {"name without room", "A" + be32(8) + std::string("gnu\0", 4), nullptr, 0, nullptr},
      {"truncated value", "A" + be32(15) + std::string("gnu\0", 4) + std::string("\x01\0\0\0\x07\x04\x80", 7), nullptr,
       0, nullptr},
  };
  for (const parse_case& c : cases) {
    // Messages of a file being recognised go straight to the error stream.
    ::testing::internal::CaptureStderr();
    opened f(object_with_attributes(c.bytes));
    std::string all = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(f.file, nullptr) << c.what;
    EXPECT_EQ(elf_attr_get_int(f.file, ELF_OBJ_ATTR_GNU, 4), c.tag4) << c.what;
    elf_obj_attributes* t = elf_attr_tables(f.file, false);
    const char* tag5 = t ? t->known[ELF_OBJ_ATTR_GNU][5].s : nullptr;
    if (c.tag5)
      EXPECT_STREQ(tag5 ? tag5 : "<none>", c.tag5) << c.what;
    else
      EXPECT_EQ(tag5, nullptr) << c.what;
    if (c.message) {
      EXPECT_NE(all.find(c.message), std::string::npos) << c.what << ": " << all;
      EXPECT_NE(all.find("attrs.o: error: "), std::string::npos) << c.what << ": " << all;
    } else {
      EXPECT_EQ(all, "") << c.what;
    }
  }
}

TEST(ElfAttributes, ReadThenWrittenGivesTheSameSection) {
  std::string section = "A" + gnu_vendor("\x04\x07" + std::string("\x05hi\0", 4) + std::string("\x20\x01gnu\0", 6) +
                                         std::string("\xd0\x01\x05", 3));
  opened f(object_with_attributes(section));
  ASSERT_NE(f.file, nullptr);
  EXPECT_EQ(encoded(f.file), section);
}

TEST(ElfAttributes, CopyTakesEveryAttribute) {
  opened in(object_with_attributes(
      "A" + gnu_vendor("\x04\x07" + std::string("\x05hi\0", 4) + std::string("\xd0\x01\x05", 3))));
  opened out(object_with_attributes(""), "out.o");
  ASSERT_NE(in.file, nullptr);
  ASSERT_NE(out.file, nullptr);
  _quib_elf_copy_obj_attributes(in.file, out.file);
  EXPECT_EQ(encoded(out.file), encoded(in.file));
  // The copy's strings are its own.
  EXPECT_NE(elf_attr_tables(out.file, false)->known[ELF_OBJ_ATTR_GNU][5].s,
            elf_attr_tables(in.file, false)->known[ELF_OBJ_ATTR_GNU][5].s);
}

struct compat_case {
  uint32_t in_i;
  const char* in_s;
  uint32_t out_i;
  const char* out_s;
  const char* message;  // null: the merge succeeds
};

TEST(ElfAttributes, CompatibilityTagMustAgree) {
  const compat_case cases[] = {
      {0, nullptr, 0, nullptr, nullptr},
      {1, "gnu", 1, "gnu", nullptr},
      {1, "acme", 1, "acme",
       "error: in.o: object has vendor-specific contents that must be processed by the 'acme' "
       "toolchain"},
      {1, "gnu", 0, nullptr, "error: in.o: object tag '1, gnu' is incompatible with tag '0, '"},
      {0, nullptr, 2, "gnu", "error: in.o: object tag '0, ' is incompatible with tag '2, gnu'"},
      {2, "gnu", 2, "gnux", "error: in.o: object tag '2, gnu' is incompatible with tag '2, gnux'"},
  };
  for (const compat_case& c : cases) {
    opened in(object_with_attributes(""), "in.o");
    opened out(object_with_attributes(""), "out.o");
    ASSERT_NE(in.file, nullptr);
    ASSERT_NE(out.file, nullptr);
    if (c.in_s) elf_attr_add_int_string(in.file, ELF_OBJ_ATTR_GNU, ELF_TAG_COMPATIBILITY, c.in_i, c.in_s);
    if (c.out_s) elf_attr_add_int_string(out.file, ELF_OBJ_ATTR_GNU, ELF_TAG_COMPATIBILITY, c.out_i, c.out_s);
    quib_link_context link{};
    link.output = out.file;
    quibtest::capture_messages capture;
    bool ok = elf_attr_merge_compatibility(in.file, &link);
    EXPECT_EQ(ok, c.message == nullptr) << c.in_i << " " << (c.in_s ? c.in_s : "");
    std::string all;
    for (const std::string& m : quibtest::captured_messages()) all += m;
    EXPECT_EQ(all, c.message ? c.message : "");
  }
}

// Processor-vendor tags nobody knows: a differing value is cleared in the
// output, and list tags survive only where both files agree.
TEST(ElfAttributes, UnknownProcessorTagsKeepOnlyWhatBothFilesAgreeOn) {
  opened in(object_with_attributes(""), "in.o");
  opened out(object_with_attributes(""), "out.o");
  ASSERT_NE(in.file, nullptr);
  ASSERT_NE(out.file, nullptr);
  elf_attr_add_int(in.file, ELF_OBJ_ATTR_PROC, 10, 1);
  elf_attr_add_int(out.file, ELF_OBJ_ATTR_PROC, 10, 2);
  elf_attr_add_int(in.file, ELF_OBJ_ATTR_PROC, 12, 3);
  elf_attr_add_int(out.file, ELF_OBJ_ATTR_PROC, 12, 3);
  EXPECT_TRUE(elf_attr_merge_unknown(in.file, out.file, 10));
  EXPECT_TRUE(elf_attr_merge_unknown(in.file, out.file, 12));
  EXPECT_EQ(elf_attr_get_int(out.file, ELF_OBJ_ATTR_PROC, 10), 0u);
  EXPECT_EQ(elf_attr_get_int(out.file, ELF_OBJ_ATTR_PROC, 12), 3u);

  for (uint32_t tag : {80u, 82u, 84u}) elf_attr_add_int(out.file, ELF_OBJ_ATTR_PROC, tag, tag);
  for (uint32_t tag : {82u, 84u, 86u}) elf_attr_add_int(in.file, ELF_OBJ_ATTR_PROC, tag, tag == 84 ? 1 : tag);
  EXPECT_TRUE(elf_attr_merge_unknown_list(in.file, out.file));
  std::vector<uint32_t> left;
  for (elf_obj_attr_node* n = elf_attr_tables(out.file, false)->list[ELF_OBJ_ATTR_PROC]; n; n = n->next)
    left.push_back(n->tag);
  EXPECT_EQ(left, std::vector<uint32_t>{82});
}

}  // namespace
