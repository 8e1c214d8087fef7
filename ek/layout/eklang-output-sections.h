// Output section statements beyond the table in eklang.h: creating the output
// file's sections behind them, INSERT AFTER/BEFORE, the insertion point that
// INSERT and orphan placement share, the segment-override answer, removal of
// empty output sections and the end of the input-section lists.
#pragma once
#include <cstdint>

#include "ek/layout/eklang.h"

union exp_node;
struct quib;
struct quib_section;
struct quib_link_context;

// The next statement of os's name after os whose constraint matches (as
// lang_find_or_make_output_section matches), none at the end of the chain.
lang_output_section_statement* lang_find_orphan_slot(lang_output_section_statement* os, int32_t constraint);
// Creates (or, unless os is a duplicate, finds) the output file's section of os's name.
// False after a fatal message.
bool lang_create_output_section(lang_output_section_statement* os, uint32_t flags);
// Creates the output sections that ADDR and LOADADDR in the tree name.
void lang_create_sections_for_exp(exp_node* tree);
// The flags an output section statement's own type gives a section made for it
// by an assignment or an ADDR (never-load for NOLOAD, read-only for READONLY).
uint32_t lang_section_type_flags(const lang_output_section_statement* os);

// The output file's section list: unlinking a section, linking one before
// another (at the end for none), and the nearest section of a statement
// before os that belongs to the output file.
void lang_section_list_remove(quib* file, quib_section* section);
void lang_section_list_link_before(quib* file, quib_section* section, quib_section* before);
quib_section* lang_previous_output_section(lang_output_section_statement* os);

// INSERT AFTER/BEFORE, from the slot of the first statement after *ABS*.
bool lang_process_inserts(lang_statement** start);
// The slot after which statements placed "after" the statement a are linked:
// before an assignment to "." that belongs to the next output section.
lang_statement** lang_insert_point_after(lang_statement* a);

// The link client operation segment_override.
bool lang_segment_override(quib_link_context* link, quib* output, quib_section* current, quib_section* previous,
                           bool new_segment);
// Removes output sections left empty by a sizing pass (the before-sizing hook).
bool lang_strip_empty_sections();
// Takes the statement's output section out of the output file, before sizing.
void lang_remove_output_section(lang_output_section_statement* os);
// The output section statement an output-file section was made for.
lang_output_section_statement* lang_section_list_owner(const quib_section* section);
// Empties the output sections' lists of input sections before link orders are built.
void lang_clear_link_orders();
