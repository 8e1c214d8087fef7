// Tests of the Itanium C++ demangler: a corpus of names from a compiled SPARC
// object, tables of names and options, limits against crafted names, the
// callback and collector forms, and the small exported helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/demangle-cxx.h"
#include "testutil.h"

namespace {

// Runs demangle_itanium and returns its text as a std::string, so every table can compare with
// EXPECT_EQ. A null result becomes the word "(null)", which is what each rejected case in the
// tables expects. The heap text is released here with std::free, so the caller of demangle_itanium
// owns it.
std::string dm(const std::string& name, uint32_t options) {
  char* r = demangle_itanium(name.c_str(), options);
  if (!r) return "(null)";
  std::string s = r;
  std::free(r);
  return s;
}

// One table row: a mangled name, the option bits to demangle it with, and the exact text wanted.
struct dm_case {
  const char* mangled;
  uint32_t options;
  const char* expected;  // "(null)" for a rejected name
};

// Every row is checked with EXPECT_EQ, so one bad row does not stop the rest. The failure message
// carries the mangled name and the option bits so that rows sharing a name can be told apart.
void check_table(const std::vector<dm_case>& cases) {
  for (const dm_case& c : cases)
    EXPECT_EQ(dm(c.mangled, c.options), c.expected) << c.mangled << " options " << c.options;
}

// Shorthand for the option that prints parameter lists. Without it only the name prints: "_Z1fv"
// gives "f()" under P and "f" under 0.
constexpr uint32_t P = DEMANGLE_PARAMS;

// Every declaration of tests/fixtures/demangle_corpus.cpp that leaves a mangled
// symbol in the object, written from the source.  The vtable, VTT, construction
// vtable and thunk texts follow this system's print rules, which agree with the
// usual spelling for all of these.
const char* const corpus_expected[] = {
    "make_value()",
    "sink(bool)",
    "with_locals()",
    "void nontype_bool<true>()",
    "void nontype_char<(char)65>()",
    "returns_fnptr(int)",
    "use_everything()",
    "void nontype_unsigned<7u>()",
    "bool clang::interp::ByteCodeEmitter::emitOp<>(clang::interp::Opcode, clang::interp::SourceInfo const&)",
    "void template_template<std::allocator>()",
    "cvs(int const volatile*, int*, char const* const*)",
    "void tpl<outer::inner::Widget*>(outer::inner::Widget*)",
    "void tpl<int>(int)",
    "ints(int, unsigned int, long, unsigned long long, short, signed char, unsigned char)",
    "refs(int&, int&&, int const&)",
    "void take<with_locals()::{lambda(auto:1)#1}>(with_locals()::{lambda(auto:1)#1})",
    "void take<with_locals()::{lambda(int, char)#1}>(with_locals()::{lambda(int, char)#1})",
    "void take<with_locals()::{lambda()#1}>(with_locals()::{lambda()#1})",
    "void take<with_locals()::{unnamed type#1}>(with_locals()::{unnamed type#1})",
    "fnptr(void (*)(int))",
    "plain()",
    ("allocs(std::allocator<int>, std::basic_string<wchar_t, std::char_traits<wchar_t>, "
     "std::allocator<wchar_t> >)"),
    "arrays(int (*) [10], int (&) [2][3])",
    "floats(float, double, long double, bool, char, wchar_t)",
    "memptr(int outer::inner::Widget::*, void (outer::inner::Widget::*)(int) const)",
    "void nontype<5>()",
    "void nontype<-3>()",
    "streams(std::istream&, std::ostream&, std::iostream&)",
    "strings(std::string, std::string const&)",
    "int tpl_ret<int>(int*, int const&)",
    "ellipsis(int, ...)",
    "void variadic<>()",
    "void variadic<int, char, double>(int, char, double)",
    "decltype ({parm#1}+(1)) decl_plus<int>(int)",
    "guard variable for with_locals()::value",
    "(anonymous namespace)::hidden(int)",
    "(anonymous namespace)::Secret::reveal()",
    "Cov::clone()",
    "Base::f()",
    "Base::~Base()",
    "Pair<int, outer::inner::Widget>::swap(Pair<int, outer::inner::Widget>&)",
    "Multi::g()",
    "Multi::~Multi()",
    "Other::g()",
    "VBase::f()",
    "VBase::~VBase()",
    "outer::takes_widget(outer::inner::Widget, outer::inner::Widget*, outer::inner::Widget const&)",
    "outer::inner::Widget::method()",
    "outer::inner::Widget::counter",
    "outer::inner::Widget::Widget(int)",
    "outer::inner::Widget::Widget()",
    "outer::inner::Widget::~Widget()",
    "outer::inner::Widget::operator=(outer::inner::Widget const&)",
    "outer::inner::Widget::operator()(int, int)",
    "outer::inner::Widget::operator int*()",
    "outer::inner::Widget::operator delete[](void*)",
    "outer::inner::Widget::operator delete(void*)",
    "outer::inner::Widget::operator[](unsigned int)",
    "outer::inner::Widget::operator new[](unsigned int)",
    "outer::inner::Widget::operator new(unsigned int)",
    "outer::inner::Widget::operator+=(int)",
    "outer::inner::Widget::operator++(int)",
    "outer::inner::Widget::operator++()",
    "outer::inner::Widget::operator->()",
    "outer::inner::Widget::method(int) const",
    "outer::inner::Widget::operator char const*<char const>() const",
    "outer::inner::Widget::operator==(outer::inner::Widget const&) const",
    "outer::inner::Widget::operator bool() const",
    "outer::inner::Widget::operator!() const",
    "outer::inner::Widget::rref() &&",
    "outer::inner::Widget::lref() &",
    "outer::inner::Widget::volatile_method() volatile",
    "Tagged[abi:tag1]::m()",
    "CovBase::clone()",
    "Diamond::h()",
    "Diamond::Diamond()",
    "Diamond::~Diamond()",
    "std::string::size() const",
    "std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >::basic_string()",
    "std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >::~basic_string()",
    // Before a constructor or destructor the abbreviation is written out in full.
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()",
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::~basic_string()",
    "std::vector<int, std::allocator<int> >::push_back(int const&)",
    "VTT for VBase",
    "VTT for Diamond",
    "vtable for Cov",
    "vtable for Base",
    "vtable for Multi",
    "vtable for Other",
    "vtable for VBase",
    "vtable for CovBase",
    "vtable for Diamond",
    "construction vtable for VBase-in-Diamond",
    "covariant return thunk to Cov::clone()",
    "non-virtual thunk to Multi::g()",
    "virtual thunk to VBase::f()",
    "with_locals()::value",
    "with_locals()::Local::get()",
    "operator delete(void*)",
    "operator new(unsigned int)",
    "operator delete[](void*)",
    "operator new[](unsigned int)",
};

// Lists the mangled symbol names of the compiled fixture object by running llvm-readelf over it
// and scraping its symbol table. --wide keeps long names from being cut short, and the path is
// single-quoted for the shell. A nonzero exit is only an EXPECT, so the scrape still runs on
// whatever output came back, and the caller's count check reports an empty result.
std::vector<std::string> corpus_symbols() {
  std::string obj = ektest::fixture("demangle_corpus.o");
  ektest::command_result r = ektest::run(std::string(EK_LLVM_READELF) + " -s --wide '" + obj + "'", false);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> names;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // A symbol row splits into number, value, size, type, binding, visibility, section index and
    // name, so the eighth field is the name. Rows with fewer fields are skipped. The header row
    // also has eight fields but fails the prefix test, since rfind at position 0 only matches
    // names that start with "_Z".
    if (f.size() >= 8 && f[7].rfind("_Z", 0) == 0) names.push_back(f[7]);
  }
  return names;
}

