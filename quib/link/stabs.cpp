// .stab sections in a link: merging each input's strings into the shared
// table, reducing repeated header-file runs to N_EXCL entries, dropping the
// entries of discarded functions and data, writing the compacted sections and
// the shared ".stabstr", and translating offsets past removed entries.
#include "quib/link/stabs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace {

// Marks an entry as dropped in string_indexes, and is what _quib_stabs_adjust_offset returns for
// an offset inside a dropped entry. The pool zeroes string_indexes, so 0 means "not yet merged" to
// walk_entries until the shared-table offset is stored.
constexpr uint64_t removed = ~uint64_t{0};
// Byte offsets inside a 12-byte entry: the string index is at 0, the type byte at 4, the 16-bit
// desc at 6 and the 32-bit value at 8.
constexpr uint32_t type_offset = 4, desc_offset = 6, value_offset = 8;

// The file's target vector supplies the byte order used to read and write entry fields.
const quib_target* order_of(const quib* file) { return file->target; }

uint32_t entry_strx(const quib* file, const uint8_t* e) {
  return static_cast<uint32_t>(order_of(file)->data_get_u32(e));
}
uint32_t entry_value(const quib* file, const uint8_t* e) {
  return static_cast<uint32_t>(order_of(file)->data_get_u32(e + value_offset));
}

// Accepts only a non-empty section with contents that holds a whole number of entries (36 bytes
// gives 3 entries, 40 is refused) and that is not placed in an absolute output section.
bool looks_like_stabs(const quib_section* stab) {
  return stab->size != 0 && (stab->flags & QUIB_SEC_HAS_CONTENTS) && stab->size % QUIB_STAB_ENTRY_SIZE == 0 &&
         !(stab->output_section && quib_is_abs_section(stab->output_section));
}

void exclude(quib_section* s) { s->flags |= QUIB_SEC_EXCLUDE | QUIB_SEC_KEEP; }

// The string an entry names, checked to lie (with its terminator) inside the
// string section; null after the message when it does not.
const char* entry_string(quib* file, quib_section* stab, uint64_t entry_offset, const uint8_t* strings,
                         uint64_t string_size, uint64_t unit_offset, uint32_t strx) {
  // An entry's index is relative to its unit's start in the string section. With string_size 10,
  // unit_offset 4 and strx 3, at is 7, and memchr searches the last 3 bytes for the terminator.
  uint64_t at = unit_offset + strx;
  if (at < string_size && memchr(strings + at, 0, string_size - at)) return reinterpret_cast<const char*>(strings + at);
  // The comma operator reports the error first and then yields nullptr.
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA+%#lx): stabs entry has invalid string index", file, stab,
                    entry_offset),
         nullptr;
}

// Runs on the first qualifying input. It seeds the shared table, builds the header-name table and
// adds the linker-created ".stabstr" to that input. includes_ready tells _quib_stabs_info_free the
// table must be released. A failure part way leaves the parts already built in info.
bool first_call_setup(quib* file, quib_stab_link_info* info) {
  info->strings = quib_strtab_create();
  if (!info->strings || quib_strtab_add(info->strings, "", true, true) < 0) return false;
  if (!quib_hash_table_init_default(&info->includes, _quib_stab_include_entry_new, sizeof(quib_stab_include_entry)))
    return false;
  info->includes_ready = true;
  info->stabstr = quib_section_add_with_flags(
      file, ".stabstr", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_DEBUGGING | QUIB_SEC_LINKER_CREATED);
  return info->stabstr != nullptr;
}

// cumulative_skips[i] is the number of bytes removed before entry i. With entries 1 and 3 of 5
// removed, it becomes [0,0,12,12,24]. The array is allocated once from the file's pool and
// recomputed on each later call, so discarding after merging refreshes it. Callers call it only
// after removing something.
bool fill_skips(quib* file, quib_stab_section_info* si, uint64_t count) {
  if (!si->cumulative_skips) {
    si->cumulative_skips = static_cast<uint64_t*>(quib_pool_alloc(file, count * sizeof(uint64_t)));
    if (!si->cumulative_skips) return false;
  }
  uint64_t skipped = 0;
  for (uint64_t i = 0; i < count; i++) {
    si->cumulative_skips[i] = skipped;
    if (si->string_indexes[i] == removed) skipped += QUIB_STAB_ENTRY_SIZE;
  }
  quib_assert(skipped != 0);
  return true;
}

