// Section garbage collection: every input section reachable from the roots
// (KEEP sections, notes, retained sections, exported and listed symbols)
// through relocations is marked, the rest get the exclude flag.  Marking runs
// from a work list so that long chains of references never deepen the stack.
// Also the default back-end hooks, vtable records, the symbol sweep used when
// the dynamic sections are sized, and INPUT_SECTION_FLAGS tests.
#include "quib/elflink/elflink-gc.h"

#include <cstring>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

constexpr uint8_t compact_eh_frame_hdr = 2;

bool undefined(const quib_link_sym* e) { return e->state == QUIB_LINK_UNDEFINED || e->state == QUIB_LINK_UNDEFWEAK; }

bool is_elf_object(const quib* f) {
  return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format == QUIB_FORMAT_OBJECT && f->format_data;
}

// A file whose sections take part: it has some and is not a symbols-only input.
bool has_sections(const quib* f) {
  return f->first_section && f->first_section->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

bool relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }

elf_section_info* info_of(const quib_section* s) { return elf_section_data(s); }
uint32_t type_of(const quib_section* s) { return info_of(s)->own_hdr.sh_type; }

uint64_t symbol_entries(const quib* f) {
  const elf_ishdr& h = elf_data(f)->symtab_hdr;
  return h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
}

// A common definition made by this link: defined without a regular or dynamic definition.

bool is_debug_section(const quib_section* s) { return (s->flags & QUIB_SEC_DEBUGGING) != 0; }

void client_error(quib_link_context* link, const char* format, auto... args) {
  if (link->client_ops && link->client_ops->error_message)
    quib_link_message(link->client_ops->error_message, format, args...);
  else
    _quib_report(format, args...);
}

// ---- the marking work list ----

// The work list of a collection over a link table that is not the ELF
// linker's (an image output links its ELF inputs into the generic table);
// set only while that collection runs.
elf_gc_work_list* other_table_work_list = nullptr;

// Where the work list of the link's collection is kept.
elf_gc_work_list*& work_list_slot(quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  return table ? table->gc_work_list : other_table_work_list;
}

// The local symbol a relocation names, or none: a global (or a symbol bound
// otherwise) and the null symbol are none.
elf_isym* local_symbol_of(const elf_reloc_cookie* cookie, uint64_t index) {
  if (index >= cookie->local_count || !cookie->local_symbols) return nullptr;
  elf_isym* symbol = &cookie->local_symbols[index];
  return elf_st_bind(symbol->st_info) == STB_LOCAL ? symbol : nullptr;
}

// Whether the relocations against local symbols of a section marked with hook
// can keep nothing more.
bool local_relocs_spent(quib_link_context* link, const quib_section* section, elf_gc_mark_hook hook) {
  elf_gc_work_list* work = work_list_slot(link);
  return hook == elf_link_gc_mark_debug_reloc && work && work->debug_marked_input == section->owner;
}

// Follows one marked section's relocations, FDEs and .eh_frame_entry.
bool follow_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook) {
  elf_section_info* info = info_of(section);
  if (quib_section* next = elf_section_extra(info).group_next; next && !next->gc_mark)
    elf_link_gc_mark_section(link, next, hook);
  elf_file_data* d = elf_data(section->owner);
  if ((section->flags & QUIB_SEC_RELOC) && section->reloc_count != 0 && section != d->eh_frame_section) {
    // The relocations are read into the table's scratch block, not kept: the
    // input pass reads them again into its own buffers.  Marking only adds to
    // the work list, so no other section's relocations are read meanwhile.
    elf_link_table* table = elf_link_table_of(link);
    elf_reloc_cookie cookie{};
    if (!elf_link_cookie_read_symbols(&cookie, link, section->owner)) return false;
    cookie.relocs = table ? elf_link_read_relocs_scratch(section->owner, section, &table->reloc_scratch)
                          : elf_link_read_relocs(section->owner, link, section, nullptr, nullptr, false);
    bool ok = cookie.relocs != nullptr;
    cookie.reloc = cookie.relocs;
    cookie.reloc_end = ok ? cookie.relocs + section->reloc_count : nullptr;
    bool skip_locals = local_relocs_spent(link, section, hook);
    for (; ok && cookie.reloc < cookie.reloc_end; cookie.reloc++) {
      uint64_t index = cookie.reloc->r_info >> cookie.symbol_shift;
      if (skip_locals && (index == 0 || local_symbol_of(&cookie, index))) continue;
      ok = elf_link_gc_mark_reloc(link, section, hook, &cookie);
    }
    if (!table) elf_link_free_relocs(section, cookie.relocs);
    elf_link_cookie_free_symbols(&cookie, section->owner);
    if (!ok) return false;
  }
  if (quib_section* eh = d->eh_frame_section; eh && elf_section_extra(info).eh_frame_entries) {
    elf_reloc_cookie cookie{};
    if (!elf_link_cookie_init(&cookie, link, eh)) return false;
    bool ok = elf_eh_gc_mark_section_fdes(link, section, eh, hook, &cookie);
    elf_link_cookie_free(&cookie, eh);
    if (!ok) return false;
  }
  if (quib_section* entry = elf_section_extra(info).eh_frame_entry_section; entry && !entry->gc_mark)
    elf_link_gc_mark_section(link, entry, hook);
  return true;
}

