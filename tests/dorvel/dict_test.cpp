// Tests of writable CTF dicts: building every kind of type, querying sizes,
// alignment, names, members, enumerators and functions, looking types up by
// name, ID and symbol, snapshots, and serializing and reopening the bytes in
// both byte orders, compressed and not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ctf_test_util.h"

namespace {

struct dict_ptr {
  ctf_dict* d;
  explicit dict_ptr(ctf_dict* dict) : d(dict) {}
  ~dict_ptr() { ctf_dict_close(d); }
  operator ctf_dict*() const { return d; }
};

ctf_dict* new_dict() {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  EXPECT_NE(d, nullptr) << err;
  return d;
}

// IDs of the sample dict's types.
struct sample_ids {
  ctf_id_t i, c, dbl, ptr_s, arr, fn, s, u, e, fwd, td, cv, vol, res, slice, ptr_td, unk;
};

// A dict holding every kind: int, char, double, struct s {int a; char b; int c;
// union {int x; char y;}; enum e k;}, array, function, forward, typedef, the
// qualifiers, a slice, variables and symbols.
sample_ids build_sample(ctf_dict* d) {
  sample_ids t{};
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32}, cenc{CTF_INT_CHAR, 0, 8}, fenc{1, 0, 64};
  t.i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  t.c = ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &cenc);
  t.dbl = ctf_add_float_type(d, CTF_ADD_ROOT, "double", &fenc);
  t.e = ctf_add_enum_type(d, CTF_ADD_ROOT, "e");
  EXPECT_EQ(ctf_add_enum_value(d, t.e, "RED", 1), 0);
  EXPECT_EQ(ctf_add_enum_value(d, t.e, "GREEN", -2), 0);
  t.u = ctf_add_union_type(d, CTF_ADD_ROOT, nullptr);
  EXPECT_EQ(ctf_add_member_aligned(d, t.u, "x", t.i), 0);
  EXPECT_EQ(ctf_add_member_aligned(d, t.u, "y", t.c), 0);
  t.s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
  EXPECT_EQ(ctf_add_member_offset(d, t.s, "a", t.i, 77), 0);  // first member: offset ignored
  EXPECT_EQ(ctf_add_member_aligned(d, t.s, "b", t.c), 0);
  EXPECT_EQ(ctf_add_member_aligned(d, t.s, "c", t.i), 0);
  EXPECT_EQ(ctf_add_member_aligned(d, t.s, "", t.u), 0);
  EXPECT_EQ(ctf_add_member_aligned(d, t.s, "k", t.e), 0);
  t.ptr_s = ctf_add_pointer_type(d, CTF_ADD_ROOT, t.s);
  ctf_array_info ai{t.c, t.i, 10};
  t.arr = ctf_add_array(d, CTF_ADD_ROOT, &ai);
  ctf_func_info fi{t.i, 2, CTF_FUNC_VARARG};
  ctf_id_t args[2] = {t.ptr_s, t.c};
  t.fn = ctf_add_function_type(d, CTF_ADD_ROOT, &fi, args);
  t.fwd = ctf_add_forward_type(d, CTF_ADD_ROOT, "later", CTF_K_UNION);
  t.td = ctf_add_typedef_type(d, CTF_ADD_ROOT, "s_t", t.s);
  t.cv = ctf_add_const_type(d, CTF_ADD_ROOT, t.td);
  t.vol = ctf_add_volatile_type(d, CTF_ADD_ROOT, t.i);
  t.res = ctf_add_restrict_type(d, CTF_ADD_ROOT, t.ptr_s);
  ctf_encoding senc{CTF_INT_SIGNED, 3, 5};
  t.slice = ctf_add_slice_type(d, CTF_ADD_NONROOT, t.i, &senc);
  t.unk = ctf_add_unknown(d, CTF_ADD_ROOT, "mystery");
  EXPECT_EQ(ctf_define_variable(d, "zeta", t.i), 0);
  EXPECT_EQ(ctf_define_variable(d, "alpha", t.s), 0);
  EXPECT_EQ(ctf_add_object_symbol(d, "obj", t.arr), 0);
  EXPECT_EQ(ctf_add_function_symbol(d, "fun", t.fn), 0);
  for (ctf_id_t id :
       {t.i, t.c, t.dbl, t.ptr_s, t.arr, t.fn, t.s, t.u, t.e, t.fwd, t.td, t.cv, t.vol, t.res, t.slice, t.unk})
    EXPECT_NE(id, CTF_ERR) << ctf_last_error(d);
  return t;
}

struct member_seen {
  std::string name;
  uint64_t offset;
};

