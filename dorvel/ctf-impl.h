// Internal records and helpers of the dorvel CTF library: lists, step
// iterators, diagnostics, the hash maps and sets over open_hashtab, string
// atoms and the ctf_dict record itself.  Every dorvel source includes this.
#pragma once
#include <sys/types.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "dorvel/ctf-api.h"
#include "dorvel/ctf-format.h"
#include "dorvel/ctf-link.h"
#include "support/hashtab.h"

// ---------------------------------------------------------------- lists
// Intrusive doubly linked list.  A head holds {last, first}; an element begins
// with {previous, next}, so one record serves both.
struct ctf_list {
  ctf_list* l_prev;  // in a head: the last element
  ctf_list* l_next;  // in a head: the first element
};
void ctf_list_append(ctf_list* head, void* element);
void ctf_list_prepend(ctf_list* head, void* element);
void ctf_list_delete(ctf_list* head, void* element);
bool ctf_list_is_empty(const ctf_list* head);
void ctf_list_splice(ctf_list* destination, ctf_list* source);
template <typename T>
inline T* ctf_list_first(const ctf_list* head) {
  return reinterpret_cast<T*>(head->l_next);
}
template <typename T>
inline T* ctf_list_next(const T* element) {
  return reinterpret_cast<T*>(reinterpret_cast<const ctf_list*>(element)->l_next);
}

// ---------------------------------------------------------------- iterators
struct ctf_dynhash;
struct ctf_keyset;
struct ctf_archive_handle;

// One {key, value} of a sorted map iteration.
struct ctf_sorted_pair {
  void* key;
  void* value;
};

// Identity of the iterating operation: the address of its entry point.
using ctf_iter_id = const void*;
template <typename F>
inline ctf_iter_id ctf_iter_identity(F* function) {
  return reinterpret_cast<ctf_iter_id>(function);
}

struct ctf_iterator {
  ctf_iter_id cti_func;  // operation that made it
  int64_t cti_index;     // position
  int64_t cti_end;       // end position
  void** cti_slot;       // slot pointer into the container
  union {
    const ctf_dynhash* cti_map;
    const ctf_keyset* cti_set;
    const ctf_dict* cti_dict;
    const ctf_archive_handle* cti_archive;
    const void* cti_container;
  };
  ctf_iterator* ctn_next;       // nested iterator
  ctf_sorted_pair* cti_sorted;  // sorted map iteration: owned pairs
  int64_t cti_sorted_count;
  // Member iteration: the type whose members are stepped, the flags, and for
  // a descent into an unnamed member its type, offset and nesting depth.
  uint32_t cti_type;
  int cti_flags;
  uint32_t cti_nested_type;
  uint64_t cti_nested_offset;
  int cti_depth;
  // Every iterator alive, newest first, and its place in the order made.
  ctf_iterator* cti_live_prev;
  ctf_iterator* cti_live_next;
  uint64_t cti_serial;
};
ctf_iterator* ctf_iterator_new();
ctf_iterator* ctf_iterator_copy(const ctf_iterator* it);
// Where the iterators made from now on begin; and the release of those made
// since then that are still alive, which only frames unwound by an exception
// can have left.
uint64_t ctf_iterator_mark();
void ctf_iterators_abandoned_since(uint64_t mark);
// A type iteration (ctf_type_step) that begins at the type of the index given
// instead of the first; -1 when no iterator can be made.
int ctf_type_step_start(ctf_dict* dict, ctf_iterator** holder, uint32_t index);
// Makes a read-only dict's name tables if they are not made yet; 0 or an error code.
int ctf_readonly_names_make(ctf_dict* dict);

// ---------------------------------------------------------------- utilities
void ctf_qsort_with_context(void* base, size_t count, size_t size, int (*compare)(const void*, const void*, void*),
                            void* context);

constexpr uint32_t CTF_ELF32_SYM_SIZE = 16;
constexpr uint32_t CTF_ELF64_SYM_SIZE = 24;
ctf_link_symbol* ctf_elf32_to_link_symbol(const ctf_dict* dict, ctf_link_symbol* out, const void* entry,
                                          uint32_t symidx);
ctf_link_symbol* ctf_elf64_to_link_symbol(const ctf_dict* dict, ctf_link_symbol* out, const void* entry,
                                          uint32_t symidx);

char* ctf_str_append(char* string, const char* suffix);
char* ctf_str_append_keep(char* string, const char* suffix);
void* ctf_set_open_error(int* error_out, int code);
ssize_t ctf_pread(int fd, void* buffer, size_t count, off_t offset);
void* ctf_read_whole(size_t length, off_t offset, int fd);
void ctf_free_whole(void* buffer, size_t length);

// ---------------------------------------------------------------- errors
// Store a code in the dict's error field; the results are the failure values
// of int- and ID-returning operations.
int ctf_set_errno(ctf_dict* dict, int code);
ctf_id_t ctf_set_typed_errno(ctf_dict* dict, int code);

