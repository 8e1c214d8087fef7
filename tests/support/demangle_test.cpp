// The demangling front: the style table and its lookups, the dispatch of
// demangle_symbol by options and current style, and the Ada demangler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/demangle.h"

namespace {

// Takes ownership of a malloc'd result, frees it, and maps null to std::nullopt.
std::optional<std::string> take(char* s) {
  if (!s) return std::nullopt;
  std::string r(s);
  free(s);
  return r;
}

// Every test starts and ends under the style the process starts with.
class DemangleFront : public ::testing::Test {
 protected:
  // current_demangling_style is process-wide. Saving it here and restoring it in TearDown keeps a
  // test that changes the style from affecting later tests.
  void SetUp() override { saved_ = current_demangling_style; }
  void TearDown() override { current_demangling_style = saved_; }
  demangling_style saved_ = DEMANGLE_AUTO;
};

// The table ends at the first null keyword. That terminator row must have code 0 and a null
// description. The mask must be exactly the OR of the six style bits.
TEST_F(DemangleFront, StyleTableRowsInOrder) {
  struct row {
    const char* keyword;
    demangling_style code;
    const char* description;
  } expected[] = {
      {"none", -1, "Demangling disabled"},
      {"auto", 0x100, "Automatic selection based on executable"},
      {"vethra-v3", 0x4000, "Vethra (prennic++) V3 (Itanium C++ ABI) style demangling"},
      {"java", 0x4, "Java style demangling"},
      {"tamsel", 0x8000, "TAMSEL style demangling"},
      {"dlang", 0x10000, "DLANG style demangling"},
      {"rust", 0x20000, "Rust style demangling"},
  };
  size_t i = 0;
  for (; demangling_styles[i].keyword; ++i) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_STREQ(demangling_styles[i].keyword, expected[i].keyword);
    EXPECT_EQ(demangling_styles[i].code, expected[i].code);
    EXPECT_STREQ(demangling_styles[i].description, expected[i].description);
  }
  EXPECT_EQ(i, std::size(expected));
  EXPECT_EQ(demangling_styles[i].code, 0);
  EXPECT_EQ(demangling_styles[i].description, nullptr);
  EXPECT_EQ(DEMANGLE_STYLE_MASK,
            DEMANGLE_JAVA | DEMANGLE_AUTO | DEMANGLE_ITANIUM | DEMANGLE_ADA | DEMANGLE_DLANG | DEMANGLE_RUST);
}

// Lookup is an exact, case-sensitive comparison. Unknown text, a prefix, a longer word, an empty
// string and null all give 0, while "none" gives -1.
TEST_F(DemangleFront, StyleByName) {
  EXPECT_EQ(demangling_style_by_name("auto"), 0x100);
  EXPECT_EQ(demangling_style_by_name("none"), -1);
  EXPECT_EQ(demangling_style_by_name("vethra-v3"), 0x4000);
  EXPECT_EQ(demangling_style_by_name("tamsel"), 0x8000);
  EXPECT_EQ(demangling_style_by_name("rust"), 0x20000);
  EXPECT_EQ(demangling_style_by_name("AUTO"), 0);
  EXPECT_EQ(demangling_style_by_name("aut"), 0);
  EXPECT_EQ(demangling_style_by_name("autox"), 0);
  EXPECT_EQ(demangling_style_by_name(""), 0);
  EXPECT_EQ(demangling_style_by_name(nullptr), 0);
}

// A valid style is stored and returned. 0, the unlisted values, and 0x104 (two listed codes
// combined) return 0 and leave the stored style as it was. -1 is accepted.
TEST_F(DemangleFront, SetStyle) {
  EXPECT_EQ(current_demangling_style, DEMANGLE_AUTO);
  EXPECT_EQ(set_demangling_style(DEMANGLE_DLANG), DEMANGLE_DLANG);
  EXPECT_EQ(current_demangling_style, DEMANGLE_DLANG);
  for (demangling_style bad : {0, 7, 0x8, 0x104, 0x40000}) {
    EXPECT_EQ(set_demangling_style(bad), 0) << bad;
    EXPECT_EQ(current_demangling_style, DEMANGLE_DLANG) << bad;
  }
  EXPECT_EQ(set_demangling_style(-1), -1);
  EXPECT_EQ(current_demangling_style, -1);
}

