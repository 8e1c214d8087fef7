// The second half of the type deduplicator: every hash is emitted once into
// the shared output, or, when conflicted, once per input that has it into that
// input's per-CU child; references are translated through the emission tables
// (a conflicted struct seen from the shared output becomes a forward), struct
// members are filled in at the end, and the mapping from input types to output
// types answers the CTF link's variables and symbols afterwards.
#include "dorvel/ctf-dedup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

static ctf_dedup_state& state(ctf_dict* d) { return d->ctf_dedup; }

// Marks a pending struct whose members go into the shared output; every other value in a pending
// entry's high word is an input number, which populate_members looks up through r.inputs. The
// shared output's own cd_target is 0, while per-CU children carry their input number plus one.
constexpr uint32_t SHARED_TARGET = 0xffffffffu;

namespace {
// The state of one emission pass, handed to every walking and emitting function below.
struct emit_run {
  ctf_dict* output;
  ctf_dedup_tables& t;
  ctf_dict** inputs;
  uint32_t ninputs;
  // For each input, the input number of its parent; read only when a child input cites a type in
  // its parent's range, and may be null.
  uint32_t* parents;
  // When nonzero, conflicted types stay in the shared output as non-root types instead of going
  // into per-CU children.
  int cu_mapped;
  uint32_t at = CTF_DEDUP_END;  // the input whose type is being emitted
};
}  // namespace

static bool conflicted(emit_run& r, ctf_hash_ref hash) { return r.t.hashes[hash].conflicted; }

static bool is_child(const ctf_dict* d) { return (d->ctf_flags & CTF_DICT_CHILD) != 0; }

// The input number and dict that hold a type referenced from input num.
static bool owner_of_ref(emit_run& r, uint32_t num, ctf_id_t type, uint32_t* owner_num) {
  // A child input's reference to a type in its parent's range belongs to the parent input; any
  // other reference stays with input num.
  ctf_dict* input = r.inputs[num];
  *owner_num = num;
  if (is_child(input) && input->ctf_parent_dict && ctf_type_isparent(input, type)) {
    // Without a parents table, or with a parent number that names no input, the owner is unknown
    // and the callers report an internal error.
    if (!r.parents || !ctf_check(r.output, r.parents[num] <= r.ninputs) || r.parents[num] >= r.ninputs) return false;
    *owner_num = r.parents[num];
  }
  return true;
}

// The hash the hashing pass gave an input type, or CTF_DEDUP_NONE when the input number is out of
// range or the type was never hashed.
static ctf_hash_ref gid_hash(ctf_dedup_tables& t, ctf_gid gid) {
  uint32_t num = ctf_gid_input(gid);
  ctf_id_t type = ctf_gid_type(gid);
  if (num >= t.types.size()) return CTF_DEDUP_NONE;
  const ctf_dedup_type* known = t.types[num].find(type);
  return known ? known->hash : CTF_DEDUP_NONE;
}

// ---------------------------------------------------------------- targets

static ctf_dict* cu_child_of(emit_run& r, uint32_t num) {
  // Creates at most one writable child per input, on first use, importing the shared output as its
  // parent; later calls return the cached child.
  ctf_dict* input = r.inputs[num];
  ctf_dedup_state& in = state(input);
  if (in.cd_cu_child) return in.cd_cu_child;
  int err = 0;
  ctf_dict* child = ctf_new_writable_dict(&err);
  const char* cu = ctf_get_cu_name(input);
  // The child is named after the input's CU, or "unnamed-CU" when it has none; its parent name is
  // ".ctf".
  if (!child || ctf_import_parent_unref(child, r.output) < 0 || ctf_set_cu_name(child, cu ? cu : "unnamed-CU") < 0 ||
      ctf_set_parent_name(child, ".ctf") < 0) {
    // The child's own error is preferred; without one, the failure is reported as out of memory.
    if (child) err = ctf_last_error(child);
    ctf_dict_close(child);
    ctf_set_errno(r.output, err ? err : CTF_SYS_ENOMEM);
    ctf_dedup_fail(r.output, nullptr, "cannot create per-CU CTF archive for CU %s", ctf_link_input_name(input));
    return nullptr;
  }
  // The child and its input point at each other; drop_children clears the input's side again on
  // failure.
  child->ctf_link_partner = input;
  // Input number plus one, so that 0 stays the shared output's number in emitted_id, note_emitted
  // and the forwards keys.
  child->ctf_dedup.cd_target = num + 1;
  input->ctf_link_partner = child;
  in.cd_cu_child = child;
  return child;
}

