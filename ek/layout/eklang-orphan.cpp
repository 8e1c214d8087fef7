// Orphan placement: input sections no wild statement claimed are dropped,
// discarded, sent to the common section, handed to the emulation's placer, or
// given an output section statement of their own name.  The ELF placer builds
// on the neighbour search by flags and the splicing of a new statement here.
#include "ek/layout/eklang-orphan.h"
#include "ek/layout/ekgram-tokens.h"

#include <cstddef>
#include <cstring>
#include <span>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-wild.h"
#include "ek/layout/eklang.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

namespace {

bool is_relocatable() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }

bool is_elf(const quib* file) { return quib_file_is_elf(file); }

// A loadable ELF note section.
bool is_loaded_note(const quib_section* s) { return s && (s->flags & QUIB_SEC_LOAD) && quib_section_is_note(s); }

// In a relocatable link, and for sections that take no memory, the address is 0.
bool address_is_zero(const quib_section* s) {
  return is_relocatable() || !(s->flags & (QUIB_SEC_LOAD | QUIB_SEC_ALLOC));
}

void attach_orphan(quib_section* s, lang_output_section_statement* os) {
  if (!os->address_exp && address_is_zero(s)) os->address_exp = exp_make_int(0);
  lang_attach_input_section(&os->children, s, nullptr, nullptr, os);
}

void place_one(lang_input_statement* input, quib_section* s) {
  quib* file = input->the_quib;
  if (input->flags.just_symbols) {
    quib_link_just_symbols(file, s, &ek_link_context());
    return;
  }
  if (lang_section_excluded(s->flags)) {
    s->output_section = quib_abs_section;
    return;
  }
  if (strcmp(s->name, "COMMON") == 0) {
    if (is_relocatable() && !ek_cmdline().force_common_definition) return;
    if (!lang_layout().default_common_section)
      lang_layout().default_common_section =
          lang_find_or_make_output_section(".bss", constraint_none, lang_find_or_create);
    if (!lang_layout().default_common_section) return;
    lang_attach_input_section(&lang_layout().default_common_section->children, s, nullptr, nullptr,
                              lang_layout().default_common_section);
    return;
  }
  if (ek_config().orphan_handling == ek_orphan_discard) {
    lang_output_section_statement* discard =
        lang_find_or_make_output_section("/DISCARD/", constraint_none, lang_find_or_create);
    if (discard) lang_attach_input_section(&discard->children, s, nullptr, nullptr, discard);
    return;
  }
  if (ek_config().orphan_handling == ek_orphan_error)
    ek_msg("%X%P: error: unplaced orphan section `%pA' from `%pB'\n", s, file);
  int32_t constraint =
      ek_config().unique_orphans || lang_section_is_unique(s, nullptr) ? constraint_special : constraint_none;
  lang_output_section_statement* os = emul_place_orphan_section(s, s->name, constraint);
  if (!os) {
    os = lang_find_or_make_output_section(s->name, constraint, lang_find_or_create);
    if (!os) return;
    attach_orphan(s, os);
  }
  if (ek_config().orphan_handling == ek_orphan_warn)
    ek_msg("%P: warning: orphan section `%pA' from `%pB' being placed in section `%s'\n", s, file, os->name);
}

// ---- neighbours by flags ----
constexpr uint32_t kContents = QUIB_SEC_HAS_CONTENTS;
constexpr uint32_t kAlloc = QUIB_SEC_ALLOC;
constexpr uint32_t kLoad = QUIB_SEC_LOAD;
constexpr uint32_t kReadOnly = QUIB_SEC_READONLY;
constexpr uint32_t kCode = QUIB_SEC_CODE;
constexpr uint32_t kSmall = QUIB_SEC_SMALL_DATA;
constexpr uint32_t kTls = QUIB_SEC_THREAD_LOCAL;

struct candidate_walk {
  quib_section* section;
  lang_orphan_compatible_fn compatible;
};

// The flags a candidate shows: its output section's once it has one (and the
// compatibility test accepts it), else its own.  False when it is refused.
bool candidate_flags(const candidate_walk& w, lang_output_section_statement* os, uint32_t* flags) {
  if (!os->output_section) {
    *flags = os->flags;
    return true;
  }
  if (w.compatible && !w.compatible(ek_link_context().output, os->output_section, w.section->owner, w.section))
    return false;
  *flags = os->output_section->flags;
  return true;
}

