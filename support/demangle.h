// Demangling: the styles, the process-wide current style, the option bits every
// demangler takes, and the demanglers themselves.  Every returned string is a
// new heap allocation released with free(); null means "not demangled".
#pragma once
#include <cstddef>
#include <cstdint>

using demangling_style = int32_t;

enum : uint32_t {
  DEMANGLE_PARAMS = 0x1,
  DEMANGLE_ANSI = 0x2,
  DEMANGLE_JAVA = 0x4,
  DEMANGLE_VERBOSE = 0x8,
  DEMANGLE_TYPES = 0x10,
  DEMANGLE_RET_POSTFIX = 0x20,
  DEMANGLE_RET_DROP = 0x40,
  DEMANGLE_AUTO = 0x100,
  DEMANGLE_ITANIUM = 0x4000,
  DEMANGLE_ADA = 0x8000,
  DEMANGLE_DLANG = 0x10000,
  DEMANGLE_RUST = 0x20000,
  DEMANGLE_NO_RECURSE_LIMIT = 0x40000,
  DEMANGLE_STYLE_MASK = 0x3c104,
};

constexpr demangling_style DEMANGLING_STYLE_NONE = -1;
constexpr demangling_style DEMANGLING_STYLE_UNKNOWN = 0;

struct demangling_style_row {
  const char* keyword;
  demangling_style code;
  const char* description;
};

// The style table, closed by a row with a null keyword.
extern const demangling_style_row demangling_styles[];
extern demangling_style current_demangling_style;

demangling_style set_demangling_style(demangling_style code);
demangling_style demangling_style_by_name(const char* keyword);

char* demangle_symbol(const char* name, uint32_t options);
char* demangle_ada(const char* name, uint32_t options);
char* demangle_rust(const char* name, uint32_t options);
// The output of a demangler that hands its text over in pieces.
using demangle_callback = void (*)(const char* text, size_t length, void* opaque);
// Returns 1 when the whole name was demangled, 0 otherwise (some pieces may
// already have reached the callback).
int demangle_rust_callback(const char* name, uint32_t options, demangle_callback callback, void* opaque);
char* demangle_itanium(const char* name, uint32_t options);
char* demangle_java(const char* name);
char* demangle_dlang(const char* name, uint32_t options);
