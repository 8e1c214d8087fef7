// The D demangler: special names, qualified names with nested functions, types,
// function types, template instances and values, back references and the bounds
// that make crafted names fail instead of looping or exhausting the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/demangle.h"

namespace {

// Calls demangle_dlang with options 0 and copies its malloc'd result into a std::string before
// freeing it. A null result becomes std::nullopt, so a rejected name compares equal to an expected
// failure.
std::optional<std::string> dlang(const std::string& name) {
  char* s = demangle_dlang(name.c_str(), 0);
  if (!s) return std::nullopt;
  std::string r(s);
  free(s);
  return r;
}

// One table row. A null demangled field means the name must be rejected, not printed.
struct d_case {
  const char* mangled;
  const char* demangled;  // null: not demangled
};

// Runs every row and streams the mangled name into any failure message, so a failing row can be
// found by its input.
void check(const d_case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto got = dlang(cases[i].mangled);
    // Null rows are compared against std::nullopt rather than skipped, so a demangler that wrongly
    // accepts a malformed name fails here.
    if (cases[i].demangled)
      EXPECT_EQ(got, std::string(cases[i].demangled)) << cases[i].mangled;
    else
      EXPECT_EQ(got, std::nullopt) << cases[i].mangled;
  }
}

// The name must start with "_D" and end exactly after its qualified name: "_D3foo" is rejected,
// "_D3fooZ" prints "foo", and "_D3fooZx" is rejected again. Special double-underscore identifiers
// turn into descriptive prefixes or this, ~this and this(this). "__S" with digits is a scope
// marker that prints nothing when an identifier follows it, and is rejected when Z follows. A
// function inside a function prints as "foo.bar().baz()".
TEST(DemangleD, EntryAndSpecialNames) {
  const d_case cases[] = {
      {"_Dmain", "D main"},
      {"_D", nullptr},
      {"", nullptr},
      {"_D3foo", nullptr},
      {"_D3fooZ", "foo"},
      {"_DZ", nullptr},
      {"_Z3foo", nullptr},
      {"D3fooZ", nullptr},
      {"_D3fooZx", nullptr},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar6__initZ", "initializer for foo.Bar"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo3Bar6__ctorMFZC3foo3Bar", "foo.Bar.this()"},
      {"_D3foo3Bar6__dtorMFZv", "foo.Bar.~this()"},
      {"_D3foo3Bar10__postblitMFZv", "foo.Bar.this(this)"},
      {"_D3foo7__S12343barFZv", "foo.bar()"},
      {"_D3foo7__S1234Z", nullptr},
      {"_D3foo03barFZv", "foo.bar()"},
      {"_D3foo3barFiZi", "foo.bar(int)"},
      {"_D3foo3barUiZv", "foo.bar(int)"},
      {"_D3foo3barFNbNaiZv", "foo.bar(int)"},
      {"_D3foo3barFNziZv", nullptr},
      {"_D3foo3Bar3bazMxFZv", "foo.Bar.baz() const"},
      {"_D3foo3Bar3bazMyFZv", "foo.Bar.baz() immutable"},
      {"_D3foo3Bar3bazMONgFZv", "foo.Bar.baz() shared inout"},
      {"_D3foo3barFZ3bazFZv", "foo.bar().baz()"},
      {"_D3foo3barFiZ", nullptr},
      {"_D3foo3barFi", nullptr},
  };
  // std::size on the local array keeps the count in step with the rows.
  check(cases, std::size(cases));
}

TEST(DemangleD, TypesAndParameters) {
  const d_case cases[] = {
      {"_D3foo3barFAyaZv", "foo.bar(immutable(char)[])"},
      {"_D3foo3barFHiAyaZv", "foo.bar(immutable(char)[][int])"},
      {"_D3foo3barFKiJiLiZv", "foo.bar(ref int, out int, lazy int)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFIiIKiMiNkiZv", "foo.bar(in int, in ref int, scope int, return int)"},
      {"_D3foo3barFPFiZvZv", "foo.bar(void(int) function)"},
      {"_D3foo3barFPUNbiZvZv", "foo.bar(extern(C) void(int) nothrow function)"},
      {"_D3foo3barFRZvZv", "foo.bar(extern(C++) void() function)"},
      {"_D3foo3barFDFZvZv", "foo.bar(void() delegate)"},
      {"_D3foo3barFDxFNaZiZv", "foo.bar(int() pure delegate const)"},
      {"_D3foo3barFB2ihZv", "foo.bar(Tuple!(int, ubyte))"},
      {"_D3foo3barFG3iPkZv", "foo.bar(int[3], uint*)"},
      {"_D3foo3barFxiyhOlNgmNhfZv",
       "foo.bar(const(int), immutable(ubyte), shared(long), inout(ulong), __vector(float))"},
      {"_D3foo3barFnNnZv", "foo.bar(typeof(null), typeof(*null))"},
      {"_D3foo3barFziZv", "foo.bar(cent)"},
      {"_D3foo3barFzkZv", "foo.bar(ucent)"},
      {"_D3foo3barFzxZv", nullptr},
      {"_D3foo3barFNxZv", nullptr},
      {"_D3foo3barFabcdefghijklmZv",
       "foo.bar(char, bool, creal, double, real, float, byte, ubyte, int, ireal, uint, long, ulong)"},
      {"_D3foo3barFopqrstuvwZv", "foo.bar(ifloat, idouble, cfloat, cdouble, short, ushort, wchar, void, dchar)"},
      {"_D3foo3barFC3foo3BazE3foo1ES3foo1ST3foo1TZv", "foo.bar(foo.Baz, foo.E, foo.S, foo.T)"},
      {"_D3foo3barFC3foo3Baz3quxMFZiZv", "foo.bar(foo.Baz.qux(), int)"},
  };
  check(cases, std::size(cases));
}

