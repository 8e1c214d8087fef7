// The link hash table of global symbols and its entries, symbol resolution
// through the eight-state action table, the link order record that describes
// output section contents, and the generic link operations that fill the link
// slots of the non-ELF vectors (and some of the ELF ones).
#pragma once
#include <cstdint>

#include "quib/core/hash.h"
#include "quib/core/link-context.h"
#include "quib/core/section.h"

struct quib;
struct quib_section;
struct quib_symbol;
struct quib_reloc;
struct quib_flag_info;
struct quib_link_sym;

// One per COMMON entry, from the table's pool.
struct quib_link_common_info {
  uint32_t alignment_power;  // ceil(log2(size)), at most 4
  quib_section* section;     // where the common is to be allocated
};

// The two bytes of state and flags come last, so that the fields of an
// extending entry fill the padding behind them (one per symbol of the link).
struct quib_link_sym : quib_hash_entry {
  // Null and not the list's tail: never referenced; itself: referenced but not
  // listed; anything else (or null as the tail): on the undefined list.
  quib_link_sym* undefined_next;
  union {
    quib* ref_file;                      // UNDEFINED, UNDEFWEAK
    quib_section* section;               // DEFINED, DEFWEAK
    quib_link_common_info* common_info;  // COMMON
    quib_link_sym* link_target;          // INDIRECT, WARNING
  };
  union {
    uint64_t value;            // DEFINED, DEFWEAK
    uint64_t size;             // COMMON
    const char* warning_text;  // WARNING; null once issued
  };
  uint8_t state;  // quib_link_state
  // The flags byte.
  uint8_t ref_by_regular : 1;
  uint8_t ref_by_dynamic : 1;
  uint8_t real_lookup : 1;     // reached through a "__real_" name
  uint8_t linker_defined : 1;  // defined by the linker itself
  uint8_t script_defined : 1;  // defined by a script assignment; resolves as undefined
  uint8_t rel_from_abs : 1;    // the front end's; symbol resolution leaves it alone
  uint8_t : 2;
};

// Whether the entry is defined, strongly or weakly (its section and value hold).
inline bool quib_link_sym_defined(const quib_link_sym* e) {
  return e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK;
}

// The output address of a defined entry; 0 for no entry or one not defined.
inline uint64_t quib_link_sym_output_address(const quib_link_sym* e) {
  return e && quib_link_sym_defined(e) && e->section ? quib_section_output_address(e->section) + e->value : 0;
}

enum : uint32_t {
  QUIB_LINK_TABLE_GENERIC = 0,
  QUIB_LINK_TABLE_ELF = 1,
};

struct quib_link_table {
  quib_hash_table table;  // entries are quib_link_sym or extensions of it
  quib_link_sym* undefined_head;
  quib_link_sym* undefined_tail;
  void (*release_fn)(quib* output);
  uint32_t table_kind;
  // How many times an entry became a common; while none has, a walk for
  // commons has nothing to do.
  uint32_t commons_made;
};

struct quib_merge_group;
struct quib_merge_section_info;
// The generic (non-ELF) linker's table: the link table and the groups of the
// sections it merged (an image of ELF inputs merges them as the ELF link does).
struct quib_generic_link_table : quib_link_table {
  quib_merge_group* merge_groups;
  // The thread pointer the TLS relocations of an image's inputs are relative
  // to, as their back end places it for that static TLS alignment: measured
  // once, by the first such relocation (addresses are final by then).
  uint64_t thread_pointer;
  uint64_t thread_pointer_align;  // 0 until measured
};

// The entry of the generic (non-ELF) linker's table.
struct quib_generic_link_sym : quib_link_sym {
  bool written;                // already put into the output symbol table
  quib_symbol* output_symbol;  // stands for the entry in the output, or null
};

// ---- table life ----
bool _quib_link_table_init(quib_link_table* table, quib* output, quib_hash_constructor constructor,
                           uint32_t entry_size);
quib_link_table* _quib_generic_link_table_create(quib* output);
void _quib_generic_link_table_free(quib* output);
// The release operation of a table _quib_generic_link_table_create made: its
// merged sections' groups, then the table.
void _quib_generic_link_table_release(quib* output);
// Releases an output's link table through its own release operation (closing the output does this).
void _quib_link_table_release(quib* output);
quib_hash_entry* _quib_link_sym_init(quib_hash_entry* entry, quib_hash_table* table, const char* name);
quib_hash_entry* _quib_generic_link_sym_new(quib_hash_entry* entry, quib_hash_table* table, const char* name);

