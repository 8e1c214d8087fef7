// The layout driver's plugin rescan: the plugins' all-symbols-read hooks run,
// the input statements they added are opened and moved to where the claimed
// files stood, and the tree is opened again so that archives supply what the
// compiled objects refer to, each run of new files placed beside its owner.
#include "ek/layout/eklang-plugin.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/link/linker.h"

namespace {

bool is_member(const lang_input_statement* s) {
  const quib* f = s->the_quib;
  return f && f->container && !f->container->thin_archive;
}

// The file a run of file_chain entries belongs with: its archive for a member.
const quib* run_owner(const lang_input_statement* s) {
  const quib* f = s->the_quib;
  return f && f->container && !f->container->thin_archive ? f->container : f;
}

// The remembered end slot must still be in the list it was taken from.
template <class T, class Next>
void check_end(T* head, T** end, T** list_head, Next next) {
  if (end == list_head) return;
  for (T* p = head; p; p = next(p))
    if (&(next(p)) == end) return;
  ek_internal_error(__FILE__, __LINE__);
}

// Detaches what follows a remembered end of a statement list.
lang_statement_list detach_statements(lang_statement_list* list, lang_statement** end) {
  check_end(list->head, end, &list->head, [](lang_statement* s) -> lang_statement*& { return s->next; });
  lang_statement_list cut{*end, list->tail};
  if (!cut.head) cut.tail = &cut.head;
  *end = nullptr;
  list->tail = end;
  return cut;
}

template <class Next>
lang_input_chain detach_inputs(lang_input_chain* chain, lang_input_statement** end, Next next) {
  check_end(chain->head, end, &chain->head, next);
  lang_input_chain cut{*end, chain->tail};
  if (!cut.head) cut.tail = &cut.head;
  *end = nullptr;
  chain->tail = end;
  return cut;
}

lang_input_statement*& next_file_of(lang_input_statement* s) { return s->next_file; }
lang_input_statement*& next_input_of(lang_input_statement* s) { return s->next_input; }

// Splices a detached chain in at the slot `at` of a chain.
void splice_at(lang_input_chain* chain, lang_input_statement** at, lang_input_chain* part) {
  if (!part->head) return;
  *part->tail = *at;
  if (chain->tail == at) chain->tail = part->tail;
  *at = part->head;
}

// Where the plugins' statements go: at the first claimed input, or after the
// last object before a claimed archive member (*before set).
lang_input_statement* insertion_point(bool* before) {
  *before = false;
  lang_input_statement* last_object = lang_layout().file_chain.head;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file) {
    if (p->flags.claimed) {
      if (!p->flags.claimed_from_archive) return p;
      *before = true;
      return last_object;
    }
    if (!is_member(p)) last_object = p;
  }
  return last_object;
}

// Moves the file_chain entries the rescan added, a run at a time, next to
// the files that pulled them in.
void place_rescanned(lang_input_chain* added) {
  lang_input_chain& files = lang_layout().file_chain;
  while (added->head) {
    lang_input_statement* first = added->head;
    const quib* owner = run_owner(first);
    lang_input_statement* last = first;
    if (is_member(first))
      while (last->next_file && is_member(last->next_file) && run_owner(last->next_file) == owner)
        last = last->next_file;
    added->head = last->next_file;
    if (!added->head) added->tail = &added->head;
    last->next_file = nullptr;
    lang_input_chain run{first, &last->next_file};

    lang_input_statement** at = nullptr;
    lang_input_statement* remembered = nullptr;
    lang_input_statement* owner_statement = nullptr;
    for (lang_input_statement* s = lang_layout().input_file_chain.head; s; s = s->next_input) {
      if (s->the_quib == owner) {
        owner_statement = s;
        if (s->next_file) at = &s->next_file->next_file;
        break;
      }
      if (s->the_quib && s->next_file) remembered = s;
    }
    if (!at) {
      lang_input_statement** slot =
          remembered ? &remembered->next_file : (files.head ? &files.head->next_file : &files.head);
      while (*slot && ((*slot)->flags.claimed_from_archive || is_member(*slot))) slot = &(*slot)->next_file;
      at = slot;
    }
    splice_at(&files, at, &run);
    if (owner_statement && owner != first->the_quib) owner_statement->next_file = first;
  }
}

}  // namespace

bool lang_plugin_rescan() {
  lang_statement** statements_end = lang_layout().current_list->tail;
  lang_input_statement** files_end = lang_layout().file_chain.tail;
  lang_input_statement** inputs_end = lang_layout().input_file_chain.tail;
  if (plugin_all_symbols_read() != 0)
    return ek_fatal("%F%P: %s: plugin reported error after all symbols read\n", plugin_error_name());

  ek_link_context().lto_symbols_read = 1;

  quib_link_table* table = ek_link_context().link_table;
  quib_link_sym* undefined_tail = table ? table->undefined_tail : nullptr;
  if (!lang_open_inputs(*statements_end, lang_layout().output_section_list.last, lang_open_normal)) return false;
  lang_layout().plugins_added_undefineds = table && table->undefined_tail != undefined_tail;

  lang_statement_list added = detach_statements(lang_layout().current_list, statements_end);
  lang_input_chain new_files = detach_inputs(&lang_layout().file_chain, files_end, next_file_of);
  lang_input_chain new_inputs = detach_inputs(&lang_layout().input_file_chain, inputs_end, next_input_of);

  if (added.head) {
    bool before = false;
    lang_input_statement* point = insertion_point(&before);
    if (!point) ek_internal_error(__FILE__, __LINE__);
    lang_statement** slot = &lang_node(point)->next;
    if (before) {
      lang_statement** next = lang_next_input_statement(slot);
      if (*next && point->next_input && lang_node(point->next_input) == *next) slot = next;
    }
    *added.tail = *slot;
    for (lang_statement_list* list : {&lang_layout().statement_list, lang_layout().current_list})
      if (list->tail == slot) list->tail = added.tail;
    *slot = added.head;
    splice_at(&lang_layout().input_file_chain, &point->next_input, &new_inputs);
    splice_at(&lang_layout().file_chain, point->the_quib ? &point->next_file : &lang_layout().file_chain.head,
              &new_files);
    lang_layout().plugin_insert = point;
  }

  ++lang_layout().statement_iteration;
  lang_input_statement** rescan_end = lang_layout().file_chain.tail;
  if (!lang_open_inputs(lang_layout().statement_list.head, nullptr, lang_open_rescan)) return false;
  lang_input_chain rescanned = detach_inputs(&lang_layout().file_chain, rescan_end, next_file_of);
  place_rescanned(&rescanned);
  return true;
}
