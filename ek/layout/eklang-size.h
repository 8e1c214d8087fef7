// Sizing, relaxation and address assignment: the walks over the statement tree
// that give every output section its address, load address and size, the
// data-segment adjustment, the relaxation driver, common allocation and the
// search for relro sections.  The layout driver runs them in its fixed order.
#pragma once
#include <cstdint>

#include "ek/layout/eklang.h"

union exp_node;
struct quib_section;
struct quib_link_sym;
struct lang_fill_pattern;
struct lang_memory_region;

// log2 of the output's octets per byte: sizes are kept in octets, addresses in bytes.
// Sizing passes made so far (passes in phase_mark do not count).
// The output section statement an assignment outside output sections belongs
// to, and whether the next one is preferred (after ". =" at the top level).
// Where sizing met DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END.

void lang_compute_octets_shift(quib_section* section);

// The walks below return false after a fatal message, at which they stopped.
// The assignment walker: evaluates assignments along the statements from first
// with a running dot, *dot.  found_end carries whether "end" was assigned.
bool lang_do_assignments_1(lang_statement* first, lang_output_section_statement* os, uint64_t* dot, bool* found_end);
// A whole-tree assignment walk in the phase: the section chosen for dot is
// forgotten first.  The caller counts lang_layout.statement_iteration as it needs.
bool lang_do_assignments(int32_t phase);

// The sizing walker over the list whose first statement's slot is given, from
// *dot on; relax (when given) is set when some section asks for another
// relaxation pass.
bool lang_size_sections_1(lang_statement** slot, lang_output_section_statement* os, lang_fill_pattern* fill,
                          uint64_t* dot, bool* relax, bool check_regions);
// One sizing walk of the whole tree at dot 0 without data-segment handling.
bool lang_size_whole_tree(bool* relax, bool check_regions);
// One complete sizing with the data-segment adjustment.
bool lang_size_pass(bool* relax, bool check_regions);
// Regions back to their origins, output section statements unprocessed, output
// sections at size 0 (the old size kept as the previous size).
void lang_reset_sizes();
// The relaxation driver, then (when needed) one more checked sizing.
bool lang_relax_loop(bool need_layout = false);

// Inserts or updates the padding statement at slot; owner is the statement whose
// link the slot is (none at the head of a list), so that an earlier pass's
// padding is reused.
void lang_size_padding(lang_statement** slot, lang_statement* owner, lang_fill_pattern* fill, uint64_t size,
                       quib_section* output_section, uint64_t dot);
// Reports a region whose current position has left it.
void lang_region_check(lang_output_section_statement* os, lang_memory_region* region, exp_node* address_exp,
                       uint64_t base);
// The output section that "." belongs to outside output sections.
quib_section* lang_section_for_dot();

// One step of common allocation; false after a fatal message.
bool lang_allocate_common(quib_link_sym* entry, uint32_t power_filter);
// Allocates every common symbol in the order --sort-common asks for; false
// after a fatal message.
bool lang_allocate_commons();

// Sets found when a non-empty allocated section lies between s and lang_layout.relro_end_statement.
void lang_find_relro_sections(lang_statement* s, bool* found);

// Debugging aids, not called by the link.
void lang_debug_size();
void lang_debug_assign(int32_t phase);

// Forgets the walks' state (start of a link).
void lang_size_reset();

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_size_run_part(ek_run* run, bool make);