// Compares the demangled corpus with corpus_expected as sets in both directions, so each expected
// text must appear and no other text may. Duplicates collapse, so symbols that print alike need
// only one entry. The count check stops the test early when the scrape found little or nothing,
// instead of reporting every expected name as missing.
TEST(DemangleCxxCorpus, EveryMangledSymbolOfTheObjectDemanglesAsWritten) {
  std::vector<std::string> names = corpus_symbols();
  ASSERT_GT(names.size(), 50u);
  std::set<std::string> got;
  for (const std::string& n : names) {
    std::string d = dm(n, P);
    EXPECT_NE(d, "(null)") << n;
    got.insert(d);
  }
  std::set<std::string> want(std::begin(corpus_expected), std::end(corpus_expected));
  for (const std::string& w : want) EXPECT_TRUE(got.count(w)) << "missing: " << w;
  for (const std::string& g : got) EXPECT_TRUE(want.count(g)) << "unexpected: " << g;
}

// With options 0 every corpus symbol must still demangle. The two checks show that a const member
// loses both its qualifier and its parameter list, while the enclosing function of a local name
// keeps its "()".
TEST(DemangleCxxCorpus, WithoutParamsOnlyTheNamePrints) {
  for (const std::string& n : corpus_symbols()) {
    std::string d = dm(n, 0);
    EXPECT_NE(d, "(null)") << n;
  }
  EXPECT_EQ(dm("_ZNK5outer5inner6Widget6methodEi", 0), "outer::inner::Widget::method");
  EXPECT_EQ(dm("_ZZ11with_localsvEN5Local3getEv", 0), "with_locals()::Local::get");
}

TEST(DemangleCxx, EmptyPackExpansionsLeaveNoSeparator) {
  // In these names "JE" among the template arguments is an empty pack, and DpT_ expands it. It
  // must print nothing and take no ", " with it, whether it stands before, after or between other
  // parameters. With the pack "ic" the same expansion yields "int, char" in its place.
  check_table({
      {"_Z1fIJEEvDpT_i", P, "void f<>(int)"},
      {"_Z1fIJEEviDpT_", P, "void f<>(int)"},
      {"_Z1fIJEEviDpT_c", P, "void f<>(int, char)"},
      {"_Z1fIJicEEviDpT_c", P, "void f<int, char>(int, int, char, char)"},
      {"_ZN5clang6interp15ByteCodeEmitter6emitOpIJEEEbNS0_6OpcodeEDpRKT_RKNS0_10SourceInfoE", P | DEMANGLE_ANSI,
       "bool clang::interp::ByteCodeEmitter::emitOp<>(clang::interp::Opcode, clang::interp::SourceInfo const&)"},
  });
}

TEST(DemangleCxx, TopLevelFormsAndClones) {
  check_table({
      {"_Z1fv", 0, "f"},
      {"_Z1fv", P, "f()"},
      {"_Z1fv.constprop.0", P, "f() [clone .constprop.0]"},
      {"_Z1fv.constprop.0", 0, "f"},
      {"_Z1fv.isra.0.lto_priv.1", P, "f() [clone .isra.0] [clone .lto_priv.1]"},
      {"_Z1fvX", P, "(null)"},
      {"_Z1fvX", 0, "f"},
      {"_GLOBAL__I_main", P, "global constructors keyed to main"},
      {"_GLOBAL__D__Z1fv", P, "global destructors keyed to f()"},
      {"_GLOBAL_$I_foo", 0, "global constructors keyed to foo"},
      {"_GLOBAL_$I$foo", 0, "(null)"},
      {"_GLOBAL__I_", P, "(null)"},
      {"_GLOBAL__X_main", P, "(null)"},
      {"_ZN12_GLOBAL__N_11fEv", P, "(anonymous namespace)::f()"},
      {"i", 0, "(null)"},
      {"i", DEMANGLE_TYPES, "int"},
      {"", DEMANGLE_TYPES, "(null)"},
      {"_Z", P, "(null)"},
      {"foo", P, "(null)"},
      {"_ZC1v", P, "(null)"},
      {"_ZN1AD3Ev", P, "(null)"},
      {"_Z1fTn", P, "(null)"},
      {"_Z3fooi", P, "foo(int)"},
      {"_Z5abc", P, "(null)"},          // a source name longer than the rest
      {"_Z99999999999a", P, "(null)"},  // number overflow
      {"_Z1fS_", P, "(null)"},          // no substitution recorded yet
      {"_Z1fSzv", P, "(null)"},         // unknown standard abbreviation
  });
}

