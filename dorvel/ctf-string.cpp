// Name references to strings, and the string builder of writable dicts:
// atoms with provisional offsets, the locations ("refs") that must receive the
// final offsets, external strings held by the ELF string table, and the final
// sorted string section.
#include "dorvel/ctf-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

const char* ctf_strtab_string(const ctf_strs* table, uint32_t offset) {
  if (!table->cts_strs || offset >= table->cts_len) return nullptr;
  // The string must end inside the table: a hostile section need not.  A
  // table whose last byte is a NUL ends every string it holds.
  if (table->cts_strs[table->cts_len - 1] != '\0' && !memchr(table->cts_strs + offset, 0, table->cts_len - offset))
    return nullptr;
  return table->cts_strs + offset;
}

static inline void* int_key(uint32_t v) { return reinterpret_cast<void*>(uintptr_t{v}); }

const char* ctf_name_raw_in(const ctf_dict* dict, uint32_t name, const ctf_strs* table) {
  if (ctf_name_is_external(name)) {
    if (dict->ctf_ext_strings) return static_cast<const char*>(ctf_dynhash_get(dict->ctf_ext_strings, int_key(name)));
    return ctf_strtab_string(&dict->ctf_ext_strtab, ctf_name_offset(name));
  }
  const ctf_strs* tab = table ? table : &dict->ctf_int_strtab;
  if (name >= tab->cts_len && name < dict->ctf_str_prov_offset) {
    // The atom behind a provisional offset holds its string.
    if (!dict->ctf_prov_atoms) return nullptr;
    const ctf_atom* atom = dict->ctf_prov_atoms->get(name);
    return atom ? atom->csa_str : nullptr;
  }
  return ctf_strtab_string(tab, name);
}

const char* ctf_name_raw(const ctf_dict* dict, uint32_t name) { return ctf_name_raw_in(dict, name, nullptr); }

const char* ctf_name_string(const ctf_dict* dict, uint32_t name) {
  const char* s = ctf_name_raw(dict, name);
  return s ? s : "(?)";
}

// ---------------------------------------------------------------- atoms

// Value release of ctf_str_atoms; the string is the key, kept in the ref pool's texts.
// The atom's refs stay in the pool until it is emptied.
static void atom_release(void* value) { ctf_small_free(value, sizeof(ctf_atom)); }

void ctf_strtab_fini(ctf_dict* dict) {
  ctf_dynhash_free(dict->ctf_str_atoms);
  delete dict->ctf_prov_atoms;
  delete dict->ctf_str_refs;
  dict->ctf_str_refs = nullptr;
  dict->ctf_str_atoms = nullptr;
  dict->ctf_prov_atoms = nullptr;
  dict->ctf_str_num_pending = 0;
}

enum : int { ATOM_ADD_REF = 1, ATOM_PROVISIONAL = 2, ATOM_PENDING = 4 };

static void clear_pending(ctf_dict* dict, ctf_atom* atom) {
  if (!atom->csa_pending) return;
  atom->csa_pending = nullptr;
  dict->ctf_str_num_pending--;
}