// A forward standing in the shared output for a conflicted struct or union;
// 0 when none applies, CTF_ERR on failure.
static ctf_id_t synthetic_forward(emit_run& r, ctf_dict* target, ctf_dict* input, ctf_id_t type, ctf_hash_ref hash) {
  // Applies only when the target is the shared output (not a child) and the hash is conflicted, so
  // that no shared type cites a type kept in per-CU children.
  if (!conflicted(r, hash) || is_child(target)) return 0;
  ctf_dict* owner = input;
  ctf_type_view v;
  if (!ctf_type_record_of(&owner, type, &v)) return 0;
  const char* name = v.ctv_name ? ctf_name_raw(owner, v.ctv_name) : nullptr;
  if (!name || !*name) return 0;
  int kind = ctf_kind_unsliced(input, type);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_FORWARD) return 0;
  // A forward's record holds the kind it forwards in ctv_size_or_type, so a forward to a struct
  // and a struct itself share one decorated name.
  uint32_t fwd_kind = kind == CTF_K_FORWARD ? v.ctv_size_or_type : static_cast<uint32_t>(kind);
  ctf_name_ref decorated = ctf_dedup_decorated_name(r.t, name, fwd_kind);
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  if (ctf_debug_enabled())
    ctf_debug_printf("Using synthetic forward for conflicted struct/union with hval %s\n",
                     ctf_dedup_hex(r.t, hash, hex));
  // One forward per target and decorated name: for the shared output (target 0) and name ref 7 the
  // key is 7; for the child with cd_target 4 it is 0x400000007.
  uint64_t key = uint64_t{state(target).cd_target} << 32 | decorated;
  // The map yields 0 for a key never set, which is read as no forward yet.
  if (uint64_t known = r.t.forwards.get(key)) return static_cast<ctf_id_t>(known);
  ctf_id_t fwd = ctf_add_forward_type(target, CTF_ADD_ROOT, name, fwd_kind);
  if (fwd == CTF_ERR) {
    ctf_dedup_fail(r.output, target, "cannot add synthetic forward for type %i/%lx", 0,
                   static_cast<unsigned long>(type));
    return CTF_ERR;
  }
  r.t.forwards.at(key) = fwd;
  ctf_debug_printf("Cross-TU conflicted struct: passing back forward, %lx\n", static_cast<unsigned long>(fwd));
  return fwd;
}

// The shared output is target 0; its types are kept in the hashes' records.
static ctf_id_t emitted_id(ctf_dedup_tables& t, ctf_dict* target, ctf_hash_ref hash) {
  // Returns 0 while the hash has no type in that target. Per-CU children are keyed by target
  // number and hash: cd_target 4 with hash 10 is key 0x40000000A.
  uint32_t num = state(target).cd_target;
  if (num == 0) return t.hashes[hash].shared_id;
  return static_cast<ctf_id_t>(t.emitted.get(uint64_t{num} << 32 | hash));
}

static void note_emitted(ctf_dedup_tables& t, ctf_dict* target, ctf_hash_ref hash, ctf_id_t id) {
  uint32_t num = state(target).cd_target;
  if (num == 0)
    t.hashes[hash].shared_id = id;
  else
    t.emitted.at(uint64_t{num} << 32 | hash) = id;
}

