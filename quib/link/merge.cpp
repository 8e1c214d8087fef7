// Merged sections: registration into groups, recording every entry of a group
// once in an open-addressed table keyed by hash and length, tail sharing of
// strings after one sort by reversed bytes, layout in the group's first
// section, translation of input offsets through a per-section occurrence map
// with a block index, and writing the merged data.
#include "quib/link/merge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/tail-sort.h"

namespace {

constexpr uint32_t initial_buckets = 64;  // grown to each section's occurrences as it is recorded
constexpr uint32_t max_buckets = 0x1FFFFFFF;
constexpr uint32_t block_bytes = 32;
constexpr uint32_t unprepared = 0, preparation_failed = 1, prepared = 2;

uint32_t word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t low(uint64_t t) { return static_cast<uint32_t>(t); }
uint32_t high(uint64_t t) { return static_cast<uint32_t>(t >> 32); }

uint32_t capacity(uint32_t buckets) { return buckets / 3 * 2; }

// The entries of a group are made once each, in order, and all live to the
// end of the link: they come from blocks of the table's own, whose pages are
// faulted in as the entries reach them (a link of thousands of inputs makes
// tens of MiB of them, and the huge pages of the pools cost more here, zeroed
// whole on first touch).
constexpr uint64_t entry_block_bytes = uint64_t{1} << 20;
constexpr uint64_t entry_block_header = 16;  // the link to the older block, kept aligned

void* entry_alloc(quib_merge_table* t, uint64_t bytes) {
  bytes = (bytes + 7) & ~uint64_t{7};
  if (static_cast<uint64_t>(t->block_end - t->free_at) < bytes) {
    uint64_t size = std::max(entry_block_bytes, entry_block_header + bytes);
    auto* block = static_cast<uint8_t*>(quib_heap_alloc(size));
    if (!block) return nullptr;
    memcpy(block, &t->blocks, sizeof t->blocks);
    t->blocks = block;
    t->free_at = block + entry_block_header;
    t->block_end = block + size;
  }
  void* p = t->free_at;
  t->free_at += bytes;
  return p;
}

void free_entry_blocks(quib_merge_table* t) {
  while (uint8_t* block = t->blocks) {
    memcpy(&t->blocks, block, sizeof t->blocks);
    free(block);
  }
  t->free_at = t->block_end = nullptr;
}

quib_merge_table* new_table(bool strings, uint32_t entry_size) {
  auto* t = static_cast<quib_merge_table*>(quib_heap_zalloc(sizeof(quib_merge_table)));
  if (!t) return nullptr;
  t->strings = strings;
  t->entry_size = entry_size;
  t->bucket_count = initial_buckets;
  // The buckets and the entries by place live on the heap, so that growing
  // frees the smaller arrays.
  t->buckets = static_cast<quib_merge_bucket*>(quib_heap_zalloc(uint64_t{initial_buckets} * sizeof(quib_merge_bucket)));
  t->entries = static_cast<quib_merge_entry**>(quib_heap_alloc(capacity(initial_buckets) * sizeof(quib_merge_entry*)));
  if (!t->buckets || !t->entries) {
    free(t->buckets);
    free(t->entries);
    free(t);
    return nullptr;
  }
  return t;
}

void free_table(quib_merge_table* t) {
  if (!t) return;
  free(t->buckets);
  free(t->entries);
  free_entry_blocks(t);
  free(t);
}

// Makes room for `needed` entries; false (no memory) when it cannot.
bool grow(quib_merge_table* t, uint64_t needed) {
  if (needed <= capacity(t->bucket_count)) return true;
  uint64_t count = t->bucket_count;
  while (needed > capacity(static_cast<uint32_t>(count))) {
    count *= 2;
    if (count == 0 || count > max_buckets) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return false;
    }
  }
  auto* buckets = static_cast<quib_merge_bucket*>(quib_heap_zalloc(count * sizeof(quib_merge_bucket)));
  uint64_t places = capacity(static_cast<uint32_t>(count));
  auto* entries = static_cast<quib_merge_entry**>(quib_heap_realloc(t->entries, places * sizeof(quib_merge_entry*)));
  if (entries) t->entries = entries;
  if (!buckets || !entries) {
    free(buckets);
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return false;
  }
  uint64_t mask = count - 1;
  for (uint32_t i = 0; i < t->bucket_count; i++) {
    const quib_merge_bucket& from = t->buckets[i];
    if (from.entry == 0) continue;
    uint64_t b = from.hash & mask;
    while (buckets[b].entry != 0) b = (b + 1) & mask;
    buckets[b] = from;
  }
  free(t->buckets);
  t->buckets = buckets;
  t->bucket_count = static_cast<uint32_t>(count);
  return true;
}

