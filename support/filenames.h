// File names and paths: comparison and hashing under the host's name rules,
// base names, canonical and full paths, splitting a path into components,
// relocating a configured directory next to the running program, the cached
// working directory and removal of regular files.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/host.h"

// Each routine that depends on the name rules has a _with form taking the
// table; the plain form uses host_rules().

// Negative, zero or positive as a sorts before, equal to or after b.
int filename_compare(const char* a, const char* b);
int filename_compare_with(const host_filename_rules& rules, const char* a, const char* b);
// As filename_compare over at most the first n characters.
int filename_compare_prefix(const char* a, const char* b, size_t n);
int filename_compare_prefix_with(const host_filename_rules& rules, const char* a, const char* b, size_t n);
// Names that compare equal hash alike.
uint32_t filename_hash(const char* name);
uint32_t filename_hash_with(const host_filename_rules& rules, const char* name);
// 1 when the names compare equal, else 0.
int filename_equal(const char* a, const char* b);
int filename_equal_with(const host_filename_rules& rules, const char* a, const char* b);
// 1 when the canonical forms of the names compare equal, else 0.
int filename_equal_canonical(const char* a, const char* b);
int filename_equal_canonical_with(const host_filename_rules& rules, const char* a, const char* b);

// Pointers into the path just past its last directory separator.
const char* path_basename_unix(const char* path);  // '/' only
const char* path_basename_dos(const char* path);   // '/' or '\\', after a drive prefix
const char* path_basename(const char* path);       // the host's rules
const char* path_basename_with(const host_filename_rules& rules, const char* path);

// Every char* result below is a new string (or array) released with free();
// null means there is no answer (or memory ran out).

// The canonical absolute path: links resolved when the path exists, else the
// absolute form, else the path as given.  "" gives "".
char* canonical_path(const char* path);
char* canonical_path_with(const host_filename_rules& rules, const char* path);
// Turns a DOS host's path form into the system's own, in place: '\\' becomes
// '/', a "//?/UNC/server" prefix becomes "//server" and a "//?/" prefix goes.
void canonical_path_from_host_form(char* name);
// The absolute form of a path without resolving links; the path as given
// when the host cannot expand it.
char* full_path_name(const char* path);
// The host's name for an open descriptor, or null.
char* final_path_by_handle(int fd);

// Splits a path into components, each keeping the separators after it
// ("/opt/x/bin/ek" gives "/", "opt/", "x/", "bin/", "ek"); a drive prefix
// with its separator is one component.  The array ends with a null entry;
// *count gets the number of components.  "" gives null.
char** split_directories(const char* path, int* count);
char** split_directories_with(const host_filename_rules& rules, const char* path, int* count);
// Frees a split_directories result (null is allowed).
void split_directories_free(char** parts);

// The configured directory moved as the running program has moved from its
// configured directory, or null when no relocation applies.  A program
// named without a directory is looked up along PATH.  The _resolved form
// resolves links in the program's path first.
char* relocate_prefix_resolved(const char* program, const char* configured_program_dir, const char* configured_dir);
char* relocate_prefix(const char* program, const char* configured_program_dir, const char* configured_dir);
char* relocate_prefix_with(const host_filename_rules& rules, const char* program, const char* configured_program_dir,
                           const char* configured_dir, bool resolve_links);

// The working directory, found on the first call and kept; null when the
// host cannot tell (the next call asks again).  Not to be freed.
const char* current_directory();

// Removes the path when it is a regular file: 0 on success, -1 when the
// removal failed, 1 (nothing removed) when it is missing or not a regular file.
int unlink_regular_file(const char* path);
