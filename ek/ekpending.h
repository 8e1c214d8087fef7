// Stand-ins for services other modules will provide: the layout engine, file
// search, the script reader, the plugin host, the write phase, the link client
// callbacks.  Each entry carries the real name and is deleted from here (and
// from ekpending.cpp) when its owner lands.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ek/ekexp.h"
#include "ek/ekgram.h"
#include "ek/eklex.h"
#include "ek/eklang-script.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/link/linker.h"

struct quib;
struct quib_section;
struct quib_link_context;

// ---- services the link client operations call ----
struct lang_input_statement;
struct quib_link_sym;
struct elf_strtab;
struct elf_isym;
bool plugin_claim_archive_member(lang_input_statement* input);
void ek_ctf_take_strtab(elf_strtab* strtab);
void ek_ctf_add_dynsym(int32_t index, const elf_isym* symbol);
void ek_ctf_emit_late(quib* output);

#include "ek/ekelf-needed.h"

// ---- the CTF link ----
struct ctf_dict;
struct elf_external_sym;
bool ctf_link_take_strtab(ctf_dict* dict, elf_strtab* strtab);
bool ctf_link_take_symbol(ctf_dict* dict, int32_t index, elf_external_sym* symbol);
bool ctf_link_index_symbols(ctf_dict* dict);
const char* ctf_link_error_text(ctf_dict* dict);

// ---- ELF linker services (library) ----
struct quib_link_context;
int elf_link_discard_info(quib* output, quib_link_context* link);

// ---- layout engine ----
void lang_add_undefined_entry(const char* name, bool from_command_line);
void lang_choose_output_endian();
void lang_move_syms_off_excluded_sections();
void lang_set_output_arch_mach(quib* output);

#include "ek/ekcref.h"
#include "ek/eklang-map.h"
#include "ek/eklang-region.h"
#include "ek/eklang-size.h"
#include "ek/eklang-ctor.h"
#include "ek/eklang-orphan.h"
#include "ek/eklang-output-sections.h"
#include "ek/eklang-wild.h"

#include "ek/ekfile.h"

// ---- export lists ----
void lang_add_export_symbol(const char* name);
// Parses the opened script as a dynamic list into the export list.
void lang_read_export_list();
void lang_finish_export_list(bool join_dynamic_list);

// ---- plugin host ----
void plugin_load(const char* name);
bool plugin_add_option(const char* arg);
void plugin_load_all();
void plugin_cleanup();

#include "ek/eklang-driver.h"

