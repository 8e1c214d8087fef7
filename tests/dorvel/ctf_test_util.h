// Helpers shared by the CTF library tests: bare dicts for the string and hash
// layers, draining a diagnostics queue into strings, and a builder of dict
// bytes in the host order.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dorvel/ctf-impl.h"

namespace ctftest {

// A zeroed dict with the string builder set up, as a new dict has it.
inline ctf_dict* bare_dict() {
  ctf_dict* d = static_cast<ctf_dict*>(calloc(1, sizeof(ctf_dict)));
  if (d && ctf_strtab_init(d) != 0) {
    free(d);
    return nullptr;
  }
  return d;
}

inline void free_bare_dict(ctf_dict* d) {
  ctf_strtab_fini(d);
  ctf_dynhash_free(d->ctf_ext_strings);
  ctf_free_diagnostics(&d->ctf_diagnostics);
  free(d);
}

struct diagnostic {
  std::string text;
  int is_warning;
};

// Every queued diagnostic of the dict (the global queue for null), oldest first.
inline std::vector<diagnostic> drain(ctf_dict* d) {
  std::vector<diagnostic> out;
  ctf_iterator* it = nullptr;
  int warn = 0, err = 0;
  while (char* t = ctf_next_diagnostic(d, &it, &warn, &err)) {
    out.push_back({t, warn});
    free(t);
  }
  return out;
}

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  size_t n = v.size();
  v.resize(n + 4);
  ctf_put_u32(&v[n], x);
}

// Sections of a dict in the version 4 layout, assembled with their header.
struct dict_builder {
  std::vector<uint8_t> labels, objects, functions, object_index, function_index, variables, types;
  std::string strings = std::string(1, '\0');
  uint8_t flags = 0;
  uint32_t parent_label = 0, parent_name = 0, cu_name = 0;

  uint32_t str(const std::string& s) {
    uint32_t offset = static_cast<uint32_t>(strings.size());
    strings += s;
    strings.push_back('\0');
    return offset;
  }
  // A type record; the data words follow with data().
  void type(uint32_t name, uint32_t kind, bool root, uint32_t vlen, uint32_t size_or_type) {
    put32(types, name);
    put32(types, ctf_type_info(kind, root, vlen));
    put32(types, size_or_type);
  }
  void data(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) put32(types, w);
  }
  void variable(uint32_t name, uint32_t type) {
    put32(variables, name);
    put32(variables, type);
  }

  ctf_header_t header() const {
    ctf_header_t h{};
    h.cth_magic = CTF_MAGIC;
    h.cth_version = 4;
    h.cth_flags = flags;
    h.cth_parent_label = parent_label;
    h.cth_parent_name = parent_name;
    h.cth_cu_name = cu_name;
    uint32_t off = 0;
    h.cth_labeloff = off;
    h.cth_objoff = off += static_cast<uint32_t>(labels.size());
    h.cth_funcoff = off += static_cast<uint32_t>(objects.size());
    h.cth_objidxoff = off += static_cast<uint32_t>(functions.size());
    h.cth_funcidxoff = off += static_cast<uint32_t>(object_index.size());
    h.cth_varoff = off += static_cast<uint32_t>(function_index.size());
    h.cth_typeoff = off += static_cast<uint32_t>(variables.size());
    h.cth_stroff = off += static_cast<uint32_t>(types.size());
    h.cth_strlen = static_cast<uint32_t>(strings.size());
    return h;
  }
  std::vector<uint8_t> body() const {
    std::vector<uint8_t> b;
    for (auto* part : {&labels, &objects, &functions, &object_index, &function_index, &variables, &types})
      b.insert(b.end(), part->begin(), part->end());
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
  }
  // Header and body; a header given by the caller replaces the computed one.
  std::vector<uint8_t> bytes(const ctf_header_t* custom = nullptr) const {
    ctf_header_t h = custom ? *custom : header();
    std::vector<uint8_t> out(CTF_HEADER_SIZE);
    ctf_header_write(&h, out.data());
    std::vector<uint8_t> b = body();
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

}  // namespace ctftest
