// What the two halves of the type deduplicator share: global type IDs and the
// flat records of one deduplication (a record per distinct type hash, per
// decorated name and per input type, chains and maps of plain integers).
// ctf-dedup.cpp hashes and finds conflicts; ctf-dedup-emit.cpp emits.
#pragma once
#include <algorithm>
#include <memory>
#include <vector>

#include "dorvel/ctf-impl.h"
#include "support/sha1.h"

// A global type ID: the input number in the high half, the type ID in the low.
using ctf_gid = uint64_t;
inline ctf_gid ctf_make_gid(uint32_t input, ctf_id_t type) { return uint64_t{input} << 32 | type; }
inline uint32_t ctf_gid_input(ctf_gid gid) { return static_cast<uint32_t>(gid >> 32); }
inline ctf_id_t ctf_gid_type(ctf_gid gid) { return static_cast<ctf_id_t>(gid); }

inline void* ctf_ptr_key(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
inline uint64_t ctf_key_value(const void* v) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)); }

// Record numbers: hashes and names count from 1; 0 is none, and where a hash
// is answered, a failure.
using ctf_hash_ref = uint32_t;
using ctf_name_ref = uint32_t;
constexpr uint32_t CTF_DEDUP_NONE = 0;
constexpr uint32_t CTF_DEDUP_END = 0xffffffffu;  // end of a chain

// One distinct type hash: its digest, the input types that have it (a chain
// through gid_links; the first to get it also kept apart), the hashes that cite
// it (a chain through citer_links), the marks of the conflict and emission
// passes, and the type it became in the shared output.
struct ctf_dedup_hash {
  unsigned char digest[SHA1_DIGEST_SIZE];
  bool conflicted;
  bool visited;
  ctf_gid first_gid;
  uint32_t ngids;
  uint32_t gids;    // chain head
  uint32_t citers;  // chain head
  // The decorated name the hash was first looked up under, and how often;
  // uses under any other name are counted in name_hash_counts.
  ctf_name_ref name;
  uint32_t uses;
  // The type emitted for the hash into the shared output, 0 for none: read
  // where the walk already holds the record, instead of from a map.
  ctf_id_t shared_id;
};

// One decorated name ("s foo", "u bar", "e baz", or a bare name): where it
// was first seen (all ones once seen in a second input, 0 never) and the
// hash of its forwarding stub.
struct ctf_dedup_name {
  const char* text;
  uint64_t origin;
  ctf_hash_ref stub;
};

// What the hashing knows of one input type: its hash and decorated name, and
// whether a reference to it hashes as a stub of its name.  Eight bytes: there
// is one for every input type.
constexpr uint32_t CTF_DEDUP_MAX_NAMES = 1u << 30;
struct ctf_dedup_type {
  ctf_hash_ref hash;
  uint32_t name : 30;  // a ctf_name_ref, below CTF_DEDUP_MAX_NAMES
  uint32_t described : 1;
  uint32_t stub : 1;
};

// The records of one input's types in two ranges, so that neither is sparse:
// IDs below high_base (a child's references into its parent, or all of a
// dict's own IDs when it has no parent range), and a child's own IDs from
// high_base up.  An input whose first types replay the template's reads the
// template's records of them in place (IDs 1 to shared_count); its low range
// then starts at low_base, after them.
struct ctf_dedup_input_types {
  std::vector<ctf_dedup_type> low, high;
  uint32_t high_base = 0;  // 0: no high range
  uint32_t low_base = 0;
  uint32_t shared_count = 0;
  const ctf_dedup_input_types* shared = nullptr;  // the template input's, whose low range starts at 0
  // The record of type, or null when none was made.
  const ctf_dedup_type* find(ctf_id_t type) const {
    if (high_base && type >= high_base) return type - high_base < high.size() ? &high[type - high_base] : nullptr;
    if (type >= 1 && type <= shared_count) return &shared->low[type];
    if (type < low_base) return nullptr;
    return type - low_base < low.size() ? &low[type - low_base] : nullptr;
  }
  // The record of type, made when new; only for a type the dict has.
  ctf_dedup_type& at(ctf_id_t type) {
    std::vector<ctf_dedup_type>* v = &high;
    size_t i = type - high_base;
    if (!high_base || type < high_base) {
      if (type < low_base) own_shared();
      v = &low;
      i = type - low_base;
    }
    if (i >= v->size()) v->resize(std::max(i + 1, v->size() * 2));
    return (*v)[i];
  }
  // The shared records copied into the low range, which then starts at 0.
  void own_shared() {
    std::vector<ctf_dedup_type> all(low_base + low.size());
    if (shared_count) std::copy(shared->low.begin() + 1, shared->low.begin() + 1 + shared_count, all.begin() + 1);
    std::copy(low.begin(), low.end(), all.begin() + low_base);
    low.swap(all);
    low_base = shared_count = 0;
    shared = nullptr;
  }
};

// A GID in two words, so that a link takes twelve bytes, not sixteen.
struct ctf_dedup_gid_link {
  uint32_t input;
  ctf_id_t type;
  uint32_t next;
  ctf_gid gid() const { return ctf_make_gid(input, type); }
};
struct ctf_dedup_citer_link {
  ctf_hash_ref citer;
  uint32_t next;
};

