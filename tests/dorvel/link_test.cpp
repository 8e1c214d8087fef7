// The deduplicating CTF link, checked through the independent decoder of the
// serialized result: shared types once in the parent, conflicting ones in the
// children of their units, forwards resolved, cycles through pointers, the
// two sharing methods, variables and the symbol-type sections tied to the
// linker's symbols; and the driver's own rules for inputs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "dorvel/ctf_files.h"
#include "dorvel/ctf_test_util.h"

namespace {

using namespace ctftest;

constexpr ctf_encoding int32{CTF_INT_SIGNED, 0, 32};
constexpr ctf_encoding long32{CTF_INT_SIGNED, 0, 32};
constexpr ctf_encoding char8{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};

using builder = std::function<void(ctf_dict*)>;

// One input: a dict built by the given function, serialized as a compiler
// would leave it in an object, and reopened through the archive layer.
struct input_file {
  std::string name;
  std::vector<unsigned char> bytes;
};

input_file make_input(const std::string& cu, const builder& build) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ctf_set_cu_name(d, cu.c_str());
  build(d);
  input_file f{cu, serialize(d)};
  ctf_dict_close(d);
  return f;
}

ctf_id_t add_int(ctf_dict* d, const char* name = "int", const ctf_encoding& e = int32) {
  return ctf_add_integer_type(d, CTF_ADD_ROOT, name, &e);
}

// struct s {int a; <second> b;}
ctf_id_t add_s(ctf_dict* d, ctf_id_t second) {
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
  ctf_add_member_aligned(d, s, "a", add_int(d));
  ctf_add_member_aligned(d, s, "b", second);
  return s;
}

// A unit with struct s {int a; <second> b;} and a chain of pointers to it.
input_file unit_with_s(const std::string& cu, const char* second, const ctf_encoding& e, int pointers = 1) {
  return make_input(cu, [&](ctf_dict* d) {
    ctf_id_t t = add_s(d, strcmp(second, "int") == 0 ? add_int(d) : add_int(d, second, e));
    for (int i = 0; i < pointers; i++) t = ctf_add_pointer_type(d, CTF_ADD_ROOT, t);
  });
}

class Link : public CtfFiles {
 protected:
  void TearDown() override {
    ctf_dict_close(output);
    ctf_state_reset();
  }
  // Links the inputs with the flags (each input mapped to the unit named in
  // cu_map, when it has one) and returns the serialized output.
  std::vector<unsigned char> link_bytes(const std::vector<input_file>& inputs, int flags,
                                        const std::function<void(ctf_dict*)>& before_serialize = nullptr,
                                        const std::map<std::string, std::string>& cu_map = {}) {
    ctf_dict_close(output);
    int err = 0;
    output = ctf_new_writable_dict(&err);
    for (const input_file& f : inputs) {
      ctf_section_view view{".ctf", f.bytes.data(), f.bytes.size(), 1};
      ctf_archive_handle* h = ctf_arc_bufopen(&view, nullptr, nullptr, &err);
      EXPECT_NE(h, nullptr) << ctf_error_text(err);
      EXPECT_EQ(ctf_link_add_input(output, h, f.name.c_str()), 0);
    }
    for (const auto& [from, to] : cu_map) EXPECT_EQ(ctf_link_map_cu(output, from.c_str(), to.c_str()), 0);
    EXPECT_EQ(ctf_link_merge(output, flags), 0) << ctf_error_text(ctf_last_error(output)) << joined(messages());
    if (before_serialize) before_serialize(output);
    size_t size = 0;
    unsigned char* bytes = ctf_link_serialize(output, &size, 4096);
    EXPECT_NE(bytes, nullptr) << joined(messages());
    if (!bytes) return {};
    std::vector<unsigned char> out(bytes, bytes + size);
    free(bytes);
    return out;
  }
  // Links the inputs with the flags and returns the decoder's lines.
  std::vector<std::string> link(const std::vector<input_file>& inputs, int flags,
                                const std::function<void(ctf_dict*)>& before_serialize = nullptr,
                                const std::map<std::string, std::string>& cu_map = {}) {
    std::vector<unsigned char> bytes = link_bytes(inputs, flags, before_serialize, cu_map);
    if (bytes.empty()) return {};
    put("out.ctf", bytes);
    return decode("out.ctf");
  }
  using dicts = std::map<std::string, std::vector<std::string>>;  // dict name -> its types
  // The decoded output has exactly these dicts (a single one is no archive),
  // each with these types in any order; the children name their units.
  void expect_dicts(const std::vector<std::string>& lines, const dicts& want) {
    ASSERT_FALSE(lines.empty());
    if (want.size() == 1) {
      EXPECT_EQ(lines[0].rfind("dict .ctf ", 0), 0u) << joined(lines);
    } else {
      std::string index = "archive count=" + std::to_string(want.size()) + " model=1 index=.ctf";
      for (const auto& [name, types] : want)
        if (name != ".ctf") index += "," + name;
      EXPECT_EQ(lines[0], index) << joined(lines);
    }
    for (const auto& [name, types] : want) {
      auto got = types_of(want.size() == 1 ? lines : dict_lines(lines, name));
      auto sorted = types;
      std::sort(got.begin(), got.end());
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(got, sorted) << name << "\n" << joined(lines);
      if (name != ".ctf") {
        EXPECT_EQ(dict_lines(lines, name)[0].rfind("dict " + name + " parent=.ctf cu=" + name + " ", 0), 0u)
            << joined(lines);
      }
    }
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& d : drain(output)) out.push_back(d.text);
    return out;
  }
  ctf_dict* output = nullptr;
};

