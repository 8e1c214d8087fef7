// Memory regions: the records MEMORY declares and output sections name, their
// lookup and aliases, attributes, ORIGIN and LENGTH evaluation, the choice of
// a region by section flags, and the --print-memory-usage report.
#pragma once
#include <cstdint>
#include <cstdio>

union exp_node;
struct quib_section;
struct lang_output_section_statement;

struct lang_memory_region_name {
  const char* name;
  lang_memory_region_name* next;
};

// One per region, from the statement pool; regions are never freed.
struct lang_memory_region {
  lang_memory_region_name names;  // the region's own name, then its aliases, newest first
  lang_memory_region* next;       // creation order
  union exp_node* origin_exp;     // none for regions made by lookup
  uint64_t origin;
  uint64_t length;
  union exp_node* length_exp;
  uint64_t current;                        // next free address while sizing; reset to the origin before each pass
  lang_output_section_statement* last_os;  // last section placed by the default load-address rule
  uint32_t flags;                          // object-library section flags a section may have to choose the region
  uint32_t not_flags;                      // flags that keep a section out
  uint8_t had_full_message;                // "will not fit" was reported; survives every pass
};

// Finds the region having the name among its names; creates it when missing.
// With create (a MEMORY declaration) an existing region is a redeclaration.
lang_memory_region* lang_region_lookup(const char* name, bool create);
// REGION_ALIAS; false after a fatal message.
bool lang_add_region_alias(const char* alias, const char* region_name);
// MEMORY attributes; '!' switches between the flag words.  False after a
// fatal message (a character that is no attribute).
bool lang_set_region_attributes(lang_memory_region* region, const char* attributes, bool inverted);
// The run and load regions of an output section statement.
void lang_set_regions(lang_memory_region** region, lang_memory_region** load_region, const char* region_name,
                      const char* load_region_name, bool has_load_address, bool has_address);
// Evaluates every ORIGIN and LENGTH; with store the values are kept.  False
// after a fatal message.
bool lang_eval_memory_regions(bool store);
// The region for an output section placed without an address.
lang_memory_region* lang_region_by_flags(const quib_section* section);
// The --print-memory-usage table on standard output.
void lang_memory_usage_report();
// A size as the report prints it: bytes, or KB, MB or GB when exact.
void lang_human_size(FILE* stream, uint64_t value);
