// Differential fuzzing of the digests: every input is digested whole and in the
// pieces its first bytes describe, through MD5, the portable SHA-1 transform and,
// when the processor has them, the SHA instructions; all ways must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/md5.h"
#include "support/sha1.h"
#include "tests/fuzz/fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // The first 8 bytes pick piece sizes (0..255, cycled), the rest is the message;
  // copying it to an offset of 1 adds the misaligned path.
  uint8_t sizes[8] = {};
  size_t head = size < 8 ? size : 8;
  memcpy(sizes, data, head);
  std::vector<uint8_t> copy(size - head + 1);
  if (size > head) memcpy(copy.data() + 1, data + head, size - head);
  const uint8_t* msg = copy.data() + 1;
  // Every cycle of eight pieces must advance.
  if (!(sizes[0] | sizes[1] | sizes[2] | sizes[3] | sizes[4] | sizes[5] | sizes[6] | sizes[7])) sizes[0] = 1;
  size_t n = size - head;

  uint8_t want_md5[16], want_sha1[20], got[20];
  md5_buffer(msg, n, want_md5);
  sha1_buffer(msg, n, want_sha1);

  digest_feed_fn sha1_feeds[2] = {sha1_update, sha1_select_update()};
  md5_context m;
  md5_start(&m);
  sha1_context s[2];
  sha1_start(&s[0]);
  sha1_start(&s[1]);
  for (size_t off = 0, i = 0; off < n; ++i) {
    size_t piece = sizes[i % 8];
    if (piece > n - off) piece = n - off;
    md5_update(msg + off, piece, &m);
    sha1_feeds[0](msg + off, piece, &s[0]);
    sha1_feeds[1](msg + off, piece, &s[1]);
    off += piece;
  }
  if (memcmp(md5_finish(&m, got), want_md5, 16) != 0) abort();
  for (sha1_context& c : s)
    if (memcmp(sha1_finish(&c, got), want_sha1, 20) != 0) abort();
  return 0;
}