bool drain(quib_link_context* link, elf_gc_work_list& work) {
  work.draining = true;
  bool ok = true;
  while (ok && !work.marks.empty()) {
    elf_gc_work_list::mark next = work.marks.back();
    work.marks.pop_back();
    ok = follow_section(link, next.section, next.hook);
  }
  work.marks.clear();
  work.draining = false;
  return ok;
}

// Points the link at a work list for as long as the object lives.
struct scoped_work_list {
  elf_gc_work_list*& slot;
  elf_gc_work_list list;
  explicit scoped_work_list(quib_link_context* link) : slot(work_list_slot(link)) { slot = &list; }
  ~scoped_work_list() { slot = nullptr; }
  scoped_work_list(const scoped_work_list&) = delete;
  scoped_work_list& operator=(const scoped_work_list&) = delete;
};

// ---- roots and sweep ----

// The back end whose rules collect: the output's; for an output of another
// format (an image made from ELF objects), that of the first ELF input.
const elf_backend_hooks* collecting_backend(quib* output, quib_link_context* link) {
  if (quib_file_is_elf(output)) return elf_backend_of(output);
  for (quib* input = link->first_input; input; input = input->next_input)
    if (is_elf_object(input) && has_sections(input)) return elf_backend_of(input);
  return nullptr;
}

// The inputs collection looks at: ELF objects that have sections, of the
// table's kind that the back end can relocate into this output; with a table
// of another kind, those of the collecting back end.
template <class F>
bool for_each_collected_input(quib* output, quib_link_context* link, F&& f) {
  elf_link_table* table = elf_link_table_of(link);
  const elf_backend_hooks* bed = collecting_backend(output, link);
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_object(input) || !has_sections(input)) continue;
    bool collected = table ? elf_data(input)->target_id == table->table_id &&
                                 elf_backend_relocs_compatible(bed, input->target, output->target)
                           : elf_backend_of(input) == bed;
    if (!collected) continue;
    if (!f(input)) return false;
  }
  return true;
}

bool is_root(quib_link_context* link, quib* input, quib_section* s) {
  if (s->flags & QUIB_SEC_KEEP) return true;
  uint32_t type = type_of(s);
  if (relocatable(link) && (type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY || type == SHT_PREINIT_ARRAY)) return true;
  const elf_section_info* info = info_of(s);
  if (type == SHT_NOTE && !elf_section_extra(info).group_next && !elf_section_extra(info).link_order_target)
    return true;
  return (elf_data(input)->osabi_feature_uses & ELF_OSABI_USES_RETAIN) && (info->own_hdr.sh_flags & SHF_GNU_RETAIN);
}

// How far ahead a walk over gathered sections fetches their records.
constexpr size_t fetch_ahead = 8;

// The input's sections as the walk over the roots gathered them; empty when it
// did not gather them or the input gained sections since.  Walks go over the
// inputs in link order, so the gathered files are met in their order.
std::span<quib_section* const> gathered_sections(quib_link_context* link, const quib* input) {
  elf_gc_work_list* work = work_list_slot(link);
  if (!work || work->next_file >= work->files.size() || work->files[work->next_file].input != input) return {};
  const elf_gc_work_list::file_sections& f = work->files[work->next_file++];
  if (f.count != input->section_count) return {};
  return {work->sections.data() + f.first, f.count};
}

void restart_gathered_walk(quib_link_context* link) {
  if (elf_gc_work_list* work = work_list_slot(link)) work->next_file = 0;
}

// Speed hints: the section records a walk reads next, fetched some sections
// ahead of the one the walk is at.
[[gnu::always_inline]] inline void prefetch_section_flags(std::span<quib_section* const> list, size_t i) {
  if (i + fetch_ahead < list.size()) __builtin_prefetch(&list[i + fetch_ahead]->flags);
}
[[gnu::always_inline]] inline void prefetch_header_sections(const elf_file_data* d, uint32_t i) {
  if (i + 2 * fetch_ahead < d->shdr_count && d->shdrs[i + 2 * fetch_ahead])
    __builtin_prefetch(&d->shdrs[i + 2 * fetch_ahead]->section);
  if (i + fetch_ahead < d->shdr_count && d->shdrs[i + fetch_ahead] && d->shdrs[i + fetch_ahead]->section)
    __builtin_prefetch(&d->shdrs[i + fetch_ahead]->section->index);
}