// The entry for these bytes of hash h, made when new; null when out of memory.
quib_merge_entry* lookup_insert(quib_merge_table* t, uint32_t h, const uint8_t* bytes, uint32_t length,
                                uint32_t alignment) {
  uint32_t mask = t->bucket_count - 1;
  uint32_t b = h & mask;
  for (;; b = (b + 1) & mask) {
    quib_merge_bucket k = t->buckets[b];
    if (k.entry == 0) break;
    if (k.hash != h) continue;
    quib_merge_entry* e = t->entries[k.entry - 1];
    if (e->length == length && memcmp(e->bytes(), bytes, length) == 0) {
      if (e->alignment < alignment) e->alignment = alignment;
      return e;
    }
  }
  auto* e = static_cast<quib_merge_entry*>(entry_alloc(t, sizeof(quib_merge_entry) + length));
  if (!e) return nullptr;
  e->length = length;
  e->alignment = alignment;
  e->index = 0;
  memcpy(e->bytes(), bytes, length);
  t->entries[t->size] = e;
  t->size++;
  t->buckets[b] = {h, static_cast<uint32_t>(t->size)};
  quib_assert(t->size <= capacity(t->bucket_count));
  return e;
}

// Bytes of the string at `at` up to and including its terminator (one zero
// character of entry-size bytes); 0 when no terminator comes before `end`.
uint32_t string_length(const uint8_t* at, const uint8_t* end, uint32_t char_size) {
  if (char_size == 1) {
    const void* zero = memchr(at, 0, static_cast<size_t>(end - at));
    return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - at) + 1 : 0;
  }
  const uint8_t* p = at;
  while (end - p >= char_size) {
    bool zero = true;
    for (uint32_t i = 0; i < char_size; i++) zero = zero && p[i] == 0;
    p += char_size;
    if (zero) return static_cast<uint32_t>(p - at);
  }
  return 0;
}

uint32_t occurrence_alignment(uint64_t offset, uint32_t section_alignment) {
  if (offset == 0) return section_alignment;
  uint64_t lowest = offset & (~offset + 1);
  return lowest < section_alignment ? static_cast<uint32_t>(lowest) : section_alignment;
}

// What recording one section needs only while it records, kept from section
// to section: each occurrence's offset and hash.
struct record_scratch {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> hashes;
};

// The bucket of an occurrence's hash, fetched some occurrences before its
// probe.  (Always inlined: g++ drops the calls of a helper that only
// prefetches when it leaves it out of line.)
constexpr uint32_t probe_ahead = 8;
[[gnu::always_inline]] inline void prefetch_bucket(const quib_merge_table* t, uint32_t mask, uint32_t hash) {
  __builtin_prefetch(&t->buckets[hash & mask]);
}

