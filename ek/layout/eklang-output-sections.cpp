// Output section statements: the table that finds them by name and their
// creation (statements of one name follow the first in the table's chain and
// share its name pointer), the output-file sections behind them, INSERT, the
// segment-override answer and the removal of empty output sections.
#include <cstring>
#include <optional>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/ekgram-tokens.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "quib/core/hash.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

// A new entry's statement joins lang_layout.current_list and lang_layout.output_section_list at once.
static quib_hash_entry* output_section_entry_init(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  // The table passes no entry when it wants a new one; the block is sized for the whole
  // lang_output_section_entry, not just the hash base, because the same memory is used as a
  // statement below.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(lang_output_section_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (!entry) return nullptr;
  lang_output_section_statement* os = static_cast<lang_output_section_entry*>(entry);
  // Clears sizeof the statement from the statement's address, so the hash fields set just above
  // are kept while every flag, pointer, list and constraint of the statement starts at zero.
  memset(static_cast<void*>(os), 0, sizeof *os);
  os->kind = stmt_output_section;
  lang_list_init(&os->children);
  os->block_value = 1;
  os->name = string;
  // Creating an entry is what places the statement in the script: it lands at the end of whatever
  // list is being built, so a lookup that creates must happen where the statement belongs.
  lang_list_append(lang_layout().current_list, lang_node(os));
  // Appends to the doubly linked output_section_list; with statements A then B already there, the
  // new C gets prev B and B gets next C, and last becomes C.
  os->prev = lang_layout().output_section_list.last;
  if (lang_layout().output_section_list.last)
    lang_layout().output_section_list.last->next = os;
  else
    lang_layout().output_section_list.head = os;
  lang_layout().output_section_list.last = os;
  return entry;
}

bool lang_output_section_table_init() {
  // Frees any earlier table first, so calling init again releases the old one.
  lang_output_section_table_free();
  if (!quib_hash_table_init_sized(&lang_layout().output_section_table, output_section_entry_init,
                                  sizeof(lang_output_section_entry), 61))
    return ek_fatal("%F%P: can not create hash table: %E\n");
  // Found by name only (the statements' order is their lists'), and orphans
  // bring numbered runs of names.
  quib_hash_table_spread(&lang_layout().output_section_table);
  // The flag lets free tell whether there is a table to release.
  lang_layout().output_section_table_made = true;
  return true;
}

void lang_output_section_table_free() {
  // A no-op when no table was made, which lets init call it unconditionally.
  if (!lang_layout().output_section_table_made) return;
  quib_hash_table_release(&lang_layout().output_section_table);
  lang_layout().output_section_table_made = false;
}

static lang_output_section_statement* statement_of(quib_hash_entry* e) {
  // Valid because every entry of this table is allocated as a lang_output_section_entry by the
  // init function above.
  return static_cast<lang_output_section_entry*>(e);
}

static bool constraint_matches(int32_t have, int32_t want) {
  // Want none accepts any visible constraint; hidden statements carry -2 - c (c = 0 gives -2, c =
  // 3 gives -5), which is below zero for every c >= 0, so lookups skip them, and applying -2 - c
  // again restores c.
  return have == want || (want == constraint_none && have >= 0);
}

