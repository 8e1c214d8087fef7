// Error codes and the per-thread error state, the library's message entry with
// its replaceable handlers, assertions and internal errors, and the two-pass
// printf-like formatter that also knows %pA (a section) and %pB (a file).
// Arguments travel as typed records, so each conversion is checked against
// the value the caller really passed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

struct quib;
struct quib_section;
struct quib_reloc;
struct quib_target;

enum quib_error : uint32_t {
  QUIB_ERR_NONE = 0,
  QUIB_ERR_SYSTEM_CALL = 1,
  QUIB_ERR_INVALID_TARGET = 2,
  QUIB_ERR_WRONG_FORMAT = 3,
  QUIB_ERR_WRONG_OBJECT_FORMAT = 4,
  QUIB_ERR_INVALID_OPERATION = 5,
  QUIB_ERR_NO_MEMORY = 6,
  QUIB_ERR_NO_SYMBOLS = 7,
  QUIB_ERR_NO_ARMAP = 8,
  QUIB_ERR_NO_MORE_ARCHIVED_FILES = 9,
  QUIB_ERR_MALFORMED_ARCHIVE = 10,
  QUIB_ERR_MISSING_DSO = 11,
  QUIB_ERR_FILE_NOT_RECOGNIZED = 12,
  QUIB_ERR_FILE_AMBIGUOUS = 13,
  QUIB_ERR_NO_CONTENTS = 14,
  QUIB_ERR_NONREPRESENTABLE_SECTION = 15,
  QUIB_ERR_NO_DEBUG_SECTION = 16,
  QUIB_ERR_BAD_VALUE = 17,
  QUIB_ERR_FILE_TRUNCATED = 18,
  QUIB_ERR_FILE_TOO_BIG = 19,
  QUIB_ERR_SORRY = 20,
  QUIB_ERR_ON_INPUT = 21,
  QUIB_ERR_INVALID_ERROR_CODE = 22,
};

// The version text of assertion and internal-error messages.
inline constexpr const char* QUIB_VERSION_TEXT = "(pelk-v2.3.0) 2.42";

// ---- error state ----
quib_error quib_error_code();
void quib_set_error(quib_error code);
void quib_set_input_error(quib* input, quib_error code);
const char* quib_error_message(quib_error code);
void quib_error_message_clear();
void quib_print_error(const char* prefix);
// Resets the calling thread's error state (library initialisation).
void _quib_error_state_reset();
// A descriptor being freed stops being the input an error names.
void _quib_error_forget_file(const quib* file);

// ---- typed message arguments ----
enum quib_msg_arg_type : uint32_t {
  QUIB_ARG_NONE = 0,
  QUIB_ARG_INT32,
  QUIB_ARG_UINT32,
  QUIB_ARG_INT64,
  QUIB_ARG_UINT64,
  QUIB_ARG_DOUBLE,
  QUIB_ARG_LONG_DOUBLE,
  QUIB_ARG_STRING,   // const char*
  QUIB_ARG_POINTER,  // any other pointer, and nullptr
  QUIB_ARG_FILE,     // const quib*
  QUIB_ARG_SECTION,  // const quib_section*
  QUIB_ARG_RELOC,    // const quib_reloc* (%pR)
  // Layers above tag their own pointer types from here on (specialise quib_msg_ptr_tag).
  QUIB_ARG_CLIENT = 64,
};

struct quib_msg_arg {
  uint32_t type;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const void* p;
  };
  long double ld;  // outside the union, which keeps the record's passing simple
};

struct quib_msg_args {
  const quib_msg_arg* items;
  uint32_t count;
};

template <class T>
struct quib_msg_ptr_tag {
  static constexpr uint32_t value = QUIB_ARG_POINTER;
};
template <>
struct quib_msg_ptr_tag<char> {
  static constexpr uint32_t value = QUIB_ARG_STRING;
};
template <>
struct quib_msg_ptr_tag<quib> {
  static constexpr uint32_t value = QUIB_ARG_FILE;
};
template <>
struct quib_msg_ptr_tag<quib_section> {
  static constexpr uint32_t value = QUIB_ARG_SECTION;
};
template <>
struct quib_msg_ptr_tag<quib_reloc> {
  static constexpr uint32_t value = QUIB_ARG_RELOC;
};

template <class T>
quib_msg_arg quib_msg_arg_of(const T& v) {
  using U = std::remove_cvref_t<T>;
  quib_msg_arg a{};
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.type = QUIB_ARG_POINTER;
    a.p = nullptr;
  } else if constexpr (std::is_enum_v<U>) {
    return quib_msg_arg_of(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      a.type = sizeof(U) <= 4 ? QUIB_ARG_INT32 : QUIB_ARG_INT64;
      a.i = static_cast<int64_t>(v);
    } else {
      a.type = sizeof(U) <= 4 ? QUIB_ARG_UINT32 : QUIB_ARG_UINT64;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<U, long double>) {
    a.type = QUIB_ARG_LONG_DOUBLE;
    a.ld = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.type = QUIB_ARG_DOUBLE;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_array_v<U>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>, "only char arrays");
    a.type = QUIB_ARG_STRING;
    a.p = v;
  } else if constexpr (std::is_pointer_v<U>) {
    a.type = quib_msg_ptr_tag<std::remove_cv_t<std::remove_pointer_t<U>>>::value;
    a.p = static_cast<const void*>(v);
  } else if constexpr (std::is_same_v<U, std::string>) {
    a.type = QUIB_ARG_STRING;
    a.p = v.c_str();
  } else {
    static_assert(!sizeof(U), "unsupported message argument type");
  }
  return a;
}