// Translates a type ID cited from input num into an ID valid in target, or CTF_ERR after
// reporting.
static ctf_id_t target_id(emit_run& r, ctf_dict* target, uint32_t num, ctf_id_t type) {
  if (type == CTF_ERR) return CTF_ERR;
  // Type 0 maps to type 0 unchanged.
  if (type == 0) {
    ctf_debug_printf("%i/%lx: unimplemented type\n", static_cast<int>(num), static_cast<unsigned long>(type));
    return 0;
  }
  uint32_t owner;
  if (!owner_of_ref(r, num, type, &owner)) return ctf_set_typed_errno(r.output, CTF_ERR_INTERNAL);
  ctf_dict* input = r.inputs[owner];
  ctf_hash_ref hash = gid_hash(r.t, ctf_make_gid(owner, type));
  if (!ctf_check(r.output, hash)) return CTF_ERR;
  // The forward is tried before any emitted copy, so a shared-output type citing a conflicted
  // struct always gets the forward, even when a copy exists elsewhere.
  ctf_id_t fwd = synthetic_forward(r, target, input, type, hash);
  if (fwd) return fwd;
  if (ctf_id_t id = emitted_id(r.t, target, hash)) return id;
  // A miss in the shared output itself is an internal error: the walk emits every referenced type
  // before the type that cites it. Only a per-CU child may fall back to its parent.
  if (!ctf_check(r.output, target != r.output && target->ctf_parent_dict == r.output)) return CTF_ERR;
  ctf_debug_printf("Checking shared parent for target\n");
  // A child citing a conflicted struct emitted only in other children gets the shared output's
  // forward.
  fwd = synthetic_forward(r, r.output, input, type, hash);
  if (fwd) return fwd;
  if (ctf_id_t id = emitted_id(r.t, r.output, hash)) return id;
  ctf_check(r.output, !"target_id");
  return CTF_ERR;
}

// ---------------------------------------------------------------- emitting one type

