// Script-building operations: what each script construct and command-line
// option adds to lang_layout.current_list or records for the layout driver (entry and
// -u names, output name and format, output sections and overlays, wild
// statements, program headers, cross-reference prohibitions, ASCIZ data).
#include "ek/layout/eklang-script.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-region.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/alloc.h"

namespace {

// Records what each script command or option adds to the statement tree, or sets in the layout's
// record. Statement makers append typed statements through lang_new_statement. The output-section
// and group pairs push and pop the list that new statements go into, so each begin must be matched
// by its end. Overlays keep their open state in the run's script_build_state, from
// lang_begin_overlay through each member to lang_end_overlay, which wires the members together and
// then clears that state. The settings functions decide which of a command-line value and a script
// value wins. The --unique patterns live in a malloc'd list that lang_script_reset frees.
const ek_script_position* const here = nullptr;  // %pS: where the scanner is

// A node in the list of --unique patterns, kept in the order they were added. The nodes come from
// checked_malloc, not the pool, so lang_script_reset must free them.
struct unique_pattern {
  unique_pattern* next;
  const char* pattern;
};

// One member of the open overlay. The list is built by prepending, so the last node in the list is
// the overlay's first member.
struct overlay_member {
  overlay_member* next;
  lang_output_section_statement* os;
};
// The overlay being built. start begins as the OVERLAY address expression and is replaced by ADDR
// of the first member. max_size accumulates a MAX over every member's SIZEOF.
struct overlay_state {
  bool open;
  exp_node* start;
  exp_node* subalign;
  exp_node* max_size;
  overlay_member* members;  // newest first
};
// What the building operations keep beside the layout's record.
struct script_build_state {
  unique_pattern* unique_patterns = nullptr;
  // Points at the next field of the last node, so an append costs O(1). lang_add_unique_pattern
  // sets it on first use.
  unique_pattern** unique_tail = nullptr;  // null: at unique_patterns
  overlay_state overlay = {};
  // Names pushed by lang_add_gc_root, newest first.
  lang_undef_name* gc_roots = nullptr;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_building : script_build_state {};

// Creates the run's part (make true) or releases it. building() dereferences that part, so it must
// already exist before any building operation runs.
void lang_script_run_part(ek_run* run, bool make) { ek_run_part(run->building, make); }

namespace {

// The current run's building state. Every overlay, unique-pattern and gc-root operation goes
// through it.
script_build_state& building() { return *ek_current_run->building; }

// Copies length bytes into the pool and adds a terminator, so text need not be terminated itself.
// lang_script_feature relies on this to pass a word cut out of a longer string.
char* pool_copy(const char* text, size_t length) {
  auto* p = static_cast<char*>(lang_pool_alloc(length + 1));
  memcpy(p, text, length);
  p[length] = '\0';
  return p;
}

// Prepends a pool copy of name and returns the new head, so lists built this way run newest first.
lang_undef_name* push_name(lang_undef_name* list, const char* name) {
  auto* n = static_cast<lang_undef_name*>(lang_pool_alloc(sizeof(lang_undef_name)));
  n->name = pool_copy(name, strlen(name));
  n->next = list;
  return n;
}

// Each byte becomes its own BYTE data statement holding a constant expression.
void add_byte(uint8_t byte) { lang_new_data_statement(BYTE, exp_make_int(byte)); }

// Any other token, including the 0 that lang_begin_overlay_member passes, means no constraint.
int32_t constraint_of_token(int32_t token) {
  switch (token) {
    case ONLY_IF_RO:
      return constraint_only_if_ro;
    case ONLY_IF_RW:
      return constraint_only_if_rw;
    case SPECIAL:
      return constraint_special;
    default:
      return constraint_none;
  }
}

// Characters before the first wildcard, and after the last one.
void prepare_spec(lang_section_spec* spec) {
  // A section spec with no pattern gets zero lengths for all three counts.
  if (!spec->pattern) {
    spec->pattern_length = spec->prefix_length = spec->suffix_length = 0;
    return;
  }
  size_t length = strlen(spec->pattern);
  // For example, ".text.*" gives length 7, prefix 6 and suffix 0, because its last character is
  // '*'.
  size_t prefix = strcspn(spec->pattern, "?*[");
  size_t suffix = 0;
  while (suffix < length && !strchr("?*]", spec->pattern[length - 1 - suffix])) ++suffix;
  spec->pattern_length = static_cast<uint32_t>(length);
  spec->prefix_length = static_cast<uint32_t>(prefix);
  spec->suffix_length = static_cast<uint32_t>(suffix);
}

}  // namespace

void lang_script_reset() {
  // Frees the malloc'd pattern nodes one by one. The reset on the next line then clears the
  // overlay state, the gc roots and the tail pointer together.
  while (building().unique_patterns) {
    unique_pattern* next = building().unique_patterns->next;
    free(building().unique_patterns);
    building().unique_patterns = next;
  }
  building() = {};
}

// ---- statements ----

void lang_new_target_statement(const char* name) {
  lang_new_statement<lang_target_statement>(stmt_target)->target = name;
}

void lang_new_fill_statement(lang_fill_pattern* fill) {
  lang_new_statement<lang_fill_statement>(stmt_fill)->fill = fill;
}

// Records the type and the expression unevaluated. The value is computed later by the assignment
// walk, and the size comes from lang_data_size.
void lang_new_data_statement(int32_t type, exp_node* exp) {
  auto* d = lang_new_statement<lang_data_statement>(stmt_data);
  d->type = type;
  d->exp = exp;
}

uint32_t lang_data_size(int32_t type) {
  switch (type) {
    case QUAD:
    case SQUAD:
      return 8;
    case LONG:
      return 4;
    case SHORT:
      return 2;
    case BYTE:
      return 1;
    default:
      return 0;
  }
}

// Emits the string byte by byte. The escapes \n, \r and \t are recognised, as are octal escapes of
// one to three digits; any other escaped character stands for itself, so "\\" gives a backslash. A
// zero byte always ends the data, so an empty string still emits one byte.
void lang_new_string_data(const char* text) {
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<uint8_t>(*p);
    if (c != '\\') {
      add_byte(c);
      continue;
    }
    ++p;
    if (!*p) break;  // a backslash at the very end adds nothing
    switch (*p) {
      case 'n':
        add_byte('\n');
        break;
      case 'r':
        add_byte('\r');
        break;
      case 't':
        add_byte('\t');
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t value = static_cast<uint32_t>(*p - '0');
        int32_t digits = 1;
        // Digits are accumulated while the value stays at or below 255. For example, "\101" gives
        // 1, then 8, then 65, the byte 'A'. "\400" reaches 32, and the next digit would make 256,
        // so the escape emits 0x20 and the third '0' is then emitted as the character '0'.
        while (digits < 3 && p[1] >= '0' && p[1] <= '7') {
          uint32_t next = value * 8 + static_cast<uint32_t>(p[1] - '0');
          if (next > 255) break;  // the third digit is read again as itself
          value = next;
          ++p;
          ++digits;
        }
        add_byte(static_cast<uint8_t>(value));
        break;
      }
      default:
        add_byte(static_cast<uint8_t>(*p));
        break;
    }
  }
  add_byte(0);
}

