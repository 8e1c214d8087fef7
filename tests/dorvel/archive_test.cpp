// CTF archives: an archive of a parent and two children written by the
// library and read back by the independent decoder member by member; opening
// members by name with their parent imported; iteration order; single-dict
// handles; hostile archives refused at open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "dorvel/ctf_files.h"
#include "dorvel/ctf_test_util.h"
#include "quib/core/byteorder.h"

namespace {

using namespace ctftest;

// Signed, offset 0, 32 bits, which the decoder prints as "enc=1/0/32".
constexpr ctf_encoding int32_enc{CTF_INT_SIGNED, 0, 32};

// .ctf: int, struct s {int x;}; b.c: typedef t int, struct s *; a.c: struct u {t y;}.
struct family {
  // Owns one parent and two children that import it; the constructor builds all three and the
  // destructor closes them.
  ctf_dict* parent = nullptr;
  ctf_dict* b = nullptr;
  ctf_dict* a = nullptr;
  ctf_id_t int_type = 0, s_type = 0;

  family() {
    int err = 0;
    parent = ctf_new_writable_dict(&err);
    int_type = ctf_add_integer_type(parent, CTF_ADD_ROOT, "int", &int32_enc);
    s_type = ctf_add_struct_type(parent, CTF_ADD_ROOT, "s");
    ctf_add_member_aligned(parent, s_type, "x", int_type);
    b = child("b.c");
    ctf_id_t t = ctf_add_typedef_type(b, CTF_ADD_ROOT, "t", int_type);
    ctf_add_pointer_type(b, CTF_ADD_ROOT, s_type);
    ctf_define_variable(b, "bv", t);
    a = child("a.c");
    ctf_id_t u = ctf_add_struct_type(a, CTF_ADD_ROOT, "u");
    ctf_add_member_aligned(a, u, "y", int_type);
  }
  // A new writable dict importing the parent, with ".ctf" recorded as its parent's name and cu as
  // its own compilation-unit name.
  ctf_dict* child(const char* cu) {
    int err = 0;
    ctf_dict* d = ctf_new_writable_dict(&err);
    ctf_import_parent(d, parent);
    ctf_set_parent_name(d, ".ctf");
    ctf_set_cu_name(d, cu);
    return d;
  }
  // The children are closed before the parent they import.
  ~family() {
    ctf_dict_close(a);
    ctf_dict_close(b);
    ctf_dict_close(parent);
  }
};

class Archive : public CtfFiles {
 protected:
  // Resets the library's global state so that one test leaves nothing behind for the next.
  void TearDown() override { ctf_state_reset(); }
  // The family written as an archive in the order .ctf, b.c, a.c.
  std::string write_family(family& f, size_t threshold = static_cast<size_t>(-1)) {
    ctf_dict* dicts[] = {f.parent, f.b, f.a};
    const char* names[] = {".ctf", "b.c", "a.c"};
    // The threshold is passed through: the default SIZE_MAX leaves members uncompressed (decoder
    // flags=a), while 0 compresses them (flags=b in the compressed test).
    EXPECT_EQ(ctf_arc_write(path("fam.ctfa").c_str(), dicts, 3, names, threshold), 0);
    return slurp(path("fam.ctfa"));
  }
};

TEST_F(Archive, ThreeDictsDecodeMemberByMember) {
  family f;
  std::string bytes = write_family(f);
  auto lines = decode("fam.ctfa");
  ASSERT_GE(lines.size(), 2u) << joined(lines);
  // The index lists the names sorted, while the members stay in the order they were written.
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,b.c");
  EXPECT_EQ(lines[1], "members .ctf,b.c,a.c");
  auto parent = dict_lines(lines, ".ctf");
  EXPECT_EQ(types_of(parent), (std::vector<std::string>{"integer int size=4 enc=1/0/32", "struct s size=4 {x:int@0}"}))
      << joined(lines);
  auto b = dict_lines(lines, "b.c");
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], "dict b.c parent=.ctf cu=b.c flags=a types=2");
  EXPECT_EQ(types_of(b), (std::vector<std::string>{"typedef t -> int", "pointer - -> struct s"}));
  EXPECT_TRUE(has_line(b, "V bv t")) << joined(b);
  auto a = dict_lines(lines, "a.c");
  EXPECT_EQ(types_of(a), (std::vector<std::string>{"struct u size=4 {y:int@0}"}));
}