// Every query the sample answers, the same before and after serialization.
void check_sample(ctf_dict* d, const sample_ids& t) {
  EXPECT_EQ(ctf_size_of(d, t.i), 4);
  EXPECT_EQ(ctf_size_of(d, t.dbl), 8);
  EXPECT_EQ(ctf_size_of(d, t.s), 20);
  EXPECT_EQ(ctf_align_of(d, t.s), 4);
  EXPECT_EQ(ctf_size_of(d, t.u), 4);
  EXPECT_EQ(ctf_size_of(d, t.arr), 10);
  EXPECT_EQ(ctf_size_of(d, t.ptr_s), 4);
  EXPECT_EQ(ctf_size_of(d, t.td), 20);
  EXPECT_EQ(ctf_size_of(d, t.e), 4);
  EXPECT_EQ(ctf_size_of(d, t.fwd), -1);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_INCOMPLETE);
  EXPECT_EQ(ctf_kind_of(d, t.slice), CTF_K_INTEGER);
  EXPECT_EQ(ctf_kind_unsliced(d, t.slice), CTF_K_SLICE);
  EXPECT_EQ(ctf_kind_forwarded(d, t.fwd), CTF_K_UNION);
  EXPECT_EQ(ctf_resolve_type(d, t.cv), t.s);
  EXPECT_EQ(ctf_referenced_type(d, t.res), t.ptr_s);
  EXPECT_EQ(ctf_pointer_to(d, t.s), t.ptr_s);
  EXPECT_EQ(ctf_pointer_to(d, t.td), t.ptr_s);  // through the typedef
  EXPECT_STREQ(ctf_type_raw_name(d, t.s), "s");
  EXPECT_STREQ(ctf_type_raw_name(d, t.ptr_s), "");

  ctf_encoding enc;
  ASSERT_EQ(ctf_encoding_of(d, t.slice, &enc), 0);
  EXPECT_EQ(enc.cte_format, CTF_INT_SIGNED);
  EXPECT_EQ(enc.cte_offset, 3u);
  EXPECT_EQ(enc.cte_bits, 5u);
  ASSERT_EQ(ctf_encoding_of(d, t.e, &enc), 0);
  EXPECT_EQ(enc.cte_bits, 0u);

  ctf_array_info ai;
  ASSERT_EQ(ctf_array_info_of(d, t.arr, &ai), 0);
  EXPECT_EQ(ai.ctr_contents, t.c);
  EXPECT_EQ(ai.ctr_nelems, 10u);

  ctf_func_info fi;
  ASSERT_EQ(ctf_function_info(d, t.fn, &fi), 0);
  EXPECT_EQ(fi.ctc_return, t.i);
  EXPECT_EQ(fi.ctc_argc, 2u);
  EXPECT_EQ(fi.ctc_flags, CTF_FUNC_VARARG);
  ctf_id_t args[4] = {};
  ASSERT_EQ(ctf_function_args(d, t.fn, 4, args), 0);
  EXPECT_EQ(args[0], t.ptr_s);
  EXPECT_EQ(args[1], t.c);

  // Members: a at 0, b at 32, c at 64, the union at 96, k at 128; with descent
  // the union's members follow at its offset.
  std::vector<member_seen> seen;
  ctf_iterator* it = nullptr;
  const char* name;
  ctf_id_t mtype;
  int64_t off;
  while ((off = ctf_member_step(d, t.td, &it, &name, &mtype, CTF_MN_RECURSE)) >= 0)
    seen.push_back({name, static_cast<uint64_t>(off)});
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NEXT_END);
  std::vector<member_seen> want = {{"a", 0}, {"b", 32}, {"c", 64}, {"", 96}, {"x", 96}, {"y", 96}, {"k", 128}};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(seen[i].name, want[i].name) << i;
    EXPECT_EQ(seen[i].offset, want[i].offset) << i;
  }
  EXPECT_EQ(ctf_member_count(d, t.s), 5);
  ctf_member_info mi;
  ASSERT_EQ(ctf_member_lookup(d, t.s, "y", &mi), 0);
  EXPECT_EQ(mi.ctm_type, t.c);
  EXPECT_EQ(mi.ctm_offset, 96u);
  EXPECT_EQ(ctf_member_lookup(d, t.s, "nope", &mi), -1);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NO_MEMBER_NAME);

  int32_t value = 0;
  EXPECT_EQ(ctf_enumerator_value(d, t.e, "GREEN", &value), 0);
  EXPECT_EQ(value, -2);
  EXPECT_STREQ(ctf_enumerator_name(d, t.e, 1), "RED");
  EXPECT_EQ(ctf_enumerator_name(d, t.e, 5), nullptr);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NO_ENUM_NAME);

  // Names.
  struct {
    const char* text;
    ctf_id_t want;
  } names[] = {
      {"int", t.i},      {"struct s", t.s},  {"const struct s *", t.ptr_s},
      {"s_t*", t.ptr_s}, {"enum e", t.e},    {"union later", t.fwd},
      {"int ", t.i},     {"mystery", t.unk},
  };
  for (auto& n : names) EXPECT_EQ(ctf_type_by_name(d, n.text), n.want) << n.text;
  EXPECT_EQ(ctf_type_by_name(d, "struct"), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NO_TYPE);
  EXPECT_EQ(ctf_type_by_name(d, "int **"), CTF_ERR);
  EXPECT_EQ(ctf_type_by_name(d, ""), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_SYNTAX);

  ctf_types_compatible(d, t.i, d, t.e);
  EXPECT_EQ(ctf_types_compatible(d, t.i, d, t.e), 1);
  EXPECT_EQ(ctf_types_compatible(d, t.i, d, t.c), 0);

  // Types in order, hidden ones only on request.
  int visible = 0, all = 0, root = 0;
  it = nullptr;
  while (ctf_type_step(d, &it, &root, 0) != CTF_ERR) visible++;
  it = nullptr;
  while (ctf_type_step(d, &it, &root, 1) != CTF_ERR) all++;
  EXPECT_EQ(all, 16);
  EXPECT_EQ(visible, 15);
}

