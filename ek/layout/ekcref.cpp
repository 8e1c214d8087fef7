// Cross references: the table of who defines, holds as common and references
// each global name, its printed form, its snapshot around as-needed libraries,
// and the NOCROSSREFS checks, which look for relocations from one listed output
// section to a symbol defined in another.
#include "ek/layout/ekcref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/core/hash.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "support/demangle.h"
#include "support/pool.h"

namespace {

// These are bits in cref_ref::flags. One file's node can carry several of them, because each
// reference ORs one bit in.
enum : uint8_t {
  cref_defines = 1,
  cref_common = 2,
  cref_references = 4,
};

// A file appears at most once in an entry's list, because cref_add_reference reuses an existing
// node for that file.
struct cref_ref {
  cref_ref* next;
  quib* file;
  uint8_t flags;
};

// demangled is filled only while cref_output runs and is reset to null before it returns.
struct cref_entry : quib_hash_entry {
  const char* demangled;
  cref_ref* refs;  // newest first
};
// The table is built with entries of this size, and snapshot copies are taken by value, so the
// layout is pinned here.
static_assert(sizeof(cref_entry) == 40);

// What an as-needed library's load may change, kept so it can be undone.
struct cref_snapshot {
  // Set by every checkpoint start, even when no table exists yet.
  bool taken = false;
  // This is true when there was no table at checkpoint time. Undoing then releases the whole table
  // instead of restoring it.
  bool without_table = false;
  // Copies of the bucket heads.
  std::vector<quib_hash_entry*> buckets;  // as many as the table had
  uint32_t count = 0;
  uint32_t symcount = 0;
  // Each live entry's address paired with a copy of its contents, so an undo can write the old
  // contents back in place.
  std::vector<std::pair<cref_entry*, cref_entry>> entries;
  std::vector<std::pair<cref_ref*, cref_ref>> refs;
  // A pool allocation made at checkpoint time; freeing back to it drops everything allocated
  // later.
  void* mark = nullptr;
};

// The cross-reference table and the NOCROSSREFS check for one link; cref_reset
// releases the table and gives a fresh record.
struct cref_state {
  quib_hash_table cref_table = {};
  bool cref_initialized = false;
  // Counts the entries created by cref_entry_new, and is saved and restored with the snapshot.
  uint32_t cref_symcount = 0;
  cref_snapshot snapshot;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_cref : cref_state {};

void cref_run_part(ek_run* run, bool make) { ek_run_part(run->cref, make); }

namespace {

// All table state lives in the current run's part.
cref_state& cref() { return *ek_current_run->cref; }

quib_hash_entry* cref_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* string) {
  // A block of cref_entry size is allocated when the table passes none. Each failing step returns
  // null before the entry is counted.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(cref_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, string);
  if (!entry) return nullptr;
  auto* c = static_cast<cref_entry*>(entry);
  c->demangled = nullptr;
  c->refs = nullptr;
  ++cref().cref_symcount;
  return entry;
}

void release_table() {
  // Only an initialised table is released, but the table and counters are reset either way, so a
  // second call only resets again.
  if (cref().cref_initialized) quib_hash_table_release(&cref().cref_table);
  cref().cref_table = quib_hash_table{};
  cref().cref_initialized = false;
  cref().cref_symcount = 0;
}

// Every entry, in bucket order.
std::vector<cref_entry*> table_entries() {
  // The order is bucket order; cref_output re-sorts it by name.
  std::vector<cref_entry*> all;
  all.reserve(cref().cref_table.count);
  for (uint32_t b = 0; b < cref().cref_table.size; ++b)
    for (quib_hash_entry* e = cref().cref_table.buckets[b]; e; e = e->next) all.push_back(static_cast<cref_entry*>(e));
  return all;
}

void take_snapshot() {
  // Bucket heads and counts are copied. Each entry and each of its ref nodes is saved with its
  // address, so the restore can overwrite them where they live.
  cref().snapshot.buckets.assign(cref().cref_table.buckets, cref().cref_table.buckets + cref().cref_table.size);
  cref().snapshot.count = cref().cref_table.count;
  cref().snapshot.symcount = cref().cref_symcount;
  cref().snapshot.entries.clear();
  cref().snapshot.refs.clear();
  for (cref_entry* e : table_entries()) {
    cref().snapshot.entries.emplace_back(e, *e);
    for (cref_ref* r = e->refs; r; r = r->next) cref().snapshot.refs.emplace_back(r, *r);
  }
}

void restore_snapshot() {
  // The old heads, counts and node contents are put back, then the pool is freed back to the mark.
  // This discards entries and nodes added after the checkpoint, for example by an as-needed
  // library.
  quib_hash_table_restore_buckets(&cref().cref_table, cref().snapshot.buckets);
  cref().cref_table.count = cref().snapshot.count;
  cref().cref_symcount = cref().snapshot.symcount;
  for (auto& [live, saved] : cref().snapshot.entries) *live = saved;
  for (auto& [live, saved] : cref().snapshot.refs) *live = saved;
  object_pool_free_to(cref().cref_table.pool, cref().snapshot.mark);
}

void drop_snapshot() {
  // Only the flags and mark are cleared. The saved vectors stay until the next snapshot overwrites
  // them.
  cref().snapshot.taken = false;
  cref().snapshot.without_table = false;
  cref().snapshot.mark = nullptr;
}

quib_link_sym* link_lookup(const char* name) {
  quib_link_table* t = ek_link_context().link_table;
  // With no link table yet, every lookup yields null.
  return t ? quib_link_table_lookup(t, name, false, false, true) : nullptr;
}

// ---- printing ----
bool printable(const cref_entry* e, const quib_link_sym* h) {
  // A name with no link symbol, one that is not defined, or one defined without a section is
  // always listed. A definition whose section went to no output section is hidden.
  if (!h) return true;
  if (h->state != QUIB_LINK_DEFINED || !h->section) return true;
  if (!h->section->output_section) return false;
  const quib* owner = h->section->owner;
  // A definition owned by a dynamic object is listed only if some referencing file is null or not
  // dynamic.
  if (!owner || !(owner->flags & QUIB_F_DYNAMIC)) return true;
  for (const cref_ref* r = e->refs; r; r = r->next)
    if (!r->file || !(r->file->flags & QUIB_F_DYNAMIC)) return true;
  return false;
}

// File names start at this column. For example, "main" plus its space ends at column 5, so 45
// spaces of padding follow. A name 49 characters or longer gets no padding.
constexpr int32_t file_column = 50;

void print_entry(FILE* stream, const cref_entry* e) {
  // Demangled text is used only when demangling is on and cref_output has filled it.
  const char* shown = ek_driver().demangling && e->demangled ? e->demangled : e->string;
  fprintf(stream, "%s ", shown);
  int32_t column = static_cast<int32_t>(strlen(shown)) + 1;
  auto print_files = [&](auto wanted) {
    for (const cref_ref* r = e->refs; r; r = r->next) {
      if (!wanted(r->flags)) continue;
      if (column < file_column) fprintf(stream, "%*s", file_column - column, "");
      ek_msg_file(stream, "%pB\n", r->file);
      // After a file's line ends, the column is 0, so each later file is padded the full 50
      // columns.
      column = 0;
    }
  };
  // Three passes order the files: definers first, then common holders that do not also define,
  // then files whose only bit is references.
  print_files([](uint8_t f) { return (f & cref_defines) != 0; });
  print_files([](uint8_t f) { return (f & (cref_defines | cref_common)) == cref_common; });
  print_files([](uint8_t f) { return f == cref_references; });
}

// ---- the prohibition checks ----
bool list_names(const lang_nocrossrefs* list, const char* name) {
  // True if the name appears anywhere in the list.
  for (const lang_nocrossref* n = list->list; n; n = n->next)
    if (strcmp(n->name, name) == 0) return true;
  return false;
}

// Whether the output section name is one a list guards as a definer: every
// name, or the first only for NOCROSSREFS_TO.
bool guards(const lang_nocrossrefs* list, const char* name) {
  for (const lang_nocrossref* n = list->list; n; n = n->next) {
    if (strcmp(n->name, name) == 0) return true;
    if (list->only_first) break;
  }
  return false;
}

struct reloc_site {
  quib_section* section;
  uint64_t address;
  const quib_symbol* symbol;
};

struct local_key {
  const quib_section* section;
  std::string_view name;
  bool operator==(const local_key&) const = default;
};
struct local_key_hash {
  size_t operator()(const local_key& k) const {
    // The section pointer's hash is mixed with a scaled name hash, so the same name in two
    // sections hashes apart.
    return std::hash<const void*>()(k.section) ^ (std::hash<std::string_view>()(k.name) * 31);
  }
};

// A file's relocations in sections bound for a listed output section, by the
// kind of symbol they name, read once for all checks.
struct file_relocs {
  // Relocations against undefined, common, global or weak symbols, keyed by symbol name.
  std::unordered_map<std::string_view, std::vector<reloc_site>> globals;
  // Relocations against named local symbols, keyed by their section and name.
  std::unordered_map<local_key, std::vector<reloc_site>, local_key_hash> named_locals;
  // Relocations against section symbols, keyed by the symbol's section.
  std::unordered_map<const quib_section*, std::vector<reloc_site>> section_symbols;
};

struct nocrossrefs_check {
  // One index per file, built on first use and shared by the global and local passes.
  std::unordered_map<quib*, file_relocs> files;
};

bool in_any_list(const char* name) {
  // True if any NOCROSSREFS list names this output section in any position.
  for (const lang_nocrossrefs* l = lang_layout().nocrossrefs_list; l; l = l->next)
    if (list_names(l, name)) return true;
  return false;
}

bool read_symbols_of(quib* file) {
  if (quib_load_symbols(file)) return true;
  return ek_fatal("%F%P: %pB: could not read symbols: %E\n", file);
}

bool index_section(quib* file, quib_section* s, file_relocs* index) {
  // Sections whose output section is in no list are skipped, so only relocations that could cross
  // are read.
  if (!s->output_section || !in_any_list(s->output_section->name)) return true;
  int64_t bound = quib_section_reloc_bound(file, s);
  if (bound < 0) return ek_fatal("%F%P: %pB: could not read relocs: %E\n", file);
  if (bound == 0) return true;
  // The bound is in bytes, and the vector holds that many pointers plus one. For example, a bound
  // of 80 with 8-byte pointers gives 11 slots.
  std::vector<quib_reloc*> relocs(static_cast<size_t>(bound) / sizeof(quib_reloc*) + 1);
  int64_t count = quib_section_relocs_read(file, s, relocs.data(), file->symbols);
  if (count < 0) return ek_fatal("%F%P: %pB: could not read relocs: %E\n", file);
  for (int64_t n = 0; n < count; ++n) {
    const quib_reloc* r = relocs[static_cast<size_t>(n)];
    // Relocations without a symbol are ignored.
    if (!r || !r->symbol_slot || !*r->symbol_slot) continue;
    const quib_symbol* sym = *r->symbol_slot;
    reloc_site site{s, r->address, sym};
    const quib_section* ss = sym->section;
    // The global test and the local tests are independent, so one relocation can be indexed in
    // both globals and a local map.
    bool global_kind = (ss && (quib_is_und_section(ss) || (ss->flags & QUIB_SEC_COMMON))) ||
                       (sym->flags & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK));
    if (global_kind && sym->name) index->globals[sym->name].push_back(site);
    if (sym->flags & QUIB_SYM_SECTION_SYM)
      index->section_symbols[ss].push_back(site);
    else if ((sym->flags & QUIB_SYM_LOCAL) && sym->name)
      index->named_locals[{ss, sym->name}].push_back(site);
  }
  return true;
}

// The file's index, made on first use; null after a fatal message.
file_relocs* relocs_of(nocrossrefs_check* check, quib* file) {
  // try_emplace adds an empty index on first sight, and only then are the symbols and sections
  // read. Null tells the caller a fatal message was sent.
  auto [it, made] = check->files.try_emplace(file);
  if (made) {
    if (!read_symbols_of(file)) return nullptr;
    for (quib_section* s = file->first_section; s; s = s->next)
      if (!index_section(file, s, &it->second)) return nullptr;
  }
  return &it->second;
}

// Reports the sites whose section goes to another output section of the list
// than the one that defines the symbol.
void report_sites(const std::vector<reloc_site>& sites, const lang_nocrossrefs* list, const char* name,
                  const char* defining) {
  for (const reloc_site& site : sites) {
    const char* from = site.section->output_section->name;
    // Sites in the defining output section, or in an output section not in this list, are skipped.
    // With the list {.a, .b} and a symbol defined in .a, a site in .b is reported and one in .c is
    // not.
    if (strcmp(from, defining) == 0 || !list_names(list, from)) continue;
    // A null name means the symbol's own name is shown.
    ek_msg("%X%P: %H: prohibited cross reference from %s to `%pT' in %s\n", site.section->owner, site.section,
           site.address, from, name ? name : site.symbol->name, defining);
  }
}

template <class Map, class Key>
const std::vector<reloc_site>* find_sites(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool check_global(nocrossrefs_check* check, const cref_entry* e) {
  quib_link_sym* h = link_lookup(e->string);
  // A name missing from the link table is reported, but the check goes on.
  if (!h) {
    ek_msg("%P: symbol `%pT' missing from main hash table\n", e->string);
    return true;
  }
  // Only names defined in a section that reached an output section can be the target of a
  // prohibited reference.
  if (!quib_link_sym_defined(h) || !h->section || !h->section->output_section) return true;
  const char* defining = h->section->output_section->name;
  for (const lang_nocrossrefs* list = lang_layout().nocrossrefs_list; list; list = list->next) {
    // For NOCROSSREFS_TO only the first name guards. References from the other listed sections
    // into it are reported, and definitions in those sections are not checked.
    if (!guards(list, defining)) continue;
    for (const cref_ref* r = e->refs; r; r = r->next) {
      if (!r->file) continue;
      file_relocs* index = relocs_of(check, r->file);
      // A null index means a fatal read error, so the check stops with false.
      if (!index) return false;
      if (auto* sites = find_sites(index->globals, std::string_view(e->string)))
        report_sites(*sites, list, e->string, defining);
    }
  }
  return true;
}

bool check_locals_of(nocrossrefs_check* check, lang_input_statement* input) {
  quib* file = input->the_quib;
  if (!file) return true;
  if (!read_symbols_of(file)) return false;
  // The loop also ends at once if the file has no symbol array.
  for (uint32_t n = 0; n < file->symbol_count && file->symbols; ++n) {
    const quib_symbol* sym = file->symbols[n];

    if (!sym) continue;
    uint32_t f = sym->flags;
    // Only plain local or section symbols are examined. Any symbol also marked global, weak,
    // warning, indirect or file is skipped.
    if (!(f & (QUIB_SYM_LOCAL | QUIB_SYM_SECTION_SYM)) ||
        (f & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_WARNING | QUIB_SYM_INDIRECT | QUIB_SYM_FILE)))
      continue;
    const quib_section* s = sym->section;
    if (!s || !s->output_section) continue;
    const char* defining = s->output_section->name;
    bool section_symbol = (f & QUIB_SYM_SECTION_SYM) != 0;
    for (const lang_nocrossrefs* list = lang_layout().nocrossrefs_list; list; list = list->next) {
      if (!guards(list, defining)) continue;
      file_relocs* index = relocs_of(check, file);
      if (!index) return false;
      const std::vector<reloc_site>* sites =
          section_symbol ? find_sites(index->section_symbols, s)
                         : find_sites(index->named_locals, local_key{s, sym->name ? sym->name : ""});
      // For section symbols the null name makes the report use each site's symbol name.
      if (sites) report_sites(*sites, list, section_symbol ? nullptr : sym->name, defining);
    }
  }
  return true;
}

}  // namespace

