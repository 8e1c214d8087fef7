// Fuzzes opening CTF from an object file: the bytes are opened as an
// elf32-sparc object and its .ctf section is opened with the object's symbol
// and string tables; the dict's symbols are then stepped and looked up by
// index.  The seeds are SPARC objects with a .ctf section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dorvel/ctf-impl.h"
#include "quib/core/quib.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztest::quiet_session quiet;
  quib* file = fuzztest::open_elf_object(data, size);
  if (!file) return 0;
  int err = 0;
  ctf_archive_handle* h = ctf_quibopen(file, &err);
  if (h) {
    ctf_dict* d = ctf_archive_open_member(h, nullptr, &err);
    if (d) {
      for (int functions = 0; functions < 2; functions++) {
        ctf_iterator* it = nullptr;
        const char* name;
        while (ctf_symbol_step(d, &it, &name, functions) != CTF_ERR) {
        }
      }
      for (uint64_t i = 0; i < 64; i++) ctf_type_of_symbol(d, i);
      ctf_dict_close(d);
    }
    ctf_archive_handle_free(h);
  } else if (err == 0) {
    __builtin_trap();
  }
  quib_close_without_writing(file);
  fuzztest::drain_ctf_diagnostics(nullptr);
  return 0;
}