// Calls f (returning false to stop) for each of the input's sections in list
// order: through the gathered array when there is one.
template <class F>
bool for_each_section(quib_link_context* link, quib* input, F&& f) {
  std::span<quib_section* const> list = gathered_sections(link, input);
  if (list.empty()) {
    for (quib_section* s = input->first_section; s; s = s->next)
      if (!f(s)) return false;
    return true;
  }
  for (size_t i = 0; i < list.size(); i++) {
    prefetch_section_flags(list, i);
    if (!f(list[i])) return false;
  }
  return true;
}

// Appends the input's sections to out in list order.  A section's index is its
// place in the list (an input's sections are only appended), so the sections
// made from headers are put in their places from the header table, whose
// entries do not depend on each other and are fetched ahead, instead of
// following each section's link; an input with sections that no header made
// (the linker's own) follows the list.
void gather_sections(quib* input, std::vector<quib_section*>& out) {
  size_t first = out.size();
  uint32_t count = input->section_count;
  out.resize(first + count, nullptr);
  quib_section** slots = out.data() + first;
  const elf_file_data* d = elf_data(input);
  uint32_t placed = 0;
  for (uint32_t i = 0; i < d->shdr_count; i++) {
    prefetch_header_sections(d, i);
    const elf_ishdr* h = d->shdrs[i];
    quib_section* s = h ? h->section : nullptr;
    if (!s || s->owner != input || s->index < 0 || static_cast<uint32_t>(s->index) >= count || slots[s->index])
      continue;
    slots[s->index] = s;
    placed++;
  }
  if (placed == count) return;
  out.resize(first);
  for (quib_section* s = input->first_section; s; s = s->next) out.push_back(s);
}

[[gnu::always_inline]] inline void prefetch_root_facts(quib_section* const* list, uint32_t count, uint32_t i) {
  if (i + 2 * fetch_ahead < count) __builtin_prefetch(&list[i + 2 * fetch_ahead]->format_data);
  if (i + fetch_ahead < count)
    if (const elf_section_info* coming = info_of(list[i + fetch_ahead])) __builtin_prefetch(&coming->own_hdr.sh_type);
}

// The input's sections are gathered first and then tested from the array,
// with the section data a test reads fetched ahead.
bool mark_roots(quib* output, quib_link_context* link, elf_gc_mark_hook hook, elf_gc_work_list& work) {
  work.sections.clear();
  work.files.clear();
  return for_each_collected_input(output, link, [&](quib* input) {
    auto first = static_cast<uint32_t>(work.sections.size());
    gather_sections(input, work.sections);
    auto count = static_cast<uint32_t>(work.sections.size() - first);
    work.files.push_back({input, first, count});
    quib_section* const* list = work.sections.data() + first;
    for (uint32_t i = 0; i < count; i++) {
      prefetch_root_facts(list, count, i);
      quib_section* s = list[i];
      if (!s->gc_mark && !(s->flags & QUIB_SEC_EXCLUDE) && is_root(link, input, s) &&
          !elf_link_gc_mark_section(link, s, hook))
        return false;
    }
    return true;
  });
}

void sweep(quib* output, quib_link_context* link) {
  restart_gathered_walk(link);
  for_each_collected_input(output, link, [&](quib* input) {
    return for_each_section(link, input, [&](quib_section* s) {
      if (s->flags & QUIB_SEC_GROUP) {
        quib_section* first = elf_section_extra(s).group_next;
        s->gc_mark = first && first->gc_mark;
      }
      if (s->gc_mark || (s->flags & QUIB_SEC_EXCLUDE)) return true;
      s->flags |= QUIB_SEC_EXCLUDE;
      if (link->print_gc_sections && s->size != 0)
        _quib_report("removing unused section '%pA' in file '%pB'", s, input);
      return true;
    });
  });
}

// .sframe describes code the way a parsed .eh_frame does: it stays without
// keeping that code alive, and the descriptors of removed code are dropped
// when discarded sections are edited after layout.
void keep_sframe_sections(quib* output, quib_link_context* link) {
  for_each_collected_input(output, link, [](quib* input) {
    for (quib_section* s = quib_section_by_name(input, ".sframe"); s; s = quib_section_next_same_name(nullptr, s))
      s->gc_mark = 1;
    return true;
  });
}

struct dynamic_ref_walk {
  quib_link_context* link;
  bool (*hook)(elf_link_sym* entry, quib_link_context* link);
};

