// The symbol side of the generic linker: an object's symbols into the link
// hash table, the symbol-map driven archive search that pulls in exactly the
// members that define what is still undefined, commons, start and stop
// symbols, version-script lookup and the small policies around them.
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "quib/core/archive-map.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker-internal.h"
#include "quib/link/linker.h"

namespace {

// A symbol with any of these flags takes part in the link whatever its section.
constexpr uint32_t link_flags =
    QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_CONSTRUCTOR | QUIB_SYM_WARNING | QUIB_SYM_INDIRECT;

// Local symbols in ordinary sections are left out; undefined, common and indirect ones take part
// even without a link flag.
bool takes_part(const quib_symbol* symbol) {
  return (symbol->flags & link_flags) || quib_is_und_section(symbol->section) ||
         (symbol->section->flags & QUIB_SEC_COMMON) || quib_is_ind_section(symbol->section);
}

// Records the symbol that will stand for the entry in an output of the input's own format.
void note_output_symbol(quib_link_sym* entry, quib_symbol* symbol) {
  quib_generic_link_sym* g = _quib_generic_entry(entry);
  bool common = symbol->section->flags & QUIB_SEC_COMMON;
  // The first symbol seen always becomes the output symbol; a reference never replaces it, a
  // non-common definition always does, and a common replaces only an undefined one. Between two
  // commons the first one stays.
  quib_symbol* r = g->output_symbol;
  if (!r) {
    g->output_symbol = symbol;
    if (common) symbol->flags |= QUIB_SYM_WAS_COMMON;
  } else if (quib_is_und_section(symbol->section)) {
    // a reference changes nothing
  } else if (!common) {
    g->output_symbol = symbol;
  } else if (quib_is_und_section(r->section)) {
    g->output_symbol = symbol;
    symbol->flags |= QUIB_SYM_WAS_COMMON;
  }
}

bool add_object_symbols(quib* file, quib_link_context* link) {
  if (!_quib_generic_link_read_symbols(file)) return false;
  bool same_format = link->output && file->target == link->output->target;
  quib_symbol** symbols = file->symbols;
  uint32_t count = file->symbol_count;
  // Symbols with no section or that take no part are skipped without touching their udata.
  for (uint32_t i = 0; i < count; i++) {
    quib_symbol* symbol = symbols[i];
    if (!symbol || !symbol->section || !takes_part(symbol)) continue;
    const char* name = symbol->name;
    const char* string = symbol->name;
    // Indirect and warning symbols consume the symbol after them: for an indirect one its name is
    // the target string, for a warning the entry is made for the next symbol's name while this
    // symbol's own name stays as the string. With no following symbol both use this symbol's name.
    bool has_next = i + 1 < count && symbols[i + 1];
    if ((symbol->flags & QUIB_SYM_INDIRECT) || quib_is_ind_section(symbol->section)) {
      if (has_next) string = symbols[++i]->name;
    } else if (symbol->flags & QUIB_SYM_WARNING) {
      if (has_next) name = symbols[++i]->name;
    }
    quib_link_sym* entry = nullptr;
    if (!_quib_generic_link_add_one_symbol(link, file, name, symbol->flags, symbol->section, symbol->value, string,
                                           false, false, &entry))
      return false;
    // A constructor that made no entry, or only a new one, is not tied to the table.
    if ((symbol->flags & QUIB_SYM_CONSTRUCTOR) && (!entry || entry->state == QUIB_LINK_NEW)) {
      symbol->udata.p = nullptr;
      continue;
    }
    if (!entry) continue;
    // The output symbol is noted only when input and output share a target, since it will be
    // written in that format.
    if (same_format) note_output_symbol(entry, symbol);
    // Ties the input symbol to its hash entry for later stages.
    symbol->udata.p = entry;
  }
  return true;
}

// Marks the entries of one member done once it is in; they need no further look.
struct search_state {
  quib* archive;
  quib_link_context* link;
  // Decides whether a member is needed and loads it, reporting through its last argument.
  quib_archive_member_check check;
  // One flag per symbol map entry, set once that entry needs no further look in any pass.
  std::vector<uint8_t> done;
  // File positions of the members already loaded.
  std::unordered_set<uint64_t> loaded_members;
};

quib_link_sym* armap_lookup(quib_link_context* link, const char* name) {
  // With auto import on, a name such as "__imp_foo" that is not in the table is also looked up as
  // "foo".
  quib_link_sym* entry = quib_link_table_lookup(link->link_table, name, false, false, true);
  if (!entry && link->auto_import != 0 && strncmp(name, "__imp_", 6) == 0)
    entry = quib_link_table_lookup(link->link_table, name + 6, false, false, true);
  return entry;
}

// One pass over the map; *again when loading a member made new undefined names.
bool search_pass(search_state& s, bool* again) {
  std::span<const quib_armap_entry> map = quib_archive_symbol_map(s.archive);
  uint32_t count = static_cast<uint32_t>(map.size());
  quib_link_table* table = s.link->link_table;
  bool loaded = false;
  // All ones, so the first entry never counts as the member just seen.
  uint64_t last_position = ~uint64_t{0};
  quib* member = nullptr;
  *again = false;
  for (uint32_t i = 0; i < count; i++) {
    if (s.done[i]) continue;
    uint64_t position = map[i].file_position;
    // Map entries that follow a just loaded member at the same position need nothing more.
    if (loaded && position == last_position) {
      s.done[i] = 1;
      continue;
    }
    // A member already taken is never looked at again, wherever its names stand in the map.
    if (s.loaded_members.count(position)) {
      s.done[i] = 1;
      continue;
    }
    // A map entry without a name ends the whole search as a failure.
    if (!map[i].name) return false;
    quib_link_sym* entry = armap_lookup(s.link, map[i].name);
    if (!entry) continue;
    if (entry->state == QUIB_LINK_UNDEFINED || entry->state == QUIB_LINK_COMMON) {
      // Consecutive map entries of one member reuse the member already opened.
      if (position != last_position || !member) {
        member = _quib_get_member_at_pos(s.archive, position, s.link);
        if (!member || !quib_format_check(member, QUIB_FORMAT_OBJECT)) return false;
      }
      // The undefined list's tail before the check; if it moves, the member added new undefined
      // names and another pass is needed.
      quib_link_sym* tail = table ? table->undefined_tail : nullptr;
      loaded = false;
      if (!s.check(member, s.link, entry, map[i].name, &loaded)) return false;
      if (loaded) {
        s.loaded_members.insert(position);
        // Marks entry i and the entries right before it at the same position; e.g. entries 3, 4, 5
        // of one member with 5 loading it marks 5, 4, 3 and stops at 2.
        for (uint32_t j = i + 1; j-- > 0 && map[j].file_position == position;) s.done[j] = 1;
        if (table && table->undefined_tail != tail) *again = true;
      }
      // Kept even when nothing was loaded, so the next entry of this member reuses it.
      last_position = position;
    } else if (entry->state != QUIB_LINK_UNDEFWEAK) {
      // Defined (or new): the name needs nothing.  A weak reference never
      // pulls a member in, but a later strong one may.
      s.done[i] = 1;
    }
  }
  return true;
}

// The member's size for a common: its value plus its section's address.
uint64_t common_size(const quib_symbol* symbol) { return symbol->value + symbol->section->vma; }

// A common of the member meets an undefined entry that some file references:
// the entry becomes a common without loading the member.
bool undefined_to_common(quib_link_table* table, quib_link_sym* entry, const quib_symbol* symbol) {
  // The common information is taken from the link hash table's own memory.
  auto* info = static_cast<quib_link_common_info*>(quib_hash_table_alloc(&table->table, sizeof(quib_link_common_info)));
  if (!info) return false;
  uint64_t size = common_size(symbol);
  // The common section is chosen for the file that made the reference.
  info->section = _quib_link_common_section(entry->ref_file, symbol->section);
  if (!info->section) return false;
  info->alignment_power = _quib_link_common_alignment_power(size);
  entry->state = QUIB_LINK_COMMON;
  entry->common_info = info;
  entry->size = size;
  // Counts the entries turned into commons this way.
  table->commons_made++;
  return true;
}

constexpr uint32_t placement_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_THREAD_LOCAL;

// True when the two sections differ in any of the given flags.
bool differ(const quib_section* a, const quib_section* b, uint32_t flags) {
  return ((a->flags ^ b->flags) & flags) != 0;
}

// The walk's data is the output file; returning true lets the walk go on.
bool move_one(quib_link_sym* entry, void* data) {
  _quib_move_sym_off_excluded_section(static_cast<quib*>(data), entry);
  return true;
}

}  // namespace