// The type's record, read by the walk that reached it, is in v (held by
// holder): input dicts do not change while the output is built.
static int emit_one(emit_run& r, ctf_hash_ref hash_ref, uint32_t num, ctf_id_t type, ctf_gid gid, ctf_dict* holder,
                    const ctf_type_view& v) {
  ctf_dict* input = r.inputs[num];
  const char* label = ctf_link_input_name(input);
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  const char* hash = ctf_debug_enabled() ? ctf_dedup_hex(r.t, hash_ref, hex) : "";
  ctf_debug_printf("%i: Emitting type with hash %s from %s: determining target\n", static_cast<int>(num), hash, label);
  bool is_conflicted = conflicted(r, hash_ref);
  ctf_dict* target = r.output;
  uint32_t target_num = SHARED_TARGET;
  // Conflicted types leave the shared output only when the link is not CU-mapped.
  if (is_conflicted && !r.cu_mapped) {
    ctf_debug_printf("%i: Type %s in %i/%lx is conflicted: inserting into per-CU target.\n", static_cast<int>(num),
                     hash, static_cast<int>(num), static_cast<unsigned long>(type));
    // The child of the input that reached the type, also for a type of its
    // parent's: that child is where the input's own conflicted types that
    // cite it go, and a per-CU child sees no other child's types.
    target = cu_child_of(r, num);
    if (!target) return -1;
    // The input number, not cd_target; populate_members maps it back through r.inputs.
    target_num = num;
  }
  const char* what = "type";
  const char* name = v.ctv_name ? ctf_name_raw(holder, v.ctv_name) : nullptr;
  if (name && !*name) name = nullptr;
  uint32_t kind = v.ctv_kind;

  // A type is non-root when it is conflicted in a CU-mapped link, or when its target already has a
  // non-forward root type of the same kind and name. A prior forward does not force non-root.
  int vis = CTF_ADD_ROOT;
  if (is_conflicted && r.cu_mapped) {
    vis = CTF_ADD_NONROOT;
  } else if (name) {
    ctf_id_t prior = ctf_named_type_in_kind(target, kind, name);
    if (prior && ctf_kind_of(target, prior) != CTF_K_FORWARD) vis = CTF_ADD_NONROOT;
  }
  ctf_debug_printf("%i: Emitting type with hash %s (%s), into target %i/%p\n", static_cast<int>(num), hash,
                   name ? name : "", static_cast<int>(target_num), static_cast<void*>(target));
  // Valid only for references already emitted; walk_gid walks them all before calling here.
  auto tid = [&](ctf_id_t ref) { return target_id(r, target, num, ref); };
  auto input_fail = [&]() {
    return ctf_dedup_fail(r.output, input, "%s (%i): while emitting deduplicated %s, error getting input type %lx",
                          label, static_cast<int>(num), what, static_cast<unsigned long>(type));
  };
  ctf_id_t id = CTF_ERR;
  switch (kind) {
    case CTF_K_UNKNOWN:
      what = "unknown type";
      id = ctf_add_unknown(target, vis, name);
      break;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      what = "float/int";
      ctf_encoding e;
      if (ctf_encoding_of(input, type, &e) < 0) return input_fail();
      id = kind == CTF_K_INTEGER ? ctf_add_integer_type(target, vis, name, &e)
                                 : ctf_add_float_type(target, vis, name, &e);
      break;
    }
    case CTF_K_ARRAY: {
      what = "array info";
      ctf_array_info a;
      if (ctf_array_info_of_record(input, v, &a) < 0) return input_fail();
      a.ctr_contents = tid(a.ctr_contents);
      a.ctr_index = tid(a.ctr_index);
      if (a.ctr_contents == CTF_ERR || a.ctr_index == CTF_ERR) return -1;
      id = ctf_add_array(target, vis, &a);
      break;
    }
    case CTF_K_FUNCTION: {
      what = "function";
      ctf_func_info f;
      if (ctf_function_info_of_record(input, v, &f) < 0) return input_fail();
      // The argument IDs are held in the shared args scratch, sized to the argument count.
      ctf_scratch<ctf_id_t> args(r.t.args, f.ctc_argc);
      what = "function args";
      if (f.ctc_argc && ctf_function_args_of_record(input, v, f.ctc_argc, args.data()) < 0) return input_fail();
      f.ctc_return = tid(f.ctc_return);
      if (f.ctc_return == CTF_ERR) return -1;
      for (uint32_t i = 0; i < f.ctc_argc; i++)
        if ((args[i] = tid(args[i])) == CTF_ERR) return -1;
      id = ctf_add_function_type(target, vis, &f, args.data());
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      what = "structure/union";
      // Its members come later, from the same record: room for them all.
      id = ctf_add_sou_with_room(target, vis, name, v.ctv_size, kind, v.ctv_vlen);
      break;
    case CTF_K_ENUM: {
      what = "enum";
      id = ctf_add_enum_type(target, vis, name);
      if (id == CTF_ERR) break;
      ctf_iterator* it = nullptr;
      int32_t value;
      while (const char* ename = ctf_enum_step(input, type, &it, &value)) {
        if (ctf_add_enum_value(target, id, ename, value) < 0) {
          ctf_iterator_free(it);
          return ctf_dedup_fail(r.output, target, "%s (%i): cannot add enumeration value %s from input type %lx", label,
                                static_cast<int>(num), ename, static_cast<unsigned long>(type));
        }
      }
      // The enum loop must stop at the iterator's normal end; any other error is the input's.
      if (ctf_last_error(input) != CTF_ERR_NEXT_END) return input_fail();
      break;
    }
    case CTF_K_FORWARD:
      what = "forward";
      id = ctf_add_forward_type(target, vis, name, v.ctv_size_or_type);
      break;
    case CTF_K_TYPEDEF: {
      what = "typedef";
      ctf_id_t ref = tid(v.ctv_size_or_type);
      if (ref == CTF_ERR) return -1;
      id = ctf_add_typedef_type(target, vis, name, ref);
      break;
    }
    case CTF_K_SLICE: {
      what = "slice";
      ctf_encoding e;
      // A slice record must hold at least CTF_SLICE_SIZE bytes; its first word is the sliced type,
      // as the hashing read it.
      if (v.ctv_data_len < CTF_SLICE_SIZE || ctf_encoding_of(input, type, &e) < 0) return input_fail();
      ctf_id_t ref = tid(ctf_get_u32(v.ctv_data));
      if (ref == CTF_ERR) return -1;
      id = ctf_add_slice_type(target, vis, ref, &e);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT: {
      what = "pointer or cvr-qual";
      ctf_id_t ref = tid(v.ctv_size_or_type);
      if (ref == CTF_ERR) return -1;
      id = kind == CTF_K_POINTER    ? ctf_add_pointer_type(target, vis, ref)
           : kind == CTF_K_VOLATILE ? ctf_add_volatile_type(target, vis, ref)
           : kind == CTF_K_CONST    ? ctf_add_const_type(target, vis, ref)
                                    : ctf_add_restrict_type(target, vis, ref);
      break;
    }
    default:
      ctf_set_errno(r.output, CTF_ERR_CORRUPT);
      return ctf_dedup_fail(r.output, nullptr, "%s: unknown type kind for input type %lx", label,
                            static_cast<unsigned long>(type));
  }
  if (id == CTF_ERR)
    return ctf_dedup_fail(r.output, target,
                          "%s (%i): while emitting deduplicated %s, error emitting target type from input type %lx",
                          label, static_cast<int>(num), what, static_cast<unsigned long>(type));
  // Members are added later by populate_members, once every hash is walked, because they may cite
  // types (the struct itself among them) not yet emitted.
  if (kind == CTF_K_STRUCT || kind == CTF_K_UNION) {
    ctf_debug_printf("%i: Noting need to emit members of %p -> %p\n", static_cast<int>(num), ctf_ptr_key(gid),
                     ctf_ptr_key(id));
    // The pending entry packs the target (SHARED_TARGET or an input number) into the high word and
    // the new type ID into the low word.
    r.t.pending_members.push_back({gid, uint64_t{target_num} << 32 | id});
  }
  // An ID of 0 is not recorded, since 0 means not emitted in every lookup.
  if (id != 0) {
    note_emitted(r.t, target, hash_ref, id);
    ctf_debug_printf("%i: Inserted %s, %i/%lx -> %lx into emission hash for target %p (%s)\n", static_cast<int>(num),
                     hash, static_cast<int>(num), static_cast<unsigned long>(type), static_cast<unsigned long>(id),
                     static_cast<void*>(target), target == r.output ? "shared" : "per-CU");
  }
  return 0;
}

// ---------------------------------------------------------------- walking

static int walk_hash(emit_run& r, ctf_hash_ref hash, int depth);

// Reference 0 needs no emission. Any other reference is looked up under its owning input, then
// under input num, and walked one level deeper.
static int walk_ref(emit_run& r, uint32_t num, ctf_id_t ref, int depth) {
  if (ref == 0) {
    ctf_debug_printf("Walking: unimplemented type\n");
    return 0;
  }
  uint32_t owner;
  if (!owner_of_ref(r, num, ref, &owner)) return ctf_set_errno(r.output, CTF_ERR_INTERNAL);
  ctf_hash_ref hash = gid_hash(r.t, ctf_make_gid(owner, ref));
  if (!hash) hash = gid_hash(r.t, ctf_make_gid(num, ref));
  if (!ctf_check(r.output, hash)) return -1;
  return walk_hash(r, hash, depth + 1);
}

static int walk_gid(emit_run& r, ctf_hash_ref hash, ctf_gid gid, bool visited_before, int depth) {
  uint32_t num = ctf_gid_input(gid);
  ctf_id_t type = ctf_gid_type(gid);
  ctf_dict* input = r.inputs[num];
  if (visited_before) return 0;
  // Set before the record is read, so that a failure here blames this input.
  r.at = num;
  ctf_dict* holder = input;
  ctf_type_view v;
  if (!ctf_type_record_of(&holder, type, &v)) return ctf_dedup_fail(r.output, input, "error during type lookup");
  // The depth is the number of references that led here; the end of a chain
  // is reached by name and is not one of them.  The hashing followed the
  // same chains: no C type makes one too long, a hostile dict may.
  if (depth > static_cast<int>(CTF_MAX_REFERENCE_CHAIN) &&
      !ctf_chain_end(v, v.ctv_name ? ctf_name_raw(holder, v.ctv_name) : nullptr)) {
    ctf_set_errno(r.output, CTF_ERR_CORRUPT);
    return ctf_dedup_fail(r.output, nullptr, "CTF dict corruption: type references nest too deeply");
  }
  if (ctf_debug_enabled()) {
    char hex[2 * SHA1_DIGEST_SIZE + 1];
    ctf_debug_printf("%i: Starting walk over type %s, %i/%lx (%p), from %s, kind %i\n", depth,
                     ctf_dedup_hex(r.t, hash, hex), static_cast<int>(num), static_cast<unsigned long>(type),
                     ctf_ptr_key(gid), ctf_link_input_name(input), static_cast<int>(v.ctv_kind));
  }
  // Every referenced type is walked and emitted before this one, so emit_one can translate each
  // reference with target_id.
  switch (ctf_dedup_record_refs(input, v, r.t.args, [&](ctf_id_t ref) { return walk_ref(r, num, ref, depth) == 0; })) {
    case CTF_REFS_OK:
      break;
    case CTF_REFS_VISIT:
    // These outcomes return -1 without a message of their own.
    case CTF_REFS_SLICE:
      return -1;
    case CTF_REFS_ARRAY:
      return ctf_dedup_fail(r.output, input, "error during array info lookup");
    case CTF_REFS_FUNC:
      return ctf_dedup_fail(r.output, input, "error during func type info lookup");
    case CTF_REFS_ARGS:
      return ctf_dedup_fail(r.output, input, "error doing func arg type lookup");
  }
  if (v.ctv_kind > CTF_K_MAX)
    return ctf_dedup_fail(r.output, input, "%s in input file %s at type ID %lx",
                          "CTF dict corruption: unknown type kind", ctf_link_input_name(input),
                          static_cast<unsigned long>(type));
  // Reset because the nested walks above moved r.at to other inputs.
  r.at = num;
  return emit_one(r, hash, num, type, gid, holder, v);
}

// Walks one hash and emits it; struct members are deferred to populate_members.
static int walk_hash(emit_run& r, ctf_hash_ref hash, int depth) {
  ctf_dedup_hash& rec = r.t.hashes[hash];
  if (rec.ngids == 0) {
    char hex[2 * SHA1_DIGEST_SIZE + 1];
    ctf_set_errno(r.output, CTF_ERR_INTERNAL);
    return ctf_dedup_fail(r.output, nullptr, "looked up type kind by nonexistent hash %s",
                          ctf_dedup_hex(r.t, hash, hex));
  }
  // Marked visited before its references are walked, so a cycle back to this hash ends here.
  if (rec.visited) return 0;
  rec.visited = true;
  // A conflicted hash is emitted once for each input type that has it. Only conflicted hashes keep
  // GID chains after the hashing pass, so an unconflicted one is reached through first_gid alone.
  if (rec.conflicted) {
    // The GIDs in a fixed order, whatever the chain's.
    std::vector<ctf_gid> gids;
    for (uint32_t l = rec.gids; l != CTF_DEDUP_END; l = r.t.gid_links[l].next) gids.push_back(r.t.gid_links[l].gid());
    std::sort(gids.begin(), gids.end());
    for (ctf_gid gid : gids)
      if (walk_gid(r, hash, gid, false, depth) < 0) return -1;
    return 0;
  }
  return walk_gid(r, hash, rec.first_gid, false, depth);
}

// ---------------------------------------------------------------- the pass

static int populate_members(emit_run& r) {
  ctf_debug_printf("Populating struct members.\n");
  // In GID order, so that the output does not depend on the emission's order.
  std::vector<std::pair<ctf_gid, uint64_t>>& pending = r.t.pending_members;
  // Sorting by GID first also orders equal GIDs by target and new ID.
  std::sort(pending.begin(), pending.end());
  for (auto& [gid, where] : pending) {
    uint32_t num = ctf_gid_input(gid);
    ctf_dict* input = r.inputs[num];
    r.at = num;
    uint32_t target_num = static_cast<uint32_t>(where >> 32);
    ctf_id_t new_type = static_cast<ctf_id_t>(where);
    // A per-CU target must still be the input's child; a cleared cd_cu_child fails the check.
    ctf_dict* target = target_num == SHARED_TARGET ? r.output : state(r.inputs[target_num]).cd_cu_child;
    if (!ctf_check(r.output, target)) return -1;
    // The members read from the struct's record in hand, as the hashing read them.
    ctf_id_t sou = ctf_gid_type(gid);
    ctf_dict* holder = input;
    ctf_type_view v;
    // The record is read again and must still be a struct or union, the kind emit_one queued it
    // for.
    if (!ctf_type_record_of(&holder, sou, &v) || (v.ctv_kind != CTF_K_STRUCT && v.ctv_kind != CTF_K_UNION))
      return ctf_dedup_fail(r.output, input, "iteration failure emitting structure members");
    for (uint32_t i = 0; i < v.ctv_vlen; i++) {
      const char* mname;
      ctf_id_t mtype;
      int64_t offset = ctf_member_of_record(input, sou, v, i, &mname, &mtype);
      if (offset < 0) return ctf_dedup_fail(r.output, input, "iteration failure emitting structure members");
      // Member types go through the same translation as other references, so members of a shared
      // struct that cite a conflicted struct become forwards.
      ctf_id_t t = target_id(r, target, num, mtype);
      if (t == CTF_ERR || ctf_add_member_offset(target, new_type, mname, t, static_cast<uint64_t>(offset)) < 0)
        return ctf_dedup_fail(r.output, target, "%s (%i): error emitting members for structure type %lx",
                              ctf_link_input_name(input), static_cast<int>(num), static_cast<unsigned long>(sou));
    }
  }
  return 0;
}

namespace {
// A hash's place in the emission: types of parent and standalone inputs before
// those of children, then by first GID (input, then type).
struct emission_key {
  ctf_gid gid;
  ctf_hash_ref hash;
};
}  // namespace

// The emitted hashes in that order: counted out by input (those of children
// after the others), then each input's sorted by type, which orders them as
// one sort of them all would, in small sorts.  False when a hash's first GID
// names no input.
static bool emission_order(emit_run& r, std::vector<emission_key>& order) {
  // Ranks inputs: non-children first, in input order, then children. For inputs [child, parent,
  // child] the buckets are [1, 0, 2].
  std::vector<uint32_t> bucket(r.ninputs);
  uint32_t next = 0;
  for (int child = 0; child < 2; child++)
    for (uint32_t i = 0; i < r.ninputs; i++)
      if (is_child(r.inputs[i]) == (child == 1)) bucket[i] = next++;
  // A counting sort by bucket: start[b + 1] first counts bucket b's hashes, then becomes the end
  // of bucket b after the prefix sums.
  std::vector<uint32_t> start(size_t{r.ninputs} + 1, 0);
  bool ok = true;
  for (ctf_hash_ref hash = 1; hash < r.t.hashes.size(); hash++) {
    ctf_dedup_hash& rec = r.t.hashes[hash];
    // Every hash's visited flag is cleared here, before any walk, including hashes without GIDs.
    rec.visited = false;
    if (!rec.ngids) continue;
    uint32_t input = ctf_gid_input(rec.first_gid);
    if (input >= r.ninputs) {
      ctf_check(r.output, !"input number below the number of inputs");
      ok = false;
      continue;
    }
    start[bucket[input] + 1]++;
  }
  if (!ok) return false;
  for (uint32_t b = 0; b < r.ninputs; b++) start[b + 1] += start[b];
  order.resize(start[r.ninputs]);
  // Write cursors, one per bucket, starting at each bucket's start.
  std::vector<uint32_t> at(start.begin(), start.end() - 1);
  for (ctf_hash_ref hash = 1; hash < r.t.hashes.size(); hash++) {
    const ctf_dedup_hash& rec = r.t.hashes[hash];
    if (rec.ngids) order[at[bucket[ctf_gid_input(rec.first_gid)]]++] = {rec.first_gid, hash};
  }
  for (uint32_t b = 0; b < r.ninputs; b++)
    std::sort(order.begin() + start[b], order.begin() + start[b + 1],
              [](const emission_key& a, const emission_key& b) { return a.gid < b.gid; });
  return true;
}

// Closes the per-CU children made so far and unlinks them from their inputs; used when the
// emission fails.
static void drop_children(ctf_dict** inputs, uint32_t ninputs) {
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_dedup_state& in = state(inputs[i]);
    if (in.cd_cu_child) {
      inputs[i]->ctf_link_partner = nullptr;
      ctf_dict_close(in.cd_cu_child);
      in.cd_cu_child = nullptr;
    }
  }
}

