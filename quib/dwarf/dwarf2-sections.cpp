// The DWARF 2-5 reader's per-file state: loading debug sections once into heap
// buffers, finding and concatenating the info sections, giving the sections of
// a relocatable object distinct addresses for a lookup, and releasing it all.
#include <cstdlib>
#include <cstring>

#include "quib/core/debuglink.h"
#include "quib/core/section.h"
#include "quib/dwarf/dwarf2-internal.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"

// Indexed by section role: each entry gives the plain name, tried first, and then the
// compressed-name alternative. Several roles can share the same pair of names.
const dwarf_section_name dwarf_debug_sections[DWARF_SEC_COUNT] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglist"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
};

namespace {

// Any section whose name begins with this prefix counts as an info section, for both finding and
// placing.
constexpr const char* linkonce_info_prefix = ".gnu.linkonce.wi.";

// True for the plain or compressed info name of this table, or for any name that starts with the
// linkonce prefix.
bool is_info_name(const dwarf_section_name* names, const char* name) {
  return strcmp(name, names[DWARF_SEC_INFO].plain) == 0 || strcmp(name, names[DWARF_SEC_INFO].compressed) == 0 ||
         strncmp(name, linkonce_info_prefix, strlen(linkonce_info_prefix)) == 0;
}

// The info sections that take part in placing whatever their flags.
bool is_placed_info(const char* name) {
  // Unlike is_info_name, this accepts only the plain ".debug_info" name and the linkonce prefix.
  // The compressed name does not count here.
  return strcmp(name, ".debug_info") == 0 || strncmp(name, linkonce_info_prefix, strlen(linkonce_info_prefix)) == 0;
}

bool has_contents(const quib_section* s) { return (s->flags & QUIB_SEC_HAS_CONTENTS) != 0; }

// Fills a heap buffer of size + 1 bytes with the section's bytes.
bool load_section(quib* file, quib_section* section, quib_symbol** symbols, dwarf_buffer* buffer) {
  // The size check runs first, so a section with an absurd size is reported by name before any
  // allocation is tried.
  if (_quib_section_size_insane(file, section)) {
    _quib_report("DWARF error: section %s is too big", section->name);
    return false;
  }
  uint64_t size = dwarf_section_size(file, section);
  // An all-ones size would make size + 1 wrap to zero, so it is treated as an out-of-memory error.
  if (size == ~uint64_t{0}) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  // The extra byte holds a terminating zero, set below once the contents are in.
  auto* data = static_cast<uint8_t*>(quib_heap_alloc(size + 1));
  if (!data) return false;
  if (!dwarf_section_contents(file, section, symbols, data)) {
    free(data);
    return false;
  }
  // With this zero past the end, a C string that starts anywhere in the buffer always ends inside
  // the allocation.
  data[size] = 0;
  buffer->data = data;
  buffer->size = size;
  return true;
}

// After a reset the buffer's data is null, so the next dwarf_read_section call for it loads the
// section again.
void free_buffer(dwarf_buffer* b) {
  free(b->data);
  *b = dwarf_buffer{};
}

// Walks the units from newest to oldest and frees only what they hold on the heap; the units and
// functions themselves come from the file's pool. The struct is then reset to its default state so
// it can be filled again.
void release_debug_file(dwarf_debug_file* df) {
  for (dwarf_comp_unit* u = df->units; u; u = u->prev_unit) {
    // Units may point at the shared line table. That table is skipped here and freed once below,
    // which avoids a double free.
    if (u->line_table && u->line_table != df->shared_line_table) dwarf_free_line_table(u->line_table);
    free(u->function_lookup);
    u->function_lookup = nullptr;
    for (dwarf_function* f = u->functions; f; f = f->prev) {
      free(f->file);
      free(f->call_file);
      f->file = f->call_file = nullptr;
    }
    for (dwarf_variable* v = u->variables; v; v = v->prev) {
      free(v->file);
      v->file = nullptr;
    }
  }
  if (df->shared_line_table) dwarf_free_line_table(df->shared_line_table);
  if (df->abbrev_cache) {
    // Each cached table gives up only its heap attribute arrays; the tables live in the pool. The
    // map itself was created with new.
    for (auto& entry : *df->abbrev_cache) dwarf_free_abbrev_table(entry.second);
    delete df->abbrev_cache;
  }
  delete df->unit_ranges;
  // The info bytes are held as a raw pointer, not a dwarf_buffer, so they are freed on their own.
  free(df->info);
  for (dwarf_buffer* b :
       {&df->abbrev, &df->line, &df->str, &df->str_offsets, &df->addr, &df->line_str, &df->ranges, &df->rnglists})
    free_buffer(b);
  *df = dwarf_debug_file{};
}

// The cached state is reused only if it was built for this same file and every section still has
// the address recorded when it was built. A change in section count or list length also counts as
// a mismatch.
bool snapshot_matches(const dwarf2_file_state* st, quib* file) {
  if (st->built_for != file || st->snapshot_count != file->section_count || !st->address_snapshot) return false;
  uint32_t i = 0;
  for (quib_section* s = file->first_section; s; s = s->next, i++)
    if (i >= st->snapshot_count || st->address_snapshot[i] != dwarf_section_address(s)) return false;
  return i == st->snapshot_count;
}

bool take_snapshot(dwarf2_file_state* st, quib* file) {
  uint32_t n = file->section_count;
  // An empty section list still asks for one slot rather than a zero-byte allocation.
  st->address_snapshot = static_cast<uint64_t*>(quib_heap_alloc((n ? n : 1) * sizeof(uint64_t)));
  if (!st->address_snapshot) return false;
  uint32_t i = 0;
  // At most section_count entries are stored. snapshot_count records how many were actually
  // stored, so a shorter list fails the next match.
  for (quib_section* s = file->first_section; s && i < n; s = s->next)
    st->address_snapshot[i++] = dwarf_section_address(s);
  st->snapshot_count = i;
  return true;
}

bool init_debug_file(quib* file, dwarf_debug_file* df) {
  // Both allocations must succeed. If one fails, the other is left for release_debug_file to free.
  df->abbrev_cache = new (std::nothrow) std::unordered_map<uint64_t, dwarf_abbrev_table*>();
  df->trie_root = dwarf_trie_new_leaf(file, DWARF_TRIE_LEAF_ROOM);
  return df->abbrev_cache && df->trie_root;
}

// Reads every info section of the debug file into one buffer, in section order.
bool load_info(dwarf2_file_state* st, quib* debug, quib_section* first) {
  dwarf_debug_file* df = &st->main;
  // When there is no second info section, the single one is loaded directly into its own buffer.
  if (!dwarf_find_info_section(debug, st->names, first)) {
    dwarf_buffer b{};
    if (!load_section(debug, first, df->symbols, &b)) return false;
    df->info = b.data;
    df->info_size = b.size;
    df->info_position = df->info;
    return true;
  }
  // The first pass adds up the sizes. It refuses a sum that wraps, or one that equals all ones,
  // since total + 1 would then wrap to zero.
  uint64_t total = 0;
  for (quib_section* s = first; s; s = dwarf_find_info_section(debug, st->names, s)) {
    if (_quib_section_size_insane(debug, s)) {
      _quib_report("DWARF error: section %s is too big", s->name);
      return false;
    }
    uint64_t size = dwarf_section_size(debug, s);
    if (total + size < total || total + size == ~uint64_t{0}) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return false;
    }
    total += size;
  }
  auto* data = static_cast<uint8_t*>(quib_heap_alloc(total + 1));
  if (!data) return false;
  uint64_t at = 0;
  for (quib_section* s = first; s; s = dwarf_find_info_section(debug, st->names, s)) {
    uint64_t size = dwarf_section_size(debug, s);
    // Empty sections add no bytes, so `at` stays where it is and the next section follows on
    // directly.
    if (size == 0) continue;
    if (!dwarf_section_contents(debug, s, df->symbols, data + at)) {
      free(data);
      return false;
    }
    at += size;
  }
  // The same terminating zero as in load_section, placed past the joined bytes.
  data[total] = 0;
  df->info = data;
  df->info_size = total;
  df->info_position = data;
  return true;
}