// Builds the typed argument array on the stack and hands it to f(args).
template <class F, class... Args>
auto quib_with_msg_args(F&& f, const Args&... args) {
  quib_msg_arg items[sizeof...(Args) ? sizeof...(Args) : 1] = {quib_msg_arg_of(args)...};
  return f(quib_msg_args{items, static_cast<uint32_t>(sizeof...(Args))});
}

// ---- handlers and the message entry ----
using quib_error_handler = void (*)(const char* format, quib_msg_args args);
using quib_assert_handler = void (*)(const char* format, const char* version, const char* file, int line);

quib_error_handler quib_replace_error_handler(quib_error_handler handler);
quib_assert_handler quib_replace_assert_handler(quib_assert_handler handler);
void quib_set_report_program_name(const char* name);
const char* _quib_report_program_name();
// Installs the default handlers and forgets the program name.
void _quib_messages_reset();

void _quib_report_args(const char* format, quib_msg_args args);
template <class... Args>
void _quib_report(const char* format, const Args&... args) {
  quib_with_msg_args([format](quib_msg_args a) { _quib_report_args(format, a); }, args...);
}

// A failure that a person should read about: reports the message, sets the
// error code and answers false, in that order, so the caller can
// `return _quib_fail(...)` and no failure leaves the code of an older one.
template <class... Args>
bool _quib_fail(quib_error code, const char* format, const Args&... args) {
  _quib_report(format, args...);
  quib_set_error(code);
  return false;
}

void _quib_default_error_handler(const char* format, quib_msg_args args);
void _quib_default_assert_handler(const char* format, const char* version, const char* file, int line);
void _quib_caching_error_handler(const char* format, quib_msg_args args);
void _quib_discard_messages(const char* format, quib_msg_args args);
quib_error_handler _quib_start_caching_messages(quib* file);

void _quib_assertion_failed(const char* file, int line);
[[noreturn]] void _quib_internal_abort(const char* file, int line, const char* function);

// The source name of a check: the last two components of the compiler's path.
// The checks take their place from the call site (both host compilers provide
// these builtins as default arguments).
const char* _quib_source_name(const char* path);
inline void quib_assert(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!ok) _quib_assertion_failed(_quib_source_name(file), line);
}
// A broken invariant of the library's own data: an assertion at the caller's
// line, and the operation fails with QUIB_ERR_INVALID_OPERATION, so that a
// caller that reports the failure never prints an older code.
inline bool quib_invariant_failed(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  _quib_assertion_failed(_quib_source_name(file), line);
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return false;
}
[[noreturn]] inline void quib_abort(const char* function, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
  _quib_internal_abort(_quib_source_name(file), line, function);
}

// ---- per-target message lists (collected while formats are recognised) ----
struct quib_message_list {
  quib_message_list* next;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};
constexpr uint32_t QUIB_MESSAGE_LISTS = 12;
constexpr uint32_t QUIB_MESSAGE_LIST_UNREGISTERED = 11;
constexpr uint32_t QUIB_MESSAGE_LIST_MAX = 5;
quib_message_list** _quib_target_message_list(const quib_target* target, size_t text_size);

// ---- the formatter ----
enum quib_print_kind : uint32_t {
  QUIB_PRINT_NONE = 0,
  QUIB_PRINT_INT = 1,
  QUIB_PRINT_LONG = 2,
  QUIB_PRINT_LONG_LONG = 3,
  QUIB_PRINT_DOUBLE = 4,
  QUIB_PRINT_LONG_DOUBLE = 5,
  QUIB_PRINT_POINTER = 6,
};
constexpr int QUIB_PRINT_MAX_ARGS = 9;
struct quib_print_slot {
  uint32_t kind;
  quib_msg_arg value;
};
struct quib_print_args {
  quib_print_slot slot[QUIB_PRINT_MAX_ARGS];
};

// printf-like output: (target, format, ...) -> characters written or -1.
using quib_print_output = int (*)(void* target, const char* format, ...);

void _quib_doprnt_scan(const char* format, quib_msg_args args, quib_print_args* record);
// Characters written in all, or -1 when the output failed.
int64_t _quib_doprnt(quib_print_output out, void* target, const char* format, const quib_print_args* record);

struct quib_print_buffer {
  char* next;
  size_t left;
};
int _quib_buffer_printf(void* buffer, const char* format, ...);

// Formats with the library's directives into a string.
std::string _quib_format_args(const char* format, quib_msg_args args);

// Heap text for the ON_INPUT message; owned by the error state.
char* _quib_error_asprintf_args(const char* format, quib_msg_args args);
template <class... Args>
char* _quib_error_asprintf(const char* format, const Args&... args) {
  return quib_with_msg_args([format](quib_msg_args a) { return _quib_error_asprintf_args(format, a); }, args...);
}
