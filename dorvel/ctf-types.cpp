// Type queries, the same for opened dicts (records in the type section) and
// writable ones (dynamic records): step iterators, resolution, kinds, sizes,
// alignment, encodings, arrays, functions, members, enumerators, comparison,
// compatibility and raw names.  Every walk over type chains is bounded, since
// a hostile dict may make them cyclic.
#include "dorvel/ctf-impl.h"

#include <cstdlib>
#include <cstring>

// Nesting through members (alignment, walking, member lookup, compatibility)
// stops here; no C type nests this deep, a cyclic dict does.
constexpr int max_nesting = 1024;

// An ID counts as parent-range when it is at most ctf_max_parent_type, and as child-range above
// it. For example, with ctf_max_parent_type 100, type 100 is parent-range and type 101 is
// child-range.
bool ctf_type_isparent(const ctf_dict* dict, ctf_id_t type) { return type <= dict->ctf_max_parent_type; }
bool ctf_type_in_child_range(const ctf_dict* dict, ctf_id_t type) { return !ctf_type_isparent(dict, type); }

// Only a child dict that has a parent attached hands a parent-range ID over to that parent. Every
// other case returns the dict itself, including a parent-range ID in a child whose parent is
// missing.
ctf_dict* ctf_owner_of_type(ctf_dict* dict, ctf_id_t type) {
  if ((dict->ctf_flags & CTF_DICT_CHILD) && dict->ctf_parent_dict && ctf_type_isparent(dict, type))
    return dict->ctf_parent_dict;
  return dict;
}

// Upper bound on the length of any chain of distinct types reachable from dict.
static uint64_t chain_limit(const ctf_dict* dict) {
  // Counts the dict's own types, its parent's types and two more. A walk over distinct types
  // cannot take more steps than this, so a longer walk must have revisited a type.
  uint64_t n = uint64_t{dict->ctf_type_count} + 2;
  if (dict->ctf_parent_dict) n += dict->ctf_parent_dict->ctf_type_count;
  return n;
}

// Fills *out with the record of type. On success, *dictp becomes the dict that holds the record,
// which is the parent for a parent-range ID asked of a child. Errors are always set on the dict
// that was asked, never on the parent, and *dictp is left unchanged on failure. A non-child dict
// rejects child-range IDs outright.
bool ctf_type_record_of(ctf_dict** dictp, ctf_id_t type, ctf_type_view* out) {
  ctf_dict* asked = *dictp;
  ctf_dict* d = asked;
  bool child = (d->ctf_flags & CTF_DICT_CHILD) != 0;
  if (child && ctf_type_isparent(d, type)) {
    if (!d->ctf_parent_dict) return ctf_set_errno(asked, CTF_ERR_NO_PARENT), false;
    d = d->ctf_parent_dict;
  } else if (!child && !ctf_type_isparent(d, type)) {
    return ctf_set_errno(asked, CTF_ERR_BAD_ID), false;
  }
  // The index is taken in the owning dict, so a parent-range ID indexes the parent's tables.
  uint32_t index = ctf_type_to_index(d, type);
  // For a writable dict, the view points into the dynamic record's own vlen buffer. ctv_data_len
  // is then the allocated size of that buffer. Index 0 never names a type, so it is rejected even
  // when a dynamic record is found.
  if (d->ctf_flags & CTF_DICT_RDWR) {
    ctf_dtdef* dtd = ctf_dyn_type_of(d, type);
    if (!dtd || index == 0) return ctf_set_errno(asked, CTF_ERR_BAD_ID), false;
    out->ctv_type = type;
    out->ctv_name = dtd->dtd_name;
    out->ctv_kind = ctf_info_kind(dtd->dtd_info);
    out->ctv_root = ctf_info_is_root(dtd->dtd_info);
    out->ctv_vlen = ctf_info_vlen(dtd->dtd_info);
    out->ctv_size_or_type = dtd->dtd_size_or_type;
    out->ctv_size = ctf_dtd_size(dtd);
    out->ctv_data = dtd->dtd_vlen;
    out->ctv_data_len = dtd->dtd_vlen_alloc;
    out->ctv_dtd = dtd;
  } else {
    // In a section, ctf_type_offsets is indexed by type index, and index 0 and anything past
    // ctf_type_count are invalid.
    if (index == 0 || index > d->ctf_type_count || !d->ctf_type_offsets)
      return ctf_set_errno(asked, CTF_ERR_BAD_ID), false;
    const ctf_version_ops* ops = d->ctf_version_row;
    uint32_t offset = d->ctf_type_offsets[index];
    const uint8_t* p = d->ctf_buf + offset;
    // The parse of the fixed record may use only the bytes between its start and the start of the
    // string section.
    uint64_t avail = d->ctf_header->cth_stroff - offset;
    ctf_type_record r;
    if (!ops->size_and_length(p, avail, &r)) return ctf_set_errno(asked, CTF_ERR_CORRUPT), false;
    out->ctv_type = type;
    out->ctv_name = r.name;
    out->ctv_kind = ops->kind(r.info);
    out->ctv_root = ops->is_root(r.info);
    out->ctv_vlen = ops->vlen(r.info);
    out->ctv_size_or_type = r.size_or_type;
    out->ctv_size = r.size;
    // The version's ops decide how many bytes of variable data follow the fixed part, from the
    // kind, size and vlen. A negative answer marks a record they reject.
    int64_t vbytes = ops->vlen_bytes(d, out->ctv_kind, r.size, out->ctv_vlen);
    if (vbytes < 0) return ctf_set_errno(asked, CTF_ERR_CORRUPT), false;
    // The variable data starts immediately after the fixed part of the record.
    out->ctv_data = p + r.record_length;
    out->ctv_data_len = static_cast<uint64_t>(vbytes);
    out->ctv_dtd = nullptr;
  }
  *dictp = d;
  return true;
}

// The record of a type in a dict that must not change (queries that only read).
static bool record(ctf_dict* dict, ctf_id_t type, ctf_type_view* out, ctf_dict** owner = nullptr) {
  // Leaves the caller's dict pointer untouched and reports the owning dict only when asked for it.
  ctf_dict* d = dict;
  if (!ctf_type_record_of(&d, type, out)) return false;
  if (owner) *owner = d;
  return true;
}