TEST(CtfDict, BuildsAndQueriesEveryKind) {
  dict_ptr d(new_dict());
  sample_ids t = build_sample(d);
  check_sample(d, t);
  std::vector<std::string> vars;
  ctf_iterator* it = nullptr;
  const char* name;
  while (ctf_variable_step(d, &it, &name) != CTF_ERR) vars.push_back(name);
  EXPECT_EQ(vars, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(ctf_type_of_symbol_name(d, "fun"), t.fn);
}

// A member's room and alignment follow ctf_size_of and ctf_align_of for every
// kind of member type, given an offset or not: one past the struct's end grows
// it by the member's size (by nothing for a type without one), and one placed
// after a char goes to the next multiple of its alignment (an incomplete type
// cannot be placed).
TEST(CtfDict, MemberLayoutFollowsSizeAndAlignment) {
  dict_ptr d(new_dict());
  sample_ids t = build_sample(d);
  ctf_array_info wide{t.dbl, t.i, 3};
  ctf_id_t dbl_array = ctf_add_array(d, CTF_ADD_ROOT, &wide);
  for (ctf_id_t type : {t.i, t.c, t.dbl, t.ptr_s, t.arr, dbl_array, t.fn, t.s, t.u, t.e, t.fwd, t.td, t.cv, t.vol,
                        t.res, t.slice, t.ptr_td, t.unk}) {
    if (type == 0) continue;
    SCOPED_TRACE(type);
    int64_t size = ctf_size_of(d, type);
    int err = size < 0 ? ctf_last_error(d) : 0;
    int64_t align = err ? 0 : ctf_align_of(d, type);
    if (!err && align < 0) err = ctf_last_error(d);
    ASSERT_TRUE(err == 0 || err == CTF_ERR_NON_REPRESENTABLE || err == CTF_ERR_INCOMPLETE) << err;
    if (err) size = align = 0;
    ctf_set_errno(d, 0);

    ctf_id_t given = ctf_add_struct_of_size(d, CTF_ADD_NONROOT, nullptr, 4);
    ASSERT_EQ(ctf_add_member_offset(d, given, "a", t.c, 0), 0);
    ASSERT_EQ(ctf_add_member_offset(d, given, "m", type, 64), 0) << ctf_last_error(d);
    EXPECT_EQ(ctf_size_of(d, given), 8 + size);

    ctf_id_t placed = ctf_add_struct_of_size(d, CTF_ADD_NONROOT, nullptr, 0);
    ASSERT_EQ(ctf_add_member_offset(d, placed, "a", t.c, 0), 0);
    int rc = ctf_add_member_offset(d, placed, "m", type, static_cast<uint64_t>(-1));
    if (err == CTF_ERR_INCOMPLETE) {
      EXPECT_NE(rc, 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << ctf_last_error(d);
    int64_t at = align > 1 ? (1 + align - 1) / align * align : 1;
    ctf_member_info m{};
    ASSERT_EQ(ctf_member_lookup(d, placed, "m", &m), 0);
    EXPECT_EQ(m.ctm_offset, static_cast<uint64_t>(8 * at));
    EXPECT_EQ(ctf_size_of(d, placed), at + size);
  }
}

// A member whose offset is given, or a union's, is not placed by its
// alignment: a chain of structs each holding the one before by value takes
// such members at any depth, though the alignment of its top is deeper than
// the type queries follow.
TEST(CtfDict, GivenOffsetsNeedNoAlignment) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t held = i;
  for (int k = 0; k < 1100; k++) {
    ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, ("s" + std::to_string(k)).c_str());
    uint64_t after = 8 * static_cast<uint64_t>(ctf_size_of(d, held));
    ASSERT_EQ(ctf_add_member_offset(d, s, "m", held, 0), 0) << k << ": " << ctf_last_error(d);
    ASSERT_EQ(ctf_add_member_offset(d, s, "n", i, after), 0) << k << ": " << ctf_last_error(d);
    held = s;
  }
  EXPECT_EQ(ctf_size_of(d, held), 4 * 1100 + 4);
  ctf_id_t u = ctf_add_union_type(d, CTF_ADD_ROOT, "u");
  ASSERT_EQ(ctf_add_member_aligned(d, u, "a", held), 0) << ctf_last_error(d);
  ASSERT_EQ(ctf_add_member_aligned(d, u, "b", held), 0) << ctf_last_error(d);
  EXPECT_EQ(ctf_size_of(d, u), 4 * 1100 + 4);
}

// A struct or union made with room for a given number of members takes more
// than that, and the room asked for any other kind is refused.
TEST(CtfDict, StructsWithRoomForTheirMembers) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  for (uint32_t kind : {CTF_K_STRUCT, CTF_K_UNION}) {
    ctf_id_t s = ctf_add_sou_with_room(d, CTF_ADD_ROOT, kind == CTF_K_STRUCT ? "s" : "u", 160, kind, 2);
    ASSERT_NE(s, CTF_ERR);
    EXPECT_EQ(ctf_kind_of(d, s), static_cast<int>(kind));
    for (int m = 0; m < 40; m++)
      ASSERT_EQ(ctf_add_member_offset(d, s, ("m" + std::to_string(m)).c_str(), i, kind == CTF_K_STRUCT ? 32 * m : 0),
                0);
    EXPECT_EQ(ctf_member_count(d, s), 40);
    ctf_member_info info{};
    ASSERT_EQ(ctf_member_lookup(d, s, "m39", &info), 0);
    EXPECT_EQ(info.ctm_offset, kind == CTF_K_STRUCT ? 32u * 39 : 0u);
    EXPECT_EQ(ctf_size_of(d, s), 160);
  }
  EXPECT_EQ(ctf_add_sou_with_room(d, CTF_ADD_ROOT, "e", 4, CTF_K_ENUM, 2), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NOT_SOU);
}

TEST(CtfDict, AdderRefusals) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t e = ctf_add_enum_type(d, CTF_ADD_ROOT, "e");
  ASSERT_EQ(ctf_add_enum_value(d, e, "A", 0), 0);
  struct {
    const char* what;
    int rc;
    int want;
  } cases[] = {
      {"bad flag", ctf_add_integer_type(d, 2, "x", &ienc) == CTF_ERR ? -1 : 0, CTF_SYS_EINVAL},
      {"empty name", ctf_add_integer_type(d, 1, "", &ienc) == CTF_ERR ? -1 : 0, CTF_ERR_NAME_EMPTY},
      {"duplicate enumerator", ctf_add_enum_value(d, e, "A", 1), CTF_ERR_DUPLICATE},
      {"enumerator on int", ctf_add_enum_value(d, i, "B", 1), CTF_ERR_NOT_ENUM},
      {"member on enum", ctf_add_member_aligned(d, e, "m", i), CTF_ERR_NOT_SOU},
      {"missing type", ctf_add_pointer_type(d, 1, 99) == CTF_ERR ? -1 : 0, CTF_ERR_BAD_ID},
      {"wide slice",
       [&] {
         ctf_encoding w{0, 0, 256};
         return ctf_add_slice_type(d, 0, i, &w) == CTF_ERR ? -1 : 0;
       }(),
       CTF_ERR_SLICE_OVERFLOW},
      {"forward kind", ctf_add_forward_type(d, 1, "f", CTF_K_INTEGER) == CTF_ERR ? -1 : 0, CTF_ERR_NOT_SUE},
      {"unknown conflicts", ctf_add_unknown(d, 1, "int") == CTF_ERR ? -1 : 0, CTF_ERR_CONFLICT},
      {"duplicate variable", (ctf_define_variable(d, "v", i), ctf_define_variable(d, "v", i)), CTF_ERR_DUPLICATE},
      {"non-function symbol", ctf_add_function_symbol(d, "f", i), CTF_ERR_NOT_FUNC},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.rc, -1) << c.what;
    // Each case ran in order, so only the final code of the last one is left;
    // recheck the code by repeating the call where it matters.
  }
  EXPECT_EQ(ctf_add_enum_value(d, e, "A", 1), -1);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_DUPLICATE);
  ctf_encoding w{0, 0, 256};
  EXPECT_EQ(ctf_add_slice_type(d, 0, i, &w), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_SLICE_OVERFLOW);
  EXPECT_EQ(ctf_add_unknown(d, 1, "int"), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_CONFLICT);
}

