// The DWARF 2-5 reader's records and the calls its files make of each other:
// per-file state and debug files, units, abbreviations, attribute values,
// address ranges and the address trie, line tables, functions and variables.
#pragma once
#include <cstdint>
#include <map>
#include <unordered_map>

#include "quib/core/quib.h"
#include "quib/dwarf/dwarf2.h"

struct dwarf_comp_unit;
struct dwarf_line_table;
struct dwarf_function;
struct dwarf_variable;

// ---- the constants of the published DWARF standards that the reader uses ----
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_member = 0x0d,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,
};
enum : uint32_t {
  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_str_offsets_base = 0x72,
  DW_AT_addr_base = 0x73,
  DW_AT_rnglists_base = 0x74,
  DW_AT_MIPS_linkage_name = 0x2007,
};
enum : uint32_t {
  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_addrx = 0x1b,
  DW_FORM_ref_sup4 = 0x1c,
  DW_FORM_strp_sup = 0x1d,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22,
  DW_FORM_rnglistx = 0x23,
  DW_FORM_ref_sup8 = 0x24,
  DW_FORM_strx1 = 0x25,
  DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27,
  DW_FORM_strx4 = 0x28,
  DW_FORM_addrx1 = 0x29,
  DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b,
  DW_FORM_addrx4 = 0x2c,
  DW_FORM_GNU_addr_index = 0x1f01,
  DW_FORM_GNU_str_index = 0x1f02,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,
};
enum : uint32_t {
  DW_LANG_C89 = 0x01,
  DW_LANG_C = 0x02,
  DW_LANG_Cobol74 = 0x05,
  DW_LANG_Cobol85 = 0x06,
  DW_LANG_Fortran77 = 0x07,
  DW_LANG_Pascal83 = 0x09,
  DW_LANG_C99 = 0x0c,
  DW_LANG_PLI = 0x0f,
  DW_LANG_UPC = 0x12,
  DW_LANG_C11 = 0x1d,
  DW_LANG_Mips_Assembler = 0x8001,
  DW_LANG_HP_Basic91 = 0x8004,
  DW_LANG_HP_IMacro = 0x8006,
  DW_LANG_HP_Assembler = 0x8007,
  DW_LANG_Upc = 0x8765,
};
enum : uint8_t {
  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNS_set_column = 5,
  DW_LNS_negate_stmt = 6,
  DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8,
  DW_LNS_fixed_advance_pc = 9,
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
  DW_LNE_HP_source_file_correlation = 0x80,
};
enum : uint32_t {
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
  DW_LNCT_MD5 = 5,
};
enum : uint8_t {
  DW_RLE_end_of_list = 0,
  DW_RLE_base_addressx = 1,
  DW_RLE_startx_endx = 2,
  DW_RLE_startx_length = 3,
  DW_RLE_offset_pair = 4,
  DW_RLE_base_address = 5,
  DW_RLE_start_end = 6,
  DW_RLE_start_length = 7,
};
enum : uint8_t {
  DW_UT_type = 2,
  DW_UT_skeleton = 4,
  DW_OP_addr = 3,
  DW_OP_addrx = 0xa1,
};

constexpr uint32_t DWARF_ABBREV_BUCKETS = 121;
constexpr uint32_t DWARF_TRIE_LEAF_ROOM = 16;

// ---- reading primitives (each short read gives 0 and leaves p at end) ----
uint64_t dwarf_read_bytes(const quib* file, const uint8_t*& p, const uint8_t* end, uint32_t size);
uint64_t dwarf_read_uleb(const uint8_t*& p, const uint8_t* end);
int64_t dwarf_read_sleb(const uint8_t*& p, const uint8_t* end);
uint64_t dwarf_read_3_bytes(const quib* file, const uint8_t*& p, const uint8_t* end);
uint64_t read_address(const quib* file, uint32_t size, const uint8_t*& p, const uint8_t* end);
// A NUL-terminated string before end, or null (empty or unterminated); p moves past it.
const char* dwarf_read_string(const uint8_t*& p, const uint8_t* end);

// ---- sections and state ----
struct dwarf_buffer {
  uint8_t* data;  // heap, size + 1 bytes with a zero at the end; null until loaded
  uint64_t size;
};

struct dwarf_addr_trie;

struct dwarf_debug_file {
  quib* file;
  quib_symbol** symbols;
  const uint8_t* info_position;
  uint8_t* info;
  uint64_t info_size;
  dwarf_buffer abbrev, line, str, str_offsets, addr, line_str, ranges, rnglists;
  dwarf_comp_unit* units;           // newest first
  dwarf_comp_unit* without_ranges;  // units read without any range
  dwarf_comp_unit* oldest;
  dwarf_line_table* shared_line_table;  // the table at line offset 0
  std::unordered_map<uint64_t, struct dwarf_abbrev_table*>* abbrev_cache;
  dwarf_addr_trie* trie_root;
  std::map<uint64_t, dwarf_comp_unit*>* unit_ranges;  // by the unit's first byte
};

