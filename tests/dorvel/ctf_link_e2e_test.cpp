// The CTF link end to end: clang-made SPARC objects carrying dictionaries
// built with the library (injected through llvm-mc) linked by ek; the output's
// .ctf (read by pyelftools) checked by the independent decoder, its place
// in the file by pyelftools, the program run under qemu-sparc; a shared
// object's symbol types tied to .dynsym; --ctf-variables; relinking what ek -r
// wrote; hostile dicts, each dropped alone with one warning naming its file.
#include <gtest/gtest.h>
#include <zlib.h>

#include "dorvel/ctf_files.h"
#include "dorvel/ctf_test_util.h"

namespace {

using namespace ctftest;

constexpr ctf_encoding int32{CTF_INT_SIGNED, 0, 32};
constexpr ctf_encoding char8{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};

constexpr const char* a_source = R"(struct s { int a; int b; };
struct s sa = { 40, 2 };
int get_b(void);
int main(void) { return sa.a + get_b(); }
)";
constexpr const char* b_source = R"(struct s { char c; };
struct s sb = { 0 };
int shared_counter = 0;
int get_b(void) { return sb.c + 2 + shared_counter; }
)";

class CtfLinkE2e : public CtfFiles {
 protected:
  void TearDown() override { ctf_state_reset(); }

  ektest::command_result ek(const std::string& arguments) { return in_dir(std::string(EK_BINARY) + " " + arguments); }

