// Lookups of a CTF dict: a type for a C type name, symbol names and indexes,
// the type of a symbol from the symbol-type sections (indexed or one-to-one)
// or a writable dict's tables, stepping the symbols, and variables by name.
// A lookup that fails in a child retries in its parent.
#include "dorvel/ctf-impl.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- C type names

namespace {
// One slot of the qualifier table. Empty slots have length 0, and no token can reach them because
// is_qualifier rejects empty tokens first.
struct qualifier {
  const char* text;
  size_t len;
};
}  // namespace

// Indexed by last character + length - 105.
static const qualifier qualifiers[21] = {
    {"static", 6}, {"", 0}, {"", 0},      {"", 0},         {"volatile", 8}, {"", 0},         {"", 0},
    {"", 0},       {"", 0}, {"", 0},      {"auto", 4},     {"extern", 6},   {"", 0},         {"", 0},
    {"", 0},       {"", 0}, {"const", 5}, {"register", 8}, {"", 0},         {"restrict", 8}, {"_Restrict", 9},
};

// Finds the token's single candidate slot from its last byte and its length, then confirms the
// match by length and text. For "const", 't' is 116, so 116 + 5 - 105 = 16, which is the const
// slot. For "int", 116 + 3 - 105 = 14 lands on an empty slot whose length 0 differs from 3, so
// "int" is not a qualifier.
static bool is_qualifier(const char* token, size_t n) {
  if (n == 0) return false;
  int h = static_cast<unsigned char>(token[n - 1]) + static_cast<int>(n) - 105;
  if (h < 0 || h > 20) return false;
  return qualifiers[h].len == n && strncmp(qualifiers[h].text, token, n) == 0;
}

// Accepts the same six characters that isspace accepts in the C locale, without depending on the
// current locale.
static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Brings a child's table of pointers to parent types up to date.
static int update_parent_pointers(ctf_dict* child) {
  ctf_dict* parent = child->ctf_parent_dict;
  // The table is indexed by parent type index. Each slot holds the child type index of a pointer
  // to that parent type, or 0 for none. It grows to the size of the parent's own pointer table,
  // and new slots are zeroed.
  uint64_t want = parent->ctf_pointer_table_len;
  if (child->ctf_parent_pointer_table_len < want) {
    uint32_t* table = static_cast<uint32_t*>(realloc(child->ctf_parent_pointer_table, want * sizeof(uint32_t)));
    if (!table) return ctf_set_errno(child, CTF_SYS_ENOMEM);
    memset(table + child->ctf_parent_pointer_table_len, 0,
           (want - child->ctf_parent_pointer_table_len) * sizeof(uint32_t));
    child->ctf_parent_pointer_table = table;
    child->ctf_parent_pointer_table_len = want;
  }
  // Only child types added since the last update are scanned; the count saved at the end keeps
  // later calls from rescanning.
  for (uint32_t i = child->ctf_parent_pointer_table_types + 1; i <= child->ctf_type_count; i++) {
    ctf_id_t id = ctf_index_to_type(child, i);
    ctf_type_view v;
    ctf_dict* d = child;
    // d is passed by address, so each type starts from a fresh copy of child.
    if (!ctf_type_record_of(&d, id, &v) || v.ctv_kind != CTF_K_POINTER) continue;
    ctf_id_t ref = v.ctv_size_or_type;
    if (!ctf_type_isparent(child, ref)) continue;
    uint32_t index = ctf_type_to_index(parent, ref);
    // A referenced index past the parent's types or past the table's size is not recorded.
    if (index <= parent->ctf_type_count && index < child->ctf_parent_pointer_table_len)
      child->ctf_parent_pointer_table[index] = i;
  }
  child->ctf_parent_pointer_table_types = child->ctf_type_count;
  return 0;
}