bool ctf_struct_member_at(ctf_dict* dict, const ctf_type_view* sou, uint32_t n, ctf_member_rec* out) {
  // n must name an existing member, and its whole entry must lie inside the record's variable
  // data.
  if (!ctf_check(dict, n < sou->ctv_vlen)) return false;
  // Dynamic records always hold the long form; in a section the struct's size
  // decides, as it decides the length of the member data.
  bool long_form = sou->ctv_dtd || sou->ctv_size >= CTF_LSTRUCT_THRESH;
  uint64_t entry = long_form ? CTF_LMEMBER_SIZE : CTF_MEMBER_SIZE;
  // The bound is computed in 64 bits, so a large n cannot wrap it. For n = 2, the first three
  // entries must fit.
  if (!ctf_check(dict, (uint64_t{n} + 1) * entry <= sou->ctv_data_len)) return false;
  const unsigned char* p = sou->ctv_data + entry * n;
  out->name = ctf_get_u32(p);
  if (long_form) {
    // In the long form, the 64-bit offset is split into a high word at byte 4 and a low word at
    // byte 12, with the type between them. A high word of 1 and a low word of 8 give 0x100000008.
    out->offset = uint64_t{ctf_get_u32(p + 4)} << 32 | ctf_get_u32(p + 12);
    out->type = ctf_get_u32(p + 8);
  } else {
    out->offset = ctf_get_u32(p + 4);
    out->type = ctf_get_u32(p + 8);
  }
  return true;
}

// ---------------------------------------------------------------- iterators

static ctf_iterator* iterator_for(ctf_dict* dict, ctf_iterator** holder, ctf_iter_id func, int* err) {
  // The first call with an empty holder allocates an iterator bound to func and dict and stores it
  // in *holder. Later calls must pass the same func and dict. A mismatch sets *err and returns
  // nullptr, but leaves the iterator in place for the caller to free.
  ctf_iterator* it = *holder;
  if (!it) {
    it = ctf_iterator_new();
    if (!it) {
      *err = CTF_SYS_ENOMEM;
      return nullptr;
    }
    it->cti_func = func;
    it->cti_dict = dict;
    *holder = it;
    *err = 0;
    return it;
  }
  if (it->cti_func != func)
    *err = CTF_ERR_NEXT_WRONG_FUNC;
  else if (it->cti_dict != dict)
    *err = CTF_ERR_NEXT_WRONG_CONTAINER;
  else
    *err = 0;
  return *err ? nullptr : it;
}

// Clearing *holder makes the next call with it start a fresh iteration.
static void iterator_end(ctf_iterator** holder) {
  ctf_iterator_free(*holder);
  *holder = nullptr;
}

// Returns the next type in index order, skipping non-root types unless want_hidden is set. Records
// that cannot be read are passed over without an error. At the end, the iterator is freed, *holder
// is cleared and CTF_ERR is returned with CTF_ERR_NEXT_END.
ctf_id_t ctf_type_step(ctf_dict* dict, ctf_iterator** holder, int* root_out, int want_hidden) {
  int err;
  ctf_iterator* it = iterator_for(dict, holder, ctf_iter_identity(ctf_type_step), &err);
  if (!it) return ctf_set_typed_errno(dict, err);
  // An index of 0 means the iteration has not started. Type index 0 is never a type, so it begins
  // at 1.
  if (it->cti_index == 0) it->cti_index = 1;
  while (it->cti_index <= dict->ctf_type_count) {
    ctf_id_t id = ctf_index_to_type(dict, static_cast<uint32_t>(it->cti_index++));
    ctf_type_view v;
    if (!record(dict, id, &v)) continue;
    if (!v.ctv_root && !want_hidden) continue;
    if (root_out) *root_out = static_cast<int>(v.ctv_root);
    return id;
  }
  iterator_end(holder);
  return ctf_set_typed_errno(dict, CTF_ERR_NEXT_END);
}

// Positions the iterator, creating it if needed, so that the next ctf_type_step resumes at that
// type index. An index of 0 starts from the first type.
int ctf_type_step_start(ctf_dict* dict, ctf_iterator** holder, uint32_t index) {
  int err;
  ctf_iterator* it = iterator_for(dict, holder, ctf_iter_identity(ctf_type_step), &err);
  if (!it) return ctf_set_errno(dict, err);
  it->cti_index = index;
  return 0;
}

// A nonzero return from visit stops the walk and is passed back. The iterator is freed here
// because ctf_type_step frees it only on reaching the end. The function returns 0 only when the
// end was reached; any other error gives -1.
int ctf_type_each(ctf_dict* dict, int (*visit)(ctf_id_t, void*), void* arg) {
  ctf_iterator* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(dict, &it, nullptr, 0)) != CTF_ERR) {
    if (int rc = visit(id, arg)) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  return ctf_last_error(dict) == CTF_ERR_NEXT_END ? 0 : -1;
}