void cref_add_reference(const char* name, quib* file, quib_section* section, uint64_t) {
  // The table is created on the first reference. If creation fails, an %X error is reported and
  // this reference is dropped.
  if (!cref().cref_initialized) {
    if (!quib_hash_table_init_default(&cref().cref_table, cref_entry_new, sizeof(cref_entry))) {
      ek_msg("%X%P: quib_hash_table_init of cref table failed: %E\n");
      return;
    }
    cref().cref_initialized = true;
  }
  auto* e = static_cast<cref_entry*>(quib_hash_table_lookup(&cref().cref_table, name, true, true));
  if (!e) {
    ek_msg("%X%P: cref_hash_lookup failed: %E\n");
    return;
  }
  // The file's existing node is reused when present. A new node goes to the head, which keeps the
  // list newest first.
  cref_ref* r = e->refs;
  while (r && r->file != file) r = r->next;
  if (!r) {
    r = static_cast<cref_ref*>(quib_hash_table_alloc(&cref().cref_table, sizeof(cref_ref)));
    if (!r) {
      ek_msg("%X%P: cref alloc failed: %E\n");
      return;
    }
    r->next = e->refs;
    r->file = file;
    r->flags = 0;
    e->refs = r;
  }
  // An undefined section marks a reference and a common section marks common; any other section
  // marks a definition.
  if (quib_is_und_section(section))
    r->flags |= cref_references;
  else if (section && (section->flags & QUIB_SEC_COMMON))
    r->flags |= cref_common;
  else
    r->flags |= cref_defines;
}

