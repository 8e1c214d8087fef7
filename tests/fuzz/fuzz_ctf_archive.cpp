// Fuzzes the CTF archive reader and the link behind it: the bytes are opened
// as an archive (or a single dict), every member is opened through the cache
// and walked, and the handle is then linked alone into a writable output,
// deduplicated and serialized.  Diagnostics are drained each run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dorvel/ctf-impl.h"
#include "dorvel/ctf-link.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ctf_section_view view{".ctf", data, size, 1};
  int err = 0;
  ctf_archive_handle* h = ctf_arc_bufopen(&view, nullptr, nullptr, &err);
  if (!h) {
    if (err == 0) __builtin_trap();  // a failed open must say why
    fuzztest::drain_ctf_diagnostics(nullptr);
    return 0;
  }
  ctf_iterator* it = nullptr;
  const char* name;
  size_t total = 0;
  while (ctf_dict* d = ctf_archive_next_dict(h, &it, &name, 0, &err)) {
    total += strlen(name);
    ctf_iterator* types = nullptr;
    ctf_id_t t;
    while ((t = ctf_type_step(d, &types, nullptr, 1)) != CTF_ERR) total += ctf_size_of(d, t) > 0;
    ctf_dict_close(d);
  }
  if (total > (size_t{1} << 40)) __builtin_trap();

  ctf_dict* output = ctf_new_writable_dict(&err);
  if (!output || ctf_link_add_input(output, h, "fuzz") < 0) {
    ctf_archive_handle_free(h);
  } else if (ctf_link_merge(output, CTF_LINK_FLAG_SHARE_DUPLICATED) == 0) {
    size_t out_size = 0;
    free(ctf_link_serialize(output, &out_size, 4096));
  }
  if (output) {
    fuzztest::drain_ctf_diagnostics(output);
    ctf_dict_close(output);
  }
  fuzztest::drain_ctf_diagnostics(nullptr);
  return 0;
}