// Duplicate entry names are refused however many entries a struct, union or
// enum already has, whether the name was added before or after the dict was
// serialized, and a refusal leaves the type as it was.
TEST(CtfDict, ManyEntriesKeepTheirNamesUnique) {
  struct kind_case {
    const char* what;
    ctf_id_t (*make)(ctf_dict*);
    int (*add)(ctf_dict*, ctf_id_t, const char*, ctf_id_t);
  };
  const kind_case kinds[] = {
      {"struct", [](ctf_dict* d) { return ctf_add_struct_type(d, CTF_ADD_ROOT, "s"); },
       [](ctf_dict* d, ctf_id_t t, const char* n, ctf_id_t i) { return ctf_add_member_aligned(d, t, n, i); }},
      {"union", [](ctf_dict* d) { return ctf_add_union_type(d, CTF_ADD_ROOT, "u"); },
       [](ctf_dict* d, ctf_id_t t, const char* n, ctf_id_t i) { return ctf_add_member_aligned(d, t, n, i); }},
      {"enum", [](ctf_dict* d) { return ctf_add_enum_type(d, CTF_ADD_ROOT, "e"); },
       [](ctf_dict* d, ctf_id_t t, const char* n, ctf_id_t) { return ctf_add_enum_value(d, t, n, 7); }},
  };
  constexpr int count = 3000;
  for (const kind_case& k : kinds) {
    SCOPED_TRACE(k.what);
    dict_ptr d(new_dict());
    ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
    ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
    ctf_id_t t = k.make(d);
    std::vector<std::string> names;
    auto refused = [&](const std::string& name) {
      bool ok = k.add(d, t, name.c_str(), i) == -1 && ctf_last_error(d) == CTF_ERR_DUPLICATE;
      return ok && ctf_member_count(d, t) == static_cast<int64_t>(names.size());
    };
    for (int n = 0; n < count; n++) {
      names.push_back("m" + std::to_string(n));
      ASSERT_EQ(k.add(d, t, names.back().c_str(), i), 0) << names.back();
      // Each regime of the check sees a duplicate of the first, a middle and the last name.
      if (n == 3 || n == 10 || n == 40 || n == count - 1) {
        for (const std::string& again : {names.front(), names[names.size() / 2], names.back()})
          EXPECT_TRUE(refused(again)) << again << " after " << names.size();
      }
      // Written once in the middle: the names then come from the written strings.
      if (n == 8) {
        ASSERT_EQ(ctf_dict_serialize(d), 0);
      }
    }
    // Names that differ only at the end, or are prefixes, are distinct.
    for (const char* other : {"m", "m30000", "m1x"}) {
      names.push_back(other);
      EXPECT_EQ(k.add(d, t, other, i), 0) << other;
    }
    EXPECT_TRUE(refused("m1x"));
    EXPECT_TRUE(refused("m5"));

    std::vector<std::string> got;
    ctf_iterator* it = nullptr;
    if (ctf_kind_of(d, t) == CTF_K_ENUM) {
      int32_t v = 0;
      while (const char* e = ctf_enum_step(d, t, &it, &v)) got.push_back(e);
    } else {
      const char* m = nullptr;
      ctf_id_t mt = 0;
      while (ctf_member_step(d, t, &it, &m, &mt, 0) >= 0) got.push_back(m ? m : "(null)");
    }
    EXPECT_EQ(got, names);
  }
}

// Members without a name may repeat; an enumerator's empty name counts as a
// name, in a short enum and in a long one alike.
TEST(CtfDict, UnnamedEntriesInShortAndLongTypes) {
  for (int before : {1, 40}) {
    SCOPED_TRACE(before);
    dict_ptr d(new_dict());
    ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
    ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
    ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
    ctf_id_t e = ctf_add_enum_type(d, CTF_ADD_ROOT, "e");
    for (int n = 0; n < before; n++) {
      std::string name = "x" + std::to_string(n);
      ASSERT_EQ(ctf_add_member_aligned(d, s, name.c_str(), i), 0);
      ASSERT_EQ(ctf_add_enum_value(d, e, name.c_str(), n), 0);
    }
    EXPECT_EQ(ctf_add_member_aligned(d, s, nullptr, i), 0);
    EXPECT_EQ(ctf_add_member_aligned(d, s, "", i), 0);
    EXPECT_EQ(ctf_add_member_aligned(d, s, nullptr, i), 0);
    EXPECT_EQ(ctf_member_count(d, s), before + 3);
    EXPECT_EQ(ctf_add_enum_value(d, e, "", 1), 0);
    EXPECT_EQ(ctf_add_enum_value(d, e, "", 2), -1);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_DUPLICATE);
    EXPECT_EQ(ctf_member_count(d, e), before + 1);
  }
}

TEST(CtfDict, ForwardsPromoteAndStructsWin) {
  dict_ptr d(new_dict());
  ctf_id_t fwd = ctf_add_forward_type(d, CTF_ADD_ROOT, "node", CTF_K_STRUCT);
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "node");
  EXPECT_EQ(s, fwd);
  EXPECT_EQ(ctf_kind_of(d, s), CTF_K_STRUCT);
  EXPECT_EQ(ctf_add_forward_type(d, CTF_ADD_ROOT, "node", CTF_K_STRUCT), s);
  // A hidden type of a name leaves the visible one in the namespace.
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32}, bits{CTF_INT_SIGNED, 0, 3};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_add_integer_type(d, CTF_ADD_NONROOT, "int", &bits);
  EXPECT_EQ(ctf_type_by_name(d, "int"), i);
  // A struct whose first member is a char and second a double aligns as the char.
  ctf_encoding cenc{CTF_INT_CHAR, 0, 8}, fenc{1, 0, 64};
  ctf_id_t c = ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &cenc);
  ctf_id_t dbl = ctf_add_float_type(d, CTF_ADD_ROOT, "double", &fenc);
  ctf_id_t cd = ctf_add_struct_type(d, CTF_ADD_ROOT, "cd");
  ctf_add_member_aligned(d, cd, "c", c);
  ctf_add_member_aligned(d, cd, "d", dbl);
  EXPECT_EQ(ctf_align_of(d, cd), 1);
  EXPECT_EQ(ctf_size_of(d, cd), 16);
}

