// The statement tree: the pool its nodes come from, list appends and the stack
// of current lists, the statement walks, input statements, and the start and
// end of the layout engine's state.
#include "ek/layout/eklang.h"
#include "ek/layout/ekcref.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-ctor.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"

#include <cstdio>
#include <cstring>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-map.h"
#include "ek/layout/eklang-orphan.h"
#include "ek/layout/eklang-wild.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/alloc.h"
#include "support/chunk-stack.h"
#include "support/host.h"

// ---- the pool ----
void* lang_pool_alloc(uint64_t size) { return chunk_stack_alloc(&lang_layout().statement_pool, size); }

// Strings that live as long as the statements naming them.
static char* pool_concat(const char* a, const char* b, size_t b_length) {
  // Copies all of a but only b_length bytes of b, so b need not end there; the result is
  // terminated and lives in the statement pool with the statements that name it.
  size_t a_length = strlen(a);
  auto* p = static_cast<char*>(lang_pool_alloc(a_length + b_length + 1));
  memcpy(p, a, a_length);
  memcpy(p + a_length, b, b_length);
  p[a_length + b_length] = '\0';
  return p;
}

// The heap functions the pools' chunk stacks get their chunks from and give them back to; both are
// handed to chunk_stack_init in lang_initialize.
static void* pool_chunk_alloc(size_t size) { return checked_malloc(size); }
static void pool_chunk_free(void* p) { free(p); }

// ---- lists ----
void lang_list_init(lang_statement_list* list) {
  // An empty list has head null and tail pointing at head, so the first append writes head itself.
  list->head = nullptr;
  list->tail = &list->head;
}

void lang_list_append(lang_statement_list* list, lang_statement* s) {
  *list->tail = s;
  // Appending does not clear s->next; lang_new_statement_in clears it first, so the last node of a
  // list built that way ends it.
  list->tail = &s->next;
}

lang_statement* lang_new_statement_in(uint64_t size, lang_statement_kind kind, lang_statement_list* list) {
  auto* s = static_cast<lang_statement*>(lang_pool_alloc(size));
  // Zeroes the whole record, header included, so every field of the kind's record starts null or
  // zero.
  memset(static_cast<void*>(s), 0, size);
  s->next = nullptr;
  s->kind = kind;
  lang_list_append(list, s);
  return s;
}

void push_stat_ptr(lang_statement_list* list) {
  // At most lang_list_stack_size (10) lists can be saved; an eleventh nested push aborts instead
  // of overrunning list_stack.
  if (lang_layout().list_stack_depth >= lang_list_stack_size) ek_internal_abort(__FILE__, __LINE__, "push_stat_ptr");
  // The current list is saved and list made current, so statements from
  // lang_new_statement<T>(kind) land in list until the matching pop.
  lang_layout().list_stack[lang_layout().list_stack_depth++] = lang_layout().current_list;
  lang_layout().current_list = list;
}

void pop_stat_ptr() {
  // A pop without a matching push aborts.
  if (lang_layout().list_stack_depth <= 0) ek_internal_abort(__FILE__, __LINE__, "pop_stat_ptr");
  lang_layout().current_list = lang_layout().list_stack[--lang_layout().list_stack_depth];
}

// ---- walks ----
lang_statement* lang_walk_children(lang_statement* s) {
  switch (s->kind) {
    case stmt_group:
      return lang_record<lang_group_statement>(s)->children.head;
    case stmt_wild:
      return lang_record<lang_wild_statement>(s)->children.head;
    case stmt_output_section: {
      auto* os = lang_record<lang_output_section_statement>(s);
      // A disabled output section (constraint -1) is still visited, but the walk does not enter
      // its children.
      return os->constraint != constraint_disabled ? os->children.head : nullptr;
    }
    case stmt_constructors:
      // Constructors statements hold no list of their own; each leads into the layout's single
      // constructors_list.
      return lang_layout().constructors_list.head;
    case stmt_section_match:
      ek_internal_error(__FILE__, __LINE__);
    default:
      // Kinds without children give none; a kind outside 0..16 is an internal error.
      if (s->kind < 0 || s->kind >= lang_statement_kind_count) ek_internal_error(__FILE__, __LINE__);
      return nullptr;
  }
}