// A file stripped of its debugging information names where it went: by build
// id, else by debug link.  The file found must be an object with an info
// section and readable symbols.
quib* open_separate_debug_file(quib* file, const dwarf_section_name* names, quib_section** first) {
  // The build-id lookup is tried first; the debug-link lookup is used only if it finds nothing.
  char* path = quib_debug_file_by_build_id(file, dwarf_debug_directory);
  if (!path) path = quib_debug_file_by_link(file, dwarf_debug_directory);
  if (!path) return nullptr;
  quib* debug = quib_open_for_reading(path, nullptr);
  free(path);
  if (!debug) return nullptr;
  debug->flags |= QUIB_F_DECOMPRESS;
  // The file is kept only if it is an object, has an info section and its symbols can be read. On
  // any failure *first is cleared and the file is closed.
  if (!quib_format_check(debug, QUIB_FORMAT_OBJECT) || !(*first = dwarf_find_info_section(debug, names, nullptr)) ||
      !_quib_generic_link_read_symbols(debug)) {
    *first = nullptr;
    quib_close_file(debug);
    return nullptr;
  }
  return debug;
}

}  // namespace

// A section mapped into an output section takes that section's address plus its offset within it;
// otherwise it uses its own vma.
uint64_t dwarf_section_address(const quib_section* section) {
  return section->output_section ? section->output_section->vma + section->output_offset : section->vma;
}