// Under the "none" style, demangle_symbol returns a copy of the input even when the options name a
// style.
TEST_F(DemangleFront, NoneStyleCopiesTheName) {
  set_demangling_style(DEMANGLING_STYLE_NONE);
  EXPECT_EQ(take(demangle_symbol("_Z1fv", DEMANGLE_ITANIUM)), "_Z1fv");
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", DEMANGLE_DLANG)), "_D3foo3barFZv");
  EXPECT_EQ(take(demangle_symbol("plain", 0)), "plain");
}

// With no style bits and the style set to auto, the Rust demangler is tried first and then the C++
// one. The expected C++ result is demangle_itanium called with the same options plus
// DEMANGLE_AUTO.
TEST_F(DemangleFront, AutoTriesRustThenCxxOnly) {
  const char* legacy = "_ZN3foo3bar17h0123456789abcdefE";
  EXPECT_EQ(take(demangle_symbol(legacy, 0)), "foo::bar");
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_PARAMS | DEMANGLE_ANSI)), "foo::bar");
  EXPECT_EQ(take(demangle_symbol("_RNvC7mycrate3foo", 0)), "mycrate::foo");
  // The D, Ada and Java demanglers are never tried under "auto".
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", 0)), std::nullopt);
  EXPECT_EQ(take(demangle_symbol("Foo", 0)), std::nullopt);
  // A name Rust rejects goes on to the C++ demangler.
  for (uint32_t opts : {0u, 3u})
    EXPECT_EQ(take(demangle_symbol("_Z1fv", opts)), take(demangle_itanium("_Z1fv", opts | DEMANGLE_AUTO))) << opts;
}

// Explicit style bits choose the demangler and override the current style. With two bits set, a
// name that only Ada accepts still demangles.
TEST_F(DemangleFront, ExplicitStyleBits) {
  const char* legacy = "_ZN3foo3bar17h0123456789abcdefE";
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", DEMANGLE_DLANG)), "foo.bar()");
  EXPECT_EQ(take(demangle_symbol("_ZN3foo3bar17h0123456789abcdefE", DEMANGLE_DLANG)), std::nullopt);
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_RUST)), "foo::bar");
  // Rust and C++ give no fallback when named.
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", DEMANGLE_RUST | DEMANGLE_DLANG)), std::nullopt);
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_ITANIUM)), take(demangle_itanium(legacy, DEMANGLE_ITANIUM)));
  EXPECT_EQ(take(demangle_symbol("_Z1fv", DEMANGLE_JAVA)), take(demangle_java("_Z1fv")));
  // Java alone never reaches the Rust demangler.
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_JAVA)), take(demangle_java(legacy)));
  EXPECT_EQ(take(demangle_symbol("Foo", DEMANGLE_ADA)), "<Foo>");
  EXPECT_EQ(take(demangle_symbol("pkg__f", DEMANGLE_ADA | DEMANGLE_DLANG)), "pkg.f");
  // Option bits outside the mask do not select anything.
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", DEMANGLE_VERBOSE | DEMANGLE_NO_RECURSE_LIMIT)), std::nullopt);
}

// With no style bits in the options, the current style decides which demangler runs. Verbose still
// reaches the Rust demangler this way.
TEST_F(DemangleFront, CurrentStyleFillsMissingStyleBits) {
  const char* legacy = "_ZN3foo3bar17h0123456789abcdefE";
  set_demangling_style(DEMANGLE_DLANG);
  EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", 0)), "foo.bar()");
  EXPECT_EQ(take(demangle_symbol(legacy, 0)), std::nullopt);
  // Explicit bits win over the current style.
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_RUST)), "foo::bar");
  set_demangling_style(DEMANGLE_ITANIUM);
  EXPECT_EQ(take(demangle_symbol(legacy, 0)), take(demangle_itanium(legacy, DEMANGLE_ITANIUM)));
  set_demangling_style(DEMANGLE_ADA);
  EXPECT_EQ(take(demangle_symbol("_ada_foo__bar", 0)), "foo.bar");
  set_demangling_style(DEMANGLE_RUST);
  EXPECT_EQ(take(demangle_symbol(legacy, DEMANGLE_VERBOSE)), "foo::bar::h0123456789abcdef");
  EXPECT_EQ(take(demangle_symbol("_Z1fv", 0)), std::nullopt);
}