// A pointer to type: the child's pointer to a parent type first (the result
// then names the child's type), then dict's own table.  0 when none.
static ctf_id_t pointer_lookup(ctf_dict* dict, ctf_dict* child, ctf_id_t type, ctf_dict** found_in) {
  // The child's table is keyed by the type's index in dict, which here is the parent. A hit names
  // a child type, and the caller then moves the lookup into the child.
  uint32_t index = ctf_type_to_index(dict, type);
  if (child && index < child->ctf_parent_pointer_table_len && child->ctf_parent_pointer_table[index]) {
    *found_in = child;
    return ctf_index_to_type(child, child->ctf_parent_pointer_table[index]);
  }
  // Otherwise the pointer table of the dict that owns type is used, and dict is still the one
  // reported.
  ctf_dict* owner = ctf_owner_of_type(dict, type);
  index = ctf_type_to_index(owner, type);
  if (index < owner->ctf_pointer_table_len && owner->ctf_pointer_table[index]) {
    *found_in = dict;
    return ctf_index_to_type(owner, owner->ctf_pointer_table[index]);
  }
  return 0;
}

// Parses a C type name left to right. Whitespace separates tokens, a '*' turns the current type
// into its pointer, qualifiers are skipped, and any other token is matched against dict's
// name-lookup rows. For "struct foo *", the struct row takes "foo": the text up to the '*', with
// trailing spaces trimmed. The '*' then finds a pointer to that struct. child is non-null only on
// the retry in a parent.
ctf_id_t ctf_name_lookup_in(ctf_dict* dict, ctf_dict* child, const char* name) {
  if (!name) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  if (!*name) return ctf_set_typed_errno(dict, CTF_ERR_SYNTAX);
  ctf_dict* lookup = dict;  // becomes the child once a child pointer is found
  ctf_id_t type = 0;
  const char* p = name;
  const char* end = name + strlen(name);
  int err = 0;
  while (p < end) {
    while (p < end && is_space(*p)) p++;
    if (p >= end) break;
    // A token runs from p to the next space or '*'. A '*' at p forms a token of its own, because q
    // starts one past it.
    const char* q = p + 1;
    while (q < end && !is_space(*q) && *q != '*') q++;
    size_t n = static_cast<size_t>(q - p);
    if (*p == '*') {
      ctf_dict* found_in = lookup;
      // The child is offered only while the lookup is still in dict; once a child pointer is
      // found, later stars search the child's own tables. A star with no type before it, as in
      // "*int", gets no pointer and fails with no type.
      ctf_id_t ptr = type ? pointer_lookup(lookup, lookup == dict ? child : nullptr, type, &found_in) : 0;
      // When there is no pointer to the type itself, the type returned by ctf_resolve_unsliced is
      // tried instead.
      if (!ptr && type) {
        ctf_id_t resolved = ctf_resolve_unsliced(lookup, type);
        if (resolved != CTF_ERR) ptr = pointer_lookup(lookup, lookup == dict ? child : nullptr, resolved, &found_in);
      }
      if (!ptr) {
        err = CTF_ERR_NO_TYPE;
        break;
      }
      lookup = found_in;
      type = ptr;
      p++;
      continue;
    }
    if (is_qualifier(p, n)) {
      p = q;
      continue;
    }
    bool matched = false;
    // The rows end at a null prefix. A row with ctl_len 0 has no keyword, so it matches any token
    // and takes the token itself as the name. Keyword rows skip past the keyword before reading
    // the name.
    for (const ctf_name_lookup* row = dict->ctf_name_lookups; row->ctl_prefix; row++) {
      // A tag keyword must be the whole token: "structure" is not "struct".
      if (row->ctl_len != 0 && (n < row->ctl_len || strncmp(p, row->ctl_prefix, n) != 0)) continue;
      matched = true;
      const char* s = p + row->ctl_len;
      while (s < end && is_space(*s)) s++;
      const char* e = s < end ? static_cast<const char*>(memchr(s, '*', static_cast<size_t>(end - s))) : nullptr;
      if (!e) e = end;
      const char* stop = e;
      while (stop > s && is_space(stop[-1])) stop--;
      size_t len = static_cast<size_t>(stop - s);
      // The name is copied into the dict's reusable scratch buffer to get a terminated string; the
      // buffer only ever grows.
      if (dict->ctf_type_name_scratch_len < len + 1) {
        char* grown = static_cast<char*>(realloc(dict->ctf_type_name_scratch, len + 1));
        if (!grown) return ctf_set_typed_errno(dict, CTF_SYS_ENOMEM);
        dict->ctf_type_name_scratch = grown;
        dict->ctf_type_name_scratch_len = len + 1;
      }
      memcpy(dict->ctf_type_name_scratch, s, len);
      dict->ctf_type_name_scratch[len] = '\0';
      // Rows whose name table is not the struct, union or enum table are searched as typedef kind.
      uint32_t kind = row->ctl_names == &dict->ctf_struct_names  ? CTF_K_STRUCT
                      : row->ctl_names == &dict->ctf_union_names ? CTF_K_UNION
                      : row->ctl_names == &dict->ctf_enum_names  ? CTF_K_ENUM
                                                                 : CTF_K_TYPEDEF;
      type = ctf_named_type_in_kind(dict, kind, dict->ctf_type_name_scratch);
      if (!type) err = CTF_ERR_NO_TYPE;
      // Parsing resumes at the '*' after the name, or stops at the end. The break means only the
      // first matching row is used.
      p = e;
      break;
    }
    if (!matched || err) {
      if (!err) err = CTF_ERR_SYNTAX;
      break;
    }
  }
  // A name made only of qualifiers, such as "const", leaves type 0 and is reported as a syntax
  // error.
  if (!err && type == 0) err = CTF_ERR_SYNTAX;
  if (!err) return type;
  // Only a missing type in a child dict is retried in the parent; a syntax error is not. The
  // child's pointer table is refreshed first, and the child is passed along so that its pointers
  // to parent types can be found. On failure, the parent's error is copied to the child.
  if (err == CTF_ERR_NO_TYPE && dict->ctf_parent_dict && (dict->ctf_flags & CTF_DICT_CHILD)) {
    if (update_parent_pointers(dict) < 0) return CTF_ERR;
    ctf_id_t id = ctf_name_lookup_in(dict->ctf_parent_dict, dict, name);
    if (id != CTF_ERR) return id;
    return ctf_set_typed_errno(dict, ctf_last_error(dict->ctf_parent_dict));
  }
  return ctf_set_typed_errno(dict, err);
}