uint64_t dwarf_section_size(const quib* file, const quib_section* section) { return quib_section_limit(file, section); }

bool dwarf_section_contents(quib* file, quib_section* section, quib_symbol** symbols, uint8_t* buffer) {
  // With symbols, a relocatable object's debug sections are read with their
  // relocations applied (addresses, and offsets into other debug sections,
  // are often zero before relocation); otherwise the plain bytes.
  uint64_t size = dwarf_section_size(file, section);
  if (size == 0) return true;  // nothing to read (the service would hand back a buffer of its own)
  if (symbols) {
    uint8_t* got = quib_simple_relocated_section_contents(file, section, buffer, symbols);
    if (!got) return false;
    // The relocation service may hand back its own buffer instead of filling ours. The bytes are
    // then copied over and that buffer is freed.
    if (got != buffer) {
      memcpy(buffer, got, size);
      free(got);
    }
    return true;
  }
  uint8_t* out = buffer;
  return quib_section_full_contents(file, section, &out);
}

// The section is loaded only while the buffer is empty; later calls only check the offset. The
// plain name is tried before the compressed one, and the no-contents error reports whichever name
// was found.
bool dwarf_read_section(quib* file, const dwarf_section_name& name, quib_symbol** symbols, uint64_t offset,
                        dwarf_buffer* buffer) {
  const char* found_name = name.plain;
  if (!buffer->data) {
    quib_section* s = quib_section_by_name(file, name.plain);
    if (!s) {
      s = quib_section_by_name(file, name.compressed);
      found_name = name.compressed;
    }
    if (!s) return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: can't find %s section.", name.plain);
    if (!has_contents(s))
      return _quib_fail(QUIB_ERR_NO_CONTENTS, "DWARF error: section %s has no contents", found_name);
    if (!load_section(file, s, symbols, buffer)) return false;
  }
  // An offset of zero is always accepted, even for an empty section. Otherwise the offset must lie
  // inside the buffer: with size 16, offset 15 passes and offset 16 fails.
  if (offset != 0 && offset >= buffer->size)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: offset (%llu) greater than or equal to %s size (%llu)",
                      static_cast<unsigned long long>(offset), name.plain,
                      static_cast<unsigned long long>(buffer->size));
  return true;
}