bool cref_checkpoint(quib*, int32_t action) {
  // Action 0 starts a checkpoint, 1 undoes back to it, and 2 keeps the changes. Any other action
  // answers true only while no table exists.
  switch (action) {
    case 0:
      drop_snapshot();
      cref().snapshot.taken = true;
      // Without a table, nothing needs saving; an undo will simply release whatever table appears
      // later.
      if (!cref().cref_initialized) {
        cref().snapshot.without_table = true;
        return true;
      }
      take_snapshot();
      // A one-byte allocation marks the pool position. If it fails, the checkpoint is dropped and
      // false is returned.
      cref().snapshot.mark = object_pool_alloc(cref().cref_table.pool, 1);
      if (!cref().snapshot.mark) {
        drop_snapshot();
        return false;
      }
      return true;
    case 1:
    case 2:
      // Only action 1 after a taken checkpoint undoes anything. Both actions 1 and 2 then drop the
      // checkpoint.
      if (action == 1 && cref().snapshot.taken) {
        if (cref().snapshot.without_table)
          release_table();
        else if (cref().cref_initialized)
          restore_snapshot();
      }
      drop_snapshot();
      return true;
    default:
      return !cref().cref_initialized;
  }
}

void cref_output(FILE* stream) {
  fputs("\nCross Reference Table\n\n", stream);
  // The "Symbol" heading is padded so that "File" starts at the file column: 6 characters plus 44
  // spaces.
  fprintf(stream, "Symbol%*sFile\n", file_column - 6, "");
  if (!cref().cref_initialized) {
    fputs("No symbols\n", stream);
    return;
  }
  std::vector<cref_entry*> all = table_entries();
  std::vector<char*> owned;
  if (ek_driver().demangling) {
    for (cref_entry* e : all) {
      char* d = quib_demangle_name(ek_link_context().output, e->string, DEMANGLE_PARAMS | DEMANGLE_ANSI);
      if (d) owned.push_back(d);
      // A name that does not demangle falls back to its mangled string, so the sort key is never
      // null.
      e->demangled = d ? d : e->string;
    }
  }
  auto key = [](const cref_entry* e) { return ek_driver().demangling ? e->demangled : e->string; };
  // The sort is stable, so entries with equal keys keep their bucket order.
  std::stable_sort(all.begin(), all.end(),
                   [&](const cref_entry* a, const cref_entry* b) { return strcmp(key(a), key(b)) < 0; });
  for (const cref_entry* e : all) {
    quib_link_sym* h = link_lookup(e->string);
    // A missing link symbol is reported, and the entry is still printed.
    if (!h) ek_msg("%P: symbol `%pT' missing from main hash table\n", e->string);
    if (printable(e, h)) print_entry(stream, e);
  }
  // The demangled pointers are cleared before the strings are freed, so no entry keeps a freed
  // pointer.
  for (cref_entry* e : all) e->demangled = nullptr;
  for (char* d : owned) free(d);
}

bool cref_check_nocrossrefs() {
  // Without a table no references were recorded, so nothing can be prohibited.
  if (!cref().cref_initialized) return true;
  nocrossrefs_check check;
  // Globals are checked first, then the locals of each real input file. The first fatal read ends
  // the check with false.
  for (const cref_entry* e : table_entries())
    if (!check_global(&check, e)) return false;
  for (lang_input_statement* p = lang_layout().file_chain.head; p; p = p->next_file)
    if (p->flags.real && !check_locals_of(&check, p)) return false;
  return true;
}

bool lang_has_nocrossrefs() { return lang_layout().nocrossrefs_list != nullptr; }

void cref_reset() {
  release_table();
  // The table is released before the record is replaced, because resetting the record alone would
  // not release the table's memory.
  cref() = {};
}
