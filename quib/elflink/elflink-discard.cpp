// Link-once sections: COMDAT groups and .gnu.linkonce sections keep their first
// copy under each key and send later copies to the absolute section; a single
// member group and a linkonce section pair up when they define the same
// symbols.  Also the kept-section lookup of the final link, the per-input cache
// of symbols sorted by section, and the editing of .stab entries of discarded code.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elf-sframe.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"
#include "quib/link/stabs.h"
#include "support/chars.h"

namespace {

// The key of a linkonce section is taken after this prefix; sizeof counts the terminating NUL,
// hence the minus one used below.
constexpr char linkonce_prefix[] = ".gnu.linkonce.";

bool is_group(const quib_section* s) { return (s->flags & QUIB_SEC_GROUP) != 0; }
bool is_plugin_file(const quib* f) { return (f->flags & QUIB_F_PLUGIN_DUMMY) != 0; }

bool is_elf_file(const quib* f) { return f && f->target && f->target->flavour == QUIB_FLAVOUR_ELF && f->format_data; }

quib_section* next_in_group(const quib_section* s) { return elf_section_extra(s).group_next; }

// The first member of a group section whose ring has that member only, or null.
quib_section* single_member(const quib_section* group) {
  quib_section* first = next_in_group(group);
  return first && next_in_group(first) == first ? first : nullptr;
}

// Three keys are possible: a group's signature, held on its first member; the text after the kind
// letter of a linkonce name, so ".gnu.linkonce.t.foo" skips the prefix, finds the dot after "t"
// and gives "foo"; or the whole name when neither applies, including a linkonce name with no dot
// after the prefix.
const char* linkonce_key(quib_section* s) {
  if (is_group(s)) {
    quib_section* first = next_in_group(s);
    if (first && elf_section_extra(first).group_name.name) return elf_section_extra(first).group_name.name;
  }
  if (str_starts_with(s->name, linkonce_prefix)) {
    const char* dot = strchr(s->name + sizeof linkonce_prefix - 1, '.');
    if (dot) return dot + 1;
  }
  return s->name;
}

// Sizes are compared as they were before relaxation: a nonzero raw_size holds that size, otherwise
// size does.
uint64_t size_before_relaxing(const quib_section* s) { return s->raw_size ? s->raw_size : s->size; }

uint64_t symbol_count(const quib* f) {
  const elf_ishdr& h = elf_data(f)->symtab_hdr;
  uint32_t size = elf_backend_of(f)->class_table->sym_size;
  // A zero entry size yields zero symbols instead of a division by zero, and every caller treats
  // zero as "no match".
  return size ? h.sh_size / size : 0;
}

using named_symbol = elf_named_symbol;

// Orders by name and breaks ties by record address, so equal names still sort in a fixed order.
int compare_named(const void* a, const void* b) {
  const auto* x = static_cast<const named_symbol*>(a);
  const auto* y = static_cast<const named_symbol*>(b);
  int c = strcmp(x->name, y->name);
  if (c != 0) return c;
  return x->record < y->record ? -1 : x->record > y->record ? 1 : 0;
}

// Both lists are sorted in place, then compared entry by entry on binding/type, visibility and
// name; two empty lists never match.
bool same_symbols(std::vector<named_symbol>& a, std::vector<named_symbol>& b) {
  if (a.empty() || a.size() != b.size()) return false;
  qsort(a.data(), a.size(), sizeof(named_symbol), compare_named);
  qsort(b.data(), b.size(), sizeof(named_symbol), compare_named);
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].st_info != b[i].st_info || a[i].st_other != b[i].st_other || strcmp(a[i].name, b[i].name) != 0)
      return false;
  return true;
}

// The group of a section index in a sorted-symbol cache, or null.
const elf_sorted_symbol_group* find_group(elf_sorted_symbols* sorted, uint32_t shndx) {
  elf_sorted_symbol_group* groups = sorted->groups();
  // A binary search, which is correct only while the groups are in ascending shndx order.
  uint64_t lo = 0, hi = sorted->group_count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (shndx < groups[mid].shndx)
      hi = mid;
    else if (shndx > groups[mid].shndx)
      lo = mid + 1;
    else
      return &groups[mid];
  }
  return nullptr;
}

// The named symbols of a section from a file's cache; false when a name cannot be read.
bool collect_cached(quib* f, elf_sorted_symbols* sorted, uint32_t shndx, bool skip_section_symbols,
                    std::vector<named_symbol>& out) {
  const elf_sorted_symbol_group* g = find_group(sorted, shndx);
  // A section with no group has no symbols: the list stays empty and same_symbols then rejects it.
  if (!g) return true;
  uint32_t strtab = elf_data(f)->symtab_hdr.sh_link;
  for (uint32_t i = 0; i < g->count; i++) {
    const elf_compact_symbol& s = g->symbols[i];
    if (skip_section_symbols && elf_st_type(s.st_info) == STT_SECTION) continue;
    const char* name = elf_string_from_section(f, strtab, s.st_name);
    if (!name) return false;
    // The record points into the pool-allocated cache, so it lives as long as the input does.
    out.push_back({name, &s, s.st_info, s.st_other});
  }
  return true;
}