constexpr int share_unconflicted = CTF_LINK_FLAG_OMIT_VARIABLES;
constexpr int share_duplicated = CTF_LINK_FLAG_OMIT_VARIABLES | CTF_LINK_FLAG_SHARE_DUPLICATED;

TEST_F(Link, IdenticalTypesAreSharedOnce) {
  auto build = [](ctf_dict* d) {
    ctf_id_t s = add_s(d, add_int(d, "long", long32));
    ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
  };
  auto lines = link({make_input("a.c", build), make_input("b.c", build)}, share_unconflicted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dict .ctf ", 0), 0u) << "a single dict, no archive\n" << joined(lines);
  auto types = types_of(lines);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"integer int size=4 enc=1/0/32", "integer long size=4 enc=1/0/32",
                                             "pointer - -> struct s", "struct s size=8 {a:int@0, b:long@32}"}))
      << joined(lines);
}

TEST_F(Link, ConflictingStructsGoToTheirUnitsChildren) {
  auto a = unit_with_s("a.c", "int", int32);
  auto b = unit_with_s("b.c", "char", char8);
  auto c = make_input("c.c", [](ctf_dict* d) { add_int(d); });
  auto lines = link({a, b, c}, share_unconflicted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(lines);
  auto parent = types_of(dict_lines(lines, ".ctf"));
  std::sort(parent.begin(), parent.end());
  // The parent refers to the conflicted struct only through one forward.
  EXPECT_EQ(parent, (std::vector<std::string>{"forward s fwd struct", "integer char size=1 enc=3/0/8",
                                              "integer int size=4 enc=1/0/32", "pointer - -> struct s"}))
      << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "a.c")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
  EXPECT_EQ(types_of(dict_lines(lines, "b.c")), (std::vector<std::string>{"struct s size=5 {a:int@0, b:char@32}"}));
  EXPECT_TRUE(has_line(lines, "dict a.c parent=.ctf cu=a.c flags=e types=1")) << joined(lines);
}

// The emission walks every input type of a conflicted hash (the chains kept
// after the hashing), so each unit with the conflicted struct gets its copy.
TEST_F(Link, AConflictedStructInSeveralUnitsGoesToEach) {
  auto lines = link({unit_with_s("a.c", "int", int32), unit_with_s("b.c", "int", int32),
                     unit_with_s("c.c", "int", int32), unit_with_s("d.c", "char", char8)},
                    share_unconflicted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=5 model=1 index=.ctf,a.c,b.c,c.c,d.c") << joined(lines);
  for (const char* unit : {"a.c", "b.c", "c.c"})
    EXPECT_EQ(types_of(dict_lines(lines, unit)), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}))
        << unit << "\n"
        << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "d.c")), (std::vector<std::string>{"struct s size=5 {a:int@0, b:char@32}"}));
}

TEST_F(Link, ForwardsResolveAgainstDefinitions) {
  auto a = make_input("a.c", [](ctf_dict* d) {
    ctf_id_t fwd = ctf_add_forward_type(d, CTF_ADD_ROOT, "s", CTF_K_STRUCT);
    ctf_add_pointer_type(d, CTF_ADD_ROOT, fwd);
  });
  auto b = make_input("b.c", [](ctf_dict* d) {
    ctf_id_t s = add_s(d, add_int(d));
    ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
  });
  auto lines = link({a, b}, share_unconflicted);
  auto types = types_of(lines);
  std::sort(types.begin(), types.end());
  // The forward became the struct: one struct s, and one pointer to it (a
  // pointer to a struct hashes its name alone, so both inputs' pointers are one).
  EXPECT_EQ(types, (std::vector<std::string>{"integer int size=4 enc=1/0/32", "pointer - -> struct s",
                                             "struct s size=8 {a:int@0, b:int@32}"}))
      << joined(lines);
  EXPECT_EQ(lines[0].rfind("dict .ctf ", 0), 0u) << joined(lines);
}