// The same as ctf_type_each, but non-root types are included and visit receives each type's root
// flag.
int ctf_type_each_all(ctf_dict* dict, int (*visit)(ctf_id_t, int, void*), void* arg) {
  ctf_iterator* it = nullptr;
  ctf_id_t id;
  int root = 0;
  while ((id = ctf_type_step(dict, &it, &root, 1)) != CTF_ERR) {
    if (int rc = visit(id, root, arg)) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  return ctf_last_error(dict) == CTF_ERR_NEXT_END ? 0 : -1;
}

ctf_id_t ctf_variable_step(ctf_dict* dict, ctf_iterator** holder, const char** name_out) {
  // A child without its parent is refused before any iterator is created, so *holder stays
  // untouched.
  if ((dict->ctf_flags & CTF_DICT_CHILD) && !dict->ctf_parent_dict) return ctf_set_typed_errno(dict, CTF_ERR_NO_PARENT);
  int err;
  ctf_iterator* it = iterator_for(dict, holder, ctf_iter_identity(ctf_variable_step), &err);
  if (!it) return ctf_set_typed_errno(dict, err);
  // For a writable dict, cti_index only marks that the walk has begun, and the list order gives
  // the order of variables.
  if (dict->ctf_flags & CTF_DICT_RDWR) {
    // cti_slot holds the next record, or the list head's first on the first call.
    ctf_dvdef* dvd = it->cti_index == 0 ? ctf_list_first<ctf_dvdef>(&dict->ctf_dyn_var_list)
                                        : reinterpret_cast<ctf_dvdef*>(it->cti_slot);
    // When the list is exhausted, dvd is null and control falls through to the end handling.
    if (dvd) {
      it->cti_index = 1;
      it->cti_slot = reinterpret_cast<void**>(ctf_list_next(dvd));
      if (name_out) *name_out = dvd->dvd_name;
      return dvd->dvd_type;
    }
  } else if (it->cti_index < dict->ctf_var_count) {
    // Each section entry holds a name offset at byte 0 and a type ID at byte 4.
    const unsigned char* p = dict->ctf_vars + CTF_VARENT_SIZE * it->cti_index++;
    if (name_out) *name_out = ctf_name_string(dict, ctf_get_u32(p));
    return ctf_get_u32(p + 4);
  }
  iterator_end(holder);
  return ctf_set_typed_errno(dict, CTF_ERR_NEXT_END);
}

// visit receives the variable's name before its type. Stopping and error handling match
// ctf_type_each.
int ctf_variable_each(ctf_dict* dict, int (*visit)(const char*, ctf_id_t, void*), void* arg) {
  ctf_iterator* it = nullptr;
  ctf_id_t id;
  const char* name = nullptr;
  while ((id = ctf_variable_step(dict, &it, &name)) != CTF_ERR) {
    if (int rc = visit(name, id, arg)) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  return ctf_last_error(dict) == CTF_ERR_NEXT_END ? 0 : -1;
}

// The struct and union types a descent into unnamed members passes through,
// innermost first.  A type met again on it contains itself: a corrupt dict.
struct member_nesting {
  // A struct or union whose members one level of the descent is stepping through.
  ctf_id_t type;
  // The next level outward; nullptr at the top-level type.
  const member_nesting* outer;
};

// Walks the chain outward from the innermost level; the chain is as long as the current nesting
// depth.
static bool on_nesting_chain(ctf_id_t type, const member_nesting* chain) {
  for (; chain; chain = chain->outer)
    if (chain->type == type) return true;
  return false;
}

// Returns the next member's offset, or -1 with the error set. Each nesting level keeps its own
// iterator in ctn_next of the level above. The view is re-read on every call because only the
// resolved type ID is kept in the iterator. Offsets returned from nested levels already include
// the offsets of the enclosing unnamed members.
static int64_t member_step_at(ctf_dict* dict, ctf_id_t type, ctf_iterator** holder, const char** name_out,
                              ctf_id_t* type_out, int flags, int depth, const member_nesting* outer) {
  int err;
  // This must be tested before iterator_for, which fills *holder on the first call.
  bool first = *holder == nullptr;
  ctf_iterator* it = iterator_for(dict, holder, ctf_iter_identity(ctf_member_step), &err);
  if (!it) return ctf_set_errno(dict, err);
  ctf_type_view v;
  if (first) {
    // Typedefs and qualifiers are followed, so a typedef of a struct iterates the struct.
    ctf_id_t resolved = ctf_resolve_type(dict, type);
    if (resolved == CTF_ERR || !record(dict, resolved, &v)) {
      iterator_end(holder);
      return -1;
    }
    if (v.ctv_kind != CTF_K_STRUCT && v.ctv_kind != CTF_K_UNION) {
      iterator_end(holder);
      return ctf_set_errno(dict, CTF_ERR_NOT_SOU);
    }
    it->cti_type = resolved;
    it->cti_flags = flags;
    it->cti_depth = depth;
    it->cti_end = v.ctv_vlen;
  } else if (!record(dict, it->cti_type, &v)) {
    iterator_end(holder);
    return -1;
  }

  // A previous call returned an unnamed struct or union member with CTF_MN_RECURSE set. This call
  // yields that member's own members, one per call, before moving on to the next member of this
  // level.
  if (it->cti_nested_type) {
    // Descending into an unnamed struct or union member returned last time.
    if (it->cti_depth >= max_nesting) {
      iterator_end(holder);
      return ctf_set_errno(dict, CTF_ERR_CORRUPT);
    }
    // The chain passed inward includes this level, so the inner level can detect a type that
    // contains itself.
    const member_nesting here{it->cti_type, outer};
    int64_t off = member_step_at(dict, it->cti_nested_type, &it->ctn_next, name_out, type_out, it->cti_flags,
                                 it->cti_depth + 1, &here);
    if (off >= 0) {
      // The nested offset is relative to the unnamed member. A member at 64 inside an unnamed
      // member at 128 is reported at 192.
      uint64_t sum = static_cast<uint64_t>(off) + it->cti_nested_offset;
      if (sum <= uint64_t(INT64_MAX)) return static_cast<int64_t>(sum);
      iterator_end(holder);
      return ctf_set_errno(dict, CTF_ERR_CORRUPT);
    }
    // The inner level has ended and freed its own iterator through ctn_next. Iteration then
    // continues with this level's next member.
    it->cti_nested_type = 0;
    if (ctf_last_error(dict) != CTF_ERR_NEXT_END) {
      int err_nested = ctf_last_error(dict);
      iterator_end(holder);
      // Too deep a nesting is reported once, as corruption, by the innermost level.
      if (err_nested == CTF_ERR_CORRUPT) return -1;
      // Any error other than the end or corruption from a nested level is reported as a failed
      // assertion.
      ctf_assert_failed(dict, __FILE__, __LINE__, "nested member iteration ends cleanly");
      return -1;
    }
  }
  if (it->cti_index >= it->cti_end) {
    iterator_end(holder);
    return ctf_set_errno(dict, CTF_ERR_NEXT_END);
  }
  ctf_member_rec m;
  if (!ctf_struct_member_at(dict, &v, static_cast<uint32_t>(it->cti_index++), &m)) {
    iterator_end(holder);
    return -1;
  }
  // The result is signed: an offset beyond its range is a corrupt record.
  if (m.offset > uint64_t(INT64_MAX)) {
    iterator_end(holder);
    return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  }
  // Member names are offsets into the string table of the dict that owns the struct, not
  // necessarily the dict that was asked.
  ctf_dict* owner = ctf_owner_of_type(dict, it->cti_type);
  const char* name = ctf_name_string(owner, m.name);
  if (name_out) *name_out = name;
  if (type_out) *type_out = m.type;
  // The unnamed member itself is returned now, with an empty name. Setting cti_nested_type makes
  // the following call descend into it.
  if ((it->cti_flags & CTF_MN_RECURSE) && !*name) {
    ctf_id_t nested = ctf_resolve_type(dict, m.type);
    int kind = ctf_kind_of(dict, nested);
    if (kind == CTF_K_STRUCT || kind == CTF_K_UNION) {
      const member_nesting here{it->cti_type, outer};
      // A member whose type is already on the chain would make the descent endless, so it is
      // reported as corruption.
      if (on_nesting_chain(nested, &here)) {
        iterator_end(holder);
        return ctf_set_errno(dict, CTF_ERR_CORRUPT);
      }
      // The unresolved member type is stored; the nested level resolves it again on its first
      // call.
      it->cti_nested_type = m.type;
      it->cti_nested_offset = m.offset;
    }
  }
  return static_cast<int64_t>(m.offset);
}

int64_t ctf_member_step(ctf_dict* dict, ctf_id_t type, ctf_iterator** holder, const char** name_out, ctf_id_t* type_out,
                        int flags) {
  // The top level starts at depth 0 with no enclosing chain.
  return member_step_at(dict, type, holder, name_out, type_out, flags, 0, nullptr);
}

// Reads member n directly from a view the caller already holds, without any iterator. The name is
// looked up in the string table of the dict that owns sou.
int64_t ctf_member_of_record(ctf_dict* dict, ctf_id_t sou, const ctf_type_view& v, uint32_t n, const char** name_out,
                             ctf_id_t* type_out) {
  ctf_member_rec m;
  if (!ctf_struct_member_at(dict, &v, n, &m)) return -1;
  if (m.offset > uint64_t(INT64_MAX)) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  *name_out = ctf_name_string(ctf_owner_of_type(dict, sou), m.name);
  *type_out = m.type;
  return static_cast<int64_t>(m.offset);
}

// Flags are 0, so unnamed struct members are reported as members and are not descended into.
int ctf_member_each(ctf_dict* dict, ctf_id_t type, int (*visit)(const char*, ctf_id_t, uint64_t, void*), void* arg) {
  ctf_iterator* it = nullptr;
  int64_t off;
  const char* name;
  ctf_id_t mtype;
  while ((off = ctf_member_step(dict, type, &it, &name, &mtype, 0)) >= 0) {
    if (int rc = visit(name, mtype, static_cast<uint64_t>(off), arg)) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  return ctf_last_error(dict) == CTF_ERR_NEXT_END ? 0 : -1;
}

// Returns each enumerator's name in record order and stores its value, or returns nullptr at the
// end or on error. Each entry holds a name offset at byte 0 and a signed 32-bit value at byte 4.
// The first call resolves typedefs and qualifiers and fixes the count.
const char* ctf_enum_step(ctf_dict* dict, ctf_id_t type, ctf_iterator** holder, int32_t* value_out) {
  int err;
  bool first = *holder == nullptr;
  ctf_iterator* it = iterator_for(dict, holder, ctf_iter_identity(ctf_enum_step), &err);
  if (!it) return ctf_set_errno(dict, err), nullptr;
  if (first) {
    ctf_id_t resolved = ctf_resolve_type(dict, type);
    ctf_type_view v;
    if (resolved == CTF_ERR || !record(dict, resolved, &v)) {
      iterator_end(holder);
      return nullptr;
    }
    if (v.ctv_kind != CTF_K_ENUM) {
      iterator_end(holder);
      return ctf_set_errno(dict, CTF_ERR_NOT_ENUM), nullptr;
    }
    it->cti_type = resolved;
    it->cti_end = v.ctv_vlen;
  }
  ctf_type_view v;
  ctf_dict* owner;
  // An entry that no longer fits in the data, or a record that can no longer be read, also ends
  // the iteration with CTF_ERR_NEXT_END.
  if (it->cti_index >= it->cti_end || !record(dict, it->cti_type, &v, &owner) ||
      uint64_t(it->cti_index + 1) * CTF_ENUM_SIZE > v.ctv_data_len) {
    iterator_end(holder);
    return ctf_set_errno(dict, CTF_ERR_NEXT_END), nullptr;
  }
  const unsigned char* p = v.ctv_data + CTF_ENUM_SIZE * it->cti_index++;
  if (value_out) *value_out = static_cast<int32_t>(ctf_get_u32(p + 4));
  return ctf_name_string(owner, ctf_get_u32(p));
}

// The loop stops on the first nullptr name, which marks either the end or an error. ctf_last_error
// tells the two apart.
int ctf_enum_each(ctf_dict* dict, ctf_id_t type, int (*visit)(const char*, int32_t, void*), void* arg) {
  ctf_iterator* it = nullptr;
  const char* name;
  int32_t value;
  while ((name = ctf_enum_step(dict, type, &it, &value))) {
    if (int rc = visit(name, value, arg)) {
      ctf_iterator_free(it);
      return rc;
    }
  }
  return ctf_last_error(dict) == CTF_ERR_NEXT_END ? 0 : -1;
}

// ---------------------------------------------------------------- resolution and kinds

ctf_id_t ctf_resolve_type(ctf_dict* dict, ctf_id_t type) {
  // Follows the chain of kinds from CTF_K_TYPEDEF through CTF_K_RESTRICT and returns the first
  // type outside that range. For example, typedef 5 to const 6 to int 7 returns 7. Reaching type 0
  // or a record of unknown kind yields CTF_ERR_NON_REPRESENTABLE, and so does a start at 0.
  ctf_id_t start = type, prev = type, cur = type;
  uint64_t limit = chain_limit(dict);
  for (uint64_t steps = 0; cur != 0; steps++) {
    ctf_type_view v;
    if (!record(dict, cur, &v)) return CTF_ERR;
    // An unknown kind ends the walk as non-representable, the same as reaching type 0.
    if (v.ctv_kind == CTF_K_UNKNOWN) break;
    if (v.ctv_kind < CTF_K_TYPEDEF || v.ctv_kind > CTF_K_RESTRICT) return cur;
    ctf_id_t next = v.ctv_size_or_type;
    // Self-loops, a return to the start and two-type loops are caught at once. For example,
    // typedef 5 to 6 and back to 5 meets next == prev. Longer cycles are caught once steps exceeds
    // the chain limit.
    if (next == cur || next == start || next == prev || steps > limit) {
      ctf_record_diagnostic(dict, 0, CTF_ERR_CORRUPT, "type %lx cycle detected", static_cast<unsigned long>(start));
      return ctf_set_typed_errno(dict, CTF_ERR_CORRUPT);
    }
    prev = cur;
    cur = next;
  }
  return ctf_set_typed_errno(dict, CTF_ERR_NON_REPRESENTABLE);
}

// A slice gives the type its record references, taken one level only, without resolving that type
// further.
ctf_id_t ctf_resolve_unsliced(ctf_dict* dict, ctf_id_t type) {
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved == CTF_ERR) return CTF_ERR;
  ctf_type_view v;
  if (!record(dict, resolved, &v)) return CTF_ERR;
  if (v.ctv_kind == CTF_K_SLICE) return ctf_referenced_type(dict, resolved);
  return resolved;
}

// Gives the kind stored in the record, with no resolution, so slices report CTF_K_SLICE.
int ctf_kind_unsliced(ctf_dict* dict, ctf_id_t type) {
  ctf_type_view v;
  if (!record(dict, type, &v)) return -1;
  return static_cast<int>(v.ctv_kind);
}

// A slice reports the stored kind of the type it references, one level deep. The argument itself
// is not resolved, so a typedef reports CTF_K_TYPEDEF.
int ctf_kind_of(ctf_dict* dict, ctf_id_t type) {
  ctf_type_view v;
  if (!record(dict, type, &v)) return -1;
  if (v.ctv_kind != CTF_K_SLICE) return static_cast<int>(v.ctv_kind);
  ctf_id_t ref = ctf_referenced_type(dict, type);
  if (ref == CTF_ERR) return -1;
  return ctf_kind_unsliced(dict, ref);
}

int ctf_kind_forwarded(ctf_dict* dict, ctf_id_t type) {
  ctf_type_view v;
  if (!record(dict, type, &v)) return -1;
  // A forward keeps the kind it stands for in ctv_size_or_type, so a forward of a struct reports
  // CTF_K_STRUCT.
  if (v.ctv_kind == CTF_K_FORWARD) return static_cast<int>(v.ctv_size_or_type);
  return ctf_kind_of(dict, type);
}

// Reference kinds keep their target in ctv_size_or_type, while a slice keeps its base type in the
// first word of its data. Every other kind gives CTF_ERR_NOT_REF.
ctf_id_t ctf_referenced_type(ctf_dict* dict, ctf_id_t type) {
  ctf_type_view v;
  if (!record(dict, type, &v)) return CTF_ERR;
  switch (v.ctv_kind) {
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return v.ctv_size_or_type;
    case CTF_K_SLICE:
      if (v.ctv_data_len < CTF_SLICE_SIZE) return ctf_set_typed_errno(dict, CTF_ERR_CORRUPT);
      return ctf_get_u32(v.ctv_data);
    default:
      return ctf_set_typed_errno(dict, CTF_ERR_NOT_REF);
  }
}

// The owning dict's pointer table maps a type index to the index of a pointer to it. An entry of
// 0, or an index past the table, means that no pointer is recorded.
static ctf_id_t pointer_in_owner(ctf_dict* dict, ctf_id_t type) {
  ctf_dict* owner = ctf_owner_of_type(dict, type);
  uint32_t index = ctf_type_to_index(owner, type);
  if (index < owner->ctf_pointer_table_len && owner->ctf_pointer_table[index])
    return ctf_index_to_type(owner, owner->ctf_pointer_table[index]);
  return 0;
}

ctf_id_t ctf_pointer_to(ctf_dict* dict, ctf_id_t type) {
  // The exact type is tried first. Then the resolved type is tried, so a typedef with no pointer
  // of its own finds a pointer to its target.
  if (ctf_id_t p = pointer_in_owner(dict, type)) return p;
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved != CTF_ERR)
    if (ctf_id_t p = pointer_in_owner(dict, resolved)) return p;
  return ctf_set_typed_errno(dict, CTF_ERR_NO_TYPE);
}

// ---------------------------------------------------------------- encodings, arrays, sizes

int ctf_encoding_of(ctf_dict* dict, ctf_id_t type, ctf_encoding* out) {
  // Slices are followed to the integer, float or enum they rest on. The format comes from that
  // base, but the offset and bits of the outermost slice replace the base's. For example, a slice
  // with offset 5 and bits 3 over a 32-bit int reports the int's format with offset 5 and bits 3.
  // The argument is not resolved, so a typedef gives CTF_ERR_NOT_INTFP.
  bool sliced = false;
  uint32_t offset = 0, bits = 0;
  uint64_t limit = chain_limit(dict);
  for (uint64_t steps = 0; steps <= limit; steps++) {
    ctf_type_view v;
    if (!record(dict, type, &v)) return -1;
    switch (v.ctv_kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT: {
        // One word packs the encoding, bit offset and bit count.
        if (v.ctv_data_len < 4) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
        uint32_t data = ctf_get_u32(v.ctv_data);
        *out = {ctf_int_encoding(data), ctf_int_offset(data), ctf_int_bits(data)};
        break;
      }
      // An enum always reports a signed encoding with zero offset and zero bits.
      case CTF_K_ENUM:
        *out = {CTF_INT_SIGNED, 0, 0};
        break;
      case CTF_K_SLICE: {
        if (v.ctv_data_len < CTF_SLICE_SIZE) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
        // Only the first slice met is kept; deeper slices supply just their base type.
        if (!sliced) {
          offset = ctf_get_u16(v.ctv_data + 4);
          bits = ctf_get_u16(v.ctv_data + 6);
          sliced = true;
        }
        // The base is resolved, so typedefs and qualifiers between a slice and its base are
        // followed.
        type = ctf_resolve_type(dict, ctf_get_u32(v.ctv_data));
        if (type == CTF_ERR) return -1;
        continue;
      }
      default:
        return ctf_set_errno(dict, CTF_ERR_NOT_INTFP);
    }
    if (sliced) {
      out->cte_offset = offset;
      out->cte_bits = bits;
    }
    return 0;
  }
  return ctf_set_errno(dict, CTF_ERR_CORRUPT);
}

// An array's data holds three words: the element type, the index type and the element count.
int ctf_array_info_of_record(ctf_dict* dict, const ctf_type_view& v, ctf_array_info* out) {
  if (v.ctv_kind != CTF_K_ARRAY) return ctf_set_errno(dict, CTF_ERR_NOT_ARRAY);
  if (v.ctv_data_len < CTF_ARRAY_SIZE) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  out->ctr_contents = ctf_get_u32(v.ctv_data);
  out->ctr_index = ctf_get_u32(v.ctv_data + 4);
  out->ctr_nelems = ctf_get_u32(v.ctv_data + 8);
  return 0;
}

int ctf_array_info_of(ctf_dict* dict, ctf_id_t type, ctf_array_info* out) {
  ctf_type_view v;
  if (!record(dict, type, &v)) return -1;
  return ctf_array_info_of_record(dict, v, out);
}

// Returns the size in bytes, or -1 with the error set. Pointers and enums take their sizes from
// the data model, functions count as 0, and forwards are incomplete. Other kinds use the stored
// size.
int64_t ctf_size_of(ctf_dict* dict, ctf_id_t type) {
  // Arrays of arrays multiply their counts; the walk is iterative and bounded.
  uint64_t factor = 1;
  uint64_t limit = chain_limit(dict);
  for (uint64_t steps = 0; steps <= limit; steps++) {
    ctf_id_t resolved = ctf_resolve_type(dict, type);
    if (resolved == CTF_ERR) return -1;
    ctf_type_view v;
    if (!record(dict, resolved, &v)) return -1;
    uint64_t size;
    switch (v.ctv_kind) {
      case CTF_K_POINTER:
        size = static_cast<uint64_t>(dict->ctf_model->pointer);
        break;
      case CTF_K_ARRAY:
        // An array with a stored size is taken as that size, times any counts gathered from outer
        // arrays.
        if (v.ctv_size > 0) {
          size = v.ctv_size;
          break;
        }
        {
          ctf_array_info a{};
          if (ctf_array_info_of(dict, resolved, &a) < 0) return -1;
          // An array without a stored size folds its count into factor and continues with its
          // element type. For example, int[3][4], with a 4-byte int, gives factor 3, then 12, then
          // a total of 48.
          if (__builtin_mul_overflow(factor, uint64_t{a.ctr_nelems}, &factor)) return ctf_set_errno(dict, 132);
          type = a.ctr_contents;
          continue;
        }
      case CTF_K_FUNCTION:
        size = 0;
        break;
      case CTF_K_ENUM:
        size = static_cast<uint64_t>(dict->ctf_model->int_size);
        break;
      case CTF_K_FORWARD:
        return ctf_set_errno(dict, CTF_ERR_INCOMPLETE);
      default:
        size = v.ctv_size;
        break;
    }
    uint64_t total;
    // The product must fit in int64_t, because the result is signed.
    if (__builtin_mul_overflow(factor, size, &total) || total > uint64_t(INT64_MAX)) return ctf_set_errno(dict, 132);
    return static_cast<int64_t>(total);
  }
  return ctf_set_errno(dict, CTF_ERR_CORRUPT);
}

// Pointers and functions align like pointers, arrays like their elements, and enums like int. A
// struct or union with no members gives 0. Forwards are incomplete, and every other kind uses its
// stored size.
static int64_t align_at(ctf_dict* dict, ctf_id_t type, int depth) {
  if (depth > max_nesting) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved == CTF_ERR) return -1;
  ctf_type_view v;
  if (!record(dict, resolved, &v)) return -1;
  switch (v.ctv_kind) {
    case CTF_K_POINTER:
    case CTF_K_FUNCTION:
      return dict->ctf_model->pointer;
    case CTF_K_ARRAY: {
      ctf_array_info a{};
      if (ctf_array_info_of(dict, resolved, &a) < 0) return -1;
      return align_at(dict, a.ctr_contents, depth + 1);
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      if (v.ctv_vlen == 0) return 0;
      // A struct takes the alignment of its first member alone, while a union takes the largest
      // alignment among all its members.
      uint32_t n = v.ctv_kind == CTF_K_STRUCT ? 1 : v.ctv_vlen;
      int64_t best = 0;
      for (uint32_t i = 0; i < n; i++) {
        ctf_member_rec m;
        if (!ctf_struct_member_at(dict, &v, i, &m)) return -1;
        int64_t a = align_at(dict, m.type, depth + 1);
        if (a < 0) return -1;
        if (a > best) best = a;
      }
      return best;
    }
    case CTF_K_ENUM:
      return dict->ctf_model->int_size;
    case CTF_K_FORWARD:
      return ctf_set_errno(dict, CTF_ERR_INCOMPLETE);
    default:
      return static_cast<int64_t>(v.ctv_size);
  }
}

