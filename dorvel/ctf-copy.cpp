// Copying one type, with every type it references, from a source dict into a
// writable destination: types already copied are found again through the
// copy mapping, compatible types of the same name are reused, and conflicts
// are reported.  The pairwise alternative to the deduplicator.
#include "dorvel/ctf-impl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Packs an integer into a pointer-sized value so the hash tables, which store void pointers, can
// hold type indexes and IDs directly; key_value below turns such a value back into the integer.
static void* int_key(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
static uint64_t key_value(const void* v) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)); }

// Frees both per-dict copy tables and nulls the pointers, so that a later copy creates them again
// on first use (the mapping in ctf_copy_mapping_add, the in-progress set in add_type_at and
// ctf_copy_type).
void ctf_copy_state_free(ctf_dict* dict) {
  ctf_dynhash_free(dict->ctf_copy_mapping);
  ctf_dynhash_free(dict->ctf_copy_in_progress);
  dict->ctf_copy_mapping = dict->ctf_copy_in_progress = nullptr;
}

// The dict that holds a type and the type's index there.
static ctf_dict* holder_of(ctf_dict* dict, ctf_id_t type) { return ctf_owner_of_type(dict, type); }

// Turns an index stored as a mapping value back into a type ID of the dict that holds the mapping.
static ctf_id_t mapped_id(ctf_dict* holder, uint32_t index) { return ctf_index_to_type(holder, index); }

// Finds the destination ID of a source type copied before, or 0. The key is the dict that really
// holds the source type plus its index there, so the same type reached through a child or through
// its parent gives one key. On a hit, *dst is moved to the dict whose mapping held it, and the ID
// is computed in that dict.
ctf_id_t ctf_copy_mapping_lookup(ctf_dict* src, ctf_id_t src_type, ctf_dict** dst) {
  ctf_dict* sholder = holder_of(src, src_type);
  ctf_dict_type_key key{sholder, ctf_type_to_index(sholder, src_type)};
  // The destination is searched first and then its parent; a null parent or a dict without a
  // mapping table is skipped.
  for (ctf_dict* d : {*dst, (*dst)->ctf_parent_dict}) {
    if (!d || !d->ctf_copy_mapping) continue;
    if (void* v = ctf_dynhash_get(d->ctf_copy_mapping, &key)) {
      *dst = d;
      return mapped_id(d, static_cast<uint32_t>(key_value(v)));
    }
  }
  return 0;
}

// Records that src_type was copied as dst_type. The entry goes into the mapping of the dict that
// holds dst_type, which may be dst's parent, so lookups made from any child of that parent find it
// too. The value stored is the destination index, not the ID.
int ctf_copy_mapping_add(ctf_dict* src, ctf_id_t src_type, ctf_dict* dst, ctf_id_t dst_type) {
  ctf_dict* dholder = holder_of(dst, dst_type);
  ctf_dict* sholder = holder_of(src, src_type);
  if (!dholder->ctf_copy_mapping) {
    // Created on first use. Keys are heap-allocated and freed by the table. Values are packed
    // integers, so the table has no value destructor.
    dholder->ctf_copy_mapping = ctf_dynhash_new(ctf_elem_hash_dict_type, ctf_elem_eq_dict_type, free, nullptr);
    if (!dholder->ctf_copy_mapping) return ctf_set_errno(dst, CTF_SYS_ENOMEM);
  }
  // Each entry gets its own key allocation, because the table takes ownership of the key and
  // releases it with free.
  auto* key = static_cast<ctf_dict_type_key*>(malloc(sizeof(ctf_dict_type_key)));
  if (!key) return ctf_set_errno(dst, CTF_SYS_ENOMEM);
  *key = {sholder, ctf_type_to_index(sholder, src_type)};
  if (ctf_dynhash_put(dholder->ctf_copy_mapping, key, int_key(ctf_type_to_index(dholder, dst_type))) != 0)
    return ctf_set_errno(dst, CTF_SYS_ENOMEM);
  return 0;
}

