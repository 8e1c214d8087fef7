// The layout engine's statement tree: the statement kinds and their records, the
// lists that hold them, the stack of lists the builders append to, the pool the
// nodes come from, and the creation of input statements.  The option parser and
// the script grammar build the tree; the layout driver walks it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "ek/base/ek.h"

#include "quib/core/hash.h"
#include "quib/core/reloc.h"
#include "support/chunk-stack.h"

struct quib;
struct quib_section;
struct quib_flag_info;
struct ek_segment_start;

// Owned by neighbouring modules; the tree only holds pointers to them.
union exp_node;
struct lang_memory_region;
struct lang_fill_pattern;  // a byte count followed by the bytes
struct ctf_archive_handle;
struct wild_sort_node;

// ---- statements ----
enum lang_statement_kind : int32_t {
  stmt_address = 0,
  stmt_assignment = 1,
  stmt_data = 2,
  stmt_fill = 3,
  stmt_group = 4,
  stmt_input_section = 5,
  stmt_section_match = 6,
  stmt_input_file = 7,
  stmt_insert = 8,
  stmt_output_section = 9,
  stmt_output = 10,
  stmt_padding = 11,
  stmt_reloc = 12,
  stmt_target = 13,
  stmt_wild = 14,
  stmt_constructors = 15,
  stmt_object_symbols = 16,
};
constexpr int32_t lang_statement_kind_count = 17;

// The header every node begins with; the kind's record follows it.  Each record
// below starts with this header, so a node and its record share one address.
struct lang_statement {
  lang_statement* next;
  int32_t kind;
};

// A list: the first statement and the slot that holds the last one's link.
struct lang_statement_list {
  lang_statement* head;
  lang_statement** tail;
};

struct lang_name_list {
  const char* name;
  lang_name_list* next;
};

struct lang_phdr_ref {
  lang_phdr_ref* next;
  const char* name;
  bool used;
};

enum lang_sort_kind : int32_t {
  sort_none = 0,
  sort_by_name = 1,
  sort_by_alignment = 2,
  sort_by_name_alignment = 3,
  sort_by_alignment_name = 4,
  sort_none_explicit = 5,
  sort_by_init_priority = 6,
};

enum lang_section_type : int32_t {
  section_normal = 0,
  section_first_overlay = 1,
  section_overlay = 2,
  section_noload = 3,
  section_noalloc = 4,
  section_typed = 5,
  section_readonly = 6,
  section_typed_readonly = 7,
};

enum lang_constraint : int32_t {
  constraint_none = 0,
  constraint_only_if_ro = 1,
  constraint_only_if_rw = 2,
  constraint_special = 3,
  constraint_disabled = -1,
};

struct lang_section_spec {
  lang_section_spec* next;
  const char* pattern;  // none: any section
  lang_name_list* exclude_files;
  quib_flag_info* section_flags;
  uint32_t pattern_length;
  uint32_t prefix_length;  // characters before the first of "*?["
  uint32_t suffix_length;  // characters after the last of "?*]"
  int32_t sort;            // lang_sort_kind
  uint8_t reverse;
};

// Input flags; the first 17 bits are the statement's own, saved_state chains the
// template values a script nesting pushed.
struct lang_input_flags {
  uint32_t from_l_option : 1;
  uint32_t full_name_given : 1;
  uint32_t search_dirs : 1;
  uint32_t in_sysroot : 1;
  uint32_t just_symbols : 1;
  uint32_t dynamic : 1;
  uint32_t copy_needed_entries : 1;
  uint32_t as_needed : 1;
  uint32_t whole_archive : 1;
  uint32_t loaded : 1;
  uint32_t real : 1;
  uint32_t missing : 1;
  uint32_t reload : 1;
  uint32_t claimed : 1;
  uint32_t claimed_from_archive : 1;
  uint32_t added_by_plugin : 1;
  uint32_t pushed : 1;
  lang_input_flags* saved_state;
};

// Which bits a new input statement takes from the template: in_sysroot, dynamic,
// copy_needed_entries, as_needed and whole_archive.
constexpr uint32_t lang_input_template_mask = 0x1e8;
// The 17 flag bits as one number (bit n is the n-th field above) and back.
uint32_t lang_input_flags_bits(const lang_input_flags& flags);
void lang_input_flags_set_bits(lang_input_flags* flags, uint32_t bits);