bool call_dynamic_ref_hook(quib_link_sym* entry, void* data) {
  auto* walk = static_cast<dynamic_ref_walk*>(data);
  return walk->hook(static_cast<elf_link_sym*>(entry), walk->link);
}

// Parses each input's .eh_frame so that its FDEs can be followed one by one.
void parse_eh_frames(quib_link_context* link) {
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_object(input) || !has_sections(input)) continue;
    for (quib_section* s = quib_section_by_name(input, ".eh_frame"); s; s = quib_section_next_same_name(nullptr, s)) {
      elf_reloc_cookie cookie{};
      if (!elf_link_cookie_init(&cookie, link, s)) break;
      elf_eh_frame_parse(input, link, s, &cookie);
      if (s->sec_info_type == QUIB_SEC_INFO_EH_FRAME && !(s->flags & QUIB_SEC_LINKER_CREATED))
        elf_data(input)->eh_frame_section = s;
      elf_link_cookie_free(&cookie, s);
    }
  }
}

// ---- extra sections ----

// Whether some section along the chain of linked-to sections from s is marked.
// Visited sections carry the linked mark for the walk, so a loop ends.
bool linked_to_marked(quib_section* s, std::vector<quib_section*>& visited) {
  visited.clear();
  bool found = false;
  for (quib_section* l = elf_section_extra(s).link_order_target; l && !l->linker_mark;
       l = elf_section_extra(l).link_order_target) {
    if (l->gc_mark) {
      found = true;
      break;
    }
    l->linker_mark = 1;
    visited.push_back(l);
  }
  for (quib_section* l : visited) l->linker_mark = 0;
  return found;
}

// Marks every member of a group made only of debugging sections, or only of
// sections neither allocated, loaded nor relocated.
void mark_debug_or_special_group(quib_section* group) {
  quib_section* first = elf_section_extra(group).group_next;
  if (!first) return;
  bool debug = true, special = true;
  quib_section* m = first;
  do {
    if (!is_debug_section(m)) debug = false;
    if (m->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_RELOC)) special = false;
    m = elf_section_extra(m).group_next;
  } while (m && m != first && (debug || special));
  if (!debug && !special) return;
  m = first;
  do {
    m->gc_mark = 1;
    m = elf_section_extra(m).group_next;
  } while (m && m != first);
}

// Unmarks the debugging sections named after an unkept code section of the
// same file (.debug_line.text.foo goes with .text.foo).
void drop_fragmented_debug(quib* input) {
  std::unordered_set<std::string_view> dropped_code;
  for (quib_section* s = input->first_section; s; s = s->next)
    if ((s->flags & QUIB_SEC_CODE) && !s->gc_mark) dropped_code.insert(s->name);
  if (dropped_code.empty()) return;
  for (quib_section* d = input->first_section; d; d = d->next) {
    if (!d->gc_mark || !is_debug_section(d)) continue;
    std::string_view name = d->name;
    for (size_t i = 1; i < name.size(); i++)
      if (dropped_code.count(name.substr(i))) {
        d->gc_mark = 0;
        break;
      }
  }
}

// A section the second pass over a file looks at: a group, a debugging
// section, or one neither allocated, loaded nor relocated.
bool second_pass_candidate(const quib_section* s) {
  return (s->flags & QUIB_SEC_GROUP) || is_debug_section(s) ||
         !(s->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_RELOC));
}

