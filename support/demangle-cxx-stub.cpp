// Placeholder C++ and Java demanglers that accept no name, so that the
// demangling front links until the Itanium demangler is in place.
#include "support/demangle.h"

char* demangle_itanium(const char*, uint32_t) { return nullptr; }
char* demangle_java(const char*) { return nullptr; }
