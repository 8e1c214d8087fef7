// The Rust demangler: legacy names with their hash and escapes, v0 paths, types,
// constants, binders, back-references and Punycode, the callback interface, and
// the bounds on nesting and output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/demangle.h"

namespace {

// Same as the D wrapper, but passes options through so rows can ask for DEMANGLE_VERBOSE or lift
// the recursion limit.
std::optional<std::string> rust(const std::string& name, uint32_t options = 0) {
  char* s = demangle_rust(name.c_str(), options);
  if (!s) return std::nullopt;
  std::string r(s);
  free(s);
  return r;
}

// A null demangled field means the name must be rejected.
struct rust_case {
  const char* mangled;
  uint32_t options;
  const char* demangled;  // null: not a Rust symbol
};

void check(const rust_case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto got = rust(cases[i].mangled, cases[i].options);
    if (cases[i].demangled)
      EXPECT_EQ(got, std::string(cases[i].demangled)) << cases[i].mangled;
    else
      EXPECT_EQ(got, std::nullopt) << cases[i].mangled;
  }
}

// A short alias for DEMANGLE_VERBOSE that keeps the table rows on one line.
constexpr uint32_t V = DEMANGLE_VERBOSE;

// Legacy names are _ZN paths whose last segment is "17h" plus 16 lowercase hex digits. That hash
// is dropped unless verbose. The table pins which hashes pass: one with an uppercase digit, the
// wrong length, a letter other than h, no E, trailing text, or a path made only of the hash are
// all rejected. A ".llvm." suffix is ignored. $-escapes such as $LT$ and $u20$ are decoded. ".."
// becomes "::" and a single dot stays. Unknown escapes print as written, and "_$" drops its
// underscore.
TEST(DemangleRust, Legacy) {
  const rust_case cases[] = {
      {"_ZN3foo3bar17h0123456789abcdefE", 0, "foo::bar"},
      {"_ZN3foo3bar17h0123456789abcdefE", V, "foo::bar::h0123456789abcdef"},
      {"_ZN3foo3bar17h0123456789abcdefE.llvm.1234", 0, "foo::bar"},
      {"_ZN3foo3bar17h0000000000001234E", 0, "foo::bar"},
      {"_ZN3foo3bar17h1111222233334444E", 0, nullptr},
      {"_ZN3foo3bar17h0123456789abcdeFE", 0, nullptr},
      {"_ZN3foo3bar16h0123456789abcdeE", 0, nullptr},
      {"_ZN3foo3bar17g0123456789abcdefE", 0, nullptr},
      {"_ZN3foo3bar17h0123456789abcdef", 0, nullptr},
      {"_ZN3foo3bar17h0123456789abcdefEx", 0, nullptr},
      {"_ZN17h0123456789abcdefE", 0, nullptr},
      {"_ZN4core0bar17h0123456789abcdefE", 0, nullptr},
      {"_ZN3fooZ3bar17h0123456789abcdefE", 0, nullptr},
      {"_ZN3foo3bar17h0123456789abcdefE!", 0, nullptr},
      {"_ZN", 0, nullptr},
      {"_ZN24_$LT$T$u20$as$u20$Tr$GT$3foo17h0123456789abcdefE", 0, "<T as Tr>::foo"},
      {"_ZN33$LP$$RP$$C$$SP$$BP$$RF$$u7e$$u21$3foo17h0123456789abcdefE", 0, "(),@*&~!::foo"},
      {"_ZN4a..b3foo17h0123456789abcdefE", 0, "a::b::foo"},
      {"_ZN3a.b3foo17h0123456789abcdefE", 0, "a.b::foo"},
      {"_ZN7a$zz$bc3foo17h0123456789abcdefE", 0, "a$zz$bc::foo"},
      {"_ZN6a$u1f$3foo17h0123456789abcdefE", 0, "a$u1f$::foo"},
      {"_ZN2_$3foo17h0123456789abcdefE", 0, "$::foo"},
  };
  check(cases, std::size(cases));
}