int64_t ctf_align_of(ctf_dict* dict, ctf_id_t type) { return align_at(dict, type, 0); }

// ---------------------------------------------------------------- members and enumerators

int ctf_member_count(ctf_dict* dict, ctf_id_t type) {
  // Typedefs and qualifiers are followed first. The count is the record's vlen, which is members
  // for a struct or union and enumerators for an enum.
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  ctf_type_view v;
  if (resolved == CTF_ERR || !record(dict, resolved, &v)) return -1;
  if (v.ctv_kind != CTF_K_STRUCT && v.ctv_kind != CTF_K_UNION && v.ctv_kind != CTF_K_ENUM)
    return ctf_set_errno(dict, CTF_ERR_NOT_SUE);
  return static_cast<int>(v.ctv_vlen);
}

// Members are searched in record order and the first match wins. Unnamed struct or union members
// are searched recursively, with their offset added to the result. Only "not found" from a nested
// search lets the outer search go on; any other error stops it.
static int member_lookup_at(ctf_dict* dict, ctf_id_t type, const char* name, ctf_member_info* out, int depth) {
  if (depth > max_nesting) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  ctf_type_view v;
  ctf_dict* owner;
  if (resolved == CTF_ERR || !record(dict, resolved, &v, &owner)) return -1;
  if (v.ctv_kind != CTF_K_STRUCT && v.ctv_kind != CTF_K_UNION) return ctf_set_errno(dict, CTF_ERR_NOT_SOU);
  for (uint32_t i = 0; i < v.ctv_vlen; i++) {
    ctf_member_rec m;
    if (!ctf_struct_member_at(dict, &v, i, &m)) return -1;
    const char* mname = ctf_name_string(owner, m.name);
    if (!*mname) {
      // Unnamed members of any other kind are skipped.
      int kind = ctf_kind_of(dict, ctf_resolve_type(dict, m.type));
      if (kind == CTF_K_STRUCT || kind == CTF_K_UNION) {
        if (member_lookup_at(dict, m.type, name, out, depth + 1) == 0) {
          // The inner search reports an offset relative to the unnamed member. A match at 32
          // inside an unnamed member at 64 gives 96.
          out->ctm_offset += m.offset;
          return 0;
        }
        if (ctf_last_error(dict) != CTF_ERR_NO_MEMBER_NAME) return -1;
      }
    } else if (strcmp(mname, name) == 0) {
      out->ctm_type = m.type;
      out->ctm_offset = m.offset;
      return 0;
    }
  }
  return ctf_set_errno(dict, CTF_ERR_NO_MEMBER_NAME);
}