// The characters of an include run: every entry at depth 0 of the run, with
// the file numbers after an opening parenthesis left out.
struct include_text {
  std::string characters;
  uint64_t sum = 0;
};

struct merge_walk {
  quib* file;
  quib_section* stab;
  quib_stab_link_info* info;
  quib_stab_section_info* si;
  const uint8_t* stabs;
  uint64_t count;
  const uint8_t* strings;
  uint64_t string_size;
  // Counts removed entries, not bytes.
  uint64_t skip = 0;
};

// Appends each character and adds its signed value to sum, so bytes above 0x7f lower it. Digits
// directly after '(' are skipped: "t(12,3)" gives "t(,3)".
bool add_characters(include_text& text, const char* s) {
  for (; *s; s++) {
    text.characters.push_back(*s);
    text.sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
    if (*s == '(') {
      while (s[1] >= '0' && s[1] <= '9') s++;
    }
  }
  return true;
}

// Handles the N_BINCL at entry i: either the first copy of its header (kept
// as N_BINCL) or a repeat (its run removed, it becomes N_EXCL).
bool handle_include(merge_walk& w, uint64_t i, uint64_t unit_offset, const char* name) {
  // The first pass gathers the run's text. It stops at the N_EINCL that closes this N_BINCL or at
  // the next unit header. It ignores N_EXCL entries and nested runs, whose own N_BINCL and N_EINCL
  // only move depth.
  include_text text;
  uint32_t depth = 0;
  uint64_t end = i + 1;
  for (; end < w.count; end++) {
    const uint8_t* e = w.stabs + end * QUIB_STAB_ENTRY_SIZE;
    uint8_t type = e[type_offset];
    if (type == QUIB_STAB_UNIT) break;
    if (type == QUIB_N_EXCL) continue;
    if (type == QUIB_N_EINCL) {
      if (depth == 0) break;
      depth--;
    } else if (type == QUIB_N_BINCL) {
      depth++;
    } else if (depth == 0) {
      const char* s = entry_string(w.file, w.stab, end * QUIB_STAB_ENTRY_SIZE, w.strings, w.string_size, unit_offset,
                                   entry_strx(w.file, e));
      if (!s) return false;
      add_characters(text, s);
    }
  }
  // Finds or creates the header's record. The run matches an earlier copy only when the sum, the
  // length and every character agree.
  auto* entry = static_cast<quib_stab_include_entry*>(quib_hash_table_lookup(&w.info->includes, name, true, true));
  if (!entry) return false;
  quib_stab_include_total* match = nullptr;
  for (quib_stab_include_total* t = entry->totals; t && !match; t = t->next)
    if (t->sum == text.sum && t->count == text.characters.size() &&
        memcmp(t->characters, text.characters.data(), t->count) == 0)
      match = t;

  // A conversion is recorded in both cases. The write later stores the 32-bit truncated sum as the
  // entry's value, and N_EXCL as its type only for a repeat.
  auto* conversion = static_cast<quib_stab_excl*>(quib_pool_alloc(w.file, sizeof(quib_stab_excl)));
  if (!conversion) return false;
  conversion->offset = i * QUIB_STAB_ENTRY_SIZE;
  conversion->value = static_cast<uint32_t>(text.sum);
  conversion->type = match ? QUIB_N_EXCL : QUIB_N_BINCL;
  conversion->next = w.si->conversions;
  w.si->conversions = conversion;

  // The first copy of a header saves its text so later runs can be compared with it. At least 1
  // byte is allocated for an empty text. free_totals releases the copy.
  if (!match) {
    auto* total = static_cast<quib_stab_include_total*>(
        quib_hash_table_alloc(&w.info->includes, sizeof(quib_stab_include_total)));
    if (!total) return false;
    total->sum = text.sum;
    total->count = text.characters.size();
    total->characters = static_cast<char*>(quib_heap_alloc(total->count ? total->count : 1));
    if (!total->characters) return false;
    memcpy(total->characters, text.characters.data(), total->count);
    total->next = entry->totals;
    entry->totals = total;
    return true;
  }
  // A repeat: the run goes, nested runs and N_EXCL entries stay.
  depth = 0;
  for (uint64_t j = i + 1; j < w.count; j++) {
    uint8_t type = w.stabs[j * QUIB_STAB_ENTRY_SIZE + type_offset];
    if (type == QUIB_STAB_UNIT) break;
    if (type == QUIB_N_EXCL) continue;
    if (type == QUIB_N_EINCL) {
      if (depth == 0) {
        w.si->string_indexes[j] = removed;
        w.skip++;
        break;
      }
      depth--;
    } else if (type == QUIB_N_BINCL) {
      depth++;
    } else if (depth == 0) {
      w.si->string_indexes[j] = removed;
      w.skip++;
    }
  }
  return true;
}