void lang_new_reloc_statement(quib_reloc_code reloc, const reloc_howto* howto, quib_section* section, const char* name,
                              exp_node* addend) {
  auto* r = lang_new_statement<lang_reloc_statement>(stmt_reloc);
  r->reloc = reloc;
  r->howto = howto;
  r->section = section;
  r->name = name;
  r->addend_exp = addend;
}

lang_assignment_statement* lang_new_assignment_statement(exp_node* exp) {
  auto* a = lang_new_statement<lang_assignment_statement>(stmt_assignment);
  a->exp = exp;
  return a;
}

void lang_add_marker_statement(int32_t kind) {
  // Only these two marker kinds are legal here. The marker is a bare lang_statement appended to
  // the current list, with no fields of its own.
  if (kind != stmt_constructors && kind != stmt_object_symbols) ek_internal_error(__FILE__, __LINE__);
  lang_new_statement_in(sizeof(lang_statement), static_cast<lang_statement_kind>(kind), lang_layout().current_list);
}

void lang_add_section_address(const char* section, uint64_t address, const char* segment) {
  auto* a = lang_new_statement<lang_address_statement>(stmt_address);
  a->section_name = section;
  a->address = exp_make_int(address);
  a->segment = nullptr;
  // The loop does not stop at a match, so the last segment-start entry with the name wins. When no
  // entry matches, segment stays null.
  if (segment)
    for (ek_segment_start* s = ek_driver().segment_start_list; s; s = s->next)
      if (strcmp(s->name, segment) == 0) a->segment = s;
}