int ctf_member_lookup(ctf_dict* dict, ctf_id_t type, const char* name, ctf_member_info* out) {
  // A null name or a null out is refused before any record is read.
  if (!name || !out) return ctf_set_errno(dict, CTF_SYS_EINVAL);
  return member_lookup_at(dict, type, name, out, 0);
}

// The enumerator entries of an enum after resolution; false with the error set.
static bool enum_view(ctf_dict* dict, ctf_id_t type, ctf_type_view* v, ctf_dict** owner) {
  // Once every entry has been checked to fit inside the data, callers can index all vlen entries
  // without further bounds checks.
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved == CTF_ERR || !record(dict, resolved, v, owner)) return false;
  if (v->ctv_kind != CTF_K_ENUM) return ctf_set_errno(dict, CTF_ERR_NOT_ENUM), false;
  if (uint64_t{v->ctv_vlen} * CTF_ENUM_SIZE > v->ctv_data_len) return ctf_set_errno(dict, CTF_ERR_CORRUPT), false;
  return true;
}

// Returns the name of the first enumerator with that value, so of two with equal values, only the
// first is ever found.
const char* ctf_enumerator_name(ctf_dict* dict, ctf_id_t type, int32_t value) {
  ctf_type_view v;
  ctf_dict* owner;
  if (!enum_view(dict, type, &v, &owner)) return nullptr;
  for (uint32_t i = 0; i < v.ctv_vlen; i++) {
    const unsigned char* p = v.ctv_data + CTF_ENUM_SIZE * i;
    if (static_cast<int32_t>(ctf_get_u32(p + 4)) == value) return ctf_name_string(owner, ctf_get_u32(p));
  }
  return ctf_set_errno(dict, CTF_ERR_NO_ENUM_NAME), nullptr;
}