// Chains a ref to location onto the atom (a location that may have been
// pending is pending no more); false when out of memory.
static bool attach_ref(ctf_dict* dict, ctf_atom* atom, uint32_t* location, bool maybe_pending = true) {
  ctf_ref_pool& pool = *dict->ctf_str_refs;
  uint32_t index = pool.free_head;
  if (index) {
    pool.free_head = pool.refs[index].caf_next;
  } else {
    if (pool.refs.size() >= 0xffffffffu) return false;
    try {
      if (pool.refs.empty()) pool.refs.emplace_back();
      pool.refs.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    index = static_cast<uint32_t>(pool.refs.size() - 1);
  }
  if (maybe_pending && atom->csa_pending == location) clear_pending(dict, atom);
  pool.refs[index] = {location, atom, atom->csa_refs};
  atom->csa_refs = index;
  dict->ctf_str_num_refs++;
  return true;
}

// A copy of string (length bytes and its NUL) among the pool's texts; null
// when no room can be had.
static char* text_copy(ctf_ref_pool& pool, const char* string, size_t length) {
  size_t need = length + 1;
  if (need > pool.text_left) {
    // Chunks double from a small first one: most dicts only read hold few atoms.
    size_t last = pool.text_chunks.empty() ? 256 : pool.text_chunk_size;
    size_t size = std::max<size_t>(need, std::min<size_t>(2 * last, 64 * 1024));
    char* chunk = new (std::nothrow) char[size];
    if (!chunk) return nullptr;
    try {
      pool.text_chunks.emplace_back(chunk);
    } catch (const std::bad_alloc&) {
      delete[] chunk;
      return nullptr;
    }
    pool.text_cursor = chunk;
    pool.text_left = size;
    pool.text_chunk_size = size;
  }
  char* copy = pool.text_cursor;
  memcpy(copy, string, need);
  pool.text_cursor += need;
  pool.text_left -= need;
  pool.text_bytes += need;
  return copy;
}

// Makes the atom of a new string in the slot of the atoms reserved for it.
static ctf_atom* atom_make(ctf_dict* dict, const char* string, void** slot, int flags, uint32_t* location) {
  bool in_prov = false;
  uint32_t prov_offset = dict->ctf_str_prov_offset;
  size_t length = strlen(string);
  char* copy = nullptr;
  ctf_atom* atom = static_cast<ctf_atom*>(ctf_small_zalloc(sizeof(ctf_atom)));
  if (atom) copy = text_copy(*dict->ctf_str_refs, string, length);
  if (!copy) {
    ctf_dynhash_unreserve(dict->ctf_str_atoms, slot);
    ctf_small_free(atom, sizeof *atom);
    goto oom;
  }
  if (ctf_dynhash_fill(dict->ctf_str_atoms, slot, copy, atom) != 0) {
    ctf_small_free(atom, sizeof *atom);
    goto oom;
  }
  atom->csa_str = copy;
  atom->csa_snapshot_id = dict->ctf_snapshot_count;
  if (flags & ATOM_PROVISIONAL) {
    atom->csa_offset = prov_offset;
    if (!dict->ctf_prov_atoms->set(prov_offset, atom)) {
      ctf_dynhash_drop(dict->ctf_str_atoms, copy);  // releases the atom
      goto oom;
    }
    in_prov = true;
  }
  if (flags & ATOM_PENDING) {
    atom->csa_pending = location;
    dict->ctf_str_num_pending++;
  } else if ((flags & ATOM_ADD_REF) && !attach_ref(dict, atom, location)) {
    goto oom_remove;
  }
  if (flags & ATOM_PROVISIONAL) dict->ctf_str_prov_offset = prov_offset + static_cast<uint32_t>(length) + 1;
  return atom;

oom_remove:
  if (in_prov) dict->ctf_prov_atoms->erase(prov_offset);
  ctf_dynhash_drop(dict->ctf_str_atoms, copy);  // releases the atom
oom:
  ctf_set_errno(dict, CTF_SYS_ENOMEM);
  return nullptr;
}

// The atom of string, hash its string_hash: one probe of the atoms finds it or
// reserves the place of a new one.
static ctf_atom* atom_intern(ctf_dict* dict, const char* string, uint32_t hash, int flags, uint32_t* location) {
  void* found = nullptr;
  void** slot = ctf_dynhash_find_or_reserve(dict->ctf_str_atoms, string, hash, &found);
  if (!slot) {
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return nullptr;
  }
  ctf_atom* atom = static_cast<ctf_atom*>(found);
  if (!atom) return atom_make(dict, string, slot, flags, location);
  if ((flags & ATOM_ADD_REF) && !attach_ref(dict, atom, location)) {
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return nullptr;
  }
  return atom;
}

static ctf_atom* atom_intern(ctf_dict* dict, const char* string, int flags, uint32_t* location) {
  if (!string) string = "";
  return atom_intern(dict, string, string_hash(string), flags, location);
}

int ctf_strtab_init(ctf_dict* dict) {
  dict->ctf_str_atoms = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, atom_release);
  if (!dict->ctf_str_atoms) goto fail;
  if (!dict->ctf_prov_atoms) {
    dict->ctf_prov_atoms = new (std::nothrow) ctf_prov_table;
    if (!dict->ctf_prov_atoms) goto fail;
  }
  if (!dict->ctf_str_refs) {
    dict->ctf_str_refs = new (std::nothrow) ctf_ref_pool;
    if (!dict->ctf_str_refs) goto fail;
  }
  if (!atom_intern(dict, "", ATOM_PROVISIONAL, nullptr)) goto fail;
  return 0;
fail:
  ctf_strtab_fini(dict);
  ctf_set_errno(dict, CTF_SYS_ENOMEM);
  return -CTF_SYS_ENOMEM;
}

