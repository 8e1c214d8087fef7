// The demangling front: the table of styles, the process-wide current style and
// demangle_symbol, which picks the demanglers for a name from the options and the
// current style.  The demanglers themselves live in the demangle-*.cpp files.
#include "support/demangle.h"

#include <cstring>

#include "support/alloc.h"

const demangling_style_row demangling_styles[] = {
    {"none", DEMANGLING_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_AUTO, "Automatic selection based on executable"},
    {"vethra-v3", DEMANGLE_ITANIUM, "Vethra (prennic++) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_JAVA, "Java style demangling"},
    {"tamsel", DEMANGLE_ADA, "TAMSEL style demangling"},
    {"dlang", DEMANGLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_RUST, "Rust style demangling"},
    {nullptr, DEMANGLING_STYLE_UNKNOWN, nullptr},
};

demangling_style current_demangling_style = DEMANGLE_AUTO;

demangling_style set_demangling_style(demangling_style code) {
  for (const demangling_style_row* row = demangling_styles; row->keyword; ++row) {
    if (row->code == code) {
      current_demangling_style = code;
      return code;
    }
  }
  return DEMANGLING_STYLE_UNKNOWN;
}

demangling_style demangling_style_by_name(const char* keyword) {
  if (!keyword) return DEMANGLING_STYLE_UNKNOWN;
  for (const demangling_style_row* row = demangling_styles; row->keyword; ++row)
    if (strcmp(row->keyword, keyword) == 0) return row->code;
  return DEMANGLING_STYLE_UNKNOWN;
}

char* demangle_symbol(const char* name, uint32_t options) {
  if (!name) return nullptr;
  if (current_demangling_style == DEMANGLING_STYLE_NONE) return checked_strdup(name);
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    options |= static_cast<uint32_t>(current_demangling_style) & DEMANGLE_STYLE_MASK;

  // Rust first: a legacy Rust name is also a valid C++ name.
  if (options & (DEMANGLE_RUST | DEMANGLE_AUTO)) {
    char* r = demangle_rust(name, options);
    if (r || (options & DEMANGLE_RUST)) return r;
  }
  if (options & (DEMANGLE_ITANIUM | DEMANGLE_AUTO)) {
    char* r = demangle_itanium(name, options);
    if (r || (options & DEMANGLE_ITANIUM)) return r;
  }
  if (options & DEMANGLE_JAVA) {
    char* r = demangle_java(name);
    if (r) return r;
  }
  if (options & DEMANGLE_ADA) return demangle_ada(name, options);
  if (options & DEMANGLE_DLANG) return demangle_dlang(name, options);
  return nullptr;
}