int ctf_enumerator_value(ctf_dict* dict, ctf_id_t type, const char* name, int32_t* value_out) {
  ctf_type_view v;
  ctf_dict* owner;
  if (!enum_view(dict, type, &v, &owner)) return -1;
  for (uint32_t i = 0; i < v.ctv_vlen; i++) {
    const unsigned char* p = v.ctv_data + CTF_ENUM_SIZE * i;
    // An entry whose name cannot be read is skipped, and a null name matches no entry.
    const char* ename = ctf_name_raw(owner, ctf_get_u32(p));
    if (ename && name && strcmp(ename, name) == 0) {
      if (value_out) *value_out = static_cast<int32_t>(ctf_get_u32(p + 4));
      return 0;
    }
  }
  return ctf_set_errno(dict, CTF_ERR_NO_ENUM_NAME);
}

// ---------------------------------------------------------------- functions

static bool function_record_sound(ctf_dict* dict, const ctf_type_view& v) {
  // Argument types are 4-byte words, and all vlen of them must lie inside the data.
  if (v.ctv_kind != CTF_K_FUNCTION) return ctf_set_errno(dict, CTF_ERR_NOT_FUNC), false;
  if (uint64_t{v.ctv_vlen} * 4 > v.ctv_data_len) return ctf_set_errno(dict, CTF_ERR_CORRUPT), false;
  return true;
}

