// Writable CTF dictionaries: creating an empty one, the dynamic type and
// variable records behind it, every adder of types, members, enumerators,
// variables and symbol types, snapshots and roll-back.  The serializer turns
// this state into the on-disk form; the queries read it through the records.
#include "dorvel/ctf-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

// Packs a type ID into a pointer-sized value, for the name tables and the symbol tables.
static inline void* int_key(uint32_t v) { return reinterpret_cast<void*>(uintptr_t{v}); }

// ---------------------------------------------------------------- lookups

ctf_dtdef* ctf_dyn_type_lookup(ctf_dict* dict, ctf_id_t type) {
  // A child dict's types in the parent range live in the parent's tables.
  if ((dict->ctf_flags & CTF_DICT_CHILD) && dict->ctf_parent_dict && ctf_type_isparent(dict, type))
    dict = dict->ctf_parent_dict;
  // A dict without dynamic types, such as one that is not writable, has no records to return.
  if (!dict->ctf_dyn_types) return nullptr;
  return dict->ctf_dyn_types->get(type, ctf_type_to_index(dict, type));
}

// Like ctf_dyn_type_lookup, but returns null for a dict that is not writable and for an index
// beyond its type count.
ctf_dtdef* ctf_dyn_type_of(ctf_dict* dict, ctf_id_t type) {
  if ((dict->ctf_flags & CTF_DICT_CHILD) && dict->ctf_parent_dict && ctf_type_isparent(dict, type))
    dict = dict->ctf_parent_dict;
  if (!(dict->ctf_flags & CTF_DICT_RDWR) || ctf_type_to_index(dict, type) > dict->ctf_type_count) return nullptr;
  return ctf_dyn_type_lookup(dict, type);
}

ctf_dvdef* ctf_dyn_var_lookup(ctf_dict* dict, const char* name) {
  if (!dict->ctf_dyn_vars) return nullptr;
  return static_cast<ctf_dvdef*>(ctf_dynhash_get(dict->ctf_dyn_vars, name));
}

// Structs, unions and enums each have their own namespace; every other kind shares
// ctf_other_names. A typedef and a struct can therefore both be called foo.
ctf_names* ctf_names_of_kind(ctf_dict* dict, uint32_t kind) {
  switch (kind) {
    case CTF_K_STRUCT:
      return &dict->ctf_struct_names;
    case CTF_K_UNION:
      return &dict->ctf_union_names;
    case CTF_K_ENUM:
      return &dict->ctf_enum_names;
    default:
      return &dict->ctf_other_names;
  }
}

// ---------------------------------------------------------------- release

static void dvd_release(void* value) {
  // Value destructor of ctf_dyn_vars. The name freed here is also the table's key, so the table
  // has no key destructor.
  ctf_dvdef* dvd = static_cast<ctf_dvdef*>(value);
  free(dvd->dvd_name);
  free(dvd);
}

// A struct's, union's or enum's entry names, for the duplicate check.
struct ctf_entry_names {
  // Holds std::string copies, so the set does not depend on the atoms' storage.
  std::unordered_set<std::string> names;
};

// Frees the name set, which may be null, and the entry buffer, then returns the record to the
// small allocator with its size.
static void dtd_free(ctf_dtdef* dtd) {
  delete dtd->dtd_entry_names;
  free(dtd->dtd_vlen);
  ctf_small_free(dtd, sizeof *dtd);
}

void ctf_dynamic_state_free(ctf_dict* dict) {
  // The next link is read before each record is freed.
  ctf_dtdef* dtd = ctf_list_first<ctf_dtdef>(&dict->ctf_dyn_type_list);
  while (dtd) {
    ctf_dtdef* next = ctf_list_next(dtd);
    dtd_free(dtd);
    dtd = next;
  }
  dict->ctf_dyn_type_list = ctf_list{};
  delete dict->ctf_dyn_types;
  dict->ctf_dyn_types = nullptr;
  ctf_dynhash_free(dict->ctf_dyn_vars);  // releases the records
  dict->ctf_dyn_vars = nullptr;
  dict->ctf_dyn_var_list = ctf_list{};
  ctf_dynhash_free(dict->ctf_obj_types);
  ctf_dynhash_free(dict->ctf_func_types);
  dict->ctf_obj_types = dict->ctf_func_types = nullptr;
  ctf_dynhash_free(dict->ctf_linker_syms_by_name);
  dict->ctf_linker_syms_by_name = nullptr;
  free(dict->ctf_linker_syms_by_index);
  dict->ctf_linker_syms_by_index = nullptr;
  free(dict->ctf_obj_index_order);
  free(dict->ctf_func_index_order);
  dict->ctf_obj_index_order = dict->ctf_func_index_order = nullptr;
  free(dict->ctf_type_name_scratch);
  dict->ctf_type_name_scratch = nullptr;
}

// ---------------------------------------------------------------- creating

static const unsigned char* empty_header() {
  // Built once, on first call, into a static buffer. Only the magic and version are set; every
  // other header field is zero.
  static unsigned char bytes[CTF_HEADER_SIZE];
  static bool made = false;
  if (!made) {
    ctf_header_t h{};
    h.cth_magic = CTF_MAGIC;
    h.cth_version = CTF_VERSION;
    ctf_header_write(&h, bytes);
    made = true;
  }
  return bytes;
}

// Room in the pointer table for the types to come, at least the next one.
static int grow_pointer_table(ctf_dict* dict, uint64_t more = 0) {
  // need is type count + 2 + more, because the next type's index is count + 1 and the table is
  // indexed by type index. For example, with len 1024 and 1023 types, need is 1025, so the table
  // grows by a quarter to 1280. With more = 5000, it grows to exactly need. New slots are zeroed.
  uint64_t len = dict->ctf_pointer_table_len;
  uint64_t need = uint64_t{dict->ctf_type_count} + 2 + more;
  uint64_t want;
  if (!dict->ctf_pointer_table)
    want = 1024;
  else if (len >= need)
    return 0;
  else
    want = more ? need : len + len / 4;
  if (want < need) want = need;
  uint32_t* table = static_cast<uint32_t*>(realloc(dict->ctf_pointer_table, want * sizeof(uint32_t)));
  if (!table) return ctf_set_errno(dict, CTF_SYS_ENOMEM);
  memset(table + len, 0, (want - len) * sizeof(uint32_t));
  dict->ctf_pointer_table = table;
  dict->ctf_pointer_table_len = want;
  return 0;
}