bool mark_extra_sections_of(quib_link_context* link, quib* input, elf_gc_mark_hook hook,
                            std::vector<quib_section*>& visited, std::vector<quib_section*>& candidates) {
  bool kept_code = false, fragmented_debug = false, kept_debug = false;
  // Most inputs have no patchable-entries section: one lookup by name spares
  // reading the name of each section.
  bool patchable = quib_section_by_name(input, "__patchable_function_entries") != nullptr;
  // Without linked-to sections no unmarked section's chain need be followed.
  bool linked = elf_data(input)->link_order_sections;
  // The later passes look at few of the sections: those are gathered here, in
  // section order, so that only the first pass walks every section.
  candidates.clear();
  bool ok = for_each_section(link, input, [&](quib_section* s) {
    if (s->flags & QUIB_SEC_LINKER_CREATED) {
      s->gc_mark = 1;
    } else if (s->gc_mark && (s->flags & QUIB_SEC_ALLOC)) {
      // One such section that is not a note is enough.
      if (!kept_code) kept_code = type_of(s) != SHT_NOTE;
    } else if (!s->gc_mark && linked && linked_to_marked(s, visited)) {
      if (!elf_link_gc_mark_section(link, s, hook)) return false;
    }
    if (second_pass_candidate(s)) candidates.push_back(s);
    if (!fragmented_debug && is_debug_section(s) && strncmp(s->name, ".debug_line.", 12) == 0)
      fragmented_debug = true;
    else if (patchable && strcmp(s->name, "__patchable_function_entries") == 0 &&
             !elf_section_extra(s).link_order_target)
      client_error(link, "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", input, s);
    return true;
  });
  if (!ok) return false;
  if (!kept_code) return true;
  for (quib_section* s : candidates) {
    if (s->flags & QUIB_SEC_GROUP)
      mark_debug_or_special_group(s);
    else if (!elf_section_extra(s).group_next && !elf_section_extra(s).link_order_target)
      s->gc_mark = 1;
    if (s->gc_mark && is_debug_section(s)) kept_debug = true;
  }
  if (fragmented_debug) drop_fragmented_debug(input);
  if (!kept_debug) return true;
  elf_gc_work_list* work = work_list_slot(link);
  bool all_debug_marked = true;
  for (const quib_section* s : candidates)
    if (is_debug_section(s) && !s->gc_mark) all_debug_marked = false;
  if (work && all_debug_marked) work->debug_marked_input = input;
  for (quib_section* s : candidates)
    if (ok && s->gc_mark && is_debug_section(s)) ok = elf_link_gc_mark_section(link, s, elf_link_gc_mark_debug_reloc);
  if (work) work->debug_marked_input = nullptr;
  return ok;
}

// ---- vtables ----

elf_vtable_info* vtable_record(quib* input, quib_link_context* link, elf_link_sym* entry) {
  elf_link_sym_extra* extra = elf_link_extra_for(link->link_table, entry);
  if (!extra->vtable_or_section) {
    extra->vtable_or_section = quib_pool_zalloc(input, sizeof(elf_vtable_info));
    if (elf_link_table* table = elf_link_table_of(link)) table->vtables_recorded = true;
  }
  return static_cast<elf_vtable_info*>(extra->vtable_or_section);
}

// The largest vtable an entry of an undefined symbol may claim: its section is
// not known yet, so a hostile addend must not size the slot array.
constexpr uint64_t undefined_vtable_limit = uint64_t{1} << 20;

// The bytes a VTENTRY addend may reach into the vtable symbol's section.
uint64_t vtable_room(const elf_link_sym* entry) {
  if (!quib_link_sym_defined(entry) || quib_is_std_section(entry->section)) return undefined_vtable_limit;
  const quib_section* s = entry->section;
  uint64_t size = s->raw_size > s->size ? s->raw_size : s->size;
  return entry->value < size ? size - entry->value : 0;
}

// ---- INPUT_SECTION_FLAGS ----

struct named_flag {
  const char* name;
  uint64_t value;
};
constexpr named_flag section_flag_names[] = {
    {"SHF_WRITE", SHF_WRITE},           {"SHF_ALLOC", SHF_ALLOC},
    {"SHF_EXECINSTR", SHF_EXECINSTR},   {"SHF_MERGE", SHF_MERGE},
    {"SHF_STRINGS", SHF_STRINGS},       {"SHF_INFO_LINK", SHF_INFO_LINK},
    {"SHF_LINK_ORDER", SHF_LINK_ORDER}, {"SHF_OS_NONCONFORMING", SHF_OS_NONCONFORMING},
    {"SHF_GROUP", SHF_GROUP},           {"SHF_TLS", SHF_TLS},
    {"SHF_MASKOS", 0xff00000},          {"SHF_EXCLUDE", SHF_EXCLUDE},
};

// ---- links into a table of another kind ----

// Whether a link-table entry is a __start_ or __stop_ symbol the link defined
// for the sections of a name: at the start of the first of them, named after it.
bool is_start_stop_entry(const quib_link_sym* entry, quib_link_context* link) {
  if (entry->script_defined || entry->value != 0 || !entry->string || quib_is_std_section(entry->section)) return false;
  std::string_view name = entry->string;
  char lead = link->output ? quib_file_leading_char(link->output) : 0;
  if (lead && !name.empty() && name[0] == lead) name.remove_prefix(1);
  for (std::string_view prefix : {std::string_view("__start_"), std::string_view("__stop_")})
    if (name.substr(0, prefix.size()) == prefix && name.substr(prefix.size()) == entry->section->name) return true;
  return false;
}