// Looks up with no child; the retry in a parent is the only place a child is supplied.
ctf_id_t ctf_type_by_name(ctf_dict* dict, const char* name) { return ctf_name_lookup_in(dict, nullptr, name); }

// ---------------------------------------------------------------- symbol names

static bool read_symbol(ctf_dict* dict, uint64_t symidx, ctf_link_symbol* out) {
  // Reads entry symidx of the dict's ELF symbol table. Both callers keep symidx below
  // symbol_count.
  const uint8_t* data = static_cast<const uint8_t*>(dict->ctf_symtab.cts_data);
  uint64_t entsize = dict->ctf_symtab.cts_entsize;
  const uint8_t* entry = data + symidx * entsize;
  // The entry size selects the ELF32 or ELF64 layout. Any other size sets an error and yields
  // false through the comma expression.
  if (entsize == CTF_ELF32_SYM_SIZE)
    ctf_elf32_to_link_symbol(dict, out, entry, static_cast<uint32_t>(symidx));
  else if (entsize == CTF_ELF64_SYM_SIZE)
    ctf_elf64_to_link_symbol(dict, out, entry, static_cast<uint32_t>(symidx));
  else
    return ctf_set_errno(dict, CTF_ERR_SYMTAB_ENTSIZE), false;
  return true;
}

static uint64_t symbol_count(const ctf_dict* dict) {
  // Returns zero when there is no symbol data or the entry size is zero, which also keeps the
  // division from dividing by zero.
  if (!dict->ctf_symtab.cts_data || dict->ctf_symtab.cts_entsize == 0) return 0;
  return dict->ctf_symtab.cts_size / dict->ctf_symtab.cts_entsize;
}