lang_output_section_statement* lang_find_or_make_output_section(const char* name, int32_t constraint, int32_t mode) {
  // Hashed once for the search and the insertion after it.
  const quib_hash_key key = quib_hash_key_of(name);
  // Only searches; creation happens further down, reusing the same key.
  quib_hash_entry* first = quib_hash_table_lookup_keyed(&lang_layout().output_section_table, name, key, false, false);
  quib_hash_entry* last = nullptr;
  if (first) {
    // find_only always searches; find_or_create searches unless the constraint is special;
    // create_duplicate never does, so it always makes a new statement of the name.
    bool may_find = mode == lang_find_only || (mode == lang_find_or_create && constraint != constraint_special);
    // Statements of one name share the first one's name pointer, so comparing pointers stops the
    // walk at the end of this name's run in the chain.
    for (quib_hash_entry* e = first; e && e->string == first->string; e = e->next) {
      if (may_find && constraint_matches(statement_of(e)->constraint, constraint)) return statement_of(e);
      // last ends as the final statement of the name, so a new one is inserted after it and the
      // run stays contiguous.
      last = e;
    }
  }
  // Nothing matched and creation is not allowed.
  if (mode == lang_find_only) return nullptr;

  quib_hash_entry* entry = nullptr;
  if (!first) {
    // A name seen for the first time: the keyed lookup with create set runs the entry init above.
    entry = quib_hash_table_lookup_keyed(&lang_layout().output_section_table, name, key, true, false);
  } else {
    entry = quib_hash_insert_after(&lang_layout().output_section_table, last);
  }
  if (!entry) {
    (void)ek_fatal("%F%P: failed creating section `%s': %E\n", name);
    return nullptr;
  }
  lang_output_section_statement* os = statement_of(entry);
  os->constraint = constraint;
  if (!first) os->first_of_name = 1;
  // Special constraints are marked duplicate as well, so lang_create_output_section gives them a
  // section of their own.
  if (mode == lang_create_duplicate || constraint == constraint_special) os->duplicate = 1;
  return os;
}

// ---- finding the next statement of a name ----
lang_output_section_statement* lang_find_orphan_slot(lang_output_section_statement* os, int32_t constraint) {
  // Finds os inside its name's run, then returns the next statement after it in that run whose
  // constraint matches; statements before os are never returned.
  quib_hash_entry* first = quib_hash_table_lookup(&lang_layout().output_section_table, os->name, false, false);
  quib_hash_entry* e = first;
  while (e && e->string == first->string && statement_of(e) != os) e = e->next;
  // os must be in the run of its own name; anything else is an internal error.
  if (!e || e->string != first->string) ek_internal_error(__FILE__, __LINE__);
  for (e = e->next; e && e->string == first->string; e = e->next)
    if (constraint_matches(statement_of(e)->constraint, constraint)) return statement_of(e);
  return nullptr;
}

// ---- output-file sections ----
uint32_t lang_section_type_flags(const lang_output_section_statement* os) {
  // NOLOAD maps to never-load and READONLY to read-only; every other type adds no flags.
  if (os->section_type == section_noload) return QUIB_SEC_NEVER_LOAD;
  if (os->section_type == section_readonly) return QUIB_SEC_READONLY;
  return 0;
}

bool lang_create_output_section(lang_output_section_statement* os, uint32_t flags) {
  // /DISCARD/ never gets an output-file section; reaching here with it is fatal.
  if (strcmp(os->name, "/DISCARD/") == 0) return ek_fatal("%F%P: illegal use of `%s' section\n", "/DISCARD/");
  quib* output = ek_link_context().output;
  quib_section* section = nullptr;
  // A non-duplicate statement reuses an existing output section of the same name, so two
  // statements of one name can share one section; a duplicate always adds a new one.
  if (!os->duplicate) section = quib_section_by_name(output, os->name);
  if (!section) {
    section = quib_section_add_with_flags(output, os->name, flags);
    if (!section)
      return ek_fatal("%F%P: output format %s cannot represent section called %s: %E\n", quib_file_target_name(output),
                      os->name);
  }

  os->output_section = section;
  // An output section is its own output section, at offset 0.
  section->output_section = section;
  section->output_offset = 0;
  // Back-pointer read by lang_section_list_owner to get from a section to its statement.
  quib_section_extra_for(section)->user_data = os;
  // Sections named by ADDR or LOADADDR in the address and load-base expressions are made now.
  lang_create_sections_for_exp(os->address_exp);
  lang_create_sections_for_exp(os->load_base);
  if (os->section_alignment) {
    std::optional<int32_t> power = exp_alignment_power(os->section_alignment, os, "section alignment");
    if (!power) return false;
    // A negative power leaves the section's alignment as it was.
    if (*power >= 0) section->align_power = static_cast<uint32_t>(*power);
  }
  return true;
}