// The section a relocation against a global symbol keeps when the link table
// is not the ELF linker's: that of the entry the symbol was added as.  A
// debugging section keeps only debugging sections, as through the debug hook.
quib_section* other_table_reloc_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook,
                                        elf_reloc_cookie* cookie, uint64_t index, bool* start_stop) {
  quib_link_sym** globals = elf_data(cookie->input)->generic_link_symbols;
  quib_link_sym* entry = nullptr;
  if (globals && index >= cookie->global_offset && index < symbol_entries(cookie->input))
    entry = globals[index - cookie->global_offset];
  if (!entry) {
    client_error(link, "%F%P: corrupt input: %pB\n", section->owner);
    return nullptr;
  }
  while (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING) entry = entry->link_target;
  if (!quib_link_sym_defined(entry)) return nullptr;
  if (hook == elf_link_gc_mark_debug_reloc && !(entry->section->flags & QUIB_SEC_DEBUGGING)) return nullptr;
  if (is_start_stop_entry(entry, link)) {
    if (link->start_stop_gc) return nullptr;
    // The sections of the name are all kept, the first time the symbol is met.
    elf_gc_work_list* work = work_list_slot(link);
    if (start_stop && (!work || work->start_stop_followed.insert(entry).second)) *start_stop = true;
  }
  return entry->section;
}

}  // namespace

// ---- the collection ----

// An image output (raw binary, the hex formats) links its ELF inputs into the
// generic table: their sections are collected by the same rules, with the
// back end of the inputs.  The hooks that read the ELF linker's entries (the
// back end's own, the vtable and dynamic-symbol walks, the .eh_frame parse)
// have nothing to read there and are left out.
bool elf_link_gc_sections(quib* output, quib_link_context* link) {
  const elf_backend_hooks* bed = collecting_backend(output, link);
  elf_link_table* table = elf_link_table_of(link);
  bool other_table = !table && link->link_table && !quib_file_is_elf(output);
  if (!bed || !bed->flags.gc_supported || (!table && !other_table)) {
    _quib_report("warning: gc-sections option ignored");
    return true;
  }
  elf_gc_mark_hook hook = elf_link_gc_reloc_target_default;
  if (table) {
    (bed->gc_keep ? bed->gc_keep : elf_link_gc_keep_listed_symbols)(link);
    if (link->eh_frame_hdr != compact_eh_frame_hdr) parse_eh_frames(link);

    // Two walks over every symbol, for links whose relocations recorded vtables.
    bool ok = true;
    if (table->vtables_recorded) quib_link_table_walk(table, elf_link_gc_propagate_vtable_entries, &ok);
    if (ok && table->vtables_recorded) quib_link_table_walk(table, elf_link_gc_smash_vtentry_relocs, &ok);
    if (!ok) return false;

    if (table->dynamic_sections_created || link->gc_keep_exported) {
      dynamic_ref_walk walk{link,
                            bed->gc_mark_dynamic_ref ? bed->gc_mark_dynamic_ref : elf_link_gc_keep_dynamic_symbol};
      quib_link_table_walk(table, call_dynamic_ref_hook, &walk);
    }
    hook = elf_backend_gc_mark_hook(bed);
  } else {
    elf_link_gc_keep_listed_symbols(link);
  }

  scoped_work_list work(link);
  if (!mark_roots(output, link, hook, work.list)) return false;
  auto mark_extra =
      table && bed->gc_mark_extra_sections ? bed->gc_mark_extra_sections : elf_link_gc_mark_extra_sections;
  if (!mark_extra(link, hook)) return false;
  keep_sframe_sections(output, link);
  sweep(output, link);
  return true;
}

bool elf_link_gc_mark_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook) {
  section->gc_mark = 1;
  if (!work_list_slot(link)) {
    // A mark outside a collection pass has a list of its own.
    scoped_work_list work(link);
    return elf_link_gc_mark_section(link, section, hook);
  }
  elf_gc_work_list& work = *work_list_slot(link);
  work.marks.push_back({section, hook});
  return work.draining || drain(link, work);
}

bool elf_link_gc_mark_reloc(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook,
                            elf_reloc_cookie* cookie) {
  bool start_stop = false;
  quib_section* kept = elf_link_gc_reloc_section(link, section, hook, cookie, &start_stop);
  while (kept) {
    if (!kept->gc_mark && !quib_is_std_section(kept)) {
      if (!is_elf_object(kept->owner) || (kept->owner->flags & QUIB_F_DYNAMIC))
        kept->gc_mark = 1;
      else if (!elf_link_gc_mark_section(link, kept, hook))
        return false;
    }
    if (!start_stop) break;
    kept = quib_section_next_same_name(kept->owner, kept);
  }
  return true;
}