TEST_F(Link, CyclesThroughPointersAreSharedOnce) {
  auto build = [](ctf_dict* d) {
    ctf_id_t node = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "node", 8);
    ctf_id_t ptr = ctf_add_pointer_type(d, CTF_ADD_ROOT, node);
    ctf_add_member_offset(d, node, "next", ptr, 0);
    ctf_add_member_offset(d, node, "v", add_int(d), 32);
  };
  auto lines = link({make_input("a.c", build), make_input("b.c", build), make_input("c.c", build)}, share_unconflicted);
  auto types = types_of(lines);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"integer int size=4 enc=1/0/32", "pointer - -> struct node",
                                             "struct node size=8 {next:struct node *@0, v:int@32}"}))
      << joined(lines);
}

TEST_F(Link, UncommonTypedefsConflictAndSoDoTheirCiters) {
  auto common = [](ctf_dict* d) { ctf_add_typedef_type(d, CTF_ADD_ROOT, "t", add_int(d)); };
  auto odd = make_input("d.c", [](ctf_dict* d) {
    ctf_id_t t = ctf_add_typedef_type(d, CTF_ADD_ROOT, "t", add_int(d, "char", char8));
    ctf_add_pointer_type(d, CTF_ADD_ROOT, t);
  });
  auto lines =
      link({make_input("a.c", common), make_input("b.c", common), make_input("c.c", common), odd}, share_unconflicted);
  EXPECT_EQ(lines[0], "archive count=2 model=1 index=.ctf,d.c") << joined(lines);
  auto parent = types_of(dict_lines(lines, ".ctf"));
  std::sort(parent.begin(), parent.end());
  EXPECT_EQ(parent, (std::vector<std::string>{"integer char size=1 enc=3/0/8", "integer int size=4 enc=1/0/32",
                                              "typedef t -> int"}));
  auto child = types_of(dict_lines(lines, "d.c"));
  std::sort(child.begin(), child.end());
  EXPECT_EQ(child, (std::vector<std::string>{"pointer - -> t", "typedef t -> char"})) << joined(lines);
}

TEST_F(Link, SharingMethodsDecideWhereUnsharedTypesGo) {
  auto a = make_input("a.c", [](ctf_dict* d) { add_int(d); });
  auto b = make_input("b.c", [](ctf_dict* d) {
    ctf_id_t only = ctf_add_struct_type(d, CTF_ADD_ROOT, "only_b");
    ctf_add_member_aligned(d, only, "x", add_int(d));
  });
  auto unconflicted = link({a, b}, share_unconflicted);
  EXPECT_EQ(unconflicted[0].rfind("dict .ctf ", 0), 0u) << joined(unconflicted);
  EXPECT_TRUE(has_line(types_of(unconflicted), "struct only_b size=4 {x:int@0}")) << joined(unconflicted);

  ctf_dict_close(output);
  output = nullptr;
  auto duplicated = link({a, b}, share_duplicated);
  ASSERT_FALSE(duplicated.empty());
  EXPECT_EQ(duplicated[0], "archive count=2 model=1 index=.ctf,b.c") << joined(duplicated);
  EXPECT_EQ(types_of(dict_lines(duplicated, ".ctf")), (std::vector<std::string>{"integer int size=4 enc=1/0/32"}));
  EXPECT_EQ(types_of(dict_lines(duplicated, "b.c")), (std::vector<std::string>{"struct only_b size=4 {x:int@0}"}));
}

TEST_F(Link, VariablesAreLinkedOnlyWhenAsked) {
  auto a = make_input("a.c", [](ctf_dict* d) { ctf_define_variable(d, "counter", add_int(d)); });
  auto b = make_input("b.c", [](ctf_dict* d) { ctf_define_variable(d, "counter", add_int(d, "char", char8)); });
  auto without = link({a, b}, share_unconflicted);
  for (const std::string& l : without) EXPECT_NE(l.rfind("V ", 0), 0u) << l;
  ctf_dict_close(output);
  output = nullptr;
  // The second definition of the name cannot join the first: it goes to its unit's child.
  auto with = link({a, b}, 0);
  EXPECT_TRUE(has_line(dict_lines(with, ".ctf"), "V counter int")) << joined(with);
  EXPECT_TRUE(has_line(dict_lines(with, "b.c"), "V counter char")) << joined(with);
}