void lang_new_insert_statement(const char* where, bool is_before) {
  auto* i = lang_new_statement<lang_insert_statement>(stmt_insert);
  i->where = where;
  i->is_before = is_before;
  // The script that inserts augments the default script instead of replacing it.
  ek_driver().saved_script_handle = ek_driver().previous_script_handle;
}

void lang_add_output_statement() {
  lang_new_statement<lang_output_statement>(stmt_output)->name = ek_driver().output_filename;
}

// Builds a wild statement from the grammar's section specs, which arrive newest first. The loop
// reverses them into script order while noting whether any spec asked for sorting.
void lang_new_wild_statement(lang_file_spec* file, lang_section_spec* sections, bool keep) {
  lang_section_spec* reversed = nullptr;
  bool any_sorted = false;
  while (sections) {
    lang_section_spec* next = sections->next;
    sections->next = reversed;
    reversed = sections;
    if (sections->sort != sort_none && sections->sort != sort_none_explicit) any_sorted = true;
    sections = next;
  }
  const char* filename = file ? file->name : nullptr;
  if (filename) {
    // The file pattern "*" is stored as a null filename, meaning any file. A name with no wildcard
    // character names a real input, which the driver records in has_input_file.
    if (strcmp(filename, "*") == 0)
      filename = nullptr;
    else if (!strpbrk(filename, "?*["))
      ek_driver().has_input_file = true;
  }
  auto* w = lang_new_statement<lang_wild_statement>(stmt_wild);
  w->filename = filename;
  // Reversed order implies sorting. Either SORT_BY_NAME or the reversed flag therefore makes the
  // file names sorted.
  w->filenames_sorted = file && (file->sorted == sort_by_name || file->reversed);
  w->filenames_reversed = file && file->reversed;
  w->section_flags = file ? file->section_flag_list : nullptr;
  w->exclude_files = file ? file->exclude_name_list : nullptr;
  w->section_list = reversed;
  w->keep_sections = keep;
  w->any_specs_sorted = any_sorted;
  lang_list_init(&w->children);
  lang_list_init(&w->matched_sections);
  w->tree = nullptr;
  // rightmost starts at the empty tree's root slot. The spec lengths are then prepared before the
  // statement is attached to the matching trie.
  w->rightmost = &w->tree;
  for (lang_section_spec* s = reversed; s; s = s->next) prepare_spec(s);
  lang_attach_wild_to_trie(w);
}

void lang_begin_group() {
  auto* g = lang_new_statement<lang_group_statement>(stmt_group);
  lang_list_init(&g->children);
  // Statements that follow go into the group's own list until lang_end_group pops it.
  push_stat_ptr(&g->children);
}

void lang_end_group() { pop_stat_ptr(); }

// Finds or makes the output section statement, with duplicates allowed, and makes it current. It
// then pushes its child list so that later statements land inside the section. A null return means
// nothing was pushed, so the matching end must not be called.
lang_output_section_statement* lang_begin_output_section(const char* name, exp_node* address, int32_t section_type,
                                                         exp_node* type_exp, exp_node* align, exp_node* subalign,
                                                         exp_node* at, int32_t constraint, int32_t align_with_input) {
  lang_output_section_statement* os =
      lang_find_or_make_output_section(name, constraint_of_token(constraint), lang_create_duplicate);
  if (!os) return nullptr;
  lang_layout().current_output_section = os;
  // An address that is already set is kept, so a later statement for the same section does not
  // replace an address given earlier.
  if (!os->address_exp) os->address_exp = address;
  os->section_type = section_type;
  if (section_type == section_typed || section_type == section_typed_readonly) os->type_exp = type_exp;
  // Flags and block_value are reset on every begin. NOLOAD sets the never-load flag and every
  // other type clears it. A block value of 1 leaves the size rounding in the sizing walk as a
  // no-op.
  os->flags = section_type == section_noload ? uint32_t{QUIB_SEC_NEVER_LOAD} : 0u;
  os->block_value = 1;
  // ALIGN_WITH_INPUT conflicts with an explicit ALIGN. The fatal return comes before the push, so
  // the statement list stays unchanged.
  if (align_with_input == ALIGN_WITH_INPUT) {
    os->align_load_with_input = 1;
    if (align) {
      (void)ek_fatal("%F%P:%pS: error: align with input and explicit align specified\n", here);
      return nullptr;
    }
  }
  push_stat_ptr(&os->children);
  os->subsection_alignment = subalign;
  os->section_alignment = align;
  os->load_base = at;
  return os;
}