// ---- lookups ----
quib_link_sym* quib_link_table_lookup(quib_link_table* table, const char* name, bool create, bool copy, bool follow);
// The lookup of a name whose hashes are known (key is quib_hash_key_of(name)).
quib_link_sym* quib_link_table_lookup_keyed(quib_link_table* table, const char* name, const quib_hash_key& key,
                                            bool create, bool copy, bool follow);
// The lookup for references: a wrapped X reads as "__wrap_" X, "__real_" X as X.
quib_link_sym* quib_wrapped_link_table_lookup(quib* input, quib_link_context* link, const char* name, bool create,
                                              bool copy, bool follow);
quib_link_sym* quib_unwrap_link_sym(quib_link_context* link, quib* input, quib_link_sym* entry);

// ---- operations of the output's vector the front end asks for ----
// The size of the output's file and program headers (SIZEOF_HEADERS); 0 when the vector cannot tell.
int32_t quib_link_headers_size(quib* output, quib_link_context* link);
// Hides a symbol that a script assignment marks hidden.
void quib_link_hide_symbol(quib* output, quib_link_context* link, quib_link_sym* entry);
// Symbol and input operations whose effect depends on the kind of link table;
// the ELF linker implements them for its tables, and for any other table they
// do only the generic part.
// Makes a defined symbol undefined again (a start/stop symbol whose section
// went away): for ELF it is hidden the back end's way and turns weak unless a
// regular object referred to it strongly.
void quib_link_undefine_symbol(quib_link_context* link, quib_link_sym* entry);
// Makes a linker-defined symbol a hidden definition of the output (__ehdr_start).
void quib_link_define_hidden(quib_link_context* link, quib_link_sym* entry);
// Marks a symbol as a root of section garbage collection.
void quib_link_mark_gc_root(quib_link_context* link, quib_link_sym* entry);
// Whether a shared input was taken only as needed (--as-needed).
bool quib_file_linked_as_needed(quib* file);
// Moves the symbols defined in output sections the link excludes to a kept section.
void quib_link_move_syms_off_excluded_sections(quib* output, quib_link_context* link);
// Gives a script-defined symbol the type of the symbol its value came from.
void quib_link_copy_symbol_type(quib* output, quib_link_sym* to, quib_link_sym* from);
// Lets the section's own vector relax it; *again asks for another pass.
bool quib_link_relax_section(quib* file, quib_section* section, quib_link_context* link, bool* again);
// Allocates a common symbol in the output through its vector.
bool quib_link_define_common(quib* output, quib_link_context* link, quib_link_sym* entry);
// Section placement: whether a section meets INPUT_SECTION_FLAGS (true when
// the vector has no test), whether it is a group section of its file, the
// private data an output section takes from its first input, and the
// symbols-only treatment of a section of a just-symbols input.
bool quib_link_section_flags_match(quib* output, quib_link_context* link, quib_flag_info* flags, quib_section* section);
bool quib_link_is_group_section(quib* file, const quib_section* section);
bool quib_link_init_section_data(quib* input, quib_section* in_section, quib* output, quib_section* out_section,
                                 quib_link_context* link);
void quib_link_just_symbols(quib* input, quib_section* section, quib_link_context* link);

// ---- a file's vector and its link slots, for callers outside the library ----
uint32_t quib_file_flavour(const quib* file);
// The byte order of the file's section data (quib_endian).
uint32_t quib_file_data_order(const quib* file);
char quib_file_leading_char(const quib* file);
bool quib_file_set_arch_mach(quib* file, int32_t arch, uint32_t machine);
quib_link_table* quib_link_create_table(quib* output);
bool quib_link_add_file_symbols(quib* file, quib_link_context* link);
bool quib_link_section_already_linked(quib* output, quib* file, quib_section* section, quib_link_context* link);
bool quib_link_merge_private_data(quib* output, quib* input, quib_link_context* link);
bool quib_link_gc_sections(quib* output, quib_link_context* link);
bool quib_link_merge_sections(quib* output, quib_link_context* link);
quib_link_sym* quib_link_define_start_stop(quib* output, quib_link_context* link, const char* name,
                                           quib_section* section);
bool quib_link_final(quib* output, quib_link_context* link);
bool quib_copy_private_section_data(quib* in_file, quib_section* in_section, quib* out_file, quib_section* out_section);
// A new empty symbol of the file's kind, and the file-wide private data copied to another file.
quib_symbol* quib_file_new_symbol(quib* file);
bool quib_copy_private_file_data(quib* in, quib* out);