quib_section* dwarf_find_info_section(quib* file, const dwarf_section_name* names, quib_section* previous) {
  // On the first call, the plain and then the compressed info name are looked up. Failing both,
  // the first linkonce info section in list order is used.
  if (!previous) {
    for (const char* n : {names[DWARF_SEC_INFO].plain, names[DWARF_SEC_INFO].compressed}) {
      quib_section* s = quib_section_by_name(file, n);
      if (s && has_contents(s)) return s;
    }
    for (quib_section* s = file->first_section; s; s = s->next)
      if (has_contents(s) && strncmp(s->name, linkonce_info_prefix, strlen(linkonce_info_prefix)) == 0) return s;
    return nullptr;
  }
  // On later calls, the search carries on from the section after `previous`. It accepts any
  // section with contents whose name passes is_info_name.
  for (quib_section* s = previous->next; s; s = s->next)
    if (has_contents(s) && is_info_name(names, s->name)) return s;
  return nullptr;
}

// Gives the taking-part sections distinct, non-overlapping addresses so addresses in a relocatable
// object can be told apart. Info sections and all other sections each get their own running
// address starting at zero. The original vmas are saved so dwarf_unplace_sections can restore
// them.
bool dwarf_place_sections(quib* file, dwarf2_file_state* st) {
  // A positive count means the placement was already computed, so the saved addresses are simply
  // put back.
  if (st->adjusted_count > 0) {
    for (int32_t i = 0; i < st->adjusted_count; i++) st->adjusted[i].section->vma = st->adjusted[i].adjusted;
    return true;
  }
  // A negative count records that an earlier call found fewer than two sections to place.
  if (st->adjusted_count < 0) return true;
  auto takes_part = [&](quib_section* s, bool own_file) {
    bool debugging = (s->flags & QUIB_SEC_DEBUGGING) != 0;
    // A section that belongs to a different output section is left out, unless it is a debugging
    // section.
    if (s->output_section && s->output_section != s && !debugging) return false;
    if (is_placed_info(s->name)) return true;
    // Allocated sections count only in the file itself, never in a separate debug file.
    return own_file && (s->flags & QUIB_SEC_ALLOC);
  };
  quib* debug = st->main.file;
  uint32_t count = 0;
  for (quib_section* s = file->first_section; s; s = s->next) count += takes_part(s, true);
  if (debug && debug != file)
    for (quib_section* s = debug->first_section; s; s = s->next) count += takes_part(s, false);
  // With fewer than two sections nothing can collide, so -1 is recorded and nothing is allocated.
  if (count < 2) {
    st->adjusted_count = -1;
    return true;
  }
  st->adjusted = static_cast<dwarf_adjusted_section*>(quib_heap_alloc(count * sizeof(dwarf_adjusted_section)));
  if (!st->adjusted) return false;
  uint64_t info_address = 0, other_address = 0;
  int32_t n = 0;
  auto place = [&](quib* owner, bool own_file) {
    for (quib_section* s = owner->first_section; s; s = s->next) {
      if (!takes_part(s, own_file)) continue;
      bool info = is_placed_info(s->name);
      uint64_t& running = info ? info_address : other_address;
      // For example, running 0x13 with align_power 4 (align 16) rounds up to 0x20. An align_power
      // of 64 or more gives 0, which applies no alignment.
      uint64_t align = s->align_power < 64 ? uint64_t{1} << s->align_power : 0;
      if (align > 1) running = (running + align - 1) & ~(align - 1);
      st->adjusted[n++] = dwarf_adjusted_section{s, running, s->vma};
      s->vma = running;
      running += dwarf_section_size(owner, s);
    }
  };
  place(file, true);
  // The separate debug file's sections continue from the same two running addresses, so they do
  // not overlap the file's own sections.
  if (debug && debug != file) place(debug, false);
  st->adjusted_count = n;
  return true;
}