void lang_create_sections_for_exp(exp_node* tree) {
  // Recurses on all but the last child and loops on that one.
  while (tree) {
    switch (tree->type.node_class) {
      case exp_assignment:
      case exp_provide:
      case exp_provided:
        tree = tree->assign.src;
        continue;
      case exp_binary:
        lang_create_sections_for_exp(tree->binary.lhs);
        tree = tree->binary.rhs;
        continue;
      case exp_conditional:
        lang_create_sections_for_exp(tree->trinary.cond);
        lang_create_sections_for_exp(tree->trinary.lhs);
        tree = tree->trinary.rhs;
        continue;
      case exp_unary:
        tree = tree->unary.child;
        continue;
      case exp_assert:
        tree = tree->assert_s.child;
        continue;
      case exp_name:
        // Only ADDR and LOADADDR of a name make a section, and only for a statement that already
        // exists (find_only), one that has no section yet.
        if ((tree->type.op == ADDR || tree->type.op == LOADADDR) && tree->name.name) {
          lang_output_section_statement* os =
              lang_find_or_make_output_section(tree->name.name, constraint_none, lang_find_only);
          if (os && !os->output_section) lang_create_output_section(os, lang_section_type_flags(os));
        }
        return;
      default:
        return;
    }
  }
}

// ---- the output file's section list ----
void lang_section_list_remove(quib* file, quib_section* s) {
  // Unlinks s, moving first_section or last_section when s was at either end.
  if (s->prev)
    s->prev->next = s->next;
  else
    file->first_section = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    file->last_section = s->prev;
  // Clearing both links makes section_in_list report s as out of the list.
  s->next = s->prev = nullptr;
}

void lang_section_list_link_before(quib* file, quib_section* s, quib_section* before) {
  // A null before appends at the end: the new section follows last_section and becomes last.
  quib_section* prev = before ? before->prev : file->last_section;
  s->next = before;
  s->prev = prev;
  if (prev)
    prev->next = s;
  else
    file->first_section = s;
  if (before)
    before->prev = s;
  else
    file->last_section = s;
}

// Links the run first..last (already out of the list) after `after`, at the front when none.
static void section_link_run_after(quib* file, quib_section* after, quib_section* first, quib_section* last) {
  // With no after, the run goes in front of first_section.
  quib_section* next = after ? after->next : file->first_section;
  first->prev = after;
  last->next = next;
  if (after)
    after->next = first;
  else
    file->first_section = first;
  if (next)
    next->prev = last;
  else
    file->last_section = last;
}

static bool section_in_list(const quib* file, const quib_section* s) {
  // A section in the list has a successor that points back to it, or is the last; a removed one
  // has no next and is not last_section.
  return s->next ? s->next->prev == s : file->last_section == s;
}

quib_section* lang_previous_output_section(lang_output_section_statement* os) {
  for (lang_output_section_statement* p = os->prev; p; p = p->prev) {
    // Hidden statements, and those whose section has no owner, are skipped.
    if (p->constraint < 0) continue;
    if (p->output_section && p->output_section->owner) return p->output_section;
  }
  return nullptr;
}

// ---- INSERT ----
static bool assigns_dot(const lang_statement* s) {
  if (s->kind != stmt_assignment) return false;
  exp_node* e = static_cast<const lang_assignment_statement*>(s)->exp;
  int32_t c = e->type.node_class;
  // Only assignments or PROVIDEs whose target is dot count.
  return (c == exp_assignment || c == exp_provide || c == exp_provided) && strcmp(e->assign.dst, ".") == 0;
}