TEST(CtfDict, CyclicTypedefIsReported) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t td = ctf_add_typedef_type(d, CTF_ADD_ROOT, "loop", i);
  ctf_dyn_type_lookup(d, td)->dtd_size_or_type = td;  // a hostile self-reference
  EXPECT_EQ(ctf_resolve_type(d, td), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_CORRUPT);
  auto diags = ctftest::drain(d);
  ASSERT_FALSE(diags.empty());
  EXPECT_NE(diags[0].text.find("cycle detected"), std::string::npos);
  ctf_id_t zero = ctf_add_typedef_type(d, CTF_ADD_ROOT, "nothing", 0);
  EXPECT_EQ(ctf_resolve_type(d, zero), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NON_REPRESENTABLE);
}

// A struct or union that holds itself through unnamed members (directly, or
// through another type and a typedef) is corrupt: descending member iteration
// stops at the member that closes the loop instead of nesting until a bound,
// and says so before it returns that member.
TEST(CtfDict, MemberDescentIntoItselfIsCorrupt) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t self = ctf_add_struct_type(d, CTF_ADD_ROOT, "self");
  ASSERT_EQ(ctf_add_member_offset(d, self, "a", i, 0), 0);
  ASSERT_EQ(ctf_add_member_offset(d, self, "", i, 32), 0);
  ctf_id_t outer = ctf_add_struct_type(d, CTF_ADD_ROOT, "outer");
  ctf_id_t inner = ctf_add_union_type(d, CTF_ADD_ROOT, "inner");
  ctf_id_t outer_t = ctf_add_typedef_type(d, CTF_ADD_ROOT, "outer_t", outer);
  ASSERT_EQ(ctf_add_member_offset(d, outer, "x", i, 0), 0);
  ASSERT_EQ(ctf_add_member_offset(d, outer, "", inner, 32), 0);
  ASSERT_EQ(ctf_add_member_offset(d, inner, "y", i, 0), 0);
  ASSERT_EQ(ctf_add_member_offset(d, inner, "", i, 0), 0);
  // Hostile edits: the unnamed members are made to name the types that hold them.
  ctf_put_u32(ctf_dyn_type_lookup(d, self)->dtd_vlen + CTF_LMEMBER_SIZE + 8, static_cast<uint32_t>(self));
  ctf_put_u32(ctf_dyn_type_lookup(d, inner)->dtd_vlen + CTF_LMEMBER_SIZE + 8, static_cast<uint32_t>(outer_t));

  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
  ASSERT_NE(bytes, nullptr) << ctf_last_error(d);
  int err = 0;
  ctf_dict* r = ctf_open_raw(bytes, size, nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(r, nullptr) << err;
  for (ctf_dict* dict : {static_cast<ctf_dict*>(d), r}) {
    struct {
      ctf_id_t type;
      std::vector<std::string> names;  // the members returned before the error
    } cases[] = {{self, {"a"}}, {outer, {"x", "", "y"}}, {outer_t, {"x", "", "y"}}};
    for (auto& c : cases) {
      std::vector<std::string> seen;
      ctf_iterator* it = nullptr;
      const char* name;
      while (ctf_member_step(dict, c.type, &it, &name, nullptr, CTF_MN_RECURSE) >= 0) seen.push_back(name);
      EXPECT_EQ(ctf_last_error(dict), CTF_ERR_CORRUPT) << c.type;
      EXPECT_EQ(seen, c.names) << c.type;
      EXPECT_EQ(it, nullptr);
    }
    // Without descent the members are only listed.
    EXPECT_EQ(ctf_member_count(dict, self), 2);
  }
  ctf_dict_close(r);
  free(bytes);
}

TEST(CtfDict, SnapshotsRollBack) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_snapshot_id snap = ctf_take_snapshot(d);
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "gone");
  ctf_add_member_aligned(d, s, "m", i);
  ctf_add_pointer_type(d, CTF_ADD_ROOT, i);
  ctf_define_variable(d, "later", i);
  ASSERT_EQ(ctf_roll_back(d, snap), 0);
  EXPECT_EQ(ctf_type_by_name(d, "struct gone"), CTF_ERR);
  EXPECT_EQ(ctf_pointer_to(d, i), CTF_ERR);
  EXPECT_EQ(ctf_dyn_var_lookup(d, "later"), nullptr);
  ASSERT_EQ(ctf_dict_serialize(d), 0);
  EXPECT_EQ(ctf_roll_back(d, snap), -1);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_OVER_ROLLBACK);
}

// Every name a dict holds, as text: each type's name, its members' names and
// its enumerators' names and values.
std::string names_of(ctf_dict* d, ctf_id_t last) {
  std::string out;
  for (ctf_id_t t = 1; t <= last; t++) {
    const char* n = ctf_type_raw_name(d, t);
    out += std::to_string(t) + ":" + (n ? n : "(null)") + "{";
    int kind = ctf_kind_of(d, t);
    if (kind == CTF_K_STRUCT || kind == CTF_K_UNION) {
      ctf_iterator* it = nullptr;
      const char* m = nullptr;
      ctf_id_t mt = 0;
      while (ctf_member_step(d, t, &it, &m, &mt, 0) >= 0) out += std::string(m ? m : "(null)") + ",";
    } else if (kind == CTF_K_ENUM) {
      ctf_iterator* it = nullptr;
      int32_t v = 0;
      while (const char* e = ctf_enum_step(d, t, &it, &v)) out += std::string(e) + "=" + std::to_string(v) + ",";
    }
    out += "} ";
  }
  return out;
}

