// Version scripts and dynamic lists: pattern records, the per-head index of
// literal names, registration of version nodes with their checks, and the
// matcher the ELF linker asks (C names as they stand, C++ and Java names
// through the demangler).
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "ek/layout/script-reader.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "support/alloc.h"
#include "support/demangle.h"
#include "support/hashtab.h"
#include "support/wildcard.h"

namespace {

// Each link's run owns one of these through ek_run_versions. lang_version_reset frees what it
// tracks and then sets every field back to its initial value.
struct version_state {
  // The nodes registered here; the ELF linker may append nodes of its own,
  // from the output's pool, behind them.
  uint32_t registered_nodes = 0;
  // Records a script has built and not yet handed to the version tree or the
  // dynamic list.  A syntax error ends the parse with them unattached; the reset
  // frees them then.
  std::vector<void*> unattached;
  // The export list: patterns of --export-dynamic-symbol and of the lists
  // --export-dynamic-symbol-list reads, owned here until the options are
  // finished; while such a list is parsed, the dynamic list's patterns go here.
  version_pattern* export_list = nullptr;
  // Set only while lang_read_export_list runs script_parse. lang_extend_dynamic_list reads it to
  // divert parsed patterns onto export_list instead of the dynamic list.
  bool reading_export_list = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_versions : version_state {};

void lang_version_run_part(ek_run* run, bool make) { ek_run_part(run->versions, make); }

namespace {

// Every helper reaches the state through the current run, so a run must be current, with its
// versions part made, before any function here is called.
version_state& versions() { return *ek_current_run->versions; }

void release_pattern_chain(version_pattern* p) {
  while (p) {
    version_pattern* next = p->next;
    free(p);
    p = next;
  }
}

// Zero-filled, and listed as unattached until all_attached clears the list. A reset before that
// frees it.
void* new_record(size_t size) {
  void* p = checked_calloc(1, size);
  versions().unattached.push_back(p);
  return p;
}

// Everything built so far is now owned by the tree (or freed by it).
void all_attached() { versions().unattached.clear(); }

// Hash and equality read only the pattern text, so records of one text in different languages
// share one table entry. The chain behind that entry tells their masks apart.
uint32_t pattern_hash(const void* element) {
  return string_hash(static_cast<const version_pattern*>(element)->pattern);
}

int pattern_equal(const void* stored, const void* wanted) {
  return strcmp(static_cast<const version_pattern*>(stored)->pattern,
                static_cast<const version_pattern*>(wanted)->pattern) == 0;
}

// The first indexed record whose text is `text`, or none.
version_pattern* indexed(const version_pattern_head* head, const char* text) {
  if (!head->htab) return nullptr;
  // Only the text is set, since pattern_hash and pattern_equal read nothing else.
  version_pattern key{};
  key.pattern = text;
  return static_cast<version_pattern*>(open_hashtab_find(head->htab, &key));
}

bool same_text(const version_pattern* a, const version_pattern* b) {
  // False when either side is null, so the chain walks that use it also stop at the end of a list.
  return a && b && a->pattern && b->pattern && strcmp(a->pattern, b->pattern) == 0;
}

uint32_t language_mask(const char* language) {
  // A missing language means C and names compare case-insensitively. An unknown name gets a
  // non-fatal message and falls back to C.
  if (!language || strcasecmp(language, "C") == 0) return version_lang_c;
  if (strcasecmp(language, "C++") == 0) return version_lang_cplusplus;
  if (strcasecmp(language, "Java") == 0) return version_lang_java;
  ek_msg("%X%P: unknown language `%s' in version information\n", language);
  return version_lang_c;
}

// Whether the text has a wildcard character that no backslash escapes.
bool has_wildcard(const char* text) {
  for (const char* p = text; *p; ++p) {
    // A backslash hides the character after it, so "a\*b" has no wildcard while "a*b" has one. A
    // trailing backslash is simply passed over.
    if (*p == '\\') {
      if (p[1]) ++p;
      continue;
    }
    if (*p == '*' || *p == '?' || *p == '[') return true;
  }
  return false;
}

// Returns the text itself when it has no backslash. Otherwise it returns a pool copy without the
// escaping backslashes, so "foo\?" becomes "foo?"; a lone trailing backslash is kept.
const char* without_escapes(const char* text) {
  if (!strchr(text, '\\')) return text;
  size_t length = strlen(text);
  auto* copy = static_cast<char*>(lang_pool_alloc(length + 1));
  char* out = copy;
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' && p[1]) ++p;
    *out++ = *p;
  }
  *out = '\0';
  return copy;
}

// After indexing, the list holds every record that was kept (literals, then the rest). Zeroing the
// head afterwards stops a second release from freeing anything twice.
void release_patterns(version_pattern_head* head) {
  for (version_pattern* p = head->list; p;) {
    version_pattern* next = p->next;
    free(p);
    p = next;
  }
  if (head->htab) open_hashtab_destroy(head->htab);
  *head = {};
}

void release_dependencies(version_dependency* d) {
  while (d) {
    version_dependency* next = d->next;
    free(d);
    d = next;
  }
}

void report_duplicates(version_pattern* e, const version_pattern_head* other) {
  // A nameless record is never reported.
  if (!e->pattern) return;
  // A literal is looked up in the other head's index, and the run of records sharing its text is
  // walked. A glob is compared as plain text against the other head's remaining records. A report
  // is made only when the languages are equal too.
  if (e->literal) {
    for (version_pattern* t = indexed(other, e->pattern); t && same_text(t, e); t = t->next)
      if (t->mask == e->mask) ek_msg("%X%P: duplicate expression `%s' in version information\n", e->pattern);
    return;
  }
  for (version_pattern* t = other->remaining; t; t = t->next)
    if (t->pattern && strcmp(t->pattern, e->pattern) == 0 && t->mask == e->mask)
      ek_msg("%X%P: duplicate expression `%s' in version information\n", e->pattern);
}

// The name in a language's form; the symbol itself when it does not demangle.
const char* demangled(const char* symbol, uint32_t options, bool no_style) {
  // The global demangling style is saved and restored around the call, and no_style forces it to
  // none for that call only. A result that differs from symbol is the caller's to free.
  demangling_style saved = current_demangling_style;
  if (no_style) current_demangling_style = DEMANGLING_STYLE_NONE;
  char* d = quib_demangle_name(ek_link_context().output, symbol, options);
  current_demangling_style = saved;
  return d ? d : symbol;
}

}  // namespace

// The new record is put in front of previous. Quoted text (literal) is kept as it stands. Text
// with an unescaped wildcard stays a glob. Anything else becomes a literal without its escapes.
// The emulation's adjustment of the record is what is returned.
version_pattern* lang_make_version_pattern(version_pattern* previous, const char* text, const char* language,
                                           bool literal) {
  auto* r = static_cast<version_pattern*>(new_record(sizeof(version_pattern)));
  r->next = previous;
  if (literal) {
    r->pattern = text;
    r->literal = text != nullptr;
  } else if (has_wildcard(text)) {
    r->pattern = text;
  } else {
    r->literal = 1;
    r->pattern = without_escapes(text);
  }
  r->mask = language_mask(language);
  return emul_adjust_version_pattern(r);
}

version_node* lang_make_version_node(version_pattern* globals, version_pattern* locals) {
  auto* n = static_cast<version_node*>(new_record(sizeof(version_node)));
  n->globals.list = globals;
  n->locals.list = locals;
  n->match = lang_version_match;
  // The name, dependencies and number are set when lang_define_version registers the node.
  n->name_indx = UINT32_MAX;
  return n;
}

// head->mask becomes the union of the records' languages. Without literals there is no table and
// remaining is the whole list. Otherwise the list is rebuilt as the literals followed by the rest.
// Records of one text sit together, with the first one in the table, so foo(C), bar(C), foo(C++)
// become foo(C), foo(C++), bar(C). A repeat of both text and language is freed.
bool lang_index_version_patterns(version_pattern_head* head) {
  uint32_t count = 0;
  head->mask = 0;
  for (version_pattern* p = head->list; p; p = p->next) {
    head->mask |= p->mask;
    if (p->literal) ++count;
  }
  if (count == 0) {
    head->remaining = head->list;
    return true;
  }
  head->htab = open_hashtab_create(uint64_t{count} * 2, pattern_hash, pattern_equal, nullptr);
  version_pattern* literals = nullptr;
  version_pattern** literal_tail = &literals;
  version_pattern* rest = nullptr;
  version_pattern** rest_tail = &rest;
  for (version_pattern* p = head->list; p;) {
    version_pattern* next = p->next;
    // Every record is relinked onto one of the two chains being built.
    p->next = nullptr;
    if (!p->literal) {
      *rest_tail = p;
      rest_tail = &p->next;
    } else {
      void** slot = open_hashtab_find_slot(head->htab, p, OPEN_HASHTAB_INSERT);
      // The failing record and all after it are put behind the rest, and the rest behind the
      // literals, so release_patterns still reaches every record.
      if (!slot) {
        // Every pattern stays on the list, so that releasing it frees them.
        p->next = next;
        *rest_tail = p;
        *literal_tail = rest;
        head->list = literals;
        head->remaining = rest;
        return ek_fatal("%F%P: can not create hash table: %E\n");
      }

      if (!*slot) {
        *slot = p;
        *literal_tail = p;
        literal_tail = &p->next;
      } else {
        auto* first = static_cast<version_pattern*>(*slot);
        version_pattern* last = first;
        bool duplicate = first->mask == p->mask;
        // A record is a duplicate when any record in the run of the same text has its language.
        while (!duplicate && same_text(last->next, p)) {
          last = last->next;
          duplicate = last->mask == p->mask;
        }
        if (duplicate) {
          free(p);
        } else {
          p->next = last->next;
          last->next = p;
          // When the run ended the literal chain, the chain's tail moves to the inserted record.
          if (literal_tail == &last->next) literal_tail = &p->next;
        }
      }
    }
    p = next;
  }
  *literal_tail = rest;
  head->list = literals;
  head->remaining = rest;
  return true;
}

bool lang_define_version(const char* tag, version_node* node, version_dependency* deps) {
  // From here the node, its patterns and deps are owned by the tree or freed below, so the reset
  // must not free them as unattached.
  all_attached();
  if (!tag) tag = "";
  // An anonymous version cannot share the tree with any other version. The node is dropped with a
  // non-fatal message, and true lets parsing go on.
  if (lang_layout().version_list && (tag[0] == '\0' || lang_layout().version_list->name[0] == '\0')) {
    ek_msg("%X%P: anonymous version tag cannot be combined with other version tags\n");
    release_patterns(&node->globals);
    release_patterns(&node->locals);
    free(node);
    release_dependencies(deps);
    return true;
  }
  for (version_node* t = lang_layout().version_list; t; t = t->next)
    if (strcmp(t->name, tag) == 0) ek_msg("%X%P: duplicate version tag `%s'\n", tag);
  if (!lang_index_version_patterns(&node->globals) || !lang_index_version_patterns(&node->locals)) {
    release_patterns(&node->globals);
    release_patterns(&node->locals);
    free(node);
    release_dependencies(deps);
    return false;
  }
  // A global of this node that is local in an earlier version, or a local that is global there, is
  // reported.
  for (version_pattern* e = node->globals.list; e; e = e->next)
    for (version_node* t = lang_layout().version_list; t; t = t->next) report_duplicates(e, &t->locals);
  for (version_pattern* e = node->locals.list; e; e = e->next)
    for (version_node* t = lang_layout().version_list; t; t = t->next) report_duplicates(e, &t->globals);
  node->deps = deps;
  node->name = tag;
  // Named versions are numbered 1, 2, … in order of definition; the anonymous one gets 0.
  node->vernum = tag[0] ? ++lang_layout().version_counter : 0;
  version_node** slot = &lang_layout().version_list;
  while (*slot) slot = &(*slot)->next;
  *slot = node;
  // Counts the nodes appended here, so the reset frees only these and not those the ELF linker
  // adds behind them.
  versions().registered_nodes++;
  ek_link_context().version_info = lang_layout().version_list;
  return true;
}

// The new record goes in front of list. Only versions defined earlier can be found. An unknown tag
// gets a message and a record whose node stays null.
version_dependency* lang_link_version_dependency(version_dependency* list, const char* tag) {
  auto* d = static_cast<version_dependency*>(new_record(sizeof(version_dependency)));
  d->next = list;
  for (version_node* t = lang_layout().version_list; t; t = t->next)
    if (strcmp(t->name, tag) == 0) {
      d->node = t;
      return d;
    }
  ek_msg("%X%P: unable to find version dependency `%s'\n", tag);
  return d;
}

// Called again with the previous match to find the next one. The C++ and Java forms are demangled
// only when the head holds patterns of that language; otherwise they are the symbol itself.
version_pattern* lang_version_match(version_pattern_head* head, version_pattern* previous, const char* symbol) {
  const char* c_name = demangled(symbol, 0, true);
  const char* cxx_name =
      head->mask & version_lang_cplusplus ? demangled(symbol, DEMANGLE_PARAMS | DEMANGLE_ANSI, false) : symbol;
  const char* java_name = head->mask & version_lang_java ? demangled(symbol, DEMANGLE_JAVA, false) : symbol;
  version_pattern* found = nullptr;
  // After no match or a literal one, the search may go on in the index. After a glob, it goes on
  // along the list behind that glob.
  bool after_literal = !previous || previous->literal;
  if (head->htab && after_literal) {
    const uint32_t languages[] = {version_lang_c, version_lang_cplusplus, version_lang_java};
    const char* names[] = {c_name, cxx_name, java_name};
    size_t start = 0;
    // The index is tried for C, then C++, then Java, starting after the previous literal's
    // language. After a C++ literal, only Java is looked up.
    if (previous)
      while (start < 3 && languages[start] != previous->mask) ++start;
    if (previous) ++start;
    for (size_t i = start; i < 3 && !found; ++i) {
      if (!(head->mask & languages[i])) continue;
      version_pattern* t = indexed(head, names[i]);
      for (version_pattern* first = t; t && same_text(t, first); t = t->next)
        if (t->mask == languages[i]) {
          found = t;
          break;
        }
    }
  }
  if (!found) {
    // Resumes at remaining after a literal, otherwise after the previous glob. A "*" pattern takes
    // any symbol without matching. Every other glob is matched against the symbol's form in its
    // own language.
    for (version_pattern* t = after_literal ? head->remaining : previous->next; t; t = t->next) {
      if (!t->pattern) continue;
      if (strcmp(t->pattern, "*") == 0) {
        found = t;
        break;
      }
      const char* name = t->mask == version_lang_java        ? java_name
                         : t->mask == version_lang_cplusplus ? cxx_name
                                                             : c_name;
      if (wildcard_match(t->pattern, name, 0) == 0) {
        found = t;
        break;
      }
    }
  }
  // Frees only the names demangled into new strings.
  if (c_name != symbol) free(const_cast<char*>(c_name));
  if (cxx_name != symbol) free(const_cast<char*>(cxx_name));
  if (java_name != symbol) free(const_cast<char*>(java_name));
  return found;
}

// While an export list is read, the patterns go in front of export_list. The first call outside
// that creates the dynamic list even for no patterns and publishes it to the link context. Later
// calls put the patterns in front of the ones already there.
void lang_extend_dynamic_list(version_pattern* patterns) {
  all_attached();
  if (versions().reading_export_list) {
    if (!patterns) return;
    version_pattern* tail = patterns;
    while (tail->next) tail = tail->next;
    tail->next = versions().export_list;
    versions().export_list = patterns;
    return;
  }
  if (!lang_layout().dynamic_list) {
    lang_layout().dynamic_list = static_cast<version_dynamic_list*>(checked_calloc(1, sizeof(version_dynamic_list)));
    lang_layout().dynamic_list->head.list = patterns;
    lang_layout().dynamic_list->match = lang_version_match;
    ek_link_context().dynamic_list = lang_layout().dynamic_list;
    return;
  }
  if (!patterns) return;
  version_pattern* tail = patterns;
  while (tail->next) tail = tail->next;
  tail->next = lang_layout().dynamic_list->head.list;
  lang_layout().dynamic_list->head.list = patterns;
}

void lang_dynlist_add_cpp_typeinfo() {
  // Both are C++ globs, and the second built ends up first in the chain.
  version_pattern* p = lang_make_version_pattern(nullptr, "typeinfo name for*", "C++", false);
  lang_extend_dynamic_list(lang_make_version_pattern(p, "typeinfo for*", "C++", false));
}

void lang_dynlist_add_cpp_new() {
  version_pattern* p = lang_make_version_pattern(nullptr, "operator new*", "C++", false);
  lang_extend_dynamic_list(lang_make_version_pattern(p, "operator delete*", "C++", false));
}

void lang_version_reset() {
  // Unattached records are freed first. Then only the first registered_nodes nodes of the version
  // list are freed, along with their patterns and dependencies.
  for (void* p : versions().unattached) free(p);
  for (version_node* n = lang_layout().version_list; n && versions().registered_nodes > 0;
       versions().registered_nodes--) {
    version_node* next = n->next;
    release_patterns(&n->globals);
    release_patterns(&n->locals);
    release_dependencies(n->deps);
    free(n);
    n = next;
  }
  lang_layout().version_list = nullptr;
  ek_link_context().version_info = nullptr;
  if (lang_layout().dynamic_list) {
    release_patterns(&lang_layout().dynamic_list->head);
    free(lang_layout().dynamic_list);
    lang_layout().dynamic_list = nullptr;
  }
  if (ek_link_context().dynamic_list) ek_link_context().dynamic_list = nullptr;
  // A collected export list that was never finished is freed here.
  release_pattern_chain(versions().export_list);
  versions() = {};
}

void lang_add_export_symbol(const char* name) {
  // One C pattern per name, in front of the earlier ones. A name without an unescaped wildcard
  // becomes a literal.
  versions().export_list = lang_make_version_pattern(versions().export_list, name, "C", false);
  all_attached();
}

bool lang_read_export_list() {
  // The flag is raised only around the parse, and the parse's result is passed on.
  versions().reading_export_list = true;
  bool parsed = script_parse();
  versions().reading_export_list = false;
  return parsed;
}

void lang_finish_export_list(bool join_dynamic_list) {
  // export_list is emptied either way, so a later reset does not free the handed-over or freed
  // chain again.
  version_pattern* list = versions().export_list;
  versions().export_list = nullptr;
  if (join_dynamic_list)
    lang_extend_dynamic_list(list);
  else
    release_pattern_chain(list);
}