// Returns the slot where statements inserted after a should go: normally before the next output
// section, but when dot assignments directly precede it (with no input-bearing statement between),
// before the first of them so they stay with that section, unless it already has input sections
// and is not allocated; with no output section ahead it is the end slot.
lang_statement** lang_insert_point_after(lang_statement* a) {
  lang_statement** assign = nullptr;
  // After the list's head statement, the first dot assignment met is not taken as the point.
  bool skip_first = a == lang_node(lang_layout().output_section_list.head);
  lang_statement** where = &a->next;
  for (; *where; where = &(*where)->next) {
    lang_statement* s = *where;
    switch (s->kind) {
      case stmt_assignment:
        if (!assign && assigns_dot(s)) {
          if (!skip_first) assign = where;
          skip_first = false;
        }
        continue;
      case stmt_wild:
      case stmt_input_section:
      case stmt_object_symbols:
      case stmt_fill:
      case stmt_data:
      case stmt_reloc:
      case stmt_padding:
      case stmt_constructors:
        // A statement that places input or data ends any pending run of dot assignments.
        assign = nullptr;
        skip_first = false;
        continue;
      case stmt_output_section:
        if (assign) {
          quib_section* section = lang_record<lang_output_section_statement>(s)->output_section;
          if (!section || !quib_section_extra_of(section).input_head || (section->flags & QUIB_SEC_ALLOC))
            where = assign;
        }
        return where;
      case stmt_input_file:
      case stmt_address:
      case stmt_target:
      case stmt_output:
      case stmt_group:
      case stmt_insert:
        continue;
      default:
        // Every statement kind is listed above; any other kind here is an internal error.
        ek_internal_error(__FILE__, __LINE__);
    }
  }
  return where;
}

// Moves the output sections of the statements first..last right after where's.
static void move_output_sections(lang_output_section_statement* first_os, lang_output_section_statement* last_os,
                                 lang_output_section_statement* where) {
  quib* output = ek_link_context().output;
  quib_section* first_sec = nullptr;
  quib_section* last_sec = nullptr;
  // Gathers the first and last output-file sections of the run, ignoring statements with no
  // section or one the output file does not own.
  for (lang_output_section_statement* os = first_os; os; os = os->next) {
    quib_section* s = os->output_section;
    if (s && s->owner == output && output) {
      last_sec = s;
      if (!first_sec) first_sec = s;
    }
    if (os == last_os) break;
  }
  if (!last_sec) return;
  quib_section* at = where->output_section ? where->output_section : lang_previous_output_section(where);
  // The moved sections must end up after `at`; no section, or already last, needs no move.
  if (!at || at == last_sec) return;
  // Cuts first_sec..last_sec out as one run, taking it to be contiguous in the file's list.
  quib_section* before = first_sec->prev;
  quib_section* after = last_sec->next;
  if (before)
    before->next = after;
  else
    output->first_section = after;
  if (after)
    after->prev = before;
  else
    output->last_section = before;
  // An at with no owner puts the run at the front.
  section_link_run_after(output, at->owner ? at : nullptr, first_sec, last_sec);
}

// Restores the constraints of the statements first..last.
static void unhide_run(lang_output_section_statement* first_os, lang_output_section_statement* last_os) {
  for (lang_output_section_statement* os = first_os; os; os = os->next) {
    // The same -2 - c that hid the constraint brings it back.
    os->constraint = -2 - os->constraint;
    if (os == last_os) break;
  }
}

// Moves the run first..last of lang_layout.output_section_list right after where.
static void relink_run(lang_output_section_statement* first_os, lang_output_section_statement* last_os,
                       lang_output_section_statement* where) {
  // Unlinks the run from the list and splices it after where, making last_os the list's last when
  // where was.
  first_os->prev->next = last_os->next;
  if (last_os->next)
    last_os->next->prev = first_os->prev;
  else
    lang_layout().output_section_list.last = first_os->prev;
  last_os->next = where->next;
  if (where->next)
    where->next->prev = last_os;
  else
    lang_layout().output_section_list.last = last_os;
  first_os->prev = where;
  where->next = first_os;
}

