// Fuzzes the type queries over CTF dicts opened from hostile bytes: every
// type is resolved, sized, aligned, named (raw and as C), walked, and its
// members, enumerators and function arguments stepped; names are looked up
// back.  Type chains in such dicts may be cyclic, so every query must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dorvel/ctf-impl.h"
#include "tests/fuzz/fuzz_kit.h"

static int visit(const char*, ctf_id_t, uint64_t, int, void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int err = 0;
  ctf_dict* d = ctf_open_raw(data, size, nullptr, 0, 0, nullptr, 0, &err);
  if (!d) {
    fuzztest::drain_ctf_diagnostics(nullptr);
    return 0;
  }
  int count = 0;
  ctf_iterator* it = nullptr;
  int root;
  ctf_id_t type;
  while ((type = ctf_type_step(d, &it, &root, 1)) != CTF_ERR) {
    ctf_resolve_type(d, type);
    ctf_size_of(d, type);
    ctf_align_of(d, type);
    ctf_pointer_to(d, type);
    ctf_encoding enc;
    ctf_encoding_of(d, type, &enc);
    ctf_array_info ai;
    ctf_array_info_of(d, type, &ai);
    ctf_func_info fi;
    if (ctf_function_info(d, type, &fi) == 0) {
      ctf_id_t args[8];
      ctf_function_args(d, type, 8, args);
    }
    ctf_types_compatible(d, type, d, 1);
    ctf_type_walk(d, type, visit, &count);
    ctf_iterator* mi = nullptr;
    const char* name;
    ctf_id_t mtype;
    while (ctf_member_step(d, type, &mi, &name, &mtype, CTF_MN_RECURSE) >= 0) count++;
    ctf_iterator_free(mi);  // a caller that stops early frees
    ctf_iterator* ei = nullptr;
    int32_t value;
    while (ctf_enum_step(d, type, &ei, &value)) count++;
    ctf_iterator_free(ei);
    free(ctf_type_name_new(d, type));
    const char* raw = ctf_type_raw_name(d, type);
    if (raw && *raw) ctf_type_by_name(d, raw);
    ctf_member_info minfo;
    ctf_member_lookup(d, type, "a", &minfo);
  }
  ctf_iterator_free(it);
  const char* vname;
  ctf_iterator* vi = nullptr;
  // A hostile variable may claim the type ID that also means failure.
  while (ctf_variable_step(d, &vi, &vname) != CTF_ERR) ctf_variable_type(d, vname);
  ctf_iterator_free(vi);
  ctf_type_by_name(d, "struct s *");
  fuzztest::drain_ctf_diagnostics(d);
  ctf_dict_close(d);
  fuzztest::drain_ctf_diagnostics(nullptr);
  return 0;
}
