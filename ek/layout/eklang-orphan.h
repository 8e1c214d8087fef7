// Orphan placement: the pass that gives every unplaced input section an output
// section, and the operations the ELF orphan placer builds on (a neighbour
// chosen by section flags, a new output section statement spliced after it).
#pragma once
#include <cstdint>

#include "ek/layout/eklang.h"

union exp_node;
struct quib;
struct quib_section;

// Where the next orphan of one kind goes; all empty until the first one.
struct orphan_place {
  quib_section** section;                   // output-file section slot after which the next section goes
  lang_statement** stmt;                    // statement-list slot after which the next statement goes
  lang_output_section_statement** os_tail;  // lang_layout.output_section_list slot after which the next statement goes
};

// Accepts (true) or refuses a candidate output section for an orphan.
using lang_orphan_compatible_fn = bool (*)(quib* output, quib_section* candidate, quib* input, quib_section* section);

// The orphan pass of the layout driver.
void lang_place_orphans();
// The output section statement after which an orphan with these flags goes;
// an exact match is also stored in *exact when given.
lang_output_section_statement* lang_find_orphan_neighbor(quib_section* section, uint32_t flags,
                                                         lang_output_section_statement** exact,
                                                         lang_orphan_compatible_fn compatible);
// A new output section statement for the orphan, placed after `after` (none:
// where it was appended), with place advanced; children receives the input
// section statement when given.
lang_output_section_statement* lang_splice_orphan_section(quib_section* section, const char* name, int32_t constraint,
                                                          lang_output_section_statement* after, orphan_place* place,
                                                          exp_node* address, lang_statement_list* children);
// Forgets the first note section met (the start of a link).
void lang_orphan_reset();