  // a.o and b.o with dicts describing them; b's struct s differs from a's.
  void objects(const std::string& flags = "", const char* a_unit = "a.c") {
    compile("a", a_source, flags);
    compile("b", b_source, flags);
    int err = 0;
    ctf_dict* a = ctf_new_writable_dict(&err);
    ctf_set_cu_name(a, a_unit);
    ctf_id_t ai = ctf_add_integer_type(a, CTF_ADD_ROOT, "int", &int32);
    ctf_id_t s = ctf_add_struct_type(a, CTF_ADD_ROOT, "s");
    ctf_add_member_aligned(a, s, "a", ai);
    ctf_add_member_aligned(a, s, "b", ai);
    ctf_func_info fi{ai, 0, 0};
    ctf_id_t fn = ctf_add_function_type(a, CTF_ADD_ROOT, &fi, nullptr);
    ctf_add_object_symbol(a, "sa", s);
    ctf_add_function_symbol(a, "main", fn);
    ctf_define_variable(a, "sa", s);
    ctf_define_variable(a, "a_only", ai);
    put("a.ctf", serialize(a));
    ctf_dict_close(a);

    ctf_dict* b = ctf_new_writable_dict(&err);
    ctf_set_cu_name(b, "b.c");
    ctf_id_t bi = ctf_add_integer_type(b, CTF_ADD_ROOT, "int", &int32);
    ctf_id_t bc = ctf_add_integer_type(b, CTF_ADD_ROOT, "char", &char8);
    ctf_id_t t = ctf_add_struct_type(b, CTF_ADD_ROOT, "s");
    ctf_add_member_aligned(b, t, "c", bc);
    ctf_func_info gi{bi, 0, 0};
    ctf_id_t gn = ctf_add_function_type(b, CTF_ADD_ROOT, &gi, nullptr);
    ctf_add_object_symbol(b, "sb", t);
    ctf_add_object_symbol(b, "shared_counter", bi);
    ctf_add_function_symbol(b, "get_b", gn);
    put("b.ctf", serialize(b));
    ctf_dict_close(b);
    inject("a.o", "a.ctf", "a-ctf.o");
    inject("b.o", "b.ctf", "b-ctf.o");
  }
  std::vector<std::string> dump_ctf(const std::string& file) {
    auto r = dump_section(file, ".ctf", file + ".ctf");
    EXPECT_EQ(r.status, 0) << r.output;
    return decode(file + ".ctf", "--elf " + file);
  }
  void start_object() {
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + EK_SOURCE_DIR +
                    "/examples/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // empty.o, an object of no sections to speak of, to carry a .ctf alone.
  void empty_object() {
    put("empty.s", ".section .note.GNU-stack,\"\",@progbits\n");
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj empty.s -o empty.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // "flags inside-load" of the output's .ctf: its ELF flags and whether any
  // PT_LOAD covers its bytes.
  std::string placement(const std::string& file) {
    auto r = in_dir(std::string(EK_PYTHON) +
                        " -c \"import sys\nfrom elftools.elf.elffile import ELFFile\n"
                        "f = ELFFile(open(sys.argv[1], 'rb'))\n"
                        "s = f.get_section_by_name('.ctf')\n"
                        "o, n = s['sh_offset'], s['sh_size']\n"
                        "inside = any(p['p_type'] == 'PT_LOAD' and p['p_offset'] < o + n and o < p['p_offset'] + "
                        "p['p_filesz'] for p in f.iter_segments())\n"
                        "print(s['sh_flags'], 'inside' if inside else 'outside', n > 0)\n\" " +
                        file,
                    false);
    return r.output;
  }
};

TEST_F(CtfLinkE2e, ConflictingStructGetsAChildAndTheProgramRuns) {
  objects();
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + EK_SOURCE_DIR +
                  "/examples/crt0.s' -o start.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = ek("-o prog start.o a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto lines = dump_ctf("prog");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "a.c")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
  EXPECT_EQ(types_of(dict_lines(lines, "b.c")), (std::vector<std::string>{"struct s size=1 {c:char@0}"}));
  EXPECT_TRUE(has_line(types_of(dict_lines(lines, ".ctf")), "integer int size=4 enc=1/0/32")) << joined(lines);
  // Not allocated, and in no loadable segment.
  EXPECT_EQ(placement("prog"), "0 outside True\n");
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./prog; echo status=$?");
  EXPECT_NE(r.output.find("status=42"), std::string::npos) << r.output;
}

TEST_F(CtfLinkE2e, SharedObjectSymbolTypesFollowDynsym) {
  objects("-fPIC");
  auto r = ek("-shared -o lib.so a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = dump_ctf("lib.so");
  ASSERT_FALSE(lines.empty());
  // The decoder ties the padded sections to .dynsym (the dicts' flag says so).
  auto parent = dict_lines(lines, ".ctf");
  EXPECT_TRUE(has_line(parent, "O shared_counter int")) << joined(lines);
  EXPECT_TRUE(has_line(parent, "F get_b int (*)()")) << joined(lines);
  EXPECT_TRUE(has_line(parent, "F main int (*)()")) << joined(lines);
  // The conflicting structs' symbols go with their units.
  EXPECT_TRUE(has_line(dict_lines(lines, "a.c"), "O sa struct s")) << joined(lines);
  EXPECT_TRUE(has_line(dict_lines(lines, "b.c"), "O sb struct s")) << joined(lines);
  EXPECT_EQ(placement("lib.so"), "0 outside True\n");
}

TEST_F(CtfLinkE2e, VariablesOnlyWhenAsked) {
  objects();
  auto r = ek("-r -o without.o a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const std::string& l : dump_ctf("without.o")) EXPECT_NE(l.rfind("V ", 0), 0u) << l;
  r = ek("-r --ctf-variables -o with.o a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = dump_ctf("with.o");
  EXPECT_TRUE(has_line(dict_lines(lines, ".ctf"), "V a_only int")) << joined(lines);
}

TEST_F(CtfLinkE2e, ADamagedInputDictIsReportedAndTheLinkGoesOn) {
  objects();
  std::vector<unsigned char> bytes(64, 0);
  ctf_put_u16(bytes.data(), CTF_MAGIC);
  bytes[2] = 4;
  ctf_put_u32(bytes.data() + 48, 0x7fffffff);
  put("bad.ctf", bytes);
  inject("b.o", "bad.ctf", "b-bad.o");
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + EK_SOURCE_DIR +
                  "/examples/crt0.s' -o start.o");
  r = ek("-o prog start.o a-ctf.o b-bad.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning: CTF section in b-bad.o not loaded; its types will be discarded"), std::string::npos)
      << r.output;
  auto lines = dump_ctf("prog");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dict .ctf parent=- cu=a.c ", 0), 0u) << joined(lines);
}

}  // namespace

namespace {

using namespace ctftest;

// A dict of one unit: an int of that many bits, struct s with members of
// those names of type int, and as many pointers to int (each its own type).
std::vector<unsigned char> unit_dict(const char* unit, uint32_t int_bits, std::vector<const char*> members,
                                     int pointers_to_int) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ctf_set_cu_name(d, unit);
  ctf_encoding e{CTF_INT_SIGNED, 0, int_bits};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &e);
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
  for (const char* m : members) ctf_add_member_aligned(d, s, m, i);
  for (int k = 0; k < pointers_to_int; k++) ctf_add_pointer_type(d, CTF_ADD_ROOT, i);
  std::vector<unsigned char> bytes = serialize(d);
  ctf_dict_close(d);
  return bytes;
}