// Room in the shared output for as many types as hashes are emitted and for
// each decorated name (its prefix telling its name space) as a root name and a
// string: what the output would grow to, at most, without a conflict.
static void reserve_output(emit_run& r, size_t types) {
  // Counts decorated names by name space: a name with the prefix "s " counts as struct, "u " as
  // union, "e " as enum, and any other as slot 3. So "s list" lands in 0 and "int" in 3.
  size_t names[4] = {};
  for (size_t i = 1; i < r.t.names.size(); i++) {
    const char* text = r.t.names[i].text;
    int k = text[0] && text[1] == ' ' ? (text[0] == 's' ? 0 : text[0] == 'u' ? 1 : text[0] == 'e' ? 2 : 3) : 3;
    names[k]++;
  }
  // The string count passed is the whole names table, entry 0 included.
  ctf_reserve_types(r.output, types, names, r.t.names.size());
}

ctf_dict** ctf_dedup_emit_types(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, uint32_t* parents,
                                uint32_t* noutputs, int cu_mapped) {
  ctf_dedup_tables* tables = ctf_dedup_tables_of(output);
  ctf_debug_printf("Triggering emission.\n");
  if (!tables) {
    ctf_dedup_fail(output, nullptr, "out of memory tracking already-visited types");
    return nullptr;
  }
  emit_run r{output, *tables, inputs, ninputs, parents, cu_mapped};
  std::vector<emission_key> order;
  bool ok = emission_order(r, order);
  // Two hashes with the same first GID would claim one input type twice; this fails the pass.
  for (size_t i = 1; ok && i < order.size(); i++)
    if (order[i].gid == order[i - 1].gid) ok = ctf_check(output, !"one_type != two_type");
  if (ok) reserve_output(r, order.size());
  // Stops at the first failed walk; the members are populated only when every walk succeeded.
  for (size_t i = 0; ok && i < order.size(); i++) ok = walk_hash(r, order[i].hash, 0) == 0;
  if (ok) ok = populate_members(r) == 0;

  // One for the shared output, plus one for each input that received a per-CU child.
  uint32_t count = 1;
  for (uint32_t i = 0; i < ninputs; i++)
    if (state(inputs[i]).cd_cu_child) count++;
  // A CU-mapped link must have made no per-CU child.
  if (ok && cu_mapped && !ctf_check(output, count == 1)) ok = false;
  ctf_dict** outputs = ok ? static_cast<ctf_dict**>(calloc(count, sizeof(ctf_dict*))) : nullptr;
  if (ok && !outputs) ctf_dedup_fail(output, nullptr, "out of memory allocating link outputs array");
  // On any failure the children are closed and the input being processed, if any, is blamed.
  if (!outputs) {
    drop_children(inputs, ninputs);
    if (r.at < ninputs) ctf_dedup_blame(output, r.at);
    return nullptr;
  }
  outputs[0] = output;
  // The shared output gains a reference for its place in the array.
  ctf_dict_ref(output);
  uint32_t at = 1;
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_dedup_state& in = state(inputs[i]);
    if (!in.cd_cu_child) continue;
    outputs[at++] = in.cd_cu_child;
    // Each child's ownership moves into the array; clearing cd_cu_child keeps later cleanup of the
    // input from closing it.
    in.cd_cu_child = nullptr;
  }
  *noutputs = count;
  return outputs;
}