TEST_F(Archive, CompressedMembersDecodeTheSame) {
  family f;
  write_family(f, 0);
  auto lines = decode("fam.ctfa");
  EXPECT_TRUE(has_line(lines, "dict b.c parent=.ctf cu=b.c flags=b types=2")) << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "a.c")), (std::vector<std::string>{"struct u size=4 {y:int@0}"}));
}

TEST_F(Archive, MembersOpenByNameWithTheirParent) {
  family f;
  std::string bytes = write_family(f);
  ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
  int err = 0;
  ctf_archive_handle* h = ctf_arc_bufopen(&view, nullptr, nullptr, &err);
  ASSERT_NE(h, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctf_archive_count(h), 3u);

  ctf_dict* b = ctf_archive_open_member(h, "b.c", &err);
  ASSERT_NE(b, nullptr) << ctf_error_text(err);
  ASSERT_NE(ctf_get_parent(b), nullptr);
  ctf_id_t t = ctf_type_by_name(b, "t");
  ASSERT_NE(t, CTF_ERR);
  EXPECT_EQ(ctf_kind_of(b, ctf_resolve_type(b, t)), CTF_K_INTEGER);
  ctf_id_t s = ctf_type_by_name(b, "struct s");
  ctf_member_info m;
  ASSERT_EQ(ctf_member_lookup(b, s, "x", &m), 0);
  EXPECT_EQ(ctf_variable_type(b, "bv"), t);
  ctf_dict_close(b);

  // A name missing from the index fails with CTF_ERR_ARCHIVE_NO_NAME rather than opening some
  // other member.
  EXPECT_EQ(ctf_archive_open_member(h, "c.c", &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_ARCHIVE_NO_NAME);

  // Iteration follows the index: names sorted, the parent skipped on request.
  std::vector<std::string> seen;
  // The first pass (skip = 0) yields .ctf, a.c, b.c; the second skips the parent and yields a.c,
  // b.c, which gives the five names expected below.
  for (int skip = 0; skip < 2; skip++) {
    ctf_iterator* it = nullptr;
    const char* name;
    while (ctf_dict* d = ctf_archive_next_dict(h, &it, &name, skip, &err)) {
      seen.push_back(name);
      ctf_dict_close(d);
    }
    // A finished iteration reports CTF_ERR_NEXT_END in err instead of leaving it unset.
    EXPECT_EQ(err, CTF_ERR_NEXT_END);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{".ctf", "a.c", "b.c", "a.c", "b.c"}));

  // The cache hands out the same dict again.
  ctf_dict* one = ctf_archive_open_cached(h, "a.c", &err);
  ctf_dict* two = ctf_archive_open_cached(h, "a.c", &err);
  EXPECT_EQ(one, two);
  // Each of the two returned handles is closed, one close per open.
  ctf_dict_close(one);
  ctf_dict_close(two);
  ctf_archive_handle_free(h);
}

TEST_F(Archive, MembersStartOnEightByteBoundaries) {
  family f;
  std::string bytes = write_family(f);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The header fields as this test reads them: member count at byte 16, name-table offset at 24
  // and member-area offset at 32, with 16-byte index entries from byte 40, so three members put
  // the member area at 40 + 48 = 88.
  uint64_t count = quib_get_le64(p + 16), members = quib_get_le64(p + 32);
  ASSERT_EQ(members, 40 + 16 * count);
  uint64_t at = members;
  for (uint64_t i = 0; i < count; i++) {
    ASSERT_EQ(at % 8, 0u);
    uint64_t length = quib_get_le64(p + at);
    // The stored length counts itself and the dict, the gap is zeros.
    for (uint64_t g = at + length; g < ((at + length + 7) & ~uint64_t{7}); g++) EXPECT_EQ(p[g], 0);
    at = (at + length + 7) & ~uint64_t{7};
  }
  // The padded end of the last member must be where the name table starts.
  EXPECT_EQ(at, quib_get_le64(p + 24));
}