// The linker's string table: "x" at 1, "f" at 3.
const char* strtab_step(uint32_t* offset, void* arg) {
  int& at = *static_cast<int*>(arg);
  static const std::pair<const char*, uint32_t> strings[] = {{"x", 1}, {"f", 3}, {"y", 5}};
  if (at >= 3) return nullptr;
  *offset = strings[at].second;
  return strings[at++].first;
}

TEST_F(Link, SymbolTypesFollowTheLinkersSymbols) {
  auto a = make_input("a.c", [](ctf_dict* d) {
    ctf_id_t i = add_int(d);
    ctf_add_object_symbol(d, "x", i);
    ctf_func_info fi{i, 1, 0};
    ctf_add_function_symbol(d, "f", ctf_add_function_type(d, CTF_ADD_ROOT, &fi, &i));
  });
  auto lines = link({a}, share_unconflicted, [](ctf_dict* out) {
    int at = 0;
    ASSERT_EQ(ctf_link_take_strtab(out, strtab_step, &at), 0);
    // Dynamic symbols 1 to 3: x (data, index 1), y (data without a type), f (function, index 3).
    ctf_link_symbol x{nullptr, 1, 1, 1, 5, 1, 0x100};
    ctf_link_symbol y{nullptr, 5, 1, 2, 5, 1, 0x104};
    ctf_link_symbol f{nullptr, 3, 1, 3, 4, 2, 0x200};
    ctf_link_symbol undefined{nullptr, 1, 1, 4, 0, 1, 0};
    for (auto* s : {&x, &y, &f, &undefined}) ASSERT_EQ(ctf_link_take_symbol(out, s), 0);
    ASSERT_EQ(ctf_link_index_symbols(out), 0);
    EXPECT_NE(out->ctf_linker_syms_by_name, nullptr);
  });
  ASSERT_FALSE(lines.empty());
  // Padded in symbol order: x, then y without a type; f alone in its table.
  EXPECT_EQ(lines[0].rfind("dict .ctf parent=- cu=a.c flags=e ", 0), 0u) << joined(lines);
  EXPECT_TRUE(has_line(lines, "O #0 int")) << joined(lines);
  EXPECT_FALSE(has_line(lines, "O #1 int")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "F #0 int (*)(int)")) << joined(lines);
}

TEST_F(Link, InputRules) {
  int err = 0;
  output = ctf_new_writable_dict(&err);
  // No name: the system's invalid-argument number.
  EXPECT_EQ(ctf_link_add_input(output, nullptr, nullptr), -1);
  EXPECT_EQ(ctf_last_error(output), CTF_SYS_EINVAL);
  // Nothing registered: the merge does nothing.
  EXPECT_EQ(ctf_link_merge(output, 0), 0);
  EXPECT_EQ(output->ctf_link_output_table, nullptr);

  // Two inputs of one name are both linked; the second under a suffixed key.
  auto a = make_input("a.c", [](ctf_dict* d) { add_int(d); });
  auto b = make_input("a.c", [](ctf_dict* d) { add_int(d, "char", char8); });
  std::vector<ctf_archive_handle*> handles;
  for (auto* f : {&a, &b}) {
    ctf_section_view view{".ctf", f->bytes.data(), f->bytes.size(), 1};
    handles.push_back(ctf_arc_bufopen(&view, nullptr, nullptr, &err));
    ASSERT_EQ(ctf_link_add_input(output, handles.back(), "same"), 0);
  }
  EXPECT_NE(ctf_dynhash_get(output->ctf_link_input_table, "same#1"), nullptr);
  ASSERT_EQ(ctf_link_merge(output, share_unconflicted), 0);
  EXPECT_NE(ctf_type_by_name(output, "char"), CTF_ERR);
  EXPECT_NE(ctf_type_by_name(output, "int"), CTF_ERR);
  // After the merge, inputs come too late.
  EXPECT_EQ(ctf_link_add_input(output, nullptr, "late"), -1);
  EXPECT_EQ(ctf_last_error(output), CTF_ERR_LINK_ADD_LATE);
}