void lang_end_output_section(lang_fill_pattern* fill, const char* region, lang_phdr_ref* phdrs,
                             const char* load_region) {
  // Works on whichever section lang_begin_output_section made current. The regions are settled
  // first, then the child list is popped.
  lang_output_section_statement* os = lang_layout().current_output_section;
  lang_set_regions(&os->region, &os->load_region, region, load_region, os->load_base != nullptr,
                   os->address_exp != nullptr);
  os->fill = fill;
  os->phdrs = phdrs;
  pop_stat_ptr();
}

void lang_begin_overlay(exp_node* start, exp_node* subalign) {
  // Overlays cannot nest. The whole state is replaced, which sets max_size and members to null.
  if (building().overlay.open) ek_internal_error(__FILE__, __LINE__);
  building().overlay = {true, start, subalign, nullptr, nullptr};
}

// Starts an overlay member as an overlay-typed output section placed at the current start. After
// the first member, start becomes ADDR of that member, so every member shares its address. For
// members A, B and C, max_size grows to MAX(MAX(SIZEOF(A), SIZEOF(B)), SIZEOF(C)).
bool lang_begin_overlay_member(const char* name) {
  lang_output_section_statement* os = lang_begin_output_section(
      name, building().overlay.start, section_overlay, nullptr, nullptr, building().overlay.subalign, nullptr, 0, 0);
  if (!os) return false;
  bool first = building().overlay.members == nullptr;
  if (first) building().overlay.start = exp_make_name(ADDR, name);
  auto* m = static_cast<overlay_member*>(lang_pool_alloc(sizeof(overlay_member)));
  m->os = os;
  m->next = building().overlay.members;
  building().overlay.members = m;
  exp_node* size = exp_make_name(SIZEOF, name);
  building().overlay.max_size = first ? size : exp_make_binary(MAX_K, building().overlay.max_size, size);
  return true;
}

void lang_end_overlay_member(lang_fill_pattern* fill, lang_phdr_ref* phdrs) {
  lang_output_section_statement* os = lang_layout().current_output_section;
  // The member always takes the "*default*" region. lang_end_overlay later overwrites it with the
  // overlay's own regions.
  lang_end_output_section(fill, "*default*", phdrs, nullptr);
  const char* name = os->name;
  size_t length = strlen(name);
  auto* clean = static_cast<char*>(lang_pool_alloc(length + 1));
  size_t n = 0;
  // Keeps only letters, digits and underscores of the section name. A member named ".text.a"
  // therefore gives "texta", used in __load_start_texta and __load_stop_texta.
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (isalnum(c) || c == '_') clean[n++] = static_cast<char>(c);
  }
  clean[n] = '\0';
  auto symbol = [&](const char* prefix) {
    size_t p = strlen(prefix);
    char* s = static_cast<char*>(lang_pool_alloc(p + n + 1));
    memcpy(s, prefix, p);
    memcpy(s + p, clean, n + 1);
    return s;
  };
  // These are appended after lang_end_output_section has popped the member's list, so they go into
  // the enclosing list. Both are PROVIDE assignments: __load_start_ is LOADADDR of the member, and
  // __load_stop_ is that address plus SIZEOF.
  lang_new_assignment_statement(exp_make_provide(symbol("__load_start_"), exp_make_name(LOADADDR, name), false));
  lang_new_assignment_statement(exp_make_provide(
      symbol("__load_stop_"), exp_make_binary('+', exp_make_name(LOADADDR, name), exp_make_name(SIZEOF, name)), false));
}

