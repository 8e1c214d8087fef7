// Finding and opening the files a link reads: linker scripts, input objects and
// archives along the library search directories, and the input remapping table.
// Every file opened here is recorded for the dependency file.
#pragma once
#include <cstdint>
#include <cstdio>

struct lang_input_statement;

// A library search directory; the list keeps the order the directories were given.
struct file_search_dir {
  file_search_dir* next;
  char* name;
  bool from_command_line;
};
extern file_search_dir* file_search_head;

// Output architecture chosen by name (OUTPUT_ARCH, -A); code 0 until one is chosen.
extern uint32_t file_output_arch;
extern uint32_t file_output_mach;

void file_add_search_dir(const char* dir, bool from_command_line);
void file_add_arch(const char* name);
void file_set_output_arch(const char* name, uint32_t fallback_arch);

// Opens one candidate script; *in_sysroot tells whether it lies below the sysroot.
FILE* file_try_open_script(const char* path, bool* in_sysroot);
// Finds a script (mode 0 plain, 1 command-line script, 2 emulation script),
// hands it to the scanner and gives its stream; a script not found is fatal.
FILE* file_find_script(const char* name, int32_t mode);
FILE* file_open_script(const char* name);
FILE* file_open_command_script(const char* name);
FILE* file_open_emulation_script(const char* name);

// Opens one candidate input for the statement and checks it; false when the
// file is absent or unsuitable.
bool file_try_open_input(const char* path, lang_input_statement* input);
bool file_open_in_dir(const char* arch, lang_input_statement* input, const char* prefix, const char* suffix);
// Opens the statement's file, searching when asked; marks it missing otherwise.
void file_open_input(lang_input_statement* input);

void file_add_remap(const char* pattern, const char* replacement);
bool file_read_remap_file(const char* name);
// The name an input is read under, or null when the remapping drops it.
const char* file_apply_remap(const char* name);
void file_print_remaps(FILE* map);
void file_free_remaps();

// Forgets every list above, as at start-up.
void file_reset();