bool collect_direct(quib* f, const elf_isym* symbols, uint64_t count, uint32_t shndx, bool skip_section_symbols,
                    std::vector<named_symbol>& out) {
  uint32_t strtab = elf_data(f)->symtab_hdr.sh_link;
  for (uint64_t i = 0; i < count; i++) {
    const elf_isym& s = symbols[i];
    if (s.st_shndx != shndx || (skip_section_symbols && elf_st_type(s.st_info) == STT_SECTION)) continue;
    const char* name = elf_string_from_section(f, strtab, s.st_name);
    if (!name) return false;
    // Here the record points into the caller's symbol array, which
    // elf_link_sections_match_by_symbols frees before it returns.
    out.push_back({name, &s, s.st_info, s.st_other});
  }
  return true;
}

}  // namespace

// ---- sorted section symbols ----

int elf_link_symbol_name_value_compare(const void* a, const void* b) { return compare_named(a, b); }

// Builds a single pool block: the header, then one group per distinct section index, then the
// compact symbols. Undefined symbols are left out. For example, indices 3, 3, 5 in sorted order
// give two groups with counts 2 and 1.
elf_sorted_symbols* elf_link_sorted_section_symbols(quib* input, uint64_t count, const elf_isym* symbols) {
  std::vector<const elf_isym*> order;
  order.reserve(count);
  for (uint64_t i = 0; i < count; i++)
    if (symbols[i].st_shndx != SHN_UNDEF) order.push_back(&symbols[i]);
  qsort(order.data(), order.size(), sizeof(const elf_isym*), elf_link_isym_by_section_compare);
  uint64_t groups = 0;
  for (size_t i = 0; i < order.size(); i++)
    if (i == 0 || order[i]->st_shndx != order[i - 1]->st_shndx) groups++;
  uint64_t bytes =
      sizeof(elf_sorted_symbols) + groups * sizeof(elf_sorted_symbol_group) + order.size() * sizeof(elf_compact_symbol);
  auto* sorted = static_cast<elf_sorted_symbols*>(quib_pool_alloc(input, bytes));
  if (!sorted) return nullptr;
  sorted->group_count = groups;
  // The cursor starts one before the array so that the first ++ lands on group 0.
  elf_sorted_symbol_group* group = sorted->groups() - 1;
  auto* compact = static_cast<elf_compact_symbol*>(static_cast<void*>(sorted->groups() + groups));
  uint64_t filled_groups = 0;
  for (size_t i = 0; i < order.size(); i++, compact++) {
    if (i == 0 || order[i]->st_shndx != order[i - 1]->st_shndx) {
      ++group;
      ++filled_groups;
      *group = {compact, 0, order[i]->st_shndx};
    }
    *compact = {order[i]->st_name, order[i]->st_info, order[i]->st_other};
    group->count++;
  }
  quib_assert(filled_groups == groups);
  return sorted;
}

// ---- matching sections by their symbols ----