lang_output_section_statement* first_candidate() {
  return lang_layout().output_section_list.head ? lang_layout().output_section_list.head->next : nullptr;
}

// The last candidate for which keep(candidate flags, differing flags) holds.
template <class Keep>
lang_output_section_statement* last_where(const candidate_walk& w, uint32_t flags, Keep keep) {
  lang_output_section_statement* found = nullptr;
  for (lang_output_section_statement* os = first_candidate(); os; os = os->next) {
    uint32_t look = 0;
    if (!candidate_flags(w, os, &look)) continue;
    if (keep(look, look ^ flags)) found = os;
  }
  return found;
}

// .tdata and .tbss stay together: a thread-local orphan goes after the last
// thread-local statement of the first run, before any that is not loaded.
lang_output_section_statement* thread_local_neighbor(uint32_t flags) {
  flags |= kContents | kLoad;
  lang_output_section_statement* found = nullptr;
  bool seen_thread_local = false;
  candidate_walk w{nullptr, nullptr};
  for (lang_output_section_statement* os = first_candidate(); os; os = os->next) {
    uint32_t look = 0;
    candidate_flags(w, os, &look);
    uint32_t differ = look ^ flags;
    if (!(differ & (kTls | kAlloc))) {
      if (!(look & kLoad) && (flags & kLoad)) break;
      found = os;
      seen_thread_local = true;
    } else if (seen_thread_local) {
      break;
    } else if (!(differ & (kContents | kAlloc | kLoad))) {
      found = os;
    }
  }
  return found;
}

// A candidate that is allocated, or may be once sized: one that holds nothing
// yet (a NOLOAD stack that only moves dot is given memory then).
bool may_take_memory(const lang_output_section_statement* os) {
  if (os->section_type == section_noalloc) return false;
  uint32_t flags = os->output_section ? os->output_section->flags : os->flags;
  return (flags & kAlloc) || !(flags & kContents);
}

// A section that takes no memory goes after the last candidate of its kind of
// debugging, but never between allocated sections: there it would split a
// segment (.comment, whose type the NOBITS .tbss refuses, went between .tdata
// and .tbss) or a run of statements that share a load region.  When allocated
// candidates follow that one, it goes after the last of them.
lang_output_section_statement* unallocated_neighbor(const candidate_walk& w, uint32_t flags) {
  lang_output_section_statement* found = nullptr;
  lang_output_section_statement* last_allocated = nullptr;
  bool allocated_after = false;
  for (lang_output_section_statement* os = first_candidate(); os; os = os->next) {
    bool allocated = may_take_memory(os);
    if (allocated) last_allocated = os;
    uint32_t look = 0;
    if (candidate_flags(w, os, &look) && !((look ^ flags) & QUIB_SEC_DEBUGGING)) {
      found = os;
      allocated_after = false;
    } else if (found && allocated) {
      allocated_after = true;
    }
  }
  return allocated_after ? last_allocated : found;
}

lang_output_section_statement* neighbor_by_kind(const candidate_walk& w, uint32_t f) {
  if ((f & kCode) && (f & kAlloc))
    return last_where(w, f,
                      [](uint32_t, uint32_t d) { return !(d & (kContents | kAlloc | kLoad | kCode | kSmall | kTls)); });
  if ((f & kReadOnly) && (f & kAlloc))
    return last_where(w, f, [](uint32_t look, uint32_t d) {
      return !(d & (kContents | kAlloc | kLoad | kReadOnly | kSmall)) ||
             (!(d & (kContents | kAlloc | kLoad | kReadOnly)) && !(look & kSmall));
    });
  if ((f & kTls) && (f & kAlloc)) return thread_local_neighbor(f);
  if ((f & kSmall) && (f & kAlloc)) {
    bool no_contents = !(f & kContents);
    return last_where(w, f, [no_contents](uint32_t look, uint32_t d) {
      return !(d & (kContents | kAlloc | kLoad | kTls)) || ((look & kSmall) && no_contents);
    });
  }
  if ((f & kContents) && (f & kAlloc))
    return last_where(w, f, [](uint32_t, uint32_t d) { return !(d & (kContents | kAlloc | kLoad | kSmall | kTls)); });
  if (f & kAlloc) return last_where(w, f, [](uint32_t, uint32_t d) { return !(d & kAlloc); });
  return unallocated_neighbor(w, f);
}