// Linker-supplied symbols take precedence over the ELF symbol table. If neither gives a name, the
// parent is asked. On failure the error is set and an empty string is returned, so callers test
// *name.
const char* ctf_symbol_name_of(ctf_dict* dict, uint64_t symidx) {
  int err = CTF_ERR_NO_SYMTAB;
  if (dict->ctf_linker_syms_by_index) {
    if (symidx <= dict->ctf_dynsymmax && dict->ctf_linker_syms_by_index[symidx] &&
        dict->ctf_linker_syms_by_index[symidx]->st_name)
      return dict->ctf_linker_syms_by_index[symidx]->st_name;
    err = CTF_SYS_EINVAL;
  } else if (dict->ctf_symtab.cts_data && symidx < symbol_count(dict)) {
    ctf_link_symbol s{};
    if (read_symbol(dict, symidx, &s)) return s.st_name;
    err = ctf_last_error(dict);
  }
  // The parent is asked even after a local error, and its error then replaces the local one.
  if (dict->ctf_parent_dict) {
    const char* name = ctf_symbol_name_of(dict->ctf_parent_dict, symidx);
    if (*name) return name;
    err = ctf_last_error(dict->ctf_parent_dict);
  }
  ctf_set_errno(dict, err);
  return "";
}

// Returns a symbol's index by name, or -1. Linker symbols are found in their name table; otherwise
// names are cached lazily from the ELF table.
int64_t ctf_symbol_index_of(ctf_dict* dict, const char* name) {
  if (dict->ctf_linker_syms_by_name) {
    auto* s = static_cast<ctf_link_symbol*>(ctf_dynhash_get(dict->ctf_linker_syms_by_name, name));
    if (s) return s->st_symidx;
    ctf_set_errno(dict, CTF_SYS_EINVAL);
  } else if (dict->ctf_symtab.cts_data) {
    if (!dict->ctf_symbol_names) {
      dict->ctf_symbol_names = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, nullptr);
      if (!dict->ctf_symbol_names) goto oom;
    }
    void* value;
    const void* key;
    // The entry lookup reports presence separately from the value, so symbol 0, stored as a null
    // value, still counts as found.
    if (ctf_dynhash_get_entry(dict->ctf_symbol_names, name, &key, &value))
      return static_cast<int64_t>(reinterpret_cast<uintptr_t>(value));
    uint64_t count = symbol_count(dict);
    // The scan resumes where the last call stopped, so across all calls each symbol is read into
    // the cache at most once. The scan stops at the first match and leaves later symbols for later
    // calls.
    while (dict->ctf_symbol_names_scanned < count) {
      uint64_t n = dict->ctf_symbol_names_scanned++;
      ctf_link_symbol s{};
      if (!read_symbol(dict, n, &s)) return -1;
      if (!s.st_name || !*s.st_name) continue;
      // Names point into the ELF string table, which outlives the dict's use of it.
      if (!ctf_dynhash_get_entry(dict->ctf_symbol_names, s.st_name, &key, &value) &&
          ctf_dynhash_put(dict->ctf_symbol_names, const_cast<char*>(s.st_name), reinterpret_cast<void*>(n)) != 0)
        goto oom;
      if (strcmp(s.st_name, name) == 0) return static_cast<int64_t>(n);
    }
    // Every symbol has been scanned without a match.
    return -1;
  } else {
    ctf_set_errno(dict, CTF_ERR_NO_SYMTAB);
  }
  // Reached only when the linker name table lacks the name or there is no symbol table; the
  // parent's answer or error then decides the result.
  if (dict->ctf_parent_dict) {
    int64_t index = ctf_symbol_index_of(dict->ctf_parent_dict, name);
    if (index >= 0) return index;
    ctf_set_errno(dict, ctf_last_error(dict->ctf_parent_dict));
  }
  return -1;
oom:
  ctf_record_diagnostic(dict, 0, CTF_SYS_ENOMEM, "cannot allocate memory for symbol lookup hashtab");
  return ctf_set_errno(dict, CTF_SYS_ENOMEM);
}

// ---------------------------------------------------------------- indexed symbol types

namespace {
// Context for sorting an index section: the dict whose string table names the entries, and the
// start of the section's 4-byte name offsets.
struct index_sort {
  ctf_dict* dict;
  const unsigned char* index;
};
}  // namespace