struct ctf_dedup_tables {
  std::vector<ctf_dedup_hash> hashes{1};  // [0]: none
  std::vector<uint64_t> hash_slots;       // open addressing by digest
  std::vector<ctf_dedup_name> names{1};
  std::vector<uint64_t> name_slots;  // open addressing by text: its hash << 32 | name
  std::vector<std::unique_ptr<char[]>> name_chunks;
  char* name_cursor = nullptr;
  size_t name_chunk_left = 0;
  std::vector<ctf_dict*> inputs;             // by input number
  std::vector<ctf_dedup_input_types> types;  // by input number
  std::vector<ctf_dedup_gid_link> gid_links;
  std::vector<ctf_dedup_citer_link> citer_links;
  ctf_flat_map name_hash_counts;                              // name << 32 | hash -> count, beyond a hash's first name
  ctf_flat_map emitted;                                       // target << 32 | hash -> type ID in that per-CU child
  ctf_flat_map forwards;                                      // target << 32 | name -> synthetic forward in that target
  std::vector<std::pair<ctf_gid, uint64_t>> pending_members;  // GID -> target << 32 | new struct
  // Scratch stacks shared by every type being hashed or emitted: a nested
  // call pushes above its caller's part and cuts back to it when done.
  std::vector<ctf_hash_ref> cited;
  std::vector<ctf_id_t> args;
};

// A part of one of the shared scratch stacks, cut back when it ends.  Read it
// by index: a nested user may grow the stack and move it.
template <class T>
struct ctf_scratch {
  std::vector<T>& stack;
  size_t base;
  ctf_scratch(std::vector<T>& s, size_t n) : stack(s), base(s.size()) { s.resize(base + n); }
  ~ctf_scratch() { stack.resize(base); }
  ctf_scratch(const ctf_scratch&) = delete;
  ctf_scratch& operator=(const ctf_scratch&) = delete;
  T& operator[](size_t i) { return stack[base + i]; }
  T* data() { return stack.data() + base; }
  size_t size() const { return stack.size() - base; }
};

// Chains of type references end at named structs and unions and at named
// forwards to them, which other types reach by name alone.  The longest chain
// counts its references: type, typedef and int are a chain of two.  The
// opener's check, the hashing and the emission's walk count alike, so that a
// dict the opener takes is one the deduplicator can follow.
constexpr uint32_t CTF_MAX_REFERENCE_CHAIN = 1024;
inline bool ctf_chain_end(const ctf_type_view& v, const char* name) {
  uint32_t kind = v.ctv_kind == CTF_K_FORWARD ? v.ctv_size_or_type : v.ctv_kind;
  return name && *name && (kind == CTF_K_STRUCT || kind == CTF_K_UNION);
}

// Visits the types a record cites besides its members: the type pointed to,
// qualified, named or sliced, an array's contents and index, a function's
// return and arguments (read onto the args stack, by index: a visit may push
// more above).  Stops at the first visit that answers false.
enum ctf_refs_fault { CTF_REFS_OK, CTF_REFS_VISIT, CTF_REFS_SLICE, CTF_REFS_ARRAY, CTF_REFS_FUNC, CTF_REFS_ARGS };
template <class Visit>
ctf_refs_fault ctf_dedup_record_refs(ctf_dict* d, const ctf_type_view& v, std::vector<ctf_id_t>& args_stack,
                                     Visit&& visit) {
  switch (v.ctv_kind) {
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return visit(static_cast<ctf_id_t>(v.ctv_size_or_type)) ? CTF_REFS_OK : CTF_REFS_VISIT;
    case CTF_K_SLICE:
      if (v.ctv_data_len < CTF_SLICE_SIZE) return CTF_REFS_SLICE;
      return visit(static_cast<ctf_id_t>(ctf_get_u32(v.ctv_data))) ? CTF_REFS_OK : CTF_REFS_VISIT;
    case CTF_K_ARRAY: {
      ctf_array_info a;
      if (ctf_array_info_of_record(d, v, &a) < 0) return CTF_REFS_ARRAY;
      return visit(a.ctr_contents) && visit(a.ctr_index) ? CTF_REFS_OK : CTF_REFS_VISIT;
    }
    case CTF_K_FUNCTION: {
      ctf_func_info f;
      if (ctf_function_info_of_record(d, v, &f) < 0) return CTF_REFS_FUNC;
      if (!visit(f.ctc_return)) return CTF_REFS_VISIT;
      ctf_scratch<ctf_id_t> args(args_stack, f.ctc_argc);
      if (f.ctc_argc && ctf_function_args_of_record(d, v, f.ctc_argc, args.data()) < 0) return CTF_REFS_ARGS;
      for (uint32_t i = 0; i < f.ctc_argc; i++)
        if (!visit(args[i])) return CTF_REFS_VISIT;
      return CTF_REFS_OK;
    }
    default:
      return CTF_REFS_OK;
  }
}

// The tables of the deduplication whose output is this dict, or null.
inline ctf_dedup_tables* ctf_dedup_tables_of(ctf_dict* d) { return d->ctf_dedup.cd_tables; }

// The record of a decorated name: "s ", "u " or "e " before the names of
// structs, unions and enums (kind forwarded for forwards), none otherwise.
ctf_name_ref ctf_dedup_decorated_name(ctf_dedup_tables& t, const char* name, uint32_t kind);
// The hash's digest in hexadecimal, for debugging output.
const char* ctf_dedup_hex(const ctf_dedup_tables& t, ctf_hash_ref hash, char (&out)[2 * SHA1_DIGEST_SIZE + 1]);

// Notes, after a failure the types of input num caused, that the link may go
// on without that input; a failure for want of memory, or of the library's
// own, is no input's.
inline void ctf_dedup_blame(ctf_dict* output, uint32_t num) {
  int err = ctf_last_error(output);
  if (err != CTF_SYS_ENOMEM && err != CTF_ERR_INTERNAL) output->ctf_dedup.cd_failed_input = num + 1;
}

// Records an error on the output, copying the failing input's error when the
// caller has one, and answers -1.
int ctf_dedup_fail(ctf_dict* output, ctf_dict* input, const char* format, ...) __attribute__((format(printf, 3, 4)));