// Function types carry the names compilers give them; the adder has no name.
static int name_function(ctf_dict* dst, ctf_id_t type, const char* name, int flag) {
  // Gives a function type its name after it has been added, since ctf_add_function_type takes
  // none. The name becomes a pending atom tied to dtd_name's location, so the offset can be
  // rewritten later. A root type's name also enters the shared "other" namespace, keyed by the
  // atom's copy of the string.
  ctf_dtdef* dtd = ctf_dyn_type_lookup(dst, type);
  if (!dtd) return ctf_set_errno(dst, CTF_ERR_BAD_ID);
  const char* key = nullptr;
  uint32_t offset = ctf_atom_add_pending(dst, name, string_hash(name), &dtd->dtd_name, &key);
  // An offset of 0 is how ctf_atom_add_pending reports failure.
  if (offset == 0) return ctf_set_errno(dst, CTF_SYS_ENOMEM);
  dtd->dtd_name = offset;
  if (flag == CTF_ADD_ROOT) {
    // The name tables' keys are the atoms' copies of the names.
    ctf_dynhash* names = dst->ctf_other_names.ctn_writable;
    if (names && ctf_dynhash_put(names, const_cast<char*>(key), int_key(type)) != 0)
      return ctf_set_errno(dst, CTF_SYS_ENOMEM);
  }
  return 0;
}

// True while src_type is being copied within the current top-level copy. Entries are added in
// add_type_at and only removed when ctf_copy_type clears the set.
static bool in_progress(ctf_dict* tracking, ctf_id_t type) {
  return tracking->ctf_copy_in_progress && ctf_dynhash_get(tracking->ctf_copy_in_progress, int_key(type)) != nullptr;
}

// Every named member of the source at the same offset in the destination.
static int members_match(ctf_dict* dst, ctf_id_t dst_type, ctf_dict* src, ctf_id_t src_type, const char* name) {
  // Iterates the source's members and skips the unnamed ones. Each mismatch is diagnosed as it is
  // found, so every difference is listed before the single summary conflict. The summary is raised
  // only after the whole walk.
  ctf_iterator* it = nullptr;
  const char* mname;
  int64_t offset;
  bool differ = false;
  // ctf_member_step returns each member's offset, which is at least 0, and a negative value when
  // it stops. A normal end is told apart from an error by the error code checked after the loop.
  while ((offset = ctf_member_step(src, src_type, &it, &mname, nullptr, 0)) >= 0) {
    if (!*mname) continue;
    ctf_member_info m;
    if (ctf_member_lookup(dst, dst_type, mname, &m) < 0 || m.ctm_offset != static_cast<uint64_t>(offset)) {
      // When the member is missing from the destination, the old offset is printed as 0, because m
      // was never filled in.
      ctf_record_diagnostic(
          dst, 1, CTF_ERR_CONFLICT, "conflict due to struct member %s offset change: %lx versus %lx", mname,
          static_cast<unsigned long>(offset),
          static_cast<unsigned long>(ctf_last_error(dst) == CTF_ERR_NO_MEMBER_NAME ? 0 : m.ctm_offset));
      differ = true;
    }
  }
  // Iteration that ends with any code but CTF_ERR_NEXT_END is a failure, and its error is passed
  // on to dst.
  if (ctf_last_error(src) != CTF_ERR_NEXT_END) {
    ctf_record_diagnostic(dst, 0, 0, "conflict due to struct member %s iteration error", name);
    return ctf_set_errno(dst, ctf_last_error(src));
  }
  if (differ) {
    ctf_record_diagnostic(dst, 1, CTF_ERR_CONFLICT, "conflict for type %s against ID %lx: members differ, see above",
                          name, static_cast<unsigned long>(dst_type));
    return ctf_set_errno(dst, CTF_ERR_CONFLICT);
  }
  return 0;
}

// Every enumerator of one enum in the other with the same value.
static bool enum_covered(ctf_dict* a, ctf_id_t at, ctf_dict* b, ctf_id_t bt, ctf_dict* report, const char* name,
                         bool* iteration_error) {
  // Checks one direction only: every enumerator of a must exist in b with the same value. The
  // caller runs it both ways, so together the two calls demand equal sets. Iteration errors go out
  // through *iteration_error, separate from the result, so a mismatch and a failed walk stay
  // distinguishable.
  ctf_iterator* it = nullptr;
  int32_t value;
  bool ok = true;
  // ctf_enum_step returns each enumerator's name and writes its value, and returns null at the
  // end.
  while (const char* ename = ctf_enum_step(a, at, &it, &value)) {
    int32_t other;
    if (ctf_enumerator_value(b, bt, ename, &other) < 0 || other != value) {
      ctf_record_diagnostic(report, 1, CTF_ERR_CONFLICT, "conflict due to enum value change: %i versus %i", value,
                            ctf_enumerator_value(b, bt, ename, &other) < 0 ? 0 : other);
      ok = false;
    }
  }
  if (ctf_last_error(a) != CTF_ERR_NEXT_END) {
    ctf_record_diagnostic(report, 0, 0, "conflict due to enum %s iteration error", name);
    *iteration_error = true;
  }
  return ok;
}