struct ctf_diagnostic {
  ctf_list cd_list;
  int cd_is_warning;
  char* cd_text;
};
void ctf_record_diagnostic(ctf_dict* dict, int is_warning, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ctf_move_diagnostics_to_global(ctf_dict* dict);
void ctf_free_diagnostics(ctf_list* queue);
ctf_list* ctf_global_diagnostics();
void ctf_assert_failed(ctf_dict* dict, const char* file, size_t line, const char* expression);
// The library's run-time checks: queue the failure and evaluate to false.
#define ctf_check(dict, expr) ((expr) ? true : (ctf_assert_failed((dict), __FILE__, __LINE__, #expr), false))

void ctf_debug_init();

// 0 when no chain of the dict's type references loops or nests deeper than
// the link follows them; else CTF_ERR_CORRUPT, with a diagnostic on the
// global queue (or 12).  Writable dicts are not checked.
int ctf_check_reference_chains(ctf_dict* dict);

// Running out of memory.  The library allocates with the C run time and with
// the standard containers, and reports exhaustion through its results: it
// never ends the program.  A program may have a new-handler that would; the
// entry points set it aside while they run, so that a failing operator new
// throws std::bad_alloc, and turn that into their failure with error 12.
class ctf_new_handler_aside {
 public:
  ctf_new_handler_aside() : saved_(std::set_new_handler(nullptr)) {}
  ~ctf_new_handler_aside() { std::set_new_handler(saved_); }
  ctf_new_handler_aside(const ctf_new_handler_aside&) = delete;
  ctf_new_handler_aside& operator=(const ctf_new_handler_aside&) = delete;

 private:
  std::new_handler saved_;
};

// Runs body with the new-handler set aside; when it runs out of memory, the
// result of out_of_memory instead.
template <class Body, class OutOfMemory>
auto ctf_out_of_memory_guard(Body&& body, OutOfMemory&& out_of_memory) -> decltype(body()) {
  ctf_new_handler_aside aside;
  uint64_t iterators = ctf_iterator_mark();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ctf_iterators_abandoned_since(iterators);
    return out_of_memory();
  }
}

// The open that a writable dict starts from and re-reads its serialized form
// with: header, strings and body in place, nothing indexed, marked writable.
ctf_dict* ctf_bufopen_shell(const void* ctf, size_t ctf_size, int* error_out);
// ctf_bufopen_sections with the symbols' byte order known before they are
// read (1 little-endian, 0 big-endian), so that they are read once.
ctf_dict* ctf_bufopen_ordered(const ctf_section_view* ctf, const ctf_section_view* symbols,
                              const ctf_section_view* strings, int symbols_little_endian, int* error_out);
bool ctf_debug_enabled();
void ctf_debug_set(bool on);
void ctf_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A map from 64-bit keys (never all ones) to 64-bit values: open addressing
// with linear probing in one flat array of slots, each key beside its value,
// so that a probe that finds its key reads one cache line, not two.
class ctf_flat_map {
 public:
  uint64_t* find(uint64_t key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == empty) return nullptr;
    }
  }
  uint64_t get(uint64_t key) {
    uint64_t* v = find(key);
    return v ? *v : 0;
  }
  // The value of key, made 0 when new.
  uint64_t& at(uint64_t key) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 64 : slots_.size() * 2);
    size_t i = slot_of(key);
    for (; slots_[i].key != key; i = (i + 1) & mask_) {
      if (slots_[i].key == empty) {
        slots_[i] = {key, 0};
        count_++;
        break;
      }
    }
    return slots_[i].value;
  }
  size_t size() const { return count_; }
  // Room for n keys in all without growing.
  void reserve(size_t n) {
    size_t want = 64;
    while ((n + 1) * 4 > want * 3) want *= 2;
    if (want > slots_.size()) grow(want);
  }
  void clear() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }
  void erase(uint64_t key) {
    if (slots_.empty()) return;
    size_t i = slot_of(key);
    for (; slots_[i].key != key; i = (i + 1) & mask_)
      if (slots_[i].key == empty) return;
    // Later entries of the probe run move back over the hole, so that no
    // lookup stops short of them.
    for (size_t j = (i + 1) & mask_; slots_[j].key != empty; j = (j + 1) & mask_) {
      size_t home = slot_of(slots_[j].key);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].key = empty;
    count_--;
  }
  template <class F>
  void each(F&& visit) const {
    for (const slot& s : slots_)
      if (s.key != empty) visit(s.key, s.value);
  }

 private:
  static constexpr uint64_t empty = ~uint64_t{0};
  struct slot {
    uint64_t key;
    uint64_t value;
  };
  size_t slot_of(uint64_t key) const {
    key *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(key >> 32 ^ key) & mask_;
  }
  void grow(size_t count) {
    std::vector<slot> old(count, slot{empty, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.key == empty) continue;
      size_t j = slot_of(s.key);
      while (slots_[j].key != empty) j = (j + 1) & mask_;
      slots_[j] = s;
    }
  }
  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Records of at most CTF_SMALL_MAX bytes, from free lists of their size; a
// record goes back with the size it was made with.
constexpr size_t CTF_SMALL_MAX = 128;
void* ctf_small_alloc(size_t size);
void* ctf_small_zalloc(size_t size);
void ctf_small_free(void* p, size_t size);

// ---------------------------------------------------------------- hash maps
using ctf_hash_fn = open_hashtab_hash_fn;
using ctf_equal_fn = open_hashtab_equal_fn;
using ctf_release_fn = void (*)(void*);
using ctf_visit_fn = void (*)(void* key, void* value, void* arg);
using ctf_predicate_fn = int (*)(void* key, void* value, void* arg);
using ctf_pair_compare_fn = int (*)(const ctf_sorted_pair* a, const ctf_sorted_pair* b, void* arg);

struct ctf_dynhash {
  open_hashtab* htab;
  ctf_release_fn key_release;
  ctf_release_fn value_release;
};