// Merges each entry's string into the shared table, in entry order. A unit header's value is its
// unit's string size, so with sizes 100 and 50 the second unit's strings start at 100 and next
// becomes 150. running_offset carries that position between calls. Only the first unit header of
// the link is kept, and write_section rewrites it for the merged output.
bool walk_entries(merge_walk& w, uint64_t* running_offset, bool* first) {
  uint64_t stroff = 0;
  uint64_t next = running_offset ? *running_offset : 0;
  for (uint64_t i = 0; i < w.count; i++) {
    if (w.si->string_indexes[i] != 0) continue;
    const uint8_t* e = w.stabs + i * QUIB_STAB_ENTRY_SIZE;
    uint8_t type = e[type_offset];
    if (type == QUIB_STAB_UNIT) {
      stroff = next;
      next += entry_value(w.file, e);
      if (running_offset) *running_offset = next;
      if (!*first) {
        w.si->string_indexes[i] = removed;
        w.skip++;
        continue;
      }
      *first = false;
    }
    const char* s =
        entry_string(w.file, w.stab, i * QUIB_STAB_ENTRY_SIZE, w.strings, w.string_size, stroff, entry_strx(w.file, e));
    if (!s) return false;
    // The shared-table offset is stored here and later replaces the entry's own index when the
    // entry is written.
    int64_t offset = quib_strtab_add(w.info->strings, s, true, true);
    if (offset < 0) return false;
    w.si->string_indexes[i] = static_cast<uint64_t>(offset);
    // The run is handled after the N_BINCL's own name is merged; that name is the key for matching
    // repeats.
    if (type == QUIB_N_BINCL && !handle_include(w, i, stroff, s)) return false;
  }
  return true;
}

}  // namespace

// The include table's entry constructor. It allocates the entry when none is passed and starts it
// with no saved texts.
quib_hash_entry* _quib_stab_include_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_stab_include_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, name);
  if (entry) static_cast<quib_stab_include_entry*>(entry)->totals = nullptr;
  return entry;
}