bool _quib_generic_link_read_symbols(quib* file) { return quib_load_symbols(file); }

// Objects add their own symbols; archives are searched with the generic member check; any other
// format is an error.
bool _quib_generic_link_add_symbols(quib* file, quib_link_context* link) {
  switch (file->format) {
    case QUIB_FORMAT_OBJECT:
      return add_object_symbols(file, link);
    case QUIB_FORMAT_ARCHIVE:
      return _quib_generic_link_archive_search(file, link, _quib_generic_check_archive_member);
    default:
      quib_set_error(QUIB_ERR_WRONG_FORMAT);
      return false;
  }
}

bool _quib_link_archive_without_armap(quib* archive) {
  // If a member opens, the archive has members but no map, and that is an error.
  if (quib_open_next_member(archive, nullptr)) {
    quib_set_error(QUIB_ERR_NO_ARMAP);
    return false;
  }
  // Only the end of the members means there are none; a member that cannot
  // be opened is an error of the archive.
  return quib_error_code() == QUIB_ERR_NO_MORE_ARCHIVED_FILES;
}

bool _quib_generic_link_archive_search(quib* archive, quib_link_context* link, quib_archive_member_check check) {
  // An archive lacking either the map or its format data is handled as one without a map.
  if (!archive->has_armap || !archive->format_data) return _quib_link_archive_without_armap(archive);
  size_t count = quib_archive_symbol_map(archive).size();
  // An empty map has nothing to pull in.
  if (count == 0) return true;
  search_state s{archive, link, check, {}, {}};
  s.done.assign(count, 0);
  // Passes repeat while one loads a member that adds undefined names; a member is never loaded
  // twice, so the passes end.
  for (;;) {
    bool again = false;
    if (!search_pass(s, &again)) return false;
    if (!again) return true;
  }
}