enum lang_input_file_enum : int32_t {
  input_library,
  input_symbols_only,
  input_marker,
  input_placeholder,
  input_searched_file,
  input_plain_file,
};

struct lang_input_statement : lang_statement {
  const char* filename;
  const char* local_sym_name;  // "-l" and the name for a -l name, else the file name
  const char* sort_name;
  const char* extra_search_path;  // the directory of the script that named the file
  quib* the_quib;
  ctf_archive_handle* the_ctf;
  quib_flag_info* section_flags;
  lang_input_statement* next_file;   // lang_layout.file_chain
  lang_input_statement* next_input;  // lang_layout.input_file_chain
  const char* target;
  lang_input_flags flags;
};

struct lang_address_statement : lang_statement {
  const char* section_name;
  exp_node* address;
  ek_segment_start* segment;
};

struct lang_assignment_statement : lang_statement {
  exp_node* exp;
};

struct lang_data_statement : lang_statement {
  int32_t type;  // the script token BYTE, SHORT, LONG, QUAD or SQUAD
  exp_node* exp;
  uint64_t value;
  quib_section* output_section;
  uint64_t output_offset;
};

struct lang_fill_statement : lang_statement {
  lang_fill_pattern* fill;
  uint64_t size;
  quib_section* output_section;
};

struct lang_group_statement : lang_statement {
  lang_statement_list children;
};

struct lang_input_section_statement : lang_statement {
  quib_section* section;
  lang_section_spec* pattern;  // none for orphans and direct additions
};

// Lives only in a wild statement's matched list.
struct lang_section_match_statement : lang_statement {
  quib_section* section;
  lang_section_spec* pattern;
  lang_input_statement* input;
};

struct lang_insert_statement : lang_statement {
  const char* where;
  uint8_t is_before;
};

struct lang_output_section_statement : lang_statement {
  lang_statement_list children;
  // The output-section list (hides the statement's own link, reached as lang_node(os)->next).
  lang_output_section_statement* next;
  lang_output_section_statement* prev;
  const char* name;
  quib_section* output_section;
  lang_memory_region* region;
  lang_memory_region* load_region;
  lang_fill_pattern* fill;
  exp_node* address_exp;
  exp_node* load_base;
  exp_node* section_alignment;
  exp_node* subsection_alignment;
  exp_node* update_dot_tree;
  lang_phdr_ref* phdrs;
  uint32_t block_value;
  int32_t constraint;  // lang_constraint; -c-2 while INSERT statements move it
  uint32_t flags;
  int32_t section_type;  // lang_section_type
  exp_node* type_exp;
  uint8_t address_processed : 1;
  uint8_t load_address_processed : 1;
  uint8_t all_input_readonly : 1;
  uint8_t ignored : 1;
  uint8_t assigns_symbols : 1;
  uint8_t after_end : 1;
  uint8_t align_load_with_input : 1;
  uint8_t duplicate : 1;
  uint8_t first_of_name : 1;  // no statement of its name comes before it in the table
};

struct lang_output_statement : lang_statement {
  const char* name;
};

struct lang_padding_statement : lang_statement {
  uint64_t output_offset;
  uint64_t size;  // octets
  quib_section* output_section;
  lang_fill_pattern* fill;
};

struct lang_reloc_statement : lang_statement {
  quib_reloc_code reloc;
  const reloc_howto* howto;
  quib_section* section;
  const char* name;  // the target symbol when there is no section
  exp_node* addend_exp;
  uint64_t addend_value;
  quib_section* output_section;
  uint64_t output_offset;
};

struct lang_target_statement : lang_statement {
  const char* target;
};

struct lang_wild_statement : lang_statement {
  lang_statement_list children;          // stmt_input_section
  lang_statement_list matched_sections;  // stmt_section_match
  wild_sort_node* tree;
  wild_sort_node** rightmost;
  lang_section_spec* section_list;
  lang_name_list* exclude_files;
  quib_flag_info* section_flags;
  const char* filename;  // none: any file
  uint8_t filenames_sorted;
  uint8_t filenames_reversed;
  uint8_t any_specs_sorted;
  uint8_t keep_sections;
};

