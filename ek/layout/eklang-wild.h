// Input-section matching: the index that finds, for a section name, the wild
// statements whose patterns may match it; matching every input against them,
// KEEP marking, --sort-section, the sorted and unsorted attachment of matched
// sections, and the attachment of one input section to an output section.
#pragma once
#include <cstdint>
#include <span>

#include "ek/layout/eklang.h"

struct quib;
struct quib_section;
struct quib_flag_info;

// One node of a sorted wild statement's tree; lives only while the statement
// is assigned.
struct wild_sort_node {
  quib_section* section;
  lang_section_spec* pattern;  // the section pattern that matched, none for a statement without patterns
  lang_input_statement* input;
  wild_sort_node* left;
  wild_sort_node* right;
};

// The output section statement that receives orphaned "COMMON" sections: the
// first one a wild statement with a "COMMON" pattern is assigned in.

// Forgets the pattern index and the matching state (the start of a link).
void lang_wild_reset();
// Makes a new wild statement's patterns known to the index.
void lang_attach_wild_to_trie(lang_wild_statement* wild);

// 0 when the name matches the pattern: a pattern without "?*[" compares
// exactly, one of four or more literal characters and a final "*" is a prefix
// test, anything else is a wildcard match.
int32_t lang_name_matches(const char* pattern, const char* name);
// The archive separator in a file pattern ("archive:member"), or none.
const char* lang_archive_separator(const char* pattern);
// The sorting priority of a ".ctors.N", ".init_array.N"... name; -1 for none.
int32_t lang_init_priority(const char* name);

// Matching: every section of every input of the link against the wild statements.
void lang_match_all_inputs();
void lang_match_file_sections(lang_input_statement* input);
// Matching again after sections may have appeared: every wild statement's
// matched list emptied and every input matched again, unless no statement and
// no section joined and no input changed since the last matching of every input.
void lang_rematch_all_inputs();
// The file's sections in list order as the last matching of every input
// gathered them; empty when it did not, or the file gained sections since.
std::span<quib_section* const> lang_gathered_sections(const quib* file);
// Statement-walk callbacks: empty a wild statement's matched list; flag the
// matched sections of a KEEP statement as kept.
void lang_reset_wild_matches(lang_statement* s);
void lang_keep_wild_matches(lang_statement* s);
// --sort-section applied to every wild statement from first on.
void lang_apply_sort_section(lang_statement* first);
// Attaches the matched sections to their output sections, walking from first
// with os as the output section statement in force (none at top level); false
// after a fatal message.
bool lang_assign_input_sections(lang_statement* first, lang_output_section_statement* os);

// Sections that get an output section of their own, and sections never placed.
bool lang_section_is_unique(quib_section* section, lang_output_section_statement* os);
bool lang_section_excluded(uint32_t section_flags);
// Places one input section in os's output section (creating it when missing),
// with a stmt_input_section appended to list.  specs are the wild statement's
// patterns (none for orphans), section_flags its INPUT_SECTION_FLAGS.  False
// after a fatal message.
bool lang_attach_input_section(lang_statement_list* list, quib_section* section, lang_section_spec* specs,
                               quib_flag_info* section_flags, lang_output_section_statement* os);

// Set once the write phase builds link orders: attaching no longer touches the
// output sections' lists of input sections.

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_wild_run_part(ek_run* run, bool make);
