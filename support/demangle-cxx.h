// The Itanium C++ demangler's component tree, its parse and print states and the
// interfaces between the parser (demangle-cxx-parse.cpp), which builds the tree in
// one pre-sized array, and the printer (demangle-cxx-print.cpp), which walks it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/demangle.h"

enum itanium_component_kind : int32_t {
  ITC_NAME = 0,
  ITC_QUAL_NAME = 1,
  ITC_LOCAL_NAME = 2,
  ITC_TYPED_NAME = 3,
  ITC_TEMPLATE = 4,
  ITC_TEMPLATE_PARAM = 5,
  ITC_FUNCTION_PARAM = 6,
  ITC_CTOR = 7,
  ITC_DTOR = 8,
  ITC_VTABLE = 9,
  ITC_VTT = 10,
  ITC_CONSTRUCTION_VTABLE = 11,
  ITC_TYPEINFO = 12,
  ITC_TYPEINFO_NAME = 13,
  ITC_TYPEINFO_FN = 14,
  ITC_THUNK = 15,
  ITC_VIRTUAL_THUNK = 16,
  ITC_COVARIANT_THUNK = 17,
  ITC_JAVA_CLASS = 18,
  ITC_GUARD = 19,
  ITC_TLS_INIT = 20,
  ITC_TLS_WRAPPER = 21,
  ITC_REFTEMP = 22,
  ITC_HIDDEN_ALIAS = 23,
  ITC_SUB_STD = 24,
  ITC_RESTRICT = 25,
  ITC_VOLATILE = 26,
  ITC_CONST = 27,
  ITC_RESTRICT_THIS = 28,
  ITC_VOLATILE_THIS = 29,
  ITC_CONST_THIS = 30,
  ITC_REFERENCE_THIS = 31,
  ITC_RVALUE_REFERENCE_THIS = 32,
  ITC_XOBJ_MEMBER_FUNCTION = 33,
  ITC_VENDOR_TYPE_QUAL = 34,
  ITC_POINTER = 35,
  ITC_REFERENCE = 36,
  ITC_RVALUE_REFERENCE = 37,
  ITC_COMPLEX = 38,
  ITC_IMAGINARY = 39,
  ITC_BUILTIN_TYPE = 40,
  ITC_VENDOR_TYPE = 41,
  ITC_FUNCTION_TYPE = 42,
  ITC_ARRAY_TYPE = 43,
  ITC_PTRMEM_TYPE = 44,
  ITC_FIXED_TYPE = 45,
  ITC_VECTOR_TYPE = 46,
  ITC_ARGLIST = 47,
  ITC_TEMPLATE_ARGLIST = 48,
  ITC_TPARM_OBJ = 49,
  ITC_INITIALIZER_LIST = 50,
  ITC_OPERATOR = 51,
  ITC_EXTENDED_OPERATOR = 52,
  ITC_CAST = 53,
  ITC_CONVERSION = 54,
  ITC_NULLARY = 55,
  ITC_UNARY = 56,
  ITC_BINARY = 57,
  ITC_BINARY_ARGS = 58,
  ITC_TRINARY = 59,
  ITC_TRINARY_ARG1 = 60,
  ITC_TRINARY_ARG2 = 61,
  ITC_LITERAL = 62,
  ITC_LITERAL_NEG = 63,
  ITC_VENDOR_EXPR = 64,
  ITC_JAVA_RESOURCE = 65,
  ITC_COMPOUND_NAME = 66,
  ITC_CHARACTER = 67,
  ITC_NUMBER = 68,
  ITC_DECLTYPE = 69,
  ITC_GLOBAL_CONSTRUCTORS = 70,
  ITC_GLOBAL_DESTRUCTORS = 71,
  ITC_LAMBDA = 72,
  ITC_DEFAULT_ARG = 73,
  ITC_UNNAMED_TYPE = 74,
  ITC_TRANSACTION_CLONE = 75,
  ITC_NONTRANSACTION_CLONE = 76,
  ITC_PACK_EXPANSION = 77,
  ITC_TAGGED_NAME = 78,
  ITC_TRANSACTION_SAFE = 79,
  ITC_CLONE = 80,
  ITC_FRIEND = 81,
  ITC_NOEXCEPT = 82,
  ITC_THROW_SPEC = 83,
  ITC_STRUCTURED_BINDING = 84,
  ITC_MODULE_NAME = 85,
  ITC_MODULE_PARTITION = 86,
  ITC_MODULE_ENTITY = 87,
  ITC_MODULE_INIT = 88,
  ITC_TEMPLATE_HEAD = 89,
  ITC_TEMPLATE_TYPE_PARM = 90,
  ITC_TEMPLATE_NON_TYPE_PARM = 91,
  ITC_TEMPLATE_TEMPLATE_PARM = 92,
  ITC_TEMPLATE_PACK_PARM = 93,
  ITC_CONSTRAINTS = 94,
  ITC_EXTENDED_BUILTIN_TYPE = 95,
};

// How a builtin type steers the printing of literals and of a lone void parameter.
enum itanium_builtin_print : int32_t {
  ITB_DEFAULT,
  ITB_INT,
  ITB_UNSIGNED,
  ITB_LONG,
  ITB_UNSIGNED_LONG,
  ITB_LONG_LONG,
  ITB_UNSIGNED_LONG_LONG,
  ITB_BOOL,
  ITB_FLOAT,
  ITB_VOID,
};