bool elf_link_sections_match_by_symbols(quib_section* a, quib_section* b, quib_link_context* link) {
  // Two sections match when the named symbols defined in each agree in name, binding/type and
  // visibility. Results come from the per-input sorted caches when both exist, and otherwise from
  // a full scan of the symbol tables.
  quib* fa = a->owner;
  quib* fb = b->owner;
  if (!is_elf_file(fa) || !is_elf_file(fb)) return false;
  elf_section_info* ia = elf_section_data(a);
  elf_section_info* ib = elf_section_data(b);
  // An own_index of zero or below means the section has no index in its file's section table.
  if (ia->own_hdr.sh_type != ib->own_hdr.sh_type || ia->own_index <= 0 || ib->own_index <= 0) return false;
  uint64_t count_a = symbol_count(fa), count_b = symbol_count(fb);
  if (count_a == 0 || count_b == 0) return false;
  uint32_t shndx_a = static_cast<uint32_t>(ia->own_index), shndx_b = static_cast<uint32_t>(ib->own_index);
  // Section symbols are compared only for debugging sections, and only when both or neither carry
  // SHF_GROUP.
  bool skip_section_symbols =
      !(a->flags & QUIB_SEC_DEBUGGING) || ((ia->own_hdr.sh_flags & SHF_GROUP) != (ib->own_hdr.sh_flags & SHF_GROUP));
  elf_file_data* da = elf_data(fa);
  elf_file_data* db = elf_data(fb);
  elf_isym* symbols_a = nullptr;
  elf_isym* symbols_b = nullptr;
  bool result = false;
  std::vector<named_symbol> list_a, list_b;
  // Caches are built only when a link context is given and memory reduction is off.
  bool cache = link && !link->reduce_memory_overheads;
  // A's table is read only when A has no cache. B's table is also read when A has none, because
  // the direct path below needs both arrays.
  if (!da->sorted_symbols) {
    symbols_a = quib_elf_get_elf_syms(fa, &da->symtab_hdr, count_a, 0, nullptr, nullptr, nullptr);
    if (!symbols_a) goto done;
    if (cache) da->sorted_symbols = elf_link_sorted_section_symbols(fa, count_a, symbols_a);
  }
  if (!da->sorted_symbols || !db->sorted_symbols) {
    symbols_b = quib_elf_get_elf_syms(fb, &db->symtab_hdr, count_b, 0, nullptr, nullptr, nullptr);
    if (!symbols_b) goto done;
    if (cache && !db->sorted_symbols) db->sorted_symbols = elf_link_sorted_section_symbols(fb, count_b, symbols_b);
  }
  if (da->sorted_symbols && db->sorted_symbols) {
    if (!collect_cached(fa, da->sorted_symbols, shndx_a, skip_section_symbols, list_a) ||
        !collect_cached(fb, db->sorted_symbols, shndx_b, skip_section_symbols, list_b))
      goto done;
  } else {
    // This case is reached when A was cached but B could not be, so A's table still has to be read
    // here.
    if (!symbols_a) {
      symbols_a = quib_elf_get_elf_syms(fa, &da->symtab_hdr, count_a, 0, nullptr, nullptr, nullptr);
      if (!symbols_a) goto done;
    }
    if (!collect_direct(fa, symbols_a, count_a, shndx_a, skip_section_symbols, list_a) ||
        !collect_direct(fb, symbols_b, count_b, shndx_b, skip_section_symbols, list_b))
      goto done;
  }
  result = same_symbols(list_a, list_b);
done:
  // Both arrays are freed on every path; a pointer that was never set is still null.
  free(symbols_a);
  free(symbols_b);
  return result;
}

// ---- link-once sections ----

bool elf_link_section_already_linked(quib* input, quib_section* section, quib_link_context* link) {
  // A section already sent to the absolute section is reported as not already linked.
  if (section->output_section && quib_is_abs_section(section->output_section)) return false;
  if (!(section->flags & QUIB_SEC_LINK_ONCE)) return false;
  // A group member is decided through its group section, never on its own.
  if (elf_section_extra(section).group_section) return false;
  const char* name = section->name;
  const char* key = linkonce_key(section);
  quib_already_linked_entry* entry = quib_already_linked_table_lookup(link, key);
  if (!entry) {
    quib_link_error_message(link, "%F%P: already_linked_table: %E\n");
    return false;
  }
  bool group = is_group(section);
  for (quib_already_linked_record* r = entry->first; r; r = r->next) {
    quib_section* kept = r->section;
    // Copies are alike when both are groups, or both are non-groups with the same name. If either
    // owner is a plugin dummy, every record under the key is handled.
    bool alike = group == is_group(kept) && (group || strcmp(name, kept->name) == 0);
    if (!alike && !is_plugin_file(kept->owner) && !is_plugin_file(input)) continue;
    if (!_quib_handle_already_linked(section, r, link)) return false;
    // Each member of the discarded group goes to the absolute section and records the kept group
    // section; elf_link_find_kept_section later narrows this to a single member.
    if (group) {
      quib_section* first = next_in_group(section);
      for (quib_section* s = first; s;) {
        s->output_section = quib_abs_section;
        quib_section_set_extra(s, &quib_section_extra::kept_section, kept);
        s = next_in_group(s);
        if (s == first) break;
      }
    }
    // An alike copy was found, so this section is not added to the table.
    return true;
  }
  // No alike copy exists: a single-member group and a linkonce section under the same key pair up
  // when their symbols match, and the newcomer is discarded.
  if (group) {
    if (quib_section* first = single_member(section))
      for (quib_already_linked_record* r = entry->first; r; r = r->next)
        if (!is_group(r->section) && elf_link_sections_match_by_symbols(r->section, first, link)) {
          first->output_section = quib_abs_section;
          quib_section_set_extra(first, &quib_section_extra::kept_section, r->section);
          section->output_section = quib_abs_section;
          break;
        }
  } else {
    for (quib_already_linked_record* r = entry->first; r; r = r->next) {
      if (!is_group(r->section)) continue;
      quib_section* first = single_member(r->section);
      if (first && elf_link_sections_match_by_symbols(first, section, link)) {
        section->output_section = quib_abs_section;
        quib_section_set_extra(section, &quib_section_extra::kept_section, first);
        break;
      }
    }
    // A .gnu.linkonce.r.F goes with its .gnu.linkonce.t.F: when the kept
    // code came from another file, this one's read-only part is not wanted.
    if (str_starts_with(name, ".gnu.linkonce.r."))
      for (quib_already_linked_record* r = entry->first; r; r = r->next)
        if (!is_group(r->section) && str_starts_with(r->section->name, ".gnu.linkonce.t.")) {
          if (r->section->owner != input) section->output_section = quib_abs_section;
          break;
        }
  }
  // The section is recorded under its key even when pairing discarded it; a failure here is
  // reported, not returned.
  if (!quib_already_linked_table_add(link, entry, section))
    quib_link_error_message(link, "%F%P: already_linked_table: %E\n");
  // Returns true exactly when the section ended up in the absolute section.
  return section->output_section && quib_is_abs_section(section->output_section);
}

