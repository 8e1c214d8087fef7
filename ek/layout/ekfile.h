// Finding and opening the files a link reads: linker scripts, input objects and
// archives along the library search directories, and the input remapping table.
// Every file opened here is recorded for the dependency file.
#pragma once
#include <cstdint>
#include <cstdio>
#include "ek/base/ek.h"

struct lang_input_statement;

// A library search directory; the list keeps the order the directories were given.
struct file_search_dir {
  file_search_dir* next;
  char* name;
  bool from_command_line;
};

struct file_arch;
struct file_opened_script;
struct file_remap;

// The search lists and tables of one link; file_reset frees them and gives a
// fresh record.  A null tail stands for the list's head.
struct file_state {
  file_search_dir* search_head = nullptr;
  file_search_dir** search_tail = nullptr;
  // The one scripts directory next to the installation, found on first need.
  file_search_dir* scripts_dir = nullptr;
  bool scripts_dir_looked_up = false;
  file_arch* arch_head = nullptr;
  file_arch** arch_tail = nullptr;
  file_opened_script* opened_scripts = nullptr;
  file_remap* remap_head = nullptr;
  file_remap** remap_tail = nullptr;
  // Output architecture chosen by name (OUTPUT_ARCH, -A); code 0 until one is chosen.
  uint32_t output_arch = 0;
  uint32_t output_mach = 0;
};
inline file_state& file_lists() { return *ek_current_run->file_lists; }

void file_add_search_dir(const char* dir, bool from_command_line);
void file_add_arch(const char* name);
// False after a fatal message (a machine no architecture names).
bool file_set_output_arch(const char* name, uint32_t fallback_arch);

// Opens one candidate script; *in_sysroot tells whether it lies below the sysroot.
FILE* file_try_open_script(const char* path, bool* in_sysroot);
// Finds a script (mode 0 plain, 1 command-line script, 2 emulation script),
// hands it to the scanner and gives its stream; a script not found is fatal
// (null after the fatal message), and so is one that is a file the link
// writes.  what is what messages call the file.
FILE* file_find_script(const char* name, int32_t mode, const char* what = "linker script file");
FILE* file_open_script(const char* name, const char* what = "linker script file");
FILE* file_open_command_script(const char* name);
FILE* file_open_emulation_script(const char* name);

// Opens one candidate input for the statement and checks it; false when the
// file is absent or unsuitable.
bool file_try_open_input(const char* path, lang_input_statement* input);
bool file_open_in_dir(const char* arch, lang_input_statement* input, const char* prefix, const char* suffix);
// Opens the statement's file, searching when asked; marks it missing otherwise.
// False after a fatal message.
bool file_open_input(lang_input_statement* input);

void file_add_remap(const char* pattern, const char* replacement);
bool file_read_remap_file(const char* name);
// The name an input is read under, or null when the remapping drops it.
const char* file_apply_remap(const char* name);
void file_print_remaps(FILE* map);
void file_free_remaps();

// Frees every list above and starts a fresh record, as at start-up.
void file_reset();