// The record of a node, checked against its kind by the caller.
template <class T>
inline T* lang_record(lang_statement* s) {
  return static_cast<T*>(s);
}
template <class T>
inline lang_statement* lang_node(T* record) {
  return record;
}

// ---- chains and global state ----
struct lang_input_chain {
  lang_input_statement* head;
  lang_input_statement** tail;
};

struct lang_output_section_chain {
  lang_output_section_statement* head;
  lang_output_section_statement* last;
};

struct lang_undef_name {
  lang_undef_name* next;
  const char* name;
};
struct lang_entry_record {
  lang_undef_name* next;  // the first -u name
  const char* name;
  bool from_command_line;
  const char* default_name;
};

struct lang_phdr;
struct lang_nocrossrefs;
struct quib_version_node;
struct quib_dynamic_list;

constexpr int32_t lang_list_stack_size = 10;

// The layout's state for one link: the statement tree and its chains, the
// pools, what the script-building operations recorded, the sizing pass's
// cursor, the version tree, the memory regions.  The layout's reset frees what
// it owned and gives a fresh record; the lists that point into the record are
// made again by lang_initialize.
struct lang_layout_state {
  lang_statement_list statement_list = {};
  lang_statement_list* current_list = nullptr;
  lang_input_chain file_chain = {};        // through next_file, in load order
  lang_input_chain input_file_chain = {};  // through next_input, in creation order
  lang_output_section_chain output_section_list = {};
  lang_statement_list constructors_list = {};
  lang_output_section_statement* abs_output_section = nullptr;
  lang_input_statement* startup_statement = nullptr;
  const char* current_target = nullptr;
  uint32_t statement_iteration = 0;
  lang_input_flags input_flags_template = {};
  // The file name of the script the grammar is reading, none on the command line;
  // relative input names read from it are searched first in its directory.
  const char* script_being_read = nullptr;
  lang_statement_list* list_stack[lang_list_stack_size] = {};
  int32_t list_stack_depth = 0;

  chunk_stack statement_pool = {};  // statements and expression nodes, 1000-byte chunks
  chunk_stack trie_pool = {};       // nodes of the section-name prefix trie
  bool pools_made = false;
  quib_hash_table output_section_table = {};
  bool output_section_table_made = false;

  // What the script-building operations recorded.
  lang_entry_record entry = {nullptr, nullptr, false, "start"};
  lang_undef_name* required_list = nullptr;
  lang_phdr* phdr_list = nullptr;
  lang_phdr** phdr_list_tail = nullptr;  // null: at phdr_list
  bool bare_load_phdr_seen = false;      // a PT_LOAD without FILEHDR and PHDRS is on phdr_list
  lang_nocrossrefs* nocrossrefs_list = nullptr;
  bool float_flag = false;
  bool output_name_set = false;
  bool constructors_sorted = false;  // SORT (CONSTRUCTORS)
  const char* output_target = nullptr;
  lang_output_section_statement* current_output_section = nullptr;
  quib_version_node* version_list = nullptr;  // registration order
  quib_dynamic_list* dynamic_list = nullptr;
  uint32_t version_counter = 0;
  lang_memory_region* memory_region_list = nullptr;
  lang_memory_region** region_list_tail = nullptr;  // null: at memory_region_list

  // Sizing.
  uint32_t octets_shift = 0;
  uint32_t sizing_iteration = 0;
  lang_output_section_statement* current_section_for_dot = nullptr;
  bool prefer_next_section = false;
  lang_assignment_statement* current_assignment = nullptr;
  lang_assignment_statement* relro_start_statement = nullptr;
  lang_assignment_statement* relro_end_statement = nullptr;
  lang_output_section_statement* default_common_section = nullptr;
  bool link_orders_begun = false;

  lang_input_statement* plugin_insert = nullptr;
  // Whether the objects the plugins added brought undefined symbols of their own.
  bool plugins_added_undefineds = false;
  // The first loaded note among the output's sections, as orphan placement last found it.
  quib_section* first_orphan_note = nullptr;
};
inline lang_layout_state& lang_layout() { return *ek_current_run->lang_layout; }

