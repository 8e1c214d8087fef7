// Tests of C type names: declarator order of qualifiers, pointers, arrays and
// function types, transparent typedefs and slices, and truncation into buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ctf_test_util.h"

namespace {

// Copies the name ctf_type_name_new allocates, then frees it; a null result becomes "<null>", so a
// failed lookup shows up as a mismatched string in the expectation.
std::string name_of(ctf_dict* d, ctf_id_t t) {
  char* n = ctf_type_name_new(d, t);
  std::string s = n ? n : "<null>";
  free(n);
  return s;
}

TEST(CtfDecl, DeclaratorOrder) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ASSERT_NE(d, nullptr);
  ctf_encoding ie{CTF_INT_SIGNED, 0, 32}, ce{CTF_INT_CHAR, 0, 8};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ie);
  ctf_id_t c = ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &ce);
  ctf_id_t ci = ctf_add_const_type(d, CTF_ADD_ROOT, i);
  ctf_array_info a3{i, i, 3}, ap{0, i, 3};
  ctf_id_t arr3 = ctf_add_array(d, CTF_ADD_ROOT, &a3);
  ctf_id_t pc = ctf_add_pointer_type(d, CTF_ADD_ROOT, c);
  // ap was declared with no contents; it gets the pointer to char only once pc exists, so its case
  // expects "char *[3]".
  ap.ctr_contents = pc;
  ctf_array_info a2{arr3, i, 2};
  ctf_func_info fi{i, 1, CTF_FUNC_VARARG};
  ctf_id_t fargs[1] = {i};
  ctf_id_t fn = ctf_add_function_type(d, CTF_ADD_ROOT, &fi, fargs);
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
  ctf_id_t fwd = ctf_add_forward_type(d, CTF_ADD_ROOT, "u", CTF_K_UNION);
  ctf_id_t anon = ctf_add_typedef_type(d, CTF_ADD_ROOT, "t", i);
  // Clearing the stored name leaves a typedef without a name, which the cases expect to print as
  // its target, "int".
  ctf_dyn_type_lookup(d, anon)->dtd_name = 0;  // a typedef without a name
  ctf_encoding se{CTF_INT_SIGNED, 0, 3};
  // A non-root 3-bit slice of int; its case expects the name of the sliced type.
  ctf_id_t slice = ctf_add_slice_type(d, CTF_ADD_NONROOT, i, &se);
  struct {
    ctf_id_t type;
    const char* want;
  } cases[] = {
      {ctf_add_pointer_type(d, CTF_ADD_ROOT, ci), "const int *"},
      {ctf_add_pointer_type(d, CTF_ADD_ROOT, arr3), "int (*)[3]"},
      {ctf_add_array(d, CTF_ADD_ROOT, &ap), "char *[3]"},
      {fn, "int (*) (int, ...)"},
      {ctf_add_array(d, CTF_ADD_ROOT, &a2), "int [3][2]"},
      {s, "struct s"},
      {fwd, "union u"},
      {anon, "int"},
      {slice, "int"},
      {ctf_add_unknown(d, CTF_ADD_ROOT, "odd"), "(nonrepresentable type odd)"},
  };
  for (auto& t : cases) EXPECT_EQ(name_of(d, t.type), t.want) << t.want;

  // Five bytes hold four characters and the terminator: the call returns the full length 10,
  // writes "abcd" and records CTF_ERR_NAME_LEN, and ctf_type_name_into gives null for the same
  // buffer.
  char buf[5];
  ctf_id_t longname = ctf_add_typedef_type(d, CTF_ADD_ROOT, "abcdefghij", i);
  EXPECT_EQ(ctf_type_name_length(d, longname, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NAME_LEN);
  EXPECT_EQ(ctf_type_name_into(d, longname, buf, sizeof buf), nullptr);
  char big[32];
  EXPECT_STREQ(ctf_type_name_into(d, longname, big, sizeof big), "abcdefghij");
  // Both a null dict and an id that is not in the dict (999) give null; the second also records
  // CTF_ERR_BAD_ID.
  EXPECT_EQ(ctf_type_name_new(nullptr, CTF_ERR), nullptr);
  EXPECT_EQ(ctf_type_name_new(d, 999), nullptr);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_BAD_ID);
  ctf_dict_close(d);
}

}  // namespace