// Returns true without work for sections that are not stabs, or whose string section is empty,
// lacks contents, has relocations or goes to an absolute section. raw_size keeps the original size
// because string_indexes and later offsets stay indexed by original entries. *slot is set before
// the walk, so it stays set even when the walk fails.
bool _quib_stabs_merge_section(quib* file, quib_stab_link_info* info, quib_section* stab, quib_section* stabstr,
                               quib_stab_section_info** slot, uint64_t* running_offset) {
  if (!looks_like_stabs(stab) || stabstr->size == 0 || !(stabstr->flags & QUIB_SEC_HAS_CONTENTS) ||
      (stabstr->flags & QUIB_SEC_RELOC) || (stabstr->output_section && quib_is_abs_section(stabstr->output_section)))
    return true;
  bool first = false;
  if (!info->stabstr) {
    if (!first_call_setup(file, info)) return false;
    first = true;
  }
  uint64_t count = stab->size / QUIB_STAB_ENTRY_SIZE;
  auto* si = static_cast<quib_stab_section_info*>(quib_pool_zalloc(file, sizeof(quib_stab_section_info)));
  if (!si) return false;
  si->string_indexes = static_cast<uint64_t*>(quib_pool_zalloc(file, count * sizeof(uint64_t)));
  if (!si->string_indexes) return false;
  *slot = si;
  stab->raw_size = stab->size;

  uint8_t* stabs = nullptr;
  uint8_t* strings = nullptr;
  // Both buffers are released with free whether or not reading and walking succeeded.
  bool ok = quib_section_malloc_contents(file, stab, &stabs) && quib_section_malloc_contents(file, stabstr, &strings);
  merge_walk w{file, stab, info, si, stabs, count, strings, quib_section_limit(file, stabstr)};
  ok = ok && walk_entries(w, running_offset, &first);
  free(stabs);
  free(strings);
  if (!ok) return false;

  // For example, 10 entries with 3 removed leave 84 bytes. The input's string section is always
  // excluded because its strings now live in the shared table, whose current size the ".stabstr"
  // takes.
  stab->size = (count - w.skip) * QUIB_STAB_ENTRY_SIZE;
  if (stab->size == 0) exclude(stab);
  exclude(stabstr);
  info->stabstr->size = quib_strtab_size(info->strings);
  // With nothing removed, cumulative_skips stays null and offsets translate unchanged.
  if (w.skip != 0 && !fill_skips(file, si, count)) return false;
  return true;
}

// The callback is asked about the offset of an entry's value field. state is -1 outside a
// function, 0 inside a kept one and 1 inside a deleted one. Returns true only when some entry was
// dropped. Entries removed earlier neither count nor change state.
bool _quib_stabs_discard_deleted(quib* file, quib_section* stab, quib_stab_section_info* si,
                                 bool (*deleted)(uint64_t offset, void* data), void* data) {
  if (!looks_like_stabs(stab) || !si) return false;
  uint64_t count = stab->raw_size / QUIB_STAB_ENTRY_SIZE;
  uint8_t* stabs = nullptr;
  if (!quib_section_malloc_contents(file, stab, &stabs)) return false;
  uint64_t skip = 0;
  int state = -1;
  for (uint64_t i = 0; i < count; i++) {
    if (si->string_indexes[i] == removed) continue;
    const uint8_t* e = stabs + i * QUIB_STAB_ENTRY_SIZE;
    uint8_t type = e[type_offset];
    uint64_t value_at = i * QUIB_STAB_ENTRY_SIZE + value_offset;
    bool drop = false;
    // An N_FUN with index 0 ends a function. It is kept only when it closes a kept function.
    if (type == QUIB_N_FUN && entry_strx(file, e) == 0) {
      drop = state != 0;
      state = -1;
    } else if (type == QUIB_N_FUN) {
      state = deleted(value_at, data) ? 1 : 0;
      drop = state == 1;
    } else if (state == 1) {
      drop = true;
    } else if (state == -1 && (type == QUIB_N_STSYM || type == QUIB_N_LCSYM)) {
      drop = deleted(value_at, data);
    }
    if (drop) {
      si->string_indexes[i] = removed;
      skip++;
    }
  }
  free(stabs);
  if (skip == 0) return false;
  stab->size -= skip * QUIB_STAB_ENTRY_SIZE;
  if (stab->size == 0) exclude(stab);
  fill_skips(file, si, count);
  return true;
}