// Records every entry of one section of the group.
bool record_section(quib_merge_table* t, quib_merge_section_info* r, record_scratch& scratch) {
  quib_section* s = r->section;
  quib* owner = s->owner;
  s->raw_size = s->size;
  uint64_t size = s->size;
  uint8_t* contents = nullptr;
  if (!quib_section_full_contents(owner, s, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&free)> owned(contents, free);
  const uint8_t* end = contents + size;
  // One walk finds every occurrence (complete strings, or fixed-size
  // entries) and hashes it while its bytes are at hand, so that the probes
  // can fetch their buckets some occurrences ahead; the map arrays are then
  // made once at their exact length (growing them per section left the heap
  // full of holes).
  std::vector<uint32_t>& found = scratch.offsets;
  std::vector<uint32_t>& hashes = scratch.hashes;
  found.clear();
  hashes.clear();
  bool unterminated = false;
  for (uint64_t o = 0; o < size;) {
    found.push_back(static_cast<uint32_t>(o));
    uint32_t length = t->entry_size;
    if (t->strings) {
      length = string_length(contents + o, end, t->entry_size);
      if (length == 0) {
        unterminated = true;
        break;
      }
    }
    hashes.push_back(_quib_merge_hash(contents + o, length));
    o += length;
  }
  auto n = static_cast<uint32_t>(found.size());
  // One more slot holds the sentinel (the section's size), which ends the last occurrence.
  r->input_offsets = static_cast<uint32_t*>(quib_heap_alloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  r->targets = static_cast<quib_merge_target*>(quib_heap_alloc((uint64_t{n} + 1) * sizeof(quib_merge_target)));
  if (!r->input_offsets || !r->targets || !grow(t, t->size + n)) return false;
  uint32_t* offsets = r->input_offsets;
  std::copy(found.begin(), found.end(), offsets);
  offsets[n] = static_cast<uint32_t>(size);
  r->targets[n].entry = nullptr;
  uint32_t section_alignment = uint32_t{1} << s->align_power;
  uint32_t complete = unterminated ? n - 1 : n;
  uint32_t mask = t->bucket_count - 1;
  for (uint32_t i = 0; i < probe_ahead && i < complete; i++) prefetch_bucket(t, mask, hashes[i]);
  for (uint32_t i = 0; i < complete; i++) {
    if (i + probe_ahead < complete) prefetch_bucket(t, mask, hashes[i + probe_ahead]);
    uint32_t o = offsets[i];
    quib_merge_entry* e =
        lookup_insert(t, hashes[i], contents + o, offsets[i + 1] - o, occurrence_alignment(o, section_alignment));
    if (!e) return false;
    r->targets[i].entry = e;
    r->map_count++;
  }
  if (unterminated) {
    // A last string without terminator is taken as if it had one: a copy with
    // the terminator added, so that nothing past the section is read.
    uint32_t o = offsets[complete];
    std::vector<uint8_t> last(static_cast<const uint8_t*>(contents + o), end);
    last.resize(last.size() + t->entry_size, 0);
    auto length = static_cast<uint32_t>(last.size());
    quib_merge_entry* e = lookup_insert(t, _quib_merge_hash(last.data(), length), last.data(), length,
                                        occurrence_alignment(o, section_alignment));
    if (!e) return false;
    r->targets[complete].entry = e;
    r->map_count++;
  }
  return true;
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// Lays out the entries that are no tail of another; the total size.
uint64_t lay_out(quib_merge_table* t) {
  uint64_t size = 0;
  for (uint64_t i = 0; i < t->size; i++) {
    quib_merge_entry* e = t->entries[i];
    if (e->alignment == 0) continue;
    size = align_up(size, e->alignment);
    e->index = size;
    size += e->length;
  }
  return size;
}

uint64_t merge_strings(quib_merge_table* t) {
  std::span<quib_merge_entry*> sorted(t->entries, t->size);
  uint32_t same_alignment = sorted.empty() ? 0 : sorted[0]->alignment;
  bool all_same = true;
  for (quib_merge_entry* e : sorted) all_same = all_same && e->alignment == same_alignment;
  if (!sorted.empty()) {
    // By tails without the terminator (from the last byte backwards, equal
    // tails the shorter first); when every entry has the same alignment above
    // the entry size, first by length modulo the alignment.
    uint32_t es = t->entry_size;
    uint32_t a = all_same && same_alignment > es ? same_alignment : 0;
    auto bytes_of = [](const quib_merge_entry* e) { return e->bytes(); };
    auto keys = tail_sort_keys(
        sorted, bytes_of, [es](const quib_merge_entry* e) { return e->length - es; },
        [a](const quib_merge_entry* e) { return a ? e->length % a : 0; });
    // Each entry is the tail of the nearest longer one after it that is not a
    // tail itself, or a host.  The keys decide without touching the entries
    // but for alignments that differ and tails longer than eight bytes.
    auto alignment_of = [&](const quib_merge_entry* e) { return all_same ? same_alignment : e->alignment; };
    const tail_sort_keyed<quib_merge_entry>* host = &keys.back();
    uint32_t host_alignment = alignment_of(host->item);
    for (size_t i = keys.size() - 1; i-- > 0;) {
      const tail_sort_keyed<quib_merge_entry>& k = keys[i];
      quib_merge_entry* e = k.item;
      uint32_t alignment = alignment_of(e);
      if (host_alignment >= alignment && host->length > k.length && (host->length - k.length) % alignment == 0 &&
          tail_sort_is_tail(k, *host, bytes_of)) {
        e->host = host->item;
        e->alignment = 0;
      } else {
        host = &k;
        host_alignment = alignment;
      }
    }
  }
  uint64_t size = lay_out(t);
  // Suffixes leave the entries and point into their hosts.
  uint64_t kept = 0;
  for (uint64_t i = 0; i < t->size; i++) {
    quib_merge_entry* e = t->entries[i];
    if (e->alignment != 0) {
      t->entries[kept++] = e;
      continue;
    }
    quib_merge_entry* host = e->host;
    e->alignment = host->alignment;
    e->index = host->index + (host->length - e->length);
  }
  t->size = kept;
  return size;
}

// A section whose entries all went to the representative contributes nothing
// to its output section any more; its raw size keeps the bytes it was read
// from.  One excluded before the merge keeps its size.
void exclude(quib_section* s) {
  if (!(s->flags & QUIB_SEC_EXCLUDE)) s->size = 0;
  s->flags |= QUIB_SEC_EXCLUDE | QUIB_SEC_KEEP;
}

void clear_group_slots(quib_merge_group* g) {
  for (quib_merge_section_info* r = g->chain; r; r = r->next)
    if (r->slot) *r->slot = nullptr;
}

// Enters one section's entries into its group's table.
bool record_in_group(quib* output, quib_merge_section_info* r, void (*remove_hook)(quib*, quib_section*),
                     record_scratch& scratch) {
  quib_merge_group* g = r->group;
  quib_section* s = r->section;
  if (s->flags & QUIB_SEC_EXCLUDE) {
    if (r->slot) *r->slot = nullptr;
    r->slot = nullptr;
    if (remove_hook) remove_hook(output, s);
    return true;
  }
  if (!record_section(g->table, r, scratch)) {
    clear_group_slots(g);
    return false;
  }
  // The data goes into the first section still in the link.
  if (!g->representative) g->representative = r;
  if (g->align != 0) {
    g->align = uint64_t{1} << s->align_power;
    uint32_t octets = quib_file_octets_per_byte(s->owner, s);
    if ((s->size / (octets ? octets : 1)) % g->align != 0) g->align = 0;
  }
  return true;
}

// Lays out a group whose sections are all recorded.
bool merge_group(quib_merge_group* g) {
  quib_merge_table* t = g->table;
  uint64_t align = g->align;
  quib_merge_section_info* representative = g->representative;
  // Every entry is recorded: the buckets that found them are done with.
  free(t->buckets);
  t->buckets = nullptr;
  if (t->size == 0 || !representative) return true;
  for (quib_merge_section_info* r = g->chain; r; r = r->next) r->representative = representative->section;

  uint64_t size = t->strings ? merge_strings(t) : lay_out(t);
  quib_assert(representative->first_entry == nullptr);
  // Only the entries that hold data stay; the array keeps their length.
  if (auto* kept = static_cast<quib_merge_entry**>(quib_heap_realloc(t->entries, t->size * sizeof(quib_merge_entry*))))
    t->entries = kept;
  representative->first_entry = t->entries[0];
  if (align != 0) size = align_up(size, align);
  representative->section->size = size;
  for (quib_merge_section_info* r = g->chain; r; r = r->next)
    if (!r->first_entry) exclude(r->section);
  return true;
}

// A guess at the distinct entries of a group of this many bytes: strings
// average some sixteen bytes, constants half of them repeat.
constexpr uint64_t max_expected_entries = uint64_t{1} << 20;  // beyond it the table grows as it fills
uint64_t expected_entries(const quib_merge_table* t, uint64_t bytes) {
  return t->strings ? bytes / 16 : bytes / t->entry_size / 2;
}

bool prepare(quib_merge_section_info* r) {
  uint64_t raw = r->section->raw_size;
  uint64_t blocks = raw / block_bytes + 1;
  auto* index = static_cast<uint32_t*>(quib_heap_alloc(blocks * sizeof(uint32_t)));
  if (!index) {
    r->fast_state = preparation_failed;
    return false;
  }
  for (uint32_t i = 0; i < r->map_count; i++) r->targets[i].offset = r->targets[i].entry->index;
  uint32_t i = 0;
  for (uint64_t k = 0; k < blocks; k++) {
    while (i < r->map_count && r->input_offsets[i] <= block_bytes * k) i++;
    index[k] = i;
  }
  r->block_index = index;
  r->fast_state = prepared;
  return true;
}

}  // namespace

uint32_t _quib_merge_hash(const uint8_t* p, uint32_t n) {
  constexpr uint32_t m = 0xA08228AD;
  uint32_t h = 0;
  uint32_t r = n;
  if (n >= 8) {
    uint32_t acc = n * 0x9E3779B1u;
    while (r >= 8) {
      uint32_t a = word(p) ^ (0x396CFEB8u + r);
      uint32_t b = word(p + 4) ^ (0xBE4BA423u + r);
      p += 8;
      r -= 8;
      uint64_t t = uint64_t{a} * b;
      acc += low(t) ^ high(t);
    }
    acc ^= acc >> 7;
    uint64_t t = uint64_t{m} * acc;
    h = low(t) ^ high(t);
    if (r == 0) return h;
  }
  if (r >= 4) {
    uint32_t a = word(p), b = word(p + r - 4);
    a = (a + r) ^ (a >> 7);
    b ^= b >> 7;
    uint64_t t = uint64_t{m} * a + b;
    h += low(t ^ (t >> 32));
  } else if (r >= 1) {
    uint32_t a = uint32_t{p[0]} << 16 | uint32_t{p[r >> 1]} << 24 | p[r - 1] | r << 8;
    a ^= a >> 7;
    uint64_t t = uint64_t{m} * a;
    h += low(t ^ (t >> 32));
  }
  return h;
}

bool _quib_add_input_merge_section(quib* output, quib_merge_group** groups, quib_section* section) {
  if (!(section->flags & QUIB_SEC_MERGE) || (section->output_section && quib_is_abs_section(section->output_section)))
    return true;
  quib_merge_section_info** slot = &quib_section_extra_for(section)->merge_info.merge;
  if (!_quib_add_merge_section(output, groups, section, slot)) return false;
  if (*slot) section->sec_info_type = QUIB_SEC_INFO_MERGE;
  return true;
}

bool _quib_add_merge_section(quib* output, quib_merge_group** groups, quib_section* section,
                             quib_merge_section_info** slot) {
  if ((output->flags & QUIB_F_DYNAMIC) || !(section->flags & QUIB_SEC_MERGE)) quib_abort("_quib_add_merge_section");
  uint64_t size = section->size;
  uint32_t entry_size = section->entry_size;
  uint32_t octets = quib_file_octets_per_byte(section->owner, section);
  if (size == 0 || (section->flags & QUIB_SEC_EXCLUDE) || entry_size == 0 || size % entry_size != 0 ||
      (section->flags & QUIB_SEC_RELOC) || size > 0xFFFFFFFFu || uint64_t{section->align_power} * octets > 31)
    return true;
  bool strings = section->flags & QUIB_SEC_STRINGS;
  uint32_t align = uint32_t{1} << section->align_power;
  if (entry_size < align && ((entry_size & (entry_size - 1)) != 0 || !strings)) return true;
  if (entry_size > align && entry_size % align != 0) return true;

  auto* record = static_cast<quib_merge_section_info*>(quib_pool_zalloc(output, sizeof(quib_merge_section_info)));
  if (!record) return false;
  *slot = record;
  uint64_t added = *groups ? (*groups)->added : 0;
  constexpr uint32_t same = QUIB_SEC_MERGE | QUIB_SEC_STRINGS;
  quib_merge_group* g = *groups;
  for (; g; g = g->next) {
    quib_section* rep = g->chain->section;
    if ((rep->flags & same) == (section->flags & same) && rep->entry_size == entry_size &&
        rep->align_power == section->align_power && rep->output_section == section->output_section)
      break;
  }
  if (!g) {
    g = static_cast<quib_merge_group*>(quib_pool_zalloc(output, sizeof(quib_merge_group)));
    quib_merge_table* t = g ? new_table(strings, entry_size) : nullptr;
    if (!t) {
      *slot = nullptr;
      return false;
    }
    g->table = t;
    g->last = &g->chain;
    g->next = *groups;
    *groups = g;
  }
  record->sequence = added;
  (*groups)->added = added + 1;
  *g->last = record;
  g->last = &record->next;
  record->section = section;
  record->slot = slot;
  record->group = g;
  record->representative = g->chain->section;
  return true;
}

bool _quib_merge_sections(quib* output, quib_link_context*, quib_merge_group* groups,
                          void (*remove_hook)(quib* output, quib_section* section)) {
  // The sections are read in the order the link added them, input after
  // input, so that each input is read once for all its groups; each group
  // still sees its own sections in its own order.
  std::vector<quib_merge_section_info*> order;
  order.reserve(groups ? groups->added : 0);
  for (quib_merge_group* g = groups; g; g = g->next) {
    g->representative = nullptr;
    g->align = 1;
    uint64_t bytes = 0;
    for (quib_merge_section_info* r = g->chain; r; r = r->next) {
      order.push_back(r);
      if (!(r->section->flags & QUIB_SEC_EXCLUDE)) bytes += r->section->size;
    }
    // The table made about as large as the group's distinct entries will
    // need, guessed from its bytes, so that it grows seldom or never.
    if (!grow(g->table, std::min(expected_entries(g->table, bytes), max_expected_entries))) return false;
  }
  std::sort(order.begin(), order.end(), [](const quib_merge_section_info* a, const quib_merge_section_info* b) {
    return a->sequence < b->sequence;
  });
  record_scratch scratch;
  for (quib_merge_section_info* r : order)
    if (!record_in_group(output, r, remove_hook, scratch)) return false;
  for (quib_merge_group* g = groups; g; g = g->next)
    if (g->chain && !merge_group(g)) return false;
  return true;
}

uint64_t _quib_merged_section_offset(quib*, quib_section** section, quib_merge_section_info* r, uint64_t offset) {
  if (!r) return offset;
  quib_section* s = *section;
  if (offset >= s->raw_size) {
    if (offset > s->raw_size)
      _quib_report("%pB: access beyond end of merged section (%lld)", s->owner, static_cast<int64_t>(offset));
    return r->first_entry ? s->size : 0;
  }
  if (r->fast_state == unprepared) prepare(r);
  if (r->fast_state != prepared || r->map_count == 0) return offset;
  uint32_t i = r->block_index[offset / block_bytes];
  i = i ? i - 1 : 0;
  while (i + 1 <= r->map_count && r->input_offsets[i + 1] <= offset) i++;
  *section = r->representative;
  return r->targets[i].offset + (offset - r->input_offsets[i]);
}

bool _quib_write_merged_section(quib* output, quib_section* section, quib_merge_section_info* r) {
  if (!r) return false;
  if (!r->first_entry) return true;
  quib_assert(r->section == section);
  quib_assert(r->group && r->group->table);
  quib_section* out = section->output_section;
  uint64_t size = section->size;
  auto* data = static_cast<uint8_t*>(quib_heap_zalloc(size ? size : 1));
  if (!data) return false;
  const quib_merge_table* t = r->group->table;
  uint64_t written = 0;
  bool ok = true;
  for (uint64_t i = 0; i < t->size; i++) {
    const quib_merge_entry* e = t->entries[i];
    if (e->length == 0) continue;
    quib_assert(e->alignment != 0);
    written = align_up(written, e->alignment);  // the gap stays zero
    if (written > size || e->length > size - written) {
      quib_assert(false);
      ok = false;
      break;
    }
    memcpy(data + written, e->bytes(), e->length);
    written += e->length;
  }
  uint32_t octets = quib_file_octets_per_byte(output, out);
  if (ok) ok = quib_section_set_contents(output, out, data, section->output_offset * octets, size);
  free(data);
  return ok;
}

void _quib_merge_sections_free(quib_merge_group* groups) {
  for (quib_merge_group* g = groups; g; g = g->next) {
    for (quib_merge_section_info* r = g->chain; r; r = r->next) {
      free(r->input_offsets);
      free(r->targets);
      free(r->block_index);
      r->input_offsets = nullptr;
      r->targets = nullptr;
      r->block_index = nullptr;
    }
    free_table(g->table);
    g->table = nullptr;
  }
}
