// Copying types between dicts: every type of a dict made by the host
// compiler (gcc -gctf, assembled by llvm-mc) copied into an empty dict decodes
// the same as the source in the independent decoder; and the rules for types
// the destination already has.
#include <gtest/gtest.h>

#include <algorithm>

#include "dorvel/ctf_files.h"
#include "dorvel/ctf_test_util.h"

namespace {

using namespace ctftest;

// The source holds a self-referencing struct with a bit-field, a union, an enum with an explicit
// value, a typedef, qualifiers, a pointer, an array, a function pointer and a function, so the
// section has many kinds of type to copy.
constexpr const char* source = R"(struct node { struct node *next; int v; unsigned flag:3; };
union u { int i; float f; };
enum color { RED, GREEN = 5, BLUE };
typedef struct node node_t;
const volatile int cvi;
node_t *head;
int table[10];
enum color paint;
union u un;
char *(*fp)(int, const char *);
int sum(int a, int b) { return a + b + head->v; }
)";

class Copy : public CtfFiles {
 protected:
  void TearDown() override { ctf_state_reset(); }
  // g.ctf: the .ctf section gcc makes for the source.
  void gcc_dict() {
    put("g.c", source);
    // gcc makes only assembly here; llvm-mc assembles it for x86_64, and the .ctf section is then
    // written out as g.ctf.
    auto r = in_dir("gcc -S -gctf -O1 g.c -o g.s && " + std::string(EK_LLVM_MC) +
                    " -triple=x86_64 -filetype=obj g.s -o g.o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = dump_section("g.o", ".ctf", "g.ctf");
    ASSERT_EQ(r.status, 0) << r.output;
  }
};

TEST_F(Copy, EveryTypeOfAGccDictCopiesIntoAnEmptyOne) {
  gcc_dict();
  std::string bytes = slurp(path("g.ctf"));
  int err = 0;
  ctf_dict* src = ctf_open_raw(bytes.data(), bytes.size(), nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(src, nullptr) << ctf_error_text(err);
  ctf_dict* dst = ctf_new_writable_dict(&err);
  ctf_iterator* it = nullptr;
  ctf_id_t type;
  int copied = 0;
  // Each type of the source is copied on its own; a failure is reported with the destination's
  // last error and the loop goes on.
  while ((type = ctf_type_step(src, &it, nullptr, 1)) != CTF_ERR) {
    EXPECT_NE(ctf_copy_type(dst, src, type), CTF_ERR) << type << ": " << ctf_error_text(ctf_last_error(dst));
    copied++;
  }
  // More than 15 types must have been seen, so an almost empty section cannot pass.
  EXPECT_GT(copied, 15);
  put("copy.ctf", serialize(dst));
  ctf_dict_close(dst);
  ctf_dict_close(src);

  auto want = types_of(decode("g.ctf"));
  auto got = types_of(decode("copy.ctf"));
  // types_of drops the type IDs and the copy may order types differently, so both lists are sorted
  // and compared as collections of lines.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << "copy:\n" << joined(got) << "source:\n" << joined(want);
}

ctf_encoding int32{CTF_INT_SIGNED, 0, 32};

TEST_F(Copy, ASelfReferenceThroughAPointerEnds) {
  int err = 0;
  ctf_dict* src = ctf_new_writable_dict(&err);
  ctf_id_t node = ctf_add_struct_of_size(src, CTF_ADD_ROOT, "node", 8);
  ctf_id_t ptr = ctf_add_pointer_type(src, CTF_ADD_ROOT, node);
  ctf_add_member_offset(src, node, "next", ptr, 0);
  ctf_add_member_offset(src, node, "v", ctf_add_integer_type(src, CTF_ADD_ROOT, "int", &int32), 32);
  ctf_dict* dst = ctf_new_writable_dict(&err);
  // A forward of the name in the destination becomes the struct.
  ctf_id_t fwd = ctf_add_forward_type(dst, CTF_ADD_ROOT, "node", CTF_K_STRUCT);
  ctf_id_t copied = ctf_copy_type(dst, src, ptr);
  ASSERT_NE(copied, CTF_ERR) << ctf_error_text(ctf_last_error(dst));
  EXPECT_EQ(ctf_referenced_type(dst, copied), fwd);
  EXPECT_EQ(ctf_kind_of(dst, fwd), CTF_K_STRUCT);
  ctf_member_info m;
  ASSERT_EQ(ctf_member_lookup(dst, fwd, "next", &m), 0);
  // The copied struct's next member points to the copied pointer, so the cycle is closed through
  // the existing ID.
  EXPECT_EQ(m.ctm_type, copied);
  // Copying again finds what was copied.
  EXPECT_EQ(ctf_copy_type(dst, src, ptr), copied);
  ctf_dict_close(dst);
  ctf_dict_close(src);
}

TEST_F(Copy, ConflictsAreReportedWithTheirReason) {
  int err = 0;
  ctf_dict* src = ctf_new_writable_dict(&err);
  ctf_id_t e = ctf_add_enum_type(src, CTF_ADD_ROOT, "color");
  ctf_add_enum_value(src, e, "RED", 0);
  ctf_add_enum_value(src, e, "GREEN", 1);
  ctf_id_t t = ctf_add_typedef_type(src, CTF_ADD_ROOT, "word", ctf_add_integer_type(src, CTF_ADD_ROOT, "int", &int32));
  ctf_dict* dst = ctf_new_writable_dict(&err);
  ctf_id_t other = ctf_add_enum_type(dst, CTF_ADD_ROOT, "color");
  ctf_add_enum_value(dst, other, "RED", 0);
  ctf_add_enum_value(dst, other, "GREEN", 2);
  ctf_encoding c8{CTF_INT_SIGNED, 0, 8};
  // The destination's "word" names an 8-bit char while the source's names int; the copy is still
  // expected to map to it, because a typedef is matched by name only.
  ctf_id_t word = ctf_add_typedef_type(dst, CTF_ADD_ROOT, "word", ctf_add_integer_type(dst, CTF_ADD_ROOT, "char", &c8));

  // GREEN is 1 in the source and 2 in the destination, so the enum copy fails with
  // CTF_ERR_CONFLICT and leaves two diagnostics, drained below: one naming the value change and
  // one naming the destination's enum ID.
  EXPECT_EQ(ctf_copy_type(dst, src, e), CTF_ERR);
  EXPECT_EQ(ctf_last_error(dst), CTF_ERR_CONFLICT);
  std::vector<std::string> texts;
  for (auto& d : drain(dst)) texts.push_back(d.text);
  EXPECT_TRUE(has_line(texts, "conflict due to enum value change: 1 versus 2")) << joined(texts);
  EXPECT_TRUE(
      has_line(texts, "conflict for enum color against ID " + std::to_string(other) + ": members differ, see above"))
      << joined(texts);
  // A typedef of the name maps without comparing what it names.
  EXPECT_EQ(ctf_copy_type(dst, src, t), word);
  ctf_dict_close(dst);
  ctf_dict_close(src);
}

}  // namespace