void lang_end_overlay(exp_node* at, int32_t nocrossrefs, lang_fill_pattern* fill, const char* region,
                      lang_phdr_ref* phdrs, const char* load_region) {
  lang_memory_region* run = nullptr;
  lang_memory_region* load = nullptr;
  lang_set_regions(&run, &load, region, load_region, at != nullptr, false);
  // The newest member is the last one in the script. Its update_dot_tree moves dot to the
  // overlay's start plus the largest member size, so the overlay occupies the space of its biggest
  // member.
  overlay_member* newest = building().overlay.members;
  if (newest) {
    newest->os->assigns_symbols = 1;
    newest->os->update_dot_tree =
        exp_make_assignment(".", exp_make_binary('+', building().overlay.start, building().overlay.max_size), false);
  }
  lang_nocrossref* names = nullptr;
  lang_nocrossref** tail = &names;
  // Each member takes the overlay's regions, and takes its fill and phdrs only where it set none
  // of its own. The member with no next is the first one in the script; it alone gets the AT load
  // base and the first-overlay type that the sizing walk tracks.
  for (overlay_member* m = newest; m; m = m->next) {
    lang_output_section_statement* os = m->os;
    if (!os->fill) os->fill = fill;
    os->region = run;
    os->load_region = load;
    if (!m->next) {
      os->load_base = at;
      os->section_type = section_first_overlay;
    }
    if (!os->phdrs) os->phdrs = phdrs;
    if (nocrossrefs) {
      // The NOCROSSREFS names are appended in list order, which is newest member first, and
      // recorded as one set.
      auto* n = static_cast<lang_nocrossref*>(lang_pool_alloc(sizeof(lang_nocrossref)));
      n->name = os->name;
      n->next = nullptr;
      *tail = n;
      tail = &n->next;
    }
  }
  if (nocrossrefs) lang_record_nocrossrefs(names);
  // Closes the overlay, so the next lang_begin_overlay does not raise the nesting error.
  building().overlay = {};
}

// ---- settings ----

void lang_set_entry(const char* name, bool from_command_line) {
  // A command-line name stays once set. The name is replaced when none is set yet, when this call
  // comes from the command line, or when the current name came from a script. So a script ENTRY
  // overrides an earlier script ENTRY but never -e.
  if (!lang_layout().entry.name || from_command_line || !lang_layout().entry.from_command_line) {
    lang_layout().entry.name = name;
    lang_layout().entry.from_command_line = from_command_line;
  }
}

void lang_set_default_entry(const char* name) { lang_layout().entry.default_name = name; }

const char* lang_entry_symbol(bool* from_command_line) {
  *from_command_line = lang_layout().entry.from_command_line;
  return lang_layout().entry.name;
}

void lang_set_output_name(const char* name, bool from_script) {
  // A script OUTPUT cannot replace a name that is already set, while the command line always
  // replaces it.
  if (lang_layout().output_name_set && from_script) return;
  ek_driver().output_filename = name;
  lang_layout().output_name_set = true;
}

void lang_set_output_format(const char* name, const char* big, const char* little, bool from_script) {
  // The same rule as the output name, keyed on whether a target is already set. The big- or
  // little-endian name is chosen only when that endianness was asked for and the script supplied
  // that name; otherwise the plain name is used.
  if (lang_layout().output_target && from_script) return;
  if (ek_cmdline().endian == ek_endian_big && big)
    lang_layout().output_target = big;
  else if (ek_cmdline().endian == ek_endian_little && little)
    lang_layout().output_target = little;
  else
    lang_layout().output_target = name;
}

void lang_add_undefined(const char* name) {
  // -u names are prepended behind the entry record, newest first.
  lang_layout().entry.next = push_name(lang_layout().entry.next, name);
  // Once the output is open the names already went in; a later one (EXTERN
  // in a script read as an input) goes in at once, as they did.
  if (lang_output_opened() && ek_link_context().link_table) lang_insert_undefined(lang_layout().entry.next->name);
}

// The name goes on both the undefined list and the required list.
void lang_add_required(const char* name) {
  lang_add_undefined(name);
  lang_layout().required_list = push_name(lang_layout().required_list, name);
}

void lang_add_gc_root(const char* name) {
  if (name) building().gc_roots = push_name(building().gc_roots, name);
}

bool lang_set_startup_file(const char* name) {
  // A second STARTUP is fatal, so the first file set stays.
  if (lang_layout().startup_statement->filename) return ek_fatal("%F%P: multiple STARTUP files\n");

  lang_layout().startup_statement->filename = name;
  lang_layout().startup_statement->local_sym_name = name;
  lang_layout().startup_statement->flags.real = 1;
  return true;
}

