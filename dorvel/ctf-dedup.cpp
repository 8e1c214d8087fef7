// The first half of the type deduplicator: a structural SHA-1 hash for every
// type of every input, the grouping of identical types across inputs, and the
// decision which hashes are conflicted (kept out of the shared output and
// emitted into per-CU children).  A named struct or union reached from another
// type contributes only a stub of its name, so cycles end there.
#include "dorvel/ctf-dedup.h"
#include "support/hashtab.h"
#include "support/sha1.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char ctf_dedup_null_hash[] = "00000000000000000000";

ctf_dynhash* ctf_dedup_pointer_map(ctf_release_fn value_release) {
  return ctf_dynhash_new(ctf_elem_hash_int, ctf_elem_eq_int, nullptr, value_release);
}
ctf_keyset* ctf_dedup_pointer_set() { return ctf_keyset_new(pointer_hash, pointer_equal, nullptr); }
void ctf_dedup_free_set(void* set) { ctf_keyset_free(static_cast<ctf_keyset*>(set)); }
static void free_map(void* map) { ctf_dynhash_free(static_cast<ctf_dynhash*>(map)); }

int ctf_dedup_fail(ctf_dict* output, ctf_dict* input, const char* format, ...) {
  if (input && input != output && ctf_last_error(input)) ctf_set_errno(output, ctf_last_error(input));
  // A failure without a code of its own comes from the input's contents.
  if (!ctf_last_error(output)) ctf_set_errno(output, CTF_ERR_CORRUPT);
  va_list ap;
  va_start(ap, format);
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ctf_record_diagnostic(output, 0, 0, "%s", text);
  return -1;
}

// ---------------------------------------------------------------- atoms

int ctf_dedup_atoms_init(ctf_dict* dict) {
  if (!dict->ctf_dedup_atoms_own) {
    dict->ctf_dedup_atoms_own = ctf_keyset_new(string_hash, string_equal, free);
    if (!dict->ctf_dedup_atoms_own) return ctf_set_errno(dict, CTF_SYS_ENOMEM);
  }
  if (!dict->ctf_dedup_atoms) dict->ctf_dedup_atoms = dict->ctf_dedup_atoms_own;
  return 0;
}

void ctf_dedup_atoms_free(ctf_dict* dict) {
  ctf_keyset_free(dict->ctf_dedup_atoms_own);
  dict->ctf_dedup_atoms_own = nullptr;
  dict->ctf_dedup_atoms = nullptr;
}

const char* ctf_dedup_intern(ctf_dict* dict, const char* string) {
  const void* stored;
  if (ctf_keyset_has(dict->ctf_dedup_atoms, string, &stored)) return static_cast<const char*>(stored);
  char* copy = strdup(string);
  if (!copy || ctf_keyset_put(dict->ctf_dedup_atoms, copy) < 0) {
    free(copy);
    ctf_set_errno(dict, CTF_SYS_ENOMEM);
    return nullptr;
  }
  return copy;
}

const char* ctf_dedup_decorated_name(ctf_dict* output, const char* name, uint32_t kind) {
  const char* prefix = kind == CTF_K_STRUCT ? "s " : kind == CTF_K_UNION ? "u " : kind == CTF_K_ENUM ? "e " : "";
  std::string decorated = prefix;
  decorated += name;
  return ctf_dedup_intern(output, decorated.c_str());
}

// ---------------------------------------------------------------- state

static ctf_dedup_state& state(ctf_dict* d) { return d->ctf_dedup; }

static void release_tables(ctf_dict* output) {
  ctf_dedup_state& s = state(output);
  ctf_dynhash_free(s.cd_stub_hashes);
  ctf_dynhash_free(s.cd_name_hash_counts);
  ctf_dynhash_free(s.cd_gid_hashes);
  ctf_dynhash_free(s.cd_name_origin);
  ctf_dynhash_free(s.cd_hash_citers);
  ctf_dynhash_free(s.cd_output_mapping);
  ctf_dynhash_free(s.cd_first_gid);
  ctf_dynhash_free(s.cd_input_numbers);
  ctf_dynhash_free(s.cd_pending_members);
  ctf_keyset_free(s.cd_conflicted);
  ctf_dynhash_free(s.cd_output_emission_hashes);
  ctf_dynhash_free(s.cd_synthetic_forwards);
  ctf_dict* child = s.cd_cu_child;
  s = ctf_dedup_state{};
  ctf_dict_close(child);
}