static bool function_view(ctf_dict* dict, ctf_id_t type, ctf_type_view* v) {
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved == CTF_ERR || !record(dict, resolved, v)) return false;
  return function_record_sound(dict, *v);
}

// The return type is kept in ctv_size_or_type. A final argument of type 0 marks a variadic
// function and is not counted. For example, arguments 5, 7, 0 give argc 2 with CTF_FUNC_VARARG
// set.
static void function_info_of(const ctf_type_view& v, ctf_func_info* out) {
  out->ctc_return = v.ctv_size_or_type;
  out->ctc_argc = v.ctv_vlen;
  out->ctc_flags = 0;
  if (v.ctv_vlen != 0 && ctf_get_u32(v.ctv_data + 4 * size_t{v.ctv_vlen - 1}) == 0) {
    out->ctc_flags |= CTF_FUNC_VARARG;
    out->ctc_argc--;
  }
}

int ctf_function_info(ctf_dict* dict, ctf_id_t type, ctf_func_info* out) {
  ctf_type_view v;
  if (!function_view(dict, type, &v)) return -1;
  function_info_of(v, out);
  return 0;
}

// Copies at most count argument types and never the variadic marker. Slots of args past argc are
// left untouched.
static void function_args_of(const ctf_type_view& v, uint32_t count, ctf_id_t* args) {
  ctf_func_info info;
  function_info_of(v, &info);
  for (uint32_t i = 0; i < count && i < info.ctc_argc; i++) args[i] = ctf_get_u32(v.ctv_data + 4 * size_t{i});
}

int ctf_function_args(ctf_dict* dict, ctf_id_t type, uint32_t count, ctf_id_t* args) {
  ctf_type_view v;
  if (!function_view(dict, type, &v)) return -1;
  function_args_of(v, count, args);
  return 0;
}

// Works like ctf_function_info on a view the caller already holds, with the same soundness checks.
int ctf_function_info_of_record(ctf_dict* dict, const ctf_type_view& v, ctf_func_info* out) {
  if (!function_record_sound(dict, v)) return -1;
  function_info_of(v, out);
  return 0;
}

int ctf_function_args_of_record(ctf_dict* dict, const ctf_type_view& v, uint32_t count, ctf_id_t* args) {
  if (!function_record_sound(dict, v)) return -1;
  function_args_of(v, count, args);
  return 0;
}

// ---------------------------------------------------------------- comparison

int ctf_type_compare(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt) {
  // Types of one owning dict are ordered by ID. Types of different owners are ordered by the
  // owners' addresses, so this order holds only while those dicts stay in place, and such types
  // never compare equal.
  if (a == b) return at < bt ? -1 : at > bt ? 1 : 0;
  ctf_dict* oa = ctf_owner_of_type(a, at);
  ctf_dict* ob = ctf_owner_of_type(b, bt);
  if (oa == ob) return at < bt ? -1 : at > bt ? 1 : 0;
  return reinterpret_cast<uintptr_t>(oa) < reinterpret_cast<uintptr_t>(ob) ? -1 : 1;
}

// Each name is read from its own type's owner. A name that cannot be read never matches.
static bool same_name(ctf_dict* a, const ctf_type_view& va, ctf_dict* b, const ctf_type_view& vb) {
  const char* na = ctf_name_raw(ctf_owner_of_type(a, va.ctv_type), va.ctv_name);
  const char* nb = ctf_name_raw(ctf_owner_of_type(b, vb.ctv_type), vb.ctv_name);
  return na && nb && strcmp(na, nb) == 0;
}