uint32_t ctf_atom_add(ctf_dict* dict, const char* string) {
  ctf_atom* atom = atom_intern(dict, string, ATOM_PROVISIONAL, nullptr);
  return atom ? atom->csa_offset : 0;
}

void ctf_atom_reserve_refs(ctf_dict* dict, size_t more) {
  if (!dict->ctf_str_refs) return;
  std::vector<ctf_atom_ref>& refs = dict->ctf_str_refs->refs;
  try {
    refs.reserve(refs.size() + more + 1);
  } catch (const std::exception&) {
    // The pool then grows as refs come.
  }
}

uint32_t ctf_atom_add_ref(ctf_dict* dict, const char* string, uint32_t* location) {
  ctf_atom* atom = atom_intern(dict, string, ATOM_ADD_REF | ATOM_PROVISIONAL, location);
  return atom ? atom->csa_offset : 0;
}

uint32_t ctf_atom_add_ref_to_name(ctf_dict* dict, uint32_t name, uint32_t* location, const uint32_t* kept) {
  ctf_atom* atom = nullptr;
  // A provisional name leads to its atom without the string's lookup.
  if (!ctf_name_is_external(name) && name >= dict->ctf_int_strtab.cts_len && name < dict->ctf_str_prov_offset &&
      dict->ctf_prov_atoms) {
    if ((atom = dict->ctf_prov_atoms->get(name))) {
      if (!attach_ref(dict, atom, location)) {
        ctf_set_errno(dict, CTF_SYS_ENOMEM);
        return 0;
      }
    }
  }
  if (!atom) {
    const char* s = ctf_name_raw(dict, name);
    atom = atom_intern(dict, s ? s : "", ATOM_ADD_REF | ATOM_PROVISIONAL, location);
    if (!atom) return 0;
  }
  if (kept && atom->csa_pending == kept) clear_pending(dict, atom);
  return atom->csa_offset;
}

uint32_t ctf_atom_add_pending(ctf_dict* dict, const char* string, uint32_t* location) {
  ctf_atom* atom = atom_intern(dict, string, ATOM_PROVISIONAL | ATOM_PENDING, location);
  return atom ? atom->csa_offset : 0;
}

uint32_t ctf_atom_add_pending(ctf_dict* dict, const char* string, uint32_t hash, uint32_t* location,
                              const char** text) {
  ctf_atom* atom = atom_intern(dict, string, hash, ATOM_PROVISIONAL | ATOM_PENDING, location);
  if (atom && text) *text = atom->csa_str;
  return atom ? atom->csa_offset : 0;
}

int ctf_atom_move_pending(ctf_dict* dict, uint32_t* new_location, ptrdiff_t distance) {
  if (distance == 0) return 0;
  // The moved location still holds its name: a provisional one leads to the
  // atom, whose pending location follows the move.  The old address is only
  // compared, never dereferenced.
  uint32_t name = ctf_get_u32(new_location);
  if (ctf_name_is_external(name) || name < dict->ctf_int_strtab.cts_len || name >= dict->ctf_str_prov_offset ||
      !dict->ctf_prov_atoms)
    return 0;
  ctf_atom* atom = dict->ctf_prov_atoms->get(name);
  uintptr_t old_address = reinterpret_cast<uintptr_t>(new_location) - static_cast<uintptr_t>(distance);
  if (atom && reinterpret_cast<uintptr_t>(atom->csa_pending) == old_address) atom->csa_pending = new_location;
  return 0;
}