void lang_walk_statements(lang_statement_fn fn, lang_statement* first) {
  // The void callback is wrapped as one that always continues, so every reachable statement is
  // visited.
  lang_walk_each(
      [fn](lang_statement* s) {
        fn(s);
        return true;
      },
      first);
}

void lang_walk_all(lang_statement_fn fn) { lang_walk_statements(fn, lang_layout().statement_list.head); }

bool lang_walk_statements(lang_statement_step fn, lang_statement* first) { return lang_walk_each(fn, first); }

bool lang_walk_all(lang_statement_step fn) { return lang_walk_statements(fn, lang_layout().statement_list.head); }

// The child list a walk for input statements looks into, or none.
static lang_statement_list* input_search_children(lang_statement* s) {
  // Unlike lang_walk_children, this enters disabled output sections too and never the constructors
  // list; it gives the list itself so find_input_slot can return a slot inside it.
  switch (s->kind) {
    case stmt_group:
      return &lang_record<lang_group_statement>(s)->children;
    case stmt_output_section:
      return &lang_record<lang_output_section_statement>(s)->children;
    case stmt_wild:
      return &lang_record<lang_wild_statement>(s)->children;
    default:
      return nullptr;
  }
}

// Finds the slot of the first input statement from slot on, or none.
static lang_statement** find_input_slot(lang_statement** slot) {
  // Depth first: a statement's children are searched before the statements that follow it.
  for (; *slot; slot = &(*slot)->next) {
    lang_statement* s = *slot;
    if (s->kind == stmt_input_file) return slot;
    if (lang_statement_list* children = input_search_children(s))
      if (lang_statement** found = find_input_slot(&children->head)) return found;
  }
  return nullptr;
}

lang_statement** lang_next_input_statement(lang_statement** slot) {
  // Found anywhere below, including inside a child list, the inner slot comes back.
  lang_statement** found = find_input_slot(slot);
  if (found) return found;
  while (*slot) slot = &(*slot)->next;
  // With no input statement, only the starting list is followed to its end and that null link slot
  // returned, so a caller can append there.
  return slot;
}

// ---- input statements ----
uint32_t lang_input_flags_bits(const lang_input_flags& f) {
  // The order here fixes the bit numbers: from_l_option is bit 0, pushed bit 16.
  const uint32_t bits[] = {f.from_l_option,
                           f.full_name_given,
                           f.search_dirs,
                           f.in_sysroot,
                           f.just_symbols,
                           f.dynamic,
                           f.copy_needed_entries,
                           f.as_needed,
                           f.whole_archive,
                           f.loaded,
                           f.real,
                           f.missing,
                           f.reload,
                           f.claimed,
                           f.claimed_from_archive,
                           f.added_by_plugin,
                           f.pushed};
  uint32_t word = 0;
  // For example full_name_given and as_needed set give 1<<1 | 1<<7 = 0x82.
  for (uint32_t i = 0; i < 17; ++i) word |= bits[i] << i;
  return word;
}

void lang_input_flags_set_bits(lang_input_flags* f, uint32_t w) {
  // Each field takes bit n of w; bits 17 and above are ignored and saved_state is left as it was.
  f->from_l_option = w >> 0 & 1;
  f->full_name_given = w >> 1 & 1;
  f->search_dirs = w >> 2 & 1;
  f->in_sysroot = w >> 3 & 1;
  f->just_symbols = w >> 4 & 1;
  f->dynamic = w >> 5 & 1;
  f->copy_needed_entries = w >> 6 & 1;
  f->as_needed = w >> 7 & 1;
  f->whole_archive = w >> 8 & 1;
  f->loaded = w >> 9 & 1;
  f->real = w >> 10 & 1;
  f->missing = w >> 11 & 1;
  f->reload = w >> 12 & 1;
  f->claimed = w >> 13 & 1;
  f->claimed_from_archive = w >> 14 & 1;
  f->added_by_plugin = w >> 15 & 1;
  f->pushed = w >> 16 & 1;
}

bool lang_name_is_absolute(const char* name) {
  const host_filename_rules& rules = host_rules();
  // A leading separator counts as absolute on every host.
  if (host_is_dir_separator(rules, name[0])) return true;
  char c = name[0];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The drive form counts only where the host rules allow drive prefixes, and only a letter then
  // ':' is checked, so "c:foo" counts too.
  return rules.drive_prefixes && letter && name[1] == ':';
}