// ---- walking and the undefined list ----
void quib_link_table_walk(quib_link_table* table, bool (*function)(quib_link_sym* entry, void* data), void* data);
// The walk with a look-ahead that fetches what function will read (the
// entries it is handed are the table's own, before any warning is followed;
// its data is the walk's).
void quib_link_table_walk_ahead(quib_link_table* table, bool (*function)(quib_link_sym* entry, void* data),
                                quib_hash_walk_ahead ahead, void* data);
// A look-ahead for walks that read a defined entry's section record (its
// output section, offset, flags and marks): fetches those fields.
void quib_link_fetch_defined_section(const quib_hash_entry* far, const quib_hash_entry* near, void* data);
void quib_link_add_undef(quib_link_table* table, quib_link_sym* entry);
void quib_link_repair_undef_list(quib_link_table* table);
quib* quib_link_sym_owner_file(const quib_link_sym* entry);
// Whether the entry carries the referenced mark (self-pointer or any list place).
bool _quib_link_sym_referenced(const quib_link_table* table, const quib_link_sym* entry);

// ---- symbol resolution ----
bool _quib_generic_link_add_one_symbol(quib_link_context* link, quib* input, const char* name, uint32_t flags,
                                       quib_section* section, uint64_t value, const char* string, bool copy,
                                       bool collect, quib_link_sym** entry_slot);

// The rows of the action table: the kinds of an incoming symbol.
enum quib_add_sym_row : uint32_t {
  QUIB_ROW_UNDEFINED = 0,
  QUIB_ROW_WEAK_UNDEFINED = 1,
  QUIB_ROW_DEFINED = 2,
  QUIB_ROW_WEAK_DEFINED = 3,
  QUIB_ROW_COMMON = 4,
  QUIB_ROW_INDIRECT = 5,
  QUIB_ROW_WARNING = 6,
  QUIB_ROW_SET_ELEMENT = 7,
};

enum quib_add_sym_action : uint32_t {
  ADD_SYM_FAIL = 0,
  ADD_SYM_MAKE_UNDEF = 1,
  ADD_SYM_MAKE_UNDEFWEAK = 2,
  ADD_SYM_DEFINE = 3,
  ADD_SYM_DEFINE_WEAK = 4,
  ADD_SYM_MAKE_COMMON = 5,
  ADD_SYM_NOTE_REF = 6,
  ADD_SYM_COMMON_VS_DEF = 7,
  ADD_SYM_DEF_OVER_COMMON = 8,
  ADD_SYM_NOTHING = 9,
  ADD_SYM_GROW_COMMON = 10,
  ADD_SYM_MULTIPLE_DEF = 11,
  ADD_SYM_INDIRECT_CLASH = 12,
  ADD_SYM_MAKE_INDIRECT = 13,
  ADD_SYM_COMMON_TO_INDIRECT = 14,
  ADD_SYM_ADD_TO_SET = 15,
  ADD_SYM_MAKE_WARNING = 16,
  ADD_SYM_WARN_NOW = 17,
  ADD_SYM_FOLLOW_LINK = 18,
  ADD_SYM_REF_FOLLOW_LINK = 19,
  ADD_SYM_WARN_FOLLOW_LINK = 20,
};

// Row-major: [row][state of the entry].
extern const uint32_t quib_link_action_table[8][8];

// The row an incoming symbol falls in.
uint32_t _quib_link_symbol_row(uint32_t flags, const quib_section* section);

// ---- link orders ----
enum quib_link_order_kind : uint32_t {
  QUIB_LINK_ORDER_NONE = 0,
  QUIB_LINK_ORDER_SECTION = 1,
  QUIB_LINK_ORDER_DATA = 2,
  QUIB_LINK_ORDER_SECTION_RELOC = 3,
  QUIB_LINK_ORDER_SYMBOL_RELOC = 4,
};

// A relocation the front end asks for in relocatable output.
struct quib_reloc_request {
  uint32_t reloc_code;  // quib_reloc_code
  union {
    quib_section* target_section;  // SECTION_RELOC
    const char* target_name;       // SYMBOL_RELOC
  };
  int64_t addend;
};

// One piece of an output section's contents (zeroed from the output's pool).
struct quib_link_order {
  quib_link_order* next;
  uint32_t kind;
  uint64_t offset;  // in the target's bytes within the output section
  uint64_t size;
  union {
    quib_section* input_section;  // SECTION
    struct {
      uint32_t fill_size;
      const uint8_t* fill_bytes;
    } fill;                             // DATA
    quib_reloc_request* reloc_request;  // SECTION_RELOC, SYMBOL_RELOC
  };
};