struct dwarf_adjusted_section {
  quib_section* section;
  uint64_t adjusted;
  uint64_t original;
};

enum : uint8_t { DWARF_HASH_OFF = 0, DWARF_HASH_ON = 1, DWARF_HASH_DISABLED = 2 };

struct dwarf_name_tables;

struct dwarf2_file_state {
  const dwarf_section_name* names;
  dwarf_debug_file main;
  dwarf_debug_file alt;
  quib* built_for;
  dwarf_function* inliner_chain;
  uint64_t* address_snapshot;
  uint32_t snapshot_count;
  int32_t adjusted_count;  // 0 not computed, -1 nothing to adjust
  dwarf_adjusted_section* adjusted;
  uint32_t symbol_lookups;
  dwarf_name_tables* name_tables;
  dwarf_comp_unit* hash_last_unit;
  uint8_t hash_status;
  bool close_debug_file;
  uint32_t last_missing_abbrev;  // the abbreviation number last reported missing in this file's DIEs
};

bool dwarf_read_section(quib* file, const dwarf_section_name& name, quib_symbol** symbols, uint64_t offset,
                        dwarf_buffer* buffer);
quib_section* dwarf_find_info_section(quib* file, const dwarf_section_name* names, quib_section* previous);
bool dwarf_place_sections(quib* file, dwarf2_file_state* state);
void dwarf_unplace_sections(dwarf2_file_state* state);
bool dwarf2_load_sections(quib* file, quib* debug_file, const dwarf_section_name* names, quib_symbol** symbols,
                          dwarf2_file_state** state, bool place);
// A section's address: its output placement when it has one, else its own.
uint64_t dwarf_section_address(const quib_section* section);
// The bytes of a section as debugging readers see them: relocated when the file
// is relocatable and symbols are given.  buffer must hold the section's size.
bool dwarf_section_contents(quib* file, quib_section* section, quib_symbol** symbols, uint8_t* buffer);
// The size a reader uses: the size before relaxation when there is one.
uint64_t dwarf_section_size(const quib* file, const quib_section* section);

// ---- units, abbreviations, attributes, ranges ----
struct dwarf_arange {
  dwarf_arange* next;
  uint64_t low;
  uint64_t high;
};

struct dwarf_attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;
};

struct dwarf_abbrev {
  uint32_t number;
  uint32_t tag;
  bool has_children;
  dwarf_attr_spec* attrs;  // heap
  uint32_t attr_count;
  dwarf_abbrev* next;
};

struct dwarf_abbrev_table {
  dwarf_abbrev* buckets[DWARF_ABBREV_BUCKETS];
};

struct dwarf_attribute {
  uint32_t name;
  uint32_t form;
  uint64_t u;
  const char* str;
  struct {
    uint64_t size;
    const uint8_t* data;
  } block;
};

struct dwarf_func_lookup {
  dwarf_function* function;
  uint64_t low;
  uint64_t high;
  uint32_t position;
};

struct dwarf_comp_unit {
  dwarf_comp_unit* prev_unit;  // next older
  dwarf_comp_unit* next_without_ranges;
  dwarf_comp_unit* next_unit;  // next newer
  quib* file;
  dwarf_arange ranges;
  const char* name;
  dwarf_abbrev_table* abbrevs;
  uint32_t lang;
  bool error;
  const char* comp_dir;
  bool has_stmt_list;
  const uint8_t* info_start;
  uint32_t line_offset;
  const uint8_t* first_child;
  const uint8_t* end;
  dwarf_line_table* line_table;
  dwarf_function* functions;
  dwarf_func_lookup* function_lookup;  // heap
  uint32_t function_count;
  dwarf_variable* variables;
  dwarf2_file_state* state;
  dwarf_debug_file* debug_file;
  uint32_t version;
  uint8_t addr_size;
  uint8_t offset_size;
  uint64_t base_address;
  bool cached;   // entered in the name tables
  bool visited;  // by the current address lookup
  uint64_t addr_base;
  uint64_t str_offsets_base;
  uint64_t rnglists_base;
};

struct dwarf_trie_entry {
  dwarf_comp_unit* unit;
  uint64_t low;
  uint64_t high;
};

// A leaf (room > 0) holds ranges; an interior node (room 0) has 256 children.
struct dwarf_addr_trie {
  uint32_t room;
  uint32_t count;
  dwarf_trie_entry* entries;
  dwarf_addr_trie** children;
};

dwarf_comp_unit* stash_comp_unit(dwarf2_file_state* state, dwarf_debug_file* file);
const uint8_t* dwarf_read_attribute(dwarf_attribute* attr, uint32_t form, int64_t implicit_const, dwarf_comp_unit* unit,
                                    const uint8_t* p, const uint8_t* end);