TEST(DemangleD, TemplatesAndValues) {
  const d_case cases[] = {
      {"_D3foo__T3barVai65Z3barFZv", "foo.bar!('A').bar()"},
      {"_D3foo__T3barVai10Z3barFZv", "foo.bar!('\\x0a').bar()"},
      {"_D3foo__T3barVui10Z3barFZv", "foo.bar!('\\u000a').bar()"},
      {"_D3foo__T3barVwi10Z3barFZv", "foo.bar!('\\U0000000a').bar()"},
      {"_D3foo__T3barVaa3_0a0920Z3barFZv", "foo.bar!(\"\\n\\t \").bar()"},
      {"_D3foo__T3barVAyaa2_4101Z3barFZv", "foo.bar!(\"A\\x01\").bar()"},
      {"_D3foo__T3barVAyuw1_41Z3barFZv", "foo.bar!(\"A\"w).bar()"},
      {"_D3foo__T3barVAywd1_41Z3barFZv", "foo.bar!(\"A\"d).bar()"},
      {"_D3foo__T3barVmi5Z3barFZv", "foo.bar!(5uL).bar()"},
      {"_D3foo__T3barVli5Z3barFZv", "foo.bar!(5L).bar()"},
      {"_D3foo__T3barVki5Z3barFZv", "foo.bar!(5u).bar()"},
      {"_D3foo__T3barViN5Z3barFZv", "foo.bar!(-5).bar()"},
      {"_D3foo__T3barVi7Z3barFZv", "foo.bar!(7).bar()"},
      {"_D3foo__T3barVbi1Vbi0Z3barFZv", "foo.bar!(true, false).bar()"},
      {"_D3foo__T3barVee0A8P1Z3barFZv", "foo.bar!(0x0.A8p1).bar()"},
      {"_D3foo__T3barVeeNAFPN3Z3barFZv", "foo.bar!(-0xA.Fp-3).bar()"},
      {"_D3foo__T3barVeeNANVeeINFVeeNINFZ3barFZv", "foo.bar!(NaN, Inf, -Inf).bar()"},
      {"_D3foo__T3barVqc1P0c2P0Z3barFZv", "foo.bar!(0x1.p0+0x2.p0i).bar()"},
      {"_D3foo__T3barVPinZ3barFZv", "foo.bar!(null).bar()"},
      {"_D3foo__T3barVAiA2i1i2Z3barFZv", "foo.bar!([1, 2]).bar()"},
      {"_D3foo__T3barVHiiA1i1i2Z3barFZv", "foo.bar!([1:2]).bar()"},
      {"_D3foo__T3barVS3foo1SS2i1i2Z3barFZv", "foo.bar!(foo.S(1, 2)).bar()"},
      {"_D3foo__T3barTiTAyaZ3barFZv", "foo.bar!(int, immutable(char)[]).bar()"},
      {"_D3foo__T3barHTiZ3barFZv", "foo.bar!(int).bar()"},
      {"_D3foo__T3barX3abcZ3barFZv", "foo.bar!(abc).bar()"},
      {"_D3foo__T3barS63foo1xZ3barFZv", "foo.bar!(foo.x).bar()"},
      {"_D3foo__T3barS3foo1xZ3barFZv", "foo.bar!(foo.x).bar()"},
      {"_D3foo__T3barS_D3foo1xiZ3barFZv", "foo.bar!(foo.x).bar()"},
      {"_D3foo__T3barVPFZvf_D3foo4funcFZvZ3barFZv", "foo.bar!(foo.func()).bar()"},
      {"_D3foo16__T3barVii1Vii2Z3bazFZv", "foo.bar!(1, 2).baz()"},
      {"_D3foo17__T3barVii1Vii2Z3bazFZv", nullptr},
      {"_D3foo__U3barTiZ3barFZv", "foo.bar!(int).bar()"},
      {"_D3foo__T03barTiZ3barFZv", nullptr},
      {"_D3foo__T3barVeGZ3barFZv", nullptr},
      {"_D3foo__T3barVaa1_4Z3barFZv", nullptr},
      {"_D3foo__T3barQZ3barFZv", nullptr},
  };
  check(cases, std::size(cases));
}

