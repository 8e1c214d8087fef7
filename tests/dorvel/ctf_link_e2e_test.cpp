// The CTF link end to end: clang-made SPARC objects carrying dictionaries
// built with the library (injected by llvm-objcopy) linked by ek; the output's
// .ctf (dumped by llvm-objcopy) checked by the independent decoder, its place
// in the file by pyelftools, the program run under qemu-sparc; a shared
// object's symbol types tied to .dynsym; --ctf-variables.
#include <gtest/gtest.h>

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
  void objects(const std::string& flags = "") {
    compile("a", a_source, flags);
    compile("b", b_source, flags);
    int err = 0;
    ctf_dict* a = ctf_new_writable_dict(&err);
    ctf_set_cu_name(a, "a.c");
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
    auto r = in_dir(llvm_tool("objcopy") + " --dump-section .ctf=" + file + ".ctf " + file + " " + file + ".tmp");
    EXPECT_EQ(r.status, 0) << r.output;
    return decode(file + ".ctf", "--elf " + file);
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
  EXPECT_NE(r.output.find("warning: CTF section in b-bad.o not loaded; its types will be discarded"),
            std::string::npos)
      << r.output;
  auto lines = dump_ctf("prog");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dict .ctf parent=- cu=a.c ", 0), 0u) << joined(lines);
}

}  // namespace