TEST_F(Archive, ASingleDictAnswersOnlyToItsOwnName) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &int32_enc);
  auto bytes = serialize(d);
  ctf_dict_close(d);
  ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
  ctf_archive_handle* h = ctf_arc_bufopen(&view, nullptr, nullptr, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ctf_archive_count(h), 1u);
  // An archive made of one plain dict opens it for a null name and for ".ctf" alike.
  for (const char* name : {static_cast<const char*>(nullptr), ".ctf"}) {
    ctf_dict* one = ctf_archive_open_member(h, name, &err);
    ASSERT_NE(one, nullptr);
    EXPECT_NE(ctf_type_by_name(one, "int"), CTF_ERR);
    ctf_dict_close(one);
  }
  EXPECT_EQ(ctf_archive_open_member(h, "x.c", &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_ARCHIVE_NO_NAME);
  ctf_archive_handle_free(h);
}

TEST_F(Archive, DamagedArchivesAreRefusedAtOpen) {
  family f;
  std::string good = write_family(f);
  uint64_t count = 3, names = quib_get_le64(good.data() + 24);
  struct damage {
    const char* what;
    size_t at;
    uint64_t value;
  };
  // Each case overwrites one little-endian 64-bit field of a good archive; bytes 40 and 48 are the
  // first index entry's name offset and member offset.
  const damage cases[] = {
      {"count beyond the bytes", 16, uint64_t{1} << 60},
      {"count one too many", 16, count + 1},
      {"name table beyond the end", 24, good.size() + 1},
      {"member area before the index", 32, 40},
      {"member area beyond the end", 32, good.size() + 8},
      {"name offset beyond the name table", 40, good.size()},
      {"member offset beyond the end", 48, good.size()},
      {"member offset at the last byte", 48, good.size() - 40 - 16 * count - 1},
  };
  for (const damage& c : cases) {
    std::string bytes = good;
    quib_put_le64(c.value, bytes.data() + c.at);
    ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
    int err = 0;
    EXPECT_EQ(ctf_arc_bufopen(&view, nullptr, nullptr, &err), nullptr) << c.what;
    EXPECT_EQ(err, CTF_ERR_CORRUPT) << c.what;
  }
  // A member length of zero, and one beyond the archive.
  for (uint64_t length : {uint64_t{0}, uint64_t{1} << 40}) {
    std::string bytes = good;
    // The first member's length field, at 40 + 16 * 3 = 88.
    quib_put_le64(length, bytes.data() + 40 + 16 * count);
    ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
    int err = 0;
    EXPECT_EQ(ctf_arc_bufopen(&view, nullptr, nullptr, &err), nullptr) << length;
  }
  // A name table without its last NUL.
  std::string bytes = good.substr(0, good.size() - 1);
  ctf_section_view cut{".ctf", bytes.data(), bytes.size(), 1};
  int err = 0;
  EXPECT_EQ(ctf_arc_bufopen(&cut, nullptr, nullptr, &err), nullptr);
  (void)names;
  // Eight bytes of magic are no archive: they are opened as a dict, and fail.
  std::string magic = good.substr(0, 8);
  ctf_section_view short_view{".ctf", magic.data(), magic.size(), 1};
  // Eight bytes are too few for the archive header, so they are tried as a dict, which fails with
  // CTF_ERR_NO_CTF_BUF.
  EXPECT_EQ(ctf_arc_bufopen(&short_view, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NO_CTF_BUF);
}

TEST_F(Archive, ArchiveFilesOpenByPath) {
  family f;
  write_family(f);
  int err = 0;
  ctf_archive_handle* h = ctf_open_path(path("fam.ctfa").c_str(), &err);
  ASSERT_NE(h, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctf_archive_count(h), 3u);
  ctf_archive_handle_free(h);
  // Too short to tell: an empty file fails at once, three bytes through the object path.
  put("empty", std::string());
  put("three", std::string("abc"));
  // Both too-short files fail with CTF_ERR_FMT: the empty one at once, the three-byte one after
  // trying it as an object file.
  EXPECT_EQ(ctf_open_path(path("empty").c_str(), &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_FMT);
  EXPECT_EQ(ctf_open_path(path("three").c_str(), &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_FMT);
}

}  // namespace