// Compares two permutation entries by the names their index slots point at.
static int compare_index_names(const void* a, const void* b, void* context) {
  auto* s = static_cast<index_sort*>(context);
  const char* na = ctf_name_string(s->dict, ctf_get_u32(s->index + 4 * size_t{*static_cast<const uint32_t*>(a)}));
  const char* nb = ctf_name_string(s->dict, ctf_get_u32(s->index + 4 * size_t{*static_cast<const uint32_t*>(b)}));
  return strcmp(na, nb);
}

// Builds an order over the n index entries. It is the identity when the header marks the section
// as sorted, and is sorted by name here otherwise. At least one slot is allocated, so n = 0 still
// gets a non-null result.
static uint32_t* index_permutation(ctf_dict* dict, const unsigned char* index, uint32_t n) {
  uint32_t* order = static_cast<uint32_t*>(malloc(size_t{n ? n : 1} * sizeof(uint32_t)));
  if (!order) return nullptr;
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  if (!(dict->ctf_header->cth_flags & CTF_F_IDXSORTED)) {
    ctf_debug_printf("Index section unsorted: sorting.\n");
    index_sort s{dict, index};
    ctf_qsort_with_context(order, n, sizeof(uint32_t), compare_index_names, &s);
  }
  return order;
}

// The type of a symbol found by name in an index section: -1 on failure,
// 0 when absent.
static ctf_id_t indexed_symbol_type(ctf_dict* dict, uint64_t symidx, const char* name, bool functions) {
  // Without a name, the symbol's name is looked up by index. An empty result ends the lookup with
  // the error that lookup set.
  if (!name) {
    name = ctf_symbol_name_of(dict, symidx);
    ctf_debug_printf("Looking up type of object with symtab idx %lx or name %s in indexed symtypetab\n",
                     static_cast<unsigned long>(symidx), name);
  }
  if (!*name) return CTF_ERR;
  const ctf_header_t* h = dict->ctf_header;
  const unsigned char* index = dict->ctf_buf + (functions ? h->cth_funcidxoff : h->cth_objidxoff);
  // Section sizes come from the gaps between header offsets, at 4 bytes per entry. Object types
  // run from cth_objoff to cth_funcoff, function types to cth_objidxoff, the object index to
  // cth_funcidxoff and the function index to cth_varoff. With cth_funcidxoff 0x40 and cth_varoff
  // 0x58, the function index has 0x18 / 4 = 6 entries.
  uint32_t n = (functions ? h->cth_varoff - h->cth_funcidxoff : h->cth_funcidxoff - h->cth_objidxoff) / 4;
  const unsigned char* types = dict->ctf_buf + (functions ? h->cth_funcoff : h->cth_objoff);
  uint32_t ntypes = (functions ? h->cth_objidxoff - h->cth_funcoff : h->cth_funcoff - h->cth_objoff) / 4;
  // The order is built on first use and kept in the dict for later lookups of the same kind.
  uint32_t** order = functions ? &dict->ctf_func_index_order : &dict->ctf_obj_index_order;
  uint32_t* order_len = functions ? &dict->ctf_func_index_order_len : &dict->ctf_obj_index_order_len;
  if (!*order) {
    *order = index_permutation(dict, index, n);
    if (!*order) {
      ctf_record_diagnostic(dict, 0, CTF_SYS_ENOMEM,
                            functions ? "cannot sort function symidx" : "cannot sort object symidx");
      return ctf_set_typed_errno(dict, CTF_SYS_ENOMEM);
    }
    *order_len = n;
  }
  // Binary search by name over the order. Slot entry of the index pairs with slot entry of the
  // types section.
  uint32_t lo = 0, hi = *order_len;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t entry = (*order)[mid];
    int c = strcmp(name, ctf_name_string(dict, ctf_get_u32(index + 4 * size_t{entry})));
    if (c == 0) {
      // A name whose slot lies past the end of the types section counts as absent.
      if (entry >= ntypes) return 0;
      ctf_id_t type = ctf_get_u32(types + 4 * size_t{entry});
      ctf_debug_printf("Symbol %lx (%s) is of type %x\n", static_cast<unsigned long>(symidx), name, type);
      return type;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  ctf_debug_printf("%s not found in idx\n", name);
  return 0;
}

// Writable dicts map symbol names to types in two tables, with objects checked before functions. A
// result of 0 means neither table has the name.
static ctf_id_t writable_symbol_type(ctf_dict* dict, const char* name) {
  ctf_id_t type = 0;
  if (dict->ctf_obj_types)
    type = static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(ctf_dynhash_get(dict->ctf_obj_types, name)));
  if (!type && dict->ctf_func_types)
    type = static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(ctf_dynhash_get(dict->ctf_func_types, name)));
  return type;
}