const char* dwarf_read_indexed_string(uint64_t index, dwarf_comp_unit* unit);
uint64_t dwarf_read_indexed_address(uint64_t index, dwarf_comp_unit* unit);
bool dwarf_is_int_form(uint32_t form);
bool dwarf_is_str_form(uint32_t form);
bool dwarf_arange_add(dwarf_comp_unit* unit, dwarf_arange* first, dwarf_addr_trie** root, uint64_t low, uint64_t high);
dwarf_addr_trie* dwarf_trie_new_leaf(quib* file, uint32_t room);
dwarf_addr_trie* dwarf_trie_insert(quib* file, dwarf_addr_trie* node, uint64_t base, uint32_t bits,
                                   dwarf_comp_unit* unit, uint64_t low, uint64_t high);
bool dwarf_read_rangelist(dwarf_comp_unit* unit, dwarf_arange* first, dwarf_addr_trie** root, uint64_t offset);
// The range list of a DW_AT_ranges value: a section offset, or for DW_FORM_rnglistx
// an index into the offsets that follow the unit's range-list header.
bool dwarf_read_ranges_attribute(dwarf_comp_unit* unit, const dwarf_attribute& attr, dwarf_arange* first,
                                 dwarf_addr_trie** root);
dwarf_abbrev* dwarf_lookup_abbrev(const dwarf_abbrev_table* table, uint32_t number);
void dwarf_free_abbrev_table(dwarf_abbrev_table* table);
// The unit whose info bytes hold p, among those read so far, or null.
dwarf_comp_unit* dwarf_unit_holding(dwarf_debug_file* file, const uint8_t* p);
// Reports an abbreviation number the unit's DIEs use but its table lacks,
// unless the same number was the file's last one reported.
void dwarf_report_missing_abbrev(dwarf_comp_unit* unit, uint32_t number);
bool dwarf_arange_holds(const dwarf_arange* first, uint64_t address);

// ---- line tables ----
struct dwarf_line_row {
  dwarf_line_row* prev;
  uint64_t address;
  const char* file_name;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct dwarf_line_sequence {
  uint64_t low;
  dwarf_line_sequence* prev;
  dwarf_line_row* last;
  dwarf_line_row** rows;  // ascending, built on first search
  uint32_t count;
};

struct dwarf_file_entry {
  const char* name;
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

struct dwarf_line_table {
  quib* file;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  bool use_dir_and_file_0;
  const char* comp_dir;
  const char** dirs;        // heap
  dwarf_file_entry* files;  // heap
  dwarf_line_sequence* sequences;
  dwarf_line_row* local_head;
};

dwarf_line_table* dwarf_decode_line_table(dwarf_comp_unit* unit);
bool dwarf_add_line_row(dwarf_line_table* table, uint64_t address, uint8_t op_index, const char* file_name,
                        uint32_t line, uint32_t column, uint32_t discriminator, bool end_sequence);
char* dwarf_file_name(const dwarf_line_table* table, uint64_t number);
bool dwarf_line_of_address(dwarf_line_table* table, uint64_t address, const char** file_name, uint32_t* line,
                           uint32_t* discriminator);
void dwarf_free_line_table(dwarf_line_table* table);

// ---- functions and variables ----
struct dwarf_function {
  dwarf_function* prev;
  dwarf_function* caller;
  char* call_file;  // heap
  char* file;       // heap
  uint32_t call_line;
  uint32_t line;
  uint32_t tag;
  bool is_linkage;
  const char* name;
  dwarf_arange ranges;
  uint64_t unit_offset;
};

struct dwarf_variable {
  dwarf_variable* prev;
  uint64_t unit_offset;
  char* file;  // heap
  uint32_t line;
  uint32_t tag;
  const char* name;
  uint64_t addr;
  bool stack;
};

bool dwarf_unit_load_lines_and_symbols(dwarf_comp_unit* unit);
bool dwarf_scan_unit(dwarf_comp_unit* unit);
bool dwarf_find_abstract_instance(dwarf_comp_unit* unit, const dwarf_attribute* attr, uint32_t depth, const char** name,
                                  bool* is_linkage, char** file_name, uint32_t* line);
bool dwarf_name_is_linkage(uint32_t lang);
// The alternate debug file of the state, opened when needed; null when there is none.
dwarf_debug_file* dwarf_open_alt_file(dwarf_comp_unit* unit);
// Opens path as the state's alternate file; false (the file closed) unless it is an object.
bool dwarf_set_alt_file(dwarf2_file_state* st, const char* path);
// Loads the alternate file's info bytes once and checks an offset into them.
bool dwarf_load_alt_info(dwarf_debug_file* alt, const dwarf_section_name* names, uint64_t offset);
// Where separate and supplementary debug files are looked for: the
// installation prefix's lib/debug.
inline constexpr const char* dwarf_debug_directory = "/usr/local/lib/debug";

// ---- lookups ----
bool dwarf_unit_nearest_line(dwarf_comp_unit* unit, uint64_t address, const char** file_name, dwarf_function** function,
                             uint32_t* line, uint32_t* discriminator);
bool dwarf_unit_line_of_symbol(dwarf_comp_unit* unit, quib_symbol* symbol, uint64_t address, const char** file_name,
                               uint32_t* line);
bool dwarf_update_name_tables(dwarf2_file_state* state);
void dwarf_free_name_tables(dwarf2_file_state* state);