// ---- the output file's section list ----
void section_move_before(quib* file, quib_section* s, quib_section* before) {
  lang_section_list_remove(file, s);
  lang_section_list_link_before(file, s, before);
}

void section_move_after(quib* file, quib_section* s, quib_section* after) {
  lang_section_list_remove(file, s);
  lang_section_list_link_before(file, s, after->next);
}

// The statement whose section is s, looking forward from a, then backward.
lang_output_section_statement* statement_of_section(lang_output_section_statement* a, const quib_section* s) {
  for (lang_output_section_statement* os = a; os; os = os->next)
    if (os->output_section == s) return os;
  for (lang_output_section_statement* os = a->prev; os; os = os->prev)
    if (os->output_section == s) return os;
  return nullptr;
}

// Note sections are kept together, larger alignments first.  Gives the
// statement the new one follows, or none when the plain placement applies.
lang_output_section_statement* place_note(quib* output, quib_section* s, quib_section* n, quib_section* next,
                                          lang_output_section_statement* a) {
  if (is_loaded_note(s)) {
    lang_layout().first_orphan_note = nullptr;
    quib_section* after = nullptr;
    for (quib_section* sec = output->first_section; sec && sec != quib_abs_section; sec = sec->next) {
      if (sec == n) continue;
      if (is_loaded_note(sec)) {
        if (!lang_layout().first_orphan_note) lang_layout().first_orphan_note = sec;
        if (sec->align_power >= s->align_power) after = sec;
      } else if (lang_layout().first_orphan_note) {
        break;
      }
    }
    if (!lang_layout().first_orphan_note) return nullptr;
    if (!after) {
      // Before every note: after the statement that precedes the first note's.
      if (lang_layout().first_orphan_note->prev != n) section_move_before(output, n, lang_layout().first_orphan_note);
      lang_output_section_statement* owner = statement_of_section(a, lang_layout().first_orphan_note);
      return owner && owner->prev ? owner->prev : owner;
    }
    if (after->next != n) section_move_after(output, n, after);
    return statement_of_section(a, after);
  }
  if (!lang_layout().first_orphan_note || !next) return nullptr;
  // Not in the middle of the notes: after the last one that follows next.
  quib_section* after = next;
  for (quib_section* sec = next->next; sec && sec != quib_abs_section; sec = sec->next)
    if (is_loaded_note(sec)) after = sec;
  if (after->next != n) section_move_after(output, n, after);
  return statement_of_section(a, after);
}

// Links the private list's statements at slot; the end slot of lang_layout.current_list
// moves when they land at its end.
void link_statements_at(lang_statement** slot, lang_statement_list* add) {
  if (!add->head) return;
  *add->tail = *slot;
  *slot = add->head;
  if (!*add->tail && lang_layout().current_list->tail == slot) lang_layout().current_list->tail = add->tail;
}

// Moves os from the end of lang_layout.output_section_list to the slot.
void relink_statement(lang_output_section_statement* os, lang_output_section_statement** slot) {
  if (lang_layout().output_section_list.last != os) ek_internal_error(__FILE__, __LINE__);
  lang_layout().output_section_list.last = os->prev;
  if (os->prev)
    os->prev->next = nullptr;
  else
    lang_layout().output_section_list.head = nullptr;
  lang_output_section_statement* next = *slot;
  lang_output_section_statement* prev = next ? next->prev : lang_layout().output_section_list.last;
  if (slot == &lang_layout().output_section_list.head) prev = nullptr;
  os->next = next;
  os->prev = prev;
  *slot = os;
  if (next)
    next->prev = os;
  else
    lang_layout().output_section_list.last = os;
}

// The field placing reads first (its output section) of the section a stride
// ahead.  (Always inlined: g++ drops the calls of a helper that only
// prefetches when it leaves it out of line.)
constexpr size_t place_ahead = 8;
[[gnu::always_inline]] inline void prefetch_placed_ahead(std::span<quib_section* const> list, size_t i) {
  if (i + place_ahead < list.size()) __builtin_prefetch(&list[i + place_ahead]->output_section);
}

