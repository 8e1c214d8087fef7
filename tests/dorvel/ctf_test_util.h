// Helpers shared by the CTF library tests: bare dicts for the string and hash
// layers, and draining a diagnostics queue into strings.
#pragma once
#include <cstdlib>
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

}  // namespace ctftest