int ctf_atom_add_external(ctf_dict* dict, const char* string, uint32_t elf_offset) {
  ctf_atom* atom = atom_intern(dict, string, 0, nullptr);
  if (!atom) return 0;
  atom->csa_external_offset = elf_offset | CTF_NAME_EXTERNAL;
  if (!dict->ctf_ext_strings) {
    dict->ctf_ext_strings = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
    if (!dict->ctf_ext_strings) {
      ctf_set_errno(dict, CTF_SYS_ENOMEM);
      return 0;
    }
  }
  if (ctf_dynhash_put(dict->ctf_ext_strings, int_key(atom->csa_external_offset), atom->csa_str) != 0) {
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return 0;
  }
  return 1;
}

void ctf_atom_remove_ref(ctf_dict* dict, const char* string, uint32_t* location) {
  ctf_atom* atom = static_cast<ctf_atom*>(ctf_dynhash_get(dict->ctf_str_atoms, string));
  if (!atom) return;
  if (atom->csa_pending == location) clear_pending(dict, atom);
  ctf_ref_pool& pool = *dict->ctf_str_refs;
  for (uint32_t* link = &atom->csa_refs; *link; link = &pool.refs[*link].caf_next) {
    uint32_t index = *link;
    if (pool.refs[index].caf_ref == location) {
      *link = pool.refs[index].caf_next;
      pool.refs[index] = {nullptr, nullptr, pool.free_head};
      pool.free_head = index;
      dict->ctf_str_num_refs--;
      return;
    }
  }
}

namespace {
struct rollback_state {
  ctf_dict* dict;
  uint32_t snapshot;
};
}  // namespace

static int rollback_doomed(void* /*key*/, void* value, void* arg) {
  auto* s = static_cast<rollback_state*>(arg);
  auto* atom = static_cast<ctf_atom*>(value);
  if (atom->csa_snapshot_id <= s->snapshot || atom->csa_external_offset != 0) return 0;
  // The atom's refs and provisional entry go with it, or they would dangle.
  std::vector<ctf_atom_ref>& refs = s->dict->ctf_str_refs->refs;
  for (uint32_t r = atom->csa_refs; r; r = refs[r].caf_next) {
    refs[r].caf_ref = nullptr;
    s->dict->ctf_str_num_refs--;
  }
  if (s->dict->ctf_prov_atoms->get(atom->csa_offset) == atom) s->dict->ctf_prov_atoms->erase(atom->csa_offset);
  clear_pending(s->dict, atom);
  return 1;
}

void ctf_atom_rollback(ctf_dict* dict, uint32_t snapshot) {
  rollback_state s{dict, snapshot};
  ctf_dynhash_each_remove(dict->ctf_str_atoms, rollback_doomed, &s);
}

static void purge_atom_refs(void* /*key*/, void* value, void* /*arg*/) { static_cast<ctf_atom*>(value)->csa_refs = 0; }

void ctf_atom_purge_refs(ctf_dict* dict) {
  ctf_dynhash_each(dict->ctf_str_atoms, purge_atom_refs, nullptr);
  dict->ctf_str_refs->refs.clear();
  dict->ctf_str_refs->free_head = 0;
  dict->ctf_str_num_refs = 0;
}

// ---------------------------------------------------------------- building

namespace {
struct build_state {
  ctf_atom* null_atom;
  std::vector<ctf_atom*> written;
  size_t length;
};
}  // namespace

static void collect_atom(void* /*key*/, void* value, void* arg) {
  auto* s = static_cast<build_state*>(arg);
  auto* atom = static_cast<ctf_atom*>(value);
  if (atom == s->null_atom || !atom->csa_refs) return;
  s->written.push_back(atom);
  if (atom->csa_external_offset == 0) s->length += strlen(atom->csa_str) + 1;
}

// An atom left out of the table (nothing refers to it any more, as after a
// roll-back) goes: its offset names nothing in the new table, and interning
// the string again must give it a fresh provisional one.  A written atom's
// refs, all patched, are let go on the way.
static int unwritten_atom(void* /*key*/, void* value, void* arg) {
  auto* atom = static_cast<ctf_atom*>(value);
  if (atom->csa_refs) {
    atom->csa_refs = 0;
    return 0;
  }
  return atom != static_cast<build_state*>(arg)->null_atom && atom->csa_external_offset == 0;
}