void ctf_reserve_types(ctf_dict* dict, size_t types, const size_t names[4], size_t strings) {
  // Only size hints: nothing is done for a dict without dynamic types, and allocation failures
  // leave the tables as they were.
  if (!(dict->ctf_flags & CTF_DICT_RDWR) || !dict->ctf_dyn_types) return;
  try {
    dict->ctf_dyn_types->reserve(size_t{dict->ctf_type_count} + 1 + types);
    if (dict->ctf_prov_atoms) dict->ctf_prov_atoms->reserve(strings);
  } catch (const std::bad_alloc&) {
    // The tables then grow as the types come.
  }
  // Without the room the table grows as the types come: the error is not kept.
  int err = ctf_last_error(dict);
  if (grow_pointer_table(dict, types) < 0) ctf_set_errno(dict, err);
  if (dict->ctf_str_atoms)
    ctf_dynhash_reserve(dict->ctf_str_atoms, ctf_dynhash_elements(dict->ctf_str_atoms) + strings);
  // In the same order as the names argument. CTF_K_TYPEDEF lands in the shared "other" namespace.
  constexpr uint32_t kinds[4] = {CTF_K_STRUCT, CTF_K_UNION, CTF_K_ENUM, CTF_K_TYPEDEF};
  for (int k = 0; k < 4; k++) {
    ctf_dynhash* table = ctf_names_of_kind(dict, kinds[k])->ctn_writable;
    if (table && names[k]) ctf_dynhash_reserve(table, ctf_dynhash_elements(table) + names[k]);
  }
}

// Every table is allocated before the dict exists. If any allocation fails, all of them are
// released and CTF_SYS_EAGAIN is reported through error_out. The shell dict is then built from the
// empty header, and the tables are attached to it.
ctf_dict* ctf_new_writable_dict(int* error_out) {
  ctf_debug_init();
  ctf_new_handler_aside aside;
  ctf_dyn_type_table* types = new (std::nothrow) ctf_dyn_type_table;
  ctf_dynhash* vars = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, dvd_release);
  ctf_dynhash* names[4];
  // The name tables' keys are the strings of the dict's atoms, which outlive them.
  for (auto& n : names) n = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, nullptr);
  ctf_dynhash* objs = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, free, nullptr);
  ctf_dynhash* funcs = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, free, nullptr);
  auto release_all = [&] {
    delete types;
    ctf_dynhash_free(vars);
    for (auto& n : names) ctf_dynhash_free(n);
    ctf_dynhash_free(objs);
    ctf_dynhash_free(funcs);
  };
  if (!types || !vars || !names[0] || !names[1] || !names[2] || !names[3] || !objs || !funcs) {
    release_all();
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, CTF_SYS_EAGAIN));
  }
  int err = 0;
  ctf_dict* dict = ctf_bufopen_shell(empty_header(), CTF_HEADER_SIZE, &err);
  if (!dict) {
    release_all();
    return static_cast<ctf_dict*>(ctf_set_open_error(error_out, err));
  }
  dict->ctf_dyn_types = types;
  dict->ctf_dyn_vars = vars;
  dict->ctf_struct_names.ctn_writable = names[0];
  dict->ctf_union_names.ctn_writable = names[1];
  dict->ctf_enum_names.ctn_writable = names[2];
  dict->ctf_other_names.ctn_writable = names[3];
  dict->ctf_obj_types = objs;
  dict->ctf_func_types = funcs;
  dict->ctf_flags |= CTF_DICT_DIRTY;
  dict->ctf_discard_point = 0;
  // The snapshot count starts at 1, above the 0 of snapshot_at_update, so ctf_roll_back accepts a
  // snapshot taken right after creation.
  dict->ctf_snapshot_count = 1;
  dict->ctf_snapshot_at_update = 0;
  ctf_name_tables_init(dict);
  dict->ctf_model = &ctf_data_models[0];
  if (grow_pointer_table(dict) < 0) {
    ctf_set_open_error(error_out, ctf_last_error(dict));
    ctf_dict_close(dict);
    return nullptr;
  }
  return dict;
}

// ---------------------------------------------------------------- type records

static bool writable(const ctf_dict* dict) { return (dict->ctf_flags & CTF_DICT_RDWR) != 0; }

// True when type has a record in dict or in its parent.
static bool type_exists(ctf_dict* dict, ctf_id_t type) {
  ctf_dict* owner = dict;
  ctf_type_view v;
  return ctf_type_record_of(&owner, type, &v);
}

// Makes the record of a new type and enters it in the tables; the caller
// writes the info and size words.  CTF_ERR with the error set on failure.
static ctf_id_t add_type_record(ctf_dict* dict, int flag, const char* name, uint32_t name_kind, size_t vlen_bytes,
                                ctf_dtdef** out) {
  // Builds a record and enters it in the type table and, for root named types, in the namespace of
  // name_kind. Each failure undoes what the earlier steps did, and the type count is raised only
  // after all of them succeed.
  if (flag != CTF_ADD_ROOT && flag != CTF_ADD_NONROOT) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  if (!writable(dict)) return ctf_set_typed_errno(dict, CTF_ERR_READ_ONLY);
  uint32_t full = (dict->ctf_max_parent_type + 1) | dict->ctf_type_count;
  if (full > 0xfffffffdu || full == 0x7ffffffeu) return ctf_set_typed_errno(dict, CTF_ERR_DICT_FULL);
  // The pointer table is grown first, so the new type's index always has a slot when a pointer to
  // it is added.
  if (grow_pointer_table(dict) < 0) return CTF_ERR;

  // The record and its entry buffer are zeroed, so any field the caller leaves unwritten reads 0.
  ctf_dtdef* dtd = static_cast<ctf_dtdef*>(ctf_small_zalloc(sizeof(ctf_dtdef)));
  if (!dtd) return ctf_set_typed_errno(dict, CTF_SYS_EAGAIN);
  if (vlen_bytes) {
    dtd->dtd_vlen = static_cast<unsigned char*>(calloc(1, vlen_bytes));
    if (!dtd->dtd_vlen) {
      ctf_small_free(dtd, sizeof *dtd);
      return ctf_set_typed_errno(dict, CTF_SYS_EAGAIN);
    }
    dtd->dtd_vlen_alloc = vlen_bytes;
  }
  bool named = name && *name;
  // The new type's ID comes from index count + 1.
  ctf_id_t id = ctf_index_to_type(dict, dict->ctf_type_count + 1);
  dtd->dtd_type = id;
  // The name's hash serves the atoms and the name table alike.
  uint32_t hash = named ? string_hash(name) : 0;
  const char* key = nullptr;
  // The atom keeps the address of dtd_name, so it can rewrite the offset later.
  if (named && (dtd->dtd_name = ctf_atom_add_pending(dict, name, hash, &dtd->dtd_name, &key)) == 0) {
    dtd_free(dtd);
    return ctf_set_typed_errno(dict, CTF_SYS_EAGAIN);
  }
  auto undo = [&] {
    if (named) ctf_atom_remove_ref(dict, name, &dtd->dtd_name);
    dtd_free(dtd);
  };
  try {
    dict->ctf_dyn_types->set(ctf_type_to_index(dict, id), dtd);
  } catch (const std::bad_alloc&) {
    undo();
    return ctf_set_typed_errno(dict, CTF_SYS_ENOMEM);
  }
  // The key is the atom's copy of the name, and the hash computed above is reused. On failure, the
  // type-table entry is erased before undo() frees the record.
  if (flag == CTF_ADD_ROOT && named) {
    // The name tables' keys are the atoms' copies of the names.
    ctf_dynhash* table = ctf_names_of_kind(dict, name_kind)->ctn_writable;
    if (!table || ctf_dynhash_put_hashed(table, const_cast<char*>(key), int_key(id), hash) != 0) {
      dict->ctf_dyn_types->erase(id, ctf_type_to_index(dict, id));
      undo();
      return ctf_set_typed_errno(dict, CTF_SYS_ENOMEM);
    }
  }
  dict->ctf_type_count++;
  // The list is kept in ascending ID order, and ctf_roll_back relies on that order.
  ctf_list_append(&dict->ctf_dyn_type_list, dtd);
  dict->ctf_flags |= CTF_DICT_DIRTY;
  *out = dtd;
  return id;
}