// Returns 1 when compatible, else 0, with every error counted as incompatible. The same ID in the
// same owning dict is compatible at once. After resolution, an enum and an integer are compatible
// in either order; otherwise the kinds must be equal and are compared by kind.
static int compatible_at(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt, int depth) {
  if (ctf_owner_of_type(a, at) == ctf_owner_of_type(b, bt) && at == bt) return 1;
  if (depth > max_nesting) return 0;
  ctf_id_t ra = ctf_resolve_type(a, at);
  ctf_id_t rb = ctf_resolve_type(b, bt);
  if (ra == CTF_ERR || rb == CTF_ERR) return 0;
  // ctf_kind_of lets a slice take the kind of the type it references.
  int ka = ctf_kind_of(a, ra);
  int kb = ctf_kind_of(b, rb);
  if (ka < 0 || kb < 0) return 0;
  if ((ka == CTF_K_ENUM && kb == CTF_K_INTEGER) || (ka == CTF_K_INTEGER && kb == CTF_K_ENUM)) return 1;
  if (ka != kb) return 0;
  ctf_type_view va, vb;
  if (!record(a, ra, &va) || !record(b, rb, &vb)) return 0;
  switch (ka) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding ea, eb;
      if (ctf_encoding_of(a, ra, &ea) < 0 || ctf_encoding_of(b, rb, &eb) < 0) return 0;
      return ea.cte_format == eb.cte_format && ea.cte_offset == eb.cte_offset && ea.cte_bits == eb.cte_bits;
    }
    case CTF_K_POINTER:
      // Pointers are compatible when their targets are.
      return compatible_at(a, ctf_referenced_type(a, ra), b, ctf_referenced_type(b, rb), depth + 1);
    case CTF_K_ARRAY: {
      ctf_array_info xa, xb;
      if (ctf_array_info_of(a, ra, &xa) < 0 || ctf_array_info_of(b, rb, &xb) < 0) return 0;
      // Arrays need equal counts and compatible element and index types.
      return xa.ctr_nelems == xb.ctr_nelems && compatible_at(a, xa.ctr_contents, b, xb.ctr_contents, depth + 1) &&
             compatible_at(a, xa.ctr_index, b, xb.ctr_index, depth + 1);
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      // A struct or union is matched by name and size only; its members are not compared.
      return same_name(a, va, b, vb) && ctf_size_of(a, ra) == ctf_size_of(b, rb);
    case CTF_K_ENUM: {
      if (!same_name(a, va, b, vb)) return 0;
      ctf_encoding ea, eb;
      int fa = ctf_encoding_of(a, ra, &ea), fb = ctf_encoding_of(b, rb, &eb);
      // An enum whose encoding cannot be read matches only another whose encoding also cannot be
      // read.
      if (fa < 0 || fb < 0) return fa < 0 && fb < 0;
      return ea.cte_format == eb.cte_format && ea.cte_offset == eb.cte_offset && ea.cte_bits == eb.cte_bits;
    }
    case CTF_K_FORWARD:
      // A forward is matched by name alone.
      return same_name(a, va, b, vb);
    default:
      // Functions and all other kinds are never compatible unless caught by the same-ID test at
      // the top.
      return 0;
  }
}

int ctf_types_compatible(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt) { return compatible_at(a, at, b, bt, 0); }

// ---------------------------------------------------------------- names

ctf_id_t ctf_named_type_in_kind(ctf_dict* dict, uint32_t kind, const char* name) {
  // Returns 0 when the name is not found or on error. A writable dict looks the name up in a hash
  // that holds IDs stored as pointers. A read-only dict builds its name tables on first use, and a
  // failure to build them sets the error.
  ctf_names* names = ctf_names_of_kind(dict, kind);
  if (dict->ctf_flags & CTF_DICT_RDWR) {
    if (!names->ctn_writable) return 0;
    return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(ctf_dynhash_get(names->ctn_writable, name)));
  }
  if (int err = ctf_readonly_names_make(dict)) return ctf_set_errno(dict, err), 0;
  if (!names->ctn_readonly) return 0;
  return ctf_name_table_get(names->ctn_readonly, dict, name);
}

const char* ctf_type_raw_name(ctf_dict* dict, ctf_id_t type) {
  ctf_type_view v;
  ctf_dict* owner;
  if (!record(dict, type, &v, &owner)) return nullptr;
  // A name offset of 0 gives the empty string without any lookup.
  if (v.ctv_name == 0) return "";
  const char* name = ctf_name_raw(owner, v.ctv_name);
  // A name that cannot be read returns nullptr with CTF_ERR_BAD_NAME.
  if (!name) ctf_set_errno(dict, CTF_ERR_BAD_NAME);
  return name;
}

// The returned string is a strdup copy, so the caller frees it with free().
char* ctf_type_name_copy(ctf_dict* dict, ctf_id_t type) {
  const char* name = ctf_type_raw_name(dict, type);
  if (!name) return nullptr;
  char* copy = strdup(name);
  if (!copy) ctf_set_errno(dict, CTF_SYS_ENOMEM);
  return copy;
}

// ---------------------------------------------------------------- walking

using walk_fn = int (*)(const char*, ctf_id_t, uint64_t, int, void*);

// Visits type and then, for a struct or union, each member in record order, recursively with depth
// and offset accumulated. A type that resolves to non-representable is still visited but not
// descended into. Other resolution errors stop the walk with -1. The first nonzero return from
// visit stops the whole walk and is passed back.
static int walk_at(ctf_dict* dict, const char* name, ctf_id_t type, uint64_t offset, int depth, walk_fn visit,
                   void* arg) {
  if (depth > max_nesting) return ctf_set_errno(dict, CTF_ERR_CORRUPT);
  ctf_id_t resolved = ctf_resolve_type(dict, type);
  if (resolved == CTF_ERR) {
    if (ctf_last_error(dict) != CTF_ERR_NON_REPRESENTABLE) return -1;
    // visit always receives the unresolved type, even when resolution failed as non-representable.
    return visit(name, type, offset, depth, arg);
  }
  if (int rc = visit(name, type, offset, depth, arg)) return rc;
  ctf_type_view v;
  ctf_dict* owner;
  if (!record(dict, resolved, &v, &owner)) return -1;
  if (v.ctv_kind != CTF_K_STRUCT && v.ctv_kind != CTF_K_UNION) return 0;
  for (uint32_t i = 0; i < v.ctv_vlen; i++) {
    ctf_member_rec m;
    if (!ctf_struct_member_at(dict, &v, i, &m)) return -1;
    // A member at 32 inside a member at 64 is visited with offset 96 and a depth one deeper.
    if (int rc = walk_at(dict, ctf_name_string(owner, m.name), m.type, offset + m.offset, depth + 1, visit, arg))
      return rc;
  }
  return 0;
}

int ctf_type_walk(ctf_dict* dict, ctf_id_t type, walk_fn visit, void* arg) {
  // The starting type is visited with an empty name, offset 0 and depth 0.
  return walk_at(dict, "", type, 0, 0, visit, arg);
}