bool _quib_generic_check_archive_member(quib* member, quib_link_context* link, quib_link_sym*, const char*,
                                        bool* needed) {
  *needed = false;
  if (!_quib_generic_link_read_symbols(member)) return false;
  quib_link_table* table = link->link_table;
  const char* needed_name = nullptr;
  // Stops at the first symbol that makes the member needed.
  for (uint32_t i = 0; i < member->symbol_count && !needed_name; i++) {
    quib_symbol* symbol = member->symbols[i];
    if (!symbol || !symbol->section) continue;
    bool common = symbol->section->flags & QUIB_SEC_COMMON;
    if (!common && !(symbol->flags & (QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_INDIRECT))) continue;
    if (quib_is_und_section(symbol->section)) continue;
    quib_link_sym* entry = quib_link_table_lookup(table, symbol->name, false, false, true);
    // Only names still undefined or common in the table can call for the member.
    if (!entry || (entry->state != QUIB_LINK_UNDEFINED && entry->state != QUIB_LINK_COMMON)) continue;
    if (!common) {
      needed_name = symbol->name;
    } else if (entry->state == QUIB_LINK_UNDEFINED) {
      // An undefined entry with no referencing file needs the member loaded; otherwise it becomes
      // a common taken from the member's common, and the member is not loaded.
      if (!entry->ref_file)
        needed_name = symbol->name;
      else if (!undefined_to_common(table, entry, symbol))
        return false;
    } else if (common_size(symbol) > entry->size) {
      entry->size = common_size(symbol);
    }
  }
  if (!needed_name) return true;
  *needed = true;
  quib* taken = member;
  // The include call may hand back another file in place of the member; a null result means the
  // member itself.
  if (!quib_link_include_archive_member(link, member, needed_name, &taken)) return false;
  if (!taken) taken = member;
  // Symbols are added through the target of the file actually taken.
  return taken->target->link_add_symbols(taken, link);
}

void _quib_generic_link_just_syms(quib_section* section, quib_link_context*) {
  // The section gives only symbols: mapped into the absolute section at an offset equal to its
  // vma, so its symbols keep their input addresses.
  section->sec_info_type = QUIB_SEC_INFO_JUST_SYMS;
  section->output_section = quib_abs_section;
  section->output_offset = section->vma;
}