int32_t constraint_token(int32_t constraint) {
  switch (constraint) {
    case constraint_only_if_ro:
      return ONLY_IF_RO;
    case constraint_only_if_rw:
      return ONLY_IF_RW;
    case constraint_special:
      return SPECIAL;
    default:
      return 0;
  }
}

}  // namespace

void lang_orphan_reset() { lang_layout().first_orphan_note = nullptr; }

void lang_place_orphans() {
  for (lang_input_statement* input = lang_layout().file_chain.head; input && !ek_link_ended();
       input = input->next_file) {
    quib* file = input->the_quib;
    if (!file) continue;
    // The sections matching gathered are visited from the array, their records
    // fetched ahead; any the file gained meanwhile follow along the list.
    std::span<quib_section* const> list = lang_gathered_sections(file);
    for (size_t i = 0; i < list.size(); i++) {
      prefetch_placed_ahead(list, i);
      if (!list[i]->output_section) place_one(input, list[i]);
    }
    for (quib_section* s = list.empty() ? file->first_section : list.back()->next; s; s = s->next)
      if (!s->output_section) place_one(input, s);
  }
}

lang_output_section_statement* lang_find_orphan_neighbor(quib_section* section, uint32_t flags,
                                                         lang_output_section_statement** exact,
                                                         lang_orphan_compatible_fn compatible) {
  candidate_walk w{section, compatible};
  lang_output_section_statement* found = last_where(w, flags, [](uint32_t, uint32_t d) {
    return !(d & (kContents | kAlloc | kLoad | kReadOnly | kCode | kSmall | kTls));
  });
  if (found) {
    if (exact) *exact = found;
    return found;
  }
  found = neighbor_by_kind(w, flags);
  if (found || !(flags & kAlloc)) return found;
  if (!found && compatible) return lang_find_orphan_neighbor(section, flags, nullptr, nullptr);
  return found;
}

lang_output_section_statement* lang_splice_orphan_section(quib_section* s, const char* name, int32_t constraint,
                                                          lang_output_section_statement* after, orphan_place* place,
                                                          exp_node* address, lang_statement_list* children) {
  lang_statement_list add;
  lang_list_init(&add);
  if (after) push_stat_ptr(&add);
  if (address_is_zero(s)) address = exp_make_int(0);

  lang_output_section_statement* os = lang_begin_output_section(name, address, section_normal, nullptr, nullptr,
                                                                nullptr, nullptr, constraint_token(constraint), 0);
  lang_attach_input_section(children ? children : &os->children, s, nullptr, nullptr, os);
  if (after && (s->flags & (QUIB_SEC_LOAD | QUIB_SEC_ALLOC)))
    lang_end_output_section(nullptr, after->region ? after->region->names.name : "*default*", after->phdrs,
                            after->load_region ? after->load_region->names.name : nullptr);
  else
    lang_end_output_section(nullptr, "*default*", nullptr, nullptr);
  if (!after) return os;
  pop_stat_ptr();

  quib_section* n = os->output_section;
  if (!n) return os;
  quib* output = ek_link_context().output;

  if (!place->section && after != lang_layout().output_section_list.head) {
    quib_section* prev = after->output_section ? after->output_section : lang_previous_output_section(after);
    if (prev && prev->owner == output && prev != n) place->section = &prev->next;
  }
  if (!place->section) place->section = &output->first_section;
  quib_section* next = *place->section;

  lang_output_section_statement* note_owner = nullptr;
  if (!next) {
    section_move_before(output, n, nullptr);
  } else if (is_elf(output) && is_elf(s->owner) && (is_loaded_note(s) || is_loaded_note(next))) {
    note_owner = place_note(output, s, n, next, after);
    if (!note_owner && next != n && n->next != next) section_move_before(output, n, next);
  } else if (next != n && n->next != next) {
    section_move_before(output, n, next);
  }
  place->section = &n->next;

  if (note_owner) {
    link_statements_at(&lang_node(note_owner)->next, &add);
    place->os_tail = &note_owner->next;
  } else if (!place->stmt) {
    link_statements_at(lang_insert_point_after(lang_node(after)), &add);
    place->os_tail = &after->next;
  } else {
    link_statements_at(place->stmt, &add);
  }
  place->stmt = add.tail;

  relink_statement(os, place->os_tail);
  place->os_tail = &os->next;
  return os;
}