TEST(DemangleCxx, NamesSubstitutionsAndTemplates) {
  // Substitutions count from S_, then S0_, S1_. In "_Z1fIiEvRT_S0_S1_", S_ is f, S0_ is T_ (int)
  // and S1_ is RT_ (int&), giving "int&, int, int&". References collapse as in the language: R or
  // O applied to int& stays int&. A reference to a candidate or template argument that does not
  // exist is rejected.
  check_table({
      {"_ZNSsC1Ev", P, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_ZNSs4sizeEv", P, "std::string::size()"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", P, "std::vector<int, std::allocator<int> >::push_back(int const&)"},
      {"_ZNSdD0Ev", P, "std::basic_iostream<char, std::char_traits<char> >::~basic_iostream()"},
      {"_Z1fIiEvT_", P, "void f<int>(int)"},
      {"_Z1fIJicEEvDpT_", P, "void f<int, char>(int, char)"},
      {"_Z1fIJEEvDpT_", P, "void f<>()"},
      {"_Z1fIiEvRT_", P, "void f<int>(int&)"},
      {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},  // & && collapses to &
      {"_Z1fIOiEvOT_", P, "void f<int&&>(int&&)"},
      {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
      {"_Z1fI1AIiEEvv", P, "void f<A<int> >()"},
      // References to template parameters met again through substitutions.
      {"_Z1fIiEvRT_S0_S1_", P, "void f<int>(int&, int, int&)"},
      {"_Z1fIiEvOT_S1_", P, "void f<int>(int&&, int&&)"},
      {"_Z1gIiEvPFvRT_ES2_", P, "void g<int>(void (*)(int&), void (int&))"},
      // After an expansion the pack index is back at the first element.
      {"_Z1fIJicEEvDpT_T_", P, "void f<int, char>(int, char, int)"},
      {"_ZN1AIiE1fIcEEvRT_", P, "void A<int>::f<char>(char&)"},
      {"_ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEC1Ev", P,
       "std::__1::basic_string<char, std::__1::char_traits<char>, std::__1::allocator<char> >::basic_string()"},
      {"_Z1fIiEPFivEv", P, "int (*f<int>())()"},
      {"_Z1fRKPFvvE", P, "f(void (* const&)())"},
      {"_Z1fPrPi", P, "f(int* restrict*)"},
      {"_ZZZN1A1fEvENKUlvE_clEvE1y", P, "A::f()::{lambda()#1}::operator()() const::y"},
      {"_Z1fIiEvT0_", P, "(null)"},  // no such template argument
      {"_Z1fT_", P, "(null)"},       // no template in scope
      {"_Z1fPFviE", P, "f(void (*)(int))"},
      {"_Z1fM1AFviE", P, "f(void (A::*)(int))"},
      {"_Z1fM1AKFvvE", P, "f(void (A::*)() const)"},
      {"_Z1fRA10_i", P, "f(int (&) [10])"},
      {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
      {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
      {"_Z1fPU3AS1i", P, "f(int AS1*)"},
      {"_ZNK1A1fEv", P, "A::f() const"},
      {"_ZNKR1A1fEv", P, "A::f() const &"},
      {"_ZNKO1A1fEv", P, "A::f() const &&"},
      {"_ZNK1A1fEv", 0, "A::f"},
      {"_ZZ4mainE1x", P, "main::x"},
      {"_ZZ4mainENKUlvE_clEv", P, "main::{lambda()#1}::operator()() const"},
      {"_ZZ4mainENKUlvE0_clEv", P, "main::{lambda()#2}::operator()() const"},
      {"_ZZ4mainE1x_0", P, "main::x"},
      {"_ZZ4mainE1x__12_", P, "main::x"},
      {"_ZZ4mainE1x__12", P, "(null)"},
      {"_ZZ4mainEs", P, "main::string literal"},
      {"_ZZ1fiEd_NKUlvE_clEv", P, "f(int)::{default arg#1}::{lambda()#1}::operator()() const"},
      {"_Z1gIZ1fvEUlTyT_E_EvT_", P, "void g<f()::{lambda<typename $T0>($T0)#1}>(f()::{lambda<typename $T0>($T0)#1})"},
      {"_Z1gIZ1fvEUlT_E_EvT_", P, "void g<f()::{lambda(auto:1)#1}>(f()::{lambda(auto:1)#1})"},
      {"_ZN1AUt_E", P, "A::{unnamed type#1}"},
      {"_ZN1AUt0_E", P, "A::{unnamed type#2}"},
      {"_ZN1AcviEv", P, "A::operator int()"},
      {"_ZN1AcvT_IiEEv", P, "A::operator int<int>()"},
      {"_ZN1AnwEm", P, "A::operator new(unsigned long)"},
      {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
      {"_ZN1AssERKS_", P, "A::operator<=>(A const&)"},
      {"_ZN1Av23fooEv", P, "A::operator foo()"},
      {"_Zli2_xPKc", P, "operator\"\" _x(char const*)"},
      {"_ZN1AzzEv", P, "(null)"},  // no such operator
      {"_Z1fB5cxx11v", P, "f[abi:cxx11]()"},
      {"_ZN1AB3tagB4tag2C1Ev", P, "A[abi:tag][abi:tag2]::A()"},
      {"_ZDC1a1bE", P, "[a, b]"},
      {"_ZW3mod1fv", P, "f@mod()"},
      {"_ZGIW3mod", P, "initializer for module mod"},
      {"_ZGIW3modWP4part", P, "initializer for module mod:part"},
      {"_ZN1AF1fEv", P, "A::f[friend]()"},
      {"_ZN1AL1fEv", P, "A::f()"},
      {"_Z1fIiQLb1EEvv", P, "void f<int>() requires true"},
  });
}

TEST(DemangleCxx, LiteralsAndExpressions) {
  // A bool literal prints as true or false only for 0 and 1; other values keep a cast. Integer
  // literals take the suffixes u, l, ul, ll and ull, and a char prints as a cast. A float prints
  // as its hex bits in brackets. Each operand of an expression is wrapped in parentheses, and a
  // comparison is wrapped once more. sZ over a two-element pack prints 2. A literal with no value,
  // or with its closing E cut off, is rejected.
  check_table({
      {"_Z1fILi3EEvv", P, "void f<3>()"},
      {"_Z1fILb1EEvv", P, "void f<true>()"},
      {"_Z1fILb0EEvv", P, "void f<false>()"},
      {"_Z1fILb2EEvv", P, "void f<(bool)2>()"},
      {"_Z1fILj3EEvv", P, "void f<3u>()"},
      {"_Z1fILin3EEvv", P, "void f<-3>()"},
      {"_Z1fILl5EEvv", P, "void f<5l>()"},
      {"_Z1fILm5EEvv", P, "void f<5ul>()"},
      {"_Z1fILx5EEvv", P, "void f<5ll>()"},
      {"_Z1fILy5EEvv", P, "void f<5ull>()"},
      {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
      {"_Z1fILf3f800000EEvv", P, "void f<(float)[3f800000]>()"},
      {"_Z1fILDnEEvv", P, "void f<decltype(nullptr)>()"},
      {"_Z1fILiEEvv", P, "(null)"},  // a literal without a value
      {"_Z1fILi3", P, "(null)"},
      {"_Z1fIXadL_ZN1A1gEvEEEvv", P, "void f<&A::g>()"},
      {"_Z1fILi1EEvPAplT_Li1E_i", P, "void f<1>(int (*) [(1)+(1)])"},
      {"_Z1fILi1EEvPAgtT_Li0E_i", P, "void f<1>(int (*) [((1)>(0))])"},
      {"_Z1fILi1EEvPAquT_Li2ELi3E_i", P, "void f<1>(int (*) [(1)?(2) : (3)])"},
      {"_Z1fIJiiEEvPAsZT__i", P, "void f<int, int>(int (*) [2])"},
      {"_Z9decl_plusIiEDTplfp_Li1EET_", P, "decltype ({parm#1}+(1)) decl_plus<int>(int)"},
      {"_Z1fIiEDTclL_Z1gEfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTcvT_fp_ET_", P, "decltype ((int){parm#1}) f<int>(int)"},
      {"_Z1fIiEDTscT_fp_ET_", P, "decltype (static_cast<int>({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTstT_ET_", P, "decltype (sizeof (int)) f<int>(int)"},
      {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIiEDTppLi1EET_", P, "decltype ((1)++) f<int>(int)"},
      {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTdtfp_1xET_", P, "decltype ({parm#1}.x) f<int>(int)"},
      {"_Z1fIiEDTixfp_Li0EET_", P, "decltype ({parm#1}[0]) f<int>(int)"},
      {"_Z1fIiEDTtlT_Li1ELi2EEET_", P, "decltype (int{1, 2}) f<int>(int)"},
      {"_Z1fIiEDTnw_T_EET_", P, "decltype (new int) f<int>(int)"},
      {"_Z1fIiEDTnw_T_piLi1EEET_", P, "decltype (new int(1)) f<int>(int)"},
      {"_Z1fIJiiEEDTflplfp_EDpT_", P, "decltype ((...+{parm#1})) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTfrplfp_EDpT_", P, "decltype (({parm#1}+...)) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTfLplLi0Efp_EDpT_", P, "decltype (((0)+...+{parm#1})) f<int, int>(int, int)"},
      {"_Z1fIiEDTsr1A1xET_", P, "decltype (A::x) f<int>(int)"},  // older unresolved form, reread
      {"_Z1fIiEDTsr1AE1xET_", P, "decltype (A::x) f<int>(int)"},
      {"_Z1fIiEDTtwLi1EET_", P, "decltype (throw (1)) f<int>(int)"},
      {"_Z1fIiEDTtrET_", P, "decltype (throw) f<int>(int)"},
      {"_Z1fIiEDTfpTET_", P, "decltype (this) f<int>(int)"},
      {"_Z1fIiEDTfp0_ET_", P, "decltype ({parm#2}) f<int>(int)"},
      {"_Z1fIiEDTzzfp_ET_", P, "(null)"},
      {"_Z1fIiEDTqufp_ET_", P, "(null)"},  // a conditional needs three operands
  });
}

TEST(DemangleCxx, SpecialNames) {
  // In the java resource form the count after Gr covers the leading underscore too.
  // "_ZGr9_foo$Sbar" counts the nine characters "_foo$Sbar", and the escapes $S, $_ and $$ become
  // '/', '.' and '$'. A count covering only "_", a count past the end of the text, and the unknown
  // escape $x are all rejected. "_ZGR1x0" and "_ZGR1x_" both print temporary #0.
  check_table({
      {"_ZTV1A", P, "vtable for A"},
      {"_ZTT1A", P, "VTT for A"},
      // The first type is the one constructed in, the second the base whose vtable it is.
      {"_ZTC1B0_1A", P, "construction vtable for A-in-B"},
      {"_ZTI1A", P, "typeinfo for A"},
      {"_ZTS1A", P, "typeinfo name for A"},
      {"_ZTF1A", P, "typeinfo fn for A"},
      {"_ZTIPKc", P, "typeinfo for char const*"},
      {"_ZTH1x", P, "TLS init function for x"},
      {"_ZTW1x", P, "TLS wrapper function for x"},
      {"_ZTAXtl1ALi1EEE", P, "template parameter object for A{1}"},
      {"_ZThn8_N1B1fEv", P, "non-virtual thunk to B::f()"},
      {"_ZTv0_n12_N1B1fEv", P, "virtual thunk to B::f()"},
      {"_ZTch0_h4_N1B1fEv", P, "covariant return thunk to B::f()"},
      {"_ZTx1A", P, "(null)"},
      {"_ZTJ1A", P, "java Class for A"},
      {"_ZGVZ4mainE1x", P, "guard variable for main::x"},
      {"_ZGR1x0", P, "reference temporary #0 for x"},
      {"_ZGR1x_", 0, "reference temporary #0 for x"},
      {"_ZGA1fv", P, "hidden alias for f()"},
      {"_ZGTt1fv", P, "transaction clone for f()"},
      {"_ZGTn1fv", P, "non-transaction clone for f()"},
      {"_ZGr9_foo$Sbar", P, "java resource foo/bar"},
      {"_ZGr8_a$_b$$c", P, "java resource a.b$c"},
      {"_ZGr4_a$x", P, "(null)"},
      {"_ZGr1_", P, "(null)"},
      {"_ZGr20_ab", P, "(null)"},
  });
}

TEST(DemangleCxx, OptionBits) {
  constexpr uint32_t V = DEMANGLE_VERBOSE, T = DEMANGLE_TYPES, RP = DEMANGLE_RET_POSTFIX, RD = DEMANGLE_RET_DROP,
                     J = DEMANGLE_JAVA;
  // V spells the std abbreviations in full, though Sa and Sb stay bare. RP moves the outermost
  // function's return type after its parameters and RD drops it; types mode does the same for
  // "FivE". J prints "." for "::", JArray<int> as "int[]", the codes b, w, x and j as boolean,
  // char, long and unsigned, and c as byte. Under J, "__U41_" becomes 'A', but a value above one
  // byte, zero, or no digits stays as written.
  check_table({
      {"_Z1fSs", P, "f(std::string)"},
      {"_Z1fSs", P | V, "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
      {"_Z1fSiSoSdSaSb", P | V,
       "f(std::basic_istream<char, std::char_traits<char> >, std::basic_ostream<char, std::char_traits<char> >, "
       "std::basic_iostream<char, std::char_traits<char> >, std::allocator, std::basic_string)"},
      {"_Z1fIiEvT_", P | RP, "f<int>(int)void"},
      {"_Z1fIiEvT_", P | RD, "f<int>(int)"},
      {"_Z1fIiEPFivET_", P | RD, "f<int>(int)"},
      // Only the outermost function type moves or drops its return type.
      {"_Z1fIiEvPFivE", P | RP, "f<int>(int (*)())void"},
      {"_Z1fIiEvPFivE", P | RD, "f<int>(int (*)())"},
      {"PKc", T, "char const*"},
      {"A10_i", T, "int [10]"},
      {"PA10_i", T, "int (*) [10]"},
      {"A2_A3_i", T, "int [2][3]"},
      {"A_i", T, "int []"},
      {"AKi", T, "(null)"},
      {"KA10_i", T, "int const [10]"},
      {"RA10_KPi", T, "int* const (&) [10]"},
      {"PA10_PFivE", T, "int (* (*) [10])()"},
      {"M1AFviE", T, "void (A::*)(int)"},
      {"FivE", T, "int ()"},
      {"FivE", T | RP, "()int"},
      {"FivE", T | RD, "()"},
      {"Dv4_f", T, "float __vector(4)"},
      {"DF32_", T, "_Float32"},
      {"DF64x", T, "_Float64x"},
      {"DF16b", T, "std::bfloat16_t"},
      {"DF15b", T, "(null)"},
      {"Dn", T, "decltype(nullptr)"},
      {"Da", T, "auto"},
      {"Dc", T, "decltype(auto)"},
      {"Dq", T, "(null)"},
      {"u3foo", T, "foo"},
      {"U3fooi", T, "int foo"},
      {"Cd", T, "double _Complex"},
      {"Gd", T, "double _Imaginary"},
      {"rPi", T, "int* restrict"},
      {"KPFvvE", T, "void (* const)()"},
      {"Pk", T, "(null)"},
      {"_ZN4java4lang6String6lengthEv", J | P, "java.lang.String.length()"},
      {"_ZN4java4lang6String6charAtEJci", J | P, "byte java.lang.String.charAt(int)"},
      {"_ZN4java4lang6String6charAtEJci", J | P | RP, "java.lang.String.charAt(int)byte"},
      {"_Z1fP6JArrayIiE", J | P, "f(int[])"},
      {"_ZN3foo8a__U41_bEv", J | P, "foo.aAb()"},
      {"_ZN3foo8a__U41_bEv", P, "foo::a__U41_b()"},
      {"_ZN3foo9a__U141_bEv", J | P, "foo.a__U141_b()"},  // 0x141 is not one byte
      {"_ZN3foo7a__U0_bEv", J | P, "foo.a__U0_b()"},      // nor is a NUL kept
      {"_ZN3foo6a__U_bEv", J | P, "foo.a__U_b()"},
      {"_Z1fbwxj", J | P, "f(boolean, char, long, unsigned)"},
      {"_ZN3foo$3barEv", J | P, "foo.bar()"},
  });
  // The output of demangle_java matches the J | P | RP row above, so the return type comes after
  // the parameters. The caller frees its text, the same as with demangle_itanium.
  char* j = demangle_java("_ZN4java4lang6String6charAtEJci");
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(j, "java.lang.String.charAt(int)byte");
  std::free(j);
}

TEST(DemangleCxx, InheritingConstructorNamesTheLastNameBeforeIt) {
  // The base type is parsed and dropped; the constructor takes the name read last.
  EXPECT_EQ(dm("_ZN1BCI11AEi", P), "B::A(int)");
  // An "E" stands where the base type should be, so parsing fails and the whole name is rejected.
  EXPECT_EQ(dm("_ZN1BCI1Ei", P), "(null)");
}

TEST(DemangleCxx, NameLengthLimit) {
  // Searches downward for the identifier length n at which "_Z", the digits of n and n letters add
  // up to total. For 1024 that is n = 1018 (2 + 4 + 1018), and for 1025 it is n = 1019. If no n
  // fits, the empty string is returned and the ASSERTs below catch it.
  auto name_of_length = [](size_t total) {
    // "_Z" + decimal length + identifier
    for (size_t n = total; n > 0; --n) {
      std::string s = "_Z" + std::to_string(n) + std::string(n, 'a');
      if (s.size() == total) return s;
    }
    return std::string();
  };
  std::string ok = name_of_length(1024), long_one = name_of_length(1025);
  ASSERT_EQ(ok.size(), 1024u);
  ASSERT_EQ(long_one.size(), 1025u);
  // A name of exactly 1024 characters is accepted and one of 1025 is rejected.
  // DEMANGLE_NO_RECURSE_LIMIT lifts that length limit.
  EXPECT_EQ(dm(ok, 0), std::string(1018, 'a'));
  EXPECT_EQ(dm(long_one, 0), "(null)");
  EXPECT_EQ(dm(long_one, DEMANGLE_NO_RECURSE_LIMIT), std::string(1019, 'a'));
}

TEST(DemangleCxx, CraftedNamesFailWithoutExhaustingStackOrTime) {
  // Deep pointer nesting: beyond the print depth.
  EXPECT_EQ(dm("_Z1f" + std::string(1000, 'P') + "i", P), "f(int" + std::string(1000, '*') + ")");
  // This name is 1105 characters, over the 1024 limit, so the flag is needed for the parse to
  // reach the depth check at all. The depth check still rejects it. The 1000-pointer name above is
  // 1005 characters and prints in full.
  EXPECT_EQ(dm("_Z1f" + std::string(1100, 'P') + "i", P | DEMANGLE_NO_RECURSE_LIMIT), "(null)");
  EXPECT_EQ(dm("_Z1f" + std::string(200000, 'P') + "i", P | DEMANGLE_NO_RECURSE_LIMIT), "(null)");
  std::string nested_fn;
  // Each "PF" opens a pointer to a function type whose return type is the next one, and none is
  // ever closed. The 100000 levels must end in rejection.
  for (int i = 0; i < 100000; ++i) nested_fn += "PF";
  EXPECT_EQ(dm("_Z1f" + nested_fn, P | DEMANGLE_NO_RECURSE_LIMIT), "(null)");
  std::string deep_templates = "_Z1f";
  // Each "1aI" opens a template argument list for a inside the previous one, and none is ever
  // closed.
  for (int i = 0; i < 100000; ++i) deep_templates += "1aI";
  EXPECT_EQ(dm(deep_templates, P | DEMANGLE_NO_RECURSE_LIMIT), "(null)");
  // Each level names the one before twice through substitutions: the full text
  // doubles per level.
  std::string doubling = "_Z1f1A";
  // prev holds the digit that names the newest template instance. At -1 there is none yet, so the
  // first level refers to A itself as S_.
  int prev = -1;  // S_ is A
  int next_sub = 1;
  for (int level = 0; level < 60; ++level) {
    // S<d>_ names candidate d + 1 in base 36. Level 0 adds "1aIS_S_E", recording a as candidate 1
    // and a<A, A> as candidate 2, which S1_ then names. Each later level records two more
    // candidates, so prev steps through 1, 3, 5 and so on.
    std::string ref = prev < 0 ? "S_" : "S" + std::string(1, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[prev]) + "_";
    char c = static_cast<char>('a' + level % 26);
    doubling += std::string("1") + c + "I" + ref + ref + "E";
    prev = next_sub;  // the template name itself is next_sub - 1 + 1
    next_sub += 2;
    // A single base-36 digit only reaches 35, so the loop stops after 18 levels. The name is then
    // 184 characters long, but its last parameter alone would print 2^18 copies of A.
    if (next_sub > 35) break;
  }
  EXPECT_EQ(dm(doubling, P), "(null)");
  // Deep expression nesting inside a template argument.
  std::string expr = "_Z1fILi1EEvPA";
  for (int i = 0; i < 600; ++i) expr += "ng";
  expr += "T__i";
  EXPECT_EQ(dm(expr, P), "(null)");
}

// Rejection at depth 40 shows the repeated reading is capped rather than running about 2^40 times.
// The name is only 409 characters long.
TEST(DemangleCxx, BacktrackingInConversionTypesIsBounded) {
  // Each level's arguments are read once tentatively and once more after backing up.
  auto nested = [](int depth) {
    // Each level wraps the previous text in "N1AcvT_I ... EE". Depth 1 gives
    // "_Z1fIiEvN1AcvT_IiEE".
    std::string s = "i";
    for (int k = 0; k < depth; ++k) s = "N1AcvT_I" + s + "EE";
    return "_Z1fIiEv" + s;
  };
  EXPECT_EQ(dm(nested(1), P), "void f<int>(A::operator int<int>)");
  EXPECT_EQ(dm(nested(40), P), "(null)");
}

// The fuzzer's input combines the Java, parameter and return-postfix options, and the only outcome
// allowed is rejection.
TEST(DemangleCxx, InputsFoundByFuzzing) {
  // A failure inside an argument list, then the ", " that was never appended was
  // taken back.
  EXPECT_EQ(dm("_Z1&jjj1jjj1&jRjRRRRRRRRRVRRRRRRRRRPA1_RRRRRRRRrRRRPA1_RRRR1&jjj1&jRjRRRRRRRRRRRRRRDxPA1_"
               "RRRRMRRRRRRRMRRRRRRRPA1_RRRRRRRRRRRRRPA1_RRRR1&jjj1&jRjRRRRRRRRRVRRRRRRRRzRRRRRRjjjjjjjj"
               "jjjjjjjjjjjj",
               DEMANGLE_JAVA | P | DEMANGLE_RET_POSTFIX),
            "(null)");
}

TEST(DemangleCxx, FunctionTypeNestingLimit) {
  // Checked on the parser directly: the printer's own depth limit would hide it.
  std::string t;
  // The type is 2050 nested pointers to functions returning void, with int as the innermost
  // parameter and 2050 closing E's, 8201 characters in all.
  for (int i = 0; i < 2050; ++i) t += "PFv";
  t += "i";
  for (int i = 0; i < 2050; ++i) t += "E";
  auto parses = [&](uint32_t options) {
    // The parser needs this order. itanium_init_parse sizes the state, then the caller allocates
    // st.capacity components and st.sub_capacity substitution slots and stores their addresses
    // before any parse call. Those vectors and t must outlive the parse, because the state points
    // into them.
    itanium_parse_state st;
    itanium_init_parse(t.c_str(), options, t.size(), &st);
    std::vector<itanium_component> comps(static_cast<size_t>(st.capacity));
    std::vector<itanium_component*> subs(static_cast<size_t>(st.sub_capacity));
    st.components = comps.data();
    st.subs = subs.data();
    // Success means a type was built and the whole input was consumed, not just a prefix of it.
    return itanium_parse_type(&st) != nullptr && st.position == st.end;
  };
  EXPECT_FALSE(parses(DEMANGLE_TYPES));
  EXPECT_TRUE(parses(DEMANGLE_TYPES | DEMANGLE_NO_RECURSE_LIMIT));
}

// Collects the text pieces handed to a callback, in the order they arrive.
struct pieces {
  std::vector<std::string> parts;
};

// Callback used with every callback form. It checks that each piece is NUL-terminated at len even
// though the length is passed, then stores a copy.
void collect(const char* text, size_t len, void* data) {
  EXPECT_EQ(text[len], '\0');
  static_cast<pieces*>(data)->parts.emplace_back(text, len);
}

// Forty parameters named "outer::identifier_N" give text far longer than one piece. No piece may
// exceed 255 bytes and each but the last must hold at least 250, so the printer passes text on
// only once its buffer is nearly full. The joined pieces must equal what dm prints.
TEST(DemangleCxx, CallbackReceivesLongTextInPieces) {
  std::string name = "_Z1f";
  std::string want = "f(";
  for (int i = 0; i < 40; ++i) {
    std::string id = "identifier_" + std::to_string(i);
    name += "N5outer" + std::to_string(id.size()) + id + "E";
    if (i) want += ", ";
    want += "outer::" + id;
  }
  want += ")";
  pieces got;
  ASSERT_EQ(itanium_demangle_callback(name.c_str(), P, collect, &got), 1);
  ASSERT_GT(got.parts.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < got.parts.size(); ++i) {
    EXPECT_LE(got.parts[i].size(), 255u);
    if (i + 1 < got.parts.size()) {
      EXPECT_GE(got.parts[i].size(), 250u);
    }
    joined += got.parts[i];
  }
  EXPECT_EQ(joined, want);
  EXPECT_EQ(dm(name, P), want);

  pieces none;
  // When the name fails to parse, this callback form returns 0 without calling the callback at
  // all. A print failure differs: it still gets one closing call.
  EXPECT_EQ(demangle_itanium_callback("_Z1fvX", P, collect, &none), 0);
  EXPECT_TRUE(none.parts.empty());
  pieces java;
  // The Java callback also prints the return type last: "Jiv" means a function returning int with
  // no parameters, hence "a.b()int".
  EXPECT_EQ(demangle_java_callback("_ZN1a1bEJiv", collect, &java), 1);
  ASSERT_EQ(java.parts.size(), 1u);
  EXPECT_EQ(java.parts[0], "a.b()int");
}

TEST(DemangleCxx, EmptyPackCommaIsTakenBackAcrossAFullBuffer) {
  // The ", " before an empty pack lands near the buffer's end and must still be
  // taken back, leaving "X<...>" well formed.
  for (size_t pad = 235; pad < 262; ++pad) {
    std::string id(pad, 'q');
    std::string name = "_Z1fIJEEv1XIN" + std::to_string(id.size()) + id + "1BEDpT_E";
    std::string d = dm(name, P);
    EXPECT_EQ(d, "void f<>(X<" + id + "::B>)") << pad;
  }
  // The character before a taken-back comma decides the space before '>'.
  EXPECT_EQ(dm("_Z1fIJEEv1XI1YIiEDpT_E", P), "void f<>(X<Y<int> >)");
}

TEST(DemangleCxx, ConstructorAndDestructorKinds) {
  // itanium_ctor_kind returns the digit after C, and the inheriting form CI2 counts as 2.
  // itanium_dtor_kind maps D0, D1 and D2 to 1, 2 and 3, while D4 and D5 keep their digits. Each
  // returns 0 for the other kind, for a non-structor name, and for null. Clone suffixes and a
  // local-name prefix do not matter.
  EXPECT_EQ(itanium_ctor_kind("_ZN1AC1Ev"), 1);
  EXPECT_EQ(itanium_ctor_kind("_ZN1AC2Ev"), 2);
  EXPECT_EQ(itanium_ctor_kind("_ZN1AC5Ev"), 5);
  EXPECT_EQ(itanium_ctor_kind("_ZN1ACI21BEi"), 2);
  EXPECT_EQ(itanium_ctor_kind("_ZN1AD1Ev"), 0);
  EXPECT_EQ(itanium_ctor_kind("_ZN1AIiEC1Ev"), 1);
  EXPECT_EQ(itanium_ctor_kind("_ZN1AC1Ev.trailing"), 1);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AD1Ev"), 2);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AD0Ev"), 1);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AD2Ev"), 3);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AD4Ev"), 4);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AD5Ev"), 5);
  EXPECT_EQ(itanium_dtor_kind("_ZN1AC1Ev"), 0);
  EXPECT_EQ(itanium_dtor_kind("_ZZ1fvEN1AD1Ev"), 2);
  EXPECT_EQ(itanium_ctor_kind("_Z1fv"), 0);
  EXPECT_EQ(itanium_ctor_kind("garbage"), 0);
  EXPECT_EQ(itanium_ctor_kind(nullptr), 0);
  // The length limit of the demangler does not apply here.
  std::string longname = "_ZN" + std::to_string(1500) + std::string(1500, 'a') + "C1Ev";
  EXPECT_EQ(itanium_ctor_kind(longname.c_str()), 1);
}

TEST(DemangleCxx, FillFunctionsCheckTheirArguments) {
  // c is preset to recognizable values so the test can see whether a failed fill touched it.
  itanium_component c{};
  c.kind = ITC_NUMBER;
  c.printing = 7;
  itanium_component name{};
  ASSERT_EQ(itanium_fill_name(&name, "abc", 3), 1);
  EXPECT_EQ(name.kind, ITC_NAME);
  EXPECT_EQ(itanium_fill_name(nullptr, "abc", 3), 0);
  EXPECT_EQ(itanium_fill_name(&c, nullptr, 3), 0);
  EXPECT_EQ(itanium_fill_name(&c, "abc", 0), 0);
  EXPECT_EQ(itanium_fill_extended_operator(&c, -1, &name), 0);
  EXPECT_EQ(itanium_fill_extended_operator(&c, 1, nullptr), 0);
  // For constructors the kinds 0 and 6 are refused; for destructors 0 is refused, and 5 is
  // accepted below.
  EXPECT_EQ(itanium_fill_ctor(&c, 0, &name), 0);
  EXPECT_EQ(itanium_fill_ctor(&c, 6, &name), 0);
  EXPECT_EQ(itanium_fill_dtor(&c, 0, &name), 0);
  EXPECT_EQ(c.kind, ITC_NUMBER);  // untouched by every failure
  EXPECT_EQ(c.printing, 7);
  // A successful fill sets the kind, resets printing to 0, and keeps a destructor's kind in
  // u.ctor, the same member that constructors use.
  ASSERT_EQ(itanium_fill_dtor(&c, 5, &name), 1);
  EXPECT_EQ(c.kind, ITC_DTOR);
  EXPECT_EQ(c.printing, 0);
  EXPECT_EQ(c.u.ctor.kind, 5);
  ASSERT_EQ(itanium_fill_extended_operator(&c, 0, &name), 1);
  EXPECT_EQ(c.kind, ITC_EXTENDED_OPERATOR);
}

TEST(DemangleCxx, InitParseAndPrintIntoACollector) {
  const char* name = "_ZN1A1fEv";
  itanium_parse_state st;
  itanium_init_parse(name, P, 9, &st);
  // For this 9-character name the state asks for 18 components and 9 substitution slots. Position
  // starts at the first character with nothing used, no function nesting and no last name.
  EXPECT_EQ(st.capacity, 18);
  EXPECT_EQ(st.sub_capacity, 9);
  EXPECT_EQ(st.position, name);
  EXPECT_EQ(st.end, name + 9);
  EXPECT_EQ(st.used, 0);
  EXPECT_EQ(st.function_nesting, 0);
  EXPECT_EQ(st.last_name, nullptr);
  std::vector<itanium_component> comps(18);
  std::vector<itanium_component*> subs(9);
  st.components = comps.data();
  st.subs = subs.data();
  itanium_component* tree = itanium_parse_mangled(&st, true);
  ASSERT_NE(tree, nullptr);

  // alloc is preset to 99 to show that itanium_print overwrites it. With a size hint of 100 the
  // buffer ends at 128 bytes, and with a hint of 0 it grows by doubling until the 7 bytes of
  // "A::f()" and its NUL fit.
  size_t alloc = 99;
  char* text = itanium_print(P, tree, 100, &alloc);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "A::f()");
  EXPECT_EQ(alloc, 128u);
  std::free(text);
  text = itanium_print(P, tree, 0, &alloc);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "A::f()");
  EXPECT_EQ(alloc, 8u);  // 2, 4, 8 as the pieces arrive
  std::free(text);

  // A cast component that has only a left operand cannot print. itanium_print then returns null
  // and reports an allocation of 0.
  itanium_component cast{};
  cast.kind = ITC_CAST;
  cast.u.binary.left = tree;
  alloc = 99;
  EXPECT_EQ(itanium_print(P, &cast, 16, &alloc), nullptr);
  EXPECT_EQ(alloc, 0u);
  pieces failed;
  // The callback form returns 0 in the same case, yet still delivers one empty piece as its
  // closing call.
  EXPECT_EQ(itanium_print_callback(P, &cast, collect, &failed), 0);
  ASSERT_EQ(failed.parts.size(), 1u);  // the closing call comes even after a failure
  EXPECT_EQ(failed.parts[0], "");
}

TEST(DemangleCxx, OutputCollectorDoublesItsAllocation) {
  // A zero-initialized collector starts with no buffer. It grows to fit len plus a NUL by
  // doubling: 3 bytes need 4, an empty append changes nothing, and 8 bytes need 9, so 4 doubles to
  // 16. The caller frees buf with std::free.
  output_collector oc{};
  output_collector_append("abc", 3, &oc);
  EXPECT_EQ(oc.alloc, 4u);
  EXPECT_STREQ(oc.buf, "abc");
  output_collector_append("", 0, &oc);
  EXPECT_EQ(oc.alloc, 4u);
  output_collector_append("defgh", 5, &oc);
  EXPECT_EQ(oc.alloc, 16u);
  EXPECT_EQ(oc.len, 8u);
  EXPECT_STREQ(oc.buf, "abcdefgh");
  EXPECT_EQ(oc.failed, 0);
  std::free(oc.buf);
}

}  // namespace