// Finds a symbol's type in dict alone: by name when name is non-null, by index otherwise. On
// failure it returns CTF_ERR with the reason in *err. A dict holding linker symbols uses them, a
// writable dict uses its name tables, and any other dict uses its index sections and then the
// one-to-one sections reached through ctf_symbol_xlate.
static ctf_id_t symbol_type_here(ctf_dict* dict, uint64_t symidx, const char* name, int* err) {
  *err = 0;
  if (dict->ctf_linker_syms_by_index) {
    // A dict holding linker symbols must be writable; otherwise this is an internal error.
    if (!ctf_check(dict, dict->ctf_flags & CTF_DICT_RDWR)) return *err = CTF_ERR_INTERNAL, CTF_ERR;
    if (name) {
      ctf_debug_printf("Looking up type of object with symname %s in writable dict symtypetab\n", name);
      ctf_id_t type = writable_symbol_type(dict, name);
      return type ? type : CTF_ERR;
    }
    ctf_debug_printf("Looking up type of object with symtab idx %lx in writable dict symtypetab\n",
                     static_cast<unsigned long>(symidx));
    if (symidx > dict->ctf_dynsymmax) return *err = CTF_SYS_EINVAL, CTF_ERR;
    ctf_link_symbol* s = dict->ctf_linker_syms_by_index[symidx];
    // Only object (1) and function (2) symbols carry types. Other symbols, and empty slots, get no
    // type info.
    if (s && (s->st_type == 1 || s->st_type == 2)) {
      if (!ctf_check(dict, !s->st_nameidx_set)) return *err = CTF_ERR_INTERNAL, CTF_ERR;
      if (ctf_id_t type = writable_symbol_type(dict, s->st_name)) return type;
    }
    return *err = CTF_ERR_NO_TYPE_INFO, CTF_ERR;
  }
  if (name && (dict->ctf_flags & CTF_DICT_RDWR)) {
    ctf_id_t type = writable_symbol_type(dict, name);
    return type ? type : CTF_ERR;
  }
  // The index sections exist without a symbol table too (symbol stepping
  // reads them), but lookups are tied to one.
  if (!dict->ctf_symtab.cts_data) return *err = CTF_ERR_NO_SYMTAB, CTF_ERR;
  // A lookup by index needs an index inside the symbol table; a lookup by name does not.
  if (!name && symidx >= symbol_count(dict)) return *err = CTF_SYS_EINVAL, CTF_ERR;
  // Objects are searched before functions. A result of 0 from an index means the symbol is not
  // there, so the next section is tried.
  if (dict->ctf_obj_index) {
    ctf_id_t type = indexed_symbol_type(dict, symidx, name, false);
    if (type == CTF_ERR) return *err = ctf_last_error(dict), CTF_ERR;
    if (type) return type;
  }
  if (dict->ctf_func_index) {
    ctf_id_t type = indexed_symbol_type(dict, symidx, name, true);
    if (type == CTF_ERR) return *err = ctf_last_error(dict), CTF_ERR;
    if (type) return type;
  }
  // When both kinds are indexed, absence from both is final. Otherwise the unindexed kind may
  // still hold the symbol in one-to-one form.
  if (dict->ctf_obj_index && dict->ctf_func_index) return *err = CTF_ERR_NO_TYPE_INFO, CTF_ERR;
  ctf_debug_printf("Looking up object type %lx in 1:1 dict symtypetab\n", static_cast<unsigned long>(symidx));
  // The one-to-one form is keyed by index, so a name is first turned into its symbol index.
  if (name) {
    int64_t found = ctf_symbol_index_of(dict, name);
    if (found < 0) return *err = CTF_ERR_NO_TYPE_INFO, CTF_ERR;
    symidx = static_cast<uint64_t>(found);
  }
  // ctf_symbol_xlate maps a symbol index to the byte offset of its type slot in ctf_buf. All ones
  // marks a symbol with no slot, and a slot holding type 0 also gives no type info.
  if (!dict->ctf_symbol_xlate || symidx >= dict->ctf_symbol_count || dict->ctf_symbol_xlate[symidx] == 0xffffffffu)
    return *err = CTF_ERR_NO_TYPE_INFO, CTF_ERR;
  ctf_id_t type = ctf_get_u32(dict->ctf_buf + dict->ctf_symbol_xlate[symidx]);
  if (type) return type;
  return *err = CTF_ERR_NO_TYPE_INFO, CTF_ERR;
}