// Element callbacks: they receive elements whose first field is the key.
uint32_t ctf_elem_hash_string(const void* element);
int ctf_elem_eq_string(const void* a, const void* b);
uint32_t ctf_elem_hash_int(const void* element);
int ctf_elem_eq_int(const void* a, const void* b);
uint32_t ctf_elem_hash_dict_type(const void* element);
int ctf_elem_eq_dict_type(const void* a, const void* b);
uint32_t ctf_elem_hash_pair32(const void* element);
int ctf_elem_eq_pair32(const void* a, const void* b);

// Key of ctf_elem_hash_dict_type maps.
struct ctf_dict_type_key {
  ctf_dict* dict;
  ctf_id_t type;
};
struct ctf_pair32_key {
  uint32_t first;
  uint32_t second;
};

ctf_dynhash* ctf_dynhash_new(ctf_hash_fn hash, ctf_equal_fn equal, ctf_release_fn key_release,
                             ctf_release_fn value_release);
int ctf_dynhash_put(ctf_dynhash* map, void* key, void* value);
// Putting with the key's hash known (as the map's hash function gives it).
int ctf_dynhash_put_hashed(ctf_dynhash* map, void* key, void* value, uint32_t hash);
// Find-or-insert in one probe: the slot of key's entry (its value in
// *value_out), or a slot reserved for it (*value_out null, *slot null) that the
// caller fills with ctf_dynhash_fill or gives up with ctf_dynhash_unreserve
// before any other use of the map; null when the map could not grow.
void** ctf_dynhash_find_or_reserve(ctf_dynhash* map, const void* key, uint32_t hash, void** value_out);
int ctf_dynhash_fill(ctf_dynhash* map, void** slot, void* key, void* value);
void ctf_dynhash_unreserve(ctf_dynhash* map, void** slot);
void ctf_dynhash_drop(ctf_dynhash* map, const void* key);
void ctf_dynhash_clear(ctf_dynhash* map);
// Makes room for count elements in all, so that filling the map up to them
// never rebuilds it; the map stays as it was when the room cannot be had.
void ctf_dynhash_reserve(ctf_dynhash* map, size_t count);
size_t ctf_dynhash_elements(const ctf_dynhash* map);
void* ctf_dynhash_get(const ctf_dynhash* map, const void* key);
int ctf_dynhash_get_entry(const ctf_dynhash* map, const void* key, const void** key_out, void** value_out);
void ctf_dynhash_each(ctf_dynhash* map, ctf_visit_fn visitor, void* arg);
void* ctf_dynhash_find_first(ctf_dynhash* map, ctf_predicate_fn predicate, void* arg);
void ctf_dynhash_each_remove(ctf_dynhash* map, ctf_predicate_fn predicate, void* arg);
void ctf_dynhash_free(ctf_dynhash* map);
int ctf_dynhash_step(ctf_dynhash* map, ctf_iterator** holder, void** key, void** value);
int ctf_dynhash_step_sorted(ctf_dynhash* map, ctf_iterator** holder, void** key, void** value,
                            ctf_pair_compare_fn compare, void* arg);
int ctf_compare_keys(const ctf_sorted_pair* a, const ctf_sorted_pair* b, void* arg);

// A set of pointer-sized keys held in the slots themselves.
struct ctf_keyset {
  open_hashtab* htab;
};
ctf_keyset* ctf_keyset_new(ctf_hash_fn hash, ctf_equal_fn equal, ctf_release_fn key_release);
int ctf_keyset_put(ctf_keyset* set, const void* key);
void ctf_keyset_drop(ctf_keyset* set, const void* key);
void ctf_keyset_free(ctf_keyset* set);
size_t ctf_keyset_elements(const ctf_keyset* set);
int ctf_keyset_has(const ctf_keyset* set, const void* key, const void** stored_out);
const void* ctf_keyset_get(const ctf_keyset* set, const void* key);
const void* ctf_keyset_any(const ctf_keyset* set);
int ctf_keyset_step(ctf_keyset* set, ctf_iterator** holder, const void** key);

// Read-only name tables: name (pointing into the dict's strings) -> type ID.
using ctf_name_table = open_hashtab;
ctf_name_table* ctf_name_table_create(size_t expected, ctf_hash_fn hash, ctf_equal_fn equal);
int ctf_name_table_put(ctf_name_table* table, ctf_dict* dict, ctf_id_t type, uint32_t name);
// What ctf_name_table_put would answer for a name it cannot resolve, else 0.
int ctf_name_table_check(const ctf_dict* dict, uint32_t name);
int ctf_name_table_define(ctf_name_table* table, ctf_dict* dict, ctf_id_t type, uint32_t name);
ctf_id_t ctf_name_table_get(ctf_name_table* table, const ctf_dict* dict, const char* name);
size_t ctf_name_table_count(const ctf_name_table* table);
void ctf_name_table_free(ctf_name_table* table);

// ---------------------------------------------------------------- strings
struct ctf_strs {
  const char* cts_strs;
  size_t cts_len;
};
// A built string section: owned by the caller (free).
struct ctf_strs_writable {
  char* cts_strs;
  size_t cts_len;
};