struct itanium_builtin_row {
  const char* name;
  int32_t len;
  const char* java_name;
  int32_t java_len;
  itanium_builtin_print print;
};

struct itanium_operator_row {
  const char* code;
  const char* name;
  int32_t len;
  int32_t args;
};

struct itanium_std_sub_row {
  char code;
  const char* simple_text;
  const char* full_text;
  const char* ctor_name;  // null for "St"
};

constexpr int32_t ITANIUM_BUILTIN_COUNT = 36;
constexpr int32_t ITANIUM_BUILTIN_FLOAT_N = 34;  // "DF<n>_" / "DF<n>x"
constexpr int32_t ITANIUM_BUILTIN_BFLOAT16 = 35;
constexpr int32_t ITANIUM_OPERATOR_COUNT = 73;
constexpr int32_t ITANIUM_STD_SUB_COUNT = 7;

extern const itanium_builtin_row itanium_builtin_types[ITANIUM_BUILTIN_COUNT];
extern const itanium_operator_row itanium_operators[ITANIUM_OPERATOR_COUNT];
extern const itanium_std_sub_row itanium_std_subs[ITANIUM_STD_SUB_COUNT];

// Limits that keep a crafted name from exhausting the stack or the processor.
constexpr int32_t ITANIUM_RECURSION_LIMIT = 2048;  // components of a name; open function types
constexpr int32_t ITANIUM_PRINT_DEPTH_LIMIT = 1024;

struct itanium_component {
  itanium_component_kind kind;
  int32_t printing;  // prints of this node in progress
  int32_t counting;  // counting-pass visits in progress
  union {
    struct {
      itanium_component* left;
      itanium_component* right;
    } binary;
    struct {
      const char* s;
      int32_t len;
    } name;  // names, standard substitutions
    struct {
      int32_t number;
    } number;  // template and function parameters, numbers, unnamed types
    struct {
      char ch;
    } character;
    struct {
      const itanium_builtin_row* type;
    } builtin;
    struct {
      const itanium_builtin_row* type;
      int16_t arg;
      char suffix;
    } extended_builtin;
    struct {
      const itanium_operator_row* op;
    } oper;
    struct {
      int32_t args;
      itanium_component* name;
    } extended_operator;
    struct {
      int32_t kind;
      itanium_component* name;
    } ctor;  // constructors and destructors
    struct {
      itanium_component* sub;
      int32_t num;
    } unary_num;  // lambdas, default arguments
  } u;
};

inline itanium_component* itc_left(const itanium_component* c) { return c->u.binary.left; }
inline itanium_component* itc_right(const itanium_component* c) { return c->u.binary.right; }

// Member-function qualifiers: the kinds that qualify a function's object parameter.
inline bool itc_is_fnqual(itanium_component_kind k) {
  return (k >= ITC_RESTRICT_THIS && k <= ITC_XOBJ_MEMBER_FUNCTION) || k == ITC_TRANSACTION_SAFE || k == ITC_NOEXCEPT ||
         k == ITC_THROW_SPEC;
}

struct itanium_parse_state {
  const char* name;
  const char* end;
  uint32_t options;
  const char* position;
  itanium_component* components;
  int32_t used;
  int32_t capacity;
  itanium_component** subs;
  int32_t sub_used;
  int32_t sub_capacity;
  itanium_component* last_name;
  bool is_expression;
  bool is_conversion;
  int32_t unresolved_name_state;
  int32_t function_nesting;
  int32_t depth;  // nesting of the parser's own recursion
  int64_t steps;  // productions entered, against a bound on backtracking
};

// Output callback: the next piece of text, NUL-terminated at len.
using itanium_callback = void (*)(const char* text, size_t len, void* data);

struct output_collector {
  char* buf;
  size_t len;
  size_t alloc;
  int failed;
};

void itanium_init_parse(const char* name, uint32_t options, size_t len, itanium_parse_state* st);
int itanium_fill_name(itanium_component* c, const char* s, int32_t len);
int itanium_fill_extended_operator(itanium_component* c, int32_t args, itanium_component* name);
int itanium_fill_ctor(itanium_component* c, int32_t kind, itanium_component* name);
int itanium_fill_dtor(itanium_component* c, int32_t kind, itanium_component* name);

// Parses the whole of st's text as a top-level mangled name or, with types set, as a
// bare type.  The arrays of st must be in place; null when the parse fails.
itanium_component* itanium_parse_mangled(itanium_parse_state* st, bool top_level);
itanium_component* itanium_parse_type(itanium_parse_state* st);

int itanium_demangle_callback(const char* name, uint32_t options, itanium_callback cb, void* data);
int demangle_itanium_callback(const char* name, uint32_t options, itanium_callback cb, void* data);
int demangle_java_callback(const char* name, itanium_callback cb, void* data);
int itanium_ctor_kind(const char* name);
int itanium_dtor_kind(const char* name);

int itanium_print_callback(uint32_t options, itanium_component* tree, itanium_callback cb, void* data);
char* itanium_print(uint32_t options, itanium_component* tree, size_t estimate, size_t* alloc_out);
void output_collector_append(const char* text, size_t len, void* data);