// Tries dict, then recursively its parent chain. On failure the parent's error is set on dict.
static ctf_id_t symbol_type_lookup(ctf_dict* dict, uint64_t symidx, const char* name) {
  int err;
  ctf_id_t type = symbol_type_here(dict, symidx, name, &err);
  if (type != CTF_ERR) return type;
  if (dict->ctf_parent_dict) {
    type = symbol_type_lookup(dict->ctf_parent_dict, symidx, name);
    if (type != CTF_ERR) return type;
    err = ctf_last_error(dict->ctf_parent_dict);
  }
  return ctf_set_typed_errno(dict, err);
}

ctf_id_t ctf_type_of_symbol(ctf_dict* dict, uint64_t symidx) { return symbol_type_lookup(dict, symidx, nullptr); }
ctf_id_t ctf_type_of_symbol_name(ctf_dict* dict, const char* name) {
  if (!name) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // The index 0 is ignored because a name is given.
  return symbol_type_lookup(dict, 0, name);
}

static ctf_id_t function_of_symbol(ctf_dict* dict, uint64_t symidx) {
  ctf_id_t type = ctf_type_of_symbol(dict, symidx);
  if (type == CTF_ERR) return CTF_ERR;
  // The symbol's type must be of function kind; any other kind gives CTF_ERR_NOT_FUNC.
  if (ctf_kind_of(dict, type) != CTF_K_FUNCTION) return ctf_set_typed_errno(dict, CTF_ERR_NOT_FUNC);
  return type;
}

int ctf_function_info_of_symbol(ctf_dict* dict, uint64_t symidx, ctf_func_info* out) {
  ctf_id_t type = function_of_symbol(dict, symidx);
  return type == CTF_ERR ? -1 : ctf_function_info(dict, type, out);
}

int ctf_function_args_of_symbol(ctf_dict* dict, uint64_t symidx, uint32_t count, ctf_id_t* args) {
  ctf_id_t type = function_of_symbol(dict, symidx);
  return type == CTF_ERR ? -1 : ctf_function_args(dict, type, count, args);
}

// ---------------------------------------------------------------- stepping symbols

