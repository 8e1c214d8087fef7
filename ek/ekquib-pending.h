// Stand-ins for the object library's target vectors and registry, which are
// still to be written.  The whole file (and ekquib-pending.cpp) goes when they land.
#pragma once
#include <cstdint>

struct quib;

uint32_t quib_library_init();
bool quib_target_default_set(const char* name);
// A new null-terminated array of every target name, the default first.
const char** quib_target_names();
uint64_t quib_target_max_page_size(const char* name);
uint64_t quib_target_common_page_size(const char* name);

// Reads the file's symbol table once and keeps it with the file.
bool _quib_generic_link_read_symbols(quib* file);
// The demangled form of a symbol name for the file's target, or null: the
// target's leading character is dropped, leading '.' or '$' runs and a version
// tail after '@' are kept around the demangled part.
char* quib_demangle_name(const quib* file, const char* name, uint32_t options);