bool dwarf_load_alt_info(dwarf_debug_file* alt, const dwarf_section_name* names, uint64_t offset) {
  // The alternate file's info fields are wrapped in a buffer so dwarf_read_section loads them only
  // once.
  dwarf_buffer b{alt->info, alt->info_size};
  bool ok = dwarf_read_section(alt->file, names[DWARF_SEC_INFO_ALT], nullptr, offset, &b);
  alt->info = b.data;  // kept once loaded, whatever the offset
  alt->info_size = b.size;
  // The read position is set only the first time, so units already read from the alternate file
  // are not read again.
  if (!alt->info_position) alt->info_position = alt->info;
  return ok;
}

void dwarf_unplace_sections(dwarf2_file_state* st) {
  if (!st) return;
  // A state that was never placed, or that recorded -1, has a count of at most zero, so nothing is
  // changed.
  for (int32_t i = 0; i < st->adjusted_count; i++) st->adjusted[i].section->vma = st->adjusted[i].original;
}

bool dwarf2_load_sections(quib* file, quib* debug_file, const dwarf_section_name* names, quib_symbol** symbols,
                          dwarf2_file_state** state, bool place) {
  dwarf2_file_state* st = *state;
  if (st) {
    // For a reusable state, a missing info buffer means the earlier load failed, and that failure
    // is repeated.
    if (snapshot_matches(st, file)) {
      if (!st->main.info) return false;
      return place ? dwarf_place_sections(file, st) : true;
    }
    // A stale state is released and zeroed in place, keeping its pool memory and the caller's
    // pointer.
    dwarf2_release(file, state);
    *st = dwarf2_file_state{};
  } else {
    // The state comes from the file's pool, so only its heap parts are freed by dwarf2_release.
    st = static_cast<dwarf2_file_state*>(quib_pool_zalloc(file, sizeof(dwarf2_file_state)));
    if (!st) return false;
    *state = st;
  }
  st->built_for = file;
  st->names = names;
  st->main.symbols = symbols;
  st->alt.symbols = nullptr;
  // The snapshot is taken before any placement, so it records the addresses that snapshot_matches
  // will compare against later.
  if (!take_snapshot(st, file)) return false;
  if (!init_debug_file(file, &st->main) || !init_debug_file(file, &st->alt)) return false;
  quib* debug = debug_file ? debug_file : file;
  st->main.file = debug;
  quib_section* first = dwarf_find_info_section(debug, names, nullptr);
  // A separate debug file is searched for only when the caller supplied none and the file has no
  // info section of its own.
  if (!first && !debug_file) {
    debug = open_separate_debug_file(file, names, &first);
    if (!debug) return false;
    st->main.file = debug;
    st->main.symbols = debug->symbols;
    st->close_debug_file = true;
  }
  if (!first) return false;
  // Placement happens before the info is loaded, and is undone if the load fails.
  if (place && !dwarf_place_sections(file, st)) return false;
  if (!load_info(st, debug, first)) {
    dwarf_unplace_sections(st);
    return false;
  }
  return true;
}

void dwarf2_release(quib*, dwarf2_file_state** state) {
  dwarf2_file_state* st = state ? *state : nullptr;
  if (!st) return;
  // The pointer is taken before release_debug_file resets main, which would clear main.file.
  quib* opened_debug_file = st->close_debug_file ? st->main.file : nullptr;
  release_debug_file(&st->main);
  // The alternate file's units live in its pool: release them before closing it.
  quib* alt = st->alt.file;
  release_debug_file(&st->alt);
  if (alt) quib_close_file(alt);
  dwarf_free_name_tables(st);
  free(st->address_snapshot);
  st->address_snapshot = nullptr;
  free(st->adjusted);
  st->adjusted = nullptr;
  st->adjusted_count = 0;
  // The separate debug file opened by dwarf2_load_sections is closed last, after everything read
  // from it has been freed.
  if (opened_debug_file) quib_close_file(opened_debug_file);
  st->close_debug_file = false;
}