// ---------------------------------------------------------------- mapping

ctf_id_t ctf_dedup_type_mapping(ctf_dict* dict, ctf_dict* input, ctf_id_t type) {
  // dict may be the shared output or a per-CU child; the tables live on the output, so a child
  // reaches them through its parent.
  ctf_dict* owner = dict;
  if (!ctf_dedup_tables_of(owner)) owner = dict->ctf_parent_dict;
  ctf_dedup_tables* t = owner ? ctf_dedup_tables_of(owner) : nullptr;
  if (!t) {
    ctf_record_diagnostic(dict, 0, CTF_ERR_INTERNAL,
                          "dict %p passed to ctf_dedup_type_mapping is not a deduplicated output",
                          static_cast<void*>(dict));
    return ctf_set_typed_errno(dict, CTF_ERR_INTERNAL);
  }
  // A child input's parent-range type was hashed under the parent input.
  if (input->ctf_parent_dict && is_child(input) && ctf_type_isparent(input, type)) input = input->ctf_parent_dict;
  uint32_t num = input->ctf_dedup.cd_input;
  // The input must be the one recorded at its deduplication index, or the mapping fails as an
  // internal error.
  if (!ctf_check(dict, num < t->inputs.size() && t->inputs[num] == input)) return CTF_ERR;
  // A type the input does not have (a symbol-type entry of a damaged dict)
  // was never hashed, and became nothing.
  ctf_hash_ref hash = gid_hash(*t, ctf_make_gid(num, type));
  if (!hash) return 0;
  // A per-CU child's own copy is preferred; otherwise the shared parent's copy is used.
  if (ctf_id_t id = emitted_id(*t, dict, hash)) return id;
  if (dict != owner)
    if (ctf_id_t id = emitted_id(*t, owner, hash)) return id;
  // 0 when the hash was emitted into neither dict.
  return 0;
}