TEST_F(CtfLinkE2e, ADictOfAUnitNamedDotCtfRelinks) {
  // The unit's child cannot take the name of the shared parent.
  objects("", ".ctf");
  auto r = ek("-r -o part.o a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = dump_ctf("part.o");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,.ctf#0,b.c") << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, ".ctf#0")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
  r = ek("-r -o again.o part.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  lines = dump_ctf("again.o");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,.ctf#0,b.c") << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, ".ctf#0")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
}

TEST_F(CtfLinkE2e, ShareDuplicatedKeepsWhatAParentAndItsChildrenUse) {
  objects();
  // Units that have no type in common share nothing: every type goes to the
  // child of its unit, and the shared parent is a dict of its header and an
  // empty string table.
  compile("c", "long c_value = 3;\n");
  int err = 0;
  ctf_dict* c = ctf_new_writable_dict(&err);
  ctf_set_cu_name(c, "c.c");
  constexpr ctf_encoding long32{CTF_INT_SIGNED, 0, 32};
  ctf_add_integer_type(c, CTF_ADD_ROOT, "long", &long32);
  put("c.ctf", serialize(c));
  ctf_dict_close(c);
  inject("c.o", "c.ctf", "c-ctf.o");
  auto r = ek("-r --ctf-share-types=share-duplicated -o apart.o a-ctf.o c-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = dump_ctf("apart.o");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,c.c") << joined(lines);
  EXPECT_TRUE(has_line(lines, "dict .ctf parent=- cu=- flags=a types=0")) << joined(lines);
  EXPECT_TRUE(has_line(types_of(dict_lines(lines, "a.c")), "integer int size=4 enc=1/0/32")) << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "c.c")), (std::vector<std::string>{"integer long size=4 enc=1/0/32"}));

  // What ek -r wrote, relinked: the parent's int and char, which its children
  // cite, are used by those dicts alone, and stay in the shared parent; the
  // function type only the parent uses goes to the child of its own unit.
  r = ek("-r -o part.o a-ctf.o b-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = ek("-r --ctf-share-types=share-duplicated -o again.o part.o");
  ASSERT_EQ(r.status, 0) << r.output;
  lines = dump_ctf("again.o");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "archive count=4 model=1 index=.ctf,a.c,b.c,unnamed-CU") << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, ".ctf")),
            (std::vector<std::string>{"integer int size=4 enc=1/0/32", "integer char size=1 enc=3/0/8"}))
      << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "a.c")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
  EXPECT_EQ(types_of(dict_lines(lines, "b.c")), (std::vector<std::string>{"struct s size=1 {c:char@0}"}));
  EXPECT_EQ(types_of(dict_lines(lines, "unnamed-CU")), (std::vector<std::string>{"function - returns int args ()"}));
}

