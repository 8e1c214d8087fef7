// The map file's layout-engine sections: discarded input sections, the memory
// configuration, and the statement tree printed as the linker script and memory
// map, each input section with its symbols; also the as-needed section.
#pragma once
#include <cstdint>

#include "ek/layout/eklang.h"

struct quib_link_sym;
struct quib_section;

// The main body, after the write phase (needs an open map file).
void lang_write_map();
// Frees what printing the map held and starts a fresh record (the layout's reset).
void lang_map_reset();
// The as-needed libraries queued by the formatter, under their heading; nothing
// when none were queued.
void lang_print_asneeded();
void lang_map_statement(lang_statement* s, lang_output_section_statement* os);
void lang_map_input_section(quib_section* section, bool is_discarded);
// The standard one-symbol line; nothing when the symbol is not defined in section.
void lang_map_symbol(quib_link_sym* entry, quib_section* section);
// The region attribute letters of the flags, in the order "axrwl".
void lang_map_flags(uint32_t flags);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_map_run_part(ek_run* run, bool make);