// The file name of the script the grammar is reading, none on the command line;
// relative input names read from it are searched first in its directory.

// ---- the pool ----
// Uninitialised memory from the statement pool; cannot fail.
void* lang_pool_alloc(uint64_t size);

// ---- lists ----
void lang_list_init(lang_statement_list* list);
void lang_list_append(lang_statement_list* list, lang_statement* s);
// A new zeroed node of the given size and kind, appended to the list.
lang_statement* lang_new_statement_in(uint64_t size, lang_statement_kind kind, lang_statement_list* list);
template <class T>
inline T* lang_new_statement(lang_statement_kind kind, lang_statement_list* list) {
  return lang_record<T>(lang_new_statement_in(sizeof(T), kind, list));
}
// The usual case: appended to lang_layout.current_list.
template <class T>
inline T* lang_new_statement(lang_statement_kind kind) {
  return lang_new_statement<T>(kind, lang_layout().current_list);
}

void push_stat_ptr(lang_statement_list* list);
void pop_stat_ptr();

// ---- walks ----
using lang_statement_fn = void (*)(lang_statement* s);
void lang_walk_statements(lang_statement_fn fn, lang_statement* first);
void lang_walk_all(lang_statement_fn fn);
// The statements a walk enters below s (a group's, a wild statement's, an
// enabled output section's, the constructors), or none; a statement that does
// not belong in the tree is an internal error.
lang_statement* lang_walk_children(lang_statement* s);
// The walk of every statement reachable from first, in order, each before the
// statements it holds: stops at the first callback that returns false.
template <class F>
bool lang_walk_each(F&& fn, lang_statement* first) {
  for (lang_statement* s = first; s; s = s->next) {
    if (!fn(s)) return false;
    lang_statement* children = lang_walk_children(s);
    if (children && !lang_walk_each(fn, children)) return false;
  }
  return true;
}

// A walk whose callback can fail: it stops at the first failure and returns false.
using lang_statement_step = bool (*)(lang_statement* s);
bool lang_walk_statements(lang_statement_step fn, lang_statement* first);
bool lang_walk_all(lang_statement_step fn);
// The slot holding the first stmt_input_file reachable from slot, looking into
// groups, output sections and wild statements; the list's end slot when none.
lang_statement** lang_next_input_statement(lang_statement** slot);

// ---- input statements ----
lang_input_statement* lang_new_input_statement(const char* name, lang_input_file_enum kind, const char* target,
                                               const char* script_name);
lang_input_statement* lang_add_named_input(const char* name, lang_input_file_enum kind, const char* target);
// Links a statement whose file joins the link into lang_layout.file_chain and the link
// context's inputs.
void lang_add_to_file_chain(lang_input_statement* input);
// A name the host takes as absolute: a leading separator or a drive prefix.
bool lang_name_is_absolute(const char* name);

// ---- output section statements ----
// The table of output section statements by name; each entry holds the table's
// own fields followed by the statement.
struct lang_output_section_entry : quib_hash_entry, lang_output_section_statement {};
enum : int32_t {
  lang_find_only = 0,
  lang_find_or_create = 1,
  lang_create_duplicate = 2,
};
lang_output_section_statement* lang_find_or_make_output_section(const char* name, int32_t constraint, int32_t mode);
// Creates the table empty (releasing one made before); fatal when it cannot be had.
bool lang_output_section_table_init();
void lang_output_section_table_free();

// ---- life of the engine ----
// The layout's reset: frees what the layout owns and gives every record of it
// a fresh start (the file search lists: file_reset).
void lang_state_reset();
// The layout's reset, then the pools, the lists and the statements every link starts with.
// Sets up the statement tree of a link; false after a fatal message.
bool lang_initialize();
void lang_cleanup();
// A debugging aid: one line per statement from first, at most count of them.
void lang_debug_dump_statements(lang_statement* first, int32_t count);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_mri_run_part(ek_run* run, bool make);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void lang_version_run_part(ek_run* run, bool make);