// Rounds the bit count up to whole bytes, then up to a power of two. For example, 12 bits gives 2
// bytes, 24 bits gives 3 bytes rounded up to 4, 1 bit gives 1, and 0 gives 0.
static uint32_t encoded_size(uint32_t bits) {
  uint32_t bytes = (bits + 7) / 8;
  if (bytes == 0) return 0;
  uint32_t size = 1;
  while (size < bytes) size <<= 1;
  return size;
}

// Integers and floats must be named. Their single 4-byte entry holds the encoding's format, offset
// and bits in one word.
static ctf_id_t add_encoded_type(ctf_dict* dict, int flag, const char* name, const ctf_encoding* enc, uint32_t kind) {
  if (!enc) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  if (!name || !*name) return ctf_set_typed_errno(dict, CTF_ERR_NAME_EMPTY);
  if (!ctf_check(dict, kind == CTF_K_INTEGER || kind == CTF_K_FLOAT)) return CTF_ERR;
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, name, kind, 4, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(kind, flag, 0);
  dtd->dtd_size_or_type = encoded_size(enc->cte_bits);
  ctf_put_u32(dtd->dtd_vlen, ctf_int_data(enc->cte_format, enc->cte_offset, enc->cte_bits));
  return id;
}

ctf_id_t ctf_add_integer_type(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding) {
  return add_encoded_type(dict, flag, name, encoding, CTF_K_INTEGER);
}

ctf_id_t ctf_add_float_type(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding) {
  return add_encoded_type(dict, flag, name, encoding, CTF_K_FLOAT);
}

static ctf_id_t add_reference_type(ctf_dict* dict, int flag, ctf_id_t ref, uint32_t kind) {
  if (ref == CTF_ERR) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // A ref of 0 is allowed, meaning no type. Any other ref must have a record.
  if (ref != 0 && !type_exists(dict, ref)) return CTF_ERR;
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, nullptr, kind, 0, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(kind, flag, 0);
  dtd->dtd_size_or_type = ref;
  // The pointer table maps a target's index to a pointer to it, but only for targets in this
  // dict's own range: the child range for a child, the parent range otherwise. A later pointer to
  // the same target replaces the entry.
  if (kind == CTF_K_POINTER) {
    bool child = (dict->ctf_flags & CTF_DICT_CHILD) != 0;
    bool own = child ? ctf_type_in_child_range(dict, ref) : ctf_type_isparent(dict, ref);
    uint32_t index = ctf_type_to_index(dict, ref);
    if (own && index < dict->ctf_type_count && index < dict->ctf_pointer_table_len)
      dict->ctf_pointer_table[index] = ctf_type_to_index(dict, id);
  }
  return id;
}

ctf_id_t ctf_add_pointer_type(ctf_dict* dict, int flag, ctf_id_t ref) {
  return add_reference_type(dict, flag, ref, CTF_K_POINTER);
}
ctf_id_t ctf_add_volatile_type(ctf_dict* dict, int flag, ctf_id_t ref) {
  return add_reference_type(dict, flag, ref, CTF_K_VOLATILE);
}
ctf_id_t ctf_add_const_type(ctf_dict* dict, int flag, ctf_id_t ref) {
  return add_reference_type(dict, flag, ref, CTF_K_CONST);
}
ctf_id_t ctf_add_restrict_type(ctf_dict* dict, int flag, ctf_id_t ref) {
  return add_reference_type(dict, flag, ref, CTF_K_RESTRICT);
}

ctf_id_t ctf_add_slice_type(ctf_dict* dict, int flag, ctf_id_t ref, const ctf_encoding* enc) {
  if (!enc) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // Offset and bit count must each fit in 8 bits, at most 255.
  if (enc->cte_bits > 255 || enc->cte_offset > 255) return ctf_set_typed_errno(dict, CTF_ERR_SLICE_OVERFLOW);
  if (ref == CTF_ERR) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // The referenced type must resolve to an integer, float or enum.
  if (ref != 0) {
    if (!type_exists(dict, ref)) return CTF_ERR;
    ctf_id_t resolved = ctf_resolve_type(dict, ref);
    if (resolved == CTF_ERR) return CTF_ERR;
    int kind = ctf_kind_of(dict, resolved);
    if (kind != CTF_K_INTEGER && kind != CTF_K_FLOAT && kind != CTF_K_ENUM)
      return ctf_set_typed_errno(dict, CTF_ERR_NOT_INTFP);
  }
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, nullptr, CTF_K_SLICE, CTF_SLICE_SIZE, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_SLICE, flag, 0);
  // The entry holds the referenced ID, then the offset and bit count as 16-bit fields. The size
  // word comes from the bit count, as for integers.
  dtd->dtd_size_or_type = encoded_size(enc->cte_bits);
  ctf_put_u32(dtd->dtd_vlen, ref);
  ctf_put_u16(dtd->dtd_vlen + 4, static_cast<uint16_t>(enc->cte_offset));
  ctf_put_u16(dtd->dtd_vlen + 6, static_cast<uint16_t>(enc->cte_bits));
  return id;
}

static void put_array(unsigned char* p, const ctf_array_info* info) {
  // The three 32-bit words in order: contents, index, element count.
  ctf_put_u32(p, info->ctr_contents);
  ctf_put_u32(p + 4, info->ctr_index);
  ctf_put_u32(p + 8, info->ctr_nelems);
}

ctf_id_t ctf_add_array(ctf_dict* dict, int flag, const ctf_array_info* info) {
  if (!info) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // Contents may be 0. The index type must exist and must not be a forward.
  if (info->ctr_contents != 0 && !type_exists(dict, info->ctr_contents)) return CTF_ERR;
  if (!type_exists(dict, info->ctr_index)) return CTF_ERR;
  if (ctf_kind_of(dict, info->ctr_index) == CTF_K_FORWARD) {
    ctf_record_diagnostic(dict, 0, CTF_ERR_INCOMPLETE, "ctf_add_array: index type %lx is incomplete",
                          static_cast<unsigned long>(info->ctr_index));
    return ctf_set_typed_errno(dict, CTF_ERR_INCOMPLETE);
  }
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, nullptr, CTF_K_ARRAY, CTF_ARRAY_SIZE, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_ARRAY, flag, 0);
  dtd->dtd_size_or_type = 0;
  put_array(dtd->dtd_vlen, info);
  return id;
}