// Names added after a roll-back and a serialization, and names that the
// rolled-back types used again, read back right from the writable dict and
// from its written bytes, whatever the order of roll-backs and writes.
TEST(CtfDict, RoundTripsWithRollBacksKeepTheirNames) {
  for (int variant = 0; variant < 4; variant++) {
    SCOPED_TRACE(variant);
    dict_ptr d(new_dict());
    ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
    ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
    ctf_id_t keep = ctf_add_struct_type(d, CTF_ADD_ROOT, "keep");
    ASSERT_EQ(ctf_add_member_aligned(d, keep, "a", i), 0);
    size_t size = 0;
    if (variant & 1) free(ctf_write_mem(d, &size, static_cast<size_t>(-1)));
    ctf_snapshot_id snap = ctf_take_snapshot(d);
    ctf_id_t gone = ctf_add_struct_type(d, CTF_ADD_ROOT, "gone");
    ASSERT_EQ(ctf_add_member_aligned(d, gone, "b", i), 0);
    ASSERT_EQ(ctf_add_member_aligned(d, gone, "a", i), 0);
    ctf_id_t col = ctf_add_enum_type(d, CTF_ADD_ROOT, "col");
    ASSERT_EQ(ctf_add_enum_value(d, col, "red", 1), 0);
    ctf_add_typedef_type(d, CTF_ADD_ROOT, "keep_t", keep);
    ASSERT_EQ(ctf_roll_back(d, snap), 0);
    if (variant & 2) free(ctf_write_mem(d, &size, static_cast<size_t>(-1)));
    ctf_id_t later = ctf_add_struct_type(d, CTF_ADD_ROOT, "later");
    ASSERT_EQ(ctf_add_member_aligned(d, later, "b", i), 0);
    ASSERT_EQ(ctf_add_member_aligned(d, later, "fresh", i), 0);
    ctf_id_t col2 = ctf_add_enum_type(d, CTF_ADD_ROOT, "col2");
    ASSERT_EQ(ctf_add_enum_value(d, col2, "red", 2), 0);
    ASSERT_EQ(ctf_add_enum_value(d, col2, "blue", 3), 0);
    ctf_id_t td = ctf_add_typedef_type(d, CTF_ADD_ROOT, "gone", i);
    ASSERT_NE(td, CTF_ERR);
    const std::string want = "1:int{} 2:keep{a,} 3:later{b,fresh,} 4:col2{red=2,blue=3,} 5:gone{} ";
    EXPECT_EQ(names_of(d, td), want);
    unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(names_of(d, td), want);
    int err = 0;
    ctf_dict* r = ctf_open_raw(bytes, size, nullptr, 0, 0, nullptr, 0, &err);
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(names_of(r, td), want);
    EXPECT_EQ(ctf_type_by_name(r, "struct later"), later);
    EXPECT_EQ(ctf_type_by_name(r, "gone"), td);
    ctf_dict_close(r);
    free(bytes);
  }
}

// A step iterator abandoned before its end is released through the public
// interface (the sanitizer's leak check sees the difference).
TEST(CtfDict, AbandonedIteratorsAreReleased) {
  dict_ptr d(new_dict());
  build_sample(d);
  ctf_iterator* it = nullptr;
  int root = 0;
  ASSERT_NE(ctf_type_step(d, &it, &root, 0), CTF_ERR);
  ASSERT_NE(it, nullptr);
  ctf_iterator_free(it);
  ctf_iterator_free(nullptr);
}

// Serializes the sample and reopens the bytes read-only.
void round_trip(size_t threshold, bool foreign) {
  dict_ptr d(new_dict());
  ASSERT_EQ(ctf_set_cu_name(d, "unit.c"), 0);
  sample_ids t = build_sample(d);
  if (foreign) setenv("DORVEL_WRITE_FOREIGN_ENDIAN", "1", 1);
  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, threshold);
  unsetenv("DORVEL_WRITE_FOREIGN_ENDIAN");
  ASSERT_NE(bytes, nullptr) << ctf_last_error(d);
  EXPECT_EQ(ctf_get_u16(bytes), foreign ? CTF_MAGIC_FOREIGN : CTF_MAGIC);
  EXPECT_EQ(bytes[3] & CTF_F_COMPRESS, threshold == 0 ? CTF_F_COMPRESS : 0);
  EXPECT_EQ(bytes[3] & ~CTF_F_COMPRESS, 0x0a);
  // The writable dict reads like before from its new body, and can grow on.
  check_sample(d, t);
  ctf_encoding lenc{CTF_INT_SIGNED, 0, 64};
  ctf_id_t l = ctf_add_integer_type(d, CTF_ADD_ROOT, "long long", &lenc);
  EXPECT_EQ(ctf_type_by_name(d, "long long"), l);

  int err = 0;
  ctf_dict* r = ctf_open_raw(bytes, size, nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(r, nullptr) << err;
  check_sample(r, t);
  EXPECT_STREQ(ctf_get_cu_name(r), "unit.c");
  EXPECT_EQ(ctf_variable_type(r, "alpha"), t.s);
  EXPECT_EQ(ctf_variable_type(r, "zeta"), t.i);
  EXPECT_EQ(ctf_variable_type(r, "nope"), CTF_ERR);
  // Symbol types need a symbol table; the indexes then find them by name.
  EXPECT_EQ(ctf_type_of_symbol_name(r, "fun"), CTF_ERR);
  EXPECT_EQ(ctf_last_error(r), CTF_ERR_NO_SYMTAB);
  ctf_dict_close(r);
  static const uint8_t symtab[16] = {};
  static const char strtab[] = "\0fun\0obj";
  r = ctf_open_raw(bytes, size, symtab, sizeof symtab, 16, strtab, sizeof strtab, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(ctf_type_of_symbol_name(r, "fun"), t.fn);
  EXPECT_EQ(ctf_type_of_symbol_name(r, "obj"), t.arr);
  std::vector<std::string> funcs;
  ctf_iterator* it = nullptr;
  const char* name;
  while (ctf_symbol_step(r, &it, &name, 1) != CTF_ERR) funcs.push_back(name);
  EXPECT_EQ(funcs, std::vector<std::string>{"fun"});
  ctf_dict_close(r);
  free(bytes);
}

TEST(CtfDict, RoundTripPlain) { round_trip(static_cast<size_t>(-1), false); }
TEST(CtfDict, RoundTripCompressed) { round_trip(0, false); }
TEST(CtfDict, RoundTripForeign) { round_trip(static_cast<size_t>(-1), true); }
TEST(CtfDict, RoundTripForeignCompressed) { round_trip(0, true); }

TEST(CtfDict, CompressionThresholdAndReadOnly) {
  dict_ptr d(new_dict());
  build_sample(d);
  ASSERT_EQ(ctf_dict_serialize(d), 0);
  size_t body = d.d->ctf_body_size, size = 0;
  unsigned char* at = ctf_write_mem(d, &size, body);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at[3] & CTF_F_COMPRESS, CTF_F_COMPRESS);
  unsigned char* above = ctf_write_mem(d, &size, body + 1);
  ASSERT_NE(above, nullptr);
  EXPECT_EQ(above[3] & CTF_F_COMPRESS, 0);
  int err = 0;
  ctf_dict* r = ctf_open_raw(above, size, nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ctf_dict_serialize(r), -1);
  EXPECT_EQ(ctf_last_error(r), CTF_ERR_READ_ONLY);
  EXPECT_STREQ(ctf_error_text(CTF_ERR_READ_ONLY), "CTF container is read-only.");
  ctf_dict_close(r);
  free(at);
  free(above);
}

