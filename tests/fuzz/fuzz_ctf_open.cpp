// Fuzzes opening CTF dicts from hostile bytes: the first input byte picks
// whether a symbol table and string table are cut from the input's tail; an
// opened dict has every type and variable name resolved, its symbols re-read
// in the other byte order, and is closed.  Diagnostics are drained each run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dorvel/ctf-impl.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;

  const uint8_t* symbols = nullptr;
  size_t symbols_size = 0, entsize = (mode & 2) ? 24 : 16;
  const char* strings = nullptr;
  size_t strings_size = 0;
  if ((mode & 1) && size >= 64) {
    // The tail: a string table of 32 bytes, then up to 4 symbols before it.
    size_t count = (mode >> 2) & 3;
    strings_size = 32;
    strings = reinterpret_cast<const char*>(data + size - strings_size);
    symbols_size = count * entsize;
    if (symbols_size + strings_size <= size) {
      symbols = data + size - strings_size - symbols_size;
      size -= symbols_size + strings_size;
    } else {
      symbols_size = 0;
      strings = nullptr;
      strings_size = 0;
    }
  }

  int err = 0;
  ctf_dict* d =
      ctf_open_raw(data, size, symbols_size ? symbols : nullptr, symbols_size, entsize, strings, strings_size, &err);
  if (d) {
    size_t total = 0;
    for (uint32_t i = 1; i <= d->ctf_type_count; i++)
      total += strlen(ctf_name_string(d, ctf_get_u32(d->ctf_buf + d->ctf_type_offsets[i])));
    for (uint32_t i = 0; i < d->ctf_var_count; i++)
      total += strlen(ctf_name_string(d, ctf_get_u32(d->ctf_vars + 8 * i)));
    if (d->ctf_cu_name) total += strlen(d->ctf_cu_name);
    if (total > (size_t{1} << 40)) __builtin_trap();
    ctf_set_symbol_byte_order(d, 0);
    ctf_dict_close(d);
  } else if (err == 0) {
    __builtin_trap();  // a failed open must say why
  }
  fuzztest::drain_ctf_diagnostics(nullptr);
  return 0;
}