static ctf_dict* owner_dict(ctf_dict* dict, ctf_id_t type) { return ctf_owner_of_type(dict, type); }

// Overwrites an array's entry in place. Both the dict and the owner of the type must be writable,
// and the owner is marked dirty.
int ctf_set_array_info(ctf_dict* dict, ctf_id_t type, const ctf_array_info* info) {
  ctf_dict* owner = owner_dict(dict, type);
  if (!writable(dict) || !writable(owner)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  ctf_dtdef* dtd = ctf_dyn_type_lookup(dict, type);
  if (!dtd || ctf_info_kind(dtd->dtd_info) != CTF_K_ARRAY || !info) return ctf_set_errno(dict, CTF_ERR_BAD_ID);
  put_array(dtd->dtd_vlen, info);
  owner->ctf_flags |= CTF_DICT_DIRTY;
  return 0;
}

ctf_id_t ctf_add_function_type(ctf_dict* dict, int flag, const ctf_func_info* info, const ctf_id_t* args) {
  // CTF_FUNC_VARARG is the only flag allowed.
  if (!info || (info->ctc_flags & ~CTF_FUNC_VARARG) != 0) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  if (!args && info->ctc_argc != 0) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  if (info->ctc_return != 0 && !type_exists(dict, info->ctc_return)) return CTF_ERR;
  uint32_t vararg = info->ctc_flags & CTF_FUNC_VARARG;
  if (uint64_t{info->ctc_argc} + vararg > CTF_MAX_VLEN) return ctf_set_typed_errno(dict, 132);
  uint32_t vlen = info->ctc_argc + vararg;
  ctf_dtdef* dtd = nullptr;
  // vlen counts the arguments plus one slot when variadic, and the buffer is padded to an even
  // number of 4-byte slots. For example, 2 arguments plus varargs gives vlen 3 and 16 bytes: slot
  // 2 is the zero marker and slot 3 the pad.
  ctf_id_t id = add_type_record(dict, flag, nullptr, CTF_K_FUNCTION, 4 * (size_t{vlen} + (vlen & 1)), &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_FUNCTION, flag, vlen);
  dtd->dtd_size_or_type = info->ctc_return;
  for (uint32_t i = 0; i < info->ctc_argc; i++) {
    // A missing argument type leaves the partly built function behind.
    if (args[i] != 0 && !type_exists(dict, args[i])) return CTF_ERR;
    ctf_put_u32(dtd->dtd_vlen + 4 * size_t{i}, args[i]);
  }
  return id;  // the variable-argument marker and the pad are the zeroed tail
}

// A struct, union or enum; a forward of the name in its namespace becomes it.
static ctf_id_t add_tagged(ctf_dict* dict, int flag, const char* name, uint32_t kind, size_t vlen_bytes,
                           ctf_dtdef** out) {
  // A forward of the name in this kind's namespace, owned by this dict, becomes the new type. Its
  // entry buffer is replaced by a zeroed one, and the caller rewrites its info and size. The ID
  // stays the same, so everything that referred to the forward now reaches the full type, and the
  // name table needs no change.
  if (name && *name && writable(dict)) {
    ctf_id_t prior = ctf_named_type_in_kind(dict, kind, name);
    ctf_dtdef* fwd = prior ? ctf_dyn_type_lookup(dict, prior) : nullptr;
    if (fwd && ctf_info_kind(fwd->dtd_info) == CTF_K_FORWARD && ctf_owner_of_type(dict, prior) == dict) {
      if (flag != CTF_ADD_ROOT && flag != CTF_ADD_NONROOT) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
      unsigned char* buffer = static_cast<unsigned char*>(calloc(1, vlen_bytes));
      if (!buffer) return ctf_set_typed_errno(dict, CTF_SYS_EAGAIN);
      free(fwd->dtd_vlen);
      fwd->dtd_vlen = buffer;
      fwd->dtd_vlen_alloc = vlen_bytes;
      dict->ctf_flags |= CTF_DICT_DIRTY;
      *out = fwd;
      return prior;
    }
  }
  return add_type_record(dict, flag, name, kind, vlen_bytes, out);
}

// Room for sixteen members unless the caller knows how many will come.
static ctf_id_t add_sou(ctf_dict* dict, int flag, const char* name, uint64_t size, uint32_t kind,
                        size_t room = 16 * CTF_LMEMBER_SIZE) {
  // Size 0, as the plain adders give, is raised by ctf_add_member_offset as members arrive.
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_tagged(dict, flag, name, kind, room, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(kind, flag, 0);
  ctf_dtd_set_lsize(dtd, size);
  return id;
}

ctf_id_t ctf_add_struct_of_size(ctf_dict* dict, int flag, const char* name, uint64_t size) {
  return add_sou(dict, flag, name, size, CTF_K_STRUCT);
}
ctf_id_t ctf_add_union_of_size(ctf_dict* dict, int flag, const char* name, uint64_t size) {
  return add_sou(dict, flag, name, size, CTF_K_UNION);
}
ctf_id_t ctf_add_sou_with_room(ctf_dict* dict, int flag, const char* name, uint64_t size, uint32_t kind,
                               uint32_t members) {
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return ctf_set_typed_errno(dict, CTF_ERR_NOT_SOU);
  // Room for at least one member, even when members is 0.
  return add_sou(dict, flag, name, size, kind, size_t{std::max<uint32_t>(members, 1)} * CTF_LMEMBER_SIZE);
}
ctf_id_t ctf_add_struct_type(ctf_dict* dict, int flag, const char* name) {
  return add_sou(dict, flag, name, 0, CTF_K_STRUCT);
}
ctf_id_t ctf_add_union_type(ctf_dict* dict, int flag, const char* name) {
  return add_sou(dict, flag, name, 0, CTF_K_UNION);
}

ctf_id_t ctf_add_enum_type(ctf_dict* dict, int flag, const char* name) {
  ctf_dtdef* dtd = nullptr;
  // 128 bytes gives room for 16 enumerators of 8 bytes each. The enum's size is the data model's
  // int size.
  ctf_id_t id = add_tagged(dict, flag, name, CTF_K_ENUM, 128, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_ENUM, flag, 0);
  dtd->dtd_size_or_type = static_cast<uint32_t>(dict->ctf_model->int_size);
  return id;
}

// Reuses the enum of that name, or adds one (which promotes a forward of the name), then returns a
// slice over it carrying the encoding. A type of that name of any other kind is refused with
// CTF_ERR_NOT_INTFP.
ctf_id_t ctf_add_enum_with_encoding(ctf_dict* dict, int flag, const char* name, const ctf_encoding* encoding) {
  ctf_id_t enum_type = 0;
  if (name && *name) {
    ctf_id_t prior = ctf_named_type_in_kind(dict, CTF_K_ENUM, name);
    if (prior) {
      int kind = ctf_kind_unsliced(dict, prior);
      if (kind == CTF_K_ENUM)
        enum_type = prior;
      else if (kind != CTF_K_FORWARD)
        return ctf_set_typed_errno(dict, CTF_ERR_NOT_INTFP);
    }
  }
  if (!enum_type) enum_type = ctf_add_enum_type(dict, flag, name);
  if (enum_type == CTF_ERR) return CTF_ERR;
  return ctf_add_slice_type(dict, flag, enum_type, encoding);
}

ctf_id_t ctf_add_forward_type(ctf_dict* dict, int flag, const char* name, uint32_t kind) {
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM)
    return ctf_set_typed_errno(dict, CTF_ERR_NOT_SUE);
  if (!name || !*name) return ctf_set_typed_errno(dict, CTF_ERR_NAME_EMPTY);
  // Any type already in the namespace is returned, even a complete struct, so a forward never
  // shadows one.
  if (ctf_id_t prior = ctf_named_type_in_kind(dict, kind, name)) return prior;
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, name, kind, 0, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  // The size word keeps the forwarded kind. The name was entered under that kind's namespace by
  // add_type_record.
  dtd->dtd_info = ctf_type_info(CTF_K_FORWARD, flag, 0);
  dtd->dtd_size_or_type = kind;
  return id;
}

ctf_id_t ctf_add_unknown(ctf_dict* dict, int flag, const char* name) {
  // A root named unknown type reuses an unknown type of the name in the shared namespace. Any
  // other type of that name, a typedef for example, is a conflict.
  if (flag == CTF_ADD_ROOT && name && *name) {
    if (ctf_id_t prior = ctf_named_type_in_kind(dict, CTF_K_UNKNOWN, name)) {
      if (ctf_kind_unsliced(dict, prior) == CTF_K_UNKNOWN) return prior;
      ctf_record_diagnostic(dict, 0, CTF_ERR_CONFLICT,
                            "ctf_add_unknown: cannot add unknown type named %s: type of this name already defined",
                            name);
      return ctf_set_typed_errno(dict, CTF_ERR_CONFLICT);
    }
  }
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, name, CTF_K_UNKNOWN, 0, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_UNKNOWN, flag, 0);
  dtd->dtd_size_or_type = 0;
  return id;
}