TEST_F(Link, OneNamedInputNamesTheOutput) {
  auto lines = link({make_input("only.c", [](ctf_dict* d) { add_int(d); })}, share_unconflicted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dict .ctf parent=- cu=only.c ", 0), 0u) << joined(lines);
}

TEST_F(Link, UnnamedUnitsGetDistinctChildren) {
  auto a = make_input("", [](ctf_dict* d) { add_s(d, add_int(d)); });
  auto b = make_input("", [](ctf_dict* d) { add_s(d, add_int(d, "char", char8)); });
  a.name = "first";
  b.name = "second";
  auto lines = link({a, b}, share_unconflicted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,unnamed-CU,unnamed-CU#0") << joined(lines);
}

TEST_F(Link, CuMappedInputsBecomeOneUnit) {
  auto a = make_input("a.c", [](ctf_dict* d) { add_int(d); });
  auto b = make_input("b.c", [](ctf_dict* d) {
    ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "only_b");
    ctf_add_member_aligned(d, s, "x", add_int(d, "char", char8));
  });
  int err = 0;
  output = ctf_new_writable_dict(&err);
  std::vector<input_file> inputs{a, b};
  for (const input_file& f : inputs) {
    ctf_section_view view{".ctf", f.bytes.data(), f.bytes.size(), 1};
    ASSERT_EQ(ctf_link_add_input(output, ctf_arc_bufopen(&view, nullptr, nullptr, &err), f.name.c_str()), 0);
    ASSERT_EQ(ctf_link_map_cu(output, f.name.c_str(), "merged"), 0);
  }
  ASSERT_EQ(ctf_link_merge(output, share_unconflicted), 0) << joined(messages());
  size_t size = 0;
  unsigned char* bytes = ctf_link_serialize(output, &size, 4096);
  ASSERT_NE(bytes, nullptr);
  spill(path("cu.ctf"), bytes, size);
  free(bytes);
  auto lines = decode("cu.ctf");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dict .ctf parent=- cu=merged ", 0), 0u) << joined(lines);
  auto types = types_of(lines);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"integer char size=1 enc=3/0/8", "integer int size=4 enc=1/0/32",
                                             "struct only_b size=1 {x:char@0}"}))
      << joined(lines);
}

// A previous link's output linked again: its parent ".ctf" and the children
// of its conflicting units come in as one archive, the children's own types
// numbered from the child range and citing the parent's.
TEST_F(Link, PreviousOutputsLinkAgain) {
  auto a = unit_with_s("a.c", "int", int32);
  auto b = unit_with_s("b.c", "char", char8, 2);
  input_file previous{"prev", link_bytes({a, b}, share_unconflicted)};
  put("prev.ctf", previous.bytes);
  auto first = decode("prev.ctf");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(first);
  ASSERT_TRUE(has_line(first, "T 80000001 struct s size=5 {a:int@0, b:char@32}")) << joined(first);
  auto c = unit_with_s("c.c", "long", long32);

  const std::string parent_core[] = {"forward s fwd struct", "integer char size=1 enc=3/0/8",
                                     "integer int size=4 enc=1/0/32"};
  const std::string s_int = "struct s size=8 {a:int@0, b:int@32}", s_char = "struct s size=5 {a:int@0, b:char@32}",
                    s_long = "struct s size=8 {a:int@0, b:long@32}", to_s = "pointer - -> struct s",
                    to_ptr = "pointer - -> struct s *", long_int = "integer long size=4 enc=1/0/32";
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), std::begin(parent_core), std::end(parent_core));
    return more;
  };
  struct relink_case {
    const char* what;
    std::vector<input_file> inputs;
    int flags;
    std::map<std::string, std::string> cu_map;
    dicts want;  // dict name -> its types
  };
  const relink_case cases[] = {
      {"alone, share-unconflicted",
       {previous},
       share_unconflicted,
       {},
       dicts{{".ctf", with({to_s, to_ptr})}, {"a.c", {s_int}}, {"b.c", {s_char}}}},
      {"with another unit, share-unconflicted",
       {previous, c},
       share_unconflicted,
       {},
       dicts{{".ctf", with({to_s, to_ptr, long_int})}, {"a.c", {s_int}}, {"b.c", {s_char}}, {"c.c", {s_long}}}},
      // The pointers only the previous parent has go to the child of its own
      // (unnamed) unit; what the children cite in it stays shared.
      {"alone, share-duplicated",
       {previous},
       share_duplicated,
       {},
       dicts{{".ctf", with({})}, {"a.c", {s_int}}, {"b.c", {s_char}}, {"unnamed-CU", {to_s, to_ptr}}}},
      {"with another unit, share-duplicated",
       {previous, c},
       share_duplicated,
       {},
       dicts{{".ctf", with({to_s})},
             {"a.c", {s_int}},
             {"b.c", {s_char}},
             {"c.c", {long_int, s_long}},
             {"unnamed-CU", {to_ptr}}}},
      // One unit: every struct s in its child, the later ones hidden.
      {"CU-mapped with another unit",
       {previous, c},
       share_unconflicted,
       {{"prev", "m"}, {"c.c", "m"}},
       dicts{{".ctf", with({to_s, to_ptr, long_int})}, {"m", {s_long, s_int + " hidden", s_char + " hidden"}}}},
  };
  for (const relink_case& k : cases) {
    SCOPED_TRACE(k.what);
    expect_dicts(link(k.inputs, k.flags, nullptr, k.cu_map), k.want);
  }
}