TEST(CtfDict, PointerTableGrows) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t first = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t last = first;
  for (int n = 0; n < 1100; n++) last = ctf_add_pointer_type(d, CTF_ADD_NONROOT, last);
  EXPECT_GE(d.d->ctf_pointer_table_len, 1280u);
  EXPECT_EQ(ctf_pointer_to(d, last - 1), last);
}

TEST(CtfDict, ChildFindsParentTypes) {
  dict_ptr parent(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(parent, CTF_ADD_ROOT, "int", &ienc);
  size_t psize = 0;
  unsigned char* pbytes = ctf_write_mem(parent, &psize, static_cast<size_t>(-1));
  ASSERT_NE(pbytes, nullptr);
  dict_ptr child(new_dict());
  ASSERT_EQ(ctf_import_parent(child, parent), 0);
  ctf_id_t p = ctf_add_pointer_type(child, CTF_ADD_ROOT, i);
  EXPECT_GT(p, CTF_MAX_PTYPE);
  EXPECT_EQ(ctf_type_by_name(child, "int"), i);
  EXPECT_EQ(ctf_type_by_name(child, "int *"), p);
  EXPECT_EQ(ctf_size_of(child, p), 4);
  free(pbytes);
}

}  // namespace

namespace {

// A link's output: ten reported data objects of which all but the fifth have
// types; the pad is one entry, so the section is written in symbol order.
TEST(CtfDictLink, PaddedObjectSection) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_array_info ai{i, i, 2};
  ctf_id_t arr = ctf_add_array(d, CTF_ADD_ROOT, &ai);
  std::string strtab(1, '\0');
  std::vector<std::string> names;
  std::vector<ctf_link_symbol> syms(11);
  std::vector<uint8_t> elf(16);  // the null symbol
  for (uint32_t n = 1; n <= 10; n++) names.push_back("o" + std::to_string(n));
  for (uint32_t n = 1; n <= 10; n++) {
    uint32_t off = static_cast<uint32_t>(strtab.size());
    strtab += names[n - 1];
    strtab.push_back('\0');
    syms[n] = ctf_link_symbol{names[n - 1].c_str(), 0, 0, n, 1, 1, 0x1000 + n};
    uint8_t e[16] = {};
    ctf_put_u32(e, off);
    ctf_put_u32(e + 4, 0x1000 + n);
    e[12] = 1;  // STT_OBJECT
    ctf_put_u16(e + 14, 1);
    elf.insert(elf.end(), e, e + 16);
    if (n != 5) {
      ASSERT_EQ(ctf_add_object_symbol(d, names[n - 1].c_str(), n % 2 ? i : arr), 0);
    }
  }
  ASSERT_EQ(ctf_define_variable(d, "o1", i), 0);  // described by the symbol table already
  ASSERT_EQ(ctf_define_variable(d, "kept", i), 0);
  d.d->ctf_flags |= CTF_DICT_LINKING;
  d.d->ctf_linker_syms_by_name = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, nullptr);
  d.d->ctf_linker_syms_by_index = static_cast<ctf_link_symbol**>(calloc(11, sizeof(ctf_link_symbol*)));
  d.d->ctf_dynsymmax = 10;
  for (uint32_t n = 1; n <= 10; n++) {
    ctf_dynhash_put(d.d->ctf_linker_syms_by_name, const_cast<char*>(syms[n].st_name), &syms[n]);
    d.d->ctf_linker_syms_by_index[n] = &syms[n];
  }
  EXPECT_EQ(ctf_type_of_symbol(d, 3), i);
  EXPECT_EQ(ctf_type_of_symbol(d, 5), CTF_ERR);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_NO_TYPE_INFO);

  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
  ASSERT_NE(bytes, nullptr) << ctf_last_error(d);
  ctf_header_t h;
  ctf_header_read(bytes, 4, &h);
  EXPECT_EQ(h.cth_flags, 0x0e);
  EXPECT_EQ(h.cth_funcoff - h.cth_objoff, 40u);
  EXPECT_EQ(h.cth_funcidxoff, h.cth_objidxoff);  // no object index
  EXPECT_EQ(h.cth_typeoff - h.cth_varoff, 8u);   // only "kept"

  int err = 0;
  ctf_dict* r = ctf_open_raw(bytes, size, elf.data(), elf.size(), 16, strtab.data(), strtab.size(), &err);
  ASSERT_NE(r, nullptr) << err;
  for (uint32_t n = 1; n <= 10; n++) {
    if (n == 5) {
      EXPECT_EQ(ctf_type_of_symbol(r, n), CTF_ERR);
      EXPECT_EQ(ctf_last_error(r), CTF_ERR_NO_TYPE_INFO);
    } else {
      EXPECT_EQ(ctf_type_of_symbol(r, n), n % 2 ? i : arr) << n;
    }
  }
  EXPECT_EQ(ctf_type_of_symbol_name(r, "o4"), arr);
  EXPECT_EQ(ctf_symbol_index_of(r, "o7"), 7);
  EXPECT_STREQ(ctf_symbol_name_of(r, 9), "o9");
  int stepped = 0;
  ctf_iterator* it = nullptr;
  const char* name;
  while (ctf_symbol_step(r, &it, &name, 0) != CTF_ERR) stepped++;
  EXPECT_EQ(stepped, 9);
  EXPECT_EQ(ctf_variable_type(r, "kept"), i);
  EXPECT_EQ(ctf_variable_type(r, "o1"), CTF_ERR);
  ctf_dict_close(r);
  free(bytes);
}