// list is the statement list start lies in (its end slot may move).
static bool process_inserts(lang_statement** start, lang_statement_list* list) {
  // Consecutive output section statements form a run that an INSERT moves; each is hidden when met
  // and unhidden once moved or once the walk ends.
  lang_output_section_statement* first_os = nullptr;
  lang_output_section_statement* last_os = nullptr;
  lang_statement** slot = start;
  while (*slot) {
    lang_statement* s = *slot;
    if (s->kind == stmt_output_section) {
      auto* os = lang_record<lang_output_section_statement>(s);
      // The run must be contiguous in output_section_list as well, or relink_run would cut the
      // wrong statements.
      if (last_os && last_os->next != os) ek_internal_error(__FILE__, __LINE__);
      last_os = os;
      // Hidden from lookups while it may move.
      os->constraint = -2 - os->constraint;
      if (!first_os) first_os = os;
    } else if (s->kind == stmt_group) {
      auto* g = lang_record<lang_group_statement>(s);
      // A group's own statements are processed within the group, with its list's tail kept up to
      // date.
      if (!process_inserts(&g->children.head, &g->children)) return false;
    } else if (s->kind == stmt_insert) {
      auto* insert = lang_record<lang_insert_statement>(s);
      if (ek_link_context().non_contiguous_regions)
        ek_msg(
            "warning: INSERT statement in linker script is incompatible with "
            "--enable-non-contiguous-regions.\n");
      lang_output_section_statement* where =
          lang_find_or_make_output_section(insert->where, constraint_none, lang_find_only);
      // INSERT BEFORE x places after the nearest visible statement before x; when none is left,
      // where is null and the link fails below.
      if (where && insert->is_before) {
        do where = where->prev;
        while (where && where->constraint < 0);
      }
      if (!where) return ek_fatal("%F%P: %s not found for insert\n", insert->where);
      if (last_os) {
        relink_run(first_os, last_os, where);
        unhide_run(first_os, last_os);
        move_output_sections(first_os, last_os, where);
      }
      // Everything from the start up to the INSERT goes to the insertion point,
      // without the INSERT.  The point is found once the run is out of the list,
      // so that inserting before the first section finds it after the run.
      lang_statement* moved = *start;
      // When the INSERT is the first statement there is nothing before it to move; it is only
      // dropped.
      bool nothing_before = slot == start;
      *start = s->next;
      // Tails that pointed at the INSERT's next slot move to start, since the INSERT leaves the
      // list.
      if (list->tail == &s->next) list->tail = start;
      if (lang_layout().statement_list.tail == &s->next) lang_layout().statement_list.tail = start;
      if (!nothing_before) {
        lang_statement** point = lang_insert_point_after(lang_node(where));
        *slot = *point;
        *point = moved;
        // Tails at the insertion point move to slot, the end of the moved statements.
        if (list->tail == point) list->tail = slot;
        if (lang_layout().statement_list.tail == point) lang_layout().statement_list.tail = slot;
      }
      // The statements after the INSERT now begin at start, so the walk resumes there with a new
      // run.
      slot = start;
      first_os = last_os = nullptr;
      continue;
    }
    slot = &(*slot)->next;
  }
  // A run with no INSERT after it gets its constraints back; with no run this does nothing.
  unhide_run(first_os, last_os);
  return true;
}

// The top-level list is the script's statement list, whose tail may move.
bool lang_process_inserts(lang_statement** start) { return process_inserts(start, &lang_layout().statement_list); }

// ---- segments ----
// The statement a lookup of the section's name finds: the first of the name
// that is not hidden.  The statement that made the section is that one when it
// is the first of its name and visible, which spares segment planning a lookup
// per section.
static lang_output_section_statement* statement_for_segment(const quib_section* s) {
  lang_output_section_statement* os = lang_section_list_owner(s);
  // Also requires the statement's name to equal the section's, or the lookup would find a
  // different statement.
  if (os && os->first_of_name && os->constraint >= 0 && strcmp(os->name, s->name) == 0) return os;
  return lang_find_or_make_output_section(s->name, constraint_none, lang_find_only);
}

