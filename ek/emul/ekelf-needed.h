// The shared libraries that shared inputs name in their DT_NEEDED entries:
// finding and loading them so that their symbols take part in the link, and
// the output's own DT_NEEDED tags.  The ELF linker keeps the lists; this is
// the search the front end drives over them.
#pragma once
#include <cstdint>
#include <string>

#include "ek/base/ekemul.h"

struct lang_input_statement;
struct elf_needed_entry;

// Loads every needed library not yet in the link and adds the DT_NEEDED tags.
bool ekelf_check_needed(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                        const char* prefix);
// The same while a plugin is active, before it is asked for all symbols; the
// output's DT_NEEDED tags wait for the later pass.
bool ekelf_before_plugin_needed(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int32_t elfsize,
                                const char* prefix);
// A shared object opened as an input gets its dynamic-library class from
// --as-needed and --copy-dt-needed-entries; never claims the file, and
// refuses one given with --just-symbols.
ek_claim_result ekelf_claim_known_file(lang_input_statement* input);

// What a search for a needed library came to: none of the candidates would
// do, one is loaded (or is in the link already), or a fatal message ended it.
enum class ekelf_search_result { not_found, found, failed };
// Tries the needed name in each directory of a path list (rpath_separator
// between directories); $ORIGIN and $LIB in a directory are replaced.
ekelf_search_result ekelf_search_needed(const char* path, elf_needed_entry* needed, bool force, bool is_linux,
                                        int32_t elfsize);
// Opens one candidate file for the needed entry and loads it when usable.
ekelf_search_result ekelf_try_needed(elf_needed_entry* needed, const char* candidate, bool force, bool is_linux);
// The path list with every absolute directory below the sysroot.
std::string ekelf_prefix_sysroot(const char* path);
// Adds the directories of a run-time loader configuration file (and the files
// it includes) to *list; false when the file cannot be opened.
bool ekelf_parse_loader_conf(std::string* list, const char* filename);
// The directory list of a loader hints file; false when it is no such file.
bool ekelf_parse_hints(std::string* list, const char* filename);

// Forgets the lists read once per run (start of a link).
void ekelf_needed_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void ekelf_needed_run_part(ek_run* run, bool make);