// v0 paths: a crate root C may carry an s…_ disambiguator, which verbose output prints in brackets
// and as [0] when absent. Closures count up from #0 with optional names. A trailing
// instantiating-crate path is accepted but not printed, and is rejected if text follows it. M, X
// and Y give inherent and trait impls. An identifier starting with a digit or underscore needs an
// extra '_' after its length, so "5__1foo" gives "_1foo", while "5_1foo" and the leading-zero
// "05_1foo" fail.
TEST(DemangleRust, V0Paths) {
  const rust_case cases[] = {
      {"_RNvC7mycrate3foo", 0, "mycrate::foo"},
      {"_RNvCs5_7mycrate3foo", 0, "mycrate::foo"},
      {"_RNvCs5_7mycrate3foo", V, "mycrate[7]::foo"},
      {"_RNvCsz_7mycrate3foo", V, "mycrate[25]::foo"},
      {"_RNvC7mycrate3foo", V, "mycrate[0]::foo"},
      {"_RNvC7mycrate3foo.llvm.123", 0, "mycrate::foo"},
      {"_RNvC7mycrate3fooC5other", 0, "mycrate::foo"},
      {"_RNvC7mycrate3fooC5otherX", 0, nullptr},
      {"_RNCNvC7mycrate3foo0", 0, "mycrate::foo::{closure#0}"},
      {"_RNCNvC7mycrate3foos_0", 0, "mycrate::foo::{closure#1}"},
      {"_RNCNvC7mycrate3foos0_3bar", 0, "mycrate::foo::{closure:bar#2}"},
      {"_RNSNvC7mycrate3foo0", 0, "mycrate::foo::{shim#0}"},
      {"_RNXNvC7mycrate3foo0", 0, "mycrate::foo::{X#0}"},
      {"_RNvNtC7mycrate00", 0, "mycrate"},
      {"_RN1C7mycrate3foo", 0, nullptr},
      {"_RNvMC1ah1f", 0, "<u8>::f"},
      {"_RNvXC1ahNtC1a1t1f", 0, "<u8 as a::t>::f"},
      {"_RNvYhNtC1a1t1f", 0, "<u8 as a::t>::f"},
      {"_RINvC1a1fhmE", 0, "a::f::<u8, u32>"},
      {"_RNvINtC1a1ThE1f", 0, "a::T::<u8>::f"},
      {"_RNvC1a5__1foo", 0, "a::_1foo"},
      {"_RNvC1a5_1foo", 0, nullptr},
      {"_RNvC1a05_1foo", 0, nullptr},
      {"_Rnv", 0, nullptr},
      {"_R", 0, nullptr},
      {"_RNvC1a1f$", 0, nullptr},
      {"_RNvC7mycrate3fooo", 0, nullptr},
      {"_RNvC7mycrate9foo", 0, nullptr},
      {"_RZ", 0, nullptr},
      {"_Z3foo", 0, nullptr},
      {"", 0, nullptr},
  };
  check(cases, std::size(cases));
}