// contents holds the input's original raw_size bytes. A section without merge info is written as
// it is. Otherwise the conversions are applied first, while the recorded offsets still hold. Then
// kept entries slide down in place and get their shared-table indexes.
bool _quib_stabs_write_section(quib* output, quib_stab_link_info* info, quib_section* stab,
                               quib_stab_section_info** slot, uint8_t* contents) {
  quib_section* out = stab->output_section;
  uint32_t octets = quib_file_octets_per_byte(output, out);
  quib_stab_section_info* si = slot ? *slot : nullptr;
  if (!si) return quib_section_set_contents(output, out, contents, stab->output_offset * octets, stab->size);
  quib* file = stab->owner;
  const quib_target* t = order_of(file);
  uint64_t raw = stab->raw_size;
  for (quib_stab_excl* c = si->conversions; c; c = c->next) {
    quib_assert(c->offset + QUIB_STAB_ENTRY_SIZE <= raw);
    if (c->offset + QUIB_STAB_ENTRY_SIZE > raw) continue;
    t->data_put_32(c->value, contents + c->offset + value_offset);
    contents[c->offset + type_offset] = c->type;
  }
  uint64_t count = raw / QUIB_STAB_ENTRY_SIZE;
  uint8_t* to = contents;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t strx = si->string_indexes[i];
    if (strx == removed) continue;
    uint8_t* from = contents + i * QUIB_STAB_ENTRY_SIZE;
    if (to != from) memmove(to, from, QUIB_STAB_ENTRY_SIZE);
    t->data_put_32(strx, to);
    // The single kept unit header must land first. Its value becomes the final shared-table size,
    // and its desc becomes the output entry count minus one: a 1200-byte output section gives 99.
    if (to[type_offset] == QUIB_STAB_UNIT) {
      quib_assert(to == contents);
      t->data_put_32(quib_strtab_size(info->strings), to + value_offset);
      t->data_put_16(out->size / QUIB_STAB_ENTRY_SIZE - 1, to + desc_offset);
    }
    to += QUIB_STAB_ENTRY_SIZE;
  }
  quib_assert(static_cast<uint64_t>(to - contents) == stab->size);
  return quib_section_set_contents(output, out, contents, stab->output_offset * octets, stab->size);
}

// Must run after every _quib_stabs_write_section, because those read the shared table's size and
// this call frees it. Each string is copied with its terminator to its recorded offset.
bool _quib_stabs_write_strings(quib* output, quib_stab_link_info* info) {
  quib_section* s = info->stabstr;
  if (!s || !info->strings) return true;
  quib_section* out = s->output_section;
  if (!out || quib_is_abs_section(out)) return true;
  uint64_t size = quib_strtab_size(info->strings);
  quib_assert(s->output_offset + size <= out->size);
  auto* data = static_cast<uint8_t*>(quib_heap_alloc(size ? size : 1));
  if (!data) return false;
  for (quib_strtab_entry* e = info->strings->first; e; e = e->next_added)
    memcpy(data + e->offset, e->string, strlen(e->string) + 1);
  uint32_t octets = quib_file_octets_per_byte(output, out);
  bool ok = quib_section_set_contents(output, out, data, s->output_offset * octets, size);
  free(data);
  _quib_stabs_info_free(info);
  return ok;
}

// Offsets past the original end shift by the shrink: with raw_size 60 and size 36, offset 70 gives
// 46. With entries 1 and 3 removed, offset 40 gives removed and offset 50 gives 26.
uint64_t _quib_stabs_adjust_offset(quib_section* stab, quib_stab_section_info* si, uint64_t offset) {
  if (!si) return offset;
  if (offset >= stab->raw_size) return offset - stab->raw_size + stab->size;
  if (!si->cumulative_skips) return offset;
  uint64_t i = offset / QUIB_STAB_ENTRY_SIZE;
  if (si->string_indexes[i] == removed) return removed;
  return offset - si->cumulative_skips[i];
}

namespace {
// Frees only the heap copies of the saved texts. The records themselves come from the table's own
// allocator and go with the table.
bool free_totals(quib_hash_entry* e, void*) {
  for (quib_stab_include_total* t = static_cast<quib_stab_include_entry*>(e)->totals; t; t = t->next) {
    free(t->characters);
    t->characters = nullptr;
  }
  return true;
}
}  // namespace

// Clearing includes_ready and strings records that both are gone.
void _quib_stabs_info_free(quib_stab_link_info* info) {
  if (info->includes_ready) {
    quib_hash_table_walk(&info->includes, free_totals, nullptr);
    quib_hash_table_release(&info->includes);
    info->includes_ready = false;
  }
  quib_strtab_free(info->strings);
  info->strings = nullptr;
}