// An archive ek -r wrote whose parent's int conflicts with the int of the
// unit it is linked with: the children's types that cite it go to their own
// children, with an int of their own.
TEST_F(CtfLinkE2e, AnArchiveWhoseParentTypeConflictsLinksWithAnotherUnit) {
  objects();
  start_object();
  put("a3.ctf", unit_dict("a.c", 24, {"a", "b"}, 0));
  put("b3.ctf", unit_dict("b.c", 24, {"c"}, 0));
  put("c.ctf", unit_dict("c.c", 32, {"a", "b"}, 8));
  inject("a.o", "a3.ctf", "a3.o");
  inject("b.o", "b3.ctf", "b3.o");
  compile("c", "int c_value = 1;\n");
  inject("c.o", "c.ctf", "c-ctf.o");
  auto r = ek("-r -o part3.o a3.o b3.o");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = dump_ctf("part3.o");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has_line(types_of(dict_lines(lines, ".ctf")), "integer int size=4 enc=1/0/24")) << joined(lines);

  r = ek("-o prog start.o part3.o c-ctf.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  lines = dump_ctf("prog");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has_line(types_of(dict_lines(lines, ".ctf")), "integer int size=4 enc=1/0/32")) << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "a.c")),
            (std::vector<std::string>{"integer int size=4 enc=1/0/24", "struct s size=8 {a:int@0, b:int@32}"}))
      << joined(lines);
  EXPECT_EQ(types_of(dict_lines(lines, "b.c")),
            (std::vector<std::string>{"integer int size=4 enc=1/0/24", "struct s size=4 {c:int@0}"}))
      << joined(lines);
}

// A compressed dict whose body is its string table: that many NUL bytes.
std::vector<unsigned char> compressed_dict(size_t string_bytes) {
  dict_builder b;
  b.strings = std::string(string_bytes, '\0');
  b.flags = CTF_F_COMPRESS;
  std::vector<uint8_t> body = b.body();
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::vector<unsigned char> out(CTF_HEADER_SIZE + size);
  ctf_header_t h = b.header();
  ctf_header_write(&h, out.data());
  EXPECT_EQ(compress2(out.data() + CTF_HEADER_SIZE, &size, body.data(), static_cast<uLong>(body.size()), 9), Z_OK);
  out.resize(CTF_HEADER_SIZE + size);
  return out;
}

std::vector<unsigned char> dict_of(const std::function<void(dict_builder&)>& build) {
  dict_builder b;
  build(b);
  return b.bytes();
}

constexpr uint32_t int32_encoding = 1u << 24 | 32;

// A CTF archive of one dict named ".ctf", laid out by hand.
std::vector<unsigned char> archive_of(const std::vector<unsigned char>& dict) {
  std::vector<unsigned char> out(56, 0);
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put64(0, 0x8b47f2a4d7623eebull);
  put64(8, 1);
  put64(16, 1);
  put64(32, 56);
  out.resize(64, 0);
  put64(56, 8 + dict.size());
  out.insert(out.end(), dict.begin(), dict.end());
  out.resize((out.size() + 7) / 8 * 8, 0);
  put64(24, out.size());
  for (char c : std::string(".ctf")) out.push_back(static_cast<unsigned char>(c));
  out.push_back(0);
  return out;
}