// Inputs whose first types are the same bytes: the types they share are one,
// however far the agreement goes, and where the bytes agree but what they
// mean does not (the strings they name, the types they cite further on), the
// types stay apart.  The types each input has of its own sort after the
// shared ones, their names too.
TEST_F(Link, InputsThatBeginAlike) {
  // int, struct node {node *next; int v;}, node *, typedef node_t; then the
  // unit's own struct zz<n> {int v;} and a pointer to it; a variable of
  // type node_t.
  auto alike = [](int n) {
    return make_input("u" + std::to_string(n) + ".c", [n](ctf_dict* d) {
      ctf_id_t i = add_int(d);
      ctf_id_t node = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "node", 8);
      ctf_id_t ptr = ctf_add_pointer_type(d, CTF_ADD_ROOT, node);
      ctf_add_member_offset(d, node, "next", ptr, 0);
      ctf_add_member_offset(d, node, "v", i, 32);
      ctf_define_variable(d, ("var" + std::to_string(n)).c_str(),
                          ctf_add_typedef_type(d, CTF_ADD_ROOT, "node_t", node));
      ctf_id_t own = ctf_add_struct_type(d, CTF_ADD_ROOT, ("zz" + std::to_string(n)).c_str());
      ctf_add_member_aligned(d, own, "v", i);
      ctf_add_pointer_type(d, CTF_ADD_ROOT, own);
    });
  };
  // int and struct s<tag> {int x;}: the same bytes, but for one letter of the
  // struct's name.
  auto lettered = [](const char* cu, const char* tag) {
    return make_input(cu, [tag](ctf_dict* d) {
      ctf_id_t i = add_int(d);
      ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, (std::string("s") + tag).c_str());
      ctf_add_member_aligned(d, s, "x", i);
      ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
    });
  };
  // int, long, struct s {u m;}, s *, typedef u: the same bytes but for the
  // last record, the typedef the struct cites, which names int or long.
  auto citing = [](const char* cu, bool to_long) {
    return make_input(cu, [to_long](ctf_dict* d) {
      ctf_id_t i = add_int(d);
      ctf_id_t l = add_int(d, "long", long32);
      ctf_id_t s = ctf_add_struct_of_size(d, CTF_ADD_ROOT, "s", 4);
      ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
      ctf_add_member_offset(d, s, "m", ctf_add_typedef_type(d, CTF_ADD_ROOT, "u", to_long ? l : i), 0);
    });
  };
  // A forward of struct s and a pointer to it, then int; and in the first
  // unit only, after those, struct s itself (the forward hidden, so that it
  // stays a forward).
  auto forward_s = [](const char* cu, bool defined) {
    return make_input(cu, [defined](ctf_dict* d) {
      ctf_add_pointer_type(d, CTF_ADD_ROOT, ctf_add_forward_type(d, CTF_ADD_NONROOT, "s", CTF_K_STRUCT));
      ctf_id_t i = add_int(d);
      if (defined) ctf_add_member_aligned(d, ctf_add_struct_type(d, CTF_ADD_ROOT, "s"), "x", i);
    });
  };
  auto typedef_t = [](const char* cu, bool to_char) {
    return make_input(cu, [to_char](ctf_dict* d) {
      ctf_id_t t = ctf_add_typedef_type(d, CTF_ADD_ROOT, "t", to_char ? add_int(d, "char", char8) : add_int(d));
      ctf_add_pointer_type(d, CTF_ADD_ROOT, t);
    });
  };
  const std::string integer = "integer int size=4 enc=1/0/32",
                    node = "struct node size=8 {next:struct node *@0, v:int@32}", to_node = "pointer - -> struct node",
                    node_t = "typedef node_t -> struct node";
  auto own = [](int n) {
    std::string z = "zz" + std::to_string(n);
    return std::vector<std::string>{"struct " + z + " size=4 {v:int@0}", "pointer - -> struct " + z};
  };
  auto joined_types = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct alike_case {
    const char* what;
    std::vector<input_file> inputs;
    int flags;
    dicts want;
    std::vector<std::string> variables;  // lines of the output's variables
  };
  const alike_case cases[] = {
      {"shared start, share-unconflicted",
       {alike(0), alike(1), alike(2)},
       0,
       dicts{{".ctf", joined_types({{integer, node, to_node, node_t}, own(0), own(1), own(2)})}},
       {"V var0 node_t", "V var1 node_t", "V var2 node_t"}},
      // What is shared must be seen as used by every input, not by the first alone.
      {"shared start, share-duplicated",
       {alike(0), alike(1), alike(2)},
       share_duplicated,
       dicts{{".ctf", {integer, node, to_node, node_t}}, {"u0.c", own(0)}, {"u1.c", own(1)}, {"u2.c", own(2)}}},
      {"strings that differ at the same offsets",
       {lettered("a.c", "a"), lettered("b.c", "b")},
       share_unconflicted,
       dicts{{".ctf",
              {integer, "struct sa size=4 {x:int@0}", "struct sb size=4 {x:int@0}", "pointer - -> struct sa",
               "pointer - -> struct sb"}}}},
      {"a cited type beyond the bytes that agree",
       {citing("a.c", false), citing("b.c", true)},
       share_unconflicted,
       dicts{{".ctf",
              {integer, "integer long size=4 enc=1/0/32", "forward s fwd struct", "pointer - -> struct s",
               "typedef u -> int"}},
             {"a.c", {"struct s size=4 {m:u@0}"}},
             {"b.c", {"struct s size=4 {m:u@0}", "typedef u -> long"}}}},
      // Named in two units, struct s stays shared although one defines it.
      {"a name seen in two units",
       {forward_s("a.c", true), forward_s("b.c", false)},
       share_duplicated,
       dicts{{".ctf", {"pointer - -> struct s", integer, "struct s size=4 {x:int@0}"}}}},
      // The most used typedef t is shared, counting the uses of every input.
      {"uses counted in every input",
       {typedef_t("d.c", true), typedef_t("a.c", false), typedef_t("b.c", false), typedef_t("c.c", false)},
       share_unconflicted,
       dicts{{".ctf", {integer, "integer char size=1 enc=3/0/8", "typedef t -> int", "pointer - -> t"}},
             {"d.c", {"typedef t -> char", "pointer - -> t"}}}},
  };
  for (const alike_case& k : cases) {
    SCOPED_TRACE(k.what);
    auto lines = link(k.inputs, k.flags);
    expect_dicts(lines, k.want);
    for (const std::string& v : k.variables) EXPECT_TRUE(has_line(lines, v)) << v << "\n" << joined(lines);
  }
}

}  // namespace