bool _quib_generic_define_common(quib*, quib_link_context*, quib_link_sym* entry) {
  quib_assert(entry->state == QUIB_LINK_COMMON);
  quib_section* section = entry->common_info->section;
  uint32_t power = entry->common_info->alignment_power;
  uint64_t size = entry->size;
  // The common goes at the section's current end, rounded up to its alignment; e.g. size 10, power
  // 3 and one octet per byte give alignment 8 and value 16, and an entry of size 4 makes the
  // section 20.
  uint64_t value = section->size;
  if (power != 0) {
    uint64_t alignment = uint64_t{quib_file_octets_per_byte(section->owner, section)} << power;
    quib_assert((alignment & (alignment - 1)) == 0);
    value = (value + alignment - 1) & ~(alignment - 1);
    // The section's alignment is raised to the strictest common placed in it.
    if (section->align_power < power) section->align_power = power;
  }
  entry->state = QUIB_LINK_DEFINED;
  entry->section = section;
  entry->value = value;
  section->size = value + size;
  section->flags |= QUIB_SEC_ALLOC;
  // The section becomes allocated space with no contents and is no longer common.
  section->flags &= ~(QUIB_SEC_HAS_CONTENTS | QUIB_SEC_COMMON);
  return true;
}

quib_link_sym* _quib_generic_define_start_stop(quib_link_context* link, const char* name, quib_section* section) {
  quib_link_sym* entry = quib_link_table_lookup(link->link_table, name, false, false, true);
  // Only a name that is referenced, undefined or weak undefined, and not defined by a script gets
  // defined; otherwise nullptr is returned.
  if (!entry || entry->script_defined) return nullptr;
  if (entry->state != QUIB_LINK_UNDEFINED && entry->state != QUIB_LINK_UNDEFWEAK) return nullptr;
  entry->state = QUIB_LINK_DEFINED;
  entry->section = section;
  entry->value = 0;
  return entry;
}

// Default policies: hiding and type copying do nothing, splitting a section reports false and the
// reloc check succeeds.
void _quib_generic_hide_symbol(quib*, quib_link_context*, quib_link_sym*) {}

void _quib_generic_copy_link_sym_type(quib*, quib_link_sym*, quib_link_sym*) {}

bool _quib_generic_split_section(quib*, quib_section*) { return false; }

bool _quib_generic_check_relocs(quib*, quib_link_context*) { return true; }

bool quib_check_relocs_of_file(quib* file, quib_link_context* link) { return file->target->check_relocs(file, link); }

bool quib_check_input_byte_order(quib* input, quib_link_context* link) {
  uint32_t in = input->target->data_order;
  uint32_t out = link->output->target->data_order;
  // Byte order is checked only when both sides know theirs; a mismatch fails with a message naming
  // the input.
  if (in == out || in == QUIB_ENDIAN_UNKNOWN || out == QUIB_ENDIAN_UNKNOWN) return true;
  return _quib_fail(QUIB_ERR_WRONG_FORMAT,
                    in == QUIB_ENDIAN_LITTLE ? "%pB: compiled for a little endian system and target is big endian"
                                             : "%pB: compiled for a big endian system and target is little endian",
                    input);
}

bool quib_link_may_keep_memory(quib_link_context* link) {
  if (!link->keep_memory) return false;
  // A limit of all ones means no limit.
  if (link->max_cache_size == ~uint64_t{0}) return true;
  uint64_t sum = link->cache_size;
  // Sums the cache size and each input's pool, checking the limit before every input and after the
  // last; e.g. limit 100, cache 40, pools 30 and 40 give 40, 70, 110, and keeping memory is
  // switched off for good.
  for (quib* input = link->first_input;; input = input->next_input) {
    if (sum >= link->max_cache_size) {
      link->keep_memory = 0;
      return false;
    }
    if (!input) return true;
    uint64_t add = input->pool_total;
    // Saturates at all ones so the sum cannot wrap.
    sum = add > ~uint64_t{0} - sum ? ~uint64_t{0} : sum + add;
  }
}

quib_section* _quib_pick_kept_section_near(quib* output, quib_section* s, uint64_t address) {
  quib_section* prev = s->prev;
  while (prev && ((prev->flags & QUIB_SEC_EXCLUDE) || !_quib_section_still_linked(output, prev))) prev = prev->prev;
  // The forward scan starts at the successor of s's predecessor, or at the first section when s
  // has none.
  quib_section* next = s->prev ? s->prev->next : output->first_section;
  while (next && ((next->flags & QUIB_SEC_EXCLUDE) || !_quib_section_still_linked(output, next))) next = next->next;
  // With no usable neighbour the symbol goes to the absolute section.
  if (!prev && !next) return quib_abs_section;
  if (!prev) return next;
  if (!next) return prev;
  // When the neighbours differ in placement, prev wins if next differs from s in allocation or
  // thread locality, or if only prev loads; otherwise next.
  if (differ(prev, next, placement_flags)) {
    if (differ(next, s, QUIB_SEC_ALLOC | QUIB_SEC_THREAD_LOCAL) ||
        ((prev->flags & QUIB_SEC_LOAD) && !(next->flags & QUIB_SEC_LOAD)))
      return prev;
    return next;
  }
  // Read-only then code attributes decide next when it matches s; failing all, the address picks
  // prev if it lies below next's vma.
  if (differ(prev, next, QUIB_SEC_READONLY)) return differ(next, s, QUIB_SEC_READONLY) ? prev : next;
  if (differ(prev, next, QUIB_SEC_CODE)) return differ(next, s, QUIB_SEC_CODE) ? prev : next;
  return address < next->vma ? prev : next;
}