// Inputs whose .ctf cannot be linked, each in an object of its own linked
// together with good ones.  Each is dropped with one warning that names its
// file, and the link goes on with the good inputs' CTF, in one .ctf section:
// no dropped input's .ctf reaches the output.
TEST_F(CtfLinkE2e, UnlinkableDictsAreDroppedAloneWithOneWarning) {
  objects();
  start_object();
  empty_object();
  ektest::command_result r;
  struct hostile_case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  const hostile_case cases[] = {
      {"not CTF", std::vector<unsigned char>(100, 0)},
      {"a pointer to itself", dict_of([](dict_builder& b) { b.type(0, CTF_K_POINTER, true, 0, 1); })},
      {"typedefs of each other", dict_of([](dict_builder& b) {
         b.type(b.str("a_t"), CTF_K_TYPEDEF, true, 0, 2);
         b.type(b.str("b_t"), CTF_K_TYPEDEF, true, 0, 1);
       })},
      {"a const of a volatile of it", dict_of([](dict_builder& b) {
         b.type(0, CTF_K_CONST, true, 0, 2);
         b.type(0, CTF_K_VOLATILE, true, 0, 1);
       })},
      {"an array of itself", dict_of([](dict_builder& b) {
         b.type(0, CTF_K_ARRAY, true, 0, 0);
         b.data({1, 2, 4});
         b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
         b.data({int32_encoding});
       })},
      {"a function returning itself", dict_of([](dict_builder& b) { b.type(0, CTF_K_FUNCTION, true, 0, 1); })},
      {"a slice of itself", dict_of([](dict_builder& b) {
         b.type(0, CTF_K_SLICE, true, 0, 1);
         b.data({1, 8u << 16});
       })},
      {"an unnamed struct holding a pointer to itself", dict_of([](dict_builder& b) {
         b.type(0, CTF_K_STRUCT, true, 1, 4);
         b.data({b.str("p"), 0, 2});
         b.type(0, CTF_K_POINTER, true, 0, 1);
       })},
      {"1025 pointers to pointers to int", dict_of([](dict_builder& b) {
         for (uint32_t t = 1; t <= 1025; t++) b.type(0, CTF_K_POINTER, true, 0, t + 1);
         b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
         b.data({int32_encoding});
       })},
      {"a compressed dict claiming a thousand times its bytes", compressed_dict(size_t{8} << 20)},
      {"an archive of a pointer to itself",
       archive_of(dict_of([](dict_builder& b) { b.type(0, CTF_K_POINTER, true, 0, 1); }))},
  };
  std::string bad;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string name = "bad" + std::to_string(i);
    put(name + ".ctf", cases[i].bytes);
    inject("empty.o", name + ".ctf", name + ".o");
    bad += " " + name + ".o";
  }
  // Before a good input and after one, in a program and in a relocatable link.
  for (const auto& [output, link] : {std::pair{"prog", "start.o" + bad + " a-ctf.o b-ctf.o"},
                                     std::pair{"part.o", "-r a-ctf.o" + bad + " b-ctf.o"}}) {
    SCOPED_TRACE(link);
    r = ek(std::string("-o ") + output + " " + link);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> warnings;
    for (const std::string& l : lines_of(r.output))
      if (l.find("warning") != std::string::npos) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), std::size(cases)) << r.output;
    for (size_t i = 0; i < std::size(cases); i++)
      EXPECT_NE(warnings[i].find("warning: CTF section in bad" + std::to_string(i) + ".o not loaded"),
                std::string::npos)
          << cases[i].what << "\n"
          << r.output;
    // Besides each warning, at most what the library says of the dict.
    EXPECT_LE(lines_of(r.output).size(), 3 * std::size(cases)) << r.output;
    EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("assertion"), std::string::npos) << r.output;
    EXPECT_EQ(ctf_sections(output), 1);
    auto lines = dump_ctf(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(lines);
  }
  // Without a good input there is no CTF at all.
  for (const auto& [output, link] : {std::pair{"prog", "start.o a.o b.o bad0.o"}, std::pair{"part.o", "-r bad0.o"}}) {
    SCOPED_TRACE(link);
    r = ek(std::string("-o ") + output + " " + link);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("warning: CTF section in bad0.o not loaded"), std::string::npos) << r.output;
    EXPECT_EQ(ctf_sections(output), 0);
  }
}