// An opened dict whose index sections are not marked sorted sorts each on
// first use and finds symbols in both.
TEST(CtfDictLink, UnsortedIndexSections) {
  ctftest::dict_builder b;
  uint32_t n_int = b.str("int"), n_z = b.str("zed"), n_a = b.str("abe"), n_f = b.str("fn");
  b.type(n_int, CTF_K_INTEGER, true, 0, 4);  // 1
  b.data({ctf_int_data(1, 0, 32)});
  b.type(0, CTF_K_FUNCTION, true, 0, 1);  // 2
  ctftest::put32(b.objects, 1);
  ctftest::put32(b.objects, 0xffffffffu);
  ctftest::put32(b.object_index, n_z);
  ctftest::put32(b.object_index, n_a);
  ctftest::put32(b.functions, 2);
  ctftest::put32(b.function_index, n_f);
  b.flags = CTF_F_NEWFUNCINFO;
  std::vector<uint8_t> bytes = b.bytes();
  static const uint8_t symtab[16] = {};
  static const char strtab[] = "";
  int err = 0;
  ctf_dict* r = ctf_open_raw(bytes.data(), bytes.size(), symtab, 16, 16, strtab, 1, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(ctf_type_of_symbol_name(r, "zed"), 1u);
  EXPECT_EQ(ctf_type_of_symbol_name(r, "fn"), 2u);
  EXPECT_EQ(ctf_type_of_symbol_name(r, "nobody"), CTF_ERR);
  EXPECT_EQ(ctf_last_error(r), CTF_ERR_NO_TYPE_INFO);
  // The entry holding all ones is skipped when stepping.
  std::vector<std::string> objects;
  ctf_iterator* it = nullptr;
  const char* name;
  while (ctf_symbol_step(r, &it, &name, 0) != CTF_ERR) objects.push_back(name);
  EXPECT_EQ(objects, std::vector<std::string>{"zed"});
  ctf_dict_close(r);
}

}  // namespace

namespace {

TEST(CtfDictRoundTrip, ChildAndParent) {
  dict_ptr parent(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(parent, CTF_ADD_ROOT, "int", &ienc);
  size_t psize = 0;
  unsigned char* pbytes = ctf_write_mem(parent, &psize, static_cast<size_t>(-1));
  ASSERT_NE(pbytes, nullptr);
  dict_ptr child(new_dict());
  ASSERT_EQ(ctf_import_parent(child, parent), 0);
  ASSERT_EQ(ctf_set_parent_name(child, "shared"), 0);
  ctf_id_t p = ctf_add_pointer_type(child, CTF_ADD_ROOT, i);
  ctf_id_t s = ctf_add_struct_type(child, CTF_ADD_ROOT, "node");
  ASSERT_EQ(ctf_add_member_aligned(child, s, "value", i), 0);
  ASSERT_EQ(ctf_add_member_aligned(child, s, "next", p), 0);
  size_t csize = 0;
  unsigned char* cbytes = ctf_write_mem(child, &csize, 0);
  ASSERT_NE(cbytes, nullptr) << ctf_last_error(child);

  int err = 0;
  ctf_dict* rp = ctf_open_raw(pbytes, psize, nullptr, 0, 0, nullptr, 0, &err);
  ctf_dict* rc = ctf_open_raw(cbytes, csize, nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(rp, nullptr);
  ASSERT_NE(rc, nullptr) << err;
  EXPECT_STREQ(ctf_get_parent_name(rc), "shared");
  EXPECT_EQ(ctf_align_of(rc, s), -1);  // the member types live in the missing parent
  EXPECT_EQ(ctf_last_error(rc), CTF_ERR_NO_PARENT);
  ASSERT_EQ(ctf_import_parent(rc, rp), 0);
  EXPECT_EQ(ctf_size_of(rc, s), 8);
  EXPECT_EQ(ctf_type_by_name(rc, "int *"), p);
  EXPECT_EQ(ctf_type_by_name(rc, "struct node"), s);
  ctf_member_info mi;
  ASSERT_EQ(ctf_member_lookup(rc, s, "next", &mi), 0);
  EXPECT_EQ(mi.ctm_type, p);
  EXPECT_EQ(mi.ctm_offset, 32u);
  ctf_dict_close(rc);
  ctf_dict_close(rp);
  free(pbytes);
  free(cbytes);
}

// Structs from 0x20000000 bytes up use long members; a dict serialized twice,
// with types added in between, keeps all of them.
TEST(CtfDictRoundTrip, LargeStructsAndReserializing) {
  dict_ptr d(new_dict());
  ctf_encoding ienc{CTF_INT_SIGNED, 0, 32};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &ienc);
  ctf_id_t big = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "big", 0x20000000);
  ctf_id_t under = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "under", 0x1fffffff);
  ctf_id_t huge = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "huge", 0x100000000ull);
  for (ctf_id_t s : {big, under, huge}) {
    ASSERT_EQ(ctf_add_member_offset(d, s, "a", i, 0), 0);
    ASSERT_EQ(ctf_add_member_offset(d, s, "b", i, 0x1000), 0);
  }
  ASSERT_EQ(ctf_dict_serialize(d), 0);
  ctf_id_t e = ctf_add_enum_type(d, CTF_ADD_ROOT, "after");
  ASSERT_EQ(ctf_add_enum_value(d, e, "X", 3), 0);
  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
  ASSERT_NE(bytes, nullptr);
  int err = 0;
  ctf_dict* r = ctf_open_raw(bytes, size, nullptr, 0, 0, nullptr, 0, &err);
  ASSERT_NE(r, nullptr) << err;
  struct {
    ctf_id_t type;
    int64_t size;
  } cases[] = {{big, 0x20000000}, {under, 0x1fffffff}, {huge, int64_t{0x100000000}}};
  for (auto& c : cases) {
    EXPECT_EQ(ctf_size_of(r, c.type), c.size);
    ctf_member_info mi;
    ASSERT_EQ(ctf_member_lookup(r, c.type, "b", &mi), 0);
    EXPECT_EQ(mi.ctm_offset, 0x1000u);
    EXPECT_EQ(mi.ctm_type, i);
  }
  int32_t value = 0;
  EXPECT_EQ(ctf_enumerator_value(r, ctf_type_by_name(r, "enum after"), "X", &value), 0);
  EXPECT_EQ(value, 3);
  ctf_dict_close(r);
  free(bytes);
}

}  // namespace