bool lang_define_phdr(const char* name, exp_node* type, bool filehdr, bool phdrs, exp_node* at, exp_node* flags) {
  // A type expression that cannot be evaluated makes the whole definition fail before anything is
  // recorded.
  std::optional<uint64_t> type_value = exp_value_or_default(type, nullptr, 0, "program header type");
  if (!type_value) return false;
  auto value = static_cast<uint32_t>(*type_value);
  // Type 1 headers must agree on FILEHDR and PHDRS. Once one is seen with neither, a later one
  // with either gets the message.
  if (value == 1) {
    if (!filehdr && !phdrs)
      lang_layout().bare_load_phdr_seen = true;
    else if (lang_layout().bare_load_phdr_seen)
      ek_msg("%X%P:%pS: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them\n", here);
  }
  auto* n = static_cast<lang_phdr*>(lang_pool_alloc(sizeof(lang_phdr)));
  n->next = nullptr;
  n->name = name;
  n->type = value;
  n->filehdr = filehdr;
  n->phdrs = phdrs;
  n->at = at;
  n->flags = flags;
  // Appended at the tail: a script may name thousands of headers.
  if (!lang_layout().phdr_list_tail) lang_layout().phdr_list_tail = &lang_layout().phdr_list;
  *lang_layout().phdr_list_tail = n;
  lang_layout().phdr_list_tail = &n->next;
  return true;
}

// Prepends the set, so the newest set is seen first. It also sets notice_all in the link context.
static void record_nocrossrefs(lang_nocrossref* list, bool only_first) {
  auto* r = static_cast<lang_nocrossrefs*>(lang_pool_alloc(sizeof(lang_nocrossrefs)));
  r->list = list;
  r->only_first = only_first;
  r->next = lang_layout().nocrossrefs_list;
  lang_layout().nocrossrefs_list = r;
  ek_link_context().notice_all = 1;
}

void lang_record_nocrossrefs(lang_nocrossref* list) { record_nocrossrefs(list, false); }
void lang_record_nocrossrefs_to(lang_nocrossref* list) { record_nocrossrefs(list, true); }

void lang_add_unique_pattern(const char* pattern) {
  // The exact text is compared, so the same pattern added twice is kept only once.
  if (lang_unique_pattern_listed(pattern)) return;
  auto* u = static_cast<unique_pattern*>(checked_malloc(sizeof(unique_pattern)));
  u->next = nullptr;
  u->pattern = pattern;
  if (!building().unique_tail) building().unique_tail = &building().unique_patterns;
  *building().unique_tail = u;
  building().unique_tail = &u->next;
}

bool lang_unique_pattern_listed(const char* pattern) {
  for (unique_pattern* u = building().unique_patterns; u; u = u->next)
    if (strcmp(u->pattern, pattern) == 0) return true;
  return false;
}

// lang_name_matches returns 0 for a match, so the first pattern that matches ends the search.
bool lang_unique_pattern_matches(const char* section_name) {
  for (unique_pattern* u = building().unique_patterns; u; u = u->next)
    if (lang_name_matches(u->pattern, section_name) == 0) return true;
  return false;
}

void lang_set_float(bool flag) { lang_layout().float_flag = flag; }

void lang_add_map(const char*) {}

// Splits the text at commas and whitespace. Only SANE_EXPR, in any letter case, is known. For
// "sane_expr, foo" it sets sane_expressions and reports foo as unknown.
void lang_script_feature(const char* text) {
  const char* p = text;
  for (;;) {
    while (*p == ',' || isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return;
    const char* start = p;
    while (*p && *p != ',' && !isspace(static_cast<unsigned char>(*p))) ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 9 && strncasecmp(start, "SANE_EXPR", 9) == 0) {
      ek_config().sane_expressions = true;
    } else {
      // The word is copied so it has its own terminator for the %s in the message.
      char* word = pool_copy(start, length);
      ek_msg("%X%P: unknown feature `%s'\n", static_cast<const char*>(word));
    }
  }
}

void lang_add_linker_version() {
  // Adds nothing unless linker version output is enabled. Otherwise it adds the bytes of two fixed
  // strings, one BYTE statement each, followed by a single zero byte.
  if (!ek_config().linker_version_enabled) return;
  for (const char* p = "Vethra ek "; *p; ++p) add_byte(static_cast<uint8_t>(*p));
  for (const char* p = "(pelk-v2.3.0) 2.42"; *p; ++p) add_byte(static_cast<uint8_t>(*p));
  add_byte(0);
}