// The atoms in strcmp order of their strings, compared first by their first
// eight bytes (NUL-padded) as a big-endian number, which orders alike.
static void sort_atoms(ctf_atom** atoms, size_t count) {
  struct keyed {
    uint64_t prefix;
    ctf_atom* atom;
  };
  std::vector<keyed> keys(count);
  for (size_t i = 0; i < count; i++) {
    const char* str = atoms[i]->csa_str;
    uint64_t prefix = 0;
    size_t n = 0;
    for (; n < 8 && str[n]; n++) prefix |= uint64_t{static_cast<unsigned char>(str[n])} << (56 - 8 * n);
    keys[i] = {prefix, atoms[i]};
  }
  std::sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return strcmp(a.atom->csa_str, b.atom->csa_str) < 0;
  });
  for (size_t i = 0; i < count; i++) atoms[i] = keys[i].atom;
}

size_t ctf_strtab_room(const ctf_dict* dict) {
  // Every string written is an atom's text; the empty one is written first.
  return (dict->ctf_str_refs ? dict->ctf_str_refs->text_bytes : 0) + 1;
}

ctf_strs_writable ctf_strtab_build(ctf_dict* dict, char* room, size_t room_len) {
  ctf_strs_writable result{nullptr, 0};
  build_state s{nullptr, {}, 0};
  s.null_atom = static_cast<ctf_atom*>(ctf_dynhash_get(dict->ctf_str_atoms, ""));
  if (!s.null_atom) {
    ctf_record_diagnostic(dict, 0, CTF_ERR_INTERNAL, "null string not found in strtab");
    ctf_set_errno(dict, CTF_ERR_INTERNAL);
    return result;
  }
  try {
    s.written.reserve(ctf_dynhash_elements(dict->ctf_str_atoms));
    s.written.push_back(s.null_atom);
    ctf_dynhash_each(dict->ctf_str_atoms, collect_atom, &s);
  } catch (const std::bad_alloc&) {
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return result;
  }
  s.length += 1;
  ctf_debug_printf("%lu bytes of strings in strtab.\n", static_cast<unsigned long>(s.length));

  bool in_room = room && s.length <= room_len;
  char* data = in_room ? room : static_cast<char*>(malloc(s.length));
  if (!data) {
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return result;
  }
  try {
    sort_atoms(s.written.data() + 1, s.written.size() - 1);
  } catch (const std::bad_alloc&) {
    if (!in_room) free(data);
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return result;
  }

  uint32_t offset = 0;
  bool any_external = false;
  for (size_t i = 0; i < s.written.size(); i++) {
    ctf_atom* atom = s.written[i];
    // The empty string always opens the table, even if marked external.
    bool external = i != 0 && atom->csa_external_offset != 0;
    atom->csa_offset = external ? atom->csa_external_offset : offset;
    if (external) {
      any_external = true;
      continue;
    }
    size_t n = strlen(atom->csa_str) + 1;
    memcpy(data + offset, atom->csa_str, n);
    offset += static_cast<uint32_t>(n);
  }
  // Every location receives its atom's offset, in the order the refs were
  // taken (each location has one ref, so the order changes nothing).
  for (const ctf_atom_ref& r : dict->ctf_str_refs->refs)
    if (r.caf_ref) ctf_put_u32(r.caf_ref, r.caf_atom->csa_offset);
  ctf_dynhash_each_remove(dict->ctf_str_atoms, unwritten_atom, &s);
  dict->ctf_str_refs->refs.clear();
  dict->ctf_str_refs->free_head = 0;
  dict->ctf_str_num_refs = 0;

  if (!any_external) {
    ctf_dynhash_free(dict->ctf_ext_strings);
    dict->ctf_ext_strings = nullptr;
  }
  dict->ctf_prov_atoms->clear();
  dict->ctf_str_prov_offset = offset + 1;
  result.cts_strs = data;
  result.cts_len = offset;
  return result;
}

void* ctf_realloc_unreferenced(ctf_dict* dict, void* buffer, size_t new_size) {
  if (dict->ctf_str_num_refs > 0) {
    ctf_debug_printf("%p: attempt to realloc() string table with %lu active refs\n", static_cast<void*>(dict),
                     static_cast<unsigned long>(dict->ctf_str_num_refs));
    return nullptr;
  }
  void* grown = realloc(buffer, new_size);
  if (!grown) ctf_set_errno(dict, CTF_SYS_ENOMEM);
  return grown;
}