// Covers one-tuples with a trailing comma, references, arrays and slices, and fn types with unsafe
// and an ABI (a Punycode ABI is rejected). G binds lifetimes named 'a, 'b and so on, and L counts
// back from the newest: under G0_, L0_ is 'b and L1_ is 'a. A lifetime with no binder is rejected.
// dyn bounds must end in a lifetime. B targets are offsets after "_R": in "_RINvC1a1fRhB7_E", B7_
// means offset 8, the "Rh", so &u8 repeats. B_, Bc_ and Bf_ point at or past themselves and fail.
TEST(DemangleRust, V0Types) {
  const rust_case cases[] = {
      {"_RINvC1a1fThEE", 0, "a::f::<(u8,)>"},
      {"_RINvC1a1fThmEE", 0, "a::f::<(u8, u32)>"},
      {"_RINvC1a1fTEE", 0, "a::f::<()>"},
      {"_RINvC1a1fabcdefhijlmnopstuvxyzE", 0,
       "a::f::<i8, bool, char, f64, str, f32, u8, isize, usize, i32, u32, i128, u128, _, i16, u16, "
       "(), ..., i64, u64, !>"},
      {"_RINvC1a1fRhQhRL_hPhOhE", 0, "a::f::<&u8, &mut u8, &u8, *const u8, *mut u8>"},
      {"_RINvC1a1fAhj3_ShE", 0, "a::f::<[u8; 3], [u8]>"},
      {"_RINvC1a1fFEuE", 0, "a::f::<fn()>"},
      {"_RINvC1a1fFhEmE", 0, "a::f::<fn(u8) -> u32>"},
      {"_RINvC1a1fFUKCmEuE", 0, "a::f::<unsafe extern \"C\" fn(u32)>"},
      {"_RINvC1a1fFK9rust_callEuE", 0, "a::f::<extern \"rust-call\" fn()>"},
      {"_RINvC1a1fFKu3tdaEuE", 0, nullptr},
      {"_RINvC1a1fFG_RL0_hEuE", 0, "a::f::<for<'a> fn(&'a u8)>"},
      {"_RINvC1a1fFG0_RL0_hRL1_hEuE", 0, "a::f::<for<'a, 'b> fn(&'b u8, &'a u8)>"},
      {"_RINvC1a1fFRL0_hEuE", 0, nullptr},
      {"_RINvC1a1fDNtC1a1tEL_E", 0, "a::f::<dyn a::t>"},
      {"_RINvC1a1fDNtC1a1tNtC1a1sEL_E", 0, "a::f::<dyn a::t + a::s>"},
      {"_RINvC1a1fDNtC1a1tp4ItemhEL_E", 0, "a::f::<dyn a::t<Item = u8>>"},
      {"_RINvC1a1fDINtC1a1tmEp4ItemhEL_E", 0, "a::f::<dyn a::t<u32, Item = u8>>"},
      {"_RINvC1a1fDG_NtC1a1tEL_E", 0, "a::f::<dyn for<'a> a::t>"},
      {"_RINvC1a1fFG_DNtC1a1tEL0_EuE", 0, "a::f::<for<'a> fn(dyn a::t + 'a)>"},
      // The object lifetime lies outside the trait's own binder.
      {"_RINvC1a1fDG_NtC1a1tEL0_E", 0, nullptr},
      {"_RINvC1a1fDNtC1a1tEE", 0, nullptr},
      {"_RINvC1a1fL_E", 0, "a::f::<'_>"},
      {"_RINvC1a1fRhBf_E", 0, nullptr},
      {"_RINvC1a1fRhB7_E", 0, "a::f::<&u8, &u8>"},
      {"_RINvC1a1fRhBc_E", 0, nullptr},
      {"_RINvC1a1fB_E", 0, nullptr},
      {"_RNvC1aB_", 0, nullptr},
      {"_RINvC1a1fNvB0_1gE", 0, "a::f::<a::f::g>"},
  };
  check(cases, std::size(cases));
}