// ---- generic link operations ----
bool _quib_generic_relax(quib* file, quib_section* section, quib_link_context* link, bool* again);
bool _quib_generic_gc(quib* output, quib_link_context* link);
// Merges the SHF_MERGE sections of the inputs as the ELF link does, when the
// link's table is the generic one (an image); the groups live in the table.
bool _quib_generic_merge(quib* output, quib_link_context* link);
// The groups the generic table merged, null when it merged none.
quib_merge_group* _quib_generic_merge_groups(const quib_link_context* link);
// The merge record of an input section the generic link merged, null for any
// other; inline, as relocating asks it for every relocation's target.
inline quib_merge_section_info* _quib_merge_record_of(const quib_section* section) {
  if (!section || section->sec_info_type != QUIB_SEC_INFO_MERGE) return nullptr;
  return quib_section_extra_of(section).merge_info.merge;
}
bool _quib_generic_section_flags_check(quib_link_context* link, quib_flag_info* flag_info, quib_section* section);
void _quib_generic_set_relocs(quib* file, quib_section* section, quib_reloc** relocs, uint32_t count);
uint8_t* _quib_generic_relocated_contents(quib* output, quib_link_context* link, quib_link_order* order, uint8_t* data,
                                          bool relocatable, quib_symbol** symbols);

// ---- commons (shared by resolution and the archive search) ----
// ceil(log2(size)), at most 4.
uint32_t _quib_link_common_alignment_power(uint64_t size);
// Where a common of the input is to be allocated; null when a section cannot be made.
quib_section* _quib_link_common_section(quib* input, quib_section* section);

// ---- adding symbols and searching archives (linker-add.cpp) ----
// The check an archive search runs on a candidate member; *needed tells
// whether the member was taken into the link.
using quib_archive_member_check = bool (*)(quib* member, quib_link_context* link, quib_link_sym* entry,
                                           const char* name, bool* needed);

bool _quib_generic_link_read_symbols(quib* file);
bool _quib_generic_link_add_symbols(quib* file, quib_link_context* link);
bool _quib_generic_link_archive_search(quib* archive, quib_link_context* link, quib_archive_member_check check);
// The archive search's answer for an archive without a symbol map: true when
// it has no member; false with QUIB_ERR_NO_ARMAP when it has one, or with the
// error of its first member when that member cannot be opened.
bool _quib_link_archive_without_armap(quib* archive);
bool _quib_generic_check_archive_member(quib* member, quib_link_context* link, quib_link_sym* entry, const char* name,
                                        bool* needed);
void _quib_generic_link_just_syms(quib_section* section, quib_link_context* link);
bool _quib_generic_define_common(quib* output, quib_link_context* link, quib_link_sym* entry);
quib_link_sym* _quib_generic_define_start_stop(quib_link_context* link, const char* name, quib_section* section);
void _quib_generic_hide_symbol(quib* output, quib_link_context* link, quib_link_sym* entry);
void _quib_generic_copy_link_sym_type(quib* file, quib_link_sym* to, quib_link_sym* from);
bool _quib_generic_split_section(quib* file, quib_section* section);
bool _quib_generic_check_relocs(quib* file, quib_link_context* link);
bool quib_check_relocs_of_file(quib* file, quib_link_context* link);
bool quib_check_input_byte_order(quib* input, quib_link_context* link);
bool quib_link_may_keep_memory(quib_link_context* link);
quib_section* _quib_pick_kept_section_near(quib* output, quib_section* section, uint64_t address);
// An entry defined in an output section that was excluded and taken out of
// the output's list moves to the kept section nearest its address.
void _quib_move_sym_off_excluded_section(quib* output, quib_link_sym* entry);
void _quib_move_syms_off_excluded_sections(quib* output, quib_link_context* link);

// The version script's records, shared with the front end that builds them:
// nodes in registration order, each with its global and local pattern heads,
// its dependencies and the matcher that finds the next pattern of a head
// matching a name.  The ELF linker numbers, marks and names them.
struct open_hashtab;
struct quib_version_node;
struct quib_version_pattern {
  quib_version_pattern* next;
  const char* pattern;
  uint32_t literal : 1;  // an exact name, not a wildcard
  uint32_t symver : 1;   // a versioned definition of the name exists
  uint32_t script : 1;   // matched by a global pattern (set by the lookup)
  uint32_t mask : 3;     // languages: C 1, C++ 2, Java 4
};
struct quib_version_pattern_head {
  quib_version_pattern* list;       // literals first once indexed, then the rest
  open_hashtab* htab;               // the literal patterns by text
  quib_version_pattern* remaining;  // the first non-literal pattern
  uint32_t mask;
};
struct quib_version_dependency {
  quib_version_dependency* next;
  quib_version_node* node;  // null after a script error
};
using quib_version_matcher = quib_version_pattern* (*)(quib_version_pattern_head* head, quib_version_pattern* previous,
                                                       const char* name);