// The directory part of a script's path with trailing separators removed, "."
// when nothing is left.
static const char* script_directory(const char* script) {
  // For "a//b.ld" the first loop stops after the slashes and the second drops them, giving "a"; a
  // bare "b.ld" leaves nothing and gives ".".
  const host_filename_rules& rules = host_rules();
  size_t end = strlen(script);
  while (end > 0 && !host_is_dir_separator(rules, script[end - 1])) --end;
  while (end > 0 && host_is_dir_separator(rules, script[end - 1])) --end;
  if (end == 0) return pool_concat(".", "", 0);
  return pool_concat("", script, end);
}

lang_input_statement* lang_new_input_statement(const char* name, lang_input_file_enum kind, const char* target,
                                               const char* script_name) {
  // Set before the remap, so a name the remap drops still marks the link as having an input.
  ek_driver().has_input_file = true;
  if (name) {
    // A name the remap rejects gives no statement and a null result.
    name = file_apply_remap(name);
    if (!name) return nullptr;
  }
  auto* p = lang_new_statement<lang_input_statement>(stmt_input_file);
  // Only the template bits under mask 0x1e8 (bits 3, 5, 6, 7 and 8) carry over; the statement's
  // other flags start clear.
  lang_input_flags_set_bits(&p->flags,
                            lang_input_flags_bits(lang_layout().input_flags_template) & lang_input_template_mask);
  p->target = target;
  p->filename = name;
  p->local_sym_name = name;
  switch (kind) {
    case input_library:
      if (!name) break;
      // ":name" (not a lone ":") sets full_name_given and drops the colon from filename only:
      // ":libx.a" gives filename "libx.a" and local_sym_name "-l:libx.a".
      if (name[0] == ':' && name[1] != '\0') {
        p->flags.full_name_given = 1;
        p->filename = name + 1;
      }
      p->local_sym_name = pool_concat("-l", name, strlen(name));
      p->flags.from_l_option = 1;
      p->flags.search_dirs = 1;
      p->flags.real = 1;
      break;
    case input_symbols_only:
      p->flags.just_symbols = 1;
      p->flags.real = 1;
      break;
    case input_marker:
      p->flags.search_dirs = 1;
      break;
    case input_placeholder:
      break;
    case input_searched_file:
      p->flags.search_dirs = 1;
      p->flags.real = 1;
      // Only a relative name read from a script gets that script's directory as an extra search
      // place.
      if (name && script_name && !lang_name_is_absolute(name)) p->extra_search_path = script_directory(script_name);
      break;
    case input_plain_file:
      p->flags.real = 1;
      break;
    default:
      ek_internal_error(__FILE__, __LINE__);
  }
  *lang_layout().input_file_chain.tail = p;
  lang_layout().input_file_chain.tail = &p->next_input;
  return p;
}

lang_input_statement* lang_add_named_input(const char* name, lang_input_file_enum kind, const char* target) {
  const char* rest = nullptr;
  // A leading "=" or "$SYSROOT" marks a name under the sysroot: "=/lib/a.o" with sysroot "/sr"
  // becomes "/sr/lib/a.o"; with no sysroot the prefix is simply dropped.
  if (name && name[0] == '=')
    rest = name + 1;
  else if (name && strncmp(name, "$SYSROOT", 8) == 0)
    rest = name + 8;
  if (!rest) return lang_new_input_statement(name, kind, target, lang_layout().script_being_read);
  // The sysroot is already in the name; a search must not add it again.
  uint32_t saved = lang_layout().input_flags_template.in_sysroot;
  lang_layout().input_flags_template.in_sysroot = 0;
  lang_input_statement* p = lang_new_input_statement(
      pool_concat(ek_driver().sysroot ? ek_driver().sysroot : "", rest, strlen(rest)), kind, target, nullptr);
  // The template's in_sysroot is restored so later inputs take it as before.
  lang_layout().input_flags_template.in_sysroot = saved;
  return p;
}