// The bound on chains of type references, end to end.  A unit whose longest
// chain has as many references as the bound, or one less, is linked whole;
// one more, and the opener refuses it with one warning, and only that file's
// CTF is lost.  A struct holding another by value reaches it by name: a chain
// of 1026 of them is no long chain, and links.  A unit whose types cannot be
// emitted (a struct with two members of one name) loses its own CTF alone.
TEST_F(CtfLinkE2e, ReferenceChainsAtTheBoundAndStructsHeldByValue) {
  objects();
  start_object();
  empty_object();
  ektest::command_result r;
  // n pointers, the first to the second and the last to int.
  auto pointers = [](uint32_t n) {
    return dict_of([n](dict_builder& b) {
      b.cu_name = b.str("chain.c");
      for (uint32_t t = 1; t <= n; t++) b.type(0, CTF_K_POINTER, true, 0, t + 1);
      b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
      b.data({int32_encoding});
    });
  };
  // int, then struct s0 {int m;} and struct s<k> {struct s<k-1> m;} up to k = n - 1.
  auto structs = [](uint32_t n) {
    return dict_of([n](dict_builder& b) {
      b.cu_name = b.str("chain.c");
      b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
      b.data({int32_encoding});
      for (uint32_t k = 0; k < n; k++) {
        b.type(b.str("s" + std::to_string(k)), CTF_K_STRUCT, true, 1, 4);
        b.data({b.str("m"), 0, k + 1});
      }
    });
  };
  struct chain_case {
    const char* what;
    std::vector<unsigned char> bytes;
    size_t pointers, structs;  // of the chain's unit, linked
    const char* said;          // the link's first line, or null for none
    bool refused;              // by the opener
  };
  const char* too_long = "CTF error: type 0x1 starts a chain of type references longer than 1024";
  const char* not_linked = "CTF warning: CTF section in chain.o not linked; its types will be discarded";
  const chain_case cases[] = {
      {"1023 references", pointers(1023), 1023, 0, nullptr, false},
      {"1024 references", pointers(1024), 1024, 0, nullptr, false},
      {"1025 references", pointers(1025), 0, 0, too_long, true},
      {"1026 structs held by value", structs(1026), 0, 1026, nullptr, false},
      {"a struct with two members of one name", dict_of([](dict_builder& b) {
         b.cu_name = b.str("chain.c");
         b.type(b.str("int"), CTF_K_INTEGER, true, 0, 4);
         b.data({int32_encoding});
         uint32_t m = b.str("m");
         b.type(b.str("twice"), CTF_K_STRUCT, true, 2, 8);
         b.data({m, 0, 1, m, 32, 1});
       }),
       0, 0, nullptr, false},
  };
  for (const chain_case& k : cases) {
    SCOPED_TRACE(k.what);
    put("chain.ctf", k.bytes);
    inject("empty.o", "chain.ctf", "chain.o");
    r = ek("-o prog start.o chain.o a-ctf.o b-ctf.o");
    ASSERT_EQ(r.status, 0) << r.output;
    auto said = lines_of(r.output);
    bool emitted = k.pointers || k.structs;
    if (emitted) {
      EXPECT_EQ(r.output, "");
    } else if (k.refused) {
      ASSERT_EQ(said.size(), 2u) << r.output;
      EXPECT_EQ(said[0], k.said);
      EXPECT_NE(said[1].find("warning: CTF section in chain.o not loaded; its types will be discarded"),
                std::string::npos)
          << r.output;
    } else {
      // What the library says of the struct, then the warning.
      EXPECT_LE(said.size(), 3u) << r.output;
      EXPECT_TRUE(!said.empty() && said.back() == not_linked) << r.output;
    }
    EXPECT_EQ(ctf_sections("prog"), 1);
    auto lines = dump_ctf("prog");
    ASSERT_FALSE(lines.empty());
    // The good units are linked as they would be alone.
    EXPECT_EQ(lines[0], "archive count=3 model=1 index=.ctf,a.c,b.c") << joined(lines);
    EXPECT_EQ(types_of(dict_lines(lines, "a.c")), (std::vector<std::string>{"struct s size=8 {a:int@0, b:int@32}"}));
    EXPECT_EQ(types_of(dict_lines(lines, "b.c")), (std::vector<std::string>{"struct s size=1 {c:char@0}"}));
    auto shared = types_of(dict_lines(lines, ".ctf"));
    EXPECT_TRUE(has_line(shared, "integer char size=1 enc=3/0/8")) << joined(lines);
    size_t pointers_linked = 0, structs_linked = 0;
    for (const std::string& t : shared) {
      pointers_linked += t.rfind("pointer ", 0) == 0;
      structs_linked += t.rfind("struct s", 0) == 0 || t.rfind("struct twice", 0) == 0;
    }
    EXPECT_EQ(pointers_linked, k.pointers);
    EXPECT_EQ(structs_linked, k.structs);
    if (k.structs) {
      EXPECT_TRUE(has_line(shared, "struct s0 size=4 {m:int@0}")) << joined(lines);
      EXPECT_TRUE(has_line(shared, "struct s1025 size=4 {m:struct s1024@0}")) << joined(lines);
    }
  }
}

}  // namespace