void ctf_dedup_release(ctf_dict* output, ctf_dict** outputs, uint32_t noutputs) {
  release_tables(output);
  for (uint32_t i = 0; outputs && i < noutputs; i++)
    if (outputs[i] != output) release_tables(outputs[i]);
}

namespace {
// One deduplication's inputs, as the hashing walks them.
struct dedup_run {
  ctf_dict* output;
  ctf_dict** inputs;
  uint32_t ninputs;
  digest_feed_fn feed;
  int depth;  // of the references being hashed
};

struct hasher {
  sha1_context ctx;
  digest_feed_fn feed;
  void bytes(const void* p, size_t n) { feed(p, n, &ctx); }
  void string(const char* s) { bytes(s, strlen(s) + 1); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void u16(uint16_t v) { bytes(&v, 2); }
};
}  // namespace

static const char* input_label(ctf_dict* input) { return ctf_link_input_name(input); }

// Name and kind of a type, wherever its record lives.
static bool describe(ctf_dict* input, ctf_id_t type, ctf_type_view* v, const char** name) {
  ctf_dict* owner = input;
  if (!ctf_type_record_of(&owner, type, v)) return false;
  const char* n = v->ctv_name ? ctf_name_raw(owner, v->ctv_name) : nullptr;
  *name = n && *n ? n : nullptr;
  return true;
}

static bool stub_kind(uint32_t kind, const ctf_type_view& v) {
  uint32_t k = kind == CTF_K_FORWARD ? v.ctv_size_or_type : kind;
  return k == CTF_K_STRUCT || k == CTF_K_UNION;
}

static void note_origin(ctf_dict* output, uint32_t input_num, const char* decorated, ctf_gid gid) {
  ctf_dedup_state& s = state(output);
  if (!(s.cd_flags & CTF_LINK_FLAG_SHARE_DUPLICATED) || !decorated) return;
  void* origin = ctf_dynhash_get(s.cd_name_origin, decorated);
  if (!origin) {
    ctf_dynhash_put(s.cd_name_origin, const_cast<char*>(decorated), ctf_ptr_key(gid));
  } else if (ctf_key_value(origin) != ~uint64_t{0} && ctf_gid_input(ctf_key_value(origin)) != input_num) {
    ctf_dynhash_put(s.cd_name_origin, const_cast<char*>(decorated), ctf_ptr_key(~uint64_t{0}));
  }
}

static int record_mapping(ctf_dict* output, ctf_gid gid, const char* decorated, const char* hash) {
  ctf_dedup_state& s = state(output);
  auto* set = static_cast<ctf_keyset*>(ctf_dynhash_get(s.cd_output_mapping, hash));
  if (!set) {
    set = ctf_dedup_pointer_set();
    if (!set || ctf_dynhash_put(s.cd_output_mapping, const_cast<char*>(hash), set) != 0) {
      ctf_keyset_free(set);
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
    }
    if (ctf_dynhash_put(s.cd_first_gid, const_cast<char*>(hash), ctf_ptr_key(gid)) != 0)
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  if (ctf_keyset_put(set, ctf_ptr_key(gid)) < 0) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  if (!decorated) return 0;
  auto* counts = static_cast<ctf_dynhash*>(ctf_dynhash_get(s.cd_name_hash_counts, decorated));
  if (!counts) {
    counts = ctf_dedup_pointer_map(nullptr);
    if (!counts || ctf_dynhash_put(s.cd_name_hash_counts, const_cast<char*>(decorated), counts) != 0) {
      ctf_dynhash_free(counts);
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
    }
  }
  uint64_t n = ctf_key_value(ctf_dynhash_get(counts, hash));
  if (ctf_dynhash_put(counts, const_cast<char*>(hash), ctf_ptr_key(n + 1)) != 0)
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  return 0;
}

static const char* hash_of(dedup_run& r, uint32_t num, ctf_id_t type, int flags);

static const char* finish_hash(dedup_run& r, hasher& h) {
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_finish(&h.ctx, digest);
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[2 * SHA1_DIGEST_SIZE] = '\0';
  return ctf_dedup_intern(r.output, hex);
}

static const char* stub_hash(dedup_run& r, uint32_t num, ctf_gid gid, const char* decorated) {
  ctf_dedup_state& s = state(r.output);
  note_origin(r.output, num, decorated, gid);
  if (auto* known = static_cast<const char*>(ctf_dynhash_get(s.cd_stub_hashes, decorated))) return known;
  hasher h{{}, r.feed};
  sha1_start(&h.ctx);
  h.string(decorated);
  const char* hash = finish_hash(r, h);
  if (!hash || ctf_dynhash_put(s.cd_stub_hashes, const_cast<char*>(decorated), const_cast<char*>(hash)) != 0) {
    ctf_dedup_fail(r.output, nullptr, "%s (%i): out of memory during forwarding-stub hashing for type with GID %p",
                   input_label(r.inputs[num]), static_cast<int>(num), ctf_ptr_key(gid));
    return nullptr;
  }
  return hash;
}

// The hash of a referenced type, for the hash being computed.
static bool hash_ref(dedup_run& r, uint32_t num, ctf_id_t ref, hasher& h, std::vector<const char*>& cited) {
  const char* hash = hash_of(r, num, ref, 1);
  if (!hash) return false;
  h.string(hash);
  if (hash != ctf_dedup_null_hash) cited.push_back(hash);
  return true;
}

static const char* type_hash(dedup_run& r, uint32_t num, ctf_id_t type, ctf_gid gid, const ctf_type_view& v,
                             const char* name, const char* decorated, uint32_t kind, int flags) {
  ctf_dict* input = r.inputs[num];
  if (flags == 1 && name && stub_kind(kind, v)) return stub_hash(r, num, gid, decorated);
  if (name && kind != CTF_K_FORWARD && decorated) note_origin(r.output, num, decorated, gid);

  const char* whaterr = nullptr;
  auto failed = [&](const char* what) -> const char* {
    ctf_dedup_fail(r.output, input, "%s (%i): %s: during type hashing for type %lx, kind %i", input_label(input),
                   static_cast<int>(num), what, static_cast<unsigned long>(type), static_cast<int>(kind));
    return nullptr;
  };
  hasher h{{}, r.feed};
  sha1_start(&h.ctx);
  bool nameless_kind = kind == CTF_K_POINTER || kind == CTF_K_ARRAY || kind == CTF_K_FUNCTION ||
                       kind == CTF_K_VOLATILE || kind == CTF_K_CONST || kind == CTF_K_RESTRICT || kind == CTF_K_SLICE;
  if (name && !nameless_kind) h.string(name);
  h.u32(kind);
  std::vector<const char*> cited;
  switch (kind) {
    case CTF_K_UNKNOWN:
      break;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding e;
      if (ctf_encoding_of(input, type, &e) < 0) return failed("error getting encoding");
      h.u32(v.ctv_size_or_type);
      h.u32(e.cte_format);
      h.u32(e.cte_offset);
      h.u32(e.cte_bits);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      if (!hash_ref(r, num, v.ctv_size_or_type, h, cited)) return failed("error doing referenced type hashing");
      break;
    case CTF_K_ARRAY: {
      ctf_array_info a;
      if (ctf_array_info_of(input, type, &a) < 0) return failed("error getting array info");
      if (!hash_ref(r, num, a.ctr_contents, h, cited)) return failed("error doing array contents type hashing");
      if (!hash_ref(r, num, a.ctr_index, h, cited)) return failed("error doing array index type hashing");
      h.u32(a.ctr_nelems);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_func_info f;
      if (ctf_function_info(input, type, &f) < 0) return failed("error getting func type info");
      if (!hash_ref(r, num, f.ctc_return, h, cited)) return failed("error getting func return type");
      h.u32(f.ctc_argc);
      h.u32(f.ctc_flags);
      std::vector<ctf_id_t> args(f.ctc_argc);
      if (f.ctc_argc && ctf_function_args(input, type, f.ctc_argc, args.data()) < 0)
        return failed("error getting func arg type");
      for (ctf_id_t arg : args)
        if (!hash_ref(r, num, arg, h, cited)) return failed("error doing func arg type hashing");
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      h.u64(v.ctv_size);
      ctf_iterator* it = nullptr;
      const char* mname;
      ctf_id_t mtype;
      int64_t offset;
      while ((offset = ctf_member_step(input, type, &it, &mname, &mtype, 0)) >= 0) {
        h.string(mname ? mname : "");
        if (!hash_ref(r, num, mtype, h, cited)) {
          ctf_iterator_free(it);
          return failed("error doing struct/union member type hashing");
        }
        h.u64(static_cast<uint64_t>(offset));
      }
      if (ctf_last_error(input) != CTF_ERR_NEXT_END) return failed("error doing struct/union member iteration");
      break;
    }
    case CTF_K_ENUM: {
      h.u32(v.ctv_size_or_type);
      ctf_iterator* it = nullptr;
      int32_t value;
      while (const char* ename = ctf_enum_step(input, type, &it, &value)) {
        h.string(ename);
        h.u32(static_cast<uint32_t>(value));
      }
      if (ctf_last_error(input) != CTF_ERR_NEXT_END) return failed("error doing enum member iteration");
      break;
    }
    case CTF_K_FORWARD:
      h.u32(v.ctv_size_or_type);
      break;
    case CTF_K_SLICE: {
      if (v.ctv_data_len < CTF_SLICE_SIZE) return failed("error doing slice-referenced type hashing");
      h.u64(v.ctv_size);
      if (!hash_ref(r, num, ctf_get_u32(v.ctv_data), h, cited)) return failed("error doing slice-referenced type hashing");
      h.u16(ctf_get_u16(v.ctv_data + 4));
      h.u16(ctf_get_u16(v.ctv_data + 6));
      break;
    }
    default:
      whaterr = "error: unknown type kind";
      break;
  }
  if (whaterr) return failed(whaterr);
  const char* hash = finish_hash(r, h);
  if (!hash) return failed("cannot intern hash");

  ctf_dedup_state& s = state(r.output);
  for (const char* ref : cited) {
    auto* citers = static_cast<ctf_keyset*>(ctf_dynhash_get(s.cd_hash_citers, ref));
    if (!citers) {
      citers = ctf_dedup_pointer_set();
      if (!citers || ctf_dynhash_put(s.cd_hash_citers, const_cast<char*>(ref), citers) != 0) {
        ctf_keyset_free(citers);
        return failed("error tracking citers");
      }
    }
    if (ctf_keyset_put(citers, hash) < 0) return failed("error updating citers");
  }
  return hash;
}

constexpr int max_hash_depth = 1024;

static const char* hash_of(dedup_run& r, uint32_t num, ctf_id_t type, int flags) {
  if (type == 0) return ctf_dedup_null_hash;
  ctf_dict* input = r.inputs[num];
  ctf_type_view v;
  const char* name;
  if (!describe(input, type, &v, &name)) {
    ctf_dedup_fail(r.output, input, "%s (%i): lookup failure for type %lx: flags %x", input_label(input),
                   static_cast<int>(num), static_cast<unsigned long>(type), static_cast<unsigned>(flags));
    return nullptr;
  }
  uint32_t kind = v.ctv_kind;
  const char* decorated = nullptr;
  if (name) {
    decorated = ctf_dedup_decorated_name(r.output, name, kind == CTF_K_FORWARD ? v.ctv_size_or_type : kind);
    if (!decorated) return nullptr;
  }
  ctf_gid gid = ctf_make_gid(num, type);
  if (flags == 1 && name && stub_kind(kind, v))
    return type_hash(r, num, type, gid, v, name, decorated, kind, flags);

  ctf_dedup_state& s = state(r.output);
  auto fail = [&](const char* what) -> const char* {
    ctf_dedup_fail(r.output, input, "%s (%i): %s: during type hashing, type %lx, kind %i", input_label(input),
                   static_cast<int>(num), what, static_cast<unsigned long>(type), static_cast<int>(kind));
    return nullptr;
  };
  if (auto* known = static_cast<const char*>(ctf_dynhash_get(s.cd_gid_hashes, ctf_ptr_key(gid)))) {
    if (record_mapping(r.output, gid, decorated, known) < 0) return fail("error calling population function");
    return known;
  }
  // Reference chains end at named structs and unions; one that does not
  // (a cycle of typedefs in a hostile dict) ends here.
  if (r.depth >= max_hash_depth) {
    ctf_set_errno(r.output, CTF_ERR_CORRUPT);
    return fail("type references nest too deeply");
  }
  r.depth++;
  const char* hash = type_hash(r, num, type, gid, v, name, decorated, kind, flags);
  r.depth--;
  if (!hash) return nullptr;
  if (ctf_dynhash_put(s.cd_gid_hashes, ctf_ptr_key(gid), const_cast<char*>(hash)) != 0)
    return fail("error hash caching");
  if (record_mapping(r.output, gid, decorated, hash) < 0) return fail("error calling population function");
  return hash;
}

// ---------------------------------------------------------------- conflicts

static int mark_conflicted(ctf_dict* output, const char* hash) {
  ctf_dedup_state& s = state(output);
  // An explicit work list: a long chain of citers must not exhaust the stack.
  std::vector<const char*> work{hash};
  while (!work.empty()) {
    const char* h = work.back();
    work.pop_back();
    if (ctf_keyset_has(s.cd_conflicted, h, nullptr)) continue;
    ctf_debug_printf("Marking %s as conflicted\n", h);
    if (ctf_keyset_put(s.cd_conflicted, h) < 0) {
      ctf_debug_printf("Out of memory marking %s as conflicted\n", h);
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
    }
    auto* citers = static_cast<ctf_keyset*>(ctf_dynhash_get(s.cd_hash_citers, h));
    if (!citers) continue;
    ctf_iterator* it = nullptr;
    const void* citer;
    while (ctf_keyset_step(citers, &it, &citer) == 0) work.push_back(static_cast<const char*>(citer));
  }
  return 0;
}

static ctf_gid first_gid(ctf_dict* output, const char* hash) {
  return ctf_key_value(ctf_dynhash_get(state(output).cd_first_gid, hash));
}

// The kind of the type a hash stands for, through one of its GIDs.
static int hash_kind(dedup_run& r, const char* hash, bool unsliced) {
  ctf_keyset* set = static_cast<ctf_keyset*>(ctf_dynhash_get(state(r.output).cd_output_mapping, hash));
  if (!set || ctf_keyset_elements(set) == 0) {
    ctf_debug_printf("Looked up type kind by nonexistent hash %s.\n", hash);
    ctf_set_errno(r.output, CTF_ERR_INTERNAL);
    return -1;
  }
  ctf_gid gid = first_gid(r.output, hash);
  ctf_dict* input = r.inputs[ctf_gid_input(gid)];
  return unsliced ? ctf_kind_unsliced(input, ctf_gid_type(gid)) : ctf_kind_of(input, ctf_gid_type(gid));
}

static bool gid_before(ctf_gid a, ctf_gid b) {
  int32_t ia = static_cast<int32_t>(ctf_gid_input(a)), ib = static_cast<int32_t>(ctf_gid_input(b));
  if (ia != ib) return ia < ib;
  return static_cast<int32_t>(ctf_gid_type(a)) < static_cast<int32_t>(ctf_gid_type(b));
}

static int detect_ambiguity(dedup_run& r) {
  ctf_debug_printf("Detecting type name ambiguity\n");
  ctf_dedup_state& s = state(r.output);
  ctf_iterator* it = nullptr;
  void *key, *value;
  int rc;
  while ((rc = ctf_dynhash_step(s.cd_name_hash_counts, &it, &key, &value)) == 0) {
    const char* decorated = static_cast<const char*>(key);
    auto* counts = static_cast<ctf_dynhash*>(value);
    std::vector<std::pair<const char*, uint64_t>> hashes;
    ctf_iterator* hit = nullptr;
    void *hk, *hv;
    while (ctf_dynhash_step(counts, &hit, &hk, &hv) == 0) hashes.push_back({static_cast<const char*>(hk), ctf_key_value(hv)});
    if (decorated[0] && decorated[1] == ' ') {
      int non_forwards = 0;
      for (auto& [hash, count] : hashes) {
        int kind = hash_kind(r, hash, false);
        if (kind < 0) {
          ctf_iterator_free(it);
          return ctf_dedup_fail(r.output, nullptr, "error marking conflicting structs/unions");
        }
        ctf_debug_printf("Counting hash %s: kind %i: num_non_forwards is %i\n", hash, kind, non_forwards);
        if (kind != CTF_K_FORWARD && ++non_forwards >= 2) break;
      }
      if (non_forwards >= 2) {
        for (auto& [hash, count] : hashes) {
          int kind = hash_kind(r, hash, true);
          if (kind < 0 || kind == CTF_K_FORWARD) continue;
          ctf_debug_printf("Marking %p, with hash %s, conflicting: one of many non-forward GIDs for %s\n",
                           static_cast<const void*>(hash), hash, decorated);
          if (mark_conflicted(r.output, hash) < 0) {
            ctf_iterator_free(it);
            return ctf_dedup_fail(r.output, nullptr, "error marking conflicting structs/unions");
          }
        }
      }
    } else if (hashes.size() >= 2) {
      size_t best = 0;
      for (size_t i = 1; i < hashes.size(); i++) {
        if (hashes[i].second > hashes[best].second ||
            (hashes[i].second == hashes[best].second &&
             gid_before(first_gid(r.output, hashes[i].first), first_gid(r.output, hashes[best].first))))
          best = i;
      }
      for (size_t i = 0; i < hashes.size(); i++) {
        if (i == best) continue;
        ctf_debug_printf("Marking %s, an uncommon hash for %s, conflicting\n", hashes[i].first, decorated);
        if (mark_conflicted(r.output, hashes[i].first) < 0) {
          ctf_iterator_free(it);
          return ctf_dedup_fail(r.output, nullptr, "error marking hashes as conflicting");
        }
      }
    }
  }
  if (rc != CTF_ERR_NEXT_END) {
    ctf_set_errno(r.output, rc);
    return ctf_dedup_fail(r.output, nullptr, "iteration failed: %s", "scanning for ambiguous names");
  }
  return 0;
}

static bool related(ctf_dict* a, ctf_dict* b) { return a->ctf_parent_dict == b || b->ctf_parent_dict == a; }

static int conflictify_unshared(dedup_run& r) {
  ctf_debug_printf("Conflictifying unshared types\n");
  ctf_dedup_state& s = state(r.output);
  std::vector<const char*> unshared;
  ctf_iterator* it = nullptr;
  void *key, *value;
  int rc;
  while ((rc = ctf_dynhash_step(s.cd_output_mapping, &it, &key, &value)) == 0) {
    const char* hash = static_cast<const char*>(key);
    auto* set = static_cast<ctf_keyset*>(value);
    ctf_dict* one = nullptr;
    ctf_dict* two = nullptr;
    bool shared = false;
    ctf_iterator* git = nullptr;
    const void* g;
    while (!shared && ctf_keyset_step(set, &git, &g) == 0) {
      ctf_dict* d = r.inputs[ctf_gid_input(ctf_key_value(g))];
      if (!one || d == one) one = d;
      else if (!two || d == two) two = d;
      else shared = true;
    }
    ctf_iterator_free(git);
    if (!one) {
      ctf_iterator_free(it);
      return ctf_dedup_fail(r.output, nullptr, "%s", "conflictifying unshared types");
    }
    if (shared || (two && !related(one, two))) continue;
    ctf_gid gid = first_gid(r.output, hash);
    ctf_dict* input = r.inputs[ctf_gid_input(gid)];
    ctf_type_view v;
    const char* name;
    if (describe(input, ctf_gid_type(gid), &v, &name) && name && stub_kind(v.ctv_kind, v)) {
      const char* decorated = ctf_dedup_decorated_name(
          r.output, name, v.ctv_kind == CTF_K_FORWARD ? v.ctv_size_or_type : v.ctv_kind);
      if (decorated && ctf_key_value(ctf_dynhash_get(s.cd_name_origin, decorated)) == ~uint64_t{0}) continue;
    }
    unshared.push_back(hash);
  }
  if (rc != CTF_ERR_NEXT_END) return ctf_dedup_fail(r.output, nullptr, "%s", "conflictifying unshared types");
  for (const char* hash : unshared)
    if (mark_conflicted(r.output, hash) < 0) return ctf_dedup_fail(r.output, nullptr, "%s", "conflictifying unshared types");
  return 0;
}

// ---------------------------------------------------------------- the pass

int ctf_dedup(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, uint32_t* /*parents*/, int cu_mapped) {
  if (ctf_dedup_atoms_init(output) < 0) {
    ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "ctf_dedup_init: cannot initialize: out of memory");
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  ctf_dedup_state& s = state(output);
  release_tables(output);
  s.cd_stub_hashes = ctf_dedup_pointer_map(nullptr);
  s.cd_name_hash_counts = ctf_dedup_pointer_map(free_map);
  s.cd_gid_hashes = ctf_dedup_pointer_map(nullptr);
  s.cd_name_origin = ctf_dedup_pointer_map(nullptr);
  s.cd_hash_citers = ctf_dedup_pointer_map(ctf_dedup_free_set);
  s.cd_output_mapping = ctf_dedup_pointer_map(ctf_dedup_free_set);
  s.cd_first_gid = ctf_dedup_pointer_map(nullptr);
  s.cd_input_numbers = ctf_dedup_pointer_map(nullptr);
  s.cd_pending_members = ctf_dedup_pointer_map(nullptr);
  s.cd_conflicted = ctf_dedup_pointer_set();
  if (!s.cd_stub_hashes || !s.cd_name_hash_counts || !s.cd_gid_hashes || !s.cd_name_origin || !s.cd_hash_citers ||
      !s.cd_output_mapping || !s.cd_first_gid || !s.cd_input_numbers || !s.cd_pending_members || !s.cd_conflicted) {
    release_tables(output);
    ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "ctf_dedup_init: cannot initialize: out of memory");
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_debug_printf("Input %i: %s\n", static_cast<int>(i), ctf_link_input_name(inputs[i]));
    if (ctf_dynhash_put(s.cd_input_numbers, inputs[i], ctf_ptr_key(i)) != 0) {
      release_tables(output);
      ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "ctf_dedup: cannot initialize: %s\n",
                            ctf_error_text(CTF_SYS_ENOMEM));
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
    }
  }
  s.cd_flags = static_cast<int>(output->ctf_link_flags);
  if (cu_mapped) s.cd_flags &= ~CTF_LINK_FLAG_SHARE_DUPLICATED;

  dedup_run r{output, inputs, ninputs, sha1_select_update(), 0};
  ctf_debug_printf("Computing type hashes\n");
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_iterator* it = nullptr;
    ctf_id_t type;
    while ((type = ctf_type_step(inputs[i], &it, nullptr, 1)) != CTF_ERR) {
      if (!hash_of(r, i, type, 0)) {
        ctf_iterator_free(it);
        release_tables(output);
        return -1;
      }
    }
    if (ctf_last_error(inputs[i]) != CTF_ERR_NEXT_END) {
      ctf_dedup_fail(output, inputs[i], "iteration failure computing type hashes");
      release_tables(output);
      return -1;
    }
  }
  if (detect_ambiguity(r) < 0 ||
      ((s.cd_flags & CTF_LINK_FLAG_SHARE_DUPLICATED) && conflictify_unshared(r) < 0)) {
    release_tables(output);
    return -1;
  }
  return 0;
}