namespace {

using namespace ctftest;

// Dicts whose chains of references are as long as the opener takes, one
// reference less and one more.  A chain counts its references and ends at a
// named struct, which other types reach by its name alone.
enum chain_shape { POINTERS, TYPEDEFS, UNNAMED_STRUCTS, ARRAYS, POINTERS_TO_A_NAMED_STRUCT };

// The links from the top of the chain down, each citing the type after it,
// then struct s {int m;} for the last shape, and int: the first type starts
// the longest chain, and hashing from it follows the whole chain at once.
std::vector<unsigned char> chain_dict(chain_shape shape, uint32_t links) {
  dict_builder b;
  b.cu_name = b.str("chain.c");
  bool named_end = shape == POINTERS_TO_A_NAMED_STRUCT;
  uint32_t int_id = links + (named_end ? 2 : 1);
  for (uint32_t next = 2; next <= links + 1; next++) {
    switch (shape) {
      case TYPEDEFS:
        b.type(b.str("t" + std::to_string(next)), CTF_K_TYPEDEF, true, 0, next);
        break;
      case UNNAMED_STRUCTS:
        b.type(0, CTF_K_STRUCT, true, 1, 4);
        b.data({b.str("m"), 0, next});
        break;
      case ARRAYS:
        b.type(0, CTF_K_ARRAY, true, 0, 0);
        b.data({next, int_id, 1});
        break;
      default:
        b.type(0, CTF_K_POINTER, true, 0, next);
        break;
    }
  }
  if (named_end) {
    b.type(b.str("s"), CTF_K_STRUCT, true, 1, 4);
    b.data({b.str("m"), 0, int_id});
  }
  b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
  b.data({ctf_int_data(1, 0, 32)});
  return b.bytes();
}

input_file good_unit(const std::string& cu) {
  return make_input(cu, [](ctf_dict* d) {
    ctf_id_t g = ctf_add_struct_type(d, CTF_ADD_ROOT, "g");
    ctf_add_member_aligned(d, g, "x", add_int(d, "long", long32));
  });
}
const std::vector<std::string> good_types{"integer long size=4 enc=1/0/32", "struct g size=4 {x:long@0}"};

bool has_text(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The opener's check and the deduplicator count a chain alike: what the check
// takes links whole, and what it refuses, linked through the library (which
// does not check), is dropped alone with a warning while the inputs beside it
// are linked.
TEST_F(Link, ReferenceChainsAtTheBound) {
  constexpr uint32_t bound = 1024;
  for (chain_shape shape : {POINTERS, TYPEDEFS, UNNAMED_STRUCTS, ARRAYS, POINTERS_TO_A_NAMED_STRUCT}) {
    for (uint32_t references : {bound - 1, bound, bound + 1}) {
      SCOPED_TRACE("shape " + std::to_string(shape) + ", " + std::to_string(references) + " references");
      bool named_end = shape == POINTERS_TO_A_NAMED_STRUCT;
      // The pointer to the named struct is no reference of the chain.
      uint32_t links = named_end ? references + 1 : references;
      uint32_t types = links + (named_end ? 2 : 1);
      bool takes = references <= bound;
      input_file chain{"chain.o", chain_dict(shape, links)};

      int err = 0;
      ctf_dict* d = ctf_open_raw(chain.bytes.data(), chain.bytes.size(), nullptr, 0, 0, nullptr, 0, &err);
      ASSERT_NE(d, nullptr) << ctf_error_text(err);
      EXPECT_EQ(ctf_check_reference_chains(d), takes ? 0 : CTF_ERR_CORRUPT);
      ctf_dict_close(d);
      std::vector<std::string> said;
      for (auto& m : drain(nullptr)) said.push_back(m.text);
      if (takes) {
        EXPECT_TRUE(said.empty()) << joined(said);
      } else {
        EXPECT_EQ(said, std::vector<std::string>{"type 0x1 starts a chain of type references longer than 1024"});
      }

      auto lines = link({good_unit("a.c"), chain, good_unit("b.c")}, share_unconflicted);
      ASSERT_FALSE(lines.empty());
      auto linked = types_of(lines);
      std::vector<std::string> messages_ = messages();
      std::string dropped = "CTF section in chain.o not linked; its types will be discarded";
      EXPECT_EQ(linked.size(), (takes ? types : 0) + good_types.size()) << joined(messages_);
      for (const std::string& t : good_types) EXPECT_TRUE(has_line(linked, t)) << t;
      EXPECT_EQ(has_text(messages_, dropped), !takes) << joined(messages_);
      EXPECT_EQ(has_text(messages_, "deduplication failed"), false) << joined(messages_);
    }
  }
}

// A dict that opens but whose types cannot be emitted (a struct with two
// members of one name) loses its own CTF; the units before and after it keep
// theirs.
TEST_F(Link, AnInputWhoseTypesCannotBeEmittedIsDroppedAlone) {
  dict_builder b;
  b.cu_name = b.str("dup.c");
  b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
  b.data({ctf_int_data(1, 0, 32)});
  uint32_t m = b.str("m");
  b.type(b.str("twice"), CTF_K_STRUCT, true, 2, 8);
  b.data({m, 0, 1, m, 32, 1});
  input_file dup{"dup.o", b.bytes()};
  auto lines = link({good_unit("a.c"), dup, good_unit("b.c")}, share_unconflicted);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> said = messages();
  EXPECT_TRUE(has_text(said, "error emitting members for structure type 2")) << joined(said);
  EXPECT_TRUE(has_text(said, "CTF section in dup.o not linked; its types will be discarded")) << joined(said);
  auto linked = types_of(lines);
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, good_types) << joined(lines);
  // The dropped input left nothing behind: a link of the others alone is the same.
  EXPECT_EQ(lines, link({good_unit("a.c"), good_unit("b.c")}, share_unconflicted));

  // Before an archive of a parent and its children, which then moves down
  // the array with its children's parent.
  input_file previous{
      "prev", link_bytes({unit_with_s("a.c", "int", int32), unit_with_s("b.c", "char", char8)}, share_unconflicted)};
  auto alone = link({previous}, share_unconflicted);
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(alone);
  EXPECT_EQ(link({dup, previous}, share_unconflicted), alone);
  EXPECT_TRUE(has_text(messages(), "CTF section in dup.o not linked; its types will be discarded"));
}

}  // namespace