quib_section* elf_link_find_kept_section(quib_section* discarded, quib_link_context* link) {
  // If the recorded kept section is a group, the member whose symbols match the discarded section
  // is searched for. The answer is written back, so a later call receives that member directly, or
  // null.
  quib_section* kept = quib_section_extra_of(discarded).kept_section;
  if (!kept) return nullptr;
  if (is_group(kept)) {
    quib_section* first = next_in_group(kept);
    quib_section* match = nullptr;
    for (quib_section* s = first; s && !match;) {
      if (elf_link_sections_match_by_symbols(s, discarded, link)) match = s;
      s = next_in_group(s);
      if (s == first) break;
    }
    kept = match;
  }
  if (kept) {
    // A size mismatch before relaxation drops the kept section. Otherwise the kept_section chain
    // is followed to its end: if A keeps B and B keeps C, the result is C.
    if (size_before_relaxing(discarded) != size_before_relaxing(kept))
      kept = nullptr;
    else
      while (quib_section_extra_of(kept).kept_section) kept = quib_section_extra_of(kept).kept_section;
  }
  quib_section_set_extra(discarded, &quib_section_extra::kept_section, kept);
  return kept;
}

// ---- editing sections that describe discarded code ----

int elf_link_discard_info(quib* output, quib_link_context* link) {
  // Returns 1 when any input's entries were edited, 0 when none were, and -1 on error.
  if (link->traditional_format || !elf_link_table_of(link)) return 0;
  int result = 0;
  quib_section* stab = quib_section_by_name(output, ".stab");
  if (stab) {
    for (quib* input = link->first_input; input; input = input->next_input) {
      if (!is_elf_file(input) || input->format != QUIB_FORMAT_OBJECT) continue;
      for (quib_section* s = input->first_section; s; s = s->next) {
        // Only stabs inputs with contents and relocations that feed the output's .stab are edited.
        if (s->output_section != stab || s->size == 0 || s->reloc_count == 0 || s->sec_info_type != QUIB_SEC_INFO_STABS)
          continue;
        elf_reloc_cookie cookie{};
        if (!elf_link_cookie_init(&cookie, link, s)) return -1;
        auto* info = quib_section_extra_of(s).merge_info.stab;
        // A true return means entries describing discarded code were removed.
        if (_quib_stabs_discard_deleted(input, s, info, elf_link_reloc_in_discarded_cb, &cookie)) result = 1;
        elf_link_cookie_free(&cookie, s);
      }
    }
  }
  // eh_frame and sframe use the same 1/0/-1 convention and are merged into the result.
  int eh_frame = elf_eh_frame_discard_info(output, link);
  if (eh_frame < 0) return -1;
  if (eh_frame > 0) result = 1;
  int sframe = elf_sframe_discard_inputs(output, link);
  if (sframe < 0) return -1;
  if (sframe > 0) result = 1;
  for (quib* input = link->first_input; input; input = input->next_input) {
    if (!is_elf_file(input) || input->format != QUIB_FORMAT_OBJECT) continue;
    quib_section* first = input->first_section;
    // Just-symbols inputs, and inputs with no sections, are skipped; the hook receives the input's
    // first section.
    if (!first || first->sec_info_type == QUIB_SEC_INFO_JUST_SYMS) continue;
    const elf_backend_hooks* bed = elf_backend_of(input);
    if (!bed || !bed->discard_section_entries) continue;
    elf_reloc_cookie cookie{};
    if (!elf_link_cookie_read_symbols(&cookie, link, input)) return -1;
    if (bed->discard_section_entries(first, &cookie, link)) result = 1;
    elf_link_cookie_free_symbols(&cookie, input);
  }
  // A nonzero eh_frame_hdr size in a non-relocatable output also counts as a change.
  if (link->eh_frame_hdr && link->output_kind != QUIB_OUTPUT_RELOCATABLE && elf_eh_frame_hdr_size(link)) result = 1;
  return result;
}