// A Q back reference is a base-26 distance counted back from the Q itself. Uppercase letters are
// leading digits and a lowercase letter ends the number. In "_D3foo3barFiQbZv" the Q is at offset
// 12 and b is 1, so it lands on offset 11, the 'i', and int repeats. In "_D3foo3barQiFZv", i is 8,
// so 10 − 8 lands on the "3foo" at offset 2.
TEST(DemangleD, BackReferences) {
  const d_case cases[] = {
      {"_D3foo3barFiQbZv", "foo.bar(int, int)"},
      {"_D3foo3barQiFZv", "foo.bar.foo()"},
      {"_D3foo3barFAiQcZv", "foo.bar(int[], int[])"},
      {"_D3foo3barFDFZvDQeZv", "foo.bar(void() delegate, void() delegate)"},
      // A back reference of zero or one that points before the name is rejected.
      {"_D3foo3barFiQzZv", nullptr},
      {"_D3foo3barFiQaZv", nullptr},
      {"_D3foo3barFiQBZv", nullptr},
      {"_D3foo3barFiQB", nullptr},
      // An identifier back reference must land on a number.
      {"_D3foo3barQcFZv", nullptr},
      // A type back reference that would expand itself fails instead of looping.
      {"_D1aFQbZv", nullptr},
      {"_D1aFAQcZv", nullptr},
  };
  check(cases, std::size(cases));
}

// Both lengths are far larger than the text that remains. The second is 2^32, which must not wrap
// to a small 32-bit length. An unsigned template value of the same size still prints in full, so
// values are read wider than lengths. A bool value other than 0 or 1 is rejected.
TEST(DemangleD, NumberLimits) {
  EXPECT_EQ(dlang("_D4294967295fooZ"), std::nullopt);
  EXPECT_EQ(dlang("_D4294967296fooZ"), std::nullopt);
  EXPECT_EQ(dlang("_D3foo__T3barVki4294967296Z3barFZv"), "foo.bar!(4294967296u).bar()");
  EXPECT_EQ(dlang("_D3foo__T3barVbi4294967296Z3barFZv"), std::nullopt);
  // A back-reference number beyond 2147483647 fails.
  EXPECT_EQ(dlang("_D3foo3barFiQGZZZZZZZZZaZv"), std::nullopt);
}

// 200 pointer levels print as 200 stars. 100000 array levels, and 20000 nested "__T1aTS" openings
// (each a template whose symbol argument opens another template), must both be rejected rather
// than recurse without bound.
TEST(DemangleD, NestingIsBounded) {
  // Deep but legal nesting works; beyond the bound the name is rejected.
  std::string ok = "_D3foo3barF" + std::string(200, 'P') + "iZv";
  EXPECT_EQ(dlang(ok), "foo.bar(int" + std::string(200, '*') + ")");
  std::string deep = "_D3foo3barF" + std::string(100000, 'A') + "iZv";
  EXPECT_EQ(dlang(deep), std::nullopt);
  std::string deep_templates = "_D3foo";
  for (int i = 0; i < 20000; ++i) deep_templates += "__T1aTS";
  EXPECT_EQ(dlang(deep_templates), std::nullopt);
}

// Each function type takes the previous one twice, so the text doubles per level.
std::string d_doubling_name(int levels) {
  std::string name = "_D1aFFiZv";
  size_t prev = 5;  // offset of the innermost function type
  for (int level = 0; level < levels; ++level) {
    size_t here = name.size();
    std::string t = "F";
    for (int k = 0; k < 2; ++k) {
      // The distance runs from where this Q will stand (the current end of t) back to the previous
      // function type.
      size_t dist = here + t.size() - prev;
      // Base-26 digits: the lowest digit is a lowercase letter, and each higher digit is an
      // uppercase letter inserted in front of it.
      std::string digits(1, static_cast<char>('a' + dist % 26));
      for (dist /= 26; dist; dist /= 26) digits.insert(digits.begin(), static_cast<char>('A' + dist % 26));
      t += "Q" + digits;
    }
    name += t + "Zv";
    // The next level points at the type just written, so each level holds two copies of the one
    // before.
    prev = here;
  }
  // Closes the outer function a, whose parameter list holds both function types.
  return name + "Zv";
}

TEST(DemangleD, ExponentialBackReferencesAreBounded) {
  // One level already shows the doubling: the second parameter repeats the first one twice.
  EXPECT_EQ(dlang(d_doubling_name(1)), "a(void(int) function, void(void(int) function, void(int) function) function)");
  // Forty levels would be terabytes of text: the demangler gives up instead.
  EXPECT_EQ(dlang(d_doubling_name(40)), std::nullopt);
}

}  // namespace