// A constant is K, then its type, then hex digits ended by '_'. Verbose output appends ": type".
// bool accepts only a single 0 or 1, n marks a negative value, and the u128 value here is wider
// than 64 bits and prints in hex. Empty or uppercase digits are rejected. "p" alone is a
// placeholder printed "_", and digits after it fail. In "KB8_", B8_ is offset 9, the "h1_", so the
// second constant repeats 1.
TEST(DemangleRust, V0Constants) {
  const rust_case cases[] = {
      {"_RINvC1a1fKh2a_E", 0, "a::f::<42>"},
      {"_RINvC1a1fKh2a_E", V, "a[0]::f::<42: u8>"},
      {"_RINvC1a1fKc61_E", 0, "a::f::<'a'>"},
      {"_RINvC1a1fKc61_E", V, "a[0]::f::<'a': char>"},
      {"_RINvC1a1fKc9_Kca_Kcd_Kc20_Kce9_Kc1f600_E", 0,
       "a::f::<'\\t', '\\n', '\\r', '\\u{20}', '\\u{e9}', '\\u{1f600}'>"},
      {"_RINvC1a1fKc123456789_E", 0, nullptr},
      {"_RINvC1a1fKc_E", 0, nullptr},
      {"_RINvC1a1fKb0_Kb1_E", 0, "a::f::<false, true>"},
      {"_RINvC1a1fKb2_E", 0, nullptr},
      {"_RINvC1a1fKb01_E", 0, nullptr},
      {"_RINvC1a1fKln5_Kl5_E", 0, "a::f::<-5, 5>"},
      {"_RINvC1a1fKjffffffffffffffff_E", 0, "a::f::<18446744073709551615>"},
      {"_RINvC1a1fKo123456789abcdef012_E", 0, "a::f::<0x123456789abcdef012>"},
      {"_RINvC1a1fKh_E", 0, nullptr},
      {"_RINvC1a1fKhA_E", 0, nullptr},
      {"_RINvC1a1fKp_E", 0, nullptr},
      {"_RINvC1a1fKpE", 0, "a::f::<_>"},
      {"_RINvC1a1fKpE", V, "a[0]::f::<_>"},
      {"_RINvC1a1fKf1_E", 0, nullptr},
      {"_RINvC1a1fKh1_KB8_E", 0, "a::f::<1, 1>"},
      {"_RINvC1a1fAhKj3_E", 0, nullptr},
  };
  check(cases, std::size(cases));
}

// A u prefix marks a Punycode identifier. Its length counts the encoded text, the last '_'
// separates the basic characters from the deltas, and the output is UTF-8. A missing delta, a
// character outside the alphabet, or an uppercase letter rejects the name.
TEST(DemangleRust, Punycode) {
  const rust_case cases[] = {
      {"_RNvC1au8gdel_5qa", 0,
       "a::g\xc3\xb6"
       "del"},
      {"_RNvC1au10Mnchen_3ya", 0,
       "a::M\xc3\xbc"
       "nchen"},
      {"_RNvC1au3tda", 0, "a::\xc3\xbc"},
      {"_RNvC1au3n3h", 0, "a::\xe2\x98\x83"},
      {"_RNvC1au5gdel_", 0, nullptr},
      {"_RNvC1au3t!a", 0, nullptr},
      {"_RNvC1au2tA", 0, nullptr},
      // A delta that runs off the end prints nothing for the identifier.
      {"_RNvC1au1z", 0, "a::"},
  };
  check(cases, std::size(cases));
}

// 1000 nested references fit under the default limit and 1100 do not. DEMANGLE_NO_RECURSE_LIMIT
// lifts that limit, but a second bound still rejects a million levels.
TEST(DemangleRust, RecursionLimit) {
  auto nested = [](int depth) { return "_RINvC1a1f" + std::string(depth, 'R') + "hE"; };
  auto want = [](int depth) { return "a::f::<" + std::string(depth, '&') + "u8>"; };
  EXPECT_EQ(rust(nested(1000)), want(1000));
  EXPECT_EQ(rust(nested(1100)), std::nullopt);
  EXPECT_EQ(rust(nested(1100), DEMANGLE_NO_RECURSE_LIMIT), want(1100));
  // Even without the limit no name can exhaust the stack.
  EXPECT_EQ(rust(nested(1000000), DEMANGLE_NO_RECURSE_LIMIT), std::nullopt);
  // Generic arguments take the most stack per level; nest them up to and past
  // the bound that holds without the limit.
  for (int depth : {3000, 5000}) {
    std::string name = "_R";
    for (int i = 0; i < depth; ++i) name += "INvC1a1f";
    // One E closes each generic list, innermost first.
    name += "h" + std::string(depth, 'E');
    auto got = rust(name, DEMANGLE_NO_RECURSE_LIMIT);
    // Each level adds at least "a::f::<" and ">", so 3000 levels must print more than 18000
    // characters.
    if (depth == 3000)
      EXPECT_TRUE(got && got->size() > 3000 * 6) << depth;
    else
      EXPECT_EQ(got, std::nullopt) << depth;
  }
}

