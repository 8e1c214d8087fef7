// Input-section matching and sorting.  Each wild statement's patterns go into
// an index (literal prefixes and exact names in a trie, the rest at the root)
// so that a section is tested only against statements that may match it; the
// matches are then ordered and attached to output sections.
#include "ek/layout/eklang-wild.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/ekexp.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/archive/archive.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "support/alloc.h"
#include "support/filenames.h"
#include "support/host.h"
#include "support/wildcard.h"

namespace {

const ek_script_position* const here = nullptr;  // %pS: where the scanner is

// How far ahead a walk over sections fetches their records.
constexpr size_t fetch_ahead = 8;

// The speed hints of the walks over sections.  (Always inlined: g++ drops the
// calls of a helper that only prefetches when it leaves it out of line.)

// The fields of a matched section that a visit of its match reads.
[[gnu::always_inline]] inline void prefetch_match_section(const lang_section_match_statement* m) {
  const quib_section* coming = m->section;
  __builtin_prefetch(&coming->name);
  __builtin_prefetch(&coming->flags);
  __builtin_prefetch(&coming->align_power);
  __builtin_prefetch(&coming->input_next);
}

// Ahead of the visit of matches[i] (of n): the match record two strides on,
// and the section of the one a stride on, whose record has come by then.
[[gnu::always_inline]] inline void prefetch_matches_ahead(const std::vector<lang_section_match_statement*>* matches,
                                                          size_t n, size_t i) {
  if (i + 2 * fetch_ahead < n) __builtin_prefetch(&(*matches)[i + 2 * fetch_ahead]->section);
  if (i + fetch_ahead < n) prefetch_match_section((*matches)[i + fetch_ahead]);
}

// A second cursor a stride ahead of a walk along a statement's list of
// matches, fetching their sections' records.
struct match_prefetcher {
  lang_statement* ahead;
  explicit match_prefetcher(lang_statement* head) : ahead(head) {
    for (size_t i = 0; ahead && i < fetch_ahead; i++) ahead = ahead->next;
  }
  // Before each visit.
  [[gnu::always_inline]] void step() {
    if (!ahead) return;
    prefetch_match_section(lang_record<lang_section_match_statement>(ahead));
    ahead = ahead->next;
  }
};

// While a file's section is matched: the next section's name, and the record
// of the one after it.
[[gnu::always_inline]] inline void prefetch_next_section(const quib_section* section) {
  if (const quib_section* next = section->next) {
    __builtin_prefetch(next->name);
    __builtin_prefetch(next->next);
  }
}

// ---- the pattern index ----
// A statement as the index holds it: its creation number keeps the order of
// attachment when candidates from several places are merged.
struct wild_ref {
  uint32_t seq;
  lang_wild_statement* wild;
  uint32_t matches;  // the statement's array of matches
};

// A node of the trie stands for the characters on its path; the child of
// character 0 ends a name, and holds the statements with that exact name.
struct trie_node {
  std::vector<std::pair<char, uint32_t>> children;  // character, node index
  std::vector<wild_ref> wilds;
  uint32_t parent = 0;
  // The statements a name whose walk ends here is tested against: the root's
  // and those of every node from the root to here, by creation number, each once.
  std::vector<wild_ref> candidates;
};

// A file as the last matching of every input saw it: a file only gains
// sections at its end, so the same count and last section mean the same sections.
struct matched_file {
  const quib* file;
  const quib_section* last;
  uint32_t section_count;
};

struct wild_index {
  uint32_t next_seq = 0;
  std::vector<wild_ref> root;  // no literal prefix: tested against every section
  std::vector<trie_node> trie = std::vector<trie_node>(1);
  bool candidates_settled = false;  // every node's candidates are made for the statements attached
  // The last walk: the characters it went along and the one it stopped at,
  // and the node it ended on.  Neighbouring sections' names (.text.f1,
  // .text.f2) mostly walk the same way.
  std::string last_walk;
  uint32_t last_node = 0;
  // The files the last matching of every input visited, in order, and the
  // statements the index held then; matched_seq is none before any.
  std::vector<matched_file> matched_files;
  uint32_t matched_seq = UINT32_MAX;
  // While only new sections are matched: their matches by statement, in order,
  // to be spliced into the statements' lists (a deque: the lists stay put).
  std::deque<std::pair<lang_wild_statement*, lang_statement_list>>* pending = nullptr;
  // The sections of each file the last matching of every input gathered, in
  // list order, for the later walks over every section.
  std::vector<quib_section*> gathered;
  std::unordered_map<const quib*, std::pair<size_t, uint32_t>> gathered_files;  // first, count
  // Each statement's matches in list order, so that the walks over a
  // statement's matches go through an array and fetch ahead instead of
  // following the list (its records lie far apart); matches_of gives a
  // statement's array.
  std::vector<std::vector<lang_section_match_statement*>> match_arrays;
  std::unordered_map<const lang_wild_statement*, uint32_t> matches_of;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_index_state : wild_index {};

void lang_wild_run_part(ek_run* run, bool make) { ek_run_part(run->index_state, make); }

namespace {

wild_index& index_state() { return *ek_current_run->index_state; }

uint32_t trie_child(uint32_t node, char c, bool create) {
  for (auto& [ch, child] : index_state().trie[node].children)
    if (ch == c) return child;
  if (!create) return 0;
  auto child = static_cast<uint32_t>(index_state().trie.size());
  index_state().trie.emplace_back();
  index_state().trie[child].parent = node;
  index_state().trie[node].children.emplace_back(c, child);
  return child;
}

void add_once(std::vector<wild_ref>& list, wild_ref ref) {
  if (list.empty() || list.back().wild != ref.wild) list.push_back(ref);
}

// Makes every node's candidates from its parent's and its own statements
// (a node comes after its parent in the trie).
void settle_candidates() {
  std::vector<trie_node>& trie = index_state().trie;
  for (uint32_t n = 0; n < trie.size(); n++) {
    const std::vector<wild_ref>& inherited = n == 0 ? index_state().root : trie[trie[n].parent].candidates;
    std::vector<wild_ref>& out = trie[n].candidates;
    out.clear();
    std::merge(inherited.begin(), inherited.end(), trie[n].wilds.begin(), trie[n].wilds.end(), std::back_inserter(out),
               [](const wild_ref& a, const wild_ref& b) { return a.seq < b.seq; });
    out.erase(std::unique(out.begin(), out.end(), [](const wild_ref& a, const wild_ref& b) { return a.seq == b.seq; }),
              out.end());
  }
  index_state().candidates_settled = true;
}

// Every statement whose literal prefix lies on the name's path or whose
// literal pattern is the name, in attachment order, each once.
const std::vector<wild_ref>& candidates(const char* name) {
  std::string& last = index_state().last_walk;
  if (!index_state().candidates_settled) {
    settle_candidates();
    last.clear();
  } else if (!last.empty() && strncmp(name, last.data(), last.size()) == 0) {
    return index_state().trie[index_state().last_node].candidates;
  }
  uint32_t node = 0;
  const char* p = name;
  for (; *p; ++p) {
    uint32_t child = trie_child(node, *p, false);
    if (child == 0) break;
    node = child;
  }
  if (*p == '\0')
    if (uint32_t end = trie_child(node, '\0', false)) node = end;
  last.assign(name, static_cast<size_t>(p - name) + 1);
  index_state().last_node = node;
  return index_state().trie[node].candidates;
}

// ---- file patterns ----
const char* file_name_of(const lang_input_statement* input) {
  return input->filename ? input->filename : (input->the_quib ? input->the_quib->name : "");
}

quib* archive_of(const lang_input_statement* input) { return input->the_quib ? input->the_quib->container : nullptr; }

// "archive:member": the member part (after the separator) is empty or matches
// the file; the archive part is empty exactly for a file outside archives and
// otherwise matches the archive's name.
bool archive_pattern_matches(const char* pattern, const char* separator, const lang_input_statement* input) {
  const char* member = separator + 1;
  if (*member && lang_name_matches(member, file_name_of(input)) != 0) return false;
  quib* archive = archive_of(input);
  if (separator == pattern) return archive == nullptr;
  if (!archive) return false;
  std::string archive_pattern(pattern, static_cast<size_t>(separator - pattern));
  return lang_name_matches(archive_pattern.c_str(), archive->name) == 0;
}

bool file_pattern_matches(const char* pattern, const lang_input_statement* input) {
  if (!pattern) return true;
  if (const char* separator = lang_archive_separator(pattern))
    return archive_pattern_matches(pattern, separator, input);
  if (strpbrk(pattern, "?*[")) return wildcard_match(pattern, file_name_of(input), 0) == 0;
  if (input->local_sym_name && filename_compare(pattern, input->local_sym_name) == 0) return true;
  quib* archive = archive_of(input);
  if (archive && archive->client_data) {
    auto* owner = static_cast<lang_input_statement*>(archive->client_data);
    if (owner->local_sym_name && filename_compare(pattern, owner->local_sym_name) == 0) return true;
  }
  return false;
}

bool file_excluded(const lang_name_list* list, const lang_input_statement* input) {
  for (; list; list = list->next) {
    if (const char* separator = lang_archive_separator(list->name)) {
      if (archive_pattern_matches(list->name, separator, input)) return true;
      continue;
    }
    if (lang_name_matches(list->name, file_name_of(input)) == 0) return true;
    quib* archive = archive_of(input);
    if (archive && lang_name_matches(list->name, archive->name) == 0) return true;
  }
  return false;
}

// ---- section patterns ----
// The literal prefix and suffix decide most names before any wildcard matching.
bool spec_matches(const lang_section_spec* spec, const char* name, size_t length) {
  if (!spec->pattern) return true;
  const char* pattern = spec->pattern;
  if (spec->prefix_length == spec->pattern_length)
    return length == spec->pattern_length && memcmp(pattern, name, length) == 0;
  size_t prefix = spec->prefix_length;
  size_t suffix = spec->suffix_length;
  // A name shorter than prefix and suffix together can match neither.
  if (length < prefix + suffix) return false;
  if (memcmp(pattern, name, prefix) != 0) return false;
  if (memcmp(pattern + spec->pattern_length - suffix, name + length - suffix, suffix) != 0) return false;
  if (prefix + 1 + suffix == spec->pattern_length && pattern[prefix] == '*') return true;
  return wildcard_match(pattern + prefix, name + prefix, 0) == 0;
}

// The list a new match of w goes to: w's own, or its pending list.
lang_statement_list* match_list(lang_wild_statement* w) {
  auto* pending = index_state().pending;
  if (!pending) return &w->matched_sections;
  for (auto& [wild, list] : *pending)
    if (wild == w) return &list;
  pending->emplace_back(w, lang_statement_list{});
  lang_statement_list* list = &pending->back().second;
  lang_list_init(list);
  return list;
}

void record_match(const wild_ref& ref, quib_section* section, lang_section_spec* spec, lang_input_statement* input) {
  auto* m = lang_record<lang_section_match_statement>(
      lang_new_statement_in(sizeof(lang_section_match_statement), stmt_section_match, match_list(ref.wild)));
  m->section = section;
  m->pattern = spec;
  m->input = input;
  if (!index_state().pending) index_state().match_arrays[ref.matches].push_back(m);
}

void test_wild(const wild_ref& ref, lang_input_statement* input, quib_section* section, size_t name_length) {
  lang_wild_statement* w = ref.wild;
  if (!file_pattern_matches(w->filename, input)) return;
  if (file_excluded(w->exclude_files, input)) return;
  if (!w->section_list) {
    record_match(ref, section, nullptr, input);
    return;
  }
  for (lang_section_spec* spec = w->section_list; spec; spec = spec->next)
    if (spec_matches(spec, section->name, name_length) && !file_excluded(spec->exclude_files, input))
      record_match(ref, section, spec, input);
}

// The statement's array of matches, or none when it does not hold the list.
std::vector<lang_section_match_statement*>* match_array_of(const lang_wild_statement* w) {
  auto it = index_state().matches_of.find(w);
  if (it == index_state().matches_of.end()) return nullptr;
  std::vector<lang_section_match_statement*>& matches = index_state().match_arrays[it->second];
  const lang_statement_list& list = w->matched_sections;
  bool holds = matches.empty() ? !list.head : list.head == matches.front() && list.tail == &matches.back()->next;
  return holds ? &matches : nullptr;
}

// Calls visit for each of the statement's matches in order, with the records
// it reads fetched ahead.
template <class F>
void for_each_match(lang_wild_statement* w, F&& visit) {
  if (const std::vector<lang_section_match_statement*>* matches = match_array_of(w)) {
    size_t n = matches->size();
    for (size_t i = 0; i < n; i++) {
      prefetch_matches_ahead(matches, n, i);
      visit((*matches)[i]);
    }
    return;
  }
  match_prefetcher ahead(w->matched_sections.head);
  for (lang_statement* s = w->matched_sections.head; s; s = s->next) {
    ahead.step();
    visit(lang_record<lang_section_match_statement>(s));
  }
}

// Tests one section against every statement that may match it.
void match_section(lang_input_statement* input, quib_section* section) {
  size_t length = strlen(section->name);
  for (const wild_ref& ref : candidates(section->name)) test_wild(ref, input, section, length);
}

// ---- sorting ----
bool unsorted_kind(int32_t kind) { return kind == sort_none || kind == sort_none_explicit; }

int32_t compare_names(const char* a, const char* b, bool reverse) { return reverse ? strcmp(b, a) : strcmp(a, b); }

int32_t compare_alignment(const quib_section* a, const quib_section* b) {
  return static_cast<int32_t>(b->align_power) - static_cast<int32_t>(a->align_power);
}

int32_t compare_sections(int32_t kind, const quib_section* a, const quib_section* b, bool reverse) {
  int32_t r = 0;
  switch (kind) {
    case sort_none:
    case sort_none_explicit:
      return 0;
    case sort_by_name:
      return compare_names(a->name, b->name, reverse);
    case sort_by_alignment:
      return compare_alignment(a, b);
    case sort_by_name_alignment:
      r = compare_names(a->name, b->name, reverse);
      return r != 0 ? r : compare_alignment(a, b);
    case sort_by_alignment_name:
      r = compare_alignment(a, b);
      return r != 0 ? r : compare_names(a->name, b->name, reverse);
    case sort_by_init_priority: {
      int64_t pa = lang_init_priority(a->name);
      int64_t pb = lang_init_priority(b->name);
      if (pa < 0 || pb < 0) return compare_names(a->name, b->name, reverse);
      int64_t d = reverse ? pb - pa : pa - pb;
      if (d != 0) return d < 0 ? -1 : 1;
      return compare_names(a->name, b->name, reverse);
    }
    default:
      ek_internal_abort(__FILE__, __LINE__, "compare_section");
  }
}

// The name a file sorts by: its archive's for a member, the sort name when set.
const char* sort_file_name(const lang_input_statement* input) {
  if (quib* archive = archive_of(input)) {
    auto* owner = static_cast<const lang_input_statement*>(archive->client_data);
    if (owner && owner->sort_name) return owner->sort_name;
    return archive->name;
  }
  if (input->sort_name) return input->sort_name;
  return file_name_of(input);
}

int32_t compare_files(const lang_input_statement* a, const lang_input_statement* b, bool reverse) {
  int32_t r = reverse ? filename_compare(sort_file_name(b), sort_file_name(a))
                      : filename_compare(sort_file_name(a), sort_file_name(b));
  if (r != 0) return r;
  if (!archive_of(a) && !archive_of(b)) return 0;
  return reverse ? filename_compare(file_name_of(b), file_name_of(a))
                 : filename_compare(file_name_of(a), file_name_of(b));
}

// The sort order of a new match against one already placed: negative goes
// before it, anything else after it.
int32_t sort_order(const lang_wild_statement* w, const lang_section_match_statement* m, const quib_section* section,
                   const lang_input_statement* input) {
  int32_t kind = m->pattern ? m->pattern->sort : sort_none;
  int32_t r = 0;
  if (w->filenames_sorted) r = compare_files(m->input, input, w->filenames_reversed);
  if (r == 0 && !unsorted_kind(kind)) r = compare_sections(kind, m->section, section, m->pattern->reverse);
  return r;
}

bool arrives_last(const lang_wild_statement* w, const lang_section_match_statement* m) {
  return !w->filenames_sorted && unsorted_kind(m->pattern ? m->pattern->sort : sort_none);
}

void sort_insert(lang_wild_statement* w, const lang_section_match_statement* m) {
  auto* node = static_cast<wild_sort_node*>(checked_malloc(sizeof(wild_sort_node)));
  *node = {m->section, m->pattern, m->input, nullptr, nullptr};
  if (arrives_last(w, m)) {
    *w->rightmost = node;
    w->rightmost = &node->right;
    return;
  }
  wild_sort_node** slot = &w->tree;
  while (*slot) {
    wild_sort_node* at = *slot;
    slot = sort_order(w, m, at->section, at->input) < 0 ? &at->left : &at->right;
  }
  // Landing in the rightmost slot moves it on, so arrival-order nodes stay last.
  if (slot == w->rightmost) w->rightmost = &node->right;
  *slot = node;
}

// In order, without recursion: a tree built from sorted input is one long chain.
// After a failure the rest of the tree is only freed.
bool attach_tree(wild_sort_node* node, lang_wild_statement* w, lang_output_section_statement* os) {
  std::vector<wild_sort_node*> pending;
  bool attached = true;
  while (node || !pending.empty()) {
    for (; node; node = node->left) pending.push_back(node);
    node = pending.back();
    pending.pop_back();
    if (attached)
      attached = lang_attach_input_section(&w->children, node->section, w->section_list, w->section_flags, os);
    wild_sort_node* right = node->right;
    free(node);
    node = right;
  }
  return attached;
}

// When every match sorts by one consistent key, the tree's order is that of a
// stable sort (equal keys keep arrival order), which costs n log n where the
// tree costs n squared for input that arrives sorted.  Mixed kinds, arrival-
// order matches and unnumbered init-priority names keep the tree.
bool one_consistent_key(const lang_wild_statement* w, const std::vector<lang_section_match_statement*>& matches) {
  const lang_section_spec* first = matches.empty() ? nullptr : matches.front()->pattern;
  int32_t kind = first ? first->sort : sort_none;
  uint8_t reverse = first ? first->reverse : 0;
  for (const lang_section_match_statement* m : matches) {
    if (arrives_last(w, m)) return false;
    int32_t k = m->pattern ? m->pattern->sort : sort_none;
    if (k != kind || (m->pattern ? m->pattern->reverse : 0) != reverse) return false;
    if (k == sort_by_init_priority && lang_init_priority(m->section->name) < 0) return false;
  }
  return true;
}

bool attach_sorted(lang_wild_statement* w, std::vector<lang_section_match_statement*>& matches,
                   lang_output_section_statement* os) {
  if (one_consistent_key(w, matches)) {
    std::stable_sort(matches.begin(), matches.end(),
                     [w](const lang_section_match_statement* a, const lang_section_match_statement* b) {
                       return sort_order(w, a, b->section, b->input) < 0;
                     });
    for (lang_section_match_statement* m : matches)
      if (!lang_attach_input_section(&w->children, m->section, w->section_list, w->section_flags, os)) return false;
    return true;
  }
  for (lang_section_match_statement* m : matches) sort_insert(w, m);
  bool attached = attach_tree(w->tree, w, os);
  w->tree = nullptr;
  w->rightmost = &w->tree;
  return attached;
}

bool is_discard(const lang_output_section_statement* os) { return os && strcmp(os->name, "/DISCARD/") == 0; }

bool is_elf_output() { return quib_file_is_elf(ek_link_context().output); }

bool is_relocatable() { return ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE; }

// The first part of attaching: true when the section is dropped or already placed.
bool would_not_be_added(quib_section* section, lang_output_section_statement* os) {
  if (lang_section_excluded(section->flags) || is_discard(os)) {
    if (!section->output_section)
      section->output_section = quib_abs_section;
    else if (section->output_section != quib_abs_section && ek_link_context().non_contiguous_regions_warnings)
      ek_msg(
          "%P:%pS: warning: --enable-non-contiguous-regions makes section `%pA' from `%pB' match /DISCARD/ "
          "clause.\n",
          here, section, section->owner);
    return true;
  }
  if (!section->output_section) return false;
  quib_section* own = os ? os->output_section : nullptr;
  if (!ek_link_context().non_contiguous_regions || section->output_section == quib_abs_section ||
      section->output_section == own)
    return true;
  if (ek_link_context().non_contiguous_regions_warnings && own)
    ek_msg(
        "%P:%pS: warning: --enable-non-contiguous-regions may change behaviour for section `%pA' from `%pB' "
        "(assigned to %pA, but additional match: %pA)\n",
        here, section, section->owner, section->output_section, own);
  return false;
}

bool assign_wild(lang_wild_statement* w, lang_output_section_statement*& os) {
  // Input-section descriptions live inside output section statements.
  if (!os && w->matched_sections.head) ek_internal_error(__FILE__, __LINE__);
  bool sorted = w->filenames_sorted || w->any_specs_sorted;
  std::vector<lang_section_match_statement*> to_sort;
  bool attached = true;  // the matches after a failure are passed over
  for_each_match(w, [&](lang_section_match_statement* m) {
    if (!attached || lang_section_is_unique(m->section, os)) return;
    if (!sorted) {
      attached = lang_attach_input_section(&w->children, m->section, w->section_list, w->section_flags, os);
      return;
    }
    if (would_not_be_added(m->section, os)) return;
    to_sort.push_back(m);
  });
  if (!attached || (sorted && !attach_sorted(w, to_sort, os))) return false;
  if (!lang_layout().default_common_section)
    for (lang_section_spec* spec = w->section_list; spec; spec = spec->next)
      if (spec->pattern && strcmp(spec->pattern, "COMMON") == 0) {
        lang_layout().default_common_section = os;
        break;
      }
  return true;
}

// ONLY_IF_RO / ONLY_IF_RW: whether every input the statement would take is read-only.
bool inputs_read_only(lang_statement* first, lang_output_section_statement* os) {
  for (lang_statement* s = first; s; s = s->next) {
    switch (s->kind) {
      case stmt_wild:
        for (lang_statement* t = lang_record<lang_wild_statement>(s)->matched_sections.head; t; t = t->next) {
          quib_section* section = lang_record<lang_section_match_statement>(t)->section;
          if (!lang_section_is_unique(section, os) && !section->output_section && !(section->flags & QUIB_SEC_READONLY))
            return false;
        }
        break;
      case stmt_group:
        if (!inputs_read_only(lang_record<lang_group_statement>(s)->children.head, os)) return false;
        break;
      case stmt_constructors:
        if (!inputs_read_only(lang_layout().constructors_list.head, os)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

bool create_for(lang_output_section_statement* os, uint32_t flags) {
  return !os || os->output_section || lang_create_output_section(os, flags);
}

// The type named by TYPE = in an output section, as an ELF section type; false
// after a fatal message.
bool typed_section_type(lang_output_section_statement* os) {
  exp_node* tree = os->type_exp;
  if (tree && tree->type.node_class == exp_name && tree->type.op == NAME) {
    static constexpr struct {
      const char* name;
      uint32_t type;
    } names[] = {{"SHT_PROGBITS", 1},    {"SHT_STRTAB", 3},      {"SHT_NOTE", 7},          {"SHT_NOBITS", 8},
                 {"SHT_INIT_ARRAY", 14}, {"SHT_FINI_ARRAY", 15}, {"SHT_PREINIT_ARRAY", 16}};
    for (const auto& n : names)
      if (strcmp(tree->name.name, n.name) == 0) return true;
    return ek_fatal("%F%P: invalid type for output section `%s'\n", os->name);
  }
  if (!exp_eval_without_dot(tree, os)) return false;
  if (!exp_state().result.valid || exp_state().result.section)
    return ek_fatal("%F%P: invalid type for output section `%s'\n", os->name);
  return true;
}

bool assign_data(lang_data_statement* d, lang_output_section_statement* os) {
  if (!os) ek_internal_error(__FILE__, __LINE__);
  lang_create_sections_for_exp(d->exp);
  uint32_t flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_ALLOC | QUIB_SEC_LOAD;
  switch (os->section_type) {
    case section_noalloc:
      flags = QUIB_SEC_HAS_CONTENTS;
      break;
    case section_readonly:
      flags |= QUIB_SEC_READONLY;
      break;
    case section_typed:
      if (!typed_section_type(os)) return false;
      break;
    case section_typed_readonly:
      flags |= QUIB_SEC_READONLY;
      if (!typed_section_type(os)) return false;
      break;
    case section_noload:
      flags = QUIB_SEC_NEVER_LOAD | QUIB_SEC_ALLOC;
      break;
    default:
      break;
  }
  if (!os->output_section) return lang_create_output_section(os, flags | QUIB_SEC_READONLY);
  os->output_section->flags |= flags;
  return true;
}

bool assign_address(lang_address_statement* a) {
  if (a->segment && a->segment->used) return true;
  lang_output_section_statement* os =
      lang_find_or_make_output_section(a->section_name, constraint_none, lang_find_or_create);
  if (!os) return false;
  os->address_exp = a->address;
  return create_for(os, 0);
}

void append_to_input_list(quib_section* output, quib_section* section) {
  section->input_next = nullptr;
  if (quib_section_extra_of(output).input_tail)
    quib_section_extra_of(output).input_tail->input_next = section;
  else
    quib_section_extra_for(output)->input_head = section;
  quib_section_extra_for(output)->input_tail = section;
}

}  // namespace

// ---- the index ----
void lang_wild_reset() { index_state() = wild_index(); }

void lang_attach_wild_to_trie(lang_wild_statement* wild) {
  auto [known, fresh] =
      index_state().matches_of.emplace(wild, static_cast<uint32_t>(index_state().match_arrays.size()));
  if (fresh) index_state().match_arrays.emplace_back();
  wild_ref ref{index_state().next_seq++, wild, known->second};
  index_state().candidates_settled = false;
  if (!wild->section_list) {
    index_state().root.push_back(ref);
    return;
  }
  for (lang_section_spec* spec = wild->section_list; spec; spec = spec->next) {
    if (!spec->pattern || spec->prefix_length == 0) {
      add_once(index_state().root, ref);
      continue;
    }
    uint32_t node = 0;
    for (uint32_t i = 0; i < spec->prefix_length; ++i) node = trie_child(node, spec->pattern[i], true);
    // A literal pattern names one section: it hangs below the end of its name.
    if (spec->prefix_length == spec->pattern_length) node = trie_child(node, '\0', true);
    add_once(index_state().trie[node].wilds, ref);
  }
}

// ---- names ----
int32_t lang_name_matches(const char* pattern, const char* name) {
  size_t literal = strcspn(pattern, "?*[");
  if (pattern[literal] == '\0') return strcmp(pattern, name) == 0 ? 0 : 1;
  if (literal >= 4 && pattern[literal] == '*' && pattern[literal + 1] == '\0')
    return strncmp(pattern, name, literal) == 0 ? 0 : 1;
  return wildcard_match(pattern, name, 0);
}

const char* lang_archive_separator(const char* pattern) {
  char separator = ek_link_context().path_separator;
  if (separator == '\0') return nullptr;
  const char* p = strchr(pattern, separator);
  // A drive prefix ("c:") is not an archive name, where the host has drives.
  if (p && separator == ':' && p == pattern + 1 && host_rules().drive_prefixes &&
      ((pattern[0] >= 'a' && pattern[0] <= 'z') || (pattern[0] >= 'A' && pattern[0] <= 'Z')))
    p = strchr(p + 1, separator);
  return p;
}

int32_t lang_init_priority(const char* name) {
  const char* dot = strrchr(name, '.');
  if (!dot || dot[1] < '0' || dot[1] > '9') return -1;
  uint64_t value = 0;
  for (const char* p = dot + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > INT32_MAX) return -1;
  }
  size_t prefix = static_cast<size_t>(dot + 1 - name);
  if (prefix == 7 && (strncmp(name, ".ctors.", 7) == 0 || strncmp(name, ".dtors.", 7) == 0)) {
    if (value > 65535) return -1;
    return static_cast<int32_t>(65535 - value);
  }
  return static_cast<int32_t>(value);
}

// ---- matching ----
// Matches the file's sections from first on; with gathered, keeps each in it.
static void match_sections_from(lang_input_statement* input, quib_section* first,
                                std::vector<quib_section*>* gathered = nullptr) {
  // The records and names of a file's sections are cold by now.
  for (quib_section* section = first; section; section = section->next) {
    prefetch_next_section(section);
    if (gathered) gathered->push_back(section);
    match_section(input, section);
  }
}

void lang_match_file_sections(lang_input_statement* input) {
  quib* file = input->the_quib;
  if (!file) return;
  // The sections are kept in list order as they are matched: the later walks
  // over every section go through the array, fetching the records ahead.
  std::vector<quib_section*>& gathered = index_state().gathered;
  size_t first = gathered.size();
  match_sections_from(input, file->first_section, &gathered);
  auto count = static_cast<uint32_t>(gathered.size() - first);
  if (count == file->section_count)
    index_state().gathered_files[file] = {first, count};
  else
    gathered.resize(first);
}

std::span<quib_section* const> lang_gathered_sections(const quib* file) {
  auto it = index_state().gathered_files.find(file);
  if (it == index_state().gathered_files.end() || it->second.second != file->section_count) return {};
  return {index_state().gathered.data() + it->second.first, it->second.second};
}

// A file on the link's list of inputs (joined members are there on their own).
static bool on_input_list(const quib* file) {
  return file->next_input != nullptr || ek_link_context().input_tail == &file->next_input;
}

// Calls visit for every input whose sections are matched, in matching order.
template <class F>
static void for_each_matched_input(F&& visit) {
  for (lang_input_statement* input = lang_layout().file_chain.head; input; input = input->next_file) {
    quib* file = input->the_quib;
    if (file && file->format == QUIB_FORMAT_ARCHIVE) {
      for (quib* member = quib_open_next_member(file, nullptr); member; member = quib_open_next_member(file, member)) {
        auto* joined = static_cast<lang_input_statement*>(member->client_data);
        if (joined && !joined->flags.just_symbols && !on_input_list(member)) visit(joined);
      }
      continue;
    }
    if (!input->flags.just_symbols) visit(input);
  }
}

static matched_file matched_state(const lang_input_statement* input) {
  const quib* file = input->the_quib;
  return file ? matched_file{file, file->last_section, file->section_count} : matched_file{nullptr, nullptr, 0};
}

void lang_match_all_inputs() {
  std::vector<matched_file>& seen = index_state().matched_files;
  seen.clear();
  index_state().gathered.clear();
  index_state().gathered_files.clear();
  for_each_matched_input([&](lang_input_statement* input) {
    lang_match_file_sections(input);
    seen.push_back(matched_state(input));
  });
  index_state().matched_seq = index_state().next_seq;
}

// The first of the sections a file gained since it was matched as then, or
// none when it did not change in that way alone.
static quib_section* sections_gained(const matched_file& then, const matched_file& now) {
  if (then.file != now.file || !now.file || now.section_count <= then.section_count) return nullptr;
  quib_section* first = then.last ? then.last->next : now.file->first_section;
  const quib_section* s = first;
  for (uint32_t n = then.section_count + 1; s && n < now.section_count; n++) s = s->next;
  return s == now.last ? first : nullptr;
}

// Matches the sections a file gained and puts each match in its statement's
// list after the matches of the files up to this one.
static void match_gained(lang_input_statement* input, quib_section* first, uint32_t ordinal,
                         const std::unordered_map<const lang_input_statement*, uint32_t>& ordinals) {
  std::deque<std::pair<lang_wild_statement*, lang_statement_list>> pending;
  index_state().pending = &pending;
  match_sections_from(input, first);
  index_state().pending = nullptr;
  for (auto& [w, added] : pending) {
    std::vector<lang_section_match_statement*>* matches = match_array_of(w);
    lang_statement** link = &w->matched_sections.head;
    size_t at = 0;
    for (; *link; link = &(*link)->next, at++) {
      auto it = ordinals.find(lang_record<lang_section_match_statement>(*link)->input);
      if (it == ordinals.end() || it->second > ordinal) break;
    }
    if (matches) {
      std::vector<lang_section_match_statement*> placed;
      for (lang_statement* m = added.head; m; m = m->next)
        placed.push_back(lang_record<lang_section_match_statement>(m));
      matches->insert(matches->begin() + static_cast<std::ptrdiff_t>(at), placed.begin(), placed.end());
    }
    *added.tail = *link;
    if (!*link) w->matched_sections.tail = added.tail;
    *link = added.head;
  }
}

void lang_rematch_all_inputs() {
  // A match depends only on the statements, the files and their sections'
  // names.  With the same statements and files, the lists stand; the sections
  // a file gained (at the end of its list) are matched on their own.
  bool same = index_state().matched_seq == index_state().next_seq;
  std::vector<matched_file>& seen = index_state().matched_files;
  std::vector<std::pair<lang_input_statement*, quib_section*>> gained;
  std::unordered_map<const lang_input_statement*, uint32_t> ordinals;
  uint32_t at = 0;
  if (same)
    for_each_matched_input([&](lang_input_statement* input) {
      if (!same) return;
      matched_file now = matched_state(input);
      if (at >= seen.size() || seen[at].file != now.file) {
        same = false;
        return;
      }
      if (seen[at].last != now.last || seen[at].section_count != now.section_count) {
        quib_section* first = sections_gained(seen[at], now);
        if (!first) same = false;
        gained.emplace_back(input, first);
        seen[at] = now;
      }
      ordinals.emplace(input, at++);
    });
  if (!same || at != seen.size()) {
    lang_walk_all(lang_reset_wild_matches);
    lang_match_all_inputs();
    return;
  }
  for (auto& [input, first] : gained) match_gained(input, first, ordinals.at(input), ordinals);
}

void lang_reset_wild_matches(lang_statement* s) {
  if (s->kind != stmt_wild) return;
  auto* w = lang_record<lang_wild_statement>(s);
  lang_list_init(&w->matched_sections);
  auto it = index_state().matches_of.find(w);
  if (it != index_state().matches_of.end()) index_state().match_arrays[it->second].clear();
}

void lang_keep_wild_matches(lang_statement* s) {
  if (s->kind != stmt_wild) return;
  auto* w = lang_record<lang_wild_statement>(s);
  if (!w->keep_sections) return;
  for (lang_statement* t = w->matched_sections.head; t; t = t->next)
    lang_record<lang_section_match_statement>(t)->section->flags |= QUIB_SEC_KEEP;
}

// ---- --sort-section ----
static void sort_section_one(lang_statement* s) {
  if (s->kind != stmt_wild) return;
  auto* w = lang_record<lang_wild_statement>(s);
  bool by_name = ek_config().sort_section == 1;
  for (lang_section_spec* spec = w->section_list; spec; spec = spec->next) {
    if (spec->pattern && (strcmp(spec->pattern, ".init") == 0 || strcmp(spec->pattern, ".fini") == 0)) continue;
    switch (spec->sort) {
      case sort_none:
        spec->sort = by_name ? sort_by_name : sort_by_alignment;
        break;
      case sort_by_name:
        if (!by_name) spec->sort = sort_by_name_alignment;
        break;
      case sort_by_alignment:
        if (by_name) spec->sort = sort_by_alignment_name;
        break;
      default:
        break;
    }
    w->any_specs_sorted = 1;
  }
}

void lang_apply_sort_section(lang_statement* first) {
  if (ek_config().sort_section == 0) return;
  if (ek_config().sort_section != 1 && ek_config().sort_section != 2) ek_internal_error(__FILE__, __LINE__);
  lang_walk_statements(sort_section_one, first);
}

// ---- assigning ----
bool lang_assign_input_sections(lang_statement* first, lang_output_section_statement* os) {
  for (lang_statement* s = first; s; s = s->next) {
    switch (s->kind) {
      case stmt_wild:
        if (!assign_wild(lang_record<lang_wild_statement>(s), os)) return false;
        break;
      case stmt_constructors:
        if (!lang_assign_input_sections(lang_layout().constructors_list.head, os)) return false;
        break;
      case stmt_output_section: {
        auto* o = lang_record<lang_output_section_statement>(s);
        if (o->constraint == constraint_only_if_ro || o->constraint == constraint_only_if_rw) {
          bool read_only = inputs_read_only(o->children.head, o);
          o->all_input_readonly = read_only;
          if (read_only != (o->constraint == constraint_only_if_ro)) o->constraint = constraint_disabled;
        }
        if (o->constraint >= 0 && !lang_assign_input_sections(o->children.head, o)) return false;
        break;
      }
      case stmt_group:
        if (!lang_assign_input_sections(lang_record<lang_group_statement>(s)->children.head, os)) return false;
        break;
      case stmt_data:
        if (!assign_data(lang_record<lang_data_statement>(s), os)) return false;
        break;
      case stmt_assignment:
        if (os && !create_for(os, lang_section_type_flags(os))) return false;
        lang_create_sections_for_exp(lang_record<lang_assignment_statement>(s)->exp);
        break;
      case stmt_fill:
      case stmt_object_symbols:
      case stmt_reloc:
      case stmt_padding:
      case stmt_input_file:
        if (!create_for(os, 0)) return false;
        break;
      case stmt_address:
        if (!assign_address(lang_record<lang_address_statement>(s))) return false;
        break;
      case stmt_input_section:
      case stmt_insert:
      case stmt_output:
      case stmt_target:
        break;
      default:
        ek_internal_error(__FILE__, __LINE__);
    }
  }
  return true;
}

bool lang_section_is_unique(quib_section* section, lang_output_section_statement* os) {
  quib* owner = section->owner;
  if (!ek_link_context().resolve_section_groups && quib_link_is_group_section(owner, section)) return !is_discard(os);
  return lang_unique_pattern_matches(section->name);
}

bool lang_section_excluded(uint32_t flags) {
  if (flags & QUIB_SEC_EXCLUDE) return true;
  if ((flags & QUIB_SEC_GROUP) && ek_link_context().resolve_section_groups) return true;
  if ((flags & QUIB_SEC_DEBUGGING) &&
      (ek_link_context().strip == QUIB_STRIP_DEBUGGER || ek_link_context().strip == QUIB_STRIP_ALL))
    return true;
  return ek_config().no_section_header && !(flags & QUIB_SEC_ALLOC);
}

static bool starts_table(const char* name, const char* table) {
  size_t n = strlen(table);
  return strncmp(name, table, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

bool lang_attach_input_section(lang_statement_list* list, quib_section* section, lang_section_spec* specs,
                               quib_flag_info* section_flags, lang_output_section_statement* os) {
  // The orphan placement and the emulation's own placements attach without
  // taking the result: after a fatal message nothing more is attached.
  if (ek_link_ended()) return false;
  if (would_not_be_added(section, os)) return true;
  if (section_flags &&
      !quib_link_section_flags_match(ek_link_context().output, &ek_link_context(), section_flags, section))
    return true;

  uint32_t flags = section->flags & ~uint32_t{QUIB_SEC_NEVER_LOAD};
  constexpr uint32_t dup_and_relocs = QUIB_SEC_LINK_DUPLICATES | QUIB_SEC_RELOC;
  if ((flags & QUIB_SEC_LINK_ONCE) && (flags & QUIB_SEC_GROUP)) {
    flags &= ~dup_and_relocs;
    if (ek_link_context().resolve_section_groups) flags &= ~uint32_t{QUIB_SEC_LINK_ONCE};
  } else if (!is_relocatable()) {
    flags &= ~(dup_and_relocs | QUIB_SEC_LINK_ONCE);
  }

  switch (os->section_type) {
    case section_noalloc:
      flags &= ~uint32_t{QUIB_SEC_ALLOC};
      break;
    case section_readonly:
    case section_typed_readonly:
      flags |= QUIB_SEC_READONLY;
      break;
    case section_noload:
      // Room in its region but no bytes, in an image as in ELF: the same
      // script places every section at the same address in both.  A section
      // that takes no memory (.stab, .comment) is never loaded anyway: it
      // keeps its bytes, which the debugger reads from the file.
      if (flags & QUIB_SEC_ALLOC) flags &= ~uint32_t{QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS};
      flags |= QUIB_SEC_NEVER_LOAD;
      break;
    default:
      break;
  }

  if (!os->output_section && !lang_create_output_section(os, flags)) return false;
  quib_section* output = os->output_section;

  // An output section is read-only only while all its inputs are.
  if (!(flags & QUIB_SEC_READONLY)) output->flags &= ~uint32_t{QUIB_SEC_READONLY};
  constexpr uint32_t merging = QUIB_SEC_MERGE | QUIB_SEC_STRINGS;
  if (output->linker_has_input) {
    flags &= ~uint32_t{QUIB_SEC_READONLY};
    if ((output->flags & merging) != (flags & merging) ||
        ((flags & QUIB_SEC_MERGE) && output->entry_size != section->entry_size)) {
      output->flags &= ~merging;
      flags &= ~merging;
    }
  }
  output->flags |= flags;
  if (!output->linker_has_input) {
    output->linker_has_input = 1;
    quib_link_init_section_data(section->owner, section, ek_link_context().output, output, &ek_link_context());
    if (flags & QUIB_SEC_MERGE) output->entry_size = section->entry_size;
  }

  // The output section's name first: most sections' names are cold by now.
  if (is_elf_output() && ((strcmp(output->name, ".init_array") == 0 && starts_table(section->name, ".ctors")) ||
                          (strcmp(output->name, ".fini_array") == 0 && starts_table(section->name, ".dtors"))))
    section->flags |= QUIB_SEC_ELF_REVERSE_COPY;

  if (section->align_power > output->align_power) output->align_power = section->align_power;
  section->output_section = output;
  if (!lang_layout().link_orders_begun) append_to_input_list(output, section);

  auto* placed = lang_new_statement<lang_input_section_statement>(stmt_input_section, list);
  placed->section = section;
  placed->pattern = specs;
  return true;
}