// The locations that receive an atom's final offset: a chain through the
// dict's pool of refs by index, 0 ending it (the pool's first entry, made with
// the first ref, is never used); removed refs are chained for reuse.  Each
// ref also names its atom, so that the offsets are written in one pass over
// the pool.
struct ctf_atom;
struct ctf_atom_ref {
  uint32_t* caf_ref;   // null in a free entry
  ctf_atom* caf_atom;  // whose offset the location receives
  uint32_t caf_next;
};
struct ctf_ref_pool {
  std::vector<ctf_atom_ref> refs;
  uint32_t free_head = 0;
  // The atoms' texts, in chunks that never move and go with the pool: a
  // dict makes tens of thousands of atoms and drops them all at once.
  std::vector<std::unique_ptr<char[]>> text_chunks;
  char* text_cursor = nullptr;
  size_t text_left = 0;
  size_t text_chunk_size = 0;  // of the last chunk
  size_t text_bytes = 0;       // of every text made, NULs included
};
// A location that received the provisional offset of the atom it made and
// has no ref yet is the atom's pending location, until a ref is taken at it
// or it is removed; the dict counts the atoms that have one.
struct ctf_atom {
  char* csa_str;                 // in the pool's texts: also the key in ctf_str_atoms
  uint32_t* csa_pending;         // the pending location, or null
  uint32_t csa_refs;             // chain head in ctf_str_refs, 0 for none
  uint32_t csa_offset;           // provisional, then final
  uint32_t csa_external_offset;  // 0, or the ELF offset with bit 31 set
  uint32_t csa_snapshot_id;
};