struct ada_case {
  const char* mangled;
  const char* demangled;
};

// Ada names: "__" becomes '.', and "_ada_" is dropped. O operator names print quoted, S suffixes
// print as stream attributes, D suffixes as Finalize or Adjust, and "___" suffixes as attributes.
// Overload and body suffixes such as "__2", ".3", X, P, N and TKB are dropped. Anything
// unrecognized, including uppercase names, prints wrapped in angle brackets, and "" gives "<>".
TEST(DemangleAda, Table) {
  const ada_case cases[] = {
      {"_ada_foo__bar", "foo.bar"},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__typeSR", "pkg.type'Read"},
      {"pkg__typeSW", "pkg.type'Write"},
      {"pkg__typeSI", "pkg.type'Input"},
      {"pkg__typeSO", "pkg.type'Output"},
      {"pkg__objDF", "pkg.obj.Finalize"},
      {"pkg__objDA", "pkg.obj.Adjust"},
      {"pkg__objDAxyz", "pkg.obj.Adjust"},
      {"pkg__task_typeTKB", "pkg.task_type"},
      {"pkg__tskTK__inner", "pkg.tsk.inner"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg___size", "pkg'Size"},
      {"pkg___alignment", "pkg'Alignment"},
      {"pkg___assign", "pkg.\":=\""},
      {"pkg___elabbxyz", "pkg'Elab_Body"},
      {"pkg__f__2", "pkg.f"},
      {"pkg__f__2_1", "pkg.f"},
      {"pkg__f__2Xnb", "pkg.f"},
      {"pkg__f.3", "pkg.f"},
      {"pkg__fX", "pkg.f"},
      {"pkg__fXbn__g", "pkg.f.g"},
      {"pkg__protP", "pkg.prot"},
      {"pkg__protN", "pkg.prot"},
      {"pkg__e_E12s", "pkg.e"},
      {"pkg__e_B3s", "pkg.e"},
      {"pkg__f_x2", "pkg.f_x2"},
      {"pkg__Oeq", "pkg.\"=\""},
      {"pkg__One", "pkg.\"/=\""},
      {"pkg__Osubtract", "pkg.\"-\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oand__x", "pkg.\"and\".x"},
      {"_ada_main", "main"},
      {"Foo", "<Foo>"},
      {"<Foo>", "<Foo>"},
      {"", "<>"},
      {"pkg__fE", "<pkg__fE>"},
      {"_ada_Foo", "<Foo>"},
      {"pkg__Ofoo", "<pkg__Ofoo>"},
      {"pkg__fTX", "<pkg__fTX>"},
      {"pkg__fTKx", "<pkg__fTKx>"},
      {"pkg__fPx", "<pkg__fPx>"},
      {"pkg__typeSX", "<pkg__typeSX>"},
      {"pkg__typeSRx", "<pkg__typeSRx>"},
      {"pkg__objDX", "<pkg__objDX>"},
      {"pkg___xyz", "<pkg___xyz>"},
      {"pkg__e_Bx", "<pkg__e_Bx>"},
      {"pkg__e_B1sx", "<pkg__e_B1sx>"},
      {"pkg_X", "<pkg_X>"},
      {"pkg__f.x", "<pkg__f.x>"},
      {"pkg__", "<pkg__>"},
      {"pkg__fQ", "<pkg__fQ>"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(demangle_ada(c.mangled, 0)), c.demangled) << c.mangled;
}

// Each "SR__b" (5 characters) becomes "'Read.b" (7), so the output outgrows the input. 2000
// "SO__b" suffixes turn a 10001-character name into an 18001-character result.
TEST(DemangleAda, OutputLongerThanName) {
  std::string name = "a", want = "a";
  for (int i = 0; i < 5; ++i) {
    name += "SR__b";
    want += "'Read.b";
  }
  EXPECT_EQ(take(demangle_ada(name.c_str(), 0)), want);
  // Many suffixes: the result holds the whole text.
  name = "a";
  want = "a";
  for (int i = 0; i < 2000; ++i) {
    name += "SO__b";
    want += "'Output.b";
  }
  EXPECT_EQ(take(demangle_ada(name.c_str(), 0)), want);
}

}  // namespace