bool lang_segment_override(quib_link_context*, quib*, quib_section* current, quib_section* previous, bool new_segment) {
  // A new segment already chosen is kept.
  if (new_segment) return true;
  if (!current || !previous) return new_segment;
  // With separate_code, a change of the code flag between neighbours always starts a segment.
  if (ek_link_context().separate_code && ((current->flags ^ previous->flags) & QUIB_SEC_CODE)) return true;
  lang_output_section_statement* c = statement_for_segment(current);
  lang_output_section_statement* p = statement_for_segment(previous);
  if (!c || !p) return new_segment;
  // Otherwise a segment is split only where the two sections' statements use different memory
  // regions.
  return c->region != p->region;
}

// ---- empty sections ----
bool lang_strip_empty_sections() {
  quib* output = ek_link_context().output;
  if (!output) return true;
  // Each statement's section's measured size, in the order of the list.
  std::vector<uint64_t> sized;
  bool measured = false;
  // Sizes are measured by a mark-phase sizing pass, and then reset so the real sizing starts
  // afresh; when already in that phase, the raw sizes are used.
  if (exp_state().phase != phase_mark) {
    exp_state().phase = phase_mark;
    exp_state().dataseg.phase = dataseg_none;
    uint64_t dot = 0;
    if (!lang_size_sections_1(&lang_layout().statement_list.head, lang_layout().abs_output_section, nullptr, &dot,
                              nullptr, false))
      return false;
    for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next)
      sized.push_back(os->output_section ? os->output_section->size : 0);
    measured = true;
    lang_reset_sizes();
  }
  size_t at = 0;
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next, at++) {
    quib_section* s = os->output_section;
    if (os->constraint < 0 || !s || s == quib_abs_section) continue;
    uint64_t size = measured ? sized[at] : s->raw_size;
    // Sections with size, KEEP sections and ones already out of the list are left alone.
    if (size != 0 || (s->flags & QUIB_SEC_KEEP) || !section_in_list(output, s)) continue;
    bool stays = false;
    // An empty section stays when any input section is not excluded and is either linker-created
    // or kept for emitted relocations.
    for (quib_section* in = quib_section_extra_of(s).input_head; in && !stays; in = in->input_next)
      stays =
          !(in->flags & QUIB_SEC_EXCLUDE) && ((in->flags & QUIB_SEC_LINKER_CREATED) || ek_link_context().emit_relocs);
    if (stays) continue;
    lang_remove_output_section(os);
  }
  return true;
}

void lang_remove_output_section(lang_output_section_statement* os) {
  quib* output = ek_link_context().output;
  quib_section* s = os->output_section;
  // The statement stays visible when it defines symbols, so they still get values.
  if (!os->assigns_symbols) os->ignored = 1;
  // Excludes the section and takes it out of the file's list, with the count lowered to match.
  s->flags |= QUIB_SEC_EXCLUDE;
  lang_section_list_remove(output, s);
  output->section_count--;
}

lang_output_section_statement* lang_section_list_owner(const quib_section* section) {
  // Reads the back-pointer stored by lang_create_output_section.
  return static_cast<lang_output_section_statement*>(quib_section_extra_of(section).user_data);
}

void lang_clear_link_orders() {
  // Empties the input lists of the sections of visible statements, then marks link ordering as
  // begun.
  for (lang_output_section_statement* os = lang_layout().output_section_list.head; os; os = os->next) {
    if (os->constraint < 0 || !os->output_section) continue;
    quib_section_set_extra(os->output_section, &quib_section_extra::input_head, nullptr);
    quib_section_set_extra(os->output_section, &quib_section_extra::input_tail, nullptr);
  }
  lang_layout().link_orders_begun = true;
}