// The atoms of the provisional offsets.  Offsets are handed out in increasing
// order, so that the atoms are kept in that order in one vector (a new one is
// appended), with the index of the first atom at or after each 64 offsets from
// the lowest: a lookup reads that index and steps over the few atoms before
// its offset.  The serialization, which meets names in the order they were
// added, reads both in order too (a hashed map took a cache miss for each).
class ctf_prov_table {
 public:
  ctf_atom* get(uint32_t offset) const {
    if (entries_.empty() || offset < base_ || offset > entries_.back().offset) return nullptr;
    size_t i = blocks_[(offset - base_) >> block_shift];
    while (entries_[i].offset < offset) i++;
    return entries_[i].offset == offset ? entries_[i].atom : nullptr;
  }
  // False when out of memory.
  bool set(uint32_t offset, ctf_atom* atom) {
    try {
      if (entries_.empty() || offset > entries_.back().offset) {
        if (entries_.empty()) base_ = offset;
        entries_.push_back({offset, atom});
        blocks_.resize(((offset - base_) >> block_shift) + 1, static_cast<uint32_t>(entries_.size() - 1));
        count_++;
        return true;
      }
      // An offset below the highest (a table whose offsets started again):
      // put in its place, and the index made anew.
      auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                                 [](const entry& e, uint32_t o) { return e.offset < o; });
      if (at != entries_.end() && at->offset == offset) {
        if (!at->atom) count_++;
        at->atom = atom;
        return true;
      }
      entries_.insert(at, {offset, atom});
      count_++;
      base_ = entries_.front().offset;
      blocks_.assign(((entries_.back().offset - base_) >> block_shift) + 1, 0);
      for (size_t b = 0, k = 0; b < blocks_.size(); b++) {
        uint64_t start = base_ + (uint64_t{b} << block_shift);
        while (entries_[k].offset < start) k++;
        blocks_[b] = static_cast<uint32_t>(k);
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void erase(uint32_t offset) {
    if (entries_.empty() || offset < base_ || offset > entries_.back().offset) return;
    size_t i = blocks_[(offset - base_) >> block_shift];
    while (entries_[i].offset < offset) i++;
    if (entries_[i].offset != offset || !entries_[i].atom) return;
    entries_[i].atom = nullptr;
    count_--;
  }
  size_t size() const { return count_; }
  // Room for n more atoms, appended in offset order.
  void reserve(size_t n) { entries_.reserve(entries_.size() + n); }
  void clear() {
    entries_.clear();
    blocks_.clear();
    count_ = 0;
  }

 private:
  static constexpr unsigned block_shift = 6;
  struct entry {
    uint32_t offset;
    ctf_atom* atom;  // null once erased
  };
  std::vector<entry> entries_;    // in increasing order of offset
  std::vector<uint32_t> blocks_;  // [b]: the first entry at or after base_ + b * 64
  uint32_t base_ = 0;
  size_t count_ = 0;
};

// The NUL-terminated string at offset in table, or null when the offset is
// out of range or the string runs off the table's end.
const char* ctf_strtab_string(const ctf_strs* table, uint32_t offset);
const char* ctf_name_raw(const ctf_dict* dict, uint32_t name);
const char* ctf_name_raw_in(const ctf_dict* dict, uint32_t name, const ctf_strs* table);
const char* ctf_name_string(const ctf_dict* dict, uint32_t name);

int ctf_strtab_init(ctf_dict* dict);
void ctf_strtab_fini(ctf_dict* dict);
uint32_t ctf_atom_add(ctf_dict* dict, const char* string);
uint32_t ctf_atom_add_ref(ctf_dict* dict, const char* string, uint32_t* location);
// Room in the pool for this many more refs, when it can be had (a hint only).
void ctf_atom_reserve_refs(ctf_dict* dict, size_t more);
// The same for the string a name reference of this dict stands for; kept,
// when not null, is the word the name is read from, which the caller gives
// the offset location receives, and so is pending no more.
uint32_t ctf_atom_add_ref_to_name(ctf_dict* dict, uint32_t name, uint32_t* location, const uint32_t* kept = nullptr);
uint32_t ctf_atom_add_pending(ctf_dict* dict, const char* string, uint32_t* location);
// The same with the string's string_hash known (a non-null string); text,
// when not null, receives the atom's copy of the string, which lasts as long
// as the dict.
uint32_t ctf_atom_add_pending(ctf_dict* dict, const char* string, uint32_t hash, uint32_t* location,
                              const char** text = nullptr);
int ctf_atom_move_pending(ctf_dict* dict, uint32_t* new_location, ptrdiff_t distance);
int ctf_atom_add_external(ctf_dict* dict, const char* string, uint32_t elf_offset);
void ctf_atom_remove_ref(ctf_dict* dict, const char* string, uint32_t* location);
void ctf_atom_rollback(ctf_dict* dict, uint32_t snapshot);
void ctf_atom_purge_refs(ctf_dict* dict);
// The sorted string section of the atoms that have refs; each ref receives
// its atom's final offset, and the refs are let go.
// Builds the sorted table into room (room_len bytes) when it fits there, then
// returning room, not to be freed; else into a new buffer, the caller's.
ctf_strs_writable ctf_strtab_build(ctf_dict* dict, char* room = nullptr, size_t room_len = 0);
// At least the length of the table ctf_strtab_build would build now.
size_t ctf_strtab_room(const ctf_dict* dict);
void* ctf_realloc_unreferenced(ctf_dict* dict, void* buffer, size_t new_size);

// ---------------------------------------------------------------- the dict
struct ctf_version_ops;
struct ctf_data_model;

// A name space: the read-only table of an opened dict or the writable map of
// a dict being built.
struct ctf_names {
  ctf_name_table* ctn_readonly;
  ctf_dynhash* ctn_writable;
};
struct ctf_name_lookup {
  const char* ctl_prefix;
  size_t ctl_len;
  ctf_names* ctl_names;
};

using ctf_link_var_predicate_fn = int (*)(ctf_dict* input, const char* name, ctf_id_t type, void* arg);
using ctf_link_member_namer_fn = char* (*)(ctf_dict* dict, const char* name, void* arg);

// The deduplicator's state in a dict: its records when it is the output of a
// deduplication, its number as an emission target (0 the shared output, 1 +
// the input's number a per-CU child), and, in an input, its number in the
// latest deduplication and the per-CU child made for it.
struct ctf_dedup_tables;
struct ctf_dedup_state {
  int cd_flags;
  ctf_dedup_tables* cd_tables;
  uint32_t cd_target;
  uint32_t cd_input;
  ctf_dict* cd_cu_child;
  // After a failed deduplication or emission: 1 + the number of the input
  // whose types it could not take, or 0 when no one input is the cause.
  uint32_t cd_failed_input;
};

constexpr uint32_t CTF_DICT_CHILD = 0x1;
constexpr uint32_t CTF_DICT_RDWR = 0x2;
constexpr uint32_t CTF_DICT_DIRTY = 0x4;
constexpr uint32_t CTF_DICT_LINKING = 0x8;

// One allocation, zeroed when made, reference-counted.  Fields are grouped by
// the part of the library that owns them.
class ctf_dyn_type_table;
struct ctf_dict {
  const ctf_version_ops* ctf_version_row;
  ctf_header_t* ctf_header;  // owned, version 4 layout, host order
  uint8_t ctf_open_flags;
  ctf_section_view ctf_data_view;
  ctf_section_view ctf_symtab;
  ctf_section_view ctf_strtab_view;
  int ctf_symbols_little_endian;
  ctf_dynhash* ctf_symbol_names;
  uint64_t ctf_symbol_names_scanned;
  ctf_prov_table* ctf_prov_atoms;  // provisional offset -> its ctf_atom
  ctf_dynhash* ctf_ext_strings;    // external offset (bit 31 set) -> string
  unsigned char* ctf_file_data;
  size_t ctf_file_data_len;
  ctf_names ctf_struct_names;
  ctf_names ctf_union_names;
  ctf_names ctf_enum_names;
  ctf_names ctf_other_names;
  // A read-only dict's name tables are made at the first lookup by name:
  // the names they will hold (struct, union, enum, other) and whether made.
  uint32_t ctf_readonly_name_counts[4];
  bool ctf_readonly_names_made;
  ctf_name_lookup ctf_name_lookups[5];
  ctf_strs ctf_int_strtab;
  ctf_strs ctf_ext_strtab;
  ctf_dynhash* ctf_str_atoms;    // string -> ctf_atom
  uint64_t ctf_str_num_pending;  // atoms with a pending location
  ctf_ref_pool* ctf_str_refs;    // the atoms' refs
  uint64_t ctf_str_num_refs;
  uint32_t ctf_str_prov_offset;
  const unsigned char* ctf_base;
  unsigned char* ctf_owned_buf;
  const unsigned char* ctf_buf;
  uint64_t ctf_body_size;
  uint32_t* ctf_symbol_xlate;
  uint32_t ctf_symbol_count;
  uint32_t* ctf_type_offsets;
  uint32_t* ctf_pointer_table;
  uint64_t ctf_pointer_table_len;
  uint32_t* ctf_parent_pointer_table;
  uint64_t ctf_parent_pointer_table_len;
  uint32_t ctf_parent_pointer_table_types;
  const unsigned char* ctf_func_index;
  const unsigned char* ctf_obj_index;
  // Symbol-type and linker-symbol state: symbol name (owned) -> type ID of a
  // writable dict, and the symbols the linker reported (owned by the link).
  ctf_dynhash* ctf_obj_types;
  ctf_dynhash* ctf_func_types;
  ctf_dynhash* ctf_linker_syms_by_name;        // name -> ctf_link_symbol*
  ctf_link_symbol** ctf_linker_syms_by_index;  // ctf_dynsymmax + 1 entries
  uint32_t ctf_dynsymmax;
  uint32_t ctf_link_flags;
  // Lookup caches: name-ordered permutations of the index sections, and the
  // scratch buffer for the name part of C type names.
  uint32_t* ctf_obj_index_order;
  uint32_t ctf_obj_index_order_len;
  uint32_t* ctf_func_index_order;
  uint32_t ctf_func_index_order_len;
  char* ctf_type_name_scratch;
  size_t ctf_type_name_scratch_len;
  const unsigned char* ctf_vars;
  uint32_t ctf_var_count;
  uint32_t ctf_type_count;
  const ctf_data_model* ctf_model;
  const char* ctf_cu_name;
  char* ctf_cu_name_owned;
  ctf_dict* ctf_parent_dict;
  int ctf_parent_unref;
  const char* ctf_parent_label;
  const char* ctf_parent_name;
  char* ctf_parent_name_owned;
  uint32_t ctf_max_parent_type;
  uint32_t ctf_ref_count;
  uint32_t ctf_flags;
  int ctf_error;
  int ctf_format_version;
  // Writable state: dynamic types by ID and in order of addition, dynamic
  // variables by name and in order, snapshot counters; the string atoms read
  // the snapshot counter.
  ctf_dyn_type_table* ctf_dyn_types;  // type ID -> ctf_dtdef
  ctf_list ctf_dyn_type_list;
  ctf_dynhash* ctf_dyn_vars;  // name -> ctf_dvdef
  ctf_list ctf_dyn_var_list;
  uint32_t ctf_discard_point;
  uint32_t ctf_snapshot_count;
  uint32_t ctf_snapshot_at_update;
  ctf_archive_handle* ctf_archive_owner;
  ctf_list ctf_diagnostics;
  // Link state of a shared output (ctf-link.cpp): inputs by name, per-CU
  // outputs by name, the CU mapping both ways, the variable filter, the
  // member namer and the symbols the linker handed over; on an input or a
  // per-CU child, the dict it is paired with.
  ctf_dynhash* ctf_link_input_table;   // name -> ctf_link_input
  ctf_dynhash* ctf_link_output_table;  // name -> per-CU child
  ctf_dynhash* ctf_link_cu_in_to_out;  // input name -> output name
  ctf_dynhash* ctf_link_cu_out_to_in;  // output name -> set of input names
  ctf_link_var_predicate_fn ctf_link_var_predicate;
  void* ctf_link_var_predicate_arg;
  ctf_link_member_namer_fn ctf_link_member_namer;
  void* ctf_link_member_namer_arg;
  ctf_dict* ctf_link_partner;
  const char* ctf_link_file;         // the name its link input was added under, while a merge has it open
  ctf_list ctf_pending_linker_syms;  // of ctf_pending_symbol
  // Deduplicator state (ctf-dedup.cpp).
  ctf_dedup_state ctf_dedup;
  // Type copying (ctf-copy.cpp).
  ctf_dynhash* ctf_copy_mapping;      // (source dict, index) -> destination index
  ctf_dynhash* ctf_copy_in_progress;  // source type IDs being copied
  void* ctf_user_data;
};

// A type being built: the version 4 record and its variable-length data.
struct ctf_entry_names;
struct ctf_dtdef {
  ctf_list dtd_list;
  ctf_id_t dtd_type;
  uint32_t dtd_name;  // name reference (a string-builder location)
  uint32_t dtd_info;
  uint32_t dtd_size_or_type;  // CTF_LSIZE_SENT: the size is in the next two
  uint32_t dtd_lsize_hi;
  uint32_t dtd_lsize_lo;
  size_t dtd_vlen_alloc;    // capacity of dtd_vlen in bytes
  unsigned char* dtd_vlen;  // owned, zero-filled on growth
  // Names of a struct's, union's or enum's entries, made once it has many
  // (the duplicate check scans a short list); owned.
  ctf_entry_names* dtd_entry_names;
};
inline uint64_t ctf_dtd_size(const ctf_dtdef* dtd) {
  return dtd->dtd_size_or_type == CTF_LSIZE_SENT ? (uint64_t{dtd->dtd_lsize_hi} << 32 | dtd->dtd_lsize_lo)
                                                 : dtd->dtd_size_or_type;
}
inline void ctf_dtd_set_lsize(ctf_dtdef* dtd, uint64_t size) {
  dtd->dtd_size_or_type = CTF_LSIZE_SENT;
  dtd->dtd_lsize_hi = static_cast<uint32_t>(size >> 32);
  dtd->dtd_lsize_lo = static_cast<uint32_t>(size);
}

// A writable dict's type ID -> ctf_dtdef: IDs are handed out in order, so a
// vector indexed by the ID's index serves them; an ID whose index another ID
// already holds goes to the map beside it.
class ctf_dyn_type_table {
 public:
  ctf_dtdef* get(ctf_id_t id, uint32_t index) {
    if (index < by_index_.size() && by_index_[index] && by_index_[index]->dtd_type == id) return by_index_[index];
    return overflow_.size() ? reinterpret_cast<ctf_dtdef*>(static_cast<uintptr_t>(overflow_.get(id))) : nullptr;
  }
  void set(uint32_t index, ctf_dtdef* dtd) {
    if (index >= by_index_.size()) by_index_.resize(size_t{index} + 1);
    if (!by_index_[index] || by_index_[index]->dtd_type == dtd->dtd_type)
      by_index_[index] = dtd;
    else
      overflow_.at(dtd->dtd_type) = reinterpret_cast<uintptr_t>(dtd);
  }
  void reserve(size_t n) { by_index_.reserve(n); }
  void erase(ctf_id_t id, uint32_t index) {
    if (index < by_index_.size() && by_index_[index] && by_index_[index]->dtd_type == id)
      by_index_[index] = nullptr;
    else
      overflow_.erase(id);
  }

 private:
  std::vector<ctf_dtdef*> by_index_;
  ctf_flat_map overflow_;
};

// A variable being built.
struct ctf_dvdef {
  ctf_list dvd_list;
  char* dvd_name;  // owned; also the key in ctf_dyn_vars
  ctf_id_t dvd_type;
  uint32_t dvd_snapshots;  // snapshot counter when it was added
};

// ---------------------------------------------------------------- versions
// Record accessors that hide the format versions, indexed by version 0 to 4.
struct ctf_version_ops {
  uint32_t (*kind)(uint32_t info);
  uint32_t (*is_root)(uint32_t info);
  uint32_t (*vlen)(uint32_t info);
  // Decodes the record at p with avail bytes left; false when it does not fit.
  bool (*size_and_length)(const uint8_t* p, uint64_t avail, ctf_type_record* out);
  // Length of the variable-length data, or -1 with error 1007 queued on dict.
  int64_t (*vlen_bytes)(ctf_dict* dict, uint32_t kind, uint64_t size, uint32_t vlen);
};
extern const ctf_version_ops ctf_version_table[CTF_VERSION + 1];

struct ctf_data_model {
  const char* name;
  int code;
  int pointer;
  int char_size;
  int short_size;
  int int_size;
  int long_size;
};
extern const ctf_data_model ctf_data_models[];

void ctf_name_tables_init(ctf_dict* dict);
void ctf_set_base(ctf_dict* dict, const ctf_header_t* header, const unsigned char* base);

// Type ID <-> index across the parent/child boundary.
inline uint32_t ctf_type_to_index(const ctf_dict* dict, ctf_id_t id) { return id & dict->ctf_max_parent_type; }
inline ctf_id_t ctf_index_to_type(const ctf_dict* dict, uint32_t index) {
  return (dict->ctf_flags & CTF_DICT_CHILD) ? index | (dict->ctf_max_parent_type + 1) : index;
}

// ---------------------------------------------------------------- type records
// A type record of either kind of dict, decoded: the opened dict's record in
// its type section, or a writable dict's dynamic record.
struct ctf_type_view {
  ctf_id_t ctv_type;
  uint32_t ctv_name;
  uint32_t ctv_kind;
  uint32_t ctv_root;
  uint32_t ctv_vlen;
  uint32_t ctv_size_or_type;      // the raw size word
  uint64_t ctv_size;              // large form resolved
  const unsigned char* ctv_data;  // variable-length data
  uint64_t ctv_data_len;          // its length (capacity for dynamic records)
  ctf_dtdef* ctv_dtd;             // the dynamic record, or null
};
// Finds the record of a type; *dict becomes the dict that holds it.  False
// with 1011 or 1018 set on the dict asked.
bool ctf_type_record_of(ctf_dict** dict, ctf_id_t type, ctf_type_view* out);

// One struct or union member in the long form.
struct ctf_member_rec {
  uint32_t name;
  ctf_id_t type;
  uint64_t offset;
};
bool ctf_struct_member_at(ctf_dict* dict, const ctf_type_view* sou, uint32_t n, ctf_member_rec* out);
// Member n (below v.ctv_vlen) of the struct or union sou whose record v the
// caller holds, as ctf_member_step without flags gives it: its offset, or -1
// with the error set when the member is damaged.
// The array or function facts of a type from its record in hand, as
// ctf_array_info_of, ctf_function_info and ctf_function_args give them (for a
// function's own record: no typedef is resolved); errors set on dict.
int ctf_array_info_of_record(ctf_dict* dict, const ctf_type_view& v, ctf_array_info* out);
int ctf_function_info_of_record(ctf_dict* dict, const ctf_type_view& v, ctf_func_info* out);
int ctf_function_args_of_record(ctf_dict* dict, const ctf_type_view& v, uint32_t count, ctf_id_t* args);
int64_t ctf_member_of_record(ctf_dict* dict, ctf_id_t sou, const ctf_type_view& v, uint32_t n, const char** name_out,
                             ctf_id_t* type_out);

ctf_dtdef* ctf_dyn_type_lookup(ctf_dict* dict, ctf_id_t type);
ctf_dtdef* ctf_dyn_type_of(ctf_dict* dict, ctf_id_t type);
ctf_dvdef* ctf_dyn_var_lookup(ctf_dict* dict, const char* name);
ctf_names* ctf_names_of_kind(ctf_dict* dict, uint32_t kind);
// Room in a writable dict for types more types, names[k] more root names in
// the name space of struct, union, enum and every other kind (k = 0..3), and
// strings more strings: a builder that knows its sizes spares the growth.
void ctf_reserve_types(ctf_dict* dict, size_t types, const size_t names[4], size_t strings);
// ctf_add_struct_of_size or ctf_add_union_of_size (kind tells) with room for
// as many members as will come, when the builder knows.
ctf_id_t ctf_add_sou_with_room(ctf_dict* dict, int flag, const char* name, uint64_t size, uint32_t kind,
                               uint32_t members);
void ctf_dynamic_state_free(ctf_dict* dict);
ctf_id_t ctf_name_lookup_in(ctf_dict* dict, ctf_dict* child, const char* name);
bool ctf_symbol_skippable(const ctf_link_symbol* sym);

// The declarator behind the C type names (ctf-decl.cpp).
struct ctf_declarator;
void ctf_declarator_init(ctf_declarator* cd);
void ctf_declarator_push(ctf_declarator* cd, ctf_dict* dict, ctf_id_t type);
void ctf_declarator_print(ctf_declarator* cd, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* ctf_declarator_take_text(ctf_declarator* cd);
void ctf_declarator_free(ctf_declarator* cd);

// ---------------------------------------------------------------- archives
struct quib;

// The on-disk archive: a 40-byte header of u64 little-endian words, the index
// of {name offset, member offset} pairs sorted by name, the members (u64
// length counting itself, then the dict) at multiples of 8, the name table.
constexpr uint64_t CTF_ARCHIVE_MAGIC = 0x8b47f2a4d7623eebull;
constexpr uint64_t CTF_ARCHIVE_HEADER_SIZE = 40;
constexpr uint64_t CTF_ARCHIVE_ENTRY_SIZE = 16;

// One dict or one archive presented alike; zeroed when made.
struct ctf_archive_handle {
  int is_archive;
  int owns_archive;
  ctf_dict* dict;                // the single dict
  const unsigned char* archive;  // the archive bytes
  uint64_t archive_size;
  uint64_t member_count;      // checked against the bytes at open
  uint64_t names_offset;      // of the name table
  uint64_t members_offset;    // of the member area
  ctf_dynhash* member_cache;  // member name (owned) -> dict
  ctf_dict* first_cached;
  ctf_dict** symbol_dicts;  // by symbol index; symbol_dicts_len entries
  uint64_t symbol_dicts_len;
  ctf_dynhash* symbol_name_dicts;  // symbol name (owned) -> dict
  ctf_section_view symbols;
  int symbol_byte_order;  // -1 unknown, 0 big-endian, 1 little-endian
  ctf_section_view strings;
  int free_symbol_data;
  int free_string_data;
  void* owned_data;
  quib* object_file;
  void (*close_hook)(ctf_archive_handle* handle);
  int opening_parent;  // parents are imported one level deep
};

// ctf_arc_bufopen with the symbols' byte order known before they are read (1
// little-endian, 0 big-endian, -1 unknown: read as little-endian until set).
ctf_archive_handle* ctf_arc_bufopen_ordered(const ctf_section_view* ctf, const ctf_section_view* symbols,
                                            const ctf_section_view* strings, int symbols_little_endian, int* error_out);
ctf_archive_handle* ctf_archive_handle_new(int is_archive, int owns_archive, const unsigned char* archive,
                                           uint64_t archive_size, ctf_dict* dict, const ctf_section_view* symbols,
                                           const ctf_section_view* strings, int* error_out);
// The archive writer into memory (the link's output is assembled there).
int ctf_arc_write_memory(std::vector<unsigned char>* out, ctf_dict** dicts, size_t count, const char** names,
                         size_t threshold);
ctf_dict* ctf_dict_open_internal(ctf_archive_handle* handle, const ctf_section_view* symbols,
                                 const ctf_section_view* strings, const char* name, int* error_out);

// ---------------------------------------------------------------- the link
struct ctf_link_input {
  char* name;                   // owned
  ctf_archive_handle* archive;  // owned, may be null
  ctf_dict* dict;               // may be null; not closed with the record
  int number;
};

// A symbol handed over by the linker and not yet indexed.
struct ctf_pending_symbol {
  ctf_list cid_list;
  ctf_link_symbol cid_sym;
};

ctf_dict* ctf_link_child_for_cu(ctf_dict* output, ctf_dict* input, const char* cu_name);
const char* ctf_link_input_name(ctf_dict* dict);
// The name a merge's input dict was added to the link under (the input file),
// else its CU name as ctf_link_input_name gives it: for messages about it.
const char* ctf_link_input_label(ctf_dict* dict);
void ctf_link_state_free(ctf_dict* dict);

// The deduplicator (ctf-dedup.cpp).
int ctf_dedup(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, uint32_t* parents, int cu_mapped);
ctf_dict** ctf_dedup_emit_types(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, uint32_t* parents,
                                uint32_t* noutputs, int cu_mapped);
ctf_id_t ctf_dedup_type_mapping(ctf_dict* dict, ctf_dict* input, ctf_id_t type);
void ctf_dedup_release(ctf_dict* output, ctf_dict** outputs, uint32_t noutputs);

// Type copying (ctf-copy.cpp): the destination type a source type was copied
// to (looked up in the destination, then its parent, which *dst becomes when
// it holds it), or 0.
ctf_id_t ctf_copy_mapping_lookup(ctf_dict* src, ctf_id_t src_type, ctf_dict** dst);
int ctf_copy_mapping_add(ctf_dict* src, ctf_id_t src_type, ctf_dict* dst, ctf_id_t dst_type);
void ctf_copy_state_free(ctf_dict* dict);