quib_section* elf_link_gc_reloc_section(quib_link_context* link, quib_section* section, elf_gc_mark_hook hook,
                                        elf_reloc_cookie* cookie, bool* start_stop) {
  elf_irela* reloc = cookie->reloc;
  uint64_t index = reloc->r_info >> cookie->symbol_shift;
  if (index == 0) return nullptr;
  if (elf_isym* symbol = local_symbol_of(cookie, index)) return hook(section, link, reloc, nullptr, symbol);

  if (!elf_link_table_of(link)) return other_table_reloc_section(link, section, hook, cookie, index, start_stop);
  elf_link_sym* entry = nullptr;
  uint64_t total = symbol_entries(cookie->input);
  if (cookie->global_symbols && index >= cookie->global_offset && index < total)
    entry = cookie->global_symbols[index - cookie->global_offset];
  if (!entry) {
    client_error(link, "%F%P: corrupt input: %pB\n", section->owner);
    return nullptr;
  }
  while (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING)
    entry = static_cast<elf_link_sym*>(entry->link_target);
  bool was_marked = entry->gc_mark;
  entry->gc_mark = 1;
  for (elf_link_sym* alias = entry;
       alias->weak_alias && elf_link_extra(alias).alias && elf_link_extra(alias).alias != entry;) {
    alias = elf_link_extra(alias).alias;
    alias->gc_mark = 1;
  }
  if (entry->start_stop && !entry->script_defined) {
    // Under start/stop gc no reference keeps the section, however many
    // relocations (a SPARC address takes two) name the symbol.
    if (link->start_stop_gc) return nullptr;
    if (!was_marked && start_stop) {
      *start_stop = true;
      return static_cast<quib_section*>(elf_link_extra(entry).vtable_or_section);
    }
  }
  return hook(section, link, reloc, entry, nullptr);
}

// ---- back-end defaults ----

quib_section* elf_link_gc_reloc_target_default(quib_section* section, quib_link_context*, elf_irela*,
                                               elf_link_sym* entry, elf_isym* symbol) {
  if (entry) {
    if (quib_link_sym_defined(entry)) return entry->section;
    return entry->state == QUIB_LINK_COMMON ? quib_com_section : nullptr;
  }
  return symbol ? elf_section_from_index(section->owner, symbol->st_shndx) : nullptr;
}

bool elf_link_gc_mark_extra_sections(quib_link_context* link, elf_gc_mark_hook hook) {
  std::vector<quib_section*> visited, candidates;
  restart_gathered_walk(link);
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_object(input) || !has_sections(input)) continue;
    if (!mark_extra_sections_of(link, input, hook, visited, candidates)) return false;
  }
  return true;
}

bool elf_link_gc_keep_dynamic_symbol(elf_link_sym* entry, quib_link_context* link) {
  if (!quib_link_sym_defined(entry)) return true;
  if (entry->start_stop && !entry->script_defined && link->start_stop_gc) return true;
  bool keep = entry->dyn_ref && !entry->forced_local;
  if (!keep && (entry->obj_def || elf_link_common_definition(entry))) {
    uint8_t visibility = elf_visibility(entry->st_other);
    bool executable = quib_link_executable(link);
    auto* list = static_cast<const quib_dynamic_list*>(link->dynamic_list);
    bool exported = !executable || link->gc_keep_exported || link->export_dynamic ||
                    (entry->make_dynamic && quib_dynamic_list_matches(list, entry->string));
    bool not_hidden_by_version = entry->version_state >= ELF_VERSION_VERSIONED ||
                                 !quib_version_script_hides_symbol(link->version_info, entry->string);
    keep = visibility != ELF_VISIBILITY_INTERNAL && visibility != ELF_VISIBILITY_HIDDEN && exported &&
           not_hidden_by_version;
  }
  if (keep) entry->section->flags |= QUIB_SEC_KEEP;
  return true;
}

void elf_link_gc_keep_listed_symbols(quib_link_context* link) {
  for (const char* name : link->gc_roots) {
    quib_link_sym* entry = quib_link_table_lookup(link->link_table, name, false, false, false);
    if (entry && quib_link_sym_defined(entry) && !quib_is_std_section(entry->section))
      entry->section->flags |= QUIB_SEC_KEEP;
  }
}

// ---- vtable records ----

bool elf_link_record_vtable_inherit(quib* input, quib_link_context* link, quib_section* section, elf_link_sym* parent,
                                    uint64_t offset) {
  elf_file_data* d = elf_data(input);
  uint64_t total = symbol_entries(input);
  uint64_t locals = d->symtab_unordered ? 0 : d->symtab_hdr.sh_info;
  uint64_t count = locals < total ? total - locals : 0;
  elf_link_sym* child = nullptr;
  for (uint64_t i = 0; d->link_symbols && i < count && !child; i++) {
    elf_link_sym* e = d->link_symbols[i];
    if (e && quib_link_sym_defined(e) && !e->start_stop && e->section == section && e->value == offset) child = e;
  }
  if (!child)
    return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB: %pA+%#llx: no symbol found for INHERIT", input, section,
                      static_cast<unsigned long long>(offset));
  elf_vtable_info* vt = vtable_record(input, link, child);
  if (!vt) return false;
  vt->parent = parent ? parent : elf_vtable_no_parent();
  return true;
}