void _quib_move_sym_off_excluded_section(quib* output, quib_link_sym* entry) {
  if (entry->state != QUIB_LINK_DEFINED && entry->state != QUIB_LINK_DEFWEAK) return;
  quib_section* section = entry->section;
  quib_section* out = section ? section->output_section : nullptr;
  // Only defined symbols whose output section is excluded and no longer linked are moved.
  if (!out || !(out->flags & QUIB_SEC_EXCLUDE) || _quib_section_still_linked(output, out)) return;
  uint64_t address = section->output_offset + entry->value + out->vma;
  quib_section* kept = _quib_pick_kept_section_near(output, out, address);
  entry->section = kept;
  // The absolute address stays the same, rebased onto the kept section; e.g. out vma 0x1000,
  // offset 0x20, value 4 gives 0x1024, and a kept vma of 0x800 makes the value 0x824.
  entry->value = address - kept->vma;
}

void _quib_move_syms_off_excluded_sections(quib* output, quib_link_context* link) {
  if (!link->link_table) return;
  quib_link_table_walk_ahead(link->link_table, move_one, quib_link_fetch_defined_section, output);
}

quib_version_node* quib_version_for_symbol(quib_version_node* tree, const char* name, bool* hide) {
  quib_version_node* global = nullptr;
  quib_version_node* star_global = nullptr;
  quib_version_node* versioned = nullptr;
  quib_version_node* local = nullptr;
  quib_version_node* star_local = nullptr;
  *hide = false;
  for (quib_version_node* node = tree; node; node = node->next) {
    bool literal_global = false;
    // Every node's global patterns are tried first; a literal global match ends the search over
    // all nodes.
    for (quib_version_pattern* p = node->match(&node->globals, nullptr, name); p;
         p = node->match(&node->globals, p, name)) {
      // A literal "*" counts as an ordinary global, only a wildcard "*" as the catch-all.
      if (p->literal || strcmp(p->pattern, "*") != 0)
        global = node;
      else
        star_global = node;
      if (p->symver) versioned = node;
      // Marks each matching pattern as used.
      p->script = 1;
      if (p->literal) {
        literal_global = true;
        break;
      }
    }
    if (literal_global) break;
    for (quib_version_pattern* p = node->match(&node->locals, nullptr, name); p;
         p = node->match(&node->locals, p, name)) {
      // A literal local match returns at once with the symbol hidden.
      if (p->literal) {
        *hide = true;
        return node;
      }
      if (strcmp(p->pattern, "*") != 0)
        local = node;
      else
        star_local = node;
    }
  }
  // Later nodes overwrite earlier ones, so the last match of each kind wins; the order is global,
  // local, catch-all global, catch-all local. A global hides the symbol only when its node is also
  // the last one with a versioned match.
  if (global) {
    *hide = versioned == global;
    return global;
  }
  if (local) {
    *hide = true;
    return local;
  }
  if (star_global) {
    *hide = versioned == star_global;
    return star_global;
  }
  if (star_local) {
    *hide = true;
    return star_local;
  }
  return nullptr;
}

bool quib_version_script_hides_symbol(quib_version_node* tree, const char* name) {
  bool hide = false;
  quib_version_for_symbol(tree, name, &hide);
  return hide;
}

bool quib_dynamic_list_matches(const quib_dynamic_list* list, const char* name) {
  // A null list or one without a matcher matches nothing.
  if (!list || !list->match) return false;
  return list->match(const_cast<quib_version_pattern_head*>(&list->head), nullptr, name) != nullptr;
}

void quib_link_move_syms_off_excluded_sections(quib* output, quib_link_context* link) {
  _quib_move_syms_off_excluded_sections(output, link);
}