// zzzzzzzzzz_ asks for an enormous number of bound lifetimes, and the name must be rejected rather
// than allocated for.
TEST(DemangleRust, BinderCountIsBounded) {
  EXPECT_EQ(rust("_RINvC1a1fFGzzzzzzzzzz_EuE"), std::nullopt);
  // Also while printing is skipped (in the instantiating crate).
  EXPECT_EQ(rust("_RNvC1a1fINvC1b1gFGzzzzzzzzzz_EuE"), std::nullopt);
}

// A v0 back-reference target: base-62 digits of v - 1 and "_", or "_" for 0.
std::string base62(size_t v) {
  if (v == 0) return std::string("_");
  v -= 1;
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 62]);
    v /= 62;
  } while (v);
  return s + "_";
}

// Each tuple holds the previous type twice, so the text doubles per level.
std::string rust_doubling_name(int levels) {
  // Offset 8 after "_R" is the first T. The first level appends "TB7_B7_E", a tuple of two
  // back-references to it, and sets prev to 12, where that new tuple begins.
  std::string body = "INvC1a1fTmmE";
  size_t prev = 8;  // offset of the first tuple in the text after "_R"
  for (int level = 0; level < levels; ++level) {
    size_t here = body.size();
    std::string ref = "B" + base62(prev);
    body += "T" + ref + ref + "E";
    prev = here;
  }
  return "_R" + body + "E";
}

// Forty doublings would mean about 2^40 copies of "u32", so the bound has to stop on expanded
// size, not name length.
TEST(DemangleRust, ExponentialBackReferencesAreBounded) {
  EXPECT_EQ(rust(rust_doubling_name(1)), "a::f::<(u32, u32), ((u32, u32), (u32, u32))>");
  EXPECT_EQ(rust(rust_doubling_name(40)), std::nullopt);
}

// A short name with a long text: tuples nested inline, each holding the one
// inside it and a back-reference to it.  The work follows the text, not the
// name's length, and the text fits the output cap.
TEST(DemangleRust, ShortNameWithLongTextWithinTheOutputCap) {
  // Each closing B points one T further out than the last. For level 1 the target is prefix.size()
  // + levels − 1, the innermost tuple, so each outer tuple holds its inner tuple twice. 15 levels
  // give about 2^14 copies of "(i32, i32)".
  for (size_t levels : {13u, 15u}) {
    const std::string prefix = "INvC1a1f";
    std::string body = prefix + std::string(levels, 'T') + "llE";
    std::string want = "(i32, i32)";
    for (size_t level = 1; level < levels; ++level) {
      body += "B" + base62(prefix.size() + levels - level) + "E";
      want = "(" + want + ", " + want + ")";
    }
    std::string name = "_R" + body + "E";
    // Keeps the name short so that only the size of the output is under test.
    ASSERT_LT(name.size(), 90u);
    auto got = rust(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, "a::f::<" + want + ">") << levels;
  }
}

// opaque must be a std::string*. Each piece the demangler emits is appended in order.
void collect(const char* text, size_t len, void* opaque) { static_cast<std::string*>(opaque)->append(text, len); }

// The callback form returns 1 when it succeeds and 0 for a rejected symbol, a null name, or a null
// callback. Both v0 and legacy names go through it.
TEST(DemangleRust, Callback) {
  std::string out;
  EXPECT_EQ(demangle_rust_callback("_RNvC7mycrate3foo", 0, collect, &out), 1);
  EXPECT_EQ(out, "mycrate::foo");
  out.clear();
  EXPECT_EQ(demangle_rust_callback("_ZN3foo3bar17h0123456789abcdefE", 0, collect, &out), 1);
  EXPECT_EQ(out, "foo::bar");
  out.clear();
  EXPECT_EQ(demangle_rust_callback("_RNvC7mycrate3foo!", 0, collect, &out), 0);
  EXPECT_EQ(demangle_rust_callback(nullptr, 0, collect, &out), 0);
  EXPECT_EQ(demangle_rust_callback("_RNvC7mycrate3foo", 0, nullptr, nullptr), 0);
  // C0 is a crate with an empty name: an accepted symbol whose text is empty, unlike nullopt.
  EXPECT_EQ(rust("_RC0"), "");
}

}  // namespace