bool elf_link_record_vtable_entry(quib* input, quib_link_context* link, quib_section* section, elf_link_sym* entry,
                                  uint64_t addend) {
  if (!entry || entry->start_stop || addend >= vtable_room(entry))
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: section '%pA': corrupt VTENTRY entry", input, section);
  elf_vtable_info* vt = vtable_record(input, link, entry);
  if (!vt) return false;
  const elf_backend_hooks* bed = elf_backend_of(input);
  uint32_t log2 = (bed ? bed->class_table : &elf32_class_table)->file_align_log2;
  uint64_t align = uint64_t{1} << log2;
  if (addend >= vt->size) {
    uint64_t size = entry->sym_size;
    if (!quib_link_sym_defined(entry) || addend >= size) size = addend + align;
    size = (size + align - 1) & ~(align - 1);
    uint64_t slots = size >> log2;
    auto* block = static_cast<bool*>(quib_pool_zalloc(input, slots + 1));
    if (!block) return false;
    if (vt->used) {
      block[0] = vt->used[-1];
      memcpy(block + 1, vt->used, vt->size >> log2);
    }
    vt->used = block + 1;
    vt->size = size;
  }
  vt->used[addend >> log2] = true;
  return true;
}

// ---- after collection ----

bool elf_link_gc_sweep_symbol(quib_link_sym* link_entry, void* data) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  auto* state = static_cast<elf_gc_sweep_state*>(data);
  bool lost = undefined(entry) || (quib_link_sym_defined(entry) &&
                                   !((entry->obj_def || elf_link_common_definition(entry)) && entry->section->gc_mark));
  if (!entry->gc_mark && lost) {
    state->hide_symbol(state->link, entry, true);
    entry->obj_def = 0;
    entry->obj_ref = 0;
    entry->obj_ref_strong = 0;
  }
  return true;
}

bool elf_link_gc_finalize_got(quib* output, quib_link_context* link) {
  quib_assert(output == link->output);
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  const elf_backend_hooks* bed = elf_backend_of(output);
  // No ELF flavour of this library keeps the GOT header in .got.plt.
  uint64_t offset = bed->got_header_size;
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_object(input)) continue;
    elf_file_data* d = elf_data(input);
    auto* counts = static_cast<int64_t*>(d->local_got_data);
    if (!counts) continue;
    uint64_t locals = std::min<uint64_t>(d->symtab_hdr.sh_info, symbol_entries(input));
    for (uint64_t j = 0; j < locals; j++) {
      if (counts[j] > 0) {
        counts[j] = static_cast<int64_t>(offset);
        offset += elf_backend_got_elt_size(bed, output, link, nullptr, input, j);
      } else {
        counts[j] = -1;
      }
    }
  }
  elf_got_offset_state state{offset, link};
  quib_link_table_walk(table, elf_link_gc_assign_got_offset, &state);
  return true;
}

bool elf_link_gc_final_link(quib* output, quib_link_context* link) {
  return elf_link_gc_finalize_got(output, link) && quib_elf_final_link(output, link);
}

// ---- INPUT_SECTION_FLAGS ----

bool elf_link_check_input_section_flags(quib_link_context* link, quib_flag_info* request, quib_section* section) {
  if (!request) return true;
  if (!request->flags_initialized) {
    const elf_backend_hooks* bed = link->output ? elf_backend_of(link->output) : nullptr;
    uint32_t with = 0, without = 0;
    for (quib_flag_info_list* f = request->flag_list; f; f = f->next) {
      uint64_t value = bed ? elf_backend_section_flag_by_name(bed, f->name) : 0;
      for (const named_flag& n : section_flag_names)
        if (!value && strcmp(f->name, n.name) == 0) value = n.value;
      f->valid = value != 0;
      if (!f->valid) {
        client_error(link, "unrecognized INPUT_SECTION_FLAG %s\n", f->name);
        return false;
      }
      (f->with ? with : without) |= static_cast<uint32_t>(value);
    }
    request->flags_initialized = true;
    request->only_with_flags |= with;
    request->not_with_flags |= without;
  }
  const quib* owner = section->owner;
  uint64_t sh_flags = owner && owner->target && owner->target->flavour == QUIB_FLAVOUR_ELF && section->format_data
                          ? info_of(section)->own_hdr.sh_flags
                          : 0;
  return (sh_flags & request->only_with_flags) == request->only_with_flags && (sh_flags & request->not_with_flags) == 0;
}