struct quib_version_node {
  quib_version_node* next;
  const char* name;  // empty for the anonymous node
  uint32_t vernum;   // 0 for the anonymous node
  quib_version_pattern_head globals;
  quib_version_pattern_head locals;
  quib_version_dependency* deps;
  uint32_t name_indx;  // .dynstr index of the name; all ones until given
  uint32_t used;
  quib_version_matcher match;
};
// The link context's dynamic list (--dynamic-list and its shortcuts): one
// pattern head and the operation that matches a name against it.
struct quib_dynamic_list {
  quib_version_pattern_head head;
  quib_version_matcher match;
};
// Whether the dynamic list (null: none) names the symbol.
bool quib_dynamic_list_matches(const quib_dynamic_list* list, const char* name);
quib_version_node* quib_version_for_symbol(quib_version_node* tree, const char* name, bool* hide);
bool quib_version_script_hides_symbol(quib_version_node* tree, const char* name);

// ---- the generic final link and link orders (linker-final.cpp) ----
quib_link_order* quib_new_link_order(quib* output, quib_section* section);
uint32_t _quib_count_reloc_link_orders(const quib_link_order* first);
// The contents of a link order's input section relocated, through the owning file's vector.
uint8_t* quib_relocated_section_contents(quib* output, quib_link_context* link, quib_link_order* order, uint8_t* buffer,
                                         bool relocatable, quib_symbol** symbols);
bool _quib_generic_final_link(quib* output, quib_link_context* link);
bool _quib_default_link_order(quib* output, quib_link_context* link, quib_section* section, quib_link_order* order);
bool _quib_default_indirect_link_order(quib* output, quib_link_context* link, quib_section* section,
                                       quib_link_order* order, bool generic);
bool _quib_generic_reloc_link_order(quib* output, quib_link_context* link, quib_section* section,
                                    quib_link_order* order);
bool _quib_generic_link_output_symbols(quib* output, quib* input, quib_link_context* link, uint64_t* allocated);
// Link-table walk callback; data is a quib_generic_write_data.
struct quib_generic_write_data {
  quib_link_context* link;
  quib* output;
  uint64_t* allocated;
  bool failed;  // a symbol could not be written
};
bool _quib_generic_link_write_global_symbol(quib_link_sym* entry, void* data);
bool _quib_generic_add_output_symbol(quib* output, uint64_t* allocated, quib_symbol* symbol);
void set_symbol_from_hash(quib_symbol* symbol, quib_link_sym* entry);

// ---- link-once sections (linker-final.cpp) ----
struct quib_already_linked_record {
  quib_already_linked_record* next;
  quib_section* section;
};
struct quib_already_linked_entry : quib_hash_entry {
  quib_already_linked_record* first;
};
// The table lives in the link context: made on the first lookup (or by init,
// which drops any table there), released by free.
bool quib_already_linked_table_init(quib_link_context* link);
void quib_already_linked_table_free(quib_link_context* link);
quib_already_linked_entry* quib_already_linked_table_lookup(quib_link_context* link, const char* name);
bool quib_already_linked_table_add(quib_link_context* link, quib_already_linked_entry* entry, quib_section* section);
void quib_already_linked_table_walk(quib_link_context* link,
                                    bool (*function)(quib_already_linked_entry* entry, void* data), void* data);
quib_hash_entry* _quib_comdat_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* name);
bool _quib_handle_already_linked(quib_section* section, quib_already_linked_record* first, quib_link_context* link);
bool _quib_generic_section_already_linked(quib* file, quib_section* section, quib_link_context* link);

// ---- relocated contents outside a link (linker-simple.cpp) ----
uint8_t* quib_simple_relocated_section_contents(quib* file, quib_section* section, uint8_t* buffer,
                                                quib_symbol** symbols);

// ---- the TLS segment of an output (linker-tls.cpp) ----
// The run of thread-local output sections that the TLS segment and the TLS
// relocations describe, in ELF and image outputs alike.  Its first section
// takes the largest alignment of the run, so that the segment is aligned as
// strictly as its most demanding member; null without one.
quib_section* quib_setup_tls_segment(quib* output);
// The first thread-local section of the output, null without one.
quib_section* quib_tls_segment_start(quib* output);
// The segment's size from its first section: the end of the run's last
// section (a section without contents of its own measured by its link
// orders), rounded up to the first section's alignment when the static TLS
// block needs no alignment of its own (static_tls_align 1).
uint64_t quib_tls_segment_size(quib* output, const quib_section* first, uint64_t static_tls_align);