static ctf_id_t add_type_at(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type, ctf_dict* tracking, int depth);

// Copies each source member into dst_type at the source's own bit offset, so the layout is kept
// rather than recomputed. A member type already copied is found through the mapping; otherwise it
// is copied one level deeper. A member type of 0 stays 0. On failure the iterator is freed before
// returning.
static ctf_id_t copy_members(ctf_dict* dst, ctf_id_t dst_type, ctf_dict* src, ctf_id_t src_type, ctf_dict* tracking,
                             int depth) {
  ctf_iterator* it = nullptr;
  const char* mname;
  ctf_id_t mtype;
  int64_t offset;
  while ((offset = ctf_member_step(src, src_type, &it, &mname, &mtype, 0)) >= 0) {
    ctf_dict* holder = dst;
    // holder exists only because the lookup may repoint it at the parent; its value is not used
    // afterwards.
    ctf_id_t t = mtype ? ctf_copy_mapping_lookup(src, mtype, &holder) : 0;
    if (!t && mtype) t = add_type_at(dst, src, mtype, tracking, depth + 1);
    if (t == CTF_ERR || ctf_add_member_offset(dst, dst_type, mname, t, static_cast<uint64_t>(offset)) < 0) {
      ctf_iterator_free(it);
      return CTF_ERR;
    }
  }
  if (ctf_last_error(src) != CTF_ERR_NEXT_END) return ctf_set_typed_errno(dst, ctf_last_error(src));
  return dst_type;
}

// The raw kind of a type's record, slices not resolved.
static int raw_kind(ctf_dict* dict, ctf_id_t type) {
  // The record lookup may move holder to the parent dict. A type with no record gives -1, which
  // never equals a real kind.
  ctf_dict* holder = dict;
  ctf_type_view v;
  return ctf_type_record_of(&holder, type, &v) ? static_cast<int>(v.ctv_kind) : -1;
}

// Reference chains end at a struct or union copied before; one that does not
// (a cycle of typedefs in a hostile dict) ends at this depth.
constexpr int max_copy_depth = 1024;

// Public entry at depth 0. tracking is the dict whose in-progress set marks the types being
// copied.
ctf_id_t ctf_add_type(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type, ctf_dict* tracking) {
  return add_type_at(dst, src, src_type, tracking, 0);
}