ctf_id_t ctf_add_typedef_type(ctf_dict* dict, int flag, const char* name, ctf_id_t ref) {
  if (ref == CTF_ERR) return ctf_set_typed_errno(dict, CTF_SYS_EINVAL);
  // A typedef must be named. Its target may be 0.
  if (!name || !*name) return ctf_set_typed_errno(dict, CTF_ERR_NAME_EMPTY);
  if (ref != 0 && !type_exists(dict, ref)) return CTF_ERR;
  ctf_dtdef* dtd = nullptr;
  ctf_id_t id = add_type_record(dict, flag, name, CTF_K_TYPEDEF, 0, &dtd);
  if (id == CTF_ERR) return CTF_ERR;
  dtd->dtd_info = ctf_type_info(CTF_K_TYPEDEF, flag, 0);
  dtd->dtd_size_or_type = ref;
  return id;
}

// ---------------------------------------------------------------- members

// Makes room for one more entry of entry_size bytes, doubling the buffer; the
// pending name locations of the entries move with it.
static int grow_vlen(ctf_dict* owner, ctf_dtdef* dtd, uint32_t vlen, size_t entry_size) {
  // Grows by doubling, starting at 8 entries. For example, 16-byte entries with 256 bytes
  // allocated and vlen 16 need 272 bytes, so the buffer grows to 512.
  size_t need = (size_t{vlen} + 1) * entry_size;
  if (need <= dtd->dtd_vlen_alloc) return 0;
  size_t old_size = dtd->dtd_vlen_alloc;
  size_t new_size = old_size ? old_size * 2 : entry_size * 8;
  while (new_size < need) new_size *= 2;
  unsigned char* old_buf = dtd->dtd_vlen;
  uintptr_t old_address = reinterpret_cast<uintptr_t>(old_buf);
  unsigned char* buf = static_cast<unsigned char*>(realloc(old_buf, new_size));
  if (!buf) return ctf_set_errno(owner, CTF_SYS_ENOMEM);
  // The new tail is zeroed, so an entry whose name is not yet written reads 0.
  memset(buf + old_size, 0, new_size - old_size);
  dtd->dtd_vlen = buf;
  dtd->dtd_vlen_alloc = new_size;
  // The distance is taken from integer addresses, because the old pointer may not be used after
  // realloc.
  ptrdiff_t distance = static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(buf) - old_address);
  if (distance != 0 && old_address) {
    // Each named entry's name word was registered with the atoms as a pending location, so each
    // one is moved by the same distance. Entries with 0 have no registration.
    for (uint32_t i = 0; i < vlen; i++) {
      uint32_t* location = reinterpret_cast<uint32_t*>(buf + i * entry_size);
      if (ctf_get_u32(location) != 0 && ctf_atom_move_pending(owner, location, distance) < 0) return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- entry names

// Below this many entries the duplicate check scans them; from there on it
// asks the type's name set, built from the entries on first need.
constexpr uint32_t CTF_ENTRY_NAME_SET_FROM = 16;

// The name of entry i (entry_size bytes each, the name reference first).
static const char* entry_name(ctf_dict* owner, const ctf_dtdef* dtd, uint32_t i, size_t entry_size) {
  // The name offset is the entry's first 32-bit word.
  return ctf_name_raw(owner, ctf_get_u32(dtd->dtd_vlen + entry_size * i));
}

// Whether one of the first vlen entries of dtd is called name.
static bool has_entry_name(ctf_dict* owner, ctf_dtdef* dtd, uint32_t vlen, size_t entry_size, const char* name) {
  // Below 16 entries the names are scanned. At 16 or more, the set is built once from all existing
  // entries and used from then on. For example, adding the 17th member, at vlen 16, builds a set
  // of 16 names.
  if (!dtd->dtd_entry_names) {
    if (vlen < CTF_ENTRY_NAME_SET_FROM) {
      for (uint32_t i = 0; i < vlen; i++) {
        const char* existing = entry_name(owner, dtd, i, entry_size);
        if (existing && strcmp(existing, name) == 0) return true;
      }
      return false;
    }
    dtd->dtd_entry_names = new ctf_entry_names;
    dtd->dtd_entry_names->names.reserve(size_t{vlen} * 2);
    for (uint32_t i = 0; i < vlen; i++)
      if (const char* existing = entry_name(owner, dtd, i, entry_size)) dtd->dtd_entry_names->names.emplace(existing);
  }
  return dtd->dtd_entry_names->names.count(name) != 0;
}

// Records the name of entry i, just written, once dtd keeps a name set.
static void note_entry_name(ctf_dict* owner, ctf_dtdef* dtd, uint32_t i, size_t entry_size) {
  // Entries written before the set existed are already in it, because it is built from all entries
  // at creation.
  if (!dtd->dtd_entry_names) return;
  if (const char* name = entry_name(owner, dtd, i, entry_size)) dtd->dtd_entry_names->names.emplace(name);
}

int ctf_add_enum_value(ctf_dict* dict, ctf_id_t enum_type, const char* name, int32_t value) {
  ctf_dict* owner = owner_dict(dict, enum_type);
  if (!name) return ctf_set_errno(dict, CTF_SYS_EINVAL);
  if (!writable(dict) || !writable(owner)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  ctf_dtdef* dtd = ctf_dyn_type_lookup(dict, enum_type);
  if (!dtd) return ctf_set_errno(dict, CTF_ERR_BAD_ID);
  if (ctf_info_kind(dtd->dtd_info) != CTF_K_ENUM) return ctf_set_errno(dict, CTF_ERR_NOT_ENUM);
  uint32_t vlen = ctf_info_vlen(dtd->dtd_info);
  // The entry buffer is grown before the duplicate check, so a refused name still leaves the
  // larger buffer in place.
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(dict, CTF_ERR_TYPE_FULL);
  if (grow_vlen(owner, dtd, vlen, CTF_ENUM_SIZE) < 0) return ctf_set_errno(dict, ctf_last_error(owner));
  if (has_entry_name(owner, dtd, vlen, CTF_ENUM_SIZE, name)) return ctf_set_errno(dict, CTF_ERR_DUPLICATE);
  // Each entry is 8 bytes: the name offset, then the value. An empty name takes no atom and leaves
  // the name word 0.
  uint32_t* location = reinterpret_cast<uint32_t*>(dtd->dtd_vlen + 8 * size_t{vlen});
  if (*name) {
    uint32_t offset = ctf_atom_add_pending(owner, name, location);
    if (offset == 0) return ctf_set_errno(dict, CTF_SYS_ENOMEM);
    ctf_put_u32(location, offset);
  }
  note_entry_name(owner, dtd, vlen, CTF_ENUM_SIZE);
  ctf_put_u32(dtd->dtd_vlen + 8 * size_t{vlen} + 4, static_cast<uint32_t>(value));
  // The info word is rewritten with the root flag kept and the entry count raised by one.
  dtd->dtd_info = ctf_type_info(CTF_K_ENUM, ctf_info_is_root(dtd->dtd_info), vlen + 1);
  owner->ctf_flags |= CTF_DICT_DIRTY;
  return 0;
}

// A member entry holds the name at +0, the offset's high word at +4, the type at +8 and the
// offset's low word at +12.
static uint64_t member_offset_at(const ctf_dtdef* dtd, uint32_t i) {
  const unsigned char* p = dtd->dtd_vlen + CTF_LMEMBER_SIZE * size_t{i};
  return uint64_t{ctf_get_u32(p + 4)} << 32 | ctf_get_u32(p + 12);
}

// Size and alignment of a type that is its own resolution and whose record
// settles both (what ctf_size_of and ctf_align_of would answer, from one read
// of the record); false, with nothing changed but perhaps the error, for any
// other type.
static bool direct_layout(ctf_dict* dict, ctf_id_t type, int64_t* size, int64_t* align) {
  // Kinds whose size or alignment depend on another type return false, so the caller asks
  // ctf_size_of and ctf_align_of. A record size too large for int64_t also falls back.
  if (type == 0) return false;
  ctf_dict* owner = dict;
  ctf_type_view v;
  if (!ctf_type_record_of(&owner, type, &v)) return false;
  switch (v.ctv_kind) {
    case CTF_K_POINTER:
      *size = *align = dict->ctf_model->pointer;
      return true;
    case CTF_K_FUNCTION:
      *size = 0;
      *align = dict->ctf_model->pointer;
      return true;
    case CTF_K_ENUM:
      *size = *align = dict->ctf_model->int_size;
      return true;
    case CTF_K_UNKNOWN:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
    case CTF_K_ARRAY:
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_FORWARD:
      return false;
    default:
      if (v.ctv_size > uint64_t{INT64_MAX}) return false;
      *size = *align = static_cast<int64_t>(v.ctv_size);
      return true;
  }
}

// Size and alignment of a member type; a type that is not representable or
// incomplete counts as 0 and 0.  False on any other failure.  The alignment
// is asked only when it places the member: a struct's alignment is that of
// its first member, found through every struct held by value, and a long
// chain of those must not stop a member whose offset is given.
static bool member_layout(ctf_dict* dict, ctf_id_t type, bool placing, int64_t* size, int64_t* align,
                          bool* incomplete) {
  *incomplete = false;
  if (direct_layout(dict, type, size, align)) return true;
  *size = ctf_size_of(dict, type);
  *align = 0;
  int err = *size < 0 ? ctf_last_error(dict) : 0;
  if (!err && placing) {
    *align = ctf_align_of(dict, type);
    err = *align < 0 ? ctf_last_error(dict) : 0;
  }
  if (!err) return true;
  *size = *align = 0;
  // A non-representable member type counts as size 0 with its error cleared. An incomplete one is
  // flagged for the caller, which refuses it only when it must be placed.
  if (err == CTF_ERR_NON_REPRESENTABLE) {
    dict->ctf_error = 0;
    return true;
  }
  if (err == CTF_ERR_INCOMPLETE) {
    *incomplete = true;
    return true;
  }
  return false;
}

int ctf_add_member_offset(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type, uint64_t bit_offset) {
  ctf_dict* owner = owner_dict(dict, sou);
  // A member added to a parent's struct through a child must not have a child-range type.
  if (owner != dict && ctf_type_in_child_range(dict, type)) return ctf_set_errno(dict, CTF_ERR_BAD_ID);
  if (!writable(dict) || !writable(owner)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  ctf_dtdef* dtd = ctf_dyn_type_lookup(dict, sou);
  if (!dtd) return ctf_set_errno(dict, CTF_ERR_BAD_ID);
  // An empty name is treated as no name: it takes no duplicate check and no atom.
  if (name && !*name) name = nullptr;
  uint32_t kind = ctf_info_kind(dtd->dtd_info);
  uint32_t root = ctf_info_is_root(dtd->dtd_info);
  uint32_t vlen = ctf_info_vlen(dtd->dtd_info);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return ctf_set_errno(dict, CTF_ERR_NOT_SOU);
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(dict, CTF_ERR_TYPE_FULL);
  if (grow_vlen(owner, dtd, vlen, CTF_LMEMBER_SIZE) < 0) return ctf_set_errno(dict, ctf_last_error(owner));
  if (name && has_entry_name(owner, dtd, vlen, CTF_LMEMBER_SIZE, name)) return ctf_set_errno(dict, CTF_ERR_DUPLICATE);
  int64_t msize, malign;
  bool incomplete;
  // Alignment is needed only for a struct member after the first one whose offset is not given.
  // uint64_t(-1) means "place after the previous member".
  bool placing = kind == CTF_K_STRUCT && vlen != 0 && bit_offset == uint64_t(-1);
  if (!member_layout(dict, type, placing, &msize, &malign, &incomplete)) return -1;

  uint64_t ssize = ctf_dtd_size(dtd);
  uint64_t offset;
  // A union member, or a struct's first member, sits at offset 0. The size becomes the larger of
  // the current size and the member's size.
  if (kind == CTF_K_UNION || vlen == 0) {
    offset = 0;
    ssize = ssize > uint64_t(msize) ? ssize : uint64_t(msize);
  } else if (bit_offset == uint64_t(-1)) {
    const unsigned char* prev = dtd->dtd_vlen + CTF_LMEMBER_SIZE * size_t{vlen - 1};
    ctf_id_t prev_type = ctf_get_u32(prev + 8);
    uint64_t prev_offset = member_offset_at(dtd, vlen - 1);
    ctf_id_t prev_resolved = ctf_resolve_type(dict, prev_type);
    if (prev_resolved == CTF_ERR) return -1;
    if (incomplete) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_INCOMPLETE,
                            "ctf_add_member_offset: cannot add member %s of incomplete type %lx to struct %lx "
                            "without specifying explicit offset\n",
                            name ? name : "(unnamed member)", static_cast<unsigned long>(type),
                            static_cast<unsigned long>(sou));
      return ctf_set_errno(dict, CTF_ERR_INCOMPLETE);
    }
    ctf_encoding enc;
    uint64_t end;
    // The previous member ends at its offset plus its encoded bits for an integer, float or slice,
    // and otherwise at its offset plus 8 times its size. For example, a 32-bit int at bit 0 ends
    // at 32, which is 4 bytes. An 8-byte member aligned to 8 then goes to byte 8 (offset 64), and
    // the size becomes 16.
    if (ctf_encoding_of(dict, prev_type, &enc) == 0) {
      end = prev_offset + enc.cte_bits;
    } else {
      int64_t prev_size = ctf_size_of(dict, prev_resolved);
      if (prev_size < 0) {
        const char* prev_name = ctf_name_raw(owner, ctf_get_u32(prev));
        ctf_record_diagnostic(dict, 0, CTF_ERR_INCOMPLETE,
                              "ctf_add_member_offset: cannot add member %s of type %lx to struct %lx without "
                              "specifying explicit offset after member %s of type %lx, which is an incomplete type\n",
                              name ? name : "(unnamed member)", static_cast<unsigned long>(type),
                              static_cast<unsigned long>(sou), prev_name && *prev_name ? prev_name : "(unnamed member)",
                              static_cast<unsigned long>(prev_type));
        return ctf_set_errno(dict, CTF_ERR_INCOMPLETE);
      }
      end = prev_offset + 8 * uint64_t(prev_size);
    }
    uint64_t bytes = (end + 7) / 8;
    uint64_t align = malign > 0 ? uint64_t(malign) : 1;
    bytes = (bytes + align - 1) / align * align;
    offset = bytes * 8;
    ssize = bytes + uint64_t(msize);
  } else {
    // An explicit offset only grows the size, to cover the member's end in whole bytes, and never
    // shrinks it.
    offset = bit_offset;
    uint64_t end = uint64_t(msize) + bit_offset / 8;
    ssize = ssize > end ? ssize : end;
  }

  unsigned char* entry = dtd->dtd_vlen + CTF_LMEMBER_SIZE * size_t{vlen};
  if (name) {
    uint32_t name_offset = ctf_atom_add_pending(owner, name, reinterpret_cast<uint32_t*>(entry));
    if (name_offset == 0) return ctf_set_errno(dict, CTF_SYS_ENOMEM);
    ctf_put_u32(entry, name_offset);
  }
  // The name set is updated only after the name's atom exists, so a failure does not leave a name
  // recorded for an entry that was never written.
  note_entry_name(owner, dtd, vlen, CTF_LMEMBER_SIZE);
  ctf_put_u32(entry + 4, static_cast<uint32_t>(offset >> 32));
  ctf_put_u32(entry + 8, type);
  ctf_put_u32(entry + 12, static_cast<uint32_t>(offset));
  dtd->dtd_info = ctf_type_info(kind, root, vlen + 1);
  ctf_dtd_set_lsize(dtd, ssize);
  owner->ctf_flags |= CTF_DICT_DIRTY;
  return 0;
}

int ctf_add_member_aligned(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type) {
  return ctf_add_member_offset(dict, sou, name, type, uint64_t(-1));
}

int ctf_add_member_with_encoding(ctf_dict* dict, ctf_id_t sou, const char* name, ctf_id_t type, uint64_t bit_offset,
                                 const ctf_encoding* encoding) {
  // The base type must have a dynamic record and be an integer, float or enum. A non-root slice
  // carrying the encoding is added, and the member takes the slice's type.
  if (!ctf_dyn_type_lookup(dict, type)) return ctf_set_errno(dict, CTF_ERR_BAD_ID);
  int kind = ctf_kind_of(dict, type);
  if (kind != CTF_K_INTEGER && kind != CTF_K_FLOAT && kind != CTF_K_ENUM) return ctf_set_errno(dict, CTF_ERR_NOT_INTFP);
  ctf_id_t slice = ctf_add_slice_type(dict, CTF_ADD_NONROOT, type, encoding);
  if (slice == CTF_ERR) return -1;
  return ctf_add_member_offset(dict, sou, name, slice, bit_offset);
}

// ---------------------------------------------------------------- variables and symbols

int ctf_define_variable(ctf_dict* dict, const char* name, ctf_id_t type) {
  if (!writable(dict)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  if (!name) return ctf_set_errno(dict, CTF_SYS_EINVAL);
  // Variable names are unique within the dict.
  if (ctf_dyn_var_lookup(dict, name)) return ctf_set_errno(dict, CTF_ERR_DUPLICATE);
  if (!type_exists(dict, type)) return -1;
  // The type must exist and be representable.
  if (ctf_resolve_type(dict, type) == CTF_ERR && ctf_last_error(dict) == CTF_ERR_NON_REPRESENTABLE) return -1;
  ctf_dvdef* dvd = static_cast<ctf_dvdef*>(calloc(1, sizeof(ctf_dvdef)));
  char* copy = dvd ? strdup(name) : nullptr;
  if (!copy) {
    free(dvd);
    return ctf_set_errno(dict, CTF_SYS_EAGAIN);
  }
  dvd->dvd_name = copy;
  dvd->dvd_type = type;
  // Stamping the variable with the current snapshot count lets ctf_roll_back remove variables
  // defined after a snapshot.
  dvd->dvd_snapshots = dict->ctf_snapshot_count;
  if (ctf_dynhash_put(dict->ctf_dyn_vars, copy, dvd) != 0) {
    dvd_release(dvd);
    return ctf_set_errno(dict, CTF_SYS_ENOMEM);
  }
  ctf_list_append(&dict->ctf_dyn_var_list, dvd);
  dict->ctf_flags |= CTF_DICT_DIRTY;
  return 0;
}

int ctf_add_symbol_type(ctf_dict* dict, int is_function, const char* name, ctf_id_t type) {
  if (!writable(dict)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  if (!name) return ctf_set_errno(dict, CTF_SYS_EINVAL);
  // A symbol name is unique across the object and function tables together.
  if (ctf_dynhash_get(dict->ctf_obj_types, name) || ctf_dynhash_get(dict->ctf_func_types, name))
    return ctf_set_errno(dict, CTF_ERR_DUPLICATE);
  if (!type_exists(dict, type)) return -1;
  if (is_function && ctf_kind_of(dict, type) != CTF_K_FUNCTION) return ctf_set_errno(dict, CTF_ERR_NOT_FUNC);
  char* copy = strdup(name);
  ctf_dynhash* table = is_function ? dict->ctf_func_types : dict->ctf_obj_types;
  // The name copy is the table's key, and the table frees it.
  if (!copy || ctf_dynhash_put(table, copy, int_key(type)) != 0) {
    free(copy);
    return ctf_set_errno(dict, CTF_SYS_ENOMEM);
  }
  dict->ctf_flags |= CTF_DICT_DIRTY;
  return 0;
}

int ctf_add_object_symbol(ctf_dict* dict, const char* name, ctf_id_t type) {
  return ctf_add_symbol_type(dict, 0, name, type);
}
int ctf_add_function_symbol(ctf_dict* dict, const char* name, ctf_id_t type) {
  return ctf_add_symbol_type(dict, 1, name, type);
}

// ---------------------------------------------------------------- snapshots

ctf_snapshot_id ctf_take_snapshot(ctf_dict* dict) {
  // The ID packs the snapshot count into the high 32 bits and the type count into the low 32. For
  // example, count 3 with 10 types gives (3 << 32) | 10. Afterwards the count is 4, so variables
  // defined from then on are stamped above 3.
  ctf_snapshot_id id = uint64_t{dict->ctf_snapshot_count} << 32 | dict->ctf_type_count;
  dict->ctf_snapshot_count++;
  return id;
}

// Forgets a dynamic type: its name in its namespace, its string refs, its
// pointer-table entry and its record.
static void delete_type(ctf_dict* dict, ctf_dtdef* dtd) {
  uint32_t kind = ctf_info_kind(dtd->dtd_info);
  // A forward's name lives in the forwarded kind's namespace. The entry is dropped only when it
  // maps to this very type, so another type of the same name keeps its entry.
  const char* name = dtd->dtd_name ? ctf_name_raw(dict, dtd->dtd_name) : nullptr;
  if (name && *name) {
    uint32_t ns_kind = kind == CTF_K_FORWARD ? dtd->dtd_size_or_type : kind;
    ctf_dynhash* table = ctf_names_of_kind(dict, ns_kind)->ctn_writable;
    if (table && ctf_dynhash_get(table, name) == int_key(dtd->dtd_type)) ctf_dynhash_drop(table, name);
    ctf_atom_remove_ref(dict, name, &dtd->dtd_name);
  }
  size_t entry = kind == CTF_K_ENUM                              ? CTF_ENUM_SIZE
                 : (kind == CTF_K_STRUCT || kind == CTF_K_UNION) ? CTF_LMEMBER_SIZE
                                                                 : 0;
  if (entry) {
    uint32_t vlen = ctf_info_vlen(dtd->dtd_info);
    for (uint32_t i = 0; i < vlen; i++) {
      uint32_t* location = reinterpret_cast<uint32_t*>(dtd->dtd_vlen + entry * i);
      const char* member = ctf_name_raw(dict, ctf_get_u32(location));
      if (member) ctf_atom_remove_ref(dict, member, location);
    }
  }
  // The pointer-table slot is cleared only when it still names this pointer.
  if (kind == CTF_K_POINTER) {
    uint32_t target = ctf_type_to_index(dict, dtd->dtd_size_or_type);
    uint32_t self = ctf_type_to_index(dict, dtd->dtd_type);
    if (target < dict->ctf_pointer_table_len && dict->ctf_pointer_table[target] == self)
      dict->ctf_pointer_table[target] = 0;
  }
  dict->ctf_dyn_types->erase(dtd->dtd_type, ctf_type_to_index(dict, dtd->dtd_type));
  ctf_list_delete(&dict->ctf_dyn_type_list, dtd);
  dtd_free(dtd);
}

// Snapshots at or below the last update point cannot be rolled back to. Types with an index above
// the snapshot's type count are deleted from the list's tail, and variables stamped above the
// snapshot count are dropped. Both counts are then restored, and the dirty flag is cleared when
// the snapshot count is back to the update point.
int ctf_roll_back(ctf_dict* dict, ctf_snapshot_id id) {
  if (!writable(dict)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  uint32_t snapshot = static_cast<uint32_t>(id >> 32);
  uint32_t type_count = static_cast<uint32_t>(id);
  if (snapshot <= dict->ctf_snapshot_at_update) return ctf_set_errno(dict, CTF_ERR_OVER_ROLLBACK);
  // The list is in ascending ID order: the doomed types are its tail.
  ctf_dtdef* dtd = reinterpret_cast<ctf_dtdef*>(dict->ctf_dyn_type_list.l_prev);
  while (dtd && ctf_type_to_index(dict, dtd->dtd_type) > type_count) {
    // The previous link is read before the record is deleted.
    ctf_dtdef* prev = reinterpret_cast<ctf_dtdef*>(reinterpret_cast<ctf_list*>(dtd)->l_prev);
    delete_type(dict, dtd);
    dtd = prev;
  }
  ctf_dvdef* dvd = ctf_list_first<ctf_dvdef>(&dict->ctf_dyn_var_list);
  while (dvd) {
    ctf_dvdef* next = ctf_list_next(dvd);
    if (dvd->dvd_snapshots > snapshot) {
      ctf_list_delete(&dict->ctf_dyn_var_list, dvd);
      ctf_dynhash_drop(dict->ctf_dyn_vars, dvd->dvd_name);  // releases the record
    }
    dvd = next;
  }
  dict->ctf_type_count = type_count;
  dict->ctf_snapshot_count = snapshot;
  if (dict->ctf_snapshot_count == dict->ctf_snapshot_at_update) dict->ctf_flags &= ~CTF_DICT_DIRTY;
  return 0;
}

int ctf_discard_changes(ctf_dict* dict) {
  if (!(dict->ctf_flags & CTF_DICT_DIRTY)) return 0;
  // Rolls back to snapshot snapshot_at_update + 1 with the discard point as the type count. This
  // drops every variable stamped after that snapshot and every type added after the discard point.
  // A dict that is not dirty is left alone.
  return ctf_roll_back(dict, uint64_t{dict->ctf_snapshot_at_update + 1} << 32 | dict->ctf_discard_point);
}

int ctf_set_discard_point(ctf_dict* dict) {
  if (!writable(dict)) return ctf_set_errno(dict, CTF_ERR_READ_ONLY);
  // Types that exist now survive a later ctf_discard_changes.
  dict->ctf_discard_point = dict->ctf_type_count;
  return 0;
}
