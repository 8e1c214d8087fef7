// What the two halves of the type deduplicator share: global type IDs, the
// interned hash strings, and the small map helpers over pointer-sized keys.
// ctf-dedup.cpp hashes and finds conflicts; ctf-dedup-emit.cpp emits.
#pragma once
#include "dorvel/ctf-impl.h"

// A global type ID: the input number in the high half, the type ID in the low.
using ctf_gid = uint64_t;
inline ctf_gid ctf_make_gid(uint32_t input, ctf_id_t type) { return uint64_t{input} << 32 | type; }
inline uint32_t ctf_gid_input(ctf_gid gid) { return static_cast<uint32_t>(gid >> 32); }
inline ctf_id_t ctf_gid_type(ctf_gid gid) { return static_cast<ctf_id_t>(gid); }

inline void* ctf_ptr_key(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
inline uint64_t ctf_key_value(const void* v) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)); }

// The hash of type 0 (not interned).
extern const char ctf_dedup_null_hash[];

// Tables keyed by pointer identity (interned strings, GIDs, dicts).
ctf_dynhash* ctf_dedup_pointer_map(ctf_release_fn value_release);
ctf_keyset* ctf_dedup_pointer_set();
void ctf_dedup_free_set(void* set);

// The interned copy of a string in the dict's atoms, or null (error 12 set).
const char* ctf_dedup_intern(ctf_dict* dict, const char* string);
// The decorated name of a named type: "s ", "u " or "e " before the names of
// structs, unions and enums (kind forwarded for forwards), none otherwise.
const char* ctf_dedup_decorated_name(ctf_dict* output, const char* name, uint32_t kind);

// Records an error on the output, copying the failing input's error when the
// caller has one, and answers -1.
int ctf_dedup_fail(ctf_dict* output, ctf_dict* input, const char* format, ...) __attribute__((format(printf, 3, 4)));