// %I in messages: the archive and member of a member file, else the file name.
void ek_msg_print_input(FILE* stream, const lang_input_statement* input) {
  const quib* file = input->the_quib;
  const quib* archive = file ? file->container : nullptr;
  // A member of a thin archive prints like a plain file, by the statement's file name.
  if (archive && !archive->thin_archive)
    fprintf(stream, "(%s)%s", archive->name, file->name);
  else
    fputs(input->filename ? input->filename : "", stream);
}

// ---- life of the engine ----
void lang_state_reset() {
  // What the layout owns outside its pools goes first: the version tree, the
  // output section table, the files' own records.
  lang_version_reset();
  lang_output_section_table_free();
  exp_free_definedness_table();
  // The pools are freed only once lang_initialize has made them, so a reset before the first
  // initialize touches no chunk stack.
  if (lang_layout().pools_made) {
    chunk_stack_free_to(&lang_layout().statement_pool, nullptr);
    chunk_stack_free_to(&lang_layout().trie_pool, nullptr);
  }
  // Replaces the whole record with its defaults, forgetting the pools' stacks, which is why their
  // chunks are freed above first.
  lang_layout() = {};
  ek_asneeded_reset();
  lang_script_reset();
  mri_reset();
  lang_size_reset();
  set_table_reset();
  lang_wild_reset();
  lang_orphan_reset();
  exp_reset_state();
  lang_open_reset();
  lang_driver_reset();
  lang_map_reset();
  cref_reset();
}

bool lang_initialize() {
  lang_state_reset();
  // The statement pool takes 1000-byte chunks.
  chunk_stack_init(&lang_layout().statement_pool, 1000, 0, pool_chunk_alloc, pool_chunk_free);
  chunk_stack_init(&lang_layout().trie_pool, 0, 0, pool_chunk_alloc, pool_chunk_free);
  lang_layout().pools_made = true;
  // Statements made before any push land in the top-level list.
  lang_layout().current_list = &lang_layout().statement_list;
  lang_list_init(&lang_layout().statement_list);
  lang_list_init(&lang_layout().constructors_list);
  // Both input chains start empty, with tail at their own head.
  lang_layout().input_file_chain = {nullptr, &lang_layout().input_file_chain.head};
  lang_layout().file_chain = {nullptr, &lang_layout().file_chain.head};
  lang_layout().current_target = ek_driver().default_target;
  // The table must exist before "*ABS*" is looked up below.
  if (!lang_output_section_table_init()) return false;
  // main clears the input-given mark after this, so the marker does not count.
  lang_layout().startup_statement = lang_new_input_statement(nullptr, input_marker, nullptr, nullptr);
  lang_layout().abs_output_section = lang_find_or_make_output_section("*ABS*", constraint_none, lang_find_or_create);
  if (!lang_layout().abs_output_section) return false;
  // The "*ABS*" statement's output section is the library's absolute section rather than one made
  // for the output.
  lang_layout().abs_output_section->output_section = quib_abs_section;
  return true;
}

// Frees only the output section table and the remaps; the pools stay until the next reset.
void lang_cleanup() {
  lang_output_section_table_free();
  file_free_remaps();
}

// Indexed by lang_statement_kind, so the order must follow the enum's values 0 to 16.
static const char* const kind_names[lang_statement_kind_count] = {
    "address",       "assignment", "data",   "fill",           "group",         "input_section",
    "section_match", "input_file", "insert", "output_section", "output",        "padding",
    "reloc",         "target",     "wild",   "constructors",   "object_symbols"};

void lang_debug_dump_statements(lang_statement* first, int32_t count) {
  // Follows only the next links, without entering children, and stops after count statements or at
  // the list's end.
  for (lang_statement* s = first; s && count > 0; s = s->next, --count) {
    // A kind outside the table prints "?".
    const char* kind = s->kind >= 0 && s->kind < lang_statement_kind_count ? kind_names[s->kind] : "?";
    fprintf(stderr, "%p %s", static_cast<void*>(s), kind);
    if (s->kind == stmt_input_file) {
      auto* p = lang_record<lang_input_statement>(s);
      fprintf(stderr, " %s", p->local_sym_name ? p->local_sym_name : "(none)");
    } else if (s->kind == stmt_output_section) {
      fprintf(stderr, " %s", lang_record<lang_output_section_statement>(s)->name);
    }
    fputc('\n', stderr);
  }
}