ctf_id_t ctf_symbol_step(ctf_dict* dict, ctf_iterator** holder, const char** name_out, int functions) {
  // On first call the iterator is tagged with this function and this dict; passing it to another
  // stepping function or another dict is an error. Each call returns the next symbol's type and,
  // when name_out is set, its name.
  ctf_iter_id func = ctf_iter_identity(ctf_symbol_step);
  ctf_iterator* it = *holder;
  if (!it) {
    it = ctf_iterator_new();
    if (!it) return ctf_set_typed_errno(dict, CTF_SYS_ENOMEM);
    it->cti_func = func;
    it->cti_dict = dict;
    *holder = it;
  } else if (it->cti_func != func) {
    return ctf_set_typed_errno(dict, CTF_ERR_NEXT_WRONG_FUNC);
  } else if (it->cti_dict != dict) {
    return ctf_set_typed_errno(dict, CTF_ERR_NEXT_WRONG_CONTAINER);
  }
  // Ends the walk: frees the iterator, clears *holder so the caller can start again, and sets
  // CTF_ERR_NEXT_END.
  auto end = [&] {
    ctf_iterator_free(*holder);
    *holder = nullptr;
    return ctf_set_typed_errno(dict, CTF_ERR_NEXT_END);
  };

  // Writable dicts step the name-to-type table of the chosen kind; a missing table ends the walk
  // at once.
  if (dict->ctf_flags & CTF_DICT_RDWR) {
    ctf_dynhash* table = functions ? dict->ctf_func_types : dict->ctf_obj_types;
    if (!table) return end();
    // The map's own iterator rides as the nested one.
    void* key;
    void* value;
    int rc = ctf_dynhash_step(table, &it->ctn_next, &key, &value);
    if (rc != 0) {
      // Errors other than the end also free the iterator, but report their own code.
      if (rc != CTF_ERR_NEXT_END) {
        ctf_iterator_free(*holder);
        *holder = nullptr;
        return ctf_set_typed_errno(dict, rc);
      }
      return end();
    }
    if (name_out) *name_out = static_cast<const char*>(key);
    return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(value));
  }

  const ctf_header_t* h = dict->ctf_header;
  const unsigned char* index = functions ? dict->ctf_func_index : dict->ctf_obj_index;
  const unsigned char* types = dict->ctf_buf + (functions ? h->cth_funcoff : h->cth_objoff);
  uint32_t typelen = functions ? h->cth_objidxoff - h->cth_funcoff : h->cth_funcoff - h->cth_objoff;
  if (index) {
    uint32_t n = (functions ? h->cth_varoff - h->cth_funcidxoff : h->cth_funcidxoff - h->cth_objidxoff) / 4;
    // cti_index walks the index and types sections in step, bounded by both their lengths. Slots
    // with type 0 or all ones are skipped.
    while (it->cti_index < n && uint64_t(it->cti_index) * 4 < typelen) {
      uint64_t i = static_cast<uint64_t>(it->cti_index++);
      ctf_id_t type = ctf_get_u32(types + 4 * i);
      if (type == 0 || type == 0xffffffffu) continue;
      if (name_out) *name_out = ctf_name_string(dict, ctf_get_u32(index + 4 * i));
      return type;
    }
    return end();
  }
  // Without an index, every symbol is tried through ctf_symbol_xlate and kept only when its slot
  // offset lies in [lo, hi), the types section of the chosen kind. With cth_objoff 0x10 and
  // cth_funcoff 0x30, object stepping keeps offsets 0x10 through 0x2c.
  uint32_t lo = functions ? h->cth_funcoff : h->cth_objoff;
  uint32_t hi = lo + typelen;
  while (dict->ctf_symbol_xlate && it->cti_index < int64_t{dict->ctf_symbol_count}) {
    uint32_t n = static_cast<uint32_t>(it->cti_index++);
    uint32_t off = dict->ctf_symbol_xlate[n];
    if (off == 0xffffffffu || off < lo || off >= hi) continue;
    ctf_id_t type = ctf_get_u32(dict->ctf_buf + off);
    // An all-ones entry would read as the end of the walk: passed over, as in
    // the indexed form.
    if (type == 0 || type == CTF_ERR) continue;
    // This form stores no names, so the name comes from the symbol index.
    if (name_out) *name_out = ctf_symbol_name_of(dict, n);
    return type;
  }
  return end();
}

// ---------------------------------------------------------------- variables

ctf_id_t ctf_variable_type(ctf_dict* dict, const char* name) {
  if (!name) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // Variables are searched by binary search on name, so their entries must be sorted by name. Each
  // entry holds its name offset in the first 4 bytes and its type at offset 4.
  uint32_t lo = 0, hi = dict->ctf_var_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const unsigned char* p = dict->ctf_vars + CTF_VARENT_SIZE * size_t{mid};
    int c = strcmp(name, ctf_name_string(dict, ctf_get_u32(p)));
    if (c == 0) return ctf_get_u32(p + 4);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  // A name not found locally is looked up in the parent, and the parent's error is passed on to
  // dict.
  if (dict->ctf_parent_dict) {
    ctf_id_t type = ctf_variable_type(dict->ctf_parent_dict, name);
    if (type != CTF_ERR) return type;
    return ctf_set_typed_errno(dict, ctf_last_error(dict->ctf_parent_dict));
  }
  return ctf_set_typed_errno(dict, CTF_ERR_NO_TYPE_INFO);
}