// The steps run in order: check the destination and depth, read the source record, reuse an
// earlier copy or a same-named destination type where they agree, mark the type in progress, build
// it by kind, and record the mapping. Every failure returns CTF_ERR with the error set on dst.
static ctf_id_t add_type_at(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type, ctf_dict* tracking, int depth) {
  if (!(dst->ctf_flags & CTF_DICT_RDWR)) return ctf_set_typed_errno(dst, CTF_ERR_READ_ONLY);
  if (depth > max_copy_depth) return ctf_set_typed_errno(dst, CTF_ERR_CORRUPT);
  ctf_dict* sholder = src;
  ctf_type_view v;
  if (!ctf_type_record_of(&sholder, src_type, &v)) return ctf_set_typed_errno(dst, ctf_last_error(src));
  // Only non-representable types are refused here; any other failure of ctf_resolve_type is
  // ignored at this point.
  if (ctf_resolve_type(src, src_type) == CTF_ERR && ctf_last_error(src) == CTF_ERR_NON_REPRESENTABLE)
    return ctf_set_typed_errno(dst, CTF_ERR_NON_REPRESENTABLE);
  uint32_t kind = v.ctv_kind;
  // A forward lives in the namespace of the kind it forwards, which is stored in its size-or-type
  // word. For example, a forward of struct foo is searched for among the structs.
  uint32_t fwd_kind = kind == CTF_K_FORWARD ? v.ctv_size_or_type : kind;
  // Names fall back to "" when the record has none or it cannot be read, so the later *name tests
  // are safe.
  const char* name = v.ctv_name ? ctf_name_raw(sholder, v.ctv_name) : "";
  if (!name) name = "";
  int flag = v.ctv_root ? CTF_ADD_ROOT : CTF_ADD_NONROOT;

  ctf_dict* mholder = dst;
  // An earlier copy is reused outright when its kind matches and it is not a struct, union or
  // enum. For those three it is reused when the entry count (vlen) matches too. Otherwise it is
  // kept as dst_type, and the switch below either completes it or checks it.
  ctf_id_t copied = ctf_copy_mapping_lookup(src, src_type, &mholder);
  ctf_id_t dst_type = 0;
  if (copied) {
    int dkind = raw_kind(dst, copied);
    // This ends cycles. A struct is entered in the mapping before its members are copied, so a
    // member pointer back to the struct finds it here, still in progress, and takes its ID.
    if (in_progress(tracking, src_type)) return copied;
    if (dkind == static_cast<int>(kind) && kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM)
      return copied;
    if (dkind == static_cast<int>(kind)) {
      ctf_type_view dv;
      ctf_dict* dh = dst;
      if (ctf_type_record_of(&dh, copied, &dv) && dv.ctv_vlen == v.ctv_vlen) return copied;
    }
    dst_type = copied;
  }

  // Only root, named types are matched by name, and only when no earlier copy was found.
  if (v.ctv_root && *name && !dst_type) {
    ctf_id_t found = ctf_named_type_in_kind(dst, fwd_kind, name);
    if (found) {
      int dkind = raw_kind(dst, found);
      if (dkind != static_cast<int>(kind)) {
        // A source forward is mapped onto a complete destination type of its name, without copying
        // anything.
        if (kind == CTF_K_FORWARD && (dkind == CTF_K_STRUCT || dkind == CTF_K_UNION || dkind == CTF_K_ENUM)) {
          if (ctf_copy_mapping_add(src, src_type, dst, found) < 0) return CTF_ERR;
          return found;
        }
        // A complete source struct, union or enum meeting a destination forward goes on with
        // dst_type still 0. Every other kind mismatch is a conflict.
        if (!((kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM) && dkind == CTF_K_FORWARD)) {
          ctf_record_diagnostic(dst, 1, CTF_ERR_CONFLICT,
                                "ctf_add_type: conflict for type %s: kinds differ, new: %i; old (ID %lx): %i", name,
                                static_cast<int>(kind), static_cast<unsigned long>(found), dkind);
          return ctf_set_typed_errno(dst, CTF_ERR_CONFLICT);
        }
        // A forward of the name is promoted by the adder below.
      } else if (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT || kind == CTF_K_SLICE) {
        ctf_encoding se, de;
        if (ctf_encoding_of(src, src_type, &se) == 0 && ctf_encoding_of(dst, found, &de) == 0 &&
            se.cte_format == de.cte_format && se.cte_offset == de.cte_offset && se.cte_bits == de.cte_bits) {
          if (kind != CTF_K_SLICE) {
            if (ctf_copy_mapping_add(src, src_type, dst, found) < 0) return CTF_ERR;
            return found;
          }
        } else {
          return ctf_set_typed_errno(dst, CTF_ERR_CONFLICT);
        }
      } else {
        dst_type = found;
      }
    }
  }

  // Created on first use on the tracking dict. The value 1 is nonzero, so ctf_dynhash_get finds
  // the entry as present.
  if (!tracking->ctf_copy_in_progress) {
    tracking->ctf_copy_in_progress = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
    if (!tracking->ctf_copy_in_progress) return ctf_set_typed_errno(dst, CTF_SYS_ENOMEM);
  }
  if (ctf_dynhash_put(tracking->ctf_copy_in_progress, int_key(src_type), int_key(1)) != 0)
    return ctf_set_typed_errno(dst, CTF_SYS_ENOMEM);

  // Copies a referenced type through the full path, so a type copied before comes back through the
  // mapping check above. 0 means no referenced type and passes through unchanged.
  auto copy_ref = [&](ctf_id_t ref) -> ctf_id_t {
    if (ref == 0) return 0;
    return add_type_at(dst, src, ref, tracking, depth + 1);
  };
  // The kind of the existing destination type, or -1 when there is none. The struct, union, enum
  // and typedef cases use it.
  int dkind = dst_type ? raw_kind(dst, dst_type) : -1;
  ctf_id_t result = CTF_ERR;
  switch (kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding e;
      if (ctf_encoding_of(src, src_type, &e) < 0) return ctf_set_typed_errno(dst, ctf_last_error(src));
      result =
          kind == CTF_K_INTEGER ? ctf_add_integer_type(dst, flag, name, &e) : ctf_add_float_type(dst, flag, name, &e);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT: {
      ctf_id_t ref = copy_ref(v.ctv_size_or_type);
      if (ref == CTF_ERR) return CTF_ERR;
      // Copying what it points to may have copied this type already (a
      // struct with a member of this pointer type).
      ctf_dict* again = dst;
      if (ctf_id_t done = ctf_copy_mapping_lookup(src, src_type, &again)) return done;
      result = kind == CTF_K_POINTER    ? ctf_add_pointer_type(dst, flag, ref)
               : kind == CTF_K_VOLATILE ? ctf_add_volatile_type(dst, flag, ref)
               : kind == CTF_K_CONST    ? ctf_add_const_type(dst, flag, ref)
                                        : ctf_add_restrict_type(dst, flag, ref);
      break;
    }
    // The contents and index types are copied first, so an existing destination array can be
    // compared by ID. Its contents, index and element count must all equal the copied values.
    case CTF_K_ARRAY: {
      ctf_array_info a;
      if (ctf_array_info_of(src, src_type, &a) < 0) return ctf_set_typed_errno(dst, ctf_last_error(src));
      a.ctr_contents = copy_ref(a.ctr_contents);
      a.ctr_index = copy_ref(a.ctr_index);
      if (a.ctr_contents == CTF_ERR || a.ctr_index == CTF_ERR) return CTF_ERR;
      if (dst_type) {
        ctf_array_info d;
        if (ctf_array_info_of(dst, dst_type, &d) < 0) return CTF_ERR;
        if (d.ctr_contents != a.ctr_contents || d.ctr_index != a.ctr_index || d.ctr_nelems != a.ctr_nelems) {
          ctf_record_diagnostic(dst, 1, CTF_ERR_CONFLICT,
                                "conflict for type %s against ID %lx: array info differs, old %lx/%lx/%x; new: "
                                "%lx/%lx/%x",
                                name, static_cast<unsigned long>(dst_type), static_cast<unsigned long>(d.ctr_contents),
                                static_cast<unsigned long>(d.ctr_index), d.ctr_nelems,
                                static_cast<unsigned long>(a.ctr_contents), static_cast<unsigned long>(a.ctr_index),
                                a.ctr_nelems);
          return ctf_set_typed_errno(dst, CTF_ERR_CONFLICT);
        }
        result = dst_type;
      } else {
        result = ctf_add_array(dst, flag, &a);
      }
      break;
    }
    case CTF_K_FUNCTION: {
      // The arguments come along too: a copy without them would not be the
      // same function type.
      ctf_func_info f;
      if (ctf_function_info(src, src_type, &f) < 0) return ctf_set_typed_errno(dst, ctf_last_error(src));
      // The argument IDs are read into a vector sized by the argument count. Each ID is then
      // replaced in place by its copy.
      std::vector<ctf_id_t> args(f.ctc_argc);
      if (f.ctc_argc && ctf_function_args(src, src_type, f.ctc_argc, args.data()) < 0)
        return ctf_set_typed_errno(dst, ctf_last_error(src));
      f.ctc_return = copy_ref(f.ctc_return);
      if (f.ctc_return == CTF_ERR) return CTF_ERR;
      for (ctf_id_t& a : args)
        if ((a = copy_ref(a)) == CTF_ERR) return CTF_ERR;
      result = ctf_add_function_type(dst, flag, &f, args.data());
      if (result != CTF_ERR && *name && name_function(dst, result, name, flag) < 0) return CTF_ERR;
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      // A new struct or union, or a destination forward being promoted (the adder reuses the
      // forward's ID). It is entered in the mapping before its members are copied, so members that
      // refer back to it resolve to it.
      if (!dst_type || dkind == CTF_K_FORWARD) {
        ctf_id_t made = kind == CTF_K_STRUCT ? ctf_add_struct_of_size(dst, flag, name, v.ctv_size)
                                             : ctf_add_union_of_size(dst, flag, name, v.ctv_size);
        if (made == CTF_ERR || ctf_copy_mapping_add(src, src_type, dst, made) < 0) return CTF_ERR;
        result = copy_members(dst, made, src, src_type, tracking, depth);
        if (result == CTF_ERR) return CTF_ERR;
      } else {
        // An existing complete struct or union must have the same size and the same named member
        // offsets. It is checked but never extended.
        int64_t dsize = ctf_size_of(dst, dst_type);
        if (dsize != static_cast<int64_t>(v.ctv_size)) {
          ctf_record_diagnostic(
              dst, 1, CTF_ERR_CONFLICT, "conflict for type %s against ID %lx: union size differs, old %li, new %li",
              name, static_cast<unsigned long>(dst_type), static_cast<long>(v.ctv_size), static_cast<long>(dsize));
          return ctf_set_typed_errno(dst, CTF_ERR_CONFLICT);
        }
        if (members_match(dst, dst_type, src, src_type, name) < 0) return CTF_ERR;
        result = dst_type;
      }
      break;
    }
    case CTF_K_ENUM: {
      // A new or promoted enum receives every source enumerator. A failed add frees the iterator
      // and stops.
      if (!dst_type || dkind == CTF_K_FORWARD) {
        result = ctf_add_enum_type(dst, flag, name);
        if (result == CTF_ERR) return CTF_ERR;
        ctf_iterator* it = nullptr;
        int32_t value;
        while (const char* ename = ctf_enum_step(src, src_type, &it, &value)) {
          if (ctf_add_enum_value(dst, result, ename, value) < 0) {
            ctf_iterator_free(it);
            return CTF_ERR;
          }
        }
      } else {
        bool iteration_error = false;
        // The reverse check runs only when the first direction found no difference.
        bool same = enum_covered(src, src_type, dst, dst_type, dst, name, &iteration_error) &&
                    enum_covered(dst, dst_type, src, src_type, dst, name, &iteration_error);
        if (iteration_error) return CTF_ERR;
        if (!same) {
          ctf_record_diagnostic(dst, 1, CTF_ERR_CONFLICT,
                                "conflict for enum %s against ID %lx: members differ, see above", name,
                                static_cast<unsigned long>(dst_type));
          return ctf_set_typed_errno(dst, CTF_ERR_CONFLICT);
        }
        result = dst_type;
      }
      break;
    }
    case CTF_K_FORWARD:
      // An existing destination type is reused. Otherwise ctf_add_forward_type is called, and it
      // returns any type of that name it already has.
      result = dst_type ? dst_type : ctf_add_forward_type(dst, flag, name, v.ctv_size_or_type);
      break;
    case CTF_K_TYPEDEF: {
      // The referenced type is copied even when an existing typedef of the name is reused. The
      // reuse happens only when that type is a typedef.
      ctf_id_t ref = copy_ref(v.ctv_size_or_type);
      if (ref == CTF_ERR) return CTF_ERR;
      result = dst_type && dkind == CTF_K_TYPEDEF ? dst_type : ctf_add_typedef_type(dst, flag, name, ref);
      break;
    }
    case CTF_K_SLICE: {
      ctf_encoding e;
      // The slice data must hold at least CTF_SLICE_SIZE bytes. Its first 32-bit word is the ID of
      // the referenced type.
      if (v.ctv_data_len < CTF_SLICE_SIZE || ctf_encoding_of(src, src_type, &e) < 0)
        return ctf_set_typed_errno(dst, CTF_ERR_CORRUPT);
      ctf_id_t ref = copy_ref(ctf_get_u32(v.ctv_data));
      if (ref == CTF_ERR) return CTF_ERR;
      result = ctf_add_slice_type(dst, flag, ref, &e);
      break;
    }
    case CTF_K_UNKNOWN:
      result = ctf_add_unknown(dst, flag, name);
      break;
    default:
      return ctf_set_typed_errno(dst, CTF_ERR_CORRUPT);
  }
  if (result == CTF_ERR) return CTF_ERR;
  // Every successful copy is mapped, reused types included. Structs and unions were already
  // entered before their members were copied.
  if (ctf_copy_mapping_add(src, src_type, dst, result) < 0) return CTF_ERR;
  return result;
}

// One top-level copy, using src as the tracking dict. The in-progress set is cleared afterwards,
// so the next call starts with no type marked, while the copy mapping held in dst stays and lets
// later copies reuse what this one made.
ctf_id_t ctf_copy_type(ctf_dict* dst, ctf_dict* src, ctf_id_t type) {
  if (!src->ctf_copy_in_progress) {
    src->ctf_copy_in_progress = ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, nullptr);
    if (!src->ctf_copy_in_progress) return ctf_set_typed_errno(dst, CTF_SYS_ENOMEM);
  }
  ctf_id_t result = ctf_add_type(dst, src, type, src);
  ctf_dynhash_clear(src->ctf_copy_in_progress);
  return result;
}
